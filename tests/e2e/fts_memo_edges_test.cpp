// CONTAINS over memo texts whose ends fall on block edges, end to end: a
// DBT table (dBASE III) and an FPT table (FoxPro 2) written by an outside
// writer (python3-dbf), each memo "zqbeg", blanks, "zqend" of exactly its
// length (0, 1, 11 and 12 bytes, around 512 and 1024 and long ones); the
// server's filter finds both words in exactly the texts python3-dbfread
// reads them in, the first and the last word of each text included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/fts_support.h"

using namespace jextest;

namespace {

const std::vector<std::uint32_t> kLengths = {0, 1, 11, 12, 500, 511, 512, 513, 1023, 1024, 1025, 4100, 70000};

class FtsMemoEdges : public FtsE2eBase, public ::testing::WithParamInterface<const char *> {};

TEST_P(FtsMemoEdges, WordsAtBothEndsOfEveryTextAreFound)
{
    const std::string kind = GetParam();
    path_ = data_ + "/edges.dbf";
    std::string lengths;
    for (std::uint32_t n : kLengths) lengths += (lengths.empty() ? "" : ",") + std::to_string(n);
    const std::string cmd =
        "/usr/bin/python3 -c \"import dbf,sys\n"
        "t = dbf.Table(sys.argv[1], 'NAME C(10); NOTE M', dbf_type=sys.argv[2])\n"
        "t.open(dbf.READ_WRITE)\n"
        "for n in [" + lengths + "]:\n"
        "    t.append((str(n), 'zqbeg' + ' ' * (n - 10) + 'zqend' if n >= 11 else 'x' * n))\n"
        "t.close()\" " + path_ + " " + kind;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Each text as the outside reader reads it: its length and its ends.
    std::string seen;
    if (FILE *p = popen(("/usr/bin/python3 -c \"import dbfread,sys\nfor r in dbfread.DBF(sys.argv[1]): "
                         "n = r['NOTE'] or ''; print(len(n), n[:5], n[-5:])\" " + path_).c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, p)) seen += line;
        pclose(p);
    }
    std::string expected;
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < kLengths.size(); ++i) {
        const std::uint32_t n = kLengths[i];
        expected += std::to_string(n) + (n >= 11 ? " zqbeg zqend\n" : " " + std::string(n, 'x') + " " + std::string(n, 'x') + "\n");
        if (n >= 11) want.push_back(i + 1);
    }
    ASSERT_EQ(seen, expected);
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    for (const char *filter : {"CONTAINS(NOTE, 'zqbeg')", "CONTAINS(NOTE, 'zqend')", "CONTAINS(NOTE, 'zqbeg zqend')",
                               "CONTAINS(NOTE, '*qen*')"}) {
        SCOPED_TRACE(filter);
        ASSERT_EQ(SetFilter(c, h, filter), 0u);
        std::uint32_t st = 0;
        EXPECT_EQ(Walk(c, h, &st), want);
        EXPECT_EQ(st, 0u);
    }
    ASSERT_EQ(SetFilter(c, h, "CONTAINS(NOTE, 'x')"), 0u);
    std::uint32_t st = 0;
    EXPECT_EQ(Walk(c, h, &st), std::vector<std::uint32_t>{2}) << "the one-byte text";
    EXPECT_EQ(st, 0u);
}

INSTANTIATE_TEST_SUITE_P(Memo, FtsMemoEdges, ::testing::Values("db3", "fp"));

} // namespace
