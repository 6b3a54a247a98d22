/*
 * Tests for reading and writing INI files through the plat profile functions. The fixture tests
 * write a text into a temporary folder, read one section back as a block of NUL-terminated lines
 * closed by one more NUL, and check the returned length, the contents and the bytes past the end.
 * The test outside the fixture goes the other way: it builds a file by writing single keys, reads
 * the values back and then compares the raw text.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plat::GetPrivateProfileSection;

// SetUp fixes the path of the INI file but does not create it, so a test has to call Write before
// a section can be found. gtest builds a new fixture for each test.
class Ini : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // folder that was not made.
        ASSERT_TRUE(tmp_.Made());
        dir_ = tmp_.path();
        file_ = dir_ + "/JexServer.ini";
    }
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // the next read. Binary mode keeps \r\n as given, and a second call replaces the earlier text.
    void Write(const std::string &text) { std::ofstream(file_, std::ios::binary) << text; }

    plattest::TempFolder tmp_{"ini_test"};
    std::string dir_, file_;
};

// The lines of a result buffer up to the empty string that ends it.
std::vector<std::string> Lines(const char *buf)
{
    std::vector<std::string> out;
    // Steps over one NUL per line, so the block must end with two: "a\0b\0\0" gives a and b, a
    // leading NUL gives an empty vector.
    for (const char *p = buf; *p; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

TEST_F(Ini, ReadsTheSectionLinesWithoutCase)
{
    Write("\xEF\xBB\xBF; alias file\r\n"
          "[Other]\r\n"
          "x=1\r\n"
          "[serveraliases]\r\n"
          "  sales = /srv/sales \r\n"
          "; a comment\r\n"
          "\r\n"
          "noequals\r\n"
          "empty=\r\n"
          "path=C:\\data=x\r\n"
          "[ Next ]\r\n"
          "y=2\r\n"
          "[ServerAliases]\r\n"
          "second=ignored\r\n");
    char buf[256];
    // The fill makes untouched bytes visible; without it the check of buf[n + 1] could not tell
    // where writing stopped.
    std::memset(buf, '#', sizeof buf);
    std::uint32_t n = GetPrivateProfileSection("ServerAliases", buf, sizeof buf, file_);
    std::vector<std::string> expect = {"sales=/srv/sales", "noequals", "empty=", "path=C:\\data=x"};
    EXPECT_EQ(Lines(buf), expect);
    // The result counts each line with its NUL but not the closing one: 17 + 9 + 7 + 15 = 48, so
    // buf[48] is the closing NUL.
    std::uint32_t packed = 0;
    for (const auto &l : expect)
        packed += std::uint32_t(l.size() + 1);
    EXPECT_EQ(n, packed);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_EQ(buf[n + 1], '#');

    EXPECT_EQ(GetPrivateProfileSection("next", buf, sizeof buf, file_), 4u);
    EXPECT_EQ(Lines(buf), std::vector<std::string>{"y=2"});
}

TEST_F(Ini, MissingFileOrSectionGivesNothing)
{
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", buf, sizeof buf, dir_ + "/none.ini"), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');
    // The header here begins with the wanted name, so a comparison by prefix would wrongly find
    // it.
    Write("[Other]\nx=1\n[ServerAliasesX]\ny=1\n");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", buf, sizeof buf, file_), 0u);
    EXPECT_EQ(buf[0], '\0');
    Write("[ServerAliases]\n; only a comment\n");
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", buf, sizeof buf, file_), 0u);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(Ini, BufferTooSmall)
{
    Write("[ServerAliases]\nabc=1\nde=22\n");   // packed: "abc=1\0de=22\0\0" = 13 bytes
    struct Case {
        std::uint32_t size, result;
        // Built with an explicit length, since a plain literal would stop at its first NUL.
        std::string contents;   // the bytes written, the NULs included
    };
    // A cut keeps size - 2 bytes and adds two NULs: 9 leaves the 7 bytes "abc=1\0d". With 8 the
    // cut falls right after a line's own NUL, so three NULs end the buffer. Size 14 also returns
    // size - 2 though nothing is lost.
    const Case cases[] = {
        {13, 12, std::string("abc=1\0de=22\0\0", 13)},   // exactly fits
        {14, 12, std::string("abc=1\0de=22\0\0", 13)},
        {12, 10, std::string("abc=1\0de=2\0\0", 12)},    // last line cut, two NULs, size - 2
        {9, 7, std::string("abc=1\0d\0\0", 9)},
        {8, 6, std::string("abc=1\0\0\0", 8)},
        {7, 5, std::string("abc=1\0\0", 7)},
        {3, 1, std::string("a\0\0", 3)},
        {2, 0, std::string("\0\0", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buf(c.size + 4, '#');
        EXPECT_EQ(GetPrivateProfileSection("SERVERALIASES", buf.data(), c.size, file_), c.result);
        EXPECT_EQ(std::string(buf.data(), c.contents.size()), c.contents);
        EXPECT_EQ(std::string(buf.data() + c.size, 4), "####");   // nothing past the buffer
    }
    // One byte has no room for two NULs, so a single one is written; size 0 goes with a null
    // buffer.
    char one = '#';
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", &one, 1, file_), 0u);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", nullptr, 0, file_), 0u);
}

TEST_F(Ini, SizeMinusTwoSignalsTheRetryOfALargeSection)
{
    // The alias loader reads into 69000 bytes and reads again into 138000
    // when the result is 68998.
    std::string text = "[ServerAliases]\n";
    // Stops at the first total of 100000 or more, too much for 69000 bytes but, with such short
    // lines, well within 138000.
    std::size_t packed = 0;
    for (int i = 0; packed < 100000; ++i) {
        std::string line = "alias" + std::to_string(i) + "=/srv/data/folder/number/" + std::to_string(i);
        packed += line.size() + 1;
        text += line + "\n";
    }
    Write(text);
    std::vector<char> small(69000), big(138000);
    EXPECT_EQ(GetPrivateProfileSection("ServerAliases", small.data(), 69000, file_), 68998u);
    std::uint32_t n = GetPrivateProfileSection("ServerAliases", big.data(), 138000, file_);
    EXPECT_EQ(n, packed);
    EXPECT_GT(Lines(big.data()).size(), Lines(small.data()).size());
    EXPECT_EQ(std::string(big.data(), 68990), std::string(small.data(), 68990));
}

} // namespace

// Profile strings: the answer file of the installer is read and written
// with these.
TEST(ProfileString, WritesAndReadsBackWithoutCaseInSectionsAndKeys)
{
    plattest::TempFolder tmp{"profile_test"};
    const std::string file = tmp.path() + "/Setup.ini";
    char buf[64];
    // A missing file gives the default.
    EXPECT_EQ(plat::GetPrivateProfileString("A", "k", "def", buf, sizeof buf, file), 3u);
    EXPECT_STREQ(buf, "def");
    ASSERT_TRUE(plat::WritePrivateProfileString("Silent_Install", "APPLICATION_PATH", "/opt/k/", file));
    ASSERT_TRUE(plat::WritePrivateProfileString("Install_Action", "UILevel", "5", file));
    // Install_Action already follows in the file, so this key has to be inserted into the earlier
    // section, not appended at the end.
    ASSERT_TRUE(plat::WritePrivateProfileString("silent_install", "ANSI_LANGUAGE", "French Can", file));
    // Differs from the first write by case as well as value: the value is replaced, the first
    // spelling of section and key stays.
    ASSERT_TRUE(plat::WritePrivateProfileString("SILENT_INSTALL", "application_path", "/srv/k/", file));
    struct Case {
        const char *section, *key, *want;
    } cases[] = {
        {"Silent_Install", "APPLICATION_PATH", "/srv/k/"},
        {"silent_install", "Ansi_Language", "French Can"},
        {"Install_Action", "UILevel", "5"},
        {"Install_Action", "ANSI_LANGUAGE", "<none>"},
        {"Nothing", "UILevel", "<none>"},
    };
    for (const Case &c : cases) {
        plat::GetPrivateProfileString(c.section, c.key, "<none>", buf, sizeof buf, file);
        EXPECT_STREQ(buf, c.want) << c.section << "/" << c.key;
    }
    // Each section once, its keys together, the replaced value in place.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[Silent_Install]\nAPPLICATION_PATH=/srv/k/\nANSI_LANGUAGE=French Can\n[Install_Action]\nUILevel=5\n");
    // A value longer than the buffer is cut.
    EXPECT_EQ(plat::GetPrivateProfileString("Silent_Install", "ANSI_LANGUAGE", "", buf, 7, file), 6u);
    EXPECT_STREQ(buf, "French");
    // A folder that does not exist: the write fails and says so.
    EXPECT_FALSE(plat::WritePrivateProfileString("A", "k", "v", tmp.path() + "/no/such/Setup.ini"));
}
