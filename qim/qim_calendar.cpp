/*
 * Counts the days before a year by the Gregorian leap rule; for 2001 that is 730000 + 500 - 20 + 5
 * = 730485.
 */
#include "qim/qim_calendar.h"

std::int32_t QimDaysBeforeYear(std::int32_t year)
{
    const std::int32_t y = std::int16_t(std::uint16_t(year - 1));
    return 365 * y + y / 4 - y / 100 + y / 400;
}
