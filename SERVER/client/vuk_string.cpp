// Case-insensitive compares and path parts.
#include "client/vuk_string.h"

#include <cstring>

#include "client/error_codes.h"
#include "client/vuk_task.h"
#include "runtime/alloc.h"

namespace {

// Compares texts without regard to case and cuts paths into their parts. A compare looks up the
// thread's task once and then weighs byte by byte, through the task's tables or through this ASCII
// folding. The path extractor finds the bounds of a part by scanning for separators and passes
// them to CopyPart, which checks the size and terminates the result. Directory, base name, file
// name and extension all start from FileNameStart, so they agree on where the name begins.
inline int Fold(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

inline bool IsSep(char c)
{
    return c == '\\' || c == '/';
}

constexpr std::uint32_t kErrBufferTooSmall = ERR_API_BUFFER_TOO_SMALL;
constexpr std::uint32_t kErrBadPath = ERR_API_BAD_PATH;
constexpr std::uint32_t kErrBadKind = ERR_API_NOT_IMPLEMENTED;
constexpr std::uint32_t kErrTooLong = ERR_API_NAME_TOO_LONG;
constexpr std::size_t kMaxServerName = 48;
constexpr std::size_t kMaxName = 256;

// Copies n characters and a NUL when they fit.
std::uint32_t CopyPart(const char *pcFrom, std::size_t n, char *pszOut, std::uint32_t ulSize)
{
    // A part of 4 characters needs 5 bytes. When it does not fit, the caller gets an empty string,
    // not a cut one.
    if (n + 1 > ulSize) {
        if (ulSize > 0)
            pszOut[0] = '\0';
        return kErrBufferTooSmall;
    }
    if (MemSafeMemcpy(pszOut, pcFrom, std::int64_t(n), pszOut, ulSize) != 0)
        return kErrBufferTooSmall;
    pszOut[n] = '\0';
    return 0;
}

// Start of the file-name part: after the last separator, or after the last
// ":" when there is no separator.
const char *FileNameStart(const char *pszPath)
{
    // A separator wins over a colon: "C:\db\t.dbf" gives "t.dbf", and the colon counts only in a
    // form like "C:t.dbf". A bare name is returned whole.
    const char *pcSep = VukFindLastPathSeparator(pszPath);
    if (pcSep != nullptr)
        return pcSep + 1;
    const char *pcColon = std::strrchr(pszPath, ':');
    return pcColon != nullptr ? pcColon + 1 : pszPath;
}

} // namespace

int VukStrCmpI(const char *pszA, const char *pszB)
{
    // The largest size_t serves as no limit; the NUL ends the compare. Neither text may be null.
    return VukStrNCmpI(pszA, pszB, std::size_t(-1));
}

int VukStrNCmpI(const char *pszA, const char *pszB, std::size_t n)
{
    // With a task's collation tables: ANSI weights of the ANSI upper-case
    // forms; without (a thread that never used the engine): ASCII folding.
    const CTASK *pTask = VukPeekTaskObject();
    const bool bTables = pTask && pTask->ucCollationLoaded;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = static_cast<unsigned char>(pszA[i]);
        const unsigned char b = static_cast<unsigned char>(pszB[i]);
        // Upper-casing comes first and its result indexes the weights, so both cases of a letter
        // reach the same weight.
        const int wa = bTables ? pTask->aucAnsiWeights[pTask->aucAnsiUpper[a]] : Fold(a);
        const int wb = bTables ? pTask->aucAnsiWeights[pTask->aucAnsiUpper[b]] : Fold(b);
        if (wa != wb) return wa - wb;
        // Reached with equal weights only. Stopping when either text ends keeps the loop from
        // reading past a NUL, even if a table gives another byte the same weight.
        if (a == 0 || b == 0) return 0;
    }
    return 0;
}

const char *VukFindFirstPathSeparator(const char *pszPath)
{
    if (pszPath == nullptr)
        return nullptr;
    for (const char *p = pszPath; *p; ++p)
        if (IsSep(*p))
            return p;
    return nullptr;
}

char *VukFindFirstPathSeparator(char *pszPath)
{
    return const_cast<char *>(VukFindFirstPathSeparator(static_cast<const char *>(pszPath)));
}

const char *VukFindLastPathSeparator(const char *pszPath)
{
    if (pszPath == nullptr)
        return nullptr;
    const char *pcLast = nullptr;
    for (const char *p = pszPath; *p; ++p)
        if (IsSep(*p))
            pcLast = p;
    return pcLast;
}

char *VukFindLastPathSeparator(char *pszPath)
{
    return const_cast<char *>(VukFindLastPathSeparator(static_cast<const char *>(pszPath)));
}

std::uint32_t VukExtractPathPart(std::uint32_t ulKind, const char *pszPath, char *pszOut, std::uint32_t ulOutSize)
{
    if (ulOutSize == 0)
        ulOutSize = VUK_MAX_PATH + 1;
    if (pszOut == nullptr)
        return kErrBufferTooSmall;
    // Emptied up front, so the error exits below that copy nothing leave an empty string.
    pszOut[0] = '\0';
    if (pszPath == nullptr)
        return kErrBadPath;
    std::size_t len = std::strlen(pszPath);
    // Only the colon in second place is tested, not that a letter stands before it.
    bool bDrive = len > 1 && pszPath[1] == ':';

    switch (ulKind) {
    case 1: // drive
        if (!bDrive)
            return kErrBadPath; // "No drive letter available"
        return CopyPart(pszPath, 2, pszOut, ulOutSize);

    case 2: { // server
        // A drive stands in for the server: "C:\db" gives "C:", while "\\srv\db" gives "srv".
        if (bDrive)
            return CopyPart(pszPath, 2, pszOut, ulOutSize);
        const char *p = pszPath;
        while (IsSep(*p))
            ++p;
        if (*p == '\0')
            return kErrBadPath;
        const char *pcEnd = p;
        while (*pcEnd && !IsSep(*pcEnd))
            ++pcEnd;
        std::size_t n = std::size_t(pcEnd - p);
        if (n > kMaxServerName)
            return kErrTooLong;
        return CopyPart(p, n, pszOut, ulOutSize);
    }

    case 3: { // share
        const char *p = pszPath;
        while (IsSep(*p))
            ++p;
        // The separator that ends the server name; "\\srv\data\t.dbf" gives "data". A second
        // separator right behind it makes the share empty, which is a bad path.
        const char *pcSep = VukFindFirstPathSeparator(p);
        if (pcSep == nullptr)
            return kErrBadPath;
        const char *pcShare = pcSep + 1;
        const char *pcEnd = pcShare;
        while (*pcEnd && !IsSep(*pcEnd) && *pcEnd != ':')
            ++pcEnd;
        if (pcEnd == pcShare)
            return kErrBadPath;
        return CopyPart(pcShare, std::size_t(pcEnd - pcShare), pszOut, ulOutSize);
    }

    case 4: { // directory, with its last separator (or ":")
        const char *pcName = FileNameStart(pszPath);
        // The separator is counted in: "C:\db\t.dbf" gives 6 characters, "C:\db\". A bare name
        // gives an empty directory and 0.
        std::size_t n = std::size_t(pcName - pszPath);
        if (n > VUK_MAX_PATH)
            return kErrTooLong;
        return CopyPart(pszPath, n, pszOut, ulOutSize);
    }

    case 5: { // base name
        const char *pcName = FileNameStart(pszPath);
        // Searched from the name on, so a dot in a directory does not count; "t.a.dbf" gives
        // "t.a".
        const char *pcDot = std::strrchr(pcName, '.');
        std::size_t n = pcDot != nullptr ? std::size_t(pcDot - pcName) : std::strlen(pcName);
        if (n > kMaxName)
            return kErrTooLong;
        // With 8 bytes, "customers" comes back as "custome" together with the too-long code,
        // unlike the empty result of CopyPart.
        if (n + 1 > ulOutSize) {
            // What fits is still handed back, the caller learns it was cut.
            MemSafeMemcpy(pszOut, pcName, std::int64_t(ulOutSize) - 1, pszOut, ulOutSize);
            pszOut[ulOutSize - 1] = '\0';
            return kErrTooLong;
        }
        return CopyPart(pcName, n, pszOut, ulOutSize);
    }

    case 6: { // file name
        const char *pcName = FileNameStart(pszPath);
        std::size_t n = std::strlen(pcName);
        // The limit here is 255 characters, one less than for a base name.
        if (n >= kMaxName)
            return kErrTooLong;
        return CopyPart(pcName, n, pszOut, ulOutSize);
    }

    case 7: { // extension
        const char *pcName = FileNameStart(pszPath);
        const char *pcDot = std::strrchr(pcName, '.');
        // No extension is no error: the result is empty and the code 0.
        if (pcDot == nullptr)
            return 0;
        std::size_t n = std::strlen(pcDot + 1);
        if (n >= kMaxName)
            return kErrTooLong;
        return CopyPart(pcDot + 1, n, pszOut, ulOutSize);
    }

    default:
        return kErrBadKind;
    }
}
