// Running a script of export calls in the C test library (tests/kdl/api_kdl.c,
// entry api_run) and reading its answer lines
// "rc=<result> err=<last error> msg=<text> out=<outputs>".
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/wire_client.h"

namespace jextest {

struct ApiAnswer {
    std::uint32_t rc = 0, err = 0;
    std::string msg, line;
    std::vector<std::string> outs;
};

inline std::vector<ApiAnswer> RunApiScript(WireClient &c, const std::string &script)
{
    Reply r;
    std::vector<ApiAnswer> answers;
    EXPECT_TRUE(RunTestEntry(c, "api_run", script, &r));
    EXPECT_EQ(r.status, 0u);
    if (r.data.size() < 4) return answers;
    std::istringstream in(std::string(r.data.begin() + 4, r.data.end()));
    for (std::string line; std::getline(in, line);) {
        ApiAnswer a;
        a.line = line;
        if (line.rfind("rc=", 0) == 0) {
            a.rc = std::uint32_t(std::stoul(line.substr(3)));
            a.err = std::uint32_t(std::stoul(line.substr(line.find(" err=") + 5)));
            const auto m = line.find(" msg="), o = line.rfind(" out=");
            a.msg = line.substr(m + 5, o - m - 5);
            std::istringstream outs(line.substr(o + 5));
            for (std::string t; outs >> t;) a.outs.push_back(t);
        }
        answers.push_back(a);
    }
    return answers;
}

} // namespace jextest
