// A flush whose update fails after the engine wrote the record's memo value
// (a before-update trigger that refuses once) keeps the memo value modified:
// the engine's flag stays set until a write of the record succeeds, so the
// retry writes the value again and lands it, and a close after the failed
// flush does not lose it. Outside and inside the client's transaction; the
// memo-block checker finds no block lost or used twice, and python3-dbf
// reads the note the record ends with.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/dict_trigger_support.h"
#include "e2e/memo_blocks.h"

using namespace jextest;
using namespace jextest::trig;

namespace {

const char kOld[] = "the note bob had before", kNew[] = "a longer note that bob is given by the retried write";

struct RetryCase {
    const char *pszName;
    const char *pszScript;   // after "use p;goto 2;set NOTE string <new>;flush;modified"
    bool bClose;             // the tables are closed without cancelling
};

const RetryCase kRetries[] = {
    {"RetriedFlush", "flush;modified", false},
    {"ClosedAfterTheFailure", "", true},
    {"RetriedInATransaction", "flush;modified;commit", false},
};

class TriggerMemoRetry : public DictTrigger, public testing::WithParamInterface<RetryCase> {};

TEST_P(TriggerMemoRetry, TheMemoValueStaysModifiedUntilTheRecordIsWritten)
{
    const RetryCase &k = GetParam();
    for (const char *f : {"people.dbf", "people.fpt", "people.cdx"}) std::filesystem::remove(data_ + "/" + f);
    ASSERT_EQ(Python(std::string("import dbf\n"
                                 "t = dbf.Table('people.dbf', 'NAME C(10); NOTE M', dbf_type='vfp')\n"
                                 "t.open(dbf.READ_WRITE)\n"
                                 "for n, m in (('ann', 'a'), ('bob', '") + kOld + "'), ('cy', 'c')):\n"
                     "    t.append((n, m))\n"
                     "t.close()\nprint('ok')\n"),
              "ok\n");
    std::filesystem::remove(data_ + "/trglog.dbf.refused");
    ASSERT_NO_FATAL_FAILURE(MakeDictionary({{"R", 2, 1, "refuse_once_trigger"}}));
    const std::string path = data_ + "/people.dbf";
    for (const std::string &code : Codes("new|open p " + path + " type=2;use p")) EXPECT_EQ(code, "0");
    EXPECT_EQ(Entry("dd_trigger", "mark " + path + " PEOPLE").substr(0, 6), "mark 0");
    const bool bTxn = std::string(k.pszScript).find("commit") != std::string::npos;
    const std::vector<std::string> out =
        Lines(Entry("kdl_tables", std::string(bTxn ? "begin;" : "") + "use p;goto 2;set NOTE string " + kNew +
                                      ";flush;modified" + (*k.pszScript ? ";" : "") + k.pszScript));
    const std::size_t first = bTxn ? 4 : 3;   // the first flush's answer
    ASSERT_GT(out.size(), first + 1);
    EXPECT_NE(out[first].substr(0, 8), "flush 0 ") << "the trigger refuses the first update";
    EXPECT_EQ(out[first + 1], "modified 1 1 0") << "the record and its memo value are still to be written";
    if (out.size() > first + 3) {
        EXPECT_EQ(out[first + 2].substr(0, 8), "flush 0 ") << out[first + 2];
        EXPECT_EQ(out[first + 3], "modified 0 0 0");
    }
    for (std::size_t i = first + 4; i < out.size(); ++i) {
        std::istringstream in(out[i]);
        std::string op, code;
        in >> op >> code;
        EXPECT_EQ(code, "0") << out[i];
    }
    if (!k.bClose) Codes("cancel");
    Entry("kdl_tables", "end|close");
    Entry("dd_trigger", "detach");
    const memoblocks::Report r = memoblocks::Check(path, data_ + "/people.fpt");
    EXPECT_TRUE(r.ok()) << r.text();
    EXPECT_EQ(Python("import dbf\nt = dbf.Table('people.dbf')\nt.open(dbf.READ_ONLY)\nprint(t[1].note.rstrip())\n"
                     "t.close()\n"),
              std::string(kNew) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Flushes, TriggerMemoRetry, testing::ValuesIn(kRetries),
                         [](const testing::TestParamInfo<RetryCase> &i) { return std::string(i.param.pszName); });

} // namespace
