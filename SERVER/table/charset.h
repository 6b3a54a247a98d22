// Case conversion and collation in the two character sets of table data:
// OEM (the DOS code page of DBF files) and ANSI (the Windows code page).
// The tables come from the collation blocks in the executable's data.
//
// Helpers without a character-set argument follow the current work area of
// the calling worker (the request being served); see
// IntrnSetCurrentCharsetResolver.
#pragma once
#include <cstddef>
#include <cstdint>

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
