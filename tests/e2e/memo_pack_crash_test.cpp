// Pack of a DBF with a DBT memo file ended by a crash at each named step
// (with and without power loss): the table and memo file left behind are a
// whole pair, the old one with every record or the packed one with exactly
// the kept records, each record with its own memo. A crash between the two
// renames of the pack leaves the new memo file waiting under its pack name;
// the next open of the table puts it in place. python3-dbfread reads every
// record's memo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cctype>
#include <filesystem>
#include <string>

#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kRecords = 3000;
constexpr std::uint32_t kHeader = 32 + 2 * 32 + 1;
constexpr std::uint32_t kRecord = 1 + 10 + 10;

std::string MemoOf(std::uint32_t r) { return "memo of record " + std::to_string(r); }

// NAME C(10) holding the record number, NOTE M(10) referring to block r
// that holds MemoOf(r); every third record deleted.
void WriteTable(const std::string &dbf, const std::string &dbt)
{
    Bytes t = DbfImage(0x83, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
    PutLe32(t, 4, kRecords);
    Bytes m(512, 0);
    PutLe32(m, 0, kRecords + 1);
    char rec[32];
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        std::snprintf(rec, sizeof rec, "%c%-10u%10u", r % 3 == 0 ? '*' : ' ', r, r);
        t.insert(t.end(), rec, rec + kRecord);
        Bytes block(512, 0);
        const std::string s = MemoOf(r);
        std::copy(s.begin(), s.end(), block.begin());
        block[s.size()] = 0x1A;
        block[s.size() + 1] = 0x1A;
        m.insert(m.end(), block.begin(), block.end());
    }
    t.push_back(0x1A);
    tabletest::WriteBytes(dbf, t);
    tabletest::WriteBytes(dbt, m);
}

std::uint16_t OpenExclusive(WireClient &c, const std::string &path)
{
    Reply r;
    std::uint16_t h = 0;
    return OpenTable(c, path, false, 2, 1, &r, &h) ? h : 0;
}

// Each record's name (its original number) and memo, as dbfread reads them;
// "" when a memo does not belong to its record.
const char kCheck[] =
    "import dbfread\n"
    "n = 0\n"
    "for r in dbfread.DBF('big.dbf'):\n"
    "    if r['NOTE'] != 'memo of record ' + r['NAME'].strip():\n"
    "        print('mismatch', r['NAME'], repr(r['NOTE'])); break\n"
    "    n += 1\n"
    "print(n)\n";

} // namespace

struct CrashCase {
    const char *point;
    bool powerLoss;
    bool committed;   // the pack's table rename happened before the crash
};

class MemoPackCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(MemoPackCrash, CrashAtEachStepLeavesAWholePair)
{
    const CrashCase &cc = GetParam();
    const std::uint32_t kept = kRecords - kRecords / 3;
    ServerProcess srv;
    srv.SetEnv("JEX_CRASH_AT", cc.point);
    if (cc.powerLoss) srv.SetEnv("JEX_POWER_LOSS", "1");
    ASSERT_TRUE(srv.Start()) << srv.Stderr();
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    const std::string dbf = data + "/big.dbf", dbt = data + "/big.dbt";
    WriteTable(dbf, dbt);
    {
        WireClient c(srv.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data));
        const std::uint16_t handle = OpenExclusive(c, dbf);
        ASSERT_NE(handle, 0u);
        Reply pr;
        RequestOptions po;
        po.totalTimeoutMs = 30000;
        c.WatchServer([&srv] { return srv.Running(); });   // the pack ends at its crash point
        c.Request(RequestHeader(4, handle), {}, &pr, po);
        ASSERT_EQ(srv.Wait(10000), 86) << "the crash point ends the server";
    }
    // Right after the crash: a whole pair, or a committed table whose new
    // memo file waits under its pack name.
    const Bytes table = tabletest::ReadBytes(dbf);
    ASSERT_GE(table.size(), kHeader);
    const std::uint32_t count = GetLe32(table, 4);
    EXPECT_EQ(count, cc.committed ? kept : kRecords);
    EXPECT_EQ(table.size(), kHeader + std::size_t(count) * kRecord + 1);
    const bool waiting = std::filesystem::exists(dbt + ".pck") && !std::filesystem::exists(dbf + ".pck");
    if (!waiting) {
        // dbfread skips deleted records: both tables show the kept ones.
        EXPECT_EQ(tabletest::RunPython(data, kCheck), std::to_string(kept) + "\n");
    }

    // The next open finishes or drops what the pack left.
    ServerProcess again;
    ASSERT_TRUE(again.Start()) << again.Stderr();
    const std::string data2 = again.Root() + "/data";
    std::filesystem::rename(data, data2);
    {
        WireClient c(again.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data2));
        const std::uint16_t handle = OpenExclusive(c, data2 + "/big.dbf");
        ASSERT_NE(handle, 0u);
        Reply r;
        c.Request(RequestHeader(3, handle), {}, &r);
        EXPECT_EQ(r.status, 0u);
    }
    EXPECT_TRUE(again.Stop());
    EXPECT_FALSE(std::filesystem::exists(data2 + "/big.dbt.pck"));
    EXPECT_FALSE(std::filesystem::exists(data2 + "/big.dbf.pck"));
    EXPECT_EQ(GetLe32(tabletest::ReadBytes(data2 + "/big.dbf"), 4), count);
    EXPECT_EQ(tabletest::RunPython(data2, kCheck), std::to_string(kept) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Points, MemoPackCrash,
    ::testing::Values(CrashCase{"pack.memo.after_files", false, false}, CrashCase{"pack.memo.after_files", true, false},
                      CrashCase{"pack.memo.after_commit", false, true}, CrashCase{"pack.memo.after_commit", true, true},
                      CrashCase{"pack.memo.after_swap", false, true}, CrashCase{"pack.memo.after_swap", true, true},
                      // In the middle of filling the new memo file.
                      CrashCase{"memo.dbt.after_value:1000", false, false}),
    [](const auto &i) {
        std::string n = std::string(i.param.point) + (i.param.powerLoss ? "_PowerLoss" : "");
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });
