// A restructure builds every order of the table again: a full-text order
// comes back as a full-text order with the word rules it had (minimum and
// maximum word length, delimiters, noise words, drop and conditional
// characters, options), and CONTAINS selects the same records through it as
// before, which an outside reader of the texts (python3-dbfread) confirms.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

const char *kMakeTable =
    "import dbf\n"
    "t = dbf.Table('rsfts.dbf', 'NAME C(10); NOTE C(40)', dbf_type='db3')\n"
    "t.open(dbf.READ_WRITE)\n"
    "for i in range(30):\n"
    "    t.append(('N%02d' % i, ' '.join(['red', 'green', 'blue', 'reddish', 'the'][(i + k) % 5]"
    " for k in range(i % 4 + 1))))\n"
    "t.close()\n";

// The records whose note has the word, as dbfread reads the notes.
const char *kHaving = "import dbfread, sys\n"
                      "for w in ('blue', 'reddish'):\n"
                      "    print(sum(1 for r in dbfread.DBF('rsfts.dbf') if w in r['NOTE'].split()))\n";

class RestructureFts : public ModuleServerTest {
protected:
    static void SetUpTestSuite() { StartWithModule(JEX_API_KDL); }

    std::vector<ApiAnswer> Run(const std::string &script)
    {
        std::string s = script;
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        return RunApiScript(*c_, s);
    }
};

// The order's description, its key counts and what CONTAINS finds through
// it, in the lines that follow an open of the table as $T.
const char kProbe[] = "JexGetIndexHandle $T s:WORDS o:W\n"
                      "JexIsIndexFTS $W l:9\nJexGetKeyCount $W i:2 w:0\nJexGetRecordCount $W i:2 w:0\nJexGetKeyCount $W i:3 w:0\n"
                      "JexGetFTSIndexInfo $W b:2000 w:2000 q:F w:0 w:0 q:D q:N q:P q:Q n n w:0\n"
                      "JexSetFilter $T s:CONTAINS(NOTE,'blue')\nJexGetRecordCount $T i:1 w:0\n"
                      "JexSetFilter $T s:CONTAINS(NOTE,'reddish')\nJexGetRecordCount $T i:1 w:0\n"
                      "JexSetFilter $T s:CONTAINS(NOTE,'green')\nJexGetRecordCount $T i:1 w:0\n"
                      "JexClearFilter $T\nJexSetWYX $T s:CONTAINS(NOTE,'blue') i:1\nJexGetWYXOptLevel $T l:9 b:64 l:64\n"
                      "JexClearWYX $T\nJexCloseTable $T\n";
const std::size_t kProbeLines = 17;

} // namespace

TEST_F(RestructureFts, AFullTextOrderKeepsItsWordRulesAndFindsTheSameRecords)
{
    ASSERT_EQ(Python(kMakeTable), "");
    // Words of at least 4 letters between blanks, "green" a noise word of
    // the order's own, no drop or conditional characters; the order keeps
    // its scores.
    const std::string open = "JexOpenTable $C s:DATA/rsfts.dbf s:R i:2 i:1 i:0 i:1 i:1 o:T\n";
    const std::vector<ApiAnswer> a =
        Run("JexConnect s:DATA/client.dbf o:C\n" + open +
            "JexCreateFTSIndex $T s:DATA/rsfts.cdx s:WORDS s:NOTE i:0 i:4 i:20 i:0 s:~ i:0 s:green i:0 n i:0 n n n i:2\n" +
            kProbe + "JexRestructureTable $C s:DATA/rsfts.dbf n i:2 i:1 i:0 i:1 s:QTY,N,5,0 n n\n" + open + kProbe +
            "JexDisconnect $C\n");
    ASSERT_EQ(a.size(), 2 + 1 + 2 * kProbeLines + 2 + 1);
    const std::size_t before = 3, after = 3 + kProbeLines + 2;
    // Offsets in a probe: the full-text flag, the three counts, the word
    // rules, the counts of the three searches, the optimized filter's level.
    const std::size_t kFts = 1, kCounts = 2, kInfo = 5, kBlue = 7, kReddish = 9, kGreen = 11, kLevel = 14;
    auto refused = [&](std::size_t i) {
        for (std::size_t base : {before, after})
            if (i == base + kCounts || i == base + kCounts + 1 || i == base + kCounts + 2 || i == base + kGreen) return true;
        return false;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!refused(i)) {
            EXPECT_EQ(a[i].rc, 0u) << a[i].line << " " << a[i].msg;
        }
    }
    EXPECT_EQ(a[before + kFts].outs.at(0), "1") << "full-text before";
    EXPECT_EQ(a[after + kFts].outs.at(0), "1") << "full-text after the restructure";
    // The field, the lengths, the lists and the options as they were.
    EXPECT_EQ(a[after + kInfo].outs, a[before + kInfo].outs) << a[after + kInfo].line;
    ASSERT_GE(a[before + kInfo].outs.size(), 5u);
    EXPECT_EQ(a[before + kInfo].outs.at(2), "4");
    EXPECT_EQ(a[before + kInfo].outs.at(3), "20");
    // CONTAINS: the records an outside reader counts; "green" is noise.
    const std::vector<std::string> having = [&] {
        std::vector<std::string> v;
        std::istringstream in(Python(kHaving));
        for (std::string s; std::getline(in, s);) v.push_back(s);
        return v;
    }();
    ASSERT_EQ(having.size(), 2u);
    for (std::size_t base : {before, after}) {
        SCOPED_TRACE(base == before ? "before" : "after");
        EXPECT_EQ(a[base + kBlue].outs.at(0), having[0]) << "blue";
        EXPECT_EQ(a[base + kReddish].outs.at(0), having[1]) << "reddish";
        EXPECT_EQ(a[base + kGreen].rc, 7103u) << "a noise word alone: " << a[base + kGreen].line;
        // A full-text order has no key count, whatever the option.
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(a[base + kCounts + k].rc, 5017u) << a[base + kCounts + k].line;
            EXPECT_NE(a[base + kCounts + k].msg.find("Full text search indexes are not allowed for this operation."),
                      std::string::npos);
        }
        EXPECT_EQ(a[base + kLevel].outs, a[before + kLevel].outs) << "optimized through the order";
    }
    EXPECT_EQ(Python("import dbfread\nprint([f.name for f in dbfread.DBF('rsfts.dbf').fields])\n"),
              "['NAME', 'NOTE', 'QTY']\n");
}
