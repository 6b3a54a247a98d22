// Orders of a dictionary table move the table only for a user who may read
// every column their key and condition name: a user granted SELECT on one
// column of the table positions, seeks and sets scopes through an order of
// that column, and is refused each with 5171 and its text through an order
// whose key or condition names another column; the administrator uses
// every order.
#include <algorithm>

#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

const char kKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

class DictOrderRights : public DictionaryTest {};

// The driver writes the blanks of a message as '~'.
std::string AsAnswered(std::string s)
{
    std::replace(s.begin(), s.end(), ' ', '~');
    return s;
}

TEST_F(DictOrderRights, OrdersOfColumnsTheUserMayNotReadRefuseToMoveTheTable)
{
    const std::string dict = Path("or.jxy"), t = Path("stock.jxb"), jxk = Path("stock.jxk");
    auto setup = Dd("create " + dict + ";open " + dict + ";key " + kKey + ";mkfile " + t +
                    " type=3 text=CODE,C,6~QTY,N,5,0 rows=a1,b2,c3;addtable " + t +
                    ";dbset 104 u16:1;mkuser u1 pw=one;grant 4 CODE stock u1 0x1");
    ASSERT_EQ(setup.size(), 8u) << ::testing::PrintToString(setup);
    for (std::size_t i = 1; i < setup.size(); ++i) ASSERT_EQ(Code(setup[i]), "0") << setup[i];
    auto admin = Dd("open " + dict + ";key " + kKey + ";opentable s stock" +
                    ";api JexCreateIndex $s s:" + jxk + " s:BYCODE s:CODE n n i:0 o:X" +
                    ";api JexCreateIndex $s s:" + jxk + " s:BYQTY s:QTY n n i:0 o:Y" +
                    ";api JexCreateIndex $s s:" + jxk + " s:CODEFOR s:CODE s:QTY>1 n i:0 o:Z" +
                    ";api JexGotoTop $X;api JexGotoTop $Y;api JexGotoTop $Z;closetable s");
    ASSERT_EQ(admin.size(), 10u) << ::testing::PrintToString(admin);
    for (std::size_t i = 3; i < 9; ++i) EXPECT_EQ(Code(admin[i]), "0") << admin[i];

    struct Move {
        const char *pszCall;   // with $O for the order
        const char *pszText;   // of the refusal
    };
    const Move moves[] = {
        {"JexGotoTop $O", "Cannot position using index order with restricted columns."},
        {"JexGotoBottom $O",
         "Positioning using this index order is not allowed because the user does not have permission to all columns "
         "in the index."},
        {"JexSkip $O i:1",
         "Positioning using this index order is not allowed because the user does not have permission to all columns "
         "in the index."},
        {"JexSeek $O s:a i:1 i:2 i:1 l:0",
         "Searching on this index is not allowed because the user does not permission to all columns used in the "
         "index."},
        {"JexSetScope $O i:1 s:a i:1 i:2", "Cannot filter table using an index with restricted columns."},
    };
    for (const char *pszOrder : {"BYCODE", "BYQTY", "CODEFOR"}) {
        const bool bAllowed = std::string(pszOrder) == "BYCODE";
        std::string script = "open " + dict + " user=u1;key " + kKey + ";opentable s stock" +
                             ";api JexGetIndexHandle $s s:" + pszOrder + " o:O";
        for (const Move &m : moves) script += std::string(";api ") + m.pszCall;
        const auto user = Dd(script);

        ASSERT_EQ(user.size(), 4u + std::size(moves)) << ::testing::PrintToString(user);
        ASSERT_EQ(Code(user[2]), "0") << user[2];
        ASSERT_EQ(Code(user[3]), "0") << user[3];
        for (std::size_t i = 0; i < std::size(moves); ++i) {
            const std::string &line = user[4 + i];
            if (bAllowed) {
                EXPECT_EQ(Code(line), "0") << pszOrder << ": " << line;
            } else {
                EXPECT_EQ(Code(line), "5171") << pszOrder << ": " << line;
                EXPECT_NE(line.find(AsAnswered(moves[i].pszText)), std::string::npos) << pszOrder << ": " << line;
            }
        }
    }
}

} // namespace
