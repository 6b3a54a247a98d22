// Shared parts of the lock units (lock_queue.cpp, lock_waits.cpp, locks.cpp,
// lock_requests.cpp): lock-table entries, their queues, single byte-range
// attempts and the waits the table-level locks call. Not for other code: the
// public interface is table/locks.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/file.h"
#include "table/locks.h"
#include "runtime/service.h"
#include "table/table_tables.h"
#include "table/table_util.h"

namespace lockq {

// A queue: head and tail entry numbers of an open table's table or memo
// queue, or of an index file's queue.
struct QueueRef {
    std::uint32_t *pulHead;
    std::uint32_t *pulTail;
};

inline LOCK_ENTRY &Entry(std::uint32_t n) { return gpstLockTable[n]; }
inline bool ValidEntry(std::uint32_t n) { return gpstLockTable && n != 0 && n < gulLockTableSize; }

OPEN_TABLE *Table(std::uint32_t ulTable);
// The work area a holder's (connection, handle) names, without logging (0 or null when none).
std::uint32_t WorkAreaNumber(std::uint32_t ulConnection, std::uint16_t usHandle);
WORK_AREA *WorkArea(std::uint32_t ulConnection, std::uint16_t usHandle);

LOCK_TABLE_SHAPE Shape(const OPEN_TABLE &t);
QueueRef TableQueue(OPEN_TABLE &t);
QueueRef MemoQueue(OPEN_TABLE &t);

// Entry handling and queues; callers hold gcsLockTable.
INTERNAL_ERROR TakeEntry(std::uint32_t ulConnection, const char *pszName, std::uint32_t *pn);
void FreeEntry(std::uint32_t n);
void QueueInsertAfter(QueueRef q, std::uint32_t ulPrev, std::uint32_t n);
void QueueAppend(QueueRef q, std::uint32_t n);
bool QueueRemove(QueueRef q, std::uint32_t n);
bool SameRecordHeldByOther(QueueRef q, std::uint32_t n, std::uint32_t ulRecord);

// The release signal of memo and index queues. Their waiters for a lock held
// inside this server read the generation under gcsLockTable with their queue
// test, then wait outside it until it changes; whoever removes an entry of a
// memo or index queue raises it (under gcsLockTable).
// ucGranted of a waiting entry that a work-area close took out of its
// queue: the waiting thread owns it from then on and frees it itself, so
// the entry is never reused under a thread that still waits on it.
constexpr std::uint8_t LOCK_TAKEN_AWAY = 2;

std::uint64_t ReleaseGeneration();
void SignalRelease();
void WaitRelease(std::uint64_t ullSeen, std::uint32_t ulMaxMs);

// One attempt at a byte range: 0 locked, LOCK_NOT_AVAILABLE held by someone,
// or the logged system error.
INTERNAL_ERROR TryRange(plat::File *pFile, const LOCK_RANGE &r, std::uint32_t ulConnection, const char *pszName);
void ReleaseRange(plat::File *pFile, const LOCK_RANGE &r, std::uint32_t ulConnection, const char *pszName);
// Unlocks what a record or file entry holds on the table file; the entry is
// already out of the queue.
void UnlockTableEntry(OPEN_TABLE &t, const LOCK_ENTRY &e);

// A memo or index queue and what its byte ranges need.
struct WaitTarget {
    QueueRef q;
    plat::File *pFile;
    std::uint8_t ucScheme;     // locking mode
    bool bIndex;
    std::uint8_t ucIndexType;
    std::uint32_t *pulReaderTurns;
    const char *pszName;
    // The counted read locks of an index file that has them (else null).
    std::atomic<std::uint32_t> *pulCountedReads = nullptr;
};

WaitTarget MemoTarget(OPEN_TABLE &t);
// Unlocks what a memo or index entry holds; bGranted: the entry was held (a
// waiting entry holds at most the gate). Caller holds gcsLockTable.
void UnlockQueued(const WaitTarget &w, const LOCK_ENTRY &e, bool bGranted);
// Append lock: the head of the table queue among the append locks, then the
// append byte (when the locking mode has one); waits. With pbTaken, a file
// lock of the same work area at the head serves instead (0, *pbTaken false);
// *pbTaken true when the append lock was taken.
INTERNAL_ERROR AcquireAppend(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle,
                             bool *pbTaken = nullptr);

struct AppendWaiter;
// The doorbells an append release rings, kept until the caller has left
// gcsLockTable (a ring is a system call, and the section is server-wide).
// Declared before the section's guard, so it rings after the guard leaves;
// without one in scope a ring is made at once.
class DeferredRings {
public:
    DeferredRings();
    ~DeferredRings();
    DeferredRings(const DeferredRings &) = delete;
    DeferredRings &operator=(const DeferredRings &) = delete;

private:
    friend void Notify(AppendWaiter &w);
    static constexpr std::uint32_t kMax = 8;   // any more are rung at once
    AppendWaiter *ap_[kMax];
    std::uint32_t n_ = 0;
    DeferredRings *prev_;
};
// Takes append entry n (held or waiting) out of t's queue and frees it; a
// held lock passes to the next append in the queue. Caller holds gcsLockTable.
void RemoveAppendEntry(OPEN_TABLE &t, std::uint32_t n);

} // namespace lockq
