// Reading and walking EXP_CODE streams.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expr/exp_types.h"
#include "platform/byteorder.h"

inline const std::uint8_t *ExpCodeBytes(const EXP_CODE *p) { return reinterpret_cast<const std::uint8_t *>(p); }

// Bytes of inline data after word w whose data start at q.
inline std::size_t ExpInlineSize(std::uint16_t w, const std::uint8_t *q)
{
    if (w <= 19) return 6;         // length, decimals, record offset
    switch (w) {
    case 21: return 2 + plat::GetU16(q);      // length, text
    case 22: return 10;                        // double, decimals
    case 24: return 4;
    case 25: return 8;
    case 26: return 4 + plat::GetU16(q);      // length, decimals, text
    default: return 0;
    }
}

// Total bytes of a code stream, end word included.
inline std::size_t ExpCodeSize(const EXP_CODE *pstCode)
{
    const std::uint8_t *p = ExpCodeBytes(pstCode);
    std::size_t pos = 2;
    for (;;) {
        const std::uint16_t w = plat::GetU16(p + pos);
        pos += 2;
        if (w & 0x8000) return pos;
        pos += ExpInlineSize(w, p + pos);
    }
}
