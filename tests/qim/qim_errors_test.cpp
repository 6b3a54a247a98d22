// The engine's error table: every code's text against the table as published
// (tests/qim/qim_error_texts.txt, one "code<TAB>text" a line), and the
// bounded copy and unknown-code rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "qim/qim_errors.h"

namespace {

// Splits at the first tab, so a text may hold further tabs. Lines without a tab are skipped, and a
// repeated code keeps its last text. A file that does not open gives an empty map, which the count
// check of the calling test then catches.
std::map<int, std::string> LoadPublishedTexts()
{
    std::map<int, std::string> m;
    std::ifstream in(std::string(JEX_SOURCE_DIR) + "/tests/qim/qim_error_texts.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        m[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
    }
    return m;
}

// The buffer is eight bytes longer than the size passed on and filled with a mark, so a write just
// past the end shows without touching foreign memory.
std::string Text(std::uint32_t code, std::size_t size = 512)
{
    std::string buf(size + 8, '\x7f');
    const std::size_t n = QimGetErrorText(code, buf.data(), size);
    EXPECT_LE(n, size);
    // The result counts the characters written; a NUL follows unless full.
    if (n < size) {
        EXPECT_EQ(buf[n], '\0');
    }
    EXPECT_EQ(buf[size], '\x7f') << "wrote past the buffer";
    return buf.substr(0, n);
}

TEST(QimErrorTable, EveryPublishedCodeHasItsStatesAndMessage)
{
    const auto published = LoadPublishedTexts();
    ASSERT_EQ(published.size(), 129u);
    // Equal counts close the gap the loop leaves: the loop finds a missing or altered text, the
    // count finds a row that was never published.
    ASSERT_EQ(QimErrorCount(), published.size());
    for (const auto &[code, text] : published)
        EXPECT_EQ(Text(std::uint32_t(code)), text) << "code " << code;
}

TEST(QimErrorTable, RowsAreOrderedUniqueAndWellFormed)
{
    for (std::size_t i = 0; i < QimErrorCount(); ++i) {
        const QIM_ERROR &e = QimErrorAt(i);
        if (i > 0) {
            EXPECT_LT(QimErrorAt(i - 1).usCode, e.usCode);
        }
        EXPECT_EQ(std::strlen(e.pszOdbc2State), 5u) << e.usCode;
        EXPECT_EQ(std::strlen(e.pszOdbc3State), 5u) << e.usCode;
        const bool storage = e.usCode >= 2001 && e.usCode <= 2014;
        EXPECT_TRUE(e.usCode == 0 || storage || (e.usCode >= 2101 && e.usCode <= 2215)) << e.usCode;
        EXPECT_EQ(std::strncmp(e.pszMessage, "[ISAM]", 6) == 0, storage) << e.usCode;
        // Fixed positions that the diagnostics read.
        const std::string t = Text(e.usCode);
        // Two states of five characters, each followed by a blank, put the message at position 12.
        // The bracketed prefix checked below is 31 characters long; code 0 has no message and is
        // left out.
        EXPECT_EQ(t.substr(0, 5), e.pszOdbc2State);
        EXPECT_EQ(t[5], ' ');
        EXPECT_EQ(t.substr(6, 5), e.pszOdbc3State);
        EXPECT_EQ(t[11], ' ');
        if (e.usCode != 0) {
            EXPECT_EQ(t.substr(12, 31), "[Velmora][Kestralon SQL Engine]");
        }
    }
}

TEST(QimErrorTable, CodeZeroIsTwoStatesAndNoMessage)
{
    EXPECT_EQ(Text(0), "00000 00000 ");
    EXPECT_EQ(Text(0).size(), 12u);
}

class QimUnknownCode : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(QimUnknownCode, NamesTheCodeInALargeBufferAndIsFixedInASmallOne)
{
    const std::uint32_t c = GetParam();
    EXPECT_EQ(Text(c), "00000 00000 [Velmora][Kestralon SQL Engine]Unknown error code (" + std::to_string(c) + ")");
    // The choice between the two texts turns on the buffer size, not on the length needed: 101
    // bytes get the text with the number, 100 bytes the fixed one. A still smaller buffer cuts the
    // fixed text.
    EXPECT_EQ(Text(c, 101),
              ("00000 00000 [Velmora][Kestralon SQL Engine]Unknown error code (" + std::to_string(c) + ")"));
    EXPECT_EQ(Text(c, 100), "00000 00000 [Velmora][Kestralon SQL Engine]Unknown error code.");
    EXPECT_EQ(Text(c, 20), "00000 00000 [Velmora");
}
INSTANTIATE_TEST_SUITE_P(Gaps, QimUnknownCode, ::testing::Values(1u, 2000u, 2015u, 2100u, 2199u, 2216u, 7200u, 65535u));

TEST(QimErrorTable, SharedAndLongTexts)
{
    EXPECT_EQ(Text(2177), "S1C00 HYC00 [Velmora][Kestralon SQL Engine]Optional feature not implemented.");
    EXPECT_EQ(Text(2185), Text(2177));
    const std::string t2200 = Text(2200);
    EXPECT_EQ(t2200.substr(t2200.size() - 14), "transaction.,1");
    EXPECT_NE(Text(2207).find("jex_err.dbf"), std::string::npos);
    // The lookup returns the text with its %s in place; filling it in is left to the caller.
    EXPECT_NE(Text(2121).find("Column not found: %s"), std::string::npos);
}

TEST(QimErrorTable, HighBitsOfTheCodeAreIgnored)
{
    // Just the low 16 bits select the row: 0x10000 + 2101 leaves 2101.
    EXPECT_EQ(Text(0x10000u + 2101), Text(2101));
    EXPECT_EQ(Text(0xFFFF0000u + 2153), "S1096 22012 [Velmora][Kestralon SQL Engine]Division by zero");
}

TEST(QimErrorTable, ABufferTheTextFillsGetsNoTerminator)
{
    const std::string full = Text(2101);
    char buf[128];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QimGetErrorText(2101, buf, full.size()), full.size());
    EXPECT_EQ(std::string(buf, full.size()), full);
    EXPECT_EQ(buf[full.size()], 'x');
    EXPECT_EQ(QimGetErrorText(2101, buf, 0), 0u);
    // The S is left from the call before, so a size of 0 wrote nothing, not even a terminator.
    EXPECT_EQ(buf[0], 'S');
}

} // namespace
