// The SQL engine's value conversions: number texts to and from doubles and
// 64-bit integers, date, time and timestamp texts in both directions (the
// user's date format and the ODBC escape forms), the ODBC string-output
// rule and the numeric structure.
//
// Every routine reads only the bytes its input has: a length is a count of
// bytes, or -3 for a NUL-terminated text that is measured; a text is never
// read past its length.
#pragma once
#include <cstddef>
#include <cstdint>

struct SQL_DATE_STRUCT {
    std::int16_t year;
    std::uint16_t month;
    std::uint16_t day;
};
struct SQL_TIME_STRUCT {
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
};
struct SQL_TIMESTAMP_STRUCT {
    std::int16_t year;
    std::uint16_t month, day, hour, minute, second;
    std::uint32_t fraction;   // nanoseconds
};
struct SQL_NUMERIC_STRUCT {
    std::uint8_t precision;
    std::int8_t scale;
    std::uint8_t sign;        // 1 positive, 0 negative
    std::uint8_t val[16];     // little-endian magnitude; only the low 8 bytes are filled
};
static_assert(sizeof(SQL_DATE_STRUCT) == 6);
static_assert(sizeof(SQL_TIME_STRUCT) == 6);
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == 16);
static_assert(sizeof(SQL_NUMERIC_STRUCT) == 19);

inline constexpr std::int32_t QIM_NTS = -3;   // NUL-terminated text: measure it

// The calling thread's date format (a mask of C, Y, M, D and separators, at
// most 12 characters) and epoch year, as the server applies the
// connection's settings before SQL work. Defaults: "MM/DD/CCYY", 1900.
void QimSetThreadDateSettings(const char *pszMask, std::uint16_t usEpoch);

// Number text -> double. 0, 2102 (a fraction with the integer flag; the
// value keeps it), 2111 (outside [dLow, dHigh]; the value is stored) or
// 2112 (not a number).
std::uint16_t QimTextToDouble(const char *pszText, std::int32_t lLength, bool bInteger, double dLow, double dHigh,
                              double *pdOut);
// Shortest text of a double. 0, or 1 when only the first ulSize bytes could
// be copied (no NUL).
int QimDoubleToText(double dValue, bool bExponent, char *pszOut, std::size_t ulSize);

// ODBC string output: the full byte length goes to *pLength (may be null);
// a null output only reports it. 0 when the text fits, else 2102 with
// size - 1 bytes and a NUL (nothing with a size of 0 or less).
std::uint16_t QimReturnText16(char *pszOut, std::int16_t sSize, std::int16_t *psLength, const char *pszText);
std::uint16_t QimReturnText32(char *pszOut, std::int32_t lSize, std::int32_t *plLength, const char *pszText);
// 0 for a null text; -3 measures it; at most lMaximum; negative gives 0.
std::int32_t QimClampLength(const char *pszText, std::int32_t lLength, std::int32_t lMaximum);

// "CCYY-MM-DD", "HH:MM:SS", "CCYY-MM-DD HH:MM:SS.mmm" copied into ulSize
// bytes as strncpy does (not ended when the text fills them). 0 or 2111.
std::uint16_t QimFormatDate(const SQL_DATE_STRUCT *pstDate, char *pszOut, std::size_t ulSize);
std::uint16_t QimFormatTime(const SQL_TIME_STRUCT *pstTime, char *pszOut, std::size_t ulSize);
std::uint16_t QimFormatTimestamp(const SQL_TIMESTAMP_STRUCT *pstTimestamp, char *pszOut, std::size_t ulSize);

// 0 when the text fits the date-format mask, else 2109.
std::uint16_t QimCheckDateMask(const char *pszText, const char *pszMask);
// Date text under a mask and epoch. 0, 2101 or 2109; *plUsed receives the
// length of the date text (up to a NUL, a blank or, when asked, an
// apostrophe).
std::uint16_t QimParseDateByFormat(const char *pszText, std::int32_t lLength, bool bStopAtApostrophe,
                                   const char *pszMask, std::uint16_t usEpoch, SQL_DATE_STRUCT *pstDate,
                                   std::int32_t *plUsed);
// Date, time and timestamp texts, plain or in the ODBC escape forms. 0 or
// 2109.
std::uint16_t QimParseDate(const char *pszText, std::int32_t lLength, SQL_DATE_STRUCT *pstDate);
std::uint16_t QimParseTime(const char *pszText, std::int32_t lLength, SQL_TIME_STRUCT *pstTime);
std::uint16_t QimParseTimestamp(const char *pszText, std::int32_t lLength, SQL_TIMESTAMP_STRUCT *pstTimestamp);

// Truncation toward zero; a value beyond the 64-bit range is clamped to its
// end and NaN gives 0.
void QimDoubleToInt64(double dValue, std::int64_t *pllOut);
void QimInt64ToDouble(std::int64_t llValue, double *pdOut);
void QimUInt64ToDouble(std::uint64_t ullValue, double *pdOut);
// 0, 2102 (a fraction that is not zero was dropped), 2111 (beyond the
// 64-bit range) or 2112.
std::uint16_t QimTextToInt64(const char *pszText, std::int32_t lLength, std::int64_t *pllOut);
std::uint16_t QimTextToUInt64(const char *pszText, std::int32_t lLength, std::uint64_t *pullOut);
// 0, or 2112 when the text does not fit.
std::uint16_t QimInt64ToText(std::int64_t llValue, char *pszOut, std::size_t ulSize);
std::uint16_t QimUInt64ToText(std::uint64_t ullValue, char *pszOut, std::size_t ulSize);

// The numeric structure. 0, 2102 (digits dropped), 2111 or 2112.
std::uint16_t QimDoubleToNumericStruct(double dValue, SQL_NUMERIC_STRUCT *pstOut);
std::uint16_t QimTextToNumericStruct(const char *pszText, std::int32_t lLength, SQL_NUMERIC_STRUCT *pstOut);
std::uint16_t QimNumericStructToDouble(const SQL_NUMERIC_STRUCT *pstIn, double *pdOut);
std::uint16_t QimNumericStructToText(const SQL_NUMERIC_STRUCT *pstIn, char *pszOut, std::size_t ulSize);
