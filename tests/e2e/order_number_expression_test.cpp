// Orders on expressions whose result is a number (VAL of a character
// column, arithmetic on a number column, negative numbers, decimals) or a
// date (kept as a number on CDX), and on STR of a number, on NTX files, CDX tags and compact IDX files, with the
// keys written by the server's build and by the client engine (a custom
// order that gets every record's key from the engine). For each order:
// - the stored keys are the keys other programs read and write: the Perl
//   XBase reader decodes a CDX tag's number keys to the expression's value
//   (so the trailing bytes a leaf leaves out are zeros), and an NTX number
//   key is the value's text right-aligned to the key length, leading blanks
//   as zeros and a negative number's digits complemented, as for a number
//   column;
// - the engine's key of a record reached by a go-to is that stored key, its
//   keys along the order ascend, a go-to then a skip (which sends the key of
//   the record left) lands where python3-dbfread's rows sorted by value and
//   record number say, and a seek of a record's value finds it.
// Orders the engine creates through the export, with records it rewrites,
// keep those keys too. An NTX file written with the older left-aligned
// number keys gets right-aligned ones from a reindex. A skip from a key the
// order does not hold answers 9022: the engine keeps its record count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/module_fixture.h"
#include "e2e/order_key_readers.h"
#include "e2e/script_lines.h"
#include "support/python_session.h"

using namespace jextest;

namespace {

struct ExprCase {
    const char *pszName;
    bool bNtx;
    bool bEngine;           // keys added by the engine to a custom order
    const char *pszKey;     // the key expression
    const char *pszLength;  // the key length asked for
    int iDecimals;          // NTX key decimals
    const char *pszPython;  // the value over a dbfread row r
    bool bNumber;           // the key is a number (else text)
    bool bIdx = false;      // a compact IDX file (else a CDX tag, unless NTX)
};

// The values: NAME = "N" + five digits, AMT = record * 1.25 (1.25 .. 1250).
constexpr const char *kVal = "VAL(SUBSTR(NAME,2,5))";
constexpr const char *kValPy = "float(int(r['NAME'][1:6]))";
constexpr const char *kNeg = "VAL(SUBSTR(NAME,2,5))-500";
constexpr const char *kNegPy = "float(int(r['NAME'][1:6]) - 500)";
constexpr const char *kArith = "AMT*2-1000";
constexpr const char *kArithPy = "float(r['AMT']) * 2 - 1000";
constexpr const char *kShift = "AMT-600";
constexpr const char *kShiftPy = "float(r['AMT']) - 600";
constexpr const char *kThird = "0-AMT/3";
constexpr const char *kThirdPy = "-float(r['AMT']) / 3";
// A date is kept as its Julian day number (0001-01-01 is day 1721426).
constexpr const char *kDate = "DT+30";
constexpr const char *kDatePy = "float(r['DT'].toordinal() + 1721425 + 30)";
constexpr const char *kStr = "STR(AMT-600,10,2)";
constexpr const char *kStrPy = "'%10.2f' % (float(r['AMT']) - 600)";

const ExprCase kCases[] = {
    {"NtxValWiderKey", true, false, kVal, "10", 0, kValPy, true},
    {"NtxValNegative", true, false, kNeg, "8", 0, kNegPy, true},
    {"NtxArithmeticDecimals", true, false, kArith, "12", 2, kArithPy, true},
    {"NtxNegativeDecimals", true, false, kShift, "10", 2, kShiftPy, true},
    {"NtxStr", true, false, kStr, "10", 0, kStrPy, false},
    {"CdxVal", false, false, kVal, "8", 0, kValPy, true},
    {"CdxValNegative", false, false, kNeg, "8", 0, kNegPy, true},
    {"CdxArithmetic", false, false, kArith, "8", 0, kArithPy, true},
    {"CdxNegativeDecimals", false, false, kThird, "8", 0, kThirdPy, true},
    {"CdxStr", false, false, kStr, "10", 0, kStrPy, false},
    {"CdxDate", false, false, kDate, "8", 0, kDatePy, true},
    {"CdxEngineVal", false, true, kVal, "8", 0, kValPy, true},
    {"IdxVal", false, false, kVal, "8", 0, kValPy, true, true},
    {"IdxNegativeDecimals", false, false, kThird, "8", 0, kThirdPy, true, true},
    {"CdxEngineNegativeDecimals", false, true, kThird, "8", 0, kThirdPy, true},
};

void PrintTo(const ExprCase &c, std::ostream *os) { *os << c.pszName; }

// The NTX key text of a number: right-aligned to the key length, leading
// blanks as zeros; a negative number's sign and what is left of it become
// commas and its digits are complemented (92 - character).
const char kNtxText[] = R"(def ntx(v, w, d):
    t = ('%*.*f' % (w, d, v)).replace(' ', '0')
    if '-' in t:
        i = t.index('-')
        t = ',' * (i + 1) + ''.join(c if c == '.' else chr(92 - ord(c)) for c in t[i + 1:])
    return t
)";

class OrderNumberExpression : public ModuleServerTest, public testing::WithParamInterface<ExprCase> {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt", "tcdx.dbf", "tcdx.fpt"});
        if (data_.empty()) return;
        std::ofstream(data_ + "/ntxkeys.py") << kNtxKeyReader;
    }
    void TearDown() override
    {
        Script("end|", nullptr, true);
        ModuleServerTest::TearDown();
    }
    static std::string Base(const ExprCase &c) { return std::string("e") + c.pszName; }
    static std::string IndexFile(const ExprCase &c)
    {
        return data_ + "/" + Base(c) + (c.bNtx ? ".ntx" : c.bIdx ? ".idx" : "x.cdx");
    }
    // A copy of the fixture table with one order on the key: the script that
    // builds it and opens it with the order current.
    static std::string Prepare(const ExprCase &c)
    {
        const char *from = c.bNtx ? "tntx" : "tcdx";
        for (const char *ext : {".dbf", c.bNtx ? ".dbt" : ".fpt"})
            std::filesystem::copy_file(data_ + "/" + from + ext, data_ + "/" + Base(c) + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        const std::string file = IndexFile(c);
        std::string s = std::string("new|open t ") + data_ + "/" + Base(c) + ".dbf type=" + (c.bNtx ? "1" : "2") +
                        ";ixbuild " + file + " K " + c.pszKey + " " + c.pszLength +
                        " kind=" + (c.bNtx ? "1" : c.bIdx ? "4" : "3") +
                        " dec=" + std::to_string(c.iDecimals) + (c.bEngine ? " opts=16" : "") + ";ixopen " + file;
        if (!c.bNtx && !c.bIdx) s += ";ixorder K";
        return s;
    }
    // Per record (dbfread's rows): its place in the order's sequence, the
    // value, and as hex the key text other writers store (a number's NTX
    // key text, a text key as it is).
    struct Model {
        std::vector<std::uint32_t> order;
        std::map<std::uint32_t, double> value;
        std::map<std::uint32_t, std::string> ntxHex;
    };
    static Model Rows(const ExprCase &c)
    {
        const std::string py = std::string(kNtxText) + "import dbfread\nt = list(dbfread.DBF('" + Base(c) +
                               ".dbf', load=True))\nkeys = [(" + c.pszPython + ") for r in t]\n" +
                               "rows = sorted((k, i + 1) for i, k in enumerate(keys))\n" +
                               "print(' '.join(str(n) for k, n in rows))\n" +
                               "print(' '.join('%d:%.17g' % (i + 1, k) for i, k in enumerate(keys) if " +
                               (c.bNumber ? "True" : "False") + "))\n" +
                               "print(' '.join('%d:%s' % (i + 1, (ntx(k, " + c.pszLength + ", " +
                               std::to_string(c.iDecimals) + ") if " + (c.bNumber ? "True" : "False") +
                               " else k).encode().hex()) for i, k in enumerate(keys)))\n";
        Model m;
        std::istringstream in(Python(py));
        std::string l;
        std::getline(in, l);
        std::istringstream first(l);
        for (std::uint32_t n; first >> n;) m.order.push_back(n);
        std::getline(in, l);
        for (const auto &[r, v] : RecordPairs(l)) m.value[r] = std::stod(v);
        std::getline(in, l);
        m.ntxHex = RecordPairs(l);
        return m;
    }
};

TEST_P(OrderNumberExpression, StoredKeysAreTheValuesAndTheEngineFindsThem)
{
    const ExprCase &c = GetParam();
    const std::string opened = Script(Prepare(c) + ";ixinfo", nullptr, true);
    ASSERT_EQ(opened.find("ixbuild 0"), opened.find("ixbuild")) << opened;
    const Model m = Rows(c);
    ASSERT_EQ(m.order.size(), 1000u);
    if (c.bEngine) {
        std::string add;
        for (std::uint32_t r = 1; r <= 1000; ++r) add += (r > 1 ? ";goto " : "goto ") + std::to_string(r) + ";ixaddkey";
        const std::string out = Script(add);
        EXPECT_EQ(out.find("addkey 0"), out.find("addkey")) << out.substr(0, 300);
        std::size_t ulAdded = 0;
        for (std::size_t at = out.find("addkey 0"); at != std::string::npos; at = out.find("addkey 0", at + 1))
            ++ulAdded;
        ASSERT_EQ(ulAdded, 1000u) << out.substr(0, 300);
    }
    // The stored keys as the outside readers see them.
    std::map<std::uint32_t, std::string> stored;
    if (c.bNtx) {
        stored = RecordPairs(
            Python("import runpy, sys\nsys.argv = ['', '" + Base(c) + ".ntx']\nrunpy.run_path('ntxkeys.py')\n"));
        ASSERT_EQ(stored.size(), 1000u);
        for (std::uint32_t r = 1; r <= 1000; ++r) {
            EXPECT_EQ(stored[r], m.ntxHex.at(r)) << c.pszName << " record " << r;
        }
        // The Perl reader turns the number keys (negative ones complemented)
        // back into the values.
        if (c.bNumber) {
            const auto decoded = PerlTagKeys(IndexFile(c), nullptr, true);
            ASSERT_EQ(decoded.size(), 1000u);
            for (const auto &[r, v] : decoded) {
                EXPECT_NEAR(std::stod(v), m.value.at(r), 1e-9) << c.pszName << " record " << r;
            }
        }
    } else {
        const char *pszTag = c.bIdx ? nullptr : "K";
        stored = PerlTagKeys(IndexFile(c), pszTag);
        ASSERT_EQ(stored.size(), 1000u);
        if (c.bNumber) {
            const auto decoded = PerlTagKeys(IndexFile(c), pszTag, true);
            ASSERT_EQ(decoded.size(), 1000u);
            for (const auto &[r, v] : decoded) {
                EXPECT_EQ(std::stod(v), m.value.at(r)) << c.pszName << " record " << r;
            }
        } else {
            for (std::uint32_t r = 1; r <= 1000; ++r) {
                EXPECT_EQ(TrimmedKeyHex(stored[r]), TrimmedKeyHex(m.ntxHex.at(r))) << c.pszName << " record " << r;
            }
        }
    }
    // The engine's keys along the whole order ascend.
    const auto walked = LinesByWord(Script("ixkeys"));
    ASSERT_EQ(walked.count("ixkeys"), 1u);
    ASSERT_EQ(walked.at("ixkeys").substr(0, 1), "0") << walked.at("ixkeys").substr(0, 200);
    std::vector<std::string> seq;
    {
        std::istringstream in(walked.at("ixkeys").substr(1));
        for (std::string w; in >> w;) seq.push_back(w);
    }
    ASSERT_EQ(seq.size(), 1000u);
    for (std::size_t i = 1; i < seq.size(); ++i) {
        const std::string a = seq[i - 1].substr(seq[i - 1].find(':') + 1), b = seq[i].substr(seq[i].find(':') + 1);
        EXPECT_LE(a, b) << c.pszName << " at " << i << ": " << seq[i - 1] << " then " << seq[i];
    }
    // A go-to then a skip, from a seeded sample of places and both ends.
    std::mt19937 rng(20261220u);
    std::vector<std::size_t> sample{0, m.order.size() - 1};
    for (int i = 0; i < 40; ++i) sample.push_back(rng() % m.order.size());
    for (const std::size_t at : sample) {
        const std::uint32_t rec = m.order[at];
        const std::string out = Script("goto " + std::to_string(rec) + ";ixkey;ixskip 1");
        const auto l = LinesByWord(out);
        ASSERT_EQ(l.count("key"), 1u) << out;
        const std::string key = l.at("key").substr(2, l.at("key").find(' ', 2) - 2);
        // A CDX leaf keeps a key without its trailing pad bytes.
        EXPECT_EQ(c.bNtx ? key : TrimmedKeyHex(key), c.bNtx ? stored[rec] : TrimmedKeyHex(stored[rec]))
            << c.pszName << " record " << rec;
        const std::string next = at + 1 < m.order.size() ? std::to_string(m.order[at + 1]) + " 0 0" : "1001 0 1";
        EXPECT_EQ(l.at("pos"), "0 " + next) << c.pszName << " skip from record " << rec << ": " << out;
        // A seek of the value converts it to the order's key form: it finds
        // the record (every value here is one record's).
        if (c.bNumber) {
            char ac[40];
            std::snprintf(ac, sizeof ac, "%.17g", m.value.at(rec));
            const auto s = LinesByWord(Script(std::string("ixseek d:") + ac));
            EXPECT_EQ(s.count("seek") ? s.at("seek") : "", "0 1 " + std::to_string(rec) + " 0 0")
                << c.pszName << " seek of " << ac;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, OrderNumberExpression, testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// The fixture's structural CDX: tag AMT holds only the records with OK true
// (the even ones). A skip from an odd record sends a key the tag does not
// hold: the server enters the tag where that key would stand and answers
// the next record the tag holds (python3-dbfread's rows, sorted by AMT and
// record number, say which), and the engine still counts the table's 1000
// records, so past the end is record 1001.
class SkipKeyNotFound : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}); }
    void TearDown() override
    {
        Script("end|", nullptr, true);
        ModuleServerTest::TearDown();
    }
};

TEST_F(SkipKeyNotFound, TheEngineKeepsItsRecordCount)
{
    // The record after each odd record's place in the tag (1001: past the end).
    const std::string model = RunPythonInSession(data_, R"(
import dbfread
rows = list(dbfread.DBF('tcdx.dbf', load=True))
held = sorted((r['AMT'], i + 1) for i, r in enumerate(rows) if r['OK'])
for rec in (1, 3, 999):
    place = (rows[rec - 1]['AMT'], rec)
    after = [n for k, n in held if (k, n) > place]
    print(rec, after[0] if after else 1001)
)");
    std::map<std::string, std::string> next;
    std::istringstream in(model);
    for (std::string rec, to; in >> rec >> to;) next[rec] = to;
    ASSERT_EQ(next.size(), 3u) << model;
    ASSERT_EQ(LinesByWord(Script("new|open t " + data_ + "/tcdx.dbf type=2;ixorder AMT")).at("ixorder"), "0 AMT");
    for (const char *rec : {"1", "3", "999"}) {
        const std::string out = Script(std::string("goto ") + rec + ";ixskip 1");
        const std::string to = next[rec];
        EXPECT_NE(out.find("pos 0 " + to + (to == "1001" ? " 0 1" : " 0 0")), std::string::npos)
            << "skip from record " << rec << ": " << out;
        EXPECT_EQ(LinesByWord(Script("goto 5000")).at("pos"), "0 1001 0 1") << "after the skip from record " << rec;
    }
}

} // namespace

namespace {

// Orders the client engine creates (the index-creation export: the engine
// picks the key length and an NTX order's decimals from the current record)
// on number expressions, then records the engine writes with new values, so
// that the engine's own keys replace theirs. The stored keys are still the
// values as the outside readers take them, and a go-to then a skip lands
// where the rows sorted by value say.
struct EngineCase {
    const char *pszName;
    bool bNtx;
    const char *pszKey;
    const char *pszPython;   // the value over a dbfread row r
};

const EngineCase kEngineCases[] = {
    {"NtxValNegative", true, kNeg, kNegPy},
    {"NtxArithmeticDecimals", true, kArith, kArithPy},
    {"CdxValNegative", false, kNeg, kNegPy},
    {"CdxNegativeDecimals", false, kThird, kThirdPy},
};

void PrintTo(const EngineCase &c, std::ostream *os) { *os << c.pszName; }

class EngineNumberExpression : public ModuleServerTest, public testing::WithParamInterface<EngineCase> {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL, {"tntx.dbf", "tntx.dbt", "tcdx.dbf", "tcdx.fpt"});
        if (data_.empty()) return;
        std::ofstream(data_ + "/ntxkeys.py") << kNtxKeyReader;
    }
};

TEST_P(EngineNumberExpression, TheEnginesKeysAreTheValues)
{
    const EngineCase &c = GetParam();
    const std::string base = std::string("g") + c.pszName;
    for (const char *ext : {".dbf", c.bNtx ? ".dbt" : ".fpt"})
        std::filesystem::copy_file(data_ + "/" + (c.bNtx ? "tntx" : "tcdx") + ext, data_ + "/" + base + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string file = data_ + "/" + base + (c.bNtx ? ".ntx" : "x.cdx");
    // The model: the rows with the values the engine writes below (every
    // seventh record a name five digits above the others and a negative
    // amount), the order's sequence and each record's value.
    const std::string rows = "import dbfread\nt = list(dbfread.DBF('" + base + ".dbf', load=True))\n"
                             "for i, r in enumerate(t):\n"
                             "    if (i + 1) % 7 == 0:\n"
                             "        r['NAME'] = 'N%05d' % (1001 + i)\n"
                             "        r['AMT'] = -0.5 * (i + 1)\n"
                             "keys = [(" + std::string(c.pszPython) + ") for r in t]\n";
    std::istringstream in(Python(rows + "print(' '.join(str(n) for k, n in sorted((k, i + 1) for i, k in "
                                        "enumerate(keys))))\nprint(' '.join('%d:%.17g' % (i + 1, k) for i, k in "
                                        "enumerate(keys)))\n"));
    std::string lOrder, lValues;
    std::getline(in, lOrder);
    std::getline(in, lValues);
    std::vector<std::uint32_t> order;
    {
        std::istringstream o(lOrder);
        for (std::uint32_t n; o >> n;) order.push_back(n);
    }
    ASSERT_EQ(order.size(), 1000u);
    const auto values = RecordPairs(lValues);
    // The engine creates the order, writes the records, then goes to a
    // seeded sample of places (and the first) and skips from each.
    std::string script = "JexConnect s:" + data_ + "/client.dbf o:C\nJexOpenTable $C s:" + data_ + "/" + base +
                         ".dbf s:T i:" + (c.bNtx ? "1" : "2") + " i:1 i:0 i:1 i:1 o:T\nJexCreateIndex $T s:" + file +
                         " s:K s:" + c.pszKey + " n n i:" + (c.bNtx ? "0" : "2") + " o:X\n";
    std::size_t ulSetup = 3;
    for (int r = 7; r <= 1000; r += 7) {
        char ac[16];
        std::snprintf(ac, sizeof ac, "N%05d", 1000 + r);
        script += "JexGotoRecord $T i:" + std::to_string(r) + "\nJexSetString $T s:NAME s:" + ac + " i:6\n" +
                  "JexSetDouble $T s:AMT d:" + std::to_string(-0.5 * r) + "\nJexWriteRecord $T\n";
        ulSetup += 4;
    }
    std::mt19937 rng(20261221u);
    std::vector<std::size_t> sample{0};
    for (int i = 0; i < 40; ++i) sample.push_back(rng() % (order.size() - 1));
    for (const std::size_t at : sample)
        script += "JexGotoRecord $T i:" + std::to_string(order[at]) + "\nJexSkip $X i:1\nJexGetRecordNum $T i:2 w:0\n";
    script += "JexCloseTable $T\nJexDisconnect $C\n";
    const std::vector<ApiAnswer> a = RunApiScript(*c_, script);
    ASSERT_EQ(a.size(), ulSetup + 3 * sample.size() + 2);
    for (std::size_t i = 0; i < ulSetup; ++i) {
        ASSERT_EQ(a[i].rc, 0u) << i << ": " << a[i].line;
    }
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const ApiAnswer &skip = a[ulSetup + 3 * i + 1], &num = a[ulSetup + 3 * i + 2];
        EXPECT_EQ(skip.rc, 0u) << c.pszName << " skip from record " << order[sample[i]] << ": " << skip.line;
        ASSERT_FALSE(num.outs.empty()) << num.line;
        EXPECT_EQ(num.outs.back(), std::to_string(order[sample[i] + 1]))
            << c.pszName << " skip from record " << order[sample[i]];
    }
    // The stored keys: NTX key text at the header's key length and
    // decimals, a CDX tag's numbers as the Perl reader decodes them.
    if (c.bNtx) {
        const auto stored = RecordPairs(Python("import runpy, sys\nsys.argv = ['', '" + base +
                                               ".ntx']\nrunpy.run_path('ntxkeys.py')\n"));
        const auto expected = RecordPairs(Python(
            std::string(kNtxText) + rows + "import struct\nh = open('" + base + ".ntx', 'rb').read()\n" +
            "w, d = struct.unpack_from('<HH', h, 14)\n" +
            "print(' '.join('%d:%s' % (i + 1, ntx(k, w, d).encode().hex()) for i, k in enumerate(keys)))\n"));
        ASSERT_EQ(stored.size(), 1000u);
        EXPECT_EQ(stored, expected);
    } else {
        const auto decoded = PerlTagKeys(file, "K", true);
        ASSERT_EQ(decoded.size(), 1000u);
        for (const auto &[r, v] : decoded) {
            EXPECT_EQ(std::stod(v), std::stod(values.at(r))) << c.pszName << " record " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, EngineNumberExpression, testing::ValuesIn(kEngineCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace

namespace {

// An NTX file an older server wrote on VAL(...) with a key longer than the
// value: each key the value's five digits then blanks. The engine's keys
// (right-aligned) are not that file's, so its keys are made again by a
// reindex, which writes the right-aligned form.
class OldNtxNumberKeys : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt"});
        if (data_.empty()) return;
        std::ofstream(data_ + "/ntxkeys.py") << kNtxKeyReader;
    }
    void TearDown() override
    {
        Script("end|", nullptr, true);
        ModuleServerTest::TearDown();
    }
};

// Rewrites every key of an NTX file in place: its last five characters,
// then blanks (the order of the keys stays, all values being five digits).
const std::string kOldForm = std::string(kNtxWalk) + R"(def old(at, rec):
    b[at:at + klen] = bytes(b[at + klen - 5:at + klen]) + b' ' * (klen - 5)
walk(root, old)
open(sys.argv[1], 'wb').write(b)
)";

TEST_F(OldNtxNumberKeys, AReindexWritesTheRightAlignedKeys)
{
    for (const char *ext : {".dbf", ".dbt"})
        std::filesystem::copy_file(data_ + "/tntx" + ext, data_ + "/old" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string file = data_ + "/old.ntx";
    const std::string built = Script("new|open t " + data_ + "/old.dbf type=1;ixbuild " + file + " K " + kVal +
                                     " 10 kind=1;close", nullptr, true);
    ASSERT_NE(built.find("ixbuild 0"), std::string::npos) << built;
    std::ofstream(data_ + "/oldform.py") << kOldForm;
    Python("import runpy, sys\nsys.argv = ['', 'old.ntx']\nrunpy.run_path('oldform.py')\n");
    auto stored = [&] {
        return RecordPairs(Python("import runpy, sys\nsys.argv = ['', 'old.ntx']\nrunpy.run_path('ntxkeys.py')\n"));
    };
    // Record 1's name is N00919: the old key "00919" and five blanks.
    ASSERT_EQ(stored().at(1), "30303931392020202020");
    const std::string out =
        Script("new|open t " + data_ + "/old.dbf type=1;ixopen " + file + ";reindex;goto 1;ixkey;ixskip 1");
    const auto l = LinesByWord(out);
    ASSERT_EQ(l.count("reindex"), 1u) << out;
    EXPECT_EQ(l.at("reindex").substr(0, 1), "0") << out;
    // The value after 919 is 920, record 680's.
    EXPECT_EQ(l.at("key").substr(0, 22), "0 30303030303030393139") << out;
    EXPECT_EQ(l.at("pos"), "0 680 0 0") << out;
    const auto after = stored();
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_EQ(after.at(1), "30303030303030393139");
}

} // namespace
