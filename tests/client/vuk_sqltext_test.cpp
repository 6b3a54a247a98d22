// The SQL text scanner: the engine's own examples and edge cases, then
// random texts against a model written separately (indices over a string
// instead of pointers over the text), in both modes. Every text lies in a
// heap block of exactly its size, and whatever follows an embedded NUL is
// poisoned under AddressSanitizer, so a read past the text fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/vuk_sqltext.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// The casts to void use both arguments, so a build without the sanitizer gives no warnings about
// unused values.
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A text in a block of exactly its bytes and a NUL; bytes after the first
// NUL (when the bytes hold one) are not the text's and are poisoned.
class Text {
public:
    // p_ is allocated with n_, which works because members are initialized in the order of their
    // declaration. n_ has to stay declared before p_.
    explicit Text(const std::string &bytes) : n_(bytes.size() + 1), p_(static_cast<char *>(std::malloc(n_)))
    {
        std::memcpy(p_, bytes.data(), bytes.size());
        p_[bytes.size()] = 0;
        // strlen stops at the first NUL. For the six bytes 'abc, NUL, ' the block has 7 bytes and
        // len_ is 4, so the 2 bytes from offset 5 on are poisoned.
        len_ = std::strlen(p_);
        if (len_ + 1 < n_) POISON(p_ + len_ + 1, n_ - len_ - 1);
    }
    ~Text()
    {
        // The whole block is made accessible again before it goes back to the heap.
        UNPOISON(p_, n_);
        std::free(p_);
    }
    // A copy would hold the same pointer and free the block a second time.
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    char *p() { return p_; }
    // Uses the length measured before the scan, so a NUL written into the text by the scanner
    // shows up as a difference instead of shortening the result.
    std::string str() const { return std::string(p_, len_); }

private:
    std::size_t n_;
    char *p_;
    std::size_t len_ = 0;
};

std::string Scan(const std::string &s, bool bMarkersOnly)
{
    // The scanner rewrites its text in place, so it works on a private copy and the caller's
    // string stays as it was.
    Text t(s);
    VukScanSqlText(t.p(), bMarkersOnly);
    return t.str();
}

// ---- the model ----------------------------------------------------------------------------

struct Model {
    // Rewritten while it is scanned. Every edit keeps the length, so indices taken earlier stay
    // valid.
    std::string s;
    struct Esc {
        std::size_t open, end;
    };
    // The escapes whose dashes were turned into tildes, kept so that scan() can put the dashes
    // back.
    std::vector<Esc> escapes;

    // Gives NUL past the end, like the terminator of the real text, so lookahead such as at(i + 1)
    // needs no check of its own.
    char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
    // strchr also finds the terminating NUL, so without the first test the end of the text would
    // count as white space and the loops that skip blanks would not stop there.
    static bool white(char c) { return c && std::strchr(" \t\n\v\f\r", c); }
    // Narrower than white(): vertical tab and form feed do not end a word after a colon.
    static bool brk(char c) { return c && std::strchr(" \t\n\r", c); }
    // The cast is needed because isalnum is undefined for negative char values.
    static bool name(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
    std::size_t quoteEnd(std::size_t i) const // past the closing quote, or npos
    {
        // Looks for the same quote character only. A doubled quote needs no special case: 'a''b'
        // is read as two literals side by side.
        const std::size_t q = s.find(s[i], i + 1);
        return q == std::string::npos ? q : q + 1;
    }
    std::size_t lineEnd(std::size_t i) const
    {
        const std::size_t q = s.find('\n', i);
        // The line feed belongs to the comment and is blanked along with it.
        return q == std::string::npos ? s.size() : q + 1;
    }
    std::size_t escape(std::size_t i) const // past the closing pair, or npos
    {
        const char c = at(i);
        // c is the character of the opening pair, and the closing pair must use the same one, so
        // --(* a *)-~ is no escape.
        if (at(i + 1) != c) return std::string::npos;
        std::size_t j = i + 2;
        while (white(at(j))) ++j;
        if (at(j++) != '(') return std::string::npos;
        while (white(at(j))) ++j;
        if (at(j++) != '*') return std::string::npos;
        while (j < s.size()) {
            // Literals are skipped whole, so a *)-- inside quotes does not close the escape. An
            // unclosed quote means there is no escape at all.
            if (s[j] == '\'' || s[j] == '"') {
                j = quoteEnd(j);
                if (j == std::string::npos) return j;
                continue;
            }
            // When no closing pair follows this star, the scan moves on by a single character, so
            // in --(**)-- the second star is still tried as the start of the end.
            if (s[j] == '*') {
                std::size_t k = j + 1;
                while (white(at(k))) ++k;
                if (at(k) == ')') {
                    ++k;
                    while (white(at(k))) ++k;
                    if (at(k) == c && at(k + 1) == c) return k + 2;
                }
            }
            ++j;
        }
        return std::string::npos;
    }
    // The next item from i: its start (npos at the end) and *end.
    std::size_t next(std::size_t i, std::size_t *end)
    {
        for (; i < s.size();) {
            const char c = s[i];
            // The comma expression sets *end first and then returns i.
            if (c == '?') return *end = i + 1, i;
            if (c == ':') {
                if (at(i + 1) == '"') {
                    // Without a closing quote only the colon is passed over; the quote is looked
                    // at next and, being unclosed too, is skipped as a plain character.
                    const std::size_t q = s.find('"', i + 2);
                    if (q != std::string::npos) return *end = q + 1, i;
                    ++i;
                    continue;
                }
                std::size_t j = i + 1;
                while (j < s.size() && name(s[j])) ++j;
                // A marker is a colon with a name, or a colon alone before a blank or the end. In
                // any other case, as in a::int or :=, everything up to the next blank is skipped,
                // so :=:y holds no marker.
                if (j > i + 1 || j == s.size() || brk(s[j])) return *end = j, i;
                while (j < s.size() && !brk(s[j])) ++j;
                i = j;
                continue;
            }
            if (c == '/' && at(i + 1) == '/') return *end = lineEnd(i + 2), i;
            if (c == '\'' || c == '"') {
                const std::size_t q = quoteEnd(i);
                if (q != std::string::npos) return *end = q, i;
                // An unclosed quote counts as one ordinary character, and markers after it are
                // still found.
                ++i;
                continue;
            }
            if (c == '/' && at(i + 1) == '*') {
                const std::size_t q = s.find("*/", i + 2);
                if (q != std::string::npos) return *end = q + 2, i;
                i += 2;
                continue;
            }
            if (c == '-' && at(i + 1) == '-') {
                const std::size_t q = escape(i);
                if (q != std::string::npos) {
                    // The tildes keep the closing dashes from being taken for a line comment
                    // later: x --(* :p *)-- y becomes x ~~(* :p *)~~ y. Scanning then goes on
                    // inside the escape, because its content is SQL.
                    s[i] = s[i + 1] = s[q - 2] = s[q - 1] = '~';
                    escapes.push_back({i, q});
                    i += 2;
                    continue;
                }
                // Dashes that open no complete escape start a comment that runs to the end of the
                // line.
                return *end = lineEnd(i + 2), i;
            }
            ++i;
        }
        *end = s.size();
        return std::string::npos;
    }
    std::string scan(bool bMarkersOnly)
    {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = 0;
            const std::size_t item = next(start, &end);
            // Writes as many blanks as it replaces, which keeps the length and all later offsets.
            auto blank = [&](std::size_t a, std::size_t b) { s.replace(a, b - a, b - a, ' '); };
            if (item == std::string::npos) {
                // The text after the last item holds no marker, so this mode blanks it as well.
                if (bMarkersOnly) blank(start, end);
                break;
            }
            const char c = s[item];
            const bool marker = c == '?' || c == ':', literal = c == '\'' || c == '"';
            // In markers-only mode a marker survives and everything before it is blanked; a
            // literal or comment is blanked up to its end. In normal mode :y becomes a question
            // mark and a blank, comments are blanked, and literals and question marks stay.
            if (bMarkersOnly) blank(start, marker ? item : end);
            else if (c == ':') s[item] = '?', blank(item + 1, end);
            else if (!marker && !literal) blank(item, end);
            start = end;
        }
        if (!bMarkersOnly)
            for (const Esc &e : escapes) {
                // The opening pair lies before anything blanked inside the escape, so it can be
                // restored without a check. The closing pair may have been blanked by a line
                // comment within the escape, as in --(* a // b *)--, and is restored only while
                // its tildes are still there.
                s[e.open] = s[e.open + 1] = '-';
                if (s[e.end - 2] == '~' && s[e.end - 1] == '~') s[e.end - 2] = s[e.end - 1] = '-';
            }
        return s;
    }
};

std::string ModelScan(const std::string &bytes, bool bMarkersOnly)
{
    Model m;
    // Cuts the bytes at the first NUL as the scanner does; when there is none, find gives npos and
    // the whole string is taken.
    m.s = bytes.substr(0, bytes.find('\0'));
    return m.scan(bMarkersOnly);
}

// ---- the engine's examples and edge cases --------------------------------------------------

struct ScanCase {
    const char *pszName;
    std::string text;
    std::string markers; // markers-only result
    std::string normal;  // normal result
};

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

class SqlScan : public testing::TestWithParam<ScanCase> {};

TEST_P(SqlScan, BothModes)
{
    const ScanCase &c = GetParam();
    // Scanning keeps the length, so an expected text of another length is a mistake in the case
    // itself and is reported before the scanner runs.
    ASSERT_EQ(c.markers.size(), c.text.size());
    ASSERT_EQ(c.normal.size(), c.text.size());
    EXPECT_EQ(Scan(c.text, true), c.markers);
    EXPECT_EQ(Scan(c.text, false), c.normal);
}

// The literal hides :x and the comment hides :z, so :y at offset 32 is the one marker. In normal
// mode 11 blanks follow the question mark: one for the y, one that was there, and nine for the
// comment.
const std::string kExample = "SELECT ':x', a FROM t WHERE b = :y -- c = :z";

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlScan,
    testing::Values(
        ScanCase{"LiteralMarkerAndComment", kExample, Blanks(32) + ":y" + Blanks(10),
                 "SELECT ':x', a FROM t WHERE b = ?" + Blanks(11)},
        ScanCase{"EscapeContentIsSql", "WHERE --(* x = :p *)-- AND", Blanks(15) + ":p" + Blanks(9),
                 "WHERE --(* x = ?  *)-- AND"},
        ScanCase{"EscapeWithBlanksAndLiteral", "-- ( *f(':q', :r) * ) --", Blanks(14) + ":r" + Blanks(8),
                 "-- ( *f(':q', ? ) * ) --"},
        ScanCase{"UnclosedQuotedNameAtTheEnd", "a = :\"abc", Blanks(9), "a = :\"abc"},
        ScanCase{"QuotedName", "b = :\"my name\" ", "    :\"my name\" ", "b = ?          "},
        ScanCase{"PositionalMarkers", "? , ?", "?   ?", "? , ?"},
        ScanCase{"LoneColons", "a : b :", "  :   :", "a ? b ?"},
        ScanCase{"DoubleColonAndAssignmentAreNoMarkers", "a::int x:=1 :=", Blanks(14), "a::int x:=1 :="},
        ScanCase{"ColonWordSkipsToTheBlank", ":=:y :z", "     :z", ":=:y ? "},
        ScanCase{"BlockComment", "/* :a */ :b", "         :b", "         ? "},
        ScanCase{"UnclosedBlockCommentLeavesTheRestSql", "/* :a", "   :a", "/* ? "},
        ScanCase{"UnclosedQuoteLeavesTheRestSql", "'abc :x", "     :x", "'abc ? "},
        ScanCase{"LineCommentsEndAtTheLineFeed", "// :a\n:b -- :c\n?", "      :b       ?", "      ?        ?"},
        ScanCase{"EmptyText", "", "", ""},
        ScanCase{"TildesInALiteralStayAsWritten", "'~~(* :x *)~~' :y", Blanks(15) + ":y",
                 "'~~(* :x *)~~' ? "},
        ScanCase{"LineCommentInsideAnEscapeEatsItsEnd", "--(* a // b *)--\n:c", Blanks(17) + ":c",
                 "--(* a" + Blanks(11) + "? "},
        ScanCase{"EscapeWithoutItsClosingPairIsAComment", "--(* :x *) - - :y", Blanks(17), Blanks(17)}),
    [](const auto &i) { return std::string(i.param.pszName); });

TEST(SqlItems, NextItemWalksTheExampleAndEndsOnTheNul)
{
    Text t(kExample);
    std::vector<std::string> items;
    bool bEscape = false;
    char *p = t.p(), *end = nullptr;
    // Each search starts at the end of the item before it. A null result means no item is left,
    // and end then points at the terminating NUL.
    while (char *item = VukNextSqlItem(p, &end, &bEscape)) {
        items.emplace_back(item, end);
        p = end;
    }
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(end, t.p() + kExample.size());
    EXPECT_FALSE(bEscape);
    EXPECT_EQ(items, (std::vector<std::string>{"':x'", ":y", "-- c = :z"}));

    Text u("a :\"abc");
    char *e2 = nullptr;
    EXPECT_EQ(VukNextSqlItem(u.p(), &e2, &bEscape), nullptr) << "the colon is no marker without its quote";
    // The text has 7 characters, so offset 7 is its NUL.
    EXPECT_EQ(e2, u.p() + 7);
}

TEST(SqlItems, EscapeIsMarkedAndItsContentScanned)
{
    Text t("x --(* :p *)-- y");
    char *end = nullptr;
    bool bEscape = false;
    char *item = VukNextSqlItem(t.p(), &end, &bEscape);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(bEscape);
    EXPECT_EQ(std::string(item, end), ":p");
    EXPECT_EQ(t.str(), "x ~~(* :p *)~~ y");
    // Offset 2 is the first tilde. The match must accept tildes as well as dashes, since the
    // scanner has already rewritten the text.
    EXPECT_NE(VukMatchEscape(t.p() + 2), nullptr) << "the marked escape is found again by its tildes";
}

TEST(SqlItems, MatchEscapeEdges)
{
    struct {
        const char *text;
        // Offset just past the closing pair. The first pair that closes counts: --(* a *)--(* b
        // *)-- ends at 11, not at 20.
        int end; // -1: none
    } cases[] = {
        {"--(**)--", 8},         {"--(* *)--x", 9},    {"-- ( * a * ) --", 15}, {"~~(* a *)~~", 11},
        {"--(* a *)-~", -1},     {"--(* a *)", -1},    {"--( a *)--", -1},      {"--(* '*)--' *)--", 16},
        {"--(* '*)-- ", -1},     {"-~(* a *)-~", -1},  {"--", -1},              {"-", -1},
        {"", -1},                {"--(* a *)--(* b *)--", 11},
    };
    for (const auto &c : cases) {
        Text t(c.text);
        const char *p = VukMatchEscape(static_cast<const char *>(t.p()));
        EXPECT_EQ(p ? int(p - t.p()) : -1, c.end) << c.text;
    }
    EXPECT_EQ(VukMatchEscape(static_cast<const char *>(nullptr)), nullptr);
}

TEST(SqlItems, NothingIsReadPastAnEmbeddedNul)
{
    // The bytes after the NUL would close the quote, the comment and the
    // escape; they are poisoned, and the text ends at the NUL.
    for (const std::string &s : {std::string("'abc\0'", 6), std::string("/* x\0*/", 7), std::string("--(* x\0*)--", 11),
                                 std::string(":\"n\0\"", 5), std::string("-\0-", 3), std::string("/\0/", 3)}) {
        // The strings above are built with explicit lengths, because a plain literal would be cut
        // at its NUL and leave nothing behind it to poison.
        for (bool b : {true, false}) {
            Text t(s);
            VukScanSqlText(t.p(), b);
            EXPECT_EQ(t.str(), ModelScan(s, b)) << s;
        }
    }
}

TEST(SqlItems, LongTextsKeepTheirLength)
{
    std::string s;
    // The longer piece ends with a line feed, so its comment does not swallow the piece that
    // follows.
    for (int i = 0; i < 20000; ++i) s += (i % 7 == 0) ? " :p" + std::to_string(i) : " 'a''b' /*c*/ ? -- d\n";
    const std::string m = Scan(s, true), n = Scan(s, false);
    ASSERT_EQ(m.size(), s.size());
    ASSERT_EQ(n.size(), s.size());
    EXPECT_EQ(m, ModelScan(s, true));
    EXPECT_EQ(n, ModelScan(s, false));
    // An unclosed quote at the start of a long text.
    const std::string u = "'" + std::string(100000, 'x') + " :z";
    EXPECT_EQ(Scan(u, true), std::string(u.size() - 2, ' ') + ":z");
}

// ---- random texts against the model -------------------------------------------------------

std::string RandomText(std::mt19937 &rng)
{
    static const char kAlphabet[] = "??::\"\"''//**--~~(( ))__  \t\n\rabx19=,;";
    // sizeof counts the terminating NUL, so the last usable index is sizeof - 2.
    std::uniform_int_distribution<int> len(0, 60), pick(0, int(sizeof kAlphabet) - 2), nul(0, 9);
    std::string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) s += kAlphabet[pick(rng)];
    // Escape openers and closers often, so that escapes really occur.
    static const char *const kPieces[] = {"--(*", "*)--", "-- ( * ", " * ) --", ":\"q r\"", "'it''s'"};
    std::uniform_int_distribution<int> piece(0, 5), where(0, int(s.size()));
    // Positions are drawn for the length before the first insertion; the text only grows, so they
    // stay valid.
    for (int k = nul(rng) % 6; k > 0; --k) s.insert(std::size_t(where(rng)), kPieces[piece(rng)]);
    // About one text in ten gets a NUL. The modulo is needed because where can give the old
    // length, which is one past the last character when no piece was inserted.
    if (nul(rng) == 0 && !s.empty()) s[std::size_t(where(rng)) % s.size()] = '\0';
    return s;
}

TEST(SqlModel, RandomTextsScanAsTheModelSays)
{
    std::mt19937 rng(35);
    int iEscapes = 0, iMarkers = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string s = RandomText(rng);
        const std::string text = s.substr(0, s.find('\0'));
        for (bool b : {true, false}) {
            Text t(s);
            VukScanSqlText(t.p(), b);
            const std::string got = t.str();
            ASSERT_EQ(got, ModelScan(s, b)) << "text [" << text << "] markers-only " << b;
            ASSERT_EQ(got.size(), text.size());
            if (b) {
                // Markers only: scanning again changes nothing.
                Text again(got);
                VukScanSqlText(again.p(), true);
                ASSERT_EQ(again.str(), got) << text;
                iMarkers += got.find_first_of("?:") != std::string::npos;
            }
        }
        // ModelScan returns only the text, so the model is run once more to see whether it
        // recorded an escape.
        Model m;
        m.s = text;
        m.scan(false);
        iEscapes += !m.escapes.empty();
    }
    // The generator reaches the interesting cases.
    EXPECT_GT(iEscapes, 1000);
    // These counts guard against a changed alphabet or piece list that would let the comparison
    // pass without exercising much. The standard leaves the algorithm of the distributions open,
    // so the counts can differ between libraries and the limits need some margin.
    EXPECT_GT(iMarkers, 10000);
}

} // namespace
