// The skips a python model of an order prints, one a line:
// "<record> <n> : <records met from the skip's target on>".
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace jextest {

struct SkipModelCase {
    std::uint32_t record = 0;
    std::int32_t n = 0;
    std::vector<std::uint32_t> walk;   // records in the skip's direction from its target on
};

inline std::vector<SkipModelCase> ParseSkipModelCases(const std::string &text)
{
    std::vector<SkipModelCase> cases;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        SkipModelCase c;
        std::string colon;
        l >> c.record >> c.n >> colon;
        for (std::uint32_t x; l >> x;) c.walk.push_back(x);
        cases.push_back(c);
    }
    return cases;
}

} // namespace jextest
