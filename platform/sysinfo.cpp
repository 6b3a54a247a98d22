/*
 * Answers questions about the host and the running process from system calls, the proc file system
 * and the dynamic loader. Functions returning bool set the last error themselves, except
 * ParseOsRelease, which only returns false and leaves the error to GetOsVersion. The computer name
 * and the kernel version each have a plain helper that does the text work and a wrapper that adds
 * the error handling.
 */
#include "platform/sysinfo.h"

#include "platform/lasterror.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace plat {

namespace {

int FirstObject(struct dl_phdr_info *info, size_t, void *data)
{
    // The executable is always the first object the loader reports; its
    // base is where its lowest loadable segment lies.
    std::uintptr_t lowest = UINTPTR_MAX;
    // For a position-independent executable the lowest address is usually 0 and dlpi_addr supplies
    // the base; for a fixed-address one dlpi_addr is 0 and the segment address supplies it.
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    if (lowest == UINTPTR_MAX)
        lowest = 0;
    *static_cast<std::uintptr_t *>(data) = static_cast<std::uintptr_t>(info->dlpi_addr) + lowest;
    // A non-zero result stops dl_iterate_phdr, so later libraries cannot overwrite the base.
    return 1;
}

} // namespace

std::string ComputerName()
{
    // Zero-filled and passed one byte short, so the text stays terminated even if the host name is
    // cut.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return std::string();
    std::string name;
    for (const char *p = host; *p && *p != '.' && name.size() < kMaxComputerNameLength; ++p)
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    return name;
}

bool GetComputerName(char *buf, std::uint32_t *size)
{
    // A null buffer is accepted with size 0, which lets a caller ask for the size needed.
    if (!size || (!buf && *size != 0)) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    std::string name = ComputerName();
    if (name.empty()) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // For "DB01", a size of 4 fails and becomes 5, while a size of 5 succeeds and becomes 4.
    if (*size < name.size() + 1) {
        *size = static_cast<std::uint32_t>(name.size() + 1);
        SetLastError(kErrBufferOverflow);
        return false;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    *size = static_cast<std::uint32_t>(name.size());
    return true;
}

bool ParseOsRelease(const char *release, OsVersion *out)
{
    if (!release || !out || !std::isdigit(static_cast<unsigned char>(*release)))
        return false;
    // Missing numbers stay 0, so "5.15" gives 5, 15, 0.
    std::uint32_t parts[3] = {0, 0, 0};
    const char *p = release;
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            break;
        std::uint32_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Keeps at most nine significant digits, which fit in 32 bits. Further digits are
            // skipped, so "12345678901" gives 123456789.
            if (v < 100000000)
                v = v * 10 + std::uint32_t(*p - '0');
            ++p;
        }
        parts[i] = v;
        if (*p != '.')
            break;
        ++p;
    }
    out->major = parts[0];
    out->minor = parts[1];
    out->build = parts[2];
    return true;
}

bool GetOsVersion(OsVersion *out)
{
    if (!out) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    struct utsname u;
    if (uname(&u) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (!ParseOsRelease(u.release, out)) {
        SetLastError(kErrNotSupported);
        return false;
    }
    return true;
}

std::string GetModuleFileName()
{
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) {
        SetLastErrorFromErrno(errno);
        return std::string();
    }
    // The length is passed explicitly because readlink does not terminate the text.
    return std::string(path, static_cast<std::size_t>(n));
}

std::uintptr_t GetModuleBaseAddress()
{
    std::uintptr_t base = 0;
    dl_iterate_phdr(FirstObject, &base);
    return base;
}

bool GetModuleOfAddress(const void *addr, std::uintptr_t *base, std::string *path)
{
    Dl_info info;
    if (!addr || dladdr(addr, &info) == 0) {
        SetLastError(kErrModNotFound);
        return false;
    }
    if (base)
        *base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (path)
        *path = info.dli_fname ? info.dli_fname : "";
    return true;
}

void ReturnFreedMemory() { (void)malloc_trim(0); }

} // namespace plat
