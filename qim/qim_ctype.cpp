/*
 * Converts one SQL value, held in its source form, to a requested C type and reports its length or
 * null state through an indicator. QimConvertToCType resolves the default type, checks sizes,
 * answers nulls, then reads the source and passes it to a helper chosen by source kind. The
 * helpers share a Target, which carries the output buffer, the indicator and a piece offset kept
 * by the caller. Character and binary output can be fetched over several calls, since that offset
 * moves on by what was delivered. Some sources are first printed as text and then follow the text
 * route, so FromText serves more than character columns.
 */
#include "qim/qim_ctype.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qim/qim_convert.h"
#include "qim/qim_errors.h"

namespace {

bool IsCharSource(std::int16_t s) { return s == QIM_SQL_CHAR || s == QIM_SQL_VARCHAR || s == QIM_SQL_LONGVARCHAR; }
bool IsBinarySource(std::int16_t s)
{
    return s == QIM_SQL_BINARY || s == QIM_SQL_VARBINARY || s == QIM_SQL_LONGVARBINARY;
}
bool IsIntegerSource(std::int16_t s)
{
    return s == QIM_SQL_INTEGER || s == QIM_SQL_SMALLINT || s == QIM_SQL_TINYINT || s == QIM_SQL_BIT;
}
bool IsFloatSource(std::int16_t s) { return s == QIM_SQL_REAL || s == QIM_SQL_FLOAT || s == QIM_SQL_DOUBLE; }

// 1 date, 2 time, 3 timestamp, 0 none (either code family).
int DateKind(std::int16_t t)
{
    // Used for SQL source codes and C target codes alike, so equal results on both sides mean the
    // value can be copied without conversion.
    switch (t) {
    case 9:
    case 91:
        return 1;
    case 10:
    case 92:
        return 2;
    case 11:
    case 93:
        return 3;
    default:
        return 0;
    }
}

// The C type of SQL_C_DEFAULT for a source, or 0 when it has none.
std::int16_t DefaultCType(std::int16_t sSql)
{
    switch (sSql) {
    case QIM_SQL_NUMERIC:
    case QIM_SQL_DECIMAL:
        return QIM_C_NUMERIC;
    case QIM_SQL_INTEGER:
        return QIM_C_LONG;
    case QIM_SQL_SMALLINT:
        return QIM_C_SHORT;
    case QIM_SQL_REAL:
        return QIM_C_FLOAT;
    case QIM_SQL_FLOAT:
    case QIM_SQL_DOUBLE:
        return QIM_C_DOUBLE;
    case QIM_SQL_BIT:
        return QIM_C_BIT;
    case QIM_SQL_TINYINT:
        return QIM_C_TINYINT;
    case QIM_SQL_BIGINT:
        return QIM_C_SBIGINT;
    default:
        break;
    }
    // A date, time or timestamp code also works as a target code, because DateKind recognises it
    // on both sides.
    if (DateKind(sSql) != 0)
        return sSql;
    if (IsBinarySource(sSql))
        return QIM_C_BINARY;
    if (IsCharSource(sSql))
        return QIM_C_CHAR;
    return 0;
}

// Range of a whole-number C type; false for other types.
bool IntegerRange(std::int16_t c, double *pdLow, double *pdHigh)
{
    // All these bounds are exact as doubles. When the result is false the two outputs are left
    // untouched, and FromText relies on that to keep its own starting limits.
    switch (c) {
    case QIM_C_LONG:
    case QIM_C_SLONG:
        *pdLow = -2147483648.0, *pdHigh = 2147483647.0;
        return true;
    case QIM_C_ULONG:
        *pdLow = 0, *pdHigh = 4294967295.0;
        return true;
    case QIM_C_SHORT:
    case QIM_C_SSHORT:
        *pdLow = -32768, *pdHigh = 32767;
        return true;
    case QIM_C_USHORT:
        *pdLow = 0, *pdHigh = 65535;
        return true;
    case QIM_C_TINYINT:
    case QIM_C_STINYINT:
        *pdLow = -128, *pdHigh = 127;
        return true;
    case QIM_C_UTINYINT:
        *pdLow = 0, *pdHigh = 255;
        return true;
    case QIM_C_BIT:
        *pdLow = 0, *pdHigh = 1;
        return true;
    default:
        return false;
    }
}

// Stores a whole number already checked against the type's range.
void StoreInteger(std::int16_t c, std::int64_t v, void *pv)
{
    // Only the width matters here: narrowing keeps the low bytes, so -1 in a two-byte type becomes
    // 0xFFFF whether the type is signed or not. Copying with memcpy means the caller's buffer
    // needs no particular alignment.
    switch (QimCTypeSize(c)) {
    case 4: {
        const std::uint32_t u = std::uint32_t(v);
        std::memcpy(pv, &u, 4);
        break;
    }
    case 2: {
        const std::uint16_t u = std::uint16_t(v);
        std::memcpy(pv, &u, 2);
        break;
    }
    case 1: {
        const std::uint8_t u = std::uint8_t(v);
        std::memcpy(pv, &u, 1);
        break;
    }
    default:
        break;
    }
}

// The output side of one conversion. It owns none of its pointers; the indicator and the offset
// may be null. The offset belongs to the caller and outlives the call, so it has to be zero when a
// new value is started.
struct Target {
    std::int16_t c;
    void *pv;
    std::int32_t lSize;
    std::int32_t *plIndicator;
    std::uint32_t *pulOffset;
    bool bIndicatorSet = false;

    void Indicate(std::int32_t l)
    {
        if (plIndicator)
            *plIndicator = l;
        // Set even when there is no indicator to write, since it records that a helper has dealt
        // with the length and the final default must not replace it.
        bIndicatorSet = true;
    }
    std::uint32_t Offset() const { return pulOffset ? *pulOffset : 0; }
    void Advance(std::uint32_t n)
    {
        if (pulOffset)
            *pulOffset += n;
    }
};

// Text to SQL_C_CHAR or SQL_C_BINARY in pieces.
std::uint16_t TextPiece(Target &t, const char *p, std::size_t n, bool bTerminate)
{
    // The offset is capped at the value's length, so a call after the last piece finds nothing
    // remaining instead of reading past the end. With 10 characters and a 5-byte text buffer,
    // successive calls copy 4, 4 and 2 characters, report 10, 6 and 2 in the indicator, and only
    // the last returns 0.
    const std::size_t off = std::min<std::size_t>(t.Offset(), n);
    const std::size_t remaining = n - off;
    t.Indicate(std::int32_t(std::min<std::size_t>(remaining, 0x7FFFFFFF)));
    // A length query leaves the offset alone, so the same piece can still be fetched afterwards.
    if (t.pv == nullptr)
        return 0;
    // Text gives up one byte for the NUL, while binary may fill the whole buffer.
    const std::size_t room = t.lSize <= 0 ? 0 : std::size_t(t.lSize) - (bTerminate ? 1 : 0);
    // Without even one byte there is no place for the NUL, so nothing is written and the offset
    // stays put.
    if (bTerminate && t.lSize <= 0)
        return remaining > 0 ? QIM_ERR_TRUNCATED : 0;
    const std::size_t k = std::min(remaining, room);
    std::memcpy(t.pv, p + off, k);
    if (bTerminate)
        static_cast<char *>(t.pv)[k] = '\0';
    t.Advance(std::uint32_t(k));
    return k < remaining ? QIM_ERR_TRUNCATED : 0;
}

// Hexadecimal digits of a binary to SQL_C_CHAR in pieces.
std::uint16_t HexPiece(Target &t, const std::uint8_t *p, std::size_t n)
{
    static const char kHex[] = "0123456789ABCDEF";
    const std::size_t digits = 2 * n;
    // The offset counts hexadecimal digits, not source bytes, so a piece may end in the middle of
    // a byte. For bytes 1A 2B and a 4-byte buffer, the first call gives "1A2" and the next resumes
    // at digit 3, the low half of the second byte, giving "B".
    const std::size_t off = std::min<std::size_t>(t.Offset(), digits);
    const std::size_t remaining = digits - off;
    t.Indicate(std::int32_t(std::min<std::size_t>(remaining, 0x7FFFFFFF)));
    if (t.pv == nullptr)
        return 0;
    if (t.lSize <= 0)
        return remaining > 0 ? QIM_ERR_TRUNCATED : 0;
    const std::size_t k = std::min(remaining, std::size_t(t.lSize) - 1);
    char *out = static_cast<char *>(t.pv);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t d = off + i;
        const std::uint8_t b = p[d / 2];
        // Even digit positions take the high half of the byte and odd ones the low half.
        out[i] = kHex[(d % 2 == 0) ? (b >> 4) : (b & 0xF)];
    }
    out[k] = '\0';
    t.Advance(std::uint32_t(k));
    return k < remaining ? QIM_ERR_TRUNCATED : 0;
}

// A double to a whole-number or floating C type.
std::uint16_t StoreDouble(Target &t, double d)
{
    double lo, hi;
    if (IntegerRange(t.c, &lo, &hi)) {
        // The range is tested before the fraction is dropped, so 127.5 is refused for a signed
        // one-byte type although it would truncate to 127. NaN needs its own test because every
        // ordered comparison with it is false.
        if (std::isnan(d) || d < lo || d > hi)
            return QIM_ERR_OUT_OF_RANGE;
        const double w = std::trunc(d);
        StoreInteger(t.c, std::int64_t(w), t.pv);
        // The truncated value is stored even when the status reports a loss: 3.7 leaves 3 in the
        // buffer.
        return w != d ? QIM_ERR_TRUNCATED : 0;
    }
    switch (t.c) {
    case QIM_C_FLOAT: {
        // The limits lie just inside the float range, so the cast cannot overflow; infinities are
        // refused too. Rounding to float precision is not reported.
        if (std::isnan(d) || d < -3.4e38 || d > 3.4e38)
            return QIM_ERR_OUT_OF_RANGE;
        const float f = float(d);
        std::memcpy(t.pv, &f, 4);
        return 0;
    }
    case QIM_C_DOUBLE:
        std::memcpy(t.pv, &d, 8);
        return 0;
    case QIM_C_SBIGINT: {
        // The lower end is included and the upper end excluded: -2^63 fits a signed 64-bit
        // integer, but 2^63 does not, and the largest one, 2^63 - 1, has no exact double.
        if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return QIM_ERR_OUT_OF_RANGE;
        const std::int64_t v = std::int64_t(d);
        std::memcpy(t.pv, &v, 8);
        // Converting back exposes a dropped fraction: 2.5 is stored as 2, and 2.0 differs from
        // 2.5. A whole double in range always survives the round trip.
        return double(v) != d ? QIM_ERR_TRUNCATED : 0;
    }
    case QIM_C_UBIGINT: {
        if (std::isnan(d) || d < 0 || d >= 18446744073709551616.0)
            return QIM_ERR_OUT_OF_RANGE;
        const std::uint64_t v = std::uint64_t(d);
        std::memcpy(t.pv, &v, 8);
        return double(v) != d ? QIM_ERR_TRUNCATED : 0;
    }
    case QIM_C_NUMERIC: {
        SQL_NUMERIC_STRUCT n{};
        std::uint16_t us = QimDoubleToNumericStruct(d, &n);
        // The structure is built locally, so a failure leaves the caller's buffer unchanged;
        // dropped digits still deliver the value along with the truncation status.
        if (us == QIM_ERR_ASSIGNMENT)
            return QIM_ERR_OUT_OF_RANGE;
        if (us != 0 && us != QIM_ERR_TRUNCATED)
            return us;
        std::memcpy(t.pv, &n, sizeof n);
        return us;
    }
    default:
        return QIM_ERR_CONVERSION;
    }
}

// A text (character source, or a value printed as one) to any C type.
std::uint16_t FromText(Target &t, const char *p, std::size_t n)
{
    const std::int32_t len = std::int32_t(std::min<std::size_t>(n, 0x7FFFFFFF));
    if (t.c == QIM_C_CHAR)
        return TextPiece(t, p, n, true);
    if (t.c == QIM_C_BINARY)
        return TextPiece(t, p, n, false);
    // Each parser fills a local structure that is copied out only on success, so a bad text does
    // not disturb the caller's buffer. Any parser failure becomes the one conversion error.
    switch (DateKind(t.c)) {
    case 1: {
        SQL_DATE_STRUCT d{};
        if (QimParseDate(p, len, &d) != 0)
            return QIM_ERR_CONVERSION;
        std::memcpy(t.pv, &d, sizeof d);
        return 0;
    }
    case 2: {
        SQL_TIME_STRUCT tm{};
        if (QimParseTime(p, len, &tm) != 0)
            return QIM_ERR_CONVERSION;
        std::memcpy(t.pv, &tm, sizeof tm);
        return 0;
    }
    case 3: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (QimParseTimestamp(p, len, &ts) != 0)
            return QIM_ERR_CONVERSION;
        std::memcpy(t.pv, &ts, sizeof ts);
        return 0;
    }
    default:
        break;
    }
    if (t.c == QIM_C_NUMERIC) {
        SQL_NUMERIC_STRUCT num{};
        const std::uint16_t us = QimTextToNumericStruct(p, len, &num);
        if (us != 0 && us != QIM_ERR_TRUNCATED)
            return us;
        std::memcpy(t.pv, &num, sizeof num);
        return us;
    }
    // The 64-bit types avoid the double route below, because a double holds only 53 significant
    // bits: 9007199254740993 would come out as 9007199254740992.
    if (t.c == QIM_C_SBIGINT || t.c == QIM_C_UBIGINT) {
        std::uint16_t us;
        if (t.c == QIM_C_SBIGINT) {
            std::int64_t v = 0;
            us = QimTextToInt64(p, len, &v);
            std::memcpy(t.pv, &v, 8);
        } else {
            std::uint64_t v = 0;
            us = QimTextToUInt64(p, len, &v);
            std::memcpy(t.pv, &v, 8);
        }
        return us;
    }
    // These starting limits remain in force for QIM_C_DOUBLE, where IntegerRange changes nothing.
    double lo = -1.7e308, hi = 1.7e308;
    const bool bInteger = IntegerRange(t.c, &lo, &hi);
    if (t.c == QIM_C_FLOAT)
        lo = -3.4e38, hi = 3.4e38;
    else if (!bInteger && t.c != QIM_C_DOUBLE)
        return QIM_ERR_CONVERSION;
    double d = 0;
    const std::uint16_t us = QimTextToDouble(p, len, bInteger, lo, hi, &d);
    if (us != 0 && us != QIM_ERR_TRUNCATED)
        return us;
    // For "3.7" into a whole-number type the parser reports a fraction but keeps 3.7, and
    // StoreDouble then stores 3. The status from storing wins over the parser's when both are set.
    const std::uint16_t usStore = StoreDouble(t, d);
    return usStore != 0 ? usStore : us;
}

// Gives the current date in the local time zone. The C library counts years from 1900 and months
// from 0, so tm_year 124 and tm_mon 0 become January 2024.
void TodayLocal(SQL_DATE_STRUCT *pst)
{
    const std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    *pst = SQL_DATE_STRUCT{std::int16_t(tmNow.tm_year + 1900), std::uint16_t(tmNow.tm_mon + 1),
                           std::uint16_t(tmNow.tm_mday)};
}

// Expects a source code that DateKind recognises. The value is loaded into the structure of its
// own kind, a timestamp is also split into its date and time parts, and the target then takes the
// part it needs. Narrowing a timestamp drops the other part without a truncation status.
std::uint16_t FromDateTime(Target &t, std::int16_t sSql, const void *pv)
{
    const int src = DateKind(sSql), dst = DateKind(t.c);
    SQL_DATE_STRUCT d{};
    SQL_TIME_STRUCT tm{};
    SQL_TIMESTAMP_STRUCT ts{};
    if (src == 1)
        std::memcpy(&d, pv, sizeof d);
    else if (src == 2)
        std::memcpy(&tm, pv, sizeof tm);
    else
        std::memcpy(&ts, pv, sizeof ts);
    if (src == 3) {
        d = SQL_DATE_STRUCT{ts.year, ts.month, ts.day};
        tm = SQL_TIME_STRUCT{ts.hour, ts.minute, ts.second};
    }
    if (t.c == QIM_C_CHAR) {
        // The formatters do not end a text that fills their space, so one byte is held back from
        // them and the zeroed array keeps its NUL.
        char sz[32] = {};
        std::uint16_t us = src == 1   ? QimFormatDate(&d, sz, sizeof sz - 1)
                           : src == 2 ? QimFormatTime(&tm, sz, sizeof sz - 1)
                                      : QimFormatTimestamp(&ts, sz, sizeof sz - 1);
        if (us != 0)
            return us;
        // Going through FromText gives the printed value the same piecewise delivery and length
        // reporting as a character column.
        return FromText(t, sz, std::strlen(sz));
    }
    // A date and a time have nothing in common to convert, and a target that is neither text nor a
    // date kind, binary included, is refused.
    if (dst == 0 || (src == 1 && dst == 2) || (src == 2 && dst == 1))
        return QIM_ERR_CONVERSION;
    if (dst == 1) {
        std::memcpy(t.pv, &d, sizeof d);
    } else if (dst == 2) {
        std::memcpy(t.pv, &tm, sizeof tm);
    } else {
        if (src == 1)
            ts = SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, 0, 0, 0, 0};
        else if (src == 2) {
            // A time alone has no date, so the timestamp takes today's; the result therefore
            // depends on the day of the call.
            TodayLocal(&d);
            ts = SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, tm.hour, tm.minute, tm.second, 0};
        }
        std::memcpy(t.pv, &ts, sizeof ts);
    }
    return 0;
}

// Leaves a harmless value behind a null: an empty text, a positive zero of precision 1 for the
// numeric structure, or zero bytes for the other fixed types. Binary buffers are not touched, and
// a text buffer without room for the NUL is skipped.
void ClearForNull(Target &t)
{
    if (t.pv == nullptr)
        return;
    if (t.c == QIM_C_CHAR) {
        if (t.lSize >= 1)
            static_cast<char *>(t.pv)[0] = '\0';
        return;
    }
    if (t.c == QIM_C_BINARY)
        return;
    if (t.c == QIM_C_NUMERIC) {
        SQL_NUMERIC_STRUCT n{};
        n.precision = 1;
        n.sign = 1;
        std::memcpy(t.pv, &n, sizeof n);
        return;
    }
    std::memset(t.pv, 0, std::size_t(QimCTypeSize(t.c)));
}

// Bytes that a fixed-size source must supply; 0 means the type has no fixed size in this table, so
// no minimum length applies.
std::int32_t SourceSize(std::int16_t s)
{
    switch (s) {
    case QIM_SQL_INTEGER:
    case QIM_SQL_REAL:
        return 4;
    case QIM_SQL_SMALLINT:
        return 2;
    case QIM_SQL_TINYINT:
    case QIM_SQL_BIT:
        return 1;
    case QIM_SQL_FLOAT:
    case QIM_SQL_DOUBLE:
        return 8;
    default:
        break;
    }
    const int k = DateKind(s);
    return k == 3 ? 16 : k != 0 ? 6 : 0;
}

} // namespace

// Byte size of a fixed-size C type, matching the structure sizes asserted in qim_convert.h.
// Character, binary and unknown types give 0, so a caller has to tell those apart itself.
std::int32_t QimCTypeSize(std::int16_t sCType)
{
    switch (sCType) {
    case QIM_C_NUMERIC:
        return 19;
    case QIM_C_LONG:
    case QIM_C_SLONG:
    case QIM_C_ULONG:
    case QIM_C_FLOAT:
        return 4;
    case QIM_C_SHORT:
    case QIM_C_SSHORT:
    case QIM_C_USHORT:
        return 2;
    case QIM_C_BIT:
    case QIM_C_TINYINT:
    case QIM_C_STINYINT:
    case QIM_C_UTINYINT:
        return 1;
    case QIM_C_DOUBLE:
    case QIM_C_SBIGINT:
    case QIM_C_UBIGINT:
        return 8;
    default:
        break;
    }
    const int k = DateKind(sCType);
    return k == 3 ? 16 : k != 0 ? 6 : 0;
}

// For a fixed-size target, a buffer size of 0 or less is not checked, so the caller must then
// provide room for the whole type. Truncation is a status that comes with delivered data, not a
// failure. Reuse the same piece offset across calls for one value to continue it.
std::uint16_t QimConvertToCType(std::int16_t sSqlType, bool bUnsigned, const void *pvValue, std::int32_t lValueLength,
                                std::uint32_t *pulPieceOffset, std::int16_t sCType, void *pvBuffer,
                                std::int32_t lBufferSize, std::int32_t *plIndicator)
{
    Target t{sCType, pvBuffer, lBufferSize, plIndicator, pulPieceOffset};
    if (t.c == QIM_C_DEFAULT) {
        t.c = DefaultCType(sSqlType);
        if (t.c == 0)
            return QIM_ERR_NOT_CAPABLE;
    }
    const std::int32_t lCSize = QimCTypeSize(t.c);
    if (t.c != QIM_C_CHAR && t.c != QIM_C_BINARY && lCSize == 0)
        return QIM_ERR_CONVERSION;
    // A fixed-size target smaller than its type would be written past.
    if (lCSize > 0 && t.pv != nullptr && t.lSize > 0 && t.lSize < lCSize)
        return QIM_ERR_CONVERSION;
    // Nulls are answered before the source type is examined, so a null can be delivered even for a
    // type whose values are refused further down.
    if (pvValue == nullptr || lValueLength == QIM_NULL_DATA) {
        t.Indicate(QIM_NULL_DATA);
        ClearForNull(t);
        return 0;
    }
    const bool bChar = IsCharSource(sSqlType), bBinary = IsBinarySource(sSqlType);
    const bool bInteger = IsIntegerSource(sSqlType), bFloat = IsFloatSource(sSqlType);
    const bool bDate = DateKind(sSqlType) != 0;
    if (!bChar && !bBinary && !bInteger && !bFloat && !bDate)
        return QIM_ERR_NOT_CAPABLE;
    // Fixed-size sources must hold their whole value.
    const std::int32_t lSourceSize = SourceSize(sSqlType);
    // A negative length skips this test, and the full fixed size is read regardless, so pvValue
    // must hold it.
    if (lSourceSize > 0 && lValueLength >= 0 && lValueLength < lSourceSize)
        return QIM_ERR_CONVERSION;
    // Any negative length other than QIM_NTS leaves this at 0, which makes the value empty.
    std::size_t n = 0;
    if (bChar || bBinary) {
        if (lValueLength == QIM_NTS)
            n = std::strlen(static_cast<const char *>(pvValue));
        else if (lValueLength >= 0)
            n = std::size_t(lValueLength);
    }
    // Without a buffer only the length is reported (for the pieces, too).
    std::uint8_t aucScratch[32] = {};
    // The fixed-size helpers write without testing for a null buffer, so they are given the
    // scratch area, which is larger than the biggest fixed type at 19 bytes. The conversion still
    // runs in full and returns its real status. Text and binary handle a null buffer themselves.
    const bool bProbe = t.pv == nullptr && t.c != QIM_C_CHAR && t.c != QIM_C_BINARY;
    if (bProbe)
        t.pv = aucScratch;
    // Pairs that no branch below handles, such as an integer to binary, keep this error.
    std::uint16_t us = QIM_ERR_CONVERSION;
    if (bInteger) {
        std::int64_t v = 0;
        switch (sSqlType) {
        case QIM_SQL_INTEGER: {
            std::uint32_t u;
            std::memcpy(&u, pvValue, 4);
            // The bits are read unsigned and then widened by zeros or by sign according to
            // bUnsigned: four FF bytes give 4294967295 or -1.
            v = bUnsigned ? std::int64_t(u) : std::int64_t(std::int32_t(u));
            break;
        }
        case QIM_SQL_SMALLINT: {
            std::uint16_t u;
            std::memcpy(&u, pvValue, 2);
            v = bUnsigned ? std::int64_t(u) : std::int64_t(std::int16_t(u));
            break;
        }
        case QIM_SQL_TINYINT: {
            const std::uint8_t u = *static_cast<const std::uint8_t *>(pvValue);
            v = bUnsigned ? std::int64_t(u) : std::int64_t(std::int8_t(u));
            break;
        }
        default:
            // Any byte other than zero counts as 1.
            v = *static_cast<const std::uint8_t *>(pvValue) != 0 ? 1 : 0;
            break;
        }
        double lo, hi;
        if (IntegerRange(t.c, &lo, &hi)) {
            // Integer sources have at most 32 bits, so comparing them as doubles is exact.
            if (double(v) < lo || double(v) > hi)
                return QIM_ERR_OUT_OF_RANGE;
            StoreInteger(t.c, v, t.pv);
            us = 0;
        } else if (t.c == QIM_C_FLOAT || t.c == QIM_C_DOUBLE) {
            us = StoreDouble(t, double(v));
        } else if (t.c == QIM_C_SBIGINT || t.c == QIM_C_UBIGINT) {
            std::memcpy(t.pv, &v, 8);
            us = 0;
        } else if (t.c == QIM_C_CHAR || t.c == QIM_C_NUMERIC) {
            char sz[32];
            // Printing the integer lets text output use the piece logic and numeric output use the
            // text parser.
            std::snprintf(sz, sizeof sz, "%lld", (long long)v);
            us = FromText(t, sz, std::strlen(sz));
        }
    } else if (bFloat) {
        double d;
        if (sSqlType == QIM_SQL_REAL) {
            float f;
            std::memcpy(&f, pvValue, 4);
            d = f;
        } else {
            std::memcpy(&d, pvValue, 8);
        }
        if (t.c == QIM_C_CHAR) {
            char sz[64];
            // Floating text is written straight into the caller's buffer and ignores the piece
            // offset, so each call starts from the first character. A null buffer is measured
            // through the local array instead.
            const std::size_t size = t.pv == nullptr ? sizeof sz : std::size_t(std::max(t.lSize, 0));
            char *out = t.pv == nullptr ? sz : static_cast<char *>(t.pv);
            if (size == 0)
                return QIM_ERR_TRUNCATED;
            // A result of 1 means the buffer was filled without a NUL, so its last character gives
            // way to one. The indicator then holds the buffer size, as the full length is not
            // known here.
            if (QimDoubleToText(d, true, out, size) == 1) {
                out[size - 1] = '\0';
                t.Indicate(std::int32_t(size));
                us = QIM_ERR_TRUNCATED;
            } else {
                t.Indicate(std::int32_t(std::strlen(out)));
                us = 0;
            }
        } else if (t.c != QIM_C_BINARY) {
            us = StoreDouble(t, d);
        }
    } else if (bDate) {
        us = FromDateTime(t, sSqlType, pvValue);
    } else if (bChar) {
        us = FromText(t, static_cast<const char *>(pvValue), n);
    } else {   // binary
        if (t.c == QIM_C_CHAR) {
            us = HexPiece(t, static_cast<const std::uint8_t *>(pvValue), n);
        } else if (t.c == QIM_C_BINARY) {
            us = TextPiece(t, static_cast<const char *>(pvValue), n, false);
        } else {
            // The value's first bytes as they stand, when it has that many.
            if (n < std::size_t(lCSize))
                return QIM_ERR_CONVERSION;
            // Source bytes beyond the type's size are ignored without a truncation status.
            std::memcpy(t.pv, pvValue, std::size_t(lCSize));
            us = 0;
        }
    }
    // Text and binary helpers have already reported their own lengths; the remaining successes
    // report the fixed size. After an error the indicator is not filled in here.
    if ((us == 0 || us == QIM_ERR_TRUNCATED) && !t.bIndicatorSet)
        t.Indicate(lCSize);
    return us;
}
