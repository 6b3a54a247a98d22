// Writing fields of the table object's record buffer: each setter turns its
// value into the field's stored form and writes it; the server sees the
// change when the record is written back. A caller's write (bUser) checks
// the column's rights, prepares the record for its change (implicit lock,
// old keys) and keeps the field's old bytes so that a failed field
// constraint puts them back; scratch buffers are written without those.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_convert.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_utility.h"
#include "expr/exp_convert.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"
#include "runtime/util.h"

namespace {

// This is 24 x 60 x 60 x 1000. SetMilliseconds treats it as an exclusive limit, so 86399999 is the
// last time of day that can be stored.
constexpr std::uint32_t kMillisPerDay = 86400000;

// These types keep a new value in the column object until write-back, so SetFieldRaw refuses them
// and SetEmpty has to drop that waiting value as well as clear the field's bytes.
bool IsMemoLike(std::uint16_t t)
{
    return t == VUK_FT_MEMO || t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

// BeginNumber lets only these types through. The default branch of the number setters relies on
// that: once the binary types have their own cases, only the text-stored numeric type is left. A
// type added here without a case in each setter would be written as decimal text.
bool IsNumberField(std::uint16_t t)
{
    return t == VUK_FT_NUMERIC || t == VUK_FT_DOUBLE || t == VUK_FT_INTEGER || t == VUK_FT_SHORTINT ||
           t == VUK_FT_AUTOINC || t == VUK_FT_CURDOUBLE || t == VUK_FT_MONEY;
}

// memcpy is used because a field can start at any offset in the record, where a direct store
// through a double pointer might be misaligned.
void PutF64(std::uint8_t *p, double d) { std::memcpy(p, &d, 8); }
void PutI64(std::uint8_t *p, std::int64_t v) { std::memcpy(p, &v, 8); }

// A decimal text right-aligned in w characters after blanks.
void RightAligned(std::uint8_t *p, std::uint32_t w, const std::string &s)
{
    // The text must not be longer than w, because w - s.size() is unsigned and would wrap. Each
    // caller checks the width before coming here.
    std::memset(p, ' ', w);
    std::memcpy(p + (w - s.size()), s.data(), s.size());
}

// CCYYMMDD parsed by the connection's date format (CC, YY, MM, DD parts,
// two-digit years placed by the epoch); an eight-digit text is taken as it
// is. Blanks or nothing: the empty date.
std::uint32_t ParseDate(const char *p, std::uint32_t n, const char *pszFormat, std::uint16_t usEpoch, int *py, int *pm,
                        int *pd, bool *pbEmpty)
{
    // The text need not be terminated, so it is copied by length. Trailing blanks and NUL bytes
    // are then dropped, which lets a padded buffer match the format's length exactly.
    std::string s(p, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    std::size_t b = s.find_first_not_of(' ');
    *pbEmpty = b == std::string::npos;
    *py = *pm = *pd = 0;
    if (*pbEmpty) return 0;
    s = s.substr(b);
    // Reads exactly k digits at a position. A short text or a non-digit returns false and leaves
    // *pv as it was; the bounds test comes first, so callers may ask for positions past the end.
    auto digits = [&](std::size_t at, std::size_t k, int *pv) {
        if (at + k > s.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (s[at + i] < '0' || s[at + i] > '9') return false;
            v = v * 10 + (s[at + i] - '0');
        }
        *pv = v;
        return true;
    };
    bool bOk = true;
    std::size_t at = 0;
    int cc = -1, yy = -1;
    // The format drives the walk through the text. CCYY has to be tried before CC, or the shorter
    // match would take it. Any other format character skips one text character without comparing
    // it, so 03-15-2024 passes under MM/DD/CCYY.
    for (const char *f = pszFormat; *f && bOk;) {
        if (std::strncmp(f, "CCYY", 4) == 0) {
            bOk = digits(at, 4, py);
            // yy stays -1 here, so the century step below is skipped and the four digits stand as
            // the year.
            at += 4, f += 4, cc = 0;
        } else if (std::strncmp(f, "YY", 2) == 0) {
            bOk = digits(at, 2, &yy);
            at += 2, f += 2;
        } else if (std::strncmp(f, "CC", 2) == 0) {
            bOk = digits(at, 2, &cc);
            at += 2, f += 2;
        } else if (std::strncmp(f, "MM", 2) == 0) {
            bOk = digits(at, 2, pm);
            at += 2, f += 2;
        } else if (std::strncmp(f, "DD", 2) == 0) {
            bOk = digits(at, 2, pd);
            at += 2, f += 2;
        } else {
            ++at, ++f;
        }
    }
    // The format must use up the whole text. Otherwise the result is dropped and the eight-digit
    // form is tried, which overwrites all three parts, including any already filled by a partial
    // match.
    if (bOk && at == s.size()) {
        if (yy >= 0) {
            // With separate CC and YY parts, 20 and 24 give 2024. A century of 0 counts as not
            // given and goes to the epoch rule.
            if (cc > 0) *py = cc * 100 + yy;
            else {
                // The year is put into the first hundred years that start at the epoch. With epoch
                // 1950, 50 gives 1950, while 49 gives 1949, which lies before the epoch and moves
                // to 2049.
                const int iCentury = usEpoch / 100 * 100;
                *py = iCentury + yy;
                if (*py < usEpoch) *py += 100;
            }
        }
        if (*py == 0 && *pm == 0 && *pd == 0) *pbEmpty = true;
        return 0;
    }
    // Under MM/DD/CCYY the text 20240315 fails the walk above, because too few digits are left for
    // the year, and is read here as 2024, 03, 15.
    if (digits(0, 4, py) && digits(4, 2, pm) && digits(6, 2, pd) && s.size() == 8) {
        if (*py == 0 && *pm == 0 && *pd == 0) *pbEmpty = true;
        return 0;
    }
    return JexSetLastError(VUK_ERR_DATE, "Date won't convert to julian.");
}

// Expects a month from 1 to 12. Month 0 would pass the first test and be treated as a 31-day
// month, so SetDateText deals with it before calling.
std::uint32_t CheckDay(int y, int m, int d)
{
    if (m > 12 || m < 0) return JexSetLastError(5080, nullptr);
    // Century years are leap years only when divisible by 400: 2000 has a 29 February, 1900 does
    // not.
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m == 2) {
        if (bLeap && (d < 1 || d > 29)) return JexSetLastError(5079, "Must be from 1 to 29.");
        if (!bLeap && (d < 1 || d > 28)) return JexSetLastError(5079, "Must be from 1 to 28.");
    } else if (m == 4 || m == 6 || m == 9 || m == 11) {
        if (d < 1 || d > 30) return JexSetLastError(5079, "Must be from 1 to  30.");
    } else if (d < 1 || d > 31) {
        return JexSetLastError(5079, "Must be from 1 to 31 .");
    }
    return 0;
}

} // namespace

// ---- the common steps -----------------------------------------------------------------------

std::uint32_t CTABLE::CheckColumnRights(std::uint16_t usField)
{
    const CCOLUMN &c = *columns[usField];
    // An appended record needs the column's insert bit (4), an existing one its update bit (2).
    // The update bit is looked at only when the table's own rights include 2; without that, this
    // function raises no column error.
    if (bAppended) {
        if (!(c.ucRights & 4)) return JexSetLastError(5171, "Insert permission not granted on the column.");
    } else if ((ucRights & 2) && !(c.ucRights & 2)) {
        return JexSetLastError(5171, "Update permission not granted on the column.");
    }
    return 0;
}

namespace {

// The caller's write: rights, preparation and the saved old bytes.
std::uint32_t Prologue(CTABLE &t, std::uint16_t usField, bool bUser)
{
    if (!bUser) return 0;
    // The order matters. Rights come first so that a refused column does not prepare the record,
    // and the old bytes are saved last but still before the setter touches the buffer, since
    // CheckFieldConstraints needs them to undo the write.
    if (std::uint32_t e = t.CheckColumnRights(usField)) return e;
    if (std::uint32_t e = t.PrepareUpdate(true)) return e;
    return t.SaveFieldValue(usField);
}

std::uint32_t FieldOf(CTABLE &t, std::uint16_t usField, CCOLUMN **pp)
{
    // Field numbers start at 0, so usFieldCount itself is already out of range. *pp is set only on
    // success.
    if (usField >= t.usFieldCount) return JexSetLastError(5030, nullptr);
    *pp = t.columns[usField];
    return 0;
}

bool AutoIncLocked(const CTABLE &t, const CCOLUMN &c, bool bUser)
{
    // The lock holds only for a caller's write on a connection with enforcement switched on.
    // Scratch writes and tables without a connection may set the counter field.
    return bUser && c.usFieldType == VUK_FT_AUTOINC && t.pConnection && t.pConnection->ucAutoIncEnforcement;
}

// The checks every number setter makes before it writes.
std::uint32_t BeginNumber(CTABLE &t, std::uint16_t usField, bool bUser, CCOLUMN **pp)
{
    if (std::uint32_t e = FieldOf(t, usField, pp)) return e;
    if (!IsNumberField((*pp)->usFieldType)) return JexSetLastError(5066, nullptr);
    // Type and autoincrement refusals come before Prologue, so they leave the record unprepared. A
    // value refused later, in a setter's own switch, returns with the field's bytes unchanged but
    // after the preparation has run.
    if (AutoIncLocked(t, **pp, bUser)) return JexSetLastError(5066, "AutoIncrement fields are read only.");
    return Prologue(t, usField, bUser);
}

} // namespace

// ---- text in any type -----------------------------------------------------------------------

std::uint32_t CTABLE::SetField(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    // The column's type picks the setter, and that setter does the rights check, preparation and
    // constraint check. This function only converts the text where the target setter takes a
    // number.
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    switch (c->usFieldType) {
    // Only the first character decides a logical value, hence the length of 1: "Yes" and "Y" store
    // the same.
    case VUK_FT_LOGICAL: return SetString(usField, p, 1, bUser);
    case VUK_FT_NUMERIC: return SetNumericText(usField, p, n, bUser);
    case VUK_FT_DATE:
    case VUK_FT_SHORTDATE: return SetDateText(usField, p, n, bUser);
    case VUK_FT_CHARACTER:
    case VUK_FT_VARCHAR:
    case VUK_FT_CICHARACTER: return SetString(usField, p, n, bUser);
    case VUK_FT_MEMO:
        // A memo value waits in the column and not in the record buffer, so a scratch buffer has
        // no place to put it.
        if (!bUser) return JexSetLastError(5070, "Cannot set a memo field in a logical record buffer.");
        return SetString(usField, p, n, bUser);
    case VUK_FT_BINARY:
    case VUK_FT_IMAGE:
    case VUK_FT_GENERAL:
    case VUK_FT_PICTURE:
        if (!bUser) return JexSetLastError(5070, "Cannot set a image/binary field in a logical record buffer.");
        return SetBinary(usField, c->usFieldType, n, 0, reinterpret_cast<const std::uint8_t *>(p), n);
    case VUK_FT_DOUBLE:
    case VUK_FT_INTEGER:
    case VUK_FT_SHORTINT:
    case VUK_FT_AUTOINC:
    case VUK_FT_CURDOUBLE: {
        if (AutoIncLocked(*this, *c, bUser)) return JexSetLastError(5066, "AutoIncrement fields are read only.");
        // The copy gives strtod and strtol a terminated text and caps it at 32 characters. A null
        // pointer becomes an empty text, which both convert to 0.
        const std::string s(p ? p : "", p ? std::min<std::uint32_t>(n, 32) : 0);
        if (c->usFieldType == VUK_FT_DOUBLE || c->usFieldType == VUK_FT_CURDOUBLE)
            return SetDouble(usField, std::strtod(s.c_str(), nullptr), bUser);
        // strtol stops at the first character that is no digit, so "12.7" stores 12 without
        // rounding.
        return SetLong(usField, std::int32_t(std::strtol(s.c_str(), nullptr, 10)), bUser);
    }
    case VUK_FT_TIME: return SetTimeText(usField, p, n, bUser);
    case VUK_FT_TIMESTAMP: return SetTimestampText(usField, p, n, bUser);
    case VUK_FT_RAW: {
        if (std::uint32_t e = SetFieldRaw(usField, reinterpret_cast<const std::uint8_t *>(p), n, bUser)) return e;
        // SetFieldRaw does not fill the tail of a raw field, so the rest is zeroed here. Three
        // bytes written to a ten-byte field clear the other seven.
        if (n < c->usLength) std::memset(pucRecord + c->usOffset + n, 0, c->usLength - n);
        return 0;
    }
    case VUK_FT_MONEY: {
        // m counts ten-thousandths, the scale of the money field; SetLongLong reaches the same
        // scale by multiplying whole numbers by 10000.
        std::int64_t m = 0;
        const std::uint32_t e = UtilTextToMoney(p ? p : "", p ? n : 0, true, &m);
        if (e == 5070) return JexSetLastError(5070, "The specified value is not a valid numeric expression.");
        if (e == 5179) return JexSetLastError(5179, "The value is out of the range of the money field type.");
        if (e) return JexSetLastError(e, nullptr);
        return SetMoney(usField, m, bUser);
    }
    default: return JexSetLastError(5070, nullptr);
    }
}

std::uint32_t CTABLE::SetString(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *pc = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &pc)) return e;
    CCOLUMN &c = *pc;
    const std::uint16_t t = c.usFieldType;
    if (!(t == VUK_FT_LOGICAL || t == VUK_FT_CHARACTER || t == VUK_FT_MEMO || t == VUK_FT_VARCHAR ||
          t == VUK_FT_CICHARACTER))
        return JexSetLastError(5066, nullptr);
    std::uint8_t *f = pucRecord + c.usOffset;
    if (t == VUK_FT_LOGICAL) {
        // A null or empty text becomes character 0, which is in neither list below and so returns
        // 5070. This happens before Prologue, so an invalid value does not prepare the record. A
        // blank counts as false.
        const char ch = p && n ? p[0] : 0;
        bool bTrue;
        if (ch == ' ' || ch == '0' || ch == 'F' || ch == 'N' || ch == 'f' || ch == 'n') bTrue = false;
        else if (ch == '1' || ch == 'T' || ch == 'Y' || ch == 't' || ch == 'y') bTrue = true;
        else return JexSetLastError(5070, "Not a valid logical value.");
        if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
        f[0] = bTrue ? 'T' : 'F';
        return CheckFieldConstraints(usField, true);
    }
    if (!p) n = 0;
    if (t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER) {
        if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
        const bool bLong = n > c.usLength;
        const std::uint32_t k = bLong ? c.usLength : n;
        // The whole field is blanked first, so a short value ends up padded and nothing of the old
        // one shows behind it.
        std::memset(f, ' ', c.usLength);
        if (k) std::memcpy(f, p, k);
        // The conversion runs on the bytes already in the record, so the caller's text stays
        // unchanged.
        if (ucCharType == 2 && k) plat::CharToOemBuff(reinterpret_cast<char *>(f), reinterpret_cast<char *>(f), k);
        // The part that fits is already stored when this error returns: twelve characters for a
        // ten-character field leave the first ten in the record. The field constraint is not
        // checked in that case.
        if (bLong) return JexSetLastError(5071, "Character value too long.");
        return CheckFieldConstraints(usField, true);
    }
    if (t == VUK_FT_VARCHAR) {
        // The limit also keeps the length within the 16 bits that WriteVarChar stores it in.
        if (n > 64000) return JexSetLastError(5003, "VarChar fields cannot contain data longer than 64000 bytes.");
        if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
        std::string v(p ? p : "", n);
        if (ucCharType == 2 && n) plat::CharToOemBuff(v.data(), v.data(), n);
        // A scratch write is cut to what the field itself holds, so WriteVarChar never takes its
        // memo file branch for it. A field length of 12 leaves 10 characters.
        if (!bUser && n > std::uint32_t(c.usLength - 2)) v.resize(c.usLength - 2);
        if (std::uint32_t e = WriteVarChar(usField, v.data(), std::uint32_t(v.size()))) return e;
        return CheckFieldConstraints(usField, true);
    }
    // Memo texts wait in the column until the record is written back.
    if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
    if (n == 0) {
        // SetEmpty makes the same test, but only after it has dropped the waiting value. Testing
        // here first keeps that value when the empty text is refused.
        if (usTableType == VUK_TABLE_JXB && c.ucNotNull && bUser) return c.ReportConstraintViolation(5147);
        c.ucModified = 0;
        c.ForgetValue();
        return SetEmpty(usField, true);
    }
    // Longer texts are cut to 0x7FFFFFF8 bytes and still stored; the error follows only after the
    // value and its marks are in place.
    const bool bOverflow = n >= 0x7FFFFFF9u;
    if (bOverflow) n = 0x7FFFFFF8u;
    if (c.ReserveValue(n, false, usTableType)) return JexSetLastError(5001, nullptr);
    std::memcpy(c.pucValue, p, n);
    if (ucCharType == 2) plat::CharToOemBuff(reinterpret_cast<char *>(c.pucValue), reinterpret_cast<char *>(c.pucValue), n);
    c.usDataType = VUK_FT_MEMO;
    // This branch puts no text into pucRecord. The mark on the column and bMemoModified on the
    // table are what show that a value is waiting.
    c.ucModified = 1;
    bMemoModified = true;
    if (InTransaction()) bTouchedInTransaction = true;
    if (bOverflow) return JexSetLastError(5071, "Memo field overflow.");
    return CheckFieldConstraints(usField, true);
}

// The field's last two bytes hold the full length. Up to L - 2 bytes lie in the field itself; a
// longer value keeps its first L - 6 there, followed by a four-byte block number. With L = 20 and
// n = 50, 14 bytes stay, 36 go out, the block number sits at offset 14 and the length at 18.
std::uint32_t CTABLE::WriteVarChar(std::uint16_t usField, const char *p, std::uint32_t n)
{
    CCOLUMN &c = *columns[usField];
    if (usTableType == VUK_TABLE_JXB && c.ucNotNull && n == 0) return c.ReportConstraintViolation(5147);
    const std::uint32_t L = c.usLength;
    std::uint8_t *f = pucRecord + c.usOffset;
    if (n > L - 2) {
        // The field holds the value's start, the rest goes to the memo file.
        const std::uint16_t usOld = plat::GetU16(f + L - 2);
        // An empty field of blanks would read as length 0x2020, which is 8224, and look like an
        // overflowed value. Without this test, blanks would be taken for a block number.
        const bool bBlank = f[L - 1] == ' ' && f[L - 2] == ' ';
        // Only an old value longer than L - 2 has a block number in the field. It is handed on in
        // ulBlock; 0 says there is none.
        std::uint32_t ulBlock = (!bBlank && usOld > L - 2) ? plat::GetU32(f + L - 6) : 0;
        // The memo part is written first, so a failure here returns with the field still holding
        // its old start, block number and length.
        if (std::uint32_t e = vqWriteVarChar(c, reinterpret_cast<const std::uint8_t *>(p) + (L - 6),
                                             std::uint16_t(n - (L - 6)), &ulBlock))
            return e;
        std::memcpy(f, p, L - 6);
        plat::PutU32(f + L - 6, ulBlock);
    } else {
        std::memset(f, ' ', L - 2);
        if (n) std::memcpy(f, p, n);
    }
    // The length covers the whole value, not just the part in the field; comparing it with L - 2
    // is how an overflowed value is recognized.
    plat::PutU16(f + L - 2, std::uint16_t(n));
    return 0;
}

std::uint32_t CTABLE::SetNumericText(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *pc = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &pc)) return e;
    const std::uint32_t W = pc->usLength, D = pc->usDecimals;
    // Decimals need a column for the point too, so D + 1 may not exceed W. This also keeps W - D -
    // 1 below from wrapping.
    if (W > 32 || (D > 0 && D + 1 > W)) return JexSetInternalError(5003, __FILE__, __LINE__);
    if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
    std::string s(p ? p : "", p ? n : 0);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    std::size_t i = s.find_first_not_of(' ');
    // A blank or null text is not an error: with no digits it stores zero, which for W = 8 and D =
    // 2 is "0.00" after four blanks.
    if (i == std::string::npos) i = s.size();
    bool bNegative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) bNegative = s[i++] == '-';
    while (i < s.size() && s[i] == '0') ++i;
    // For W = 8 and D = 2 this gives five places before the point. The sign has to fit in them as
    // well, which is tested after rounding.
    const std::uint32_t ulIntMax = D > 0 ? W - D - 1 : W;
    std::string digits;
    for (; i < s.size() && s[i] != '.'; ++i) {
        if (s[i] < '0' || s[i] > '9') return JexSetLastError(5070, "Expected a numeric value.");
        digits += s[i];
    }
    if (digits.size() > ulIntMax) return JexSetLastError(5003, nullptr);
    std::size_t ulInt = digits.size();
    std::string frac;
    char cDropped = 0;
    if (i < s.size()) {
        for (++i; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return JexSetLastError(5070, "Expected a numeric value.");
            // Just the first digit beyond the field's decimals is kept, since it alone decides the
            // rounding. Later ones are still checked for being digits.
            if (frac.size() < D) frac += s[i];
            else if (!cDropped) cDropped = s[i];
        }
    }
    frac.resize(D, '0');
    std::string all = digits + frac;
    // Rounding works on the digits as text, half away from zero. With D = 2, 9.996 has the digits
    // 999 and drops a 6: the nines turn to 000, a 1 goes in front and the integer part grows to
    // two places, giving 10.00.
    if (cDropped > '4') {
        std::size_t k = all.size();
        while (k > 0 && all[k - 1] == '9') all[--k] = '0';
        if (k > 0) ++all[k - 1];
        else {
            all.insert(all.begin(), '1');
            ++ulInt;
        }
    }
    // A value that rounds to nothing loses its sign, so -0.004 with two decimals is stored as
    // 0.00.
    if (bNegative && all.find_first_not_of('0') == std::string::npos) bNegative = false;
    std::string out = bNegative ? "-" : "";
    // The width is tested again because the sign or a rounding carry may need one more place: with
    // five places 99999 fits, but -99999 does not.
    if (out.size() + ulInt > ulIntMax) return JexSetLastError(5003, nullptr);
    // The zero before the point is written only if there is room. With two decimals, 0.5 becomes
    // "0.50" in a width of 4 but ".50" in a width of 3.
    if (ulInt == 0 && out.size() < ulIntMax) out += '0';
    out += all.substr(0, ulInt);
    if (D > 0) out += "." + all.substr(ulInt);
    RightAligned(pucRecord + pc->usOffset, W, out);
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetLogical(std::uint16_t usField, bool bValue, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (c->usFieldType != VUK_FT_LOGICAL) return JexSetLastError(5066, nullptr);
    // This path checks no field constraint afterwards, so there is nothing to put back and the old
    // bytes are not saved as Prologue would do.
    if (bUser) {
        if (std::uint32_t e = CheckColumnRights(usField)) return e;
        if (std::uint32_t e = PrepareUpdate(true)) return e;
    }
    pucRecord[c->usOffset] = bValue ? 'T' : 'F';
    return 0;
}

// ---- numbers --------------------------------------------------------------------------------

namespace {

// The numeric-field text of an integer: it must fit the width, or the
// integer places when the field has decimals.
std::uint32_t IntegerText(const CCOLUMN &c, std::int64_t v, std::string *out)
{
    std::string s = std::to_string(v);
    const std::uint32_t W = c.usLength, D = c.usDecimals;
    // The minus sign takes a place too: with W = 8 and D = 2, -1234 fits the five places and
    // becomes "-1234.00", while -12345 is refused.
    if (s.size() > (D > 0 ? W - D - 1 : W)) return JexSetLastError(5003, nullptr);
    if (D > 0) s += "." + std::string(D, '0');
    *out = s;
    return 0;
}

} // namespace

std::uint32_t CTABLE::SetLongLong(std::uint16_t usField, std::int64_t v, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = BeginNumber(*this, usField, bUser, &c)) return e;
    std::uint8_t *f = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: PutF64(f, double(v)); break;
    case VUK_FT_INTEGER:
    case VUK_FT_AUTOINC: plat::PutU32(f, std::uint32_t(v)); break;
    case VUK_FT_SHORTINT: plat::PutU16(f, std::uint16_t(v)); break;
    case VUK_FT_MONEY: {
        std::int64_t m = 0;
        // The largest whole amount that fits is 922337203685477. The overflow test returns before
        // the field is touched.
        if (__builtin_mul_overflow(v, std::int64_t(10000), &m)) return JexSetLastError(5179, nullptr);
        PutI64(f, m);
        break;
    }
    default: {
        std::string s;
        if (std::uint32_t e = IntegerText(*c, v, &s)) return e;
        RightAligned(f, c->usLength, s);
        break;
    }
    }
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetLong(std::uint16_t usField, std::int32_t v, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    // 32-bit values fit money (x 10000 in 64 bits) and every other form as
    // the 64-bit setter writes them.
    return SetLongLong(usField, v, bUser);
}

std::uint32_t CTABLE::SetShort(std::uint16_t usField, std::int16_t s, bool bUser)
{
    return SetLong(usField, std::int32_t(s), bUser);
}

std::uint32_t CTABLE::SetDouble(std::uint16_t usField, double d, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = BeginNumber(*this, usField, bUser, &c)) return e;
    std::uint8_t *f = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: PutF64(f, d); break;
    case VUK_FT_INTEGER:
    case VUK_FT_AUTOINC:
        // The lowest 32-bit value is the empty integer of a JXB table.
        if (!(d <= 2147483647.0 && d >= -2147483647.0)) return JexSetLastError(5003, nullptr);
        plat::PutU32(f, std::uint32_t(std::int32_t(std::trunc(d))));
        break;
    case VUK_FT_SHORTINT:
        // The negated form also refuses NaN, for which both comparisons are false. The range is
        // tested before truncation, so 32767.5 fails, and -32768 is left out because SetEmpty uses
        // that pattern for an empty short integer in a JXB table.
        if (!(d <= 32767.0 && d >= -32767.0)) return JexSetLastError(5003, nullptr);
        plat::PutU16(f, std::uint16_t(std::int16_t(std::trunc(d))));
        break;
    case VUK_FT_MONEY: {
        std::int64_t m = 0;
        if (UtilDoubleToMoney(d, &m)) return JexSetLastError(5003, nullptr);
        PutI64(f, m);
        break;
    }
    default: {
        // Infinity and NaN would otherwise be printed as words and could fit the field's width.
        if (!std::isfinite(d)) return JexSetLastError(5003, nullptr);
        // The largest finite double has 309 digits before the point, so there is room for it with
        // sign, point and the decimals.
        char ac[400];
        // This rounds the binary value, not the digits someone typed: 1.005 lies slightly below
        // its decimal form and gives 1.00 with two decimals, where SetNumericText gives 1.01 for
        // the same text.
        std::snprintf(ac, sizeof ac, "%.*f", int(c->usDecimals), d);
        std::string s(ac);
        if (s.size() > c->usLength) return JexSetLastError(5003, nullptr);
        RightAligned(f, c->usLength, s);
        break;
    }
    }
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetMoney(std::uint16_t usField, std::int64_t m, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = BeginNumber(*this, usField, bUser, &c)) return e;
    std::uint8_t *f = pucRecord + c->usOffset;
    switch (c->usFieldType) {
    case VUK_FT_DOUBLE:
    case VUK_FT_CURDOUBLE: {
        double d = 0;
        if (std::uint32_t e = UtilMoneyToDouble(m, &d)) return JexSetLastError(e, nullptr);
        PutF64(f, d);
        break;
    }
    case VUK_FT_INTEGER:
    case VUK_FT_AUTOINC: plat::PutU32(f, std::uint32_t(UtilMoneyToInt64(m))); break;
    case VUK_FT_SHORTINT: plat::PutU16(f, std::uint16_t(UtilMoneyToInt64(m))); break;
    case VUK_FT_MONEY: PutI64(f, m); break;
    default: {
        char ac[34] = {};
        std::uint32_t ulSize = sizeof ac;
        if (UtilMoneyToText(m, ac, &ulSize)) return JexSetLastError(5005, "Internal VUK buffer not large enough.");
        std::string s(ac);
        const std::uint32_t D = c->usDecimals;
        // This relies on the text ending in a point and four decimals. More decimals are filled
        // with zeros; fewer are cut off, not rounded, and with none the point goes too. 12.3456
        // becomes 12.345600 for D = 6, 12.34 for D = 2 and 12 for D = 0.
        if (D > 4) s += std::string(D - 4, '0');
        else if (D < 4) s.resize(s.size() - (4 - D) - (D == 0 ? 1 : 0));
        // Cutting all decimals from an amount written without a leading zero can leave nothing or
        // a lone minus sign; both are stored as 0.
        if (s.empty() || s == "-") s = "0";
        if (s.size() > c->usLength) return JexSetLastError(5003, nullptr);
        RightAligned(f, c->usLength, s);
        break;
    }
    }
    return CheckFieldConstraints(usField, true);
}

// ---- dates and times ------------------------------------------------------------------------

namespace {

// Stores a checked date (y 0 = empty) in the field's form.
void StoreDate(CTABLE &t, const CCOLUMN &c, int y, int m, int d)
{
    std::uint8_t *f = t.pucRecord + c.usOffset;
    // All three parts have to be 0, which is what both callers pass for an empty date. The text
    // and julian forms are worked out first, then the one the field uses is written.
    const bool bEmpty = y == 0 && m == 0 && d == 0;
    char ac[16];
    std::snprintf(ac, sizeof ac, "%04d%02d%02d", y % 10000, m % 100, d % 100);
    double dj = 0;
    if (!bEmpty) VukDateTextToJulian(ac, &dj);
    if (c.usFieldType == VUK_FT_SHORTDATE) {
        if (bEmpty) std::memset(f, 0, 3);
        else VukPackDate3(f, std::uint16_t(y), std::uint16_t(m), std::uint16_t(d));
    } else if (t.usTableType == VUK_TABLE_JXB || c.usFieldType == VUK_FT_TIMESTAMP) {
        // A timestamp keeps its date as a four-byte day number whatever the table type, and
        // SetMilliseconds fills the four bytes after it. A plain date field has this form only in
        // a JXB table; elsewhere it is eight characters of text.
        plat::PutU32(f, bEmpty ? 0 : std::uint32_t(dj));
    } else if (bEmpty) {
        std::memset(f, ' ', 8);
    } else {
        std::memcpy(f, ac, 8);
    }
}

// Timestamps belong here because SetTimestampText stores their date half through SetDateText.
bool IsDateField(std::uint16_t t) { return t == VUK_FT_DATE || t == VUK_FT_SHORTDATE || t == VUK_FT_TIMESTAMP; }

} // namespace

std::uint32_t CTABLE::SetDateText(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (!IsDateField(c->usFieldType)) return JexSetLastError(5066, "Expected date field.");
    if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
    int y = 0, m = 0, d = 0;
    bool bEmpty = false;
    CTASK *task = VukGetTaskObject();
    // Without a task object, two-digit years fall in 1900 to 1999.
    if (std::uint32_t e = ParseDate(p ? p : "", p ? n : 0, pConnection->GetDateFormatText(), task ? task->usEpoch : 1900,
                                    &y, &m, &d, &bEmpty))
        return e;
    if (m > 12) return JexSetLastError(5080, nullptr);
    if (m == 0 || bEmpty) {
        // Month 0 is accepted only as part of an empty date. 00/15/2024 has a day and a year, so
        // it is an error and not an empty value.
        if (!(bEmpty || (d == 0 && y == 0))) return JexSetLastError(5080, nullptr);
        if (usTableType == VUK_TABLE_JXB && c->ucNotNull && bUser) return c->ReportConstraintViolation(5147);
        y = m = d = 0;
    } else if (std::uint32_t e = CheckDay(y, m, d)) {
        return e;
    }
    StoreDate(*this, *c, y, m, d);
    // For a timestamp the date is only half the value, so no constraint is checked yet;
    // SetTimestampText checks once after the time is stored too.
    if (c->usFieldType == VUK_FT_TIMESTAMP) return 0;
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetJulian(std::uint16_t usField, std::int32_t lJulian, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (!IsDateField(c->usFieldType)) return JexSetLastError(5066, nullptr);
    if (usTableType == VUK_TABLE_JXB && c->ucNotNull && lJulian == 0 && bUser) return c->ReportConstraintViolation(5147);
    // Both refusals stand before Prologue, so a bad day number leaves the record unprepared. Day 0
    // is valid and means the empty date.
    if (lJulian < 0) return JexSetLastError(VUK_ERR_DATE, "Converted to negative julian date.");
    if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
    char ac[9] = {};
    int y = 0, m = 0, d = 0;
    if (lJulian) {
        VukJulianToDateText(ac, double(lJulian));
        // The fixed widths split the eight digits, so 20240315 gives 2024, 3 and 15. For day 0
        // this is skipped and the three zeros make StoreDate write an empty date.
        std::sscanf(ac, "%4d%2d%2d", &y, &m, &d);
    }
    StoreDate(*this, *c, y, m, d);
    if (c->usFieldType == VUK_FT_TIMESTAMP) return 0;
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetMilliseconds(std::uint16_t usField, std::int32_t ms, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (c->usFieldType != VUK_FT_TIME && c->usFieldType != VUK_FT_TIMESTAMP) return JexSetLastError(5066, nullptr);
    // 0 is midnight and a valid time, not an empty one. The test runs before Prologue and before
    // the field is written.
    if (ms < 0 || std::uint32_t(ms) >= kMillisPerDay) return JexSetLastError(5101, nullptr);
    if (std::uint32_t e = Prologue(*this, usField, bUser)) return e;
    std::uint8_t *f = pucRecord + c->usOffset;
    if (c->usFieldType == VUK_FT_TIMESTAMP) {
        // The first four bytes hold the date and are left alone, so date and time can be set
        // separately.
        plat::PutU32(f + 4, std::uint32_t(ms));
        return 0;
    }
    plat::PutU32(f, std::uint32_t(ms));
    return CheckFieldConstraints(usField, true);
}

std::uint32_t CTABLE::SetTimeText(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (c->usFieldType != VUK_FT_TIME && c->usFieldType != VUK_FT_TIMESTAMP)
        return JexSetLastError(5066, "Expected time field.");
    const std::uint32_t ms = ConvTimeTextToMillis(p ? p : "", p ? n : 0);
    // Values above the signed range are clamped so that the cast cannot turn them negative. The
    // clamped number is still far beyond a day, so SetMilliseconds refuses it with 5101.
    return SetMilliseconds(usField, std::int32_t(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms), bUser);
}

std::uint32_t CTABLE::SetTimestampText(std::uint16_t usField, const char *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (c->usFieldType != VUK_FT_TIMESTAMP) return JexSetLastError(5066, "Expected timestamp field.");
    std::string s(p ? p : "", p ? n : 0);
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) b = s.size();
    const std::size_t sp = s.find(' ', b);
    // The first blank after the leading ones separates the halves: "03/15/2024 10:30:00" splits
    // into the date and "10:30:00". Without a blank the whole text is the date and the time text
    // is empty.
    const std::string date = s.substr(b, sp == std::string::npos ? std::string::npos : sp - b);
    const std::string time = sp == std::string::npos ? std::string() : s.substr(sp + 1);
    if (std::uint32_t e = SetDateText(usField, date.data(), std::uint32_t(date.size()), bUser)) return e;
    if (std::uint32_t e = SetTimeText(usField, time.data(), std::uint32_t(time.size()), bUser)) return e;
    return CheckFieldConstraints(usField, true);
}

// ---- raw bytes, empty values, whole records -------------------------------------------------

std::uint32_t CTABLE::SetFieldRaw(std::uint16_t usField, const std::uint8_t *p, std::uint32_t n, bool bUser)
{
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (bUser) {
        if (std::uint32_t e = CheckColumnRights(usField)) return e;
        if (std::uint32_t e = PrepareUpdate(true)) return e;
    }
    const std::uint16_t t = c->usFieldType;
    if (IsMemoLike(t) || t == VUK_FT_VARCHAR) return JexSetLastError(5066, "Data type not supported by this function.");
    if (!((t >= 1 && t <= 4) || (t >= 9 && t <= 18) || t == 20)) return JexSetLastError(5070, nullptr);
    if (AutoIncLocked(*this, *c, bUser)) return JexSetLastError(5066, "AutoIncrement fields are read only.");
    // The steps of Prologue are split up here, so the old bytes are saved only once the type and
    // autoincrement tests have passed.
    if (bUser)
        if (std::uint32_t e = SaveFieldValue(usField)) return e;
    // A null pointer counts as no bytes, whatever n says, and a longer input is cut to the field's
    // length.
    const std::uint32_t k = std::min<std::uint32_t>(p ? n : 0, c->usLength);
    if (usTableType == VUK_TABLE_JXB && c->ucNotNull && bUser) {
        bool bEmpty = false;
        // Emptiness is judged on a full-width copy, because p may hold only the start of the
        // value. As the record is not written yet, a refusal leaves the field as it was.
        std::vector<std::uint8_t> img(c->usLength, (t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER) ? ' ' : 0);
        if (k) std::memcpy(img.data(), p, k);
        IsValueEmpty(usField, img.data(), c->usLength, &bEmpty);
        if (bEmpty) return c->ReportConstraintViolation(5147);
    }
    std::uint8_t *f = pucRecord + c->usOffset;
    if (k) std::memcpy(f, p, k);
    // Fields stored as text are filled with blanks behind a short input, so 3 bytes in a
    // 10-character field are followed by 7 blanks. The other types keep their remaining bytes.
    if ((t == VUK_FT_CHARACTER || t == VUK_FT_CICHARACTER || t == VUK_FT_LOGICAL || t == VUK_FT_NUMERIC ||
         (t == VUK_FT_DATE && usTableType != VUK_TABLE_JXB)) &&
        k < c->usLength)
        std::memset(f + k, ' ', c->usLength - k);
    if (std::uint32_t e = CheckFieldConstraints(usField, true)) return e;
    // This comes after the write and the constraint check, so 5071 means that the value cut to the
    // field's length is in the record.
    if (p && n > c->usLength) return JexSetLastError(5071, nullptr);
    return 0;
}

std::uint32_t CTABLE::SetEmpty(std::uint16_t usField, bool bUser)
{
    if (bInMemory) MemFreeFieldCopy(usField);
    CCOLUMN *c = nullptr;
    if (std::uint32_t e = FieldOf(*this, usField, &c)) return e;
    if (bUser) {
        if (std::uint32_t e = CheckColumnRights(usField)) return e;
        if (std::uint32_t e = PrepareUpdate(true)) return e;
    }
    if (c->usFieldType == VUK_FT_AUTOINC && bUser) return JexSetLastError(5066, "AutoIncrement fields are read only.");
    std::uint8_t *f = pucRecord + c->usOffset;
    const std::uint32_t n = c->usLength;
    const std::uint16_t t = c->usFieldType;
    if (IsMemoLike(t)) {
        // The waiting value has to go as well, or the column would still be marked as holding a
        // new memo for a field that was just emptied.
        c->ucModified = 0;
        c->ForgetValue();
    }
    if (usTableType == VUK_TABLE_JXB) {
        if (c->ucNotNull && bUser) return c->ReportConstraintViolation(5147);
        // In a JXB table zero bytes serve as the empty form for the types not listed below. The
        // listed ones need a pattern of their own, mostly because all zeros is an ordinary value
        // for them.
        std::memset(f, 0, n);
        switch (t) {
        case VUK_FT_LOGICAL: f[0] = ' '; break;
        case VUK_FT_DOUBLE:
        // Eight zero bytes are the number 0.0, so these two bytes keep an empty double distinct
        // from a stored zero.
        case VUK_FT_CURDOUBLE: f[0] = 0x20, f[7] = 0x80; break;
        // This is the lowest 32-bit value, the one SetDouble refuses to store, so an empty integer
        // and 0 stay different.
        case VUK_FT_INTEGER: f[3] = 0x80; break;
        case VUK_FT_SHORTINT: f[1] = 0x80; break;
        // Zero would mean midnight. All bits set lies beyond the last millisecond of a day, so
        // SetMilliseconds cannot produce it.
        case VUK_FT_TIME: std::memset(f, 0xFF, 4); break;
        case VUK_FT_MONEY: f[7] = 0x80; break;
        default: break;
        }
        return 0;
    }
    switch (t) {
    case VUK_FT_DATE:
    case VUK_FT_LOGICAL:
    case VUK_FT_NUMERIC:
    case VUK_FT_CHARACTER:
    case VUK_FT_VARCHAR:
    case VUK_FT_CICHARACTER: std::memset(f, ' ', n); return 0;
    // Outside JXB tables these types get no pattern of their own: an emptied integer or double has
    // the same bytes as a stored 0, and an emptied time the same as midnight.
    case VUK_FT_SHORTDATE:
    case VUK_FT_DOUBLE:
    case VUK_FT_INTEGER:
    case VUK_FT_SHORTINT:
    case VUK_FT_TIME:
    case VUK_FT_TIMESTAMP:
    case VUK_FT_AUTOINC:
    case VUK_FT_RAW:
    case VUK_FT_CURDOUBLE: std::memset(f, 0, n); return 0;
    default:
        // A money field also ends up here when the table is not JXB, and is refused with 5070.
        if (!IsMemoLike(t)) return JexSetLastError(5070, nullptr);
        // The form depends on the width of the memo reference: fields of 4 or 9 bytes are zeroed,
        // other widths are blanked.
        std::memset(f, (n == 4 || n == 9) ? 0 : ' ', n);
        return 0;
    }
}

std::uint32_t CTABLE::SetRecord(const std::uint8_t *pucImage, bool bUser)
{
    if (!pucImage) return JexSetLastError(5021, nullptr);
    if (bUser) {
        // The image replaces every field at once, so each column's rights are checked before the
        // record is prepared; one refused column stops the whole write.
        for (std::uint16_t f = 0; f < usFieldCount; ++f)
            if (std::uint32_t e = CheckColumnRights(f)) return e;
        if (std::uint32_t e = PrepareUpdate(true)) return e;
    }
    // Byte 0 of the record keeps its value, and the image must be ulRecordLength bytes long with
    // its own first byte ignored. The test keeps the length from wrapping when it is 0. No field
    // constraints are checked on this path.
    if (ulRecordLength > 1) std::memcpy(pucRecord + 1, pucImage + 1, ulRecordLength - 1);
    return 0;
}
