// Dictionaries created and opened through the exports by a test library
// inside a real jex (tests/kdl/api_kdl.c): JexDDCreate, JexDDCreateOBX,
// JexDDOpen and the connect export's open-dictionary mode. A connection made
// in process logs in as a client does: the user and password are checked
// (5097 wrong password, 5100 unknown user, 5054 logins refused), never taken
// on trust. The model (tools/models/jxy.py) reads the files the server made,
// and no password stands in any log or answer, as text or as hex.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dd_hex.h"
#include "e2e/dict_api_support.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Line = ApiLine;

class DictCreateOpen : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }
    std::vector<Line> Run(const std::string &script) { return RunApiScript(*c_, data_, script, &answers_); }
    static std::string Py(const std::string &script) { return RunModel(data_, script); }
    // One call's answer (the last line of the script).
    Line Call(const std::string &script)
    {
        const auto v = Run(script);
        return v.empty() ? Line{} : v.back();
    }
    // A dictionary with the administrator's password, a group g1 and the
    // users bob (in g1, password BobPw1) and eve (password EvePw2).
    void MakeUsers(const std::string &name)
    {
        const auto v = Run("JexDDCreate s:PATH/" + name + " i:0 n o:H\n"
                           "JexDDSetDatabaseProperty $H i:101 t:10:Adm1nPw i:8\n"
                           "JexDDCreateUserGroup $H s:g1 n\n"
                           "JexDDCreateUser $H s:g1 s:bob s:BobPw1 n\n"
                           "JexDDCreateUser $H n s:eve s:EvePw2 n\n"
                           "JexDisconnect $H\n");
        ASSERT_EQ(v.size(), 6u);
        for (const Line &l : v) ASSERT_EQ(l.rc, 0u) << l.text;
    }

    static inline std::string answers_;
};

// JexDDCreate adds ".jxy" to a name without extension, creates the file
// (readable by its owner only) and answers a connection of the
// administrator; the model reads the new file with its description and the
// settings of a new dictionary. A second create of the same file is 5128.
TEST_F(DictCreateOpen, CreateMakesTheFileAndAnAdministratorConnection)
{
    const auto v = Run("JexDDCreate s:PATH/fresh i:0 s:First~dictionary o:H\n"
                       "JexGetHandleType $H l:0\n"
                       "JexDDGetDatabaseProperty $H i:1 b:64 l:64\n"
                       "JexDDGetDatabaseProperty $H i:103 b:2 l:2\n"
                       "JexGetConnectionProperty $H i:0 b:32 w:32\n"
                       "JexDisconnect $H\n"
                       "JexDDCreate s:PATH/fresh.jxy i:0 n o:X\n");
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0].rc, 0u) << v[0].text;
    EXPECT_EQ(v[1].out, "7 ") << "an administrator's dictionary connection";
    EXPECT_EQ(v[2].out, "[First\\x20dictionary\\0] 17 ");
    EXPECT_EQ(v[3].out, "[\\0] 2 ") << "no login required: 0";
    EXPECT_EQ(v[4].out, "[JEXSYS\\0] 6 ");
    EXPECT_EQ(v[6].rc, 5128u) << v[6].text;
    const auto perms = std::filesystem::status(data_ + "/fresh.jxy").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_EQ(Py("print(jxy.check('fresh.jxy'))\n"
                 "db = [r for r in jxy.load('fresh.jxy')[2] if r.id == 1][0]\n"
                 "print(db.type, db.comment)\n"),
              "[]\nDatabase b'First dictionary'\n");
}

// An enciphered dictionary (the create's encrypt flag): its rows and memo
// values are enciphered in the file, the server opens it again and finds its
// objects, and the model reads it whole with the built-in key (its check of
// rows against the index passes) and nothing of it without.
TEST_F(DictCreateOpen, EncipheredDictionaryFile)
{
    auto v = Run("JexDDCreate s:PATH/hidden i:1 s:Quiet~description o:H\n"
                 "JexDDSetDatabaseProperty $H i:101 t:10:Adm1nPw i:8\n"
                 "JexDDCreateUserGroup $H s:ghidden n\n"
                 "JexDDCreateUser $H s:ghidden s:bobhidden s:BobPw1 s:a~comment~of~bob\n"
                 "JexDDGetDatabaseProperty $H i:119 b:2 l:2\n"
                 "JexDisconnect $H\n"
                 "JexDDOpen s:PATH/hidden.jxy s:Adm1nPw o:H\n"
                 "JexDDGetDatabaseProperty $H i:1 b:64 l:64\n"
                 "JexDDGetUserProperty $H s:bobhidden i:1 b:64 l:64\n"
                 "JexDisconnect $H\n"
                 "JexConnect60 s:PATH/hidden.jxy i:0x4000 s:bobhidden s:BobPw1 i:0 o:B\n"
                 "JexDDGetUserProperty $B s:bobhidden i:1102 b:32 l:32\n"
                 "JexDisconnect $B\n"
                 "JexConnect60 s:PATH/hidden.jxy i:0x4000 s:bobhidden s:BobPw2 i:0 o:X\n");
    ASSERT_EQ(v.size(), 14u);
    for (std::size_t i = 0; i + 1 < v.size(); ++i) EXPECT_EQ(v[i].rc, 0u) << v[i].text;
    EXPECT_EQ(v[4].out, "[\\x01\\0] 2 ") << "Encrypted";
    EXPECT_EQ(v[7].out, "[Quiet\\x20description\\0] 18 ");
    EXPECT_EQ(v[8].out, "[a\\x20comment\\x20of\\x20bob\\0] 17 ");
    EXPECT_EQ(v[11].out, "[ghidden\\0] 8 ");
    EXPECT_EQ(v[13].rc, 5097u) << v[13].text;
    EXPECT_EQ(Py("facts, _, rows = jxy.read_table('hidden.jxy')\n"
                 "print(facts['enciphered'], jxy.check('hidden.jxy'))\n"
                 "print(sorted((r.type, r.name) for r in jxy.present_rows(rows).values()))\n"
                 "print([r.comment for r in rows if r.name == 'bobhidden'])\n"
                 "try:\n"
                 "    _, _, wrong = jxy.read_table('hidden.jxy', b'wrong')\n"
                 "    print(any(r.type == 'Database' for r in wrong))\n"
                 "except ValueError:\n"
                 "    print(False)\n"
                 "raw = open('hidden.jxy', 'rb').read() + open('hidden.xv', 'rb').read()\n"
                 "print([w for w in (b'hidden', b'Database', b'comment of', b'Quiet') if w in raw])\n"),
              "True []\n"
              "[('Database', 'Database'), ('Group', 'ghidden'), ('User', 'bobhidden')]\n"
              "[b'a comment of bob']\n"
              "False\n"
              "[]\n");
}

// The administrator's password: given at creation (JexDDCreateOBX, the file
// is not left open) or set later (property 101), JexDDOpen opens with it and
// refuses any other with 5097; the model checks the stored block against the
// password and finds in it the key of the anonymous copy.
TEST_F(DictCreateOpen, AdministratorPasswordAtCreationAndAfter)
{
    auto v = Run("JexConnect s:PATH/client.dbf o:C\n"
                 "JexDDCreateOBX $C s:PATH/obx.jxy i:0 s:made~by~OBX s:0bxSecret\n"
                 "JexDDCreateOBX $C s:PATH/obx.jxy i:0 n n\n"
                 "JexDDCreateOBX i:0x7fff1234 s:PATH/obx2.jxy i:0 n n\n"
                 "JexDisconnect $C\n");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[1].rc, 0u) << v[1].text;
    EXPECT_EQ(v[2].rc, 5128u) << v[2].text;
    EXPECT_EQ(v[3].rc, 5024u) << "a handle that is no connection: " << v[3].text;
    EXPECT_FALSE(std::filesystem::exists(data_ + "/obx2.jxy"));

    v = Run("JexDDCreate s:PATH/later.jxy i:0 n o:H\n"
            "JexGetConnectionProperty $H i:1 b:32 w:32\n"
            "JexDDSetDatabaseProperty $H i:101 t:12:La7erSecret i:12\n"
            "JexGetConnectionProperty $H i:1 b:32 w:32\n"
            "JexDisconnect $H\n");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[1].out, "[\\0] 0 ") << "created with the empty password";
    EXPECT_EQ(v[2].rc, 0u) << v[2].text;
    EXPECT_EQ(v[3].out, "[La7erSecret\\0] 11 ") << "the connection's password follows";

    struct Case {
        const char *file, *password;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"obx.jxy", "s:0bxSecret", 0},     {"obx.jxy", "n", 5097},        {"obx.jxy", "s:0bxSecreT", 5097},
        {"obx.jxy", "s:0bxSecret1", 5097}, {"later.jxy", "s:La7erSecret", 0}, {"later.jxy", "s:", 5097},
        {"fresh2.jxy", "n", 0},            {"fresh2.jxy", "s:any", 5097},
    };
    Run("JexDDCreate s:PATH/fresh2.jxy i:0 n o:F\nJexDisconnect $F\n");
    for (const Case &c : cases) {
        const auto all = Run("set O 0\nJexDDOpen s:PATH/" + std::string(c.file) + " " + c.password + " o:O\n");
        ASSERT_FALSE(all.size() < 2);
        SCOPED_TRACE(std::string(c.file) + " " + c.password + ": " + all[1].text);
        EXPECT_EQ(all[1].rc, c.rc);
        EXPECT_EQ(all[1].rc == 0, all[1].out != "0 ") << "a handle only for an open";
        Run("JexDisconnect $O\n");
    }
    // The dictionary's own check of the administrator (as a link to the
    // dictionary uses it) reads the same block.
    for (const auto &[pw, want] : std::vector<std::pair<std::string, std::string>>{
             {"0bxSecret", "checkpw 0"}, {"0bxSecreT", "checkpw 5097"}, {"", "checkpw 5097"}}) {
        Reply r;
        ASSERT_TRUE(RunTestEntry(*c_, "dd_script", "open " + data_ + "/obx.jxy user=JEXSYS;checkpw " + pw, &r));
        const std::string out(r.data.begin() + std::min<std::size_t>(4, r.data.size()), r.data.end());
        EXPECT_NE(out.find(want), std::string::npos) << pw << ": " << out;
    }
    // The blocks in the files: salt, password and key by the stored layout.
    const std::string script =
        "for name, pw in (('obx.jxy', b'0bxSecret'), ('later.jxy', b'La7erSecret'), ('fresh2.jxy', b'')):\n"
        "    db = [r for r in jxy.load(name)[2] if r.id == 1][0]\n"
        "    s = jxy.hide(db.recno, 2, db.slot(2))\n"
        "    b = s[1 + s[0]:]\n"
        "    n = len(b) - 40\n"
        "    salt = jxy.scramble(b[:20], pw) if n else b[:20]\n"
        "    ok = n == len(pw) and (n == 0 or jxy.scramble(b[20:20 + n], salt) == pw)\n"
        "    key = jxy.scramble(b[20 + n:], pw)\n"
        "    anon = jxy.scramble(jxy.hide(db.recno, 5, db.slot(5)))\n"
        "    print(name, ok, key == anon, db.comment)\n";
    EXPECT_EQ(Py(script), "obx.jxy True True b'made by OBX'\nlater.jxy True True b''\nfresh2.jxy True True b''\n");
}

// The connect export's open-dictionary mode checks the login of every user
// as a client's login is checked, and the key it loads is the dictionary's
// (bob reads his group's name, which is scrambled with that key).
TEST_F(DictCreateOpen, InProcessDictionaryLoginsAreChecked)
{
    MakeUsers("users.jxy");
    struct Case {
        const char *what, *before, *user, *password;
        std::uint32_t rc;
        const char *msg;
    };
    const Case cases[] = {
        {"bob", "", "s:bob", "s:BobPw1", 0, ""},
        {"bob, case of the name", "", "s:BOB", "s:BobPw1", 0, ""},
        {"bob, wrong password", "", "s:bob", "s:BobPw2", 5097, ""},
        {"bob, eve's password", "", "s:bob", "s:EvePw2", 5097, ""},
        {"bob, no password", "", "s:bob", "n", 5097, ""},
        {"unknown user", "", "s:mallory", "s:BobPw1", 5100, ""},
        {"administrator", "", "s:JEXSYS", "s:Adm1nPw", 0, ""},
        {"administrator, wrong password", "", "s:jexsys", "s:adm1nPw", 5097, ""},
        {"administrator, no password", "", "s:JEXSYS", "n", 5097, ""},
        {"anonymous", "", "n", "n", 0, ""},
        {"anonymous, logins required", "JexDDSetDatabaseProperty $H i:103 w:1 i:2\n", "n", "n", 5054,
         "Anonymous user access is not allowed."},
        {"bob, his logins disabled", "JexDDSetUserProperty $H s:bob i:113 w:1 i:2\n", "s:bob", "s:BobPw1", 5054,
         "Logins of the user are disabled in the data dictionary."},
        {"eve, all logins disabled", "JexDDSetDatabaseProperty $H i:113 w:1 i:2\n", "s:eve", "s:EvePw2", 5054,
         "Logins to the data dictionary are disabled."},
        {"administrator, all logins disabled", "", "s:JEXSYS", "s:Adm1nPw", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.before) {
            const auto set = Run("JexDDOpen s:PATH/users.jxy s:Adm1nPw o:H\n" + std::string(c.before) + "JexDisconnect $H\n");
            ASSERT_EQ(set.size(), 3u);
            ASSERT_EQ(set[1].rc, 0u) << set[1].text;
        }
        const auto v = Run("set U 0\nJexConnect60 s:PATH/users.jxy i:0x4000 " + std::string(c.user) + " " +
                           c.password + " i:0 o:U\nJexGetHandleType $U l:0\nJexDisconnect $U\n");
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[1].rc, c.rc) << v[1].text;
        if (*c.msg) {
            EXPECT_NE(v[1].msg.find(c.msg), std::string::npos) << v[1].msg;
        }
        if (c.rc == 0) {
            const bool admin = std::string(c.user) == "s:JEXSYS";
            EXPECT_EQ(v[2].out, admin ? "7 " : "6 ");
        } else {
            EXPECT_EQ(v[1].out, "0 ") << "no handle";
            EXPECT_EQ(v[2].rc, 5018u) << "no object behind it";
        }
    }
    // The key bob's password loads unscrambles his group list.
    const auto v = Run("JexDDOpen s:PATH/users.jxy s:Adm1nPw o:H\n"
                       "JexDDSetDatabaseProperty $H i:113 w:0 i:2\n"
                       "JexDDSetUserProperty $H s:bob i:113 w:0 i:2\n"
                       "JexDisconnect $H\n"
                       "JexConnect60 s:PATH/users.jxy i:0x4000 s:bob s:BobPw1 i:0 o:B\n"
                       "JexDDGetUserProperty $B s:bob i:1102 b:32 l:32\n"
                       "JexDisconnect $B\n");
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[4].rc, 0u) << v[4].text;
    EXPECT_EQ(v[5].rc, 0u) << v[5].text;
    EXPECT_EQ(v[5].out, "[g1\\0] 3 ");
}

// Argument checks of the two exports that make their own connection.
TEST_F(DictCreateOpen, ArgumentsAreCheckedFirst)
{
    struct Case {
        std::string call;
        std::uint32_t rc;
        const char *msg;
    };
    const Case cases[] = {
        {"JexDDCreate gone i:0 n o:X", 5021, "Parameter 1"},
        {"JexDDCreate s:PATH/a1.jxy i:0 gone o:X", 5021, "Parameter 3"},
        {"JexDDCreate s:PATH/a1.jxy i:0 n ro:4", 5021, "Parameter 4"},
        {"JexDDCreate s:PATH/" + std::string(260, 'a') + " i:0 n o:X", 5020, ""},
        {"JexDDOpen gone n o:X", 5021, "Parameter 1"},
        {"JexDDOpen s:PATH/a1.jxy n ro:4", 5021, "Parameter 2"},
        {"JexDDOpen s:PATH/a1.jxy gone o:X", 5021, "Parameter 5"},
        {"JexDDCreateOBX $C gone i:0 n n", 5021, "Parameter 2"},
        {"JexDDCreateOBX $C s:PATH/a1.jxy i:0 gone n", 5021, "Parameter 4"},
        {"JexDDCreateOBX $C s:PATH/a1.jxy i:0 n gone", 5021, "Parameter 5"},
    };
    for (const Case &c : cases) {
        const Line l = Call("JexConnect s:PATH/client.dbf o:C\npending 7777\n" + c.call);
        SCOPED_TRACE(c.call.substr(0, 60) + ": " + l.text);
        EXPECT_EQ(l.rc, c.rc);
        EXPECT_EQ(l.err, c.rc) << "the pending error is cleared";
        if (*c.msg) {
            EXPECT_NE(l.msg.find(std::string("  ") + c.msg), std::string::npos);
        }
        Run("JexDisconnect $C\n");
    }
    EXPECT_FALSE(std::filesystem::exists(data_ + "/a1.jxy"));
}

// A dictionary outside the server's data folders is neither made nor opened.
TEST_F(DictCreateOpen, OnlyInsideTheDataFolders)
{
    const std::string outside = srv_->Base() + "/outside";
    std::filesystem::create_directories(outside);
    auto v = Run("JexDDCreate s:" + outside + "/x.jxy i:0 n o:X\n"
                 "JexConnect s:PATH/client.dbf o:C\n"
                 "JexDDCreateOBX $C s:" + outside + "/y.jxy i:0 n s:pw\n"
                 "JexDDOpen s:" + outside + "/x.jxy n o:Y\n"
                 "JexDisconnect $C\n");
    ASSERT_EQ(v.size(), 5u);
    EXPECT_NE(v[0].rc, 0u) << v[0].text;
    EXPECT_NE(v[2].rc, 0u) << v[2].text;
    EXPECT_NE(v[3].rc, 0u) << v[3].text;
    EXPECT_EQ(v[3].out, "0 ");
    EXPECT_FALSE(std::filesystem::exists(outside + "/x.jxy"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/y.jxy"));
}

// No password of the cases above stands in the server's output, its logs
// or any answer, as text or as hex (the suite's cases run first: this one
// is last by name).
TEST_F(DictCreateOpen, ZzNoPasswordInLogsOrAnswers)
{
    MakeUsers("secrets.jxy");
    Run("JexConnect60 s:PATH/secrets.jxy i:0x4000 s:bob s:Wr0ngSecret i:0 o:B\n"
        "JexDDOpen s:PATH/secrets.jxy s:Wr0ngSecret o:B\n");
    const std::string logs = srv_->OutputAndLogs();
    for (const std::string secret : {"Adm1nPw", "BobPw1", "EvePw2", "0bxSecret", "La7erSecret", "Wr0ngSecret"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(logs.find(secret), std::string::npos);
        EXPECT_EQ(logs.find(ddtest::DdHex(secret)), std::string::npos);
        std::string upper = ddtest::DdHex(secret);
        for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(logs.find(upper), std::string::npos);
        // The answers hold only what the script passed in, never a password read back.
        EXPECT_EQ(answers_.find(ddtest::DdHex(secret)), std::string::npos);
    }
    // Nor the dictionary key that the logins loaded (the model finds it in
    // the anonymous copy).
    const std::string key = Py("db = [r for r in jxy.load('secrets.jxy')[2] if r.id == 1][0]\n"
                               "print(jxy.scramble(jxy.hide(db.recno, 5, db.slot(5))).hex())\n")
                                .substr(0, 40);
    ASSERT_EQ(key.size(), 40u);
    std::string upper = key;
    for (char &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(logs.find(key), std::string::npos);
    EXPECT_EQ(logs.find(upper), std::string::npos);
    EXPECT_EQ(answers_.find(key), std::string::npos);
}

} // namespace
