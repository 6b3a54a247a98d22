// The install flow of the install library: the answers from the answer file
// (or the wizard pages for what it lacks), the collation stamping, the
// registration, and, when any step fails, the undoing of the steps before
// it, so that a failed install leaves the machine as it found it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "platform/registry.h"

// Install state for one InstallService call.
struct SETUP_INSTALL_STATE {
    std::string sTarget;        // ends in '/'
    std::string sServerFile, sAnsiChr, sOemTab, sAnswerFile, sSourceDir;
    int iStartup = 1;           // automatic 1 / manual 0
    std::string sAnsiName;      // up to 10 characters, or "<default>"
    std::string sOemName = "USA";
    int iProtocol = 9876;       // 9x server only
    bool bService = true;
    bool bHasOem = false;
    bool bAnsiPending = true, bOemPending = true;
};

// The wizard pages; each returns the page's answer. A page that is not
// available (no display, quiet mode) answers as if cancelled. iPage 131
// startup (answer in iStartup), 133 ANSI (sAnsiName), 132 OEM (sOemName).
// Returns 1 Next, 0 cancelled, -1 Back.
using SETUP_PAGE_FUNCTION = std::function<int(int iPage, SETUP_INSTALL_STATE &st)>;
void SetupSetPageFunction(SETUP_PAGE_FUNCTION fn);

// The entries of a character-set file's directory that are in use, in
// directory order (for the ANSI and OEM pages); false when it cannot be read.
bool SetupListAnsiNames(const std::string &sAnsiChr, std::vector<std::string> *pNames);
bool SetupListOemNames(const std::string &sOemTab, std::vector<std::string> *pNames);

bool SetupRunInstall(SETUP_INSTALL_STATE &st);
// The export's body: target folder with and without its '/', the server
// type in and out (1 = the service) and the start flag out.
bool SetupInstallService(const std::string &sTargetSlash, const std::string &sTarget, int *piServerType,
                         int *piStartFlag);

// What the install changes, captured before its first change and put back
// when a later step fails.
class SETUP_UNDO {
public:
    void Capture(const std::string &sServerFile);
    // Stops a service the install started, then restores the keys and the
    // executable. True when everything was restored.
    bool Restore();

private:
    struct KEY_SNAPSHOT {
        std::string sPath;
        bool bExisted = false;
        std::vector<plat::RegValueData> values;
        std::vector<std::string> createdParents; // parents missing before, outermost first
    };
    static KEY_SNAPSHOT CaptureKey(const std::string &sPath);
    static bool RestoreKey(const KEY_SNAPSHOT &k);

    bool bCaptured_ = false;
    std::string sServerFile_;
    bool bServerExisted_ = false;
    std::vector<std::uint8_t> aucServer_;
    unsigned uMode_ = 0;
    struct timespec tsMtime_ = {};
    KEY_SNAPSHOT keys_[3]; // the service, its configuration, the event source
};
