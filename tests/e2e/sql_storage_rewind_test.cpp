// A table the storage layer opens is asked whether it is a statement's
// cursor (a table opened by name never is), and a rewind runs a view's
// cursor again or, for any other table, takes off what the last scan set:
// its optimized filter and the temporary orders made for it, so that the
// next scan reads every row in natural order again.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

class SqlStorageRewind : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        const std::string out = Python("import dbf\n"
                                       "t = dbf.Table('stock.dbf', 'NAME C(10); QTY N(5,0)', dbf_type='db3')\n"
                                       "t.open(dbf.READ_WRITE)\n"
                                       "for i in range(12): t.append(('n%02d' % (11 - i), i))\n"
                                       "t.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    // The record numbers of a scan, in its order.
    static std::string Rows(const std::string &scanLine)
    {
        std::string s;
        for (std::size_t at = scanLine.find("row "); at != std::string::npos; at = scanLine.find("row ", at + 4))
            s += (s.empty() ? "" : ",") + scanLine.substr(at + 4, scanLine.find(' ', at + 4) - at - 4);
        return s;
    }
    static std::string Joined(const std::vector<std::string> &v, std::size_t from, std::size_t to)
    {
        std::string s;
        for (std::size_t i = from; i < to && i < v.size(); ++i) s += v[i] + "\n";
        return s;
    }
};

TEST_F(SqlStorageRewind, ARealTableIsNoCursorAndCountsItsRecords)
{
    const auto v = Run("connect " + data_ + " type=1; open t stock; cursorkind t; count t");
    EXPECT_EQ(LineOf(v, "cursorkind"), "cursorkind 0 0");
    EXPECT_EQ(LineOf(v, "count"), "count 0 12");
}

TEST_F(SqlStorageRewind, RewindTakesOffTheLastScansFilterAndTemporaryOrders)
{
    // One line per operation; scans answer several lines.
    const std::string tmp = data_ + "/sqltmp.ntx";
    const auto v = Run("connect " + data_ + " type=1; open t stock; orders t; wyx t QTY>8;"
                       "tmporder t " + tmp + " TMP NAME; orders t; scan t");
    const std::string all = Joined(v, 0, v.size());
    ASSERT_NE(all.find("wyx 0"), std::string::npos) << all;
    ASSERT_NE(all.find("tmporder 0"), std::string::npos) << all;
    EXPECT_NE(all.find("orders 0 0 scanorder=0 filter=-"), std::string::npos) << all;
    EXPECT_NE(all.find("orders 0 1 scanorder=1 filter=QTY>8"), std::string::npos) << all;
    // The filtered scan in the temporary order: QTY 9, 10, 11 by NAME.
    const std::size_t scan = all.find("scan ");
    ASSERT_NE(scan, std::string::npos);
    EXPECT_EQ(Rows(all.substr(scan)), "12,11,10") << all;

    const auto w = Run("connect " + data_ + " type=1; open t stock; wyx t QTY>8;"
                       "tmporder t " + tmp + "2 TMP NAME; rewind t; orders t; scan t");
    const std::string after = Joined(w, 0, w.size());
    EXPECT_NE(after.find("rewind 0"), std::string::npos) << after;
    EXPECT_NE(after.find("orders 0 0 scanorder=0 filter=-"), std::string::npos) << after;
    const std::size_t scan2 = after.find("scan ");
    ASSERT_NE(scan2, std::string::npos);
    EXPECT_EQ(Rows(after.substr(scan2)), "1,2,3,4,5,6,7,8,9,10,11,12") << after;
}

} // namespace
} // namespace sqlstorage
