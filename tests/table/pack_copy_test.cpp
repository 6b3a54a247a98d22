// Copying between tables (exact and by column names) and the pack and zap
// of tables, checked record by record and by an outside DBF reader.
#include "move_fixture.h"
#include "table/locks.h"
#include "table/pack.h"
#include "table/table_copy.h"

using movetest::MoveFixture;

namespace {

constexpr std::uint32_t kConn = 1;
// Both handles belong to the same connection and index its handle array, so they must differ and
// stay below the capacity the fixture allocates.
constexpr std::uint16_t kSource = 300, kTarget = 301;

// Drives copy, pack and zap through their request entry points. Each helper fills a raw request
// header, calls the function, and reads the answer from the same header, since the reply
// overwrites the request. Names then reads the table back record by record, so the results are
// checked against the file's content and not just the reply.
class PackCopy : public MoveFixture {
protected:
    INTERNAL_ERROR CopyRequest(std::uint16_t flags, std::uint16_t target = kTarget, std::uint16_t source = kSource,
                               std::uint32_t *pulLast = nullptr)
    {
        REQUEST_HEADER h = Header(73);
        plat::PutU16(h.aucBytes + 1, target);
        plat::PutU16(h.aucBytes + 3, source);
        plat::PutU16(h.aucBytes + 5, flags);
        plat::PutU16(h.aucBytes + 7, 0xFFFF);
        plat::PutU16(h.aucBytes + 9, 0xFFFF);
        h.aucBytes[11] = ' ';
        // The answer replaces the request in h: the error code at offset 0 and the last record
        // number at offset 4. The 8-byte reply length is expected for refusals as well as for
        // successful copies.
        CopyTableContents(kConn, &h);
        EXPECT_EQ(users_[kConn].usReplyHeaderLength, 8);
        if (pulLast) *pulLast = plat::GetU32(h.aucBytes + 4);
        return plat::GetU32(h.aucBytes);
    }
    std::vector<std::string> Names(std::uint32_t t)
    {
        std::vector<std::string> out;
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        for (std::uint32_t r = 1; r <= gpstFileTable[t].ulRecordCount; ++r) {
            // The raw read returns deleted records too; they are listed with a leading "*" so that
            // a test can tell a record kept as deleted from one that is gone.
            EXPECT_EQ(DbfReadRecordRaw(t, r, rec.data(), nullptr), 0u);
            out.push_back((TblIsRecordDeleted(rec[0], gpstFileTable[t].ucTableType) ? "*" : "") + NameOf(t, rec.data()));
        }
        return out;
    }
    INTERNAL_ERROR Request(std::uint8_t code, std::uint16_t handle, void (*fn)(std::uint32_t, REQUEST_HEADER *))
    {
        // Enough for pack and zap, whose only request field set here is the handle. The function
        // pointer and the code are passed separately and must belong together.
        REQUEST_HEADER h = Header(code);
        plat::PutU16(h.aucBytes + 1, handle);
        fn(kConn, &h);
        return plat::GetU32(h.aucBytes);
    }
};

} // namespace

TEST_F(PackCopy, ExactCopyDbfAndJxbRecordByRecord)
{
    for (bool jxb : {false, true}) {
        const std::uint32_t ws = Open(jxb ? MakeJxb("s.jxb") : MakeDbf("s.dbf"), kConn, kSource, jxb);
        const std::uint32_t wt = Open(jxb ? MakeJxb("t.jxb") : MakeDbf("t.dbf"), kConn, kTarget, jxb);
        // Record numbers start at 1, so R0 to R3 land in records 1 to 4 and deleting record 3
        // below marks R2.
        for (int i = 0; i < 4; ++i) Add(ws, kConn, kSource, "R" + std::to_string(i), i);
        Delete(ws, kConn, kSource, 3);
        ConnSetHidesDeleted(kConn, false);
        std::uint32_t last = 0;
        ASSERT_EQ(CopyRequest(CPY_FLAG_EXACT, kTarget, kSource, &last), 0u) << jxb;
        const std::uint32_t ts = TableOf(ws), tt = TableOf(wt);
        // DBF copies its deleted record (shown); JXB deleted records are never visible.
        const std::vector<std::string> want = jxb ? std::vector<std::string>{"R0", "R1", "R3"}
                                                  : std::vector<std::string>{"R0", "R1", "*R2", "R3"};
        EXPECT_EQ(Names(tt), want) << jxb;
        // The number reported is the target's last record: 4 for the DBF, which keeps *R2, and 3
        // for the JXB, where R3 moves up to record 3.
        EXPECT_EQ(last, want.size());
        std::vector<std::uint8_t> a(gpstFileTable[ts].ulRecordLength), b(a.size());
        // Record 2 holds R1 on both sides in either format because nothing before it is dropped.
        // Record 3 would not do, as the JXB target has R3 there.
        ASSERT_EQ(DbfReadRecordRaw(ts, 2, a.data(), nullptr), 0u);
        ASSERT_EQ(DbfReadRecordRaw(tt, 2, b.data(), nullptr), 0u);
        EXPECT_EQ(a, b);
        EXPECT_EQ(gpstWorkAreaTable[ws].ulRecordNum, 0u);   // past the last source record
        // The source gave out four autoinc values but only three records were copied, so the
        // counter has to be carried over; counting the copied records would leave it behind.
        if (jxb) {
            EXPECT_EQ(gpstFileTable[tt].ulNextAutoInc, gpstFileTable[ts].ulNextAutoInc);
        }
        TblCloseWorkArea(ws);
        TblCloseWorkArea(wt);
        // The second pass opens its JXB tables under the same two handles, so the slots must not
        // go on naming the work areas just closed.
        users_[kConn].pulHandleArray[kSource] = users_[kConn].pulHandleArray[kTarget] = 0;
    }
}

TEST_F(PackCopy, CopyByNamesAndRefusals)
{
    const std::uint32_t ws = Open(MakeDbf("s.dbf"), kConn, kSource, false);
    // Target: QTY first, NAME narrower, and an extra column.
    const std::uint32_t wt = Open(MakeDbf("t.dbf", {{"QTY", 'N', 4, 0}, {"name", 'C', 3, 0}, {"EXTRA", 'C', 6, 0}}),
                                  kConn, kTarget, false);
    Add(ws, kConn, kSource, "LONGNAME", 42);
    ConnSetHidesDeleted(kConn, true);
    ASSERT_EQ(CopyRequest(0), 0u);
    const std::uint32_t tt = TableOf(wt);
    std::vector<std::uint8_t> rec(gpstFileTable[tt].ulRecordLength);
    ASSERT_EQ(DbfReadRecordRaw(tt, 1, rec.data(), nullptr), 0u);
    // One status blank, QTY as "  42", NAME cut to "LON", then six blanks for EXTRA, which has no
    // source column: 1 + 4 + 3 + 6 = 14 bytes. The match of "name" with NAME shows that case is
    // ignored.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data()), rec.size()), "   42LON      ");

    // The source record is 1 + 8 + 4 = 13 bytes long and the target's is 14.
    EXPECT_EQ(CopyRequest(CPY_FLAG_EXACT), ErrInternal(9021));        // record lengths differ
    EXPECT_EQ(CopyRequest(0, kSource, kSource), ErrServer(7052));     // same table
    EXPECT_EQ(CopyRequest(0, 0, kSource), ErrInternal(9012));
    const std::uint32_t wj = Open(MakeJxb("j.jxb"), kConn, 302, true);
    // A DBF source and a JXB target sharing a column name: types never pair.
    EXPECT_EQ(CopyRequest(0, 302, kSource), ErrServer(7054));
    EXPECT_EQ(gpstFileTable[TableOf(wj)].ulRecordCount, 0u);
    gpstWorkAreaTable[wt].aulIndex[4] = 1;          // an order open in the target
    EXPECT_EQ(CopyRequest(0), ErrInternal(9086));
    // No real index stands behind the 1 set above, so the slot is cleared before TearDown closes
    // the work area.
    gpstWorkAreaTable[wt].aulIndex[4] = 0;
}

TEST_F(PackCopy, CopyNamePairsOfDifferentTypesAreRefusedBeforeAnyRecord)
{
    const std::uint32_t ws = Open(MakeDbf("s.dbf"), kConn, kSource, false);
    const std::uint32_t wt = Open(MakeDbf("t.dbf", {{"NAME", 'N', 8, 0}}), kConn, kTarget, false);
    Add(ws, kConn, kSource, "X", 1);
    // NAME is character in the source and numeric in the target. A narrower column of the same
    // type is accepted in the test above; a different type refuses the whole copy, and the count
    // of 0 shows that no record was appended first.
    EXPECT_EQ(CopyRequest(0), ErrServer(7054));
    EXPECT_EQ(gpstFileTable[TableOf(wt)].ulRecordCount, 0u);
}

TEST_F(PackCopy, PackDbfKeepsRecordsInOrderAndPeerReadsThem)
{
    const std::string path = MakeDbf("p.dbf");
    const std::uint32_t wa = Open(path, kConn, kSource, false);
    for (int i = 0; i < 6; ++i) Add(wa, kConn, kSource, "N" + std::to_string(i), i);
    // Records 1 and 4 hold N0 and N3. Removing the first record and one in the middle makes every
    // survivor move, so a wrong order or a skipped record would show.
    Delete(wa, kConn, kSource, 1);
    Delete(wa, kConn, kSource, 4);
    const std::uint32_t t = TableOf(wa);
    ASSERT_EQ(Request(4, kSource, RddPack), 0u);
    // The reply data is the table's new header; the record count is at offset 4 in it.
    EXPECT_EQ(users_[kConn].ulDataLength, DBF_HEADER_SIZE);
    EXPECT_EQ(plat::GetU32(users_[kConn].pucDataBuffer + 4), 4u);
    EXPECT_EQ(Names(t), (std::vector<std::string>{"N1", "N2", "N4", "N5"}));
    EXPECT_NE(tabletest::ReadBytes(path).back(), 0);
    // The file must have shrunk to the header, four records and the single end mark. The check
    // before this one makes sure that the last byte isn't a zero.
    EXPECT_EQ(tabletest::ReadBytes(path).size(), gpstFileTable[t].ulHeaderLength + 4 * gpstFileTable[t].ulRecordLength + 1u);
    // No p.dbf.pck may be left beside the table once the pack has answered.
    EXPECT_EQ(plat::GetFileAttributes(path + ".pck"), plat::kInvalidFileAttributes);
    // The table keeps working on the new file.
    Add(wa, kConn, kSource, "AFTER", 9);
    // Closed before the outside reader opens the file, so that the appended record and its count
    // are read as the server leaves them.
    TblCloseWorkArea(wa);
    const std::string out = tabletest::RunPython(dir_.Path(),
        "import dbfread\n"
        "t = dbfread.DBF('p.dbf', load=True)\n"
        "print(' '.join(r['NAME'] for r in t.records), len(t.deleted))\n");
    // Four packed records plus the new one, and 0 deleted: the marked records are physically gone,
    // not just hidden.
    EXPECT_EQ(out, "N1 N2 N4 N5 AFTER 0\n");
}

TEST_F(PackCopy, PackAndZapJxb)
{
    const std::string path = MakeJxb("p.jxb");
    const std::uint32_t wa = Open(path, kConn, kSource, true);
    for (int i = 0; i < 5; ++i) Add(wa, kConn, kSource, "J" + std::to_string(i), i);
    Delete(wa, kConn, kSource, 2);
    const std::uint32_t t = TableOf(wa);
    // The reference is used again after the pack and the zap, so both must leave the table in the
    // same gpstFileTable entry.
    OPEN_TABLE &ot = gpstFileTable[t];
    ASSERT_EQ(ot.ulFreeRecordCount, 1u);
    ASSERT_EQ(Request(4, kSource, RddPack), 0u);
    EXPECT_EQ(users_[kConn].ulDataLength, JXB_HEADER_SIZE);
    EXPECT_EQ(Names(t), (std::vector<std::string>{"J0", "J2", "J3", "J4"}));
    // The pack drops the recycled record itself, so the free list has to be empty both in memory
    // and in the file; an old first-free number would point at a record that now holds live data.
    EXPECT_EQ(ot.ulFreeRecordCount, 0u);
    const std::vector<std::uint8_t> file = tabletest::ReadBytes(path);
    EXPECT_EQ(plat::GetU32(&file[JXB_OFS_RECORD_COUNT]), 4u);
    EXPECT_EQ(plat::GetU32(&file[JXB_OFS_FIRST_FREE]), 0u);
    // Unlike the DBF above, a JXB has no end mark after its last record, hence no extra byte.
    EXPECT_EQ(file.size(), ot.ulHeaderLength + 4u * ot.ulRecordLength);

    ASSERT_EQ(Request(5, kSource, RddZap), 0u);
    EXPECT_EQ(ot.ulRecordCount, 0u);
    // Zap starts the autoinc values over as well as the records. The append below confirms it by
    // getting record 1 and value 1.
    EXPECT_EQ(ot.ulNextAutoInc, 1u);
    EXPECT_EQ(tabletest::ReadBytes(path).size(), ot.ulHeaderLength);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kSource, false, &r), 0u);
    EXPECT_EQ(r.ulRecord, 1u);
    EXPECT_EQ(r.ulAutoInc, 1u);
}

TEST_F(PackCopy, PackRefusals)
{
    const std::string path = MakeDbf("r.dbf");
    const std::uint32_t wa = Open(path, kConn, kSource, false, true);
    Add(wa, kConn, kSource, "A", 1);
    LockReleaseRecordLocks(kConn, kSource, TableOf(wa));   // the append's record lock
    // A second work area on the same table: not unshared.
    const std::uint32_t wb = Open(path, kConn, kTarget, false, true);
    // From here each condition is set up alone and undone before the next, so every error code can
    // be tied to a single cause.
    EXPECT_EQ(Request(4, kSource, RddPack), ErrInternal(9042));
    EXPECT_EQ(Request(5, kSource, RddZap), ErrInternal(9042));
    TblCloseWorkArea(wb);
    users_[kConn].pulHandleArray[kTarget] = 0;
    gpstWorkAreaTable[wa].usReadOnly = 1;
    // The table was opened shared, yet with the second work area closed the request gets past 9042
    // and reaches the read-only check: what counts is whether another work area uses the table.
    EXPECT_EQ(Request(4, kSource, RddPack), ErrInternal(9046));
    gpstWorkAreaTable[wa].usReadOnly = 0;
    users_[kConn].ucInTransaction = 1;
    EXPECT_EQ(Request(5, kSource, RddZap), ErrInternal(9066));
    users_[kConn].ucInTransaction = 0;
    EXPECT_EQ(Request(4, 0, RddPack), ErrInternal(9012));
    // Nothing deleted: only the header is rewritten.
    const std::vector<std::uint8_t> before = tabletest::ReadBytes(path);
    ASSERT_EQ(Request(4, kSource, RddPack), 0u);
    std::vector<std::uint8_t> after = tabletest::ReadBytes(path);
    // The sizes must agree first, because std::equal below walks both buffers by the length of
    // before.
    ASSERT_EQ(after.size(), before.size());
    // Bytes 0 to 3 of a DBF header are the version and the date of the last update, so the
    // comparison starts after them; the record count and everything behind it must be unchanged.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
}
