// Test builds only: the "api" operation of the dictionary script driver:
// one export called by name, through its frame, on the script's engine
// connection that holds the dictionary. Arguments as the C test library
// takes them: i:N, s:TEXT ('~' a blank), n (null), b:N (a buffer, printed
// as text), l:N (a u16 word, printed), w:N (a u32 word, printed; w:$NAME
// starts from a saved word), o:NAME (a u32 word saved as NAME after the
// call), $NAME (a saved word), $D (the dictionary connection), x:HEX (a
// buffer holding the bytes, printed as hex). Answer: "api <rc> err=<last error> msg=<text> out=<outputs>".
#ifdef JEX_FILE_FAULTS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jexi.h"
#include "jexi_calls.c"

std::string DdApiCall(std::uint32_t hDictionary, const std::string &strLine, std::map<std::string, std::uint32_t> &vars)
{
    std::istringstream in(strLine);
    std::string name;
    in >> name;
    const jexi_call *c = nullptr;
    for (const jexi_call *p = jexi_calls; p->name; ++p)
        if (name == p->name) c = p;
    if (!c) return "api 9030 no such export";
    std::uint64_t a[16] = {};
    double d[16] = {};
    std::vector<std::vector<std::uint8_t>> buffers(16);
    std::vector<std::string> kinds(16), saves(16);
    std::uint16_t words16[16] = {};
    std::uint32_t words32[16] = {};
    int n = 0;
    for (std::string w; in >> w && n < 16; ++n) {
        kinds[n] = w.substr(0, w.find(':') + 1);
        const std::string v = w.find(':') == std::string::npos ? std::string() : w.substr(w.find(':') + 1);
        if (w == "n") {
            kinds[n] = "n";
        } else if (w == "$D") {
            a[n] = hDictionary;
        } else if (w[0] == '$') {
            a[n] = vars[w.substr(1)];
        } else if (kinds[n] == "i:") {
            a[n] = std::strtoull(v.c_str(), nullptr, 0);
        } else if (kinds[n] == "s:") {
            std::string t = v;
            for (char &ch : t)
                if (ch == '~') ch = ' ';
            buffers[n].assign(t.begin(), t.end());
            buffers[n].push_back(0);
            a[n] = std::uint64_t(reinterpret_cast<std::uintptr_t>(buffers[n].data()));
        } else if (kinds[n] == "x:") {
            for (std::size_t k = 0; k + 1 < v.size(); k += 2) buffers[n].push_back(std::uint8_t(std::stoul(v.substr(k, 2), nullptr, 16)));
            buffers[n].resize(std::max<std::size_t>(buffers[n].size(), 1));
            a[n] = std::uint64_t(reinterpret_cast<std::uintptr_t>(buffers[n].data()));
        } else if (kinds[n] == "b:") {
            buffers[n].assign(std::strtoul(v.c_str(), nullptr, 0) + 1, 0);
            a[n] = std::uint64_t(reinterpret_cast<std::uintptr_t>(buffers[n].data()));
        } else if (kinds[n] == "l:") {
            words16[n] = std::uint16_t(std::strtoul(v.c_str(), nullptr, 0));
            a[n] = std::uint64_t(reinterpret_cast<std::uintptr_t>(&words16[n]));
        } else if (kinds[n] == "w:" || kinds[n] == "o:") {
            words32[n] = kinds[n] != "w:" ? 0
                         : !v.empty() && v[0] == '$' ? vars[v.substr(1)]
                                                    : std::uint32_t(std::strtoul(v.c_str(), nullptr, 0));
            if (kinds[n] == "o:") saves[n] = v;
            a[n] = std::uint64_t(reinterpret_cast<std::uintptr_t>(&words32[n]));
        }
    }
    const std::uint32_t rc = c->call(a, d);
    std::uint32_t ulErr = 0;
    char acMsg[600] = {};
    std::uint16_t usLen = sizeof acMsg - 1;
    const std::uint32_t ulSaved = 0;
    (void)ulSaved;
    // Reading the last error leaves it as it is.
    JexGetLastError(&ulErr, acMsg, &usLen);
    std::string out;
    for (int k = 0; k < n; ++k) {
        if (kinds[k] == "b:") out += std::string(" ") + reinterpret_cast<const char *>(buffers[k].data());
        if (kinds[k] == "x:") {
            char h[3];
            out += " ";
            for (std::uint8_t b : buffers[k]) {
                std::snprintf(h, sizeof h, "%02x", b);
                out += h;
            }
        }
        if (kinds[k] == "l:") out += " " + std::to_string(words16[k]);
        if (kinds[k] == "w:" || kinds[k] == "o:") out += " " + std::to_string(words32[k]);
        if (kinds[k] == "o:") vars[saves[k]] = words32[k];
    }
    std::string msg(acMsg);
    for (char &ch : msg)
        if (ch == ' ') ch = '~';
    return "api " + std::to_string(rc) + " err=" + std::to_string(ulErr) + " msg=" + msg + " out=" + out;
}

#endif
