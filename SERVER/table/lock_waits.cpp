// Lock waits: append, memo and index locks test their queue under
// gcsLockTable and wait outside it until granted, refused or ended.
#include "table/lock_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <random>
#include <vector>

#include "client/error_codes.h"
#include "index/index_tables.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/service.h"

LOCK_WAIT_SETTINGS gstLockWaitSettings = {0, 2};

namespace lockq {

namespace {

// The release signal: a generation raised whenever an entry leaves a memo
// or index queue.
std::mutex gmtxRelease;
std::condition_variable gcvRelease;
std::uint64_t gullReleaseGeneration = 0;
// Waits between their refusal and their next look at the queue, counted in
// gcsLockTable: a release whose section comes after a refusal sees it
// counted, and one before it was seen by that look.
std::atomic<std::uint32_t> gulReleaseWaiters{0};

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

// Every wait wakes at least this often to see the abort flag, the server
// state and the limit.
constexpr std::uint32_t kCheckMs = 20;

// Why a wait stops early: the connection asked to abort, the server is
// leaving, or the configured limit has passed.
class WaitBound {
public:
    // The clock is read when a lock is first not granted: most are granted
    // at once, and a lock taken per seek should not pay for the time.
    explicit WaitBound(std::uint32_t ulConnection) : user_(TblUser(ulConnection)) {}
    bool Expired()
    {
        if (user_ && UserAbortFlag(*user_) == USER_ABORT_REQUESTED)
            return true;
        if (gusServerState.load() != SERVER_STATE_RUNNING)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (!bStarted_) {
            start_ = now;
            bStarted_ = true;
        }
        const std::uint32_t ulLimit = gstLockWaitSettings.ulWaitLimitMs;
        return ulLimit != 0 && now - start_ >= std::chrono::milliseconds(ulLimit);
    }
    // A lock held inside this server is waited for on the release signal (the
    // holder raises it when its entry leaves the queue), a lock held by
    // another program by polling with back-off: yield first, then sleep from
    // one up to kPollMaxMs milliseconds. Either wakes at least every
    // kCheckMs to see the abort flag, the server state and the limit.
    void Pause(bool bOtherProgram, std::uint64_t ullSeen)
    {
        constexpr std::uint32_t kPollMaxMs = 8;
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
    std::chrono::steady_clock::time_point start_{};
    bool bStarted_ = false;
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

// Sets or clears LOCK_WRITER_QUEUED after the queue of an index file with
// counted reads changed; caller holds gcsLockTable.
void MarkWriters(const WaitTarget &w);

// Queue-only grant test (locking mode 1); caller holds gcsLockTable. A
// writer also waits for the counted readers.
bool QueueGrants(const WaitTarget &w, std::uint32_t n)
{
    const LOCK_ENTRY &e = Entry(n);
    if (w.pulCountedReads && IsWriteMode(e.ucMode) &&
        (w.pulCountedReads->load(std::memory_order_acquire) & ~LOCK_WRITER_QUEUED) != 0)
        return false;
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
            if (Entry(n).ucGranted == LOCK_TAKEN_AWAY) {
                FreeEntry(n);
                return WaitEnded(ulConnection, w.pszName);
            }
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
                MarkWriters(w);
                UnlockQueued(w, Entry(n), false);
                FreeEntry(n);
                SignalRelease();
                return e ? e : WaitEnded(ulConnection, w.pszName);
            }
            // Read in the section after the refusal: a release that could
            // grant the lock changes the queue in this section afterwards
            // and signals after that, so the wait below sees its signal; a
            // lock granted at once never reads it.
            ullSeen = ReleaseGeneration();
            gulReleaseWaiters.fetch_add(1, std::memory_order_relaxed);
        }
        bound.Pause(bOtherProgram, ullSeen);
        gulReleaseWaiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

WaitTarget MemoTarget(OPEN_TABLE &t)
{
    return {MemoQueue(t), &t.hMemoFile, t.ucLockingMode, false, 0, nullptr,
            t.pszMemoFileName ? t.pszMemoFileName : t.acTableName};
}

// Files whose read locks are counted: no other program locks them, and
// their orders lock together (a JXK file locks each order apart).
bool CountsReads(const LOCK_INDEX_FILE &x)
{
    return x.pstQueue && x.ucLockScheme == LOCKING_SERVER_ONLY && x.ucIndexType != INDEX_TYPE_JXK;
}

WaitTarget IndexTarget(const LOCK_INDEX_FILE &x)
{
    return {{&x.pstQueue->ulHead, &x.pstQueue->ulTail}, x.pFile, x.ucLockScheme, true, x.ucIndexType,
            &x.pstQueue->ulReaderTurns, x.pszName, CountsReads(x) ? &x.pstQueue->ulCountedReads : nullptr};
}

void MarkWriters(const WaitTarget &w)
{
    if (!w.pulCountedReads)
        return;
    bool bWriter = false;
    for (std::uint32_t c = *w.q.pulHead; c != 0 && !bWriter; c = Entry(c).ulNext)
        bWriter = IsWriteMode(Entry(c).ucMode);
    if (bWriter)
        w.pulCountedReads->fetch_or(LOCK_WRITER_QUEUED, std::memory_order_acq_rel);
    else
        w.pulCountedReads->fetch_and(~LOCK_WRITER_QUEUED, std::memory_order_acq_rel);
}

// ---- append locks ----------------------------------------------------------------

// Append locks of this server's connections are granted first-in first-out
// and handed on at release: the release grants the next append of the queue
// and rings that waiter alone. The append byte (modes 2 to 5) stays locked
// across a hand-over, so no file call is made and another program never
// finds it free between two of our appends. The head tries the byte itself
// only when nobody handed it over (the first append of a run, or after a
// real release), and only a byte held by another program is polled.
//
// A run of hand-overs keeps the byte from other programs; after
// kHandOversInARow of them the release unlocks it for real and the next head
// tries it again, so a program waiting for the byte gets its turn against a
// stream of this server's appends.
constexpr std::uint32_t kHandOversInARow = 16;

// A thread waiting for an append lock. Each thread owns one for its life
// (given back to the idle list when the thread ends, never freed), so a ring
// that arrives after the wait ended only makes a later wait test its state
// once more; that is also why a ring may be made after gcsLockTable is left.
struct AppendWaiter {
    enum : std::uint8_t { kWaiting, kHead, kGranted, kRemoved };
    // kHead: at the head, try the byte; kGranted: handed over, the lock is
    // held; kRemoved: the entry was taken away (its work area closed).
    std::atomic<std::uint8_t> ucState{kWaiting};
    // Next in line: spin a little before sleeping, so that the hand-over
    // does not wait for this thread to be woken and scheduled.
    std::atomic<bool> bNextInLine{false};
    // Set while the thread sleeps (or is about to) on its doorbell. A
    // thread that spins sees a change of ucState or bNextInLine by itself,
    // so its doorbell is rung only while this is set: the waiter sets it
    // and then looks at both, the notifier changes one and then looks at
    // it (all sequentially consistent), so one of them always sees the other.
    std::atomic<bool> bSleeping{false};
    std::uint32_t ulEntry = 0;       // the waiting entry, 0 when not registered
    AppendWaiter *pNext = nullptr;   // in gpWaiting or gpIdleWaiters
    plat::Doorbell bell;
};

void RingIfSleeping(AppendWaiter &w)
{
    if (w.bSleeping.load())
        w.bell.Ring();
}

namespace {
thread_local DeferredRings *tpDeferredRings = nullptr;
} // namespace

DeferredRings::DeferredRings() : prev_(tpDeferredRings) { tpDeferredRings = this; }

DeferredRings::~DeferredRings()
{
    tpDeferredRings = prev_;
    for (std::uint32_t i = 0; i < n_; ++i)
        RingIfSleeping(*ap_[i]);
}

// The waiter's state (or next-in-line mark) changed: ring it when it
// sleeps, after the caller has left gcsLockTable when a DeferredRings is
// in scope, at once otherwise.
void Notify(AppendWaiter &w)
{
    DeferredRings *d = tpDeferredRings;
    if (d && d->n_ < DeferredRings::kMax) {
        d->ap_[d->n_++] = &w;
        return;
    }
    RingIfSleeping(w);
}

// Both lists under gcsLockTable.
AppendWaiter *gpWaiting = nullptr;
AppendWaiter *gpIdleWaiters = nullptr;

// Hand-overs of each open table's append byte since it was last taken on
// the file (by table number); under gcsLockTable.
std::vector<std::uint32_t> gvHandOvers;

struct ThreadWaiter {
    AppendWaiter *p = nullptr;
    ~ThreadWaiter()
    {
        if (!p)
            return;
        plat::CsGuard g(gcsLockTable);
        p->pNext = gpIdleWaiters;
        gpIdleWaiters = p;
    }
};

// The calling thread's waiter; caller holds gcsLockTable.
AppendWaiter &MyWaiter()
{
    thread_local ThreadWaiter tw;
    if (!tw.p) {
        if (gpIdleWaiters) {
            tw.p = gpIdleWaiters;
            gpIdleWaiters = tw.p->pNext;
            tw.p->pNext = nullptr;
        } else {
            tw.p = new AppendWaiter;
        }
    }
    return *tw.p;
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins up to kSpinUs while the waiter's state stays ucSeen; true when it
// changed. An append holds the lock for a few system calls, less than a
// thread takes to be woken. The next in line is woken when the one before
// it gets the lock, so the spin covers only what is left of that hold;
// longer spins took processors from the holders on a busy machine (fewer
// appends a second with 100 us than with 40 us).
bool SpinForChange(AppendWaiter &w, std::uint8_t ucSeen)
{
    constexpr std::chrono::microseconds kSpinUs{40};
    const auto tEnd = std::chrono::steady_clock::now() + kSpinUs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (w.ucState.load(std::memory_order_acquire) != ucSeen)
                return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
    }
}

void Register(AppendWaiter &w, std::uint32_t n, std::uint8_t ucState)
{
    w.ulEntry = n;
    w.ucState.store(ucState);
    w.bNextInLine.store(false, std::memory_order_relaxed);
    w.pNext = gpWaiting;
    gpWaiting = &w;
}

AppendWaiter *FindWaiter(std::uint32_t n)
{
    for (AppendWaiter *w = gpWaiting; w; w = w->pNext)
        if (w->ulEntry == n)
            return w;
    return nullptr;
}

AppendWaiter *Unregister(std::uint32_t n)
{
    for (AppendWaiter **pp = &gpWaiting; *pp; pp = &(*pp)->pNext) {
        AppendWaiter *w = *pp;
        if (w->ulEntry == n) {
            *pp = w->pNext;
            w->pNext = nullptr;
            w->ulEntry = 0;
            return w;
        }
    }
    return nullptr;
}

std::uint32_t *HandOvers(const OPEN_TABLE &t)
{
    if (!gpstFileTable || &t < gpstFileTable || &t >= gpstFileTable + gulFileTableSize)
        return nullptr;
    const std::size_t i = std::size_t(&t - gpstFileTable);
    if (i >= gvHandOvers.size())
        gvHandOvers.resize(gulFileTableSize);
    return &gvHandOvers[i];
}

bool AppendRange(const OPEN_TABLE &t, LOCK_RANGE *pr)
{
    return t.ucLockingMode != LOCKING_SERVER_ONLY && LockAppendRange(t.ucLockingMode, Shape(t), pr);
}

// The head of t's queue left it (bByteHeld: it held the lock and so the
// byte): the next append, if one waits, gets the lock or is told to try the
// byte. Caller holds gcsLockTable.
void PassAppendLock(OPEN_TABLE &t, bool bByteHeld, std::uint32_t ulPrevHolder)
{
    LOCK_RANGE r{};
    const bool bRange = AppendRange(t, &r);
    bByteHeld = bByteHeld && bRange;
    const std::uint32_t h = t.ulLockQueueHead;
    AppendWaiter *w = nullptr;
    if (h != 0 && Entry(h).ucMode == LOCK_MODE_APPEND && !Entry(h).ucGranted)
        w = Unregister(h);
    std::uint32_t *pRun = HandOvers(t);
    if (w && (!bRange || (bByteHeld && pRun && *pRun < kHandOversInARow))) {
        if (bRange)
            ++*pRun;
        Entry(h).ucGranted = 1;
        w->ucState.store(AppendWaiter::kGranted);
        Notify(*w);
        // The one after it gets up now, while the new holder works, and
        // spins for the next hand-over.
        if (const std::uint32_t x = Entry(h).ulNext; x != 0 && Entry(x).ucMode == LOCK_MODE_APPEND) {
            if (AppendWaiter *pNext = FindWaiter(x)) {
                pNext->bNextInLine.store(true);
                Notify(*pNext);
            }
        }
        return;
    }
    if (bByteHeld)
        ReleaseRange(&t.hTableFile, r, ulPrevHolder, t.acTableName);
    if (w) {
        Register(*w, h, AppendWaiter::kHead);
        Notify(*w);
    }
}

void RemoveAppendEntry(OPEN_TABLE &t, std::uint32_t n)
{
    const bool bHead = t.ulLockQueueHead == n;
    const bool bHeld = Entry(n).ucGranted != 0;
    const std::uint32_t ulHolder = Entry(n).ulHolder;
    if (AppendWaiter *w = Unregister(n)) {
        // Taken away from a thread that still waits for it.
        w->ucState.store(AppendWaiter::kRemoved);
        Notify(*w);
    }
    if (!QueueRemove(TableQueue(t), n))
        return;
    FreeEntry(n);
    if (bHead) {
        PassAppendLock(t, bHeld, ulHolder);
    } else if (LOCK_RANGE r{}; bHeld && AppendRange(t, &r)) {
        ReleaseRange(&t.hTableFile, r, ulHolder, t.acTableName);
    }
}

// Append lock (kind 4). The entry joins the queue behind the append locks
// already there, waits on its doorbell until it is granted by a hand-over
// or reaches the head, and the head takes the append byte, polling it with
// back-off only while another program holds it. A FoxPro-mode table gives
// up after its limit, counted from the request's start as when every
// append polled the byte itself.
INTERNAL_ERROR AcquireAppend(OPEN_TABLE &t, std::uint32_t ulConnection, std::uint16_t usHandle, bool *pbTaken)
{
    if (pbTaken)
        *pbTaken = false;
    WaitBound bound(ulConnection);
    LOCK_RANGE r{};
    const bool bRange = AppendRange(t, &r);
    const std::time_t tStart = std::time(nullptr);
    auto pastGiveUp = [&] {
        return bRange && t.ucLockingMode == LOCKING_FOXPRO &&
               std::time(nullptr) - tStart > std::time_t(gstLockWaitSettings.ulAppendGiveUpSeconds);
    };
    auto granted = [&] {
        if (pbTaken)
            *pbTaken = true;
        return INTERNAL_ERROR(0);
    };
    std::uint32_t n = 0;
    // The head got the byte (or needs none): its entry holds the lock.
    auto grantHead = [&] {
        Entry(n).ucGranted = 1;
        if (std::uint32_t *p = HandOvers(t))
            *p = 0;
        return granted();
    };
    AppendWaiter *pMe = nullptr;
    bool bTried = false;   // the head's first attempt at the byte was made
    {
        plat::CsGuard g(gcsLockTable);
        if (pbTaken) {
            // The work area's own file lock covers the append.
            if (const std::uint32_t h = t.ulLockQueueHead; ValidEntry(h)) {
                const LOCK_ENTRY &x = Entry(h);
                if (x.ucMode == LOCK_MODE_FILE && x.ulHolder == ulConnection && x.usHolderHandle == usHandle)
                    return 0;
            }
        }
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
        if (ulPrev == 0) {
            // No append ahead: the byte is tried at once, in this section.
            bTried = true;
            const INTERNAL_ERROR er = bRange ? TryRange(&t.hTableFile, r, ulConnection, t.acTableName) : 0;
            if (er == 0)
                return grantHead();
            if (er != LOCK_NOT_AVAILABLE) {
                // Nobody queued behind it yet: no lock to pass on.
                QueueRemove(q, n);
                FreeEntry(n);
                return er;
            }
        }
        pMe = &MyWaiter();
        Register(*pMe, n, ulPrev == 0 ? AppendWaiter::kHead : AppendWaiter::kWaiting);
        if (ulPrev != 0 && ulPrev == *q.pulHead)
            pMe->bNextInLine.store(true, std::memory_order_relaxed);
    }
    AppendWaiter &me = *pMe;
    // Leaves without the lock. A lock handed over meanwhile passes on.
    auto leave = [&](INTERNAL_ERROR er) {
        DeferredRings rings;
        plat::CsGuard g(gcsLockTable);
        if (me.ucState.load(std::memory_order_relaxed) != AppendWaiter::kRemoved) {
            Unregister(n);
            RemoveAppendEntry(t, n);
        }
        return er;
    };
    for (;;) {
        const std::uint8_t st = me.ucState.load(std::memory_order_acquire);
        if (st == AppendWaiter::kGranted)
            return granted();
        if (st == AppendWaiter::kRemoved)
            return WaitEnded(ulConnection, t.acTableName);
        if (st == AppendWaiter::kHead)
            break;
        if (pastGiveUp())
            return leave(LOCK_NOT_AVAILABLE);
        if (bound.Expired())
            return leave(WaitEnded(ulConnection, t.acTableName));
        if (me.bNextInLine.exchange(false) && SpinForChange(me, st))
            continue;
        me.bSleeping.store(true);
        if (me.ucState.load() == st && !me.bNextInLine.load())
            me.bell.Wait(kCheckMs);
        me.bSleeping.store(false, std::memory_order_relaxed);
    }
    for (;;) {
        INTERNAL_ERROR er = bTried ? LOCK_NOT_AVAILABLE : 0;
        if (!bTried) {
            plat::CsGuard g(gcsLockTable);
            if (me.ucState.load(std::memory_order_relaxed) == AppendWaiter::kRemoved)
                break;
            if (bRange)
                er = TryRange(&t.hTableFile, r, ulConnection, t.acTableName);
            if (er == 0) {
                Unregister(n);
                return grantHead();
            }
        }
        bTried = false;
        if (er != LOCK_NOT_AVAILABLE)
            return leave(er);
        if (pastGiveUp())
            return leave(LOCK_NOT_AVAILABLE);
        if (bound.Expired())
            return leave(WaitEnded(ulConnection, t.acTableName));
        bound.Pause(true, 0);
    }
    return WaitEnded(ulConnection, t.acTableName);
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
    SignalRelease();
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
    // A read lock with no write lock in the queue is counted, in no
    // section: a writer that comes later waits for the count to drain.
    if (w.pulCountedReads && ucMode == LOCK_MODE_INDEX_READ && x.pFile && x.pFile->IsOpen()) {
        std::uint32_t s = w.pulCountedReads->load(std::memory_order_relaxed);
        while (!(s & LOCK_WRITER_QUEUED))
            if (w.pulCountedReads->compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
                *pulEntry = LOCK_COUNTED_READ;
                return 0;
            }
    }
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
        MarkWriters(w);
        // Without byte ranges the grant is the queue's alone: asked in this
        // section, as the wait's first step would ask it, a lock nobody
        // holds against it (a seek's read lock, mostly) costs one section.
        if (w.ucScheme == LOCKING_SERVER_ONLY && QueueGrants(w, n)) {
            e.ucGranted = 1;
            *pulEntry = n;
            return 0;
        }
    }
    if (INTERNAL_ERROR e = WaitForGrant(w, n))
        return e;
    *pulEntry = n;
    return 0;
}

INTERNAL_ERROR LockReleaseIndex(const LOCK_INDEX_FILE &x, std::uint32_t ulEntry)
{
    if (ulEntry == LOCK_COUNTED_READ) {
        if (!CountsReads(x)) {
            LOG_ERROR(ERR_LOCK_TABLE, 0, x.pszName);
            return ERR_LOCK_TABLE;
        }
        std::atomic<std::uint32_t> &a = x.pstQueue->ulCountedReads;
        std::uint32_t s = a.load(std::memory_order_relaxed);
        do {
            if ((s & ~LOCK_WRITER_QUEUED) == 0) {
                LOG_ERROR(ERR_NEGATIVE_COUNT, 0, x.pszName);
                return ERR_LOCK_TABLE;
            }
        } while (!a.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
        // The last reader before a waiting writer wakes it, in the section
        // its wait read the release signal in.
        if ((s & LOCK_WRITER_QUEUED) && (s & ~LOCK_WRITER_QUEUED) == 1) {
            plat::CsGuard g(gcsLockTable);
            SignalRelease();
        }
        return 0;
    }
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
    MarkWriters(w);
    UnlockQueued(w, Entry(ulEntry), true);
    FreeEntry(ulEntry);
    // Nobody waiting (a seek's read lock, mostly): no signal to give.
    if (gulReleaseWaiters.load(std::memory_order_relaxed) != 0) SignalRelease();
    return 0;
}
