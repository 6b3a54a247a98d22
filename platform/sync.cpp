/*
 * Implements blocking waits, lock hand-over and per-thread lock-order checking on top of standard
 * mutexes, condition variables and a Linux futex. Event, Semaphore and Doorbell waits that may
 * block go through a scope object that first checks for held no-wait sections and then marks the
 * thread as waiting. The rank checks read a thread-local list of held sections, which critical
 * sections update around locking and unlocking when checking is compiled in. RwLock passes
 * ownership directly from the releasing thread to the waiters, so its counts are settled before a
 * waiter wakes.
 */
#include "platform/sync.h"

#include "platform/lasterror.h"
#include "platform/thread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on cv under lk until pred() holds or the time-out passes.
// Returns pred()'s final value.
template <class Pred>
bool WaitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, std::uint32_t timeoutMs, Pred pred)
{
    // The infinite value must be caught here, since as a plain number of milliseconds it would end
    // after about 49.7 days.
    if (timeoutMs == kInfinite) {
        cv.wait(lk, pred);
        return true;
    }
    // A poll: no timed wait that could only time out at once.
    if (timeoutMs == 0)
        return pred();
    // The deadline is fixed once on the steady clock, so spurious wake-ups do not lengthen the
    // wait and wall-clock changes do not affect it.
    return cv.wait_until(lk, Clock::now() + std::chrono::milliseconds(timeoutMs), pred);
}

// Marks the calling thread as being in a safe-point wait for the scope.
class SafeWait {
public:
    // A poll passes false, so it skips both the no-wait rule and the safe-point marking. The flag
    // is kept so that leave is called exactly when enter was.
    explicit SafeWait(bool blocking) : active_(blocking)
    {
        if (active_) {
            detail::LockRankWait();
            detail::ThreadEnterWait();
        }
    }
    ~SafeWait() { if (active_) detail::ThreadLeaveWait(); }
    SafeWait(const SafeWait &) = delete;
    SafeWait &operator=(const SafeWait &) = delete;

private:
    bool active_;
};

// ---- lock ranks -------------------------------------------------------------

void DefaultRankReport(const char *pszWhat, const CriticalSection *pHeld, const CriticalSection *pEntered)
{
    if (pEntered)
        std::fprintf(stderr, "lock rank %s: entering %s (rank %u) while holding %s (rank %u)\n", pszWhat,
                     pEntered->Name(), unsigned(pEntered->Rank()), pHeld->Name(), unsigned(pHeld->Rank()));
    else
        std::fprintf(stderr, "lock rank %s: while holding %s (rank %u)\n", pszWhat, pHeld->Name(),
                     unsigned(pHeld->Rank()));
    std::fflush(stderr);
    std::abort();
}

std::atomic<LockRankReportFn> gpfnRankReport{DefaultRankReport};

// The ranked sections the thread holds, in the order entered (a re-entered
// section once per entry). Deeper nesting than this is not checked.
constexpr int kHeldMax = 32;
// Only the first kHeldMax entries are stored, but depth counts on so that enters and leaves still
// balance. Readers therefore clamp depth before indexing.
struct HeldSections {
    const CriticalSection *cs[kHeldMax];
    int depth = 0;       // entries, may pass kHeldMax
    int floor = 0;       // first entry of the current nesting level
};
thread_local HeldSections tHeld;

} // namespace

LockRankReportFn SetLockRankReport(LockRankReportFn pfn)
{
    return gpfnRankReport.exchange(pfn ? pfn : DefaultRankReport);
}

// Raising the floor to the current depth hides outer sections from the order check. With two
// sections held the floor becomes 2, and only entries from index 2 on are compared until
// LockRankNestEnd restores the returned value.
int LockRankNestBegin()
{
    const int iPrevious = tHeld.floor;
    tHeld.floor = tHeld.depth;
    return iPrevious;
}

void LockRankNestEnd(int iPrevious)
{
    tHeld.floor = iPrevious;
}

// Searches from index 0 rather than from the floor, so sections entered by outer nesting levels
// are found too.
const CriticalSection *LockRankHeldAtOrAbove(std::uint16_t rank)
{
    const int n = tHeld.depth < kHeldMax ? tHeld.depth : kHeldMax;
    for (int i = 0; i < n; ++i)
        if (tHeld.cs[i]->Rank() >= rank)
            return tHeld.cs[i];
    return nullptr;
}

void LockRankReport(const char *pszWhat, const CriticalSection *pHeld)
{
    gpfnRankReport.load()(pszWhat, pHeld, nullptr);
}

namespace detail {

// Runs before the mutex is locked, so a breach is reported even if locking would then deadlock.
// Re-entry is looked up across all stored entries, including those below the floor, because the
// thread already owns that section and cannot block on it.
void LockRankEnter(const CriticalSection *cs)
{
    const int n = tHeld.depth < kHeldMax ? tHeld.depth : kHeldMax;
    for (int i = 0; i < n; ++i)
        if (tHeld.cs[i] == cs)
            return;   // re-entry
    // The floor can exceed the stored entries when nesting began beyond kHeldMax; clamping it to n
    // makes the loop empty. Equal ranks count as a breach: holding rank 20, a thread may enter 21
    // but not another section of rank 20.
    for (int i = tHeld.floor < n ? tHeld.floor : n; i < n; ++i) {
        if (tHeld.cs[i]->Rank() >= cs->Rank()) {
            gpfnRankReport.load()("order", tHeld.cs[i], cs);
            return;
        }
    }
}

void LockRankEntered(const CriticalSection *cs)
{
    if (tHeld.depth < kHeldMax)
        tHeld.cs[tHeld.depth] = cs;
    ++tHeld.depth;
}

void LockRankLeft(const CriticalSection *cs)
{
    if (tHeld.depth == 0)
        return;
    // Entries beyond kHeldMax were never stored, so only the count goes down.
    if (tHeld.depth > kHeldMax) {
        --tHeld.depth;
        return;
    }
    // Sections are normally left in reverse order; remove the latest entry of cs.
    for (int i = tHeld.depth - 1; i >= 0; --i) {
        if (tHeld.cs[i] == cs) {
            // Closing the gap keeps the remaining entries in entry order: leaving B from A, B, C
            // gives A, C.
            for (int j = i; j + 1 < tHeld.depth; ++j)
                tHeld.cs[j] = tHeld.cs[j + 1];
            --tHeld.depth;
            return;
        }
    }
}

void LockRankWait()
{
#ifdef JEX_LOCK_RANK_CHECK
    const int n = tHeld.depth < kHeldMax ? tHeld.depth : kHeldMax;
    for (int i = 0; i < n; ++i) {
        if (tHeld.cs[i]->NoWait()) {
            gpfnRankReport.load()("wait", tHeld.cs[i], nullptr);
            return;
        }
    }
#endif
}

} // namespace detail

// ---- Event ------------------------------------------------------------------

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}

// Set, Pulse and Release notify while holding the mutex: a waiter that wakes
// may destroy the object at once, which must not happen while the notifying
// thread still touches it.
bool Event::Set()
{
    std::lock_guard<std::mutex> lk(m_);
    signalled_ = true;
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
    return true;
}

bool Event::Reset()
{
    std::lock_guard<std::mutex> lk(m_);
    signalled_ = false;
    return true;
}

bool Event::Pulse()
{
    std::lock_guard<std::mutex> lk(m_);
    signalled_ = false;
    if (waiters_ == 0)
        return true;
    // A manual event lets present waiters out by changing the generation they remembered. An
    // automatic one issues tickets, capped at the number of waiters: three pulses with two threads
    // waiting leave two tickets.
    if (manual_)
        ++pulseGen_;
    else if (pulseTickets_ < waiters_)
        ++pulseTickets_;
    if (manual_)
        cv_.notify_all();
    else
        cv_.notify_one();
    return true;
}

bool Event::IsSet()
{
    std::lock_guard<std::mutex> lk(m_);
    return signalled_;
}

std::uint32_t Event::Wait(std::uint32_t timeoutMs)
{
    // Declared before the lock so that it is destroyed after it: the mutex is already released
    // when ThreadLeaveWait runs, and a thread held up there does not block Set or Reset.
    SafeWait sw(timeoutMs != 0);
    std::unique_lock<std::mutex> lk(m_);
    // Remembered under the mutex, so only a Pulse made after this point releases this waiter.
    const std::uint64_t gen = pulseGen_;
    ++waiters_;
    bool ok = WaitFor(cv_, lk, timeoutMs, [&] { return signalled_ || pulseGen_ != gen || pulseTickets_ > 0; });
    --waiters_;
    if (!ok)
        return kWaitTimeout;
    // A signalled state is used up before a pulse ticket. An unchanged generation in the other
    // branch means that a ticket let this thread through, so it is taken.
    if (signalled_) {
        if (!manual_)
            signalled_ = false;
    } else if (pulseGen_ == gen) {
        --pulseTickets_;
    }
    // Drops tickets that have no waiter left. If one waiter is pulsed and the event is then Set
    // before it wakes, it takes the signal and leaves one ticket, which would otherwise let a
    // later waiter through.
    if (pulseTickets_ > waiters_)
        pulseTickets_ = waiters_;
    return kWaitObject0;
}

// ---- Semaphore ----------------------------------------------------------------

Semaphore::Semaphore(std::int32_t initialCount, std::int32_t maximumCount)
    : count_(initialCount), max_(maximumCount),
      valid_(initialCount >= 0 && maximumCount > 0 && initialCount <= maximumCount)
{
    if (!valid_)
        count_ = 0;
}

bool Semaphore::Release(std::int32_t count, std::int32_t *previousCount)
{
    if (!valid_ || count <= 0) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    std::lock_guard<std::mutex> lk(m_);
    // Written as a subtraction so that the test cannot overflow, as count_ + count could. With a
    // maximum of 10 and a count of 8, releasing 3 is refused because only 2 fit.
    if (count > max_ - count_) {
        SetLastError(kErrTooManyPosts);
        return false;
    }
    if (previousCount)
        *previousCount = count_;
    count_ += count;
    // Several units may satisfy several waiters, so all are woken; those that find the count back
    // at 0 sleep again.
    if (count == 1)
        cv_.notify_one();
    else
        cv_.notify_all();
    return true;
}

std::uint32_t Semaphore::Wait(std::uint32_t timeoutMs)
{
    if (!valid_) {
        SetLastError(kErrInvalidHandle);
        return kWaitFailed;
    }
    SafeWait sw(timeoutMs != 0);
    std::unique_lock<std::mutex> lk(m_);
    if (!WaitFor(cv_, lk, timeoutMs, [&] { return count_ > 0; }))
        return kWaitTimeout;
    --count_;
    return kWaitObject0;
}

std::int32_t Semaphore::Count()
{
    std::lock_guard<std::mutex> lk(m_);
    return count_;
}

// ---- RwLock -------------------------------------------------------------------

void RwLock::AcquireShared()
{
    std::unique_lock<std::mutex> lk(m_);
    if (state_ < 0 || (writerPriority_ && waitingWriters_ > 0)) {
        // The writer that hands over counts this reader into the state.
        ++waitingReaders_;
        const std::uint64_t gen = readerGrant_;
        // Waits for a new generation instead of testing state_, because the releasing writer has
        // already counted this reader. Incrementing state_ after waking would count it twice.
        readersCv_.wait(lk, [&] { return readerGrant_ != gen; });
        return;
    }
    ++state_;
}

bool RwLock::TryAcquireShared()
{
    std::lock_guard<std::mutex> lk(m_);
    if (state_ < 0 || (writerPriority_ && waitingWriters_ > 0))
        return false;
    ++state_;
    return true;
}

void RwLock::ReleaseShared()
{
    bool wakeWriter = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ <= 0)
            return; // not held shared: ignore rather than corrupt the counts
        --state_;
        // The last reader turns the lock over to a writer without letting it become free. State_
        // goes from 0 to -1 under the mutex, so a newcomer cannot slip in before the chosen writer
        // wakes.
        if (state_ == 0 && waitingWriters_ > 0) {
            state_ = -1;
            --waitingWriters_;
            ++writerGrants_;
            wakeWriter = true;
        }
    }
    if (wakeWriter)
        writersCv_.notify_one();
}

void RwLock::AcquireExclusive()
{
    std::unique_lock<std::mutex> lk(m_);
    if (state_ != 0) {
        ++waitingWriters_;
        // The grant count lets exactly one writer through per hand-over, whichever wakes first.
        // State_ is already -1 and waitingWriters_ already lowered by the releasing thread.
        writersCv_.wait(lk, [&] { return writerGrants_ > 0; });
        --writerGrants_;
        return;
    }
    state_ = -1;
}

bool RwLock::TryAcquireExclusive()
{
    std::lock_guard<std::mutex> lk(m_);
    if (state_ != 0)
        return false;
    state_ = -1;
    return true;
}

void RwLock::ReleaseExclusive()
{
    bool wakeReaders = false, wakeWriter = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (state_ != -1)
            return; // not held exclusively
        state_ = 0;
        // With two readers and one writer waiting, writer priority keeps state_ at -1 and grants
        // the writer. Without priority, state_ becomes 2 and the writer follows when the last
        // reader leaves.
        if (waitingWriters_ == 0 || (!writerPriority_ && waitingReaders_ > 0)) {
            if (waitingReaders_ > 0) {
                state_ = waitingReaders_;
                waitingReaders_ = 0;
                ++readerGrant_;
                wakeReaders = true;
            }
        } else {
            state_ = -1;
            --waitingWriters_;
            ++writerGrants_;
            wakeWriter = true;
        }
    }
    if (wakeReaders)
        readersCv_.notify_all();
    if (wakeWriter)
        writersCv_.notify_one();
}

std::int32_t RwLock::State()
{
    std::lock_guard<std::mutex> lk(m_);
    return state_;
}

std::int32_t RwLock::WaitingReaders()
{
    std::lock_guard<std::mutex> lk(m_);
    return waitingReaders_;
}

std::int32_t RwLock::WaitingWriters()
{
    std::lock_guard<std::mutex> lk(m_);
    return waitingWriters_;
}

// ---- Doorbell ---------------------------------------------------------------

void Doorbell::Ring()
{
    // Only the change from 0 to 1 needs a wake call; further rings find 1 and merge. The release
    // order pairs with the acquire in Wait, so the woken thread sees what was written before the
    // ring.
    if (state_.exchange(1, std::memory_order_release) == 0)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Doorbell::Wait(std::uint32_t timeoutMs)
{
    if (state_.exchange(0, std::memory_order_acquire) == 1)
        return true;
    if (timeoutMs == 0)
        return false;
    SafeWait sw(true);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        timespec ts{};
        if (timeoutMs != kInfinite) {
            // The futex takes a relative time, so the remainder is recomputed on each pass and
            // early wake-ups do not extend the wait. For example, 1500 ms left becomes 1 s and
            // 500000000 ns.
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            // One last exchange picks up a ring that arrived just as the time ran out.
            if (left <= 0)
                return state_.exchange(0, std::memory_order_acquire) == 1;
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
        }
        // Sleeps only while the state is still 0, so a ring between the
        // check and the sleep is never lost.
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&state_), FUTEX_WAIT_PRIVATE, 0,
                  timeoutMs != kInfinite ? &ts : nullptr, nullptr, 0);
        if (state_.exchange(0, std::memory_order_acquire) == 1)
            return true;
    }
}

} // namespace plat
