// Record write-back: update requests with record entries, request 20, the
// refusal of malformed updates without any change, server-owned status
// bits, and the recycling of deleted JXB records.
#include "move_fixture.h"
#include "table/write_back.h"

using movetest::MoveFixture;

namespace {

constexpr std::uint32_t kConn = 1;
// 300 needs both bytes of the 16-bit handle field: code that read only the low byte would get 44
// and miss the work area.
constexpr std::uint16_t kHandle = 300;

// Puts an update together in two steps. SetUpdate fills the connection's data buffer, then Update
// sends the request header and returns the reply code. The request code goes into both, so a test
// that uses 92 must pass it to both calls.
class WriteBack : public MoveFixture {
protected:
    // Builds update data: code, handle, count, then the entries given.
    void SetUpdate(std::uint8_t code, std::uint16_t count, const std::vector<std::uint8_t> &entries,
                   std::uint16_t handle = kHandle)
    {
        // Layout: code at byte 0, handle at 1-2, count at 3-4, entries from 5. The count is
        // written as given and never derived from the entries, which lets a test announce more
        // entries than it supplies.
        USER_ENTRY &u = users_[kConn];
        u.pucDataBuffer[0] = code;
        plat::PutU16(u.pucDataBuffer + 1, handle);
        plat::PutU16(u.pucDataBuffer + 3, count);
        // An empty vector may return a null data pointer, which must not reach memcpy even with
        // length 0.
        if (!entries.empty()) std::memcpy(u.pucDataBuffer + 5, entries.data(), entries.size());
        u.ulDataLength = 5 + std::uint32_t(entries.size());
    }
    // One record entry is the kind byte 1, the record number in four bytes, then the full record
    // image, whose first byte is the status byte.
    static std::vector<std::uint8_t> RecordEntry(std::uint32_t rec, const std::vector<std::uint8_t> &img)
    {
        std::vector<std::uint8_t> e(5);
        e[0] = 1;
        plat::PutU32(e.data() + 1, rec);
        e.insert(e.end(), img.begin(), img.end());
        return e;
    }
    INTERNAL_ERROR Update(std::uint8_t code = 91)
    {
        REQUEST_HEADER h = Header(code);
        RddUpdate(kConn, &h);
        EXPECT_EQ(users_[kConn].usReplyHeaderLength, 4);
        // The reply overwrites the start of the request header: its four bytes are the result
        // code, with 0 for success.
        return plat::GetU32(h.aucBytes);
    }
};

} // namespace

TEST_F(WriteBack, UpdateWritesImageAndPeerReadsIt)
{
    const std::string path = MakeDbf("u.dbf");
    const std::uint32_t wa = Open(path, kConn, kHandle, false);
    const std::uint32_t t = TableOf(wa);
    Add(wa, kConn, kHandle, "ALPHA", 1);
    Add(wa, kConn, kHandle, "BETA", 2);
    std::vector<std::uint8_t> img = Image(t, "GAMMA", 3, false);
    img[0] = 0xA0;   // "blank" with the transaction bits a client must not set
    SetUpdate(91, 1, RecordEntry(2, img));
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(gpstWorkAreaTable[wa].ulRecordNum, 2u);
    std::vector<std::uint8_t> rec(img.size());
    ASSERT_EQ(DbfReadRecordRaw(t, 2, rec.data(), nullptr), 0u);
    // 0xA0 without its top bit 0x80 is 0x20, the plain blank of a live DBF record.
    EXPECT_EQ(rec[0], ' ');
    EXPECT_EQ(NameOf(t, rec.data()), "GAMMA");
    // A deletion through an update.
    img = Image(t, "ALPHA", 1, true);
    SetUpdate(92, 1, RecordEntry(1, img));
    ASSERT_EQ(Update(92), 0u);
    // Closed first because a separate Python process opens the file next and has to find the
    // finished records there.
    TblCloseWorkArea(wa);
    const std::string out = tabletest::RunPython(dir_.Path(),
        "import dbfread\n"
        "t = dbfread.DBF('u.dbf', load=True)\n"
        "print(len(t.records), len(t.deleted), t.records[0]['NAME'], t.deleted[0]['NAME'])\n");
    // Record 1 was rewritten as deleted and record 2 as GAMMA, hence one live and one deleted
    // record.
    EXPECT_EQ(out, "1 1 GAMMA ALPHA\n");
}

TEST_F(WriteBack, MalformedUpdatesAnswerErrorsAndChangeNothing)
{
    const std::string path = MakeDbf("m.dbf");
    const std::uint32_t wa = Open(path, kConn, kHandle, false);
    const std::uint32_t t = TableOf(wa);
    Add(wa, kConn, kHandle, "KEEP", 7);
    // The whole file is compared, so a stray change to the header would show up as well as one to
    // the record.
    const std::vector<std::uint8_t> before = tabletest::ReadBytes(path);
    const std::vector<std::uint8_t> img = Image(t, "CHANGED", 9, false);
    const std::vector<std::uint8_t> good = RecordEntry(1, img);
    std::vector<std::uint8_t> shortImage(good.begin(), good.end() - 1);
    // With a valid entry in front, an update applied entry by entry would already have written
    // CHANGED before it met the bad one. These cases hold only if everything is checked before the
    // first write.
    std::vector<std::uint8_t> twoEntries = good;   // a good entry, then a kind-6 entry
    twoEntries.insert(twoEntries.end(), {6, 1, 0, 0, 0});
    std::vector<std::uint8_t> keyEntry = good;      // a good entry, then a key for an empty slot
    keyEntry.insert(keyEntry.end(), {2, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, ' ', 0, 'K'});
    struct Case {
        const char *name;
        std::uint16_t count;
        std::vector<std::uint8_t> entries;
        std::uint16_t handle;
        INTERNAL_ERROR want;
    };
    // The table has just one record, so 2 is the first number past the end. Each case breaks one
    // thing and keeps the rest valid, so the expected code can be traced to that fault.
    const Case cases[] = {
        {"count past the entries", 2, good, kHandle, ErrInternal(9067)},
        {"image one byte short", 1, shortImage, kHandle, ErrInternal(9067)},
        {"entry of 3 bytes", 1, {1, 1, 0}, kHandle, ErrInternal(9067)},
        {"unknown kind after a good entry", 2, twoEntries, kHandle, ErrInternal(9063)},
        {"key for an empty order slot", 2, keyEntry, kHandle, ErrInternal(9007)},
        {"handle 0", 1, good, 0, ErrInternal(9012)},
        {"handle beyond capacity", 1, good, 0xFFFF, ErrInternal(9012)},
        {"record 0", 1, RecordEntry(0, img), kHandle, ErrInternal(9041)},
        {"record past the end", 1, RecordEntry(2, img), kHandle, ErrInternal(9041)},
    };
    // All cases share one file and one snapshot; a case that did write would make the later
    // comparisons fail too, so look at the first name reported.
    for (const Case &c : cases) {
        SetUpdate(91, c.count, c.entries, c.handle);
        EXPECT_EQ(Update(), c.want) << c.name;
        EXPECT_EQ(tabletest::ReadBytes(path), before) << c.name;
    }
    // Shorter than the fixed part.
    users_[kConn].ulDataLength = 3;
    EXPECT_EQ(Update(), ErrInternal(9067));
    // 0 entries: success, nothing written.
    SetUpdate(91, 0, {});
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(tabletest::ReadBytes(path), before);
}

TEST_F(WriteBack, RecordCacheSlotIsCheckedOnBothSides)
{
    const std::uint32_t wa = Open(MakeDbf("c.dbf"), kConn, kHandle, false);
    const std::uint32_t t = TableOf(wa);
    Add(wa, kConn, kHandle, "FILE", 1);   // record 1 lives in the file
    // The order matters: record 1 was added before the cache existed, so the next append, record
    // 2, takes the first cache slot.
    ASSERT_EQ(TblAllocRecordCache(t, false, true), 0u);
    ASSERT_NE(gpstFileTable[t].pstRecordCache, nullptr);
    TBL_APPEND_RESULT r;
    ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kHandle, false, &r), 0u);
    ASSERT_EQ(r.ulRecord, 2u);
    const RECORD_CACHE *c = gpstFileTable[t].pstRecordCache;
    const std::vector<std::uint8_t> cacheBefore(c->aucRecords, c->aucRecords + gpstFileTable[t].ulRecordLength);
    const std::vector<std::uint8_t> img = Image(t, "CACHED", 2, false);
    // 1 and 3 lie directly below and above the cached record, and 0 is no record at all. With the
    // cache in place the refusal is 9067, not the 9041 that a table without one gives.
    for (std::uint32_t bad : {1u, 3u, 0u}) {
        SetUpdate(91, 1, RecordEntry(bad, img));
        EXPECT_EQ(Update(), ErrInternal(9067)) << bad;
        EXPECT_TRUE(std::equal(cacheBefore.begin(), cacheBefore.end(), c->aucRecords)) << bad;
    }
    SetUpdate(91, 1, RecordEntry(2, img));
    ASSERT_EQ(Update(), 0u);
    // Read straight from the cache slot, since that is where the accepted image must land.
    EXPECT_EQ(NameOf(t, c->aucRecords), "CACHED");
}

TEST_F(WriteBack, JxbDeleteRecyclesOnceAndStripsMarks)
{
    const std::uint32_t wa = Open(MakeJxb("d.jxb"), kConn, kHandle, true);
    const std::uint32_t t = TableOf(wa);
    Add(wa, kConn, kHandle, "ONE", 1);
    Add(wa, kConn, kHandle, "TWO", 2);
    // A reference, so the free-chain fields checked below show the state after each request.
    OPEN_TABLE &ot = gpstFileTable[t];
    // Forged transaction marks are not taken from the client.
    std::vector<std::uint8_t> img = Image(t, "TWO", 22, false);
    img[0] = 0x90;
    SetUpdate(91, 1, RecordEntry(2, img));
    ASSERT_EQ(Update(), 0u);
    std::vector<std::uint8_t> rec(ot.ulRecordLength);
    ASSERT_EQ(DbfReadRecordRaw(t, 2, rec.data(), nullptr), 0u);
    // A live JXB record has status 0, not the blank used in DBF; both bits of 0x90 are gone.
    EXPECT_EQ(rec[0], 0);

    img = Image(t, "ONE", 1, true);
    SetUpdate(92, 1, RecordEntry(1, img));
    ASSERT_EQ(Update(92), 0u);
    // The deleted record is now the head of the free chain and its only member.
    EXPECT_EQ(ot.ulFreeRecordCount, 1u);
    EXPECT_EQ(ot.ulFirstFreeRecord, 1u);
    // Deleting it again must not put it on the chain twice.
    SetUpdate(91, 1, RecordEntry(1, img));
    ASSERT_EQ(Update(), 0u);
    // A second link would raise the count to 2 and let two appends receive the same record.
    EXPECT_EQ(ot.ulFreeRecordCount, 1u);
    // The next append reuses it.
    TBL_APPEND_RESULT r;
    ASSERT_EQ(TblAppendRecord(kConn, t, wa, 0, kHandle, false, &r), 0u);
    // With records 1 and 2 present, an append that ignored the chain would have returned 3.
    EXPECT_EQ(r.ulRecord, 1u);
    EXPECT_EQ(ot.ulFreeRecordCount, 0u);
}

// Request 20 carries the handle and record number in the header and the bare image in the data
// buffer, without entries or a count.
TEST_F(WriteBack, WriteByNumberChecks)
{
    const std::string path = MakeDbf("w.dbf");
    const std::uint32_t wa = Open(path, kConn, kHandle, false);
    const std::uint32_t t = TableOf(wa);
    Add(wa, kConn, kHandle, "OLD", 1);
    USER_ENTRY &u = users_[kConn];
    // The full image is always copied, while the announced length is set separately, so a length
    // one byte short can be tested by itself.
    auto write = [&](std::uint32_t rec, std::uint32_t len) {
        const std::vector<std::uint8_t> img = Image(t, "NEW", 2, false);
        std::memcpy(u.pucDataBuffer, img.data(), img.size());
        u.ulDataLength = len;
        // Built anew for every call, because the reply overwrites the bytes that held the handle
        // and record number.
        REQUEST_HEADER h = Header(20);
        plat::PutU16(h.aucBytes + 1, kHandle);
        plat::PutU32(h.aucBytes + 3, rec);
        RddWriteRecord(kConn, &h);
        return plat::GetU32(h.aucBytes);
    };
    const std::uint32_t rl = gpstFileTable[t].ulRecordLength;
    EXPECT_EQ(write(0, rl), ErrInternal(9041));
    EXPECT_EQ(write(1, rl - 1), ErrInternal(9067));
    // Set directly on the work area, then cleared again, so the refused call and the accepted one
    // below differ only in this flag.
    gpstWorkAreaTable[wa].usReadOnly = 1;
    EXPECT_EQ(write(1, rl), ErrInternal(9046));
    gpstWorkAreaTable[wa].usReadOnly = 0;
    ASSERT_EQ(write(1, rl), 0u);
    std::vector<std::uint8_t> rec(rl);
    ASSERT_EQ(DbfReadRecordRaw(t, 1, rec.data(), nullptr), 0u);
    EXPECT_EQ(NameOf(t, rec.data()), "NEW");
}
