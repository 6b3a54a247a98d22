// Corrupt orders met by the client engine inside the real jex:
//  - an NTX file patched so that every entry after the first is another
//    entry of record 1 with its key: each skip from record 1 comes back to
//    it; after its retries the skip answers 5088 "Detected on Skip." and
//    leaves the table at the end;
//  - a temporary order that no longer holds the key of the record at the top
//    of its scope (the record was changed through another handle of the
//    table, which knows no order) makes the seek of the scope's top land
//    before the scope: the order is built again once and the top is then
//    right; the same corruption of an order that is not temporary, or of the
//    temporary one a second time, answers 5088 "Detected in Seek.";
//  - a skip from a record whose key the temporary order no longer holds (the
//    same change behind the order) gets 9022 from the server: the order is
//    built again once and the skip then steps on from the record's new key;
//    an order that is not temporary, or the temporary one a second time,
//    answers the 9022 to the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/api_script.h"
#include "e2e/module_fixture.h"

using namespace jextest;

namespace {

class OrderCorrupt : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL);
        if (!srv_ || !srv_->Running()) return;
        const std::string out = tabletest::RunPython(data_, "import dbf\n"
                                                            "for n in ('loop', 'tempscope', 'keptscope', 'tempskip', 'keptskip'):\n"
                                                            "    t = dbf.Table(n + '.dbf', 'NAME C(10)', dbf_type='db3')\n"
                                                            "    t.open(dbf.READ_WRITE)\n"
                                                            "    for i in range(12): t.append(('row%02d' % i,))\n"
                                                            "    t.close()\n"
                                                            "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    std::vector<ApiAnswer> Api(std::string script)
    {
        for (std::size_t at; (at = script.find("DATA")) != std::string::npos;) script.replace(at, 4, data_);
        return RunApiScript(*c_, "JexConnect s:DATA/client.dbf o:C\n" + script + "JexDisconnect $C\n");
    }
    static std::string Open(const std::string &table, const char *var)
    {
        return "JexOpenTable $C s:DATA/" + table + ".dbf n i:1 i:1 i:0 i:1 i:0 o:" + var + "\n";
    }
    // The record's NAME becomes "aaa" through a second handle U, which
    // knows no order of the table.
    static std::string ChangeBehindTheOrder(std::uint32_t record)
    {
        const std::string r = std::to_string(record);
        return "JexGotoRecord $U i:" + r + "\nJexLockRecord $U i:" + r + "\nJexSetString $U s:NAME s:aaa i:3\n"
               "JexWriteRecord $U\nJexUnlockRecord $U i:" + r + "\n";
    }
};

TEST_F(OrderCorrupt, ASkipThatComesBackAnswersDetectedOnSkip)
{
    const auto made = Api(Open("loop", "T") + "JexCreateIndex $T s:DATA/loop.ntx s:LOOP s:NAME n n i:0 o:I\n"
                          "JexCloseTable $T\n");
    for (const ApiAnswer &a : made) ASSERT_EQ(a.rc, 0u) << a.line;
    // Every entry after the first becomes another entry of record 1 and its
    // key: a skip from there meets record 1 again, however often it is tried.
    const std::string patched = tabletest::RunPython(
        data_, "import struct\n"
               "b = bytearray(open('loop.ntx', 'rb').read())\n"
               "root = struct.unpack_from('<I', b, 4)[0]\n"
               "count = struct.unpack_from('<H', b, root)[0]\n"
               "assert count == 12\n"
               "for i in range(1, count):\n"
               "    at = root + struct.unpack_from('<H', b, root + 2 + 2 * i)[0]\n"
               "    assert struct.unpack_from('<I', b, at)[0] == 0\n"
               "    struct.pack_into('<I', b, at + 4, 1)\n"
               "    b[at + 8:at + 18] = b'row00     '\n"
               "open('loop.ntx', 'wb').write(b)\n"
               "print('ok')\n");
    ASSERT_EQ(patched, "ok\n");
    const auto a = Api(Open("loop", "T") + "JexOpenIndex $T s:DATA/loop.ntx b:16 l:4\nJexGetIndexHandle $T s:LOOP o:I\n"
                       "JexGotoTop $I\nJexGetRecordNum $T i:1 w:0\nJexSkip $I i:1\nJexAtEOF $T w:0\n"
                       "JexCloseTable $T\n");
    ASSERT_EQ(a.size(), 10u);
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[5].outs, std::vector<std::string>{"1"}) << a[5].line;
    EXPECT_EQ(a[6].rc, 5088u) << a[6].line;
    EXPECT_NE(a[6].msg.find("Detected on Skip."), std::string::npos) << a[6].line;
    EXPECT_EQ(a[7].outs, std::vector<std::string>{"1"}) << "at the end: " << a[7].line;
}

struct RebuildCase {
    const char *name;
    const char *table;
    bool temporary;
    std::uint32_t code;    // what the first go-to-top answers
};
void PrintTo(const RebuildCase &c, std::ostream *os) { *os << c.name; }

const RebuildCase kRebuilds[] = {
    {"TemporaryOrder", "tempscope", true, 0},
    {"KeptOrder", "keptscope", false, 5088},
};

class OrderRebuild : public OrderCorrupt, public testing::WithParamInterface<RebuildCase> {};

// The scope starts at "row05" (record 6); record 6 becomes "aaa" behind the
// order, so the seek of the scope's top lands on a record before the scope.
TEST_P(OrderRebuild, ACorruptTemporaryOrderIsBuiltAgainOnce)
{
    const RebuildCase &c = GetParam();
    const std::string s = Open(c.table, "T") + Open(c.table, "U") + "JexCreateIndex $T s:DATA/" + c.table +
                          ".ntx s:X s:NAME n n i:" + (c.temporary ? "65536" : "0") + " o:I\n" +
                          "JexSetScope $I i:1 s:row05 i:5 i:1\n" + ChangeBehindTheOrder(6) +
                          "JexGotoTop $I\nJexGetRecordNum $T i:1 w:0\n" +
                          // Again, on the top that the order now has: no second rebuild.
                          ChangeBehindTheOrder(7) + "JexGotoTop $I\nJexCloseTable $U\nJexCloseTable $T\n";
    const auto a = Api(s);
    ASSERT_EQ(a.size(), 21u);
    for (std::size_t i = 1; i < 10; ++i) ASSERT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[10].rc, c.code) << a[10].line;
    if (c.code) {
        EXPECT_NE(a[10].msg.find("Detected in Seek."), std::string::npos) << a[10].line;
        return;
    }
    // Built again: the scope's top is the first record whose key is in it.
    EXPECT_EQ(a[11].outs, std::vector<std::string>{"7"}) << a[11].line;
    EXPECT_EQ(a[17].rc, 5088u) << "built again once only: " << a[17].line;
    EXPECT_NE(a[17].msg.find("Detected in Seek."), std::string::npos) << a[17].line;
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrderRebuild, testing::ValuesIn(kRebuilds),
                         [](const testing::TestParamInfo<RebuildCase> &i) { return std::string(i.param.name); });

const RebuildCase kSkipRebuilds[] = {
    {"TemporaryOrder", "tempskip", true, 0},
    {"KeptOrder", "keptskip", false, 9022},
};

class OrderSkipRebuild : public OrderCorrupt, public testing::WithParamInterface<RebuildCase> {};

// Record 6 becomes "aaa" behind the order: the skip from it sends a key the
// order does not hold.
TEST_P(OrderSkipRebuild, ASkipFromAKeyNotInTheOrderBuildsATemporaryOrderAgainOnce)
{
    const RebuildCase &c = GetParam();
    const std::string s = Open(c.table, "T") + Open(c.table, "U") + "JexCreateIndex $T s:DATA/" + c.table +
                          ".ntx s:X s:NAME n n i:" + (c.temporary ? "65536" : "0") + " o:I\n" +
                          ChangeBehindTheOrder(6) + "JexGotoRecord $T i:6\nJexSkip $I i:1\nJexGetRecordNum $T i:1 w:0\n" +
                          // Again, on the order as it now is: no second rebuild.
                          ChangeBehindTheOrder(8) + "JexGotoRecord $T i:8\nJexSkip $I i:1\n" +
                          "JexCloseTable $U\nJexCloseTable $T\n";
    const auto a = Api(s);
    ASSERT_EQ(a.size(), 22u);
    for (std::size_t i = 1; i < 10; ++i) ASSERT_EQ(a[i].rc, 0u) << a[i].line;
    EXPECT_EQ(a[10].rc, c.code) << a[10].line;
    if (c.code) return;
    // Built again: "aaa" (record 6) comes first, then "row00" (record 1).
    EXPECT_EQ(a[11].outs, std::vector<std::string>{"1"}) << a[11].line;
    EXPECT_EQ(a[17].rc, 0u) << a[17].line;
    EXPECT_EQ(a[18].rc, 9022u) << "built again once only: " << a[18].line;
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrderSkipRebuild, testing::ValuesIn(kSkipRebuilds),
                         [](const testing::TestParamInfo<RebuildCase> &i) { return std::string(i.param.name); });

} // namespace
