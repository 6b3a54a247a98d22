/*
 * Runs real threads through creation, waiting, exit codes, priorities and cooperative parking.
 * RequestPark asks a thread to stop, the thread does so at its next safe point or on return from a
 * blocking wait, and WaitParked confirms it. Resume then lets it go on, while ReleaseParked makes
 * the safe point return false so that the body can end. Bodies share atomics and events with the
 * test by reference, so the tests wait for a thread's end, or its last write, before those go out
 * of scope.
 */
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace plat;

using plattest::Eventually;

namespace {

// Filled by the new thread and read by the test after Wait has returned; that order is why plain
// fields are enough here.
struct Arg {
    std::uint32_t seenId = 0;
    std::size_t seenStack = 0;
};

std::uint32_t RecordSelf(void *p)
{
    auto *a = static_cast<Arg *>(p);
    a->seenId = GetCurrentThreadId();
    pthread_attr_t attr;
    // This reads the attributes of the running thread, not those asked for. If it fails, seenStack
    // stays 0 and the stack size test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &a->seenStack);
        pthread_attr_destroy(&attr);
    }
    return 42;
}

// A body that works in a loop, calling the safe point after each step.
struct Looper {
    std::atomic<long> steps{0};
    std::atomic<bool> stop{false};
    std::unique_ptr<Thread> t;

    void Start()
    {
        // The body captures this, so a Looper must stay at its address until the thread has ended.
        t = Thread::Create([this]() -> std::uint32_t {
            while (!stop.load()) {
                ++steps;
                if (!ThreadSafePoint())
                    return 7; // released while parked
            }
            return 0;
        });
    }
    ~Looper()
    {
        // The order matters: stop is set first, then Resume wakes a parked thread, which finds
        // stop set and leaves its loop. Waiting without Resume would hang on a thread still
        // parked.
        stop = true;
        if (t) {
            t->Resume();
            t->Wait(kInfinite);
        }
    }
};

} // namespace

TEST(Thread, RunsRoutineWithItsParameterAndReportsIdAndExitCode)
{
    Arg a;
    auto t = Thread::Create(RecordSelf, &a);
    ASSERT_TRUE(t);
    EXPECT_NE(t->Id(), 0u);
    EXPECT_EQ(t->Wait(kInfinite), kWaitObject0);
    EXPECT_EQ(a.seenId, t->Id()) << "the id known at creation is the thread's own";
    EXPECT_NE(a.seenId, GetCurrentThreadId());
    std::uint32_t code = 0;
    EXPECT_TRUE(t->GetExitCode(&code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(t->HasEnded());
    EXPECT_EQ(t->Wait(0), kWaitObject0) << "waiting again on an ended thread";
}

TEST(Thread, StackSizeIsHonoured)
{
    for (std::size_t want : {kServerThreadStackSize, std::size_t(4) << 20}) {
        Arg a;
        auto t = Thread::Create(RecordSelf, &a, want);
        ASSERT_TRUE(t);
        t->Wait(kInfinite);
        EXPECT_GE(a.seenStack, EffectiveStackSize(want));
        // StackSize reports what the thread really got, which may be more than was asked for.
        EXPECT_EQ(t->StackSize(), a.seenStack);
    }
    EXPECT_GE(EffectiveStackSize(1), static_cast<std::size_t>(PTHREAD_STACK_MIN));
    EXPECT_GE(EffectiveStackSize(kServerThreadStackSize), kServerThreadStackSize);
}

TEST(Thread, WaitTimesOutWhileRunningAndHandleMayBeDroppedEarly)
{
    Event go(true, false);
    std::atomic<bool> finished{false};
    auto t = Thread::Create([&]() -> std::uint32_t {
        go.Wait(kInfinite);
        finished = true;
        return 0;
    });
    ASSERT_TRUE(t);
    // The event is still unset, so the thread cannot have ended when the 20 ms run out.
    EXPECT_EQ(t->Wait(20), kWaitTimeout);
    std::uint32_t code;
    EXPECT_FALSE(t->GetExitCode(&code));
    t.reset(); // closing the handle does not end the thread
    go.Set();
    EXPECT_TRUE(Eventually([&] { return finished.load(); }));
}

TEST(Thread, CreateRefusesMissingRoutine)
{
    SetLastError(0);
    // The cast selects the function pointer form of Create over the one taking a callable.
    EXPECT_FALSE(Thread::Create(static_cast<Thread::StartRoutine>(nullptr), nullptr));
    EXPECT_EQ(GetLastError(), kErrInvalidParameter);
}

TEST(Thread, PriorityIsRecorded)
{
    Event go(true, false);
    auto t = Thread::Create([&]() -> std::uint32_t { return go.Wait(5000); }, kServerThreadStackSize,
                            kThreadPriorityAboveNormal);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetPriority(), kThreadPriorityAboveNormal);
    EXPECT_TRUE(t->SetPriority(kThreadPriorityNormal));
    EXPECT_EQ(t->GetPriority(), kThreadPriorityNormal);
    go.Set();
    t->Wait(kInfinite);
}

TEST(ThreadPark, StopsAtSafePointUntilResumed)
{
    Looper l;
    l.Start();
    // Steps already counted show that the loop was running, so the later standstill is due to the
    // park request.
    ASSERT_TRUE(Eventually([&] { return l.steps.load() > 10; }));
    l.t->RequestPark();
    ASSERT_TRUE(l.t->WaitParked(5000));
    EXPECT_TRUE(l.t->IsParked());
    long a = l.steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(l.steps.load(), a) << "a parked thread made progress";

    l.t->Resume();
    EXPECT_TRUE(Eventually([&] { return l.steps.load() > a + 10; }));
    EXPECT_FALSE(l.t->IsParked());
}

TEST(ThreadPark, ReleasedThreadLeavesItsSafePointToEnd)
{
    Looper l;
    l.Start();
    l.t->RequestPark();
    ASSERT_TRUE(l.t->WaitParked(5000));
    l.t->ReleaseParked();
    ASSERT_EQ(l.t->Wait(5000), kWaitObject0);
    std::uint32_t code = 0;
    l.t->GetExitCode(&code);
    // 7 comes from the branch where the safe point returned false; an ordinary stop would have
    // given 0.
    EXPECT_EQ(code, 7u);
}

TEST(ThreadPark, BlockingWaitCountsAsParkedAndParksOnReturn)
{
    // The worker shape: block on a semaphore, then serve.
    Semaphore work(0, 10);
    std::atomic<int> served{0};
    std::atomic<bool> stop{false};
    auto t = Thread::Create([&]() -> std::uint32_t {
        while (!stop.load()) {
            if (work.Wait(kInfinite) == kWaitObject0)
                ++served;
        }
        return 0;
    });
    ASSERT_TRUE(t);
    ASSERT_TRUE(Eventually([&] { return t->IsParked(); })) << "blocked in the wait";
    t->RequestPark();
    EXPECT_TRUE(t->WaitParked(0)) << "already quiet in its wait";

    work.Release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(served.load(), 0) << "the wait returned but the thread must park before serving";
    EXPECT_TRUE(t->IsParked());

    t->Resume();
    EXPECT_TRUE(Eventually([&] { return served.load() == 1; }));
    // stop must be set before the release. The other way round, the thread could serve the item
    // and block again before seeing stop, and the last wait would time out.
    stop = true;
    work.Release(1);
    EXPECT_EQ(t->Wait(5000), kWaitObject0);
}

TEST(ThreadPark, ParkThreadsWaitsBoundedForAllButTheCaller)
{
    Looper looping;
    looping.Start();
    Event never(true, false);
    auto waiting = Thread::Create([&]() -> std::uint32_t { return never.Wait(kInfinite); });
    auto ended = Thread::Create([]() -> std::uint32_t { return 0; });
    ended->Wait(kInfinite);
    std::atomic<bool> spinStop{false};
    auto spinning = Thread::Create([&]() -> std::uint32_t {
        while (!spinStop.load()) {
        } // never reaches a safe point
        return 0;
    });

    // One looping, one null, one blocked and one ended thread: the null entry and the ended thread
    // must not count as unparked.
    std::vector<Thread *> all = {looping.t.get(), nullptr, waiting.get(), ended.get()};
    EXPECT_EQ(ParkThreads(all, 5000), 0u);
    EXPECT_TRUE(looping.t->IsParked());

    std::vector<Thread *> withSpinner = {looping.t.get(), spinning.get()};
    auto start = std::chrono::steady_clock::now();
    // The result counts the threads still not parked when the time is up. looping is parked from
    // the call before, so the 1 is the spinner.
    EXPECT_EQ(ParkThreads(withSpinner, 50), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the wait is bounded";

    spinStop = true;
    spinning->Wait(kInfinite);
    never.Set();
    // ParkThreads left its request pending on this thread, so setting the event alone would let
    // the wait return straight into a park. looping gets its Resume from the Looper destructor.
    waiting->Resume();
    EXPECT_EQ(waiting->Wait(5000), kWaitObject0);
}

TEST(ThreadPark, ParkThreadsSkipsTheCallingThread)
{
    Looper other;
    other.Start();
    std::atomic<Thread *> self{nullptr};
    std::atomic<long> result{-1};
    Event go(true, false);
    auto stopper = Thread::Create([&]() -> std::uint32_t {
        // The stopper's own pointer exists once Create has returned, so the body is held here
        // until self has been stored.
        go.Wait(kInfinite);
        Thread *list[] = {self.load(), other.t.get()};
        result = long(ParkThreads(list, 5000));
        return 0;
    });
    self = stopper.get();
    go.Set();
    ASSERT_EQ(stopper->Wait(10000), kWaitObject0) << "the stopper must not wait for itself";
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(other.t->IsParked());
}

TEST(ThreadPark, SelfParkUntilResumed)
{
    std::atomic<int> phase{0};
    auto t = Thread::Create([&]() -> std::uint32_t {
        phase = 1;
        bool goOn = ThreadParkSelf();
        // Phase 2 means resumed and 3 means released, so the final value tells which way the park
        // ended.
        phase = goOn ? 2 : 3;
        return 0;
    });
    ASSERT_TRUE(t->WaitParked(5000));
    ASSERT_TRUE(Eventually([&] { return phase.load() == 1 && t->IsParked(); }));
    t->Resume();
    EXPECT_EQ(t->Wait(5000), kWaitObject0);
    EXPECT_EQ(phase.load(), 2);

    // A thread the layer did not create cannot park; it goes on.
    EXPECT_FALSE(ThreadParkSelf());
    EXPECT_TRUE(ThreadSafePoint());
}

TEST(ThreadPark, SleepIsASafePoint)
{
    std::atomic<bool> after{false};
    auto t = Thread::Create([&]() -> std::uint32_t {
        Sleep(30);
        after = true;
        return 0;
    });
    ASSERT_TRUE(Eventually([&] { return t->IsParked(); }));
    t->RequestPark();
    // 60 ms outlast the 30 ms sleep, so from then on the park request is what holds the thread
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(after.load()) << "left Sleep without parking";
    t->Resume();
    EXPECT_EQ(t->Wait(5000), kWaitObject0);
    EXPECT_TRUE(after.load());
}

TEST(ThreadPark, ResumeBeforeTheSafePointCancelsTheRequest)
{
    Looper l;
    l.Start();
    l.t->RequestPark();
    l.t->Resume();
    long a = l.steps.load();
    // A hundred more steps are a hundred safe points passed without stopping, so the request is
    // really gone.
    EXPECT_TRUE(Eventually([&] { return l.steps.load() > a + 100; }));
}

TEST(Sleep, WaitsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    Sleep(25);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    Sleep(0);
}
