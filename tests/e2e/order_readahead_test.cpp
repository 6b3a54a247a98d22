// Skips of the client engine in index order answered from a run read
// ahead (JexTestTable scripts through the test seam, the real jex): the
// skip request in an order asks for the table's read-ahead capacity and the
// engine serves the next skips from the run without a request. Walks both
// ways in steps of 1, 3 and 7 with read-ahead 1, 10 and 100 meet the
// records python3-dbfread's rows sorted by key and record number give, on
// NTX files, CDX tags (with a condition) and descending orders the server
// built; a record another client changes, deletes or appends inside a run
// is read fresh, and a renamed key moves the walk; scopes and filters end a
// run where they end the order; BOF and EOF hold at both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "e2e/script_lines.h"
#include "support/server_process.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

std::vector<std::string> Split(const std::string &s, char c) { return SplitText(s, c); }
std::map<std::string, std::string> Lines(const std::string &text) { return LinesByWord(text); }

std::vector<std::uint32_t> Numbers(const std::string &line)
{
    std::vector<std::uint32_t> v;
    for (const std::string &w : Split(line, ' '))
        if (!w.empty()) v.push_back(std::uint32_t(std::stoul(w)));
    return v;
}

// An order of a fixture table: the script that opens the table and makes
// the order current, the file dbfread reads, the key and condition as
// Python over a row r, and whether the order reads backward.
struct OrderCase {
    const char *pszName;
    const char *pszOpen;   // @/ is the data folder
    const char *pszFile;
    const char *pszKey;
    const char *pszFor;
    bool bDescending;
};

const OrderCase kOrders[] = {
    {"CdxName", "open t @/tcdx.dbf type=2;ixorder NAME", "tcdx.dbf", "r['NAME']", "True", false},
    {"CdxAmountForOk", "open t @/tcdx.dbf type=2;ixorder AMT", "tcdx.dbf", "r['AMT']", "r['OK']", false},
    {"NtxName", "open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx", "tntx.dbf", "r['NAME']", "True", false},
    {"NtxDate", "open t @/tntx.dbf type=1;ixopen @/tntx_dt.ntx", "tntx.dbf", "r['DT']", "True", false},
    {"BuiltDescendingCdx",
     "open t @/rad.dbf type=2;ixbuild @/rad_name.cdx DNAME NAME 20 kind=3 opts=2;ixopen @/rad_name.cdx;ixorder DNAME",
     "rad.dbf", "r['NAME']", "True", true},
    // A number key the engine builds otherwise than the file holds it (the
    // runs' requests leave from the server's own place, not by the key).
    {"BuiltNtxNumber", "open t @/raq.dbf type=1;ixbuild @/raq_num.ntx NUM VAL(SUBSTR(NAME,2,5)) 10 kind=1;ixopen @/raq_num.ntx",
     "raq.dbf", "int(r['NAME'][1:6])", "True", false},
    {"BuiltDescendingNtx",
     "open t @/ran.dbf type=1;ixbuild @/ran_name.ntx NAME NAME 20 kind=1 opts=2;ixopen @/ran_name.ntx", "ran.dbf",
     "r['NAME']", "True", true},
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.pszName; }

class OrderReadAhead : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL,
                        {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"});
        // Copies for the orders the server builds (the fixtures stay as written).
        for (const char *base : {"rad", "ran", "raq"}) {
            const bool bCdx = std::string(base) == "rad";
            for (const char *ext : {".dbf", bCdx ? ".fpt" : ".dbt"})
                std::filesystem::copy_file(data_ + "/" + (bCdx ? "tcdx" : "tntx") + ext, data_ + "/" + base + ext,
                                           std::filesystem::copy_options::overwrite_existing);
        }
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }
    std::string Script(const std::string &script) { return ModuleServerTest::Script(script, nullptr, true); }
    using ModuleServerTest::ScriptOk;
    static std::string InData(std::string s)
    {
        for (std::size_t at = s.find("@/"); at != std::string::npos; at = s.find("@/", at)) s.replace(at, 1, data_);
        return s;
    }
    // The records of the order as dbfread reads the file: sorted by key and
    // record number (read backward for a descending order).
    static std::vector<std::uint32_t> Expected(const char *pszFile, const char *pszKey, const char *pszFor,
                                               bool bDescending, const char *pszExtra = "True")
    {
        const std::string py = std::string("import dbfread\nt = list(dbfread.DBF('") + pszFile +
                               "', load=True))\nrows = sorted((" + pszKey + ", i + 1) for i, r in enumerate(t) if (" +
                               pszFor + ") and (" + pszExtra + "))\n" + (bDescending ? "rows.reverse()\n" : "") +
                               "print(' '.join(str(n) for k, n in rows))\n";
        return Numbers(Python(py));
    }
    // Every k-th of the list from its start, or from its end when k < 0.
    static std::vector<std::uint32_t> Stride(std::vector<std::uint32_t> v, int k)
    {
        if (k < 0) std::reverse(v.begin(), v.end());
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < v.size(); i += std::size_t(k < 0 ? -k : k)) out.push_back(v[i]);
        return out;
    }
    // The records an ixwalk met, its code checked.
    static std::vector<std::uint32_t> Walked(const std::string &out)
    {
        const auto m = Lines(out);
        EXPECT_EQ(m.count("ixwalk"), 1u) << out.substr(0, 300);
        if (!m.count("ixwalk")) return {};
        const std::string &line = m.at("ixwalk");
        EXPECT_EQ(line.substr(0, 1), "0") << line.substr(0, 200);
        return Numbers(line.substr(1));
    }
    static std::uint64_t Requests(const std::string &out)
    {
        const auto m = Lines(out);
        return m.count("requests") ? std::stoull(m.at("requests")) : 0;
    }
    // A remote client changes record rec of the table at path with request
    // 20: edit gets the image (deletion flag first) and changes it.
    void RemoteWrite(const std::string &path, int iType, std::uint32_t rec, void (*edit)(Bytes &))
    {
        WireClient w(srv_->UdpPort());
        EXPECT_TRUE(ConnectTo(w, data_ + "/writer.dbf"));
        Reply r;
        std::uint16_t h = 0;
        // Shared, the table kind's locking, a DBF, its structural index opened
        // with it so that the writes keep the tags' keys.
        Bytes q = RequestHeader(87);
        PutLe16(q, 3, 1);
        q[7] = std::uint8_t(iType + 1);
        q[10] = iType == 2 ? 1 : 0;
        q[11] = 1;
        q[16] = 1;
        Bytes d(11, 0);
        d[0] = 'W';
        d.insert(d.end(), path.begin(), path.end());
        d.push_back(0);
        EXPECT_TRUE(w.Request(q, d, &r));
        EXPECT_EQ(r.status, 0u);
        if (r.status != 0 || r.header.size() < 16) return;
        h = GetLe16(r.header, 14);
        Bytes g = RequestHeader(19, h);
        PutLe32(g, 3, rec);
        EXPECT_TRUE(w.Request(g, {}, &r));
        EXPECT_EQ(r.status, 0u);
        Bytes img = r.data;
        edit(img);
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, rec);
        EXPECT_TRUE(w.Request(wh, img, &r));
        EXPECT_EQ(r.status, 0u);
        w.Request(RequestHeader(3, h), {}, &r);
        w.Disconnect();
    }
    // A script of another client's engine on a connection of its own (its
    // writes keep the structural index's keys); every answer reports 0.
    std::string Other(const std::string &script)
    {
        WireClient w(srv_->UdpPort());
        EXPECT_TRUE(ConnectTo(w, data_ + "/writer.dbf"));
        Reply r;
        EXPECT_TRUE(RunTestEntry(w, "kdl_tables_of", "writer|end|" + script + ";close", &r)) << srv_->Stderr();
        EXPECT_EQ(r.status, 0u);
        const std::string out = r.data.size() >= 4 ? std::string(r.data.begin() + 4, r.data.end()) : "";
        for (const std::string &l : Split(out, '\n')) {
            const auto sp = l.find(' ');
            EXPECT_TRUE(sp != std::string::npos && l.compare(sp + 1, 1, "0") == 0) << l << " in " << script;
        }
        w.Disconnect();
        return out;
    }
    // A fresh copy of tcdx (table, memo, structural index) this test may change.
    std::string CopyCdx(const std::string &base)
    {
        for (const char *ext : {".dbf", ".fpt", ".cdx"})
            std::filesystem::copy_file(data_ + "/tcdx" + ext, data_ + "/" + base + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        return data_ + "/" + base + ".dbf";
    }
};

class OrderWalks : public OrderReadAhead, public testing::WithParamInterface<OrderCase> {};

TEST_P(OrderWalks, MeetDbfreadsSortedRowsBothWaysInStepsWithEveryReadAhead)
{
    const OrderCase &c = GetParam();
    const std::vector<std::uint32_t> want = Expected(c.pszFile, c.pszKey, c.pszFor, c.bDescending);
    ASSERT_FALSE(want.empty());
    ScriptOk("new|" + InData(c.pszOpen));
    for (const int ra : {1, 10, 100}) {
        for (const int step : {1, 3, 7, -1, -3, -7}) {
            const std::string out = Script("ra " + std::to_string(ra) + ";ixwalk " + std::to_string(step));
            EXPECT_EQ(Walked(out), Stride(want, step)) << c.pszName << " step " << step << " read-ahead " << ra;
            // A walk ends past the end it went to: EOF forward, BOF back.
            EXPECT_EQ(Lines(out).at("end"), step > 0 ? "1001 0 1" : "0 1 0") << out.substr(out.rfind("end"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderWalks, testing::ValuesIn(kOrders),
                         [](const auto &i) { return std::string(i.param.pszName); });

// Past either end and back: each end answers as the order's first or last
// record, with a run held or not.
TEST_F(OrderReadAhead, BofAndEofAtBothEndsWithARunHeld)
{
    const std::vector<std::uint32_t> want = Expected("tcdx.dbf", "r['NAME']", "True", false);
    ASSERT_GE(want.size(), 10u);
    const std::string first = std::to_string(want.front()), last = std::to_string(want.back());
    const std::string out = Script("new|" + InData("open t @/tcdx.dbf type=2;ixorder NAME") +
                                   ";ra 100;ixtop;ixskip -1;ixskip 1;ixskip -1;ixskip -1;ixskip 1;ixbottom;ixskip 1;"
                                   "ixskip -1;ixskip 1;ixskip 1;ixskip -1;ixbottom;ixskip -3;ixskip 5");
    std::vector<std::string> pos;
    for (const std::string &l : Split(out, '\n'))
        if (l.compare(0, 4, "pos ") == 0) pos.push_back(l.substr(4));
    const std::vector<std::string> expect = {
        "0 " + first + " 0 0", "0 0 1 0", "0 " + first + " 0 0", "0 0 1 0", "0 0 1 0", "0 " + first + " 0 0",
        "0 " + last + " 0 0",  "0 1001 0 1", "0 " + last + " 0 0", "0 1001 0 1", "0 1001 0 1", "0 " + last + " 0 0",
        "0 " + last + " 0 0",  "0 " + std::to_string(want[want.size() - 4]) + " 0 0", "0 1001 0 1",
    };
    EXPECT_EQ(pos, expect) << out;
}

// The run answers skips without a request, in both directions and in
// steps of several records; past the run the server answers again.
TEST_F(OrderReadAhead, SkipsInsideTheRunSendNothing)
{
    const std::vector<std::uint32_t> want = Expected("tntx.dbf", "r['NAME']", "True", false);
    ASSERT_GE(want.size(), 60u);
    const std::uint64_t before =
        Requests(Script("new|" + InData("open t @/tntx.dbf type=1;ixopen @/tntx_name.ntx") + ";ra 40;ixtop;ixskip 1;requests"));
    const std::string out = Script("ixskip 1;ixskip 5;ixskip -2;ixskip 30;ixskip -34;requests");
    EXPECT_EQ(Requests(out), before) << out;
    std::vector<std::string> pos;
    for (const std::string &l : Split(out, '\n'))
        if (l.compare(0, 4, "pos ") == 0) pos.push_back(l.substr(4));
    const std::vector<std::string> expect = {"0 " + std::to_string(want[2]) + " 0 0",
                                             "0 " + std::to_string(want[7]) + " 0 0",
                                             "0 " + std::to_string(want[5]) + " 0 0",
                                             "0 " + std::to_string(want[35]) + " 0 0",
                                             "0 " + std::to_string(want[1]) + " 0 0"};
    EXPECT_EQ(pos, expect);
    // Before the run's first record and past its last the server answers.
    std::string more = Script("ixskip -1;requests");
    EXPECT_EQ(Lines(more).at("pos"), "0 " + std::to_string(want[0]) + " 0 0");
    EXPECT_GT(Requests(more), before);
    more = Script("ixskip 45;requests;ixskip 1");
    EXPECT_EQ(Split(more, '\n').at(0), "pos 0 " + std::to_string(want[45]) + " 0 0");
    EXPECT_EQ(Lines(more).at("pos"), "0 " + std::to_string(want[46]) + " 0 0");
}

// Another client's change of a record the run holds: the next skip reads it
// fresh, a key renamed past the run moves the walk, a deletion shows, and
// an appended record with a key inside the run is met.
TEST_F(OrderReadAhead, ARecordAnotherClientChangesInsideTheRunIsReadFresh)
{
    const std::string path = CopyCdx("rafresh");
    std::vector<std::uint32_t> want = Expected("rafresh.dbf", "r['NAME']", "True", false);
    ASSERT_GE(want.size(), 20u);
    Script("new|open t " + path + " type=2;ixorder NAME;ra 100;ixtop;ixskip 1");
    // The amount of the order's 4th record changes; the walk reaches it.
    RemoteWrite(path, 2, want[3], [](Bytes &img) {
        const std::string amt = "  424242.0";
        std::copy(amt.begin(), amt.end(), img.begin() + 21);
    });
    std::string out = Script("ixskip 1;ixskip 1;get AMT trim");
    EXPECT_EQ(Lines(out).at("pos"), "0 " + std::to_string(want[3]) + " 0 0") << out;
    EXPECT_EQ(Lines(out).at("get").substr(0, 10), "0 424242.0") << out;
    // The 6th is renamed to the end of the order: the walk passes it by and
    // meets it last.
    const std::string open = "open w " + path + " type=2;";
    const std::string other = Other(open + "goto " + std::to_string(want[5]) + ";set NAME string ZZZZZZ;flush");
    // (The driver's current table goes with the other client's close.)
    out = Script("use t;ixorder NAME;ixskip 1;ixskip 1");
    EXPECT_NE(out.find("pos"), std::string::npos) << out << " after " << other;
    std::vector<std::string> pos;
    for (const std::string &l : Split(out, '\n'))
        if (l.compare(0, 4, "pos ") == 0) pos.push_back(l.substr(4));
    EXPECT_EQ(pos, (std::vector<std::string>{"0 " + std::to_string(want[4]) + " 0 0",
                                             "0 " + std::to_string(want[6]) + " 0 0"}));
    EXPECT_EQ(Lines(Script("use t;ixorder NAME;ixbottom")).at("pos"), "0 " + std::to_string(want[5]) + " 0 0");
    // A record appended with a key right after the 12th's (the names are
    // unique) is met between the 12th and the 13th.
    want = Expected("rafresh.dbf", "r['NAME']", "True", false);
    Script("ixtop;ixskip 9");
    const std::string py = "import dbfread\nt = list(dbfread.DBF('rafresh.dbf', load=True))\n"
                           "print(t[" + std::to_string(want[11] - 1) + "]['NAME'])\n";
    Other(open + "appendrec;set NAME string " + Split(Python(py), '\n').at(0) + "A;flush");
    out = Script("use t;ixorder NAME;ixskip 1;ixskip 1;ixskip 1");
    pos.clear();
    for (const std::string &l : Split(out, '\n'))
        if (l.compare(0, 4, "pos ") == 0) pos.push_back(l.substr(4));
    EXPECT_EQ(pos, (std::vector<std::string>{"0 " + std::to_string(want[10]) + " 0 0",
                                             "0 " + std::to_string(want[11]) + " 0 0", "0 1001 0 0"}));
    // The whole order as dbfread reads the changed file.
    EXPECT_EQ(Walked(Script("ixwalk 1")), Expected("rafresh.dbf", "r['NAME']", "True", false));
    // The 10th of the order as it now is gets deleted while the run holds it.
    want = Expected("rafresh.dbf", "r['NAME']", "True", false);
    Script("ixtop;ixskip 8");
    Other(open + "goto " + std::to_string(want[9]) + ";delete;flush");
    out = Script("use t;ixorder NAME;ixskip 1;deleted");
    EXPECT_EQ(Lines(out).at("pos"), "0 " + std::to_string(want[9]) + " 0 0");
    EXPECT_EQ(Lines(out).at("deleted"), "0 1");
}

// Scopes and filters end a run where they end the order: a walk with a run
// of 100 meets the records of the scope or the filter only, and its ends.
TEST_F(OrderReadAhead, ScopesAndFiltersEndTheWalkInsideARun)
{
    const std::string open = "new|" + InData("open t @/tcdx.dbf type=2;ixorder NAME") + ";ra 100;";
    const std::vector<std::uint32_t> scoped =
        Expected("tcdx.dbf", "r['NAME']", "True", false, "'N003' <= r['NAME'][:4] <= 'N005'");
    ASSERT_GT(scoped.size(), 10u);
    for (const int step : {1, 3, -1, -7}) {
        const std::string out = Script(open + "ixscope 1 t:N003;ixscope 2 t:N005;ixwalk " + std::to_string(step));
        EXPECT_EQ(Walked(out), Stride(scoped, step)) << "scope step " << step;
        EXPECT_EQ(Lines(out).at("end"), step > 0 ? "1001 0 1" : "0 1 0") << "scope step " << step;
    }
    const std::vector<std::uint32_t> filtered = Expected("tcdx.dbf", "r['NAME']", "True", false, "r['AMT'] > 100");
    ASSERT_GT(filtered.size(), 10u);
    for (const int step : {1, 3, -1, -7}) {
        const std::string out = Script(open + "filter AMT > 100;ixwalk " + std::to_string(step));
        EXPECT_EQ(Walked(out), Stride(filtered, step)) << "filter step " << step;
    }
}

} // namespace
