// Date and number conversions of the client engine, dates checked against
// the standard library's calendar.
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>
#include <cstring>
#include <string>

#include "client/vuk_convert.h"
#include "civil_dates.h"

namespace {

using namespace std::chrono;

// Each date is read to a day number by the client, compared with the number from the civil
// helpers, and written back as eight characters. ExpectRoundTrip does this for one day, and two of
// the date tests feed it days built with std::chrono. The format tests compare the characters
// written for a given width. The key tests compare neighbouring numbers with memcmp on their
// eight-byte keys and read the keys back.
double ChronoJulian(int y, unsigned m, unsigned d) { return civil::Julian(y, m, d); }
std::string Text(int y, unsigned m, unsigned d) { return civil::Text(y, m, d); }

// The date's text reads as the standard calendar's day and that day writes
// the same text back.
void ExpectRoundTrip(const year_month_day &ymd)
{
    const int y = int(ymd.year());
    const std::string t = Text(y, unsigned(ymd.month()), unsigned(ymd.day()));
    // Starts at a value no real day has, so a call that reports success without storing a number
    // fails the next comparison.
    double j = -1;
    ASSERT_EQ(VukDateTextToJulian(t.c_str(), &j), 0u) << t;
    ASSERT_EQ(j, ChronoJulian(y, unsigned(ymd.month()), unsigned(ymd.day()))) << t;
    // The result is compared by an explicit length of eight, so the check does not depend on
    // whether the call ends the text with a NUL.
    char out[9] = {};
    VukJulianToDateText(out, j);
    ASSERT_EQ(std::string(out, 8), t);
}

TEST(VukDates, EveryDayOfChosenYearsMatchesTheStandardCalendar)
{
    // The list holds both sides of the leap rule: 4, 400, 2000, 2004, 2024 and 2400 have a 29
    // February, while 100, 1900 and 2100 do not. The standard calendar applies that rule backwards
    // without a gap, so 1582 has all its October days. An ASSERT inside the helper leaves the
    // helper alone, hence the wrapper that stops the loop at the first bad day.
    for (int y : {1, 2, 4, 99, 100, 400, 1582, 1899, 1900, 1999, 2000, 2004, 2024, 2100, 2400, 9999})
        for (sys_days dd = sys_days(year(y) / 1 / 1); dd <= sys_days(year(y) / 12 / 31); dd += days(1))
            ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(year_month_day(dd)));
}

TEST(VukDates, EdgesOfThePart)
{
    double j = -1;
    EXPECT_EQ(VukDateTextToJulian("00010101", &j), 0u);
    EXPECT_EQ(j, 1721426);
    double a = 0, b = 0;
    VukDateTextToJulian("20000228", &a);
    VukDateTextToJulian("20000229", &b);
    EXPECT_EQ(b, a + 1);
    const char *pszText = nullptr;
    EXPECT_EQ(VukDateTextToJulian("19000229", &j, &pszText), VUK_ERR_DATE);
    EXPECT_STREQ(pszText, "Converted to negative julian date.");
    EXPECT_EQ(VukDateTextToJulian("20000001", &j, &pszText), VUK_ERR_DATE);
    EXPECT_STREQ(pszText, "Date won't convert to julian.");
    // An all-zero text is the empty date and is accepted as day 0, unlike 20000001 above, which
    // has a year but no valid day. Written back, day 0 gives eight blanks, not zeros.
    EXPECT_EQ(VukDateTextToJulian("00000000", &j), 0u);
    EXPECT_EQ(j, 0);
    char out[9] = {};
    VukJulianToDateText(out, 0);
    EXPECT_EQ(std::string(out, 8), "        ");
    VukJulianToDateText(out, ChronoJulian(2000, 12, 31));
    EXPECT_EQ(std::string(out, 8), "20001231");
    // In a leap year 1 March is day 31 + 29 + 1 = 61. A day that does not exist or a negative year
    // answers -1.
    EXPECT_EQ(VukDayOfYear(2004, 3, 1), 61);
    EXPECT_EQ(VukDayOfYear(2003, 2, 29), -1);
    EXPECT_EQ(VukDayOfYear(-1, 1, 1), -1);
    std::int32_t m = 9, d = 9;
    // 2003 has 365 days, so day 366 is refused, and the month is set to 0 over the 9 stored before
    // the call. In 2004 day 60 is 60 - 31 = 29 February.
    EXPECT_EQ(VukDayOfYearToMonthDay(2003, 366, &m, &d), VUK_ERR_EMPTY);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(VukDayOfYearToMonthDay(2004, 60, &m, &d), 0u);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(d, 29);
}

struct FormatCase {
    double v;
    int w, n;
    const char *text;
};

class VukFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VukFormat, WritesExactlyTheWidth)
{
    const FormatCase &c = GetParam();
    char out[64];
    // The filler shows how far the call writes: the byte just after the width must still be 'x',
    // so not even a NUL may be added there.
    std::memset(out, 'x', sizeof out);
    VukFormatDouble(c.v, out, c.w, c.n);
    EXPECT_EQ(std::string(out, std::strlen(c.text)), c.text);
    EXPECT_EQ(out[c.w], 'x');
}

// When space is short the leading zero goes first: -0.5 with two decimals needs five characters,
// so width 4 gives "-.50". 123456 in width 4 keeps its first digits, 7 in width 2 loses its
// decimals, and -0.001 rounds to zero without a sign.
INSTANTIATE_TEST_SUITE_P(Cases, VukFormat, ::testing::Values(
    FormatCase{3.14159, 6, 2, "  3.14"}, FormatCase{-0.001, 5, 2, " 0.00"}, FormatCase{-0.5, 4, 2, "-.50"},
    FormatCase{-0.5, 5, 2, "-0.50"}, FormatCase{12.6, 4, 0, "  13"}, FormatCase{-12.25, 8, 2, "  -12.25"},
    FormatCase{123456, 4, 0, "1234"}, FormatCase{0, 3, 1, "0.0"}, FormatCase{7, 2, 1, " 7"},
    // No blank left for the sign: it pushes the last digit out.
    FormatCase{-12, 2, 0, "-1"}));

// Width 0, or as many decimals as the width, stores a single NUL. The 'b' left in place shows that
// the rest of the buffer is untouched.
TEST(VukFormat, InvalidWidthsWriteOnlyANul)
{
    char out[8] = "abcdef";
    VukFormatDouble(1, out, 0, 0);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "abcdef");
    VukFormatDouble(1, out, 3, 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 'b');
}

TEST(VukFormat, LongsAndNtxKeys)
{
    char out[16] = {};
    // A number too long for its width becomes asterisks. A negative width means zero padding to
    // its absolute value, with the sign counted: -7 in -4 gives "-007".
    VukFormatLong(12345, out, 3);
    EXPECT_EQ(std::string(out, 3), "***");
    VukFormatLong(7, out, -3);
    EXPECT_EQ(std::string(out, 3), "007");
    VukFormatLong(-7, out, 4);
    EXPECT_EQ(std::string(out, 4), "  -7");
    VukFormatLong(-7, out, -4);
    EXPECT_EQ(std::string(out, 4), "-007");
    // In a negative key each character code c of the zero-padded absolute value becomes 92 - c.
    // For "0002.5", '0' (48) gives ',' (44), '2' gives '*', '5' gives an apostrophe, and '.' (46)
    // stays itself. Larger absolute values thus sort lower, and all of them sort below the plain
    // digits of positive keys.
    VukFormatNtxNumber(-1, out, 3, 0);
    EXPECT_EQ(std::string(out, 3), ",,+");
    VukFormatNtxNumber(42, out, 5, 0);
    EXPECT_EQ(std::string(out, 5), "00042");
    VukFormatNtxNumber(-2.5, out, 6, 1);
    EXPECT_EQ(std::string(out, 6), ",,,*.'");
}

TEST(VukKeys, DoubleKeysSortAsTheNumbers)
{
    // The list must stay in strictly ascending order, because each key is expected to compare
    // below the one before it.
    const double values[] = {-1e300, -2.5, -1, -0.001, 0, 1e-9, 1, 2, 1e300};
    std::uint8_t prev[8] = {};
    for (std::size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        std::uint8_t k[8];
        VukDoubleToKey(values[i], k);
        EXPECT_EQ(VukKeyToDouble(k), values[i]);
        if (i) {
            EXPECT_LT(std::memcmp(prev, k, 8), 0) << values[i];
        }
        std::memcpy(prev, k, 8);
    }
}

TEST(VukText, ReadsAtMost127Characters)
{
    EXPECT_EQ(VukTextToDouble("  12.5abc", 9), 12.5);
    EXPECT_EQ(VukTextToLong(" -42x", 5), -42);
    std::string longText(200, '1');
    // The length argument bounds the read: three of the two hundred digits give 111.
    EXPECT_EQ(VukTextToLong(longText.c_str(), 3), 111);
    // A 32-bit result: beyond its range the value ends at the bound.
    EXPECT_EQ(VukTextToLong("99999999999", 11), 2147483647);
    EXPECT_EQ(VukTextToLong("-99999999999", 12), -2147483647 - 1);
    EXPECT_EQ(VukTextToLong("2147483647", 10), 2147483647);
    EXPECT_EQ(VukTextToLong("4294967297", 10), 2147483647) << "never wraps to 1";
}

TEST(VukDates, EveryYearFromOneTo9999)
{
    for (int y = 1; y <= 9999; ++y)
        for (const auto md : {year_month_day(year(y) / 1 / 1), year_month_day(year(y) / 2 / last),
                              year_month_day(year(y) / 3 / 1), year_month_day(year(y) / 12 / 31)})
            ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(md));
}

TEST(VukKeys, RandomDoublesSortByTheirKeys)
{
    // The sign rule: set the top bit of a value >= 0, invert all bits of a
    // negative one, most significant byte first; bytes compare as numbers.
    std::mt19937_64 rng(110);
    // Infinities, both zeros, the smallest subnormals and the largest finite values are put in by
    // hand, as random bits would hardly hit them. The two zeros stand side by side because just
    // neighbours are compared.
    std::vector<double> v = {-INFINITY, INFINITY, -0.0, 0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -DBL_MAX, DBL_MAX};
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t u = rng();
        double d;
        std::memcpy(&d, &u, 8);
        // A NaN has no place in the order and does not equal itself, so neither check below could
        // hold for it.
        if (!std::isnan(d)) v.push_back(d);
    }
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        std::uint8_t a[8], b[8];
        VukDoubleToKey(v[i], a);
        VukDoubleToKey(v[i + 1], b);
        const int c = std::memcmp(a, b, 8);
        if (v[i] < v[i + 1]) {
            EXPECT_LT(c, 0) << v[i] << " " << v[i + 1];
        } else if (v[i] > v[i + 1]) {
            EXPECT_GT(c, 0) << v[i] << " " << v[i + 1];
        } else {
            // -0.0 counts as >= 0, so its top bit is set, which it already was. 0.0 gets the same
            // bit and so the same bytes.
            EXPECT_EQ(c, 0) << "0 and -0 have one key";
        }
        EXPECT_EQ(VukKeyToDouble(a), v[i]);
    }
}

TEST(VukFormat, PositiveValuesThatFitAreThePrintfText)
{
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> value(0, 100000);
    std::uniform_int_distribution<int> width(3, 20), decimals(0, 8);
    for (int i = 0; i < 20000; ++i) {
        const double d = value(rng);
        // At least two places stay for a digit and the point: width 3 allows one decimal, as in
        // "0.0".
        const int w = width(rng), n = std::min(decimals(rng), w - 2);
        char want[64];
        std::snprintf(want, sizeof want, "%*.*f", w, n, d);
        // printf widens the field where the engine cuts the number, so texts that are too long are
        // skipped. For example, 12345.68 fills width 8 completely and is left out, while width 9
        // is compared.
        if (int(std::strlen(want)) != w || want[0] != ' ') continue; // does not fit with a blank to spare
        char out[64];
        VukFormatDouble(d, out, w, n);
        ASSERT_EQ(std::string(out, std::size_t(w)), want) << d << " " << w << " " << n;
    }
}

} // namespace
