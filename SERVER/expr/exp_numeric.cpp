// Arithmetic operators and the numeric functions ROUND, ABS, MIN, MAX, VAL,
// STR and STRZERO. Arithmetic runs in the kind the two operands are promoted
// to: exactly in 32-bit and 64-bit integers, money and decimal text,
// approximately in doubles; an exact kind that overflows moves to decimal
// text, and decimal text that cannot hold a result moves to doubles.
#include <cmath>
#include <cstring>
#include <string>

#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_numeric.h"
#include "expr/exp_ops.h"
#include "qim/qim_decimal.h"
#include "runtime/util.h"

namespace {

// Bytes of room an integer or money result asks for. It is more than the 8 the value takes, and
// the item's work width is raised to match.
constexpr std::int16_t kWideWork = 22;
// Room for a decimal text result, one byte more than the 32 characters TextOp accepts at most.
constexpr std::int16_t kTextWork = 33;
constexpr std::size_t kDecimalBuffer = 128;

enum class Op { Add, Sub, Mul, Div };

// The larger of two decimal counts, held to 0 through cap. With a cap of 9, counts of 2 and 4 give
// 4, and a sum of 11 gives 9.
std::int16_t MaxDec(std::int16_t a, std::int16_t b, std::int16_t cap)
{
    std::int16_t d = a > b ? a : b;
    return d > cap ? cap : (d < 0 ? 0 : d);
}

// Overwrites the item with an integer or money value. Making room treats the item as the top of
// the stack, so callers must have read both operands into locals first. If room fails, the item is
// left as it was and the error stays in the context. The null flag is not touched.
void SetKindResult(EXP_CONTEXT *c, VALUE_ITEM *p, std::uint8_t kind, std::int64_t v, std::int16_t dec)
{
    ExpItemRoom(p, std::uint32_t(kWideWork), c);
    if (c->ulError) return;
    p->usType = EXP_T_NUMBER;
    p->ucKind = kind;
    if (kind == EXP_K_INT32) {
        ExpPutI32(c, p, std::int32_t(v));
        p->sLength = 4;
        p->sDisplayWidth = 11;
    } else {
        ExpPutI64(c, p, v);
        p->sLength = 8;
        p->sDisplayWidth = kind == EXP_K_MONEY ? 21 : 20;
    }
    p->sDecimals = dec;
    if (p->sWorkWidth < kWideWork) p->sWorkWidth = kWideWork;
}

// Both items must already be doubles. Sums and differences keep the larger decimal count and
// products add the counts, so 1.25 * 2.5 shows 3 decimals. A quotient takes the context's decimals
// instead. A zero divisor sets error 20 and leaves the left item unchanged.
void DoubleOp(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c, Op op)
{
    const double x = ExpGetDouble(c, a), y = ExpGetDouble(c, b);
    double r = 0;
    std::int16_t dec = 0;
    switch (op) {
    case Op::Add: r = x + y; dec = MaxDec(a->sDecimals, b->sDecimals, 9); break;
    case Op::Sub: r = x - y; dec = MaxDec(a->sDecimals, b->sDecimals, 9); break;
    case Op::Mul: r = x * y; dec = MaxDec(std::int16_t(a->sDecimals + b->sDecimals), 0, 9); break;
    case Op::Div:
        if (y == 0) return ExpFail(c, 20);
        r = x / y;
        dec = std::int16_t(c->usDecimals);
        break;
    }
    ExpSetDouble(c, a, r, dec);
}

// Copies the bytes by length, since the item's text carries no terminator that could be relied on.
// The copy also outlives any later overwrite of the item.
std::string ItemText(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    return std::string(reinterpret_cast<const char *>(ExpData(c, p)), std::size_t(p->sLength));
}

bool ToText(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c)
{
    return ExpConvertKind(a, EXP_K_TEXT, c) && ExpConvertKind(b, EXP_K_TEXT, c);
}

bool ToDoubles(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c)
{
    return ExpConvertKind(a, EXP_K_DOUBLE, c) && ExpConvertKind(b, EXP_K_DOUBLE, c);
}

// Decimal text arithmetic on two numeric-text items.
void TextOp(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c, Op op)
{
    // Both texts are copied and their leading blanks dropped, because numbers may be
    // right-aligned. The items stay untouched until a result is known to fit, which the fallback
    // to doubles at the end depends on.
    std::string ta = ItemText(c, a), tb = ItemText(c, b);
    while (!ta.empty() && ta[0] == ' ') ta.erase(0, 1);
    while (!tb.empty() && tb[0] == ' ') tb.erase(0, 1);
    int scale = 0, qop = QIM_DEC_ADD;
    switch (op) {
    case Op::Add: qop = QIM_DEC_ADD; scale = a->sDecimals > b->sDecimals ? a->sDecimals : b->sDecimals; break;
    case Op::Sub: qop = QIM_DEC_SUBTRACT; scale = a->sDecimals > b->sDecimals ? a->sDecimals : b->sDecimals; break;
    case Op::Mul: qop = QIM_DEC_MULTIPLY; scale = a->sDecimals + b->sDecimals; break;
    // A quotient is worked out to 30 decimals. Whether it is exact is decided below from the
    // remainder.
    case Op::Div: qop = QIM_DEC_DIVIDE; scale = 30; break;
    }
    char out[kDecimalBuffer] = {}, rem[kDecimalBuffer] = {}, w2[kDecimalBuffer], w3[kDecimalBuffer];
    const int st = QimDecimalCalc(out, scale, ta.c_str(), qop, tb.c_str(), rem, w2, w3, kDecimalBuffer);
    if (st == QIM_DEC_DIVIDE_BY_ZERO) return ExpFail(c, 20);
    bool ok = st == QIM_DEC_OK;
    // A quotient counts as exact only when its remainder is all zeros: 1 / 8 stays text as 0.125,
    // while 1 / 3 leaves a remainder and is done again in doubles.
    if (ok && op == Op::Div) ok = std::string(rem).find_first_not_of("0.") == std::string::npos;
    if (ok) {
        std::string r = out;
        // Trailing zeros go only when there is a point, otherwise 100 would shrink to 1.
        if (r.find('.') != std::string::npos) {
            while (!r.empty() && r.back() == '0') r.pop_back();
            if (!r.empty() && r.back() == '.') r.pop_back();
        }
        // Trimming can leave nothing or a bare sign: -.000 becomes -. and then -, which is turned
        // into 0.
        if (r.empty() || (r.size() == 1 && !(r[0] >= '0' && r[0] <= '9'))) r.assign(1, '0');
        std::int64_t v = 0;
        const std::size_t dot = r.find('.');
        // A whole number of at most 18 characters is sure to fit 64 bits, so it leaves the text
        // kind and becomes a 64-bit integer.
        if (dot == std::string::npos && r.size() < 19 && UtilTextToInt64(r.c_str(), std::uint32_t(r.size()), &v) == 0) {
            SetKindResult(c, a, EXP_K_INT64, v, 0);
            // Replaces the general width of 20 with the number's own length.
            a->sDisplayWidth = std::int16_t(r.size());
            return;
        }
        // The text is kept only if it has at most 32 characters and is shorter than both work
        // widths together. Anything longer drops through to doubles.
        if (r.size() <= 32 && std::int32_t(r.size()) < a->sWorkWidth + b->sWorkWidth) {
            if (ExpItemRoom(a, std::uint32_t(kTextWork), c)) return;
            std::memcpy(ExpData(c, a), r.data(), r.size());
            a->ucKind = EXP_K_TEXT;
            a->sLength = std::int16_t(r.size());
            a->sDisplayWidth = a->sLength;
            // Decimals are counted after trimming, so a result of 2.500 is kept as 2.5 with 1
            // decimal.
            a->sDecimals = dot == std::string::npos ? 0 : std::int16_t(r.size() - dot - 1);
            if (a->sWorkWidth < kTextWork) a->sWorkWidth = kTextWork;
            return;
        }
    }
    if (!ToDoubles(a, b, c)) return;
    DoubleOp(a, b, c, op);
}

// Expects two operands of one kind, as ExpPromotePair leaves them. Nothing is written to the items
// before the result is known to be representable, so a failed exact operation can still convert
// the original operands to text.
void IntegerOp(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c, Op op)
{
    if (a->ucKind == EXP_K_INT32) {
        // 32-bit operands are widened first, so no sum, difference or product can overflow here.
        // 2147483647 + 1 gives 2147483648, which is then stored as a 64-bit integer.
        const std::int64_t x = ExpGetI32(c, a), y = ExpGetI32(c, b);
        std::int64_t r = 0;
        switch (op) {
        case Op::Add: r = x + y; break;
        case Op::Sub: r = x - y; break;
        case Op::Mul: r = x * y; break;
        case Op::Div:
            if (y == 0) return ExpFail(c, 20);
            if ((x / y) * y == x) return SetKindResult(c, a, EXP_K_INT32, x / y, 0);
            // A quotient with a remainder goes on as decimal text: 7 / 2 fails the exactness test
            // and comes out as 3.5.
            if (ToText(a, b, c)) TextOp(a, b, c, op);
            return;
        }
        if (r >= INT32_MIN && r <= INT32_MAX) return SetKindResult(c, a, EXP_K_INT32, r, 0);
        return SetKindResult(c, a, EXP_K_INT64, r, 0);
    }
    // 64-bit integers and money.
    const std::int64_t x = ExpGetI64(c, a), y = ExpGetI64(c, b);
    // Money is a 64-bit integer counting ten-thousandths. Two amounts add and subtract like plain
    // integers, but a plain product would carry the scale twice and a plain quotient would lose
    // it, hence the money helpers.
    const bool bMoney = a->ucKind == EXP_K_MONEY;
    std::int64_t r = 0;
    bool ok = true;
    switch (op) {
    case Op::Add: ok = !__builtin_add_overflow(x, y, &r); break;
    case Op::Sub: ok = !__builtin_sub_overflow(x, y, &r); break;
    case Op::Mul:
        if (bMoney) ok = UtilMoneyMultiply(x, y, &r) == 0;
        else ok = !__builtin_mul_overflow(x, y, &r);
        break;
    case Op::Div:
        if (y == 0) return ExpFail(c, 20);
        if (bMoney) ok = UtilMoneyDivide(x, y, &r) == 0;
        else if (y == -1 && x == INT64_MIN) ok = false;
        else {
            r = x / y;
            ok = r * y == x;
        }
        break;
    }
    if (ok) return SetKindResult(c, a, a->ucKind, r, bMoney ? 4 : 0);
    // Reached on overflow or an inexact integer quotient, with both operands still intact.
    if (ToText(a, b, c)) TextOp(a, b, c, op);
}

// The result back to a double unless the context keeps native kinds.
void Finish(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    if (c->ulError || c->ucNative || p->usType != EXP_T_NUMBER || p->ucKind == EXP_K_DOUBLE) return;
    // The decimals are taken before the conversion, which may change them. Money counts as 4
    // whatever its field says.
    const std::int16_t dec = p->ucKind == EXP_K_MONEY ? 4 : p->sDecimals;
    if (!ExpConvertKind(p, EXP_K_DOUBLE, c)) return;
    p->sDecimals = dec;
    p->sDisplayWidth = ExpDoubleWidth(ExpGetDouble(c, p), dec);
}

// Common path of the four operators. The right operand is the next item on the stack and the
// result replaces the left one. A null on either side ends the work before any data is read, so
// even a null divided by zero is null and not an error.
void Arith(VALUE_ITEM *a, EXP_CONTEXT *c, Op op)
{
    VALUE_ITEM *b = a + 1;
    if (a->ucNull || b->ucNull) {
        a->ucNull = 1;
        // A number combined with a date would have given a date, so the null result is typed as
        // one.
        if (a->usType == EXP_T_NUMBER && b->usType == EXP_T_JULIAN) a->usType = EXP_T_JULIAN;
        return;
    }
    // Dates: day numbers added, a number of days subtracted, or the days between.
    if (a->usType == EXP_T_JULIAN || b->usType == EXP_T_JULIAN) {
        // Both values are read before room is made at the left item, since after that the right
        // item's data no longer counts as live.
        const double x = a->usType == EXP_T_JULIAN ? ExpGetDouble(c, a) : ExpNumberAsDouble(a, c);
        const double y = b->usType == EXP_T_JULIAN ? ExpGetDouble(c, b) : ExpNumberAsDouble(b, c);
        if (ExpItemRoom(a, 8, c)) return;
        // The difference of two dates is a plain number of days, not a date.
        if (op == Op::Sub && a->usType == EXP_T_JULIAN && b->usType == EXP_T_JULIAN) {
            ExpSetDouble(c, a, x - y, 0);
            return;
        }
        ExpPutDouble(c, a, op == Op::Add ? x + y : x - y);
        a->usType = EXP_T_JULIAN;
        a->ucKind = EXP_K_DOUBLE;
        a->sLength = 8;
        a->sDecimals = 0;
        a->sDisplayWidth = 8;
        if (a->sWorkWidth < 8) a->sWorkWidth = 8;
        return;
    }
    // From here both items share one kind, so looking at the left one is enough to choose the
    // routine.
    if (!ExpPromotePair(a, b, c)) return;
    switch (a->ucKind) {
    case EXP_K_DOUBLE: DoubleOp(a, b, c, op); break;
    case EXP_K_INT32:
    case EXP_K_INT64:
    case EXP_K_MONEY: IntegerOp(a, b, c, op); break;
    case EXP_K_TEXT: TextOp(a, b, c, op); break;
    default: ExpFail(c, 6); return;
    }
    // Also runs after a failed operation, where it returns at once because the error is set.
    Finish(a, c);
}

} // namespace

// A power that never reports an error: cases without a usable real result give 0. That covers zero
// to a zero or negative power, so 0 to the 0 is 0 and not 1, and a negative base with a fractional
// exponent.
double ExpPower(double x, double y)
{
    if (x == 0 && y <= 0) return 0;
    if (x < 0 && y != std::trunc(y)) return 0;
    // Cuts off very large and very small results by looking at base and exponent alone, so 2 to
    // the 501 and 10001 to the 6 both give 0.
    if ((x > 1 && y > 500) || (x > 10000 && y > 5) || (x < -1 && y > 500) || (x < -10000 && y > 5) ||
        (x < -1 && y < -500) || (x < -10000 && y < -5) || (x > 1 && y < -500) || (x > 10000 && y < -5))
        return 0;
    return std::pow(x, y);
}

void ExpOpAdd(VALUE_ITEM *p, EXP_CONTEXT *c) { Arith(p, c, Op::Add); }
void ExpOpSubtract(VALUE_ITEM *p, EXP_CONTEXT *c) { Arith(p, c, Op::Sub); }
void ExpOpMultiply(VALUE_ITEM *p, EXP_CONTEXT *c) { Arith(p, c, Op::Mul); }
void ExpOpDivide(VALUE_ITEM *p, EXP_CONTEXT *c) { Arith(p, c, Op::Div); }

void ExpOpModulo(VALUE_ITEM *a, EXP_CONTEXT *c)
{
    VALUE_ITEM *b = a + 1;
    if (a->ucNull || b->ucNull) {
        a->ucNull = 1;
        return;
    }
    if (!ExpPromotePair(a, b, c)) return;
    // Money and decimal text have no exact remainder here and are handled as doubles.
    if (a->ucKind == EXP_K_MONEY || a->ucKind == EXP_K_TEXT) {
        if (!ToDoubles(a, b, c)) return;
    }
    if (a->ucKind == EXP_K_INT32 || a->ucKind == EXP_K_INT64) {
        const std::int64_t x = a->ucKind == EXP_K_INT32 ? ExpGetI32(c, a) : ExpGetI64(c, a);
        const std::int64_t y = a->ucKind == EXP_K_INT32 ? ExpGetI32(c, b) : ExpGetI64(c, b);
        if (y == 0) return ExpFail(c, 20);
        // Any integer modulo -1 is 0. It is answered without dividing because the smallest 64-bit
        // value would overflow. Otherwise the sign follows the left operand: -7 modulo 3 is -1.
        SetKindResult(c, a, a->ucKind, y == -1 ? 0 : x % y, 0);
        Finish(a, c);
        return;
    }
    const double y = ExpGetDouble(c, b);
    if (y == 0) return ExpFail(c, 20);
    ExpSetDouble(c, a, std::fmod(ExpGetDouble(c, a), y), std::int16_t(c->usDecimals));
}

void ExpOpPower(VALUE_ITEM *a, EXP_CONTEXT *c)
{
    VALUE_ITEM *b = a + 1;
    if (a->ucNull || b->ucNull) {
        a->ucNull = 1;
        return;
    }
    // No common kind is sought first: a power is computed in doubles even for two integers.
    if (!ToDoubles(a, b, c)) return;
    ExpSetDouble(c, a, ExpPower(ExpGetDouble(c, a), ExpGetDouble(c, b)), std::int16_t(c->usDecimals));
}

void ExpFnRound(VALUE_ITEM *a, EXP_CONTEXT *c)
{
    VALUE_ITEM *b = a + 1;
    const std::int16_t n = ExpGetInt(b, c);
    if (a->ucNull || b->ucNull) {
        a->ucNull = 1;
        return;
    }
    if (a->ucKind == EXP_K_INT32 || a->ucKind == EXP_K_INT64 || a->ucKind == EXP_K_MONEY) {
        std::int64_t v = a->ucKind == EXP_K_INT32 ? ExpGetI32(c, a) : ExpGetI64(c, a);
        // How many digits to drop from the stored integer. Money already holds 4 decimals, so
        // 12.3456, stored as 123456, drops 2 digits for n = 2. A plain integer drops digits only
        // for a negative n. The scale then puts the dropped places back as zeros.
        const int cuts = a->ucKind == EXP_K_MONEY ? 4 - n : -n;
        std::int64_t scale = 1;
        for (int i = 0; i < cuts && v != 0; ++i) {
            v /= 10;
            scale *= 10;
        }
        if (v != 0 || cuts <= 0) v *= scale;
        SetKindResult(c, a, a->ucKind, v, a->ucKind == EXP_K_MONEY ? 4 : 0);
        Finish(a, c);
        return;
    }
    if (!ExpConvertKind(a, EXP_K_DOUBLE, c)) return;
    const double x = ExpGetDouble(c, a);
    double r;
    std::int16_t dec;
    if (n >= 0) {
        // Works with one digit more than asked for and adds 5 in it, away from zero. For 2.347 and
        // n = 2: 2347 + 5 = 2352, a tenth of it cut to 235, divided by 100 gives 2.35.
        const double p = ExpPower(10, n + 1);
        r = std::trunc((x * p + (x >= 0 ? 5 : -5)) * 0.1) / (p * 0.1);
        dec = n;
    } else {
        // The same to the left of the point. For 1275 and n = -2, q is 10: 127.5 + 5 = 132.5, a
        // tenth of it cut to 13, times 100 gives 1300.
        const double q = ExpPower(10, -n - 1);
        r = std::trunc((x / q + (x >= 0 ? 5 : -5)) * 0.1) * q * 10;
        dec = 0;
    }
    ExpSetDouble(c, a, r, dec);
}

void ExpFnAbs(VALUE_ITEM *a, EXP_CONTEXT *c)
{
    // Saved before the conversion and put back afterwards, so the result shows with the argument's
    // decimals and width. The result stays a double even where native kinds are kept.
    const std::int16_t dec = a->ucKind == EXP_K_MONEY ? 4 : a->sDecimals, dw = a->sDisplayWidth;
    if (!ExpConvertKind(a, EXP_K_DOUBLE, c)) return;
    ExpPutDouble(c, a, std::fabs(ExpGetDouble(c, a)));
    a->sDecimals = dec;
    a->sDisplayWidth = dw;
}

namespace {

void MinMax(VALUE_ITEM *a, EXP_CONTEXT *c, bool bMax)
{
    VALUE_ITEM *b = a + 1;
    // Only numbers need converting; values of another type, such as dates, are read directly as
    // doubles.
    if (a->usType == EXP_T_NUMBER) {
        if (!ToDoubles(a, b, c)) return;
    }
    const double x = ExpGetDouble(c, a), y = ExpGetDouble(c, b);
    // Equal values keep the left item, with its own decimals.
    const bool takeB = bMax ? y > x : !(y >= x);
    if (takeB) {
        ExpPutDouble(c, a, y);
        a->sDecimals = b->sDecimals;
        a->ucNull = b->ucNull;
    } else if (b->ucNull) {
        a->ucNull = 1;
    }
    if (a->usType == EXP_T_NUMBER) a->sDisplayWidth = ExpDoubleWidth(ExpGetDouble(c, a), a->sDecimals);
}

} // namespace

void ExpFnMin(VALUE_ITEM *a, EXP_CONTEXT *c) { MinMax(a, c, false); }
void ExpFnMax(VALUE_ITEM *a, EXP_CONTEXT *c) { MinMax(a, c, true); }

void ExpFnVal(VALUE_ITEM *a, EXP_CONTEXT *c)
{
    // The text is copied first because the double is written over the same item.
    const std::string t = ItemText(c, a);
    double d = 0;
    ConvTextToDouble(t.c_str(), std::uint32_t(t.size()), &d);
    const std::size_t dot = t.find('.');
    // Decimals come from the text and not from the value: 12.50 gives 2.
    const std::int16_t dec = dot == std::string::npos ? 0 : std::int16_t(t.size() - dot - 1);
    const std::int16_t len = std::int16_t(t.size());
    const bool bNull = a->ucNull;
    ExpSetDouble(c, a, d, dec);
    if (c->ulError) return;
    std::int16_t w;
    // The display width follows the text's length within limits. An empty text gets 10, values
    // outside the range get 20 or decimals + 21, and long texts are cut down: 15 characters with 2
    // decimals give 13, and 12 digits without decimals give 10.
    if (len == 0) w = 10;
    else if (d > 1410065407.0 || d < -999999999.0) w = dec == 0 ? 20 : std::int16_t(dec + 21);
    else if (dec > 0 && dec + 11 < len) w = std::int16_t(dec + 11);
    else if (dec == 0 && len > 10) w = 10;
    else w = len;
    a->sDisplayWidth = w;
    a->ucNull = bNull;
}

namespace {

// Takes three items in a row: value, width and decimals. A null in any of them makes the result
// null, though a text is still built.
void StrCommon(VALUE_ITEM *a, EXP_CONTEXT *c, bool bZero)
{
    VALUE_ITEM *pw = a + 1, *pd = a + 2;
    const bool bNull = a->ucNull || pw->ucNull || pd->ucNull;
    const std::int16_t xdec = a->ucKind == EXP_K_MONEY ? 4 : a->sDecimals;
    std::string text;
    if (ExpConvertKind(a, EXP_K_DOUBLE, c)) {
        const double x = ExpGetDouble(c, a);
        // A width far outside 32 bits is no marker (and must not be cast as one).
        const double dMarker = ExpNumberAsDouble(pw, c);
        // The width is tested as a double first, because casting one outside 32 bits is undefined.
        // Such a width yields 0 here, which matches no marker.
        const std::int32_t marker =
            (dMarker > -2147483649.0 && dMarker < 2147483648.0) ? std::int32_t(dMarker) : 0;
        std::int32_t w, d;
        char rule = 0;
        // Three width values select a layout instead of a width. They take the decimals from the
        // value and ignore the third argument.
        if (marker == 987) {
            w = 32, d = xdec, rule = 'A';
        } else if (marker == 4444) {
            w = 32, d = xdec, rule = 'B';
        } else if (marker == 8888) {
            w = ExpDoubleWidth(x, xdec), d = xdec;
        } else {
            w = ExpGetInt(pw, c);
            d = ExpGetInt(pd, c);
        }
        if (w <= 0) w = 10;
        // One character leaves no room for a point, so the decimals are dropped.
        if (d < 0 || w == 1) d = 0;
        char buf[40] = {};
        // The width must hold the decimals, the point and at least one more character: width 5
        // takes 3 decimals, width 4 does not and is filled with stars.
        if (w == 1 || d + 1 < w) {
            if (w > 32) w = 32;
            ConvFormatNumber(x, buf, w, d, CONV_MODE_STARS);
            text = buf;
        } else {
            text.assign(std::size_t(w > 32 ? 32 : w), '*');
        }
        if (rule == 'B') {
            text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
        } else if (rule == 'A') {
            // Strips leading blanks until the text is decimals + 11 wide, or 10 without decimals,
            // but never cuts into the number. With 2 decimals, 12.50 ends up in 13 characters.
            const std::size_t keep = d > 0 ? std::size_t(d + 11) : 10;
            std::size_t i = 0;
            while (i < text.size() && text[i] == ' ' && text.size() - i > keep) ++i;
            // Without decimals, a number that fills or exceeds the 10 characters gets one leading
            // blank back, so 12 digits give 13 characters.
            if (d <= 0 && i > 0 && i < text.size() && text[i] != ' ') --i;
            text.erase(0, i);
        }
        if (bZero) {
            std::size_t i = 0;
            while (i < text.size() && text[i] == ' ') text[i++] = '0';
            // The sign would otherwise stand behind the zeros: three blanks and -5 become 000-5
            // and then -0005. The zero is written before the sign so that a minus already in front
            // survives.
            if (i < text.size() && text[i] == '-') {
                text[i] = '0';
                text[0] = '-';
            }
        }
    } else {
        // A value that cannot be converted gives an empty text, and the evaluation goes on without
        // an error.
        c->ulError = 0;
    }
    // Only now is the value item overwritten; width and decimals were read before, as their data
    // lies after it on the stack.
    if (ExpItemRoom(a, std::uint32_t(text.size()), c)) return;
    std::memcpy(ExpData(c, a), text.data(), text.size());
    a->usType = EXP_T_CHAR;
    a->ucKind = 0;
    a->sLength = std::int16_t(text.size());
    a->sWorkWidth = a->sLength;
    a->sDisplayWidth = a->sLength;
    a->sDecimals = 0;
    a->ucNull = bNull ? 1 : 0;
}

} // namespace

void ExpFnStr(VALUE_ITEM *a, EXP_CONTEXT *c) { StrCommon(a, c, false); }
void ExpFnStrZero(VALUE_ITEM *a, EXP_CONTEXT *c) { StrCommon(a, c, true); }
