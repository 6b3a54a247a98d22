// Record, file and append locks of a table's queue and the release of a
// work area's locks; the entries and queues are in lock_queue.cpp, the waits
// in lock_waits.cpp.
#include "table/locks.h"

#include "client/error_codes.h"
#include "table/lock_queue.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

LOCK_TRIGGER_CONTEXT_FN gpfnLockTriggerContext = nullptr;

using namespace lockq;

namespace {

constexpr std::uint32_t kTriggerBitWrittenOk = 0x02;

// Turns a missing or foreign lock into a success for LockReleaseLocks, either because the table
// carries the trigger bit or because the work area has ucWritten set. w may be null, and then only
// the table's bit counts.
bool TriggerOrWritten(const OPEN_TABLE &t, const WORK_AREA *w)
{
    return (t.ulTriggerFlags & kTriggerBitWrittenOk) != 0 || (w && w->ucWritten);
}

std::uint32_t TriggerContext(std::uint32_t ulConnection)
{
    return gpfnLockTriggerContext ? gpfnLockTriggerContext(ulConnection) : 0;
}

// Every nonzero number must lie in 1..count + 1 (a zero is allowed only when
// bZeroAllowed); one that does not gets a refresh of the count first.
INTERNAL_ERROR CheckRecordNumbers(std::uint32_t ulTable, std::uint32_t ulConnection, const std::uint32_t *paul,
                                  std::int32_t lCount, bool bZeroAllowed)
{
    // ulTable indexes the file table directly, so callers must have checked it with Table() first.
    // The reference also lets the loop see a record count that MoveRefreshRecordCount changes.
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    bool bRefreshed = false;
    for (std::int32_t i = 0; i < lCount; ++i) {
        const std::uint32_t r = paul[i];
        if (r == 0 && bZeroAllowed)
            continue;
        // The sum is done in 64 bits because a count of 0xFFFFFFFF plus 1 would wrap to 0 in 32
        // bits and reject every number. With 10 records, 1 to 11 pass, 11 being the next record to
        // be appended.
        if (r >= 1 && std::uint64_t(r) <= std::uint64_t(t.ulRecordCount) + 1)
            continue;
        // The count is refreshed at most once per call, however many numbers are out of range. A
        // zero can't be cured by a higher count, so it fails without a refresh.
        if (!bRefreshed && r != 0) {
            bRefreshed = true;
            // Another program may have appended to the shared file.
            bool bChanged = false;
            if (INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, &bChanged))
                return e;
            if (std::uint64_t(r) <= std::uint64_t(t.ulRecordCount) + 1)
                continue;
        }
        LOG_ERROR(ERR_BAD_RECORD, ulConnection, t.acTableName);
        return ERR_BAD_RECORD;
    }
    return 0;
}

// Result of one record-lock attempt.
enum class RecordGrant { Granted, Refused, HeldBySameWorkArea };

// Tries to grant the record lock of entry n (filled, not queued); caller
// holds gcsLockTable. On Granted the entry is queued in record order.
INTERNAL_ERROR TryRecordLock(OPEN_TABLE &t, std::uint32_t n, RecordGrant *pResult)
{
    *pResult = RecordGrant::Refused;
    QueueRef q = TableQueue(t);
    LOCK_ENTRY &e = Entry(n);
    // A file lock stands last in the queue, so looking at the tail is enough to find one. It
    // refuses the record even when the same work area holds it; LockRecordImplicit deals with that
    // case before calling here.
    if (*q.pulTail != 0 && Entry(*q.pulTail).ucMode == LOCK_MODE_FILE)
        return 0;
    const bool bServerOnly = t.ucLockingMode == LOCKING_SERVER_ONLY;
    bool bRangeTaken = false;
    if (!bServerOnly) {
        LOCK_RANGE r{};
        // False here means that the record's offset can't be expressed, since mode 1 was ruled out
        // above. That is a bad record number and not a refusal.
        if (!LockRecordRange(t.ucLockingMode, Shape(t), e.ulTarget, &r)) {
            LOG_ERROR(ERR_BAD_RECORD, e.ulHolder, t.acTableName);
            return ERR_BAD_RECORD;
        }
        const INTERNAL_ERROR er = TryRange(&t.hTableFile, r, e.ulHolder, t.acTableName);
        // Only LOCK_NOT_AVAILABLE goes on to the queue search, because the byte may be held by
        // this server itself. Other failures end the attempt with the entry still unqueued, and
        // the caller frees it.
        if (er != 0 && er != LOCK_NOT_AVAILABLE)
            return er;
        bRangeTaken = (er == 0);
    }
    if (!bRangeTaken) {
        // Modes 2 to 5: the byte is taken, by another program (refused) or by
        // an entry of this server for the same record, which may share it.
        // Mode 1: only an entry for the same record stands in the way.
        std::uint32_t ulSame = 0;
        for (std::uint32_t c = *q.pulHead; c != 0 && ulSame == 0; c = Entry(c).ulNext)
            if (Entry(c).ucMode == LOCK_MODE_RECORD && Entry(c).ulTarget == e.ulTarget)
                ulSame = c;
        // The byte is taken but no entry here explains it, so the holder is outside this server.
        // In mode 1 the same empty search means the record is free.
        if (ulSame == 0 && !bServerOnly)
            return 0;
        if (ulSame != 0) {
            const LOCK_ENTRY &h = Entry(ulSame);
            // Sharing is possible only between work areas of one connection; another connection's
            // lock on the record always refuses.
            if (h.ulHolder != e.ulHolder)
                return 0;
            const WORK_AREA *wMine = WorkArea(e.ulHolder, e.usHolderHandle);
            const WORK_AREA *wHolder = WorkArea(h.ulHolder, h.usHolderHandle);
            // Both work areas must have ucLockSharing 1. If handles 1 and 2 of one connection both
            // do and handle 1 holds record 9, handle 2 gets its own entry for record 9 although
            // TryRange found the byte taken.
            const bool bSharing = wMine && wHolder && wMine->ucLockSharing == 1 && wHolder->ucLockSharing == 1;
            const bool bTrigger = t.ulTriggerFlags != 0 && TriggerContext(e.ulHolder) == t.ulDictionaryTableId;
            if (!bSharing && !bTrigger) {
                // Told apart from a plain refusal for LockRecordImplicit, which counts it as
                // success. LockAcquireTable treats both alike and zeroes the number.
                if (h.usHolderHandle == e.usHolderHandle)
                    *pResult = RecordGrant::HeldBySameWorkArea;
                return 0;
            }
        }
    }
    // In record order, after the append locks.
    std::uint32_t ulPrev = 0;
    // Finds the last entry that must stay in front of the new one. With an append lock and records
    // 5 and 12 queued, record 9 goes behind 5; an equal number goes behind the one already there.
    // In an empty queue ulPrev stays 0 and the entry becomes the head.
    for (std::uint32_t c = *q.pulHead; c != 0; c = Entry(c).ulNext) {
        const LOCK_ENTRY &x = Entry(c);
        if (x.ucMode == LOCK_MODE_APPEND || (x.ucMode == LOCK_MODE_RECORD && x.ulTarget <= e.ulTarget))
            ulPrev = c;
        else
            break;
    }
    QueueInsertAfter(q, ulPrev, n);
    e.ucGranted = 1;
    if (WORK_AREA *w = WorkArea(e.ulHolder, e.usHolderHandle))
        ++w->ulLockCount;
    *pResult = RecordGrant::Granted;
    return 0;
}

// File lock of entry n; caller holds gcsLockTable.
INTERNAL_ERROR TryFileLock(OPEN_TABLE &t, std::uint32_t n, bool *pbGranted)
{
    *pbGranted = false;
    QueueRef q = TableQueue(t);
    LOCK_ENTRY &e = Entry(n);
    const std::uint32_t ulTail = *q.pulTail;
    // Append locks come first, so a tail that is one proves that no record or file lock is queued.
    // Any other tail refuses, even if the caller's own work area holds it; in mode 1 that case is
    // also logged, yet still returned as a refusal and not as an error.
    if (ulTail != 0 && Entry(ulTail).ucMode != LOCK_MODE_APPEND) {
        if (t.ucLockingMode == LOCKING_SERVER_ONLY && Entry(ulTail).ulHolder == e.ulHolder &&
            Entry(ulTail).usHolderHandle == e.usHolderHandle)
            LOG_ERROR(ERR_LOCKS_PRESENT, e.ulHolder, t.acTableName);
        return 0;
    }
    if (t.ucLockingMode != LOCKING_SERVER_ONLY) {
        LOCK_RANGE r{};
        // Unlike a record lock, a file lock whose range can't be formed is simply refused.
        if (!LockFileRange(t.ucLockingMode, Shape(t), &r))
            return 0;
        const INTERNAL_ERROR er = TryRange(&t.hTableFile, r, e.ulHolder, t.acTableName);
        if (er == LOCK_NOT_AVAILABLE)
            return 0;
        if (er)
            return er;
    }
    QueueAppend(q, n);
    e.ucGranted = 1;
    if (WORK_AREA *w = WorkArea(e.ulHolder, e.usHolderHandle))
        ++w->ulLockCount;
    *pbGranted = true;
    return 0;
}

// Removes and frees every entry of (connection, handle) in a table queue;
// bRecordsOnly keeps everything but record locks.
void ReleaseTableEntries(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle, bool bRecordsOnly,
                         std::uint32_t ulKeepRecord = 0)
{
    QueueRef q = TableQueue(t);
    std::uint32_t c = *q.pulHead;
    while (c != 0) {
        // The link is read before the entry is released, because a freed entry can no longer be
        // relied on to lead to the next one.
        const std::uint32_t ulNext = Entry(c).ulNext;
        const LOCK_ENTRY &x = Entry(c);
        const bool bMine = x.ulHolder == ulConnection && x.usHolderHandle == usHandle;
        const bool bKind = !bRecordsOnly || x.ucMode == LOCK_MODE_RECORD;
        const bool bKept = ulKeepRecord != 0 && x.ucMode == LOCK_MODE_RECORD && x.ulTarget == ulKeepRecord;
        if (bMine && bKind && !bKept && x.ucMode == LOCK_MODE_APPEND) {
            RemoveAppendEntry(t, c);
        } else if (bMine && bKind && !bKept) {
            // The entry leaves the queue before its byte range is dealt with, so UnlockTableEntry
            // finds only the remaining entries there. It is freed last, when nothing refers to it
            // any more.
            QueueRemove(q, c);
            const LOCK_ENTRY stCopy = Entry(c);
            UnlockTableEntry(t, stCopy);
            FreeEntry(c);
        }
        c = ulNext;
    }
}

} // namespace

// ---- public operations ------------------------------------------------------------------

INTERNAL_ERROR LockAcquireAppend(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                 bool *pbTaken)
{
    *pbTaken = false;
    OPEN_TABLE *pt = Table(ulTable);
    if (pt && !pt->usShared)
        return 0;
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
        return ERR_OPEN_TABLE_TABLE;
    }
    return AcquireAppend(*pt, ulConnection, usHandle, pbTaken);
}

// An unknown table counts as empty. The answer holds for the moment of the call only, as the
// section is left on return.
bool LockQueuesEmpty(std::uint32_t ulTable)
{
    OPEN_TABLE *t = Table(ulTable);
    if (!t)
        return true;
    plat::CsGuard g(gcsLockTable);
    return t->ulLockQueueHead == 0 && t->ulMemoLockQueueHead == 0;
}

INTERNAL_ERROR LockAcquireTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                std::uint8_t ucKind, std::int32_t lCount, std::uint32_t *paulRecords,
                                bool *pbFileGranted)
{
    if (pbFileGranted)
        *pbFileGranted = false;
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
        return ERR_OPEN_TABLE_TABLE;
    }
    OPEN_TABLE &t = *pt;
    // Leaves before the section is entered, because an append lock may wait and must not do so
    // while holding gcsLockTable.
    if (ucKind == LOCK_MODE_APPEND)
        return AcquireAppend(t, ulConnection, usHandle);
    if (ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE) {
        LOG_ERROR(ERR_BAD_LOCK_TYPE, ulConnection, t.acTableName);
        return ERR_BAD_LOCK_TYPE;
    }
    if (ucKind == LOCK_MODE_RECORD) {
        if (lCount < 0 || (lCount > 0 && !paulRecords)) {
            LOG_ERROR(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
            return ERR_BAD_COMMAND_VALUE;
        }
        // Runs outside the section, so a refresh of the record count doesn't hold up other lock
        // requests. One bad number rejects the whole list before any lock is taken.
        if (INTERNAL_ERROR e = CheckRecordNumbers(ulTable, ulConnection, paulRecords, lCount, false))
            return e;
    }
    // Held for the whole list, so no other thread's request gets in between two of its records.
    plat::CsGuard g(gcsLockTable);
    std::uint32_t n = 0;
    INTERNAL_ERROR eResult = 0;
    const std::int32_t lLocks = ucKind == LOCK_MODE_RECORD ? lCount : 1;
    for (std::int32_t i = 0; i < lLocks; ++i) {
        // An entry that was refused is used again for the next record. For records 4, 9 and 12
        // with 9 refused, the second entry serves 9 and then 12, and the list comes back as 4, 0,
        // 12.
        if (n == 0) {
            if ((eResult = TakeEntry(ulConnection, t.acTableName, &n)) != 0)
                break;
        }
        LOCK_ENTRY &e = Entry(n);
        e.ulHolder = ulConnection;
        e.usHolderHandle = usHandle;
        e.ucMode = ucKind;
        e.sKey = -1;
        if (ucKind == LOCK_MODE_RECORD) {
            e.ulTarget = paulRecords[i];
            RecordGrant g2 = RecordGrant::Refused;
            // An error stops the list, but records granted before it stay locked and keep their
            // numbers.
            if ((eResult = TryRecordLock(t, n, &g2)) != 0)
                break;
            // The queue owns the entry now; clearing n keeps the code after the loop from freeing
            // it and makes the next record take a new one.
            if (g2 == RecordGrant::Granted)
                n = 0;
            else
                paulRecords[i] = 0;
        } else {
            bool bGranted = false;
            if ((eResult = TryFileLock(t, n, &bGranted)) != 0)
                break;
            if (bGranted) {
                n = 0;
                if (pbFileGranted)
                    *pbFileGranted = true;
            } else if (paulRecords && lCount > 0) {
                paulRecords[0] = 0;
            }
        }
    }
    // What is left here was refused or met an error and was never queued, so it goes straight back
    // to the free list.
    if (n != 0)
        FreeEntry(n);
    return eResult;
}

INTERNAL_ERROR LockReleaseLocks(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                std::uint8_t ucKind, std::int32_t lCount, const std::uint32_t *paulRecords)
{
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
        return ERR_OPEN_TABLE_TABLE;
    }
    OPEN_TABLE &t = *pt;
    if (ucKind != LOCK_MODE_APPEND && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE) {
        LOG_ERROR(ERR_BAD_LOCK_TYPE, ulConnection, t.acTableName);
        return ERR_BAD_LOCK_TYPE;
    }
    if (ucKind == LOCK_MODE_RECORD) {
        if (lCount <= 0)
            return 0;   // nothing asked, nothing released
        if (!paulRecords) {
            LOG_ERROR(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
            return ERR_BAD_COMMAND_VALUE;
        }
        // Zeros are allowed only in a list of several numbers, so a list in which LockAcquireTable
        // zeroed the refused records can be handed back unchanged. A single zero is a bad record.
        if (INTERNAL_ERROR e = CheckRecordNumbers(ulTable, ulConnection, paulRecords, lCount, lCount > 1))
            return e;
    }
    const std::uint32_t ulMyWa = WorkAreaNumber(ulConnection, usHandle);
    const WORK_AREA *wMine = ulMyWa ? &gpstWorkAreaTable[ulMyWa] : nullptr;
    // Declared before the guard and therefore destroyed after it, so the section is already left
    // when the rings go out. Swapping the two declarations would ring inside the section.
    DeferredRings rings;   // an append hand-over rings after the section
    plat::CsGuard g(gcsLockTable);
    QueueRef q = TableQueue(t);
    auto fail = [&](INTERNAL_ERROR eFail) {
        LOG_ERROR(eFail, ulConnection, t.acTableName);
        return eFail;
    };
    if (*q.pulHead == 0)
        return TriggerOrWritten(t, wMine) ? 0 : fail(ERR_LOCK_TABLE);
    auto release = [&](std::uint32_t n) {
        if (Entry(n).ucMode == LOCK_MODE_APPEND) {
            RemoveAppendEntry(t, n);
            return;
        }
        QueueRemove(q, n);
        const LOCK_ENTRY stCopy = Entry(n);
        UnlockTableEntry(t, stCopy);
        FreeEntry(n);
    };
    if (ucKind == LOCK_MODE_APPEND || ucKind == LOCK_MODE_FILE) {
        // The queue order gives the only candidate: the head for an append lock, the tail for a
        // file lock. If that entry is of another kind or belongs to another work area, the release
        // fails and nothing changes.
        const std::uint32_t n = ucKind == LOCK_MODE_APPEND ? *q.pulHead : *q.pulTail;
        const LOCK_ENTRY &x = Entry(n);
        if (x.ucMode != ucKind || x.ulHolder != ulConnection || x.usHolderHandle != usHandle)
            return fail(ERR_LOCK_TABLE);
        release(n);
        return 0;
    }
    for (std::int32_t i = 0; i < lCount; ++i) {
        const std::uint32_t r = paulRecords[i];
        if (r == 0)
            continue;
        std::uint32_t ulFound = 0;
        for (std::uint32_t c = *q.pulHead; c != 0; c = Entry(c).ulNext) {
            const LOCK_ENTRY &x = Entry(c);
            if (x.ucMode != LOCK_MODE_RECORD || x.ulTarget != r)
                continue;
            const WORK_AREA *wx = WorkArea(x.ulHolder, x.usHolderHandle);
            // Also matches an entry whose work area is linked to the caller's; whether the caller
            // may release that one is decided below.
            if ((x.ulHolder == ulConnection && x.usHolderHandle == usHandle) ||
                (ulMyWa != 0 && wx && wx->ulLinkedWorkArea == ulMyWa)) {
                ulFound = c;
                break;
            }
        }
        if (ulFound == 0) {
            if (TriggerOrWritten(t, wMine))
                return 0;
            if (usHandle == 0)
                return fail(ERR_WORK_AREA_TABLE);
            return fail(ERR_LOCK_TABLE);
        }
        const LOCK_ENTRY &x = Entry(ulFound);
        if (!(x.ulHolder == ulConnection && x.usHolderHandle == usHandle)) {
            const WORK_AREA *wx = WorkArea(x.ulHolder, x.usHolderHandle);
            // A linked work area's lock may be released only if the caller's ucLockSharing is 2.
            // Otherwise the error tells a lock of the same connection from one of another
            // connection.
            const bool bAllowed = wMine && wMine->ucLockSharing == 2 && wx && wx->ulLinkedWorkArea == ulMyWa;
            if (!bAllowed) {
                if (x.ulHolder == ulConnection)
                    return fail(ERR_NOT_LOCKED_IN_WORK_AREA);
                if (TriggerOrWritten(t, wMine))
                    return 0;
                return fail(ERR_NOT_LOCKED_BY_USER);
            }
        }
        // Each lock goes as its number is reached, so a failure later in the list leaves the
        // earlier ones released.
        release(ulFound);
    }
    return 0;
}

INTERNAL_ERROR LockRecordImplicit(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                  std::uint32_t ulRecord, bool bReleaseOthers, bool *pbGranted)
{
    if (pbGranted)
        *pbGranted = false;
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
        return ERR_OPEN_TABLE_TABLE;
    }
    OPEN_TABLE &t = *pt;
    if (ulRecord == 0) {
        LOG_ERROR(ERR_BAD_RECORD, ulConnection, t.acTableName);
        return ERR_BAD_RECORD;
    }
    if (!t.usShared)
        return 0;
    plat::CsGuard g(gcsLockTable);
    QueueRef q = TableQueue(t);
    // The work area holding the file lock needs no record lock and gets 0 with *pbGranted left
    // false, so it has nothing to give back. Others are refused.
    if (*q.pulTail != 0 && Entry(*q.pulTail).ucMode == LOCK_MODE_FILE) {
        const LOCK_ENTRY &x = Entry(*q.pulTail);
        return (x.ulHolder == ulConnection && x.usHolderHandle == usHandle) ? 0 : LOCK_NOT_AVAILABLE;
    }
    const USER_ENTRY *u = TblUser(ulConnection);
    // Inside a transaction the earlier record locks stay. Outside one they go before the attempt,
    // so they are gone even if the new lock is then refused. A lock already held on ulRecord
    // itself is kept, and TryRecordLock then finds it.
    if (bReleaseOthers && !(u && u->ucInTransaction))
        ReleaseTableEntries(t, ulConnection, usHandle, true, ulRecord);
    std::uint32_t n = 0;
    if (INTERNAL_ERROR e = TakeEntry(ulConnection, t.acTableName, &n))
        return e;
    LOCK_ENTRY &e = Entry(n);
    e.ulHolder = ulConnection;
    e.usHolderHandle = usHandle;
    e.ucMode = LOCK_MODE_RECORD;
    e.ulTarget = ulRecord;
    RecordGrant gr = RecordGrant::Refused;
    const INTERNAL_ERROR er = TryRecordLock(t, n, &gr);
    // Only a granted entry belongs to the queue; in the other cases it must be freed here or it
    // would be lost to the lock table.
    if (er || gr != RecordGrant::Granted)
        FreeEntry(n);
    if (er)
        return er;
    if (gr == RecordGrant::Granted) {
        if (pbGranted)
            *pbGranted = true;
        return 0;
    }
    // The work area already holds this record: it may write it.
    return gr == RecordGrant::HeldBySameWorkArea ? 0 : LOCK_NOT_AVAILABLE;
}

void LockReleaseWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable)
{
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable)
        return;
    // Needed because append locks may be among those released; as in LockReleaseLocks, it must be
    // declared before the guard.
    DeferredRings rings;
    plat::CsGuard g(gcsLockTable);
    ReleaseTableEntries(*pt, ulConnection, usHandle, false);
    const WaitTarget w = MemoTarget(*pt);
    std::uint32_t c = pt->ulMemoLockQueueHead;
    while (c != 0) {
        const std::uint32_t ulNext = Entry(c).ulNext;
        if (Entry(c).ulHolder == ulConnection && Entry(c).usHolderHandle == usHandle) {
            // Noted before the entry is changed, since it decides both how UnlockQueued treats the
            // lock and who disposes of the entry.
            const bool bGranted = Entry(c).ucGranted != 0;
            QueueRemove(w.q, c);
            UnlockQueued(w, Entry(c), bGranted);
            // A waiting entry still belongs to the thread waiting on it.
            if (bGranted)
                FreeEntry(c);
            else
                Entry(c).ucGranted = LOCK_TAKEN_AWAY;
            SignalRelease();
        }
        c = ulNext;
    }
}

void LockReleaseRecordLocks(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable)
{
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable)
        return;
    plat::CsGuard g(gcsLockTable);
    // Only record locks are touched, so no append hand-over can arise and no DeferredRings is
    // needed. Unlike LockRecordImplicit, this doesn't look at whether a transaction is running.
    ReleaseTableEntries(*pt, ulConnection, usHandle, true);
}

