// The token table: every word of the xBase expression language (field
// kinds, literals, constants, operators, functions) is one row of one
// constant table. Compiled code names rows by their position, so the order
// of the rows is part of the code format: a row number means the same
// operation everywhere in the process.
//
// Sections, by row: 0-19 field tokens, 20 marker, 21-27 literals, 28-29
// markers, 30-46 logical constants and NOT, 47-48 markers, 49-338 binary
// operators, 339-340 markers, 341-434 functions, 435 the end row.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expr/exp_types.h"

// An operation works on the first argument's item (the others follow it on
// the stack) and reports failure only through the context's error.
using EXP_OPERATION = void (*)(VALUE_ITEM *pstArg, EXP_CONTEXT *pstCtx);

struct TOKEN_ENTRY {
    std::uint16_t usCode;       // operator or function number; markers 10001..10007, end 65535
    std::uint16_t usMinMatch;   // leading characters that must agree
    char acName[12];            // upper case, NUL padded
    EXP_OPERATION pfnOperation; // null for fields, literals, markers, and operations not built
    std::uint16_t usPrecedence; // 0 operands and functions ... 9 "^"
    std::uint16_t usResultType;
    std::uint16_t usArgCount;
    std::uint16_t ausArgTypes[3];
};

inline constexpr std::size_t EXP_TOKEN_ROWS = 436;
extern const TOKEN_ENTRY gastExpTokens[EXP_TOKEN_ROWS];

// Field tokens.
inline constexpr std::uint16_t EXP_TOK_CHAR = 0;
inline constexpr std::uint16_t EXP_TOK_LOGICAL = 1;
inline constexpr std::uint16_t EXP_TOK_DATE_JULIAN = 2; // date text read as a Julian day
inline constexpr std::uint16_t EXP_TOK_DATE_TEXT = 3;
inline constexpr std::uint16_t EXP_TOK_NUM_DOUBLE = 4;  // numeric text read as a number
inline constexpr std::uint16_t EXP_TOK_NUM_TEXT = 5;
inline constexpr std::uint16_t EXP_TOK_PACKED_DATE = 6;
inline constexpr std::uint16_t EXP_TOK_INT32 = 7;
inline constexpr std::uint16_t EXP_TOK_VARCHAR = 8;
inline constexpr std::uint16_t EXP_TOK_DOUBLE = 9;
inline constexpr std::uint16_t EXP_TOK_TIME = 10;
inline constexpr std::uint16_t EXP_TOK_STAMP = 11;
inline constexpr std::uint16_t EXP_TOK_AUTOINC = 12;
inline constexpr std::uint16_t EXP_TOK_INT16 = 13;
inline constexpr std::uint16_t EXP_TOK_RAW = 14;
inline constexpr std::uint16_t EXP_TOK_JULIAN32 = 15;
inline constexpr std::uint16_t EXP_TOK_MEMO = 16;
inline constexpr std::uint16_t EXP_TOK_MONEY = 17;
inline constexpr std::uint16_t EXP_TOK_INT64 = 18;
inline constexpr std::uint16_t EXP_TOK_CICHAR = 19;

// Literal tokens.
inline constexpr std::uint16_t EXP_LIT_TEXT = 21;
inline constexpr std::uint16_t EXP_LIT_DOUBLE = 22;
inline constexpr std::uint16_t EXP_LIT_NULL = 23;
inline constexpr std::uint16_t EXP_LIT_INT32 = 24;
inline constexpr std::uint16_t EXP_LIT_MONEY = 25;
inline constexpr std::uint16_t EXP_LIT_NUMTEXT = 26;
inline constexpr std::uint16_t EXP_LIT_STAR = 27;

// Operator and function codes the compiler and evaluator treat specially.
inline constexpr std::uint16_t EXP_CODE_NOT = 30;
inline constexpr std::uint16_t EXP_CODE_PLUS = 35;
inline constexpr std::uint16_t EXP_CODE_MINUS = 40;
inline constexpr std::uint16_t EXP_CODE_IIF = 220;
inline constexpr std::uint16_t EXP_CODE_IF = 222;
inline constexpr std::uint16_t EXP_CODE_RECNO = 240;
inline constexpr std::uint16_t EXP_CODE_STR = 250;
inline constexpr std::uint16_t EXP_CODE_SUBSTR = 260;
inline constexpr std::uint16_t EXP_CODE_VAL = 290;
inline constexpr std::uint16_t EXP_CODE_STRZERO = 370;
inline constexpr std::uint16_t EXP_CODE_TRANSFORM = 402;
inline constexpr std::uint16_t EXP_CODE_PADC = 430;
inline constexpr std::uint16_t EXP_CODE_PADL = 431;
inline constexpr std::uint16_t EXP_CODE_PADR = 432;
inline constexpr std::uint16_t EXP_CODE_PAD = 433;
inline constexpr std::uint16_t EXP_CODE_DAY = 194;
inline constexpr std::uint16_t EXP_CODE_MONTH = 196;
inline constexpr std::uint16_t EXP_CODE_YEAR = 198;
inline constexpr std::uint16_t EXP_CODE_COLLATE = 510;
inline constexpr std::uint16_t EXP_CODE_CONTAINS = 500;

// Section bounds, found from the marker codes once, before the first
// compile reads them.
struct EXP_SECTIONS {
    std::uint16_t usLastField;     // 19
    std::uint16_t usLastLiteral;   // 27
    std::uint16_t usFirstUnary;    // 30
    std::uint16_t usLastUnary;     // 46
    std::uint16_t usFirstOperator; // 49
    std::uint16_t usLastOperator;  // 338
    std::uint16_t usFirstFunction; // 341
    std::uint16_t usLastFunction;  // 434
};
const EXP_SECTIONS &ExpSections();
