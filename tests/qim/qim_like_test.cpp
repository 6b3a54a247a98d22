// LIKE matching against a model written from the rules (the four block
// shapes, then a recursive matcher over text and pattern positions), against
// SQLite's LIKE on ASCII texts, and on patterns that would take an
// exponential or stack-deep matcher down.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "qim/qim_like.h"
#include "table/charset.h"

namespace {

// ---- the model ------------------------------------------------------------------

bool gModelDbcs = false;
// The fixture hands this same function to the engine, so model and engine agree on what a lead
// byte is. While the flag is off every byte is a character of its own.
bool ModelLead(std::uint8_t c) { return gModelDbcs && c >= 0x81 && c <= 0x9F; }

// Holds one trimmed text and pattern with the answers already found for their position pairs. The
// memo keeps the work near the product of the two lengths, where plain recursion over several
// percent signs would explode. It is valid for these two strings and settings, so a new match
// needs a new Model.
struct Model {
    char esc;
    std::string t, p;
    bool cs;
    std::map<std::pair<std::size_t, std::size_t>, bool> memo;

    // The cast to an unsigned byte matters for the table lookup: a byte such as 0xE9 may be
    // negative as a char and would index before the table.
    bool Eq(char a, char b) const
    {
        const std::uint8_t *up = IntrnGetTables(true).pucUpper;
        return a == b || (!cs && up[std::uint8_t(a)] == up[std::uint8_t(b)]);
    }
    // A lead byte at the very end of the string has no partner and counts as one byte, so a step
    // never runs past the end.
    std::size_t Len(const std::string &s, std::size_t i) const
    {
        return (i + 1 < s.size() && ModelLead(std::uint8_t(s[i]))) ? 2 : 1;
    }
    // One step of the recursive matcher at text position ti, pattern position pi.
    bool M(std::size_t ti, std::size_t pi)
    {
        const auto key = std::make_pair(ti, pi);
        if (auto it = memo.find(key); it != memo.end())
            return it->second;
        bool r;
        if (pi == p.size()) {
            r = ti == t.size();
        } else if (p[pi] == '%') {
            // The percent sign either takes one more character and stays, or is given up for the
            // next pattern position. Both calls advance one of the positions, so the recursion
            // ends.
            r = (ti < t.size() && M(ti + Len(t, ti), pi)) || M(ti, pi + 1);
        } else if (p[pi] == '_') {
            r = ti < t.size() && M(ti + Len(t, ti), pi + 1);
        } else {
            // An escape makes the byte after it literal. As the last byte of the pattern it has
            // nothing to escape and stands for itself, so a! with escape ! matches the text a!.
            std::size_t pc = pi;
            if (esc && p.size() - pi >= 2 && p[pi] == esc)
                ++pc;
            const std::size_t pl = Len(p, pc);
            if (ti == t.size()) {
                r = false;
            } else {
                // Characters of different byte lengths never match. Two-byte characters compare
                // byte for byte even without case, since the case map works on single bytes.
                const std::size_t tl = Len(t, ti);
                if (pl != tl)
                    r = false;
                else if (pl == 2)
                    r = p.compare(pc, 2, t, ti, 2) == 0 && M(ti + 2, pc + 2);
                else
                    r = Eq(p[pc], t[ti]) && M(ti + 1, pc + 1);
            }
        }
        memo[key] = r;
        return r;
    }
};

std::string Trim(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Escape 0 means none, 1 means the backslash, and another value is the escape character itself.
// Trailing blanks of both strings are dropped first. Without an escape, a pattern whose only
// wildcards are a percent sign at either end is answered by comparing blocks of bytes; the rest
// goes to the recursive matcher.
int ModelLike(std::uint8_t escape, const std::string &text, const std::string &pattern, bool cs)
{
    Model m{char(escape == 1 ? '\\' : escape), Trim(text), Trim(pattern), cs, {}};
    const std::string &t = m.t, &p = m.p;
    if (escape == 0 && !t.empty() && !p.empty()) {
        if (p == "%")
            return 1;
        const bool lead = p.front() == '%', trail = p.back() == '%';
        // An underscore anywhere, or a percent sign away from the ends, rules out the block
        // shapes. The loop skips the first and last byte because those were looked at separately.
        bool inner = p.front() == '_' || p.back() == '_';
        for (std::size_t i = 1; i + 1 < p.size(); ++i)
            inner = inner || p[i] == '%' || p[i] == '_';
        if (!inner) {
            auto eq = [&](const std::string &a, std::size_t ai, const std::string &b, std::size_t bi, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k)
                    if (!m.Eq(a[ai + k], b[bi + k]))
                        return false;
                return true;
            };
            // The pattern's length without one percent sign, which is the size of the block for
            // the prefix and suffix shapes.
            const std::size_t b = p.size() - 1;
            if (!lead && !trail)
                return t.size() == p.size() && eq(t, 0, p, 0, p.size());
            if (trail && !lead)
                return t.size() >= b && eq(t, 0, p, 0, b);
            if (lead && !trail)
                return t.size() >= b && eq(t, t.size() - b, p, 1, b);
            const std::string in = p.substr(1, p.size() - 2);
            // This shape searches the text with its trailing blanks, unlike the others. So 'xa  '
            // matches '%a %', whose block is an 'a' and a blank, but not '_a %', which goes to the
            // matcher with the text trimmed to 'xa'. An empty block, from '%%', matches at once.
            for (std::size_t i = 0; i + in.size() <= text.size(); ++i)
                if (eq(text, i, in, 0, in.size()))
                    return 1;
            return 0;
        }
    }
    return m.M(0, 0) ? 1 : 0;
}

int Like(std::uint8_t escape, const std::string &text, const std::string &pattern, bool cs)
{
    return QimLike(escape, text.data(), std::int32_t(text.size()), pattern.data(), std::int32_t(pattern.size()), cs);
}

// ---- the cases of the rules ---------------------------------------------------------

struct LikeCase {
    std::uint8_t escape;
    const char *text, *pattern;
    bool cs;
    int match;
};
// Each case is put to the engine and to the model, so the model is itself held to the written
// rules before the random tests rely on it.
class QimLikeCases : public ::testing::TestWithParam<LikeCase> {};
TEST_P(QimLikeCases, AnswerAsTheRulesSay)
{
    const LikeCase &c = GetParam();
    EXPECT_EQ(Like(c.escape, c.text, c.pattern, c.cs), c.match) << "'" << c.text << "' LIKE '" << c.pattern << "'";
    EXPECT_EQ(ModelLike(c.escape, c.text, c.pattern, c.cs), c.match) << "model: '" << c.text << "' LIKE '" << c.pattern << "'";
    // A length of -3 is ODBC's mark for a text that ends at its NUL, and must give the same answer
    // as the counted length.
    EXPECT_EQ(QimLike(c.escape, c.text, -3, c.pattern, -3, c.cs), c.match);
}
INSTANTIATE_TEST_SUITE_P(
    Rules, QimLikeCases,
    ::testing::Values(LikeCase{0, "abc", "abc   ", true, 1}, LikeCase{0, "abc   ", "abc", true, 1},
                      LikeCase{0, "", "", true, 1}, LikeCase{0, "", "%", true, 1}, LikeCase{0, "a", "", true, 0},
                      LikeCase{0, "ABC", "a%", false, 1}, LikeCase{0, "ABC", "a%", true, 0},
                      LikeCase{1, "a_c", "a\\_c", true, 1}, LikeCase{1, "abc", "a\\_c", true, 0},
                      LikeCase{0, "abc", "a\\_c", true, 0}, LikeCase{0, "a\\xc", "a\\_c", true, 1},
                      LikeCase{0, "xay", "%a%", true, 1}, LikeCase{0, "xa  ", "%a %", true, 1},
                      LikeCase{0, "xa  ", "_a %", true, 0}, LikeCase{1, "ab\\", "ab\\", true, 1},
                      LikeCase{'!', "a%", "a!%", true, 1}, LikeCase{'!', "ab", "a!%", true, 0},
                      LikeCase{'!', "a!", "a!", true, 1}, LikeCase{0, "abc", "_b_", true, 1},
                      LikeCase{0, "ab", "_b_", true, 0}, LikeCase{0, "abc", "%c", true, 1},
                      LikeCase{0, "abc", "%b", true, 0}, LikeCase{0, "abc", "ab%", true, 1},
                      LikeCase{0, "abc", "abcd%", true, 0}, LikeCase{0, "abc", "%%", true, 1},
                      LikeCase{0, "abcabd", "%ab_", true, 1}, LikeCase{0, "mississippi", "%s%s%ip%", true, 1},
                      LikeCase{0, "mississippi", "m%s%ss%ss%", true, 0}, LikeCase{0, "aXb", "a%B", false, 1}));

// Without case, a letter outside ASCII compares the same way whatever the
// pattern's shape: through the character set's case map.
TEST(QimLike, CaseOutsideAsciiDoesNotDependOnThePatternShape)
{
    const std::uint8_t *up = IntrnGetTables(true).pucUpper;
    // Whether the two accented letters are one letter is taken from the case map, not assumed. The
    // test demands that the five shapes agree with the map and so with one another.
    const int same = up[0xE9] == up[0xC9] ? 1 : 0;
    EXPECT_EQ(Like(0, "\xE9t\xE9", "\xC9T\xC9", false), same);      // exact text
    EXPECT_EQ(Like(0, "\xE9t\xE9", "\xC9%", false), same);           // prefix
    EXPECT_EQ(Like(0, "\xE9t\xE9", "%t\xC9", false), same);          // suffix
    EXPECT_EQ(Like(0, "x\xE9t", "%\xC9T%", false), same);             // contained
    EXPECT_EQ(Like(0, "\xE9t\xE9", "\xC9_\xC9", false), same);      // general
    // The accented bytes are identical here and just the ASCII letter differs in case, so the
    // answer does not depend on the map.
    EXPECT_EQ(Like(0, "\xE9t\xE9", "\xE9T\xE9", false), 1);
    EXPECT_EQ(Like(0, "\xE9t\xE9", "\xE9_\xE9", false), 1);
}

TEST(QimLike, NegativeLengthsOtherThanTheMarksAnswerNoMatch)
{
    EXPECT_EQ(QimLike(0, "abc", -2, "%", 1, true), 0);
    EXPECT_EQ(QimLike(0, "abc", 3, "%", -7, true), 0);
    EXPECT_EQ(QimLike(0, "xyz", -1, "%", 1, true), 1);
    // A length of -1 makes the argument count as empty whatever the pointer holds; read as xyz,
    // the text would not match an empty pattern.
    EXPECT_EQ(QimLike(0, "xyz", -1, "", -1, true), 1);
    EXPECT_EQ(QimLikeMatch(0, "abc", -2, "%", 1, true), 0);
}

TEST(QimLike, ReadsOnlyTheBytesOfItsLengths)
{
    const char text[] = {'a', 'b', 'c', 'd'};
    const char pat[] = {'%', 'c', 'Z'};
    EXPECT_EQ(QimLike(0, text, 3, pat, 2, true), 1);
    EXPECT_EQ(QimLike(0, text, 3, pat, 3, true), 0);
    const char pat2[] = {'%', 'd', '%'};
    // The d lies just after the three bytes given, so a search that ran one byte too far would
    // find it.
    EXPECT_EQ(QimLike(0, text, 3, pat2, 3, true), 0);
}

TEST(QimLike, PatternShapesAreRecognised)
{
    bool l, t, i;
    QimAnalyzeLikePattern("%abc%", 5, &l, &t, &i);
    EXPECT_TRUE(l && t && !i);
    // An underscore at either end counts as an inner wildcard, not as a leading or trailing one,
    // because the block shapes cannot express it.
    QimAnalyzeLikePattern("_bc", 3, &l, &t, &i);
    EXPECT_TRUE(!l && !t && i);
    QimAnalyzeLikePattern("a%c", 3, &l, &t, &i);
    EXPECT_TRUE(i);
    QimAnalyzeLikePattern("ab_", 3, &l, &t, &i);
    EXPECT_TRUE(i);
}

// ---- multi-byte characters -------------------------------------------------------------

class QimLikeDbcs : public ::testing::Test {
protected:
    void SetUp() override
    {
        gModelDbcs = true;
        QimSetLeadByteTest(ModelLead);
    }
    // Both settings outlive the test object, so they are put back here; otherwise later tests
    // would see bytes from 0x81 to 0x9F as lead bytes.
    void TearDown() override
    {
        gModelDbcs = false;
        QimSetLeadByteTest(nullptr);
    }
};

TEST_F(QimLikeDbcs, ATwoByteCharacterIsOneCharacter)
{
    const std::string k = "\x82\xA0";   // one two-byte character
    EXPECT_EQ(Like(0, "a" + k + "c", "a_c", true), 1);
    EXPECT_EQ(Like(0, "a" + k + "c", "a__c", true), 0);
    EXPECT_EQ(Like(0, k, "_", true), 1);
    EXPECT_EQ(Like(0, k + "x", k + "_", true), 1);
    // The second byte of a pair is no character of its own to the general
    // matcher; the suffix shape compares blocks of bytes.
    EXPECT_EQ(Like(0, k, "_\xA0", true), 0);
    EXPECT_EQ(ModelLike(0, k, "_\xA0", true), 0);
    EXPECT_EQ(Like(0, k, "%\xA0", true), 1);
}

// ---- random texts against the model and SQLite -----------------------------------------

std::string RandomString(std::mt19937 &rng, const std::string &alphabet, std::size_t maxLen)
{
    std::string s;
    const std::size_t n = rng() % (maxLen + 1);
    for (std::size_t i = 0; i < n; ++i)
        s += alphabet[rng() % alphabet.size()];
    return s;
}

TEST(QimLikeRandom, EqualsTheModel)
{
    std::mt19937 rng(71670);
    const std::uint8_t escapes[] = {0, 1, '!'};
    for (int i = 0; i < 20000; ++i) {
        const std::string t = RandomString(rng, "abAB \\!%_\xE9\xC9", 9);
        const std::string p = RandomString(rng, "aAb%%__ \\!\xC9", 7);
        // Escape 0 lets the block shapes answer where they apply, while 1 and ! send the model to
        // the general matcher, so both ways are covered.
        const std::uint8_t e = escapes[rng() % 3];
        const bool cs = rng() % 2 == 0;
        ASSERT_EQ(Like(e, t, p, cs), ModelLike(e, t, p, cs))
            << "'" << t << "' LIKE '" << p << "' escape " << int(e) << " case " << cs;
    }
}

TEST_F(QimLikeDbcs, RandomTwoByteTextsEqualTheModel)
{
    std::mt19937 rng(71671);
    for (int i = 0; i < 10000; ++i) {
        // Bytes are drawn singly, so lone lead bytes and stray second bytes turn up beside whole
        // pairs. Escape 1 keeps the model on its character-wise path.
        const std::string t = RandomString(rng, "a\x82\xA0\x82\xA1_", 8);
        const std::string p = RandomString(rng, "a\x82\xA0%_", 6);
        const bool cs = rng() % 2 == 0;
        ASSERT_EQ(Like(1, t, p, cs), ModelLike(1, t, p, cs)) << "'" << t << "' LIKE '" << p << "'";
    }
}

// SQLite's LIKE on ASCII texts without trailing blanks, with and without
// case, where the general matcher answers (a leading '_' keeps the shape test
// out of it, which SQLite has no counterpart of).
TEST(QimLikeRandom, EqualsSqliteOnAsciiTexts)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2", -1, &st, nullptr), SQLITE_OK);
    std::mt19937 rng(71672);
    for (int cs = 0; cs <= 1; ++cs) {
        sqlite3_exec(db, cs ? "PRAGMA case_sensitive_like=ON" : "PRAGMA case_sensitive_like=OFF", nullptr, nullptr,
                     nullptr);
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2", -1, &st, nullptr), SQLITE_OK);
        for (int i = 0; i < 5000; ++i) {
            // Trailing blanks are ignored by the engine but significant to SQLite, so neither side
            // is given any.
            const std::string t = Trim(RandomString(rng, "abcAB x", 10));
            std::string p = Trim(RandomString(rng, "abAB%_x", 8));
            if (rng() % 2)
                p = "%" + p;
            sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, p.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            const int theirs = sqlite3_column_int(st, 0);
            sqlite3_reset(st);
            // The general matcher is called directly, past the entry point that Like goes through,
            // so patterns such as %a% are tested on it as well.
            ASSERT_EQ(QimLikeMatch(0, t.data(), std::int32_t(t.size()), p.data(), std::int32_t(p.size()), cs != 0),
                      theirs)
                << "'" << t << "' LIKE '" << p << "' case " << cs;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// ---- patterns that break exponential or recursive matchers ----------------------------------

TEST(QimLikePathological, TenThousandPercentSignsOnALongText)
{
    const std::string pattern(10000, '%');
    const std::string text(200000, 'x');
    // A run of percent signs means the same as one. The text and pattern would give two billion
    // position pairs, too many for a matcher that visits them all.
    EXPECT_EQ(Like(0, text, pattern, true), 1);
    EXPECT_EQ(Like(1, text, pattern + "y", true), 0);
    EXPECT_EQ(QimLikeMatch(0, text.data(), std::int32_t(text.size()), pattern.data(), 10000, false), 1);
    std::string alternating;
    for (int i = 0; i < 5000; ++i)
        alternating += "%x";
    EXPECT_EQ(Like(0, text, alternating, true), 1);
    EXPECT_EQ(Like(0, text, alternating + "%y", true), 0);
}

TEST(QimLikePathological, ManyPercentsThatNeverMatchEndQuickly)
{
    // '%a%a%...%b' against a run of 'a': a backtracking matcher tries every
    // split; this one resumes after the last '%' only.
    std::string pattern;
    for (int i = 0; i < 2000; ++i)
        pattern += "%a";
    pattern += "%b";
    const std::string text(5000, 'a');
    EXPECT_EQ(Like(0, text, pattern, true), 0);
    // The 2000 letters asked for fit into the 5000 there are, and the final b then matches at the
    // end of the text.
    EXPECT_EQ(Like(0, text + "b", pattern, true), 1);
}

} // namespace

namespace {

// Texts and patterns in buffers of exactly their length: under
// AddressSanitizer a read past either fails the test.
TEST(QimLikeRandom, NeverReadsPastItsInputs)
{
    std::mt19937 rng(71673);
    for (int i = 0; i < 20000; ++i) {
        const std::size_t tn = rng() % 12, pn = rng() % 8;
        // A length of zero still gets one byte of storage, but the length passed on stays zero, so
        // that byte must not be read.
        std::unique_ptr<char[]> t(new char[tn ? tn : 1]), p(new char[pn ? pn : 1]);
        for (std::size_t k = 0; k < tn; ++k)
            t[k] = "ab %_\\"[rng() % 6];
        for (std::size_t k = 0; k < pn; ++k)
            p[k] = "ab %_\\"[rng() % 6];
        const std::uint8_t e = std::uint8_t(rng() % 2);
        const int a = QimLike(e, t.get(), std::int32_t(tn), p.get(), std::int32_t(pn), rng() % 2 == 0);
        const int b = QimLikeMatch(e, t.get(), std::int32_t(tn), p.get(), std::int32_t(pn), true);
        ASSERT_TRUE((a == 0 || a == 1) && (b == 0 || b == 1));
    }
}

} // namespace
