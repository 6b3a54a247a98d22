// Console events from signals, delivered on a thread of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "platform/console.h"

namespace {
std::atomic<int> gEvents[8];
int Handler(std::uint32_t e)
{
    if (e < 8)
        gEvents[e].fetch_add(1);
    return 1;
}
bool WaitFor(int e, int count)
{
    for (int i = 0; i < 200; ++i) {
        if (gEvents[e].load() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

TEST(Console, SignalsBecomeConsoleEvents)
{
    EXPECT_EQ(plat::ConsoleEventFromSignal(SIGINT), 0);
    EXPECT_EQ(plat::ConsoleEventFromSignal(SIGQUIT), 1);
    EXPECT_EQ(plat::ConsoleEventFromSignal(SIGHUP), 2);
    EXPECT_EQ(plat::ConsoleEventFromSignal(SIGTERM), 6);
    EXPECT_EQ(plat::ConsoleEventFromSignal(SIGUSR1), -1);

    ASSERT_TRUE(plat::SetConsoleCtrlHandler(Handler, true));
    // The process goes on after each one: the handler decides.
    struct { int sig; std::uint32_t ev; } table[] = {
        {SIGINT, plat::kCtrlCEvent}, {SIGQUIT, plat::kCtrlBreakEvent},
        {SIGHUP, plat::kCtrlCloseEvent}, {SIGTERM, plat::kCtrlShutdownEvent}};
    for (auto t : table) {
        SCOPED_TRACE(t.sig);
        int before = gEvents[t.ev].load();
        ASSERT_EQ(kill(getpid(), t.sig), 0);
        EXPECT_TRUE(WaitFor(static_cast<int>(t.ev), before + 1));
    }
    // Threads started after the handler do not take the signals either.
    std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    int before = gEvents[plat::kCtrlCEvent].load();
    kill(getpid(), SIGINT);
    EXPECT_TRUE(WaitFor(plat::kCtrlCEvent, before + 1));
    other.join();
    EXPECT_FALSE(plat::SetConsoleCtrlHandler(nullptr, true));
}
