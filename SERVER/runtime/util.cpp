// Shared utilities and path helpers.
#include "runtime/util.h"
#include "client/error_codes.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "client/client_errors.h"
#include "client/vuk_string.h"
#include "platform/dynlib.h"
#include "platform/lasterror.h"
#include "platform/sysinfo.h"
#include "runtime/alloc.h"
#include "runtime/service.h"

// ---- critical sections ---------------------------------------------------------

static_assert(sizeof(std::recursive_mutex) <= sizeof(UTIL_CRITICAL_SECTION::aucStorage));
// Placement new puts the mutex straight into the byte array, so the array must be large enough and
// suitably aligned for it. A library whose recursive_mutex outgrows these bounds stops the build
// here instead of overwriting neighbouring fields.
static_assert(alignof(std::recursive_mutex) <= 16);

namespace {
// The storage is declared as raw bytes, so std::launder is needed to get a valid pointer to the
// mutex that placement new created there. Call it only while ucReady is set; otherwise there is no
// mutex object behind the pointer.
std::recursive_mutex *CsMutex(UTIL_CRITICAL_SECTION *pcs)
{
    return std::launder(reinterpret_cast<std::recursive_mutex *>(pcs->aucStorage));
}
} // namespace

// A second call on a ready section returns at once, which matters because constructing a new mutex
// over one in use would lose its lock state. The check and the construction are separate steps, so
// finish this call before other threads can reach the section.
void UtilInitCriticalSection(UTIL_CRITICAL_SECTION *pcs)
{
    if (pcs == nullptr || pcs->ucReady)
        return;
    new (pcs->aucStorage) std::recursive_mutex();
    pcs->ucReady = 1;
}

// Runs the destructor by hand, since the storage is not freed here, and clears ucReady so that
// later Enter and Leave calls do nothing and the section can be initialised again. No thread may
// hold the section at this point, because destroying a locked mutex is undefined.
void UtilDeleteCriticalSection(UTIL_CRITICAL_SECTION *pcs)
{
    if (pcs == nullptr || !pcs->ucReady)
        return;
    CsMutex(pcs)->~recursive_mutex();
    pcs->ucReady = 0;
}

// On a null or uninitialised section this returns without locking, so the caller gets no
// exclusion. The mutex is recursive: a thread may enter again while it holds the section, and must
// leave as many times as it entered.
void UtilEnterCriticalSection(UTIL_CRITICAL_SECTION *pcs)
{
    if (pcs != nullptr && pcs->ucReady)
        CsMutex(pcs)->lock();
}

// Must run on the thread that entered. The ready test mirrors the one in Enter, so a pair around a
// section that was never initialised has no effect at all.
void UtilLeaveCriticalSection(UTIL_CRITICAL_SECTION *pcs)
{
    if (pcs != nullptr && pcs->ucReady)
        CsMutex(pcs)->unlock();
}

int UtilIsCriticalSectionReady(const UTIL_CRITICAL_SECTION *pcs)
{
    return pcs != nullptr && pcs->ucReady ? 1 : 0;
}

// ---- names and quotes ----------------------------------------------------------

namespace {
struct FieldTypeName {
    const char *pszName;
    std::uint16_t usCode;
};
// The order decides which type an abbreviation selects.
constexpr FieldTypeName kFieldTypes[] = {
    {"CHARACTER", UTIL_FIELD_CHARACTER}, {"NUMERIC", UTIL_FIELD_NUMERIC},     {"DATE", UTIL_FIELD_DATE},
    {"DOUBLE", UTIL_FIELD_DOUBLE},       {"CURDOUBLE", UTIL_FIELD_CURDOUBLE}, {"LOGICAL", UTIL_FIELD_LOGICAL},
    {"MEMO", UTIL_FIELD_MEMO},           {"INTEGER", UTIL_FIELD_INTEGER},     {"IMAGE", UTIL_FIELD_IMAGE},
    {"BINARY", UTIL_FIELD_BINARY},       {"GENERAL", UTIL_FIELD_GENERAL},     {"PICTURE", UTIL_FIELD_PICTURE},
    {"VARCHAR", UTIL_FIELD_VARCHAR},     {"SHORTDATE", UTIL_FIELD_SHORTDATE}, {"SHORTINT", UTIL_FIELD_SHORTINT},
    {"TIME", UTIL_FIELD_TIME},           {"TIMESTAMP", UTIL_FIELD_TIMESTAMP}, {"AUTOINC", UTIL_FIELD_AUTOINC},
    {"RAW", UTIL_FIELD_RAW},             {"MONEY", UTIL_FIELD_MONEY},         {"CICHARACTER", UTIL_FIELD_CICHARACTER},
};
} // namespace

// Compares just as many characters as the caller passed, so any leading part of a name selects the
// first table entry that begins with it: "D" gives DATE, "DO" gives DOUBLE and "TIMES" gives
// TIMESTAMP. An empty name matches the first entry. The match is case-sensitive, and text longer
// than the full name, such as "DATES", does not match. 0 means no match.
std::uint16_t UtilFieldTypeFromName(const char *pszName)
{
    if (pszName == nullptr)
        return 0;
    std::size_t n = std::strlen(pszName);
    for (const auto &t : kFieldTypes)
        if (std::strncmp(t.pszName, pszName, n) == 0)
            return t.usCode;
    return 0;
}

// Picks delimiters that do not occur in the text, preferring double quotes: it's is wrapped in
// double quotes, 6" in single quotes, and text holding both kinds in brackets. The scan is bounded
// by ulLength and does not stop at a NUL. Null text gets double quotes.
void UtilChooseQuoteChars(const char *pszText, std::uint32_t ulLength, char *pcOpen, char *pcClose)
{
    bool bDouble = false, bSingle = false;
    for (std::uint32_t k = 0; pszText != nullptr && k < ulLength; ++k) {
        if (pszText[k] == '"')
            bDouble = true;
        else if (pszText[k] == '\'')
            bSingle = true;
    }
    if (!bDouble) {
        *pcOpen = *pcClose = '"';
    } else if (!bSingle) {
        *pcOpen = *pcClose = '\'';
    } else {
        *pcOpen = '[';
        *pcClose = ']';
    }
}

// ---- COM run time ----------------------------------------------------------------

namespace {
struct ComEntryName {
    const char *pszLibrary;
    const char *pszEntry;
};
// gapComEntries holds the address for the entry at the same index here, so the two arrays must
// stay parallel; kComEntryCount sizes both.
constexpr ComEntryName kComEntries[] = {
    {"ole32.dll", "CoInitializeEx"},   {"ole32.dll", "CoUninitialize"},       {"ole32.dll", "CoCreateInstance"},
    {"ole32.dll", "CLSIDFromProgID"},  {"ole32.dll", "CoFreeUnusedLibraries"}, {"oleaut32.dll", "SysAllocString"},
    {"oleaut32.dll", "SysFreeString"}, {"oleaut32.dll", "VariantInit"},
};
constexpr std::size_t kComEntryCount = sizeof kComEntries / sizeof kComEntries[0];

// Guards both module handles and the entry table. It is not recursive, so code that already holds
// it must call UnloadComLocked and not UtilUnloadCom.
std::mutex gComMutex;
plat::ModuleHandle ghOle32 = nullptr;
plat::ModuleHandle ghOleAut32 = nullptr;
void *gapComEntries[kComEntryCount] = {};

// The caller holds gComMutex. Either handle may be null, which lets UtilLoadCom use this to undo a
// load that stopped halfway.
void UnloadComLocked()
{
    if (ghOle32 != nullptr)
        plat::FreeLibrary(ghOle32);
    if (ghOleAut32 != nullptr)
        plat::FreeLibrary(ghOleAut32);
    ghOle32 = ghOleAut32 = nullptr;
    // The addresses point into the libraries just released, so they are cleared to keep
    // UtilComEntry from handing them out.
    for (auto &p : gapComEntries)
        p = nullptr;
}
} // namespace

// All or nothing: it returns 0 when both libraries and every listed entry were found, and
// otherwise 1 with everything unloaded again.
std::uint32_t UtilLoadCom()
{
    std::lock_guard<std::mutex> g(gComMutex);
    // Drops the result of an earlier call first, so that repeated loads do not pile up library
    // references. Pointers fetched through UtilComEntry before this call must not be used
    // afterwards.
    UnloadComLocked();
    ghOle32 = plat::LoadLibrary("ole32.dll");
    ghOleAut32 = ghOle32 != nullptr ? plat::LoadLibrary("oleaut32.dll") : nullptr;
    bool bOk = ghOle32 != nullptr && ghOleAut32 != nullptr;
    // bOk is part of the loop condition, so the search ends at the first entry that is missing,
    // and it is skipped altogether when a library did not load.
    for (std::size_t k = 0; bOk && k < kComEntryCount; ++k) {
        plat::ModuleHandle h = std::strcmp(kComEntries[k].pszLibrary, "ole32.dll") == 0 ? ghOle32 : ghOleAut32;
        gapComEntries[k] = plat::GetProcAddress(h, kComEntries[k].pszEntry);
        bOk = gapComEntries[k] != nullptr;
    }
    if (!bOk) {
        UnloadComLocked();
        return 1;
    }
    return 0;
}

void UtilUnloadCom()
{
    std::lock_guard<std::mutex> g(gComMutex);
    UnloadComLocked();
}

// Returns null for a null or unlisted name and also while the libraries are not loaded. The lock
// covers just the lookup, so the caller must make sure that no unload or reload happens while it
// still uses the pointer.
void *UtilComEntry(const char *pszName)
{
    std::lock_guard<std::mutex> g(gComMutex);
    for (std::size_t k = 0; k < kComEntryCount; ++k)
        if (pszName != nullptr && std::strcmp(kComEntries[k].pszEntry, pszName) == 0)
            return gapComEntries[k];
    return nullptr;
}

// ---- money and integers --------------------------------------------------------------

namespace {
constexpr std::int64_t kInt64Max = INT64_MAX;
constexpr std::uint64_t kMagnitudeMax = std::uint64_t(INT64_MAX);

// Rounds n / d (d > 0) half away from zero.
__int128 DivRound(__int128 n, __int128 d)
{
    bool bNeg = n < 0;
    // Negating n directly would overflow for the most negative 128-bit value, so it is moved one
    // towards zero, negated, and the one is added back as unsigned.
    unsigned __int128 un = bNeg ? (unsigned __int128)(-(n + 1)) + 1 : (unsigned __int128)n;
    unsigned __int128 ud = (unsigned __int128)d;
    unsigned __int128 q = un / ud;
    unsigned __int128 r = un % ud;
    // Works on the magnitude, so halves move away from zero on both sides: 15 / 10 leaves 5, 5 * 2
    // reaches 10 and the result is 2; -15 / 10 gives -2 in the same way.
    if (r * 2 >= ud)
        ++q;
    return bNeg ? -(__int128)q : (__int128)q;
}

// Fits a wide result into money; beyond the range the result is the largest
// value of its sign and 5179.
std::uint32_t NarrowMoney(__int128 v, std::int64_t *pllOut)
{
    if (v > kInt64Max) {
        *pllOut = kInt64Max;
        return UTIL_ERR_OUT_OF_RANGE;
    }
    // The range is symmetric, so INT64_MIN itself counts as out of range and becomes -INT64_MAX
    // with the error code.
    if (v < -kInt64Max) {
        *pllOut = -kInt64Max;
        return UTIL_ERR_OUT_OF_RANGE;
    }
    *pllOut = std::int64_t(v);
    return 0;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes text of a magnitude with the point before the last `decimals`
// digits (decimals 0: plain integer).
std::uint32_t WriteNumber(bool bNegative, std::uint64_t ullMagnitude, int iDecimals, int iMinDigits, char *pszOut,
                          std::uint32_t *pulSize)
{
    // Digits are collected from the lowest upwards and written out in reverse below. A 64-bit
    // magnitude has at most 20 digits, so sign, point and NUL still fit in acText.
    char acDigits[32];
    int n = 0;
    do {
        acDigits[n++] = char('0' + ullMagnitude % 10);
        ullMagnitude /= 10;
    } while (ullMagnitude != 0);
    // Pads with zeros so that the position of the point exists. Money passes 4 and 4: magnitude 5
    // becomes ".0005", with no zero before the point, and 12345 becomes "1.2345".
    while (n < iMinDigits)
        acDigits[n++] = '0';
    char acText[40];
    int t = 0;
    if (bNegative)
        acText[t++] = '-';
    for (int k = n - 1; k >= 0; --k) {
        if (iDecimals > 0 && k == iDecimals - 1)
            acText[t++] = '.';
        acText[t++] = acDigits[k];
    }
    acText[t] = '\0';
    std::uint32_t ulNeeded = std::uint32_t(t + 1);
    // With too little room nothing is written to pszOut and the needed size, NUL included, goes
    // back through pulSize. Callers can therefore ask for the size with a null buffer. On success
    // pulSize also counts the NUL.
    if (pulSize == nullptr || pszOut == nullptr || *pulSize < ulNeeded) {
        if (pulSize != nullptr)
            *pulSize = ulNeeded;
        return UTIL_ERR_BUFFER_TOO_SMALL;
    }
    INTERNAL_ERROR e = MemSafeMemcpy(pszOut, acText, ulNeeded, pszOut, *pulSize);
    if (e != 0)
        return e;
    *pulSize = ulNeeded;
    return 0;
}

// INT64_MIN has no positive counterpart in 64 signed bits; adding 1 before the negation and again
// afterwards as unsigned yields 2^63 without overflow.
std::uint64_t Magnitude(std::int64_t v)
{
    return v < 0 ? std::uint64_t(-(v + 1)) + 1 : std::uint64_t(v);
}
} // namespace

// Money is held in units of 1/10000, so 15000 (1.5) gives 2 and -15000 gives -2. The quotient is
// far inside the 64-bit range, so no range check is needed.
std::int64_t UtilMoneyToInt64(std::int64_t llMoney)
{
    return std::int64_t(DivRound(llMoney, 10000));
}

// The result is approximate: most four-decimal values have no exact binary form, and amounts
// beyond 2^53 units can lose their last digits.
std::uint32_t UtilMoneyToDouble(std::int64_t llMoney, double *pdValue)
{
    *pdValue = double(llMoney) * 0.0001;
    return 0;
}

std::uint32_t UtilDoubleToMoney(double dValue, std::int64_t *pllMoney)
{
    // 2^63 is exact as a double; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    double d = dValue * 10000.0;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The output is left untouched on this path.
    if (!(d >= -kLimit && d < kLimit))
        return UTIL_ERR_OUT_OF_RANGE;
    double r = std::round(d); // half away from zero
    // Tested again on the rounded value, because converting a double outside the integer's range
    // is undefined.
    if (!(r >= -kLimit && r < kLimit))
        return UTIL_ERR_OUT_OF_RANGE;
    *pllMoney = std::int64_t(r);
    return 0;
}

// Returns a pointer into the caller's text and reduces *pulLength to match; nothing is copied and
// the result is not NUL-terminated. Trailing NULs are dropped along with blanks, and blanks may
// follow the sign: " - 12 " yields "12" with *pbNegative set. Text that was blank comes back with
// length 0.
const char *UtilTrimNumberText(const char *pszText, std::uint32_t *pulLength, bool *pbNegative)
{
    std::uint32_t n = *pulLength;
    const char *p = pszText;
    *pbNegative = false;
    while (n > 0 && *p == ' ') {
        ++p;
        --n;
    }
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0'))
        --n;
    if (n > 0 && (*p == '-' || *p == '+')) {
        *pbNegative = *p == '-';
        ++p;
        --n;
        while (n > 0 && *p == ' ') {
            ++p;
            --n;
        }
    }
    *pulLength = n;
    return p;
}

// Stores a value even when it returns an error: "12.5" gives 12 with the out-of-range code, "12x"
// gives 12 with the bad-number code, and a whole part that is too large gives the limit of its
// sign. Empty or blank text gives 0 without an error.
std::uint32_t UtilTextToInt64(const char *pszText, std::uint32_t ulLength, std::int64_t *pllValue)
{
    bool bNeg;
    std::uint32_t n = ulLength;
    const char *p = UtilTrimNumberText(pszText, &n, &bNeg);
    const char *pcEnd = p + n;
    while (p < pcEnd && *p == '0')
        ++p;
    std::uint64_t v = 0;
    while (p < pcEnd && IsDigit(*p)) {
        std::uint64_t d = std::uint64_t(*p - '0');
        // Tests before multiplying whether v * 10 + d would still fit. At v = 922337203685477580 a
        // final digit of 7 is accepted and 8 is refused.
        if (v > (kMagnitudeMax - d) / 10)
            break;
        v = v * 10 + d;
        ++p;
    }
    *pllValue = bNeg ? -std::int64_t(v) : std::int64_t(v);
    // A digit left over here means that the loop stopped for lack of range and not at the end of
    // the number.
    if (p < pcEnd && IsDigit(*p)) {
        *pllValue = bNeg ? -kInt64Max : kInt64Max;
        return UTIL_ERR_OUT_OF_RANGE;
    }
    // A fraction made up of zeros is accepted, so "12.00" is the integer 12; the first other
    // character is judged below.
    if (p < pcEnd && *p == '.') {
        ++p;
        while (p < pcEnd && *p == '0')
            ++p;
    }
    if (p == pcEnd)
        return 0;
    return IsDigit(*p) ? UTIL_ERR_OUT_OF_RANGE : UTIL_ERR_BAD_NUMBER;
}

// Keeps four decimals. With bRound the fifth digit alone decides the rounding, so "1.23456" gives
// 12346. Without it the extra digits are cut off, and one that is not zero is reported: the same
// text gives 12345 and the out-of-range code. Malformed text leaves 0 in the result.
std::uint32_t UtilTextToMoney(const char *pszText, std::uint32_t ulLength, bool bRound, std::int64_t *pllMoney)
{
    bool bNeg;
    std::uint32_t n = ulLength;
    const char *p = UtilTrimNumberText(pszText, &n, &bNeg);
    const char *pcEnd = p + n;
    *pllMoney = 0;
    if (p == pcEnd || !(*p == '.' || IsDigit(*p)))
        return UTIL_ERR_BAD_NUMBER;
    auto Overflow = [&]() {
        *pllMoney = bNeg ? -kInt64Max : kInt64Max;
        return UTIL_ERR_OUT_OF_RANGE;
    };
    __int128 v = 0;
    while (p < pcEnd && IsDigit(*p)) {
        v = v * 10 + (*p - '0');
        // Checks the scaled value after each digit, which also keeps v small however long the
        // digit string is.
        if (v * 10000 > kInt64Max)
            return Overflow();
        ++p;
    }
    v *= 10000;
    if (p < pcEnd && *p == '.') {
        ++p;
        int iScale = 1000;
        // iScale gives each decimal its weight, so a short fraction needs no padding: ".25" adds 2
        // * 1000 and 5 * 100, which is 2500.
        for (int k = 0; k < 4 && p < pcEnd && IsDigit(*p); ++k, ++p, iScale /= 10)
            v += (*p - '0') * iScale;
        if (bRound && p < pcEnd && IsDigit(*p)) {
            if (*p >= '5')
                v += 1;
            ++p;
        }
    }
    std::uint32_t ulResult = 0;
    // Reads to the end even when the digits no longer count, so that a stray character still makes
    // the text a bad number.
    for (; p < pcEnd; ++p) {
        if (!IsDigit(*p))
            return UTIL_ERR_BAD_NUMBER;
        if (!bRound && *p != '0')
            ulResult = UTIL_ERR_OUT_OF_RANGE;
    }
    // The loop above checked the whole part alone; the decimals or the rounding can still push the
    // value past the limit, as in 922337203685477.5808.
    if (v > kInt64Max)
        return Overflow();
    *pllMoney = bNeg ? -std::int64_t(v) : std::int64_t(v);
    return ulResult;
}

std::uint32_t UtilMoneyToText(std::int64_t llMoney, char *pszOut, std::uint32_t *pulSize)
{
    return WriteNumber(llMoney < 0, Magnitude(llMoney), 4, 4, pszOut, pulSize);
}

// Builds an 8-byte key whose byte-by-byte order equals numeric order. Flipping the sign bit puts
// negatives below positives, and the highest byte is stored first: -1 becomes 7F FF ... FF, 0
// becomes 80 00 ... 00 and 1 becomes 80 00 ... 01.
void UtilInt64ToKey(std::int64_t llValue, std::uint8_t *pucKey)
{
    std::uint64_t u = std::uint64_t(llValue) ^ 0x8000000000000000ull;
    for (int k = 7; k >= 0; --k) {
        pucKey[k] = std::uint8_t(u);
        u >>= 8;
    }
}

std::uint32_t UtilInt64ToText(std::int64_t llValue, char *pszOut, std::uint32_t *pulSize)
{
    return WriteNumber(llValue < 0, Magnitude(llValue), 0, 1, pszOut, pulSize);
}

// The product is formed in 128 bits, where two 64-bit factors cannot overflow. 1.5 * 2.25 is 15000
// * 22500 = 337500000, divided by 10000 gives 33750, or 3.375.
std::uint32_t UtilMoneyMultiply(std::int64_t llA, std::int64_t llB, std::int64_t *pllResult)
{
    // The exact product has eight decimals; back to four, rounded.
    __int128 p = (__int128)llA * llB;
    return NarrowMoney(DivRound(p, 10000), pllResult);
}

std::uint32_t UtilMoneyDivide(std::int64_t llA, std::int64_t llB, std::int64_t *pllResult)
{
    if (llB == 0)
        return UTIL_ERR_DIVIDE_BY_ZERO;
    // a / b in money units is a * 10000 / b; rounded like the product
    // rather than refusing every quotient with more than four decimals.
    __int128 n = (__int128)llA * 10000;
    __int128 d = llB;
    // DivRound needs a positive divisor, so the sign moves to the numerator. Both are 128 bits
    // wide by now, which makes negating INT64_MIN harmless. As an example, 2 / 3 is 200000000 /
    // 30000, rounded to 6667.
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return NarrowMoney(DivRound(n, d), pllResult);
}

// ---- temporary names, ports, substrings --------------------------------------------

namespace {
std::atomic<std::uint32_t> gulTempFileCounter{0};
}

// The prefix shrinks as the number grows, so the name before ".tmp" is eight characters for any v:
// 0x1A gives "tim_001A" and 0x12345 gives "tim12345". UtilMakeTempFileName counts on this fixed
// length. pszFolder must already end in its separator.
void UtilFormatTempFileName(const char *pszFolder, std::uint32_t v, char *pszOut, std::size_t ulOutSize)
{
    const char *pszFormat;
    if (v >= 0x10000000u)
        pszFormat = "%s%08X.tmp";
    else if (v >= 0x1000000u)
        pszFormat = "%st%07X.tmp";
    else if (v >= 0x100000u)
        pszFormat = "%sti%06X.tmp";
    else if (v >= 0x10000u)
        pszFormat = "%stim%05X.tmp";
    else
        pszFormat = "%stim_%04X.tmp";
    std::snprintf(pszOut, ulOutSize, pszFormat, pszFolder, v);
}

// Takes the folder from pszPath, up to and including its last separator, and adds a numbered name;
// without a folder the bare name results. It just forms the name and creates no file.
std::uint32_t UtilMakeTempFileName(const char *pszPath, char *pszOut, std::uint32_t ulOutSize)
{
    if (pszOut == nullptr || ulOutSize == 0)
        return UTIL_ERR_BUFFER_TOO_SMALL;
    // Leaves an empty string behind if a later step fails. It also means that pszPath must not be
    // the same buffer as pszOut, or the folder would be lost here.
    pszOut[0] = '\0';
    std::string stFolder;
    if (pszPath != nullptr) {
        const char *pcSep = VukFindLastPathSeparator(pszPath);
        if (pcSep != nullptr)
            stFolder.assign(pszPath, std::size_t(pcSep - pszPath + 1));
    }
    std::uint32_t v;
    {
        // The counter is shared with the kept-log names.
        plat::CsGuard g(gcsKeptLogs);
        v = gulTempFileCounter.fetch_add(1) + 1;
    }
    // Twelve characters of name and extension plus the NUL. The check uses the folder before its
    // port is removed, which can only shorten the result. The number taken above is used up even
    // when this fails.
    if (stFolder.size() + 12 + 1 > ulOutSize)
        return UTIL_ERR_BUFFER_TOO_SMALL;
    UtilFormatTempFileName(stFolder.c_str(), v, pszOut, ulOutSize);
    UtilStripPortFromPath(pszOut);
    return 0;
}

// Edits the path in place: "srv:6262\x" becomes "srv\x". Digits must follow the first colon and a
// separator must follow them, so "C:\x" and "srv:x" stay as they are.
void UtilStripPortFromPath(char *pszPath)
{
    if (pszPath == nullptr)
        return;
    char *pcColon = std::strchr(pszPath, ':');
    if (pcColon == nullptr)
        return;
    char *p = pcColon + 1;
    while (IsDigit(*p))
        ++p;
    if (p == pcColon + 1 || !(*p == '\\' || *p == '/'))
        return;
    // The two ranges overlap, so memmove is required; the extra byte carries the NUL along.
    std::memmove(pcColon, p, std::strlen(p) + 1);
}

const char *UtilFindSubstring(const char *pszText, const char *pszPart)
{
    if (pszText == nullptr || pszPart == nullptr)
        return nullptr;
    std::size_t n = std::strlen(pszPart);
    for (const char *p = pszText;; ++p) {
        if (VukStrNCmpI(p, pszPart, n) == 0)
            return p;
        if (*p == '\0')
            return nullptr;
    }
}

// pszOut must have room for 48 bytes. The result is prefix, computer name and "_NT", so with the
// default prefix a computer called PC1 gives "JEX_PC1_NT". The system's own error code is logged,
// but the caller gets ERR_COMPUTER_NAME.
INTERNAL_ERROR MainBuildDiscoveryName(char *pszOut, const char *pszPrefix)
{
    constexpr std::size_t kSize = 48;
    INTERNAL_ERROR e = MemSafeStrcpy(pszOut, pszPrefix != nullptr ? pszPrefix : "JEX_", pszOut, kSize);
    if (e != 0) {
        LOG_ERROR(e, 0, "discovery name");
        return e;
    }
    char acName[64];
    std::uint32_t ulSize = sizeof acName;
    if (!plat::GetComputerName(acName, &ulSize)) {
        LOG_ERROR(plat::GetLastError(), 0, nullptr);
        e = ERR_COMPUTER_NAME;
        LOG_ERROR(e, 0, nullptr);
        return e;
    }
    e = MemSafeStrcat(pszOut, acName, pszOut, kSize);
    if (e == 0)
        e = MemSafeStrcat(pszOut, "_NT", pszOut, kSize);
    if (e != 0)
        LOG_ERROR(e, 0, "discovery name");
    return e;
}

// ---- path helpers -------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxPath = 260;

inline bool IsSep(char c) { return c == '\\' || c == '/'; }

inline bool IsDrivePath(const char *p) { return p[0] != '\0' && p[1] == ':'; }

inline bool IsUncPath(const char *p) { return IsSep(p[0]) && IsSep(p[1]); }

// The server form: a ":" that is not the second character, no separator first.
bool IsServerForm(const char *p)
{
    const char *pcColon = std::strchr(p, ':');
    return pcColon != nullptr && pcColon - p != 1 && !IsSep(p[0]);
}

// "srv:x/y" -> "\\srv\x\y"; the separator right after the ":" is not doubled.
std::string ServerFormToUnc(const char *p)
{
    std::string st = "\\\\";
    const char *pcColon = std::strchr(p, ':');
    st.append(p, std::size_t(pcColon - p));
    st += '\\';
    const char *q = pcColon + 1;
    if (IsSep(*q))
        ++q;
    for (; *q; ++q)
        st += *q == '/' ? '\\' : *q;
    return st;
}

// Length of the "\\server\share" prefix of a UNC path (0 when it names no share).
std::size_t UncShareEnd(const char *p, bool *pbOnlyShare)
{
    *pbOnlyShare = false;
    if (!IsUncPath(p))
        return 0;
    const char *q = p + 2;
    const char *pcServerEnd = q;
    while (*pcServerEnd && !IsSep(*pcServerEnd))
        ++pcServerEnd;
    if (pcServerEnd == q || *pcServerEnd == '\0')
        return 0;
    const char *pcShare = pcServerEnd + 1;
    const char *pcShareEnd = pcShare;
    while (*pcShareEnd && !IsSep(*pcShareEnd))
        ++pcShareEnd;
    if (pcShareEnd == pcShare)
        return 0;
    *pbOnlyShare = *pcShareEnd == '\0';
    return std::size_t(pcShareEnd - p);
}

// pulSize must not be null: it gives the room on entry and receives the size used or needed, NUL
// included.
std::uint32_t StoreResult(const std::string &st, char *pszOut, std::uint32_t *pulSize)
{
    std::uint32_t ulNeeded = std::uint32_t(st.size() + 1);
    if (pszOut == nullptr || *pulSize < ulNeeded) {
        *pulSize = ulNeeded;
        return UTIL_ERR_BUFFER_TOO_SMALL;
    }
    INTERNAL_ERROR e = MemSafeMemcpy(pszOut, st.c_str(), ulNeeded, pszOut, *pulSize);
    if (e != 0)
        return e;
    *pulSize = ulNeeded;
    return 0;
}

std::uint32_t PathError(std::uint32_t ulCode, const char *pszText)
{
    JexSetLastError(ulCode, pszText);
    return ulCode;
}

// Splits a path into its components, skipping empty ones.
void SplitComponents(const char *p, std::string *pastOut, std::size_t *pn, std::size_t nMax)
{
    *pn = 0;
    while (*p) {
        while (IsSep(*p))
            ++p;
        const char *q = p;
        while (*q && !IsSep(*q))
            ++q;
        if (q != p && *pn < nMax)
            pastOut[(*pn)++].assign(p, std::size_t(q - p));
        p = q;
    }
}

} // namespace

// ulSize is the whole buffer, so the text needs two more bytes, for the character and the NUL. A
// path that already ends in c succeeds whatever the size, and an empty path receives the
// character.
std::uint32_t PathAppendCharIfMissing(char c, char *pszPath, std::uint32_t ulSize)
{
    std::size_t n = std::strlen(pszPath);
    if (n > 0 && pszPath[n - 1] == c)
        return 0;
    if (n + 2 > ulSize)
        return UTIL_ERR_BUFFER_TOO_SMALL;
    pszPath[n] = c;
    pszPath[n + 1] = '\0';
    return 0;
}

// A path that names just a share gets a closing separator: "srv:share" becomes "\\srv\share\". The
// length is checked after that addition. pszResult must hold UTIL_PATH_BUFFER bytes.
std::uint32_t PathFinishServerPath(std::uint32_t /*ulContext*/, char *pszResult, const char *pszPath)
{
    std::string st = IsServerForm(pszPath) ? ServerFormToUnc(pszPath) : std::string(pszPath);
    bool bOnlyShare;
    std::size_t ulShareEnd = UncShareEnd(st.c_str(), &bOnlyShare);
    if (ulShareEnd != 0 && bOnlyShare)
        st += '\\';
    if (st.size() > kMaxPath)
        return UTIL_ERR_BAD_PATH;
    return MemSafeMemcpy(pszResult, st.c_str(), std::int64_t(st.size() + 1), pszResult, UTIL_PATH_BUFFER);
}

std::uint32_t PathNormalizeServerPath(std::uint32_t ulContext, char *pszPath)
{
    std::string st = IsServerForm(pszPath) ? ServerFormToUnc(pszPath) : std::string(pszPath);
    if (st.size() > kMaxPath)
        return UTIL_ERR_BAD_PATH;
    // A converted path starts with two separators and so no longer counts as the server form,
    // which keeps the conversion from running twice. Passing st also keeps source and destination
    // apart.
    return PathFinishServerPath(ulContext, pszPath, st.c_str());
}

// pszOut must hold 49 bytes. A drive path yields its drive, such as "C:". Other paths are
// normalised in a local copy, so the caller's text stays unchanged.
std::uint32_t PathGetServerName(std::uint32_t ulContext, const char *pszPath, char *pszOut)
{
    constexpr std::uint32_t kOut = 49;
    pszOut[0] = '\0';
    if (IsDrivePath(pszPath)) {
        pszOut[0] = pszPath[0];
        pszOut[1] = ':';
        pszOut[2] = '\0';
        return 0;
    }
    char acPath[UTIL_PATH_BUFFER] = {};
    if (std::strlen(pszPath) > kMaxPath)
        return UTIL_ERR_BAD_PATH;
    if (INTERNAL_ERROR eCopy = MemSafeStrcpy(acPath, pszPath, acPath, sizeof acPath); eCopy != 0)
        return eCopy;
    if (IsUncPath(acPath) || std::strchr(acPath, ':') != nullptr) {
        std::uint32_t e = PathNormalizeServerPath(ulContext, acPath);
        if (e != 0)
            return e;
    }
    std::uint32_t e = VukExtractPathPart(VUK_PART_SERVER, acPath, pszOut, kOut);
    if (e != 0)
        pszOut[0] = '\0';
    return e;
}

std::uint32_t PathMakeFull(const char *pszBase, const char *pszPath, char *pszOut, std::uint32_t *pulSize)
{
    if (IsDrivePath(pszPath) || IsUncPath(pszPath) || pszPath[0] == '/') {
        if (std::strlen(pszPath) > kMaxPath)
            return PathError(UTIL_ERR_BAD_PATH, "Path too long.");
        return StoreResult(pszPath, pszOut, pulSize);
    }
    if (pszPath[0] == '\\') {
        // Relative to the base's root: its drive or its \\server\share.
        bool bOnlyShare;
        const std::size_t ulShareEnd = UncShareEnd(pszBase, &bOnlyShare);
        // Without a share the root is the first two characters of the base: "\x" against "C:\data"
        // gives "C:\x", and against "\\srv\share\d" it gives "\\srv\share\x".
        const std::size_t ulRootLen = ulShareEnd != 0 ? ulShareEnd : strnlen(pszBase, 2);
        std::string st(std::string_view(pszBase, ulRootLen));
        st += pszPath;
        if (st.size() > kMaxPath)
            return PathError(UTIL_ERR_BAD_PATH, "Path too long.");
        return StoreResult(st, pszOut, pulSize);
    }
    if (std::strlen(pszBase) > kMaxPath)
        return PathError(UTIL_ERR_BAD_PATH, "The from path is too long.");
    std::string stBase = pszBase;
    const char *pcRest = pszPath;
    std::size_t ulDots = 0;
    while (pszPath[ulDots] == '.')
        ++ulDots;
    // A leading component of n dots climbs n - 1 levels; a name that only
    // begins with a dot (".hidden") is a name like any other.
    if (ulDots > 0 && (pszPath[ulDots] == '\0' || IsSep(pszPath[ulDots]))) {
        // The first dot stands for the base itself, and each further one removes a component. From
        // "C:\data\sub", "..\x" gives "C:\data\x" and "...\x" gives "C:\x".
        ++pcRest;
        while (*pcRest == '.') {
            ++pcRest;
            while (!stBase.empty() && IsSep(stBase.back()))
                stBase.pop_back();
            std::size_t ulSep = stBase.find_last_of("\\/");
            stBase.resize(ulSep == std::string::npos ? 0 : ulSep + 1);
            // The shortest root, "C:\", has three characters, so anything shorter means that the
            // climb went past the drive.
            if (stBase.size() < 3) {
                char acText[400];
                std::snprintf(acText, sizeof acText, "The path %s cannot be converted to full path.", pszPath);
                if (std::strlen(acText) > kMaxPath)
                    return PathError(UTIL_ERR_BAD_PATH, "The path is too long.");
                return PathError(UTIL_ERR_BAD_PATH, acText);
            }
        }
    }
    if (stBase.empty() || !IsSep(stBase.back())) {
        if (stBase.size() + 1 > kMaxPath)
            return PathError(UTIL_ERR_BAD_PATH, nullptr);
        stBase += '\\';
    }
    if (IsSep(*pcRest))
        ++pcRest;
    std::string st = stBase + pcRest;
    if (st.size() > kMaxPath)
        return PathError(UTIL_ERR_BAD_PATH, "Path too long.");
    std::uint32_t e = StoreResult(st, pszOut, pulSize);
    if (e != 0)
        JexSetLastError(e, nullptr);
    return e;
}

std::uint32_t PathMakeRelative(const char *pszBase, const char *pszPath, char *pszOut, std::uint32_t *pulSize)
{
    if (VukStrCmpI(pszBase, pszPath) == 0)
        return StoreResult(".", pszOut, pulSize);
    if (std::strlen(pszBase) > kMaxPath || std::strlen(pszPath) > kMaxPath)
        return PathError(UTIL_ERR_BAD_PATH, "The path is too long.");

    // A path of 260 characters holds at most 130 non-empty components, so SplitComponents never
    // has to drop one here.
    constexpr std::size_t kMaxParts = kMaxPath / 2 + 2;
    std::string astBase[kMaxParts], astPath[kMaxParts];
    std::size_t nBase, nPath;
    const char *pcBaseRest;
    const char *pcPathRest;

    if (IsUncPath(pszPath)) {
        bool bOnlyShare;
        std::size_t ulPathShare = UncShareEnd(pszPath, &bOnlyShare);
        if (ulPathShare == 0)
            return PathError(UTIL_ERR_BAD_PATH, "Share name or volume name is not specified in the path.");
        std::size_t ulBaseShare = UncShareEnd(pszBase, &bOnlyShare);
        // Same server: the text between the leading "\\" and the next separator.
        const char *pcPathServerEnd = VukFindFirstPathSeparator(pszPath + 2);
        const char *pcBaseServerEnd = IsUncPath(pszBase) ? VukFindFirstPathSeparator(pszBase + 2) : nullptr;
        std::size_t ulPathServer = std::size_t(pcPathServerEnd - (pszPath + 2));
        // The lengths are compared first because the text comparison is bounded; otherwise "srv"
        // would match the start of "srv2".
        if (ulBaseShare == 0 || pcBaseServerEnd == nullptr ||
            std::size_t(pcBaseServerEnd - (pszBase + 2)) != ulPathServer ||
            VukStrNCmpI(pszBase + 2, pszPath + 2, ulPathServer) != 0)
            return PathError(UTIL_ERR_BAD_PATH, "The path cannot be on a different server.");
        pcBaseRest = pszBase + 2;
        pcPathRest = pszPath + 2;
    } else if (IsDrivePath(pszPath)) {
        if (pszPath[2] != '\\' || !IsDrivePath(pszBase) || VukStrNCmpI(pszBase, pszPath, 2) != 0)
            return PathError(UTIL_ERR_BAD_PATH, "The supplied path cannot be converted to relative path.");
        pcBaseRest = pszBase;
        pcPathRest = pszPath;
    } else if (IsSep(pszPath[0])) {
        return PathError(UTIL_ERR_BAD_PATH, "The supplied path cannot be converted to relative path.");
    } else {
        // Already relative: its leading dots may not climb above the base.
        std::size_t ulDots = 0;
        while (pszPath[ulDots] == '.')
            ++ulDots;
        if (ulDots > 1 && (pszPath[ulDots] == '\0' || IsSep(pszPath[ulDots]))) {
            const char *pcBaseParts = pszBase;
            if (IsDrivePath(pszBase))
                pcBaseParts = pszBase + 2;
            SplitComponents(pcBaseParts, astBase, &nBase, kMaxParts);
            std::size_t nRoot = IsUncPath(pszBase) ? 2 : 0;
            // The drive, or the server and share, cannot be climbed over. From "C:\a\b", "..." is
            // accepted and "...." is refused. The inner test keeps the unsigned subtraction from
            // wrapping.
            if (ulDots - 1 > (nBase > nRoot ? nBase - nRoot : 0))
                return PathError(UTIL_ERR_BAD_PATH, "The supplied path cannot be resolved to full path.");
        }
        std::uint32_t e = StoreResult(pszPath, pszOut, pulSize);
        if (e != 0)
            JexSetLastError(e, "The path is too long.");
        return e;
    }

    SplitComponents(pcBaseRest, astBase, &nBase, kMaxParts);
    SplitComponents(pcPathRest, astPath, &nPath, kMaxParts);
    std::size_t k = 0;
    while (k < nBase && k < nPath && VukStrCmpI(astBase[k].c_str(), astPath[k].c_str()) == 0)
        ++k;
    // One dot stands for the base, plus one for each base component outside the common part, which
    // is the notation PathMakeFull resolves. From "C:\a\b" to "C:\a\c\d" two components agree and
    // the result is "..\c\d".
    std::string st = ".";
    for (std::size_t m = k; m < nBase; ++m)
        st += '.';
    for (std::size_t m = k; m < nPath; ++m) {
        st += '\\';
        st += astPath[m];
    }
    return StoreResult(st, pszOut, pulSize);
}
