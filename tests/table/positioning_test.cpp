// The positioning engine and requests in natural order: top, bottom, skip
// (one and several records per reply), record-number lists, the deleted
// setting, and the refusals of index orders while no order is open.
#include "move_fixture.h"
#include "table/move_requests.h"
#include "table/positioning.h"

using movetest::MoveFixture;

namespace {

constexpr std::uint32_t kConn = 1;
constexpr std::uint16_t kHandle = 300;

// Runs every test once on a DBF (false) and once on a JXB (true) with the same five records, so
// that a difference between the formats shows up as an explicit jxb_ case in the expectations.
// Walk and the direct engine calls pass -1 for order slot and tag, which selects natural order.
class Positioning : public MoveFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Five records A..E; B and D deleted.
    void SetUp() override
    {
        // The base has to run first: opening the table and adding records need the server tables
        // and the connection entries it creates.
        MoveFixture::SetUp();
        jxb_ = GetParam();
        const std::string path = jxb_ ? MakeJxb("t.jxb") : MakeDbf("t.dbf");
        wa_ = Open(path, kConn, kHandle, jxb_);
        // A to E become records 1 to 5. With 2 and 4 deleted, the visible ones are 1, 3 and 5.
        for (int i = 0; i < 5; ++i) Add(wa_, kConn, kHandle, std::string(1, char('A' + i)), i);
        Delete(wa_, kConn, kHandle, 2);
        Delete(wa_, kConn, kHandle, 4);
        t_ = TableOf(wa_);
    }
    // Visits the table by repeated skips of n from top; returns the names.
    std::string Walk(std::int32_t n)
    {
        std::vector<std::uint8_t> buf(gpstFileTable[t_].ulRecordLength);
        std::uint32_t len = 0, rec = 0, leaf = 0;
        std::string out;
        EXPECT_EQ(MoveGoTop(kConn, 0, kHandle, -1, -1, buf.data(), &len, &rec, &leaf, true, ' ', true), 0u);
        // Record number 0 means no record, so an empty result from the top ends the walk without a
        // skip.
        while (rec) {
            out += NameOf(t_, buf.data());
            std::uint16_t eof = 0, bof = 0;
            // rec is both the starting point and the result, so each skip goes on from the record
            // the last one reached.
            EXPECT_EQ(MoveSkip(kConn, kHandle, -1, -1, rec, n, nullptr, ' ', &eof, &bof, buf.data(), &len, &rec,
                               nullptr, true),
                      0u);
            // EOF must be reported exactly when no record came back. This holds for positive n
            // only; a backward walk would end at BOF and fail here.
            EXPECT_EQ(eof, rec == 0 ? 1 : 0);
        }
        return out;
    }
    bool jxb_ = false;
    std::uint32_t wa_ = 0, t_ = 0;
};

} // namespace

TEST_P(Positioning, DeletedSettingHidesDeletedRecordsAndJxbNeverShowsThem)
{
    ConnSetHidesDeleted(kConn, false);
    // JXB deleted records are never visible, whatever the setting.
    EXPECT_EQ(Walk(1), jxb_ ? "ACE" : "ABCDE");
    ConnSetHidesDeleted(kConn, true);
    EXPECT_EQ(Walk(1), "ACE");
    // Skip 2 counts visible records, not record numbers.
    EXPECT_EQ(Walk(2), "AE");
}

TEST_P(Positioning, BottomAndBackwardSkipAndEnds)
{
    ConnSetHidesDeleted(kConn, true);
    std::vector<std::uint8_t> buf(gpstFileTable[t_].ulRecordLength);
    std::uint32_t len = 0, rec = 0, leaf = 0;
    ASSERT_EQ(MoveGoBottom(kConn, 0, kHandle, -1, -1, buf.data(), &len, &rec, &leaf, true, ' ', true), 0u);
    EXPECT_EQ(rec, 5u);
    EXPECT_EQ(len, gpstFileTable[t_].ulRecordLength);
    std::uint16_t eof = 0, bof = 0;
    ASSERT_EQ(MoveSkip(kConn, kHandle, -1, -1, 5, -1, nullptr, ' ', &eof, &bof, buf.data(), &len, &rec, nullptr, true), 0u);
    // Record 4 is deleted, so one step back from 5 lands on 3.
    EXPECT_EQ(rec, 3u);
    EXPECT_EQ(NameOf(t_, buf.data()), "C");
    ASSERT_EQ(MoveSkip(kConn, kHandle, -1, -1, 3, -2, nullptr, ' ', &eof, &bof, buf.data(), &len, &rec, nullptr, true), 0u);
    // Going back two from record 3 passes the deleted record 2 and counts record 1 as the first
    // step; there is no second one, so the answer is BOF with no record.
    EXPECT_EQ(rec, 0u);
    EXPECT_EQ(bof, 1);
    EXPECT_EQ(eof, 0);
    // Running off the start also leaves the work area without a current record.
    EXPECT_EQ(gpstWorkAreaTable[wa_].ulRecordNum, 0u);

    // Skips beyond the table answer at once; 0 is refused.
    struct { std::int32_t n; std::uint16_t eof, bof; } ends[] = {{10, 1, 0}, {-10, 0, 1}};
    for (const auto &c : ends) {
        // Both flags are cleared before each call so that the values checked can't be left over
        // from the call before.
        eof = bof = 0;
        EXPECT_EQ(MoveSkip(kConn, kHandle, -1, -1, 3, c.n, nullptr, ' ', &eof, &bof, buf.data(), &len, &rec, nullptr, true), 0u);
        EXPECT_EQ(rec, 0u);
        EXPECT_EQ(eof, c.eof);
        EXPECT_EQ(bof, c.bof);
    }
    EXPECT_EQ(MoveSkip(kConn, kHandle, -1, -1, 3, 0, nullptr, ' ', &eof, &bof, buf.data(), &len, &rec, nullptr, true),
              ErrInternal(9064));
}

TEST_P(Positioning, SkipRequestGathersSeveralRecordsThenAnswersEof)
{
    ConnSetHidesDeleted(kConn, true);
    USER_ENTRY &u = users_[kConn];
    const std::uint32_t rl = gpstFileTable[t_].ulRecordLength;
    auto skip = [&](std::uint32_t from, std::int32_t n, std::uint16_t wanted) {
        REQUEST_HEADER h = Header(67);
        plat::PutU16(h.aucBytes + 1, kHandle);
        plat::PutU16(h.aucBytes + 3, 0xFFFF);
        plat::PutU16(h.aucBytes + 5, 0xFFFF);
        h.aucBytes[7] = ' ';
        plat::PutU32(h.aucBytes + 8, std::uint32_t(n));
        plat::PutU32(h.aucBytes + 12, from);
        // The number of records wanted travels in the data buffer, which the reply then fills with
        // records. It has to be written anew for every call.
        plat::PutU16(u.pucDataBuffer, wanted);
        u.ulDataLength = 4;
        RddSkip(kConn, &h);
        return h;
    };
    // Starting from 0 means before the first record, so a skip of 1 delivers record 1 first.
    REQUEST_HEADER h = skip(0, 1, 10);
    ASSERT_EQ(plat::GetU32(h.aucBytes), 0u);
    // Ten were wanted and three exist, yet neither end flag is set: a reply that carries records
    // doesn't report the end. The next request, from record 5, finds nothing and answers EOF at
    // offset 6.
    EXPECT_EQ(plat::GetU16(h.aucBytes + 8), 3);   // A, C, E
    EXPECT_EQ(plat::GetU16(h.aucBytes + 4), 0);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 6), 0);
    EXPECT_EQ(plat::GetU32(h.aucBytes + 10), 5u);
    EXPECT_EQ(u.usReplyHeaderLength, 14);
    // Each entry is the 4-byte record number followed by the record image, so entry i starts at i
    // * (rl + 4).
    ASSERT_EQ(u.ulDataLength, 3 * (rl + 4));
    const std::uint32_t expected[] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plat::GetU32(u.pucDataBuffer + i * (rl + 4)), expected[i]);
        EXPECT_EQ(NameOf(t_, u.pucDataBuffer + i * (rl + 4) + 4), std::string(1, "ACE"[i]));
    }
    h = skip(5, 1, 10);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 8), 0);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 6), 1);
    EXPECT_EQ(u.ulDataLength, 0u);
    // Backward from the end.
    h = skip(6, -1, 2);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 8), 2);
    EXPECT_EQ(plat::GetU32(u.pucDataBuffer), 5u);
    EXPECT_EQ(plat::GetU32(u.pucDataBuffer + rl + 4), 3u);
    // 0 wanted: both flags, no data, success.
    h = skip(1, 1, 0);
    EXPECT_EQ(plat::GetU32(h.aucBytes), 0u);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 4), 1);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 6), 1);
    EXPECT_EQ(u.ulDataLength, 0u);
}

TEST_P(Positioning, RecordNumberListAndTopBottomRequests)
{
    ConnSetHidesDeleted(kConn, false);
    USER_ENTRY &u = users_[kConn];
    REQUEST_HEADER h = Header(88);
    plat::PutU16(h.aucBytes + 1, kHandle);
    plat::PutU16(h.aucBytes + 3, 0xFFFF);
    plat::PutU16(h.aucBytes + 5, 0xFFFF);
    // The negative count asks for up to four records going backward, starting from record 6.
    plat::PutU32(h.aucBytes + 8, std::uint32_t(-4));
    plat::PutU32(h.aucBytes + 12, 6);
    u.ulDataLength = 0;
    RddReadRecordNumbers(kConn, &h);
    ASSERT_EQ(plat::GetU32(h.aucBytes), 0u);
    // The DBF shows its deleted records here, so four are found before record 1 is reached. The
    // JXB has only three visible ones and runs into the start of the table.
    const std::vector<std::uint32_t> want = jxb_ ? std::vector<std::uint32_t>{5, 3, 1} : std::vector<std::uint32_t>{5, 4, 3, 2};
    ASSERT_EQ(plat::GetU32(h.aucBytes + 8), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(plat::GetU32(u.pucDataBuffer + 4 * i), want[i]);
    EXPECT_EQ(plat::GetU16(h.aucBytes + 4), jxb_ ? 1 : 0);   // BOF reached only when fewer were found

    for (std::uint8_t code : {std::uint8_t(21), std::uint8_t(22)}) {
        // The header is built afresh for each code because the previous reply has overwritten it.
        // Both requests take the same layout.
        h = Header(code);
        plat::PutU16(h.aucBytes + 1, kHandle);
        plat::PutU16(h.aucBytes + 3, 0xFFFF);
        h.aucBytes[5] = 1;
        plat::PutU16(h.aucBytes + 6, 0xFFFF);
        h.aucBytes[8] = ' ';
        (code == 21 ? RddGoTop : RddGoBottom)(kConn, &h);
        ASSERT_EQ(plat::GetU32(h.aucBytes), 0u);
        // The record number follows the error code: 1 for top and 5 for bottom, neither of which
        // is a deleted record.
        EXPECT_EQ(plat::GetU32(h.aucBytes + 4), code == 21 ? 1u : 5u);
        EXPECT_EQ(u.usReplyHeaderLength, 12);
        EXPECT_EQ(u.ulDataLength, gpstFileTable[t_].ulRecordLength);
        EXPECT_EQ(NameOf(t_, u.pucDataBuffer), code == 21 ? "A" : "E");
    }
}

// The names turn the bool into a readable suffix, Dbf or Jxb, in the test output.
INSTANTIATE_TEST_SUITE_P(Tables, Positioning, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Jxb" : "Dbf"; });

// Not parameterised: each of these tests opens its own DBF with the content it needs.
class PositioningRequests : public MoveFixture {};

TEST_F(PositioningRequests, EmptyTableTopAndIndexOrdersRefuse)
{
    const std::uint32_t wa = Open(MakeDbf("e.dbf"), kConn, kHandle, false);
    USER_ENTRY &u = users_[kConn];
    REQUEST_HEADER h = Header(21);
    plat::PutU16(h.aucBytes + 1, kHandle);
    plat::PutU16(h.aucBytes + 3, 0xFFFF);
    h.aucBytes[5] = 1;
    plat::PutU16(h.aucBytes + 6, 0xFFFF);
    RddGoTop(kConn, &h);
    // Top of an empty table isn't an error. It succeeds with record 0, no data and no current
    // record in the work area.
    EXPECT_EQ(plat::GetU32(h.aucBytes), 0u);
    EXPECT_EQ(plat::GetU32(h.aucBytes + 4), 0u);
    EXPECT_EQ(u.ulDataLength, 0u);
    EXPECT_EQ(gpstWorkAreaTable[wa].ulRecordNum, 0u);

    // Request fields checked in order; an empty order slot is 9007.
    struct Case { std::uint8_t code; std::int16_t slot, tag; std::uint16_t handle; INTERNAL_ERROR want; };
    // Each row is wrong in one respect. Handles 0 and 600 have no table open under them (9012),
    // slot 15 gives 9014 while slot 0 is merely empty (9007), and tag 50 gives 9019. Codes 24 and
    // 34 refuse slot -1 with 9014, although the skip requests accept it as natural order.
    const Case cases[] = {
        {23, -1, 50, kHandle, ErrInternal(9019)}, {23, 15, -1, kHandle, ErrInternal(9014)},
        {23, -1, -1, 0, ErrInternal(9012)},       {23, 0, -1, kHandle, ErrInternal(9007)},
        {24, -1, -1, kHandle, ErrInternal(9014)}, {24, 2, -1, kHandle, ErrInternal(9007)},
        {34, -1, -1, kHandle, ErrInternal(9014)}, {67, 3, -1, kHandle, ErrInternal(9007)},
        {101, 0, -1, kHandle, ErrInternal(9007)}, {23, -1, -1, 600, ErrInternal(9012)},
    };
    for (const Case &c : cases) {
        h = Header(c.code);
        plat::PutU16(h.aucBytes + 1, c.handle);
        plat::PutU16(h.aucBytes + 3, std::uint16_t(c.slot));
        plat::PutU16(h.aucBytes + 5, std::uint16_t(c.tag));
        plat::PutU32(h.aucBytes + 8, 1);
        // Written after the 1 at offset 8 on purpose: the 16-bit mode covers bytes 7 and 8, so it
        // also clears the low byte of that 1. In the other order the mode would read as 256.
        if (c.code == 101) plat::PutU16(h.aucBytes + 7, 0);   // mode 0 (exact word)
        plat::PutU16(u.pucDataBuffer, 1);
        // Set again for every row, because each refusal leaves the length at 0, as checked below.
        u.ulDataLength = 4;
        switch (c.code) {
        case 23: RddSkipOne(kConn, &h); break;
        case 24: RddSeek(kConn, &h); break;
        case 34: RddScopeEnd(kConn, &h); break;
        case 67: RddSkip(kConn, &h); break;
        default: RddGetFTSScore(kConn, &h); break;
        }
        EXPECT_EQ(plat::GetU32(h.aucBytes), c.want) << int(c.code) << " slot " << c.slot;
        EXPECT_EQ(u.ulDataLength, 0u);
    }
}

TEST_F(PositioningRequests, RecordsAppendedByAnotherProgramBecomeVisible)
{
    // A shared DBF in a byte-range locking mode: another program appends
    // behind the server's back and the count follows the file.
    const std::string path = MakeDbf("s.dbf");
    const std::uint32_t wa = Open(path, kConn, kHandle, false, true);
    Add(wa, kConn, kHandle, "ONE", 1);
    const std::uint32_t t = TableOf(wa);
    std::vector<std::uint8_t> rec = Image(t, "TWO", 2, false);
    {
        std::vector<std::uint8_t> file = tabletest::ReadBytes(path);
        // Cuts the file right after record 1, which drops the end mark so that the new record
        // follows directly; a new mark is added behind it.
        file.resize(gpstFileTable[t].ulHeaderLength + gpstFileTable[t].ulRecordLength);
        file.insert(file.end(), rec.begin(), rec.end());
        file.push_back(DBF_EOF_MARK);
        // The record count in the DBF header is at offset 4.
        plat::PutU32(&file[4], 2);
        tabletest::WriteBytes(path, file);
    }
    std::vector<std::uint8_t> buf(rec.size());
    std::uint16_t eof = 0, bof = 0;
    std::uint32_t len = 0, r = 0;
    // The server itself has appended only record 1. Without taking up the new count from the file,
    // the skip from record 1 would answer EOF instead of record 2.
    ASSERT_EQ(MoveSkip(kConn, kHandle, -1, -1, 1, 1, nullptr, ' ', &eof, &bof, buf.data(), &len, &r, nullptr, true), 0u);
    EXPECT_EQ(r, 2u);
    EXPECT_EQ(NameOf(t, buf.data()), "TWO");
}

TEST_F(PositioningRequests, ReadAheadSizing)
{
    const std::uint32_t wa = Open(MakeDbf("r.dbf"), kConn, kHandle, false);
    for (int i = 0; i < 40; ++i) Add(wa, kConn, kHandle, "R", i);
    const std::uint32_t t = TableOf(wa);
    READ_AHEAD_BLOCK b{};
    // With 40 records in the table and 20 wanted, the block gets room for all 20 and keeps the
    // direction it was given.
    MoveInitReadAhead(kConn, t, 0, nullptr, nullptr, 20, -1, &b);
    EXPECT_EQ(b.ulCapacity, 20u);
    EXPECT_EQ(b.lDirection, -1);
    EXPECT_NE(b.pucBuffer, nullptr);
    // The block is reused for the next calls, so its buffer is released first; otherwise the
    // pointer would be overwritten and lost.
    MoveFreeReadAhead(&b);
    // Sparse matches (1 in 10): no block. One wanted, or read-ahead off: none.
    MoveInitReadAhead(kConn, t, 4, nullptr, nullptr, 20, 1, &b);
    EXPECT_EQ(b.ulCapacity, 0u);
    MoveInitReadAhead(kConn, t, 0, nullptr, nullptr, 1, 1, &b);
    EXPECT_EQ(b.ulCapacity, 0u);
    // The setting belongs to the connection. The request below is like the first one except for
    // its direction, so the missing buffer comes from the setting.
    ConnSetReadAhead(kConn, false);
    MoveInitReadAhead(kConn, t, 0, nullptr, nullptr, 20, 1, &b);
    EXPECT_EQ(b.pucBuffer, nullptr);
}
