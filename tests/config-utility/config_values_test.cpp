// The shared configuration values: both default sets follow their rules,
// every name is one the server knows, the install writer keeps and raises
// values as it should, and the server accepts both default sets at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "config-utility/config_edit.h"
#include "installer/config_values.h"
#include "platform/registry.h"
#include "runtime/config.h"
#include "support/server_process.h"

namespace {

// Keeps just the number entries of a set, keyed by name, so text entries are absent from the map.
// If a name came twice, the later entry would win.
std::map<std::string, std::uint32_t> Numbers(const std::vector<CFGV_ENTRY> &set)
{
    std::map<std::string, std::uint32_t> m;
    for (const auto &e : set)
        if (e.ulType == CFGV_TYPE_DWORD)
            m[e.sName] = e.ulNumber;
    return m;
}

// A registry store of its own for the test, removed afterwards.
struct TempRegistry
{
    // As a member initialiser this runs before the constructor body, which needs the folder name
    // to build both variables.
    std::string base = jextest::MakeTempFolder("jexcfgval");
    TempRegistry()
    {
        // The last argument 1 makes setenv overwrite, so a second TempRegistry in the same process
        // gets its own store and not the previous one's.
        setenv("JEX_REGISTRY", (base + "/reg").c_str(), 1);
        setenv("JEX_ROOT", base.c_str(), 1);
    }
    ~TempRegistry() { jextest::RemoveTree(base); }
};

std::uint32_t Dword(const char *name)
{
    // The marker is what a caller sees when the value cannot be read, since the result of the read
    // is not checked. The check that INTERNET_PORT was not written relies on it, so no test should
    // store this number.
    std::uint32_t v = 0xDEADBEEF;
    plat::RegReadDword(CFGV_CONFIGURATION_KEY, name, &v);
    return v;
}

struct DefaultRow
{
    // The input handed to the default set; the other fields are the numbers expected back.
    std::uint32_t connections;
    std::uint32_t workAreas, locks, tpsListElems, writtenConnections;
};

TEST(ConfigValues, InstallSetCapsAndRaisesItsCounts)
{
    // Work areas are 25 and locks 40 per connection, both capped at 5000, and TPS_LIST_ELEMS is 9
    // * connections + 9. For 300 connections, 7500 and 12000 are cut to 5000 and the list gets
    // 2709. For 4, the count is first raised to 10, giving 250, 400 and 99.
    const DefaultRow rows[] = {
        {20, 500, 800, 189, 20},
        {300, 5000, 5000, 2709, 300},
        {4, 250, 400, 99, 10}, // at least 10 connections
    };
    for (const auto &r : rows) {
        auto m = Numbers(CfgvInstallDefaults(r.connections));
        EXPECT_EQ(m["CONNECTIONS"], r.writtenConnections) << r.connections;
        EXPECT_EQ(m["WORKAREAS"], r.workAreas) << r.connections;
        EXPECT_EQ(m["LOCKS"], r.locks) << r.connections;
        EXPECT_EQ(m["TPS_LIST_ELEMS"], r.tpsListElems) << r.connections;
        EXPECT_EQ(m["USER_BUFFER"], 534u);
        EXPECT_EQ(m["FLUSH_FREQUENCY"], 600000u);
        // Asked with count, because operator[] would insert a missing name with 0 and hide that it
        // was absent.
        EXPECT_EQ(m.count("CLIENT_TIMEOUT"), 0u);
    }
    // The three paths are created as expandable texts.
    for (const auto &e : CfgvInstallDefaults(20)) {
        // Comparing the type test with this flag checks both directions: the three names must be
        // expandable, and no other entry may be.
        const bool path = e.sName == "ERROR_ASSERT_LOGS" || e.sName == "SEMAPHORE" || e.sName == "TPS_LOGS";
        EXPECT_EQ(e.ulType == CFGV_TYPE_EXPAND_SZ, path) << e.sName;
    }
}

TEST(ConfigValues, RestoreSetFollowsTheConnections)
{
    // The same factors and caps as in the install set, but a larger USER_BUFFER and a
    // CLIENT_TIMEOUT are expected. For 1000 connections both 25000 and 40000 are cut to 5000,
    // while the list elements reach 9009 uncapped.
    const DefaultRow rows[] = {
        {100, 2500, 4000, 909, 100},
        {30, 750, 1200, 279, 30},
        {1000, 5000, 5000, 9009, 1000},
    };
    for (const auto &r : rows) {
        auto m = Numbers(CfgvRestoreDefaults(r.connections));
        EXPECT_EQ(m["CONNECTIONS"], r.writtenConnections);
        EXPECT_EQ(m["WORKAREAS"], r.workAreas) << r.connections;
        EXPECT_EQ(m["LOCKS"], r.locks) << r.connections;
        EXPECT_EQ(m["TPS_LIST_ELEMS"], r.tpsListElems) << r.connections;
        EXPECT_EQ(m["USER_BUFFER"], 4096u);
        EXPECT_EQ(m["CLIENT_TIMEOUT"], 240u);
    }
}

TEST(ConfigValues, TableAgreesWithTheServerAndTheUtility)
{
    // Every shared name is one the server recognises.
    for (std::size_t i = 0; i < CONFIG_REGISTRY_VALUE_COUNT; ++i) {
        const auto &row = CONFIG_REGISTRY_VALUES[i];
        const char *text = nullptr;
        std::uint32_t number = 0;
        // Four zero bytes serve for every name, number or text, because just the recognised result
        // 1 is checked and the returned text and number are ignored.
        std::uint8_t data[4] = {0, 0, 0, 0};
        EXPECT_EQ(CfgClassifyKey(row.pszName, CFG_VALUE_DATA{data, 4}, &text, &number), 1) << row.pszName;
    }
    // The utility's boxes edit exactly the values marked as edited.
    std::set<std::string> edited, boxes;
    for (std::size_t i = 0; i < CONFIG_REGISTRY_VALUE_COUNT; ++i)
        if (CONFIG_REGISTRY_VALUES[i].bEdited)
            edited.insert(CONFIG_REGISTRY_VALUES[i].pszName);
    for (std::size_t i = 0; i < gulConfigControlCount; ++i)
        boxes.insert(gastConfigControls[i].pszValue);
    // Comparing sets fails on a name missing from either side; order plays no part.
    EXPECT_EQ(edited, boxes);
    // The restore set holds exactly the values marked as restored.
    std::set<std::string> restored, inSet;
    for (std::size_t i = 0; i < CONFIG_REGISTRY_VALUE_COUNT; ++i)
        if (CONFIG_REGISTRY_VALUES[i].bRestored)
            restored.insert(CONFIG_REGISTRY_VALUES[i].pszName);
    // The connection count is arbitrary here, as only the names are compared.
    for (const auto &e : CfgvRestoreDefaults(20))
        inSet.insert(e.sName);
    EXPECT_EQ(restored, inSet);
}

TEST(ConfigValues, InstallWriterKeepsExistingValuesAndRaisesLowCounts)
{
    struct Row
    {
        // An existing 50 stays although 20 is asked for; an existing 5 is raised to 20.
        std::uint32_t existing, n, want;
    } rows[] = {{50, 20, 50}, {5, 20, 20}};
    for (const auto &r : rows) {
        // A new store for each row, so that WORKAREAS is absent again when the second row runs.
        TempRegistry reg;
        plat::RegKey k = 0;
        ASSERT_EQ(plat::RegCreateKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyAllAccess, &k,
                                       nullptr),
                  0u);
        // Only the low byte is filled, so a row's existing count must stay below 256.
        std::uint8_t b[4] = {std::uint8_t(r.existing), 0, 0, 0};
        ASSERT_EQ(plat::RegSetValueEx(k, "CONNECTIONS", CFGV_TYPE_DWORD, b, 4), 0u);
        std::uint8_t t[4] = {7, 0, 0, 0};
        ASSERT_EQ(plat::RegSetValueEx(k, "THREADS", CFGV_TYPE_DWORD, t, 4), 0u);
        plat::RegCloseKey(k);
        std::string failed;
        ASSERT_EQ(CfgvWriteInstallDefaults(r.n, &failed), 0u) << failed;
        EXPECT_EQ(Dword("CONNECTIONS"), r.want) << r.existing;
        EXPECT_EQ(Dword("THREADS"), 7u);      // existing, not raised
        // Holds for n from 10 to 200: below that the count is raised to 10 first, and above it 25
        // * n passes the cap of 5000.
        EXPECT_EQ(Dword("WORKAREAS"), 25 * r.n); // absent: written
        EXPECT_EQ(Dword("INTERNET_PORT"), 0xDEADBEEFu); // not written
    }
}

// Writes a set into a fresh store and loads it the way the server does at
// start-up: 0 when the server starts with it.
std::uint32_t ServerLoads(const std::vector<CFGV_ENTRY> &set)
{
    plat::RegKey k = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(plat::RegCreateKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyAllAccess, &k,
                                   nullptr),
              0u);
    // The whole set in one rewrite, replacing what an earlier case left.
    std::vector<plat::RegValueData> data;
    for (const auto &e : set) {
        plat::RegValueData d{e.sName, e.ulType, {}};
        // Numbers are stored low byte first, so 300 becomes 2C 01 00 00. Texts are stored with
        // their terminating null, hence the size plus one.
        if (e.ulType == CFGV_TYPE_DWORD)
            d.data = {std::uint8_t(e.ulNumber), std::uint8_t(e.ulNumber >> 8), std::uint8_t(e.ulNumber >> 16),
                      std::uint8_t(e.ulNumber >> 24)};
        else
            d.data.assign(e.sText.c_str(), e.sText.c_str() + e.sText.size() + 1);
        data.push_back(d);
    }
    EXPECT_EQ(plat::RegReplaceValues(k, data), 0u);
    plat::RegCloseKey(k);
    // Just a program name and the closing null pointer, so no command-line argument can affect the
    // result.
    char prog[] = "jex";
    char *argv[] = {prog, nullptr};
    std::uint32_t a = 0, b = 0;
    return CfgLoad(1, argv, &a, &b);
}

TEST(ConfigValues, ServerStartsWithBothDefaultSets)
{
    TempRegistry reg;
    for (std::uint32_t n : {1u, 20u, 300u, 65534u}) {
        {
            EXPECT_EQ(ServerLoads(CfgvInstallDefaults(n)), 0u) << "install set, " << n;
            // The server state is global and holds the latest load, so these checks must directly
            // follow their own ServerLoads call. The table has one entry more than the
            // connections: n = 1 is raised to 10 and gives 11.
            EXPECT_EQ(gstConfigParams.ulUserTableSize, std::max(n, 10u) + 1);
        }
        {
            EXPECT_EQ(ServerLoads(CfgvRestoreDefaults(n)), 0u) << "restore set, " << n;
            // The restore set has no minimum of 10, so n = 1 gives 2.
            EXPECT_EQ(gstConfigParams.ulUserTableSize, n + 1);
            // The registry holds 240 seconds and the server keeps milliseconds.
            EXPECT_EQ(gstConfigParams.ulClientTimeout, 240000u);
        }
    }
}

TEST(ConfigValues, ServerBuiltInDefaultsComeFromTheTable)
{
    // Must come before the rows, which copy the fields of gstConfigParams when they are
    // initialised.
    CfgSetDefaults();
    std::uint32_t v = 0;
    // The fields are turned back into registry units: table sizes lose their extra entry and the
    // time-out goes from milliseconds to seconds.
    struct { const char *name; std::uint32_t field; } rows[] = {
        {"WORKAREAS", gstConfigParams.ulWorkAreaTableSize - 1},
        {"DBFS", gstConfigParams.ulTableTableSize - 1},
        {"INDEXES", gstConfigParams.ulIndexTableSize - 1},
        {"LOCKS", gstConfigParams.ulLockTableSize - 1},
        {"THREADS", gstConfigParams.usThreads},
        {"CLIENT_TIMEOUT", gstConfigParams.ulClientTimeout / 1000},
        {"USER_BUFFER", gstConfigParams.ulUserBufferSize},
    };
    for (auto r : rows) {
        // Stops at a failed lookup, as v could otherwise still hold the previous row's number.
        ASSERT_TRUE(CfgvBuiltinNumber(r.name, CFGV_BUILTIN_CONNECTIONS, &v)) << r.name;
        EXPECT_EQ(v, r.field) << r.name;
    }
    EXPECT_EQ(gstConfigParams.ulUserTableSize, CFGV_BUILTIN_CONNECTIONS + 1);
}

} // namespace

namespace {

// The ranges of the shared table are the server's: each bound is accepted
// at start-up and the number beyond it is refused.
TEST(ConfigValues, NumberRangesAreTheServersStartUpLimits)
{
    const char *names[] = {"CONNECTIONS", "WORKAREAS", "DBFS", "TABLES", "INDEXES", "LOCKS", "USER_BUFFER",
                           "PACKETS", "THREADS", "SORT_BUFFER", "ERROR_LOG_MAX", "TPS_LIST_ELEMS",
                           "RECEIVE_IP_PORT", "INTERNET_PORT", "CLIENT_TIMEOUT", "FLUSH_FREQUENCY"};
    TempRegistry reg;
    // The range is asked for a given connection count, so each name is probed with a small and a
    // large one.
    for (std::uint32_t c : {4u, 65534u}) {
        for (const char *name : names) {
            std::uint32_t lo = 0, hi = 0;
            ASSERT_TRUE(CfgvNumberRange(name, c, &lo, &hi)) << name;
            // The probes are 64 bits wide so that both ends can be stepped over. With lo = 0 the
            // first wraps to the largest 64-bit number, and with hi = 0xFFFFFFFF the last becomes
            // 0x100000000; the check below skips both.
            struct { std::uint64_t v; bool ok; } probes[] = {
                {std::uint64_t(lo) - 1, false}, {lo, true}, {hi, true}, {std::uint64_t(hi) + 1, false}};
            for (auto p : probes) {
                if (p.v > 0xFFFFFFFFull)
                    continue; // below 0 or above 32 bits: no such value
                std::vector<CFGV_ENTRY> set(1);
                // The server must load with the same connection count the range was asked for.
                set[0].sName = "CONNECTIONS";
                set[0].ulNumber = c;
                // A probe of CONNECTIONS replaces the count in the first entry, so the set never
                // holds that name twice.
                if (std::strcmp(name, "CONNECTIONS") == 0) {
                    set[0].ulNumber = static_cast<std::uint32_t>(p.v);
                } else {
                    CFGV_ENTRY e;
                    e.sName = name;
                    e.ulNumber = static_cast<std::uint32_t>(p.v);
                    set.push_back(e);
                }
                EXPECT_EQ(ServerLoads(set) == 0, p.ok) << name << "=" << p.v << " C=" << c;
            }
        }
    }
    std::uint32_t lo, hi;
    // SEMAPHORE is a text value and has no number range; lo and hi are not read afterwards.
    EXPECT_FALSE(CfgvNumberRange("SEMAPHORE", 4, &lo, &hi));
}

} // namespace
