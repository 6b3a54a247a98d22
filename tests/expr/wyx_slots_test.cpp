// The read-ahead of a scan in record order under optimized filters: the
// positioning engine sizes its block from the filters' set counts (one
// active slot: its count; both: the product over the record count). Dense
// filters (one record in five or more) get a block of the records wanted;
// sparse ones the largest block, whose runs end at the last record the
// bitmaps pass; none when the count is 0. A count not known yet counts as
// dense, an inactive slot as none; a count the caller gives keeps the
// plain density test. And the next record the filter bitmaps let through,
// against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "expr/wyx_slots.h"
#include "expr_fixture.h"
#include "wyx_random_slots.h"
#include "table/positioning.h"

namespace {

class WyxReadAhead : public exprtest::ExprFixture {
protected:
    static constexpr std::uint32_t kRecords = 1000;

    void SetUp() override
    {
        ExprFixture::SetUp();
        users_[kConn].ucReadAhead = 1;
        gpstFileTable[kDbf].ulRecordCount = kRecords;
    }
    void TearDown() override
    {
        for (WYX_SLOT *p : slots_) WyxFreeSlot(p);
        ExprFixture::TearDown();
    }

    // An active slot whose bitmap has every n-th record set (n 0: none set).
    WYX_SLOT *Slot(std::uint32_t every, bool active = true)
    {
        WYX_SLOT *p = WyxNewSlot();
        p->pstBitmap = WyxNewBitmap(kRecords + 10);
        p->sActive = active ? 1 : 0;
        for (std::uint32_t r = 1; every && r <= kRecords; r += every)
            EXPECT_EQ(WyxSetRecordBit(p->pstBitmap, r, WYX_BIT_SET), 0u);
        WyxCountBits(p->pstBitmap);
        slots_.push_back(p);
        return p;
    }

    std::uint32_t Capacity(const WYX_SLOT *a, const WYX_SLOT *b)
    {
        READ_AHEAD_BLOCK blk{};
        MoveInitReadAhead(kConn, kDbf, 0, a, b, 20, 1, &blk);
        const std::uint32_t c = blk.ulCapacity;
        EXPECT_EQ(c != 0, blk.pucBuffer != nullptr);
        MoveFreeReadAhead(&blk);
        return c;
    }

    std::vector<WYX_SLOT *> slots_;
};

TEST_F(WyxReadAhead, FilterBitmapsMakeABlockUnlessTheyLetNothingThrough)
{
    // Dense: the records wanted; sparse: as many records as the largest block holds.
    const std::uint32_t sparse = std::max(20u, MOVE_READ_AHEAD_BYTES / gpstFileTable[kDbf].ulRecordLength);
    EXPECT_EQ(Capacity(Slot(2), nullptr), 20u) << "one in two";
    EXPECT_EQ(Capacity(nullptr, Slot(5)), 20u) << "one in five";
    EXPECT_EQ(Capacity(Slot(10), nullptr), sparse) << "one in ten: runs follow the bitmap";
    EXPECT_EQ(Capacity(Slot(0), nullptr), 0u) << "none set";
    EXPECT_EQ(Capacity(Slot(2), Slot(2)), 20u) << "both: 500 * 500 / 1000 = 250";
    EXPECT_EQ(Capacity(Slot(2), Slot(4)), sparse) << "both: 500 * 250 / 1000 = 125";
    EXPECT_EQ(Capacity(Slot(100), Slot(100)), 0u) << "both: 10 * 10 / 1000 = 0";
    EXPECT_EQ(Capacity(Slot(10, false), nullptr), 20u) << "an inactive filter filters nothing";
    WYX_SLOT *p = Slot(100);
    p->pstBitmap->ulSetCount = WYX_COUNT_UNKNOWN;
    EXPECT_EQ(Capacity(p, nullptr), 20u) << "a count not known yet";
}

TEST_F(WyxReadAhead, AnExpectedCountFromTheCallerKeepsTheDensityTest)
{
    auto capacity = [&](std::uint32_t expected) {
        READ_AHEAD_BLOCK blk{};
        MoveInitReadAhead(kConn, kDbf, expected, nullptr, nullptr, 20, 1, &blk);
        const std::uint32_t c = blk.ulCapacity;
        MoveFreeReadAhead(&blk);
        return c;
    };
    EXPECT_EQ(capacity(200), 20u) << "one in five";
    EXPECT_EQ(capacity(100), 0u) << "one in ten";
}

// The record a natural-order step under filters goes to next: the nearest
// one from r (included) that every active slot's bitmap lets through, up to
// a limit, against a plain model. Bitmaps over three segments and a short
// last one, random bits of several densities plus runs at segment edges,
// one, both or no slot active; from every record both ways.
TEST(WyxFilterCandidate, TheNearestRecordEveryActiveBitmapLetsThroughMatchesAModel)
{
    constexpr std::uint32_t kCap = 140000;   // segments of 65536 records: the last holds 1117 bytes
    struct Case {
        const char *what;
        std::uint32_t every1, every2;   // one bit in every n on average; 0: slot inactive
    };
    const Case cases[] = {{"table slot, 1 in 100", 100, 0},  {"cursor slot, 1 in 37", 0, 37},
                          {"both, 1 in 3 and 1 in 5", 3, 5}, {"both sparse: they rarely agree", 40, 40},
                          {"both, one dense", 2, 300},       {"none active", 0, 0}};
    std::mt19937 rng(2424);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exprtest::RandomSlots rs(kCap, c.every1, c.every2, rng);
        const WORK_AREA &w = rs.w;
        auto through = [&](std::uint32_t r) { return rs.Through(r); };
        for (const std::uint32_t limit : {kCap, 100000u}) {
            SCOPED_TRACE(limit);
            std::vector<std::uint32_t> up(kCap + 2, 0), down(kCap + 2, 0);
            for (std::uint32_t r = limit; r >= 1; --r) up[r] = through(r) ? r : up[r + 1];
            for (std::uint32_t r = 1; r <= limit; ++r) down[r] = through(r) ? r : down[r - 1];
            for (std::uint32_t r = 0; r <= kCap + 1; ++r) {
                const std::uint32_t u = WyxNextFilterCandidate(w, r, 1, limit);
                const std::uint32_t d = WyxNextFilterCandidate(w, r, -1, limit);
                const std::uint32_t eu = r == 0 || r > limit ? 0 : up[r];
                const std::uint32_t ed = r == 0 || r > limit ? 0 : down[r];
                if (u != eu || d != ed) {
                    ADD_FAILURE() << "from " << r << ": up " << u << " model " << eu << ", down " << d << " model "
                                  << ed;
                    break;
                }
            }
        }
    }
}

} // namespace
