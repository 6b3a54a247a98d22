/*
 * Defines the constant token table and works out where its sections begin and end. Macros fill the
 * rows, from a single entry to a whole operator family. A word that accepts several argument types
 * has one row for each combination, and alternative spellings such as "#", "<>" and "!=" repeat
 * their rows under one code. The marker rows between the sections carry codes of their own;
 * ExpSections scans for them on its first call and keeps the resulting bounds for later callers.
 */
#include "expr/exp_tokens.h"

#include "expr/exp_ops.h"

namespace {

// Type letters in the rows.
constexpr std::uint16_t C = EXP_T_CHAR, L = EXP_T_LOGICAL, N = EXP_T_NUMBER, d = EXP_T_JULIAN, D = EXP_T_DATETEXT,
                        T = EXP_T_TIME, S = EXP_T_STAMP, B = EXP_T_BINARY, M = EXP_T_MEMO, n = EXP_T_NUMTEXT,
                        W = EXP_T_WILD, U = EXP_T_NULL, X = EXP_T_NOTNULL, A = EXP_T_STAR;

} // namespace

// One row: code, minimum match, name, operation, precedence, result, count, arguments.
#define ROW(code, min, name, op, prec, res, cnt, a1, a2, a3) {code, min, name, op, prec, res, cnt, {a1, a2, a3}}
// A field row has no name and no operation; its position identifies the column kind and its result
// type says what the field yields.
#define FIELD(res) ROW(0, 0, "", nullptr, 0, res, 0, 0, 0, 0)
// A marker has only a code. It separates sections and gives ExpSections something to find, so it
// must not be removed or have its code reused.
#define MARK(code) ROW(code, 0, "", nullptr, 0, 0, 0, 0, 0, 0)
// Binary rows need an explicit precedence; a higher number binds tighter, so "*" at 8 goes before
// "+" at 7, and ".AND." at 4 before ".OR." at 3.
#define BIN(code, min, name, op, prec, res, a1, a2) ROW(code, min, name, op, prec, res, 2, a1, a2, 0)
// Function rows have precedence 0, and the digit in the macro's name is the argument count stored
// in the row. Here there are no arguments, so all three type slots are 0.
#define FN0(code, min, name, op, res) ROW(code, min, name, op, 0, res, 0, 0, 0, 0)
// The second and third type slots stay 0, and the count of 1 tells that they are unused.
#define FN1(code, min, name, op, res, a1) ROW(code, min, name, op, 0, res, 1, a1, 0, 0)
#define FN2(code, min, name, op, res, a1, a2) ROW(code, min, name, op, 0, res, 2, a1, a2, 0)
// Three is the most a row can describe, since ausArgTypes has three slots.
#define FN3(code, min, name, op, res, a1, a2, a3) ROW(code, min, name, op, 0, res, 3, a1, a2, a3)

// The twelve NULL rows of an equality operator with k standing for NULL or NOT NULL.
#define EQ_NULLS(code, min, name, op, k)                                                              \
    BIN(code, min, name, op, 6, L, C, k), BIN(code, min, name, op, 6, L, N, k),                       \
        BIN(code, min, name, op, 6, L, d, k), BIN(code, min, name, op, 6, L, L, k),                   \
        BIN(code, min, name, op, 6, L, T, k), BIN(code, min, name, op, 6, L, S, k),                   \
        BIN(code, min, name, op, 6, L, k, C), BIN(code, min, name, op, 6, L, k, N),                   \
        BIN(code, min, name, op, 6, L, k, d), BIN(code, min, name, op, 6, L, k, L),                   \
        BIN(code, min, name, op, 6, L, k, T), BIN(code, min, name, op, 6, L, k, S)
// Rows 7 to 42 of an equality operator (after its first six).
#define EQ_TAIL(code, min, name, op)                                                                  \
    BIN(code, min, name, op, 6, L, T, T), BIN(code, min, name, op, 6, L, S, S),                       \
        BIN(code, min, name, op, 6, L, S, T), BIN(code, min, name, op, 6, L, T, S),                   \
        BIN(code, min, name, op, 6, L, d, S), BIN(code, min, name, op, 6, L, S, d),                   \
        EQ_NULLS(code, min, name, op, U), EQ_NULLS(code, min, name, op, X),                           \
        BIN(code, min, name, op, 6, L, d, C), BIN(code, min, name, op, 6, L, C, d),                   \
        BIN(code, min, name, op, 6, L, T, C), BIN(code, min, name, op, 6, L, C, T),                   \
        BIN(code, min, name, op, 6, L, S, C), BIN(code, min, name, op, 6, L, C, S)
// Expands to 42 rows: six here, then 36 from EQ_TAIL, made of 6 time, stamp and date pairs, 24
// NULL and NOT NULL pairs, and 6 pairs with character data. Logical and number may be compared in
// both orders. Changing the number of rows shifts every row after it, in each operator that uses
// the macro.
#define EQ42(code, min, name, op)                                                                     \
    BIN(code, min, name, op, 6, L, C, C), BIN(code, min, name, op, 6, L, N, N),                       \
        BIN(code, min, name, op, 6, L, d, d), BIN(code, min, name, op, 6, L, L, L),                   \
        BIN(code, min, name, op, 6, L, L, N), BIN(code, min, name, op, 6, L, N, L),                   \
        EQ_TAIL(code, min, name, op)
// Has the same size as EQ42 and shares its tail, but the first six rows differ: logical stands
// before date, and time with number replaces logical with number. A row's offset within the family
// therefore does not mean the same argument types in both macros.
#define EXACT42(code, min, name, op)                                                                  \
    BIN(code, min, name, op, 6, L, C, C), BIN(code, min, name, op, 6, L, N, N),                       \
        BIN(code, min, name, op, 6, L, L, L), BIN(code, min, name, op, 6, L, d, d),                   \
        BIN(code, min, name, op, 6, L, T, N), BIN(code, min, name, op, 6, L, N, T),                   \
        EQ_TAIL(code, min, name, op)
// Ordering operators get 15 rows: like types, the mixes of date, time and stamp listed here, and
// each of those three with character data in both orders. There are no rows for logical or NULL
// operands, which only the equality families accept. Date with time has no row either.
#define ORD15(code, min, name, op)                                                                    \
    BIN(code, min, name, op, 6, L, C, C), BIN(code, min, name, op, 6, L, N, N),                       \
        BIN(code, min, name, op, 6, L, d, d), BIN(code, min, name, op, 6, L, T, T),                   \
        BIN(code, min, name, op, 6, L, S, S), BIN(code, min, name, op, 6, L, S, T),                   \
        BIN(code, min, name, op, 6, L, T, S), BIN(code, min, name, op, 6, L, d, S),                   \
        BIN(code, min, name, op, 6, L, S, d), BIN(code, min, name, op, 6, L, d, C),                   \
        BIN(code, min, name, op, 6, L, C, d), BIN(code, min, name, op, 6, L, T, C),                   \
        BIN(code, min, name, op, 6, L, C, T), BIN(code, min, name, op, 6, L, S, C),                   \
        BIN(code, min, name, op, 6, L, C, S)


// The position of a row is its identity, so a new row in the middle renumbers everything behind
// it. The operators add up as 5 x 42 equality rows, 4 x 15 ordering rows and 20 others, 290 in
// all, which fills 49 to 338. EXP_TOKEN_ROWS must change together with the rows: an excess does
// not compile, but a shortage is silently filled with zero rows. A code alone does not name the
// operation: "+" has code 35 in five rows, four running ExpOpAdd and the character one
// ExpOpConcat.
const TOKEN_ENTRY gastExpTokens[EXP_TOKEN_ROWS] = {
    // 0-19: field tokens by stored column kind.
    FIELD(C), FIELD(L), FIELD(d), FIELD(D), FIELD(N), FIELD(n), FIELD(d), FIELD(N), FIELD(C), FIELD(N),
    FIELD(T), FIELD(S), FIELD(N), FIELD(N), FIELD(B), FIELD(d), FIELD(M), FIELD(N), FIELD(N), FIELD(C),
    // 20
    MARK(10001),
    // 21-27: literals.
    ROW(0, 0, "", nullptr, 0, C, 0, 0, 0, 0), ROW(0, 0, "", nullptr, 0, N, 0, 0, 0, 0),
    ROW(0, 4, "NULL", nullptr, 0, U, 0, 0, 0, 0), ROW(0, 0, "", nullptr, 0, N, 0, 0, 0, 0),
    ROW(0, 0, "", nullptr, 0, N, 0, 0, 0, 0), ROW(0, 0, "", nullptr, 0, N, 0, 0, 0, 0),
    ROW(0, 1, "*", nullptr, 0, A, 0, 0, 0, 0),
    // 28-29
    MARK(10002), MARK(10003),
    // 30-46: logical constants and NOT.
    FN0(28, 6, ".TRUE.", ExpOpTrue, L), FN0(28, 3, ".T.", ExpOpTrue, L), FN0(28, 3, ".Y.", ExpOpTrue, L),
    FN0(28, 4, "TRUE", ExpOpTrue, L),
    FN0(29, 7, ".FALSE.", ExpOpFalse, L), FN0(29, 3, ".F.", ExpOpFalse, L), FN0(29, 3, ".N.", ExpOpFalse, L),
    FN0(29, 5, "FALSE", ExpOpFalse, L),
    ROW(30, 5, ".NOT.", ExpOpNot, 5, L, 1, L, 0, 0), ROW(30, 3, "NOT", ExpOpNot, 5, L, 1, L, 0, 0),
    ROW(30, 1, "!", ExpOpNot, 5, L, 1, L, 0, 0),
    ROW(30, 5, ".NOT.", ExpOpNot, 5, X, 1, U, 0, 0), ROW(30, 3, "NOT", ExpOpNot, 5, X, 1, U, 0, 0),
    ROW(30, 1, "!", ExpOpNot, 5, X, 1, U, 0, 0),
    ROW(30, 5, ".NOT.", ExpOpNot, 5, U, 1, X, 0, 0), ROW(30, 3, "NOT", ExpOpNot, 5, U, 1, X, 0, 0),
    ROW(30, 1, "!", ExpOpNot, 5, U, 1, X, 0, 0),
    // 47-48
    MARK(10004), MARK(10005),
    // 49-338: binary operators. Longer spellings stand before the shorter
    // ones they begin with ("==" before "=", "<>" and "<=" before "<",
    // ">=" before ">", "**" before "*").
    EXACT42(80, 2, "==", ExpOpExactEqual),
    EQ42(31, 1, "#", ExpOpNotEqual), EQ42(31, 2, "<>", ExpOpNotEqual), EQ42(31, 2, "!=", ExpOpNotEqual),
    EQ42(82, 1, "=", ExpOpEqual),
    ORD15(32, 2, ">=", ExpOpGreaterEqual), ORD15(33, 2, "<=", ExpOpLessEqual), ORD15(100, 1, ">", ExpOpGreater),
    ORD15(110, 1, "<", ExpOpLess),
    BIN(34, 2, "**", ExpOpPower, 9, N, N, N), BIN(34, 1, "^", ExpOpPower, 9, N, N, N),
    BIN(35, 1, "+", ExpOpAdd, 7, N, N, N), BIN(35, 1, "+", ExpOpAdd, 7, d, N, d), BIN(35, 1, "+", ExpOpAdd, 7, d, d, N),
    BIN(35, 1, "+", ExpOpAdd, 7, d, d, d), BIN(35, 1, "+", ExpOpConcat, 7, C, C, C),
    BIN(40, 1, "-", ExpOpSubtract, 7, N, N, N), BIN(40, 1, "-", ExpOpSubtract, 7, N, d, d), BIN(40, 1, "-", ExpOpSubtract, 7, d, d, N),
    BIN(40, 1, "-", ExpOpTrimConcat, 7, C, C, C),
    BIN(50, 1, "*", ExpOpMultiply, 8, N, N, N), BIN(55, 1, "/", ExpOpDivide, 8, N, N, N),
    BIN(60, 1, "%", ExpOpModulo, 8, N, N, N),
    BIN(70, 1, "$", ExpOpContained, 6, L, C, C),
    BIN(150, 4, ".OR.", ExpOpOr, 3, L, L, L), BIN(150, 2, "OR", ExpOpOr, 3, L, L, L),
    BIN(160, 5, ".AND.", ExpOpAnd, 4, L, L, L), BIN(160, 3, "AND", ExpOpAnd, 4, L, L, L),
    BIN(162, 1, ";", ExpOpKeyJoin, 1, B, W, W),
    // 339-340
    MARK(10006), MARK(10007),
    // 341-434: functions.
    FN1(175, 4, "CTOD", ExpFnCtod, d, C), FN1(176, 4, "CTOT", ExpFnCtot, T, C), FN1(177, 4, "CTOTS", ExpFnCtots, S, C),
    FN1(180, 4, "DTOS", ExpFnDtos, C, D), FN1(180, 4, "DTOS", ExpFnDtos, C, d),
    FN1(185, 4, "DTOC", ExpFnDtoc, C, D), FN1(185, 4, "DTOC", ExpFnDtoc, C, d),
    FN1(186, 5, "TSTOD", ExpFnTstod, d, S), FN0(190, 4, "DATE", ExpFnDate, d), FN0(192, 5, "TODAY", ExpFnDate, d),
    FN1(194, 3, "DAY", ExpFnDay, N, d), FN1(194, 3, "DAY", ExpFnDay, N, D),
    FN1(196, 5, "MONTH", ExpFnMonth, N, d), FN1(196, 5, "MONTH", ExpFnMonth, N, D), FN0(197, 3, "NOW", ExpFnNow, S),
    FN1(198, 4, "YEAR", ExpFnYear, N, d), FN1(198, 4, "YEAR", ExpFnYear, N, D),
    FN0(200, 7, "DELETED", ExpFnDeleted, L),
    FN3(220, 3, "IIF", ExpFnIif, C, L, C, C), FN3(220, 3, "IIF", ExpFnIif, N, L, N, N),
    FN3(220, 3, "IIF", ExpFnIif, L, L, L, L), FN3(220, 3, "IIF", ExpFnIif, d, L, d, d),
    FN3(222, 2, "IF", ExpFnIif, C, L, C, C), FN3(222, 2, "IF", ExpFnIif, N, L, N, N),
    FN3(222, 2, "IF", ExpFnIif, L, L, L, L), FN3(222, 2, "IF", ExpFnIif, d, L, d, d),
    FN0(240, 5, "RECNO", ExpFnRecno, N),
    FN3(250, 3, "STR", ExpFnStr, C, N, N, N), FN3(260, 6, "SUBSTR", ExpFnSubstr, C, C, N, N),
    FN0(270, 4, "TIME", ExpFnTime, C), FN1(280, 5, "UPPER", ExpFnUpper, C, C), FN1(281, 6, "UPPERW", ExpFnUpperW, C, C),
    FN1(290, 3, "VAL", ExpFnVal, N, C), FN2(310, 5, "RIGHT", ExpFnRight, C, C, N), FN2(320, 4, "LEFT", ExpFnLeft, C, C, N),
    FN1(330, 5, "RTRIM", ExpFnRTrim, C, C), FN1(332, 4, "TRIM", ExpFnRTrim, C, C),
    FN1(340, 7, "DESCEND", ExpFnDescend, C, C), FN1(340, 7, "DESCEND", ExpFnDescend, N, N), FN1(340, 7, "DESCEND", ExpFnDescend, N, d),
    FN1(340, 7, "DESCEND", ExpFnDescend, L, L), FN1(340, 7, "DESCEND", ExpFnDescend, B, B), FN1(340, 7, "DESCEND", ExpFnDescend, T, T),
    FN1(340, 7, "DESCEND", ExpFnDescend, S, S),
    FN1(350, 5, "SPACE", ExpFnSpace, C, N), FN1(360, 3, "LEN", ExpFnLen, N, C),
    FN3(370, 7, "STRZERO", ExpFnStrZero, C, N, N, N), FN1(380, 7, "ALLTRIM", ExpFnAllTrim, C, C),
    FN1(390, 5, "EMPTY", ExpFnEmpty, L, C), FN1(390, 5, "EMPTY", ExpFnEmpty, L, N), FN1(390, 5, "EMPTY", ExpFnEmpty, L, L),
    FN1(390, 5, "EMPTY", ExpFnEmpty, L, d), FN1(390, 5, "EMPTY", ExpFnEmpty, L, B), FN1(390, 5, "EMPTY", ExpFnEmpty, L, T),
    FN1(390, 5, "EMPTY", ExpFnEmpty, L, S), FN1(390, 5, "EMPTY", ExpFnEmpty, L, M),
    FN2(400, 2, "AT", ExpFnAt, N, C, C), FN2(401, 3, "RAT", ExpFnRat, N, C, C),
    FN2(402, 9, "TRANSFORM", ExpFnTransform, C, C, C), FN2(402, 9, "TRANSFORM", ExpFnTransform, C, N, C),
    FN2(402, 9, "TRANSFORM", ExpFnTransform, C, L, C), FN2(402, 9, "TRANSFORM", ExpFnTransform, C, d, C),
    FN1(410, 5, "LTRIM", ExpFnLTrim, C, C), FN1(420, 5, "LOWER", ExpFnLower, C, C), FN1(421, 6, "LOWERW", ExpFnLowerW, C, C),
    FN3(430, 4, "PADC", ExpFnPadC, C, C, N, C), FN3(430, 4, "PADC", ExpFnPadC, C, N, N, C),
    FN3(430, 4, "PADC", ExpFnPadC, C, d, N, C),
    FN3(431, 4, "PADL", ExpFnPadL, C, C, N, C), FN3(431, 4, "PADL", ExpFnPadL, C, N, N, C),
    FN3(431, 4, "PADL", ExpFnPadL, C, d, N, C),
    FN3(432, 4, "PADR", ExpFnPadR, C, C, N, C), FN3(432, 4, "PADR", ExpFnPadR, C, N, N, C),
    FN3(432, 4, "PADR", ExpFnPadR, C, d, N, C),
    FN3(433, 3, "PAD", ExpFnPadR, C, C, N, C), FN3(433, 3, "PAD", ExpFnPadR, C, N, N, C),
    FN3(433, 3, "PAD", ExpFnPadR, C, d, N, C),
    FN2(440, 5, "ROUND", ExpFnRound, N, N, N), FN1(450, 3, "CHR", ExpFnChr, C, N), FN1(460, 7, "REVERSE", ExpFnReverse, C, C),
    FN1(465, 5, "I2BIN", ExpFnI2Bin, C, N), FN1(470, 3, "ABS", ExpFnAbs, N, N), FN1(475, 4, "STOD", ExpFnStod, d, C),
    FN2(480, 3, "MIN", ExpFnMin, N, N, N), FN2(480, 3, "MIN", ExpFnMin, d, d, d),
    FN2(485, 3, "MAX", ExpFnMax, N, N, N), FN2(485, 3, "MAX", ExpFnMax, d, d, d),
    FN1(490, 5, "STOTS", ExpFnStots, S, C), FN1(495, 5, "L2BIN", ExpFnL2Bin, C, N),
    FN2(500, 8, "CONTAINS", ExpFnContains, L, C, C), FN2(500, 8, "CONTAINS", ExpFnContains, L, M, C),
    FN2(500, 8, "CONTAINS", ExpFnContains, L, B, C), FN2(500, 8, "CONTAINS", ExpFnContains, L, A, C),
    FN2(510, 7, "COLLATE", ExpFnCollate, C, C, C),
    // 435
    ROW(65535, 0, "", nullptr, 0, 0, 0, 0, 0, 0),
};

// Returns the same object on every call. The table it reads is constant data with constant
// initializers, so it is complete even if a caller runs during the start-up of other static
// objects.
const EXP_SECTIONS &ExpSections()
{
    // Derived from the marker codes alone; a function-local static is built
    // once, and no caller can see it half built.
    static const EXP_SECTIONS s = [] {
        EXP_SECTIONS r{};
        // Slots 0 to 6 take the rows of markers 10001 to 10007, and slot 7 takes the end row.
        std::uint16_t m[8] = {};
        for (std::uint16_t i = 0; i < EXP_TOKEN_ROWS; ++i) {
            const std::uint16_t c = gastExpTokens[i].usCode;
            // The subtraction turns a code into its slot: 10003 is found at row 29 and stored in
            // m[2]. Each marker code must occur once, since a later row with the same code would
            // overwrite the earlier position.
            if (c >= 10001 && c <= 10007) m[c - 10001] = i;
            if (c == 65535) m[7] = i;
        }
        // A section's last row is the one before the marker that follows it: marker 10001 is at
        // row 20, so the last field is 19. If the marker were absent, m[0] would stay 0 and the
        // bound would wrap to 65535.
        r.usLastField = std::uint16_t(m[0] - 1);
        r.usLastLiteral = std::uint16_t(m[1] - 1);
        // A section's first row is the one after the marker that precedes it. Where two markers
        // stand together, the first closes one section and the second opens the next: 28 ends the
        // literals at 27, and 29 starts this section at 30.
        r.usFirstUnary = std::uint16_t(m[2] + 1);
        r.usLastUnary = std::uint16_t(m[3] - 1);
        // Markers at rows 48 and 339 enclose the binary operators, giving 49 and 338.
        r.usFirstOperator = std::uint16_t(m[4] + 1);
        r.usLastOperator = std::uint16_t(m[5] - 1);
        r.usFirstFunction = std::uint16_t(m[6] + 1);
        // The functions have no closing marker of their own, so the end row at 435 bounds them and
        // gives 434.
        r.usLastFunction = std::uint16_t(m[7] - 1);
        return r;
    }();
    return s;
}
