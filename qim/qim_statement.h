// The engine statement context: what one prepared statement keeps between
// the steps of its preparation. This holds the fields the parser reads and
// writes; later stages add theirs.
#pragma once
#include <cstddef>
#include <cstdint>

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

struct QIM_STATEMENT {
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
