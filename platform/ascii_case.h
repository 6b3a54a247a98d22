// Case-blind comparison of names (keys, sections, file names) as the platform
// layer does it: only the ASCII letters fold, every other byte is itself.
#pragma once
#include <string_view>

namespace plat {

inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// True when a and b are equal after folding.
bool EqualNoCase(std::string_view a, std::string_view b);

// Order of folded bytes (unsigned); names equal after folding order by their
// exact bytes, so a sort with it gives one order whatever the input order.
bool LessNoCase(std::string_view a, std::string_view b);

} // namespace plat
