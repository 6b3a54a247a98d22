#include "platform/ascii_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace plat;

TEST(AsciiCase, EqualFoldsOnlyAsciiLetters)
{
    struct Case { const char *a, *b; bool equal; };
    const Case cases[] = {
        {"Configuration", "CONFIGURATION", true},
        {"ServerAliases", "serveraliases", true},
        {"", "", true},
        {"a", "", false},
        {"ab", "abc", false},
        {"[", "{", false},          // 0x5B and 0x7B are 0x20 apart but no letters
        {"@", "`", false},
        {"\xC4", "\xE4", false},   // Latin-1 A/a umlaut: bytes, not letters here
        {"x\xE4y", "X\xE4Y", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(EqualNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_EQ(FoldAscii('q'), 'Q');
    EXPECT_EQ(FoldAscii('Q'), 'Q');
    EXPECT_EQ(FoldAscii('\xE4'), '\xE4');
}

TEST(AsciiCase, LessGivesOneOrderWhateverTheInputOrder)
{
    // Folded order first (so '_' 0x5F sorts after the letters' upper case),
    // shorter first on a common prefix, high bytes after ASCII, and names
    // equal without case by their exact bytes.
    const std::vector<std::string> want = {"A", "a", "ab", "Ab2", "B", "Z", "_x", "\xE4"};
    std::vector<std::string> v = {"\xE4", "_x", "Z", "ab", "B", "a", "Ab2", "A"};
    std::sort(v.begin(), v.end(), LessNoCase);
    EXPECT_EQ(v, want);
    std::reverse(v.begin(), v.end());
    std::sort(v.begin(), v.end(), LessNoCase);
    EXPECT_EQ(v, want);
    EXPECT_FALSE(LessNoCase("same", "same"));
}
