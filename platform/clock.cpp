/*
 * Supplies wall-clock time, monotonic ticks and their text forms on top of the POSIX clocks.
 * Wall-clock reads go through TimeNowMs, which picks real, frozen or shifted time from shared
 * atomics; the calendar functions then split that instant into seconds and milliseconds and let
 * the C library do the zone work. Ticks and the performance counter come from the monotonic clock
 * instead, so freezing or shifting the wall clock leaves them alone. The formatters use fixed
 * English names and write into the caller's buffer.
 */
#include "platform/clock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace plat {

namespace {

enum ClockMode : int { kReal = 0, kFixed = 1, kShifted = 2 };

std::atomic<int> gMode{kReal};
std::atomic<std::int64_t> gValue{0};      // fixed instant or shift, by mode
std::atomic<std::int64_t> gTickShift{0};

std::int64_t RealNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Floor division, so that instants before 1970 still split correctly.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    // C++ division truncates toward zero, so a nonzero remainder with differing signs needs one
    // step down: -1 / 1000 gives 0 and becomes -1.
    std::int64_t q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// struct tm counts years from 1900 and months from 0, while SystemTime holds the full year and
// months from 1.
void FromTm(const std::tm &tm, int ms, SystemTime *out)
{
    out->wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
    out->wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
    out->wDay = static_cast<std::uint16_t>(tm.tm_mday);
    out->wHour = static_cast<std::uint16_t>(tm.tm_hour);
    out->wMinute = static_cast<std::uint16_t>(tm.tm_min);
    out->wSecond = static_cast<std::uint16_t>(tm.tm_sec);
    out->wMilliseconds = static_cast<std::uint16_t>(ms);
}

const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon Mar  7 13:05:09 2005", independent of the process locale.
int FormatCForm(const std::tm &tm, char *buf, std::size_t size)
{
    // An out-of-range weekday or month falls back to the first name, so the name arrays are not
    // read past their ends.
    int wd = (tm.tm_wday >= 0 && tm.tm_wday < 7) ? tm.tm_wday : 0;
    int mo = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0;
    return std::snprintf(buf, size, "%s %s %2d %02d:%02d:%02d %d", kDayNames[wd], kMonthNames[mo], tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

} // namespace

std::int64_t TimeNowMs()
{
    // The acquire load pairs with the release stores in the setters: a reader that sees a newly
    // set mode also sees the value stored just before it.
    switch (gMode.load(std::memory_order_acquire)) {
    case kFixed: return gValue.load();
    case kShifted: return RealNowMs() + gValue.load();
    default: return RealNowMs();
    }
}

std::int64_t TimeNow() { return FloorDiv(TimeNowMs(), 1000); }

void TimeToLocal(std::int64_t unixMs, SystemTime *out)
{
    std::time_t secs = static_cast<std::time_t>(FloorDiv(unixMs, 1000));
    // Because the seconds were floored, the rest is 0 to 999 even before 1970: -1 ms splits into
    // second -1 and 999 ms.
    int ms = static_cast<int>(unixMs - std::int64_t(secs) * 1000);
    std::tm tm{};
    // If the conversion fails, the zeroed fields come out of FromTm as year 1900, month 1, day 0.
    if (!localtime_r(&secs, &tm))
        std::memset(&tm, 0, sizeof tm);
    FromTm(tm, ms, out);
}

void TimeToUtc(std::int64_t unixMs, SystemTime *out)
{
    std::time_t secs = static_cast<std::time_t>(FloorDiv(unixMs, 1000));
    int ms = static_cast<int>(unixMs - std::int64_t(secs) * 1000);
    std::tm tm{};
    if (!gmtime_r(&secs, &tm))
        std::memset(&tm, 0, sizeof tm);
    FromTm(tm, ms, out);
}

void GetLocalTime(SystemTime *out) { TimeToLocal(TimeNowMs(), out); }
void GetSystemTime(SystemTime *out) { TimeToUtc(TimeNowMs(), out); }

std::uint64_t GetTickCount64()
{
    // The shift is added in milliseconds before the 32-bit form cuts off the high bits, so a test
    // can place that form just short of its wrap.
    return static_cast<std::uint64_t>(MonotonicNs() / 1000000 + gTickShift.load());
}

std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(GetTickCount64()); }

bool QueryPerformanceCounter(std::int64_t *count)
{
    if (count)
        *count = MonotonicNs();
    return true;
}

bool QueryPerformanceFrequency(std::int64_t *frequency)
{
    // The counter is in nanoseconds, hence a frequency of one billion per second.
    if (frequency)
        *frequency = 1000000000;
    return true;
}

char *FormatCTime(std::int64_t unixSeconds, char *buf, std::size_t size)
{
    if (!buf || size == 0)
        return buf;
    std::time_t secs = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) {
        buf[0] = 0;
        return buf;
    }
    int n = FormatCForm(tm, buf, size);
    // The usual text has 24 characters, so the newline and NUL just fit in 26 bytes. In a smaller
    // buffer the newline is left out and the text stays as snprintf cut it.
    if (n >= 0 && std::size_t(n) + 1 < size) {
        buf[n] = '\n';
        buf[n + 1] = 0;
    }
    return buf;
}

std::size_t FormatLocalTimeC(char *buf, std::size_t size)
{
    if (!buf || size == 0)
        return 0;
    std::time_t secs = static_cast<std::time_t>(TimeNow());
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) {
        buf[0] = 0;
        return 0;
    }
    int n = FormatCForm(tm, buf, size);
    // Unlike FormatCTime, a cut text is thrown away: the usual 24 characters need at least 25
    // bytes, otherwise the result is empty.
    if (n < 0 || std::size_t(n) >= size) {
        buf[0] = 0;
        return 0;
    }
    return std::size_t(n);
}

void FormatDate8(const SystemTime &t, char out[9])
{
    // The remainders cap each field's width, so even out-of-range values cannot outgrow the nine
    // bytes.
    std::snprintf(out, 9, "%04u%02u%02u", unsigned(t.wYear % 10000), unsigned(t.wMonth % 100),
                  unsigned(t.wDay % 100));
}

void FormatTime8(const SystemTime &t, char out[9])
{
    std::snprintf(out, 9, "%02u:%02u:%02u", unsigned(t.wHour % 100), unsigned(t.wMinute % 100),
                  unsigned(t.wSecond % 100));
}

std::size_t FormatUpTime(std::uint32_t seconds, char *buf, std::size_t size)
{
    if (!buf || size == 0)
        return 0;
    // Each remainder drops the larger units first: 90061 seconds give 1 day, 1 hour, 1 minute and
    // 1 second.
    std::uint32_t days = seconds / 86400;
    std::uint32_t hours = seconds % 86400 / 3600;
    std::uint32_t minutes = seconds % 3600 / 60;
    std::uint32_t secs = seconds % 60;
    int n = std::snprintf(buf, size, "%u Days %u Hours %u Minutes %u Seconds", days, hours, minutes, secs);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    // snprintf returns the length the full text would have, so a cut text is reported as size - 1,
    // what the buffer really holds.
    return std::size_t(n) < size ? std::size_t(n) : size - 1;
}

void ClockSetFixed(std::int64_t unixMs)
{
    // The value must be stored before the mode, or a reader could see the frozen mode with a stale
    // instant.
    gValue.store(unixMs);
    gMode.store(kFixed, std::memory_order_release);
}

void ClockSetFixedLocal(const SystemTime &t)
{
    std::tm tm{};
    tm.tm_year = int(t.wYear) - 1900;
    tm.tm_mon = int(t.wMonth) - 1;
    tm.tm_mday = t.wDay;
    tm.tm_hour = t.wHour;
    tm.tm_min = t.wMinute;
    tm.tm_sec = t.wSecond;
    // A negative tm_isdst lets mktime work out whether daylight saving time applies at that local
    // time.
    tm.tm_isdst = -1;
    std::time_t secs = mktime(&tm);
    ClockSetFixed(std::int64_t(secs) * 1000 + t.wMilliseconds);
}

void ClockAdvance(std::int64_t ms)
{
    // In shifted mode gValue holds an offset rather than an instant, so it is changed here only
    // while frozen.
    if (gMode.load() == kFixed)
        gValue.fetch_add(ms);
}

void ClockSetOffset(std::int64_t ms)
{
    gValue.store(ms);
    gMode.store(kShifted, std::memory_order_release);
}

void ClockSetTickOffset(std::int64_t ms) { gTickShift.store(ms); }

void ClockReset()
{
    gMode.store(kReal, std::memory_order_release);
    gValue.store(0);
    gTickShift.store(0);
}

} // namespace plat
