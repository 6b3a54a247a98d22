// A server that dies at a step of a user's creation leaves the user whole or
// absent: the user, its password block and its group list go into the file
// in one row write, so the next server either finds a user that logs in with
// its password as a member of its group, or no user (and the same creation
// then succeeds).
#include "dictionary/dictionary_fixture.h"

using namespace ddtest;

namespace {

struct UserCrashCase {
    const char *name;
    const char *point;   // JEX_CRASH_AT
    bool done;           // the user is there after the crash
};

const UserCrashCase kUserCrashCases[] = {
    {"AfterAppend", "dictionary.create.after_append", false},
    {"AfterKey1", "dictionary.row.after_key:1", false},
    {"AfterKey7", "dictionary.row.after_key:7", false},
    {"AfterRow", "dictionary.row.after_write", true},
};

const char kCrashKey[] = "5a5b5c5d5e5f606162636465666768696a6b6c6d";
const char kCrashUser[] = "mkuser big group=g1 pw=Cr4shUserPw";


} // namespace

class DictionaryUserCrash : public testing::TestWithParam<UserCrashCase> {};

TEST_P(DictionaryUserCrash, UserIsWholeOrAbsent)
{
    const UserCrashCase &cc = GetParam();
    ServerProcess c;
    std::vector<std::string> made;
    const std::string open = std::string("open DATA/u.jxy;key ") + kCrashKey;
    const std::string data =
        RunCrashedChange(c, "create DATA/u.jxy;" + open + ";mkgroup g1", cc.point, open + ";" + kCrashUser, &made);
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(made.size(), 4u);
    ASSERT_EQ(made[3], "mkgroup 0 2");
    const std::string p = data + "/u.jxy";
    const auto found = RunScriptOn(c, data, "open " + p + ";key " + kCrashKey + ";find 1 User big;groups 3", false);
    ASSERT_EQ(found.size(), 4u);
    if (cc.done) {
        EXPECT_EQ(found[2], "find 1 3");
        EXPECT_EQ(found[3], "groups 0 2") << "its group list came with the row";
        const auto login = RunScriptOn(c, data, "open " + p + " user=big;checkpw Cr4shUserPw;dkey", false);
        ASSERT_EQ(login.size(), 3u);
        EXPECT_EQ(login[1], "checkpw 0") << "its password block came with the row";
        EXPECT_EQ(login[2], std::string("dkey ") + kCrashKey);
    } else {
        EXPECT_EQ(found[2], "find 0 0");
    }
    // The same creation now: a duplicate when it was made, else made.
    const auto again = RunScriptOn(c, data, "open " + p + ";key " + kCrashKey + ";" + kCrashUser, false);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(Words(again[2])[1], cc.done ? "5132" : "0") << again[2];
    EXPECT_EQ(Model(data, "print(jxy.check('u.jxy'))\n"), "[]\n");
    EXPECT_TRUE(c.Stop()) << c.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Points, DictionaryUserCrash, testing::ValuesIn(kUserCrashCases),
                         [](const testing::TestParamInfo<UserCrashCase> &i) { return std::string(i.param.name); });
