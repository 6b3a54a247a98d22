// Skips with several records per reply (request 67) in an index order while
// another connection's open transaction has changed keys and appended
// records: the other connection's walk, forward and backward, with every
// count of records per reply (one, a few, more than a reply gathers at a
// time, more than the table holds), sees each committed record once under
// its committed key with its committed image and none of the appended ones;
// the owner sees its own changes; after commit both see the same. On the
// three table forms and, for DBF, in locking modes 1 (the server keeps
// copies of the records) and 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/navigation_support.h"
#include "e2e/txn_support.h"
#include "index/ntx_test_util.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

constexpr std::uint32_t kTableRecords = 70;

using Param = std::tuple<Form, std::uint8_t>;   // form, locking mode

class OrderRunVisibility : public TxnServerTest<::testing::TestWithParam<Param>> {
protected:
    Form F() const { return std::get<0>(GetParam()); }
    std::string TablePath() const { return data_ + "/t" + (IsJxb(F()) ? ".jxb" : ".dbf"); }
    void SetUp() override
    {
        TxnServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start(16));
        tabletest::WriteBytes(TablePath(), TableImage(F(), kTableRecords));
        tabletest::WriteBytes(data_ + "/t.ntx", ntxtest::EmptyNtxImage(ntxtest::NtxShape{}));
        WireClient c(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_));
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(Open(c, &h, &slot));
        for (std::uint32_t r = 1; r <= kTableRecords; ++r) {
            Bytes d;
            AddKey(d, 2, r, slot, Key(NameOf(r)));
            ASSERT_EQ(SendUpdate(c, h, d, 1), 0u);
        }
        ASSERT_EQ(Status(c, RequestHeader(3, h)), 0u);
    }
    void Open(WireClient &c, std::uint16_t *h, std::int16_t *slot)
    {
        Reply r;
        ASSERT_TRUE(OpenShared(c, TablePath(), std::get<1>(GetParam()), IsJxb(F()) ? 2 : 1, &r, h));
        ASSERT_NE(*h, 0u);
        Bytes hd = RequestHeader(8, *h);
        PutLe16(hd, 3, 1);
        hd[7] = 1;
        const std::string p = data_ + "/t.ntx";
        Bytes d(p.begin(), p.end());
        d.push_back(0);
        ASSERT_TRUE(c.Request(hd, d, &r));
        ASSERT_EQ(r.status, 0u);
        *slot = std::int16_t(GetLe16(r.header, 4));
    }
    // A walk in key order: "record:name" for each record reached.
    std::vector<std::string> Walk(WireClient &c, std::uint16_t h, std::int16_t slot, bool forward, std::uint16_t wanted)
    {
        std::map<std::uint32_t, std::string> seen;
        const std::vector<std::uint32_t> recs =
            NavWalk(c, h, forward, RecordLength(F()), wanted, slot, -1, [&](std::uint32_t rec, const std::uint8_t *p) {
                seen[rec] = NameIn(F(), Bytes(p, p + RecordLength(F())));
            });
        std::vector<std::string> out;
        for (std::uint32_t rec : recs) {
            std::string name = seen.count(rec) ? seen[rec] : "";
            if (name.empty()) {
                // The end record comes without its image.
                std::uint32_t st = 0;
                name = NameIn(F(), GoTo(c, h, rec, &st));
            }
            out.push_back(std::to_string(rec) + ":" + name);
        }
        return out;
    }
    // What a walk must give: the records by name (names are unique).
    static std::vector<std::string> InKeyOrder(const std::map<std::uint32_t, std::string> &names, bool forward)
    {
        std::vector<std::pair<std::string, std::uint32_t>> v;
        for (const auto &[rec, name] : names) v.emplace_back(name, rec);
        std::sort(v.begin(), v.end());
        if (!forward) std::reverse(v.begin(), v.end());
        std::vector<std::string> out;
        for (const auto &[name, rec] : v) out.push_back(std::to_string(rec) + ":" + name);
        return out;
    }
    void ExpectWalks(WireClient &c, std::uint16_t h, std::int16_t slot, const std::map<std::uint32_t, std::string> &names,
                     const char *who)
    {
        for (const bool forward : {true, false}) {
            for (const std::uint16_t wanted : {1, 7, 33, 100}) {
                SCOPED_TRACE(std::string(who) + (forward ? " forward, " : " backward, ") + std::to_string(wanted));
                EXPECT_EQ(Walk(c, h, slot, forward, wanted), InKeyOrder(names, forward));
            }
        }
    }
};

} // namespace

TEST_P(OrderRunVisibility, EachConnectionWalksTheRecordsItMaySee)
{
    const Form f = F();
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    ASSERT_TRUE(ConnectTo(b, data_));
    std::uint16_t ha = 0, hb = 0;
    std::int16_t sa = -1, sb = -1;
    ASSERT_NO_FATAL_FAILURE(Open(a, &ha, &sa));
    ASSERT_NO_FATAL_FAILURE(Open(b, &hb, &sb));
    std::map<std::uint32_t, std::string> committed, own;
    for (std::uint32_t r = 1; r <= kTableRecords; ++r) committed[r] = own[r] = NameOf(r);
    // Both connections walk once before the transaction, so that a server
    // that keeps copies holds every record's.
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(b, hb, sb, committed, "before"));

    ASSERT_EQ(Txn(a, 1), 0u);
    // Changed keys move records among the others; appended records' keys
    // stand between committed ones.
    for (std::uint32_t r : {3u, 17u, 18u, 40u, 69u}) {
        const std::string name = NameOf(r) + "X";
        Bytes d;
        AddImage(d, r, Image(f, name));
        AddKey(d, 4, r, sa, Key(NameOf(r)), Key(name));
        ASSERT_EQ(SendUpdate(a, ha, d, 2), 0u);
        own[r] = name;
    }
    for (const char *name : {"R1A", "R15A", "R15B", "R33A", "R5A", "R9A"}) {
        const std::uint32_t rec = Append(a, ha);
        ASSERT_NE(rec, 0u);
        Bytes d;
        AddImage(d, rec, Image(f, name));
        AddKey(d, 2, rec, sa, Key(name));
        ASSERT_EQ(SendUpdate(a, ha, d, 2), 0u);
        own[rec] = name;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(b, hb, sb, committed, "other"));
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(a, ha, sa, own, "owner"));

    ASSERT_EQ(Txn(a, 2), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(b, hb, sb, own, "other after commit"));
    ASSERT_NO_FATAL_FAILURE(ExpectWalks(a, ha, sa, own, "owner after commit"));
    EXPECT_EQ(Status(a, RequestHeader(3, ha)), 0u);
    EXPECT_EQ(Status(b, RequestHeader(3, hb)), 0u);
    EXPECT_EQ(ntxtest::CheckNtx(tabletest::ReadBytes(data_ + "/t.ntx")).strError, "");
}

INSTANTIATE_TEST_SUITE_P(FormsModes, OrderRunVisibility,
                         ::testing::Values(Param{Form::kJxb, 1}, Param{Form::kDbfTps, 1}, Param{Form::kDbfTps, 2},
                                           Param{Form::kDbf, 1}, Param{Form::kDbf, 2}),
                         [](const ::testing::TestParamInfo<Param> &i) {
                             return std::string(FormName(std::get<0>(i.param))) + "Mode" +
                                    std::to_string(std::get<1>(i.param));
                         });
