// The server's settings: built-in defaults, then the values of the service's
// Configuration registry key, then the command-line switches, checked as a
// whole. All of it is final once CfgLoad returns and is read without locks
// afterwards. Also the server alias table loaded from "JexServer.ini".
#pragma once
#include <cstddef>
#include <cstdint>

#include "installer/config_values.h"

// The configuration record. Field order and widths are fixed: the snapshot
// log dumps the record whole.
struct CONFIG_PARAMS
{
    std::uint32_t ulUserTableSize;      // CONNECTIONS + 1
    std::uint32_t ulWorkAreaTableSize;  // WORKAREAS + 1
    std::uint32_t ulTableTableSize;     // TABLES (DBFS) + 1
    std::uint32_t ulIndexTableSize;     // INDEXES + 1
    std::uint32_t ulLockTableSize;      // LOCKS + 1
    std::uint32_t ulUserBufferSize;     // USER_BUFFER, bytes of a connection's default data buffer
    std::uint32_t ulStatDump;           // STAT_DUMP, minutes (0 = no statistics log)
    std::uint32_t ulErrorLogMax;        // ERROR_LOG_MAX, kilobytes
    std::uint32_t ulTpsPool1Count;      // transaction elements of 44 bytes
    std::uint32_t ulTpsPool2Count;      // transaction elements of 24 bytes
    std::uint32_t ulTpsPool3Count;      // transaction elements of 28 bytes
    std::uint16_t usReserved1;
    std::uint16_t usReserved2;
    std::uint16_t usPackets;            // PACKETS, fragments per window
    std::uint16_t usThreads;            // THREADS, worker threads
    std::uint16_t usSortBuffer;         // SORT_BUFFER
    std::uint8_t ucTrace;               // switch -Q2354
    std::uint8_t ucTraceClock;          // switch -Q2355 (also set by -Q2354)
    char acLogFolder[256];              // ERROR_ASSERT_LOGS
    char acSemaphoreFolder[256];        // SEMAPHORE
    char acTpsLogFolder[256];           // TPS_LOGS
    std::uint8_t ucKeepTpsLogs;         // switch -Q6699
    std::uint8_t ucStartupRecovery;     // 1 unless switch -F
    std::uint16_t usSendPort;           // SEND_IP_PORT
    std::uint16_t usReceivePort;        // RECEIVE_IP_PORT (IP_PORT); the receive thread adds the port it bound
    std::uint32_t ulPartialConnectionTimeout; // PARTIAL_CONNECTION_TIMEOUT, ms
    std::uint32_t ulFlushFrequency;     // FLUSH_FREQUENCY, ms
    std::uint32_t ulClientTimeout;      // CLIENT_TIMEOUT, ms
    std::uint8_t ucUseSemaphoreFiles;   // USE_SEMAPHORE_FILES
    std::uint8_t ucUseDynamicCursors;   // USE_DYNAMIC_CURSORS
    std::uint8_t ucInternetEnabled;     // 1 when INTERNET_PORT is non-zero
    std::uint16_t usInternetPort;       // INTERNET_PORT
    std::uint16_t usInternetMaxConnectionFailures; // INTERNET_MAX_CONNECTION_FAILURES
    std::uint32_t ulInternetClientTimeout; // INTERNET_CLIENT_TIMEOUT, ms
    char acLanAddress[16];              // LAN_IP_ADDRESS, at most 15 characters
    char acInternetAddress[16];         // INTERNET_IP_ADDRESS, at most 15 characters
    std::uint16_t usCompression;        // COMPRESSION: 1 NEVER, 2 INTERNET, 3 ALWAYS
};

extern CONFIG_PARAMS gstConfigParams;

// Global switches kept beside the record.
extern std::uint8_t gucSuppressMessageBoxes;   // SUPPRESS_MESSAGE_BOXES
extern std::uint8_t gucDisableFreeConnections; // DISABLE_FREE_CONNECTIONS
extern std::uint8_t gucFlushEofOnAppend;       // FLUSH_EOF_ON_APPEND
extern std::uint8_t gucTpsFlush;               // TPS_FLUSH: transaction logs and tables flushed (1, default)
extern std::uint16_t gusJxvRecycleVersion;     // JXV_RECYCLE_VERSION, initially 1
extern std::uint32_t gulDebugMask;             // DEBUG_MASK, initially 0xFFFFFFFF
extern std::uint16_t gusQueryRecordCacheValue; // QUERY_RECORDCACHE_VALUE

// Compression codes of CONFIG_PARAMS::usCompression.
inline constexpr std::uint16_t CFG_COMPRESSION_NEVER = 1;
inline constexpr std::uint16_t CFG_COMPRESSION_INTERNET = 2;
inline constexpr std::uint16_t CFG_COMPRESSION_ALWAYS = 3;

// Built-in default of CONNECTIONS.
inline constexpr std::uint32_t CFG_DEFAULT_CONNECTIONS = CFGV_BUILTIN_CONNECTIONS;
// A connection number travels as u16 in every datagram, so the connection
// table (entry 0 included) has at most 65535 entries.
inline constexpr std::uint32_t CFG_MAX_CONNECTIONS = CFGV_MAX_CONNECTIONS;
static_assert(CFGV_MAX_CONNECTIONS == 65534);
// The window bitmap and fragment list of the transports hold 16 entries.
inline constexpr std::uint16_t CFG_MAX_PACKETS = CFGV_MAX_PACKETS;

// Server version text (12 characters, blank-padded where a field is wider).
inline constexpr const char *JEX_SERVER_VERSION = "7.10.0.1    ";

// Registry key of the settings, below HKLM.
inline constexpr const char *CFG_SERVICE_NAME = CFGV_SERVICE_NAME;
inline constexpr const char *CFG_CONFIGURATION_KEY = CFGV_CONFIGURATION_KEY;

// Management copies of the configuration (request 66 hands them out).
inline constexpr std::size_t MGMT_CONFIG_INFO_SIZE = 864;
inline constexpr std::size_t MGMT_MEMORY_INFO_SIZE = 52;
extern std::uint8_t gaucMgmtConfigInfo[MGMT_CONFIG_INFO_SIZE];
extern std::uint8_t gaucMgmtMemoryInfo[MGMT_MEMORY_INFO_SIZE];

// Sets the console-mode flag (service.h) when an argument begins with "-" or
// "/" followed by "E" or "e". Returns the flag.
bool MainIsConsoleMode(int argc, char **argv);

// Defaults, registry, command line, validation, derived values. Returns 0 or
// an error value (class 7000: 7031, 7032 or 7002). The two out codes report
// what the registry reader let pass (0 when nothing).
std::uint32_t CfgLoad(int argc, char **argv, std::uint32_t *pulRegistryProblem,
                      std::uint32_t *pulKeywordProblem);

void CfgSetDefaults();
// -> 0, 7031 or 7032 (bare numbers, as the registry reader reports them).
std::uint32_t CfgReadRegistry(std::uint32_t *pulRegistryProblem, std::uint32_t *pulKeywordProblem);
// Value data as it comes from the registry, for CfgClassifyKey.
struct CFG_VALUE_DATA
{
    const std::uint8_t *pucData;
    std::uint32_t ulLength;
};
// -> 1 for a known setting (pszText set for text settings, else *pulNumber),
// 0 for an unknown name.
int CfgClassifyKey(const char *pszName, const CFG_VALUE_DATA &stData, const char **ppszText,
                   std::uint32_t *pulNumber);
// -> 0 or 7032; a refused value changes nothing.
std::uint32_t CfgApplyValue(const char *pszName, const char *pszText, std::uint32_t ulNumber);
void CfgParseCommandLine(int argc, char **argv);
// -> 0 or 7002 in class 7000.
std::uint32_t CfgValidate();
// Fills gaucMgmtConfigInfo and gaucMgmtMemoryInfo from the record.
void CfgBuildMgmtBlocks();

// Server aliases from the [ServerAliases] section of "JexServer.ini" in the
// log folder.
struct SERVER_ALIAS
{
    std::uint8_t ucUsed;
    char acAlias[261];
    char acPath[261];
};

// Builds the alias file path, arms the change watch on the log folder and
// loads the aliases when the file exists.
void SvcWatchAliasFile();
// (Re)loads the alias table.
void SvcLoadServerAliases();
// Polled by the watch dog: reloads the table when the folder changed and the
// file's modification time differs. Returns 1 when it reloaded.
int SvcCheckAliasFileChanged();
// Looks up an alias without regard to case; copies its path (NUL-terminated,
// at most cbPath bytes) and returns 1, or returns 0 when there is none.
int SvcLookupServerAlias(const char *pszAlias, char *pszPath, std::size_t cbPath);
// Number of table entries (used or not), for tests and the snapshot.
std::uint32_t SvcServerAliasCount();
// Copies entry i (0-based); false when out of range.
bool SvcGetServerAlias(std::uint32_t i, SERVER_ALIAS *pstOut);
// Closes the change watch and frees the table (stop sequence).
void SvcCloseAliasWatch();
