#include "platform/path.h"

#include "platform/ascii_case.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <limits.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

constexpr std::string_view kDosDevicesKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices";
constexpr std::string_view kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
// A server started without settings keeps its data in a folder of its own:
// the root of the whole file system would hand every file to every client.
constexpr const char *kDefaultRoot = "/var/lib/kestralon/root";
// Symbolic links followed in one resolution before it counts as a loop
// (the kernel's own bound).
constexpr int kMaxLinks = 40;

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
    std::string root = (env && *env) ? env : kDefaultRoot;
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


// The path with every symbolic link of its existing part resolved, the way
// the kernel would walk it: the part that does not exist yet is appended as
// given (a new file). path is absolute and, as PathResolve makes it, free
// of "." and "..". False for a loop of links.
bool RealPath(const std::string &path, std::string *out)
{
    std::vector<std::string> todo;   // components still to walk, the next one last
    auto push = [&todo](std::string_view p) {
        std::vector<std::string> comps;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos)
                j = p.size();
            if (j > i)
                comps.emplace_back(p.substr(i, j - i));
            i = j + 1;
        }
        todo.insert(todo.end(), comps.rbegin(), comps.rend());
    };
    push(path);
    std::string current = "/";
    bool missing = false;            // below a missing entry nothing can exist
    int links = 0;
    while (!todo.empty()) {
        const std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp == ".")
            continue;
        if (comp == "..") {
            // current holds no links, so its parent is the real one.
            const std::size_t slash = current.find_last_of('/');
            current = slash == 0 ? "/" : current.substr(0, slash);
            continue;
        }
        const std::string next = Join(current, comp);
        struct stat st;
        if (!missing && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks)
                return false;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0)
                return false;
            if (target[0] == '/')
                current = "/";
            push(std::string_view(target, std::size_t(n)));
            continue;
        }
        if (!missing && ::lstat(next.c_str(), &st) != 0)
            missing = true;
        current = next;
    }
    *out = current;
    return true;
}

bool Inside(const std::string &path, const std::string &folder)
{
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// Folders of the server's own settings by group ("" for single folders),
// made on first use: a static initializer of another unit may add one.
struct ADDED_ROOTS {
    std::mutex lock;
    std::map<std::string, std::vector<std::string>, std::less<>> groups;
};
ADDED_ROOTS &AddedRoots()
{
    static ADDED_ROOTS roots;
    return roots;
}

// Calls fn with the name of every value of an HKLM key.
template <class Fn> void ForEachValueName(std::string_view keyPath, Fn fn)
{
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, keyPath, 0, kKeyRead, &key) != kErrSuccess)
        return;
    for (std::uint32_t i = 0;; ++i) {
        char name[256];
        std::uint32_t nameLength = sizeof name, type = 0, size = 0;
        const std::uint32_t e = RegEnumValue(key, i, name, &nameLength, &type, nullptr, &size);
        if (e != kErrSuccess && e != kErrMoreData)
            break;
        if (e == kErrSuccess)
            fn(std::string_view(name, nameLength));
    }
    RegCloseKey(key);
}

// The folders clients may reach: $JEX_ROOT (every unmapped drive), each
// mapped drive, each share and the folders the server's settings added;
// every one with its links resolved.
std::vector<std::string> DataRoots()
{
    std::vector<std::string> folders{JexRoot()};
    ForEachValueName(kDosDevicesKey, [&folders](std::string_view name) {
        std::string folder;
        if (name.size() == 2 && name[1] == ':' && DriveFolder(name[0], &folder))
            folders.push_back(folder);
    });
    ForEachValueName(kSharesKey, [&folders](std::string_view name) {
        std::string folder;
        if (ShareFolder(name, &folder))
            folders.push_back(folder);
    });
    {
        ADDED_ROOTS &added = AddedRoots();
        std::lock_guard<std::mutex> g(added.lock);
        for (const auto &group : added.groups)
            folders.insert(folders.end(), group.second.begin(), group.second.end());
    }
    std::vector<std::string> roots;
    for (const std::string &f : folders) {
        std::string real;
        if (!f.empty() && f[0] == '/' && RealPath(f, &real))
            roots.push_back(real);
    }
    return roots;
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

bool PathInsideDataRoots(const std::string &local, std::string *real)
{
    std::string resolved;
    if (local.empty() || local[0] != '/' || !RealPath(local, &resolved))
        return Fail(kErrAccessDenied);
    for (const std::string &root : DataRoots()) {
        if (Inside(resolved, root)) {
            if (real)
                *real = resolved;
            SetLastError(kErrSuccess);
            return true;
        }
    }
    return Fail(kErrAccessDenied);
}

bool PathResolveClient(std::string_view path, std::string &out)
{
    std::string local, real;
    if (!PathResolve(path, local))
        return false;
    if (!PathInsideDataRoots(local, &real))
        return false;
    out = real;
    return true;
}

namespace {

void AddResolved(std::vector<std::string> &group, std::string_view folder)
{
    std::string local;
    if (folder.empty() || !PathResolve(folder, local))
        return;
    for (const std::string &r : group)
        if (r == local)
            return;
    group.push_back(local);
}

} // namespace

void PathAddDataRoot(std::string_view folder)
{
    ADDED_ROOTS &added = AddedRoots();
    std::lock_guard<std::mutex> g(added.lock);
    AddResolved(added.groups[""], folder);
}

void PathSetDataRootGroup(std::string_view group, const std::vector<std::string> &folders)
{
    std::vector<std::string> resolved;
    for (const std::string &f : folders)
        AddResolved(resolved, f);
    ADDED_ROOTS &added = AddedRoots();
    std::lock_guard<std::mutex> g(added.lock);
    auto it = added.groups.find(group);
    if (it == added.groups.end())
        added.groups.emplace(std::string(group), std::move(resolved));
    else
        it->second = std::move(resolved);
}

void PathClearDataRoots()
{
    ADDED_ROOTS &added = AddedRoots();
    std::lock_guard<std::mutex> g(added.lock);
    added.groups.clear();
}

std::string PathLexicalRelative(const std::string &path, const std::string &folder)
{
    return std::filesystem::path(path).lexically_normal()
        .lexically_relative(std::filesystem::path(folder).lexically_normal())
        .generic_string();
}

} // namespace plat
