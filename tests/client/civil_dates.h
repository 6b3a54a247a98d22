// Civil dates by the standard library's calendar, the reference of the
// client engine's date tests.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

namespace civil {

// The Julian day of a civil date: 1 January 1970 is day 2440588.
inline double Julian(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    return double(sys_days(year(y) / month(m) / day(d)).time_since_epoch().count() + 2440588);
}

// CCYYMMDD.
inline std::string Text(int y, unsigned m, unsigned d)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, "%04d%02u%02u", y, m, d);
    return ac;
}

} // namespace civil
