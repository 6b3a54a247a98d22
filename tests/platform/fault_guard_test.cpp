// The fault guard runs code that may fault and answers the fault's
// exception code instead of ending the process: access violations, illegal
// instructions, stack overflows and C++ exceptions; after a fault the next
// guarded call on the thread works again, guards nest (the innermost takes
// the fault), and threads guard on their own.
#include "platform/fault_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace plat;

namespace {

void Store(void *pv) { *static_cast<int *>(pv) = 7; }
// Not instrumented by the thread sanitizer: the store never happens (it
// faults), but the tool would record it first and report the threads that
// fault at one address as a race.
__attribute__((no_sanitize("thread"))) void NullWrite(void *)
{
    *static_cast<volatile int *>(reinterpret_cast<int *>(std::uintptr_t(16))) = 1;
}
void Trap(void *) { __builtin_trap(); }
void Throw(void *) { throw std::runtime_error("out of the library"); }

volatile bool gbStop = false;   // never set: the recursion runs until the stack ends

__attribute__((noinline)) int Recurse(int n)
{
    volatile char pad[512];
    pad[0] = char(n);
    if (gbStop) return 0;
    return Recurse(n + 1) + pad[0];
}
void Overflow(void *) { (void)Recurse(0); }

struct CASE {
    const char *pszName;
    GuardedFn fn;
    std::uint32_t ulCode;
};

} // namespace

TEST(FaultGuard, ReturnsTheCodeOfEachFaultAndStaysArmed)
{
    const CASE cases[] = {
        {"access violation", NullWrite, kExceptionAccessViolation},
        {"illegal instruction", Trap, kExceptionIllegalInstruction},
        {"c++ exception", Throw, kExceptionCpp},
        {"stack overflow", Overflow, kExceptionAccessViolation},
    };
    // Each twice: a fault leaves the guard ready for the next one.
    for (int round = 0; round < 2; ++round)
        for (const CASE &k : cases) EXPECT_EQ(GuardedCall(k.fn, nullptr), k.ulCode) << k.pszName << " " << round;
    int v = 0;
    EXPECT_EQ(GuardedCall(Store, &v), 0u);
    EXPECT_EQ(v, 7);
    EXPECT_STRNE(ExceptionText(kExceptionAccessViolation), "");
}

TEST(FaultGuard, InnermostGuardTakesTheFault)
{
    struct OUTER {
        std::uint32_t ulInner = 0;
        bool bAfter = false;
    } o;
    const std::uint32_t ulOuter = GuardedCall(
        [](void *pv) {
            auto *p = static_cast<OUTER *>(pv);
            p->ulInner = GuardedCall(NullWrite, nullptr);
            p->bAfter = true;   // the outer call goes on
        },
        &o);
    EXPECT_EQ(ulOuter, 0u);
    EXPECT_EQ(o.ulInner, kExceptionAccessViolation);
    EXPECT_TRUE(o.bAfter);
}

TEST(FaultGuard, ThreadsGuardOnTheirOwn)
{
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&faults] {
            for (int k = 0; k < 50; ++k)
                if (GuardedCall(NullWrite, nullptr) == kExceptionAccessViolation) ++faults;
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(faults.load(), 200);
}
