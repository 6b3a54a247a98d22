// Text and path helpers of the in-process client engine that the server
// itself uses: case-insensitive compares and the path-part extractor.
//
// The compares go through the calling thread's collation tables when it has
// a task; a thread that never used the engine folds ASCII letters.
#pragma once
#include <cstddef>
#include <cstdint>

// Longest path the helpers handle, not counting the NUL.
inline constexpr std::uint32_t VUK_MAX_PATH = 260;

// Path-part kinds of VukExtractPathPart.
inline constexpr std::uint32_t VUK_PART_DRIVE = 1;
inline constexpr std::uint32_t VUK_PART_SERVER = 2;
inline constexpr std::uint32_t VUK_PART_SHARE = 3;
inline constexpr std::uint32_t VUK_PART_DIRECTORY = 4;
inline constexpr std::uint32_t VUK_PART_BASE_NAME = 5;
inline constexpr std::uint32_t VUK_PART_FILE_NAME = 6;
inline constexpr std::uint32_t VUK_PART_EXTENSION = 7;

// 0 when equal without regard to case; otherwise the difference of the
// folded characters at the first differing position (sign gives the order).
int VukStrCmpI(const char *pszA, const char *pszB);
// The same over at most n characters.
int VukStrNCmpI(const char *pszA, const char *pszB, std::size_t n);

// The first, or the last, "\" or "/" of a path; NULL when none (or no path).
const char *VukFindFirstPathSeparator(const char *pszPath);
char *VukFindFirstPathSeparator(char *pszPath);
const char *VukFindLastPathSeparator(const char *pszPath);
char *VukFindLastPathSeparator(char *pszPath);

// Copies one part of a path into pszOut (ulOutSize bytes including the NUL;
// 0 means a buffer of VUK_MAX_PATH + 1 bytes): 1 drive, 2 server, 3 share,
// 4 directory (with its last separator), 5 base name, 6 file name,
// 7 extension. Returns 0 or a client-API code: 5020 bad path, 5050 too long,
// 5005 buffer too small, 5042 unknown kind. pszOut is always terminated when
// ulOutSize allows it.
std::uint32_t VukExtractPathPart(std::uint32_t ulKind, const char *pszPath, char *pszOut, std::uint32_t ulOutSize);
