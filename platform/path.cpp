#include "platform/path.h"

#include "platform/ascii_case.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

constexpr std::string_view kDosDevicesKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices";
constexpr std::string_view kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool Fail(ErrorCode e)
{
    SetLastError(e);
    return false;
}

std::string TrimFolder(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string CurrentFolder();

// A relative $JEX_ROOT (as a run from the source folder sets it) is taken
// from the current folder.
std::string JexRoot()
{
    const char *env = std::getenv("JEX_ROOT");
    std::string root = (env && *env) ? env : "/";
    if (root[0] != '/')
        root = CurrentFolder() + "/" + root;
    return TrimFolder(root);
}

std::string Join(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The entry of folder that is name: the exact name when it exists, else
// the one that matches without regard to case (the smallest such name,
// should there be several), else name itself.
std::string MatchComponent(const std::string &folder, const std::string &name)
{
    struct stat st;
    if (::lstat(Join(folder, name).c_str(), &st) == 0)
        return name;
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return name;
    std::string best;
    while (struct dirent *e = ::readdir(d)) {
        if (EqualNoCase(e->d_name, name) && (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0))
            best = e->d_name;
    }
    ::closedir(d);
    return best.empty() ? name : best;
}

// A mapped folder must be a Linux absolute path; a drive form ("D:\data")
// is allowed for shares and goes through the drive table once more.
bool MappedFolder(const std::string &data, bool allowDrive, std::string *folder)
{
    if (!data.empty() && data[0] == '/') {
        *folder = TrimFolder(data);
        return true;
    }
    if (allowDrive && data.size() >= 2 && std::isalpha(std::uint8_t(data[0])) && data[1] == ':')
        return PathResolve(data, *folder);
    return false;
}

bool DriveFolder(char letter, std::string *folder)
{
    const char name[3] = {FoldAscii(letter), ':', 0};
    std::string data;
    if (!RegReadString(kDosDevicesKey, name, &data)) {
        *folder = JexRoot();
        return true;
    }
    return MappedFolder(data, false, folder);
}

// A share's folder: REG_SZ data is the folder; REG_MULTI_SZ data (as a
// server's own share table holds it) gives it in its "Path=" string.
bool ShareFolder(std::string_view share, std::string *folder)
{
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, kSharesKey, 0, kKeyRead, &key) != kErrSuccess)
        return false;
    std::uint32_t type = 0, size = 0;
    std::string data;
    bool ok = RegQueryValueEx(key, share, &type, nullptr, &size) == kErrSuccess;
    if (ok) {
        data.assign(size, '\0');
        ok = RegQueryValueEx(key, share, &type, data.data(), &size) == kErrSuccess;
        data.resize(size);
    }
    RegCloseKey(key);
    if (!ok)
        return false;
    std::string text;
    if (type == kRegSz || type == kRegExpandSz) {
        text = data.substr(0, data.find('\0'));
    } else if (type == kRegMultiSz) {
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t nul = data.find('\0', pos);
            std::string item = data.substr(pos, nul == std::string::npos ? std::string::npos : nul - pos);
            if (item.empty())
                break;
            if (item.size() > 5 && EqualNoCase(std::string_view(item).substr(0, 5), "PATH="))
                text = item.substr(5);
            pos = nul == std::string::npos ? data.size() : nul + 1;
        }
    } else {
        return false;
    }
    return MappedFolder(text, true, folder);
}

std::string CurrentFolder()
{
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf))
        return TrimFolder(buf);
    return "/";
}

} // namespace

std::string PathComputerName()
{
    std::string name = ComputerName();
    return name.empty() ? "LOCALHOST" : name;
}

bool PathResolve(std::string_view path, std::string &out)
{
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return Fail(kErrInvalidName);

    std::string base;           // the folder the path resolved into; ".." stops here
    std::string_view rest;
    if (path.size() >= 2 && std::isalpha(std::uint8_t(path[0])) && path[1] == ':') {
        if (!DriveFolder(path[0], &base))
            return Fail(kErrPathNotFound);
        rest = path.substr(2);
    } else if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
        std::string_view unc = path.substr(2);
        std::size_t s1 = 0;
        while (s1 < unc.size() && !IsSep(unc[s1]))
            ++s1;
        std::string_view server = unc.substr(0, s1);
        std::size_t s2 = s1 < unc.size() ? s1 + 1 : s1;
        std::size_t e2 = s2;
        while (e2 < unc.size() && !IsSep(unc[e2]))
            ++e2;
        std::string_view share = unc.substr(s2, e2 - s2);
        if (server.empty() || share.empty() || !EqualNoCase(server, PathComputerName()))
            return Fail(kErrPathNotFound);
        if (!ShareFolder(share, &base))
            return Fail(kErrPathNotFound);
        rest = unc.substr(e2);
    } else if (path[0] == '\\') {
        base = JexRoot();
        rest = path.substr(1);
    } else if (path[0] == '/') {
        base = "/";
        rest = path.substr(1);
    } else {
        base = CurrentFolder();
        rest = path;
    }

    std::vector<std::string> parts;   // actual names below base
    std::string current = base;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !IsSep(rest[j]))
            ++j;
        std::string comp(rest.substr(i, j - i));
        i = j + 1;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            if (!parts.empty()) {
                parts.pop_back();
                current = base;
                for (const auto &p : parts)
                    current = Join(current, p);
            }
            continue;
        }
        std::string actual = MatchComponent(current, comp);
        parts.push_back(actual);
        current = Join(current, actual);
    }
    out = current;
    SetLastError(kErrSuccess);
    return true;
}

} // namespace plat
