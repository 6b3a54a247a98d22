/*
 * Turns dates, numbers and keys of the client engine into one another. Dates pass through the day
 * of the year on their way to a Julian number and back; numbers become fixed-width texts, and such
 * texts or raw doubles are remapped into keys for bytewise comparison. The functions share only
 * the constant table of cumulative days. Finished texts carry no NUL, so a caller must supply the
 * exact room and keep the width.
 */
#include "client/vuk_convert.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qim/qim_calendar.h"

namespace {

// Cumulative days before each month (and the year's length at index 12).
constexpr std::int32_t kCumulative[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The copy ends in a NUL, which a fixed-width field need not have, so the C conversions stop at
// the field's end. A null text becomes empty and reads as 0.
std::string Bounded(const char *pszText, std::uint32_t ulLength)
{
    if (!pszText) return {};
    if (ulLength > 127) ulLength = 127;
    return std::string(pszText, strnlen(pszText, ulLength));
}

// A fixed group of a date text read as a number, as the C library reads it.
std::int32_t ReadGroup(const char *p, std::size_t n)
{
    // At most seven characters fit, as the last byte must stay 0. A blank group reads as 0.
    char ac[8] = {};
    std::memcpy(ac, p, n);
    return std::int32_t(std::strtol(ac, nullptr, 10));
}

} // namespace

bool VukIsLeapYear(std::int32_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

double VukTextToDouble(const char *pszText, std::uint32_t ulLength)
{
    return std::strtod(Bounded(pszText, ulLength).c_str(), nullptr);
}

std::int32_t VukTextToLong(const char *pszText, std::uint32_t ulLength)
{
    // The conversion is to a 32-bit number: a value outside that range ends
    // at its bound, as a 32-bit C library gives it, instead of wrapping.
    const long long ll = std::strtoll(Bounded(pszText, ulLength).c_str(), nullptr, 10);
    if (ll > INT32_MAX) return INT32_MAX;
    if (ll < INT32_MIN) return INT32_MIN;
    return std::int32_t(ll);
}

void VukFormatLong(std::int64_t llValue, char *pszOut, std::int32_t lWidth)
{
    const std::int32_t w = lWidth < 0 ? -lWidth : lWidth;
    if (w == 0) return;
    char ac[32];
    std::snprintf(ac, sizeof ac, "%lld", static_cast<long long>(llValue));
    std::string s = ac;
    if (std::int32_t(s.size()) > w) {
        std::memset(pszOut, '*', std::size_t(w));
        return;
    }
    std::string out;
    if (lWidth < 0) {
        // Zero padded: the sign stays first.
        const std::size_t sign = llValue < 0 ? 1 : 0;
        // Width -5 with -42: the sign, two zeros and the remaining digits give -0042.
        out.assign(sign, '-');
        out.append(std::size_t(w) - s.size(), '0');
        out.append(s, sign, std::string::npos);
    } else {
        out.assign(std::size_t(w) - s.size(), ' ');
        out += s;
    }
    std::memcpy(pszOut, out.data(), std::size_t(w));
}

// Lays the text over a buffer of zeros: ip counts the places before the point, and all but the
// last of them start blank. Integer digits take room from the decimals when they need it. Width 8
// with 2 decimals shows 3.14159 as four blanks and 3.14.
void VukFormatDouble(double dValue, char *pszOut, std::int32_t w, std::int32_t n)
{
    if (w <= 0 || n < 0 || n >= w) {
        pszOut[0] = 0;
        return;
    }
    char ac[400];
    const double a = std::fabs(dValue);
    std::snprintf(ac, sizeof ac, "%.*f", int(n), a);
    std::string s = ac;
    std::string intDigits = s.substr(0, s.find('.'));
    if (intDigits == "0") intDigits.clear();
    const bool bNonZero = s.find_first_of("123456789") != std::string::npos;
    // A value that rounds to zero gets no sign, as -0.001 with 2 decimals.
    const bool bNeg = dValue < 0 && bNonZero;
    // Places of the integer part.
    std::int32_t ip = w - n - 1;
    const std::int32_t need = std::int32_t(intDigits.size()) + (bNeg ? 1 : 0);
    if (need > ip) ip = need;
    // A point in the last place would have no decimals after it, so the integer part takes that
    // place. 1234.56 in width 5 with 2 decimals: ip goes from 2 to 4 to 5, giving a blank and
    // 1235.
    if (w - ip == 1) ip = w;
    if (bNeg && ip < 1) ip = 1;
    if (ip > w) ip = w;
    const std::int32_t shown = ip >= w ? 0 : w - ip - 1;
    std::snprintf(ac, sizeof ac, "%.*f", int(shown), a);
    s = ac;
    const std::size_t dot = s.find('.');
    std::string ints = s.substr(0, dot);
    const std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
    // The lone 0 is dropped because the buffer already has one there, which a sign may replace:
    // -0.5 with 2 decimals is -.50 in width 4, -0.50 in width 5.
    const bool bBelowOne = ints == "0";
    if (bBelowOne) ints.clear();
    std::string buf(std::size_t(w), '0');
    for (std::int32_t i = 0; i + 1 < ip; ++i) buf[std::size_t(i)] = ' ';
    if (std::int32_t(ints.size()) > w) ints.resize(std::size_t(w));
    // Integer digits right-aligned before the point.
    const std::int32_t start = ip - std::int32_t(ints.size());
    for (std::size_t i = 0; i < ints.size(); ++i) {
        const std::int32_t pos = start + std::int32_t(i);
        if (pos >= 0 && pos < w) buf[std::size_t(pos)] = ints[i];
    }
    if (ip < w) {
        buf[std::size_t(ip)] = '.';
        for (std::int32_t i = 0; i < shown && std::size_t(i) < frac.size(); ++i)
            buf[std::size_t(ip + 1 + i)] = frac[std::size_t(i)];
    }
    if (bNeg) {
        const std::int32_t first = ints.empty() ? ip - 1 : std::max(start, 0);
        if (first > 0) {
            buf[std::size_t(first - 1)] = '-';
        } else if (bBelowOne && ip == 1) {
            buf[0] = '-';
        } else {
            // The sign moves the text right; its last character falls off.
            buf.pop_back();
            buf.insert(buf.begin(), '-');
        }
    }
    std::memcpy(pszOut, buf.data(), std::size_t(w));
}

std::int32_t VukDayOfYear(std::int32_t y, std::int32_t m, std::int32_t d)
{
    if (y < 0 || m < 1 || m > 12 || d < 1) return -1;
    // The table holds common years, so the leap day is added from March on: 1 March 2024 is 59 + 1
    // + 1 = 61.
    const std::int32_t leap = (VukIsLeapYear(y) && m > 2) ? 1 : 0;
    std::int32_t len = kCumulative[m] - kCumulative[m - 1];
    if (m == 2 && VukIsLeapYear(y)) len = 29;
    if (d > len) return -1;
    return kCumulative[m - 1] + leap + d;
}

std::uint32_t VukDayOfYearToMonthDay(std::int32_t y, std::int32_t n, std::int32_t *plMonth, std::int32_t *plDay)
{
    const bool bLeap = VukIsLeapYear(y);
    *plMonth = 0;
    *plDay = 0;
    if (n < 1 || n > (bLeap ? 366 : 365)) return VUK_ERR_EMPTY;
    for (std::int32_t m = 1; m <= 12; ++m) {
        // A leap year raises the month's end from February on, but its start only from March on:
        // day 60 is 29 February (60 - 31), day 61 is 1 March (61 - 59 - 1).
        const std::int32_t cum = kCumulative[m] + ((bLeap && m >= 2) ? 1 : 0);
        if (n <= cum) {
            *plMonth = m;
            *plDay = n - kCumulative[m - 1] - ((bLeap && m > 2) ? 1 : 0);
            return 0;
        }
    }
    return VUK_ERR_EMPTY;
}

std::uint32_t VukDateTextToJulian(const char *pszText, double *pdJulian, const char **ppszText)
{
    *pdJulian = 0;
    // Blank padding makes the absent groups of a short text read as 0: a year alone fails, an
    // empty text is the empty date.
    char ac[9] = "        ";
    if (pszText) std::memcpy(ac, pszText, strnlen(pszText, 8));
    const std::int32_t y = ReadGroup(ac, 4), m = ReadGroup(ac + 4, 2), d = ReadGroup(ac + 6, 2);
    if (y == 0 && m == 0 && d == 0) return 0;
    if (y == 0 || m == 0 || d == 0) {
        if (ppszText) *ppszText = "Date won't convert to julian.";
        return VUK_ERR_DATE;
    }
    const std::int32_t doy = VukDayOfYear(y, m, d);
    if (doy == -1) {
        if (ppszText) *ppszText = "Converted to negative julian date.";
        return VUK_ERR_DATE;
    }
    *pdJulian = double(QimDaysBeforeYear(y)) + doy + VUK_JULIAN_OFFSET;
    return 0;
}

void VukJulianToDateText(char *pszOut, double dJulian)
{
    // No day of the years 1 to 9999 (the eight characters' range, or no
    // number at all, as a damaged field or a caller may give) reads blank, as 0 does.
    const double dDay = dJulian - VUK_JULIAN_OFFSET;
    if (!(dDay >= 1 && dDay < double(QimDaysBeforeYear(10000)) + 1)) {
        std::memset(pszOut, ' ', 8);
        return;
    }
    const std::int32_t n = std::int32_t(dDay);
    // The factor is 1 / 365.2425, the mean Gregorian year, so the estimate can miss by one near
    // New Year. Day 1461 gives year 5 with d = 0, corrected to year 4, day 366.
    std::int32_t y = std::int32_t(n * 0.002737907006988508 + 1);
    std::int32_t d = n - QimDaysBeforeYear(y);
    if (d <= 0) {
        --y;
        d = n - QimDaysBeforeYear(y);
    }
    const std::int32_t len = VukIsLeapYear(y) ? 366 : 365;
    if (d > len) {
        ++y;
        d -= len;
    }
    std::int32_t m = 0, day = 0;
    VukDayOfYearToMonthDay(y, d, &m, &day);
    char ac[32];
    std::snprintf(ac, sizeof ac, "%04d%02d%02d", int(y), int(m), int(day));
    std::memcpy(pszOut, ac, 8);
}

void VukFormatNtxNumber(double dValue, char *pszOut, std::int32_t w, std::int32_t n)
{
    VukFormatDouble(dValue, pszOut, w, n);
    if (w <= 0 || pszOut[0] == 0) return;
    VukNtxKeyText(pszOut, w);
}

void VukNtxKeyText(char *pszText, std::int32_t w)
{
    bool bNeg = false;
    for (std::int32_t i = 0; i < w; ++i) {
        if (pszText[i] == ' ') pszText[i] = '0';
        if (pszText[i] == '-') bNeg = true;
    }
    if (!bNeg) return;
    bool bAfterSign = false;
    for (std::int32_t i = 0; i < w; ++i) {
        if (bAfterSign) {
            // Reverses the order of the digits, so that the larger magnitude sorts first among
            // negatives: 1 becomes + and 9 becomes #, while the point maps to itself. The leading
            // commas sort below 0, ahead of positive numbers.
            pszText[i] = char(92 - pszText[i]);
        } else {
            if (pszText[i] == '-') bAfterSign = true;
            pszText[i] = ',';
        }
    }
}

void VukDoubleToKey(double dValue, std::uint8_t *pucKey)
{
    std::uint64_t u;
    std::memcpy(&u, &dValue, 8);
    // Bits of a positive double rise with its value, so the top bit only lifts it above the
    // negatives; those of a negative rise with its magnitude and are all flipped. 1.0 starts with
    // BF F0, -1.0 with 40 0F. -0.0 gets the key of 0.0.
    if (dValue >= 0 || std::isnan(dValue)) u |= 0x8000000000000000ull;
    else u = ~u;
    // Highest byte first, whatever the platform's byte order, as a bytewise comparison needs.
    for (int i = 0; i < 8; ++i) pucKey[i] = std::uint8_t(u >> (56 - 8 * i));
}

double VukKeyToDouble(const std::uint8_t *pucKey)
{
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | pucKey[i];
    // A set top bit marks a value that was not flipped.
    if (u & 0x8000000000000000ull) u &= ~0x8000000000000000ull;
    else u = ~u;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
