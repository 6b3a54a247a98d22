/*
 * Calculates with decimal numbers held as digit strings, so no operand or result passes through
 * binary floating point. Split takes each operand apart into sign, integer digits and fraction
 * digits; the arithmetic pads or scales these until both are plain integers, works on them digit
 * by digit, and puts the point back at the end. The helpers in the unnamed namespace compute on
 * magnitudes only, while QimDecimalCalc picks the helper, the operand order and the sign from the
 * operands. A result that does not fit gives a status instead of running past the buffer. Nothing
 * is kept between calls.
 */
#include "qim/qim_decimal.h"

#include <cstring>
#include <string>

namespace {

// One operand taken apart: sign, integer digits and fraction digits as typed.
struct DecText {
    bool bNegative = false;
    bool bPoint = false;
    std::string strInt;
    std::string strFrac;
};

// Reading stops at the first character that does not fit the pattern, and the rest is ignored. A
// null or empty text leaves both digit strings empty, which counts as zero. " -12.50" gives a
// negative sign, "12" and "50".
DecText Split(const char *psz)
{
    DecText d;
    if (!psz) return d;
    while (*psz == ' ') ++psz;
    if (*psz == '-') {
        d.bNegative = true;
        ++psz;
    } else if (*psz == '+') {
        ++psz;
    }
    while (*psz >= '0' && *psz <= '9') d.strInt += *psz++;
    if (*psz == '.') {
        d.bPoint = true;
        ++psz;
        while (*psz >= '0' && *psz <= '9') d.strFrac += *psz++;
    }
    return d;
}

// Zero comes back as the empty string, the canonical zero of this module: "000" gives "" and "007"
// gives "7".
std::string StripLeadingZeros(const std::string &s)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == '0') ++i;
    return s.substr(i);
}

// Unsigned integers as digit strings, most significant digit first.
int CompareInt(const std::string &a0, const std::string &b0)
{
    const std::string a = StripLeadingZeros(a0), b = StripLeadingZeros(b0);
    // Without leading zeros the longer number is the larger one, and for equal lengths character
    // order is numeric order. "007" against "12" compares one digit with two, so the answer is -1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string AddInt(const std::string &a, const std::string &b)
{
    std::string r;
    int carry = 0;
    // Digits are collected from the right and reversed at the end. The carry in the loop condition
    // adds the extra front digit: "95" + "7" gives 2, 0 and then 1, so "102".
    for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
        int s = carry;
        if (i < a.size()) s += a[a.size() - 1 - i] - '0';
        if (i < b.size()) s += b[b.size() - 1 - i] - '0';
        r += char('0' + s % 10);
        carry = s / 10;
    }
    return std::string(r.rbegin(), r.rend());
}

// a - b for a >= b; the result keeps a's length.
std::string SubInt(const std::string &a, const std::string &b)
{
    std::string r(a.size(), '0');
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A missing digit of the shorter b counts as 0. For "50" - "7" the last place is 0 - 7 =
        // -7, stored as 3 with a borrow, and the next is 5 - 1 = 4, giving "43".
        int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        if (d < 0) d += 10;
        r[a.size() - 1 - i] = char('0' + d);
    }
    return r;
}

std::string MulInt(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty()) return "0";
    // The cells hold plain values 0 to 9, not characters, until the final loop turns them into
    // digits. The product always has the combined length of both factors, so it may start with
    // zeros.
    std::string r(a.size() + b.size(), 0);
    for (std::size_t i = a.size(); i-- > 0;) {
        int carry = 0;
        for (std::size_t j = b.size(); j-- > 0;) {
            // The largest sum is 9 + 81 + 9 = 99, so the carry stays a single digit and each cell
            // fits a char.
            const int t = r[i + j + 1] + (a[i] - '0') * (b[j] - '0') + carry;
            r[i + j + 1] = char(t % 10);
            carry = t / 10;
        }
        r[i] = char(r[i] + carry);
    }
    for (char &c : r) c = char(c + '0');
    return r;
}

// Long division of unsigned integers; b must not be zero.
void DivInt(const std::string &a, const std::string &b, std::string *pq, std::string *pr)
{
    std::string rem = "0", q;
    for (char c : a) {
        rem = StripLeadingZeros(rem + c);
        if (rem.empty()) rem.assign(1, '0');
        int digit = 0;
        // The remainder is below b before each new digit is appended, so this loop subtracts at
        // most nine times. With a zero b it would never end, which is why DivideDigits tests for
        // that first.
        while (CompareInt(rem, b) >= 0) {
            // SubInt walks the length of its first operand, so b is padded in front to the
            // remainder's length.
            rem = StripLeadingZeros(SubInt(rem, std::string(rem.size() - std::min(rem.size(), b.size()), '0') + b));
            if (rem.empty()) rem.assign(1, '0');
            ++digit;
        }
        q += char('0' + digit);
    }
    *pq = StripLeadingZeros(q);
    *pr = StripLeadingZeros(rem);
}

bool IsZeroText(const DecText &d)
{
    for (char c : d.strInt)
        if (c != '0') return false;
    for (char c : d.strFrac)
        if (c != '0') return false;
    return true;
}

// Unsigned comparison of two split texts by value.
int CompareUnsigned(const DecText &a, const DecText &b)
{
    if (const int c = CompareInt(a.strInt, b.strInt)) return c;
    const std::size_t n = std::max(a.strFrac.size(), b.strFrac.size());
    // Fractions are compared from the point onwards, the shorter one filled with zeros: ".5"
    // equals ".50", and ".5" is above ".45".
    for (std::size_t i = 0; i < n; ++i) {
        const char ca = i < a.strFrac.size() ? a.strFrac[i] : '0';
        const char cb = i < b.strFrac.size() ? b.strFrac[i] : '0';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

int Store(const std::string &s, char *pszOut, std::size_t ulSize)
{
    // The extra byte is the terminator. On failure the caller finds an empty text, never part of a
    // number, and with size 0 nothing is written.
    if (s.size() + 1 > ulSize) {
        if (ulSize) pszOut[0] = 0;
        return QIM_DEC_NO_ROOM;
    }
    std::memcpy(pszOut, s.c_str(), s.size() + 1);
    return QIM_DEC_OK;
}

// |A| + |B|: as many fraction digits as the longer fraction; integer digits
// as the longer integer part (a carry adds one in front).
int AddDigits(const DecText &a, const DecText &b, bool bNegative, char *pszOut, std::size_t ulSize)
{
    const std::size_t L = std::max(a.strInt.size(), b.strInt.size());
    const std::size_t F = std::max(a.strFrac.size(), b.strFrac.size());
    // Characters without the terminator, hence the >= below. On failure "0" is left in the buffer,
    // or an empty text if it has only one byte.
    const std::size_t needed = L + (F ? F + 1 : 0) + (bNegative ? 1 : 0);
    if (needed >= ulSize) {
        Store("0", pszOut, ulSize);
        return QIM_DEC_NO_ROOM;
    }
    // Padding the integers in front and the fractions behind lines up the points. "9.5" + "0.75"
    // becomes 950 + 075 = 1025, and the last F = 2 digits go behind the point: "10.25".
    const std::string sa = std::string(L - a.strInt.size(), '0') + a.strInt + a.strFrac + std::string(F - a.strFrac.size(), '0');
    const std::string sb = std::string(L - b.strInt.size(), '0') + b.strInt + b.strFrac + std::string(F - b.strFrac.size(), '0');
    std::string sum = AddInt(sa, sb);
    if (sum.size() < L + F) sum = std::string(L + F - sum.size(), '0') + sum;
    // A carry out of the front digit needs one byte more than the first check counted.
    if (sum.size() > L + F && needed + 1 >= ulSize) {
        Store("0", pszOut, ulSize);
        return QIM_DEC_NO_ROOM;
    }
    std::string out = bNegative ? "-" : "";
    out += sum.substr(0, sum.size() - F);
    if (F) out.append(1, '.').append(sum, sum.size() - F, std::string::npos);
    return Store(out, pszOut, ulSize);
}

// |A| - |B| (sign in front when B is the larger); leading zeros removed.
int SubtractDigits(DecText a, DecText b, bool bNegative, char *pszOut, std::size_t ulSize)
{
    // SubInt needs the larger number first, so the operands change places and the sign flips. "5"
    // - "7.25" is computed as 725 - 500 = 225 and comes out as "-2.25".
    if (CompareUnsigned(a, b) < 0) {
        std::swap(a, b);
        bNegative = !bNegative;
    }
    const std::size_t L = std::max(a.strInt.size(), b.strInt.size());
    const std::size_t F = std::max(a.strFrac.size(), b.strFrac.size());
    const std::string sa = std::string(L - a.strInt.size(), '0') + a.strInt + a.strFrac + std::string(F - a.strFrac.size(), '0');
    const std::string sb = std::string(L - b.strInt.size(), '0') + b.strInt + b.strFrac + std::string(F - b.strFrac.size(), '0');
    const std::string diff = SubInt(sa, sb);
    std::string out = bNegative ? "-" : "";
    out += StripLeadingZeros(diff.substr(0, L));
    if (F) out.append(1, '.').append(diff, L, std::string::npos);
    return Store(out, pszOut, ulSize);
}

// Digits with iFrac of them after the point: padded to at least iFrac digits,
// the point inserted, leading zeros removed.
std::string PlacePoint(std::string digits, std::size_t ulFrac)
{
    // Zeros in front make sure the fraction has all its digits: "35" with three fraction digits
    // becomes "035" and then ".035".
    if (digits.size() < ulFrac) digits = std::string(ulFrac - digits.size(), '0') + digits;
    std::string out = StripLeadingZeros(digits.substr(0, digits.size() - ulFrac));
    if (ulFrac) out.append(1, '.').append(digits, digits.size() - ulFrac, std::string::npos);
    return out;
}

int MultiplyDigits(const DecText &a, const DecText &b, bool bNegative, char *pszOut, std::size_t ulSize)
{
    // The points are left out of the multiplication and the fraction lengths added: "1.5" * "0.25"
    // is 15 * 025 = "00375", and three fraction digits make it ".375".
    const std::string p = MulInt(a.strInt + a.strFrac, b.strInt + b.strFrac);
    std::string out(bNegative ? 1 : 0, '-');
    out += PlacePoint(p, a.strFrac.size() + b.strFrac.size());
    return Store(out, pszOut, ulSize);
}

int DivideDigits(const DecText &a, const DecText &b, int iScale, bool bNegative, char *pszOut, char *pszRemainder,
                 std::size_t ulSize)
{
    // This return leaves the result and remainder buffers untouched.
    if (IsZeroText(b)) return QIM_DEC_DIVIDE_BY_ZERO;
    if (iScale < 0) iScale = 0;
    // a / 10^fa divided by b / 10^fb, cut to iScale digits:
    // q = a * 10^(fb + s) / (b * 10^fa).
    const std::string num = a.strInt + a.strFrac + std::string(b.strFrac.size() + std::size_t(iScale), '0');
    // For 10 / 3 with scale 1, num is "100" and den is "3", so q is "33" and the result "3.3". The
    // remainder "1" belongs to these scaled integers and carries no point.
    const std::string den = StripLeadingZeros(b.strInt + b.strFrac + std::string(a.strFrac.size(), '0'));
    std::string q, r;
    DivInt(num.empty() ? "0" : num, den, &q, &r);
    // The remainder buffer is taken to be ulSize bytes long, like the result buffer.
    if (pszRemainder) Store(r.substr(0, ulSize ? ulSize - 1 : 0), pszRemainder, ulSize);
    std::string out = PlacePoint(q, std::size_t(iScale));
    return Store((bNegative ? "-" : "") + out, pszOut, ulSize);
}

// A "-" followed only by zeros and points (or nothing) is dropped.
void DropNegativeZero(char *psz)
{
    if (psz[0] != '-') return;
    for (const char *p = psz + 1; *p; ++p)
        if (*p != '0' && *p != '.') return;
    // The length of the old text equals the new text plus its terminator, so the end moves along.
    std::memmove(psz, psz + 1, std::strlen(psz));
}

} // namespace

int QimDecimalCalc(char *pszResult, int iScale, const char *pszA, int iOperator, const char *pszB, char *pszWork1,
                   char *, char *, std::size_t ulSize)
{
    if (!pszResult || ulSize == 0) return QIM_DEC_NO_ROOM;
    const DecText a = Split(pszA);
    const DecText b = Split(pszB);
    DecText ua = a, ub = b;
    // From here on the signs are read from a and b, while ua and ub carry only magnitudes.
    ua.bNegative = ub.bNegative = false;
    int st = QIM_DEC_OK;
    switch (iOperator) {
    case QIM_DEC_NEGATE: {
        // Negation is a textual operation: the sign goes or comes.
        const char *p = pszA ? pszA : "";
        if (*p == '-') {
            const std::size_t n = std::strlen(p + 1);
            if (n + 1 > ulSize) return QIM_DEC_NO_ROOM;
            std::memcpy(pszResult, p + 1, n + 1);
        } else {
            if (std::strlen(p) + 2 > ulSize) return QIM_DEC_NO_ROOM;
            pszResult[0] = '-';
            std::memcpy(pszResult + 1, p, std::strlen(p) + 1);
        }
        break;
    }
    // Equal signs add the magnitudes and keep the sign. For mixed signs the negative operand's
    // magnitude is subtracted from the other: -3 + 5 becomes 5 - 3.
    case QIM_DEC_ADD:
        if (!a.bNegative && !b.bNegative) st = AddDigits(ua, ub, false, pszResult, ulSize);
        else if (a.bNegative && b.bNegative) st = AddDigits(ua, ub, true, pszResult, ulSize);
        else if (!a.bNegative) st = SubtractDigits(ua, ub, false, pszResult, ulSize);
        else st = SubtractDigits(ub, ua, false, pszResult, ulSize);
        break;
    // Unequal signs add the magnitudes, with A's sign: -3 - 5 is -(3 + 5). For two negatives the
    // order turns round: -3 - -5 is 5 - 3.
    case QIM_DEC_SUBTRACT:
        if (!a.bNegative && !b.bNegative) st = SubtractDigits(ua, ub, false, pszResult, ulSize);
        else if (!a.bNegative) st = AddDigits(ua, ub, false, pszResult, ulSize);
        else if (!b.bNegative) st = AddDigits(ua, ub, true, pszResult, ulSize);
        else st = SubtractDigits(ub, ua, false, pszResult, ulSize);
        break;
    case QIM_DEC_MULTIPLY:
        st = MultiplyDigits(ua, ub, a.bNegative != b.bNegative, pszResult, ulSize);
        break;
    case QIM_DEC_DIVIDE:
        st = DivideDigits(ua, ub, iScale, a.bNegative != b.bNegative, pszResult, pszWork1, ulSize);
        break;
    default:
        return QIM_DEC_BAD_OPERATOR;
    }
    // Negating "0" gives "-0", which is put right here. After a failure the buffer may not have
    // been written at all, so it must not be scanned.
    if (st == QIM_DEC_OK) DropNegativeZero(pszResult);
    return st;
}

int QimCompareDecimalDigits(const char *pszA, const char *pszB)
{
    DecText a = Split(pszA), b = Split(pszB);
    a.bNegative = b.bNegative = false;
    return CompareUnsigned(a, b);
}

int QimCompareDecimal(const char *pszA, int iOperator, const char *pszB, double *pdTruth)
{
    const DecText a = Split(pszA), b = Split(pszB);
    // A negative zero counts as plain zero, so "-0" equals "0". For two negatives the larger
    // magnitude is the smaller number, hence the swapped arguments below.
    const bool an = a.bNegative && !IsZeroText(a), bn = b.bNegative && !IsZeroText(b);
    int c;
    if (!an && !bn) c = CompareUnsigned(a, b);
    else if (an && bn) c = CompareUnsigned(b, a);
    else c = an ? -1 : 1;
    bool bHolds;
    switch (iOperator) {
    case QIM_CMP_EQ: bHolds = c == 0; break;
    case QIM_CMP_NE: bHolds = c != 0; break;
    case QIM_CMP_LE: bHolds = c <= 0; break;
    case QIM_CMP_LT: bHolds = c < 0; break;
    case QIM_CMP_GE: bHolds = c >= 0; break;
    case QIM_CMP_GT: bHolds = c > 0; break;
    default: return QIM_DEC_BAD_OPERATOR;
    }
    *pdTruth = bHolds ? 1.0 : 0.0;
    return QIM_DEC_OK;
}

int QimFormatDecimal(const char *pszText, std::size_t ulLength, char *pszOut, std::size_t ulOutSize, int iPrecision,
                     int iScale)
{
    // The input need not be terminated: reading ends at a NUL or after ulLength bytes.
    std::string t(pszText ? pszText : "", pszText ? strnlen(pszText, ulLength) : 0);
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    bool bNeg = false;
    if (i < t.size() && t[i] == '-') {
        bNeg = true;
        ++i;
    }
    while (i < t.size() && t[i] == '0') ++i;
    std::size_t e = t.size();
    while (e > i && t[e - 1] == ' ') --e;
    std::string body = t.substr(i, e - i);
    std::string intPart = body, frac;
    if (const std::size_t p = body.find('.'); p != std::string::npos) {
        intPart = body.substr(0, p);
        // Trailing zeros go first so that losing them is not reported as a cut: with scale 1,
        // "1.500" is done, while "1.55" becomes "1.5" with QIM_DEC_CUT.
        frac = body.substr(p + 1);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    int st = QIM_DEC_OK;
    if (iScale <= 0) {
        if (!frac.empty()) st = QIM_DEC_CUT;
        frac.clear();
    } else if (frac.size() > std::size_t(iScale)) {
        frac.resize(std::size_t(iScale));
        st = QIM_DEC_CUT;
    }
    // The scale's digits are reserved out of the precision: precision 5 with scale 2 leaves three
    // integer digits.
    if (std::int64_t(intPart.size()) > std::int64_t(iPrecision) - std::max(iScale, 0)) return QIM_DEC_NO_ROOM;
    std::string out;
    if (bNeg) out += '-';
    out += intPart;
    if (out.size() + 1 > ulOutSize) return QIM_DEC_NO_ROOM;
    std::string tail;
    if (iScale > 0) tail = "." + frac + std::string(std::size_t(iScale) - frac.size(), '0');
    // Only fraction digits may be lost to a short buffer; an integer part that does not fit was
    // refused above.
    if (out.size() + tail.size() + 1 > ulOutSize) {
        tail.resize(ulOutSize - out.size() - 1);
        st = QIM_DEC_CUT;
    }
    out += tail;
    std::memcpy(pszOut, out.c_str(), out.size() + 1);
    // A cut can turn a small negative into zero: "-0.001" with scale 2 becomes "-.00" and then
    // ".00".
    DropNegativeZero(pszOut);
    return st;
}

std::int32_t QimMapDecimalResult(int iStatus, bool bClientApi)
{
    static constexpr std::int32_t kEngine[] = {0, 2102, 2111, 2119, 2153};
    static constexpr std::int32_t kApi[] = {0, 5071, 5005, -1, 2153};
    // The status is the index into both tables, so their order must follow the QIM_DEC_ values.
    if (iStatus < 0 || iStatus > 4) return bClientApi ? 5048 : -1;
    return bClientApi ? kApi[iStatus] : kEngine[iStatus];
}

int QimAddDecimalDigits(char *pszResult, const char *pszA, const char *pszB, std::size_t ulSize)
{
    if (!pszResult || ulSize == 0) return QIM_DEC_NO_ROOM;
    // A sign in either text is read by Split but has no effect on the sum.
    return AddDigits(Split(pszA), Split(pszB), false, pszResult, ulSize);
}

int QimSubtractDecimalDigits(char *pszResult, const char *pszA, const char *pszB, std::size_t ulSize)
{
    if (!pszResult || ulSize == 0) return QIM_DEC_NO_ROOM;
    return SubtractDigits(Split(pszA), Split(pszB), false, pszResult, ulSize);
}

int QimMultiplyDecimalDigits(char *pszResult, const char *pszA, const char *pszB, char *, std::size_t ulSize)
{
    if (!pszResult || ulSize == 0) return QIM_DEC_NO_ROOM;
    return MultiplyDigits(Split(pszA), Split(pszB), false, pszResult, ulSize);
}

int QimDivideDecimalDigits(char *pszResult, int iScale, const char *pszA, const char *pszB, char *pszWork1, char *,
                           char *, std::size_t ulSize)
{
    if (!pszResult || ulSize == 0) return QIM_DEC_NO_ROOM;
    return DivideDigits(Split(pszA), Split(pszB), iScale, false, pszResult, pszWork1, ulSize);
}

int QimDecimalTimesTen(char *pszText, std::size_t ulSize)
{
    if (!pszText) return QIM_DEC_NO_ROOM;
    const std::size_t n = strnlen(pszText, ulSize);
    // Room for one more digit and the terminator. An unterminated text fails here too, since n
    // then equals ulSize.
    if (n + 2 > ulSize) return QIM_DEC_NO_ROOM;
    std::string s(pszText, n);
    const std::size_t p = s.find('.');
    if (p == std::string::npos) {
        s += '0';
    } else {
        // Swapping the point with the next digit multiplies by ten: "1.25" becomes "12.5", and
        // ".5" becomes "5." and then "5".
        if (p + 1 < s.size())
            std::swap(s[p], s[p + 1]);
        else
            s.replace(p, 1, "0");   // "5." is 5: ten times is 50
        if (!s.empty() && s.back() == '.') s.pop_back();
        // ".05" becomes "0.5" after the swap and needs its leading zero removed to give ".5".
        if (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    }
    std::memcpy(pszText, s.c_str(), s.size() + 1);
    return QIM_DEC_OK;
}

int QimDecimalDivideByTen(char *pszText, std::size_t ulSize)
{
    if (!pszText) return QIM_DEC_NO_ROOM;
    const std::size_t n = strnlen(pszText, ulSize);
    if (n + 1 > ulSize) return QIM_DEC_NO_ROOM;
    std::string s(pszText, n);
    const std::size_t p = s.find('.');
    if (s.empty()) {
        // Zero stays zero.
    } else if (p == std::string::npos) {
        // "12" becomes "1.2" and "5" becomes ".5". This and the next case add one character, while
        // the swap keeps the length.
        s.insert(s.size() - 1, 1, '.');
    } else if (p == 0) {
        s.insert(1, 1, '0');
    } else {
        std::swap(s[p], s[p - 1]);
    }
    // The growth is checked before the copy, so a failure leaves the caller's text as it was.
    if (s.size() + 1 > ulSize) return QIM_DEC_NO_ROOM;
    std::memcpy(pszText, s.c_str(), s.size() + 1);
    return QIM_DEC_OK;
}

void QimDropNegativeZero(char *pszText, std::size_t ulSize)
{
    // A text with no terminator within ulSize bytes is left alone, because the scan relies on one.
    if (pszText && strnlen(pszText, ulSize) < ulSize) DropNegativeZero(pszText);
}

