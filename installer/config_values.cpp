// The shared configuration value table and its two default sets.
#include "installer/config_values.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "platform/registry.h"

// CfgvWriteInstallDefaults does not consult this table; it takes the rule from the entries
// CfgvInstallDefaults builds. A changed rule or a new value therefore has to be entered in both
// places. FLUSH_FREQUENCY is the one row outside the restore set.
const CONFIG_REGISTRY_VALUE CONFIG_REGISTRY_VALUES[] = {
    {"CONNECTIONS", CFGV_TYPE_DWORD, CFGV_INSTALL_RAISED, true, true},
    {"WORKAREAS", CFGV_TYPE_DWORD, CFGV_INSTALL_RAISED, true, true},
    {"DBFS", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"INDEXES", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"LOCKS", CFGV_TYPE_DWORD, CFGV_INSTALL_RAISED, true, true},
    {"USER_BUFFER", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, false},
    {"STAT_DUMP", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, false},
    {"PACKETS", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, false},
    {"THREADS", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"SORT_BUFFER", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, false},
    {"ERROR_LOG_MAX", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"ERROR_ASSERT_LOGS", CFGV_TYPE_SZ, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"SEMAPHORE", CFGV_TYPE_SZ, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"TPS_LOGS", CFGV_TYPE_SZ, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"TPS_LIST_ELEMS", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, false},
    {"RECEIVE_IP_PORT", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"INTERNET_PORT", CFGV_TYPE_DWORD, CFGV_INSTALL_NOT_WRITTEN, true, true},
    {"CLIENT_TIMEOUT", CFGV_TYPE_DWORD, CFGV_INSTALL_NOT_WRITTEN, true, true},
    {"USE_SEMAPHORE_FILES", CFGV_TYPE_DWORD, CFGV_INSTALL_NOT_WRITTEN, true, true},
    {"COMPRESSION", CFGV_TYPE_SZ, CFGV_INSTALL_WHEN_ABSENT, true, true},
    {"SUPPRESS_MESSAGE_BOXES", CFGV_TYPE_DWORD, CFGV_INSTALL_NOT_WRITTEN, true, true},
    {"DISABLE_FREE_CONNECTIONS", CFGV_TYPE_DWORD, CFGV_INSTALL_NOT_WRITTEN, true, true},
    {"FLUSH_FREQUENCY", CFGV_TYPE_DWORD, CFGV_INSTALL_WHEN_ABSENT, false, false},
};
// Computed here because the header declares the array without a size, so sizeof does not work on
// it elsewhere.
const std::size_t CONFIG_REGISTRY_VALUE_COUNT = sizeof CONFIG_REGISTRY_VALUES / sizeof CONFIG_REGISTRY_VALUES[0];

// The result points into the static table and must not be freed. The name must not be null, since
// strcasecmp reads it.
const CONFIG_REGISTRY_VALUE *CfgvFind(const char *pszName)
{
    for (std::size_t i = 0; i < CONFIG_REGISTRY_VALUE_COUNT; ++i)
        if (strcasecmp(CONFIG_REGISTRY_VALUES[i].pszName, pszName) == 0)
            return &CONFIG_REGISTRY_VALUES[i];
    return nullptr;
}

namespace {

// The rule matters only to CfgvWriteInstallDefaults; the restore set leaves it at its default.
CFGV_ENTRY Number(const char *pszName, std::uint32_t ulValue, CFGV_INSTALL_RULE eRule = CFGV_INSTALL_WHEN_ABSENT)
{
    CFGV_ENTRY e;
    e.sName = pszName;
    e.ulType = CFGV_TYPE_DWORD;
    e.ulNumber = ulValue;
    e.eInstall = eRule;
    return e;
}

// Sets no rule, so a text entry keeps CFGV_INSTALL_WHEN_ABSENT and an existing text is never
// overwritten by the install set.
CFGV_ENTRY Text(const char *pszName, const char *pszValue, std::uint32_t ulType = CFGV_TYPE_SZ)
{
    CFGV_ENTRY e;
    e.sName = pszName;
    e.ulType = ulType;
    e.sText = pszValue;
    return e;
}

// 25 × C and 40 × C, at most 5000; 9 × C + 9. Computed in 64 bits so that a
// large count cannot wrap below the cap.
std::uint32_t Capped(std::uint64_t per, std::uint32_t c)
{
    // With 25 per connection the cap is reached at 200 connections, with 40 at 125. For 201, 25 ×
    // 201 = 5025 becomes 5000.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(per * c, 5000));
}

std::uint32_t TpsListElems(std::uint32_t c)
{
    // The ull suffix makes the whole expression 64-bit, so the cap is applied before the value is
    // narrowed. 10 connections give 99.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(9ull * c + 9, CFGV_MAX_TPS_LIST_ELEMS));
}

} // namespace

std::vector<CFGV_ENTRY> CfgvInstallDefaults(std::uint32_t ulConnections)
{
    // Fewer than 10 connections are raised to 10 before anything is derived. A count of 0 thus
    // gives CONNECTIONS 10, WORKAREAS 250, LOCKS 400 and TPS_LIST_ELEMS 99.
    const std::uint32_t n = std::max<std::uint32_t>(ulConnections, 10);
    return {
        Number("CONNECTIONS", n, CFGV_INSTALL_RAISED),
        Number("WORKAREAS", Capped(25, n), CFGV_INSTALL_RAISED),
        Number("DBFS", 100),
        Number("INDEXES", 150),
        Number("LOCKS", Capped(40, n), CFGV_INSTALL_RAISED),
        Number("USER_BUFFER", 534),
        Number("STAT_DUMP", 0),
        Number("PACKETS", 16),
        Number("THREADS", 8),
        Number("SORT_BUFFER", 8192),
        Number("ERROR_LOG_MAX", 1000),
        Text("ERROR_ASSERT_LOGS", "", CFGV_TYPE_EXPAND_SZ),
        Text("SEMAPHORE", "", CFGV_TYPE_EXPAND_SZ),
        Text("TPS_LOGS", "", CFGV_TYPE_EXPAND_SZ),
        Number("TPS_LIST_ELEMS", TpsListElems(n)),
        Number("RECEIVE_IP_PORT", 0),
        Number("FLUSH_FREQUENCY", 600000),
        Text("COMPRESSION", "Internet"),
    };
}

// Takes the count as given, without the floor of 10 used for the install set: 20 gives WORKAREAS
// 500, LOCKS 800 and TPS_LIST_ELEMS 189. A count of 0 would give CONNECTIONS 0, below the minimum
// in CfgvNumberRange. The set also differs in USER_BUFFER (4096, not 534), in the plain string
// type of the path values, and in the values it includes.
std::vector<CFGV_ENTRY> CfgvRestoreDefaults(std::uint32_t ulConnections)
{
    const std::uint32_t c = ulConnections;
    return {
        Number("CONNECTIONS", c),
        Number("WORKAREAS", Capped(25, c)),
        Number("DBFS", 100),
        Number("INDEXES", 150),
        Number("LOCKS", Capped(40, c)),
        Number("USER_BUFFER", 4096),
        Number("STAT_DUMP", 0),
        Number("PACKETS", 16),
        Number("THREADS", 8),
        Number("SORT_BUFFER", 8192),
        Number("ERROR_LOG_MAX", 1000),
        Text("ERROR_ASSERT_LOGS", ""),
        Text("SEMAPHORE", ""),
        Text("TPS_LOGS", ""),
        Number("TPS_LIST_ELEMS", TpsListElems(c)),
        Number("RECEIVE_IP_PORT", 0),
        Number("INTERNET_PORT", 0),
        Number("CLIENT_TIMEOUT", 240),
        Number("USE_SEMAPHORE_FILES", 0),
        Text("COMPRESSION", "Internet"),
        Number("SUPPRESS_MESSAGE_BOXES", 0),
        Number("DISABLE_FREE_CONNECTIONS", 0),
    };
}

// The outputs are written only on a match, so a caller must not use them after false. With 0
// connections the per-connection rows get a maximum of 0 below their minimum of 1, a range that
// admits nothing.
bool CfgvNumberRange(const char *pszName, std::uint32_t ulConnections, std::uint32_t *pulMin,
                     std::uint32_t *pulMax)
{
    const std::uint64_t c = ulConnections;
    // Multiplies in 64 bits and then caps. 20 connections allow 20 × 65535 = 1310700 work areas,
    // while 65534 connections would give 4294770690 and are held at CFGV_MAX_TABLE_COUNT.
    auto per = [c](std::uint64_t k) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(c * k, CFGV_MAX_TABLE_COUNT));
    };
    // Built on each call because some maxima depend on the count. TABLES has a range here although
    // it is no row of CONFIG_REGISTRY_VALUES, so CfgvFind does not know it.
    struct { const char *name; std::uint32_t lo, hi; } rows[] = {
        {"CONNECTIONS", 1, CFGV_MAX_CONNECTIONS},
        {"WORKAREAS", 1, per(CFGV_WORKAREAS_PER_CONNECTION)},
        {"DBFS", 1, per(CFGV_TABLES_PER_CONNECTION)},
        {"TABLES", 1, per(CFGV_TABLES_PER_CONNECTION)},
        {"INDEXES", 1, per(CFGV_INDEXES_PER_CONNECTION)},
        {"LOCKS", 1, CFGV_MAX_LOCKS},
        {"USER_BUFFER", CFGV_MIN_USER_BUFFER, CFGV_MAX_USER_BUFFER},
        {"STAT_DUMP", 0, 0xFFFFFFFFu},
        {"PACKETS", 1, CFGV_MAX_PACKETS},
        {"THREADS", 1, CFGV_MAX_THREADS},
        {"SORT_BUFFER", 1, CFGV_MAX_SORT_BUFFER},
        {"ERROR_LOG_MAX", 1, 0xFFFFFFFFu},
        {"TPS_LIST_ELEMS", 0, CFGV_MAX_TPS_LIST_ELEMS},
        {"RECEIVE_IP_PORT", 0, CFGV_MAX_PORT},
        {"INTERNET_PORT", 0, CFGV_MAX_PORT},
        {"CLIENT_TIMEOUT", CFGV_MIN_CLIENT_TIMEOUT, CFGV_MAX_CLIENT_TIMEOUT},
        {"FLUSH_FREQUENCY", 0, CFGV_MAX_FLUSH_FREQUENCY},
    };
    for (const auto &r : rows) {
        if (strcasecmp(r.name, pszName) == 0) {
            *pulMin = r.lo;
            *pulMax = r.hi;
            return true;
        }
    }
    return false;
}

// The derived values stop at 4999 here, not at the 5000 of the two default sets: for 200
// connections WORKAREAS is 4999 here and 5000 there. CONNECTIONS is the fixed built-in number
// whatever count is passed. TPS_LIST_ELEMS has no row, so asking for it returns false and leaves
// *pulValue unchanged.
bool CfgvBuiltinNumber(const char *pszName, std::uint32_t ulConnections, std::uint32_t *pulValue)
{
    const std::uint64_t c = ulConnections;
    struct { const char *name; std::uint32_t value; } rows[] = {
        {"CONNECTIONS", CFGV_BUILTIN_CONNECTIONS},
        {"WORKAREAS", static_cast<std::uint32_t>(std::min<std::uint64_t>(25 * c, 4999))},
        {"DBFS", 100},
        {"INDEXES", 150},
        {"LOCKS", static_cast<std::uint32_t>(std::min<std::uint64_t>(40 * c, 4999))},
        {"USER_BUFFER", 534},
        {"STAT_DUMP", 0},
        {"PACKETS", 16},
        {"THREADS", 8},
        {"SORT_BUFFER", 8192},
        {"ERROR_LOG_MAX", 1000},
        {"RECEIVE_IP_PORT", 0},
        {"INTERNET_PORT", 0},
        {"CLIENT_TIMEOUT", CFGV_BUILTIN_CLIENT_TIMEOUT},
        {"USE_SEMAPHORE_FILES", 0},
        {"SUPPRESS_MESSAGE_BOXES", 0},
        {"DISABLE_FREE_CONNECTIONS", 0},
        {"FLUSH_FREQUENCY", 600000},
    };
    for (const auto &r : rows) {
        if (strcasecmp(r.name, pszName) == 0) {
            *pulValue = r.value;
            return true;
        }
    }
    return false;
}

bool CfgvFolderExists(const char *pszText)
{
    std::string local;
    if (!plat::PathResolve(pszText, local))
        return false;
    // The comparison is for equality, not a bit test: the attributes must be the directory flag
    // and nothing else.
    return plat::GetFileAttributes(local) == plat::kFileAttributeDirectory;
}

// The probe gets a name of its own, created exclusively, so that no existing
// file is touched.
bool CfgvFolderWritable(const char *pszText)
{
    std::string local;
    if (!plat::PathResolve(pszText, local))
        return false;
    if (local.empty() || local.back() != '/')
        local += '/';
    // Tries up to 100 names, since a file left by an earlier process with the same id may hold the
    // first ones.
    for (int i = 0; i < 100; ++i) {
        char name[64];
        // Process 1234 starts with "q1234_0.q". Two int values and the fixed characters fit well
        // within 64 bytes.
        std::snprintf(name, sizeof name, "q%d_%d.q", static_cast<int>(getpid()), i);
        std::string probe = local + name;
        plat::File f;
        if (plat::CreateFile(probe, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew,
                             plat::kFileAttributeNormal, f)) {
            // The probe is closed before it is deleted, so the check leaves no open handle behind.
            f.Close();
            plat::DeleteFile(probe);
            return true;
        }
        // Only a name already taken is worth another try. Any other error means that a file cannot
        // be created here, and further names would not help.
        if (plat::GetLastError() != plat::kErrFileExists)
            return false;
    }
    return false;
}

std::uint32_t CfgvWriteInstallDefaults(std::uint32_t ulConnections, std::string *pFailedName)
{
    pFailedName->clear();
    plat::RegKey hKey = 0;
    // This rc exists only inside the if statement. On failure the name stays empty, which tells
    // the caller that the key failed and not a value.
    if (std::uint32_t rc = plat::RegCreateKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0,
                                                plat::kKeyAllAccess, &hKey, nullptr);
        rc != 0)
        return rc;
    std::uint32_t rc = 0;
    for (const CFGV_ENTRY &e : CfgvInstallDefaults(ulConnections)) {
        std::uint32_t type = 0, size = 0;
        std::uint8_t cur[4] = {0, 0, 0, 0};
        // Passing no data buffer asks just for the type and size, so a value of any type or length
        // is recognised as existing.
        bool exists = plat::RegQueryValueEx(hKey, e.sName, &type, nullptr, &size) == 0;
        if (exists) {
            // The first query stored the value's size here, so it is reset to the capacity of cur
            // before the data is read.
            size = 4;
            // All conditions must hold for a rewrite. With a computed CONNECTIONS of 50, a stored
            // 20 is raised to 50 and a stored 100 stays. A raised value stored under another type,
            // or one that cannot be read, is left alone too.
            bool lower = e.eInstall == CFGV_INSTALL_RAISED && type == CFGV_TYPE_DWORD &&
                         plat::RegQueryValueEx(hKey, e.sName, &type, cur, &size) == 0 &&
                         plat::GetU32(cur) < e.ulNumber;
            if (!lower)
                continue;
        }
        if (e.ulType == CFGV_TYPE_DWORD) {
            std::uint8_t b[4];
            // PutU32 here and GetU32 above must agree on the byte order, or the comparison with
            // stored numbers would be wrong.
            plat::PutU32(b, e.ulNumber);
            rc = plat::RegSetValueEx(hKey, e.sName, CFGV_TYPE_DWORD, b, 4);
        } else {
            // The size includes the terminating NUL, so an empty text is written as one byte.
            rc = plat::RegSetValueEx(hKey, e.sName, e.ulType, e.sText.c_str(),
                                     static_cast<std::uint32_t>(e.sText.size() + 1));
        }
        // Leaves the loop instead of returning, so that the key is still closed below. Values
        // written before the failure are not undone.
        if (rc != 0) {
            *pFailedName = e.sName;
            break;
        }
    }
    plat::RegCloseKey(hKey);
    return rc;
}
