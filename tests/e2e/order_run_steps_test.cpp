// The client engine's skips in an order served from a run read ahead, where
// the step needs more than the run (JexTestTable scripts through the test
// seam, the real jex): a record this client changed is written before the
// step leaves it, a related child table is positioned after every step, and
// a run that ends sends one request for the next from the server's own
// place. python3-dbfread reads the file and gives the order: its rows
// sorted by key and record number.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/module_fixture.h"
#include "e2e/script_lines.h"

using namespace jextest;

namespace {

// The record numbers of the "pos" answers of a script's output, in order.
std::vector<std::uint32_t> Positions(const std::string &out)
{
    std::vector<std::uint32_t> v;
    for (const std::string &l : SplitText(out, '\n')) {
        if (l.compare(0, 4, "pos ") != 0) continue;
        const std::vector<std::uint32_t> w = NumbersOfLine(l.substr(4));
        EXPECT_EQ(w.size(), 4u) << l;
        if (w.size() == 4) {
            EXPECT_EQ(w[0], 0u) << l;
            v.push_back(w[1]);
        }
    }
    return v;
}

std::uint64_t Requests(const std::string &out)
{
    const auto m = LinesByWord(out);
    return m.count("requests") ? std::stoull(m.at("requests")) : 0;
}

class OrderRunSteps : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx", "tntx.dbf", "tntx.dbt", "tntx_name.ntx"});
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }
    // A fresh copy of tcdx (table, memo, structural index) a test may change.
    std::string CopyCdx(const std::string &base)
    {
        for (const char *ext : {".dbf", ".fpt", ".cdx"})
            std::filesystem::copy_file(data_ + "/tcdx" + ext, data_ + "/" + base + ext,
                                       std::filesystem::copy_options::overwrite_existing);
        return data_ + "/" + base + ".dbf";
    }
    // The records of a file in NAME order as dbfread reads it.
    static std::vector<std::uint32_t> ByName(const std::string &file)
    {
        return NumbersOfLine(Python("import dbfread\nt = list(dbfread.DBF('" + file +
                              "', load=True))\nrows = sorted((r['NAME'], i + 1) for i, r in enumerate(t))\n"
                              "print(' '.join(str(n) for k, n in rows))\n"));
    }
    // AMT of a record as dbfread reads it.
    static std::string AmountOf(const std::string &file, std::uint32_t rec)
    {
        const std::string out = Python("import dbfread\nt = list(dbfread.DBF('" + file + "', load=True))\nprint(t[" +
                                       std::to_string(rec - 1) + "]['AMT'])\n");
        return SplitText(out, '\n').at(0);
    }
};

// The changed record is the run's first, one inside it or its last (where
// the step leaves the run), on a shared table and on an exclusive one
// (whose record lock sends no request): each is in the file once the step
// left it, and the walk goes on to the next record of the order.
TEST_F(OrderRunSteps, ARecordChangedInsideARunIsWrittenBeforeTheStep)
{
    for (const char *mode : {"", " excl"}) {
        for (const int at : {0, 4, 9}) {
            const std::string base = std::string("rchg") + (*mode ? "x" : "s") + std::to_string(at);
            SCOPED_TRACE(base);
            const std::string path = CopyCdx(base);
            const std::vector<std::uint32_t> want = ByName(base + ".dbf");
            ASSERT_GE(want.size(), 20u);
            // ixtop then one step: the run of ten starts at the order's second record.
            const std::string out = ScriptOk("new|open t " + path + " type=2" + mode +
                                             ";ixorder NAME;ra 10;ixtop;ixskip 1;ixskip " + std::to_string(at) +
                                             ";set AMT numeric 777777;ixskip 1");
            const std::vector<std::uint32_t> pos = Positions(out);
            ASSERT_EQ(pos.size(), 4u) << out;
            EXPECT_EQ(pos[2], want[std::size_t(at) + 1]) << "changed at run entry " << at;
            EXPECT_EQ(pos[3], want[std::size_t(at) + 2]) << "the step after the change at run entry " << at;
            // In the file once the step left it, before the table closes.
            EXPECT_EQ(AmountOf(base + ".dbf", want[std::size_t(at) + 1]), "777777.0") << "run entry " << at;
            ScriptOk("close");
        }
    }
}

// A child related to the walking table lands on the parent's record after
// every step, those the run answers and those that read the next run (the
// child holds the same records in a NAME order of its own).
TEST_F(OrderRunSteps, ARelatedChildFollowsEveryStepOfARun)
{
    const std::vector<std::uint32_t> want = ByName("tcdx.dbf");
    ASSERT_GE(want.size(), 30u);
    ScriptOk("new|open c " + data_ + "/tntx.dbf type=1;index " + data_ + "/tntx_name.ntx kind=1;open p " + data_ +
             "/tcdx.dbf type=2;ixorder NAME;ra 10;relate c 1 NAME;use p;ixtop");
    std::string script;
    for (int i = 0; i < 25; ++i) script += "use p;ixskip 1;use c;pos;";
    const std::vector<std::uint32_t> pos = Positions(Script(script));
    ASSERT_EQ(pos.size(), 50u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(pos[2 * i], want[i + 1]) << "parent, step " << i + 1;
        EXPECT_EQ(pos[2 * i + 1], want[i + 1]) << "child, step " << i + 1;
    }
}

// Each run of ten costs one request: the step past a run's last record asks
// the server for the next run from where it stands, the run's last record,
// and is answered at once (a server that had lost that place would cost a
// second request with the record's key). Forward and back.
TEST_F(OrderRunSteps, EachRunEndCostsOneRequest)
{
    const std::vector<std::uint32_t> want = ByName("tcdx.dbf");
    ASSERT_GE(want.size(), 60u);
    ScriptOk("new|open t " + data_ + "/tcdx.dbf type=2;ixorder NAME;ra 10;ixtop;ixskip 1");
    // Ten steps a script, the requests each sent (at most one) checked.
    auto walk = [&](int step, int runs, std::uint64_t ullRequests) {
        std::vector<std::uint32_t> met;
        for (int run = 0; run < runs; ++run) {
            const std::uint64_t before = Requests(Script("requests"));
            std::string script;
            for (int i = 0; i < 10; ++i) script += "ixskip " + std::to_string(step) + ";";
            const std::string out = Script(script + "requests");
            EXPECT_LE(Requests(out) - before, 1u) << "step " << step << ", run " << run << ": " << out;
            if (ullRequests) {
                EXPECT_EQ(Requests(out) - before, ullRequests) << "step " << step << ", run " << run;
            }
            for (std::uint32_t r : Positions(out)) met.push_back(r);
        }
        return met;
    };
    EXPECT_EQ(walk(1, 4, 1), std::vector<std::uint32_t>(want.begin() + 2, want.begin() + 42));
    // Back from the 42nd: runs read backward (the first ten steps inside
    // the run held), the same rule.
    EXPECT_EQ(walk(-1, 3, 0), std::vector<std::uint32_t>(want.rend() - 41, want.rend() - 11));
}

} // namespace
