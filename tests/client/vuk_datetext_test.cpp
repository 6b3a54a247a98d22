// Typed dates and time stamps: every date format of the engine's examples
// (and the other orders and separators of the same shapes) formats and
// reads back every year from 1 to 9999; time stamps read back their day and
// milliseconds; bad dates are refused with the engine's code and text.
// Days are checked against the standard library's calendar.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_datetext.h"
#include "client/vuk_task.h"
#include "expr/exp_convert.h"
#include "civil_dates.h"

namespace {

using namespace std::chrono;

// Each test sets a date format, and where needed an epoch, on the shared task object, then formats
// or parses with a null first argument so that these settings apply. The round trips go from an
// eight-digit date to the shown text and back, for days that DaysOf picks and formats that Formats
// builds. Time stamps add a time of day and are compared as a day number and milliseconds. The
// fixture saves format and epoch before a test and restores them afterwards, so changes do not
// leak into the next one.
double ChronoJulian(int y, unsigned m, unsigned d) { return civil::Julian(y, m, d); }
std::string DateText(int y, unsigned m, unsigned d) { return civil::Text(y, m, d); }

class DateTexts : public testing::Test {
protected:
    void SetUp() override
    {
        JexClearLastError();
        task_ = VukGetTaskObject();
        ASSERT_NE(task_, nullptr);
        // The whole field is copied as bytes, not as a string, because one test fills it without a
        // NUL.
        std::memcpy(savedFormat_, task_->szDateFormat, sizeof savedFormat_);
        savedEpoch_ = task_->usEpoch;
    }
    void TearDown() override
    {
        std::memcpy(task_->szDateFormat, savedFormat_, sizeof savedFormat_);
        task_->usEpoch = savedEpoch_;
        JexClearLastError();
    }
    CTASK *task_ = nullptr;
    char savedFormat_[VUK_DATE_FORMAT_SIZE] = {};
    std::uint16_t savedEpoch_ = 0;
};

// The days of each year that the round trips use: the end of February and
// one more day picked at random (first and last days of every year are in
// the conversion tests).
std::vector<std::string> DaysOf(int y, std::mt19937 &rng)
{
    // Decides whether February ends on the 28th or 29th, by the rule of 4, 100 and 400: 1900 has
    // 28 days, 2000 has 29.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    std::uniform_int_distribution<unsigned> month(1, 12), day(1, 31);
    unsigned m = month(rng), d = day(rng);
    const unsigned len[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A random 31 in a shorter month is pulled back to its last day, so 31 April becomes 30 April.
    // The table counts from 0, hence m - 1.
    d = std::min(d, len[m - 1]);
    return {DateText(y, 2, leap ? 29 : 28), DateText(y, m, d)};
}

std::vector<std::string> Formats(bool bCentury)
{
    std::vector<std::string> v;
    const std::string y = bCentury ? "CCYY" : "YY";
    // Three orders times three separators give nine formats. With a full year two more follow, one
    // with a doubled separator and one with the year in the middle.
    const std::string parts[3][3] = {{"MM", "DD", y}, {"DD", "MM", y}, {y, "MM", "DD"}};
    for (const auto &p : parts)
        for (const char *sep : {"/", ".", "-"}) v.push_back(p[0] + sep + p[1] + sep + p[2]);
    if (bCentury) {
        v.push_back("CCYY-MM--DD"); // eleven characters, the longest the engine allows
        v.push_back("MM/CCYY/DD");
    }
    return v;
}

TEST_F(DateTexts, FullYearFormatsRoundTripEveryYear)
{
    // A fixed seed makes the random days the same on each run, so a failure can be repeated.
    std::mt19937 rng(9999);
    for (const std::string &f : Formats(true)) {
        ASSERT_EQ(task_->SetDateFormat(f.c_str()), 0u) << f;
        for (int y = 1; y <= 9999; ++y) {
            for (const std::string &d : DaysOf(y, rng)) {
                char acShown[VUK_DATE_TEXT_SIZE], acBack[9];
                ASSERT_EQ(VukFormatDate(nullptr, d.c_str(), acShown), 0u);
                // The shown text is as long as its format because the parts are padded with zeros:
                // year 1 appears as 0001 under CCYY.
                ASSERT_EQ(std::strlen(acShown), f.size()) << f;
                ASSERT_EQ(VukParseDate(nullptr, acShown, std::uint32_t(std::strlen(acShown)), acBack), 0u);
                ASSERT_EQ(std::string(acBack), d) << f << " shown as " << acShown;
            }
        }
    }
}

TEST_F(DateTexts, TwoDigitYearsReadBackInTheEpochsCentury)
{
    std::mt19937 rng(1);
    // The epoch is set at most 99 years before the date, which keeps the year inside the hundred
    // years from the epoch on. With year 2026 and offset 40 the epoch is 1986, the window runs to
    // 2085, and "26" can mean just 2026. For early years the epoch stops at 0, and the year is
    // then below 99, still inside.
    std::uniform_int_distribution<int> offset(0, 99);
    for (const std::string &f : Formats(false)) {
        ASSERT_EQ(task_->SetDateFormat(f.c_str()), 0u) << f;
        for (int y = 1; y <= 9999; ++y) {
            // Any epoch whose hundred years hold the date.
            task_->usEpoch = std::uint16_t(std::max(0, y - offset(rng)));
            for (const std::string &d : DaysOf(y, rng)) {
                char acShown[VUK_DATE_TEXT_SIZE], acBack[9];
                ASSERT_EQ(VukFormatDate(nullptr, d.c_str(), acShown), 0u);
                ASSERT_EQ(VukParseDate(nullptr, acShown, std::uint32_t(std::strlen(acShown)), acBack), 0u);
                ASSERT_EQ(std::string(acBack), d) << f << " epoch " << task_->usEpoch << " shown as " << acShown;
            }
        }
    }
}

TEST_F(DateTexts, ExamplesOfTheEngine)
{
    // With epoch 1950 the year 49 lies before the window's start and moves to 2049, while 50 is
    // 1950 itself. Under a four-digit format a typed 199 is taken as the year 199. An empty text
    // is no error and gives eight zeros.
    struct {
        const char *format;
        std::uint16_t epoch;
        const char *typed;
        const char *date;
    } cases[] = {
        {"MM/DD/YY", 1950, "1/2/49", "20490102"},
        {"MM/DD/YY", 1950, "1/2/50", "19500102"},
        {"dd.mm.yyyy", 1900, "24.12.2026", "20261224"},
        {"CCYY-MM-DD", 1900, "  2026-12-24  ", "20261224"},
        {"MM/DD/CCYY", 1900, "12/24/199", "01991224"},
        {"MM/DD/CCYY", 1900, "", "00000000"},
        // Only 24 characters are read: the year beyond them is not, and a
        // missing year takes the epoch's century.
        {"MM/DD/CCYY", 1900, "12/24/                  2026", "19001224"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(task_->SetDateFormat(c.format), 0u) << c.format;
        task_->usEpoch = c.epoch;
        char ac[9];
        ASSERT_EQ(VukParseDate(nullptr, c.typed, std::uint32_t(std::strlen(c.typed)), ac), 0u);
        EXPECT_STREQ(ac, c.date) << c.format << " " << c.typed;
    }
    // An eleven-character format keeps its last character.
    ASSERT_EQ(task_->SetDateFormat("CCYY-MM--DD"), 0u);
    char acShown[VUK_DATE_TEXT_SIZE];
    ASSERT_EQ(VukFormatDate(nullptr, "20261224", acShown), 0u);
    EXPECT_STREQ(acShown, "2026-12--24");
}

// The bytes go straight into the task's field, past SetDateFormat. All three calls must answer
// 5005, and the last error is cleared between them so that one refusal cannot affect the next.
TEST_F(DateTexts, AFormatWithoutItsEndIsAnInternalError)
{
    // Twelve characters and no NUL: never read past the field.
    std::memcpy(task_->szDateFormat, "MM/DD/CCYY//", VUK_DATE_FORMAT_SIZE);
    char acShown[VUK_DATE_TEXT_SIZE], ac[9];
    EXPECT_EQ(VukFormatDate(nullptr, "20260101", acShown), 5005u);
    JexClearLastError();
    EXPECT_EQ(VukParseDate(nullptr, "01/01/2026", 10, ac), 5005u);
    std::uint32_t j = 1, ms = 1;
    JexClearLastError();
    EXPECT_EQ(VukParseTimeStamp(nullptr, "01/01/2026 10:00", 16, &j, &ms), 5005u);
}

TEST_F(DateTexts, TimeStampsReadBackTheirDayAndMilliseconds)
{
    std::mt19937 rng(86400);
    // The upper bound is the last millisecond of a day: 24 * 3600 * 1000 - 1.
    std::uniform_int_distribution<std::uint32_t> millis(0, 86399999);
    for (const char *f : {"MM/DD/CCYY", "DD.MM.CCYY", "CCYY-MM-DD"}) {
        ASSERT_EQ(task_->SetDateFormat(f), 0u);
        for (int y = 1; y <= 9999; ++y) {
            for (const std::string &d : DaysOf(y, rng)) {
                const std::uint32_t ms = millis(rng);
                char acDate[VUK_DATE_TEXT_SIZE], acTime[32];
                ASSERT_EQ(VukFormatDate(nullptr, d.c_str(), acDate), 0u);
                // Either form of the time: 24 hours with milliseconds, or
                // the 12-hour clock of the expression engine.
                std::string text = acDate;
                std::uint32_t expect = ms;
                // Odd values take the 24-hour form and even ones the 12-hour form, so both get
                // about half of the days. The 12-hour text has no milliseconds, so the expected
                // value is cut to whole seconds: 45296789 is written 12:34:56.789 and comes back
                // whole, while 45296788 comes back as 45296000.
                if (ms % 2) {
                    std::snprintf(acTime, sizeof acTime, " %02u:%02u:%02u.%03u", ms / 3600000, ms / 60000 % 60,
                                  ms / 1000 % 60, ms % 1000);
                } else {
                    ConvMillisToTimeText(ms, acTime);
                    text += ' ';
                    expect = ms / 1000 * 1000;
                }
                text += acTime;
                std::uint32_t j = 0, got = 0;
                ASSERT_EQ(VukParseTimeStamp(nullptr, text.c_str(), std::uint32_t(text.size()), &j, &got), 0u) << text;
                // The day is an eight-digit text, so year, month and day are cut out at positions
                // 0, 4 and 6.
                const int yy = std::stoi(d.substr(0, 4));
                const unsigned mm = unsigned(std::stoi(d.substr(4, 2))), dd = unsigned(std::stoi(d.substr(6, 2)));
                ASSERT_EQ(double(j), ChronoJulian(yy, mm, dd)) << text;
                ASSERT_EQ(got, expect) << text;
            }
        }
    }
}

TEST_F(DateTexts, BadTimeStampsAreRefusedWithTheEnginesCode)
{
    ASSERT_EQ(task_->SetDateFormat("MM/DD/CCYY"), 0u);
    // A month or day of zero gets one message, and a part beyond its range gets the other. Texts
    // without a date are accepted as day 0. The accepted leap day is 2451545, the number of 1
    // January 2000, plus 59.
    struct {
        const char *text;
        const char *why; // null: accepted
        std::uint32_t julian;
    } cases[] = {
        {"13/01/2000 10:00", "Converted to negative julian date.", 0},
        {"02/30/2000 10:00", "Converted to negative julian date.", 0},
        {"02/29/1900", "Converted to negative julian date.", 0},
        {"00/10/2000 10:00", "Date won't convert to julian.", 0},
        {"12/00/2000", "Date won't convert to julian.", 0},
        {"02/29/2000 23:59:59.999", nullptr, 2451604},
        {"", nullptr, 0},
        {"no date at all", nullptr, 0},
    };
    for (const auto &c : cases) {
        JexClearLastError();
        // Both results start at 7, so the zeros expected after a refusal must have been stored by
        // the call.
        std::uint32_t j = 7, ms = 7;
        const std::uint32_t e = VukParseTimeStamp(nullptr, c.text, std::uint32_t(std::strlen(c.text)), &j, &ms);
        if (!c.why) {
            EXPECT_EQ(e, 0u) << c.text;
            EXPECT_EQ(j, c.julian) << c.text;
            continue;
        }
        EXPECT_EQ(e, 5095u) << c.text;
        EXPECT_EQ(j, 0u);
        EXPECT_EQ(ms, 0u);
        std::uint32_t code = 0;
        char msg[400];
        // Goes in as the size of the buffer and comes back as the length of the message, which is
        // why the text is built from msg and n.
        std::uint16_t n = sizeof msg;
        JexGetLastError(&code, msg, &n);
        EXPECT_EQ(code, 5095u);
        // The reason is searched for inside the message, since the stored error text may hold more
        // than the reason.
        EXPECT_NE(std::string(msg, n).find(c.why), std::string::npos) << msg;
    }
}

} // namespace
