// The key and condition of a JXB table's order, read from the dictionary
// (index properties 401 and 402), name the fields as the user does, as the
// order object answers them: whether the order was created through the
// engine with field names or recorded from an index file whose keys name
// fields by number. The dictionary keeps the texts as it always has (fields
// by number, as the server resolves them: read by the model of the file),
// so a dictionary written before answers the same; a DBF table's key with
// a field called F1 stays as it is; a short buffer answers the length. A
// missing JXK file is made again from the dictionary with the same order.
#include <filesystem>

#include "dictionary/dict_objects_support.h"

using namespace ddtest;

namespace {

const char kKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

class DictKeyNames : public DictionaryTest {};

// "kget 0 LENGTH HEX" of a text with its NUL.
std::string Answer(const std::string &text)
{
    return "kget 0 " + std::to_string(text.size() + 1) + " " + HexText(text).substr(4) + "00";
}

TEST_F(DictKeyNames, JxbOrdersAnswerTheirTextsInFieldNames)
{
    const std::string dict = Path("kn.jxy"), people = Path("people.jxb"), byFile = Path("people_f.jxk"),
                      byNames = Path("people_x.jxk"), plain = Path("plain.dbf");
    auto setup = Dd("create " + dict + ";open " + dict + ";key " + kKey + ";mkfile " + people +
                    " type=3 text=NAME,C,10~LASTNAME,C,12~AGE,N,3,0 rows=ann,bob idx=" + byFile +
                    ":BYFILE:F2+F1:22:6:0;addtable " + people + " type=3 name=people idx=" + byFile + ";mkfile " +
                    plain + " type=2 text=F1,C,4~X,C,4 rows=a1 idx=" + Path("plain.cdx") +
                    ":BYF1:F1:4:3;addtable " + plain + " type=2 name=plain");
    ASSERT_EQ(setup.size(), 7u) << ::testing::PrintToString(setup);
    for (std::size_t i = 1; i < setup.size(); ++i) ASSERT_EQ(Code(setup[i]), "0") << setup[i];
    const auto created = Dd("open " + dict + ";key " + kKey + ";opentable s people;api JexCreateIndex $s s:" + byNames +
                            " s:BYNAMES s:UPPER(LASTNAME)+NAME s:NAME<>'F1'.AND.AGE>20 n i:0 o:X;closetable s");
    ASSERT_EQ(created.size(), 5u) << ::testing::PrintToString(created);
    ASSERT_EQ(Code(created[3]), "0") << created[3];

    struct Read {
        const char *table, *order;
        int property;
        std::string expected;
    } reads[] = {
        {"people", "BYNAMES", 401, Answer("UPPER(LASTNAME)+NAME")},
        {"people", "BYNAMES", 402, Answer("NAME<>'F1'.AND.AGE>20")},   // the literal stays a literal
        {"people", "BYFILE", 401, Answer("LASTNAME+NAME")},
        {"plain", "BYF1", 401, Answer("F1")},                           // a DBF table's field F1
    };
    std::string script = "open " + dict + ";key " + kKey;
    for (const Read &r : reads)
        script += std::string(";kget ") + r.table + " " + r.order + " " + std::to_string(r.property);
    script += ";kget people BYNAMES 401 buf=5";
    const auto got = Dd(script);
    ASSERT_EQ(got.size(), 2 + std::size(reads) + 1) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        EXPECT_EQ(got[2 + i], reads[i].expected) << reads[i].order << " " << reads[i].property;
    }
    EXPECT_EQ(got.back().substr(0, 12), "kget 5005 21") << "a short buffer learns the length with the NUL";

    // What the file keeps is what it kept before: fields by number.
    EXPECT_EQ(Py("import jxy_objects\n"
                 "k = jxy_objects.objects('kn.jxy')['tables']['people']['keys']\n"
                 "print(k['BYNAMES']['expression'], k['BYNAMES']['condition'], k['BYFILE']['expression'])\n"),
              "UPPER(F2)+F1 F1<>'F1'.AND.F3>20 F2+F1\n");

    // The missing file is made again from the dictionary: its order opens
    // with the table and answers the key the user gave.
    ASSERT_TRUE(std::filesystem::remove(byNames));
    const auto made = Dd("open " + dict + ";key " + kKey + ";api JexDDAutoCreateIndex $D s:people s:people_x.jxk" +
                         ";opentable s people;api JexGetIndexHandle $s s:BYNAMES o:O;api JexGetIndexExpr $O b:40 l:40" +
                         ";api JexGetIndexCondition $O b:40 l:40;closetable s");
    ASSERT_EQ(made.size(), 8u) << ::testing::PrintToString(made);
    EXPECT_EQ(Code(made[2]), "0") << made[2];
    EXPECT_TRUE(std::filesystem::exists(byNames));
    EXPECT_EQ(Field(made[3], "orders"), "2") << made[3];
    EXPECT_EQ(Code(made[4]), "0") << made[4];
    EXPECT_NE(made[5].find("UPPER(LASTNAME)+NAME"), std::string::npos) << made[5];
    EXPECT_NE(made[6].find("NAME<>'F1'.AND.AGE>20"), std::string::npos) << made[6];
}

} // namespace
