/*
 * Runs a server install from a target folder to a stamped and registered service.
 * SetupInstallService builds one SETUP_INSTALL_STATE, and SetupRunInstall fills it from the answer
 * file, from old values or through ShowPage, which hands the same state to the installed page
 * function. Up to the last answer nothing is changed, so leaving early needs no undo. After that
 * SETUP_UNDO captures the executable and three registry keys, and a failed stamping or
 * registration restores them before the error is shown. The page function must be set beforehand,
 * since the flow looks it up for each page it shows.
 */
#include "installer/install_flow.h"

#include "installer/answer_file.h"
#include "installer/config_values.h"
#include "installer/service_setup.h"
#include "installer/stamp.h"
#include "platform/ini.h"
#include "platform/msgbox.h"
#include "platform/scm.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

SETUP_PAGE_FUNCTION &PageFunction()
{
    // Being local, the object is constructed on first use, so the setter works even when called
    // during the static initialisation of another file.
    static SETUP_PAGE_FUNCTION fn;
    return fn;
}

int ShowPage(int iPage, SETUP_INSTALL_STATE &st)
{
    SETUP_PAGE_FUNCTION &fn = PageFunction();
    // Calling an empty std::function would throw, so the case without a wizard is answered here.
    if (!fn) {
        // No wizard here: a page that asks is cancelled and its answer
        // cleared; the information page is left out.
        if (iPage == SETUP_PAGE_INFO)
            return SETUP_PAGE_NEXT;
        // The ANSI and OEM steps of the flow recognise a cancel by the empty name, not by the
        // return value, so the clearing is what ends the install.
        if (iPage == SETUP_PAGE_ANSI) st.sAnsiName.clear();
        if (iPage == SETUP_PAGE_OEM) st.sOemName.clear();
        if (iPage == SETUP_PAGE_STARTUP) st.iStartup = -1;
        if (iPage == SETUP_PAGE_PROTOCOL) st.iProtocol = 9876;
        return SETUP_PAGE_CANCELLED;
    }
    return fn(iPage, st);
}

// Ends in a tab because the web address is appended directly behind it.
const char kWarning[] =
    "Microsoft continuously updates its network operating systems.\nIt is important to keep your file server "
    "updated with the\nlatest patches.\n\nFor additional information concerning operating systems and\nother "
    "known issues with the Kestralon Database Server, visit\nthe Kestralon Developer Zone Web site.\n\n\t";

// Common tail of both error boxes; the caller puts the sentence naming the failed step in front.
const char kNotComplete[] = "Setup is not complete.  Kestralon Database Server is not fully installed.\n\nYou must "
                            "run the Setup program at a later time to complete the installation.\n\n";

std::string Profile(const SETUP_INSTALL_STATE &st, const char *section, const char *key, const char *def,
                    std::uint32_t maxLen)
{
    char buf[261];
    // The size passed counts the terminating NUL: maxLen 10 gives 11 bytes, room for 10
    // characters. The minimum keeps a large maxLen within buf.
    plat::GetPrivateProfileString(section, key, def, buf, std::min<std::uint32_t>(maxLen + 1, sizeof buf),
                                  st.sAnswerFile);
    return buf;
}

// Reads the directory, entries records of size bytes from offset 0, in one piece and appends the
// used names to *pNames. Names already in the vector stay, and on failure nothing is added.
bool ListNames(const std::string &sPath, int iFlags, std::size_t entries, std::size_t size, bool bAnsi,
               std::vector<std::string> *pNames)
{
    // Opened as the stamping opens it, so the page fails where it would.
    int fd = SetupOpenExclusive(sPath, iFlags);
    if (fd < 0)
        return false;
    std::vector<std::uint8_t> dir(entries * size);
    std::size_t done = 0;
    // pread may deliver less than asked, so reading goes on from done. End of file or an error
    // leaves the loop early, and the length check after the close turns that into a failure.
    while (done < dir.size()) {
        ssize_t n = ::pread(fd, dir.data() + done, dir.size() - done, off_t(done));
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    ::close(fd);
    if (done < dir.size())
        return false;
    for (std::size_t i = 0; i < entries; ++i) {
        if (bAnsi) {
            ANSI_CHR_ENTRY e;
            SetupDecodeAnsiEntry(dir.data() + i * size, &e);
            // Slots not marked 1 are skipped, so a position in *pNames is not a slot number in the
            // file.
            if (e.ucUsed == 1) pNames->push_back(e.acName);
        } else {
            OEMTAB_CHR_ENTRY e;
            SetupDecodeOemEntry(dir.data() + i * size, &e);
            if (e.ucUsed == 1) pNames->push_back(e.acName);
        }
    }
    return true;
}

} // namespace

// A const array at namespace scope is normally private to its file; the extern declaration in the
// header is what lets other files link to it.
const char SETUP_NTFS_NOTICE[] =
    "When using NTFS with Windows NT/2000/2003, it is possible to receive 6610, 9029 and/or 7013 errors in either "
    "the Kestralon Database Server error log or from the client application. The 9029 and 7013 errors will be "
    "reported in the Kestralon Database Server error log, jex_err.dbf, along with a corresponding Windows "
    "NT/2000/2003 error 5 (access denied error).\r\n\r\nThere are two possible solutions to this issue. The "
    "recommended solution is to configure the SYSTEM group's permissions and security attributes as FULL CONTROL "
    "for the configured semaphore connection file path share as well as any shares where the Kestralon Database "
    "Server will access data files. This will provide full access to all files in the share for all services, "
    "including the Kestralon Database Server service.\r\n\r\nAn alternative solution for resolving this issue is "
    "to create a new user from within the User Manager for Domains. This user can be given any name. Make sure "
    "that this new user account has FULL CONTROL access to the configured semaphore connection file path share as "
    "well as any share where the Kestralon Database Server will access data files. Then change the Kestralon "
    "Database Server service startup properties (from within the Service Control Manager) so the Kestralon "
    "Database Server NT/2000/2003 service will log on as this new user.\r\n\r\nNOTE: To determine if the a "
    "physical hard drive is formatted with NTFS, run the Windows NT/2000/2003 Disk Administrator. The physical "
    "hard drive will state its formatting structure directly above the available storage space.";
const char SETUP_DEVELOPER_ZONE[] = "https://devzone.kestralon.com/";

// Replaces the function for the whole process. Passing an empty one brings back the behaviour
// without a wizard.
void SetupSetPageFunction(SETUP_PAGE_FUNCTION fn) { PageFunction() = std::move(fn); }

bool SetupListAnsiNames(const std::string &sAnsiChr, std::vector<std::string> *pNames)
{
    // O_RDWR asks for write access although the listing itself only reads.
    return ListNames(sAnsiChr, O_RDWR, ANSI_CHR_ENTRIES, ANSI_CHR_ENTRY_SIZE, true, pNames);
}

bool SetupListOemNames(const std::string &sOemTab, std::vector<std::string> *pNames)
{
    return ListNames(sOemTab, O_RDONLY, OEMTAB_CHR_ENTRIES, OEMTAB_CHR_ENTRY_SIZE, false, pNames);
}

std::string SetupLanguageDisplayName(const std::string &sAbbreviation)
{
    static const char *const kNames[][2] = {
        {"FRC", "French (Canadian)"},      {"FRS", "French (Swiss)"},         {"DAN", "Danish"},
        {"CSY", "Czech"},                  {"DEU", "German"},                 {"HUN", "Hungarian"},
        {"DES", "German (Swiss)"},         {"ISL", "Icelandic"},              {"DEA", "German (Austrian)"},
        {"ITA", "Italian"},                {"ELL", "Greek"},                  {"ITS", "Italian (Swiss)"},
        {"ENA", "English (Australia)"},    {"NLB", "Dutch (Belgian)"},        {"ENC", "English (Canada)"},
        {"NLD", "Dutch"},                  {"ENG", "English (U.K.)"},         {"NON", "Norwegian (Nynorsk)"},
        {"ENI", "English (Irish)"},        {"NOR", "Norwegian (Bokmal)"},     {"ENU", "English (U.S.)"},
        {"PLK", "Polish"},                 {"ENZ", "English (New Zealand)"},  {"PTB", "Portuguese (Brazilian)"},
        {"ESM", "Spanish (Mexican)"},      {"TRK", "Turkish"},                {"FRB", "French (Belgian)"},
        {"PTG", "Portuguese"},             {"ESN", "Modern Spanish"},         {"RUS", "Russian"},
        {"ESP", "Castilian Spanish"},      {"SKY", "Slovak"},                 {"FIN", "Finnish"},
        {"SVC", "Swedish"},                {"FRA", "French"},
    };
    std::string sUpper = sAbbreviation;
    // toupper is undefined for negative values other than EOF, hence the cast for characters above
    // 127. "deu" becomes "DEU" and finds "German".
    for (char &c : sUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const auto &n : kNames)
        if (sUpper == n[0])
            return n[1];
    // Gives back the argument and not the upper-case copy, so "xyz" stays "xyz".
    return sAbbreviation;
}

bool SetupInteractive(const std::string &sAnswerFile)
{
    char buf[8];
    plat::GetPrivateProfileString("Install_Action", "UILevel", "", buf, sizeof buf, sAnswerFile);
    // Only the first character counts. A missing key leaves buf empty, which reads as interactive,
    // as does "5".
    return buf[0] != '2';
}

// ---- undo --------------------------------------------------------------------

SETUP_UNDO::KEY_SNAPSHOT SETUP_UNDO::CaptureKey(const std::string &sPath)
{
    // For an existing key only its own values are saved, not its subkeys; that is why the
    // configuration subkey gets a snapshot of its own.
    KEY_SNAPSHOT k;
    k.sPath = sPath;
    plat::RegKey key = 0;
    if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, sPath, 0, plat::kKeyRead, &key) == 0) {
        k.bExisted = true;
        plat::RegReadValues(key, &k.values);
        plat::RegCloseKey(key);
        return k;
    }
    // Climbs from the missing key to the nearest ancestor that exists. For A\B\C\D with only A
    // present, it records A\B and A\B\C and stops at A. Inserting at the front keeps the outermost
    // first.
    for (std::string p = sPath;;) {
        std::size_t cut = p.rfind('\\');
        if (cut == std::string::npos)
            break;
        p = p.substr(0, cut);
        if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, p, 0, plat::kKeyRead, &key) == 0) {
            plat::RegCloseKey(key);
            break;
        }
        k.createdParents.insert(k.createdParents.begin(), p);
    }
    return k;
}

// A key that was absent is deleted with its whole subtree; one that existed gets its old values
// back, while its subkeys are left alone.
bool SETUP_UNDO::RestoreKey(const KEY_SNAPSHOT &k)
{
    if (!k.bExisted) {
        plat::RegKey key = 0;
        if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, k.sPath, 0, plat::kKeyRead, &key) != 0)
            return true;
        plat::RegCloseKey(key);
        // Remove what the install created, deepest first, then the parents
        // that are left empty.
        std::vector<std::string> stack{k.sPath};
        std::vector<std::string> order;
        // Collects the subtree with each parent ahead of its children, so walking order backwards
        // deletes children first. A key K with subkeys X and Y gives K, Y, X and is deleted as X,
        // Y, K.
        while (!stack.empty()) {
            std::string p = stack.back();
            stack.pop_back();
            order.push_back(p);
            if (plat::RegOpenKeyEx(plat::kHkeyLocalMachine, p, 0, plat::kKeyRead, &key) != 0)
                continue;
            // Nothing is deleted during the enumeration, since a removal would shift the indexes
            // and make i skip a subkey.
            for (std::uint32_t i = 0;; ++i) {
                char name[256];
                // Set anew on each round because the call overwrites it with the length of the
                // name found.
                std::uint32_t len = sizeof name;
                if (plat::RegEnumKeyEx(key, i, name, &len) != 0)
                    break;
                stack.push_back(p + "\\" + name);
            }
            plat::RegCloseKey(key);
        }
        bool ok = true;
        // The deletion stands left of && ok, so one failure does not keep the remaining keys from
        // being tried.
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            ok = plat::RegDeleteKey(plat::kHkeyLocalMachine, *it) == 0 && ok;
        // Only the parents the install created, and only when empty.
        for (auto it = k.createdParents.rbegin(); it != k.createdParents.rend(); ++it)
            SetupDeleteKeyIfEmpty(*it);
        return ok;
    }
    plat::RegKey key = 0;
    // Opens the key, or creates it again if it has gone since the capture.
    if (plat::RegCreateKeyEx(plat::kHkeyLocalMachine, k.sPath, 0, plat::kKeyAllAccess, &key, nullptr) != 0)
        return false;
    bool ok = plat::RegReplaceValues(key, k.values) == 0;
    plat::RegCloseKey(key);
    return ok;
}

void SETUP_UNDO::Capture(const std::string &sServerFile)
{
    bCaptured_ = true;
    sServerFile_ = sServerFile;
    struct stat st;
    bServerExisted_ = ::stat(sServerFile.c_str(), &st) == 0;
    if (bServerExisted_) {
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky:
        // 0100755 becomes 0755.
        uMode_ = st.st_mode & 07777;
        tsMtime_ = st.st_mtim;
        aucServer_.resize(std::size_t(st.st_size));
        std::ifstream in(sServerFile, std::ios::binary);
        if (!in.read(reinterpret_cast<char *>(aucServer_.data()), std::streamsize(aucServer_.size())))
            aucServer_.clear();
    }
    // Restore relies on these positions: 0 for the service, 1 for its configuration, 2 for the
    // event source.
    keys_[0] = CaptureKey(SETUP_SERVICE_KEY);
    keys_[1] = CaptureKey(CFGV_CONFIGURATION_KEY);
    keys_[2] = CaptureKey(SETUP_EVENT_SOURCE_KEY);
}

bool SETUP_UNDO::Restore()
{
    // Without a capture, or on a second call, there is nothing to put back, and that counts as
    // success.
    if (!bCaptured_)
        return true;
    bool ok = true;
    // With no service key at capture time, a service running now is taken to be this install's. It
    // is stopped first because Linux refuses to open a running executable for writing. A service
    // registered before is left running.
    if (!keys_[0].bExisted && SetupIsServiceRunning(0))
        ok = SetupStopService(0, 1) != 0;
    // The configuration first: it is a subkey of the service's key.
    ok = RestoreKey(keys_[1]) && ok;
    ok = RestoreKey(keys_[0]) && ok;
    ok = RestoreKey(keys_[2]) && ok;
    if (bServerExisted_) {
        // Overwrites the existing file in place instead of replacing it, so its owner and any hard
        // links survive.
        int fd = ::open(sServerFile_.c_str(), O_WRONLY | O_CLOEXEC);
        bool bFile = fd >= 0;
        std::size_t done = 0;
        while (bFile && done < aucServer_.size()) {
            ssize_t n = ::pwrite(fd, aucServer_.data() + done, aucServer_.size() - done, off_t(done));
            bFile = n > 0;
            done += bFile ? std::size_t(n) : 0;
        }
        // UTIME_OMIT leaves the access time as it is; only the modification time is set back.
        const timespec ts[2] = {{0, UTIME_OMIT}, tsMtime_};
        // The truncation cuts off what the install may have added beyond the old length. The time
        // is set after it, because writing and truncating would renew it.
        bFile = bFile && ::ftruncate(fd, off_t(aucServer_.size())) == 0 && ::fsync(fd) == 0 &&
                ::futimens(fd, ts) == 0;
        if (fd >= 0)
            ::close(fd);
        // Comes after the writing, which can clear the setuid and setgid bits.
        bFile = bFile && ::chmod(sServerFile_.c_str(), uMode_) == 0;
        ok = bFile && ok;
    }
    bCaptured_ = false;
    return ok;
}

// ---- flow --------------------------------------------------------------------

bool SetupRunInstall(SETUP_INSTALL_STATE &st)
{
    // The file names are appended as they are, so sTarget must already end in '/'.
    st.sServerFile = st.sTarget + SETUP_SERVER_FILE;
    st.sAnsiChr = st.sTarget + SETUP_ANSI_CHR_FILE;
    st.sOemTab = st.sTarget + SETUP_OEMTAB_CHR_FILE;
    st.sAnswerFile = st.sTarget + SETUP_ANSWER_FILE;
    std::string sOldOem;
    // Also sets bHasOem, which decides whether the OEM step asks at all and whether an OEM name is
    // stamped.
    if (!SetupReadOldOemName(st.sServerFile, false, &st.bHasOem, &sOldOem))
        return false;
    st.sSourceDir = Profile(st, "Install_Action", "SourceDir", "", 259);

    std::string sStartup = Profile(st, "Silent_Install", "AUTOMATIC_STARTUP", "1", 259);
    // A missing key reads as "1" and means automatic. Only a value such as "2" brings up the
    // startup page, with automatic preset.
    bool bStartupPage = sStartup != "0" && sStartup != "1";
    st.iStartup = sStartup == "0" ? 0 : 1;
    const SETUP_OLD_VALUES &old = SetupOldValues();
    if (old.bUseOld) {
        // Old values take precedence: with both pending flags off, the steps below neither read
        // the answer file nor show a page. The cuts match the limits of 10 and 8 characters used
        // there.
        st.sAnsiName = old.sAnsi.substr(0, 10);
        st.sOemName = old.sOem.substr(0, 8);
        st.bAnsiPending = st.bOemPending = false;
    }
    // The pages in order; Back marks the pages in between pending again.
    int iStep = bStartupPage ? SETUP_PAGE_STARTUP : SETUP_PAGE_ANSI;
    while (iStep != 0) {
        int r = 1;
        if (iStep == SETUP_PAGE_STARTUP) {
            r = ShowPage(SETUP_PAGE_STARTUP, st);
            if (r == 0 || st.iStartup < 0)
                return false;
            iStep = SETUP_PAGE_ANSI;
            continue;
        }
        if (iStep == SETUP_PAGE_ANSI) {
            if (st.bAnsiPending) {
                // The default "\x01" stands for a missing key, which keeps it apart from a key
                // that is present but empty. The first brings up the page, the second ends the
                // install at the empty check.
                std::string s = Profile(st, "Silent_Install", "ANSI_LANGUAGE", "\x01", 10);
                if (s == "\x01") {
                    r = ShowPage(SETUP_PAGE_ANSI, st);
                    if (r < 0) {
                        // Back leads to the startup page if there is one, otherwise the ANSI page
                        // is shown again. The answer is still pending, so it is asked anew.
                        iStep = bStartupPage ? SETUP_PAGE_STARTUP : SETUP_PAGE_ANSI;
                        continue;
                    }
                } else {
                    st.sAnsiName = s;
                }
                if (st.sAnsiName.empty())
                    return false;
                st.bAnsiPending = false;
            }
            iStep = SETUP_PAGE_OEM;
            continue;
        }
        if (iStep == SETUP_PAGE_OEM) {
            // Without an OEM name in the executable there is nothing to choose, and the step falls
            // through to the end of the loop.
            if (st.bOemPending && st.bHasOem) {
                std::string s = Profile(st, "Silent_Install", "OEM_LANGUAGE", "\x01", 8);
                if (s == "\x01") {
                    r = ShowPage(SETUP_PAGE_OEM, st);
                    if (r < 0) {
                        st.sOemName = "USA";
                        // If the ANSI answer were not pending again, its step would be passed over
                        // and Back would land on this page once more.
                        st.bAnsiPending = true;
                        iStep = SETUP_PAGE_ANSI;
                        continue;
                    }
                } else {
                    st.sOemName = s;
                }
                if (st.sOemName.empty())
                    return false;
                st.bOemPending = false;
            }
            iStep = 0;
        }
    }

    // From here on every step changes the machine: capture first, and undo
    // on any failure.
    SETUP_UNDO undo;
    undo.Capture(st.sServerFile);
    // An empty OEM name is passed when the executable has none, whatever the default in sOemName
    // says.
    if (!SetupStampServer(st.sServerFile, st.bHasOem ? st.sOemName : std::string(), st.sOemTab, st.sAnsiName,
                          st.sAnsiChr)) {
        // Runs before the message box, so the machine is already restored while the box waits for
        // the user.
        undo.Restore();
        plat::MessageBox(std::string("The JEX NT service registration failed!\n\n") + kNotComplete,
                         "Service stamp error", plat::kMbOk);
        return false;
    }
    if (!SetupRegisterServer(st.sServerFile, 1, st.iStartup, st.bService ? 0 : 1, st.sSourceDir)) {
        // By now the executable has been stamped as well, so this takes back both steps.
        undo.Restore();
        plat::MessageBox(std::string("Adding the service to the SCM and registry failed!\n\n") + kNotComplete,
                         "SCM or Registry error", plat::kMbOk);
        return false;
    }
    if (st.bInstallerDialogs) {
        if (st.bService) {
            st.sInfoTitle = "NTFS Information";
            st.sInfoText = SETUP_NTFS_NOTICE;
            // The answer is ignored: the install is complete, and closing the page cannot cancel
            // it.
            ShowPage(SETUP_PAGE_INFO, st);
        }
        plat::MessageBox(std::string(kWarning) + SETUP_DEVELOPER_ZONE, "Warning", plat::kMbOk | plat::kMbIconWarning);
    }
    return true;
}

bool SetupInstallService(const std::string &sTargetSlash, const std::string &, int *piServerType, int *piStartFlag,
                         bool bInstallerDialogs)
{
    SETUP_INSTALL_STATE st;
    st.bInstallerDialogs = bInstallerDialogs;
    st.sTarget = sTargetSlash;
    if (st.sTarget.empty() || st.sTarget.back() != '/')
        st.sTarget += '/';
    // A caller that passes no server type gets the service.
    st.bService = piServerType == nullptr || *piServerType == 1;
    if (!st.bService)
        return false; // the Windows 9x server library is not part of the Linux build
    bool ok = SetupRunInstall(st);
    if (piStartFlag)
        *piStartFlag = ok && st.iStartup == 1 ? 1 : 0;
    return ok;
}
