// Pack of a large DBF killed with SIGKILL at different moments: the table
// file left behind is always whole, either the old table with every record
// or the packed one with exactly the kept records, and an outside reader
// (python3-dbfread) reads it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kRecords = 200000;
constexpr std::uint32_t kHeader = kNameTableHeader;
constexpr std::uint32_t kRecord = kNameTableRecord;

// NAME C(10) holding the record number; every third record deleted.
Bytes BigDbf()
{
    Bytes b = NameTableHeader(kRecords);
    b.reserve(kHeader + std::size_t(kRecords) * kRecord + 1);
    char rec[16];
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        std::snprintf(rec, sizeof rec, "%c%-10u", r % 3 == 0 ? '*' : ' ', r);
        b.insert(b.end(), rec, rec + kRecord);
    }
    b.push_back(0x1A);
    return b;
}

} // namespace

TEST(PackE2e, KilledPackLeavesOldOrNewTableWhole)
{
    const Bytes original = BigDbf();
    const std::uint32_t kept = kRecords - kRecords / 3;
    bool sawOld = false, sawNew = false;
    for (int delayMs : {0, 300, 2500}) {
        SCOPED_TRACE(delayMs);
        ServerProcess srv;
        ASSERT_TRUE(srv.Start()) << srv.Stderr();
        const std::string data = srv.Root() + "/data";
        ::mkdir(data.c_str(), 0755);
        const std::string path = data + "/big.dbf";
        tabletest::WriteBytes(path, original);

        WireClient c(srv.UdpPort());
        ConnectOptions o;
        o.path = data;
        ConnectReply cr;
        ASSERT_TRUE(c.Connect(o, &cr));
        Bytes h = RequestHeader(87);
        PutLe16(h, 3, 0);   // exclusive
        h[7] = 2;
        h[11] = 1;
        h[16] = 1;
        Bytes d(11, 0);
        d[0] = 'B';
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        Reply r;
        ASSERT_TRUE(c.Request(h, d, &r));
        ASSERT_EQ(r.status, 0u);
        const std::uint16_t handle = std::uint16_t(r.header[14] | (r.header[15] << 8));

        std::thread packer([&]() {
            Reply pr;
            RequestOptions po;
            po.totalTimeoutMs = 2500;
            c.Request(RequestHeader(4, handle), {}, &pr, po);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        srv.Signal(SIGKILL);
        packer.join();
        for (int i = 0; i < 100 && srv.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

        const Bytes file = tabletest::ReadBytes(path);
        ASSERT_GE(file.size(), kHeader);
        const std::uint32_t count = GetLe32(file, 4);
        ASSERT_TRUE(count == kRecords || count == kept) << count;
        ASSERT_EQ(file.size(), kHeader + std::size_t(count) * kRecord + 1);
        if (count == kRecords) {
            sawOld = true;
            EXPECT_EQ(file, original);
        } else {
            sawNew = true;
            // Exactly the kept records, in order.
            std::uint32_t n = 0;
            for (std::uint32_t src = 1; src <= kRecords; ++src) {
                if (src % 3 == 0) continue;
                const std::size_t at = kHeader + std::size_t(n++) * kRecord;
                ASSERT_EQ(file[at], ' ');
                ASSERT_EQ(std::stoul(std::string(reinterpret_cast<const char *>(&file[at + 1]), 10)), src);
            }
        }
        const std::string out = tabletest::RunPython(data,
            "import dbfread\n"
            "t = dbfread.DBF('big.dbf')\n"
            "print(sum(1 for _ in t))\n");
        EXPECT_EQ(out, std::to_string(kept) + "\n");
    }
    // Both outcomes are allowed; the loop only has to have checked the file each time.
    EXPECT_TRUE(sawOld || sawNew);
}
