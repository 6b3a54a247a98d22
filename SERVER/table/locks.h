// Record, file, append, memo and index locks.
//
// Every lock lives in the server-wide lock table (gpstLockTable) and stands
// in one queue: each open table has a table queue (append locks first, then
// record locks by record number, a file lock last) and a memo queue, each
// index file an index queue. A table shared with other xBase programs also
// gets a byte-range lock on the file at the offsets those programs use,
// chosen by the table's locking mode, so their locks and ours exclude each
// other in both directions.
//
// gcsLockTable guards the lock table, its free list, the counters and every
// queue. Record and file locks make one byte-range attempt while holding it
// and never wait; append, memo and index locks test their queue under it and
// wait outside it. Every wait ends early when the connection's abort flag is
// set, when the server leaves the running state, or when the configured wait
// limit passes, with LOCK_NOT_AVAILABLE.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/file.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

// ---- lock modes (LOCK_ENTRY::ucMode) -------------------------------------------

inline constexpr std::uint8_t LOCK_MODE_FREE = 0;
inline constexpr std::uint8_t LOCK_MODE_INDEX_READ = 1;
inline constexpr std::uint8_t LOCK_MODE_INDEX_WRITE = 2;
inline constexpr std::uint8_t LOCK_MODE_MEMO = 3;
inline constexpr std::uint8_t LOCK_MODE_APPEND = 4;
inline constexpr std::uint8_t LOCK_MODE_RECORD = 5;
inline constexpr std::uint8_t LOCK_MODE_FILE = 6;
// Passing states of an index lock in locking mode 5.
inline constexpr std::uint8_t LOCK_MODE_READER_GATE = 7;   // a reader passing the writers' gate
inline constexpr std::uint8_t LOCK_MODE_WRITER_GATE = 8;   // a writer holding out for the gate
inline constexpr std::uint8_t LOCK_MODE_WRITER_DRAIN = 9;  // a writer holding the gate, taking the readers' bytes

// ---- locking modes of an open table (OPEN_TABLE::ucLockingMode) --------------

inline constexpr std::uint8_t LOCKING_SERVER_ONLY = 1;     // no byte ranges (every JXB table)
inline constexpr std::uint8_t LOCKING_CLIPPER = 2;
inline constexpr std::uint8_t LOCKING_FOXPRO = 3;
inline constexpr std::uint8_t LOCKING_OWN = 4;
inline constexpr std::uint8_t LOCKING_CLIPPER_SHARED_READ = 5;

// The locking mode as the management requests report it (1->1, 2->3, 3->2,
// 4->4, 5->5); 0 for an unknown mode.
std::uint8_t LockManagementCode(std::uint8_t ucLockingMode);

// "The lock is not available now": a refused append, an implicit record lock
// that another work area holds, a wait that was aborted. Callers pass it on
// without logging it.
inline constexpr INTERNAL_ERROR LOCK_NOT_AVAILABLE = 1024;

// Header flag bit of DBF byte 28 that switches the FoxPro offsets to the
// descending form below 0x7FFFFFFE.
inline constexpr std::uint8_t LOCK_FOX_DESCENDING_FLAG = 0x01;

// Offsets of locking mode 5's index locks.
inline constexpr std::uint32_t LOCK_GATE_OFFSET = 0xFFFEFFFFu;   // the writers' gate
inline constexpr std::uint32_t LOCK_READERS_OFFSET = 0xFFFF0000u; // first of the readers' bytes
inline constexpr std::uint32_t LOCK_READERS_LENGTH = 0x10000u;
inline constexpr std::uint32_t LOCK_READER_BYTES = 65535;         // reader bytes drawn: 0..65534
inline constexpr std::uint32_t LOCK_READER_TURNS = 20;            // every 21st reader passes the gate

// ---- byte ranges ----------------------------------------------------------------

struct LOCK_RANGE {
    std::uint32_t ulOffset;
    std::uint32_t ulLength;
};

// What the table offsets depend on.
struct LOCK_TABLE_SHAPE {
    std::uint32_t ulHeaderLength;
    std::uint32_t ulRecordLength;
    std::uint8_t ucTableFlags;     // DBF header byte 28
};

// Each returns false when the locking mode takes no byte range (mode 1, or
// an unknown mode) or when the range would not fit 32-bit offsets.
bool LockRecordRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &stShape, std::uint32_t ulRecord,
                     LOCK_RANGE *pstRange);
bool LockFileRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &stShape, LOCK_RANGE *pstRange);
bool LockAppendRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &stShape, LOCK_RANGE *pstRange);
bool LockMemoRange(std::uint8_t ucLockingMode, LOCK_RANGE *pstRange);
// Index locks: bWrite for the write lock; sOrder is the JXK order number;
// ulReaderByte (0..65534) is the reader byte of a mode-5 read lock. The
// mode-5 write lock is the gate and the readers' bytes together.
bool LockIndexRange(std::uint8_t ucLockingMode, std::uint8_t ucIndexType, std::int16_t sOrder, bool bWrite,
                    std::uint32_t ulReaderByte, LOCK_RANGE *pstRange);

// ---- lock table ---------------------------------------------------------------------

// Entries in use, the highest number in use so far and the requests refused
// because the table was full. The management counters (status_record.h,
// group MGMT_GROUP_LOCKS) follow the same claims and releases.
extern TBL_USAGE_COUNTERS gstLockCounters;

// Wait bounds. ulWaitLimitMs 0: a wait ends only by the abort flag or the
// server state. ulAppendGiveUpSeconds: an append lock of locking mode 3 gives
// up with LOCK_NOT_AVAILABLE once more than this many seconds have passed.
struct LOCK_WAIT_SETTINGS {
    std::uint32_t ulWaitLimitMs;
    std::uint32_t ulAppendGiveUpSeconds;
};
extern LOCK_WAIT_SETTINGS gstLockWaitSettings;   // {0, 2}

// The connection's trigger context (set sub-command 46), supplied by the set
// commands; null reads as 0 for every connection.
using LOCK_TRIGGER_CONTEXT_FN = std::uint32_t (*)(std::uint32_t ulConnection);
extern LOCK_TRIGGER_CONTEXT_FN gpfnLockTriggerContext;

// True when neither the table queue nor the memo queue of the open table
// holds an entry (exclusive operations check this).
bool LockQueuesEmpty(std::uint32_t ulTable);

// ---- table locks ----------------------------------------------------------------------

// Takes ulCount locks of one kind in the table queue: kind 5 (records; the
// list holds ulCount record numbers, each refused one set to 0), kind 6 (the
// file; no list) or kind 4 (the append lock; count 1, no list; waits, and
// returns LOCK_NOT_AVAILABLE when it gives up). A refused record or file lock
// is not an error: it only zeroes its number (a refused file lock zeroes
// paulRecords[0] when a list is given). Record numbers out of 1..count + 1
// after a refresh of the count: 9041. No free entry: 7007.
INTERNAL_ERROR LockAcquireTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                std::uint8_t ucKind, std::int32_t lCount, std::uint32_t *paulRecords,
                                bool *pbFileGranted = nullptr);

// The append lock an append or a header change takes on a shared table:
// waits like kind 4 above; *pbTaken false when none was needed (a table not
// shared, or the work area holds the file lock), true when taken (give it
// back with LockReleaseLocks kind 4).
INTERNAL_ERROR LockAcquireAppend(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                 bool *pbTaken);

// Releases append (4), record (5, ulCount numbers in the list, zeros
// skipped) or file (6) locks of the work area. 9008, 9005, 9041, 9050, 9051.
INTERNAL_ERROR LockReleaseLocks(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                std::uint8_t ucKind, std::int32_t lCount, const std::uint32_t *paulRecords);

// The record lock an append takes: 0 (granted, *pbGranted true when a new
// lock was taken) or LOCK_NOT_AVAILABLE when another work area holds the
// file lock or the record. bReleaseOthers: outside a transaction the work
// area's other record locks go first.
INTERNAL_ERROR LockRecordImplicit(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                  std::uint32_t ulRecord, bool bReleaseOthers, bool *pbGranted);

// Every lock of the work area in the table and memo queues (work-area close).
void LockReleaseWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable);
// The work area's record locks only.
void LockReleaseRecordLocks(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable);

// ---- memo locks -----------------------------------------------------------------------

// Locks the memo file of a shared table for one memo write (mode 3): waits
// first-in first-out. *pulEntry 0 when no lock was needed. 7007, 9009.
INTERNAL_ERROR LockAcquireMemo(std::uint32_t ulTable, std::uint32_t ulConnection, std::uint16_t usHandle,
                               std::uint8_t ucMode, std::uint32_t *pulEntry);
// Entry 0 does nothing.
INTERNAL_ERROR LockReleaseMemo(std::uint32_t ulTable, std::uint32_t ulEntry);

// ---- index locks ----------------------------------------------------------------------

// The lock state an index file keeps (the index entry holds one).
struct LOCK_INDEX_QUEUE {
    std::uint32_t ulHead = 0;
    std::uint32_t ulTail = 0;
    std::uint32_t ulReaderTurns = 0;  // mode-5 readers since the last one that passed the gate
    // Read locks of a file only this server locks (locking mode 1, not JXK)
    // are counted here instead of queued while no write lock is in the
    // queue: the count in the low bits, LOCK_WRITER_QUEUED while a write
    // lock waits or holds. A writer is granted only at a count of 0, and a
    // reader that finds the bit goes to the queue behind it, so writers
    // exclude readers as the queue alone would.
    std::atomic<std::uint32_t> ulCountedReads{0};
    LOCK_INDEX_QUEUE() = default;
    LOCK_INDEX_QUEUE(const LOCK_INDEX_QUEUE &o)
        : ulHead(o.ulHead), ulTail(o.ulTail), ulReaderTurns(o.ulReaderTurns),
          ulCountedReads(o.ulCountedReads.load(std::memory_order_relaxed))
    {
    }
    LOCK_INDEX_QUEUE &operator=(const LOCK_INDEX_QUEUE &o)
    {
        ulHead = o.ulHead;
        ulTail = o.ulTail;
        ulReaderTurns = o.ulReaderTurns;
        ulCountedReads.store(o.ulCountedReads.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};
inline constexpr std::uint32_t LOCK_WRITER_QUEUED = 0x80000000u;
// The entry number LockAcquireIndex answers for a counted read lock.
inline constexpr std::uint32_t LOCK_COUNTED_READ = 0xFFFFFFFFu;
// Whether any index lock is held or waited for on the file (queued or counted).
inline bool LockIndexQueueBusy(const LOCK_INDEX_QUEUE &q)
{
    return q.ulHead != 0 || (q.ulCountedReads.load(std::memory_order_acquire) & ~LOCK_WRITER_QUEUED) != 0;
}

// What the index locks need to know of one open index file; the index
// engine fills it from its entry.
struct LOCK_INDEX_FILE {
    LOCK_INDEX_QUEUE *pstQueue = nullptr;
    plat::File *pFile = nullptr;      // closed or null: 9009
    std::uint8_t ucLockScheme = LOCKING_SERVER_ONLY; // the owning table's locking mode
    std::uint8_t ucIndexType = 0;     // INDEX_TYPE_* of index/index_tables.h
    // False when nothing is locked: a temporary index file, an owning table
    // that is not shared, or a file not opened shared.
    bool bShared = true;
    const char *pszName = nullptr;    // for the error log
};

// Locks the index file (mode 1 read, 2 write) for one index operation;
// sOrder is the order number of a JXK file (else ignored). Waits. *pulEntry
// 0 when no lock was needed (also when the connection already holds a
// granted lock on the same JXK order), LOCK_COUNTED_READ for a counted read
// lock. 7007, 9009, LOCK_NOT_AVAILABLE.
INTERNAL_ERROR LockAcquireIndex(const LOCK_INDEX_FILE &stIndex, std::int16_t sOrder, std::uint32_t ulConnection,
                                std::uint16_t usHandle, std::uint8_t ucMode, std::uint32_t *pulEntry);
// Entry 0 does nothing.
INTERNAL_ERROR LockReleaseIndex(const LOCK_INDEX_FILE &stIndex, std::uint32_t ulEntry);

// ---- request handlers -----------------------------------------------------------------

void RddLock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 28
void RddUnlock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 29
void RddGetLockOwner(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 40
