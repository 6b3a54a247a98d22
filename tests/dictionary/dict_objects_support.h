// Answer-line helpers of the dictionary-object tests.
#pragma once
#include <string>

#include "dictionary/dictionary_fixture.h"

namespace ddtest {

// The code of an answer line ("op code ...").
inline std::string Code(const std::string &line)
{
    const auto w = Words(line);
    return w.size() > 1 ? w[1] : "";
}

// The error text at the end of an answer line.
inline std::string Msg(const std::string &line)
{
    const std::size_t at = line.find("msg=");
    return at == std::string::npos ? "" : line.substr(at + 4);
}

// The value of "key=value" in an answer line.
inline std::string Field(const std::string &line, const std::string &key)
{
    for (const std::string &w : Words(line))
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return "";
}

// A text as the driver's hex form (for blanks and ';').
inline std::string HexText(const std::string &s)
{
    static const char k[] = "0123456789abcdef";
    std::string h = "hex:";
    for (unsigned char c : s) {
        h += k[c >> 4];
        h += k[c & 15];
    }
    return h;
}

} // namespace ddtest
