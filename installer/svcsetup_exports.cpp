// The exports of the install library, called by the installer host and the
// custom-action library.
#include "installer/answer_file.h"
#include "installer/install_flow.h"
#include "installer/service_setup.h"

#define SETUP_EXPORT extern "C" __attribute__((visibility("default")))

SETUP_EXPORT std::uint32_t AfterCostFinalize(MSIHANDLE hSession) { return SetupAfterCostFinalize(hSession); }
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
    return SetupInstallService(pszTargetSlash ? pszTargetSlash : "", pszTarget ? pszTarget : "", piServerType,
                               piStartFlag)
               ? 1
               : 0;
}
