// The external sort against std::stable_sort: random records (key bytes with
// many ties, then the record number) for many buffer sizes, so that some
// sorts stay in memory and others spill into runs with a short last run;
// descending and collated keys; grouping with occurrence counts; the
// collision stop of unique builds; the slice check; and no temporary file
// left behind after any failure, injected file faults included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "index/index_sort.h"
#include "platform/file_faults.h"
#include "table/charset.h"

namespace {

namespace fs = std::filesystem;

using Rec = std::vector<std::uint8_t>;

std::uint32_t RecnoOf(const Rec &r, std::uint32_t kl)
{
    std::uint32_t v;
    std::memcpy(&v, r.data() + kl, 4);
    return v;
}

// Keys from a small alphabet so that equal keys are common. Record numbers
// rise with the input (a scan in record order) or not (a scan through
// another order).
std::vector<Rec> RandomRecords(std::uint32_t n, std::uint32_t kl, std::uint32_t seed, int alphabet,
                               bool inOrder = false)
{
    std::mt19937 g(seed);
    std::vector<Rec> v;
    v.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        Rec r(kl + 4);
        for (std::uint32_t k = 0; k < kl; ++k) r[k] = std::uint8_t('A' + g() % alphabet);
        // Record numbers not in input order, as a scan through another order gives.
        const std::uint32_t recno = inOrder ? i + 1 : (i * 7919u) % n + 1;
        std::memcpy(r.data() + kl, &recno, 4);
        v.push_back(r);
    }
    return v;
}

class SortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("jex_sort_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string TempName() const { return (dir_ / "_t-00001.TMP").string(); }
    bool DirEmpty() const { return fs::is_empty(dir_); }

    // Sorts recs with the sorter; the delivered records, or the error.
    INTERNAL_ERROR Run(const std::vector<Rec> &recs, std::uint32_t kl, std::uint32_t kb, std::uint16_t keyFlags,
                       std::vector<Rec> *out, std::uint32_t *runs = nullptr, bool group = false,
                       std::vector<std::uint16_t> *counts = nullptr)
    {
        SORT_CONTROL s;
        if (const INTERNAL_ERROR e = SortInit(&s, std::uint32_t(recs.size()), kl + 4, 2, kb, false)) return e;
        s.strFileName = TempName();
        SortSetKeyPart(&s, 0, 0, std::uint16_t(kl), keyFlags);
        SortSetKeyPart(&s, 1, std::uint16_t(kl), 4, SORT_PART_U32);
        for (const Rec &r : recs)
            if (const INTERNAL_ERROR e = SortAdd(&s, r.data())) return e;
        if (const INTERNAL_ERROR e = SortFinishInput(&s)) return e;
        struct State {
            std::vector<Rec> *out;
            std::vector<std::uint16_t> *counts;
            std::uint32_t size;
        } st{out, counts, kl + 4};
        const INTERNAL_ERROR e = SortMerge(&s, &st, [](void *p, const std::uint8_t *r, std::uint16_t c) -> INTERNAL_ERROR {
            auto *q = static_cast<State *>(p);
            q->out->emplace_back(r, r + q->size);
            if (q->counts) q->counts->push_back(c);
            return 0;
        }, group);
        if (runs) *runs = std::uint32_t(s.vRuns.size());
        return e;
    }
    fs::path dir_;
};

struct SortCase {
    std::uint32_t records;
    std::uint32_t keyLength;
    std::uint32_t kb;
    int alphabet;
    bool descending;
    bool inOrder = false;    // record numbers rise with the input
    bool collated = false;   // through the weight table instead of bytes
};

class SortModel : public SortTest, public ::testing::WithParamInterface<SortCase> {};

// Every buffer size gives what a stable sort of the input by (key, record)
// gives; descending keys invert only the key part.
TEST_P(SortModel, EqualsStableSort)
{
    const SortCase c = GetParam();
    const auto recs = RandomRecords(c.records, c.keyLength, c.records * 31 + c.kb, c.alphabet, c.inOrder);
    const std::uint8_t *w = IntrnGetTables(false).pucWeights;
    std::vector<Rec> expected = recs;
    std::stable_sort(expected.begin(), expected.end(), [&](const Rec &a, const Rec &b) {
        for (std::uint32_t i = 0; i < c.keyLength; ++i) {
            const int x = c.collated ? w[a[i]] : a[i], y = c.collated ? w[b[i]] : b[i];
            if (x != y) return c.descending ? x > y : x < y;
        }
        return RecnoOf(a, c.keyLength) < RecnoOf(b, c.keyLength);
    });
    std::vector<Rec> got;
    std::uint32_t runs = 0;
    const std::uint16_t flags = std::uint16_t((c.collated ? 0 : SORT_PART_BYTES) | (c.descending ? SORT_PART_DESCENDING : 0));
    ASSERT_EQ(Run(recs, c.keyLength, c.kb, flags, &got, &runs), 0u);
    const std::uint32_t capacity = c.kb * 1024 / (c.keyLength + 4);
    EXPECT_EQ(runs, c.records > capacity ? (c.records + capacity - 1) / capacity : 0u);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(DirEmpty()) << "the run file outlived the sort";
}

INSTANTIATE_TEST_SUITE_P(Buffers, SortModel,
                         ::testing::Values(SortCase{0, 10, 1, 4, false}, SortCase{1, 10, 1, 4, false},
                                           SortCase{73, 10, 1, 3, false},      // one run exactly fills
                                           SortCase{2000, 10, 1, 4, false},    // 28 runs, last short
                                           SortCase{5000, 10, 2, 2, true}, SortCase{5000, 1, 1, 2, false},
                                           SortCase{20000, 12, 16, 26, false}, SortCase{20000, 12, 64, 5, true},
                                           SortCase{20000, 30, 1024, 3, false}, // in memory
                                           SortCase{400, 250, 8, 2, false}, SortCase{1500, 250, 16, 2, true},
                                           // Key lengths around the 8 and 12 bytes the in-memory sort
                                           // orders by first; record numbers in and out of input order.
                                           SortCase{3000, 4, 16, 3, false, true}, SortCase{3000, 8, 16, 3, true, true},
                                           SortCase{3000, 8, 4, 3, false, false, true},
                                           SortCase{3000, 9, 16, 2, false, true, true},
                                           SortCase{3000, 12, 4, 2, true, true}, SortCase{3000, 12, 64, 3, false},
                                           SortCase{3000, 13, 16, 2, false, true},
                                           SortCase{3000, 13, 64, 2, true, false, true},
                                           SortCase{3000, 30, 8, 60, false, true, true},
                                           SortCase{3000, 1, 64, 1, true, true}));

// With SORT_BUFFER 1024 and 14-byte records the buffer holds 74898 records,
// so 50000 records sort in memory without a file.
TEST_F(SortTest, FiftyThousandFourteenByteRecordsStayInMemory)
{
    SORT_CONTROL s;
    ASSERT_EQ(SortInit(&s, 200000, 14, 2, 1024, false), 0u);
    EXPECT_EQ(s.ulCapacity, 74898u);
    SORT_CONTROL t;
    ASSERT_EQ(SortInit(&t, 50000, 14, 2, 1024, false), 0u);
    EXPECT_EQ(t.ulCapacity, 50000u);
    const auto recs = RandomRecords(50000, 10, 5, 20);
    std::vector<Rec> got;
    std::uint32_t runs = 7;
    ASSERT_EQ(Run(recs, 10, 1024, SORT_PART_BYTES, &got, &runs), 0u);
    EXPECT_EQ(runs, 0u);
    EXPECT_EQ(got.size(), 50000u);
}

// Collated keys follow the weight table, not the bytes.
TEST_F(SortTest, CollatedKeysFollowTheWeights)
{
    const std::uint8_t *w = IntrnGetTables(false).pucWeights;
    const auto recs = RandomRecords(4000, 6, 9, 60);   // letters and the characters after 'Z'
    std::vector<Rec> expected = recs;
    std::stable_sort(expected.begin(), expected.end(), [&](const Rec &a, const Rec &b) {
        for (int i = 0; i < 6; ++i)
            if (w[a[i]] != w[b[i]]) return w[a[i]] < w[b[i]];
        return RecnoOf(a, 6) < RecnoOf(b, 6);
    });
    std::vector<Rec> got;
    ASSERT_EQ(Run(recs, 6, 4, 0, &got), 0u);
    EXPECT_TRUE(got == expected);
}

// A grouping merge delivers each distinct record once with its count.
TEST_F(SortTest, GroupingCountsEqualRecords)
{
    auto rec = [](char k, std::uint32_t n) {
        Rec r(5);
        r[0] = std::uint8_t(k);
        std::memcpy(r.data() + 1, &n, 4);
        return r;
    };
    for (std::uint32_t kb : {1u, 64u}) {
        std::vector<Rec> in;
        for (int i = 0; i < 300; ++i) in.push_back(rec('B', 1));
        in.push_back(rec('A', 7));
        in.push_back(rec('A', 7));
        in.push_back(rec('A', 3));
        std::vector<Rec> got;
        std::vector<std::uint16_t> counts;
        ASSERT_EQ(Run(in, 1, kb, SORT_PART_BYTES, &got, nullptr, true, &counts), 0u) << kb;
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], rec('A', 3));
        EXPECT_EQ(got[1], rec('A', 7));
        EXPECT_EQ(got[2], rec('B', 1));
        EXPECT_EQ(counts, (std::vector<std::uint16_t>{1, 2, 300}));
    }
}

// A consumer that counts collisions stops the merge at the 50th; the result is 7059.
TEST_F(SortTest, FiftyCollisionsStopTheMergeWith7059)
{
    const auto recs = RandomRecords(2000, 1, 3, 1);   // every key equal
    for (std::uint32_t kb : {1u, 1024u}) {
        SORT_CONTROL s;
        ASSERT_EQ(SortInit(&s, 2000, 5, 2, kb, false), 0u);
        s.strFileName = TempName();
        SortSetKeyPart(&s, 0, 0, 1, SORT_PART_BYTES);
        SortSetKeyPart(&s, 1, 1, 4, SORT_PART_U32);
        for (const Rec &r : recs) ASSERT_EQ(SortAdd(&s, r.data()), 0u);
        ASSERT_EQ(SortFinishInput(&s), 0u);
        struct State {
            std::uint32_t collisions = 0, delivered = 0;
            bool first = true;
        } st;
        s.pulCollisions = &st.collisions;
        EXPECT_EQ(SortMerge(&s, &st, [](void *p, const std::uint8_t *, std::uint16_t) -> INTERNAL_ERROR {
            auto *q = static_cast<State *>(p);
            ++q->delivered;
            if (!q->first) ++q->collisions;
            q->first = false;
            return 0;
        }, false), SORT_ERR_UNIQUE);
        EXPECT_EQ(st.collisions, 50u);
        EXPECT_EQ(st.delivered, 51u);
        SortFree(&s);
        EXPECT_TRUE(DirEmpty());
    }
}

// A buffer so small that a merge slice would hold fewer than two records is refused.
TEST_F(SortTest, SlicesOfFewerThanTwoRecordsAre7029)
{
    SORT_CONTROL s;
    // 1 KB of 50-byte records holds 20: 1000 records give 51 runs of 19-record
    // slices, below two records' worth of bytes per run; 100 records are fine.
    EXPECT_EQ(SortInit(&s, 1000, 50, 2, 1, false), SORT_ERR_TOO_SMALL);
    EXPECT_EQ(SortInit(&s, 100, 50, 2, 1, false), 0u);
}

// Every file call of a spilling sort, failed in turn: the sort reports an
// error and the run file is gone afterwards.
TEST_F(SortTest, NoRunFileSurvivesAnInjectedFault)
{
    if (!plat::FileFaultsCompiledIn()) GTEST_SKIP() << "no fault hooks in this build";
    const auto recs = RandomRecords(3000, 10, 11, 5);
    plat::FileFaultSetPathFilter(dir_.string());
    plat::FileFaultResetCounts();
    std::vector<Rec> clean;
    ASSERT_EQ(Run(recs, 10, 4, SORT_PART_BYTES, &clean), 0u);
    const std::uint64_t calls = plat::FileFaultCount(plat::FileCall::kAny);
    ASSERT_GT(calls, 3u);
    int failures = 0;
    for (plat::FaultMode mode : {plat::FaultMode::kError, plat::FaultMode::kShort}) {
        for (std::uint64_t n = 1; n <= calls; ++n) {
            plat::FileFault f;
            f.call = plat::FileCall::kAny;
            f.nth = n;
            f.mode = mode;
            plat::FileFaultArm(f);
            std::vector<Rec> got;
            const INTERNAL_ERROR e = Run(recs, 10, 4, SORT_PART_BYTES, &got);
            const bool fired = plat::FileFaultFired();
            plat::FileFaultDisarm();
            if (fired) {
                // Either the fault was reported, or it hit a call whose failure
                // does not change the result (the delete at the end is retried).
                if (e) ++failures;
                else EXPECT_TRUE(got == clean) << "call " << n;
            }
            EXPECT_TRUE(DirEmpty()) << "run file left after fault at call " << n;
        }
    }
    plat::FileFaultSetPathFilter("");
    EXPECT_GT(failures, 0);
}

} // namespace
