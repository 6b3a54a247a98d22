// Lock waits: append, memo and index locks test their queue under
// gcsLockTable and wait outside it until granted, refused or ended.
#include "table/lock_queue.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>

#include "index/index_tables.h"
#include "platform/thread.h"
#include "runtime/service.h"

LOCK_WAIT_SETTINGS gstLockWaitSettings = {0, 2};

namespace lockq {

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


} // namespace lockq

using namespace lockq;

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
