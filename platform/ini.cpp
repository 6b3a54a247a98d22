#include "platform/ini.h"

#include "platform/ascii_case.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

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
    if (all.substr(0, 3) == "\xEF\xBB\xBF")
        all.remove_prefix(3);
    bool inside = false, found = false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = Trim(all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        if (!line.empty() && line.front() == '[') {
            if (found)
                break;
            std::size_t close = line.find(']');
            std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            inside = found = EqualNoCase(name, Trim(section));
            continue;
        }
        if (!inside || line.empty() || line.front() == ';')
            continue;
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
    if (packed.size() + 1 <= size) {
        std::memcpy(buffer, packed.data(), packed.size());
        buffer[packed.size()] = 0;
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
