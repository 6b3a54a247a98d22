// Guarded allocator and bounded copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_table_reader.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"

using testlog::ReadRecords;
using testlog::TempLogFolder;

namespace {

// Exercises a heap wrapper that frames each block with guard bytes, copy routines that check the
// destination range before writing, and the code that swaps a connection's data buffer for a
// larger one. A test compares return values with the codes read back from a table in its own
// temporary log folder, so an unexpected log entry fails it too. Allocation failure is a global
// switch, which teardown turns off so that it can't reach the next test. The buffer-growing tests
// derive from the same fixture, point the server's global user and thread tables at local vectors,
// and restore the old values afterwards.
class AllocTest : public ::testing::Test {
protected:
    void TearDown() override { MemSetFailAllocations(false); }
    // Reads the table afresh on each call, so codes add up over a test unless it removes the file.
    // A missing table has to read as no records, because quiet tests compare with an empty list.
    std::vector<long> LoggedCodes() const
    {
        std::vector<long> v;
        for (const auto &r : ReadRecords(logs.TablePath()))
            v.push_back(r.ErrorCode());
        return v;
    }
    TempLogFolder logs;
};

using Codes = std::vector<long>;

TEST_F(AllocTest, BlockIsFramedAndFreesCleanly)
{
    auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << "data keeps the heap's alignment";
    EXPECT_EQ(p[-1], MEM_GUARD_LIVE);
    // The bytes p[0] to p[9] are the caller's, so the trailing guard follows the requested size
    // exactly, not a rounded one.
    EXPECT_EQ(p[10], MEM_GUARD_LIVE);
    // If a guard lay inside these ten bytes, the fill would break it and MemFree would log 9111.
    std::memset(p, 0xAB, 10); // the whole block is the caller's
    MemFree(p);
    // Freeing null is a quiet no-op, which the empty log below confirms.
    MemFree(nullptr);
    EXPECT_EQ(LoggedCodes(), Codes{});
}

TEST_F(AllocTest, ZeroBytesGiveNullWithoutLog)
{
    // Null alone therefore does not mean failure: a zero size gives null without the 7001 that
    // exhaustion logs.
    EXPECT_EQ(MEM_ALLOC(0), nullptr);
    EXPECT_EQ(LoggedCodes(), Codes{});
}

TEST_F(AllocTest, WritePastEitherEndIsReportedAndBlockKept)
{
    struct Case {
        const char *what;
        std::ptrdiff_t offset; // relative to the data start of a 10-byte block
    } cases[] = {{"one byte past the end", 10}, {"one byte before the start", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(10));
        ASSERT_NE(p, nullptr);
        // The guard byte is kept so that the block can be mended and really freed at the end of
        // the pass.
        std::uint8_t saved = p[c.offset];
        p[c.offset] = 0x00;
        // On a broken guard MemFree logs and returns without releasing the block, so p stays valid
        // for the reads below.
        MemFree(p);
        ASSERT_EQ(LoggedCodes().size(), 1u);
        auto recs = ReadRecords(logs.TablePath());
        EXPECT_EQ(recs.back().ErrorCode(), 9111);
        EXPECT_EQ(recs.back().ErrClass(), 9000);
        // Still allocated: reading it is fine (the sanitizer would report a
        // freed block), and the leading guard was not marked freed.
        EXPECT_EQ(p[-1] == MEM_GUARD_FREED, false);
        // Mend it so that it can go back to the heap.
        p[c.offset] = saved;
        // With the guard mended this second free goes through; the count staying at one shows that
        // it logged nothing.
        MemFree(p);
        EXPECT_EQ(LoggedCodes().size(), 1u);
        // Each pass expects exactly one record, so the table must go before the next one starts.
        std::filesystem::remove(logs.TablePath());
    }
}

TEST_F(AllocTest, ExhaustionIsLoggedAs7001)
{
    MemSetFailAllocations(true);
    EXPECT_EQ(MEM_ALLOC(100), nullptr);
    MemSetFailAllocations(false);
    auto recs = ReadRecords(logs.TablePath());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].ErrorCode(), 7001);
    EXPECT_EQ(recs[0].ErrClass(), 7000);
    // Logged at the caller's position.
    EXPECT_EQ(recs[0].Source(), "alloc_test.c");
}

TEST_F(AllocTest, SizeBeyondTheSizeFieldIsRefused)
{
    // The stored size is 32 bits; such a block would lose its trailing guard.
    EXPECT_EQ(MEM_ALLOC(std::size_t(std::numeric_limits<std::uint32_t>::max())), nullptr);
    // The failure switch is off here, so the null comes from the requested size, yet it is logged
    // with the same code as exhaustion.
    EXPECT_EQ(LoggedCodes(), Codes{7001});
}

TEST_F(AllocTest, ReallocKeepsContentsAndGuards)
{
    // Resizing null acts as a plain allocation.
    auto *p = static_cast<char *>(MEM_REALLOC(nullptr, 8));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcdefgh", 8);
    // The trailing guard has to move with the size: it is expected at p[4096] now, and at p[3]
    // after the shrink, where the 'd' used to be.
    p = static_cast<char *>(MEM_REALLOC(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "abcdefgh", 8), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(p[4096]), MEM_GUARD_LIVE);
    p = static_cast<char *>(MEM_REALLOC(p, 3));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(p[3]), MEM_GUARD_LIVE);
    MemFree(p);
    EXPECT_EQ(LoggedCodes(), Codes{});
}

TEST_F(AllocTest, ReallocToZeroFreesAndGivesNull)
{
    void *p = MEM_ALLOC(32);
    ASSERT_NE(p, nullptr);
    // This null means success and p is dead afterwards. After a failed resize the result is null
    // as well, but the old block still belongs to the caller.
    EXPECT_EQ(MEM_REALLOC(p, 0), nullptr); // a leak here would fail the sanitizer run
    EXPECT_EQ(LoggedCodes(), Codes{});
}

TEST_F(AllocTest, FailedReallocLeavesOldBlock)
{
    auto *p = static_cast<char *>(MEM_ALLOC(16));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    MemSetFailAllocations(true);
    // The result is not assigned to p, because p is still the only pointer to the old block when
    // the resize fails.
    EXPECT_EQ(MEM_REALLOC(p, 1 << 20), nullptr);
    MemSetFailAllocations(false);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    // The guard still stands at the old size of 16, so the failed call did not reframe the block.
    EXPECT_EQ(static_cast<std::uint8_t>(p[16]), MEM_GUARD_LIVE);
    MemFree(p);
    EXPECT_EQ(LoggedCodes(), Codes{7001});
}

TEST_F(AllocTest, ReallocOfDamagedBlockReportsEachBrokenGuard)
{
    auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(10));
    ASSERT_NE(p, nullptr);
    p[-1] = 0;
    p[10] = 0;
    // Unlike MemFree, which keeps a damaged block, the resize reports the damage and still hands
    // back a usable block.
    p = static_cast<std::uint8_t *>(MEM_REALLOC(p, 20));
    ASSERT_NE(p, nullptr);
    // One record per broken guard: both ends were damaged, so there are two.
    EXPECT_EQ(LoggedCodes(), (Codes{9111, 9111}));
    // The resize framed it anew.
    MemFree(p);
    EXPECT_EQ(LoggedCodes().size(), 2u);
}

// ---- bounded copies ------------------------------------------------------------

// A 32-byte buffer inside a larger array, so that a write outside it would
// show in the fences.
struct Fenced {
    static constexpr std::size_t kFence = 16, kSize = 32;
    std::uint8_t a[kFence + kSize + kFence];
    Fenced() { std::memset(a, 0xEE, sizeof a); }
    std::uint8_t *Base() { return a + kFence; }
    // Copies all 64 bytes, fences included, so comparing two snapshots shows a stray write on
    // either side as well as one in the buffer.
    std::vector<std::uint8_t> Snapshot() const { return std::vector<std::uint8_t>(a, a + sizeof a); }
};

TEST_F(AllocTest, MemcpyUpToTheEndFitsOneMoreByteFails)
{
    Fenced buf;
    std::uint8_t src[10];
    std::memset(src, 0x11, sizeof src);
    // The copy starts at offset 22 and covers 10 bytes, ending exactly at 32. Starting at 23, as
    // below, would end at 33 and is refused whole, not shortened.
    EXPECT_EQ(MemSafeMemcpy(buf.Base() + Fenced::kSize - 10, src, 10, buf.Base(), Fenced::kSize), 0u);
    EXPECT_EQ(buf.Base()[Fenced::kSize - 1], 0x11);

    auto before = buf.Snapshot();
    EXPECT_EQ(MemSafeMemcpy(buf.Base() + Fenced::kSize - 9, src, 10, buf.Base(), Fenced::kSize), ErrInternal(9067));
    EXPECT_EQ(buf.Snapshot(), before) << "nothing written";
    EXPECT_EQ(LoggedCodes(), Codes{9067}) << "logged once";
}

TEST_F(AllocTest, BoundedCopiesRefuseWithoutWriting)
{
    Fenced buf;
    std::uint8_t *b = buf.Base();
    const std::size_t n = Fenced::kSize;
    std::uint8_t src[64];
    std::memset(src, 0x22, sizeof src);
    const char *five = "12345";
    // The terminator counts: 31 characters need 32 bytes and just fit, 32 characters need 33.
    // Likewise "12345" needs six bytes, one more than the five left at b + n - 5.
    std::string s31(31, 'k'), s32(32, 'k');

    // The calls share one buffer and run in order, so earlier successes leave their bytes behind.
    // A negative count gives 9070 and a range that doesn't fit gives 9067. The end of the buffer
    // is a valid destination when nothing is written, but one byte further is refused even for a
    // zero count. The huge count must be refused too, so the range test can't rely on an end
    // address that might wrap.
    struct Case {
        const char *what;
        std::function<INTERNAL_ERROR()> call;
        INTERNAL_ERROR expect;
    } cases[] = {
        {"strcpy 5 characters into 5 bytes", [&] { return MemSafeStrcpy(reinterpret_cast<char *>(b + n - 5), five, b, n); }, ErrInternal(9067)},
        {"strcpy 31 characters into 32 bytes", [&] { return MemSafeStrcpy(reinterpret_cast<char *>(b), s31.c_str(), b, n); }, 0},
        {"strcpy 32 characters into 32 bytes", [&] { return MemSafeStrcpy(reinterpret_cast<char *>(b), s32.c_str(), b, n); }, ErrInternal(9067)},
        {"memset n = -1", [&] { return MemSafeMemset(b, 0, -1, b, n); }, ErrInternal(9070)},
        {"memcpy n = -1", [&] { return MemSafeMemcpy(b, src, -1, b, n); }, ErrInternal(9070)},
        {"memmove n = -1", [&] { return MemSafeMemmove(b, src, -1, b, n); }, ErrInternal(9070)},
        {"strncpy n = -1", [&] { return MemSafeStrncpy(reinterpret_cast<char *>(b), five, -1, b, n); }, ErrInternal(9070)},
        {"memset one past", [&] { return MemSafeMemset(b, 0, 33, b, n); }, ErrInternal(9067)},
        {"memmove one past", [&] { return MemSafeMemmove(b + 1, src, 32, b, n); }, ErrInternal(9067)},
        {"destination before the buffer", [&] { return MemSafeMemcpy(b - 1, src, 1, b, n); }, ErrInternal(9067)},
        {"destination after the buffer", [&] { return MemSafeMemset(b + n + 1, 0, 0, b, n); }, ErrInternal(9067)},
        {"destination at the end, nothing to write", [&] { return MemSafeMemcpy(b + n, src, 0, b, n); }, 0},
        {"strncpy needs n + 1", [&] { return MemSafeStrncpy(reinterpret_cast<char *>(b + n - 5), "abcdefgh", 5, b, n); }, ErrInternal(9067)},
        {"strncpy fits with its NUL", [&] { return MemSafeStrncpy(reinterpret_cast<char *>(b + n - 6), "abcdefgh", 5, b, n); }, 0},
        {"memcpy from nothing", [&] { return MemSafeMemcpy(b, nullptr, 4, b, n); }, ErrInternal(9025)},
        {"huge n", [&] { return MemSafeMemset(b, 0, std::numeric_limits<std::int64_t>::max(), b, n); }, ErrInternal(9067)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the codes of earlier refusals would be counted against this case.
        std::remove(logs.TablePath().c_str());
        auto before = buf.Snapshot();
        INTERNAL_ERROR e = c.call();
        EXPECT_EQ(e, c.expect);
        auto after = buf.Snapshot();
        // Fences never change; on failure the buffer does not either.
        for (std::size_t i = 0; i < Fenced::kFence; ++i) {
            EXPECT_EQ(after[i], 0xEE);
            // Walks the trailing fence from the back: the snapshot has 64 bytes, so i = 0 looks at
            // 63 and i = 15 at 48.
            EXPECT_EQ(after[after.size() - 1 - i], 0xEE);
        }
        if (e != 0) {
            EXPECT_EQ(after, before);
            // The returned error value is reduced to its plain code, which is what the table
            // holds.
            EXPECT_EQ(LoggedCodes(), Codes{long(ErrCode(c.expect))});
        } else {
            EXPECT_EQ(LoggedCodes(), Codes{});
        }
    }
}

TEST_F(AllocTest, StrncpyTerminatesAtN)
{
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(MemSafeStrncpy(buf, "abcdefgh", 5, buf, sizeof buf), 0u);
    // The explicit length keeps the NUL in the comparison: five characters are copied and the
    // terminator lands at index 5.
    EXPECT_EQ(std::string(buf, 6), std::string("abcde\0", 6));
    std::memset(buf, 'z', sizeof buf);
    ASSERT_EQ(MemSafeStrncpy(buf, "ab", 5, buf, sizeof buf), 0u);
    // A shorter source is padded with zeros up to and including index 5, so n + 1 bytes are
    // written whatever the source length. The 'z' at index 6 shows that it stops there.
    EXPECT_EQ(std::string(buf, 7), std::string("ab\0\0\0\0z", 7));
}

TEST_F(AllocTest, StrcatAppendsWithinTheBuffer)
{
    char buf[8] = "abc";
    // Three characters plus four plus the NUL fill all eight bytes, so the next single character
    // has no room.
    EXPECT_EQ(MemSafeStrcat(buf, "defg", buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(MemSafeStrcat(buf, "h", buf, sizeof buf), ErrInternal(9067));
    EXPECT_STREQ(buf, "abcdefg");
    // A destination without its NUL inside the buffer is refused, not read past.
    char raw[4] = {'w', 'x', 'y', 'z'};
    // Even appending nothing fails here, since the end of the existing text can't be found within
    // the four bytes.
    EXPECT_EQ(MemSafeStrcat(raw, "", raw, sizeof raw), ErrInternal(9067));
    EXPECT_EQ(std::string(raw, 4), "wxyz");
    EXPECT_EQ(LoggedCodes(), (Codes{9067, 9067}));
}

TEST_F(AllocTest, CheckRange)
{
    std::uint8_t buf[10] = {};
    EXPECT_EQ(MemCheckRange(buf, buf, 10), 0u);
    // The address just past the last byte counts as inside, which lets a zero-length write at the
    // end pass; 11 is the first offset refused.
    EXPECT_EQ(MemCheckRange(buf + 10, buf, 10), 0u);
    // Pointers outside the array are made from addresses: pointer arithmetic
    // past one beyond the end is itself undefined.
    const auto at = [&](std::ptrdiff_t d) {
        return reinterpret_cast<std::uint8_t *>(reinterpret_cast<std::uintptr_t>(buf) + d);
    };
    EXPECT_EQ(MemCheckRange(at(11), buf, 10), ErrInternal(9067));
    EXPECT_EQ(MemCheckRange(at(-1), buf, 10), ErrInternal(9067));
    EXPECT_EQ(LoggedCodes(), (Codes{9067, 9067}));
}

TEST_F(AllocTest, MemmoveHandlesOverlap)
{
    char buf[16] = "abcdefgh";
    // Source bytes 0 to 7 overlap destination bytes 2 to 9. A plain forward copy would read bytes
    // it had already overwritten and give "ababababab".
    ASSERT_EQ(MemSafeMemmove(buf + 2, buf, 8, buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf, 10), "ababcdefgh");
}

// ---- growing a connection's data buffer ---------------------------------------

class GrowBufferTest : public AllocTest {
protected:
    static constexpr std::uint32_t kDefault = 64;
    void SetUp() override
    {
        // The tables and the buffer size are process-wide, so TearDown must put these values back
        // for later tests.
        m_savedUsers = gpstUserTable;
        m_savedUserCount = gulUserTableEntries;
        m_savedThreads = gpstThreadTable;
        m_savedThreadCount = gulThreadTableEntries;
        m_savedBufferSize = gstConfigParams.ulUserBufferSize;
        gstConfigParams.ulUserBufferSize = kDefault;
        m_users.assign(3, USER_ENTRY{});
        for (auto &u : m_users) {
            u.pucDefaultBuffer = static_cast<std::uint8_t *>(MEM_ALLOC(kDefault));
            // A data pointer equal to the default pointer means that the connection has no buffer
            // of its own; the tests and TearDown rely on this comparison.
            u.pucDataBuffer = u.pucDefaultBuffer;
            u.ulDataBufferSize = kDefault;
        }
        // The globals point into the vectors' storage, so neither vector may be resized while a
        // test runs.
        gpstUserTable = m_users.data();
        gulUserTableEntries = 3;
        m_threads.assign(1, THREAD_ENTRY{});
        // The entry carries the id of the running thread so that it can be found as the current
        // one; a test below changes the id to break that.
        m_threads[0].ulThreadId = MainCurrentThreadId();
        gpstThreadTable = m_threads.data();
        gulThreadTableEntries = 1;
    }
    void TearDown() override
    {
        for (auto &u : m_users) {
            // Only a connection's own buffer is freed here. The default one is freed just below
            // and a lent bridge buffer after the loop, so freeing either here would do it twice.
            if (u.pucDataBuffer != u.pucDefaultBuffer && !IsBridge(u.pucDataBuffer))
                MemFree(u.pucDataBuffer);
            MemFree(u.pucDefaultBuffer);
        }
        MemFree(m_threads[0].pucBridgeBuffer1);
        gpstUserTable = m_savedUsers;
        gulUserTableEntries = m_savedUserCount;
        gpstThreadTable = m_savedThreads;
        gulThreadTableEntries = m_savedThreadCount;
        gstConfigParams.ulUserBufferSize = m_savedBufferSize;
        AllocTest::TearDown();
    }
    // The null test matters because the bridge pointer is null in tests that lend nothing, and
    // null must not count as lent.
    bool IsBridge(const std::uint8_t *p) const { return p && p == m_threads[0].pucBridgeBuffer1; }
    static void Fill(USER_ENTRY &u, std::uint8_t b) { std::memset(u.pucDataBuffer, b, u.ulDataBufferSize); }

    std::vector<USER_ENTRY> m_users;
    std::vector<THREAD_ENTRY> m_threads;

private:
    USER_ENTRY *m_savedUsers = nullptr;
    std::uint32_t m_savedUserCount = 0;
    THREAD_ENTRY *m_savedThreads = nullptr;
    std::uint32_t m_savedThreadCount = 0;
    std::uint32_t m_savedBufferSize = 0;
};

TEST_F(GrowBufferTest, LargeEnoughBufferStays)
{
    USER_ENTRY &u = m_users[1];
    // Asking for exactly the current 64 bytes is already satisfied, so nothing is replaced.
    EXPECT_EQ(MemGrowUserBuffer(1, kDefault, true), 0u);
    EXPECT_EQ(u.pucDataBuffer, u.pucDefaultBuffer);
    EXPECT_EQ(u.ulDataBufferSize, kDefault);
}

TEST_F(GrowBufferTest, DefaultBufferIsReplacedAndKept)
{
    USER_ENTRY &u = m_users[1];
    Fill(u, 0x5A);
    // The last argument asks for the old contents to be kept. Only the first 64 bytes are
    // compared, since there was nothing beyond them to copy.
    ASSERT_EQ(MemGrowUserBuffer(1, 1000, true), 0u);
    EXPECT_NE(u.pucDataBuffer, u.pucDefaultBuffer);
    EXPECT_EQ(u.ulDataBufferSize, 1000u);
    for (std::uint32_t i = 0; i < kDefault; ++i)
        ASSERT_EQ(u.pucDataBuffer[i], 0x5A) << i;
    std::memset(u.pucDataBuffer, 0, 1000); // the whole new size is usable
    EXPECT_EQ(u.pucDefaultBuffer[0], 0x5A) << "the default buffer is left alone";

    // Growing an own buffer again keeps its contents too.
    u.pucDataBuffer[999] = 0x77;
    // Index 999 is the last byte of the old size, so this catches a copy that stops short.
    ASSERT_EQ(MemGrowUserBuffer(1, 5000, true), 0u);
    EXPECT_EQ(u.pucDataBuffer[999], 0x77);
    EXPECT_EQ(u.ulDataBufferSize, 5000u);
    // Without the keep flag nothing is promised about the contents, so only the size is checked.
    ASSERT_EQ(MemGrowUserBuffer(1, 6000, false), 0u);
    EXPECT_EQ(u.ulDataBufferSize, 6000u);
    EXPECT_EQ(LoggedCodes(), Codes{});
}

TEST_F(GrowBufferTest, LentBridgeBufferIsNotFreed)
{
    THREAD_ENTRY &t = m_threads[0];
    t.pucBridgeBuffer1 = static_cast<std::uint8_t *>(MEM_ALLOC(128));
    std::memset(t.pucBridgeBuffer1, 0x33, 128);
    USER_ENTRY &u = m_users[2];
    // A third state besides default and own: the buffer belongs to the thread entry, so growing
    // must copy from it and leave it allocated.
    u.pucDataBuffer = t.pucBridgeBuffer1;
    u.ulDataBufferSize = 128;
    ASSERT_EQ(MemGrowUserBuffer(2, 256, true), 0u);
    EXPECT_NE(u.pucDataBuffer, t.pucBridgeBuffer1);
    EXPECT_EQ(u.pucDataBuffer[127], 0x33);
    EXPECT_EQ(t.pucBridgeBuffer1[0], 0x33) << "still the bridge's";
}

TEST_F(GrowBufferTest, FailureRestoresDefaultBuffer)
{
    USER_ENTRY &u = m_users[1];
    ASSERT_EQ(MemGrowUserBuffer(1, 1000, false), 0u);
    for (bool bKeep : {true, false}) {
        SCOPED_TRACE(bKeep);
        std::remove(logs.TablePath().c_str());
        // The failure in the first pass put the default buffer back, so the second pass needs a
        // new own buffer to lose.
        if (u.pucDataBuffer == u.pucDefaultBuffer) {
            ASSERT_EQ(MemGrowUserBuffer(1, 1000, false), 0u);
        }
        MemSetFailAllocations(true);
        // The own buffer is given up even when its contents were to be kept, unlike a failed
        // MEM_REALLOC, which leaves the old block in place.
        EXPECT_EQ(MemGrowUserBuffer(1, 4000, bKeep), ErrServer(7001));
        MemSetFailAllocations(false);
        // The own buffer went back to the heap (the leak check would say otherwise).
        EXPECT_EQ(u.pucDataBuffer, u.pucDefaultBuffer);
        EXPECT_EQ(u.ulDataBufferSize, kDefault);
        auto recs = ReadRecords(logs.TablePath());
        ASSERT_EQ(recs.size(), 1u) << "logged once";
        EXPECT_EQ(recs[0].ErrorCode(), 7001);
        EXPECT_EQ(recs[0].Number(62, 5), 1) << "with the connection";
    }
    // From the default buffer: nothing to free, still restored.
    MemSetFailAllocations(true);
    EXPECT_EQ(MemGrowUserBuffer(1, 4000, true), ErrServer(7001));
    MemSetFailAllocations(false);
    EXPECT_EQ(u.pucDataBuffer, u.pucDefaultBuffer);
}

TEST_F(GrowBufferTest, OwnBufferWithoutThreadEntryIs9060)
{
    USER_ENTRY &u = m_users[1];
    ASSERT_EQ(MemGrowUserBuffer(1, 1000, false), 0u);
    // No entry matches the running thread any more. A buffer that isn't the default might be a
    // lent one, and without the entry this can't be ruled out.
    m_threads[0].ulThreadId = MainCurrentThreadId() + 1;
    std::uint8_t *pucOwn = u.pucDataBuffer;
    EXPECT_EQ(MemGrowUserBuffer(1, 2000, true), ErrInternal(9060));
    // The refusal leaves the buffer in place, so TearDown still finds it and frees it.
    EXPECT_EQ(u.pucDataBuffer, pucOwn);
    EXPECT_EQ(LoggedCodes(), Codes{9060});
}

} // namespace
