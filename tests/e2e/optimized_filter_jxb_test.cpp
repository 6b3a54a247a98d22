// Optimized filters end to end over UDP on a JXB table the server creates
// (request 74: F1 C(10), F2 integer, F3 money; columns of a JXB table are
// named F1, F2, ... by position) with JXK tags on F1, UPPER(F1), F2 and F3
// built by request 79. Records hold NULL values in every column and some
// are deleted (a JXB table never shows them). Request 65 answers each
// filter's level, and top, bottom and skips in natural and F1 order visit
// exactly what a three-valued brute-force evaluation selects: NULL keys,
// EMPTY() as the NULL key, NOT EMPTY(), NOT over single conditions and over
// combinations, money literals that lie between two stored values. Writes
// by the same and by another connection, appends and deletes, move records
// into and out of kept filters with USE_DYNAMIC_CURSORS on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/navigation_support.h"
#include "e2e/wyx_support.h"
#include "expr/exp_convert.h"

using namespace jextest;

namespace {

// Record: status, 4-byte prefix, F1 at 5, F2 at 15, F3 at 19.
constexpr std::uint32_t kRecordLength = 27;
constexpr std::size_t kF1 = 5, kF2 = 15, kF3 = 19;
constexpr std::uint32_t kRecords = 240;

struct Row {
    std::uint32_t recno = 0;
    bool deleted = false;
    std::optional<std::string> name;     // unpadded
    std::optional<std::int32_t> qty;
    std::optional<std::int64_t> amt;     // ten-thousandths
};

Bytes Image(const Row &r)
{
    Bytes b(kRecordLength, 0);
    b[0] = r.deleted ? 1 : 0;
    if (r.name) {
        std::string s = *r.name;
        s.resize(10, ' ');
        std::memcpy(&b[kF1], s.data(), 10);
    }
    const std::uint32_t q = r.qty ? std::uint32_t(*r.qty) : 0x80000000u;
    PutLe32(b, kF2, q);
    const std::uint64_t m = r.amt ? std::uint64_t(*r.amt) : 0x8000000000000000ull;
    PutLe32(b, kF3, std::uint32_t(m));
    PutLe32(b, kF3 + 4, std::uint32_t(m >> 32));
    return b;
}

// Three-valued results, as the server's evaluator gives them.
enum Tri { kF, kT, kNull };
Tri Of(bool b) { return b ? kT : kF; }
Tri And3(Tri a, Tri b) { return (a == kF || b == kF) ? kF : (a == kNull || b == kNull) ? kNull : kT; }
Tri Or3(Tri a, Tri b) { return (a == kT || b == kT) ? kT : (a == kNull || b == kNull) ? kNull : kF; }
Tri Not3(Tri a) { return a == kNull ? kNull : a == kT ? kF : kT; }

using Pred = std::function<Tri(const Row &)>;

std::string Padded(const std::string &s)
{
    std::string p = s;
    p.resize(10, ' ');
    return p;
}

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// A character comparison of F1 (or UPPER(F1)) with a literal, as xBase
// makes it without the trailing-blank option: over the literal's length.
Pred NameCmp(const std::string &op, const std::string &lit, bool upper)
{
    return [=](const Row &r) -> Tri {
        if (!r.name) return kNull;
        const std::string v = upper ? Upper(Padded(*r.name)) : Padded(*r.name);
        const int c = v.compare(0, lit.size(), lit);
        return Of(op == "=" ? c == 0 : op == "#" ? c != 0 : op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0);
    };
}

template <class T>
bool Compare(const std::string &op, T a, T b)
{
    return op == "=" ? a == b : op == "#" ? a != b : op == "<" ? a < b : op == "<=" ? a <= b : op == ">" ? a > b : a >= b;
}

struct Filter {
    std::string text;
    Pred pred;
};

const char *const kOps[] = {"=", "#", "<", "<=", ">", ">="};
const char *const kNames[] = {"ab", "AB", "abc", "cd", "Cx", "zz", "b", "  "};

Filter RandomCondition(std::mt19937 &rng)
{
    const std::string op = kOps[rng() % 6];
    char b[96];
    switch (rng() % 8) {
    case 0:
    case 1: {
        std::string lit = kNames[rng() % 7];
        lit = lit.substr(0, 1 + rng() % lit.size());
        return {"F1 " + op + " '" + lit + "'", NameCmp(op, lit, false)};
    }
    case 2: {
        const std::string lit = Upper(std::string(kNames[rng() % 7]).substr(0, 1 + rng() % 2));
        return {"UPPER(F1) " + op + " '" + lit + "'", NameCmp(op, lit, true)};
    }
    case 3: {
        const std::int32_t k = std::int32_t(rng() % 26) - 5;
        std::snprintf(b, sizeof b, "F2 %s %d", op.c_str(), k);
        return {b, [=](const Row &r) { return r.qty ? Of(Compare<std::int64_t>(op, *r.qty, k)) : kNull; }};
    }
    case 4: {
        // Money literals, some between two stored values (five decimals).
        const std::int64_t tenK = std::int64_t(rng() % 600000) - 50000;
        const bool fine = rng() % 2;
        const std::int64_t hundredK = tenK * 10 + (fine ? 5 : 0);
        std::snprintf(b, sizeof b, "F3 %s %s%lld.%05lld", op.c_str(), hundredK < 0 ? "-" : "",
                      (long long)(std::llabs(hundredK) / 100000), (long long)(std::llabs(hundredK) % 100000));
        return {b, [=](const Row &r) {
                    return r.amt ? Of(Compare<std::int64_t>(op, *r.amt * 10, hundredK)) : kNull;
                }};
    }
    case 5: return {"EMPTY(F1)", [](const Row &r) { return Of(!r.name); }};
    case 6: {
        // No order answers this left side: the residual decides.
        const std::int32_t k = std::int32_t(rng() % 30);
        std::snprintf(b, sizeof b, "F2 * 2 %s %d", op.c_str(), k);
        return {b, [=](const Row &r) { return r.qty ? Of(Compare<std::int64_t>(op, std::int64_t(*r.qty) * 2, k)) : kNull; }};
    }
    default: return {"EMPTY(F3)", [](const Row &r) { return Of(!r.amt); }};
    }
}

Filter RandomExpression(std::mt19937 &rng, int depth)
{
    if (depth == 0 || rng() % 3 == 0) return RandomCondition(rng);
    Filter a = RandomExpression(rng, depth - 1);
    const int k = int(rng() % 3);
    if (k == 2) return {".NOT. (" + a.text + ")", [p = a.pred](const Row &r) { return Not3(p(r)); }};
    Filter b = RandomExpression(rng, depth - 1);
    if (k == 0)
        return {"(" + a.text + " .AND. " + b.text + ")", [p = a.pred, q = b.pred](const Row &r) { return And3(p(r), q(r)); }};
    return {"(" + a.text + " .OR. " + b.text + ")", [p = a.pred, q = b.pred](const Row &r) { return Or3(p(r), q(r)); }};
}

// The JXK key of F1 as stored: NULL all zero bytes (first), else the padded
// value mapped to its weights.
Bytes NameKey(const Row &r)
{
    if (!r.name) return Bytes(10, 0);
    const std::string s = Padded(*r.name);
    Bytes b(s.begin(), s.end());
    ConvMapChars(b.data(), std::uint32_t(b.size()));
    return b;
}

class OptimizedFilterJxb : public ServerProcessTest<> {
protected:
    void StartServer(bool dynamic)
    {
        srv_.SetDword("USE_DYNAMIC_CURSORS", dynamic ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        path_ = data_ + "/t.jxb";
        index_ = data_ + "/t.jxk";
        ASSERT_NO_FATAL_FAILURE(MakeFiles());
    }

    // The table made by the server, its records appended and written back,
    // some deleted, then the four tags built; everything closed again.
    void MakeFiles()
    {
        WireClient c(srv_.UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_));
        Reply r = CreateTable(c, path_, JxbImage({{4, 10, 0, "name"}, {11, 4, 0, "qty"}, {18, 8, 4, "amt"}}, 0), 2, 1);
        ASSERT_EQ(r.status, 0u);
        ASSERT_TRUE(c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &r));
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(c, path_, 1, 2, &r, &h));
        std::mt19937 rng(31337);
        for (std::uint32_t i = 1; i <= kRecords; ++i) {
            Row row;
            row.recno = i;
            if (rng() % 6) row.name = kNames[rng() % 8];
            if (rng() % 5) row.qty = std::int32_t(rng() % 26) - 5;
            if (rng() % 5) row.amt = std::int64_t(rng() % 600000) - 50000;
            ASSERT_EQ(Append(c, h), i);
            ASSERT_EQ(Update(c, h, 92, row), 0u) << i;
            rows_.push_back(row);
        }
        for (std::uint32_t i = 7; i <= kRecords; i += 11) {
            rows_[i - 1].deleted = true;
            ASSERT_EQ(Update(c, h, 91, rows_[i - 1]), 0u) << i;
        }
        Bytes rq = RequestHeader(7, h);
        rq[3] = 6;
        ASSERT_TRUE(c.Request(rq, Text(index_), &r));
        ASSERT_EQ(r.status, 0u);
        const std::uint16_t slot = GetLe16(r.header, 4);
        const struct {
            const char *name, *key;
            std::uint16_t length;
        } tags[] = {{"NAME", "F1", 10}, {"UNAME", "UPPER(F1)", 10}, {"QTY", "F2", 8}, {"AMT", "F3", 8}};
        for (std::size_t i = 0; i < std::size(tags); ++i)
            ASSERT_EQ(BuildOrder(c, h, 6, std::int16_t(slot), std::int16_t(i), false, tags[i].name, tags[i].key,
                                 tags[i].length),
                      0u)
                << tags[i].key;
        // A second file of compound tags only, each column first in one of them.
        rq = RequestHeader(7, h);
        rq[3] = 6;
        ASSERT_TRUE(c.Request(rq, Text(data_ + "/parts.jxk"), &r));
        ASSERT_EQ(r.status, 0u);
        const std::uint16_t parts = GetLe16(r.header, 4);
        ASSERT_EQ(BuildOrder(c, h, 6, std::int16_t(parts), 0, false, "QN", "F2;F1", 18), 0u);
        ASSERT_EQ(BuildOrder(c, h, 6, std::int16_t(parts), 1, false, "NQ", "F1;F2", 18), 0u);
        // And one with F2;F1 alone: F1 has no order of its own there.
        rq = RequestHeader(7, h);
        rq[3] = 6;
        ASSERT_TRUE(c.Request(rq, Text(data_ + "/qn.jxk"), &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_EQ(BuildOrder(c, h, 6, std::int16_t(GetLe16(r.header, 4)), 0, false, "QN", "F2;F1", 18), 0u);
        ASSERT_TRUE(c.Request(RequestHeader(3, h), {}, &r));
        ASSERT_EQ(r.status, 0u);
    }

    // A connection with the table open shared and t.jxk (or another index
    // file) in a slot.
    std::uint16_t Open(WireClient &c, const std::string &index = "")
    {
        Reply r;
        std::uint16_t h = 0;
        if (!ConnectTo(c, data_) || !OpenShared(c, path_, 1, 2, &r, &h)) return 0;
        Bytes op = RequestHeader(8, h);
        PutLe16(op, 3, 1);
        op[7] = 6;
        if (!c.Request(op, Text(index.empty() ? index_ : index), &r) || r.status != 0) {
            ADD_FAILURE() << "index open " << r.status;
            return 0;
        }
        slot_ = std::int16_t(GetLe16(r.header, 4));
        if (!index.empty()) return h;
        // A JXK file numbers its tags in its directory's order: the F1 tag is
        // the one that reads NULL keys first, then names by their weights.
        const auto all = Expected([](const Row &) { return kT; }, true, true);
        for (std::int16_t t = 0; t < 4 && nameTag_ < 0; ++t)
            if (NavWalk(c, h, true, kRecordLength, 60, slot_, t) == all) nameTag_ = t;
        EXPECT_GE(nameTag_, 0) << "no tag reads in F1 order";
        return h;
    }

    static std::uint32_t Append(WireClient &c, std::uint16_t h)
    {
        Bytes hd = RequestHeader(76, h);
        PutLe32(hd, 3, 1);
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        EXPECT_EQ(r.status, 0u);
        return r.data.size() >= 8 ? GetLe32(r.data, 4) : 0;
    }

    // Request 92 (write back) or 91 (update) with one record image.
    static std::uint32_t Update(WireClient &c, std::uint16_t h, std::uint8_t code, const Row &row)
    {
        Bytes d(5, 0);
        d[0] = code;
        PutLe16(d, 1, h);
        PutLe16(d, 3, 1);
        d.push_back(1);
        for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(row.recno >> (8 * i)));
        const Bytes img = Image(row);
        d.insert(d.end(), img.begin(), img.end());
        Reply r;
        EXPECT_TRUE(c.Request(RequestHeader(code), d, &r));
        return r.status;
    }

    // A write through connection c that the model follows.
    void Write(WireClient &c, std::uint16_t h, const Row &row)
    {
        ASSERT_EQ(Update(c, h, 91, row), 0u) << row.recno;
        if (row.recno > rows_.size()) rows_.resize(row.recno);
        rows_[row.recno - 1] = row;
    }

    std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, bool forward, bool byName, std::uint16_t wanted)
    {
        return NavWalk(c, h, forward, kRecordLength, wanted, byName ? slot_ : -1, byName ? nameTag_ : -1);
    }

    // The records a filter selects, never the deleted ones.
    std::vector<std::uint32_t> Expected(const Pred &p, bool forward, bool byName) const
    {
        std::vector<const Row *> v;
        for (const Row &r : rows_)
            if (r.recno && !r.deleted && p(r) == kT) v.push_back(&r);
        if (byName)
            std::stable_sort(v.begin(), v.end(), [](const Row *a, const Row *b) { return NameKey(*a) < NameKey(*b); });
        std::vector<std::uint32_t> out;
        for (const Row *r : v) out.push_back(r->recno);
        if (!forward) std::reverse(out.begin(), out.end());
        return out;
    }

    void ExpectVisits(WireClient &c, std::uint16_t h, const Pred &p)
    {
        EXPECT_EQ(Walk(c, h, true, false, 23), Expected(p, true, false));
        EXPECT_EQ(Walk(c, h, false, false, 9), Expected(p, false, false));
        EXPECT_EQ(Walk(c, h, true, true, 17), Expected(p, true, true));
        EXPECT_EQ(Walk(c, h, false, true, 40), Expected(p, false, true));
    }

    std::string path_, index_;
    std::int16_t slot_ = -1, nameTag_ = -1;
    std::vector<Row> rows_;
};

struct LevelCase {
    const char *text;
    Pred pred;
    std::uint8_t level;
    const char *residual;   // the reply data without its zero byte
};

Pred Name(const char *op, const char *lit) { return NameCmp(op, lit, false); }

const std::vector<LevelCase> &Levels()
{
    static const std::vector<LevelCase> k = {
        {"F1 = 'ab'", Name("=", "ab"), kWyxFull, ""},
        {"F1 >= 'b' .AND. F1 < 'cz'", [](const Row &r) { return And3(Name(">=", "b")(r), Name("<", "cz")(r)); }, kWyxFull, ""},
        {"F1 # 'ab'", Name("#", "ab"), kWyxFull, ""},
        {"UPPER(F1) = 'AB'", NameCmp("=", "AB", true), kWyxFull, ""},
        {"F2 > 3 .AND. F2 <= 10", [](const Row &r) { return r.qty ? Of(*r.qty > 3 && *r.qty <= 10) : kNull; }, kWyxFull, ""},
        {"F2 < 0 .OR. F1 = 'cd'", [](const Row &r) { return Or3(r.qty ? Of(*r.qty < 0) : kNull, Name("=", "cd")(r)); }, kWyxFull, ""},
        {"F3 >= 1.5", [](const Row &r) { return r.amt ? Of(*r.amt >= 15000) : kNull; }, kWyxFull, ""},
        // Between two stored values: the bounds move to the stored value, an equality selects nothing.
        {"F3 > 1.23456", [](const Row &r) { return r.amt ? Of(*r.amt > 12345) : kNull; }, kWyxFull, ""},
        {"F3 <= -0.00005", [](const Row &r) { return r.amt ? Of(*r.amt < 0) : kNull; }, kWyxFull, ""},
        {"F3 = 1.23456", [](const Row &r) { return r.amt ? kF : kNull; }, kWyxFull, ""},
        {"F3 # 1.23456", [](const Row &r) { return r.amt ? kT : kNull; }, kWyxFull, ""},
        // EMPTY() on a JXB table is the NULL key; NOT EMPTY() alone every other key.
        {"EMPTY(F1)", [](const Row &r) { return Of(!r.name); }, kWyxFull, ""},
        {"EMPTY(F2) .OR. EMPTY(F3)", [](const Row &r) { return Of(!r.qty || !r.amt); }, kWyxFull, ""},
        {".NOT. EMPTY(F1)", [](const Row &r) { return Of(bool(r.name)); }, kWyxFull, ""},
        // NOT of one condition leaves its NULL keys out: exact, though the level says partial.
        {".NOT. (F1 = 'ab')", [](const Row &r) { return Not3(Name("=", "ab")(r)); }, kWyxPartial, ""},
        {".NOT. (F2 > 3) .AND. F1 >= 'b'", [](const Row &r) { return And3(r.qty ? Of(!(*r.qty > 3)) : kNull, Name(">=", "b")(r)); },
         kWyxPartial, ""},
        // NOT over a combination: NULL operands can make it false or NULL, so
        // the complement is a superset and the negation its residual.
        {".NOT. (F1 = 'ab' .AND. F2 > 3)", [](const Row &r) { return Not3(And3(Name("=", "ab")(r), r.qty ? Of(*r.qty > 3) : kNull)); },
         kWyxNone, "!(F2>3.AND.F1='ab')"},
        {".NOT. (F1 = 'ab' .OR. F2 > 3) .AND. F3 >= 1.5",
         [](const Row &r) {
             return And3(Not3(Or3(Name("=", "ab")(r), r.qty ? Of(*r.qty > 3) : kNull)), r.amt ? Of(*r.amt >= 15000) : kNull);
         },
         kWyxPartial, "!((F2>3.OR.F1='ab'))"},
        {".NOT. (F1 = 'ab' .AND. F2 > 3) .AND. F3 < 2",
         [](const Row &r) {
             return And3(Not3(And3(Name("=", "ab")(r), r.qty ? Of(*r.qty > 3) : kNull)), r.amt ? Of(*r.amt < 20000) : kNull);
         },
         kWyxPartial, "!(F2>3.AND.F1='ab')"},
        {"F1 = 'ab' .AND. F2 * 2 > 10", [](const Row &r) { return And3(Name("=", "ab")(r), r.qty ? Of(*r.qty * 2 > 10) : kNull); },
         kWyxPartial, "F2*2>10"},
        {"F2 * 2 > 10", [](const Row &r) { return r.qty ? Of(*r.qty * 2 > 10) : kNull; }, kWyxNone, "F2*2>10"},
        {"F2 = 3 .OR. F2 * 2 > 10", [](const Row &r) { return Or3(r.qty ? Of(*r.qty == 3) : kNull, r.qty ? Of(*r.qty * 2 > 10) : kNull); },
         kWyxNone, "(F2*2>10.OR.F2=3)"},
    };
    return k;
}

class OptimizedFilterJxbLevels : public OptimizedFilterJxb, public ::testing::WithParamInterface<bool> {};

TEST_P(OptimizedFilterJxbLevels, LevelsResidualsAndVisitedRecords)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    for (const LevelCase &f : Levels()) {
        SCOPED_TRACE(f.text);
        WyxArgs peek;
        peek.keep = 0;
        WyxReply r = Wyx(c, h, 3, Text(f.text), peek);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.level, f.level);
        EXPECT_EQ(r.count, 0u);
        WyxArgs keep;
        keep.resolve = std::uint8_t(GetParam() ? 1 : 0);
        r = Wyx(c, h, 3, Text(f.text), keep);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.level, f.level);
        EXPECT_EQ(r.data, Text(f.residual));
        EXPECT_GE(r.count, Expected(f.pred, true, false).size());
        ExpectVisits(c, h, f.pred);
    }
}

INSTANTIATE_TEST_SUITE_P(Resolve, OptimizedFilterJxbLevels, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "AtOnce" : "Lazily"; });

TEST_F(OptimizedFilterJxb, RandomFiltersVisitWhatThreeValuedLogicSelects)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::mt19937 rng(20261217);
    for (int i = 0; i < 60; ++i) {
        const Filter f = RandomExpression(rng, 3);
        SCOPED_TRACE(f.text);
        const WyxReply r = SetRandomlyResolved(c, h, f.text, rng);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(Walk(c, h, true, false, 60), Expected(f.pred, true, false));
        EXPECT_EQ(Walk(c, h, false, true, 60), Expected(f.pred, false, true));
    }
}

// Only compound tags F2;F1 and F1;F2 (then F2;F1 alone): a condition on
// either column is a key prefix of one of them. A NULL part is all zero bytes in front of the other
// part's key: it satisfies no comparison, and NOT leaves it out.
Filter PartCondition(std::mt19937 &rng)
{
    for (;;) {
        Filter f = RandomCondition(rng);
        if (f.text.compare(0, 2, "F3") != 0 && f.text.find("(F3)") == std::string::npos) return f;
    }
}

TEST_F(OptimizedFilterJxb, CompoundTagsLeaveNullPartsOut)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(true));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c, data_ + "/parts.jxk");
    ASSERT_NE(h, 0);
    const Pred qty3 = [](const Row &r) { return r.qty ? Of(*r.qty == 3) : kNull; };
    const std::vector<LevelCase> cases = {
        {"F2 < 0", [](const Row &r) { return r.qty ? Of(*r.qty < 0) : kNull; }, kWyxFull, ""},
        {"F2 # 3", [](const Row &r) { return r.qty ? Of(*r.qty != 3) : kNull; }, kWyxFull, ""},
        {"F1 <= 'b'", Name("<=", "b"), kWyxFull, ""},
        {"EMPTY(F2)", [](const Row &r) { return Of(!r.qty); }, kWyxFull, ""},
        {"EMPTY(F1)", [](const Row &r) { return Of(!r.name); }, kWyxFull, ""},
        {".NOT. (F2 > 3) .AND. F1 >= 'b'", [](const Row &r) { return And3(r.qty ? Of(!(*r.qty > 3)) : kNull, Name(">=", "b")(r)); },
         kWyxPartial, ""},
        {"F2 = 3 .AND. F1 = 'ab'", [=](const Row &r) { return And3(qty3(r), Name("=", "ab")(r)); }, kWyxFull, ""},
        // A chained key under NOT: either part NULL makes the pair NULL or false.
        {".NOT. (F2 = 3 .AND. F1 = 'ab') .AND. F2 >= 0",
         [=](const Row &r) { return And3(Not3(And3(qty3(r), Name("=", "ab")(r))), r.qty ? Of(*r.qty >= 0) : kNull); },
         kWyxPartial, "!(F1='ab'.AND.F2=3)"},
    };
    for (const LevelCase &f : cases) {
        SCOPED_TRACE(f.text);
        const WyxReply r = Wyx(c, h, 3, Text(f.text));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.level, f.level);
        EXPECT_EQ(r.data, Text(f.residual));
        EXPECT_EQ(Walk(c, h, true, false, 23), Expected(f.pred, true, false));
        EXPECT_EQ(Walk(c, h, false, false, 9), Expected(f.pred, false, false));
    }
    // With F2;F1 alone an equality on F2 and one on F1 joined by AND are one
    // chained key; under NOT a NULL in either part makes the pair NULL or
    // false, so the complement is a superset with the pair as its residual.
    WireClient q(srv_.UdpPort());
    const std::uint16_t hq = Open(q, data_ + "/qn.jxk");
    ASSERT_NE(hq, 0);
    const std::vector<LevelCase> chained = {
        {"F2 = 3 .AND. F1 = 'ab'", [=](const Row &r) { return And3(qty3(r), Name("=", "ab")(r)); }, kWyxFull, ""},
        {".NOT. (F2 = 3 .AND. F1 = 'ab') .AND. F2 >= 0",
         [=](const Row &r) { return And3(Not3(And3(qty3(r), Name("=", "ab")(r))), r.qty ? Of(*r.qty >= 0) : kNull); },
         kWyxPartial, "!(F2=3.AND.F1='ab')"},
        {"F1 = 'ab'", Name("=", "ab"), kWyxNone, "F1='ab'"},
        {"F2 < 2", [](const Row &r) { return r.qty ? Of(*r.qty < 2) : kNull; }, kWyxFull, ""},
    };
    for (const LevelCase &f : chained) {
        SCOPED_TRACE(std::string("F2;F1 alone: ") + f.text);
        const WyxReply r = Wyx(q, hq, 3, Text(f.text));
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.level, f.level);
        EXPECT_EQ(r.data, Text(f.residual));
        EXPECT_EQ(Walk(q, hq, true, false, 23), Expected(f.pred, true, false));
        EXPECT_EQ(Walk(q, hq, false, false, 9), Expected(f.pred, false, false));
    }
    std::mt19937 rng(4711);
    for (int i = 0; i < 40; ++i) {
        Filter f = RandomExpression(rng, 2);
        if (f.text.find("F3") != std::string::npos) f = PartCondition(rng);
        SCOPED_TRACE(f.text);
        for (const bool alone : {false, true}) {
            WireClient &x = alone ? q : c;
            const std::uint16_t hx = alone ? hq : h;
            const WyxReply r = SetRandomlyResolved(x, hx, f.text, rng);
            ASSERT_EQ(r.status, 0u);
            EXPECT_EQ(Walk(x, hx, true, false, 60), Expected(f.pred, true, false)) << (alone ? "F2;F1 alone" : "both");
        }
    }
}

// Writes reach kept filters as on DBF tables: the writer's own filter in
// either mode, another connection's only with dynamic filters. A record
// whose F1 becomes NULL leaves F1 = 'ab' and its negation alike.
class OptimizedFilterJxbWrites : public OptimizedFilterJxb, public ::testing::WithParamInterface<bool> {};

TEST_P(OptimizedFilterJxbWrites, RecordsEnterAndLeaveKeptFilters)
{
    const bool dynamic = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartServer(dynamic));
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    const std::uint16_t ha = Open(a), hb = Open(b);
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    const std::string text = ".NOT. (F1 = 'ab') .AND. F2 >= 0";
    const Pred p = [](const Row &r) { return And3(Not3(Name("=", "ab")(r)), r.qty ? Of(*r.qty >= 0) : kNull); };
    ASSERT_EQ(Wyx(a, ha, 3, Text(text)).status, 0u);
    ASSERT_EQ(Wyx(b, hb, 3, Text(text)).status, 0u);
    // The bits each filter should hold: the filter on the records as its
    // connection was told of them.
    std::vector<bool> bitsA(kRecords + 2, false), bitsB(kRecords + 2, false);
    for (const Row &r : rows_) bitsA[r.recno] = bitsB[r.recno] = p(r) == kT && !r.deleted;
    auto write = [&](bool byA, Row row) {
        Write(byA ? a : b, byA ? ha : hb, row);
        const bool now = p(rows_[row.recno - 1]) == kT;
        if (byA || dynamic) bitsA[row.recno] = now;
        if (!byA || dynamic) bitsB[row.recno] = now;
    };
    std::uint32_t in = 0, in2 = 0, out = 0, nul = 0;
    for (const Row &r : rows_) {
        if (r.deleted) continue;
        const bool sel = p(r) == kT;
        if (sel && !in) in = r.recno;
        else if (sel && !in2) in2 = r.recno;
        if (!sel && r.name && r.qty && *r.qty >= 0 && !out) out = r.recno;
        if (!r.name && !nul) nul = r.recno;
    }
    ASSERT_TRUE(in && in2 && out && nul);
    Row r = rows_[out - 1];
    r.name = "zz";   // out of F1 = 'ab': into the negation
    write(true, r);
    r = rows_[in - 1];
    r.name.reset();   // NULL: out of the negation too
    write(true, r);
    r = rows_[nul - 1];
    r.name = "abc";
    write(false, r);   // B's own write
    r = rows_[in2 - 1];
    r.deleted = true;  // deleted: the filter still holds it, no walk shows it
    write(true, r);
    // Appended by A: the blank record (every column NULL) is not in it, its written image is.
    const std::uint32_t added = Append(a, ha);
    ASSERT_GT(added, 0u);
    if (added > rows_.size()) rows_.resize(added);
    Row n;
    n.recno = added;
    n.name = "cd";
    n.qty = 4;
    n.amt = 10000;
    if (bitsA.size() <= added) bitsA.resize(added + 1), bitsB.resize(added + 1);
    write(true, n);
    for (std::uint32_t rec : {in, in2, out, nul, added}) {
        EXPECT_EQ(InFilter(a, ha, rec), bitsA[rec]) << rec;
        EXPECT_EQ(InFilter(b, hb, rec), bitsB[rec]) << rec;
    }
    std::vector<std::uint32_t> expectA, expectB;
    for (const Row &x : rows_) {
        if (!x.recno || x.deleted) continue;
        if (bitsA[x.recno]) expectA.push_back(x.recno);
        if (bitsB[x.recno]) expectB.push_back(x.recno);
    }
    EXPECT_EQ(Walk(a, ha, true, false, 30), expectA);
    EXPECT_EQ(Walk(b, hb, false, false, 30), std::vector<std::uint32_t>(expectB.rbegin(), expectB.rend()));
    if (dynamic) {
        EXPECT_EQ(Walk(a, ha, true, false, 30), Expected(p, true, false));
    }
}

INSTANTIATE_TEST_SUITE_P(Dynamic, OptimizedFilterJxbWrites, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "DynamicOn" : "DynamicOff"; });

} // namespace
