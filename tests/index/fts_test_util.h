// Test helpers of content orders: every entry of an order in key order.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "index/fts_maint.h"
#include "index/fts_query.h"

namespace ftstest {

using Entry = std::tuple<std::string, std::uint32_t, std::uint16_t>;   // word, record, count

inline std::vector<Entry> ScanEntries(FTS_ORDER_KEYS &k)
{
    std::vector<Entry> v;
    EXPECT_EQ(k.Scan(nullptr, 0,
                     [&](const std::uint8_t *key, std::uint32_t r, std::uint16_t c) {
                         v.emplace_back(FtsKeyWord(k, key), r, c);
                         return true;
                     }),
              0u);
    return v;
}

// The answer of a condition by cutting the whole text into words and
// matching them: what a search of the stored text must answer.
inline bool MatchedByCutting(const FTS_DESCRIPTOR &d, const FTS_QUERY &q, const std::string &text)
{
    FTS_WORDLIST l;
    FtsSetText(text.data(), std::uint32_t(text.size()), &l);
    EXPECT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
    bool m = false;
    EXPECT_EQ(FtsMatchText(l, q, &m), 0u);
    return m;
}

} // namespace ftstest
