/*
 * Queries, starts and stops the database service through the service manager and reports failures
 * in message boxes. Each operation opens its own handles; start and stop then share one polling
 * loop, which sleeps and reads the time through the hooks given to the object. Failure reasons
 * travel in the thread's last error, so it must be read before another call can replace it.
 * Between queries the object remembers the button state and the query error last shown.
 */
#include "config-utility/service_control.h"

#include <algorithm>

#include "config-utility/status_display.h"
#include "installer/config_values.h"
#include "platform/errtext.h"
#include "platform/lasterror.h"
#include "platform/msgbox.h"

namespace {

// Closes the handles of one operation however it ends.
struct ScHandles
{
    // Zero means not opened, so the destructor also copes with an Open that got the manager but
    // not the service.
    plat::ScHandle hManager = 0;
    plat::ScHandle hService = 0;
    ~ScHandles()
    {
        if (hService != 0)
            plat::CloseServiceHandle(hService);
        if (hManager != 0)
            plat::CloseServiceHandle(hManager);
    }
    // Call it once per object: a second call would overwrite the handles without closing them.
    bool Open()
    {
        hManager = plat::OpenSCManager();
        if (hManager == 0)
            return false;
        hService = plat::OpenService(hManager, CFGV_SERVICE_NAME);
        return hService != 0;
    }
};

void ShowServiceFailure(const char *pszWhat, std::uint32_t ulCode)
{
    std::string text = std::string("The Kestralon Database Server Service failed to ") + pszWhat +
                       ".  Error code " + std::to_string(ulCode) + " was returned from the service.";
    plat::MessageBox(text, "Error", plat::kMbOk | plat::kMbIconError);
}

} // namespace

std::uint32_t SvcPollPeriod(std::uint32_t ulWaitHint)
{
    // A hint of 25000 gives 2500 ms, 0 is raised to 1000 and 200000 is cut to 10000.
    return std::clamp<std::uint32_t>(ulWaitHint / 10, 1000, 10000);
}

void SvcWaitWhilePending(std::uint32_t ulPending, plat::ServiceStatus *pstStatus,
                         const std::function<bool(plat::ServiceStatus *)> &fnQuery,
                         const SERVICE_WAIT_HOOKS &stHooks)
{
    std::uint64_t ullSince = stHooks.fnNowMs();
    std::uint32_t ulCheckPoint = pstStatus->checkPoint;
    while (pstStatus->currentState == ulPending) {
        stHooks.fnSleep(SvcPollPeriod(pstStatus->waitHint));
        if (!fnQuery(pstStatus))
            break;
        // Progress restarts the clock, so the whole wait may exceed the hint as long as the
        // checkpoint keeps growing. Callers judge the outcome by currentState, not by how the loop
        // ended.
        if (pstStatus->checkPoint > ulCheckPoint) {
            ulCheckPoint = pstStatus->checkPoint;
            ullSince = stHooks.fnNowMs();
        } else if (stHooks.fnNowMs() - ullSince > pstStatus->waitHint) {
            // The error box that follows names the reason, not the last
            // call's success.
            plat::SetLastError(plat::kErrServiceRequestTimeout);
            break;
        }
    }
}

std::string FormatLastSystemError()
{
    return plat::ErrorText(plat::GetLastError());
}

void ShowLastSystemError()
{
    // Fetched before the box opens, since showing it could change the last error.
    std::string text = FormatLastSystemError();
    plat::MessageBox(text, "Error", plat::kMbOk | plat::kMbIconError);
    if (text.empty())
        plat::MessageBox("Could not retrieve error from Operating System.", "Error", plat::kMbOk | plat::kMbIconError);
}

void ServiceControl::ShowQueryError()
{
    std::uint32_t code = plat::GetLastError();
    // Only a repeat of the same code is skipped; a different code gets its own box.
    if (code == ulShownQueryError_)
        return;
    ulShownQueryError_ = code;
    ShowLastSystemError();
}

bool ServiceControl::QueryServiceState()
{
    bButtonEnabled_ = true;
    ScHandles h;
    plat::ServiceStatus st;
    if (!h.Open() || !plat::QueryServiceStatus(h.hService, &st)) {
        // Runs while h still holds its handles, so closing them cannot disturb the last error
        // first.
        ShowQueryError();
        return false;
    }
    // A query that works forgets the shown code, so the same failure is reported again if it comes
    // back.
    ulShownQueryError_ = 0;
    if (st.currentState == plat::kServiceRunning)
        return true;
    // IsOpen is tested first because Open would drop the present connection and its buffered
    // bytes.
    if (pipe_.IsOpen() || pipe_.Open()) {
        bButtonEnabled_ = false;
        return true;
    }
    return false;
}

bool ServiceControl::StartServerService()
{
    ScHandles h;
    plat::ServiceStatus st;
    if (!h.Open() || !plat::StartService(h.hService, {}) || !plat::QueryServiceStatus(h.hService, &st)) {
        ShowLastSystemError();
        return false;
    }
    SvcWaitWhilePending(plat::kServiceStartPending, &st,
                        [&](plat::ServiceStatus *s) { return plat::QueryServiceStatus(h.hService, s); }, hooks_);
    if (st.currentState == plat::kServiceRunning)
        return true;
    if (st.serviceSpecificExitCode != 0)
        ShowServiceFailure("start", st.serviceSpecificExitCode);
    else
        ShowLastSystemError();
    return false;
}

int ServiceControl::StopServerServiceAndWait()
{
    ScHandles h;
    plat::ServiceStatus st;
    // ControlService fills st, so no separate query is needed before the wait, unlike in the
    // start.
    if (!h.Open() || !plat::ControlService(h.hService, plat::kServiceControlStop, &st)) {
        ShowLastSystemError();
        return 0;
    }
    SvcWaitWhilePending(plat::kServiceStopPending, &st,
                        [&](plat::ServiceStatus *s) { return plat::QueryServiceStatus(h.hService, s); }, hooks_);
    if (st.currentState == plat::kServiceStopped)
        return 1;
    if (st.currentState == plat::kServiceRunning)
        return 4;
    if (st.serviceSpecificExitCode != 0)
        ShowServiceFailure("stop", st.serviceSpecificExitCode);
    else
        ShowLastSystemError();
    return 0;
}
