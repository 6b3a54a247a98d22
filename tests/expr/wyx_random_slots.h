// Two filter slots (table and cursor) over a bitmap each, with random bits
// of a density and runs at word and segment edges, and a plain model of the
// bits alongside: for tests of the navigation's candidate search.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "expr/wyx_bitmap.h"
#include "expr/wyx_slots.h"
#include "table/work_area.h"

namespace exprtest {

struct RandomSlots {
    // One bit in every n records on average (n 0: the slot is inactive).
    RandomSlots(std::uint32_t ulCapacity, std::uint32_t every1, std::uint32_t every2, std::mt19937 &rng)
        : model(2, std::vector<bool>(ulCapacity + 2, false))
    {
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t every = i == 0 ? every1 : every2;
            slots[i] = WyxNewSlot();
            slots[i]->pstBitmap = WyxNewBitmap(ulCapacity);
            slots[i]->sActive = every ? 1 : 0;
            auto set = [&](std::uint32_t r) {
                EXPECT_EQ(WyxSetRecordBit(slots[i]->pstBitmap, r, WYX_BIT_SET), 0u);
                model[std::size_t(i)][r] = true;
            };
            for (std::uint32_t r = 1; every && r <= ulCapacity; ++r)
                if (rng() % every == 0) set(r);
            // Runs across segment and word edges, and the last record.
            for (std::uint32_t r : {1u, 7u, 8u, 63u, 64u, 65u, 65535u, 65536u, 65537u, 131071u, 131072u, 131073u,
                                    ulCapacity - 1, ulCapacity})
                if (every && r >= 1 && r <= ulCapacity && rng() % 2) set(r);
        }
        w.pstWyxTable = slots[0];
        w.pstWyxCursor = slots[1];
    }
    ~RandomSlots()
    {
        for (WYX_SLOT *p : slots) WyxFreeSlot(p);
    }
    RandomSlots(const RandomSlots &) = delete;
    RandomSlots &operator=(const RandomSlots &) = delete;

    // Whether every active slot lets the record through.
    bool Through(std::uint32_t r) const
    {
        return (!slots[0]->sActive || model[0][r]) && (!slots[1]->sActive || model[1][r]);
    }

    WYX_SLOT *slots[2] = {};
    std::vector<std::vector<bool>> model;
    WORK_AREA w{};
};

} // namespace exprtest
