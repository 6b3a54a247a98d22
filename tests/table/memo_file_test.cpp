// The memo store on real files: where DBT and FPT writes land and what they
// leave in the header, the refusal before DBT block numbers would wrap, the
// release of FPT blocks, the repair of a pack that a crash stopped between
// its two renames, and fault loops over every file call of a memo pack and
// of a memo write: whatever call fails, the table and memo file open again,
// python3-dbfread reads them and no value written before is lost.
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
#include "platform/file_faults.h"
#include "table/memo_pending.h"
#include "table/memo_requests.h"
#include "table/pack.h"
#include "table/table_copy.h"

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
    void CloseAll()
    {
        for (std::uint32_t wa = 1; wa < gulWorkAreaTableSize; ++wa)
            if (gpstWorkAreaTable[wa].ucInUse) TblCloseWorkArea(wa);
        users_[1].pulHandleArray[1] = 0;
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

// A release whose header write failed, and whose header reached the file
// anyway (the header as read could not be put back), leaves its value held
// for a retry. A value written next takes those blocks from the free list:
// the retry must not give them back, or a later value would get them too.
TEST_F(MemoFile, AReleaseThatLandedDespiteItsFailureIsNotRetriedOverANewValue)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_FPT, TBL_MEMO_FPT, "doubt");
    const std::uint32_t wa = users_[1].pulHandleArray[1];
    const std::uint32_t x = Write(t, 0, Text(100, 'x'));
    const std::uint32_t y = Write(t, 0, Text(100, 'y'));
    ASSERT_LT(x, y);
    MemoHoldPending(t, wa, 1, MEMO_RELEASE{x, 2});
    plat::FileFaultSetPathFilter(memo_);
    plat::FileFault f;
    f.call = plat::FileCall::kWrite;
    plat::FileFaultArm(f);
    EXPECT_NE(MemoSettlePending(1, t, 1, wa, 1), 0u) << "the failed release is answered";
    plat::FileFaultDisarm();
    plat::FileFaultSetPathFilter("");
    // The release's header, as the write would have left it.
    std::vector<std::uint8_t> file = tabletest::ReadBytes(memo_);
    FPT_HEADER h{};
    FptParseHeader(file.data(), h);
    FptFreeBlocks(h, x, 2);
    FptFormatHeader(h);
    std::memcpy(file.data(), h.aucRaw, 512);
    tabletest::WriteBytes(memo_, file);

    const std::uint32_t z = Write(t, 0, Text(100, 'z'));
    EXPECT_EQ(z, x) << "the free list hands the released blocks out";
    EXPECT_EQ(MemoSettlePending(1, t, 1, wa, 1), 0u) << "the retry";
    const std::uint32_t w = Write(t, 0, Text(100, 'w'));
    EXPECT_NE(w, z) << "blocks given to two values";
    const MEMO_FILE m = MemoFileOf(gpstFileTable[t]);
    for (const auto &[b, c] : {std::pair{y, 'y'}, std::pair{z, 'z'}, std::pair{w, 'w'}}) {
        std::vector<char> buf;
        std::uint32_t n = 0;
        std::uint8_t ucText = 0;
        ASSERT_EQ(MemoReadValue(m, b, 0, 1, wa, buf, &n, &ucText), 0u);
        EXPECT_EQ(std::string(buf.data(), n), std::string(100, c)) << "block " << b;
    }
}

// A client reads a value in two requests: its length, then that many bytes.
// A value written in place between them (shorter) is answered as it is now:
// its own bytes, not its terminator and the tail of the value it replaced.
TEST_F(MemoFile, AReadByTheLengthToldBeforeAnswersTheValueWrittenSince)
{
    const struct {
        const char *what;
        std::uint8_t version, memo;
        bool bRewrite;
    } cases[] = {
        {"DBT as it was", DBF_VERSION_DBT, TBL_MEMO_DBT, false},
        {"DBT rewritten shorter", DBF_VERSION_DBT, TBL_MEMO_DBT, true},
        {"FPT as it was", DBF_VERSION_FPT, TBL_MEMO_FPT, false},
        {"FPT rewritten shorter", DBF_VERSION_FPT, TBL_MEMO_FPT, true},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t t = OpenMemoTable(c.version, c.memo, "r" + std::to_string(k++));
        const std::uint32_t b = Write(t, 0, Text(100, 'a'));
        REQUEST_HEADER h = Header(68);
        plat::PutU16(h.aucBytes + 1, 1);
        plat::PutU32(h.aucBytes + MRQ_OFS_BLOCK, b);
        plat::PutU32(h.aucBytes + 11, 1);
        RddGetMemoLength(1, &h);
        ASSERT_EQ(plat::GetU32(h.aucBytes), 0u);
        const std::uint32_t ulTold = plat::GetU32(h.aucBytes + 4);
        ASSERT_EQ(ulTold, 100u);
        if (c.bRewrite) ASSERT_EQ(Write(t, b, Text(40, 'b')), b) << "in place";
        h = Header(69);
        plat::PutU16(h.aucBytes + 1, 1);
        plat::PutU32(h.aucBytes + MRQ_OFS_BLOCK, b);
        plat::PutU32(h.aucBytes + MRQ_OFS_LENGTH, ulTold);
        plat::PutU32(h.aucBytes + 11, 1);
        RddReadMemo(1, &h);
        ASSERT_EQ(plat::GetU32(h.aucBytes), 0u);
        const std::uint8_t *p = users_[1].pucDataBuffer;
        EXPECT_EQ(std::string(p, p + users_[1].ulDataLength), c.bRewrite ? std::string(40, 'b') : std::string(100, 'a'));
        CloseAll();
    }
}

// A raw read asks the memo file's size only when it comes up short: a start
// at the end reads nothing, one past it is a bad offset.
TEST_F(MemoFile, ARawReadAsksTheFileSizeOnlyWhenItComesUpShort)
{
    const std::uint32_t t = OpenMemoTable(DBF_VERSION_FPT, TBL_MEMO_FPT, "raw");
    const std::uint32_t b = Write(t, 0, Text(100, 'a'));
    const MEMO_FILE m = MemoFileOf(gpstFileTable[t]);
    const std::uint64_t ullEnd = tabletest::ReadBytes(memo_).size() - std::uint64_t(b) * 64;   // from the value's block
    const struct {
        const char *what;
        std::uint64_t offset;
        std::uint32_t wanted;
        INTERNAL_ERROR rc;
        std::uint32_t got, sizes;
    } cases[] = {
        {"inside the file", 0, 50, 0, 50, 0},
        {"cut by the end", 0, 4096, 0, std::uint32_t(ullEnd), 1},
        {"at the end", ullEnd, 16, 0, 0, 1},
        {"past the end", ullEnd + 1, 16, ERR_BAD_FILE_OFFSET, 0, 1},
    };
    plat::FileFaultSetPathFilter(memo_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> buf(c.wanted);
        std::uint32_t n = c.wanted;
        std::uint8_t ucText = 0;
        plat::FileFaultResetCounts();
        EXPECT_EQ(MemoReadBlock(m, b, c.offset, MEMO_ACCESS_FPT_RAW, &n, &ucText, buf.data()), c.rc);
        EXPECT_EQ(n, c.got);
        EXPECT_EQ(plat::FileFaultCount(plat::FileCall::kSize), c.sizes);
        if (c.got >= 8 && c.offset == 0) {
            EXPECT_EQ(plat::GetU32BE(buf.data() + 4), 100u) << "the block header";
        }
    }
    plat::FileFaultSetPathFilter("");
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

// ---- fault loops ---------------------------------------------------------------

namespace fs = std::filesystem;

constexpr std::uint32_t kLoopRecords = 8;

std::string LoopText(std::uint32_t i) { return std::string(i * 90 + 5, char('a' + i)); }

class MemoFaultLoop : public MemoFile, public ::testing::WithParamInterface<std::uint8_t> {
protected:
    void TearDown() override
    {
        plat::FileFaultDisarm();
        plat::FileFaultSetPathFilter("");
        MemoFile::TearDown();
    }
    bool Fpt() const { return GetParam() == TBL_MEMO_FPT; }
    std::string MemoName() const { return Fpt() ? "t.fpt" : "t.dbt"; }
    // The table in dir: NAME "n<i>", NOTE LoopText(i); records 3 and 6 deleted.
    void Build(const std::string &dir)
    {
        const std::uint32_t t = OpenMemoTable(Fpt() ? DBF_VERSION_FPT : DBF_VERSION_DBT, GetParam(), "t");
        const std::uint32_t wa = users_[1].pulHandleArray[1];
        for (std::uint32_t i = 1; i <= kLoopRecords; ++i) {
            if (i > 1) {
                TBL_APPEND_RESULT r;
                ASSERT_EQ(TblAppendRecord(1, t, wa, 0, 1, false, &r), 0u);
            }
            std::vector<std::uint8_t> img(gpstFileTable[t].ulRecordLength, ' ');
            img[0] = (i == 3 || i == 6) ? '*' : ' ';
            const std::string name = "n" + std::to_string(i);
            std::memcpy(img.data() + 1, name.data(), name.size());
            ASSERT_EQ(DbfWriteRecord(t, i, img.data()), 0u);
            const std::string text = LoopText(i);
            std::vector<std::uint8_t> v(text.begin(), text.end());
            v.push_back(0x1A);
            MEMO_WRITE w;
            w.ulTotal = std::uint32_t(v.size());
            w.pucData = v.data();
            w.ulDataLength = w.ulTotal;
            w.ulRecord = i;
            std::uint32_t b = 0;
            bool bNew = false;
            ASSERT_EQ(MemoWriteData(1, t, w, &b, &bNew), 0u);
            ASSERT_EQ(MemoStoreReference(1, t, 1, i, b, 9, false, 0), 0u);
        }
        TblCloseWorkArea(wa);
        users_[1].pulHandleArray[1] = 0;
        fs::create_directories(dir);
        fs::copy_file(path_, dir + "/t.dbf");
        fs::copy_file(memo_, dir + "/" + MemoName());
    }
    void CopyFolder(const std::string &from, const std::string &to)
    {
        fs::create_directories(to);
        fs::copy_file(from + "/t.dbf", to + "/t.dbf");
        fs::copy_file(from + "/" + MemoName(), to + "/" + MemoName());
    }
    // The n-th file call under folder d fails in the given way.
    static void ArmAt(const std::string &d, plat::FaultMode mode, std::uint64_t n)
    {
        plat::FileFaultSetPathFilter(d);
        plat::FileFault f;
        f.call = plat::FileCall::kAny;
        f.nth = n;
        f.mode = mode;
        f.keep = 3;
        plat::FileFaultArm(f);
    }
    std::uint32_t OpenIn(const std::string &dir) { return TableOf(Open(dir + "/t.dbf", 1, 1, false)); }
    // The memo text record n refers to, read through the memo store.
    std::string NoteOf(std::uint32_t t, std::uint32_t n)
    {
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        if (DbfReadRecordRaw(t, n, rec.data(), nullptr) != 0) return "<no record>";
        const std::uint32_t b = CopyGetMemoBlock(rec.data() + 9, 10);
        if (b == 0) return "";
        std::uint32_t len = 0;
        std::uint8_t text = 0;
        if (MemoRead(t, b, n, 0, &len, &text) != 0) return "<no length>";
        std::vector<std::uint8_t> v(len + 1);
        MEMO_FILE m = MemoFileOf(gpstFileTable[t]);
        if (MemoReadBlock(m, b, 0, Fpt() ? MEMO_ACCESS_FPT : MEMO_ACCESS_DBT, &len, &text, v.data()) != 0)
            return "<no value>";
        return std::string(v.begin(), v.begin() + len);
    }
    std::uint32_t NameOf(std::uint32_t t, std::uint32_t n)
    {
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        EXPECT_EQ(DbfReadRecordRaw(t, n, rec.data(), nullptr), 0u);
        return std::uint32_t(std::atoi(reinterpret_cast<const char *>(rec.data()) + 2));
    }
    // One python run checks every folder: each record's memo belongs to it.
    void CheckWithDbfread(const std::vector<std::string> &dirs)
    {
        std::string list;
        for (const std::string &d : dirs) list += "'" + d + "',";
        const std::string out = tabletest::RunPython(dir_.Path(),
            "import dbfread\n"
            "bad = 0\n"
            "for d in [" + list + "]:\n"
            "    for r in dbfread.DBF(d + '/t.dbf'):\n"
            "        i = int(r['NAME'][1:])\n"
            "        if r['NOTE'] != chr(97 + i) * (i * 90 + 5): bad += 1; print(d, i)\n"
            "print('bad', bad)\n");
        EXPECT_EQ(out, "bad 0\n");
    }
};

TEST_P(MemoFaultLoop, PackSurvivesEveryFailedFileCall)
{
    const std::string orig = dir_.File("orig");
    ASSERT_NO_FATAL_FAILURE(Build(orig));
    auto copyTo = [&](const std::string &d) { CopyFolder(orig, d); };
    // The calls one pack makes.
    const std::string countDir = dir_.File("count");
    copyTo(countDir);
    std::uint32_t t = OpenIn(countDir);
    plat::FileFaultSetPathFilter(countDir);
    plat::FileFaultResetCounts();
    ASSERT_EQ(TblPackTable(1, t, 1), 0u);
    const std::uint64_t calls = plat::FileFaultCount(plat::FileCall::kAny);
    CloseAll();
    ASSERT_GT(calls, 20u);
    std::vector<std::string> dirs;
    for (plat::FaultMode mode : {plat::FaultMode::kError, plat::FaultMode::kShort, plat::FaultMode::kPartial}) {
        for (std::uint64_t n = 1; n <= calls; ++n) {
            const std::string d = dir_.File("f" + std::to_string(int(mode)) + "_" + std::to_string(n));
            copyTo(d);
            t = OpenIn(d);
            ArmAt(d, mode, n);
            const INTERNAL_ERROR e = TblPackTable(1, t, 1);
            plat::FileFaultDisarm();
            CloseAll();
            // Opened again (which finishes or drops a half-done swap): the
            // old pair with every record or the new one with the kept ones.
            t = OpenIn(d);
            const std::uint32_t count = gpstFileTable[t].ulRecordCount;
            EXPECT_TRUE(count == kLoopRecords || count == kLoopRecords - 2) << d << " status " << e;
            if (e == 0) {
                EXPECT_EQ(count, kLoopRecords - 2) << d;
            }
            for (std::uint32_t r = 1; r <= count; ++r) {
                const std::uint32_t i = NameOf(t, r);
                ASSERT_EQ(NoteOf(t, r), LoopText(i)) << d << " record " << r << " status " << e;
            }
            CloseAll();
            EXPECT_FALSE(fs::exists(d + "/t.dbf.pck")) << d;
            EXPECT_FALSE(fs::exists(d + "/" + MemoName() + ".pck")) << d;
            dirs.push_back(d);
        }
    }
    CheckWithDbfread(dirs);
}

TEST_P(MemoFaultLoop, MemoWritesSurviveEveryFailedFileCall)
{
    const std::string orig = dir_.File("orig");
    ASSERT_NO_FATAL_FAILURE(Build(orig));
    auto copyTo = [&](const std::string &d) { CopyFolder(orig, d); };
    // Record 2 gets a value that must move, through request 47.
    const std::string text = std::string(700, 'z');
    // The request names the block the record refers to now (read before a
    // fault is armed: the test's own read must not take it).
    auto oldBlock = [&](std::uint32_t t) {
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        EXPECT_EQ(DbfReadRecordRaw(t, 2, rec.data(), nullptr), 0u);
        return CopyGetMemoBlock(rec.data() + 9, 10);
    };
    auto write = [&](std::uint32_t ulOld) -> INTERNAL_ERROR {
        REQUEST_HEADER h = Header(47);
        plat::PutU16(h.aucBytes + 1, 1);
        plat::PutU32(h.aucBytes + 3, ulOld);
        plat::PutU32(h.aucBytes + 7, std::uint32_t(text.size() + 1));
        plat::PutU32(h.aucBytes + 11, 2);
        h.aucBytes[15] = 1;
        plat::PutU16(h.aucBytes + 16, 9);
        std::memcpy(users_[1].pucDataBuffer, text.data(), text.size());
        users_[1].pucDataBuffer[text.size()] = 0x1A;
        users_[1].ulDataLength = std::uint32_t(text.size() + 1);
        RddWriteMemo(1, &h);
        return plat::GetU32(h.aucBytes);
    };
    const std::string countDir = dir_.File("count");
    copyTo(countDir);
    std::uint32_t t = OpenIn(countDir);
    const std::uint32_t ulFirst = oldBlock(t);
    plat::FileFaultSetPathFilter(countDir);
    plat::FileFaultResetCounts();
    ASSERT_EQ(write(ulFirst), 0u);
    const std::uint64_t calls = plat::FileFaultCount(plat::FileCall::kAny);
    CloseAll();
    ASSERT_GT(calls, 4u);
    std::vector<std::string> dirs;
    for (plat::FaultMode mode : {plat::FaultMode::kError, plat::FaultMode::kShort, plat::FaultMode::kPartial}) {
        for (std::uint64_t n = 1; n <= calls; ++n) {
            const std::string d = dir_.File("w" + std::to_string(int(mode)) + "_" + std::to_string(n));
            copyTo(d);
            t = OpenIn(d);
            const std::uint32_t ulOld = oldBlock(t);
            ArmAt(d, mode, n);
            const INTERNAL_ERROR e = write(ulOld);
            plat::FileFaultDisarm();
            CloseAll();
            t = OpenIn(d);
            for (std::uint32_t r = 1; r <= kLoopRecords; ++r) {
                const std::string note = NoteOf(t, r);
                if (r == 2 && note == text) continue;   // the new value arrived
                EXPECT_EQ(note, LoopText(r)) << d << " record " << r << " status " << e;
            }
            if (e == 0) {
                EXPECT_EQ(NoteOf(t, 2), text) << d;
            }
            // A second write after the failure still finds sound space.
            plat::FileFaultSetPathFilter("");
            EXPECT_EQ(write(oldBlock(t)), 0u) << d;
            for (std::uint32_t r = 1; r <= kLoopRecords; ++r)
                EXPECT_EQ(NoteOf(t, r), r == 2 ? text : LoopText(r)) << d << " record " << r << " after a rewrite";
            CloseAll();
            dirs.push_back(d);
        }
    }
    // dbfread finds every record's own memo (record 2 now holds z's).
    std::string list;
    for (const std::string &d : dirs) list += "'" + d + "',";
    const std::string out = tabletest::RunPython(dir_.Path(),
        "import dbfread\n"
        "bad = 0\n"
        "for d in [" + list + "]:\n"
        "    for r in dbfread.DBF(d + '/t.dbf'):\n"
        "        i = int(r['NAME'][1:])\n"
        "        want = 'z' * 700 if i == 2 else chr(97 + i) * (i * 90 + 5)\n"
        "        if r['NOTE'] != want: bad += 1; print(d, i)\n"
        "print('bad', bad)\n");
    EXPECT_EQ(out, "bad 0\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemoFaultLoop, ::testing::Values(TBL_MEMO_DBT, TBL_MEMO_FPT),
                         [](const auto &i) { return std::string(i.param == TBL_MEMO_DBT ? "Dbt" : "Fpt"); });

} // namespace
