// Wall-clock and monotonic time.
//
// "Now" (TimeNowMs, TimeNow, GetLocalTime, GetSystemTime) can be fixed or
// shifted for tests through ClockSetFixed / ClockSetFixedLocal /
// ClockSetOffset; the monotonic tick and the performance counter always run
// with real time, apart from ClockSetTickOffset, which only moves the tick.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

// Calendar time, as the server's logs and requests take it apart.
struct SystemTime {
    std::uint16_t wYear;
    std::uint16_t wMonth;       // 1..12
    std::uint16_t wDayOfWeek;   // 0 = Sunday
    std::uint16_t wDay;         // 1..31
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// Milliseconds and seconds since 1970-01-01 UTC ("now", injectable).
std::int64_t TimeNowMs();
std::int64_t TimeNow();

void GetLocalTime(SystemTime *out);
void GetSystemTime(SystemTime *out);
// The local or UTC calendar time of a given instant (milliseconds since 1970).
void TimeToLocal(std::int64_t unixMs, SystemTime *out);
void TimeToUtc(std::int64_t unixMs, SystemTime *out);

// Milliseconds since an arbitrary start, monotonic; the 32-bit form wraps
// after about 49.7 days, so compare with unsigned subtraction.
std::uint32_t GetTickCount();
std::uint64_t GetTickCount64();

// High-resolution counter (nanoseconds of the monotonic clock) and its
// frequency; both always succeed.
bool QueryPerformanceCounter(std::int64_t *count);
bool QueryPerformanceFrequency(std::int64_t *frequency);

// ---- text forms ---------------------------------------------------------
// ctime form of an instant in seconds, local time:
// "Mon Mar  7 13:05:09 2005\n" (26 bytes with the NUL). Returns buf.
inline constexpr std::size_t kCTimeSize = 26;
char *FormatCTime(std::int64_t unixSeconds, char *buf, std::size_t size);
// strftime %c of the local time now, in the C locale's form
// ("Mon Mar  7 13:05:09 2005"). Returns the length written (0 if too small).
std::size_t FormatLocalTimeC(char *buf, std::size_t size);
// "YYYYMMDD" and "HH:MM:SS" (8 characters each, plus a NUL).
void FormatDate8(const SystemTime &t, char out[9]);
void FormatTime8(const SystemTime &t, char out[9]);
// "%u Days %u Hours %u Minutes %u Seconds" of a number of seconds.
// Returns the length written; the text is cut (and NUL-terminated) to fit.
std::size_t FormatUpTime(std::uint32_t seconds, char *buf, std::size_t size);

// ---- tests ----------------------------------------------------------------
// Freeze "now" at an instant (milliseconds since 1970 UTC).
void ClockSetFixed(std::int64_t unixMs);
// Freeze "now" at the instant whose local time is t (wDayOfWeek ignored).
void ClockSetFixedLocal(const SystemTime &t);
// Move a frozen "now" forward (no effect while not frozen).
void ClockAdvance(std::int64_t ms);
// Let "now" run with real time shifted by ms.
void ClockSetOffset(std::int64_t ms);
// Shift the monotonic tick (to test 32-bit wrap-around).
void ClockSetTickOffset(std::int64_t ms);
// Back to real time.
void ClockReset();

} // namespace plat
