// Tables made from field-definition texts by the client engine inside the
// real jex: the files read back in python3-dbfread (DBF) and through the
// server (JXB) with the fields the text names; a table describes itself in
// a text that makes the same table again; conversions to DBF and structure
// copies of other programs' tables hold the same fields and no record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// The answer line of the last operation of a kind.
std::map<std::string, std::string> Lines(const std::string &text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto sp = line.find(' ');
        // The word before the first space becomes the key and the rest the value, so "deftext 0
        // Frac,double,8,2;" is stored as "deftext" with "0 Frac,double,8,2;". Values therefore
        // start with the result code. A line without a space becomes a key with an empty value.
        // Because assignment overwrites, a script that runs one operation several times has to be
        // read line by line when the earlier answers matter.
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// The script form of a definition text: ';' separates script operations.
std::string Text(std::string s)
{
    // "name,c,20;amt,n,10,2" becomes "name,c,20~amt,n,10,2" and so stays one argument of one
    // operation. Without this the script would be cut at the first field and the remaining fields
    // taken for operations.
    for (char &c : s)
        if (c == ';') c = '~';
    return s;
}

// Common base of the suites below. The data folder is static and so shared by the tests of a
// suite; a test that makes or changes a table therefore uses file names found in no other test.
// The script's tables also outlive one Script call, which lets a test run Python between two calls
// and then go on with "use t" or "open".
class EngineCreate : public ModuleServerTest {
protected:
    // The parameterized suites inherit this, and the test framework runs it once for each suite,
    // so the fixtures named here are present for them as well.
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt", "tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "pyfox.dbf",
                                       "pyfox.fpt", "pyfox.cdx"});
    }
    void TearDown() override
    {
        // Tables still open at the end of a test, also after a failed assertion, are dropped while
        // the base class's set-up still stands; its own teardown has to come second.
        Script("drop");
        ModuleServerTest::TearDown();
    }
    // name:type:length:decimals of every field, as dbfread reads the file.
    static std::string DbfreadFields(const std::string &file)
    {
        // The output starts with the number of records, then a space, then the fields: "1
        // NAME:C:20:0 AMT:N:10:2" and a newline from print. Iterating a dbfread table skips
        // records marked deleted, so the number counts live ones. Tests that compare structures
        // alone cut the text at its first space.
        return Python("import dbfread\nt = dbfread.DBF('" + file +
                      "')\nprint(len(list(t)), ' '.join('%s:%s:%d:%d' % (f.name, f.type, f.length, f.decimal_count)"
                      " for f in t.fields))\n");
    }
    // Every record of a DBF table with its deleted mark and every value, as
    // dbfread reads them.
    static std::string AllRows(const std::string &file)
    {
        // With load=True dbfread keeps live and deleted records in two lists. Live rows are
        // printed first, so the output shows the order within each list but not how the two were
        // mixed in the file.
        return Python("import dbfread\n"
                      "t = dbfread.DBF('" + file + "', load=True)\n"
                      "for r in t.records: print('live', list(r.items()))\n"
                      "for r in t.deleted: print('dead', list(r.items()))\n");
    }
    // The first byte of a DBF file tells its flavour and whether it has a memo file. If the file
    // can't be opened, get() returns end-of-file, which the cast turns into 0xFF, a value that
    // none of the text cases expects.
    static unsigned char VersionByte(const std::string &file)
    {
        std::ifstream in(data_ + "/" + file, std::ios::binary);
        return static_cast<unsigned char>(in.get());
    }
};

// One definition text and the file it must lead to. The name is also the base name of the table,
// so it must be unique among the cases and match the base name given in memoFile.
struct DbfCase {
    const char *name;
    int type;                 // 1 NTX, 2 CDX
    // Written with plain ';' between fields; the test passes it through Text before it enters a
    // script.
    const char *text;
    const char *fields;       // as dbfread lists them
    // The cases use 0x03 for a table without memos, 0x83 for one with a .dbt memo file and 0xF5
    // for one with a .fpt memo file.
    unsigned char version;
    const char *memoFile;     // "" for none
};

class DbfFromText : public EngineCreate, public testing::WithParamInterface<DbfCase> {};

TEST_P(DbfFromText, IsReadByDbfreadWithTheNamedFields)
{
    const DbfCase &c = GetParam();
    const std::string file = std::string(c.name) + ".dbf";
    // The table gets one record and is closed before Python looks at it, so the file is read as
    // the engine leaves it and not through the engine's own view of the fields.
    const std::string out =
        Script("new|mktable t " + data_ + "/" + file + " type=" + std::to_string(c.type) + " text=" + Text(c.text) +
               ";append;close");
    const auto m = Lines(out);
    // Fatal, unlike the checks after it, because without a table there is nothing to read back.
    // Comparing two characters with "0 " tests the result code and leaves the details after it
    // open.
    ASSERT_EQ(m.at("mktable").substr(0, 2), "0 ") << out;
    EXPECT_EQ(m.at("append").substr(0, 2), "0 ") << out;
    // The leading "1 " is the one appended record; it shows that the header and record lengths fit
    // together well enough for another reader to find the record.
    EXPECT_EQ(DbfreadFields(file), std::string("1 ") + c.fields + "\n");
    EXPECT_EQ(VersionByte(file), c.version);
    if (*c.memoFile) {
        EXPECT_TRUE(std::filesystem::exists(data_ + "/" + c.memoFile));
    }
}

// The texts cover the rules for names and widths. Names come out in capitals, and a second "a"
// becomes A_1. Types of fixed width ignore the one given: "born,d,99" yields a date of 8. The
// width 300 is more than one length byte can hold; for character fields dbfread takes the high
// byte from the decimals byte, so 44 + 1 * 256 reads as 300 with no decimals.
INSTANTIATE_TEST_SUITE_P(
    Texts, DbfFromText,
    testing::Values(
        DbfCase{"plain", 1, "name,c,20;amt,n,10,2;born,d,99;ok,l;cnt,i",
                "NAME:C:20:0 AMT:N:10:2 BORN:D:8:0 OK:L:1:0 CNT:I:4:0", 0x03, ""},
        DbfCase{"dupes", 1, "a,c,10;a,c,5", "A:C:10:0 A_1:C:5:0", 0x03, ""},
        DbfCase{"ntxmemo", 1, "code,c,8;note,m", "CODE:C:8:0 NOTE:M:10:0", 0x83, "ntxmemo.dbt"},
        DbfCase{"cdxmemo", 2, "code,char,8;note,memo;dbl,double,3",
                "CODE:C:8:0 NOTE:M:10:0 DBL:B:8:3", 0xF5, "cdxmemo.fpt"},
        DbfCase{"wide", 1, "long,c,300;n,n,32,30", "LONG:C:300:0 N:N:32:30", 0x03, ""}));

TEST_F(EngineCreate, DefinitionErrorsAnswer5012WithTheirTextAndCreateNothing)
{
    // The three texts fail for different reasons: a type DBF lacks, a numeric width of 80000, and
    // two character fields of 65535 whose sum of 131070 is too much for one record. The '~' is
    // written directly here, so Text isn't needed.
    const std::string out = Script("new|mktable t " + data_ + "/bad1.dbf type=1 text=x,t;mktable t " + data_ +
                                   "/bad2.dbf type=1 text=a,n,80000~b,c,1;mktable t " + data_ +
                                   "/bad3.dbf type=1 text=g,c,65535~h,c,65535");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // A failed operation doesn't stop the script, and "new" prints no line, so the three answers
    // stand at indexes 0 to 2 in the order of the operations.
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "mktable 5012 Time fields not supported with DBF files.");
    EXPECT_EQ(lines[1], "mktable 5012 Numeric length is too long.");
    EXPECT_EQ(lines[2], "mktable 5012 Maximum record length exceeded.");
    // The texts must be checked before the file is created, or a refused definition would leave an
    // empty table behind.
    for (const char *f : {"bad1.dbf", "bad2.dbf", "bad3.dbf"})
        EXPECT_FALSE(std::filesystem::exists(data_ + "/" + f)) << f;
}

TEST_F(EngineCreate, AJxbTableDescribesItselfInATextThatMakesTheSameTableAgain)
{
    // This covers seventeen fields with shortened type names and, in the first three, numerics
    // without a storage type of their own. The description further down shows what they turn into:
    // n,4 a shortint of 2 bytes, n,12 and n,5,2 doubles of 8 bytes with 0 and 2 decimals.
    const std::string text = "Small,n,4;Big,n,12;Frac,n,5,2;When,d;Txt,ch,7;Memo,m;Vc,v,10;Dbl,double,3;"
                             "Cur,cu,8,2;Int,i;Tm,tim;Ts,times;Id,autoinc,100;Cash,money;Ok,l;Raw,raw,5;Ci,ci,3";
    std::string out = Script("new|mktable j " + data_ + "/made.jxb type=3 text=" + Text(text) +
                             ";deftext;deftext keep;deftext field=3;deftext field=99");
    auto lines = [](const std::string &s) {
        std::vector<std::string> v;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    };
    // The answers are kept in order because deftext runs several times and Lines would keep just
    // the last one.
    auto l = lines(out);
    ASSERT_EQ(l.size(), 5u) << out;
    // After the first 5, which belongs to no field, the terms are the field widths in the order of
    // the text: 2 for Small, 8 for Big, up to 3 for Ci. The record length comes to 106. A new
    // field in the text needs its width added here and the field count raised.
    EXPECT_EQ(l[0], "mktable 0 fields=17 length=" + std::to_string(5 + 2 + 8 + 8 + 4 + 7 + 9 + 10 + 8 + 8 + 4 + 4 +
                                                                    8 + 4 + 8 + 1 + 5 + 3));
    const std::string described =
        "Small,shortint,2;Big,double,8,0;Frac,double,8,2;When,date,4;Txt,character,7;Memo,memo,9;Vc,varchar,10;"
        "Dbl,double,8,3;Cur,curdouble,8,2;Int,integer,4;Tm,time,4;Ts,timestamp,8;Id,integer;Cash,money,8;Ok,logical,1;"
        "Raw,raw,5;Ci,cicharacter,3;";
    // By default the autoincrement field is described as "Id,integer" without a width, so a table
    // made from this text has a plain integer there. The starting value 100 isn't part of the
    // description.
    EXPECT_EQ(l[1], "deftext 0 " + described);
    // With "keep" the field stays an autoincrement one in the text.
    EXPECT_NE(l[2].find(";Id,autoinc;"), std::string::npos) << l[2];
    // Field numbers count from 1, so 3 is Frac. Number 99 lies beyond the seventeen fields and is
    // answered with an error.
    EXPECT_EQ(l[3], "deftext 0 Frac,double,8,2;");
    EXPECT_EQ(l[4].substr(0, 12), "deftext 5030");

    // The server reopens the file with those fields, and the description
    // makes a table that describes itself the same way.
    out = Script("close;open j " + data_ + "/made.jxb type=3;deftext;mktable k " + data_ + "/again.jxb type=3 text=" +
                 Text(described) + ";deftext");
    l = lines(out);
    // The five answers are those of close, open, deftext, mktable and deftext. The last describes
    // table k, as a table just made or opened becomes the current one.
    ASSERT_EQ(l.size(), 5u) << out;
    EXPECT_EQ(l[1].substr(0, 16), "open 0 fields=17") << l[1];
    EXPECT_EQ(l[2], "deftext 0 " + described);
    // Written as a plain integer, the autoincrement field comes back as one.
    std::string again = described;
    // The 11 characters replaced are "Id,integer;". The closing ';' matters: it keeps the search
    // from stopping at an integer field that has a width. If the text weren't found, replace would
    // throw and the test would fail here.
    again.replace(again.find("Id,integer;"), 11, "Id,integer,4;");
    EXPECT_EQ(l[4], "deftext 0 " + again);
}

TEST_F(EngineCreate, AJxbTableConvertedToDbfSplitsItsTimestampAndRenamesLongNames)
{
    // The seven source fields meet different limits of DBF: no timestamp type, names of at most
    // ten characters, and a character field of 300.
    const std::string out =
        Script("new|mktable j " + data_ + "/conv.jxb type=3 text=" +
               Text("Ts,timestamp;A_Long_Field_Name,ch,300;Cash,money;Si,shorti;Int,i;Flag,l;Dbl,double,4") +
               ";convert " + data_ + "/conv.dbf type=1");
    // Eight fields from seven, because the timestamp becomes a date and a number for the time.
    ASSERT_EQ(Lines(out).at("convert"), "0 fields=8") << out;
    // The time part and the field with the long name are called FIELD2 and FIELD3 after their
    // positions in the new table. The 300 characters move into a memo field, and the numeric types
    // become N fields wide enough for their values. The leading 0 says that no record came along,
    // as the source had none.
    EXPECT_EQ(DbfreadFields("conv.dbf"),
              "0 TS:D:8:0 FIELD2:N:10:0 FIELD3:M:10:0 CASH:N:23:4 SI:N:6:0 INT:N:11:0 FLAG:L:1:0 DBL:N:19:4\n");
}

TEST_F(EngineCreate, ADbfTableConvertedToJxbKeepsItsFields)
{
    // The deftext at the end describes table j, the converted file opened again, and not the DBF
    // source t.
    const std::string out = Script("new|open t " + data_ + "/tntx.dbf type=1;convert " + data_ +
                                   "/tntx_copy.jxb type=3;open j " + data_ + "/tntx_copy.jxb type=3;deftext");
    const auto m = Lines(out);
    ASSERT_EQ(m.at("convert"), "0 fields=5") << out;
    // Widths follow the JXB storage and not the DBF text form: the numeric becomes a double of 8
    // bytes that keeps its 2 decimals, the date shrinks from 8 to 4 and the memo field from 10 to
    // 9.
    EXPECT_EQ(m.at("deftext"), "0 NAME,character,20;AMT,double,8,2;DT,date,4;OK,logical,1;NOTE,memo,9;");
}

// The source is a base name without an extension. It is used to open the fixture, to name the copy
// and to find both files again in Python.
struct CopyCase {
    const char *source;
    int type;
    const char *memoExtension;
};

class StructureCopy : public EngineCreate, public testing::WithParamInterface<CopyCase> {};

TEST_P(StructureCopy, HoldsTheSourcesFieldsAndNoRecord)
{
    const CopyCase &c = GetParam();
    const std::string target = std::string("copy_of_") + c.source;
    // The target is passed without an extension; the checks below expect the engine to add .dbf
    // and to name the memo file alike.
    const std::string out = Script("new|open t " + data_ + "/" + c.source + ".dbf type=" + std::to_string(c.type) +
                                   ";copystruct " + data_ + "/" + target);
    ASSERT_EQ(Lines(out).at("copystruct"), "0") << out;
    const std::string source = DbfreadFields(std::string(c.source) + ".dbf");
    const std::string copy = DbfreadFields(target + ".dbf");
    // The record counts in front differ by design, so both texts are compared from their first
    // space on. The line after checks that the copy's own count is 0.
    EXPECT_EQ(copy.substr(copy.find(' ')), source.substr(source.find(' ')));
    EXPECT_EQ(copy.substr(0, 2), "0 ");
    // The same version byte keeps a copy of another program's table in that program's flavour, and
    // not in the one the engine would choose for a new table.
    EXPECT_EQ(VersionByte(target + ".dbf"), VersionByte(std::string(c.source) + ".dbf"));
    EXPECT_TRUE(std::filesystem::exists(data_ + "/" + target + c.memoExtension));
    // The copy takes records like any table.
    const std::string more = Script("open n " + data_ + "/" + target + ".dbf type=" + std::to_string(c.type) +
                                    ";append;append;close");
    // Of the two appends Lines keeps the second answer. The count of 2 read by dbfread then shows
    // that both records reached the file.
    EXPECT_EQ(Lines(more).at("append").substr(0, 2), "0 ") << more;
    EXPECT_EQ(DbfreadFields(target + ".dbf").substr(0, 2), "2 ");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StructureCopy,
                         testing::Values(CopyCase{"tntx", 1, ".dbt"}, CopyCase{"tcdx", 2, ".fpt"},
                                         CopyCase{"pyfox", 2, ".fpt"}));

TEST_F(EngineCreate, AFixtureDescribesItselfInATextThatMakesTheSameDbf)
{
    std::string out = Script("new|open t " + data_ + "/tcdx.dbf type=2;deftext");
    // The first two characters are the result code and its space, and what remains is the bare
    // definition text, ready to be passed to mktable.
    const std::string text = Lines(out).at("deftext").substr(2);
    EXPECT_EQ(text, "NAME,character,20;AMT,numeric,10,2;DT,date,8;OK,logical,1;NOTE,memo,10;");
    out = Script("mktable m " + data_ + "/remade.dbf type=2 text=" + Text(text) + ";close");
    ASSERT_EQ(Lines(out).at("mktable").substr(0, 2), "0 ") << out;
    const std::string a = DbfreadFields("tcdx.dbf"), b = DbfreadFields("remade.dbf");
    // The counts are cut off since the fixture has records and the remade table has none.
    EXPECT_EQ(b.substr(b.find(' ')), a.substr(a.find(' ')));
}

} // namespace

namespace {

TEST_F(EngineCreate, AnOpenFinishesASwapThatACrashCut)
{
    // A swap decided (its journal whole) and cut after the index went in:
    // the table's next open puts the new table in place before reading it.
    const std::string dbf = data_ + "/swapped.dbf";
    // Both tables are closed before the journal is written, so the open below finds plain files
    // and nothing holds the old table. The field names and the record count tell the two apart
    // afterwards.
    Script("new|mktable o " + dbf + " type=1 text=OLD,c,4;close");
    Script("mktable n " + data_ + "/newtable.dbf type=1 text=NEWNAME,c,8~N,n,3;append;close");
    {
        // The journal lies beside the table, under its name plus ".swp". It has a heading, a line
        // with the target and the replacement parted by a tab, and END as its last line. The
        // stream is a temporary, so the file is flushed and closed at the end of this statement,
        // before the engine looks for it.
        std::ofstream(dbf + ".swp") << "KSWAP 1\n" << dbf << "\t" << data_ << "/newtable.dbf\nEND\n";
    }
    const std::string out = Script("open t " + dbf + " type=1;deftext");
    EXPECT_EQ(Lines(out).at("deftext"), "0 NEWNAME,character,8;N,numeric,3,0;") << out;
    // A finished swap leaves neither the journal nor the replacement under its own name. The old
    // table isn't lost but kept with ".BAK" added, still with its field OLD and no record.
    EXPECT_FALSE(std::filesystem::exists(dbf + ".swp"));
    EXPECT_FALSE(std::filesystem::exists(data_ + "/newtable.dbf"));
    EXPECT_EQ(DbfreadFields("swapped.dbf.BAK"), "0 OLD:C:4:0\n");
}

} // namespace

namespace {

// ---- record checksums and key columns ------------------------------------------------------

TEST_F(EngineCreate, RecordChecksumsEqualACrcOverTheRecordAndItsMemoValues)
{
    std::string script = "new|open t " + data_ + "/tntx.dbf type=1";
    // Twelve pairs of goto and rowcrc in one script; the filter below drops the answers of goto
    // and open.
    for (int r = 1; r <= 12; ++r) script += ";goto " + std::to_string(r) + ";rowcrc";
    const std::string out = Script(script);
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, 7, "rowcrc ") == 0) got.push_back(l.substr(7));
    // The size is checked first, so that a failed goto or checksum is reported with the script's
    // output and not as a difference from the model.
    ASSERT_EQ(got.size(), 12u) << out;
    // The model: CRC-32 of the record's bytes after the status byte, then of
    // each memo value, as the files hold them.
    const std::string model = Python(
        "import zlib, struct, dbfread\n"
        "raw = open('tntx.dbf','rb').read()\n"
        "hl, rl = struct.unpack('<HH', raw[8:12])\n"
        "rows = list(dbfread.DBF('tntx.dbf', encoding='latin-1', char_decode_errors='strict'))\n"
        "for n in range(12):\n"
        "    rec = raw[hl + n*rl: hl + (n+1)*rl]\n"
        "    c = zlib.crc32(rec[1:])\n"
        "    memo = rows[n]['NOTE']\n"
        "    if memo: c = zlib.crc32(memo.encode('latin-1'), c)\n"
        "    print('0', c)\n");
    std::string want;
    // The engine's values are "0 " and the checksum in decimal, the form the model prints, so the
    // joined lines compare directly.
    for (const std::string &g : got) want += g + "\n";
    EXPECT_EQ(want, model);
}

TEST_F(EngineCreate, AChangedRecordHasNoChecksumUntilItIsWritten)
{
    const std::string path = data_ + "/crc_change.dbf";
    // The test writes to the table and so works on its own copy. The memo file has to carry the
    // same base name for the table to open with its memos.
    std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tntx.dbf", path);
    std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tntx.dbt", data_ + "/crc_change.dbt");
    const std::string out = Script("new|open t " + path +
                                   " type=1 excl;goto 3;rowcrc;set NAME field CHANGED;rowcrc;flush;rowcrc;"
                                   "rowcrc opt=0;crc");
    std::vector<std::string> l;
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    // The indexes below follow the script: 0 open, 1 goto, 2 rowcrc, 3 set, 4 rowcrc, 5 flush, 6
    // rowcrc, 7 rowcrc with opt=0, 8 crc. An operation added in between shifts those after it.
    ASSERT_GE(l.size(), 9u) << out;
    EXPECT_EQ(l[4], "rowcrc 5042 Can't get CRC after record has been modified.");
    EXPECT_EQ(l[6].substr(0, 9), "rowcrc 0 ");
    EXPECT_NE(l[6], l[2]) << "the written record has another checksum";
    // Without option bit 0 a table with memos is checksummed by the server.
    EXPECT_EQ(l[7].substr(7), l[8].substr(4)) << out;
}

TEST_F(EngineCreate, KeyColumnsOfATableWithoutOrdersAreItsAutoincrementField)
{
    // The autoincrement field stands between two others, so the answer can't come from taking the
    // first or the last field. "Id;" has three characters and doesn't fit the room of 2 in the
    // second call.
    const std::string out = Script("new|mktable k " + data_ + "/keys.jxb type=3 text=" +
                                   Text("Last,ch,10;Id,autoinc;Code,ch,4") + ";keycol;keycol room=2");
    std::vector<std::string> l;
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);)
        if (s.compare(0, 7, "keycol ") == 0) l.push_back(s);
    ASSERT_EQ(l.size(), 2u) << out;
    EXPECT_EQ(l[0], "keycol 0 Id;");
    EXPECT_EQ(l[1].substr(0, 11), "keycol 5005") << "the copy-out rule of a short buffer";

    const std::string plain = Script("mktable p " + data_ + "/nokeys.jxb type=3 text=A,ch,2;keycol room=50;open d " +
                                     data_ + "/tcdx.dbf type=2;keycol room=50");
    std::istringstream in2(plain);
    l.clear();
    for (std::string s; std::getline(in2, s);)
        if (s.compare(0, 7, "keycol ") == 0) l.push_back(s);
    ASSERT_EQ(l.size(), 2u) << plain;
    // Both tables answer 5041, but the length handed back differs: a JXB table without key columns
    // sets it to 0, while for the DBF table it keeps the 50 passed in.
    EXPECT_EQ(l[0], "keycol 5041 len=0");
    EXPECT_EQ(l[1], "keycol 5041 len=50") << "a DBF table: the length stays";
}

} // namespace

namespace {

// ---- copies through the engine --------------------------------------------------------------

TEST_F(EngineCreate, ACopiedTableHoldsTheSameRecordsAsDbfreadReadsThem)
{
    // Three copies run in one script: DBF to DBF, DBF to JXB, and from the reopened JXB file back
    // to DBF. Lines keeps the answer of the last; the first two show themselves through the files
    // read below and the open in between.
    const std::string out = Script("new|open t " + data_ + "/tntx.dbf type=1;copytable " + data_ +
                                   "/tntx_same.dbf;copytable " + data_ + "/tntx_as.jxb type=3;open j " + data_ +
                                   "/tntx_as.jxb type=3;copytable " + data_ + "/tntx_back.dbf type=1");
    const auto m = Lines(out);
    ASSERT_EQ(m.at("copytable").substr(0, 2), "0 ") << out;
    const std::string rows = AllRows("tntx.dbf");
    // Guards the comparison after it: if the Python run gave no output for either file, two empty
    // texts would be equal and prove nothing.
    ASSERT_NE(rows.find("live [('NAME'"), std::string::npos) << rows;
    // This covers deleted records and their marks too, so a copy in the same format must carry
    // them over.
    EXPECT_EQ(AllRows("tntx_same.dbf"), rows);
    // DBF to JXB and back: the same values (the number keeps its two
    // decimals in a wider field).
    const std::string a = Python("import dbfread\nprint([(r['NAME'], float(r['AMT'] or 0), r['DT'], r['OK'], r['NOTE'])"
                                 " for r in dbfread.DBF('tntx.dbf')])\n");
    // An empty number is read as None and counted as 0, and float makes values of different field
    // widths comparable. Records marked deleted aren't part of this comparison.
    const std::string b = Python("import dbfread\nprint([(r['NAME'], float(r['AMT'] or 0), r['DT'], r['OK'], r['NOTE'])"
                                 " for r in dbfread.DBF('tntx_back.dbf')])\n");
    ASSERT_GT(a.size(), 100u) << a;
    EXPECT_EQ(b, a);
}

TEST_F(EngineCreate, CopiesIntoAnOpenTableRespectOrIgnoreTheFilterAndTheirCount)
{
    // The filter is set on t after "use t", as opening d made that one current. The copies all go
    // into the same d, so each answer gives the running total and not the number just copied.
    const std::string out = Script("new|open t " + data_ + "/tntx.dbf type=1;copystruct " + data_ +
                                   "/into.dbf;open d " + data_ + "/into.dbf type=1 excl;use t;filter OK;copyto d opt=1;"
                                   "copyto d opt=2;copyto d opt=1 max=0;copyto d max=3;copyto t");
    std::vector<std::string> l;
    std::istringstream in(out);
    for (std::string s; std::getline(in, s);)
        if (s.compare(0, 7, "copyto ") == 0) l.push_back(s);
    ASSERT_EQ(l.size(), 5u) << out;
    const std::string counts = Python("import dbfread\nrows = list(dbfread.DBF('tntx.dbf'))\n"
                                      "print(sum(1 for r in rows if r['OK']), len(rows))\n");
    // stoi stops at the space, so the first number is the count of records with OK set and the
    // second that of all live ones. If 4 of 6 records were OK, the totals below would run 4, 10,
    // 10 and 13.
    const int ok = std::stoi(counts), all = std::stoi(counts.substr(counts.find(' ') + 1));
    EXPECT_EQ(l[0], "copyto 0 count=" + std::to_string(ok)) << "option 1 copies what the filter lets through";
    EXPECT_EQ(l[1], "copyto 0 count=" + std::to_string(ok + all)) << "option 2 copies every record";
    EXPECT_EQ(l[2], "copyto 0 count=" + std::to_string(ok + all)) << "a count of 0 appends nothing";
    EXPECT_EQ(l[3], "copyto 0 count=" + std::to_string(ok + all + 3));
    EXPECT_EQ(l[4], "copyto 5090 Cannot copy to self.");
    const std::string after = Script("use t;getfilter");
    EXPECT_NE(after.find("OK"), std::string::npos) << "the filter is back: " << after;
}

} // namespace

namespace {

// ---- restructure ------------------------------------------------------------------------------

TEST_F(EngineCreate, ARestructuredTableKeepsItsRecordsAndItsOrdersUnderTheNewFields)
{
    for (const char *ext : {".dbf", ".fpt", ".cdx"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tcdx" + ext, data_ + "/rs" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string path = data_ + "/rs.dbf";
    // Three restructures on one open table. The first is refused because an index uses the field
    // OK, the second asks for no change, and the third adds a field and changes another. In
    // "change" the old name comes first, then the new name, type, width and decimals. The third
    // can succeed only if the two refusals left the table open and unchanged.
    std::string out = Script("new|open t " + path + " type=2 excl;restructure del=OK;restructure;"
                             "restructure add=QTY,N,5,0 change=AMT,TOTAL,N,12,2");
    std::vector<std::string> l;
    {
        std::istringstream in(out);
        for (std::string s; std::getline(in, s);)
            if (s.compare(0, 12, "restructure ") == 0) l.push_back(s);
    }
    ASSERT_EQ(l.size(), 3u) << out;
    EXPECT_EQ(l[0].substr(0, 16), "restructure 5152") << l[0];
    EXPECT_NE(l[0].find("the field to be deleted named \"OK\" is used by an index named"), std::string::npos) << l[0];
    EXPECT_EQ(l[1], "restructure 5152 Nothing to be done.");
    ASSERT_EQ(l[2], "restructure 0") << out;

    // The changed field keeps its place and the added one goes to the end.
    EXPECT_EQ(DbfreadFields("rs.dbf").substr(DbfreadFields("rs.dbf").find(' ')),
              " NAME:C:20:0 TOTAL:N:12:2 DT:D:8:0 OK:L:1:0 NOTE:M:10:0 QTY:N:5:0\n");
    // The backups are copied to old.dbf and old.fpt because dbfread looks for the memo file under
    // the table's base name, which "rs.dbf.BAK" and "rs.fpt.BAK" don't share in the way it
    // expects. AMT is compared with TOTAL: the field grew from 10 to 12 characters but kept its 2
    // decimals, so the values must be equal.
    const std::string before = Python("import dbfread, shutil\nshutil.copy('rs.dbf.BAK', 'old.dbf')\n"
                                      "shutil.copy('rs.fpt.BAK', 'old.fpt')\n"
                                      "print([(r['NAME'], r['AMT'], r['DT'], r['OK'], r['NOTE'])"
                                      " for r in dbfread.DBF('old.dbf')])\n");
    const std::string after = Python("import dbfread\nprint([(r['NAME'], r['TOTAL'], r['DT'], r['OK'], r['NOTE'])"
                                     " for r in dbfread.DBF('rs.dbf')])\n");
    ASSERT_GT(before.size(), 100u) << before;
    EXPECT_EQ(after, before);
    for (const char *f : {"rs.dbf.BAK", "rs.cdx.BAK", "rs.fpt.BAK"})
        EXPECT_TRUE(std::filesystem::exists(data_ + "/" + f)) << f;
    EXPECT_FALSE(std::filesystem::exists(path + ".swp"));

    // The structural index comes with the table again, its key renamed,
    // and walks in key order.
    out = Script("drop;open t " + path + " type=2;order NAME;walk 1 field=NAME");
    const auto m = Lines(out);
    EXPECT_NE(m.at("open").find("orders=3 "), std::string::npos) << m.at("open");
    // The tag is still called AMT although its field is now TOTAL; renaming a field changes the
    // key expression and not the name of the order.
    for (const char *tag : {"NAME,", "DT,", "AMT,"}) EXPECT_NE(m.at("open").find(tag), std::string::npos) << tag;
    const std::string names = Python("import dbfread\nrows = list(dbfread.DBF('rs.dbf'))\n"
                                     "print('|'.join(sorted((r['NAME'] or '').rstrip() for r in rows)) + '|')\n");
    // The walk joins the names with '|' and ends with one, as the Python text does. The newline is
    // added because Lines removed it while print left it in.
    EXPECT_EQ(m.at("vals") + "\n", names);
}

TEST_F(EngineCreate, RenamesAloneChangeAJxbTableInPlace)
{
    const std::string path = data_ + "/rename.jxb";
    // The change names the same type and width, "ch,5", so only the name differs and no record has
    // to be rewritten. The table is closed and opened again before the last deftext, whose answer
    // is the one Lines keeps, so the new name must have reached the file.
    const std::string out = Script("new|mktable j " + path + " type=3 text=" + Text("Alpha,ch,5;Beta,i") +
                                   ";restructure change=Alpha,Gamma,ch,5;deftext;close;open j " + path +
                                   " type=3;deftext;restructure");
    const auto m = Lines(out);
    EXPECT_EQ(m.at("deftext"), "0 Gamma,character,5;Beta,integer,4;") << out;
    EXPECT_FALSE(std::filesystem::exists(path + ".BAK")) << "no copy was made";
}

TEST_F(EngineCreate, ASharedTableIsNotRestructured)
{
    // Opened without "excl", which restructuring requires, so the request is refused although the
    // change itself is a plain one.
    const std::string out = Script("new|open t " + data_ + "/tntx.dbf type=1;restructure add=Q,C,1");
    EXPECT_EQ(Lines(out).at("restructure").substr(0, 4), "5067") << out;
}

} // namespace

namespace {

// ---- pack and zap -------------------------------------------------------------------------------

TEST_F(EngineCreate, APackRemovesDeletedRecordsAndRebuildsEveryTagOverWhatIsLeft)
{
    for (const char *ext : {".dbf", ".fpt", ".cdx"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tcdx" + ext, data_ + "/pk" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    std::string script = "new|open t " + data_ + "/pk.dbf type=2 excl";
    // The six records include the first two, the last two and some between, so the pack has to
    // close gaps at both ends of the file: 1000 - 6 leaves 994. Each deletion is flushed before
    // the next goto moves away from the record.
    for (int r : {1, 2, 7, 500, 999, 1000}) script += ";goto " + std::to_string(r) + ";delete;flush";
    script += ";pack;open s " + data_ + "/pk.dbf type=2";
    const std::string out = Script(script);
    const auto m = Lines(out);
    ASSERT_EQ(m.at("pack"), "0 count=994 1 0 0") << out;
    EXPECT_EQ(Python("import dbfread\nt = dbfread.DBF('pk.dbf', load=True)\nprint(len(t.records), len(t.deleted))\n"),
              "994 0\n");
    // Every tag walks the records that are left, one key each, in key order.
    const std::string keys = Python(
        "import dbfread\nrows = list(dbfread.DBF('pk.dbf'))\n"
        "print(len([r for r in rows if r['OK']]))\n");
    // The number tag's keys are binary, which the reader's lines do not
    // carry whole: it is walked by the server.
    const std::string amt = Script("order AMT;walk 1");
    // The first word of the walk's answer is the result code and the others are record numbers,
    // hence the size minus 1 below. The check for an empty list keeps that subtraction from
    // wrapping around.
    std::istringstream met(Lines(amt).at("walk"));
    std::vector<std::string> records;
    for (std::string w; met >> w;) records.push_back(w);
    ASSERT_FALSE(records.empty()) << amt;
    // The AMT tag is compared with the number of records whose OK is set, and not with 994, since
    // it holds keys for those records alone.
    EXPECT_EQ(records.size() - 1, std::stoul(keys)) << amt;
    for (const char *tag : {"NAME", "DT"}) {
        const std::vector<std::string> walk = cdxe2e::PerlWalk(data_ + "/pk.cdx", tag, "cdx");
        std::vector<std::uint32_t> recs;
        for (const std::string &l : walk) {
            ASSERT_NE(l.rfind(' '), std::string::npos) << tag << ": " << l;
            // A line of the walk ends in the record number, and the key before it may contain
            // spaces, so the number is taken after the last one.
            recs.push_back(std::uint32_t(std::stoul(l.substr(l.rfind(' ') + 1))));
        }
        // Sorting brings equal numbers together for adjacent_find. With 994 entries, no duplicate
        // and none above 994, the tag refers to records by their new numbers; a key left from
        // before the pack, such as one for record 998, would break the upper limit.
        std::sort(recs.begin(), recs.end());
        EXPECT_EQ(recs.size(), 994u) << tag;
        EXPECT_TRUE(std::adjacent_find(recs.begin(), recs.end()) == recs.end()) << tag << ": a record twice";
        if (!recs.empty()) {
            EXPECT_LE(recs.back(), 994u) << tag;
        }
    }
}

TEST_F(EngineCreate, AZapLeavesNoRecordAndEmptyTagsAndRefusesASharedTable)
{
    for (const char *ext : {".dbf", ".fpt", ".cdx"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tcdx" + ext, data_ + "/zp" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    // The table is opened shared here, and both operations need it exclusive. The zap after the
    // reopen below also shows that the refused one didn't spoil the table.
    std::string out = Script("new|open s " + data_ + "/zp.dbf type=2;zap;pack");
    EXPECT_EQ(Lines(out).at("zap").substr(0, 4), "5054") << out;
    EXPECT_EQ(Lines(out).at("pack").substr(0, 4), "5054") << out;
    out = Script("drop;open t " + data_ + "/zp.dbf type=2 excl;zap;close");
    EXPECT_EQ(Lines(out).at("zap"), "0 count=0 1 1 1") << out << "the phantom record of an empty table";
    EXPECT_EQ(Python("import dbfread\nprint(len(dbfread.DBF('zp.dbf', load=True).records))\n"), "0\n");
    for (const char *tag : {"NAME", "DT"})
        EXPECT_TRUE(cdxe2e::PerlWalk(data_ + "/zp.cdx", tag, "cdx").empty()) << tag;
    // The emptied tags take new keys.
    out = Script("open t " + data_ + "/zp.dbf type=2 excl;appendrec;set NAME field ZED;flush;close");
    EXPECT_EQ(Python("import dbfread\nprint([r['NAME'].strip() for r in dbfread.DBF('zp.dbf')])\n"), "['ZED']\n")
        << out;
    // The index is read from the file by a separate reader. One key that points to record 1 shows
    // that numbering starts over after a zap and that the emptied tag was left in a usable form.
    const std::vector<std::string> walk = cdxe2e::PerlWalk(data_ + "/zp.cdx", "NAME", "cdx");
    ASSERT_EQ(walk.size(), 1u) << out;
    EXPECT_EQ(walk[0].substr(walk[0].rfind(' ') + 1), "1");
}

} // namespace
