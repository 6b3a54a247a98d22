// Small routines of the client engine shared with the dictionary and the
// SQL engine: owned texts and text lists, trimming, date-format checks,
// three-byte dates, soft returns, property-list slots and key lengths.
// (Path parts and the collated name compares are in vuk_string.h.)
#pragma once
#include <cstdint>

// Owned copy (free with std::free), null when memory is short.
char *VukStrDup(const char *pszText);
// One owned text of all texts up to a null, null when memory is short.
char *VukStrConcat(const char *pszFirst, ...);
// Option 1 leading, 2 trailing white space, in place. NUL-terminated texts
// get a NUL and the new length; others only the length (in/out).
void VukTrimString(char *pszText, std::uint32_t ulOptions, bool bTerminated, std::uint32_t *pulLength);
// Tokens of a text split at the separators (two leading blanks add the
// white-space characters); 0 or 5001. An empty text gives 0 and no list.
std::uint32_t VukSplitList(const char *pszText, const char *pszSeparators, std::uint16_t *pusCount, char ***pppList);
void VukFreeList(bool bFreeArray, std::uint16_t usCount, char ***pppList);
// Appends a value unless it is present; 0.
std::uint32_t VukAddUnique(std::uint32_t *pulArray, std::uint16_t *pusCount, std::uint32_t ulValue);

// In place through the calling thread's ANSI upper-case table, or ASCII.
void VukStrUpr(char *pszText);
// The first position of the pattern, without regard to case; null for null texts.
const char *VukStrStrI(const char *pszText, const char *pszPattern);
// Equal when all spaces are dropped from both.
bool VukNamesEqualIgnoringSpaces(const char *a, const char *b);

// M, D and Y runs of two; a C run of two only as CCYY.
bool VukIsValidDateFormat(const char *pszFormat);
// The engine's date-format rule: 5003 for 12 characters or more, upper case,
// the first YYYY becomes CCYY, 5009 when invalid; the result in acOut (12 bytes).
std::uint32_t VukCheckDateFormat(const char *pszFormat, char *acOut);

void VukPackDate3(std::uint8_t *pucBuffer, std::uint16_t usYear, std::uint16_t usMonth, std::uint16_t usDay);
void VukUnpackDate3(const std::uint8_t *pucBuffer, std::uint16_t *pusYear, std::uint16_t *pusMonth,
                    std::uint16_t *pusDay);

// Drops every 0x8D 0x0A pair of a memo text.
void VukRemoveSoftReturns(std::uint8_t *pucBuffer, std::uint32_t *pulLength);
// A path that names a temporary table (#name), or null.
const char *VukFindTempTableName(const char *pszPath);
// \\server:port\... loses ":port"; 0, or 5036 for any other path.
std::uint32_t VukStripServerPort(char *pszPath);
// Offset of entry n of a property list (16-bit length, then bytes; 0xFFFF
// marks an entry that is not set); *pusCount receives how many were walked.
std::uint32_t VukFindPropertySlot(const std::uint8_t *pucList, std::uint32_t ulSize, std::uint16_t usN,
                                  std::uint16_t *pusCount);
// A page too small to hold a key holds none (the formula would wrap).
inline constexpr std::uint32_t VukMaxKeyLength(std::uint32_t ulPageSize)
{
    return ulPageSize < 28 ? 0 : (ulPageSize - 12) / 2 - 8;
}

// The SQL engine's own number of a failure: for 7200 the four digits (at
// most) after "NativeError = " in the thread's last error text; the code
// itself for any other code, or when the text has no such number.
std::uint32_t VukGetNativeError(std::uint32_t ulCode);

// Appends one field to a packed field list (its first byte L: the size of
// an entry's fixed part): the u16 type from descriptor byte 129, L - 2
// attribute bytes from byte 135, the name from byte 0 and its NUL, at
// *pulPosition (counted from the list's start, moved past the entry). 5012
// when the entry would pass ulCapacity, or when L cannot hold the type or
// reaches past the descriptor.
std::uint32_t VukPackFieldDescriptor(std::uint32_t ulCapacity, std::uint8_t *pucList, const std::uint8_t *pucDescriptor,
                                     std::uint32_t *pulPosition);
