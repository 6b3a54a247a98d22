// Transactions ended by a crash (a named crash point ends the server at once,
// as kill -9 would) at each step of logging, commit, rollback and recovery,
// on the three table forms; then a restart, whose start-up recovery finishes
// the log. Afterwards the table equals the state before the transaction (or
// the rolled-back state, where the append had already reached the file) or
// the committed state, byte for byte with clean runs; no log remains; no
// record carries a mark; python3-dbfread reads the DBF tables. Recovery
// interrupted at every entry index and restarted until done gives what one
// clean recovery gives. Failed and torn log writes (short, ENOSPC, EIO)
// never leave a table half-applied.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::txn;
namespace fs = std::filesystem;

namespace {

enum class Op { kCommit, kRollback };
enum class Outcome { kCommitted, kRolledBack };

// A folder for the table and the logs that outlives the servers of one test.
struct Scratch {
    std::string dir, data, logs, table;
    explicit Scratch(Form f)
    {
        char tmpl[] = "/tmp/jex_txc_XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
        data = dir + "/data";
        logs = dir + "/tps";
        fs::create_directories(data);
        fs::create_directories(logs);
        table = data + "/" + FileName(f);
        tabletest::WriteBytes(table, TableImage(f));
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void Configure(ServerProcess &s, const Scratch &x)
{
    s.SetText("TPS_LOGS", x.logs);
    s.SetDword("CONNECTIONS", 8);
}

// The transaction every case runs: record 2 changed, a record appended and
// written, record 4 deleted; then commit or rollback. Stops at the first
// request the server does not answer. True when every request was answered.
bool RunTransaction(ServerProcess &s, const Scratch &x, Form f, Op op, std::uint32_t *pulEndStatus = nullptr)
{
    WireClient c(s.UdpPort());
    if (!ConnectTo(c, x.data)) return false;
    const std::uint16_t h = OpenForm(c, x.table, f);
    if (!h) return false;
    constexpr std::uint32_t kShort = 3000;
    std::uint32_t st = Txn(c, 1, kShort);
    if (st == 0xFFFFFFFFu) return false;
    if (st != 0) {
        // No transaction, no changes.
        if (pulEndStatus) *pulEndStatus = st;
        return true;
    }
    bool failed = false;
    auto write = [&](std::uint32_t rec, const Bytes &img) {
        Bytes hd = RequestHeader(20, h);
        PutLe32(hd, 3, rec);
        const std::uint32_t r = Status(c, hd, img, kShort);
        if (r != 0) failed = true;
        return r != 0xFFFFFFFFu;
    };
    if (!write(2, Image(f, "CHANGED"))) return false;
    Reply r;
    RequestOptions o;
    o.totalTimeoutMs = kShort;
    if (!c.Request(RequestHeader(76, h), {}, &r, o)) return false;
    if (r.status != 0) failed = true;
    else if (!write(GetLe32(r.data, 4), Image(f, "NEW"))) return false;
    {
        const std::uint32_t u = Update(c, h, 4, Image(f, NameOf(4), true), kShort);
        if (u != 0) failed = true;
        if (u == 0xFFFFFFFFu) return false;
    }
    // A client that met an error does not commit.
    st = Txn(c, op == Op::kCommit && !failed ? 2 : 3, kShort);
    if (pulEndStatus) *pulEndStatus = st;
    if (st == 0xFFFFFFFFu) return false;
    (void)Status(c, RequestHeader(3, h), {}, kShort);
    return true;
}

// The committed and rolled-back files of each form, from clean runs.
const Bytes &Reference(Form f, Outcome o)
{
    static std::mutex m;
    static std::map<std::pair<Form, Outcome>, Bytes> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find({f, o});
    if (it != cache.end()) return it->second;
    Scratch x(f);
    ServerProcess s;
    Configure(s, x);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(RunTransaction(s, x, f, o == Outcome::kCommitted ? Op::kCommit : Op::kRollback));
    EXPECT_TRUE(s.Stop());
    return cache[{f, o}] = tabletest::ReadBytes(x.table);
}

// Starts a server that recovers at start-up and stops it.
void RecoverCleanly(const Scratch &x)
{
    ServerProcess s;
    Configure(s, x);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(s.Stop()) << s.Stderr();
}

void ExpectFinished(const Scratch &x, Form f, Outcome want)
{
    const Bytes now = tabletest::ReadBytes(x.table);
    EXPECT_TRUE(LogsIn(x.logs).empty());
    EXPECT_TRUE(MarkedRecords(f, now).empty());
    if (want == Outcome::kCommitted) {
        EXPECT_EQ(now, Reference(f, Outcome::kCommitted)) << "the committed state";
        if (!IsJxb(f)) {
            EXPECT_EQ(DbfreadNames(x.data, f), "R1\nCHANGED\nR3\nR5\nNEW\n");
        }
    } else {
        EXPECT_TRUE(now == TableImage(f) || now == Reference(f, Outcome::kRolledBack)) << "the state before";
        if (!IsJxb(f)) {
            EXPECT_EQ(DbfreadNames(x.data, f), "R1\nR2\nR3\nR4\nR5\n");
        }
    }
}

struct CrashCase {
    Form form;
    const char *point;
    Op op;
    Outcome outcome;
    const char *recoveryPoint;   // a second crash during the start-up recovery, or null
};

class TxnCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TxnCrash, RestartFinishesTheTransaction)
{
    const CrashCase &cc = GetParam();
    Scratch x(cc.form);
    (void)Reference(cc.form, Outcome::kCommitted);
    (void)Reference(cc.form, Outcome::kRolledBack);
    {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", cc.point);
        ASSERT_TRUE(s.Start()) << s.Stderr();
        EXPECT_FALSE(RunTransaction(s, x, cc.form, cc.op)) << "the crash point was not reached";
        ASSERT_EQ(s.Wait(10000), 86) << "the crash point ends the server";
    }
    if (cc.recoveryPoint) {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", cc.recoveryPoint);
        EXPECT_FALSE(s.Start(true, 10000)) << "the recovery's crash point was not reached";
        ASSERT_EQ(s.Wait(10000), 86);
        EXPECT_FALSE(LogsIn(x.logs).empty()) << "the interrupted recovery leaves its log";
    }
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x));
    ExpectFinished(x, cc.form, cc.outcome);
}

std::vector<CrashCase> Cases()
{
    struct P {
        const char *point;
        Op op;
        Outcome outcome;
        const char *recovery;
    };
    const Op C = Op::kCommit, R = Op::kRollback;
    const Outcome kC = Outcome::kCommitted, kR = Outcome::kRolledBack;
    const P points[] = {
        // While changes are logged.
        {"txn.update.after_log", C, kR, nullptr},
        {"txn.update.after_mark", C, kR, nullptr},
        {"txn.append.after_log", C, kR, nullptr},
        {"txn.append.after_record", C, kR, nullptr},
        {"txn.update.after_log:2", C, kR, nullptr},
        {"txn.update.after_log:3", C, kR, nullptr},
        {"txn.update.after_mark:2", C, kR, nullptr},
        {"txn.log.after_entry:1", C, kR, nullptr},
        {"txn.log.after_entry:4", C, kR, nullptr},
        {"txn.log.after_entry:7", C, kR, nullptr},
        // Commit.
        {"txn.commit.after_flush", C, kR, nullptr},
        {"txn.commit.after_state", C, kC, nullptr},
        {"txn.commit.after_apply", C, kC, nullptr},
        {"txn.commit.after_apply:2", C, kC, nullptr},
        {"txn.commit.after_apply:3", C, kC, nullptr},
        {"txn.commit.before_done", C, kC, nullptr},
        {"txn.log.after_entry:2", C, kR, nullptr},
        // Rollback.
        {"txn.rollback.after_state", R, kR, nullptr},
        {"txn.rollback.after_undo", R, kR, nullptr},
        {"txn.rollback.after_mark", R, kR, nullptr},
        {"txn.rollback.after_mark:2", R, kR, nullptr},
        {"txn.rollback.before_done", R, kR, nullptr},
        {"txn.log.after_entry:5", C, kR, nullptr},
        // Recovery of a commit in progress, itself interrupted.
        {"txn.commit.after_apply", C, kC, "txn.recover.after_open"},
        {"txn.commit.after_apply", C, kC, "txn.recover.after_apply"},
        {"txn.commit.after_apply", C, kC, "txn.recover.after_apply:2"},
        {"txn.commit.after_apply", C, kC, "txn.recover.before_done"},
        {"txn.commit.after_state", C, kC, "txn.recover.after_apply:3"},
        // Recovery of an open log, itself interrupted.
        {"txn.commit.after_flush", C, kR, "txn.recover.after_open"},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_apply"},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_mark"},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_mark:2"},
        {"txn.commit.after_flush", C, kR, "txn.recover.before_done"},
        {"txn.rollback.after_undo", R, kR, "txn.recover.after_mark"},
        {"txn.append.after_record", C, kR, "txn.recover.after_cut"},
    };
    std::vector<CrashCase> a;
    for (Form f : {Form::kJxb, Form::kDbfTps, Form::kDbf})
        for (const P &p : points) a.push_back({f, p.point, p.op, p.outcome, p.recovery});
    return a;
}

std::string CaseName(const ::testing::TestParamInfo<CrashCase> &i)
{
    std::string n = std::string(FormName(i.param.form)) + "_" + i.param.point;
    if (i.param.recoveryPoint) n += std::string("_then_") + i.param.recoveryPoint;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Points, TxnCrash, ::testing::ValuesIn(Cases()), CaseName);

// Recovery killed after its k-th applied entry, for k = 1, 2, ..., each
// restart going one entry further, until a start finishes it: the same files
// as one clean recovery.
class TxnRepeatedRecovery : public ::testing::TestWithParam<std::tuple<Form, Op>> {};

TEST_P(TxnRepeatedRecovery, EveryEntryIndexThenDone)
{
    const Form f = std::get<0>(GetParam());
    const Op op = std::get<1>(GetParam());
    Scratch x(f);
    (void)Reference(f, Outcome::kCommitted);
    (void)Reference(f, Outcome::kRolledBack);
    {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", op == Op::kCommit ? "txn.commit.after_state" : "txn.commit.after_flush");
        ASSERT_TRUE(s.Start()) << s.Stderr();
        EXPECT_FALSE(RunTransaction(s, x, f, Op::kCommit));
        ASSERT_EQ(s.Wait(10000), 86);
    }
    int crashes = 0;
    for (int k = 1; k <= 20; ++k) {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_CRASH_AT", "txn.recover.after_apply:" + std::to_string(k));
        if (s.Start(true, 10000)) {
            EXPECT_TRUE(s.Stop());
            break;
        }
        ASSERT_EQ(s.Wait(10000), 86);
        ++crashes;
    }
    EXPECT_GE(crashes, 1);
    ExpectFinished(x, f, op == Op::kCommit ? Outcome::kCommitted : Outcome::kRolledBack);
}

INSTANTIATE_TEST_SUITE_P(Forms, TxnRepeatedRecovery,
                         ::testing::Combine(::testing::Values(Form::kJxb, Form::kDbfTps, Form::kDbf),
                                            ::testing::Values(Op::kCommit, Op::kRollback)),
                         [](const auto &i) {
                             return std::string(FormName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == Op::kCommit ? "_Redo" : "_Undo");
                         });

// The n-th write to the log fails (short, ENOSPC, EIO): the failing request
// answers an error, the client rolls back, and neither then nor after a
// restart is the table anything but its state before or its committed state.
struct FaultCase {
    const char *mode;
    int nth;
};
class TxnLogFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TxnLogFault, NeverHalfApplied)
{
    const Form f = Form::kDbfTps;
    Scratch x(f);
    (void)Reference(f, Outcome::kCommitted);
    (void)Reference(f, Outcome::kRolledBack);
    std::uint32_t end = 0;
    {
        ServerProcess s;
        Configure(s, x);
        s.SetEnv("JEX_FILE_FAULT", std::string("write:") + std::to_string(GetParam().nth) + ":" + GetParam().mode);
        s.SetEnv("JEX_FILE_FAULT_PATH", ".TPS");
        ASSERT_TRUE(s.Start()) << s.Stderr();
        ASSERT_TRUE(RunTransaction(s, x, f, Op::kCommit, &end)) << "every request is answered";
        const Bytes now = tabletest::ReadBytes(x.table);
        EXPECT_TRUE(MarkedRecords(f, now).empty());
        if (end == 0 && now == Reference(f, Outcome::kCommitted)) {
            // Committed (the fault fell on a write that did not matter, or the ending rollback's).
        } else {
            EXPECT_TRUE(now == TableImage(f) || now == Reference(f, Outcome::kRolledBack) ||
                        now == Reference(f, Outcome::kCommitted));
        }
        EXPECT_TRUE(s.Stop());
    }
    const Bytes before = tabletest::ReadBytes(x.table);
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x));
    EXPECT_TRUE(LogsIn(x.logs).empty());
    const Bytes now = tabletest::ReadBytes(x.table);
    EXPECT_EQ(now, before) << "recovery of what the fault left changes nothing a client was told";
    EXPECT_TRUE(MarkedRecords(f, now).empty());
}

std::vector<FaultCase> FaultCases()
{
    std::vector<FaultCase> a;
    for (const char *m : {"short", "enospc", "eio"})
        for (int n = 1; n <= 12; ++n) a.push_back({m, n});
    return a;
}

INSTANTIATE_TEST_SUITE_P(Writes, TxnLogFault, ::testing::ValuesIn(FaultCases()),
                         [](const auto &i) { return std::string(i.param.mode) + "_" + std::to_string(i.param.nth); });

} // namespace
