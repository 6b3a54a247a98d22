// Case conversion and collation in the OEM and ANSI character sets, with the
// built-in tables and with a stamped-like collation.
#include <gtest/gtest.h>

#include <cstring>

#include "installer/collation_blocks.h"
#include "table/charset.h"

namespace {

// Answer that TestResolver gives: the set (0 for OEM, otherwise ANSI) and the lookup result. Calls
// without a charset argument, such as IntrnUpper and IntrnCompare, find their set through it, so a
// test switches sets by assigning these two.
std::uint8_t gucResolvedAnsi = 0;
INTRN_LOOKUP geResolved = INTRN_LOOKUP::Ok;

INTRN_LOOKUP TestResolver(std::uint8_t *pucAnsi)
{
    *pucAnsi = gucResolvedAnsi;
    return geResolved;
}

// Runs its tests once per set. SetUp makes the resolver agree with the parameter, so calls that
// look the set up and calls that are given it must answer alike.
class Charset : public ::testing::TestWithParam<std::uint8_t> {
protected:
    void SetUp() override
    {
        gucResolvedAnsi = GetParam();
        // CharsetFallback leaves this at BadHandle, so it is set again here instead of relying on
        // the order of the tests.
        geResolved = INTRN_LOOKUP::Ok;
        IntrnSetCurrentCharsetResolver(TestResolver);
    }
    void TearDown() override
    {
        IntrnSetCurrentCharsetResolver(nullptr);
        // The collation blocks are global. Without this refill a reversed order would reach later
        // tests, such as the table request test that expects identity weights.
        CollFillDefaultAnsi(gstAnsiCollation);
        CollFillDefaultOem(gstOemCollation);
    }
    // Stamps a reversed collation into the block of the set under test.
    void StampReversed()
    {
        std::uint8_t *w = GetParam() ? gstAnsiCollation.aucWeights : gstOemCollation.aucWeights;
        std::uint8_t *c = GetParam() ? gstAnsiCollation.aucByWeight : gstOemCollation.aucByWeight;
        for (int i = 0; i < 256; ++i) {
            // The two arrays must stay inverse to each other: 'a' (97) gets weight 158, and the
            // entry for weight 158 gets 97.
            w[i] = std::uint8_t(255 - i);
            c[255 - i] = std::uint8_t(i);
        }
    }
};

} // namespace

TEST_P(Charset, BuiltInWeightsAndCaseCompare)
{
    // 'a' weighs 97, 'B' 66; without case a comes before b.
    EXPECT_EQ(IntrnCompare("a", "B", 1, false), 1);
    EXPECT_EQ(IntrnCompareNoCase("a", "B", 1), -1);
    EXPECT_EQ(IntrnCompareByCharset(GetParam(), "a", "B", 1), 1);
    EXPECT_EQ(IntrnCompareNoCaseByCharset(GetParam(), "ABC", "abd", 3), -1);
    EXPECT_EQ(IntrnCompareNoCase("HeLLo", "hello", 5), 0);
    // Length 0 compares nothing and gives equal; length 2 stops before the c/d difference that
    // length 3 finds.
    EXPECT_EQ(IntrnCompare("abc", "abd", 0, false), 0);
    EXPECT_EQ(IntrnCompare("abc", "abd", 2, false), 0);
    EXPECT_EQ(IntrnCompare("abc", "abd", 3, false), -1);
    // Bytes above 127 compare as bytes with identity weights, and the binary
    // flag ignores the tables.
    EXPECT_EQ(IntrnCompare("\xE9", "z", 1, false), 1);
    // 0xE9 must count as 233, above 'z' at 122. A comparison of signed chars would see a negative
    // value and answer -1.
    EXPECT_EQ(IntrnCompare("\xE9", "z", 1, true), 1);
}

TEST_P(Charset, CaseMapsChangeOnlyAsciiLetters)
{
    char text[] = "abc XYZ \xE9\xC9 09_";
    EXPECT_STREQ(IntrnUpper(text), "ABC XYZ \xE9\xC9 09_");
    EXPECT_STREQ(IntrnLower(text), "abc xyz \xE9\xC9 09_");
    char text2[] = "MiXeD";
    EXPECT_STREQ(IntrnUpperByCharset(GetParam(), text2), "MIXED");
    EXPECT_STREQ(IntrnLowerByCharset(GetParam(), text2), "mixed");
    char text3[] = "ABCDEF";
    EXPECT_STREQ(IntrnLowerN(GetParam(), text3, 3), "abcDEF");
    // The literal holds letters on both sides of a NUL, and the length of 5 spans them all. memcmp
    // is needed below because a string compare would end at the NUL and miss a changed "CD".
    char text4[] = "AB\0CD";
    IntrnLowerN(GetParam(), text4, 5);
    EXPECT_EQ(std::memcmp(text4, "ab\0CD", 5), 0) << "must stop at the NUL";
    EXPECT_EQ(IntrnLowerN(GetParam(), nullptr, 3), nullptr);
}

TEST_P(Charset, TextCompareAndNulls)
{
    // Null sorts before the empty string and equals another null. Further down, a prefix sorts
    // before the longer text, but an earlier differing byte decides before length does.
    EXPECT_EQ(IntrnCompareText(GetParam(), "", nullptr), 1);
    EXPECT_EQ(IntrnCompareText(GetParam(), nullptr, ""), -1);
    EXPECT_EQ(IntrnCompareText(GetParam(), nullptr, nullptr), 0);
    EXPECT_EQ(IntrnCompareText(GetParam(), "abc", "abc"), 0);
    EXPECT_EQ(IntrnCompareText(GetParam(), "abcd", "abc"), 1);
    EXPECT_EQ(IntrnCompareText(GetParam(), "ab", "abc"), -1);
    EXPECT_EQ(IntrnCompareText(GetParam(), "b", "abc"), 1);
}

TEST_P(Charset, SuccessorAndPredecessorWrap)
{
    // Starts as true so that the call has to clear it when no wrap happens.
    bool flag = true;
    std::uint8_t c = 'a';
    IntrnNextCollatedChar(&c, false, &flag);
    EXPECT_EQ(c, 'b');
    EXPECT_FALSE(flag);
    // 255 has the highest identity weight, so its successor is the character of weight 0, and the
    // flag reports the wrap.
    c = 255;
    IntrnNextCollatedChar(&c, false, &flag);
    EXPECT_EQ(c, 0);
    EXPECT_TRUE(flag);
    c = 0;
    IntrnPrevCollatedChar(&c, false, &flag);
    EXPECT_EQ(c, 255);
    EXPECT_TRUE(flag);
    c = 0;
    IntrnPrevCollatedChar(&c, true, &flag);
    EXPECT_EQ(c, 255);
    EXPECT_TRUE(flag);
}

TEST_P(Charset, StampedCollationChangesOrder)
{
    StampReversed();
    // Proves that the stamp is visible through the table lookup and is a true inverse pair;
    // otherwise the order checks below would mean little.
    ASSERT_TRUE(CollIsConsistent(IntrnGetTables(GetParam()).pucWeights, IntrnGetTables(GetParam()).pucByWeight));
    EXPECT_EQ(IntrnCompare("a", "b", 1, false), 1);
    // Reversed weights are 158 for 'a' and 157 for 'b', which puts a after b. The binary flag
    // skips them and compares 97 with 98.
    EXPECT_EQ(IntrnCompare("a", "b", 1, true), -1);
    EXPECT_EQ(IntrnCompareText(GetParam(), "a", "b"), 1);
    // The other set keeps its own (identity) order.
    EXPECT_EQ(IntrnCompareByCharset(GetParam() ? 0 : 1, "a", "b", 1), -1);
    bool flag = true;
    std::uint8_t c = 'b';
    // The step goes by weight, not by byte: from 157 ('b') to 158, which belongs to 'a'.
    IntrnNextCollatedChar(&c, false, &flag);
    EXPECT_EQ(c, 'a');
    EXPECT_FALSE(flag);
    c = 0;   // weight 255 in the reversed order
    IntrnNextCollatedChar(&c, false, &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(c, 255);
}

INSTANTIATE_TEST_SUITE_P(BothSets, Charset, ::testing::Values(std::uint8_t(0), std::uint8_t(1)),
                         [](const auto &info) { return info.param ? "Ansi" : "Oem"; });

TEST(CharsetFallback, BadHandleUsesByteRulesAndNoContextChangesNothing)
{
    geResolved = INTRN_LOOKUP::BadHandle;
    // No fixture here, so the test installs the resolver itself and has to remove it at the end.
    IntrnSetCurrentCharsetResolver(TestResolver);
    char text[] = "abc";
    EXPECT_STREQ(IntrnUpper(text), "ABC");
    EXPECT_EQ(IntrnCompare("a", "B", 1, false), 1);
    EXPECT_EQ(IntrnCompareNoCase("a", "B", 1), 1) << "byte compare, not case-free";
    bool flag = false;
    std::uint8_t c = 255;
    IntrnNextCollatedChar(&c, false, &flag);
    EXPECT_TRUE(flag);

    IntrnSetCurrentCharsetResolver(nullptr);   // no request context
    char text2[] = "abc";
    EXPECT_STREQ(IntrnUpper(text2), "abc");
    // Without a context even different letters compare equal, unlike the bad handle case, which
    // still compares bytes.
    EXPECT_EQ(IntrnCompare("a", "b", 1, false), 0);
    IntrnSetCurrentCharsetResolver(nullptr);
}

TEST(CharsetTables, RepliesOfTheTableRequests)
{
    std::uint8_t out[INTRN_ALL_TABLES_SIZE];
    // Eight tables of 256 bytes: four for OEM, then four for ANSI from offset 1024. The upper-case
    // map lies 512 bytes into its set.
    ASSERT_EQ(IntrnBuildCharTables(true, out), 2048u);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(out[i], i);                       // OEM weights
        ASSERT_EQ(out[256 + i], i);                 // OEM by weight
        ASSERT_EQ(out[512 + i], (i >= 'a' && i <= 'z') ? i - 32 : i);
        ASSERT_EQ(out[768 + i], (i >= 'A' && i <= 'Z') ? i + 32 : i);
        ASSERT_EQ(out[1024 + 512 + i], out[512 + i]);   // ANSI upper
    }
    // The short reply holds two 256-byte maps, ANSI to OEM first and OEM to ANSI from offset 256.
    ASSERT_EQ(IntrnBuildCharTables(false, out), 512u);
    // ASCII maps to itself both ways; e-acute is 0xE9 in ANSI and 0x82 in OEM.
    EXPECT_EQ(out[0x41], 'A');
    EXPECT_EQ(out[0xE9], 0x82);
    EXPECT_EQ(out[256 + 0x82], 0xE9);
}

TEST(CollationBlocks, LayoutTheInstallerFinds)
{
    EXPECT_EQ(std::memcmp(gstAnsiCollation.acIdentifier, COLL_ANSI_IDENTIFIER, COLL_IDENTIFIER_LENGTH), 0);
    EXPECT_EQ(std::memcmp(gstOemCollation.acIdentifier, COLL_OEM_IDENTIFIER, COLL_IDENTIFIER_LENGTH), 0);
    EXPECT_EQ(std::strlen(gstAnsiCollation.acName), 10u);
    EXPECT_EQ(std::strlen(gstOemCollation.acName), 8u);
    const auto *base = reinterpret_cast<const std::uint8_t *>(&gstOemCollation);
    // Pins the weights at byte 33 of the block; a field added or resized in front of them would
    // move them.
    EXPECT_EQ(gstOemCollation.aucWeights - base, 24 + 9);
    EXPECT_TRUE(CollIsConsistent(gstAnsiCollation.aucWeights, gstAnsiCollation.aucByWeight));
    std::uint8_t w[256], c[256];
    for (int i = 0; i < 256; ++i) w[i] = c[i] = std::uint8_t(i);
    // Bytes 0 and 1 now share weight 0 and no byte has weight 1, so c cannot be the inverse of w.
    w[1] = 0;   // not a permutation
    EXPECT_FALSE(CollIsConsistent(w, c));
}
