// The parse a record-by-record check keeps (FtsParseQueryKept) is the parse
// of the condition under the rules asked for: kept while condition and word
// rules stay, made again when either changes (rules that cut words
// differently, other noise words, case), never kept after a failed parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/fts_query.h"

namespace {

FTS_DESCRIPTOR Make(std::uint32_t ulMax, const char *pszNoise, bool bCase)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = 1;
    a.ulMax = ulMax;
    a.pszDelimiters = " ,";
    a.pszNoise = pszNoise;
    a.bCaseSensitive = bCase;
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

// A tree written out: kinds, wildcards, distances and words from the root down.
std::string Shape(const FTS_QUERY &q, std::int32_t n)
{
    const FTS_NODE &x = q.Node(n);
    std::string s = "(" + std::to_string(x.lKind) + "/" + std::to_string(x.lWild) + "/" + std::to_string(x.ulDistance);
    for (const std::string &w : x.vWords) s += " " + w;
    if (x.lKind == FTS_AND || x.lKind == FTS_OR || x.lKind == FTS_NEAR || x.lKind == FTS_NOT) s += Shape(q, x.lOperand);
    if (x.lKind == FTS_AND || x.lKind == FTS_OR || x.lKind == FTS_NEAR) s += Shape(q, x.lRight);
    return s + ")";
}

std::string Fresh(const FTS_DESCRIPTOR &d, const char *c)
{
    FTS_QUERY q;
    EXPECT_EQ(FtsParseQuery(d, c, true, &q, 0), 0u) << c;
    return Shape(q, q.lRoot);
}

TEST(FtsParseKept, KeptWhileConditionAndRulesStay)
{
    const FTS_DESCRIPTOR rules[] = {Make(20, nullptr, false), Make(3, nullptr, false), Make(20, "the", false),
                                    Make(20, nullptr, true)};
    const char *conds[] = {"\"The Longword, here\" or the*", "\"The Longword, here\" or the", "Longword near(2) here"};
    for (int round = 0; round < 3; ++round) {
        for (const FTS_DESCRIPTOR &d : rules) {
            for (const char *c : conds) {
                for (int again = 0; again < 2; ++again) {
                    const FTS_QUERY *q = nullptr;
                    ASSERT_EQ(FtsParseQueryKept(d, c, 0, &q), 0u) << c;
                    ASSERT_NE(q, nullptr);
                    EXPECT_EQ(Shape(*q, q->lRoot), Fresh(d, c)) << c << " max " << d.ulMaxWordLength;
                }
            }
        }
    }
    // The rules do tell the parses apart.
    EXPECT_NE(Fresh(rules[0], conds[0]), Fresh(rules[1], conds[0]));
    EXPECT_NE(Fresh(rules[0], conds[1]), Fresh(rules[2], conds[1]));
    EXPECT_NE(Fresh(rules[0], conds[0]), Fresh(rules[3], conds[0]));
}

TEST(FtsParseKept, FailedParseIsNotKept)
{
    const FTS_DESCRIPTOR d = Make(20, nullptr, false);
    const FTS_QUERY *q = nullptr;
    ASSERT_EQ(FtsParseQueryKept(d, "red", 0, &q), 0u);
    EXPECT_EQ(FtsParseQueryKept(d, "\"red", 0, &q), FTS_ERR_PHRASE);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(FtsParseQueryKept(d, "\"red", 0, &q), FTS_ERR_PHRASE);
    EXPECT_EQ(FtsParseQueryKept(d, nullptr, 0, &q), FTS_ERR_INTERNAL);
    ASSERT_EQ(FtsParseQueryKept(d, "red", 0, &q), 0u);
    EXPECT_EQ(Shape(*q, q->lRoot), Fresh(d, "red"));
}

} // namespace
