// Orders are created through the data-definition helpers from a list of
// columns: a CDX tag and an NTX file that the Perl XBase reader walks, and
// a unique JXB order that becomes the table's primary key; a write that
// breaks it leaves no pending change and reports the violation.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

TEST_F(StorageTest, CdxTagAndNtxFileFromColumns)
{
    for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt"}) CopyFixture(f);
    const auto c = Run("connect " + data_ + " type=2; open t tcdx kind=0 excl; mkindex t NM 0 0; mkindex t NM 0 0");
    EXPECT_EQ(LineOf(c, "mkindex"), "mkindex 0") << testing::PrintToString(c);
    EXPECT_EQ(c.back().substr(0, 12), "mkindex 5076");
    const auto byName = Walked(data_ + "/tcdx.cdx", "NAME", "cdx");
    ASSERT_EQ(byName.size(), 1000u);
    EXPECT_EQ(Walked(data_ + "/tcdx.cdx", "NM", "cdx"), byName);

    const auto n = Run("connect " + data_ + " type=1; open t tntx kind=0 excl; mkindex t TNAME 0 0");
    EXPECT_EQ(LineOf(n, "mkindex"), "mkindex 0") << testing::PrintToString(n);
    ASSERT_TRUE(std::filesystem::exists(data_ + "/TNAME.ntx") || std::filesystem::exists(data_ + "/tname.ntx"));
    const std::string ntx = std::filesystem::exists(data_ + "/TNAME.ntx") ? data_ + "/TNAME.ntx" : data_ + "/tname.ntx";
    EXPECT_EQ(Walked(ntx, "", "ntx"), byName);
}

TEST_F(StorageTest, UniqueJxbOrderIsThePrimaryKey)
{
    const auto v = Run("connect " + data_ + "; create n u; field n C CHAR 4 0; field n I CHAR 3 0; finish n free;"
                       "open t u kind=0 excl; mkindex t PK 0,1 0,0 unique; close t; open t u kind=0");
    EXPECT_EQ(LineOf(v, "mkindex"), "mkindex 0") << testing::PrintToString(v);
    std::vector<std::string> d;
    bool bSecond = false;
    for (const auto &l : v) {
        if (l.compare(0, 5, "open ") == 0) bSecond = l.find("segs=2") != std::string::npos;
        if (bSecond) d.push_back(l);
    }
    ASSERT_EQ(d.size(), 4u) << testing::PrintToString(v);
    EXPECT_EQ(d[0], "open 0 cols=3 type=3 segs=2 pk=PK");
    EXPECT_EQ(d[1], "  C sql=1 size=4 scale=0 null=1 sel=24 key=1 mark=1 perm=255 ft=4 money=0 typeinfo=CHAR");
    EXPECT_EQ(d[2], "  I sql=1 size=3 scale=0 null=1 sel=9 key=2 mark=0 perm=255 ft=4 money=0 typeinfo=CHAR");
    EXPECT_EQ(d[3], "  ROWID sql=1 size=18 scale=0 null=0 sel=0 key=0 mark=0 perm=255 ft=0 money=0 typeinfo=CHAR");

    const auto w = Run("connect " + data_ + "; open t u kind=0; append t; set t 0 1 ab; set t 1 1 x; write t;"
                       "append t; set t 0 1 ab; set t 1 1 x; write t; errtext; count t");
    std::vector<std::string> writes;
    for (const auto &l : w)
        if (l.compare(0, 6, "write ") == 0) writes.push_back(l);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], "write 0");
    EXPECT_NE(writes[1].substr(0, 7), "write 0");
    // The violation is what is reported, not the cancel.
    EXPECT_NE(LineOf(w, "errtext").find("nique"), std::string::npos) << LineOf(w, "errtext");
}

// A full-text order on one column, with the default word lists; it is then
// an order of the table like any other.
TEST_F(StorageTest, FullTextOrderFromAColumn)
{
    for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}) CopyFixture(f);
    const auto v = Run("connect " + data_ + " type=2; open t tcdx kind=0 excl; mkfts t WORDS 4; rights t tag=WORDS;"
                       "mkfts t WORDS2 2");
    ASSERT_EQ(v.size(), 11u) << testing::PrintToString(v);
    EXPECT_EQ(v[8], "mkfts 0");
    EXPECT_EQ(v[9].substr(0, 11), "rights 5076");
    // A date column holds no words.
    EXPECT_EQ(v[10].substr(0, 10), "mkfts 5066");
}

} // namespace
} // namespace sqlstorage
