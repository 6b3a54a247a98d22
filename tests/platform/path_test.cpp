/*
 * Checks how names in Windows and Linux form become Linux paths, and which of those a client may
 * reach. A drive or share listed in the registry selects the starting folder, other drives start
 * at JEX_ROOT, and the parts that follow are matched on disk without case. The first fixture
 * builds such a tree with its registry entries; the second adds links that stay inside or lead
 * out, for the stricter client calls. Environment, current folder and added data roots belong to
 * the whole process, so the fixtures set them before a test and undo them after it.
 */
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

// The cast matters because tolower is undefined for negative values, which a plain char can hold.
std::string Lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(std::uint8_t(c)));
    return s;
}

// Root, drive and shares are sibling folders below one temporary folder, so a path that climbs out
// of one of them would show up in the result.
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
        // The names abc and ABC differ in case alone, so this needs a file system that tells case
        // apart.
        for (const auto &f : {root_ + "/Data/Sub/File.DBF", drive_ + "/Tables/X.dbf", share_ + "/Shared.DBF",
                              root_ + "/Data/abc", root_ + "/Data/ABC"})
            std::ofstream(f) << "x";
        ::setenv("JEX_ROOT", root_.c_str(), 1);
        ::setenv("JEX_REGISTRY", (base_ + "/reg").c_str(), 1);

        // The registry calls find their store through JEX_REGISTRY, so the keys can be written
        // only after the variable is set.
        RegKey k = 0;
        ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices",
                                 0, kKeyAllAccess, &k, nullptr),
                  kErrSuccess);
        // The value ends in a slash, yet results such as drive_/Tables must not contain a double
        // one.
        SetSz(k, "D:", drive_ + "/");
        SetSz(k, "R:", "relative/folder");
        RegCloseKey(k);
        ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0,
                                 kKeyAllAccess, &k, nullptr),
                  kErrSuccess);
        SetSz(k, "Data", share_);
        // A multi-string value: each string ends with a NUL and one more NUL ends the list. The
        // NULs are appended one by one because a literal would be cut at the first. "Path=" stands
        // second, so it has to be searched for and not taken from the front.
        std::string multi = "MaxUses=4294967295";
        multi.push_back('\0');
        multi += "Path=" + multi_;
        multi.push_back('\0');
        multi += "Type=0";
        multi.push_back('\0');
        multi.push_back('\0');
        RegSetValueEx(k, "MULTI", kRegMultiSz, multi.data(), std::uint32_t(multi.size()));
        // This share leads to a drive path that needs resolving in turn: OnDrive\x.dbf becomes
        // d:\tables\x.dbf and then drive_/Tables/X.dbf.
        SetSz(k, "ONDRIVE", "d:\\tables");
        RegCloseKey(k);

        // Relative names start at the current folder, so the test moves into root_ and keeps the
        // old folder for TearDown.
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(::chdir(root_.c_str()), 0);
    }
    // Runs before tmp_ is destroyed, so the process has left the temporary folder by the time it
    // is removed.
    void TearDown() override
    {
        (void)!::chdir(oldCwd_.c_str());
        ::unsetenv("JEX_ROOT");
        ::unsetenv("JEX_REGISTRY");
    }
    // The stored length counts the terminating NUL. A failed assertion ends just this helper, but
    // still marks the set-up as failed.
    static void SetSz(RegKey k, const char *name, const std::string &v)
    {
        ASSERT_EQ(RegSetValueEx(k, name, kRegSz, v.c_str(), std::uint32_t(v.size() + 1)), kErrSuccess);
    }

    // The variables name folders below this one, so SetUp sets them itself instead of using
    // EnvTempFolder.
    plattest::TempFolder tmp_{"path_test"};
    std::string base_, root_, drive_, share_, multi_, oldCwd_;
};

TEST_F(Paths, ResolvesEveryStart)
{
    const std::string host = PathComputerName(), lhost = Lower(host);
    struct Case {
        std::string in, out;
    };
    // Parts that exist take their spelling from the disk, the rest keep the caller's:
    // c:/DATA/SUB/new.DBF gives Data/Sub/new.DBF. Neither abc nor ABC equals Abc, and "A" (0x41)
    // sorts before "a" (0x61), so ABC is chosen. A ".." at the starting folder has no effect:
    // D:\Tables\..\..\..\x goes up once to the drive folder, stays there twice and ends as
    // drive_/x. One leading backslash means the root of the current drive, one leading slash a
    // Linux path.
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
    // The length of 6 keeps the NUL inside the second name. Malformed text gives the invalid-name
    // error, while a well-formed start that leads nowhere gives path-not-found.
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
        // A refused call must leave the caller's string as it was, which the marker text shows.
        std::string out = "unchanged";
        // Clears the code left by the previous case, which could otherwise make this one pass.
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
    // The same drive led to drive_ in the other tests; with an empty store it falls back to
    // JEX_ROOT.
    ASSERT_TRUE(PathResolve("D:\\Data", out));
    EXPECT_EQ(out, root_ + "/Data");
    ::setenv("JEX_ROOT", "Data", 1);   // relative to the current folder
    // The current folder is root_, so the root becomes root_/Data, and "sub" is then matched to
    // Sub on disk.
    ASSERT_TRUE(PathResolve("C:\\sub", out));
    EXPECT_EQ(out, root_ + "/Data/Sub");
    // Without $JEX_ROOT the root is a data folder of its own, never "/".
    ::unsetenv("JEX_ROOT");
    ASSERT_TRUE(PathResolve("C:\\", out));
    EXPECT_EQ(out, "/var/lib/kestralon/root");
    ASSERT_TRUE(PathResolve("\\etc", out));
    EXPECT_EQ(out, "/var/lib/kestralon/root/etc");
    // The default root lies elsewhere, so a Linux path such as this one is in no data root and is
    // denied.
    EXPECT_FALSE(PathResolveClient("/etc/passwd", out));
    EXPECT_EQ(GetLastError(), kErrAccessDenied);
    // The share "data" resolved in the other tests; the empty store lists no shares.
    EXPECT_FALSE(PathResolve("\\\\" + PathComputerName() + "\\data\\x", out));
}

// Client paths: every start resolves as above, and the result, its links
// resolved, must lie in a data root (the root, a mapped drive, a share, an
// added folder); links that lead out are refused, links within are taken
// by their real path.
class ClientPaths : public Paths {
protected:
    void SetUp() override
    {
        // Stops here if the base set-up failed. Without a temporary folder base_ would still be
        // empty, and the next lines would create /outside at the top of the file system.
        ASSERT_NO_FATAL_FAILURE(Paths::SetUp());
        // A sibling of the data roots: base_ itself is not a root, so nothing in here may be
        // reached unless a test adds it.
        outside_ = base_ + "/outside";
        fs::create_directories(outside_ + "/deeper");
        std::ofstream(outside_ + "/secret") << "s";
        const std::string data = root_ + "/Data";
        fs::create_directory_symlink(outside_, data + "/out");
        fs::create_symlink(outside_ + "/secret", data + "/pw");
        // The target does not exist, so a check that looks only at existing files would miss that
        // creating this name makes a file outside.
        fs::create_symlink(outside_ + "/new.dbf", data + "/dangling");
        // A relative target counts from the folder holding the link: up from Data, up from root,
        // then into outside/deeper.
        fs::create_symlink("../../outside/deeper", data + "/rel");
        fs::create_directory_symlink(data + "/Sub", data + "/in");
        // Points to itself, so following it never arrives at a real path.
        fs::create_symlink(data + "/loop", data + "/loop");
        fs::create_symlink("pw", data + "/chain");                   // a link to a link that leads out
        fs::create_directory_symlink(root_, base_ + "/rootlink");
        // Added folders and groups outlive a test, so they are cleared before the test as well as
        // after it.
        PathClearDataRoots();
    }
    void TearDown() override
    {
        PathClearDataRoots();
        Paths::TearDown();
    }
    std::string outside_;
};

TEST_F(ClientPaths, StayInsideTheDataRoots)
{
    const std::string host = PathComputerName();
    struct Case {
        std::string in;
        std::string out;      // empty: refused
        // Applies to the refused cases that name no code; the last two expect the error of the
        // resolution step, which comes before the check against the roots.
        ErrorCode error = kErrAccessDenied;
    };
    // The check compares real paths part by part. With root_ as a root, root_ + "x/file.dbf"
    // begins with the same characters but is another folder, so a plain prefix comparison would
    // wrongly accept it. A link is judged by where it ends: "in" leads to Sub and is reported as
    // Data/Sub, while "chain" goes through "pw" to the outside and is refused.
    const Case cases[] = {
        {"C:\\Data\\Sub\\File.DBF", root_ + "/Data/Sub/File.DBF"},
        {"C:\\data\\NewDir\\New.dbf", root_ + "/Data/NewDir/New.dbf"},   // new file and folder
        {"C:\\..\\..\\etc\\passwd", root_ + "/etc/passwd"},
        {"\\Data\\Sub", root_ + "/Data/Sub"},
        {"data\\sub\\FILE.dbf", root_ + "/Data/Sub/File.DBF"},
        {"D:\\TABLES\\x.DBF", drive_ + "/Tables/X.dbf"},
        {"\\\\" + host + "\\DATA\\shared.dbf", share_ + "/Shared.DBF"},
        {"\\\\" + host + "\\multi\\a.dbf", multi_ + "/a.dbf"},
        {root_ + "/Data/Sub/File.DBF", root_ + "/Data/Sub/File.DBF"},   // Linux path inside a root
        {root_, root_},
        {drive_ + "/Tables", drive_ + "/Tables"},
        {"C:\\Data\\in\\file.dbf", root_ + "/Data/Sub/File.DBF"},    // link within: its real path
        {base_ + "/rootlink/Data", root_ + "/Data"},
        // Linux paths outside every root.
        {"/etc/passwd", ""},
        {"/", ""},
        {outside_ + "/secret", ""},
        {root_ + "/../outside/secret", ""},
        {root_ + "x/file.dbf", ""},                                     // a sibling that shares the prefix
        {base_ + "/reg", ""},
        // Links inside a root that lead out.
        {"C:\\Data\\out\\secret", ""},
        {"C:\\Data\\OUT\\new.dbf", ""},
        {"C:\\Data\\out", ""},
        {"C:\\Data\\pw", ""},
        {"C:\\Data\\chain", ""},
        {"C:\\Data\\dangling", ""},                                    // would create outside
        {"C:\\Data\\rel\\x.dbf", ""},
        {"C:\\Data\\loop\\x", ""},
        {root_ + "/Data/out/secret", ""},
        // What the resolution itself refuses keeps its error.
        {"R:\\x", "", kErrPathNotFound},
        {"\\\\ANOTHERHOST\\data\\x", "", kErrPathNotFound},
    };
    for (const auto &c : cases) {
        std::string out = "unchanged";
        SetLastError(0);
        const bool ok = PathResolveClient(c.in, out);
        // An empty expected path selects the refusal checks: the error code, and an output string
        // left alone.
        if (c.out.empty()) {
            EXPECT_FALSE(ok) << c.in << " -> " << out;
            EXPECT_EQ(GetLastError(), c.error) << c.in;
            EXPECT_EQ(out, "unchanged") << c.in;
        } else {
            EXPECT_TRUE(ok) << c.in << " error " << GetLastError();
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST_F(ClientPaths, AddedFoldersAndGroupsAreRoots)
{
    std::string out;
    EXPECT_FALSE(PathResolveClient(outside_ + "/secret", out));
    // Admits the inner folder alone; its parent, which holds secret, stays refused.
    PathSetDataRootGroup("aliases", {outside_ + "/deeper"});
    EXPECT_FALSE(PathResolveClient(outside_ + "/secret", out));
    EXPECT_TRUE(PathResolveClient(outside_ + "/deeper/x.dbf", out));
    PathSetDataRootGroup("aliases", {outside_});   // a reload replaces the group
    EXPECT_TRUE(PathResolveClient(outside_ + "/secret", out));
    EXPECT_EQ(out, outside_ + "/secret");
    // An empty list withdraws what the group had admitted.
    PathSetDataRootGroup("aliases", {});
    EXPECT_FALSE(PathResolveClient(outside_ + "/secret", out));
    // The trailing slash must not spoil the comparison. With the folder admitted, the link "out"
    // is accepted and gives its real path.
    PathAddDataRoot(outside_ + "/");
    EXPECT_TRUE(PathResolveClient("C:\\Data\\out\\secret", out));
    EXPECT_EQ(out, outside_ + "/secret");
    // Takes a Linux path without the drive and share steps, but follows links too: "pw" ends at
    // the admitted secret.
    EXPECT_TRUE(PathInsideDataRoots(root_ + "/Data/pw", &out));
    EXPECT_EQ(out, outside_ + "/secret");
    // Drops the added folder, while the root from JEX_ROOT stays in force, as the last check
    // shows.
    PathClearDataRoots();
    EXPECT_FALSE(PathInsideDataRoots(root_ + "/Data/pw", &out));
    // Refused although the current folder is a data root: this call wants an absolute path.
    EXPECT_FALSE(PathInsideDataRoots("relative/x", &out));
    EXPECT_TRUE(PathInsideDataRoots(root_ + "/Data/in/File.DBF", &out));
    EXPECT_EQ(out, root_ + "/Data/Sub/File.DBF");
}

TEST_F(ClientPaths, ARootGivenThroughALinkIsItsTarget)
{
    ::setenv("JEX_ROOT", (base_ + "/rootlink").c_str(), 1);
    std::string out;
    // The result is a real path, so the root has to be turned into its real path as well; compared
    // as /rootlink it would match nothing.
    ASSERT_TRUE(PathResolveClient("C:\\Data\\Sub", out));
    EXPECT_EQ(out, root_ + "/Data/Sub");
    EXPECT_TRUE(PathResolveClient(root_ + "/Data", out));
    // Reaching the root through a link does not loosen the check on links inside it.
    EXPECT_FALSE(PathResolveClient("C:\\Data\\out\\secret", out));
}

TEST(PathComputer, ShortUpperCaseName)
{
    // Other tests build \\name\share paths from this name, so it must be a single part without a
    // domain. The limit of 15 is that of a NetBIOS computer name.
    std::string name = PathComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
    for (char c : name)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

} // namespace
