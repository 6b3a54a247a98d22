/*
 * Matches text against SQL LIKE patterns, in which '%' stands for any run of characters and '_'
 * for a single one. Both matchers turn the given lengths into byte counts and trim trailing
 * blanks. QimLikeMatch then runs the general matcher, while QimLike first classifies the pattern
 * and answers simple shapes by comparing blocks. Character width comes from a process-wide lead
 * byte test, which should be set before matching starts, since it is read again for each character
 * measured.
 */
#include "qim/qim_like.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "table/charset.h"

namespace {

// Null means that every character is one byte. Relaxed order is enough because only the pointer
// itself is exchanged.
std::atomic<QIM_LEAD_BYTE_TEST> gpfnLeadByte{nullptr};

// Normalised lengths: false for a length that answers no match.
bool MeasureLength(const char *psz, std::int32_t lLength, std::size_t *pn)
{
    // -3 marks zero-terminated text; a null pointer then counts as empty.
    if (lLength == -3) {
        *pn = psz ? std::strlen(psz) : 0;
        return true;
    }
    // -1 gives empty text whatever the pointer, so it still matches an empty pattern or "%".
    if (lLength == -1) {
        *pn = 0;
        return true;
    }
    // Other negative lengths are refused, and so is null with a positive length; null with length
    // 0 passes as empty.
    if (lLength < 0 || (psz == nullptr && lLength > 0))
        return false;
    *pn = std::size_t(lLength);
    return true;
}

std::size_t TrimBlanks(const char *p, std::size_t n)
{
    // Only spaces go, not tabs. With n at 0 the pointer is not read, so it may be null.
    while (n > 0 && p[n - 1] == ' ')
        --n;
    return n;
}

// Byte length of the character at i (never past n).
std::size_t CharLength(const char *p, std::size_t i, std::size_t n)
{
    // Loaded once, so the null check and the call see the same function even if another thread
    // replaces it.
    const QIM_LEAD_BYTE_TEST pfn = gpfnLeadByte.load(std::memory_order_relaxed);
    // A lead byte in the last position counts as one byte, which keeps offsets from passing n.
    if (pfn != nullptr && i + 1 < n && pfn(std::uint8_t(p[i])))
        return 2;
    return 1;
}

// Compares bytes exactly or through the upper-case table. It only borrows the table, and the casts
// to unsigned keep bytes above 127 from becoming negative indexes.
struct Folder {
    const std::uint8_t *pucUpper;
    bool bCase;
    bool Equal(char a, char b) const
    {
        return a == b || (!bCase && pucUpper[std::uint8_t(a)] == pucUpper[std::uint8_t(b)]);
    }
    bool EqualBlock(const char *a, const char *b, std::size_t n) const
    {
        if (bCase)
            return std::memcmp(a, b, n) == 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!Equal(a[i], b[i]))
                return false;
        return true;
    }
};

Folder MakeFolder(bool bCaseSensitive) { return Folder{IntrnGetTables(true).pucUpper, bCaseSensitive}; }

// Pattern (p, pn) against text (t, tn), both already trimmed.
bool MatchTrimmed(char cEscape, const char *t, std::size_t tn, const char *p, std::size_t pn, const Folder &f)
{
    std::size_t ti = 0, pi = 0;
    bool bStar = false;
    std::size_t starP = 0, starT = 0;   // where to resume after the last '%'
    // Each pass consumes pattern or goes back to the last '%'. Text "abcbd" with "a%bd": the '%'
    // sets starP 2 and starT 1; "b" fits but "d" fails on "c", so starT moves to 2, then 3, where
    // "bd" fits.
    for (;;) {
        bool bMismatch = false;
        if (pi == pn) {
            if (ti == tn)
                return true;
            // Text is left over, so an earlier '%' may still absorb more: "%a" on "aba" first
            // stops at the first "a" and succeeds at the last.
            bMismatch = true;
        } else if (p[pi] == '%') {
            while (pi < pn && p[pi] == '%')
                ++pi;
            if (pi == pn)
                return true;
            // Only the latest '%' is remembered. The part before it was matched as early as
            // possible, so retrying an older one could only leave less text.
            bStar = true;
            starP = pi;
            starT = ti;
            continue;
        } else if (p[pi] == '_') {
            if (ti == tn) {
                bMismatch = true;
            } else {
                ti += CharLength(t, ti, tn);
                ++pi;
            }
        } else {
            std::size_t pc = pi;
            // An escape in the last position stands for itself. Wildcards are tested first, so '%'
            // or '_' cannot serve as the escape.
            if (cEscape != 0 && pn - pi >= 2 && p[pi] == cEscape)
                ++pc;   // the next character stands for itself, even '%' or '_'
            const std::size_t pl = CharLength(p, pc, pn);
            if (ti == tn) {
                bMismatch = true;
            } else {
                const std::size_t tl = CharLength(t, ti, tn);
                // Characters of different width never match, and two-byte ones must be identical,
                // without case folding.
                if (pl != tl)
                    bMismatch = true;
                else if (pl == 2)
                    bMismatch = std::memcmp(p + pc, t + ti, 2) != 0;
                else
                    bMismatch = !f.Equal(p[pc], t[ti]);
                if (!bMismatch) {
                    pi = pc + pl;
                    ti += tl;
                }
            }
        }
        if (!bMismatch)
            continue;
        // The last '%' takes one more character, and matching resumes after it.
        if (!bStar || starT >= tn)
            return false;
        // Moves by a whole character so that matching does not resume inside a two-byte one.
        starT += CharLength(t, starT, tn);
        ti = starT;
        pi = starP;
    }
}

bool ContainsBlock(const char *t, std::size_t tn, const char *p, std::size_t pn, const Folder &f)
{
    if (pn == 0)
        return true;
    // Written as a sum because tn - pn would wrap around when the pattern is longer than the text.
    for (std::size_t i = 0; i + pn <= tn; ++i)
        if (f.EqualBlock(t + i, p, pn))
            return true;
    return false;
}

} // namespace

void QimSetLeadByteTest(QIM_LEAD_BYTE_TEST pfnTest) { gpfnLeadByte.store(pfnTest, std::memory_order_relaxed); }

// Needs a real byte count: zero or negative lengths, -3 included, give three false answers. It
// knows no escape, and a lone "%" is both leading and trailing.
void QimAnalyzeLikePattern(const char *pszPattern, std::int32_t lLength, bool *pbLeadingPercent,
                           bool *pbTrailingPercent, bool *pbInnerWildcard)
{
    bool bLead = false, bTrail = false, bInner = false;
    if (pszPattern != nullptr && lLength > 0) {
        const std::size_t n = std::size_t(lLength);
        bLead = pszPattern[0] == '%';
        bTrail = pszPattern[n - 1] == '%';
        // A '_' at either end counts as inner, since block comparison cannot handle it.
        bInner = pszPattern[0] == '_' || pszPattern[n - 1] == '_';
        for (std::size_t i = 1; i + 1 < n && !bInner; ++i)
            bInner = pszPattern[i] == '%' || pszPattern[i] == '_';
    }
    if (pbLeadingPercent)
        *pbLeadingPercent = bLead;
    if (pbTrailingPercent)
        *pbTrailingPercent = bTrail;
    if (pbInnerWildcard)
        *pbInnerWildcard = bInner;
}

int QimLikeMatch(std::uint8_t ucEscape, const char *pszText, std::int32_t lTextLength, const char *pszPattern,
                 std::int32_t lPatternLength, bool bCaseSensitive)
{
    std::size_t tn = 0, pn = 0;
    if (!MeasureLength(pszText, lTextLength, &tn) || !MeasureLength(pszPattern, lPatternLength, &pn))
        return 0;
    // The value 1 selects the backslash; 0 means no escape.
    const char cEscape = ucEscape == 1 ? '\\' : char(ucEscape);
    return MatchTrimmed(cEscape, pszText, TrimBlanks(pszText, tn), pszPattern, TrimBlanks(pszPattern, pn),
                        MakeFolder(bCaseSensitive))
               ? 1
               : 0;
}

int QimLike(std::uint8_t ucEscape, const char *pszText, std::int32_t lTextLength, const char *pszPattern,
            std::int32_t lPatternLength, bool bCaseSensitive)
{
    std::size_t tFull = 0, pn = 0;
    if (!MeasureLength(pszText, lTextLength, &tFull) || !MeasureLength(pszPattern, lPatternLength, &pn))
        return 0;
    const std::size_t tn = TrimBlanks(pszText, tFull);
    pn = TrimBlanks(pszPattern, pn);
    const Folder f = MakeFolder(bCaseSensitive);
    // The short cuts need an unescaped pattern, because the analysis takes every '%' as a
    // wildcard, and non-empty sides, so that pn - 1 cannot wrap.
    if (ucEscape == 0 && tn > 0 && pn > 0) {
        // Must come before the analysis: a lone "%" would reach the contained search, where pn - 2
        // wraps.
        if (pn == 1 && pszPattern[0] == '%')
            return 1;
        bool bLead, bTrail, bInner;
        QimAnalyzeLikePattern(pszPattern, std::int32_t(pn), &bLead, &bTrail, &bInner);
        if (!bInner) {
            const std::size_t b = pn - 1;
            if (!bLead && !bTrail)
                return tn == pn && f.EqualBlock(pszText, pszPattern, pn) ? 1 : 0;
            if (bTrail && !bLead)
                return tn >= b && f.EqualBlock(pszText, pszPattern, b) ? 1 : 0;
            // For "%bc" on "abc", b is 2 and the comparison starts at text offset 1; checking tn
            // >= b first keeps the subtraction from wrapping.
            if (bLead && !bTrail)
                return tn >= b && f.EqualBlock(pszText + tn - b, pszPattern + 1, b) ? 1 : 0;
            // Contained text: searched in the whole text, its trailing blanks included.
            return ContainsBlock(pszText, tFull, pszPattern + 1, pn - 2, f) ? 1 : 0;
        }
    }
    const char cEscape = ucEscape == 1 ? '\\' : char(ucEscape);
    return MatchTrimmed(cEscape, pszText, tn, pszPattern, pn, f) ? 1 : 0;
}
