// The SQL lexer and the accepters the parser reads tokens with.
//
// The parser backtracks: every accepter advances the caller's cursor, even
// when it fails, and a caller that tries an alternative saves the cursor and
// puts it back. Every token read checks the parse's bounds (stack use and a
// work budget), so no input can exhaust the stack or run for ever.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/thread.h"
#include "qim/qim_errors.h"
#include "qim/qim_statement.h"
#include "qim/sql_node.h"

// Engine error codes of the parser (memory, not supported and internal come
// from the engine's error table).
inline constexpr std::int32_t QIM_ERR_STACK_LIMIT = 2013;
inline constexpr std::int32_t QIM_ERR_UNEXPECTED_END = 2113;
inline constexpr std::int32_t QIM_ERR_TOO_LARGE = 2114;
inline constexpr std::int32_t QIM_ERR_EXPECTED = 2115;
inline constexpr std::int32_t QIM_ERR_MALFORMED_NUMBER = 2116;
inline constexpr std::int32_t QIM_ERR_UNEXPECTED_TOKEN = 2117;
inline constexpr std::int32_t QIM_ERR_MALFORMED_ESCAPE = 2118;
inline constexpr std::int32_t QIM_ERR_INVALID_TABLE_NAME = 2125;
inline constexpr std::int32_t QIM_ERR_NO_DICTIONARY = 5125;

// Stack a parse may use below its mark before it answers 2013 (worker
// threads have 1,000,000 bytes; builds whose frames are guarded scale both).
inline constexpr std::size_t QIM_PARSE_STACK_LIMIT = 900000 * plat::kStackBudgetScale;

enum : std::uint16_t {
    QIM_TOKEN_END = 0,
    QIM_TOKEN_SYMBOL = 1,
    QIM_TOKEN_NUMBER = 2,
    QIM_TOKEN_STRING = 3,
    QIM_TOKEN_IDENTIFIER = 4,
    QIM_TOKEN_KEYWORD = 5,
    QIM_TOKEN_WORD = 7,
};

inline constexpr std::size_t QIM_TOKEN_MAX = 1024;

struct QIM_CURSOR {
    const char *p;
    std::size_t n;  // bytes left; a NUL ends the text as well
};

struct QIM_TOKEN {
    std::uint16_t usKind = QIM_TOKEN_END;
    std::size_t ulLength = 0;
    const char *pStart = nullptr;  // where the token began in the text
    char szText[QIM_TOKEN_MAX + 1] = {};
};

extern const char *const QIM_RESERVED_WORDS[];

// ASCII comparison without case, as every keyword test of the parser uses.
bool QimSameWord(const char *pszA, const char *pszB);

std::uint16_t QimIsReservedWord(const char *pszWord);

std::int32_t QimSkipBlanks(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor);
std::int32_t QimScanToken(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken);

std::int32_t QimExpectSymbol(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, const char *pszExpected);
std::int32_t QimExpectKeyword(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, const char *pszExpected);
std::int32_t QimExpectWord(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, const char *pszExpected);
std::int32_t QimExpectIdentifier(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, QIM_NODE **ppArray,
                                 char **ppszName);
std::int32_t QimExpectInteger(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, std::int32_t *plValue);
std::int32_t QimParseStringLiteral(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, QIM_NODE **ppArray,
                                   char **ppszValue);

struct QIM_NUMBER {
    std::int16_t sType;   // TYPE_INTEGER, TYPE_NUMERIC or TYPE_DOUBLE
    std::int16_t sScale;  // digits after the full stop; NO_SCALE for TYPE_DOUBLE
    double dValue;
    char szText[QIM_TOKEN_MAX + 2];
};
std::int32_t QimParseNumber(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, QIM_NUMBER *pNumber);

// The text of a date, time or timestamp escape: from "{" to "}", or the long
// form from "--" to "--", both included.
std::int32_t QimScanEscape(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor, QIM_TOKEN *pToken, const char **ppStart,
                           std::size_t *pulLength);

// The opening of the long escape form (--(*vendor(Microsoft),product(ODBC)):
// true and the cursor after it, else false and the cursor unchanged.
bool QimScanLongEscapeOpening(QIM_STATEMENT *pStatement, QIM_CURSOR *pCursor);
