/*
 * Checks the locks, events and semaphores that threads of one process use to wait for each other.
 * Most tests start threads, hold them at a known point and then look at a counter or at the
 * object's own state. Where a thread has to reach a point first, the test waits for a condition
 * through Eventually or repeats its signal instead of trusting a fixed delay. Threads are joined
 * before final counts are compared, so that the values no longer change.
 */
#include "platform/lasterror.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace plat;

using plattest::Eventually;

TEST(CriticalSection, SameThreadMayEnterAgainAndMustLeaveAsOften)
{
    CriticalSection cs;
    cs.Enter();
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());
    // Has to try from another thread, because the owner may always enter again. A successful try
    // is undone at once, so the check leaves the section as it was.
    auto otherTry = [&] {
        bool got = false;
        std::thread t([&] {
            got = cs.TryEnter();
            if (got)
                cs.Leave();
        });
        t.join();
        return got;
    };
    // Three entries were made, the TryEnter included, so after two leaves the section is still
    // owned.
    cs.Leave();
    cs.Leave();
    EXPECT_FALSE(otherTry()) << "still entered once";
    cs.Leave();
    EXPECT_TRUE(otherTry());
}

// Four threads add 20000 each to a plain long. Without mutual exclusion, additions would be lost
// and the sum could fall short of 80000.
TEST(CriticalSection, GuardsExcludeOtherThreadsAndNest)
{
    CriticalSection cs;
    long counter = 0; // deliberately not atomic
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                CsGuard g(cs);
                CsGuard again(cs); // re-entry through a nested guard
                ++counter;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_TRUE(cs.TryEnter()) << "every guard left";
    cs.Leave();
}

TEST(Event, AutomaticResetLetsOneWaiterPassPerSet)
{
    Event e(false, false);
    EXPECT_EQ(e.Wait(0), kWaitTimeout);
    e.Set();
    EXPECT_TRUE(e.IsSet()) << "a set with nobody waiting stays signalled";
    EXPECT_EQ(e.Wait(0), kWaitObject0);
    EXPECT_EQ(e.Wait(0), kWaitTimeout) << "the passing wait reset it";

    // The three threads may reach Wait before or after the Set; either way one Set lets one of
    // them through, since an unused Set stays signalled.
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
            if (e.Wait(5000) == kWaitObject0)
                ++passed;
        });
    e.Set();
    ASSERT_TRUE(Eventually([&] { return passed.load() == 1; }));
    // Gives a wrongly released second waiter time to show itself, which the check for exactly 1
    // above might be too early to see.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passed.load(), 1) << "one Set released more than one waiter";
    // The event is binary: a second Set before a waiter woke is not counted,
    // so release the other two one at a time.
    e.Set();
    ASSERT_TRUE(Eventually([&] { return passed.load() == 2; }));
    e.Set();
    ASSERT_TRUE(Eventually([&] { return passed.load() == 3; }));
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet)
{
    Event e(true, false);
    std::atomic<int> passed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            if (e.Wait(kInfinite) == kWaitObject0)
                ++passed;
        });
    // Threads that have not reached Wait yet pass too, as the event stays set. That is why an
    // infinite wait is acceptable here and no start-up check is needed.
    e.Set();
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(passed.load(), 4);
    EXPECT_EQ(e.Wait(0), kWaitObject0);
    EXPECT_EQ(e.Wait(0), kWaitObject0) << "waits do not reset a manual event";
    e.Reset();
    EXPECT_EQ(e.Wait(0), kWaitTimeout);
}

TEST(Event, InitiallySignalledAndTimeout)
{
    Event on(true, true);
    EXPECT_EQ(on.Wait(0), kWaitObject0);
    Event off(false, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(off.Wait(30), kWaitTimeout);
    // The bound lies a little below the 30 ms asked for, to leave room for timer rounding. There
    // is no upper bound, as a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST(Event, PulseReleasesPresentWaitersAndLeavesItReset)
{
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "automatic");
        Event e(manual, false);
        e.Pulse();
        EXPECT_EQ(e.Wait(0), kWaitTimeout) << "a pulse with nobody waiting is lost";

        std::atomic<int> passed{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; ++i)
            ts.emplace_back([&] {
                if (e.Wait(5000) == kWaitObject0)
                    ++passed;
            });
        // Waiters may not have started waiting yet: pulse until all are out.
        ASSERT_TRUE(Eventually([&] {
            // The pulse sits inside the condition, so it is repeated with each check. A thread
            // that arrives after one pulse is caught by a later one, and an automatic event can
            // let its waiters out one at a time.
            e.Pulse();
            return passed.load() == 3;
        }));
        for (auto &t : ts)
            t.join();
        EXPECT_FALSE(e.IsSet());
    }
}

TEST(Semaphore, ReleaseAboveMaximumFailsAndChangesNothing)
{
    Semaphore s(0, 2);
    ASSERT_TRUE(s.Valid());
    std::int32_t prev = -1;
    EXPECT_TRUE(s.Release(1, &prev));
    EXPECT_EQ(prev, 0);
    SetLastError(0);
    prev = -1;
    // The count is 1 and the maximum 2, so adding 2 would give 3. The whole release is refused; it
    // does not fill up to the maximum.
    EXPECT_FALSE(s.Release(2, &prev));
    EXPECT_EQ(GetLastError(), kErrTooManyPosts);
    EXPECT_EQ(prev, -1) << "previous count is not written on failure";
    EXPECT_EQ(s.Count(), 1);
    EXPECT_TRUE(s.Release(1, &prev));
    EXPECT_EQ(prev, 1);
    EXPECT_FALSE(s.Release(1));
    EXPECT_EQ(s.Count(), 2);

    EXPECT_EQ(s.Wait(0), kWaitObject0);
    EXPECT_EQ(s.Wait(10), kWaitObject0);
    EXPECT_EQ(s.Wait(10), kWaitTimeout);
    EXPECT_EQ(s.Count(), 0);
}

TEST(Semaphore, InvalidArgumentsAreRefused)
{
    struct Case { std::int32_t initial, maximum; };
    // The cases are an initial count above the maximum, a negative one, and a maximum that is zero
    // or negative. Such an object can still be called, but its calls fail.
    for (Case c : {Case{3, 2}, Case{-1, 2}, Case{0, 0}, Case{0, -5}}) {
        Semaphore s(c.initial, c.maximum);
        EXPECT_FALSE(s.Valid()) << c.initial << "/" << c.maximum;
        EXPECT_FALSE(s.Release(1));
        EXPECT_EQ(s.Wait(0), kWaitFailed);
    }
    // The largest 32-bit signed count: one more release must be refused by a check that does not
    // itself overflow.
    Semaphore ok(0, 0x7FFFFFFF);
    EXPECT_FALSE(ok.Release(0));
    EXPECT_EQ(GetLastError(), kErrInvalidParameter);
    EXPECT_FALSE(ok.Release(-1));
    EXPECT_TRUE(ok.Release(0x7FFFFFFF));
    EXPECT_FALSE(ok.Release(1)) << "no overflow past the largest maximum";
}

TEST(Semaphore, CountsEveryReleaseAcrossThreads)
{
    Semaphore s(0, 1000);
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i)
        consumers.emplace_back([&] {
            // A consumer ends after 200 ms without a count to take, so no stop signal is needed.
            while (s.Wait(200) == kWaitObject0)
                ++taken;
        });
    int released = 0;
    for (int i = 0; i < 300; ++i) {
        // The amounts cycle through 1, 2, 3, so 300 rounds release 100 × 6 = 600, which stays
        // below the maximum of 1000 even if nothing is taken meanwhile.
        if (s.Release(i % 3 + 1))
            released += i % 3 + 1;
    }
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(taken.load(), released);
    EXPECT_EQ(s.Count(), 0);
}

TEST(RwLock, ReadersShareWritersExclude)
{
    RwLock l;
    l.AcquireShared();
    EXPECT_TRUE(l.TryAcquireShared());
    // State counts shared holds, not threads: both were taken by this one. It is -1 under an
    // exclusive hold and 0 when free.
    EXPECT_EQ(l.State(), 2);
    EXPECT_FALSE(l.TryAcquireExclusive());

    std::atomic<bool> writerIn{false};
    std::thread w([&] {
        ExclusiveGuard g(l);
        writerIn = true;
    });
    // The first release must not come before the writer is queued, or the checks that it is kept
    // out would say nothing.
    ASSERT_TRUE(Eventually([&] { return l.WaitingWriters() == 1; }));
    EXPECT_FALSE(writerIn.load());
    l.ReleaseShared();
    EXPECT_FALSE(writerIn.load()) << "one reader still holds it";
    l.ReleaseShared();
    w.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_EQ(l.State(), 0);

    EXPECT_TRUE(l.TryAcquireExclusive());
    EXPECT_EQ(l.State(), -1);
    // The holder's own thread is refused as well, so this lock can't be entered again the way
    // CriticalSection can.
    EXPECT_FALSE(l.TryAcquireShared());
    EXPECT_FALSE(l.TryAcquireExclusive());
    l.ReleaseExclusive();
    EXPECT_EQ(l.State(), 0);
}

TEST(RwLock, ReaderArrivingWhileWriterWaits)
{
    // With writer priority the late reader queues behind the waiting
    // writer; without it, it joins the readers already inside.
    for (bool priority : {true, false}) {
        SCOPED_TRACE(priority ? "writer priority" : "no writer priority");
        RwLock l(priority);
        l.AcquireShared();
        std::atomic<int> order{0};
        std::atomic<int> writerAt{0}, readerAt{0};
        std::thread w([&] {
            l.AcquireExclusive();
            writerAt = ++order;
            l.ReleaseExclusive();
        });
        // The reader starts after the writer is known to wait; otherwise it could get in first
        // under either setting.
        ASSERT_TRUE(Eventually([&] { return l.WaitingWriters() == 1; }));
        std::thread r([&] {
            l.AcquireShared();
            readerAt = ++order;
            l.ReleaseShared();
        });
        if (priority) {
            ASSERT_TRUE(Eventually([&] { return l.WaitingReaders() == 1; }));
            EXPECT_EQ(readerAt.load(), 0);
            // The last shared hold goes, and the queue drains in order: the writer takes number 1,
            // the late reader number 2.
            l.ReleaseShared();
            w.join();
            r.join();
            EXPECT_EQ(writerAt.load(), 1);
            EXPECT_EQ(readerAt.load(), 2);
        } else {
            // Joining before the first hold is released is the point: it would hang if the reader
            // queued behind the writer.
            r.join(); // got in at once beside the first reader
            EXPECT_EQ(readerAt.load(), 1);
            EXPECT_EQ(writerAt.load(), 0);
            l.ReleaseShared();
            w.join();
            EXPECT_EQ(writerAt.load(), 2);
        }
        EXPECT_EQ(l.State(), 0);
    }
}

TEST(RwLock, ReleasedWriterHandsOverToAllWaitingReaders)
{
    RwLock l(false);
    l.AcquireExclusive();
    std::atomic<int> inside{0}, maxInside{0};
    Event go(true, false);
    std::vector<std::thread> rs;
    for (int i = 0; i < 3; ++i)
        rs.emplace_back([&] {
            SharedGuard g(l);
            int n = ++inside;
            int m = maxInside.load();
            // Raises maxInside to n unless it is already as high. A failed exchange reloads m, so
            // the loop ends once another thread has stored a value at least as large.
            while (n > m && !maxInside.compare_exchange_weak(m, n)) {
            }
            go.Wait(5000); // all three must be inside together to get here
            --inside;
        });
    // All three must be queued before the release, so that a single handover has to admit them
    // together.
    ASSERT_TRUE(Eventually([&] { return l.WaitingReaders() == 3; }));
    l.ReleaseExclusive();
    ASSERT_TRUE(Eventually([&] { return inside.load() == 3; }));
    // Read while the readers are held by go, so the three shared holds cannot change under the
    // check.
    EXPECT_EQ(l.State(), 3);
    go.Set();
    for (auto &t : rs)
        t.join();
    EXPECT_EQ(maxInside.load(), 3);
    EXPECT_EQ(l.State(), 0);
}

TEST(RwLock, WritersNeverOverlapReadersOrEachOther)
{
    for (bool priority : {true, false}) {
        RwLock l(priority);
        int a = 0, b = 0; // written together under the exclusive lock
        std::atomic<bool> torn{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < 3; ++i)
            ts.emplace_back([&] {
                for (int k = 0; k < 3000; ++k) {
                    ExclusiveGuard g(l);
                    ++a;
                    ++b;
                }
            });
        for (int i = 0; i < 3; ++i)
            ts.emplace_back([&] {
                for (int k = 0; k < 3000; ++k) {
                    SharedGuard g(l);
                    // The writers change a and b as a pair under the lock. A reader that sees them
                    // differ was inside together with a writer.
                    if (a != b)
                        torn = true;
                }
            });
        for (auto &t : ts)
            t.join();
        EXPECT_FALSE(torn.load());
        // 3 writers × 3000 rounds; a smaller sum would mean that two writers overlapped.
        EXPECT_EQ(a, 9000);
        EXPECT_EQ(l.State(), 0);
        EXPECT_EQ(l.WaitingReaders(), 0);
        EXPECT_EQ(l.WaitingWriters(), 0);
    }
}

// A release without a matching hold must leave the state alone; otherwise the count could drop
// below zero and look like an exclusive hold.
TEST(RwLock, UnbalancedReleaseIsIgnored)
{
    RwLock l;
    l.ReleaseShared();
    l.ReleaseExclusive();
    EXPECT_EQ(l.State(), 0);
    l.AcquireShared();
    l.ReleaseExclusive(); // wrong kind: must not free the reader's hold
    EXPECT_EQ(l.State(), 1);
    l.ReleaseShared();
    EXPECT_TRUE(l.TryAcquireExclusive());
    l.ReleaseExclusive();
}
