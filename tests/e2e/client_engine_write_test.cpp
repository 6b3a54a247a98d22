// The write side of the client engine inside the real jex, driven through
// the test seam's table scripts: typed setters write every field type as
// other programs read it and refuse bad values with the API's codes, leaving
// the field as it was; appends, changes, deletes and recalls send the keys
// the engine computes for every open order, and after every batch each
// order holds exactly the keys the table engine itself computes when it
// builds the same order over the same records (both walked by the Perl
// XBase reader), and a remote client's seeks find every key; a unique JXK
// order refuses a duplicate; memo and BLOB values written whole and in
// pieces read back byte for byte through python3-dbfread and a remote client.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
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

std::vector<std::string> Split(const std::string &s, char c)
{
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, c)) v.push_back(cur);
    return v;
}

// The values the seam's generator makes for a seed (the same recurrence).
std::string Gen(std::uint32_t seed, std::uint32_t n, bool text)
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

std::uint32_t Crc(const std::string &s)
{
    return std::uint32_t(crc32(0, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

class EngineWrite : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_TEST_KDL); }
    static void TearDownTestSuite()
    {
        // The server logged nothing but the duplicate keys the tests ask for.
        if (srv_ && std::filesystem::exists(srv_->Logs() + "/jex_err.dbf")) {
            const std::string codes = tabletest::RunPython(
                data_, "import dbfread\nprint(sorted(set(r['ERROR_CODE'] for r in dbfread.DBF('" + srv_->Logs() +
                           "/jex_err.dbf'))))\n");
            EXPECT_TRUE(codes == "[]\n" || codes == "[7057]\n") << codes;
        }
        ModuleServerTest::TearDownTestSuite();
    }
    void TearDown() override
    {
        Script("end|rules");
        ModuleServerTest::TearDown();
    }
    // A table made by a remote client from a header image (kind 1 DBF, 2 JXB).
    void Make(const std::string &name, const Bytes &image, std::uint8_t kind)
    {
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/maker.dbf"));
        std::filesystem::remove(data_ + "/" + name);
        Reply r = CreateTable(c, data_ + "/" + name, image, kind, 2);
        ASSERT_EQ(r.status, 0u) << name << " " << srv_->Stderr();
        c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &r);
        c.Disconnect();
    }

    // A remote client connected and holding the table open shared; its handle.
    std::uint16_t RemoteOpen(WireClient &c, const std::string &file)
    {
        EXPECT_TRUE(ConnectTo(c, data_ + "/remote.dbf"));
        const bool bJxb = file.size() > 4 && file.compare(file.size() - 4, 4, ".jxb") == 0;
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(c, data_ + "/" + file, bJxb ? 1 : 2, bJxb ? 2 : 1, &r, &h)) << r.status;
        return h;
    }
    // Record rec of a JXB table as a remote client reads it (request 19).
    Bytes RemoteRecord(const std::string &file, std::uint32_t rec)
    {
        WireClient c(srv_->UdpPort());
        const std::uint16_t h = RemoteOpen(c, file);
        Reply r;
        Bytes g = RequestHeader(19, h);
        PutLe32(g, 3, rec);
        EXPECT_TRUE(c.Request(g, {}, &r));
        EXPECT_EQ(r.status, 0u);
        c.Disconnect();
        return r.data;
    }
};

// ---- every DBF field type through the setters, read by dbfread ------------------------------

struct DbfSetCase {
    const char *pszName;
    const char *pszSet;      // "FIELD KIND VALUE"
    const char *pszCode;     // the answer's code
    const char *pszRead;     // dbfread's repr of the field afterwards ("blank" record: as appended)
};

const DbfSetCase kDbfSets[] = {
    {"CharacterText", "NAME string hello", "0", "'hello'"},
    {"CharacterCutWhenLong", "NAME string abcdefghijKLM", "5071", "'abcdefghij'"},
    {"CharacterFromAnyText", "NAME field Zed", "0", "'Zed'"},
    {"LogicalYes", "OK string yes", "0", "True"},
    {"LogicalNo", "OK field n", "0", "False"},
    {"LogicalRefused", "OK string x", "5070", "None"},
    {"NumericRoundsAwayNegativeZero", "AMT field -0.004", "0", "0.0"},
    {"NumericRoundsUpWithCarry", "AMT field 9.995", "0", "10.0"},
    {"NumericTooWideAfterRounding", "AMT field 99.995", "5003", "None"},
    {"NumericNotANumber", "AMT field 1x2", "5070", "None"},
    {"NumericFromLong", "QTY long -4711", "0", "-4711.0"},
    {"NumericLongTooWide", "QTY long 123456789", "5003", "None"},
    {"NumericFromDouble", "QTY double 12.345", "0", "12.35"},
    {"NumericFromMoneyTruncates", "QTY money 123456", "0", "12.34"},
    {"NumericFromLongLong", "BIG longlong 99999999999", "0", "99999999999"},
    {"DateLeapDay2000", "DT date 02/29/2000", "0", "datetime.date(2000, 2, 29)"},
    {"DateNoLeapDay1900", "DT date 02/29/1900", "5079", "None"},
    {"DateMonthThirteen", "DT date 13/01/2020", "5080", "None"},
    {"DateThirtyFirstOfApril", "DT date 04/31/2021", "5079", "None"},
    {"DateFromJulian", "DT julian 2451545", "0", "datetime.date(2000, 1, 1)"},
    {"DateIntoCharacterRefused", "NAME date 01/01/2000", "5066", "''"},
    {"LongIntoLogicalRefused", "OK long 1", "5066", "None"},
    {"IntegerField", "IV long -5", "0", "-5"},
    {"IntegerFromText", "IV field 123", "0", "123"},
    {"IntegerFromDoubleTooLarge", "IV double 2147483648", "5003", "0"},
};

class DbfSetter : public EngineWrite, public testing::WithParamInterface<DbfSetCase> {};

TEST_P(DbfSetter, WritesTheFieldAsDbfreadReadsItOrRefusesAndLeavesItBlank)
{
    const std::string file = std::string("set_") + GetParam().pszName + ".dbf";
    Make(file, DbfImage(0x03, {{"NAME", 'C', 10, 0},
                               {"OK", 'L', 1, 0},
                               {"AMT", 'N', 5, 2},
                               {"QTY", 'N', 8, 2},
                               {"BIG", 'N', 12, 0},
                               {"DT", 'D', 8, 0},
                               {"IV", 'I', 4, 0}}),
         1);
    const std::string out = Script("new|open t " + data_ + "/" + file + " type=1;appendrec;set " + GetParam().pszSet +
                                   ";flush;close");
    const auto lines = Split(out, '\n');
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(lines[1].substr(0, 11), "appendrec 0") << out;
    const auto w = Split(lines[2], ' ');
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[1], GetParam().pszCode) << out;
    EXPECT_EQ(lines[3].substr(0, 7), "flush 0") << out;
    const std::string field = Split(GetParam().pszSet, ' ')[0];
    EXPECT_EQ(Python("import dbfread, datetime\nr = list(dbfread.DBF('" + file + "'))\nprint(len(r), repr(r[0]['" +
                     field + "']))\n"),
              std::string("1 ") + GetParam().pszRead + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DbfSetter, testing::ValuesIn(kDbfSets),
                         [](const auto &i) { return std::string(i.param.pszName); });

// ---- every JXB field type, read back by a remote client -------------------------------------

struct JxbSetCase {
    const char *pszName;
    const char *pszSet;
    const char *pszCode;
    const char *pszHex;     // the field's bytes a remote client reads after the write-back ('.': any)
};

const JxbSetCase kJxbSets[] = {
    {"Character", "name string abc", "0", "61626320202020202020"},
    {"CharacterTooLong", "name string abcdefghijk", "5071", "6162636465666768696a"},
    {"Integer", "qty long -2", "0", "feffffff"},
    {"IntegerFromDoubleAtLimit", "qty double -2147483647", "0", "01000080"},
    {"IntegerFromDoubleBeyond", "qty double -2147483648", "5003", "00000080"},
    {"IntegerFromDoubleTooLarge", "qty double 2147483648", "5003", "00000080"},
    {"ShortKeepsLowBits", "sh long 70000", "0", "7011"},
    {"MoneyFromText", "amt field 12.5", "0", "48e8010000000000"},
    {"MoneyTextRefused", "amt field 1.2.3", "5070", "0000000000000080"},
    {"DoubleStored", "dbl double 3.75", "0", "0000000000000e40"},
    {"DateJulian", "dt date 01/01/2024", "0", "978a2500"},
    {"DateEmpty", "dt date", "0", "00000000"},
    {"TimeText", "tm time 01:02:03 AM", "0", "f8ce3800"},
    {"TimeOutOfRange", "tm ms 86400000", "5101", "ffffffff"},
    {"Timestamp", "ts stamp 01/01/2024 12:34:56 PM", "0", "978a25008029b302"},
    {"LogicalTrue", "ok logical 1", "0", "54"},
    {"Raw", "raw raw x:0102", "0", "01020000"},
    {"CharacterIsNoNumber", "name long 5", "5066", "00000000000000000000"},
    {"VarCharInTheRecord", "vc string abcdefgh", "0", "61626364656667680800"},
    {"VarCharRestToTheMemoFile", "vc string abcdefghi", "0", "61626364........0900"},
    {"AutoIncrementReadOnly", "ai long 5", "5066", "........"},
    {"CaseInsensitiveCharacter", "ci string MiXed", "0", "4d695865642020202020"},
    {"CurrencyDouble", "cd double 2.5", "0", "0000000000000440"},
};

class JxbSetter : public EngineWrite, public testing::WithParamInterface<JxbSetCase> {};

TEST_P(JxbSetter, StoresTheLayoutsFormThatARemoteClientReads)
{
    const std::string file = std::string("jset_") + GetParam().pszName + ".jxb";
    Make(file,
         JxbImage({{4, 10, 0, "name"},
                   {11, 4, 0, "qty"},
                   {12, 2, 0, "sh"},
                   {18, 8, 4, "amt"},
                   {10, 8, 2, "dbl"},
                   {3, 4, 0, "dt"},
                   {13, 4, 0, "tm"},
                   {14, 8, 0, "ts"},
                   {1, 1, 0, "ok"},
                   {16, 4, 0, "raw"},
                   {8, 10, 0, "vc"},
                   {15, 4, 0, "ai"},
                   {20, 10, 0, "ci"},
                   {17, 8, 2, "cd"}},
                  1 | 2),   // a memo file for the VarChar's overflow, an autoincrement field
         2);
    const std::string out =
        Script("new|open t " + data_ + "/" + file + " type=3;appendrec;set " + GetParam().pszSet + ";flush;close");
    const auto lines = Split(out, '\n');
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_EQ(Split(lines[2], ' ').at(1), GetParam().pszCode) << out;
    EXPECT_EQ(lines[3].substr(0, 7), "flush 0") << out;
    // The remote client reads record 1 and the field's bytes by its offset.
    const Bytes rec = RemoteRecord(file, 1);
    const std::map<std::string, std::pair<int, int>> at = {
        {"name", {5, 10}}, {"qty", {15, 4}}, {"sh", {19, 2}}, {"amt", {21, 8}}, {"dbl", {29, 8}},
        {"dt", {37, 4}},  {"tm", {41, 4}},  {"ts", {45, 8}}, {"ok", {53, 1}},  {"raw", {54, 4}},
        {"vc", {58, 10}}, {"ai", {68, 4}},  {"ci", {72, 10}}, {"cd", {82, 8}}};
    const auto f = at.at(Split(GetParam().pszSet, ' ')[0]);
    std::string hex;
    char b[3];
    for (int i = 0; i < f.second; ++i) {
        std::snprintf(b, sizeof b, "%02x", rec.at(std::size_t(f.first + i)));
        hex += b;
    }
    // '.' stands for a digit the server chooses (a block reference, the next autoincrement value).
    std::string want = GetParam().pszHex;
    for (std::size_t i = 0; i < want.size() && i < hex.size(); ++i)
        if (want[i] == '.') want[i] = hex[i];
    EXPECT_EQ(hex, want);
}

INSTANTIATE_TEST_SUITE_P(Cases, JxbSetter, testing::ValuesIn(kJxbSets),
                         [](const auto &i) { return std::string(i.param.pszName); });

// ---- orders kept current by the keys the engine computes ------------------------------------

struct OrderKind {
    const char *pszName;
    int iKind;            // index kind of the files: 1 NTX, 3 CDX
    const char *pszExt;
};

class EngineOrders : public EngineWrite, public testing::WithParamInterface<OrderKind> {
protected:
    // The orders: a tag name, key, key length, condition (Python mirrors follow).
    struct Ord {
        const char *pszTag, *pszKey;
        int iLength;
        const char *pszFor;
    };
    static constexpr Ord kOrds[2] = {{"A", "UPPER(NAME)", 10, ""}, {"B", "STR(NUM,6)", 6, "NUM>50"}};
    std::string File(const std::string &stem) const { return data_ + "/" + stem + "." + GetParam().pszExt; }
    // The Perl reader reads no NTX file with a condition: NTX orders go without.
    bool Conditional(const Ord &o) const { return *o.pszFor && GetParam().iKind != 1; }
    std::string NewIndex(const std::string &stem, const Ord &o) const
    {
        return "newindex " + File(stem) + " " + o.pszTag + " " + o.pszKey + " " + std::to_string(o.iLength) +
               " kind=" + std::to_string(GetParam().iKind) + (Conditional(o) ? std::string(" for=") + o.pszFor : "");
    }
    // The pairs in key order; records with equal keys (the blank records a
    // rollback leaves) by record number, as the order keeps them in any order.
    std::string Walk(const std::string &stem, const Ord &o) const
    {
        auto lines = Split(cdxe2e::PerlPairs(cdxe2e::PerlWalk(File(stem), GetParam().iKind == 1 ? "" : o.pszTag, "C")), '\n');
        auto key = [](const std::string &l) { return l.substr(0, l.rfind('|')); };
        auto rec = [](const std::string &l) { return std::stoul(l.substr(l.rfind('|') + 1)); };
        for (std::size_t i = 0; i < lines.size();) {
            std::size_t j = i + 1;
            while (j < lines.size() && key(lines[j]) == key(lines[i])) ++j;
            std::sort(lines.begin() + std::ptrdiff_t(i), lines.begin() + std::ptrdiff_t(j),
                      [&](const std::string &x, const std::string &y) { return rec(x) < rec(y); });
            i = j;
        }
        std::string out;
        for (const std::string &l : lines) out += l + "\n";
        return out;
    }
    // "key|recno" lines of every record of the file (deleted ones keep
    // their keys), read from the file's bytes, sorted by key.
    std::string Expected(const std::string &table, int iOrder) const
    {
        const std::string py =
            "import struct\nb = open('" + table + "', 'rb').read()\nn, hl, rl = struct.unpack('<IHH', b[4:12])\n"
            "rows = []\nfor i in range(n):\n    r = b[hl + i * rl: hl + (i + 1) * rl].decode('latin-1')\n"
            "    name, num = r[1:11], int(r[11:17].strip() or 0)\n" +
            (iOrder == 0 ? std::string("    rows.append((name.upper().rstrip(), i + 1))\n")
                         : std::string(Conditional(kOrds[1]) ? "    if num > 50: " : "    ") +
                               "rows.append(('%6d' % num, i + 1))\n") +
            "for k, i in sorted(rows): print('%s|%d' % (k, i))\n";
        return Python(py);
    }
};

TEST_P(EngineOrders, AppendsChangesDeletesAndRecallsKeepEveryOrderAsTheServerBuildsIt)
{
    const std::string stem = std::string("ord_") + GetParam().pszName;
    const std::string table = stem + ".dbf";
    Make(table, DbfImage(0x03, {{"NAME", 'C', 10, 0}, {"NUM", 'N', 6, 0}}), 1);
    std::string s = "new|open t " + data_ + "/" + table + " type=1";
    int iNext = 0;   // every name and number is new, so no two keys are equal
    auto name = [&] { return "n" + std::to_string(1000 + iNext); };
    auto num = [&] { return std::to_string((iNext * 37) % 100 + 1 + 100 * (iNext / 100)); };
    for (int i = 0; i < 12; ++i, ++iNext) s += ";appendrec;set NAME string " + name() + ";set NUM long " + num();
    s += ";flush;" + NewIndex(stem + "_a", kOrds[0]) + ";" + NewIndex(stem + "_b", kOrds[1]) + ";top";
    ScriptOk(s);
    std::mt19937 g(7);
    for (int batch = 0; batch < 6; ++batch) {
        std::string b;
        for (int k = 0; k < 8; ++k, ++iNext) {
            const std::string r = std::to_string(g() % 12 + 1);
            switch (g() % 5) {
            case 0: b += ";goto " + r + ";set NAME string " + name(); break;
            case 1: b += ";goto " + r + ";set NUM long " + num(); break;
            case 2: b += ";goto " + r + ";delete"; break;
            case 3: b += ";goto " + r + ";recall"; break;
            default: b += ";appendrec;set NAME string " + name() + ";set NUM long " + num(); break;
            }
        }
        // Batch 3 runs in a transaction that commits, batch 4 in one that
        // rolls back (its appends stay as blank deleted records).
        if (batch == 3) ScriptOk("begin;" + b.substr(1) + ";flush;commit");
        else if (batch == 4) ScriptOk("begin;" + b.substr(1) + ";flush;rollback");
        else ScriptOk(b.substr(1) + ";flush");
        // The server builds each order afresh over the same records.
        const std::string chk = stem + "_chk" + std::to_string(batch);
        ScriptOk("open chk " + data_ + "/" + table + " type=1;" + NewIndex(chk + "_a", kOrds[0]) + ";" +
                 NewIndex(chk + "_b", kOrds[1]) + ";close;use t");
        for (int o = 0; o < 2; ++o) {
            const std::string want = Expected(table, o);
            ASSERT_FALSE(want.empty() && o == 0) << "batch " << batch;
            EXPECT_EQ(Walk(stem + (o ? "_b" : "_a"), kOrds[o]), want) << "batch " << batch << " order " << o;
            EXPECT_EQ(Walk(chk + (o ? "_b" : "_a"), kOrds[o]), want) << "batch " << batch << " order " << o;
        }
    }
    // A remote client finds every record by its key in each order (the
    // engine's table, which made the files, goes first).
    ScriptOk("close");
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = RemoteOpen(c, table);
    for (int o = 0; o < 2; ++o) {
        Bytes q = RequestHeader(8, h);
        q.resize(8, 0);
        PutLe16(q, 3, 1);
        q[7] = std::uint8_t(GetParam().iKind);
        const std::string f = File(stem + (o ? "_b" : "_a"));
        Bytes d(f.begin(), f.end());
        d.push_back(0);
        Reply ri;
        ASSERT_TRUE(c.Request(q, d, &ri));
        ASSERT_EQ(ri.status, 0u);
        const std::int16_t slot = std::int16_t(GetLe16(ri.header, 4));
        std::map<std::string, std::vector<std::string>> holders;
        for (const std::string &line : Split(Expected(table, o), '\n')) {
            const auto bar = line.rfind('|');
            holders[line.substr(0, bar)].push_back(line.substr(bar + 1));
        }
        for (const auto &[k, recs] : holders) {
            std::string key = k;
            key.resize(std::size_t(kOrds[o].iLength), ' ');
            const auto sr = cdxe2e::Seek(c, h, slot, GetParam().iKind == 1 ? -1 : 0, Bytes(key.begin(), key.end()));
            EXPECT_EQ(sr.status, 0u);
            EXPECT_EQ(sr.found, 1u) << key;
            EXPECT_NE(std::find(recs.begin(), recs.end(), std::to_string(sr.record)), recs.end()) << key;
        }
    }
    c.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineOrders, testing::Values(OrderKind{"Ntx", 1, "ntx"}, OrderKind{"Cdx", 3, "cdx"}),
                         [](const auto &i) { return std::string(i.param.pszName); });

// JXB records that are deleted leave their orders; a JXK order has no
// outside reader, so each is walked by the server and compared with the
// order the server builds afresh and with the records read from the file.
TEST_F(EngineWrite, JxkOrdersKeepEveryLiveRecordAsTheServerBuildsThemThroughChangesAndDeletes)
{
    Make("ordj.jxb", JxbImage({{4, 10, 0, "name"}, {11, 4, 0, "num"}}, 0), 2);
    const std::string path = data_ + "/ordj.jxb";
    // JXB expressions name columns by position.
    auto orders = [&](const std::string &stem) {
        return "newindex " + data_ + "/" + stem + "_a.jxk A F1 10 kind=6;newindex " + data_ + "/" + stem +
               "_b.jxk B STR(F2,6) 6 kind=6 for=F2>50";
    };
    auto walks = [&](const std::string &slot) {
        const std::string out = Script("use " + slot + ";order 1;walk 1;order 2;walk 1");
        std::string w;
        for (const std::string &l : Split(out, '\n'))
            if (l.compare(0, 5, "walk ") == 0) w += l.substr(7) + "\n";
        return w;
    };
    // The live records' numbers by name, and those above 50 by number, from the file.
    auto expected = [&] {
        return Python("import struct\nb = open('ordj.jxb', 'rb').read()\nn, = struct.unpack('<I', b[24:28])\n"
                      "hl, rl = struct.unpack('<II', b[32:40])\nrows = []\nfor i in range(n):\n"
                      "    r = b[hl + i * rl: hl + (i + 1) * rl]\n    if r[0] & 1: continue\n"
                      "    rows.append((r[5:15], struct.unpack('<i', r[15:19])[0], i + 1))\n"
                      "print(' '.join(str(x[2]) for x in sorted(rows)))\n"
                      "print(' '.join(str(x[2]) for x in sorted(rows, key=lambda x: x[1]) if x[1] > 50))\n");
    };
    std::string s = "new|open t " + path + " type=3";
    int iNext = 0;
    auto name = [&] { return "n" + std::to_string(1000 + iNext); };
    auto num = [&] { return std::to_string((iNext * 37) % 100 + 1 + 100 * (iNext / 100)); };
    std::vector<int> live;
    for (int i = 0; i < 12; ++i, ++iNext) {
        s += ";appendrec;set name string " + name() + ";set num long " + num();
        live.push_back(i + 1);
    }
    ScriptOk(s + ";flush;" + orders("ordj"));
    std::mt19937 g(11);
    for (int batch = 0; batch < 4; ++batch) {
        std::string b;
        for (int k = 0; k < 6; ++k, ++iNext) {
            const std::size_t at = g() % live.size();
            const std::string r = std::to_string(live[at]);
            switch (g() % 4) {
            case 0: b += ";goto " + r + ";set name string " + name(); break;
            case 1: b += ";goto " + r + ";set num long " + num(); break;
            case 2:
                if (live.size() > 4) {
                    b += ";goto " + r + ";delete;flush";
                    live.erase(live.begin() + std::ptrdiff_t(at));
                }
                break;
            default: {
                const std::string out = ScriptOk("use t" + b + ";appendrec;set name string " + name() +
                                                 ";set num long " + num() + ";flush");
                b.clear();
                // The record number the append got (a deleted record's slot may come back).
                for (const std::string &l : Split(out, '\n'))
                    if (l.compare(0, 12, "appendrec 0 ") == 0) live.push_back(std::stoi(l.substr(12)));
                break;
            }
            }
        }
        if (!b.empty()) ScriptOk("use t" + b + ";flush");
        const std::string chk = "ordj_chk" + std::to_string(batch);
        ScriptOk("open chk " + path + " type=3;" + orders(chk));
        const std::string built = walks("chk");
        ScriptOk("use chk;close");
        EXPECT_GT(built.size(), 30u) << built;
        EXPECT_EQ(walks("t"), built) << "batch " << batch;
        EXPECT_EQ(built, expected()) << "batch " << batch;
    }
}

// Orders of index file objects (and the structural index, which the table
// also keeps as its own orders: each order gets its key changes once):
// peer-written CDX tags and NTX files stay equal to the server's build.
TEST_F(EngineWrite, OrdersOfIndexFileObjectsAndTheStructuralIndexGetEachKeyChangeOnce)
{
    for (const char *f : {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"}) {
        std::filesystem::remove(data_ + "/" + f);
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
    }
    const std::string changes = ";goto 3;set NAME string ZULU;set DT date 02/29/2028;goto 10;set NAME string ALPHA;"
                                "set AMT double 7.5;set OK logical 0;goto 11;set OK logical 1;appendrec;"
                                "set NAME string MIKE;set DT date 01/01/1999;set AMT long 3;set OK logical 1;flush";
    ScriptOk("new|open c " + data_ + "/tcdx.dbf type=2" + changes + ";newindex " + data_ +
             "/chk.cdx NAME NAME 20 kind=3;newindex " + data_ + "/chk_cdt.cdx DT DTOS(DT) 8 kind=3;newindex " +
             data_ + "/chk_amt.cdx AMT AMT 8 kind=3 for=OK;close;open n " + data_ + "/tntx.dbf type=1;ixopen " + data_ +
             "/tntx_name.ntx;ixopen " + data_ + "/tntx_dt.ntx" + changes + ";newindex " + data_ +
             "/chk_name.ntx N NAME 20;newindex " + data_ + "/chk_dt.ntx D DTOS(DT) 8;close");
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using cdxe2e::PerlWalk;
    EXPECT_EQ(sorted(PerlWalk(data_ + "/tcdx.cdx", "NAME", "C")), sorted(PerlWalk(data_ + "/chk.cdx", "NAME", "C")));
    EXPECT_EQ(PerlWalk(data_ + "/tcdx.cdx", "NAME", "C").size(), 1001u);
    EXPECT_EQ(sorted(PerlWalk(data_ + "/tcdx.cdx", "DT", "C")), sorted(PerlWalk(data_ + "/chk_cdt.cdx", "DT", "C")));
    const auto amt = PerlWalk(data_ + "/tcdx.cdx", "AMT", "N");
    EXPECT_EQ(sorted(amt), sorted(PerlWalk(data_ + "/chk_amt.cdx", "AMT", "N")));
    EXPECT_EQ(amt.size(), 501u) << "record 10 left the condition, 11 joined it and the new one is in it";
    EXPECT_EQ(sorted(PerlWalk(data_ + "/tntx_name.ntx", "", "C")), sorted(PerlWalk(data_ + "/chk_name.ntx", "", "C")));
    EXPECT_EQ(sorted(PerlWalk(data_ + "/tntx_dt.ntx", "", "C")), sorted(PerlWalk(data_ + "/chk_dt.ntx", "", "C")));
    EXPECT_EQ(PerlWalk(data_ + "/tntx_dt.ntx", "", "C").size(), 1001u);
}

// A record another client holds locked: the first change tries the implicit
// lock for a while, then answers 5035 and leaves the field as it was.
TEST_F(EngineWrite, ARecordAnotherClientHoldsIsNotChangedUntilItsLockGoes)
{
    Make("held.dbf", DbfImage(0x03, {{"NAME", 'C', 10, 0}}), 1);
    ScriptOk("new|open t " + data_ + "/held.dbf type=1;appendrec;set NAME string before;flush;close");
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = RemoteOpen(c, "held.dbf");
    Reply r;
    Bytes lock = RequestHeader(28, h);
    lock.resize(13, 0);
    lock[4] = 5;
    PutLe32(lock, 5, 1);
    PutLe32(lock, 9, 1);
    ASSERT_TRUE(c.Request(lock, {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_NE(GetLe32(r.header, 9), 0u) << "the holder got its lock";
    std::string out = Script("open t " + data_ + "/held.dbf type=1;goto 1;set NAME string after");
    EXPECT_NE(out.find("\nset 5035 6265666f726520202020"), std::string::npos) << out;
    Bytes unlock = RequestHeader(29, h);
    unlock.resize(12, 0);
    unlock[3] = 5;
    PutLe32(unlock, 4, 1);
    PutLe32(unlock, 8, 1);
    ASSERT_TRUE(c.Request(unlock, {}, &r));
    ASSERT_EQ(r.status, 0u);
    out = Script("set NAME string after;flush;close");
    EXPECT_EQ(out.substr(0, 6), "set 0 ") << out;
    c.Disconnect();
    EXPECT_EQ(Python("import dbfread\nprint([r['NAME'] for r in dbfread.DBF('held.dbf')])\n"), "['after']\n");
}

// ---- a unique order refuses a duplicate -------------------------------------------------------

TEST_F(EngineWrite, AUniqueJxkOrderRefusesADuplicateAndLeavesTableAndOrderAsTheyWere)
{
    Make("uniq.jxb", JxbImage({{4, 10, 0, "name"}, {11, 4, 0, "num"}}, 0), 2);
    const std::string path = data_ + "/uniq.jxb";
    // JXB expressions name columns by position.
    ScriptOk("new|open t " + path + " type=3;appendrec;set name string alpha;appendrec;set name string bravo;"
             "appendrec;set name string charlie;flush;newindex " + data_ + "/uniq.jxk U F1 10 kind=6 opt=1;order U");
    // A change to a key another record holds.
    std::string out = Script("goto 2;set name string alpha;set num long 5;flush;modified;cancel;walk 1 field=name");
    auto lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 9u) << out;
    EXPECT_EQ(lines[3].substr(0, 10), "flush 7057") << out;
    EXPECT_EQ(lines[4], "modified 1 0 0") << out << "the record stays changed for the caller to mend";
    EXPECT_EQ(lines[5].substr(0, 8), "cancel 0") << out;
    EXPECT_EQ(lines[6], "walk 0 1 2 3") << out;
    EXPECT_EQ(lines[7], "vals alpha|bravo|charlie|") << out;
    // An appended record with a taken key.
    out = Script("appendrec;set name string bravo;flush;cancel;count;walk 1 field=name");
    lines = Split(out, '\n');
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[2].substr(0, 10), "flush 7057") << out;
    EXPECT_EQ(lines[3].substr(0, 8), "cancel 0") << out;
    EXPECT_EQ(lines[5], "walk 0 1 2 3") << out;
    EXPECT_EQ(lines[6], "vals alpha|bravo|charlie|") << out;
    ScriptOk("close");
    // A remote client reads record 2 as it was.
    const Bytes rec = RemoteRecord("uniq.jxb", 2);
    ASSERT_GE(rec.size(), 19u);
    EXPECT_EQ(std::string(rec.begin() + 5, rec.begin() + 10), "bravo");
    EXPECT_EQ(GetLe32(rec, 15), 0x80000000u) << "the number stays empty";
}

// ---- field rules, cancelled appends ---------------------------------------------------------

// Rules handed to the table as the dictionary would (the dictionary layer
// answers none yet): a minimum of 10 and a maximum of 99 on an integer
// field, a not-null character field with a message of its own and a maximum.
TEST_F(EngineWrite, FieldRulesRefuseValuesOutsideTheirLimitsAndKeepTheOldValue)
{
    Make("rules.jxb", JxbImage({{4, 10, 0, "name"}, {11, 4, 0, "qty"}}, 0), 2);
    // The name's maximum holds both quote kinds: its test encloses it in brackets.
    const std::string out = Script("new|rules 2:302:10 2:303:99 1:301: 1:304:A_name_is_needed. 1:303:it's_\"q\";open t " +
                                   data_ + "/rules.jxb type=3;appendrec;set qty long 50;set qty long 9;set qty long 100;"
                                   "set qty long 10;set name empty;set name string ab;flush;set name string zz;rules;close");
    const auto lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 13u) << out;
    EXPECT_EQ(lines[3], "set 0 32000000") << out;
    EXPECT_EQ(lines[4], "set 5148 32000000") << out << "below the minimum: the old value stays";
    EXPECT_EQ(lines[5], "set 5149 32000000") << out << "above the maximum";
    EXPECT_EQ(lines[6], "set 0 0a000000") << out;
    EXPECT_EQ(lines[7].substr(0, 8), "set 5147") << out;
    EXPECT_EQ(lines[8].substr(0, 5), "set 0") << out;
    EXPECT_EQ(lines[9].substr(0, 7), "flush 0") << out;
    EXPECT_EQ(lines[10], "set 5149 61622020202020202020") << out << "above the bracketed maximum: ab stays";
}

// Defaults of a dictionary's kinds: a text that is no expression is taken
// as it is, an expression is evaluated, one of the day is evaluated at every
// append; a record-level rule refuses the write-back with its message code.
TEST_F(EngineWrite, DefaultValuesFillAppendedRecordsAndARecordRuleRefusesTheWriteBack)
{
    Make("defaults.jxb", JxbImage({{4, 10, 0, "name"}, {11, 4, 0, "qty"}, {3, 4, 0, "dt"}}, 0), 2);
    const std::string out = Script("new|open t " + data_ + "/defaults.jxb type=3;rules 0:200:F2>4 "
                                   "0:201:Too_few. 1:300:abc 2:300:2+3 3:300:DATE();appendrec;flush;"
                                   "set qty long 3;flush;modified;cancel;rules;close");
    const auto lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 10u) << out;
    EXPECT_EQ(lines[3].substr(0, 7), "flush 0") << out;
    EXPECT_EQ(lines[5].substr(0, 10), "flush 5150") << out;
    EXPECT_EQ(lines[6], "modified 1 0 0") << out;
    const Bytes rec = RemoteRecord("defaults.jxb", 1);
    ASSERT_GE(rec.size(), 23u);
    EXPECT_EQ(std::string(rec.begin() + 5, rec.begin() + 15), "abc       ");
    EXPECT_EQ(GetLe32(rec, 15), 5u);
    EXPECT_EQ(std::to_string(GetLe32(rec, 19)) + "\n",
              Python("import datetime\nprint(datetime.date.today().toordinal() + 1721425)\n"));
}

// Number texts into a numeric field of width 8 with 3 decimals, against
// Python's decimal rounding half away from zero: the stored text, or 5003
// with the field left blank when the integer part does not fit.
TEST_F(EngineWrite, NumberTextsRoundAsPythonsDecimalRoundsThem)
{
    Make("numtext.dbf", DbfImage(0x03, {{"AMT", 'N', 8, 3}}), 1);
    std::mt19937 g(5);
    std::vector<std::string> values;
    std::string s = "new|open t " + data_ + "/numtext.dbf type=1";
    for (int i = 0; i < 200; ++i) {
        std::string v = g() % 3 == 0 ? "-" : g() % 5 == 0 ? "+" : "";
        const int intDigits = int(g() % 6), fracDigits = int(g() % 7);
        for (int k = 0; k < intDigits; ++k) v += char('0' + g() % 10);
        if (fracDigits || intDigits == 0) v += ".";
        for (int k = 0; k < fracDigits; ++k) v += char('0' + (g() % 3 == 0 ? 9 : g() % 10));
        if (v == "." || v == "-." || v == "+.") v += "5";
        values.push_back(v);
        s += ";appendrec;set AMT numeric " + v;
    }
    const std::string out = Script(s + ";close");
    std::string codes;
    for (const std::string &l : Split(out, '\n'))
        if (l.compare(0, 4, "set ") == 0) codes += Split(l, ' ')[1] + "\n";
    std::string list;
    for (const std::string &v : values) list += v + "\n";
    tabletest::WriteBytes(data_ + "/numtext.txt", std::vector<std::uint8_t>(list.begin(), list.end()));
    const std::string py =
        "import dbfread\nfrom decimal import Decimal, ROUND_HALF_UP\n"
        "vals = open('numtext.txt').read().split()\n"
        "rows = list(dbfread.DBF('numtext.dbf', raw=True))\n"
        "for v, r in zip(vals, rows):\n"
        "    q = Decimal(v).quantize(Decimal('0.001'), rounding=ROUND_HALF_UP)\n"
        "    if q == 0: q = abs(q)\n"
        "    t = format(q, 'f')\n"
        "    fits = len(t.split('.')[0]) <= 4\n"
        "    want = ('%8s' % t) if fits else ' ' * 8\n"
        "    print('0' if fits else '5003', r['AMT'].decode() == want, v + '=' + r['AMT'].decode().strip())\n";
    std::string want, got;
    for (const std::string &l : Split(Python(py), '\n')) {
        const auto w = Split(l, ' ');
        ASSERT_EQ(w.size(), 3u) << l;
        want += w[0] + "\n";
        EXPECT_EQ(w[1], "True") << l;
    }
    EXPECT_EQ(codes, want);
}

TEST_F(EngineWrite, ACancelledAppendOfADbfTableLeavesABlankDeletedRecordInEveryOrder)
{
    Make("cancel.dbf", DbfImage(0x03, {{"NAME", 'C', 10, 0}}), 1);
    ScriptOk("new|open t " + data_ + "/cancel.dbf type=1;appendrec;set NAME string keep;flush;newindex " + data_ +
             "/cancel.ntx N NAME 10;appendrec;set NAME string gone;cancel;close");
    EXPECT_EQ(Python("import dbfread\nt = dbfread.DBF('cancel.dbf', load=True)\n"
                     "print([r['NAME'] for r in t.records], [r['NAME'] for r in t.deleted])\n"),
              "['keep'] ['']\n");
    EXPECT_EQ(cdxe2e::PerlPairs(cdxe2e::PerlWalk(data_ + "/cancel.ntx", "", "C")), "|2\nkeep|1\n");
}

// A VarChar value longer than its field keeps its start in the record and
// its rest in the memo file, where a remote client reads it; inside a
// transaction the rest cannot be written (5063) and the field stays.
TEST_F(EngineWrite, AVarCharValueLongerThanItsFieldContinuesInTheMemoFile)
{
    Make("vc.jxb", JxbImage({{8, 10, 0, "vc"}}, 1), 2);
    ScriptOk("new|open t " + data_ + "/vc.jxb type=3;appendrec;set vc string abcdefghijklmnopqrst;flush;close");
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = RemoteOpen(c, "vc.jxb");
    Reply r;
    Bytes g = RequestHeader(19, h);
    PutLe32(g, 3, 1);
    ASSERT_TRUE(c.Request(g, {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(std::string(r.data.begin() + 5, r.data.begin() + 9), "abcd");
    EXPECT_EQ(GetLe16(r.data, 13), 20u);
    Bytes q = RequestHeader(60, h);
    q.resize(15, 0);
    PutLe32(q, 3, GetLe32(r.data, 9));
    PutLe32(q, 11, 16);
    Reply v;
    ASSERT_TRUE(c.Request(q, {}, &v));
    ASSERT_EQ(v.status, 0u);
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "efghijklmnopqrst");
    c.Disconnect();
    const std::string txn = Script("open t " + data_ + "/vc.jxb type=3;begin;goto 1;set vc string "
                                   "0123456789abcdef;rollback");
    EXPECT_NE(txn.find("\nset 5063 61626364"), std::string::npos) << txn;
}

// ---- memo and BLOB values, whole and in pieces ----------------------------------------------

struct MemoKind {
    const char *pszName;
    bool bJxb;
    std::uint8_t ucVersion;   // DBF version byte
    int iType;                // table type of the open
    bool bDbfreadBinary;      // dbfread reads the binary values (FPT keeps lengths; DBT ends at 0x1A)
};

class EngineMemo : public EngineWrite, public testing::WithParamInterface<MemoKind> {
protected:
    // The value of a field of a record as a remote client reads it: the
    // record (19), then the memo (68, 69) or the BLOB in pieces (56).
    std::string Remote(WireClient &c, std::uint16_t h, std::uint32_t rec, std::size_t off, std::size_t len, bool binary)
    {
        Bytes g = RequestHeader(19, h);
        PutLe32(g, 3, rec);
        Reply r;
        if (!c.Request(g, {}, &r) || r.status) return "no record";
        std::uint32_t block = 0, length = 0;
        if (GetParam().bJxb) {
            block = GetLe32(r.data, off);
            length = GetLe32(r.data, off + 4);
        } else {
            for (std::size_t i = off; i < off + len; ++i)
                if (r.data[i] >= '0' && r.data[i] <= '9') block = block * 10 + std::uint32_t(r.data[i] - '0');
        }
        std::string out;
        if (!binary) {
            if (!GetParam().bJxb) {
                Bytes q = RequestHeader(68, h);
                q.resize(11, 0);
                PutLe32(q, 3, block);
                PutLe32(q, 7, rec);
                if (!c.Request(q, {}, &r) || r.status) return "no length";
                length = GetLe32(r.header, 4);
            }
            Bytes q = RequestHeader(69, h);
            q.resize(15, 0);
            PutLe32(q, 3, block);
            PutLe32(q, 7, length);
            PutLe32(q, 11, rec);
            if (!c.Request(q, {}, &r) || r.status) return "no memo";
            return std::string(r.data.begin(), r.data.end());
        }
        auto piece = [&](std::uint32_t at, std::uint32_t n) {
            Bytes q = RequestHeader(56, h);
            q.resize(15, 0);
            PutLe32(q, 3, block);
            PutLe32(q, 7, at);
            PutLe32(q, 11, n);
            if (!c.Request(q, {}, &r)) return std::string("no blob");
            if (r.status) return "|status " + std::to_string(r.status);
            return std::string(r.data.begin(), r.data.end());
        };
        std::uint32_t skip = 0;
        if (!GetParam().bJxb) {
            // The DBF value starts with its 16-byte prefix, which holds the length.
            const std::string head = piece(0, 16);
            if (head.size() != 16 || head.compare(0, 8, "@R_BLOB@") != 0) return "no prefix " + head;
            length = GetLe32(Bytes(head.begin(), head.end()), 12);
            skip = 16;
        }
        for (std::uint32_t at = 0; at < length; at += 30000) out += piece(skip + at, std::min<std::uint32_t>(30000, length - at));
        return out;
    }
};

TEST_P(EngineMemo, MemoTextsAndBlobsWrittenWholeAndInPiecesReadBackByteForByte)
{
    const MemoKind &k = GetParam();
    const std::string file = std::string("memo_") + k.pszName + (k.bJxb ? ".jxb" : ".dbf");
    if (k.bJxb) Make(file, JxbImage({{4, 10, 0, "name"}, {5, 9, 0, "notes"}, {6, 9, 0, "pic"}}, 1), 2);
    else Make(file, DbfImage(k.ucVersion, {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}}), 1);
    const std::string text = k.bJxb ? "notes" : "NOTES", bin = k.bJxb ? "pic" : "NOTES";
    const std::string type = k.bJxb ? "6" : "6";
    // 1: a text; 2: a BLOB whole; 3: a BLOB of 100,000 bytes in three
    // pieces; 4: a text replaced by a longer one.
    ScriptOk("new|open t " + data_ + "/" + file + " type=" + std::to_string(k.iType) +
             ";appendrec;set " + text + " string text:11:3000;flush"
             ";appendrec;blob " + bin + " " + type + " 12 5000 0 5000;flush"
             ";appendrec;blob " + bin + " " + type + " 13 100000 0 40000;blob " + bin + " " + type +
             " 13 100000 40000 40000;blob " + bin + " " + type + " 13 100000 80000 20000;flush"
             ";appendrec;set " + text + " string text:14:10;flush;goto 4;set " + text + " string text:15:70000;flush");
    // The engine reads them back.
    const std::string out = Script("goto 1;memocrc " + text + ";goto 2;readblob " + bin + " 0 5000;goto 3;readblob " +
                                   bin + " 0 100000;goto 4;memocrc " + text);
    const auto lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), 8u) << out;
    EXPECT_EQ(lines[1], "memocrc 0 len=3000 crc=" + std::to_string(Crc(Gen(11, 3000, true))));
    EXPECT_EQ(lines[3], "readblob 0 total=5000 crc=" + std::to_string(Crc(Gen(12, 5000, false))));
    EXPECT_EQ(lines[5], "readblob 0 total=100000 crc=" + std::to_string(Crc(Gen(13, 100000, false))));
    EXPECT_EQ(lines[7], "memocrc 0 len=70000 crc=" + std::to_string(Crc(Gen(15, 70000, true))));
    // The second and third pieces of a value send one request each; a
    // piece inside a transaction of a shared table is refused; no read of
    // 0 bytes.
    const std::string more = Script("goto 3;blob " + bin + " " + type + " 13 100000 0 40000;requests;blob " + bin + " " +
                                    type + " 13 100000 40000 40000;requests;last;blob " + bin + " " + type +
                                    " 13 100000 80000 20000;flush;begin;goto 3;blob " + bin + " " + type +
                                    " 13 100000 0 10;rollback;readblob " + bin + " 0 0");
    const auto m = Split(more, '\n');
    ASSERT_EQ(m.size(), 13u) << more;
    EXPECT_EQ(std::stoul(Split(m[4], ' ')[1]), std::stoul(Split(m[2], ' ')[1]) + 1) << more;
    // The piece's place in the stored value: behind the prefix of a DBT
    // value, and also behind the block header of an FPT one.
    EXPECT_EQ(m[5], "last 55 " + std::to_string(40000 + (k.bJxb ? 0 : k.iType == 1 ? 16 : 24))) << more;
    EXPECT_EQ(m[10].substr(0, 9), "blob 5063") << more;
    EXPECT_EQ(m[12].substr(0, 13), "readblob 5005") << more;
    if (!k.bJxb) {
        // A 10-byte image in one call: prefix, value and one 0 byte.
        const auto img = Split(Script("appendrec;blob NOTES 7 21 10 0 10;last;cancel"), '\n');
        ASSERT_EQ(img.size(), 4u);
        EXPECT_EQ(img[2], "last 77 27");
    }
    ScriptOk("close");
    // A remote client reads the same bytes.
    WireClient c(srv_->UdpPort());
    const std::uint16_t h = RemoteOpen(c, file);
    const std::size_t textAt = k.bJxb ? 15 : 11, binAt = k.bJxb ? 24 : 11;
    EXPECT_EQ(Remote(c, h, 1, textAt, 10, false), Gen(11, 3000, true));
    EXPECT_EQ(Remote(c, h, 2, binAt, 10, true), Gen(12, 5000, false));
    EXPECT_EQ(Remote(c, h, 3, binAt, 10, true), Gen(13, 100000, false));
    EXPECT_EQ(Remote(c, h, 4, textAt, 10, false), Gen(15, 70000, true));
    c.Disconnect();
    if (k.bJxb) return;
    // And python3-dbfread: the texts, and the binary values behind their prefix where the format keeps lengths.
    const std::string py =
        "import dbfread, zlib\nfor r in dbfread.DBF('" + file + "', encoding='latin-1'):\n"
        "    v = r['NOTES']\n    b = v.encode('latin-1') if isinstance(v, str) else bytes(v)\n"
        "    if b[:8] == b'@R_BLOB@': b = b[16:]\n    print(len(b), zlib.crc32(b))\n";
    const auto rows = Split(Python(py), '\n');
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "3000 " + std::to_string(Crc(Gen(11, 3000, true))));
    EXPECT_EQ(rows[3], "70000 " + std::to_string(Crc(Gen(15, 70000, true))));
    if (k.bDbfreadBinary) {
        EXPECT_EQ(rows[1], "5000 " + std::to_string(Crc(Gen(12, 5000, false))));
        EXPECT_EQ(rows[2], "100000 " + std::to_string(Crc(Gen(13, 100000, false))));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineMemo,
                         testing::Values(MemoKind{"Dbt", false, 0x83, 1, false}, MemoKind{"Fpt", false, 0xF5, 2, true},
                                         MemoKind{"Jxv", true, 0, 3, false}),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
