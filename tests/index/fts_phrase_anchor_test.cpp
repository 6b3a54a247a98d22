// A phrase looked for in a stored text by its longest word, its other words
// followed back and forth from there, answers as cutting the whole text and
// matching its words: random long and short texts of words of many lengths
// and gaps of delimiters and conditional characters, phrases taken from the
// texts (so most match) and made up, under word rules with and without
// noise words, minimum and cut; then the places where following a phrase
// back can go wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/fts_query.h"

namespace {

FTS_DESCRIPTOR Make(std::uint32_t ulMin, std::uint32_t ulMax, const char *pszNoise, const char *pszConditional,
                    bool bProtect)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = ulMin;
    a.ulMax = ulMax;
    a.pszDelimiters = " ,.;";
    a.pszNoise = pszNoise;
    a.pszConditional = pszConditional;
    a.bProtectNumbers = bProtect;
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

INTERNAL_ERROR Expected(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text, bool *pb)
{
    FTS_WORDLIST l;
    FtsSetText(text.data(), std::uint32_t(text.size()), &l);
    EXPECT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    return FtsMatchText(l, q, pb);
}

bool Expected(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text)
{
    bool m = false;
    EXPECT_EQ(Expected(d, q, text, &m), 0u);
    return m;
}

struct Gen {
    explicit Gen(std::uint32_t seed) : rng(seed) {}
    std::uint32_t Pick(std::uint32_t n) { return std::uint32_t(rng() % n); }
    // Words of 1 to 7 letters over a small alphabet, some with digits and a
    // conditional character inside or at an end.
    std::string Word()
    {
        std::string w;
        const std::uint32_t n = 1 + Pick(Pick(3) ? 3 : 7);
        for (std::uint32_t i = 0; i < n; ++i) w += "abcAB"[Pick(5)];
        switch (Pick(10)) {
        case 0: w = "-" + w; break;
        case 1: w += "-"; break;
        case 2: w.insert(w.size() / 2, "-"); break;
        case 3: w = "1,5" + w; break;
        default: break;
        }
        return w;
    }
    std::string Gap()
    {
        static const char *kGaps[] = {" ", " ", " ", "  ", ", ", " - ", ". ", ";", " -- ", "1.2"};
        return kGaps[Pick(10)];
    }
    std::vector<std::string> Text(bool bLong)
    {
        std::vector<std::string> v;
        const std::uint32_t n = bLong ? 60 + Pick(80) : 1 + Pick(12);
        for (std::uint32_t i = 0; i < n; ++i) v.push_back(Word());
        return v;
    }
    std::string Join(const std::vector<std::string> &v)
    {
        std::string s;
        for (const std::string &w : v) s += (s.empty() ? "" : Gap()) + w;
        return s;
    }
    std::mt19937 rng;
};

TEST(FtsPhraseAnchor, AgreesWithCuttingTheWholeText)
{
    const FTS_DESCRIPTOR rules[] = {
        Make(1, 20, nullptr, "-", false),   // gapless: the anchor is followed back
        Make(0, 20, nullptr, nullptr, true),
        Make(1, 4, nullptr, "-", false),    // cut words before the anchor
        Make(1, 20, "ab", "-", false),      // noise words: a gap may hide one
        Make(3, 20, nullptr, "-", true),    // a minimum: a gap may hide a short word
    };
    Gen g(2026);
    std::uint64_t matched = 0, total = 0;
    for (const FTS_DESCRIPTOR &d : rules) {
        for (int i = 0; i < 600; ++i) {
            const std::vector<std::string> words = g.Text(i % 3 != 0);
            const std::string text = g.Join(words);
            for (int k = 0; k < 4; ++k) {
                // Two to four words in a row of the text, or with one changed.
                const std::size_t n = 2 + g.Pick(3);
                if (words.size() < n) continue;
                const std::size_t at = g.Pick(std::uint32_t(words.size() - n + 1));
                std::vector<std::string> p(words.begin() + std::ptrdiff_t(at), words.begin() + std::ptrdiff_t(at + n));
                if (k == 3) p[g.Pick(std::uint32_t(n))] = g.Word();
                std::string cond = "\"";
                for (std::size_t j = 0; j < n; ++j) cond += (j ? " " : "") + p[j];
                cond += "\"";
                if (k == 2) cond = "not " + cond + " or " + p[0] + "*";
                FTS_QUERY q;
                if (FtsParseQuery(d, cond.c_str(), true, &q, 0) != 0) continue;
                // A wildcard word the rules cut in two is refused alike.
                bool want = false, got = false;
                const INTERNAL_ERROR e = Expected(d, q, text, &want);
                ASSERT_EQ(FtsMatchRawText(d, q, text.data(), std::uint32_t(text.size()), &got), e) << cond;
                if (e) continue;
                ASSERT_EQ(got, want) << "condition " << cond << " text [" << text << "] min " << d.ulMinWordLength
                                     << " max " << d.ulMaxWordLength;
                matched += want;
                ++total;
            }
        }
    }
    EXPECT_GT(matched, total / 5);
    EXPECT_LT(matched, total - total / 5);
}

TEST(FtsPhraseAnchor, OneMatcherForManyTexts)
{
    const FTS_DESCRIPTOR d = Make(1, 20, nullptr, "-", false);
    Gen g(7);
    const char *conds[] = {"\"ab abcab\"", "\"a b abcabc c\"", "\"abc a\" or \"b abba\"", "\"ba abab\" near(3) b"};
    for (const char *c : conds) {
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(d, c, true, &q, 0), 0u);
        FTS_TEXT_MATCHER m(d, q);
        for (int i = 0; i < 400; ++i) {
            std::vector<std::string> words = g.Text(i % 2 == 0);
            // Plant the phrase's words now and then.
            if (i % 3 == 0 && words.size() > 3) {
                words[1] = "ab";
                words[2] = "abcab";
            }
            const std::string text = g.Join(words);
            bool got = false;
            ASSERT_EQ(m.MatchText(text.data(), std::uint32_t(text.size()), &got), 0u);
            ASSERT_EQ(got, Expected(d, q, text)) << c << " [" << text << "]";
        }
    }
}

// Where the words before the longest one are followed back: a find of the
// longest word whose earlier word is the tail of a longer token, a gap of
// conditional characters, an earlier word inside a protected number, a
// find before the text's first byte, upper case.
TEST(FtsPhraseAnchor, FollowingBack)
{
    const FTS_DESCRIPTOR d = Make(1, 20, nullptr, "-", true);
    const std::string pad(300, ' ');   // past the wide search's threshold as well
    const struct {
        const char *condition;
        const char *text;
        bool matched;
    } cases[] = {
        {"\"ab abcde\"", "xab abcde", false},
        {"\"ab abcde\"", "ab abcde", true},
        {"\"ab abcde\"", "ab -- abcde", true},
        {"\"ab abcde\"", "ab- -abcde", true},
        {"\"ab abcde\"", "-ab abcde", true},
        {"\"ab abcde\"", "ab xabcde", false},
        {"\"ab abcde\"", "ab abcdex ab abcde", true},
        {"\"ab abcde\"", "b abcde", false},
        {"\"1,5 abcde\"", "1,5 abcde", true},
        {"\"5 abcde\"", "1,5 abcde", false},
        {"\"a b abcde c\"", "a b abcde c", true},
        {"\"a b abcde c\"", "a b abcde cc", false},
        {"\"a b abcde c\"", "x b abcde c", false},
        {"\"AB ABCDE\"", "Ab aBcDe", true},
        {"\"ab-ab abcde\"", "ab-ab abcde", true},
        {"\"ab abcde\"", "ab-ab abcde", false},
    };
    for (const auto &c : cases) {
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(d, c.condition, true, &q, 0), 0u) << c.condition;
        for (const std::string &text : {std::string(c.text), pad + c.text + pad}) {
            bool got = false;
            ASSERT_EQ(FtsMatchRawText(d, q, text.data(), std::uint32_t(text.size()), &got), 0u);
            EXPECT_EQ(got, c.matched) << c.condition << " [" << c.text << "]";
            EXPECT_EQ(Expected(d, q, text), c.matched) << c.condition << " [" << c.text << "]";
        }
    }
}

} // namespace
