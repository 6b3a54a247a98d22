// The read-ahead of a scan in record order under optimized filters: the
// positioning engine sizes its block from the filters' set counts, and reads
// ahead only when about one record in five or more passes (one active slot:
// its count; both: the product over the record count); a count not known
// yet counts as dense, an inactive slot as none.
#include <gtest/gtest.h>

#include "expr/wyx_slots.h"
#include "expr_fixture.h"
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

TEST_F(WyxReadAhead, DensityOfTheFilterBitmapsDecides)
{
    EXPECT_EQ(Capacity(Slot(2), nullptr), 20u) << "one in two";
    EXPECT_EQ(Capacity(nullptr, Slot(5)), 20u) << "one in five";
    EXPECT_EQ(Capacity(Slot(10), nullptr), 0u) << "one in ten";
    EXPECT_EQ(Capacity(Slot(0), nullptr), 0u) << "none set";
    EXPECT_EQ(Capacity(Slot(2), Slot(2)), 20u) << "both: 500 * 500 / 1000 = 250";
    EXPECT_EQ(Capacity(Slot(2), Slot(4)), 0u) << "both: 500 * 250 / 1000 = 125";
    EXPECT_EQ(Capacity(Slot(10, false), nullptr), 20u) << "an inactive filter filters nothing";
    WYX_SLOT *p = Slot(100);
    p->pstBitmap->ulSetCount = WYX_COUNT_UNKNOWN;
    EXPECT_EQ(Capacity(p, nullptr), 20u) << "a count not known yet";
}

} // namespace
