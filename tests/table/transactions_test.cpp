// Rollback to a mark (the entry point implicit transactions use when a
// statement inside a client's transaction fails), on a DBF and a JXB table:
// only the records of the marks at or after the given one go back to their
// committed image and lose their marks; earlier changes stay visible to the
// owner and hidden from others, and the transaction commits them.
#include <gtest/gtest.h>

#include <cstring>

#include "move_fixture.h"
#include "runtime/config.h"
#include "table/transactions.h"
#include "table/txn_log.h"
#include "table/write_back.h"

namespace {

class RollbackToMark : public movetest::MoveFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        MoveFixture::SetUp();
        std::memcpy(savedFolder_, gstConfigParams.acTpsLogFolder, sizeof savedFolder_);
        std::snprintf(gstConfigParams.acTpsLogFolder, sizeof gstConfigParams.acTpsLogFolder, "%s", dir_.Path().c_str());
    }
    void TearDown() override
    {
        std::memcpy(gstConfigParams.acTpsLogFolder, savedFolder_, sizeof savedFolder_);
        MoveFixture::TearDown();
    }
    std::string Seen(std::uint32_t t, std::uint32_t c, std::uint32_t r, INTERNAL_ERROR *pe = nullptr)
    {
        std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
        const INTERNAL_ERROR e = DbfReadRecord(t, r, rec.data(), nullptr, c, 1, ' ');
        if (pe) *pe = e;
        return e ? "<" + std::to_string(e & 0xFFFF) + ">" : NameOf(t, rec.data());
    }
    char savedFolder_[256] = {};
};

TEST_P(RollbackToMark, UndoesOnlyTheLaterMarks)
{
    const bool jxb = GetParam();
    const std::string path = jxb ? MakeJxb("t.jxb", false) : MakeDbf("t.dbf");
    const std::uint32_t wa = Open(path, 1, 1, jxb, true);
    const std::uint32_t wb = Open(path, 2, 1, jxb, true);
    const std::uint32_t t = TableOf(wa);
    ASSERT_EQ(TableOf(wb), t);
    for (const char *n : {"ONE", "TWO", "THREE"}) Add(wa, 1, 1, n, 1);
    std::vector<std::uint8_t> before(gpstFileTable[t].ulRecordLength * 3);
    for (std::uint32_t r = 1; r <= 3; ++r)
        ASSERT_EQ(DbfReadRecordRaw(t, r, before.data() + (r - 1) * gpstFileTable[t].ulRecordLength, nullptr), 0u);

    USER_ENTRY &u = users_[1];
    ASSERT_EQ(TpsBegin(1), 0u);
    // Mark 1: record 1 changed.
    ASSERT_EQ(gpfnTpsLogRecordUpdate(t, 1, 1, Image(t, "UNO", 1, false).data(), 1, u.ulMarkCounter), 0u);
    ++u.ulMarkCounter;
    const std::uint32_t mark = u.ulMarkCounter;
    // Mark 2 and on: record 2 changed, a record appended (mark 3), record 1 changed again (mark 4).
    ASSERT_EQ(gpfnTpsLogRecordUpdate(t, 2, 1, Image(t, "DOS", 1, false).data(), 1, u.ulMarkCounter), 0u);
    ++u.ulMarkCounter;
    TBL_APPEND_RESULT ar;
    ASSERT_EQ(TblAppendRecord(1, t, wa, 0, 1, false, &ar), 0u);
    ASSERT_EQ(ar.ulRecord, 4u);
    ASSERT_EQ(gpfnTpsLogRecordUpdate(t, 1, 1, Image(t, "UNO BIS", 1, false).data(), 1, u.ulMarkCounter), 0u);
    ++u.ulMarkCounter;
    EXPECT_EQ(Seen(t, 1, 1), "UNO BIS");
    EXPECT_EQ(Seen(t, 2, 2), "TWO");
    INTERNAL_ERROR e = 0;
    Seen(t, 2, 4, &e);
    EXPECT_EQ(e, ErrServer(7035));

    ASSERT_EQ(TpsRollbackToMark(1, mark), 0u);
    EXPECT_EQ(u.ucInTransaction, 1) << "the transaction stays open";
    EXPECT_EQ(Seen(t, 1, 1), "UNO") << "mark 1 stays, its later change goes";
    EXPECT_EQ(Seen(t, 2, 1), "ONE") << "still hidden from others";
    EXPECT_EQ(Seen(t, 1, 2), "TWO");
    std::vector<std::uint8_t> rec(gpstFileTable[t].ulRecordLength);
    ASSERT_EQ(DbfReadRecordRaw(t, 2, rec.data(), nullptr), 0u);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), before.begin() + gpstFileTable[t].ulRecordLength))
        << "record 2 is its committed image again, without a mark";
    ASSERT_EQ(DbfReadRecordRaw(t, 4, rec.data(), nullptr), 0u);
    EXPECT_TRUE(TblIsRecordDeleted(rec[0], gpstFileTable[t].ucTableType)) << "the append is undone";
    EXPECT_EQ(rec[0] & 0x90, 0);
    // A mark above every logged mark changes nothing.
    ASSERT_EQ(TpsRollbackToMark(1, u.ulMarkCounter + 5), 0u);
    EXPECT_EQ(Seen(t, 1, 1), "UNO");

    ASSERT_EQ(TpsCommit(1), 0u);
    EXPECT_EQ(Seen(t, 2, 1), "UNO");
    EXPECT_EQ(Seen(t, 2, 2), "TWO");
    ASSERT_EQ(DbfReadRecordRaw(t, 1, rec.data(), nullptr), 0u);
    EXPECT_EQ(rec[0] & 0x90, 0);
    EXPECT_TRUE(TxnListLogs(dir_.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, RollbackToMark, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? std::string("Jxb") : std::string("Dbf"); });

} // namespace
