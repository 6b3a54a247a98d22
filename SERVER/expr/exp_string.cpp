// Character operators and functions. They work in place on the first
// argument's item; every character result keeps its work width equal to its
// length, so that a following item can be joined to it.
#include <cwctype>
#include <cstring>
#include <string>

#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_ops.h"
#include "table/charset.h"

namespace {

// Returns a copy of the item's bytes, so a caller can rewrite the same item through SetText while
// still holding the old value. The length comes from sLength, not from a NUL; zero or a negative
// length gives an empty string.
std::string Text(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    return std::string(reinterpret_cast<const char *>(ExpData(c, p)), std::size_t(p->sLength > 0 ? p->sLength : 0));
}

// The item becomes the character value s.
void SetText(EXP_CONTEXT *c, VALUE_ITEM *p, const std::string &s)
{
    // An item's length is 16 bits; a longer value could never be delivered.
    if (s.size() > 32767) return ExpFail(c, 4);
    // A nonzero answer from ExpItemRoom ends the call before the type, length and widths are
    // assigned. One byte more than the text is requested, so an empty result still asks for room.
    if (ExpItemRoom(p, std::uint32_t(s.size() + 1), c)) return;
    if (!s.empty()) std::memcpy(ExpData(c, p), s.data(), s.size());
    // The null flag is not assigned here. Operations that merge the nulls of several arguments
    // store the flag after this call.
    p->usType = EXP_T_CHAR;
    p->ucKind = 0;
    p->sLength = std::int16_t(s.size());
    p->sWorkWidth = p->sLength;
    p->sDisplayWidth = p->sLength;
    p->sDecimals = 0;
}

// One case-insensitive operand is enough to make the whole search case-insensitive.
bool NoCase(const VALUE_ITEM *a, const VALUE_ITEM *b)
{
    return a->ucCollation == JEX_DEFAULT_CI || b->ucCollation == JEX_DEFAULT_CI;
}

// Both pointers need n readable bytes; the callers check the remaining length first. Without
// bNoCase the bytes must agree exactly.
bool Match(EXP_CONTEXT *c, const char *x, const char *y, std::size_t n, bool bNoCase)
{
    return bNoCase ? IntrnCompareNoCaseByCharset(c->ucAnsi, x, y, n) == 0 : std::memcmp(x, y, n) == 0;
}

// Turns the item into a number without decimals, shown 10 wide. The null flag is stored last, from
// a value the caller read before the item was overwritten.
void SetPosition(EXP_CONTEXT *c, VALUE_ITEM *p, double pos, bool bNull)
{
    ExpSetDouble(c, p, pos, 0);
    p->sDisplayWidth = 10;
    p->ucNull = bNull ? 1 : 0;
}

std::int16_t Int(VALUE_ITEM *p, EXP_CONTEXT *c) { return ExpGetInt(p, c); }

// A value as text for the PAD functions; false when it cannot be (error set or empty).
bool PadText(VALUE_ITEM *p, EXP_CONTEXT *c, std::string *out)
{
    // Character data is taken as it stands, with its leading and trailing blanks.
    if (p->usType == EXP_T_CHAR) {
        *out = Text(c, p);
        return true;
    }
    if (p->usType == EXP_T_NUMBER) {
        // Decimals and display width are read before the conversion to double, so they describe
        // the original number. Money is shown with four decimals.
        const std::int16_t dec = p->ucKind == EXP_K_MONEY ? 4 : p->sDecimals, dw = p->sDisplayWidth;
        // A number that cannot be converted is not an error here: the context's error is reset and
        // the text is empty, so Pad returns fill characters only.
        if (!ExpConvertKind(p, EXP_K_DOUBLE, c)) {
            c->ulError = 0;
            out->clear();
            return true;
        }
        char buf[40];
        ConvFormatNumber(ExpGetDouble(c, p), buf, dw, dec, CONV_MODE_AS_BUILT);
        std::string s = buf;
        // Leading blanks from the formatted width are dropped, so padding starts at the number
        // itself; a text of blanks only becomes empty.
        s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
        *out = s;
        return true;
    }
    if (p->usType == EXP_T_JULIAN) {
        double d = ExpGetDouble(c, p);
        char t[9] = {}, f[11];
        // The conversion's own code (4000) is the error's class.
        if (ConvJulianToDateText(t, &d)) {
            // The one path that returns false. Pad then stops without writing a result, and the
            // error stays in the context.
            ExpFail(c, 13);
            return false;
        }
        ConvFormatDate(t, f, c->pszDateFormat);
        *out = f;
        return true;
    }
    // Other types count as empty text, so Pad produces fill characters up to the requested length.
    out->clear();
    return true;
}

// The sign of side says where the fill goes: negative on the left, positive on the right, zero on
// both sides. A null in any of the three arguments makes the result null, though its text is still
// built.
void Pad(VALUE_ITEM *p, EXP_CONTEXT *c, int side)
{
    VALUE_ITEM *pn = p + 1, *pf = p + 2;
    const bool bNull = p->ucNull || pn->ucNull || pf->ucNull;
    const std::int16_t n = Int(pn, c);
    // Only the first byte of the fill text is used, and an empty fill text means a blank.
    const char fill = pf->sLength > 0 ? char(ExpData(c, pf)[0]) : ' ';
    std::string s;
    if (!PadText(p, c, &s)) return;
    // A negative length gives empty text. Text already long enough is cut to its first n bytes
    // whatever the side, so "abcdef" padded on the left to 4 becomes "abcd".
    if (n < 0) s.clear();
    else if (s.size() >= std::size_t(n)) s.resize(std::size_t(n));
    else {
        // When centring, an odd remainder goes to the right: "abc" to length 6 with "*" has add =
        // 3, one before and two after, giving "*abc**".
        const std::size_t add = std::size_t(n) - s.size();
        if (side < 0) s = std::string(add, fill) + s;
        else if (side > 0) s += std::string(add, fill);
        else s = std::string(add / 2, fill) + s + std::string(add - add / 2, fill);
    }
    SetText(c, p, s);
    p->ucNull = bNull ? 1 : 0;
}

} // namespace

// Joins the two texts with their blanks kept. The result is null if either operand is, and SetText
// refuses a sum over 32767 bytes.
void ExpOpConcat(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string s = Text(c, p) + Text(c, p + 1);
    const bool bNull = p->ucNull || p[1].ucNull;
    SetText(c, p, s);
    p->ucNull = bNull ? 1 : 0;
}

// Moves the first operand's trailing blanks behind the second one, so the total length stays the
// sum of both: "ab  " and "cd" give "abcd  ". Trailing NULs are removed too, and come back as
// blanks.
void ExpOpTrimConcat(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::string a = Text(c, p);
    std::size_t n = a.size();
    while (n && (a[n - 1] == ' ' || a[n - 1] == 0)) --n;
    const std::size_t removed = a.size() - n;
    a.resize(n);
    const bool bNull = p->ucNull || p[1].ucNull;
    SetText(c, p, a + Text(c, p + 1) + std::string(removed, ' '));
    p->ucNull = bNull ? 1 : 0;
}

// Only blanks are trimmed; tabs and NULs stay. Text made of blanks alone becomes empty and is
// handled first, because there is no first character to cut from.
void ExpFnAllTrim(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::string s = Text(c, p);
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) s.clear();
    else s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    SetText(c, p, s);
}

void ExpFnLTrim(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::string s = Text(c, p);
    const std::size_t b = s.find_first_not_of(' ');
    SetText(c, p, b == std::string::npos ? std::string() : s.substr(b));
}

// Stops at the last byte that is not a blank, so a trailing NUL protects the blanks before it,
// unlike in ExpOpTrimConcat.
void ExpFnRTrim(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::string s = Text(c, p);
    const std::size_t e = s.find_last_not_of(' ');
    SetText(c, p, e == std::string::npos ? std::string() : s.substr(0, e + 1));
}

// Searches the second argument for the first and returns the 1-based byte position of the leftmost
// match. No match, an empty search text or one longer than the searched text gives 0.
void ExpFnAt(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string a = Text(c, p), b = Text(c, p + 1);
    const bool bNoCase = NoCase(p, p + 1);
    double pos = 0;
    for (std::size_t i = 0; !a.empty() && i + a.size() <= b.size(); ++i) {
        if (Match(c, a.data(), b.data() + i, a.size(), bNoCase)) {
            pos = double(i + 1);
            break;
        }
    }
    SetPosition(c, p, pos, p->ucNull);
}

void ExpFnRat(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const bool bNull = p->ucNull || p[1].ucNull;
    const std::string a = Text(c, p), b = Text(c, p + 1);
    const bool bNoCase = NoCase(p, p + 1);
    double pos = 0;
    // The size test must come before the loop, because the unsigned subtraction would wrap for a
    // search text longer than the searched one.
    if (!bNull && !a.empty() && a.size() <= b.size()) {
        // Walks from the last possible start down to 0, decrementing inside the test. For "ab" in
        // "abcab" i is 3 on the first pass, which matches and gives position 4.
        for (std::size_t i = b.size() - a.size() + 1; i-- > 0;) {
            if (Match(c, a.data(), b.data() + i, a.size(), bNoCase)) {
                pos = double(i + 1);
                break;
            }
        }
    }
    SetPosition(c, p, pos, bNull);
}

void ExpFnChr(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::int64_t v;
    if (p->ucKind == EXP_K_DOUBLE || p->ucKind == EXP_K_TEXT) {
        const double d = ExpNumberAsDouble(p, c);
        // The range test precedes the cast, since converting an out-of-range double to an integer
        // is undefined; such values, and NaN, become 0.
        v = (d > -9.2e18 && d < 9.2e18) ? std::int64_t(d) : 0;
    } else {
        v = ExpGetInt(p, c);
    }
    const bool bNull = p->ucNull;
    // Only the low 8 bits count: 321 gives the same character as 65, "A". The result is one byte
    // long even for code 0.
    SetText(c, p, std::string(1, char(std::uint8_t(v))));
    p->ucNull = bNull;
}

void ExpFnI2Bin(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // A null or an item that is not a number is written as two zero bytes. The low byte goes
    // first, so 258 becomes the bytes 2 and 1.
    const std::uint16_t v = p->ucNull || p->usType != EXP_T_NUMBER ? 0 : std::uint16_t(ExpGetInt(p, c));
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    SetText(c, p, std::string(b, 2));
}

void ExpFnL2Bin(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::int32_t v = 0;
    if (!p->ucNull) {
        const double d = ExpNumberAsDouble(p, c);
        // The open limits admit every double that truncates into 32 bits, such as 2147483647.5;
        // anything beyond becomes 0. A 32-bit integer item is then read directly instead.
        v = (d > -2147483649.0 && d < 2147483648.0) ? std::int32_t(d) : 0;
        if (p->ucKind == EXP_K_INT32) v = ExpGetI32(c, p);
    }
    const std::uint32_t u = std::uint32_t(v);
    const char b[4] = {char(u & 0xFF), char((u >> 8) & 0xFF), char((u >> 16) & 0xFF), char(u >> 24)};
    SetText(c, p, std::string(b, 4));
}

void ExpFnLeft(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::int16_t n = Int(p + 1, c);
    const bool bNull = p->ucNull || p[1].ucNull;
    const std::string s = Text(c, p);
    // A negative count gives empty text, and substr stops at the end when the count exceeds the
    // length.
    SetText(c, p, n < 0 ? std::string() : s.substr(0, std::size_t(n)));
    p->ucNull = bNull;
}

void ExpFnRight(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // The count is taken as unsigned: -1 becomes 65535, which exceeds any item length and so
    // returns the whole text.
    const std::uint16_t n = std::uint16_t(Int(p + 1, c));
    const bool bNull = p->ucNull || p[1].ucNull;
    const std::string s = Text(c, p);
    SetText(c, p, n >= s.size() ? s : s.substr(s.size() - n));
    p->ucNull = bNull;
}

void ExpFnSubstr(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::int32_t start = Int(p + 1, c), count = Int(p + 2, c);
    const bool bNull = p->ucNull || p[1].ucNull || p[2].ucNull;
    const std::string s = Text(c, p);
    const std::int32_t len = std::int32_t(s.size());
    // A negative start counts from the end: -2 on "abcdef" becomes 6 - 2 + 1 = 5 and selects from
    // "e". Starts before the text are moved to 1, as is 0.
    if (start < 0) {
        start = len + start + 1;
        if (start < 1) start = 1;
    }
    if (start == 0) start = 1;
    std::string r;
    if (start <= len && count >= 0) {
        // Clipped to what remains after start. A start past the end or a negative count skips this
        // block and leaves the result empty.
        if (count > len - start + 1) count = len - start + 1;
        r = s.substr(std::size_t(start - 1), std::size_t(count));
    }
    SetText(c, p, r);
    p->ucNull = bNull;
}

void ExpFnLen(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    SetPosition(c, p, double(p->sLength), p->ucNull);
}

namespace {

// Converts the bytes within the item, keeping its length and null flag.
void CaseConvert(VALUE_ITEM *p, EXP_CONTEXT *c, bool bUpper)
{
    if (ExpItemRoom(p, std::uint32_t(p->sLength) + 1, c)) return;
    char *d = reinterpret_cast<char *>(ExpData(c, p));
    // Converted over a terminated copy: bytes from the first NUL on stay as
    // they are.
    std::string s(d, std::size_t(p->sLength));
    if (bUpper) IntrnUpperByCharset(c->ucAnsi, s.data());
    else IntrnLowerByCharset(c->ucAnsi, s.data());
    std::memcpy(d, s.data(), s.size());
    p->sWorkWidth = p->sLength;
}

// Treats the data as 16-bit units, low byte first, and converts each by the C library's current
// locale. An odd last byte is left alone, and a mapping that does not fit 16 bits keeps the
// original unit.
void WideCase(VALUE_ITEM *p, EXP_CONTEXT *c, bool bUpper)
{
    std::uint8_t *d = ExpData(c, p);
    for (std::int16_t i = 0; i + 1 < p->sLength; i += 2) {
        const wint_t ch = wint_t(d[i] | (d[i + 1] << 8));
        const wint_t r = bUpper ? std::towupper(ch) : std::towlower(ch);
        const std::uint16_t v = r > 0xFFFF ? std::uint16_t(ch) : std::uint16_t(r);
        d[i] = std::uint8_t(v);
        d[i + 1] = std::uint8_t(v >> 8);
    }
    p->sWorkWidth = p->sLength;
}

} // namespace

void ExpFnLower(VALUE_ITEM *p, EXP_CONTEXT *c) { CaseConvert(p, c, false); }
void ExpFnUpper(VALUE_ITEM *p, EXP_CONTEXT *c) { CaseConvert(p, c, true); }
void ExpFnLowerW(VALUE_ITEM *p, EXP_CONTEXT *c) { WideCase(p, c, false); }
void ExpFnUpperW(VALUE_ITEM *p, EXP_CONTEXT *c) { WideCase(p, c, true); }

void ExpFnSpace(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // A null or negative count gives empty text, and the null flag is cleared below, so the result
    // is not null.
    const std::int16_t n = p->ucNull ? 0 : Int(p, c);
    SetText(c, p, std::string(n > 0 ? std::size_t(n) : 0, ' '));
    p->ucNull = 0;
}

// Reverses bytes, not characters, so a multi-byte character does not survive.
void ExpFnReverse(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    std::string s = Text(c, p);
    SetText(c, p, std::string(s.rbegin(), s.rend()));
}

void ExpFnPadL(VALUE_ITEM *p, EXP_CONTEXT *c) { Pad(p, c, -1); }
void ExpFnPadR(VALUE_ITEM *p, EXP_CONTEXT *c) { Pad(p, c, 1); }
void ExpFnPadC(VALUE_ITEM *p, EXP_CONTEXT *c) { Pad(p, c, 0); }

namespace {

// Capitals suffice because ExpFnTransform upper-cases the template first.
bool IsPlaceholder(char t) { return t == 'A' || t == 'N' || t == 'X' || t == '9' || t == '#'; }

// Formats v to the template's full width, then deals the characters out over its placeholders.
// Signs, fill and currency marks are applied afterwards, in an order that matters, as each step
// looks for the blanks left by the previous one.
std::string TransformNumber(double v, const std::string &funcs, const std::string &templ)
{
    auto has = [&](char f) { return funcs.find(f) != std::string::npos; };
    if (templ.empty()) return {};
    if (has('Z') && v == 0) return std::string(templ.size(), ' ');
    const std::size_t dot = templ.find('.');
    const std::int32_t dec = dot == std::string::npos ? 0 : std::int32_t(templ.size() - dot - 1);
    const bool bNeg = v < 0;
    // The sign is dropped because "DR" or parentheses will show it; bNeg remembers it for those
    // steps.
    if (bNeg && (has('X') || has('('))) v = -v;
    char buf[40] = {};
    if (templ.size() <= 32) ConvFormatNumber(v, buf, std::int32_t(templ.size()), dec, CONV_MODE_STARS);
    std::string fmt = buf;
    std::size_t fi = 0;
    // Commas and blanks in the template take no character of the number, so as many leading
    // characters are skipped. For 1234.5 in "9,999.99" the text is " 1234.50", fi starts at 1, and
    // the result is "1,234.50".
    for (char t : templ)
        if (t == ',' || t == ' ') ++fi;
    std::string out = templ;
    bool bStar = false, bDollar = false;
    for (std::size_t ti = 0; ti < templ.size(); ++ti) {
        const char t = templ[ti];
        if (IsPlaceholder(t) || t == '*' || t == '$') {
            out[ti] = fi < fmt.size() ? fmt[fi++] : ' ';
            if (t == '*') bStar = true;
            if (t == '$') bDollar = true;
        } else if (t == '.') {
            if (fi < fmt.size() && fmt[fi] == '.') ++fi;
        } else if (t == ',' && ti > 0) {
            // A comma before the first digit is blanked, or takes over a minus sign to its left:
            // -123 in "9,999" goes from "-,123" to " -123".
            if (out[ti - 1] == ' ') out[ti] = ' ';
            else if (out[ti - 1] == '-') {
                out[ti] = '-';
                out[ti - 1] = ' ';
            }
        }
    }
    if (bStar) {
        for (std::size_t i = 0; i < out.size() && out[i] == ' '; ++i) out[i] = '*';
        if (!templ.empty() && templ[0] == '$') out[0] = '$';
    } else if (bDollar) {
        // The currency sign floats to the blank just before the number: 12 in "$9999" gives "
        // $12". With no blank in front it is not shown.
        const std::size_t first = out.find_first_not_of(' ');
        if (first != std::string::npos && first > 0) out[first - 1] = '$';
    }
    if (has('C') && v >= 0 && !bNeg) out += "CR";
    if (has('X') && bNeg) out += "DR";
    if (has('(') && bNeg) {
        // The opening parenthesis uses the blank before the number if there is one; otherwise the
        // text grows by one more character.
        out += ")";
        const std::size_t first = out.find_first_not_of(' ');
        if (first != std::string::npos && first > 0) out[first - 1] = '(';
        else out.insert(out.begin(), '(');
    }
    // Left-justifies by moving the leading blanks to the end, which keeps the width.
    if (has('B') && !out.empty() && out[0] == ' ') {
        const std::size_t first = out.find_first_not_of(' ');
        if (first != std::string::npos) out = out.substr(first) + std::string(first, ' ');
    }
    return out;
}

} // namespace

void ExpFnTransform(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    VALUE_ITEM *pic = p + 1;
    const bool bNull = p->ucNull || pic->ucNull;
    const std::string picture = Text(c, pic);
    std::string funcs, templ = picture;
    // A picture starting with "@" holds function letters up to the first blank, and the template
    // after it. Without a blank the template is empty.
    if (picture.size() > 1 && picture[0] == '@') {
        std::size_t i = 1;
        while (i < picture.size() && picture[i] != ' ' && funcs.size() < 19) funcs += picture[i++];
        templ = i < picture.size() ? picture.substr(i + 1) : std::string();
        IntrnUpperByCharset(1, funcs.data());
    }
    if (funcs.find('$') != std::string::npos) templ = "$" + templ;
    // The whole template is upper-cased, so lower-case letters work as placeholders and literal
    // letters come out as capitals.
    IntrnUpperByCharset(c->ucAnsi, templ.data());
    auto has = [&](char f) { return funcs.find(f) != std::string::npos; };
    std::string out;
    // Character data with function N skips this branch and is parsed as a number at the end.
    if (p->usType == EXP_T_CHAR && !has('N')) {
        std::string v = Text(c, p);
        if (has('!')) IntrnUpperByCharset(c->ucAnsi, v.data());
        if (templ.empty()) {
            out = v;
        } else {
            out = templ;
            std::size_t vi = 0;
            for (std::size_t ti = 0; ti < templ.size() && vi < v.size(); ++ti) {
                const char t = templ[ti];
                if (IsPlaceholder(t)) {
                    out[ti] = v[vi++];
                } else if (t == '!') {
                    char ch[2] = {v[vi++], 0};
                    IntrnUpperByCharset(c->ucAnsi, ch);
                    out[ti] = ch[0];
                } else if (!has('R')) {
                    // Without R a literal covers one character of the value: "12345678" in
                    // "999-9999" gives "123-5678". With R it is inserted, so "1234567" gives
                    // "123-4567".
                    ++vi;
                }
            }
        }
    } else if (p->usType == EXP_T_LOGICAL) {
        const bool v = ExpGetLogical(c, p) != 0;
        // Y wins over L. Without either, any template still gives T or F, and an empty one gives a
        // blank.
        const bool bY = templ.find('Y') != std::string::npos || has('Y');
        const bool bL = templ.find('L') != std::string::npos || has('L');
        if (bY) out.assign(1, v ? 'Y' : 'N');
        else if (bL || !templ.empty()) out.assign(1, v ? 'T' : 'F');
        else out.assign(1, ' ');
    } else if (p->usType == EXP_T_JULIAN) {
        double d = ExpGetDouble(c, p);
        char t[9] = {}, f[11];
        if (ConvJulianToDateText(t, &d)) return ExpFail(c, 13);
        ConvFormatDate(t, f, c->pszDateFormat);
        out = f;
    } else {
        double v = 0;
        if (p->usType == EXP_T_CHAR) {
            const std::string s = Text(c, p);
            ConvTextToDouble(s.c_str(), std::uint32_t(s.size()), &v);
        } else {
            v = ExpNumberAsDouble(p, c);
        }
        out = TransformNumber(v, funcs, templ);
    }
    SetText(c, p, out);
    p->ucNull = bNull ? 1 : 0;
}
