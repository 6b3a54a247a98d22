// The installer session as the install and custom-action libraries see it:
// an opaque handle whose properties they read. The session lives in the
// install host; the libraries are separate shared objects, so the handle
// carries its own reader instead of pointing into a table of one library.
#pragma once
#include <cstdint>

using MSIHANDLE = std::uintptr_t;

struct MSI_SESSION {
    std::uint32_t ulMagic; // MSI_SESSION_MAGIC
    // Copies the property (empty when not set) as MsiGetPropertyA does.
    std::uint32_t (*pfnGetProperty)(const MSI_SESSION *, const char *pszName, char *pszBuffer,
                                    std::uint32_t *pulSize);
    void *pvContext;
};
inline constexpr std::uint32_t MSI_SESSION_MAGIC = 0x4D534931; // "MSI1"

inline constexpr std::uint32_t MSI_ERROR_SUCCESS = 0;
inline constexpr std::uint32_t MSI_ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t MSI_ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t MSI_ERROR_INSTALL_FAILURE = 1603;
inline constexpr std::uint32_t MSI_ERROR_FUNCTION_FAILED = 1626;

// *pulSize: on entry the buffer size in characters, on return the length of
// the value without its NUL; a value that does not fit is cut, gives
// MSI_ERROR_MORE_DATA and the length needed.
inline std::uint32_t MsiGetPropertyA(MSIHANDLE hSession, const char *pszName, char *pszBuffer,
                                     std::uint32_t *pulSize)
{
    const auto *p = reinterpret_cast<const MSI_SESSION *>(hSession);
    if (p == nullptr || p->ulMagic != MSI_SESSION_MAGIC || p->pfnGetProperty == nullptr || pulSize == nullptr)
        return MSI_ERROR_INVALID_HANDLE;
    return p->pfnGetProperty(p, pszName, pszBuffer, pulSize);
}
