// Key numbers, key counts and relative positions end to end, on the NTX
// files and the structural CDX another xBase program wrote for the same
// 1000 records (tntx.dbf with tntx_name.ntx and tntx_dt.ntx; tcdx.dbf with
// tags AMT (FOR OK, 500 keys), DT and NAME). The expected answers come from
// python3-dbfread's records sorted by (key, record number): the key number
// of a record is its rank there, counts are the sizes of ranges of it, and
// a relative position lands on the key at that share of it. Another
// connection inserts and deletes keys; the answers follow. The set
// commands that mark index files temporary, list the keys of a compact
// order and link orders, and request 46, are checked through what a client
// sees of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/suite_server.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "index/ntx_test_util.h"
#include "platform/file.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t St(std::uint32_t cls, std::uint32_t code) { return (cls << 16) | code; }
constexpr std::uint32_t kNotFound = St(1012, 9022);

struct Row {
    std::string name, date;
    bool ok = false;
};

enum class Kind { Ntx, Cdx };

struct OrderCase {
    const char *label;
    Kind kind;
    const char *file;     // index file (NTX) or the structural CDX
    std::int16_t tag;     // -1 single order
    bool byName;          // key NAME (20 characters) or DTOS(DT)
};
void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.label; }


// (key, record) pairs sorted the way an order keeps them.
using Model = std::vector<std::pair<std::string, std::uint32_t>>;

std::string Pad(const std::string &s, std::size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

class KeyNumberE2e : public SuiteServerTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx", "tcdx.dbf", "tcdx.fpt", "tcdx.cdx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
        const std::string out = tabletest::RunPython(data_,
            "import dbfread\n"
            "for r in dbfread.DBF('tntx.dbf', load=True):\n"
            "    print(r['NAME'], r['DT'].strftime('%Y%m%d'), 1 if r['OK'] else 0)\n");
        std::istringstream in(out);
        Row r;
        int ok = 0;
        while (in >> r.name >> r.date >> ok) {
            r.ok = ok != 0;
            rows_.push_back(r);
        }
        ASSERT_EQ(rows_.size(), 1000u);
    }
    std::string Key(const OrderCase &c, std::uint32_t rec) const
    {
        return c.byName ? Pad(rows_[rec - 1].name, 20) : rows_[rec - 1].date;
    }
    Model Sorted(const OrderCase &c) const
    {
        Model m;
        for (std::uint32_t i = 1; i <= rows_.size(); ++i) m.emplace_back(Key(c, i), i);
        std::sort(m.begin(), m.end());
        return m;
    }
    static std::uint32_t Rank(const Model &m, std::uint32_t rec)
    {
        for (std::size_t i = 0; i < m.size(); ++i)
            if (m[i].second == rec) return std::uint32_t(i + 1);
        return 0;
    }
    // Opens the case's table and order; the handle and slot.
    void Open(WireClient &c, const OrderCase &oc, std::uint16_t *h, std::int16_t *slot)
    {
        ConnectOk(c);
        Reply r;
        const bool ntx = oc.kind == Kind::Ntx;
        ASSERT_TRUE(OpenShared(c, data_ + (ntx ? "/tntx.dbf" : "/tcdx.dbf"), ntx ? 2 : 3, 1, &r, h)) << r.status;
        *slot = OpenIndex(c, *h, data_ + "/" + oc.file, ntx ? 1 : 3);
        ASSERT_GE(*slot, 0);
    }
    std::int16_t OpenIndex(WireClient &c, std::uint16_t h, const std::string &path, std::uint8_t kind)
    {
        Bytes hd = RequestHeader(8, h);
        PutLe16(hd, 3, 1);
        hd[7] = kind;
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        Reply r;
        if (!c.Request(hd, d, &r) || r.status != 0) return -1;
        return std::int16_t(GetLe16(r.header, 4));
    }
    static Bytes Head(std::uint8_t code, std::uint16_t h, std::int16_t slot, std::int16_t tag)
    {
        Bytes hd = RequestHeader(code, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, std::uint16_t(tag));
        return hd;
    }
    // Request 50: status and key number.
    static std::pair<std::uint32_t, std::uint32_t> KeyNo(WireClient &c, std::uint16_t h, std::int16_t slot,
                                                         std::int16_t tag, std::uint32_t rec, const std::string &key,
                                                         std::uint8_t last = 0)
    {
        Bytes hd = Head(50, h, slot, tag);
        PutLe32(hd, 7, rec);
        hd[11] = last;
        hd[12] = ' ';
        Reply r;
        if (!c.Request(hd, Bytes(key.begin(), key.end()), &r)) return {0xFFFFFFFFu, 0};
        return {r.status, r.header.size() >= 8 ? GetLe32(r.header, 4) : 0};
    }
    // Request 98.
    static std::pair<std::uint32_t, std::uint32_t> Scoped(WireClient &c, std::uint16_t h, std::int16_t slot,
                                                          std::int16_t tag, std::uint32_t topRec, const std::string &top,
                                                          std::uint32_t botRec, const std::string &bottom)
    {
        Bytes hd = Head(98, h, slot, tag);
        PutLe32(hd, 7, topRec);
        PutLe32(hd, 11, botRec);
        hd[15] = ' ';
        const std::string d = top + bottom;
        Reply r;
        if (!c.Request(hd, Bytes(d.begin(), d.end()), &r)) return {0xFFFFFFFFu, 0};
        return {r.status, r.header.size() >= 8 ? GetLe32(r.header, 4) : 0};
    }
    // Request 105.
    static std::pair<std::uint32_t, std::uint32_t> Filtered(WireClient &c, std::uint16_t h, std::int16_t slot,
                                                            std::int16_t tag, const std::string &top,
                                                            const std::string &bottom, std::uint32_t until = 0)
    {
        Bytes hd = Head(105, h, slot, tag);
        hd[7] = ' ';
        PutLe32(hd, 8, until);
        const std::string d = top + bottom;
        Reply r;
        if (!c.Request(hd, Bytes(d.begin(), d.end()), &r)) return {0xFFFFFFFFu, 0};
        return {r.status, r.header.size() >= 8 ? GetLe32(r.header, 4) : 0};
    }
    // Request 51.
    static std::pair<std::uint32_t, double> GetPos(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag,
                                                   std::uint32_t rec, const std::string &key)
    {
        Bytes hd = Head(51, h, slot, tag);
        PutLe32(hd, 7, rec);
        hd[11] = ' ';
        Reply r;
        if (!c.Request(hd, Bytes(key.begin(), key.end()), &r) || r.header.size() < 12) return {0xFFFFFFFFu, -1};
        double d;
        std::memcpy(&d, r.header.data() + 4, 8);
        return {r.status, d};
    }
    struct SetPosResult {
        std::uint32_t status = 0, record = 0;
        std::uint16_t end = 0;
        std::size_t data = 0;
    };
    // Request 52.
    static SetPosResult SetPos(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag, double pos)
    {
        Bytes hd = Head(52, h, slot, tag);
        hd[7] = ' ';
        std::memcpy(hd.data() + 8, &pos, 8);
        Reply r;
        SetPosResult s;
        if (!c.Request(hd, {}, &r)) return {0xFFFFFFFFu};
        s.status = r.status;
        if (r.header.size() >= 10) {
            s.end = GetLe16(r.header, 4);
            s.record = GetLe32(r.header, 6);
        }
        s.data = r.data.size();
        return s;
    }
    static Reply SetCommand(WireClient &c, std::uint16_t h, std::uint8_t sub, std::uint16_t value, const Bytes &d)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = sub;
        PutLe16(hd, 4, value);
        PutLe16(hd, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r;
    }
    static std::uint32_t KeyChange(WireClient &c, std::uint8_t code, std::uint16_t h, std::int16_t slot,
                                   std::int16_t tag, std::uint32_t rec, const std::string &key)
    {
        Bytes hd = Head(code, h, slot, tag);
        hd[7] = ' ';
        PutLe32(hd, 8, rec);
        Reply r;
        if (!c.Request(hd, Bytes(key.begin(), key.end()), &r)) return 0xFFFFFFFFu;
        return r.status;
    }
    static constexpr std::uint32_t kRecordLength = 50;
    std::vector<Row> rows_;
};

class KeyNumberOrders : public KeyNumberE2e, public ::testing::WithParamInterface<OrderCase> {
protected:
    // One connection in the case's order, and the order as the peer reader sorts it.
    struct Session {
        explicit Session(std::uint16_t port) : c(port) {}
        WireClient c;
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        Model m;
    };
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(KeyNumberE2e::SetUp());
        session_ = std::make_unique<Session>(srv_->UdpPort());
        ASSERT_NO_FATAL_FAILURE(Open(session_->c, GetParam(), &session_->h, &session_->slot));
        session_->m = Sorted(GetParam());
    }
    void TearDown() override
    {
        session_.reset();
        KeyNumberE2e::TearDown();
    }
    std::unique_ptr<Session> session_;
};

const OrderCase kOrders[] = {
    {"NtxName", Kind::Ntx, "tntx_name.ntx", -1, true},
    {"NtxDate", Kind::Ntx, "tntx_dt.ntx", -1, false},
    {"CdxName", Kind::Cdx, "tcdx.cdx", 2, true},
    {"CdxDate", Kind::Cdx, "tcdx.cdx", 1, false},
};

TEST_P(KeyNumberOrders, EveryRecordsKeyNumberIsItsRankAndTheLastKeyCountsThemAll)
{
    const OrderCase &oc = GetParam();
    auto &[c, h, slot, m] = *session_;
    std::vector<std::uint32_t> wrong;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto got = KeyNo(c, h, slot, oc.tag, m[i].second, m[i].first);
        if (got.first != 0 || got.second != i + 1) wrong.push_back(m[i].second);
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " records answer another key number, first " << wrong[0];
    EXPECT_EQ(KeyNo(c, h, slot, oc.tag, 0, "", 1), std::make_pair(0u, 1000u));
    // A key the record does not have, and a record the key does not belong to.
    EXPECT_EQ(KeyNo(c, h, slot, oc.tag, m[0].second, m[1].first).first, kNotFound);
    EXPECT_EQ(KeyNo(c, h, slot, oc.tag, 5000, m[0].first).first, kNotFound);
}

TEST_P(KeyNumberOrders, RelativePositionsLandOnTheEndsAndTheMiddleAndComeBackWithinOneKey)
{
    const OrderCase &oc = GetParam();
    auto &[c, h, slot, m] = *session_;
    const SetPosResult first = SetPos(c, h, slot, oc.tag, 0.0), last = SetPos(c, h, slot, oc.tag, 1.0);
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(first.record, m.front().second);
    EXPECT_EQ(first.data, kRecordLength);
    EXPECT_EQ(last.record, m.back().second);
    // The middle: an estimate from one descent over pages that are not all
    // equally full, so within a tenth of the order.
    const SetPosResult mid = SetPos(c, h, slot, oc.tag, 0.5);
    EXPECT_NEAR(double(Rank(m, mid.record)), 500.0, 100.0);
    // Positions rise with the keys, and going to the position of a key lands
    // on it or a neighbour (a key on an interior page stands on the border
    // between two children).
    double previous = -1;
    std::vector<std::uint32_t> far;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto pos = GetPos(c, h, slot, oc.tag, m[i].second, m[i].first);
        ASSERT_EQ(pos.first, 0u) << m[i].second;
        EXPECT_GE(pos.second, previous) << i;
        previous = pos.second;
        const SetPosResult back = SetPos(c, h, slot, oc.tag, pos.second);
        const std::uint32_t rank = Rank(m, back.record);
        if (std::abs(int(rank) - int(i + 1)) > 1) far.push_back(m[i].second);
    }
    EXPECT_TRUE(far.empty()) << far.size() << " keys come back elsewhere, first record " << far[0];
    // And from a position to its key and back.
    for (double p : {0.0, 0.1, 0.25, 0.33, 0.5, 0.9, 1.0}) {
        const SetPosResult at = SetPos(c, h, slot, oc.tag, p);
        const auto q = GetPos(c, h, slot, oc.tag, at.record, Key(oc, at.record));
        const std::uint32_t rank = Rank(m, SetPos(c, h, slot, oc.tag, q.second).record);
        EXPECT_LE(std::abs(int(rank) - int(Rank(m, at.record))), 1) << p;
    }
}

TEST_P(KeyNumberOrders, AnswersFollowKeysAnotherConnectionInsertsAndDeletes)
{
    const OrderCase &oc = GetParam();
    WireClient a(srv_->UdpPort()), b(srv_->UdpPort());
    std::uint16_t ha = 0, hb = 0;
    std::int16_t sa = -1, sb = -1;
    ASSERT_NO_FATAL_FAILURE(Open(a, oc, &ha, &sa));
    ASSERT_NO_FATAL_FAILURE(Open(b, oc, &hb, &sb));
    Model m = Sorted(oc);
    // Two keys that sort first and one that sorts last, for existing
    // records (an order may hold several keys of one record), and two
    // deleted keys from the middle. The equal keys go in in record order,
    // which is where every kind puts them (NTX puts an equal key last).
    const std::string lowKey = oc.byName ? Pad("A", 20) : "19000101", highKey = oc.byName ? Pad("Z", 20) : "29991231";
    const std::vector<std::pair<std::string, std::uint32_t>> added = {{lowKey, 3}, {lowKey, 7}, {highKey, 9}};
    for (const auto &k : added) {
        ASSERT_EQ(KeyChange(b, 12, hb, sb, oc.tag, k.second, k.first), 0u);
        m.push_back(k);
    }
    for (std::size_t i : {std::size_t(400), std::size_t(600)}) {
        const auto k = Sorted(oc)[i];
        ASSERT_EQ(KeyChange(b, 13, hb, sb, oc.tag, k.second, k.first), 0u);
        m.erase(std::find(m.begin(), m.end(), k));
    }
    std::sort(m.begin(), m.end());
    EXPECT_EQ(KeyNo(a, ha, sa, oc.tag, 0, "", 1).second, m.size());
    std::vector<std::size_t> wrong;
    for (std::size_t i = 0; i < m.size(); i += 7)
        if (KeyNo(a, ha, sa, oc.tag, m[i].second, m[i].first) != std::make_pair(0u, std::uint32_t(i + 1)))
            wrong.push_back(i);
    for (std::size_t i : {std::size_t(0), std::size_t(1), m.size() - 1})
        if (KeyNo(a, ha, sa, oc.tag, m[i].second, m[i].first) != std::make_pair(0u, std::uint32_t(i + 1)))
            wrong.push_back(i);
    EXPECT_TRUE(wrong.empty()) << "first wrong rank " << wrong[0];
    const auto gone = Sorted(oc)[400];
    EXPECT_EQ(KeyNo(a, ha, sa, oc.tag, gone.second, gone.first).first, kNotFound);
    EXPECT_EQ(SetPos(a, ha, sa, oc.tag, 0.0).record, m.front().second);
    EXPECT_EQ(SetPos(a, ha, sa, oc.tag, 1.0).record, 9u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KeyNumberOrders, ::testing::ValuesIn(kOrders),
                         [](const auto &i) { return std::string(i.param.label); });

// ---- orders the server fills -------------------------------------------------------------

struct BuiltCase {
    const char *label;
    std::uint8_t kind;   // 1 NTX, 4 compact IDX
    bool descending;
};
void PrintTo(const BuiltCase &c, std::ostream *os) { *os << c.label; }


// An empty file of the kind with key NAME (20 characters).
void WriteEmptyOrder(const std::string &path, const BuiltCase &bc)
{
    if (bc.kind == 1) {
        ntxtest::NtxShape shape;
        shape.usKeyLength = 20;
        shape.bDescending = bc.descending;
        tabletest::WriteBytes(path, ntxtest::EmptyNtxImage(shape));
        return;
    }
    plat::File f;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                                 plat::kFileAttributeNormal, f));
    CIDX_FILE_STORE store(&f, 512, false, path);
    CIDX_ORDER o;
    o.pStore = &store;
    o.pszName = path.c_str();
    o.ulKeyLength = 20;
    if (bc.kind == 4) {
        CIDX_NEW_HEADER nh;
        nh.ulRoot = 1024;
        nh.ulKeyLength = 20;
        nh.ucOptions = CIDX_OPT_COMPACT;
        nh.ucDescending = bc.descending ? 1 : 0;
        nh.pszKey = "NAME";
        std::uint8_t h[CIDX_HEADER_SIZE];
        CidxFormatHeader(nh, h);
        ASSERT_EQ(store.WritePage(0, h), 0u);
        ASSERT_EQ(store.WritePage(512, h + 512), 0u);
        o.ulRoot = 1024;
        ASSERT_EQ(CidxWriteEmptyRoot(&o, 1024), 0u);
        ASSERT_EQ(CdxWriteFileCounter(&store, 2, 1), 0u);
    } else {
        std::uint8_t h[512];
        IdxFormatHeader(512, 20, 0, "NAME", "", h);
        ASSERT_EQ(store.WritePage(0, h), 0u);
        o.ulRoot = 512;
        o.ulFreeHead = CIDX_NO_PAGE;
        ASSERT_EQ(IdxWriteEmptyRoot(&o, 512), 0u);
        ASSERT_EQ(IdxWriteHeader(&o), 0u);
    }
}

class KeyNumberBuilt : public KeyNumberE2e, public ::testing::WithParamInterface<BuiltCase> {};

// An empty file that connection b fills with the NAME keys one request at
// a time while connection a asks.
TEST_P(KeyNumberBuilt, AnOrderFilledKeyByKeyAnswersByItsOwnDirection)
{
    const BuiltCase &bc = GetParam();
    const std::string file = data_ + (bc.kind == 1 ? "/built.ntx" : "/built.idx");
    ASSERT_NO_FATAL_FAILURE(WriteEmptyOrder(file, bc));
    const OrderCase oc{"Built", Kind::Ntx, "", -1, true};
    WireClient a(srv_->UdpPort()), b(srv_->UdpPort());
    std::uint16_t ha = 0, hb = 0;
    std::int16_t sa = -1, sb = -1;
    for (auto [c, h, s] : {std::tuple{&a, &ha, &sa}, std::tuple{&b, &hb, &sb}}) {
        ConnectOk(*c);
        Reply r;
        ASSERT_TRUE(OpenShared(*c, data_ + "/tntx.dbf", 2, 1, &r, h)) << r.status;
        *s = OpenIndex(*c, *h, file, bc.kind);
        ASSERT_GE(*s, 0);
    }
    // Empty: no keys, no record at any position.
    EXPECT_EQ(KeyNo(a, ha, sa, -1, 0, "", 1), std::make_pair(0u, 0u));
    const SetPosResult none = SetPos(a, ha, sa, -1, 0.5);
    EXPECT_EQ(none.status, 0u);
    EXPECT_EQ(none.end, 1u);
    EXPECT_EQ(none.data, 0u);
    // One key: the middle of the order, whichever its direction.
    ASSERT_EQ(KeyChange(b, 12, hb, sb, -1, 1, Key(oc, 1)), 0u);
    EXPECT_EQ(GetPos(a, ha, sa, -1, 1, Key(oc, 1)), std::make_pair(0u, 0.5));
    EXPECT_EQ(KeyNo(a, ha, sa, -1, 1, Key(oc, 1)), std::make_pair(0u, 1u));
    for (std::uint32_t rec = 2; rec <= rows_.size(); ++rec) ASSERT_EQ(KeyChange(b, 12, hb, sb, -1, rec, Key(oc, rec)), 0u);
    if (bc.kind == 1) {
        EXPECT_EQ(ntxtest::CheckNtx(tabletest::ReadBytes(file)).strError, "");
    }
    const Model stored = Sorted(oc);
    Model m = stored;
    if (bc.descending) std::reverse(m.begin(), m.end());   // the names are unique
    std::vector<std::uint32_t> wrong;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (KeyNo(a, ha, sa, -1, m[i].second, m[i].first) != std::make_pair(0u, std::uint32_t(i + 1)))
            wrong.push_back(m[i].second);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first record " << wrong[0];
    EXPECT_EQ(KeyNo(a, ha, sa, -1, 0, "", 1).second, 1000u);
    EXPECT_EQ(SetPos(a, ha, sa, -1, 0.0).record, m.front().second);
    EXPECT_EQ(SetPos(a, ha, sa, -1, 1.0).record, m.back().second);
    // A quarter: a quarter of the way through the order as it reads.
    EXPECT_NEAR(double(Rank(m, SetPos(a, ha, sa, -1, 0.25).record)), 250.0, 100.0);
    std::vector<std::uint32_t> far;
    double previous = -1;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto pos = GetPos(a, ha, sa, -1, m[i].second, m[i].first);
        EXPECT_GE(pos.second, previous) << i;
        previous = pos.second;
        const std::uint32_t rank = Rank(m, SetPos(a, ha, sa, -1, pos.second).record);
        if (std::abs(int(rank) - int(i + 1)) > 1) far.push_back(m[i].second);
    }
    EXPECT_TRUE(far.empty()) << far.size() << " keys come back elsewhere, first record " << far[0];
    if (bc.kind == 1) return;
    // Compact only: counts between keys in the order's own sense, the key
    // list in stored order, and no tag on a single-order file.
    EXPECT_EQ(Scoped(a, ha, sa, -1, m[100].second, m[100].first, m[899].second, m[899].first),
              std::make_pair(0u, 800u));
    const std::string lo = Pad("N00100", 20), hi = Pad("N00199", 20);
    EXPECT_EQ(Filtered(a, ha, sa, -1, bc.descending ? hi : lo, bc.descending ? lo : hi), std::make_pair(0u, 100u));
    EXPECT_EQ(Filtered(a, ha, sa, -1, bc.descending ? Pad("Z", 20) : Pad("", 20),
                       bc.descending ? Pad("", 20) : Pad("Z", 20)),
              std::make_pair(0u, 1000u));
    Bytes d(6, 0);
    PutLe16(d, 0, std::uint16_t(sa));
    PutLe16(d, 4, 0xFFFF);
    const Reply list = SetCommand(a, ha, 54, 0, d);
    std::string expected;
    for (const auto &k : stored) expected += k.first + "\n";
    expected.push_back('\0');
    EXPECT_EQ(std::string(list.data.begin(), list.data.end()), expected);
    EXPECT_EQ(SetPos(a, ha, sa, 3, 0.5).status, St(9000, 9019));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeyNumberBuilt,
                         ::testing::Values(BuiltCase{"NtxAscending", 1, false}, BuiltCase{"NtxDescending", 1, true},
                                           BuiltCase{"CompactIdxAscending", 4, false},
                                           BuiltCase{"CompactIdxDescending", 4, true}),
                         [](const auto &i) { return std::string(i.param.label); });

TEST_F(KeyNumberE2e, NonCompactIdxOrdersServeNoneOfThem)
{
    const BuiltCase idx{"Idx", 2, false};
    ASSERT_NO_FATAL_FAILURE(WriteEmptyOrder(data_ + "/plain.idx", idx));
    WireClient c(srv_->UdpPort());
    ConnectOk(c);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, data_ + "/tntx.dbf", 2, 1, &r, &h));
    const std::int16_t s = OpenIndex(c, h, data_ + "/plain.idx", 2);
    ASSERT_GE(s, 0);
    ASSERT_EQ(KeyChange(c, 12, h, s, -1, 1, Key(kOrders[0], 1)), 0u);
    const std::string k = Key(kOrders[0], 1);
    const std::uint32_t unsupported = St(9000, 9076);
    EXPECT_EQ(KeyNo(c, h, s, -1, 1, k).first, unsupported);
    EXPECT_EQ(GetPos(c, h, s, -1, 1, k).first, unsupported);
    EXPECT_EQ(SetPos(c, h, s, -1, 0.5).status, unsupported);
    EXPECT_EQ(Scoped(c, h, s, -1, 1, k, 1, k).first, unsupported);
    EXPECT_EQ(Filtered(c, h, s, -1, k, k).first, unsupported);
    Bytes d(6, 0);
    PutLe16(d, 0, std::uint16_t(s));
    PutLe16(d, 4, 0xFFFF);
    EXPECT_EQ(SetCommand(c, h, 54, 0, d).status, unsupported);
}

// ---- compact-only counts -----------------------------------------------------------------

TEST_F(KeyNumberE2e, ScopedCountIsTheSizeOfTheRangeBetweenTwoKeys)
{
    const OrderCase oc = kOrders[2];
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, oc, &h, &slot));
    const Model m = Sorted(oc);
    // In one leaf, across leaves, the whole order, one key, and upside down.
    const std::pair<std::size_t, std::size_t> ranges[] = {{3, 7}, {0, 999}, {10, 900}, {250, 251}, {500, 500}};
    for (const auto &r : ranges) {
        const auto got = Scoped(c, h, slot, oc.tag, m[r.first].second, m[r.first].first, m[r.second].second,
                                m[r.second].first);
        EXPECT_EQ(got, std::make_pair(0u, std::uint32_t(r.second - r.first + 1))) << r.first << ".." << r.second;
    }
    EXPECT_EQ(Scoped(c, h, slot, oc.tag, m[900].second, m[900].first, m[10].second, m[10].first).second, 0u);
    EXPECT_EQ(Scoped(c, h, slot, oc.tag, m[1].second, m[0].first, m[9].second, m[9].first).first, kNotFound);
    // The FOR order holds only the records whose OK is true.
    EXPECT_EQ(KeyNo(c, h, slot, 0, 0, "", 1), std::make_pair(0u, 500u));
    // NTX orders have no scoped or filtered count.
    WireClient n(srv_->UdpPort());
    std::int16_t ns = -1;
    ASSERT_NO_FATAL_FAILURE(Open(n, kOrders[0], &h, &ns));
    EXPECT_EQ(Scoped(n, h, ns, -1, 1, Key(kOrders[0], 1), 2, Key(kOrders[0], 2)).first, St(9000, 9018));
    EXPECT_EQ(Filtered(n, h, ns, -1, Key(kOrders[0], 1), Key(kOrders[0], 2)).first, St(9000, 9018));
}

TEST_F(KeyNumberE2e, FilteredCountCountsTheVisibleKeysOfAScope)
{
    const OrderCase oc = kOrders[2];
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, oc, &h, &slot));
    const Model m = Sorted(oc);
    struct Scope {
        std::string top, bottom;
    };
    // Keys between and on existing keys, the whole order, and an empty scope.
    const Scope scopes[] = {{Pad("N00100", 20), Pad("N00199", 20)},
                            {Pad("N00050", 20), Pad("N00050", 20)},
                            {Pad("", 20), Pad("Z", 20)},
                            {Pad("N00100X", 20), Pad("N00100Y", 20)},
                            {Pad("N00500", 20), Pad("N00400", 20)}};
    auto expected = [&](const Scope &s, bool onlyOk, std::uint32_t until) {
        std::uint32_t n = 0;
        for (const auto &k : m) {
            if (k.first < s.top || k.first > s.bottom || (onlyOk && !rows_[k.second - 1].ok)) continue;
            ++n;
            if (k.second == until) break;
        }
        return n;
    };
    for (bool filtered : {false, true}) {
        if (filtered) {
            ASSERT_EQ(SetCommand(c, h, 6, 0, Bytes{'O', 'K'}).status, 0u);
        }
        for (const Scope &s : scopes)
            EXPECT_EQ(Filtered(c, h, slot, oc.tag, s.top, s.bottom), std::make_pair(0u, expected(s, filtered, 0)))
                << s.top << ".." << s.bottom << (filtered ? " filtered" : "");
        // Up to a record of the scope: its place among the visible keys.
        const std::uint32_t until = m[150].second;
        EXPECT_EQ(Filtered(c, h, slot, oc.tag, scopes[0].top, scopes[0].bottom, until).second,
                  expected(scopes[0], filtered, until));
    }
}

// ---- request errors ----------------------------------------------------------------------

TEST_F(KeyNumberE2e, BadFieldsAreRefusedWithTheirCodes)
{
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, kOrders[0], &h, &slot));
    const std::string k = Key(kOrders[0], 1);
    EXPECT_EQ(KeyNo(c, h, slot, -1, 1, k, 2).first, St(9000, 9075));
    EXPECT_EQ(KeyNo(c, h, 15, -1, 1, k).first, St(9000, 9014));
    EXPECT_EQ(KeyNo(c, h, slot, 50, 1, k).first, St(9000, 9019));
    EXPECT_EQ(KeyNo(c, 0, slot, -1, 1, k).first, St(9000, 9012));
    EXPECT_EQ(KeyNo(c, h, slot, -1, 1, k.substr(0, 5)).first, St(9000, 9067));
    EXPECT_EQ(SetPos(c, h, slot, -1, 1.5).status, St(9000, 9063));
    EXPECT_EQ(SetPos(c, h, slot, -1, -0.1).status, St(9000, 9063));
    EXPECT_EQ(SetPos(c, h, slot, -1, std::nan("")).status, St(9000, 9063));
    EXPECT_EQ(SetPos(c, h, slot, 3, 0.5).status, St(9000, 9019));   // a tag on a single-order file
    EXPECT_EQ(GetPos(c, h, slot, -1, 2, k).first, kNotFound);
}

// ---- damaged files ----------------------------------------------------------------------

// A page that names itself as its child, and a leaf whose left neighbour
// is itself: every count and descent ends with the file's corruption
// error instead of walking for ever, and the server goes on answering.
TEST_F(KeyNumberE2e, LoopsInDamagedFilesEndWithTheirCorruptionCode)
{
    ntxtest::NtxShape shape;
    shape.usKeyLength = 20;
    std::vector<std::uint8_t> ntx = ntxtest::EmptyNtxImage(shape);
    std::uint8_t *page = ntx.data() + 1024;
    plat::PutU16(page, 1);
    const std::uint32_t item0 = plat::GetU16(page + 2), item1 = plat::GetU16(page + 4);
    plat::PutU32(page + item0, 1024);   // child left of the key: this page
    plat::PutU32(page + item0 + 4, 1);
    std::memset(page + item0 + 8, 'A', 20);
    plat::PutU32(page + item1, 1024);
    tabletest::WriteBytes(data_ + "/loop.ntx", ntx);
    const OrderCase loop{"Loop", Kind::Ntx, "loop.ntx", -1, true};
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, loop, &h, &slot));
    EXPECT_EQ(KeyNo(c, h, slot, -1, 0, "", 1).first, St(1012, 7015));
    EXPECT_EQ(SetPos(c, h, slot, -1, 0.5).status, St(7000, 7022));
    EXPECT_NE(GetPos(c, h, slot, -1, 1, std::string(20, 'A')).first, 0u);

    // The last leaf of the CDX NAME tag made its own left neighbour.
    WireClient x(srv_->UdpPort());
    std::uint16_t hx = 0;
    std::int16_t sx = -1;
    ASSERT_NO_FATAL_FAILURE(Open(x, kOrders[2], &hx, &sx));
    Bytes hd = Head(22, hx, sx, 0);
    PutLe16(hd, 3, std::uint16_t(sx));
    hd[5] = 0;
    PutLe16(hd, 6, 2);
    hd[8] = ' ';
    Reply r;
    ASSERT_TRUE(x.Request(hd, {}, &r));
    ASSERT_EQ(r.status, 0u);
    const std::uint32_t leaf = GetLe32(r.header, 8);
    ASSERT_GT(leaf, 0u);
    std::vector<std::uint8_t> cdx = tabletest::ReadBytes(data_ + "/tcdx.cdx");
    ASSERT_LT(leaf + 512u, cdx.size() + 1);
    plat::PutU32(cdx.data() + leaf + 4, leaf);
    tabletest::WriteBytes(data_ + "/tcdx.cdx", cdx);
    EXPECT_EQ(KeyNo(x, hx, sx, 2, 0, "", 1).first, St(1012, 7017));
    // Other orders of the file still answer.
    EXPECT_EQ(KeyNo(x, hx, sx, 1, 0, "", 1), std::make_pair(0u, 1000u));
}

// ---- set commands and request 46 ---------------------------------------------------------

TEST_F(KeyNumberE2e, KeyListOfACompactOrderIsItsKeysInOrderOneALine)
{
    for (const OrderCase &oc : {kOrders[2], kOrders[3]}) {
        WireClient c(srv_->UdpPort());
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        ASSERT_NO_FATAL_FAILURE(Open(c, oc, &h, &slot));
        Bytes d(6, 0);
        PutLe16(d, 0, std::uint16_t(slot));
        PutLe16(d, 4, std::uint16_t(oc.tag));
        const Reply r = SetCommand(c, h, 54, 0, d);
        ASSERT_EQ(r.status, 0u) << oc.label;
        std::string text(r.data.begin(), r.data.end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        std::string expected;
        for (const auto &k : Sorted(oc)) expected += k.first + "\n";
        EXPECT_EQ(text, expected) << oc.label;
    }
    // Not for an NTX order.
    WireClient n(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(n, kOrders[0], &h, &slot));
    Bytes d(6, 0);
    PutLe16(d, 0, std::uint16_t(slot));
    PutLe16(d, 4, 0xFFFF);
    EXPECT_EQ(SetCommand(n, h, 54, 0, d).status, St(9000, 9018));
}

struct TemporaryCase {
    const char *label;
    std::uint8_t sub;    // 0: no mark
    bool deleted;
};
void PrintTo(const TemporaryCase &c, std::ostream *os) { *os << c.label; }


class KeyNumberTemporary : public KeyNumberE2e, public ::testing::WithParamInterface<TemporaryCase> {};

TEST_P(KeyNumberTemporary, AMarkedIndexFileGoesWithItsLastClose)
{
    const TemporaryCase &tc = GetParam();
    std::filesystem::copy_file(data_ + "/tntx_name.ntx", data_ + "/scratch.ntx");
    WireClient c(srv_->UdpPort());
    ConnectOk(c);
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, data_ + "/tntx.dbf", 2, 1, &r, &h));
    const std::int16_t slot = OpenIndex(c, h, data_ + "/scratch.ntx", 1);
    ASSERT_GE(slot, 0);
    if (tc.sub) {
        ASSERT_EQ(SetCommand(c, h, tc.sub, std::uint16_t(slot), {}).status, 0u);
    }
    // The marked order still answers while open.
    EXPECT_EQ(KeyNo(c, h, slot, -1, 0, "", 1).second, 1000u);
    Bytes hd = RequestHeader(9, h);
    PutLe16(hd, 3, std::uint16_t(slot));
    ASSERT_TRUE(c.Request(hd, {}, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(std::filesystem::exists(data_ + "/scratch.ntx"), !tc.deleted);
    // An empty slot has nothing to mark.
    EXPECT_EQ(SetCommand(c, h, 18, std::uint16_t(slot), {}).status, St(9000, 9007));
}

INSTANTIATE_TEST_SUITE_P(Marks, KeyNumberTemporary,
                         ::testing::Values(TemporaryCase{"Unmarked", 0, false}, TemporaryCase{"Exempt18", 18, true},
                                           TemporaryCase{"Temporary19", 19, true}),
                         [](const auto &i) { return std::string(i.param.label); });

// A suite of its own, and so a server of its own: the case counts on the
// work-area numbers of a fresh server.
class KeyNumberFreshServer : public KeyNumberE2e {};

TEST_F(KeyNumberFreshServer, LinkedOrdersAreRegisteredByTheWorkAreaLinkUnderItsFileAndKey)
{
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t sName = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, kOrders[0], &h, &sName));
    const std::int16_t sDate = OpenIndex(c, h, data_ + "/tntx_dt.ntx", 1);
    ASSERT_GE(sDate, 0);
    Bytes link(275, 0);
    PutLe16(link, 0, std::uint16_t(sName));
    PutLe16(link, 2, 0xFFFF);
    PutLe16(link, 4, h);
    PutLe16(link, 6, std::uint16_t(sDate));
    PutLe16(link, 8, 0xFFFF);
    const std::string rel = "PARENT_CHILD";
    std::copy(rel.begin(), rel.end(), link.begin() + 10);
    link[270] = 1;
    EXPECT_EQ(SetCommand(c, h, 22, 0, link).status, 0u);
    EXPECT_EQ(SetCommand(c, h, 23, 0, link).status, 0u);
    EXPECT_EQ(SetCommand(c, h, 22, 0, link).status, 0u);   // again: already listed
    EXPECT_EQ(SetCommand(c, h, 22, 0, Bytes(link.begin(), link.begin() + 100)).status, St(9000, 9067));
    Bytes bad = link;
    PutLe16(bad, 6, 9);   // an empty slot
    EXPECT_EQ(SetCommand(c, h, 23, 0, bad).status, St(9000, 9007));

    // Unregistering a file that was never registered fails; after the link it succeeds once.
    const std::string file = data_ + "/tntx.dbf";
    Bytes unreg(4, 0);
    PutLe32(unreg, 0, 77);
    unreg.insert(unreg.end(), file.begin(), file.end());
    unreg.push_back(0);
    EXPECT_NE(SetCommand(c, h, 33, 0, unreg).status, 0u);
    // The partner: a second work area of this connection (its number is not
    // a handle; 0 and numbers of no work area of this connection are refused).
    Bytes wl(273, 0);
    PutLe32(wl, 0, 0);
    PutLe32(wl, 4, 5);
    PutLe32(wl, 8, 77);
    std::copy(file.begin(), file.end(), wl.begin() + 12);
    EXPECT_EQ(SetCommand(c, h, 24, 0, wl).status, St(9000, 9012));
    PutLe32(wl, 0, 100000);
    EXPECT_EQ(SetCommand(c, h, 24, 0, wl).status, St(9000, 9012));
    EXPECT_EQ(SetCommand(c, h, 24, 0, Bytes(wl.begin(), wl.begin() + 20)).status, St(9000, 9067));
    // Work-area numbers are handed out from 1 in this fresh server.
    bool linked = false;
    for (std::uint32_t wa = 1; wa < 8 && !linked; ++wa) {
        PutLe32(wl, 0, wa);
        linked = SetCommand(c, h, 24, 0, wl).status == 0;
    }
    ASSERT_TRUE(linked);
    EXPECT_EQ(SetCommand(c, h, 33, 0, unreg).status, 0u);
    EXPECT_NE(SetCommand(c, h, 33, 0, unreg).status, 0u);
    // Another connection cannot name this connection's work areas.
    WireClient o(srv_->UdpPort());
    std::uint16_t ho = 0;
    std::int16_t so = -1;
    ASSERT_NO_FATAL_FAILURE(Open(o, kOrders[0], &ho, &so));
    bool refusedAll = true;
    for (std::uint32_t wa = 1; wa < 8; ++wa) {
        Bytes w2 = wl;
        PutLe32(w2, 0, wa);
        const std::uint32_t st = SetCommand(o, ho, 24, 0, w2).status;
        // Its own work area may be linked; only the other connection's are refused.
        if (st != 0 && st != St(9000, 9012)) refusedAll = false;
    }
    EXPECT_TRUE(refusedAll);
}

TEST_F(KeyNumberE2e, BinaryKeyCompareWithTagFiftySucceedsAndChangesNothing)
{
    const OrderCase oc = kOrders[2];
    WireClient c(srv_->UdpPort());
    std::uint16_t h = 0;
    std::int16_t slot = -1;
    ASSERT_NO_FATAL_FAILURE(Open(c, oc, &h, &slot));
    const Model m = Sorted(oc);
    Bytes hd = Head(46, h, slot, 50);
    Reply r;
    ASSERT_TRUE(c.Request(hd, {}, &r));
    EXPECT_EQ(r.status, 0u);
    for (std::size_t i = 0; i < m.size(); i += 37)
        EXPECT_EQ(KeyNo(c, h, slot, oc.tag, m[i].second, m[i].first), std::make_pair(0u, std::uint32_t(i + 1)));
    hd = Head(46, h, 15, 0);
    ASSERT_TRUE(c.Request(hd, {}, &r));
    EXPECT_EQ(r.status, St(9000, 9014));
    // On the NAME tag itself: these keys order the same byte by byte.
    hd = Head(46, h, slot, oc.tag);
    ASSERT_TRUE(c.Request(hd, {}, &r));
    EXPECT_EQ(r.status, 0u);
    for (std::size_t i = 0; i < m.size(); i += 37)
        EXPECT_EQ(KeyNo(c, h, slot, oc.tag, m[i].second, m[i].first), std::make_pair(0u, std::uint32_t(i + 1)));
}

} // namespace
