/*
 * Drives the platform clock and its text formatters, mostly by injecting a time and comparing the
 * fields or text that come out. Wall time can be fixed, advanced or offset, while the tick count
 * has an offset of its own and must ignore the others. A few tests sleep for some milliseconds and
 * compare with slack, since real time passes between two reads. The injected state outlives a
 * single call, so the fixture resets it after each test.
 */
#include "platform/clock.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

using namespace plat;

namespace {

class ClockTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so a fixed or shifted clock does not reach
    // the next test.
    void TearDown() override { ClockReset(); }
};

// Leaves wDayOfWeek at 0, so a weekday read back from the clock must have been computed from the
// date.
SystemTime Local(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    SystemTime t{};
    t.wYear = std::uint16_t(y);
    t.wMonth = std::uint16_t(mo);
    t.wDay = std::uint16_t(d);
    t.wHour = std::uint16_t(h);
    t.wMinute = std::uint16_t(mi);
    t.wSecond = std::uint16_t(s);
    t.wMilliseconds = std::uint16_t(ms);
    return t;
}

} // namespace

static_assert(sizeof(SystemTime) == 16, "eight 16-bit fields");

TEST_F(ClockTest, TickIsMonotonicAndTheShortFormIsTheLowBits)
{
    std::uint64_t prev = GetTickCount64();
    for (int i = 0; i < 1000; ++i) {
        std::uint64_t now = GetTickCount64();
        ASSERT_GE(now, prev);
        prev = now;
    }
    std::uint64_t before = GetTickCount64();
    std::uint32_t t32 = GetTickCount();
    std::uint64_t after = GetTickCount64();
    EXPECT_GE(t32 - std::uint32_t(before), 0u);
    // Both sides are differences taken modulo 2^32, so the check also holds if the short form
    // wraps between the two reads.
    EXPECT_LE(t32 - std::uint32_t(before), std::uint32_t(after - before));
}

TEST_F(ClockTest, ShortTickWrapsAndUnsignedDifferenceStillWorks)
{
    // The offset is cleared first so that base is the plain tick from which the distance to the
    // wrap is computed.
    ClockSetTickOffset(0);
    std::uint64_t base = GetTickCount64();
    // Place the tick 10 ms before the 32-bit wrap.
    ClockSetTickOffset(std::int64_t(0x100000000ull - 10) - std::int64_t(base % 0x100000000ull));
    std::uint32_t before = GetTickCount();
    EXPECT_GE(before, 0xFFFFFFF0u);
    Sleep(30);
    std::uint32_t after = GetTickCount();
    EXPECT_LT(after, before) << "wrapped";
    // With before at 0xFFFFFFF6 and after at 20, the unsigned subtraction gives 30, the time that
    // really passed.
    std::uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 60000u);
    EXPECT_GT(GetTickCount64(), 0xFFFFFFFFull) << "the long form does not wrap";
}

TEST_F(ClockTest, PerformanceCounterRunsForward)
{
    std::int64_t f = 0, a = 0, b = 0;
    EXPECT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_GT(f, 1000);
    EXPECT_TRUE(QueryPerformanceCounter(&a));
    Sleep(5);
    EXPECT_TRUE(QueryPerformanceCounter(&b));
    // f is counts per second, so f * 4 / 1000 is 4 ms in counts, one less than the sleep.
    EXPECT_GE(b - a, f * 4 / 1000) << "5 ms measured as less than 4 ms";
}

TEST_F(ClockTest, FixedLocalTimeIsWhatLocalTimeReturns)
{
    // Monday, 7 March 2005, 13:05:09.250
    ClockSetFixedLocal(Local(2005, 3, 7, 13, 5, 9, 250));
    SystemTime t{};
    GetLocalTime(&t);
    EXPECT_EQ(t.wYear, 2005);
    EXPECT_EQ(t.wMonth, 3);
    EXPECT_EQ(t.wDay, 7);
    EXPECT_EQ(t.wDayOfWeek, 1);
    EXPECT_EQ(t.wHour, 13);
    EXPECT_EQ(t.wMinute, 5);
    EXPECT_EQ(t.wSecond, 9);
    EXPECT_EQ(t.wMilliseconds, 250);
    std::int64_t n = TimeNow();
    Sleep(2);
    EXPECT_EQ(TimeNow(), n) << "a fixed clock stands still";

    // One day and one second in milliseconds: the fixed clock goes from 7 March 13:05:09 to 8
    // March 13:05:10, and the weekday must follow.
    ClockAdvance(86400000 + 1000);
    GetLocalTime(&t);
    EXPECT_EQ(t.wDay, 8);
    EXPECT_EQ(t.wDayOfWeek, 2);
    EXPECT_EQ(t.wSecond, 10);

    char d[9], h[9];
    FormatDate8(t, d);
    FormatTime8(t, h);
    EXPECT_STREQ(d, "20050308");
    EXPECT_STREQ(h, "13:05:10");
}

TEST_F(ClockTest, FixedInstantInUtcIncludingBefore1970)
{
    // ms counts from the start of 1970 in UTC. Minus one must round down to 23:59:59.999 of the
    // day before, not towards zero; the third case is the last millisecond of a leap day.
    struct Case { std::int64_t ms; int y, mo, d, dow, h, mi, s, msec; };
    const Case cases[] = {
        {0, 1970, 1, 1, 4, 0, 0, 0, 0},
        {-1, 1969, 12, 31, 3, 23, 59, 59, 999},
        {951782400000 + 86399999, 2000, 2, 29, 2, 23, 59, 59, 999},
        {4102444800000, 2100, 1, 1, 5, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ClockSetFixed(c.ms);
        SystemTime t{};
        GetSystemTime(&t);
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(t.wYear, c.y);
        EXPECT_EQ(t.wMonth, c.mo);
        EXPECT_EQ(t.wDay, c.d);
        EXPECT_EQ(t.wDayOfWeek, c.dow);
        EXPECT_EQ(t.wHour, c.h);
        EXPECT_EQ(t.wMinute, c.mi);
        EXPECT_EQ(t.wSecond, c.s);
        EXPECT_EQ(t.wMilliseconds, c.msec);
    }
}

TEST_F(ClockTest, OffsetShiftsRealTimeAndResetRestoresIt)
{
    std::int64_t real = TimeNowMs();
    ClockSetOffset(3600000);
    std::int64_t shifted = TimeNowMs();
    // The two seconds either way allow for the time between the two reads.
    EXPECT_GE(shifted - real, 3600000 - 2000);
    EXPECT_LE(shifted - real, 3600000 + 2000);
    std::int64_t a = TimeNowMs();
    Sleep(5);
    EXPECT_GT(TimeNowMs(), a) << "a shifted clock keeps running";
    ClockReset();
    EXPECT_LE(std::llabs(TimeNow() - std::int64_t(std::time(nullptr))), 1);
}

TEST_F(ClockTest, InjectedTimeDoesNotMoveTheTick)
{
    std::uint64_t t0 = GetTickCount64();
    ClockSetFixed(0);
    EXPECT_GE(GetTickCount64(), t0);
    // About 28 hours back: a tick derived from wall time would drop below t0 here.
    ClockSetOffset(-100000000);
    EXPECT_GE(GetTickCount64(), t0);
}

TEST_F(ClockTest, CTimeAndPercentCForms)
{
    ClockSetFixedLocal(Local(2005, 3, 7, 13, 5, 9));
    char buf[kCTimeSize];
    EXPECT_STREQ(FormatCTime(TimeNow(), buf, sizeof buf), "Mon Mar  7 13:05:09 2005\n");
    // The same text the C library gives.
    std::time_t secs = std::time_t(TimeNow());
    // ctime_r writes 26 bytes: 24 characters, the newline and the NUL. It converts in the local
    // zone, as the fixed time was given, so the texts agree in whatever zone the test runs.
    char ref[64];
    ASSERT_TRUE(ctime_r(&secs, ref));
    EXPECT_STREQ(buf, ref);

    char c[64];
    EXPECT_EQ(FormatLocalTimeC(c, sizeof c), std::strlen("Mon Mar  7 13:05:09 2005"));
    EXPECT_STREQ(c, "Mon Mar  7 13:05:09 2005");
    // The text needs 25 bytes with its NUL. A short buffer yields 0 and an empty string, not a cut
    // text as FormatUpTime gives.
    char tiny[8];
    EXPECT_EQ(FormatLocalTimeC(tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "");

    ClockSetFixedLocal(Local(1999, 12, 31, 23, 59, 59));
    EXPECT_STREQ(FormatCTime(TimeNow(), buf, sizeof buf), "Fri Dec 31 23:59:59 1999\n");
}

TEST_F(ClockTest, UpTimeText)
{
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The 999-day text has 39 characters and
    // just fills the 40-byte buffer with its NUL; one more digit of days costs the final "s".
    struct Case { std::uint32_t secs; const char *text; };
    const Case cases[] = {
        {0, "0 Days 0 Hours 0 Minutes 0 Seconds"},
        {90061, "1 Days 1 Hours 1 Minutes 1 Seconds"},
        {86399, "0 Days 23 Hours 59 Minutes 59 Seconds"},
        {86399999u, "999 Days 23 Hours 59 Minutes 59 Seconds"},
        // From 1000 days on the longest texts no longer fit the field: they
        // are cut, never written past it.
        {86486399u, "1000 Days 23 Hours 59 Minutes 59 Second"},
        {0xFFFFFFFFu, "49710 Days 6 Hours 28 Minutes 15 Second"},
    };
    for (const Case &c : cases) {
        char buf[40]; // the width of the status record's field
        std::size_t n = FormatUpTime(c.secs, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, std::strlen(c.text));
    }
    char small[10];
    // The result is the number of characters stored, 9 plus the NUL in 10 bytes, not the length
    // the whole text would need.
    EXPECT_EQ(FormatUpTime(90061, small, sizeof small), 9u);
    EXPECT_STREQ(small, "1 Days 1 ");
}
