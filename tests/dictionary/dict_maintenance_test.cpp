// Whole-table maintenance of JXB tables opened through a data dictionary:
// a zap of a table that is the parent of a referential-integrity rule is
// refused and leaves its records; a reindex with another page size is for
// users with the right to alter the table, and records the new page size
// in the dictionary, which the next open of the table uses.
#include <gtest/gtest.h>

#include <filesystem>

#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

const char kDictKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

// An "api" answer with the blanks its driver writes as '~'.
std::string WithBlanks(std::string s)
{
    for (char &c : s)
        if (c == '~') c = ' ';
    return s;
}

class DictMaintenance : public DictionaryTest {
protected:
    // Tables a (parent) and b (child) of a rule a.PK -> b.FK, two rows each.
    void MakeTables(const std::string &dict)
    {
        std::string s = "create " + dict + ";open " + dict + ";key " + kDictKey;
        for (const char *t : {"a", "b"}) {
            const std::string f = Path(std::string(t));
            s += ";mkfile " + f + ".jxb type=3 text=ID,C,4~REF,C,4~NAME,C,10 rows=r1,r2 idx=" + f +
                 "_pk.jxk:PK:F1:4:6:1," + f + "_fk.jxk:FK:F2:4:6:0";
            s += ";addtable " + f + ".jxb type=3 name=" + t + " idx=" + f + "_pk.jxk," + f + "_fk.jxk";
            s += std::string(";tput ") + t + " 202 sz:PK";
        }
        s += ";ricreate r1 a PK b FK 1 1;mkuser u1 pw=one;grant 1 a - u1 0x1";
        const auto out = Dd(s);
        ASSERT_EQ(out.size(), 12u) << ::testing::PrintToString(out);
        for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(Code(out[i]), "0") << out[i];
    }
};

TEST_F(DictMaintenance, AZapOfARuleParentIsRefusedAndOfItsChildEmptiesIt)
{
    const std::string dict = Path("zap.jxy");
    ASSERT_NO_FATAL_FAILURE(MakeTables(dict));
    const auto out = Dd("open " + dict + ";key " + kDictKey + ";opentable p a excl=1;api JexZapTable $p;count p" +
                        ";opentable c b excl=1;api JexZapTable $c;count c;closetable c;closetable p");
    ASSERT_EQ(out.size(), 10u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[2]), "0") << out[2];
    EXPECT_EQ(Code(out[3]), "5146") << out[3];
    EXPECT_NE(WithBlanks(out[3]).find("The specified table is a parent in an RI relation."), std::string::npos) << out[3];
    EXPECT_EQ(out[4], "count 0 2") << "the parent keeps its records";
    EXPECT_EQ(Code(out[6]), "0") << "the child is no parent: " << out[6];
    EXPECT_EQ(out[7], "count 0 0");
}

TEST_F(DictMaintenance, APageSizeChangeNeedsTheAlterRightAndIsRecorded)
{
    const std::string dict = Path("pages.jxy");
    ASSERT_NO_FATAL_FAILURE(MakeTables(dict));
    const std::string pk = Path("a_pk.jxk");
    // u1 may read a, not alter it: its current page size only.
    const auto user = Dd("open " + dict + " user=u1;key " + kDictKey + ";opentable s a excl=1" +
                         ";api JexReindex61 $s i:2048;api JexReindex61 $s i:512;closetable s");
    ASSERT_EQ(user.size(), 6u) << ::testing::PrintToString(user);
    EXPECT_EQ(Code(user[3]), "5054") << user[3];
    EXPECT_NE(WithBlanks(user[3]).find("Cannot reindex a database table with an index page size other than the default"),
              std::string::npos)
        << user[3];
    EXPECT_EQ(Code(user[4]), "0") << "the page size it has: " << user[4];

    const auto admin = Dd("open " + dict + ";key " + kDictKey + ";opentable s a excl=1;api JexReindex61 $s i:2048" +
                          ";iget a " + pk + " 901 buf=4;closetable s;opentable s a;count s;closetable s");
    ASSERT_EQ(admin.size(), 9u) << ::testing::PrintToString(admin);
    EXPECT_EQ(Code(admin[3]), "0") << admin[3];
    EXPECT_EQ(admin[4], "iget 0 4 00080000") << "2048 recorded for the file";
    EXPECT_EQ(Code(admin[6]), "0") << "the table opens with the rebuilt file: " << admin[6];
    EXPECT_EQ(admin[7], "count 0 2");
}

} // namespace
