/*
 * Converts between text and C values: doubles, 64-bit integers, dates, times, timestamps and the
 * ODBC numeric structure. The text parsers measure their input once and then read it through a
 * Cursor, which cannot run past the end. Dates are tried first against the calling thread's mask
 * and epoch and then as year-month-day, so QimSetThreadDateSettings must run on the same thread
 * before a parse that should use other settings. Results are 0 or a QIM_ERR code, and several
 * numeric routines store a value even when they report truncation or a range error.
 */
#include "qim/qim_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "expr/exp_convert.h"
#include "qim/qim_errors.h"

namespace {

// Kept per thread: a thread that has not called QimSetThreadDateSettings parses with these
// defaults. A mask holds at most 12 characters.
thread_local char tlszDateMask[13] = "MM/DD/CCYY";
thread_local std::uint16_t tlusEpoch = 1900;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Turns the caller's length into a byte count: QIM_NTS means NUL-terminated, and a null pointer or
// another negative length counts as empty text.
std::size_t MeasuredLength(const char *psz, std::int32_t lLength)
{
    if (psz == nullptr)
        return 0;
    if (lLength == QIM_NTS)
        return std::strlen(psz);
    return lLength < 0 ? 0 : std::size_t(lLength);
}

// A text of known length read one character at a time; past the end it
// reads as NUL, so no routine looks beyond its input.
struct Cursor {
    const char *p;
    std::size_t n;
    // Stays at or below n: the methods move it only over characters that exist, and code that
    // steps it by hand must first have seen one with Peek.
    std::size_t i = 0;
    char Peek(std::size_t k = 0) const { return i + k < n ? p[i + k] : '\0'; }
    bool End() const { return i >= n; }
    void SkipBlanks()
    {
        while (i < n && p[i] == ' ')
            ++i;
    }
    bool OnlyBlanksLeft()
    {
        SkipBlanks();
        return End();
    }
    // A token (letters without case), blanks before it allowed.
    bool Token(const char *pszToken)
    {
        // A mismatch puts the cursor back before the blanks, so the caller can try another token
        // from the same place.
        const std::size_t save = i;
        SkipBlanks();
        for (const char *t = pszToken; *t; ++t, ++i) {
            // Only the text is raised to upper case, so pszToken must be given in upper case.
            if (End() || Upper(p[i]) != *t) {
                i = save;
                return false;
            }
        }
        return true;
    }
    // Exactly k digits as a number; false (nothing consumed) otherwise.
    bool Digits(int k, unsigned *pu)
    {
        unsigned v = 0;
        // All k digits are checked by looking ahead, and i moves only after the last one has
        // passed.
        for (int j = 0; j < k; ++j) {
            if (!IsDigit(Peek(std::size_t(j))))
                return false;
            v = v * 10 + unsigned(Peek(std::size_t(j)) - '0');
        }
        i += std::size_t(k);
        *pu = v;
        return true;
    }
};

bool IsLeapYear(int y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }

int DaysInMonth(int y, int m)
{
    // Indexed by m - 1, so the month must already be known to lie in 1 to 12.
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool DateFieldsValid(const SQL_DATE_STRUCT &d)
{
    // All zeros stands for the empty date and passes; callers that need a real date must test the
    // month themselves, as QimParseTimestamp does.
    if (d.year == 0 && d.month == 0 && d.day == 0)
        return true;   // the empty date
    // The month test comes first because DaysInMonth uses the month as an index.
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && int(d.day) <= DaysInMonth(d.year, d.month);
}

bool TimeFieldsValid(unsigned h, unsigned m, unsigned s) { return h <= 23 && m <= 59 && s <= 59; }

// The opening of an escape form for kind ("D", "T" or "TS"): 1 short form
// (brace), 2 long form, 0 plain text. The cursor then stands on the
// opening apostrophe's successor; -1 when an escape form is malformed.
int OpenEscape(Cursor &c, const char *pszKind)
{
    if (c.Token("{")) {
        // A kind of "T" does not accept a "TS" form: the T matches, but the S then stands where
        // the apostrophe must be.
        if (!c.Token(pszKind) || !c.Token("'"))
            return -1;
        return 1;
    }
    if (c.Token("--")) {
        // Split into small tokens so that blanks are allowed between any two of them.
        static const char *const kTokens[] = {"(", "*", "VENDOR", "(", "MICROSOFT", ")", ",",
                                              "PRODUCT", "(", "ODBC", ")"};
        for (const char *t : kTokens)
            if (!c.Token(t))
                return -1;
        if (!c.Token(pszKind) || !c.Token("'"))
            return -1;
        return 2;
    }
    return 0;
}

// The closing of an escape form, then only blanks.
bool CloseEscape(Cursor &c, int iForm)
{
    if (iForm == 1 && !(c.Token("'") && c.Token("}")))
        return false;
    if (iForm == 2 && !(c.Token("'") && c.Token("*") && c.Token(")") && c.Token("--")))
        return false;
    return c.OnlyBlanksLeft();
}

// The date part at the cursor: the user's format, else year-month-day.
std::uint16_t ParseDatePart(Cursor &c, bool bStopAtApostrophe, SQL_DATE_STRUCT *pstDate)
{
    std::int32_t lUsed = 0;
    std::uint16_t us = QimParseDateByFormat(c.p + c.i, std::int32_t(c.n - c.i), bStopAtApostrophe, tlszDateMask,
                                            tlusEpoch, pstDate, &lUsed);
    if (us == 0) {
        // The parse covers the text up to the next blank or, in an escape form, the apostrophe;
        // the closing tokens or the time part carry on from there.
        c.i += std::size_t(lUsed);
        return 0;
    }
    // Only a mismatch with the mask leads to the year-month-day reading. Under MM/DD/CCYY,
    // "2024-03-05" fails at its third character, where the mask has a slash, and is then read
    // again below from the same cursor position.
    if (us != QIM_ERR_CONVERSION)
        return us;
    unsigned y, m, d;
    if (!c.Digits(4, &y))
        return QIM_ERR_CONVERSION;
    if (c.Peek() != '-')
        return QIM_ERR_CONVERSION;
    ++c.i;
    if (!c.Digits(2, &m) || c.Peek() != '-')
        return QIM_ERR_CONVERSION;
    ++c.i;
    if (!c.Digits(2, &d))
        return QIM_ERR_CONVERSION;
    const char cNext = c.Peek();
    // The day must be followed by a delimiter, so "2024-03-051" is refused instead of being read
    // as day 5.
    if (!(cNext == '\0' || cNext == ' ' || (bStopAtApostrophe && cNext == '\'')))
        return QIM_ERR_CONVERSION;
    pstDate->year = std::int16_t(y);
    pstDate->month = std::uint16_t(m);
    pstDate->day = std::uint16_t(d);
    return 0;
}

// Decimal number of the digits among n characters (blanks carry none).
unsigned DecimalOf(const char *p, int n)
{
    unsigned v = 0;
    for (int i = 0; i < n; ++i)
        if (IsDigit(p[i]))
            v = v * 10 + unsigned(p[i] - '0');
    return v;
}

void CopyPadded(const char *pszText, char *pszOut, std::size_t ulSize)
{
    if (pszOut == nullptr || ulSize == 0)
        return;
    // strncpy fills the rest of the buffer with NULs, but a text of ulSize characters or more is
    // cut without a terminator. A date needs 11 bytes to keep its NUL.
    std::strncpy(pszOut, pszText, ulSize);
}

} // namespace

void QimSetThreadDateSettings(const char *pszMask, std::uint16_t usEpoch)
{
    // snprintf cuts a longer mask to fit, and a null mask restores the default.
    std::snprintf(tlszDateMask, sizeof tlszDateMask, "%s", pszMask ? pszMask : "MM/DD/CCYY");
    tlusEpoch = usEpoch;
}

// ---- numbers ------------------------------------------------------------------------

std::uint16_t QimTextToDouble(const char *pszText, std::int32_t lLength, bool bInteger, double dLow, double dHigh,
                              double *pdOut)
{
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    bool bNegative = false, bMantissa = false, bPoint = false;
    if (c.Peek() == '+' || c.Peek() == '-') {
        bNegative = c.Peek() == '-';
        bMantissa = true;
        ++c.i;
    }
    std::uint16_t usResult = 0;
    // Digits are gathered as if there were no point, and iScale counts those after it. "1.25E3"
    // gives 125, scale 2 and exponent 3, so the shift is 1 and the result 1250.
    double dValue = 0;
    int iScale = 0, iExponent = 0;
    while (!c.End()) {
        const char ch = c.Peek();
        if (ch == ' ') {
            // Blanks may only trail: "12 " is accepted, "1 2" is refused.
            if (!c.OnlyBlanksLeft())
                return QIM_ERR_ASSIGNMENT;
            break;
        }
        if (ch == '.') {
            if (bPoint)
                return QIM_ERR_ASSIGNMENT;
            bPoint = bMantissa = true;
            ++c.i;
            continue;
        }
        if (IsDigit(ch)) {
            dValue = dValue * 10 + (ch - '0');
            bMantissa = true;
            if (bPoint) {
                ++iScale;
                // A nonzero fraction digit in an integer conversion is only noted; parsing goes
                // on, so a later syntax error still takes precedence.
                if (bInteger && ch != '0')
                    usResult = QIM_ERR_TRUNCATED;
            }
            ++c.i;
            continue;
        }
        if (ch == 'E' || ch == 'e') {
            if (!bMantissa)
                return QIM_ERR_ASSIGNMENT;
            ++c.i;
            bool bExpNegative = false;
            if (c.Peek() == '+' || c.Peek() == '-') {
                bExpNegative = c.Peek() == '-';
                ++c.i;
            }
            if (!IsDigit(c.Peek()))
                return QIM_ERR_ASSIGNMENT;
            // Held in 16 bits; larger exponents saturate instead of wrapping.
            while (IsDigit(c.Peek())) {
                iExponent = std::min(iExponent * 10 + (c.Peek() - '0'), 32767);
                ++c.i;
            }
            if (bExpNegative)
                iExponent = -iExponent;
            if (!c.OnlyBlanksLeft())
                return QIM_ERR_ASSIGNMENT;
            break;
        }
        return QIM_ERR_ASSIGNMENT;
    }
    const int iShift = iExponent - iScale;
    if (iShift > 0) {
        // Stops once the value has become infinite, since further multiplications would change
        // nothing.
        for (int k = 0; k < iShift && std::isfinite(dValue); ++k)
            dValue *= 10;
    } else if (iShift < 0) {
        dValue /= std::pow(10.0, double(-iShift));
    }
    if (bNegative)
        dValue = -dValue;
    // Stored before the range check, so the caller has the value even with QIM_ERR_OUT_OF_RANGE,
    // which replaces a noted truncation.
    if (pdOut)
        *pdOut = dValue;
    if (dValue < dLow || dValue > dHigh)
        return QIM_ERR_OUT_OF_RANGE;
    return usResult;
}

int QimDoubleToText(double dValue, bool bExponent, char *pszOut, std::size_t ulSize)
{
    if (pszOut == nullptr || ulSize == 0)
        return 1;
    char sz[400];
    // d is roughly the number of digits before the point, and 14 - d decimals follow, for about 14
    // significant digits. 123.45 has d = 3, prints as 123.45000000000 and is trimmed to 123.45.
    // From 14 on, the plain format with six decimals is used.
    const double dAbs = std::fabs(dValue);
    // A value that is not finite has no digit count; it prints as "%lf" does.
    const int d = !std::isfinite(dAbs) ? 14 : dAbs < 1 ? 0 : int(std::ceil(std::log10(dAbs)));
    if (d >= 14)
        std::snprintf(sz, sizeof sz, "%lf", dValue);
    else
        std::snprintf(sz, sizeof sz, "%.*lf", 14 - d, dValue);
    // Zeros are trimmed only when there is a point; without this test 100 could become 1.
    if (std::strchr(sz, '.') != nullptr) {
        std::size_t n = std::strlen(sz);
        while (n > 0 && sz[n - 1] == '0')
            sz[--n] = '\0';
        if (n > 0 && sz[n - 1] == '.')
            sz[--n] = '\0';
    }
    std::size_t n = std::strlen(sz);
    if (n < ulSize) {
        // A tiny value such as 1E-20 rounds to "0" with 14 decimals. If the caller allows
        // exponents and the buffer has room, it is written as 1.000000E-20 instead.
        if ((std::strcmp(sz, "0") == 0 || std::strcmp(sz, "-0") == 0) && dValue != 0 && bExponent) {
            char szExp[64];
            std::snprintf(szExp, sizeof szExp, "%lE", dValue);
            if (std::strlen(szExp) < ulSize) {
                std::memcpy(pszOut, szExp, std::strlen(szExp) + 1);
                return 0;
            }
        }
        std::memcpy(pszOut, sz, n + 1);
        return 0;
    }
    // The decimal text is too long, so the exponent form is tried. 0.12345678901234 takes 16
    // characters, but its 1.234568E-01 fits a buffer of 13 bytes.
    if (bExponent) {
        char szExp[64];
        std::snprintf(szExp, sizeof szExp, "%lE", dValue);
        if (std::strlen(szExp) < ulSize) {
            std::memcpy(pszOut, szExp, std::strlen(szExp) + 1);
            return 0;
        }
    }
    // The buffer is filled to its last byte with no terminator; the return value 1 tells the
    // caller so.
    std::memcpy(pszOut, sz, ulSize);
    return 1;
}

namespace {

// Reports the full length even when the text is cut, so a caller can size a second call. "abcdef"
// with size 5 stores "abcd", sets the length to 6 and returns QIM_ERR_TRUNCATED. A null output
// pointer only asks for the length, and a null text counts as empty.
template <class T>
std::uint16_t ReturnText(char *pszOut, T size, T *pLength, const char *pszText)
{
    const std::size_t n = pszText ? std::strlen(pszText) : 0;
    if (pLength)
        *pLength = T(n);
    if (pszOut == nullptr)
        return 0;
    // Compared as signed 64-bit values, so a negative size counts as too small rather than as a
    // huge unsigned number.
    if (std::int64_t(n) < std::int64_t(size)) {
        std::memcpy(pszOut, pszText ? pszText : "", n + 1);
        return 0;
    }
    if (size <= 0)
        return QIM_ERR_TRUNCATED;
    std::memcpy(pszOut, pszText, std::size_t(size) - 1);
    pszOut[size - 1] = '\0';
    return QIM_ERR_TRUNCATED;
}

} // namespace

std::uint16_t QimReturnText16(char *pszOut, std::int16_t sSize, std::int16_t *psLength, const char *pszText)
{
    return ReturnText<std::int16_t>(pszOut, sSize, psLength, pszText);
}

std::uint16_t QimReturnText32(char *pszOut, std::int32_t lSize, std::int32_t *plLength, const char *pszText)
{
    return ReturnText<std::int32_t>(pszOut, lSize, plLength, pszText);
}

std::int32_t QimClampLength(const char *pszText, std::int32_t lLength, std::int32_t lMaximum)
{
    if (pszText == nullptr)
        return 0;
    // Capped before the cast so that a longer string cannot turn into a negative length.
    if (lLength == QIM_NTS)
        lLength = std::int32_t(std::min<std::size_t>(std::strlen(pszText), 0x7FFFFFFF));
    if (lLength < 0)
        return 0;
    return std::min(lLength, lMaximum);
}

// ---- dates and times ------------------------------------------------------------------

std::uint16_t QimFormatDate(const SQL_DATE_STRUCT *pst, char *pszOut, std::size_t ulSize)
{
    // Only the printed width is checked, not the calendar: the empty date prints as 0000-00-00,
    // while values that would widen a field are refused.
    if (pst == nullptr || pst->year < 0 || pst->year > 9999 || pst->month >= 100 || pst->day >= 100)
        return QIM_ERR_OUT_OF_RANGE;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%04d-%02u-%02u", int(pst->year), unsigned(pst->month), unsigned(pst->day));
    CopyPadded(sz, pszOut, ulSize);
    return 0;
}

std::uint16_t QimFormatTime(const SQL_TIME_STRUCT *pst, char *pszOut, std::size_t ulSize)
{
    // The limit is two digits for each field, not a valid time of day.
    if (pst == nullptr || pst->hour >= 100 || pst->minute >= 100 || pst->second >= 100)
        return QIM_ERR_OUT_OF_RANGE;
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02u:%02u:%02u", unsigned(pst->hour), unsigned(pst->minute), unsigned(pst->second));
    CopyPadded(sz, pszOut, ulSize);
    return 0;
}

std::uint16_t QimFormatTimestamp(const SQL_TIMESTAMP_STRUCT *pst, char *pszOut, std::size_t ulSize)
{
    if (pst == nullptr || pst->year < 0 || pst->year > 9999 || pst->month > 99 || pst->day > 99 || pst->hour > 99 ||
        pst->minute > 99 || pst->second > 99 || pst->fraction > 999999999u)
        return QIM_ERR_OUT_OF_RANGE;
    char sz[64];
    // The fraction is in nanoseconds and is cut, not rounded, to milliseconds: 123999999 prints as
    // .123.
    std::snprintf(sz, sizeof sz, "%04d-%02u-%02u %02u:%02u:%02u.%03u", int(pst->year), unsigned(pst->month),
                  unsigned(pst->day), unsigned(pst->hour), unsigned(pst->minute), unsigned(pst->second),
                  unsigned(pst->fraction / 1000000u));
    CopyPadded(sz, pszOut, ulSize);
    return 0;
}

std::uint16_t QimCheckDateMask(const char *pszText, const char *pszMask)
{
    if (pszText == nullptr || pszMask == nullptr)
        return QIM_ERR_CONVERSION;
    {
        // This mask is refused outright, in either letter case, which makes ParseDatePart fall
        // back to reading year-month-day.
        const char *k = "CCYY-DD-MM";
        std::size_t i = 0;
        while (k[i] && Upper(pszMask[i]) == k[i])
            ++i;
        if (k[i] == '\0' && pszMask[i] == '\0')
            return QIM_ERR_CONVERSION;
    }
    const char *t = pszText, *m = pszMask;
    char cField = 0;
    int iSeen = 0;
    // The walk ends with the shorter of text and mask, so only the part they have in common is
    // compared, and an empty text passes.
    while (*t && *m) {
        const char cm = Upper(*m);
        if (cm == 'C' || cm == 'Y') {
            if (!IsDigit(*t))
                return QIM_ERR_CONVERSION;
            ++t, ++m;
            cField = 0;
        } else if (cm == 'D' || cm == 'M') {
            // iSeen counts the digits of the current day or month field and starts again when the
            // mask letter changes.
            if (cm != cField) {
                cField = cm;
                iSeen = 0;
            }
            if (IsDigit(*t)) {
                ++iSeen;
                // With mask MM/DD/CCYY and text "1/5/2024", the digit 1 takes the first M, the
                // slash then meets the second M with iSeen at 1, so the mask alone moves on and
                // slash meets slash.
                ++t, ++m;
            } else if (iSeen == 1) {
                ++m;   // a one-digit field: the mask moves on, the text stays
                cField = 0;
            } else {
                return QIM_ERR_CONVERSION;
            }
        } else {
            // Other mask characters are separators and must match the text exactly.
            if (*t != *m)
                return QIM_ERR_CONVERSION;
            ++t, ++m;
            cField = 0;
        }
    }
    return 0;
}

std::uint16_t QimParseDateByFormat(const char *pszText, std::int32_t lLength, bool bStopAtApostrophe,
                                   const char *pszMask, std::uint16_t usEpoch, SQL_DATE_STRUCT *pstDate,
                                   std::int32_t *plUsed)
{
    const std::size_t n = MeasuredLength(pszText, lLength);
    // The copy gives the cut text a terminating NUL, which the mask check needs, and leaves the
    // caller's buffer untouched.
    std::string strCopy(pszText ? pszText : "", n);
    std::size_t ulUsed = 0;
    while (ulUsed < n && strCopy[ulUsed] != '\0' && strCopy[ulUsed] != ' ' &&
           !(bStopAtApostrophe && strCopy[ulUsed] == '\''))
        ++ulUsed;
    strCopy.resize(ulUsed);
    // Set before the mask check, so it is filled in even when the text is then refused.
    if (plUsed)
        *plUsed = std::int32_t(ulUsed);
    if (QimCheckDateMask(strCopy.c_str(), pszMask) != 0)
        return QIM_ERR_CONVERSION;
    char sz[9] = {};
    ConvTextToDate(strCopy.c_str(), std::uint32_t(ulUsed), pszMask, usEpoch, sz);
    // sz is read as four year, two month and two day positions: "20240305" gives 2024, 3 and 5.
    // Positions without a digit are skipped, so a blank field becomes 0.
    if (pstDate) {
        pstDate->year = std::int16_t(DecimalOf(sz, 4));
        pstDate->month = std::uint16_t(DecimalOf(sz + 4, 2));
        pstDate->day = std::uint16_t(DecimalOf(sz + 6, 2));
    }
    return 0;
}

std::uint16_t QimParseDate(const char *pszText, std::int32_t lLength, SQL_DATE_STRUCT *pstDate)
{
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    // Blank text is an error here and is not taken as the empty date.
    if (c.End())
        return QIM_ERR_CONVERSION;
    const int iForm = OpenEscape(c, "D");
    if (iForm < 0)
        return QIM_ERR_CONVERSION;
    SQL_DATE_STRUCT d{};
    const std::uint16_t us = ParseDatePart(c, iForm != 0, &d);
    if (us != 0)
        return us;
    // The checks run on a local copy, so pstDate is left untouched on every error.
    if (!CloseEscape(c, iForm) || !DateFieldsValid(d))
        return QIM_ERR_CONVERSION;
    if (pstDate)
        *pstDate = d;
    return 0;
}

namespace {

// "HH:MM" with ":SS" (required when bSeconds); false when malformed.
bool ParseClock(Cursor &c, bool bSecondsRequired, unsigned *h, unsigned *m, unsigned *s)
{
    *s = 0;
    if (!c.Digits(2, h) || c.Peek() != ':')
        return false;
    ++c.i;
    if (!c.Digits(2, m))
        return false;
    // Once a second colon is present its two digits are compulsory, even where seconds are
    // optional.
    if (c.Peek() == ':') {
        ++c.i;
        return c.Digits(2, s);
    }
    return !bSecondsRequired;
}

} // namespace

std::uint16_t QimParseTime(const char *pszText, std::int32_t lLength, SQL_TIME_STRUCT *pstTime)
{
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    const int iForm = OpenEscape(c, "T");
    if (iForm < 0)
        return QIM_ERR_CONVERSION;
    unsigned h, m, s;
    // Seconds may be left out in plain text only; the escape forms must give them.
    if (!ParseClock(c, iForm != 0, &h, &m, &s))
        return QIM_ERR_CONVERSION;
    if (iForm != 0) {
        if (!CloseEscape(c, iForm))
            return QIM_ERR_CONVERSION;
    } else {
        c.SkipBlanks();
        const char cMark = Upper(c.Peek());
        // Twelve-hour marks are accepted in plain text only, as A, P, AM or PM. 12:05 AM becomes
        // 0:05, 07:30 PM becomes 19:30, and 12:00 PM stays 12:00.
        if (cMark == 'A' || cMark == 'P') {
            ++c.i;
            if (cMark == 'A' && h == 12)
                h = 0;
            if (cMark == 'P') {
                if (h == 0)
                    return QIM_ERR_CONVERSION;
                // 13:00 PM becomes hour 25 here, which TimeFieldsValid then refuses.
                if (h != 12)
                    h += 12;
            }
            if (Upper(c.Peek()) == 'M' || c.Peek() == ' ')
                ++c.i;
        }
        if (!c.OnlyBlanksLeft())
            return QIM_ERR_CONVERSION;
    }
    if (!TimeFieldsValid(h, m, s))
        return QIM_ERR_CONVERSION;
    if (pstTime)
        *pstTime = SQL_TIME_STRUCT{std::uint16_t(h), std::uint16_t(m), std::uint16_t(s)};
    return 0;
}

std::uint16_t QimParseTimestamp(const char *pszText, std::int32_t lLength, SQL_TIMESTAMP_STRUCT *pstTimestamp)
{
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    const int iForm = OpenEscape(c, "TS");
    if (iForm < 0)
        return QIM_ERR_CONVERSION;
    SQL_DATE_STRUCT d{};
    if (ParseDatePart(c, iForm != 0, &d) != 0)
        return QIM_ERR_CONVERSION;
    // Exactly one blank separates date and time, because the hour digits must follow at once.
    if (c.Peek() != ' ')
        return QIM_ERR_CONVERSION;
    ++c.i;
    unsigned h, m, s;
    if (!c.Digits(2, &h) || c.Peek() != ':')
        return QIM_ERR_CONVERSION;
    ++c.i;
    if (!c.Digits(2, &m) || c.Peek() != ':')
        return QIM_ERR_CONVERSION;
    ++c.i;
    if (!c.Digits(2, &s))
        return QIM_ERR_CONVERSION;
    std::uint32_t ulFraction = 0;
    if (c.Peek() == '.') {
        ++c.i;
        int k = 0;
        // At most nine digits are read, which also keeps the number within 32 bits. A tenth digit
        // stays unread and makes CloseEscape fail.
        while (k < 9 && IsDigit(c.Peek())) {
            ulFraction = ulFraction * 10 + std::uint32_t(c.Peek() - '0');
            ++c.i, ++k;
        }
        // Scales a shorter fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten
        // seven times, giving 250000000.
        for (; k < 9; ++k)
            ulFraction *= 10;
    }
    if (!CloseEscape(c, iForm))
        return QIM_ERR_CONVERSION;
    // The all-zero timestamp is accepted as empty. Otherwise the month must be at least 1, because
    // DateFieldsValid alone would let an empty date through with a time beside it.
    const bool bAllZero = d.year == 0 && d.month == 0 && d.day == 0 && h == 0 && m == 0 && s == 0 && ulFraction == 0;
    if (!bAllZero && (!(d.month >= 1 && DateFieldsValid(d)) || !TimeFieldsValid(h, m, s)))
        return QIM_ERR_CONVERSION;
    if (pstTimestamp)
        *pstTimestamp = SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, std::uint16_t(h), std::uint16_t(m),
                                             std::uint16_t(s), ulFraction};
    return 0;
}

// ---- 64-bit integers ---------------------------------------------------------------------

void QimDoubleToInt64(double dValue, std::int64_t *pllOut)
{
    // NaN becomes 0. The upper test uses 2^63 itself because the largest 64-bit integer has no
    // exact double; -2^63 has one and converts normally.
    if (pllOut == nullptr)
        return;
    // Converting a double outside the range is undefined: clamp instead.
    if (std::isnan(dValue))
        *pllOut = 0;
    else if (dValue >= 9223372036854775808.0)
        *pllOut = std::numeric_limits<std::int64_t>::max();
    else if (dValue < -9223372036854775808.0)
        *pllOut = std::numeric_limits<std::int64_t>::min();
    else
        *pllOut = std::int64_t(dValue);
}

void QimInt64ToDouble(std::int64_t llValue, double *pdOut)
{
    if (pdOut)
        *pdOut = double(llValue);
}

void QimUInt64ToDouble(std::uint64_t ullValue, double *pdOut)
{
    if (pdOut == nullptr)
        return;
    // Values with the top bit set read as negative, and adding 2^64 restores them: 2^63 reads as
    // -2^63 and comes back as 2^63.
    const std::int64_t ll = std::int64_t(ullValue);
    *pdOut = ll < 0 ? double(ll) + 18446744073709551616.0 : double(ll);
}

namespace {

std::uint16_t TextToMagnitude(const char *pszText, std::int32_t lLength, bool bSigned, bool *pbNegative,
                              std::uint64_t *pullMagnitude)
{
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    *pbNegative = false;
    // Only a minus sign is known, and only for signed targets. Any other sign stays unread and
    // ends as QIM_ERR_ASSIGNMENT.
    if (bSigned && c.Peek() == '-') {
        *pbNegative = true;
        ++c.i;
    }
    std::uint64_t v = 0;
    bool bOverflow = false;
    while (IsDigit(c.Peek())) {
        const unsigned dgt = unsigned(c.Peek() - '0');
        // Tests before multiplying whether v * 10 + dgt would pass the 64-bit maximum. Parsing
        // continues after an overflow, so malformed text is still reported as such.
        if (v > (UINT64_MAX - dgt) / 10)
            bOverflow = true;
        v = v * 10 + dgt;
        ++c.i;
    }
    std::uint16_t us = 0;
    if (c.Peek() == '.') {
        ++c.i;
        while (IsDigit(c.Peek())) {
            // Zeros after the point lose nothing: "12.0" gives plain success, while "12.5" gives
            // 12 with QIM_ERR_TRUNCATED.
            if (c.Peek() != '0')
                us = QIM_ERR_TRUNCATED;
            ++c.i;
        }
    }
    if (!c.OnlyBlanksLeft())
        return QIM_ERR_ASSIGNMENT;
    *pullMagnitude = v;
    return bOverflow ? QIM_ERR_OUT_OF_RANGE : us;
}

} // namespace

std::uint16_t QimTextToInt64(const char *pszText, std::int32_t lLength, std::int64_t *pllOut)
{
    bool bNegative;
    std::uint64_t v = 0;
    std::uint16_t us = TextToMagnitude(pszText, lLength, true, &bNegative, &v);
    if (us == QIM_ERR_ASSIGNMENT)
        return us;
    // The negative side reaches one further, so -9223372036854775808 is accepted and the same
    // digits without the sign are not.
    if (us != QIM_ERR_OUT_OF_RANGE && v > (bNegative ? 9223372036854775808ull : 9223372036854775807ull))
        us = QIM_ERR_OUT_OF_RANGE;
    // Negated as an unsigned number, because the magnitude 2^63 cannot be held as a positive
    // signed value. The low 64 bits are stored even when the range error is returned.
    if (pllOut)
        *pllOut = bNegative ? std::int64_t(0 - v) : std::int64_t(v);
    return us;
}

std::uint16_t QimTextToUInt64(const char *pszText, std::int32_t lLength, std::uint64_t *pullOut)
{
    bool bNegative;
    std::uint64_t v = 0;
    const std::uint16_t us = TextToMagnitude(pszText, lLength, false, &bNegative, &v);
    // On malformed text the output is left alone; on overflow or truncation it is still written.
    if (us == QIM_ERR_ASSIGNMENT)
        return us;
    if (pullOut)
        *pullOut = v;
    return us;
}

std::uint16_t QimUInt64ToText(std::uint64_t ullValue, char *pszOut, std::size_t ulSize)
{
    char sz[32];
    // Split at ten digits, with the low part padded with zeros: 10000000005 has high 1 and low 5,
    // printed as 1 and 0000000005.
    const std::uint64_t ullHigh = ullValue / 10000000000ull, ullLow = ullValue % 10000000000ull;
    if (ullHigh != 0)
        std::snprintf(sz, sizeof sz, "%llu%010llu", (unsigned long long)ullHigh, (unsigned long long)ullLow);
    else
        std::snprintf(sz, sizeof sz, "%llu", (unsigned long long)ullLow);
    const std::size_t n = std::strlen(sz);
    if (pszOut == nullptr || n >= ulSize)
        return QIM_ERR_ASSIGNMENT;
    std::memcpy(pszOut, sz, n + 1);
    return 0;
}

std::uint16_t QimInt64ToText(std::int64_t llValue, char *pszOut, std::size_t ulSize)
{
    if (llValue >= 0)
        return QimUInt64ToText(std::uint64_t(llValue), pszOut, ulSize);
    // Room for the sign and a terminator is needed before the sign is written, and it keeps ulSize
    // - 1 from wrapping below.
    if (pszOut == nullptr || ulSize < 2)
        return QIM_ERR_ASSIGNMENT;
    pszOut[0] = '-';
    // The unsigned subtraction also gives the right magnitude for the smallest 64-bit integer,
    // whose signed negation would overflow.
    return QimUInt64ToText(0 - std::uint64_t(llValue), pszOut + 1, ulSize - 1);
}

// ---- numeric structure ---------------------------------------------------------------

namespace {

std::uint64_t MagnitudeOf(const SQL_NUMERIC_STRUCT &st)
{
    // val is stored with its lowest byte first, so reading starts at byte 7. Bytes beyond the
    // first eight are not looked at.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | st.val[i];
    return v;
}

void SetMagnitude(SQL_NUMERIC_STRUCT &st, std::uint64_t v)
{
    // Clears the whole array, so the bytes above the 64-bit magnitude are zero.
    std::memset(st.val, 0, sizeof st.val);
    for (int i = 0; i < 8; ++i)
        st.val[i] = std::uint8_t(v >> (8 * i));
}

} // namespace

std::uint16_t QimDoubleToNumericStruct(double dValue, SQL_NUMERIC_STRUCT *pstOut)
{
    char sz[400];
    // Fixed notation with six decimals decides the scale: 0.5 becomes "0.500000", stored as 500000
    // with scale 6. Infinity and NaN print as letters and come back as QIM_ERR_ASSIGNMENT.
    std::snprintf(sz, sizeof sz, "%lf", dValue);
    return QimTextToNumericStruct(sz, QIM_NTS, pstOut);
}

std::uint16_t QimTextToNumericStruct(const char *pszText, std::int32_t lLength, SQL_NUMERIC_STRUCT *pstOut)
{
    if (pstOut == nullptr)
        return QIM_ERR_INTERNAL;
    SQL_NUMERIC_STRUCT st{};
    // In this structure 1 means positive and 0 negative.
    st.sign = 1;
    Cursor c{pszText, MeasuredLength(pszText, lLength)};
    c.SkipBlanks();
    if (c.Peek() == '-') {
        st.sign = 0;
        ++c.i;
    }
    // Leading zeros are skipped so that they do not count toward the precision.
    while (c.Peek() == '0')
        ++c.i;
    bool bFraction = false, bDropped = false;
    int iScale = 0;
    if (c.Peek() == '.') {
        bFraction = true;
        ++c.i;
        // Zeros right after the point raise the scale but not the precision: "0.0012" is stored as
        // 12 with precision 2 and scale 4.
        while (c.Peek() == '0') {
            ++c.i;
            if (++iScale >= 127) {
                st = SQL_NUMERIC_STRUCT{};
                st.sign = 1;
                st.precision = 1;
                st.scale = 127;
                *pstOut = st;
                return QIM_ERR_TRUNCATED;
            }
        }
    }
    std::uint64_t v = 0;
    int iPrecision = 0;
    for (;;) {
        const char ch = c.Peek();
        if (ch == '.') {
            ++c.i;
            if (bFraction)
                break;   // a second point ends the digits
            bFraction = true;
            continue;
        }
        if (!IsDigit(ch))
            break;
        ++c.i;
        const unsigned dgt = unsigned(ch - '0');
        // True when v * 10 + dgt stays within the 64-bit maximum 18446744073709551615, whose last
        // digit is the 5 tested here.
        const bool bFits = v < 1844674407370955161ull || (v == 1844674407370955161ull && dgt <= 5);
        if (bFits && !(bFraction && iScale >= 127)) {
            v = v * 10 + dgt;
            ++iPrecision;
            if (bFraction)
                ++iScale;
        } else if (bFraction) {
            if (dgt != 0 || bFits)
                bDropped = true;
        } else {
            if (--iScale < -128)
                return QIM_ERR_OUT_OF_RANGE;
            bDropped = true;
        }
    }
    if (!c.OnlyBlanksLeft())
        return QIM_ERR_ASSIGNMENT;
    // Text without significant digits, such as "0", still gets precision 1.
    st.precision = std::uint8_t(iPrecision == 0 ? 1 : std::min(iPrecision, 255));
    st.scale = std::int8_t(iScale);
    SetMagnitude(st, v);
    *pstOut = st;
    return bDropped ? QIM_ERR_TRUNCATED : 0;
}

std::uint16_t QimNumericStructToDouble(const SQL_NUMERIC_STRUCT *pstIn, double *pdOut)
{
    if (pstIn == nullptr || pdOut == nullptr)
        return QIM_ERR_INTERNAL;
    double d = double(MagnitudeOf(*pstIn));
    // A positive scale moves the point left and a negative one right, so 1250 with scale 2 gives
    // about 12.5; only one of the two loops runs.
    for (int i = 0; i < pstIn->scale; ++i)
        d *= 0.1;
    for (int i = 0; i > pstIn->scale; --i)
        d *= 10;
    *pdOut = pstIn->sign != 1 ? -d : d;
    return 0;
}

std::uint16_t QimNumericStructToText(const SQL_NUMERIC_STRUCT *pstIn, char *pszOut, std::size_t ulSize)
{
    if (pstIn == nullptr || pszOut == nullptr)
        return QIM_ERR_INTERNAL;
    char szDigits[32] = {};
    const std::uint64_t v = MagnitudeOf(*pstIn);
    if (v != 0)
        QimUInt64ToText(v, szDigits, sizeof szDigits);
    std::string strInt, strFrac;
    const int iDigits = int(std::strlen(szDigits));
    const int iScale = pstIn->scale;
    // A scale of 0 or less appends zeros: 12 with scale -2 becomes 1200.
    if (iScale <= 0) {
        strInt = std::string(szDigits) + std::string(std::size_t(-iScale), '0');
    } else if (iScale >= iDigits) {
        // All the digits lie behind the point, padded with zeros and without a zero in front: 12
        // with scale 4 becomes .0012.
        strFrac = std::string(std::size_t(iScale - iDigits), '0') + szDigits;
    } else {
        // The digits are split at the point: 1250 with scale 2 gives 12 and 50.
        strInt.assign(szDigits, std::size_t(iDigits - iScale));
        strFrac.assign(szDigits + (iDigits - iScale));
    }
    const std::string strSign = pstIn->sign != 1 ? "-" : "";
    std::uint16_t us = 0;
    // Fraction digits give way first; the point goes with the last of them.
    while (strSign.size() + strInt.size() + (iScale > 0 ? 1 + strFrac.size() : 0) + 1 > ulSize) {
        if (strFrac.empty())
            break;
        // The text "12.50" needs 6 bytes with its terminator. With 5 it becomes 12.5 and with 4 it
        // becomes 12, both reported as truncated.
        strFrac.pop_back();
        us = QIM_ERR_TRUNCATED;
    }
    const bool bPoint = iScale > 0 && (!strFrac.empty() || us == 0);
    const std::string strOut = strSign + strInt + (bPoint ? "." + strFrac : "");
    // Measured again because the loop counts a point even when it is no longer printed. Sign and
    // integer digits are not cut: if they do not fit, nothing is written.
    if (strOut.size() + 1 > ulSize)
        return QIM_ERR_ASSIGNMENT;
    std::memcpy(pszOut, strOut.c_str(), strOut.size() + 1);
    return us;
}
