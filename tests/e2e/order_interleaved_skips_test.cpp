// Skips in CDX orders of several work areas taken in turn on one connection
// (JexTestTable scripts through the test seam, the real jex): each request
// steps one order from the leaf the one before in another order left, so a
// step answered from the decoded leaf kept for the serving thread must not
// take another file's or another tag's leaf. Two copies of one table walked
// side by side by the same tag (the copy with the names of two neighbours
// in the order swapped, so its leaf holds their records the other way round
// at the same place), and a second tag of the first file in steps of two,
// meet python3-dbfread's rows sorted by key and record number, with
// read-ahead 1 (every skip a request) and 10.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"
#include "e2e/script_lines.h"

using namespace jextest;

namespace {

std::vector<std::uint32_t> Numbers(const std::string &line)
{
    std::vector<std::uint32_t> v;
    for (const std::string &w : SplitText(line, ' '))
        if (!w.empty()) v.push_back(std::uint32_t(std::stoul(w)));
    return v;
}

class InterleavedOrderSkips : public ModuleServerTest, public testing::WithParamInterface<int> {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"});
        for (const char *base : {"ila", "ilb"})
            for (const char *ext : {".dbf", ".fpt", ".cdx"})
                std::filesystem::copy_file(data_ + "/tcdx" + ext, data_ + "/" + base + ext,
                                           std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }
    // The records of a tag as dbfread reads the file: sorted by key and record number.
    static std::vector<std::uint32_t> Expected(const char *pszKey, const char *pszFor)
    {
        const std::string py = std::string("import dbfread\nt = list(dbfread.DBF('tcdx.dbf', load=True))\n") +
                               "rows = sorted((" + pszKey + ", i + 1) for i, r in enumerate(t) if (" + pszFor +
                               "))\nprint(' '.join(str(n) for k, n in rows))\n";
        return Numbers(Python(py));
    }
};

TEST_P(InterleavedOrderSkips, EachOrderKeepsItsOwnPlace)
{
    const int ra = GetParam();
    const std::vector<std::uint32_t> byName = Expected("r['NAME']", "True");
    const std::vector<std::uint32_t> byAmount = Expected("r['AMT']", "r['OK']");
    ASSERT_GE(byName.size(), 100u);
    ASSERT_GE(byAmount.size(), 40u);
    // The stored names of the sixth and seventh record by name, as hex.
    const std::vector<std::string> names = SplitText(
        Python("import dbfread\nt = dbfread.DBF('tcdx.dbf', raw=True, load=True)\n"
               "print(' '.join(t.records[n - 1]['NAME'].hex() for n in (" +
               std::to_string(byName[5]) + ", " + std::to_string(byName[6]) + ")))\n"),
        ' ');
    ASSERT_EQ(names.size(), 2u);
    auto trim = [](std::string x) {
        while (!x.empty() && (x.back() == '\n' || x.back() == '\r')) x.pop_back();
        return x;
    };
    ASSERT_NE(trim(names[0]), trim(names[1]));
    std::vector<std::uint32_t> byNameB = byName;
    std::swap(byNameB[5], byNameB[6]);
    const std::string sRa = "ra " + std::to_string(ra);
    ScriptOk("new|open a " + data_ + "/ila.dbf type=2;ixorder NAME;" + sRa + ";open b " + data_ +
             "/ilb.dbf type=2;ixorder NAME;" + sRa + ";goto " + std::to_string(byName[5]) + ";set NAME raw x:" +
             trim(names[1]) + ";flush;goto " + std::to_string(byName[6]) + ";set NAME raw x:" + trim(names[0]) +
             ";flush;open c " + data_ + "/ila.dbf type=2;ixorder AMT;" + sRa);
    const std::size_t rounds = std::min(byName.size() - 1, (byAmount.size() - 1) / 2);
    std::string script = "use a;ixtop;use b;ixtop;use c;ixtop";
    for (std::size_t i = 0; i < rounds; ++i) script += ";use a;ixskip 1;use b;ixskip 1;use c;ixskip 2";
    const std::string out = Script(script);
    std::vector<std::uint32_t> got[3];
    std::size_t turn = 0;
    for (const std::string &l : SplitText(out, '\n')) {
        if (l.compare(0, 4, "pos ") != 0) continue;
        const std::vector<std::uint32_t> w = Numbers(l.substr(4));
        EXPECT_EQ(w.size(), 4u) << l;
        if (w.size() != 4) continue;
        EXPECT_EQ(w[0], 0u) << l;
        got[turn++ % 3].push_back(w[1]);
    }
    std::vector<std::uint32_t> want[3];
    for (std::size_t i = 0; i <= rounds; ++i) {
        want[0].push_back(byName[i]);
        want[1].push_back(byNameB[i]);
        want[2].push_back(byAmount[2 * i]);
    }
    EXPECT_EQ(got[0], want[0]) << "NAME forward, read-ahead " << ra;
    EXPECT_EQ(got[1], want[1]) << "NAME of the changed copy, read-ahead " << ra;
    EXPECT_EQ(got[2], want[2]) << "AMT in steps of two, read-ahead " << ra;
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, InterleavedOrderSkips, testing::Values(1, 10),
                         [](const auto &i) { return "Ra" + std::to_string(i.param); });

} // namespace
