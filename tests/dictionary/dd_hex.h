// Lower-case hex of bytes, the form the dictionary script driver answers in.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace ddtest {

inline std::string DdHex(const void *p, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    const auto *b = static_cast<const std::uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i) {
        s += k[b[i] >> 4];
        s += k[b[i] & 15];
    }
    return s;
}
inline std::string DdHex(const std::string &s) { return DdHex(s.data(), s.size()); }
inline std::string DdHex(const std::vector<std::uint8_t> &v) { return DdHex(v.data(), v.size()); }

// The secrets that stand in a text as themselves or as hex in either case.
inline std::vector<std::string> DdSecretsIn(const std::string &text, const std::vector<std::string> &secrets)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::vector<std::string> found;
    for (const std::string &s : secrets)
        if (text.find(s) != std::string::npos || lower.find(DdHex(s)) != std::string::npos) found.push_back(s);
    return found;
}

} // namespace ddtest
