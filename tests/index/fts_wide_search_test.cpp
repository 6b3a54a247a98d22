// The text search of a stored text at each width the processor offers
// (64, 32 and 16 bytes a step, and byte by byte for short texts) answers
// as cutting the whole text and matching its words: one matcher per
// condition over many long texts, so that the anchor of each phrase is
// settled by the finds it counted (here the longest word is the common
// one); words at every place around the ends of the steps and of the text;
// word rules with and without case, noise, minimum and cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/fts_query.h"
#include "index/fts_test_util.h"

namespace {

FTS_DESCRIPTOR Make(std::uint32_t ulMin, std::uint32_t ulMax, const char *pszNoise, bool bCase)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = ulMin;
    a.ulMax = ulMax;
    a.pszDelimiters = " ,.;";
    a.pszNoise = pszNoise;
    a.pszConditional = "-";
    a.bCaseSensitive = bCase;
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

bool Expected(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text)
{
    return ftstest::MatchedByCutting(d, q, text);
}

// Restores the widest search when a test ends.
struct WIDTH {
    explicit WIDTH(int lLevel) { FTS_TEXT_MATCHER::LimitWideSearch(lLevel); }
    ~WIDTH() { FTS_TEXT_MATCHER::LimitWideSearch(2); }
};

const FTS_DESCRIPTOR &Rules(int i)
{
    static const FTS_DESCRIPTOR rules[] = {
        Make(1, 20, nullptr, false),
        Make(1, 20, nullptr, true),
        Make(1, 4, nullptr, false),    // cut words: the anchor cannot pass them
        Make(1, 20, "qa", false),      // a noise word: the first word is the anchor
        Make(3, 20, nullptr, false),   // a minimum: likewise
    };
    return rules[i];
}

// Texts where the longer "qbcd" is everywhere and "qa", "qab" are rare:
// the phrases' longest words are the common ones.
struct Gen {
    explicit Gen(std::uint32_t seed) : rng(seed) {}
    std::uint32_t Pick(std::uint32_t n) { return std::uint32_t(rng() % n); }
    std::string Word()
    {
        static const char *kWords[] = {"qbcd", "qbcd", "qbcd", "QBCD", "qab", "qba", "qa", "qbce", "xqbcdx", "qbcd-", "-qa", "q"};
        if (Pick(3) == 0) {
            std::string w;
            for (std::uint32_t i = 0, n = 1 + Pick(6); i < n; ++i) w += "qabcde"[Pick(6)];
            return w;
        }
        return kWords[Pick(12)];
    }
    std::string Text()
    {
        std::string s;
        const std::uint32_t n = 40 + Pick(260);
        for (std::uint32_t i = 0; i < n; ++i) s += (i ? (Pick(8) ? " " : ", ") : "") + Word();
        return s;
    }
    std::mt19937 rng;
};

TEST(FtsWideSearch, EveryWidthAnswersAsCuttingTheText)
{
    const char *conds[] = {"\"qbcd qa\"", "\"qa qbcd\"", "\"qab qbcd qbce\"", "\"qbcd qbcd\"", "qbce",
                           "\"qba qbcd\" or qbce", "not \"qa qbcd\"", "\"QA QBCD\""};
    for (int lLevel = 2; lLevel >= 0; --lLevel) {
        const WIDTH w(lLevel);
        std::uint32_t matched = 0, checked = 0;
        for (int r = 0; r < 5; ++r) {
            const FTS_DESCRIPTOR &d = Rules(r);
            for (const char *c : conds) {
                FTS_QUERY q;
                if (FtsParseQuery(d, c, true, &q, 0) != 0) continue;
                FTS_TEXT_MATCHER m(d, q);
                Gen g(std::uint32_t(100 * lLevel + 10 * r + 1));
                for (int i = 0; i < 100; ++i) {
                    const std::string text = g.Text();
                    bool got = false;
                    ASSERT_EQ(m.MatchText(text.data(), std::uint32_t(text.size()), &got), 0u);
                    const bool want = Expected(d, q, text);
                    ASSERT_EQ(got, want) << "width " << lLevel << " rules " << r << " " << c << " [" << text << "]";
                    matched += want;
                    ++checked;
                }
            }
        }
        // Both answers occur often, so both paths were taken.
        EXPECT_GT(matched, checked / 5) << "width " << lLevel;
        EXPECT_LT(matched, checked - checked / 5) << "width " << lLevel;
    }
}

// A word alone at each place of texts whose lengths run across the steps'
// ends: found at its place only, never past the text's end, never in a
// longer word.
TEST(FtsWideSearch, WordsAtEveryPlaceNearTheEnds)
{
    const FTS_DESCRIPTOR d = Rules(0);
    for (int lLevel = 2; lLevel >= 0; --lLevel) {
        const WIDTH w(lLevel);
        for (const char *c : {"qbcd", "\"qa qbcd\""}) {
            FTS_QUERY q;
            ASSERT_EQ(FtsParseQuery(d, c, true, &q, 0), 0u);
            FTS_TEXT_MATCHER m(d, q);
            for (std::uint32_t n = 250; n <= 330; n += 3) {
                for (std::uint32_t at = n - 70; at + 7 <= n; ++at) {
                    // "qa qbcd" at [at, at + 7), the rest blanks; and the same with a letter joined on.
                    for (int joined = 0; joined < 2; ++joined) {
                        std::string text(n, ' ');
                        text.replace(at, 7, "qa qbcd");
                        if (joined && at + 7 < n) text[at + 7] = 'x';
                        // The text ends where it says: a byte past it that would complete a word is never read.
                        std::string buffer = text + "x";
                        bool got = false;
                        ASSERT_EQ(m.MatchText(buffer.data(), n, &got), 0u);
                        const bool want = !(joined && at + 7 < n);
                        ASSERT_EQ(got, want) << "width " << lLevel << " " << c << " length " << n << " at " << at;
                        EXPECT_EQ(Expected(d, q, text), want);
                    }
                }
            }
        }
    }
}

} // namespace
