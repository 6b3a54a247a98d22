// Collated compares and character-table helpers.
#include "client/vuk_collate.h"

#include <cstring>

#include "platform/codepage.h"

// Compares byte strings by table weight and rewrites bytes through 256-entry tables, keeping no
// state between calls. The plain compare is the mapped one with a null map, so both share one
// ordering rule.
std::int16_t VukCollateCompareMapped(const std::uint8_t *w, const std::uint8_t *map, const std::uint8_t *a,
                                     const std::uint8_t *b, std::uint32_t na, std::uint32_t nb)
{
    const std::uint32_t n = na < nb ? na : nb;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t x = w[map ? map[a[i]] : a[i]], y = w[map ? map[b[i]] : b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

std::int16_t VukCollateCompare(const std::uint8_t *w, const std::uint8_t *a, const std::uint8_t *b,
                               std::uint32_t na, std::uint32_t nb)
{
    return VukCollateCompareMapped(w, nullptr, a, b, na, nb);
}

void VukTranslateBuffer(const std::uint8_t *t, std::uint8_t *buf, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i) buf[i] = t[buf[i]];
}

void VukDeriveAnsiWeights(std::uint8_t *t)
{
    // Built aside because t is still read at OEM positions while the loop runs; filled in place,
    // later entries would pick up weights already replaced.
    std::uint8_t aucNew[256];
    for (int i = 0; i < 256; ++i) {
        char c = char(i), o = 0;
        plat::CharToOemBuff(&c, &o, 1);
        aucNew[i] = t[static_cast<std::uint8_t>(o)];
    }
    std::memcpy(t, aucNew, 256);
}
