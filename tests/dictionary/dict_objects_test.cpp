// Views, stored procedures, triggers and links as dictionary objects inside
// the real jex, each family a table of cases (the operation, the code and
// the text it answers), and the object model (tools/models/jxy_objects.py)
// reading back what the server stored.
#include "dictionary/dict_objects_support.h"

#include <filesystem>

using namespace ddtest;

namespace {

// One operation and the answer it must give. What text is compared with depends on the code that
// comes back: with 0 it is the last word of the answer, otherwise everything after msg=. A bare
// ';' separates operations, so an op that needs one inside a value has to pass that value as hex.
struct Case {
    std::string op;     // the script operation
    std::string code;   // the code answered
    std::string text;   // the end of the answer: the error text, or the value's hex ("" to skip)
};

// A test's cases share one script and one dictionary, so their order matters: a case sees what the
// earlier ones created, changed or removed. Inserting or moving a case can change the answers
// expected further down.
class DictObjectsTest : public DictionaryTest {
protected:
    // Runs the setup, then the cases one by one in the same script; checks
    // each answer against its case.
    void RunCases(const std::string &setup, const std::vector<Case> &cases)
    {
        std::string script = setup;
        for (const Case &c : cases) script += ";" + c.op;
        const auto out = Dd(script);
        // The setup's answers come first, one per operation, so the number of its ';' pieces is
        // the offset of the first case's answer. The views test has seven setup operations, so its
        // first case is read from out[7]. This is why p1's parameter list, which contains a ';',
        // is passed as hex: written plainly it would shift the offset.
        const std::size_t first = Split(setup, ';').size();
        // The loops below index the answers by position, so a wrong count must stop here. ASSERT
        // returns from this helper alone; the calling test still goes on to its own later checks.
        ASSERT_EQ(out.size(), first + cases.size()) << ::testing::PrintToString(out);
        for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(Code(out[i]), "0") << out[i];
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string &l = out[first + i];
            EXPECT_EQ(Code(l), cases[i].code) << cases[i].op << " -> " << l;
            const std::string want = cases[i].text;
            if (!want.empty()) {
                // A value is a single word at the end of its line, while an error text contains
                // blanks and has to be taken whole.
                const std::string got = Code(l) == "0" ? Words(l).back() : Msg(l);
                EXPECT_EQ(got, want) << cases[i].op << " -> " << l;
            }
        }
    }
    // Runs after the script has returned, so it reads the stored file and not the server's view of
    // it. The expression is Python with the model bound to o; two expressions joined by a comma
    // print on one line with a blank between them, and the expected text needs the closing
    // newline.
    std::string Objects(const std::string &dict, const std::string &expr)
    {
        return Py("import jxy_objects\no = jxy_objects.objects('" + dict + "')\nprint(" + expr + ")");
    }
};

// Hex form lets an SQL text with blanks, tabs or quotes travel as one word of the script.
std::string Sz(const std::string &s) { return "sz:" + HexText(s); }

// Drops the four characters of the "hex:" prefix, leaving the bare digits that answers use:
// Hex("tt") is 7474. No NUL is added, so cases whose value ends in one append 00 themselves.
std::string Hex(const std::string &s) { return HexText(s).substr(4); }

TEST_F(DictObjectsTest, ViewsAndProceduresAreStoredCheckedReadAndRemoved)
{
    const std::string dict = Path("views1.jxy"), t = Path("vt.jxb");
    // The length case depends on this text: 16 characters and the NUL make 17, or 0x11, which a
    // two-byte little-endian value shows as 1100. It has to run before the vput cases replace the
    // definition.
    const std::string sel = "SELECT * FROM vt";
    // The ORDER BY cases come in pairs: the words are refused as a clause, whether a blank or a
    // tab parts them, but accepted inside a string literal or after a -- comment. The removals
    // come last because the reads before them need v1 and p2.
    RunCases("create " + dict + ";open " + dict + ";mkfile " + t + " type=3 text=A,C,5;addtable " + t +
                 ";addview v1 " + HexText(sel) + " comment=first" +
                 ";addproc p1 lib1.so entry 1 in=" + HexText("A,Character,10;N,Numeric,5,0") + " out=X,Integer" +
                 ";addproc p2 Shop.Orders run 2",
             {
                 {"vget v1 700", "0", ""},
                 {"vget v1 701 buf=2", "0", "1100"},   // 16 characters and the NUL
                 {"vget v1 701 buf=4", "5133", "The property is a 16-bit integer."},
                 {"vget v1 1", "0", Hex("first")},
                 {"vget nov 700", "5132", "There is no such named view in the data dictionary."},
                 {"addview vt " + HexText(sel), "5132", "Table exists in the dictionary with the same name."},
                 {"addview v1 " + HexText(sel), "5132", "View already exists in the dictionary with the same name."},
                 {"vput v1 700 " + Sz("SELECT a FROM vt ORDER BY a"), "5153", "The view definition cannot contain an ORDER BY clause."},
                 {"vput v1 700 " + Sz("SELECT a FROM vt ORDER\tBY a"), "5153", "The view definition cannot contain an ORDER BY clause."},
                 {"vput v1 700 " + Sz("SELECT a FROM vt WHERE a = 'order by'"), "0", ""},
                 {"vput v1 700 " + Sz("SELECT a FROM vt -- order by a"), "0", ""},
                 {"vput v1 700 " + Sz("UPDATE vt SET a = 'x'"), "5153", "The view definition must be a SELECT statement."},
                 {"addview v2 " + HexText("DELETE FROM vt"), "5153", "The view definition must be a SELECT statement."},
                 {"pget p1 802", "0", Hex("lib1.so") + "00"},
                 {"pget p1 804 buf=4", "0", "01000000"},
                 {"pget p2 802", "0", Hex("Shop.Orders") + "00"},
                 {"pget p1 6910 buf=4", "5133", "The specified property lenght was not the correct length, expected UNSIGNED16"},
                 {"pget p1 6910 buf=2", "0", "0100"},   // rights not verified: anyone may run it
                 {"addproc p3 x.so f 3", "5101", "Parameter 5 must be equal to JEX_STORED_PROC or JEX_COMSTOREDPROC."},
                 {"addproc p1 x.so f 1", "5132", "Procedure already exists in the dictionary with the same name."},
                 {"addproc p4 ../../../../../../etc/x.so f 1", "5020", "The procedure library must lie inside the server's data folders."},
                 {"addproc p5 x.so f 1 in=" + std::string("A,Nonsense"), "5012", ""},
                 {"pput p1 803 sz:other", "0", ""},
                 {"pget p1 803", "0", Hex("other") + "00"},
                 {"rmview v1", "0", ""},
                 {"rmview v1", "5132", "The view is not part of the database."},
                 {"rmproc p2", "0", ""},
             });
    // p2 was removed and p3, p4 and p5 were refused, so p1 alone remains; the refused v2 must not
    // have left a row either.
    EXPECT_EQ(Objects(dict, "sorted(o['procedures']), sorted(o['views'])"), "['p1'] []\n");
    EXPECT_EQ(Objects(dict, "o['procedures']['p1']['input'], o['procedures']['p1']['kind']"),
              "A,Character,10;N,Numeric,5,0 1\n");
    // Only the first two characters are compared: the check must print an empty list first, and
    // whatever follows it is ignored.
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]");
}

// Table properties 217 and 218 pack the triggers' types and options by event, lowest event in the
// lowest bits. Types take three bits each: INSTEAD OF (2) for event 1, BEFORE (1) for event 2 and
// AFTER (4) for event 3 give 2 + 8 + 256 = 0x10a, read as 0a010000. Options take four bits: 1 for
// event 2 and 1 | 2 for event 3 give 0x310. Removing a3a takes away its option 1, leaving 0x210,
// while a3b keeps the AFTER bit set.
TEST_F(DictObjectsTest, TriggersKeepTheirTablesSummariesInStep)
{
    const std::string dict = Path("trig1.jxy"), t = Path("tt.jxb");
    RunCases("create " + dict + ";open " + dict + ";mkfile " + t + " type=3 text=A,C,5;addtable " + t,
             {
                 {"mktrig b2 tt 2 1 1 trig.so before 1 1", "0", ""},
                 {"mktrig i2 tt 2 2 1 trig.so instead 1 0", "5181", "Either a BEFORE trigger already exists, and you are attempting to create an INSTEAD OF trigger, or vice versa."},
                 {"mktrig i1 tt 1 2 2 Com.Obj run 1 0", "0", ""},
                 {"mktrig i1b tt 1 2 2 Com.Obj run 1 0", "5181", "An INSTEAD OF trigger of this type already exists."},
                 {"mktrig a3a tt 3 4 3 hex:73656c656374 - 1 1", "0", ""},
                 {"mktrig a3b tt 3 4 3 hex:73656c656374 - 2 2", "0", ""},
                 {"mktrig big tt 1 4 1 trig.so f 1 8", "5127", ""},
                 {"mktrig none nosuch 1 4 1 trig.so f 1 0", "5132", "The table name is not in the data dictionary."},
                 {"tget tt 217 buf=4", "0", "0a010000"},   // INSTEAD OF 1, BEFORE 2, AFTER 3
                 {"tget tt 218 buf=4", "0", "10030000"},   // event 2: 1; event 3: 1 | 2
                 {"trget b2 1408", "0", Hex("tt")},
                 {"trget b2 1402 buf=4", "0", "01000000"},
                 {"trget b2 1402 buf=2", "5133", "The property is a 32-bit integer."},
                 {"trget b2 1404", "0", Hex("trig.so") + "00"},
                 {"trget b2 1500", "5126", ""},
                 {"rmtrig a3a", "0", ""},
                 {"tget tt 217 buf=4", "0", "0a010000"},   // the other AFTER trigger of event 3 stays
                 {"tget tt 218 buf=4", "0", "10020000"},
                 {"rmtrig a3b", "0", ""},
                 {"rmtrig b2", "0", ""},
                 {"rmtrig i1", "0", ""},
                 {"tget tt 217 buf=4", "0", "00000000"},
                 {"tget tt 218 buf=4", "0", "00000000"},
                 {"rmtrig i1", "5132", "The trigger is not part of the database."},
             });
    EXPECT_EQ(Objects(dict, "o['triggers']"), "{}\n");
}

TEST_F(DictObjectsTest, TriggerRowsCarryTheLayoutTheFiringReads)
{
    const std::string dict = Path("trig2.jxy"), t = Path("tl.jxb");
    // The numbers after the table name are event, type and container type; the two after the
    // function are priority and options. The values differ enough that most swapped columns would
    // show in the row read back below.
    RunCases("create " + dict + ";open " + dict + ";mkfile " + t + " type=3 text=A,C,5;addtable " + t +
                 ";mktrig after1 tl 1 4 1 trig.so onInsert 7 5 comment=audit",
             {{"trget after1 1", "0", Hex("audit")}});
    EXPECT_EQ(Objects(dict, "sorted(o['triggers']['after1'].items())"),
              "[('container', 'trig.so'), ('container_type', 1), ('event', 1), ('function', 'onInsert'), "
              "('options', 5), ('priority', 7), ('table', 'tl'), ('type', 4)]\n");
    // Event 1 sits in the lowest bits of both summaries, so type 4 and options 5 appear unshifted.
    EXPECT_EQ(Objects(dict, "o['tables']['tl']['trigger_kinds'], o['tables']['tl']['trigger_options']"), "4 5\n");
}

// Both dictionaries are real files, and each later script opens them afresh, so a link is judged
// by what was stored and by the target's state at that moment.
TEST_F(DictObjectsTest, LinkedDictionariesOpenWithTheTargetsRules)
{
    const std::string d1 = Path("link1.jxy"), d2 = Path("link2.jxy"), t2 = Path("remote.jxb");
    const std::string key1 = "key " + std::string(40, '3'), key2 = "key " + std::string(40, '4');
    // The target needs its table and both users before any link is made, since the cases log in
    // through them.
    const auto target = Dd("create " + d2 + ";open " + d2 + ";" + key2 + ";mkfile " + t2 +
                           " type=3 text=A,C,5 rows=r1;addtable " + t2 + ";mkuser u pw=secret1;mkuser off pw=pw");
    for (const std::string &l : target) EXPECT_EQ(Code(l), "0") << l;
    // In the "links" case the number after the operation is a count and not an error code, so "2"
    // there means two open links.
    RunCases("create " + d1 + ";open " + d1 + ";" + key1 + ";mkuser x pw=pw",
             {
                 {"mklink L " + d2 + " u secret1 1", "0", ""},
                 {"mklink W " + d2 + " u wrong 1", "0", ""},   // a wrong password is stored all the same
                 {"mklink O " + d2 + " off pw 1", "0", ""},
                 {"mklink L " + d2 + " u secret1 1", "5132", ""},
                 {"lget L 1300", "0", Hex(d2) + "00"},
                 {"lget L 1302", "0", Hex("u") + "00"},
                 {"lget L 1301 buf=4", "0", "01000000"},
                 {"lget L 6909 buf=21", "5126", ""},     // the password never leaves the server
                 {"opts hex:3a4c3a3a72656d6f7465", "0", ""},   // ":L::remote"
                 {"links", "2", ""},   // the links made here stay open, each logged in as its target user
                 {"opts hex:3a573a3a72656d6f7465", "5174", ""},   // ":W::remote"
             });
    // The wrong password names the link first; the stored path is relative.
    const auto w = Dd("open " + d1 + ";" + key1 + ";opts hex:3a573a3a72656d6f7465");
    // Answers are numbered from the open: 0 is open, 1 is key and 2 is the first operation after
    // them. Using at() makes a script that stopped early throw instead of reading past the end.
    EXPECT_EQ(Msg(w.at(2)).substr(0, 3), "W: ") << w.at(2);
    // Property 1300 answered the full path above, while the row holds just the file name, as both
    // dictionaries lie in the same folder.
    EXPECT_EQ(Objects(d1, "sorted(o['links']['L'].items())"), "[('options', 1), ('path', 'link2.jxy'), ('user', 'u')]\n");

    // Logins disabled for the user in the target refuse the link.
    Dd("open " + d2 + ";" + key2 + ";uset off 113 u16:1");
    const auto off = Dd("open " + d1 + ";" + key1 + ";opts hex:3a4f3a3a72656d6f7465");
    // The link itself is unchanged; the refusal comes from the user's new setting in the target.
    // The answer to the uset is not checked, so a failure there would first show here.
    EXPECT_EQ(Code(off.at(2)), "5054") << off.at(2);
    EXPECT_NE(Msg(off.at(2)).find("disabled"), std::string::npos) << off.at(2);

    // A user without ACCESS on the link cannot borrow its stored
    // credentials, and cannot open another dictionary by its path.
    const auto user = Dd("open " + d1 + " user=x;" + key1 + ";opts hex:3a4c3a3a72656d6f7465;opts " +
                         HexText(":" + d2 + "::remote"));
    EXPECT_EQ(Code(user.at(2)), "5054") << user.at(2);
    EXPECT_EQ(Msg(user.at(2)), "Access to the link is not granted.");
    // Opening by path fails with a different code from the refused link, so the two refusals can
    // be told apart.
    EXPECT_EQ(Code(user.at(3)), "5174") << user.at(3);
    const auto granted = Dd("open " + d1 + ";" + key1 + ";grant 12 L - x 0x40;open " + d1 + " user=x;" + key1 +
                            ";opts hex:3a4c3a3a72656d6f7465");
    // The script opens the dictionary twice, first to grant the right and then as x, so the linked
    // open is answer 5.
    EXPECT_EQ(Code(granted.at(5)), "0") << granted.at(5);
    EXPECT_EQ(Field(granted.at(5), "type"), "3");

    // A table of the linked dictionary opens through the link and keeps
    // the rules of its own dictionary.
    const auto rule = Dd("open " + d2 + ";fput remote A 303 sz:m");
    // The maximum "m" is set in the target after row r1 was written. It refuses "zz" and admits
    // "ab", and r1, itself above "m", can still be read.
    EXPECT_EQ(Code(rule.at(1)), "0") << rule.at(1);
    const auto through = Dd("open " + d1 + ";" + key1 + ";opentable r hex:3a4c3a3a72656d6f7465;count r" +
                            ";write r A zz rec=1;field r A 1;write r A ab rec=1;field r A 1");
    ASSERT_EQ(through.size(), 8u) << ::testing::PrintToString(through);
    EXPECT_EQ(Code(through[2]), "0") << through[2];
    EXPECT_EQ(through[3], "count 0 1");
    EXPECT_NE(Code(through[4]), "0") << "above the linked dictionary's maximum: " << through[4];
    // After the refused write the field must still hold its old value, which shows that nothing of
    // "zz" was kept.
    EXPECT_EQ(through[5], "field 0 r1");
    EXPECT_EQ(Code(through[6]), "0") << through[6];
    EXPECT_EQ(through[7], "field 0 ab");
}

} // namespace
