// Configuration from registry values and switches, checked as a whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/config.h"
#include "runtime/crypt.h"
#include "runtime/error_log.h"
#include "runtime/errors.h"
#include "platform/byteorder.h"
#include "runtime/status_record.h"
#include "support/server_process.h"

namespace {

// Checks how registry values and command-line switches become the global configuration, and what
// then follows from it: built-in keys, log folder, trace file and server aliases. Each fixture
// test has a temporary folder that environment variables name as registry and root; Load writes
// the values there and runs CfgLoad, which fills globals such as gstConfigParams. Those globals
// outlive a test, so a test loads before it looks and relies on each load starting from the
// defaults. The status record tests at the end need no fixture and check byte offsets, text
// cutting and usage counters.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = jextest::MakeTempFolder("jexcfg");
        ASSERT_FALSE(base_.empty());
        // Must be set before the first load; the final 1 replaces the value left by the previous
        // test, whose folder has been removed.
        setenv("JEX_REGISTRY", (base_ + "/reg").c_str(), 1);
        setenv("JEX_ROOT", (base_ + "/root").c_str(), 1);
        mkdir((base_ + "/root").c_str(), 0755);
    }
    void TearDown() override { jextest::RemoveTree(base_); }

    std::uint32_t Load(const std::vector<std::string> &lines, std::vector<std::string> args = {})
    {
        // Written even when there are no lines, since a test may load several times and expects
        // only the values of the latest call.
        jextest::WriteRegistryValues(base_ + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration",
                                     lines);
        // The switches start at argv[1], as in main, so a program name goes in front. The pointers
        // gathered below point into args, which must not change after that.
        args.insert(args.begin(), "jex");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        // The closing null that main's argv also has; it is not part of the count passed on, which
        // comes from args.
        argv.push_back(nullptr);
        std::uint32_t r1 = 0, r2 = 0;
        std::uint32_t e = CfgLoad(static_cast<int>(args.size()), argv.data(), &r1, &r2);
        registryProblem_ = r1;
        keywordProblem_ = r2;
        return e;
    }

    std::string base_;
    std::uint32_t registryProblem_ = 0;
    std::uint32_t keywordProblem_ = 0;
};

std::string Dword(const char *name, std::uint32_t v)
{
    char buf[96];
    // The value is eight hex digits, so 1024 becomes dword:00000400. Quotes, equals sign, type and
    // digits take 17 characters, so names of up to 78 fit the buffer uncut.
    std::snprintf(buf, sizeof buf, "\"%s\"=dword:%08x", name, v);
    return buf;
}

// The value goes in as it stands, without escaping quotes or backslashes; the literals passed here
// have neither.
std::string Text(const char *name, const char *v) { return std::string("\"") + name + "\"=\"" + v + "\""; }

} // namespace

TEST_F(ConfigTest, DefaultsWithAnEmptyKey)
{
    ASSERT_EQ(Load({}), 0u);
    const CONFIG_PARAMS &p = gstConfigParams;
    const std::uint32_t c = CFG_DEFAULT_CONNECTIONS;
    EXPECT_GE(c, 10u);
    // Sizes follow the connection count, and the tables have one entry more than the setting. For
    // 10 connections that means 11 users, 251 work areas, 401 locks and pools of 66, 22 and 11.
    EXPECT_EQ(p.ulUserTableSize, c + 1);
    EXPECT_EQ(p.ulWorkAreaTableSize, 25 * c + 1);
    EXPECT_EQ(p.ulTableTableSize, 101u);
    EXPECT_EQ(p.ulIndexTableSize, 151u);
    EXPECT_EQ(p.ulLockTableSize, 40 * c + 1);
    EXPECT_EQ(p.ulTpsPool1Count, 6 * (c + 1));
    EXPECT_EQ(p.ulTpsPool2Count, 2 * (c + 1));
    EXPECT_EQ(p.ulTpsPool3Count, c + 1);
    EXPECT_EQ(p.usThreads, 8);
    EXPECT_EQ(p.usPackets, 16);
    EXPECT_EQ(p.ulClientTimeout, 240000u);
    EXPECT_EQ(p.usCompression, CFG_COMPRESSION_INTERNET);
    EXPECT_STREQ(p.acLogFolder, "C:\\");
    EXPECT_STREQ(p.acTpsLogFolder, "\\");
    EXPECT_EQ(p.ucStartupRecovery, 1);
    EXPECT_EQ(gusJxvRecycleVersion, 1);
    EXPECT_EQ(gulDebugMask, 0xFFFFFFFFu);
    // Management copy: TPS_LOGS "\" is shown as "C:\", compression 12.
    EXPECT_STREQ(reinterpret_cast<const char *>(gaucMgmtConfigInfo + 568), "C:\\");
    EXPECT_EQ(gaucMgmtConfigInfo[856], 12);
    // Only one byte is compared, so this holds while the default connection count is at most 255.
    EXPECT_EQ(gaucMgmtConfigInfo[0], c);
}

TEST_F(ConfigTest, EdgeCases)
{
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::vector<std::string> args;
        std::uint32_t error;
        // Reads the globals that the case's own load has just filled, so it has to run before the
        // next case loads. Refused cases leave it empty.
        std::function<void()> check;
    };
    // A refused registry value or keyword gives the first code, a refused switch the second.
    const std::uint32_t kValue = ErrServer(7032), kInvalid = ErrServer(7002);
    // Limits are tried on both sides, such as 1024 and 1025 threads. Some values would look valid
    // after wrapping and must be caught before: 65537 threads cut to 16 bits is 1, and 5000000
    // seconds is 5000000000 ms, above the 32-bit maximum of 4294967295. Lines apply in order, so
    // DBFS 80 after TABLES 70 gives 80 + 1 = 81.
    const Case cases[] = {
        {"Threads 0 refused", {Dword("Threads", 0)}, {}, kValue, nullptr},
        {"Threads 1024 accepted", {Dword("Threads", 1024)}, {}, 0, [] { EXPECT_EQ(gstConfigParams.usThreads, 1024); }},
        {"Threads 1025 refused", {Dword("Threads", 1025)}, {}, kValue, nullptr},
        {"prefix THREADS_X selects THREADS", {Dword("threads_x", 3)}, {}, 0, [] { EXPECT_EQ(gstConfigParams.usThreads, 3); }},
        {"TABLES then DBFS: last wins", {Dword("tables", 70), Dword("DBFS", 80)}, {}, 0,
         [] { EXPECT_EQ(gstConfigParams.ulTableTableSize, 81u); }},
        {"DBFS then TABLES2: last wins", {Dword("DBFS", 80), Dword("Tables2", 70)}, {}, 0,
         [] { EXPECT_EQ(gstConfigParams.ulTableTableSize, 71u); }},
        {"receive port equal to earlier internet port", {Dword("INTERNET_PORT", 6262), Dword("RECEIVE_IP_PORT", 6262)},
         {}, kValue, nullptr},
        {"internet port equal to earlier receive port", {Dword("IP_PORT", 6262), Dword("INTERNET_PORT", 6262)}, {},
         kValue, nullptr},
        {"different ports", {Dword("IP_PORT", 6262), Dword("INTERNET_PORT", 6263)}, {}, 0,
         [] {
             // The two cases above give both settings the same port in either order, since each
             // keyword is compared with what was set before it.
             EXPECT_EQ(gstConfigParams.usReceivePort, 6262);
             EXPECT_EQ(gstConfigParams.usInternetPort, 6263);
             EXPECT_EQ(gstConfigParams.ucInternetEnabled, 1);
         }},
        {"COMPRESSION never", {Text("COMPRESSION", "never")}, {}, 0,
         [] { EXPECT_EQ(gstConfigParams.usCompression, 1); }},
        {"COMPRESSION NEVERMORE", {Text("COMPRESSION", "NEVERMORE")}, {}, 0,
         [] {
             EXPECT_EQ(gstConfigParams.usCompression, 1);
             // The management copy uses its own codes: 8 here for setting 1, 4 for setting 3, and
             // 12 for the default.
             EXPECT_EQ(gaucMgmtConfigInfo[856], 8);
         }},
        {"COMPRESSION Always", {Text("COMPRESSION", "Always")}, {}, 0,
         [] {
             EXPECT_EQ(gstConfigParams.usCompression, 3);
             EXPECT_EQ(gaucMgmtConfigInfo[856], 4);
         }},
        {"COMPRESSION off refused", {Text("COMPRESSION", "off")}, {}, kValue, nullptr},
        {"TPS_LIST_ELEMS 900", {Dword("TPS_LIST_ELEMS", 900)}, {}, 0,
         [] {
             // The elements are split 6 : 2 : 1 and each pool gets one more: 900 / 9 = 100, hence
             // 601, 201 and 101.
             EXPECT_EQ(gstConfigParams.ulTpsPool1Count, 601u);
             EXPECT_EQ(gstConfigParams.ulTpsPool2Count, 201u);
             EXPECT_EQ(gstConfigParams.ulTpsPool3Count, 101u);
         }},
        {"TPS_LIST_ELEMS then CONNECTIONS keeps the pools", {Dword("TPS_LIST_ELEMS", 900), Dword("CONNECTIONS", 50)},
         {}, 0, [] { EXPECT_EQ(gstConfigParams.ulTpsPool1Count, 601u); }},
        {"CONNECTIONS recomputes the pools", {Dword("CONNECTIONS", 50)}, {}, 0,
         [] {
             EXPECT_EQ(gstConfigParams.ulUserTableSize, 51u);
             // Here the pools come from connections plus one: 6 * 51 = 306, 2 * 51 = 102 and 51.
             // After an explicit TPS_LIST_ELEMS, CONNECTIONS no longer does this, as the case
             // above shows.
             EXPECT_EQ(gstConfigParams.ulTpsPool1Count, 306u);
             EXPECT_EQ(gstConfigParams.ulTpsPool2Count, 102u);
             EXPECT_EQ(gstConfigParams.ulTpsPool3Count, 51u);
         }},
        {"switch -C recomputes the pools", {}, {"-C9"}, 0,
         [] { EXPECT_EQ(gstConfigParams.ulTpsPool3Count, 10u); }},
        {"CONNECTIONS beyond a 16-bit connection number", {Dword("CONNECTIONS", 65535)}, {}, kValue, nullptr},
        {"WORKAREAS above connections x 65535", {Dword("CONNECTIONS", 1), Dword("WORKAREAS", 2 * 65535 + 1)}, {},
         kValue, nullptr},
        {"unknown keyword: nobody answers", {Dword("NO_SUCH_SETTING", 1)}, {}, kValue, nullptr},
        {"unknown keyword answered yes when boxes are suppressed",
         {Dword("SUPPRESS_MESSAGE_BOXES", 1), Dword("NO_SUCH_SETTING", 1), Dword("THREADS", 5)}, {}, 0,
         [] { EXPECT_EQ(gstConfigParams.usThreads, 5); }},
        {"switches: later wins, case-insensitive", {}, {"-T4", "/t6"}, 0,
         [] { EXPECT_EQ(gstConfigParams.usThreads, 6); }},
        {"switch -Q2354 turns the trace on", {}, {"-Q2354"}, 0,
         [] {
             EXPECT_EQ(gstConfigParams.ucTrace, 1);
             EXPECT_EQ(gstConfigParams.ucTraceClock, 1);
         }},
        {"switch -Q1 does nothing", {}, {"-Q1", "-X5"}, 0,
         [] {
             // Unlike an unknown registry keyword, an unknown switch or -Q number is passed over
             // without an error.
             EXPECT_EQ(gstConfigParams.ucTrace, 0);
             EXPECT_EQ(gstConfigParams.ucTraceClock, 0);
         }},
        {"switch -Q2355 clock only", {}, {"-Q2355"}, 0,
         [] {
             // Trace and clock are separate flags: 2354 sets both, 2355 the clock alone.
             EXPECT_EQ(gstConfigParams.ucTrace, 0);
             EXPECT_EQ(gstConfigParams.ucTraceClock, 1);
         }},
        {"switch -F", {}, {"-F", "-Q6699"}, 0,
         [] {
             EXPECT_EQ(gstConfigParams.ucStartupRecovery, 0);
             EXPECT_EQ(gstConfigParams.ucKeepTpsLogs, 1);
         }},
        {"switch -B533", {}, {"-B533"}, kInvalid, nullptr},
        {"switch -T0", {}, {"-T0"}, kInvalid, nullptr},
        {"switch -P17 would overrun the window tables", {}, {"-P17"}, kInvalid, nullptr},
        {"switch -T65537 would wrap", {}, {"-T65537"}, kInvalid, nullptr},
        {"switch -Z0", {}, {"-Z0"}, kInvalid, nullptr},
        {"CLIENT_TIMEOUT seconds stored as ms", {Dword("CLIENT_TIMEOUT", 30)}, {}, 0,
         [] { EXPECT_EQ(gstConfigParams.ulClientTimeout, 30000u); }},
        {"CLIENT_TIMEOUT that overflows as ms", {Dword("CLIENT_TIMEOUT", 5000000)}, {}, kValue, nullptr},
        {"CLIENT_TIMEOUT 9", {Dword("CLIENT_TIMEOUT", 9)}, {}, kValue, nullptr},
        {"LAN_IP_ADDRESS keeps 15 characters", {Text("LAN_IP_ADDRESS", "127.000.000.0011234")}, {}, 0,
         [] { EXPECT_STREQ(gstConfigParams.acLanAddress, "127.000.000.001"); }},
        {"ERROR_ASSERT_LOGS must exist", {Text("ERROR_ASSERT_LOGS", "/nonexistent/folder")}, {}, kValue, nullptr},
        {"SEMAPHORE must be a UNC path", {Text("SEMAPHORE", "/tmp")}, {}, kValue, nullptr},
        {"PACKETS 17 refused", {Dword("PACKETS", 17)}, {}, kValue, nullptr},
        {"JXV_RECYCLE_VERSION low 16 bits", {Dword("JXV_RECYCLE_VERSION", 0x12345)}, {}, 0,
         [] { EXPECT_EQ(gusJxvRecycleVersion, 0x2345); }},
    };
    for (const Case &c : cases) {
        // Names the case in failures raised inside its check too, where the line number alone
        // would not tell which load came before.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Load(c.lines, c.args), c.error);
        if (c.check)
            c.check();
    }
}

// The two built-in keys are settings with the old keys as defaults: what a
// scramble without a key and the password exchange produce follows them, and
// every load starts from the defaults again.
TEST_F(ConfigTest, BuiltInKeysComeFromSettings)
{
    const std::string orig = "a password";
    // A scramble without a key is the default key's keystream at block 1.
    auto scrambled = [&](const char *key) {
        std::string s = orig;
        if (key == nullptr) {
            CryptScrambleBuffer(s.data(), s.size(), nullptr, 0);
        } else {
            // Builds the expected bytes from the cipher's own steps with a named key, without
            // going through the default key under test.
            RC4_STATE st;
            CryptRc4Init(key, std::uint32_t(std::strlen(key)), &st);
            CryptEncryptBlock(1, s.data(), s.data(), &st, s.size());
        }
        return s;
    };
    auto exchanged = [&] {
        std::string s = orig;
        // The last argument is the same on every call, so a different result can only come from
        // the exchange key.
        CryptScrambleFixedKey(s.data(), s.size(), 7);
        return s;
    };
    ASSERT_EQ(Load({}), 0u);
    // Taken right after a load without settings, so it is the baseline for the default exchange
    // key.
    const std::string defaultExchange = exchanged();
    EXPECT_EQ(scrambled(nullptr), scrambled("RqVmK"));

    ASSERT_EQ(Load({Text("SCRAMBLE_KEY", "site-key-1"), Text("EXCHANGE_KEY", "xk")}), 0u);
    EXPECT_EQ(scrambled(nullptr), scrambled("site-key-1"));
    EXPECT_NE(exchanged(), defaultExchange);
    std::uint32_t len = 0;
    const void *key = CryptDefaultScrambleKey(&len);
    // The key comes with a separate length, so the string is built from that and not from a
    // terminator.
    EXPECT_EQ(std::string(static_cast<const char *>(key), len), "site-key-1");

    // Empty keeps the default; a key past 20 characters is refused and the
    // default stays in use.
    ASSERT_EQ(Load({Text("SCRAMBLE_KEY", "")}), 0u);
    EXPECT_EQ(scrambled(nullptr), scrambled("RqVmK"));
    // This load does not mention EXCHANGE_KEY, so getting the baseline back shows that the key of
    // the load before was dropped.
    EXPECT_EQ(exchanged(), defaultExchange);
    EXPECT_EQ(Load({Text("EXCHANGE_KEY", "123456789012345678901")}), ErrServer(7032));
    EXPECT_EQ(exchanged(), defaultExchange);
    // Puts the default keys back, as they are global and would otherwise reach later tests.
    ASSERT_EQ(Load({}), 0u);
}

TEST_F(ConfigTest, TooLongValueDataIsARegistryReadProblem)
{
    std::string big(300, 'x');
    // The code comes back bare, not wrapped by ErrServer as for a refused setting, and the same
    // number appears in the first problem output.
    EXPECT_EQ(Load({Text("ERROR_ASSERT_LOGS", big.c_str())}), 7031u);
    EXPECT_EQ(registryProblem_, 7031u);
}

TEST_F(ConfigTest, FolderTextLongerThanItsFieldIsRefused)
{
    // 256 characters fit the data buffer but not the 256-byte field.
    std::string dir = base_;
    while (dir.size() < 256)
        dir += "/d";
    // Steps of two can overshoot to 257, so the text is cut to exactly 256, one more than the
    // field holds beside its terminator.
    dir.resize(256);
    EXPECT_EQ(Load({Text("TPS_LOGS", dir.c_str())}), ErrServer(7032));
}

TEST_F(ConfigTest, LogFolderAcceptsAnExistingLinuxPath)
{
    ASSERT_EQ(Load({Text("ERROR_ASSERT_LOGS", base_.c_str())}), 0u);
    EXPECT_EQ(std::string(gstConfigParams.acLogFolder), base_);
}

TEST_F(ConfigTest, TraceSwitchCreatesTheTraceFile)
{
    std::string trace = base_ + "/root/jex_trac.log";
    ASSERT_EQ(Load({}, {"-Q1"}), 0u);
    LogTraceInit();
    LogTraceOff();
    // The absence check has to come first: once the second half has made the file, it could no
    // longer tell anything.
    EXPECT_NE(access(trace.c_str(), F_OK), 0);
    ASSERT_EQ(Load({}, {"-Q2354"}), 0u);
    // LogTraceInit acts on the trace flag, so the load that sets it must come before.
    LogTraceInit();
    LogTraceOff();
    EXPECT_EQ(access(trace.c_str(), F_OK), 0);
}

TEST_F(ConfigTest, ServerAliasesLoadAndBadLinesStayUnused)
{
    std::string ini = base_ + "/JexServer.ini";
    FILE *f = std::fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[ServerAliases]\nDATA=/srv/data\nempty=\nnoequals\nother=C:\\x\n", f);
    std::fclose(f);
    // Points the log folder at base_, where the alias file was just written and closed, before the
    // watch starts.
    ASSERT_EQ(Load({Text("ERROR_ASSERT_LOGS", base_.c_str())}), 0u);
    SvcWatchAliasFile();
    char path[300];
    // Names match without regard to case: the file has DATA and other, the lookups ask for data
    // and OTHER.
    EXPECT_EQ(SvcLookupServerAlias("data", path, sizeof path), 1);
    EXPECT_STREQ(path, "/srv/data");
    EXPECT_EQ(SvcLookupServerAlias("OTHER", path, sizeof path), 1);
    EXPECT_STREQ(path, "C:\\x");
    EXPECT_EQ(SvcLookupServerAlias("empty", path, sizeof path), 0);
    // All four lines under the section take an entry, even the two that yield no alias. Index 1 is
    // the line with the empty path, present but marked unused.
    EXPECT_EQ(SvcServerAliasCount(), 4u);
    SERVER_ALIAS a;
    ASSERT_TRUE(SvcGetServerAlias(1, &a));
    EXPECT_EQ(a.ucUsed, 0);
    SvcCloseAliasWatch();
}

TEST(StatusRecord, LayoutAndUpTime)
{
    char up[40];
    // 90061 = 86400 + 3600 + 60 + 1, one of each unit; the unit names stay plural.
    StatusFormatUpTime(90061, up, sizeof up);
    EXPECT_STREQ(up, "1 Days 1 Hours 1 Minutes 1 Seconds");
    // The longest text does not fit the 40-byte field: it is cut, never
    // written past it.
    StatusFormatUpTime(0xFFFFFFFFu, up, sizeof up);
    // 4294967295 seconds come to this with a full text of 40 characters. The field keeps 39 and
    // the terminator, so the last s is lost.
    EXPECT_STREQ(up, "49710 Days 6 Hours 28 Minutes 15 Second");

    std::uint8_t rec[MGMT_STATUS_RECORD_SIZE];
    MGMT_STATUS_FIXED fx{};
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g)
        fx.aulConfigured[g] = 100 + g;
    fx.ulThreads = 8;
    fx.pszVersion = "1.2";
    fx.pszAnsiName = "ANSI_NAME_TOO_LONG";
    fx.pszOemName = "OEMASCII";
    // Must run before the update: it fills the unchanging part of the uninitialised record, and
    // the update then adds counters and up time around it.
    StatusInitRecord(rec, fx);
    MGMT_STATUS_LIVE lv{};
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g) {
        lv.aulInUse[g] = 10 + g;
        lv.aulHighest[g] = 20 + g;
        lv.aulRejected[g] = 30 + g;
    }
    lv.ulOperations = 7;
    lv.ulErrors = 3;
    lv.ulWorkersBusy = 2;
    lv.ulWorkersBusyMax = 5;
    StatusUpdateRecord(rec, lv, 61);
    for (std::uint32_t g = 0; g < MGMT_GROUP_COUNT; ++g) {
        // Each group takes 16 bytes: in use, highest, configured, rejected. Group 2 starts at 32
        // and holds 12, 22, 102 and 32, so a swapped column or group shows up.
        EXPECT_EQ(plat::GetU32(rec + 16 * g), 10 + g);
        EXPECT_EQ(plat::GetU32(rec + 16 * g + 4), 20 + g);
        EXPECT_EQ(plat::GetU32(rec + 16 * g + 8), 100 + g);
        EXPECT_EQ(plat::GetU32(rec + 16 * g + 12), 30 + g);
    }
    EXPECT_EQ(plat::GetU32(rec + 96), 7u);
    EXPECT_EQ(plat::GetU32(rec + 100), 3u);
    EXPECT_STREQ(reinterpret_cast<char *>(rec + 104), "0 Days 0 Hours 1 Minutes 1 Seconds");
    // The version is padded with blanks to 12 bytes, so it is compared by length and not as a
    // terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 210), 12), "1.2         ");
    // A name longer than its field is cut and stays terminated.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 235)), "ANSI_NAME_");
    // The name before it starts at 235 and keeps 10 characters and a terminator, which ends
    // exactly where this one begins.
    EXPECT_STREQ(reinterpret_cast<char *>(rec + 246), "OEMASCII");
    // These offsets are not multiples of four, so the numbers are read through GetU32 and not
    // through an integer pointer.
    EXPECT_EQ(plat::GetU32(rec + 255), 2u);
    EXPECT_EQ(plat::GetU32(rec + 259), 5u);
    EXPECT_EQ(plat::GetU32(rec + 263), 8u);
}

TEST(StatusRecord, CountersKeepTheHighestAndNeverGoBelowZero)
{
    MGMT_USAGE_COUNTER &c = gastStatusCounters[MGMT_GROUP_TABLES];
    // The counters are global, so both start from a known zero here.
    c.ulInUse = 0;
    c.ulHighest = 0;
    StatusCountClaim(MGMT_GROUP_TABLES);
    StatusCountClaim(MGMT_GROUP_TABLES);
    StatusCountRelease(MGMT_GROUP_TABLES);
    StatusCountRelease(MGMT_GROUP_TABLES);
    // Two claims and three releases: the extra one must leave 0, where a plain unsigned decrement
    // would wrap to 4294967295. The highest count stays 2.
    StatusCountRelease(MGMT_GROUP_TABLES);
    EXPECT_EQ(c.ulInUse.load(), 0u);
    EXPECT_EQ(c.ulHighest.load(), 2u);
}
