/*
 * Checks the host queries against what the C library reports for the same machine and process:
 * gethostname for the computer name, uname for the OS version, and the addresses of two functions
 * for the module lookup. Expected values are worked out at run time, so they follow the host
 * instead of being fixed in the test. The calls that fill a caller's buffer or pointer are also
 * driven into failure, where the return value, the in-out size and the last error carry the
 * outcome.
 */
#include "platform/lasterror.h"
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

using namespace plat;

TEST(SysInfo, ComputerNameIsShortUpperCaseHostName)
{
    char host[HOST_NAME_MAX + 1] = {};
    // The byte held back stays zero from the initialiser, so host is terminated even if
    // gethostname cuts a long name without adding a NUL.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string want;
    // The first label is kept, up to 15 characters: "build-server-0142.lan" gives
    // "BUILD-SERVER-01".
    for (const char *p = host; *p && *p != '.' && want.size() < 15; ++p)
        want.push_back(char(std::toupper(static_cast<unsigned char>(*p))));

    std::string name = ComputerName();
    EXPECT_EQ(name, want);
    EXPECT_LE(name.size(), kMaxComputerNameLength);
    for (char c : name) {
        EXPECT_NE(c, '.');
        EXPECT_EQ(c, std::toupper(static_cast<unsigned char>(c)));
    }
}

TEST(SysInfo, GetComputerNameBufferContract)
{
    std::string name = ComputerName();
    ASSERT_FALSE(name.empty());
    std::uint32_t len = std::uint32_t(name.size());

    char exact[16];
    std::uint32_t size = len + 1;
    ASSERT_TRUE(GetComputerName(exact, &size));
    EXPECT_EQ(size, len) << "length without the NUL";
    EXPECT_EQ(std::string(exact), name);

    char small[16];
    std::memset(small, 'x', sizeof small);
    size = len; // one short: no room for the NUL
    SetLastError(0);
    EXPECT_FALSE(GetComputerName(small, &size));
    EXPECT_EQ(GetLastError(), kErrBufferOverflow);
    EXPECT_EQ(size, len + 1) << "the size needed, with the NUL";

    // With no buffer and size 0 the call still fails, but it reports the size to allocate.
    size = 0;
    EXPECT_FALSE(GetComputerName(nullptr, &size));
    EXPECT_EQ(size, len + 1);
    EXPECT_FALSE(GetComputerName(exact, nullptr));
}

TEST(SysInfo, OsReleaseParsing)
{
    struct Case { const char *text; bool ok; std::uint32_t major, minor, build; };
    const Case cases[] = {
        {"6.1.0-18-amd64", true, 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", true, 5, 15, 153},
        {"4.19", true, 4, 19, 0},
        {"3", true, 3, 0, 0},
        {"10.0.19041", true, 10, 0, 19041},
        {"linux", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The 99s expose a field the parser leaves alone: "4.19" must set build to 0, not keep 99.
        OsVersion v{99, 99, 99};
        EXPECT_EQ(ParseOsRelease(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.build, c.build) << c.text;
        }
    }
    EXPECT_FALSE(ParseOsRelease(nullptr, nullptr));

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    OsVersion mine{}, ref{};
    ASSERT_TRUE(GetOsVersion(&mine));
    ASSERT_TRUE(ParseOsRelease(u.release, &ref));
    EXPECT_EQ(mine.major, ref.major);
    EXPECT_EQ(mine.minor, ref.minor);
    EXPECT_GE(mine.major, 3u);
}

TEST(SysInfo, ModulePathAndBaseAddress)
{
    std::string path = GetModuleFileName();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // This ties the test to the name of its executable; renaming the binary breaks it.
    EXPECT_NE(path.find("test_platform"), std::string::npos) << path;

    std::uintptr_t base = GetModuleBaseAddress();
    EXPECT_NE(base, 0u);
    std::uintptr_t ofFunction = 0;
    std::string modPath;
    // A function of this executable lies in the module whose base we report.
    ASSERT_TRUE(GetModuleOfAddress(reinterpret_cast<const void *>(&GetModuleBaseAddress), &ofFunction, &modPath));
    EXPECT_EQ(ofFunction, base);
    // Code lies after the headers at the start of the mapped image, hence strictly above the base.
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(&GetModuleBaseAddress), base);

    // A C library function lies elsewhere (one that sanitizers do not wrap).
    std::uintptr_t libcBase = 0;
    ASSERT_TRUE(GetModuleOfAddress(reinterpret_cast<const void *>(&gnu_get_libc_version), &libcBase, &modPath));
    EXPECT_NE(libcBase, base);
    EXPECT_NE(modPath.find("libc"), std::string::npos) << modPath;

    EXPECT_FALSE(GetModuleOfAddress(nullptr, &libcBase, &modPath));
}
