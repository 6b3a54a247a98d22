// A link written without a user name and a password (option 1) opens again
// by its alias in every later script, as the target's anonymous user: its
// table opens through the link form and the connection switches to it. A
// link only opened (option 0 writes no link object) lives as long as the
// script's dictionary: a later script finds no link of that alias and
// answers 5174 with the alias first.
#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

class DictLinkReopen : public DictionaryTest {};

TEST_F(DictLinkReopen, AWrittenLinkWithoutCredentialsOpensInALaterScript)
{
    const std::string home = Path("reopen_home.jxy"), target = Path("reopen_target.jxy"), t = Path("reopen_t.jxb");
    const std::string opensTable = ";opts " + HexText(":L::T");
    const auto made = Dd("create " + target + " desc=" + HexText("the target") + ";open " + target + ";mkfile " + t +
                         " type=3 text=A,C,4 rows=one;addtable " + t + " type=3 name=T;create " + home + ";open " + home +
                         ";api JexDDCreateLink $D s:L s:" + target + " n n i:1" +
                         ";api JexDDCreateLink $D s:O s:" + target + " n n i:0" + opensTable);
    for (const std::string &l : made) EXPECT_EQ(Code(l), "0") << l;

    struct Case {
        const char *what;
        std::string script;
        const char *code;
    };
    const Case cases[] = {
        {"a table through the written link", opensTable, "0"},
        {"a switch to the written link", ";api JexDDSetActiveDictionary $D s:L o:S;api JexDDGetDatabaseProperty $D i:1 b:60 l:60", "0"},
        {"a switch to the link only opened before", ";api JexDDSetActiveDictionary $D s:O o:S", "5174"},
        {"a table through the link only opened before", ";opts " + HexText(":O::T"), "5174"},
    };
    for (const Case &c : cases) {
        for (const char *user : {"", " user=JEXSYS"}) {
            const auto v = Dd("open " + home + user + c.script);
            ASSERT_GE(v.size(), 2u) << c.what;
            EXPECT_EQ(Code(v[1]), c.code) << c.what << user << ": " << v[1];
            if (std::string(c.code) == "5174") {
                EXPECT_NE(Msg(v[1]).find("O:"), std::string::npos) << "the alias comes first: " << v[1];
            } else if (v.size() > 2) {
                EXPECT_NE(v[2].find("the target"), std::string::npos) << v[2];
            }
        }
    }
    // The written link keeps no user name: none is set on the object.
    const auto props = Dd("open " + home + ";lget L 1302");
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(Code(props[1]), "5138") << props[1];
}

} // namespace
