// Lock waits: append, memo and index locks test their queue under
// gcsLockTable and wait outside it until granted, refused or ended.
#include "table/lock_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <random>

#include "client/error_codes.h"
#include "index/index_tables.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/service.h"

LOCK_WAIT_SETTINGS gstLockWaitSettings = {0, 2};

namespace lockq {

namespace {

// The release signal: a generation raised whenever an entry leaves a queue.
std::mutex gmtxRelease;
std::condition_variable gcvRelease;
std::uint64_t gullReleaseGeneration = 0;

} // namespace

std::uint64_t ReleaseGeneration()
{
    std::lock_guard<std::mutex> lk(gmtxRelease);
    return gullReleaseGeneration;
}

void SignalRelease()
{
    std::lock_guard<std::mutex> lk(gmtxRelease);
    ++gullReleaseGeneration;
    gcvRelease.notify_all();
}

void WaitRelease(std::uint64_t ullSeen, std::uint32_t ulMaxMs)
{
    plat::detail::LockRankWait();
    plat::detail::ThreadEnterWait();   // a safe point for the stop sequence
    {
        std::unique_lock<std::mutex> lk(gmtxRelease);
        gcvRelease.wait_for(lk, std::chrono::milliseconds(ulMaxMs),
                            [ullSeen] { return gullReleaseGeneration != ullSeen; });
    }
    plat::detail::ThreadLeaveWait();
}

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
        if (user_ && UserAbortFlag(*user_) == USER_ABORT_REQUESTED)
            return true;
        if (gusServerState.load() != SERVER_STATE_RUNNING)
            return true;
        const std::uint32_t ulLimit = gstLockWaitSettings.ulWaitLimitMs;
        return ulLimit != 0 &&
               std::chrono::steady_clock::now() - start_ >= std::chrono::milliseconds(ulLimit);
    }
    // A lock held inside this server is waited for on the release signal (the
    // holder raises it when its entry leaves the queue), a lock held by
    // another program by polling with back-off: yield first, then sleep from
    // one up to kPollMaxMs milliseconds. Either wakes at least every
    // kCheckMs to see the abort flag, the server state and the limit.
    void Pause(bool bOtherProgram, std::uint64_t ullSeen)
    {
        constexpr std::uint32_t kPollMaxMs = 8;
        constexpr std::uint32_t kCheckMs = 20;
        if (!bOtherProgram) {
            WaitRelease(ullSeen, kCheckMs);
            turns_ = 0;
            return;
        }
        if (turns_ < 50) {
            plat::Sleep(0);
        } else {
            const std::uint32_t ulStep = (turns_ - 50) / 50;   // doubles every 50 turns
            plat::Sleep(ulStep >= 3 ? kPollMaxMs : (1u << ulStep));
        }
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
// gcsLockTable. Sets *pbGranted when the lock is held now, *pbOtherProgram
// when the byte it tried is held by another program.
INTERNAL_ERROR RangeStep(const WaitTarget &w, std::uint32_t n, bool *pbGranted, bool *pbOtherProgram)
{
    *pbGranted = false;
    *pbOtherProgram = false;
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
            if (er == LOCK_NOT_AVAILABLE) {
                *pbOtherProgram = true;
                return 0;
            }
            if (er)
                return er;
            ReleaseRange(w.pFile, {LOCK_GATE_OFFSET, 1}, c, w.pszName);
            e.ucMode = LOCK_MODE_INDEX_READ;
            [[fallthrough]];
        }
        case LOCK_MODE_INDEX_READ: {
            const std::uint32_t b = RandomReaderByte();
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_READERS_OFFSET + b, 1}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE) {
                *pbOtherProgram = true;
                return 0;
            }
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
            if (er == LOCK_NOT_AVAILABLE) {
                *pbOtherProgram = true;
                return 0;
            }
            if (er)
                return er;
            e.ucMode = LOCK_MODE_WRITER_DRAIN;
            [[fallthrough]];
        }
        case LOCK_MODE_WRITER_DRAIN: {
            INTERNAL_ERROR er = TryRange(w.pFile, {LOCK_READERS_OFFSET, LOCK_READERS_LENGTH}, c, w.pszName);
            if (er == LOCK_NOT_AVAILABLE) {
                *pbOtherProgram = true;
                return 0;
            }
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
    if (er == LOCK_NOT_AVAILABLE) {
        *pbOtherProgram = true;
        return 0;
    }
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
    bool bOtherProgram = false;
    std::uint64_t ullSeen = 0;
    for (;;) {
        {
            plat::CsGuard g(gcsLockTable);
            ullSeen = ReleaseGeneration();
            bool bGranted = false;
            INTERNAL_ERROR e = 0;
            if (w.ucScheme == LOCKING_SERVER_ONLY)
                bGranted = QueueGrants(w, n);
            else
                e = RangeStep(w, n, &bGranted, &bOtherProgram);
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
        bound.Pause(bOtherProgram, ullSeen);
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

// Append lock (kind 4). The entry joins the queue first: appends of this
// server's own connections wait for each other on the release signal, and
// only the head tries the append byte on the file, which then only another
// program can hold (polled with back-off). A FoxPro-mode table gives up
// after its limit, counted from the request's start as when every append
// polled the byte itself.
INTERNAL_ERROR AcquireAppend(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle)
{
    WaitBound bound(ulConnection);
    LOCK_RANGE r{};
    const bool bRange = t.ucLockingMode != LOCKING_SERVER_ONLY && LockAppendRange(t.ucLockingMode, Shape(t), &r);
    const std::time_t tStart = std::time(nullptr);
    auto pastGiveUp = [&] {
        return bRange && t.ucLockingMode == LOCKING_FOXPRO &&
               std::time(nullptr) - tStart > std::time_t(gstLockWaitSettings.ulAppendGiveUpSeconds);
    };
    std::uint32_t n = 0;
    {
        plat::CsGuard g(gcsLockTable);
        if (INTERNAL_ERROR e = TakeEntry(ulConnection, t.acTableName, &n))
            return e;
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
    // Leaves the queue without the lock (the byte is not held).
    auto giveUp = [&](INTERNAL_ERROR er) {
        {
            plat::CsGuard g(gcsLockTable);
            QueueRemove(TableQueue(t), n);
            FreeEntry(n);
        }
        return er;
    };
    for (;;) {
        std::uint64_t ullSeen = 0;
        {
            plat::CsGuard g(gcsLockTable);
            ullSeen = ReleaseGeneration();
            if (t.ulLockQueueHead == n)
                break;
        }
        if (pastGiveUp())
            return giveUp(LOCK_NOT_AVAILABLE);
        if (bound.Expired())
            return giveUp(WaitEnded(ulConnection, t.acTableName));
        bound.Pause(false, ullSeen);
    }
    if (bRange) {
        for (;;) {
            INTERNAL_ERROR er = TryRange(&t.hTableFile, r, ulConnection, t.acTableName);
            if (er == 0)
                break;
            if (er != LOCK_NOT_AVAILABLE)
                return giveUp(er);
            if (pastGiveUp())
                return giveUp(LOCK_NOT_AVAILABLE);
            if (bound.Expired())
                return giveUp(WaitEnded(ulConnection, t.acTableName));
            bound.Pause(true, 0);
        }
    }
    plat::CsGuard g(gcsLockTable);
    Entry(n).ucGranted = 1;
    return 0;
}

} // namespace lockq

using namespace lockq;

INTERNAL_ERROR LockAcquireMemo(std::uint32_t ulTable, std::uint32_t ulConnection, std::uint16_t usHandle,
                               std::uint8_t ucMode, std::uint32_t *pulEntry)
{
    *pulEntry = 0;
    OPEN_TABLE *pt = Table(ulTable);
    if (!pt || !gpstLockTable) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
        return ERR_OPEN_TABLE_TABLE;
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
            LOG_ERROR(ERR_BAD_FILE_HANDLE, ulConnection, w.pszName);
            return ERR_BAD_FILE_HANDLE;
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
        LOG_ERROR(ERR_LOCK_TABLE, 0, pt ? pt->acTableName : nullptr);
        return ERR_LOCK_TABLE;
    }
    const WaitTarget w = MemoTarget(*pt);
    plat::CsGuard g(gcsLockTable);
    if (!QueueRemove(w.q, ulEntry)) {
        LOG_ERROR(ERR_LOCK_TABLE, Entry(ulEntry).ulHolder, w.pszName);
        return ERR_LOCK_TABLE;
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
        LOG_ERROR(ERR_LOCK_TABLE, ulConnection, x.pszName);
        return ERR_LOCK_TABLE;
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
            LOG_ERROR(ERR_BAD_FILE_HANDLE, ulConnection, x.pszName);
            return ERR_BAD_FILE_HANDLE;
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
        LOG_ERROR(ERR_LOCK_TABLE, 0, x.pszName);
        return ERR_LOCK_TABLE;
    }
    const WaitTarget w = IndexTarget(x);
    plat::CsGuard g(gcsLockTable);
    if (!QueueRemove(w.q, ulEntry)) {
        LOG_ERROR(ERR_LOCK_TABLE, Entry(ulEntry).ulHolder, x.pszName);
        return ERR_LOCK_TABLE;
    }
    UnlockQueued(w, Entry(ulEntry), true);
    FreeEntry(ulEntry);
    return 0;
}
