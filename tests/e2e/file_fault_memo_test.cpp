// Fault loops over memo writes through the real server, for each memo kind
// (DBT, FPT, JXV): the value of record 1 is replaced by a longer one (new
// space, the header's free list or next block, the reference in the
// record). The write is run once to count the file calls it makes on the
// table and its memo file, then once for every call with that call failing
// (EIO), cut short with the disk full (writes), or with the server ending
// right after it, in power-loss mode (only flushed bytes and synced names
// survive). Each time the write answers an error or succeeds; afterwards
// the table opens (on the same server, or on a fresh one when it ended),
// record 1 holds the new value when the write and the close after it (which
// flushes) were acknowledged and the old or the new one whole otherwise,
// never a reference to a value that is not there; record 2's value is
// untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr int kExitCode = 86;   // a fault ended the server
const std::string kOld1 = PatternText(40, 1), kOld2 = PatternText(300, 2), kNew1 = PatternText(900, 3);

// The table and memo file of a kind with records 1 and 2 and their values,
// made once by a server without faults: file name -> bytes.
using Files = std::map<std::string, Bytes>;

Files MakeFiles(MemoKind k) { return MakeTwoValueMemoTable(k, kOld1, kOld2); }

MemoTable TableIn(const std::string &data, MemoKind k)
{
    MemoTable t{k, data + "/mt" + (k == MemoKind::Jxv ? ".jxb" : ".dbf"), ""};
    t.memoPath = data + "/mt" + (k == MemoKind::Dbt ? ".dbt" : k == MemoKind::Fpt ? ".fpt" : ".jxv");
    return t;
}

// A request that gives up once the server has ended (the client watches
// it), so the time-out only bounds a server that hangs.
bool Ask(ServerProcess &srv, WireClient &c, const Bytes &h, const Bytes &d, Reply *r, int ms = 20000)
{
    if (!srv.Running()) return false;
    RequestOptions o;
    o.totalTimeoutMs = ms;
    return c.Request(h, d, r, o);
}

// The value of a record as the server reads it ("<error>" when it cannot).
std::string ValueOf(WireClient &c, const MemoTable &t, std::uint16_t h, std::uint32_t rec)
{
    MemoClient m(c, h);
    Reply g = m.Call(19, {{3, rec}}, {}, {});
    if (g.status != 0) return "<record unreadable>";
    const std::uint32_t block = NoteBlock(t, g.data);
    if (block == 0) return "";
    std::uint32_t len = 0;
    if (t.jxb()) {
        len = GetLe32(g.data, t.noteOffset() + 4);
    } else {
        Reply l = m.Length(block, rec);
        if (l.status != 0 || l.header.size() < 8) return "<no length>";
        len = GetLe32(l.header, 4);
    }
    Reply v = m.Read(block, len);
    if (v.status != 0) return "<value unreadable>";
    return std::string(v.data.begin(), v.data.end());
}

// Opens the table found in data and judges its values; "" when sound.
std::string Judge(WireClient &c, const MemoTable &t, bool acked)
{
    Reply r;
    std::uint16_t h = 0;
    if (!OpenTable(c, t.path, false, t.mode(), t.tableKind(), &r, &h)) return "the table does not open";
    const std::string v1 = ValueOf(c, t, h, 1), v2 = ValueOf(c, t, h, 2);
    c.Request(RequestHeader(3, h), {}, &r);
    if (v2 != kOld2) return "record 2's value changed: " + v2.substr(0, 60);
    if (acked && v1 != kNew1) return "the acknowledged value of record 1 is lost: " + v1.substr(0, 60);
    if (v1 != kOld1 && v1 != kNew1) return "record 1's value is torn: " + v1.substr(0, 60);
    return {};
}

struct Outcome {
    std::string failure;
    bool ended = false;
    std::map<std::string, std::uint64_t> counts;
};

Outcome RunWrite(MemoKind k, const Files &files, const std::vector<std::pair<std::string, std::string>> &env,
                 bool counting)
{
    Outcome out;
    ServerProcess srv;
    srv.SetEnv("JEX_FILE_FAULT_PATH", "/data/mt.");
    const std::string countFile = srv.Base() + "/counts.txt";
    if (counting) srv.SetEnv("JEX_FILE_FAULT_COUNTS", countFile);
    for (const auto &[name, value] : env) srv.SetEnv(name, value);
    if (!srv.Start()) return {"the server did not start", false, {}};
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    for (const auto &[name, bytes] : files) tabletest::WriteBytes(data + "/" + name, bytes);
    const MemoTable t = TableIn(data, k);
    bool acked = false;
    {
        WireClient c(srv.UdpPort());
        c.WatchServer([&srv] { return srv.Running(); });
        ConnectOptions o;
        o.path = data;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return {"connect refused", false, {}};
        Reply r;
        Bytes oh = RequestHeader(87);
        PutLe16(oh, 3, 1);
        oh[7] = t.mode();
        oh[11] = t.tableKind();
        oh[16] = 1;
        Bytes od(11, 0);
        od[0] = 'F';
        od.insert(od.end(), t.path.begin(), t.path.end());
        od.push_back(0);
        if (Ask(srv, c, oh, od, &r) && r.status == 0 && r.header.size() >= 16) {
            const std::uint16_t h = GetLe16(r.header, 14);
            MemoClient m(c, h);
            Reply g;
            if (Ask(srv, c, [&] { Bytes x = RequestHeader(19, h); PutLe32(x, 3, 1); return x; }(), {}, &g) &&
                g.status == 0) {
                // 47 with the old block and, for JXB, the old length after the value.
                Bytes d = MemoText(t, kNew1);
                if (t.jxb()) {
                    d.resize(d.size() + 4);
                    PutLe32(d, kNew1.size(), std::uint32_t(kOld1.size()));
                }
                Bytes wh(18, 0);
                wh[0] = 47;
                PutLe16(wh, 1, h);
                PutLe32(wh, 3, NoteBlock(t, g.data));
                PutLe32(wh, 7, std::uint32_t(MemoText(t, kNew1).size()));
                PutLe32(wh, 11, 1);
                wh[15] = 1;
                PutLe16(wh, 16, t.noteOffset());
                Reply w;
                acked = Ask(srv, c, wh, d, &w) && w.status == 0;
            }
            // Under power loss a write is kept only once the close (which
            // flushes) has answered too.
            acked = Ask(srv, c, RequestHeader(3, h), {}, &r) && r.status == 0 && acked;
        }
        if (counting) {
            std::ifstream in(countFile);
            std::string kind;
            std::uint64_t n = 0;
            while (in >> kind >> n) out.counts[kind] = n;
        }
        if (srv.Running()) out.failure = Judge(c, t, acked);
    }
    if (srv.Running()) {
        if (!srv.Stop() && out.failure.empty()) out.failure = "the server did not stop cleanly: " + srv.Stderr();
        return out;
    }
    out.ended = true;
    if (srv.Wait(10000) != kExitCode) return {"the server ended other than by the armed fault: " + srv.Stderr(), true, {}};
    // A fresh server opens what the ended one left behind.
    ServerProcess again;
    if (!again.Start()) return {"no second server", true, {}};
    const std::string data2 = again.Root() + "/data";
    ::mkdir(data2.c_str(), 0755);
    for (const auto &e : std::filesystem::directory_iterator(data))
        tabletest::WriteBytes(data2 + "/" + e.path().filename().string(), tabletest::ReadBytes(e.path().string()));
    {
        WireClient c(again.UdpPort());
        ConnectOptions o;
        o.path = data2;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return {"connect to the second server refused", true, {}};
        out.failure = Judge(c, TableIn(data2, k), acked);
    }
    if (!again.Stop() && out.failure.empty()) out.failure = "the second server did not stop cleanly";
    return out;
}

struct MemoLoop {
    MemoKind kind;
    const char *mode;   // "eio" and "exit" for every call, "partial=5" for every write
};

void PrintTo(const MemoLoop &l, std::ostream *os) { *os << MemoKindName(l.kind) << " " << l.mode; }

class MemoWriteFaultLoop : public ::testing::TestWithParam<MemoLoop> {};

TEST_P(MemoWriteFaultLoop, EveryFailedCallAnswersAnErrorAndLosesNothingAcknowledged)
{
    const MemoLoop &l = GetParam();
    const Files files = MakeFiles(l.kind);
    ASSERT_GE(files.size(), 2u) << "the tables could not be made";
    const Outcome base = RunWrite(l.kind, files, {}, true);
    ASSERT_EQ(base.failure, "") << "without faults";
    std::uint64_t total = 0;
    for (const auto &[kind, n] : base.counts)
        if (kind != "any" && kind.rfind("crash:", 0) != 0) total += n;
    ASSERT_GT(total, 0u);
    const bool writesOnly = std::string(l.mode).rfind("partial", 0) == 0;
    const std::uint64_t calls = writesOnly ? base.counts.at("write") : total;
    int failed = 0;
    for (std::uint64_t i = 1; i <= calls; ++i) {
        const std::string spec = std::string(writesOnly ? "write:" : "any:") + std::to_string(i) + ":" + l.mode;
        const Outcome r = RunWrite(l.kind, files, {{"JEX_FILE_FAULT", spec}, {"JEX_POWER_LOSS", "2"}}, false);
        if (!r.failure.empty()) {
            ADD_FAILURE() << MemoKindName(l.kind) << " with " << spec << ": " << r.failure;
            if (++failed >= 5) break;
        }
    }
    std::cout << MemoKindName(l.kind) << " memo write: " << total << " file calls, " << calls << " faults tried ("
              << l.mode << ")\n";
}

std::vector<MemoLoop> AllMemoLoops()
{
    std::vector<MemoLoop> v;
    for (MemoKind k : {MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv})
        for (const char *mode : {"eio", "exit", "partial=5"}) v.push_back({k, mode});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoWriteFaultLoop, ::testing::ValuesIn(AllMemoLoops()),
                         [](const ::testing::TestParamInfo<MemoLoop> &i) {
                             std::string m = i.param.mode;
                             if (m.rfind("partial", 0) == 0) m = "partial";
                             return std::string(MemoKindName(i.param.kind)) + "_" + m;
                         });

} // namespace
