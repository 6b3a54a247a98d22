// The pointer checks take ranges in the calling thread's own live stack
// without asking the kernel: such ranges pass, and nothing beside the stack
// passes with them (a range running past the stack's top, the page above
// it, pages without access), on the main thread and on others.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "client/api_frame.h"

namespace {

std::uintptr_t StackTop()
{
    pthread_attr_t a;
    void *pv = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return 0;
    pthread_attr_getstack(&a, &pv, &size);
    pthread_attr_destroy(&a);
    return reinterpret_cast<std::uintptr_t>(pv) + size;
}

void CheckOnThisThread()
{
    char local[64];
    std::memset(local, 7, sizeof local);
    EXPECT_TRUE(VukCanRead(local, sizeof local));
    EXPECT_TRUE(VukCanWrite(local, sizeof local));
    for (char c : local) EXPECT_EQ(c, 7) << "a write check leaves the bytes";
    local[10] = 0;
    EXPECT_TRUE(VukCanReadString(local, 100));

    const std::uintptr_t top = StackTop();
    ASSERT_NE(top, 0u);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(local);
    ASSERT_LT(at, top);
    EXPECT_TRUE(VukCanRead(local, top - at)) << "up to the top";
    EXPECT_FALSE(VukCanWrite(local, ~std::size_t(0) - at)) << "a length past every mapping";

    // Pages mapped elsewhere: without access, read-only for a write.
    const long page = sysconf(_SC_PAGESIZE);
    void *none = mmap(nullptr, std::size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *ro = mmap(nullptr, std::size_t(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    ASSERT_NE(ro, MAP_FAILED);
    EXPECT_FALSE(VukCanRead(none, 1));
    EXPECT_FALSE(VukCanWrite(none, 1));
    EXPECT_TRUE(VukCanRead(ro, 8));
    EXPECT_FALSE(VukCanWrite(ro, 8));
    munmap(none, std::size_t(page));
    munmap(ro, std::size_t(page));
}

TEST(ApiFrameStack, OwnStackPassesAndNothingBesideIt)
{
    CheckOnThisThread();
    std::thread t(CheckOnThisThread);
    t.join();
}

// A thread on a stack of its own with a page without access right above
// its top: that page, and a range from a local into it, fail.
TEST(ApiFrameStack, ThePageAboveTheTopIsNotTheStack)
{
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // Large enough for the thread sanitizer's own minimum (about 1 MB).
    const std::size_t size = std::max<std::size_t>(512 * page, 2u << 20);
    auto *base = static_cast<std::uint8_t *>(
        mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + size, page, PROT_NONE), 0);
    struct Seen {
        std::uint8_t *pucAbove;
        bool bAbove = true, bInto = true, bLocal = false;
    } seen{base + size};
    pthread_attr_t a;
    pthread_attr_init(&a);
    ASSERT_EQ(pthread_attr_setstack(&a, base, size), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &a,
                  [](void *pv) -> void * {
                      auto *s = static_cast<Seen *>(pv);
                      char local[16] = {};
                      s->bLocal = VukCanWrite(local, sizeof local);
                      s->bAbove = VukCanRead(s->pucAbove, 1) || VukCanWrite(s->pucAbove + 16, 4);
                      s->bInto = VukCanRead(local, std::size_t(s->pucAbove - reinterpret_cast<std::uint8_t *>(local)) + 1);
                      return nullptr;
                  },
                  &seen),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&a);
    EXPECT_TRUE(seen.bLocal);
    EXPECT_FALSE(seen.bAbove);
    EXPECT_FALSE(seen.bInto);
    munmap(base, size + page);
}

// Another thread's locals are not this thread's stack: they are checked by
// the kernel and pass as long as that thread keeps them.
TEST(ApiFrameStack, AnotherThreadsLocalsAreCheckedAsMemory)
{
    char mine[32] = {};
    bool bRead = false, bWrite = false;
    std::thread t([&] {
        bRead = VukCanRead(mine, sizeof mine);
        bWrite = VukCanWrite(mine, sizeof mine);
    });
    t.join();
    EXPECT_TRUE(bRead);
    EXPECT_TRUE(bWrite);
}

} // namespace
