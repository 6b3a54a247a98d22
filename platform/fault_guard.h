// Runs foreign code (extension libraries) so that a fault inside it ends
// the call instead of the process: a hardware fault signal on the calling
// thread (SIGSEGV, SIGBUS, SIGFPE, SIGILL) jumps back out of the guarded
// call, and a C++ exception is caught at its edge. The fault is reported
// with the exception code the error texts name (0xC0000005 for an access
// violation, and so on).
//
// Each guarding thread gets an alternate signal stack once, so a stack
// overflow is caught too (as an access violation). A fault outside every guard goes to the handler
// that was in place before (the default: the process ends with a core).
// What the foreign code held when it faulted (locks, heap blocks) is left
// as it was: the caller treats the code as failed and logs it.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionFloatInvalid = 0xC0000090;
inline constexpr std::uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionCpp = 0xE06D7363;

using GuardedFn = void (*)(void *pvContext);

// Runs fn(ctx): 0 when it returned, else the exception code of the fault.
// Guards nest: a fault is taken by the innermost guard of its thread.
std::uint32_t GuardedCall(GuardedFn fn, void *pvContext);

// The system's text for an exception code ("" for an unknown one).
const char *ExceptionText(std::uint32_t ulCode);

} // namespace plat
