// Conversions of the expression engine: dates against the standard
// library's calendar, typed dates in formats and epochs, times, and the
// fixed-width number texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "expr/exp_convert.h"

namespace {

using namespace std::chrono;

TEST(ConvDates, JulianDaysAgreeWithTheStandardCalendar)
{
    // Every 37th day from year 1 to 9999, and every day of the years around the edges.
    const sys_days first = sys_days(year(1) / 1 / 1), last = sys_days(year(9999) / 12 / 31);
    // The ASSERT macros return only from this lambda, so a failing date is reported and the loops
    // go on with the next one.
    auto check = [](sys_days dd) {
        const year_month_day ymd(dd);
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02u%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
        // The library counts days from 1970-01-01, whose Julian day number is 2440588; 2000-01-01
        // is day 10957 there and so 2451545 here.
        const double expect = double(dd.time_since_epoch().count() + 2440588);
        double j = -1;
        ASSERT_TRUE(ConvDateTextToJulian(text, &j)) << text;
        ASSERT_EQ(j, expect) << text;
        char out[9] = {};
        // The conversion takes a pointer and can rewrite the value behind it, as the next test
        // shows, so it gets a copy.
        double in = expect;
        ASSERT_EQ(ConvJulianToDateText(out, &in), 0u);
        ASSERT_EQ(std::string(out, 8), text);
    };
    for (sys_days dd = first; dd <= last; dd += days(37)) check(dd);
    // Years 4, 1600 and 2000 have a February 29, while 100, 1900 and 2100 are divisible by 4
    // without having one.
    for (int y : {1, 4, 100, 1600, 1899, 1900, 2000, 2100, 9999})
        for (sys_days dd = sys_days(year(y) / 1 / 1); dd <= sys_days(year(y) / 12 / 31); dd += days(1)) check(dd);
}

TEST(ConvDates, EdgesOfTheDayNumbers)
{
    char out[9] = {};
    double d = 1721426;
    EXPECT_EQ(ConvJulianToDateText(out, &d), 0u);
    EXPECT_EQ(std::string(out, 8), "00010101");
    d = 2451545;
    ConvJulianToDateText(out, &d);
    EXPECT_EQ(std::string(out, 8), "20000101");
    d = 0;
    ConvJulianToDateText(out, &d);
    EXPECT_EQ(std::string(out, 8), "        ");
    // The day just before year 1 gives zeros where day 0 gave blanks, and the caller's value is
    // reset to 0 as well.
    d = 1721425;
    ConvJulianToDateText(out, &d);
    EXPECT_EQ(std::string(out, 8), "00000000");
    EXPECT_EQ(d, 0);
    // A negative day number is moved up by 2250343 in the caller's value.
    d = -1;
    ConvJulianToDateText(out, &d);
    EXPECT_EQ(d, 2250342);
    // Beyond the last day an eight-digit text can hold.
    d = 1e12;
    EXPECT_EQ(ConvJulianToDateText(out, &d), 4000u);
    double j = -1;
    EXPECT_TRUE(ConvDateTextToJulian("20000229", &j));
    EXPECT_EQ(j, 2451604);
    // 2001 has no February 29: the call fails and still overwrites j with 0. Eight zeros also give
    // 0 but count as success, so only the return value tells a bad date from an empty one.
    EXPECT_FALSE(ConvDateTextToJulian("20010229", &j));
    EXPECT_EQ(j, 0);
    EXPECT_TRUE(ConvDateTextToJulian("00000000", &j));
    EXPECT_EQ(j, 0);
    EXPECT_TRUE(ConvDateTextToJulian("        ", &j));
    EXPECT_FALSE(ConvDateTextToJulian("20001301", &j));
}

struct TypedDate {
    const char *text;
    const char *format;
    // First year of the hundred-year window for two-digit years: with 1950, 50 becomes 1950 and 49
    // becomes 2049.
    std::uint16_t epoch;
    const char *expect;
};

class ConvTypedDate : public ::testing::TestWithParam<TypedDate> {};

TEST_P(ConvTypedDate, ReadsTheConnectionsFormat)
{
    const TypedDate &c = GetParam();
    char out[9];
    ConvTextToDate(c.text, std::uint32_t(std::strlen(c.text)), c.format, c.epoch, out);
    EXPECT_STREQ(out, c.expect);
}

// The digits typed for the year, not the format, decide whether the epoch applies: 99 under CCYY
// is still completed to 1999 or 2099, and 2007 under YY is kept whole. Three digits are taken
// literally, so 199 becomes 0199. Blanks around the parts are skipped.
INSTANTIATE_TEST_SUITE_P(Cases, ConvTypedDate, ::testing::Values(
    TypedDate{"1/2/49", "MM/DD/YY", 1950, "20490102"}, TypedDate{"1/2/50", "MM/DD/YY", 1950, "19500102"},
    TypedDate{"01/02/49", "MM/DD/YY", 1900, "19490102"}, TypedDate{"12/31/1999", "MM/DD/CCYY", 1900, "19991231"},
    TypedDate{"12/31/99", "MM/DD/CCYY", 1900, "19991231"}, TypedDate{"12/31/99", "MM/DD/CCYY", 2000, "20991231"},
    TypedDate{"12/31/199", "MM/DD/CCYY", 1900, "01991231"}, TypedDate{"31.12.1999", "DD.MM.CCYY", 1900, "19991231"},
    TypedDate{"1999-12-31", "CCYY-MM-DD", 1900, "19991231"}, TypedDate{" 1 / 2 / 2003 ", "MM/DD/CCYY", 1900, "20030102"},
    TypedDate{"", "MM/DD/CCYY", 1900, "00000000"}, TypedDate{"5/6/7", "MM/DD/YY", 1900, "19070506"},
    TypedDate{"05/06/2007", "MM/DD/YY", 1900, "20070506"}));

TEST(ConvFormatDate, WalksTheFormat)
{
    char out[11];
    ConvFormatDate("19991231", out, "MM/DD/CCYY");
    EXPECT_STREQ(out, "12/31/1999");
    ConvFormatDate("19991231", out, "DD.MM.YY");
    EXPECT_STREQ(out, "31.12.99");
    ConvFormatDate("        ", out, "MM/DD/CCYY");
    EXPECT_STREQ(out, "  /  /    ");
}

TEST(ConvDates, PackedDates)
{
    // Read high byte first, the three bytes make 1024033 = 2000 * 512 + 1 * 32 + 1: the day takes
    // the low five bits, the month the next four and the year the rest.
    const std::uint8_t p[3] = {0x0F, 0xA0, 0x21};
    char out[9];
    ConvPackedDateToText(p, out);
    EXPECT_STREQ(out, "20000101");
}

TEST(ConvTimes, ReadsAndWritesClockTimes)
{
    auto ms = [](const char *t) { return ConvTimeTextToMillis(t, std::uint32_t(std::strlen(t))); };
    EXPECT_EQ(ms("2:05 PM"), 50700000u);
    // A lone P is not read as PM, so this is five past two in the morning: 125 minutes, or 7500000
    // ms.
    EXPECT_EQ(ms("2:05 P"), 7500000u);
    EXPECT_EQ(ms("12:00 AM"), 0u);
    EXPECT_EQ(ms("12:30 PM"), 45000000u);
    EXPECT_EQ(ms("23:59:59.999"), 86399999u);
    EXPECT_EQ(ms("  07:08:09"), 25689000u);
    EXPECT_EQ(ms("no digits"), 0u);
    EXPECT_EQ(ms("11:30 pm"), 84600000u);
    char out[12];
    ConvMillisToTimeText(0, out);
    EXPECT_STREQ(out, "12:00:00 AM");
    ConvMillisToTimeText(50700000, out);
    EXPECT_STREQ(out, "02:05:00 PM");
    ConvMillisToTimeText(43200000, out);
    EXPECT_STREQ(out, "12:00:00 PM");
}

struct NumberCase {
    double v;
    // Width, decimals, and what happens when the number does not fit: mode 1 fills with asterisks,
    // mode 2 cuts the text off on the right, mode 3 writes zeros.
    int w, n, mode;
    const char *expect;
};

class ConvNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ConvNumber, FormatsTheFixedWidth)
{
    const NumberCase &c = GetParam();
    char out[40];
    ConvFormatNumber(c.v, out, c.w, c.n, c.mode);
    EXPECT_STREQ(out, c.expect);
}

// A width with no room for the point and the decimals (3 with 3) gives an empty text, as do widths
// 0 and 33. 0.5 in width 3 drops its leading zero to fit, and -0.001 loses its sign because it
// rounds to zero.
INSTANTIATE_TEST_SUITE_P(Cases, ConvNumber, ::testing::Values(
    NumberCase{123.456, 6, 2, 1, "123.46"}, NumberCase{123.456, 6, 2, 2, "123.46"},
    NumberCase{123.456, 6, 2, 3, "123.46"}, NumberCase{123.456, 5, 2, 1, "*****"},
    NumberCase{123.456, 5, 2, 3, "00.00"}, NumberCase{5, 10, 0, 1, "         5"},
    NumberCase{-5, 4, 0, 3, "  -5"}, NumberCase{-12.5, 6, 1, 1, " -12.5"}, NumberCase{-12.5, 4, 1, 1, "****"},
    NumberCase{-12.5, 4, 1, 3, "00.0"}, NumberCase{-12.5, 4, 1, 2, "-12."}, NumberCase{1.5, 10, 1, 1, "       1.5"}, NumberCase{0.5, 3, 2, 1, ".50"},
    NumberCase{-0.001, 6, 2, 1, "  0.00"}, NumberCase{1234567890, 10, 0, 1, "1234567890"},
    NumberCase{5, 0, 0, 1, ""}, NumberCase{5, 33, 0, 1, ""}, NumberCase{5, 3, 3, 1, ""},
    NumberCase{99999, 4, 0, 1, "****"}, NumberCase{99999, 4, 0, 3, "0000"}));

TEST(ConvNumbers, DigitsTextsAndDoubles)
{
    char out[8] = {};
    ConvIntToDigits(42, out, -4);
    EXPECT_EQ(std::string(out, 4), "0042");
    ConvIntToDigits(-42, out, 5);
    EXPECT_EQ(std::string(out, 5), "  -42");
    // Width 2 has room for the digits but not for the sign, which is dropped; asterisks appear
    // only when the digits themselves do not fit.
    ConvIntToDigits(-42, out, 2);
    EXPECT_EQ(std::string(out, 2), "42");
    ConvIntToDigits(12345, out, 3);
    EXPECT_EQ(std::string(out, 3), "***");
    ConvIntToDigits(0, out, 3);
    EXPECT_EQ(std::string(out, 3), "  0");
    double d = -1;
    ConvTextToDouble("  12.50", 7, &d);
    EXPECT_EQ(d, 12.5);
    ConvTextToDouble("-1.5", 4, &d);
    EXPECT_EQ(d, -1.5);
    ConvTextToDouble("12345678.9012", 13, &d);
    EXPECT_DOUBLE_EQ(d, 12345678.9012);
    ConvTextToDouble("", 0, &d);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(ConvTextToInt(" -17x", 5), -17);
    EXPECT_TRUE(ConvIsBlank("   "));
    EXPECT_FALSE(ConvIsBlank(" a "));
}

TEST(ConvKeys, KeyFormsSortBytewise)
{
    std::uint8_t a[8], b[8];
    ConvDoubleToKey(-1.0, a);
    ConvDoubleToKey(0.0, b);
    EXPECT_LT(std::memcmp(a, b, 8), 0);
    // The number is raised by one and stored high byte first, so 0 becomes 00 00 00 01. In the
    // pair form only the second number is raised, here 5 to 6.
    ConvSwapIncrement32(0, a);
    EXPECT_EQ(a[3], 1);
    EXPECT_EQ(a[0], 0);
    ConvSwapIncrementPair(0x01020304, 5, a);
    const std::uint8_t expect[8] = {1, 2, 3, 4, 0, 0, 0, 6};
    EXPECT_EQ(std::memcmp(a, expect, 8), 0);
}

} // namespace
