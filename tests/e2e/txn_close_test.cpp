// Closing tables inside a transaction. The commit and the rollback find the
// records they change by the open-table entry of their table, so a table the
// transaction changed cannot be closed by the connection's last work area on
// it before the transaction ends, also when it changed the table only by an
// append (no written record): "Illegal command during transaction.". Without
// that the freed entry went to the next table opened, and the rollback
// undid the append on that table instead. The checks read the table files
// themselves (and python3-dbfread the DBF forms).
#include <gtest/gtest.h>

#include "client/error_codes.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

class TxnClose : public TxnServerTest<::testing::TestWithParam<Form>> {
protected:
    void SetUp() override
    {
        TxnServerTest::SetUp();
        Start();
    }
    std::string PathOf(const std::string &base) const
    {
        return data_ + "/" + base + (IsJxb(GetParam()) ? ".jxb" : ".dbf");
    }
};

// A transaction appends to T through its only work area: the close is
// refused until the transaction ends; a table opened meanwhile is untouched
// by the rollback, and T holds the rolled-back append as a deleted blank
// record with no mark left.
TEST_P(TxnClose, AnAppendKeepsTheTableOpenUntilTheTransactionEnds)
{
    const Form f = GetParam();
    const Bytes image = TableImage(f);
    tabletest::WriteBytes(PathOf("t"), image);
    tabletest::WriteBytes(PathOf("u"), image);
    WireClient a(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    const std::uint16_t ht = OpenForm(a, PathOf("t"), f);
    ASSERT_NE(ht, 0u);
    ASSERT_EQ(Txn(a, 1), 0u);
    ASSERT_EQ(Append(a, ht), kRecords + 1);
    EXPECT_EQ(Status(a, RequestHeader(3, ht)), ERR_IN_TRANSACTION);
    const std::uint16_t hu = OpenForm(a, PathOf("u"), f);
    ASSERT_NE(hu, 0u);
    ASSERT_EQ(Txn(a, 3), 0u);
    EXPECT_EQ(Status(a, RequestHeader(3, ht)), 0u);
    EXPECT_EQ(Status(a, RequestHeader(3, hu)), 0u);
    EXPECT_EQ(Diff(tabletest::ReadBytes(PathOf("u")), image), "") << "the table opened during the transaction";
    const Bytes t = tabletest::ReadBytes(PathOf("t"));
    EXPECT_TRUE(MarkedRecords(f, t).empty());
    EXPECT_EQ(t.size(), image.size() + RecordLength(f));
    if (!IsJxb(f)) {
        std::string names;
        for (std::uint32_t r = 1; r <= kRecords; ++r) names += NameOf(r) + "\n";
        EXPECT_EQ(DbfreadNames(data_, f), names);   // the deleted blank record is left out
    }
}

// Another work area of the connection on the same table keeps the entry:
// that one may close; the last one may not. After the commit both tables
// close and the appended record is in T, unmarked.
TEST_P(TxnClose, OnlyTheLastWorkAreaOnTheTableIsHeld)
{
    const Form f = GetParam();
    const Bytes image = TableImage(f);
    tabletest::WriteBytes(PathOf("t"), image);
    WireClient a(srv_.UdpPort());
    WireClient b(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    ASSERT_TRUE(ConnectTo(b, data_));
    const std::uint16_t h1 = OpenForm(a, PathOf("t"), f);
    const std::uint16_t h2 = OpenForm(a, PathOf("t"), f);
    const std::uint16_t hb = OpenForm(b, PathOf("t"), f);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    ASSERT_NE(hb, 0u);
    ASSERT_EQ(Txn(a, 1), 0u);
    ASSERT_EQ(Append(a, h1), kRecords + 1);
    EXPECT_EQ(Status(a, RequestHeader(3, h2)), 0u);
    // Another client holding the table does not count: its close would free the entry.
    EXPECT_EQ(Status(a, RequestHeader(3, h1)), ERR_IN_TRANSACTION);
    EXPECT_EQ(Status(b, RequestHeader(3, hb)), 0u);
    ASSERT_EQ(Txn(a, 2), 0u);
    EXPECT_EQ(Status(a, RequestHeader(3, h1)), 0u);
    const Bytes t = tabletest::ReadBytes(PathOf("t"));
    EXPECT_TRUE(MarkedRecords(f, t).empty());
    EXPECT_EQ(t.size(), image.size() + RecordLength(f));
}

INSTANTIATE_TEST_SUITE_P(Forms, TxnClose, ::testing::Values(Form::kJxb, Form::kDbfTps, Form::kDbf),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(FormName(i.param)); });

} // namespace
