/*
 * Registers the database server as a service through the plat service manager and registry calls,
 * and removes it again. An install runs in a fixed order: configuration defaults, service entry,
 * event source, optional registry file, then the start; the first step that fails ends it with 0.
 * Removal stops and deletes the service, then the event source, and climbs upwards deleting keys
 * that have become empty. Nothing is remembered between calls: the state lives in the service
 * manager and the registry, and an opened handle is closed before its function returns.
 */
#include "installer/service_setup.h"

#include "installer/config_values.h"
#include "installer/setup_messages.h"
#include "platform/lasterror.h"
#include "platform/msgbox.h"
#include "platform/registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Closes its handle on leaving the scope, so the early returns below need no cleanup; a zero
// handle is skipped. The manager's guard is declared before the service's and is therefore
// destroyed after it.
struct ScGuard {
    plat::ScHandle h = 0;
    ~ScGuard()
    {
        if (h)
            plat::CloseServiceHandle(h);
    }
};

const char kOpenScmInstall[] =
    "Error opening Service Control Manager!\n\nKestralon Database Server is a Windows NT/2000 Service\nand, thus, "
    "can only be installed and run on Windows NT/2000.\n\nIf you are installing this on a Windows NT/2000 "
    "system,\nyou must have Administrator privileges to install\nthe Kestralon Database Server.";

// Values the manager has no parameter for, written as Windows keeps them.
bool WriteServiceExtras()
{
    // The key is opened, not created, so it must exist by the time SetupCreateService calls this
    // as its last step. A failed write skips the later ones, but the key is still closed.
    plat::RegKey key = 0;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, SETUP_SERVICE_KEY, 0, plat::kKeyAllAccess, &key) != 0)
        return false;
    // A multi-string is a run of NUL-ended strings closed by an empty one. sizeof covers it all:
    // 17 + 1 and 12 + 1 for the two names and 1 for the literal's own NUL, 32 bytes. strlen would
    // stop after the first name.
    static const char kDeps[] = "LanmanWorkstation\0LanmanServer\0"; // plus the literal's NUL: double NUL
    // Type too: the configuration defaults are written first and create the
    // service's key, so the manager may find the key and only update it.
    std::uint8_t ec[4] = {1, 0, 0, 0}, type[4] = {std::uint8_t(plat::kServiceWin32OwnProcess), 0, 0, 0};
    bool ok = plat::RegSetValueEx(key, "Type", plat::kRegDword, type, 4) == 0 &&
              plat::RegSetValueEx(key, "ErrorControl", plat::kRegDword, ec, 4) == 0 &&
              plat::RegSetValueEx(key, "DependOnService", plat::kRegMultiSz, kDeps, sizeof kDeps) == 0 &&
              plat::RegSetValueEx(key, "ObjectName", plat::kRegSz, "LocalSystem", 12) == 0;
    plat::RegCloseKey(key);
    return ok;
}

// Strips spaces and tabs at both ends, and at the back also the carriage return that std::getline
// leaves on lines ending in CR LF. A blank line comes back empty.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// "text" with \\ and \" escapes; false when malformed.
bool ParseQuoted(const std::string &s, std::size_t *pos, std::string *out)
{
    // *pos must stand on the opening quote. It moves only on success, to just after the closing
    // quote; after a failure *out may hold part of the text.
    if (*pos >= s.size() || s[*pos] != '"')
        return false;
    out->clear();
    for (std::size_t i = *pos + 1; i < s.size(); ++i) {
        // A backslash takes the next character as it is, so C:\\dir in the file gives C:\dir and
        // \" does not end the string. A backslash at the very end has nothing to escape, and the
        // missing quote then fails the parse.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out->push_back(s[++i]);
        } else if (s[i] == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(s[i]);
        }
    }
    return false;
}

} // namespace

// On failure sFailed tells two cases apart: empty is reported as a key that could not be opened, a
// name as a value that could not be written, with that value's own number. A nonzero b9x returns 0
// with no box.
int SetupWriteConfigDefaults(int b9x)
{
    if (b9x)
        return 0;
    std::string sFailed;
    std::uint32_t rc = CfgvWriteInstallDefaults(SETUP_INSTALL_CONNECTIONS, &sFailed);
    if (rc == 0)
        return 1;
    if (sFailed.empty()) {
        SetupShowError("Error creating/opening congifuration registry key.  You must have Administrator privileges "
                       "to install Kestralon Database Server.\n\nError Code 40");
        return 0;
    }
    static const struct { const char *name; int number; } kNumbers[] = {
        {"CONNECTIONS", 41}, {"WORKAREAS", 42}, {"DBFS", 43}, {"INDEXES", 44}, {"LOCKS", 45},
        {"USER_BUFFER", 46}, {"STAT_DUMP", 47}, {"PACKETS", 48}, {"THREADS", 49}, {"SORT_BUFFER", 50},
        {"ERROR_LOG_MAX", 51}, {"ERROR_ASSERT_LOGS", 52}, {"SEMAPHORE", 53}, {"TPS_LOGS", 54},
        {"TPS_LIST_ELEMS", 55}, {"RECEIVE_IP_PORT", 57}, {"FLUSH_FREQUENCY", 58}, {"FLUSH_EVERY_UPDATE", 59},
        {"COMPRESSION", 60}};
    // Kept for a name the table does not list. Names match without regard to case, so locks gives
    // 45.
    int number = 40;
    for (const auto &n : kNumbers)
        if (::strcasecmp(n.name, sFailed.c_str()) == 0)
            number = n.number;
    SetupShowError("Error adding value to configuration registry key.  Report error to Kestralon Technical "
                   "Support.\n\nError Code " + std::to_string(number));
    return 0;
}

// Creates the entry or, when the name is already registered, updates its start type, executable
// and display name, so installing over an existing entry succeeds. bStart only selects the stored
// start type here; nothing is started.
int SetupCreateService(const std::string &sExecutable, int bStart)
{
    ScGuard scm{plat::OpenSCManager()};
    if (!scm.h) {
        SetupShowError(kOpenScmInstall);
        return 0;
    }
    std::uint32_t ulStart = bStart ? plat::kServiceAutoStart : plat::kServiceDemandStart;
    ScGuard svc{plat::CreateService(scm.h, SETUP_SERVICE_NAME, SETUP_SERVICE_DISPLAY_NAME, ulStart, sExecutable)};
    if (!svc.h) {
        // Read at once, before another platform call can replace the error. Only an existing
        // service is worth going on with.
        if (plat::GetLastError() != plat::kErrServiceExists) {
            SetupShowError("Error creating service in Service Control Manager.  You must have Administrator "
                           "privileges to install the Kestralon Database Server.\n\nError Code 20");
            return 0;
        }
        svc.h = plat::OpenService(scm.h, SETUP_SERVICE_NAME);
        if (!svc.h || !plat::ChangeServiceConfig(svc.h, ulStart, sExecutable, SETUP_SERVICE_DISPLAY_NAME)) {
            SetupShowError("Error opening Kestralon Service Control Manager service handle.  You must have "
                           "Administrator privileges to install the Kestralon Database Server.\n\n Error Code 21");
            return 0;
        }
    }
    if (!WriteServiceExtras()) {
        SetupShowError("Error creating service in Service Control Manager.  You must have Administrator "
                       "privileges to install the Kestralon Database Server.\n\nError Code 20");
        return 0;
    }
    return 1;
}

int SetupRegisterEventSource(const std::string &sExecutable)
{
    plat::RegKey key = 0;
    if (plat::RegCreateKeyEx(plat::kHkeyLocalMachine, SETUP_EVENT_SOURCE_KEY, 0, plat::kKeyAllAccess, &key,
                             nullptr) != 0) {
        SetupShowError("Error creating event log registry key.  You must have Administrator privileges to install "
                       "Kestralon Database Server.\n\nError Code 30");
        return 0;
    }
    int ok = 1;
    // The size counts the ending NUL: a path of 20 characters is stored as 21 bytes. A failure
    // skips TypesSupported but still reaches the close below.
    if (plat::RegSetValueEx(key, "EventMessageFile", plat::kRegExpandSz, sExecutable.c_str(),
                            std::uint32_t(sExecutable.size() + 1)) != 0) {
        SetupShowError("Error adding value to event log registry key.  Report error to Kestralon Technical "
                       "Support.\n\nError Code 31");
        ok = 0;
    } else {
        std::uint8_t t[4] = {7, 0, 0, 0};
        if (plat::RegSetValueEx(key, "TypesSupported", plat::kRegDword, t, 4) != 0) {
            SetupShowError("Error adding value to event log registry key.  Report error to Kestralon Technical "
                           "Support.\n\nError Code 32");
            ok = 0;
        }
    }
    plat::RegCloseKey(key);
    return ok;
}

// Works in two passes: the first checks the lines and gathers key and value pairs, the second
// writes them in file order. Returns 0, an error number for an unreadable, malformed or refused
// file, or the registry's own error. A file without value lines succeeds and writes nothing.
std::uint32_t SetupImportRegFile(const std::string &sPath)
{
    std::ifstream in(sPath);
    if (!in)
        return plat::kErrFileNotFound;
    std::string line, sKey;
    bool bAllowed = false;
    std::vector<std::pair<std::string, plat::RegValueData>> values;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line.rfind("Windows Registry Editor", 0) == 0 || line == "REGEDIT4")
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return plat::kErrInvalidParameter;
            // Takes off the brackets. A section of another root, or one with the leading minus
            // that marks a deletion, does not match the root name and is refused.
            std::string k = line.substr(1, line.size() - 2);
            static const char kHklm[] = "HKEY_LOCAL_MACHINE\\";
            if (k.rfind(kHklm, 0) != 0)
                return plat::kErrAccessDenied;
            sKey = k.substr(sizeof kHklm - 1);
            // A bare prefix test would also let in a neighbour such as Services\Kestralon2, so the
            // character after the service key must be the end or a backslash.
            // Services\Kestralon\Sub passes. One refused section fails the whole import.
            bAllowed = ::strncasecmp(sKey.c_str(), SETUP_SERVICE_KEY, sizeof SETUP_SERVICE_KEY - 1) == 0 &&
                       (sKey.size() == sizeof SETUP_SERVICE_KEY - 1 || sKey[sizeof SETUP_SERVICE_KEY - 1] == '\\');
            if (!bAllowed)
                return plat::kErrAccessDenied;
            continue;
        }
        if (sKey.empty())
            return plat::kErrInvalidParameter;
        std::size_t pos = 0;
        plat::RegValueData v;
        // Names must be quoted, with = straight after the closing quote, so the @ form for a key's
        // default value is rejected.
        if (!ParseQuoted(line, &pos, &v.name) || pos >= line.size() || line[pos] != '=')
            return plat::kErrInvalidParameter;
        std::string rest = line.substr(pos + 1);
        if (rest.rfind("dword:", 0) == 0) {
            // Read as hexadecimal and split lowest byte first, the order a DWORD is stored in:
            // dword:00000114 is 276 and becomes 14 01 00 00.
            std::uint32_t n = std::uint32_t(std::stoul(rest.substr(6), nullptr, 16));
            v.type = plat::kRegDword;
            v.data = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
        } else {
            std::string text;
            std::size_t p2 = 0;
            // Whatever is neither dword: nor quoted text ends here, such as hex: data or the minus
            // that deletes a value.
            if (!ParseQuoted(rest, &p2, &text))
                return plat::kErrInvalidParameter;
            v.type = plat::kRegSz;
            v.data.assign(text.begin(), text.end());
            v.data.push_back(0);
        }
        values.emplace_back(sKey, std::move(v));
    }
    // Parsed whole before anything is written: a malformed file changes nothing.
    for (const auto &kv : values) {
        // The key is opened, or created when absent, and closed again for each value. The first
        // registry error ends the loop; values already written stay.
        plat::RegKey key = 0;
        std::uint32_t rc = plat::RegCreateKeyEx(plat::kHkeyLocalMachine, kv.first, 0, plat::kKeyAllAccess, &key, nullptr);
        if (rc != 0)
            return rc;
        rc = plat::RegSetValueEx(key, kv.second.name, kv.second.type, kv.second.data.data(),
                                 std::uint32_t(kv.second.data.size()));
        plat::RegCloseKey(key);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Starts the registered service and waits for it, returning 1 only when it reports running. One
// that was already running counts as a failure, with a box of its own asking for a restart.
int SetupStartService()
{
    ScGuard scm{plat::OpenSCManager()};
    if (!scm.h) {
        SetupShowError("Error opening Service Control Manager!\n\nThe Kestralon Database Server could not be "
                       "automatically started.");
        return 0;
    }
    ScGuard svc{plat::OpenService(scm.h, SETUP_SERVICE_NAME)};
    if (!svc.h) {
        SetupShowError("Error opening Kestralon service handle!\n\nThe Kestralon Database Server could not be "
                       "automatically started.");
        return 0;
    }
    if (!plat::StartService(svc.h, {})) {
        if (plat::GetLastError() == plat::kErrServiceAlreadyRunning)
            SetupShowError("Error starting newly installed Kestralon Service!\n\nAn existing version of the "
                           "Kestralon Service is\nalready running.  The Kestralon Service must be\nstopped and "
                           "re-started after this install has completed.");
        else
            SetupShowError("Error in StartService API call!\n\nThe Kestralon Database Server could not be "
                           "automatically started.");
        return 0;
    }
    // Started means running: a service that stops again during its start
    // (a refused configuration) did not start.
    plat::ServiceStatus st;
    bool bQuery = plat::QueryServiceStatus(svc.h, &st);
    auto tStart = std::chrono::steady_clock::now();
    // A starting service raises its checkpoint to show progress. ulCheck holds the highest one
    // seen and tStart the moment it last rose, so the time limit runs from the last progress, not
    // from the beginning.
    std::uint32_t ulCheck = bQuery ? st.checkPoint : 0;
    while (bQuery && st.currentState == plat::kServiceStartPending) {
        // A tenth of the service's hint, held between 100 ms and 10 s: 500 gives 100, 30000 gives
        // 3000, 200000 gives 10000. The floor keeps a hint of 0 from polling without pause.
        std::uint32_t ulWait = std::min<std::uint32_t>(std::max<std::uint32_t>(st.waitHint / 10, 100), 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ulWait));
        bQuery = plat::QueryServiceStatus(svc.h, &st);
        // Progress restarts the clock. Without it the wait ends after the hint or 30 s, whichever
        // is longer, so a zero hint still allows half a minute.
        if (bQuery && st.checkPoint > ulCheck) {
            ulCheck = st.checkPoint;
            tStart = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - tStart > std::chrono::milliseconds(std::max<std::uint32_t>(st.waitHint, 30000))) {
            break;
        }
    }
    // Reached with a failed query, with a start still pending when time ran out, or with the
    // service in another state such as stopped.
    if (!bQuery || st.currentState != plat::kServiceRunning) {
        SetupShowError("Error in StartService API call!\n\nThe Kestralon Database Server could not be "
                       "automatically started.");
        return 0;
    }
    return 1;
}

// A handle passed in stays the caller's and is not closed; with 0 the function opens its own,
// released by the guards. A service that does not exist or is already stopped returns 1. With
// bMessage 0, failures show no box.
int SetupStopService(plat::ScHandle hService, int bMessage)
{
    ScGuard scm, own;
    if (!hService) {
        scm.h = plat::OpenSCManager();
        if (!scm.h) {
            if (bMessage)
                SetupShowError("Error opening Service Control Manager!\n\nYou must have Administrator privileges to "
                               "stop\nthe Kestralon Database Server.");
            return 0;
        }
        own.h = plat::OpenService(scm.h, SETUP_SERVICE_NAME);
        if (!own.h) {
            if (plat::GetLastError() == plat::kErrServiceDoesNotExist)
                return 1;
            if (bMessage)
                SetupShowError("Error opening Kestralon Service Control Manager service handle.  You must have "
                               "Administrator privileges to stop Kestralon Database Server.\n\nError Code 170");
            return 0;
        }
        hService = own.h;
    }
    plat::ServiceStatus st;
    if (!plat::QueryServiceStatus(hService, &st)) {
        if (bMessage)
            SetupShowNumbered("Error determining Kestralon service status.", 171);
        return 0;
    }
    if (st.currentState == plat::kServiceStopped)
        return 1;
    if (!plat::ControlService(hService, plat::kServiceControlStop, &st)) {
        if (bMessage)
            SetupShowNumbered("Error stopping Kestralon service.", 172);
        return 0;
    }
    auto tStart = std::chrono::steady_clock::now();
    std::uint32_t ulCheck = st.checkPoint;
    while (st.currentState == plat::kServiceStopPending) {
        // Same rule as for the start, but with a floor of one second: a hint of 20000 gives 2000,
        // one of 5000 gives 1000.
        std::uint32_t ulWait = std::min<std::uint32_t>(std::max<std::uint32_t>(st.waitHint / 10, 1000), 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(ulWait));
        if (!plat::QueryServiceStatus(hService, &st))
            break;
        if (st.checkPoint > ulCheck) {
            ulCheck = st.checkPoint;
            tStart = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - tStart > std::chrono::milliseconds(st.waitHint)) {
            break;
        }
    }
    if (st.currentState == plat::kServiceStopped)
        return 1;
    // A service found running again returns 0 with no box from here. The box is for the other
    // states, such as a stop still pending when the wait ended.
    if (st.currentState != plat::kServiceRunning && bMessage)
        SetupShowError("error stopping kestralon service status.  report this error to kestralon technical "
                       "support.\n\nerror code 71");
    return 0;
}

// Returns 1 for every state but stopped, so a service that is starting or stopping counts as
// running. 0 stands for stopped, not registered, or a query that failed; only the failures can
// show a box.
int SetupIsServiceRunning(int bMessage)
{
    ScGuard scm{plat::OpenSCManager()};
    if (!scm.h) {
        if (bMessage)
            SetupShowError("Error opening Service Control Manager!\n\nYou must have Administrator privileges to "
                           "query\nthe Kestralon Database Server.");
        return 0;
    }
    ScGuard svc{plat::OpenService(scm.h, SETUP_SERVICE_NAME)};
    if (!svc.h) {
        if (plat::GetLastError() != plat::kErrServiceDoesNotExist && bMessage)
            SetupShowError("Error opening Kestralon Service Control Manager service handle.  You must have "
                           "Administrator privileges to query the Kestralon Database Server.\n\nError Code 173");
        return 0;
    }
    plat::ServiceStatus st;
    if (!plat::QueryServiceStatus(svc.h, &st)) {
        if (bMessage)
            SetupShowNumbered("Error determining Kestralon service status.", 174);
        return 0;
    }
    return st.currentState != plat::kServiceStopped;
}

bool SetupDeleteKeyIfEmpty(const std::string &sKeyPath)
{
    plat::RegKey key = 0;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, sKeyPath, 0, plat::kKeyRead, &key) != 0)
        return false;
    std::vector<plat::RegValueData> values;
    char name[256];
    std::uint32_t len = sizeof name;
    // Both halves must be proven: the values were read and there are none, and asking for subkey 0
    // reports no more items. Another answer, an error included, counts as not empty and keeps the
    // key.
    bool bEmpty = plat::RegReadValues(key, &values) == 0 && values.empty() &&
                  plat::RegEnumKeyEx(key, 0, name, &len) == plat::kErrNoMoreItems;
    plat::RegCloseKey(key);
    return bEmpty && plat::RegDeleteKey(plat::kHkeyLocalMachine, sKeyPath) == 0;
}

// Goes up one path part per round until a key stays. From A\B\C with only A holding a value, it
// deletes C, then B, which has just lost its subkey, and stops at A. A start key that does not
// exist ends it at once.
void SetupPruneEmptyKeys(std::string sKeyPath)
{
    while (!sKeyPath.empty() && SetupDeleteKeyIfEmpty(sKeyPath)) {
        std::size_t cut = sKeyPath.rfind('\\');
        sKeyPath = cut == std::string::npos ? std::string() : sKeyPath.substr(0, cut);
    }
}

int SetupDeleteService()
{
    ScGuard scm{plat::OpenSCManager()};
    if (!scm.h) {
        SetupShowError("Error opening Service Control Manager!\n\nYou must have Administrator privileges to "
                       "uninstall\nthe Kestralon Database Server.", false);
        return 0;
    }
    ScGuard svc{plat::OpenService(scm.h, SETUP_SERVICE_NAME)};
    if (!svc.h) {
        if (plat::GetLastError() == plat::kErrServiceDoesNotExist)
            return 1;
        SetupShowError("Error opening Kestralon Service Control Manager service handle.  You must have "
                       "Administrator privileges to uninstall Kestralon Database Server.\n\nError Code 70", false);
        return 0;
    }
    plat::ServiceStatus st;
    if (!plat::QueryServiceStatus(svc.h, &st)) {
        SetupShowNumbered("Error determining Kestralon service status.", 71, false);
        return 0;
    }
    // The handle is lent, so SetupStopService opens nothing itself. Deletion is reached only once
    // the service is stopped.
    if (st.currentState != plat::kServiceStopped && !SetupStopService(svc.h, 1)) {
        SetupShowError("Kestralon service is currently running.\n\nKestralon service must be stopped before\nit "
                       "can be uninstalled.", false);
        return 0;
    }
    if (!plat::DeleteService(svc.h)) {
        SetupShowError("Error removing Kestralon service from the Service Control Manager.  You must have "
                       "Administrator privileges to uninstall Kestralon Database Server.\n\nError Code 72", false);
        return 0;
    }
    // Services is deleted only when nothing is left below it. While the event source is
    // registered, EventLog lies under it and the climb ends here; SetupDeleteEventSource prunes
    // again from further down.
    SetupPruneEmptyKeys("SYSTEM\\CurrentControlSet\\Services");
    return 1;
}

// The parent key is opened only to learn whether it exists and can be accessed; its handle is not
// used further. A source key already gone counts as removed.
int SetupDeleteEventSource()
{
    plat::RegKey key = 0;
    std::uint32_t rc = plat::RegOpenKeyEx(plat::kHkeyLocalMachine, SETUP_EVENTLOG_APPLICATION_KEY, 0,
                                          plat::kKeyAllAccess, &key);
    if (rc == plat::kErrFileNotFound)
        return 1; // nothing was ever registered
    if (rc != 0) {
        SetupShowError("Error opening event log registry key.  You must have Administrator privileges to uninstall "
                       "Kestralon Database Server.\n\nError Code 80", false);
        return 0;
    }
    plat::RegCloseKey(key);
    rc = plat::RegDeleteKey(plat::kHkeyLocalMachine, SETUP_EVENT_SOURCE_KEY);
    if (rc != 0 && rc != plat::kErrFileNotFound) {
        SetupShowError("Error removing Kestralon event log key.  Report this error to Kestralon Technical "
                       "Support.\n\nError Code 81", false);
        return 0;
    }
    SetupPruneEmptyKeys(SETUP_EVENTLOG_APPLICATION_KEY);
    return 1;
}

int SetupUninstallService()
{
    // The event source is touched only after the service is gone, since && stops at the first 0.
    int ok = SetupDeleteService() && SetupDeleteEventSource();
    // The product's own keys that the server's name registration leaves
    // empty once it has withdrawn its names.
    if (ok) {
        // While Types exists, this call can climb no higher than Name Registration; the second one
        // can then go further up.
        SetupPruneEmptyKeys("SOFTWARE\\Kestralon\\Name Registration\\Services");
        SetupPruneEmptyKeys("SOFTWARE\\Kestralon\\Name Registration\\Types");
    }
    if (!ok)
        plat::MessageBox("Kestralon Database Server Service is not fully\nuninstalled from the Service Control "
                         "Manager.\n\n",
                         "SCM or Registry error", plat::kMbOk);
    return ok;
}

int SetupRegisterServer(const std::string &sExecutable, int bInstall, int bStart, int iEdition,
                        const std::string &sSourceFolder)
{
    // Unlike SetupUninstallService, this shows no closing box and leaves the name registration
    // keys alone.
    if (!bInstall)
        return SetupDeleteService() && SetupDeleteEventSource();
    struct stat st;
    if (::stat(sExecutable.c_str(), &st) != 0) {
        SetupShowError(iEdition == 1 ? "Specified server exectuable does not exist.  Contact Kestralon technical "
                                       "support.\n\nError Code 10"
                                     : "Specified service exectuable does not exist.  Contact Kestralon technical "
                                       "support.\n\nError Code 10");
        return 0;
    }
    if (iEdition == 1)
        return 0; // the Windows 9x server library has no Linux build
    // The || chain fixes the order and stops at the first 0, whose function has already shown its
    // box.
    if (!SetupWriteConfigDefaults(0) || !SetupCreateService(sExecutable, bStart) ||
        !SetupRegisterEventSource(sExecutable))
        return 0;
    // Imported once, here, after the defaults, and waited for: the file's
    // values then win over the defaults whatever the timing.
    std::string sReg = sSourceFolder;
    // /media/cd and /media/cd/ both give /media/cd/JEX_CFG.Reg. An empty folder leaves the bare
    // name, looked up in the current directory.
    if (!sReg.empty() && sReg.back() != '/')
        sReg += '/';
    sReg += SETUP_REG_FILE_NAME;
    // The file is optional: if stat does not find it, the install goes on without it.
    if (::stat(sReg.c_str(), &st) == 0 && SetupImportRegFile(sReg) != 0) {
        SetupShowError("Error adding value to configuration registry key.  Report error to Kestralon Technical "
                       "Support.\n\nError Code 40");
        return 0;
    }
    // Comes last, so the entry, the event source and the imported values are in place when the
    // server starts.
    if (bStart && !SetupStartService())
        return 0; // the whole install is rolled back by the flow
    return 1;
}
