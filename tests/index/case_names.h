// Readable names for the cases of parameterised tests. A case type gets a
// PrintTo (found by gtest next to the type) that says what the case is;
// FromPrinted turns that text into the case's name (letters, digits), so
// both the name and the "GetParam() =" part that ctest registers read as
// the case instead of its raw bytes.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace casenames {

// "tag key length 0 / too long" -> "TagKeyLength0TooLong".
inline std::string FromText(const std::string &text)
{
    std::string out;
    bool bUpper = true;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c)) {
            bUpper = true;
            continue;
        }
        out += bUpper ? char(std::toupper(c)) : char(c);
        bUpper = false;
    }
    return out.empty() ? "Case" : out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for a case type with a PrintTo.
struct FromPrinted {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P> &i) const
    {
        return FromText(::testing::PrintToString(i.param));
    }
};

} // namespace casenames
