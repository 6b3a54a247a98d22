/*
 * Compares strings byte by byte after folding ASCII letters, without regard to locale.
 */
#include "platform/ascii_case.h"

#include <algorithm>
#include <cstdint>

namespace plat {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

bool LessNoCase(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Comparing as unsigned puts bytes from 0x80 up after all ASCII ones, even where plain
        // char is signed.
        unsigned char x = std::uint8_t(FoldAscii(a[i])), y = std::uint8_t(FoldAscii(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

} // namespace plat
