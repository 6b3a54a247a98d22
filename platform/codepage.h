// Character-set conversion between the ANSI code page (1252), the OEM code
// page (437), UTF-8 and 16-bit Unicode (char16_t).
//
// The single-byte tables are built once from iconv; every byte maps to
// something. Where a character has no exact counterpart in the other code
// page a best-fit character is used (accented letters lose their accent,
// box drawing becomes + - | and =, Greek letters their Latin look-alike,
// typographic quotes and dashes their plain form) and "?" when nothing fits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

inline constexpr std::uint32_t kCpAcp = 0;     // the ANSI code page
inline constexpr std::uint32_t kCpOemCp = 1;   // the OEM code page
inline constexpr std::uint32_t kCp437 = 437;
inline constexpr std::uint32_t kCp1252 = 1252;
inline constexpr std::uint32_t kCpUtf8 = 65001;

// MultiByteToWideChar flags.
inline constexpr std::uint32_t kMbPrecomposed = 0x01;
inline constexpr std::uint32_t kMbErrInvalidChars = 0x08;
// WideCharToMultiByte flags.
inline constexpr std::uint32_t kWcNoBestFitChars = 0x400;
inline constexpr std::uint32_t kWcErrInvalidChars = 0x80;

std::uint32_t GetAcp();   // 1252
std::uint32_t GetOemCp(); // 437

// NUL-terminated; src and dst may be the same buffer. False on a null argument.
bool CharToOem(const char *src, char *dst);
bool OemToChar(const char *src, char *dst);
// Exactly len bytes (NULs included); src and dst may be the same buffer.
bool CharToOemBuff(const char *src, char *dst, std::uint32_t len);
bool OemToCharBuff(const char *src, char *dst, std::uint32_t len);

// Single-byte translation of one byte.
std::uint8_t AnsiToOemByte(std::uint8_t c);
std::uint8_t OemToAnsiByte(std::uint8_t c);

// srcLen -1: src is NUL-terminated and the NUL is converted too.
// dstLen 0: returns the number of units needed. Returns 0 on failure with
// the last error set (kErrInsufficientBuffer, kErrInvalidParameter,
// kErrInvalidFlags, kErrNoUnicodeTranslation). Bad UTF-8 becomes U+FFFD
// unless kMbErrInvalidChars is given.
int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char *src, int srcLen,
                        char16_t *dst, int dstLen);
// defaultChar (single-byte pages only; "?" when null) replaces characters the
// page lacks; *usedDefault tells whether it was needed. Unpaired surrogates
// become U+FFFD in UTF-8 unless kWcErrInvalidChars is given.
int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t *src, int srcLen,
                        char *dst, int dstLen, const char *defaultChar, bool *usedDefault);

} // namespace plat
