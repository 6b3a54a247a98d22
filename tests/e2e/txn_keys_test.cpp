// Index keys inside a transaction, end to end over two connections with an
// open NTX order on NAME, on the three table forms: a record whose key the
// transaction changes from K1 to K2 is found by the other connection under
// K1 with its committed image and not under K2, by the owner under K2 with
// its new image and not under K1; walks in key order show each record once.
// After commit and after rollback the table and the index file equal,
// byte for byte, the files the same changes give without a transaction (or
// the files before it), and the structure checker passes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "client/error_codes.h"
#include "e2e/navigation_support.h"
#include "e2e/txn_support.h"
#include "index/ntx_test_util.h"

using namespace jextest;
using namespace jextest::txn;
namespace fs = std::filesystem;

namespace {

struct SeekAnswer {
    std::uint32_t status = 0xFFFFFFFFu, record = 0;
    bool found = false;
    std::string name;
};

SeekAnswer Seek(WireClient &c, Form f, std::uint16_t h, std::int16_t slot, const std::string &key)
{
    Bytes hd = RequestHeader(24, h);
    PutLe16(hd, 3, std::uint16_t(slot));
    PutLe16(hd, 5, 0xFFFF);
    hd[7] = ' ';
    PutLe16(hd, 8, 0);
    PutLe16(hd, 10, std::uint16_t(key.size()));
    hd[12] = 1;
    Reply r;
    SeekAnswer s;
    if (!c.Request(hd, Bytes(key.begin(), key.end()), &r)) return s;
    s.status = r.status;
    if (r.header.size() >= 12) {
        s.found = GetLe16(r.header, 4) != 0;
        s.record = GetLe32(r.header, 8);
    }
    if (s.found) s.name = NameIn(f, r.data);
    return s;
}

// Request 12 (insert), 13 (delete) outside or inside a transaction.
std::uint32_t KeyRequest(WireClient &c, std::uint8_t code, std::uint16_t h, std::int16_t slot, std::uint32_t rec,
                         const std::string &key)
{
    Bytes hd = RequestHeader(code, h);
    PutLe16(hd, 3, std::uint16_t(slot));
    PutLe16(hd, 5, 0xFFFF);
    hd[7] = ' ';
    PutLe32(hd, 8, rec);
    return Status(c, hd, Bytes(key.begin(), key.end()));
}

// Update 92: a record image and the replacement of its key.
std::uint32_t UpdateWithKey(WireClient &c, std::uint16_t h, std::int16_t slot, std::uint32_t rec, const Bytes &img,
                            const std::string &oldKey, const std::string &newKey)
{
    Bytes d;
    AddImage(d, rec, img);
    AddKey(d, 4, rec, slot, oldKey, newKey);
    return SendUpdate(c, h, d, 2);
}

class TxnKeys : public TxnServerTest<::testing::TestWithParam<Form>> {
protected:
    void SetUp() override
    {
        TxnServerTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start(32));
    }
    // A table of the form under a name, with its NTX holding every record's key.
    void MakeFiles(const std::string &stem)
    {
        const Form f = GetParam();
        tabletest::WriteBytes(data_ + "/" + stem + (IsJxb(f) ? ".jxb" : ".dbf"), TableImage(f));
        tabletest::WriteBytes(data_ + "/" + stem + ".ntx", ntxtest::EmptyNtxImage(ntxtest::NtxShape{}));
        WireClient c(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_));
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(Open(c, stem, &h, &slot));
        for (std::uint32_t r = 1; r <= kRecords; ++r) ASSERT_EQ(KeyRequest(c, 12, h, slot, r, Key(NameOf(r))), 0u);
        ASSERT_EQ(Status(c, RequestHeader(3, h)), 0u);
    }
    void Open(WireClient &c, const std::string &stem, std::uint16_t *h, std::int16_t *slot)
    {
        const Form f = GetParam();
        *h = OpenForm(c, data_ + "/" + stem + (IsJxb(f) ? ".jxb" : ".dbf"), f);
        ASSERT_NE(*h, 0u);
        Bytes hd = RequestHeader(8, *h);
        PutLe16(hd, 3, 1);
        hd[7] = 1;
        const std::string p = data_ + "/" + stem + ".ntx";
        Bytes d(p.begin(), p.end());
        d.push_back(0);
        Reply r;
        ASSERT_TRUE(c.Request(hd, d, &r));
        ASSERT_EQ(r.status, 0u);
        *slot = std::int16_t(GetLe16(r.header, 4));
    }
    Bytes Table(const std::string &stem) { return tabletest::ReadBytes(data_ + "/" + stem + (IsJxb(GetParam()) ? ".jxb" : ".dbf")); }
    Bytes Index(const std::string &stem) { return tabletest::ReadBytes(data_ + "/" + stem + ".ntx"); }
    // Request 44 for a key of a record.
    std::uint32_t KeyRemoved(WireClient &c, std::uint16_t h, std::int16_t slot, std::uint32_t rec, const std::string &key)
    {
        Bytes hd = RequestHeader(44, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, 0xFFFF);
        hd[7] = ' ';
        PutLe32(hd, 8, rec);
        return Status(c, hd, Bytes(key.begin(), key.end()));
    }
    // The names of a walk in key order.
    std::vector<std::string> Walk(WireClient &c, std::uint16_t h, std::int16_t slot)
    {
        std::vector<std::string> names;
        const Form f = GetParam();
        const std::vector<std::uint32_t> recs =
            NavWalk(c, h, true, RecordLength(f), 37, slot, -1,
                    [&](std::uint32_t, const std::uint8_t *p) { names.push_back(NameIn(f, Bytes(p, p + RecordLength(f)))); });
        // The top record comes without its image: read it as this connection sees it.
        if (!recs.empty()) {
            std::uint32_t st = 0;
            names.insert(names.begin(), NameIn(f, GoTo(c, h, recs.front(), &st)));
        }
        return names;
    }
};

TEST_P(TxnKeys, ChangedKeyIsSeenUnderEachViewsKeyAndEndsAsWithoutTransaction)
{
    const Form f = GetParam();
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ASSERT_NO_FATAL_FAILURE(MakeFiles("ref"));
        ASSERT_NO_FATAL_FAILURE(MakeFiles("t"));
        const Bytes tableBefore = Table("t");
        {
            // The reference without a transaction: the change, or for a
            // rollback the new key inserted and deleted again (the index
            // counts both changes in its header).
            WireClient c(srv_.UdpPort());
            ASSERT_TRUE(ConnectTo(c, data_));
            std::uint16_t h = 0;
            std::int16_t slot = -1;
            ASSERT_NO_FATAL_FAILURE(Open(c, "ref", &h, &slot));
            if (commit) {
                ASSERT_EQ(UpdateWithKey(c, h, slot, 2, Image(f, "CHANGED"), Key("R2"), Key("CHANGED")), 0u);
            } else {
                ASSERT_EQ(KeyRequest(c, 12, h, slot, 2, Key("CHANGED")), 0u);
                ASSERT_EQ(KeyRequest(c, 13, h, slot, 2, Key("CHANGED")), 0u);
            }
            ASSERT_EQ(Status(c, RequestHeader(3, h)), 0u);
        }
        WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(a, data_));
        ASSERT_TRUE(ConnectTo(b, data_));
        std::uint16_t ha = 0, hb = 0;
        std::int16_t sa = -1, sb = -1;
        ASSERT_NO_FATAL_FAILURE(Open(a, "t", &ha, &sa));
        ASSERT_NO_FATAL_FAILURE(Open(b, "t", &hb, &sb));
        ASSERT_EQ(Txn(a, 1), 0u);
        ASSERT_EQ(UpdateWithKey(a, ha, sa, 2, Image(f, "CHANGED"), Key("R2"), Key("CHANGED")), 0u);

        SeekAnswer s = Seek(b, f, hb, sb, Key("R2"));
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.record, 2u);
        EXPECT_EQ(s.name, "R2");
        s = Seek(b, f, hb, sb, Key("CHANGED"));
        EXPECT_FALSE(s.found && s.record == 2) << s.record;
        s = Seek(a, f, ha, sa, Key("CHANGED"));
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.record, 2u);
        EXPECT_EQ(s.name, "CHANGED");
        s = Seek(a, f, ha, sa, Key("R2"));
        EXPECT_FALSE(s.found && s.record == 2) << s.record;
        EXPECT_EQ(Walk(b, hb, sb), (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5"}));
        EXPECT_EQ(Walk(a, ha, sa), (std::vector<std::string>{"CHANGED", "R1", "R3", "R4", "R5"}));
        // The file keeps the committed key until commit.
        EXPECT_EQ(ntxtest::CheckNtx(Index("t")).strError, "");
        // An order with uncommitted keys stays open.
        Bytes close = RequestHeader(9, ha);
        PutLe16(close, 3, std::uint16_t(sa));
        EXPECT_EQ(Status(a, close), ERR_IN_TRANSACTION);

        ASSERT_EQ(Txn(a, commit ? 2 : 3), 0u);
        const std::string expectedFirst = commit ? "CHANGED" : "R1";
        for (WireClient *c : {&a, &b}) {
            const std::uint16_t h = c == &a ? ha : hb;
            const std::int16_t sl = c == &a ? sa : sb;
            const std::vector<std::string> w = Walk(*c, h, sl);
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w.front(), expectedFirst);
            EXPECT_EQ(w.size(), kRecords);
        }
        EXPECT_EQ(Status(a, RequestHeader(3, ha)), 0u);
        EXPECT_EQ(Status(b, RequestHeader(3, hb)), 0u);
        EXPECT_EQ(ntxtest::CheckNtx(Index("t")).strError, "");
        EXPECT_EQ(Diff(Table("t"), commit ? Table("ref") : tableBefore), "");
        EXPECT_EQ(Diff(Index("t"), Index("ref")), "");
        EXPECT_TRUE(LogsIn(logs_).empty());
        for (const char *e : {".jxb", ".dbf", ".ntx"}) {
            fs::remove(data_ + "/t" + e);
            fs::remove(data_ + "/ref" + e);
        }
    }
}

// Key requests 12 and 13 inside a transaction, and request 44: an inserted
// key is in the order at once and goes at rollback; a deleted key stays
// until commit; a key the client removed itself comes back at rollback.
TEST_P(TxnKeys, KeyRequestsFollowTheTransaction)
{
    ASSERT_NO_FATAL_FAILURE(MakeFiles("t"));
    const auto keysBefore = ntxtest::CheckNtx(Index("t")).aKeys;
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        WireClient a(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(a, data_));
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(Open(a, "t", &h, &slot));
        ASSERT_EQ(Txn(a, 1), 0u);
        ASSERT_EQ(KeyRequest(a, 12, h, slot, 3, Key("EXTRA")), 0u);
        ASSERT_EQ(KeyRequest(a, 13, h, slot, 4, Key("R4")), 0u);
        // Request 44 logs a key the client took out of the order itself.
        ASSERT_EQ(KeyRequest(a, 13, h, slot, 5, Key("R5")), 0u);
        ASSERT_EQ(KeyRequest(a, 13, h, slot, 1, Key("R1")), 0u);
        EXPECT_EQ(KeyRemoved(a, h, slot, 1, Key("R1")), 0u);
        std::vector<std::pair<std::string, std::uint32_t>> keys = ntxtest::CheckNtx(Index("t")).aKeys;
        EXPECT_EQ(keys.size(), kRecords + 1);   // the insertion is in the file, the deletions are not
        ASSERT_EQ(Txn(a, commit ? 2 : 3), 0u);
        const ntxtest::CheckResult r = ntxtest::CheckNtx(Index("t"));
        EXPECT_EQ(r.strError, "");
        std::vector<std::string> got, want;
        for (const auto &[k, rec] : r.aKeys) got.push_back(k + "/" + std::to_string(rec));
        if (commit) want = {Key("EXTRA") + "/3", Key("R2") + "/2", Key("R3") + "/3"};
        else
            for (const auto &[k, rec] : keysBefore) want.push_back(k + "/" + std::to_string(rec));
        EXPECT_EQ(got, want);
        EXPECT_EQ(Status(a, RequestHeader(3, h)), 0u);
    }
    // Outside a transaction request 44 is refused.
    WireClient a(srv_.UdpPort());
    ASSERT_TRUE(ConnectTo(a, data_));
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(a, "t", &h, &slot));
    EXPECT_EQ(KeyRemoved(a, h, slot, 2, Key("R2")), ERR_IN_TRANSACTION);
}

INSTANTIATE_TEST_SUITE_P(Forms, TxnKeys, ::testing::Values(Form::kJxb, Form::kDbfTps, Form::kDbf),
                         [](const auto &i) { return std::string(FormName(i.param)); });

} // namespace
