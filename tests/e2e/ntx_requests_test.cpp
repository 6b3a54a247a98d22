// The NTX key, header, page, empty and lock requests end to end over UDP,
// on the fixture tntx.dbf with tntx_name.ntx (key NAME, 20 bytes, written
// by another xBase program):
// - 12, 13 and 14 change exactly the key they name: the structure checker
//   passes and finds the expected (key, record) pairs, the server's walk in
//   index order follows them, and Perl XBase reads the same pairs; bad
//   requests answer errors and leave the file byte for byte;
// - 15 and 17 answer the file's bytes, 16 and 18 written back leave it as it
//   was, and a page write into the header, off a page boundary or past the
//   end is refused;
// - 37 empties only a file no other connection holds, and the client fills
//   it again with 16, 18 and 12;
// - 90 locks a set of orders, refuses a duplicate without keeping a lock,
//   and unlocks only locks the connection holds (not another connection's,
//   not a released or reused number);
// - 88 in index order answers the record numbers and then the key of the
//   last record reached, built from that record by the order's expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/navigation_support.h"
#include "support/discovery_client.h"
#include "index/ntx_test_util.h"
#include "runtime/error_table_reader.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;

constexpr std::uint32_t kRecordLength = 50;   // status, NAME C20, AMT N10.2, DT D, OK L, NOTE M10
constexpr std::uint32_t kKeyLength = 20;
constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return wire::Status(cls, code); }

std::string Padded(const std::string &s) { return s + std::string(kKeyLength - s.size(), ' '); }

class NtxRequests : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
        ntx_ = data_ + "/tntx_name.ntx";
        client_ = std::make_unique<WireClient>(srv_.UdpPort());
        ASSERT_NO_FATAL_FAILURE(Open(A(), &ha_, &name_));
    }
    // Connects, opens the table shared and the name order; the date order too when asked.
    void Open(WireClient &c, std::uint16_t *h, std::int16_t *slot, std::int16_t *dateSlot = nullptr)
    {
        ConnectOk(c);
        Reply r;
        ASSERT_TRUE(OpenShared(c, data_ + "/tntx.dbf", 2, 1, &r, h)) << r.status;
        *slot = OpenIndex(c, *h, ntx_);
        ASSERT_GE(*slot, 0);
        if (dateSlot) {
            *dateSlot = OpenIndex(c, *h, data_ + "/tntx_dt.ntx");
            ASSERT_GE(*dateSlot, 0);
        }
    }
    static std::int16_t OpenIndex(WireClient &c, std::uint16_t h, const std::string &path)
    {
        Bytes hd = RequestHeader(8, h);
        PutLe16(hd, 3, 1);
        hd[7] = 1;
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        Reply r;
        if (!c.Request(hd, d, &r) || r.status != 0 || r.header.size() < 6) return -1;
        return std::int16_t(GetLe16(r.header, 4));
    }
    // A key request: 12 insert, 13 delete (key), 14 replace (key, then the new key).
    // The name order unless a slot is given.
    std::uint32_t Key(std::uint8_t code, std::uint32_t rec, const std::string &key, const std::string &newKey = "",
                      std::int16_t slot = kNameOrder, std::int16_t tag = -1)
    {
        Bytes hd = RequestHeader(code, ha_);
        PutLe16(hd, 3, std::uint16_t(slot == kNameOrder ? name_ : slot));
        PutLe16(hd, 5, std::uint16_t(tag));
        hd[7] = ' ';
        PutLe32(hd, 8, rec);
        Bytes d(key.begin(), key.end());
        if (code == 14) {
            PutLe16(hd, 12, std::uint16_t(d.size()));
            d.insert(d.end(), newKey.begin(), newKey.end());
        }
        Reply r;
        EXPECT_TRUE(A().Request(hd, d, &r));
        return r.status;
    }
    Reply Call(std::uint8_t code, std::uint32_t position = 0, const Bytes &data = {})
    {
        Bytes hd = RequestHeader(code, ha_);
        PutLe16(hd, 3, std::uint16_t(name_));
        PutLe32(hd, 5, position);
        Reply r;
        EXPECT_TRUE(A().Request(hd, data, &r));
        return r;
    }
    // The file is sound and holds exactly these pairs; the server walks them
    // in (key, record) order.
    void ExpectPairs(Pairs want, const char *what)
    {
        SCOPED_TRACE(what);
        std::sort(want.begin(), want.end());
        const ntxtest::CheckResult r = ntxtest::CheckNtx(tabletest::ReadBytes(ntx_));
        ASSERT_EQ(r.strError, "");
        EXPECT_EQ(r.aKeys, want);
        std::vector<std::uint32_t> order;
        for (const auto &p : want) order.push_back(p.second);
        EXPECT_EQ(NavWalk(A(), ha_, true, kRecordLength, 97, name_), order);
    }

    // Request 90 on the orders (slot, lock number) of one work area: op 0 locks, 1 unlocks.
    using LockList = std::vector<std::pair<std::int16_t, std::uint32_t>>;
    static Reply LockSet(std::uint8_t op, const LockList &orders, WireClient &c, std::uint16_t h)
    {
        Bytes hd = RequestHeader(90, 0);
        hd[3] = op;
        PutLe16(hd, 4, std::uint16_t(orders.size()));
        Bytes d;
        for (const auto &[slot, lock] : orders) {
            Bytes e(10, 0);
            PutLe16(e, 0, h);
            PutLe16(e, 2, std::uint16_t(slot));
            PutLe16(e, 4, 0xFFFF);
            PutLe32(e, 6, lock);
            d.insert(d.end(), e.begin(), e.end());
        }
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r;
    }

    static constexpr std::int16_t kNameOrder = -2;
    WireClient &A() { return *client_; }

    std::unique_ptr<WireClient> client_;
    std::string ntx_;
    std::uint16_t ha_ = 0;
    std::int16_t name_ = -1;
};

TEST_F(NtxRequests, KeyRequestsChangeExactlyTheKeysTheyName)
{
    Pairs model = ntxtest::CheckNtx(tabletest::ReadBytes(ntx_)).aKeys;
    ASSERT_EQ(model.size(), 1000u);
    auto keyOf = [&](std::uint32_t rec) {
        for (const auto &p : model)
            if (p.second == rec) return p.first;
        return std::string();
    };
    auto replace = [&](std::uint32_t rec, const std::string &k) {
        for (auto &p : model)
            if (p.second == rec) p.first = k;
    };

    const std::string old5 = keyOf(5), old17 = keyOf(17);
    ASSERT_EQ(Key(14, 5, old5, Padded("AAAA")), 0u);
    replace(5, Padded("AAAA"));
    ExpectPairs(model, "record 5 replaced");

    ASSERT_EQ(Key(13, 17, old17), 0u);
    model.erase(std::find(model.begin(), model.end(), std::make_pair(old17, 17u)));
    ExpectPairs(model, "record 17 deleted");

    // A key equal to another record's: both stay, in record order.
    ASSERT_EQ(Key(12, 17, Padded("AAAA")), 0u);
    model.emplace_back(Padded("AAAA"), 17u);
    ExpectPairs(model, "record 17 inserted");

    // Malformed requests change nothing.
    const Bytes before = tabletest::ReadBytes(ntx_);
    struct Bad {
        const char *name;
        std::uint8_t code;
        std::string key, newKey;
        std::int16_t slot, tag;
        std::uint32_t status;
    } bad[] = {
        {"KeyShorterThanTheOrdersKey", 12, "ZZZ", "", kNameOrder, -1, St(9000, 9067)},
        {"NewKeyPastTheData", 14, Padded("AAAA"), "ZZ", kNameOrder, -1, St(9000, 9067)},
        {"SlotOutOfRange", 12, Padded("ZZZZ"), "", 15, -1, St(9000, 9014)},
        {"TagOutOfRange", 13, Padded("AAAA"), "", kNameOrder, 50, St(9000, 9019)},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(Key(b.code, 5, b.key, b.newKey, b.slot, b.tag), b.status) << b.name;
        EXPECT_EQ(tabletest::ReadBytes(ntx_), before) << b.name;
    }

    // Another program reads the same pairs.
    std::string want;
    std::sort(model.begin(), model.end());
    for (const auto &p : model) want += p.first.substr(0, p.first.find_last_not_of(' ') + 1) + "|" + std::to_string(p.second) + "\n";
    EXPECT_EQ(testlog::RunCommand("perl -MXBase::Index -e 'my $i = XBase::Index->new(\"" + ntx_ +
                                  "\", type => \"ntx\") or die; $i->prepare_select; while (my ($k, $r) = $i->fetch) "
                                  "{ $k =~ s/ +$//; print \"$k|$r\\n\" }' 2>&1"),
              want);
}

TEST_F(NtxRequests, HeaderAndPageRequestsAnswerAndKeepTheFilesBytes)
{
    const Bytes file = tabletest::ReadBytes(ntx_);
    const std::uint32_t root = GetLe32(file, 4);
    Reply h = Call(15);
    ASSERT_EQ(h.status, 0u);
    EXPECT_EQ(h.data, Bytes(file.begin(), file.begin() + 1024));
    Reply p = Call(17, root);
    ASSERT_EQ(p.status, 0u);
    EXPECT_EQ(p.data, Bytes(file.begin() + root, file.begin() + root + 1024));

    EXPECT_EQ(Call(18, root, p.data).status, 0u);
    EXPECT_EQ(Call(16, 0, h.data).status, 0u);
    EXPECT_EQ(tabletest::ReadBytes(ntx_), file);
    for (std::uint32_t at : {0u, root + 1, std::uint32_t(file.size()) + 1024}) {
        EXPECT_NE(Call(18, at, p.data).status, 0u) << at;
        EXPECT_EQ(tabletest::ReadBytes(ntx_), file) << at;
    }
    EXPECT_EQ(Call(18, root, Bytes(100, 0)).status, St(9000, 9067)) << "less than a page";
    EXPECT_EQ(tabletest::ReadBytes(ntx_), file);
    EXPECT_EQ(NavWalk(A(), ha_, true, kRecordLength, 97, name_).size(), 1000u);
}

TEST_F(NtxRequests, EmptyingNeedsTheFileToItselfAndTheClientFillsItAgain)
{
    WireClient b(srv_.UdpPort());
    std::uint16_t hb = 0;
    std::int16_t sb = -1;
    ASSERT_NO_FATAL_FAILURE(Open(b, &hb, &sb));
    const Bytes file = tabletest::ReadBytes(ntx_);
    EXPECT_NE(Call(37).status, 0u) << "another connection holds the file";
    EXPECT_EQ(tabletest::ReadBytes(ntx_), file);
    Bytes close = RequestHeader(9, hb);
    PutLe16(close, 3, std::uint16_t(sb));
    Reply r;
    ASSERT_TRUE(b.Request(close, {}, &r));
    ASSERT_EQ(r.status, 0u);

    ASSERT_EQ(Call(37).status, 0u);
    EXPECT_EQ(std::filesystem::file_size(ntx_), 0u);
    // A header and an empty root page, then one key.
    ntxtest::NtxShape s;
    s.usKeyLength = kKeyLength;
    const Bytes empty = ntxtest::EmptyNtxImage(s);
    ASSERT_EQ(Call(16, 0, Bytes(empty.begin(), empty.begin() + 1024)).status, 0u);
    ASSERT_EQ(Call(18, 1024, Bytes(empty.begin() + 1024, empty.end())).status, 0u);
    EXPECT_EQ(NavEnd(A(), ha_, true, name_), 0u) << "no key yet";
    ASSERT_EQ(Key(12, 7, Padded("ONLY")), 0u);
    ExpectPairs({{Padded("ONLY"), 7u}}, "one key");
}

TEST_F(NtxRequests, LockingASetOfOrdersRefusesDuplicatesAndHoldsNothingAfterAFailure)
{
    // The date order too, on the same work area.
    std::int16_t date = OpenIndex(A(), ha_, data_ + "/tntx_dt.ntx");
    ASSERT_GE(date, 0);
    auto set = [](std::uint8_t op, const LockList &orders, WireClient &c, std::uint16_t h) { return LockSet(op, orders, c, h); };
    Reply l = set(0, {{date, 0}, {name_, 0}}, A(), ha_);
    ASSERT_EQ(l.status, 0u);
    ASSERT_EQ(l.data.size(), 8u);
    const std::uint32_t first = GetLe32(l.data, 0), second = GetLe32(l.data, 4);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(set(1, {{date, first}, {name_, second}}, A(), ha_).status, 0u);

    Reply dup = set(0, {{name_, 0}, {date, 0}, {name_, 0}}, A(), ha_);
    EXPECT_EQ(dup.status, St(9000, 9114));
    EXPECT_TRUE(dup.data.empty());
    EXPECT_EQ(set(2, {{name_, 0}}, A(), ha_).status, St(9000, 9040));

    // Nothing is left held: another connection locks both orders at once.
    WireClient b(srv_.UdpPort());
    std::uint16_t hb = 0;
    std::int16_t nb = -1, db = -1;
    ASSERT_NO_FATAL_FAILURE(Open(b, &hb, &nb, &db));
    Reply lb = set(0, {{nb, 0}, {db, 0}}, b, hb);
    ASSERT_EQ(lb.status, 0u);
    ASSERT_EQ(lb.data.size(), 8u);
    EXPECT_EQ(set(1, {{nb, GetLe32(lb.data, 0)}, {db, GetLe32(lb.data, 4)}}, b, hb).status, 0u);
}

TEST_F(NtxRequests, UnlockReleasesOnlyALockTheConnectionHolds)
{
    WireClient b(srv_.UdpPort()), admin(srv_.UdpPort());
    std::uint16_t hb = 0;
    std::int16_t nb = -1;
    ASSERT_NO_FATAL_FAILURE(Open(b, &hb, &nb));
    ASSERT_NO_FATAL_FAILURE(ConnectOk(admin));
    // Lock entries in use, from the activity block of the management request.
    auto locksInUse = [&] {
        Reply r;
        EXPECT_TRUE(admin.Request(MgmtRequestHeader(5, {{4, 136}}), {}, &r));
        EXPECT_EQ(r.status, 0u);
        return r.data.size() >= 80 ? GetLe32(r.data, 76) : ~0u;
    };
    Reply la = LockSet(0, {{name_, 0}}, A(), ha_);
    ASSERT_EQ(la.status, 0u);
    ASSERT_EQ(la.data.size(), 4u);
    const std::uint32_t mine = GetLe32(la.data, 0);
    ASSERT_NE(mine, 0u);
    ASSERT_EQ(locksInUse(), 1u);

    EXPECT_EQ(LockSet(1, {{nb, mine}}, b, hb).status, St(9000, 9050)) << "another connection's lock";
    EXPECT_EQ(locksInUse(), 1u) << "A's lock is still held";
    EXPECT_EQ(LockSet(1, {{name_, mine}, {name_, mine}}, A(), ha_).status, St(9000, 9050)) << "the same lock twice";
    EXPECT_EQ(locksInUse(), 1u);
    EXPECT_EQ(LockSet(1, {{name_, mine}}, A(), ha_).status, 0u);
    EXPECT_EQ(locksInUse(), 0u);
    EXPECT_EQ(LockSet(1, {{name_, mine}}, A(), ha_).status, St(9000, 9050)) << "already released";

    // B's lock may take the freed number; A's stale number must not release it.
    Reply lb = LockSet(0, {{nb, 0}}, b, hb);
    ASSERT_EQ(lb.status, 0u);
    ASSERT_EQ(lb.data.size(), 4u);
    const std::uint32_t theirs = GetLe32(lb.data, 0);
    EXPECT_EQ(LockSet(1, {{name_, theirs}}, A(), ha_).status, St(9000, 9050));
    EXPECT_EQ(locksInUse(), 1u);
    EXPECT_EQ(LockSet(1, {{nb, theirs}}, b, hb).status, 0u);
    EXPECT_EQ(locksInUse(), 0u);
}

TEST_F(NtxRequests, RecordNumbersInIndexOrderEndWithTheLastRecordsKey)
{
    Pairs model = ntxtest::CheckNtx(tabletest::ReadBytes(ntx_)).aKeys;
    ASSERT_EQ(model.size(), 1000u);
    std::sort(model.begin(), model.end());
    auto numbers = [&](std::int16_t slot, std::uint32_t from, std::int32_t n, Reply *r) {
        Bytes hd = RequestHeader(88, ha_);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, 0xFFFF);
        hd[7] = ' ';
        PutLe32(hd, 8, std::uint32_t(n));
        PutLe32(hd, 12, from);
        EXPECT_TRUE(A().Request(hd, {}, r));
        EXPECT_EQ(r->status, 0u);
        std::vector<std::uint32_t> v;
        const std::uint32_t count = r->header.size() >= 12 ? GetLe32(r->header, 8) : 0;
        for (std::uint32_t i = 0; i < count && 4 * (i + 1) <= r->data.size(); ++i) v.push_back(GetLe32(r->data, 4 * i));
        return v;
    };
    auto tail = [](const Reply &r, std::size_t count) { return std::string(r.data.begin() + 4 * count, r.data.end()); };
    struct Case {
        std::size_t from;   // position in the order
        std::int32_t n;
    } cases[] = {{0, 10}, {500, 37}, {600, -25}, {999, -1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.from) + " " + std::to_string(k.n));
        // The work area stands on the record the request starts from.
        Reply r;
        ASSERT_EQ(NavEnd(A(), ha_, true, name_), model[0].second);
        if (k.from > 0) {
            ASSERT_EQ(numbers(name_, model[0].second, std::int32_t(k.from), &r).back(), model[k.from].second);
        }
        const auto got = numbers(name_, model[k.from].second, k.n, &r);
        std::vector<std::uint32_t> want;
        const std::ptrdiff_t step = k.n > 0 ? 1 : -1;
        for (std::ptrdiff_t i = 1; i <= std::abs(k.n); ++i) want.push_back(model[std::size_t(std::ptrdiff_t(k.from) + step * i)].second);
        ASSERT_EQ(got, want);
        EXPECT_EQ(tail(r, got.size()), model[std::size_t(std::ptrdiff_t(k.from) + step * std::abs(k.n))].first);
    }
    // At the end of the order no record is reached and no key follows; natural order has none either.
    Reply r;
    ASSERT_EQ(NavEnd(A(), ha_, false, name_), model.back().second);
    EXPECT_TRUE(numbers(name_, model.back().second, 5, &r).empty());
    EXPECT_TRUE(r.data.empty());
    const auto natural = numbers(-1, 1, 3, &r);
    EXPECT_EQ(natural, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(r.data.size(), 12u);
    // The table and its orders are closed before the server stops.
    ASSERT_TRUE(A().Request(RequestHeader(3, ha_), {}, &r));
    EXPECT_EQ(r.status, 0u);
}

} // namespace
