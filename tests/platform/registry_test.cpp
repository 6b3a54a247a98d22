/*
 * Exercises the registry calls against a store that lives in a folder tree, where a key is a
 * folder and its values are entries in a values.reg file inside it. The fixture supplies a
 * temporary store and closes the handles that tests leave in its list. Control runs in both
 * directions: some tests write through the calls and inspect the file text, others write the file
 * by hand and read it through the calls. Helpers above the tests wrap the set, query and
 * enumeration calls, whose lengths are both input and output.
 */
#include "platform/registry.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include "platform_test_util.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace plat;

// Each path component becomes a folder below HKLM, so the tests look for this key's file under the
// same names joined by forward slashes.
constexpr const char *kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\Kestralon\\Configuration";

// Holds the store and the handles of one test. TearDown runs before the members are destroyed, so
// the handles are closed while store_ still exists.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // store folder that could not be made.
        ASSERT_TRUE(store_.Made());
        root_ = store_.path();
    }
    void TearDown() override
    {
        // Results are ignored, because a failed Create or OpenKey also leaves its handle in the
        // list. A test that closes a listed handle itself has to remove it first, or it would be
        // closed twice.
        for (RegKey k : open_)
            RegCloseKey(k);
    }
    // Creates the key or opens the existing one, and leaves closing to TearDown. EXPECT is used
    // since the fatal ASSERT macros can't be used in a function that returns a value.
    RegKey Create(const char *path)
    {
        RegKey k = 0;
        EXPECT_EQ(RegCreateKeyEx(kHkeyLocalMachine, path, 0, kKeyAllAccess, &k, nullptr), kErrSuccess);
        open_.push_back(k);
        return k;
    }
    // Unlike Create, this expects the key to exist already. Tests pass kKeyRead to get a handle
    // that refuses changes.
    RegKey OpenKey(const char *path, std::uint32_t access = kKeyAllAccess)
    {
        RegKey k = 0;
        EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, path, 0, access, &k), kErrSuccess);
        open_.push_back(k);
        return k;
    }
    // keyFolder uses forward slashes and the spelling the folders have on disk. Registry paths
    // ignore case, but a path on a case-sensitive file system does not.
    std::string ValuesFile(const std::string &keyFolder) { return root_ + "/HKLM/" + keyFolder + "/values.reg"; }
    // Binary mode keeps line ends as they are, so tests can tell \r\n from \n. A file that cannot
    // be opened gives an empty string.
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first, so it is built before the other members and destroyed after them.
    plattest::EnvTempFolder store_{"reg_test", "JEX_REGISTRY"};
    std::string root_;
    std::vector<RegKey> open_;
};

// Returns the error code instead of checking it, so that callers can also expect a refusal, as
// with a read-only handle.
std::uint32_t SetDword(RegKey k, const char *name, std::uint32_t v)
{
    std::uint8_t b[4];
    PutU32(b, v);
    return RegSetValueEx(k, name, kRegDword, b, 4);
}

// The size counts the terminating NUL, so an empty text is stored as one byte rather than none.
// Reading it back therefore gives the text plus one '\0'.
std::uint32_t SetSz(RegKey k, const char *name, const std::string &text)
{
    return RegSetValueEx(k, name, kRegSz, text.c_str(), std::uint32_t(text.size() + 1));
}

// Asks for the size with a null buffer, then fetches the data into a buffer of exactly that size.
// A failed first call returns an empty vector, which looks the same as a value with no data. The
// value must not change between the two calls.
std::vector<std::uint8_t> Query(RegKey k, const char *name, std::uint32_t *type)
{
    std::uint32_t size = 0;
    if (RegQueryValueEx(k, name, type, nullptr, &size) != kErrSuccess)
        return {};
    std::vector<std::uint8_t> data(size);
    // A separate copy goes into the second call, because that call overwrites it; comparing the
    // two shows that both calls report the same size.
    std::uint32_t size2 = size;
    EXPECT_EQ(RegQueryValueEx(k, name, type, data.data(), &size2), kErrSuccess);
    EXPECT_EQ(size2, size);
    return data;
}

// Walks the indexes from 0 until the call reports that no items are left, and returns the names in
// the order the store gives them.
std::vector<std::string> EnumNames(RegKey k)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
        char name[256];
        // Set again on each pass: on input it is the buffer size, on output the name length
        // without the NUL, so a stale value would shrink the next buffer.
        std::uint32_t len = sizeof name;
        std::uint32_t rc = RegEnumValue(k, i, name, &len, nullptr, nullptr, nullptr);
        if (rc == kErrNoMoreItems)
            break;
        EXPECT_EQ(rc, kErrSuccess);
        // Any other error must end the loop too, as the end marker might then never come.
        if (rc != kErrSuccess)
            break;
        names.emplace_back(name, len);
    }
    return names;
}

TEST_F(Registry, ValuesRoundTripThroughTheFileInExportForm)
{
    RegKey k = Create(kConfigKey);
    ASSERT_EQ(SetDword(k, "THREADS", 26), kErrSuccess);
    // Mixes the characters that have a meaning in the file format with two bytes that are not
    // valid UTF-8. The escape \xE9 ends before the t, since t is not a hex digit.
    const std::string tricky = "C:\\data\\\"quoted\" = ; [x] \xE9t\xE9";
    ASSERT_EQ(SetSz(k, "ERROR_ASSERT_LOGS", tricky), kErrSuccess);
    ASSERT_EQ(SetSz(k, "Empty", ""), kErrSuccess);
    ASSERT_EQ(SetSz(k, "Lines", "one\r\ntwo"), kErrSuccess);
    // Three bytes without a terminator: the store must neither add a NUL nor insist on one, and
    // the read below expects exactly "abc".
    ASSERT_EQ(RegSetValueEx(k, "NoNul", kRegSz, "abc", 3), kErrSuccess);
    // The literal ends in an explicit NUL plus the implicit one, which together close the list.
    // sizeof counts both: 11 + 1 + 15 + 1 + 1 = 29 bytes.
    const char multi[] = "PATH=/srv/a\0PERMISSIONS=127\0";
    ASSERT_EQ(RegSetValueEx(k, "Multi", kRegMultiSz, multi, sizeof multi), kErrSuccess);
    const std::uint8_t bin[] = {0x00, 0xFF, 0x10};
    ASSERT_EQ(RegSetValueEx(k, "Bin", kRegBinary, bin, sizeof bin), kErrSuccess);
    // A DWORD must be exactly four bytes, so three are refused.
    ASSERT_EQ(RegSetValueEx(k, "Big", kRegDword, bin, 3), kErrInvalidParameter);
    // A type number without a named constant here is accepted, and must come back unchanged with
    // its two bytes.
    ASSERT_EQ(RegSetValueEx(k, "Odd", 0x2A, bin, 2), kErrSuccess);
    ASSERT_EQ(SetSz(k, "na\\me \"q\"", "v"), kErrSuccess);
    // The empty name is the key's default value, which the file writes as @ without quotes.
    ASSERT_EQ(SetSz(k, "", "default"), kErrSuccess);
    // A line break is refused in a name, although the data of "Lines" above may contain one.
    ASSERT_EQ(SetSz(k, "bad\nname", "v"), kErrInvalidParameter);

    std::string text = Read(ValuesFile("SYSTEM/CurrentControlSet/Services/Kestralon/Configuration"));
    // DWORDs are written as eight hex digits with leading zeros: 26 is 0x1a, hence 0000001a.
    EXPECT_NE(text.find("\"THREADS\"=dword:0000001a\n"), std::string::npos) << text;
    // Inside the quotes each backslash and each quote gets a backslash in front, while = ; [ ] and
    // the bytes above 0x7F stand as they are.
    EXPECT_NE(text.find("\"ERROR_ASSERT_LOGS\"=\"C:\\\\data\\\\\\\"quoted\\\" = ; [x] \xE9t\xE9\"\n"),
              std::string::npos)
        << text;
    // The bytes shown spell "PATH=". The search stops after them, so it does not depend on where a
    // long hex list is wrapped.
    EXPECT_NE(text.find("\"Multi\"=hex(7):50,41,54,48,3d"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Bin\"=hex:00,ff,10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos) << text;

    // A fresh handle reads everything back from the file, byte for byte.
    RegKey r = OpenKey(kConfigKey, kKeyRead);
    std::uint32_t type = 0;
    auto d = Query(r, "THREADS", &type);
    EXPECT_EQ(type, kRegDword);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(GetU32(d.data()), 26u);
    d = Query(r, "ERROR_ASSERT_LOGS", &type);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(std::string(d.begin(), d.end()), tricky + std::string(1, '\0'));
    d = Query(r, "Empty", &type);
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string(1, '\0'));
    d = Query(r, "Lines", &type);
    EXPECT_EQ(type, kRegSz);
    // The explicit count keeps the embedded NUL: 3 + 2 + 3 characters and the terminator make 9.
    // Without it the string would end before the NUL.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("one\r\ntwo\0", 9));
    d = Query(r, "NoNul", &type);
    EXPECT_EQ(std::string(d.begin(), d.end()), "abc");
    d = Query(r, "Multi", &type);
    EXPECT_EQ(type, kRegMultiSz);
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string(multi, sizeof multi));
    d = Query(r, "Bin", &type);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(d, std::vector<std::uint8_t>(bin, bin + 3));
    d = Query(r, "Odd", &type);
    EXPECT_EQ(type, 0x2Au);
    EXPECT_EQ(d.size(), 2u);
    // The query uses other letter case than the stored name, so this checks both the unescaping of
    // the name and the comparison without case.
    d = Query(r, "NA\\ME \"Q\"", &type);
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("v\0", 2));
    d = Query(r, "", &type);
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("default\0", 8));
    // A key opened for reading refuses changes.
    EXPECT_EQ(SetDword(r, "THREADS", 1), kErrAccessDenied);
    EXPECT_EQ(RegDeleteValue(r, "THREADS"), kErrAccessDenied);
}

TEST_F(Registry, NamesWithoutCaseAndStableOrder)
{
    RegKey k = Create(kConfigKey);
    // The names are deliberately unsorted and in mixed case, so that an order by name could not
    // pass for the order of insertion.
    for (const char *n : {"THREADS", "tables", "Dbfs", "IP_PORT", "INTERNET_PORT"})
        ASSERT_EQ(SetDword(k, n, 1), kErrSuccess);
    // Same key through any case of its path.
    RegKey other = OpenKey("system\\currentcontrolset\\SERVICES\\kestralon\\configuration");
    ASSERT_EQ(SetDword(other, "threads", 8), kErrSuccess);   // updates in place, keeps its name and place
    ASSERT_EQ(SetDword(other, "Compression", 3), kErrSuccess);
    // Reads through k what was written through other: handles on the same key must see each
    // other's changes. THREADS keeps its first place and spelling, and the new name goes to the
    // end.
    EXPECT_EQ(EnumNames(k),
              (std::vector<std::string>{"THREADS", "tables", "Dbfs", "IP_PORT", "INTERNET_PORT", "Compression"}));
    std::uint32_t type = 0;
    auto d = Query(k, "Threads", &type);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(GetU32(d.data()), 8u);

    EXPECT_EQ(RegDeleteValue(k, "DBFS"), kErrSuccess);
    EXPECT_EQ(RegDeleteValue(k, "DBFS"), kErrFileNotFound);
    // A deletion closes the gap, and the remaining values keep their relative order.
    EXPECT_EQ(EnumNames(k), (std::vector<std::string>{"THREADS", "tables", "IP_PORT", "INTERNET_PORT", "Compression"}));
    std::uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(k, "DBFS", &type, nullptr, &size), kErrFileNotFound);

    // Only one folder exists for the key, whatever case later opens used.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/HKLM/SYSTEM/CurrentControlSet/Services"),
                            fs::directory_iterator()),
              1);
}

TEST_F(Registry, BufferContracts)
{
    RegKey k = Create(kConfigKey);
    ASSERT_EQ(SetSz(k, "SEMAPHORE", "\\\\srv\\share"), kErrSuccess);   // 11 characters + NUL
    // 49 characters and a NUL fill the 50-byte name buffer used below exactly; the 50-character
    // name after it is one too long.
    const std::string longName(49, 'N');
    ASSERT_EQ(SetDword(k, longName.c_str(), 5), kErrSuccess);
    const std::string tooLong(50, 'L');
    ASSERT_EQ(SetDword(k, tooLong.c_str(), 6), kErrSuccess);

    // Query: size only, too small, exact.
    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(RegQueryValueEx(k, "SEMAPHORE", &type, nullptr, &size), kErrSuccess);
    EXPECT_EQ(size, 12u);
    char buf[64];
    // One byte less than the 12 needed. The call must fail and put the needed size into the same
    // variable, so that a caller can retry with it.
    size = 11;
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(RegQueryValueEx(k, "SEMAPHORE", &type, buf, &size), kErrMoreData);
    EXPECT_EQ(size, 12u);
    size = 12;
    EXPECT_EQ(RegQueryValueEx(k, "SEMAPHORE", &type, buf, &size), kErrSuccess);
    EXPECT_STREQ(buf, "\\\\srv\\share");
    // The marker written by memset is still there, so the call wrote nothing to the first byte
    // after the 12 it reported.
    EXPECT_EQ(buf[12], '#');
    EXPECT_EQ(RegQueryValueEx(k, "SEMAPHORE", &type, buf, nullptr), kErrInvalidParameter);

    // Enumeration as the configuration reader calls it: 50-character name buffer.
    char name[50];
    std::uint32_t nameLen = sizeof name, dataLen = 2;
    std::uint8_t data[260];
    EXPECT_EQ(RegEnumValue(k, 0, name, &nameLen, &type, data, &dataLen), kErrMoreData);   // 12 bytes of data
    EXPECT_EQ(dataLen, 12u);
    // Both lengths are overwritten by the call, so they are set back to the full buffer sizes
    // before the next one.
    nameLen = sizeof name;
    dataLen = sizeof data;
    EXPECT_EQ(RegEnumValue(k, 0, name, &nameLen, &type, data, &dataLen), kErrSuccess);
    EXPECT_EQ(nameLen, 9u);
    EXPECT_STREQ(name, "SEMAPHORE");
    EXPECT_EQ(dataLen, 12u);
    nameLen = sizeof name;
    dataLen = sizeof data;
    EXPECT_EQ(RegEnumValue(k, 1, name, &nameLen, &type, data, &dataLen), kErrSuccess);   // 49 + NUL fits
    EXPECT_EQ(nameLen, 49u);
    nameLen = sizeof name;
    dataLen = sizeof data;
    EXPECT_EQ(RegEnumValue(k, 2, name, &nameLen, &type, data, &dataLen), kErrMoreData);  // 50 + NUL does not
    nameLen = sizeof name;
    EXPECT_EQ(RegEnumValue(k, 3, name, &nameLen, &type, data, &dataLen), kErrNoMoreItems);
    // Data size only.
    nameLen = sizeof name;
    dataLen = 0;
    // With a null data pointer a length of 0 is a question, not a buffer that is too small, so the
    // call succeeds and reports 12.
    EXPECT_EQ(RegEnumValue(k, 0, name, &nameLen, &type, nullptr, &dataLen), kErrSuccess);
    EXPECT_EQ(dataLen, 12u);
}

TEST_F(Registry, KeysCreateOpenEnumerateDelete)
{
    RegKey none = 0;
    // Opening never creates: the key is missing until a create call makes it.
    EXPECT_EQ(RegOpenKeyEx(kHkeyLocalMachine, kConfigKey, 0, kKeyRead, &none), kErrFileNotFound);
    std::uint32_t disp = 0;
    RegKey k = 0;
    ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SOFTWARE\\Kestralon", 0, kKeyAllAccess, &k, &disp), kErrSuccess);
    open_.push_back(k);
    EXPECT_EQ(disp, kRegCreatedNewKey);
    RegKey again = 0;
    // The path differs from the first one in case alone, so it must find the existing key and say
    // so in disp.
    ASSERT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "software\\KESTRALON", 0, kKeyAllAccess, &again, &disp), kErrSuccess);
    open_.push_back(again);
    EXPECT_EQ(disp, kRegOpenedExistingKey);

    for (const char *sub : {"zeta", "Alpha", "beta"}) {
        RegKey s = 0;
        ASSERT_EQ(RegCreateKeyEx(k, sub, 0, kKeyAllAccess, &s, nullptr), kErrSuccess);
        // Closed here and never put into open_, so TearDown does not see these handles.
        RegCloseKey(s);
    }
    std::vector<std::string> subs;
    for (std::uint32_t i = 0;; ++i) {
        char name[16];
        std::uint32_t len = sizeof name;
        std::uint32_t rc = RegEnumKeyEx(k, i, name, &len);
        if (rc == kErrNoMoreItems)
            break;
        ASSERT_EQ(rc, kErrSuccess);
        subs.emplace_back(name, len);
    }
    // Subkeys were created as zeta, Alpha, beta but come out sorted, unlike values, which keep the
    // order of insertion.
    EXPECT_EQ(subs, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    // "Alpha" needs 5 characters plus the NUL, so four bytes must give kErrMoreData.
    char small[4];
    std::uint32_t smallLen = sizeof small;
    EXPECT_EQ(RegEnumKeyEx(k, 0, small, &smallLen), kErrMoreData);

    EXPECT_EQ(RegDeleteKey(kHkeyLocalMachine, "SOFTWARE\\Kestralon"), kErrAccessDenied);   // has subkeys
    // The path is relative to the handle passed, here the SOFTWARE\Kestralon key, and ignores
    // case.
    EXPECT_EQ(RegDeleteKey(k, "ALPHA"), kErrSuccess);
    EXPECT_EQ(RegDeleteKey(k, "alpha"), kErrFileNotFound);

    // Names that would leave the store or be no key name at all.
    RegKey bad = 0;
    // Taken literally as folders, HKLM/SOFTWARE/../../escape would be root_/escape, the path
    // checked below.
    EXPECT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SOFTWARE\\..\\..\\escape", 0, kKeyAllAccess, &bad, nullptr),
              kErrInvalidParameter);
    EXPECT_EQ(RegCreateKeyEx(kHkeyLocalMachine, "SOFTWARE\\a/b", 0, kKeyAllAccess, &bad, nullptr),
              kErrInvalidParameter);
    EXPECT_FALSE(fs::exists(root_ + "/escape"));

    EXPECT_EQ(RegCloseKey(again), kErrSuccess);
    // again was the last handle added, so this removes exactly that one and TearDown will not
    // close it a second time.
    open_.pop_back();
    EXPECT_EQ(RegCloseKey(again), kErrInvalidHandle);
    std::uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(again, "x", nullptr, nullptr, &size), kErrInvalidHandle);
    EXPECT_EQ(RegQueryValueEx(12345, "x", nullptr, nullptr, &size), kErrInvalidHandle);
}

TEST_F(Registry, HandEditedFileIsReadAndItsCommentsSurviveWrites)
{
    // The key is made as a bare folder without any registry call, which is enough for it to be
    // opened.
    fs::create_directories(root_ + "/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration");
    std::string file = ValuesFile("SYSTEM/CurrentControlSet/Services/Kestralon/Configuration");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // key is opened. It mixes both kinds of line end, a short DWORD and a hex list continued by a
    // trailing backslash.
    std::ofstream(file) << "; settings of the test server\r\n"
                           "\r\n"
                           "\"CONNECTIONS\"=dword:20\r\n"
                           "\"Multi\"=hex(7):41,00,42,\\\r\n"
                           "  00,00,00\r\n"
                           "this line means nothing\n"
                           "\"TPS_LOGS\"=\"/var/tps\"\n";
    RegKey k = OpenKey(kConfigKey);
    EXPECT_EQ(EnumNames(k), (std::vector<std::string>{"CONNECTIONS", "Multi", "TPS_LOGS"}));
    std::uint32_t type = 0;
    auto d = Query(k, "CONNECTIONS", &type);
    ASSERT_EQ(d.size(), 4u);
    // Digits after dword: are hex even when fewer than eight are given, so 20 means 32.
    EXPECT_EQ(GetU32(d.data()), 0x20u);
    d = Query(k, "multi", &type);
    EXPECT_EQ(type, kRegMultiSz);
    // The two lines join to the six bytes 41 00 42 00 00 00; the backslash and the indent add
    // nothing.
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string("A\0B\0\0\0", 6));

    ASSERT_EQ(SetDword(k, "THREADS", 4), kErrSuccess);
    std::string text = Read(file);
    // Searching backwards from position 0 can match at the start alone, so this is a "starts with"
    // check. The comment was entered with \r\n and is expected with \n after the write.
    EXPECT_EQ(text.rfind("; settings of the test server\n", 0), 0u) << text;
    EXPECT_NE(text.find("this line means nothing\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"TPS_LOGS\"=\"/var/tps\"\n\"THREADS\"=dword:00000004\n"), std::string::npos) << text;
    EXPECT_EQ(EnumNames(k), (std::vector<std::string>{"CONNECTIONS", "Multi", "TPS_LOGS", "THREADS"}));
}

TEST_F(Registry, WritesReplaceTheFileWhole)
{
    RegKey k = Create(kConfigKey);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(SetDword(k, ("V" + std::to_string(i)).c_str(), std::uint32_t(i)), kErrSuccess);
    std::string file = ValuesFile("SYSTEM/CurrentControlSet/Services/Kestralon/Configuration");
    std::string before = Read(file);
    // A reader that opened the file before a write keeps reading the whole
    // old file: the write renamed a new file over it instead of rewriting it.
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(RegDeleteValue(k, "V0"), kErrSuccess);
    ASSERT_EQ(SetDword(k, "V1", 99), kErrSuccess);
    std::string seen;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        seen.append(buf, std::size_t(n));
    ::close(fd);
    // The descriptor still refers to the old file, although its name now leads to a new one, so
    // neither the deletion nor the change of V1 shows up here.
    EXPECT_EQ(seen, before);
    EXPECT_NE(Read(file), before);
    // No temporary file is left behind.
    int files = 0;
    for (const auto &e : fs::directory_iterator(fs::path(file).parent_path())) {
        (void)e;
        ++files;
    }
    // values.reg is the one entry expected, so nothing else that a write needs may remain in the
    // key's folder.
    EXPECT_EQ(files, 1);
}

// Each write reads the file, changes it and replaces it. If two processes overlapped in that
// sequence, the later replacement would drop the other's value, so the count at the end reveals a
// lost update.
TEST_F(Registry, ConcurrentWritersInTwoProcessesLoseNothing)
{
    RegKey k = Create(kConfigKey);
    ASSERT_EQ(SetDword(k, "START", 0), kErrSuccess);
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = ::fork();
        if (pids[p] == 0) {
            // The child counts its failures and reports them by exit status, as its GoogleTest
            // results would not reach the parent. It leaves through _exit, so the fixture's
            // cleanup does not run in the child as well.
            int bad = 0;
            for (int i = 0; i < 40; ++i) {
                std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
                if (SetDword(k, name.c_str(), std::uint32_t(i)) != kErrSuccess)
                    ++bad;
            }
            ::_exit(bad ? 1 : 0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // START plus 2 × 40 names.
    EXPECT_EQ(EnumNames(k).size(), 81u);
}

TEST_F(Registry, ConvenienceReaders)
{
    RegKey k = Create("SYSTEM\\CurrentControlSet\\Services\\FPNW\\Parameters");
    ASSERT_EQ(SetSz(k, "ComputerName", "SRV1"), kErrSuccess);
    ASSERT_EQ(SetDword(k, "Count", 7), kErrSuccess);
    std::string s;
    std::uint32_t v = 0;
    EXPECT_TRUE(RegReadString("SYSTEM\\CurrentControlSet\\Services\\FPNW\\Parameters", "computername", &s));
    EXPECT_EQ(s, "SRV1");
    EXPECT_TRUE(RegReadDword("SYSTEM\\CurrentControlSet\\Services\\FPNW\\Parameters", "COUNT", &v));
    EXPECT_EQ(v, 7u);
    // The value exists but is a DWORD, so the type has to match as well as the name.
    EXPECT_FALSE(RegReadString("SYSTEM\\CurrentControlSet\\Services\\FPNW\\Parameters", "Count", &s));
    EXPECT_FALSE(RegReadDword("SYSTEM\\Nothing", "Count", &v));
}

} // namespace

namespace {

// A whole set of values replaces the key's values in one rewrite, in the
// given order; a refused value leaves the old set; comments stay.
TEST_F(Registry, ReplaceValuesWritesTheWholeSetOrNothing)
{
    RegKey k = Create(kConfigKey);
    ASSERT_EQ(SetDword(k, "OLD", 1), kErrSuccess);
    ASSERT_EQ(SetSz(k, "KEEP", "x"), kErrSuccess);
    std::string file = ValuesFile("SYSTEM/CurrentControlSet/Services/Kestralon/Configuration");
    {
        // The old text is read completely before the next statement opens the same file for
        // writing, which truncates it.
        std::string text = "; a note of the administrator\n" + Read(file);
        std::ofstream(file, std::ios::binary) << text;
    }
    // "keep" differs from the stored KEEP in case. Here the new spelling wins, whereas setting a
    // single existing value keeps the old one.
    std::vector<RegValueData> set = {
        {"B", kRegDword, {2, 0, 0, 0}}, {"keep", kRegSz, {'y', 0}}, {"A", kRegDword, {3, 0, 0, 0}}};
    ASSERT_EQ(RegReplaceValues(k, set), kErrSuccess);
    std::vector<RegValueData> now;
    ASSERT_EQ(RegReadValues(k, &now), kErrSuccess);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].name, "B");
    EXPECT_EQ(now[1].name, "keep");
    EXPECT_EQ(now[1].data, (std::vector<std::uint8_t>{'y', 0}));
    EXPECT_EQ(now[2].name, "A");
    EXPECT_NE(Read(file).find("; a note of the administrator"), std::string::npos);

    // A DWORD of the wrong size, or a bad name, refuses the whole set.
    for (const auto &bad : {RegValueData{"C", kRegDword, {1, 0}}, RegValueData{"a\nb", kRegSz, {0}}}) {
        // The good value stands before the bad one, so a store that wrote entries as it checked
        // them would be caught with Z in place.
        std::vector<RegValueData> refused = {{"Z", kRegDword, {9, 0, 0, 0}}, bad};
        EXPECT_EQ(RegReplaceValues(k, refused), kErrInvalidParameter);
        ASSERT_EQ(RegReadValues(k, &now), kErrSuccess);
        // now still holds the previous result, so a count of 3 also means that reading replaces
        // the vector's content instead of appending to it.
        EXPECT_EQ(now.size(), 3u);
    }
    // A key opened for reading refuses the change.
    RegKey ro = OpenKey(kConfigKey, kKeyRead);
    EXPECT_EQ(RegReplaceValues(ro, {}), kErrAccessDenied);
    // An empty set leaves no values.
    ASSERT_EQ(RegReplaceValues(k, {}), kErrSuccess);
    ASSERT_EQ(RegReadValues(k, &now), kErrSuccess);
    EXPECT_TRUE(now.empty());
}

} // namespace
