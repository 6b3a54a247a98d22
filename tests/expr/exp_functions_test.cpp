// The operator and function families: one table of cases per family
// (expression, record, expected value with type, width and decimals, or an
// error), covering the edge cases of each family, and the dependence of
// results on the connection's settings.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "table/charset.h"

namespace exprtest {
namespace {

// The anonymous namespace keeps this type apart from the longer Case of the engine tests, which
// has the same name in the same outer namespace.
struct Case {
    std::uint32_t wa;
    Rec rec;
    const char *text;
    const char *expect;
    // Asks for the engine's own type, which shows whether a calculation stayed integer (I, J),
    // decimal (X) or money (M).
    bool native = false;
};

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.text; }

class ExprFunctions : public ExprFixture, public ::testing::WithParamInterface<Case> {};

// Role and trailing are fixed at 0 and false, so errors carry their base numbers and = compares by
// the length of its right operand.
TEST_P(ExprFunctions, Evaluate)
{
    const Case &c = GetParam();
    EXPECT_EQ(Eval(c.wa, c.text, Record(c.rec), 0, false, c.native), c.expect);
}

constexpr std::uint32_t D = 1, J = 2;

// Integers stay integers while they can: 6 / 3 is I:2, 7 / 2 turns decimal, and 2147483647 + 1
// moves to the wider J. Decimal literals are added exactly, so 0.1 + 0.2 = 0.3 holds, which it
// would not in binary doubles. Money is counted in ten-thousandths: 12345 / 4 gives 3086, and
// ROUND to 2 places gives 12300. % takes the sign of the left side (-7 % 3 is -1). Division by
// zero is an evaluation error, but a power with no usable result gives 0.
INSTANTIATE_TEST_SUITE_P(Numeric, ExprFunctions, ::testing::Values(
    Case{D, kA, "7 / 2", "N:3.5/w12/d1"}, Case{D, kA, "7 / 2", "X:3.5", true}, Case{D, kA, "6 / 3", "I:2", true},
    Case{D, kA, "6 / 3", "N:2/w10/d0"}, Case{D, kA, "1 / 3", "N:0.3333333333/w13/d2"},
    Case{D, kA, "2147483647 + 1", "J:2147483648", true}, Case{D, kA, "2147483647 + 1", "N:2147483648/w20/d0"},
    Case{D, kA, "ROUND(2.5, 0)", "N:3/w10/d0"}, Case{D, kA, "ROUND(-2.5, 0)", "N:-3/w10/d0"},
    Case{D, kA, "ROUND(1250, -2)", "I:1200", true}, Case{D, kA, "ROUND(1250, -2)", "N:1200/w10/d0"},
    Case{D, kA, "ROUND(1250.0, -2)", "N:1300/w10/d0"}, Case{D, kA, "ROUND(AMT, 1)", "N:123.5/w12/d1"},
    Case{D, kA, "2 ^ 600", "N:0/w13/d2"}, Case{D, kA, "(-8) ^ 0.5", "N:0/w13/d2"}, Case{D, kA, "2 ** 3", "N:8/w13/d2"},
    Case{D, kA, "STR(5)", "C:'         5'"}, Case{D, kA, "STR(1234567890)", "C:' 1234567890'"},
    Case{D, kA, "STR(1.5)", "C:'         1.5'"}, Case{D, kA, "STR(123, 2)", "C:'**'"},
    Case{D, kA, "STRZERO(-5, 4)", "C:'-005'"}, Case{D, kA, "STRZERO(42, 5)", "C:'00042'"},
    Case{D, kA, "STR(AMT)", "C:'  123.45'"}, Case{D, kA, "STR(AMT, 10, 3)", "C:'   123.450'"},
    Case{D, kA, "STR(CNT)", "C:'     300000'"}, Case{D, kA, "STR(VAL('12.5'))", "C:'12.5'"},
    Case{D, kA, "STR(DAY(DT))", "C:' 31'"}, Case{D, kA, "STR(YEAR(DT))", "C:' 1999'"},
    Case{D, kA, "STR(RECNO())", "C:'      7'"}, Case{D, kA, "STR(AMT + 1)", "C:'       124.45'"},
    Case{D, kA, "STR(-1.5, 5, 1)", "C:' -1.5'"}, Case{D, kA, "STR(3.14159, 6, 2)", "C:'  3.14'"},
    Case{D, kA, "VAL('12.5')", "N:12.5/w4/d1"}, Case{D, kA, "VAL('')", "N:0/w10/d0"},
    Case{D, kA, "VAL('  -3')", "N:-3/w4/d0"}, Case{D, kA, "ABS(-3)", "N:3/w11/d0"},
    Case{D, kA, "ABS(AMT)", "N:123.45/w8/d2"}, Case{D, kA, "MIN(3, 5)", "N:3/w10/d0"},
    Case{D, kA, "MAX(3, 5.5)", "N:5.5/w12/d1"}, Case{D, kA, "MAX(DT, PDATE)", "D:2451545"},
    Case{D, kA, "MIN(DT, PDATE)", "D:2451544"}, Case{D, kA, "AMT * 2", "N:246.9/w13/d2"},
    Case{D, kA, "AMT + 0.55", "N:124/w13/d2"}, Case{D, kA, "10 % 3", "N:1/w10/d0"}, Case{D, kA, "-7 % 3", "I:-1", true},
    Case{D, kA, "7.5 % 2", "N:1.5/w13/d2"}, Case{D, kA, "5 % 0", "EV:4020"}, Case{D, kA, "5 / 0", "EV:4020"},
    Case{D, kA, "5.0 / 0", "EV:4020"}, Case{D, kA, "AMT / 0", "EV:4020"}, Case{D, kA, "DT + 1", "D:2451545"},
    Case{D, kA, "DT - 1", "D:2451543"}, Case{D, kA, "PDATE - DT", "N:1/w10/d0"}, Case{D, kA, "1 + DT", "D:2451545"},
    Case{D, kA, "1 + 2 * 3", "N:7/w10/d0"}, Case{D, kA, "(1 + 2) * 3", "N:9/w10/d0"}, Case{D, kA, "10 - 2 - 3", "N:5/w10/d0"},
    Case{D, kA, "AMT > 100 .AND. AMT * 2 < 300", "L:T"}, Case{D, kA, "1.5 + 1.25", "X:2.75", true},
    Case{D, kA, "0.1 + 0.2 = 0.3", "L:T"}, Case{D, kA, "99999999999999999999 + 1", "X:100000000000000000000", true},
    Case{J, kJ, "JMONEY * 2", "N:2.469/w15/d4"}, Case{J, kJ, "JMONEY * 2", "M:24690", true},
    Case{J, kJ, "JMONEY + JMONEY", "M:24690", true}, Case{J, kJ, "JINT * 1000000000", "J:5000000000", true},
    Case{J, kJ, "JMONEY / 4", "M:3086", true}, Case{J, kJ, "ROUND(JMONEY, 2)", "M:12300", true},
    Case{D, kA, "AMT + 'x'", "E:3009"}, Case{D, kA, "STR('x')", "E:3009"}, Case{D, kA, "STR()", "E:3002"},
    Case{D, kA, "ROUND(1)", "E:3002"}));

// The - operator moves the left side's trailing blanks to the end. SUBSTR counts a negative start
// from the end, and one before the text begins at its first character. In TRANSFORM a dash in the
// picture replaces a character, so ab12 loses its 1 and the last X is left over; @R inserts the
// dash instead. CHR uses its argument modulo 256 (321 - 256 = 65). I2BIN and L2BIN put the low
// byte first: 16706 is 0x4142 and gives BA.
INSTANTIATE_TEST_SUITE_P(Character, ExprFunctions, ::testing::Values(
    Case{D, kA, "'abc  ' - 'de'", "C:'abcde  '"}, Case{D, kA, "'abc  ' + 'de'", "C:'abc  de'"},
    Case{D, kA, "TRIM(NAME) + '!'", "C:'Smith!'"}, Case{D, kA, "NAME - '!'", "C:'Smith!     '"},
    Case{D, kA, "SUBSTR('abcdef', -2, 5)", "C:'ef'"}, Case{D, kA, "SUBSTR('abc', 0, 2)", "C:'ab'"},
    Case{D, kA, "SUBSTR('abc', 5, 1)", "C:''"}, Case{D, kA, "SUBSTR('abcdef', 3)", "C:'cdef'"},
    Case{D, kA, "SUBS('abcdef', 2, 2)", "C:'bc'"}, Case{D, kA, "SUBSTR('abc', 2, -1)", "C:''"},
    Case{D, kA, "SUBSTR('abc', -9, 2)", "C:'ab'"},
    Case{D, kA, "PADL('abc', 5, '*')", "C:'**abc'"}, Case{D, kA, "PADC('ab', 5, '')", "C:' ab  '"},
    Case{D, kA, "PADR('abcdef', 3)", "C:'abc'"}, Case{D, kA, "PAD('x', 5, '*')", "C:'x****'"},
    Case{D, kA, "PADR('x', 5, '*')", "C:'x****'"}, Case{D, kA, "PAD('x', 5)", "E:3002"},
    Case{D, kA, "PADL(12.5, 6)", "C:'  12.5'"}, Case{D, kA, "PADR(DT, 12, '-')", "C:'12/31/1999--'"},
    Case{D, kA, "PADL('abc', -1)", "C:''"},
    Case{D, kA, "TRANSFORM(1234.5, '9,999.99')", "C:'1,234.50'"}, Case{D, kA, "TRANSFORM(12, '9,999')", "C:'   12'"},
    Case{D, kA, "TRANSFORM('ab12', '@! XX-XX')", "C:'AB-2X'"}, Case{D, kA, "TRANSFORM('ab12', '@R! XX-XX')", "C:'AB-12'"},
    Case{D, kA, "TRANSFORM(.T., 'Y')", "C:'Y'"}, Case{D, kA, "TRANSFORM(.F., 'L')", "C:'F'"},
    Case{D, kA, "TRANSFORM(-5, '@( 999')", "C:' (5)'"}, Case{D, kA, "TRANSFORM(5, '@C 999')", "C:'  5CR'"},
    Case{D, kA, "TRANSFORM(0, '@Z 999')", "C:'   '"}, Case{D, kA, "TRANSFORM('abc', '')", "C:'abc'"},
    Case{D, kA, "TRANSFORM(DT, 'x')", "C:'12/31/1999'"}, Case{D, kA, "TRANSFORM(42, '***')", "C:'*42'"},
    Case{D, kA, "LEFT('abc', 2)", "C:'ab'"}, Case{D, kA, "LEFT('abc', -1)", "C:''"}, Case{D, kA, "LEFT('abc', 9)", "C:'abc'"},
    Case{D, kA, "RIGHT('abc', 2)", "C:'bc'"}, Case{D, kA, "RIGHT('abc', -1)", "C:'abc'"},
    Case{D, kA, "LEN(NAME)", "N:10/w10/d0"}, Case{D, kA, "LEN('')", "N:0/w10/d0"},
    Case{D, kA, "UPPER(NAME)", "C:'SMITH     '"}, Case{D, kA, "LOWER('ABC')", "C:'abc'"},
    Case{D, kA, "UPPER(NAME) = 'SMITH'", "L:T"}, Case{D, kA, "TRIM(NAME)", "C:'Smith'"},
    Case{D, kA, "RTRIM(NAME)", "C:'Smith'"}, Case{D, kA, "ALLTRIM('  a  ')", "C:'a'"}, Case{D, kA, "LTRIM('  a ')", "C:'a '"},
    Case{D, kA, "ALLTRIM('   ')", "C:''"}, Case{D, kA, "AT('b', 'abc')", "N:2/w10/d0"}, Case{D, kA, "AT('', 'abc')", "N:0/w10/d0"},
    Case{D, kA, "AT('x', 'abc')", "N:0/w10/d0"}, Case{D, kA, "RAT('a', 'abca')", "N:4/w10/d0"},
    Case{D, kA, "SPACE(3)", "C:'   '"}, Case{D, kA, "SPACE(-1)", "C:''"}, Case{D, kA, "REVERSE('abc')", "C:'cba'"},
    Case{D, kA, "CHR(65)", "C:'A'"}, Case{D, kA, "CHR(321)", "C:'A'"}, Case{D, kA, "I2BIN(16706)", "C:'BA'"},
    Case{D, kA, "L2BIN(1145258561)", "C:'ABCD'"}, Case{D, kA, "UPPERW('a' + CHR(0) + 'b' + CHR(0)) == 'A' + CHR(0) + 'B' + CHR(0)", "L:T"},
    Case{J, kJ, "AT('mit', JCI)", "N:2/w10/d0"}, Case{J, kJ, "AT('MIT', JNAME)", "N:0/w10/d0"},
    Case{J, kJ, "UPPER(JNAME) = 'SMITH'", "L:T"}, Case{J, kJ, "LOWER(JCI) == 'smith     '", "L:T"},
    // UPPER and LOWER convert up to the first NUL and leave the rest.
    Case{D, kA, "UPPER('ab' + CHR(0) + 'cd') == 'AB' + CHR(0) + 'cd'", "L:T"},
    Case{D, kA, "LOWER('AB' + CHR(0) + 'CD' + CHR(0) + 'EF') == 'ab' + CHR(0) + 'CD' + CHR(0) + 'EF'", "L:T"},
    Case{D, kA, "UPPER(CHR(0) + 'x') == CHR(0) + 'x'", "L:T"}, Case{D, kA, "LEN(UPPER('a' + CHR(0) + 'b'))", "N:3/w10/d0"}));

// Functions that read text answer an impossible date such as 20000230 with the empty date 0, not
// with an error. DTOS likewise turns a malformed field into blanks, although evaluating that field
// directly is an error. The stamp 2451544,84600000 is the day number of 1999-12-31 and the
// milliseconds up to 23:30. The year 49 becomes 1949 here because the epoch in force is 1900.
INSTANTIATE_TEST_SUITE_P(Dates, ExprFunctions, ::testing::Values(
    Case{D, kA, "CTOD('12/31/1999')", "D:2451544"}, Case{D, kA, "DTOC(CTOD('12/31/1999'))", "C:'12/31/1999'"},
    Case{D, kA, "DTOS(CTOD('12/31/1999'))", "C:'19991231'"}, Case{D, kA, "CTOD('')", "D:0"},
    Case{D, kA, "DTOC(CTOD(''))", "C:'  /  /    '"}, Case{D, kA, "STOD('20000230')", "D:0"},
    Case{D, kA, "STOD('20000101')", "D:2451545"}, Case{D, kA, "STOD('2000')", "D:0"}, Case{D, kA, "DTOS(DT)", "C:'19991231'"},
    Case{D, kBadDate, "DTOS(DT)", "C:'        '"}, Case{D, kA, "DAY(DT)", "N:31/w3/d0"}, Case{D, kA, "MONTH(DT)", "N:12/w3/d0"},
    Case{D, kA, "YEAR(DT)", "N:1999/w5/d0"}, Case{D, kA, "YEAR(CTOD('01/02/49'))", "N:1949/w5/d0"},
    Case{D, kA, "DAY(CTOD(''))", "N:0/w3/d0"}, Case{D, kA, "DTOC(PDATE)", "C:'01/01/2000'"},
    Case{D, kA, "CTOTS('12/31/1999 11:30 PM')", "S:2451544,84600000", true},
    Case{D, kA, "CTOT('2:05 PM')", "T:50700000", true}, Case{D, kA, "TSTOD(CTOTS('12/31/1999 11:30 PM'))", "D:2451544"},
    Case{D, kA, "STOTS('19991231 11:30 PM')", "S:2451544,84600000", true}, Case{D, kA, "DATE() = TODAY()", "L:T"},
    Case{D, kA, "LEN(TIME())", "N:8/w10/d0"}, Case{D, kA, "TSTOD(NOW()) = DATE()", "L:T"},
    Case{D, kA, "CTOD('12/31/1999') = DT", "L:T"}, Case{D, kA, "DT - CTOD('12/01/1999')", "N:30/w10/d0"}));

// DESCEND makes later dates sort lower by subtracting the day number from a constant: 5231808 -
// 2451544 = 2780264. IIF needs both branches of one type, which is checked at compile time
// whichever branch would be taken. A bad search text in CONTAINS is found only at evaluation. A
// text of blanks is empty for the DBF work area but not for the JXB one, and COLLATE is an unknown
// function on a DBF table. The semicolon joins key bytes, so OK;OK is the letter T (54) twice.
INSTANTIATE_TEST_SUITE_P(Record, ExprFunctions, ::testing::Values(
    Case{D, kA, "DELETED()", "L:F"}, Case{D, kDeleted, "DELETED()", "L:T"}, Case{J, kJ, "DELETED()", "L:F"},
    Case{J, kJDeleted, "DELETED()", "L:T"}, Case{D, kA, "RECNO()", "N:7/w7/d0"}, Case{D, kA, "RECNO() = 7", "L:T"},
    Case{D, kA, "EMPTY(NAME)", "L:F"}, Case{D, kA, "EMPTY('  ')", "L:T"}, Case{D, kA, "EMPTY(0)", "L:T"},
    Case{D, kB, "EMPTY(OK)", "L:T"}, Case{D, kB, "EMPTY(DT)", "L:T"}, Case{D, kA, "EMPTY(DT)", "L:F"},
    Case{D, kA, "EMPTY(NOTE)", "L:T"}, Case{D, kB, "EMPTY(QTY)", "L:T"}, Case{J, kJ, "EMPTY(JNAME)", "L:F"},
    Case{J, kJ, "EMPTY('   ')", "L:F"}, Case{J, kJ, "EMPTY(JDBL)", "L:F"},
    Case{D, kA, "IIF(OK, 'yes', 'no')", "C:'yes'"}, Case{D, kB, "IIF(OK, 'yes', 'no')", "C:'no'"},
    Case{D, kA, "IIF(OK, 1, 2)", "N:1/w11/d0"}, Case{D, kA, "IF(.F., DT, PDATE)", "D:2451545"},
    Case{D, kA, "IIF(OK, .F., .T.)", "L:F"}, Case{D, kA, "IIF(OK, 'a', 1)", "E:3009"},
    Case{D, kA, "DESCEND(.T.)", "L:F"}, Case{D, kA, "DESCEND(DT)", "N:2780264/w10/d0"},
    Case{D, kA, "DESCEND(5)", "N:-5/w13/d2"},
    Case{D, kA, "DESCEND(CTOD('01/01/2000')) < DESCEND(CTOD('01/01/1999'))", "L:T"},
    Case{D, kA, "DESCEND(DATE()) < DESCEND(DATE() - 1)", "L:T"},
    Case{D, kA, "CONTAINS(NAME, 'x')", "L:F"}, Case{D, kA, "CONTAINS(NAME, 'SMITH or x')", "L:T"},
    Case{D, kA, "CONTAINS(NAME, '(x')", "EV:7095"}, Case{D, kA, "CONTAINS(*, 'x')", "EV:7102"},
    Case{J, kJ, "COLLATE(JNAME, 'JEX_DEFAULT_CI') = 'smith'", "L:T"},
    Case{J, kJ, "COLLATE(JNAME, 'JEX_DEFAULT_CS') = 'smith'", "L:F"}, Case{J, kJ, "COLLATE(JNAME, 'bogus')", "E:3024"},
    Case{D, kA, "COLLATE(NAME, 'JEX_DEFAULT_CI')", "E:3007"}, Case{D, kA, "OK;OK", "B:5454"}));

// The expected key is built by hand, one weight per byte, so a side that is left untranslated or
// translated twice shows up as a difference.
TEST_F(ExprFixture, KeyConcatenationTranslatesEachSide)
{
    auto rec = Blank(kDbf);
    PutText(rec, kDbf, "NAME", "Ab");
    PutText(rec, kDbf, "DT", "19991231");
    const std::uint8_t *w = IntrnGetTables(true).pucWeights;
    std::string expect = "B:";
    char hex[4];
    // NAME is a ten-character field, so its padding blanks are part of the key and go through the
    // table as well.
    const std::string name = "Ab        ", date = "19991231";
    for (char ch : name + date) {
        // The cast matters where char is signed: a byte above 127 would otherwise index in front
        // of the table.
        std::snprintf(hex, sizeof hex, "%02x", w[std::uint8_t(ch)]);
        expect += hex;
    }
    EXPECT_EQ(Eval(kDbf, "NAME;DTOS(DT)", rec), expect);
}

TEST_F(ExprFixture, ResultsFollowTheConnectionsSettings)
{
    auto rec = Blank(kDbf);
    PutText(rec, kDbf, "DT", "19991231");
    // Epoch.
    EXPECT_EQ(Eval(kDbf, "YEAR(CTOD('01/02/49'))", rec), "N:1949/w5/d0");
    // From here on each SetFormat replaces the settings for the evaluations after it. Moving the
    // epoch from 1900 to 1950 takes the year 49 from 1949 to 2049.
    SetFormat("MM/DD/YY", 1950, 2);
    EXPECT_EQ(Eval(kDbf, "YEAR(CTOD('01/02/49'))", rec), "N:2049/w5/d0");
    // Date format.
    EXPECT_EQ(Eval(kDbf, "DTOC(DT)", rec), "C:'12/31/99'");
    SetFormat("DD.MM.CCYY", 1900, 2);
    EXPECT_EQ(Eval(kDbf, "DTOC(DT)", rec), "C:'31.12.1999'");
    EXPECT_EQ(Eval(kDbf, "CTOD('31.12.1999') = DT", rec), "L:T");
    // Decimals.
    SetFormat("MM/DD/CCYY", 1900, 4);
    // The fourth decimal changes only the reported width and decimals, from w13/d2 to w15/d4; the
    // value itself keeps its ten digits.
    EXPECT_EQ(Eval(kDbf, "1 / 3", rec), "N:0.3333333333/w15/d4");
    EXPECT_EQ(Eval(kDbf, "2 ^ 2", rec), "N:4/w15/d4");
    // Exact (the trailing-blank flag) and the work area's character set.
    EXPECT_EQ(Eval(kDbf, "TRIM(' ab ') = 'ab'", rec, 0, false), "L:F");
    // TRIM removes only the trailing blank, so the leading one has to appear in the text compared
    // with it.
    EXPECT_EQ(Eval(kDbf, "TRIM(' ab ') = ' ab'", rec, 0, true), "L:T");
    auto j = Blank(kJxb);
    // A descending key reverses the order, so the key of 'a' is the greater one; the next line
    // checks the same for the DBF work area.
    EXPECT_EQ(Eval(kJxb, "DESCEND('a') < DESCEND('b')", j), "L:F");
    EXPECT_EQ(Eval(kDbf, "DESCEND('a') > DESCEND('b')", rec), "L:T");
}

TEST_F(ExprFixture, DateIsTheLocalDate)
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    // The local calendar day is needed, because near midnight it differs from the UTC day that the
    // system clock alone would give.
    localtime_r(&now, &t);
    using namespace std::chrono;
    // tm counts years from 1900 and months from 0, hence the two corrections. The day count starts
    // at 1970-01-01, and adding 2440588 turns it into a Julian day number.
    const double expect =
        double(sys_days(year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday).time_since_epoch().count() + 2440588);
    // Evaluated after the clock was read, so DATE() can be one day ahead of the expected value but
    // not behind it.
    const std::string got = Eval(kDbf, "DATE()", Blank(kDbf));
    // Midnight may pass between the two readings.
    EXPECT_TRUE(got == "D:" + std::to_string(std::int64_t(expect)) ||
                got == "D:" + std::to_string(std::int64_t(expect) + 1))
        << got;
}

} // namespace
} // namespace exprtest

namespace exprtest {
namespace {

TEST_F(ExprFixture, TextsLongerThanAnItemCanHoldFailInsteadOfWrapping)
{
    // A literal of 30000 characters still compiles, so the failures below come from the joining at
    // evaluation.
    const std::string big = "'" + std::string(30000, 'x') + "'";
    // Together the two sides have 60000 characters, more than the 32767 an item can hold.
    EXPECT_EQ(Eval(kDbf, big + " + " + big, Blank(kDbf)), "EV:4004");
    EXPECT_EQ(Eval(kDbf, big + " - " + big, Blank(kDbf)), "EV:4004");
    // The joined text is far above the 4095 bytes that can be delivered, but LEN consumes it
    // inside the expression, so only the limit of an item applies.
    EXPECT_EQ(Eval(kDbf, "LEN(" + big + " + 'y') = 30001", Blank(kDbf)), "L:T");
    // 20000 + 12767 is exactly 32767, the longest text that still works.
    EXPECT_EQ(Eval(kDbf, "LEN(SPACE(20000) + SPACE(12767))", Blank(kDbf)), "N:32767/w10/d0");
}

} // namespace
} // namespace exprtest
