// A restructure (a field added to a DBF table with its FPT memo file and its
// structural CDX file, sent to the server as set command 27 call 1) that
// the server does not survive: ended at every crash point of the file swap
// at each of its passes, with and without power loss (unflushed bytes, and
// unflushed bytes and renames, undone), at spread file calls of the whole
// restructure, and by a kill -9 while the new files are being built. A
// fresh server on the same folder then opens the table, and what is left is
// the old table or the new one, whole: the old set byte for byte, or the
// new set (python3-dbfread reads the added field and every record with its
// memo, the Perl XBase reader walks the NAME tag with one key a record)
// with the whole old set kept as ".BAK" files. The next start finishes the
// swap before any client opens the table; no journal is left.
#include <gtest/gtest.h>

#include <atomic>

#include <csignal>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/txn_support.h"
#include "platform/file_faults.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

const char *const kSet[] = {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"};

struct Folder : CrashFolder {
    Folder()
    {
        for (const char *f : kSet)
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data + "/" + f);
    }
};

Bytes Old(const char *f) { return tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + f); }

Bytes RestructureBlock(const std::string &table)
{
    Bytes d(8, 0);
    PutLe16(d, 0, 2);   // CDX
    PutLe16(d, 2, 1);
    PutLe16(d, 6, 1);
    for (const std::string &s : {table, std::string(), std::string("EXTRA,N,5,0"), std::string(), std::string()}) {
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    return d;
}

enum class RunEnd { kCompleted, kEnded, kFailed };

// The restructure on a server with env; kill, when set, runs beside the
// request (told the server's process and when the request has its answer)
// and may end the server. It signals the process itself: the server object
// belongs to this thread, which waits for the process.
RunEnd Restructure(Folder &x, const std::vector<std::pair<std::string, std::string>> &env, std::string *why,
                const std::function<void(pid_t, const std::atomic<bool> &)> &kill = {})
{
    ServerProcess s;
    ConfigureCrashServer(s, x.logs);
    for (const auto &[k, v] : env) s.SetEnv(k, v);
    if (!s.Start()) {
        *why = "no server: " + s.Stderr();
        return RunEnd::kFailed;
    }
    std::uint32_t status = 0xFFFFFFFFu;
    {
        WireClient c(s.UdpPort());
        c.WatchServer([&s] { return s.Running(); });
        if (!ConnectTo(c, x.data)) {
            *why = "connect refused";
            return RunEnd::kFailed;
        }
        std::thread killer;
        std::atomic<bool> answered{false};
        const pid_t pid = s.Pid();
        if (kill) killer = std::thread([&] { kill(pid, answered); });
        Bytes h = RequestHeader(38, 1);
        h[3] = 27;
        PutLe16(h, 4, 1);
        const Bytes d = RestructureBlock(x.data + "/tcdx.dbf");
        PutLe16(h, 6, std::uint16_t(d.size()));
        Reply r;
        RequestOptions o;
        o.totalTimeoutMs = 60000;
        if (c.Request(h, d, &r, o)) status = r.status;
        answered = true;
        if (killer.joinable()) killer.join();
    }
    if (s.Running()) {
        const bool stopped = s.Stop();
        if (status != 0 || !stopped) {
            *why = "the restructure answered " + std::to_string(status) + ": " + s.Stderr();
            return RunEnd::kFailed;
        }
        return RunEnd::kCompleted;
    }
    const int code = s.Wait(10000);
    if (code != plat::kFaultExitCode && code != 128 + SIGKILL) {
        *why = "the server ended with " + std::to_string(code) + ": " + s.Stderr();
        return RunEnd::kFailed;
    }
    return RunEnd::kEnded;
}

// An entry of the server's list of swaps under way, "" when there is none.
std::string HasSwapEntries(const Folder &x)
{
    for (const auto &e : std::filesystem::directory_iterator(x.logs))
        if (e.path().extension() == ".SWR") return e.path().filename().string();
    return "";
}

// The next server starts (which finishes a decided swap), opens the table
// and stops; then the folder is judged. "old", "new", or what is wrong.
std::string NextStartAndJudge(Folder &x)
{
    {
        ServerProcess s;
        ConfigureCrashServer(s, x.logs);
        if (!s.Start()) return "no second server: " + s.Stderr();
        // The start itself finishes a decided swap, before any open.
        if (std::filesystem::exists(x.data + "/tcdx.dbf.swp")) return "the next start left the swap journal";
        if (!HasSwapEntries(x).empty()) return "the next start left its list entry " + HasSwapEntries(x);
        WireClient c(s.UdpPort());
        if (!ConnectTo(c, x.data)) return "connect refused after the crash";
        Bytes h = RequestHeader(87);
        PutLe16(h, 3, 0);
        h[7] = 2;
        h[11] = 1;   // DBF
        h[16] = 1;
        Bytes d(11, 0);
        d[0] = 'F';
        const std::string path = x.data + "/tcdx.dbf";
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        Reply r;
        if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 16)
            return "the table does not open after the crash: " + std::to_string(r.status);
        Reply closed;
        c.Request(RequestHeader(3, GetLe16(r.header, 14)), {}, &closed);
        if (!s.Stop()) return "the second server did not stop cleanly";
    }
    if (std::filesystem::exists(x.data + "/tcdx.dbf.swp")) return "the swap journal is left";
    bool allOld = true;
    for (const char *f : kSet) allOld = allOld && tabletest::ReadBytes(x.data + "/" + f) == Old(f);
    const std::string py = RunPythonInSession(
        x.data, "import dbfread\n"
                "t = dbfread.DBF('tcdx.dbf')\n"
                "rows = list(t)\n"
                "bad = [i for i, r in enumerate(rows, 1) if r['NAME'] != 'N%05d' % ((i * 7919) % 1000) or "
                "r['NOTE'] != 'memo text for record %d' % i or r.get('EXTRA', 0) not in (0, None)]\n"
                "print(','.join(f.name for f in t.fields), len(rows), bad[:3])\n");
    if (allOld) return py == "NAME,AMT,DT,OK,NOTE 1000 []\n" ? "old" : "the old set reads wrong: " + py;
    if (py != "NAME,AMT,DT,OK,NOTE,EXTRA 1000 []\n") return "neither the old nor the new table: " + py;
    for (const char *f : kSet)
        if (tabletest::ReadBytes(x.data + "/" + f + ".BAK") != Old(f)) return std::string(f) + ".BAK is not the old file";
    const std::vector<std::string> walk = cdxe2e::PerlWalk(x.data + "/tcdx.cdx", "NAME", "char");
    if (walk.size() != 1000) return "the Perl reader walks " + std::to_string(walk.size()) + " NAME keys";
    std::string previous;
    std::vector<bool> seen(1001, false);
    for (const std::string &l : walk) {
        const auto sp = l.rfind(' ');
        const std::string key = l.substr(0, sp);
        const int rec = std::atoi(l.c_str() + sp + 1);
        char expect[8];
        std::snprintf(expect, sizeof expect, "N%05d", (rec * 7919) % 1000);
        if (rec < 1 || rec > 1000 || seen[std::size_t(rec)] || cdxe2e::TrimKey(key) != expect || key < previous)
            return "the NAME tag is not the new table's: " + l;
        seen[std::size_t(rec)] = true;
        previous = key;
    }
    return "new";
}

struct SwapCase {
    const char *point;
    int nth;
    const char *powerLoss;   // "0" off, "1" bytes, "2" bytes and renames
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.point << ":" << c.nth << " loss " << c.powerLoss; }

class RestructureSwapCrash : public testing::TestWithParam<SwapCase> {};

// Every point is past the swap's decision: the next start has the new table.
TEST_P(RestructureSwapCrash, TheNextStartHasTheNewTableWhole)
{
    const SwapCase &c = GetParam();
    Folder x;
    std::string why;
    const RunEnd run = Restructure(x, {{"JEX_CRASH_AT", std::string(c.point) + ":" + std::to_string(c.nth)},
                                    {"JEX_POWER_LOSS", c.powerLoss}},
                                &why);
    ASSERT_EQ(run, RunEnd::kEnded) << c.point << " was not reached: " << why;
    EXPECT_EQ(NextStartAndJudge(x), "new");
}

std::vector<SwapCase> SwapCases()
{
    std::vector<SwapCase> v;
    for (const char *loss : {"0", "1", "2"}) {
        v.push_back({"swap.journal_written", 1, loss});
        for (int n = 1; n <= 3; ++n) v.push_back({"swap.backed_up", n, loss});
        for (int n = 1; n <= 3; ++n) v.push_back({"swap.renamed", n, loss});
        v.push_back({"swap.done", 1, loss});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Points, RestructureSwapCrash, testing::ValuesIn(SwapCases()),
                         [](const testing::TestParamInfo<SwapCase> &i) {
                             std::string n = std::string(i.param.point) + "_" + std::to_string(i.param.nth) + "_loss" +
                                             i.param.powerLoss;
                             for (char &ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

// The server ends right after one of the restructure's file calls in the
// folder (as a kill -9 there would), with power loss: calls spread over the
// whole restructure, from building the new files to the swap.
TEST(RestructureCrash, AnEndAtAnyFileCallLeavesTheOldOrTheNewTable)
{
    std::uint64_t calls = 0;
    {
        Folder x;
        std::string why;
        const std::string counts = x.dir + "/counts.txt";
        ASSERT_EQ(Restructure(x, {{"JEX_FILE_FAULT_PATH", x.data}, {"JEX_FILE_FAULT_COUNTS", counts}}, &why),
                  RunEnd::kCompleted)
            << why;
        std::ifstream in(counts);
        std::string kind;
        std::uint64_t n = 0;
        while (in >> kind >> n) calls += n;
        EXPECT_EQ(NextStartAndJudge(x), "new") << "without a crash";
    }
    ASSERT_GT(calls, 20u);
    std::map<std::string, int> outcomes;
    constexpr int kSpread = 8;
    for (int k = 1; k <= kSpread; ++k) {
        const std::uint64_t at = calls * std::uint64_t(k) / (kSpread + 1);
        Folder x;
        std::string why;
        const RunEnd run = Restructure(
            x, {{"JEX_FILE_FAULT_PATH", x.data}, {"JEX_FILE_FAULT", "any:" + std::to_string(at) + ":exit"},
                {"JEX_POWER_LOSS", "2"}},
            &why);
        ASSERT_NE(run, RunEnd::kFailed) << "call " << at << ": " << why;
        const std::string judged = NextStartAndJudge(x);
        EXPECT_TRUE(judged == "old" || judged == "new") << "call " << at << " of " << calls << ": " << judged;
        ++outcomes[judged];
    }
    EXPECT_GT(outcomes["old"], 0) << "no end fell before the swap";
}

// A kill -9 once the new files are being built in the folder.
TEST(RestructureCrash, AKillWhileTheNewFilesAreBuiltLeavesTheOldOrTheNewTable)
{
    Folder x;
    std::string why;
    const RunEnd run = Restructure(x, {}, &why, [&x](pid_t pid, const std::atomic<bool> &answered) {
        // The temporary index file's appearance; the swap takes it away again.
        for (;;) {
            for (const auto &e : std::filesystem::directory_iterator(x.data))
                if (e.path().extension() == ".tmp" || e.path().extension() == ".swp") {
                    ::kill(pid, SIGKILL);
                    return;
                }
            if (answered || std::filesystem::exists(x.data + "/tcdx.dbf.BAK")) return;
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(run, RunEnd::kEnded) << "the kill came too late: " << why;
    const std::string judged = NextStartAndJudge(x);
    EXPECT_TRUE(judged == "old" || judged == "new") << judged;
    for (const auto &e : std::filesystem::directory_iterator(x.data))
        EXPECT_NE(e.path().extension(), ".swp") << e.path();
}

} // namespace
