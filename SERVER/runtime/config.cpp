// Configuration: defaults, registry values, command-line switches, checks,
// the management copies, and the server alias table.
#include "runtime/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/dirwatch.h"
#include "platform/ini.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "runtime/crypt.h"
#include "runtime/errors.h"
#include "runtime/service.h"

using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

// Builds the server's settings in layers and keeps the server alias table current. CfgLoad resets
// gstConfigParams and the loose globals to defaults, lets registry values and then command-line
// switches overwrite them, has the result checked as a whole, and only then fills the two
// management blocks. Registry values are range-checked one by one as they are stored, while
// switches are stored first and judged by the final check. The alias half runs after that, because
// it takes its folder from the loaded settings; it reloads JexServer.ini when polled and guards
// the table with a lock.
CONFIG_PARAMS gstConfigParams;
std::uint8_t gucSuppressMessageBoxes = 0;
std::uint8_t gucDisableFreeConnections = 0;
std::uint8_t gucFlushEofOnAppend = 0;
std::uint8_t gucTpsFlush = 1;
std::uint16_t gusJxvRecycleVersion = 1;
std::uint32_t gulDebugMask = 0xFFFFFFFFu;
std::uint16_t gusQueryRecordCacheValue = 0;
std::uint8_t gaucMgmtConfigInfo[MGMT_CONFIG_INFO_SIZE];
std::uint8_t gaucMgmtMemoryInfo[MGMT_MEMORY_INFO_SIZE];

namespace {

constexpr std::uint32_t CFG_ERR_REGISTRY = ErrCode(ERR_NO_CONFIGURATION);
constexpr std::uint32_t CFG_ERR_VALUE = ErrCode(ERR_BAD_CONFIGURATION);
constexpr std::uint32_t CFG_ERR_INVALID = ErrCode(ERR_CONFIGURATION);
constexpr std::uint32_t CFG_NAME_BUFFER = 50;   // characters, NUL included
constexpr std::uint32_t CFG_DATA_BUFFER = 260;  // bytes
constexpr std::uint32_t CFG_MAX_SECONDS = CFGV_MAX_CLIENT_TIMEOUT;

// Settings in the order CfgApplyValue tests them.
enum CFG_KEY : int
{
    K_CONNECTIONS, K_WORKAREAS, K_DBFS, K_TABLES, K_INDEXES, K_LOCKS, K_USER_BUFFER, K_STAT_DUMP,
    K_PACKETS, K_THREADS, K_SORT_BUFFER, K_ERROR_LOG_MAX, K_ERROR_ASSERT_LOGS, K_SEMAPHORE,
    K_PARTIAL_CONNECTION_TIMEOUT, K_TPS_LOGS, K_LAN_IP_ADDRESS, K_INTERNET_IP_ADDRESS,
    K_TPS_LIST_ELEMS, K_SEND_IP_PORT, K_RECEIVE_IP_PORT, K_IP_PORT, K_COMPRESSION,
    K_FLUSH_FREQUENCY, K_USE_SEMAPHORE_FILES, K_CLIENT_TIMEOUT, K_USE_DYNAMIC_CURSORS,
    K_SUPPRESS_MESSAGE_BOXES, K_DISABLE_FREE_CONNECTIONS, K_JXV_RECYCLE_VERSION, K_DEBUG_MASK,
    K_FLUSH_EOF_ON_APPEND, K_INTERNET_PORT, K_INTERNET_CLIENT_TIMEOUT,
    K_INTERNET_MAX_CONNECTION_FAILURES, K_QUERY_RECORDCACHE_VALUE, K_TPS_FLUSH, K_SCRAMBLE_KEY,
    // K_NONE doubles as the number of settings and as the result for an unknown name, so it has to
    // stay last.
    K_EXCHANGE_KEY, K_NONE
};

struct CFG_KEY_INFO
{
    const char *pszName;
    // True when CfgClassifyKey must hand the data on as text, false when its first four bytes are
    // a number. The type stored in the registry is not consulted.
    bool bText;
};

// CfgFindKey casts the index in this table straight to CFG_KEY, so both lists must keep the same
// order. The assertion below compares only their lengths; two swapped entries would still compile
// and send values to the wrong setting.
const CFG_KEY_INFO gastKeys[] = {
    {"CONNECTIONS", false}, {"WORKAREAS", false}, {"DBFS", false}, {"TABLES", false},
    {"INDEXES", false}, {"LOCKS", false}, {"USER_BUFFER", false}, {"STAT_DUMP", false},
    {"PACKETS", false}, {"THREADS", false}, {"SORT_BUFFER", false}, {"ERROR_LOG_MAX", false},
    {"ERROR_ASSERT_LOGS", true}, {"SEMAPHORE", true}, {"PARTIAL_CONNECTION_TIMEOUT", false},
    {"TPS_LOGS", true}, {"LAN_IP_ADDRESS", true}, {"INTERNET_IP_ADDRESS", true},
    {"TPS_LIST_ELEMS", false}, {"SEND_IP_PORT", false}, {"RECEIVE_IP_PORT", false},
    {"IP_PORT", false}, {"COMPRESSION", true}, {"FLUSH_FREQUENCY", false},
    {"USE_SEMAPHORE_FILES", false}, {"CLIENT_TIMEOUT", false}, {"USE_DYNAMIC_CURSORS", false},
    {"SUPPRESS_MESSAGE_BOXES", false}, {"DISABLE_FREE_CONNECTIONS", false},
    {"JXV_RECYCLE_VERSION", false}, {"DEBUG_MASK", false}, {"FLUSH_EOF_ON_APPEND", false},
    {"INTERNET_PORT", false}, {"INTERNET_CLIENT_TIMEOUT", false},
    {"INTERNET_MAX_CONNECTION_FAILURES", false}, {"QUERY_RECORDCACHE_VALUE", false},
    {"TPS_FLUSH", false}, {"SCRAMBLE_KEY", true}, {"EXCHANGE_KEY", true},
};
static_assert(sizeof gastKeys / sizeof gastKeys[0] == K_NONE);

// A command-line value that does not fit its 16-bit field would otherwise be
// cut silently and could pass the final check.
bool gbSwitchOutOfRange = false;

// Compares only as many characters as the table name has, without regard to case, and the first
// hit wins. So "Connections_old" counts as CONNECTIONS. A new name that begins with an existing
// one must therefore stand before it in the table, or it is never found.
CFG_KEY CfgFindKey(const char *pszName)
{
    for (int i = 0; i < K_NONE; ++i) {
        std::size_t n = std::strlen(gastKeys[i].pszName);
        if (strncasecmp(pszName, gastKeys[i].pszName, n) == 0)
            return static_cast<CFG_KEY>(i);
    }
    return K_NONE;
}

// Splits nine transaction elements per connection table entry over the three pools in the ratio
// 6:2:1. A table size of 101 gives 606, 202 and 101.
void CfgSetPoolsFromConnections(std::uint32_t ulTableSize)
{
    std::uint64_t c = ulTableSize;
    // Caps the sum of the pools at the largest signed 32-bit number: 9 * 238609294 is 2147483646.
    // The product is formed in 64 bits so that the test itself cannot wrap.
    if (9 * c > 2147483647ull)
        c = 238609294;
    gstConfigParams.ulTpsPool1Count = static_cast<std::uint32_t>(6 * c);
    gstConfigParams.ulTpsPool2Count = static_cast<std::uint32_t>(2 * c);
    gstConfigParams.ulTpsPool3Count = static_cast<std::uint32_t>(c);
}

// Changes the connection table size and lets the pools follow as long as they still look derived
// from it. With a size of 101 and a first pool of 606 they are recomputed; after TPS_LIST_ELEMS
// 900 the first pool is 601, so the explicit sizes stay.
void CfgSetConnections(std::uint32_t ulTableSize)
{
    // This must run before the new size is stored, since it compares the first pool with the old
    // size.
    if (gstConfigParams.ulTpsPool1Count == 6ull * gstConfigParams.ulUserTableSize)
        CfgSetPoolsFromConnections(ulTableSize);
    gstConfigParams.ulUserTableSize = ulTableSize;
}

// The folder checks are shared with the configuration utility, which
// refuses what the server would.
bool CfgFolderExists(const char *pszText) { return CfgvFolderExists(pszText); }
bool CfgFolderWritable(const char *pszText) { return CfgvFolderWritable(pszText); }

// Copies the text with its NUL, or leaves the field untouched when it is too long. CfgApplyValue
// tests the length beforehand, which is why it can ignore the result.
bool CfgCopyFolder(char *pszField, const char *pszText)
{
    std::size_t n = std::strlen(pszText);
    if (n > 255)
        return false; // does not fit the 256-byte field
    std::memcpy(pszField, pszText, n + 1);
    return true;
}

} // namespace

// Only ever sets the flag, so a flag that was already set is returned even when no argument
// matches. What follows the letter does not matter. CfgParseCommandLine has no case for this
// letter and passes over the switch.
bool MainIsConsoleMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a != nullptr && (a[0] == '-' || a[0] == '/') && (a[1] == 'E' || a[1] == 'e')) {
            gucConsoleMode = 1;
            return true;
        }
    }
    return gucConsoleMode != 0;
}

// Puts the record, the loose globals, the built-in keys and the switch error flag back to their
// starting state, so a repeated load inherits nothing from an earlier one. Fields not set below
// stay at the zero from the memset: no ports, no semaphore folder, Internet access off.
void CfgSetDefaults()
{
    CryptResetBuiltInKeys();
    std::memset(&gstConfigParams, 0, sizeof gstConfigParams);
    CONFIG_PARAMS &p = gstConfigParams;
    const std::uint32_t c = CFG_DEFAULT_CONNECTIONS;
    // The built-in numbers come from the table shared with the utility.
    auto builtin = [&](const char *pszName) {
        std::uint32_t v = 0;
        CfgvBuiltinNumber(pszName, c, &v);
        return v;
    };
    // The table sizes are one larger than the configured counts because entry 0 is included. Code
    // that reports or checks counts has to take the 1 off again.
    p.ulUserTableSize = c + 1;
    p.ulWorkAreaTableSize = builtin("WORKAREAS") + 1;
    p.ulTableTableSize = builtin("DBFS") + 1;
    p.ulIndexTableSize = builtin("INDEXES") + 1;
    p.ulLockTableSize = builtin("LOCKS") + 1;
    p.ulUserBufferSize = builtin("USER_BUFFER");
    p.ulStatDump = builtin("STAT_DUMP");
    p.ulErrorLogMax = builtin("ERROR_LOG_MAX");
    // Needs ulUserTableSize to be set already. It also creates the 6:1 relation by which
    // CfgSetConnections recognises pools that were not set explicitly.
    CfgSetPoolsFromConnections(p.ulUserTableSize);
    p.usPackets = static_cast<std::uint16_t>(builtin("PACKETS"));
    p.usThreads = static_cast<std::uint16_t>(builtin("THREADS"));
    p.usSortBuffer = static_cast<std::uint16_t>(builtin("SORT_BUFFER"));
    std::strcpy(p.acLogFolder, "C:\\");
    // A lone backslash marks the unset folder; CfgBuildMgmtBlocks reports it as "C:\".
    std::strcpy(p.acTpsLogFolder, "\\");
    p.ucStartupRecovery = 1;
    p.ulPartialConnectionTimeout = 120000;
    p.ulFlushFrequency = builtin("FLUSH_FREQUENCY");
    // The setting is in seconds and the field in milliseconds. CfgApplyValue makes the same
    // conversion and CfgBuildMgmtBlocks reverses it.
    p.ulClientTimeout = builtin("CLIENT_TIMEOUT") * 1000;
    p.ucUseDynamicCursors = 1;
    p.usInternetMaxConnectionFailures = 20;
    p.ulInternetClientTimeout = 600 * 1000;
    p.usCompression = CFG_COMPRESSION_INTERNET;
    gucSuppressMessageBoxes = 0;
    gucDisableFreeConnections = 0;
    gucFlushEofOnAppend = 0;
    gucTpsFlush = 1;
    gusJxvRecycleVersion = 1;
    gulDebugMask = 0xFFFFFFFFu;
    gusQueryRecordCacheValue = 0;
    gbSwitchOutOfRange = false;
}

// Turns raw registry data into the form CfgApplyValue expects. For a text setting the result
// points into the caller's buffer, so that buffer must be NUL-terminated and outlive the use of
// the pointer.
int CfgClassifyKey(const char *pszName, const CFG_VALUE_DATA &stData, const char **ppszText,
                   std::uint32_t *pulNumber)
{
    CFG_KEY k = CfgFindKey(pszName);
    if (k == K_NONE)
        return 0;
    if (gastKeys[k].bText) {
        *ppszText = reinterpret_cast<const char *>(stData.pucData);
        *pulNumber = 0;
    } else {
        std::uint8_t auc[4] = {0, 0, 0, 0};
        // Data shorter than four bytes is filled up with zeros and longer data is cut, so empty
        // data yields 0 and the range check of the setting decides whether that is acceptable.
        std::memcpy(auc, stData.pucData, stData.ulLength < 4 ? stData.ulLength : 4);
        *pulNumber = GetU32(auc);
        *ppszText = nullptr;
    }
    return 1;
}

// Checks a single setting and stores it; each range test comes before the store, so a refusal
// leaves the old value. Some limits depend on settings applied earlier, so the order of calls can
// matter. CfgValidate looks at the numeric combination once more when everything is in.
std::uint32_t CfgApplyValue(const char *pszName, const char *pszText, std::uint32_t ulNumber)
{
    CONFIG_PARAMS &p = gstConfigParams;
    const std::uint32_t v = ulNumber;
    // This is the current table size, one more than the connections. With 10 connections the
    // per-connection limits here are 11 times the factor, while CfgValidate later allows 10 times.
    // If CONNECTIONS has not been applied yet, the default count is used.
    const std::uint64_t users = p.ulUserTableSize;
    const char *t = pszText != nullptr ? pszText : "";
    switch (CfgFindKey(pszName)) {
    case K_CONNECTIONS:
        if (v < 1 || v > CFG_MAX_CONNECTIONS)
            return CFG_ERR_VALUE;
        CfgSetConnections(v + 1);
        return 0;
    case K_WORKAREAS:
        if (v < 1 || v > users * CFGV_WORKAREAS_PER_CONNECTION)
            return CFG_ERR_VALUE;
        p.ulWorkAreaTableSize = v + 1;
        return 0;
    case K_DBFS:
    case K_TABLES:
        if (v < 1 || v > users * CFGV_TABLES_PER_CONNECTION)
            return CFG_ERR_VALUE;
        p.ulTableTableSize = v + 1;
        return 0;
    case K_INDEXES:
        // 0xFFFFFFFF is refused separately because v + 1 would wrap to an empty table.
        if (v < 1 || v > users * CFGV_INDEXES_PER_CONNECTION || v == 0xFFFFFFFFu)
            return CFG_ERR_VALUE;
        p.ulIndexTableSize = v + 1;
        return 0;
    case K_LOCKS:
        // There is no limit per connection here. A value of 2147483647 passes, but is stored as
        // 0x80000000, which CfgValidate reads as negative and refuses.
        if (v < 1 || v == 0xFFFFFFFFu)
            return CFG_ERR_VALUE;
        p.ulLockTableSize = v + 1;
        return 0;
    case K_USER_BUFFER:
        if (v < CFGV_MIN_USER_BUFFER || v > CFGV_MAX_USER_BUFFER)
            return CFG_ERR_VALUE;
        p.ulUserBufferSize = v;
        return 0;
    case K_STAT_DUMP:
        p.ulStatDump = v;
        return 0;
    case K_PACKETS:
        if (v < 1 || v > CFG_MAX_PACKETS)
            return CFG_ERR_VALUE;
        p.usPackets = static_cast<std::uint16_t>(v);
        return 0;
    case K_THREADS:
        if (v < 1 || v > CFGV_MAX_THREADS)
            return CFG_ERR_VALUE;
        p.usThreads = static_cast<std::uint16_t>(v);
        return 0;
    case K_SORT_BUFFER:
        if (v < 1 || v > CFGV_MAX_SORT_BUFFER)
            return CFG_ERR_VALUE;
        p.usSortBuffer = static_cast<std::uint16_t>(v);
        return 0;
    case K_ERROR_LOG_MAX:
        if (v < 1)
            return CFG_ERR_VALUE;
        p.ulErrorLogMax = v;
        return 0;
    case K_ERROR_ASSERT_LOGS:
        // An empty text means "not set" and keeps the default folder, whereas an empty SEMAPHORE
        // clears its field.
        if (*t == '\0')
            return 0;
        if (std::strlen(t) > 255 || !CfgFolderExists(t))
            return CFG_ERR_VALUE;
        CfgCopyFolder(p.acLogFolder, t);
        return 0;
    case K_SEMAPHORE:
        if (*t == '\0') {
            p.acSemaphoreFolder[0] = '\0';
            return 0;
        }
        // The literal is two backslashes, so only a network path is accepted, and the folder must
        // be writable as well as present. The length is tested before the folder is touched.
        if (std::strncmp(t, "\\\\", 2) != 0 || std::strlen(t) > 255 || !CfgFolderWritable(t))
            return CFG_ERR_VALUE;
        CfgCopyFolder(p.acSemaphoreFolder, t);
        return 0;
    case K_PARTIAL_CONNECTION_TIMEOUT:
        if (v < CFGV_MIN_PARTIAL_CONNECTION_TIMEOUT)
            return CFG_ERR_VALUE;
        p.ulPartialConnectionTimeout = v;
        return 0;
    case K_TPS_LOGS:
        if (*t == '\0')
            return 0;
        if (std::strlen(t) > 255 || !CfgFolderExists(t))
            return CFG_ERR_VALUE;
        CfgCopyFolder(p.acTpsLogFolder, t);
        return 0;
    case K_LAN_IP_ADDRESS:
        if (*t != '\0') {
            std::memset(p.acLanAddress, 0, sizeof p.acLanAddress);
            std::strncpy(p.acLanAddress, t, 15);
        }
        return 0;
    case K_INTERNET_IP_ADDRESS:
        if (*t != '\0') {
            std::memset(p.acInternetAddress, 0, sizeof p.acInternetAddress);
            std::strncpy(p.acInternetAddress, t, 15);
        }
        return 0;
    case K_TPS_LIST_ELEMS: {
        if (v > CFGV_MAX_TPS_LIST_ELEMS)
            return CFG_ERR_VALUE;
        // Splits the requested total roughly 6:2:1, as the derived pools are: 900 gives 601, 201
        // and 101. The added 1 keeps each pool non-empty, so 0 gives 1, 1 and 1. Using 64 bits
        // keeps 2 * m from wrapping.
        const std::uint64_t m = v;
        p.ulTpsPool1Count = static_cast<std::uint32_t>(2 * m / 3 + 1);
        p.ulTpsPool2Count = static_cast<std::uint32_t>(2 * m / 9 + 1);
        p.ulTpsPool3Count = static_cast<std::uint32_t>(m / 9 + 1);
        return 0;
    }
    case K_SEND_IP_PORT:
        if (v > 65535)
            return CFG_ERR_VALUE;
        p.usSendPort = static_cast<std::uint16_t>(v);
        return 0;
    case K_RECEIVE_IP_PORT:
    case K_IP_PORT:
        // The receive port and the Internet port must differ unless they are 0. INTERNET_PORT
        // makes the mirrored test, so whichever of the two is applied second is the one refused.
        if (v > CFGV_MAX_PORT || (p.usInternetPort != 0 && v == p.usInternetPort))
            return CFG_ERR_VALUE;
        p.usReceivePort = static_cast<std::uint16_t>(v);
        return 0;
    case K_COMPRESSION:
        // Only the leading characters are compared, so text after the word is ignored. An empty
        // text matches none of the three words and is refused.
        if (strncasecmp(t, "ALWAYS", 6) == 0)
            p.usCompression = CFG_COMPRESSION_ALWAYS;
        else if (strncasecmp(t, "NEVER", 5) == 0)
            p.usCompression = CFG_COMPRESSION_NEVER;
        else if (strncasecmp(t, "INTERNET", 8) == 0)
            p.usCompression = CFG_COMPRESSION_INTERNET;
        else
            return CFG_ERR_VALUE;
        return 0;
    case K_FLUSH_FREQUENCY:
        if (v > CFGV_MAX_FLUSH_FREQUENCY)
            return CFG_ERR_VALUE;
        p.ulFlushFrequency = v;
        return 0;
    case K_USE_SEMAPHORE_FILES:
        p.ucUseSemaphoreFiles = v != 0;
        return 0;
    case K_CLIENT_TIMEOUT:
        // The upper limit has to be tested before the multiplication, which is done in 32 bits and
        // would wrap above 4294967 seconds.
        if (v < CFGV_MIN_CLIENT_TIMEOUT || v > CFG_MAX_SECONDS)
            return CFG_ERR_VALUE;
        p.ulClientTimeout = v * 1000;
        return 0;
    case K_USE_DYNAMIC_CURSORS:
        p.ucUseDynamicCursors = v != 0;
        return 0;
    case K_SUPPRESS_MESSAGE_BOXES:
        gucSuppressMessageBoxes = v != 0;
        return 0;
    case K_DISABLE_FREE_CONNECTIONS:
        gucDisableFreeConnections = v != 0;
        return 0;
    case K_JXV_RECYCLE_VERSION:
        gusJxvRecycleVersion = static_cast<std::uint16_t>(v);
        return 0;
    case K_DEBUG_MASK:
        gulDebugMask = v;
        return 0;
    case K_FLUSH_EOF_ON_APPEND:
        gucFlushEofOnAppend = v != 0;
        return 0;
    case K_TPS_FLUSH:
        gucTpsFlush = v != 0;
        return 0;
    case K_SCRAMBLE_KEY:
    case K_EXCHANGE_KEY:
        // Keys are never echoed to a log; an empty value keeps the default.
        if (*t == '\0')
            return 0;
        // Both key settings share this case, so the name is looked up again to choose which key is
        // replaced.
        if (!CryptSetBuiltInKey(CfgFindKey(pszName) == K_SCRAMBLE_KEY ? CRYPT_KEY_SCRAMBLE : CRYPT_KEY_EXCHANGE, t))
            return CFG_ERR_VALUE;
        return 0;
    case K_INTERNET_PORT:
        if (v > CFGV_MAX_PORT || (p.usReceivePort != 0 && v == p.usReceivePort))
            return CFG_ERR_VALUE;
        p.usInternetPort = static_cast<std::uint16_t>(v);
        if (v != 0)
            p.ucInternetEnabled = 1;
        return 0;
    case K_INTERNET_CLIENT_TIMEOUT:
        if (v < 10 || v > CFG_MAX_SECONDS)
            return CFG_ERR_VALUE;
        p.ulInternetClientTimeout = v * 1000;
        return 0;
    case K_INTERNET_MAX_CONNECTION_FAILURES:
        if (v < 1 || v > 65535)
            return CFG_ERR_VALUE;
        p.usInternetMaxConnectionFailures = static_cast<std::uint16_t>(v);
        return 0;
    case K_QUERY_RECORDCACHE_VALUE:
        gusQueryRecordCacheValue = static_cast<std::uint16_t>(v);
        return 0;
    case K_NONE:
        break;
    }
    // Reached for an unknown name. CfgReadRegistry sorts such names out beforehand through
    // CfgClassifyKey, because it offers to continue after an unknown name but not after a bad
    // value.
    return CFG_ERR_VALUE;
}

// Applies the values in the order the registry lists them. A missing key, a read error or an
// unknown name is reported through the out codes and may be waived in the message box; a bad value
// ends the start in any case. Values applied before a stop remain in the record.
std::uint32_t CfgReadRegistry(std::uint32_t *pulRegistryProblem, std::uint32_t *pulKeywordProblem)
{
    plat::RegKey hKey = 0;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFG_CONFIGURATION_KEY, 0, plat::kKeyRead, &hKey) != 0) {
        *pulRegistryProblem = CFG_ERR_REGISTRY;
        // When the user agrees to continue, the result is 0 and the server runs on the defaults
        // plus the command line.
        if (SvcMessageBox("Error opening Kestralon Database Server Configuration registry key.  "
                          "Continue starting Kestralon Database Server?"))
            return 0;
        return CFG_ERR_REGISTRY;
    }
    std::uint32_t ulResult = 0;
    for (std::uint32_t ulIndex = 0;; ++ulIndex) {
        char acName[CFG_NAME_BUFFER];
        // One byte larger than the length offered to the registry call. Together with the memset
        // this ends a text that fills all 260 bytes.
        std::uint8_t aucData[CFG_DATA_BUFFER + 1];
        std::memset(aucData, 0, sizeof aucData);
        // The call overwrites both lengths with the actual sizes, so they must be set to the
        // buffer sizes again on each pass.
        std::uint32_t ulNameLen = CFG_NAME_BUFFER;
        std::uint32_t ulDataLen = CFG_DATA_BUFFER;
        std::uint32_t ulType = 0;
        std::uint32_t rc = plat::RegEnumValue(hKey, ulIndex, acName, &ulNameLen, &ulType, aucData, &ulDataLen);
        if (rc == plat::kErrNoMoreItems)
            break;
        if (rc != 0) {
            *pulRegistryProblem = CFG_ERR_REGISTRY;
            if (!SvcMessageBox("Error reading Kestralon Database Server Configuration registry key value.  "
                               "Continue starting Kestralon Database Server?"))
                ulResult = CFG_ERR_REGISTRY;
            // A read error ends the enumeration even when the user chose to continue; the values
            // read so far stay in force.
            break;
        }
        if (ulDataLen < CFG_DATA_BUFFER)
            aucData[ulDataLen] = 0;
        // Skips the key's unnamed value, which would otherwise be reported as an invalid keyword.
        if (acName[0] == '\0')
            continue;
        const char *pszText = nullptr;
        std::uint32_t ulNumber = 0;
        CFG_VALUE_DATA stData{aucData, ulDataLen};
        if (!CfgClassifyKey(acName, stData, &pszText, &ulNumber)) {
            *pulKeywordProblem = CFG_ERR_VALUE;
            char acMsg[400];
            std::snprintf(acMsg, sizeof acMsg,
                          "Kestralon Database Server Configuration registry key error:  Invalid Keyword.  "
                          "The invalid keyword is '%s'.  Continue starting Kestralon Database Server?",
                          acName);
            if (SvcMessageBox(acMsg))
                continue;
            ulResult = CFG_ERR_VALUE;
            break;
        }
        if (CfgApplyValue(acName, pszText, ulNumber) != 0) {
            char acMsg[400];
            std::snprintf(acMsg, sizeof acMsg,
                          "Kestralon Database Server Configuration registry key error:  Invalid data value.  "
                          "The keyword that contains the invalid data value is '%s'.  "
                          "Kestralon Database Server will not be started.",
                          acName);
            // The answer is ignored on purpose: this box only informs, and the loop ends with an
            // error.
            SvcMessageBox(acMsg);
            ulResult = CFG_ERR_VALUE;
            break;
        }
    }
    plat::RegCloseKey(hKey);
    return ulResult;
}

// Stores the switches without judging them; CfgValidate has to run afterwards. The value must
// follow the letter directly: "-P8" sets 8 packets, while "-P 8" sets 0, because the separate "8"
// does not start with a switch character, and the final check then refuses the 0.
void CfgParseCommandLine(int argc, char **argv)
{
    CONFIG_PARAMS &p = gstConfigParams;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a == nullptr || (a[0] != '-' && a[0] != '/') || a[1] == '\0')
            continue;
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
        // value look out of range.
        errno = 0;
        long long n = std::strtoll(a + 2, &end, 10);
        if (end == a + 2)
            n = 0;
        // Values are kept as the 32-bit patterns the fields hold; the final
        // check compares them as signed.
        const std::uint32_t u = static_cast<std::uint32_t>(n);
        const bool bFits16 = n >= 0 && n <= 65535;
        // Negative numbers are let through because their bit pattern still fails later: "-B-1"
        // stores 0xFFFFFFFF, which CfgValidate reads as -1, below the minimum buffer.
        const bool bFits32 = errno != ERANGE && n >= -2147483648LL && n <= 4294967295LL;
        if (!bFits32)
            gbSwitchOutOfRange = true;
        // Setting bit 0x20 folds an upper-case letter to lower case, so "-C50" and "-c50" are the
        // same switch.
        switch (a[1] | 0x20) {
        case 'b': p.ulUserBufferSize = u; break;
        case 'c':
        // Goes through CfgSetConnections so that derived pools grow along, while sizes given by
        // TPS_LIST_ELEMS in the registry survive.
        case 'u': CfgSetConnections(u + 1); break;
        case 'd': p.ulTableTableSize = u + 1; break;
        case 'f': p.ucStartupRecovery = 0; break;
        case 'i': p.ulIndexTableSize = u + 1; break;
        case 'l': p.ulLockTableSize = u + 1; break;
        case 'm': p.ulStatDump = u; break;
        case 'p':
            // Without this flag "-P65540" would be cut to 4 and accepted.
            if (!bFits16)
                gbSwitchOutOfRange = true;
            p.usPackets = static_cast<std::uint16_t>(u);
            break;
        case 'q':
            // Other numbers after this letter are ignored without an error.
            if (n == 2354) {
                p.ucTrace = 1;
                p.ucTraceClock = 1;
            } else if (n == 2355) {
                p.ucTraceClock = 1;
            } else if (n == 6699) {
                p.ucKeepTpsLogs = 1;
            }
            break;
        case 't':
            if (!bFits16)
                gbSwitchOutOfRange = true;
            p.usThreads = static_cast<std::uint16_t>(u);
            break;
        case 'w': p.ulWorkAreaTableSize = u + 1; break;
        case 'z':
            if (!bFits16)
                gbSwitchOutOfRange = true;
            p.usSortBuffer = static_cast<std::uint16_t>(u);
            break;
        default: break;
        }
    }
}

// Judges the numeric settings together, since a switch may have changed the connection count after
// the registry limits were applied. The result does not tell which setting failed. Folders, ports
// and timeouts are not looked at again, as no switch can change them.
std::uint32_t CfgValidate()
{
    const CONFIG_PARAMS &p = gstConfigParams;
    // Read as signed, a pattern from 0x80000000 upwards becomes negative and fails the lower
    // bounds below. The 64-bit type keeps the products with the per-connection factors from
    // overflowing.
    const std::int64_t lUsers = static_cast<std::int32_t>(p.ulUserTableSize);
    const std::int64_t lWork = static_cast<std::int32_t>(p.ulWorkAreaTableSize);
    const std::int64_t lTables = static_cast<std::int32_t>(p.ulTableTableSize);
    const std::int64_t lIndexes = static_cast<std::int32_t>(p.ulIndexTableSize);
    const std::int64_t lLocks = static_cast<std::int32_t>(p.ulLockTableSize);
    const std::int64_t lBuffer = static_cast<std::int32_t>(p.ulUserBufferSize);
    bool bBad = gbSwitchOutOfRange;
    bBad = bBad || lBuffer < CFGV_MIN_USER_BUFFER || lBuffer > CFGV_MAX_USER_BUFFER;
    bBad = bBad || lUsers < 1 || lUsers > static_cast<std::int64_t>(CFG_MAX_CONNECTIONS) + 1;
    // Both sides include entry 0: with 10 connections lUsers is 11, so the table may have 10 times
    // the factor plus 1 entries.
    bBad = bBad || lWork < 1 || lWork > (lUsers - 1) * std::int64_t(CFGV_WORKAREAS_PER_CONNECTION) + 1;
    bBad = bBad || lTables < 1 || lTables > (lUsers - 1) * std::int64_t(CFGV_TABLES_PER_CONNECTION) + 1;
    bBad = bBad || lIndexes < 1 || lIndexes > (lUsers - 1) * std::int64_t(CFGV_INDEXES_PER_CONNECTION) + 1;
    bBad = bBad || lLocks < 1;
    bBad = bBad || p.usThreads < 1 || p.usThreads > CFGV_MAX_THREADS;
    bBad = bBad || p.usSortBuffer == 0;
    bBad = bBad || p.usPackets < 1 || p.usPackets > CFG_MAX_PACKETS;
    return bBad ? ErrServer(CFG_ERR_INVALID) : 0;
}

// Writes both blocks at fixed offsets, with gaps left at zero by the memsets. It relies on
// CfgValidate having passed: a table size of 0 would wrap to 0xFFFFFFFF when the 1 is taken off.
void CfgBuildMgmtBlocks()
{
    const CONFIG_PARAMS &p = gstConfigParams;
    std::uint8_t *b = gaucMgmtConfigInfo;
    std::memset(b, 0, MGMT_CONFIG_INFO_SIZE);
    PutU32(b + 0, p.ulUserTableSize - 1);
    PutU32(b + 4, p.ulWorkAreaTableSize - 1);
    PutU32(b + 8, p.ulTableTableSize - 1);
    PutU32(b + 12, p.ulIndexTableSize - 1);
    PutU32(b + 16, p.ulLockTableSize - 1);
    PutU32(b + 20, p.ulUserBufferSize);
    PutU32(b + 24, p.ulStatDump);
    PutU32(b + 28, p.ulErrorLogMax);
    PutU32(b + 32, p.ulTpsPool1Count);
    PutU32(b + 36, p.ulTpsPool2Count);
    PutU32(b + 40, p.ulTpsPool3Count);
    PutU16(b + 48, p.usPackets);
    PutU16(b + 50, p.usThreads);
    PutU16(b + 52, p.usSortBuffer);
    std::memcpy(b + 56, p.acLogFolder, 256);
    std::memcpy(b + 312, p.acSemaphoreFolder, 256);
    // Replaces the lone backslash of the unset folder by a readable path; the 4 bytes are its
    // three characters and the NUL.
    if (std::strcmp(p.acTpsLogFolder, "\\") == 0)
        std::memcpy(b + 568, "C:\\", 4);
    else
        std::memcpy(b + 568, p.acTpsLogFolder, 256);
    PutU16(b + 826, p.usSendPort);
    PutU16(b + 828, p.usReceivePort);
    PutU32(b + 832, p.ulPartialConnectionTimeout);
    // Client timeouts go out in seconds, while the partial connection timeout just above stays in
    // milliseconds, matching the units in which the settings are entered.
    PutU32(b + 840, p.ulClientTimeout / 1000);
    b[845] = p.ucUseSemaphoreFiles;
    b[846] = p.ucUseDynamicCursors;
    b[847] = p.ucInternetEnabled;
    PutU16(b + 848, p.usInternetPort);
    PutU16(b + 850, p.usInternetMaxConnectionFailures);
    PutU32(b + 852, p.ulInternetClientTimeout / 1000);
    // The block uses codes of its own: ALWAYS, 3 in the record, becomes 4, NEVER goes from 1 to 8,
    // and INTERNET from 2 to 12.
    PutU16(b + 856, p.usCompression == CFG_COMPRESSION_ALWAYS  ? 4
                   : p.usCompression == CFG_COMPRESSION_NEVER ? 8
                                                              : 12);

    std::uint8_t *m = gaucMgmtMemoryInfo;
    std::memset(m, 0, MGMT_MEMORY_INFO_SIZE);
    // Bytes per table, counted without entry 0: 10 connections give 10 * 5696 = 56960. The
    // products are 64-bit, but only their low 32 bits fit the block.
    const std::uint64_t aull[5] = {
        std::uint64_t(p.ulUserTableSize - 1) * 5696, std::uint64_t(p.ulWorkAreaTableSize - 1) * 812,
        std::uint64_t(p.ulTableTableSize - 1) * 536, std::uint64_t(p.ulIndexTableSize - 1) * 376,
        std::uint64_t(p.ulLockTableSize - 1) * 24};
    const std::uint64_t ullStacks = std::uint64_t(p.usThreads) * 1000000;
    std::uint64_t ullTotal = ullStacks;
    // The five table sizes land at offsets 4 to 20. The total at offset 0 covers them and the
    // thread stacks, but not the user buffers and pools written below.
    for (int i = 0; i < 5; ++i) {
        PutU32(m + 4 + 4 * i, static_cast<std::uint32_t>(aull[i]));
        ullTotal += aull[i];
    }
    PutU32(m + 0, static_cast<std::uint32_t>(ullTotal));
    // Unlike the table sizes above, this one counts entry 0 as well.
    PutU32(m + 24, static_cast<std::uint32_t>(std::uint64_t(p.ulUserTableSize) * p.ulUserBufferSize));
    PutU32(m + 28, static_cast<std::uint32_t>(std::uint64_t(p.ulTpsPool1Count) * 44));
    PutU32(m + 32, static_cast<std::uint32_t>(std::uint64_t(p.ulTpsPool2Count) * 24));
    PutU32(m + 36, static_cast<std::uint32_t>(std::uint64_t(p.ulTpsPool3Count) * 28));
    PutU32(m + 48, static_cast<std::uint32_t>(ullStacks));
}

// Runs the steps in the order that gives switches priority over the registry and the registry
// priority over the defaults. The first step that fails ends the load, leaving the management
// blocks as they were.
std::uint32_t CfgLoad(int argc, char **argv, std::uint32_t *pulRegistryProblem,
                      std::uint32_t *pulKeywordProblem)
{
    // Stand by for callers that pass null, so the registry reader can write through both pointers
    // without testing them.
    std::uint32_t ulDummy1 = 0, ulDummy2 = 0;
    if (pulRegistryProblem == nullptr)
        pulRegistryProblem = &ulDummy1;
    if (pulKeywordProblem == nullptr)
        pulKeywordProblem = &ulDummy2;
    *pulRegistryProblem = 0;
    *pulKeywordProblem = 0;
    CfgSetDefaults();
    std::uint32_t ulError = CfgReadRegistry(pulRegistryProblem, pulKeywordProblem);
    if (ulError == 0) {
        CfgParseCommandLine(argc, argv);
        ulError = CfgValidate();
        if (ulError != 0)
            SvcMessageBox("Kestralon Database Server Startup Parameters configuration value error:  "
                          "Invalid value.  Kestralon Database Server will not be started.");
    } else if (ulError == CFG_ERR_VALUE) {
        ulError = ErrServer(CFG_ERR_VALUE);
    }
    if (ulError != 0)
        return ulError;
    CfgBuildMgmtBlocks();
    return 0;
}

// ---- server aliases ----------------------------------------------------------

namespace {

// Held exclusively while the path, the ready flag or the table is replaced, and shared while the
// table is read.
plat::RwLock gAliasLock(true);
std::vector<SERVER_ALIAS> gvAliases;
std::string gsAliasFile;
plat::ChangeHandle ghAliasWatch = nullptr;
struct timespec gstAliasTime = {0, 0};
bool gbAliasWatchReady = false;

// Needs gsAliasFile to be set. Leaves *pst alone when the time cannot be read, for example because
// the file does not exist.
bool AliasFileTime(struct timespec *pst)
{
    std::int64_t llSeconds = 0, llNanoseconds = 0;
    if (!plat::GetFileModifiedTime(gsAliasFile, &llSeconds, &llNanoseconds))
        return false;
    pst->tv_sec = time_t(llSeconds);
    pst->tv_nsec = long(llNanoseconds);
    return true;
}

} // namespace

// Call it after CfgLoad, which supplies the log folder. A failed watch is only logged: the aliases
// are still loaded once, but SvcCheckAliasFileChanged will then never reload them.
void SvcWatchAliasFile()
{
    std::string local;
    if (!plat::PathResolve(gstConfigParams.acLogFolder, local)) {
        LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, gstConfigParams.acLogFolder);
        return;
    }
    std::string folder = local;
    if (local.empty() || (local.back() != '/' && local.back() != '\\'))
        local += '/';
    {
        // The inner block releases the lock before SvcLoadServerAliases below takes it for itself.
        plat::ExclusiveGuard g(gAliasLock);
        gsAliasFile = local + "JexServer.ini";
        gbAliasWatchReady = true;
    }
    // Armed before the file time is read and the first load is done, so a write that falls in
    // between still signals the watch.
    ghAliasWatch = plat::FindFirstChangeNotification(folder, false, plat::kFileNotifyChangeLastWrite);
    if (ghAliasWatch == nullptr) {
        LOG_ERROR(ErrOs(plat::GetLastError()), 0, folder.c_str());
        LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, folder.c_str());
    }
    // Remembers the time of the version about to be loaded. With no file nothing is loaded and no
    // error is logged; a file that appears later has a different time and is picked up by the
    // poll.
    if (AliasFileTime(&gstAliasTime))
        SvcLoadServerAliases();
}

// Builds a complete new table beside the old one and swaps it in at the end. The early returns
// leave the previous aliases in force. Does nothing before SvcWatchAliasFile has set the path or
// after SvcCloseAliasWatch.
void SvcLoadServerAliases()
{
    plat::ExclusiveGuard g(gAliasLock);
    if (!gbAliasWatchReady)
        return;
    std::vector<char> vBuf(69000);
    std::uint32_t n = plat::GetPrivateProfileSection("ServerAliases", vBuf.data(), 69000, gsAliasFile);
    // The call returns the buffer size less 2 when the section did not fit, so the read is
    // repeated once with twice the room. If that is still too small, the load is given up rather
    // than using a cut list.
    if (n == 69000 - 2) {
        vBuf.assign(138000, 0);
        n = plat::GetPrivateProfileSection("ServerAliases", vBuf.data(), 138000, gsAliasFile);
        if (n == 138000 - 2) {
            LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, gsAliasFile.c_str());
            return;
        }
    }
    if (n == 0) {
        LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, gsAliasFile.c_str());
        return;
    }
    std::vector<const char *> vLines;
    // The section arrives as NUL-terminated lines in a row, closed by an empty one. The pointers
    // refer into vBuf, which must not be resized from here on.
    for (const char *p = vBuf.data(); *p != '\0'; p += std::strlen(p) + 1)
        vLines.push_back(p);
    std::vector<SERVER_ALIAS> vNew(vLines.size());   // zeroed; none when the first line is a NUL byte
    for (std::size_t k = 0; k < vLines.size(); ++k) {
        const char *pszLine = vLines[k];
        // The first equals sign divides the line, so a path may contain further ones:
        // "data=D:\a=b" maps "data" to "D:\a=b".
        const char *pszEq = std::strchr(pszLine, '=');
        if (pszEq == nullptr) {
            LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, pszLine);
            // A rejected line keeps its zeroed slot with ucUsed 0, so table positions match line
            // positions and readers have to test ucUsed.
            continue;
        }
        std::size_t cbName = static_cast<std::size_t>(pszEq - pszLine);
        std::size_t cbPath = std::strlen(pszEq + 1);
        // Up to 260 characters fit the 261-byte fields. No NUL is copied; the zeroed entry
        // supplies it.
        if (cbName == 0 || cbName > 260 || cbPath == 0 || cbPath > 260) {
            LOG_ERROR(ErrServer(CFG_ERR_VALUE), 0, pszLine);
            continue;
        }
        std::memcpy(vNew[k].acAlias, pszLine, cbName);
        std::memcpy(vNew[k].acPath, pszEq + 1, cbPath);
        vNew[k].ucUsed = 1;
    }
    // The alias file is the server's own setting: the folders it names are
    // data roots, the ones it no longer names are not.
    std::vector<std::string> vFolders;
    for (const SERVER_ALIAS &a : vNew)
        if (a.ucUsed) vFolders.emplace_back(a.acPath);
    plat::PathSetDataRootGroup("aliases", vFolders);
    // After the swap vNew holds the old table and frees it on return. Readers see either the old
    // list or the new one, since the lock is still held.
    gvAliases.swap(vNew);
}

// Returns at once when nothing has happened, as the wait time is 0. The watch covers the whole
// folder, so a write to another file there also signals it; the file time decides whether a reload
// is due.
int SvcCheckAliasFileChanged()
{
    if (ghAliasWatch == nullptr)
        return 0;
    if (plat::WaitForChange(ghAliasWatch, 0) != plat::kWaitObject0)
        return 0;
    int iReloaded = 0;
    struct timespec st;
    // Any difference counts, not just a later time, so putting back an older copy of the file also
    // triggers a reload.
    if (AliasFileTime(&st) && (st.tv_sec != gstAliasTime.tv_sec || st.tv_nsec != gstAliasTime.tv_nsec)) {
        // Stored before the load, so a write during loading shows a new time at the next signal. A
        // load that fails is not repeated until the file changes again, and still returns 1.
        gstAliasTime = st;
        SvcLoadServerAliases();
        iReloaded = 1;
    }
    // Re-arms the watch after each signal, even when the alias file itself was unchanged;
    // otherwise later changes would go unnoticed.
    plat::FindNextChangeNotification(ghAliasWatch);
    return iReloaded;
}

// Scans in file order, so the first of two equal aliases wins. The path is copied out under the
// lock because a reload may free the table right afterwards.
int SvcLookupServerAlias(const char *pszAlias, char *pszPath, std::size_t cbPath)
{
    if (pszAlias == nullptr || pszPath == nullptr || cbPath == 0)
        return 0;
    plat::SharedGuard g(gAliasLock);
    for (const SERVER_ALIAS &a : gvAliases) {
        if (a.ucUsed && strcasecmp(a.acAlias, pszAlias) == 0) {
            std::size_t n = std::strlen(a.acPath);
            // Leaves room for the NUL: a path of 10 characters needs cbPath of at least 11. A
            // buffer that is too small gives 0, the same as an unknown alias, and is not written
            // to.
            if (n >= cbPath)
                return 0;
            std::memcpy(pszPath, a.acPath, n + 1);
            return 1;
        }
    }
    return 0;
}

std::uint32_t SvcServerAliasCount()
{
    plat::SharedGuard g(gAliasLock);
    return static_cast<std::uint32_t>(gvAliases.size());
}

// The table may shrink between SvcServerAliasCount and this call, so callers walking it must heed
// a false result. Entries of rejected lines are returned as well, with ucUsed 0.
bool SvcGetServerAlias(std::uint32_t i, SERVER_ALIAS *pstOut)
{
    plat::SharedGuard g(gAliasLock);
    if (i >= gvAliases.size() || pstOut == nullptr)
        return false;
    *pstOut = gvAliases[i];
    return true;
}

// May be called twice, since the handle is set to null after closing. Afterwards the poll returns
// 0 and a load returns early, until SvcWatchAliasFile is called again.
void SvcCloseAliasWatch()
{
    if (ghAliasWatch != nullptr) {
        plat::FindCloseChangeNotification(ghAliasWatch);
        ghAliasWatch = nullptr;
    }
    plat::ExclusiveGuard g(gAliasLock);
    // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
    std::vector<SERVER_ALIAS>().swap(gvAliases);
    gsAliasFile.clear();
    gbAliasWatchReady = false;
}
