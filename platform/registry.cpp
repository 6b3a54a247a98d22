/*
 * Keeps a tree of keys with typed values on disk: a key is a folder under the store's HKLM folder,
 * and its values are the lines of one text file in that folder. Opening or creating a key walks
 * the folders by name and issues a number, which a table maps to the folder until RegCloseKey
 * removes it. Later calls turn the number back into its folder and read the values file afresh, so
 * changes by other processes are seen without any cache. Every change of values runs through
 * ChangeValues, which loads, edits and rewrites the file under both the process mutex and a lock
 * on the folder. RegReadString and RegReadDword wrap open, query and close for callers that want a
 * single value under HKLM.
 */
#include "platform/registry.h"

#include "platform/ascii_case.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace plat {

namespace {

constexpr const char *kValuesFile = "values.reg";

// What an issued handle stands for. The folder is fixed when the key is opened, with the case
// found on disk. The access is what the caller asked for, and ChangeValues tests it for
// kKeySetValue.
struct OpenKey {
    std::string folder;
    std::uint32_t access;
};

// Guards the handle table and serialises this process's reads and rewrites
// of values files (other processes are kept out with flock on the folder).
std::mutex gMu;
// Deleting a key leaves its open handles here; calls on them then fail with kErrFileNotFound
// because the folder is gone, until the handle is closed.
std::unordered_map<RegKey, OpenKey> gKeys;
RegKey gNextKey = 1;

// Worked out at each call, so kHkeyLocalMachine follows the environment while issued handles keep
// their folder. An empty variable counts as unset.
std::string StoreRoot()
{
    const char *env = std::getenv("JEX_REGISTRY");
    std::string root = (env && *env) ? env : "/etc/kestralon/registry";
    // "/srv/reg//" becomes "/srv/reg"; the size test keeps a lone "/" from becoming empty.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// stat follows symbolic links, so a link to a folder counts as a key too.
bool IsDir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorted because readdir gives no fixed order and RegEnumKeyEx addresses subkeys by position. A
// folder that cannot be opened gives the same empty list as one without subkeys.
std::vector<std::string> SubFolders(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (IsDir(folder + "/" + e->d_name))
            out.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), LessNoCase);
    return out;
}

// The child folder of folder named name without regard to case; empty when none.
std::string FindChild(const std::string &folder, const std::string &name)
{
    // The exact name goes first: it saves reading the folder, and it decides between two folders
    // that differ only in case.
    if (IsDir(folder + "/" + name))
        return name;
    for (const auto &sub : SubFolders(folder)) {
        if (EqualNoCase(sub, name))
            return sub;
    }
    return {};
}

// Splits at backslashes and skips empty parts, so "\A\\B\" gives "A" and "B", and an empty path
// gives no parts, which means the parent key itself. Parts are appended; the vector is not
// cleared.
std::uint32_t SplitKeyPath(std::string_view subKey, std::vector<std::string> *parts)
{
    std::size_t i = 0;
    // At i == size the find fails and the last part is empty; i then becomes size + 1 and ends the
    // loop.
    while (i <= subKey.size()) {
        std::size_t j = subKey.find('\\', i);
        if (j == std::string_view::npos)
            j = subKey.size();
        std::string_view part = subKey.substr(i, j - i);
        if (!part.empty()) {
            // Each part becomes a folder name, so "." and "..", '/' and NUL must not get through:
            // they would lead to another folder or cut the name short. The explicit length 4 is
            // needed because the set itself contains a NUL.
            if (part == "." || part == ".." || part.size() > kRegMaxKeyName ||
                part.find_first_of(std::string_view("/\0\n\r", 4)) != std::string_view::npos)
                return kErrInvalidParameter;
            parts->emplace_back(part);
        }
        i = j + 1;
    }
    return kErrSuccess;
}

// The folder of a handle; false for an unknown handle. Caller holds gMu.
bool HandleFolder(RegKey key, std::string *folder, std::uint32_t *access)
{
    // The predefined key has no table entry; it is always known and carries full access, even
    // before its folder exists.
    if (key == kHkeyLocalMachine) {
        *folder = StoreRoot() + "/HKLM";
        if (access)
            *access = kKeyAllAccess;
        return true;
    }
    auto it = gKeys.find(key);
    if (it == gKeys.end())
        return false;
    *folder = it->second.folder;
    if (access)
        *access = it->second.access;
    return true;
}

// Caller holds gMu, since both the counter and the table change here.
RegKey IssueHandle(const std::string &folder, std::uint32_t access)
{
    // Numbers from 1 up, never 0 and never in the predefined range.
    for (;;) {
        RegKey k = gNextKey++;
        // After 0x7fffffff is given out the counter would reach 0x80000000, so it starts again at
        // 1.
        if (gNextKey >= 0x80000000u)
            gNextKey = 1;
        // Once the counter has wrapped, a low number may still belong to an open key; it is passed
        // over.
        if (k != 0 && !gKeys.count(k)) {
            gKeys[k] = OpenKey{folder, access};
            return k;
        }
    }
}

// ---- values file ---------------------------------------------------------------

struct Entry {
    // One entry stands for one line of the file, in file order. Lines that do not parse stay as
    // raw text, so that comments and blank lines survive a rewrite. An empty name is the default
    // value, written as '@'.
    bool isValue = false;
    std::string raw;            // the line as read, for lines that are not values
    std::string name;
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted name or text at s[*pos] (on the opening quote); \\ and \"
// are the escapes.
bool ParseQuoted(const std::string &s, std::size_t *pos, std::string *out)
{
    std::size_t i = *pos;
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    out->clear();
    while (i < s.size()) {
        char c = s[i];
        // A backslash before any other character stands for itself, so a hand-written "C:\temp"
        // reads as it looks.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out->push_back(s[i + 1]);
            i += 2;
        } else if (c == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(c);
            ++i;
        }
    }
    // No closing quote: *pos is left where it was, though out may already hold part of the text.
    return false;
}

// Reads two-digit bytes separated by commas, with blanks allowed around them: "0a, ff" gives 10
// and 255. A single digit or a trailing comma fails, because a full pair must follow each comma.
bool ParseHexList(std::string_view s, std::vector<std::uint8_t> *out)
{
    out->clear();
    std::size_t i = 0;
    auto skipBlank = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    };
    skipBlank();
    // An empty list is a value with no bytes, not an error.
    if (i == s.size())
        return true;
    for (;;) {
        skipBlank();
        if (i + 2 > s.size())
            return false;
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(std::uint8_t(hi * 16 + lo));
        i += 2;
        skipBlank();
        if (i == s.size())
            return true;
        if (s[i] != ',')
            return false;
        ++i;
    }
}

// Reads a name or '@', then '=' directly after it, then one of the data forms that Serialize
// writes. On failure e may be partly filled, so the caller must discard it.
bool ParseValueLine(const std::string &line, Entry *e)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    if (i < line.size() && line[i] == '@') {
        e->name.clear();
        ++i;
    } else if (!ParseQuoted(line, &i, &e->name)) {
        return false;
    }
    if (i >= line.size() || line[i] != '=')
        return false;
    ++i;
    std::string rest = line.substr(i);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    if (!rest.empty() && rest[0] == '"') {
        std::size_t p = 0;
        std::string text;
        // Anything after the closing quote makes the whole line unparsed, so it is kept as raw
        // text instead of losing its tail.
        if (!ParseQuoted(rest, &p, &text) || p != rest.size())
            return false;
        e->type = kRegSz;
        e->data.assign(text.begin(), text.end());
        // The file leaves out the terminating NUL but the data counts it: "abc" becomes four
        // bytes.
        e->data.push_back(0);
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        std::string_view digits = std::string_view(rest).substr(6);
        // Eight digits are the most that fit in 32 bits; fewer are accepted, so "dword:1f" gives 1
        // * 16 + 15 = 31.
        if (digits.empty() || digits.size() > 8)
            return false;
        std::uint32_t v = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return false;
            v = v * 16 + std::uint32_t(d);
        }
        e->type = kRegDword;
        e->data.assign(4, 0);
        PutU32(e->data.data(), v);
        return true;
    }
    if (rest.compare(0, 4, "hex:") == 0) {
        e->type = kRegBinary;
        return ParseHexList(std::string_view(rest).substr(4), &e->data);
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        std::size_t close = rest.find("):", 4);
        // The type digits run from index 4 to the parenthesis: close == 4 means there are none,
        // and close == 12 means eight, the most a 32-bit type can take. "hex(7):" has close == 5
        // and gives type 7.
        if (close == std::string::npos || close == 4 || close > 12)
            return false;
        std::uint32_t t = 0;
        for (std::size_t k = 4; k < close; ++k) {
            int d = HexDigit(rest[k]);
            if (d < 0)
                return false;
            t = t * 16 + std::uint32_t(d);
        }
        e->type = t;
        return ParseHexList(std::string_view(rest).substr(close + 2), &e->data);
    }
    return false;
}

// Missing file: no values. A read error other than that fails.
std::uint32_t LoadValues(const std::string &folder, std::vector<Entry> *entries)
{
    entries->clear();
    std::string path = folder + "/" + kValuesFile;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A key that never had a value has a folder but no file, which is a normal empty key. When
        // the folder is missing too, the key itself is gone.
        if (errno == ENOENT)
            return IsDir(folder) ? kErrSuccess : kErrFileNotFound;
        return ErrorFromErrno(errno);
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may change errno.
            int err = errno;
            ::close(fd);
            return ErrorFromErrno(err);
        }
        if (n == 0)
            break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    // A UTF-8 byte order mark would keep the first line from parsing. It is not written back.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Files with CR LF line ends are read too; a rewrite ends every line with LF alone.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Hex data wrapped over several lines as exports do ("...,\" then more).
        std::string joined = line;
        // joined collects the logical line for parsing while line keeps the physical lines.
        // `"a"=hex:01,\` followed by `  02` is parsed as `"a"=hex:01,02`. The "=hex" test stops
        // other lines that end in a backslash from swallowing the next one.
        while (!joined.empty() && joined.back() == '\\' && joined.find("=hex") != std::string::npos &&
               pos < text.size()) {
            std::size_t nl2 = text.find('\n', pos);
            std::string next = text.substr(pos, nl2 == std::string::npos ? std::string::npos : nl2 - pos);
            if (!next.empty() && next.back() == '\r')
                next.pop_back();
            // The line break is kept here, so a wrapped line that fails to parse is written back
            // as it stood.
            line += "\n" + next;
            joined.pop_back();
            std::size_t k = 0;
            while (k < next.size() && (next[k] == ' ' || next[k] == '\t'))
                ++k;
            joined += next.substr(k);
            pos = nl2 == std::string::npos ? text.size() : nl2 + 1;
        }
        Entry e;
        if (ParseValueLine(joined, &e)) {
            e.isValue = true;
        } else {
            // Clears the name, type or data that a failed parse may have left behind.
            e = Entry{};
            e.raw = line;
        }
        entries->push_back(std::move(e));
    }
    return kErrSuccess;
}

// Escapes exactly the two characters that ParseQuoted unescapes. Line breaks have no escape, so
// ValidValueName and TextForm must keep them out.
void AppendQuoted(std::string *out, std::string_view s)
{
    out->push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"')
            out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

void AppendHex(std::string *out, const std::vector<std::uint8_t> &data)
{
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i)
            out->push_back(',');
        out->push_back(digits[data[i] >> 4]);
        out->push_back(digits[data[i] & 15]);
    }
}

// A REG_SZ is written as text when it reads back byte for byte: one
// terminating NUL and no NUL or line break inside.
bool TextForm(const Entry &e)
{
    if (e.type != kRegSz || e.data.empty() || e.data.back() != 0)
        return false;
    // The bound leaves out the last byte, which is the terminating NUL already checked above.
    for (std::size_t i = 0; i + 1 < e.data.size(); ++i) {
        if (e.data[i] == 0 || e.data[i] == '\n' || e.data[i] == '\r')
            return false;
    }
    return true;
}

// The counterpart of ParseValueLine: each form chosen here must read back with the same type and
// the same bytes. A new form has to be added to both.
std::string Serialize(const std::vector<Entry> &entries)
{
    std::string out;
    for (const auto &e : entries) {
        if (!e.isValue) {
            out += e.raw;
            out.push_back('\n');
            continue;
        }
        if (e.name.empty())
            out.push_back('@');
        else
            AppendQuoted(&out, e.name);
        out.push_back('=');
        if (TextForm(e)) {
            // Drops the terminating NUL, which ParseValueLine adds again.
            AppendQuoted(&out, std::string_view(reinterpret_cast<const char *>(e.data.data()), e.data.size() - 1));
        } else if (e.type == kRegDword && e.data.size() == 4) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(GetU32(e.data.data())));
            out += buf;
        } else if (e.type == kRegBinary) {
            out += "hex:";
            AppendHex(&out, e.data);
        } else {
            // The general form carries the type number, so it also takes what the shorter forms
            // cannot: a string with no NUL at its end, or a dword whose data is not four bytes.
            char buf[24];
            std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(e.type));
            out += buf;
            AppendHex(&out, e.data);
        }
        out.push_back('\n');
    }
    return out;
}

// Writes the values to a temporary file in the key's folder and renames it
// over the values file, so no reader ever sees half a file.
std::uint32_t StoreValues(const std::string &folder, const std::vector<Entry> &entries)
{
    static std::atomic<std::uint32_t> counter{0};
    std::string text = Serialize(entries);
    char suffix[48];
    // The process id separates processes and the counter separates writes within one, giving names
    // such as "values.reg.tmp.812.3".
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u", int(::getpid()), unsigned(++counter));
    std::string target = folder + "/" + kValuesFile;
    std::string tmp = target + suffix;
    // With O_EXCL a leftover file of the same name makes the change fail instead of being written
    // over.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ENOENT ? kErrFileNotFound : ErrorFromErrno(errno);
    std::size_t put = 0;
    // write may take only part of the text, so the loop goes on from what was put. A signal
    // repeats the call, and a result of 0 is reported as a full disk.
    while (put < text.size()) {
        ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::uint32_t e = n < 0 ? ErrorFromErrno(errno) : kErrDiskFull;
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        put += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::uint32_t e = ErrorFromErrno(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    // Must come after the fsync: renaming first could, after a crash, leave the real name on a
    // file whose contents never reached the disk.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        std::uint32_t e = ErrorFromErrno(errno);
        ::unlink(tmp.c_str());
        return e;
    }
    return kErrSuccess;
}

// Holds flock on a key folder while its values are read, changed and written.
class FolderLock {
public:
    explicit FolderLock(const std::string &folder)
    {
        // The folder is locked and not the values file, because each rewrite puts a new file in
        // its place and a lock on the old one would keep nobody out.
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            // Waits until other holders let go. ChangeValues waits here with gMu held, so this
            // process's other calls on the table and values wait as well.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock()
    {
        // Closing the descriptor also releases the lock.
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Held() const { return fd_ >= 0; }
    // A copy would close the same descriptor a second time.
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int fd_ = -1;
};

// Passes over raw lines, whose empty name would otherwise match the default value. The pointer
// goes into the vector and is invalid once the vector grows or loses entries.
Entry *FindValue(std::vector<Entry> &entries, std::string_view name)
{
    for (auto &e : entries) {
        if (e.isValue && EqualNoCase(e.name, name))
            return &e;
    }
    return nullptr;
}

// With data null this only reports type and size. When a 10-byte value meets a 4-byte buffer,
// nothing is copied, *dataSize becomes 10 and the result is kErrMoreData, so the caller can try
// again.
std::uint32_t CopyOut(const std::vector<std::uint8_t> &value, std::uint32_t valueType, std::uint32_t *type,
                      void *data, std::uint32_t *dataSize)
{
    if (data && !dataSize)
        return kErrInvalidParameter;
    if (type)
        *type = valueType;
    auto need = std::uint32_t(value.size());
    if (data) {
        if (*dataSize < need) {
            *dataSize = need;
            return kErrMoreData;
        }
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (need)
            std::memcpy(data, value.data(), need);
    }
    if (dataSize)
        *dataSize = need;
    return kErrSuccess;
}

// On entry *nameLength counts the room including the NUL, on return the length without it: "Port"
// needs 5 and returns 4. Unlike CopyOut, a buffer that is too small leaves the length unchanged.
std::uint32_t CopyName(const std::string &value, char *name, std::uint32_t *nameLength)
{
    if (!name || !nameLength)
        return kErrInvalidParameter;
    if (value.size() + 1 > *nameLength)
        return kErrMoreData;
    std::memcpy(name, value.data(), value.size());
    name[value.size()] = 0;
    *nameLength = std::uint32_t(value.size());
    return kErrSuccess;
}

// The values of key's folder. Caller holds gMu.
std::uint32_t LoadKeyValues(RegKey key, std::vector<Entry> *entries)
{
    std::string folder;
    if (!HandleFolder(key, &folder, nullptr))
        return kErrInvalidHandle;
    return LoadValues(folder, entries);
}

// Reads key's values, lets change edit them and writes them back, all under
// the folder lock so that no other process's change is lost in between. A
// change that returns an error writes nothing.
template <class Change>
std::uint32_t ChangeValues(RegKey key, Change change)
{
    std::lock_guard<std::mutex> guard(gMu);
    std::string folder;
    std::uint32_t access = 0;
    if (!HandleFolder(key, &folder, &access))
        return kErrInvalidHandle;
    if (!(access & kKeySetValue))
        return kErrAccessDenied;
    // Taken after gMu and before loading. If the file were read before the lock, a change written
    // by another process in between would be overwritten.
    FolderLock lock(folder);
    if (!lock.Held())
        return kErrFileNotFound;
    std::vector<Entry> entries;
    // Going on after a failed read would replace the file with an incomplete set of values.
    if (std::uint32_t e = LoadValues(folder, &entries))
        return e;
    if (std::uint32_t e = change(entries))
        return e;
    return StoreValues(folder, entries);
}

// Follows parts down from *folder, names matched without case. With create a
// missing key is made, keeping the case it was given, and *created is set;
// without, a missing key is kErrFileNotFound. Caller holds gMu.
std::uint32_t WalkKeyPath(const std::vector<std::string> &parts, bool create, std::string *folder, bool *created)
{
    // No parts leaves *folder as it is. If a later part fails, folders already made for earlier
    // parts stay.
    for (const auto &part : parts) {
        std::string child = FindChild(*folder, part);
        if (child.empty()) {
            if (!create)
                return kErrFileNotFound;
            // Another process may have made the folder since FindChild looked, so EEXIST is no
            // failure.
            if (::mkdir((*folder + "/" + part).c_str(), 0755) != 0 && errno != EEXIST)
                return ErrorFromErrno(errno);
            *created = true;
            child = part;
        }
        *folder += "/" + child;
    }
    return kErrSuccess;
}

// Shared by RegOpenKeyEx and RegCreateKeyEx. *result is 0 on every failure after the null check.
// The access asked for is recorded with the handle; neither the parent's access nor the folder's
// permissions are compared with it.
std::uint32_t OpenOrCreate(RegKey parent, std::string_view subKey, std::uint32_t access, bool create,
                           RegKey *result, std::uint32_t *disposition)
{
    if (!result)
        return kErrInvalidParameter;
    *result = 0;
    std::vector<std::string> parts;
    if (std::uint32_t e = SplitKeyPath(subKey, &parts))
        return e;
    std::lock_guard<std::mutex> guard(gMu);
    std::string folder;
    if (!HandleFolder(parent, &folder, nullptr))
        return kErrInvalidHandle;
    bool created = false;
    if (!IsDir(folder)) {
        // Only the predefined key may be missing its folder and have it made. For an issued handle
        // a missing folder means that the key was deleted, and creating below it must not bring it
        // back.
        if (!create || parent != kHkeyLocalMachine)
            return kErrFileNotFound;
        // The store itself and its HKLM folder come into being with the first key.
        std::string root = StoreRoot();
        // Makes each leading folder in turn: for "/a/b" the prefixes "/a" and "/a/b". Results are
        // ignored because most folders exist already; a real failure shows in the mkdir that
        // follows.
        for (std::size_t i = 1; i <= root.size(); ++i) {
            if (i == root.size() || root[i] == '/')
                ::mkdir(root.substr(0, i).c_str(), 0755);
        }
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return ErrorFromErrno(errno);
    }
    if (std::uint32_t e = WalkKeyPath(parts, create, &folder, &created))
        return e;
    *result = IssueHandle(folder, access);
    // One new folder anywhere on the path counts as created. Making the store itself does not.
    if (disposition)
        *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    return kErrSuccess;
}

// Each value is one line of the file and names are handed out with a terminating NUL, so neither
// line breaks nor NUL can be part of a name. Slashes and backslashes can, as value names never
// become folder names.
bool ValidValueName(std::string_view name)
{
    return name.size() <= kRegMaxValueName && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

} // namespace

std::uint32_t RegOpenKeyEx(RegKey parent, std::string_view subKey, std::uint32_t, std::uint32_t access,
                           RegKey *result)
{
    return OpenOrCreate(parent, subKey, access, false, result, nullptr);
}

std::uint32_t RegCreateKeyEx(RegKey parent, std::string_view subKey, std::uint32_t, std::uint32_t access,
                             RegKey *result, std::uint32_t *disposition)
{
    return OpenOrCreate(parent, subKey, access, true, result, disposition);
}

std::uint32_t RegCloseKey(RegKey key)
{
    // The predefined key is never in the table, so closing it succeeds and changes nothing.
    if (key == kHkeyLocalMachine)
        return kErrSuccess;
    std::lock_guard<std::mutex> guard(gMu);
    return gKeys.erase(key) ? kErrSuccess : kErrInvalidHandle;
}

std::uint32_t RegQueryValueEx(RegKey key, std::string_view name, std::uint32_t *type, void *data,
                              std::uint32_t *dataSize)
{
    // Readers take gMu but no folder lock: StoreValues swaps files by rename, so an open gets
    // either the old file or the new one, whole.
    std::lock_guard<std::mutex> guard(gMu);
    std::vector<Entry> entries;
    if (std::uint32_t e = LoadKeyValues(key, &entries))
        return e;
    Entry *v = FindValue(entries, name);
    if (!v)
        return kErrFileNotFound;
    return CopyOut(v->data, v->type, type, data, dataSize);
}

std::uint32_t RegSetValueEx(RegKey key, std::string_view name, std::uint32_t type, const void *data,
                            std::uint32_t dataSize)
{
    // Null data is accepted only with size 0, which stores an empty value.
    if (!ValidValueName(name) || (dataSize && !data) || (type == kRegDword && dataSize != 4))
        return kErrInvalidParameter;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    return ChangeValues(key, [&](std::vector<Entry> &entries) -> std::uint32_t {
        Entry *v = FindValue(entries, name);
        if (!v) {
            // New values go to the end, so enumeration keeps the creation order.
            entries.emplace_back();
            v = &entries.back();
            v->isValue = true;
            v->name = std::string(name);
        }
        // An existing value keeps its place in the file and the spelling of its name; only type
        // and data change.
        v->type = type;
        v->data.assign(bytes, bytes + dataSize);
        return kErrSuccess;
    });
}

// Gives all values from a single load, so they belong together, whereas a RegEnumValue loop reads
// the file again at each index. On failure *values is left alone.
std::uint32_t RegReadValues(RegKey key, std::vector<RegValueData> *values)
{
    std::lock_guard<std::mutex> guard(gMu);
    std::vector<Entry> entries;
    if (std::uint32_t e = LoadKeyValues(key, &entries))
        return e;
    values->clear();
    for (const auto &e : entries)
        if (e.isValue)
            values->push_back(RegValueData{e.name, e.type, e.data});
    return kErrSuccess;
}

// Checks every value before touching anything and writes the file once, so others see the old set
// or the new one but no mixture.
std::uint32_t RegReplaceValues(RegKey key, const std::vector<RegValueData> &values)
{
    for (const auto &v : values)
        if (!ValidValueName(v.name) || (v.type == kRegDword && v.data.size() != 4))
            return kErrInvalidParameter;
    return ChangeValues(key, [&](std::vector<Entry> &entries) -> std::uint32_t {
        std::vector<Entry> kept;
        // Raw lines are kept but move ahead of all values, so a comment loses its place beside the
        // value it stood next to.
        for (auto &e : entries)
            if (!e.isValue)
                kept.push_back(std::move(e));
        for (const auto &v : values) {
            Entry e;
            e.isValue = true;
            e.name = v.name;
            e.type = v.type;
            e.data = v.data;
            // A name given twice keeps its last data in its first place.
            if (Entry *old = FindValue(kept, v.name); old != nullptr)
                *old = std::move(e);
            else
                kept.push_back(std::move(e));
        }
        entries = std::move(kept);
        return kErrSuccess;
    });
}

std::uint32_t RegDeleteValue(RegKey key, std::string_view name)
{
    return ChangeValues(key, [&](std::vector<Entry> &entries) -> std::uint32_t {
        Entry *v = FindValue(entries, name);
        if (!v)
            return kErrFileNotFound;
        // FindValue returned a pointer into this vector, so the difference from its start is the
        // index to erase.
        entries.erase(entries.begin() + (v - entries.data()));
        return kErrSuccess;
    });
}

std::uint32_t RegEnumValue(RegKey key, std::uint32_t index, char *name, std::uint32_t *nameLength,
                           std::uint32_t *type, void *data, std::uint32_t *dataSize)
{
    std::lock_guard<std::mutex> guard(gMu);
    std::vector<Entry> entries;
    if (std::uint32_t e = LoadKeyValues(key, &entries))
        return e;
    std::uint32_t seen = 0;
    for (const auto &e : entries) {
        if (!e.isValue)
            continue;
        // Only values are counted: in a file with a value, a comment and a value, index 1 is the
        // third line. The file is loaded at each call, so a deletion between calls shifts the
        // later indexes.
        if (seen++ != index)
            continue;
        // The name goes first: if its buffer is too small, type and data are not touched. If the
        // data does not fit, the name has already been written.
        if (std::uint32_t r = CopyName(e.name, name, nameLength))
            return r;
        return CopyOut(e.data, e.type, type, data, dataSize);
    }
    return kErrNoMoreItems;
}

std::uint32_t RegEnumKeyEx(RegKey key, std::uint32_t index, char *name, std::uint32_t *nameLength)
{
    std::lock_guard<std::mutex> guard(gMu);
    std::string folder;
    if (!HandleFolder(key, &folder, nullptr))
        return kErrInvalidHandle;
    if (!IsDir(folder))
        return kErrFileNotFound;
    // Positions refer to the sorted list at this moment. A caller that deletes subkey 0 finds the
    // next one at 0 again and would skip it by counting up.
    std::vector<std::string> subs = SubFolders(folder);
    if (index >= subs.size())
        return kErrNoMoreItems;
    return CopyName(subs[index], name, nameLength);
}

std::uint32_t RegDeleteKey(RegKey parent, std::string_view subKey)
{
    std::vector<std::string> parts;
    if (std::uint32_t e = SplitKeyPath(subKey, &parts))
        return e;
    // An empty path would mean the parent key itself, which is not deleted this way.
    if (parts.empty())
        return kErrAccessDenied;
    std::lock_guard<std::mutex> guard(gMu);
    std::string folder;
    if (!HandleFolder(parent, &folder, nullptr))
        return kErrInvalidHandle;
    bool created = false;
    if (std::uint32_t e = WalkKeyPath(parts, false, &folder, &created))
        return e;
    // Only a key without subkeys is deleted; a caller removing a whole branch has to start at the
    // bottom.
    if (!SubFolders(folder).empty())
        return kErrAccessDenied;
    // The values file and any temporary file a crashed writer left behind.
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return ErrorFromErrno(errno);
    // Names are collected before anything is unlinked, so the folder does not change while it is
    // being read.
    std::vector<std::string> files;
    while (struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            files.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto &f : files)
        ::unlink((folder + "/" + f).c_str());
    // Results of the unlinks are not checked: a file that stayed makes rmdir fail, and that error
    // is returned.
    if (::rmdir(folder.c_str()) != 0)
        return ErrorFromErrno(errno);
    return kErrSuccess;
}

// Accepts REG_SZ and REG_EXPAND_SZ, the latter without expanding anything. *out changes only on
// success.
bool RegReadString(std::string_view keyPath, std::string_view name, std::string *out)
{
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, keyPath, 0, kKeyRead, &key) != kErrSuccess)
        return false;
    std::uint32_t type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == kErrSuccess && (type == kRegSz || type == kRegExpandSz)) {
        std::string buf(size, '\0');
        // gMu is free between the two queries, so the value may have changed. If it grew past the
        // buffer this fails; if it shrank, the new size trims the buffer.
        if (RegQueryValueEx(key, name, &type, buf.data(), &size) == kErrSuccess) {
            buf.resize(size);
            // Cuts at the first NUL, so data stored with or without a terminator gives the same
            // text: the four bytes of "abc" and its NUL become "abc".
            std::size_t nul = buf.find('\0');
            if (nul != std::string::npos)
                buf.resize(nul);
            *out = buf;
            ok = true;
        }
    }
    // Reached on success and failure alike; without it each call would leave an entry in the
    // handle table.
    RegCloseKey(key);
    return ok;
}

bool RegReadDword(std::string_view keyPath, std::string_view name, std::uint32_t *out)
{
    RegKey key = 0;
    if (RegOpenKeyEx(kHkeyLocalMachine, keyPath, 0, kKeyRead, &key) != kErrSuccess)
        return false;
    std::uint8_t buf[4];
    std::uint32_t type = 0, size = sizeof buf;
    // A longer value fails with kErrMoreData, and a four-byte value of another type is refused by
    // the type test. *out then keeps what it held, so callers can preset a default.
    bool ok = RegQueryValueEx(key, name, &type, buf, &size) == kErrSuccess && type == kRegDword && size == 4;
    if (ok)
        *out = GetU32(buf);
    RegCloseKey(key);
    return ok;
}

} // namespace plat
