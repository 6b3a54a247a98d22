// Matching a condition against a stored text without cutting all of it
// (FtsMatchRawText) answers as cutting the whole text and matching its
// words does: random texts and conditions over a small alphabet that holds
// every kind of character the word rules treat apart (delimiters, drop and
// conditional characters, digits around a protected ',', upper case, NUL),
// under random word rules, against FtsSplitWords then FtsMatchText.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

#include "index/fts_query.h"
#include "index/fts_test_util.h"

namespace {

struct Rules {
    std::uint32_t ulMin, ulMax;
    const char *noise;
    const char *drop;
    const char *conditional;
    bool bCase, bProtect;
};

FTS_DESCRIPTOR Make(const Rules &r)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = r.ulMin;
    a.ulMax = r.ulMax;
    a.pszDelimiters = " ,.";
    a.pszNoise = r.noise;
    a.pszDrop = r.drop;
    a.pszConditional = r.conditional;
    a.bCaseSensitive = r.bCase;
    a.bProtectNumbers = r.bProtect;
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

bool Expected(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text)
{
    return ftstest::MatchedByCutting(d, q, text);
}

bool Raw(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text)
{
    bool m = false;
    EXPECT_EQ(FtsMatchRawText(d, q, text.data(), std::uint32_t(text.size()), &m), 0u);
    return m;
}

class Model {
public:
    explicit Model(std::uint32_t seed) : rng_(seed) {}
    std::uint32_t Pick(std::uint32_t n) { return std::uint32_t(rng_() % n); }

    // Short words of few letters so that words and phrases recur; the
    // other characters each now and then.
    // Long ones (past 256 bytes) take the wide search.
    std::string Text(bool bDrop, bool bLong)
    {
        static const char kOther[] = " ,.-'1 2";
        std::string s;
        const std::uint32_t n = bLong ? 300 + Pick(200) : Pick(40);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t k = Pick(20);
            if (k < 10) s += "abAB"[Pick(k < 7 ? 2 : 4)];
            else if (k < 18) s += kOther[Pick(8)];
            else if (k == 18) s += std::string(1, '\0');
            else s += Pick(2) ? "ab ab" : "a1,2.1";
        }
        if (!bDrop)
            for (char &c : s)
                if (c == '\'') c = ' ';
        return s;
    }
    std::string Word()
    {
        std::string w;
        const std::uint32_t n = 1 + Pick(3);
        for (std::uint32_t i = 0; i < n; ++i) w += "abAB1-2"[Pick(i == 0 ? 5 : 7)];
        return w;
    }
    std::string Term()
    {
        switch (Pick(6)) {
        case 0: return Word() + "*";
        case 1: return "*" + Word();
        case 2: case 3: {
            std::string p = "\"" + Word();
            const std::uint32_t n = 1 + Pick(3);
            for (std::uint32_t i = 0; i < n; ++i) p += (Pick(4) ? " " : ", ") + Word();
            return p + "\"";
        }
        default: return Word();
        }
    }
    std::string Condition(int depth = 0)
    {
        if (depth > 2 || Pick(3) == 0) return Term();
        switch (Pick(5)) {
        case 0: return "(" + Condition(depth + 1) + " or " + Condition(depth + 1) + ")";
        case 1: return "not " + Term();
        case 2: return Term() + " near(" + std::to_string(1 + Pick(3)) + ") " + Term();
        default: return "(" + Condition(depth + 1) + " and " + Condition(depth + 1) + ")";
        }
    }

private:
    std::mt19937 rng_;
};

TEST(FtsRawMatch, AgreesWithCuttingTheWholeText)
{
    const Rules rules[] = {
        {1, 20, nullptr, nullptr, nullptr, false, false},
        {1, 2, "ab", "'", "-", false, false},
        {2, 3, nullptr, "'", "-.", true, true},
        {1, 20, "b", nullptr, "-", false, true},
        {3, 4, "aba", "'-", nullptr, false, false},
        {1, 3, nullptr, "'", "-", false, true},
        {0, 20, nullptr, nullptr, "-.", true, false},
    };
    Model m(53);
    std::uint64_t matched = 0, total = 0;
    for (const Rules &r : rules) {
        const FTS_DESCRIPTOR d = Make(r);
        for (int i = 0; i < 1500; ++i) {
            FTS_QUERY q;
            const std::string c = m.Condition();
            if (FtsParseQuery(d, c.c_str(), true, &q, 0) != 0) continue;
            for (int k = 0; k < 8; ++k) {
                const std::string t = m.Text(k % 4 == 0, k % 4 == 1);
                const bool want = Expected(d, q, t);
                ASSERT_EQ(Raw(d, q, t), want) << "condition " << c << " text [" << t << "] min " << r.ulMin
                                              << " max " << r.ulMax;
                matched += want;
                ++total;
            }
        }
    }
    // Both answers occur often enough for the comparison to tell.
    EXPECT_GT(matched, total / 20);
    EXPECT_LT(matched, total - total / 20);
}

// A long token with many finds of the word is cut once, and a find that
// is no word start (inside a longer word) is no match.
TEST(FtsRawMatch, FindsInsideWordsAndLongTokens)
{
    const FTS_DESCRIPTOR d = Make({1, 20, nullptr, nullptr, nullptr, false, false});
    const std::string longWord(100000, 'a');
    const struct {
        const char *condition;
        std::string text;
        bool matched;
    } cases[] = {
        {"\"ab ba\"", "xab ba", false}, {"\"ab ba\"", "ab bax", false}, {"\"ab ba\"", "xab ba ab ba", true},
        {"aa", longWord, false},        {"\"aa aa\"", longWord + " aa aa", true},
        {"AB", "ab", true},             {"\"ab ba\"", "ab,.ba", true},
    };
    for (const auto &c : cases) {
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(d, c.condition, true, &q, 0), 0u);
        EXPECT_EQ(Raw(d, q, c.text), c.matched) << c.condition;
        EXPECT_EQ(Expected(d, q, c.text), c.matched) << c.condition;
    }
    // Words cut to the maximum of three: the rest of a cut token lies
    // between a phrase's words.
    const FTS_DESCRIPTOR cut = Make({1, 3, nullptr, nullptr, "-", false, false});
    for (const auto &c : {std::pair<const char *, bool>{"abab ab", true}, {"abab -ab", true}, {"aba b ab", false}}) {
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(cut, "\"abab ab\"", true, &q, 0), 0u);
        EXPECT_EQ(Raw(cut, q, c.first), c.second) << c.first;
        EXPECT_EQ(Expected(cut, q, c.first), c.second) << c.first;
    }
}

} // namespace
