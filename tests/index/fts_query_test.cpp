// Full-text conditions: every operator and its precedence as the tree the
// parser builds, each condition error, wildcards, phrases and NEAR
// distances matched against texts, the optimizer tests, the text and key
// scores, and the evaluation from an order's keys checked against a brute
// force match of the same texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "index/fts_query.h"

namespace {

// The default noise list drops a bare "a" or "the" from a condition, which is why the tables below
// use terms such as a1 and b1. A test that needs other limits or no noise words passes its own
// values.
FTS_DESCRIPTOR Descriptor(std::uint32_t ulMin = 1, std::uint32_t ulMax = 20, const char *noise = "the a")
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = ulMin;
    a.ulMax = ulMax;
    a.pszDelimiters = " ,";
    a.pszNoise = noise;
    a.pszConditional = ".";
    FTS_DESCRIPTOR d;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

// The tree in prefix form: (and x y), (or x y), (not x), (near8 x y), the
// term's words joined by '_' with the wildcard marks, [copy] on copies.
std::string Show(const FTS_QUERY &q, std::int32_t n)
{
    const FTS_NODE &x = q.Node(n);
    // n is a node number within q, and the children are followed by number too. A NOT has its one
    // child in lOperand, so lRight is not read for it.
    switch (x.lKind) {
    case FTS_AND: return "(and " + Show(q, x.lOperand) + " " + Show(q, x.lRight) + ")";
    case FTS_OR: return "(or " + Show(q, x.lOperand) + " " + Show(q, x.lRight) + ")";
    case FTS_NOT: return "(not " + Show(q, x.lOperand) + ")";
    case FTS_NEAR:
        return "(near" + std::to_string(x.ulDistance) + " " + Show(q, x.lOperand) + " " + Show(q, x.lRight) + ")";
    case FTS_TERM: {
        std::string s;
        // A phrase is one term of several words: "big red" prints as big_red, which keeps it apart
        // from two words under an AND, printed as (and big red).
        for (const std::string &w : x.vWords) s += (s.empty() ? "" : "_") + w;
        // An infix term passes both this test and the next, so the word ppl comes out as *ppl*,
        // while a suffix term gets the leading star alone and a prefix term the trailing one.
        if (x.lWild == FTS_WILD_SUFFIX || x.lWild == FTS_WILD_INFIX) s = "*" + s;
        if (x.lWild == FTS_WILD_PREFIX || x.lWild == FTS_WILD_INFIX) s += "*";
        return s;
    }
    // No expected tree holds a question mark, so a node of another kind makes the comparison fail
    // instead of passing unnoticed.
    default: return "?";
    }
}

// One row of the grammar table. A row with a tree expects success and its error is not looked at;
// a row with a null tree expects exactly the error given.
struct ParseCase {
    const char *condition;
    const char *tree;         // null: an error
    INTERNAL_ERROR error = 0;
};
// GoogleTest prints a parameter through this operator when a case is listed or fails. It has to
// stay in the namespace of the type to be found.
std::ostream &operator<<(std::ostream &o, const ParseCase &c) { return o << c.condition; }

class FtsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FtsParse, Tree)
{
    const ParseCase &c = GetParam();
    const FTS_DESCRIPTOR d = Descriptor();
    FTS_QUERY q;
    const INTERNAL_ERROR e = FtsParseQuery(d, c.condition, true, &q, 0);
    // A failed parse must also leave the query without nodes, so a caller cannot walk a half-built
    // tree. The return keeps the comparison below from reading a root that does not exist.
    if (!c.tree) {
        EXPECT_EQ(e, c.error) << c.condition;
        EXPECT_TRUE(q.vNodes.empty());
        return;
    }
    // This has to be an ASSERT: Show starts from lRoot, which names a node only after a successful
    // parse.
    ASSERT_EQ(e, 0u) << c.condition;
    EXPECT_EQ(Show(q, q.lRoot), c.tree) << c.condition;
}

// From loosest to tightest the operators are OR, AND, NOT, NEAR, and two terms side by side are an
// AND. Chains group to the right. A parenthesis after NEAR is read as its distance even with a
// blank between, so a grouped right operand needs "near() (" in front; "near (banana" is a
// distance error. In a chain each pair must be near: a1 near b1 near c1 becomes b1 with c1, b1
// with a1 and c1 with a1.
INSTANTIATE_TEST_SUITE_P(
    Grammar, FtsParse,
    ::testing::Values(
        ParseCase{"apple banana", "(and apple banana)"},
        ParseCase{"apple or banana cherry", "(or apple (and banana cherry))"},
        ParseCase{"not apple banana", "(and (not apple) banana)"},
        ParseCase{"apple AND banana Or cherry", "(or (and apple banana) cherry)"},
        ParseCase{"a1 or b1 or c1", "(or a1 (or b1 c1))"},
        ParseCase{"a1 and b1 and c1", "(and a1 (and b1 c1))"},
        ParseCase{"apple not banana", "(and apple (not banana))"},
        ParseCase{"(apple or banana) cherry", "(and (or apple banana) cherry)"},
        ParseCase{"apple(banana)", "(and apple banana)"},
        ParseCase{"not apple near banana", "(not (near8 apple banana))"},
        ParseCase{"apple near banana", "(near8 apple banana)"},
        ParseCase{"apple near(3) banana", "(near3 apple banana)"},
        ParseCase{"apple NEAR() banana", "(near8 apple banana)"},
        ParseCase{"\"big red\" near dog", "(near8 big_red dog)"},
        ParseCase{"\"say \"\"hi\"\"\"", "say_\"hi\""},
        ParseCase{"app* *ple *ppl*", "(and app* (and *ple *ppl*))"},
        ParseCase{"Apple.", "apple"},
        // Noise words and empty terms leave their operators.
        ParseCase{"the apple", "apple"},
        ParseCase{"apple or the", "apple"},
        ParseCase{"apple near *", "apple"},
        ParseCase{"not the apple", "apple"},
        // NEAR over operators is distributed until every NEAR joins two terms.
        ParseCase{"(a1 or b1) near c1", "(or (near8 a1 c1) (near8 b1 c1))"},
        ParseCase{"c1 near() (a1 and b1)", "(and (near8 a1 c1) (near8 b1 c1))"},
        ParseCase{"a1 near b1 near c1", "(and (near8 b1 c1) (and (near8 b1 a1) (near8 c1 a1)))"},
        ParseCase{"(a1 and b1) near c1", "(and (near8 a1 c1) (near8 b1 c1))"},
        ParseCase{"c1 near() (a1 or b1)", "(or (near8 a1 c1) (near8 b1 c1))"},
        // An OR is distributed before an AND, wherever they stand.
        ParseCase{"(a1 and b1) near(2) (c1 or d1)",
                  "(or (and (near2 a1 c1) (near2 b1 c1)) (and (near2 a1 d1) (near2 b1 d1)))"},
        // Keywords are whole unquoted tokens; white space is 0x09..0x0D and blank.
        ParseCase{"andy or orchid", "(or andy orchid)"},
        ParseCase{"\"near\" notes", "(and near notes)"},
        ParseCase{"apple\tbanana\ncherry", "(and apple (and banana cherry))"},
        ParseCase{"apple near( 3 ) banana", "(near3 apple banana)"},
        ParseCase{"apple or not banana", "(or apple (not banana))"},
        // Errors.
        ParseCase{"the a", nullptr, FTS_ERR_NO_WORDS},
        ParseCase{"", nullptr, FTS_ERR_NO_WORDS},
        ParseCase{"  \t", nullptr, FTS_ERR_NO_WORDS},
        ParseCase{"(apple", nullptr, FTS_ERR_PAREN},
        ParseCase{"apple)", nullptr, FTS_ERR_INVALID},
        ParseCase{"\"apple", nullptr, FTS_ERR_PHRASE},
        ParseCase{"apple and", nullptr, FTS_ERR_MISSING},
        ParseCase{"or apple", nullptr, FTS_ERR_MISSING},
        ParseCase{"not not apple", nullptr, FTS_ERR_MISSING},
        ParseCase{"apple near(0) banana", nullptr, FTS_ERR_NEAR_DISTANCE},
        ParseCase{"apple near(x) banana", nullptr, FTS_ERR_NEAR_DISTANCE},
        ParseCase{"apple near(-2) banana", nullptr, FTS_ERR_NEAR_DISTANCE},
        ParseCase{"apple near(3 banana", nullptr, FTS_ERR_PAREN},
        ParseCase{"apple near(3 and banana", nullptr, FTS_ERR_NEAR_DISTANCE},
        ParseCase{"apple near not banana", nullptr, FTS_ERR_MISSING},
        ParseCase{"(not apple) near banana", nullptr, FTS_ERR_NEAR_OPERAND},
        ParseCase{"apple near (banana or not cherry)", nullptr, FTS_ERR_NEAR_DISTANCE},
        ParseCase{"apple near() (banana or (not cherry))", nullptr, FTS_ERR_NEAR_OPERAND}));

TEST(FtsParse, NoConditionIsInternal)
{
    FTS_QUERY q;
    // A null condition is an error of the caller and differs from an empty one, which the table
    // above expects to be reported as having no words.
    EXPECT_EQ(FtsParseQuery(Descriptor(), nullptr, true, &q, 0), FTS_ERR_INTERNAL);
}

TEST(FtsParse, DeepNestingAndGrowthAreBounded)
{
    const FTS_DESCRIPTOR d = Descriptor();
    FTS_QUERY q;
    // The parentheses balance, 5000 on each side of one word, so nothing but the depth can make
    // this condition invalid.
    std::string deep(5000, '(');
    deep += "apple" + std::string(5000, ')');
    EXPECT_EQ(FtsParseQuery(d, deep.c_str(), true, &q, 0), FTS_ERR_INVALID);
    // A NEAR chain of ORs multiplies the tree; it stops at the node bound.
    std::string grow;
    // Twelve groups of three words, (w0a or w0b or w0c) and so on, allow 3^12 = 531441 ways to
    // take one word from each. The empty parentheses after NEAR keep the next group from being
    // read as a distance.
    for (int i = 0; i < 12; ++i) grow += (i ? " near() " : "") + std::string("(w") + std::to_string(i) + "a or w" +
                                         std::to_string(i) + "b or w" + std::to_string(i) + "c)";
    // The bound shows up as a memory error, not as an invalid condition: the text itself follows
    // the grammar.
    EXPECT_EQ(FtsParseQuery(d, grow.c_str(), true, &q, 0), FTS_ERR_MEMORY);
}

// One row of the matching table. It keeps plain pointers, so a text built at run time must live as
// long as the tests do; k7 and k8 do, being at namespace scope.
struct MatchCase {
    const char *condition;
    const char *text;
    bool matched;
};
std::ostream &operator<<(std::ostream &o, const MatchCase &c) { return o << c.condition << " / " << c.text; }

class FtsMatch : public ::testing::TestWithParam<MatchCase> {};

// Takes the whole path of a match: the condition is parsed, the text is cut into words under the
// same descriptor, and the word list is then matched against the tree. With different rules on the
// two sides, words that should agree could be cut or folded differently.
TEST_P(FtsMatch, AgainstText)
{
    const MatchCase &c = GetParam();
    const FTS_DESCRIPTOR d = Descriptor();
    FTS_QUERY q;
    ASSERT_EQ(FtsParseQuery(d, c.condition, true, &q, 0), 0u) << c.condition;
    FTS_WORDLIST l;
    FtsSetText(c.text, std::uint32_t(std::strlen(c.text)), &l);
    ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    // Starts as the wrong answer, so a matcher that returns success without storing a result fails
    // the row.
    bool m = !c.matched;
    ASSERT_EQ(FtsMatchText(l, q, &m), 0u);
    EXPECT_EQ(m, c.matched) << c.condition << " / " << c.text;
}

// Seven and eight words between dog and a later "big red".
const std::string k7 = "dog w1 w2 w3 w4 w5 w6 w7 big red";
// With dog as word 1, big is word 9 in k7 and word 10 here. The distances are 8 and 9, so the
// default NEAR distance of 8 accepts the first and refuses the second. The phrase is measured from
// its nearer end; red is one word further off.
const std::string k8 = "dog w1 w2 w3 w4 w5 w6 w7 w8 big red";

// A distance is the difference of word positions, in either direction: "cat dog" is 1 and "cat x
// dog" is 2. A term near itself needs two occurrences, so "cat" alone does not match cat near cat.
// In "a1 b1 x c1" the neighbours are at most 2 apart, but a1 and c1 are 3 apart, which fails
// near(2). With an OR, one alternative close enough will do: in "x1 q z1 y1" x1 is too far and y1
// is not.
INSTANTIATE_TEST_SUITE_P(
    Texts, FtsMatch,
    ::testing::Values(
        MatchCase{"apple", "an Apple pie", true}, MatchCase{"apple", "apples", false},
        MatchCase{"app*", "apple", true}, MatchCase{"*ple", "apple", true}, MatchCase{"*ppl*", "apple", true},
        MatchCase{"*ppl", "apple", false}, MatchCase{"ppl*", "apple", false},
        MatchCase{"apple banana", "banana and apple", true}, MatchCase{"apple banana", "apple only", false},
        MatchCase{"apple or banana", "banana", true}, MatchCase{"not apple", "banana", true},
        MatchCase{"not apple", "apple", false}, MatchCase{"apple not banana", "apple cherry", true},
        MatchCase{"\"big red\"", "the big red dog", true}, MatchCase{"\"big red\"", "red big", false},
        MatchCase{"\"big red\" near dog", "the big red dog", true},
        MatchCase{"\"big red\" near dog", k7.c_str(), true}, MatchCase{"\"big red\" near dog", k8.c_str(), false},
        MatchCase{"cat near(1) dog", "cat dog", true}, MatchCase{"cat near(1) dog", "cat x dog", false},
        MatchCase{"cat near(2) dog", "dog x cat", true}, MatchCase{"cat near cat", "cat", false},
        MatchCase{"cat near cat", "cat cat", true},
        MatchCase{"a1 near(1) b1 near(1) c1", "a1 b1 c1", false},   // a1 and c1 are two apart
        MatchCase{"a1 near(2) b1 near(2) c1", "a1 b1 c1", true},
        MatchCase{"a1 near(2) b1 near(2) c1", "a1 b1 x c1", false},
        MatchCase{"(x1 or y1) near(1) z1", "y1 z1", true}, MatchCase{"(x1 or y1) near(1) z1", "x1 q z1 y1", true},
        MatchCase{"(x1 or y1) near(1) z1", "x1 q z1 q y1", false}));

// A wildcard term the word rules cut into two words ('-' is a delimiter
// here) is refused when the condition is parsed, wherever its wildcards are
// and wherever it stands; without a wildcard the two words are a phrase.
TEST(FtsParseWildcard, ATermOfTwoWordsIsAnInvalidCondition)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMax = 20;
    // Unlike the shared descriptor, this one makes '-' a delimiter, so ab-cd is cut into ab and
    // cd.
    a.pszDelimiters = " -";
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    // The wildcard stands in front, behind and on both sides, and the term also appears under OR,
    // AND and NOT, so the refusal must not depend on which part of the tree is being built.
    for (const char *c : {"ab-cd*", "*ab-cd", "*ab-cd*", "xy or ab-cd*", "(xy and not *ab-cd) or zz"}) {
        FTS_QUERY q;
        EXPECT_EQ(FtsParseQuery(d, c, true, &q, 0), FTS_ERR_INVALID) << c;
        EXPECT_TRUE(q.vNodes.empty()) << c;
    }
    FTS_QUERY q;
    // The condition joins its words with '-' and the text with a blank. Both are delimiters here,
    // so the phrase still matches.
    ASSERT_EQ(FtsParseQuery(d, "ab-cd", true, &q, 0), 0u);
    FTS_WORDLIST l;
    FtsSetText("ab cd", 5, &l);
    FtsSplitWords(true, true, true, d, &l);
    bool m = false;
    EXPECT_EQ(FtsMatchText(l, q, &m), 0u);
    EXPECT_TRUE(m);
}

// One condition, the key length it is judged against, and the three expected answers. The answers
// are separate: a query can have a long term and still use the index.
struct OptimizerCase {
    const char *condition;
    std::uint32_t ulLength;
    bool bLong, bUses, bShort;
};
std::ostream &operator<<(std::ostream &o, const OptimizerCase &c) { return o << c.condition << " " << c.ulLength; }

class FtsOptimizer : public ::testing::TestWithParam<OptimizerCase> {};

TEST_P(FtsOptimizer, Tests)
{
    const OptimizerCase &c = GetParam();
    FTS_QUERY q;
    ASSERT_EQ(FtsParseQuery(Descriptor(), c.condition, true, &q, 0), 0u);
    EXPECT_EQ(FtsQueryHasLongTerm(q, c.ulLength), c.bLong) << c.condition;
    EXPECT_EQ(FtsQueryUsesIndex(q, c.ulLength), c.bUses) << c.condition;
    EXPECT_EQ(FtsQueryAllTermsShort(q, c.ulLength), c.bShort) << c.condition;
}

// A word is long once it fills the key: apple is long at length 5 but not at 10. A phrase or NEAR
// counts as long whatever its words, as keys hold no word positions and can give candidates at
// best. Under NOT such a term rules the index out: a record "red big" is a candidate for "big red"
// without matching it, so negating the candidates would lose a record that belongs in the result.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FtsOptimizer,
    ::testing::Values(OptimizerCase{"apple", 10, false, true, true}, OptimizerCase{"apple", 5, true, true, false},
                      OptimizerCase{"\"big red\"", 10, true, true, true},
                      OptimizerCase{"cat near dog", 10, true, true, true},
                      OptimizerCase{"cat not \"big red\"", 10, true, false, true},
                      OptimizerCase{"cat not dog", 10, false, true, true},
                      OptimizerCase{"cat not elephant", 8, true, false, true},
                      OptimizerCase{"*ple", 10, false, true, false},
                      OptimizerCase{"not *ple", 10, false, true, true}));

TEST(FtsScore, DistinctAndPlainTextScores)
{
    const FTS_DESCRIPTOR d = Descriptor();
    FTS_QUERY q;
    ASSERT_EQ(FtsParseQuery(d, "red", true, &q, 0), 0u);
    FTS_WORDLIST l;
    FtsSetText("red red blue", 12, &l);
    FtsSplitWords(true, true, true, d, &l);
    double s = 0;
    // Distinct scoring counts a term once however often it occurs, so the two reds give 1.
    ASSERT_EQ(FtsScoreCondition(q, l, true, &s), 0u);
    EXPECT_EQ(s, 1.0);
    // The query is untouched by distinct scoring: the same again.
    s = 0;
    ASSERT_EQ(FtsScoreCondition(q, l, true, &s), 0u);
    EXPECT_EQ(s, 1.0);
    // The score is added to what the caller passes in: 10 plus two occurrences of red is 12. This
    // is why s is set before each call.
    s = 10;
    ASSERT_EQ(FtsScoreCondition(q, l, false, &s), 0u);
    EXPECT_EQ(s, 12.0);

    // NOT adds nothing; copies made by the NEAR distribution are not scored.
    ASSERT_EQ(FtsParseQuery(d, "(red or blue) near(5) green not blue", true, &q, 0), 0u);
    // Distribution turns the NEAR into red with green or blue with green, so green stands in the
    // tree twice, once as a copy. Counting the copy would give 6 instead of 4. The text also holds
    // blue, so the condition as a whole is false for it; scoring does not depend on a match.
    FtsSetText("red green blue green", 20, &l);
    FtsSplitWords(true, true, true, d, &l);
    s = 0;
    ASSERT_EQ(FtsScoreCondition(q, l, false, &s), 0u);
    // red 1, blue 1, green twice for the one uncopied green term.
    EXPECT_EQ(s, 4.0);
}

// Keys of a content order in memory: (word padded to the key length, record, count).
class MemoryKeys final : public FTS_KEY_SOURCE {
public:
    explicit MemoryKeys(std::uint32_t kl) : kl_(kl) {}
    // Cuts or pads the word to the key length, as in an index with fixed-length keys. Adding the
    // same key and record again replaces the count, so the caller passes the total for the record.
    void Add(const std::string &w, std::uint32_t r, std::uint16_t c)
    {
        std::string k = w.substr(0, kl_);
        k.resize(kl_, ' ');
        keys_[{k, r}] = c;
    }
    std::uint32_t KeyLength() const override { return kl_; }
    std::uint8_t Pad() const override { return ' '; }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override
    {
        const int c = std::memcmp(a, b, n);
        // Reduces the result of memcmp to -1, 0 or 1. Bytes compare as unsigned, the order the map
        // gives its strings, so Compare and Scan agree on the order of keys.
        return c < 0 ? -1 : c > 0;
    }
    // Visits keys in ascending order, and records ascending within a key. A null start means from
    // the first key; otherwise keys whose first n bytes sort below the start are skipped. There is
    // no upper end: the visitor stops the walk by returning false once it is past the keys it
    // wants.
    INTERNAL_ERROR Scan(const std::uint8_t *from, std::uint32_t n, const VISIT &fn) override
    {
        ++scans;
        for (const auto &[k, c] : keys_) {
            if (from && std::memcmp(k.first.data(), from, n) < 0) continue;
            if (!fn(reinterpret_cast<const std::uint8_t *>(k.first.data()), k.second, c)) break;
        }
        return 0;
    }
    int scans = 0;

private:
    std::uint32_t kl_;
    std::map<std::pair<std::string, std::uint32_t>, std::uint16_t> keys_;
};

TEST(FtsKeys, WordScoresFromStoredCounts)
{
    MemoryKeys k(8);
    k.Add("red", 1, 2);
    k.Add("red", 2, 1);
    k.Add("reddish", 2, 1);
    k.Add("blue", 1, 0);   // an order without counts
    // Ten letters in a key of eight: it is stored as abcdefgh.
    k.Add("abcdefghij", 3, 1);
    std::uint32_t n = 0;
    // Record 0 asks for all records: 2 in record 1 and 1 in record 2. The match is exact, so
    // reddish adds nothing.
    ASSERT_EQ(FtsGetWordScore(k, 0, "red", true, &n), 0u);
    EXPECT_EQ(n, 3u);
    // Without the exact match the word is a prefix, so in record 2 red and reddish count 1 each.
    ASSERT_EQ(FtsGetWordScore(k, 2, "red", false, &n), 0u);
    EXPECT_EQ(n, 2u);
    // The stored count is 0, yet the key itself shows that the word occurs, so it scores 1.
    ASSERT_EQ(FtsGetWordScore(k, 1, "blue", true, &n), 0u);
    EXPECT_EQ(n, 1u);
    // Longer than the key: cut to it.
    ASSERT_EQ(FtsGetWordScore(k, 0, "abcdefghijk", true, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(FtsGetWordScore(k, 0, "", true, &n), FTS_ERR_INTERNAL);

    FTS_QUERY q;
    ASSERT_EQ(FtsParseQuery(Descriptor(), "red or red* not blue", true, &q, 0), 0u);
    double s = 0;
    ASSERT_EQ(FtsScoreQuery(k, 2, q, false, &s), 0u);
    EXPECT_EQ(s, 3.0);   // red 1, red* 2, blue under NOT nothing
    s = 0;
    // Distinct scoring caps each term at 1, so red* gives 1 although two keys of record 2 begin
    // with red.
    ASSERT_EQ(FtsScoreQuery(k, 2, q, true, &s), 0u);
    EXPECT_EQ(s, 2.0);
}

// Random texts over a small vocabulary: the records the evaluation from
// keys selects hold exactly the records a brute-force match selects, for
// conditions without phrases or NEAR (exact), and include them otherwise.
TEST(FtsKeys, EvaluationAgreesWithBruteForce)
{
    // The longest word the rules allow equals the key length of 8 used below, so no word loses
    // letters in its key and the comparison can be exact.
    const FTS_DESCRIPTOR d = Descriptor(1, 8, "");
    const std::vector<std::string> vocab = {"apple", "banana", "cherry", "date", "elder", "fig", "grape", "applepie"};
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    constexpr std::uint32_t kRecords = 300;
    // One more than the record count, so that a record's number is its index; slot 0 stays unused.
    std::vector<std::string> texts(kRecords + 1);
    MemoryKeys keys(8);
    for (std::uint32_t r = 1; r <= kRecords; ++r) {
        // From 0 to 5 words. An empty text leaves no key at all, yet a NOT must still select its
        // record, which tests that the complement is taken over the record count and not over the
        // keys seen.
        const int n = int(rng() % 6);
        for (int i = 0; i < n; ++i) texts[r] += vocab[rng() % vocab.size()] + " ";
        FTS_WORDLIST l;
        FtsSetText(texts[r].data(), std::uint32_t(texts[r].size()), &l);
        FtsSplitWords(true, true, true, d, &l);
        // A run stands for one distinct word of the text with its number of occurrences, so each
        // word and record pair is added once, with its full count.
        for (const FTS_WORD_RUN &w : FtsWordRuns(l, 0)) keys.Add(std::string(w.sv), r, std::uint16_t(w.ulCount));
    }
    const char *conds[] = {"apple",          "apple banana",      "apple or fig not grape", "app*",
                           "*pie",           "*erry*",            "not (date or elder)",    "\"apple banana\"",
                           "cherry near(2) fig", "(apple or banana) near date"};
    for (const char *c : conds) {
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(d, c, true, &q, 0), 0u) << c;
        FTS_RECORD_SET got;
        ASSERT_EQ(FtsEvalQuery(keys, q, kRecords, &got), 0u) << c;
        // No word in these conditions has 8 letters, so this is true just for the phrase and the
        // two NEAR conditions.
        const bool bCandidates = FtsQueryHasLongTerm(q, 8);
        for (std::uint32_t r = 1; r <= kRecords; ++r) {
            FTS_WORDLIST l;
            FtsSetText(texts[r].data(), std::uint32_t(texts[r].size()), &l);
            FtsSplitWords(true, true, true, d, &l);
            bool m = false;
            ASSERT_EQ(FtsMatchText(l, q, &m), 0u);
            // Candidates may include too much but must miss nothing. A text "banana apple" holds
            // both words of "apple banana" without being a match, so a record selected in excess
            // is let pass, while a match left out is a failure.
            if (bCandidates) {
                if (m) {
                    EXPECT_TRUE(got.Test(r)) << c << " record " << r;
                }
            } else {
                // Here the keys alone decide, so a record too many is as much an error as one
                // missing.
                EXPECT_EQ(got.Test(r), m) << c << " record " << r << ": " << texts[r];
            }
        }
    }
}

TEST(FtsKeys, NotCoversExactlyTheRecordCount)
{
    FTS_RECORD_SET s(130);
    s.Set(1);
    s.Set(64);
    s.Set(130);
    s.Set(131);   // past the count: ignored
    s.Not();
    const std::vector<std::uint32_t> v = s.Records();
    // Of the records 1 to 130 three were set, which leaves 127 after the complement.
    EXPECT_EQ(v.size(), 127u);
    // Records count from 1, so the complement must not bring in 0.
    EXPECT_FALSE(s.Test(0));
    EXPECT_FALSE(s.Test(64));
    EXPECT_TRUE(s.Test(129));
    // Neither the earlier Set nor the complement may reach past the count.
    EXPECT_FALSE(s.Test(131));
}

TEST(FtsKeys, WordLongerThanTheKeyIsInternal)
{
    MemoryKeys k(4);
    FTS_RECORD_SET s(4);
    // A scan refuses a word of 7 letters for a key of 4, where FtsGetWordScore cuts it to the key.
    // The caller has to shorten the word first.
    EXPECT_EQ(FtsWordScan(k, "toolong", FTS_FORM_WORD, &s), FTS_ERR_INTERNAL);
    // An empty word would be contained in each key, so it is refused instead of selecting all of
    // them.
    EXPECT_EQ(FtsWordScan(k, "", FTS_FORM_PART, &s), FTS_ERR_INTERNAL);
}

} // namespace
