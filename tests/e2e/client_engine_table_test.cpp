// The table object of the client engine inside the real jex: a test
// library loaded through the test seam drives it on the worker that serves
// the client's request (JexTestTable scripts). Every fixture table written
// by other xBase programs, and JXB tables, open; walks in natural and index
// order, both ways, in steps and with read-ahead on and off, meet the
// records python3-dbfread reads; typed getters read every field type as
// dbfread or the JXB layout reads it and refuse bad fields and types with
// the API's codes; relations and locate select what a model selects; a
// record lock taken through the engine is refused to a remote client and to
// another program; a record held by read-ahead and changed by a remote
// client is read fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// The lines of an answer by their first word (the last of each kind wins).
std::map<std::string, std::string> Lines(const std::string &text)
{
    std::map<std::string, std::string> m;
    for (const std::string &line : Split(text, '\n')) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

class ClientEngineTable : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx",
                                       "tntx_dt.ntx", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx", "pyclp.dbf",
                                       "pyclp.dbt"});
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }

    // Runs a script through the library on this client (or on); its answer
    // text, the runner's result 0.
    std::string Script(const std::string &script, WireClient *on = nullptr)
    {
        return ModuleServerTest::Script(script, on, true);
    }
};

// ---- fixture tables: open and walk ----------------------------------------------------------

// A fixture table, the index files a script opens for it (none: the
// structural CDX comes with the open) and the tags whose order a walk
// checks, with the dbfread expression of the key and of the condition.
struct OrderCase {
    const char *pszTag;
    const char *pszKey;     // Python expression over the row r
    const char *pszFor;     // Python condition, or "True"
};
struct TableCase {
    const char *pszName;
    const char *pszFile;
    int iType;
    std::vector<std::string> indexes;   // "file kind"
    std::vector<OrderCase> orders;
};

const TableCase kTables[] = {
    {"Cdx", "tcdx.dbf", 2, {},
     {{"NAME", "r['NAME']", "True"}, {"DT", "r['DT'].strftime('%Y%m%d')", "True"}, {"AMT", "r['AMT']", "r['OK']"}}},
    {"Ntx", "tntx.dbf", 1, {"tntx_name.ntx kind=1", "tntx_dt.ntx kind=1"},
     {{"TNTX_NAME", "r['NAME']", "True"}, {"TNTX_DT", "r['DT'].strftime('%Y%m%d')", "True"}}},
    {"FoxPython", "pyfox.dbf", 2, {}, {{"CODE", "r['CODE']", "True"}}},
    {"ClipperPython", "pyclp.dbf", 1, {}, {}},
};

class FixtureTable : public ClientEngineTable, public testing::WithParamInterface<TableCase> {
protected:
    std::string OpenScript() const
    {
        std::string s = "new|open t " + data_ + "/" + GetParam().pszFile + " type=" + std::to_string(GetParam().iType);
        for (const std::string &i : GetParam().indexes) s += ";index " + data_ + "/" + i;
        return s;
    }
    // The record numbers in natural order, and in each checked order sorted
    // by key and record number, as dbfread reads the file.
    std::vector<std::vector<std::uint32_t>> Expected() const
    {
        std::string py = "import dbfread\nt = list(dbfread.DBF('" + std::string(GetParam().pszFile) +
                         "', load=True))\nprint(' '.join(str(i + 1) for i in range(len(t))))\n";
        for (const OrderCase &o : GetParam().orders)
            py += std::string("rows = [(") + o.pszKey + ", i + 1) for i, r in enumerate(t) if " + o.pszFor +
                  "]\nprint(' '.join(str(n) for k, n in sorted(rows)))\n";
        std::vector<std::vector<std::uint32_t>> v;
        for (const std::string &line : Split(Python(py), '\n')) {
            std::vector<std::uint32_t> recs;
            for (const std::string &w : Split(line, ' '))
                if (!w.empty()) recs.push_back(std::uint32_t(std::stoul(w)));
            v.push_back(recs);
        }
        return v;
    }
    static std::vector<std::uint32_t> Walked(const std::string &line)
    {
        std::vector<std::uint32_t> v;
        const auto words = Split(line, ' ');
        EXPECT_FALSE(words.empty());
        if (words.empty()) return v;
        EXPECT_EQ(words[0], "0") << line.substr(0, 200);
        for (std::size_t i = 1; i < words.size(); ++i)
            if (!words[i].empty()) v.push_back(std::uint32_t(std::stoul(words[i])));
        return v;
    }
    // Every k-th of the list from its start, or from its end when k < 0.
    static std::vector<std::uint32_t> Stride(std::vector<std::uint32_t> v, int k)
    {
        if (k < 0) std::reverse(v.begin(), v.end());
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < v.size(); i += std::size_t(k < 0 ? -k : k)) out.push_back(v[i]);
        return out;
    }
};

TEST_P(FixtureTable, OpensWithItsFieldsCountAndOrders)
{
    const auto m = Lines(Script(OpenScript()));
    const std::string py = Python("import dbfread\nt = dbfread.DBF('" + std::string(GetParam().pszFile) +
                                  "', load=True)\nprint('fields=%d count=%d' % (len(t.fields), len(t.records)))\n");
    ASSERT_EQ(m.count("open"), 1u);
    EXPECT_EQ(m.at("open").substr(0, 2), "0 ") << m.at("open");
    EXPECT_NE(m.at("open").find(py.substr(0, py.find('\n'))), std::string::npos) << m.at("open") << " / " << py;
    // Opened at the top: record 1, neither BOF nor EOF.
    EXPECT_NE(m.at("open").find(" 1 0 0 "), std::string::npos) << m.at("open");
    for (const OrderCase &o : GetParam().orders)
        EXPECT_NE(Script(std::string("order ") + o.pszTag).find("order 0"), std::string::npos) << o.pszTag;
}

TEST_P(FixtureTable, WalksMeetTheRecordsDbfreadReadsInEveryOrderBothWaysWithAndWithoutReadAhead)
{
    const auto expected = Expected();
    ASSERT_EQ(expected.size(), GetParam().orders.size() + 1);
    ASSERT_FALSE(expected[0].empty());
    Script(OpenScript());
    for (const int ra : {1, 10, 40}) {
        for (std::size_t o = 0; o <= GetParam().orders.size(); ++o) {
            const std::string order = o ? GetParam().orders[o - 1].pszTag : "0";
            for (const int step : {1, 3, -1, -7}) {
                const std::string out = Script("ra " + std::to_string(ra) + ";order " + order + ";walk " +
                                               std::to_string(step));
                const auto m = Lines(out);
                ASSERT_EQ(m.count("walk"), 1u) << out.substr(0, 300);
                EXPECT_EQ(Walked(m.at("walk")), Stride(expected[o], step))
                    << "order " << order << " step " << step << " read-ahead " << ra;
                // A walk ends past the end it went to.
                EXPECT_EQ(m.at("end").substr(m.at("end").find(' ') + 1), step > 0 ? "0 1" : "1 0") << m.at("end");
            }
        }
    }
}

TEST_P(FixtureTable, EveryFieldReadsAsDbfreadReadsIt)
{
    // Each row as "rec|field|field..." in dbfread's values, texts with
    // trailing blanks dropped, dates in the connection's MM/DD/CCYY form,
    // logicals as their stored letter.
    const std::string py = Python(
        "import dbfread\nt = dbfread.DBF('" + std::string(GetParam().pszFile) +
        "', load=True, raw=True)\nc = dbfread.DBF('" + std::string(GetParam().pszFile) +
        "', load=True)\n"
        "out = []\n"
        "print('count %d' % len(c.records))\n"
        "for i, (raw, rec) in enumerate(zip(t.records, c.records)):\n"
        "    if i >= 60: break\n"
        "    v = []\n"
        "    for f in c.fields:\n"
        "        if f.type == 'M': v.append(rec[f.name] or '')\n"
        "        elif f.type == 'D': d = rec[f.name]; v.append(d.strftime('%m/%d/%Y') if d else '')\n"
        "        else: v.append(raw[f.name].decode('latin-1').rstrip())\n"
        "    out.append('row %d -|' % (i + 1) + '|'.join(v))\n"
        "print('\\n'.join(out))\n");
    Script(OpenScript());
    const std::string count = py.substr(6, py.find('\n') - 6);
    const std::string want = py.substr(py.find('\n') + 1);
    std::string got;
    const int last = std::min(60, std::stoi(count));
    for (const std::string &line : Split(Script("rows 1 " + std::to_string(last)), '\n'))
        if (line.compare(0, 4, "row ") == 0) got += line + "\n";
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTable, testing::ValuesIn(kTables),
                         [](const auto &i) { return std::string(i.param.pszName); });

// ---- typed getters ------------------------------------------------------------------------

// tcdx rows read through each getter against dbfread's values.
TEST_F(ClientEngineTable, TypedGettersOfDbfFieldsAgreeWithDbfread)
{
    Script("new|open t " + data_ + "/tcdx.dbf type=2");
    const char *gets[] = {"AMT long", "AMT money", "DT julian", "OK logical", "NOTE memolen", "NOTE memotype",
                          "AMT double", "DT date", "NAME trim"};
    std::string got;
    for (int rec : {1, 2, 77, 500, 1000}) {
        got += std::to_string(rec);
        for (const char *g : gets) got += " " + Lines(Script("goto " + std::to_string(rec) + ";get " + g)).at("get");
        got += "\n";
    }
    const std::string py = Python(
        "import dbfread\nt = dbfread.DBF('tcdx.dbf', load=True).records\n"
        "for n in (1, 2, 77, 500, 1000):\n"
        "    r = t[n - 1]\n"
        "    print(n, '0 %d 0 %d 0 %d 0 %d 0 %d 0 5 0 %.6f 0 %s 0 %s|%d' % (int(r['AMT']), round(r['AMT'] * 10000),\n"
        "          r['DT'].toordinal() + 1721425, 1 if r['OK'] else 0, len(r['NOTE']), r['AMT'],\n"
        "          r['DT'].strftime('%m/%d/%Y'), r['NAME'], len(r['NAME'])))\n");
    EXPECT_EQ(got, py);
}

// Bad field numbers and names, short buffers, the wrong type and no
// current record answer the API's codes.
struct RefusalCase {
    const char *pszName;
    const char *pszScript;   // run after the open on record 1
    const char *pszAnswer;   // the answer line's start
};
const RefusalCase kRefusals[] = {
    {"FieldZero", "get #0 string", "get 5030"},
    {"FieldPastTheEnd", "get #6 string", "get 5030"},
    {"MissingName", "get NOSUCH string", "get 5032"},
    {"NumberOfCharacter", "get NAME long", "get 5066"},
    {"LogicalOfNumeric", "get AMT logical", "get 5066"},
    {"DateOfLogical", "get OK date", "get 5066"},
    {"MillisecondsOfDate", "get DT ms", "get 5066"},
    {"MemoLengthOfCharacter", "get NAME memolen", "get 5066"},
    {"ShortTextBuffer", "get NAME string buf=4", "get 5005 N009|21"},
    {"ShortRawBuffer", "get NAME raw buf=2", "get 5005 4e30|20"},
    {"ShortRecordBuffer", "record buf=10", "record 5005 "},
    {"NoCurrentRecord", "bottom;skip 1;get NAME string", "get 5068"},
    {"NoCurrentRecordDeleted", "bottom;skip 1;deleted", "deleted 5068"},
    {"BlankTrimmedIsEmpty", "goto 1;get NAME trim", "get 0 N00919|6"},
};

class FieldRefusal : public ClientEngineTable, public testing::WithParamInterface<RefusalCase> {};

TEST_P(FieldRefusal, AnswersTheCode)
{
    const std::string out = Script("new|open t " + data_ + "/tcdx.dbf type=2;" + GetParam().pszScript);
    const auto lines = Split(out, '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, std::strlen(GetParam().pszAnswer)), GetParam().pszAnswer) << out;
}

INSTANTIATE_TEST_SUITE_P(Codes, FieldRefusal, testing::ValuesIn(kRefusals),
                         [](const auto &i) { return std::string(i.param.pszName); });

// A JXB table of every fixed-width type written by a remote client, read
// through each getter as the JXB layout stores it.
class JxbFields : public ClientEngineTable {
protected:
    static void SetUpTestSuite()
    {
        ClientEngineTable::SetUpTestSuite();
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/maker.dbf"));
        const std::string path = data_ + "/types.jxb";
        Reply r = CreateTable(c, path,
                              JxbImage({{4, 10, 0, "name"},
                                        {11, 4, 0, "qty"},
                                        {12, 2, 0, "sh"},
                                        {18, 8, 4, "amt"},
                                        {10, 8, 2, "dbl"},
                                        {3, 4, 0, "dt"},
                                        {13, 4, 0, "tm"},
                                        {14, 8, 0, "ts"},
                                        {1, 1, 0, "ok"},
                                        {16, 4, 0, "raw"}},
                                       0),
                              2, 1);
        ASSERT_EQ(r.status, 0u) << srv_->Stderr();
        c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &r);
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(c, path, 1, 2, &r, &h)) << r.status;
        struct Row {
            std::string name;
            std::uint32_t qty;
            std::uint16_t sh;
            std::int64_t amt;
            Bytes dbl;
            std::uint32_t dt, tm, ts0, ts1;
            char ok;
            std::uint32_t raw;
        };
        auto f64 = [](double d) {
            Bytes b(8);
            std::memcpy(b.data(), &d, 8);
            return b;
        };
        const Row rows[] = {
            {"alpha", 1000000, std::uint16_t(-3), 125000, f64(3.75), 2460311, 3723000, 2460311, 45296000, 'T', 0x04030201},
            {"", 0x80000000u, 0x8000, -125000, Bytes{0x20, 0, 0, 0, 0, 0, 0, 0x80}, 0, 0xFFFFFFFFu, 0, 0, ' ', 0},
            {"gamma", 70000, 7, 124999, f64(-2.5), 2451545, 0, 2451545, 0, 'F', 7},
            {"delta", std::uint32_t(-42), std::uint16_t(-32768 + 1), 400000000, f64(3e10), 1, 86399999, 1, 1, 'y', 9},
        };
        for (const Row &row : rows) {
            Reply a;
            ASSERT_TRUE(c.Request(RequestHeader(76, h), {}, &a));
            ASSERT_EQ(a.status, 0u);
            const std::uint32_t rec = GetLe32(a.data, 4);
            Bytes img(5, 0);
            Bytes name(10, row.name.empty() ? 0 : ' ');   // blank-padded, as writers store texts
            std::copy(row.name.begin(), row.name.end(), name.begin());
            img.insert(img.end(), name.begin(), name.end());
            auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) img.push_back(std::uint8_t(v >> (8 * i))); };
            u32(row.qty);
            img.push_back(std::uint8_t(row.sh));
            img.push_back(std::uint8_t(row.sh >> 8));
            for (int i = 0; i < 8; ++i) img.push_back(std::uint8_t(std::uint64_t(row.amt) >> (8 * i)));
            img.insert(img.end(), row.dbl.begin(), row.dbl.end());
            u32(row.dt);
            u32(row.tm);
            u32(row.ts0);
            u32(row.ts1);
            img.push_back(std::uint8_t(row.ok));
            u32(row.raw);
            Bytes wh = RequestHeader(20, h);
            PutLe32(wh, 3, rec);
            Reply w;
            ASSERT_TRUE(c.Request(wh, img, &w));
            ASSERT_EQ(w.status, 0u) << rec;
        }
        c.Request(RequestHeader(3, h), {}, &r);
        c.Disconnect();
    }
};

struct JxbCase {
    const char *pszName;
    int iRecord;
    const char *pszGet;
    const char *pszAnswer;
};
const JxbCase kJxbCases[] = {
    {"CharacterText", 1, "name field", "0 alpha     |10"},
    {"EmptyCharacterIsBlanks", 2, "name string", "0           |10"},
    {"TrimmedCharacter", 1, "name trim", "0 alpha|5"},
    {"IntegerLong", 1, "qty long", "0 1000000"},
    {"IntegerTimesTenThousandAsMoney", 1, "qty money", "0 10000000000"},
    {"IntegerEmptyReadsZero", 2, "qty long", "0 0"},
    {"IntegerEmptyIsEmpty", 2, "qty empty", "0 1"},
    {"IntegerFilledIsNotEmpty", 1, "qty empty", "0 0"},
    {"IntegerNegativeLongLong", 4, "qty longlong", "0 -42"},
    {"IntegerLowSixteenBitsAsShort", 3, "qty short", "0 4464"},
    {"ShortSignExtended", 1, "sh long", "0 -3"},
    {"ShortEmpty", 2, "sh empty", "0 1"},
    {"MoneyRoundsHalfUp", 1, "amt long", "0 13"},
    {"MoneyRoundsHalfDownWhenNegative", 2, "amt long", "0 -13"},
    {"MoneyBelowHalf", 3, "amt long", "0 12"},
    {"MoneyAsStored", 3, "amt money", "0 124999"},
    {"MoneyText", 1, "amt field", "0 12.5000|7"},
    {"MoneyOutOfShortRange", 4, "amt short", "5179"},
    {"MoneyDouble", 1, "amt double", "0 12.500000"},
    {"DoubleAsStored", 1, "dbl double", "0 3.750000"},
    {"DoubleTruncatedToLong", 3, "dbl long", "0 -2"},
    {"DoubleOutOfLongRange", 4, "dbl long", "5003"},
    {"DoubleText", 1, "dbl field", "0 3.75|4"},
    {"DoubleEmptyImage", 2, "dbl empty", "0 1"},
    {"DateJulian", 1, "dt julian", "0 2460311"},
    {"DateText", 1, "dt date", "0 01/01/2024"},
    {"DateString", 3, "dt string", "0 20000101|8"},
    {"DateZeroIsBlank", 2, "dt string", "0         |8"},
    {"TimeMilliseconds", 1, "tm ms", "0 3723000"},
    {"TimeEmptyReadsZero", 2, "tm ms", "0 0"},
    {"TimeEmpty", 2, "tm empty", "0 1"},
    {"TimeText", 1, "tm field", "0 01:02:03 AM|11"},
    {"TimestampMilliseconds", 1, "ts ms", "0 45296000"},
    {"TimestampDate", 1, "ts date", "0 01/01/2024"},
    {"TimestampJulian", 3, "ts julian", "0 2451545"},
    {"TimestampText", 1, "ts field", "0 01/01/2024 12:34:56 PM|22"},
    {"TimestampEmpty", 2, "ts empty", "0 1"},
    {"LogicalTrue", 1, "ok logical", "0 1"},
    {"LogicalFalse", 3, "ok logical", "0 0"},
    {"LogicalLowerY", 4, "ok logical", "0 1"},
    {"LogicalBlankIsEmpty", 2, "ok empty", "0 1"},
    {"RawBytes", 1, "raw raw", "0 01020304|4"},
    {"RawZeroIsEmpty", 2, "raw empty", "0 1"},
    {"CharacterIsNotANumber", 1, "name long", "5066"},
    {"TimeIsNotADate", 1, "tm date", "5066"},
};

class JxbField : public JxbFields, public testing::WithParamInterface<JxbCase> {};

TEST_P(JxbField, ReadsAsTheLayoutStoresIt)
{
    const std::string out = Script("new|open t " + data_ + "/types.jxb type=3;goto " +
                                   std::to_string(GetParam().iRecord) + ";get " + GetParam().pszGet);
    const auto m = Lines(out);
    ASSERT_EQ(m.count("get"), 1u) << out;
    EXPECT_EQ(m.at("get"), GetParam().pszAnswer) << out;
}

INSTANTIATE_TEST_SUITE_P(Types, JxbField, testing::ValuesIn(kJxbCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

TEST_F(JxbFields, OpensWithItsColumnsAndWalksBothWays)
{
    const auto m = Lines(Script("new|open t " + data_ + "/types.jxb type=3;walk 1 field=name"));
    EXPECT_EQ(m.at("open").substr(0, 24), "0 fields=10 count=4 orde") << m.at("open");
    EXPECT_EQ(m.at("walk"), "0 1 2 3 4");
    EXPECT_EQ(m.at("vals"), "alpha||gamma|delta|");
    EXPECT_EQ(Lines(Script("walk -2")).at("walk"), "0 4 2");
    // The wrong kind for a JXB file is refused by the header check.
    EXPECT_NE(Lines(Script("open u " + data_ + "/types.jxb type=2")).at("open").substr(0, 2), "0 ");
    EXPECT_EQ(Lines(Script("open u " + data_ + "/tntx.dbf type=2")).at("open").substr(0, 4), "5025");
}

// ---- read-ahead, record cache and the go-top note -------------------------------------------

// tcdx data: NAME of record i, and the record whose NAME is given.
std::string TcdxName(int i)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, "N%05d", (i * 7919) % 1000);
    return ac;
}

class EngineCopy : public ClientEngineTable {
protected:
    // A fresh copy of tntx (with its memo file) that this test may change.
    std::string Copy(const std::string &base)
    {
        for (const char *ext : {".dbf", ".dbt"}) {
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tntx" + ext, data_ + "/" + base + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return data_ + "/" + base + ".dbf";
    }
    std::uint64_t Requests(const std::string &out)
    {
        const auto m = Lines(out);
        return m.count("requests") ? std::stoull(m.at("requests")) : 0;
    }
    // A lock of record rec asked by the client w on its handle h; released
    // again when granted.
    static bool LockOn(WireClient &w, std::uint16_t h, std::uint32_t rec)
    {
        Bytes q = RequestHeader(28, h);
        q[4] = 5;
        PutLe32(q, 5, 1);
        PutLe32(q, 9, rec);
        Reply a;
        EXPECT_TRUE(w.Request(q, {}, &a));
        const bool granted = a.status == 0 && a.header.size() >= 13 && GetLe32(a.header, 9) != 0;
        if (granted) {
            Bytes u = RequestHeader(29, h);
            u[3] = 5;
            PutLe32(u, 4, 1);
            PutLe32(u, 8, rec);
            w.Request(u, {}, &a);
        }
        return granted;
    }
    // A remote client writes NAME of record rec (blank-padded to 20).
    void RemoteRename(const std::string &path, std::uint32_t rec, const std::string &name)
    {
        WireClient w(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(w, data_ + "/writer.dbf"));
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(w, path, 2, 1, &r, &h)) << r.status;
        Bytes g = RequestHeader(19, h);
        PutLe32(g, 3, rec);
        ASSERT_TRUE(w.Request(g, {}, &r));
        ASSERT_EQ(r.status, 0u);
        Bytes img = r.data;
        const std::string padded = (name + std::string(20, ' ')).substr(0, 20);
        std::copy(padded.begin(), padded.end(), img.begin() + 1);
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, rec);
        ASSERT_TRUE(w.Request(wh, img, &r));
        ASSERT_EQ(r.status, 0u);
        w.Request(RequestHeader(3, h), {}, &r);
        w.Disconnect();
    }
};

TEST_F(EngineCopy, SkipsInsideTheReadAheadRunSendNothingBothWays)
{
    const std::string path = Copy("ra");
    const std::string first = Script("new|open t " + path + " type=1;ra 20;top;skip 1;requests");
    const std::uint64_t before = Requests(first);
    std::string out = Script("skip 1;skip 5;skip -2;skip -4;requests");
    EXPECT_EQ(Requests(out), before) << out;
    EXPECT_NE(out.find("pos 0 3 0 0\npos 0 8 0 0\npos 0 6 0 0\npos 0 2 0 0"), std::string::npos) << out;
    // Past the run's start the server answers.
    out = Script("skip -1;requests");
    EXPECT_EQ(Lines(out).at("pos"), "0 1 0 0");
    EXPECT_GT(Requests(out), before);
    // From the first record back: BOF, record 0, nothing current.
    EXPECT_EQ(Lines(Script("skip -1")).at("pos"), "0 0 1 0");
}

TEST_F(EngineCopy, ARecordHeldByReadAheadAndChangedByARemoteClientIsReadFresh)
{
    const std::string path = Copy("stale");
    Script("new|open t " + path + " type=1;ra 20;top;skip 1");
    const std::uint64_t before = Requests(Script("get NAME trim;requests"));
    // Record 5 is in the run; another client changes it.
    ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 5, "CHANGED"));
    const std::string out = Script("skip 3;get NAME trim;requests;skip 1;get NAME trim");
    const auto lines = Split(out, '\n');
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "pos 0 5 0 0");
    EXPECT_EQ(lines[1], "get 0 CHANGED|7") << "never the image read before the change";
    EXPECT_GT(Requests(out), before);
    EXPECT_EQ(lines[4], "get 0 " + TcdxName(6) + "|6");
    // A go-to of a number the run held is read fresh too.
    ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 7, "SEVEN"));
    EXPECT_EQ(Lines(Script("goto 7;get NAME trim")).at("get"), "0 SEVEN|5");
}

TEST_F(EngineCopy, TheRecordCacheServesGoTosUntilAnotherClientChangesTheTable)
{
    const std::string path = Copy("cache");
    Script("new|open t " + path + " type=1;cache;ra 10;top;skip 1");
    const std::uint64_t before = Requests(Script("goto 9;goto 4;goto 11;requests"));
    // Records 2..11 came with the skip's run and stay in the cache.
    std::string out = Script("skip 200;goto 6;get NAME trim;requests");
    const std::uint64_t afterSkip = Requests(out);
    EXPECT_EQ(Lines(out).at("get"), "0 " + TcdxName(6) + "|6");
    out = Script("goto 3;goto 10;requests");
    EXPECT_EQ(Requests(out), afterSkip) << out;
    EXPECT_GE(afterSkip, before);
    ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 10, "TEN"));
    out = Script("goto 3;goto 10;get NAME trim;requests");
    EXPECT_EQ(Lines(out).at("get"), "0 TEN|3");
    EXPECT_GT(Requests(out), afterSkip);
}

TEST_F(EngineCopy, RepeatedGoTopSendsOneRequestButNotAcrossTablesOrdersOrChanges)
{
    const std::string path = Copy("top");
    Script("new|open a " + path + " type=1;index " + data_ + "/tntx_name.ntx kind=1;open b " + data_ +
           "/tcdx.dbf type=2;use a");
    const std::uint64_t r0 = Requests(Script("top;requests"));
    EXPECT_EQ(Requests(Script("top;top;requests")), r0) << "the second go-top is answered by the note";
    const std::uint64_t r1 = Requests(Script("use b;top;use a;top;requests"));
    EXPECT_EQ(r1, r0 + 2) << "go-top on A, then B, then A: a request each";
    // Another order is another top.
    std::string out = Script("order 1;top;requests");
    EXPECT_EQ(Requests(out), r1 + 1);
    EXPECT_NE(Lines(out).at("pos"), "0 1 0 0") << "the first record in NAME order is not record 1";
    // A change by another client is not hidden by the note.
    Script("order 0;top");
    ASSERT_NO_FATAL_FAILURE(RemoteRename(path, 1, "FIRST"));
    EXPECT_EQ(Lines(Script("top;get NAME trim")).at("get"), "0 FIRST|5");
}

// ---- locks ----------------------------------------------------------------------------------

// A record lock taken through the engine is refused to a remote client and
// to another program taking the byte-range lock at the Clipper offset
// (1,000,000,000 + record); unlock and close release it.
TEST_F(EngineCopy, ARecordLockIsRefusedToARemoteClientAndAnotherProgramUntilUnlockOrClose)
{
    const std::string path = Copy("locks");
    auto otherProgram = [&](std::uint32_t rec) {
        return Python("import fcntl, os\nfd = os.open('locks.dbf', os.O_RDWR)\ntry:\n"
                      "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, " +
                      std::to_string(1000000000u + rec) +
                      ")\n    print('got')\n    fcntl.lockf(fd, fcntl.LOCK_UN, 1, " + std::to_string(1000000000u + rec) +
                      ")\nexcept OSError:\n    print('refused')\n");
    };
    WireClient w(srv_->UdpPort());
    ASSERT_TRUE(ConnectTo(w, data_ + "/locker.dbf"));
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(w, path, 2, 1, &r, &h)) << r.status;
    auto remoteLock = [&](std::uint32_t rec) { return LockOn(w, h, rec); };
    EXPECT_EQ(Lines(Script("new|open t " + path + " type=1;lock 5;islocked 5;islocked 6;locks")).at("lock"), "0 1");
    EXPECT_EQ(Lines(Script("islocked 5")).at("islocked"), "0 1");
    EXPECT_EQ(Lines(Script("islocked 6")).at("islocked"), "0 0");
    EXPECT_FALSE(remoteLock(5)) << "a remote client is refused";
    EXPECT_NE(otherProgram(5).find("refused"), std::string::npos) << "another program is refused";
    EXPECT_TRUE(remoteLock(6));
    // A second lock of the same record is known without a request.
    const std::uint64_t before = Requests(Script("requests"));
    EXPECT_EQ(Requests(Script("lock 5;requests")), before);
    EXPECT_EQ(Lines(Script("locks")).at("locks"), "0 1 5");
    EXPECT_EQ(Lines(Script("unlock 5")).at("unlock"), "0");
    EXPECT_TRUE(remoteLock(5)) << "released at unlock";
    EXPECT_NE(otherProgram(5).find("got"), std::string::npos);
    EXPECT_EQ(Lines(Script("unlock 5")).at("unlock"), "5062") << "not locked any more";
    EXPECT_EQ(Lines(Script("unlockall")).at("unlockall"), "5087") << "nothing to release";
    // Several locks go in one release; then a lock held at close.
    EXPECT_EQ(Script("lock 7;lock 8;lock 9;locks"), "lock 0 1\nlock 0 1\nlock 0 1\nlocks 0 3 7 8 9\n");
    EXPECT_FALSE(remoteLock(8));
    EXPECT_EQ(Lines(Script("unlockall;locks")).at("locks"), "0 0");
    EXPECT_TRUE(remoteLock(8));
    EXPECT_EQ(Lines(Script("lock 9")).at("lock"), "0 1");
    EXPECT_NE(otherProgram(9).find("refused"), std::string::npos);
    Script("close");
    EXPECT_NE(otherProgram(9).find("got"), std::string::npos) << "released at close";
    EXPECT_TRUE(remoteLock(9));
    // The table lock keeps every record from other clients.
    Script("open t " + path + " type=1;locktable");
    EXPECT_FALSE(remoteLock(100));
    EXPECT_EQ(Lines(Script("islocked 100")).at("islocked"), "0 1");
    EXPECT_EQ(Lines(Script("unlockall")).at("unlockall"), "0");
    EXPECT_TRUE(remoteLock(100));
    // Past the end of the table a record cannot be locked.
    EXPECT_EQ(Lines(Script("lock 5000")).at("lock"), "5022 0");
    w.Request(RequestHeader(3, h), {}, &r);
    w.Disconnect();
}

TEST_F(EngineCopy, AnExclusiveTableGrantsRecordLocksWithoutARequest)
{
    const std::string path = Copy("excl");
    const std::uint64_t before = Requests(Script("new|open t " + path + " type=1 excl;requests"));
    const std::string out = Script("lock 3;islocked 3;requests");
    EXPECT_EQ(Lines(out).at("lock"), "0 1");
    EXPECT_EQ(Requests(out), before);
}

// ---- relations and locate -------------------------------------------------------------------

TEST_F(ClientEngineTable, RelationsPositionTheChildOnTheParentsKeyLazily)
{
    // Child tntx in NAME order, parent tcdx: the same data, so the child
    // lands on the parent's record number whenever the parent moves.
    std::string out = Script("new|open c " + data_ + "/tntx.dbf type=1;index " + data_ +
                             "/tntx_name.ntx kind=1;open p " + data_ + "/tcdx.dbf type=2;relate c 1 NAME");
    ASSERT_EQ(Lines(out).at("relate"), "0") << out;
    for (int rec : {1, 2, 500, 999, 1000}) {
        out = Script("use p;goto " + std::to_string(rec) + ";use c;pos");
        EXPECT_EQ(Lines(out).at("pos"), "0 " + std::to_string(rec) + " 0 0") << rec;
    }
    out = Script("use p;top;skip 3;use c;pos;get NAME trim");
    EXPECT_EQ(Lines(out).at("pos"), "0 4 0 0");
    EXPECT_EQ(Lines(out).at("get"), "0 " + TcdxName(4) + "|6");
    // Parent at EOF: the child is at EOF (not BOF) with no record.
    out = Script("use p;bottom;skip 1;use c;pos;get NAME string");
    EXPECT_EQ(Lines(out).at("pos"), "0 1001 0 1") << out;
    EXPECT_EQ(Lines(out).at("get"), "5068");
    // A relation back from the child to an order of the parent is a cycle.
    EXPECT_EQ(Lines(Script("use c;relate p 3 NAME")).at("relate"), "5077");
    EXPECT_EQ(Lines(Script("use p;relate p 3 NAME")).at("relate"), "5077");
    // Cleared, the child stays where it is.
    out = Script("use p;unrelate;goto 10;use c;pos");
    EXPECT_EQ(Lines(out).at("pos"), "0 1001 0 1");
}

TEST_F(ClientEngineTable, RelationWithoutAMatchingKeyLeavesTheChildAtEof)
{
    // pyclp CODE "C001".. against pyfox's CODE order "P000..": no key matches.
    const std::string out = Script("new|open c " + data_ + "/pyfox.dbf type=2;open p " + data_ +
                                   "/pyclp.dbf type=1;relate c 1 CODE;goto 3;use c;pos");
    EXPECT_EQ(Lines(out).at("relate"), "0") << out;
    EXPECT_EQ(Lines(out).at("pos"), "0 101 0 1") << out;
}

struct LocateCase {
    const char *pszName;
    const char *pszScript;
    std::vector<std::string> answers;   // locate and continue lines in order
};

// Models over tcdx: NAME of record i is N + (i*7919 mod 1000), AMT = i*1.25,
// OK = i even.
int RecordOfName(int name)
{
    for (int i = 1; i <= 1000; ++i)
        if ((i * 7919) % 1000 == name) return i;
    return 0;
}
int FirstEvenInNameOrder()
{
    for (int name = 0; name < 1000; ++name)
        if (RecordOfName(name) % 2 == 0) return RecordOfName(name);
    return 0;
}

TEST_F(ClientEngineTable, LocateAndContinueSelectTheRecordsAModelSelects)
{
    Script("new|open t " + data_ + "/tcdx.dbf type=2");
    EXPECT_EQ(Lines(Script("continue")).at("continue"), "5102 0 1 0 0") << "no locate yet";
    EXPECT_EQ(Lines(Script("locate NAME = N00500")).at("locate"),
              "0 1 " + std::to_string(RecordOfName(500)) + " 0 0");
    EXPECT_EQ(Script("locate AMT > 1240;continue;continue"),
              "locate 0 1 993 0 0\ncontinue 0 1 994 0 0\ncontinue 0 1 995 0 0\n");
    EXPECT_EQ(Script("locate AMT < 3 back;continue;continue;continue"),
              "locate 0 1 2 0 0\ncontinue 0 1 1 0 0\ncontinue 0 0 0 1 0\ncontinue 0 0 0 1 0\n");
    EXPECT_EQ(Lines(Script("locate NAME = NOPE")).at("locate"), "0 0 1001 0 1");
    EXPECT_EQ(Lines(Script("order NAME;locate OK = T")).at("locate"),
              "0 1 " + std::to_string(FirstEvenInNameOrder()) + " 0 0");
}

// ---- transactions -----------------------------------------------------------------------------

class EngineTransaction : public EngineCopy {
protected:
    // Another client's lock of a record, released again when granted.
    bool RemoteLock(const std::string &path, std::uint32_t rec)
    {
        WireClient w(srv_->UdpPort());
        EXPECT_TRUE(ConnectTo(w, data_ + "/other.dbf"));
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(w, path, 2, 1, &r, &h)) << r.status;
        const bool granted = LockOn(w, h, rec);
        w.Request(RequestHeader(3, h), {}, &r);
        w.Disconnect();
        return granted;
    }
    std::string DbfreadName(const std::string &file, int rec)
    {
        return Python("import dbfread\nprint(list(dbfread.DBF('" + file + "', load=True))[" + std::to_string(rec - 1) +
                      "]['NAME'])\n");
    }
};

TEST_F(EngineTransaction, ARollbackAskedThroughTheEngineUndoesItsWritesAndReleasesDeferredLocks)
{
    const std::string path = Copy("txr");
    std::string out = Script("new|open t " + path + " type=1;begin;intx;goto 5;lock 5;write NAME ROLLED;unlock 5;locks");
    EXPECT_EQ(Lines(out).at("begin"), "0 1") << out;
    EXPECT_EQ(Lines(out).at("intx"), "1");
    EXPECT_EQ(Lines(out).at("write"), "0");
    EXPECT_EQ(Lines(out).at("unlock"), "0");
    EXPECT_EQ(Lines(out).at("locks"), "0 1 5") << "the unlock waits for the end of the transaction";
    EXPECT_FALSE(RemoteLock(path, 5)) << "still locked on the server";
    out = Script("rollback;intx;get NAME trim;locks");
    EXPECT_EQ(Lines(out).at("rollback"), "0 0") << out;
    EXPECT_EQ(Lines(out).at("intx"), "0");
    EXPECT_EQ(Lines(out).at("get"), "0 " + TcdxName(5) + "|6") << "the current record is read again";
    EXPECT_EQ(Lines(out).at("locks"), "0 0");
    EXPECT_TRUE(RemoteLock(path, 5));
    Script("close");
    EXPECT_EQ(DbfreadName("txr.dbf", 5), TcdxName(5) + "\n");
}

TEST_F(EngineTransaction, ACommitKeepsTheWritesAndReleasesDeferredLocksInOneGo)
{
    const std::string path = Copy("txc");
    std::string out = Script("new|open t " + path +
                             " type=1;begin;goto 6;lock 6;write NAME KEPT;unlock 6;lock 7;unlockall;locks");
    EXPECT_EQ(Lines(out).at("locks"), "0 2 6 7") << out;
    EXPECT_FALSE(RemoteLock(path, 6));
    EXPECT_FALSE(RemoteLock(path, 7));
    out = Script("commit;locks;goto 6;get NAME trim");
    EXPECT_EQ(Lines(out).at("commit"), "0 0") << out;
    EXPECT_EQ(Lines(out).at("locks"), "0 0");
    EXPECT_EQ(Lines(out).at("get"), "0 KEPT|4");
    EXPECT_TRUE(RemoteLock(path, 6));
    EXPECT_TRUE(RemoteLock(path, 7));
    Script("close");
    EXPECT_EQ(DbfreadName("txc.dbf", 6), "KEPT\n");
}

TEST_F(EngineTransaction, TheEngineFollowsATransactionItsClientBeganAndEnded)
{
    const std::string path = Copy("txs");
    Script("new|open t " + path + " type=1");
    Reply r;
    Bytes b = RequestHeader(43);
    PutLe16(b, 3, 1);
    ASSERT_TRUE(c_->Request(b, {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(Lines(Script("intx")).at("intx"), "1") << "begun by the client itself";
    // A lock released inside it is kept until the client's own rollback.
    EXPECT_EQ(Script("lock 3;unlock 3;locks"), "lock 0 1\nunlock 0\nlocks 0 1 3\n");
    EXPECT_FALSE(RemoteLock(path, 3));
    PutLe16(b, 3, 3);
    ASSERT_TRUE(c_->Request(b, {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(Lines(Script("intx")).at("intx"), "0") << "ended by the client";
    // The server keeps the lock past the client's rollback; the engine's
    // next lock operation sees the transaction ended and sends the unlock
    // that waited for it.
    EXPECT_FALSE(RemoteLock(path, 3));
    EXPECT_EQ(Lines(Script("locks")).at("locks"), "0 0");
    EXPECT_TRUE(RemoteLock(path, 3));
}

// ---- record numbers, append, record checksum ------------------------------------------------

TEST_F(EngineCopy, RecordNumbersComeInTheOrderAndDirectionAsked)
{
    Script("new|open t " + data_ + "/tcdx.dbf type=2");
    std::string first20;
    for (int i = 1; i <= 20; ++i) first20 += " " + std::to_string(i);
    EXPECT_EQ(Lines(Script("numbers 0 20")).at("numbers"), "0 asked=20 20 more" + first20);
    EXPECT_EQ(Lines(Script("numbers 995 20")).at("numbers"), "0 asked=20 5 end 996 997 998 999 1000");
    EXPECT_EQ(Lines(Script("numbers 4 3 back")).at("numbers"), "0 asked=4294967293 3 more 3 2 1");
    // In NAME order from the first record: the model's NAME order.
    std::vector<std::pair<std::string, int>> byName;
    for (int i = 1; i <= 1000; ++i) byName.push_back({TcdxName(i), i});
    std::sort(byName.begin(), byName.end());
    std::string want;
    for (int i = 1; i <= 5; ++i) want += " " + std::to_string(byName[std::size_t(i)].second);
    EXPECT_EQ(Lines(Script("order NAME;numbers " + std::to_string(byName[0].second) + " 5 keyfield=NAME")).at("numbers"),
              "0 asked=5 5 more" + want);
    // 20,000 numbers with an 8-byte key do not fit one reply: 16,371 are asked for.
    Script("open f " + data_ + "/pyfox.dbf type=2;order CODE");
    EXPECT_EQ(Lines(Script("numbers 1 20000 keyfield=CODE")).at("numbers").substr(0, 14), "0 asked=16371 ");
}

TEST_F(EngineCopy, AnAppendPositionsOnTheNewRecordThatDbfreadReads)
{
    const std::string path = Copy("app");
    const std::string out = Script("new|open t " + path + " type=1;append;write NAME APPENDED;crc;goto 1001;get NAME trim");
    EXPECT_EQ(Lines(out).at("append"), "0 1001 0 0 count=1001") << out;
    EXPECT_EQ(Lines(out).at("get"), "0 APPENDED|8");
    EXPECT_EQ(Lines(out).at("crc").substr(0, 2), "0 ");
    Script("close");
    EXPECT_EQ(Python("import dbfread\nt = list(dbfread.DBF('app.dbf'))\nprint(len(t), t[-1]['NAME'])\n"),
              "1001 APPENDED\n");
}

TEST_F(ClientEngineTable, ATableAndAnIndexCreatedThroughTheEngineAreReadByOthersAndWalkInKeyOrder)
{
    std::string out = Script("new|create t " + data_ +
                             "/made.dbf fields=NAME:C:10,AGE:N:3:0;append;write NAME ZULU;append;write NAME ALPHA;"
                             "append;write NAME MIKE;newindex " + data_ + "/made_name.ntx NAME NAME 10;order NAME;"
                             "walk 1 field=NAME;walk -1");
    const auto m = Lines(out);
    EXPECT_EQ(m.at("create"), "0 fields=2 1 1 1") << out << "an empty table: the phantom record";
    EXPECT_EQ(m.at("newindex"), "0 orders=1") << out;
    const auto lines = Split(out, '\n');
    std::vector<std::string> walks;
    for (const std::string &l : lines)
        if (l.compare(0, 5, "walk ") == 0 || l.compare(0, 5, "vals ") == 0) walks.push_back(l);
    ASSERT_EQ(walks.size(), 3u) << out;
    EXPECT_EQ(walks[0], "walk 0 2 3 1");
    EXPECT_EQ(walks[1], "vals ALPHA|MIKE|ZULU|");
    EXPECT_EQ(walks[2], "walk 0 1 3 2");
    Script("close");
    EXPECT_EQ(Python("import dbfread\nprint([(r['NAME'], r['AGE']) for r in dbfread.DBF('made.dbf')])\n"),
              "[('ZULU', None), ('ALPHA', None), ('MIKE', None)]\n");
}

} // namespace
