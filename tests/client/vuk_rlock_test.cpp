// The record-lock table, the record cache and the column object against
// models: bucket sizing, the flag merge rule, sorted chains and iteration
// with removal; cache lookups, eviction in place, growth, batches and the
// read-ahead start-over; column value buffers and constraint texts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_rlock.h"
#include "runtime/alloc.h"

namespace {

// The counts in the suite below sit on both sides of a step: 111111 still gives 101 buckets and
// 111112 already gives 199, so a comparison off by one fails. 0 and 0xFFFFFFFF check that the
// number stays between 101 and 997 at the extremes.
struct BucketCase {
    std::uint32_t ulExpected;
    std::uint16_t usBuckets;
};
class LockTableBuckets : public testing::TestWithParam<BucketCase> {};

TEST_P(LockTableBuckets, FollowTheExpectedCount)
{
    CRLOCK_TABLE t(GetParam().ulExpected);
    EXPECT_EQ(t.BucketCount(), GetParam().usBuckets);
}

INSTANTIATE_TEST_SUITE_P(Counts, LockTableBuckets,
                         testing::Values(BucketCase{0, 101}, BucketCase{111111, 101}, BucketCase{111112, 199},
                                         BucketCase{222222, 199}, BucketCase{222223, 293}, BucketCase{999999, 887},
                                         BucketCase{1000000, 997}, BucketCase{0xFFFFFFFFu, 997}));

// old flags, new flags, stored flags.
struct MergeCase {
    std::uint8_t o, b, r;
};
class LockFlagMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(LockFlagMerge, FollowsTheRule)
{
    CRLOCK_TABLE t(10);
    // The record goes in with the old flags and is then merged with the new ones; Merge and
    // GetFlags return 1 for a record that is in the table.
    ASSERT_EQ(t.Add(7, GetParam().o), 0u);
    EXPECT_EQ(t.Merge(7, GetParam().b), 1);
    std::uint8_t f = 0;
    ASSERT_EQ(t.GetFlags(7, &f), 1);
    // Cast to int because a std::uint8_t would be printed as a character when the check fails.
    EXPECT_EQ(int(f), int(GetParam().r));
    // Add on an existing node merges the same way.
    CRLOCK_TABLE u(10);
    u.Add(7, GetParam().o);
    u.Add(7, GetParam().b);
    u.GetFlags(7, &f);
    EXPECT_EQ(int(f), int(GetParam().r));
    // A second Add for the same record must change the existing node, not chain another one.
    EXPECT_EQ(u.Count(), 1u);
}

// Traced for {9, 4, 12}: 9 is kind 1 with mark 8; the new kind 4 replaces 1 while the mark stays,
// and 8 | 4 is 12. In {1, 8, 9} the new flags hold no kind, so the old kind stays and only the
// mark is added.
INSTANTIATE_TEST_SUITE_P(
    Rule, LockFlagMerge,
    testing::Values(MergeCase{1, 4, 4},          // deferred unlock replaces an explicit lock
                    MergeCase{4, 2, 4},          // an implicit lock keeps a deferred one
                    MergeCase{4, 1, 1},          // an explicit lock replaces a deferred one
                    MergeCase{2, 1, 1},          // an implicit lock is replaced by anything
                    MergeCase{2, 4, 4}, MergeCase{1, 2, 1},   // explicit stays explicit
                    MergeCase{1, 8, 9}, MergeCase{4, 16, 20}, // marks only add
                    MergeCase{9, 4, 12},         // the old mark survives a kind change
                    MergeCase{0x21, 2, 0x21},    // cascade kind with explicit: kept
                    MergeCase{1, 2 | 8, 9}));    // a kept kind takes the new marks

TEST(LockTable, MatchesASetUnderRandomAddsAndRemovesAndIteratesEachOnce)
{
    CRLOCK_TABLE t(1000);
    std::map<std::uint32_t, std::uint8_t> model;
    std::mt19937 rng(5);
    // 20000 steps over 3000 numbers, two in three of them adds on average, so adds of records
    // already present and removals of absent ones both happen often.
    for (int i = 0; i < 20000; ++i) {
        // Numbers start at 1 because 0 is what First and Next return at the end of an iteration.
        const std::uint32_t r = 1 + rng() % 3000;
        if (rng() % 3) {
            ASSERT_EQ(t.Add(r, 1), 0u);
            model[r] = 1;
        } else {
            t.Remove(r);
            model.erase(r);
        }
    }
    EXPECT_EQ(t.Count(), model.size());
    std::set<std::uint32_t> seen;
    // insert().second is false for a number seen before, so a node visited twice fails here; a
    // skipped node shows in the size comparison that follows.
    for (std::uint32_t r = t.First(false); r; r = t.Next()) EXPECT_TRUE(seen.insert(r).second) << r;
    EXPECT_EQ(seen.size(), model.size());
    for (const auto &kv : model) {
        std::uint8_t f = 0;
        EXPECT_EQ(t.GetFlags(kv.first, &f), 1);
    }
    // 3001 is just above the largest number the loop can produce. The flags pointer may be null
    // when only the presence matters.
    EXPECT_EQ(t.GetFlags(3001, nullptr), 0) << "absent";
    t.Merge(model.begin()->first, 8);
    std::uint32_t *pul = nullptr, n = 0;
    ASSERT_EQ(t.ListByFlags(8, &pul, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pul[0], model.begin()->first);
    // The array returned by ListByFlags belongs to the caller, who releases it with MemFree.
    MemFree(pul);
    t.ClearMarks();
    // pul still holds the released address here, so the null check also proves that the call
    // resets the pointer when nothing matches.
    ASSERT_EQ(t.ListByFlags(8, &pul, &n), 0u);
    EXPECT_EQ(pul, nullptr) << "none match: no array";
    // Iterating with removal empties the table.
    std::size_t removed = 0;
    // The choice to remove is made once in First; Next takes no argument and carries on in the
    // same mode. Removing the current node must not lose the way to the next one.
    for (std::uint32_t r = t.First(true); r; r = t.Next()) ++removed;
    EXPECT_EQ(removed, model.size());
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(t.First(false), 0u);
}

TEST(LockTable, ChainsStaySortedSoSearchesStopEarly)
{
    // Numbers of one bucket (101 apart) in any order are all found.
    CRLOCK_TABLE t(10);
    // The order 506, 102, 910, 304, 708 inserts into an empty chain, before the head, after the
    // tail and twice between two nodes.
    for (std::uint32_t k : {5u, 1u, 9u, 3u, 7u}) t.Add(1 + 101 * k, 2);
    for (std::uint32_t k : {1u, 3u, 5u, 7u, 9u}) {
        std::uint8_t f = 0;
        EXPECT_EQ(t.GetFlags(1 + 101 * k, &f), 1) << k;
    }
    // 506 is the middle of the chain, so its neighbours 304 and 708 have to be linked to each
    // other; the order check at the end would show a broken link.
    t.Remove(1 + 101 * 5);
    EXPECT_EQ(t.GetFlags(1 + 101 * 5, nullptr), 0);
    EXPECT_EQ(t.Count(), 4u);
    std::vector<std::uint32_t> order;
    for (std::uint32_t r = t.First(false); r; r = t.Next()) order.push_back(r);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1 + 101, 1 + 303, 1 + 707, 1 + 909}));
}

std::vector<std::uint8_t> Image(std::uint32_t rec, std::uint32_t len)
{
    std::vector<std::uint8_t> v(len);
    // The bytes count up from rec * 31 modulo 256, so the image of record 10 starts 54, 55, 56,
    // 57. Neighbouring records get different images, and a mixed-up slot is noticed.
    for (std::uint32_t i = 0; i < len; ++i) v[i] = std::uint8_t(rec * 31 + i);
    return v;
}

TEST(RecordCache, SizesFromTheRecordLength)
{
    CRECORD_CACHE a(100);
    // One mebibyte divided by the record length plus 4 bytes per entry: 1048576 / 104 is 10082.
    // The first capacity is 1024 because the maximum is larger than that.
    EXPECT_EQ(a.Maximum(), 1048576u / 104u);
    EXPECT_EQ(a.Capacity(), 1024u);
    CRECORD_CACHE b(2000000);
    // The division gives 0 for a record this long, yet the cache must still hold one.
    EXPECT_EQ(b.Maximum(), 1u);
    EXPECT_EQ(b.Capacity(), 1u);
    CRECORD_CACHE c(8, 5);
    // An explicit maximum replaces the computed one and also limits the first capacity.
    EXPECT_EQ(c.Maximum(), 5u);
    EXPECT_EQ(c.Capacity(), 5u);
}

TEST(RecordCache, FindsWhatWasPutAndOverwritesInPlace)
{
    CRECORD_CACHE c(16);
    std::mt19937 rng(9);
    std::map<std::uint32_t, std::vector<std::uint8_t>> model;
    // With 16-byte records the maximum is 1048576 / 20 = 52428, far above the 2500 possible
    // numbers, so nothing is evicted and the model must match completely.
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t r = 1 + rng() % 2500;
        // Adding i changes the image when a record is put again, so an old image left in place is
        // noticed.
        const auto img = Image(r + std::uint32_t(i), 16);
        ASSERT_EQ(c.Put(r, img.data()), 0u);
        model[r] = img;
    }
    EXPECT_EQ(c.Entries(), model.size());
    EXPECT_GT(c.Capacity(), 1024u) << "grew past the first capacity";
    // Strictly rising numbers prove both the order and that no record is cached twice.
    for (std::uint32_t i = 1; i < c.Entries(); ++i) EXPECT_LT(c.RecordAt(i - 1), c.RecordAt(i));
    for (const auto &kv : model) {
        std::uint8_t out[16];
        // Both start with the value not expected, so Find has to write them.
        bool found = false, last = true;
        c.Find(kv.first, out, &found, &last);
        ASSERT_TRUE(found) << kv.first;
        EXPECT_EQ(std::memcmp(out, kv.second.data(), 16), 0) << kv.first;
        EXPECT_FALSE(last);
    }
    bool found = true;
    c.Find(2501, nullptr, &found, nullptr);
    EXPECT_FALSE(found);
}

TEST(RecordCache, AFullCacheReusesTheSlotAtTheInsertionPointAndStaysSorted)
{
    CRECORD_CACHE c(4, 3);
    for (std::uint32_t r : {10u, 20u, 30u}) c.Put(r, Image(r, 4).data());
    // Larger than every cached number: the last entry goes.
    c.Put(40, Image(40, 4).data());
    EXPECT_EQ(c.Entries(), 3u);
    EXPECT_EQ(c.RecordAt(0), 10u);
    EXPECT_EQ(c.RecordAt(1), 20u);
    EXPECT_EQ(c.RecordAt(2), 40u);
    // In between: the entry at the insertion point takes it.
    c.Put(15, Image(15, 4).data());
    // The cache held 10, 20, 40 and 15 belongs at index 1, so it overwrites 20. No other entry
    // moves and the order still holds.
    EXPECT_EQ(c.RecordAt(0), 10u);
    EXPECT_EQ(c.RecordAt(1), 15u);
    EXPECT_EQ(c.RecordAt(2), 40u);
    std::uint8_t out[4];
    bool found = false;
    c.Find(15, out, &found, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::memcmp(out, Image(15, 4).data(), 4), 0);
    c.Find(20, out, &found, nullptr);
    EXPECT_FALSE(found);
}

TEST(RecordCache, BatchesMarkTheirLastRecordAndPrepareStartsOverWhenTheyWouldNotFit)
{
    CRECORD_CACHE c(4, 8);
    std::vector<std::uint8_t> batch;
    for (std::uint32_t r = 5; r < 10; ++r) {
        const auto img = Image(r, 4);
        // An entry is the record number in four bytes, low byte first, followed by the image;
        // record 5 begins 05 00 00 00.
        for (int i = 0; i < 4; ++i) batch.push_back(std::uint8_t(r >> (8 * i)));
        batch.insert(batch.end(), img.begin(), img.end());
    }
    ASSERT_EQ(c.StoreBatch(batch.data(), 5), 0u);
    EXPECT_EQ(c.LastOfBatch(), 9u);
    EXPECT_EQ(c.StoreBatch(batch.data(), 0), 0u) << "nothing stored";
    bool found = false, last = false;
    c.Find(9, nullptr, &found, &last);
    EXPECT_TRUE(found && last);
    c.Find(7, nullptr, &found, &last);
    EXPECT_TRUE(found && !last);
    // Found and not last: nothing to prepare.
    EXPECT_EQ(c.PrepareBatch(true, false, 100, 7, Image(7, 4).data()), 0u);
    // 100 more records could not fit into 8 slots, so the five entries left show that a hit inside
    // a batch returns before the size is looked at.
    EXPECT_EQ(c.Entries(), 5u);
    // Fits: kept.
    EXPECT_EQ(c.PrepareBatch(false, false, 2, 50, nullptr), 0u);
    // 5 cached and 2 expected make 7, within the maximum of 8.
    EXPECT_EQ(c.Entries(), 5u);
    // Would not fit: started over once, sized for the batch, the record kept.
    EXPECT_EQ(c.PrepareBatch(true, true, 20, 9, Image(9, 4).data()), 0u);
    // 5 and 20 exceed 8, so the cache is rebuilt for the 20 expected records and the one kept.
    EXPECT_EQ(c.Maximum(), 21u);
    EXPECT_EQ(c.Entries(), 1u);
    c.Find(9, nullptr, &found, &last);
    EXPECT_TRUE(found);
}

TEST(Column, ValueBuffersFollowTheFieldKindAndTableType)
{
    CCOLUMN c;
    EXPECT_EQ(c.Letter(), 'A');
    EXPECT_EQ(c.GetType(), 3);
    EXPECT_EQ(c.ucRights, 255);
    c.usFieldType = VUK_FT_GENERAL;
    EXPECT_EQ(c.ReserveValue(500, false, VUK_TABLE_CDX), 0u);
    EXPECT_EQ(c.pucValue, nullptr) << "general fields never get a value buffer";
    // The length is recorded even though no buffer exists, so a length above 0 does not imply a
    // value pointer.
    EXPECT_EQ(c.GetValueLength(), 500u);
    CCOLUMN m;
    m.usFieldType = VUK_FT_MEMO;
    EXPECT_EQ(m.ReserveValue(10, false, VUK_TABLE_NTX), 0u);
    // For the same 10 bytes NTX reserves one more and JXB four more, so changing the table type
    // alone makes the buffer grow.
    EXPECT_EQ(m.ulCapacity, 11u);
    EXPECT_EQ(m.ReserveValue(10, false, VUK_TABLE_JXB), 0u);
    EXPECT_EQ(m.ulCapacity, 14u);
    EXPECT_EQ(m.ReserveValue(3, true, VUK_TABLE_JXB), 0u);
    EXPECT_EQ(m.ulCapacity, 14u) << "a big enough buffer is kept";
    EXPECT_EQ(m.GetValueLength(), 3u);
    EXPECT_EQ(m.ReserveValue(3, true, VUK_TABLE_CDX), 0u);
    EXPECT_EQ(m.ulCapacity, 16u) << "the 16-byte picture prefix of DBF kinds";
    ASSERT_EQ(m.SetName("NOTES"), 0u);
    EXPECT_STREQ(m.GetName(), "NOTES");
    // 128 less the five letters of NOTES: a longer name gives a smaller key.
    EXPECT_EQ(m.GetSortKey(), 123u) << "longest names sort first";
}

TEST(Column, ConstraintViolationsUseTheValidationMessageOrTheCodesText)
{
    CCOLUMN c;
    c.SetName("QTY");
    // Without this an error text left by an earlier test could satisfy the search below.
    JexClearLastError();
    EXPECT_EQ(c.ReportConstraintViolation(5001), 5001u);
    EXPECT_NE(std::string(VukGetLastErrorText()).find("Constraint violation while updating column \"QTY\".  "),
              std::string::npos)
        << VukGetLastErrorText();
    JexClearLastError();
    c.pszValidationMessage = static_cast<char *>(std::malloc(16));
    std::strcpy(c.pszValidationMessage, "Too many");
    c.ReportConstraintViolation(5001);
    // The message replaces the standard sentence completely; the column name is not added.
    EXPECT_STREQ(VukGetLastErrorText(), "Too many");
    JexClearLastError();
}

} // namespace
