// A dictionary table with an index file restructured through the table
// object inside the real jex: the index file and its order stay the
// dictionary's, a renamed column is renamed in the order's key and condition
// (a text literal holding the old name stays), and the table opens again
// with its index by name. The Python model (tools/models/jxy_objects.py)
// reads the rows.
#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

class DictUpkeepIndexTest : public DictionaryTest {};

TEST_F(DictUpkeepIndexTest, ARestructuredTableKeepsItsIndexFileAndRenamesItsOrders)
{
    const std::string dict = Path("upkeep2.jxy"), table = Path("r2.dbf"), index = Path("r2keys.cdx");
    const auto setup = Dd("create " + dict + ";open " + dict + ";key " + std::string(40, '3') + ";mkfile " + table +
                          " type=2 text=B,C,6~A,C,4~C,N,5,0 rows=x,yy idx=" + index +
                          ":CT:C:8:3:0:C>=0.OR.B=\"C\";addtable " + table + " type=2 name=r2 idx=" + index);
    for (const std::string &l : setup) EXPECT_EQ(Code(l), "0") << l << " of " << ::testing::PrintToString(setup);
    const auto out = Dd("open " + dict + ";opentable t r2 excl=1" + ";restructure t del=A change=C,CC,N,5,0" +
                        ";opentable t r2;count t;field t B 2");
    ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[2]), "0") << out[2];
    EXPECT_EQ(Code(out[3]), "0") << "the table opens by name with its index file: " << out[3];
    EXPECT_EQ(out[4], "count 0 2");
    EXPECT_EQ(out[5], "field 0 yy");
    const std::string m = Py("import jxy_objects\n"
                             "t = jxy_objects.objects('" + dict + "')['tables']['r2']\n"
                             "print(' '.join(f['name'] for f in t['fields']))\n"
                             "print(' '.join(sorted(t['index_files'])))\n"
                             "print('|'.join('%s:%s:%s' % (n, k['expression'], k['condition']) for n, k in t['keys'].items()))\n");
    const auto lines = Split(m, '\n');
    ASSERT_GE(lines.size(), 3u) << m;
    EXPECT_EQ(lines[0], "B CC") << m;
    EXPECT_EQ(lines[1], "r2keys.cdx") << m;
    EXPECT_EQ(lines[2], "CT:CC:CC>=0.OR.B=\"C\"") << m;
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]");
}

// A JXB table's orders name fields by number: a restructure that deletes a
// column before the key's column moves the stored key to the column's new
// number, so the order made again from the dictionary keys the same column.
TEST_F(DictUpkeepIndexTest, AJxbOrderFollowsItsColumnToItsNewNumber)
{
    const std::string dict = Path("upkeep3.jxy"), table = Path("r3.jxb"), index = Path("r3keys.jxk");
    const auto setup = Dd("create " + dict + ";open " + dict + ";key " + std::string(40, '4') + ";mkfile " + table +
                          " type=3 text=B,C,6~A,C,4~C,C,5 rows=x,yy idx=" + index + ":CT:F3:5:6:0;addtable " + table +
                          " name=r3 idx=" + index);
    for (const std::string &l : setup) EXPECT_EQ(Code(l), "0") << l << " of " << ::testing::PrintToString(setup);
    const auto out = Dd("open " + dict + ";opentable t r3 excl=1;restructure t del=A;opentable t r3;count t");
    ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
    EXPECT_EQ(Code(out[2]), "0") << out[2];
    EXPECT_EQ(Code(out[3]), "0") << out[3];
    const std::string m = Py("import jxy_objects\n"
                             "t = jxy_objects.objects('" + dict + "')['tables']['r3']\n"
                             "print(' '.join(f['name'] for f in t['fields']), t['keys']['CT']['expression'])\n");
    EXPECT_EQ(m, "B C F2\n");
}

} // namespace
