// Record and memo encryption by the client engine inside the real jex,
// driven through the test seam's table scripts: enciphering a whole table
// (DBF with and without memos, JXB) leaves every record marked enciphered
// with its bytes after the status byte (and JXB record header) changed,
// reads back through the engine with the plain values, and deciphering
// gives the records byte for byte as they were, which python3-dbfread reads
// with the same values; single records go both ways alone; a second
// enabling with another password is refused and changes nothing; the
// refusals answer their codes and texts.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "runtime/crypt.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string Text(std::string s)
{
    for (char &c : s)
        if (c == ';') c = '~';
    return s;
}

std::vector<unsigned char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t U16(const std::vector<unsigned char> &b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t U32(const std::vector<unsigned char> &b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// The record area of a table file: every record's bytes, from the lengths
// its header states.
struct Records {
    std::vector<std::vector<unsigned char>> rows;
};

Records RecordsOf(const std::string &path, bool jxb)
{
    const auto b = ReadFile(path);
    Records r;
    if (b.size() < 32) return r;
    std::uint32_t count, headerLength, recordLength;
    if (jxb) {
        // The count at 24 leaves out deleted records; the file holds them all.
        headerLength = U32(b, 32);
        recordLength = U32(b, 36);
        count = recordLength && b.size() > headerLength ? std::uint32_t((b.size() - headerLength) / recordLength) : 0;
    } else {
        count = U32(b, 4);
        headerLength = U16(b, 8);
        recordLength = U16(b, 10);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = headerLength + std::size_t(i) * recordLength;
        if (at + recordLength > b.size()) break;
        r.rows.emplace_back(b.begin() + at, b.begin() + at + recordLength);
    }
    return r;
}

// The values the seam's generator makes for a seed (the same recurrence):
// text, or any byte but the memo terminator.
std::string Gen(std::uint32_t seed, std::uint32_t n, bool text = true)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 \r\n";
    std::string v(n, 0);
    std::uint32_t x = seed;
    for (std::uint32_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        unsigned char b = static_cast<unsigned char>(x >> 16);
        if (text) b = static_cast<unsigned char>(kAlphabet[b % (sizeof kAlphabet - 1)]);
        else if (b == 0x1A) b = 0x1B;
        v[i] = char(b);
    }
    return v;
}

std::string Crc(const std::string &s)
{
    return std::to_string(crc32(0, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

bool Contains(const std::vector<unsigned char> &b, const std::string &s)
{
    const std::vector<unsigned char> n(s.begin(), s.end());
    return std::search(b.begin(), b.end(), n.begin(), n.end()) != b.end();
}

bool Enciphered(const std::vector<unsigned char> &row, bool jxb)
{
    return jxb ? (row[0] & 0x02) != 0 : (row[0] == 'E' || row[0] == 'D');
}

class EngineCipher : public ModuleServerTest {
public:
    // The helpers below the fixture run scripts on a case's client.
    using ModuleServerTest::Script;
    using ModuleServerTest::ScriptOk;
    static void SetUpTestSuite() { StartWithModule(JEX_TEST_KDL); }
    void TearDown() override
    {
        Script("end|drop");
        ModuleServerTest::TearDown();
    }
    static std::string DbfreadRows(const std::string &file)
    {
        return Python("import dbfread\n"
                      "t = dbfread.DBF('" + file + "', load=True)\n"
                      "for r in t.records: print('live', list(r.items()))\n"
                      "for r in t.deleted: print('dead', list(r.items()))\n");
    }
    // The "rows" answer of the engine for records 1..n of a table opened
    // exclusive (with the password when given).
    std::string EngineRows(const std::string &path, int type, int n, const std::string &password = "")
    {
        const std::string out = Script("new|open t " + path + " type=" + std::to_string(type) + " excl" +
                                         (password.empty() ? "" : ";enable " + password) + ";rows 1 " +
                                         std::to_string(n) + ";close");
        const auto at = out.find("rows 0");
        return at == std::string::npos ? out : out.substr(at, out.rfind("close") - at);
    }
};

struct TableCase {
    const char *name;
    int type;           // 1 NTX, 2 CDX, 3 JXB
    const char *ext;
    const char *memoExt;   // "" without memo field
    unsigned char plainVersion, cipherVersion;   // DBF version byte
};

class WholeTable : public EngineCipher, public testing::WithParamInterface<TableCase> {};

// Four records (the third deleted), memos of several sizes where the
// table has a memo field.
std::string Fill(const TableCase &c)
{
    std::string s;
    const char *names[] = {"Alpha", "Bravo", "Charlie", "Delta"};
    for (int i = 0; i < 4; ++i) {
        s += ";appendrec;set NAME string " + std::string(names[i]) + ";set AMT double " + std::to_string(i * 11 + 3) +
             ".25";
        if (*c.memoExt && i != 1) s += ";set NOTE string text:" + std::to_string(40 + i) + ":" + std::to_string(30 + 700 * i);
        s += ";flush";
    }
    // Deleted last: a JXB table gives the slot of a deleted record to the next append.
    return s + ";goto 3;delete;flush";
}

TEST_P(WholeTable, EnciphersAndDeciphersByteForByte)
{
    const TableCase &c = GetParam();
    const bool jxb = c.type == 3;
    const std::string file = std::string(c.name) + c.ext;
    const std::string path = data_ + "/" + file;
    std::filesystem::remove(path);
    const std::string text = std::string("name,c,12;amt,n,8,2") + (*c.memoExt ? ";note,m" : "");
    ScriptOk("new|mktable t " + path + " type=" + std::to_string(c.type) + " text=" + Text(text) + Fill(c) + ";close");
    const Records plain = RecordsOf(path, jxb);
    ASSERT_EQ(plain.rows.size(), 4u);
    const std::string plainRows = EngineRows(path, c.type, 4);
    // A piece of the last record's memo, as the memo file holds it plain.
    const std::string memoPath = data_ + "/" + c.name + c.memoExt;
    const std::string piece = Gen(43, 2130).substr(1000, 40);
    if (*c.memoExt) {
        EXPECT_TRUE(Contains(ReadFile(memoPath), piece));
    }
    const std::string plainDbfread = jxb ? "" : DbfreadRows(file);
    const std::string plainCrc =
        Lines(ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) + " excl;goto 4;crc;close")).at(2);

    // Enciphered: every record but a deleted JXB one is marked and changed
    // after its status byte and record header; the header says so.
    std::string out = ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) +
                               " excl;enable Secret-1;goto 2;encrypt;cipher;pos;close");
    EXPECT_NE(out.find("pos 0 2 "), std::string::npos) << "back on the record it started on\n" << out;
    if (*c.memoExt) {
        EXPECT_FALSE(Contains(ReadFile(memoPath), piece)) << "the memo values are enciphered too";
    }
    EXPECT_NE(out.find("cipher 0 enabled=1 encrypted=1 memos=" + std::string(jxb || *c.memoExt ? "1" : "0")),
              std::string::npos)
        << out;
    const Records enc = RecordsOf(path, jxb);
    ASSERT_EQ(enc.rows.size(), 4u);
    const std::size_t skip = jxb ? 5 : 1;
    for (std::size_t i = 0; i < 4; ++i) {
        const bool skipped = jxb && i == 2;
        EXPECT_EQ(Enciphered(enc.rows[i], jxb), !skipped) << "record " << i + 1;
        if (skipped) {
            EXPECT_EQ(enc.rows[i], plain.rows[i]) << "a deleted JXB record is left as it is";
            continue;
        }
        if (!jxb) {
            EXPECT_EQ(enc.rows[i][0], i == 2 ? 'D' : 'E');
        }
        EXPECT_TRUE(std::equal(enc.rows[i].begin() + 1, enc.rows[i].begin() + skip, plain.rows[i].begin() + 1))
            << "the record header stays in the clear";
        EXPECT_FALSE(std::equal(enc.rows[i].begin() + skip, enc.rows[i].end(), plain.rows[i].begin() + skip))
            << "record " << i + 1;
    }
    if (!jxb) {
        EXPECT_EQ(ReadFile(path)[0], c.cipherVersion);
    }

    // Read through the engine with the password: the plain values.
    EXPECT_EQ(EngineRows(path, c.type, 4, "Secret-1"), plainRows);
    // The table engine's own record checksum deciphers with the password as
    // it received it: the checksum of the plain record.
    const std::string crc = Lines(ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) +
                                           " excl;enable Secret-1;goto 4;crc;close")).at(3);
    EXPECT_EQ(crc, plainCrc);
    EXPECT_EQ(plainCrc.substr(0, 6), "crc 0 ");
    EXPECT_NE(plainCrc, "crc 0 0");
    // Without it: a record cannot be changed.
    out = Script("new|open t " + path + " type=" + std::to_string(c.type) + " excl;goto 1;set NAME string x;close");
    EXPECT_NE(out.find("set 5104"), std::string::npos) << out;

    // Deciphered: the records byte for byte as before.
    ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) + " excl;enable Secret-1;decrypt;cipher;close");
    const Records dec = RecordsOf(path, jxb);
    ASSERT_EQ(dec.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(dec.rows[i], plain.rows[i]) << "record " << i + 1;
    if (*c.memoExt) {
        EXPECT_TRUE(Contains(ReadFile(memoPath), piece));
    }
    if (!jxb) {
        EXPECT_EQ(ReadFile(path)[0], c.plainVersion);
        EXPECT_EQ(DbfreadRows(file), plainDbfread);
    }
    EXPECT_EQ(EngineRows(path, c.type, 4), plainRows);
}

INSTANTIATE_TEST_SUITE_P(Tables, WholeTable,
                         testing::Values(TableCase{"plain", 1, ".dbf", "", 0x03, 0x07},
                                         TableCase{"ntxmemo", 1, ".dbf", ".dbt", 0x83, 0x87},
                                         TableCase{"cdxmemo", 2, ".dbf", ".fpt", 0xF5, 0xF7},
                                         TableCase{"jxbmemo", 3, ".jxb", ".jxv", 0, 0}),
                         [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

class SingleRecord : public EngineCipher, public testing::WithParamInterface<TableCase> {};

TEST_P(SingleRecord, GoesBothWaysAloneAndTheOthersStayPlain)
{
    const TableCase &c = GetParam();
    const bool jxb = c.type == 3;
    const std::string path = data_ + "/one_" + c.name + c.ext;
    std::filesystem::remove(path);
    const std::string text = std::string("name,c,12;amt,n,8,2") + (*c.memoExt ? ";note,m" : "");
    ScriptOk("new|mktable t " + path + " type=" + std::to_string(c.type) + " text=" + Text(text) + Fill(c) + ";close");
    const Records plain = RecordsOf(path, jxb);
    const std::string plainRows = EngineRows(path, c.type, 4);
    ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) + " excl;enable pw;goto 4;encrec;close");
    const Records enc = RecordsOf(path, jxb);
    ASSERT_EQ(enc.rows.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(enc.rows[i], plain.rows[i]) << "record " << i + 1;
    EXPECT_TRUE(Enciphered(enc.rows[3], jxb));
    EXPECT_NE(enc.rows[3], plain.rows[3]);
    EXPECT_EQ(EngineRows(path, c.type, 4, "pw"), plainRows);
    ScriptOk("new|open t " + path + " type=" + std::to_string(c.type) + " excl;enable pw;goto 4;decrec;close");
    EXPECT_EQ(RecordsOf(path, jxb).rows, plain.rows);
}

INSTANTIATE_TEST_SUITE_P(Tables, SingleRecord,
                         testing::Values(TableCase{"ntxmemo", 1, ".dbf", ".dbt", 0x83, 0x87},
                                         TableCase{"jxbmemo", 3, ".jxb", ".jxv", 0, 0}),
                         [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.name); });

// An encrypted table of each kind, made once per case.
std::string MakeEncrypted(EngineCipher &t, const std::string &path, int type, const std::string &password)
{
    std::filesystem::remove(path);
    return t.ScriptOk("new|mktable t " + path + " type=" + std::to_string(type) + " text=" +
                      Text("name,c,12;amt,n,8,2") + ";appendrec;set NAME string one;flush;appendrec;set NAME string "
                      "two;flush;enable " + password + ";encrypt;close");
}

TEST_F(EngineCipher, ASecondEnablingWithAnotherPasswordIsRefusedAndChangesNothing)
{
    for (int type : {1, 3}) {
        const std::string path = data_ + (type == 3 ? "/again.jxb" : "/again.dbf");
        MakeEncrypted(*this, path, type, "right");
        const std::string out = Script("new|open t " + path + " type=" + std::to_string(type) +
                                       " excl;enable right;enable wrong;cipher;get NAME string;disable;enable wrong;"
                                       "cipher;enable right;cipher;get NAME string;close");
        const auto l = Lines(out);
        ASSERT_EQ(l.size(), 12u) << out;
        EXPECT_EQ(l[2], "enable 7060");
        EXPECT_EQ(l[3].substr(0, 24), "cipher 0 enabled=1 encry");
        EXPECT_EQ(l[4].substr(0, 9), "get 0 one");
        EXPECT_EQ(l[6].substr(0, 10), "enable 706") << out;
        EXPECT_EQ(l[7].substr(0, 24), "cipher 0 enabled=0 encry");
        EXPECT_EQ(l[8], "enable 0");
        EXPECT_EQ(l[10].substr(0, 9), "get 0 one");
        // A wrong password on the first enabling: the table engine's check.
        const std::string first = Script("new|open t " + path + " type=" + std::to_string(type) +
                                         " excl;enable wrong;cipher;close");
        EXPECT_EQ(Lines(first).at(1).substr(0, 11), "enable 7060") << first;
        EXPECT_EQ(Lines(first).at(2).substr(0, 18), "cipher 0 enabled=0") << first;
    }
}

TEST_F(EngineCipher, RefusalsAnswerTheirCodesAndTexts)
{
    const std::string enc = data_ + "/refused.dbf";
    MakeEncrypted(*this, enc, 1, "pw");
    const std::string plain = data_ + "/refplain.dbf";
    std::filesystem::remove(plain);
    ScriptOk("new|mktable t " + plain + " type=1 text=" + Text("name,c,12") + ";appendrec;flush;close");
    const Records encBefore = RecordsOf(enc, false), plainBefore = RecordsOf(plain, false);
    struct Case {
        std::string script;
        std::string line;    // the answer line of the last step
    };
    const std::vector<Case> cases = {
        {"open t " + plain + " type=1 excl;encrypt", "encrypt 5096 Cannot encrypt table."},
        {"open t " + plain + " type=1 excl;decrypt", "decrypt 5096 Cannot decrypt table."},
        {"open t " + plain + " type=1;enable pw;encrypt", "encrypt 5067 Cannot encrypt table."},
        {"open t " + enc + " type=1;enable pw;decrypt", "decrypt 5067 Cannot decrypt table."},
        {"open t " + enc + " type=1 excl ro;enable pw;decrypt", "decrypt 5072 Cannot decrypt table."},
        {"open t " + enc + " type=1 excl ro;enable pw;encrypt", "encrypt 5072 Cannot encrypt table."},
        {"open t " + plain + " type=1 excl;enable pw;begin;encrypt", "encrypt 5063 Cannot encrypt table."},
        {"open t " + enc + " type=1 excl;enable pw;begin;decrypt", "decrypt 5063 Cannot decrypt table."},
        {"open t " + enc + " type=1 excl;enable pw;encrypt", "encrypt 5098"},
        {"open t " + enc + " type=1 excl;enable pw;goto 1;decrec", "decrec 5098"},
        {"open t " + enc + " type=1 excl;disable", "disable 5096"},
        {"open t " + enc + " type=1 excl;enable -", "enable 5097 Empty passwords are not valid."},
        {"open t " + enc + " type=1 excl;enable", "enable 5097 Empty passwords are not valid."},
        {"open t " + plain + " type=1 excl;dictenable", "dictenable 5164"},
    };
    for (const Case &c : cases) {
        const auto l = Lines(Script("new|" + c.script + ";rollback;close"));
        ASSERT_GE(l.size(), 3u) << c.script;
        EXPECT_EQ(l[l.size() - 3].substr(0, c.line.size()), c.line) << c.script;
    }
    // Nothing refused changed a record.
    EXPECT_EQ(RecordsOf(enc, false).rows, encBefore.rows);
    EXPECT_EQ(RecordsOf(plain, false).rows, plainBefore.rows);
}

struct BlobCase {
    const char *name;
    int type;
    const char *text;     // field definitions
    const char *field;    // the field holding binary values
    const char *memoExt;
};

class Blobs : public EngineCipher, public testing::WithParamInterface<BlobCase> {};

// Binary values written whole and in pieces into an enciphered table are
// stored enciphered, read back at any offset with the password, and come
// out plain when the table is deciphered.
TEST_P(Blobs, AreEncipheredInPiecesAndReadAtAnyOffset)
{
    const BlobCase &c = GetParam();
    const std::string path = data_ + "/" + c.name + (c.type == 3 ? ".jxb" : ".dbf");
    const std::string memoPath = data_ + "/" + c.name + c.memoExt;
    const std::string f = c.field, open = "new|open t " + path + " type=" + std::to_string(c.type) + " excl";
    std::filesystem::remove(path);
    ScriptOk("new|mktable t " + path + " type=" + std::to_string(c.type) + " text=" + Text(c.text) +
             ";appendrec;set NAME string a;flush;enable BlobPw;encrypt"
             ";appendrec;blob " + f + " 6 21 50000 0 20000;blob " + f + " 6 21 50000 20000 30000;flush"
             ";appendrec;blob " + f + " 6 22 3000 0 3000;flush;close");
    const std::string big = Gen(21, 50000, false), small = Gen(22, 3000, false);
    const std::string reads = ";goto 2;readblob " + f + " 7000 9000;readblob " + f + " 0 50000;goto 3;readblob " + f +
                              " 0 3000";
    const std::string expect = "readblob 0 total=50000 crc=" + Crc(big.substr(7000, 9000)) +
                               "\nreadblob 0 total=50000 crc=" + Crc(big) + "\npos 0 3 0 0\nreadblob 0 total=3000 crc=" +
                               Crc(small) + "\n";
    ASSERT_TRUE(std::filesystem::exists(memoPath));
    EXPECT_FALSE(Contains(ReadFile(memoPath), big.substr(30000, 40)));
    std::string out = ScriptOk(open + ";enable BlobPw" + reads + ";decrypt;close");
    EXPECT_NE(out.find(expect), std::string::npos) << out << "\nexpected:\n" << expect;
    EXPECT_TRUE(Contains(ReadFile(memoPath), big.substr(30000, 40)));
    out = ScriptOk(open + reads + ";close");
    EXPECT_NE(out.find(expect), std::string::npos) << out << "\nexpected:\n" << expect;
}

INSTANTIATE_TEST_SUITE_P(Tables, Blobs,
                         testing::Values(BlobCase{"blobntx", 1, "name,c,8;note,m", "NOTE", ".dbt"},
                                         BlobCase{"blobcdx", 2, "name,c,8;note,m", "NOTE", ".fpt"},
                                         BlobCase{"blobjxb", 3, "name,c,8;pic,binary", "PIC", ".jxv"}),
                         [](const testing::TestParamInfo<BlobCase> &i) { return std::string(i.param.name); });

// Records of an enciphered table come deciphered whatever brings them:
// the read-ahead run of skips, the record cache, a go-to; records changed
// with encryption enabled are written enciphered and read back plain.
TEST_F(EngineCipher, EveryReadPathDeciphersAndChangesAreWrittenEnciphered)
{
    for (int type : {1, 3}) {
        const std::string path = data_ + (type == 3 ? "/paths.jxb" : "/paths.dbf");
        std::filesystem::remove(path);
        std::string fill, names;
        for (int i = 1; i <= 30; ++i) {
            const std::string n = "N" + std::to_string(100 + i);
            fill += ";appendrec;set NAME string " + n + ";set CODE string C" + std::to_string(i) + ";flush";
            names += n + "|";
        }
        ScriptOk("new|mktable t " + path + " type=" + std::to_string(type) + " text=" + Text("name,c,12;code,c,4") + fill +
                 ";enable walkpw;encrypt;close");
        std::string back;
        for (int i = 30; i >= 1; --i) back += "N" + std::to_string(100 + i) + "|";
        const std::string open = "new|open t " + path + " type=" + std::to_string(type) + " excl";
        std::string out = Script(open + ";enable walkpw;ra 8;cache;walk 1 field=NAME;walk -1 field=NAME;goto 7;get NAME "
                                        "string;disable;enable walkpw;goto 8;get NAME string;goto 7;get NAME string;"
                                        "goto 9;set NAME string Changed;flush;close");
        EXPECT_NE(out.find("vals " + names + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("vals " + back + "\n"), std::string::npos) << out;
        const auto l = Lines(out);
        int gets = 0;
        for (const std::string &line : l)
            if (line.compare(0, 4, "get ") == 0) {
                EXPECT_EQ(line.substr(0, 10), gets == 1 ? "get 0 N108" : "get 0 N107") << out;
                ++gets;
            }
        EXPECT_EQ(gets, 3) << out;
        const Records recs = RecordsOf(path, type == 3);
        ASSERT_EQ(recs.rows.size(), 30u);
        EXPECT_TRUE(Enciphered(recs.rows[8], type == 3));
        out = Script(open + ";enable walkpw;goto 9;get NAME string;close");
        EXPECT_NE(out.find("get 0 Changed"), std::string::npos) << out;
        // Shared: the change takes the record's lock and reads it again.
        const std::string shared = "new|open t " + path + " type=" + std::to_string(type);
        ScriptOk(shared + ";enable walkpw;goto 11;set NAME string Shared;flush;close");
        out = Script(shared + ";enable walkpw;rows 10 12;close");
        EXPECT_NE(out.find("row 10 -|N110|C10\nrow 11 -|Shared|C11\nrow 12 -|N112|C12\n"), std::string::npos) << out;
    }
}

// A copy and a restructure of an enciphered table are enciphered with its
// password: no record of them reaches the disk in the clear, and they read
// back with the same values.
TEST_F(EngineCipher, CopiesAndRestructuresStayEnciphered)
{
    for (int type : {1, 3}) {
        const std::string ext = type == 3 ? ".jxb" : ".dbf";
        const std::string path = data_ + "/source" + ext, copy = data_ + "/copied" + ext;
        std::filesystem::remove(copy);
        MakeEncrypted(*this, path, type, "copypw");
        const std::string open = "new|open t " + path + " type=" + std::to_string(type) + " excl;enable copypw";
        ScriptOk(open + ";copytable " + copy + ";restructure add=extra,c,5;close");
        for (const std::string &f : {path, copy}) {
            const Records r = RecordsOf(f, type == 3);
            ASSERT_EQ(r.rows.size(), 2u) << f;
            for (const auto &row : r.rows) EXPECT_TRUE(Enciphered(row, type == 3)) << f;
            if (type == 1) {
                EXPECT_EQ(ReadFile(f)[0], 0x07) << f;
            }
            const std::string rows = EngineRows(f, type, 2, "copypw");
            EXPECT_NE(rows.find("row 1 -|one"), std::string::npos) << f << "\n" << rows;
            EXPECT_NE(rows.find("row 2 -|two"), std::string::npos) << f << "\n" << rows;
        }
        // The restructured table has the added field.
        const std::string first = Lines(EngineRows(path, type, 1, "copypw")).at(1);
        EXPECT_EQ(std::count(first.begin(), first.end(), '|'), 3) << first;
    }
}

// A remote client with the password reads what the engine enciphered: the
// password the engine sends and the key it enciphers with are the ones any
// client of the table engine uses.
TEST_F(EngineCipher, ARemoteClientWithThePasswordReadsTheEnginesRecords)
{
    for (int type : {1, 3}) {
        const bool jxb = type == 3;
        const std::string file = std::string("remote") + (jxb ? ".jxb" : ".dbf");
        MakeEncrypted(*this, data_ + "/" + file, type, "Remote-Pw7");
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/remote.dbf"));
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(c, data_ + "/" + file, jxb ? 1 : 2, jxb ? 2 : 1, &r, &h)) << r.status;
        auto password = [&](const std::string &pw) {
            Bytes d(pw.begin(), pw.end());
            CryptScrambleFixedKey(d.data(), d.size(), std::uint32_t(d.size()));
            Bytes q = RequestHeader(38, h);
            q[3] = 15;
            PutLe16(q, 4, 9);
            PutLe16(q, 6, std::uint16_t(d.size()));
            Reply a;
            EXPECT_TRUE(c.Request(q, d, &a));
            return a.status;
        };
        EXPECT_EQ(password("Remote-Pw8") & 0xFFFF, 7060u);
        EXPECT_EQ(password("Remote-Pw7"), 0u);
        Bytes q = RequestHeader(19, h);
        PutLe32(q, 3, 2);
        ASSERT_TRUE(c.Request(q, {}, &r));
        ASSERT_EQ(r.status, 0u);
        Bytes rec = r.data;
        const std::size_t skip = jxb ? 5 : 1;
        ASSERT_GT(rec.size(), skip + 3);
        RC4_STATE st;
        CryptRc4Init("Remote-Pw7", 10, &st);
        CryptDecryptBlock(2, rec.data() + skip, rec.data() + skip, &st, rec.size() - skip);
        EXPECT_EQ(std::string(rec.begin() + skip, rec.begin() + skip + 3), "two");
        c.Disconnect();
    }
}

// A password of at most 5 characters makes a table of the older method,
// whose key is those 5 characters: any longer password starting with them
// opens it.
TEST_F(EngineCipher, TheOlderMethodKeysWithTheFirstFiveCharacters)
{
    const std::string path = data_ + "/older.dbf";
    MakeEncrypted(*this, path, 1, "abcde");
    EXPECT_EQ(ReadFile(path)[12], 2u) << "the header's method";
    const std::string out = Script("new|open t " + path + " type=1 excl;enable abcdeXYZ;cipher;get NAME string;close;"
                                   "open t " + path + " type=1 excl;enable abcdX;close");
    const auto l = Lines(out);
    ASSERT_EQ(l.size(), 8u) << out;
    EXPECT_EQ(l[1], "enable 0");
    EXPECT_NE(l[2].find("version=2"), std::string::npos) << l[2];
    EXPECT_EQ(l[3].substr(0, 9), "get 0 one");
    EXPECT_EQ(l[6].substr(0, 11), "enable 7060");
}

} // namespace
