// Set-up of the in-process client engine that the service shell drives:
// the trigger agent's lock and the per-thread engine storage.
#pragma once
#include <cstdint>

// Clears the trigger-agent pointer and creates the lock that guards its lazy
// creation -> 0.
std::uint32_t VukInitTriggerAgent();
// Destroys the trigger agent when one exists and deletes the lock.
void VukExitTriggerAgent();
// Allocates the per-thread slots (thread object, task object) and clears the
// clean-up arrays -> 0, or 5001 when no slot can be had.
std::uint32_t VukInitThreadStorage();
// Destroys every thread's engine objects and frees the slots.
void VukExitThreadStorage();
// Whether the thread storage is set up (tests).
bool VukThreadStorageReady();
