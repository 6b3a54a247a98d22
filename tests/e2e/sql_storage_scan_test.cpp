// Scans of the SQL storage layer: the row limit, a ROWID restriction (a
// deleted DBF record or one past the end is no row), reading an order
// backwards, bookmarks and the ROWID's own form; and an encrypted table
// opens only with the password a client listed for it.
#include "e2e/sql_storage_support.h"

namespace sqlstorage {
namespace {

class SqlStorageScan : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}) CopyFixture(f);
    }
    std::vector<std::string> Ops(const std::string &script, const char *word)
    {
        std::vector<std::string> v;
        for (const auto &l : Run("connect " + data_ + " type=2; open t tcdx kind=4;" + script))
            if (l.compare(0, std::strlen(word) + 1, std::string(word) + " ") == 0) v.push_back(l);
        return v;
    }
};

TEST_F(SqlStorageScan, RowLimitRowidRestrictionAndBackwardsOrder)
{
    const auto f = Ops("limit t 0; fetch t; rewind t; limit t 2; restart t; fetch t; fetch t; fetch t;"
                       "rewind t; rowidrestrict t 5; restart t; fetch t; fetch t;"
                       "goto t 7; delete t; rewind t; rowidrestrict t 7; restart t; fetch t;"
                       "showdeleted 0; restart t; fetch t; showdeleted 1;"
                       "rewind t; rowidrestrict t 2000; restart t; fetch t;"
                       "rewind t; order t NAME; backwards t 1; restart t; fetch t; fetch t;"
                       "backwards t 0; restart t; fetch t",
                       "fetch");
    const std::vector<std::string> want = {
        "fetch 2001 rec=0",                     // a limit of 0: no row and no move
        "fetch 0 rec=1", "fetch 0 rec=2", "fetch 2001 rec=0",
        "fetch 0 rec=5", "fetch 2001 rec=0",    // the restricted row once
        "fetch 0 rec=7",                        // a deleted DBF record while deleted records show
        "fetch 2014 rec=0",                     // and when they do not
        "fetch 2014 rec=0",                     // past the end
        "fetch 0 rec=321", "fetch 0 rec=",      // N00999 first when the NAME order reads backwards
        "fetch 0 rec=1000",                     // N00000 first forwards
    };
    ASSERT_EQ(f.size(), want.size()) << testing::PrintToString(f);
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (want[i] != "fetch 0 rec=") {
            EXPECT_EQ(f[i], want[i]) << i;
        }
    }
    EXPECT_EQ(f[10].substr(0, 8), "fetch 0 ");
}

TEST_F(SqlStorageScan, BookmarksAndRowids)
{
    const auto v = Run("connect " + data_ + " type=2; open t tcdx kind=1; restart t; fetch t; fetch t; fetch t;"
                       "bookmark t b; fetch t; gotobm t b; rowid t 1; rowid t 64; count t");
    EXPECT_EQ(LineOf(v, "gotobm"), "gotobm 0 rec=3");
    const std::string r1 = LineOf(v, "rowid").substr(8);
    ASSERT_EQ(r1.size(), 18u);
    EXPECT_EQ(r1.substr(12), "AAAAAB");
    EXPECT_EQ(LineOf(v, "count"), "count 0 1000");
    std::string r64;
    for (const auto &l : v)
        if (l.compare(0, 6, "rowid ") == 0) r64 = l.substr(8);
    EXPECT_EQ(r64.substr(12), "AAAABA");
    const std::string prefix = r1.substr(0, 12);
    const auto d = Run("connect " + data_ + " type=2; open t tcdx kind=1; decode t " + r1 + "; decode t " + r64 +
                       "; decode t " + prefix + "AAAAAA; decode t " + r1.substr(0, 17) + "; decode t X" +
                       r1.substr(1) + "; decode t " + prefix + "AAA*AB");
    std::vector<std::string> got;
    for (const auto &l : d)
        if (l.compare(0, 7, "decode ") == 0) got.push_back(l);
    EXPECT_EQ(got, (std::vector<std::string>{"decode 0 1", "decode 0 64", "decode 2014 0", "decode 2014 0",
                                             "decode 2014 0", "decode 2014 0"}));
}

// An encrypted table needs its password in the statement's list (the name
// compared without case); without it the open fails and leaves nothing open.
TEST_F(StorageTest, EncryptedTableNeedsItsListedPassword)
{
    const auto make = Run("connect " + data_ + "; create n enc; field n C CHAR 8 0; finish n free;"
                          "open t enc kind=0 excl; append t; set t 0 1 secret; write t; encrypt t pw7; close t");
    ASSERT_EQ(LineOf(make, "encrypt"), "encrypt 0") << testing::PrintToString(make);
    const auto v = Run("connect " + data_ + "; open t enc; passwords ENC=pw7; open w enc excl; close w; open u enc;"
                       "rows u 1");
    EXPECT_EQ(v[1].substr(0, 9), "open 5098") << testing::PrintToString(v);
    EXPECT_NE(v[1].find("Password is required to open encrypted table!"), std::string::npos);
    EXPECT_EQ(LineOf(v, "rows"), "rows 2001 n=1");
    EXPECT_EQ(v.back(), "R1|secret  ");
    // The refused open left no table behind: an exclusive open succeeds.
    EXPECT_EQ(v[3].substr(0, 6), "open 0");
}

} // namespace
} // namespace sqlstorage
