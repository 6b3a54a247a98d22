// Server threads: created with an explicit stack size, known by a 32-bit
// thread id, waited for with a time-out, and parked at safe points.
//
// Parking replaces suspending a thread from outside: a thread asked to park
// stops at its next safe point (ThreadSafePoint, Sleep, or a blocking wait on
// an Event or Semaphore) and waits there until it is resumed or released, so
// no thread is ever frozen in the middle of holding a lock. A thread blocked
// in a safe-point wait already counts as parked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

// Sanitized builds have larger frames (guard zones around locals, shadow
// bookkeeping): threads get four times the stack they ask for.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JEX_PLAT_LARGE_FRAMES 1
#endif
#if __has_feature(address_sanitizer) && defined(__clang__)
#define JEX_PLAT_GUARDED_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JEX_PLAT_LARGE_FRAMES 1
#endif

namespace plat {

using ThreadId = std::uint32_t;

#if defined(JEX_PLAT_LARGE_FRAMES)
inline constexpr std::size_t kStackScale = 4;
#else
inline constexpr std::size_t kStackScale = 1;
#endif
// clang's address sanitizer gives every local of an unoptimised frame guard
// zones of its own (frames several times gcc's): there the server's depth
// bounds that are budgets of stack grow with the stack, so that they allow
// about the depth of a plain build.
#if defined(JEX_PLAT_GUARDED_FRAMES)
inline constexpr std::size_t kStackBudgetScale = kStackScale;
#else
inline constexpr std::size_t kStackBudgetScale = 1;
#endif

// The stack size the server gives its threads.
inline constexpr std::size_t kServerThreadStackSize = 1000000;

// The lowest address of the calling thread's stack (the end it grows
// towards), 0 when the system does not say; looked up once per thread.
std::uintptr_t CurrentStackLowEnd();

// Priorities (best effort: recorded, not applied).
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;

ThreadId GetCurrentThreadId();

// Sleeps for ms milliseconds (0 yields). A safe point.
void Sleep(std::uint32_t ms);

// The stack size actually requested for a thread asked for `requested`
// bytes: sanitizer builds use four times as much, because instrumented
// frames are several times larger than plain ones.
std::size_t EffectiveStackSize(std::size_t requested);

struct ThreadState; // shared between a Thread handle and the running thread

class Thread {
public:
    using StartRoutine = std::uint32_t (*)(void *);

    // Starts a thread running routine(param); nullptr on failure with the
    // last error set. The thread id is known when this returns.
    static std::unique_ptr<Thread> Create(StartRoutine routine, void *param,
                                          std::size_t stackSize = kServerThreadStackSize,
                                          int priority = kThreadPriorityNormal);
    static std::unique_ptr<Thread> Create(std::function<std::uint32_t()> body,
                                          std::size_t stackSize = kServerThreadStackSize,
                                          int priority = kThreadPriorityNormal);

    // Dropping the handle does not stop the thread (it runs on detached).
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    ThreadId Id() const;
    // kWaitObject0 once the thread has ended, kWaitTimeout otherwise.
    std::uint32_t Wait(std::uint32_t timeoutMs);
    bool HasEnded() const;
    // The routine's result; false while the thread still runs.
    bool GetExitCode(std::uint32_t *code) const;

    bool SetPriority(int priority);
    int GetPriority() const;

    // Stack size of the running thread as its attributes report it.
    std::size_t StackSize() const;

    // Asks the thread to park at its next safe point. Does not wait.
    void RequestPark();
    // Lets a parked thread go on (or cancels a request it has not reached).
    void Resume();
    // Lets a parked thread go on with the request to end: its safe point
    // returns false from now on, and the thread is expected to return.
    void ReleaseParked();
    // True once the thread is parked, in a safe-point wait or ended;
    // waits at most timeoutMs for that.
    bool WaitParked(std::uint32_t timeoutMs);
    bool IsParked() const;

private:
    explicit Thread(std::shared_ptr<ThreadState> s) : s_(std::move(s)) {}
    std::shared_ptr<ThreadState> s_;
    bool joined_ = false;
};

// Called by a server thread at points where it holds no lock. Parks when
// asked to; returns false when the thread has been released to end.
bool ThreadSafePoint();

// Parks the calling thread until it is resumed or released (the watch dog
// does this on itself when the server stops). Returns false when released.
// A thread not created through Thread::Create returns false at once.
bool ThreadParkSelf();

// Asks every listed thread except the caller to park and waits, at most
// timeoutMs in all, until each is parked or has ended. Null entries are
// skipped. Returns the number of threads that did not park in time.
std::size_t ParkThreads(std::span<Thread *const> threads, std::uint32_t timeoutMs);

namespace detail {
// Used by Event and Semaphore around their blocking waits.
void ThreadEnterWait();
void ThreadLeaveWait();
} // namespace detail

} // namespace plat
