// Fault loops over the real server: an append, a write-back, a pack and a zap
// are run once to count the file calls they make on the table, then once
// for every one of those calls with that call failing (EIO; every write also
// once with only its first bytes written and the disk full) and once with
// the server ending right after it. Each time the operation answers an
// error or succeeds; afterwards the table opens, its record count matches
// its size, python3-dbfread reads it, and every change that was
// acknowledged is in it (what was not acknowledged is there whole or not at
// all). The named crash points of pack and zap are armed one by one in the
// same way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/python_session.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr int kExitCode = 86;               // a fault or crash point ended the server
constexpr const char *kTable = "ft.dbf";
constexpr const char *kFilter = "/data/ft."; // the table and its pack file

// The table's names in record order; a deleted record's name is prefixed "*".
using Names = std::vector<std::string>;

Bytes TableOf(const Names &names)
{
    Bytes b = NameTableHeader(std::uint32_t(names.size()));
    for (const std::string &n : names) {
        const bool deleted = !n.empty() && n[0] == '*';
        const std::string v = deleted ? n.substr(1) : n;
        char rec[16];
        std::snprintf(rec, sizeof rec, "%c%-10s", deleted ? '*' : ' ', v.c_str());
        b.insert(b.end(), rec, rec + kNameTableRecord);
    }
    b.push_back(0x1A);
    return b;
}

Bytes ImageOf(const std::string &name)
{
    Bytes img(kNameTableRecord, ' ');
    for (std::size_t i = 0; i < name.size() && i < 10; ++i) img[1 + i] = std::uint8_t(name[i]);
    return img;
}

// What the client saw acknowledged.
struct Acked {
    bool done = false;                          // the operation answered 0
    std::map<std::uint32_t, std::string> names; // record -> name written and acknowledged
    std::vector<std::uint32_t> appended;        // records an append handed out
};

struct Operation {
    const char *name;
    Names before;
    bool exclusive;
    // Runs on an open handle; fills what was acknowledged.
    void (*run)(WireClient &c, std::uint16_t handle, Acked &a);
    // The table afterwards (names and deleted marks as dbfread and the file
    // show them) against the acknowledgements; "" when it is sound.
    std::string (*judge)(const Names &after, const Acked &a);
};

constexpr std::uint32_t kNoAnswer = 0xFFFFFFFFu;

// The server under test, so that an operation stops asking once it ended.
ServerProcess *gServer = nullptr;

// A request; kNoAnswer when the server has ended or did not answer. A server
// that ends at an armed fault does so before it answers: the client watches
// the server (WatchServer) and stops waiting once it has ended, so the
// time-out only bounds a server that hangs.
std::uint32_t Status(WireClient &c, const Bytes &h, const Bytes &d, Reply *r, int timeoutMs = 20000)
{
    if (gServer && !gServer->Running()) return kNoAnswer;
    RequestOptions o;
    o.totalTimeoutMs = timeoutMs;
    return c.Request(h, d, r, o) ? r->status : kNoAnswer;
}

std::uint32_t WriteRecord(WireClient &c, std::uint16_t handle, std::uint32_t rec, const std::string &name)
{
    Bytes h = RequestHeader(20, handle);
    PutLe32(h, 3, rec);
    Reply r;
    return Status(c, h, ImageOf(name), &r);
}

std::string Join(const Names &n)
{
    std::string s;
    for (const auto &x : n) s += "[" + x + "]";
    return s;
}

// ---- the operations -------------------------------------------------------------

void RunAppend(WireClient &c, std::uint16_t handle, Acked &a)
{
    for (int k = 1; k <= 3; ++k) {
        Reply r;
        const std::uint32_t st = Status(c, RequestHeader(76, handle), {}, &r);
        if (st == kNoAnswer) return;
        if (st != 0 || r.data.size() < 8) continue;
        const std::uint32_t rec = GetLe32(r.data, 4);
        a.appended.push_back(rec);
        const std::string name = "A" + std::to_string(k);
        if (WriteRecord(c, handle, rec, name) == 0) a.names[rec] = name;
    }
    a.done = true;
}

std::string JudgeAppend(const Names &after, const Acked &a)
{
    if (after.size() < 2 || after[0] != "R1" || after[1] != "R2") return "the old records changed: " + Join(after);
    for (const auto &[rec, name] : a.names) {
        if (rec > after.size() || after[rec - 1] != name)
            return "acknowledged record " + std::to_string(rec) + " lost: " + Join(after);
    }
    for (std::size_t i = 2; i < after.size(); ++i) {
        const std::string &n = after[i];
        if (!n.empty() && n != "A1" && n != "A2" && n != "A3") return "a torn appended record: " + Join(after);
    }
    return {};
}

void RunWriteBack(WireClient &c, std::uint16_t handle, Acked &a)
{
    for (std::uint32_t rec : {2u, 4u}) {
        const std::string name = "W" + std::to_string(rec);
        if (WriteRecord(c, handle, rec, name) == 0) a.names[rec] = name;
    }
    a.done = true;
}

std::string JudgeWriteBack(const Names &after, const Acked &a)
{
    if (after.size() != 4) return "the record count changed: " + Join(after);
    for (std::uint32_t rec = 1; rec <= 4; ++rec) {
        const std::string old = "R" + std::to_string(rec), neu = "W" + std::to_string(rec);
        const std::string &got = after[rec - 1];
        if (a.names.count(rec) && got != neu) return "acknowledged write of " + std::to_string(rec) + " lost: " + Join(after);
        if (got != old && !(got == neu && (rec == 2 || rec == 4))) return "a torn record: " + Join(after);
    }
    return {};
}

void RunPack(WireClient &c, std::uint16_t handle, Acked &a)
{
    Reply r;
    a.done = Status(c, RequestHeader(4, handle), {}, &r) == 0;
}

const Names kPackBefore = {"R1", "*R2", "R3", "R4", "*R5", "R6"};
const Names kPacked = {"R1", "R3", "R4", "R6"};

std::string JudgePack(const Names &after, const Acked &a)
{
    if (after == kPacked) return {};
    if (!a.done && after == kPackBefore) return {};
    return std::string(a.done ? "an acknowledged pack is not in the table: " : "neither the old nor the packed table: ") +
           Join(after);
}

void RunZap(WireClient &c, std::uint16_t handle, Acked &a)
{
    Reply r;
    a.done = Status(c, RequestHeader(5, handle), {}, &r) == 0;
}

std::string JudgeZap(const Names &after, const Acked &a)
{
    if (after.empty()) return {};
    if (!a.done && after == Names{"R1", "R2", "R3"}) return {};
    return std::string(a.done ? "an acknowledged zap left records: " : "neither the old nor the empty table: ") +
           Join(after);
}

const Operation kOperations[] = {
    {"Append", {"R1", "R2"}, false, RunAppend, JudgeAppend},
    {"WriteBack", {"R1", "R2", "R3", "R4"}, true, RunWriteBack, JudgeWriteBack},
    {"Pack", kPackBefore, true, RunPack, JudgePack},
    {"Zap", {"R1", "R2", "R3"}, true, RunZap, JudgeZap},
};

// ---- one run ----------------------------------------------------------------------

std::map<std::string, std::uint64_t> ReadCounts(const std::string &path)
{
    std::map<std::string, std::uint64_t> m;
    std::ifstream in(path);
    std::string kind;
    std::uint64_t n = 0;
    while (in >> kind >> n) m[kind] = n;
    return m;
}

// Opens the table in the data folder; 0 when refused.
std::uint16_t OpenTable(WireClient &c, const std::string &path, bool exclusive, int timeoutMs = 20000)
{
    Bytes h = RequestHeader(87);
    PutLe16(h, 3, exclusive ? 0 : 1);
    h[7] = 2;    // Clipper locking
    h[11] = 1;   // DBF
    h[16] = 1;
    Bytes d(11, 0);
    d[0] = 'F';
    d.insert(d.end(), path.begin(), path.end());
    d.push_back(0);
    Reply r;
    if (Status(c, h, d, &r, timeoutMs) != 0 || r.header.size() < 16) return 0;
    return GetLe16(r.header, 14);
}

// The file on disk: "" when its count matches its size and dbfread reads it
// (*names then holds the records, deleted ones marked "*").
std::string ReadTable(const std::string &data, Names *names)
{
    const Bytes file = tabletest::ReadBytes(data + "/" + kTable);
    if (file.size() < kNameTableHeader) return "the table file is shorter than its header";
    const std::uint64_t count = GetLe32(file, 4);
    const std::uint64_t records = kNameTableHeader + count * kNameTableRecord;
    if (file.size() != records && file.size() != records + 1)
        return "count " + std::to_string(count) + " does not match size " + std::to_string(file.size());
    const std::string out = RunPythonInSession(data,
        "import dbfread\n"
        "t = dbfread.DBF('" + std::string(kTable) + "', load=True)\n"
        "for r in t.records: print(r['NAME'] or '')\n"
        "for r in t.deleted: print('*' + (r['NAME'] or ''))\n"
        "print('end')\n");
    if (out.size() < 4 || out.substr(out.size() - 4) != "end\n") return "python3-dbfread cannot read the table";
    // dbfread lists live records and then deleted ones; put them back in
    // file order from the status bytes.
    std::vector<std::string> live, dead;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line) && line != "end") (line.size() && line[0] == '*' ? dead : live).push_back(line);
    names->clear();
    std::size_t li = 0, di = 0;
    for (std::uint64_t r = 0; r < count; ++r) {
        const bool deleted = file[kNameTableHeader + r * kNameTableRecord] == '*';
        if (deleted ? di >= dead.size() : li >= live.size()) return "python3-dbfread saw other records than the file holds";
        names->push_back(deleted ? dead[di++] : live[li++]);
    }
    return {};
}

struct RunResult {
    std::string failure;                        // "" when the run is sound
    bool ended = false;                         // the armed fault or point ended the server
    std::map<std::string, std::uint64_t> counts;
};

// One run: a server with env set, the table written, the operation, the
// close; then the table must open again (on the same server when it lives,
// else on a fresh one) and be sound on disk.
RunResult RunOnce(const Operation &op, const std::vector<std::pair<std::string, std::string>> &env, bool counting)
{
    RunResult res;
    ServerProcess srv;
    srv.SetEnv("JEX_FILE_FAULT_PATH", kFilter);
    const std::string counts = srv.Base() + "/counts.txt";
    if (counting) srv.SetEnv("JEX_FILE_FAULT_COUNTS", counts);
    for (const auto &[k, v] : env) srv.SetEnv(k, v);
    if (!srv.Start()) {
        res.failure = "the server did not start: " + srv.Stderr();
        return res;
    }
    gServer = &srv;
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    const std::string path = data + "/" + kTable;
    tabletest::WriteBytes(path, TableOf(op.before));
    Acked acked;
    {
        WireClient c(srv.UdpPort());
        c.WatchServer([&srv] { return srv.Running(); });
        ConnectOptions o;
        o.path = data;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) {
            gServer = nullptr;
            res.failure = "connect refused";
            return res;
        }
        if (const std::uint16_t h = OpenTable(c, path, op.exclusive)) {
            op.run(c, h, acked);
            Reply r;
            Status(c, RequestHeader(3, h), {}, &r);
        }
        if (counting) res.counts = ReadCounts(counts);
        if (srv.Running()) {
            // The fault has fired (once) or was never reached: the table must
            // open again on this server.
            const std::uint16_t h2 = OpenTable(c, path, true, 20000);
            Reply r;
            if (h2) Status(c, RequestHeader(3, h2), {}, &r, 20000);
            if (h2 == 0 && srv.Running()) res.failure = "the table does not open after the operation";
        }
    }
    gServer = nullptr;
    if (srv.Running()) {
        if (!srv.Stop() && res.failure.empty()) res.failure = "the server did not stop cleanly: " + srv.Stderr();
    } else {
        res.ended = true;
        if (srv.Wait(10000) != kExitCode) res.failure = "the server ended other than by the armed fault: " + srv.Stderr();
    }
    if (!res.failure.empty()) return res;
    std::string checked = data;
    ServerProcess again;
    if (res.ended) {
        // A fresh server must open what the ended one left behind (the open
        // may repair the count from the size); the file is judged after it.
        if (!again.Start()) {
            res.failure = "no second server";
            return res;
        }
        checked = again.Root() + "/data";
        ::mkdir(checked.c_str(), 0755);
        tabletest::WriteBytes(checked + "/" + kTable, tabletest::ReadBytes(path));
        WireClient c2(again.UdpPort());
        ConnectOptions o;
        o.path = checked;
        ConnectReply cr;
        std::uint16_t h = 0;
        if (!c2.Connect(o, &cr) || cr.status != 0 || (h = OpenTable(c2, checked + "/" + kTable, true, 20000)) == 0) {
            res.failure = "the table left behind does not open";
            return res;
        }
        Reply r;
        Status(c2, RequestHeader(3, h), {}, &r, 20000);
        if (!again.Stop()) {
            res.failure = "the second server did not stop cleanly";
            return res;
        }
    }
    Names after;
    std::string why = ReadTable(checked, &after);
    if (why.empty()) why = op.judge(after, acked);
    if (!why.empty()) res.failure = why;
    return res;
}

std::uint64_t Count(const std::map<std::string, std::uint64_t> &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// One test per operation, kind of fault and half of the calls (odd or even
// call numbers), so that each stays short and they run side by side.
struct LoopCase {
    int operation;      // index into kOperations
    const char *mode;   // "eio" and "exit" for every call, "partial=5" for every write
    int half;           // 1: odd call numbers, 0: even ones
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << kOperations[c.operation].name << " " << c.mode; }

class FileFaultLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FileFaultLoop, EveryFailedCallAnswersAnErrorAndLosesNothingAcknowledged)
{
    const LoopCase &lc = GetParam();
    const Operation &op = kOperations[lc.operation];
    const RunResult base = RunOnce(op, {}, true);
    ASSERT_EQ(base.failure, "") << "without faults";
    ASSERT_FALSE(base.ended);
    static const char *const kKinds[] = {"open", "read", "write", "truncate", "flush", "rename", "delete", "dirsync",
                                         "size"};
    std::uint64_t total = 0;
    std::string perKind;
    for (const char *k : kKinds) {
        const std::uint64_t n = Count(base.counts, k);
        total += n;
        if (n) perKind += std::string(perKind.empty() ? "" : ", ") + k + " " + std::to_string(n);
    }
    ASSERT_GT(total, 0u) << "no file call was counted";

    const bool writesOnly = std::string(lc.mode).rfind("partial", 0) == 0;
    const std::uint64_t calls = writesOnly ? Count(base.counts, "write") : total;
    std::vector<std::string> specs;
    for (std::uint64_t i = 1; i <= calls; ++i) {
        if (int(i % 2) == lc.half) specs.push_back(std::string(writesOnly ? "write:" : "any:") + std::to_string(i) + ":" + lc.mode);
    }
    int failed = 0;
    for (const std::string &spec : specs) {
        const RunResult r = RunOnce(op, {{"JEX_FILE_FAULT", spec}}, false);
        if (!r.failure.empty()) {
            ADD_FAILURE() << op.name << " with " << spec << ": " << r.failure;
            if (++failed >= 5) break;
        }
    }
    std::cout << op.name << ": " << total << " file calls (" << perKind << "), " << specs.size() << " faults tried ("
              << lc.mode << ", " << (lc.half ? "odd" : "even") << " calls)\n";
}

std::vector<LoopCase> AllLoopCases()
{
    std::vector<LoopCase> v;
    for (int op = 0; op < int(std::size(kOperations)); ++op)
        for (const char *mode : {"eio", "exit", "partial=5"})
            for (int half : {1, 0}) v.push_back({op, mode, half});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Operations, FileFaultLoop, ::testing::ValuesIn(AllLoopCases()),
                         [](const ::testing::TestParamInfo<LoopCase> &i) {
                             std::string m = i.param.mode;
                             if (m.rfind("partial", 0) == 0) m = "partial";
                             return std::string(kOperations[i.param.operation].name) + "_" + m +
                                    (i.param.half ? "_odd" : "_even");
                         });

struct CrashCase {
    const char *point;
    int operation;   // index into kOperations
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.point; }

class CrashPoints : public ::testing::TestWithParam<CrashCase> {};

// The server ends at the point, with only what it flushed in the files
// (power-loss mode); the table left behind is the old or the new one, whole.
TEST_P(CrashPoints, TableIsWholeAfterACrashThere)
{
    const CrashCase &cc = GetParam();
    const Operation &op = kOperations[cc.operation];
    for (const char *loss : {"0", "1"}) {
        SCOPED_TRACE(loss);
        const RunResult r = RunOnce(op, {{"JEX_CRASH_AT", cc.point}, {"JEX_POWER_LOSS", loss}}, false);
        EXPECT_EQ(r.failure, "") << cc.point;
        EXPECT_TRUE(r.ended) << cc.point << " was not reached";
    }
}

INSTANTIATE_TEST_SUITE_P(Points, CrashPoints,
                         ::testing::Values(CrashCase{"pack.new_file_written", 2}, CrashCase{"pack.renamed", 2},
                                           CrashCase{"pack.reopened", 2}, CrashCase{"zap.header_written", 3},
                                           CrashCase{"zap.file_cut", 3}),
                         [](const ::testing::TestParamInfo<CrashCase> &i) {
                             std::string n = i.param.point;
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

} // namespace
