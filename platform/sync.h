// Synchronisation objects with the semantics the server was written against:
// re-entrant critical sections, manual- and automatic-reset events,
// semaphores with a maximum count and a reader/writer lock.
// Counters shared between threads are plain std::atomic.
//
// Blocking waits on Event and Semaphore are safe points for the thread
// parking of platform/thread.h: a server thread blocked there counts as
// parked for the stop sequence, and parks before returning when it was
// asked to.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Wait results.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

// Lock ranks. A ranked critical section may be entered only while every
// ranked section the thread holds has a lower rank (re-entering one it holds
// is always allowed), so no two threads can wait on each other's sections.
// A section marked kLockNoWait is server-wide: while a thread holds one it
// must not wait on an event, a semaphore or a sleep (another thread, another
// lock, a peer program). Builds with JEX_LOCK_RANK_CHECK (every Debug build)
// check both and report a breach through the report function; other builds
// keep only the fields. Rank 0: not checked.
inline constexpr std::uint8_t kLockMayWait = 0;
inline constexpr std::uint8_t kLockNoWait = 1;

class CriticalSection;
// What went wrong: pszWhat is "order" (pHeld has a rank not below pEntered)
// or "wait" (a wait while pHeld, a no-wait section, is held; pEntered null).
using LockRankReportFn = void (*)(const char *pszWhat, const CriticalSection *pHeld,
                                  const CriticalSection *pEntered);
// The default report writes both sections to stderr and aborts, so that a
// test run cannot miss it. Returns the previous function.
LockRankReportFn SetLockRankReport(LockRankReportFn pfn);

// Nested requests: a thread that runs a request inside another (the
// in-process bridge) starts a new rank level, where order is checked only
// against the sections entered at that level. Returns the previous level's
// start for LockRankNestEnd.
int LockRankNestBegin();
void LockRankNestEnd(int iPrevious);
// A ranked section the thread holds at or above the rank, or null.
const CriticalSection *LockRankHeldAtOrAbove(std::uint16_t rank);
// Reports a breach through the report function ("nest": a nested request
// started while pHeld, which must not be held across one, is held).
void LockRankReport(const char *pszWhat, const CriticalSection *pHeld);

namespace detail {
void LockRankEnter(const CriticalSection *cs);
void LockRankEntered(const CriticalSection *cs);
void LockRankLeft(const CriticalSection *cs);
void LockRankWait();
} // namespace detail

// Re-entrant: the owning thread may enter again and must leave as often.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(std::uint16_t rank, const char *name, std::uint8_t waitRule = kLockMayWait)
        : rank_(rank), wait_(waitRule), name_(name)
    {
    }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

    // For sections made before their rank is known (per-object sections).
    void SetRank(std::uint16_t rank, const char *name, std::uint8_t waitRule = kLockMayWait)
    {
        rank_ = rank;
        wait_ = waitRule;
        name_ = name;
    }

#ifdef JEX_LOCK_RANK_CHECK
    void Enter()
    {
        if (rank_)
            detail::LockRankEnter(this);
        m_.lock();
        if (rank_)
            detail::LockRankEntered(this);
    }
    void Leave()
    {
        if (rank_)
            detail::LockRankLeft(this);
        m_.unlock();
    }
    bool TryEnter()
    {
        if (!m_.try_lock())
            return false;
        if (rank_)
            detail::LockRankEntered(this);
        return true;
    }
#else
    void Enter() { m_.lock(); }
    void Leave() { m_.unlock(); }
    bool TryEnter() { return m_.try_lock(); }
#endif

    std::uint16_t Rank() const { return rank_; }
    bool NoWait() const { return wait_ == kLockNoWait; }
    const char *Name() const { return name_ ? name_ : "(unnamed)"; }

private:
    std::recursive_mutex m_;
    std::uint16_t rank_ = 0;
    std::uint8_t wait_ = kLockMayWait;
    const char *name_ = nullptr;
};

class CsGuard {
public:
    explicit CsGuard(CriticalSection &cs) : cs_(cs) { cs_.Enter(); }
    ~CsGuard() { cs_.Leave(); }
    CsGuard(const CsGuard &) = delete;
    CsGuard &operator=(const CsGuard &) = delete;

private:
    CriticalSection &cs_;
};

// Manual reset: stays signalled until Reset, releases every waiter.
// Automatic reset: one waiter passes and the event is reset with it; a Set
// with nobody waiting stays signalled until the next wait.
class Event {
public:
    Event(bool manualReset, bool initialState);
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    bool Set();
    bool Reset();
    // Releases the threads waiting now (all of them, or one for an
    // automatic event) and leaves the event non-signalled.
    bool Pulse();
    // kWaitObject0 or kWaitTimeout; timeoutMs may be kInfinite.
    std::uint32_t Wait(std::uint32_t timeoutMs);
    bool IsSet();
    bool IsManualReset() const { return manual_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    const bool manual_;
    bool signalled_;
    std::uint64_t pulseGen_ = 0;   // raised by Pulse so that present waiters leave
    std::uint32_t waiters_ = 0;
    std::uint32_t pulseTickets_ = 0; // automatic Pulse: one waiter may pass
};

// Counting semaphore with a maximum. Release beyond the maximum fails with
// kErrTooManyPosts and leaves the count as it was.
class Semaphore {
public:
    Semaphore(std::int32_t initialCount, std::int32_t maximumCount);
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;

    // False when the construction arguments were invalid (initial < 0,
    // maximum <= 0 or initial > maximum): such a semaphore fails every call.
    bool Valid() const { return valid_; }
    bool Release(std::int32_t count = 1, std::int32_t *previousCount = nullptr);
    std::uint32_t Wait(std::uint32_t timeoutMs);
    std::int32_t Count();
    std::int32_t Maximum() const { return max_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::int32_t count_;
    const std::int32_t max_;
    bool valid_;
};

// Reader/writer lock: any number of shared holders or one exclusive holder.
// With writer priority a reader arriving while a writer waits queues behind
// that writer; without it, a released writer hands the lock to the waiting
// readers first. Not re-entrant.
class RwLock {
public:
    explicit RwLock(bool writerPriority = false) : writerPriority_(writerPriority) {}
    RwLock(const RwLock &) = delete;
    RwLock &operator=(const RwLock &) = delete;

    void AcquireShared();
    void ReleaseShared();
    void AcquireExclusive();
    void ReleaseExclusive();
    bool TryAcquireShared();
    bool TryAcquireExclusive();

    // Number of shared holders, -1 while held exclusively, 0 when free.
    std::int32_t State();
    std::int32_t WaitingReaders();
    std::int32_t WaitingWriters();

private:
    std::mutex m_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    const bool writerPriority_;
    std::int32_t state_ = 0;
    std::int32_t waitingReaders_ = 0;
    std::int32_t waitingWriters_ = 0;
    std::uint64_t readerGrant_ = 0; // raised when a writer hands over to the waiting readers
    std::int32_t writerGrants_ = 0; // writers handed the lock but not yet woken
};

class SharedGuard {
public:
    explicit SharedGuard(RwLock &l) : l_(l) { l_.AcquireShared(); }
    ~SharedGuard() { l_.ReleaseShared(); }
    SharedGuard(const SharedGuard &) = delete;
    SharedGuard &operator=(const SharedGuard &) = delete;

private:
    RwLock &l_;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(RwLock &l) : l_(l) { l_.AcquireExclusive(); }
    ~ExclusiveGuard() { l_.ReleaseExclusive(); }
    ExclusiveGuard(const ExclusiveGuard &) = delete;
    ExclusiveGuard &operator=(const ExclusiveGuard &) = delete;

private:
    RwLock &l_;
};

// A wake-up for one thread that sleeps on it: Ring lets the next (or the
// present) Wait return; rings before a Wait are kept as one. Costs one
// system call on each side only when the sleeper really sleeps. A blocked
// Wait is a safe point like the waits above.
class Doorbell {
public:
    Doorbell() = default;
    Doorbell(const Doorbell &) = delete;
    Doorbell &operator=(const Doorbell &) = delete;

    void Ring();
    // True when rung (the ring is taken), false after the time-out.
    bool Wait(std::uint32_t timeoutMs);

private:
    std::atomic<std::uint32_t> state_{0};   // 1 rung
};

// A value changed under a lock but also read without it (a count another
// thread may show or check before taking the lock): every access is one
// atomic load or store, so a lone read sees a whole value that some writer
// stored, with what that writer did before it. A read-modify-write (++, +=)
// is atomic too, but a sequence of them still needs the lock that guards
// the value. Reads and assignments look like those of a plain T.
template <class T>
class LockedValue {
public:
    constexpr LockedValue(T v = T()) : v_(v) {}
    LockedValue(const LockedValue &o) : v_(o.load()) {}
    LockedValue &operator=(const LockedValue &o) { store(o.load()); return *this; }

    T load() const { return v_.load(std::memory_order_acquire); }
    void store(T v) { v_.store(v, std::memory_order_release); }
    operator T() const { return load(); }
    LockedValue &operator=(T v) { store(v); return *this; }
    T operator++() { return T(v_.fetch_add(1, std::memory_order_acq_rel) + 1); }
    T operator--() { return T(v_.fetch_sub(1, std::memory_order_acq_rel) - 1); }
    T operator++(int) { return v_.fetch_add(1, std::memory_order_acq_rel); }
    T operator--(int) { return v_.fetch_sub(1, std::memory_order_acq_rel); }
    T operator+=(T d) { return T(v_.fetch_add(d, std::memory_order_acq_rel) + d); }
    T operator-=(T d) { return T(v_.fetch_sub(d, std::memory_order_acq_rel) - d); }

private:
    std::atomic<T> v_;
};

} // namespace plat
