// Optimized filters end to end over the datagram protocol, on the FoxPro
// fixture table written by another xBase program (1000 records: NAME C20,
// AMT N10.2, DT D, OK L; structural CDX with the tags NAME, DTOS(DT) and
// AMT FOR OK) with every 7th record marked deleted: request 65 answers the
// level of each filter (full, partial, none) with its residual text, and
// top, bottom and skips in natural and NAME order visit exactly the records
// a brute-force evaluation selects, deleted records shown and hidden, with
// the residual resolved at once or lazily. Writes by the same and by
// another connection move records into and out of a kept filter with
// USE_DYNAMIC_CURSORS on and off, subject to the filter options; set
// commands 13, 14 and 17 switch and clear filters; sub-commands 2, 4, 5, 6,
// 8, 9, 10 test, customise, merge and combine; malformed requests answer
// their errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/fixture_rows.h"
#include "e2e/navigation_support.h"
#include "e2e/txn_support.h"
#include "e2e/wyx_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint8_t kFull = kWyxFull, kPartial = kWyxPartial, kNone = kWyxNone;

using Row = FixtureRow;

using Pred = std::function<bool(const Row &)>;

class OptimizedFilterE2e : public ServerProcessTest<> {
protected:
    void StartServer(bool dynamic)
    {
        srv_.SetDword("USE_DYNAMIC_CURSORS", dynamic ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        Bytes dbf = tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/tcdx.dbf");
        ASSERT_TRUE(LoadFixtureRows(dbf, &table_));
        rl_ = table_.recordLength;
        name_ = table_.name;
        rows_ = table_.rows;
        path_ = data_ + "/tcdx.dbf";
        tabletest::WriteBytes(path_, dbf);
        for (const char *f : {"tcdx.fpt", "tcdx.cdx"})
            std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
    }

    // Connects and opens the table shared with its structural index; the
    // NAME tag is found as the 1000-key order that is not record order.
    std::uint16_t Open(WireClient &c, bool hideDeleted, std::uint8_t exact = 0)
    {
        if (!ConnectForFixture(c, data_, hideDeleted, exact)) return 0;
        Bytes h = RequestHeader(87);
        PutLe16(h, 3, 1);
        h[7] = 3;
        h[10] = 1;
        h[11] = 1;
        h[16] = 1;
        Bytes d(11, 0);
        d[0] = 'T';
        d.insert(d.end(), path_.begin(), path_.end());
        d.push_back(0);
        Reply r;
        if (!c.Request(h, d, &r) || r.status != 0 || r.header.size() < 16 || r.header[9] != 1 || r.data.size() < 5) {
            ADD_FAILURE() << "open " << r.status << " " << r.data.size() << " " << r.header.size();
            return 0;
        }
        const std::uint16_t handle = GetLe16(r.header, 14);
        // The structural index's slot and tag count end the data, before its zero byte.
        slot_ = std::int16_t(GetLe16(r.data, r.data.size() - 5));
        const std::uint16_t tags = GetLe16(r.data, r.data.size() - 3);
        for (std::int16_t t = 0; t < std::int16_t(tags) && nameTag_ < 0; ++t) {
            const auto v = Walk(c, handle, true, slot_, t, 200);
            if (v.size() == 1000 && !std::is_sorted(v.begin(), v.end())) nameTag_ = t;
        }
        return handle;
    }

    std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, bool forward, std::int16_t slot = -1,
                                    std::int16_t tag = -1, std::uint16_t wanted = 37)
    {
        return NavWalk(c, h, forward, rl_, wanted, slot, tag);
    }

    std::vector<std::uint32_t> Expected(const Pred &p, bool hideDeleted, bool forward, bool byName) const
    {
        std::vector<const Row *> v;
        for (const Row &r : rows_)
            if (!(hideDeleted && r.deleted) && p(r)) v.push_back(&r);
        if (byName) std::stable_sort(v.begin(), v.end(), [](const Row *a, const Row *b) { return a->name < b->name; });
        std::vector<std::uint32_t> out;
        for (const Row *r : v) out.push_back(r->recno);
        if (!forward) std::reverse(out.begin(), out.end());
        return out;
    }

    // Request 19 then 20: the record's NAME rewritten (and its deleted mark).
    void WriteName(WireClient &c, std::uint16_t h, std::uint32_t rec, const std::string &name, char status = ' ')
    {
        Bytes hd = RequestHeader(19, h);
        PutLe32(hd, 3, rec);
        Reply r;
        ASSERT_TRUE(c.Request(hd, {}, &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_EQ(r.data.size(), rl_);
        Bytes img = r.data;
        std::string n = name;
        n.resize(20, ' ');
        std::memcpy(&img[name_], n.data(), 20);
        img[0] = std::uint8_t(status);
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, rec);
        ASSERT_TRUE(c.Request(wh, img, &r));
        ASSERT_EQ(r.status, 0u);
        if (rec <= rows_.size()) rows_[rec - 1] = table_.Parse(img.data(), rec);
        else if (rec == rows_.size() + 1) rows_.push_back(table_.Parse(img.data(), rec));
    }

    // Request 76: a new blank record, then its NAME written; the record number.
    std::uint32_t Append(WireClient &c, std::uint16_t h, const std::string &name)
    {
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(76, h), {}, &r));
        EXPECT_EQ(r.status, 0u);
        if (r.data.size() < 8) return 0;
        const std::uint32_t rec = GetLe32(r.data, 4);
        WriteName(c, h, rec, name);
        return rec;
    }

    static std::uint32_t SetCommand(WireClient &c, std::uint16_t h, std::uint8_t sub, std::uint16_t value = 0)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = sub;
        PutLe16(hd, 4, value);
        PutLe16(hd, 6, 0);
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        return r.status;
    }

    // Request 7 for a new file of the kind, request 79 for one order in it.
    std::int16_t NewFile(WireClient &c, std::uint16_t h, const std::string &path, std::uint8_t kind)
    {
        Bytes rq = RequestHeader(7, h);
        rq[3] = kind;
        Reply r;
        EXPECT_TRUE(c.Request(rq, Text(path), &r));
        EXPECT_EQ(r.status, 0u) << path;
        return r.status == 0 && r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
    }

    std::string path_;
    FixtureTable table_;
    std::uint32_t rl_ = 0;
    std::size_t name_ = 1;
    std::int16_t slot_ = -1, nameTag_ = -1;
    std::vector<Row> rows_;
};

struct LevelCase {
    const char *text;
    Pred pred;
    std::uint8_t level;
    const char *residual;   // the reply data without its zero byte
};

bool Prefix(const Row &r, const char *p) { return r.name.compare(0, std::strlen(p), p) == 0; }

const std::vector<LevelCase> &Levels()
{
    static const std::vector<LevelCase> k = {
        {"NAME = 'N001'", [](const Row &r) { return Prefix(r, "N001"); }, kFull, ""},
        {"NAME == 'N00123'", [](const Row &) { return false; }, kFull, ""},
        {"NAME >= 'N003' .AND. NAME < 'N0045'", [](const Row &r) { return r.name >= "N003" && r.name.compare(0, 5, "N0045") < 0; }, kFull, ""},
        {"NAME > 'N009'", [](const Row &r) { return r.name.compare(0, 4, "N009") > 0; }, kFull, ""},
        {"NAME <= 'N0002'", [](const Row &r) { return r.name.compare(0, 5, "N0002") <= 0; }, kFull, ""},
        {"NAME > 'N005' .AND. NAME < 'N003'", [](const Row &) { return false; }, kFull, ""},
        {"DTOS(DT) >= '20240601' .AND. DTOS(DT) < '20240701'", [](const Row &r) { return r.dt >= "20240601" && r.dt < "20240701"; }, kFull, ""},
        {"DTOS(DT) = '202402'", [](const Row &r) { return r.dt.compare(0, 6, "202402") == 0; }, kFull, ""},
        {"NAME = 'N001' .OR. NAME = 'N0025'", [](const Row &r) { return Prefix(r, "N001") || Prefix(r, "N0025"); }, kFull, ""},
        {".NOT. (NAME = 'N005')", [](const Row &r) { return !Prefix(r, "N005"); }, kFull, ""},
        {"NAME # 'N005'", [](const Row &r) { return !Prefix(r, "N005"); }, kFull, ""},
        {"NAME = 'N00' .AND. .NOT. (DTOS(DT) < '20240301')", [](const Row &r) { return Prefix(r, "N00") && r.dt >= "20240301"; }, kFull, ""},
        {"EMPTY(NAME)", [](const Row &) { return false; }, kFull, ""},
        {".T.", [](const Row &) { return true; }, kFull, ""},
        {"NAME = 'N001' .AND. AMT > 500", [](const Row &r) { return Prefix(r, "N001") && r.amt > 500; }, kPartial, "AMT>500"},
        {"OK .AND. DTOS(DT) < '20240301'", [](const Row &r) { return r.ok && r.dt < "20240301"; }, kPartial, "OK"},
        {"(NAME = 'N002' .OR. NAME = 'N007') .AND. .NOT. OK", [](const Row &r) { return (Prefix(r, "N002") || Prefix(r, "N007")) && !r.ok; }, kPartial, "!(OK)"},
        {"AMT > 500", [](const Row &r) { return r.amt > 500; }, kNone, "AMT>500"},
        {"NAME = 'N001' .OR. OK", [](const Row &r) { return Prefix(r, "N001") || r.ok; }, kNone, "(OK.OR.NAME='N001')"},
        {"UPPER(NAME) = 'N001'", [](const Row &r) { return Prefix(r, "N001"); }, kNone, "UPPER(NAME)='N001'"},
        {"5 < AMT .AND. AMT < 10", [](const Row &r) { return 5 < r.amt && r.amt < 10; }, kNone, "AMT<10.AND.5<AMT"},
    };
    return k;
}

class OptimizedFilterLevels : public OptimizedFilterE2e, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(OptimizedFilterLevels, LevelsResidualsAndVisitedRecords)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    const std::uint8_t resolve = GetParam();
    for (bool hide : {false, true}) {
        WireClient c(srv_.UdpPort());
        const std::uint16_t h = Open(c, hide);
        ASSERT_NE(h, 0);
        ASSERT_GE(nameTag_, 0);
        for (const LevelCase &f : Levels()) {
            SCOPED_TRACE(std::string(f.text) + (hide ? " (deleted hidden)" : " (deleted shown)"));
            // Without keep: the level only, no count, no data, no filter.
            ASSERT_EQ(SetCommand(c, h, 14), 0u);
            WyxArgs peek;
            peek.keep = 0;
            WyxReply r = Wyx(c, h, 3, Text(f.text), peek);
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(r.level, f.level);
            EXPECT_EQ(r.count, 0u);
            EXPECT_TRUE(r.data.empty());
            EXPECT_EQ(Walk(c, h, true, -1, -1, 200).size(), hide ? 1000u - 142u : 1000u);
            WyxArgs keep;
            keep.resolve = resolve;
            r = Wyx(c, h, 3, Text(f.text), keep);
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(r.level, f.level);
            EXPECT_EQ(r.data, Text(f.residual));
            const auto all = Expected(f.pred, false, true, false);
            if (f.level == kFull || resolve) EXPECT_EQ(r.count, all.size());
            else EXPECT_GE(r.count, all.size());
            EXPECT_EQ(Walk(c, h, true), Expected(f.pred, hide, true, false));
            EXPECT_EQ(Walk(c, h, false, -1, -1, 11), Expected(f.pred, hide, false, false));
            EXPECT_EQ(Walk(c, h, true, slot_, nameTag_), Expected(f.pred, hide, true, true));
            EXPECT_EQ(Walk(c, h, false, slot_, nameTag_, 5), Expected(f.pred, hide, false, true));
            // Sub-command 2 answers the bit: exact after the walk cleared the failures.
            for (std::uint32_t rec : {1u, 101u, 333u, 999u})
                EXPECT_EQ(InFilter(c, h, rec), f.pred(rows_[rec - 1])) << rec;
        }
        // Clearing (set command 14) shows every record again.
        ASSERT_EQ(SetCommand(c, h, 14), 0u);
        EXPECT_EQ(Walk(c, h, true, -1, -1, 200).size(), hide ? 1000u - 142u : 1000u);
        EXPECT_FALSE(InFilter(c, h, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Resolve, OptimizedFilterLevels, ::testing::Values(std::uint8_t(0), std::uint8_t(1)),
                         [](const auto &i) { return i.param ? "AtOnce" : "Lazily"; });

TEST_F(OptimizedFilterE2e, ExactOptionFitsCharacterLiterals)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    WyxArgs a;
    a.trailing = 1;
    // Sub-command 3 takes the flag from byte 11: only the whole value matches.
    WyxReply r = Wyx(c, h, 3, Text("NAME = 'N001'"), a);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, 0u);
    r = Wyx(c, h, 3, Text("NAME = 'N00123'"), a);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(Walk(c, h, true), Expected([](const Row &x) { return x.name.compare(0, 6, "N00123") == 0; }, false, true, false));
    // Sub-command 1 takes the work area's own option (off here) and ignores byte 11.
    r = Wyx(c, h, 1, Text("NAME = 'N001'"), a);
    EXPECT_EQ(r.count, 100u);
    // A connection with the exact option on: sub-command 1 follows it.
    WireClient d(srv_.UdpPort());
    const std::uint16_t hd = Open(d, false, 1);
    ASSERT_NE(hd, 0);
    r = Wyx(d, hd, 1, Text("NAME = 'N001'"), {});
    EXPECT_EQ(r.count, 0u);
}

// Random filters of indexed and unindexed conditions under AND, OR and NOT
// (every combination of exact, partial and unoptimizable operands): the
// records visited are the brute-force selection, whatever the plan.
struct RandomFilter {
    std::string text;
    Pred pred;
};

// A comparison of a name key (NAME or UPPER(NAME): the fixture's names are
// upper case) with the first 2 + (0..spread-1) characters of a random name,
// a prefix compare as xBase makes it without the trailing-blank option.
RandomFilter NameCompare(std::mt19937 &rng, const std::string &left, const std::string &op, std::size_t minLength,
                         unsigned spread)
{
    char b[16];
    std::snprintf(b, sizeof b, "N%05u", unsigned(rng() % 1000));
    const std::string p(b, minLength + rng() % spread);
    return {left + " " + op + " '" + p + "'", [p, op](const Row &r) {
                const int c = r.name.compare(0, p.size(), p);
                return op == "=" ? c == 0 : op == "#" ? c != 0 : op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
            }};
}

RandomFilter RandomCondition(std::mt19937 &rng)
{
    char b[64];
    const unsigned v = rng() % 1000;
    switch (rng() % 6) {
    case 0: return NameCompare(rng, "NAME", "=", 2, 4);
    case 1: return NameCompare(rng, "NAME", rng() % 2 ? ">=" : "<", 4, 3);
    case 2: {
        std::snprintf(b, sizeof b, "2024%02u%02u", 1 + v % 12, 1 + v % 28);
        const std::string d = b;
        if (rng() % 2) return {"DTOS(DT) > '" + d + "'", [d](const Row &r) { return r.dt > d; }};
        return {"DTOS(DT) <= '" + d + "'", [d](const Row &r) { return r.dt <= d; }};
    }
    case 3: {
        const double x = double(v) * 1.25;
        std::snprintf(b, sizeof b, "AMT > %.2f", x);
        return {b, [x](const Row &r) { return r.amt > x; }};
    }
    case 4: return {"OK", [](const Row &r) { return r.ok; }};
    default: return NameCompare(rng, "NAME", "#", 5, 1);
    }
}

using ConditionMaker = std::function<RandomFilter(std::mt19937 &)>;

RandomFilter RandomExpression(std::mt19937 &rng, int depth, const ConditionMaker &make = RandomCondition)
{
    if (depth == 0 || rng() % 3 == 0) return make(rng);
    const int k = int(rng() % 3);
    RandomFilter a = RandomExpression(rng, depth - 1, make);
    if (k == 2) return {".NOT. (" + a.text + ")", [p = a.pred](const Row &r) { return !p(r); }};
    RandomFilter b = RandomExpression(rng, depth - 1, make);
    if (k == 0)
        return {"(" + a.text + " .AND. " + b.text + ")", [p = a.pred, q = b.pred](const Row &r) { return p(r) && q(r); }};
    return {"(" + a.text + " .OR. " + b.text + ")", [p = a.pred, q = b.pred](const Row &r) { return p(r) || q(r); }};
}

TEST_F(OptimizedFilterE2e, RandomFiltersVisitWhatBruteForceSelects)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    std::mt19937 rng(20261217);
    for (bool hide : {false, true}) {
        WireClient c(srv_.UdpPort());
        const std::uint16_t h = Open(c, hide);
        ASSERT_NE(h, 0);
        for (int i = 0; i < 40; ++i) {
            const RandomFilter f = RandomExpression(rng, 3);
            SCOPED_TRACE(f.text);
            const WyxReply r = SetRandomlyResolved(c, h, f.text, rng);
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(Walk(c, h, true, -1, -1, 60), Expected(f.pred, hide, true, false));
            if (r.level == kFull) {
                EXPECT_EQ(r.count, Expected(f.pred, false, true, false).size());
            }
        }
    }
}

// Orders built by the server (request 48) into a second CDX: an UPPER()
// key, a compound key, a numeric key without FOR condition and one on
// DELETED(). Conditions on them are answered by the bitmap; with deleted
// records hidden the DELETED() order joins every plan.
struct BuiltCase {
    const char *text;
    Pred pred;
    std::uint8_t level;
};

TEST_F(OptimizedFilterE2e, BuiltOrdersAnswerUpperCompoundNumericAndDeletedConditions)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    for (bool hide : {false, true}) {
        SCOPED_TRACE(hide ? "deleted hidden" : "deleted shown");
        WireClient c(srv_.UdpPort());
        const std::uint16_t h = Open(c, hide);
        ASSERT_NE(h, 0);
        std::int16_t slot = -1;
        if (!hide) {
            Bytes rq = RequestHeader(7, h);
            rq[3] = 3;
            Reply r;
            ASSERT_TRUE(c.Request(rq, Text(data_ + "/built.cdx"), &r));
            ASSERT_EQ(r.status, 0u);
            slot = std::int16_t(GetLe16(r.header, 4));
            const struct {
                const char *name, *key;
                std::uint16_t length;
            } tags[] = {{"UNAME", "UPPER(NAME)", 20}, {"NAMEDT", "NAME+DTOS(DT)", 28}, {"AMT", "AMT", 8}, {"DEL", "DELETED()", 1}};
            std::int16_t tag = 0;
            for (const auto &t : tags) {
                Bytes hd = RequestHeader(48, h);
                hd[3] = 3;
                PutLe16(hd, 4, std::uint16_t(slot));
                PutLe16(hd, 6, std::uint16_t(tag++));
                PutLe16(hd, 12, 0xFFFF);   // no scope order
                PutLe16(hd, 14, 0xFFFF);
                Bytes d(28, 0);
                std::memcpy(d.data(), t.name, std::strlen(t.name));
                PutLe16(d, 11, t.length);
                const std::string key = t.key;
                d.insert(d.end(), key.begin(), key.end());
                d.push_back(0);
                ASSERT_TRUE(c.Request(hd, d, &r));
                ASSERT_EQ(r.status, 0u) << t.key;
            }
        } else {
            Bytes rq = RequestHeader(8, h);
            PutLe16(rq, 3, 1);
            rq[7] = 3;
            Reply r;
            ASSERT_TRUE(c.Request(rq, Text(data_ + "/built.cdx"), &r));
            ASSERT_EQ(r.status, 0u);
            slot = std::int16_t(GetLe16(r.header, 4));
        }
        const std::vector<BuiltCase> cases = {
            {"UPPER(NAME) = 'N001'", [](const Row &r) { return Prefix(r, "N001"); }, kFull},
            {"upper(name) >= 'N009'", [](const Row &r) { return r.name.compare(0, 4, "N009") >= 0; }, kFull},
            {"NAME+DTOS(DT) = 'N00123'", [](const Row &r) { return Prefix(r, "N00123"); }, kFull},
            {"AMT > 500", [](const Row &r) { return r.amt > 500; }, kFull},
            {"AMT >= 100 .AND. AMT <= 200.5", [](const Row &r) { return r.amt >= 100 && r.amt <= 200.5; }, kFull},
            {"AMT = 12.50", [](const Row &r) { return r.amt == 12.5; }, kFull},
            {"AMT < 3 .OR. UPPER(NAME) = 'N0099'", [](const Row &r) { return r.amt < 3 || Prefix(r, "N0099"); }, kFull},
            {"AMT > 1000 .AND. OK", [](const Row &r) { return r.amt > 1000 && r.ok; }, kPartial},
            {"!DELETED() .AND. AMT < 100", [](const Row &r) { return !r.deleted && r.amt < 100; }, kFull},
            {".T.", [](const Row &) { return true; }, kFull},
        };
        for (const BuiltCase &f : cases) {
            SCOPED_TRACE(f.text);
            const WyxReply r = Wyx(c, h, 3, Text(f.text));
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(r.level, f.level);
            if (f.level == kFull) {
                EXPECT_EQ(r.data, Bytes{0});
                // With deleted records hidden the bitmap itself leaves them out.
                EXPECT_EQ(r.count, Expected(f.pred, hide, true, false).size());
            }
            EXPECT_EQ(Walk(c, h, true), Expected(f.pred, hide, true, false));
            EXPECT_EQ(Walk(c, h, false, -1, -1, 13), Expected(f.pred, hide, false, false));
        }
        // The new file was made exclusively: closed here, the next connection opens it shared.
        Bytes close = RequestHeader(9, h);
        PutLe16(close, 3, std::uint16_t(slot));
        Reply r;
        ASSERT_TRUE(c.Request(close, {}, &r));
        ASSERT_EQ(r.status, 0u);
    }
}

// Orders of every kind that answers conditions, built by the server (request
// 79) on keys the fixture's own index lacks: CDX and JXK tags, compact and
// non-compact IDX files, ascending and descending. A plain condition on each
// key is fully optimized (so the new order answered it), and random filters
// over the keys visit exactly what brute force selects.
struct KindCase {
    const char *label;
    std::uint8_t kind;
    bool compound, descending;
};

const KindCase kKinds[] = {{"Cdx", 3, true, false},        {"CdxDescending", 3, true, true},
                           {"Jxk", 6, true, false},        {"JxkDescending", 6, true, true},
                           {"CompactIdx", 4, false, false}, {"CompactIdxDescending", 4, false, true},
                           {"Idx", 2, false, false}};

struct BuiltKey {
    const char *name, *key;
    std::uint16_t length;
};

const BuiltKey kBuiltKeys[] = {{"UNAME", "UPPER(NAME)", 20}, {"NAMEDT", "NAME+DTOS(DT)", 28}, {"AMT", "AMT", 8},
                               {"DT", "DT", 8}};

std::string Date8(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "2024%02u%02u", 1 + v % 12, 1 + v % 28);
    return b;
}

RandomFilter BuiltKeyCondition(std::mt19937 &rng)
{
    char b[96];
    const unsigned v = rng() % 1000;
    switch (rng() % 7) {
    case 0: return NameCompare(rng, "UPPER(NAME)", "=", 2, 4);
    case 1: return NameCompare(rng, "UPPER(NAME)", rng() % 2 ? ">" : "<=", 4, 2);
    case 2: {
        std::snprintf(b, sizeof b, "N%05u", v);
        const std::string p = std::string(b, 6) + Date8(v).substr(0, rng() % 5);
        return {"NAME+DTOS(DT) = '" + p + "'", [p](const Row &r) { return (r.name + r.dt).compare(0, p.size(), p) == 0; }};
    }
    case 3: {
        const double x = double(v) * 1.25;
        std::snprintf(b, sizeof b, "%.2f", x);
        const std::string t = b;
        switch (rng() % 3) {
        case 0: return {"AMT > " + t, [x](const Row &r) { return r.amt > x; }};
        case 1: return {"AMT <= " + t, [x](const Row &r) { return r.amt <= x; }};
        default: return {"AMT # " + t, [x](const Row &r) { return r.amt != x; }};
        }
    }
    case 4: {
        const std::string d = Date8(v);
        if (rng() % 2) return {"DT >= STOD('" + d + "')", [d](const Row &r) { return r.dt >= d; }};
        return {"DT < STOD('" + d + "')", [d](const Row &r) { return r.dt < d; }};
    }
    case 5: {
        const std::string d = Date8(v);
        return {"DT = STOD('" + d + "')", [d](const Row &r) { return r.dt == d; }};
    }
    default: return {"OK", [](const Row &r) { return r.ok; }};
    }
}

class OptimizedFilterKinds : public OptimizedFilterE2e, public ::testing::WithParamInterface<KindCase> {};

TEST_P(OptimizedFilterKinds, BuiltOrdersAnswerConditionsAsBruteForce)
{
    const KindCase &kc = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    // JXK orders hold no deleted records: they answer while deleted records are hidden.
    const bool hide = kc.kind == 6;
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c, hide);
    ASSERT_NE(h, 0);
    const char *ext = kc.kind == 6 ? "jxk" : kc.kind == 3 ? "cdx" : "idx";
    std::int16_t slot = -1, nameSlot = -1;
    for (std::size_t i = 0; i < std::size(kBuiltKeys); ++i) {
        if (kc.compound && i == 0) slot = NewFile(c, h, data_ + "/built." + ext, kc.kind);
        if (!kc.compound) slot = NewFile(c, h, data_ + "/built" + std::to_string(i) + "." + ext, kc.kind);
        ASSERT_GE(slot, 0);
        ASSERT_EQ(BuildOrder(c, h, kc.kind, slot, kc.compound ? std::int16_t(i) : -1, kc.descending,
                             kBuiltKeys[i].name, kBuiltKeys[i].key, kBuiltKeys[i].length),
                  0u)
            << kBuiltKeys[i].key;
        if (i == 0) nameSlot = slot;
    }
    // The UPPER(NAME) order reads from the greatest name when descending (a
    // compound file numbers its tags in its directory's order: some tag).
    const auto byName = Expected([](const Row &) { return true; }, hide, !kc.descending, true);
    bool found = false;
    for (std::int16_t t = kc.compound ? 0 : -1; t < (kc.compound ? 4 : 0) && !found; ++t) {
        const std::uint32_t first = NavEnd(c, h, true, nameSlot, t);
        found = first && rows_[first - 1].name == rows_[byName.front() - 1].name;
    }
    EXPECT_TRUE(found) << (kc.descending ? "no order reads from the greatest name" : "no order reads from the least name");
    const std::vector<BuiltCase> plain = {
        {"UPPER(NAME) = 'N001'", [](const Row &r) { return Prefix(r, "N001"); }, kFull},
        {"NAME+DTOS(DT) = 'N00123'", [](const Row &r) { return Prefix(r, "N00123"); }, kFull},
        {"AMT >= 100 .AND. AMT <= 200.5", [](const Row &r) { return r.amt >= 100 && r.amt <= 200.5; }, kFull},
        {"DT < STOD('20240301')", [](const Row &r) { return r.dt < "20240301"; }, kFull},
        {"EMPTY(DT) .OR. UPPER(NAME) > 'N0098'",
         [](const Row &r) { return r.dt == "        " || r.name.compare(0, 5, "N0098") > 0; }, kFull},
        {"AMT > 900 .AND. OK", [](const Row &r) { return r.amt > 900 && r.ok; }, kPartial},
    };
    for (const BuiltCase &f : plain) {
        SCOPED_TRACE(f.text);
        const WyxReply r = Wyx(c, h, 3, Text(f.text));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.level, f.level);
        if (f.level == kFull && !hide) {
            EXPECT_EQ(r.count, Expected(f.pred, false, true, false).size());
        }
        EXPECT_EQ(Walk(c, h, true), Expected(f.pred, hide, true, false));
    }
    if (hide) {
        // The same condition for a connection that shows deleted records: no
        // order answers (the file, made exclusively, is closed here first).
        Bytes close = RequestHeader(9, h);
        PutLe16(close, 3, std::uint16_t(slot));
        Reply cr;
        ASSERT_TRUE(c.Request(close, {}, &cr));
        ASSERT_EQ(cr.status, 0u);
        WireClient d(srv_.UdpPort());
        const std::uint16_t hd = Open(d, false);
        ASSERT_NE(hd, 0);
        Bytes op = RequestHeader(8, hd);
        PutLe16(op, 3, 1);
        op[7] = kc.kind;
        Reply r;
        ASSERT_TRUE(d.Request(op, Text(data_ + "/built." + ext), &r));
        ASSERT_EQ(r.status, 0u);
        const WyxReply w = Wyx(d, hd, 3, Text("UPPER(NAME) = 'N001'"));
        ASSERT_EQ(w.status, 0u);
        EXPECT_EQ(w.level, kNone);
        EXPECT_EQ(Walk(d, hd, true), Expected([](const Row &x) { return Prefix(x, "N001"); }, false, true, false));
    }
    std::mt19937 rng(7700u + kc.kind * 2u + (kc.descending ? 1u : 0u));
    for (int i = 0; i < 40; ++i) {
        const RandomFilter f = RandomExpression(rng, 3, BuiltKeyCondition);
        SCOPED_TRACE(f.text);
        const WyxReply r = SetRandomlyResolved(c, h, f.text, rng);
        ASSERT_EQ(r.status, 0u);
        const auto all = Expected(f.pred, hide, true, false);
        if (r.level == kFull && !hide) {
            EXPECT_EQ(r.count, all.size());
        }
        EXPECT_EQ(Walk(c, h, true, -1, -1, 60), all);
        EXPECT_EQ(Walk(c, h, false, -1, -1, 60), Expected(f.pred, hide, false, false));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OptimizedFilterKinds, ::testing::ValuesIn(kKinds),
                         [](const auto &i) { return std::string(i.param.label); });

// Compound keys and YEAR() on a copy of the fixture without its structural
// index, so that only the orders built here answer: a CDX with the tags
// NAME+DTOS(DT) and DT, later a second one with DTOS(DT). Random filters of
// equalities on the key's parts (chained into one key under the
// trailing-blank option), YEAR() comparisons (a day range on DT, the year
// digits on DTOS(DT)) and unindexed conditions visit what brute force
// selects, with the option on and off.
std::string RTrim(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int YearOf(const Row &r) { return r.dt[0] == ' ' ? 0 : std::atoi(r.dt.substr(0, 4).c_str()); }

// Character equality as the option makes it: a prefix, or the whole value.
bool CharEq(const std::string &value, const std::string &lit, bool trailing)
{
    return trailing ? RTrim(value) == RTrim(lit) : value.compare(0, lit.size(), lit) == 0;
}

class OptimizedFilterCompound : public OptimizedFilterE2e, public ::testing::WithParamInterface<bool> {
protected:
    void StartPlain()
    {
        ASSERT_NO_FATAL_FAILURE(StartServer(true));
        std::filesystem::remove(data_ + "/tcdx.cdx");
        Bytes dbf = tabletest::ReadBytes(path_);
        dbf[28] = 0;   // no structural index
        tabletest::WriteBytes(path_, dbf);
    }

    std::uint16_t OpenPlain(WireClient &c)
    {
        Reply r;
        std::uint16_t h = 0;
        if (!ConnectForFixture(c, data_, false, 0) || !OpenTable(c, path_, true, 3, 1, &r, &h)) return 0;
        return h;
    }

    void AddTags(WireClient &c, std::uint16_t h, const std::string &file, const std::vector<BuiltKey> &keys)
    {
        Bytes rq = RequestHeader(7, h);
        rq[3] = 3;
        Reply r;
        ASSERT_TRUE(c.Request(rq, Text(data_ + "/" + file), &r));
        ASSERT_EQ(r.status, 0u);
        const std::uint16_t slot = GetLe16(r.header, 4);
        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(BuildOrder(c, h, 3, std::int16_t(slot), std::int16_t(i), false, keys[i].name, keys[i].key,
                                 keys[i].length),
                      0u)
                << keys[i].key;
    }

    RandomFilter Condition(std::mt19937 &rng, bool trailing) const
    {
        const Row &k = rows_[rng() % rows_.size()];
        const std::string name = RTrim(k.name), dt = k.dt;
        char b[96];
        switch (rng() % 6) {
        case 0: {
            // Both parts of the compound key, in either order, maybe with a shorter name.
            const std::string n = rng() % 3 ? name : name.substr(0, 5);
            const std::string d = rng() % 3 ? dt : dt.substr(0, 6);
            const std::string ne = "NAME = '" + n + "'", de = "DTOS(DT) = '" + d + "'";
            return {rng() % 2 ? ne + " .AND. " + de : de + " .AND. " + ne, [=](const Row &r) {
                        return CharEq(r.name, n, trailing) && CharEq(r.dt, d, trailing);
                    }};
        }
        case 1: {
            const std::string n = name.substr(0, 3 + rng() % 4);
            return {"NAME = '" + n + "'", [=](const Row &r) { return CharEq(r.name, n, trailing); }};
        }
        case 2: {
            const std::string d = dt.substr(0, 6 + 2 * (rng() % 2));
            return {"DTOS(DT) = '" + d + "'", [=](const Row &r) { return CharEq(r.dt, d, trailing); }};
        }
        case 3: {
            const int y = 2023 + int(rng() % 5);
            static const char *const ops[] = {"=", "==", "#", "<", "<=", ">", ">="};
            const int o = int(rng() % 7);
            std::snprintf(b, sizeof b, "YEAR(DT) %s %d", ops[o], y);
            return {b, [=](const Row &r) {
                        const int v = YearOf(r);
                        switch (o) {
                        case 0:
                        case 1: return v == y;
                        case 2: return v != y;
                        case 3: return v < y;
                        case 4: return v <= y;
                        case 5: return v > y;
                        default: return v >= y;
                        }
                    }};
        }
        case 4: {
            const double x = double(rng() % 1000) * 1.25;
            std::snprintf(b, sizeof b, "AMT > %.2f", x);
            return {b, [x](const Row &r) { return r.amt > x; }};
        }
        default: return {"OK", [](const Row &r) { return r.ok; }};
        }
    }

};

TEST_P(OptimizedFilterCompound, ChainsAndYearFormsSelectAsBruteForce)
{
    const bool trailing = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPlain());
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenPlain(c);
    ASSERT_NE(h, 0);
    ASSERT_NO_FATAL_FAILURE(AddTags(c, h, "parts.cdx", {{"NAMEDT", "NAME+DTOS(DT)", 28}, {"DT", "DT", 8}}));
    WyxArgs a;
    a.trailing = trailing ? 1 : 0;
    // Both parts given: one chained key (option on) or a prefix scan and the residual.
    const Row &k = rows_[123];
    const std::string both = "NAME = '" + RTrim(k.name) + "' .AND. DTOS(DT) = '" + k.dt + "'";
    WyxReply r = Wyx(c, h, 3, Text(both), a);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.level, trailing ? kFull : kPartial);
    EXPECT_EQ(r.data, trailing ? Text("") : Text("DTOS(DT)='" + k.dt + "'"));
    const auto pairPred = [&](const Row &x) { return CharEq(x.name, RTrim(k.name), trailing) && x.dt == k.dt; };
    if (trailing) {
        EXPECT_EQ(r.count, Expected(pairPred, false, true, false).size());
    }
    EXPECT_EQ(Walk(c, h, true), Expected(pairPred, false, true, false));
    // YEAR(DT) = n: one day range on DT.
    r = Wyx(c, h, 3, Text("YEAR(DT) = 2025"), a);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.level, kFull);
    EXPECT_EQ(r.count, 365u);
    std::mt19937 rng(trailing ? 515u : 151u);
    for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) {
            ASSERT_NO_FATAL_FAILURE(AddTags(c, h, "dtos.cdx", {{"DTOS", "DTOS(DT)", 8}}));
        }
        for (int i = 0; i < 40; ++i) {
            const RandomFilter f =
                RandomExpression(rng, 2, [&](std::mt19937 &g) { return Condition(g, trailing); });
            SCOPED_TRACE(f.text);
            a.resolve = std::uint8_t(rng() % 2);
            r = Wyx(c, h, 3, Text(f.text), a);
            ASSERT_EQ(r.status, 0u);
            const auto all = Expected(f.pred, false, true, false);
            if (r.level == kFull) {
                EXPECT_EQ(r.count, all.size());
            }
            EXPECT_EQ(Walk(c, h, true, -1, -1, 60), all);
        }
    }
    // Without the option YEAR(DT) > n is the year digits on DTOS(DT) now.
    a.trailing = 0;
    r = Wyx(c, h, 3, Text("YEAR(DT) > 2024"), a);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.level, kFull);
    EXPECT_EQ(r.count, 635u);
}

INSTANTIATE_TEST_SUITE_P(Trailing, OptimizedFilterCompound, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "TrailingBlanks" : "Prefixes"; });

class OptimizedFilterWrites : public OptimizedFilterE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(OptimizedFilterWrites, RecordsEnterAndLeaveKeptFilters)
{
    const bool dynamic = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(dynamic));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    const std::uint16_t ha = Open(a, false), hb = Open(b, true);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    const Pred n001 = [](const Row &r) { return Prefix(r, "N001"); };
    ASSERT_EQ(Wyx(b, hb, 3, Text("NAME = 'N001'")).count, 100u);
    ASSERT_EQ(Wyx(a, ha, 3, Text("NAME = 'N001'")).count, 100u);
    // The bits each filter should hold: the filter on the records as its
    // connection was told of them (B hears of A's writes only with dynamic filters).
    std::vector<bool> bitsA(1002, false), bitsB(1002, false);
    for (const Row &r : rows_) bitsA[r.recno] = bitsB[r.recno] = n001(r);
    auto write = [&](bool byA, std::uint32_t rec, const std::string &name, char status = ' ') {
        WriteName(byA ? a : b, byA ? ha : hb, rec, name, status);
        const bool now = n001(rows_[rec - 1]);
        if (byA || dynamic) bitsA[rec] = now;
        if (!byA || dynamic) bitsB[rec] = now;
    };
    std::uint32_t in = 0, out = 0, other = 0;
    for (const Row &r : rows_) {
        if (r.deleted) continue;
        if (n001(r) && !in) in = r.recno;
        else if (n001(r) && !other) other = r.recno;
        if (!n001(r) && !out) out = r.recno;
    }
    // Changed by the other connection: into and out of the filter.
    write(true, out, "N001XY");
    write(true, in, "Q");
    // Appended: the blank record is not in it, its written image is.
    const std::uint32_t added = Append(a, ha, "N001NEW");
    ASSERT_EQ(added, 1001u);
    bitsA[added] = true;
    if (dynamic) bitsB[added] = true;
    // Deleted: the filter still holds it; B, hiding deleted records, skips it.
    write(true, other, rows_[other - 1].name, '*');
    // B's own write reaches its filter in either mode.
    write(false, 2, "N001OWN");
    for (std::uint32_t rec : {in, out, added, other, 2u}) {
        EXPECT_EQ(InFilter(a, ha, rec), bitsA[rec]) << rec;
        EXPECT_EQ(InFilter(b, hb, rec), bitsB[rec]) << rec;
    }
    std::vector<std::uint32_t> expectA, expectB;
    for (const Row &r : rows_) {
        if (bitsA[r.recno]) expectA.push_back(r.recno);
        if (bitsB[r.recno] && !r.deleted) expectB.push_back(r.recno);
    }
    EXPECT_EQ(Walk(a, ha, true), expectA);
    EXPECT_EQ(Walk(b, hb, false), std::vector<std::uint32_t>(expectB.rbegin(), expectB.rend()));
}

INSTANTIATE_TEST_SUITE_P(Dynamic, OptimizedFilterWrites, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "DynamicOn" : "DynamicOff"; });

// The filter options of a set (option 4: only the work area's own writes,
// 8: no writes at all) hold for sub-command 1 and for sub-command 3, which
// differs from 1 only in where its trailing-blank flag comes from.
class OptimizedFilterOptions : public OptimizedFilterE2e, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(OptimizedFilterOptions, LimitWhichWritesReachAFilter)
{
    const std::uint16_t sub = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort()), c(srv_.UdpPort()), d(srv_.UdpPort());
    const std::uint16_t ha = Open(a, false), hb = Open(b, false), hc = Open(c, false), hd = Open(d, false);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    ASSERT_NE(hc, 0);
    ASSERT_NE(hd, 0);
    WyxArgs own, none;
    own.options = 4;
    none.options = 8;
    // B re-tests only its own writes, C never, D every write.
    ASSERT_EQ(Wyx(b, hb, sub, Text("NAME = 'N002'"), own).status, 0u);
    ASSERT_EQ(Wyx(c, hc, sub, Text("NAME = 'N002'"), none).status, 0u);
    ASSERT_EQ(Wyx(d, hd, sub, Text("NAME = 'N002'")).status, 0u);
    struct Write {
        WireClient *by;
        std::uint16_t h;
        std::uint32_t rec;
        bool inB, inC, inD;
    };
    for (const Write &w : {Write{&a, ha, 1, false, false, true}, Write{&b, hb, 2, true, false, true},
                           Write{&c, hc, 3, false, false, true}, Write{&d, hd, 4, false, false, true}}) {
        SCOPED_TRACE(w.rec);
        ASSERT_NO_FATAL_FAILURE(WriteName(*w.by, w.h, w.rec, "N002" + std::to_string(w.rec)));
        EXPECT_EQ(InFilter(b, hb, w.rec), w.inB);
        EXPECT_EQ(InFilter(c, hc, w.rec), w.inC);
        EXPECT_EQ(InFilter(d, hd, w.rec), w.inD);
    }
    // A filter set again without options follows every write once more.
    ASSERT_EQ(Wyx(c, hc, sub, Text("NAME = 'N002'")).status, 0u);
    ASSERT_NO_FATAL_FAILURE(WriteName(a, ha, 5, "N002E"));
    EXPECT_TRUE(InFilter(c, hc, 5));
}

INSTANTIATE_TEST_SUITE_P(SubCommands, OptimizedFilterOptions, ::testing::Values(std::uint16_t(1), std::uint16_t(3)),
                         [](const auto &i) { return i.param == 1 ? "OlderForm" : "TrailingBlankFromRequest"; });

// A filter nested as deep as the compiler takes on a worker's stack (found
// with request 41), in parentheses and in a chain of conditions, is built,
// kept and navigated; one level more answers the compiler's nesting error
// for a record filter, and the server goes on.
struct NestedFilter {
    const char *name;
    const char *open;    // repeated before the innermost condition
    const char *close;   // repeated after it
};

void PrintTo(const NestedFilter &f, std::ostream *o) { *o << f.name; }

class OptimizedFilterNesting : public OptimizedFilterE2e, public ::testing::WithParamInterface<NestedFilter> {};

TEST_P(OptimizedFilterNesting, FiltersNestedToTheCompilerBoundAreBuilt)
{
    const NestedFilter &f = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient a(srv_.UdpPort());
    const std::uint16_t ha = Open(a, false);
    ASSERT_NE(ha, 0);
    auto nested = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += f.open;
        s += "NAME = 'N001'";
        for (std::size_t i = 0; i < n; ++i) s += f.close;
        return s;
    };
    auto validity = [&](std::size_t n) {
        Reply r;
        EXPECT_TRUE(a.Request(RequestHeader(41, ha), Text(nested(n)), &r));
        EXPECT_EQ(r.status, 0u);
        return r.header.size() >= 6 ? GetLe16(r.header, 4) : 0xFFFF;
    };
    std::size_t lo = 1, hi = 5000;
    ASSERT_EQ(validity(lo), 0u);
    ASSERT_EQ(validity(hi), 3422u);
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::uint16_t code = validity(mid);
        ASSERT_TRUE(code == 0 || code == 3422) << mid << " " << code;
        (code == 0 ? lo : hi) = mid;
    }
    EXPECT_GE(lo, 500u) << "the bound is the stack, not a count of a few hundred";
    const bool chain = std::strlen(f.open) > 1;
    const Pred selected = [&](const Row &r) { return Prefix(r, "N001") && (!chain || r.ok); };
    const std::uint32_t count = std::uint32_t(Expected(selected, false, true, false).size());
    for (const std::uint8_t resolve : {0, 1}) {
        if (chain && resolve) break;   // the parentheses cover both residual modes; one chain build is enough
        WyxArgs args;
        args.resolve = resolve;
        const WyxReply deep = Wyx(a, ha, 3, Text(nested(lo)), args);
        EXPECT_EQ(deep.status, 0u) << lo;
        if (!chain) {
            EXPECT_EQ(deep.count, count);
        }
        EXPECT_EQ(Walk(a, ha, true), Expected(selected, false, true, false));
    }
    const WyxReply over = Wyx(a, ha, 3, Text(nested(lo + 1)));
    EXPECT_EQ(over.status, (3000u << 16) | 3122u);
    EXPECT_EQ(validity(1), 0u) << "the server still answers";
}

INSTANTIATE_TEST_SUITE_P(Forms, OptimizedFilterNesting,
                         ::testing::Values(NestedFilter{"Parentheses", "(", ")"},
                                           NestedFilter{"ChainOfConditions", "OK .AND. (", ")"}),
                         [](const auto &i) { return std::string(i.param.name); });

// Writes inside a transaction reach the writer's own filter at once and
// other connections' filters only when the transaction ends: at its commit
// with the new images, at its rollback with the old ones (so the writer's
// own filter drops what it took in).
TEST_F(OptimizedFilterE2e, TransactionWritesReachOtherFiltersWhenItEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    const std::uint16_t ha = Open(a, false), hb = Open(b, false);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    const Pred n001 = [](const Row &r) { return Prefix(r, "N001"); };
    ASSERT_EQ(Wyx(a, ha, 3, Text("NAME = 'N001'")).count, 100u);
    ASSERT_EQ(Wyx(b, hb, 3, Text("NAME = 'N001'")).count, 100u);
    std::vector<std::uint32_t> ins, outs;
    for (const Row &r : rows_)
        if (!r.deleted) (n001(r) ? ins : outs).push_back(r.recno);
    ASSERT_GE(ins.size(), 2u);
    ASSERT_GE(outs.size(), 2u);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        const std::uint32_t in = ins[commit ? 0 : 1], out = outs[commit ? 0 : 1];
        const std::vector<Row> before = rows_;
        ASSERT_EQ(txn::Txn(a, 1), 0u);
        ASSERT_NO_FATAL_FAILURE(WriteName(a, ha, out, "N001TX"));
        ASSERT_NO_FATAL_FAILURE(WriteName(a, ha, in, "QTX"));
        EXPECT_TRUE(InFilter(a, ha, out));
        EXPECT_FALSE(InFilter(a, ha, in));
        EXPECT_FALSE(InFilter(b, hb, out)) << "another connection's open transaction";
        EXPECT_TRUE(InFilter(b, hb, in)) << "another connection's open transaction";
        ASSERT_EQ(txn::Txn(a, commit ? 2 : 3), 0u);
        if (!commit) rows_ = before;
        for (WireClient *c : {&a, &b}) {
            const std::uint16_t h = c == &a ? ha : hb;
            EXPECT_EQ(InFilter(*c, h, out), commit);
            EXPECT_EQ(InFilter(*c, h, in), !commit);
            EXPECT_EQ(Walk(*c, h, true), Expected(n001, false, true, false));
        }
    }
}

TEST_F(OptimizedFilterE2e, SetCommandsSwitchAndClearFilters)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort()), o(srv_.UdpPort());
    const std::uint16_t h = Open(c, false), ho = Open(o, false);
    ASSERT_NE(h, 0);
    ASSERT_NE(ho, 0);
    const Pred n001 = [](const Row &r) { return Prefix(r, "N001"); };
    ASSERT_EQ(Wyx(c, h, 3, Text("NAME = 'N001'")).status, 0u);
    // Deactivated: every record, and writes do not reach it.
    ASSERT_EQ(SetCommand(c, h, 13, 0), 0u);
    EXPECT_EQ(Walk(c, h, true, -1, -1, 200).size(), 1000u);
    ASSERT_NO_FATAL_FAILURE(WriteName(o, ho, 5, "N001Z"));
    ASSERT_EQ(SetCommand(c, h, 13, 1), 0u);
    auto expect = Expected(n001, false, true, false);
    std::erase(expect, 5u);
    EXPECT_EQ(Walk(c, h, true), expect) << "reactivated, it shows its state from the moment of deactivation";
    // A cursor filter (sub-command 7) filters too; 17 clears it and leaves the table filter.
    WyxReply r = Wyx(c, h, 7, Text("DTOS(DT) < '20240301'"));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.level, kFull);
    std::vector<std::uint32_t> both;
    for (std::uint32_t x : expect)
        if (rows_[x - 1].dt < "20240301") both.push_back(x);
    EXPECT_EQ(Walk(c, h, true), both);
    ASSERT_EQ(SetCommand(c, h, 17), 0u);
    EXPECT_EQ(Walk(c, h, true), expect);
    ASSERT_EQ(SetCommand(c, h, 14), 0u);
    EXPECT_EQ(Walk(c, h, true, -1, -1, 200).size(), 1000u);
    // Without any filter the commands answer success.
    EXPECT_EQ(SetCommand(c, h, 13, 1), 0u);
    EXPECT_EQ(SetCommand(c, h, 14), 0u);
    EXPECT_EQ(SetCommand(c, h, 17), 0u);
}

TEST_F(OptimizedFilterE2e, CustomiseMergeAndCombine)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    const Pred n001 = [](const Row &r) { return Prefix(r, "N001"); };
    const Pred early = [](const Row &r) { return r.dt < "20240401"; };
    // 9 on a work area without a filter installs the new one as the target.
    WyxArgs t;
    t.keep = 1;
    WyxReply r = Wyx(c, h, 9, Text("NAME = 'N001'"), t);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, 100u);
    r = Wyx(c, h, 9, Text("DTOS(DT) < '20240401'"), t);
    ASSERT_EQ(r.status, 0u);
    const auto both = Expected([&](const Row &x) { return n001(x) && early(x); }, false, true, false);
    EXPECT_EQ(r.count, both.size());
    EXPECT_EQ(Walk(c, h, true), both);
    r = Wyx(c, h, 10, Text("NAME = 'N0099'"), t);
    const auto either = Expected([&](const Row &x) { return (n001(x) && early(x)) || Prefix(x, "N0099"); }, false, true, false);
    EXPECT_EQ(r.count, either.size());
    EXPECT_EQ(Walk(c, h, true), either);
    // Customise: add, remove, toggle listed records (a model of the bits alongside).
    std::set<std::uint32_t> bits(either.begin(), either.end());
    std::uint32_t free1 = 0, free2 = 0, free3 = 0;
    for (std::uint32_t x = 1; x <= 1000 && !free3; ++x)
        if (!bits.count(x)) (free1 ? (free2 ? free3 : free2) : free1) = x;
    ASSERT_EQ(Wyx(c, h, 4, Records({free1, free2}), WyxArgs{2}).status, 0u);
    EXPECT_TRUE(InFilter(c, h, free1));
    ASSERT_EQ(Wyx(c, h, 5, Records({free1}), WyxArgs{1}).status, 0u);
    EXPECT_FALSE(InFilter(c, h, free1));
    ASSERT_EQ(Wyx(c, h, 6, Records({free2, free1}), WyxArgs{2}).status, 0u);
    EXPECT_FALSE(InFilter(c, h, free2));
    EXPECT_TRUE(InFilter(c, h, free1));
    bits.insert(free1);
    // A record beyond the capacity stops the walk; earlier records stay changed.
    EXPECT_EQ(Wyx(c, h, 4, Records({free3, 5000000, free2}), WyxArgs{3}).status, (6200u << 16) | 6221u);
    EXPECT_TRUE(InFilter(c, h, free3));
    EXPECT_FALSE(InFilter(c, h, free2));
    bits.insert(free3);
    // A count beyond the records sent touches nothing.
    EXPECT_EQ(Wyx(c, h, 4, Records({free2}), WyxArgs{2}).status, (9000u << 16) | 9063u);
    EXPECT_FALSE(InFilter(c, h, free2));
    EXPECT_EQ(Walk(c, h, true), std::vector<std::uint32_t>(bits.begin(), bits.end()));
    // Merge into a cursor filter: the table filter moves there.
    EXPECT_EQ(Wyx(c, h, 8, {}).count, bits.size());
    EXPECT_FALSE(InFilter(c, h, free1)) << "sub-command 2 reads the table filter, now gone";
    EXPECT_EQ(Walk(c, h, true), std::vector<std::uint32_t>(bits.begin(), bits.end()));
    EXPECT_EQ(Wyx(c, h, 8, {}).count, 0u) << "no table filter: nothing to merge";
    // Both present: the cursor filter becomes their AND.
    ASSERT_EQ(Wyx(c, h, 3, Text("DTOS(DT) < '20240201'")).status, 0u);
    std::vector<std::uint32_t> merged;
    for (std::uint32_t x : bits)
        if (rows_[x - 1].dt < "20240201") merged.push_back(x);
    EXPECT_EQ(Wyx(c, h, 8, {}).count, merged.size());
    EXPECT_EQ(Walk(c, h, true), merged);
}

TEST_F(OptimizedFilterE2e, MalformedRequestsAnswerTheirErrors)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c, false);
    ASSERT_NE(h, 0);
    const std::uint32_t kLength = (9000u << 16) | 9081u, kCommand = (9000u << 16) | 9063u;
    EXPECT_EQ(Wyx(c, h, 3, {}).status, kLength);
    EXPECT_EQ(Wyx(c, h, 3, Bytes{0}).status, kLength);
    EXPECT_EQ(Wyx(c, h, 9, {}).status, kLength);
    EXPECT_EQ(Wyx(c, 0, 3, Text("NAME = 'A'")).status, (9000u << 16) | 9012u);
    EXPECT_EQ(Wyx(c, 4000, 2, {}).status, (9000u << 16) | 9012u);
    EXPECT_EQ(Wyx(c, h, 11, {}).status, kCommand);
    EXPECT_EQ(Wyx(c, h, 0, {}).status, kCommand);
    WyxArgs badTarget;
    badTarget.keep = 2;
    EXPECT_EQ(Wyx(c, h, 9, Text("NAME = 'A'"), badTarget).status, kCommand);
    // Texts: not logical, syntax, quotes, parentheses; the compiler's own codes.
    EXPECT_EQ(Wyx(c, h, 3, Text("NAME")).status, (6200u << 16) | 6209u);
    EXPECT_EQ(Wyx(c, h, 3, Text("NAME = 'A' .AND. (AMT > 1")).status >> 16, 3000u);
    EXPECT_EQ(Wyx(c, h, 3, Text("NOSUCH = 1")).status >> 16, 3000u);
    // The text ends at its zero byte or at the end of the data.
    Bytes unterminated{'O', 'K'};
    WyxReply r = Wyx(c, h, 3, unterminated);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.level, kNone);
    // Without a table filter: 2 answers 0, customising is refused.
    ASSERT_EQ(SetCommand(c, h, 14), 0u);
    EXPECT_FALSE(InFilter(c, h, 1));
    EXPECT_EQ(Wyx(c, h, 4, Records({1}), WyxArgs{1}).status, (9000u << 16) | 9110u);
    // A failed set leaves no filter behind.
    EXPECT_EQ(Wyx(c, h, 3, Text("OK .AND. 'x")).status >> 16, 3000u);
    EXPECT_EQ(Walk(c, h, true, -1, -1, 200).size(), 1000u);
}

} // namespace
