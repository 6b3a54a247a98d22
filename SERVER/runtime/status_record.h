// The 267-byte MGMT_STATUS_RECORD that the service thread writes to the
// management pipe once a second, and the usage counters it shows. The
// record is packed and little-endian; the configuration utility reads it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MGMT_STATUS_RECORD_SIZE = 267;

// Field offsets.
inline constexpr std::size_t MSR_COUNTERS = 0;        // six groups of four u32
inline constexpr std::size_t MSR_OPERATIONS = 96;
inline constexpr std::size_t MSR_ERRORS = 100;
inline constexpr std::size_t MSR_UP_TIME = 104;       // char[40]
inline constexpr std::size_t MSR_UP_TIME_SIZE = 40;
inline constexpr std::size_t MSR_RESERVED1 = 144;     // 35 blanks + NUL
inline constexpr std::size_t MSR_RESERVED2 = 180;     // 11 bytes
inline constexpr std::size_t MSR_RESERVED3 = 191;     // 5 blanks + NUL
inline constexpr std::size_t MSR_RESERVED4 = 197;     // 13 bytes, zero
inline constexpr std::size_t MSR_VERSION = 210;       // 12 bytes, blank-padded
inline constexpr std::size_t MSR_RESERVED5 = 222;     // 12 blanks + NUL
inline constexpr std::size_t MSR_ANSI_NAME = 235;     // char[11]
inline constexpr std::size_t MSR_OEM_NAME = 246;      // char[9]
inline constexpr std::size_t MSR_WORKERS_BUSY = 255;
inline constexpr std::size_t MSR_WORKERS_BUSY_MAX = 259;
inline constexpr std::size_t MSR_THREADS = 263;
static_assert(MSR_THREADS + 4 == MGMT_STATUS_RECORD_SIZE, "status record is 267 bytes");

// Counter groups in record order.
enum MGMT_COUNTER_GROUP : std::uint32_t
{
    MGMT_GROUP_CONNECTIONS = 0,
    MGMT_GROUP_USERS = 1,
    MGMT_GROUP_WORKAREAS = 2,
    MGMT_GROUP_TABLES = 3,
    MGMT_GROUP_INDEXES = 4,
    MGMT_GROUP_LOCKS = 5,
    MGMT_GROUP_COUNT = 6
};

// In use, highest in use since start and rejected for lack of room; kept by
// the units that claim the entries. Read without locks by the status loop.
struct MGMT_USAGE_COUNTER
{
    std::atomic<std::uint32_t> ulInUse{0};
    std::atomic<std::uint32_t> ulHighest{0};
    std::atomic<std::uint32_t> ulRejected{0};
};
extern MGMT_USAGE_COUNTER gastStatusCounters[MGMT_GROUP_COUNT];
// Operations served and worker counters are the request queue's
// (request_queue.h); internal errors logged is counted here.
extern std::atomic<std::uint32_t> gulStatusErrors;

// Claims one entry of a group: raises in-use and, when passed, highest.
void StatusCountClaim(MGMT_COUNTER_GROUP eGroup);
// Releases one entry of a group (never below 0).
void StatusCountRelease(MGMT_COUNTER_GROUP eGroup);
void StatusCountReject(MGMT_COUNTER_GROUP eGroup);

// What does not change after start-up.
struct MGMT_STATUS_FIXED
{
    std::uint32_t aulConfigured[MGMT_GROUP_COUNT]; // table size - 1; users: configured user count
    std::uint32_t ulThreads;
    const char *pszVersion;   // up to 12 characters
    const char *pszAnsiName;  // up to 10 characters
    const char *pszOemName;   // up to 8 characters
};

// What the status loop copies each second.
struct MGMT_STATUS_LIVE
{
    std::uint32_t aulInUse[MGMT_GROUP_COUNT];
    std::uint32_t aulHighest[MGMT_GROUP_COUNT];
    std::uint32_t aulRejected[MGMT_GROUP_COUNT];
    std::uint32_t ulOperations;
    std::uint32_t ulErrors;
    std::uint32_t ulWorkersBusy;
    std::uint32_t ulWorkersBusyMax;
};

// Zeroes the record and fills the parts that do not change.
void StatusInitRecord(std::uint8_t *pucRecord, const MGMT_STATUS_FIXED &stFixed);
// "%lu Days %lu Hours %lu Minutes %lu Seconds" into a 40-byte field.
void StatusFormatUpTime(std::uint32_t ulSeconds, char *pszOut, std::size_t cbOut);
// Copies the live counters and the up time into the record.
void StatusUpdateRecord(std::uint8_t *pucRecord, const MGMT_STATUS_LIVE &stLive, std::uint32_t ulUpSeconds);
// Snapshot of the global counters.
void StatusReadCounters(MGMT_STATUS_LIVE *pstLive);
