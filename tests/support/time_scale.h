// How far the test client's time-outs stretch in the build the tests run
// in. A time-out here bounds "it hangs", it never measures anything, so
// stretching it hides no fault: under ThreadSanitizer the server runs
// several times slower (CMake defines JEX_TIME_SCALE for that build), and
// a bound written for the ordinary build would fail long operations that
// are merely slow. Checks that nothing arrives within a time stay as
// written (they only wait longer when scaled, so they are not).
#pragma once

namespace jextest {

#ifdef JEX_TIME_SCALE
inline constexpr int kTimeScale = JEX_TIME_SCALE;
#else
inline constexpr int kTimeScale = 1;
#endif

// A time-out in milliseconds as the running build needs it.
constexpr long long ScaledMs(long long ms) { return ms * kTimeScale; }

} // namespace jextest
