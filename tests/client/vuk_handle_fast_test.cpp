// The export frame's short handle check against the full one: for tables in
// every state (open, closed in the cache, freed, a slot reused by a newer
// object) and handles of other kinds or none, the frame answers what the
// full check alone answers, code and last-error text alike, and a passing
// check gives the connection the calling thread's task. Under load, with a
// thread freeing and making tables whose slots the stale handles name,
// stale handles keep answering the bad-handle error and live ones pass.
// The thread's kept objects follow a shut-down of the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"

namespace {

// A connection made off a worker: its construction fails (no thread
// context) but it is a valid connection object for the checks.
CCONNECTION *NewConnection() { return new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0); }
CTABLE *NewTable(CCONNECTION *c) { return VukNewObject<CTABLE>(c, "t.dbf", "", 1, 1, 0, 1, 0); }

std::uint32_t Passes(std::uint32_t) { return 0; }

struct Answer {
    std::uint32_t ulCode;
    std::uint32_t ulLast;
    std::string strText;
    bool operator==(const Answer &) const = default;
};

std::uint32_t LastCode()
{
    std::uint32_t c = 0;
    JexGetLastError(&c, nullptr, nullptr);
    return c;
}

// What the frame answers for a handle (its short check first), and what
// the full check alone answers.
template <VUK_CHECK K>
Answer Frame(std::uint32_t h)
{
    JexClearLastError();
    const std::uint32_t e = VukExport<K, VUK_ERRORS::keep>(&Passes, h);
    return {e, LastCode(), VukGetLastErrorText()};
}
Answer Full(VUK_CHECK k, std::uint32_t h)
{
    JexClearLastError();
    const std::uint32_t e = VukCheckExportHandle(k, h);
    return {e, LastCode(), VukGetLastErrorText()};
}

std::string Show(const Answer &a) { return std::to_string(a.ulCode) + "/" + std::to_string(a.ulLast) + " " + a.strText; }

class HandleFast : public testing::Test {
protected:
    void SetUp() override { c_ = NewConnection(); }
    void TearDown() override
    {
        for (CTABLE *t : tables_) VukDeleteObject(t);
        VukDeleteObject(c_);
        JexClearLastError();
    }
    CTABLE *Table(std::uint8_t ucOpenState)
    {
        CTABLE *t = NewTable(c_);
        EXPECT_NE(t, nullptr);
        t->ucOpenState = ucOpenState;
        tables_.push_back(t);
        return t;
    }
    CCONNECTION *c_ = nullptr;
    std::vector<CTABLE *> tables_;
};

TEST_F(HandleFast, TheFrameAnswersAsTheFullCheckForEveryState)
{
    struct State {
        const char *pszName;
        std::uint32_t ulHandle;
        bool bPasses;   // the table and any-kind checks
    };
    const std::uint32_t hOpen = Table(VUK_OPEN_IN_USE)->Handle();
    const std::uint32_t hNoState = Table(0)->Handle();
    const std::uint32_t hCached = Table(VUK_OPEN_CACHED_TABLE)->Handle();
    const std::uint32_t hCachedCursor = Table(VUK_OPEN_CACHED_CURSOR)->Handle();
    CTABLE *gone = NewTable(c_);
    const std::uint32_t hFreed = gone->Handle();
    VukDeleteObject(gone);
    // A slot freed and taken again: the old handle names its old generation.
    CTABLE *old = NewTable(c_);
    const std::uint32_t hReused = old->Handle();
    VukDeleteObject(old);
    std::uint32_t hNewer = 0;
    for (int i = 0; i < 100000 && !hNewer; ++i) {
        CTABLE *u = NewTable(c_);
        if ((u->Handle() & VUK_HANDLE_SLOT_MASK) == (hReused & VUK_HANDLE_SLOT_MASK)) {
            hNewer = u->Handle();
            tables_.push_back(u);
        } else {
            VukDeleteObject(u);
        }
    }
    ASSERT_NE(hNewer, 0u) << "the slot never came back";
    const std::uint32_t hConnection = c_->Handle();
    const std::uint32_t hTask = VukGetTaskObject()->Handle();
    const State states[] = {
        {"open", hOpen, true},
        {"no open state", hNoState, true},
        {"closed in the cache", hCached, false},
        // A table's open test looks at the table's bit only: the short check
        // leaves this to the full one, which passes it.
        {"a table with the cursor's cache bit", hCachedCursor, true},
        {"freed", hFreed, false},
        {"old generation of a reused slot", hReused, false},
        {"the reused slot's new table", hNewer, true},
        {"connection", hConnection, false},
        {"task", hTask, false},
        {"zero", 0, false},
        {"all ones", 0xFFFFFFFFu, false},
        {"slot never issued", VUK_HANDLE_SLOT_MASK - 1, false},
    };
    for (const State &s : states) {
        SCOPED_TRACE(s.pszName);
        const Answer table = Frame<VUK_CHECK::table>(s.ulHandle);
        const Answer any = Frame<VUK_CHECK::any>(s.ulHandle);
        const Answer order = Frame<VUK_CHECK::order>(s.ulHandle);
        EXPECT_EQ(table, Full(VUK_CHECK::table, s.ulHandle)) << Show(table);
        EXPECT_EQ(any, Full(VUK_CHECK::any, s.ulHandle)) << Show(any);
        EXPECT_EQ(order, Full(VUK_CHECK::order, s.ulHandle)) << Show(order);
        EXPECT_EQ(table.ulCode == 0, s.bPasses) << Show(table);
        EXPECT_EQ(any.ulCode == 0, s.bPasses) << Show(any);
        EXPECT_NE(order.ulCode, 0u) << "no table is an order";
    }
    // Random numbers: never a pass, always the full check's answer.
    std::mt19937 rng(53);
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t h = rng();
        if (VukLookupHandle(h)) continue;
        ASSERT_EQ(Frame<VUK_CHECK::table>(h), Full(VUK_CHECK::table, h)) << std::hex << h;
        ASSERT_EQ(Frame<VUK_CHECK::any>(h), Full(VUK_CHECK::any, h)) << std::hex << h;
    }
}

TEST_F(HandleFast, APassingCheckGivesTheConnectionTheThreadsTask)
{
    const std::uint32_t h = Table(VUK_OPEN_IN_USE)->Handle();
    for (VUK_CHECK k : {VUK_CHECK::table, VUK_CHECK::any}) {
        c_->SetTask(nullptr);
        EXPECT_EQ(k == VUK_CHECK::table ? Frame<VUK_CHECK::table>(h).ulCode : Frame<VUK_CHECK::any>(h).ulCode, 0u);
        EXPECT_EQ(c_->pTask, VukGetTaskObject());
    }
}

// Each checking thread works on its own connection (a check stores the
// thread's task in it); one thread frees and makes tables all the while,
// taking the slots the stale handles name again with newer generations.
TEST(HandleFastUnderLoad, StaleHandlesKeepFailingWhileTheirSlotsAreReused)
{
    constexpr int kCheckers = 3;
    CCONNECTION *churn = NewConnection();
    std::vector<CCONNECTION *> connections;
    std::vector<CTABLE *> live;
    std::vector<std::uint32_t> stale;
    for (int i = 0; i < kCheckers; ++i) {
        connections.push_back(NewConnection());
        live.push_back(NewTable(connections.back()));
        live.back()->ucOpenState = VUK_OPEN_IN_USE;
    }
    // Distinct slots: all made before any is freed.
    std::vector<CTABLE *> doomed;
    for (int i = 0; i < 64; ++i) doomed.push_back(NewTable(churn));
    for (CTABLE *t : doomed) {
        stale.push_back(t->Handle());
        VukDeleteObject(t);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> checkersDone{0};
    std::atomic<std::uint32_t> reused{0};
    std::thread churner([&] {
        std::vector<CTABLE *> made;
        // A slot comes back at most once a pass: far fewer passes than the
        // 4,096 generations after which a stale handle would name a new table.
        for (int pass = 0; pass < 2000 && !stop.load(); ++pass) {
            for (int i = 0; i < 16; ++i) made.push_back(NewTable(churn));
            for (CTABLE *t : made) {
                for (std::uint32_t h : stale)
                    if ((h & VUK_HANDLE_SLOT_MASK) == (t->Handle() & VUK_HANDLE_SLOT_MASK)) reused.fetch_add(1);
                VukDeleteObject(t);
            }
            made.clear();
        }
        JexClearLastError();
    });
    std::atomic<std::uint32_t> wrong{0};
    std::vector<std::thread> checkers;
    for (int k = 0; k < kCheckers; ++k)
        checkers.emplace_back([&, k] {
            const std::uint32_t hLive = live[k]->Handle();
            // Until the churn took the stale slots again many times over.
            for (int round = 0; round < 400 || (reused.load() < 200 && round < 400000); ++round) {
                if (Frame<VUK_CHECK::table>(hLive).ulCode != 0) wrong.fetch_add(1);
                if (Frame<VUK_CHECK::any>(hLive).ulCode != 0) wrong.fetch_add(1);
                for (std::uint32_t h : stale) {
                    // The table check answers its own code over the tag check's.
                    const Answer a = Frame<VUK_CHECK::table>(h);
                    if (a.ulCode != 5023 || a.ulLast != 5018) wrong.fetch_add(1);
                    const Answer b = Frame<VUK_CHECK::any>(h);
                    if (b.ulCode != 5018 || b.ulLast != 5018) wrong.fetch_add(1);
                }
            }
            JexClearLastError();
            checkersDone.fetch_add(1);
        });
    for (std::thread &t : checkers) t.join();
    stop.store(true);
    churner.join();
    EXPECT_EQ(checkersDone.load(), kCheckers);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(reused.load(), 0u) << "the churn never took a stale handle's slot";
    for (CTABLE *t : live) VukDeleteObject(t);
    for (CCONNECTION *c : connections) VukDeleteObject(c);
    VukDeleteObject(churn);
}

// After a shut-down of the engine the thread gets new objects, never the
// freed ones it kept, and records its errors in them.
TEST(HandleFastThreadObjects, KeptObjectsFollowAShutDown)
{
    for (int round = 0; round < 3; ++round) {
        CTHREAD *pThread = VukGetThreadObject();
        CTASK *pTask = VukGetTaskObject();
        ASSERT_NE(pThread, nullptr);
        ASSERT_NE(pTask, nullptr);
        EXPECT_EQ(VukLookupHandle(pThread->Handle()), pThread);
        EXPECT_EQ(VukLookupHandle(pTask->Handle()), pTask);
        const std::uint32_t hThread = pThread->Handle(), hTask = pTask->Handle();
        JexSetLastError(5018, "before the shut-down");
        VukDestroyThreadObjects();
        EXPECT_EQ(VukLookupHandle(hThread), nullptr);
        EXPECT_EQ(VukLookupHandle(hTask), nullptr);
        CTHREAD *pNew = VukGetThreadObject();
        ASSERT_NE(pNew, nullptr);
        EXPECT_NE(pNew->Handle(), hThread);
        EXPECT_EQ(VukLookupHandle(pNew->Handle()), pNew);
        EXPECT_EQ(LastCode(), 0u) << "the new thread object starts without an error";
        JexSetLastError(5023, "after");
        EXPECT_EQ(LastCode(), 5023u);
        EXPECT_EQ(VukGetTaskObject()->Handle() != hTask, true);
        JexClearLastError();
    }
}

// Another thread's shut-down moves this thread's kept objects too.
TEST(HandleFastThreadObjects, AShutDownOnAnotherThreadIsSeen)
{
    const std::uint32_t hBefore = VukGetThreadObject()->Handle();
    std::thread([] { VukDestroyThreadObjects(); }).join();
    EXPECT_EQ(VukLookupHandle(hBefore), nullptr);
    CTHREAD *p = VukGetThreadObject();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->Handle(), hBefore);
    EXPECT_EQ(VukLookupHandle(p->Handle()), p);
}

} // namespace
