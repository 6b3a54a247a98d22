// A double or currency double field read as a 64-bit integer inside the
// real jex (the test seam's table scripts): a stored value past the 64-bit
// range, or one that is no number, is refused with the API's "data too
// long" code as the 32-bit read refuses it, never converted into whatever
// the processor makes of it; values in range are cut toward zero.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

class NumberRange : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL);
        WireClient c(srv_->UdpPort());
        ASSERT_TRUE(ConnectTo(c, data_ + "/maker.dbf"));
        Reply r = CreateTable(c, data_ + "/range.jxb", JxbImage({{10, 8, 2, "dbl"}, {17, 8, 2, "cd"}}, 0), 2, 1);
        ASSERT_EQ(r.status, 0u) << srv_->Stderr();
        c.Request(RequestHeader(3, GetLe16(r.header, 4)), {}, &r);
        c.Disconnect();
    }
};

struct RangeCase {
    const char *pszName;
    const char *pszValue;    // written with the double setter
    const char *pszLong;     // the 64-bit read's answer
};

const RangeCase kCases[] = {
    {"InRangeCutTowardZero", "-123.75", "get 0 -123"},
    {"LargestBelowTheLimit", "9.2e18", "get 0 9200000000000000000"},
    {"LowestLimitItself", "-9223372036854775808", "get 0 -9223372036854775808"},
    {"JustPastTheUpperLimit", "9223372036854775808", "get 5003"},
    {"FarPastTheLowerLimit", "-1e300", "get 5003"},
    {"Infinity", "inf", "get 5003"},
};

class NumberRangeRead : public NumberRange, public testing::WithParamInterface<RangeCase> {};

TEST_P(NumberRangeRead, AnswersTheValueOrRefusesIt)
{
    for (const char *pszField : {"dbl", "cd"}) {
        const std::string out = Script("new|open t " + data_ + "/range.jxb type=3;appendrec;set " + pszField +
                                       " double " + GetParam().pszValue + ";get " + pszField + " longlong;close");
        std::istringstream in(out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_GE(lines.size(), 4u) << out;
        EXPECT_EQ(lines[2].substr(0, 5), "set 0") << pszField << "\n" << out;
        EXPECT_EQ(lines[3], GetParam().pszLong) << pszField << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberRangeRead, testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
