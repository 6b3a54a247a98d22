// A value held for its record (memo_pending.h) whose release fails because
// the memo header cannot be written stays held: the failure is answered,
// the header on disk is what it was, and the next settle gives the blocks
// back, once. A release that fails while its work area closes is kept for
// the table, and another work area's settle retries it. The faults are the
// platform layer's (a write of the memo file failing with EIO or cut short);
// the header is read back from the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "move_fixture.h"
#include "platform/byteorder.h"
#include "platform/file_faults.h"
#include "table/memo_create.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/memo_pending.h"

namespace {

struct FaultKind {
    const char *pszName;
    plat::FaultMode mode;
};

const FaultKind kFaults[] = {{"Eio", plat::FaultMode::kError}, {"CutShort", plat::FaultMode::kPartial}};

class MemoReleaseRetry : public movetest::MoveFixture, public testing::WithParamInterface<FaultKind> {
protected:
    void TearDown() override
    {
        plat::FileFaultDisarm();
        plat::FileFaultSetPathFilter("");
        movetest::MoveFixture::TearDown();
    }
    // A FoxPro table (NAME C(8), NOTE M(10)) with 64-byte memo blocks and
    // one record, opened shared on handle usHandle; the work area's number.
    std::uint32_t OpenShared(std::uint16_t usHandle)
    {
        if (path_.empty()) {
            const std::uint8_t date[3] = {124, 5, 6};
            std::vector<std::uint8_t> img;
            EXPECT_EQ(DbfBuildHeaderImage(DBF_VERSION_FPT, {{"NAME", 'C', 8, 0}, {"NOTE", 'M', 10, 0}}, date, img), 0u);
            img.push_back(DBF_EOF_MARK);
            path_ = dir_.File("held.dbf");
            memo_ = dir_.File("held.fpt");
            tabletest::WriteBytes(path_, img);
            EXPECT_EQ(MemoCreateForTable(memo_.c_str(), TBL_MEMO_FPT, 64, 2), 0u);
        }
        const std::uint32_t wa = Open(path_, 1, usHandle, false, true);
        if (gpstFileTable[TableOf(wa)].ulRecordCount == 0) {
            TBL_APPEND_RESULT r;
            EXPECT_EQ(TblAppendRecord(1, TableOf(wa), wa, 0, usHandle, false, &r), 0u);
        }
        return wa;
    }
    // A value of n bytes written to new blocks for record 1, as a table
    // with triggers writes it: the blocks it took.
    MEMO_RELEASE WriteNew(std::uint32_t t, std::uint32_t wa, std::size_t n)
    {
        std::vector<std::uint8_t> v(n, 'x');
        v.push_back(0x1A);
        MEMO_WRITE w;
        w.ulTotal = std::uint32_t(v.size());
        w.pucData = v.data();
        w.ulDataLength = w.ulTotal;
        w.ulRecord = 1;
        w.ulWorkArea = wa;
        MEMO_RELEASE taken;
        w.pstTaken = &taken;
        std::uint32_t b = 0;
        bool bNew = false;
        EXPECT_EQ(MemoWriteData(1, t, w, &b, &bNew), 0u);
        EXPECT_EQ(taken.ulBlock, b);
        return taken;
    }
    // The next write of the memo file fails.
    void FailNextHeaderWrite()
    {
        plat::FileFaultSetPathFilter(memo_);
        plat::FileFault f;
        f.call = plat::FileCall::kWrite;
        f.nth = 1;
        f.mode = GetParam().mode;
        f.keep = 3;
        plat::FileFaultArm(f);
    }
    // Next free block and the free list's extents, as the file holds them.
    std::string Header() const
    {
        const std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
        std::string s = "next " + std::to_string(plat::GetU32BE(f.data() + FPT_OFS_NEXT_FREE)) + " free";
        const std::uint16_t n = plat::GetU16(f.data() + FPT_OFS_EXTENT_COUNT);
        for (std::uint16_t i = 0; i < n && FPT_OFS_EXTENTS + 6u * (i + 1) <= f.size(); ++i)
            s += " " + std::to_string(plat::GetU32(f.data() + FPT_OFS_EXTENTS + 6 * i + 2)) + "+" +
                 std::to_string(plat::GetU16(f.data() + FPT_OFS_EXTENTS + 6 * i));
        return s;
    }
    std::string path_, memo_;
};

TEST_P(MemoReleaseRetry, AFailedReleaseKeepsTheValueForTheNextSettle)
{
    const std::uint32_t wa = OpenShared(1), t = TableOf(wa);
    const MEMO_RELEASE held = WriteNew(t, wa, 100);
    const MEMO_RELEASE after = WriteNew(t, wa, 100);   // so the held value is not at the end
    MemoHoldPending(t, wa, 1, held);
    const std::string before = Header();
    FailNextHeaderWrite();
    EXPECT_NE(MemoSettlePending(1, t, 1, wa, 1), 0u) << "the failed release is answered";
    plat::FileFaultDisarm();
    if (GetParam().mode == plat::FaultMode::kError) {
        EXPECT_EQ(Header(), before) << "nothing released";
    }
    // The retry gives the blocks back; a further settle has nothing to give.
    EXPECT_EQ(MemoSettlePending(1, t, 1, wa, 1), 0u);
    const std::string released = Header();
    EXPECT_NE(released.find(" " + std::to_string(held.ulBlock) + "+" + std::to_string(held.ulBlocks)), std::string::npos)
        << released;
    EXPECT_EQ(MemoSettlePending(1, t, 1, wa, 1), 0u);
    EXPECT_EQ(Header(), released) << "released once";
    // The space is used again, and the value after it is untouched.
    EXPECT_EQ(WriteNew(t, wa, 100).ulBlock, held.ulBlock);
    EXPECT_NE(after.ulBlock, held.ulBlock);
}

TEST_P(MemoReleaseRetry, AReleaseThatFailsAtACloseIsRetriedByTheTablesNextSettle)
{
    const std::uint32_t wa1 = OpenShared(1), wa2 = OpenShared(2), t = TableOf(wa1);
    ASSERT_EQ(TableOf(wa2), t);
    const MEMO_RELEASE held = WriteNew(t, wa1, 100);
    WriteNew(t, wa1, 100);
    MemoHoldPending(t, wa1, 1, held);
    FailNextHeaderWrite();
    TblCloseWorkArea(wa1);   // its settle fails; the table keeps the value
    plat::FileFaultDisarm();
    EXPECT_EQ(MemoSettlePending(1, t, 2, wa2, 1), 0u);
    const std::string released = Header();
    EXPECT_NE(released.find(" " + std::to_string(held.ulBlock) + "+" + std::to_string(held.ulBlocks)), std::string::npos)
        << released;
    EXPECT_EQ(MemoSettlePending(1, t, 2, wa2, 0), 0u);
    EXPECT_EQ(Header(), released) << "released once";
}

INSTANTIATE_TEST_SUITE_P(Faults, MemoReleaseRetry, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultKind> &i) { return std::string(i.param.pszName); });

} // namespace
