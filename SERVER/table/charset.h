// Case conversion and collation in the two character sets of table data:
// OEM (the DOS code page of DBF files) and ANSI (the Windows code page).
// The tables come from the collation blocks in the executable's data.
//
// Helpers without a character-set argument follow the current work area of
// the calling worker (the request being served); see
// IntrnSetCurrentCharsetResolver.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/errors.h"

// What the lookup of the current work area's character set found.
enum class INTRN_LOOKUP {
    Ok,        // *pucAnsi holds the work area's ucAnsi
    NoContext, // the thread serves no request: helpers change nothing, compares give 0
    BadHandle, // the handle names no work area: helpers fall back to byte rules
};
using INTRN_CHARSET_RESOLVER = INTRN_LOOKUP (*)(std::uint8_t *pucAnsi);

// Installs the lookup (the request layer does at start-up; tests do too).
// Null restores the built-in one, which reports NoContext. The resolver logs
// its own failure; the helpers log 9012 for BadHandle.
void IntrnSetCurrentCharsetResolver(INTRN_CHARSET_RESOLVER pfnResolver);

// The four tables of one character set, in the order requests 78 and 95 send them.
struct INTRN_TABLES {
    const std::uint8_t *pucWeights;
    const std::uint8_t *pucByWeight;
    const std::uint8_t *pucUpper;
    const std::uint8_t *pucLower;
};
INTRN_TABLES IntrnGetTables(bool bAnsi);

// In place, up to the NUL; return the text.
char *IntrnUpper(char *pszText);
char *IntrnLower(char *pszText);
char *IntrnUpperByCharset(std::uint8_t ucAnsi, char *pszText);
char *IntrnLowerByCharset(std::uint8_t ucAnsi, char *pszText);
// At most n bytes, stopping at a NUL; a null buffer logs 9124 and gives null.
char *IntrnLowerN(std::uint8_t ucAnsi, char *pszText, std::size_t n);

// -1, 0 or 1. With bBinary a byte compare of n bytes, else by weights.
int IntrnCompare(const void *pA, const void *pB, std::size_t n, bool bBinary);
// By the weights of the lower-case forms.
int IntrnCompareNoCase(const void *pA, const void *pB, std::size_t n);
// Same two compares with the character set given.
int IntrnCompareByCharset(std::uint8_t ucAnsi, const void *pA, const void *pB, std::size_t n);
// Keys of n bytes by the weights w of their characters, as
// IntrnCompareByCharset orders them (-1, 0, 1): bytes that are equal weigh
// the same, so the equal run is passed eight bytes at a time and the first
// byte that differs is found from the bits that differ (the last bytes of a
// key of eight or more as the eight that end it: those before the run's end
// are equal and differ in no bit); weights are looked up from that byte on,
// byte by byte past any two of equal weight (a table that folds characters).
// Inline for the index searches that compare keys in place.
[[gnu::always_inline]] inline int IntrnCompareWeights(const std::uint8_t *w, const std::uint8_t *a,
                                                      const std::uint8_t *b, std::size_t n)
{
    auto differ = [&](std::size_t at) {
        std::uint64_t x, y;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        return x ^ y;
    };
    auto first = [](std::uint64_t z) {
        if constexpr (std::endian::native == std::endian::little) return std::size_t(std::countr_zero(z)) / 8;
        else return std::size_t(std::countl_zero(z)) / 8;
    };
    std::size_t i = 0;
    while (n >= 8) {
        const std::size_t at = i + 8 <= n ? i : n - 8;
        const std::uint64_t z = differ(at);
        if (z != 0) {
            i = at + first(z);
            break;
        }
        i = at + 8;
        if (i >= n) return 0;
    }
    for (; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (const int d = int(w[a[i]]) - int(w[b[i]])) return d < 0 ? -1 : 1;
    }
    return 0;
}

int IntrnCompareNoCaseByCharset(std::uint8_t ucAnsi, const void *pA, const void *pB, std::size_t n);
// NUL-terminated texts by weights; null sorts first.
int IntrnCompareText(std::uint8_t ucAnsi, const char *pszA, const char *pszB);

// The next / previous character in collation order (key-range bounds). The
// flag is set when the step passes the end; the character then wraps.
void IntrnNextCollatedChar(std::uint8_t *pucChar, bool bBinary, bool *pbOverflow);
void IntrnPrevCollatedChar(std::uint8_t *pucChar, bool bBinary, bool *pbUnderflow);

// Reply data of requests 78 and 95. bAllTables: the 2048 bytes of the eight
// collation tables (OEM weights, by weight, upper, lower, then ANSI), else
// the 512 bytes of the ANSI-to-OEM and OEM-to-ANSI conversions. Returns the
// length written; pucOut must hold 2048 bytes.
inline constexpr std::size_t INTRN_ALL_TABLES_SIZE = 2048;
inline constexpr std::size_t INTRN_CONVERSION_TABLES_SIZE = 512;
std::size_t IntrnBuildCharTables(bool bAllTables, std::uint8_t *pucOut);

// Conversion of one byte between the ANSI and OEM code pages (the
// tables the 512-byte reply sends).
std::uint8_t IntrnAnsiToOem(std::uint8_t c);
std::uint8_t IntrnOemToAnsi(std::uint8_t c);
