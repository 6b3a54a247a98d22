// Values, code and contexts of the expression engine.
//
// A compiled expression (EXP_CODE) is a stream of 16-bit words in one block
// of the guarded allocator: word 0 is the result type, then the expression
// in postfix order (row numbers of the token table, each literal and field
// row followed by its inline data), then an end word with the top bit set.
// Inline data follow their word directly, so later words may stand at odd
// byte positions: the stream is read as bytes, little-endian.
//
// The evaluator works on a stack of VALUE_ITEMs whose data lie one after
// another in one work buffer (the connection's 4096-byte buffer at first);
// each operation rewrites its first argument's item and data in place.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

// Type codes of items and token rows.
inline constexpr std::uint16_t EXP_T_WILD = 1;    // any type but memo (";" only)
inline constexpr std::uint16_t EXP_T_NULL = 2;    // the NULL literal
inline constexpr std::uint16_t EXP_T_NOTNULL = 3; // NOT NULL
inline constexpr std::uint16_t EXP_T_STAR = 4;    // "*": every full-text order
inline constexpr std::uint16_t EXP_T_CHAR = 'C';
inline constexpr std::uint16_t EXP_T_LOGICAL = 'L';
inline constexpr std::uint16_t EXP_T_NUMBER = 'N';
inline constexpr std::uint16_t EXP_T_NUMTEXT = 'n'; // raw text of a DBF numeric column
inline constexpr std::uint16_t EXP_T_JULIAN = 'd';  // double holding a Julian day
inline constexpr std::uint16_t EXP_T_DATETEXT = 'D';
inline constexpr std::uint16_t EXP_T_TIME = 'T';
inline constexpr std::uint16_t EXP_T_STAMP = '@';
inline constexpr std::uint16_t EXP_T_BINARY = 'B';
inline constexpr std::uint16_t EXP_T_MEMO = 'M';

// Numeric kinds of an "N" item.
inline constexpr std::uint8_t EXP_K_DOUBLE = 0;
inline constexpr std::uint8_t EXP_K_INT32 = 1;
inline constexpr std::uint8_t EXP_K_MONEY = 2;  // signed 64-bit count of ten-thousandths
inline constexpr std::uint8_t EXP_K_INT64 = 3;
inline constexpr std::uint8_t EXP_K_TEXT = 4;   // decimal digits, optional '-' and '.'

// Collation priorities and collations of character values.
inline constexpr std::uint8_t EXP_COLL_NEEDED = 0;   // coercion necessary
inline constexpr std::uint8_t EXP_COLL_LITERAL = 1;
inline constexpr std::uint8_t EXP_COLL_COLUMN = 2;
inline constexpr std::uint8_t EXP_COLL_EXPLICIT = 3;
inline constexpr std::uint8_t JEX_DEFAULT_CS = 0;
inline constexpr std::uint8_t JEX_DEFAULT_CI = 1;

// Roles: added to every compiler and evaluator error code.
inline constexpr std::uint16_t EXP_ROLE_KEY = 0;
inline constexpr std::uint16_t EXP_ROLE_FILTER = 100;
inline constexpr std::uint16_t EXP_ROLE_CONDITION = 200;
inline constexpr std::uint16_t EXP_ROLE_WHILE = 300;
inline constexpr std::uint16_t EXP_ROLE_VALIDITY = 400;
inline constexpr std::uint16_t EXP_ROLE_PLAIN = 500;
inline constexpr std::uint16_t EXP_ROLE_CLIENT_KEY = 32768;
inline constexpr std::uint16_t EXP_ROLE_CLIENT_CONDITION = 32968;

// Compiler error: class 3000, code 3000 + n + role.
constexpr INTERNAL_ERROR ExpCompileError(std::uint32_t n, std::uint32_t ulRole)
{
    return ErrMake(ERR_CLASS_EXPR_COMPILE, 3000 + n + ulRole);
}
// Evaluator error: class 4000, code 4000 + n + error base.
constexpr INTERNAL_ERROR ExpEvalError(std::uint32_t n, std::uint32_t ulBase)
{
    return ErrMake(ERR_CLASS_EXPR_EVAL, 4000 + n + ulBase);
}

// A compiled expression (see above); only ever handled through a pointer.
struct EXP_CODE;

// The end word and the word that marks the end of any stream.
inline constexpr std::uint16_t EXP_END_WORD = 65535;

// One value of the evaluator's stack.
struct VALUE_ITEM {
    std::uint16_t usType;
    std::int16_t sLength;        // bytes of data in use
    std::int16_t sWorkWidth;     // bytes reserved in the work buffer
    std::int16_t sDisplayWidth;
    std::int16_t sDecimals;
    std::uint16_t usRecordOffset; // column offset for a column value, else 0
    std::uint8_t ucNull;
    std::uint8_t ucKind;
    std::uint8_t ucCollPriority;
    std::uint8_t ucCollation;
    std::uint32_t ulData;        // offset of the data in the work buffer
};

// What a caller fills to evaluate code; the evaluator keeps the rest.
struct EXP_CONTEXT {
    std::uint32_t ulConnection = 0;
    const std::uint8_t *pucRecord = nullptr;
    std::uint32_t ulWorkArea = 0;
    std::uint16_t usErrorBase = 0;
    INTERNAL_ERROR ulError = 0;
    std::uint32_t ulRecordNumber = 0;
    std::uint8_t ucTrailingBlank = 0; // character comparisons drop trailing blanks first
    std::uint8_t ucNative = 0;        // deliver numbers, times and timestamps in their own kinds
    std::uint8_t ucFullText = 0;      // set when CONTAINS ran

    // Kept by the evaluator.
    std::uint8_t *pucBuffer = nullptr; // work buffer
    std::uint32_t ulBufferSize = 0;
    std::uint32_t ulUsed = 0;          // bytes in use (next item's data start here)
    std::uint8_t *pucOwnBuffer = nullptr; // a grown buffer that replaced the connection's
    VALUE_ITEM *pstItems = nullptr;
    std::uint32_t ulItemCapacity = 0;
    // Connection settings, copied at the start of an evaluation.
    const char *pszDateFormat = nullptr;
    std::uint16_t usEpoch = 1900;
    std::uint16_t usDecimals = 2;
    std::uint8_t ucAnsi = 0;
    std::uint8_t ucTableType = 0;
};

// Result type codes of EXP_RESULT.
inline constexpr std::uint16_t EXP_R_DATE = 1;
inline constexpr std::uint16_t EXP_R_INT32 = 2;
inline constexpr std::uint16_t EXP_R_DOUBLE = 4;
inline constexpr std::uint16_t EXP_R_CHAR = 8;
inline constexpr std::uint16_t EXP_R_LOGICAL = 32;
inline constexpr std::uint16_t EXP_R_BINARY = 64;
inline constexpr std::uint16_t EXP_R_TIME = 65;
inline constexpr std::uint16_t EXP_R_STAMP = 66;
inline constexpr std::uint16_t EXP_R_INT64 = 67;
inline constexpr std::uint16_t EXP_R_MONEY = 68;
inline constexpr std::uint16_t EXP_R_NUMTEXT = 69;

// The typed result of an evaluation. Character, binary and numeric-text
// values lie in the connection's work buffer, followed by a zero byte, and
// stay valid until the next evaluation or request on that connection.
struct EXP_RESULT {
    std::uint16_t usType;
    std::uint16_t usLength;
    std::int16_t sDecimals;
    union {
        double dValue;
        std::int32_t lValue;
        std::int16_t sLogical;
        std::int64_t llValue;
        std::uint32_t aulPair[2];   // timestamp: day, milliseconds
        const std::uint8_t *pucData;
    } u;
    std::uint8_t ucNull;
    std::uint8_t ucCaseInsensitive;
    std::uint8_t ucCollPriority;
};
