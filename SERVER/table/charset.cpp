/*
 * Maps case, compares text and steps through characters with 256-entry tables, one set for ANSI
 * and one for OEM. Functions that take ucAnsi pick their set through IntrnGetTables; case and
 * compare helpers without it ask the installed resolver, whose answer selects the tables, plain
 * byte rules or no action. Case mapping works in place, and ordering goes through weights. The
 * resolver pointer is the one piece of changeable state here, and it is read and written without a
 * lock.
 */
#include "table/charset.h"
#include "client/error_codes.h"

#include <bit>
#include <cctype>
#include <initializer_list>
#include <cstring>

#include "installer/collation_blocks.h"
#include "platform/codepage.h"

namespace {

INTRN_LOOKUP NoContextResolver(std::uint8_t *) { return INTRN_LOOKUP::NoContext; }

// Never null: the setter turns a null argument back into NoContextResolver, so CurrentMode can
// call it unchecked.
INTRN_CHARSET_RESOLVER gpfnResolver = NoContextResolver;

// How a helper without a character-set argument proceeds.
enum class Mode { Tables, Unchanged, ByteRules };

// Clears *pucAnsi before asking, so a resolver that answers Ok without setting it selects the OEM
// tables. A bad handle is logged on each call.
Mode CurrentMode(std::uint8_t *pucAnsi)
{
    *pucAnsi = 0;
    switch (gpfnResolver(pucAnsi)) {
    case INTRN_LOOKUP::Ok:
        return Mode::Tables;
    case INTRN_LOOKUP::BadHandle:
        LOG_ERROR(ERR_BAD_WORK_AREA, 0, "character set of the current work area");
        return Mode::ByteRules;
    case INTRN_LOOKUP::NoContext:
    default:
        return Mode::Unchanged;
    }
}

int Sign(int d) { return (d > 0) - (d < 0); }

int ByteCompare(const void *pA, const void *pB, std::size_t n)
{
    // With n 0 memcmp is not called, so null pointers are acceptable then.
    return n ? Sign(std::memcmp(pA, pB, n)) : 0;
}

// With a map, each byte passes through it before its weight is looked up, so bytes that map alike
// compare equal. That loop does not stop at a NUL: both buffers need n readable bytes unless an
// earlier difference ends it.
int WeightCompare(const std::uint8_t *pucW, const std::uint8_t *pucMap, const std::uint8_t *a,
                  const std::uint8_t *b, std::size_t n)
{
    if (!pucMap) return IntrnCompareWeights(pucW, a, b, n);
    for (std::size_t i = 0; i < n; ++i) {
        const int d = int(pucW[pucMap[a[i]]]) - int(pucW[pucMap[b[i]]]);
        if (d) return Sign(d);
    }
    return 0;
}

char *MapText(const std::uint8_t *pucMap, char *pszText, std::size_t n)
{
    if (!pszText) return nullptr;
    // Ends at n or at the NUL, whichever comes first. The index cast matters where char is signed:
    // byte 0xE4 would otherwise index at -28 instead of 228.
    for (std::size_t i = 0; i < n && pszText[i]; ++i)
        pszText[i] = char(pucMap[std::uint8_t(pszText[i])]);
    return pszText;
}

char *RuntimeCase(char *pszText, bool bUpper)
{
    if (!pszText) return nullptr;
    for (char *p = pszText; *p; ++p) {
        // toupper and tolower need an unsigned char value; a negative char would be undefined.
        // Their result follows the C locale in force, not the collation tables.
        const unsigned char c = static_cast<unsigned char>(*p);
        *p = char(bUpper ? std::toupper(c) : std::tolower(c));
    }
    return pszText;
}

} // namespace

void IntrnSetCurrentCharsetResolver(INTRN_CHARSET_RESOLVER pfnResolver)
{
    gpfnResolver = pfnResolver ? pfnResolver : NoContextResolver;
}

// The result points into the global collation blocks; nothing is copied.
INTRN_TABLES IntrnGetTables(bool bAnsi)
{
    if (bAnsi)
        return {gstAnsiCollation.aucWeights, gstAnsiCollation.aucByWeight, gstAnsiCollation.aucUpper,
                gstAnsiCollation.aucLower};
    return {gstOemCollation.aucWeights, gstOemCollation.aucByWeight, gstOemCollation.aucUpper,
            gstOemCollation.aucLower};
}

char *IntrnUpperByCharset(std::uint8_t ucAnsi, char *pszText)
{
    // SIZE_MAX leaves the terminating NUL as the only end.
    return MapText(IntrnGetTables(ucAnsi != 0).pucUpper, pszText, SIZE_MAX);
}

char *IntrnLowerByCharset(std::uint8_t ucAnsi, char *pszText)
{
    return MapText(IntrnGetTables(ucAnsi != 0).pucLower, pszText, SIZE_MAX);
}

char *IntrnLowerN(std::uint8_t ucAnsi, char *pszText, std::size_t n)
{
    // Null is logged here, whereas the unbounded variants return it silently.
    if (!pszText) {
        LOG_ERROR(ERR_INTERNAL, 0, "IntrnLowerN");
        return nullptr;
    }
    return MapText(IntrnGetTables(ucAnsi != 0).pucLower, pszText, n);
}

char *IntrnUpper(char *pszText)
{
    std::uint8_t ucAnsi;
    switch (CurrentMode(&ucAnsi)) {
    case Mode::Tables: return IntrnUpperByCharset(ucAnsi, pszText);
    case Mode::ByteRules: return RuntimeCase(pszText, true);
    default: return pszText;
    }
}

char *IntrnLower(char *pszText)
{
    std::uint8_t ucAnsi;
    switch (CurrentMode(&ucAnsi)) {
    case Mode::Tables: return IntrnLowerByCharset(ucAnsi, pszText);
    case Mode::ByteRules: return RuntimeCase(pszText, false);
    default: return pszText;
    }
}

int IntrnCompareByCharset(std::uint8_t ucAnsi, const void *pA, const void *pB, std::size_t n)
{
    return WeightCompare(IntrnGetTables(ucAnsi != 0).pucWeights, nullptr,
                         static_cast<const std::uint8_t *>(pA), static_cast<const std::uint8_t *>(pB), n);
}

int IntrnCompareNoCaseByCharset(std::uint8_t ucAnsi, const void *pA, const void *pB, std::size_t n)
{
    const INTRN_TABLES st = IntrnGetTables(ucAnsi != 0);
    return WeightCompare(st.pucWeights, st.pucLower, static_cast<const std::uint8_t *>(pA),
                         static_cast<const std::uint8_t *>(pB), n);
}

int IntrnCompare(const void *pA, const void *pB, std::size_t n, bool bBinary)
{
    // Binary data skips the resolver, so a bad work area is not logged for it.
    if (bBinary) return ByteCompare(pA, pB, n);
    std::uint8_t ucAnsi;
    switch (CurrentMode(&ucAnsi)) {
    case Mode::Tables: return IntrnCompareByCharset(ucAnsi, pA, pB, n);
    case Mode::ByteRules: return ByteCompare(pA, pB, n);
    // Without a context the operands are not read and count as equal.
    default: return 0;
    }
}

int IntrnCompareNoCase(const void *pA, const void *pB, std::size_t n)
{
    std::uint8_t ucAnsi;
    switch (CurrentMode(&ucAnsi)) {
    case Mode::Tables: return IntrnCompareNoCaseByCharset(ucAnsi, pA, pB, n);
    case Mode::ByteRules: return ByteCompare(pA, pB, n);
    default: return 0;
    }
}

int IntrnCompareText(std::uint8_t ucAnsi, const char *pszA, const char *pszB)
{
    // Null sorts before every string, even an empty one.
    if (!pszA && !pszB) return 0;
    if (!pszA) return -1;
    if (!pszB) return 1;
    const std::uint8_t *pucW = IntrnGetTables(ucAnsi != 0).pucWeights;
    const auto *a = reinterpret_cast<const std::uint8_t *>(pszA);
    const auto *b = reinterpret_cast<const std::uint8_t *>(pszB);
    for (; *a && *b; ++a, ++b) {
        const int d = int(pucW[*a]) - int(pucW[*b]);
        if (d) return Sign(d);
    }
    // One text is used up, so the longer one is greater: "AB" against "ABC" leaves 'C' in pszB and
    // gives -1.
    if (*a) return 1;
    if (*b) return -1;
    return 0;
}

namespace {

// One step to the next (+1) or previous (-1) character in collation order, or
// in byte order for binary keys; *pbWrap tells that the step left the range.
void StepCollatedChar(std::uint8_t *pucChar, bool bBinary, int iStep, bool *pbWrap)
{
    std::uint8_t ucAnsi = 0;
    if (!bBinary) {
        const Mode eMode = CurrentMode(&ucAnsi);
        // Without a context the character stays as it is and no wrap is reported.
        if (eMode == Mode::Unchanged) {
            *pbWrap = false;
            return;
        }
        bBinary = eMode == Mode::ByteRules;
    }
    const std::uint8_t ucEdge = iStep > 0 ? 255 : 0;
    // The edge test must read the byte before the step overwrites it. Stepping up from 255 stores
    // 0 and reports a wrap; stepping down from 0 stores 255.
    if (bBinary) {
        *pbWrap = *pucChar == ucEdge;
        *pucChar = std::uint8_t(*pucChar + iStep);
        return;
    }
    const INTRN_TABLES st = IntrnGetTables(ucAnsi != 0);
    // The step is made on the weight, then turned back into a character: weight 80 going up yields
    // the by-weight entry 81, and weight 255 wraps to entry 0. This relies on the two tables being
    // inverses.
    const std::uint8_t w = st.pucWeights[*pucChar];
    *pbWrap = w == ucEdge;
    *pucChar = st.pucByWeight[std::uint8_t(w + iStep)];
}

} // namespace

void IntrnNextCollatedChar(std::uint8_t *pucChar, bool bBinary, bool *pbOverflow)
{
    StepCollatedChar(pucChar, bBinary, +1, pbOverflow);
}

void IntrnPrevCollatedChar(std::uint8_t *pucChar, bool bBinary, bool *pbUnderflow)
{
    StepCollatedChar(pucChar, bBinary, -1, pbUnderflow);
}

std::uint8_t IntrnAnsiToOem(std::uint8_t c) { return plat::AnsiToOemByte(c); }
std::uint8_t IntrnOemToAnsi(std::uint8_t c) { return plat::OemToAnsiByte(c); }

// The caller provides the room: 2048 bytes for all tables, 512 for the conversion pair.
std::size_t IntrnBuildCharTables(bool bAllTables, std::uint8_t *pucOut)
{
    if (bAllTables) {
        std::size_t n = 0;
        // OEM comes first, then ANSI, 1024 bytes each, so the ANSI upper-case table starts at 1024
        // + 512 = 1536.
        for (bool bAnsi : {false, true}) {
            const INTRN_TABLES st = IntrnGetTables(bAnsi);
            for (const std::uint8_t *p : {st.pucWeights, st.pucByWeight, st.pucUpper, st.pucLower}) {
                std::memcpy(pucOut + n, p, 256);
                n += 256;
            }
        }
        return n;
    }
    // ANSI to OEM fills bytes 0 to 255, OEM to ANSI bytes 256 to 511.
    for (int c = 0; c < 256; ++c) {
        pucOut[c] = IntrnAnsiToOem(std::uint8_t(c));
        pucOut[256 + c] = IntrnOemToAnsi(std::uint8_t(c));
    }
    return INTRN_CONVERSION_TABLES_SIZE;
}
