// Tables added to a dictionary inside the real jex: the Table and Field rows
// the Python model reads back (path relative to the dictionary's folder,
// field count, type, descriptors, numbers), opening by name through the
// dictionary (read only for a user without UPDATE), the field and record
// rules the dictionary holds enforced on writes, and removal with and
// without the files.
#include "dictionary/dict_objects_support.h"

#include <filesystem>
#include <fstream>

using namespace ddtest;

namespace {

// The model's view of the tables of a dictionary: one line per table and
// field, "T name path count info1 info2" and "F table name number type length decimals".
const char kModelTables[] = R"(
facts, fields, rows, index = jxy.load(path)
objs = jxy.present_rows(rows)
import struct
def u16(v): return struct.unpack('<H', v)[0] if v is not None and len(v) == 2 else None
for t in sorted((r for r in objs.values() if r.type == 'Table'), key=lambda r: r.name):
    p = t.slot(1)
    print('T', t.name, p.rstrip(b'\0').decode() if p else None, u16(t.slot(5)), t.info1, t.info2,
          'noauto' if t.slot(2) == b'' else 'auto')
    fs = sorted((r for r in objs.values() if r.type == 'Field' and r.parent == t.id), key=lambda r: r.info1)
    for f in fs:
        d = f.slot(6)
        print('F', t.name, f.name, f.info1, *struct.unpack('<HHH', d))
)";

// The tests share this fixture to name a dictionary file and to read its rows back through the
// Python model, so what the server answers can be checked against what the file really holds.
class DictTablesTest : public DictionaryTest {
protected:
    std::string Dict(const std::string &name) { return Path(name + ".jxy"); }
    // Puts an assignment of the path in front of the shared script, which expects a variable named
    // path. The path lands inside a single-quoted Python literal, so a single quote in it would
    // end the literal early.
    std::string ModelTables(const std::string &dict)
    {
        return Py("path = '" + dict + "'\n" + kModelTables);
    }
};

// Adds one table of each file type and checks it three ways: through the server's answers, by
// opening it under its dictionary name, and through the rows the model loads from the file.
TEST_F(DictTablesTest, AddedTablesAreRowsTheModelReadsAndOpenByName)
{
    const std::string dict = Dict("tables1");
    const std::string jxb = Path("people.jxb"), dbf = Path("old;stock.dbf");
    // Each command answers with one line, so the indexes below follow the order of this script:
    // create is 0, the two addtable calls are 4 and 5, the fget calls are 19 to 21. Inserting a
    // command shifts all later indexes. The DBF path goes through HexText because its name holds a
    // semicolon, which would otherwise split the script.
    const auto out = Dd("create " + dict + ";open " + dict +
                        ";mkfile " + jxb + " type=3 text=NAME,C,10~AGE,N,3,0~NOTE,M rows=ann,bob,cy" +
                        ";mkfile " + HexText(dbf) + " type=2 text=CODE,C,4~QTY,N,5,1 rows=a1" +
                        ";addtable " + jxb + " type=3 name=people comment=friends" +
                        ";addtable " + HexText(dbf) + " type=2" +
                        ";exists people;exists old_stock;exists nothing" +
                        ";opentable p people;count p;field p NAME 2" +
                        ";opentable s old_stock;count s;closetable s" +
                        ";tget people 204 buf=2;tget old_stock 204 buf=2;tget people 206 buf=2;tget people 211" +
                        ";fget people AGE 305;fget people #3 309 buf=4;fget people NAME 309 buf=2");
    ASSERT_EQ(out.size(), 22u) << ::testing::PrintToString(out);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Code(out[i]), "0") << out[i];
    EXPECT_EQ(out[6], "exists 1");
    EXPECT_EQ(out[7], "exists 1") << "a semicolon of the base name becomes an underscore";
    EXPECT_EQ(out[8], "exists 0");
    EXPECT_EQ(Code(out[9]), "0") << out[9];
    EXPECT_EQ(Field(out[9], "type"), "3");
    EXPECT_EQ(out[10], "count 0 3");
    EXPECT_EQ(out[11], "field 0 bob");
    EXPECT_EQ(out[13], "count 0 1");
    // Numbers come back as little-endian bytes in hex, so 0300 in a two-byte answer is 3.
    EXPECT_EQ(out[15], "tget 0 2 0300") << "JXB reads as type 3";
    EXPECT_EQ(out[16], "tget 0 2 0200") << "CDX reads as type 2";
    EXPECT_EQ(out[17], "tget 0 2 0300") << "three fields";
    EXPECT_EQ(Code(out[18]), "0");
    // The six bytes are three little-endian 16-bit numbers: 0c00 is 12, 0200 is 2 and 0000 is 0.
    // AGE was asked for as N,3,0, yet its descriptor gives the stored length of 2.
    EXPECT_EQ(out[19], "fget 0 6 0c0002000000") << "type 12, length 2, no decimals";
    EXPECT_EQ(out[20], "fget 0 4 03000000") << "field 3 by number";
    // The call offers two bytes for a four-byte property. It is refused, and the length in the
    // answer is the one needed, not the one offered.
    EXPECT_EQ(out[21], "fget 5133 4 msg=Expected buffer length is 4") << "no full stop in this text";

    // The model reads the rows the server wrote: a path relative to the
    // dictionary's folder, the field count, the type in Info1, auto-create off.
    const std::string m = ModelTables(dict);
    // The fields after the path are field count, Info1, Info2 and the auto-create mark. The type 2
    // table holds -1 in Info1 and the type 3 table 0, so Info1 is not the number that property 204
    // returns. The model prints noauto when slot 2 is set but empty; an unset slot would print
    // auto.
    EXPECT_NE(m.find("T old_stock old;stock.dbf 2 -1 0 noauto"), std::string::npos) << m;
    EXPECT_NE(m.find("T people people.jxb 3 0 0 noauto"), std::string::npos) << m;
    // The blank after the field number closes the match, so that 1 cannot also match a number such
    // as 10.
    EXPECT_NE(m.find("F people NAME 1 "), std::string::npos) << m;
    EXPECT_NE(m.find("F people AGE 2 "), std::string::npos) << m;
    EXPECT_NE(m.find("F people NOTE 3 "), std::string::npos) << m;
    // The check prints a Python list of problems; an empty list starts with the two characters
    // compared here.
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]") << "the file keeps its invariants";
}

} // namespace

namespace {

// The header facts of a JXB table file: its level and dictionary id.
std::string HeaderBinding(const std::string &path)
{
    // Reads two little-endian 32-bit numbers, at offsets 20 and 352, and returns them as one line
    // with a newline at its end. Callers either split it with Words or compare the whole line,
    // newline included.
    return ddtest::Model(std::filesystem::path(path).parent_path().string(),
                         "import struct\nd = open('" + path + "', 'rb').read(400)\n"
                         "print(struct.unpack_from('<I', d, 20)[0], struct.unpack_from('<I', d, 352)[0])");
}

// First sets rules on tables that already hold records, then writes through an open table to see
// each rule refuse a value, and last removes both tables, one with its file and one whose file is
// already gone.
TEST_F(DictTablesTest, RulesTheDictionaryHoldsAreEnforcedOnWritesAndOnExistingRecords)
{
    const std::string dict = Dict("rules1");
    const std::string items = Path("items.jxb"), gaps = Path("gaps.jxb");
    const auto out = Dd("create " + dict + ";open " + dict +
                        ";mkfile " + items + " type=3 text=NAME,C,10~QTY,N,5,0 rows=a,b,c" +
                        ";mkfile " + gaps + " type=3 text=NAME,C,10 rows=x,,z" +
                        ";addtable " + items + ";addtable " + gaps +
                        ";fput items NAME 301 hex:0000 opt=4" +           // 6: every name is set: passes
                        ";fput items QTY 303 sz:100" +                    // 7
                        ";fput items QTY 304 sz:hex:746f6f20626967" +    // 8: "too big"
                        ";tput items 200 sz:hex:515459203c203530 opt=4" + // 9: "QTY < 50"
                        ";fput gaps NAME 301 hex:0000 opt=4" +            // 10: one name is empty: refused
                        ";fget gaps NAME 301 buf=2" +                     // 11: still may be NULL
                        ";tput items 215 u16:7;tput gaps 215 u16:1025;tget items 202" + // 12-14
                        ";opentable t items" +                            // 15
                        ";write t QTY 500 rec=1;field t QTY 1" +          // 16-17: above the maximum
                        ";write t NAME hex: rec=2;field t NAME 2" +       // 18-19: NULL refused
                        ";write t QTY 60 rec=3;field t QTY 3" +           // 20-21: record rule
                        ";write t QTY 20 rec=3;field t QTY 3" +           // 22-23
                        ";closetable t;constraints items");               // 24-25
    ASSERT_EQ(out.size(), 26u) << ::testing::PrintToString(out);
    for (int i : {2, 3, 4, 5, 6, 7, 8, 9, 15}) EXPECT_EQ(Code(out[i]), "0") << i << ": " << out[i];
    // The second of the three rows x,,z has an empty name, so existing records already break the
    // rule and opt=4 refuses it. The same call passed on items, where a, b and c are all set.
    EXPECT_EQ(Code(out[10]), "5135") << out[10];
    EXPECT_EQ(out[11], "fget 0 2 0100") << "a refused rule leaves the property as it was";
    // The two values sit just outside the range: 7 is one below the lowest size and 1025 one above
    // the highest.
    EXPECT_EQ(Code(out[12]), "5058") << "a JXB table's memo blocks are 8 to 1024 bytes";
    EXPECT_EQ(Code(out[13]), "5058");
    EXPECT_EQ(Code(out[14]), "5138") << "no primary key";
    // 500 breaks both the field maximum of 100 and the record rule, so the test asks just for a
    // refusal and leaves the code open.
    EXPECT_NE(Code(out[16]), "0") << out[16];
    EXPECT_EQ(out[17], "field 0 0") << "the refused write changed nothing";
    EXPECT_NE(Code(out[18]), "0") << out[18];
    EXPECT_EQ(out[19], "field 0 b");
    // 60 is within the field maximum of 100 but not below 50, so the record rule alone can refuse
    // it, and its own code can be checked exactly.
    EXPECT_EQ(Code(out[20]), "5150") << out[20];
    EXPECT_EQ(out[21], "field 0 0");
    EXPECT_EQ(Code(out[22]), "0") << out[22];
    // 20 meets both rules, which shows that the table still takes writes after the three refusals.
    EXPECT_EQ(out[23], "field 0 20");
    EXPECT_EQ(Words(out[25]).at(2), "4") << out[25];   // 200, then per field 301, 303, 304

    // The JXB headers carry the dictionary's table ids while the tables belong to it.
    EXPECT_EQ(Words(HeaderBinding(items)).at(0), "2");
    // The second rmtable runs in the same script to show that the first took effect at once and
    // that a failing command does not stop the ones after it.
    const auto gone = Dd("open " + dict + ";rmtable items;rmtable items;exists items");
    EXPECT_EQ(Code(gone.at(1)), "0") << gone.at(1);
    EXPECT_EQ(gone.at(2), "rmtable 5132 msg=There is no such named table in the data dictionary.");
    EXPECT_EQ(gone.at(3), "exists 0");
    // The first number goes from 2 back to 1 and the id to 0. The file itself stays, since this
    // rmtable was not given delete=1.
    EXPECT_EQ(HeaderBinding(items), "1 0\n") << "a removed table is free again";
    // The file must go before the dictionary is opened again, so that rmtable with delete=1 finds
    // an entry with nothing on disk to delete.
    std::filesystem::remove(gaps);
    const auto files = Dd("open " + dict + ";rmtable gaps delete=1;exists gaps");
    EXPECT_EQ(Code(files.at(1)), "0") << "a table whose file is gone is still removed: " << files.at(1);
    EXPECT_EQ(files.at(2), "exists 0");
}

// The administrator's session builds the table, the user and the grant; a second session as that
// user then tries what the single right 0x1 leaves out.
TEST_F(DictTablesTest, AUserWithoutUpdateOpensReadOnlyAndCannotAddTables)
{
    const std::string dict = Dict("rights1");
    const std::string t = Path("ledger.jxb");
    // Order matters here: the table and the user must exist before the grant names them. The spare
    // table file is made but not added, so the later refusal to add it cannot come from a missing
    // file or a duplicate name.
    const auto setup = Dd("create " + dict + ";open " + dict + ";key " + std::string(40, '1') +
                          ";mkfile " + t + " type=3 text=NAME,C,10 rows=a" + ";addtable " + t +
                          ";mkfile " + Path("spare.jxb") + " type=3 text=NAME,C,10" +
                          ";dbset 104 u16:1;mkuser reader pw=pw;grant 1 ledger - reader 0x1");
    for (std::size_t i = 0; i < setup.size(); ++i) EXPECT_EQ(Code(setup[i]), "0") << setup[i];
    const auto as = Dd("open " + dict + " user=reader;opentable l ledger;write l NAME zz rec=1;field l NAME 1" +
                       ";closetable l;opts ledger rights=0x22;addtable " + Path("spare.jxb"));
    ASSERT_EQ(as.size(), 7u) << ::testing::PrintToString(as);
    EXPECT_EQ(Field(as[1], "ro"), "1") << as[1];
    EXPECT_NE(Code(as[2]), "0") << "a read-only table refuses writes: " << as[2];
    EXPECT_EQ(as[3], "field 0 a");
    // 0x22 is 0x20 and 0x02 together. The user holds 0x1, so both requested bits are reported as
    // missing.
    EXPECT_EQ(Field(as[5], "missing"), "0x22") << as[5];
    EXPECT_EQ(Code(as[6]), "5054");
    EXPECT_EQ(Msg(as[6]), "Cannot create table object in the data dictionary.");
}

// The records of a JXB file: "live/deleted" counts.
std::string JxbCounts(const std::string &path)
{
    // Takes the record count at offset 24 and the header and record lengths at 32, then steps
    // through the records by their length. Bit 0 of a record's first byte marks it deleted, so the
    // line printed gives live records first: 1/2 is one live and two deleted.
    return ddtest::Model(std::filesystem::path(path).parent_path().string(),
                         "import struct\nd = open('" + path + "', 'rb').read()\n"
                         "n, hl, rl = struct.unpack_from('<I', d, 24)[0], *struct.unpack_from('<II', d, 32)\n"
                         "s = [d[hl + i * rl] & 1 for i in range(n)]\n"
                         "print('%d/%d' % (s.count(0), s.count(1)))");
}

// Runs the same kind of rule with different opt values and compares the answers with the records
// left in the three files, which are read directly and not through the server.
TEST_F(DictTablesTest, BreakingRecordsGoToTheFailTableOrRefuseTheRule)
{
    const std::string dict = Dict("fail1");
    const std::string t = Path("qty.jxb"), other = Path("other.jxb"), fail = Path("savefail.jxb");
    // With rows 1, 50 and 70, QTY < 60 is broken by 70 alone. Once opt=2 has moved that record,
    // QTY < 40 is broken by 50, which opt=3 adds to the same fail table. The steps build on each
    // other, so their order must stay.
    const auto out = Dd("create " + dict + ";open " + dict +
                        ";mkfile " + t + " type=3 text=QTY,N,5,0~NAME,C,5 rows=1,50,70" +
                        ";mkfile " + other + " type=3 text=CODE,C,4 rows=zz" +
                        ";addtable " + t + ";addtable " + other +
                        ";tput qty 200 sz:" + HexText("QTY < 60") + " opt=4" +    // 6: refused, nothing changes
                        ";tput qty 200 sz:" + HexText("QTY < 60") + " opt=2" +    // 7: 70 to a new fail table
                        ";tput qty 200 sz:" + HexText("QTY < 40") + " opt=3" +    // 8: 50 appended
                        ";tput other 200 sz:" + HexText("CODE = 'aa'") + " opt=3" +  // 9: another structure
                        ";tget other 200;tget qty 200" +                           // 10, 11
                        ";tput qty 200 sz:" + HexText("QTY <") + " opt=0");        // 12: bad syntax
    ASSERT_EQ(out.size(), 13u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[6]), "5135") << out[6];
    EXPECT_EQ(Code(out[7]), "0") << out[7];
    EXPECT_EQ(Code(out[8]), "0") << out[8];
    // The fail table has the fields of qty by now, QTY and NAME, while the breaking record zz
    // comes from a table with the single field CODE.
    EXPECT_EQ(out[9], "tput 5135 msg=Records that failed constraint cannot be saved because the target table has a "
                      "different structure.");
    EXPECT_EQ(Code(out[10]), "5138") << "a refused rule is not set";
    // The length 9 is the eight characters of the condition plus the closing zero byte, written as
    // 00. The substr drops the hex: prefix that HexText puts in front.
    EXPECT_EQ(out[11], "tget 0 9 " + HexText("QTY < 40").substr(4) + "00");
    // An expression that cannot be read has a code of its own, unlike 5135, which reports records
    // that break a valid rule.
    EXPECT_EQ(Code(out[12]), "5160") << out[12];
    EXPECT_EQ(Msg(out[12]), "The constraint is of the wrong data type or invalid syntax.");
    EXPECT_EQ(JxbCounts(t), "1/2\n") << "the breaking records are deleted from the table";
    EXPECT_EQ(JxbCounts(fail), "2/0\n") << "and kept in the fail table in the temporary folder";
    EXPECT_EQ(JxbCounts(other), "1/0\n") << "a refused save deletes nothing";
}

// Checks that a refused addtable leaves no trace in three places: the table's name, the Field rows
// and the header of the table file.
TEST_F(DictTablesTest, EncryptNewTableWithoutAPasswordAddsNothing)
{
    const std::string dict = Dict("enc1"), t = Path("secret.jxb");
    // Encrypt_New_Table set straight in the file (slot 7 set and empty), as
    // an older tool could leave it, without a table-encryption password.
    const auto out = Dd("create " + dict + ";open " + dict + ";set 1 7 hex:;mkfile " + t +
                        " type=3 text=A,C,4 rows=x;addtable " + t + ";exists secret;kind Field");
    ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[4], "addtable 5162 msg=Database require new table be encrypted.");
    EXPECT_EQ(out[5], "exists 0");
    EXPECT_EQ(out[6], "kind 0") << "no Field row is left behind";
    EXPECT_EQ(Words(HeaderBinding(t)).at(0), "1") << "the file stays free";
}

// Counterpart of the read-only test: the grant 0x23 adds 0x22 to the reader's 0x1, so the table
// opens for writing and the append alone is refused.
TEST_F(DictTablesTest, AUserWithoutInsertChangesRecordsButCannotAppend)
{
    const std::string dict = Dict("rights2");
    const std::string t = Path("journal.jxb");
    const auto setup = Dd("create " + dict + ";open " + dict + ";key " + std::string(40, '5') +
                          ";mkfile " + t + " type=3 text=NAME,C,10 rows=a,b;addtable " + t +
                          ";dbset 104 u16:1;mkuser clerk pw=pw;grant 1 journal - clerk 0x23");
    for (const std::string &l : setup) EXPECT_EQ(Code(l), "0") << l;
    const auto as = Dd("open " + dict + " user=clerk;opentable j journal;write j NAME zz rec=1;field j NAME 1" +
                       ";append j;count j");
    ASSERT_EQ(as.size(), 6u) << ::testing::PrintToString(as);
    EXPECT_EQ(Field(as[1], "ro"), "0") << "UPDATE and DELETE are held: " << as[1];
    EXPECT_EQ(Code(as[2]), "0") << as[2];
    EXPECT_EQ(as[3], "field 0 zz");
    EXPECT_EQ(Code(as[4]), "5072") << "no INSERT, no new record: " << as[4];
    // Still the two records made in the setup, so the refused append left no blank record behind.
    EXPECT_EQ(as[5], "count 0 2");
}

// Sets two valid defaults and tries two that are refused, then appends a record to see which
// values it takes.
TEST_F(DictTablesTest, DefaultValuesFillNewRecordsAndAreRefusedWhereTheTypeHasNone)
{
    const std::string dict = Dict("defaults1");
    const std::string t = Path("orders.jxb");
    // The default for NAME keeps its inner quotes because it is an expression: 'new' yields the
    // text new. The last fput sends the single byte 37, the digit 7 without a closing zero byte.
    const auto out = Dd("create " + dict + ";open " + dict + ";mkfile " + t +
                        " type=3 text=NAME,C,10~QTY,N,5,0~ID,Autoinc;addtable " + t +
                        ";fput orders QTY 300 sz:7;fput orders NAME 300 sz:" + HexText("'new'") +
                        ";fput orders ID 300 sz:1;fput orders QTY 300 hex:37" +
                        ";opentable o orders;append o;field o QTY 1;field o NAME 1;count o");
    ASSERT_EQ(out.size(), 13u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[4]), "0") << out[4];
    EXPECT_EQ(Code(out[5]), "0") << out[5];
    EXPECT_EQ(out[6], "fput 5066 msg=Setting default field values for field data type in column \"ID\" is not supported.");
    EXPECT_EQ(out[7], "fput 5133 msg=The property length for the default field value for the field \"QTY\" must include a "
                      "NULL terminator.");
    EXPECT_EQ(Code(out[9]), "0") << out[9];
    // The refused second fput on QTY did not disturb the default set before it.
    EXPECT_EQ(out[10], "field 0 7") << "the new record takes the dictionary's default";
    EXPECT_EQ(out[11], "field 0 new");
    EXPECT_EQ(out[12], "count 0 1");
    // Reads the defaults from the file as stored: NAME keeps its quotes, and ID, whose default was
    // refused, has None.
    EXPECT_EQ(Py("import jxy_objects\nf = jxy_objects.objects('" + dict + "')['tables']['orders']['fields']\n"
                 "print([(x['name'], x['default']) for x in f])"),
              "[('NAME', \"'new'\"), ('QTY', '7'), ('ID', None)]\n");
}

// Uses a table with a memo field and an index, so that three files exist and each has to
// disappear.
TEST_F(DictTablesTest, RemovingATableWithItsFilesDeletesTableMemoAndIndexFiles)
{
    const std::string dict = Dict("files1"), t = Path("notes.jxb");
    const auto made = Dd("create " + dict + ";open " + dict + ";mkfile " + t + " type=3 text=A,C,4~M,M rows=x idx=" +
                         Path("notes.jxk") + ":BYA:F1:4:6:0;addtable " + t);
    for (const std::string &l : made) EXPECT_EQ(Code(l), "0") << l;
    // Stops the test if a file was not made; without this, its absence after the removal would
    // prove nothing.
    for (const char *f : {"notes.jxb", "notes.jxv", "notes.jxk"}) ASSERT_TRUE(std::filesystem::exists(Path(f))) << f;
    const auto out = Dd("open " + dict + ";rmtable notes delete=1;exists notes");
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[1]), "0") << out[1];
    EXPECT_EQ(out[2], "exists 0");
    for (const char *f : {"notes.jxb", "notes.jxv", "notes.jxk"})
        EXPECT_FALSE(std::filesystem::exists(Path(f))) << f;
}

} // namespace
