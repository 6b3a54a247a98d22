// The rank of every critical section of the server. A thread enters sections
// in rising rank only (platform/sync.h checks it in Debug builds), so the
// order below is the one order every code path keeps. Server-wide sections
// marked plat::kLockNoWait are held for short, bounded work: no wait on an
// event, a semaphore, another thread or a peer program happens under them.
// The table of what each section guards is in SERVER/README.md.
#pragma once
#include <cstdint>

// Per-statement and transaction state, held across a whole operation.
inline constexpr std::uint16_t LOCK_RANK_SQL_STATEMENT = 10;   // SQL_STATEMENT::csStatement
// A record update holds it from its uniqueness checks to its last key change,
// across the transaction layer, the dictionary and the file sections.
inline constexpr std::uint16_t LOCK_RANK_TABLE_UPDATE = 11;    // OPEN_TABLE::pcsUpdate
inline constexpr std::uint16_t LOCK_RANK_TPS = 12;             // gcsTps
inline constexpr std::uint16_t LOCK_RANK_DICTIONARIES = 14;    // gcsDictionaries
inline constexpr std::uint16_t LOCK_RANK_VUK_SETUP = 16;       // gcsVukSetup
inline constexpr std::uint16_t LOCK_RANK_TRIGGER_AGENT = 18;   // gpcsTriggerAgent
// Each operation of a shared engine object list (trigger caches); no
// section is entered while one is held.
inline constexpr std::uint16_t LOCK_RANK_LOCKED_LIST = 19;     // CLOCKED_OBJECT_LIST::cs_

// Files and tables.
inline constexpr std::uint16_t LOCK_RANK_FILE_REGISTRY = 20;   // gcsFileRegistry
inline constexpr std::uint16_t LOCK_RANK_OPEN_FILES = 22;      // gcsOpenFiles
inline constexpr std::uint16_t LOCK_RANK_FILTER_LIST = 26;     // OPEN_TABLE::pcsFilterList
inline constexpr std::uint16_t LOCK_RANK_TABLE_HEADER = 30;    // gcsTableHeader
inline constexpr std::uint16_t LOCK_RANK_TABLE_IO = 32;        // OPEN_TABLE::csTableIo
inline constexpr std::uint16_t LOCK_RANK_MEMO_IO = 34;         // OPEN_TABLE::csMemoIo
inline constexpr std::uint16_t LOCK_RANK_INDEX_IO = 36;        // INDEX_ENTRY::pcsFileIo
inline constexpr std::uint16_t LOCK_RANK_LOCK_TABLE = 40;      // gcsLockTable

// Connections and the request road.
// The reader lock of each datagram socket (never nested).
inline constexpr std::uint16_t LOCK_RANK_DATAGRAM_RECEIVE = 46; // DATAGRAM_READER::cs
inline constexpr std::uint16_t LOCK_RANK_DATAGRAM_LOGIN = 47;   // gcsDatagramLogin
// One connection's datagram handling; entered before the socket's reader
// lock is left, so one connection's datagrams are handled in the order they
// came.
inline constexpr std::uint16_t LOCK_RANK_DATAGRAM_SLOT = 49;   // CommSlotLock(slot)
inline constexpr std::uint16_t LOCK_RANK_USER_COUNTS = 50;     // gcsUserCounts
inline constexpr std::uint16_t LOCK_RANK_CONNECTIONS = 52;     // gcsConnections
inline constexpr std::uint16_t LOCK_RANK_REQ_QUEUE = 54;       // gcsReqQueue
inline constexpr std::uint16_t LOCK_RANK_SEND_QUEUE = 56;      // gcsSendQueue
inline constexpr std::uint16_t LOCK_RANK_SEND_NODE_POOL = 58;  // gcsSendNodePool
inline constexpr std::uint16_t LOCK_RANK_KEPT_LOGS = 60;       // gcsKeptLogs

// Innermost: taken by code that may run under any other section.
// The client engine's registry of per-thread objects.
inline constexpr std::uint16_t LOCK_RANK_VUK_REGISTRY = 67;    // gcsVukRegistry
// The client engine's handle table: claiming and freeing handle slots.
inline constexpr std::uint16_t LOCK_RANK_HANDLE_TABLE = 68;    // gcsHandleTable
inline constexpr std::uint16_t LOCK_RANK_RESOURCES = 70;       // gcsResources
inline constexpr std::uint16_t LOCK_RANK_TRACE_LOG = 72;       // gcsTraceLog
inline constexpr std::uint16_t LOCK_RANK_ASSERT = 74;          // gcsAssert
inline constexpr std::uint16_t LOCK_RANK_ERROR_LOG = 76;       // gcsErrorLog
