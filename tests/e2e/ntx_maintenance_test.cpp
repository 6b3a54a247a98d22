// Key maintenance end to end: appends and updates through the server whose
// update requests carry the key entries the client computed keep both NTX
// orders of the peer-written fixture current. After every batch the raw
// files pass the structure checker; at the end the Perl XBase reader walks
// each NTX in key order with exactly one key per record, and the server
// seeks every new key. Two connections share an order; a unique order
// keeps one key per value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/command_output.h"
#include "e2e/e2e_fixture.h"
#include "e2e/txn_support.h"
#include "index/ntx_test_util.h"
#include "table/table_test_util.h"

using namespace jextest;
// Update request (92) entries are built as the transaction tests build them.
using jextest::txn::AddImage;
using jextest::txn::AddKey;

namespace {

constexpr std::uint32_t kRecordLength = 50;
constexpr std::uint32_t kNameAt = 1, kNameLength = 20, kDateAt = 31;

Bytes OpenIndexRequest(const std::string &path, std::uint16_t handle, Bytes *data)
{
    Bytes h = RequestHeader(8, handle);
    PutLe16(h, 3, 1);
    h[7] = 1;
    data->assign(path.begin(), path.end());
    data->push_back(0);
    return h;
}


class NtxMaintenanceE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
    }
    void Open(WireClient &c, std::uint16_t *h)
    {
        ConnectOk(c);
        Reply r;
        ASSERT_TRUE(OpenShared(c, data_ + "/tntx.dbf", 2, 1, &r, h)) << r.status;
        Bytes d;
        Bytes oh = OpenIndexRequest(data_ + "/tntx_name.ntx", *h, &d);
        ASSERT_TRUE(c.Request(oh, d, &r));
        ASSERT_EQ(r.status, 0u);
        name_ = std::int16_t(GetLe16(r.header, 4));
        oh = OpenIndexRequest(data_ + "/tntx_dt.ntx", *h, &d);
        ASSERT_TRUE(c.Request(oh, d, &r));
        ASSERT_EQ(r.status, 0u);
        date_ = std::int16_t(GetLe16(r.header, 4));
    }
    static std::string Pad(const std::string &s, std::size_t n) { return (s + std::string(n, ' ')).substr(0, n); }
    std::uint32_t Send(WireClient &c, std::uint16_t h, Bytes entries, std::uint16_t count)
    {
        Bytes d(5, 0);
        d[0] = 92;
        PutLe16(d, 1, h);
        PutLe16(d, 3, count);
        d.insert(d.end(), entries.begin(), entries.end());
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(92), d, &r));
        return r.status;
    }
    std::uint32_t Append(WireClient &c, std::uint16_t h)
    {
        Bytes rq = RequestHeader(76, h);
        PutLe32(rq, 3, 1);
        Reply r;
        if (!c.Request(rq, {}, &r) || r.status != 0 || r.data.size() < 8) return 0;
        return GetLe32(r.data, 4);
    }
    static Bytes Image(const std::string &name, const std::string &date)
    {
        Bytes img(kRecordLength, ' ');
        for (std::size_t i = 0; i < kNameLength; ++i) img[kNameAt + i] = std::uint8_t(Pad(name, kNameLength)[i]);
        for (std::size_t i = 0; i < 8; ++i) img[kDateAt + i] = std::uint8_t(date[i]);
        img[21 + 9] = '0';
        img[39] = 'T';
        return img;
    }
    void ExpectSound(const char *what)
    {
        for (const char *f : {"/tntx_name.ntx", "/tntx_dt.ntx"}) {
            const ntxtest::CheckResult r = ntxtest::CheckNtx(tabletest::ReadBytes(data_ + f));
            EXPECT_EQ(r.strError, "") << what << " " << f;
        }
    }
    // (key, record) pairs of an NTX as the Perl reader walks it.
    std::string PerlWalk(const std::string &file)
    {
        return CommandOutput("perl -MXBase::Index -e 'my $i = XBase::Index->new(\"" + data_ + "/" + file +
                   "\", type => \"ntx\") or die; $i->prepare_select; while (my ($k, $r) = $i->fetch) "
                   "{ $k =~ s/ +$//; print \"$k|$r\\n\" }' 2>&1");
    }
    // The pairs the table's records give, sorted by (key, record).
    std::string PeerPairs(const std::string &expr)
    {
        return tabletest::RunPython(data_,
            "import dbfread\n"
            "t = list(dbfread.DBF('tntx.dbf', load=True))\n"
            "p = sorted(((" + expr + ").rstrip(), i + 1) for i, r in enumerate(t))\n"
            "print(''.join('%s|%d\\n' % x for x in p), end='')\n");
    }
    std::int16_t name_ = -1, date_ = -1;
};

TEST_F(NtxMaintenanceE2e, AppendsAndUpdatesKeepBothOrdersCurrentForThePeer)
{
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, &h));
    std::vector<std::pair<std::string, std::uint32_t>> added;
    // Batches of appends whose keys spread over the whole order.
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 40; ++i) {
            const std::uint32_t rec = Append(c, h);
            ASSERT_NE(rec, 0u);
            char name[32], date[16];
            std::snprintf(name, sizeof name, "N%05dX%02d", (batch * 397 + i * 83) % 1000, batch);
            std::snprintf(date, sizeof date, "2025%02d%02d", 1 + i % 12, 1 + (batch * 7 + i) % 28);
            Bytes d;
            AddImage(d, rec, Image(name, date));
            AddKey(d, 2, rec, name_, Pad(name, kNameLength));
            AddKey(d, 2, rec, date_, date);
            ASSERT_EQ(Send(c, h, d, 3), 0u) << rec;
            added.emplace_back(name, rec);
        }
        ExpectSound("after appends");
    }
    // Updates that replace the keys of existing records (old and new key).
    for (std::uint32_t rec = 1; rec <= 60; rec += 3) {
        char oldName[32], newName[32];
        std::snprintf(oldName, sizeof oldName, "N%05u", rec * 7919 % 1000);
        std::snprintf(newName, sizeof newName, "M%05u", rec);
        char oldDate[16];
        // 2024-01-01 + rec days, as the fixture holds it.
        const std::string py = tabletest::RunPython(data_,
            "import datetime\nprint((datetime.date(2024,1,1)+datetime.timedelta(days=" + std::to_string(rec) +
            ")).strftime('%Y%m%d'))\n");
        std::snprintf(oldDate, sizeof oldDate, "%s", py.substr(0, 8).c_str());
        Bytes d;
        AddImage(d, rec, Image(newName, "19990101"));
        AddKey(d, 4, rec, name_, Pad(oldName, kNameLength), Pad(newName, kNameLength));
        AddKey(d, 4, rec, date_, oldDate, "19990101");
        ASSERT_EQ(Send(c, h, d, 3), 0u) << rec;
    }
    ExpectSound("after updates");
    // A delete entry takes one key out; the record keeps its image.
    ASSERT_EQ(Send(c, h, [&] { Bytes d; AddKey(d, 3, added[0].second, name_, Pad(added[0].first, kNameLength)); return d; }(), 1), 0u);
    ExpectSound("after a delete");
    ASSERT_EQ(Send(c, h, [&] { Bytes d; AddKey(d, 2, added[0].second, name_, Pad(added[0].first, kNameLength)); return d; }(), 1), 0u);

    // The server finds every new key.
    for (const auto &[name, rec] : added) {
        Bytes s = RequestHeader(24, h);
        PutLe16(s, 3, std::uint16_t(name_));
        PutLe16(s, 5, 0xFFFF);
        s[7] = ' ';
        PutLe16(s, 10, std::uint16_t(name.size()));
        Reply r;
        ASSERT_TRUE(c.Request(s, Bytes(name.begin(), name.end()), &r));
        EXPECT_EQ(GetLe16(r.header, 4), 1) << name;
        EXPECT_EQ(GetLe32(r.header, 8), rec) << name;
    }
    Reply r;
    ASSERT_TRUE(c.Request(RequestHeader(3, h), {}, &r));
    ASSERT_EQ(r.status, 0u);
    // The peer walks each file in key order with exactly one key per record.
    const std::string names = PeerPairs("r['NAME']");
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 1120);
    EXPECT_EQ(PerlWalk("tntx_name.ntx"), names);
    EXPECT_EQ(PerlWalk("tntx_dt.ntx"), PeerPairs("r['DT'].strftime('%Y%m%d')"));
}

TEST_F(NtxMaintenanceE2e, TwoConnectionsShareAnOrder)
{
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    std::uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(Open(a, &ha));
    const std::int16_t nameA = name_;
    ASSERT_NO_FATAL_FAILURE(Open(b, &hb));
    const std::int16_t nameB = name_;
    // b stands on N00500.
    Bytes s = RequestHeader(24, hb);
    PutLe16(s, 3, std::uint16_t(nameB));
    PutLe16(s, 5, 0xFFFF);
    PutLe16(s, 10, 6);
    Reply r;
    ASSERT_TRUE(b.Request(s, Bytes{'N', '0', '0', '5', '0', '0'}, &r));
    ASSERT_EQ(GetLe16(r.header, 4), 1);
    const std::uint32_t cur = GetLe32(r.header, 8);
    // a inserts a key right after it.
    const std::uint32_t rec = Append(a, ha);
    ASSERT_NE(rec, 0u);
    Bytes d;
    AddImage(d, rec, Image("N00500A", "20250101"));
    AddKey(d, 2, rec, nameA, Pad("N00500A", kNameLength));
    ASSERT_EQ(Send(a, ha, d, 2), 0u);
    // b's next skip sees it: the change counter sends b back to the root.
    auto skipOne = [&](std::uint32_t from, const std::string &key, std::uint32_t *status) {
        Bytes k = RequestHeader(23, hb);
        PutLe16(k, 3, std::uint16_t(nameB));
        PutLe16(k, 5, 0xFFFF);
        k[7] = ' ';
        PutLe32(k, 8, 1);
        PutLe32(k, 12, from);
        Reply rr;
        EXPECT_TRUE(b.Request(k, Bytes(key.begin(), key.end()), &rr));
        *status = rr.status;
        return rr.header.size() >= 12 ? GetLe32(rr.header, 8) : 0u;
    };
    std::uint32_t st = 0;
    EXPECT_EQ(skipOne(cur, Pad("N00500", kNameLength), &st), rec);
    EXPECT_EQ(st, 0u);
    // a deletes b's current key: b's skip answers 1012/9022.
    d.clear();
    AddKey(d, 3, rec, nameA, Pad("N00500A", kNameLength));
    ASSERT_EQ(Send(a, ha, d, 1), 0u);
    skipOne(rec, Pad("N00500A", kNameLength), &st);
    EXPECT_EQ(st, (1012u << 16) | 9022u);
}

TEST_F(NtxMaintenanceE2e, AUniqueOrderKeepsOneKeyPerValue)
{
    // A unique copy of the NAME order: one key per value, the second insert adds nothing.
    auto f = tabletest::ReadBytes(data_ + "/tntx_name.ntx");
    plat::PutU16(f.data() + NTX_HDR_UNIQUE, 1);
    tabletest::WriteBytes(data_ + "/tntx_name.ntx", f);
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, &h));
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t rec = Append(c, h);
        ASSERT_NE(rec, 0u);
        Bytes d;
        AddImage(d, rec, Image("N00042", "20250101"));
        AddKey(d, 2, rec, name_, Pad("N00042", kNameLength));
        EXPECT_EQ(Send(c, h, d, 2), 0u);
    }
    Reply r;
    ASSERT_TRUE(c.Request(RequestHeader(3, h), {}, &r));
    const std::string walk = PerlWalk("tntx_name.ntx");
    EXPECT_EQ(std::count(walk.begin(), walk.end(), '\n'), 1000);
    EXPECT_NE(walk.find("N00042|"), std::string::npos);
    ExpectSound("unique");
}

} // namespace
