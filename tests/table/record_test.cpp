// Record access on tables opened directly: reads for a connection and as
// stored, appends (exclusive, shared, cached), the JXB free-record chain,
// and appends that fail part-way.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/file_faults.h"
#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/record.h"
#include "table/work_area.h"
#include "table/write_back.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

constexpr INTERNAL_ERROR kCorrupt = ErrMake(ERR_CLASS_FILE_DAMAGED, 7016);

// Gives each test a fresh set of server tables and a user table of its own, so the table code runs
// without a server around it. Connections are plain indexes into users_, and tests reach a table
// through the work area number that Open returns.
class Records : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TblAllocateServerTables(8, 4, 64, false), 0u);
        // Lock waits end when the server is not running.
        gusServerState = SERVER_STATE_RUNNING;
        savedUsers_ = gpstUserTable;
        savedCount_ = gulUserTableEntries;
        // Connection numbers passed to Open index this vector, so they must stay below 4; the
        // tests use 1 and 2. The entries start zeroed, and the loop below fills what needs another
        // start value.
        users_.assign(4, USER_ENTRY{});
        for (USER_ENTRY &u : users_) {
            // The array is indexed by handle number. Open stores into slots 300 and 301, so the
            // start capacity must be above 301 for these tests. The memory comes from calloc and
            // is given back with free in TearDown.
            u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, 4));
            u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
            u.usHandleCount = USER_HANDLE_COUNT_START;
            u.usNextHandle = USER_NEXT_HANDLE_START;
            u.stTpsLog.lLogFile = -1;
        }
        // The global now points into the storage of users_. Growing the vector after this could
        // move that storage and leave the global pointing at freed memory.
        gpstUserTable = users_.data();
        gulUserTableEntries = std::uint32_t(users_.size());
    }
    void TearDown() override
    {
        // Caches, then locks and work areas, then the tables themselves: both loops index the
        // global arrays, so TblFreeServerTables has to come after them. Index 0 is skipped because
        // a table number or work area number of 0 stands for none.
        for (std::uint32_t i = 1; i < gulFileTableSize; ++i)
            if (gpstFileTable[i].pstRecordCache) TblFreeRecordCache(i, 0);
        for (std::uint32_t w = 1; w < gulWorkAreaTableSize; ++w)
            if (gpstWorkAreaTable[w].ucInUse) {
                // Owner, handle and table number are read from the work area entry, so the locks
                // are released while that entry is still filled in and before it is closed.
                LockReleaseWorkArea(gpstWorkAreaTable[w].ulOwner, gpstWorkAreaTable[w].usHandle,
                                    gpstWorkAreaTable[w].ulOpenTable);
                TblCloseWorkArea(w);
            }
        TblFreeServerTables();
        for (USER_ENTRY &u : users_) std::free(u.pulHandleArray);
        // Puts back the pointer found in SetUp; otherwise the global would outlive users_, which
        // is destroyed with the fixture.
        gpstUserTable = savedUsers_;
        gulUserTableEntries = savedCount_;
    }

    // Writes a table with no records: the header image followed directly by the end-of-file mark.
    // Later size checks build on this, since the first record starts on the byte the mark holds
    // here. The check is an EXPECT because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    std::string MakeDbf(const std::string &name, const std::vector<DBF_FIELD_SPEC> &fields)
    {
        const std::uint8_t date[3] = {124, 2, 3};
        std::vector<std::uint8_t> img;
        EXPECT_EQ(DbfBuildHeaderImage(DBF_VERSION_PLAIN, fields, date, img), 0u);
        img.push_back(DBF_EOF_MARK);
        const std::string path = dir_.File(name);
        tabletest::WriteBytes(path, img);
        return path;
    }
    // The autoincrement field makes each append consume a value from the header, starting at
    // nextAutoInc. No end-of-file mark is added, unlike in MakeDbf: a JXB file is exactly the
    // header plus its records.
    std::string MakeJxb(const std::string &name, std::uint32_t nextAutoInc = 1)
    {
        const std::string path = dir_.File(name);
        const auto img = tabletest::JxbImage({{JXB_CHARACTER, 12, 0, "name"}, {JXB_AUTOINC, 4, 0, "id"}}, JXB_FLAG_AUTOINC, 4, nextAutoInc);
        EXPECT_EQ(DbfCreateFile(path.c_str(), img.data(), std::uint32_t(img.size()), true), 0u);
        return path;
    }

    // Opens (or joins) the table for connection conn under handle h; returns the work area.
    std::uint32_t Open(std::uint32_t conn, std::uint16_t h, const std::string &path, bool jxb, bool shared,
                       std::uint8_t mode = LOCKING_CLIPPER)
    {
        TBL_OPEN_REQUEST rq;
        rq.ucKind = jxb ? 2 : 1;
        rq.bShared = shared;
        rq.ucLockingMode = mode;
        std::uint32_t table = 0;
        bool found = false;
        // A second open of the same path gets the number of the table that is already open, so two
        // connections then share one OPEN_TABLE with its record count and lock queue.
        EXPECT_EQ(TblFindOpenTable(path.c_str(), rq, &table, &found), 0u);
        std::uint32_t wa = 0;
        EXPECT_EQ(TblAllocWorkArea(&wa), 0u);
        WORK_AREA &w = gpstWorkAreaTable[wa];
        w.ulOpenTable = table;
        w.ulOwner = conn;
        w.usHandle = h;
        w.ucLockSharing = 1;
        // Ties the handle of this connection to the work area, next to the owner and handle stored
        // in the work area itself. The two directions must agree, and h must lie within the handle
        // array allocated in SetUp.
        users_[conn].pulHandleArray[h] = wa;
        return wa;
    }
    OPEN_TABLE &TableOfArea(std::uint32_t wa) { return gpstFileTable[gpstWorkAreaTable[wa].ulOpenTable]; }
    std::uint32_t TableNum(std::uint32_t wa) { return gpstWorkAreaTable[wa].ulOpenTable; }

    // Takes table and handle from the work area, so conn has to be the connection that opened it.
    // With keep false, the append lock of a shared table is given back before the call returns,
    // while the lock on the new record stays.
    INTERNAL_ERROR Append(std::uint32_t conn, std::uint32_t wa, TBL_APPEND_RESULT *r, bool keep = false)
    {
        const WORK_AREA &w = gpstWorkAreaTable[wa];
        return TblAppendRecord(conn, w.ulOpenTable, wa, 0, w.usHandle, keep, r);
    }

    TempDir dir_;
    std::vector<USER_ENTRY> users_;
    USER_ENTRY *savedUsers_ = nullptr;
    std::uint32_t savedCount_ = 0;
};

// Reads a four-byte header value from a file image in memory, so the tests compare what reached
// the disk and not the server's own counters. The image must reach at least four bytes past ofs.
std::uint32_t FileCount(const std::vector<std::uint8_t> &file, std::uint32_t ofs) { return plat::GetU32(&file[ofs]); }

// Limits the size of files this process may write (fault injection for
// appends that cannot complete); restores the old limit when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The default action of SIGXFSZ ends the process. Once it is ignored, a write beyond the
        // limit returns an error instead, which is what the append has to handle.
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit r = saved_;
        // Lowers the soft limit and keeps the hard one, because an unprivileged process may raise
        // its soft limit again up to the hard limit but cannot raise the hard limit back.
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the signal handler returns, so no write can meet the small
        // limit while the default action is in force.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    void (*old_)(int) = nullptr;
};

} // namespace

TEST_F(Records, ReadsOutsideTheTableAreRefused)
{
    const std::string path = MakeDbf("r.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    const std::uint32_t t = TableNum(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    std::vector<std::uint8_t> buf(TableOfArea(wa).ulRecordLength);
    EXPECT_EQ(DbfReadRecord(t, 1, buf.data(), nullptr, 1, 300, ' '), 0u);
    // Record 0, and count + 1 while the file has not grown.
    EXPECT_EQ(DbfReadRecord(t, 0, buf.data(), nullptr, 1, 300, ' '), ErrServer(7038));
    // The table has one record, so 2 is count + 1, the place where a record of another program
    // would appear. The read fails because the file holds nothing there;
    // ReadSeesRecordsAnotherProgramAppended covers the case where it does.
    EXPECT_EQ(DbfReadRecord(t, 2, buf.data(), nullptr, 1, 300, ' '), ErrServer(7038));
    // A write does not extend the table, even at count + 1; growing it is left to the append.
    // Reads report a server error for a bad number, writes an internal one.
    EXPECT_EQ(DbfWriteRecord(t, 2, buf.data()), ErrInternal(9041));
    EXPECT_EQ(DbfWriteBlankRecord(1, t, 0), ErrInternal(9041));
}

TEST_F(Records, ReadSeesRecordsAnotherProgramAppended)
{
    const std::string path = MakeDbf("grow.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    OPEN_TABLE &t = TableOfArea(wa);
    // Another program appends one record (its image, then the mark).
    auto file = tabletest::ReadBytes(path);
    // The new record takes the place of the old mark, so the mark comes off first and a new one
    // follows the record.
    file.pop_back();
    // Nine bytes: a blank delete flag for a live record, then the name padded to its width of 8.
    const std::string rec = " PEER    ";
    file.insert(file.end(), rec.begin(), rec.end());
    file.push_back(DBF_EOF_MARK);
    // The header count is still 0 here, so the read below cannot find the record through it. It
    // has to work from the length of the file and then raise the table's own count to 1.
    tabletest::WriteBytes(path, file);
    std::vector<std::uint8_t> buf(t.ulRecordLength);
    ASSERT_EQ(DbfReadRecord(TableNum(wa), 1, buf.data(), nullptr, 1, 300, ' '), 0u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), rec);
    EXPECT_EQ(t.ulRecordCount, 1u);
}

TEST_F(Records, ExclusiveAppendsKeepCountAndEndOfFileRightForDbfread)
{
    const std::string path = MakeDbf("x.dbf", {{"NAME", 'C', 8, 0}, {"QTY", 'N', 5, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, false);
    OPEN_TABLE &t = TableOfArea(wa);
    for (std::uint32_t i = 1; i <= 3; ++i) {
        TBL_APPEND_RESULT r;
        ASSERT_EQ(Append(1, wa, &r), 0u);
        EXPECT_EQ(r.ulRecord, i);
        // Not shared: neither an append lock nor a record lock is queued.
        EXPECT_FALSE(r.bAppendLockTaken);
        EXPECT_EQ(t.ulLockQueueHead, 0u);
        EXPECT_EQ(gpstWorkAreaTable[wa].ulRecordNum, i);
        EXPECT_EQ(gpstWorkAreaTable[wa].ucRecordBufferValid, 1);
        const auto file = tabletest::ReadBytes(path);
        // Records are 1 + 8 + 5 = 14 bytes, so the file grows by 14 per append while the single
        // mark moves along. Reading the file after each append shows that nothing waits in memory
        // when no record cache was set up.
        ASSERT_EQ(file.size(), t.ulHeaderLength + i * t.ulRecordLength + 1);
        EXPECT_EQ(file.back(), DBF_EOF_MARK);
        EXPECT_EQ(FileCount(file, DBF_OFS_RECORD_COUNT), i);
    }
    // Write a value into record 2 and read it back through the peer.
    std::vector<std::uint8_t> img(t.ulRecordLength);
    DbfBlankRecord(t, img.data(), t.ulRecordLength);
    // Byte 0 is the delete flag, so NAME covers bytes 1 to 8 and QTY bytes 9 to 13. The number is
    // right-aligned in its five characters.
    std::memcpy(&img[1], "SECOND", 6);
    std::memcpy(&img[9], "   42", 5);
    ASSERT_EQ(DbfWriteRecord(TableNum(wa), 2, img.data()), 0u);
    const std::string out = tabletest::RunPython(dir_.Path(), "import dbfread\n"
                                                               "for r in dbfread.DBF('x.dbf'):\n"
                                                               "    print(repr(r['NAME']), r['QTY'])\n");
    // Records 1 and 3 are still as the append left them: a blank character field reads as an empty
    // string and a blank number as None.
    EXPECT_EQ(out, "'' None\n'SECOND' 42\n'' None\n");
}

TEST_F(Records, SharedAppendsFromTwoConnectionsGetDistinctRecords)
{
    const std::string path = MakeDbf("s.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa1 = Open(1, 300, path, false, true, LOCKING_FOXPRO);
    const std::uint32_t wa2 = Open(2, 301, path, false, true, LOCKING_FOXPRO);
    ASSERT_EQ(TableNum(wa1), TableNum(wa2));
    OPEN_TABLE &t = TableOfArea(wa1);
    std::vector<std::uint32_t> got;
    // Three rounds of two appends: work area 1 gets records 1, 3 and 5, work area 2 gets 2, 4 and
    // 6. Both go through the same table entry, so the second connection sees the count the first
    // one has just raised.
    for (int i = 0; i < 3; ++i) {
        for (std::uint32_t wa : {wa1, wa2}) {
            const std::uint32_t conn = gpstWorkAreaTable[wa].ulOwner;
            TBL_APPEND_RESULT r;
            ASSERT_EQ(Append(conn, wa, &r), 0u);
            EXPECT_TRUE(r.bRecordLocked);
            got.push_back(r.ulRecord);
            // The append lock went back; the record lock of the new record stays.
            const std::uint32_t head = t.ulLockQueueHead;
            // The queue head is an index into the lock table, and 0 means an empty queue. A kept
            // append lock would show up at the head, as AppendLockKeptOnlyWhenAsked checks, so a
            // record lock there means it was released.
            ASSERT_NE(head, 0u);
            EXPECT_EQ(gpstLockTable[head].ucMode, LOCK_MODE_RECORD);
        }
    }
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    const auto file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, DBF_OFS_RECORD_COUNT), 6u);
    EXPECT_EQ(file.size(), t.ulHeaderLength + 6 * t.ulRecordLength + 1);
    EXPECT_EQ(file.back(), DBF_EOF_MARK);
}

TEST_F(Records, AppendLockKeptOnlyWhenAsked)
{
    const std::string path = MakeDbf("k.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r, true), 0u);
    ASSERT_TRUE(r.bAppendLockTaken);
    ASSERT_NE(t.ulLockQueueHead, 0u);
    // Both locks are held at this point, with the append lock at the head of the queue. Releasing
    // it by hand uncovers the record lock, which the append took as well and which outlasts the
    // append lock.
    EXPECT_EQ(gpstLockTable[t.ulLockQueueHead].ucMode, LOCK_MODE_APPEND);
    EXPECT_EQ(TblUnlockForAppend(1, TableNum(wa), 300), 0u);
    EXPECT_EQ(gpstLockTable[t.ulLockQueueHead].ucMode, LOCK_MODE_RECORD);
}

TEST_F(Records, CacheHoldsWhatFitsAndFlushesInBlocks)
{
    // 1000-byte records: 128 fit the cache block.
    const std::string path = MakeDbf("c.dbf", {{"A", 'C', 254, 0}, {"B", 'C', 254, 0}, {"C", 'C', 254, 0},
                                                {"D", 'C', 237, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, false);
    const std::uint32_t tn = TableNum(wa);
    OPEN_TABLE &t = TableOfArea(wa);
    // The widths add up as 1 + 3 * 254 + 237 = 1000, the leading 1 being the delete flag.
    ASSERT_EQ(t.ulRecordLength, 1000u);
    // The table is open exclusively, so it gets a cache with neither option asked. A shared table
    // does not, as DiscardedCacheLeavesTheFileAlone shows.
    ASSERT_EQ(TblAllocRecordCache(tn, false, false), 0u);
    ASSERT_NE(t.pstRecordCache, nullptr);
    EXPECT_EQ(t.ucNoTransaction, 1);
    const std::size_t emptySize = tabletest::ReadBytes(path).size();
    for (std::uint32_t i = 1; i <= 128; ++i) {
        TBL_APPEND_RESULT r;
        ASSERT_EQ(Append(1, wa, &r), 0u);
        ASSERT_EQ(r.ulRecord, i);
    }
    // All 128 appends stay in memory. The numbers they returned are already valid for reads and
    // writes, although the file still has no records.
    EXPECT_EQ(tabletest::ReadBytes(path).size(), emptySize);
    EXPECT_EQ(t.pstRecordCache->ulHeld, 128u);
    // A record in the cache is read and written there.
    std::vector<std::uint8_t> img(1000, ' ');
    std::memcpy(&img[1], "R100", 4);
    ASSERT_EQ(DbfWriteRecord(tn, 100, img.data()), 0u);
    std::vector<std::uint8_t> back(1000);
    ASSERT_EQ(DbfReadRecordRaw(tn, 100, back.data(), nullptr), 0u);
    EXPECT_EQ(back, img);
    TBL_APPEND_RESULT r;
    // There is no room for record 129, so the full block goes to disk first. ulBase then counts
    // the 128 records before the cache and ulHeld the one inside it, which puts record 129 in the
    // first slot.
    ASSERT_EQ(Append(1, wa, &r), 0u);
    EXPECT_EQ(r.ulRecord, 129u);
    EXPECT_EQ(t.pstRecordCache->ulBase, 128u);
    EXPECT_EQ(t.pstRecordCache->ulHeld, 1u);
    // The block starts on the old mark, hence the - 1, and the flush writes no new mark. Until the
    // cache is freed, the file ends with the last record byte.
    EXPECT_EQ(tabletest::ReadBytes(path).size(), emptySize - 1 + 128 * 1000);
    // Final flush at close: count and end-of-file byte; the peer reads all.
    ASSERT_EQ(TblFreeRecordCache(tn, 1), 0u);
    EXPECT_EQ(t.pstRecordCache, nullptr);
    const auto file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, DBF_OFS_RECORD_COUNT), 129u);
    EXPECT_EQ(file.size(), t.ulHeaderLength + 129 * 1000 + 1);
    EXPECT_EQ(file.back(), DBF_EOF_MARK);
    // Index 99 is record 100, which was changed while it was in the cache, so this also shows that
    // the flush wrote the changed image and not the blank one.
    const std::string out = tabletest::RunPython(dir_.Path(), "import dbfread\n"
                                                               "rs = list(dbfread.DBF('c.dbf'))\n"
                                                               "print(len(rs), rs[99]['A'])\n");
    EXPECT_EQ(out, "129 R100\n");
}

TEST_F(Records, DiscardedCacheLeavesTheFileAlone)
{
    const std::string path = MakeDbf("d.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    const std::uint32_t tn = TableNum(wa);
    // Shared and not private: no cache unless discard or private is asked.
    ASSERT_EQ(TblAllocRecordCache(tn, false, false), 0u);
    // The call succeeds without making a cache, so a return of 0 does not mean there is one; the
    // pointer has to be checked.
    EXPECT_EQ(TableOfArea(wa).pstRecordCache, nullptr);
    ASSERT_EQ(TblAllocRecordCache(tn, true, false), 0u);
    ASSERT_NE(TableOfArea(wa).pstRecordCache, nullptr);
    const auto before = tabletest::ReadBytes(path);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    EXPECT_EQ(r.ulRecord, 1u);
    // The second argument is the same as in the flushing test above. What differs is the discard
    // option given at allocation, and that decides that the held record is dropped.
    ASSERT_EQ(TblFreeRecordCache(tn, 1), 0u);
    EXPECT_EQ(tabletest::ReadBytes(path), before);
    // The append had raised the count to 1. It has to drop again with the cache, or record 1 would
    // count as present without having any bytes in the file.
    EXPECT_EQ(TableOfArea(wa).ulRecordCount, 0u);
}

TEST_F(Records, JxbAppendHandsOutAutoIncAndMarksTheRecordDeleted)
{
    const std::string path = MakeJxb("a.jxb", 5);
    const std::uint32_t wa = Open(1, 300, path, true, true);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    EXPECT_EQ(r.ulRecord, 1u);
    EXPECT_EQ(r.ulAutoInc, 5u);
    EXPECT_EQ(gpstWorkAreaTable[wa].ulPendingAutoInc, 5u);
    const auto file = tabletest::ReadBytes(path);
    // The header holds the next value to hand out: it was 5, the append took 5, and 6 is stored
    // for the next one.
    EXPECT_EQ(FileCount(file, JXB_OFS_NEXT_AUTOINC), 6u);
    EXPECT_EQ(FileCount(file, JXB_OFS_RECORD_COUNT), 1u);
    ASSERT_EQ(file.size(), t.ulHeaderLength + t.ulRecordLength);
    const std::uint8_t *rec = &file[t.ulHeaderLength];
    // The record is in the file but stays deleted until a write gives it a live status, so an
    // append that is not followed by a write does not leave a live blank record.
    EXPECT_EQ(rec[0], JXB_STATUS_DELETED);
    EXPECT_EQ(plat::GetU32(rec + t.ulAutoIncOffset), 5u);
}

TEST_F(Records, BrokenFreeChainIsEmptiedAndTheAppendGoesToTheEnd)
{
    const std::string path = MakeJxb("b.jxb");
    const std::uint32_t wa = Open(1, 300, path, true, false);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    // Count 0 while the first free record is set.
    t.ulFirstFreeRecord = 1;
    t.ulFreeRecordCount = 0;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    // A reuse would have returned 1. The append gives up the chain, clears its head and takes
    // count + 1 instead.
    EXPECT_EQ(r.ulRecord, 2u);
    EXPECT_EQ(t.ulFirstFreeRecord, 0u);
    const auto file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, JXB_OFS_FIRST_FREE), 0u);
    EXPECT_EQ(FileCount(file, JXB_OFS_FREE_COUNT), 0u);
    EXPECT_EQ(FileCount(file, JXB_OFS_RECORD_COUNT), 2u);
}

TEST_F(Records, ChainOfRecordsThatAreNotDeletedIsBroken)
{
    const std::string path = MakeJxb("nd.jxb");
    const std::uint32_t wa = Open(1, 300, path, true, false);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    ASSERT_EQ(TblPushFreeRecord(TableNum(wa), 1, 1), 0u);
    // The work area wrote the record back: it is live now, so reusing it would lose it.
    std::vector<std::uint8_t> img(t.ulRecordLength, ' ');
    // Status 0 replaces the deleted status while the chain still names record 1 as its head. The
    // next append must look at the record's status before taking it, and then drops the chain.
    img[0] = 0;
    ASSERT_EQ(DbfWriteRecord(TableNum(wa), 1, img.data()), 0u);
    ASSERT_EQ(Append(1, wa, &r), 0u);
    EXPECT_EQ(r.ulRecord, 2u);
    EXPECT_EQ(t.ulFreeRecordCount, 0u);
}

TEST_F(Records, FreeChainReusesRecycledRecords)
{
    const std::string path = MakeJxb("f.jxb");
    const std::uint32_t wa = Open(1, 300, path, true, true);
    const std::uint32_t tn = TableNum(wa);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(1, wa, &r), 0u);
    // Recycling the appended record 2 puts it on the chain and drops its lock.
    ASSERT_EQ(TblRecycleRecord(1, tn, 300, 2), 0u);
    EXPECT_EQ(t.ulFirstFreeRecord, 2u);
    EXPECT_EQ(t.ulFreeRecordCount, 1u);
    // Pushing the head again changes nothing.
    ASSERT_EQ(TblPushFreeRecord(tn, 2, 1), 0u);
    EXPECT_EQ(t.ulFreeRecordCount, 1u);
    ASSERT_EQ(TblPushFreeRecord(tn, 3, 1), 0u);
    // The table has three records, so 4 is outside it and cannot go on the chain.
    EXPECT_EQ(TblPushFreeRecord(tn, 4, 1), ErrInternal(9041));
    auto file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, JXB_OFS_FIRST_FREE), 3u);
    EXPECT_EQ(FileCount(file, JXB_OFS_FREE_COUNT), 2u);
    // Record 3 starts two record lengths after the header, and its link to the next free record
    // follows the status byte. The chain in the file is therefore 3, then 2.
    EXPECT_EQ(plat::GetU32(&file[t.ulHeaderLength + 2 * t.ulRecordLength + 1]), 2u);
    // Appends take 3, then 2, then go to the end; the count grows only then.
    for (std::uint32_t want : {3u, 2u, 4u}) {
        ASSERT_EQ(Append(1, wa, &r), 0u);
        EXPECT_EQ(r.ulRecord, want);
    }
    file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, JXB_OFS_RECORD_COUNT), 4u);
    EXPECT_EQ(FileCount(file, JXB_OFS_FREE_COUNT), 0u);
    // Six appends took the values 1 to 6. A reused record gets a new value like any other, so
    // reuse does not save numbers.
    EXPECT_EQ(FileCount(file, JXB_OFS_NEXT_AUTOINC), 7u);
}

TEST_F(Records, FailedAppendLeavesCountAndEndOfFileAsTheyWere)
{
    const std::string path = MakeDbf("fail.dbf", {{"NAME", 'C', 20, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    const auto before = tabletest::ReadBytes(path);
    // No room for the new record at all, and room for only half of it.
    for (rlim_t extra : {rlim_t(0), rlim_t(10)}) {
        {
            // Records are 21 bytes and the new one starts on the old mark, at size - 1. With 10
            // extra bytes, 11 of the 21 lie below the limit, so a partly written record has to be
            // undone.
            FileSizeLimit limit(before.size() + extra);
            EXPECT_EQ(Append(1, wa, &r), ErrServer(7009)) << extra;
        }
        EXPECT_EQ(t.ulRecordCount, 1u);
        // The whole image is compared, so the mark must be back in its place and the file cut to
        // its old length, besides the count being unchanged.
        EXPECT_EQ(tabletest::ReadBytes(path), before) << extra;
        // No lock of the failed append stays behind: only record 1's.
        ASSERT_NE(t.ulLockQueueHead, 0u);
        // A single entry for record 1 remains: the failed append must give back both the append
        // lock and any lock on record 2, or later appends could be held up by a record that does
        // not exist.
        EXPECT_EQ(gpstLockTable[t.ulLockQueueHead].ulNext, 0u);
        EXPECT_EQ(gpstLockTable[t.ulLockQueueHead].ulTarget, 1u);
    }
    ASSERT_EQ(Append(1, wa, &r), 0u);
    EXPECT_EQ(r.ulRecord, 2u);
    const auto file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, DBF_OFS_RECORD_COUNT), 2u);
    EXPECT_EQ(file.size(), t.ulHeaderLength + 2 * t.ulRecordLength + 1);
}

TEST_F(Records, FailedJxbReuseGoesBackOnTheChain)
{
    const std::string path = MakeJxb("fr.jxb");
    const std::uint32_t wa = Open(1, 300, path, true, false);
    const std::uint32_t tn = TableNum(wa);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    ASSERT_EQ(Append(1, wa, &r), 0u);
    ASSERT_EQ(TblPushFreeRecord(tn, 1, 1), 0u);
    // Each write of the append fails in turn: an append that fails after
    // taking record 1 from the chain must put it back.
    int failed = 0;
    // The n-th write to this file fails in round n. The rounds end when the fault did not fire,
    // which means the append needed fewer than n writes and ran through. A failed round must
    // restore the chain fully, since the next round starts from what it left.
    for (std::uint64_t n = 1; n <= 8; ++n) {
        plat::FileFaultSetPathFilter("fr.jxb");
        plat::FileFault f;
        f.call = plat::FileCall::kWrite;
        f.nth = n;
        plat::FileFaultArm(f);
        INTERNAL_ERROR e = Append(1, wa, &r);
        bool fired = plat::FileFaultFired();
        plat::FileFaultDisarm();
        plat::FileFaultSetPathFilter("");
        if (!fired) {
            EXPECT_EQ(e, 0u);
            break;
        }
        EXPECT_NE(e, 0u) << n;
        ++failed;
        EXPECT_EQ(t.ulFirstFreeRecord, 1u) << n;
        EXPECT_EQ(t.ulFreeRecordCount, 1u) << n;
        // The count stays at 2, so a failed reuse does not turn into an append at the end of the
        // table either.
        EXPECT_EQ(t.ulRecordCount, 2u) << n;
    }
    // Without at least one fired fault the loop would pass without having tested the way back onto
    // the chain.
    EXPECT_GE(failed, 1);
}

TEST_F(Records, ReadAheadReadsRunsWithinTheTable)
{
    const std::string path = MakeDbf("ra.dbf", {{"N", 'C', 3, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, false);
    const std::uint32_t tn = TableNum(wa);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(Append(1, wa, &r), 0u);
        // Four record bytes, the delete flag and three digits, plus the terminator that snprintf
        // adds. The write takes the record length of 4, so the terminator stays out of the file.
        char img[5];
        std::snprintf(img, sizeof img, " %03d", i);
        ASSERT_EQ(DbfWriteRecord(tn, std::uint32_t(i), reinterpret_cast<std::uint8_t *>(img)), 0u);
    }
    std::vector<std::uint8_t> blockBuf(4 * t.ulRecordLength);
    std::uint8_t rec[4];
    struct Case {
        std::int32_t dir;
        std::uint32_t record, first, last;
    } cases[] = {{1, 2, 2, 5}, {1, 9, 9, 10}, {-1, 6, 3, 6}, {-1, 2, 1, 2}};
    for (const Case &c : cases) {
        READ_AHEAD_BLOCK b{0, 0, 4, c.dir, blockBuf.data(), 5};
        ASSERT_EQ(DbfReadRecordRaw(tn, c.record, rec, &b), 0u);
        EXPECT_EQ(b.ulFirst, c.first) << c.record;
        EXPECT_EQ(b.ulLast, c.last) << c.record;
        char want[5];
        std::snprintf(want, sizeof want, " %03u", c.record);
        EXPECT_EQ(std::memcmp(rec, want, 4), 0);
        // The other end of the run is served from the block.
        const std::uint32_t other = c.dir > 0 ? c.last : c.first;
        ASSERT_EQ(DbfReadRecordRaw(tn, other, rec, &b), 0u);
        std::snprintf(want, sizeof want, " %03u", other);
        EXPECT_EQ(std::memcmp(rec, want, 4), 0);
    }
}

TEST_F(Records, StaleTransactionMarkDoesNotHideTheRecord)
{
    const std::string path = MakeJxb("m.jxb");
    const std::uint32_t wa = Open(1, 300, path, true, false);
    const std::uint32_t tn = TableNum(wa);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    std::vector<std::uint8_t> img(t.ulRecordLength, ' ');
    // The status alone suggests a change by a transaction. The read has to check that a
    // transaction really lists the record before it treats it differently, and here none does.
    img[0] = JXB_STATUS_TPS_CHANGED;
    std::memcpy(&img[5], "MARKED", 6);
    ASSERT_EQ(DbfWriteRecord(tn, 1, img.data()), 0u);
    // No transaction has the record in its visibility list: read as stored.
    std::vector<std::uint8_t> back(t.ulRecordLength);
    ASSERT_EQ(DbfReadRecord(tn, 1, back.data(), nullptr, 1, 300, ' '), 0u);
    // The comparison includes the status byte, so the mark itself is also returned as stored.
    EXPECT_EQ(back, img);
}

TEST_F(Records, MemoReferencesAreRecognised)
{
    const std::string path = MakeDbf("mm.dbf", {{"NAME", 'C', 4, 0}, {"NOTE", 'M', 10, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, false);
    const OPEN_TABLE &t = TableOfArea(wa);
    struct Case {
        const char *field;
        bool has;
    } cases[] = {{"          ", false}, {"0000000000", false}, {"         7", true}, {"0000000012", true}};
    for (const Case &c : cases) {
        std::vector<std::uint8_t> img(t.ulRecordLength, ' ');
        std::memcpy(&img[5], c.field, 10);
        EXPECT_EQ(TblRecordHasMemoValues(t, img.data()), c.has) << c.field;
    }
}

// A write-back rewrites the header count: a count another program's append
// raised in the meantime stays, so its record is not hidden from readers
// that go by the header (the server's own count is still the older one).
TEST_F(Records, WriteBackKeepsTheCountAnotherProgramsAppendRaised)
{
    const std::string path = MakeDbf("peer.dbf", {{"NAME", 'C', 8, 0}});
    const std::uint32_t wa = Open(1, 300, path, false, true);
    OPEN_TABLE &t = TableOfArea(wa);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(Append(1, wa, &r), 0u);
    ASSERT_EQ(r.ulRecord, 1u);
    // The other program appends record 2 as xBase programs do: the record,
    // the mark, then the header count.
    auto file = tabletest::ReadBytes(path);
    file.pop_back();
    const std::string peer = " PEER    ";
    file.insert(file.end(), peer.begin(), peer.end());
    file.push_back(DBF_EOF_MARK);
    plat::PutU32(&file[DBF_OFS_RECORD_COUNT], 2);
    tabletest::WriteBytes(path, file);
    // Nothing has looked at the file since the other program wrote it, so the server still counts
    // 1 while the header says 2. The write-back below starts from this difference.
    ASSERT_EQ(t.ulRecordCount, 1u);

    std::vector<std::uint8_t> img(t.ulRecordLength, ' ');
    std::memcpy(&img[1], "OURS", 4);
    ASSERT_EQ(MoveWriteRecord(TableNum(wa), 1, img.data()), 0u);
    EXPECT_EQ(FileCount(tabletest::ReadBytes(path), DBF_OFS_RECORD_COUNT), 2u);
    EXPECT_EQ(tabletest::RunPython(dir_.Path(), "import dbfread\n"
                                                "for r in dbfread.DBF('peer.dbf'): print(r['NAME'])\n"),
              "OURS\nPEER\n");
    // Our next append counts the peer's record and writes the new count.
    ASSERT_EQ(Append(1, wa, &r), 0u);
    // Going by the server's own count would give 2 and overwrite the other program's record.
    EXPECT_EQ(r.ulRecord, 3u);
    file = tabletest::ReadBytes(path);
    EXPECT_EQ(FileCount(file, DBF_OFS_RECORD_COUNT), 3u);
    EXPECT_EQ(file.size(), t.ulHeaderLength + 3 * t.ulRecordLength + 1);
    EXPECT_EQ(file.back(), DBF_EOF_MARK);
}

// Model: two work areas append to one shared table, write records of their
// own and of each other's appends, rewrite the header and the mark, in a
// random order; the image a write-back starts from (known from the
// append while nothing has written the file since) is always the file's.
TEST_F(Records, StoredImageForAWriteBackIsAlwaysTheFilesOwn)
{
    const std::string path = MakeDbf("model.dbf", {{"NAME", 'C', 6, 0}, {"QTY", 'I', 4, 0}});
    const std::uint32_t was[2] = {Open(1, 300, path, false, true), Open(2, 301, path, false, true)};
    const std::uint32_t tn = TableNum(was[0]);
    OPEN_TABLE &t = TableOfArea(was[0]);
    // The seed is fixed and the generator's output is defined by the C++ standard, so a failing
    // step number leads to the same sequence of operations on the next run.
    std::mt19937 rng(20261217);
    std::vector<std::uint8_t> known(t.ulRecordLength), raw(t.ulRecordLength), img(t.ulRecordLength);
    int fromAppend = 0;
    for (int step = 0; step < 400; ++step) {
        const std::uint32_t wa = was[rng() % 2];
        const std::uint32_t conn = gpstWorkAreaTable[wa].ulOwner;
        const std::uint16_t h = gpstWorkAreaTable[wa].usHandle;
        const unsigned op = rng() % 6;
        // About a third of the steps append. An empty table forces an append too, because the
        // other branches pick a record with a remainder by the count, which must not be 0.
        if (op <= 1 || t.ulRecordCount == 0) {
            TBL_APPEND_RESULT r;
            ASSERT_EQ(Append(conn, wa, &r), 0u) << step;
            std::uint32_t rec[1] = {r.ulRecord};
            ASSERT_EQ(LockReleaseLocks(conn, h, tn, LOCK_MODE_RECORD, 1, rec), 0u);   // keeps the lock table small
        } else if (op <= 3) {
            // Either work area writes a record, often the other's fresh append.
            const std::uint32_t other = gpstWorkAreaTable[was[0] == wa ? was[1] : was[0]].ulBlankAppend;
            // Operation 2 aims at the other work area's last blank append when there is one, the
            // case where a remembered image would go stale. Otherwise a record from 1 to the count
            // is picked.
            const std::uint32_t n = op == 2 && other ? other : 1 + std::uint32_t(rng() % t.ulRecordCount);
            DbfBlankRecord(t, img.data(), t.ulRecordLength);
            img[0] = rng() % 2 ? '*' : ' ';
            img[1 + rng() % 6] = std::uint8_t('A' + rng() % 26);
            ASSERT_EQ(MoveWriteRecord(tn, n, img.data()), 0u) << step;
        } else if (op == 4) {
            // This and the mark rewrite below change the file without touching a record, so the
            // remembered image may no longer be relied on although its bytes would still match.
            ASSERT_EQ(DbfWriteHeader(tn, TBL_HEADER_COUNT, t.ulRecordCount), 0u) << step;
        } else {
            ASSERT_EQ(DbfWriteEof(t, false), 0u) << step;
        }
        // Both work areas are checked after each step, not just the one that acted, because a
        // write through one must also end what the other knows from its append.
        for (const std::uint32_t w : was) {
            const std::uint32_t n = gpstWorkAreaTable[w].ulBlankAppend ? gpstWorkAreaTable[w].ulBlankAppend
                                                                      : 1 + std::uint32_t(rng() % t.ulRecordCount);
            // A matching stamp means the file has not been written since this work area's append,
            // so the image can come from the append itself. These hits are counted for the check
            // at the end.
            if (gpstWorkAreaTable[w].ulBlankAppend &&
                gpstWorkAreaTable[w].ullBlankAppendStamp == plat::FileChangeStamp(t.hTableFile))
                ++fromAppend;
            ASSERT_EQ(TblReadRecordForWrite(tn, w, n, known.data()), 0u) << step;
            // The raw read is the reference: it gives the record as stored, and the image a
            // write-back would start from must equal it byte for byte.
            ASSERT_EQ(DbfReadRecordRaw(tn, n, raw.data(), nullptr), 0u) << step;
            ASSERT_EQ(known, raw) << "step " << step << ", work area " << w << ", record " << n;
        }
    }
    // The model also ran the case it is about.
    EXPECT_GT(fromAppend, 20);
}
