// Referential-integrity rules of a data dictionary hold while clients write:
// JXB tables of a dictionary, their rules made through the dictionary, a
// dictionary connection given to the client (as a dictionary login does) and
// the client's work areas marked for their rule set-up (as a dictionary open
// does). Every write then runs through the rules: the same sequences of
// updates, inserts and deletes give, after every step, the same rows and the
// same refusals as SQLite with the same foreign keys (python3 reads the JXB
// files); cascades run across three tables; a cascade that fails half way
// leaves nothing of itself, inside a transaction or not; two clients
// cascading through one graph leave no orphan.
#include "e2e/dict_ri_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace ddtest;

namespace {


// ---- the rules one by one, against SQLite ---------------------------------------------------

struct DiffCase {
    const char *name;
    std::vector<Rule> rules;
    unsigned seed;
    std::string refDefault = "";   // the default value of every child's REF
};

void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

// The same random steps on the server and in SQLite: each step updates a
// parent's key, a child's foreign key or a name, inserts a child or deletes
// a row; after each, the refusal and the rows of every table agree.
class DictRiRunDiff : public DictRiRun, public testing::WithParamInterface<DiffCase> {};

TEST_P(DictRiRunDiff, EveryStepMatchesSqliteForeignKeys)
{
    const DiffCase &k = GetParam();
    const std::vector<std::string> tables = TablesOf(k.rules);
    ASSERT_NO_FATAL_FAILURE(MakeGraph(std::string("diff_") + k.name, tables, k.rules, k.refDefault));

    // SQLite plays the steps first and writes them down with its answers.
    const std::string plan = SqlitePlan(k.rules, k.seed, k.refDefault, '|', R"(
print('state0 ' + state())
for step in range(24):
    t = rng.choice(tables)
    live = rows(t)
    kind = rng.choice(['key', 'key', 'ref', 'delete', 'delete', 'insert', 'name'])
    if t not in children and kind == 'ref':
        kind = 'key'
    if not live:
        kind = 'insert'
    if kind == 'insert':
        k, n = rng.choice(keys), name()
        ref = '-'
        if t in children:
            parent = children[t]
            prow = rows(parent)
            ref = rng.choice([r[0] for r in prow] + ['zz']) if prow else 'zz'
        res = run('INSERT INTO %s VALUES (?, ?, ?)' % t, (k, None if ref == '-' else ref, n))
        op = 'insert %s %s %s %s' % (t, k, ref, n)
    else:
        row = rng.choice(live)
        if kind == 'key':
            v = rng.choice(keys)
            res = run('UPDATE %s SET ID=? WHERE NAME=?' % t, (v, row[2]))
        elif kind == 'ref':
            parent = children[t]
            v = rng.choice([r[0] for r in rows(parent)] + ['zz'])
            res = run('UPDATE %s SET REF=? WHERE NAME=?' % t, (v, row[2]))
        elif kind == 'name':
            v = name()
            res = run('UPDATE %s SET NAME=? WHERE NAME=?' % t, (v, row[2]))
        else:
            v = '-'
            res = run('DELETE FROM %s WHERE NAME=?' % t, (row[2],))
        op = '%s %s %s %s' % (kind, t, row[2], v)
    print('step %s|%s|%s' % (op, res, state()))
)");
    std::vector<std::string> lines = Split(plan, '\n');
    ASSERT_GE(lines.size(), 3u) << plan;
    ASSERT_EQ(lines[0].rfind("setup ", 0), 0u) << plan;

    // The same rows on the server, written before the rules are enforced.
    ASSERT_NO_FATAL_FAILURE(OpenTables(SetupRows(tables, lines[0])));
    auto state = [&]() { return State('|'); };
    ASSERT_EQ(lines[1], "state0 " + state());

    int refused = 0, cascaded = 0;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const std::vector<std::string> parts = Split(lines[i].substr(5), '|');
        ASSERT_GE(parts.size(), 2u) << lines[i];
        const std::vector<std::string> op = Words(parts[0]);
        std::string script = "use " + op[1] + ";";
        if (op[0] == "insert") {
            script += Insert(op[2] + " " + op[3] + " " + op[4]);
        } else {
            script += "locate NAME = " + op[2] + ";";
            if (op[0] == "key") script += "set ID string " + op[3] + ";flush";
            else if (op[0] == "ref") script += "set REF string " + op[3] + ";flush";
            else if (op[0] == "name") script += "set NAME string " + op[3] + ";flush";
            else script += "delete;flush";
        }
        const std::string out = Entry("kdl_tables_of", "main|" + script);
        const std::vector<std::string> codes = Codes(out);
        const bool ok = !codes.empty() && codes.back() == "0";
        if (!ok) Entry("kdl_tables_of", "main|use " + op[1] + ";cancel");
        std::string expected;
        for (std::size_t p = 2; p < parts.size(); ++p) expected += (p > 2 ? "|" : "") + parts[p];
        EXPECT_EQ(ok ? "ok" : "refused", parts[1]) << "step " << i - 1 << ": " << parts[0] << "\n" << out;
        EXPECT_EQ(state(), expected) << "step " << i - 1 << ": " << parts[0] << "\n" << out;
        if (HasFailure()) break;
        refused += !ok;
        cascaded += ok && op[0] != "insert" && op[0] != "name";
    }
    EXPECT_GT(refused + cascaded, 0) << plan;
}

const DiffCase kDiffs[] = {
    {"Cascade", {{"a", "b", 1, 1}}, 1},
    {"Restrict", {{"a", "b", 2, 2}}, 2},
    {"SetNull", {{"a", "b", 3, 3}}, 3},
    {"SetDefault", {{"a", "b", 4, 4}}, 4},
    {"CascadeUpdateRestrictDelete", {{"a", "b", 1, 2}}, 5},
    {"ThreeLevelsCascade", {{"a", "b", 1, 1}, {"b", "c", 1, 1}}, 6},
    {"ThreeLevelsMixed", {{"a", "b", 1, 3}, {"b", "c", 3, 2}}, 7},
    {"ThreeLevelsRestrictBelowCascade", {{"a", "b", 4, 1}, {"b", "c", 2, 1}}, 8},
    // A table that is its own parent: trees whose deletes and key changes
    // run down the levels.
    {"SelfCascade", {{"a", "a", 1, 1}}, 9},
    {"SelfSetNull", {{"a", "a", 3, 3}}, 10},
    {"SelfRestrict", {{"a", "a", 2, 2}}, 11},
    // SET DEFAULT with a default value: the children take it, and refuse
    // when the default names no parent.
    {"SetDefaultValue", {{"a", "b", 4, 4}}, 12, "k0"},
    // b-c made first, then a-b joins their graphs: a's changes still reach c.
    {"JoinedGraphs", {{"b", "c", 1, 1}, {"a", "b", 1, 1}}, 14},
    {"ThreeLevelsSetDefaultValue", {{"a", "b", 4, 4}, {"b", "c", 4, 1}}, 13, "k1"},
    // A cycle of two tables: each one's foreign key names the other's rows.
    {"CycleCascade", {{"a", "b", 1, 1}, {"b", "a", 1, 1}}, 15},
    {"CycleSetNullAndRestrict", {{"a", "b", 3, 3}, {"b", "a", 2, 1}}, 16},
};

INSTANTIATE_TEST_SUITE_P(Rules, DictRiRunDiff, testing::ValuesIn(kDiffs),
                         [](const testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// ---- failures leave nothing behind ---------------------------------------------------------

// b's foreign key refers to a (cascading) and to c (restricting): a new key
// of a reaches b, and b's new key has no row in c.
class DictRiRunUndo : public DictRiRun {
protected:
    void SetUp() override
    {
        DictRiRun::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeGraph("undo_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()),
                                          {"a", "b", "c"}, {{"a", "b", 1, 1}, {"c", "b", 2, 2}}));
        ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"}, {"x1 k1 n3", "x2 k1 n4", "x3 k2 n5"}, {"k1 - n6", "k2 - n7"}}));
    }
    std::string Run(const std::string &script)
    {
        const std::string out = Entry("kdl_tables_of", "main|" + script);
        const std::vector<std::string> codes = Codes(out);
        return codes.empty() ? std::string("none") : codes.back();
    }
    static constexpr const char *kBefore = "a: k1 - n1\na: k2 - n2\nb: x1 k1 n3\nb: x2 k1 n4\nb: x3 k2 n5\n"
                                           "c: k1 - n6\nc: k2 - n7\n";
};

TEST_F(DictRiRunUndo, ACascadeThatMeetsAMissingParentIsUndoneWhole)
{
    // Both children of k1 are written before the second one's check could
    // fail; the first is restored too, and the parent keeps its key.
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k9;flush"), "5142");
    EXPECT_NE(ApiText().find("Foreign Key Name: FK"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(Rows(), kBefore);
    // With the key in c the same change cascades.
    EXPECT_EQ(Run("use c;" + Insert("k9 - n8")), "0");
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k9;flush"), "0");
    EXPECT_EQ(Rows(), "a: k2 - n2\na: k9 - n1\nb: x1 k9 n3\nb: x2 k9 n4\nb: x3 k2 n5\n"
                      "c: k1 - n6\nc: k2 - n7\nc: k9 - n8\n");
}

TEST_F(DictRiRunUndo, InsideATransactionAFailedCascadeLeavesTheEarlierWritesAndARollbackTheCascade)
{
    EXPECT_EQ(Run("begin"), "0");
    EXPECT_EQ(Run("use a;locate NAME = n2;set NAME string m2;flush"), "0");
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k9;flush"), "5142");
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(Run("commit"), "0");
    EXPECT_EQ(Rows(), "a: k1 - n1\na: k2 - m2\nb: x1 k1 n3\nb: x2 k1 n4\nb: x3 k2 n5\nc: k1 - n6\nc: k2 - n7\n");

    // A cascade that succeeded goes with the transaction's rollback.
    EXPECT_EQ(Run("use c;" + Insert("k7 - n9")), "0");
    EXPECT_EQ(Run("begin"), "0");
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k7;flush"), "0");
    EXPECT_EQ(Run("use c;locate NAME = n7;delete;flush"), "5141") << "c's k2 still has the child x3";
    Entry("kdl_tables_of", "main|use c;cancel");
    EXPECT_EQ(Run("rollback"), "0");
    EXPECT_EQ(Rows(), "a: k1 - n1\na: k2 - m2\nb: x1 k1 n3\nb: x2 k1 n4\nb: x3 k2 n5\nc: k1 - n6\nc: k2 - n7\n"
                      "c: k7 - n9\n");
    // The children the cascade locked are free with the transaction's end.
    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/client.dbf"));
    const std::vector<std::string> codes =
        Codes(Entry("kdl_tables_of", "other|new|open bo " + File("b") + ".jxb type=3 dd=" + ids_[1] + ";lock 1;lock 2", &other));
    EXPECT_EQ(codes, (std::vector<std::string>{"0", "0", "0"}));
    Entry("kdl_tables_of", "other|end|close", &other);
    other.Disconnect();
}

// A cascade inside a transaction that never commits: a server killed
// before the commit finds the files as they were after its recovery, and
// the orders hold no key of the cascade (the same change then succeeds).
TEST_F(DictRiRunUndo, AKilledServerRecoversTheFilesOfAnUncommittedCascade)
{
    EXPECT_EQ(Run("use c;" + Insert("k9 - n8")), "0");
    const std::string before = Rows();
    EXPECT_EQ(Run("begin"), "0");
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k9;flush"), "0");
    EXPECT_EQ(Run("use b;locate NAME = n4;set NAME string m4;flush"), "0");
    ASSERT_TRUE(srv_->Signal(SIGKILL));
    EXPECT_EQ(srv_->Wait(10000), 128 + SIGKILL);
    c_.reset();
    ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
    c_ = std::make_unique<WireClient>(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(*c_, data_ + "/client.dbf"));
    EXPECT_EQ(Rows(), before);
    ASSERT_NO_FATAL_FAILURE(OpenTables({}));
    EXPECT_EQ(Run("use a;locate NAME = n1;set ID string k9;flush"), "0");
    EXPECT_EQ(Rows(), "a: k2 - n2\na: k9 - n1\nb: x1 k9 n3\nb: x2 k9 n4\nb: x3 k2 n5\n"
                      "c: k1 - n6\nc: k2 - n7\nc: k9 - n8\n");
}

// The same enforcement through the API on the graph's copy of a table
// (JexPerformRI with a record's new image): it refuses, cascades and
// deletes as a client's write does, and writes the record itself.
TEST_F(DictRiRunUndo, PerformRIOnTheGraphsCopyEnforcesTheRulesAndWritesTheRecord)
{
    EXPECT_EQ(Run("use a;locate NAME = n2;set NAME string m2;flush"), "0") << "the graph is loaded";
    auto perform = [&](const std::string &t, const std::string &rest) {
        return Words(Entry("dd_rirun", "perform " + File(t) + ".jxb " + t + " " + rest)).at(1);
    };
    const std::string before = Rows();
    EXPECT_EQ(perform("a", "1 ID k9"), "5142") << "b's new foreign key k9 has no row in c";
    EXPECT_EQ(perform("c", "2 ID zz"), "5141") << "x3 still refers to c's k2";
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(Run("use c;" + Insert("k9 - n8")), "0");
    EXPECT_EQ(perform("a", "1 ID k9"), "0");
    EXPECT_EQ(Rows(), "a: k2 - m2\na: k9 - n1\nb: x1 k9 n3\nb: x2 k9 n4\nb: x3 k2 n5\n"
                      "c: k1 - n6\nc: k2 - n7\nc: k9 - n8\n");
    EXPECT_EQ(perform("a", "2 delete"), "0");
    EXPECT_EQ(Rows(), "a: k9 - n1\nb: x1 k9 n3\nb: x2 k9 n4\nc: k1 - n6\nc: k2 - n7\nc: k9 - n8\n");
    EXPECT_EQ(perform("c", "2 ID zz"), "0") << "no child of k2 is left";
}

TEST_F(DictRiRunUndo, AChildLockedByAnotherClientStopsTheCascadeBeforeAnyWrite)
{
    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/client.dbf"));
    const std::string f = File("b");
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "other|new|open bo " + f + ".jxb type=3 dd=" + ids_[1] + ";lock 2", &other)).back(), "0");
    EXPECT_EQ(Run("use a;locate NAME = n1;delete;flush"), "5035");
    EXPECT_NE(ApiText().find("Record #: 2"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(Rows(), kBefore);
    Entry("kdl_tables_of", "other|end|close", &other);
    other.Disconnect();
    EXPECT_EQ(Run("use c;" + Insert("k9 - n8")), "0");
    EXPECT_EQ(Run("use a;locate NAME = n2;set ID string k9;flush"), "0") << "x3 follows to k9";
    // The cascade's record locks end with it: another client locks the
    // child it wrote.
    WireClient third(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(third, data_ + "/client.dbf"));
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "third|new|open bt " + f + ".jxb type=3 dd=" + ids_[1] + ";lock 3", &third)).back(), "0");
    Entry("kdl_tables_of", "third|end|close", &third);
    third.Disconnect();
}

} // namespace

namespace {

// ---- a server that dies in the middle of a cascade ------------------------------------------

// Where the server dies, inside a user transaction that changed a row
// before: at a named step (the n-th pass from the arming), or killed with
// SIGKILL while the n-th write of a table file waits.
struct CrashCase {
    const char *name;
    const char *change;   // the change whose cascade is cut
    const char *arm;      // a dd_rirun line: "crash POINT N [loss]" or "hold KIND N FILE-SUFFIX"
    const char *after;    // the rows once the same change succeeds after the recovery
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

// a <- b <- c, both rules cascading: a new key of a reaches b's foreign
// keys; a deleted row of a takes its rows of b and theirs of c.
constexpr const char *kUpdate = "use a;locate NAME = n1;set ID string k9;flush";
constexpr const char *kDelete = "use a;locate NAME = n1;delete;flush";
constexpr const char *kUpdated = "a: k2 - q2\na: k9 - n1\nb: x1 k9 m1\nb: x2 k9 m2\nb: x3 k2 m3\n"
                                 "c: y1 x1 p1\nc: y2 x1 p2\nc: y3 x2 p3\nc: y4 x3 p4\n";
constexpr const char *kDeleted = "a: k2 - q2\nb: x3 k2 m3\nc: y4 x3 p4\n";

const CrashCase kCrashCases[] = {
    // After the first of two children, before the second.
    {"UpdateAfterFirstChild", kUpdate, "crash ri.cascade.after_child 1", kUpdated},
    // The second child's image is in the log, its mark and keys are not.
    {"UpdateInSecondChildWrite", kUpdate, "crash txn.update.after_log 3", kUpdated},
    // Only what was flushed reaches the disk.
    {"UpdateAfterFirstChildPowerLoss", kUpdate, "crash ri.cascade.after_child 1 loss", kUpdated},
    // kill -9 while the second child's mark goes into b's file.
    {"UpdateKilledInSecondChild", kUpdate, "hold write 2 _b.jxb", kUpdated},
    // Three levels: both rows of b and the first of c are gone, two of c remain.
    {"DeleteAfterThirdChild", kDelete, "crash ri.cascade.after_child 3", kDeleted},
    {"DeleteAfterThirdChildPowerLoss", kDelete, "crash ri.cascade.after_child 3 loss", kDeleted},
    // kill -9 while the second row of c is being deleted.
    {"DeleteKilledInSecondGrandchild", kDelete, "hold write 2 _c.jxb", kDeleted},
};

class DictRiRunCrash : public DictRiRun, public testing::WithParamInterface<CrashCase> {
protected:
    std::string Run(const std::string &script)
    {
        const std::vector<std::string> codes = Codes(Entry("kdl_tables_of", "main|" + script));
        return codes.empty() ? std::string("none") : codes.back();
    }
    // A server of the same root after the crash, and the client again.
    void Restart()
    {
        c_.reset();
        ASSERT_TRUE(srv_->Start()) << srv_->Stderr();
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(*c_, data_ + "/client.dbf"));
    }
};

TEST_P(DictRiRunCrash, RecoveryLeavesParentAndChildrenAsBeforeAndTheChangeThenSucceeds)
{
    const CrashCase &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeGraph(std::string("crash_") + k.name, {"a", "b", "c"}, {{"a", "b", 1, 1}, {"b", "c", 1, 1}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"},
                                        {"x1 k1 m1", "x2 k1 m2", "x3 k2 m3"},
                                        {"y1 x1 p1", "y2 x1 p2", "y3 x2 p3", "y4 x3 p4"}}));
    const std::string before = Rows();
    EXPECT_EQ(Run("begin"), "0");
    EXPECT_EQ(Run("use a;locate NAME = n2;set NAME string q2;flush"), "0");

    const std::vector<std::string> arm = Words(k.arm);
    std::string line = k.arm;
    if (arm[0] == "hold") line = "hold " + arm[1] + " " + arm[2] + " " + dict_ + arm[3];
    EXPECT_EQ(Entry("dd_rirun", line), arm[0] + " 0\n");
    // Only this thread waits for the server's end (two waits would race for
    // its exit status); the request of the other gives up once it is seen.
    std::atomic<bool> ended{false};
    c_->WatchServer([&ended] { return !ended.load(); });
    std::thread change([&] {
        Reply r;
        RunTestEntry(*c_, "kdl_tables_of", std::string("main|") + k.change, &r);   // the server dies in it
    });
    if (arm[0] == "hold") {
        // Another client sees the write held, then the server is killed there.
        WireClient probe(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(probe, data_ + "/client.dbf"));
        bool held = false;
        for (int i = 0; i < 2000 && !held; ++i) {
            held = Entry("dd_rirun", "holding", &probe) == "holding 0 1\n";
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(held) << "the cascade reached the held write";
        ASSERT_TRUE(srv_->Signal(SIGKILL));
        EXPECT_EQ(srv_->Wait(20000), 128 + SIGKILL);
    } else {
        EXPECT_EQ(srv_->Wait(20000), 86) << "the cascade reached " << k.arm;
    }
    ended = true;
    change.join();
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(Rows(), before) << "the transaction's change of n2 and the cut cascade are both undone";

    ASSERT_NO_FATAL_FAILURE(OpenTables({}));
    EXPECT_EQ(Run("use a;locate NAME = n2;set NAME string q2;flush"), "0");
    EXPECT_EQ(Run(k.change), "0");
    EXPECT_EQ(Rows(), k.after);
}

INSTANTIATE_TEST_SUITE_P(Points, DictRiRunCrash, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });

} // namespace


namespace {

// ---- clients at once ------------------------------------------------------------------------

// Clients change the graph a <- b <- c (cascading updates and deletes) from
// both ends at once: keys and rows of a at one end, rows of c and keys of b
// at the other. Every request ends (the graph's orders are locked in the
// server's order, so no two clients wait on each other), and afterwards
// every foreign key has its parent.
TEST_F(DictRiRun, ClientsAtBothEndsOfAGraphLeaveNoOrphan)
{
    ASSERT_NO_FATAL_FAILURE(MakeGraph("clients", {"a", "b", "c"}, {{"a", "b", 1, 1}, {"b", "c", 1, 1}}));
    std::vector<std::vector<std::string>> rows(3);
    for (int i = 0; i < 6; ++i) {
        rows[0].push_back("k" + std::to_string(i) + " - a" + std::to_string(i));
        rows[1].push_back("b" + std::to_string(i) + " k" + std::to_string(i % 6) + " b" + std::to_string(i));
        rows[2].push_back("c" + std::to_string(i) + " b" + std::to_string(i % 6) + " c" + std::to_string(i));
    }
    ASSERT_NO_FATAL_FAILURE(OpenTables(rows));
    constexpr int kClients = 8, kSteps = 12;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<WireClient>(srv_->UdpPort()));
        ASSERT_TRUE(ConnectTo(*clients.back(), data_ + "/client.dbf"));
        ASSERT_NO_FATAL_FAILURE(OpenTables({}, clients.back().get(), "t" + std::to_string(i)));
    }
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 rng(unsigned(100 + i));
            auto pick = [&](int n) { return std::to_string(int(rng() % unsigned(n))); };
            const std::string tag = "t" + std::to_string(i) + "|";
            for (int s = 0; s < kSteps; ++s) {
                std::string script;
                const int what = int(rng() % 3);
                const std::string t = "t" + std::to_string(i);
                if (i % 2 == 0) {
                    // The parent end.
                    if (what == 0) script = "use a" + t + ";locate NAME = a" + pick(6) + ";set ID string k" + pick(10) + ";flush";
                    else if (what == 1) script = "use a" + t + ";locate NAME = a" + pick(6) + ";delete;flush";
                    else script = "use a" + t + ";" + Insert("k" + pick(10) + " - a" + pick(6));
                } else {
                    // The child end.
                    if (what == 0) script = "use c" + t + ";" + Insert("c" + pick(10) + " b" + pick(8) + " c" + pick(6));
                    else if (what == 1) script = "use b" + t + ";locate NAME = b" + pick(6) + ";set ID string b" + pick(8) + ";flush";
                    else script = "use c" + t + ";locate NAME = c" + pick(6) + ";set REF string b" + pick(8) + ";flush";
                }
                const std::string out = Entry("kdl_tables_of", tag + script, clients[std::size_t(i)].get());
                const std::vector<std::string> codes = Codes(out);
                const std::string code = codes.empty() ? "none" : codes.back();
                answers[std::size_t(i)] += code + " ";
                if (code != "0")
                    Entry("kdl_tables_of", tag + "use a" + t + ";cancel;use b" + t + ";cancel;use c" + t + ";cancel",
                          clients[std::size_t(i)].get());
            }
        });
    for (std::thread &t : threads) t.join();
    int ok = 0;
    for (const std::string &a : answers)
        for (const std::string &w : Words(a)) ok += w == "0";
    EXPECT_GT(ok, kClients) << ::testing::PrintToString(answers);
    for (int i = 0; i < kClients; ++i) {
        Entry("kdl_tables_of", "t" + std::to_string(i) + "|end|close", clients[std::size_t(i)].get());
        Entry("dd_trigger", "detach", clients[std::size_t(i)].get());
        clients[std::size_t(i)]->Disconnect();
    }
    // No orphan: every foreign key that is set names a row of its parent.
    std::set<std::string> keys[3];
    std::vector<std::pair<int, std::string>> refs;
    for (const std::string &l : Split(Rows(), '\n')) {
        const std::vector<std::string> w = Words(l);
        if (w.size() < 4) continue;
        const int t = w[0][0] - 'a';
        keys[t].insert(w[1]);
        if (w[2] != "-") refs.emplace_back(t, w[2] + " (" + l + ")");
    }
    for (const auto &[t, ref] : refs)
        EXPECT_TRUE(keys[t - 1].count(Words(ref)[0])) << "orphan: " << ref << "\n" << Rows();
}

} // namespace

namespace {

// ---- attachments and the set commands they use -----------------------------------------------

// A work area is attached to its table's graph on its first write: one
// graph per dictionary connection, one attachment per table written, gone
// with the dictionary connection. The set commands of the attachment refuse
// what does not name this connection's work areas and orders; set command
// 43 turns the rules off for the connection and on again.
TEST_F(DictRiRun, WorkAreasAttachOnceAndTheSetCommandsRefuseStrangers)
{
    ASSERT_NO_FATAL_FAILURE(MakeGraph("attach", {"a", "b"}, {{"a", "b", 1, 1}}));
    const std::vector<std::string> g = Dd("open " + Path(dict_ + ".jxy") + ";rigraph a");
    ASSERT_EQ(g.size(), 2u);
    const std::string graph = Words(g[1]).back();
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1"}, {"x1 k1 n2"}}));
    auto graphs = [&]() { return Entry("dd_rirun", "graphs " + graph); };
    EXPECT_EQ(graphs(), "graphs 0 count=0 attach=0\n") << "nothing written yet";
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use a;locate NAME = n1;set NAME string m1;flush")).back(), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=1\n");
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use a;locate NAME = m1;set NAME string n1;flush")).back(), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=1\n") << "a work area attaches once";
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use b;" + Insert("x2 k1 n3"))).back(), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=2\n") << "the second table joins the same graph";
    // Detached (set command 33 drops the registration) and attached again.
    EXPECT_EQ(Entry("dd_rirun", "detach " + File("b") + ".jxb b"), "detach 0 areas=1\n");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=1\n");
    EXPECT_EQ(Entry("dd_rirun", "detach " + File("a") + ".jxb a"), "detach 0 areas=1\n");
    EXPECT_EQ(graphs(), "graphs 0 count=0 attach=0\n") << "the last detach destroys the graph";
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use a;locate NAME = n1;set NAME string m1;flush")).back(), "0");
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use b;locate NAME = n3;set NAME string m3;flush")).back(), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=2\n");
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use b;" + Insert("x3 k9 n4"))).back(), "7076");
    EXPECT_NE(ApiText().find("No primary key found in"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use b;cancel");

    std::uint16_t h = 0;
    Reply r;
    ASSERT_TRUE(OpenShared(*c_, File("a") + ".jxb", 2, 2, &r, &h)) << r.status;
    auto set = [&](std::uint16_t handle, std::uint8_t sub, const Bytes &data) {
        Bytes hd = RequestHeader(38, handle);
        hd[3] = sub;
        PutLe16(hd, 6, std::uint16_t(data.size()));
        Reply x;
        EXPECT_TRUE(c_->Request(hd, data, &x));
        return x.status;
    };
    // 24: a partner that is no work area of this connection.
    Bytes link(273, 0);
    PutLe32(link, 0, 0xFFFF);
    const std::string path = Path(dict_ + ".jxy");
    std::copy(path.begin(), path.end(), link.begin() + 12);
    EXPECT_EQ(set(h, 24, link), wire::Status(9000, 9012));
    // 22 and 23: an order slot outside the work area's 15.
    Bytes reg(275, 0);
    PutLe16(reg, 0, 20);
    EXPECT_EQ(set(h, 22, reg), wire::Status(9000, 9014));
    EXPECT_EQ(set(h, 23, reg), wire::Status(9000, 9014));
    // 33: a graph the registry never held.
    Bytes key(4, 0);
    PutLe32(key, 0, 987654);
    key.insert(key.end(), path.begin(), path.end());
    key.push_back(0);
    EXPECT_EQ(set(1, 33, key), wire::Status(9000, 9117));

    // 43 with value 0: the connection writes without the rules.
    EXPECT_EQ(set(1, 43, {}), 0u);
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use b;" + Insert("x3 k9 n4"))).back(), "0");
    Bytes on = RequestHeader(38, 1);
    on[3] = 43;
    PutLe16(on, 4, 1);
    Reply x;
    ASSERT_TRUE(c_->Request(on, {}, &x));
    EXPECT_EQ(x.status, 0u);
    EXPECT_EQ(Codes(Entry("kdl_tables_of", "main|use b;" + Insert("x4 k8 n5"))).back(), "7076");
    Entry("kdl_tables_of", "main|use b;cancel");

    Entry("kdl_tables_of", "main|end|close");
    EXPECT_EQ(Entry("dd_trigger", "detach"), "detach 0\n");
    EXPECT_EQ(Entry("dd_trigger", "attach " + path), "attach 0\n");
    EXPECT_EQ(graphs(), "graphs 0 count=0 attach=0\n") << "the graphs went with the dictionary connection";
}

} // namespace

namespace {

// A work area that closes detaches from its graph: the last one destroys
// the graph, whose copies of the tables close with it (another client
// then opens a table exclusively), and a work area opened later attaches
// afresh and keeps the rules. Another client's graph of the same rules goes
// with its tables.
TEST_F(DictRiRun, ClosingAWorkAreaDetachesItAndTheLastCloseEndsTheGraph)
{
    ASSERT_NO_FATAL_FAILURE(MakeGraph("close", {"a", "b"}, {{"a", "b", 2, 2}}));
    const std::vector<std::string> g = Dd("open " + Path(dict_ + ".jxy") + ";rigraph a");
    ASSERT_EQ(g.size(), 2u);
    const std::string graph = Words(g[1]).back();
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"}, {"x1 k1 n3"}}));
    auto graphs = [&]() { return Entry("dd_rirun", "graphs " + graph); };
    auto run = [&](const std::string &script, WireClient *c = nullptr, const std::string &tag = "main") {
        const std::vector<std::string> codes = Codes(Entry("kdl_tables_of", tag + "|" + script, c));
        return codes.empty() ? std::string("none") : codes.back();
    };
    EXPECT_EQ(run("use a;locate NAME = n2;set NAME string m2;flush"), "0");
    EXPECT_EQ(run("use b;locate NAME = n3;set NAME string m3;flush"), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=2\n");
    EXPECT_EQ(run("use b;close"), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=1\n") << "b's close detached b";
    EXPECT_EQ(run("use a;locate NAME = n1;delete;flush"), "5141") << "the rules still hold for a";
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(run("use a;close"), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=0 attach=0\n") << "the last close destroyed the graph";

    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/client.dbf"));
    EXPECT_EQ(run("new|open ax " + File("a") + ".jxb type=3 dd=" + ids_[0] + " excl;close", &other, "other"), "0")
        << "no copy of the graph holds a";

    // Opened again, a attaches afresh and its rule refuses the delete.
    EXPECT_EQ(run("open a " + File("a") + ".jxb type=3 dd=" + ids_[0] + ";index " + File("a") + "_pk.jxk kind=6"), "0");
    EXPECT_EQ(Entry("dd_rirun", "mark " + File("a") + ".jxb a").substr(0, 6), "mark 0");
    EXPECT_EQ(run("use a;locate NAME = n1;delete;flush"), "5141");
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(graphs(), "graphs 0 count=1 attach=1\n");

    // The other client attaches both tables, then drops them and goes.
    EXPECT_EQ(Entry("dd_trigger", "attach " + Path(dict_ + ".jxy"), &other), "attach 0\n");
    std::string s = "open oa " + File("a") + ".jxb type=3 dd=" + ids_[0] + ";index " + File("a") + "_pk.jxk kind=6;open ob " +
                    File("b") + ".jxb type=3 dd=" + ids_[1] + ";index " + File("b") + "_fk.jxk kind=6";
    EXPECT_EQ(run(s, &other, "other"), "0");
    for (const char *t : {"a", "b"})
        EXPECT_EQ(Entry("dd_rirun", "mark " + File(t) + ".jxb " + std::string(t), &other).substr(0, 6), "mark 0");
    EXPECT_EQ(run("use ob;locate NAME = m3;set NAME string n3;flush", &other, "other"), "0");
    EXPECT_EQ(Entry("dd_rirun", "graphs " + graph, &other), "graphs 0 count=1 attach=1\n");
    Entry("kdl_tables_of", "other|end|drop", &other);
    EXPECT_EQ(Entry("dd_rirun", "graphs " + graph, &other), "graphs 0 count=0 attach=0\n");
    Entry("dd_trigger", "detach", &other);
    other.Disconnect();
    EXPECT_EQ(run("use a;close"), "0");
    EXPECT_EQ(graphs(), "graphs 0 count=0 attach=0\n");
    WireClient third(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(third, data_ + "/client.dbf"));
    EXPECT_EQ(run("new|open bx " + File("b") + ".jxb type=3 dd=" + ids_[1] + " excl;close", &third, "third"), "0")
        << "the other client's graph is gone with its tables";
    Entry("kdl_tables_of", "third|end|drop", &third);
    third.Disconnect();
    EXPECT_EQ(Rows(), "a: k1 - n1\na: k2 - m2\nb: x1 k1 n3\n");
}

} // namespace

namespace {

// ---- keys that open transactions hold ---------------------------------------------------------

// The server judges the keys of a write by what the writer may rely on: a
// parent its own transaction deleted is none, a parent another client's
// open transaction appended may yet vanish (7076), and a child another
// open transaction holds cannot follow a cascade (7118). Once those
// transactions end, the same writes succeed and no orphan is left.
TEST_F(DictRiRun, KeysThatOpenTransactionsHoldAreNoParentsAndNoChildrenToCascade)
{
    ASSERT_NO_FATAL_FAILURE(MakeGraph("held", {"a", "b"}, {{"a", "b", 1, 1}}));
    ASSERT_NO_FATAL_FAILURE(OpenTables({{"k1 - n1", "k2 - n2"}, {"x1 k1 m1"}}));
    auto run = [&](const std::string &script, WireClient *c = nullptr) {
        const std::vector<std::string> codes = Codes(Entry("kdl_tables_of", (c ? "o|" : "main|") + script, c));
        return codes.empty() ? std::string("none") : codes.back();
    };
    const std::string before = Rows();

    EXPECT_EQ(run("begin"), "0");
    EXPECT_EQ(run("use a;locate NAME = n2;delete;flush"), "0");
    EXPECT_EQ(run("use b;" + Insert("x2 k2 m2")), "7076") << "k2 is gone in this transaction";
    EXPECT_NE(ApiText().find("No primary key found in"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use b;cancel");
    EXPECT_EQ(run("rollback"), "0");

    WireClient other(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(other, data_ + "/client.dbf"));
    ASSERT_NO_FATAL_FAILURE(OpenTables({}, &other, "o"));
    EXPECT_EQ(run("begin", &other), "0");
    EXPECT_EQ(run("use ao;" + Insert("k7 - n7"), &other), "0");
    EXPECT_EQ(run("use b;" + Insert("x3 k7 m3")), "7076") << "k7 is not committed";
    EXPECT_NE(ApiText().find("is currently involved in a transaction by another user"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use b;cancel");
    EXPECT_EQ(run("use bo;" + Insert("x4 k1 m4"), &other), "0");
    EXPECT_EQ(run("use a;locate NAME = n1;set ID string k5;flush"), "7118")
        << "x4 would keep k1 when the other transaction commits";
    EXPECT_NE(ApiText().find("The foreign key found in"), std::string::npos) << ApiText();
    Entry("kdl_tables_of", "main|use a;cancel");
    EXPECT_EQ(run("rollback", &other), "0");
    EXPECT_EQ(Rows(), before);

    EXPECT_EQ(run("use a;locate NAME = n1;set ID string k5;flush"), "0");
    EXPECT_EQ(run("use a;" + Insert("k7 - n7")), "0");
    EXPECT_EQ(run("use b;" + Insert("x3 k7 m3")), "0");
    EXPECT_EQ(Rows(), "a: k2 - n2\na: k5 - n1\na: k7 - n7\nb: x1 k5 m1\nb: x3 k7 m3\n");
    Entry("kdl_tables_of", "o|end|close", &other);
    Entry("dd_trigger", "detach", &other);
    other.Disconnect();
}

} // namespace
