// Dictionary objects through the exports of a test library inside a real
// jex: a whole dictionary built by the exports and read back by the model of
// its file; tables of a linked dictionary opened through the link, whose
// field rules hold and whose own table password deciphers its enciphered JXB
// table although the dictionary holding the link has another one; the
// rights-check flags of a dictionary connection (properties 16 and 17 of
// JexSetProperty); and a missing index file made again from the dictionary
// with its full-text order and the order's word rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_api_support.h"
#include "e2e/dict_login_support.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// A text as hex with its NUL, as the dictionary scripts take a password.
std::string Hex0(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : s) h += {d[ch >> 4], d[ch & 15]};
    return h + "00";
}

class DictLinkObjects : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/client.dbf"));
        // ext.jxy: ITEMS in the clear and SECRET enciphered with ext's table
        // password, both with a maximum of 100 on QTY; linked from hr.jxy as
        // EXTL with the user guest. hr.jxy has a table password of its own.
        const std::string ext = data_ + "/ext.jxy", hr = data_ + "/hr.jxy";
        dictlogin::Script(c, "create " + ext + ";open " + ext + " user=JEXSYS;checkpw" +
                                 ";mkuser guest pw=g1;dbset 105 hex:" + Hex0("ExtTablePw1") + ";mkfile " + data_ +
                                 "/items.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=nut,bolt;addtable " + data_ +
                                 "/items.jxb type=3 name=ITEMS;fput ITEMS QTY 303 sz:100;dbset 106 u16:1;mkfile " +
                                 data_ + "/secret.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=gold,gems;addtable " + data_ +
                                 "/secret.jxb type=3 name=SECRET;fput SECRET QTY 303 sz:100;dbset 106 u16:0");
        dictlogin::Script(c, "create " + hr + ";open " + hr + " user=JEXSYS;checkpw" +
                                 ";dbset 105 hex:" + Hex0("HrTablePw22") + ";mklink EXTL " + ext + " guest g1 1;dbset 106 u16:1;mkfile " +
                                 data_ + "/hrsecret.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=cash,coin;addtable " +
                                 data_ + "/hrsecret.jxb type=3 name=HRSECRET;fput HRSECRET QTY 303 sz:100;dbset 106 u16:0");
        c.Disconnect();
    }
    std::vector<ApiLine> Run(const std::string &script) { return RunApiScript(*c_, data_, script, nullptr); }
};

// Through the link, in process: a value above the linked dictionary's
// maximum is refused with the rule's code and changes nothing; one within
// it is written and read back. The enciphered table opens with the linked
// dictionary's own password.
TEST_F(DictLinkObjects, LinkedTableKeepsTheLinkedDictionarysRules)
{
    struct Case {
        const char *name, *second;
    };
    for (const Case &k : {Case{"EXTL::ITEMS", "bolt"}, Case{"EXTL::SECRET", "gems"}, Case{"HRSECRET", "coin"}}) {
        SCOPED_TRACE(k.name);
        const auto v = Run(std::string("JexDDOpen s:PATH/hr.jxy s: o:H\n") + "JexOpenTable $H s:" + k.name +
                           " n i:0 i:1 i:0 i:2 i:0 o:T\n"
                           "JexGotoRecord $T i:2\nJexLockRecord $T i:2\nJexSetLong $T s:QTY i:500\n"
                           "JexGetLong $T s:QTY w:7\n"
                           "JexSetLong $T s:QTY i:50\nJexWriteRecord $T\nJexGotoRecord $T i:2\n"
                           "JexGetLong $T s:QTY w:0\nJexGetString $T s:ITEM b:9 l:9 i:0\n"
                           "JexCloseTable $T\nJexDisconnect $H\n");
        ASSERT_EQ(v.size(), 13u);
        EXPECT_EQ(v[1].rc, 0u) << v[1].text;
        EXPECT_EQ(v[4].rc, 5149u) << v[4].text;
        EXPECT_NE(v[4].msg.find("maximum"), std::string::npos) << v[4].text;
        EXPECT_EQ(v[5].out, "0 ") << "the refused value never reached the record: " << v[5].text;
        EXPECT_EQ(v[6].rc, 0u) << v[6].text;
        EXPECT_EQ(v[7].rc, 0u) << v[7].text;
        EXPECT_EQ(v[9].out, "50 ") << v[9].text;
        EXPECT_EQ(v[10].out.substr(0, 5), std::string("[") + k.second) << v[10].text;
    }
}

// The dictionary's own open by name (the one the server's table requests
// use) of the linked dictionary's enciphered table reads it in the clear.
TEST_F(DictLinkObjects, DictionaryOpenOfALinkedEncipheredTableUsesTheLinkedPassword)
{
    Reply r;
    ASSERT_TRUE(RunTestEntry(*c_, "dd_script",
                             "open " + data_ + "/hr.jxy user=JEXSYS;checkpw;opentable t EXTL::SECRET;field t ITEM 1;"
                             "closetable t",
                             &r));
    ASSERT_EQ(r.status, 0u);
    const std::vector<std::string> lines = dictlogin::Lines(r);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].rfind("opentable 0", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "field 0 gold") << lines[3];
}

// A full-text order made on a dictionary table is recorded with its word
// rules; when its index file is missing, the dictionary makes it again
// with the same rules, through the export and through the open by name of
// a table that is made again automatically: the words found are those of
// the first build (the built-in rules split and drop other words).
TEST_F(DictLinkObjects, MissingFullTextIndexIsMadeAgainWithItsWordRules)
{
    const std::string fts = data_ + "/fts.jxy";
    dictlogin::Script(*c_, "create " + fts + ";open " + fts + " user=JEXSYS;checkpw;mkfile " + data_ +
                               "/notes.dbf type=2 text=NOTE,C,40 rows=apple-pie-ox,cart-the-zebra,pie-pie;addtable " +
                               data_ + "/notes.dbf type=2 name=NOTES;tput NOTES 203 u16:1");
    // Delimiter "-", noise word "pie", no drop or conditional characters,
    // words of 3 to 20 characters: apple, cart, the, zebra.
    const std::string open = "JexOpenTable $H s:NOTES n i:0 i:1 i:0 i:2 i:0 o:T\nJexGetIndexHandle $T s:WORDS o:I\n";
    // The order's word rules as the file holds them, and the scores of
    // words, some of them noise or too short under the order's rules.
    std::string probe = "JexGetFTSIndexInfo $I b:2000 w:2000 q:F w:0 w:0 q:D q:N q:P q:Q n n w:0\n";
    for (int rec = 1; rec <= 3; ++rec)
        for (const char *word : {"apple", "ox", "zebra", "the", "pie"})
            probe += "JexGetFTSScore $I i:" + std::to_string(rec) + " s:" + word + " i:65535 i:2 i:1 w:0\n";
    probe += "JexCloseTable $T\n";
    const std::size_t nProbe = 1 + 15 + 1;
    std::vector<std::string> first;
    auto check = [&](const std::vector<ApiLine> &v, std::size_t at) {
        ASSERT_GE(v.size(), at + nProbe);
        for (std::size_t i = 0; i < nProbe; ++i) {
            EXPECT_EQ(v[at + i].rc, 0u) << v[at + i].text;
            if (first.size() < nProbe) first.push_back(v[at + i].out);
            else EXPECT_EQ(v[at + i].out, first[i]) << "as the first build: " << v[at + i].text;
        }
    };
    auto v = Run("JexDDOpen s:PATH/fts.jxy s: o:H\n" + open.substr(0, open.find('\n') + 1) +
                 "JexCreateFTSIndex $T s:PATH/words.cdx s:WORDS s:NOTE i:0 i:3 i:20 i:0 s:- i:0 s:pie i:0 s: i:0 s: n n i:2\n" +
                 open.substr(open.find('\n') + 1) + probe +
                 "JexDDGetIndexProperty $H s:NOTES s:WORDS i:403 w:0 l:4\n"
                 "JexDDGetIndexProperty $H s:NOTES s:WORDS i:406 l:0 l:2\n"
                 "JexDDGetIndexProperty $H s:NOTES s:WORDS i:408 b:40 l:40\n"
                 "JexDDGetIndexProperty $H s:NOTES s:WORDS i:400 b:40 l:40\nJexDisconnect $H\n");
    ASSERT_EQ(v.size(), 4 + nProbe + 5);
    for (const ApiLine &l : v) EXPECT_EQ(l.rc, 0u) << l.text;
    check(v, 4);
    // "NOTE", "-", "pie" and two empty lists, each with its NUL; words of 3
    // to 20 characters.
    EXPECT_NE(v[4].out.find("] 13 "), std::string::npos) << v[4].text;
    EXPECT_NE(v[4].out.find(" 3 20 "), std::string::npos) << v[4].text;
    const std::size_t at = 4 + nProbe;
    EXPECT_EQ(v[at].out.substr(0, 3), "34 ") << v[at].text << ": a full-text order of a compound file";
    EXPECT_EQ(v[at + 1].out, "3 2 ") << v[at + 1].text;
    EXPECT_EQ(v[at + 2].out.substr(0, 5), "[pie\\") << v[at + 2].text;
    ASSERT_NE(v[at + 3].out.find("words.cdx"), std::string::npos) << v[at + 3].text;
    const std::string index = data_ + "/words.cdx";
    ASSERT_TRUE(std::filesystem::exists(index));
    for (const bool byExport : {true, false}) {
        SCOPED_TRACE(byExport ? "JexDDAutoCreateIndex" : "open by name");
        ASSERT_TRUE(std::filesystem::remove(index));
        v = Run("JexDDOpen s:PATH/fts.jxy s: o:H\n" +
                std::string(byExport ? "JexDDAutoCreateIndex $H s:NOTES s:words.cdx\n" : "clear\n") + open + probe +
                "JexDisconnect $H\n");
        ASSERT_EQ(v.size(), 4 + nProbe + 1);
        for (const ApiLine &l : v) EXPECT_EQ(l.rc, 0u) << l.text;
        EXPECT_TRUE(std::filesystem::exists(index));
        check(v, 4);
    }
}

// Properties 16 and 17 of JexSetProperty on a dictionary user's connection:
// 17 sets bits of the dictionary's flags byte and answers the old byte, 16
// sets the whole byte; while bit 0 is set the user's rights are not checked
// (a table's stored path, which needs ALTER or DROP, is read). Other
// handles answer 5024 without recording it; 16 keeps a pending error.
TEST_F(DictLinkObjects, FlagsByteSuspendsTheRightsChecksOfTheConnection)
{
    const std::string flags = data_ + "/flags.jxy";
    dictlogin::Script(*c_, "create " + flags + ";open " + flags + " user=JEXSYS;checkpw;mkuser ann pw=a1;mkfile " +
                               data_ + "/plain.dbf type=2 text=A,C,4 rows=a1;addtable " + data_ +
                               "/plain.dbf type=2 name=PLAIN");
    const std::string read = "JexDDGetTableProperty $A s:PLAIN i:211 b:300 l:300\n";
    const auto v = Run("JexConnect60 s:PATH/flags.jxy i:0x4000 s:ann s:a1 i:0 o:A\n" + read +
                       "JexSetProperty $A i:17 w:1\n" + read + "JexSetProperty $A i:17 w:0\n" + read +
                       "JexSetProperty $A i:16 i:0\n" + read +
                       "JexConnect s:PATH/client.dbf o:C\n"
                       "pending 7777\nJexSetProperty $C i:16 i:1\n"
                       "pending 7777\nJexSetProperty $C i:17 w:1\n"
                       "JexDisconnect $C\nJexDisconnect $A\n");
    struct Row {
        std::uint32_t rc, err;
        const char *out;   // the start of the outputs
    };
    const Row rows[] = {{0, 0, ""},           {5054, 5054, "[]"}, {0, 0, "0 "},      {0, 0, "[plain.dbf"},
                        {0, 0, "1 "},         {0, 0, "[plain.dbf"}, {0, 0, ""},      {5054, 5054, "[]"},
                        {0, 0, ""},           {0, 0, "ok"},       {5024, 7777, ""},  {0, 0, "ok"},
                        {5024, 0, "1 "}};
    ASSERT_EQ(v.size(), std::size(rows) + 2);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(v[i].text);
        EXPECT_EQ(v[i].rc, rows[i].rc) << i;
        EXPECT_EQ(v[i].err, rows[i].err) << i;
        const std::string &got = v[i].rc == 0 && v[i].text == "ok" ? v[i].text : v[i].out;
        EXPECT_EQ(got.substr(0, std::strlen(rows[i].out)), rows[i].out) << i;
    }
}

// A whole dictionary made by a test library through the exports alone: a
// DBF and a JXB table, field rules, a default and a record rule, index
// files and orders made on the tables opened by name, a primary key, a
// view, a procedure, a link and a trigger. The exports read the properties
// back, and the model of the dictionary file reads every object.
TEST_F(DictLinkObjects, ExportsBuildADictionaryTheModelReadsBack)
{
    const std::string scratch = data_ + "/scratch.jxy";
    dictlogin::Script(*c_, "create " + scratch + ";open " + scratch + ";mkfile " + data_ +
                               "/cust.dbf type=2 text=NAME,C,10~AGE,N,3,0 rows=ann,bob;mkfile " + data_ +
                               "/stock.jxb type=3 text=ITEM,C,8~QTY,N,4,0 rows=nut,bolt");
    const auto v = Run(
        "JexDDCreate s:PATH/other.jxy i:0 n o:O\nJexDisconnect $O\n"
        "JexDDCreate s:PATH/whole.jxy i:0 s:the~whole~database o:H\n"
        "JexDDAddTable $H s:CUST s:PATH/cust.dbf i:2 i:1 n s:customers\n"
        "JexDDAddTable $H s:STOCK s:PATH/stock.jxb i:3 i:1 n n\n"
        "JexDDSetFieldProperty $H s:STOCK s:QTY i:303 s:100 i:4 i:4 n\n"
        "JexDDSetFieldProperty $H s:STOCK s:QTY i:300 s:5 i:2 i:4 n\n"
        "JexDDSetFieldProperty $H s:STOCK s:QTY i:304 s:too~many i:9 i:4 n\n"
        "JexDDSetTableProperty $H s:STOCK i:200 s:QTY<1000 i:9 i:4 n\n"
        "JexOpenTable $H s:CUST n i:0 i:1 i:0 i:2 i:0 o:T\n"
        "JexCreateIndex $T s:PATH/custx.cdx s:BYNAME s:NAME n n i:2 o:I\nJexCloseTable $T\n"
        "JexOpenTable $H s:STOCK n i:0 i:1 i:0 i:2 i:0 o:T\n"
        "JexCreateIndex $T s:PATH/stockx.jxk s:BYITEM s:ITEM n n i:3 o:I\nJexCloseTable $T\n"
        "JexDDSetTableProperty $H s:STOCK i:202 s:BYITEM i:7 i:4 n\n"
        "JexDDAddView $H s:V1 s:a~view s:SELECT~NAME~FROM~CUST\n"
        "JexDDAddProcedure $H s:P1 s:PATH/procs.so s:run_it i:1 s:IN,C,10; s:OUT,N,5,0; s:a~procedure\n"
        "JexDDCreateLink $H s:L1 s:PATH/other.jxy n n i:1\n"
        "JexDDCreateTrigger $H s:TR s:CUST i:1 i:1 i:1 s:PATH/trig.so s:on_insert i:2 s:a~trigger i:0\n"
        "JexDDGetFieldProperty $H s:STOCK s:QTY i:303 b:20 l:20\n"
        "JexDDGetFieldProperty $H s:STOCK s:QTY i:300 b:20 l:20\n"
        "JexDDGetTableProperty $H s:STOCK i:202 b:20 l:20\n"
        "JexDDGetIndexProperty $H s:CUST s:BYNAME i:401 b:20 l:20\n"
        "JexDDGetViewProperty $H s:V1 i:700 b:40 l:40\n"
        "JexDDGetProcedureProperty $H s:P1 i:803 b:20 l:20\n"
        "JexDDGetTriggerProperty $H s:TR i:1 b:20 l:20\n"
        "JexDisconnect $H\n");
    ASSERT_EQ(v.size(), 28u);
    for (const ApiLine &l : v) EXPECT_EQ(l.rc, 0u) << l.text;
    const std::vector<std::string> reads = {"[100\\0]", "[5\\0]", "[BYITEM\\0]", "[NAME\\0]",
                                            "[SELECT\\x20NAME\\x20FROM\\x20CUST\\0]", "[run_it\\0]",
                                            "[a\\x20trigger\\0]"};
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const ApiLine &l = v[20 + i];
        EXPECT_EQ(l.out.substr(0, reads[i].size()), reads[i]) << l.text;
    }
    // A JXB order's key is kept as its file holds it (fields by number).
    const std::string m = RunModel(data_, "import jxy_objects\n"
                                          "o = jxy_objects.objects('whole.jxy')\n"
                                          "c, s = o['tables']['CUST'], o['tables']['STOCK']\n"
                                          "print(c['type'], c['path'], [f['name'] for f in c['fields']], c['comment'])\n"
                                          "print(sorted(c['index_files']), c['keys']['BYNAME']['expression'])\n"
                                          "q = s['fields'][1]\n"
                                          "print(s['type'], q['name'], q['max'], q['default'], q['msg'], s['validation'], s['primary_key'])\n"
                                          "print(sorted(s['index_files']), s['keys']['BYITEM']['expression'])\n"
                                          "print(o['views']['V1']['sql'], o['views']['V1']['comment'])\n"
                                          "p = o['procedures']['P1']\n"
                                          "print(p['library'], p['function'], p['kind'], p['input'], p['output'])\n"
                                          "print(o['links']['L1']['path'])\n"
                                          "t = o['triggers']['TR']\n"
                                          "print(t['table'], t['event'], t['type'], t['container'], t['function'], t['priority'])\n");
    EXPECT_EQ(m, "CDX cust.dbf ['NAME', 'AGE'] customers\n"
                 "['custx.cdx'] NAME\n"
                 "JXB QTY 100 5 too many QTY<1000 BYITEM\n"
                 "['stockx.jxk'] F1\n"
                 "SELECT NAME FROM CUST a view\n"
                 "procs.so run_it 1 IN,C,10; OUT,N,5,0;\n"
                 "other.jxy\n"
                 "CUST 1 1 trig.so on_insert 2\n");
}

} // namespace
