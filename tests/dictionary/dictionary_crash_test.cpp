// A server that dies at any step of an object's creation or deletion (the
// named crash points of the dictionary's row changes) leaves a dictionary
// that opens with the object whole or absent: the next server finds it
// with all its values and keys, or not at all (its fields with it), the
// model's invariants hold, and the same change then succeeds, so keys a
// crash left behind block nothing.
#include "dictionary/dictionary_fixture.h"

using namespace ddtest;

namespace {

struct CrashCase {
    const char *name;
    const char *op;        // the change, in the crashing server
    const char *point;     // JEX_CRASH_AT
    bool done;             // the change is complete after the crash
    bool encrypted = false; // an enciphered dictionary file
};

// The dictionary every case starts from: a table (2) with two fields (3, 4)
// and a user (5).
const char kSetup[] = ";obj 1 Table orders comment=text:o;obj 2 Field id;obj 2 Field amount;obj 1 User ann";

// Creation of a top-level table with a comment: append, 7 keys, the
// comment's memo, the row. Deletion of the table: the row, its 7 keys,
// then each field's row and 6 keys.
const CrashCase kCases[] = {
    {"CreateAfterAppend", "obj 1 Table big comment=text:bigcomment", "dictionary.create.after_append", false},
    {"CreateAfterKey1", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_key:1", false},
    {"CreateAfterKey4", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_key:4", false},
    {"CreateAfterKey7", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_key:7", false},
    {"CreateAfterComment", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_comment", false},
    {"CreateAfterRow", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_write", true},
    {"FieldAfterKey6", "obj 2 Field big comment=text:bigcomment", "dictionary.row.after_key:6", false},
    {"FieldAfterRow", "obj 2 Field big comment=text:bigcomment", "dictionary.row.after_write", true},
    {"DeleteAfterRow", "del 2", "dictionary.row.after_write", true},
    {"DeleteAfterKeyRemoval1", "del 2", "dictionary.row.after_key_removal:1", true},
    {"DeleteAfterKeyRemoval7", "del 2", "dictionary.row.after_key_removal:7", true},
    {"DeleteAfterTableGone", "del 2", "dictionary.delete.after_row:1", true},
    {"DeleteAfterFirstFieldRow", "del 2", "dictionary.row.after_write:2", true},
    {"DeleteInSecondFieldKeys", "del 2", "dictionary.row.after_key_removal:10", true},
    {"DeleteAfterFirstField", "del 2", "dictionary.delete.after_row:2", true},
    {"DeleteAfterLastField", "del 2", "dictionary.delete.after_row:3", true},
    // An enciphered file keeps the same order of steps.
    {"EncryptedCreateAfterComment", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_comment", false, true},
    {"EncryptedCreateAfterRow", "obj 1 Table big comment=text:bigcomment", "dictionary.row.after_write", true, true},
    {"EncryptedDeleteAfterKeyRemoval7", "del 2", "dictionary.row.after_key_removal:7", true, true},
};

} // namespace

class DictionaryCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(DictionaryCrash, ObjectIsWholeOrAbsent)
{
    const CrashCase &cc = GetParam();
    {
        ServerProcess c;
        std::vector<std::string> made;
        const std::string data = RunCrashedChange(
            c, std::string("create DATA/c.jxy") + (cc.encrypted ? " enc=1" : "") + ";open DATA/c.jxy" + kSetup, cc.point,
            std::string("open DATA/c.jxy;") + cc.op, &made);
        ASSERT_FALSE(data.empty());
        ASSERT_EQ(made.size(), 6u);
        ASSERT_EQ(made[5], "obj 0 5");

        const bool bCreate = std::string(cc.op).rfind("obj", 0) == 0;
        const bool bField = std::string(cc.op).rfind("obj 2", 0) == 0;
        const std::string p = data + "/c.jxy";
        if (bCreate) {
            const std::string find = bField ? "find 2 Field big" : "find 1 Table big";
            const auto out = RunScriptOn(c, data, "open " + p + ";" + find + ";" + (bField ? "list 2 Field" : "kind Table"), false);
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[0], "open 0 version=1 verify=0 user=0 ro=0");
            EXPECT_EQ(out[1], cc.done ? find.substr(0, 4) + " 1 6" : find.substr(0, 4) + " 0 0");
            EXPECT_EQ(out[2], bField ? (cc.done ? "list 0 4 6 3" : "list 0 4 3") : (cc.done ? "kind 0 2 6" : "kind 0 2"));
            if (cc.done) {
                EXPECT_EQ(RunScriptOn(c, data, "open " + p + ";comment 6", false).back(), "comment 0 bigcomment");
            }
            // The same creation now: refused as a duplicate when it was made,
            // else made, whatever keys the crash left.
            const auto again = RunScriptOn(c, data, "open " + p + ";" + cc.op, false);
            ASSERT_EQ(again.size(), 2u);
            EXPECT_EQ(Words(again[1])[1], cc.done ? "5132" : "0") << again[1];
        } else {
            const auto out = RunScriptOn(c, data, "open " + p + ";goto 2;goto 3;goto 4;goto 5;kind Field;top orders", false);
            ASSERT_EQ(out.size(), 7u);
            EXPECT_EQ(out[1], "goto 0");
            EXPECT_EQ(out[2], "goto 0") << "a field of a deleted table is gone";
            EXPECT_EQ(out[3], "goto 0");
            EXPECT_EQ(Words(out[4])[1], "1") << "the user stays";
            EXPECT_EQ(out[5], "kind 0");
            EXPECT_EQ(out[6], "top 0 0");
            const auto again = RunScriptOn(c, data, "open " + p + ";obj 1 Table orders;obj 6 Field id", false);
            ASSERT_EQ(again.size(), 3u);
            EXPECT_EQ(again[1], "obj 0 6");
            EXPECT_EQ(again[2], "obj 0 7");
        }
        EXPECT_EQ(Model(data, "print(jxy.check('c.jxy'), jxy.read_table('c.jxy')[0]['enciphered'])\n"),
                  cc.encrypted ? "[] True\n" : "[] False\n");
        EXPECT_TRUE(c.Stop()) << c.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Points, DictionaryCrash, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });
