/*
 * Runs a function so that a hardware fault or a C++ exception in it comes back as a code.
 * GuardedCall installs the signal handlers once per process, gives the thread an alternate stack
 * and links in a frame; Handler, on the faulting thread, stores the code in that frame and jumps
 * back to it. Frames form a chain per thread, so guarded calls can nest and the innermost one
 * takes the fault.
 */
#include "platform/fault_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kAltStackSize = 256 * 1024;

struct GUARD_FRAME {
    sigjmp_buf env;
    // Volatile, so that the value the handler stores can be relied on after the jump back into
    // GuardedCall.
    volatile std::uint32_t ulCode = 0;
    GUARD_FRAME *pOuter = nullptr;
};

thread_local GUARD_FRAME *tpFrame = nullptr;
thread_local bool tbAltStack = false;

// The actions in force before Install, in the order of kSignals; IndexOf finds the slot.
struct sigaction gaOld[4];
std::once_flag gInstall;

std::uint32_t CodeOf(int iSignal, const siginfo_t *pInfo)
{
    switch (iSignal) {
    case SIGSEGV: return kExceptionAccessViolation;
    case SIGBUS: return kExceptionInPageError;
    case SIGILL: return kExceptionIllegalInstruction;
    case SIGFPE: return pInfo && (pInfo->si_code == FPE_INTDIV) ? kExceptionIntDivideByZero : kExceptionFloatInvalid;
    default: return kExceptionAccessViolation;
    }
}

int IndexOf(int iSignal)
{
    for (int i = 0; i < 4; ++i)
        if (kSignals[i] == iSignal) return i;
    return -1;
}

void Handler(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    GUARD_FRAME *f = tpFrame;
    if (f) {
        f->ulCode = CodeOf(iSignal, pInfo);
        siglongjmp(f->env, 1);
    }
    // Not ours: the handler before ours takes it, or the default ends the
    // process where the fault happened.
    const int i = IndexOf(iSignal);
    const struct sigaction &old = gaOld[i < 0 ? 0 : i];
    // SA_SIGINFO tells which of the two handler members holds the old function.
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
        old.sa_sigaction(iSignal, pInfo, pvContext);
        return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
        old.sa_handler(iSignal);
        return;
    }
    // Returning runs the faulting instruction again, now under the default action.
    signal(iSignal, SIG_DFL);
}

void Install()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = Handler;
    // SA_ONSTACK lets the handler run even when the fault is an exhausted stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &sa, &gaOld[i]);
}

// A thread's own alternate stack, made once and kept for the thread's life
// (threads of the server live as long as the process).
void EnsureAltStack()
{
    if (tbAltStack) return;
    // Set first, so a thread whose setup fails does not try again on each call.
    tbAltStack = true;
    stack_t cur;
    // An alternate stack that is already large enough is kept.
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackSize) return;
    void *p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t st;
    st.ss_sp = p;
    st.ss_size = kAltStackSize;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) munmap(p, kAltStackSize);
}

} // namespace

// Returns 0 when fn ends normally. A fault leaves fn by a jump, so destructors of its locals do
// not run and locks it holds stay held.
std::uint32_t GuardedCall(GuardedFn fn, void *pvContext)
{
    std::call_once(gInstall, Install);
    EnsureAltStack();
    GUARD_FRAME f;
    f.pOuter = tpFrame;
    // The signal mask is saved so that a jump out of the handler unblocks
    // the signal again.
    if (sigsetjmp(f.env, 1) != 0) {
        // f is about to go out of scope, so a later fault must find the outer frame.
        tpFrame = f.pOuter;
        return f.ulCode ? f.ulCode : kExceptionAccessViolation;
    }
    // Linked in only after sigsetjmp has filled env, because the handler jumps through it.
    tpFrame = &f;
    std::uint32_t ulResult = 0;
    try {
        fn(pvContext);
    } catch (...) {
        ulResult = kExceptionCpp;
    }
    tpFrame = f.pOuter;
    return ulResult;
}

const char *ExceptionText(std::uint32_t ulCode)
{
    switch (ulCode) {
    case kExceptionAccessViolation: return "Invalid access to memory location.";
    case kExceptionInPageError: return "The required data was not placed into memory because of an I/O error.";
    case kExceptionIllegalInstruction: return "Illegal Instruction";
    case kExceptionIntDivideByZero: return "Integer division by zero.";
    case kExceptionFloatInvalid: return "Floating-point invalid operation.";
    case kExceptionCpp: return "An exception was thrown and not caught.";
    default: return "";
    }
}

} // namespace plat
