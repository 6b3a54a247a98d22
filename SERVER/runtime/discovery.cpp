// Discovery threads and name registration. The answers to discovery
// requests come with the discovery protocol; for now the threads take part
// in the start hand-shake and wait for the stop.
#include "runtime/discovery.h"

#include <atomic>

#include "runtime/service.h"

namespace {
std::atomic<std::uint32_t> gulNamesRegistered{0};
}

void CommMailSlotThread()
{
    if (!SvcThreadStartHandshake())
        return;
    SvcWaitForStop();
}

void CommMulticastThread()
{
    if (!SvcThreadStartHandshake())
        return;
    SvcWaitForStop();
}

void CommRegisterNames(std::uint32_t ulRegister)
{
    // Registration has no network effect here; only the state is kept so
    // that a second call in the same state does nothing.
    gulNamesRegistered.store(ulRegister != 0 ? 1u : 0u);
}
