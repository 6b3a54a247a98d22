// Positioning requests for end-to-end tests that compare what a work area
// visits with a brute-force selection: top (21) and bottom (22), skips with
// several records per reply (67), and a whole walk from either end, in
// natural order (slot and tag -1) or in an index order.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "support/wire_client.h"

namespace jextest {

// The record top or bottom reaches, 0 when none.
inline std::uint32_t NavEnd(WireClient &c, std::uint16_t h, bool top, std::int16_t slot = -1, std::int16_t tag = -1)
{
    Bytes hd = RequestHeader(top ? 21 : 22, h);
    PutLe16(hd, 3, std::uint16_t(slot));
    hd[5] = 1;
    PutLe16(hd, 6, std::uint16_t(tag));
    hd[8] = ' ';
    Reply r;
    EXPECT_TRUE(c.Request(hd, {}, &r));
    EXPECT_EQ(r.status, 0u);
    return r.header.size() >= 8 ? GetLe32(r.header, 4) : 0;
}

// Request 67 from a record: the records gathered (at most `wanted`), EOF or
// BOF in *pEnd; each record's image (after its number) goes to pfnImage.
inline std::vector<std::uint32_t> NavSkip(WireClient &c, std::uint16_t h, std::uint32_t from, std::int32_t n,
                                          std::uint16_t wanted, std::uint32_t recordLength, bool *pEnd,
                                          std::int16_t slot = -1, std::int16_t tag = -1,
                                          const std::function<void(std::uint32_t, const std::uint8_t *)> &pfnImage = {})
{
    const SkipRunRequest q = SkipRun(h, from, n, wanted, slot, tag);
    Reply r;
    std::vector<std::uint32_t> out;
    EXPECT_TRUE(c.Request(q.header, q.data, &r));
    EXPECT_EQ(r.status, 0u);
    if (r.header.size() < 10) return out;
    *pEnd = GetLe16(r.header, 4) != 0 || GetLe16(r.header, 6) != 0;
    const std::uint16_t got = GetLe16(r.header, 8);
    for (std::uint16_t i = 0; i < got && (i + 1u) * (recordLength + 4) <= r.data.size(); ++i) {
        const std::size_t base = i * (recordLength + 4);
        const std::uint32_t rec = GetLe32(r.data, base);
        if (pfnImage) pfnImage(rec, &r.data[base + 4]);
        out.push_back(rec);
    }
    return out;
}

// Every visible record, from the top forward or from the bottom backward.
inline std::vector<std::uint32_t> NavWalk(WireClient &c, std::uint16_t h, bool forward, std::uint32_t recordLength,
                                          std::uint16_t wanted = 37, std::int16_t slot = -1, std::int16_t tag = -1,
                                          const std::function<void(std::uint32_t, const std::uint8_t *)> &pfnImage = {})
{
    std::vector<std::uint32_t> out;
    std::uint32_t cur = NavEnd(c, h, forward, slot, tag);
    if (cur == 0) return out;
    out.push_back(cur);
    for (int guard = 0; guard < 3000; ++guard) {
        bool end = false;
        const auto got = NavSkip(c, h, cur, forward ? 1 : -1, wanted, recordLength, &end, slot, tag, pfnImage);
        out.insert(out.end(), got.begin(), got.end());
        if (got.empty() || end) break;
        cur = got.back();
    }
    return out;
}

} // namespace jextest
