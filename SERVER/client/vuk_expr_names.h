// Long and short forms of an expression: a JXB table's server names its
// columns by position ("F" and the 1-based column number), callers by name.
#pragma once
#include <string>
#include <vector>

// Every column name (without regard to case) that stands as a whole name
// outside quoted literals ("...", '...', [...]) and is not a function or
// alias name becomes "F" and its 1-based number; columns are taken in
// column order, so a later column never replaces inside an earlier one's
// number.
std::string VukExpressionLongToShort(const std::vector<std::string> &names, const std::string &text);
// Every "F<digits>" that stands alone outside quoted literals and names a
// column becomes that column's name.
std::string VukExpressionShortToLong(const std::vector<std::string> &names, const std::string &text);
