// Filter condition analysis and the plan: a filter text is cut into simple
// conditions joined by AND, OR, NOT and parentheses (tokens), each
// condition is matched to an index order of the work area whose key can
// answer it and its literal turned into key bytes of that order; the token
// list is put into postfix order, the NOT DELETED() condition is added when
// deleted records are hidden and an order on DELETED() exists, and the
// static optimization level is read off the plan. After evaluation
// (wyx_build.cpp) the residual list becomes the residual expression text.
//
// The analysis works on a squeezed copy of the text: blanks outside quotes
// dropped, everything else upper-cased, the words AND, OR and NOT rewritten
// to &, | and !. Condition texts (and so residual texts) are in that form.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "expr/wyx_bitmap.h"
#include "runtime/errors.h"

// Tokens: 0 or more is a condition node, below 0 an operator.
inline constexpr std::int32_t WYX_TOK_AND = -1;
inline constexpr std::int32_t WYX_TOK_OR = -2;
inline constexpr std::int32_t WYX_TOK_NOT = -3;
inline constexpr std::int32_t WYX_TOK_OPEN = -4;
inline constexpr std::int32_t WYX_TOK_CLOSE = -5;

// Condition operators.
inline constexpr std::uint16_t WYX_OP_NONE = 0;
inline constexpr std::uint16_t WYX_OP_EQ = 1;
inline constexpr std::uint16_t WYX_OP_EXACT = 2;
inline constexpr std::uint16_t WYX_OP_NE = 3;
inline constexpr std::uint16_t WYX_OP_LT = 4;
inline constexpr std::uint16_t WYX_OP_LE = 5;
inline constexpr std::uint16_t WYX_OP_GT = 6;
inline constexpr std::uint16_t WYX_OP_GE = 7;
inline constexpr std::uint16_t WYX_OP_SUBSTR = 8;
inline constexpr std::uint16_t WYX_OP_ALL = 10;

// Node states.
inline constexpr std::int16_t WYX_STATE_NEW = 1;
inline constexpr std::int16_t WYX_STATE_EMPTY = 2;
inline constexpr std::int16_t WYX_STATE_EXACT = 3;
inline constexpr std::int16_t WYX_STATE_SUPERSET = 4;
inline constexpr std::int16_t WYX_STATE_NONE = 5;

// Syntax and structure errors of filter texts.
inline constexpr INTERNAL_ERROR WYX_ERR_VALUE = ERR_WYX_VALUE;
inline constexpr INTERNAL_ERROR WYX_ERR_DELIMITERS = ERR_WYX_DELIMITERS;
inline constexpr INTERNAL_ERROR WYX_ERR_PARENTHESIS = ERR_WYX_PARENTHESIS;
inline constexpr INTERNAL_ERROR WYX_ERR_SYNTAX = ERR_WYX_SYNTAX;
inline constexpr INTERNAL_ERROR WYX_ERR_DATA_TYPE = ERR_WYX_EXPRESSION_TYPE;
inline constexpr INTERNAL_ERROR WYX_ERR_TOO_LONG = ERR_WYX_TOO_LONG;
inline constexpr INTERNAL_ERROR WYX_ERR_SEEK_KEY = ERR_WYX_SEEK_KEY;
inline constexpr INTERNAL_ERROR WYX_ERR_TYPE = ERR_WYX_DATA_TYPE;

// The cached description of one index order that a condition can be
// answered from (filled by wyx_scan.cpp from the open index files).
struct WYX_ORDER_INFO {
    std::string strKey;          // key expression as stored
    std::string strFor;          // FOR expression, empty when none
    bool bUnique = false;
    bool bDescending = false;
    bool bOption4 = false;
    bool bFullText = false;
    bool bJxb = false;
    char cKeyType = 'C';         // result letter of the key: C, N, d (dates), L, ...
    std::uint16_t usKeyLength = 0;
    std::uint8_t ucKind = 0;     // index kind; 1 NTX orders are never matched
    std::uint8_t ucPad = 0;      // JXK: the pad byte of the tag's keys
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulEntry = 0;   // index-table entry
    std::int16_t sSlot = -1;     // 0..14 among the work area's slots
    std::int16_t sTag = -1;      // tag of a compound file, -1 for a single order
};

struct WYX_CONDITION {
    std::string strText;         // the whole condition
    std::string strLeft;
    std::string strRight;        // empty when the condition has no operator
    std::int8_t cClip = 0;
    std::uint16_t usOperator = WYX_OP_NONE;
    std::int32_t lOrder = -1;    // matched order (index into the order list), -1 none
    std::uint16_t usKeyLength = 0;
    std::uint16_t usKeyType = 0; // result type code of the key (EXP_R_*)
    std::uint16_t usLeftLength = 0; // length of the left side's value
    bool bConstant = false;
    bool bConstantValue = false;
    bool bRightConstant = true;
    bool bPartial = false;
    bool bOrderRef = false;
    std::vector<std::uint8_t> vLiteral;
    std::vector<std::uint8_t> vLiteral2; // other end of a range
    std::uint16_t usOperator2 = 0;
    bool bHasLiteral2 = false;
    std::int16_t sState = WYX_STATE_NEW;
    WYX_BITMAP *pstBitmap = nullptr;     // owned
    // Compound keys: the rest of the matched key after this condition's part,
    // and the conditions on the following parts chained to this head (out of
    // the token list; their literals follow the head's in the combined key).
    std::string strRemainder;
    std::vector<std::int32_t> vChain;
    bool Matched() const { return lOrder >= 0; }
};

struct WYX_ANALYSIS {
    std::string strText;                 // squeezed text
    std::vector<std::int32_t> vTokens;   // infix, then postfix
    std::vector<std::int32_t> vResidual; // postfix residual list
    std::vector<WYX_CONDITION> vNodes;
    std::vector<WYX_ORDER_INFO> vOrders;
    std::uint32_t ulCapacity = 0;        // token capacity (estimate + 3)
    bool bDeletedCondition = false;
    bool bWholeResidual = false;
    std::string strResidual;             // residual text after evaluation
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulConnection = 0;
    bool bTrailingBlank = false;
    bool bHideDeleted = false;
    bool bJxb = false;
    ~WYX_ANALYSIS();
};

// The token estimate of a text, rewriting the words AND, OR, NOT in place.
std::uint32_t WyxCountTokens(std::string &strText);
// The squeezed form of a text (blanks outside quotes dropped, upper case).
std::string WyxSqueezeText(const std::string &strText);

// Prepares the analysis of a filter text for a work area over the given
// orders: squeezes, tokenizes, matches conditions and converts literals.
// Syntax errors answer 6205..6211, logged.
INTERNAL_ERROR WyxAnalyze(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &strText,
                          std::vector<WYX_ORDER_INFO> vOrders, bool bTrailingBlank, bool bHideDeleted,
                          WYX_ANALYSIS *pstAnalysis);
// The plan: postfix order, compound-key chains within AND groups and the
// deleted condition; then the static level (WYX_LEVEL_*) of the plan.
INTERNAL_ERROR WyxMakePlan(WYX_ANALYSIS *pstAnalysis);
INTERNAL_ERROR WyxStaticLevel(const WYX_ANALYSIS &stAnalysis, std::int16_t *psLevel);
// The residual text of the residual list (postfix), or of the whole token
// list when the whole-expression flag is set. 9110 for a malformed list.
INTERNAL_ERROR WyxBuildResidual(WYX_ANALYSIS *pstAnalysis);
// The text a node stands for: its condition, and those chained to it.
std::string WyxChainText(const WYX_ANALYSIS &stAnalysis, const WYX_CONDITION &stNode);
// Removes the tokens of the last complete sub-expression of the residual list.
INTERNAL_ERROR WyxDropResidual(WYX_ANALYSIS *pstAnalysis);

// JXB tables: how many leading key bytes of the order a NULL of the
// condition's left side fills with zeros: the whole key, or on a compound
// key (a condition with a key remainder) its own part.
std::uint16_t WyxNullKeyLength(const WYX_ORDER_INFO &stOrder, const WYX_CONDITION &stNode);

// A numeric literal in a 64-bit integer or money key's own kind (usKind
// EXP_R_INT64 or EXP_R_MONEY): beyond the kind's range the limit of the
// sign, otherwise truncated toward zero; *pcClip 1 when the literal lies
// above the value, -1 below, 0 exact. False for other kinds or NaN.
struct EXP_RESULT;
bool WyxConvertNumber(std::uint16_t usKind, const EXP_RESULT &stValue, std::int64_t *pllValue, std::int8_t *pcClip);

// Compiles a text as a record filter of the work area (role 100). A result
// that is not logical is 6209.
INTERNAL_ERROR WyxCompile(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &strText,
                          EXP_CODE **ppstCode);
// Evaluates logical code on a record image: *pbTrue for a true, non-NULL result.
INTERNAL_ERROR WyxEvalOnRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                               std::uint32_t ulRecord, const EXP_CODE *pstCode, bool bTrailingBlank, bool *pbTrue);
