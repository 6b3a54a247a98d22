// Conversion of result values to C types: ranges, truncation, texts and
// binaries in pieces, dates and times, NULL, and values shorter than their
// type (a conversion error, never a read past them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "qim/qim_convert.h"
#include "qim/qim_ctype.h"
#include "qim/qim_errors.h"

namespace {

// Everything one call leaves behind: the status, the indicator and the target. The 32 bytes hold
// the largest fixed type read here, the 19-byte numeric, and still leave room behind it for bytes
// that must stay untouched.
struct Out {
    std::uint16_t result;
    std::int32_t indicator;
    std::uint8_t bytes[32];
};

// Makes one conversion into a fresh Out. The indicator starts at -12345 and the target is filled
// with 0xCC, so a test can tell what the call wrote from what it left alone. The size must not
// exceed 32, because the call is told it may use that many bytes of the array. A null offset means
// the value is not read in pieces.
Out Convert(std::int16_t sql, const void *value, std::int32_t len, std::int16_t c, std::int32_t size = 32,
            bool isUnsigned = false, std::uint32_t *offset = nullptr)
{
    Out o{};
    o.indicator = -12345;
    std::memset(o.bytes, 0xCC, sizeof o.bytes);
    o.result = QimConvertToCType(sql, isUnsigned, value, len, offset, c, o.bytes, size, &o.indicator);
    return o;
}

// Reads the start of the target as a T. The bytes are copied because the array has no alignment
// guarantee for wider types such as a 64-bit integer or a double. T must be trivially copyable and
// no larger than 32 bytes.
template <class T>
T As(const Out &o)
{
    T v;
    std::memcpy(&v, o.bytes, sizeof v);
    return v;
}

// ---- integer sources to whole-number C types --------------------------------------------

struct RangeCase {
    std::int32_t value;
    // Tells the conversion how to read the same four bytes: -1 with this flag set is 4294967295.
    bool isUnsigned;
    std::int16_t c;
    std::uint16_t result;
    // Held in 64 bits so that both -2147483648 and 4294967295 fit one field. It is not looked at
    // when an error is expected.
    std::int64_t stored;
};
class QimIntegerRanges : public ::testing::TestWithParam<RangeCase> {};
TEST_P(QimIntegerRanges, HoldOrGiveOutOfRange)
{
    const RangeCase &k = GetParam();
    const Out o = Convert(QIM_SQL_INTEGER, &k.value, 4, k.c, 32, k.isUnsigned);
    EXPECT_EQ(o.result, k.result);
    // For an error only the status is checked; the indicator and target are left out of the
    // comparison.
    if (k.result != 0)
        return;
    const std::int32_t size = QimCTypeSize(k.c);
    EXPECT_EQ(o.indicator, size);
    std::int64_t got = 0;
    // Signedness decides how the stored bytes widen to 64 bits: the byte 0xFF is 255 as an
    // unsigned tiny integer but -1 as a signed one. The plain tiny, short and long types count as
    // signed here.
    const bool u = k.c == QIM_C_UTINYINT || k.c == QIM_C_BIT || k.c == QIM_C_USHORT || k.c == QIM_C_ULONG;
    if (size == 1)
        got = u ? std::int64_t(As<std::uint8_t>(o)) : std::int64_t(As<std::int8_t>(o));
    else if (size == 2)
        got = u ? std::int64_t(As<std::uint16_t>(o)) : std::int64_t(As<std::int16_t>(o));
    else if (size == 4)
        got = u ? std::int64_t(As<std::uint32_t>(o)) : std::int64_t(As<std::int32_t>(o));
    else
        got = As<std::int64_t>(o);
    EXPECT_EQ(got, k.stored);
    // The first byte behind the value must still hold the fill from Convert. The widest type in
    // the cases has eight bytes, so this index stays inside the array.
    EXPECT_EQ(o.bytes[size], 0xCC) << "wrote past the C type";
}
// The cases sit on or just past the limits of the types. The source value -1 appears twice for the
// unsigned long: out of range when the source is signed, 4294967295 when it is unsigned. The
// smallest 32-bit value is written as a subtraction because 2147483648 on its own does not fit an
// int.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimIntegerRanges,
    ::testing::Values(RangeCase{300, false, QIM_C_TINYINT, QIM_ERR_OUT_OF_RANGE, 0},
                      RangeCase{300, false, QIM_C_UTINYINT, QIM_ERR_OUT_OF_RANGE, 0},
                      RangeCase{-1, false, QIM_C_ULONG, QIM_ERR_OUT_OF_RANGE, 0},
                      RangeCase{-1, true, QIM_C_ULONG, 0, 4294967295ll}, RangeCase{127, false, QIM_C_STINYINT, 0, 127},
                      RangeCase{-128, false, QIM_C_TINYINT, 0, -128}, RangeCase{255, false, QIM_C_UTINYINT, 0, 255},
                      RangeCase{32768, false, QIM_C_SSHORT, QIM_ERR_OUT_OF_RANGE, 0},
                      RangeCase{65535, false, QIM_C_USHORT, 0, 65535},
                      RangeCase{-32768, false, QIM_C_SHORT, 0, -32768}, RangeCase{2, false, QIM_C_BIT, QIM_ERR_OUT_OF_RANGE, 0},
                      RangeCase{1, false, QIM_C_BIT, 0, 1}, RangeCase{-7, false, QIM_C_SBIGINT, 0, -7},
                      RangeCase{-2147483647 - 1, false, QIM_C_SLONG, 0, -2147483647ll - 1}));

TEST(QimConvertToCType, IntegersAsTextAndNumbers)
{
    const std::int32_t v = -42;
    Out o = Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_CHAR);
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "-42");
    // For text the indicator is the length without the terminator.
    EXPECT_EQ(o.indicator, 3);
    // Read as signed, these two bytes would be 65000 - 65536 = -536, so the text shows whether the
    // unsigned flag is honoured.
    const std::uint16_t s = 65000;
    o = Convert(QIM_SQL_SMALLINT, &s, 2, QIM_C_CHAR, 32, true);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "65000");
    // A bit source counts as set for a non-zero byte, so 7 becomes the text "1" and not "7".
    const std::uint8_t bit = 7;
    o = Convert(QIM_SQL_BIT, &bit, 1, QIM_C_CHAR);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "1");
    o = Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_DOUBLE);
    EXPECT_EQ(As<double>(o), -42.0);
    o = Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_NUMERIC);
    EXPECT_EQ(o.result, 0);
    // The numeric structure takes 19 bytes: one each for precision, scale and sign, and 16 for the
    // value.
    EXPECT_EQ(o.indicator, 19);
    const auto n = As<SQL_NUMERIC_STRUCT>(o);
    // Sign 0 means negative and the value holds the magnitude, least significant byte first, so
    // -42 is sign 0 with 42 in the first byte.
    EXPECT_EQ(n.sign, 0);
    EXPECT_EQ(n.val[0], 42);
    // A number has no meaning as a date, which is a conversion error and not a range error.
    o = Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_DATE);
    EXPECT_EQ(o.result, QIM_ERR_CONVERSION);
    // The default C type is chosen from the SQL type; for an integer source that is a four-byte
    // signed integer.
    o = Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_DEFAULT);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(As<std::int32_t>(o), -42);
}

// ---- floating sources -------------------------------------------------------------------

struct FloatCase {
    double value;
    std::int16_t c;
    std::uint16_t result;
    // Also compared when the expected status is truncation, since the whole part is stored in that
    // case.
    double stored;
};
class QimFloatTargets : public ::testing::TestWithParam<FloatCase> {};
TEST_P(QimFloatTargets, TruncateTowardZeroWithinTheRange)
{
    const FloatCase &k = GetParam();
    const Out o = Convert(QIM_SQL_DOUBLE, &k.value, 8, k.c);
    EXPECT_EQ(o.result, k.result);
    // Only a range error ends the check early. A truncated result carries a usable value, such as
    // 2 for 2.75, which must be compared as well.
    if (k.result == QIM_ERR_OUT_OF_RANGE)
        return;
    double got = 0;
    // Each C type is read in its own width and then widened to double. The comparison can be exact
    // because the stored values chosen are ones that double holds exactly or that come back
    // unchanged.
    switch (k.c) {
    case QIM_C_LONG: got = As<std::int32_t>(o); break;
    case QIM_C_BIT: got = As<std::uint8_t>(o); break;
    case QIM_C_FLOAT: got = As<float>(o); break;
    case QIM_C_SBIGINT: got = double(As<std::int64_t>(o)); break;
    default: got = As<double>(o); break;
    }
    EXPECT_EQ(got, k.stored);
}
// Range is judged on the whole part: 0.5 fits a bit as 0 with truncation, while 2.75 would need a
// 2 and is out of range. NaN fits no integer. 3e9 lies above 2147483647, 1e19 above the 64-bit
// limit of about 9.22e18, and 1e39 above the float limit of about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Cases, QimFloatTargets,
    ::testing::Values(FloatCase{2.75, QIM_C_LONG, QIM_ERR_TRUNCATED, 2}, FloatCase{-2.75, QIM_C_LONG, QIM_ERR_TRUNCATED, -2},
                      FloatCase{2.75, QIM_C_BIT, QIM_ERR_OUT_OF_RANGE, 0}, FloatCase{0.5, QIM_C_BIT, QIM_ERR_TRUNCATED, 0},
                      FloatCase{3e9, QIM_C_LONG, QIM_ERR_OUT_OF_RANGE, 0}, FloatCase{NAN, QIM_C_LONG, QIM_ERR_OUT_OF_RANGE, 0},
                      FloatCase{1e39, QIM_C_FLOAT, QIM_ERR_OUT_OF_RANGE, 0}, FloatCase{1.5, QIM_C_FLOAT, 0, 1.5},
                      FloatCase{1e300, QIM_C_DOUBLE, 0, 1e300}, FloatCase{1e19, QIM_C_SBIGINT, QIM_ERR_OUT_OF_RANGE, 0},
                      FloatCase{-5, QIM_C_SBIGINT, 0, -5}));

TEST(QimConvertToCType, FloatsAsTextAreCutToTheBuffer)
{
    const double d = 123.456;
    // The double holds only the nearest binary value to 123.456, yet the text must show the short
    // form without stray digits.
    Out o = Convert(QIM_SQL_DOUBLE, &d, 8, QIM_C_CHAR);
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "123.456");
    EXPECT_EQ(o.indicator, 7);
    // Five bytes leave room for four characters and the terminator, so the text ends right after
    // the point.
    o = Convert(QIM_SQL_DOUBLE, &d, 8, QIM_C_CHAR, 5);
    EXPECT_EQ(o.result, QIM_ERR_TRUNCATED);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "123.");
    // For a cut floating value the indicator is 5 here, not the full length of 7. Character
    // sources differ: they report the length still to be read.
    EXPECT_EQ(o.indicator, 5);
    EXPECT_EQ(o.bytes[5], 0xCC);
    const float f = 2.5f;
    o = Convert(QIM_SQL_REAL, &f, 4, QIM_C_CHAR);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "2.5");
    o = Convert(QIM_SQL_DOUBLE, &d, 8, QIM_C_NUMERIC);
    EXPECT_EQ(o.result, 0);
    // Infinity has no numeric form and is reported as out of range, where the finite value above
    // converts.
    const double inf = INFINITY;
    o = Convert(QIM_SQL_DOUBLE, &inf, 8, QIM_C_NUMERIC);
    EXPECT_EQ(o.result, QIM_ERR_OUT_OF_RANGE);
}

// ---- texts in pieces ---------------------------------------------------------------------

TEST(QimConvertToCType, ALongTextIsReadInPieces)
{
    const char text[] = "0123456789";
    // The caller keeps the reading position between calls. It must start at 0 for a new value;
    // each call reads from it and moves it on.
    std::uint32_t offset = 0;
    // The indicator tells how much was left before the piece was taken. A four-byte buffer takes
    // three characters and a terminator, so the 10 characters count down as 10, 7, 4, 1.
    const std::int32_t indicators[] = {10, 7, 4, 1};
    const char *pieces[] = {"012", "345", "678", "9"};
    for (int i = 0; i < 4; ++i) {
        const Out o = Convert(QIM_SQL_VARCHAR, text, 10, QIM_C_CHAR, 4, false, &offset);
        // The first three calls report truncation because more text follows. The fourth takes the
        // single character left and ends with 0.
        EXPECT_EQ(o.result, i < 3 ? QIM_ERR_TRUNCATED : 0) << i;
        EXPECT_EQ(o.indicator, indicators[i]) << i;
        EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), pieces[i]) << i;
        EXPECT_EQ(o.bytes[4], 0xCC);
    }
    // The position ends at the full length, which shows that terminators were not counted as read
    // characters.
    EXPECT_EQ(offset, 10u);
    // As binary: the bytes without a terminator.
    offset = 0;
    // With no terminator to store, all six bytes carry data. That leaves 10 - 6 = 4 bytes for the
    // next call, which is the indicator it gives.
    Out o = Convert(QIM_SQL_CHAR, text, 10, QIM_C_BINARY, 6, false, &offset);
    EXPECT_EQ(o.result, QIM_ERR_TRUNCATED);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.bytes), 6), "012345");
    EXPECT_EQ(o.bytes[6], 0xCC);
    o = Convert(QIM_SQL_CHAR, text, 10, QIM_C_BINARY, 6, false, &offset);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.indicator, 4);
}

TEST(QimConvertToCType, ABinaryIsReadAsHexadecimalDigitsInPieces)
{
    const std::uint8_t bin[] = {0x0A, 0x0B, 0x0C};
    // Each byte becomes two digits, so three bytes need six characters and a terminator: seven
    // bytes is the smallest buffer that takes them whole.
    Out o = Convert(QIM_SQL_BINARY, bin, 3, QIM_C_CHAR, 7);
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "0A0B0C");
    EXPECT_EQ(o.indicator, 6);
    std::uint32_t offset = 0;
    // Three digits fit, so the cut falls inside the byte 0x0B: "0A0" ends with its first digit and
    // the next piece starts with "B". The position must therefore be able to stand between the two
    // digits of one byte.
    o = Convert(QIM_SQL_BINARY, bin, 3, QIM_C_CHAR, 4, false, &offset);
    EXPECT_EQ(o.result, QIM_ERR_TRUNCATED);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "0A0");
    EXPECT_EQ(o.indicator, 6);
    o = Convert(QIM_SQL_BINARY, bin, 3, QIM_C_CHAR, 4, false, &offset);
    EXPECT_EQ(o.result, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "B0C");
    // Lengths are counted in digits, not source bytes: six before the first piece, three before
    // the second.
    EXPECT_EQ(o.indicator, 3);
}

TEST(QimConvertToCType, AShortBinaryIsAConversionErrorForFixedTypes)
{
    const std::uint8_t bin[] = {1, 2, 3};
    // Three bytes are too few for a long of four, a double of eight or a timestamp of sixteen, so
    // nothing may be read as one of these.
    EXPECT_EQ(Convert(QIM_SQL_VARBINARY, bin, 3, QIM_C_LONG).result, QIM_ERR_CONVERSION);
    EXPECT_EQ(Convert(QIM_SQL_VARBINARY, bin, 3, QIM_C_DOUBLE).result, QIM_ERR_CONVERSION);
    EXPECT_EQ(Convert(QIM_SQL_VARBINARY, bin, 3, QIM_C_TIMESTAMP).result, QIM_ERR_CONVERSION);
    Out o = Convert(QIM_SQL_VARBINARY, bin, 3, QIM_C_SHORT);
    EXPECT_EQ(o.result, 0);
    // The first two bytes are taken as they lie in memory, so 1, 2 reads as 0x0201 on a
    // little-endian machine. The third byte is ignored.
    EXPECT_EQ(As<std::uint16_t>(o), 0x0201);
    EXPECT_EQ(o.indicator, 2);
    // A binary longer than the C type is accepted and only its first bytes count; the four nines
    // must not reach the result.
    const std::uint8_t big[8] = {1, 0, 0, 0, 9, 9, 9, 9};
    o = Convert(QIM_SQL_BINARY, big, 8, QIM_C_LONG);
    EXPECT_EQ(As<std::int32_t>(o), 1);
}

TEST(QimConvertToCType, FixedSizeSourcesMustHoldTheirValue)
{
    const std::int32_t v = 5;
    // The variable has four valid bytes, but the length given is 2. The length decides, because
    // the conversion cannot know how much memory really lies behind the pointer.
    EXPECT_EQ(Convert(QIM_SQL_INTEGER, &v, 2, QIM_C_LONG).result, QIM_ERR_CONVERSION);
    const double d = 1;
    EXPECT_EQ(Convert(QIM_SQL_DOUBLE, &d, 4, QIM_C_DOUBLE).result, QIM_ERR_CONVERSION);
    const SQL_DATE_STRUCT date{2001, 2, 3};
    // A date structure has three two-byte fields, six bytes in all, so a length of 4 would cut off
    // the day.
    EXPECT_EQ(Convert(QIM_SQL_TYPE_DATE, &date, 4, QIM_C_DATE).result, QIM_ERR_CONVERSION);
    // A buffer that is given but smaller than the C type is refused too.
    EXPECT_EQ(Convert(QIM_SQL_INTEGER, &v, 4, QIM_C_DOUBLE, 4).result, QIM_ERR_CONVERSION);
}

// ---- texts to numbers and dates -------------------------------------------------------------

TEST(QimConvertToCType, TextsToNumbers)
{
    // The text is read as a number first and then cut to its whole part, giving 12 with a
    // truncation status, as for a floating source.
    Out o = Convert(QIM_SQL_CHAR, "12.5", 4, QIM_C_SSHORT);
    EXPECT_EQ(o.result, QIM_ERR_TRUNCATED);
    EXPECT_EQ(As<std::int16_t>(o), 12);
    // Text that is no number at all gets its own status, apart from a well-formed number that does
    // not fit: 40000 lies above 32767 and is out of range.
    EXPECT_EQ(Convert(QIM_SQL_CHAR, "x", 1, QIM_C_SSHORT).result, QIM_ERR_ASSIGNMENT);
    EXPECT_EQ(Convert(QIM_SQL_CHAR, "40000", 5, QIM_C_SSHORT).result, QIM_ERR_OUT_OF_RANGE);
    // The length here is found from the terminator. The value is the smallest 64-bit integer,
    // whose magnitude has no positive counterpart in that type, so code that parses the digits as
    // signed and then negates would overflow.
    o = Convert(QIM_SQL_VARCHAR, "-9223372036854775808", QIM_NTS, QIM_C_SBIGINT);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(As<std::int64_t>(o), INT64_MIN);
    o = Convert(QIM_SQL_VARCHAR, "-12.340", 7, QIM_C_NUMERIC);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.indicator, 19);
    // The trailing zero counts: "-12.340" has three digits after the point, so the scale is 3 and
    // not 2.
    EXPECT_EQ(As<SQL_NUMERIC_STRUCT>(o).scale, 3);
    o = Convert(QIM_SQL_CHAR, "2.5e1", 5, QIM_C_DOUBLE);
    EXPECT_EQ(As<double>(o), 25.0);
    // Only the value's bytes count: "12" of "123".
    o = Convert(QIM_SQL_CHAR, "123", 2, QIM_C_LONG);
    EXPECT_EQ(As<std::int32_t>(o), 12);
}

TEST(QimConvertToCType, TextsToDatesTimesAndTimestamps)
{
    // Fixes the date settings so that the results below do not depend on earlier ones. The format
    // is month first, while the texts that follow are year first and must be accepted all the
    // same.
    QimSetThreadDateSettings("MM/DD/CCYY", 1900);
    Out o = Convert(QIM_SQL_CHAR, "2001-02-03", 10, QIM_C_TYPE_DATE);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.indicator, 6);
    EXPECT_EQ(As<SQL_DATE_STRUCT>(o).day, 3);
    // The text has the right shape, but February has no 30th day, so the calendar must be checked
    // as well.
    EXPECT_EQ(Convert(QIM_SQL_CHAR, "2001-02-30", 10, QIM_C_DATE).result, QIM_ERR_CONVERSION);
    o = Convert(QIM_SQL_CHAR, "10:30 PM", 8, QIM_C_TIME);
    EXPECT_EQ(As<SQL_TIME_STRUCT>(o).hour, 22);
    o = Convert(QIM_SQL_CHAR, "2001-02-03 04:05:06.7", QIM_NTS, QIM_C_TIMESTAMP);
    EXPECT_EQ(o.indicator, 16);
    // The fraction counts billionths of a second, so .7 becomes 700000000.
    EXPECT_EQ(As<SQL_TIMESTAMP_STRUCT>(o).fraction, 700000000u);
}

// ---- date and time sources ---------------------------------------------------------------------

TEST(QimConvertToCType, DatesAndTimesBetweenKinds)
{
    // The last field is 7 billionths of a second. The text form below shows only thousandths, so
    // it prints as .000.
    const SQL_TIMESTAMP_STRUCT ts{2001, 2, 3, 4, 5, 6, 7};
    Out o = Convert(QIM_SQL_TYPE_TIMESTAMP, &ts, 16, QIM_C_DATE);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(As<SQL_DATE_STRUCT>(o).year, 2001);
    EXPECT_EQ(o.indicator, 6);
    // The source is given once as QIM_SQL_TYPE_TIMESTAMP and once as QIM_SQL_TIMESTAMP; both codes
    // must be read as the same structure.
    o = Convert(QIM_SQL_TIMESTAMP, &ts, 16, QIM_C_TYPE_TIME);
    EXPECT_EQ(As<SQL_TIME_STRUCT>(o).second, 6);
    o = Convert(QIM_SQL_TIMESTAMP, &ts, 16, QIM_C_CHAR);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "2001-02-03 04:05:06.000");
    const SQL_DATE_STRUCT d{2001, 2, 3};
    // A date becomes midnight of that day. The time fields have to be stored as zeros, since the
    // target held 0xCC before the call.
    o = Convert(QIM_SQL_DATE, &d, 6, QIM_C_TIMESTAMP);
    const auto t2 = As<SQL_TIMESTAMP_STRUCT>(o);
    EXPECT_EQ(t2.day, 3);
    EXPECT_EQ(t2.hour, 0);
    EXPECT_EQ(t2.fraction, 0u);
    EXPECT_EQ(o.indicator, 16);
    // A date holds no time and a time holds no date, so neither converts to the other. Only the
    // timestamp has a rule for filling the missing half.
    EXPECT_EQ(Convert(QIM_SQL_DATE, &d, 6, QIM_C_TIME).result, QIM_ERR_CONVERSION);
    const SQL_TIME_STRUCT tm{10, 30, 0};
    EXPECT_EQ(Convert(QIM_SQL_TIME, &tm, 6, QIM_C_DATE).result, QIM_ERR_CONVERSION);
    EXPECT_EQ(Convert(QIM_SQL_TIME, &tm, 6, QIM_C_LONG).result, QIM_ERR_CONVERSION);
    // A time to a timestamp carries today's date.
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    // The expected day is the local one, not UTC. The structure counts years from 1900 and months
    // from 0, hence the additions in the checks below.
    localtime_r(&now, &today);
    o = Convert(QIM_SQL_TYPE_TIME, &tm, 6, QIM_C_TYPE_TIMESTAMP);
    const auto t3 = As<SQL_TIMESTAMP_STRUCT>(o);
    EXPECT_EQ(t3.year, today.tm_year + 1900);
    EXPECT_EQ(t3.month, today.tm_mon + 1);
    EXPECT_EQ(t3.hour, 10);
    EXPECT_EQ(t3.minute, 30);
    // Eight bytes hold seven characters and the terminator, so the text stops before the second
    // dash.
    o = Convert(QIM_SQL_DATE, &d, 6, QIM_C_CHAR, 8);
    EXPECT_EQ(o.result, QIM_ERR_TRUNCATED);
    EXPECT_STREQ(reinterpret_cast<const char *>(o.bytes), "2001-02");
}

// ---- NULL, defaults and what is not supported -------------------------------------------------

TEST(QimConvertToCType, NullClearsTheTargetAndIndicatesMinusOne)
{
    // A null pointer alone makes the value NULL, even with an ordinary length of 4.
    Out o = Convert(QIM_SQL_INTEGER, nullptr, 4, QIM_C_NUMERIC);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.indicator, -1);
    const auto n = As<SQL_NUMERIC_STRUCT>(o);
    // A cleared numeric is not all zero bytes: it is a valid zero with precision 1, scale 0 and
    // the positive sign 1.
    EXPECT_EQ(n.precision, 1);
    EXPECT_EQ(n.scale, 0);
    EXPECT_EQ(n.sign, 1);
    EXPECT_EQ(n.val[0], 0);
    const std::int32_t v = 5;
    // The length can also mark NULL, and it wins over the pointer: the 5 behind it must not
    // appear.
    o = Convert(QIM_SQL_INTEGER, &v, QIM_NULL_DATA, QIM_C_LONG);
    EXPECT_EQ(As<std::int32_t>(o), 0);
    // Only the four bytes of the C type are cleared, not the whole buffer that was offered.
    EXPECT_EQ(o.bytes[4], 0xCC);
    o = Convert(QIM_SQL_CHAR, "x", QIM_NULL_DATA, QIM_C_CHAR);
    // A text target becomes an empty string. A binary target has no terminator to store, so its
    // first byte keeps the fill.
    EXPECT_EQ(o.bytes[0], 0);
    o = Convert(QIM_SQL_BINARY, "x", QIM_NULL_DATA, QIM_C_BINARY);
    EXPECT_EQ(o.bytes[0], 0xCC);
    // A NULL of a numeric source is accepted, although the same source with a value is refused as
    // not supported. The default C type must therefore still be found for it.
    o = Convert(QIM_SQL_NUMERIC, nullptr, QIM_NULL_DATA, QIM_C_DEFAULT);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(As<SQL_NUMERIC_STRUCT>(o).precision, 1);
    // With an unknown source type the default C type cannot be chosen, so even a NULL is refused.
    EXPECT_EQ(Convert(77, nullptr, QIM_NULL_DATA, QIM_C_DEFAULT).result, QIM_ERR_NOT_CAPABLE);
}

TEST(QimConvertToCType, NumericDecimalAndBigintSourcesAreNotAccepted)
{
    EXPECT_EQ(Convert(QIM_SQL_NUMERIC, "1", 1, QIM_C_CHAR).result, QIM_ERR_NOT_CAPABLE);
    EXPECT_EQ(Convert(QIM_SQL_DECIMAL, "1", 1, QIM_C_CHAR).result, QIM_ERR_NOT_CAPABLE);
    const std::int64_t b = 1;
    EXPECT_EQ(Convert(QIM_SQL_BIGINT, &b, 8, QIM_C_SBIGINT).result, QIM_ERR_NOT_CAPABLE);
    // Here the source is supported and the C type is not. That gives a conversion error, where an
    // unsupported source gives "not capable".
    EXPECT_EQ(Convert(QIM_SQL_CHAR, "1", 1, 3).result, QIM_ERR_CONVERSION);
}

TEST(QimConvertToCType, WithoutABufferOnlyTheLengthIsReported)
{
    std::int32_t ind = 0;
    // Calls the function directly because Convert passes a target of its own each time. The
    // missing buffer is not treated as truncation: the status is 0 and the length leaves out the
    // terminator.
    EXPECT_EQ(QimConvertToCType(QIM_SQL_VARCHAR, false, "abcdef", 6, nullptr, QIM_C_CHAR, nullptr, 0, &ind), 0);
    EXPECT_EQ(ind, 6);
    const std::int32_t v = 1;
    EXPECT_EQ(QimConvertToCType(QIM_SQL_INTEGER, false, &v, 4, nullptr, QIM_C_DOUBLE, nullptr, 0, &ind), 0);
    // For a fixed type the length is that of the C type, 8 for a double, and not the 4 bytes of
    // the source.
    EXPECT_EQ(ind, 8);
}

} // namespace

namespace {

// Every source and C type pair over values in buffers of exactly their
// length and targets of exactly their size: under AddressSanitizer a read or
// write past either fails the test.
TEST(QimConvertToCTypePairs, StayInsideTheirBuffers)
{
    const std::int16_t sources[] = {QIM_SQL_CHAR, QIM_SQL_VARCHAR, QIM_SQL_LONGVARCHAR, QIM_SQL_BINARY,
                                    QIM_SQL_VARBINARY, QIM_SQL_INTEGER, QIM_SQL_SMALLINT, QIM_SQL_TINYINT,
                                    QIM_SQL_BIT, QIM_SQL_REAL, QIM_SQL_FLOAT, QIM_SQL_DOUBLE, QIM_SQL_DATE,
                                    QIM_SQL_TIME, QIM_SQL_TIMESTAMP, QIM_SQL_TYPE_DATE, QIM_SQL_NUMERIC};
    const std::int16_t targets[] = {QIM_C_CHAR, QIM_C_NUMERIC, QIM_C_LONG, QIM_C_SHORT, QIM_C_FLOAT, QIM_C_DOUBLE,
                                    QIM_C_DATE, QIM_C_TIME, QIM_C_TIMESTAMP, QIM_C_TYPE_DATE, QIM_C_TYPE_TIME,
                                    QIM_C_TYPE_TIMESTAMP, QIM_C_DEFAULT, QIM_C_BINARY, QIM_C_BIT, QIM_C_TINYINT,
                                    QIM_C_SSHORT, QIM_C_SLONG, QIM_C_USHORT, QIM_C_ULONG, QIM_C_SBIGINT,
                                    QIM_C_STINYINT, QIM_C_UBIGINT, QIM_C_UTINYINT};
    // A fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937 rng(71710);
    const std::string texts[] = {"12", "2001-02-03", "10:30:00", "2001-02-03 04:05:06.5", "-7.25", "x", ""};
    for (std::int16_t src : sources) {
        for (std::int16_t dst : targets) {
            for (int round = 0; round < 6; ++round) {
                // Lengths run from 0 to 19, so a fixed-size source is met with too few bytes as
                // well as with more than it needs.
                std::size_t n = rng() % 20;
                std::string text;
                if (src == QIM_SQL_CHAR || src == QIM_SQL_VARCHAR || src == QIM_SQL_LONGVARCHAR) {
                    // Character sources take a text that may parse as a number, date or time, so
                    // the code behind a successful parse is reached as well. Random bytes would
                    // seldom get that far.
                    text = texts[rng() % 7];
                    n = text.size();
                }
                // The array has exactly n bytes, so one read too many leaves the allocation. A
                // length of 0 still gets one byte, which gives the call a pointer that is not
                // null.
                std::unique_ptr<std::uint8_t[]> v(new std::uint8_t[n ? n : 1]);
                // An empty text also selects random bytes here, but then n is 0 for a character
                // source and the loop does not run.
                for (std::size_t k = 0; k < n; ++k)
                    v[k] = text.empty() ? std::uint8_t(rng() % 256) : std::uint8_t(text[k]);
                // Types without a fixed size report 0 and get a random buffer size from 0 to 11,
                // which brings in cut results.
                const std::int32_t size = QimCTypeSize(dst) ? QimCTypeSize(dst) : std::int32_t(rng() % 12);
                std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size ? size : 1]);
                std::uint32_t offset = 0;
                std::int32_t ind = 0;
                // The status is not checked, since many of these pairs are meant to fail. A size
                // of 0 is passed with a null target and takes the path that only reports the
                // length.
                QimConvertToCType(src, rng() % 2 == 0, v.get(), std::int32_t(n), &offset, dst,
                                  size ? out.get() : nullptr, size, &ind);
            }
        }
    }
}

} // namespace
