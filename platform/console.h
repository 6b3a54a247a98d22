// Console control events from signals: SIGINT is Ctrl+C, SIGQUIT Ctrl+Break,
// SIGHUP the console closing and SIGTERM a shutdown. The handler runs on a
// thread of our own (never inside a signal handler), one event at a time.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

using ConsoleCtrlHandler = int (*)(std::uint32_t ctrlType);

// Installs the handler (one at a time; null with add = false removes it).
// Blocks the four signals in the calling thread, so call it before any other
// thread is started: threads created afterwards inherit the mask and the
// signals reach the handler's thread only.
bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add);

// The console event a signal stands for, or -1.
int ConsoleEventFromSignal(int signo);

} // namespace plat
