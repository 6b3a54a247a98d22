// The watch dog thread: the server's housekeeping at a fixed tick (idle,
// released and partial connections, the statistics log, flushing changed
// files, retired blocks, today's date, the alias file).
#pragma once
#include <cstdint>

#include "SERVER/runtime/errors.h"

// Tick and limits as the configuration gives them.
struct WATCHDOG_TIMING {
    std::uint32_t ulTickMs;            // 10,000, or FLUSH_FREQUENCY when 1 to 9,999
    std::uint32_t ulLanIdleTicks;      // CLIENT_TIMEOUT / 10,000
    std::uint32_t ulInternetIdleTicks; // INTERNET_CLIENT_TIMEOUT / 10,000
    bool fFlush;                       // FLUSH_FREQUENCY is not 0
};
// Every tick counts as this many milliseconds for the idle limits and the
// partial time, whatever its real length.
inline constexpr std::uint32_t WATCHDOG_NOMINAL_TICK_MS = 10000;
// Ticks between two readings of today's date count up to this.
inline constexpr std::uint32_t WATCHDOG_DATE_PERIOD_MS = 300000;
// How often freed heap pages go back to the system: the allocator would keep
// what bursts of large blocks (sorts, read-ahead buffers, replies) left.
inline constexpr std::uint32_t WATCHDOG_TRIM_PERIOD_MS = 60000;
// Waiting for a closed TCP peer's request logs once per this much time.
inline constexpr std::uint32_t WATCHDOG_ABORT_LOG_MS = 1800000;

WATCHDOG_TIMING LoginWatchDogTiming(std::uint32_t ulFlushFrequency, std::uint32_t ulClientTimeout,
                                    std::uint32_t ulInternetClientTimeout);

// Thread main: takes part in the start hand-shake, then does its rounds
// until the server stops.
void LoginWatchDogThread();

// Name of the statistics log, at the root of the current drive.
inline constexpr const char *WATCHDOG_STAT_LOG = "\\JEX_STAT.LOG";
// Appends one dump (time stamp of ullUnixSeconds, local time) to the
// statistics log. A log that cannot be opened is skipped: returns 0 then
// too, or the Win32 error of a failed write.
std::uint32_t LoginWriteStatistics(std::int64_t llUnixSeconds);
// The text of one dump, as LoginWriteStatistics appends it; *pulLength
// receives its length. pszOut holds at least 9 x 260 bytes.
inline constexpr std::uint32_t WATCHDOG_STAT_LINE_SIZE = 260;
void LoginFormatStatistics(std::int64_t llUnixSeconds, char *pszOut, std::uint32_t cbOut, std::uint32_t *pulLength);

// Whether a dump is due at llNow (server clock seconds); when it is, the
// next one is set STAT_DUMP minutes later. *pllNext 0 means at once.
bool LoginStatisticsDue(std::int64_t llNow, std::uint32_t ulStatDump, std::int64_t *pllNext);

// Today's date as the table code stamps it into DBF headers: year - 1900,
// month 1 to 12, day of the month. Kept by the watch dog; read without a
// lock (one word).
void LoginGetToday(std::uint8_t aucDate[3]);
// Reads the date now (start of the watch dog, tests).
void LoginRefreshToday();

// Blocks that a set command replaces and other threads may still read: put
// on the pending list under gcsDictionaries; the watch dog frees them one
// full tick later at the earliest. pvBlock comes from MemAlloc.
void LoginRetireBlock(void *pvBlock);
// Frees what is still retired (stop sequence, tests).
void LoginFreeRetiredBlocks();
