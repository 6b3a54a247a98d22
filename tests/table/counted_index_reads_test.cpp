// Read locks of an index file only this server locks are counted rather
// than queued: a read with no write lock in the queue takes no lock-table
// entry, a writer waits until the counted readers have left, and a reader
// that comes while a writer waits or holds queues behind it. Threads of
// readers and writers on one file are checked against the rule itself: no
// reader inside while a writer is, never two writers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "index/index_tables.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/locks.h"
#include "table/table_tables.h"
#include "index_lock_file.h"
#include "table_test_util.h"

using tabletest::TempDir;

namespace {

class CountedIndexReads : public ::testing::Test {
protected:
    static constexpr std::uint32_t kLocks = 64;

    void SetUp() override
    {
        TblFreeServerTables();
        ASSERT_EQ(TblAllocateServerTables(8, 4, kLocks, false), 0u);
        gstLockCounters = {};
    }
    void TearDown() override
    {
        file_.Close();
        TblFreeServerTables();
        gstLockCounters = {};
        gstLockWaitSettings = {0, 2};
    }
    void OpenIndex(std::uint8_t ucScheme, std::uint8_t ucType) { f_.Open(dir_, ucScheme, ucType, "i.idx"); }
    std::uint32_t Acquire(std::uint32_t c, std::uint8_t mode)
    {
        std::uint32_t n = 0;
        EXPECT_EQ(LockAcquireIndex(idx_, -1, c, 10, mode, &n), 0u);
        return n;
    }
    // Entries of the queue and how many of them are granted, read in the
    // lock table's section.
    void Queue(std::uint32_t *pulEntries, std::uint32_t *pulGranted)
    {
        plat::CsGuard g(gcsLockTable);
        *pulEntries = *pulGranted = 0;
        for (std::uint32_t c = queue_.ulHead; c != 0; c = gpstLockTable[c].ulNext) {
            ++*pulEntries;
            if (gpstLockTable[c].ucGranted) ++*pulGranted;
        }
    }
    // Yields until the queue holds n entries (a thread reached its wait).
    void AwaitQueued(std::uint32_t n)
    {
        for (;;) {
            std::uint32_t e = 0, g = 0;
            Queue(&e, &g);
            if (e >= n) return;
            std::this_thread::yield();
        }
    }
    std::uint32_t Counted() const { return queue_.ulCountedReads.load() & ~LOCK_WRITER_QUEUED; }
    bool WriterMarked() const { return (queue_.ulCountedReads.load() & LOCK_WRITER_QUEUED) != 0; }

    TempDir dir_;
    tabletest::INDEX_LOCK_FILE f_;
    plat::File &file_ = f_.file;
    LOCK_INDEX_QUEUE &queue_ = f_.queue;
    LOCK_INDEX_FILE &idx_ = f_.idx;
};

struct COUNTING_CASE {
    const char *pszName;
    std::uint8_t ucScheme;
    std::uint8_t ucType;
    bool bCounted;
};

class CountedIndexReadsKinds : public CountedIndexReads, public ::testing::WithParamInterface<COUNTING_CASE> {};

TEST_P(CountedIndexReadsKinds, OnlyFilesNoOtherProgramLocksCountTheirReads)
{
    const COUNTING_CASE &k = GetParam();
    OpenIndex(k.ucScheme, k.ucType);
    const std::uint32_t r1 = Acquire(1, LOCK_MODE_INDEX_READ);
    const std::uint32_t r2 = Acquire(2, LOCK_MODE_INDEX_READ);
    ASSERT_NE(r1, 0u);
    ASSERT_NE(r2, 0u);
    std::uint32_t e = 0, g = 0;
    Queue(&e, &g);
    if (k.bCounted) {
        EXPECT_EQ(r1, LOCK_COUNTED_READ);
        EXPECT_EQ(r2, LOCK_COUNTED_READ);
        EXPECT_EQ(e, 0u);
        EXPECT_EQ(gstLockCounters.ulInUse, 0u);
        EXPECT_EQ(Counted(), 2u);
        EXPECT_TRUE(LockIndexQueueBusy(queue_));
    } else {
        EXPECT_NE(r1, LOCK_COUNTED_READ);
        EXPECT_EQ(e, 2u);
        EXPECT_EQ(Counted(), 0u);
    }
    EXPECT_EQ(LockReleaseIndex(idx_, r1), 0u);
    EXPECT_EQ(LockReleaseIndex(idx_, r2), 0u);
    EXPECT_FALSE(LockIndexQueueBusy(queue_));
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
    // A counted read released twice (or never taken) is refused, and the
    // count stays.
    if (k.bCounted) {
        EXPECT_NE(LockReleaseIndex(idx_, LOCK_COUNTED_READ), 0u);
        EXPECT_EQ(queue_.ulCountedReads.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CountedIndexReadsKinds,
    ::testing::Values(COUNTING_CASE{"ServerOnlyNtx", LOCKING_SERVER_ONLY, INDEX_TYPE_NTX, true},
                      COUNTING_CASE{"ServerOnlyCdx", LOCKING_SERVER_ONLY, INDEX_TYPE_CDX, true},
                      COUNTING_CASE{"ServerOnlyJxk", LOCKING_SERVER_ONLY, INDEX_TYPE_JXK, false},
                      COUNTING_CASE{"SharedReadNtx", LOCKING_CLIPPER_SHARED_READ, INDEX_TYPE_NTX, false}),
    [](const ::testing::TestParamInfo<COUNTING_CASE> &i) { return std::string(i.param.pszName); });

TEST_F(CountedIndexReads, AWriterWaitsForCountedReadersAndLaterReadersQueueBehindIt)
{
    OpenIndex(LOCKING_SERVER_ONLY, INDEX_TYPE_CDX);
    const std::uint32_t r1 = Acquire(1, LOCK_MODE_INDEX_READ);
    ASSERT_EQ(r1, LOCK_COUNTED_READ);
    std::atomic<std::uint32_t> ulWriter{0};
    std::thread writer([&] { ulWriter = Acquire(2, LOCK_MODE_INDEX_WRITE); });
    AwaitQueued(1);
    EXPECT_TRUE(WriterMarked());
    // The writer cannot be granted while the counted read is held.
    std::uint32_t e = 0, g = 0;
    Queue(&e, &g);
    EXPECT_EQ(g, 0u);
    // A reader now queues behind the waiting writer instead of counting.
    std::atomic<std::uint32_t> ulLate{0};
    std::thread late([&] { ulLate = Acquire(3, LOCK_MODE_INDEX_READ); });
    AwaitQueued(2);
    EXPECT_EQ(Counted(), 1u);
    // The last counted reader lets the writer in; the late reader still waits.
    EXPECT_EQ(LockReleaseIndex(idx_, r1), 0u);
    writer.join();
    ASSERT_NE(ulWriter.load(), 0u);
    ASSERT_NE(ulWriter.load(), LOCK_COUNTED_READ);
    Queue(&e, &g);
    EXPECT_EQ(e, 2u);
    EXPECT_EQ(g, 1u);
    EXPECT_EQ(LockReleaseIndex(idx_, ulWriter), 0u);
    late.join();
    EXPECT_NE(ulLate.load(), LOCK_COUNTED_READ);
    EXPECT_FALSE(WriterMarked());
    EXPECT_EQ(LockReleaseIndex(idx_, ulLate), 0u);
    // With the writer gone, reads count again.
    const std::uint32_t r2 = Acquire(1, LOCK_MODE_INDEX_READ);
    EXPECT_EQ(r2, LOCK_COUNTED_READ);
    EXPECT_EQ(LockReleaseIndex(idx_, r2), 0u);
    EXPECT_FALSE(LockIndexQueueBusy(queue_));
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

TEST_F(CountedIndexReads, AWriterThatGivesUpClearsTheMarkForReaders)
{
    OpenIndex(LOCKING_SERVER_ONLY, INDEX_TYPE_NTX);
    const std::uint32_t r1 = Acquire(1, LOCK_MODE_INDEX_READ);
    ASSERT_EQ(r1, LOCK_COUNTED_READ);
    // The writer's wait ends at the limit while the read is held.
    gstLockWaitSettings.ulWaitLimitMs = 30;
    std::uint32_t w = 0;
    EXPECT_EQ(LockAcquireIndex(idx_, -1, 2, 10, LOCK_MODE_INDEX_WRITE, &w), LOCK_NOT_AVAILABLE);
    EXPECT_EQ(w, 0u);
    EXPECT_FALSE(WriterMarked());
    EXPECT_EQ(Acquire(3, LOCK_MODE_INDEX_READ), LOCK_COUNTED_READ);
    EXPECT_EQ(Counted(), 2u);
    EXPECT_EQ(LockReleaseIndex(idx_, LOCK_COUNTED_READ), 0u);
    EXPECT_EQ(LockReleaseIndex(idx_, r1), 0u);
    EXPECT_FALSE(LockIndexQueueBusy(queue_));
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

// Readers and writers of six connections on one file at once: a writer is
// never inside with a reader or another writer, everything granted is
// released, and both ways of reading (counted and queued) happen.
TEST_F(CountedIndexReads, ConcurrentReadersAndWritersKeepTheRule)
{
    OpenIndex(LOCKING_SERVER_ONLY, INDEX_TYPE_CDX);
    constexpr int kReaders = 4, kWriters = 2, kReads = 3000, kWrites = 150;
    std::atomic<int> readersIn{0}, writersIn{0};
    std::atomic<int> counted{0}, queued{0}, writes{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                std::uint32_t n = 0;
                if (LockAcquireIndex(idx_, -1, std::uint32_t(1 + t), 10, LOCK_MODE_INDEX_READ, &n) != 0 || n == 0) {
                    broken = true;
                    return;
                }
                (n == LOCK_COUNTED_READ ? counted : queued)++;
                readersIn++;
                if (writersIn.load() != 0) broken = true;
                std::this_thread::yield();
                if (writersIn.load() != 0) broken = true;
                readersIn--;
                if (LockReleaseIndex(idx_, n) != 0) broken = true;
            }
        });
    for (int t = 0; t < kWriters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                std::uint32_t n = 0;
                if (LockAcquireIndex(idx_, -1, std::uint32_t(1 + kReaders + t), 10, LOCK_MODE_INDEX_WRITE, &n) != 0 ||
                    n == 0 || n == LOCK_COUNTED_READ) {
                    broken = true;
                    return;
                }
                if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) broken = true;
                std::this_thread::yield();
                if (readersIn.load() != 0) broken = true;
                writersIn.fetch_sub(1);
                writes++;
                if (LockReleaseIndex(idx_, n) != 0) broken = true;
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(counted.load() + queued.load(), kReaders * kReads);
    EXPECT_EQ(writes.load(), kWriters * kWrites);
    EXPECT_GT(counted.load(), 0);
    EXPECT_EQ(queue_.ulCountedReads.load(), 0u);
    EXPECT_FALSE(LockIndexQueueBusy(queue_));
    EXPECT_EQ(gstLockCounters.ulInUse, 0u);
}

} // namespace
