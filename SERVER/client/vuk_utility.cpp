// Engine utilities: texts, lists, date formats, packed dates.
#include "client/vuk_utility.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_fields.h"
#include "client/vuk_string.h"
#include "client/vuk_task.h"

namespace {

// A fixed set of six characters, independent of the locale.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Folds by the task's own table once its collation is loaded, and before that only a to z. Bytes
// above 0x7F may therefore compare differently before and after loading.
unsigned char Upper(unsigned char c)
{
    const CTASK *p = VukPeekTaskObject();
    if (p && p->ucCollationLoaded) return p->aucAnsiUpper[c];
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// Exactly one run of two of the letter.
bool RunOfTwo(const char *f, char c, const char **ppAt)
{
    // Finds the first occurrence, wants the same letter right behind it and none later. For M,
    // MM/DD passes, while MMM and MM-MM fail at the search from p + 2.
    const char *p = std::strchr(f, c);
    if (!p || p[1] != c) return false;
    if (std::strchr(p + 2, c)) return false;
    if (ppAt) *ppAt = p;
    return true;
}

} // namespace

// The copy comes from malloc and belongs to the caller. A null text and a failed allocation both
// give null.
char *VukStrDup(const char *pszText)
{
    if (!pszText) return nullptr;
    const std::size_t n = std::strlen(pszText) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p) std::memcpy(p, pszText, n);
    return p;
}

// Joins strings up to the first null pointer, so the list must end with one. A null first argument
// gives an empty string, not null. The caller frees the result.
char *VukStrConcat(const char *pszFirst, ...)
{
    std::size_t n = 0;
    va_list ap;
    va_start(ap, pszFirst);
    for (const char *p = pszFirst; p; p = va_arg(ap, const char *)) n += std::strlen(p);
    va_end(ap);
    // The zeroed block starts as an empty string, which the first strcat needs.
    char *pOut = static_cast<char *>(std::calloc(n + 1, 1));
    if (!pOut) return nullptr;
    // The first pass used up the argument list, so it is started again for the copying.
    va_start(ap, pszFirst);
    for (const char *p = pszFirst; p; p = va_arg(ap, const char *)) std::strcat(pOut, p);
    va_end(ap);
    return pOut;
}

// Option bit 2 trims the end and bit 1 the start, so 3 does both. *pulLength is read only for
// unterminated text but is written in either case. Two blanks, ab and one blank with option 3 go
// from 5 to 4, then to 2.
void VukTrimString(char *pszText, std::uint32_t ulOptions, bool bTerminated, std::uint32_t *pulLength)
{
    std::uint32_t n = bTerminated ? std::uint32_t(std::strlen(pszText)) : *pulLength;
    if (ulOptions & 2)
        while (n && IsWhite(pszText[n - 1])) --n;
    if (ulOptions & 1) {
        std::uint32_t s = 0;
        while (s < n && IsWhite(pszText[s])) ++s;
        // Source and target overlap, which memcpy does not allow.
        std::memmove(pszText, pszText + s, n - s);
        n -= s;
    }
    if (bTerminated) pszText[n] = 0;
    *pulLength = n;
}

// Cuts the text at any of the separator characters. Runs of them count as one, so a,,b gives two
// entries. Without separators the whole text is one entry. The outputs are cleared first and
// filled only on success; the caller frees them with VukFreeList.
std::uint32_t VukSplitList(const char *pszText, const char *pszSeparators, std::uint16_t *pusCount, char ***pppList)
{
    *pusCount = 0;
    *pppList = nullptr;
    if (!pszText || !*pszText) return 0;
    const std::size_t n = std::strlen(pszText);
    // Tokens need a separator between them, so n characters hold at most (n + 1) / 2: a,b,c has 5
    // and gives 3. The extra slot stays null behind the last one.
    char **ppList = static_cast<char **>(std::calloc((n + 1) / 2 + 1, sizeof(char *)));
    if (!ppList) return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
    std::string_view seps = pszSeparators ? pszSeparators : "";
    std::string strSeps(seps);
    // Two leading blanks in the separator list ask for control characters such as tab and line
    // ends as well.
    if (seps.size() >= 2 && seps[0] == ' ' && seps[1] == ' ') strSeps += "\b\t\n\v\f\r ";
    std::uint16_t usCount = 0;
    for (std::size_t i = 0; i < n;) {
        while (i < n && strSeps.find(pszText[i]) != std::string::npos) ++i;
        if (i >= n) break;
        std::size_t j = i;
        while (j < n && strSeps.find(pszText[j]) == std::string::npos) ++j;
        char *pTok = static_cast<char *>(std::malloc(j - i + 1));
        if (!pTok) {
            // Frees the tokens made so far together with the array.
            VukFreeList(true, usCount, &ppList);
            return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
        }
        std::memcpy(pTok, pszText + i, j - i);
        pTok[j - i] = 0;
        ppList[usCount++] = pTok;
        i = j;
    }
    *pusCount = usCount;
    *pppList = ppList;
    return 0;
}

// With bFreeArray false the strings go but the array stays, its entries set to null, so a second
// call finds nothing to free twice.
void VukFreeList(bool bFreeArray, std::uint16_t usCount, char ***pppList)
{
    if (!pppList || !*pppList) return;
    for (std::uint16_t i = 0; i < usCount; ++i) {
        std::free((*pppList)[i]);
        (*pppList)[i] = nullptr;
    }
    if (bFreeArray) {
        std::free(*pppList);
        *pppList = nullptr;
    }
}

// The array must have room for one more entry, as its size is not known here. A value already
// present leaves the count alone; the result is 0 either way.
std::uint32_t VukAddUnique(std::uint32_t *pulArray, std::uint16_t *pusCount, std::uint32_t ulValue)
{
    for (std::uint16_t i = 0; i < *pusCount; ++i)
        if (pulArray[i] == ulValue) return 0;
    pulArray[(*pusCount)++] = ulValue;
    return 0;
}

void VukStrUpr(char *pszText)
{
    for (; pszText && *pszText; ++pszText) *pszText = char(Upper(static_cast<unsigned char>(*pszText)));
}

const char *VukStrStrI(const char *pszText, const char *pszPattern)
{
    if (!pszText || !pszPattern) return nullptr;
    const std::size_t n = std::strlen(pszPattern);
    // Tries each position including the closing NUL. An empty pattern matches at once and returns
    // the text's start.
    for (const char *p = pszText;; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] && Upper(static_cast<unsigned char>(p[i])) == Upper(static_cast<unsigned char>(pszPattern[i])))
            ++i;
        if (i == n) return p;
        if (!*p) return nullptr;
    }
}

// Skips blanks before each compared character, so AB C equals A BC. Letter case does not count,
// and both names must run out together.
bool VukNamesEqualIgnoringSpaces(const char *a, const char *b)
{
    for (;;) {
        while (*a == ' ') ++a;
        while (*b == ' ') ++b;
        if (!*a || !*b) return !*a && !*b;
        if (VukStrNCmpI(a, b, 1) != 0) return false;
        ++a;
        ++b;
    }
}

bool VukIsValidDateFormat(const char *f)
{
    if (!f) return false;
    if (!RunOfTwo(f, 'M', nullptr) || !RunOfTwo(f, 'D', nullptr) || !RunOfTwo(f, 'Y', nullptr)) return false;
    // The century is optional, but when present its pair must stand directly before the YY, as in
    // CCYY-MM-DD.
    if (std::strchr(f, 'C')) {
        const char *pC = nullptr;
        if (!RunOfTwo(f, 'C', &pC) || pC[2] != 'Y') return false;
    }
    return true;
}

// Writes the upper-case form with a four-letter year turned into CCYY: dd.mm.yyyy gives
// DD.MM.CCYY. acOut must hold 12 bytes and is untouched on an error.
std::uint32_t VukCheckDateFormat(const char *pszFormat, char *acOut)
{
    const char *f = pszFormat ? pszFormat : "";
    // Eleven characters and the NUL fill ac exactly, so the strcpy below depends on this check.
    if (strnlen(f, 12) >= 12) return JexSetLastError(ERR_API_DATA_TOO_LONG, nullptr);
    char ac[12];
    std::strcpy(ac, f);
    VukStrUpr(ac);
    // Must come before the validity check, which refuses more than two Y.
    if (char *p = std::strstr(ac, "YYYY")) p[0] = p[1] = 'C';
    if (!VukIsValidDateFormat(ac)) return JexSetLastError(ERR_API_BAD_DATE_FORMAT, nullptr);
    std::memcpy(acOut, ac, 12);
    return 0;
}

// Packs 15 bits of year, 4 of month and 5 of day, high bits first. 2024-12-25 becomes 0F D1 99:
// the top bit of the month is the lowest bit of the second byte.
void VukPackDate3(std::uint8_t *b, std::uint16_t y, std::uint16_t m, std::uint16_t d)
{
    b[0] = std::uint8_t(y >> 7);
    b[1] = std::uint8_t((y << 1 | m >> 3) & 0xFF);
    b[2] = std::uint8_t((m << 5 | d) & 0xFF);
}

void VukUnpackDate3(const std::uint8_t *b, std::uint16_t *y, std::uint16_t *m, std::uint16_t *d)
{
    *y = std::uint16_t((b[0] << 7) | (b[1] >> 1));
    *m = std::uint16_t(((b[1] & 1) << 3) | (b[2] >> 5));
    *d = std::uint16_t(b[2] & 0x1F);
}

// Drops each pair 0x8D 0x0A in place; a 0x8D without the line feed stays. The write index never
// passes the read index, so no second buffer is needed.
void VukRemoveSoftReturns(std::uint8_t *buf, std::uint32_t *pulLength)
{
    std::uint32_t w = 0;
    const std::uint32_t n = *pulLength;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (buf[r] == 0x8D && r + 1 < n && buf[r + 1] == 0x0A) {
            ++r;
            continue;
        }
        buf[w++] = buf[r];
    }
    *pulLength = w;
}

// The result points into pszPath and lives as long as it does. A # behind a separator needs at
// least one more character.
const char *VukFindTempTableName(const char *pszPath)
{
    if (!pszPath) return nullptr;
    if (pszPath[0] == '#') return pszPath;
    const char *p = VukFindLastPathSeparator(pszPath);
    if (p && p[1] == '#' && p[2]) return p + 1;
    return nullptr;
}

// Cuts the colon and digits out in place: \\srv:1234\vol becomes \\srv\vol. Only the first colon
// counts; if no digit follows it, the path stays as it is and the code is returned.
std::uint32_t VukStripServerPort(char *pszPath)
{
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (!pszPath || !sep(pszPath[0]) || !sep(pszPath[1])) return ERR_API_NO_CONNECTION;
    char *pColon = std::strchr(pszPath + 2, ':');
    if (!pColon || !(pColon[1] >= '0' && pColon[1] <= '9')) return ERR_API_NO_CONNECTION;
    char *pEnd = pColon + 1;
    while (*pEnd >= '0' && *pEnd <= '9') ++pEnd;
    std::memmove(pColon, pEnd, std::strlen(pEnd) + 1);
    return 0;
}

// Walks entries made of a little-endian 16-bit length and that many bytes; usN counts from 1. With
// fewer entries the last one's offset is returned, so the caller must compare *pusCount with usN
// to know whether it was found.
std::uint32_t VukFindPropertySlot(const std::uint8_t *pucList, std::uint32_t ulSize, std::uint16_t usN,
                                  std::uint16_t *pusCount)
{
    *pusCount = 0;
    if (usN == 0) return 0;
    std::uint32_t ulAt = 0, ulLast = 0;
    while (ulAt + 2 <= ulSize) {
        const std::uint16_t usLength = std::uint16_t(pucList[ulAt] | (pucList[ulAt + 1] << 8));
        // 0xFFFF is a marker with no bytes behind it, so the next entry starts 2 bytes on.
        const std::uint32_t ulBytes = usLength == 0xFFFF ? 0 : usLength;
        // An entry that would run past the end is not counted and ends the walk.
        if (ulAt + 2 + ulBytes > ulSize) break;
        ++*pusCount;
        ulLast = ulAt;
        if (*pusCount == usN) return ulAt;
        ulAt += 2 + ulBytes;
    }
    return ulLast;
}

// For the general engine failure it takes the number from the last error text, so it must run
// before another error replaces that text. Other codes pass through unchanged.
std::uint32_t VukGetNativeError(std::uint32_t ulCode)
{
    if (ulCode != (ERR_SQL_ENGINE_FAILED & 0xFFFF)) return ulCode;
    const char *pszText = VukGetLastErrorText();
    const char *p = pszText ? std::strstr(pszText, "NativeError = ") : nullptr;
    if (!p) return ulCode;
    p += std::strlen("NativeError = ");
    std::uint32_t ulNative = 0;
    int iDigits = 0;
    for (; iDigits < 4 && p[iDigits] >= '0' && p[iDigits] <= '9'; ++iDigits) ulNative = ulNative * 10 + std::uint32_t(p[iDigits] - '0');
    // No digits (a sign, say): keep the failure rather than answer 0.
    return iDigits ? ulNative : ulCode;
}

// Appends one entry at *pulPosition: type, attributes, then the name with its NUL. The first byte
// of the list gives the size of the fixed part. With 10 there, position 100 and name CITY, the new
// position is 115. On an error neither list nor position changes.
std::uint32_t VukPackFieldDescriptor(std::uint32_t ulCapacity, std::uint8_t *pucList, const std::uint8_t *pucDescriptor,
                                     std::uint32_t *pulPosition)
{
    static const char kTooLarge[] = "The field definition is too large.  Reduce the length of the field names.";
    const std::uint32_t ulFixed = pucList[0];
    // The fixed part includes the 2 type bytes; the rest must lie inside the descriptor, or the
    // copy of the attributes would read past it.
    if (ulFixed < 2 || ulFixed - 2 > VUK_FIELD_DESCRIPTOR_SIZE - VUK_FIELD_ATTRIBUTES)
        return JexSetLastError(ERR_API_FIELD_DEFINITION, kTooLarge);
    const char *pszName = reinterpret_cast<const char *>(pucDescriptor);
    const std::uint32_t ulName = std::uint32_t(strnlen(pszName, VUK_FIELD_NAME_SIZE - 1));
    // Summed in 64 bits so that a high position cannot wrap and pass the capacity check.
    const std::uint64_t ullEnd = std::uint64_t(*pulPosition) + ulFixed + ulName + 1;
    if (ullEnd > ulCapacity) return JexSetLastError(ERR_API_FIELD_DEFINITION, kTooLarge);
    std::uint8_t *p = pucList + *pulPosition;
    std::memcpy(p, pucDescriptor + VUK_FIELD_TYPE_OFFSET, 2);
    std::memcpy(p + 2, pucDescriptor + VUK_FIELD_ATTRIBUTES, ulFixed - 2);
    std::memcpy(p + ulFixed, pszName, ulName);
    p[ulFixed + ulName] = 0;
    *pulPosition = std::uint32_t(ullEnd);
    return 0;
}
