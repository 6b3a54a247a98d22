// Console control events delivered from a sigwait thread.
#include "platform/console.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "platform/lasterror.h"

namespace plat {

namespace {

// Null means no handler is installed. Callers store it while the signal thread reads it, hence
// atomic.
std::atomic<ConsoleCtrlHandler> g_handler{nullptr};
std::once_flag g_threadOnce;

sigset_t ConsoleSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs on a detached thread for the life of the process. sigwait takes blocked signals
// synchronously, so the handler runs as ordinary code and the next signal waits until it returns.
void SignalLoop()
{
    sigset_t set = ConsoleSignals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0)
            continue;
        int event = ConsoleEventFromSignal(signo);
        ConsoleCtrlHandler h = g_handler.load();
        if (event < 0)
            continue;
        // _Exit runs no destructors or atexit functions. The status follows the shell's rule:
        // SIGTERM (15) gives 143.
        if (h == nullptr) {
            // The handler was removed: the default console action ends the
            // process.
            std::_Exit(128 + signo);
        }
        h(static_cast<std::uint32_t>(event));
    }
}

} // namespace

int ConsoleEventFromSignal(int signo)
{
    switch (signo) {
    case SIGINT: return static_cast<int>(kCtrlCEvent);
    case SIGQUIT: return static_cast<int>(kCtrlBreakEvent);
    case SIGHUP: return static_cast<int>(kCtrlCloseEvent);
    case SIGTERM: return static_cast<int>(kCtrlShutdownEvent);
    default: return -1;
    }
}

bool SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add)
{
    if (!add) {
        // Null removes whichever handler is installed, any other value only itself. The signals
        // stay blocked and the thread keeps running.
        if (handler == nullptr || g_handler.load() == handler)
            g_handler.store(nullptr);
        return true;
    }
    if (handler == nullptr) {
        SetLastError(kErrInvalidParameter);
        return false;
    }
    // The mask must be set before the thread starts and inherits it, since sigwait needs its
    // signals blocked.
    sigset_t set = ConsoleSignals();
    int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        SetLastErrorFromErrno(rc);
        return false;
    }
    // Stored before the thread starts, because a signal taken with no handler ends the process.
    g_handler.store(handler);
    bool started = true;
    std::call_once(g_threadOnce, [&started] {
        try {
            std::thread(SignalLoop).detach();
        } catch (...) {
            started = false;
        }
    });
    if (!started) {
        g_handler.store(nullptr);
        SetLastError(kErrNotEnoughMemory);
        return false;
    }
    return true;
}

} // namespace plat
