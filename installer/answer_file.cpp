/*
 * Prepares the target folder and writes the installer's properties to the answer file there, which
 * the deferred InstallService action later reads. SetupAfterCostFinalize drives this: it checks
 * the path, creates the folders, copies the properties and then calls SetupOfferStopAndRecordOld,
 * which may stop a running server and records the collation names found in an existing server
 * file. On the deferred side, SetupSetExistingValues takes such names and keeps them in the one
 * structure that SetupOldValues returns.
 */
#include "installer/answer_file.h"

#include "installer/service_setup.h"
#include "installer/stamp.h"
#include "platform/ini.h"
#include "platform/msgbox.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>

// The local static is created on first use and shared by all callers, so a reference stays valid
// between calls.
SETUP_OLD_VALUES &SetupOldValues()
{
    static SETUP_OLD_VALUES st;
    return st;
}

bool SetupSetExistingValues(const char *psz1, const char *psz2, const char *pszAnsi, const char *pszOem,
                       const char *psz5)
{
    // A null pointer becomes an empty string and longer text is cut: with a limit of 11,
    // "ANSI_ASCII12" becomes "ANSI_ASCII1".
    auto cut = [](const char *p, std::size_t n) { return p ? std::string(p).substr(0, n) : std::string(); };
    SETUP_OLD_VALUES &st = SetupOldValues();
    // Set even when all five texts are empty; the call itself switches the old values on.
    st.bUseOld = true;
    st.sReserved1 = cut(psz1, 11);
    st.sReserved2 = cut(psz2, 6);
    st.sAnsi = cut(pszAnsi, 11);
    st.sOem = cut(pszOem, 9);
    st.sReserved5 = cut(psz5, 36);
    return true;
}

// An empty property is a success here, so callers that need a value must test for it themselves.
bool SetupGetProperty(MSIHANDLE hSession, const char *pszName, std::string *psValue)
{
    char buf[260];
    std::uint32_t ulSize = sizeof buf;
    if (MsiGetPropertyA(hSession, pszName, buf, &ulSize) != MSI_ERROR_SUCCESS)
        return false;
    psValue->assign(buf, ulSize);
    return true;
}

int SetupMakeDirectories(const std::string &sPath)
{
    // Linux paths have no drive letter: the walk starts below "/".
    std::size_t pos = 0;
    while (pos < sPath.size()) {
        // Searching from pos + 1 steps over the slash just handled. "/opt/jex/" gives "/opt",
        // "/opt/jex" and finally the whole path, which exists by then.
        std::size_t next = sPath.find('/', pos + 1);
        std::string part = sPath.substr(0, next == std::string::npos ? sPath.size() : next);
        pos = next == std::string::npos ? sPath.size() : next;
        if (part.empty() || part == "/")
            continue;
        struct stat st;
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return 0; // a file in the way
            continue;
        }
        // EEXIST is accepted because another process may create the folder between stat and mkdir.
        // Folders already made stay when a later one fails.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return 0;
    }
    return 1;
}

std::uint32_t SetupOfferStopAndRecordOld(MSIHANDLE, const std::string &sTarget, bool bQuiet,
                                         const std::string &sAnswerFile, bool b9x)
{
    if (!b9x && SetupIsServiceRunning(0)) {
        // A quiet run counts as "no", so the server is left running.
        int answer = bQuiet ? plat::kIdNo
                            : plat::MessageBox("The Kestralon Database Server is running.\n\nDo you wish to stop it now?",
                                               "Stop Service", plat::kMbYesNo | plat::kMbIconWarning);
        if (answer == plat::kIdYes && SetupStopService(0, 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    bool bHasOem = false;
    std::string sOem, sAnsi;
    // The flag decides whether InstallService calls SetExistingValues, so failing to write it
    // fails the action.
    if (SetupReadOldOemName(sTarget + SETUP_SERVER_FILE, true, &bHasOem, &sOem, &sAnsi)) {
        if (!plat::WritePrivateProfileString("Install_Action", "OldValuseExist", "1", sAnswerFile))
            return MSI_ERROR_INSTALL_FAILURE;
        plat::WritePrivateProfileString("OldValues", "OldANSILanguage", sAnsi, sAnswerFile);
        if (bHasOem)
            plat::WritePrivateProfileString("OldValues", "OldOEMLanguage", sOem, sAnswerFile);
    } else if (!plat::WritePrivateProfileString("Install_Action", "OldValuseExist", "0", sAnswerFile)) {
        return MSI_ERROR_INSTALL_FAILURE;
    }
    return MSI_ERROR_SUCCESS;
}

std::uint32_t SetupAfterCostFinalize(MSIHANDLE hSession)
{
    std::string sTarget;
    if (!SetupGetProperty(hSession, "KESTRALON_TARGETDIR", &sTarget) || sTarget.empty())
        return MSI_ERROR_INSTALL_FAILURE;
    if (sTarget.back() != '/')
        sTarget += '/';
    // Network-style paths are refused before any folder is created.
    if (sTarget.rfind("\\\\", 0) == 0 || sTarget.rfind("//", 0) == 0 || !SetupMakeDirectories(sTarget))
        return MSI_ERROR_INSTALL_FAILURE;
    const std::string sAnswer = sTarget + SETUP_ANSWER_FILE;
    struct Key {
        const char *section, *key, *property;
    };
    static const Key kKeys[] = {
        {"Install_Action", "UILevel", "UILevel"},
        {"Install_Action", "International", "JEX_INST_INTERNATIONAL"},
        {"Install_Action", "ServerType", "JEX_SERVER_TYPE"},
        {"Install_Action", "ProductName", "ProductName"},
        {"Install_Action", "OriginalDatabase", "OriginalDatabase"},
        {"Install_Action", "SourceDir", "INST_SRC_DIR"},
        {"Silent_Install", "OEM_LANGUAGE", "OEM_LANGUAGE"},
        {"Silent_Install", "AUTOMATIC_STARTUP", "AUTOMATIC_STARTUP"},
        {"Silent_Install", "ANSI_LANGUAGE", "ANSI_LANGUAGE"},
        {"Silent_Install", "NEW_ANSI", "NEW_ANSI"},
        {"Silent_Install", "USE_IP", "USE_IP"},
    };
    plat::WritePrivateProfileString("Silent_Install", "APPLICATION_PATH", sTarget, sAnswer);
    std::string sUiLevel, sServerType;
    for (const Key &k : kKeys) {
        std::string v;
        bool bRead = SetupGetProperty(hSession, k.property, &v);
        // Empty properties are left out so that the reader's defaults apply. UILevel is written
        // even when empty, because InstallService takes its absence as a missing file.
        if (!bRead || (v.empty() && std::string(k.key) != "UILevel"))
            continue;
        plat::WritePrivateProfileString(k.section, k.key, v, sAnswer);
        if (std::string(k.key) == "UILevel")
            sUiLevel = v;
        if (std::string(k.key) == "ServerType")
            sServerType = v;
    }
    bool bQuiet = !sUiLevel.empty() && sUiLevel[0] == '2';
    return SetupOfferStopAndRecordOld(hSession, sTarget, bQuiet, sAnswer, sServerType == "3");
}

std::uint32_t SetupAfterInstallFinalize(MSIHANDLE) { return MSI_ERROR_SUCCESS; }
