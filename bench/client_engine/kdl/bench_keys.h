// The keys of the order benches, shared by the driver and the bench library:
// record r of the NAME C(10) table holds "R" and r's digits, left-justified,
// and every key is sought once in one fixed random order of 1..n.
#pragma once
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace benchkeys {

inline void Key(std::uint32_t rec, char (&out)[16]) { std::snprintf(out, sizeof out, "R%-9u", rec); }

// 1..n shuffled by a xorshift of fixed seed.
inline std::vector<std::uint32_t> Order(std::uint32_t n)
{
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t k = 0; k < n; ++k) v[k] = k + 1;
    std::uint64_t x = 88172645463325252ull;
    for (std::uint32_t k = n ? n - 1 : 0; k > 0; --k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::swap(v[k], v[x % (k + 1)]);
    }
    return v;
}

} // namespace benchkeys
