// Filter analysis and plans on an in-memory DBF work area with a set of
// described orders: each filter text gives its postfix plan (conditions
// with the order each one matched, "-" unmatched, "c" a constant) and its
// static optimization level, with deleted records shown and hidden; bad
// texts answer their 6200-class codes. The evaluation of plans runs over a
// model of the orders (each condition TRUE, FALSE or, on JXB, NULL per
// record): bitmap and residual together select what three-valued logic
// selects, and a full level leaves no residual.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "expr/exp_types.h"
#include "expr/wyx_analysis.h"
#include "expr/wyx_build.h"
#include "runtime/util.h"
#include "expr_fixture.h"

namespace {

WYX_ORDER_INFO Order(const char *key, char type, std::uint16_t len, const char *pszFor = "", bool unique = false,
                     std::uint8_t kind = 3, bool descending = false)
{
    WYX_ORDER_INFO o;
    o.strKey = key;
    o.strFor = pszFor;
    o.cKeyType = type;
    o.usKeyLength = len;
    o.bUnique = unique;
    o.ucKind = kind;
    o.bDescending = descending;
    return o;
}

// 0 NAME, 1 UPPER(NAME), 2 AMT, 3 DTOS(DT)+NAME, 4 DELETED(), 5 QTY unique,
// 6 DT FOR OK, 7 CNT on an NTX file, 8 STR(QTY) FOR !DELETED(), 9 DBL descending.
std::vector<WYX_ORDER_INFO> Orders()
{
    return {Order("NAME", 'C', 10),          Order("UPPER(NAME)", 'C', 10),
            Order("AMT", 'N', 8),            Order("DTOS(DT)+NAME", 'C', 18),
            Order("DELETED()", 'L', 1),      Order("QTY", 'N', 8, "", true),
            Order("DT", 'd', 8, "OK"),       Order("CNT", 'N', 10, "", false, 1),
            Order("STR(QTY)", 'C', 5, "!DELETED()"), Order("DBL", 'N', 8, "", false, 3, true)};
}

struct PlanCase {
    const char *text;
    bool hideDeleted;
    const char *plan;     // postfix: condition@order, & | !
    std::int16_t level;
};

class WyxPlan : public exprtest::ExprFixture, public ::testing::WithParamInterface<PlanCase> {
protected:
    static std::string Show(const WYX_ANALYSIS &a)
    {
        std::string s;
        for (const std::int32_t t : a.vTokens) {
            if (!s.empty()) s += ' ';
            if (t == WYX_TOK_AND) s += '&';
            else if (t == WYX_TOK_OR) s += '|';
            else if (t == WYX_TOK_NOT) s += '!';
            else {
                const WYX_CONDITION &n = a.vNodes[std::size_t(t)];
                s += n.strText + "@" + (n.bConstant ? "c" : n.Matched() ? std::to_string(n.lOrder) : "-");
                for (const std::int32_t k : n.vChain) s += "+" + a.vNodes[std::size_t(k)].strText;
            }
        }
        return s;
    }
};

TEST_P(WyxPlan, PlanAndLevel)
{
    const PlanCase &c = GetParam();
    WYX_ANALYSIS a;
    ASSERT_EQ(WyxAnalyze(kConn, kDbf, c.text, Orders(), false, c.hideDeleted, &a), 0u);
    ASSERT_EQ(WyxMakePlan(&a), 0u);
    EXPECT_EQ(Show(a), c.plan);
    std::int16_t level = 0;
    ASSERT_EQ(WyxStaticLevel(a, &level), 0u);
    EXPECT_EQ(level, c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WyxPlan,
    ::testing::Values(
        PlanCase{"NAME = 'A' .AND. AMT > 5", false, "NAME='A'@0 AMT>5@2 &", WYX_LEVEL_FULL},
        PlanCase{"NAME = 'A' .OR. OK", false, "NAME='A'@0 OK@- |", WYX_LEVEL_NONE},
        PlanCase{"NAME = 'A' .AND. OK", false, "NAME='A'@0 OK@- &", WYX_LEVEL_PARTIAL},
        PlanCase{"OK .AND. QTY > 3", false, "OK@- QTY>3@- &", WYX_LEVEL_NONE},
        PlanCase{"upper(name) = 'AB'", false, "UPPER(NAME)='AB'@1", WYX_LEVEL_FULL},
        PlanCase{"FIELD->NAME = 'X'", false, "FIELD->NAME='X'@0", WYX_LEVEL_FULL},
        PlanCase{"cust->NAME = 'X'", false, "CUST->NAME='X'@0", WYX_LEVEL_FULL},
        PlanCase{"_ORDER->NAME = 'X'", false, "_ORDER->NAME='X'@-", WYX_LEVEL_NONE},
        PlanCase{"(NAME) = 'X'", false, "(NAME)='X'@0", WYX_LEVEL_FULL},
        // The first part of a compound key.
        PlanCase{"DTOS(DT) >= '2024'", false, "DTOS(DT)>='2024'@3", WYX_LEVEL_FULL},
        PlanCase{"DTOS(DT)+NAME = '20240101A'", false, "DTOS(DT)+NAME='20240101A'@3", WYX_LEVEL_FULL},
        // Orders that cannot answer: unique, a FOR condition, NTX. A descending
        // order stores ascending keys and answers as any other.
        PlanCase{"QTY = 5", false, "QTY=5@-", WYX_LEVEL_NONE},
        PlanCase{"DT = CTOD('01/01/2024')", false, "DT=CTOD('01/01/2024')@-", WYX_LEVEL_NONE},
        PlanCase{"CNT = 5", false, "CNT=5@-", WYX_LEVEL_NONE},
        PlanCase{"DBL > 1", false, "DBL>1@9", WYX_LEVEL_FULL},
        PlanCase{"STR(QTY) = '    5'", false, "STR(QTY)='    5'@-", WYX_LEVEL_NONE},
        PlanCase{"STR(QTY) = '    5'", true, "STR(QTY)='    5'@8 DELETED()@4 ! &", WYX_LEVEL_FULL},
        // AND binds tighter than OR; NOT applies to the operand after it.
        PlanCase{"NAME = 'A' .OR. AMT > 1 .AND. AMT < 5", false, "NAME='A'@0 AMT>1@2 AMT<5@2 & |", WYX_LEVEL_FULL},
        PlanCase{"(NAME = 'A' .OR. AMT > 1) .AND. OK", false, "NAME='A'@0 AMT>1@2 | OK@- &", WYX_LEVEL_PARTIAL},
        PlanCase{".NOT. NAME = 'A'", false, "NAME='A'@0 !", WYX_LEVEL_FULL},
        PlanCase{"!OK", false, "OK@- !", WYX_LEVEL_NONE},
        PlanCase{"not NAME = 'A' and OK", false, "NAME='A'@0 ! OK@- &", WYX_LEVEL_PARTIAL},
        // Only whole words are operators.
        PlanCase{"NAME = 'BRAND' AND AMT > 1", false, "NAME='BRAND'@0 AMT>1@2 &", WYX_LEVEL_FULL},
        // The literal must be on the right; a right side naming a column is no literal.
        PlanCase{"5 < AMT", false, "5<AMT@-", WYX_LEVEL_NONE},
        PlanCase{"AMT > QTY", false, "AMT>QTY@-", WYX_LEVEL_NONE},
        PlanCase{"NAME = 5 .OR. NAME = 'A'", false, "NAME=5@- NAME='A'@0 |", WYX_LEVEL_NONE},
        PlanCase{".T.", false, ".T.@c", WYX_LEVEL_FULL},
        PlanCase{"1=0 .OR. NAME = 'A'", false, "1=0@c NAME='A'@0 |", WYX_LEVEL_FULL},
        PlanCase{"EMPTY(NAME)", false, "EMPTY(NAME)@0", WYX_LEVEL_FULL},
        PlanCase{"NAME $ 'ABCDEFGHIJKL'", false, "NAME$'ABCDEFGHIJKL'@0", WYX_LEVEL_FULL},
        PlanCase{"'A' $ NAME", false, "'A'$NAME@-", WYX_LEVEL_NONE},
        PlanCase{"AMT >= 1 .AND. AMT <= 5", false, "AMT>=1@2 AMT<=5@2 &", WYX_LEVEL_FULL},
        // Deleted records hidden and an order on DELETED(): the condition joins the plan.
        PlanCase{"NAME = 'A'", true, "NAME='A'@0 DELETED()@4 ! &", WYX_LEVEL_FULL},
        PlanCase{".T.", true, "DELETED()@4 !", WYX_LEVEL_FULL},
        PlanCase{"DELETED() .OR. NAME = 'A'", true, "DELETED()@4 NAME='A'@0 |", WYX_LEVEL_FULL},
        PlanCase{"OK", true, "OK@- DELETED()@4 ! &", WYX_LEVEL_PARTIAL}));

// Compound keys and YEAR(): 0 DTOS(DT)+NAME, 1 AMT, 2 DT, 3 DTOS(DT). With
// the trailing-blank option, equalities on the parts of DTOS(DT)+NAME that
// sit in one AND group become one chain (shown head+part), wherever the
// AND group is; not across OR, not under NOT, and not without the option.
// YEAR(DT) = n becomes a day range on DT; other comparisons the year
// digits on DTOS(DT), but only without the option.
std::vector<WYX_ORDER_INFO> CompoundOrders()
{
    return {Order("DTOS(DT)+NAME", 'C', 18), Order("AMT", 'N', 8), Order("DT", 'd', 8), Order("DTOS(DT)", 'C', 8)};
}

struct ChainCase {
    const char *text;
    bool trailing;
    const char *plan;
};

class WyxChain : public WyxPlan {};

TEST_F(WyxChain, CompoundKeysAndYearForms)
{
    const ChainCase cases[] = {
        {"DTOS(DT) = '20240101' .AND. NAME = 'A'", true, "DTOS(DT)='20240101'@0+NAME='A'"},
        {"NAME = 'A' .AND. DTOS(DT) = '20240101'", true, "DTOS(DT)='20240101'@0+NAME='A'"},
        {"DTOS(DT) = '20240101' .AND. NAME = 'A'", false, "DTOS(DT)='20240101'@0 NAME='A'@- &"},
        {"DTOS(DT) = '2024' .AND. AMT > 1 .AND. NAME = 'A'", true, "DTOS(DT)='2024'@0+NAME='A' AMT>1@1 &"},
        {"DTOS(DT) = '20240101' .OR. NAME = 'A'", true, "DTOS(DT)='20240101'@0 NAME='A'@- |"},
        {".NOT. DTOS(DT) = '20240101' .AND. NAME = 'A'", true, "DTOS(DT)='20240101'@0 ! NAME='A'@- &"},
        {"AMT > 1 .OR. DTOS(DT) = '20240101' .AND. NAME = 'A'", true, "AMT>1@1 DTOS(DT)='20240101'@0+NAME='A' |"},
        {"DTOS(DT) > '2024' .AND. NAME = 'A'", true, "DTOS(DT)>'2024'@0 NAME='A'@- &"},
        // The chained node leaves with its own AND, not with the nested one after it.
        {"NAME = 'A' .AND. (OK .OR. AMT > 1 .AND. AMT < 5) .AND. DTOS(DT) = '20240101'", true,
         "OK@- AMT>1@1 AMT<5@1 & | DTOS(DT)='20240101'@0+NAME='A' &"},
        {"YEAR(DT) = 2024", false, "YEAR(DT)=2024@2"},
        {"YEAR(DT) == 2024", true, "YEAR(DT)==2024@2"},
        {"YEAR(DT) > 2024", false, "YEAR(DT)>2024@0"},
        {"YEAR(DT) > 2024", true, "YEAR(DT)>2024@-"},
        {"YEAR(DT) = 2024.5", false, "YEAR(DT)=2024.5@-"},
        {"YEAR(DT) = AMT", false, "YEAR(DT)=AMT@-"},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.trailing ? " (trailing blanks)" : ""));
        WYX_ANALYSIS a;
        ASSERT_EQ(WyxAnalyze(kConn, kDbf, c.text, CompoundOrders(), c.trailing, false, &a), 0u);
        ASSERT_EQ(WyxMakePlan(&a), 0u);
        EXPECT_EQ(Show(a), c.plan);
        std::int16_t level = 0;
        EXPECT_EQ(WyxStaticLevel(a, &level), 0u);
    }
    // The range form: from 1 January of the year up to (not including) the next one.
    WYX_ANALYSIS a;
    ASSERT_EQ(WyxAnalyze(kConn, kDbf, "YEAR(DT) = 2024", CompoundOrders(), false, false, &a), 0u);
    const WYX_CONDITION &n = a.vNodes[0];
    EXPECT_EQ(n.usOperator, WYX_OP_GE);
    EXPECT_TRUE(n.bHasLiteral2);
    EXPECT_EQ(n.usOperator2, WYX_OP_LT);
    EXPECT_LT(n.vLiteral, n.vLiteral2);
    // The chain's residual text is the AND of its conditions.
    WYX_ANALYSIS b;
    ASSERT_EQ(WyxAnalyze(kConn, kDbf, "DTOS(DT) = '20240101' .AND. NAME = 'A'", CompoundOrders(), true, false, &b), 0u);
    ASSERT_EQ(WyxMakePlan(&b), 0u);
    EXPECT_EQ(WyxChainText(b, b.vNodes[std::size_t(b.vTokens[0])]), "DTOS(DT)='20240101'.AND.NAME='A'");
}

// Numeric literals brought to a 64-bit integer or money key: truncated
// toward zero with the clip saying where the literal lay, the limits of the
// sign beyond the kind's range, decimal literals exact when they are.
struct NumberCase {
    std::uint16_t kind;
    EXP_RESULT value;
    std::int64_t expect;
    std::int8_t clip;
};

EXP_RESULT Dbl(double d)
{
    EXP_RESULT r{};
    r.usType = EXP_R_DOUBLE;
    r.u.dValue = d;
    return r;
}

EXP_RESULT Whole(std::uint16_t type, std::int64_t v)
{
    EXP_RESULT r{};
    r.usType = type;
    if (type == EXP_R_INT32) r.u.lValue = std::int32_t(v);
    else r.u.llValue = v;
    return r;
}

TEST(WyxConvertNumber, ClipsAndLimits)
{
    constexpr std::int64_t kMax = INT64_MAX;
    const NumberCase cases[] = {
        {EXP_R_INT64, Dbl(2.5), 2, 1},
        {EXP_R_INT64, Dbl(-2.5), -2, -1},
        {EXP_R_INT64, Dbl(7), 7, 0},
        {EXP_R_INT64, Dbl(1e19), kMax, 1},
        {EXP_R_INT64, Dbl(-1e19), -kMax, -1},
        {EXP_R_INT64, Whole(EXP_R_MONEY, 25000), 2, 1},
        {EXP_R_INT64, Whole(EXP_R_MONEY, -25000), -2, -1},
        {EXP_R_INT64, Whole(EXP_R_MONEY, 30000), 3, 0},
        {EXP_R_INT64, Whole(EXP_R_INT32, -4), -4, 0},
        {EXP_R_MONEY, Dbl(1.2345), 12345, 0},
        {EXP_R_MONEY, Dbl(1.23456), 12345, 1},
        {EXP_R_MONEY, Dbl(-1.23456), -12345, -1},
        {EXP_R_MONEY, Dbl(1e15), kMax, 1},
        {EXP_R_MONEY, Dbl(-1e15), -kMax, -1},
        {EXP_R_MONEY, Whole(EXP_R_INT32, 3), 30000, 0},
        {EXP_R_MONEY, Whole(EXP_R_INT64, 922337203685478), kMax, 1},
        {EXP_R_MONEY, Whole(EXP_R_INT64, -5), -50000, 0},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.expect));
        std::int64_t v = 0;
        std::int8_t clip = 9;
        ASSERT_TRUE(WyxConvertNumber(c.kind, c.value, &v, &clip));
        EXPECT_EQ(v, c.expect);
        EXPECT_EQ(clip, c.clip);
    }
    std::int64_t v = 0;
    std::int8_t clip = 0;
    EXPECT_FALSE(WyxConvertNumber(EXP_R_DOUBLE, Dbl(1), &v, &clip));
    EXPECT_FALSE(WyxConvertNumber(EXP_R_INT64, Dbl(std::nan("")), &v, &clip));
}

// JXB tables with JXK orders: 0 JMONEY, 1 JNAME. A money key takes its
// literal as the stored integer (and its clip); NOT EMPTY(x) alone is the
// not-NULL test; NOT of one condition stays partial (its NULL keys).
class WyxJxb : public WyxPlan {
protected:
    static std::vector<WYX_ORDER_INFO> JxbOrders()
    {
        std::vector<WYX_ORDER_INFO> v = {Order("JMONEY", 'N', 8, "", false, 6), Order("JNAME", 'C', 10, "", false, 6)};
        for (WYX_ORDER_INFO &o : v) o.bJxb = true;
        return v;
    }
};

TEST_F(WyxJxb, MoneyLiteralsAndNullForms)
{
    struct {
        const char *text;
        std::int64_t key;
        std::int8_t clip;
    } const money[] = {{"JMONEY = 1.5", 15000, 0}, {"JMONEY = 1.23456", 12345, 1}, {"JMONEY >= 2", 20000, 0},
                       {"JMONEY < -1000000000000000", -INT64_MAX, -1},
                       {"JMONEY > 12.34567", 123456, 1}};
    for (const auto &m : money) {
        SCOPED_TRACE(m.text);
        WYX_ANALYSIS a;
        ASSERT_EQ(WyxAnalyze(kConn, kJxb, m.text, JxbOrders(), false, false, &a), 0u);
        ASSERT_EQ(a.vNodes.size(), 1u);
        const WYX_CONDITION &n = a.vNodes[0];
        ASSERT_TRUE(n.Matched());
        std::vector<std::uint8_t> key(8);
        UtilInt64ToKey(m.key, key.data());
        EXPECT_EQ(n.vLiteral, key);
        EXPECT_EQ(n.cClip, m.clip);
    }
    WYX_ANALYSIS a;
    ASSERT_EQ(WyxAnalyze(kConn, kJxb, ".NOT. EMPTY(JNAME)", JxbOrders(), false, false, &a), 0u);
    ASSERT_EQ(WyxMakePlan(&a), 0u);
    EXPECT_EQ(Show(a), "EMPTY(JNAME)@1");
    EXPECT_EQ(a.vNodes[0].usOperator, WYX_OP_NE);
    EXPECT_EQ(a.vNodes[0].strRight, "NULL");
    EXPECT_EQ(a.vNodes[0].vLiteral, std::vector<std::uint8_t>(10, 0));
    std::int16_t level = 0;
    ASSERT_EQ(WyxStaticLevel(a, &level), 0u);
    EXPECT_EQ(level, WYX_LEVEL_FULL);
    WYX_ANALYSIS b;
    ASSERT_EQ(WyxAnalyze(kConn, kJxb, ".NOT. JNAME = 'A'", JxbOrders(), false, false, &b), 0u);
    ASSERT_EQ(WyxMakePlan(&b), 0u);
    EXPECT_EQ(Show(b), "JNAME='A'@1 !");
    ASSERT_EQ(WyxStaticLevel(b, &level), 0u);
    EXPECT_EQ(level, WYX_LEVEL_PARTIAL);
    // EMPTY() is the NULL key of any type; on a compound key the NULL of its own part.
    std::vector<WYX_ORDER_INFO> joined = {Order("JNAME;JINT", 'B', 18, "", false, 6), Order("JINT;JNAME", 'B', 18, "", false, 6),
                                          Order("JMONEY", 'N', 8, "", false, 6)};
    for (WYX_ORDER_INFO &o : joined) o.bJxb = true;
    const struct {
        const char *text;
        std::int32_t order;
        std::size_t zeros;
    } empties[] = {{"EMPTY(JNAME)", 0, 10}, {"EMPTY(JINT)", 1, 8}, {"EMPTY(JMONEY)", 2, 8}};
    for (const auto &e : empties) {
        SCOPED_TRACE(e.text);
        WYX_ANALYSIS c;
        ASSERT_EQ(WyxAnalyze(kConn, kJxb, e.text, joined, false, false, &c), 0u);
        ASSERT_EQ(c.vNodes.size(), 1u);
        EXPECT_EQ(c.vNodes[0].lOrder, e.order);
        EXPECT_EQ(c.vNodes[0].vLiteral, std::vector<std::uint8_t>(e.zeros, 0));
    }
}

// The evaluation over a model of the orders: each matched condition has its
// own order, whose scan selects the records where the model says TRUE and
// whose NULL keys are the records where it says NULL (JXB only). Random
// filters of matched and unmatched conditions under AND, OR and NOT: the
// records the bitmap holds and the residual (the residual list read over
// the model, as the server compiles its text) lets through are exactly
// those the filter is TRUE for; a full level has no residual; an exact
// final state has none either.
enum Tri : std::uint8_t { kF, kT, kNull };

Tri And3(Tri a, Tri b) { return (a == kF || b == kF) ? kF : (a == kNull || b == kNull) ? kNull : kT; }
Tri Or3(Tri a, Tri b) { return (a == kT || b == kT) ? kT : (a == kNull || b == kNull) ? kNull : kF; }
Tri Not3(Tri a) { return a == kNull ? kNull : a == kT ? kF : kT; }

struct ModelTable {
    bool jxb = false;
    std::vector<const char *> matched, unmatched;   // condition texts as written
    std::vector<WYX_ORDER_INFO> orders;             // order i answers matched[i]
};

ModelTable JxbModel()
{
    ModelTable m;
    m.jxb = true;
    m.matched = {"JNAME = 'A'", "JINT > 3", "JDBL < 2", "JMONEY >= 5"};
    m.unmatched = {"JLOG", "JSHORT > 1"};
    m.orders = {Order("JNAME", 'C', 10, "", false, 6), Order("JINT", 'N', 8, "", false, 6),
                Order("JDBL", 'N', 8, "", false, 6), Order("JMONEY", 'N', 8, "", false, 6)};
    for (WYX_ORDER_INFO &o : m.orders) o.bJxb = true;
    return m;
}

ModelTable DbfModel()
{
    ModelTable m;
    m.matched = {"NAME = 'A'", "AMT > 3", "DBL < 2", "QTY >= 5"};
    m.unmatched = {"OK", "CNT > 1"};
    m.orders = {Order("NAME", 'C', 10), Order("AMT", 'N', 8), Order("DBL", 'N', 8), Order("QTY", 'N', 8)};
    return m;
}

class WyxEvaluation : public exprtest::ExprFixture {
protected:
    static constexpr std::uint32_t kRecords = 300;

    // The model's values, by squeezed condition text, for records 1..kRecords.
    std::map<std::string, std::vector<Tri>> values_;
    std::vector<std::string> byOrder_;

    void MakeValues(const ModelTable &m, std::mt19937 &rng)
    {
        values_.clear();
        byOrder_.clear();
        auto fill = [&](const char *text) {
            std::vector<Tri> v(kRecords + 1, kF);
            for (std::uint32_t r = 1; r <= kRecords; ++r) v[r] = Tri(rng() % (m.jxb ? 3 : 2));
            values_[WyxSqueezeText(text)] = v;
        };
        for (const char *t : m.matched) {
            fill(t);
            byOrder_.push_back(WyxSqueezeText(t));
        }
        for (const char *t : m.unmatched) fill(t);
    }

    WYX_SCANS Scans() const
    {
        WYX_SCANS s;
        auto set = [this](const WYX_CONDITION &n, WYX_BITMAP *b, Tri want) -> INTERNAL_ERROR {
            if (n.lOrder < 0 || std::size_t(n.lOrder) >= byOrder_.size()) return WYX_ERR_INVALID;
            const std::vector<Tri> &v = values_.at(byOrder_[std::size_t(n.lOrder)]);
            for (std::uint32_t r = 1; r <= kRecords; ++r)
                if (v[r] == want)
                    if (const INTERNAL_ERROR e = WyxSetRecordBit(b, r, WYX_BIT_SET)) return e;
            return 0;
        };
        s.fnScan = [set](const WYX_ANALYSIS &, const WYX_CONDITION &n, WYX_BITMAP *b) { return set(n, b, kT); };
        s.fnNullKeys = [set](const WYX_ANALYSIS &, const WYX_CONDITION &n, WYX_BITMAP *b) { return set(n, b, kNull); };
        return s;
    }

    // A postfix list of nodes read over the model for one record.
    Tri Read(const WYX_ANALYSIS &a, const std::vector<std::int32_t> &list, std::uint32_t r) const
    {
        std::vector<Tri> st;
        for (const std::int32_t t : list) {
            if (t >= 0) {
                Tri v = values_.at(a.vNodes[std::size_t(t)].strText)[r];
                for (const std::int32_t k : a.vNodes[std::size_t(t)].vChain)
                    v = And3(v, values_.at(a.vNodes[std::size_t(k)].strText)[r]);
                st.push_back(v);
            } else if (t == WYX_TOK_NOT) {
                st.back() = Not3(st.back());
            } else {
                const Tri x = st.back();
                st.pop_back();
                st.back() = t == WYX_TOK_AND ? And3(st.back(), x) : Or3(st.back(), x);
            }
        }
        EXPECT_EQ(st.size(), 1u);
        return st.empty() ? kNull : st.back();
    }

    struct Outcome {
        std::int16_t level = 0, state = 0;
        std::string residual;
        std::vector<std::uint32_t> candidates, selected, expected;
    };

    void Evaluate(const ModelTable &m, const std::string &text, Outcome *o)
    {
        WYX_ANALYSIS a;
        const std::uint32_t wa = m.jxb ? kJxb : kDbf;
        ASSERT_EQ(WyxAnalyze(kConn, wa, text, m.orders, false, false, &a), 0u);
        ASSERT_EQ(WyxMakePlan(&a), 0u);
        // The texts as the model knows them, before evaluation changes anything.
        const std::vector<std::int32_t> whole = a.vTokens;
        for (const WYX_CONDITION &n : a.vNodes) ASSERT_TRUE(values_.count(n.strText)) << n.strText;
        ASSERT_EQ(WyxStaticLevel(a, &o->level), 0u);
        WYX_BITMAP *b = nullptr;
        ASSERT_EQ(WyxEvaluatePlan(a, o->level, kRecords + 100, kRecords, Scans(), &b, &o->state), 0u);
        ASSERT_NE(b, nullptr);
        o->residual = a.strResidual;
        const std::vector<std::int32_t> &residual = a.bWholeResidual ? a.vTokens : a.vResidual;
        for (std::uint32_t r = 1; r <= kRecords; ++r) {
            const bool bit = WyxTestRecordBit(b, r) != 0;
            if (bit) o->candidates.push_back(r);
            if (bit && (o->residual.empty() || Read(a, residual, r) == kT)) o->selected.push_back(r);
            if (Read(a, whole, r) == kT) o->expected.push_back(r);
        }
        WyxFreeBitmap(b);
    }
};

std::string RandomText(std::mt19937 &rng, const ModelTable &m, int depth)
{
    if (depth == 0 || rng() % 3 == 0) {
        const std::size_t k = rng() % (m.matched.size() + m.unmatched.size());
        return k < m.matched.size() ? m.matched[k] : m.unmatched[k - m.matched.size()];
    }
    const std::string a = RandomText(rng, m, depth - 1);
    switch (rng() % 3) {
    case 0: return ".NOT. (" + a + ")";
    case 1: return "(" + a + " .AND. " + RandomText(rng, m, depth - 1) + ")";
    default: return "(" + a + " .OR. " + RandomText(rng, m, depth - 1) + ")";
    }
}

TEST_F(WyxEvaluation, BitmapAndResidualSelectWhatThreeValuedLogicSelects)
{
    for (const bool jxb : {true, false}) {
        const ModelTable m = jxb ? JxbModel() : DbfModel();
        std::mt19937 rng(jxb ? 4242u : 2424u);
        for (int i = 0; i < 400; ++i) {
            if (i % 20 == 0) MakeValues(m, rng);
            const std::string text = RandomText(rng, m, 4);
            SCOPED_TRACE(std::string(jxb ? "JXB " : "DBF ") + text);
            Outcome o;
            ASSERT_NO_FATAL_FAILURE(Evaluate(m, text, &o));
            ASSERT_EQ(o.selected, o.expected);
            if (o.level == WYX_LEVEL_FULL) {
                EXPECT_EQ(o.residual, "");
            }
            if ((o.state == WYX_STATE_EXACT || o.state == WYX_STATE_EMPTY) && o.residual.empty()) {
                EXPECT_EQ(o.candidates, o.expected);
            }
        }
    }
}

// NOT over a combination: on a DBF table the complement of the
// combination's bitmap is exact; on a JXB table a NULL operand can make the
// combination NULL (negation NULL) or false (negation true), which no one
// order's NULL keys tell, so the complement is a superset and the negated
// combination the residual. NOT of one condition leaves its NULL keys out
// and needs none.
struct NotCase {
    bool jxb;
    const char *text;
    std::int16_t level;
    std::int16_t state;
    const char *residual;
};

TEST_F(WyxEvaluation, NotOverCombinations)
{
    const NotCase cases[] = {
        {true, ".NOT. (JNAME = 'A' .AND. JINT > 3) .AND. JDBL < 2", WYX_LEVEL_PARTIAL, WYX_STATE_SUPERSET,
         "!(JINT>3.AND.JNAME='A')"},
        {true, ".NOT. (JNAME = 'A' .OR. JINT > 3) .AND. JDBL < 2", WYX_LEVEL_PARTIAL, WYX_STATE_SUPERSET,
         "!((JINT>3.OR.JNAME='A'))"},
        {true, "JDBL < 2 .OR. .NOT. (JNAME = 'A' .AND. JINT > 3)", WYX_LEVEL_NONE, WYX_STATE_NONE,
         "(!(JINT>3.AND.JNAME='A').OR.JDBL<2)"},
        {true, ".NOT. JNAME = 'A' .AND. JDBL < 2", WYX_LEVEL_PARTIAL, WYX_STATE_EXACT, ""},
        {true, ".NOT. (.NOT. JNAME = 'A') .AND. JDBL < 2", WYX_LEVEL_PARTIAL, WYX_STATE_SUPERSET,
         "!(!(JNAME='A'))"},
        {false, ".NOT. (NAME = 'A' .AND. AMT > 3) .AND. DBL < 2", WYX_LEVEL_FULL, WYX_STATE_EXACT, ""},
        {false, ".NOT. (NAME = 'A' .OR. AMT > 3) .AND. DBL < 2", WYX_LEVEL_FULL, WYX_STATE_EXACT, ""},
    };
    std::mt19937 rng(99);
    for (const NotCase &c : cases) {
        SCOPED_TRACE(c.text);
        const ModelTable m = c.jxb ? JxbModel() : DbfModel();
        MakeValues(m, rng);
        Outcome o;
        ASSERT_NO_FATAL_FAILURE(Evaluate(m, c.text, &o));
        EXPECT_EQ(o.level, c.level);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.residual, c.residual);
        EXPECT_EQ(o.selected, o.expected);
    }
}

struct BadCase {
    const char *text;
    std::uint32_t code;
};

class WyxPlanErrors : public exprtest::ExprFixture, public ::testing::WithParamInterface<BadCase> {};

TEST_P(WyxPlanErrors, AnswerTheirCode)
{
    WYX_ANALYSIS a;
    INTERNAL_ERROR e = WyxAnalyze(kConn, kDbf, GetParam().text, Orders(), false, false, &a);
    if (!e) e = WyxMakePlan(&a);
    EXPECT_EQ(e, ErrMake(ERR_CLASS_FILTER, GetParam().code));
}

INSTANTIATE_TEST_SUITE_P(Texts, WyxPlanErrors,
                         ::testing::Values(BadCase{"NAME = 'A", 6206}, BadCase{"(NAME = 'A'", 6207},
                                           BadCase{"NAME = 'A')", 6207}, BadCase{"NAME ! 'A'", 6205},
                                           BadCase{".X.", 6208}, BadCase{"NAME = 'A' .AND.", 6208},
                                           BadCase{"NAME='A' .AND. .AND. AMT>1", 6208},
                                           BadCase{"NAME = [A", 6206}));

class WyxResidual : public exprtest::ExprFixture {};

TEST_F(WyxResidual, TextsFollowThePostfixList)
{
    WYX_ANALYSIS a;
    ASSERT_EQ(WyxAnalyze(kConn, kDbf, "OK .AND. AMT > 5 .OR. .NOT. NAME = 'A'", Orders(), false, false, &a), 0u);
    ASSERT_EQ(WyxMakePlan(&a), 0u);
    // The residual of a, b, AND is b's text, ".AND.", a's text.
    a.vResidual = {0, 1, WYX_TOK_AND};
    ASSERT_EQ(WyxBuildResidual(&a), 0u);
    EXPECT_EQ(a.strResidual, "AMT>5.AND.OK");
    a.bWholeResidual = true;
    ASSERT_EQ(WyxBuildResidual(&a), 0u);
    EXPECT_EQ(a.strResidual, "(!(NAME='A').OR.AMT>5.AND.OK)");
    EXPECT_EQ(a.vTokens, (std::vector<std::int32_t>{0, 1, WYX_TOK_AND, 2, WYX_TOK_NOT, WYX_TOK_OR}));
    EXPECT_TRUE(a.vNodes[1].Matched());
    // Dropping takes one whole sub-expression off the end.
    a.bWholeResidual = false;
    a.vResidual = {0, 1, 2, WYX_TOK_NOT, WYX_TOK_OR};
    ASSERT_EQ(WyxDropResidual(&a), 0u);
    EXPECT_EQ(a.vResidual, (std::vector<std::int32_t>{0}));
    a.vResidual = {WYX_TOK_AND};
    EXPECT_EQ(WyxDropResidual(&a), WYX_ERR_INVALID);
}

} // namespace
