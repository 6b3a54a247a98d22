// The custom-action library: the deferred install, rollback and uninstall
// actions. They read the answer file, load the install library from the
// target folder and call its exports.
#include "installer/msi.h"
#include "platform/dynlib.h"
#include "platform/ini.h"
#include "platform/msgbox.h"

#include <algorithm>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Passed to posix_spawn in StartDetached, so the started program inherits this process's
// environment.
extern char **environ;

// C linkage keeps the names unmangled for lookup by name, and default visibility keeps them
// exported even in a build that hides symbols.
#define ACTION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// String resources.
const char kRes103[] = "Unable to load Kestralon Install Library:\n\n";
const char kRes104[] = "Could not find Install Library export:\n\n";
const char kRes105[] = "The Kestralon Database Server is running.\n\nDo you wish to stop it now?";
const char kRes108[] = "Invalid path for svcsetup.DLL";
const char kRes110[] = "Missing initialization file.\n\n\t";
const char kRes120[] = "Error";
const char kRes122[] = "Stop Service";

const char kLibrary[] = "svcsetup.so";
const char kLegacyLibrary[] = "legacysetup.so";

// An empty value fails just like an unreadable one. The exported actions rely on this: they call
// back() on the target without testing for an empty string.
bool CustomActionData(MSIHANDLE hSession, std::string *psTarget)
{
    char buf[260];
    std::uint32_t ulSize = sizeof buf;
    if (MsiGetPropertyA(hSession, "CustomActionData", buf, &ulSize) != MSI_ERROR_SUCCESS || ulSize == 0)
        return false;
    psTarget->assign(buf, ulSize);
    return true;
}

// The size counts the terminating NUL and is clamped to the local buffer, so 12 yields at most 11
// characters.
std::string Profile(const std::string &file, const char *section, const char *key, const char *def,
                    std::uint32_t size = 260)
{
    char buf[260];
    plat::GetPrivateProfileString(section, key, def, buf, std::min<std::uint32_t>(size, sizeof buf), file);
    return buf;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void ActionReportMissingExport(const char *pszName)
{
    plat::MessageBox(std::string(kRes104) + pszName, kRes120, plat::kMbOk | plat::kMbIconWarning);
}

// Starts a program without waiting for it.
void StartDetached(const std::string &sProgram, const std::string &sFolder)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The directory change happens in the child, so this process keeps its own working folder.
    posix_spawn_file_actions_addchdir_np(&fa, sFolder.c_str());
    char *argv[] = {const_cast<char *>(sProgram.c_str()), nullptr};
    pid_t pid = 0;
    // The result is not looked at: a utility that cannot be started leaves the outcome of the
    // installation unchanged.
    posix_spawn(&pid, sProgram.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
}

using FnIsServiceRunning = int (*)(int, int, int *);
using FnStopService = int (*)(int, int);
using FnSetExistingValues = int (*)(const char *, const char *, const char *, const char *, const char *);
using FnInstallService = unsigned char (*)(const char *, const char *, const char *, void *, int *, int *);
using FnUninstInitialize = int (*)(int, int, int);

} // namespace

// The service is offered a stop first, then the old collation names are handed over, then the
// library's own InstallService runs. Failure returns leave Setup.ini in place, and Rollback
// removes it.
ACTION_EXPORT std::uint32_t InstallService(MSIHANDLE hSession)
{
    std::string sTarget;
    if (!CustomActionData(hSession, &sTarget))
        return MSI_ERROR_INSTALL_FAILURE;
    std::string sTargetSlash = sTarget.back() == '/' ? sTarget : sTarget + '/';
    std::string sTargetBare = sTargetSlash.substr(0, sTargetSlash.size() - 1);
    const std::string sAnswer = sTargetSlash + "Setup.ini";
    // The default "\x01" tells a missing key from an empty one. SetupAfterCostFinalize writes
    // UILevel even when it is empty, so getting the default back means the answer file is missing
    // or unreadable.
    std::string sUi = Profile(sAnswer, "Install_Action", "UILevel", "\x01");
    if (sUi == "\x01") {
        std::string text = kRes110;
        // Keeps the message below 260 characters. The fixed text has 31, so a path of up to 228 is
        // appended and a longer one is left out.
        if (text.size() + sAnswer.size() < 260)
            text += sAnswer;
        plat::MessageBox(text, kRes120, plat::kMbOk);
        return MSI_ERROR_INSTALL_FAILURE;
    }
    const bool bQuiet = !sUi.empty() && sUi[0] == '2';
    std::string sServerType = Profile(sAnswer, "Install_Action", "ServerType", "1");
    std::string sInternational = Profile(sAnswer, "Install_Action", "International", "0");
    std::string sOldExist = Profile(sAnswer, "Install_Action", "OldValuseExist", "0");
    // The registry file of the source folder is imported by the install
    // library itself, once and after the defaults (not here as well).
    const bool b9x = sServerType == "3";
    // ServerType "3" selects the legacy library; every other value takes the normal one.
    std::string sLibrary = sTargetSlash + (b9x ? kLegacyLibrary : kLibrary);
    plat::ModuleHandle hLib = plat::LoadLibrary(sLibrary.c_str());
    if (!hLib) {
        if (!bQuiet)
            plat::MessageBox(kRes103 + sLibrary, kRes120, plat::kMbOk);
        return MSI_ERROR_INSTALL_FAILURE;
    }
    // Frees the library on every return below, so the export pointers must not outlive this
    // function.
    struct Unload {
        plat::ModuleHandle h;
        ~Unload() { plat::FreeLibrary(h); }
    } unload{hLib};
    if (!b9x) {
        auto pfnRunning = reinterpret_cast<FnIsServiceRunning>(plat::GetProcAddress(hLib, "IsServiceRunning"));
        auto pfnStop = reinterpret_cast<FnStopService>(plat::GetProcAddress(hLib, "StopService"));
        // A missing export here costs only the offer to stop the service, and the installation
        // goes on. If both are missing, the message names IsServiceRunning.
        if (!pfnRunning || !pfnStop) {
            if (!bQuiet)
                ActionReportMissingExport(!pfnRunning ? "IsServiceRunning" : "StopService");
        } else {
            int running = 0;
            // The answer comes back through the pointer, not the return value. A quiet
            // installation neither asks nor stops the service.
            pfnRunning(0, 1, &running);
            if (running && !bQuiet &&
                plat::MessageBox(kRes105, kRes122, plat::kMbYesNo | plat::kMbIconWarning) == plat::kIdYes)
                pfnStop(0, 1);
        }
    }
    if (sOldExist == "1") {
        auto pfn = reinterpret_cast<FnSetExistingValues>(plat::GetProcAddress(hLib, "SetExistingValues"));
        // Unlike the service exports, this one is required: without it the recorded names would be
        // lost, so the action fails.
        if (!pfn) {
            if (!bQuiet)
                ActionReportMissingExport("SetExistingValues");
            return MSI_ERROR_INSTALL_FAILURE;
        }
        // Sizes 12 and 10 leave 11 and 9 characters, the lengths SetupSetExistingValues keeps.
        // OldOEMLanguage is written only when an OEM name was found; otherwise "0" is passed.
        std::string sAnsi = Profile(sAnswer, "OldValues", "OldANSILanguage", "0", 12);
        std::string sOem = Profile(sAnswer, "OldValues", "OldOEMLanguage", "0", 10);
        pfn("", "", sAnsi.c_str(), sOem.c_str(), "");
    }
    auto pfnInstall = reinterpret_cast<FnInstallService>(plat::GetProcAddress(hLib, "InstallService"));
    if (!pfnInstall) {
        if (!bQuiet)
            ActionReportMissingExport("InstallService");
        return MSI_ERROR_INSTALL_FAILURE;
    }
    // Any ServerType other than "3" is passed on as 1, so "2" also becomes 1.
    int iServerType = b9x ? 3 : 1, iStart = 0;
    if (!pfnInstall(sTargetSlash.c_str(), "", sTargetBare.c_str(), nullptr, &iServerType, &iStart))
        return MSI_ERROR_INSTALL_FAILURE;
    // The utility needs a display; without one there is nobody to show it to.
    if (!b9x && !bQuiet && sInternational != "1" && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) &&
        Exists(sTargetSlash + "jex_cfg"))
        StartDetached(sTargetSlash + "jex_cfg", sTargetBare);
    ::unlink(sAnswer.c_str());
    return MSI_ERROR_SUCCESS;
}

// Needs no library: it just deletes the answer file that a failed InstallService leaves behind. A
// file already gone is no error.
ACTION_EXPORT std::uint32_t Rollback(MSIHANDLE hSession)
{
    std::string sTarget;
    if (!CustomActionData(hSession, &sTarget))
        return MSI_ERROR_FUNCTION_FAILED;
    if (sTarget.back() != '/')
        sTarget += '/';
    ::unlink((sTarget + "Setup.ini").c_str());
    return MSI_ERROR_SUCCESS;
}

// Returns success on every path, so a missing target, library or export does not make the action
// fail.
ACTION_EXPORT std::uint32_t Uninstall(MSIHANDLE hSession)
{
    std::string sTarget;
    if (!CustomActionData(hSession, &sTarget)) {
        plat::MessageBox(kRes108, kRes120, plat::kMbOk | plat::kMbIconWarning);
        return MSI_ERROR_SUCCESS;
    }
    if (sTarget.back() != '/')
        sTarget += '/';
    if (Exists(sTarget + kLibrary)) {
        plat::ModuleHandle h = plat::LoadLibrary((sTarget + kLibrary).c_str());
        if (h) {
            // The export must be called before FreeLibrary, which ends the validity of its
            // address.
            if (auto pfn = reinterpret_cast<FnUninstInitialize>(plat::GetProcAddress(h, "UninstInitialize")))
                pfn(0, 0, 0);
            plat::FreeLibrary(h);
        }
    }
    ::unlink((sTarget + "Setup.ini").c_str());
    return MSI_ERROR_SUCCESS;
}
