// Date and number conversions of the client engine: Julian day numbers and
// eight-digit date texts, numbers as fixed-width texts, the NTX text form of
// numeric keys and the eight-byte sortable form of floating-point keys.
//
// Julian day: the days of the years before the date's year (QimDaysBeforeYear)
// + the day of the year + 1721425, so 1 January of year 1 is day 1721426;
// 0 is the empty date. Date text: CCYYMMDD, eight blanks when empty.
#pragma once
#include <cstdint>

#include "client/error_codes.h"

inline constexpr double VUK_JULIAN_OFFSET = 1721425.0;
// "Date won't convert to julian." / "Converted to negative julian date."
inline constexpr std::uint32_t VUK_ERR_DATE = ERR_API_BAD_DATE;
// Day of the year beyond the year.
inline constexpr std::uint32_t VUK_ERR_EMPTY = ERR_API_BAD_DAY;

bool VukIsLeapYear(std::int32_t lYear);

// The number read from at most 127 characters (leading blanks skipped,
// reading stops at the first character that is not part of a number).
double VukTextToDouble(const char *pszText, std::uint32_t ulLength);
std::int32_t VukTextToLong(const char *pszText, std::uint32_t ulLength);

// Right-aligned in exactly |width| characters, blank padded (positive width)
// or zero padded (negative width); too long: the width filled with '*'. No
// NUL is written.
void VukFormatLong(std::int64_t llValue, char *pszOut, std::int32_t lWidth);

// Exactly w characters, no NUL (see the source for the placement rules); an
// invalid width or decimals writes only a NUL in the first byte.
void VukFormatDouble(double dValue, char *pszOut, std::int32_t lWidth, std::int32_t lDecimals);

// 1..366, or -1 for a negative year, a month outside 1..12, a day below 1 or
// beyond the month.
std::int32_t VukDayOfYear(std::int32_t lYear, std::int32_t lMonth, std::int32_t lDay);
// 0, or 5079 with month and day 0 when the day lies beyond the year.
std::uint32_t VukDayOfYearToMonthDay(std::int32_t lYear, std::int32_t lDayOfYear, std::int32_t *plMonth,
                                     std::int32_t *plDay);

// 0 with the day number (0 for an empty or all-zero date), or 5095 with the
// text of the failure in *ppszText when given.
std::uint32_t VukDateTextToJulian(const char *pszText, double *pdJulian, const char **ppszText = nullptr);
// Eight characters, no NUL.
void VukJulianToDateText(char *pszOut, double dJulian);

// NTX numeric key text of exactly width characters: leading blanks become
// '0'; a negative number's leading zeros and '-' become ',' and every
// following character c becomes 92 - c.
void VukFormatNtxNumber(double dValue, char *pszOut, std::int32_t lWidth, std::int32_t lDecimals);
// The same mapping applied in place to a formatted number text of w characters.
void VukNtxKeyText(char *pszText, std::int32_t w);

// Sortable eight-byte key of a double and its inverse.
void VukDoubleToKey(double dValue, std::uint8_t *pucKey);
double VukKeyToDouble(const std::uint8_t *pucKey);
