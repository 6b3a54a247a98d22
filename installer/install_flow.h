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
    // The installer's own dialogs are up (an install with a user interface):
    // the flow ends with the closing information.
    bool bInstallerDialogs = false;
    // What the information page shows.
    std::string sInfoTitle, sInfoText;
};

// The wizard pages.
inline constexpr int SETUP_PAGE_STARTUP = 131;  // answer in iStartup
inline constexpr int SETUP_PAGE_OEM = 132;      // sOemName
inline constexpr int SETUP_PAGE_ANSI = 133;     // sAnsiName
inline constexpr int SETUP_PAGE_PROTOCOL = 134; // iProtocol (Windows 9x server only)
inline constexpr int SETUP_PAGE_INFO = 135;     // shows sInfoTitle and sInfoText
// What a page answers.
inline constexpr int SETUP_PAGE_NEXT = 1;
inline constexpr int SETUP_PAGE_CANCELLED = 0;
inline constexpr int SETUP_PAGE_BACK = -1;

// Shows a page and returns its answer; a cancelled page has cleared its
// answer. Without a page function (no display, quiet mode) every page that
// asks for an answer counts as cancelled.
using SETUP_PAGE_FUNCTION = std::function<int(int iPage, SETUP_INSTALL_STATE &st)>;
void SetupSetPageFunction(SETUP_PAGE_FUNCTION fn);

// Display name of a three-letter language abbreviation (any case); an
// unknown one is given back unchanged.
std::string SetupLanguageDisplayName(const std::string &sAbbreviation);

// False when the answer file says the install runs without a user
// interface ("UILevel" beginning with "2").
bool SetupInteractive(const std::string &sAnswerFile);

// The texts of the closing information.
extern const char SETUP_NTFS_NOTICE[];
extern const char SETUP_DEVELOPER_ZONE[];

// The entries of a character-set file's directory that are in use, in
// directory order (for the ANSI and OEM pages); false when it cannot be read.
bool SetupListAnsiNames(const std::string &sAnsiChr, std::vector<std::string> *pNames);
bool SetupListOemNames(const std::string &sOemTab, std::vector<std::string> *pNames);

bool SetupRunInstall(SETUP_INSTALL_STATE &st);
// The export's body: target folder with and without its '/', the server
// type in and out (1 = the service) and the start flag out; with
// bInstallerDialogs the flow ends with the closing information.
bool SetupInstallService(const std::string &sTargetSlash, const std::string &sTarget, int *piServerType,
                         int *piStartFlag, bool bInstallerDialogs = false);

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
