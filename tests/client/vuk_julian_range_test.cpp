// A day number that no date of the years 1 to 9999 has (a damaged date
// field, or a caller's number) reads as a blank date, as 0 does; the first
// and last days of that range still read as their dates (the standard
// library's calendar says which numbers they are).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "civil_dates.h"
#include "client/vuk_convert.h"

namespace {

struct JulianCase {
    const char *pszName;
    double dJulian;
    const char *pszText;
};

const double kFirst = civil::Julian(1, 1, 1);
const double kLast = civil::Julian(9999, 12, 31);

const JulianCase kCases[] = {
    {"FirstDay", kFirst, "00010101"},
    {"LastDay", kLast, "99991231"},
    {"LastDayAtNoon", kLast + 0.5, "99991231"},
    {"DayBeforeTheFirst", kFirst - 1, "        "},
    {"DayAfterTheLast", kLast + 1, "        "},
    {"Negative", -5, "        "},
    {"LargestUnsignedField", 4294967295.0, "        "},
    {"Huge", 1e300, "        "},
    {"Infinite", std::numeric_limits<double>::infinity(), "        "},
    {"NotANumber", std::nan(""), "        "},
};

class JulianText : public testing::TestWithParam<JulianCase> {};

TEST_P(JulianText, ReadsTheDateOrBlanks)
{
    char out[9] = {};
    VukJulianToDateText(out, GetParam().dJulian);
    EXPECT_EQ(std::string(out, 8), GetParam().pszText);
}

INSTANTIATE_TEST_SUITE_P(Days, JulianText, testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
