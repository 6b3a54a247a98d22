// Users and groups renamed inside the real jex: the rows keep their ids, so
// a renamed user logs in over the wire with its old password under the new
// name only (the server's login cache forgets the old name), keeps its group
// lists and the rights it holds through a renamed group; the name rules and
// the refusals of a rename; the walk over an object's siblings; and no
// password of these scenarios in any log or answer, as text or as hex.
#include "dictionary/dictionary_fixture.h"
#include "e2e/dict_login_support.h"

#include <cctype>
#include <thread>

using namespace ddtest;

namespace {

const char kNamesKey[] = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4";
// Every password these cases use: none may reach a log or an answer.
const char *const kNamesSecrets[] = {"Bq4RenamePw", "Cx8OtherPw", "Wr0ngGuess"};

std::string NamesLastWord(const std::string &line)
{
    const auto w = Words(line);
    return w.empty() ? "" : w.back();
}

} // namespace

class DictionaryUserNames : public DictionaryTest {
protected:
    std::vector<std::string> As(const std::string &p, const std::string &user, const std::string &script)
    {
        auto out = Dd("open " + p + " user=" + user + ";key " + kNamesKey + ";" + script);
        for (const auto &l : out) answers_ += l + "\n";
        EXPECT_GE(out.size(), 2u);
        if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);
        return out;
    }
    // A wire client's dictionary login: the request-93 status (the
    // connect's when the connect was refused).
    std::uint32_t Login(const std::string &p, const std::string &user, const std::string &password, std::uint8_t seed)
    {
        WireClient w(srv_->UdpPort());
        dictlogin::Login l;
        l.path = p;
        l.user = user;
        l.password = password;
        l.seed = seed;
        const dictlogin::Outcome o = dictlogin::DatagramLogin(w, l);
        w.Disconnect();
        return o.connectStatus != 0 ? o.connectStatus : o.loginStatus;
    }
    void TearDown() override
    {
        const std::string all = answers_ + srv_->OutputAndLogs();
        std::vector<std::string> secrets(std::begin(kNamesSecrets), std::end(kNamesSecrets));
        EXPECT_EQ(DdSecretsIn(all, secrets), std::vector<std::string>{});
        std::string lower(all);
        for (char &ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find(kNamesKey), std::string::npos) << "the dictionary key";
        DictionaryTest::TearDown();
    }
    std::string answers_;
};

TEST_F(DictionaryUserNames, RenamedUsersAndGroupsKeepTheirBlocksListsAndRights)
{
    const std::string p = Path("renames.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    ASSERT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0");
    const auto made = As(p, "JEXSYS", "obj 1 Table t;mkgroup g1;mkuser bob pw=Bq4RenamePw group=g1;"
                                      "mkuser carol pw=Cx8OtherPw;grant 1 t - g1 1");
    ASSERT_EQ(made.size(), 5u);
    for (const auto &l : made) ASSERT_EQ(Words(l)[1], "0") << l;
    const std::string table = NamesLastWord(made[0]), group = NamesLastWord(made[1]), bob = NamesLastWord(made[2]);

    // Carol's login keeps the server's cache entry of the dictionary alive.
    WireClient keeper(srv_->UdpPort());
    dictlogin::Login k;
    k.path = p;
    k.user = "carol";
    k.password = "Cx8OtherPw";
    ASSERT_EQ(dictlogin::DatagramLogin(keeper, k).loginStatus, 0u);
    ASSERT_EQ(Login(p, "bob", "Bq4RenamePw", 1), 0u) << "bob is in the login cache now";
    const auto renamed = As(p, "JEXSYS", "renuser bob robert;rengroup g1 readers;find 1 User bob;find 1 Group g1");
    EXPECT_EQ(renamed, (std::vector<std::string>{"renuser 0", "rengroup 0", "find 0 0", "find 0 0"}));
    EXPECT_EQ(Login(p, "bob", "Bq4RenamePw", 2), (7000u << 16) | 7078u) << "the old name is gone";
    EXPECT_EQ(Login(p, "robert", "Wr0ngGuess", 3), (7000u << 16) | 7078u);
    EXPECT_EQ(Login(p, "robert", "Bq4RenamePw", 4), 0u) << "the block stayed with the row";
    keeper.Disconnect();

    // The renamed user is still a member of the renamed group and holds
    // SELECT through it; the group answers to its new name as a grantee.
    const auto held = As(p, "robert", "find 1 User robert;groups " + bob + ";rights " + table + " 1;rights " + table +
                                          " 2;checkpw Bq4RenamePw");
    EXPECT_EQ(held, (std::vector<std::string>{"find 1 " + bob, "groups 0 " + group, "rights 0 0x0", "rights 0 0x2",
                                              "checkpw 0"}));
    EXPECT_EQ(As(p, "JEXSYS", "perms 1 t - readers 0 0")[0], "perms 0 0x1");

    // The file: the rows carry the new names and nothing else changed.
    EXPECT_EQ(Py("rows = jxy.present_rows(jxy.load('" + p + "')[2]).values()\n"
                 "print(sorted((r.type, r.name) for r in rows if r.type in ('User', 'Group')))\n"
                 "print(jxy.check('" + p + "'))\n"),
              "[('Group', 'readers'), ('User', 'carol'), ('User', 'robert')]\n[]\n");
}

TEST_F(DictionaryUserNames, RenamesKeepTheNameRulesAndNeedAlter)
{
    const std::string p = Path("rename_rules.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    ASSERT_EQ(Dd("open " + p + ";set 1 6 unset")[1], "set 0");
    const auto made = As(p, "JEXSYS", "obj 1 Table t;mkgroup g1;mkuser bob pw=Bq4RenamePw;mkuser carol pw=Cx8OtherPw");
    ASSERT_EQ(made.size(), 4u);
    for (const auto &l : made) ASSERT_EQ(Words(l)[1], "0") << l;

    const std::string same = "An object with the same name already exists in the data dictionary.";
    const struct {
        std::string op, want;
    } cases[] = {
        {"renuser nobody x", "renuser 5132 msg=The specified user does not exist."},
        {"rengroup nogroup x", "rengroup 5132 msg=There is no such named user group in the data dictionary."},
        {"renuser bob jexsys", "renuser 5132 msg=The object name cannot be the same as the administrator name."},
        {"rengroup g1 public", "rengroup 5132 msg=The user group name cannot be the same as the public user group."},
        {"renuser bob carol", "renuser 5132 msg=" + same},
        {"renuser bob T", "renuser 5132 msg=" + same},
        {"rengroup g1 bob", "rengroup 5132 msg=" + same},
        {"renuser bob text:a:b", "renuser 5132 msg= ';' and ':' characters are not allowed in the object name."},
        {"renuser bob #b", "renuser 5132 msg= '#' cannot be the first character of the object name."},
        {"renuser bob " + std::string(51, 'u'), "renuser 5132 msg=User name must be 50 characters or less."},
        {"renuser bob -", "renuser 5132 msg=User name must be 50 characters or less."},
        {"rengroup g1 " + std::string(101, 'g'), "rengroup 5132 msg=User group name must be 100 characters or less."},
        {"renuser bob " + std::string(50, 'u'), "renuser 0"},
        {"renuser " + std::string(50, 'u') + " Bob", "renuser 0"},
        {"renuser bob BOB", "renuser 0"},   // its own name in other letters
        {"rengroup g1 " + std::string(100, 'g'), "rengroup 0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(As(p, "JEXSYS", c.op)[0], c.want) << c.op;
    }
    EXPECT_EQ(As(p, "JEXSYS", "find 1 User bob")[0].substr(0, 7), "find 1 ") << "found in any letters";

    // Another user needs ALTER on the user or the group; with it the
    // rename goes through, and a read-only dictionary refuses it.
    const std::string g = std::string(100, 'g');
    EXPECT_EQ(As(p, "carol", "renuser BOB bobby;rengroup " + g + " g2"),
              (std::vector<std::string>{"renuser 5054 msg=Permission to alter the user is not granted.",
                                        "rengroup 5054 msg=Permission to alter the user group is not granted."}));
    EXPECT_EQ(As(p, "JEXSYS", "grant 8 BOB - carol 0x100;grant 9 " + g + " - carol 0x100"),
              (std::vector<std::string>{"grant 0", "grant 0"}));
    EXPECT_EQ(As(p, "carol", "renuser BOB bobby;rengroup " + g + " g2"),
              (std::vector<std::string>{"renuser 0", "rengroup 0"}));
    EXPECT_EQ(Login(p, "bobby", "Bq4RenamePw", 5), 0u);
    EXPECT_EQ(Py("print(jxy.check('" + p + "'))"), "[]\n");
}

// The next object of a kind under a parent, in name order, after the
// current row: deleted rows and other kinds are passed over, and a current
// row of another kind or parent starts at the first.
TEST_F(DictionaryUserNames, SiblingsOfAKindInNameOrder)
{
    const std::string p = Path("siblings.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    const auto out = Dd("open " + p + ";obj 1 Table c;obj 1 Table a;obj 1 View b;obj 1 Table b2;obj 2 Field f1;"
                        "obj 2 Field f2;del 5;"
                        "find 1 Table a;sibling 1 Table;sibling 1 Table;sibling 1 Table;"
                        "goto 6;sibling 1 Table;find 2 Field f1;sibling 2 Field;sibling 2 Field;"
                        "goto 1;sibling 1 View;sibling 1 View;sibling 9 Table");
    const std::vector<std::string> want = {"obj 0 2", "obj 0 3", "obj 0 4", "obj 0 5", "obj 0 6", "obj 0 7", "del 0",
                                           "find 1 3", "sibling 1 2", "sibling 0 0", "sibling 0 0",
                                           "goto 1 2 Field 6631 0 0", "sibling 1 3", "find 1 6", "sibling 1 7",
                                           "sibling 0 0", "goto 1 0 Database 4461746162617365 1 0", "sibling 1 4",
                                           "sibling 0 0", "sibling 0 0"};
    ASSERT_EQ(out.size(), want.size() + 1);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out[i + 1], want[i]) << i;
    }
}

// Two clients change one user at once, one its user-defined value and one
// its comment: each change is made on the row under its lock, so neither
// writes the row back over the other's change.
TEST_F(DictionaryUserNames, TwoClientsChangingOneUserKeepBothChanges)
{
    const std::string p = Path("two_writers.jxy");
    ASSERT_EQ(Dd("create " + p)[0], "create 0");
    ASSERT_EQ(As(p, "JEXSYS", "mkuser u1")[0].substr(0, 8), "mkuser 0");
    constexpr int kRounds = 40;
    std::string a = "open " + p, b = "open " + p;
    for (int i = 0; i < kRounds; ++i) {
        a += ";uset u1 3 text:A" + std::to_string(i);
        b += ";uset u1 1 hex:" + DdHex("B" + std::to_string(i) + std::string(1, '\0'));
    }
    std::vector<std::string> outA, outB;
    auto run = [&](const std::string &script, std::vector<std::string> &out) {
        WireClient w(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(w, data_ + "/client.dbf"));
        Reply r;
        ASSERT_TRUE(RunTestEntry(w, "dd_script", script, &r));
        out = Split(std::string(r.data.begin() + 4, r.data.end()), '\n');
        w.Disconnect();
    };
    std::thread ta([&] { run(a, outA); }), tb([&] { run(b, outB); });
    ta.join();
    tb.join();
    ASSERT_EQ(outA.size(), std::size_t(kRounds + 1));
    ASSERT_EQ(outB.size(), std::size_t(kRounds + 1));
    for (int i = 1; i <= kRounds; ++i) {
        EXPECT_EQ(outA[i], "uset 0") << i;
        EXPECT_EQ(outB[i], "uset 0") << i;
    }
    const auto last = As(p, "JEXSYS", "uget u1 3;uget u1 1");
    EXPECT_EQ(last, (std::vector<std::string>{"uget 0 3 " + DdHex("A" + std::to_string(kRounds - 1)),
                                              "uget 0 4 " + DdHex("B" + std::to_string(kRounds - 1) + std::string(1, '\0'))}));
}
