// Pack of a large DBF with a DBT memo file killed with SIGKILL at different
// moments: the table and memo file left behind are a whole pair, the old one
// with every record or the packed one with exactly the kept records, each
// record with its own memo. A crash between the two renames of the pack
// leaves the new memo file waiting under its pack name; the next open of
// the table puts it in place. python3-dbfread reads every record's memo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kRecords = 21000;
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

TEST(MemoPackCrash, KilledPackLeavesAWholePair)
{
    const std::uint32_t kept = kRecords - kRecords / 3;
    int olds = 0, news = 0;
    for (int delayMs : {0, 1500, 3000}) {
        SCOPED_TRACE(delayMs);
        ServerProcess srv;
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
            std::thread packer([&]() {
                Reply pr;
                RequestOptions po;
                po.totalTimeoutMs = 5000;
                c.Request(RequestHeader(4, handle), {}, &pr, po);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            srv.Signal(SIGKILL);
            packer.join();
            ASSERT_GE(srv.Wait(5000), 0);
        }
        // Right after the crash: a whole pair, or a committed table whose new
        // memo file waits under its pack name.
        const Bytes table = tabletest::ReadBytes(dbf);
        ASSERT_GE(table.size(), kHeader);
        const std::uint32_t count = GetLe32(table, 4);
        ASSERT_TRUE(count == kRecords || count == kept) << count;
        EXPECT_EQ(table.size(), kHeader + std::size_t(count) * kRecord + 1);
        const bool waiting = std::filesystem::exists(dbt + ".pck") && !std::filesystem::exists(dbf + ".pck");
        if (waiting) {
            EXPECT_EQ(count, kept) << "a new memo file waits only for a committed table";
        } else {
            // dbfread skips deleted records: both tables show the kept ones.
            EXPECT_EQ(tabletest::RunPython(data, kCheck), std::to_string(kept) + "\n");
        }

        // The next open finishes or drops what the pack left.
        ASSERT_TRUE(srv.Start()) << srv.Stderr();
        {
            WireClient c(srv.UdpPort());
            ASSERT_TRUE(ConnectTo(c, data));
            const std::uint16_t handle = OpenExclusive(c, dbf);
            ASSERT_NE(handle, 0u);
            Reply r;
            c.Request(RequestHeader(3, handle), {}, &r);
        }
        (count == kRecords ? olds : news)++;
        EXPECT_TRUE(srv.Stop());
        EXPECT_FALSE(std::filesystem::exists(dbt + ".pck"));
        EXPECT_FALSE(std::filesystem::exists(dbf + ".pck"));
        EXPECT_EQ(tabletest::RunPython(data, kCheck), std::to_string(kept) + "\n");
    }
    // Either outcome is whole; the loop only has to have checked the pair each time.
    EXPECT_EQ(olds + news, 3);
}
