// DBF orders of several columns that CREATE INDEX makes hold numbers as key
// text: the text must sort as the numbers do, negative ones and decimals
// included, ascending and within a descending part, so that an order walked
// by another xBase reader gives the rows in the order of their values. The
// orders stay ones the engine can use as keys (their columns are found,
// their key is not marked as composed).
#include <map>

#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

struct OrderCase {
    const char *tag, *columns, *descending;
    const char *sortKey;   // Python key over a dbfread record r
};

TEST_F(StorageTest, NumberKeysSortAsTheirValues)
{
    const std::string made = Python(
        "import dbf, datetime\n"
        "t = dbf.Table('nums.dbf', 'NAME C(6); QTY N(5,0); PRICE N(7,2); BORN D', dbf_type='db3')\n"
        "t.open(dbf.READ_WRITE)\n"
        "qty = [-5, -1, 3, -10, 0, 7, -123, -5, 99999, -9999, 3, -1]\n"
        "price = [-0.25, -1.25, 0.75, -2.5, 0.0, 1.75, -30.75, -0.05, 9999.99, -99.99, 0.01, -0.01]\n"
        "for i in range(len(qty)): t.append(('n%02d' % i, qty[i], price[i], datetime.date(2020, 1, 12 - i)))\n"
        "t.close()\nprint('ok')\n");
    ASSERT_NE(made.find("ok"), std::string::npos) << made;
    const OrderCase cases[] = {
        {"QB", "1,3", "0,0", "(r['QTY'], r['BORN'])"},
        {"PN", "2,0", "0,0", "(r['PRICE'], r['NAME'])"},
        {"QD", "1,3", "1,0", "(-r['QTY'], r['BORN'])"},
    };
    std::string script = "connect " + data_ + " type=2; open t nums excl";
    for (const OrderCase &c : cases)
        script += std::string("; mkindex t ") + c.tag + " " + c.columns + " " + c.descending + "; segments t " + c.tag;
    const auto v = Run(script);
    std::map<std::string, std::string> segments;
    for (const auto &l : v)
        if (l.rfind("mkindex", 0) == 0) EXPECT_EQ(l, "mkindex 0");
        else if (l.rfind("segments", 0) == 0) segments[l.substr(l.find(" expr=") + 6)] = l;
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.tag);
        // The reader's walk of the order, as record numbers.
        std::string walked;
        for (const std::string &l : Walked(data_ + "/nums.cdx", c.tag, "cdx"))
            walked += (walked.empty() ? "" : ",") + l.substr(l.rfind(' ') + 1);
        const std::string want = Python(std::string("import dbfread\n"
                                                    "rs = list(enumerate(dbfread.DBF('nums.dbf', load=True).records, 1))\n"
                                                    "rs.sort(key=lambda x: (lambda r: ") +
                                        c.sortKey + ")(x[1]))\nprint(','.join(str(n) for n, r in rs))\n");
        EXPECT_EQ(walked + "\n", want);
    }
    // Both columns are the order's key columns and its key counts as plain.
    for (const auto &[expr, line] : segments) {
        SCOPED_TRACE(expr);
        EXPECT_NE(line.find(" flags=0 "), std::string::npos) << line;
    }
    EXPECT_EQ(segments.size(), 3u);
    EXPECT_NE(segments["StrZero(QTY+100000,6,0)+DtoS(BORN)"].find("fields=2,4"), std::string::npos);
    EXPECT_NE(segments["StrZero(PRICE+10000,8,2)+NAME"].find("fields=3,1"), std::string::npos);
}

} // namespace
} // namespace sqlstorage
