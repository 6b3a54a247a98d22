// Orders created through the engine (JexCreateIndex) on a table opened
// through a data dictionary inside the real jex: a user who may change the
// table has the new file recorded with its order (and the file opens with
// the table from then on), an order added to that file recorded too, and an
// order of the dictionary never redefined; a user without that right cannot
// add to the auto-open file, and a file of his own is not recorded and goes
// when it is closed. The recorded rows are read back through the dictionary,
// and the table opened again with the recorded file.
#include <filesystem>

#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

const char kKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

class DictIndexCreate : public DictionaryTest {};

// An "api" answer with the blanks its driver writes as '~'.
std::string Spaced(std::string s)
{
    for (char &c : s)
        if (c == '~') c = ' ';
    return s;
}

TEST_F(DictIndexCreate, OrdersAreRecordedForUsersWhoMayAlterTheTable)
{
    const std::string dict = Path("ic.jxy"), t = Path("parts.jxb"), jxk = Path("parts.jxk"), own = Path("own.jxk");
    auto setup = Dd("create " + dict + ";open " + dict + ";key " + kKey + ";mkfile " + t +
                    " type=3 text=CODE,C,6~QTY,N,5,0 rows=a1,b2,c3;addtable " + t +
                    ";mkuser u1 pw=one;grant 1 parts - u1 0x1");
    ASSERT_EQ(setup.size(), 7u) << ::testing::PrintToString(setup);
    for (std::size_t i = 1; i < setup.size(); ++i) ASSERT_EQ(Code(setup[i]), "0") << setup[i];

    // The administrator: a new file with its order, a second order in it,
    // then an attempt to build the recorded order again.
    auto admin = Dd("open " + dict + ";key " + kKey + ";opentable s parts" +
                    ";api JexCreateIndex $s s:" + jxk + " s:BYCODE s:CODE n n i:0 o:X" +
                    ";api JexCreateIndex $s s:" + jxk + " s:BYQTY s:QTY n n i:0 o:Y" +
                    ";api JexCreateIndex $s s:" + jxk + " s:BYCODE s:QTY n n i:0 o:Z" +
                    ";kget parts BYCODE 400;kget parts BYQTY 400;kget parts BYQTY 401;iget parts parts.jxk 903 buf=1" +
                    ";closetable s;opentable s parts;closetable s");
    ASSERT_EQ(admin.size(), 13u) << ::testing::PrintToString(admin);
    EXPECT_EQ(Code(admin[3]), "0") << admin[3];
    EXPECT_EQ(Code(admin[4]), "0") << admin[4];
    EXPECT_EQ(Code(admin[5]), "5089") << admin[5];
    EXPECT_NE(Spaced(admin[5]).find("Cannot redefine an existing index order in the data dictionary."), std::string::npos)
        << admin[5];
    EXPECT_EQ(admin[6], "kget 0 9 " + HexText("parts.jxk").substr(4)) << "the order names its file";
    EXPECT_EQ(admin[7], "kget 0 9 " + HexText("parts.jxk").substr(4));
    EXPECT_EQ(admin[8], "kget 0 4 " + HexText("QTY").substr(4) + "00") << "the key in the field name the user gave";
    EXPECT_EQ(admin[9], "iget 0 1 06") << "the file is recorded as a JXK file";
    EXPECT_EQ(Field(admin[11], "orders"), "2") << "the recorded file opens with the table: " << admin[11];

    // u1 may read the table but not alter it.
    auto user = Dd("open " + dict + " user=u1;key " + kKey + ";opentable s parts" +
                   ";api JexCreateIndex $s s:" + jxk + " s:BYU s:CODE n n i:0 o:X" +
                   ";api JexCreateIndex $s s:" + own + " s:MINE s:CODE n n i:0 o:Y" +
                   ";kget parts MINE 400;api JexCheckExistence $D s:" + own + " l:0");
    ASSERT_EQ(user.size(), 7u) << ::testing::PrintToString(user);
    EXPECT_EQ(Code(user[3]), "5054") << user[3];
    EXPECT_NE(Spaced(user[3]).find("The user do not have permssion to add index into an auto open index file."),
              std::string::npos)
        << user[3];
    EXPECT_EQ(Code(user[4]), "0") << user[4];
    EXPECT_EQ(Code(user[5]), "5132") << "not recorded: " << user[5];
    EXPECT_EQ(user[6], "api 0 err=0 msg= out= 1") << "the file is there while its table is open";
    // It went when its table closed, at the end of the script.
    EXPECT_FALSE(std::filesystem::exists(own));

}

// A JXK file that exists beside a dictionary table but is not one of its
// recorded files takes the new order beside its own and is not recorded.
TEST_F(DictIndexCreate, AnExistingFileOfAnotherNameIsUsedAndNotRecorded)
{
    const std::string dict = Path("ic2.jxy"), t = Path("bins.jxb"), other = Path("loose.jxk");
    auto out = Dd("create " + dict + ";open " + dict + ";key " + kKey + ";mkfile " + t +
                  " type=3 text=CODE,C,6~QTY,N,5,0 rows=a1,b2 idx=" + other + ":OLD:F1:6:6:0" +
                  ";addtable " + t + ";opentable s bins excl=1" +
                  ";api JexCreateIndex $s s:" + other + " s:NEW s:QTY n n i:0 o:X" +
                  ";api JexGetIndexHandle $s s:OLD o:P;kget bins NEW 400;kget bins OLD 400");
    ASSERT_EQ(out.size(), 10u) << ::testing::PrintToString(out);
    for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(Code(out[i]), "0") << out[i];
    EXPECT_EQ(Code(out[8]), "5132") << "the new order is not recorded: " << out[8];
    EXPECT_EQ(Code(out[9]), "5132") << out[9];
}

} // namespace
