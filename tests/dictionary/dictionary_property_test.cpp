// Property lists of dictionary objects inside the real jex: every kind of
// value (16- and 32-bit numbers, texts, binary bytes, empty, unset, long
// values spread over Property and More Property, hidden and sealed slots)
// is written and read back, and the model reads the same values from the
// file; slots outside a kind's list, over-long values, sealed values
// without a key, tampered or too short, and unknown kinds answer their
// codes. Damaged dictionaries (signature, fields, rows, index, memo lengths)
// answer errors and the server goes on serving.
#include "dictionary/dictionary_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>

using namespace ddtest;

namespace {

std::string Code(const std::string &line)
{
    const auto w = Words(line);
    return w.size() > 1 ? w[1] : "";
}

const char kKey[] = "0102030405060708090a0b0c0d0e0f1011121314";

} // namespace

class DictionaryProperty : public DictionaryTest {
protected:
    // A fresh dictionary with a table (2), a field (3), a user (4) and a
    // permission row (5).
    std::string Fresh(const std::string &name)
    {
        const std::string p = Path(name);
        EXPECT_EQ(Dd("create " + p)[0], "create 0");
        const auto out = Dd("open " + p + ";obj 1 Table t;obj 2 Field f;obj 1 User u;obj 1 Permission 00000002");
        EXPECT_EQ(out.size(), 5u);
        return p;
    }
};

struct ValueCase {
    const char *name;
    std::uint16_t slot;
    std::string value;   // hex
    std::uint32_t repeat = 0;   // the value repeated to this length
};

std::string Crc(const std::string &hexValue, std::uint32_t n)
{
    std::string v;
    for (std::size_t i = 0; i + 1 < hexValue.size(); i += 2) v += char(std::stoul(hexValue.substr(i, 2), nullptr, 16));
    std::string r;
    while (r.size() < n) r += v;
    r.resize(n);
    char ac[16];
    std::snprintf(ac, sizeof ac, "%08x", unsigned(crc32(0, reinterpret_cast<const unsigned char *>(r.data()), unsigned(r.size()))));
    return ac;
}

// Each value written through the server reads back the same in the server
// and in the model, and leaves the other slots as they were.
TEST_F(DictionaryProperty, EveryValueKindReadsBack)
{
    const std::string p = Fresh("values.jxy");
    const std::vector<ValueCase> cases = {
        {"u16", 5, "0200"},
        {"u32", 6, "78563412"},
        {"text", 3, DdHex(std::string("Field_Validation_Msg\0", 21))},
        {"binary", 20, "00ff00fffe0102"},
        {"empty", 2, ""},
        {"long", 4, "4c", 5000},
        {"over two memo pieces", 19, "4d4e", 40000},
        {"short again", 4, "4c"},
    };
    std::string script = "open " + p;
    for (const ValueCase &c : cases)
        script += ";set 2 " + std::to_string(c.slot) + " hex:" + c.value +
                  (c.repeat ? " length=" + std::to_string(c.repeat) : std::string());
    script += ";set 2 7 unset";
    for (const ValueCase &c : cases) script += ";get 2 " + std::to_string(c.slot) + (c.repeat && c.slot != 4 ? " sum=1" : "");
    script += ";get 2 7;get 2 1;get 3 5";
    const auto out = Dd(script);
    ASSERT_EQ(out.size(), 1 + 2 * cases.size() + 4);
    for (std::size_t i = 0; i < cases.size() + 1; ++i) EXPECT_EQ(Code(out[1 + i]), "0") << out[1 + i];
    // The last write of slot 4 wins.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ValueCase &c = cases[i];
        const std::string want = c.slot == 4 ? "4c" : c.value;
        if (c.repeat && c.slot != 4)
            EXPECT_EQ(out[2 + cases.size() + i], "get 0 " + std::to_string(c.repeat) + " crc=" + Crc(c.value, c.repeat)) << c.name;
        else
            EXPECT_EQ(out[2 + cases.size() + i], "get 0 " + std::to_string(want.size() / 2) + " " + want) << c.name;
    }
    EXPECT_EQ(Code(out[2 + 2 * cases.size()]), "5138") << "unset";
    EXPECT_EQ(Code(out[3 + 2 * cases.size()]), "5138") << "never set";
    EXPECT_EQ(Code(out[4 + 2 * cases.size()]), "5138") << "another object's list";
    std::string py = "f, fl, rows, ix = jxy.load('values.jxy')\nr = jxy.present_rows(rows)[2]\nprint(jxy.check('values.jxy'))\n";
    for (std::uint16_t s : {2, 3, 4, 5, 6, 7, 19, 20})
        py += s == 19 ? "print('%08x' % (__import__('zlib').crc32(r.slot(19))))\n"
                      : "print(r.slot(" + std::to_string(s) + ") is None or r.slot(" + std::to_string(s) + ").hex())\n";
    const auto lines = Split(Py(py), '\n');
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "[]");
    const std::vector<std::string> want = {"", DdHex(std::string("Field_Validation_Msg\0", 21)), "4c", "0200",
                                           "78563412", "True", Crc("4d4e", 40000), "00ff00fffe0102"};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[1 + i], want[i]) << i;
}

// Slot numbers beyond a kind's list, over-long and unknown values.
TEST_F(DictionaryProperty, CodesOfBadSlotsAndValues)
{
    const std::string p = Fresh("codes.jxy");
    const auto out = Dd("open " + p +
                        ";set 2 20 hex:01;set 2 21 hex:01;set 3 21 hex:01;set 4 17 hex:01;set 4 18 hex:01"
                        ";set 5 8 hex:01;set 5 9 hex:01;set 1 23 hex:01;set 1 24 hex:01;set 2 0 hex:01"
                        ";set 2 3 hex:41 declared=65535;get 2 3 buf=0;get 2 20 buf=0;kindof 2;kindof 5;kindof 1");
    const std::vector<std::string> codes = {"0", "5126", "5126", "0", "5126", "0", "5126", "0", "5126", "5126",
                                            "5127", "5138", "5005", "0", "0", "0"};
    ASSERT_EQ(out.size(), codes.size() + 1);
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(Code(out[1 + i]), codes[i]) << out[1 + i];
    EXPECT_NE(out[11].find("The property is too long."), std::string::npos) << out[11];
    EXPECT_EQ(out[14], "kindof 0 1");
    EXPECT_EQ(out[15], "kindof 0 15");
    EXPECT_EQ(out[16], "kindof 0 11");
    // A row of a kind the dictionary does not know.
    Py("f, fl, rows, ix = jxy.load('codes.jxy')\n"
       "r = jxy.Row(id=9, parent=1, type='Bogus', name='b')\n"
       "for i, x in enumerate(rows + [r]): x.recno = i + 1\n"
       "jxy.write('bogus.jxy', rows + [r])\n");
    EXPECT_EQ(Dd("open " + Path("bogus.jxy") + ";kindof 9")[1], "kindof 5136 msg= 0");
}

// Sealed slots: no key, the key, the model's view, a tampered byte, a
// stored length of 3, and the length limit.
TEST_F(DictionaryProperty, SealedSlots)
{
    const std::string p = Fresh("sealed.jxy");
    auto out = Dd("open " + p + ";set 5 2 text:ALTER mode=sealed;get 5 2 mode=sealed");
    EXPECT_EQ(Code(out[1]), "5125") << "no key loaded";
    EXPECT_EQ(Code(out[2]), "5138");
    out = Dd("open " + p + ";key " + kKey +
             ";set 5 2 text:ALTER mode=sealed;get 5 2 mode=sealed;get 5 2;set 5 3 hex:414243;get 5 3 mode=sealed"
             ";set 5 4 hex: mode=sealed;get 5 4 mode=sealed;set 5 5 hex:00 length=65531 mode=sealed"
             ";set 5 5 hex:00 length=65530 mode=sealed;get 5 5 mode=sealed buf=8");
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[2], "set 0");
    EXPECT_EQ(out[3], "get 0 5 " + DdHex("ALTER"));
    EXPECT_EQ(Words(out[4])[2], "9") << "stored with its CRC: 5 + 4 bytes";
    EXPECT_EQ(Code(out[6]), "5133") << "a stored length of 3";
    EXPECT_EQ(out[8], "get 0 0 ") << "an empty sealed value";
    EXPECT_EQ(Code(out[9]), "5133");
    EXPECT_NE(out[9].find("The property is too long."), std::string::npos);
    EXPECT_EQ(out[10], "set 0");
    EXPECT_EQ(Words(out[11])[1], "5005");
    EXPECT_EQ(Words(out[11]).back(), "65530");
    // The model opens the sealed value with the key; a flipped byte in the
    // file breaks its CRC.
    EXPECT_EQ(Py("f, fl, rows, ix = jxy.load('sealed.jxy')\nr = jxy.present_rows(rows)[5]\n"
                 "print(jxy.unseal(bytes.fromhex('" + std::string(kKey) + "'), 5, 2, r.slot(2)))\n"
                 "d = bytearray(open('sealed.jxy', 'rb').read())\n"
                 "o = 2200 + (r.recno - 1) * f['record_length'] + 1 + 4 + 4 + 4 + 10 + 200 + 2\n"
                 "assert d[o:o + 2] == b'\\x09\\x00', d[o:o + 2]\n"
                 "d[o + 2] ^= 0x20\n"
                 "open('sealed.jxy', 'wb').write(bytes(d))\n"),
              "b'ALTER'\n");
    out = Dd("open " + p + ";key " + kKey + ";get 5 2 mode=sealed");
    EXPECT_EQ(out[2], "get 5127 msg=Inconsistency detected while reading stored property. 65535 ");
}

// Damaged dictionaries answer errors; the server serves the next request.
struct DamageCase {
    const char *name;
    const char *damage;     // Python over the good dictionary "d.jxy" (rows in `rows`)
    const char *script;     // after "open PATH"
    const char *expect;     // the first word after the operation's name, and what the line holds
};

class DictionaryDamage : public DictionaryTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DictionaryDamage, AnswersAnErrorNeverCrashes)
{
    const DamageCase &dc = GetParam();
    const std::string dir = std::string("dmg_") + dc.name;
    std::filesystem::create_directories(Path(dir));
    Py("import os\nos.chdir('" + dir + "')\n"
       "R = jxy.Row\n"
       "rows = [R(id=1, parent=0, type='Database', name='Database', info1=1),\n"
       "        R(id=2, parent=1, type='Table', name='t', comment=b'c' * 50)]\n"
       "rows[1].set_slot(2, b'p' * 400)\n"
       "for i, r in enumerate(rows): r.recno = i + 1\n"
       "jxy.write('d.jxy', rows)\n" + std::string(dc.damage));
    const auto out = Dd("open " + Path(dir + "/d.jxy") + std::string(dc.script));
    ASSERT_FALSE(out.empty());
    std::string all;
    for (const std::string &l : out) all += l + "\n";
    for (const std::string &want : Split(dc.expect, '|')) EXPECT_NE(all.find(want), std::string::npos) << want << " in\n" << all;
    EXPECT_TRUE(srv_->Running());
    ASSERT_EQ(Dd("create " + Path(dir + "/ok.jxy") + ";open " + Path(dir + "/ok.jxy")).size(), 2u);
}

const DamageCase kDamage[] = {
    {"Signature", "d = bytearray(open('d.jxy','rb').read()); d[0:3] = b'XEX'; open('d.jxy','wb').write(bytes(d))\n",
     "", "open 7016"},
    {"TableSignature", "d = bytearray(open('d.jxy','rb').read()); d[0:20] = b'Kestralon Table'.ljust(20, b'\\0');"
                       " open('d.jxy','wb').write(bytes(d))\n", "", "open 7016"},
    {"NoRows", "jxy.write('d.jxy', [])\n", "", "open 5155 msg=No database information in file."},
    {"EightFields", "jxy.write('d.jxy', rows, fields=jxy.FIELDS[:8])\n", "", "open 5155 msg=Missing required data fields."},
    {"DatabaseRowDeleted", "rows[0].deleted = True\njxy.write('d.jxy', rows)\n", "",
     "open 5155 msg=No database information in file."},
    {"IndexGarbage", "open('d.xk', 'wb').write(b'\\x01' * 3000)\n", "", "open 7"},
    {"IndexTruncated", "open('d.xk', 'wb').write(b'')\n", "", "open 7"},
    {"IndexOfAnotherFile", "open('d.xk','wb').write(bytes(4096))\n", "", "open 7"},
    {"SlotLengthPastTheMemo",
     "import struct\n"
     "t = bytearray(open('d.jxy','rb').read()); o = 2200 + 524 + 1 + 4 + 4 + 4 + 10 + 200 + 275\n"
     "struct.pack_into('<I', t, o + 4, 400 - 275 + 4 - 40)\n"
     "open('d.jxy','wb').write(bytes(t))\n",
     ";get 2 2;get 2 3;comment 2", "get 5138|comment 0 cccc"},
    {"MemoLengthPastTheFile",
     "import struct\nt = bytearray(open('d.jxy','rb').read()); o = 2200 + 524 + 1 + 4 + 4 + 4 + 10 + 200 + 275\n"
     "struct.pack_into('<I', t, o + 4, 90000)\nopen('d.jxy','wb').write(bytes(t))\n",
     ";get 2 2", "get 5155 msg=A memo value of the data dictionary is shorter than its row says."},
    {"MemoLengthHuge",
     "import struct\nt = bytearray(open('d.jxy','rb').read()); o = 2200 + 524 + 1 + 4 + 4 + 4 + 10 + 200 + 275\n"
     "struct.pack_into('<I', t, o + 4, 0xFFFFFFF0)\nopen('d.jxy','wb').write(bytes(t))\n",
     ";get 2 2", "get 5155 msg=A memo value of the data dictionary is too long."},
    {"FirstSlotLengthWild",
     "import struct\nt = bytearray(open('d.jxy','rb').read()); o = 2200 + 524 + 1 + 4 + 4 + 4 + 10 + 200\n"
     "struct.pack_into('<H', t, o, 0xFFFE)\nopen('d.jxy','wb').write(bytes(t))\n",
     ";get 2 1;get 2 2;set 2 4 hex:01;get 2 4", "get 5138|set 0|get 0 1 01"},
};

INSTANTIATE_TEST_SUITE_P(Files, DictionaryDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });
