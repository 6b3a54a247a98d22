// Tables of a dictionary enciphered with the database's table password
// (property 105), through the exports from a test library inside a real
// jex: Table_Encryption (214) enciphers and deciphers a table, Encrypt_New_Table
// (106) enciphers the tables added after it, and the tables open through the
// dictionary and read in the clear. An outside reader (the model's RC4,
// tools/models/jxy.py) reads the files with the password and finds nothing of
// the rows without it; the password is in no file, log or answer in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/dd_hex.h"
#include "e2e/dict_api_support.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr const char *kPassword = "TablePw2024";
constexpr const char *kTwoRows = "field 0 row00\nfield 0 row01\nclosetable 0\n";

using Line = ApiLine;

class DictTableCipher : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }
    std::vector<Line> Run(const std::string &script) { return RunApiScript(*c_, data_, script, &answers_); }
    static std::string Py(const std::string &script) { return RunModel(data_, script); }
    // Every line of the script answered 0.
    void RunOk(const std::string &script)
    {
        const auto v = Run(script);
        ASSERT_FALSE(v.empty());
        for (const Line &l : v) EXPECT_EQ(l.rc, 0u) << l.text;
    }
    static std::string Read(const std::string &script) { return Py(kReader + script); }
    // A DBF table of three rows (NAME C(10), AGE N(3,0)) made by python3-dbf.
    static void MakeDbf(const std::string &name)
    {
        const std::string out = tabletest::RunPython(
            data_, "import dbf\nt = dbf.Table('" + name + "', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                   "t.open(dbf.READ_WRITE)\nfor i in range(3): t.append(('row%02d' % i, i))\nt.close()\nprint('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    // The first two rows of a table opened through the dictionary by name
    // (the dictionary's own open, as the server's table requests use it),
    // with the administrator's key loaded by the password check.
    std::string Names(const std::string &table)
    {
        Reply r;
        EXPECT_TRUE(RunTestEntry(*c_, "dd_script",
                                 "open " + data_ + "/enc.jxy user=JEXSYS;checkpw;opentable t " + table +
                                     ";field t NAME 1;field t NAME 2;closetable t",
                                 &r));
        if (r.status != 0 || r.data.size() < 4) return "no answer";
        std::string s(r.data.begin() + 4, r.data.end());
        const auto at = s.find("field");
        return at == std::string::npos ? s : s.substr(at);
    }

    // The model's reader of DBF and JXB records, deciphered with the key
    // (the model's RC4 restarted at each record number) or read raw.
    static inline const std::string kReader =
        "def records(path, key=None):\n"
        "    d = open(path, 'rb').read()\n"
        "    if path.endswith('.dbf'):\n"
        "        n, hl, rl = struct.unpack_from('<IHH', d, 4)\n"
        "        skip, marks = 1, (ord('E'), ord('D'))\n"
        "        names = [d[32 + 32 * i:43 + 32 * i].split(b'\\0')[0] for i in range((hl - 33) // 32)]\n"
        "    else:\n"
        "        n, = struct.unpack_from('<I', d, 24)\n"
        "        hl, rl = struct.unpack_from('<II', d, 32)\n"
        "        flags, = struct.unpack_from('<I', d, 88)\n"
        "        nf, = struct.unpack_from('<H', d, 358)\n"
        "        desc = d[400:400 + 200 * nf]\n"
        "        if flags & 8 and key:\n"
        "            desc = jxy.xor(desc, jxy.Rc4(key).stream(nf * 69, len(desc)))\n"
        "        names = [desc[200 * i:200 * i + 129].split(b'\\0')[0] for i in range(nf)]\n"
        "        skip, marks = 1 + struct.unpack_from('<H', d, 356)[0], None\n"
        "    out = []\n"
        "    for r in range(n):\n"
        "        rec = d[hl + r * rl:hl + (r + 1) * rl]\n"
        "        marked = rec[0] in marks if marks else bool(rec[0] & 2)\n"
        "        body = rec[skip:]\n"
        "        if marked and key:\n"
        "            body = jxy.xor(body, jxy.Rc4(key).stream(r + 1, len(body)))\n"
        "        out.append((marked, body))\n"
        "    return names, out\n";

    static inline std::string answers_;
};

// Table_Encryption on a DBF and a JXB table of the dictionary: the files
// read with the password show the rows, without it nothing of them; through
// the dictionary both read in the clear; a second switch on is 5098, and
// switching off leaves plain files.
TEST_F(DictTableCipher, TableEncryptionPropertyEnciphersWithTheDatabasePassword)
{
    MakeDbf("people.dbf");
    RunOk("JexDDCreate s:PATH/enc.jxy i:0 n o:H\n"
          "JexConnect s:PATH/client.dbf o:C\n"
          "JexCreateTable $C s:PATH/jt.jxb n i:3 i:1 i:0 i:1 i:0 s:NAME,C,10 o:J\n"
          "JexAppendRecord $J\nJexSetString $J s:NAME s:row00 i:5\nJexWriteRecord $J\n"
          "JexAppendRecord $J\nJexSetString $J s:NAME s:row01 i:5\nJexWriteRecord $J\n"
          "JexCloseTable $J\nJexDisconnect $C\n"
          "JexDDAddTable $H s:people s:PATH/people.dbf i:2 i:1 n n\n"
          "JexDDAddTable $H s:jt s:PATH/jt.jxb i:3 i:1 n n\n"
          "JexDisconnect $H\n");
    // No table password yet: 5162; a short one 5097.
    auto v = Run("JexDDOpen s:PATH/enc.jxy n o:H\n"
                 "JexDDSetTableProperty $H s:people i:214 w:1 i:2 i:0 n\n"
                 "JexDDSetDatabaseProperty $H i:105 t:8:short i:6\n"
                 "JexDDSetDatabaseProperty $H i:105 t:16:TablePw2024 i:12\n"
                 "JexDDSetTableProperty $H s:people i:214 w:1 i:2 i:0 n\n"
                 "JexDDSetTableProperty $H s:jt i:214 w:1 i:2 i:0 n\n"
                 "JexDDSetTableProperty $H s:jt i:214 w:1 i:2 i:0 n\n"
                 "JexDDGetTableProperty $H s:people i:214 b:2 l:2\n"
                 "JexDDSetDatabaseProperty $H i:105 t:16:Another2025 i:12\n"
                 "JexDisconnect $H\n");
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[1].rc, 5162u) << v[1].text;
    EXPECT_EQ(v[2].rc, 5097u) << v[2].text;
    EXPECT_EQ(v[3].rc, 0u) << v[3].text;
    EXPECT_EQ(v[4].rc, 0u) << v[4].text;
    EXPECT_EQ(v[5].rc, 0u) << v[5].text;
    EXPECT_EQ(v[6].rc, 5098u) << "already encrypted: " << v[6].text;
    EXPECT_EQ(v[7].out, "[\\x01\\0] 2 ");
    EXPECT_EQ(v[8].rc, 5130u) << "the password stays while tables are encrypted: " << v[8].text;

    const std::string check =
        "for f in ('people.dbf', 'jt.jxb'):\n"
        "    names, plain = records(f, b'" + std::string(kPassword) + "')\n"
        "    _, raw = records(f)\n"
        "    print(f, [n.decode() for n in names], all(m for m, _ in plain),\n"
        "          [b[:5].decode('latin-1') for _, b in plain],\n"
        "          any(b'row' in b for _, b in raw), b'NAME' in open(f, 'rb').read()[:1200] if f.endswith('.jxb') else '-')\n";
    EXPECT_EQ(Read(check), "people.dbf ['NAME', 'AGE'] True ['row00', 'row01', 'row02'] False -\n"
                         "jt.jxb ['NAME'] True ['row00', 'row01'] False False\n");
    EXPECT_EQ(Names("people"), kTwoRows);
    EXPECT_EQ(Names("jt"), kTwoRows);

    // Off again: plain files, still read through the dictionary.
    RunOk("JexDDOpen s:PATH/enc.jxy n o:H\n"
          "JexDDSetTableProperty $H s:people i:214 w:0 i:2 i:0 n\n"
          "JexDDSetTableProperty $H s:jt i:214 w:0 i:2 i:0 n\n"
          "JexDisconnect $H\n");
    EXPECT_EQ(Read("for f in ('people.dbf', 'jt.jxb'):\n"
                 "    _, raw = records(f)\n"
                 "    print(f, [m for m, _ in raw], [b[:5].decode() for _, b in raw])\n"),
              "people.dbf [False, False, False] ['row00', 'row01', 'row02']\njt.jxb [False, False] ['row00', 'row01']\n");
    EXPECT_EQ(Names("people"), kTwoRows);
    EXPECT_EQ(Names("jt"), kTwoRows);
}

// With Encrypt_New_Table a table added to the dictionary is enciphered at
// once with the database password, and reads through the dictionary.
TEST_F(DictTableCipher, NewTablesAreEncipheredWhileEncryptNewTableIsSet)
{
    MakeDbf("later.dbf");
    RunOk("JexDDOpen s:PATH/enc.jxy n o:H\n"
          "JexDDSetDatabaseProperty $H i:106 w:1 i:2\n"
          "JexDDAddTable $H s:later s:PATH/later.dbf i:2 i:1 n n\n"
          "JexDDSetDatabaseProperty $H i:106 w:0 i:2\n"
          "JexDisconnect $H\n");
    EXPECT_EQ(Read("names, plain = records('later.dbf', b'" + std::string(kPassword) + "')\n"
                 "_, raw = records('later.dbf')\n"
                 "print([m for m, _ in plain], [b[:5].decode('latin-1') for _, b in plain], any(b'row' in b for _, b in raw))\n"),
              "[True, True, True] ['row00', 'row01', 'row02'] False\n");
    EXPECT_EQ(Names("later"), kTwoRows);
}

// The table password is in no file of the dictionary or log, in the clear
// or as hex (the cases above ran first: this one is last by name).
TEST_F(DictTableCipher, ZzPasswordIsNowhereInTheClear)
{
    std::string files;
    for (const char *f : {"enc.jxy", "enc.xv", "enc.xk", "people.dbf", "jt.jxb", "later.dbf"}) {
        std::ifstream in(data_ + "/" + f, std::ios::binary);
        files += std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string logs = srv_->OutputAndLogs();
    for (const std::string &hay : {files, logs}) {
        EXPECT_EQ(hay.find(kPassword), std::string::npos);
        EXPECT_EQ(hay.find(ddtest::DdHex(kPassword)), std::string::npos);
    }
}

} // namespace
