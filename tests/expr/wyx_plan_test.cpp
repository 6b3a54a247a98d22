// Filter analysis and plans on an in-memory DBF work area with a set of
// described orders: each filter text gives its postfix plan (conditions
// with the order each one matched, "-" unmatched, "c" a constant) and its
// static optimization level, with deleted records shown and hidden; bad
// texts answer their 6200-class codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/wyx_analysis.h"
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
        // Orders that cannot answer: unique, a FOR condition, NTX, descending.
        PlanCase{"QTY = 5", false, "QTY=5@-", WYX_LEVEL_NONE},
        PlanCase{"DT = CTOD('01/01/2024')", false, "DT=CTOD('01/01/2024')@-", WYX_LEVEL_NONE},
        PlanCase{"CNT = 5", false, "CNT=5@-", WYX_LEVEL_NONE},
        PlanCase{"DBL > 1", false, "DBL>1@-", WYX_LEVEL_NONE},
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
