// A memo write that needs new space (request 47, FPT and JXV) takes blocks,
// writes the value and then makes the record refer to it. When that record
// write fails (every write call of the table file the request makes, failed
// with EIO or cut short), the request answers an error and the blocks of
// whichever value the record does not refer to go back to the memo file:
// afterwards the memo-block checker finds every block of the data area used
// once or free, and the record refers to its old value or the new one, whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/memo_blocks.h"
#include "e2e/memo_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

const std::string kOld1 = PatternText(40, 11), kOld2 = PatternText(300, 12), kNew1 = PatternText(900, 13);

using Files = std::map<std::string, Bytes>;

struct WriteRun {
    std::string failure;          // "" when the server ran and stopped as it should
    std::uint32_t status = 0xFFFFFFFF;   // of request 47
    std::uint64_t writesBefore = 0, writesAfter = 0;   // table-file writes around it (counting runs)
    memoblocks::Report blocks;
};

WriteRun Failed(const std::string &why)
{
    WriteRun r;
    r.failure = why;
    return r;
}

// Replaces record 1's value by kNew1 on a server given the files; fault
// empty: a counting run.
WriteRun WriteNew(MemoKind k, const Files &files, const std::string &fault)
{
    WriteRun out;
    ServerProcess srv;
    const std::string tableName = k == MemoKind::Jxv ? "/data/mt.jxb" : "/data/mt.dbf";
    srv.SetEnv("JEX_FILE_FAULT_PATH", tableName);
    const std::string countFile = srv.Base() + "/counts.txt";
    if (fault.empty()) srv.SetEnv("JEX_FILE_FAULT_COUNTS", countFile);
    else srv.SetEnv("JEX_FILE_FAULT", fault);
    if (!srv.Start()) return Failed("the server did not start");
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    for (const auto &[name, bytes] : files) tabletest::WriteBytes(data + "/" + name, bytes);
    MemoTable t{k, data + "/mt" + (k == MemoKind::Jxv ? ".jxb" : ".dbf"), data + "/mt" + (k == MemoKind::Jxv ? ".jxv" : ".fpt")};
    {
        WireClient c(srv.UdpPort());
        if (!ConnectTo(c, data)) return Failed("connect refused");
        Reply r;
        std::uint16_t h = 0;
        if (!OpenTable(c, t.path, false, t.mode(), t.tableKind(), &r, &h)) return Failed("the table does not open");
        MemoClient m(c, h);
        const std::uint32_t old = NoteBlock(t, m.GoTo(1));
        out.writesBefore = CountedWrites(countFile);
        out.status = m.Write(old, 1, t.noteOffset(), MemoText(t, kNew1), 1, t.jxb(), std::uint32_t(kOld1.size())).status;
        out.writesAfter = CountedWrites(countFile);
        c.Request(RequestHeader(3, h), {}, &r);
    }
    if (!srv.Stop()) return Failed("the server did not stop cleanly: " + srv.Stderr());
    out.blocks = memoblocks::Check(t.path, t.memoPath);
    return out;
}

class MemoReferenceFault : public testing::TestWithParam<MemoKind> {};

TEST_P(MemoReferenceFault, AFailedRecordWriteGivesTheNewBlocksBack)
{
    const MemoKind k = GetParam();
    const Files files = MakeTwoValueMemoTable(k, kOld1, kOld2);
    ASSERT_GE(files.size(), 2u) << "the table could not be made";
    const WriteRun base = WriteNew(k, files, "");
    ASSERT_EQ(base.failure, "");
    ASSERT_EQ(base.status, 0u);
    ASSERT_TRUE(base.blocks.ok()) << base.blocks.text();
    ASSERT_GT(base.writesAfter, base.writesBefore) << "the request writes the record";
    int refused = 0;
    for (std::uint64_t n = base.writesBefore + 1; n <= base.writesAfter; ++n) {
        for (const char *mode : {"eio", "partial=5"}) {
            const std::string fault = "write:" + std::to_string(n) + ":" + mode;
            const WriteRun r = WriteNew(k, files, fault);
            ASSERT_EQ(r.failure, "") << fault;
            if (r.status != 0) ++refused;
            EXPECT_TRUE(r.blocks.ok()) << fault << " (status " << r.status << "):\n" << r.blocks.text();
            // The record refers to one whole value: its old one or the new one.
            const std::uint32_t size = k == MemoKind::Fpt ? 64 : 16, h = k == MemoKind::Fpt ? 8 : 0;
            for (const memoblocks::Use &u : r.blocks.uses)
                if (u.record == 1) {
                    EXPECT_TRUE(u.blocks == memoblocks::BlocksFor(kOld1.size() + h, size) ||
                                u.blocks == memoblocks::BlocksFor(kNew1.size() + h, size))
                        << fault << ": " << u.blocks << " blocks";
                }
        }
    }
    EXPECT_GT(refused, 0) << "a failed record write answers an error";
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoReferenceFault, testing::Values(MemoKind::Fpt, MemoKind::Jxv),
                         [](const testing::TestParamInfo<MemoKind> &i) { return std::string(MemoKindName(i.param)); });

} // namespace
