// Content-order word rules: the options block read back with every size
// rule enforced, the descriptor's tables and sorted noise words, and word
// splitting with each option (protect numbers, drop and conditional
// characters, minimum and maximum length, case, noise words).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "index/fts_options.h"
#include "index/fts_words.h"
#include "platform/byteorder.h"

namespace {

// Builds the options that the block tests format and then patch. Each field gets its own
// recognisable value and each of the four texts is non-empty, so a swapped or lost field shows up.
// The text lengths fix the block's layout: a longer or shorter string here moves the item offsets
// 20 and 43 and the total of 49 that the BlockCase list is written against, so change both
// together.
FTS_OPTIONS Options()
{
    FTS_OPTIONS o;
    o.ulFlags = FTS_OPT_KEEP_SCORE;
    o.ulMinWordLength = 2;
    o.ulMaxWordLength = 20;
    o.strDelimiters = " ,";
    o.strNoise = "the a";
    o.strDrop = "'";
    o.strConditional = ".";
    return o;
}

TEST(FtsOptionsBlock, FormattedBlockReadsBack)
{
    const FTS_OPTIONS o = Options();
    const std::vector<std::uint8_t> v = FtsFormatOptionsBlock(o);
    FTS_OPTIONS r;
    // Stops the test on a failed parse, since the field checks below mean nothing unless r was
    // filled.
    ASSERT_EQ(FtsParseOptionsBlock(v.data(), std::uint32_t(v.size()), &r), 0u);
    // Options() sets no version, so this checks the one a block carries when the caller names
    // none.
    EXPECT_EQ(r.ulVersion, 1u);
    EXPECT_EQ(r.ulFlags, o.ulFlags);
    EXPECT_EQ(r.ulMinWordLength, 2u);
    EXPECT_EQ(r.ulMaxWordLength, 20u);
    EXPECT_EQ(r.strDelimiters, " ,");
    EXPECT_EQ(r.strNoise, "the a");
    EXPECT_EQ(r.strDrop, "'");
    EXPECT_EQ(r.strConditional, ".");
    // A block of empty texts is padded to the 40-byte minimum.
    const std::vector<std::uint8_t> e = FtsFormatOptionsBlock(FTS_OPTIONS{});
    EXPECT_EQ(e.size(), FTS_BLOCK_MIN);
    EXPECT_EQ(FtsParseOptionsBlock(e.data(), std::uint32_t(e.size()), &r), 0u);
}

// A block whose fields are patched one at a time.
struct BlockCase {
    const char *name;
    std::uint32_t ulOffset;   // field to patch
    std::uint32_t ulValue;
    // 0 means that the patched block must still parse.
    INTERNAL_ERROR expected;
};
// Lets GoogleTest print a failing case by its name instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &o, const BlockCase &c) { return o << c.name; }

class FtsOptionsBlockFields : public ::testing::TestWithParam<BlockCase> {};

// Formats a valid block, overwrites one 32-bit field and parses the result, so a refusal can come
// only from that field. The total may disagree with the items in both directions: 45 cuts into the
// last item, which starts at 43 and ends at 49, while 60 leaves 11 bytes that belong to no item.
TEST_P(FtsOptionsBlockFields, EachSizeRuleIsChecked)
{
    const BlockCase &c = GetParam();
    std::vector<std::uint8_t> v = FtsFormatOptionsBlock(Options());
    v.resize(FTS_BLOCK_MAX + 8, 0);   // room behind the block, so that only the rule can refuse
    // The offset may be a header field or the length in front of an item. Writing 2 over the 3 at
    // offset 20 makes the first item end on its ',' instead of on its zero byte, which must be
    // refused.
    plat::PutU32(v.data() + c.ulOffset, c.ulValue);
    FTS_OPTIONS r;
    EXPECT_EQ(FtsParseOptionsBlock(v.data(), std::uint32_t(v.size()), &r), c.expected) << c.name;
}

// Offsets of the formatted Options() block: texts at 20 (delims " ," L=3),
// 27 (noise "the a" L=6), 37 (drop L=2), 43 (cond L=2); total 49.
INSTANTIATE_TEST_SUITE_P(
    Rules, FtsOptionsBlockFields,
    ::testing::Values(BlockCase{"version 1", FTS_OFS_VERSION, 1, 0}, BlockCase{"version 0", FTS_OFS_VERSION, 0, 0},
                      BlockCase{"version 2", FTS_OFS_VERSION, 2, FTS_ERR_VERSION},
                      BlockCase{"total 39", FTS_OFS_LENGTH, 39, FTS_ERR_CORRUPT},
                      BlockCase{"total 100001", FTS_OFS_LENGTH, 100001, FTS_ERR_CORRUPT},
                      BlockCase{"total longer than items", FTS_OFS_LENGTH, 60, FTS_ERR_CORRUPT},
                      BlockCase{"total shorter than items", FTS_OFS_LENGTH, 45, FTS_ERR_CORRUPT},
                      BlockCase{"item runs past the end", 20, 0xFFFFFFF0u, FTS_ERR_CORRUPT},
                      BlockCase{"item of length 0", 43, 0, FTS_ERR_CORRUPT},
                      BlockCase{"item without its zero", 20, 2, FTS_ERR_CORRUPT}),
    [](const auto &i) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's test name, so
        // "version 1" becomes "version_1". Names must still differ after this replacement, because
        // duplicates are rejected.
        std::string s = i.param.name;
        // The cast matters because isalnum is undefined for a negative char.
        for (char &ch : s) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(FtsOptionsBlock, ShortBufferIsCorruptNotARead)
{
    const std::vector<std::uint8_t> v = FtsFormatOptionsBlock(Options());
    FTS_OPTIONS r;
    // The block claims more than the caller could read.
    EXPECT_EQ(FtsParseOptionsBlock(v.data(), std::uint32_t(v.size() - 1), &r), FTS_ERR_CORRUPT);
    // The items start at offset 20, so 19 bytes cannot hold even the fixed fields before them.
    EXPECT_EQ(FtsParseOptionsBlock(v.data(), 19, &r), FTS_ERR_CORRUPT);
    EXPECT_EQ(FtsParseOptionsBlock(nullptr, 0, &r), FTS_ERR_CORRUPT);
}

TEST(FtsOptionsBlock, RequestFlagsAreOneBitHigher)
{
    EXPECT_EQ(FtsFlagsFromRequest(0x100), FTS_OPT_CASE);
    EXPECT_EQ(FtsFlagsFromRequest(0x80), FTS_OPT_NOT_MAINTAINED);
    EXPECT_EQ(FtsFlagsFromRequest(0x200), FTS_OPT_KEEP_SCORE);
    EXPECT_EQ(FtsFlagsFromRequest(0x400), FTS_OPT_PROTECT_NUMBERS);
    // Request bits without a stored option are dropped, not passed on.
    EXPECT_EQ(FtsFlagsFromRequest(0x40 | 0x01), 0u);
}

TEST(FtsDescriptor, TablesAndDefaults)
{
    // ulMin and the other unset arguments keep their defaults, which this test relies on being
    // accepted.
    FTS_DESCRIPTOR_ARGS a;
    a.ulMax = 10;
    a.pszDelimiters = "\n ";
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    // Line feed brings carriage return with it; NUL always ends a word.
    EXPECT_EQ(d.aucDelimiter[0x0D], 1);
    EXPECT_EQ(d.aucDelimiter[0], 1);
    EXPECT_EQ(d.aucDelimiter[0x61], 0);
    // An empty delimiter list and a null one are both refused.
    a.pszDelimiters = "";
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), FTS_ERR_INTERNAL);
    a.pszDelimiters = nullptr;
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), FTS_ERR_INTERNAL);
    // d still held "\n " from the successful call above, so this shows that a refused call does
    // not leave the earlier delimiters behind.
    EXPECT_TRUE(d.strDelimiters.empty());
}

struct NoiseCase {
    std::uint32_t ulMin;
    bool bCase;
    std::vector<std::string> expected;
};
std::ostream &operator<<(std::ostream &o, const NoiseCase &c) { return o << "min " << c.ulMin << (c.bCase ? " case" : ""); }

class FtsNoiseWords : public ::testing::TestWithParam<NoiseCase> {};

// The input has a double blank and a tab between words, and neither may yield an empty noise word.
// The comparison is of whole vectors, so the order counts too.
TEST_P(FtsNoiseWords, SplitOnWhiteSpaceSortedAndShortOnesDropped)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = GetParam().ulMin;
    a.ulMax = 30;
    a.pszDelimiters = " ,";
    a.pszNoise = "The  a\tAN";
    a.bCaseSensitive = GetParam().bCase;
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    EXPECT_EQ(d.vNoiseWords, GetParam().expected);
}

// Without case the words are lowered before sorting, giving a, an, the; a minimum of 3 leaves only
// "the". With case they keep their letters and sort by byte value, where upper case comes first:
// AN, The, a.
INSTANTIATE_TEST_SUITE_P(Lists, FtsNoiseWords,
                         ::testing::Values(NoiseCase{1, false, {"a", "an", "the"}}, NoiseCase{3, false, {"the"}},
                                           NoiseCase{1, true, {"AN", "The", "a"}}));

// One split: descriptor options, the text, the words expected.
struct SplitCase {
    const char *name;
    const char *delimiters;
    std::uint32_t ulMin;
    std::uint32_t ulMax;
    bool bProtect;
    bool bCase;
    const char *drop;
    const char *conditional;
    const char *noise;
    const char *text;
    std::vector<std::string> words;
    // Stands last with a default so that the cases can leave it out; uncut splitting has its own
    // test, UncutWordsKeepTheirLength.
    bool bCut = true;
};
// The split cases are instantiated without a name generator, so GoogleTest numbers them and this
// printed name is what identifies a failure.
std::ostream &operator<<(std::ostream &o, const SplitCase &c) { return o << c.name; }

class FtsSplit : public ::testing::TestWithParam<SplitCase> {};

// Runs one text through one set of rules. The cases also pin the order of the rules: the minimum
// applies to what is left after stripping and dropping, so with a minimum of 5 "don't" shrinks to
// the four letters "dont" and is left out. With numbers protected, "2.5" stays whole, but "a,1"
// splits because only one side of the ',' is a digit.
TEST_P(FtsSplit, Words)
{
    const SplitCase &c = GetParam();
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = c.ulMin;
    a.ulMax = c.ulMax;
    a.pszDelimiters = c.delimiters;
    a.pszDrop = c.drop;
    a.pszConditional = c.conditional;
    a.pszNoise = c.noise;
    a.bProtectNumbers = c.bProtect;
    a.bCaseSensitive = c.bCase;
    a.ucAnsi = 1;
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    FTS_WORDLIST l;
    ASSERT_EQ(FtsSetText(c.text, std::uint32_t(std::strlen(c.text)), &l), 0u);
    ASSERT_EQ(FtsSplitWords(c.bCut, true, true, d, &l), 0u);
    // Copies the words into strings so that they compare with the expected list by content and
    // print readably on failure.
    std::vector<std::string> got(l.vWords.begin(), l.vWords.end());
    EXPECT_EQ(got, c.words) << c.name;
    // Every word is zero-terminated in the list's buffer.
    for (std::string_view w : l.vWords) EXPECT_EQ(w.data()[w.size()], '\0') << c.name;
}

// Has to outlive the cases, because SplitCase keeps only the pointer from c_str(). Its 30 letters
// exceed the maximum of 20 used there.
const std::string k30(30, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, FtsSplit,
    ::testing::Values(
        SplitCase{"protect numbers keeps 1,000", " ,", 1, 20, true, false, "", "", "", "1,000 apples", {"1,000", "apples"}},
        SplitCase{"without protect 1 and 000", " ,", 1, 20, false, false, "", "", "", "1,000 apples", {"1", "000", "apples"}},
        SplitCase{"protect needs digits on both sides", " ,.", 1, 20, true, false, "", "", "", "a,1 1. 2.5", {"a", "1", "1", "2.5"}},
        SplitCase{"conditional stripped at the end", " ", 3, 20, false, false, "", ".", "", "end.", {"end"}},
        SplitCase{"stripping makes it too short", " ", 3, 20, false, false, "", ".", "", "ab.", {}},
        SplitCase{"conditional at both ends", " ", 1, 20, false, false, "", "(-)", "", "(-word-) -", {"word"}},
        SplitCase{"drop character inside", " ", 1, 20, false, false, "'", "", "", "don't", {"dont"}},
        SplitCase{"dropping may make a word too short", " ", 5, 20, false, false, "'", "", "", "i'm don't", {}},
        SplitCase{"cut to the maximum", " ", 1, 20, false, false, "", "", "", k30.c_str(), {std::string(20, 'x')}},
        SplitCase{"lower case unless case sensitive", " ", 1, 20, false, false, "", "", "", "Red RED red", {"red", "red", "red"}},
        SplitCase{"case sensitive keeps case", " ", 1, 20, false, true, "", "", "", "Red RED", {"Red", "RED"}},
        SplitCase{"noise words skipped in any case", " ", 1, 20, false, false, "", "", "the a", "The cat a DOG", {"cat", "dog"}},
        SplitCase{"minimum length", " ", 3, 20, false, false, "", "", "", "a an ant ants", {"ant", "ants"}},
        SplitCase{"line feed brings carriage return", "\n", 1, 20, false, false, "", "", "", "one\r\ntwo", {"one", "two"}},
        SplitCase{"NUL inside the text ends a word", " ", 1, 20, false, false, "", "", "", "ab", {"ab"}},
        SplitCase{"only delimiters", " ,", 1, 20, false, false, "", "", "", " , ,, ", {}},
        SplitCase{"built-in rules", "\x08\x09\x0A\x0B\x0C\x0D ", 1, 20, false, false, "'\"`", ",.?!;:@#$%^&()-_", "",
                  "Hello, world! It's (really) 3.5-fold\tnew_", {"hello", "world", "its", "really", "3.5-fold", "new"}},
        SplitCase{"conditional characters repeat at each end", " ", 3, 20, false, false, "", "()", "", "((abc)) (ab)",
                  {"abc"}},
        SplitCase{"drop inside, conditional at the ends", " ", 1, 20, false, false, "'", ".", "", "'rock'n'roll'.",
                  {"rocknroll"}}));

// Blank-delimited words, no other rule.
FTS_DESCRIPTOR Plain(std::uint32_t ulMax)
{
    FTS_DESCRIPTOR_ARGS a;
    a.ulMax = ulMax;
    a.pszDelimiters = " ";
    FTS_DESCRIPTOR d;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    return d;
}

TEST(FtsSplit, UncutWordsKeepTheirLength)
{
    const FTS_DESCRIPTOR d = Plain(4);
    FTS_WORDLIST l;
    FtsSetText("abcdefg hi", 10, &l);
    // With cutting off, the maximum of 4 does not shorten the 7-letter word, and the count of 2
    // shows that its tail does not become a word of its own.
    ASSERT_EQ(FtsSplitWords(false, true, true, d, &l), 0u);
    ASSERT_EQ(l.vWords.size(), 2u);
    EXPECT_EQ(l.vWords[0], "abcdefg");
    // The same text again, cut.
    FtsSetText("abcdefg hi", 10, &l);
    // The text was set afresh above because the list already carried the result of the first
    // split. Now "abcdefg" is cut to its first four letters.
    ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    EXPECT_EQ(l.vWords[0], "abcd");
}

TEST(FtsSplit, EmbeddedNulIsADelimiter)
{
    const FTS_DESCRIPTOR d = Plain(10);
    const char text[] = {'a', 'b', 0, 'c', 'd'};
    FTS_WORDLIST l;
    // The length is given outright, since strlen would stop at the NUL and never reach "cd".
    FtsSetText(text, 5, &l);
    ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    ASSERT_EQ(l.vWords.size(), 2u);
    EXPECT_EQ(l.vWords[1], "cd");
}

TEST(FtsSplit, RunsCountEqualWordsOnce)
{
    const FTS_DESCRIPTOR d = Plain(10);
    FTS_WORDLIST l;
    FtsSetText("red blue red green red", 22, &l);
    ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    // Five words fold into three runs, ordered by word and not by place in the text: "red" comes
    // first in the text but last here, with its three scattered occurrences counted together.
    const std::vector<FTS_WORD_RUN> r = FtsWordRuns(l, 0);
    // Must stop the test on a wrong size, as the lines below index up to r[2].
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].sv, "blue");
    EXPECT_EQ(r[1].sv, "green");
    EXPECT_EQ(r[2].sv, "red");
    EXPECT_EQ(r[2].ulCount, 3u);
}

} // namespace
