// Index orders end to end over the datagram protocol, on the NTX files
// another xBase program wrote (tntx_name.ntx with key NAME, tntx_dt.ntx
// with key DTOS(DT) on tntx.dbf): walks in both directions, seek, soft
// seek, seek last of a prefix and scopes, each compared with the order
// that sorting python3-dbfread's records by (key, record number) gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace ntxe2e {

inline std::vector<std::uint32_t> Numbers(const std::string &s)
{
    std::vector<std::uint32_t> v;
    std::istringstream in(s);
    std::uint32_t n;
    while (in >> n) v.push_back(n);
    return v;
}

// Request 8: opens an index file shared; the slot, or -1 with the status in *status.
inline std::int16_t OpenIndex(WireClient &c, std::uint16_t handle, const std::string &path, std::uint32_t *status,
                              bool shared = true)
{
    Bytes h = RequestHeader(8, handle);
    PutLe16(h, 3, shared ? 1 : 0);
    PutLe16(h, 5, 0);
    h[7] = 1;
    Bytes d(path.begin(), path.end());
    d.push_back(0);
    Reply r;
    if (!c.Request(h, d, &r)) return -1;
    *status = r.status;
    if (r.status != 0 || r.header.size() < 8) return -1;
    return std::int16_t(GetLe16(r.header, 4));
}

// Request 67 in an order: the record numbers reached, up to `wanted` per reply.
inline std::vector<std::uint32_t> SkipMany(WireClient &c, std::uint16_t handle, std::int16_t slot, std::uint32_t from,
                                           std::int32_t n, std::uint16_t wanted, std::uint32_t recordLength,
                                           std::uint16_t *eof = nullptr, std::uint32_t *status = nullptr)
{
    Bytes h = RequestHeader(67, handle);
    PutLe16(h, 3, std::uint16_t(slot));
    PutLe16(h, 5, 0xFFFF);
    h[7] = ' ';
    PutLe32(h, 8, std::uint32_t(n));
    PutLe32(h, 12, from);
    Bytes d(4, 0);
    PutLe16(d, 0, wanted);
    Reply r;
    std::vector<std::uint32_t> out;
    if (!c.Request(h, d, &r)) return {0xFFFFFFFFu};
    if (status) *status = r.status;
    if (r.status != 0 || r.header.size() < 10) return {0xFFFFFFFEu};
    if (eof) *eof = GetLe16(r.header, 6);
    const std::uint16_t got = GetLe16(r.header, 8);
    for (std::uint16_t i = 0; i < got && (i + 1u) * (recordLength + 4) <= r.data.size(); ++i)
        out.push_back(GetLe32(r.data, i * (recordLength + 4)));
    return out;
}

// Top (21) or bottom (22) of an order: the record.
inline std::uint32_t GoEnd(WireClient &c, std::uint16_t handle, std::int16_t slot, bool top)
{
    Bytes h = RequestHeader(top ? 21 : 22, handle);
    PutLe16(h, 3, std::uint16_t(slot));
    h[5] = 1;
    PutLe16(h, 6, 0xFFFF);
    h[8] = ' ';
    Reply r;
    if (!c.Request(h, {}, &r) || r.status != 0) return 0xFFFFFFFFu;
    return GetLe32(r.header, 4);
}

struct SeekResult {
    std::uint32_t status = 0, record = 0;
    std::uint16_t found = 0, eof = 0;
};

inline SeekResult Seek(WireClient &c, std::uint16_t handle, std::int16_t slot, const std::string &key, bool soft)
{
    Bytes h = RequestHeader(24, handle);
    PutLe16(h, 3, std::uint16_t(slot));
    PutLe16(h, 5, 0xFFFF);
    h[7] = ' ';
    PutLe16(h, 8, soft ? 1 : 0);
    PutLe16(h, 10, std::uint16_t(key.size()));
    h[12] = 1;
    Reply r;
    SeekResult s;
    if (!c.Request(h, Bytes(key.begin(), key.end()), &r)) return {0xFFFFFFFFu};
    s.status = r.status;
    if (r.header.size() >= 12) {
        s.found = GetLe16(r.header, 4);
        s.eof = GetLe16(r.header, 6);
        s.record = GetLe32(r.header, 8);
    }
    return s;
}

// Request 34: the last record whose key begins with the prefix.
inline std::uint32_t ScopeEnd(WireClient &c, std::uint16_t handle, std::int16_t slot, const std::string &prefix)
{
    Bytes h = RequestHeader(34, handle);
    PutLe16(h, 3, std::uint16_t(slot));
    PutLe16(h, 5, 0xFFFF);
    h[7] = ' ';
    PutLe16(h, 10, std::uint16_t(prefix.size()));
    h[12] = 1;
    Reply r;
    if (!c.Request(h, Bytes(prefix.begin(), prefix.end()), &r) || r.status != 0) return 0xFFFFFFFFu;
    return GetLe32(r.header, 4);
}

} // namespace ntxe2e

using namespace ntxe2e;

namespace {

class NtxFixtureE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
        // The peer's view: record numbers sorted by (key, record number).
        byName_ = Numbers(tabletest::RunPython(data_,
            "import dbfread\n"
            "t = list(dbfread.DBF('tntx.dbf', load=True))\n"
            "print(' '.join(str(i + 1) for i in sorted(range(len(t)), key=lambda i: (t[i]['NAME'], i))))\n"));
        byDate_ = Numbers(tabletest::RunPython(data_,
            "import dbfread\n"
            "t = list(dbfread.DBF('tntx.dbf', load=True))\n"
            "print(' '.join(str(i + 1) for i in sorted(range(len(t)), key=lambda i: (t[i]['DT'].strftime('%Y%m%d'), i))))\n"));
        names_ = tabletest::RunPython(data_,
            "import dbfread\n"
            "for r in dbfread.DBF('tntx.dbf', load=True): print(r['NAME'])\n");
        ASSERT_EQ(byName_.size(), 1000u);
        ASSERT_EQ(byDate_.size(), 1000u);
    }
    void OpenAll(WireClient &c, std::uint16_t *handle, std::int16_t *nameSlot, std::int16_t *dateSlot)
    {
        ConnectOk(c);
        Reply r;
        ASSERT_TRUE(OpenShared(c, data_ + "/tntx.dbf", 2, 1, &r, handle)) << r.status;
        std::uint32_t st = 0;
        *nameSlot = OpenIndex(c, *handle, data_ + "/tntx_name.ntx", &st);
        ASSERT_EQ(st, 0u);
        *dateSlot = OpenIndex(c, *handle, data_ + "/tntx_dt.ntx", &st);
        ASSERT_EQ(st, 0u);
        ASSERT_NE(*nameSlot, *dateSlot);
    }
    // Every record of the order, walking from one end in replies of `per` records.
    std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, std::int16_t slot, bool forward, std::uint16_t per)
    {
        std::vector<std::uint32_t> v;
        const std::uint32_t first = GoEnd(c, h, slot, forward);
        if (first == 0 || first == 0xFFFFFFFFu) return {first};
        v.push_back(first);
        for (int guard = 0; guard < 2000; ++guard) {
            std::uint16_t eof = 0;
            const auto got = SkipMany(c, h, slot, v.back(), forward ? 1 : -1, per, kRecordLength, &eof);
            if (!got.empty() && got[0] >= 0xFFFFFFFEu) return got;
            v.insert(v.end(), got.begin(), got.end());
            if (got.empty()) break;
        }
        return v;
    }
    std::string Name(std::uint32_t rec) const
    {
        std::istringstream in(names_);
        std::string line;
        for (std::uint32_t i = 0; i < rec && std::getline(in, line); ++i) {
        }
        return line;
    }
    static constexpr std::uint32_t kRecordLength = 50;   // NAME C20, AMT N10.2, DT D, OK L, NOTE M10 + status
    std::vector<std::uint32_t> byName_, byDate_;
    std::string names_;
};

TEST_F(NtxFixtureE2e, WalksInBothDirectionsFollowThePeersSortedRecords)
{
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    std::int16_t sName = -1, sDate = -1;
    ASSERT_NO_FATAL_FAILURE(OpenAll(c, &h, &sName, &sDate));
    EXPECT_EQ(Walk(c, h, sName, true, 37), byName_);
    EXPECT_EQ(Walk(c, h, sDate, true, 100), byDate_);
    std::vector<std::uint32_t> back(byName_.rbegin(), byName_.rend());
    EXPECT_EQ(Walk(c, h, sName, false, 64), back);
    std::vector<std::uint32_t> backDate(byDate_.rbegin(), byDate_.rend());
    EXPECT_EQ(Walk(c, h, sDate, false, 1), backDate);
}

TEST_F(NtxFixtureE2e, SeekSoftSeekSeekLastAndScopes)
{
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    std::int16_t sName = -1, sDate = -1;
    ASSERT_NO_FATAL_FAILURE(OpenAll(c, &h, &sName, &sDate));
    // Record i has NAME "N" + ((i * 7919) mod 1000), date 2024-01-01 + i days.
    auto recOfName = [](std::uint32_t v) {
        for (std::uint32_t i = 1; i <= 1000; ++i)
            if (i * 7919 % 1000 == v) return i;
        return 0u;
    };
    SeekResult s = Seek(c, h, sName, "N00500", false);
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.record, recOfName(500));
    EXPECT_EQ(Name(s.record).substr(0, 6), "N00500");
    // A soft seek between two keys lands on the next one; a hard one finds nothing.
    s = Seek(c, h, sName, "N005005", true);
    EXPECT_EQ(s.found, 0);
    EXPECT_EQ(s.eof, 0);
    EXPECT_EQ(s.record, recOfName(501));
    s = Seek(c, h, sName, "N005005", false);
    EXPECT_EQ(s.found, 0);
    EXPECT_EQ(s.eof, 1);
    EXPECT_EQ(s.record, 0u);
    // Past the last key.
    s = Seek(c, h, sName, "Z", true);
    EXPECT_EQ(s.eof, 1);
    EXPECT_EQ(s.record, 0u);
    // Seek last of a prefix shared by a hundred keys, and the scope it bounds.
    EXPECT_EQ(ScopeEnd(c, h, sName, "N001"), recOfName(199));
    s = Seek(c, h, sName, "N001", false);
    ASSERT_EQ(s.record, recOfName(100));
    std::vector<std::uint32_t> scope = {s.record};
    const auto rest = SkipMany(c, h, sName, s.record, 1, 99, kRecordLength);
    scope.insert(scope.end(), rest.begin(), rest.end());
    const auto from = std::find(byName_.begin(), byName_.end(), recOfName(100));
    ASSERT_NE(from, byName_.end());
    EXPECT_EQ(scope, std::vector<std::uint32_t>(from, from + 100));
    EXPECT_EQ(scope.back(), ScopeEnd(c, h, sName, "N001"));
    // The date order: 2024-03-15 is day 74 after 2024-01-01.
    s = Seek(c, h, sDate, "20240315", false);
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.record, 74u);
    EXPECT_EQ(ScopeEnd(c, h, sDate, "202403"), 90u);
}

TEST_F(NtxFixtureE2e, SlotsAndSharingOfOneIndexFile)
{
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    std::uint16_t ha = 0, hb = 0;
    std::int16_t sa = -1, sa2 = -1, sb = -1, sb2 = -1;
    ASSERT_NO_FATAL_FAILURE(OpenAll(a, &ha, &sa, &sa2));
    ASSERT_NO_FATAL_FAILURE(OpenAll(b, &hb, &sb, &sb2));
    // Both connections share the entry; closing one leaves the other working.
    Bytes close = RequestHeader(9, ha);
    PutLe16(close, 3, std::uint16_t(sa));
    Reply r;
    ASSERT_TRUE(a.Request(close, {}, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(GoEnd(b, hb, sb, true), byName_.front());
    // The closed slot is empty now: 9000/9007.
    Bytes top = RequestHeader(21, ha);
    PutLe16(top, 3, std::uint16_t(sa));
    PutLe16(top, 6, 0xFFFF);
    ASSERT_TRUE(a.Request(top, {}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9007u);
    // An exclusive open of a file others hold shared is refused with 1003/7008.
    std::uint32_t st = 0;
    EXPECT_EQ(OpenIndex(a, ha, data_ + "/tntx_name.ntx", &st, false), -1);
    EXPECT_EQ(st, (1003u << 16) | 7008u);
    // Header checks of the request: a bad kind, no name.
    Bytes h = RequestHeader(8, ha);
    PutLe16(h, 3, 1);
    h[7] = 5;
    ASSERT_TRUE(a.Request(h, Bytes{'x', 0}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9018u);
    h[7] = 1;
    PutLe16(h, 3, 2);
    ASSERT_TRUE(a.Request(h, Bytes{'x', 0}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9016u);
    PutLe16(h, 3, 1);
    ASSERT_TRUE(a.Request(h, Bytes{0}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9017u);
    // Request 15 reads the 1024-byte header the other program wrote.
    Bytes rh = RequestHeader(15, hb);
    PutLe16(rh, 3, std::uint16_t(sb));
    ASSERT_TRUE(b.Request(rh, {}, &r));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.data.size(), 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[22])), "NAME");
}

} // namespace

namespace {

TEST_F(NtxFixtureE2e, CopyInIndexOrderAndZapOfOpenOrders)
{
    // An empty table of the same structure, with an empty memo file.
    auto dbf = tabletest::ReadBytes(data_ + "/tntx.dbf");
    const std::uint16_t headerLength = plat::GetU16(dbf.data() + 8);
    dbf.resize(headerLength);
    plat::PutU32(dbf.data() + 4, 0);
    dbf.push_back(0x1A);
    tabletest::WriteBytes(data_ + "/copy.dbf", dbf);
    auto dbt = tabletest::ReadBytes(data_ + "/tntx.dbt");
    dbt.resize(512);
    plat::PutU32(dbt.data(), 1);
    tabletest::WriteBytes(data_ + "/copy.dbt", dbt);

    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    std::int16_t sName = -1, sDate = -1;
    ASSERT_NO_FATAL_FAILURE(OpenAll(c, &h, &sName, &sDate));
    Reply r;
    std::uint16_t target = 0;
    ASSERT_TRUE(OpenShared(c, data_ + "/copy.dbf", 2, 1, &r, &target)) << r.status;
    // A target with an open order is refused (9086); without one the copy runs in the source's order.
    std::uint32_t st = 0;
    const std::int16_t targetSlot = OpenIndex(c, target, data_ + "/tntx_dt.ntx", &st);
    ASSERT_EQ(st, 0u);
    Bytes cp = RequestHeader(73);
    PutLe16(cp, 1, target);
    PutLe16(cp, 3, h);
    PutLe16(cp, 7, std::uint16_t(sDate));
    PutLe16(cp, 9, 0xFFFF);
    cp[11] = ' ';
    ASSERT_TRUE(c.Request(cp, {}, &r));
    EXPECT_EQ(r.status, (9000u << 16) | 9086u);
    Bytes close = RequestHeader(9, target);
    PutLe16(close, 3, std::uint16_t(targetSlot));
    ASSERT_TRUE(c.Request(close, {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(c.Request(cp, {}, &r));
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(c.Request(RequestHeader(3, target), {}, &r));
    const std::string copied = tabletest::RunPython(data_,
        "import dbfread\n"
        "print(' '.join(r['NOTE'].split()[-1] for r in dbfread.DBF('copy.dbf', load=True)))\n");
    std::string want;
    for (std::uint32_t rec : byDate_) want += (want.empty() ? "" : " ") + std::to_string(rec);
    EXPECT_EQ(copied, want + "\n");

    // Zap empties the table and its open NTX orders: two pages each, no key left.
    ASSERT_TRUE(c.Request(RequestHeader(5, h), {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(GoEnd(c, h, sName, true), 0u);
    EXPECT_EQ(GoEnd(c, h, sDate, false), 0u);
    for (const char *f : {"/tntx_name.ntx", "/tntx_dt.ntx"}) {
        const auto bytes = tabletest::ReadBytes(data_ + f);
        EXPECT_EQ(bytes.size(), 2048u) << f;
    }
}

} // namespace
