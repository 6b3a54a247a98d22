// The lock table's entries and their queues: taking and freeing entries,
// linking them into a table, memo or index queue, and the single byte-range
// attempts every grant makes. Callers hold gcsLockTable.
#include "table/lock_queue.h"

#include "client/error_codes.h"
#include "platform/lasterror.h"
#include "runtime/status_record.h"
#include "table/table_util.h"
#include "table/work_area.h"

TBL_USAGE_COUNTERS gstLockCounters = {};

namespace lockq {

OPEN_TABLE *Table(std::uint32_t ulTable)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize)
        return nullptr;
    return &gpstFileTable[ulTable];
}

// The work area a holder's (connection, handle) names, without logging: a
// lock entry may outlive nothing, but the lookups here must never fail loudly.
std::uint32_t WorkAreaNumber(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u || !u->pulHandleArray || usHandle == 0 || usHandle >= u->usHandleCapacity)
        return 0;
    const std::uint32_t n = u->pulHandleArray[usHandle];
    if (!gpstWorkAreaTable || n == 0 || n >= gulWorkAreaTableSize)
        return 0;
    return n;
}

WORK_AREA *WorkArea(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    const std::uint32_t n = WorkAreaNumber(ulConnection, usHandle);
    return n ? &gpstWorkAreaTable[n] : nullptr;
}

LOCK_TABLE_SHAPE Shape(const OPEN_TABLE &t) { return {t.ulHeaderLength, t.ulRecordLength, t.ucTableFlags}; }

QueueRef TableQueue(OPEN_TABLE &t) { return {&t.ulLockQueueHead, &t.ulLockQueueTail}; }
QueueRef MemoQueue(OPEN_TABLE &t) { return {&t.ulMemoLockQueueHead, &t.ulMemoLockQueueTail}; }

// Entry handling; callers hold gcsLockTable.
INTERNAL_ERROR TakeEntry(std::uint32_t ulConnection, const char *pszName, std::uint32_t *pn)
{
    *pn = 0;
    const std::uint32_t n = gulFreeLockHead;
    if (!ValidEntry(n)) {
        ++gstLockCounters.ulRefused;
        StatusCountReject(MGMT_GROUP_LOCKS);
        const INTERNAL_ERROR e = ERR_TOO_MANY_LOCKS;
        LOG_ERROR(e, ulConnection, pszName);
        return e;
    }
    gulFreeLockHead = Entry(n).ulNext;
    Entry(n) = LOCK_ENTRY{};
    Entry(n).sKey = -1;
    if (++gstLockCounters.ulInUse > gstLockCounters.ulMaxUsed)
        gstLockCounters.ulMaxUsed = gstLockCounters.ulInUse;
    StatusCountClaim(MGMT_GROUP_LOCKS);
    *pn = n;
    return 0;
}

void FreeEntry(std::uint32_t n)
{
    if (!ValidEntry(n))
        return;
    Entry(n) = LOCK_ENTRY{};
    Entry(n).sKey = -1;
    Entry(n).ulNext = gulFreeLockHead;
    gulFreeLockHead = n;
    if (gstLockCounters.ulInUse == 0)
        LOG_ERROR(ERR_NEGATIVE_COUNT, 0, "lock table in-use count");
    else
        --gstLockCounters.ulInUse;
    StatusCountRelease(MGMT_GROUP_LOCKS);
}

void QueueInsertAfter(QueueRef q, std::uint32_t ulPrev, std::uint32_t n)
{
    if (ulPrev == 0) {
        Entry(n).ulNext = *q.pulHead;
        *q.pulHead = n;
    } else {
        Entry(n).ulNext = Entry(ulPrev).ulNext;
        Entry(ulPrev).ulNext = n;
    }
    if (Entry(n).ulNext == 0)
        *q.pulTail = n;
}

void QueueAppend(QueueRef q, std::uint32_t n) { QueueInsertAfter(q, *q.pulTail, n); }

// Unlinks n; false when it is not in the queue. Record and file locks lower
// their holder's lock count. Waking the waiters behind n is the caller's:
// memo and index queues raise the release signal, append locks are handed
// on (RemoveAppendEntry).
bool QueueRemove(QueueRef q, std::uint32_t n)
{
    std::uint32_t ulPrev = 0;
    std::uint32_t c = *q.pulHead;
    while (c != 0 && c != n) {
        ulPrev = c;
        c = Entry(c).ulNext;
    }
    if (c == 0)
        return false;
    const std::uint32_t ulNext = Entry(n).ulNext;
    if (ulPrev == 0)
        *q.pulHead = ulNext;
    else
        Entry(ulPrev).ulNext = ulNext;
    if (*q.pulTail == n)
        *q.pulTail = ulPrev;
    LOCK_ENTRY &e = Entry(n);
    if (e.ucGranted && (e.ucMode == LOCK_MODE_RECORD || e.ucMode == LOCK_MODE_FILE)) {
        if (WORK_AREA *w = WorkArea(e.ulHolder, e.usHolderHandle); w && w->ulLockCount > 0)
            --w->ulLockCount;
    }
    e.ucGranted = 0;
    e.ulNext = 0;
    return true;
}

bool SameRecordHeldByOther(QueueRef q, std::uint32_t n, std::uint32_t ulRecord)
{
    for (std::uint32_t c = *q.pulHead; c != 0; c = Entry(c).ulNext)
        if (c != n && Entry(c).ucMode == LOCK_MODE_RECORD && Entry(c).ulTarget == ulRecord)
            return true;
    return false;
}

// Logs a failed byte-range call with the system's error; a lock violation is
// a refusal, not a failure.
INTERNAL_ERROR RangeError(std::uint32_t ulConnection, const char *pszName)
{
    plat::ErrorCode ulOs = plat::GetLastError();
    if (ulOs == 0)
        ulOs = plat::kErrInvalidFunction;
    LOG_ERROR(ulOs, ulConnection, pszName);
    return ulOs;
}

// One attempt at a byte range: 0 locked, LOCK_NOT_AVAILABLE held by someone,
// or the logged system error.
INTERNAL_ERROR TryRange(plat::File *pFile, const LOCK_RANGE &r, std::uint32_t ulConnection, const char *pszName)
{
    if (!pFile || !pFile->IsOpen()) {
        LOG_ERROR(ERR_BAD_FILE_HANDLE, ulConnection, pszName);
        return ERR_BAD_FILE_HANDLE;
    }
    if (plat::LockFile(*pFile, r.ulOffset, r.ulLength))
        return 0;
    if (plat::GetLastError() == plat::kErrLockViolation)
        return LOCK_NOT_AVAILABLE;
    return RangeError(ulConnection, pszName);
}

void ReleaseRange(plat::File *pFile, const LOCK_RANGE &r, std::uint32_t ulConnection, const char *pszName)
{
    if (!pFile || !pFile->IsOpen())
        return;   // closing the file dropped its ranges already
    if (!plat::UnlockFile(*pFile, r.ulOffset, r.ulLength))
        RangeError(ulConnection, pszName);
}

// Unlocks what a table-queue entry holds on the table file; the entry is
// already out of the queue.
void UnlockTableEntry(OPEN_TABLE &t, const LOCK_ENTRY &e)
{
    const std::uint8_t m = t.ucLockingMode;
    if (m == LOCKING_SERVER_ONLY)
        return;
    LOCK_RANGE r{};
    bool bHas = false;
    switch (e.ucMode) {
    case LOCK_MODE_RECORD:
        if (SameRecordHeldByOther(TableQueue(t), 0, e.ulTarget))
            return;   // the byte stays locked for the other entry of the record
        bHas = LockRecordRange(m, Shape(t), e.ulTarget, &r);
        break;
    case LOCK_MODE_FILE: bHas = LockFileRange(m, Shape(t), &r); break;
    default: break;   // an append lock's byte goes with RemoveAppendEntry
    }
    if (bHas)
        ReleaseRange(&t.hTableFile, r, e.ulHolder, t.acTableName);
}


} // namespace lockq
