// The record bitmap of optimized filters against a plain model (a vector of
// bools): random sets and clears, AND, OR and NOT with bitmaps of other
// capacities, fills, and the count with exact lowest and highest after
// every whole-bitmap operation, and the nearest set record from every
// record both ways; and the segment edges.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "expr/wyx_bitmap.h"

namespace {

using Model = std::vector<bool>;   // index = record number, [0] unused

struct Bitmap {
    explicit Bitmap(std::uint32_t cap) : b(WyxNewBitmap(cap)), m(std::size_t(cap) + 1, false) {}
    ~Bitmap() { WyxFreeBitmap(b); }
    WYX_BITMAP *b;
    Model m;
};

void ExpectSame(Bitmap &x, const char *what)
{
    SCOPED_TRACE(what);
    std::uint32_t n = 0, lo = 0, hi = 0;
    for (std::uint32_t r = 1; r < x.m.size(); ++r) {
        if (x.m[r] != WyxTestRecordBit(x.b, r)) {
            ADD_FAILURE() << "record " << r << " model " << x.m[r];
            return;
        }
        if (x.m[r]) {
            ++n;
            if (!lo) lo = r;
            hi = r;
        }
    }
    const bool bKnown = x.b->ulSetCount != WYX_COUNT_UNKNOWN;
    EXPECT_EQ(WyxCountBits(x.b), n);
    if (!bKnown) {
        // A recount makes the bounds exact.
        EXPECT_EQ(x.b->ulLowest, lo);
        EXPECT_EQ(x.b->ulHighest, hi);
    } else if (n) {
        EXPECT_LE(x.b->ulLowest, lo);
        EXPECT_GE(x.b->ulHighest, hi);
    }
    EXPECT_FALSE(WyxTestRecordBit(x.b, 0));
    EXPECT_FALSE(WyxTestRecordBit(x.b, std::uint32_t(x.m.size())));
    // The nearest set record both ways, from every record (and past the end).
    std::uint32_t below = 0;
    std::vector<std::uint32_t> above(x.m.size() + 1, 0);
    for (std::uint32_t r = std::uint32_t(x.m.size()) - 1; r >= 1; --r) above[r] = x.m[r] ? r : above[r + 1];
    for (std::uint32_t r = 1; r <= x.m.size(); ++r) {
        if (r < x.m.size() && x.m[r]) below = r;
        if (r < x.m.size() && WyxNextSetRecord(x.b, r, 1) != above[r]) {
            ADD_FAILURE() << "upward from " << r << ": " << WyxNextSetRecord(x.b, r, 1) << " model " << above[r];
            return;
        }
        if (WyxNextSetRecord(x.b, r, -1) != below) {
            ADD_FAILURE() << "downward from " << r << ": " << WyxNextSetRecord(x.b, r, -1) << " model " << below;
            return;
        }
    }
    EXPECT_EQ(WyxNextSetRecord(x.b, 0, 1), 0u);
    EXPECT_EQ(WyxNextSetRecord(x.b, std::uint32_t(x.m.size()), 1), 0u);
}

void RandomBits(Bitmap &x, std::mt19937 &rng, int n, bool clustered)
{
    const std::uint32_t cap = std::uint32_t(x.m.size() - 1);
    if (!cap) return;
    std::uniform_int_distribution<std::uint32_t> any(1, cap);
    const std::uint32_t base = any(rng);
    for (int i = 0; i < n; ++i) {
        std::uint32_t r = clustered ? std::min(cap, base + std::uint32_t(rng() % 300)) : any(rng);
        const bool bSet = rng() % 3 != 0;
        ASSERT_EQ(WyxSetRecordBit(x.b, r, bSet ? WYX_BIT_SET : WYX_BIT_CLEAR), 0u);
        x.m[r] = bSet;
    }
}

class BitmapModel : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(BitmapModel, EveryOperationAgreesWithThePlainModel)
{
    const auto [capA, capB] = GetParam();
    std::mt19937 rng(capA * 31 + capB);
    for (int round = 0; round < 6; ++round) {
        Bitmap a(capA), b(capB);
        RandomBits(a, rng, 400, round % 2 == 0);
        RandomBits(b, rng, 400, round % 3 == 0);
        ExpectSame(a, "after sets and clears");
        ExpectSame(b, "other after sets and clears");
        const std::uint32_t common = std::min(capA, capB);
        std::int16_t res = 0;
        switch (round % 3) {
        case 0:
            ASSERT_EQ(WyxAndBitmaps(a.b, b.b, &res), 0u);
            for (std::uint32_t r = 1; r <= capA; ++r) a.m[r] = a.m[r] && r <= common && b.m[r];
            break;
        case 1:
            ASSERT_EQ(WyxOrBitmaps(a.b, b.b, &res), 0u);
            for (std::uint32_t r = 1; r <= common; ++r) a.m[r] = a.m[r] || b.m[r];
            EXPECT_EQ(res, WYX_NODE_SOME);
            break;
        default: {
            const std::uint32_t count = capA ? std::uint32_t(rng() % (capA + 10)) : 0;
            ASSERT_EQ(WyxNotBitmap(a.b, count, &res), 0u);
            for (std::uint32_t r = 1; r <= std::min(capA, count); ++r) a.m[r] = !a.m[r];
            break;
        }
        }
        if (round % 3 != 1) {
            bool any = false;
            for (std::uint32_t r = 1; r <= capA; ++r) any = any || a.m[r];
            EXPECT_EQ(res, any ? WYX_NODE_SOME : WYX_NODE_EMPTY);
        }
        ExpectSame(a, "after the combination");
        // Single bits go on after a recount.
        RandomBits(a, rng, 50, false);
        ExpectSame(a, "after more bits");
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, BitmapModel,
                         ::testing::Values(std::make_pair(65535u, 65535u), std::make_pair(65536u, 65535u),
                                           std::make_pair(200000u, 70000u), std::make_pair(70000u, 200000u),
                                           std::make_pair(13u, 9u), std::make_pair(131072u, 131072u)));

TEST(Bitmap, SegmentEdgesAndBounds)
{
    Bitmap one(65535), two(65536);
    EXPECT_EQ(one.b->sLastSegment, 0);
    EXPECT_EQ(one.b->usLastSegmentSize, 8192);
    EXPECT_EQ(two.b->sLastSegment, 1);
    EXPECT_EQ(two.b->usLastSegmentSize, 1);
    ASSERT_EQ(WyxSetRecordBit(two.b, 65536, WYX_BIT_SET), 0u);
    EXPECT_EQ(two.b->sCursorSegment, 0);
    EXPECT_EQ(two.b->sCursorByte, 8191);
    EXPECT_EQ(two.b->sCursorBit, 7);
    EXPECT_EQ(two.b->ppucSegments[1], nullptr);
    ASSERT_EQ(WyxSetRecordBit(two.b, 65536, WYX_BIT_SET), 0u);
    EXPECT_EQ(two.b->ulSetCount, 1u) << "setting a set bit again counts once";
    // Beyond the capacity and record 0: refused, nothing changes.
    EXPECT_EQ(WyxSetRecordBit(one.b, 65536, WYX_BIT_SET), WYX_ERR_BEYOND_LIMITS);
    EXPECT_EQ(WyxSetRecordBit(one.b, 0, WYX_BIT_SET), WYX_ERR_BEYOND_LIMITS);
    EXPECT_EQ(one.b->ulSetCount, 0u);
    // Clearing in an absent segment allocates nothing.
    ASSERT_EQ(WyxSetRecordBit(one.b, 100, WYX_BIT_CLEAR), 0u);
    EXPECT_EQ(one.b->ppucSegments[0], nullptr);
    // Clearing the only bit: count 0, bounds kept, the record reads clear.
    ASSERT_EQ(WyxSetRecordBit(one.b, 500, WYX_BIT_SET), 0u);
    ASSERT_EQ(WyxSetRecordBit(one.b, 500, WYX_BIT_CLEAR), 0u);
    EXPECT_EQ(one.b->ulSetCount, 0u);
    EXPECT_EQ(one.b->ulLowest, 500u);
    EXPECT_FALSE(WyxTestRecordBit(one.b, 500));
    // Fill up to the record count, not the capacity.
    Bitmap f(200000);
    ASSERT_EQ(WyxFillAll(f.b, 70001), 0u);
    EXPECT_EQ(WyxCountBits(f.b), 70001u);
    EXPECT_TRUE(WyxTestRecordBit(f.b, 70001));
    EXPECT_FALSE(WyxTestRecordBit(f.b, 70002));
    // NOT over a smaller record count keeps the records above it.
    ASSERT_EQ(WyxSetRecordBit(f.b, 150000, WYX_BIT_SET), 0u);
    std::int16_t res = 0;
    ASSERT_EQ(WyxNotBitmap(f.b, 100, &res), 0u);
    EXPECT_EQ(WyxCountBits(f.b), 70001u - 100u + 1u);
    EXPECT_EQ(f.b->ulLowest, 101u);
    EXPECT_EQ(f.b->ulHighest, 150000u);
    // Capacity 0: one segment of one byte, every record outside.
    Bitmap z(0);
    EXPECT_EQ(z.b->usLastSegmentSize, 1);
    EXPECT_EQ(WyxSetRecordBit(z.b, 1, WYX_BIT_SET), WYX_ERR_BEYOND_LIMITS);
    WyxFreeBitmap(nullptr);
}

} // namespace
