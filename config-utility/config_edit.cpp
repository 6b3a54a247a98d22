/*
 * Reads, checks and writes the server's configuration values without touching a window. One table
 * ties box names to registry value names; the reader, the checks and the writer walk it, and texts
 * travel between them as a map from box name to text. The expected order is CfgEditRead,
 * CfgEditLeaveCheck as boxes are left, CfgEditCheckAll on the whole set, then CfgEditApply. Apply
 * and the default set share one write path, which copies the present values to the previous key
 * before changing the live one. CfgEditRestorePrevious exchanges the contents of those two keys.
 */
#include "config-utility/config_edit.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "installer/config_values.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

// Row order matters: NumConnections stands before the three counts, so CfgEditCheckAll has
// corrected the connections count by the time it limits them, and CfgEditApply hands over
// CONNECTIONS ahead of WORKAREAS, DBFS and INDEXES. The first column must equal a widget's object
// name in the main form, which finds its boxes by it.
const CFGE_CONTROL gastConfigControls[] = {
    {"NumConnections", "CONNECTIONS", CFGE_NUMBER},
    {"NumWorkAreas", "WORKAREAS", CFGE_NUMBER},
    {"NumDBFs", "DBFS", CFGE_NUMBER},
    {"NumIndexes", "INDEXES", CFGE_NUMBER},
    {"NumLocks", "LOCKS", CFGE_NUMBER},
    {"WorkerThreads", "THREADS", CFGE_NUMBER},
    {"ErrorLogMax", "ERROR_LOG_MAX", CFGE_NUMBER},
    {"AssertLogPath", "ERROR_ASSERT_LOGS", CFGE_PATH},
    {"SemaphorePath", "SEMAPHORE", CFGE_TEXT},
    {"TPSLogPath", "TPS_LOGS", CFGE_PATH},
    {"ReceiveIPPortEdit", "RECEIVE_IP_PORT", CFGE_NUMBER},
    {"ClientTimeOutEdit", "CLIENT_TIMEOUT", CFGE_NUMBER},
    {"InternetIPPortEdit", "INTERNET_PORT", CFGE_NUMBER},
    {"UseSemaphoreFilesCheckBox", "USE_SEMAPHORE_FILES", CFGE_FLAG},
    {"CompressionComboBox", "COMPRESSION", CFGE_CHOICE},
    {"SuppressMessageBoxesCheckBox", "SUPPRESS_MESSAGE_BOXES", CFGE_FLAG},
    {"cbDisableFreeConnections", "DISABLE_FREE_CONNECTIONS", CFGE_FLAG},
};
const std::size_t gulConfigControlCount = sizeof gastConfigControls / sizeof gastConfigControls[0];

namespace {

// The first item is the fallback when the stored text matches none. The main form's list has to
// offer the same spellings.
const char *const kCompressionItems[] = {"Internet", "Always", "Never"};

// A box absent from the map reads as an empty text, which then fails as a number and counts as 0
// for a flag.
std::string Get(const CFGE_VALUES &values, const char *control)
{
    auto it = values.find(control);
    return it == values.end() ? std::string() : it->second;
}

// Closes the key when the scope ends, so the early returns need no close of their own; 0 marks a
// key that was not opened. It must not be copied, or the same handle would be closed twice.
struct KeyCloser
{
    plat::RegKey h = 0;
    ~KeyCloser()
    {
        if (h != 0)
            plat::RegCloseKey(h);
    }
};

// Ignores case, so a value stored as "Connections" is replaced instead of being added a second
// time.
int IndexOf(const std::vector<plat::RegValueData> &values, const char *name)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        if (strcasecmp(values[i].name.c_str(), name) == 0)
            return static_cast<int>(i);
    return -1;
}

// A DWORD becomes the four bytes that CfgEditRead gets back through GetU32. Other types are taken
// as text, with a closing zero byte counted in the size: "abc" gives 4 bytes.
plat::RegValueData Data(const CFGV_ENTRY &e)
{
    plat::RegValueData d;
    d.name = e.sName;
    d.type = e.ulType;
    if (e.ulType == CFGV_TYPE_DWORD) {
        d.data.resize(4);
        plat::PutU32(d.data.data(), e.ulNumber);
    } else {
        d.data.assign(e.sText.begin(), e.sText.end());
        d.data.push_back(0);
    }
    return d;
}

// Writes a set of values after keeping the current ones under the previous
// key. The key changes in one rewrite: the server sees the old values or
// the new ones, never a part of them.
CFGE_WRITE WriteKeepingPrevious(const std::vector<CFGV_ENTRY> &entries, std::uint32_t *pulFailedCode)
{
    KeyCloser key, prev;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyAllAccess, &key.h) != 0)
        return CFGE_WRITE_NO_KEY;
    // This one read serves both as the copy to keep and as the base of the new set.
    std::vector<plat::RegValueData> before;
    if (plat::RegReadValues(key.h, &before) != 0 ||
        plat::RegCreateKeyEx(plat::kHkeyLocalMachine, CFGE_PREVIOUS_KEY, 0, plat::kKeyAllAccess, &prev.h, nullptr) != 0)
        return CFGE_WRITE_NO_KEY;
    // The copy is written before the live key, so a failure here leaves the live values untouched.
    std::uint32_t rc = plat::RegReplaceValues(prev.h, before);
    if (rc != 0) {
        if (pulFailedCode != nullptr)
            *pulFailedCode = rc;
        return CFGE_WRITE_FAILED;
    }
    // The server takes the values in the key's order and checks the table
    // counts against the connections count it has at that point, so those
    // counts move behind "CONNECTIONS"; the table count is written under
    // one name only, so that an older value under the other name cannot
    // override it.
    std::vector<plat::RegValueData> after;
    // With WORKAREAS, CONNECTIONS, LOCKS in the key this is 1, so WORKAREAS at 0 is left out below
    // and appended again from entries, giving CONNECTIONS, LOCKS, WORKAREAS. A count left out
    // comes back through entries alone, so a caller's set has to contain it.
    const int iConnections = IndexOf(before, "CONNECTIONS");
    for (std::size_t i = 0; i < before.size(); ++i) {
        const char *n = before[i].name.c_str();
        const bool counts = strcasecmp(n, "WORKAREAS") == 0 || strcasecmp(n, "DBFS") == 0 ||
                            strcasecmp(n, "INDEXES") == 0;
        if (strcasecmp(n, "TABLES") == 0 || (counts && static_cast<int>(i) < iConnections))
            continue;
        // Values that no entry names survive the rewrite with their old data.
        after.push_back(before[i]);
    }
    for (const auto &e : entries) {
        int i = IndexOf(after, e.sName.c_str());
        if (i >= 0)
            after[i] = Data(e);
        else
            after.push_back(Data(e));
    }
    rc = plat::RegReplaceValues(key.h, after);
    if (rc == 0)
        return CFGE_WRITE_OK;
    if (pulFailedCode != nullptr)
        *pulFailedCode = rc;
    return CFGE_WRITE_FAILED;
}

// Accepts the text, which may be a silent correction: without a warning CfgEditCheckAll stores it
// and goes on.
CFGE_CHECK Keep(const std::string &text)
{
    CFGE_CHECK c;
    c.sText = text;
    return c;
}

// The warning is what makes CfgEditCheckAll stop, so it must not be empty.
CFGE_CHECK Refuse(const std::string &newText, const std::string &warning)
{
    CFGE_CHECK c;
    c.sText = newText;
    c.bBeep = true;
    c.sWarning = warning;
    return c;
}

// sText stays empty here, so callers test bConversionError before they use it, or they would blank
// the box.
CFGE_CHECK Conversion(const std::string &bad)
{
    CFGE_CHECK c;
    c.bConversionError = true;
    c.sBadText = bad;
    return c;
}

const char kSemaphoreWarning[] =
    "The Semaphore Connection File Path must be a UNC path consisting of this NT server name and a Share name on "
    "this NT server.";

} // namespace

std::string CfgEditConversionMessage(const std::string &text)
{
    return "'" + text + "' is not a valid integer value";
}

// A sign, a tab, an inner blank or an empty text fails, and *pulValue then keeps what it held.
bool CfgEditParse(const std::string &text, std::uint32_t *pulValue)
{
    std::size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    if (a == std::string::npos)
        return false;
    std::uint64_t v = 0;
    for (std::size_t i = a; i <= b; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // The 64-bit total is tested after each digit and so cannot wrap: "4294967296" passes
        // 429496729, then reaches 4294967296, one over the limit, and fails.
        v = v * 10 + std::uint64_t(text[i] - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *pulValue = static_cast<std::uint32_t>(v);
    return true;
}

// Path boxes are settled first; then the table row tells whether the text has to be a number. Some
// number checks look at other boxes, so the caller passes the current texts of the whole form. The
// map itself is not changed: a correction travels back in sText.
CFGE_CHECK CfgEditLeaveCheck(const std::string &control, const CFGE_VALUES &values)
{
    const std::string text = Get(values, control.c_str());
    if (control == "SemaphorePath") {
        // An empty path is allowed; otherwise it must start with two backslashes. A refused path
        // is cleared, while the log paths below are cut to the limit.
        if (!text.empty() && text.rfind("\\\\", 0) != 0)
            return Refuse("", kSemaphoreWarning);
        if (text.size() > CFGV_MAX_PATH_LENGTH)
            return Refuse("", "The Semaphore Connection File Path must be at most 255 characters long.");
        return Keep(text);
    }
    if (control == "AssertLogPath" || control == "TPSLogPath") {
        if (text.size() > CFGV_MAX_PATH_LENGTH)
            return Refuse(text.substr(0, CFGV_MAX_PATH_LENGTH),
                          control == "AssertLogPath"
                              ? "The Error and Assert Log Path must be at most 255 characters long."
                              : "The Transaction Log Files Path must be at most 255 characters long.");
        return Keep(text);
    }
    const CFGE_CONTROL *row = nullptr;
    for (std::size_t i = 0; i < gulConfigControlCount; ++i)
        if (control == gastConfigControls[i].pszControl)
            row = &gastConfigControls[i];
    if (row == nullptr || row->eKind != CFGE_NUMBER)
        return Keep(text);
    std::uint32_t v = 0;
    if (!CfgEditParse(text, &v))
        return Conversion(text);
    // Takes the count from the form's texts and not from the registry, so the limits follow a
    // number just typed. If it does not parse, the connections text is the one reported, although
    // another box was left.
    auto connections = [&](std::uint64_t *c) {
        std::string t = Get(values, "NumConnections");
        std::uint32_t n = 0;
        if (!CfgEditParse(t, &n))
            return false;
        *c = n;
        return true;
    };
    // Both ports may be 0, but two equal ports above 0 are refused and the box being checked goes
    // to 0. A port over the maximum becomes 0 without a warning.
    auto port = [&](const char *other, const char *warning) -> CFGE_CHECK {
        if (v > CFGV_MAX_PORT)
            return Keep("0");
        std::uint32_t o = 0;
        if (v != 0 && CfgEditParse(Get(values, other), &o) && o == v)
            return Refuse("0", warning);
        return Keep(text);
    };
    std::uint64_t c = 0;
    if (control == "NumConnections") {
        if (v == 0)
            return Keep("1");
        if (v > CFGV_MAX_CONNECTIONS)
            return Refuse(std::to_string(CFGV_MAX_CONNECTIONS),
                          "The Number of Connections must be between 1 and 65534.");
    } else if (control == "NumWorkAreas" || control == "NumDBFs" || control == "NumIndexes") {
        if (v == 0)
            return Keep("1");
        if (!connections(&c))
            return Conversion(Get(values, "NumConnections"));
        const bool idx = control == "NumIndexes";
        // With 10 connections the limit is 2551 work areas or tables and 38251 index files; 2552
        // work areas silently become "50". The product needs 64 bits, as the connections text may
        // be a number up to 4294967295 here.
        const std::uint64_t limit = c * (idx ? 3825 : 255) + 1;
        if (v > limit)
            return Keep(control == "NumWorkAreas" ? "50" : idx ? "75" : "25");
    } else if (control == "NumLocks") {
        if (v == 0)
            return Keep("1");
        if (v > CFGV_MAX_LOCKS)
            return Refuse(std::to_string(CFGV_MAX_LOCKS), "The Number of Data Locks must be between 1 and 2147483646.");
    } else if (control == "WorkerThreads") {
        if (v == 0)
            return Keep("1");
        if (v > CFGV_MAX_THREADS)
            return Keep(std::to_string(CFGV_MAX_THREADS));
    } else if (control == "ErrorLogMax") {
        if (v == 0)
            return Keep("1");
    } else if (control == "ReceiveIPPortEdit") {
        return port("InternetIPPortEdit", "The IP Port and the Internet Port must be different ports.");
    } else if (control == "InternetIPPortEdit") {
        return port("ReceiveIPPortEdit", "The IP Port and the Internet Port must be different ports.");
    } else if (control == "ClientTimeOutEdit") {
        // The server refuses a time-out below 10 seconds (and 0 with it).
        if (v < CFGV_MIN_CLIENT_TIMEOUT)
            return Refuse(std::to_string(CFGV_MIN_CLIENT_TIMEOUT),
                          "The Client Time Out must be between 10 and 4294967 seconds.");
        if (v > CFGV_MAX_CLIENT_TIMEOUT)
            return Refuse(std::to_string(CFGV_MAX_CLIENT_TIMEOUT),
                          "The Client Time Out must be between 10 and 4294967 seconds.");
    }
    return Keep(text);
}

// Corrections are stored row by row, so later rows are checked against corrected texts. A refused
// box gets its replacement text before the stop, while a conversion error leaves the text alone.
// If both ports are 2001, the check stops at ReceiveIPPortEdit, the earlier row, and sets it to 0.
bool CfgEditCheckAll(CFGE_VALUES *values, std::string *pFailedControl, CFGE_CHECK *pCheck)
{
    for (std::size_t i = 0; i < gulConfigControlCount; ++i) {
        const char *control = gastConfigControls[i].pszControl;
        CFGE_CHECK c = CfgEditLeaveCheck(control, *values);
        if (c.bConversionError || !c.sWarning.empty()) {
            if (!c.bConversionError)
                (*values)[control] = c.sText;
            *pFailedControl = control;
            *pCheck = c;
            return false;
        }
        (*values)[control] = c.sText;
    }
    struct { const char *control; bool writable; const char *warning; } folders[] = {
        {"AssertLogPath", false, "The Error and Assert Log Path must name an existing folder on this server."},
        {"TPSLogPath", false, "The Transaction Log Files Path must name an existing folder on this server."},
        {"SemaphorePath", true,
         "The Semaphore Connection File Path must name a folder on this server in which files can be created."},
    };
    for (const auto &f : folders) {
        std::string t = Get(*values, f.control);
        if (t.empty())
            continue;
        // The path goes back unchanged with the warning, so the user can edit it.
        if (f.writable ? !CfgvFolderWritable(t.c_str()) : !CfgvFolderExists(t.c_str())) {
            *pFailedControl = f.control;
            *pCheck = Refuse(t, f.warning);
            return false;
        }
    }
    // Compared with case, which works because CfgEditRead hands out the item's own spelling: a
    // stored "always" arrives as "Always".
    std::string choice = Get(*values, "CompressionComboBox");
    bool known = false;
    for (const char *item : kCompressionItems)
        known = known || choice == item;
    if (!known) {
        *pFailedControl = "CompressionComboBox";
        *pCheck = Refuse(kCompressionItems[0], "The Compression must be Internet, Always or Never.");
        return false;
    }
    return true;
}

bool CfgEditRead(CFGE_VALUES *values)
{
    KeyCloser key;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyRead, &key.h) != 0)
        return false;
    values->clear();
    // A number stored with another type is shown as the server takes it:
    // its first four bytes, little-endian.
    auto dword = [&](const char *name, std::uint32_t *v) {
        std::uint32_t type = 0, size = 0;
        if (plat::RegQueryValueEx(key.h, name, &type, nullptr, &size) != 0)
            return false;
        // GetU32 reads four bytes, so a shorter value still needs a buffer of four.
        std::vector<std::uint8_t> data(std::max<std::uint32_t>(size, 4), 0);
        if (plat::RegQueryValueEx(key.h, name, &type, data.data(), &size) != 0)
            return false;
        // Bytes the value does not have count as 0: the text "50", stored as 35 30 00 in hex, is
        // read as 0x3035, which is 12341.
        std::fill(data.begin() + std::min<std::uint32_t>(size, 4), data.begin() + 4, 0);
        *v = plat::GetU32(data.data());
        return true;
    };
    auto text = [&](const char *name, std::string *out) {
        std::uint32_t type = 0, size = 0;
        if (plat::RegQueryValueEx(key.h, name, &type, nullptr, &size) != 0 ||
            (type != CFGV_TYPE_SZ && type != CFGV_TYPE_EXPAND_SZ))
            return false;
        // The extra zero byte ends a text stored without a terminator, and strnlen keeps a stored
        // one out of the string.
        std::vector<char> buf(size + 1, '\0');
        if (plat::RegQueryValueEx(key.h, name, &type, buf.data(), &size) != 0)
            return false;
        out->assign(buf.data(), strnlen(buf.data(), size));
        return true;
    };
    // Read ahead of the loop because the built-in numbers are asked for with the connections
    // count. If the value is missing, the built-in count stays.
    std::uint32_t connections = CFGV_BUILTIN_CONNECTIONS;
    dword("CONNECTIONS", &connections);
    for (std::size_t i = 0; i < gulConfigControlCount; ++i) {
        const CFGE_CONTROL &row = gastConfigControls[i];
        std::string &out = (*values)[row.pszControl];
        if (row.eKind == CFGE_NUMBER || row.eKind == CFGE_FLAG) {
            std::uint32_t v = 0;
            // The value's own name comes first, then "TABLES" for DBFS, then the built-in number.
            if (!dword(row.pszValue, &v) && !(std::strcmp(row.pszValue, "DBFS") == 0 && dword("TABLES", &v)))
                CfgvBuiltinNumber(row.pszValue, connections, &v);
            out = row.eKind == CFGE_FLAG ? (v != 0 ? "1" : "0") : std::to_string(v);
        } else if (row.eKind == CFGE_CHOICE) {
            std::string t;
            text(row.pszValue, &t);
            out = kCompressionItems[0];
            for (const char *item : kCompressionItems)
                if (strcasecmp(item, t.c_str()) == 0)
                    out = item;
        } else {
            // A failed read leaves the text empty, which a path row then shows as the drive root.
            text(row.pszValue, &out);
            if (row.eKind == CFGE_PATH && out.empty())
                out = "C:\\";
        }
    }
    return true;
}

CFGE_WRITE CfgEditApply(const CFGE_VALUES &values, std::uint32_t *pulFailedCode)
{
    std::vector<CFGV_ENTRY> entries;
    for (std::size_t i = 0; i < gulConfigControlCount; ++i) {
        const CFGE_CONTROL &row = gastConfigControls[i];
        CFGV_ENTRY e;
        // Number and flag rows keep the type a new CFGV_ENTRY starts with, which has to be
        // CFGV_TYPE_DWORD for Data to store them as numbers.
        e.sName = row.pszValue;
        const std::string t = Get(values, row.pszControl);
        if (row.eKind == CFGE_NUMBER) {
            if (!CfgEditParse(t, &e.ulNumber))
                return CFGE_WRITE_FAILED; // the caller checks the set first
        } else if (row.eKind == CFGE_FLAG) {
            e.ulNumber = t == "1" ? 1 : 0;
        } else {
            e.ulType = CFGV_TYPE_SZ;
            e.sText = t;
        }
        entries.push_back(std::move(e));
    }
    return WriteKeepingPrevious(entries, pulFailedCode);
}

CFGE_WRITE CfgEditRestoreDefaults(std::uint32_t ulConnections, std::uint32_t *pulFailedCode)
{
    // Only a count the server accepts goes into the default set.
    if (ulConnections < 1)
        ulConnections = 1;
    if (ulConnections > CFGV_MAX_CONNECTIONS)
        ulConnections = CFGV_MAX_CONNECTIONS;
    return WriteKeepingPrevious(CfgvRestoreDefaults(ulConnections), pulFailedCode);
}

CFGE_WRITE CfgEditRestorePrevious(std::uint32_t *pulFailedCode)
{
    KeyCloser key, prev;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFGV_CONFIGURATION_KEY, 0, plat::kKeyAllAccess, &key.h) != 0)
        return CFGE_WRITE_NO_KEY;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, CFGE_PREVIOUS_KEY, 0, plat::kKeyAllAccess, &prev.h) != 0)
        return CFGE_WRITE_NO_PREVIOUS;
    // Both sets are read before either key is written, since the swap needs the live values after
    // they have been replaced.
    std::vector<plat::RegValueData> now, previous;
    if (plat::RegReadValues(key.h, &now) != 0 || plat::RegReadValues(prev.h, &previous) != 0)
        return CFGE_WRITE_NO_KEY;
    // An empty copy must not be swapped in: it would wipe the live configuration.
    if (previous.empty())
        return CFGE_WRITE_NO_PREVIOUS;
    if (std::uint32_t rc = plat::RegReplaceValues(key.h, previous); rc != 0) {
        if (pulFailedCode != nullptr)
            *pulFailedCode = rc;
        return CFGE_WRITE_FAILED;
    }
    // The values just replaced become the previous ones: a second call goes
    // forward again.
    plat::RegReplaceValues(prev.h, now);
    return CFGE_WRITE_OK;
}

bool CfgEditRestoreConnections(const std::string &configuredUsers, const std::string &numConnections,
                               std::uint32_t *pulConnections)
{
    if (configuredUsers == ">1000") {
        *pulConnections = 10000;
        return true;
    }
    // A panel without a number, such as an empty one, falls through to the connections box.
    if (!configuredUsers.empty() && CfgEditParse(configuredUsers, pulConnections))
        return true;
    return CfgEditParse(numConnections, pulConnections);
}
