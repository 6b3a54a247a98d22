// Handles, work areas and the sharing of open tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "support/served_users.h"
#include "table/dbf_format.h"
#include "table/work_area.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

// Server tables with a few work areas and tables, and two connections.
class WorkAreas : public ::testing::Test {
protected:
    // Small on purpose of the limits: a test can use up all work areas with a few claims, and one
    // past either count is an easy out-of-range value.
    static constexpr std::uint32_t kWorkAreas = 4;
    static constexpr std::uint32_t kTables = 3;

    void SetUp() override
    {
        ASSERT_EQ(TblAllocateServerTables(kWorkAreas, kTables, 8, false), 0u);
    }
    // Runs before the fixture's members are destroyed, so the server tables are gone before dir_
    // removes the folder with their files.
    void TearDown() override { TblFreeServerTables(); }
    // A small DBF file written by us.
    std::string MakeTable(const std::string &name, std::uint8_t version = DBF_VERSION_PLAIN)
    {
        std::vector<DBF_FIELD_SPEC> fields = {{"NAME", 'C', 10, 0}};
        // A VFP memo field holds a 4-byte binary block number, the older formats ten digits. The
        // memo file itself is not made here; tests that open such a table write it themselves.
        if (version != DBF_VERSION_PLAIN) fields.push_back({"NOTE", 'M', std::uint16_t(version == DBF_VERSION_VFP ? 4 : 10), 0});
        const std::uint8_t date[3] = {124, 2, 3};
        std::vector<std::uint8_t> img;
        EXPECT_EQ(DbfBuildHeaderImage(version, fields, date, img), 0u);
        // The end mark follows the header directly: a valid table with no records.
        img.push_back(DBF_EOF_MARK);
        const std::string path = dir_.File(name);
        tabletest::WriteBytes(path, img);
        return path;
    }

    TempDir dir_;
    jextest::ServedUsers served_{3};
    // Refers into served_, so it has to stay declared after it; members are initialised in the
    // order of declaration.
    std::vector<USER_ENTRY> &users_ = served_.users;
};

} // namespace

TEST_F(WorkAreas, HandleLookupRefusesBadHandles)
{
    // 77 is a value no lookup here can give, so the zero checked after each refusal must have been
    // written by TblGetWorkArea.
    std::uint32_t wa = 77;
    // The slot is filled by hand, without an open. Work area 2 has no table, which TblGetWorkArea
    // accepts and TblGetTable further down refuses.
    users_[1].pulHandleArray[300] = 2;
    gpstWorkAreaTable[2].ulOpenTable = 0;
    EXPECT_EQ(TblGetWorkArea(1, 300, &wa), 0u);
    EXPECT_EQ(wa, 2u);
    // The null handle, an empty slot next to the used one, the start capacity itself (one past the
    // last index) and the largest 16-bit value.
    const std::uint16_t bad[] = {0, 299, USER_HANDLE_CAPACITY_START, 0xFFFF};
    for (std::uint16_t h : bad) {
        wa = 77;
        EXPECT_EQ(TblGetWorkArea(1, h, &wa), ErrInternal(9005)) << h;
        EXPECT_EQ(wa, 0u);
    }
    // Here the handle is good but the work area number in its slot is 5 of 4, so the stored value
    // needs a range check as well.
    users_[1].pulHandleArray[301] = kWorkAreas + 1;   // past the table
    EXPECT_EQ(TblGetWorkArea(1, 301, &wa), ErrInternal(9005));
    EXPECT_EQ(TblGetWorkArea(99, 300, &wa), ErrInternal(9005));
    std::uint32_t table = 5;
    // The handle leads to a work area, but that has no table: 9006 instead of 9005, and the result
    // is set to 0. A table number past the end gives the same error.
    EXPECT_EQ(TblGetTable(1, 300, &table), ErrInternal(9006));
    EXPECT_EQ(table, 0u);
    gpstWorkAreaTable[2].ulOpenTable = kTables + 1;
    EXPECT_EQ(TblGetTable(1, 300, &table), ErrInternal(9006));
    plat::File *pf = nullptr;
    // Table number 1 is in range, yet nothing has been opened in that entry, which is a third
    // error of its own.
    EXPECT_EQ(TblGetTableFile(1, &pf), ErrInternal(9009));
}

TEST_F(WorkAreas, ClaimsAreRoundRobinWithinTheTable)
{
    std::uint32_t a, b, c;
    ASSERT_EQ(TblAllocWorkArea(&a), 0u);
    ASSERT_EQ(TblAllocWorkArea(&b), 0u);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    // With no table in it, closing the work area frees just the area. The claims then run 1, 2, (1
    // freed), 3, 4, 1, and the sixth is refused with all four in use.
    gpstWorkAreaTable[a].ulOpenTable = 0;
    TblCloseWorkArea(a);
    ASSERT_EQ(TblAllocWorkArea(&c), 0u);
    EXPECT_EQ(c, 3u) << "a freed work area is not handed out again at once";
    std::uint32_t d, e, f;
    ASSERT_EQ(TblAllocWorkArea(&d), 0u);
    EXPECT_EQ(d, 4u);
    ASSERT_EQ(TblAllocWorkArea(&e), 0u);
    EXPECT_EQ(e, 1u) << "wraps to 1, never to the entry past the table";
    EXPECT_EQ(TblAllocWorkArea(&f), ErrServer(7004));
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(gstWorkAreaCounters.ulInUse, 4u);
    EXPECT_EQ(gstWorkAreaCounters.ulRefused, 1u);
}

TEST_F(WorkAreas, HandlesStartAfterReservedRangeAndGrow)
{
    USER_ENTRY &u = users_[1];
    std::uint16_t h = 0;
    ASSERT_EQ(DbfAllocHandle(1, &h), 0u);
    EXPECT_EQ(h, 256);
    // Fill every slot: the array doubles up to 0x8000, then becomes 65535.
    std::uint32_t given = 0;
    // DbfAllocHandle finds a free slot but does not take it. The caller stores the work area and
    // moves usNextHandle and usHandleCount on, as done below; the slot stays 0 until then.
    for (;;) {
        const INTERNAL_ERROR e = DbfAllocHandle(1, &h);
        if (e) {
            EXPECT_EQ(e, ErrServer(7004));
            break;
        }
        ASSERT_NE(h, 0);
        ASSERT_LT(h, u.usHandleCapacity);
        ASSERT_EQ(u.pulHandleArray[h], 0u);
        u.pulHandleArray[h] = 1;
        u.usNextHandle = h;
        ++u.usHandleCount;
        // Ends the loop if a handle were ever given out without end; 16-bit handles cannot reach
        // 70,000.
        ASSERT_LT(++given, 70000u);
    }
    // Doubling 0x8000 again would give 0x10000, which does not fit in 16 bits. The last step
    // therefore goes to 65535, and the highest handle is 65534.
    EXPECT_EQ(u.usHandleCapacity, 65535);
}

TEST_F(WorkAreas, SharedOpensShareOneEntryAcrossSpellings)
{
    const std::string path = MakeTable("Shared.dbf");
    const std::string link = dir_.File("other_name.dbf");
    // The link has another name for the same file, so the match cannot rest on comparing path
    // strings.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    TBL_OPEN_REQUEST req;
    std::uint32_t t1 = 0, t2 = 0;
    bool found = true;
    // found tells the two outcomes apart: false when this call opened the file into a new entry,
    // true when it joined an existing one and raised its use count.
    ASSERT_EQ(TblFindOpenTable(path.c_str(), req, &t1, &found), 0u);
    EXPECT_FALSE(found);
    ASSERT_EQ(TblFindOpenTable(link.c_str(), req, &t2, &found), 0u);
    EXPECT_TRUE(found);
    EXPECT_EQ(t1, t2);
    EXPECT_EQ(gpstFileTable[t1].usUseCount, 2);
    // Each successful find needs its own close. The file stays open while one use is left and is
    // closed with the second.
    DbfCloseTable(t1);
    EXPECT_TRUE(gpstFileTable[t1].hTableFile.IsOpen());
    DbfCloseTable(t1);
    EXPECT_FALSE(gpstFileTable[t1].hTableFile.IsOpen());
    EXPECT_EQ(gpstFileTable[t1].usUseCount, 0);
    EXPECT_EQ(gstTableCounters.ulInUse, 0u);
}

TEST_F(WorkAreas, RefusalsOfAnOpenEntry)
{
    const std::string path = MakeTable("t.dbf");
    TBL_OPEN_REQUEST shared;
    std::uint32_t t = 0, u = 0;
    bool found = false;
    ASSERT_EQ(TblFindOpenTable(path.c_str(), shared, &t, &found), 0u);

    struct Row { const char *what; TBL_OPEN_REQUEST req; INTERNAL_ERROR expected; };
    TBL_OPEN_REQUEST exclusive; exclusive.bShared = false;
    TBL_OPEN_REQUEST jxb; jxb.ucKind = 2;
    TBL_OPEN_REQUEST otherMode; otherMode.ucLockingMode = 3;
    // Differs from otherMode in the skip flag alone, so its success shows that the flag lifts the
    // refusal with 7028.
    TBL_OPEN_REQUEST skip = otherMode; skip.bSkipModeCheck = true;
    const Row rows[] = {
        {"exclusive", exclusive, ErrMake(ERR_CLASS_FILE_FIRST, 7008)},
        {"kind", jxb, ErrMake(ERR_CLASS_FILE_FIRST, 7016)},
        {"mode", otherMode, ErrMake(ERR_CLASS_FILE_FIRST, 7028)},
        {"mode check skipped", skip, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(TblFindOpenTable(path.c_str(), r.req, &u, &found), r.expected);
        // A refused request still reports that the entry was found, but gets table 0 and must not
        // count as a use. That leaves 2 at the end: the first open and the row that skips the mode
        // check.
        EXPECT_TRUE(found);
        EXPECT_EQ(u, r.expected ? 0u : t);
    }
    EXPECT_EQ(gpstFileTable[t].usUseCount, 2);
}

TEST_F(WorkAreas, ExclusiveOpensConflictWithOtherHandles)
{
    const std::string path = MakeTable("t.dbf");
    // Another program holds the file open (shared): an exclusive open fails.
    plat::File other;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                 plat::kOpenExisting, plat::kFileAttributeNormal, other));
    TBL_OPEN_REQUEST exclusive;
    exclusive.bShared = false;
    std::uint32_t t = 0;
    bool found = false;
    EXPECT_EQ(TblFindOpenTable(path.c_str(), exclusive, &t, &found), ErrMake(ERR_CLASS_FILE_FIRST, 7008));
    EXPECT_EQ(gpstFileTable[1].usUseCount, 0) << "a failed open leaves the entry free";
    other.Close();
    ASSERT_EQ(TblFindOpenTable(path.c_str(), exclusive, &t, &found), 0u);
    // Now nobody else opens it, and create-always cannot empty it.
    EXPECT_FALSE(plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                                  plat::kOpenExisting, plat::kFileAttributeNormal, other));
    const std::uint8_t junk[40] = {};
    EXPECT_EQ(DbfCreateFile(path.c_str(), junk, sizeof junk, false), ErrServer(7040));
    // The table is longer than the 40 junk bytes, so a smaller size would show that the refused
    // create had emptied or replaced it.
    EXPECT_GT(tabletest::ReadBytes(path).size(), 40u);
    DbfCloseTable(t);
}

TEST_F(WorkAreas, MissingFileAndBrokenHeaderLeaveEntryFree)
{
    TBL_OPEN_REQUEST req;
    // Start values that differ from the expected results, so that an untouched output would show.
    std::uint32_t t = 9;
    bool found = true;
    EXPECT_EQ(TblFindOpenTable(dir_.File("none.dbf").c_str(), req, &t, &found), ErrMake(ERR_CLASS_FILE_FIRST, 7041));
    const std::string path = MakeTable("t.dbf");
    std::vector<std::uint8_t> bytes = tabletest::ReadBytes(path);
    // Byte 0 is the version; the rest of the header stays as it was. This refusal comes after the
    // file was opened, so the entry has to close it again, which the last check looks at.
    bytes[0] = 0x8B;
    tabletest::WriteBytes(path, bytes);
    EXPECT_EQ(TblFindOpenTable(path.c_str(), req, &t, &found), ErrMake(ERR_CLASS_FILE_DAMAGED, 7014));
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(gpstFileTable[1].usUseCount, 0);
    EXPECT_FALSE(gpstFileTable[1].hTableFile.IsOpen());
}

TEST_F(WorkAreas, MemoFilesFoundWithoutRegardToCase)
{
    const std::string path = MakeTable("UPPER.DBF", DBF_VERSION_DBT);
    tabletest::WriteBytes(dir_.File("upper.dbt"), std::vector<std::uint8_t>(512, 0));
    // A VFP table with a memo field but flag bit 0x02 clear (as python3-dbf writes them).
    const std::string vfp = MakeTable("v.dbf", DBF_VERSION_VFP);
    std::vector<std::uint8_t> bytes = tabletest::ReadBytes(vfp);
    // With the flag gone, the memo field in the field list is what is left to tell that a memo
    // file belongs to the table.
    bytes[DBF_OFS_TABLE_FLAGS] = 0;
    tabletest::WriteBytes(vfp, bytes);
    // The header takes 512 bytes, and 8 blocks of 64 bytes are also 512, so the next free block
    // lies right behind it: a memo file without memos.
    std::vector<std::uint8_t> fpt(512, 0);
    fpt[7] = 64;   // block size (big-endian u32 at 4)
    fpt[3] = 8;    // next free block
    tabletest::WriteBytes(dir_.File("V.FPT"), fpt);

    TBL_OPEN_REQUEST req;
    std::uint32_t t1 = 0, t2 = 0;
    bool found = false;
    ASSERT_EQ(TblFindOpenTable(path.c_str(), req, &t1, &found), 0u);
    EXPECT_EQ(gpstFileTable[t1].ucMemoType, TBL_MEMO_DBT);
    EXPECT_STREQ(gpstFileTable[t1].pszMemoFileName, dir_.File("upper.dbt").c_str());
    ASSERT_EQ(TblFindOpenTable(vfp.c_str(), req, &t2, &found), 0u);
    EXPECT_EQ(gpstFileTable[t2].ucMemoType, TBL_MEMO_FPT);
    EXPECT_STREQ(gpstFileTable[t2].pszMemoFileName, dir_.File("V.FPT").c_str());
    std::string out;
    // With no match the answer is false, but out is still filled: the table's path with the
    // extension as it was passed in.
    EXPECT_FALSE(TblFindCompanionFile(path, ".cdx", out));
    EXPECT_EQ(out, dir_.File("UPPER.cdx"));
    DbfCloseTable(t1);
    DbfCloseTable(t2);
}

TEST_F(WorkAreas, ReadOnlyFileOpensReadOnly)
{
    const std::string path = MakeTable("ro.dbf");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    TBL_OPEN_REQUEST req;
    std::uint32_t t = 0;
    bool found = false;
    // An open that wants to write a file it cannot write is refused (after
    // its retries); a read-only request falls back to reading.
    EXPECT_EQ(TblFindOpenTable(path.c_str(), req, &t, &found), ErrMake(ERR_CLASS_FILE_FIRST, 7013));
    EXPECT_EQ(gpstFileTable[1].usUseCount, 0);
    TBL_OPEN_REQUEST ro;
    ro.bReadOnly = true;
    ASSERT_EQ(TblFindOpenTable(path.c_str(), ro, &t, &found), 0u);
    EXPECT_EQ(gpstFileTable[t].ucReadOnly, 1);
    // The entry was opened read-only: a request to write is refused, a read-only one shares.
    std::uint32_t u = 0;
    // The same error as before, now from the open entry: what it was opened for decides about
    // later requests, just as with the locking mode.
    EXPECT_EQ(TblFindOpenTable(path.c_str(), req, &u, &found), ErrMake(ERR_CLASS_FILE_FIRST, 7013));
    EXPECT_EQ(TblFindOpenTable(path.c_str(), ro, &u, &found), 0u);
    EXPECT_EQ(u, t);
    // Two closes for the two read-only opens; the refused requests added no use.
    DbfCloseTable(t);
    DbfCloseTable(t);
}

TEST_F(WorkAreas, DeleteOnCloseRemovesTableAndMemo)
{
    const std::string path = MakeTable("tmp.dbf", DBF_VERSION_DBT);
    tabletest::WriteBytes(dir_.File("tmp.dbt"), std::vector<std::uint8_t>(512, 0));
    TBL_OPEN_REQUEST req;
    std::uint32_t t = 0, wa = 0;
    bool found = false;
    ASSERT_EQ(TblFindOpenTable(path.c_str(), req, &t, &found), 0u);
    ASSERT_EQ(TblAllocWorkArea(&wa), 0u);
    // TblFindOpenTable gives a table without a work area. The link is set by hand so that closing
    // the area also drops the table's one use, and with the last use the files go.
    gpstWorkAreaTable[wa].ulOpenTable = t;
    gpstFileTable[t].ucDeleteOnClose = 1;
    TblCloseWorkArea(wa);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_NE(::access(dir_.File("tmp.dbt").c_str(), F_OK), 0);
    EXPECT_EQ(gpstWorkAreaTable[wa].ucInUse, 0);
}

TEST(TblResolvePath, ClientPathForms)
{
    // TblResolvePath works on the caller's buffer, so each literal is copied into an array of full
    // path size first.
    struct Row { const char *in; INTERNAL_ERROR expected; };
    const Row rows[] = {
        {"\\\\server", ErrServer(7041)},
        {"\\\\server\\share", ErrServer(7041)},
        {"C:/data/x.dbf", ErrServer(7041)},    // '/' after the colon is kept: no drive path
        {"/tmp", 0},                           // Linux path inside a data root (the tests' temporary folder)
        {"/etc/passwd", ErrServer(7041)},      // Linux path outside every data root
        {"/", ErrServer(7041)},
        {"/tmp/../etc/passwd", ErrServer(7041)},
    };
    // The row with /tmp/../etc/passwd begins with an allowed root but leads out of it, so
    // comparing the start of the text as given would not be enough.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in);
        char path[TBL_MAX_PATH + 1];
        std::strcpy(path, r.in);
        EXPECT_EQ(TblResolvePath(path), r.expected);
    }
    char path[TBL_MAX_PATH + 1] = "/tmp";
    ASSERT_EQ(TblResolvePath(path), 0u);
    EXPECT_STREQ(path, "/tmp");
}
