// Transactions ended by a crash (a named crash point ends the server at once,
// as kill -9 would) at each step of logging, commit, rollback and recovery,
// on the three table forms; then a restart, whose start-up recovery finishes
// the log. Afterwards the table equals the state before the transaction (or
// the rolled-back state, where the append had already reached the file) or
// the committed state, byte for byte with clean runs; no log remains; no
// record carries a mark; python3-dbfread reads the DBF tables. With an open
// NTX order the transaction also changes keys (a replaced key, an inserted
// one, a deleted one): the index then holds the committed keys (byte for
// byte with a clean commit) or the keys before, and passes the structure
// checker. Recovery
// interrupted at every entry index and restarted until done gives what one
// clean recovery gives. Failed and torn log writes (short, ENOSPC, EIO)
// never leave a table half-applied.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "e2e/txn_support.h"
#include "index/ntx_test_util.h"
#include "runtime/crypt.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

const Bytes &InitialIndex(Form f);

// Records enciphered as a client enciphers them (the body after the status
// byte, keyed by the record number; status 'E', or 'D' when deleted). In a
// table with the "vqs_tps" column the column is enciphered with the rest.
constexpr char kPassword[] = "kestrel42";
Bytes Enciphered(std::uint32_t rec, Bytes img)
{
    RC4_STATE st;
    CryptRc4Init(kPassword, std::uint32_t(sizeof kPassword - 1), &st);
    CryptEncryptBlock(rec, img.data() + 1, img.data() + 1, &st, img.size() - 1);
    img[0] = img[0] == '*' ? 'D' : 'E';
    return img;
}
Bytes EncipheredTable(Form f)
{
    Bytes b = TableImage(f);
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        const std::size_t at = HeaderLength(f) + std::size_t(r - 1) * RecordLength(f);
        const Bytes e = Enciphered(r, Bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + RecordLength(f))));
        std::copy(e.begin(), e.end(), b.begin() + std::ptrdiff_t(at));
    }
    return b;
}

// A folder for the table (and its NTX order on NAME when indexed) and the
// logs that outlives the servers of one test.
struct Scratch : CrashFolder {
    std::string table, index;
    bool enciphered = false;
    explicit Scratch(Form f, bool indexed = false, bool cipher = false) : enciphered(cipher)
    {
        table = data + "/" + FileName(f);
        tabletest::WriteBytes(table, enciphered ? EncipheredTable(f) : TableImage(f));
        if (indexed) {
            index = data + "/t.ntx";
            tabletest::WriteBytes(index, InitialIndex(f));
        }
    }
};

void Configure(ServerProcess &s, const Scratch &x) { ConfigureCrashServer(s, x.logs); }

// Request 8 for the scratch NTX: its slot, -1 when it failed.
std::int16_t OpenIndex(WireClient &c, std::uint16_t h, const Scratch &x, std::uint32_t timeoutMs = 3000)
{
    Bytes hd = RequestHeader(8, h);
    PutLe16(hd, 3, 1);
    hd[7] = 1;
    Bytes d(x.index.begin(), x.index.end());
    d.push_back(0);
    Reply r;
    RequestOptions o;
    o.totalTimeoutMs = timeoutMs;
    if (!c.Request(hd, d, &r, o) || r.status != 0 || r.header.size() < 6) return -1;
    return std::int16_t(GetLe16(r.header, 4));
}

// The NTX of a form's table holding R1..R5 for records 1..5 (made once).
const Bytes &InitialIndex(Form f)
{
    static std::mutex m;
    static std::map<Form, Bytes> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find(f);
    if (it != cache.end()) return it->second;
    const std::string kept = CleanRunPath("txn-refs", std::string(FormName(f)) + ".index");
    if (LoadCleanRun(kept, {{".ntx", &cache[f]}})) return cache[f];
    Scratch x(f);
    x.index = x.data + "/t.ntx";
    tabletest::WriteBytes(x.index, ntxtest::EmptyNtxImage(ntxtest::NtxShape{}));
    ServerProcess s;
    s.SetText("TPS_LOGS", x.logs);
    s.MapDrive('T', x.dir);   // the data outlive the server's root
    EXPECT_TRUE(s.Start()) << s.Stderr();
    {
        WireClient c(s.UdpPort());
        EXPECT_TRUE(ConnectTo(c, x.data));
        const std::uint16_t h = OpenForm(c, x.table, f);
        const std::int16_t slot = OpenIndex(c, h, x);
        EXPECT_GE(slot, 0);
        for (std::uint32_t r = 1; r <= kRecords; ++r) {
            Bytes hd = RequestHeader(12, h);
            PutLe16(hd, 3, std::uint16_t(slot));
            PutLe16(hd, 5, 0xFFFF);
            hd[7] = ' ';
            PutLe32(hd, 8, r);
            const std::string k = Key(NameOf(r));
            EXPECT_EQ(Status(c, hd, Bytes(k.begin(), k.end())), 0u);
        }
        EXPECT_EQ(Status(c, RequestHeader(3, h)), 0u);
    }
    EXPECT_TRUE(s.Stop());
    cache[f] = tabletest::ReadBytes(x.index);
    if (!::testing::Test::HasFailure()) StoreCleanRun(kept, {{".ntx", &cache[f]}});
    return cache[f];
}

// The transaction every case runs: record 2 changed, a record appended and
// written, record 4 deleted, with their keys when the table is indexed; then
// commit or rollback. Stops at the first request the server does not
// answer. True when every request was answered.
bool RunTransaction(ServerProcess &s, const Scratch &x, Form f, Op op, std::uint32_t *pulEndStatus = nullptr)
{
    WireClient c(s.UdpPort());
    // A request stops waiting once the server has ended at its crash point;
    // until then a slow machine gets its time.
    c.WatchServer([&s] { return s.Running(); });
    if (!ConnectTo(c, x.data)) return false;
    const std::uint16_t h = OpenForm(c, x.table, f);
    if (!h) return false;
    constexpr std::uint32_t kShort = 20000;
    std::int16_t slot = -1;
    if (!x.index.empty() && (slot = OpenIndex(c, h, x, kShort)) < 0) return false;
    std::uint32_t st = Txn(c, 1, kShort);
    if (st == 0xFFFFFFFFu) return false;
    if (st != 0) {
        // No transaction, no changes.
        if (pulEndStatus) *pulEndStatus = st;
        return true;
    }
    bool failed = false;
    auto image = [&](std::uint32_t rec, const std::string &name, bool deleted = false) {
        return x.enciphered ? Enciphered(rec, Image(f, name, deleted)) : Image(f, name, deleted);
    };
    auto answered = [&](std::uint32_t r) {
        if (r != 0) failed = true;
        return r != 0xFFFFFFFFu;
    };
    auto write = [&](std::uint32_t rec, const Bytes &img, std::uint8_t keyKind, const std::string &key,
                     const std::string &newKey) {
        if (slot < 0) {
            Bytes hd = RequestHeader(20, h);
            PutLe32(hd, 3, rec);
            return answered(Status(c, hd, img, kShort));
        }
        Bytes d;
        AddImage(d, rec, img);
        AddKey(d, keyKind, rec, slot, key, newKey);
        return answered(SendUpdate(c, h, d, 2, kShort));
    };
    if (!write(2, image(2, "CHANGED"), 4, Key("R2"), Key("CHANGED"))) return false;
    Reply r;
    RequestOptions o;
    o.totalTimeoutMs = kShort;
    if (!c.Request(RequestHeader(76, h), {}, &r, o)) return false;
    if (r.status != 0) failed = true;
    else if (!write(GetLe32(r.data, 4), image(GetLe32(r.data, 4), "NEW"), 2, Key("NEW"), "")) return false;
    if (slot < 0) {
        if (!answered(Update(c, h, 4, image(4, NameOf(4), true), kShort))) return false;
    } else if (!write(4, image(4, NameOf(4), true), 3, Key("R4"), "")) {
        return false;
    }
    // A client that met an error does not commit.
    st = Txn(c, op == Op::kCommit && !failed ? 2 : 3, kShort);
    if (pulEndStatus) *pulEndStatus = st;
    if (st == 0xFFFFFFFFu) return false;
    (void)Status(c, RequestHeader(3, h), {}, kShort);
    return true;
}

// The committed and rolled-back files (table, and index when indexed) of
// each form, from clean runs.
struct Files {
    Bytes table, index;
};
const Files &ReferenceFiles(Form f, Outcome o, bool indexed, bool enciphered = false)
{
    static std::mutex m;
    static std::map<std::tuple<Form, Outcome, bool, bool>, Files> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find({f, o, indexed, enciphered});
    if (it != cache.end()) return it->second;
    Files &r = cache[{f, o, indexed, enciphered}];
    const std::string kept = CleanRunPath("txn-refs", std::string(FormName(f)) +
                                                          (o == Outcome::kCommitted ? ".commit" : ".rollback") +
                                                          (indexed ? ".ntx" : "") + (enciphered ? ".cipher" : ""));
    if (indexed ? LoadCleanRun(kept, {{".table", &r.table}, {".index", &r.index}})
                : LoadCleanRun(kept, {{".table", &r.table}}))
        return r;
    Scratch x(f, indexed, enciphered);
    ServerProcess s;
    Configure(s, x);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(RunTransaction(s, x, f, o == Outcome::kCommitted ? Op::kCommit : Op::kRollback));
    EXPECT_TRUE(s.Stop());
    r.table = tabletest::ReadBytes(x.table);
    if (indexed) r.index = tabletest::ReadBytes(x.index);
    // Kept only from a run that went as it should.
    if (!::testing::Test::HasFailure()) {
        if (indexed)
            StoreCleanRun(kept, {{".index", &r.index}, {".table", &r.table}});
        else
            StoreCleanRun(kept, {{".table", &r.table}});
    }
    return r;
}
const Bytes &Reference(Form f, Outcome o) { return ReferenceFiles(f, o, false).table; }

void ExpectFinished(const Scratch &x, Form f, Outcome want)
{
    const bool indexed = !x.index.empty();
    const Bytes now = tabletest::ReadBytes(x.table);
    EXPECT_TRUE(LogsIn(x.logs).empty());
    if (x.enciphered) {
        // Byte for byte: a mark written into (or cleared from) the
        // enciphered column would show as a changed record.
        const Files &c = ReferenceFiles(f, Outcome::kCommitted, false, true);
        const Files &r = ReferenceFiles(f, Outcome::kRolledBack, false, true);
        // The clean runs themselves: the committed record 2 is the client's
        // enciphered image, and a rollback leaves the five records as they were.
        auto record = [&](const Bytes &t, std::uint32_t rec) {
            const std::size_t at = HeaderLength(f) + std::size_t(rec - 1) * RecordLength(f);
            return t.size() < at + RecordLength(f) ? Bytes() : Bytes(t.begin() + std::ptrdiff_t(at), t.begin() + std::ptrdiff_t(at + RecordLength(f)));
        };
        EXPECT_EQ(record(c.table, 2), Enciphered(2, Image(f, "CHANGED")));
        for (std::uint32_t rec = 1; rec <= kRecords; ++rec) EXPECT_EQ(record(r.table, rec), record(EncipheredTable(f), rec)) << rec;
        if (want == Outcome::kCommitted) EXPECT_EQ(Diff(now, c.table), "") << "the committed state";
        else EXPECT_TRUE(now == EncipheredTable(f) || now == r.table) << "the state before";
        for (std::uint32_t rec = 1; HeaderLength(f) + std::size_t(rec) * RecordLength(f) <= now.size(); ++rec)
            EXPECT_EQ(now[HeaderLength(f) + std::size_t(rec - 1) * RecordLength(f)] & 0x90, 0) << rec;
        return;
    }
    EXPECT_TRUE(MarkedRecords(f, now).empty());
    if (indexed) {
        const Bytes idx = tabletest::ReadBytes(x.index);
        const ntxtest::CheckResult r = ntxtest::CheckNtx(idx);
        EXPECT_EQ(r.strError, "");
        if (want == Outcome::kCommitted) {
            EXPECT_EQ(Diff(idx, ReferenceFiles(f, Outcome::kCommitted, true).index), "") << "the committed keys";
        } else {
            // The keys before (the file's change counter may have moved).
            EXPECT_EQ(r.aKeys, ntxtest::CheckNtx(InitialIndex(f)).aKeys) << "the keys before";
        }
    }
    if (want == Outcome::kCommitted) {
        EXPECT_EQ(now, ReferenceFiles(f, Outcome::kCommitted, indexed).table) << "the committed state";
        if (!IsJxb(f)) {
            EXPECT_EQ(DbfreadNames(x.data, f), "R1\nCHANGED\nR3\nR5\nNEW\n");
        }
    } else {
        EXPECT_TRUE(now == TableImage(f) || now == ReferenceFiles(f, Outcome::kRolledBack, indexed).table)
            << "the state before";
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
    bool indexed = false;
    bool enciphered = false;
};

class TxnCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TxnCrash, RestartFinishesTheTransaction)
{
    const CrashCase &cc = GetParam();
    Scratch x(cc.form, cc.indexed, cc.enciphered);
    (void)ReferenceFiles(cc.form, Outcome::kCommitted, cc.indexed, cc.enciphered);
    (void)ReferenceFiles(cc.form, Outcome::kRolledBack, cc.indexed, cc.enciphered);
    ASSERT_NO_FATAL_FAILURE(CrashAt(
        x.logs, cc.point, [&](ServerProcess &s) { return RunTransaction(s, x, cc.form, cc.op); }, cc.recoveryPoint));
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x.logs));
    ExpectFinished(x, cc.form, cc.outcome);
}

std::vector<CrashCase> Cases()
{
    // Plain tables; with the NTX order; enciphered records.
    enum class V { kPlain, kNtx, kEnciphered };
    struct P {
        const char *point;
        Op op;
        Outcome outcome;
        const char *recovery;
        V variant = V::kPlain;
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
        // With the NTX order: the steps of key changes, and commit, rollback
        // and recovery over entries that change keys.
        {"txn.key.after_log", C, kR, nullptr, V::kNtx},
        {"txn.key.after_insert", C, kR, nullptr, V::kNtx},
        {"txn.key.after_log:2", C, kR, nullptr, V::kNtx},
        {"txn.key.after_insert:2", C, kR, nullptr, V::kNtx},
        {"txn.update.after_log:3", C, kR, nullptr, V::kNtx},
        {"txn.commit.after_state", C, kC, nullptr, V::kNtx},
        {"txn.commit.after_apply:2", C, kC, nullptr, V::kNtx},
        {"txn.commit.after_apply:4", C, kC, nullptr, V::kNtx},
        {"txn.commit.after_apply:5", C, kC, nullptr, V::kNtx},
        {"txn.commit.before_done", C, kC, nullptr, V::kNtx},
        {"txn.rollback.after_undo", R, kR, nullptr, V::kNtx},
        {"txn.rollback.after_undo:2", R, kR, nullptr, V::kNtx},
        {"txn.rollback.after_undo:3", R, kR, nullptr, V::kNtx},
        {"txn.rollback.before_done", R, kR, nullptr, V::kNtx},
        {"txn.commit.after_apply:2", C, kC, "txn.recover.after_apply:2", V::kNtx},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_apply:2", V::kNtx},
        {"txn.rollback.after_undo", R, kR, "txn.recover.after_apply", V::kNtx},
        // Enciphered records of a DBF table with the "vqs_tps" column (and
        // of one without), finished without the password.
        {"txn.update.after_mark", C, kR, nullptr, V::kEnciphered},
        {"txn.append.after_record", C, kR, nullptr, V::kEnciphered},
        {"txn.commit.after_apply:2", C, kC, nullptr, V::kEnciphered},
        {"txn.commit.before_done", C, kC, nullptr, V::kEnciphered},
        {"txn.rollback.after_mark", R, kR, nullptr, V::kEnciphered},
        {"txn.rollback.before_done", R, kR, nullptr, V::kEnciphered},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_mark", V::kEnciphered},
        {"txn.commit.after_state", C, kC, "txn.recover.after_apply:2", V::kEnciphered},
    };
    std::vector<CrashCase> a;
    for (Form f : {Form::kJxb, Form::kDbfTps, Form::kDbf}) {
        for (const P &p : points) {
            if (p.variant == V::kEnciphered && f == Form::kJxb) continue;   // DBF records only
            a.push_back({f, p.point, p.op, p.outcome, p.recovery, p.variant == V::kNtx, p.variant == V::kEnciphered});
        }
    }
    return a;
}

std::string CaseName(const ::testing::TestParamInfo<CrashCase> &i)
{
    std::string n = std::string(FormName(i.param.form)) + (i.param.indexed ? "Ntx_" : "") +
                    (i.param.enciphered ? "Enciphered_" : "") + (i.param.indexed || i.param.enciphered ? "" : "_") +
                    i.param.point;
    if (i.param.recoveryPoint) n += std::string("_then_") + i.param.recoveryPoint;
    return CaseIdentifier(n);
}

INSTANTIATE_TEST_SUITE_P(Points, TxnCrash, ::testing::ValuesIn(Cases()), CaseName);

// Recovery killed after its k-th applied entry, for k = 1, 2, ..., each
// restart going one entry further, until a start finishes it: the same files
// as one clean recovery.
class TxnRepeatedRecovery : public ::testing::TestWithParam<std::tuple<Form, Op, bool>> {};

TEST_P(TxnRepeatedRecovery, EveryEntryIndexThenDone)
{
    const Form f = std::get<0>(GetParam());
    const Op op = std::get<1>(GetParam());
    const bool indexed = std::get<2>(GetParam());
    Scratch x(f, indexed);
    (void)ReferenceFiles(f, Outcome::kCommitted, indexed);
    (void)ReferenceFiles(f, Outcome::kRolledBack, indexed);
    ASSERT_NO_FATAL_FAILURE(CrashAt(x.logs, op == Op::kCommit ? "txn.commit.after_state" : "txn.commit.after_flush",
                                    [&](ServerProcess &s) { return RunTransaction(s, x, f, Op::kCommit); }));
    EXPECT_GE(RecoverEntryByEntry(x.logs), 1);
    ExpectFinished(x, f, op == Op::kCommit ? Outcome::kCommitted : Outcome::kRolledBack);
}

INSTANTIATE_TEST_SUITE_P(Forms, TxnRepeatedRecovery,
                         ::testing::Combine(::testing::Values(Form::kJxb, Form::kDbfTps, Form::kDbf),
                                            ::testing::Values(Op::kCommit, Op::kRollback), ::testing::Bool()),
                         [](const auto &i) {
                             return std::string(FormName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == Op::kCommit ? "_Redo" : "_Undo") +
                                    (std::get<2>(i.param) ? "_Ntx" : "");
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
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x.logs));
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
