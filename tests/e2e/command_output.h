// The standard output of a shell command an outside reader runs (the Perl
// XBase reader's walks of index files).
#pragma once
#include <cstdio>
#include <string>

namespace jextest {

inline std::string CommandOutput(const std::string &cmd)
{
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

} // namespace jextest
