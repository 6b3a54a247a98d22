// Reading the answers of the test seam's table scripts: lines and words,
// and the lines by their first word.
#pragma once
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace jextest {

inline std::vector<std::string> SplitText(const std::string &s, char c)
{
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, c)) v.push_back(cur);
    return v;
}

// The lines of an answer by their first word (the last of each kind wins).
inline std::map<std::string, std::string> LinesByWord(const std::string &text)
{
    std::map<std::string, std::string> m;
    for (const std::string &line : SplitText(text, '\n')) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// The numbers of a line of words separated by spaces.
inline std::vector<std::uint32_t> NumbersOfLine(const std::string &line)
{
    std::vector<std::uint32_t> v;
    for (const std::string &w : SplitText(line, ' '))
        if (!w.empty()) v.push_back(std::uint32_t(std::stoul(w)));
    return v;
}

} // namespace jextest
