/*
 * Converts dates, times and numbers to and from fixed-width text, and builds byte keys that sort
 * in value order. Calendar dates meet in one form, eight digits CCYYMMDD: typed and packed dates
 * are turned into it, and the Julian conversions and the display format start from it or end in
 * it. Apart from constant tables the code keeps no state, so results go into buffers the caller
 * must size, some of them without a closing NUL. Bad input mostly gives zero, blanks or a filler
 * text; only the two Julian conversions report failure.
 */
#include "expr/exp_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/error_codes.h"
#include "client/vuk_convert.h"
#include "qim/qim_calendar.h"
#include "table/charset.h"

namespace {

// Days of a common year up to the end of month i, with entry 0 for the start of January. Users add
// the leap day themselves.
constexpr std::int32_t kCumulative[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr double kFirstJulian = 1721426.0;
// 31 December 9999: the last day an eight-digit date text can hold.
constexpr double kLastJulian = 5373484.0;

// Reads up to n digits as a number. n must stay below 8 so that the zeroed buffer still ends in a
// NUL. A blank group gives 0.
std::int32_t ReadGroup(const char *p, std::size_t n)
{
    char ac[8] = {};
    for (std::size_t i = 0; i < n && p[i]; ++i) ac[i] = p[i];
    return std::int32_t(std::strtol(ac, nullptr, 10));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::int16_t ExpDoubleWidth(double dValue, std::int32_t lDecimals)
{
    // The base is 10 columns, or decimals + 11 when there is a point: 2 decimals give 13, and 5e9
    // with 2 decimals gives 23.
    std::int32_t w = lDecimals <= 0 ? 10 : lDecimals + 11;
    if (dValue > 1410065407.0) w += 10;
    if (dValue < -999999999.0) w += 10;
    return std::int16_t(w);
}

// ---- dates ---------------------------------------------------------------------------

bool ConvDateTextToJulian(const char *pszText, double *pdJulian)
{
    *pdJulian = 0;
    // Text shorter than eight characters is padded with blanks, so "202401" has day 0 and counts
    // as no date, not as an error.
    char ac[9] = "        ";
    if (pszText) std::memcpy(ac, pszText, strnlen(pszText, 8));
    const std::int32_t y = ReadGroup(ac, 4), m = ReadGroup(ac + 4, 2), d = ReadGroup(ac + 6, 2);
    if (y == 0 || m == 0 || d == 0) return true;
    const std::int32_t doy = VukDayOfYear(y, m, d);
    if (doy < 0) return false;
    *pdJulian = double(QimDaysBeforeYear(y)) + doy + VUK_JULIAN_OFFSET;
    return true;
}

std::uint32_t ConvJulianToDateText(char *pszOut, double *pdJulian)
{
    if (*pdJulian == 0) {
        std::memset(pszOut, ' ', 8);
        return 0;
    }
    // The shift must come before the lower limit test, or every negative number would end as
    // "00000000".
    if (*pdJulian < 0) *pdJulian += 2250343.0;
    if (*pdJulian < kFirstJulian) {
        *pdJulian = 0;
        std::memcpy(pszOut, "00000000", 8);
        return 0;
    }
    // Written as a negated comparison so that NaN fails too. The added fraction lets a time of day
    // on the last day pass.
    if (!(*pdJulian <= kLastJulian + 0.999999)) {
        std::memset(pszOut, ' ', 8);
        return ERR_API_EVALUATOR;
    }
    // Day 1 is 1 January of year 1; a time fraction is cut off.
    const std::int32_t n = std::int32_t(std::trunc(*pdJulian)) - 1721425;
    // Estimates the year from the mean Gregorian year length; the two corrections below repair a
    // miss by one. For 31 December of year 4, n is 1461, the estimate is 5 and d is 0, so y goes
    // back to 4 and d becomes 366.
    std::int32_t y = 1 + std::int32_t(n * 0.002737907006988508);
    std::int32_t d = n - QimDaysBeforeYear(y);
    if (d < 1) {
        --y;
        d = n - QimDaysBeforeYear(y);
    }
    const bool bLeapNow = VukIsLeapYear(y);
    const std::int32_t len = bLeapNow ? 366 : 365;
    if (d > len) {
        ++y;
        d -= len;
    }
    // Asked again because the step above may have moved y to the next year.
    const bool bLeap = VukIsLeapYear(y);
    std::int32_t m = 0;
    for (std::int32_t i = 1; i <= 12; ++i) {
        // The end of February already includes the leap day, hence i >= 2, while the start of a
        // month includes it only from March, hence m > 2 below. Day 60 of a leap year is 60 - 31 =
        // 29 February; in a common year it is 60 - 59 = 1 March.
        const std::int32_t cum = kCumulative[i] + ((bLeap && i >= 2) ? 1 : 0);
        if (d <= cum) {
            m = i;
            break;
        }
    }
    if (m == 0 || d < 1) {
        std::memset(pszOut, ' ', 8);
        return ERR_API_EVALUATOR;
    }
    const std::int32_t day = d - kCumulative[m - 1] - ((bLeap && m > 2) ? 1 : 0);
    char ac[32];
    std::snprintf(ac, sizeof ac, "%04d%02d%02d", int(y), int(m), int(day));
    std::memcpy(pszOut, ac, 8);
    return 0;
}

void ConvFormatDate(const char *pszDateText, char *pszOut, const char *pszFormat)
{
    std::memset(pszOut, ' ', 10);
    pszOut[10] = 0;
    // Counts how often each letter has occurred, which selects the next digit of its pair; a third
    // occurrence gives a blank. "20240305" under "MM/DD/CCYY" becomes "03/05/2024".
    int c = 0, y = 0, m = 0, d = 0;
    std::size_t i = 0;
    for (; pszFormat && pszFormat[i] && i < 10; ++i) {
        switch (pszFormat[i]) {
        case 'C': pszOut[i] = c < 2 ? pszDateText[c] : ' '; ++c; break;
        case 'Y': pszOut[i] = y < 2 ? pszDateText[2 + y] : ' '; ++y; break;
        case 'M': pszOut[i] = m < 2 ? pszDateText[4 + m] : ' '; ++m; break;
        case 'D': pszOut[i] = d < 2 ? pszDateText[6 + d] : ' '; ++d; break;
        default: pszOut[i] = pszFormat[i]; break;
        }
    }
    // Ends the text where the format ended, so "MM/DD/YY" leaves eight characters and a null
    // format the empty text.
    pszOut[i] = 0;
}

void ConvTextToDate(const char *pszText, std::uint32_t ulLength, const char *pszFormat, std::uint16_t usEpoch,
                    char *pszOut)
{
    // Blanks carry no digit: "1 2/3/99" and "12/3/99" are the same date.
    std::string t;
    for (std::uint32_t i = 0; pszText && i < ulLength && pszText[i]; ++i)
        if (pszText[i] != ' ') t += pszText[i];
    // A two-digit year format still yields eight digits: CC goes before YY.
    std::string f = pszFormat ? std::string(pszFormat, strnlen(pszFormat, 11)) : std::string("MM/DD/YY");
    // The added century places let a four-digit year be typed under a two-digit format. If only
    // two digits are typed they land in CC and are moved to YY further down.
    if (f.find("CCYY") == std::string::npos && f.size() <= 8) {
        const std::size_t p = f.find("YY");
        if (p != std::string::npos) f.insert(p, "CC");
    }
    // Format and text are walked together; a letter takes at most two digits.
    char out[9] = "        ";
    int counts[4] = {};
    const int bases[4] = {0, 2, 4, 6};
    std::size_t fi = 0, ti = 0;
    while (fi < f.size() && ti < t.size()) {
        const char c = f[fi];
        const int k = c == 'C' ? 0 : c == 'Y' ? 1 : c == 'M' ? 2 : c == 'D' ? 3 : -1;
        if (k < 0) {
            ++fi;
            ++ti;
            continue;
        }
        if (counts[k] >= 2) {
            ++fi;
            ++ti;
            continue;
        }
        // Only the format advances here. In "12/3/99" the second D meets the slash, is skipped,
        // and the format's own slash then lines up with it.
        if (!IsDigit(t[ti])) {
            ++fi;
            continue;
        }
        out[bases[k] + counts[k]++] = t[ti];
        ++fi;
        ++ti;
    }
    // A short year is right-aligned, and a year without a century takes it
    // from the epoch.
    if (std::strcmp(out, "        ") != 0) {
        // Three year digits: "999" becomes "0999".
        if (out[2] != ' ' && out[3] == ' ') {
            out[3] = out[2];
            out[2] = out[1];
            out[1] = out[0];
            out[0] = '0';
        }
        // One or two year digits were stored as the century; move them to the year and clear the
        // century for the epoch step.
        if (out[2] == ' ' && out[3] == ' ') {
            if (out[1] == ' ') {
                out[3] = out[0];
                out[2] = out[0] == ' ' ? ' ' : '0';
            } else {
                out[2] = out[0];
                out[3] = out[1];
            }
            out[0] = out[1] = ' ';
        }
        if (out[0] == ' ' && out[1] == ' ') {
            const int yy = (out[2] == ' ' ? 0 : out[2] - '0') * 10 + (out[3] == ' ' ? 0 : out[3] - '0');
            // Picks the first year not before the epoch that ends in yy. With epoch 1950, 99 gives
            // 1999, while 05 gives 1905, which is too early, and so 2005. A missing year counts as
            // 00.
            int yr = yy + usEpoch / 100 * 100;
            if (yr < usEpoch) yr += 100;
            const int cc = (yr / 100) % 100;
            out[0] = char('0' + cc / 10);
            out[1] = char('0' + cc % 10);
        }
        for (int b : {4, 6}) {
            if (out[b] != ' ' && out[b + 1] == ' ') {
                out[b + 1] = out[b];
                out[b] = '0';
            }
        }
    }
    // The date stays eight digits even where the text gave none.
    for (char &c : out)
        if (c == ' ') c = '0';
    // Text without a digit ends as "00000000", which ConvDateTextToJulian accepts as no date.
    out[8] = 0;
    std::memcpy(pszOut, out, 9);
}

void ConvPackedDateToText(const std::uint8_t *p, char *pszOut)
{
    // High byte first: 15 bits of year, 4 of month, 5 of day. The bytes 0F D0 65 give "20240305".
    // The parts are not checked against the calendar.
    const unsigned v = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
    const unsigned y = (v >> 9) & 0x7FFF, m = (v >> 5) & 0x0F, d = v & 0x1F;
    char ac[32];
    std::snprintf(ac, sizeof ac, "%04u%02u%02u", y % 10000, m, d);
    std::memcpy(pszOut, ac, 8);
    pszOut[8] = 0;
}

// ---- times -----------------------------------------------------------------------------

std::uint32_t ConvTimeTextToMillis(const char *pszText, std::uint32_t ulLength)
{
    std::uint32_t i = 0;
    // Yields 0 past the length or for a null text, which ends every scan below without further
    // bounds checks.
    auto at = [&](std::uint32_t k) -> char { return k < ulLength && pszText ? pszText[k] : 0; };
    while (at(i) && !IsDigit(at(i))) ++i;
    if (!at(i)) return 0;
    auto isLetter = [](char c) { return c == 'A' || c == 'a' || c == 'P' || c == 'p'; };
    std::uint64_t v[4] = {};
    for (int g = 0; g < 4; ++g) {
        std::uint64_t n = 0;
        int digits = 0;
        while (IsDigit(at(i))) {
            // Digits after the ninth are passed over but not added, so a long run cannot overflow
            // n.
            if (digits < 9) n = n * 10 + std::uint64_t(at(i) - '0');
            ++digits;
            ++i;
        }
        v[g] = n;
        if (!at(i) || isLetter(at(i))) break;
        // The separator, and any blanks before an AM/PM mark.
        ++i;
        while (at(i) == ' ') ++i;
        if (!at(i) || isLetter(at(i))) break;
    }
    while (at(i) && !isLetter(at(i))) ++i;
    std::uint64_t h = v[0];
    // The mark counts only if another character follows it. "1:30 PM" gives hour 13 and 48600000
    // ms; "12:15 AM" gives hour 0 and 900000 ms.
    if (isLetter(at(i)) && at(i + 1)) {
        const char c = at(i);
        if ((c == 'P' || c == 'p') && h < 12) h += 12;
        else if ((c == 'A' || c == 'a') && h >= 12) h -= 12;
    }
    const std::uint64_t ms = ((h * 3600 + v[1] * 60 + v[2]) * 1000 + v[3]);
    return std::uint32_t(ms);
}

void ConvMillisToTimeText(std::uint32_t ulMillis, char *pszOut)
{
    const std::uint32_t s = ulMillis / 1000;
    // Times past one day wrap round. Hours 0 and 12 both show as 12, so bPm has to be taken before
    // the hour is reduced.
    std::uint32_t h = (s / 3600) % 24;
    const bool bPm = h >= 12;
    if (h == 0) h = 12;
    else if (h > 12) h -= 12;
    std::snprintf(pszOut, 12, "%02u:%02u:%02u %s", h, (s / 60) % 60, s % 60, bPm ? "PM" : "AM");
}

// ---- numbers ---------------------------------------------------------------------------

void ConvTextToDouble(const char *pszText, std::uint32_t ulLength, double *pdOut)
{
    *pdOut = 0;
    if (!pszText) return;
    if (ulLength > 127) ulLength = 127;
    std::uint32_t n = std::uint32_t(strnlen(pszText, ulLength));
    std::uint32_t i = 0;
    while (i < n && pszText[i] == ' ') ++i;
    const std::uint32_t left = n - i;
    // At most nine characters keep v exact and frac within kPow, so the division is the only
    // rounding: "-12.5" is read as -125 with frac 1. Reading stops at the first character that
    // does not fit.
    if (left < 10) {
        // Short texts are read exactly: digits as an integer, then scaled.
        bool bNeg = false;
        if (i < n && (pszText[i] == '-' || pszText[i] == '+')) bNeg = pszText[i++] == '-';
        std::int64_t v = 0;
        int frac = 0;
        bool bPoint = false;
        for (; i < n; ++i) {
            const char c = pszText[i];
            if (IsDigit(c)) {
                v = v * 10 + (c - '0');
                if (bPoint) ++frac;
            } else if (c == '.' && !bPoint) {
                bPoint = true;
            } else {
                break;
            }
        }
        double d = double(bNeg ? -v : v);
        static constexpr double kPow[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
        *pdOut = d / kPow[frac];
        return;
    }
    // The copy gives strtod a NUL at the length limit, which the caller's buffer need not have.
    const std::string s(pszText + i, left);
    *pdOut = std::strtod(s.c_str(), nullptr);
}

std::int32_t ConvTextToInt(const char *pszText, std::uint32_t ulLength)
{
    if (!pszText) return 0;
    if (ulLength > 127) ulLength = 127;
    const std::string s(pszText, strnlen(pszText, ulLength));
    return std::int32_t(std::strtol(s.c_str(), nullptr, 10));
}

// Writes no NUL. A positive width blanks leading zeros and puts the minus in the last blank: -42
// in width 5 is "  -42". A negative width keeps the zeros and shows no sign: width -5 gives
// "00042".
void ConvIntToDigits(std::int64_t llValue, char *pszOut, std::int32_t lWidth)
{
    const bool bKeepZeros = lWidth < 0;
    const std::int32_t w = bKeepZeros ? -lWidth : lWidth;
    if (w <= 0) return;
    // Negating as unsigned also gives the right magnitude for the smallest 64-bit value.
    std::uint64_t a = llValue < 0 ? 0 - std::uint64_t(llValue) : std::uint64_t(llValue);
    for (std::int32_t i = w - 1; i >= 0; --i) {
        pszOut[i] = char('0' + a % 10);
        a /= 10;
    }
    // Digits left over mean the value does not fit; both width forms then show stars.
    if (a != 0) {
        std::memset(pszOut, '*', std::size_t(w));
        return;
    }
    if (bKeepZeros) return;
    // Stops before the last column so that zero still shows one digit.
    std::int32_t i = 0;
    while (i < w - 1 && pszOut[i] == '0') pszOut[i++] = ' ';
    if (llValue < 0 && i > 0) pszOut[i - 1] = '-';
}

void ConvFormatNumber(double dValue, char *pszOut, std::int32_t w, std::int32_t n, int iMode)
{
    pszOut[0] = 0;
    if (w < 1 || w > 32 || n < 0 || n > 31 || n >= w) return;
    const std::size_t uw = std::size_t(w);
    // Columns before the point. With n = w - 1 there are none, and a lone "0" is dropped below, so
    // 0.25 in width 3 with 2 decimals is ".25".
    const std::int32_t ip = n == 0 ? w : w - n - 1;
    // Room for the longest double: 309 integer digits, the point and 31 decimals.
    char ac[400];
    std::snprintf(ac, sizeof ac, "%.*f", int(n), std::fabs(dValue));
    const std::string s = ac;
    const std::size_t dot = s.find('.');
    std::string ints = s.substr(0, dot);
    const std::string frac = dot == std::string::npos ? std::string() : s.substr(dot + 1);
    if (ip == 0 && ints == "0") ints.clear();
    // A negative value that rounds to zero gets no sign: -0.001 with 2 decimals is "0.00".
    const bool bNeg = dValue < 0 && s.find_first_of("123456789") != std::string::npos;
    bool bOverflow = std::int32_t(ints.size()) > ip;
    std::string buf;
    if (!bOverflow) {
        buf = std::string(std::size_t(ip) - ints.size(), ' ') + ints;
        if (n > 0) buf += "." + frac;
        if (bNeg) {
            if (std::int32_t(ints.size()) < ip) {
                buf[std::size_t(ip) - ints.size() - 1] = '-';
            } else {
                // No blank for the sign: the text moves right and loses its last character.
                buf.resize(std::min(buf.size(), uw - 1));
                buf.insert(buf.begin(), '-');
                // -12.5 in width 5 with 2 decimals fills the field as "12.50". The result is
                // "-12.5" as built, "*****" with stars and "00.00" with zeros.
                bOverflow = true;
            }
        }
    } else {
        // Too many integer digits: as built, the leading characters are kept, so 12345.6 in width
        // 5 with 1 decimal is "12345".
        buf = (bNeg ? "-" : "") + ints + (n > 0 ? "." + frac : std::string());
        if (buf.size() > uw) buf.resize(uw);
    }
    if (bOverflow && iMode == CONV_MODE_STARS) {
        buf.assign(uw, '*');
    } else if (bOverflow && iMode == CONV_MODE_ZEROS) {
        buf.assign(uw, '0');
        if (n > 0) buf[uw - std::size_t(n) - 1] = '.';
    }
    // Infinity and NaN print without decimals and can leave buf short, yet the copy below takes uw
    // bytes.
    if (buf.size() < uw) buf.append(uw - buf.size(), ' ');
    std::memcpy(pszOut, buf.data(), uw);
    pszOut[uw] = 0;
}

bool ConvIsBlank(const char *pszText)
{
    // A null or empty text counts as blank.
    for (; pszText && *pszText; ++pszText)
        if (*pszText != ' ') return false;
    return true;
}

// ---- key forms -----------------------------------------------------------------------------

void ConvDoubleToKey(double dValue, std::uint8_t *pucOut8)
{
    VukDoubleToKey(dValue, pucOut8);
}

void ConvMapChars(std::uint8_t *pucBuffer, std::uint32_t n)
{
    // Works in place, so map a buffer only once; a second pass would weigh the weights.
    const std::uint8_t *w = IntrnGetTables(true).pucWeights;
    for (std::uint32_t i = 0; i < n; ++i) pucBuffer[i] = w[pucBuffer[i]];
}

void ConvSwapIncrement32(std::uint32_t ulValue, std::uint8_t *pucOut4)
{
    // Adds 1, then stores the high byte first: 255 becomes 00 00 01 00. The largest value wraps to
    // 0.
    const std::uint32_t v = ulValue + 1;
    for (int i = 0; i < 4; ++i) pucOut4[i] = std::uint8_t(v >> (24 - 8 * i));
}

void ConvSwapIncrementPair(std::uint32_t ulDay, std::uint32_t ulMillis, std::uint8_t *pucOut8)
{
    // Only the milliseconds are incremented, not the day: day 1 at 0 ms becomes 00 00 00 01 00 00
    // 00 01. With the day first, keys sort by day and then by time.
    for (int i = 0; i < 4; ++i) pucOut8[i] = std::uint8_t(ulDay >> (24 - 8 * i));
    ConvSwapIncrement32(ulMillis, pucOut8 + 4);
}
