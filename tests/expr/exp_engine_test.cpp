// Compile and evaluate: literals of every type, fields of every DBF and JXB
// kind, comparisons with and without the exact option, = against ==, $,
// the logical operators with NULL values, mixed numeric kinds, dates in
// several formats and epochs, and the error code of each invalid text.
#include <cstring>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "expr/exp_code.h"
#include "expr/exp_types.h"

namespace exprtest {
namespace {

// One expression with the record it runs on and the rendered result. The last three members have
// defaults, so most rows name only the first four; a row that needs native must also spell out
// role and trailing.
struct Case {
    std::uint32_t wa;
    Rec rec;
    const char *text;
    const char *expect;   // see ExprFixture::Render; "E:n" a compile error, "EV:n" an evaluation error
    // Offset added to the error number, for compile and evaluation errors alike: an unterminated
    // text is 3003 with role 0, 3103 with 100 and 3503 with 500.
    std::uint16_t role = 0;
    // When set, character comparisons ignore trailing blanks and = no longer accepts a mere
    // prefix.
    bool trailing = false;
    // When set, the result keeps the engine's own type instead of the general numeric form: 123
    // renders as I:123 rather than N:123/w11/d0.
    bool native = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing row is printed as raw bytes instead of its expression.
std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.text; }

// WithParamInterface adds the parameter to a class that already has the test fixture as its base,
// so the same ExprFixture also serves the plain TEST_F cases below.
class ExprEngine : public ExprFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ExprEngine, CompilesAndEvaluates)
{
    const Case &c = GetParam();
    EXPECT_EQ(Eval(c.wa, c.text, Record(c.rec), c.role, c.trailing, c.native), c.expect);
}

// Work areas the tables pass to Eval: D for the DBF records, J for the JXB ones.
constexpr std::uint32_t D = 1, J = 2;

// N results carry value, width and decimals. An integer literal gets width 11, while 1.50 takes
// both from its text (width 4, 2 decimals), and natively it stays decimal text with its final
// zero. A 33-digit literal is no longer exact and reports width 20. NULL alone compiles and fails
// only at evaluation, hence EV and not E.
INSTANTIATE_TEST_SUITE_P(Literals, ExprEngine, ::testing::Values(
    Case{D, kA, "'abc'", "C:'abc'"}, Case{D, kA, "\"x y\"", "C:'x y'"}, Case{D, kA, "[br]", "C:'br'"},
    Case{D, kA, "''", "C:''"}, Case{D, kA, "123", "N:123/w11/d0"}, Case{D, kA, "123", "I:123", 0, false, true},
    Case{D, kA, "-7", "I:-7", 0, false, true}, Case{D, kA, "1.50", "N:1.5/w4/d2"},
    Case{D, kA, "1.50", "X:1.50", 0, false, true}, Case{D, kA, ".5", "X:.5", 0, false, true},
    Case{D, kA, "1234567890", "N:1234567890/w10/d0"},
    Case{D, kA, "123456789012345678901234567890123", "N:1.23456789e+32/w20/d0"},
    Case{D, kA, ".T.", "L:T"}, Case{D, kA, ".F.", "L:F"}, Case{D, kA, ".Y.", "L:T"}, Case{D, kA, ".N.", "L:F"},
    Case{D, kA, "TRUE", "L:T"}, Case{D, kA, "false", "L:F"}, Case{D, kA, ".TRUE.", "L:T"},
    Case{D, kA, ".false.", "L:F"}, Case{D, kA, "!.T.", "L:F"}, Case{D, kA, ".NOT. .F.", "L:T"},
    Case{D, kA, "NOT .T.", "L:F"}, Case{D, kA, "not(.T.)", "L:F"}, Case{D, kA, "!!.T.", "L:T"},
    Case{D, kA, "  ( .T. )  ", "L:T"}, Case{D, kA, "NULL", "EV:4009"}));

// Names match in any case but only as a whole, so NAMEX is unknown (3011) although NAME exists; an
// unknown alias has its own error, 3010. NOTE and GEN are refused at compile time as plain
// operands. A malformed date is found only when the record is read, so it is an evaluation error,
// and the role shifts it from 4012 to 4112.
INSTANTIATE_TEST_SUITE_P(DbfFields, ExprEngine, ::testing::Values(
    Case{D, kA, "NAME", "C:'Smith     '"}, Case{D, kA, "name", "C:'Smith     '"},
    Case{D, kA, "AMT", "N:123.45/w8/d2"}, Case{D, kB, "AMT", "N:-1.5/w8/d2"},
    Case{D, kComma, "AMT", "N:123.45/w8/d2"}, Case{D, kA, "DT", "D:2451544"}, Case{D, kB, "DT", "D:0"},
    Case{D, kBadDate, "DT", "EV:4012"}, Case{D, kBadDate, "DT", "EV:4112", 100},
    Case{D, kA, "OK", "L:T"}, Case{D, kB, "OK", "L:F"}, Case{D, kA, "QTY", "N:42/w5/d0"},
    Case{D, kA, "CNT", "N:300000/w11/d0"}, Case{D, kA, "CNT", "I:300000", 0, false, true},
    Case{D, kA, "DBL", "N:2.5/w13/d2"}, Case{D, kB, "DBL", "N:-1e+10/w23/d2"},
    Case{D, kA, "PDATE", "D:2451545"}, Case{D, kA, "NOTE", "E:3015"}, Case{D, kA, "GEN", "E:3015"},
    Case{D, kA, "cust->name", "C:'Smith     '"}, Case{D, kA, "CUST.NAME", "C:'Smith     '"},
    Case{D, kA, "field->NAME", "C:'Smith     '"}, Case{D, kA, "_FIELD -> name", "C:'Smith     '"},
    Case{D, kA, "other->NAME", "E:3010"}, Case{D, kA, "XYZ", "E:3011"}, Case{D, kA, "NAMEX", "E:3011"}));

// Outside native mode a time is delivered as key bytes: 2:05 PM is 50700000 ms, and 03059ee1 is
// that number plus one, high byte first, the form ConvSwapIncrement32 produces. A null JINT still
// renders as 0 with no mark, while a null JLOG shows its null state.
INSTANTIATE_TEST_SUITE_P(JxbFields, ExprEngine, ::testing::Values(
    Case{J, kJ, "JNAME", "C:'Smith     '"}, Case{J, kJ, "JINT", "N:5/w11/d0"},
    Case{J, kJ, "JINT", "I:5", 0, false, true}, Case{J, kJ, "JDBL", "N:1.25/w14/d3"},
    Case{J, kJ, "JMONEY", "M:12345"}, Case{J, kJ, "JLOG", "L:T"}, Case{J, kJ, "JDATE", "D:2451545"},
    Case{J, kJ, "JTIME", "B:03059ee1"}, Case{J, kJ, "JTIME", "T:50700000", 0, false, true},
    Case{J, kJ, "JSTAMP", "S:2451544,84600000", 0, false, true}, Case{J, kJ, "JSHORT", "N:-3/w6/d0"},
    Case{J, kJ, "JAUTO", "N:77/w10/d0"}, Case{J, kJ, "JAUTO", "J:77", 0, false, true},
    Case{J, kJ, "JRAW", "B:01020304"}, Case{J, kJNull, "JINT", "N:0/w11/d0"},
    Case{J, kJNull, "JLOG", "L:F/null"}, Case{J, kJ, "JT->JNAME", "C:'Smith     '"}));

// Without the exact option = compares only as many characters as the right operand has, so the
// sides are not interchangeable: NAME = 'Smi' holds and 'Smi' = NAME does not. The ordering
// operators follow the same rule, which makes NAME > 'S' false and NAME >= 'S' true. == needs the
// full length, blanks included. A text compared with a date is converted first, and logical values
// can be tested for equality but not ordered (3009).
INSTANTIATE_TEST_SUITE_P(Comparisons, ExprEngine, ::testing::Values(
    Case{D, kA, "NAME = 'Smi'", "L:T"}, Case{D, kA, "'Smi' = NAME", "L:F"}, Case{D, kA, "NAME == 'Smi'", "L:F"},
    Case{D, kA, "NAME == 'Smith     '", "L:T"}, Case{D, kA, "NAME = 'Smith'", "L:T"},
    Case{D, kA, "NAME = 'Smithx'", "L:F"}, Case{D, kA, "NAME # 'Smi'", "L:F"}, Case{D, kA, "NAME <> 'Jones'", "L:T"},
    Case{D, kA, "NAME != 'Smith'", "L:F"}, Case{D, kA, "NAME > 'S'", "L:F"}, Case{D, kA, "NAME >= 'S'", "L:T"},
    Case{D, kA, "NAME < 'T'", "L:T"}, Case{D, kA, "NAME <= 'Smith'", "L:T"}, Case{D, kA, "NAME<'Sm'", "L:F"},
    Case{D, kA, "'Smith' = 'Smi'", "L:T"}, Case{D, kA, "'Smi' = 'Smith'", "L:F"},
    Case{D, kA, "'Smith' == 'Smi'", "L:F"},
    Case{D, kA, "AMT > 100", "L:T"}, Case{D, kA, "AMT = 123.45", "L:T"}, Case{D, kA, "AMT < 123.45", "L:F"},
    Case{D, kA, "AMT >= 123.45", "L:T"}, Case{D, kB, "AMT < 0", "L:T"}, Case{D, kB, "AMT = -1.5", "L:T"},
    Case{D, kA, "QTY = 42", "L:T"}, Case{D, kA, "QTY#42", "L:F"}, Case{D, kA, "CNT = 300000", "L:T"},
    Case{D, kA, "CNT > 299999.5", "L:T"}, Case{D, kA, "CNT = 300000.0", "L:T"}, Case{D, kB, "CNT < -4", "L:T"},
    Case{D, kA, "DBL = 2.5", "L:T"}, Case{D, kA, "DBL > CNT", "L:F"}, Case{D, kA, "CNT > DBL", "L:T"},
    Case{D, kA, "12345678901 > 1234567890", "L:T"}, Case{D, kA, "-1.50 = -1.5", "L:T"},
    Case{D, kA, "10 > 9", "L:T"}, Case{D, kA, "10.0 > 9", "L:T"}, Case{D, kA, "0.10 < 0.9", "L:T"},
    Case{D, kA, "DT = '12/31/1999'", "L:T"}, Case{D, kA, "DT > '01/01/1999'", "L:T"},
    Case{D, kA, "DT < '01/01/2000'", "L:T"}, Case{D, kA, "'12/31/1999' = DT", "L:T"},
    Case{D, kA, "DT = PDATE", "L:F"}, Case{D, kA, "DT < PDATE", "L:T"}, Case{D, kB, "DT = ''", "L:T"},
    Case{D, kA, "OK = .T.", "L:T"}, Case{D, kA, "OK = .F.", "L:F"}, Case{D, kA, "OK # .F.", "L:T"},
    Case{D, kA, "OK = 1", "L:T"}, Case{D, kA, "OK = 0", "L:F"}, Case{D, kA, "1 = OK", "L:T"},
    Case{D, kA, "OK > .F.", "E:3009"}, Case{D, kA, "OK == .T.", "L:T"},
    Case{D, kA, "'abc' $ 'xxabcxx'", "L:T"}, Case{D, kA, "'ABC' $ 'xxabcxx'", "L:F"}, Case{D, kA, "'' $ 'x'", "L:T"},
    Case{D, kA, "'Smi' $ NAME", "L:T"}, Case{D, kA, "'xyz' $ NAME", "L:F"},
    Case{D, kA, "'abcdef' $ 'abc'", "L:F"}));

// .AND. binds tighter than .OR.: .T. .OR. .F. .AND. .F. is true, while grouping from the left, as
// in the row with parentheses, gives false. .NOT. binds tighter than =, so .NOT. QTY = 1 tries to
// negate a number and answers 3009. In 1.AND.2 the point belongs to the operator and not to the
// number, which leaves two numeric operands and the same error.
INSTANTIATE_TEST_SUITE_P(Logical, ExprEngine, ::testing::Values(
    Case{D, kA, ".T. .AND. .F.", "L:F"}, Case{D, kA, ".T. AND .T.", "L:T"}, Case{D, kA, ".F. .OR. .T.", "L:T"},
    Case{D, kA, ".F. OR .F.", "L:F"}, Case{D, kA, ".T. .OR. .F. .AND. .F.", "L:T"},
    Case{D, kA, "(.T. .OR. .F.) .AND. .F.", "L:F"}, Case{D, kA, ".NOT. OK = 1", "L:F"},
    Case{D, kA, ".NOT. QTY = 1", "E:3009"}, Case{D, kA, "1.AND.2", "E:3009"}, Case{D, kA, ".T..AND..T.", "L:T"},
    Case{D, kA, "AMT > 100 .AND. OK", "L:T"}, Case{D, kA, "AMT > 100 .AND. .NOT. OK", "L:F"},
    Case{D, kB, "AMT > 100 .OR. NAME = 'ab'", "L:T"}, Case{D, kA, "NOT OK .OR. NAME = 'X'", "L:F"},
    Case{D, kA, "!(NAME = 'Smi')", "L:F"}, Case{D, kA, "OK AND NOT OK", "L:F"}));

// = NULL and == NOT NULL test for the null state and give a definite answer. Any other comparison
// with a null field is itself null, so both JINT = 5 and JINT # 5 render as F/null. The null then
// passes through .NOT., .AND. and .OR. unless the other side settles the result, as .OR. .T. and
// .AND. .F. do.
INSTANTIATE_TEST_SUITE_P(Nulls, ExprEngine, ::testing::Values(
    Case{J, kJNull, "JINT = NULL", "L:T"}, Case{J, kJ, "JINT = NULL", "L:F"},
    Case{J, kJNull, "NULL = JINT", "L:T"}, Case{J, kJNull, "JINT == NOT NULL", "L:F"},
    Case{J, kJ, "JINT == NOT NULL", "L:T"}, Case{J, kJNull, "JINT # NULL", "L:F"},
    Case{J, kJNull, "JINT <> NOT NULL", "L:T"}, Case{J, kJNull, "JINT > 0", "L:F/null"},
    Case{J, kJNull, ".NOT. (JINT > 0)", "L:F/null"}, Case{J, kJNull, "JINT > 0 .OR. .T.", "L:T"},
    Case{J, kJNull, "JINT > 0 .AND. .F.", "L:F"}, Case{J, kJNull, "JINT > 0 .AND. .T.", "L:F/null"},
    Case{J, kJNull, "JINT > 0 .OR. .F.", "L:F/null"}, Case{J, kJNull, "JINT = 5", "L:F/null"},
    Case{J, kJNull, "JINT # 5", "L:F/null"}, Case{J, kJNull, "JLOG = NULL", "L:T"},
    Case{J, kJNull, "JLOG .OR. JLOG", "L:F/null"}, Case{J, kJ, "JNAME = NULL", "L:F"}));

// JCI ignores case, yet 'smith' = JCI is false because the five characters on the left are shorter
// than the padded field on the right; with the blanks written out it is true. Comparing JCI with
// JNAME mixes two collations and answers 3024. JMONEY holds 12345 for 1.2345, so it has to be
// scaled by 10000 before it is compared with other numbers, as in JINT > JMONEY.
INSTANTIATE_TEST_SUITE_P(JxbCompare, ExprEngine, ::testing::Values(
    Case{J, kJ, "JCI = 'smith'", "L:T"}, Case{J, kJ, "JNAME = 'smith'", "L:F"},
    Case{J, kJ, "'smith' = JCI", "L:F"}, Case{J, kJ, "'smith     ' = JCI", "L:T"}, Case{J, kJ, "JCI = JNAME", "E:3024"}, Case{J, kJ, "'mit' $ JCI", "L:T"},
    Case{J, kJ, "'mit' $ JNAME", "L:T"}, Case{J, kJ, "'MIT' $ JNAME", "L:F"},
    Case{J, kJ, "JINT = 5", "L:T"}, Case{J, kJ, "JDBL = 1.25", "L:T"}, Case{J, kJ, "JMONEY = 1.2345", "L:T"},
    Case{J, kJ, "JMONEY > JINT", "L:F"}, Case{J, kJ, "JINT > JMONEY", "L:T"}, Case{J, kJ, "JMONEY = JMONEY", "L:T"},
    Case{J, kJ, "JMONEY < 2", "L:T"}, Case{J, kJ, "JSHORT < 0", "L:T"}, Case{J, kJ, "JAUTO = 77", "L:T"},
    Case{J, kJ, "JDATE = '01/01/2000'", "L:T"}, Case{J, kJ, "JTIME = '2:05 PM'", "L:T"},
    Case{J, kJ, "JTIME > '2:05 AM'", "L:T"}, Case{J, kJ, "JSTAMP = '12/31/1999 11:30 PM'", "L:T"},
    Case{J, kJ, "JSTAMP > JDATE", "L:F"}, Case{J, kJ, "JDATE > JSTAMP", "L:T"},
    Case{J, kJ, "JSTAMP > JTIME", "L:T"}, Case{J, kJ, "JLOG", "L:T"}));

// The same pairs run with and without the option. 'abc' > 'ab' is true only with it, since
// otherwise the comparison stops after two characters and finds them equal. == takes no part in
// this: NAME == 'Smith' stays false because of the field's padding.
INSTANTIATE_TEST_SUITE_P(TrailingBlanks, ExprEngine, ::testing::Values(
    Case{D, kA, "'ab  ' = 'ab'", "L:T", 0, true}, Case{D, kA, "'ab' < 'abc'", "L:T", 0, true},
    Case{D, kA, "'abc' > 'ab'", "L:T", 0, true}, Case{D, kA, "'ab' < 'abc'", "L:T"},
    Case{D, kA, "'abc' > 'ab'", "L:F"}, Case{D, kA, "'ab' = 'ab  '", "L:T", 0, true},
    Case{D, kA, "'ab' = 'ab  '", "L:F"}, Case{J, kJ, "'ab' < 'abc'", "L:T", 0, true},
    Case{J, kJ, "'ab  ' = 'ab'", "L:T", 0, true}, Case{J, kJ, "'abc' > 'ab'", "L:T", 0, true},
    Case{J, kJ, "'ab' = 'ab  '", "L:T", 0, true}, Case{D, kA, "NAME = 'Smith'", "L:T", 0, true},
    Case{D, kA, "NAME = 'Smi'", "L:F", 0, true}, Case{D, kA, "NAME == 'Smith'", "L:F", 0, true},
    Case{D, kA, "'ab ' == 'ab'", "L:F", 0, true}));

// 3001 answers a missing operand or leftover text such as an unmatched closing parenthesis, 3006
// an operand where an operator should stand, 3018 an unclosed parenthesis and 3009 operand types
// that do not go together. Tabs and line ends count as blanks, which the NAME row with both of
// them proves by evaluating to true.
INSTANTIATE_TEST_SUITE_P(CompileErrors, ExprEngine, ::testing::Values(
    Case{D, kA, "", "E:3001"}, Case{D, kA, "NAME = ", "E:3001"}, Case{D, kA, "NAME 'x'", "E:3006"},
    Case{D, kA, "'abc", "E:3003"}, Case{D, kA, "(NAME = 'x'", "E:3018"}, Case{D, kA, "NAME = 'x')", "E:3001"},
    Case{D, kA, "AMT + 1 > 0", "L:T"}, Case{D, kA, "UPPER(NAME) = 'A'", "L:F"},
    Case{D, kA, "NOSUCH(1)", "E:3007"}, Case{D, kA, "NAME = 1", "E:3009"},
    Case{D, kA, "NAME = 'x' .AND. AMT", "E:3009"}, Case{D, kA, "NAME = 'x', 1", "E:3001"},
    Case{D, kA, "'abc", "E:3103", 100}, Case{D, kA, "'abc", "E:3403", 400}, Case{D, kA, "'abc", "E:3503", 500},
    Case{D, kA, "NAME = 1", "E:3109", 100}, Case{D, kA, "XYZ", "E:3111", 100}, Case{D, kA, "NAME\t= 'S'\r\n", "L:T"},
    Case{D, kA, "-NAME", "E:3006"}, Case{D, kA, "NAME = 'x' 'y'", "E:3006"}, Case{D, kA, "()", "E:3001"},
    Case{D, kA, "NAME = = 'x'", "E:3001"}, Case{D, kA, ".NOT.", "E:3001"}, Case{D, kA, "(", "E:3001"},
    Case{D, kA, ")", "E:3001"}, Case{D, kA, "NULL = NULL", "E:3009"}, Case{J, kJ, "COLLATE(JNAME, 'x')", "E:3024"},
    // A lone "." before "AND.", "OR." or "NOT." is left for the operator,
    // which leaves an empty operand (after a sign, the sign alone is read
    // as the number 0).
    Case{D, kA, "AMT > .AND. OK", "E:3001"}, Case{D, kA, "AMT > .AND. OK", "E:3401", 400},
    Case{D, kA, "AMT > .and. OK", "E:3101", 100}, Case{D, kA, "OK .OR. .OR. OK", "E:3001"},
    Case{D, kA, "AMT > -.AND. OK", "L:T"}));

// The typed text stays the same while the settings change its meaning: 99 is 1999 under epoch 1950
// but 2099 under 2000, so the second comparison fails. Each SetFormat stays in force until the
// next one, so the order of the lines matters.
TEST_F(ExprFixture, DatesFollowTheFormatAndEpoch)
{
    auto rec = Blank(kDbf);
    PutText(rec, kDbf, "DT", "19991231");
    SetFormat("MM/DD/YY", 1950, 2);
    EXPECT_EQ(Eval(kDbf, "DT = '12/31/99'", rec), "L:T");
    SetFormat("MM/DD/YY", 2000, 2);
    EXPECT_EQ(Eval(kDbf, "DT = '12/31/99'", rec), "L:F");
    SetFormat("DD.MM.CCYY", 1900, 2);
    EXPECT_EQ(Eval(kDbf, "DT = '31.12.1999'", rec), "L:T");
    SetFormat("CCYY/MM/DD", 1900, 2);
    EXPECT_EQ(Eval(kDbf, "DT = '1999/12/31'", rec), "L:T");
    SetFormat("MM/DD/YY", 1950, 2);
    PutText(rec, kDbf, "DT", "20490102");
    EXPECT_EQ(Eval(kDbf, "DT = '1/2/49'", rec), "L:T");
    PutText(rec, kDbf, "DT", "19500102");
    EXPECT_EQ(Eval(kDbf, "DT = '1/2/50'", rec), "L:T");
}

// One byte more than 4095 still compiles and fails when the result is delivered, with 4004 or, in
// role 100, 4104. The limit is on the final result, not on the texts inside an expression.
TEST_F(ExprFixture, ResultsUpTo4095BytesAreDelivered)
{
    const auto rec = Blank(kDbf);
    EXPECT_EQ(Eval(kDbf, "'" + std::string(4095, 'x') + "'", rec), "C:'" + std::string(4095, 'x') + "'");
    EXPECT_EQ(Eval(kDbf, "'" + std::string(4096, 'x') + "'", rec), "EV:4004");
    EXPECT_EQ(Eval(kDbf, "'" + std::string(4096, 'x') + "'", rec, 100), "EV:4104");
}

// Literals that are too long, quoted or numeric, answer 3004, and nesting that is too deep answers
// 3022. A hundred thousand levels would exhaust the stack of a recursive compiler that did not
// check its depth.
TEST_F(ExprFixture, LongAndDeepTextsAnswerCompilerErrors)
{
    const auto rec = Blank(kDbf);
    EXPECT_EQ(Eval(kDbf, "'" + std::string(32767, 'x') + "'", rec), "E:3004");
    EXPECT_EQ(Eval(kDbf, std::string(100000, '(') + ".T." + std::string(100000, ')'), rec), "E:3022");
    EXPECT_EQ(Eval(kDbf, std::string(100000, '!') + ".T.", rec), "E:3022");
    EXPECT_EQ(Eval(kDbf, std::string(40000, '1'), rec), "E:3004");
}

// Nesting is bounded by the stack a compile uses, not by a count: on a
// worker's stack thousands of levels of every form compile and evaluate,
// one level more answers 3022, and a thread with a smaller stack answers
// 3022 sooner instead of overflowing it.
struct Nesting {
    const char *name;
    std::string (*text)(std::size_t n);
    // Depends on the depth because an odd number of NOTs turns .T. into .F.
    std::string (*expect)(std::size_t n);
};

std::string Repeat(const char *s, std::size_t n)
{
    std::string r;
    r.reserve(std::strlen(s) * n);
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
}

// Each form nests through a different construct, since each may use a different amount of stack
// per level. The lambdas capture nothing, which lets them convert to the plain function pointers
// of Nesting.
const Nesting kNestings[] = {
    {"parentheses", [](std::size_t n) { return std::string(n, '(') + ".T." + std::string(n, ')'); },
     [](std::size_t) { return std::string("L:T"); }},
    {"NOT", [](std::size_t n) { return std::string(n, '!') + ".T."; },
     [](std::size_t n) { return std::string(n % 2 ? "L:F" : "L:T"); }},
    {"calls", [](std::size_t n) { return Repeat("UPPER(", n) + "'a'" + std::string(n, ')'); },
     [](std::size_t) { return std::string("C:'A'"); }},
    {"operators", [](std::size_t n) { return Repeat(".T. .AND. (", n) + "AMT > 1" + std::string(n, ')'); },
     [](std::size_t) { return std::string("L:T"); }},
};

// Well above any count bound of a few hundred levels, and below what a
// sanitizer build (larger frames) reaches on a worker's stack.
constexpr std::size_t kLeastWorkerNesting = 1000;

class ExprNesting : public ExprFixture {
protected:
    // The deepest n whose text compiles, by bisection; each compile on the
    // way answers the form's value or 3022.
    std::size_t Deepest(const Nesting &f)
    {
        const auto rec = Record(kA);
        // Throughout the search lo compiles and hi answers 3022; the two checks below establish
        // this, and the loop ends with the two next to each other.
        std::size_t lo = 1, hi = 20000;
        EXPECT_EQ(Eval(kDbf, f.text(lo), rec), f.expect(lo));
        EXPECT_EQ(Eval(kDbf, f.text(hi), rec), "E:3022");
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const std::string r = Eval(kDbf, f.text(mid), rec);
            if (r == "E:3022") {
                hi = mid;
            } else {
                // Any answer other than 3022 has to be the right value, so a different error or a
                // wrong result near the limit fails the test instead of shifting the bound.
                EXPECT_EQ(r, f.expect(mid)) << mid;
                lo = mid;
            }
        }
        EXPECT_EQ(Eval(kDbf, f.text(lo + 1), rec, 100), "E:3122");
        return lo;
    }
    // Runs Deepest on a thread of the given stack size.
    std::size_t DeepestOnStack(const Nesting &f, std::size_t ulStack)
    {
        // Written by the new thread through the captured reference, which is why the wait comes
        // before the return.
        std::size_t n = 0;
        auto t = plat::Thread::Create(
            [&]() -> std::uint32_t {
                n = Deepest(f);
                return 0;
            },
            ulStack);
        EXPECT_NE(t, nullptr);
        if (t) {
            EXPECT_EQ(t->Wait(120000), plat::kWaitObject0);
        }
        return n;
    }
};

TEST_F(ExprNesting, IsBoundByTheStackACompileUses)
{
    for (const Nesting &f : kNestings) {
        SCOPED_TRACE(f.name);
        const std::size_t worker = DeepestOnStack(f, plat::kServerThreadStackSize);
        const std::size_t small = DeepestOnStack(f, 128 * 1024);
        EXPECT_GE(worker, kLeastWorkerNesting);
        EXPECT_LT(small, worker);
        // Deepest returns at least 1, so a 0 here means that the thread did not run it.
        EXPECT_GT(small, 0u);
    }
}

TEST_F(ExprFixture, StacksDeeperThanTwentyValuesGrow)
{
    // The left operands, .T. before .AND. and a false OK before .OR., never settle the result, so
    // the innermost value has to travel out through all 45 levels.
    std::string text = ".T.";
    for (int i = 0; i < 45; ++i) text = ".T. .AND. (" + text + ")";
    EXPECT_EQ(Eval(kDbf, text, Blank(kDbf)), "L:T");
    std::string text2 = "OK";
    for (int i = 0; i < 45; ++i) text2 = "OK .OR. (" + text2 + ")";
    EXPECT_EQ(Eval(kDbf, text2, Blank(kDbf)), "L:F");
}

TEST_F(ExprFixture, TheSameTextCompilesToTheSameCode)
{
    for (const char *t : {"NAME = 'Smi' .AND. AMT > 100", "DT < '01/01/2000' .OR. !OK", "CNT = 300000.0"}) {
        EXP_CODE *a = nullptr, *b = nullptr;
        ASSERT_EQ(ExpCompile(kDbf, kConn, t, &a, 0), 0u);
        ASSERT_EQ(ExpCompile(kDbf, kConn, t, &b, 0), 0u);
        // Comparing the sizes first keeps memcmp within both blocks. It covers the whole block, so
        // an address or an unset byte stored in the code would make the two differ.
        const std::size_t n = ExpCodeSize(a);
        ASSERT_EQ(n, ExpCodeSize(b));
        EXPECT_EQ(std::memcmp(a, b, n), 0);
        MemFree(a);
        MemFree(b);
    }
}

} // namespace
} // namespace exprtest
