// The exports of the install library, called by the installer host and the
// custom-action library.
#include "installer/answer_file.h"
#include "installer/install_flow.h"
#include "installer/service_setup.h"
#ifdef JEX_SETUP_PAGES
#include "installer/setup_pages.h"
#endif

#define SETUP_EXPORT extern "C" __attribute__((visibility("default")))

SETUP_EXPORT std::uint32_t AfterCostFinalize(MSIHANDLE hSession)
{
#ifdef JEX_SETUP_PAGES
    // Its question whether to stop a running server is for a person to see.
    std::string sUi;
    SETUP_WIZARD boxes(SetupGetProperty(hSession, "UILevel", &sUi) && !sUi.empty() && sUi[0] != '2' &&
                       SetupIsServiceRunning(0));
#endif
    return SetupAfterCostFinalize(hSession);
}
SETUP_EXPORT std::uint32_t AfterInstallFinalize(MSIHANDLE hSession) { return SetupAfterInstallFinalize(hSession); }

SETUP_EXPORT int StopService(int bSkip, int bMessage) { return bSkip ? 0 : SetupStopService(0, bMessage); }

SETUP_EXPORT int IsServiceRunning(int, int bMessage, int *piRunning)
{
    if (piRunning)
        *piRunning = SetupIsServiceRunning(bMessage);
    return 0;
}

SETUP_EXPORT void UninstallService() { SetupUninstallService(); }
SETUP_EXPORT int UninstInitialize(int, int, int)
{
    SetupUninstallService();
    return 0;
}
SETUP_EXPORT int UninstUnInitialize(int, int, int) { return 0; }

SETUP_EXPORT int SetExistingValues(const char *a, const char *b, const char *ansi, const char *oem, const char *e)
{
    return SetupSetExistingValues(a, b, ansi, oem, e) ? 1 : 0;
}

SETUP_EXPORT unsigned char InstallService(const char *pszTargetSlash, const char *, const char *pszTarget, void *,
                                          int *piServerType, int *piStartFlag)
{
    std::string sTarget = pszTargetSlash ? pszTargetSlash : "";
    if (sTarget.empty() || sTarget.back() != '/')
        sTarget += '/';
    bool bDialogs = false;
#ifdef JEX_SETUP_PAGES
    // Missing answers are asked on the wizard pages when Setup runs with a
    // user interface; the owner window of the platform's installer has no
    // counterpart here, so the wizard stands for it.
    SETUP_WIZARD wizard(SetupInteractive(sTarget + SETUP_ANSWER_FILE));
    bDialogs = wizard.Active();
#endif
    return SetupInstallService(sTarget, pszTarget ? pszTarget : "", piServerType, piStartFlag, bDialogs) ? 1 : 0;
}
