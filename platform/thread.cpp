/*
 * Runs each thread through ThreadEntry and keeps what its handle and the running thread both need
 * in one ThreadState, guarded by its mutex and announced through its single condition variable.
 * Create returns only after ThreadEntry has reported the start, and Wait relies on the end being
 * recorded before it joins. Parking is cooperative: RequestPark sets a flag, the thread sees it in
 * ParkHere at a safe point or when it leaves a blocking wait, and Resume or ReleaseParked wakes
 * it. The thread-local tSelf connects the free functions to the calling thread's state.
 */
#include "platform/thread.h"

#include "platform/lasterror.h"
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits.h>
#include <mutex>

namespace plat {

// Owned jointly by the Thread handle and by ThreadEntry, so it lives until the later of the two
// lets go. Start, end and parking share cv, so a waiter must test its own predicate after waking.
struct ThreadState {
    std::mutex m;
    std::condition_variable cv;
    std::function<std::uint32_t()> body;
    pthread_t handle{};
    ThreadId id = 0;
    bool started = false;
    bool ended = false;
    // Set under m by whichever comes first, a successful Wait or the destructor. That one alone
    // joins or detaches, since a pthread may be joined or detached only once.
    bool joinClaimed = false;
    std::uint32_t exitCode = 0;
    std::size_t stackSize = 0;
    int priority = kThreadPriorityNormal;
    // Parking.
    bool parkRequested = false;
    bool parked = false;
    // Once set it stays set: later park requests are ignored and ParkHere keeps returning false.
    bool released = false;
    // A count rather than a flag, so nested blocking waits stay marked until the outermost one
    // leaves.
    int waitDepth = 0;
};

namespace {

// Null on threads that ThreadEntry did not start; the safe-point functions test for that. The raw
// pointer stays valid because ThreadEntry holds a shared_ptr while it is set.
thread_local ThreadState *tSelf = nullptr;

// Parks the calling thread if it was asked to. Returns false once released.
bool ParkHere(ThreadState &s)
{
    std::unique_lock<std::mutex> lk(s.m);
    if (s.released)
        return false;
    if (!s.parkRequested)
        return true;
    s.parked = true;
    s.cv.notify_all();
    // The wait gives up m while asleep, so Resume can take it. Both wake-up calls clear
    // parkRequested, and only released tells the caller whether to go on or to end.
    s.cv.wait(lk, [&] { return !s.parkRequested || s.released; });
    s.parked = false;
    return !s.released;
}

void *ThreadEntry(void *arg)
{
    // pthread_create passes only a void pointer, so the shared ownership travels in a
    // heap-allocated shared_ptr that is copied and then deleted here.
    auto *holder = static_cast<std::shared_ptr<ThreadState> *>(arg);
    std::shared_ptr<ThreadState> s = *holder;
    delete holder;
    tSelf = s.get();

    std::size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    std::function<std::uint32_t()> body;
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->id = GetCurrentThreadId();
        s->stackSize = stack;
        s->started = true;
        // The body is taken out under the lock but runs without it; its safe points lock m
        // themselves and would otherwise deadlock.
        body.swap(s->body);
    }
    s->cv.notify_all();

    std::uint32_t code = body ? body() : 0;
    body = nullptr; // release what the body captured before we report the end

    {
        std::lock_guard<std::mutex> lk(s->m);
        s->exitCode = code;
        s->ended = true;
        s->parked = false;
    }
    s->cv.notify_all();
    tSelf = nullptr;
    return nullptr;
}

} // namespace

// Not cached: a child made by fork must see its own id.
ThreadId GetCurrentThreadId() { return static_cast<ThreadId>(gettid()); }

std::uintptr_t CurrentStackLowEnd()
{
    thread_local const std::uintptr_t tLow = [] {
        std::uintptr_t low = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        return low;
    }();
    return tLow;
}

std::size_t EffectiveStackSize(std::size_t requested)
{
    requested *= kStackScale;
    // pthread_attr_setstacksize refuses sizes below this minimum, so small requests, 0 included,
    // are raised to it.
    if (requested < static_cast<std::size_t>(PTHREAD_STACK_MIN))
        requested = PTHREAD_STACK_MIN;
    return requested;
}

void Sleep(std::uint32_t ms)
{
    detail::LockRankWait();
    if (ms == 0) {
        ThreadSafePoint();
        sched_yield();
        return;
    }
    // From here the sleeper counts as parked. ThreadLeaveWait parks it if a request is still
    // pending, so the call can last longer than ms.
    detail::ThreadEnterWait();
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep stores the time left in ts, and the loop sleeps only
    // for that. A sleep of 2500 ms starts as 2 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    detail::ThreadLeaveWait();
}

// ---- Thread -------------------------------------------------------------------

std::unique_ptr<Thread> Thread::Create(StartRoutine routine, void *param, std::size_t stackSize, int priority)
{
    // Checked here because the lambda below is never empty, so the other Create could not notice a
    // null routine.
    if (!routine) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    return Create([routine, param]() { return routine(param); }, stackSize, priority);
}

std::unique_ptr<Thread> Thread::Create(std::function<std::uint32_t()> body, std::size_t stackSize, int priority)
{
    if (!body) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    auto s = std::make_shared<ThreadState>();
    s->body = std::move(body);
    s->priority = priority;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        SetLastError(kErrNotEnoughMemory);
        return nullptr;
    }
    int rc = pthread_attr_setstacksize(&attr, EffectiveStackSize(stackSize));
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    auto *holder = new std::shared_ptr<ThreadState>(s);
    pthread_t h;
    rc = pthread_create(&h, &attr, ThreadEntry, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread started, so ThreadEntry will not free the holder.
        delete holder;
        SetLastError(rc == EAGAIN ? kErrNotEnoughMemory : ErrorFromErrno(rc));
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lk(s->m);
        s->handle = h;
        // Waiting for the start guarantees that id and stackSize are filled in before the caller
        // gets the handle.
        s->cv.wait(lk, [&] { return s->started; });
    }
    return std::unique_ptr<Thread>(new Thread(std::move(s)));
}

Thread::~Thread()
{
    bool detach = false;
    {
        std::lock_guard<std::mutex> lk(s_->m);
        if (!s_->joinClaimed) {
            s_->joinClaimed = true;
            detach = true;
        }
    }
    if (detach)
        pthread_detach(s_->handle);
}

// Read without the lock: id is written before Create returns and does not change afterwards.
ThreadId Thread::Id() const { return s_->id; }

std::uint32_t Thread::Wait(std::uint32_t timeoutMs)
{
    bool join = false;
    {
        std::unique_lock<std::mutex> lk(s_->m);
        auto done = [&] { return s_->ended; };
        bool ok;
        if (timeoutMs == kInfinite) {
            s_->cv.wait(lk, done);
            ok = true;
        } else {
            ok = s_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
        }
        // A time-out claims nothing, so Wait can be called again; with 0 it is a poll. After a
        // successful join, further calls just return kWaitObject0.
        if (!ok)
            return kWaitTimeout;
        if (!s_->joinClaimed) {
            s_->joinClaimed = true;
            join = true;
        }
    }
    // The body has returned; the join only waits for the thread's last steps.
    if (join)
        pthread_join(s_->handle, nullptr);
    return kWaitObject0;
}

bool Thread::HasEnded() const
{
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->ended;
}

bool Thread::GetExitCode(std::uint32_t *code) const
{
    std::lock_guard<std::mutex> lk(s_->m);
    if (!s_->ended)
        return false;
    if (code)
        *code = s_->exitCode;
    return true;
}

bool Thread::SetPriority(int priority)
{
    // Best effort: Linux gives unprivileged processes no raising of
    // priorities, and nothing here depends on them.
    std::lock_guard<std::mutex> lk(s_->m);
    s_->priority = priority;
    return true;
}

int Thread::GetPriority() const
{
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->priority;
}

std::size_t Thread::StackSize() const
{
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->stackSize;
}

void Thread::RequestPark()
{
    std::lock_guard<std::mutex> lk(s_->m);
    if (!s_->ended && !s_->released)
        s_->parkRequested = true;
}

void Thread::Resume()
{
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->parkRequested = false;
    }
    s_->cv.notify_all();
}

void Thread::ReleaseParked()
{
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->released = true;
        s_->parkRequested = false;
    }
    s_->cv.notify_all();
}

bool Thread::WaitParked(std::uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lk(s_->m);
    // A thread inside a blocking wait counts as quiet because ThreadLeaveWait stops it before it
    // goes on.
    auto quiet = [&] { return s_->ended || s_->parked || s_->waitDepth > 0; };
    if (timeoutMs == kInfinite) {
        s_->cv.wait(lk, quiet);
        return true;
    }
    return s_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), quiet);
}

bool Thread::IsParked() const
{
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->parked || s_->waitDepth > 0;
}

// ---- safe points ---------------------------------------------------------------

bool ThreadSafePoint()
{
    if (!tSelf)
        return true;
    return ParkHere(*tSelf);
}

bool ThreadParkSelf()
{
    if (!tSelf)
        return false;
    {
        std::lock_guard<std::mutex> lk(tSelf->m);
        if (tSelf->released)
            return false;
        // A Resume that arrives between this block and ParkHere cancels the request, and the call
        // returns true without parking.
        tSelf->parkRequested = true;
    }
    return ParkHere(*tSelf);
}

std::size_t ParkThreads(std::span<Thread *const> threads, std::uint32_t timeoutMs)
{
    const ThreadId self = GetCurrentThreadId();
    // All threads are asked before any is waited for, so they stop in parallel and share one
    // deadline. With 500 ms, a first thread that takes 300 ms leaves 200 ms for the rest.
    for (Thread *t : threads)
        if (t && t->Id() != self)
            t->RequestPark();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t notParked = 0;
    for (Thread *t : threads) {
        if (!t || t->Id() == self)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the wait becomes a poll, so threads that are already quiet are still
        // not counted as late.
        std::uint32_t ms = left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
        if (!t->WaitParked(ms))
            ++notParked;
    }
    return notParked;
}

namespace detail {

void ThreadEnterWait()
{
    ThreadState *s = tSelf;
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lk(s->m);
        ++s->waitDepth;
    }
    // Wakes a WaitParked caller, for whom waitDepth above 0 is enough.
    s->cv.notify_all();
}

void ThreadLeaveWait()
{
    // Must pair with ThreadEnterWait on the same thread, or waitDepth would report a running
    // thread as parked.
    ThreadState *s = tSelf;
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lk(s->m);
        --s->waitDepth;
    }
    ParkHere(*s);
}

} // namespace detail

} // namespace plat
