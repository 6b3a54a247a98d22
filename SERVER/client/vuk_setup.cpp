// The engine's set-up as far as the server shell needs it. The trigger agent
// and the per-thread engine objects are filled in with the client engine.
#include "client/vuk_setup.h"

#include <atomic>
#include <memory>

#include "platform/sync.h"
#include "runtime/lock_ranks.h"

namespace {

std::unique_ptr<plat::CriticalSection> gpcsTriggerAgent;
void *gpvTriggerAgent = nullptr;
std::atomic<bool> gbThreadStorage{false};

} // namespace

std::uint32_t VukInitTriggerAgent()
{
    gpvTriggerAgent = nullptr;
    gpcsTriggerAgent = std::make_unique<plat::CriticalSection>(LOCK_RANK_TRIGGER_AGENT, "gpcsTriggerAgent");
    return 0;
}

void VukExitTriggerAgent()
{
    gpvTriggerAgent = nullptr;
    gpcsTriggerAgent.reset();
}

std::uint32_t VukInitThreadStorage()
{
    // Per-thread engine objects live in thread_local storage, which cannot
    // run out the way a fixed slot table can.
    gbThreadStorage.store(true);
    return 0;
}

void VukExitThreadStorage()
{
    gbThreadStorage.store(false);
}

bool VukThreadStorageReady()
{
    return gbThreadStorage.load();
}
