// Engine objects and handles: every handle check refuses 0, 0xFFFFFFFF,
// freed handles, reused slots of an old generation, handles of the wrong kind
// and random numbers with the check's own code, without touching memory it
// does not own (the suite runs under AddressSanitizer); object lists grow,
// sort, search and iterate as the engine relies on, also shared by threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_task.h"

namespace {

// Stand-ins for the classes the checks look at (tables, cursors, orders,
// statements), with just what the checks read.
class FakeObject : public CBASE_OBJECT {
public:
    // The letter and the type are set separately, and the tests pass pairs that belong together,
    // such as 'T' with VUK_TYPE_TABLE. The list tests use '0' and 99 instead, since they need just
    // the names and keys.
    FakeObject(char cLetter, std::uint16_t usType, std::string strName = "", std::uint32_t ulKey = 0)
        : usType_(usType), strName_(std::move(strName)), ulKey_(ulKey)
    {
        SetLetter(cLetter);
    }
    std::uint16_t GetType() const override { return usType_; }
    const char *GetName() const override { return strName_.c_str(); }
    const char *GetAltName() const override { return strAlt.c_str(); }
    std::uint32_t GetSortKey() const override { return ulKey_; }
    CCONNECTION *CheckConnection() override { return pConnection; }
    // An order has no connection of its own in these tests. The any-handle check gets from the
    // order to its table and from there to the connection and the open state.
    CBASE_OBJECT *CheckTable() override { return pTable; }
    std::uint8_t CheckOpenState() const override { return ucOpen; }

    // Both pointers are borrowed. Whatever they point to must outlive the checks made on this
    // object.
    CCONNECTION *pConnection = nullptr;
    CBASE_OBJECT *pTable = nullptr;
    std::uint8_t ucOpen = VUK_OPEN_IN_USE;
    std::string strAlt;

private:
    std::uint16_t usType_;
    std::string strName_;
    std::uint32_t ulKey_;
};

// A connection object made off a worker: construction fails (no thread
// context) but the object is a valid C handle for the checks.
CCONNECTION *NewConnection() { return new CCONNECTION("srv", "", 2, 0, nullptr, nullptr, 0); }

// Reading the code does not clear it, so a test calls JexClearLastError before the check whose
// code it wants to see.
std::uint32_t LastCode()
{
    std::uint32_t c = 0;
    JexGetLastError(&c, nullptr, nullptr);
    return c;
}
std::string LastText() { return VukGetLastErrorText(); }

using CHECK = bool (*)(std::uint32_t);
struct CheckCase {
    const char *pszName;
    CHECK pfn;
    std::uint32_t ulWrongKindCode; // what a task handle (letter P) gets
};
// A code of 0 in the last column means that the check accepts a task handle. That holds for the
// plain handle check alone; the others go on to look at the kind of object and refuse it with the
// code given.
const CheckCase kChecks[] = {
    {"Handle", VukValidateHandle, 0},
    {"Any", VukValidateAnyHandle, 5018},
    {"Connection", VukValidateConnectionHandle, 5024},
    {"Dictionary", VukValidateDictionaryHandle, 5024},
    {"Table", VukValidateTableHandle, 5023},
    {"Cursor", VukValidateCursorHandle, 5023},
    {"IndexOrder", VukValidateIndexOrderHandle, 5014},
    {"Statement", VukValidateStatementHandle, 5106},
};

enum class Bad { Zero, AllOnes, Freed, ReusedSlot, Random };
struct BadCase {
    const char *pszName;
    Bad kind;
};
const BadCase kBad[] = {{"Zero", Bad::Zero}, {"AllOnes", Bad::AllOnes}, {"Freed", Bad::Freed},
                        {"ReusedSlot", Bad::ReusedSlot}, {"Random", Bad::Random}};

// Runs the 8 checks against the 5 kinds of bad handle, 40 tests in all.
class BadHandle : public testing::TestWithParam<std::tuple<CheckCase, BadCase>> {};

TEST_P(BadHandle, IsRefusedWithTheCheckCode)
{
    const auto &[check, bad] = GetParam();
    std::vector<std::uint32_t> handles;
    // Owns the newer objects until the test ends, so that the reused slot is still occupied by a
    // live object while the old handle is checked. Otherwise the case would be no different from
    // Freed.
    std::vector<std::unique_ptr<CBASE_OBJECT>> keep;
    switch (bad.kind) {
    case Bad::Zero: handles = {0}; break;
    case Bad::AllOnes: handles = {0xFFFFFFFFu}; break;
    case Bad::Freed: {
        auto *p = new FakeObject('T', VUK_TYPE_TABLE);
        // The number has to be read before the delete, as the object cannot be asked for it
        // afterwards.
        handles = {p->Handle()};
        delete p;
        break;
    }
    case Bad::ReusedSlot: {
        // Free many objects so that the old slot comes back with a new
        // generation; the old handle must not reach the new object.
        auto *p = new FakeObject('T', VUK_TYPE_TABLE);
        const std::uint32_t ulOld = p->Handle();
        delete p;
        for (int i = 0; i < 3000; ++i) {
            auto q = std::make_unique<FakeObject>('T', VUK_TYPE_TABLE);
            if ((q->Handle() & VUK_HANDLE_SLOT_MASK) == (ulOld & VUK_HANDLE_SLOT_MASK)) {
                keep.push_back(std::move(q));
                break;
            }
            keep.push_back(std::move(q));
            // Dropping the oldest object keeps 64 alive at most and gives a slot back on each
            // further pass, so the slot being waited for can come round within the 3000 tries.
            if (keep.size() > 64) keep.erase(keep.begin());
        }
        // The loop stops right after storing the match, so the last object kept is the one in the
        // old slot. Equal slot bits with unequal handles mean that the two differ in the
        // generation alone. If the slot never came back, the test fails here.
        ASSERT_EQ(keep.back()->Handle() & VUK_HANDLE_SLOT_MASK, ulOld & VUK_HANDLE_SLOT_MASK);
        ASSERT_NE(keep.back()->Handle(), ulOld);
        handles = {ulOld};
        break;
    }
    case Bad::Random: {
        // The fixed seed gives the same numbers on each run. A number that happens to name a live
        // object is skipped, because a check might rightly accept it.
        std::mt19937 rng(42);
        for (int i = 0; i < 2000; ++i) {
            const std::uint32_t h = rng();
            if (!VukLookupHandle(h)) handles.push_back(h);
        }
        break;
    }
    }
    for (std::uint32_t h : handles) {
        // Cleared for each handle, so that the code and text read below belong to this check and
        // not to the handle before it.
        JexClearLastError();
        EXPECT_FALSE(check.pfn(h)) << std::hex << h;
        if (check.pfn == VukValidateDictionaryHandle) {
            EXPECT_EQ(LastCode(), 0u) << "the dictionary check leaves the code to its caller";
        } else {
            EXPECT_EQ(LastCode(), 5018u) << std::hex << h;
            // 0 and 0xFFFFFFFF are refused with 5018 but without a text, whereas a freed, outdated
            // or random number gets 5018 with one.
            const bool bSpecial = h == 0 || h == 0xFFFFFFFFu;
            EXPECT_EQ(LastText().empty(), bSpecial) << std::hex << h;
        }
    }
}

// The names join the check and the kind of handle, as in Table_ReusedSlot. GoogleTest needs them
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllChecks, BadHandle, testing::Combine(testing::ValuesIn(kChecks), testing::ValuesIn(kBad)),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param).pszName) + "_" + std::get<1>(i.param).pszName;
                         });

class WrongKind : public testing::TestWithParam<CheckCase> {};

TEST_P(WrongKind, ATaskHandleGetsTheCheckCode)
{
    // The task is a live object with a valid handle, so a refusal here is about its kind and not
    // about the handle being unknown.
    CTASK *pTask = VukGetTaskObject();
    ASSERT_NE(pTask, nullptr);
    JexClearLastError();
    const bool bOk = GetParam().pfn(pTask->Handle());
    if (GetParam().ulWrongKindCode == 0) {
        EXPECT_TRUE(bOk);   // the tag check alone
    } else {
        EXPECT_FALSE(bOk);
        // Any-handle finds no connection for P: an internal 5018.
        EXPECT_EQ(LastCode(), GetParam().ulWrongKindCode);
    }
}
INSTANTIATE_TEST_SUITE_P(AllChecks, WrongKind, testing::ValuesIn(kChecks),
                         [](const auto &i) { return std::string(i.param.pszName); });

TEST(HandleChecks, LettersAndTexts)
{
    // Declared first and so destroyed last: the fakes below hold plain pointers to this
    // connection.
    std::unique_ptr<CCONNECTION> c(NewConnection());
    FakeObject table('T', VUK_TYPE_TABLE, "t.dbf");
    table.pConnection = c.get();
    FakeObject cursor('U', VUK_TYPE_CURSOR, "c.dbf");
    cursor.pConnection = c.get();
    FakeObject order('O', VUK_TYPE_INDEX_ORDER, "ord");
    order.pTable = &table;
    FakeObject statement('S', VUK_TYPE_STATEMENT, "STATEMENT");
    statement.pConnection = c.get();

    // The error is cleared once and read once after the eight checks, which also shows that a
    // passing check records no error.
    JexClearLastError();
    EXPECT_TRUE(VukValidateConnectionHandle(c->Handle()));
    EXPECT_TRUE(VukValidateTableHandle(table.Handle()));
    // A cursor is accepted where a table is asked for, but not the other way round: the table
    // handle fails the cursor check below, with 5119 and a text of its own instead of the general
    // 5023.
    EXPECT_TRUE(VukValidateTableHandle(cursor.Handle()));
    EXPECT_TRUE(VukValidateCursorHandle(cursor.Handle()));
    EXPECT_TRUE(VukValidateIndexOrderHandle(order.Handle()));
    EXPECT_TRUE(VukValidateStatementHandle(statement.Handle()));
    EXPECT_TRUE(VukValidateAnyHandle(statement.Handle()));
    EXPECT_TRUE(VukValidateAnyHandle(order.Handle()));
    EXPECT_EQ(LastCode(), 0u);

    EXPECT_FALSE(VukValidateCursorHandle(table.Handle()));
    EXPECT_EQ(LastCode(), 5119u);
    EXPECT_EQ(LastText(), "The given handle is not an Kestralon Client Engine cursor handle.  It may be a table handle");

    // A plain connection fails the any-handle check without text, yet the
    // task is stored in it.
    JexClearLastError();
    // Emptied first, so that the task found afterwards must have been stored by the failing check.
    c->SetTask(nullptr);
    EXPECT_FALSE(VukValidateAnyHandle(c->Handle()));
    EXPECT_EQ(LastCode(), 5018u);
    EXPECT_EQ(LastText(), "");
    EXPECT_EQ(c->pTask, VukGetTaskObject());

    JexClearLastError();
    EXPECT_FALSE(VukValidateDictionaryHandle(c->Handle()));
    // A connection without a dictionary gets 5125, unlike a task handle, which is not a connection
    // at all and gets 5024.
    EXPECT_EQ(LastCode(), 5125u);

    // Closed and kept in the cache.
    table.ucOpen = VUK_OPEN_CACHED_TABLE;
    JexClearLastError();
    EXPECT_FALSE(VukValidateTableHandle(table.Handle()));
    EXPECT_EQ(LastCode(), 5094u);
    EXPECT_EQ(LastText(), "The table handle is not open.");
    JexClearLastError();
    EXPECT_FALSE(VukValidateAnyHandle(order.Handle())) << "an order of a cached table";
    EXPECT_EQ(LastCode(), 5094u);
    cursor.ucOpen = VUK_OPEN_CACHED_CURSOR;
    JexClearLastError();
    EXPECT_FALSE(VukValidateCursorHandle(cursor.Handle()));
    EXPECT_EQ(LastCode(), 5094u);

    // From here on the handles are live but of the wrong kind. The table is still marked as
    // cached, yet the checks below report its kind and not 5094.
    JexClearLastError();
    EXPECT_FALSE(VukValidateTableHandle(c->Handle()));
    EXPECT_EQ(LastCode(), 5023u);
    EXPECT_EQ(LastText(), "The handle must be to a table.");
    JexClearLastError();
    EXPECT_FALSE(VukValidateConnectionHandle(table.Handle()));
    EXPECT_EQ(LastCode(), 5024u);
    EXPECT_EQ(LastText(), "The handle must be to an Kestralon connection object.");
    JexClearLastError();
    EXPECT_FALSE(VukValidateIndexOrderHandle(table.Handle()));
    EXPECT_EQ(LastText(), "The handle must be to an index order.");
    JexClearLastError();
    EXPECT_FALSE(VukValidateStatementHandle(table.Handle()));
    EXPECT_EQ(LastText(), "The handle must be to a SQL statement.");
    JexClearLastError();
}

TEST(HandleChecks, DestroyedObjectClearsItsTagAndHandle)
{
    auto *p = new FakeObject('T', VUK_TYPE_TABLE);
    const std::uint32_t h = p->Handle();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(VukLookupHandle(h), p);
    // Counted while the object is alive. The expected drop of exactly one also covers the second
    // delete, which must do nothing for a null pointer.
    const std::uint32_t ulLive = VukLiveHandleCount();
    VukDeleteObject(p);
    VukDeleteObject(nullptr);
    EXPECT_EQ(VukLookupHandle(h), nullptr);
    EXPECT_EQ(VukLiveHandleCount(), ulLive - 1);
    JexClearLastError();
    EXPECT_FALSE(VukValidateHandle(h));
    EXPECT_EQ(LastText(), "The given handle is not recognized as a valid Kestralon Client Engine handle.");
    JexClearLastError();
}

// ---- lists -----------------------------------------------------------------------

TEST(ObjectList, GrowsFromFiveByDoublingUpTo65535ThenRefuses)
{
    // One object on the stack is added 65535 times, so the list has to accept duplicates and must
    // not delete what it holds.
    COBJECT_LIST list;
    FakeObject o('0', 99, "x");
    // Pairs of entry count and expected capacity; n runs on from one pair to the next. Doubling
    // from 5 gives 10, 20, 40 and at last 40960. The next step would be 81920, which does not fit
    // in 16 bits, so the capacity ends at 65535.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> growth = {
        {1, 5}, {5, 5}, {6, 10}, {11, 20}, {21, 40}, {32768, 40960}, {40961, 65535}, {65535, 65535}};
    std::uint32_t n = 0;
    for (const auto &[count, capacity] : growth) {
        for (; n < count; ++n) ASSERT_EQ(list.Add(&o), 0u);
        EXPECT_EQ(list.Capacity(), capacity) << count;
    }
    JexClearLastError();
    // Entry 65536 would wrap a 16-bit count to 0, so it is refused with 5001 and the count stays
    // as it was.
    EXPECT_EQ(list.Add(&o), 5001u);
    EXPECT_EQ(list.Count(), 65535);
    EXPECT_NE(LastText().find("vuk_object.cpp"), std::string::npos) << "names the source position";
    JexClearLastError();
}

TEST(ObjectList, SortedInsertPutsEqualKeysFirst)
{
    COBJECT_LIST list;
    FakeObject B('0', 99, "B"), D('0', 99, "D"), C('0', 99, "C"), b('0', 99, "b");
    list.Add(&B);
    list.Add(&D);
    // Sort also decides where later entries go: C lands between B and D without another sort. b
    // equals B because names compare without regard to case, and it goes in front of it.
    list.Sort(VUK_KIND_NAME);
    list.Add(&C);
    list.Add(&b);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.At(0), &b);
    EXPECT_EQ(list.At(1), &B);
    EXPECT_EQ(list.At(2), &C);
    EXPECT_EQ(list.At(3), &D);
}

TEST(ObjectList, FindByEveryKindAndMiss)
{
    COBJECT_LIST list;
    std::vector<std::unique_ptr<FakeObject>> objs;
    for (int i = 0; i < 50; ++i) {
        // The keys fall from 1000 to 951 while the numbers in the names rise, so sorting by key
        // reverses the order in which the entries were added.
        objs.push_back(std::make_unique<FakeObject>('0', 99, "name" + std::to_string(i), 1000 - i));
        objs.back()->strAlt = "alt" + std::to_string(i);
        list.Add(objs.back().get());
    }
    CBASE_OBJECT *p = nullptr;
    // The first pass leaves the list unsorted, the others sort it by kinds 1 to 3. Searches by all
    // three kinds must work in each order, including those that do not match the kind searched
    // for.
    for (std::uint16_t sorted : {0, 1, 2, 3}) {
        if (sorted) list.Sort(sorted);
        EXPECT_EQ(list.Find("NAME17", &p, VUK_KIND_NAME), 1) << sorted;
        EXPECT_EQ(p, objs[17].get());
        EXPECT_EQ(list.Find("Alt33", &p, VUK_KIND_ALT_NAME), 1) << sorted;
        EXPECT_EQ(p, objs[33].get());
        EXPECT_EQ(list.Find(1000u - 41, &p, VUK_KIND_SORT_KEY), 1) << sorted;
        EXPECT_EQ(p, objs[41].get());
        EXPECT_EQ(list.At(list.FoundPosition()), objs[41].get());
        EXPECT_EQ(list.Find("none", &p, VUK_KIND_NAME), 0);
        EXPECT_EQ(p, nullptr);
        // A miss leaves the found position one past the last entry, which is why the removal that
        // follows has nothing to take.
        EXPECT_EQ(list.FoundPosition(), list.Count());
        list.RemoveCurrent();
        EXPECT_EQ(list.Count(), 50) << "a miss removes nothing";
        EXPECT_EQ(list.Find("name1", &p, 4), 0) << "kind 4 is never searched";
    }
}

TEST(ObjectList, IterationAndRemoval)
{
    COBJECT_LIST list;
    FakeObject A('0', 99, "A"), B('0', 99, "B"), C('0', 99, "C");
    list.Add(&A);
    list.Add(&B);
    list.Add(&C);
    EXPECT_EQ(list.GetFirst(), &A);
    EXPECT_EQ(list.GetPrev(), nullptr);
    // GetPrev has moved off the front, so the position is set again before the removal. Taking A
    // out of A, B, C leaves B at index 0, and GetNext must return B and not skip to C.
    EXPECT_EQ(list.GetFirst(), &A);
    list.RemoveCurrent();
    EXPECT_EQ(list.GetNext(), &B) << "the position wrapped to 65535 and comes back to 0";
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetLast(), &C);
    list.RemoveCurrent();
    EXPECT_EQ(list.GetLast(), &B);
    list.RemoveCurrent();
    EXPECT_EQ(list.GetLast(), nullptr);
    EXPECT_EQ(list.Count(), 0);

    list.Add(&A);
    list.Add(&C);
    CBASE_OBJECT *pFound = nullptr;
    ASSERT_EQ(list.Find("A", &pFound, VUK_KIND_NAME), 1);
    // With true the entry goes behind the one just found and not at the end: A was found at 0, so
    // B gets index 1 and C moves to 2.
    list.Add(&B, true);
    EXPECT_EQ(list.At(1), &B) << "after the found position";
    // Each walk keeps its position in the caller's variable, so the two can be interleaved without
    // moving each other.
    std::uint16_t p1 = 0, p2 = 0;
    EXPECT_EQ(list.GetFirstAt(&p1), &A);
    EXPECT_EQ(list.GetFirstAt(&p2), &A);
    EXPECT_EQ(list.GetNextAt(&p1), &B);
    EXPECT_EQ(list.GetNextAt(&p1), &C);
    EXPECT_EQ(list.GetNextAt(&p2), &B);
    EXPECT_EQ(list.GetNextAt(&p1), nullptr);
    EXPECT_EQ(list.GetFirstAt(nullptr), nullptr);
}

// Random operations against a vector with the same rules.
TEST(ObjectList, MatchesAModel)
{
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<FakeObject>> pool;
    // 40 objects share 16 possible keys, so equal keys are certain. An object can also be picked
    // and added more than once.
    for (int i = 0; i < 40; ++i) pool.push_back(std::make_unique<FakeObject>('0', 99, "", rng() % 16));
    for (int round = 0; round < 20; ++round) {
        COBJECT_LIST list;
        std::vector<CBASE_OBJECT *> model;
        bool bSorted = round % 2 == 1;
        // Sorting the empty list is enough to make the later additions go in by key.
        if (bSorted) list.Sort(VUK_KIND_SORT_KEY);
        // Follows the list's found position. It starts at 0, so a removal before any search takes
        // the first entry.
        int iFound = 0;
        for (int step = 0; step < 400; ++step) {
            // 0 and 1 add, 2 searches and 3 removes, so additions outnumber removals and the list
            // tends to grow.
            const int op = rng() % 4;
            if (op <= 1) {
                CBASE_OBJECT *o = pool[rng() % pool.size()].get();
                list.Add(o);
                if (bSorted) {
                    auto it = std::find_if(model.begin(), model.end(),
                                           [&](CBASE_OBJECT *e) { return e->GetSortKey() >= o->GetSortKey(); });
                    model.insert(it, o);
                } else {
                    model.push_back(o);
                }
            } else if (op == 2) {
                const std::uint32_t key = rng() % 16;
                CBASE_OBJECT *p = nullptr;
                const int r = list.Find(key, &p, VUK_KIND_SORT_KEY);
                auto it = std::find_if(model.begin(), model.end(), [&](CBASE_OBJECT *e) { return e->GetSortKey() == key; });
                if (model.empty()) {
                    EXPECT_EQ(r, 0);
                    // A search in an empty list is expected to leave the found position alone, so
                    // iFound is not changed here, unlike after a miss in a filled list.
                    continue;
                }
                ASSERT_EQ(r, it != model.end() ? 1 : 0);
                if (r) {
                    EXPECT_EQ(p->GetSortKey(), key);
                }
                // With equal keys the list may settle on any of them, so the position is taken
                // from the list. After a miss it is the size at that time: with 5 entries it is 5,
                // a removal takes nothing, but once a sixth entry is added a removal takes index
                // 5.
                iFound = r ? int(list.FoundPosition()) : int(model.size());
            } else if (!model.empty()) {
                list.RemoveCurrent();
                // The found position stays: a second removal takes the
                // entry that moved into it.
                if (iFound < int(model.size())) model.erase(model.begin() + iFound);
            }
            ASSERT_EQ(list.Count(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(list.At(std::uint16_t(i))->GetSortKey(), model[i]->GetSortKey());
        }
    }
}

TEST(LockedObjectList, ThreadsAddFindAndWalk)
{
    CLOCKED_OBJECT_LIST list;
    list.Sort(VUK_KIND_SORT_KEY);
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::unique_ptr<FakeObject>> objs;
    for (int i = 0; i < kThreads * kEach; ++i) objs.push_back(std::make_unique<FakeObject>('0', 99, "", i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread t adds the keys from t * 300 to t * 300 + 299, so no object is added by
                // two threads.
                ASSERT_EQ(list.Add(objs[t * kEach + i].get()), 0u);
                CBASE_OBJECT *p = nullptr;
                list.Find(std::uint32_t(t * kEach + i), &p, VUK_KIND_SORT_KEY);
                // The position is local because the other threads walk the same list. They also
                // insert during the walk, so the count n is not exact, but the entry just added
                // guarantees at least one.
                std::uint16_t pos = 0;
                int n = 0;
                for (CBASE_OBJECT *q = list.GetFirstAt(&pos); q; q = list.GetNextAt(&pos)) ++n;
                ASSERT_GT(n, 0);
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(list.Count(), kThreads * kEach);
    std::uint16_t pos = 0;
    // With the threads finished the walk can be checked exactly: the keys 0 to 1199 in order, with
    // none lost, doubled or misplaced.
    std::uint32_t expect = 0;
    for (CBASE_OBJECT *q = list.GetFirstAt(&pos); q; q = list.GetNextAt(&pos)) EXPECT_EQ(q->GetSortKey(), expect++);
}

} // namespace
