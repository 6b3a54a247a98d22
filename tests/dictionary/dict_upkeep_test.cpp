// A dictionary table restructured through the table object inside the real
// jex: the dictionary follows it. The Python model (tools/models/jxy_objects.py)
// reads the Field rows in their new order with renamed and added columns,
// the column rights of every Permission row at the columns' new places, the
// renamed column in the validation expression, the trigger flags and the
// header binding that the new file carries.
#include "dictionary/dict_objects_support.h"

#include <filesystem>

using namespace ddtest;

namespace {

class DictUpkeepTest : public DictionaryTest {};

TEST_F(DictUpkeepTest, ARestructuredTableKeepsItsObjectsRightsAndTriggerFlagsInStep)
{
    const std::string dict = Path("upkeep1.jxy"), table = Path("r1.jxb");
    const auto setup = Dd("create " + dict + ";open " + dict + ";key " + std::string(40, '2') +
                          ";mkfile " + table + " type=3 text=B,C,6~A,C,4~C,N,5,0 rows=x,yy" +
                          ";addtable " + table + ";mkuser u pw=pw" +
                          ";grant 4 B r1 u 0x2;grant 4 C r1 u 0x1" +
                          ";tput r1 200 sz:" + HexText("C < 100") + ";tput r1 217 u32:5;tput r1 218 u32:3" +
                          ";fput r1 B 304 sz:" + HexText("B message"));
    for (const std::string &l : setup) EXPECT_EQ(Code(l), "0") << l;
    const std::string before = Py("import jxy_objects, json\nprint(json.dumps(jxy_objects.objects('" + dict + "')))");

    const auto out = Dd("open " + dict + ";opentable t r1 excl=1" +
                        ";restructure t add=D,C,3 del=A change=" + "C,CC,N,5,0" +
                        ";opentable t r1;count t;field t CC 1;field t B 2");
    ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[2]), "0") << out[2];
    EXPECT_EQ(Code(out[3]), "0") << "the new file opens as the dictionary's table: " << out[3];
    EXPECT_EQ(out[4], "count 0 2");
    EXPECT_EQ(out[5], "field 0 0");
    EXPECT_EQ(out[6], "field 0 yy");

    const std::string m = Py("import jxy_objects\n"
                             "o = jxy_objects.objects('" + dict + "')\n"
                             "t = o['tables']['r1']\n"
                             "print(' '.join('%s:%d:%d' % (f['name'], f['number'], f['type']) for f in t['fields']))\n"
                             "print(t['field_count'], t['validation'], t['trigger_kinds'], t['trigger_options'])\n"
                             "print(t['fields'][0]['msg'])\n"
                             "print(' '.join('%s=%s' % (p['object'], p['columns']) for p in o['permissions'] if p['grantee'] == 'u' and p['columns']))\n");
    const auto lines = Split(m, '\n');
    ASSERT_GE(lines.size(), 4u) << m << "\nbefore: " << before;
    EXPECT_EQ(lines[0].substr(0, 8), "B:1:4 CC") << m;
    EXPECT_NE(lines[0].find("CC:2:"), std::string::npos) << m;
    EXPECT_NE(lines[0].find("D:3:4"), std::string::npos) << m;
    EXPECT_EQ(lines[1], "3 CC < 100 5 3") << "the rename reaches the validation; the trigger flags stay";
    EXPECT_EQ(lines[2], "B message") << "the kept column keeps its properties";
    // Before: columns B, A, C held 02 00 01; after: B, CC, D hold 02 01 and
    // the table-level column bits of the row for the added one.
    EXPECT_EQ(lines[3].substr(0, 9), "r1=020100") << m << "\nbefore: " << before;
    EXPECT_EQ(Py("import struct\nd = open('" + table + "', 'rb').read(400)\nprint(struct.unpack_from('<I', d, 20)[0])"), "2\n")
        << "the new file names the dictionary";
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]");
}

TEST_F(DictUpkeepTest, AMissingTableFileIsMadeAgainFromItsDictionaryDefinition)
{
    const std::string dict = Path("auto1.jxy"), table = Path("made.jxb");
    const auto setup = Dd("create " + dict + ";open " + dict + ";mkfile " + table +
                          " type=3 text=NAME,C,12~PRICE,Numeric,10,2~N,Integer rows=a;addtable " + table +
                          ";tput made 217 u32:4");
    for (const std::string &l : setup) EXPECT_EQ(Code(l), "0") << l;
    std::filesystem::remove(table);
    const auto out = Dd("open " + dict + ";api JexDDAutoCreateTable $D s:made;opentable m made;count m" +
                        ";api JexDDAutoCreateTable $D s:nothing");
    ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
    EXPECT_EQ(Words(out[1]).at(1), "0") << out[1];
    EXPECT_EQ(Code(out[2]), "0") << "the new file names the dictionary and the table's id: " << out[2];
    EXPECT_EQ(out[3], "count 0 0");
    EXPECT_EQ(Words(out[4]).at(1), "5132") << out[4];
    // The new file's columns are the Field rows': name, type, length, decimals.
    const std::string cols = Py("import struct\nd = open('" + table + "', 'rb').read()\n"
                                "n = struct.unpack_from('<H', d, 358)[0]\n"
                                "for i in range(n):\n"
                                "    e = d[400 + 200 * i:600 + 200 * i]\n"
                                "    print(e[:129].split(b'\\0')[0].decode(), *struct.unpack_from('<HII', e, 129)[::2], e[139])\n");
    EXPECT_EQ(Split(cols, '\n').size(), 3u) << cols;
    EXPECT_EQ(cols, Py("import jxy_objects\n"
                       "for f in jxy_objects.objects('" + dict + "')['tables']['made']['fields']:\n"
                       "    print(f['name'], f['type'], f['length'], f['decimals'])\n"));
}

} // namespace
