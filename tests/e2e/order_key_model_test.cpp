// The keys the client engine builds for the records of an order are the
// keys the index file holds (the real jex, JexTestTable scripts through the
// test seam). Orders the server built on NTX files and CDX tags over
// character, number (a column, with and without key decimals, and an
// expression whose text is shorter than the key), date and logical keys:
// the engine's key of records reached by a go-to (a seeded random sample)
// is byte for byte the stored key a small Python reader of the NTX pages or
// the Perl XBase reader of the CDX tag gives; its keys along the whole order
// are in the file's order; and a go-to then a skip, which sends the
// engine's key of the record it left, lands on the record after it in the
// order python3-dbfread's rows sorted by key and record number give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"
#include "e2e/order_key_readers.h"
#include "e2e/script_lines.h"

using namespace jextest;

namespace {

struct KeyCase {
    const char *pszName;
    bool bNtx;
    const char *pszKey;     // the key expression
    const char *pszLength;  // the key length asked for
    const char *pszPython;  // the key over a dbfread row r, for the order of records
    const char *pszBuild = "";   // more words of the build
};

const KeyCase kKeys[] = {
    {"NtxCharacter", true, "NAME", "20", "r['NAME']"},
    {"NtxNumberShorterThanKey", true, "VAL(SUBSTR(NAME,2,5))", "10", "int(r['NAME'][1:6])"},
    // Without decimals in the header the file holds whole numbers: 391.25
    // and 391 are one key, so the order of such records is the record order.
    {"NtxNumberColumnNoDecimals", true, "AMT", "10", "(1 if r['AMT'] >= 0 else -1) * int(abs(r['AMT']) + 0.5)"},
    {"NtxNumberColumnDecimals", true, "AMT", "10", "r['AMT']", " dec=2"},
    {"NtxDate", true, "DT", "8", "r['DT']"},
    {"NtxLogical", true, "OK", "1", "r['OK']"},
    {"CdxCharacter", false, "NAME", "20", "r['NAME']"},
    {"CdxNumberColumn", false, "AMT", "8", "r['AMT']"},
    {"CdxDate", false, "DT", "8", "r['DT']"},
    {"CdxLogical", false, "OK", "1", "r['OK']"},
};

void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.pszName; }

class OrderKeyModel : public ModuleServerTest, public testing::WithParamInterface<KeyCase> {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt", "tcdx.dbf", "tcdx.fpt", "tcdx.cdx"});
        if (data_.empty()) return;
        std::ofstream(data_ + "/ntxkeys.py") << kNtxKeyReader;
    }
    void TearDown() override
    {
        Script("end|", nullptr, true);
        ModuleServerTest::TearDown();
    }
    // A copy of the fixture table with one order built on the key: the
    // script that opens it with the order current.
    static std::string Prepare(const KeyCase &c)
    {
        const std::string base = std::string("k") + c.pszName;
        const char *from = c.bNtx ? "tntx" : "tcdx";
        for (const char *ext : {".dbf", c.bNtx ? ".dbt" : ".fpt"})
            std::filesystem::copy_file(data_ + "/" + from + ext, data_ + "/" + base + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        const std::string file = data_ + "/" + base + (c.bNtx ? ".ntx" : "x.cdx");
        return std::string("new|open t ") + data_ + "/" + base + ".dbf type=" + (c.bNtx ? "1" : "2") +
               ";ixbuild " + file + " K " + c.pszKey + " " + c.pszLength + " kind=" + (c.bNtx ? "1" : "3") + c.pszBuild +
               ";ixopen " + file + (c.bNtx ? "" : ";ixorder K");
    }
    // The records in the order's sequence: dbfread's rows sorted by key and record.
    static std::vector<std::uint32_t> Sorted(const char *pszFile, const char *pszKey)
    {
        const std::string py = std::string("import dbfread\nt = list(dbfread.DBF('") + pszFile +
                               "', load=True))\nrows = sorted((" + pszKey +
                               ", i + 1) for i, r in enumerate(t))\nprint(' '.join(str(n) for k, n in rows))\n";
        std::vector<std::uint32_t> v;
        std::istringstream in(Python(py));
        for (std::uint32_t n; in >> n;) v.push_back(n);
        return v;
    }
};

TEST_P(OrderKeyModel, TheEngineBuildsTheStoredKeyAndSkipsOnFromAGoTo)
{
    const KeyCase &c = GetParam();
    const std::string open = Prepare(c);
    const std::string opened = Script(open + ";ixinfo", nullptr, true);
    ASSERT_EQ(opened.find("ixbuild 0"), opened.find("ixbuild")) << opened;
    const std::string base = std::string("k") + c.pszName;
    const std::vector<std::uint32_t> order = Sorted((base + ".dbf").c_str(), c.pszPython);
    ASSERT_GT(order.size(), 100u);
    std::mt19937 rng(20261219u);
    std::vector<std::uint32_t> sample;
    for (int i = 0; i < 60; ++i) sample.push_back(std::uint32_t(rng() % order.size()));
    sample.push_back(0);
    sample.push_back(std::uint32_t(order.size() - 1));
    // The stored keys: NTX pages read by the Python reader, a CDX tag by the
    // Perl XBase reader.
    std::map<std::uint32_t, std::string> stored =
        c.bNtx ? RecordPairs(Python("import runpy, sys\nsys.argv = ['', '" + base + ".ntx']\nrunpy.run_path('ntxkeys.py')\n"))
               : PerlTagKeys(data_ + "/" + base + "x.cdx", "K");
    ASSERT_EQ(stored.size(), order.size());
    // The engine's keys along the whole order: sorted as the file sorts them.
    const auto walked = LinesByWord(Script("ixkeys"));
    ASSERT_EQ(walked.count("ixkeys"), 1u);
    ASSERT_EQ(walked.at("ixkeys").substr(0, 1), "0") << walked.at("ixkeys").substr(0, 200);
    std::vector<std::string> seq;
    {
        std::istringstream in(walked.at("ixkeys").substr(1));
        for (std::string w; in >> w;) seq.push_back(w);
    }
    ASSERT_EQ(seq.size(), order.size());
    for (std::size_t i = 1; i < seq.size(); ++i) {
        const std::string a = seq[i - 1].substr(seq[i - 1].find(':') + 1), b = seq[i].substr(seq[i].find(':') + 1);
        EXPECT_LE(a, b) << c.pszName << " at " << i << ": " << seq[i - 1] << " then " << seq[i];
    }
    for (const std::uint32_t at : sample) {
        const std::uint32_t rec = order[at];
        const std::string r = std::to_string(rec);
        const std::string out = Script("goto " + r + ";ixkey;ixskip 1");
        const auto m = LinesByWord(out);
        ASSERT_EQ(m.count("key"), 1u) << out;
        const std::string key = m.at("key").substr(2, m.at("key").find(' ', 2) - 2);
        // A CDX leaf keeps a key without its trailing pad bytes.
        EXPECT_EQ(c.bNtx ? key : TrimmedKeyHex(key), c.bNtx ? stored[rec] : TrimmedKeyHex(stored[rec])) << c.pszName << " record " << rec;
        const std::string next = at + 1 < order.size() ? std::to_string(order[at + 1]) + " 0 0" : "1001 0 1";
        EXPECT_EQ(m.at("pos"), "0 " + next) << c.pszName << " skip from record " << rec << ": " << out << opened;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, OrderKeyModel, testing::ValuesIn(kKeys),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
