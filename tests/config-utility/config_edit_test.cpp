// Editing without the window: the leave check of every box, the whole-set
// checks before a write, and the rule that matters most: whatever the
// utility writes, the server starts with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config-utility/config_edit.h"
#include "installer/config_values.h"
#include "platform/registry.h"
#include "runtime/config.h"
#include "support/server_process.h"

namespace {

// Gives a test its own registry and root folder through environment variables, which are
// process-wide. The destructor deletes the folders but leaves the variables set, so a test that
// touches the registry must create its own store first.
struct TempStore
{
    std::string base = jextest::MakeTempFolder("jexcfgedit");
    TempStore()
    {
        setenv("JEX_REGISTRY", (base + "/reg").c_str(), 1);
        setenv("JEX_ROOT", (base + "/root").c_str(), 1);
        // The key has to exist, since reading and applying both fail without it. It holds only
        // CONNECTIONS, so every other box starts from its default.
        jextest::WriteRegistryValues(base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration",
                                     {"\"CONNECTIONS\"=dword:00000004"});
        // The logs folder is what makes C:\logs an existing folder for the path checks further
        // down.
        std::string mk = "mkdir -p '" + base + "/root/logs' '" + base + "/root/sem'";
        EXPECT_EQ(std::system(mk.c_str()), 0);
    }
    ~TempStore() { jextest::RemoveTree(base); }
};

// Needs a living TempStore. Reads all boxes from the key and then replaces the connections count.
// EXPECT is used because an ASSERT can't return from a function with a result.
CFGE_VALUES Base(const char *connections = "4")
{
    CFGE_VALUES v;
    EXPECT_TRUE(CfgEditRead(&v));
    v["NumConnections"] = connections;
    return v;
}

struct LeaveRow
{
    const char *control;
    const char *text;
    const char *connections;
    const char *want;   // text after the check
    bool warning;       // a warning box (with a beep)
};

// GoogleTest finds this by its name and uses it to print a failing row; otherwise it would show
// raw bytes.
void PrintTo(const LeaveRow &r, std::ostream *os) { *os << r.control << "=" << r.text << " C=" << r.connections; }

class LeaveCheck : public testing::TestWithParam<LeaveRow>
{
};

TEST_P(LeaveCheck, GivesTheAcceptedText)
{
    const LeaveRow &r = GetParam();
    CFGE_VALUES v;
    // The row's own text is set last and replaces any of these three. The ports are there for the
    // rule that the two may not be equal: 2001 typed as the receive port meets the internet port
    // and becomes 0 with a warning.
    v["NumConnections"] = r.connections;
    v["InternetIPPortEdit"] = "2001";
    v["ReceiveIPPortEdit"] = "2000";
    v[r.control] = r.text;
    CFGE_CHECK c = CfgEditLeaveCheck(r.control, v);
    // A conversion error would leave no accepted text to compare, so the row stops here.
    ASSERT_FALSE(c.bConversionError);
    EXPECT_EQ(c.sText, r.want);
    EXPECT_EQ(!c.sWarning.empty(), r.warning) << c.sWarning;
    EXPECT_EQ(c.bBeep, r.warning);
}

const char kSem[] = "The Semaphore Connection File Path must be a UNC path consisting of this NT server name and a "
                    "Share name on this NT server.";

// The limits of the table boxes follow the connections count. For 4 connections, work areas and
// tables end at 4 x 255 + 1 = 1021 and indexes at 4 x 255 x 15 + 1 = 15301; one more gives the
// default of 50, 25 or 75 instead of the limit. The time-out ends at 4294967 seconds, because the
// server keeps milliseconds in 32 bits and 4294968 x 1000 no longer fits. Some corrections warn
// and others are silent, as the last column tells.
INSTANTIATE_TEST_SUITE_P(
    Boxes, LeaveCheck,
    testing::Values(
        LeaveRow{"NumConnections", "0", "0", "1", false}, LeaveRow{"NumConnections", "65534", "1", "65534", false},
        LeaveRow{"NumConnections", "65535", "1", "65534", true},
        LeaveRow{"NumWorkAreas", "1100", "4", "50", false}, LeaveRow{"NumWorkAreas", "1000", "4", "1000", false},
        LeaveRow{"NumWorkAreas", "1021", "4", "1021", false}, LeaveRow{"NumWorkAreas", "1022", "4", "50", false},
        LeaveRow{"NumWorkAreas", "0", "4", "1", false}, LeaveRow{"NumDBFs", "0", "4", "1", false},
        LeaveRow{"NumDBFs", "1022", "4", "25", false}, LeaveRow{"NumDBFs", "1021", "4", "1021", false},
        LeaveRow{"NumIndexes", "15301", "4", "15301", false}, LeaveRow{"NumIndexes", "15302", "4", "75", false},
        LeaveRow{"NumIndexes", "0", "4", "1", false}, LeaveRow{"NumLocks", "0", "4", "1", false},
        // The server holds the lock table's size as a signed 32-bit number.
        LeaveRow{"NumLocks", "2147483646", "4", "2147483646", false},
        LeaveRow{"NumLocks", "2147483647", "4", "2147483646", true},
        LeaveRow{"WorkerThreads", "0", "4", "1", false}, LeaveRow{"WorkerThreads", "5000", "4", "1024", false},
        LeaveRow{"WorkerThreads", "1024", "4", "1024", false}, LeaveRow{"ErrorLogMax", "0", "4", "1", false},
        LeaveRow{"ReceiveIPPortEdit", "65536", "4", "0", false},
        LeaveRow{"ReceiveIPPortEdit", "65535", "4", "65535", false},
        LeaveRow{"ReceiveIPPortEdit", "2001", "4", "0", true}, // the internet port's number
        LeaveRow{"InternetIPPortEdit", "2000", "4", "0", true},
        LeaveRow{"InternetIPPortEdit", "70000", "4", "0", false},
        // The server refuses a time-out under 10 seconds, 0 included.
        LeaveRow{"ClientTimeOutEdit", "0", "4", "10", true}, LeaveRow{"ClientTimeOutEdit", "9", "4", "10", true},
        LeaveRow{"ClientTimeOutEdit", "10", "4", "10", false},
        LeaveRow{"ClientTimeOutEdit", "4294968", "4", "4294967", true},
        LeaveRow{"SemaphorePath", "C:\\sem", "4", "", true}, LeaveRow{"SemaphorePath", "\\\\host\\share", "4",
                                                                      "\\\\host\\share", false},
        LeaveRow{"SemaphorePath", "", "4", "", false}));

TEST(LeaveCheckWarnings, SemaphoreWarningIsTheSystemText)
{
    CFGE_VALUES v{{"SemaphorePath", "D:\\x"}};
    EXPECT_EQ(CfgEditLeaveCheck("SemaphorePath", v).sWarning, kSem);
}

TEST(LeaveCheckWarnings, TextsThatAreNoWholeNumberAreConversionErrors)
{
    // Signs, fractions, trailing letters and an empty box all count as no number, and so does
    // 4294967296, the first value that doesn't fit in 32 bits.
    for (const char *bad : {"abc", "-1", "12x", "", "4294967296", "1.5"}) {
        CFGE_VALUES v{{"NumConnections", "4"}, {"NumLocks", bad}};
        CFGE_CHECK c = CfgEditLeaveCheck("NumLocks", v);
        EXPECT_TRUE(c.bConversionError) << bad;
        // The message quotes the text just as it was typed.
        EXPECT_EQ(CfgEditConversionMessage(c.sBadText), std::string("'") + bad + "' is not a valid integer value");
    }
    // A box checked against a connections box that holds no number.
    CFGE_VALUES v{{"NumConnections", "four"}, {"NumWorkAreas", "10"}};
    // The limit for work areas is worked out from the connections count, so both texts must be
    // numbers.
    EXPECT_TRUE(CfgEditLeaveCheck("NumWorkAreas", v).bConversionError);
}

// Loads the key as the server does at start-up.
std::uint32_t ServerLoads()
{
    char prog[] = "jex";
    char *argv[] = {prog, nullptr};
    std::uint32_t a = 0, b = 0;
    // A load fills the global gstConfigParams, which the tests read afterwards; they check for 0
    // first, because after a failed load it may still hold values from an earlier one.
    return CfgLoad(1, argv, &a, &b);
}

// Every box with boundary texts and several connection counts: what the
// checks leave is written, and the server starts with it and takes the
// number the box shows.
TEST(WrittenValues, AreAcceptedByTheServer)
{
    // Most of these lie just past a limit: 9 for the time-out, 1022 and 15302 for the tables of 4
    // connections, 65536 for a port, 2147483647 for the locks. 4294967295 is the largest text that
    // still parses.
    const char *texts[] = {"0", "9", "1022", "15302", "65535", "65536", "2147483647", "4294967295"};
    const char *counts[] = {"1", "4", "65534"};
    // Pairs each box with the value the server loaded for it, turned back into the box's unit. The
    // server's tables are one entry larger than the number shown, hence the - 1, and its time-out
    // is in milliseconds. The lambdas capture nothing, so they convert to plain function pointers.
    const struct { const char *control; std::uint32_t (*loaded)(); } boxes[] = {
        {"NumConnections", [] { return gstConfigParams.ulUserTableSize - 1; }},
        {"NumWorkAreas", [] { return gstConfigParams.ulWorkAreaTableSize - 1; }},
        {"NumDBFs", [] { return gstConfigParams.ulTableTableSize - 1; }},
        {"NumIndexes", [] { return gstConfigParams.ulIndexTableSize - 1; }},
        {"NumLocks", [] { return gstConfigParams.ulLockTableSize - 1; }},
        {"WorkerThreads", [] { return std::uint32_t(gstConfigParams.usThreads); }},
        {"ErrorLogMax", [] { return gstConfigParams.ulErrorLogMax; }},
        {"ReceiveIPPortEdit", [] { return std::uint32_t(gstConfigParams.usReceivePort); }},
        {"InternetIPPortEdit", [] { return std::uint32_t(gstConfigParams.usInternetPort); }},
        {"ClientTimeOutEdit", [] { return gstConfigParams.ulClientTimeout / 1000; }},
    };
    TempStore store;
    // Every box gets the same text at once: one write per text and count.
    for (const char *count : counts) {
        for (const char *text : texts) {
            CFGE_VALUES v = Base(count);
            for (const auto &box : boxes)
                v[box.control] = text;
            std::string failed;
            CFGE_CHECK c;
            bool ok = false;
            // A check that fails may correct a text in v, and one correction can be followed by
            // another, so the pass is repeated until nothing is left to object to. With "9" in
            // every box, for example, the time-out is too short and the two ports are equal. The
            // limit of 12 rounds keeps corrections that never settle from looping for good.
            for (int round = 0; round < 12 && !ok; ++round)
                ok = CfgEditCheckAll(&v, &failed, &c);
            ASSERT_TRUE(ok) << text << ": " << failed << " " << c.sWarning;
            ASSERT_EQ(CfgEditApply(v), CFGE_WRITE_OK);
            // Stops here on failure, since the comparisons below would read stale values.
            ASSERT_EQ(ServerLoads(), 0u) << text << " C=" << count;
            for (const auto &box : boxes) {
                std::uint32_t shown = 0;
                ASSERT_TRUE(CfgEditParse(v[box.control], &shown));
                // Compares with the box as corrected, not with the text first typed.
                EXPECT_EQ(box.loaded(), shown) << box.control << "=" << text << " C=" << count;
            }
        }
    }
}

TEST(WrittenValues, FoldersAreCheckedAsTheServerChecksThem)
{
    TempStore store;
    const struct { const char *control; const char *text; bool ok; } rows[] = {
        {"AssertLogPath", "C:\\logs", true},      {"AssertLogPath", "C:\\missing", false},
        {"AssertLogPath", "C:\\", true},          {"TPSLogPath", "\\logs", true},
        {"TPSLogPath", "C:\\nope\\deeper", false}, {"SemaphorePath", "\\\\nohost\\noshare", false},
    };
    for (const auto &r : rows) {
        CFGE_VALUES v = Base();
        v[r.control] = r.text;
        std::string failed;
        CFGE_CHECK c;
        // One pass is enough here: only one box differs from the values read, so a refusal must
        // name that box.
        bool ok = CfgEditCheckAll(&v, &failed, &c);
        EXPECT_EQ(ok, r.ok) << r.control << "=" << r.text;
        if (!ok) {
            EXPECT_EQ(failed, r.control);
        } else {
            ASSERT_EQ(CfgEditApply(v), CFGE_WRITE_OK);
            // An accepted folder must also get past the server's own check at start-up.
            EXPECT_EQ(ServerLoads(), 0u) << r.control << "=" << r.text;
        }
    }
}

// A key whose table counts stand before the connections count is written
// so that the server checks them against the new count, and a table count
// under the other name does not override the box.
TEST(WrittenValues, OrderAndOtherNameDoNotChangeWhatTheServerTakes)
{
    TempStore store;
    // Writes the key anew with WORKAREAS and TABLES ahead of CONNECTIONS, the order in which the
    // server could meet a table count before the number it is checked against.
    jextest::WriteRegistryValues(store.base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration",
                                 {"\"WORKAREAS\"=dword:00000010", "\"TABLES\"=dword:00000033",
                                  "\"CONNECTIONS\"=dword:00000004"});
    CFGE_VALUES v = Base("30000");
    EXPECT_EQ(v["NumDBFs"], "51"); // read under the other name
    v["NumWorkAreas"] = "5000000"; // above 21 x 65535, below 30000 x 255 + 1
    v["NumDBFs"] = "77";
    std::string failed;
    CFGE_CHECK c;
    ASSERT_TRUE(CfgEditCheckAll(&v, &failed, &c)) << failed;
    ASSERT_EQ(CfgEditApply(v), CFGE_WRITE_OK);
    ASSERT_EQ(ServerLoads(), 0u);
    // 5000000 is above 21 x 65535 = 1376235 but within 30000 x 255 + 1 = 7650001, so it survives
    // only if the new connections count is already known when it is checked. The size is one more
    // than the box.
    EXPECT_EQ(gstConfigParams.ulWorkAreaTableSize, 5000001u);
    // If the old TABLES value of 51 still counted, this would be 52.
    EXPECT_EQ(gstConfigParams.ulTableTableSize, 78u);
}

TEST(ReadBack, MissingValuesShowWhatTheServerUses)
{
    TempStore store;
    CFGE_VALUES v;
    ASSERT_TRUE(CfgEditRead(&v));
    EXPECT_EQ(v["NumConnections"], "4");
    EXPECT_EQ(v["NumWorkAreas"], "100"); // 25 x 4
    EXPECT_EQ(v["NumLocks"], "160");
    EXPECT_EQ(v["ClientTimeOutEdit"], "240");
    EXPECT_EQ(v["AssertLogPath"], "C:\\");
    EXPECT_EQ(v["CompressionComboBox"], "Internet");
    EXPECT_EQ(v["UseSemaphoreFilesCheckBox"], "0");
    // A number written as text is shown as the server reads it: its first
    // four bytes ("8" and its NUL are 56).
    jextest::WriteRegistryValues(store.base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration",
                                 {"\"CONNECTIONS\"=dword:00000004", "\"THREADS\"=\"8\""});
    ASSERT_TRUE(CfgEditRead(&v));
    // The text "8" fills only two of the four bytes, 0x38 and 0; the rest count as zero, and read
    // low byte first that is 56.
    EXPECT_EQ(v["WorkerThreads"], "56");
    ASSERT_EQ(ServerLoads(), 0u);
    // The box and the server must agree on such a value, or saving an untouched box would change
    // the setting.
    EXPECT_EQ(gstConfigParams.usThreads, 56u);
}

TEST(Previous, ApplyKeepsThePreviousValuesAndRestoreSwapsThem)
{
    TempStore store;
    CFGE_VALUES v = Base();
    v["WorkerThreads"] = "3";
    std::string failed;
    CFGE_CHECK c;
    ASSERT_TRUE(CfgEditCheckAll(&v, &failed, &c));
    // Nothing has been applied yet in this store, so there is no previous set to go back to.
    EXPECT_EQ(CfgEditRestorePrevious(), CFGE_WRITE_NO_PREVIOUS);
    ASSERT_EQ(CfgEditApply(v), CFGE_WRITE_OK);
    std::uint32_t t = 0;
    ASSERT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "THREADS", &t));
    EXPECT_EQ(t, 3u);
    // Back: only CONNECTIONS was there before.
    ASSERT_EQ(CfgEditRestorePrevious(), CFGE_WRITE_OK);
    // Restoring also removes values the earlier set didn't have. If THREADS merely stayed, the
    // server would go on using 3.
    EXPECT_FALSE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "THREADS", &t));
    ASSERT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "CONNECTIONS", &t));
    EXPECT_EQ(t, 4u);
    // And forward again.
    ASSERT_EQ(CfgEditRestorePrevious(), CFGE_WRITE_OK);
    ASSERT_TRUE(plat::RegReadDword(CFGV_CONFIGURATION_KEY, "THREADS", &t));
    EXPECT_EQ(t, 3u);
}

TEST(Previous, WithoutTheKeyNothingIsWritten)
{
    TempStore store;
    // The values are read while the key still exists, because Base expects the read to succeed.
    CFGE_VALUES base = Base();
    jextest::RemoveTree(store.base + "/reg/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration");
    CFGE_VALUES v;
    EXPECT_FALSE(CfgEditRead(&v));
    // With the key gone, both writers report it and refuse; they don't create a new one.
    EXPECT_EQ(CfgEditApply(base), CFGE_WRITE_NO_KEY);
    EXPECT_EQ(CfgEditRestoreDefaults(4), CFGE_WRITE_NO_KEY);
}

TEST(RestoreConnections, ComesFromThePanelElseTheBox)
{
    // An empty panel falls back to the box and gives 30; a number in the panel wins over the box
    // and gives 25; ">1000" is no plain number and stands for 10000.
    const struct { const char *panel, *box; std::uint32_t want; } rows[] = {
        {"", "30", 30}, {"25", "30", 25}, {">1000", "30", 10000}};
    for (auto r : rows) {
        std::uint32_t c = 0;
        ASSERT_TRUE(CfgEditRestoreConnections(r.panel, r.box, &c));
        EXPECT_EQ(c, r.want) << r.panel;
    }
}

} // namespace
