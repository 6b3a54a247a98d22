// The configuration values under the service's Configuration registry key,
// defined once for the three programs that share them: the install library
// writes its defaults, the configuration utility shows, checks and rewrites
// a subset and restores its own default set, and the server reads them all
// at start-up. The limits here are the ones the server's start-up checks
// apply, so a value the utility lets through is one the server accepts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char *CFGV_SERVICE_NAME = "Kestralon";
inline constexpr const char *CFGV_CONFIGURATION_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\Kestralon\\Configuration";

// Registry types of the values (the registry's own numbers).
inline constexpr std::uint32_t CFGV_TYPE_SZ = 1;
inline constexpr std::uint32_t CFGV_TYPE_EXPAND_SZ = 2;
inline constexpr std::uint32_t CFGV_TYPE_DWORD = 4;

// What the install library does with a value.
enum CFGV_INSTALL_RULE : std::uint8_t
{
    CFGV_INSTALL_NOT_WRITTEN, // left to the server's built-in default
    CFGV_INSTALL_WHEN_ABSENT, // written only when it does not exist yet
    CFGV_INSTALL_RAISED,      // also rewritten when lower than the computed default
};

// One row of CONFIG_REGISTRY_VALUES.
struct CONFIG_REGISTRY_VALUE
{
    const char *pszName;
    std::uint32_t ulType;       // CFGV_TYPE_DWORD or CFGV_TYPE_SZ
    CFGV_INSTALL_RULE eInstall;
    bool bRestored;             // part of the utility's default set
    bool bEdited;               // shown and edited by the utility
};

// Every value the install library or the utility writes, in table order.
extern const CONFIG_REGISTRY_VALUE CONFIG_REGISTRY_VALUES[];
extern const std::size_t CONFIG_REGISTRY_VALUE_COUNT;
// The row of a name (exact name, compared without case), or null.
const CONFIG_REGISTRY_VALUE *CfgvFind(const char *pszName);

// A value to write: name, type and data.
struct CFGV_ENTRY
{
    std::string sName;
    std::uint32_t ulType = CFGV_TYPE_DWORD;
    std::uint32_t ulNumber = 0;
    std::string sText;
    CFGV_INSTALL_RULE eInstall = CFGV_INSTALL_WHEN_ABSENT; // install set only
};

// The install library's set for an installation set up for ulConnections
// connections, in the order it writes them (service edition). The three path
// values are REG_EXPAND_SZ.
std::vector<CFGV_ENTRY> CfgvInstallDefaults(std::uint32_t ulConnections);
// Creates or opens the key and writes the install set for ulConnections in
// its order: a value is written when it does not exist yet, and a raised
// one also when it holds a lower number; every other existing value stays.
// Stops at the first failure: returns 0 or the registry's error number,
// with the value's name in *pFailedName (empty when the key itself failed).
std::uint32_t CfgvWriteInstallDefaults(std::uint32_t ulConnections, std::string *pFailedName);
// The utility's default set ("Restore Defaults") for ulConnections, in the
// order it writes them.
std::vector<CFGV_ENTRY> CfgvRestoreDefaults(std::uint32_t ulConnections);

// ---- what the server accepts ----------------------------------------------
// Limits of the server's start-up checks. Where a limit depends on the
// connection count C, the final check of the whole set allows C × per (the
// table's size, one more, at most C × per + 1).
inline constexpr std::uint32_t CFGV_MAX_CONNECTIONS = 65534;
inline constexpr std::uint64_t CFGV_WORKAREAS_PER_CONNECTION = 65535;
inline constexpr std::uint64_t CFGV_TABLES_PER_CONNECTION = 65535;
inline constexpr std::uint64_t CFGV_INDEXES_PER_CONNECTION = 983025;
// The final check holds each table's size (count + 1) as a signed 32-bit
// number.
inline constexpr std::uint32_t CFGV_MAX_TABLE_COUNT = 2147483646;
inline constexpr std::uint32_t CFGV_MAX_LOCKS = CFGV_MAX_TABLE_COUNT;
inline constexpr std::uint32_t CFGV_MIN_USER_BUFFER = 534;
inline constexpr std::uint32_t CFGV_MAX_USER_BUFFER = 65535;
inline constexpr std::uint32_t CFGV_MAX_PACKETS = 16;
inline constexpr std::uint32_t CFGV_MAX_THREADS = 1024;
inline constexpr std::uint32_t CFGV_MAX_SORT_BUFFER = 65535;
inline constexpr std::uint32_t CFGV_MAX_PORT = 65535;
inline constexpr std::uint32_t CFGV_MIN_CLIENT_TIMEOUT = 10;              // seconds
inline constexpr std::uint32_t CFGV_MAX_CLIENT_TIMEOUT = 0xFFFFFFFFu / 1000; // seconds that still fit as ms
inline constexpr std::uint32_t CFGV_MIN_PARTIAL_CONNECTION_TIMEOUT = 10000; // ms
inline constexpr std::uint32_t CFGV_MAX_FLUSH_FREQUENCY = 86400000u;        // ms
inline constexpr std::uint32_t CFGV_MAX_TPS_LIST_ELEMS = 2147483647u;
inline constexpr std::size_t CFGV_MAX_PATH_LENGTH = 255;

// The server's built-in defaults of the values the utility edits (what the
// server uses when a value is missing).
inline constexpr std::uint32_t CFGV_BUILTIN_CONNECTIONS = 20;
inline constexpr std::uint32_t CFGV_BUILTIN_CLIENT_TIMEOUT = 240; // seconds

// The server's built-in default of a number value for ulConnections
// connections (what it uses when the value is missing); false when it has
// none listed here.
bool CfgvBuiltinNumber(const char *pszName, std::uint32_t ulConnections, std::uint32_t *pulValue);

// Folder checks of the path values, as the server makes them at start-up:
// the text resolves to an existing folder; for the semaphore folder, one in
// which a file can be created.
bool CfgvFolderExists(const char *pszText);
bool CfgvFolderWritable(const char *pszText);

// Inclusive range of a number value as the final start-up check takes it,
// for a set with ulConnections connections. False for a name that is not a
// number value with a range (flags, texts, unknown names).
bool CfgvNumberRange(const char *pszName, std::uint32_t ulConnections, std::uint32_t *pulMin,
                     std::uint32_t *pulMax);

