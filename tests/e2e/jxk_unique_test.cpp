// Unique JXK tags end to end over UDP, on a JXB table and on DBF tables: a
// record update whose key entries would give a unique tag's key to a second
// record answers 7057 with the file and tag in the connection's error text
// and leaves the table and the index file byte for byte as they were; keys
// moving to free values, or staying the record's own, are accepted; a
// deleted record keeps its key unless the update removes it, and a record
// outside the tag's FOR condition holds none; set command 42 turns the
// check off; two connections racing for one key never both get it; inside
// a transaction a key the connection's own transaction moved off a record is
// free to it, a key another open transaction holds is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/txn_support.h"
#include "expr/exp_convert.h"
#include "table/table_test_util.h"

using namespace jextest;
using jextest::txn::Form;

namespace {

constexpr std::uint32_t k7057 = wire::Status(7000, 7057);
constexpr std::int16_t kTag = 0;

struct UniqueCase {
    Form form;
    bool descending;
};

std::string CaseName(const ::testing::TestParamInfo<UniqueCase> &i)
{
    return std::string(txn::FormName(i.param.form)) + (i.param.descending ? "Descending" : "");
}

// The key of a NAME value in a JXK tag, as a client computes it: the name
// padded to the column's width, each character mapped to its weight.
Bytes JxkKey(const std::string &name)
{
    const std::string s = txn::Key(name);
    Bytes b(s.begin(), s.end());
    ConvMapChars(b.data(), std::uint32_t(b.size()));
    return b;
}

class JxkUnique : public txn::TxnServerTest<::testing::TestWithParam<UniqueCase>> {
protected:
    void SetUp() override
    {
        TxnServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start(16));
    }
    Form F() const { return GetParam().form; }
    std::string TablePath() const { return data_ + "/" + txn::FileName(F()); }
    std::string IndexPath() const { return data_ + "/t.jxk"; }

    // Records R1 to R5 (those in `deleted` marked deleted) and t.jxk with
    // the unique tag U on NAME, built by a connection that closes again.
    void MakeFiles(const std::string &forCondition = "", const std::set<std::uint32_t> &deleted = {})
    {
        std::filesystem::remove(IndexPath());
        Bytes t = txn::TableImage(F());
        for (std::uint32_t r : deleted) {
            const Bytes img = txn::Image(F(), txn::NameOf(r), true);
            std::copy(img.begin(), img.end(), t.begin() + std::ptrdiff_t(txn::HeaderLength(F()) + (r - 1) * img.size()));
        }
        tabletest::WriteBytes(TablePath(), t);
        WireClient c(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_));
        const std::uint16_t h = txn::OpenForm(c, TablePath(), F());
        ASSERT_NE(h, 0u);
        Bytes create = RequestHeader(7, h);
        create[3] = 6;
        Reply r;
        ASSERT_EQ(cdxe2e::Status(c, create, Text(IndexPath()), &r), 0u);
        const std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
        Bytes build = cdxe2e::OrderRequest(48, h, 0, 0);
        build[3] = 6;
        PutLe16(build, 4, std::uint16_t(slot));
        PutLe16(build, 6, std::uint16_t(kTag));
        PutLe16(build, 8, std::uint16_t(0x01 | (GetParam().descending ? 0x02 : 0) | (forCondition.empty() ? 0 : 0x04)));
        PutLe16(build, 12, 0xFFFF);
        PutLe16(build, 14, 0xFFFF);
        Bytes d(28, 0);
        d[0] = 'U';
        PutLe16(d, 11, std::uint16_t(txn::kNameWidth));
        // Columns of a JXB table are named by position.
        for (const std::string &s : {std::string(txn::IsJxb(F()) ? "F1" : "NAME"), forCondition}) {
            if (s.empty()) continue;
            const Bytes b = Text(s);
            d.insert(d.end(), b.begin(), b.end());
        }
        ASSERT_EQ(cdxe2e::Status(c, build, d), 0u);
        ASSERT_EQ(cdxe2e::Status(c, RequestHeader(3, h), {}), 0u);
    }
    // A connection with the table open shared and t.jxk in a slot.
    struct Session {
        explicit Session(std::uint16_t port) : c(port) {}
        WireClient c;
        std::uint16_t h = 0;
        std::int16_t slot = -1;
    };
    void Open(Session &s)
    {
        ASSERT_TRUE(ConnectTo(s.c, data_));
        s.h = txn::OpenForm(s.c, TablePath(), F());
        ASSERT_NE(s.h, 0u);
        Bytes open = RequestHeader(8, s.h);
        PutLe16(open, 3, 1);
        open[7] = 6;
        Reply r;
        ASSERT_EQ(cdxe2e::Status(s.c, open, Text(IndexPath()), &r), 0u);
        s.slot = std::int16_t(GetLe16(r.header, 4));
    }
    static Bytes Text(const std::string &s)
    {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    }
    Bytes Files() const
    {
        Bytes b = tabletest::ReadBytes(TablePath());
        const Bytes x = tabletest::ReadBytes(IndexPath());
        b.insert(b.end(), x.begin(), x.end());
        return b;
    }
    // Entries that rename a record and move its key.
    Bytes Rename(std::int16_t slot, std::uint32_t rec, const std::string &from, const std::string &to) const
    {
        Bytes d;
        cdxe2e::AddImage(d, rec, txn::Image(F(), to));
        cdxe2e::AddKey(d, 4, rec, slot, kTag, ' ', JxkKey(from), JxkKey(to));
        return d;
    }
    static std::uint32_t Update(Session &s, const Bytes &entries, std::uint16_t count)
    {
        return cdxe2e::Update(s.c, s.h, entries, count);
    }
    std::uint32_t Move(Session &s, std::uint32_t rec, const std::string &from, const std::string &to) const
    {
        return Update(s, Rename(s.slot, rec, from, to), 2);
    }
    // The record the tag finds under a name, 0 for none.
    static std::uint32_t Holder(Session &s, const std::string &name)
    {
        const cdxe2e::SeekResult r = cdxe2e::Seek(s.c, s.h, s.slot, kTag, JxkKey(name));
        EXPECT_EQ(r.status, 0u) << name;
        return r.found ? r.record : 0;
    }
    std::string NameOf(Session &s, std::uint32_t rec) const
    {
        std::uint32_t st = 0;
        return txn::NameIn(F(), txn::GoTo(s.c, s.h, rec, &st));
    }
    // Every record of the tag, walked from its top.
    std::vector<std::uint32_t> TagRecords(Session &s) const
    {
        return cdxe2e::Walk(s.c, s.h, s.slot, kTag, true, 50, txn::RecordLength(F()));
    }
    // Set command 26: the connection's error text.
    static std::string ErrorText(Session &c)
    {
        Bytes s = RequestHeader(38, c.h);
        s[3] = 26;
        Reply r;
        if (!c.c.Request(s, {}, &r) || r.status != 0) return "<status " + std::to_string(r.status) + ">";
        return std::string(r.data.begin(), std::find(r.data.begin(), r.data.end(), std::uint8_t(0)));
    }
    static std::uint32_t UniqueCheck(Session &c, bool on)
    {
        Bytes s = RequestHeader(38, c.h);
        s[3] = 42;
        PutLe16(s, 4, on ? 1 : 0);
        return cdxe2e::Status(c.c, s, {});
    }
};

// Each update would give a second record a key the tag holds; none of its
// entries reaches a file, and the table reads as before.
TEST_P(JxkUnique, ADuplicateKeyAnswers7057AndChangesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles());
    Session c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(c));
    ASSERT_EQ(Holder(c, "R1"), 1u) << "the test's keys are not the tag's";
    struct Case {
        const char *what;
        Bytes entries;
        std::uint16_t count;
    };
    std::vector<Case> cases;
    cases.push_back({"replace", Rename(c.slot, 3, "R3", "R1"), 2});
    {
        Bytes d = Rename(c.slot, 4, "R4", "FREE");
        const Bytes dup = Rename(c.slot, 5, "R5", "R2");
        d.insert(d.end(), dup.begin(), dup.end());
        cases.push_back({"second of two records", d, 4});
    }
    {
        Bytes d = Rename(c.slot, 4, "R4", "TWICE");
        const Bytes dup = Rename(c.slot, 5, "R5", "TWICE");
        d.insert(d.end(), dup.begin(), dup.end());
        cases.push_back({"one new key for two records", d, 4});
    }
    {
        Bytes d;
        cdxe2e::AddKey(d, 2, 3, c.slot, kTag, ' ', JxkKey("R5"));
        cases.push_back({"insert alone", d, 1});
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes before = Files();
        EXPECT_EQ(Update(c, k.entries, k.count), k7057);
        EXPECT_EQ(ErrorText(c), "The key value supplied for t:U is not unique.");
        EXPECT_EQ(txn::Diff(Files(), before), "");
    }
    // An appended record written back with a key another record holds.
    const std::uint32_t rec = cdxe2e::Append(c.c, c.h);
    ASSERT_EQ(rec, 6u);
    const Bytes before = Files();
    Bytes d;
    cdxe2e::AddImage(d, rec, txn::Image(F(), "R2"));
    cdxe2e::AddKey(d, 2, rec, c.slot, kTag, ' ', JxkKey("R2"));
    EXPECT_EQ(Update(c, d, 2), k7057);
    EXPECT_EQ(txn::Diff(Files(), before), "");
    for (std::uint32_t r = 1; r <= txn::kRecords; ++r) {
        EXPECT_EQ(NameOf(c, r), txn::NameOf(r));
        EXPECT_EQ(Holder(c, txn::NameOf(r)), r);
    }
    EXPECT_EQ(TagRecords(c).size(), txn::kRecords);
}

// A key moving to a value no record holds, a record's own unchanged key,
// and a value an earlier entry of the same update frees are accepted.
TEST_P(JxkUnique, FreeValuesAndARecordsOwnKeyAreAccepted)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles());
    Session c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(c));
    // Its own key, replaced by itself; the image alone.
    EXPECT_EQ(Move(c, 3, "R3", "R3"), 0u);
    Bytes image;
    cdxe2e::AddImage(image, 3, txn::Image(F(), "R3"));
    EXPECT_EQ(Update(c, image, 1), 0u);
    // A free value, then the value it left.
    EXPECT_EQ(Move(c, 3, "R3", "R9"), 0u);
    EXPECT_EQ(Holder(c, "R9"), 3u);
    EXPECT_EQ(Holder(c, "R3"), 0u);
    EXPECT_EQ(Move(c, 4, "R4", "R3"), 0u);
    // R1 moves on and R2 takes it, in one update.
    Bytes d = Rename(c.slot, 1, "R1", "R0");
    const Bytes next = Rename(c.slot, 2, "R2", "R1");
    d.insert(d.end(), next.begin(), next.end());
    EXPECT_EQ(Update(c, d, 4), 0u);
    const std::vector<std::pair<std::string, std::uint32_t>> want = {{"R0", 1}, {"R1", 2}, {"R3", 4}, {"R5", 5}, {"R9", 3}};
    for (const auto &[name, rec] : want) {
        EXPECT_EQ(Holder(c, name), rec) << name;
        EXPECT_EQ(NameOf(c, rec), name);
    }
    EXPECT_EQ(Holder(c, "R2"), 0u);
    EXPECT_EQ(Holder(c, "R4"), 0u);
    EXPECT_EQ(TagRecords(c).size(), txn::kRecords);
}

// A deleted record still holds its key unless the update that deletes it
// removes the key; a record outside the FOR condition holds none.
TEST_P(JxkUnique, DeletedRecordsAndForConditions)
{
    struct Case {
        const char *what;
        bool removeKey;
        std::uint32_t expected;
    } cases[] = {{"key kept", false, k7057}, {"key removed", true, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(MakeFiles());
        Session c(srv_.UdpPort());
        ASSERT_NO_FATAL_FAILURE(Open(c));
        Bytes d;
        cdxe2e::AddImage(d, 2, txn::Image(F(), "R2", true));
        if (k.removeKey) cdxe2e::AddKey(d, 3, 2, c.slot, kTag, ' ', JxkKey("R2"));
        ASSERT_EQ(Update(c, d, k.removeKey ? 2 : 1), 0u);
        EXPECT_EQ(Move(c, 4, "R4", "R2"), k.expected);
        if (k.removeKey) {
            EXPECT_EQ(Holder(c, "R2"), 4u);
        }
        EXPECT_EQ(cdxe2e::Status(c.c, RequestHeader(3, c.h), {}), 0u);
    }
    // Record 2, deleted before the build, is outside ".NOT. DELETED()".
    ASSERT_NO_FATAL_FAILURE(MakeFiles(".NOT. DELETED()", {2}));
    Session c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(c));
    const std::vector<std::uint32_t> inTag = GetParam().descending ? std::vector<std::uint32_t>{5, 4, 3, 1}
                                                                   : std::vector<std::uint32_t>{1, 3, 4, 5};
    EXPECT_EQ(TagRecords(c), inTag);
    EXPECT_EQ(Move(c, 4, "R4", "R2"), 0u);
    EXPECT_EQ(Move(c, 5, "R5", "R2"), k7057);
    EXPECT_EQ(Holder(c, "R2"), 4u);
}

// With set command 42 given 0 the duplicate is written; given 1 the check
// is back.
TEST_P(JxkUnique, SetCommand42TurnsTheCheckOff)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles());
    Session c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(c));
    ASSERT_EQ(UniqueCheck(c, false), 0u);
    EXPECT_EQ(Move(c, 3, "R3", "R1"), 0u);
    EXPECT_EQ(Holder(c, "R3"), 0u);
    ASSERT_EQ(UniqueCheck(c, true), 0u);
    EXPECT_EQ(Move(c, 4, "R4", "R1"), k7057);
    EXPECT_EQ(TagRecords(c).size(), txn::kRecords);
}

// Two connections move their own records to one new value at the same
// moment, round after round: one gets it, the other 7057.
TEST_P(JxkUnique, TwoConnectionsRacingForOneKeyExactlyOneWins)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles());
    Session a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(a));
    ASSERT_NO_FATAL_FAILURE(Open(b));
    std::string names[] = {"R1", "R2"};
    for (int round = 0; round < 25; ++round) {
        const std::string target = "W" + std::to_string(round);
        std::uint32_t status[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
        std::latch go(2);
        auto racer = [&](int i) {
            Session &s = i == 0 ? a : b;
            const Bytes d = Rename(s.slot, std::uint32_t(i + 1), names[i], target);
            go.arrive_and_wait();
            status[i] = Update(s, d, 2);
        };
        std::thread t0(racer, 0), t1(racer, 1);
        t0.join();
        t1.join();
        ASSERT_TRUE((status[0] == 0 && status[1] == k7057) || (status[0] == k7057 && status[1] == 0))
            << "round " << round << ": " << status[0] << " " << status[1];
        const int w = status[0] == 0 ? 0 : 1;
        names[w] = target;
        EXPECT_EQ(Holder(a, target), std::uint32_t(w + 1));
    }
    EXPECT_EQ(Holder(b, names[0]), 1u);
    EXPECT_EQ(Holder(b, names[1]), 2u);
    EXPECT_EQ(TagRecords(a).size(), txn::kRecords);
}

// Inside transactions: a key another connection's open transaction holds
// (appended, or moved away but not yet committed) is not free; a key this
// connection's own transaction moved off a record or deleted is.
TEST_P(JxkUnique, TransactionsHoldTheirKeysUntilTheyEnd)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles());
    Session a(srv_.UdpPort()), b(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Open(a));
    ASSERT_NO_FATAL_FAILURE(Open(b));

    // B appends N6 in its transaction: A may not take N6, in or out of one.
    ASSERT_EQ(txn::Txn(b.c, 1), 0u);
    const std::uint32_t rec = cdxe2e::Append(b.c, b.h);
    ASSERT_EQ(rec, 6u);
    Bytes d;
    cdxe2e::AddImage(d, rec, txn::Image(F(), "N6"));
    cdxe2e::AddKey(d, 2, rec, b.slot, kTag, ' ', JxkKey("N6"));
    ASSERT_EQ(Update(b, d, 2), 0u);
    EXPECT_EQ(Move(a, 3, "R3", "N6"), k7057);
    ASSERT_EQ(txn::Txn(a.c, 1), 0u);
    EXPECT_EQ(Move(a, 3, "R3", "N6"), k7057);
    ASSERT_EQ(txn::Txn(a.c, 3), 0u);
    ASSERT_EQ(txn::Txn(b.c, 3), 0u);
    EXPECT_EQ(Move(a, 3, "R3", "N6"), 0u) << "free once the append is rolled back";
    EXPECT_EQ(Move(a, 3, "N6", "R3"), 0u);

    // A moves record 3 off R3: R3 is free to A's transaction, not to B.
    ASSERT_EQ(txn::Txn(a.c, 1), 0u);
    ASSERT_EQ(Move(a, 3, "R3", "R8"), 0u);
    EXPECT_EQ(Move(b, 4, "R4", "R3"), k7057);
    EXPECT_EQ(Move(a, 4, "R4", "R3"), 0u);
    EXPECT_EQ(Move(a, 5, "R5", "R8"), k7057) << "a key the transaction itself inserted";
    ASSERT_EQ(txn::Txn(a.c, 2), 0u);
    EXPECT_EQ(Holder(b, "R8"), 3u);
    EXPECT_EQ(Holder(b, "R3"), 4u);
    EXPECT_EQ(Holder(b, "R4"), 0u);

    // A deletes record 5 with its key: R5 is free to A; after the rollback
    // record 5 holds it again and record 1 keeps R1.
    ASSERT_EQ(txn::Txn(a.c, 1), 0u);
    d.clear();
    cdxe2e::AddImage(d, 5, txn::Image(F(), "R5", true));
    cdxe2e::AddKey(d, 3, 5, a.slot, kTag, ' ', JxkKey("R5"));
    ASSERT_EQ(Update(a, d, 2), 0u);
    EXPECT_EQ(Move(b, 1, "R1", "R5"), k7057);
    EXPECT_EQ(Move(a, 1, "R1", "R5"), 0u);
    ASSERT_EQ(txn::Txn(a.c, 3), 0u);
    EXPECT_EQ(Holder(b, "R5"), 5u);
    EXPECT_EQ(Holder(b, "R1"), 1u);
    EXPECT_EQ(TagRecords(b).size(), txn::kRecords);
    EXPECT_TRUE(txn::LogsIn(logs_).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, JxkUnique,
                         ::testing::Values(UniqueCase{Form::kJxb, false}, UniqueCase{Form::kJxb, true},
                                           UniqueCase{Form::kDbf, false}, UniqueCase{Form::kDbfTps, false}),
                         CaseName);

} // namespace
