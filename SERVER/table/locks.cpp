#include "table/locks.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>
#include <vector>

#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/thread.h"
#include "runtime/service.h"
#include "runtime/status_record.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

TBL_USAGE_COUNTERS gstLockCounters = {};
LOCK_WAIT_SETTINGS gstLockWaitSettings = {0, 2};
LOCK_TRIGGER_CONTEXT_FN gpfnLockTriggerContext = nullptr;

// ---- byte ranges ------------------------------------------------------------------

namespace {

constexpr std::uint32_t kClipperBase = 1000000000u;
constexpr std::uint32_t kClipperFileLength = 1000000000u;
constexpr std::uint32_t kFoxBase = 0x40000000u;
constexpr std::uint32_t kFoxFileLength = 0x3FFFFFFFu;
constexpr std::uint32_t kFoxTop = 0x7FFFFFFEu;
constexpr std::uint32_t kOwnBase = 0xA6900000u;
constexpr std::uint32_t kOwnFileLength = 0x20000000u;

bool Set(LOCK_RANGE *p, std::uint64_t ullOffset, std::uint64_t ullLength)
{
    // A range that leaves the 32-bit offsets cannot be locked as the other
    // programs lock it; refuse it rather than wrap onto someone else's byte.
    if (ullLength == 0 || ullOffset + ullLength > 0x100000000ull)
        return false;
    p->ulOffset = std::uint32_t(ullOffset);
    p->ulLength = std::uint32_t(ullLength);
    return true;
}

bool FoxDescending(const LOCK_TABLE_SHAPE &s) { return (s.ucTableFlags & LOCK_FOX_DESCENDING_FLAG) != 0; }

} // namespace

std::uint8_t LockManagementCode(std::uint8_t ucLockingMode)
{
    switch (ucLockingMode) {
    case LOCKING_SERVER_ONLY: return 1;
    case LOCKING_CLIPPER: return 3;
    case LOCKING_FOXPRO: return 2;
    case LOCKING_OWN: return 4;
    case LOCKING_CLIPPER_SHARED_READ: return 5;
    default: return 0;
    }
}

bool LockRecordRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, std::uint32_t r, LOCK_RANGE *p)
{
    if (r == 0)
        return false;
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, std::uint64_t(kClipperBase) + r, 1);
    case LOCKING_FOXPRO:
        if (FoxDescending(s))
            return r < kFoxTop && Set(p, kFoxTop - r, 1);
        return Set(p, std::uint64_t(kFoxBase) + s.ulHeaderLength + std::uint64_t(r - 1) * s.ulRecordLength, 1);
    case LOCKING_OWN:
        return Set(p, std::uint64_t(kOwnBase) + r, 1);
    default:
        return false;
    }
}

bool LockFileRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase + 1, kClipperFileLength);
    case LOCKING_FOXPRO:
        if (FoxDescending(s)) {
            const std::uint32_t t = kFoxTop / (s.ulRecordLength + 1);
            return Set(p, kFoxTop - t, t);
        }
        return Set(p, kFoxBase, kFoxFileLength);
    case LOCKING_OWN:
        return Set(p, kOwnBase + 1, kOwnFileLength);
    default:
        return false;
    }
}

bool LockAppendRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        return Set(p, FoxDescending(s) ? kFoxTop : kFoxBase, 1);
    case LOCKING_OWN:
        return Set(p, kOwnBase, 1);
    default:
        return false;
    }
}

bool LockMemoRange(std::uint8_t ucLockingMode, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        return Set(p, kFoxBase, 1);
    case LOCKING_OWN:
        return Set(p, kOwnBase, 1);
    default:
        return false;
    }
}

bool LockIndexRange(std::uint8_t ucLockingMode, std::uint8_t ucIndexType, std::int16_t sOrder, bool bWrite,
                    std::uint32_t ulReaderByte, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        if (ucIndexType == INDEX_TYPE_IDX)
            return Set(p, bWrite ? kFoxBase : kFoxBase + 1, 1);
        return Set(p, kFoxTop, 1);
    case LOCKING_OWN:
        if (ucIndexType == INDEX_TYPE_JXK)   // order -1 (the file as a whole) takes the base byte
            return sOrder >= -1 && Set(p, std::uint64_t(std::int64_t(kOwnBase) + 1 + sOrder), 1);
        return Set(p, kOwnBase, 1);
    case LOCKING_CLIPPER_SHARED_READ:
        if (bWrite)
            return Set(p, LOCK_GATE_OFFSET, 1 + LOCK_READERS_LENGTH);
        return ulReaderByte < LOCK_READER_BYTES && Set(p, std::uint64_t(LOCK_READERS_OFFSET) + ulReaderByte, 1);
    default:
        return false;
    }
}

// ---- lock table internals -----------------------------------------------------------

namespace {

constexpr std::uint32_t kTriggerBitWrittenOk = 0x02;

struct QueueRef {
    std::uint32_t *pulHead;
    std::uint32_t *pulTail;
};

LOCK_ENTRY &Entry(std::uint32_t n) { return gpstLockTable[n]; }

bool ValidEntry(std::uint32_t n) { return gpstLockTable && n != 0 && n < gulLockTableSize; }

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
        const INTERNAL_ERROR e = ErrServer(7007);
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
        LOG_ERROR(ErrInternal(9023), 0, "lock table in-use count");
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
// their holder's lock count.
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
        LOG_ERROR(ErrInternal(9009), ulConnection, pszName);
        return ErrInternal(9009);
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
    case LOCK_MODE_APPEND: bHas = LockAppendRange(m, Shape(t), &r); break;
    default: break;
    }
    if (bHas)
        ReleaseRange(&t.hTableFile, r, e.ulHolder, t.acTableName);
}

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
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    bool bRefreshed = false;
    for (std::int32_t i = 0; i < lCount; ++i) {
        const std::uint32_t r = paul[i];
        if (r == 0 && bZeroAllowed)
            continue;
        if (r >= 1 && std::uint64_t(r) <= std::uint64_t(t.ulRecordCount) + 1)
            continue;
        if (!bRefreshed && r != 0) {
            bRefreshed = true;
            // Another program may have appended to the shared file.
            bool bChanged = false;
            if (INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, &bChanged))
                return e;
            if (std::uint64_t(r) <= std::uint64_t(t.ulRecordCount) + 1)
                continue;
        }
        LOG_ERROR(ErrInternal(9041), ulConnection, t.acTableName);
        return ErrInternal(9041);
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
    if (*q.pulTail != 0 && Entry(*q.pulTail).ucMode == LOCK_MODE_FILE)
        return 0;
    const bool bServerOnly = t.ucLockingMode == LOCKING_SERVER_ONLY;
    bool bRangeTaken = false;
    if (!bServerOnly) {
        LOCK_RANGE r{};
        if (!LockRecordRange(t.ucLockingMode, Shape(t), e.ulTarget, &r)) {
            LOG_ERROR(ErrInternal(9041), e.ulHolder, t.acTableName);
            return ErrInternal(9041);
        }
        const INTERNAL_ERROR er = TryRange(&t.hTableFile, r, e.ulHolder, t.acTableName);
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
        if (ulSame == 0 && !bServerOnly)
            return 0;
        if (ulSame != 0) {
            const LOCK_ENTRY &h = Entry(ulSame);
            if (h.ulHolder != e.ulHolder)
                return 0;
            const WORK_AREA *wMine = WorkArea(e.ulHolder, e.usHolderHandle);
            const WORK_AREA *wHolder = WorkArea(h.ulHolder, h.usHolderHandle);
            const bool bSharing = wMine && wHolder && wMine->ucLockSharing == 1 && wHolder->ucLockSharing == 1;
            const bool bTrigger = t.ulTriggerFlags != 0 && TriggerContext(e.ulHolder) == t.ulDictionaryTableId;
            if (!bSharing && !bTrigger) {
                if (h.usHolderHandle == e.usHolderHandle)
                    *pResult = RecordGrant::HeldBySameWorkArea;
                return 0;
            }
        }
    }
    // In record order, after the append locks.
    std::uint32_t ulPrev = 0;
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
    if (ulTail != 0 && Entry(ulTail).ucMode != LOCK_MODE_APPEND) {
        if (t.ucLockingMode == LOCKING_SERVER_ONLY && Entry(ulTail).ulHolder == e.ulHolder &&
            Entry(ulTail).usHolderHandle == e.usHolderHandle)
            LOG_ERROR(ErrInternal(9044), e.ulHolder, t.acTableName);
        return 0;
    }
    if (t.ucLockingMode != LOCKING_SERVER_ONLY) {
        LOCK_RANGE r{};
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

// ---- waits ----------------------------------------------------------------------------

// Why a wait stops early: the connection asked to abort, the server is
// leaving, or the configured limit has passed.
class WaitBound {
public:
    explicit WaitBound(std::uint32_t ulConnection)
        : user_(TblUser(ulConnection)), start_(std::chrono::steady_clock::now())
    {
    }
    bool Expired() const
    {
        if (user_ && std::atomic_ref<std::uint16_t>(user_->usAbortFlag).load(std::memory_order_relaxed) ==
                         USER_ABORT_REQUESTED)
            return true;
        if (gusServerState.load() != SERVER_STATE_RUNNING)
            return true;
        const std::uint32_t ulLimit = gstLockWaitSettings.ulWaitLimitMs;
        return ulLimit != 0 &&
               std::chrono::steady_clock::now() - start_ >= std::chrono::milliseconds(ulLimit);
    }
    // Yield first, then sleep a millisecond at a time, so that a long wait
    // does not spin a core.
    void Pause()
    {
        plat::Sleep(turns_ < 50 ? 0 : 1);
        ++turns_;
    }

private:
    USER_ENTRY *user_;
    std::chrono::steady_clock::time_point start_;
    std::uint32_t turns_ = 0;
};

INTERNAL_ERROR WaitEnded(std::uint32_t ulConnection, const char *pszName)
{
    LOG_ERROR(LOCK_NOT_AVAILABLE, ulConnection, pszName);
    return LOCK_NOT_AVAILABLE;
}

std::uint32_t RandomReaderByte()
{
    thread_local std::minstd_rand gen(static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ plat::GetCurrentThreadId()));
    return std::uint32_t(gen() % LOCK_READER_BYTES);
}

// A memo or index queue and what its byte ranges need.
struct WaitTarget {
    QueueRef q;
    plat::File *pFile;
    std::uint8_t ucScheme;     // locking mode
    bool bIndex;
    std::uint8_t ucIndexType;
    std::uint32_t *pulReaderTurns;
    const char *pszName;
};

bool IsReadMode(std::uint8_t m) { return m == LOCK_MODE_INDEX_READ || m == LOCK_MODE_READER_GATE; }
bool IsWriteMode(std::uint8_t m)
{
    return m == LOCK_MODE_INDEX_WRITE || m == LOCK_MODE_WRITER_GATE || m == LOCK_MODE_WRITER_DRAIN;
}

// The range entry n holds on its file once granted (memo and index locks).
bool HeldRange(const WaitTarget &w, const LOCK_ENTRY &e, LOCK_RANGE *pr)
{
    if (!w.bIndex)
        return LockMemoRange(w.ucScheme, pr);
    const bool bWrite = e.ucMode == LOCK_MODE_INDEX_WRITE;
    return LockIndexRange(w.ucScheme, w.ucIndexType, e.sKey, bWrite, e.ulTarget, pr);
}

// bGranted: the entry was held (a waiting entry holds at most the gate).
void UnlockQueued(const WaitTarget &w, const LOCK_ENTRY &e, bool bGranted)
{
    if (w.ucScheme == LOCKING_SERVER_ONLY)
        return;
    if (e.ucMode == LOCK_MODE_WRITER_DRAIN) {
        ReleaseRange(w.pFile, {LOCK_GATE_OFFSET, 1}, e.ulHolder, w.pszName);
        if (bGranted)
            ReleaseRange(w.pFile, {LOCK_READERS_OFFSET, LOCK_READERS_LENGTH}, e.ulHolder, w.pszName);
        return;
    }
    if (!bGranted)
        return;
    LOCK_RANGE r{};
    if (HeldRange(w, e, &r))
        ReleaseRange(w.pFile, r, e.ulHolder, w.pszName);
}

// Queue-only grant test (locking mode 1); caller holds gcsLockTable.
bool QueueGrants(const WaitTarget &w, std::uint32_t n)
{
    const LOCK_ENTRY &e = Entry(n);
    if (*w.q.pulHead == n)
        return true;
    const bool bJxk = w.bIndex && w.ucIndexType == INDEX_TYPE_JXK;
    for (std::uint32_t c = *w.q.pulHead; c != 0 && c != n; c = Entry(c).ulNext) {
        const LOCK_ENTRY &x = Entry(c);
        if (e.ucMode == LOCK_MODE_INDEX_READ) {
            if (IsWriteMode(x.ucMode) && x.sKey == e.sKey)
                return false;
        } else {
            if (!bJxk || x.sKey == e.sKey)
                return false;
        }
    }
    return true;
}

// One step of the byte-range wait (locking modes 2 to 5); caller holds
// gcsLockTable. Sets *pbGranted when the lock is held now.
INTERNAL_ERROR RangeStep(const WaitTarget &w, std::uint32_t n, bool *pbGranted)
{
    *pbGranted = false;
    LOCK_ENTRY &e = Entry(n);
    const bool bHead = *w.q.pulHead == n;
    bool bTry = bHead;
    if (!bHead && w.bIndex) {
        bool bSameKeyAhead = false, bOnlyReadsAhead = true;
        for (std::uint32_t c = *w.q.pulHead; c != 0 && c != n; c = Entry(c).ulNext) {
            if (Entry(c).sKey == e.sKey)
                bSameKeyAhead = true;
            if (!IsReadMode(Entry(c).ucMode))
                bOnlyReadsAhead = false;
        }
        if (w.ucScheme == LOCKING_OWN && !bSameKeyAhead)
            bTry = true;
        if (w.ucScheme == LOCKING_CLIPPER_SHARED_READ && e.ucMode == LOCK_MODE_INDEX_READ && bOnlyReadsAhead)
            bTry = true;
    }
    if (!bTry)
        return 0;
    const std::uint32_t c = e.ulHolder;
    if (w.bIndex && w.ucScheme == LOCKING_CLIPPER_SHARED_READ) {
        switch (e.ucMode) {
        case LOCK_MODE_READER_GATE: {
            // A reader passing the gate waits for a writer that holds it.
            if (!bHead)
                return 0;
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_GATE_OFFSET, 1}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE)
                return 0;
            if (er)
                return er;
            ReleaseRange(w.pFile, {LOCK_GATE_OFFSET, 1}, c, w.pszName);
            e.ucMode = LOCK_MODE_INDEX_READ;
            [[fallthrough]];
        }
        case LOCK_MODE_INDEX_READ: {
            const std::uint32_t b = RandomReaderByte();
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_READERS_OFFSET + b, 1}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE)
                return 0;
            if (er)
                return er;
            e.ulTarget = b;
            *pbGranted = true;
            return 0;
        }
        case LOCK_MODE_INDEX_WRITE: {
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_GATE_OFFSET, 1 + LOCK_READERS_LENGTH}, c, w.pszName);
            if (er == 0) {
                *pbGranted = true;
                return 0;
            }
            if (er != LOCK_NOT_AVAILABLE)
                return er;
            e.ucMode = LOCK_MODE_WRITER_GATE;
            [[fallthrough]];
        }
        case LOCK_MODE_WRITER_GATE: {
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_GATE_OFFSET, 1}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE)
                return 0;
            if (er)
                return er;
            e.ucMode = LOCK_MODE_WRITER_DRAIN;
            [[fallthrough]];
        }
        case LOCK_MODE_WRITER_DRAIN: {
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_READERS_OFFSET, LOCK_READERS_LENGTH}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE)
                return 0;
            if (er)
                return er;
            *pbGranted = true;
            return 0;
        }
        default:
            return 0;
        }
    }
    LOCK_RANGE r{};
    if (!HeldRange(w, e, &r)) {
        *pbGranted = true;   // nothing to lock on the file
        return 0;
    }
    INTERNAL_ERROR er = TryRange(w.pFile, r, c, w.pszName);
    if (er == LOCK_NOT_AVAILABLE)
        return 0;
    if (er)
        return er;
    *pbGranted = true;
    return 0;
}

// Waits until queued entry n is granted. On failure or an ended wait the
// entry is removed, whatever it holds unlocked, and freed.
INTERNAL_ERROR WaitForGrant(const WaitTarget &w, std::uint32_t n)
{
    const std::uint32_t ulConnection = Entry(n).ulHolder;
    WaitBound bound(ulConnection);
    if (w.bIndex && w.ucScheme == LOCKING_CLIPPER_SHARED_READ && Entry(n).ucMode == LOCK_MODE_INDEX_READ &&
        w.pulReaderTurns) {
        plat::CsGuard g(gcsLockTable);
        if (++*w.pulReaderTurns > LOCK_READER_TURNS) {
            *w.pulReaderTurns = 0;
            Entry(n).ucMode = LOCK_MODE_READER_GATE;
        }
    }
    for (;;) {
        {
            plat::CsGuard g(gcsLockTable);
            bool bGranted = false;
            INTERNAL_ERROR e = 0;
            if (w.ucScheme == LOCKING_SERVER_ONLY)
                bGranted = QueueGrants(w, n);
            else
                e = RangeStep(w, n, &bGranted);
            if (bGranted) {
                Entry(n).ucGranted = 1;
                return 0;
            }
            if (e || bound.Expired()) {
                QueueRemove(w.q, n);
                UnlockQueued(w, Entry(n), false);
                FreeEntry(n);
                return e ? e : WaitEnded(ulConnection, w.pszName);
            }
        }
        bound.Pause();
    }
}

WaitTarget MemoTarget(OPEN_TABLE &t)
{
    return {MemoQueue(t), &t.hMemoFile, t.ucLockingMode, false, 0, nullptr,
            t.pszMemoFileName ? t.pszMemoFileName : t.acTableName};
}

WaitTarget IndexTarget(const LOCK_INDEX_FILE &x)
{
    return {{&x.pstQueue->ulHead, &x.pstQueue->ulTail}, x.pFile, x.ucLockScheme, true, x.ucIndexType,
            &x.pstQueue->ulReaderTurns, x.pszName};
}

// Append lock (kind 4).
INTERNAL_ERROR AcquireAppend(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle)
{
    WaitBound bound(ulConnection);
    LOCK_RANGE r{};
    const bool bRange = t.ucLockingMode != LOCKING_SERVER_ONLY && LockAppendRange(t.ucLockingMode, Shape(t), &r);
    if (bRange) {
        // The append byte first; other programs hold it only for the moment
        // of their own append.
        const std::time_t tStart = std::time(nullptr);
        for (;;) {
            INTERNAL_ERROR er = TryRange(&t.hTableFile, r, ulConnection, t.acTableName);
            if (er == 0)
                break;
            if (er != LOCK_NOT_AVAILABLE)
                return er;
            if (t.ucLockingMode == LOCKING_FOXPRO &&
                std::time(nullptr) - tStart > std::time_t(gstLockWaitSettings.ulAppendGiveUpSeconds))
                return LOCK_NOT_AVAILABLE;
            if (bound.Expired())
                return WaitEnded(ulConnection, t.acTableName);
            bound.Pause();
        }
    }
    std::uint32_t n = 0;
    {
        plat::CsGuard g(gcsLockTable);
        if (INTERNAL_ERROR e = TakeEntry(ulConnection, t.acTableName, &n)) {
            if (bRange)
                ReleaseRange(&t.hTableFile, r, ulConnection, t.acTableName);
            return e;
        }
        LOCK_ENTRY &e = Entry(n);
        e.ulHolder = ulConnection;
        e.usHolderHandle = usHandle;
        e.ucMode = LOCK_MODE_APPEND;
        QueueRef q = TableQueue(t);
        std::uint32_t ulPrev = 0;
        for (std::uint32_t c = *q.pulHead; c != 0 && Entry(c).ucMode == LOCK_MODE_APPEND; c = Entry(c).ulNext)
            ulPrev = c;
        QueueInsertAfter(q, ulPrev, n);
    }
    for (;;) {
        {
            plat::CsGuard g(gcsLockTable);
            if (t.ulLockQueueHead == n) {
                Entry(n).ucGranted = 1;
                return 0;
            }
            if (bound.Expired()) {
                QueueRemove(TableQueue(t), n);
                if (bRange)
                    ReleaseRange(&t.hTableFile, r, ulConnection, t.acTableName);
                FreeEntry(n);
                return WaitEnded(ulConnection, t.acTableName);
            }
        }
        bound.Pause();
    }
}

// Removes and frees every entry of (connection, handle) in a table queue;
// bRecordsOnly keeps everything but record locks.
void ReleaseTableEntries(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle, bool bRecordsOnly,
                         std::uint32_t ulKeepRecord = 0)
{
    QueueRef q = TableQueue(t);
    std::uint32_t c = *q.pulHead;
    while (c != 0) {
        const std::uint32_t ulNext = Entry(c).ulNext;
        const LOCK_ENTRY &x = Entry(c);
        const bool bMine = x.ulHolder == ulConnection && x.usHolderHandle == usHandle;
        const bool bKind = !bRecordsOnly || x.ucMode == LOCK_MODE_RECORD;
        const bool bKept = ulKeepRecord != 0 && x.ucMode == LOCK_MODE_RECORD && x.ulTarget == ulKeepRecord;
        if (bMine && bKind && !bKept) {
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
        LOG_ERROR(ErrInternal(9006), ulConnection, nullptr);
        return ErrInternal(9006);
    }
    OPEN_TABLE &t = *pt;
    if (ucKind == LOCK_MODE_APPEND)
        return AcquireAppend(t, ulConnection, usHandle);
    if (ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE) {
        LOG_ERROR(ErrInternal(9069), ulConnection, t.acTableName);
        return ErrInternal(9069);
    }
    if (ucKind == LOCK_MODE_RECORD) {
        if (lCount < 0 || (lCount > 0 && !paulRecords)) {
            LOG_ERROR(ErrInternal(9063), ulConnection, t.acTableName);
            return ErrInternal(9063);
        }
        if (INTERNAL_ERROR e = CheckRecordNumbers(ulTable, ulConnection, paulRecords, lCount, false))
            return e;
    }
    plat::CsGuard g(gcsLockTable);
    std::uint32_t n = 0;
    INTERNAL_ERROR eResult = 0;
    const std::int32_t lLocks = ucKind == LOCK_MODE_RECORD ? lCount : 1;
    for (std::int32_t i = 0; i < lLocks; ++i) {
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
            if ((eResult = TryRecordLock(t, n, &g2)) != 0)
                break;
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
    if (n != 0)
        FreeEntry(n);
    return eResult;
}

INTERNAL_ERROR LockReleaseLocks(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                std::uint8_t ucKind, std::int32_t lCount, const std::uint32_t *paulRecords)
{
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ErrInternal(9006), ulConnection, nullptr);
        return ErrInternal(9006);
    }
    OPEN_TABLE &t = *pt;
    if (ucKind != LOCK_MODE_APPEND && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE) {
        LOG_ERROR(ErrInternal(9069), ulConnection, t.acTableName);
        return ErrInternal(9069);
    }
    if (ucKind == LOCK_MODE_RECORD) {
        if (lCount <= 0)
            return 0;   // nothing asked, nothing released
        if (!paulRecords) {
            LOG_ERROR(ErrInternal(9063), ulConnection, t.acTableName);
            return ErrInternal(9063);
        }
        if (INTERNAL_ERROR e = CheckRecordNumbers(ulTable, ulConnection, paulRecords, lCount, lCount > 1))
            return e;
    }
    const std::uint32_t ulMyWa = WorkAreaNumber(ulConnection, usHandle);
    const WORK_AREA *wMine = ulMyWa ? &gpstWorkAreaTable[ulMyWa] : nullptr;
    plat::CsGuard g(gcsLockTable);
    QueueRef q = TableQueue(t);
    auto fail = [&](std::uint32_t ulCode) {
        LOG_ERROR(ErrInternal(ulCode), ulConnection, t.acTableName);
        return ErrInternal(ulCode);
    };
    if (*q.pulHead == 0)
        return TriggerOrWritten(t, wMine) ? 0 : fail(9008);
    auto release = [&](std::uint32_t n) {
        QueueRemove(q, n);
        const LOCK_ENTRY stCopy = Entry(n);
        UnlockTableEntry(t, stCopy);
        FreeEntry(n);
    };
    if (ucKind == LOCK_MODE_APPEND || ucKind == LOCK_MODE_FILE) {
        const std::uint32_t n = ucKind == LOCK_MODE_APPEND ? *q.pulHead : *q.pulTail;
        const LOCK_ENTRY &x = Entry(n);
        if (x.ucMode != ucKind || x.ulHolder != ulConnection || x.usHolderHandle != usHandle)
            return fail(9008);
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
                return fail(9005);
            return fail(9008);
        }
        const LOCK_ENTRY &x = Entry(ulFound);
        if (!(x.ulHolder == ulConnection && x.usHolderHandle == usHandle)) {
            const WORK_AREA *wx = WorkArea(x.ulHolder, x.usHolderHandle);
            const bool bAllowed = wMine && wMine->ucLockSharing == 2 && wx && wx->ulLinkedWorkArea == ulMyWa;
            if (!bAllowed) {
                if (x.ulHolder == ulConnection)
                    return fail(9051);
                if (TriggerOrWritten(t, wMine))
                    return 0;
                return fail(9050);
            }
        }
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
        LOG_ERROR(ErrInternal(9006), ulConnection, nullptr);
        return ErrInternal(9006);
    }
    OPEN_TABLE &t = *pt;
    if (ulRecord == 0) {
        LOG_ERROR(ErrInternal(9041), ulConnection, t.acTableName);
        return ErrInternal(9041);
    }
    if (!t.usShared)
        return 0;
    plat::CsGuard g(gcsLockTable);
    QueueRef q = TableQueue(t);
    if (*q.pulTail != 0 && Entry(*q.pulTail).ucMode == LOCK_MODE_FILE) {
        const LOCK_ENTRY &x = Entry(*q.pulTail);
        return (x.ulHolder == ulConnection && x.usHolderHandle == usHandle) ? 0 : LOCK_NOT_AVAILABLE;
    }
    const USER_ENTRY *u = TblUser(ulConnection);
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
    plat::CsGuard g(gcsLockTable);
    ReleaseTableEntries(*pt, ulConnection, usHandle, false);
    const WaitTarget w = MemoTarget(*pt);
    std::uint32_t c = pt->ulMemoLockQueueHead;
    while (c != 0) {
        const std::uint32_t ulNext = Entry(c).ulNext;
        if (Entry(c).ulHolder == ulConnection && Entry(c).usHolderHandle == usHandle) {
            const bool bGranted = Entry(c).ucGranted != 0;
            QueueRemove(w.q, c);
            UnlockQueued(w, Entry(c), bGranted);
            FreeEntry(c);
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
    ReleaseTableEntries(*pt, ulConnection, usHandle, true);
}

INTERNAL_ERROR LockAcquireMemo(std::uint32_t ulTable, std::uint32_t ulConnection, std::uint16_t usHandle,
                               std::uint8_t ucMode, std::uint32_t *pulEntry)
{
    *pulEntry = 0;
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ErrInternal(9006), ulConnection, nullptr);
        return ErrInternal(9006);
    }
    OPEN_TABLE &t = *pt;
    if (!t.usShared)
        return 0;
    const WaitTarget w = MemoTarget(t);
    std::uint32_t n = 0;
    {
        plat::CsGuard g(gcsLockTable);
        if (INTERNAL_ERROR e = TakeEntry(ulConnection, w.pszName, &n))
            return e;
        if (!t.hMemoFile.IsOpen()) {
            FreeEntry(n);
            LOG_ERROR(ErrInternal(9009), ulConnection, w.pszName);
            return ErrInternal(9009);
        }
        LOCK_ENTRY &e = Entry(n);
        e.ulHolder = ulConnection;
        e.usHolderHandle = usHandle;
        e.ucMode = ucMode ? ucMode : LOCK_MODE_MEMO;
        e.sKey = -1;
        QueueAppend(w.q, n);
    }
    if (INTERNAL_ERROR e = WaitForGrant(w, n))
        return e;
    *pulEntry = n;
    return 0;
}

INTERNAL_ERROR LockReleaseMemo(std::uint32_t ulTable, std::uint32_t ulEntry)
{
    if (ulEntry == 0)
        return 0;
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !ValidEntry(ulEntry)) {
        LOG_ERROR(ErrInternal(9008), 0, pt ? pt->acTableName : nullptr);
        return ErrInternal(9008);
    }
    const WaitTarget w = MemoTarget(*pt);
    plat::CsGuard g(gcsLockTable);
    if (!QueueRemove(w.q, ulEntry)) {
        LOG_ERROR(ErrInternal(9008), Entry(ulEntry).ulHolder, w.pszName);
        return ErrInternal(9008);
    }
    UnlockQueued(w, Entry(ulEntry), true);
    FreeEntry(ulEntry);
    return 0;
}

INTERNAL_ERROR LockAcquireIndex(const LOCK_INDEX_FILE &x, std::int16_t sOrder, std::uint32_t ulConnection,
                                std::uint16_t usHandle, std::uint8_t ucMode, std::uint32_t *pulEntry)
{
    *pulEntry = 0;
    if (!x.bShared)
        return 0;
    if (!x.pstQueue || !gpstLockTable || (ucMode != LOCK_MODE_INDEX_READ && ucMode != LOCK_MODE_INDEX_WRITE)) {
        LOG_ERROR(ErrInternal(9008), ulConnection, x.pszName);
        return ErrInternal(9008);
    }
    const bool bJxk = x.ucIndexType == INDEX_TYPE_JXK;
    const WaitTarget w = IndexTarget(x);
    std::uint32_t n = 0;
    {
        plat::CsGuard g(gcsLockTable);
        if (bJxk) {
            // A connection inside an operation on this order already holds it.
            for (std::uint32_t c = x.pstQueue->ulHead; c != 0; c = Entry(c).ulNext)
                if (Entry(c).ulHolder == ulConnection && Entry(c).ucGranted && Entry(c).sKey == sOrder)
                    return 0;
        }
        if (INTERNAL_ERROR e = TakeEntry(ulConnection, x.pszName, &n))
            return e;
        if (!x.pFile || !x.pFile->IsOpen()) {
            FreeEntry(n);
            LOG_ERROR(ErrInternal(9009), ulConnection, x.pszName);
            return ErrInternal(9009);
        }
        LOCK_ENTRY &e = Entry(n);
        e.ulHolder = ulConnection;
        e.usHolderHandle = usHandle;
        e.ucMode = ucMode;
        e.sKey = bJxk ? sOrder : std::int16_t(-1);
        QueueAppend(w.q, n);
    }
    if (INTERNAL_ERROR e = WaitForGrant(w, n))
        return e;
    *pulEntry = n;
    return 0;
}

INTERNAL_ERROR LockReleaseIndex(const LOCK_INDEX_FILE &x, std::uint32_t ulEntry)
{
    if (ulEntry == 0 || !x.bShared)
        return 0;
    if (!x.pstQueue || !ValidEntry(ulEntry)) {
        LOG_ERROR(ErrInternal(9008), 0, x.pszName);
        return ErrInternal(9008);
    }
    const WaitTarget w = IndexTarget(x);
    plat::CsGuard g(gcsLockTable);
    if (!QueueRemove(w.q, ulEntry)) {
        LOG_ERROR(ErrInternal(9008), Entry(ulEntry).ulHolder, x.pszName);
        return ErrInternal(9008);
    }
    UnlockQueued(w, Entry(ulEntry), true);
    FreeEntry(ulEntry);
    return 0;
}

// ---- request handlers --------------------------------------------------------------------

namespace {

constexpr std::size_t kLockKind = 4;     // request 28
constexpr std::size_t kLockCount = 5;
constexpr std::size_t kLockRecord = 9;
constexpr std::size_t kUnlockKind = 3;   // request 29
constexpr std::size_t kUnlockCount = 4;
constexpr std::size_t kUnlockRecord = 8;
constexpr std::size_t kOwnerRecord = 3;  // request 40
constexpr std::size_t kOwnerNumber = 4;

// The handle check every lock request starts with, then the work area and
// its table.
INTERNAL_ERROR ResolveHandle(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint16_t usHandle,
                             std::uint32_t *pulWorkArea, std::uint32_t *pulTable)
{
    if (usHandle == 0 || usHandle >= u.usHandleCapacity || !u.pulHandleArray)
        return TblLogged(ErrInternal(9012), ulConnection, nullptr);
    if (INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, pulWorkArea))
        return e;
    return TblGetTable(ulConnection, usHandle, pulTable);
}

// The record numbers of a request: the one in the header, or count u32
// values in the request data.
INTERNAL_ERROR ReadRecordList(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint32_t ulDataLength,
                              std::int32_t lCount, std::uint32_t ulHeaderRecord, std::vector<std::uint32_t> &v)
{
    v.clear();
    if (lCount <= 1) {
        v.push_back(ulHeaderRecord);
        return 0;
    }
    const std::uint64_t ullBytes = std::uint64_t(lCount) * 4;
    if (!u.pucDataBuffer || ullBytes > ulDataLength || ullBytes > u.ulDataBufferSize)
        return TblLogged(ErrInternal(9063), ulConnection, "lock record list");
    v.resize(std::size_t(lCount));
    for (std::int32_t i = 0; i < lCount; ++i)
        v[std::size_t(i)] = plat::GetU32(u.pucDataBuffer + std::size_t(i) * 4);
    return 0;
}

} // namespace

void RddLock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint8_t ucKind = h[kLockKind];
    const std::int32_t lCount = static_cast<std::int32_t>(plat::GetU32(h + kLockCount));
    const std::uint32_t ulRecord = plat::GetU32(h + kLockRecord);
    const std::uint32_t ulRequestData = u.ulDataLength;
    u.usReplyHeaderLength = 13;
    u.ulDataLength = 0;

    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    if (!e && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE)
        e = TblLogged(ErrInternal(9069), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e && lCount < 1)
        e = TblLogged(ErrInternal(9063), ulConnection, gpstFileTable[ulTable].acTableName);
    if (e) {
        plat::PutU32(h + RPH_STATUS, e);
        return;
    }
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.usShared) {
        e = gpstWorkAreaTable[ulWorkArea].ucLocksIgnored ? 0 : TblLogged(ErrInternal(9068), ulConnection, t.acTableName);
        plat::PutU32(h + RPH_STATUS, e);
        return;
    }
    std::vector<std::uint32_t> v;
    if (ucKind == LOCK_MODE_RECORD)
        e = ReadRecordList(ulConnection, u, ulRequestData, lCount, ulRecord, v);
    bool bAllGranted = true;
    if (!e) {
        if (ucKind == LOCK_MODE_RECORD) {
            e = LockAcquireTable(ulConnection, usHandle, ulTable, ucKind, std::int32_t(v.size()), v.data());
            for (std::uint32_t x : v)
                if (x == 0)
                    bAllGranted = false;
            if (!e && lCount > 1) {
                for (std::size_t i = 0; i < v.size(); ++i)
                    plat::PutU32(u.pucDataBuffer + i * 4, v[i]);
                u.ulDataLength = std::uint32_t(v.size() * 4);
            }
        } else {
            e = LockAcquireTable(ulConnection, usHandle, ulTable, ucKind, 1, nullptr, &bAllGranted);
        }
    }
    // A refusal is an answer: status 0 and the record number zeroed.
    if (!e && !bAllGranted)
        plat::PutU32(h + kLockRecord, 0);
    plat::PutU32(h + RPH_STATUS, e);
}

void RddUnlock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint8_t ucKind = h[kUnlockKind];
    const std::int32_t lCount = static_cast<std::int32_t>(plat::GetU32(h + kUnlockCount));
    const std::uint32_t ulRecord = plat::GetU32(h + kUnlockRecord);
    const std::uint32_t ulRequestData = u.ulDataLength;
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;

    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    if (!e && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE)
        e = TblLogged(ErrInternal(9069), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e && gpstFileTable[ulTable].ucNoTransaction == 0 && u.ucInTransaction)
        e = TblLogged(ErrInternal(9066), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e) {
        OPEN_TABLE &t = gpstFileTable[ulTable];
        if (!t.usShared) {
            e = gpstWorkAreaTable[ulWorkArea].ucLocksIgnored ? 0
                                                              : TblLogged(ErrInternal(9068), ulConnection, t.acTableName);
        } else if (ucKind == LOCK_MODE_FILE) {
            e = LockReleaseLocks(ulConnection, usHandle, ulTable, ucKind, 1, nullptr);
        } else if (lCount > 0) {
            std::vector<std::uint32_t> v;
            e = ReadRecordList(ulConnection, u, ulRequestData, lCount, ulRecord, v);
            if (!e)
                e = LockReleaseLocks(ulConnection, usHandle, ulTable, ucKind, std::int32_t(v.size()), v.data());
        }
    }
    plat::PutU32(h + RPH_STATUS, e);
}

void RddGetLockOwner(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint32_t ulRecord = plat::GetU32(h + kOwnerRecord);
    u.usReplyHeaderLength = 6;
    u.ulDataLength = 0;
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    std::uint16_t usOwner = 0xFFFF;
    if (!e && gpstLockTable) {
        OPEN_TABLE &t = gpstFileTable[ulTable];
        plat::CsGuard g(gcsLockTable);
        for (std::uint32_t c = t.ulLockQueueHead; c != 0; c = Entry(c).ulNext) {
            const LOCK_ENTRY &x = Entry(c);
            if (x.ulTarget == ulRecord || x.ucMode == LOCK_MODE_FILE) {
                const USER_ENTRY *holder = TblUser(x.ulHolder);
                usOwner = holder ? holder->usLockReportNumber : USER_LOCK_REPORT_RELEASED;
                break;
            }
        }
    }
    plat::PutU32(h + RPH_STATUS, e);
    plat::PutU16(h + kOwnerNumber, usOwner);
}
