// The engine statement context: what one prepared statement keeps between
// the steps of its preparation. This holds the fields the parser reads and
// writes; later stages add theirs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qim/qim_descriptor.h"
#include "qim/sql_node.h"

// Longest detail text of an engine error (the "%s" of its message).
inline constexpr std::size_t QIM_DETAIL_MAX = 1024;

// Optimizer switches a hint can turn off.
enum { QIM_OPT_JOIN_ORDER = 0, QIM_OPT_MISC = 1, QIM_OPT_PUSHDOWN_SORT = 2, QIM_OPT_EXECUTION = 3, QIM_OPT_SUBQUERY = 4 };

// SHOW PLAN state of a statement context, kept across parses.
struct QIM_PLAN_RECORD {
    void *pPlanTable;
    std::int32_t lMode;  // 1 SHOW PLAN FOR, 2 SHOW ALL INTERNAL PLAN FOR
    std::int32_t lStatementNumber;
    std::int32_t lParentNode;
    std::int32_t lNode;
    char *pszText;
    std::size_t ulTextRoom;
};

struct QIM_PARSE_WORK;

struct QIM_CONNECTION;
struct QIM_ISAM_TABLE;

struct QIM_STATEMENT {
    // Handle fields (kind 3): the owning engine connection, the statement
    // list, the last engine error, the result state and the descriptors.
    std::uint16_t usKind = 3;
    QIM_STATEMENT *pNextStatement = nullptr;
    QIM_CONNECTION *pOwner = nullptr;
    std::int16_t sLastError = 0;
    std::int32_t lOptimizerMark = 0;
    char szCursorName[20] = {};
    std::uint32_t ulResultKind = 0;     // 0 none, 1-11 a catalogue result, 12 an executed query
    std::int32_t lCatalogSubState = 0;
    std::int32_t lCatalogRowCounter = -2;
    std::uint32_t ulCatalogOption = 0;
    std::int16_t sFetchFlag = 0;
    void *pCatalogEnumeration = nullptr;
    char aszWorkText[2][256] = {};
    QIM_ISAM_TABLE *pCreateTable = nullptr;
    char szTextBuffer[64] = {};
    char szWorkText3[256] = {};
    void *pWorkBuffer = nullptr;
    QIM_NODE *pNodeArray = nullptr;
    std::int32_t lNodeArrayKept = 0;
    void *pStorageData = nullptr;
    std::int32_t lNeedData = 0;
    std::uint32_t ulParameterPosition = 0xFFFFFFFF;
    std::uint32_t ulColumnPosition = 0xFFFFFFFF;
    std::int32_t lDiagnosticCount = 0;
    std::int32_t lPosition = -1;
    std::uint16_t usRowStatus = 0;
    std::int32_t lRowCount = 0;
    QIM_DESCRIPTOR stImplementationRow = {};
    QIM_DESCRIPTOR stApplicationRow = {};
    QIM_DESCRIPTOR *pRowDescriptor = nullptr;
    QIM_DESCRIPTOR stImplementationParameter = {};
    QIM_DESCRIPTOR stApplicationParameter = {};
    QIM_DESCRIPTOR *pParameterDescriptor = nullptr;
    std::int16_t asStatementOptions[4] = {};
    std::int32_t lFetchCounter = 0;
    std::int32_t lGetDataOffset = 0;
    std::int16_t sLastGetDataColumn = -1;
    std::uint32_t aulOptions[2] = {1, 0};
    std::uint32_t ulUserSlot = 0;
    std::uint32_t ulStatementId = 0;
    std::uint32_t ulLastAutoinc = 0;

    // Storage connection of the statement; GRANT and REVOKE need one through
    // a data dictionary.
    void *pConnection = nullptr;
    bool bDictionaryConnection = true;
    std::int32_t lStorageLastError = 0;
    char szStorageError[QIM_DETAIL_MAX + 2] = {};

    // Detail text of the last error (the "%s" of its message) and the flag
    // that keeps a complete detail from getting a second location.
    char szDetail[QIM_DETAIL_MAX + 2] = {};
    std::int32_t lFinalDetail = 0;

    // Per-parse state, reset by every parse.
    std::int32_t lIntoState = -1;  // -1 INTO not allowed here, 0 allowed and none yet, 1 pszIntoTarget holds it
    char *pszIntoTarget = nullptr;
    QIM_INDEX lLiveOrderBy = -1;
    std::uint8_t aucOptimizer[5] = {1, 1, 1, 1, 1};
    std::int32_t lLiveResult = 1;
    void *pResultTable = nullptr;
    std::int32_t lRightsMode = 0;
    std::int32_t lTop = -1;
    std::int32_t lTopPercent = 0;
    std::int32_t lLiveAllowed = 1;
    const char *pStackMark = nullptr;
    const char *pTextStart = nullptr;
    // Set for the statements of a trigger script: their locations count from
    // the start of the CREATE TRIGGER text.
    const char *pOuterTextStart = nullptr;
    const char *pEndOfStatement = nullptr;
    const char *pTextEnd = nullptr;  // one past the statement text: locations never read beyond it

    // 1 for the first statement of a request: only that one may be SHOW PLAN.
    std::int32_t lStatementNumber = 1;
    QIM_PLAN_RECORD *pPlan = nullptr;

    // Bounds and memo of the running parse (null between parses).
    QIM_PARSE_WORK *pWork = nullptr;

    QIM_STATEMENT() = default;
    QIM_STATEMENT(const QIM_STATEMENT &) = delete;
    QIM_STATEMENT &operator=(const QIM_STATEMENT &) = delete;
    ~QIM_STATEMENT();
};

// Detail text: replaced by a text, or extended by one that begins with a
// blank (the rule the parser's explanations follow); cut at 1024 characters.
void QimSetDetail(QIM_STATEMENT *pStatement, const char *pszText);
void QimAppendDetail(QIM_STATEMENT *pStatement, const char *pszText);
void QimExplain(QIM_STATEMENT *pStatement, const char *pszText);

// Writes (or appends, bAppend) pszText to the detail and, when pPosition is
// given, the location of that position in the current statement text.
void QimSetErrorLocation(QIM_STATEMENT *pStatement, const char *pszText, const char *pPosition, bool bAppend);
