// An NTX order on a number built by the server: with a key wide enough for
// every value the keys are the values' texts, which the Perl XBase reader
// walks in the order of the numbers python3-dbfread reads; with a key too
// narrow for some value the build is refused with the error of a value
// longer than its key (4004), instead of giving that value a key of zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/order_build_support.h"
#include "support/python_session.h"

namespace jextest {
namespace {

const std::vector<std::string> kValues = {"     5", "    -3", "   120", " 99999", "123456", "     0", "   -40"};

// An NTX order on QTY with the key length given; the build's status.
std::uint32_t BuildNtx(WireClient &c, std::uint16_t h, const std::string &file, std::uint16_t usKeyLength)
{
    OrderSpec o;
    o.keyLength = usKeyLength;
    o.key = "QTY";
    o.close = true;
    return CreateAndBuildOrder(c, h, file, o);
}

class NtxNumberKeyWidthBuild : public ServerProcessTest<> {};

TEST_F(NtxNumberKeyWidthBuild, AWideEnoughKeySortsAsTheNumbersAndANarrowOneIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    ASSERT_TRUE(WriteDbfTable(data_ + "/nums.dbf", {{"QTY", 'N', 6, 0}}, kValues));
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    Reply r;
    std::uint16_t h = 0;
    ASSERT_TRUE(OpenShared(c, data_ + "/nums.dbf", 2, 1, &r, &h)) << r.status;
    ASSERT_EQ(BuildNtx(c, h, data_ + "/wide.ntx", 6), 0u);
    EXPECT_EQ(BuildNtx(c, h, data_ + "/narrow.ntx", 4) & 0xFFFFu, 4004u);

    // The record numbers in the order of their values (ties by record).
    const std::string want = RunPythonInSession(data_, R"(
import dbfread
rows = list(dbfread.DBF('nums.dbf'))
for v, rec in sorted((r['QTY'], i + 1) for i, r in enumerate(rows)):
    print(rec)
)");
    std::string got;
    for (const std::string &line : cdxe2e::PerlWalk(data_ + "/wide.ntx", "", "ntx"))
        got += line.substr(line.rfind(' ') + 1) + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), std::ptrdiff_t(kValues.size()));
}

} // namespace
} // namespace jextest
