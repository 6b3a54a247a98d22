// Value conversions: number texts, doubles, 64-bit integers, the numeric
// structure, dates, times and timestamps, with the engine's own cases and
// SQLite as the oracle where the rules agree with it (valid numbers, date
// validity, times and timestamps).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "qim/qim_convert.h"
#include "qim/qim_errors.h"

namespace {

// A little below the largest double, about 1.797e308, so both bounds are finite and an infinite
// result falls outside them.
constexpr double kMax = 1.7e308;

// ---- number text to double --------------------------------------------------------

struct ToDoubleCase {
    const char *text;
    // Asks for a whole number: "1.5" then reports truncation but still stores 1.5, while "1.0"
    // loses nothing and gives 0.
    bool integer;
    std::uint16_t result;
    // Not compared for QIM_ERR_ASSIGNMENT; for truncation and out of range it is, since those
    // still store a value.
    double value;
};
class QimTextToDoubleCases : public ::testing::TestWithParam<ToDoubleCase> {};
TEST_P(QimTextToDoubleCases, GiveTheirValueAndResult)
{
    const ToDoubleCase &c = GetParam();
    // No case expects -999, so a call that reports success without storing anything fails the
    // comparison.
    double d = -999;
    EXPECT_EQ(QimTextToDouble(c.text, QIM_NTS, c.integer, -kMax, kMax, &d), c.result) << c.text;
    if (c.result != QIM_ERR_ASSIGNMENT) {
        EXPECT_DOUBLE_EQ(d, c.value) << c.text;
    }
}
// The near misses carry the rules. An exponent needs digits after it, so "1e" and "1e+" are
// refused; "e5" has no mantissa and is refused too, yet "-e5" reads as zero. An empty text is 0
// without error. An exponent too large stores infinity and reports out of range, while one too
// small quietly gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimTextToDoubleCases,
    ::testing::Values(ToDoubleCase{"  12.50  ", false, 0, 12.5}, ToDoubleCase{"1e3", false, 0, 1000},
                      ToDoubleCase{"1.5", true, QIM_ERR_TRUNCATED, 1.5}, ToDoubleCase{"1.0", true, 0, 1.0},
                      ToDoubleCase{"1..2", false, QIM_ERR_ASSIGNMENT, 0}, ToDoubleCase{"12a", false, QIM_ERR_ASSIGNMENT, 0},
                      ToDoubleCase{"e5", false, QIM_ERR_ASSIGNMENT, 0}, ToDoubleCase{"1e", false, QIM_ERR_ASSIGNMENT, 0},
                      ToDoubleCase{"1e ", false, QIM_ERR_ASSIGNMENT, 0}, ToDoubleCase{"1e+", false, QIM_ERR_ASSIGNMENT, 0},
                      ToDoubleCase{"1e5x", false, QIM_ERR_ASSIGNMENT, 0}, ToDoubleCase{"1 2", false, QIM_ERR_ASSIGNMENT, 0},
                      ToDoubleCase{"-e5", false, 0, -0.0}, ToDoubleCase{"-2.5E-2", false, 0, -0.025},
                      ToDoubleCase{"+7", false, 0, 7}, ToDoubleCase{".5", false, 0, 0.5},
                      ToDoubleCase{"1e400", false, QIM_ERR_OUT_OF_RANGE, INFINITY},
                      ToDoubleCase{"1e99999", false, QIM_ERR_OUT_OF_RANGE, INFINITY},
                      ToDoubleCase{"1e-99999", false, 0, 0}, ToDoubleCase{"", false, 0, 0}));

TEST(QimTextToDouble, BoundsGiveOutOfRangeButStoreTheValue)
{
    double d = 0;
    // 300 is above the upper bound of 127, yet d receives it: the code tells the caller, and the
    // value is not clamped.
    EXPECT_EQ(QimTextToDouble("300", QIM_NTS, true, -128, 127, &d), QIM_ERR_OUT_OF_RANGE);
    EXPECT_EQ(d, 300);
    // The bounds are inclusive, so the lower bound itself passes.
    EXPECT_EQ(QimTextToDouble("-128", QIM_NTS, true, -128, 127, &d), 0);
}

TEST(QimTextToDouble, ReadsOnlyTheBytesOfItsLength)
{
    // A text without terminator: the bytes after the length must not count.
    const char buf[] = {'1', '2', '3', 'x'};
    double d = 0;
    EXPECT_EQ(QimTextToDouble(buf, 3, false, -kMax, kMax, &d), 0);
    EXPECT_EQ(d, 123);
    // A negative length other than QIM_NTS counts as an empty text, so d goes from 123 to 0
    // without an error.
    EXPECT_EQ(QimTextToDouble(buf, -5, false, -kMax, kMax, &d), 0);
    EXPECT_EQ(d, 0);
}

// SQLite's CAST of a valid number text: the same double within the error of
// digit-by-digit accumulation, for texts of at most 15 significant digits.
TEST(QimTextToDouble, AgreesWithSqliteOnValidNumbers)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // One prepared statement serves all rounds; each round binds a text, steps once and resets.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT CAST(?1 AS REAL)", -1, &st, nullptr), SQLITE_OK);
    // The fixed seed gives the same generator sequence on every run, so a failing text can be
    // reproduced.
    std::mt19937 rng(7166);
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        if (rng() % 3 == 0)
            t += '-';
        // 0 to 8 digits before the point and 0 to 6 after it give at most 14, which keeps the
        // texts within the digit limit stated above.
        const int idig = int(rng() % 9), fdig = int(rng() % 7);
        for (int k = 0; k < idig; ++k)
            t += char('0' + rng() % 10);
        // Without integer digits a point and at least one decimal are forced, so the text is never
        // empty or a lone sign: idig 0 and fdig 0 give something like ".7".
        if (fdig > 0 || idig == 0) {
            t += '.';
            for (int k = 0; k < std::max(fdig, 1); ++k)
                t += char('0' + rng() % 10);
        }
        // About a quarter of the texts get an exponent from -20 to 20, well inside the range of a
        // double.
        if (rng() % 4 == 0)
            t += "e" + std::to_string(int(rng() % 41) - 20);
        double ours = 0;
        ASSERT_EQ(QimTextToDouble(t.c_str(), QIM_NTS, false, -kMax, kMax, &ours), 0) << t;
        sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // The column has to be read before the reset, which ends the current row.
        const double theirs = sqlite3_column_double(st, 0);
        sqlite3_reset(st);
        // The tolerance is relative to SQLite's value, so when that is zero ours must be exactly
        // zero.
        EXPECT_NEAR(ours, theirs, std::fabs(theirs) * 1e-14) << t;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// ---- double to text -----------------------------------------------------------------

struct ToTextCase {
    double value;
    bool exponent;
    // The size passed to the call, which may be smaller than the real buffer of 64 bytes; this is
    // how the cases for short buffers are made.
    std::size_t size;
    int result;
    const char *text;
};
class QimDoubleToTextCases : public ::testing::TestWithParam<ToTextCase> {};
TEST_P(QimDoubleToTextCases, PrintTheShortestText)
{
    const ToTextCase &c = GetParam();
    char out[64];
    // The filler makes bytes the call did not write visible in the comparison of a cut text.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(QimDoubleToText(c.value, c.exponent, out, c.size), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(out, c.text);
    } else {
        // A cut text fills all its bytes and leaves no room for a NUL, so it is compared by count
        // and not as a C string.
        EXPECT_EQ(std::string(out, c.size), c.text);
    }
}
// The exponent flag and the size together pick the form. 123456789012345678901234567890 has 30
// digits: with the flag and 20 bytes it becomes "1.234568E+29", without it and with 10 bytes it is
// cut to its first ten digits with result 1. 1e-20 takes 12 characters in exponent form, so in 5
// bytes it falls back to "0", as it also prints without the flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimDoubleToTextCases,
    ::testing::Values(ToTextCase{0.1, true, 64, 0, "0.1"}, ToTextCase{123.456, true, 64, 0, "123.456"},
                      ToTextCase{100, true, 64, 0, "100"}, ToTextCase{0, true, 64, 0, "0"},
                      ToTextCase{-2.5, true, 64, 0, "-2.5"},
                      ToTextCase{1e20, false, 64, 0, "100000000000000000000"},
                      ToTextCase{1e-20, true, 64, 0, "1.000000E-20"}, ToTextCase{1e-20, false, 64, 0, "0"},
                      ToTextCase{-1e-20, false, 64, 0, "-0"},
                      ToTextCase{123456789012345678901234567890.0, false, 10, 1, "1234567890"},
                      ToTextCase{123456789012345678901234567890.0, true, 20, 0, "1.234568E+29"},
                      ToTextCase{1e-20, true, 5, 0, "0"}, ToTextCase{INFINITY, false, 64, 0, "inf"},
                      ToTextCase{NAN, false, 64, 0, "nan"}));

TEST(QimDoubleToText, RandomDoublesReadBackToFourteenDigits)
{
    std::mt19937_64 rng(7167);
    std::uniform_real_distribution<double> mant(-10, 10);
    for (int i = 0; i < 2000; ++i) {
        // The powers run from -12 to 11, so the magnitudes stay below about 1e12 and both large
        // and tiny values are covered.
        const double x = mant(rng) * std::pow(10.0, int(rng() % 24) - 12);
        char out[64];
        ASSERT_EQ(QimDoubleToText(x, true, out, sizeof out), 0);
        double back = 0;
        ASSERT_EQ(QimTextToDouble(out, QIM_NTS, false, -kMax, kMax, &back), 0) << out;
        // Below 1 the text keeps 14 decimals, so the error there is absolute.
        EXPECT_NEAR(back, x, std::max(std::fabs(x) * 1e-12, 1e-14)) << out;
    }
}

// ---- string output -----------------------------------------------------------------------

TEST(QimReturnText, CopiesWholeOrCutsWithTruncation)
{
    char out[8];
    std::int16_t len = 0;
    // Five bytes hold four characters and the NUL. The length is still that of the whole text, 6,
    // so a caller can size a second try.
    EXPECT_EQ(QimReturnText16(out, 5, &len, "abcdef"), QIM_ERR_TRUNCATED);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(len, 6);
    EXPECT_EQ(QimReturnText16(out, 7, &len, "abcdef"), 0);
    EXPECT_STREQ(out, "abcdef");
    std::memset(out, 'z', sizeof out);
    // With size 0 not even a NUL may be written, which the untouched 'z' shows, and the call still
    // reports truncation.
    EXPECT_EQ(QimReturnText16(out, 0, &len, "abc"), QIM_ERR_TRUNCATED);
    EXPECT_EQ(out[0], 'z');
    // A null buffer asks for the length alone, so nothing is cut and the result is 0.
    EXPECT_EQ(QimReturnText16(nullptr, 5, &len, "abcdefgh"), 0);
    EXPECT_EQ(len, 8);
    std::int32_t l32 = 0;
    EXPECT_EQ(QimReturnText32(out, 6, &l32, "abcdef"), QIM_ERR_TRUNCATED);
    EXPECT_STREQ(out, "abcde");
    // The length pointer may be null; an empty text needs room for just its NUL.
    EXPECT_EQ(QimReturnText32(out, 2, nullptr, ""), 0);
}

TEST(QimClampLength, MeasuresClampsAndRefusesNegatives)
{
    EXPECT_EQ(QimClampLength(nullptr, 5, 10), 0);
    EXPECT_EQ(QimClampLength("abcdef", QIM_NTS, 10), 6);
    // The measured length of 6 is cut to the maximum of 4; the maximum applies whether the length
    // was given or measured.
    EXPECT_EQ(QimClampLength("abcdef", QIM_NTS, 4), 4);
    EXPECT_EQ(QimClampLength("abc", 3, 10), 3);
    // A negative length that is not QIM_NTS gives 0, the same as a null text.
    EXPECT_EQ(QimClampLength("abc", -1, 10), 0);
}

// ---- dates, times, timestamps ----------------------------------------------------------

class QimDates : public ::testing::Test {
protected:
    // Date texts such as 2/3/2001 are read by the thread's format, so each test starts from a
    // known one. The settings outlast a single call and one test below changes them, hence the
    // second call in TearDown.
    void SetUp() override { QimSetThreadDateSettings("MM/DD/CCYY", 1900); }
    void TearDown() override { QimSetThreadDateSettings(nullptr, 1900); }
};

struct DateCase {
    const char *text;
    std::uint16_t result;
    // Compared for accepted texts only, so the refused cases leave them at 0.
    int y, m, d;
};
// The parameter comes through WithParamInterface because QimDates already derives from Test;
// TestWithParam would bring in a second Test base.
class QimDateTexts : public QimDates, public ::testing::WithParamInterface<DateCase> {};
TEST_P(QimDateTexts, ParseToTheirFields)
{
    const DateCase &c = GetParam();
    // None of these values is expected by a case, so a field the parser fails to set is noticed.
    SQL_DATE_STRUCT d{-1, 99, 99};
    EXPECT_EQ(QimParseDate(c.text, QIM_NTS, &d), c.result) << c.text;
    if (c.result == 0) {
        EXPECT_EQ(d.year, c.y) << c.text;
        EXPECT_EQ(d.month, c.m) << c.text;
        EXPECT_EQ(d.day, c.d) << c.text;
    }
}
// The dashed form wants its full width, so "2001-2-03" is refused although "2/3/2001" passes under
// the user's format. Escapes are accepted in the brace and the vendor form, with case and inner
// spaces ignored, but they must be closed and carry the letter d. 1900 is no leap year, being
// divisible by 100 and not by 400, while 2000 is. The all-zero date is accepted as a special
// value, though month 0 is otherwise invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimDateTexts,
    ::testing::Values(DateCase{"2001-02-03", 0, 2001, 2, 3}, DateCase{"{d '2001-02-03'}", 0, 2001, 2, 3},
                      DateCase{"{ D'2001-02-03' }", 0, 2001, 2, 3},
                      DateCase{"--(*VENDOR(MICROSOFT),PRODUCT(ODBC) d '2001-02-03' *)--", 0, 2001, 2, 3},
                      DateCase{" -- ( * vendor ( Microsoft ) , product ( odbc ) D '2001-02-03' * ) -- ", 0, 2001, 2, 3},
                      DateCase{"2/3/2001", 0, 2001, 2, 3}, DateCase{"02/03/2001", 0, 2001, 2, 3},
                      DateCase{"  12/31/1999  ", 0, 1999, 12, 31}, DateCase{"2001-02-30", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"2001-13-01", QIM_ERR_CONVERSION, 0, 0, 0}, DateCase{"0000-00-00", 0, 0, 0, 0},
                      DateCase{"1900-02-29", QIM_ERR_CONVERSION, 0, 0, 0}, DateCase{"2000-02-29", 0, 2000, 2, 29},
                      DateCase{"0001-01-01", 0, 1, 1, 1}, DateCase{"9999-12-31", 0, 9999, 12, 31},
                      DateCase{"", QIM_ERR_CONVERSION, 0, 0, 0}, DateCase{"   ", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"2001-02-03x", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"2001-02-03 x", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"{d '2001-02-03'", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"{t '2001-02-03'}", QIM_ERR_CONVERSION, 0, 0, 0},
                      DateCase{"2001-2-03", QIM_ERR_CONVERSION, 0, 0, 0}));

TEST_F(QimDates, TheUsersFormatDecides)
{
    // The same digits change meaning with the format: 3.2.2001 is now the third of February.
    QimSetThreadDateSettings("DD.MM.CCYY", 1900);
    SQL_DATE_STRUCT d{};
    EXPECT_EQ(QimParseDate("3.2.2001", QIM_NTS, &d), 0);
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 3);
    EXPECT_EQ(QimCheckDateMask("2001-02-03", "ccyy-dd-mm"), QIM_ERR_CONVERSION);
    EXPECT_EQ(QimCheckDateMask("12/31/1999", "MM/DD/CCYY"), 0);
    // A field may have fewer digits than its mask, but the next line shows that it may not be
    // empty; the separators must match the mask exactly.
    EXPECT_EQ(QimCheckDateMask("1/3/1999", "MM/DD/CCYY"), 0);
    EXPECT_EQ(QimCheckDateMask("/3/1999", "MM/DD/CCYY"), QIM_ERR_CONVERSION);
    EXPECT_EQ(QimCheckDateMask("12-31-1999", "MM/DD/CCYY"), QIM_ERR_CONVERSION);
}

TEST_F(QimDates, ReadOnlyTheBytesOfTheirLength)
{
    const char buf[] = {'2', '0', '0', '1', '-', '0', '2', '-', '0', '3', '9'};
    SQL_DATE_STRUCT d{};
    // Ten bytes end before the stray '9', so the day is 3 and not 39. Nine bytes leave
    // "2001-02-0", whose day is one digit short.
    EXPECT_EQ(QimParseDate(buf, 10, &d), 0);
    EXPECT_EQ(d.day, 3);
    EXPECT_EQ(QimParseDate(buf, 9, &d), QIM_ERR_CONVERSION);
    SQL_TIME_STRUCT t{};
    // Five bytes leave "10:30", a complete time without seconds, so the second is 0 and not 45.
    EXPECT_EQ(QimParseTime("10:30:45", 5, &t), 0);
    EXPECT_EQ(t.second, 0);
}

// Validity of every day of the month grid in years around the leap rules and
// the ends of the range, against SQLite's date() with a no-op modifier (which normalises): a date is valid exactly
// when SQLite gives it back unchanged.
TEST_F(QimDates, ValidityAgreesWithSqlite)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // The modifier makes SQLite recompute the date, so 2001-02-30 comes back as 2001-03-02 and
    // differs. IS is used instead of = because month 13 yields NULL, and NULL IS text is 0 where =
    // would give NULL.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT date(?1, '+0 days') IS ?1", -1, &st, nullptr), SQLITE_OK);
    // 1700, 1900 and 2100 are century years without a leap day; 400, 1600, 2000 and 2400 are the
    // ones with it.
    for (int y : {1, 4, 100, 400, 1582, 1600, 1700, 1899, 1900, 1996, 2000, 2001, 2004, 2100, 2400, 9996, 9999}) {
        // Months 0 to 13 and days 0 to 32 go one step past the valid range at both ends.
        for (int m = 0; m <= 13; ++m) {
            for (int d = 0; d <= 32; ++d) {
                char t[16];
                std::snprintf(t, sizeof t, "%04d-%02d-%02d", y, m, d);
                sqlite3_bind_text(st, 1, t, -1, SQLITE_TRANSIENT);
                ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
                const bool valid = sqlite3_column_int(st, 0) == 1;
                sqlite3_reset(st);
                SQL_DATE_STRUCT out{};
                // Comparing two truth values checks both directions: a valid date refused fails as
                // surely as an invalid one accepted.
                EXPECT_EQ(QimParseDate(t, QIM_NTS, &out) == 0, valid) << t;
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

struct TimeCase {
    const char *text;
    std::uint16_t result;
    int h, m, s;
};
class QimTimeTexts : public ::testing::TestWithParam<TimeCase> {};
TEST_P(QimTimeTexts, ParseToTheirFields)
{
    const TimeCase &c = GetParam();
    // No case expects 99, so "10:30" passes only if the parser itself sets the second to 0.
    SQL_TIME_STRUCT t{99, 99, 99};
    EXPECT_EQ(QimParseTime(c.text, QIM_NTS, &t), c.result) << c.text;
    if (c.result == 0) {
        EXPECT_EQ(t.hour, c.h) << c.text;
        EXPECT_EQ(t.minute, c.m) << c.text;
        EXPECT_EQ(t.second, c.s) << c.text;
    }
}
// The 12-hour cases are the subtle ones: 12:15 A is 0:15, 12:15 PM stays 12:15, and 10:30 PM adds
// 12 to give 22:30. Hour 0 does not exist on that clock, so "00:10 P" is refused. A plain text may
// omit the seconds, but the {t} escape may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimTimeTexts,
    ::testing::Values(TimeCase{"10:30", 0, 10, 30, 0}, TimeCase{"10:30 PM", 0, 22, 30, 0},
                      TimeCase{"12:15 A", 0, 0, 15, 0}, TimeCase{"12:15 PM", 0, 12, 15, 0},
                      TimeCase{"01:02:03pm", 0, 13, 2, 3}, TimeCase{"00:10 P", QIM_ERR_CONVERSION, 0, 0, 0},
                      TimeCase{"{t '10:30'}", QIM_ERR_CONVERSION, 0, 0, 0}, TimeCase{"{t '10:30:05'}", 0, 10, 30, 5},
                      TimeCase{"24:00:00", QIM_ERR_CONVERSION, 0, 0, 0}, TimeCase{"23:59:59", 0, 23, 59, 59},
                      TimeCase{"23:60", QIM_ERR_CONVERSION, 0, 0, 0}, TimeCase{"1:30", QIM_ERR_CONVERSION, 0, 0, 0},
                      TimeCase{"10:30 PMX", QIM_ERR_CONVERSION, 0, 0, 0}, TimeCase{"10:30 X", QIM_ERR_CONVERSION, 0, 0, 0},
                      TimeCase{"  07:08:09  ", 0, 7, 8, 9}));

struct TimestampCase {
    const char *text;
    std::uint16_t result;
    int y, mo, d, h, mi, s;
    // Counted in billionths of a second, so ".7" is 700000000 and ".25" is 250000000, whatever the
    // number of digits written.
    std::uint32_t fraction;
};
class QimTimestampTexts : public QimDates, public ::testing::WithParamInterface<TimestampCase> {};
TEST_P(QimTimestampTexts, ParseToTheirFields)
{
    const TimestampCase &c = GetParam();
    SQL_TIMESTAMP_STRUCT t{};
    EXPECT_EQ(QimParseTimestamp(c.text, QIM_NTS, &t), c.result) << c.text;
    if (c.result == 0) {
        EXPECT_EQ(t.year, c.y);
        EXPECT_EQ(t.month, c.mo);
        EXPECT_EQ(t.day, c.d);
        EXPECT_EQ(t.hour, c.h);
        EXPECT_EQ(t.minute, c.mi);
        EXPECT_EQ(t.second, c.s);
        EXPECT_EQ(t.fraction, c.fraction);
    }
}
// Stricter than the single parsers: exactly one space stands between date and time, the seconds
// are required, and a date alone is refused. The date part still follows the user's format, as in
// "2/3/2001 23:59:59".
INSTANTIATE_TEST_SUITE_P(
    Cases, QimTimestampTexts,
    ::testing::Values(TimestampCase{"2001-02-03 04:05:06.7", 0, 2001, 2, 3, 4, 5, 6, 700000000},
                      TimestampCase{"2001-02-03  04:05:06.7", QIM_ERR_CONVERSION, 0, 0, 0, 0, 0, 0, 0},
                      TimestampCase{"2001-02-03 04:05:06", 0, 2001, 2, 3, 4, 5, 6, 0},
                      TimestampCase{"2001-02-03 04:05:06.123456789", 0, 2001, 2, 3, 4, 5, 6, 123456789},
                      TimestampCase{"{ts '2001-02-03 04:05:06.25'}", 0, 2001, 2, 3, 4, 5, 6, 250000000},
                      TimestampCase{"2/3/2001 23:59:59", 0, 2001, 2, 3, 23, 59, 59, 0},
                      TimestampCase{"0000-00-00 00:00:00", 0, 0, 0, 0, 0, 0, 0, 0},
                      TimestampCase{"9999-12-31 23:59:59.999", 0, 9999, 12, 31, 23, 59, 59, 999000000},
                      TimestampCase{"2001-02-29 00:00:00", QIM_ERR_CONVERSION, 0, 0, 0, 0, 0, 0, 0},
                      TimestampCase{"2001-02-03 24:00:00", QIM_ERR_CONVERSION, 0, 0, 0, 0, 0, 0, 0},
                      TimestampCase{"2001-02-03 04:05", QIM_ERR_CONVERSION, 0, 0, 0, 0, 0, 0, 0},
                      TimestampCase{"2001-02-03", QIM_ERR_CONVERSION, 0, 0, 0, 0, 0, 0, 0}));

TEST(QimFormatDates, FormatAndRefuseFieldsOutOfRange)
{
    char out[32];
    SQL_DATE_STRUCT d{2001, 2, 3};
    EXPECT_EQ(QimFormatDate(&d, out, sizeof out), 0);
    EXPECT_STREQ(out, "2001-02-03");
    // Five digits would not fit the four-digit year field, so the call refuses the date.
    d.year = 10000;
    EXPECT_EQ(QimFormatDate(&d, out, sizeof out), QIM_ERR_OUT_OF_RANGE);
    // The all-zero date the parser accepts is also printed, so it survives a round trip.
    d = {0, 0, 0};
    EXPECT_EQ(QimFormatDate(&d, out, sizeof out), 0);
    EXPECT_STREQ(out, "0000-00-00");
    SQL_TIME_STRUCT t{23, 5, 9};
    EXPECT_EQ(QimFormatTime(&t, out, sizeof out), 0);
    EXPECT_STREQ(out, "23:05:09");
    t.hour = 100;
    EXPECT_EQ(QimFormatTime(&t, out, sizeof out), QIM_ERR_OUT_OF_RANGE);
    SQL_TIMESTAMP_STRUCT ts{2001, 2, 3, 4, 5, 6, 700000000};
    EXPECT_EQ(QimFormatTimestamp(&ts, out, sizeof out), 0);
    // The fraction is printed in thousandths, so 700000000 becomes ".700".
    EXPECT_STREQ(out, "2001-02-03 04:05:06.700");
    // One more than the largest fraction, 999999999; it would be a whole second.
    ts.fraction = 1000000000u;
    EXPECT_EQ(QimFormatTimestamp(&ts, out, sizeof out), QIM_ERR_OUT_OF_RANGE);
    // A buffer the text fills is not terminated, and nothing beyond it is written.
    std::memset(out, 'x', sizeof out);
    d = {2001, 2, 3};
    // Ten bytes are exactly the text without its NUL. The call still succeeds, and the eleventh
    // byte keeps its 'x'.
    EXPECT_EQ(QimFormatDate(&d, out, 10), 0);
    EXPECT_EQ(std::string(out, 11), "2001-02-03x");
}

// Times and timestamps that SQLite accepts in the plain form read back to
// what SQLite makes of them.
TEST_F(QimDates, TimesAndTimestampsAgreeWithSqlite)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT strftime('%Y-%m-%d %H:%M:%f', ?1)", -1, &st, nullptr), SQLITE_OK);
    std::mt19937 rng(7168);
    auto r = [&rng](unsigned n) { return unsigned(rng() % n); };
    for (int i = 0; i < 500; ++i) {
        char t[40];
        // Days stop at 28 so that each drawn date exists in any month and year. The order in which
        // the arguments are evaluated is left to the compiler, so a given draw may land in another
        // field on another build; the ranges hold either way.
        std::snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u.%03u", 1 + r(9999), 1 + r(12), 1 + r(28),
                      r(24), r(60), r(60), r(1000));
        sqlite3_bind_text(st, 1, t, -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        // Copied into a string before the reset, because SQLite's text pointer does not stay valid
        // past it. %f prints seconds with three decimals, the same width QimFormatTimestamp uses.
        const std::string theirs = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_reset(st);
        SQL_TIMESTAMP_STRUCT ts{};
        ASSERT_EQ(QimParseTimestamp(t, QIM_NTS, &ts), 0) << t;
        char out[32];
        ASSERT_EQ(QimFormatTimestamp(&ts, out, sizeof out), 0);
        EXPECT_EQ(out, theirs);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// ---- 64-bit integers -------------------------------------------------------------------------

TEST(QimInt64, TextConversionsBothWays)
{
    std::int64_t ll = 0;
    // The negative end reaches one further than the positive: 9223372036854775808 is accepted with
    // a minus sign and is out of range without it.
    EXPECT_EQ(QimTextToInt64("  -9223372036854775808", QIM_NTS, &ll), 0);
    EXPECT_EQ(ll, INT64_MIN);
    EXPECT_EQ(QimTextToInt64("9223372036854775808", QIM_NTS, &ll), QIM_ERR_OUT_OF_RANGE);
    // Decimals that are all zero lose nothing and give 0, whereas "12.5" stores the same 12 but
    // reports truncation.
    EXPECT_EQ(QimTextToInt64("12.000  ", QIM_NTS, &ll), 0);
    EXPECT_EQ(ll, 12);
    EXPECT_EQ(QimTextToInt64("12.5", QIM_NTS, &ll), QIM_ERR_TRUNCATED);
    EXPECT_EQ(ll, 12);
    EXPECT_EQ(QimTextToInt64("12x", QIM_NTS, &ll), QIM_ERR_ASSIGNMENT);
    EXPECT_EQ(QimTextToInt64("12.5.1", QIM_NTS, &ll), QIM_ERR_ASSIGNMENT);
    std::uint64_t u = 0;
    EXPECT_EQ(QimTextToUInt64("18446744073709551615", QIM_NTS, &u), 0);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(QimTextToUInt64("18446744073709551616", QIM_NTS, &u), QIM_ERR_OUT_OF_RANGE);
    // A minus sign is refused as a bad text, not as a value out of range.
    EXPECT_EQ(QimTextToUInt64("-1", QIM_NTS, &u), QIM_ERR_ASSIGNMENT);
    EXPECT_EQ(QimTextToUInt64("123456", 3, &u), 0);
    EXPECT_EQ(u, 123u);

    char out[32];
    EXPECT_EQ(QimUInt64ToText(12345678901ull, out, sizeof out), 0);
    EXPECT_STREQ(out, "12345678901");
    // A value whose lower ten digits are all zero must still print each of them.
    EXPECT_EQ(QimUInt64ToText(10000000000ull, out, sizeof out), 0);
    EXPECT_STREQ(out, "10000000000");
    EXPECT_EQ(QimUInt64ToText(UINT64_MAX, out, sizeof out), 0);
    EXPECT_STREQ(out, "18446744073709551615");
    // Five digits need six bytes with the NUL. Unlike the string output above, a number that does
    // not fit is refused and not cut, since a shortened number would be a different value.
    EXPECT_EQ(QimUInt64ToText(12345, out, 5), QIM_ERR_ASSIGNMENT);
    EXPECT_EQ(QimUInt64ToText(12345, out, 6), 0);
    EXPECT_EQ(QimInt64ToText(INT64_MIN, out, sizeof out), 0);
    EXPECT_STREQ(out, "-9223372036854775808");
    EXPECT_EQ(QimInt64ToText(-5, out, 1), QIM_ERR_ASSIGNMENT);
    EXPECT_EQ(QimInt64ToText(-5, out, 3), 0);
    EXPECT_STREQ(out, "-5");
}

TEST(QimInt64, DoublesTruncateTowardZeroAndClampAtTheEnds)
{
    std::int64_t ll = 0;
    QimDoubleToInt64(-2.9, &ll);
    EXPECT_EQ(ll, -2);
    // Values past either end give the nearest limit, and NaN gives 0.
    QimDoubleToInt64(1e300, &ll);
    EXPECT_EQ(ll, INT64_MAX);
    QimDoubleToInt64(-1e300, &ll);
    EXPECT_EQ(ll, INT64_MIN);
    QimDoubleToInt64(NAN, &ll);
    EXPECT_EQ(ll, 0);
    double d = 0;
    QimUInt64ToDouble(UINT64_MAX, &d);
    // A double has 53 bits of precision, so UINT64_MAX, which is 2^64 - 1, rounds up to 2^64.
    EXPECT_EQ(d, 18446744073709551616.0);
    QimInt64ToDouble(-3, &d);
    EXPECT_EQ(d, -3.0);
}

// ---- numeric structure ------------------------------------------------------------------------

std::uint64_t Magnitude(const SQL_NUMERIC_STRUCT &s)
{
    std::uint64_t v = 0;
    // val holds the lowest byte first, so the walk goes from byte 7 down. For 12340, which is
    // 0x3034, val[0] is 0x34 and val[1] is 0x30. Eight bytes are enough because the expected
    // magnitudes fit 64 bits.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | s.val[i];
    return v;
}

struct NumericCase {
    const char *text;
    std::uint16_t result;
    // Sign is 1 for positive and 0 for negative. The value is the magnitude divided by ten to the
    // scale: 12340 with scale 3 is 12.340.
    int sign, scale, precision;
    std::uint64_t magnitude;
    const char *back;
};
class QimNumericTexts : public ::testing::TestWithParam<NumericCase> {};
TEST_P(QimNumericTexts, FillTheStructureAndPrintBack)
{
    const NumericCase &c = GetParam();
    SQL_NUMERIC_STRUCT s{};
    EXPECT_EQ(QimTextToNumericStruct(c.text, QIM_NTS, &s), c.result) << c.text;
    // These two results leave nothing to compare. Truncation goes on, because the shortened number
    // must still be right.
    if (c.result == QIM_ERR_ASSIGNMENT || c.result == QIM_ERR_OUT_OF_RANGE)
        return;
    EXPECT_EQ(s.sign, c.sign);
    EXPECT_EQ(s.scale, c.scale);
    EXPECT_EQ(s.precision, c.precision);
    EXPECT_EQ(Magnitude(s), c.magnitude);
    char out[64];
    EXPECT_EQ(QimNumericStructToText(&s, out, sizeof out), 0);
    EXPECT_STREQ(out, c.back);
}
// The magnitude is limited to 64 bits. 18446744073709551616 is one too large, so its last digit is
// dropped, the scale becomes -1, and it prints with a 0 in that place. In the same way
// 1.00000000000000000001 keeps 19 decimals. Leading zeros do not count towards the precision, so
// "007" has precision 1, and a value below 1 prints without a zero before the point.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimNumericTexts,
    ::testing::Values(NumericCase{"-12.340", 0, 0, 3, 5, 12340, "-12.340"}, NumericCase{"0.00", 0, 1, 2, 1, 0, ".00"},
                      NumericCase{"  007", 0, 1, 0, 1, 7, "7"}, NumericCase{".05", 0, 1, 2, 1, 5, ".05"},
                      NumericCase{"18446744073709551615", 0, 1, 0, 20, UINT64_MAX, "18446744073709551615"},
                      NumericCase{"18446744073709551616", QIM_ERR_TRUNCATED, 1, -1, 19, 1844674407370955161ull,
                                  "18446744073709551610"},
                      NumericCase{"1.00000000000000000001", QIM_ERR_TRUNCATED, 1, 19, 20, 10000000000000000000ull,
                                  "1.0000000000000000000"},
                      NumericCase{"1.5. ", 0, 1, 1, 2, 15, "1.5"}, NumericCase{"1.5.7", QIM_ERR_ASSIGNMENT, 0, 0, 0, 0, ""}, NumericCase{"12a", QIM_ERR_ASSIGNMENT, 0, 0, 0, 0, ""},
                      NumericCase{"", 0, 1, 0, 1, 0, ""}));

TEST(QimNumericStruct, DoublesAndSmallOutputs)
{
    SQL_NUMERIC_STRUCT s{};
    EXPECT_EQ(QimDoubleToNumericStruct(-2.5, &s), 0);
    EXPECT_EQ(s.sign, 0);
    // The double is stored with six decimals, so 2.5 becomes the magnitude 2500000.
    EXPECT_EQ(s.scale, 6);
    EXPECT_EQ(Magnitude(s), 2500000u);
    double d = 0;
    EXPECT_EQ(QimNumericStructToDouble(&s, &d), 0);
    EXPECT_DOUBLE_EQ(d, -2.5);
    EXPECT_EQ(QimDoubleToNumericStruct(NAN, &s), QIM_ERR_ASSIGNMENT);
    ASSERT_EQ(QimTextToNumericStruct("123.456", QIM_NTS, &s), 0);
    char out[16];
    // Decimals may be cut but integer digits may not. Six bytes hold "123.4", four hold "123" with
    // the point dropped too, and three would lose the last integer digit, so the call refuses.
    EXPECT_EQ(QimNumericStructToText(&s, out, 6), QIM_ERR_TRUNCATED);
    EXPECT_STREQ(out, "123.4");
    EXPECT_EQ(QimNumericStructToText(&s, out, 4), QIM_ERR_TRUNCATED);
    EXPECT_STREQ(out, "123");
    EXPECT_EQ(QimNumericStructToText(&s, out, 3), QIM_ERR_ASSIGNMENT);
    // A negative scale multiplies: 123456 with scale -2 is 12345600.
    s.scale = -2;
    EXPECT_EQ(QimNumericStructToText(&s, out, sizeof out), 0);
    EXPECT_STREQ(out, "12345600");
    EXPECT_EQ(QimNumericStructToDouble(&s, &d), 0);
    EXPECT_DOUBLE_EQ(d, 12345600);
}

} // namespace

namespace {

// A two-digit year takes its century from the epoch: the year falls between
// the epoch year and 99 years after it.
TEST(QimParseDateByFormat, TwoDigitYearsFollowTheEpoch)
{
    SQL_DATE_STRUCT d{};
    std::int32_t used = 0;
    // 1949 would lie before the epoch of 1950, so 49 becomes 2049, while 50 is the epoch year
    // itself and stays 1950.
    ASSERT_EQ(QimParseDateByFormat("1/2/49", QIM_NTS, false, "MM/DD/YY", 1950, &d, &used), 0);
    EXPECT_EQ(d.year, 2049);
    EXPECT_EQ(used, 6);
    // Text after the date is no error here; used says how many bytes the date took, so the caller
    // can go on from there.
    ASSERT_EQ(QimParseDateByFormat("1/2/50 rest", QIM_NTS, false, "MM/DD/YY", 1950, &d, &used), 0);
    EXPECT_EQ(d.year, 1950);
    EXPECT_EQ(used, 6);
    // The parser stops before the quote, so used is 8 and the closing '} is left to the caller.
    ASSERT_EQ(QimParseDateByFormat("12/31/99'}", QIM_NTS, true, "MM/DD/YY", 1900, &d, &used), 0);
    EXPECT_EQ(d.year, 1999);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(used, 8);
    EXPECT_EQ(QimParseDateByFormat("12-31-99", QIM_NTS, false, "MM/DD/YY", 1900, &d, &used), QIM_ERR_CONVERSION);
}

} // namespace

namespace {

// Random texts in buffers of exactly their length (no terminator after
// them): under AddressSanitizer a read past the input fails the test.
TEST(QimConversionsOnExactBuffers, NeverReadPastTheirInput)
{
    std::mt19937 rng(71669);
    // Digits, separators, quotes, braces and the letters of the escape forms, so that random texts
    // get past the first checks of the parsers more often.
    const std::string alphabet = "0123456789 .-+eE:/{}'dDtTsSaApPmM*()-VENDORMICROSFTPUC,x";
    QimSetThreadDateSettings("MM/DD/CCYY", 1900);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t n = rng() % 40;
        // A heap block of the exact size puts the sanitizer's guard zone close behind the last
        // byte. An empty text still gets one byte to point at, but its length is passed as 0.
        std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
        for (std::size_t k = 0; k < n; ++k)
            buf[k] = alphabet[rng() % alphabet.size()];
        // In about a quarter of the rounds with enough room, the text starts with a whole date or
        // an opened timestamp escape, both ten bytes long, so that the random rest is met deep
        // inside a parser.
        if (rng() % 4 == 0 && n >= 10)
            std::memcpy(buf.get(), rng() % 2 ? "2001-02-03" : "{ts '2001-", 10);
        const auto len = std::int32_t(n);
        double d;
        std::int64_t ll;
        std::uint64_t ull;
        SQL_DATE_STRUCT date;
        SQL_TIME_STRUCT time;
        SQL_TIMESTAMP_STRUCT ts;
        SQL_NUMERIC_STRUCT num;
        std::int32_t used;
        // The results are ignored on purpose: most of these texts are invalid, and what counts
        // here is which bytes are read.
        QimTextToDouble(buf.get(), len, rng() % 2 == 0, -kMax, kMax, &d);
        QimTextToInt64(buf.get(), len, &ll);
        QimTextToUInt64(buf.get(), len, &ull);
        QimTextToNumericStruct(buf.get(), len, &num);
        QimParseDate(buf.get(), len, &date);
        QimParseTime(buf.get(), len, &time);
        QimParseTimestamp(buf.get(), len, &ts);
        QimParseDateByFormat(buf.get(), len, true, "DD.MM.YY", 1950, &date, &used);
    }
}

} // namespace
