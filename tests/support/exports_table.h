// The exports table (SERVER/client/exports.list) as the tests read it: one
// entry per export line, its '|'-separated fields trimmed of blanks, and the
// parameter list split at its commas.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace jextest {

inline std::string TrimBlanks(const std::string &s)
{
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The fields of every line naming an export ("Jex..."; with bObsolete also
// "ObsJex..."), in file order.
inline std::vector<std::vector<std::string>> ExportTableLines(const char *pszPath, bool bObsolete = false)
{
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(pszPath);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Jex", 0) != 0 && !(bObsolete && line.rfind("ObsJex", 0) == 0)) continue;
        std::vector<std::string> f;
        std::istringstream s(line);
        for (std::string x; std::getline(s, x, '|');) f.push_back(TrimBlanks(x));
        lines.push_back(f);
    }
    return lines;
}

// The non-empty entries of a parameter-list field, trimmed.
inline std::vector<std::string> ExportParams(const std::string &field)
{
    std::vector<std::string> params;
    std::istringstream ps(field);
    for (std::string p; std::getline(ps, p, ',');)
        if (!TrimBlanks(p).empty()) params.push_back(TrimBlanks(p));
    return params;
}

} // namespace jextest
