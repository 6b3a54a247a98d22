// Index builds end to end (request 48) through the real server: orders built
// on the peer-written fixture tables hold the same (key, record) sequence as
// the fixture index files another xBase program wrote; the Perl XBase reader
// walks the built NTX and CDX files in key order; the edge cases of the NTX
// writer (three levels from ten 250-byte keys, the empty file, unique,
// descending, negative numbers, WHILE through a scope order, a tag asked of
// an NTX file); a build large enough to spill into many sort runs equals the
// sorted model and leaves no temporary file; a failed build leaves the
// previous file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/command_output.h"
#include "e2e/e2e_fixture.h"
#include "index/ntx_test_util.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;


struct BuildSpec {
    std::uint8_t kind = 1;
    std::int16_t tag = -1;
    std::string name = "";
    std::uint16_t keyLength = 10;
    std::uint16_t decimals = 0;
    std::string key = "", forCond = "", whileCond = "";
    bool unique = false, descending = false;
    std::int16_t scopeSlot = -1, scopeTag = -1;
    std::uint32_t start = 0, next = 0, record = 0;
    bool rest = false;
};

Bytes BuildData(const BuildSpec &s)
{
    Bytes d(28, 0);
    std::memcpy(d.data(), s.name.data(), std::min<std::size_t>(s.name.size(), 10));
    PutLe16(d, 11, s.keyLength);
    PutLe16(d, 13, s.decimals);
    PutLe32(d, 15, s.start);
    PutLe32(d, 19, s.next);
    PutLe32(d, 23, s.record);
    d[27] = s.rest ? 1 : 0;
    auto text = [&d](const std::string &t) {
        d.insert(d.end(), t.begin(), t.end());
        d.push_back(0);
    };
    text(s.key);
    if (!s.forCond.empty()) text(s.forCond);
    if (!s.whileCond.empty()) text(s.whileCond);
    return d;
}

Bytes BuildHeader(std::uint16_t handle, std::int16_t slot, const BuildSpec &s)
{
    Bytes h = RequestHeader(48, handle);
    h[3] = s.kind;
    PutLe16(h, 4, std::uint16_t(slot));
    PutLe16(h, 6, std::uint16_t(s.tag));
    std::uint16_t f = 0;
    if (s.unique) f |= 0x01;
    if (s.descending) f |= 0x02;
    if (!s.forCond.empty()) f |= 0x04;
    if (!s.whileCond.empty()) f |= 0x08;
    PutLe16(h, 8, f);
    PutLe16(h, 12, std::uint16_t(s.scopeSlot));
    PutLe16(h, 14, std::uint16_t(s.scopeTag));
    return h;
}

class IndexBuildE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        // The spilling build needs a small sort buffer from the start.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("Spilling") != std::string::npos) srv_.SetDword("SORT_BUFFER", 64);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
    }
    void Copy(std::initializer_list<const char *> files)
    {
        for (const char *f : files) fs::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
    }
    void Open(WireClient &c, const std::string &table, std::uint16_t *h)
    {
        ConnectOk(c);
        Reply r;
        ASSERT_TRUE(OpenTable(c, data_ + "/" + table, false, 2, 1, &r, h)) << r.status;
    }
    // Request 7: a new index file of the kind; its slot.
    std::int16_t Create(WireClient &c, std::uint16_t h, const std::string &file, std::uint8_t kind)
    {
        Bytes rq = RequestHeader(7, h);
        rq[3] = kind;
        const std::string p = data_ + "/" + file;
        Bytes d(p.begin(), p.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(rq, d, &r));
        EXPECT_EQ(r.status, 0u) << file;
        return r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
    }
    // A client of its own with the table open and a new index file of the
    // kind in its slot (bind as auto &[c, h, slot]).
    struct Session {
        explicit Session(std::uint16_t port) : c(port) {}
        WireClient c;
        std::uint16_t h = 0;
        std::int16_t slot = -1;
    };
    void Begin(Session &t, const std::string &table, const std::string &index, std::uint8_t kind = 1)
    {
        ASSERT_NO_FATAL_FAILURE(Open(t.c, table, &t.h));
        t.slot = Create(t.c, t.h, index, kind);
    }
    std::uint32_t Build(WireClient &c, std::uint16_t h, std::int16_t slot, const BuildSpec &s,
                        const RequestOptions &o = RequestOptions(), int *progress = nullptr)
    {
        Reply r;
        if (!c.Request(BuildHeader(h, slot, s), BuildData(s), &r, o)) return 0xFFFFFFFFu;
        if (progress) *progress = r.progressAnswers;
        return r.status;
    }
    // A DBF of its own: NAME C(10), N N(5), as records (name, number).
    void WriteTable(const std::string &file, const std::vector<std::pair<std::string, int>> &rows)
    {
        Bytes t = DbfImage(3, {{"NAME", 'C', 10, 0}, {"N", 'N', 5, 0}});
        PutLe32(t, 4, std::uint32_t(rows.size()));
        for (const auto &[name, n] : rows) {
            char rec[32];
            std::snprintf(rec, sizeof rec, " %-10.10s%5d", name.c_str(), n);
            t.insert(t.end(), rec, rec + 16);
        }
        t.push_back(0x1A);
        tabletest::WriteBytes(data_ + "/" + file, t);
    }
    ntxtest::CheckResult Ntx(const std::string &file)
    {
        return ntxtest::CheckNtx(tabletest::ReadBytes(data_ + "/" + file));
    }
    static std::vector<std::uint32_t> Records(const Pairs &p)
    {
        std::vector<std::uint32_t> v;
        for (const auto &x : p) v.push_back(x.second);
        return v;
    }
    // Lines "key record" of one order as the Perl reader walks it.
    std::string Perl(const std::string &file, const std::string &tag, const char *type)
    {
        std::string args = "\"" + data_ + "/" + file + "\", type => \"" + type + "\"";
        if (!tag.empty()) args += ", tag => \"" + tag + "\"";
        return CommandOutput("perl -MXBase::Index -e 'my $i = XBase::Index->new(" + args +
                       ") or die XBase::Index->errstr; $i->prepare_select; while (my ($k, $r) = $i->fetch) "
                       "{ $k =~ s/[ \\0]+$//; print \"$k|$r\\n\" }' 2>&1");
    }
    // Records of an order as the server walks it: top (21), then skips (67)
    // of up to 100 records per reply.
    std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, std::int16_t slot, std::int16_t tag,
                                    std::uint32_t recordLength)
    {
        Bytes top = RequestHeader(21, h);
        PutLe16(top, 3, std::uint16_t(slot));
        top[5] = 1;
        PutLe16(top, 6, std::uint16_t(tag));
        top[8] = ' ';
        Reply r;
        if (!c.Request(top, {}, &r) || r.status != 0) return {0xFFFFFFFFu, r.status};
        std::vector<std::uint32_t> v;
        for (std::uint32_t rec = GetLe32(r.header, 4); rec != 0 && v.size() < 100000;) {
            v.push_back(rec);
            Bytes sk = RequestHeader(67, h);
            PutLe16(sk, 3, std::uint16_t(slot));
            PutLe16(sk, 5, std::uint16_t(tag));
            sk[7] = ' ';
            PutLe32(sk, 8, 1);
            PutLe32(sk, 12, rec);
            Bytes d(4, 0);
            PutLe16(d, 0, 100);
            if (!c.Request(sk, d, &r) || r.status != 0 || r.header.size() < 10) return {0xFFFFFFFEu, r.status};
            const std::uint16_t got = GetLe16(r.header, 8);
            rec = 0;
            for (std::uint16_t i = 0; i < got && (i + 1u) * (recordLength + 4) <= r.data.size(); ++i) {
                rec = GetLe32(r.data, i * (recordLength + 4));
                if (i + 1u < got) v.push_back(rec);
            }
        }
        return v;
    }
    bool NoTempFiles() const
    {
        std::error_code ec;
        for (fs::directory_iterator i(data_, ec), end; !ec && i != end; i.increment(ec))
            if (i->path().extension() == ".TMP") return false;
        return true;
    }
};

// NAME and DTOS(DT) built on the Clipper-style fixture give the fixture's
// own NTX files key by key and record by record; the Perl reader walks the
// built files with one key per record.
TEST_F(IndexBuildE2e, NtxOrdersOfTheFixtureEqualThePeersFiles)
{
    Copy({"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"});
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, "tntx.dbf", &h));
    struct {
        const char *file, *peer, *expr;
        std::uint16_t kl;
    } cases[] = {{"b_name.ntx", "tntx_name.ntx", "NAME", 20}, {"b_dt.ntx", "tntx_dt.ntx", "DTOS(DT)", 8}};
    for (const auto &k : cases) {
        const std::int16_t slot = Create(c, h, k.file, 1);
        BuildSpec s;
        s.key = k.expr;
        s.keyLength = k.kl;
        ASSERT_EQ(Build(c, h, slot, s), 0u) << k.expr;
        const auto built = Ntx(k.file), peer = Ntx(k.peer);
        ASSERT_EQ(built.strError, "") << k.file;
        ASSERT_EQ(peer.strError, "");
        EXPECT_EQ(built.aKeys.size(), 1000u);
        EXPECT_TRUE(built.aKeys == peer.aKeys) << k.expr;
        EXPECT_EQ(Perl(k.file, "", "ntx"), Perl(k.peer, "", "ntx")) << k.expr;
    }
    EXPECT_TRUE(NoTempFiles());
}

// The three tags of the FoxPro-style fixture (NAME, DTOS(DT), AMT FOR OK)
// built into a new CDX read back in the Perl reader exactly as the peer's
// structural CDX does.
TEST_F(IndexBuildE2e, CdxTagsOfTheFixtureEqualThePeersTags)
{
    Copy({"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"});
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, "tcdx.dbf", &h));
    const std::int16_t slot = Create(c, h, "built.cdx", 3);
    struct {
        const char *tag, *expr, *cond, *type;
        std::uint16_t kl;
        std::size_t keys;
    } cases[] = {{"NAME", "NAME", "", "char", 20, 1000}, {"DT", "DTOS(DT)", "", "char", 8, 1000},
                 {"AMT", "AMT", "OK", "num", 8, 500}};
    std::int16_t tag = 0;
    for (const auto &k : cases) {
        BuildSpec s;
        s.kind = 3;
        s.tag = tag++;
        s.name = k.tag;
        s.key = k.expr;
        s.forCond = k.cond;
        s.keyLength = k.kl;
        ASSERT_EQ(Build(c, h, slot, s), 0u) << k.tag;
    }
    for (const auto &k : cases) {
        const std::string built = Perl("built.cdx", k.tag, k.type), peer = Perl("tcdx.cdx", k.tag, k.type);
        EXPECT_EQ(std::count(built.begin(), built.end(), '\n'), std::ptrdiff_t(k.keys)) << k.tag << built.substr(0, 300);
        EXPECT_EQ(built, peer) << k.tag;
    }
    EXPECT_TRUE(NoTempFiles());
}

// A compact IDX, a non-compact IDX and JXK tags of NAME and DTOS(DT) on the
// Clipper-style fixture walk, through the server, in the record order of the
// peer's NTX files of the same keys.
TEST_F(IndexBuildE2e, IdxAndJxkOrdersWalkLikeThePeersOrders)
{
    Copy({"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"});
    WireClient c(srv_.UdpPort());
    std::uint16_t h = 0;
    ASSERT_NO_FATAL_FAILURE(Open(c, "tntx.dbf", &h));
    const auto byName = Records(Ntx("tntx_name.ntx").aKeys), byDate = Records(Ntx("tntx_dt.ntx").aKeys);
    ASSERT_EQ(byName.size(), 1000u);
    const std::int16_t idx = Create(c, h, "name.idx", 4);
    BuildSpec s;
    s.kind = 4;
    s.key = "NAME";
    s.keyLength = 20;
    ASSERT_EQ(Build(c, h, idx, s), 0u);
    EXPECT_EQ(Walk(c, h, idx, -1, 50), byName);
    // The non-compact IDX also reads back in the Perl reader like the peer's NTX.
    const std::int16_t plain = Create(c, h, "plain.idx", 2);
    BuildSpec p = s;
    p.kind = 2;
    ASSERT_EQ(Build(c, h, plain, p), 0u);
    EXPECT_EQ(Walk(c, h, plain, -1, 50), byName);
    EXPECT_EQ(Perl("plain.idx", "", "C"), Perl("tntx_name.ntx", "", "ntx"));
    const std::int16_t jxk = Create(c, h, "t.jxk", 6);
    struct {
        const char *tag, *expr;
        std::uint16_t kl;
        const std::vector<std::uint32_t> *expected;
        std::int16_t slot;
    } tags[] = {{"BYNAME", "NAME", 20, &byName, 0}, {"BYDATE", "DTOS(DT)", 8, &byDate, 1}};
    for (const auto &t : tags) {
        BuildSpec j;
        j.kind = 6;
        j.tag = t.slot;
        j.name = t.tag;
        j.key = t.expr;
        j.keyLength = t.kl;
        ASSERT_EQ(Build(c, h, jxk, j), 0u) << t.tag;
    }
    // Tags take the slots the builds named, not their directory order
    // (BYDATE first), also after a rebuild of the first.
    EXPECT_EQ(Walk(c, h, jxk, 0, 50), byName);
    EXPECT_EQ(Walk(c, h, jxk, 1, 50), byDate);
    BuildSpec again{.kind = 6, .tag = 0, .name = "BYNAME", .keyLength = 20, .key = "NAME"};
    ASSERT_EQ(Build(c, h, jxk, again), 0u);
    EXPECT_EQ(Walk(c, h, jxk, 0, 50), byName);
    EXPECT_EQ(Walk(c, h, jxk, 1, 50), byDate);
    EXPECT_TRUE(NoTempFiles());
}

// A unique JXK tag over records whose keys repeat logs one "RECORD #" line
// for each later record of a key and fails with 7059, adding no tag; a
// unique CDX tag drops the repeats silently and keeps the lowest record.
TEST_F(IndexBuildE2e, UniqueCollisionsFailJxkAndAreSilentInCdx)
{
    WriteTable("u.dbf", {{"A", 1}, {"A", 2}, {"B", 3}, {"A", 4}});
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "u.dbf", "u.jxk", 6));
    auto &[c, h, jxk] = t;
    BuildSpec j;
    j.kind = 6;
    j.tag = 0;
    j.name = "U";
    j.key = "NAME";
    j.unique = true;
    EXPECT_EQ(Build(c, h, jxk, j), wire::Status(7000, 7059));
    const Bytes log = tabletest::ReadBytes(srv_.Logs() + "/jex_err.dbf");
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("RECORD #2 "), std::string::npos);
    EXPECT_NE(text.find("RECORD #4 "), std::string::npos);
    EXPECT_EQ(text.find("RECORD #1 "), std::string::npos);
    EXPECT_EQ(text.find("RECORD #3 "), std::string::npos);
    EXPECT_EQ(fs::file_size(data_ + "/u.jxk"), 0u) << "a failed build left a tag";
    EXPECT_TRUE(NoTempFiles());

    const std::int16_t cdx = Create(c, h, "u.cdx", 3);
    BuildSpec d = j;
    d.kind = 3;
    ASSERT_EQ(Build(c, h, cdx, d), 0u);
    EXPECT_EQ(Walk(c, h, cdx, 0, 16), (std::vector<std::uint32_t>{1, 3}));
}

// Ten 250-byte keys: m = 2, so the root holds one key over two interior
// pages of one key each over four leaves of 2, 2, 2 and 1 keys, written
// children first and the root last.
TEST_F(IndexBuildE2e, TenLongKeysMakeThreeLevels)
{
    std::vector<std::pair<std::string, int>> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({std::string(1, char('J' - i)), i});
    WriteTable("t.dbf", rows);
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "t.dbf", "long.ntx"));
    auto &[c, h, slot] = t;
    BuildSpec s{.keyLength = 250, .key = "NAME"};
    ASSERT_EQ(Build(c, h, slot, s), 0u);
    const Bytes f = tabletest::ReadBytes(data_ + "/long.ntx");
    const auto r = ntxtest::CheckNtx(f);
    ASSERT_EQ(r.strError, "");
    EXPECT_EQ(r.ulDepth, 3u);
    EXPECT_EQ(Records(r.aKeys), (std::vector<std::uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    // Seven pages after the header; the root is the last one written.
    ASSERT_EQ(f.size(), 8u * 1024);
    EXPECT_EQ(GetLe32(f, 4), 7u * 1024);
    std::vector<std::uint16_t> counts;
    for (std::size_t p = 1; p < 8; ++p) counts.push_back(GetLe16(f, p * 1024));
    EXPECT_EQ(counts, (std::vector<std::uint16_t>{2, 2, 1, 2, 1, 1, 1}));
}

// An empty table gives the header and one empty page: 2048 bytes, root 1024.
TEST_F(IndexBuildE2e, EmptyTableGivesTheEmptyFile)
{
    WriteTable("e.dbf", {});
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "e.dbf", "e.ntx"));
    auto &[c, h, slot] = t;
    ASSERT_EQ(Build(c, h, slot, BuildSpec{.key = "NAME"}), 0u);
    ntxtest::NtxShape shape;
    EXPECT_TRUE(tabletest::ReadBytes(data_ + "/e.ntx") == ntxtest::EmptyNtxImage(shape));
}

struct KeyCase {
    const char *name;
    std::vector<std::pair<std::string, int>> rows;
    std::string key;
    std::uint16_t keyLength;
    bool unique, descending;
    Pairs expected;
};

std::string CaseName(const ::testing::TestParamInfo<KeyCase> &i) { return i.param.name; }

class IndexBuildKeys : public IndexBuildE2e, public ::testing::WithParamInterface<KeyCase> {};

// Unique keeps the lowest record of a key; descending keeps equal keys by
// ascending record; numbers become the xBase key text, negatives through
// the ',' / 92 - c mapping, so they sort first and by falling magnitude.
TEST_P(IndexBuildKeys, OrderHoldsTheseKeys)
{
    const KeyCase &k = GetParam();
    WriteTable("k.dbf", k.rows);
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "k.dbf", "k.ntx"));
    auto &[c, h, slot] = t;
    BuildSpec s{.keyLength = k.keyLength, .key = k.key, .unique = k.unique, .descending = k.descending};
    ASSERT_EQ(Build(c, h, slot, s), 0u);
    const auto r = Ntx("k.ntx");
    ASSERT_EQ(r.strError, "");
    Pairs got = r.aKeys;
    for (auto &p : got) p.first.erase(p.first.find_last_not_of(' ') + 1);
    EXPECT_EQ(got, k.expected);
    const Bytes f = tabletest::ReadBytes(data_ + "/k.ntx");
    EXPECT_EQ(GetLe16(f, 278), k.unique ? 1 : 0);
    EXPECT_EQ(GetLe16(f, 280), k.descending ? 1 : 0);
    EXPECT_EQ(GetLe16(f, 0), k.descending ? 7 : 6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexBuildKeys,
    ::testing::Values(
        KeyCase{"Unique", {{"A", 1}, {"A", 2}, {"B", 3}, {"A", 4}}, "NAME", 10, true, false, {{"A", 1}, {"B", 3}}},
        KeyCase{"Descending",
                {{"B", 1}, {"A", 2}, {"B", 3}, {"C", 4}, {"A", 5}},
                "NAME",
                10,
                false,
                true,
                {{"C", 4}, {"B", 1}, {"B", 3}, {"A", 2}, {"A", 5}}},
        KeyCase{"NegativeNumbers",
                {{"x", 5}, {"y", -5}, {"z", -12}, {"w", 0}},
                "N",
                5,
                false,
                false,
                {{",,,+*", 3}, {",,,,'", 2}, {"00000", 4}, {"00005", 1}}}),
    CaseName);

struct HeaderCase {
    const char *name;
    std::uint8_t code, kind;
    const char *forCond, *whileCond;
    bool descending;
    std::uint16_t keyLength, decimals;
    std::uint16_t signature, storedDecimals;
    std::size_t keys;
};

class IndexBuildHeaders : public IndexBuildE2e, public ::testing::WithParamInterface<HeaderCase> {};

// The NTX header of a build: signature 6, 7 with FOR or descending, the
// marks of kind 5 (0x08 and 0x01 for a partial build) with the order name
// at 538; counter 1, m and m / 2, the FOR text at 282; decimals that
// leave no digit before the point clamped to key length - 2. Request 39
// carries the same options as single bytes.
TEST_P(IndexBuildHeaders, HeaderFields)
{
    const HeaderCase &k = GetParam();
    WriteTable("h.dbf", {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}});
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "h.dbf", "h.ntx"));
    auto &[c, h, slot] = t;
    BuildSpec s;
    s.kind = k.kind;
    s.name = "ORDERNAME1X";
    s.key = "N";
    s.keyLength = k.keyLength;
    s.decimals = k.decimals;
    s.forCond = k.forCond;
    s.whileCond = k.whileCond;
    s.descending = k.descending;
    Bytes hd = BuildHeader(h, slot, s);
    if (k.code == 39) {
        hd[0] = 39;
        hd[8] = 0;
        hd[9] = k.descending ? 1 : 0;
        hd[10] = *k.forCond ? 1 : 0;
        hd[11] = *k.whileCond ? 1 : 0;
    }
    Reply r;
    ASSERT_TRUE(c.Request(hd, BuildData(s), &r));
    ASSERT_EQ(r.status, 0u);
    const Bytes f = tabletest::ReadBytes(data_ + "/h.ntx");
    ASSERT_GE(f.size(), 2048u);
    const std::uint16_t m = NtxMaxItems(k.keyLength);
    EXPECT_EQ(GetLe16(f, 0), k.signature);
    EXPECT_EQ(GetLe16(f, 2), 1u);
    EXPECT_EQ(GetLe16(f, 12), k.keyLength + 8u);
    EXPECT_EQ(GetLe16(f, 14), k.keyLength);
    EXPECT_EQ(GetLe16(f, 16), k.storedDecimals);
    EXPECT_EQ(GetLe16(f, 18), m);
    EXPECT_EQ(GetLe16(f, 20), m / 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[22])), "N");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[282])), k.forCond);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[538]), 10), k.kind == 5 ? "ORDERNAME1" : std::string(10, '\0'));
    EXPECT_EQ(Ntx("h.ntx").aKeys.size(), k.keys);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexBuildHeaders,
                         ::testing::Values(HeaderCase{"Plain", 48, 1, "", "", false, 5, 0, 6, 0, 4},
                                           HeaderCase{"For", 48, 1, "N > 2", "", false, 5, 0, 7, 0, 2},
                                           HeaderCase{"Descending", 48, 1, "", "", true, 5, 0, 7, 0, 4},
                                           HeaderCase{"ExtendedMarks", 48, 5, "", "", false, 5, 0, 6, 0, 4},
                                           HeaderCase{"ExtendedPartial", 48, 5, "", "N < 3", false, 5, 0, 15, 0, 2},
                                           HeaderCase{"DecimalsClamped", 48, 1, "", "", false, 5, 4, 6, 3, 4},
                                           HeaderCase{"Request39", 39, 1, "N > 1", "N < 4", true, 6, 1, 7, 1, 2}),
                         [](const ::testing::TestParamInfo<HeaderCase> &i) { return std::string(i.param.name); });

// By name: A(2) AA(6) B(4) C(3) D(1) E(5).
const std::vector<std::pair<std::string, int>> kScopeRows = {{"D", 1}, {"A", 2}, {"C", 3},
                                                             {"B", 4}, {"E", 5}, {"AA", 6}};

struct ScopeCase {
    const char *name;
    std::uint8_t kind;
    bool descending, byName;
    const char *whileCond;
    std::uint32_t start, next, record;
    bool rest;
    std::vector<std::uint32_t> records;   // in the order, sorted
};

class IndexBuildScopes : public IndexBuildE2e, public ::testing::WithParamInterface<ScopeCase> {};

// The records a partial build takes: WHILE through the name order stops at
// the first false (backward from the end for a descending compact IDX);
// in record order WHILE, REST and NEXT start at the client's record and
// RECORD takes that one record.
TEST_P(IndexBuildScopes, TakeTheseRecords)
{
    const ScopeCase &k = GetParam();
    WriteTable("w.dbf", kScopeRows);
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "w.dbf", "name.ntx"));
    auto &[c, h, byName] = t;
    ASSERT_EQ(Build(c, h, byName, BuildSpec{.key = "NAME"}), 0u);
    const std::string file = k.kind == 1 ? "part.ntx" : "part.idx";
    const std::int16_t part = Create(c, h, file, k.kind);
    const BuildSpec p{.kind = k.kind,
                      .key = "NAME",
                      .whileCond = k.whileCond,
                      .descending = k.descending,
                      .scopeSlot = std::int16_t(k.byName ? byName : -1),
                      .start = k.start,
                      .next = k.next,
                      .record = k.record,
                      .rest = k.rest};
    ASSERT_EQ(Build(c, h, part, p), 0u);
    std::vector<std::uint32_t> got;
    if (k.kind == 1) {
        const auto r = Ntx(file);
        ASSERT_EQ(r.strError, "");
        got = Records(r.aKeys);
    } else {
        got = Walk(c, h, part, -1, 16);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexBuildScopes,
    ::testing::Values(ScopeCase{"WhileByName", 1, false, true, "N < 4", 0, 0, 0, false, {2}},
                      ScopeCase{"NextByName", 1, false, true, "", 0, 2, 0, false, {2, 6}},
                      ScopeCase{"WhileInRecordOrder", 1, false, false, "N < 4", 0, 0, 0, false, {1, 2, 3}},
                      ScopeCase{"RestFromRecord3", 1, false, false, "", 3, 0, 0, true, {3, 4, 5, 6}},
                      ScopeCase{"NextTwoFromRecord2", 1, false, false, "", 2, 2, 0, false, {2, 3}},
                      ScopeCase{"SingleRecord4", 1, false, false, "", 0, 0, 4, false, {4}},
                      ScopeCase{"CompactIdxForward", 4, false, true, "N <> 4", 0, 0, 0, false, {2, 6}},
                      ScopeCase{"DescendingCompactIdxBackward", 4, true, true, "N <> 4", 0, 0, 0, false, {1, 3, 5}}),
    [](const ::testing::TestParamInfo<ScopeCase> &i) { return std::string(i.param.name); });

// Kind 5 marks an order that does not cover the table (0x08): a partial
// build (with 0x01), or one through a scope order so marked; a full build
// through an unmarked order, or through none, is a plain 6. A tag of a
// single-order file is 7034.
TEST_F(IndexBuildE2e, ExtendedMarksFollowTheScopeOrder)
{
    WriteTable("m.dbf", kScopeRows);
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "m.dbf", "name.ntx"));
    auto &[c, h, byName] = t;
    ASSERT_EQ(Build(c, h, byName, BuildSpec{.key = "NAME"}), 0u);
    const std::int16_t partial = Create(c, h, "partial.ntx", 1);
    ASSERT_EQ(Build(c, h, partial, BuildSpec{.kind = 5, .key = "NAME", .whileCond = "N < 4"}), 0u);
    EXPECT_EQ(GetLe16(tabletest::ReadBytes(data_ + "/partial.ntx"), 0), 15u);
    struct {
        const char *file;
        std::int16_t scope;
        std::uint16_t signature;
    } cases[] = {{"viapartial.ntx", partial, 14}, {"vianame.ntx", byName, 6}, {"whole.ntx", -1, 6}};
    for (const auto &k : cases) {
        const std::int16_t slot = Create(c, h, k.file, 1);
        ASSERT_EQ(Build(c, h, slot, BuildSpec{.kind = 5, .key = "NAME", .scopeSlot = k.scope}), 0u) << k.file;
        const Bytes f = tabletest::ReadBytes(data_ + "/" + k.file);
        EXPECT_EQ(GetLe16(f, 0), k.signature) << k.file;
        EXPECT_EQ(Ntx(k.file).strError, "") << k.file;
    }
    EXPECT_EQ(Build(c, h, byName, BuildSpec{.tag = 0, .name = "NAME", .key = "NAME"}), wire::Status(7000, 7034));
}

// 200,000 records with a sort buffer of 64 KB: about 43 runs in a temporary
// file, merged into exactly the order a sort of the records gives, with
// progress answered to the client's probes while the build runs; no
// temporary file afterwards. A rebuild that fails (a FOR condition naming no
// field) and one the client aborts (7000/7089) leave that order as it was.
TEST_F(IndexBuildE2e, SpillingBuildEqualsTheSortedRecordsAndFailureKeepsIt)
{
    constexpr int kRows = 200000;
    std::vector<std::pair<std::string, int>> rows;
    rows.reserve(kRows);
    Pairs expected;
    for (int i = 0; i < kRows; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%06d", int((std::uint64_t(i) * 7919u) % 50000u));
        rows.push_back({name, i % 1000});
        expected.push_back({std::string(name) + "   ", std::uint32_t(i + 1)});
    }
    std::sort(expected.begin(), expected.end());
    WriteTable("big.dbf", rows);
    Session t(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(Begin(t, "big.dbf", "big.ntx"));
    auto &[c, h, slot] = t;
    const BuildSpec s{.key = "NAME"};
    RequestOptions probing;
    probing.stepTimeoutMs = 50;        // a quiet line sends the request's end again: a progress probe
    probing.totalTimeoutMs = 120000;
    int progress = 0;
    ASSERT_EQ(Build(c, h, slot, s, probing, &progress), 0u);
    EXPECT_GE(progress, 1) << "no progress answer while the build ran";
    RecordProperty("progressAnswers", progress);
    const Bytes before = tabletest::ReadBytes(data_ + "/big.ntx");
    const auto r = ntxtest::CheckNtx(before);
    ASSERT_EQ(r.strError, "");
    EXPECT_TRUE(r.aKeys == expected);
    EXPECT_TRUE(NoTempFiles());

    BuildSpec bad = s;
    bad.forCond = "NOSUCHFIELD > 1";
    EXPECT_NE(Build(c, h, slot, bad), 0u);
    EXPECT_TRUE(tabletest::ReadBytes(data_ + "/big.ntx") == before);
    EXPECT_TRUE(NoTempFiles());

    // The abort goes out once the build's run file shows that it is running.
    const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
    std::atomic<bool> sent{false}, done{false};
    auto &client = c; // clang 14 lambdas cannot capture a structured binding
    std::thread aborter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (!NoTempFiles()) {
                WirePacket p;
                p.type = wire::kAbort;
                p.sequence = seq;
                p.user = client.User();
                client.SendRaw(WireBuild(p));
                sent = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    BuildSpec desc = s;
    desc.descending = true;
    const std::uint32_t status = Build(c, h, slot, desc, probing);
    done = true;
    aborter.join();
    ASSERT_TRUE(sent) << "the build never showed a run file";
    if (status == 0) GTEST_SKIP() << "the build ended before the abort reached it";
    EXPECT_EQ(status, wire::Status(7000, 7089));
    EXPECT_TRUE(tabletest::ReadBytes(data_ + "/big.ntx") == before) << "an aborted build changed the order";
    EXPECT_TRUE(NoTempFiles());
    // The connection goes on: the order still builds.
    EXPECT_EQ(Build(c, h, slot, s), 0u);
}

} // namespace
