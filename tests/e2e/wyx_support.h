// Request 65 (optimized filters) for end-to-end tests: the request with its
// header fields, the reply's level, count and residual text, and the data
// forms (a zero-terminated text, a list of record numbers).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/wire_client.h"

namespace jextest {

// Internal levels as the reply carries them.
inline constexpr std::uint8_t kWyxFull = 3, kWyxPartial = 1, kWyxNone = 5;

struct WyxReply {
    std::uint32_t status = 0xFFFFFFFFu;
    std::uint8_t level = 0;
    std::uint32_t count = 0;
    Bytes data;
};

struct WyxArgs {
    std::uint32_t argument = 0;
    std::uint8_t keep = 1;
    std::uint8_t resolve = 0;
    std::uint8_t trailing = 0;
    std::uint32_t options = 0;
};

inline WyxReply Wyx(WireClient &c, std::uint16_t h, std::uint16_t sub, const Bytes &data, const WyxArgs &a = {})
{
    Bytes hd = RequestHeader(65, h);
    PutLe16(hd, 3, sub);
    PutLe32(hd, 5, a.argument);
    hd[9] = a.keep;
    hd[10] = a.resolve;
    hd[11] = a.trailing;
    PutLe32(hd, 12, a.options);
    Reply r;
    WyxReply out;
    EXPECT_TRUE(c.Request(hd, data, &r));
    out.status = r.status;
    if (r.header.size() >= 9) {
        out.level = r.header[4];
        out.count = GetLe32(r.header, 5);
    }
    out.data = r.data;
    return out;
}

inline Bytes Text(const std::string &s)
{
    Bytes d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

// Request 65 sub 3 with the residual resolved at once or lazily, at random.
inline WyxReply SetRandomlyResolved(WireClient &c, std::uint16_t h, const std::string &text, std::mt19937 &rng)
{
    WyxArgs a;
    a.resolve = std::uint8_t(rng() % 2);
    return Wyx(c, h, 3, Text(text), a);
}

inline Bytes Records(const std::vector<std::uint32_t> &v)
{
    Bytes d(v.size() * 4, 0);
    for (std::size_t i = 0; i < v.size(); ++i) PutLe32(d, i * 4, v[i]);
    return d;
}

// Sub-command 2: whether the record's bit is set in the table filter.
inline bool InFilter(WireClient &c, std::uint16_t h, std::uint32_t rec)
{
    WyxArgs a;
    a.argument = rec;
    const WyxReply r = Wyx(c, h, 2, {}, a);
    EXPECT_EQ(r.status, 0u);
    return r.level == 1;
}

// Request 79: builds one order (tag, or -1 for a single-order file) of the
// index kind in the file of the slot; the reply's status.
inline std::uint32_t BuildOrder(WireClient &c, std::uint16_t h, std::uint8_t kind, std::int16_t slot, std::int16_t tag,
                                bool descending, const char *name, const char *key, std::uint16_t length)
{
    Bytes hd = RequestHeader(79, h);
    hd[3] = kind;
    PutLe16(hd, 4, std::uint16_t(slot));
    PutLe16(hd, 6, std::uint16_t(tag));
    PutLe16(hd, 8, descending ? 0x02 : 0);
    PutLe16(hd, 12, 0xFFFF);   // no scope order
    PutLe16(hd, 14, 0xFFFF);
    hd[17] = ' ';
    Bytes d(146, 0);
    std::memcpy(d.data(), name, std::strlen(name));
    PutLe16(d, 129, length);
    d.insert(d.end(), key, key + std::strlen(key));
    d.push_back(0);
    Reply r;
    EXPECT_TRUE(c.Request(hd, d, &r));
    return r.status;
}

} // namespace jextest
