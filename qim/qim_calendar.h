// Calendar arithmetic shared by the whole server: Julian day numbers of the
// proleptic Gregorian calendar are the days of the years before a date's
// year, plus its day of the year, plus 1721425 (1 January of year 1 is day
// 1721426).
#pragma once
#include <cstdint>

// Days in the Gregorian years before `year`. The year minus one is taken as
// a signed 16-bit value and the divisions truncate toward zero, as every
// caller of the date conversions expects.
std::int32_t QimDaysBeforeYear(std::int32_t year);
