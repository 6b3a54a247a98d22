// Facts about this machine and this process.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// Longest computer name, as NetBIOS allows.
inline constexpr std::uint32_t kMaxComputerNameLength = 15;

// The host name up to its first ".", upper-case, at most 15 characters.
// *size is the buffer size in characters on entry; on success it is the
// length without the NUL. A buffer too small fails with kErrBufferOverflow
// and *size set to the size needed including the NUL.
bool GetComputerName(char *buf, std::uint32_t *size);
std::string ComputerName();

struct OsVersion {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build; // third number of the kernel release, 0 if none
};
// From the kernel release (uname), e.g. "6.1.0-18-amd64" gives 6.1.0.
bool GetOsVersion(OsVersion *out);
// Parses a release text as GetOsVersion does; false when it starts with no digit.
bool ParseOsRelease(const char *release, OsVersion *out);

// Full path of the running executable; empty on failure.
std::string GetModuleFileName();
// Load address of the running executable (for the "started" event).
std::uintptr_t GetModuleBaseAddress();
// Load address and path of the module that holds addr; false if none does.
bool GetModuleOfAddress(const void *addr, std::uintptr_t *base, std::string *path);

// Gives the pages of freed heap blocks back to the system (the allocator
// keeps what a burst of large blocks left behind otherwise).
void ReturnFreedMemory();

} // namespace plat
