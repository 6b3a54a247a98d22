// Date, time and timestamp functions, built on the conversions; typed text
// is read in the connection's date format with its epoch.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_ops.h"

namespace {

// Copies the item's bytes into a string of their own, because the callers then write their result
// over the same item bytes. A negative length counts as empty.
std::string Text(EXP_CONTEXT *c, const VALUE_ITEM *p)
{
    return std::string(reinterpret_cast<const char *>(ExpData(c, p)), std::size_t(p->sLength > 0 ? p->sLength : 0));
}

// Room comes first, since growing can move the buffer and ExpData must then point into the new
// one. If it fails, the error is set and the item stays as it was. The work width is raised to 8
// when smaller but not lowered.
void SetJulian(EXP_CONTEXT *c, VALUE_ITEM *p, double d)
{
    if (ExpItemRoom(p, 8, c)) return;
    ExpPutDouble(c, p, d);
    p->usType = EXP_T_JULIAN;
    p->ucKind = 0;
    p->sLength = 8;
    p->sDecimals = 0;
    p->sDisplayWidth = 8;
    if (p->sWorkWidth < 8) p->sWorkWidth = 8;
}

void SetTime(EXP_CONTEXT *c, VALUE_ITEM *p, std::uint32_t ms)
{
    if (ExpItemRoom(p, 4, c)) return;
    std::memcpy(ExpData(c, p), &ms, 4);
    p->usType = EXP_T_TIME;
    p->ucKind = 0;
    p->sLength = 4;
    p->sDecimals = 0;
    if (p->sWorkWidth < 4) p->sWorkWidth = 4;
}

// The day number goes in the first four bytes and the milliseconds in the next four; ExpFnTstod
// and ExpEvaluate read them back in that order.
void SetStamp(EXP_CONTEXT *c, VALUE_ITEM *p, std::uint32_t day, std::uint32_t ms)
{
    if (ExpItemRoom(p, 8, c)) return;
    std::memcpy(ExpData(c, p), &day, 4);
    std::memcpy(ExpData(c, p) + 4, &ms, 4);
    p->usType = EXP_T_STAMP;
    p->ucKind = 0;
    p->sLength = 8;
    p->sDecimals = 0;
    if (p->sWorkWidth < 8) p->sWorkWidth = 8;
}

void SetChars(EXP_CONTEXT *c, VALUE_ITEM *p, const char *s, std::size_t n)
{
    if (ExpItemRoom(p, std::uint32_t(n + 1), c)) return;
    std::memcpy(ExpData(c, p), s, n);
    p->usType = EXP_T_CHAR;
    p->ucKind = 0;
    p->sLength = std::int16_t(n);
    // Unlike in the setters above, the work width may also shrink here, to the text length, so the
    // evaluator can reuse the bytes behind it.
    p->sWorkWidth = p->sLength;
    p->sDisplayWidth = p->sLength;
    p->sDecimals = 0;
}

// DTOS of an item into 8 characters; false with 4013 set for a day number
// that has no date text.
bool DateText(EXP_CONTEXT *c, VALUE_ITEM *p, char *out8)
{
    if (p->usType == EXP_T_JULIAN) {
        double d = ExpGetDouble(c, p);
        if (ConvJulianToDateText(out8, &d)) {
            ExpFail(c, 13);
            return false;
        }
        return true;
    }
    // Date text as stored: itself, or blanks when it is not a valid date.
    char t[9] = "        ";
    // Text shorter than eight bytes keeps trailing blanks from the initial fill; longer text is
    // cut at eight.
    std::memcpy(t, ExpData(c, p), p->sLength < 8 ? std::size_t(p->sLength) : 8);
    double d = 0;
    if (!ConvDateTextToJulian(t, &d)) std::memcpy(t, "        ", 8);
    std::memcpy(out8, t, 8);
    return true;
}

// Cuts n digits, starting at first, out of YYYYMMDD text: with 20240315, first 4 and n 2 pick 03,
// which gives month 3.
void DatePart(VALUE_ITEM *p, EXP_CONTEXT *c, int first, int n, std::int16_t width)
{
    char t[9] = {};
    if (!DateText(c, p, t)) return;
    double v = 0;
    ConvTextToDouble(t + first, std::uint32_t(n), &v);
    const bool bNull = p->ucNull;
    ExpSetDouble(c, p, v, 0);
    // ExpSetDouble has just derived a width from the value, so the fixed width must be set after
    // it.
    p->sDisplayWidth = width;
    p->ucNull = bNull;
}

void LocalNow(std::tm *t)
{
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, t);
}

// The local clock time as hh:mm:ss (24-hour clock).
std::string ClockText()
{
    std::tm t{};
    LocalNow(&t);
    char ac[16];
    std::snprintf(ac, sizeof ac, "%.2d:%.2d:%.2d", t.tm_hour, t.tm_min, t.tm_sec);
    return ac;
}

double TodayJulian()
{
    std::tm t{};
    LocalNow(&t);
    char ac[9] = {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
    ConvIntToDigits(t.tm_year + 1900, ac, -4);
    ConvIntToDigits(t.tm_mon + 1, ac + 4, -2);
    ConvIntToDigits(t.tm_mday, ac + 6, -2);
    double d = 0;
    ConvDateTextToJulian(ac, &d);
    return d;
}

} // namespace

void ExpFnCtod(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string s = Text(c, p);
    SetJulian(c, p, ExpTextToJulian(c, s.c_str(), std::uint32_t(s.size())));
}

void ExpFnCtot(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string s = Text(c, p);
    SetTime(c, p, ConvTimeTextToMillis(s.c_str(), std::uint32_t(s.size())));
}

void ExpFnCtots(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string s = Text(c, p);
    std::uint32_t day = 0, ms = 0;
    ExpTextToStamp(c, s.c_str(), std::uint32_t(s.size()), &day, &ms);
    SetStamp(c, p, day, ms);
}

void ExpFnDtos(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    char t[9] = {};
    if (!DateText(c, p, t)) return;
    SetChars(c, p, t, 8);
}

void ExpFnDtoc(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    char t[9] = {}, f[11] = {};
    if (!DateText(c, p, t)) return;
    ConvFormatDate(t, f, c->pszDateFormat);
    SetChars(c, p, f, std::strlen(f));
}

void ExpFnTstod(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // The day is copied out first, because SetJulian writes its double over these bytes. The time
    // half is dropped.
    std::uint32_t day = 0;
    std::memcpy(&day, ExpData(c, p), 4);
    SetJulian(c, p, double(day));
}

void ExpFnDate(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    p->ucNull = 0;
    SetJulian(c, p, TodayJulian());
}

void ExpFnDay(VALUE_ITEM *p, EXP_CONTEXT *c) { DatePart(p, c, 6, 2, 3); }
void ExpFnMonth(VALUE_ITEM *p, EXP_CONTEXT *c) { DatePart(p, c, 4, 2, 3); }
void ExpFnYear(VALUE_ITEM *p, EXP_CONTEXT *c) { DatePart(p, c, 0, 4, 5); }

void ExpFnNow(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // The time passes through hh:mm:ss text, so the stamp holds whole seconds.
    const std::string t = ClockText();
    p->ucNull = 0;
    SetStamp(c, p, std::uint32_t(TodayJulian()), ConvTimeTextToMillis(t.c_str(), std::uint32_t(t.size())));
}

void ExpFnTime(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string t = ClockText();
    p->ucNull = 0;
    SetChars(c, p, t.c_str(), t.size());
}

void ExpFnStod(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    // At most eight bytes are read and short text is padded with blanks; text that is no valid
    // date yields day 0 rather than an error.
    char t[9] = "        ";
    std::memcpy(t, ExpData(c, p), p->sLength < 8 ? std::size_t(p->sLength > 0 ? p->sLength : 0) : 8);
    double d = 0;
    if (!ConvDateTextToJulian(t, &d)) d = 0;
    SetJulian(c, p, d);
}

void ExpFnStots(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    const std::string s = Text(c, p);
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    // For "20240315 10:30:00" i is 0 and e becomes 8: the first eight characters are the date, and
    // the rest, with its leading blank, goes to the time conversion.
    std::size_t e = i;
    while (e < s.size() && s[e] != ' ') ++e;
    const std::string date = s.substr(i, e - i);
    double d = 0;
    if (!ConvDateTextToJulian(date.c_str(), &d)) d = 0;
    const std::string rest = s.substr(e);
    SetStamp(c, p, std::uint32_t(d), ConvTimeTextToMillis(rest.c_str(), std::uint32_t(rest.size())));
}
