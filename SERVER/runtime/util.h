// Small routines shared across the server: critical-section wrappers, the
// field-type name table, identifier quotes, loading of the COM run time,
// money / 64-bit integer / double / number-text conversions, unique temporary
// file names next to a path, the discovery name, and path conversions
// (server paths to UNC, full paths from relative ones and back).
//
// Money is a signed 64-bit count of ten-thousandths (four implied decimals).
// Error codes returned here are client-API codes without a class (5005,
// 5020, 5070, 5179) unless stated otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#include "client/error_codes.h"
#include "runtime/errors.h"

// ---- critical sections ---------------------------------------------------------

// A re-entrant critical section that lives in zero-filled memory until it
// is initialised (fixed server tables are zero-filled when allocated).
struct UTIL_CRITICAL_SECTION {
    alignas(16) unsigned char aucStorage[64];
    std::uint8_t ucReady;
};
void UtilInitCriticalSection(UTIL_CRITICAL_SECTION *pcs);
void UtilDeleteCriticalSection(UTIL_CRITICAL_SECTION *pcs);
void UtilEnterCriticalSection(UTIL_CRITICAL_SECTION *pcs);
void UtilLeaveCriticalSection(UTIL_CRITICAL_SECTION *pcs);
// Nonzero once initialised (and until deleted).
int UtilIsCriticalSectionReady(const UTIL_CRITICAL_SECTION *pcs);

// ---- names and quotes ----------------------------------------------------------

// Field types of the client API.
inline constexpr std::uint16_t UTIL_FIELD_LOGICAL = 1;
inline constexpr std::uint16_t UTIL_FIELD_NUMERIC = 2;
inline constexpr std::uint16_t UTIL_FIELD_DATE = 3;
inline constexpr std::uint16_t UTIL_FIELD_CHARACTER = 4;
inline constexpr std::uint16_t UTIL_FIELD_MEMO = 5;
inline constexpr std::uint16_t UTIL_FIELD_BINARY = 6;
inline constexpr std::uint16_t UTIL_FIELD_IMAGE = 7;
inline constexpr std::uint16_t UTIL_FIELD_VARCHAR = 8;
inline constexpr std::uint16_t UTIL_FIELD_SHORTDATE = 9;
inline constexpr std::uint16_t UTIL_FIELD_DOUBLE = 10;
inline constexpr std::uint16_t UTIL_FIELD_INTEGER = 11;
inline constexpr std::uint16_t UTIL_FIELD_SHORTINT = 12;
inline constexpr std::uint16_t UTIL_FIELD_TIME = 13;
inline constexpr std::uint16_t UTIL_FIELD_TIMESTAMP = 14;
inline constexpr std::uint16_t UTIL_FIELD_AUTOINC = 15;
inline constexpr std::uint16_t UTIL_FIELD_RAW = 16;
inline constexpr std::uint16_t UTIL_FIELD_CURDOUBLE = 17;
inline constexpr std::uint16_t UTIL_FIELD_MONEY = 18;
inline constexpr std::uint16_t UTIL_FIELD_CICHARACTER = 20;
inline constexpr std::uint16_t UTIL_FIELD_GENERAL = 51;
inline constexpr std::uint16_t UTIL_FIELD_PICTURE = 52;

// The first type name that begins with pszName (case-sensitive), so "C" is
// CHARACTER and "" is CHARACTER; 0 when none.
std::uint16_t UtilFieldTypeFromName(const char *pszName);

// Double quotes unless the text holds one; then single quotes unless it holds
// one too; then "[" and "]".
void UtilChooseQuoteChars(const char *pszText, std::uint32_t ulLength, char *pcOpen, char *pcClose);

// 0 when the COM run time is available, 1 otherwise (always 1 on Linux).
// On 1 nothing stays loaded and no entry is known.
std::uint32_t UtilLoadCom();
// Unloads what UtilLoadCom loaded.
void UtilUnloadCom();
// Entry of the loaded run time by name ("CoInitializeEx", ...), NULL when
// not loaded.
void *UtilComEntry(const char *pszName);

// ---- money and integers --------------------------------------------------------------

inline constexpr std::uint32_t UTIL_ERR_BUFFER_TOO_SMALL = ERR_API_BUFFER_TOO_SMALL;
inline constexpr std::uint32_t UTIL_ERR_BAD_PATH = ERR_API_BAD_PATH;
inline constexpr std::uint32_t UTIL_ERR_BAD_NUMBER = ERR_API_BAD_DATA_TYPE;
inline constexpr std::uint32_t UTIL_ERR_OUT_OF_RANGE = ERR_API_RESULT_TOO_LONG;
inline constexpr std::uint32_t UTIL_ERR_DIVIDE_BY_ZERO = ERR_API_DIVIDE_BY_ZERO;

// Divides by 10000, rounding half away from zero.
std::int64_t UtilMoneyToInt64(std::int64_t llMoney);
// 0 with money x 0.0001.
std::uint32_t UtilMoneyToDouble(std::int64_t llMoney, double *pdValue);
// 0, or 5179 when the value x 10000 (before or after rounding half away
// from zero) lies outside the signed 64-bit range, or is not a number.
std::uint32_t UtilDoubleToMoney(double dValue, std::int64_t *pllMoney);
// Skips leading blanks, drops trailing blanks and NULs, takes one "-" (sets
// *pbNegative) or "+", skips blanks after it. Returns the first character
// left; *pulLength becomes the length left.
const char *UtilTrimNumberText(const char *pszText, std::uint32_t *pulLength, bool *pbNegative);
// 0, 5070 (not a number) or 5179 (fraction or overflow; overflow gives
// +/-9223372036854775807).
std::uint32_t UtilTextToInt64(const char *pszText, std::uint32_t ulLength, std::int64_t *pllValue);
// Up to four decimals; with bRound a fifth decimal of 5..9 rounds away from
// zero, without it any further non-zero digit is 5179. 0, 5070 or 5179
// (overflow gives +/-9223372036854775807).
std::uint32_t UtilTextToMoney(const char *pszText, std::uint32_t ulLength, bool bRound, std::int64_t *pllMoney);
// "-1.2345", ".0005", ".0000"; *pulSize in: buffer size, out: length + 1
// (on 5005 the size needed).
std::uint32_t UtilMoneyToText(std::int64_t llMoney, char *pszOut, std::uint32_t *pulSize);
// Sign bit flipped, big-endian, so keys sort bytewise in numeric order.
void UtilInt64ToKey(std::int64_t llValue, std::uint8_t *pucKey);
// Decimal text; *pulSize as for UtilMoneyToText.
std::uint32_t UtilInt64ToText(std::int64_t llValue, char *pszOut, std::uint32_t *pulSize);
// Exact product and quotient, rounded half away from zero to four decimals.
// 0, 5179 when the result does not fit (the result is then the largest value
// of its sign), 4020 for a zero divisor.
std::uint32_t UtilMoneyMultiply(std::int64_t llA, std::int64_t llB, std::int64_t *pllResult);
std::uint32_t UtilMoneyDivide(std::int64_t llA, std::int64_t llB, std::int64_t *pllResult);

// ---- temporary names, ports, substrings --------------------------------------------

// A file name in the folder of pszPath (up to its last "\" or "/") that no
// other call of this process has given: an 8-character base name from a
// counter, extension ".tmp", a server port removed. 0, or 5005 when it does
// not fit ulOutSize bytes (the name is then empty).
std::uint32_t UtilMakeTempFileName(const char *pszPath, char *pszOut, std::uint32_t ulOutSize);
// Formats the name for one counter value (what UtilMakeTempFileName uses).
void UtilFormatTempFileName(const char *pszFolder, std::uint32_t ulValue, char *pszOut, std::size_t ulOutSize);
// "server:6262\share" becomes "server\share" (in place); a ":" with digits
// up to the end, or followed by anything but a separator, changes nothing.
void UtilStripPortFromPath(char *pszPath);
// First position where pszPart matches without regard to case; NULL when
// either is NULL or there is none.
const char *UtilFindSubstring(const char *pszText, const char *pszPart);

// "JEX_" (pszPrefix) + computer name + "_NT" into a 48-byte buffer. 0 or the
// error value (logged): a copy error, or 8023 (class 8000) when the computer
// name cannot be read.
INTERNAL_ERROR MainBuildDiscoveryName(char *pszOut, const char *pszPrefix);

// ---- path helpers -------------------------------------------------------------------
//
// Client paths come as drive paths ("c:\x"), UNC paths ("\\srv\share\x") or
// server paths ("srv:\share\x" or "srv:/share/x"). Buffers hold at most 260
// characters plus the NUL. ulContext is the caller's server-kind mask,
// passed on for the collation-aware compares of a later version.

inline constexpr std::uint32_t UTIL_PATH_BUFFER = 261;

// Appends c unless the path already ends with it (an empty path gets it).
// 0, or 5005 when it does not fit ulSize bytes.
std::uint32_t PathAppendCharIfMissing(char c, char *pszPath, std::uint32_t ulSize);
// A server path ("srv:path", the ":" not second, no leading separator)
// becomes UNC: "\\" + server + "\" + path with "/" turned into "\". Other
// paths stay. Then PathFinishServerPath. In place in a 261-byte buffer;
// 0 or 5020 when the result would not fit.
std::uint32_t PathNormalizeServerPath(std::uint32_t ulContext, char *pszPath);
// pszResult (261 bytes) = pszPath with a remaining server form made UNC and
// "\" appended when it names only a share ("\\srv\share"). 0 or 5020.
std::uint32_t PathFinishServerPath(std::uint32_t ulContext, char *pszResult, const char *pszPath);
// "X:" for a drive path; otherwise the server part of the normalised path.
// pszOut holds at least 49 bytes. 0 or the path-part error (name empty).
std::uint32_t PathGetServerName(std::uint32_t ulContext, const char *pszPath, char *pszOut);
// The full path of pszPath relative to the folder pszBase. *pulSize in: the
// buffer size; out: length + 1 (on 5005 the size needed). 0, 5020 (its text
// set as the thread's last API error) or 5005.
std::uint32_t PathMakeFull(const char *pszBase, const char *pszPath, char *pszOut, std::uint32_t *pulSize);
// pszPath relative to the folder pszBase ("." for the folder itself, "..\x"
// one level up, "...\x" two). 0, 5020 or 5005 as for PathMakeFull.
std::uint32_t PathMakeRelative(const char *pszBase, const char *pszPath, char *pszOut, std::uint32_t *pulSize);
