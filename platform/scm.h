// Service control manager.
//
// Services are registry keys under SYSTEM\CurrentControlSet\Services\<name>
// (ImagePath, Start, Type, DisplayName). StartService spawns ImagePath
// detached with JEX_SCM_SERVICE=<name> in its environment and the start
// parameters in $JEX_RUN/<name>.args. The service's dispatcher serves
// controls on the Unix socket $JEX_RUN/<name>.ctl and publishes its status
// in $JEX_RUN/<name>.status ($JEX_RUN defaults to /run/kestralon). Without
// JEX_SCM_SERVICE the dispatcher fails with 1063, as a process that was not
// started by the manager does.
//
// Functions returning bool set the last error (lasterror.h) on failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Service types and start types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// States.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Controls.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Controls accepted.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;

struct ServiceStatus {
    std::uint32_t serviceType = kServiceWin32OwnProcess;
    std::uint32_t currentState = kServiceStopped;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

// ---- server side ------------------------------------------------------------

using ServiceMainFunction = void (*)(int argc, char **argv);
using ServiceControlHandler = void (*)(std::uint32_t control);

struct ServiceTableEntry {
    const char *serviceName;
    ServiceMainFunction serviceMain;
};

// Runs the service: starts serviceMain on a thread of its own with the start
// parameters (argv[0] = the service name) and serves controls on the calling
// thread until the service reports STOPPED and its main function returned.
// Fails with 1063 when the process was not started by the manager. Only the
// first table entry is served (own-process services).
bool StartServiceCtrlDispatcher(const ServiceTableEntry *table);

using ServiceStatusHandle = std::uintptr_t;
// 0 on failure (no dispatcher running for that name: 1063).
ServiceStatusHandle RegisterServiceCtrlHandler(const char *serviceName, ServiceControlHandler handler);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status);

// ---- manager side -----------------------------------------------------------

using ScHandle = std::uintptr_t; // 0 = none

ScHandle OpenSCManager();
// Fails with 1073 when the service exists.
ScHandle CreateService(ScHandle manager, const std::string &name, const std::string &displayName,
                       std::uint32_t startType, const std::string &imagePath);
// Fails with 1060 when the service does not exist.
ScHandle OpenService(ScHandle manager, const std::string &name);
// Spawns the service and waits (at most 30 s) until its dispatcher answers;
// 1056 when it is running already, 1058 when disabled, 1053 when it never
// answered.
bool StartService(ScHandle service, const std::vector<std::string> &args);
// Sends a control and returns the status after the handler ran. 1062 when
// the service is not running, 1061 when it does not accept the control now.
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus *status);
bool QueryServiceStatus(ScHandle service, ServiceStatus *status);
// Changes what is given (empty text / 0xFFFFFFFF start type = unchanged).
bool ChangeServiceConfig(ScHandle service, std::uint32_t startType, const std::string &imagePath,
                         const std::string &displayName);
// Removes the registry key; 1072 when it is gone already.
bool DeleteService(ScHandle service);
bool CloseServiceHandle(ScHandle handle);

// Process id of a running service's process, 0 when none (tests).
int ServiceProcessId(const std::string &name);

} // namespace plat
