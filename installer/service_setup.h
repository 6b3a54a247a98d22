// Registration of the server with the service manager and the registry:
// the service entry, the event-log source, the configuration defaults, the
// optional registry file of the installation source, start, stop, query and
// removal. Functions return 1 on success and 0 after their message box.
#pragma once
#include <cstdint>
#include <string>

#include "platform/scm.h"

inline constexpr char SETUP_SERVICE_NAME[] = "Kestralon";
inline constexpr char SETUP_SERVICE_DISPLAY_NAME[] = "Kestralon Database Server";
inline constexpr char SETUP_EVENTLOG_APPLICATION_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr char SETUP_EVENT_SOURCE_KEY[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kestralon";
inline constexpr char SETUP_SERVICE_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\Kestralon";
inline constexpr char SETUP_REG_FILE_NAME[] = "JEX_CFG.Reg";
// Connections the installation is set up for.
inline constexpr std::uint32_t SETUP_INSTALL_CONNECTIONS = 20;

// bInstall 0 removes; 1 registers. uEdition 1 = the Windows 9x server
// library (not built on Linux: refused).
int SetupRegisterServer(const std::string &sExecutable, int bInstall, int bStart, int iEdition,
                        const std::string &sSourceFolder);
int SetupWriteConfigDefaults(int b9x);
int SetupCreateService(const std::string &sExecutable, int bStart);
int SetupRegisterEventSource(const std::string &sExecutable);
int SetupStartService();
int SetupStopService(plat::ScHandle hService, int bMessage);
int SetupDeleteService();
int SetupDeleteEventSource();
int SetupIsServiceRunning(int bMessage);
// Removes the service and the event source; the "not fully uninstalled"
// box on failure.
int SetupUninstallService();

// Imports a registry export file ("[HKEY_LOCAL_MACHINE\...]" sections with
// "NAME"=dword:.. and "NAME"="text" lines) into the store. Only keys below
// the service's own key are accepted, so the file cannot change anything
// else. 0 or the first failure's number.
std::uint32_t SetupImportRegFile(const std::string &sPath);

// Deletes empty keys from sKeyPath upwards (a key with no value and no
// subkey that the removal left behind).
void SetupPruneEmptyKeys(std::string sKeyPath);
// Deletes the key when it has no value and no subkey; true when deleted.
bool SetupDeleteKeyIfEmpty(const std::string &sKeyPath);
