// Dictionary tests through the exports with the C test library
// (tests/kdl/api_kdl.c) in a jex of ModuleServerTest: scripts of export
// calls answered line by line, and the Python model of the dictionary files
// (tools/models/jxy.py).
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

namespace jextest {

// One answer line "rc=.. err=.. msg=.. out=..".
struct ApiLine {
    std::uint32_t rc = 0, err = 0;
    std::string msg, out, text;
};

inline ApiLine ParseApiLine(const std::string &l)
{
    ApiLine a;
    a.text = l;
    if (l.rfind("rc=", 0) != 0) return a;
    a.rc = std::uint32_t(std::stoul(l.substr(3)));
    const auto e = l.find(" err="), m = l.find(" msg="), o = l.rfind(" out=");
    a.err = std::uint32_t(std::stoul(l.substr(e + 5)));
    a.msg = l.substr(m + 5, o - m - 5);
    a.out = l.substr(o + 5);
    return a;
}

// The answers of a script of export calls run on the client's connection;
// PATH stands for the data folder. Every answer is appended to *pLog.
inline std::vector<ApiLine> RunApiScript(WireClient &c, const std::string &data, std::string script, std::string *pLog)
{
    for (std::size_t at; (at = script.find("PATH")) != std::string::npos;) script.replace(at, 4, data);
    Reply r;
    EXPECT_TRUE(RunTestEntry(c, "api_run", script, &r));
    std::vector<ApiLine> v;
    if (r.status != 0 || r.data.size() < 4) return v;
    std::istringstream in(std::string(r.data.begin() + 4, r.data.end()));
    for (std::string l; std::getline(in, l);) {
        v.push_back(ParseApiLine(l));
        if (pLog) *pLog += l + "\n";
    }
    return v;
}

// A Python script run in the data folder with the model importable (and
// struct, sys); its output.
inline std::string RunModel(const std::string &data, const std::string &script)
{
    return tabletest::RunPython(data, "import sys, struct\nsys.path.insert(0, '" + std::string(JEX_SOURCE_DIR) +
                                          "/tools/models')\nimport jxy\n" + script);
}

} // namespace jextest
