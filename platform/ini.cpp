/*
 * Reads and updates INI settings files straight from disk: nothing is cached, so a call sees the
 * file as it is at that moment. The section reader loads the text into one string and packs the
 * lines of the first matching section into a NUL-separated list. The key reader and the writer
 * work on a vector of lines instead and share the helpers that recognise headers and keys. The
 * writer changes that vector in memory and puts it back whole through a temporary file.
 */
#include "platform/ini.h"

#include "platform/ascii_case.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

// Carriage returns count as blanks, so CRLF files parse like LF ones. The result is a view into
// the caller's text and must not outlive it.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool ReadWholeFile(const std::string &file, std::string *text)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text->append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

// The lines of the first section named section, as they are handed out.
std::vector<std::string> SectionLines(const std::string &text, std::string_view section)
{
    std::vector<std::string> lines;
    std::string_view all(text);
    // A UTF-8 byte order mark would otherwise stand before the '[' and hide a header on the first
    // line.
    if (all.substr(0, 3) == "\xEF\xBB\xBF")
        all.remove_prefix(3);
    bool inside = false, found = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = Trim(all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        if (!line.empty() && line.front() == '[') {
            // Any header after the match ends the section, so a later section of the same name is
            // not merged in.
            if (found)
                break;
            std::size_t close = line.find(']');
            std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            inside = found = EqualNoCase(name, Trim(section));
            continue;
        }
        if (!inside || line.empty() || line.front() == ';')
            continue;
        // Only the first '=' splits the line: "a = b = c" becomes "a=b = c".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            lines.emplace_back(line);
        } else {
            std::string l(Trim(line.substr(0, eq)));
            l += '=';
            l += Trim(line.substr(eq + 1));
            lines.push_back(std::move(l));
        }
    }
    return lines;
}

} // namespace

std::uint32_t GetPrivateProfileSection(const std::string &section, char *buffer, std::uint32_t size,
                                       const std::string &file)
{
    if (!buffer || size == 0)
        return 0;
    std::string text;
    std::vector<std::string> lines;
    if (ReadWholeFile(file, &text))
        lines = SectionLines(text, section);

    std::string packed;
    for (const auto &l : lines) {
        packed += l;
        packed.push_back('\0');
    }
    // The + 1 is the final NUL. The lines a=1 and b=2 pack into 8 characters, so size 9 holds them
    // and gives 8; with size 8 the cut below copies 6 characters, adds two NULs and gives 6.
    if (packed.size() + 1 <= size) {
        std::memcpy(buffer, packed.data(), packed.size());
        buffer[packed.size()] = 0;
        // An empty list ends in two NULs as well, so a caller that scans for the double NUL stops
        // inside the buffer.
        if (packed.empty() && size >= 2)
            buffer[1] = 0;
        return std::uint32_t(packed.size());
    }
    // Does not fit: as many characters as leave room for two NULs.
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    std::memcpy(buffer, packed.data(), size - 2);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

} // namespace plat

namespace plat {

namespace {

std::string TrimBlanks(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// fgets hands out at most 4095 characters at a time, so pieces gather in cur until a newline
// arrives and long lines stay whole. A last line without a newline counts too.
bool ReadLines(const std::string &file, std::vector<std::string> *lines)
{
    std::FILE *f = std::fopen(file.c_str(), "r");
    if (!f)
        return false;
    char buf[4096];
    std::string cur;
    while (std::fgets(buf, sizeof buf, f)) {
        cur += buf;
        if (!cur.empty() && cur.back() == '\n') {
            cur.pop_back();
            lines->push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        lines->push_back(cur);
    std::fclose(f);
    return true;
}

bool IsSection(const std::string &line, std::string *name)
{
    std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return false;
    *name = TrimBlanks(t.substr(1, t.size() - 2));
    return true;
}

bool KeyOf(const std::string &line, std::string *key, std::string *value)
{
    std::string t = TrimBlanks(line);
    if (t.empty() || t[0] == ';')
        return false;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = TrimBlanks(t.substr(0, eq));
    *value = TrimBlanks(t.substr(eq + 1));
    return true;
}

} // namespace

std::uint32_t GetPrivateProfileString(const std::string &section, const std::string &key, const std::string &def,
                                      char *buffer, std::uint32_t size, const std::string &file)
{
    if (size == 0)
        return 0;
    std::string result = def;
    std::vector<std::string> lines;
    if (ReadLines(file, &lines)) {
        bool in = false, found = false;
        for (const std::string &line : lines) {
            std::string name, k, v;
            if (IsSection(line, &name)) {
                in = EqualNoCase(name, section);
                continue;
            }
            // The first match wins. A later section of the same name is searched as well, so it
            // can supply a key that the earlier one lacks.
            if (in && !found && KeyOf(line, &k, &v) && EqualNoCase(k, key)) {
                result = v;
                found = true;
            }
        }
    }
    std::uint32_t n = std::uint32_t(std::min<std::size_t>(result.size(), size - 1));
    std::memcpy(buffer, result.data(), n);
    buffer[n] = '\0';
    return n;
}

bool WritePrivateProfileString(const std::string &section, const std::string &key, const std::string &value,
                               const std::string &file)
{
    std::vector<std::string> lines;
    ReadLines(file, &lines);
    bool in = false, done = false;
    // npos means the section was not found; otherwise this is the index just past its last line.
    std::size_t sectionEnd = std::string::npos;
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        std::string name, k, v;
        if (IsSection(lines[i], &name)) {
            if (in) {
                sectionEnd = i;
                break;
            }
            in = EqualNoCase(name, section);
            if (in)
                sectionEnd = lines.size();
            continue;
        }
        if (in && KeyOf(lines[i], &k, &v) && EqualNoCase(k, key)) {
            // The key keeps the spelling it has in the file.
            lines[i] = k + "=" + value;
            done = true;
        }
    }
    if (!done) {
        if (sectionEnd == std::string::npos) {
            lines.push_back("[" + section + "]");
            lines.push_back(key + "=" + value);
        } else {
            // After the section's last non-blank line.
            std::size_t at = sectionEnd;
            while (at > 0 && TrimBlanks(lines[at - 1]).empty()) --at;
            // For [A], x=1, a blank line and [B], sectionEnd is 3 and at steps back to 2, so the
            // new key follows x=1 and the blank line still separates the sections.
            lines.insert(lines.begin() + std::ptrdiff_t(at), key + "=" + value);
        }
    }
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the file in one step.
    std::string tmp = file + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    for (const std::string &line : lines) std::fprintf(f, "%s\n", line.c_str());
    // fflush passes the stdio buffer to the kernel, fsync passes it on to the disk. Both come
    // before the rename, or a crash could leave the final name on incomplete data.
    bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    // fclose stands first in the expression so that the stream is closed even after a failed
    // flush.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        // remove can change errno, which the caller reads for the cause.
        int e = errno;
        std::remove(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

} // namespace plat
