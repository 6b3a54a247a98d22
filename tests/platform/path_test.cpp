#include "platform/path.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace plat;

std::string Lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(std::uint8_t(c)));
    return s;
}

class Paths : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp_.Made());
        base_ = tmp_.path();
        root_ = base_ + "/root";
        drive_ = base_ + "/ddrive";
        share_ = base_ + "/share";
        multi_ = base_ + "/multi";
        for (const auto &d : {root_ + "/Data/Sub", drive_ + "/Tables", share_ + "/Inner", multi_, base_ + "/reg"})
            fs::create_directories(d);
        for (const auto &f : {root_ + "/Data/Sub/File.DBF", drive_ + "/Tables/X.dbf", share_ + "/Shared.DBF",
                              root_ + "/Data/abc", root_ + "/Data/ABC"})
            std::ofstream(f) << "x";
        ::setenv("JEX_ROOT", root_.c_str(), 1);
        ::setenv("JEX_REGISTRY", (base_ + "/reg").c_str(), 1);

        RegKey k = 0;
        ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices",
                                 0, kKeyAllAccess, &k, nullptr),
                  kErrSuccess);
        SetSz(k, "D:", drive_ + "/");
        SetSz(k, "R:", "relative/folder");
        RegCloseKey(k);
        ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0,
                                 kKeyAllAccess, &k, nullptr),
                  kErrSuccess);
        SetSz(k, "Data", share_);
        std::string multi = "MaxUses=4294967295";
        multi.push_back('\0');
        multi += "Path=" + multi_;
        multi.push_back('\0');
        multi += "Type=0";
        multi.push_back('\0');
        multi.push_back('\0');
        RegSetValueEx(k, "MULTI", kRegMultiSz, multi.data(), std::uint32_t(multi.size()));
        SetSz(k, "ONDRIVE", "d:\\tables");
        RegCloseKey(k);

        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(::chdir(root_.c_str()), 0);
    }
    void TearDown() override
    {
        (void)!::chdir(oldCwd_.c_str());
        ::unsetenv("JEX_ROOT");
        ::unsetenv("JEX_REGISTRY");
    }
    static void SetSz(RegKey k, const char *name, const std::string &v)
    {
        ASSERT_EQ(RegSetValueEx(k, name, kRegSz, v.c_str(), std::uint32_t(v.size() + 1)), kErrSuccess);
    }

    plattest::TempFolder tmp_{"path_test"};
    std::string base_, root_, drive_, share_, multi_, oldCwd_;
};

TEST_F(Paths, ResolvesEveryStart)
{
    const std::string host = PathComputerName(), lhost = Lower(host);
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        // Unmapped drive: $JEX_ROOT; components matched without case.
        {"C:\\Data\\sub\\file.dbf", root_ + "/Data/Sub/File.DBF"},
        {"c:/DATA/SUB/new.DBF", root_ + "/Data/Sub/new.DBF"},          // a new file keeps its case
        {"C:\\data\\NewDir\\New.dbf", root_ + "/Data/NewDir/New.dbf"},
        {"C:\\Data\\", root_ + "/Data"},
        {"C:", root_},
        // Mapped drive, with and without a separator after the colon.
        {"D:\\TABLES\\x.DBF", drive_ + "/Tables/X.dbf"},
        {"d:tables", drive_ + "/Tables"},
        // Shares of this computer, either separator, any case.
        {"\\\\" + host + "\\DATA\\shared.dbf", share_ + "/Shared.DBF"},
        {"//" + lhost + "/data/inner/", share_ + "/Inner"},
        {"\\\\" + lhost + "/Data\\Inner/NEW.DBF", share_ + "/Inner/NEW.DBF"},
        {"\\\\" + host + "\\data", share_},
        {"\\\\" + host + "\\multi\\a.dbf", multi_ + "/a.dbf"},          // "Path=" of a multi-string share
        {"\\\\" + host + "\\OnDrive\\x.dbf", drive_ + "/Tables/X.dbf"},  // share given as a drive path
        // Root of the current drive, Linux absolute, relative.
        {"\\Data\\Sub", root_ + "/Data/Sub"},
        {"/Data/Sub", "/Data/Sub"},
        {root_ + "/data/SUB", root_ + "/Data/Sub"},
        {"data\\sub\\FILE.dbf", root_ + "/Data/Sub/File.DBF"},
        {"./Data/./Sub", root_ + "/Data/Sub"},
        // Several entries match without case: the exact one, else the first by byte order.
        {"C:\\Data\\abc", root_ + "/Data/abc"},
        {"C:\\Data\\Abc", root_ + "/Data/ABC"},
        // ".." stays inside the folder the path resolved into.
        {"C:\\..\\..\\etc\\passwd", root_ + "/etc/passwd"},
        {"C:\\Data\\..\\data\\Sub\\..\\..\\..\\Data", root_ + "/Data"},
        {"D:\\Tables\\..\\..\\..\\x", drive_ + "/x"},
        {"\\\\" + host + "\\data\\..\\..\\secret", share_ + "/secret"},
        {"\\..\\x", root_ + "/x"},
        {"data\\..\\..\\x", root_ + "/x"},
        {"/a/../../b", "/b"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_TRUE(PathResolve(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST_F(Paths, Refusals)
{
    const std::string host = PathComputerName();
    struct Case {
        std::string in;
        ErrorCode error;
    };
    const Case cases[] = {
        {"", kErrInvalidName},
        {std::string("C:\\a\0b", 6), kErrInvalidName},
        {"\\\\ANOTHERHOST\\data\\x", kErrPathNotFound},
        {"\\\\" + host + "\\nosuch\\x", kErrPathNotFound},
        {"\\\\" + host, kErrPathNotFound},
        {"\\\\" + host + "\\", kErrPathNotFound},
        {"\\\\\\data", kErrPathNotFound},
        {"R:\\x", kErrPathNotFound},        // a drive mapped to something that is no absolute folder
    };
    for (const auto &c : cases) {
        std::string out = "unchanged";
        SetLastError(0);
        EXPECT_FALSE(PathResolve(c.in, out)) << c.in;
        EXPECT_EQ(GetLastError(), c.error) << c.in;
        EXPECT_EQ(out, "unchanged");
    }
}

TEST_F(Paths, WithoutMappingsDrivesUseTheRoot)
{
    ::setenv("JEX_REGISTRY", (base_ + "/empty").c_str(), 1);
    std::string out;
    ASSERT_TRUE(PathResolve("D:\\Data", out));
    EXPECT_EQ(out, root_ + "/Data");
    ::setenv("JEX_ROOT", "Data", 1);   // relative to the current folder
    ASSERT_TRUE(PathResolve("C:\\sub", out));
    EXPECT_EQ(out, root_ + "/Data/Sub");
    ::unsetenv("JEX_ROOT");
    ASSERT_TRUE(PathResolve("C:\\", out));
    EXPECT_EQ(out, "/");
    ASSERT_TRUE(PathResolve("\\tmp", out));
    EXPECT_EQ(out, "/tmp");
    EXPECT_FALSE(PathResolve("\\\\" + PathComputerName() + "\\data\\x", out));
}

TEST(PathComputer, ShortUpperCaseName)
{
    std::string name = PathComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (char c : name)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

} // namespace
