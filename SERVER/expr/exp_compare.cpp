// Comparisons, "$", AND, OR, NOT and the logical constants. Every
// comparison goes through one routine, Compare, that yields -1, 0 or 1 for
// every allowed pair of types; the operators turn that into a logical with
// SQL-style NULL handling.
#include <cmath>
#include <cstring>

#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_ops.h"
#include "qim/qim_decimal.h"
#include "table/charset.h"

namespace {

// A 32-bit integer, signed or not, converts to double exactly, so day numbers, milliseconds and
// INT32 values lose nothing here. If neither value is smaller, which includes a NaN, the result is
// 0.
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }
// 64-bit integers need their own routine: a double is exact only up to 2^53, so Sign would call
// 9007199254740993 and 9007199254740992 equal.
int Sign64(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

const char *Text(EXP_CONTEXT *c, const VALUE_ITEM *p) { return reinterpret_cast<const char *>(ExpData(c, p)); }

std::uint32_t Millis(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    std::uint32_t v;
    std::memcpy(&v, ExpData(c, p), 4);
    return v;
}
// A stamp is eight bytes, the day in the first four and the milliseconds in the last four; memcpy
// makes no demand on their alignment.
void Stamp(EXP_CONTEXT *c, const VALUE_ITEM *p, std::uint32_t *pulDay, std::uint32_t *pulMs)
{
    std::memcpy(pulDay, ExpData(c, p), 4);
    std::memcpy(pulMs, ExpData(c, p) + 4, 4);
}

// Two decimal texts compared without conversion to binary.
int CompareNumText(const char *a, std::size_t la, const char *b, std::size_t lb)
{
    if (la && *a == ' ') ++a, --la;
    if (lb && *b == ' ') ++b, --lb;
    if (la == 0) return -1;
    if (lb == 0) return 1;
    // The item texts come with a length, so they are copied into zeroed buffers. At most 63 bytes
    // are taken, which leaves a NUL at the end.
    char ta[64] = {}, tb[64] = {};
    std::memcpy(ta, a, la < 63 ? la : 63);
    std::memcpy(tb, b, lb < 63 ? lb : 63);
    double lt = 0, gt = 0;
    // Each call answers one yes-or-no question as a double; when both answers are 0, the numbers
    // are equal.
    QimCompareDecimal(ta, QIM_CMP_LT, tb, &lt);
    QimCompareDecimal(ta, QIM_CMP_GT, tb, &gt);
    return lt != 0 ? -1 : (gt != 0 ? 1 : 0);
}

// Two character values.
int CompareText(EXP_CONTEXT *c, const VALUE_ITEM *a, const VALUE_ITEM *b)
{
    const char *pa = Text(c, a), *pb = Text(c, b);
    std::size_t la = std::size_t(a->sLength), lb = std::size_t(b->sLength);
    const bool bTrim = c->ucTrailingBlank != 0;
    if (bTrim) {
        while (la && pa[la - 1] == ' ') --la;
        while (lb && pb[lb - 1] == ' ') --lb;
    }
    bool bNoCase;
    // A shared collation decides by itself. With different collations the higher priority wins,
    // and at equal priority the comparison is case-sensitive.
    if (a->ucCollation == b->ucCollation) bNoCase = a->ucCollation == JEX_DEFAULT_CI;
    else if (a->ucCollPriority != b->ucCollPriority)
        bNoCase = (a->ucCollPriority > b->ucCollPriority ? a->ucCollation : b->ucCollation) == JEX_DEFAULT_CI;
    else bNoCase = false;
    auto cmp = [&](const char *x, const char *y, std::size_t n) {
        return bNoCase ? IntrnCompareNoCaseByCharset(c->ucAnsi, x, y, n) : IntrnCompareByCharset(c->ucAnsi, x, y, n);
    };
    const std::size_t n = la < lb ? la : lb;
    if (n) {
        const int r = cmp(pa, pb, n);
        if (r) return r < 0 ? -1 : 1;
    }
    // Without trimming, a left value that starts with the right one counts as equal: "ABC" against
    // "AB" gives 0, but "AB" against "ABC" gives -1. The order of the operands therefore matters,
    // and an empty right value matches any text.
    if (!bTrim) return la >= lb ? 0 : -1;
    if (la == lb) return 0;
    if (!c->ucAnsi) return la > lb ? 1 : -1;
    // ANSI: the longer value's next character after blanks is compared with a blank.
    const char *pl = la > lb ? pa : pb;
    const std::size_t ll = la > lb ? la : lb;
    // Both lengths are already trimmed, so the longer value ends in a non-blank and the search can
    // stop at its last character. For "AB" against "AB  C", i moves from 2 to 4 and "C" is
    // compared with a blank.
    std::size_t i = n;
    while (i < ll - 1 && pl[i] == ' ') ++i;
    const char blank = ' ';
    // The argument order follows the operands, so the sign still describes a against b whichever
    // is longer. A character that sorts below a blank makes the longer value the smaller one.
    const int r = la > lb ? cmp(pl + i, &blank, 1) : cmp(&blank, pl + i, 1);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool Truth(EXP_CONTEXT *c, VALUE_ITEM *p)
{
    if (p->usType == EXP_T_LOGICAL) return ExpGetLogical(c, p) != 0;
    if (p->usType == EXP_T_NUMBER || p->usType == EXP_T_NUMTEXT) return ExpNumberAsDouble(p, c) != 0;
    return false;
}

// -1, 0 or 1; false when a promotion failed (the context's error is set).
bool Compare(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c, int *pr)
{
    *pr = 0;
    // The right operand's type picks the branch, and the left operand is then brought to a
    // matching form. Where only one side is a stamp, a time is compared with its milliseconds
    // alone and a julian value with its day alone.
    switch (b->usType) {
    case EXP_T_STAMP: {
        std::uint32_t bd, bm;
        Stamp(c, b, &bd, &bm);
        if (a->usType == EXP_T_CHAR) {
            std::uint32_t ad, am;
            ExpTextToStamp(c, Text(c, a), std::uint32_t(a->sLength), &ad, &am);
            *pr = ad != bd ? (ad < bd ? -1 : 1) : Sign(am, bm);
        } else if (a->usType == EXP_T_STAMP) {
            std::uint32_t ad, am;
            Stamp(c, a, &ad, &am);
            *pr = ad != bd ? (ad < bd ? -1 : 1) : Sign(am, bm);
        } else if (a->usType == EXP_T_TIME) {
            *pr = Sign(Millis(c, a), bm);
        } else if (a->usType == EXP_T_JULIAN) {
            *pr = Sign(std::trunc(ExpGetDouble(c, a)), bd);
        }
        return true;
    }
    case EXP_T_CHAR:
        if (a->usType == EXP_T_JULIAN) {
            *pr = Sign(ExpGetDouble(c, a), ExpTextToJulian(c, Text(c, b), std::uint32_t(b->sLength)));
        } else if (a->usType == EXP_T_TIME) {
            *pr = Sign(Millis(c, a), ConvTimeTextToMillis(Text(c, b), std::uint32_t(b->sLength)));
        } else if (a->usType == EXP_T_STAMP) {
            std::uint32_t ad, am, bd, bm;
            Stamp(c, a, &ad, &am);
            ExpTextToStamp(c, Text(c, b), std::uint32_t(b->sLength), &bd, &bm);
            *pr = ad != bd ? (ad < bd ? -1 : 1) : Sign(am, bm);
        } else {
            *pr = CompareText(c, a, b);
        }
        return true;
    // Logicals have no order here: 0 means the same truth value and 1 a different one, whichever
    // side is true.
    case EXP_T_LOGICAL:
        *pr = Truth(c, a) == Truth(c, b) ? 0 : 1;
        return true;
    case EXP_T_NUMBER:
        if (a->usType == EXP_T_TIME) {
            *pr = Sign(Millis(c, a), ExpNumberAsDouble(b, c));
            return true;
        }
        if (a->usType == EXP_T_LOGICAL) {
            *pr = Sign(Truth(c, a) ? 1 : 0, ExpNumberAsDouble(b, c));
            return true;
        }
        // Promotion brings both items to one common kind, so looking at a->ucKind alone is enough
        // to choose how both are read.
        if (!ExpPromotePair(a, b, c)) return false;
        switch (a->ucKind) {
        case EXP_K_DOUBLE: *pr = Sign(ExpGetDouble(c, a), ExpGetDouble(c, b)); break;
        case EXP_K_INT32: *pr = Sign(ExpGetI32(c, a), ExpGetI32(c, b)); break;
        case EXP_K_TEXT:
            *pr = CompareNumText(Text(c, a), std::size_t(a->sLength), Text(c, b), std::size_t(b->sLength));
            break;
        default: *pr = Sign64(ExpGetI64(c, a), ExpGetI64(c, b)); break;
        }
        return true;
    case EXP_T_TIME:
        if (a->usType == EXP_T_CHAR) *pr = Sign(ConvTimeTextToMillis(Text(c, a), std::uint32_t(a->sLength)), Millis(c, b));
        else if (a->usType == EXP_T_TIME) *pr = Sign(Millis(c, a), Millis(c, b));
        else if (a->usType == EXP_T_STAMP) {
            std::uint32_t ad, am;
            Stamp(c, a, &ad, &am);
            *pr = Sign(am, Millis(c, b));
        } else if (a->usType == EXP_T_NUMBER) {
            *pr = Sign(ExpNumberAsDouble(a, c), Millis(c, b));
        }
        return true;
    case EXP_T_JULIAN:
        if (a->usType == EXP_T_CHAR)
            *pr = Sign(ExpTextToJulian(c, Text(c, a), std::uint32_t(a->sLength)), ExpGetDouble(c, b));
        else if (a->usType == EXP_T_JULIAN) *pr = Sign(ExpGetDouble(c, a), ExpGetDouble(c, b));
        else if (a->usType == EXP_T_STAMP) {
            std::uint32_t ad, am;
            Stamp(c, a, &ad, &am);
            *pr = Sign(ad, ExpGetDouble(c, b));
        }
        return true;
    // On this path *pr keeps its 0, which would read as "equal", so callers must test the return
    // value first.
    default:
        ExpFail(c, 9);
        return false;
    }
}

// The NULL literal and its negation are recognized by type, not by the null flag. ExpOpNot
// switches between these two types, which is how "x = NOT NULL" reaches Equal.
bool IsNullLiteral(const VALUE_ITEM *p) { return p->usType == EXP_T_NULL; }
bool IsNotNull(const VALUE_ITEM *p) { return p->usType == EXP_T_NOTNULL; }

// "=" and "==" without their negation; *pbNull the result's null flag.
bool Equal(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c, bool bExact, bool *pbNull, bool *pbOk)
{
    *pbNull = false;
    *pbOk = true;
    // These four tests must come before the null-flag test. They ask whether the other operand is
    // null and give a definite answer, where the flag test would make the result null.
    if (IsNullLiteral(a)) return b->ucNull != 0;
    if (IsNullLiteral(b)) return a->ucNull != 0;
    if (IsNotNull(a)) return b->ucNull == 0;
    if (IsNotNull(b)) return a->ucNull == 0;
    if (a->ucNull || b->ucNull) {
        *pbNull = true;
        return false;
    }
    // Lengths are compared as stored, trailing blanks included, so "AB " and "AB" differ under
    // "==" even when CompareText would trim them. This also rules out the prefix match that "="
    // allows.
    if (bExact && b->usType == EXP_T_CHAR && a->sLength != b->sLength) return false;
    int r = 0;
    if (!Compare(a, b, c, &r)) {
        *pbOk = false;
        return false;
    }
    return r == 0;
}

// Works on the operands at p and p + 1 and leaves the result in p. If the comparison fails, p is
// not given a result.
void EqualityOp(VALUE_ITEM *p, EXP_CONTEXT *c, bool bExact, bool bNegate)
{
    bool bNull, bOk;
    const bool bNullTest = IsNullLiteral(p) || IsNullLiteral(p + 1) || IsNotNull(p) || IsNotNull(p + 1);
    bool v = Equal(p, p + 1, c, bExact, &bNull, &bOk);
    if (!bOk) return;
    // Only a definite answer is negated. For a non-null x, "x <> NULL" turns false into true; if a
    // plain operand is null, the value stays false with the null flag set.
    if (bNegate && (bNullTest || !bNull)) v = !v;
    ExpSetLogical(c, p, v, bNull);
}

// A null on either side gives a null result without comparing; otherwise pfnTest turns the -1, 0
// or 1 from Compare into the operator's answer.
void OrderOp(VALUE_ITEM *p, EXP_CONTEXT *c, bool (*pfnTest)(int))
{
    if (p->ucNull || p[1].ucNull) {
        ExpSetLogical(c, p, false, true);
        return;
    }
    int r = 0;
    if (!Compare(p, p + 1, c, &r)) return;
    ExpSetLogical(c, p, pfnTest(r), false);
}

} // namespace

void ExpOpTrue(VALUE_ITEM *p, EXP_CONTEXT *c) { ExpSetLogical(c, p, true, false); }
void ExpOpFalse(VALUE_ITEM *p, EXP_CONTEXT *c) { ExpSetLogical(c, p, false, false); }

void ExpOpNot(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    if (p->usType == EXP_T_NULL) {
        p->usType = EXP_T_NOTNULL;
        return;
    }
    if (p->usType == EXP_T_NOTNULL) {
        p->usType = EXP_T_NULL;
        return;
    }
    // NOT of a null stays null. The stored value is flipped all the same, so readers must look at
    // the null flag before the value.
    ExpSetLogical(c, p, ExpGetLogical(c, p) == 0, p->ucNull != 0);
}

void ExpOpEqual(VALUE_ITEM *p, EXP_CONTEXT *c) { EqualityOp(p, c, false, false); }
void ExpOpExactEqual(VALUE_ITEM *p, EXP_CONTEXT *c) { EqualityOp(p, c, true, false); }
void ExpOpNotEqual(VALUE_ITEM *p, EXP_CONTEXT *c) { EqualityOp(p, c, false, true); }
// These tests inherit the prefix rule of CompareText: without trimming, "ABC" >= "AB" is true
// because the result is 0, while "ABC" > "AB" is false.
void ExpOpGreaterEqual(VALUE_ITEM *p, EXP_CONTEXT *c) { OrderOp(p, c, [](int r) { return r >= 0; }); }
void ExpOpLessEqual(VALUE_ITEM *p, EXP_CONTEXT *c) { OrderOp(p, c, [](int r) { return r <= 0; }); }
void ExpOpGreater(VALUE_ITEM *p, EXP_CONTEXT *c) { OrderOp(p, c, [](int r) { return r > 0; }); }
void ExpOpLess(VALUE_ITEM *p, EXP_CONTEXT *c) { OrderOp(p, c, [](int r) { return r < 0; }); }

// Looks for the left text inside the right one, with trailing blanks counting on both sides. A
// null on either side gives null.
void ExpOpContained(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const VALUE_ITEM *b = p + 1;
    const bool bNull = p->ucNull || b->ucNull;
    bool found = false;
    if (!bNull) {
        // One case-insensitive side is enough here; priorities are not weighed as they are in
        // CompareText.
        const bool bNoCase = p->ucCollation == JEX_DEFAULT_CI || b->ucCollation == JEX_DEFAULT_CI;
        const char *pa = Text(c, p), *pb = Text(c, b);
        const std::size_t la = std::size_t(p->sLength), lb = std::size_t(b->sLength);
        // Testing la <= lb first ends the loop at once for a left text that is too long. "BC" in
        // "ABC" is tried at 0 and found at 1; an empty left text is found at 0, even in an empty
        // right one.
        for (std::size_t i = 0; la <= lb && i + la <= lb && !found; ++i) {
            found = la == 0 ? true
                    : bNoCase ? IntrnCompareNoCaseByCharset(c->ucAnsi, pa, pb + i, la) == 0
                              : std::memcmp(pa, pb + i, la) == 0;
        }
    }
    ExpSetLogical(c, p, found, bNull);
}

void ExpOpAnd(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const bool an = p->ucNull, bn = p[1].ucNull;
    const bool a = ExpGetLogical(c, p) != 0, b = ExpGetLogical(c, p + 1) != 0;
    // A definite false decides AND even if the other side is null, so this test must precede the
    // null test.
    if ((!a && !an) || (!b && !bn)) return ExpSetLogical(c, p, false, false);
    if (an || bn) return ExpSetLogical(c, p, false, true);
    ExpSetLogical(c, p, a && b, false);
}

void ExpOpOr(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const bool an = p->ucNull, bn = p[1].ucNull;
    const bool a = ExpGetLogical(c, p) != 0, b = ExpGetLogical(c, p + 1) != 0;
    // The mirror image of AND: a definite true wins over a null, and only then does a null make
    // the result null.
    if ((a && !an) || (b && !bn)) return ExpSetLogical(c, p, true, false);
    if (an || bn) return ExpSetLogical(c, p, false, true);
    ExpSetLogical(c, p, a || b, false);
}
