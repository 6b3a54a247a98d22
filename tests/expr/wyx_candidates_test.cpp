// The filter candidates a natural-order walk takes many at a time: the set
// bits of one bitmap from a record upward (eight bytes at a time), and the
// candidates of a work area's active slots in either direction, against a
// plain model of the bits. Bitmaps over three segments and a short last
// one, bits of several densities plus runs at word and segment edges, from
// many records, with limits inside and beyond the bitmap and batches of 1,
// 7 and 128.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "expr/wyx_bitmap.h"
#include "expr/wyx_slots.h"
#include "wyx_random_slots.h"

namespace {

constexpr std::uint32_t kCap = 140000;   // segments of 65536 records: the last holds 1117 bytes

// The model's records (ascending) from r (included) in direction d up to
// the limit, at most n; beyond the bitmaps' capacity no bit is set.
std::vector<std::uint32_t> Model(const std::vector<std::uint32_t> &set, std::uint32_t r, std::int32_t d,
                                 std::uint32_t limit, std::uint32_t n)
{
    std::vector<std::uint32_t> v;
    if (r == 0 || r > limit) return v;
    if (d > 0) {
        for (auto it = std::lower_bound(set.begin(), set.end(), r); it != set.end() && *it <= limit && v.size() < n; ++it)
            v.push_back(*it);
        return v;
    }
    for (auto it = std::upper_bound(set.begin(), set.end(), std::min(r, limit)); it != set.begin() && v.size() < n;)
        v.push_back(*--it);
    return v;
}

TEST(WyxCandidates, BatchesOfCandidatesMatchAModelOfTheBits)
{
    struct Case {
        const char *what;
        std::uint32_t every1, every2;   // one bit in every n on average; 0: slot inactive
    };
    const Case cases[] = {{"table slot, 1 in 100", 100, 0}, {"cursor slot, 1 in 2", 0, 2},
                          {"table slot, 1 in 5000", 5000, 0}, {"both, 1 in 3 and 1 in 5", 3, 5},
                          {"none active", 0, 0}};
    std::mt19937 rng(5353);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exprtest::RandomSlots rs(kCap, c.every1, c.every2, rng);
        const WORK_AREA &w = rs.w;
        std::vector<std::uint32_t> through, only;
        for (std::uint32_t r = 1; r <= kCap; ++r) {
            if (rs.Through(r)) through.push_back(r);
            if (rs.model[0][r]) only.push_back(r);
        }
        std::vector<std::uint32_t> starts = {0, 1, 2, 63, 64, 65, 65536, 65537, 131072, kCap - 1, kCap, kCap + 1};
        for (int i = 0; i < 300; ++i) starts.push_back(1 + rng() % kCap);
        std::uint32_t out[128];
        for (const std::uint32_t limit : {kCap, 100000u, 0xFFFFFFFFu})
            for (const std::uint32_t n : {1u, 7u, 128u})
                for (const std::uint32_t r : starts) {
                    if (c.every1) {
                        const std::uint32_t got = WyxNextSetRecords(rs.slots[0]->pstBitmap, r, limit, out, n);
                        const auto want = Model(only, r, 1, limit, n);
                        if (std::vector<std::uint32_t>(out, out + got) != want) {
                            ADD_FAILURE() << "set bits from " << r << " limit " << limit << " max " << n;
                            return;
                        }
                    }
                    // No slot active: every record up to the limit is a candidate (the model's reach).
                    const bool none = !c.every1 && !c.every2;
                    if (none && limit > kCap) continue;
                    for (const std::int32_t d : {1, -1}) {
                        const std::uint32_t got = WyxNextFilterCandidates(w, r, d, limit, out, n);
                        const auto want = Model(through, r, d, limit, n);
                        if (std::vector<std::uint32_t>(out, out + got) != want) {
                            ADD_FAILURE() << "candidates from " << r << " way " << d << " limit " << limit << " max "
                                          << n << ": " << got << " given (first " << (got ? out[0] : 0) << "), "
                                          << want.size() << " in the model (first " << (want.empty() ? 0 : want[0])
                                          << ")";
                            return;
                        }
                    }
                }
    }
}

} // namespace
