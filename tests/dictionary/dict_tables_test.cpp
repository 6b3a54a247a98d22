// Tables added to a dictionary inside the real jex: the Table and Field rows
// the Python model reads back (path relative to the dictionary's folder,
// field count, type, descriptors, numbers), opening by name through the
// dictionary (read only for a user without UPDATE), the field and record
// rules the dictionary holds enforced on writes, and removal with and
// without the files.
#include "dictionary/dictionary_fixture.h"

#include <filesystem>
#include <fstream>

using namespace ddtest;

namespace {

std::string Code(const std::string &line)
{
    const auto w = Words(line);
    return w.size() > 1 ? w[1] : "";
}

// The value of "key=value" in an answer line.
std::string Field(const std::string &line, const std::string &key)
{
    for (const std::string &w : Words(line))
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return "";
}

std::string HexText(const std::string &s)
{
    static const char k[] = "0123456789abcdef";
    std::string h = "hex:";
    for (unsigned char c : s) {
        h += k[c >> 4];
        h += k[c & 15];
    }
    return h;
}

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

class DictTablesTest : public DictionaryTest {
protected:
    std::string Dict(const std::string &name) { return Path(name + ".jxy"); }
    std::string ModelTables(const std::string &dict)
    {
        return Py("path = '" + dict + "'\n" + kModelTables);
    }
};

TEST_F(DictTablesTest, AddedTablesAreRowsTheModelReadsAndOpenByName)
{
    const std::string dict = Dict("tables1");
    const std::string jxb = Path("people.jxb"), dbf = Path("old;stock.dbf");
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
    EXPECT_EQ(out[15], "tget 0 2 0300") << "JXB reads as type 3";
    EXPECT_EQ(out[16], "tget 0 2 0200") << "CDX reads as type 2";
    EXPECT_EQ(out[17], "tget 0 2 0300") << "three fields";
    EXPECT_EQ(Code(out[18]), "0");
    EXPECT_EQ(out[19], "fget 0 6 0c0002000000") << "type 12, length 2, no decimals";
    EXPECT_EQ(out[20], "fget 0 4 03000000") << "field 3 by number";
    EXPECT_EQ(out[21], "fget 5133 4 msg=Expected buffer length is 4") << "no full stop in this text";

    // The model reads the rows the server wrote: a path relative to the
    // dictionary's folder, the field count, the type in Info1, auto-create off.
    const std::string m = ModelTables(dict);
    EXPECT_NE(m.find("T old_stock old;stock.dbf 2 -1 0 noauto"), std::string::npos) << m;
    EXPECT_NE(m.find("T people people.jxb 3 0 0 noauto"), std::string::npos) << m;
    EXPECT_NE(m.find("F people NAME 1 "), std::string::npos) << m;
    EXPECT_NE(m.find("F people AGE 2 "), std::string::npos) << m;
    EXPECT_NE(m.find("F people NOTE 3 "), std::string::npos) << m;
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]") << "the file keeps its invariants";
}

} // namespace
