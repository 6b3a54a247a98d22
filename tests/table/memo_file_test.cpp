// The memo store on real files: where DBT and FPT writes land and what they
// leave in the header, the refusal before DBT block numbers would wrap, the
// release of FPT blocks, and the repair of a pack that a crash stopped
// between its two renames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "move_fixture.h"
#include "platform/byteorder.h"
#include "table/memo_create.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/pack.h"

namespace {

class MemoFile : public movetest::MoveFixture {
protected:
    // A DBF of version v with NAME C(8) and NOTE M(10), its memo file, one
    // blank record; opened exclusively in work area handle 1 of connection 1.
    std::uint32_t OpenMemoTable(std::uint8_t version, std::uint8_t memoType, const std::string &base)
    {
        const std::uint8_t date[3] = {124, 5, 6};
        std::vector<std::uint8_t> img;
        EXPECT_EQ(DbfBuildHeaderImage(version, {{"NAME", 'C', 8, 0}, {"NOTE", 'M', 10, 0}}, date, img), 0u);
        img.push_back(DBF_EOF_MARK);
        path_ = dir_.File(base + ".dbf");
        memo_ = dir_.File(base + (memoType == TBL_MEMO_DBT ? ".dbt" : ".fpt"));
        tabletest::WriteBytes(path_, img);
        EXPECT_EQ(MemoCreateForTable(memo_.c_str(), memoType, 64, 2), 0u);
        const std::uint32_t wa = Open(path_, 1, 1, false);
        TBL_APPEND_RESULT r;
        EXPECT_EQ(TblAppendRecord(1, TableOf(wa), wa, 0, 1, false, &r), 0u);
        return TableOf(wa);
    }
    std::uint32_t Write(std::uint32_t t, std::uint32_t oldBlock, const std::vector<std::uint8_t> &value,
                        INTERNAL_ERROR want = 0)
    {
        MEMO_WRITE w;
        w.ulOldBlock = oldBlock;
        w.ulTotal = std::uint32_t(value.size());
        w.pucData = value.data();
        w.ulDataLength = w.ulTotal;
        w.ulRecord = 1;
        std::uint32_t b = 0;
        bool bNew = false;
        EXPECT_EQ(MemoWriteData(1, t, w, &b, &bNew), want);
        return b;
    }
    static std::vector<std::uint8_t> Text(std::size_t n, char c)
    {
        std::vector<std::uint8_t> v(n, std::uint8_t(c));
        v.push_back(0x1A);
        return v;
    }
    std::string path_, memo_;
};

TEST_F(MemoFile, DbtAppendsLeaveAnEmptyBlockAfterAFullOneAndNameTheEnd)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_DBT, TBL_MEMO_DBT, "d");
    const std::uint32_t b1 = Write(t, 0, Text(511, 'a'));   // fills block 2 exactly with its terminator
    EXPECT_EQ(b1, 2u) << "a new file's end is a multiple of 512";
    const std::uint32_t b2 = Write(t, 0, Text(10, 'b'));
    EXPECT_EQ(b2, 4u) << "after a full block one empty block";
    const std::uint32_t b3 = Write(t, 0, Text(10, 'c'));
    EXPECT_EQ(b3, 5u);
    std::uint32_t len = 0;
    EXPECT_EQ(DbtMemoLength(gpstFileTable[t], b1, 1, 0, &len, nullptr), 0u);
    EXPECT_EQ(len, 511u);
    const std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
    EXPECT_EQ(plat::GetU32(f.data()), (f.size() + 511) / 512);
}

TEST_F(MemoFile, DbtBlockNumbersAreRefusedBeforeTheyWrap)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_DBT, TBL_MEMO_DBT, "w");
    // A sparse file just short of 2^23 blocks.
    const std::uint64_t size = std::uint64_t(DBT_MAX_BLOCKS - 2) * 512;
    ASSERT_EQ(::truncate(memo_.c_str(), off_t(size)), 0);
    Write(t, 0, Text(2000, 'x'), ErrServer(7073));
    EXPECT_EQ(std::filesystem::file_size(memo_), size) << "nothing was written";
    EXPECT_NE(Write(t, 0, Text(10, 'y')), 0u) << "a value that fits still goes in";
}

TEST_F(MemoFile, FptSameBlockCountIsRewrittenInPlaceWithoutTouchingTheHeader)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_FPT, TBL_MEMO_FPT, "f");
    // A header as another program leaves it: no free-list signature.
    const std::uint32_t b = Write(t, 0, Text(100, 'a'));
    std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
    EXPECT_EQ(std::memcmp(f.data() + 8, "SIxMemo", 8), 0) << "taken over at the first write";
    std::memset(f.data() + 8, 0x77, 504);
    tabletest::WriteBytes(memo_, f);
    const std::uint32_t same = Write(t, b, Text(90, 'b'));   // 98 bytes: still 2 blocks of 64
    EXPECT_EQ(same, b);
    const std::vector<std::uint8_t> g = tabletest::ReadBytes(memo_);
    EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.begin() + 512), std::vector<std::uint8_t>(f.begin(), f.begin() + 512))
        << "the header is not rewritten";
    EXPECT_EQ(plat::GetU32BE(g.data() + b * 64), 1u) << "text";
    EXPECT_EQ(plat::GetU32BE(g.data() + b * 64 + 4), 90u) << "the trailing byte is not stored";
}

TEST_F(MemoFile, FptReleaseAtTheEndLowersTheNextFreeBlock)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_FPT, TBL_MEMO_FPT, "r");
    const std::uint32_t b1 = Write(t, 0, Text(100, 'a'));
    const std::uint32_t b2 = Write(t, 0, Text(300, 'b'));
    MEMO_FILE m = MemoFileOf(gpstFileTable[t]);
    ASSERT_EQ(MemoFreeValue(m, b2, 0), 0u);
    std::vector<std::uint8_t> f = tabletest::ReadBytes(memo_);
    EXPECT_EQ(plat::GetU32BE(f.data()), b2) << "the end moves back";
    EXPECT_EQ(plat::GetU16(f.data() + 18), 0u);
    ASSERT_EQ(MemoFreeValue(m, b1, 0), 0u);
    f = tabletest::ReadBytes(memo_);
    EXPECT_EQ(plat::GetU32BE(f.data()), b1) << "and again over the value before it";
    EXPECT_EQ(Write(t, 0, Text(20, 'c')), b1) << "the space is used again";
}

TEST_F(MemoFile, PackInterruptedAfterItsCommitIsFinishedBeforeTheTableOpens)
{
    // The state a crash between the two renames leaves: the new table is in
    // place, the new memo file waits under its pack name.
    const std::string table = dir_.File("c.dbf"), memo = dir_.File("c.dbt");
    tabletest::WriteBytes(table, {0x83});
    tabletest::WriteBytes(memo, {'o', 'l', 'd'});
    tabletest::WriteBytes(MemoPackPathOf(memo.c_str()), {'n', 'e', 'w'});
    TblDiscardPackLeftovers(table.c_str());
    EXPECT_EQ(tabletest::ReadBytes(memo), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_FALSE(std::filesystem::exists(MemoPackPathOf(memo.c_str())));

    // Before the commit both new files exist: the old pair stays.
    tabletest::WriteBytes(table + ".pck", {0x83, 1});
    tabletest::WriteBytes(MemoPackPathOf(memo.c_str()), {'x'});
    TblDiscardPackLeftovers(table.c_str());
    EXPECT_EQ(tabletest::ReadBytes(memo), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_FALSE(std::filesystem::exists(table + ".pck"));
    EXPECT_FALSE(std::filesystem::exists(MemoPackPathOf(memo.c_str())));
}

} // namespace
