// Access checks inside the real jex where they depend on more than one
// dictionary or on state that a check turns off for a while: a table of a
// linked dictionary answers the rights of the link's user by the target's
// own Verify_Access_Rights, and the rights checks are on again after a
// removal that opened its table with them suspended.
#include "dictionary/dictionary_fixture.h"

using namespace ddtest;

namespace {

const char kAccessKey1[] = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4";
const char kAccessKey2[] = "e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4";

std::string AccessLastWord(const std::string &line)
{
    const auto w = Words(line);
    return w.empty() ? "" : w.back();
}

// The value of NAME=... in an answer line.
std::string AccessValue(const std::string &line, const std::string &name)
{
    for (const std::string &w : Words(line))
        if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
    return "";
}

} // namespace

class DictionaryAccessChecks : public DictionaryTest {
protected:
    std::vector<std::string> As(const std::string &p, const std::string &user, const std::string &script,
                                const char *pszKey = kAccessKey1)
    {
        auto out = Dd("open " + p + " user=" + user + ";key " + pszKey + ";" + script);
        EXPECT_GE(out.size(), 2u);
        if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);
        return out;
    }
    void Verify(const std::string &p) { ASSERT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0"); }
};

// The owner verifies rights and its user holds ACCESS on the link; the
// link's user holds no right in the target. While the target verifies no
// rights its tables are the user's whole; once it does, the user's own
// rights there count.
TEST_F(DictionaryAccessChecks, ALinkedTableFollowsTheTargetsVerifyFlag)
{
    const std::string owner = Path("acc_owner.jxy"), target = Path("acc_target.jxy"), t = Path("acc_remote.jxb");
    ASSERT_EQ(Dd("create " + target)[0], "create 0");
    for (const auto &l : As(target, "JEXSYS", "mkfile " + t + " type=3 text=A,C,5 rows=r1;addtable " + t +
                                                  ";mkuser lu pw=Lk5TargetPw", kAccessKey2))
        EXPECT_EQ(Words(l)[1], "0") << l;
    ASSERT_EQ(Dd("create " + owner)[0], "create 0");
    Verify(owner);
    for (const auto &l : As(owner, "JEXSYS", "mkuser x pw=Ow9OwnerPw;mklink L " + target + " lu Lk5TargetPw 1;grant 12 L - x 0x40"))
        EXPECT_EQ(Words(l)[1], "0") << l;
    const std::string open = "opts hex:" + DdHex(":L::acc_remote") + " rights=0x33";

    auto out = As(owner, "x", open);
    ASSERT_EQ(Words(out.at(0))[1], "0") << out[0];
    EXPECT_EQ(AccessValue(out[0], "missing"), "0x0") << "the target verifies no rights";

    Verify(target);
    out = As(owner, "x", open);
    EXPECT_EQ(AccessValue(out.at(0), "missing"), "0x33") << out[0];
    EXPECT_EQ(As(target, "JEXSYS", "grant 1 acc_remote - lu 0x1", kAccessKey2)[0], "grant 0");
    out = As(owner, "x", open);
    EXPECT_EQ(AccessValue(out.at(0), "missing"), "0x32") << out[0];
}

// A user holding DROP alone removes a table: the removal opens the table
// with the rights checks suspended, and they are on again after it.
TEST_F(DictionaryAccessChecks, RemovalByDropAloneEndsWithTheChecksOn)
{
    const std::string p = Path("suspend.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    ASSERT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0");
    const auto made = As(p, "JEXSYS", "mkfile " + Path("sa.jxb") + " type=3 text=NAME,C,10 rows=x;addtable " +
                                          Path("sa.jxb") + ";mkfile " + Path("sc.jxb") +
                                          " type=3 text=NAME,C,10;addtable " + Path("sc.jxb") +
                                          ";mkuser dropper pw=Dr3DropperPw;grant 1 sa - dropper 0x200;find 1 Table sc");
    ASSERT_EQ(made.size(), 7u);
    for (const auto &l : made) ASSERT_TRUE(Words(l).size() > 1 && Words(l)[1][0] != '5') << l;
    const std::string c = AccessLastWord(made[6]);
    const auto out = As(p, "dropper", "access " + c + " 0 0;rmtable sa;access " + c +
                                      " 0 0;cancreate 1;exists sa");
    EXPECT_EQ(out, (std::vector<std::string>{"access 0 0", "rmtable 0", "access 0 0",
                                             "cancreate 5054 msg=Cannot create table object in the data dictionary.",
                                             "exists 0"}));
}
