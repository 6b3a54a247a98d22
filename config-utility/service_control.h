// Service control of the configuration utility: the state query (a server
// in a console, found through its status pipe, counts as running but is
// neither stopped nor started from here), start and stop with the wait for
// a pending state, and the error boxes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/scm.h"

class StatusPipe;

inline constexpr const char *SVC_START_CAPTION = "&Start Service";
inline constexpr const char *SVC_STOP_CAPTION = "&Stop Service";
inline constexpr const char *SVC_START_HINT = "Start the Kestralon Database Server Service";
inline constexpr const char *SVC_STOP_HINT = "Stop the Kestralon Database Server Service";

// What the waits need from their surroundings: the window program keeps
// painting while it sleeps; tests give a clock of their own.
struct SERVICE_WAIT_HOOKS
{
    std::function<void(std::uint32_t ms)> fnSleep;
    std::function<std::uint64_t()> fnNowMs;
};

// The poll period while a service is pending: a tenth of its wait hint, at
// least 1000 and at most 10000 ms.
std::uint32_t SvcPollPeriod(std::uint32_t ulWaitHint);

// Waits while pstStatus->currentState is ulPending: polls with fnQuery, gives
// up when the checkpoint has not grown for more than the wait hint, or when
// a query fails. pstStatus holds the last status seen.
void SvcWaitWhilePending(std::uint32_t ulPending, plat::ServiceStatus *pstStatus,
                         const std::function<bool(plat::ServiceStatus *)> &fnQuery,
                         const SERVICE_WAIT_HOOKS &stHooks);

// The system's message text for the calling thread's last error.
std::string FormatLastSystemError();
// The error box of the last system error ("Error", error icon); when the
// system has no text, a second box says so.
void ShowLastSystemError();

class ServiceControl
{
public:
    ServiceControl(StatusPipe &pipe, SERVICE_WAIT_HOOKS hooks) : pipe_(pipe), hooks_(std::move(hooks)) {}

    // True when the server runs: the service is running, or its status pipe
    // is open or opens now (then the service button is disabled).
    bool QueryServiceState();
    bool ButtonEnabled() const { return bButtonEnabled_; }
    // Starts the service and waits; true when it runs.
    bool StartServerService();
    // 1 stopped, 4 still running, 0 failed.
    int StopServerServiceAndWait();

private:
    void ShowQueryError();

    StatusPipe &pipe_;
    SERVICE_WAIT_HOOKS hooks_;
    bool bButtonEnabled_ = true;
    // The query runs every second; a failure that goes on (no service
    // installed) is shown once, not once a second.
    std::uint32_t ulShownQueryError_ = 0;
};
