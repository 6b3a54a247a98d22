// Index files and orders of dictionary tables inside the real jex: a table
// added with its compound index files records an Index row per file and a
// Key row per order, which the object model reads back; the orders' and
// files' properties, primary keys and default indexes and their rules,
// tables opened with their files and primary-key order, and orders and
// files removed with what depends on them.
#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

class DictIndexesTest : public DictionaryTest {};

TEST_F(DictIndexesTest, OrdersAndFilesAreRecordedReadAndRemoved)
{
    const std::string dict = Path("idx1.jxy"), t = Path("stock.jxb");
    // stock.jxk opens with the table (its structural file); extra.jxk is named.
    // Key expressions as the table engine takes them for JXB files: short field names.
    auto out = Dd("create " + dict + ";open " + dict + ";mkfile " + t +
                  " type=3 text=CODE,C,6~QTY,N,5,0 rows=a1,b2,c3 idx=" + Path("stock.jxk") + ":BYCODE:F1:6:6:1," +
                  Path("stock.jxk") + ":BYQTY:F2:8:6:0," + Path("extra.jxk") + ":PART:F1:6:6:0" +
                  ";addtable " + t + " idx=" + Path("extra.jxk") +
                  ";kget stock BYCODE 400;kget stock BYCODE 403 buf=4;kget stock BYCODE 403 buf=2" +
                  ";kget stock BYCODE 404 buf=2;iget stock stock.jxk 903 buf=1;iget stock stock.jxk 903 buf=2" +
                  ";iget stock stock.jxk 902;iget stock nosuch.jxk 900" +
                  ";tput stock 202 sz:BYQTY;tput stock 202 sz:NOPE;tput stock 202 sz:BYCODE;tget stock 202" +
                  ";tput stock 213 sz:PART;tget stock 213" +
                  ";opentable s stock;closetable s" +
                  ";delindex stock BYCODE;tget stock 202;delindex stock BYCODE" +
                  ";rmindex stock extra.jxk;tget stock 213;opentable s stock");
    ASSERT_EQ(out.size(), 26u) << ::testing::PrintToString(out);
    for (int i : {2, 3}) ASSERT_EQ(Code(out[i]), "0") << out[i];
    EXPECT_EQ(out[4], "kget 0 9 " + HexText("stock.jxk").substr(4)) << "the order names its file";
    EXPECT_EQ(out[5], "kget 0 4 03000000") << "unique and compact, as the order reports them";
    EXPECT_EQ(out[6], "kget 5133 2 msg=Expected buffer length is 4.");
    EXPECT_EQ(out[7], "kget 0 2 0600");
    EXPECT_EQ(out[8], "iget 0 1 06") << "a JXK file";
    EXPECT_EQ(out[9], "iget 5133 1 msg=Expected buffer length is 1.") << "the length is set to the width";
    EXPECT_EQ(out[10], "iget 0 10 " + HexText("stock.jxk").substr(4) + "00") << "stored beside the dictionary";
    EXPECT_EQ(Code(out[11]), "5132");
    EXPECT_EQ(out[12], "tput 5134 msg=Primary key must be unique key.");
    EXPECT_EQ(out[13], "tput 5132 msg=The table does not have a key with the given name.");
    EXPECT_EQ(Code(out[14]), "0") << out[14];
    EXPECT_EQ(out[15], "tget 0 6 " + HexText("BYCODE").substr(4));
    EXPECT_EQ(Code(out[16]), "0") << out[16];
    EXPECT_EQ(out[17], "tget 0 5 " + HexText("PART").substr(4) + "00");
    EXPECT_EQ(Code(out[18]), "0") << out[18];
    EXPECT_EQ(Field(out[18], "orders"), "3") << "both files open with the table";
    EXPECT_EQ(Code(out[20]), "0") << out[20];
    EXPECT_EQ(Code(out[21]), "5138") << "deleting the primary-key order clears the primary key";
    EXPECT_EQ(out[22], "delindex 5132 msg=There is no such named index in the data dictionary.");
    EXPECT_EQ(Code(out[23]), "0") << out[23];
    EXPECT_EQ(Code(out[24]), "5138") << "removing the default index's file clears the default index";
    EXPECT_EQ(Field(out[25], "orders"), "1") << out[25];

    const std::string m = Py("import jxy_objects\nt = jxy_objects.objects('" + dict + "')['tables']['stock']\n"
                             "print(sorted(t['index_files']), sorted(t['keys']), t['primary_key'], t['default_index'])\n"
                             "k = t['keys']['BYQTY']\nprint(k['file'], k['expression'], k['length'], k['options'])\n");
    EXPECT_EQ(m, "['stock.jxk'] ['BYQTY'] None None\nstock.jxk F2 8 2\n") << m;
    EXPECT_EQ(Py("print(jxy.check('" + dict + "'))").substr(0, 2), "[]");
}

} // namespace
