// The table and order objects' request builders against the server's
// handlers, inside the real jex: each case runs one operation through the
// engine (the test library's table scripts), takes the request it sent and
// the reply it got, sends the same request over UDP from the client whose
// request the engine served (the same work area) and expects the same reply
// bytes. (An order's skip is left out: the server keeps the order's key
// position in the work area, so a second skip starts where the first one
// ended.)
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/engine_calls.h"
#include "e2e/module_fixture.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

struct ContractCase {
    const char *pszName;
    const char *pszSetup;   // TABLE is the table's path, DATA the data folder
    const char *pszOp;      // the operation whose request is compared
    std::uint8_t ucCode;    // the request it must send
    // The request appends: sent again it gives the next record number and
    // count, the rest alike.
    bool bAppends = false;
    // Run through the engine again before the request is sent again (what
    // the operation undid, redone).
    const char *pszBeforeReplay = nullptr;
    // The table opened exclusive; the operation sends more requests after
    // the one compared, which is then taken from the connection's history.
    bool bExclusive = false;
    bool bMore = false;
    // The reply header offset of a new work-area handle: sent again the
    // request opens another one (closed again), the rest alike.
    int iNewHandleAt = -1;
};

class TableBuilder : public ModuleServerTest, public testing::WithParamInterface<ContractCase> {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tcdx.dbf", "tcdx.fpt", "tcdx.cdx"});
    }
    void TearDown() override
    {
        Script("end|");
        ModuleServerTest::TearDown();
    }
    static std::string Fill(std::string s, const std::string &table)
    {
        for (std::size_t at; (at = s.find("TABLE")) != std::string::npos;) s.replace(at, 5, table);
        for (std::size_t at; (at = s.find("DATA")) != std::string::npos;) s.replace(at, 4, data_);
        return s;
    }
};

Bytes Hex(const std::string &s) { return s == "-" ? Bytes{} : FromHex(s); }

TEST_P(TableBuilder, BridgeReplyEqualsTheUdpReply)
{
    const ContractCase &k = GetParam();
    // A copy of its own, as some operations change the table.
    const std::string base = std::string("contract_") + k.pszName;
    for (const char *ext : {".dbf", ".dbt"})
        std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/tntx" + ext, data_ + "/" + base + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string table = data_ + "/" + base + ".dbf";
    const std::string open = std::string("new|open t TABLE type=1") + (k.bExclusive ? " excl;" : ";");
    const std::string exchange = k.bMore ? ";exchange " + std::to_string(k.ucCode) : ";exchange";
    const std::string out = Script(
        Fill(open + k.pszSetup + (k.bMore ? ";history;" : ";") + k.pszOp + exchange, table));
    std::istringstream lines(out);
    std::string line, last;
    while (std::getline(lines, line))
        if (line.rfind("exchange ", 0) == 0) last = line;
    ASSERT_FALSE(last.empty()) << out;
    ASSERT_NE(last, "exchange 5041") << "no request of the code was sent: " << out;
    std::istringstream w(last.substr(9));
    std::string reqh, reqd, reph, repd;
    w >> reqh >> reqd >> reph >> repd;
    const Bytes qh = Hex(reqh), qd = Hex(reqd), ph = Hex(reph), pd = Hex(repd);
    ASSERT_FALSE(qh.empty()) << out;
    EXPECT_EQ(qh[0], k.ucCode) << out;
    EXPECT_EQ(GetLe32(ph, 0), 0u) << "the builder's request succeeded: " << out;
    if (k.pszBeforeReplay) Script(k.pszBeforeReplay);
    Bytes hdr(18, 0);
    std::copy(qh.begin(), qh.end(), hdr.begin());
    Reply u;
    ASSERT_TRUE(c_->Request(hdr, qd, &u));
    ASSERT_EQ(u.header.size(), ph.size()) << "the builder expects the handler's reply length: " << out;
    if (k.iNewHandleAt >= 0) {
        ASSERT_GE(u.header.size(), std::size_t(k.iNewHandleAt) + 2);
        const std::uint16_t h = std::uint16_t(u.header[k.iNewHandleAt] | u.header[k.iNewHandleAt + 1] << 8);
        EXPECT_NE(h, std::uint16_t(ph[k.iNewHandleAt] | ph[k.iNewHandleAt + 1] << 8)) << out;
        Reply closed;
        c_->Request(RequestHeader(3, h), {}, &closed);
        u.header[k.iNewHandleAt] = ph[k.iNewHandleAt];
        u.header[k.iNewHandleAt + 1] = ph[k.iNewHandleAt + 1];
    }
    EXPECT_EQ(u.header, ph) << out;
    if (k.bAppends) {
        ASSERT_EQ(u.data.size(), pd.size()) << out;
        ASSERT_GE(pd.size(), 12u) << out;
        EXPECT_EQ(GetLe32(u.data, 0), GetLe32(pd, 0)) << out;
        EXPECT_EQ(GetLe32(u.data, 4), GetLe32(pd, 4) + 1) << out;
        EXPECT_EQ(GetLe32(u.data, 8), GetLe32(pd, 8) + 1) << out;
        EXPECT_EQ(Bytes(u.data.begin() + 12, u.data.end()), Bytes(pd.begin() + 12, pd.end())) << out;
    } else {
        EXPECT_EQ(u.data, pd) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TableBuilder,
    testing::Values(
        ContractCase{"GoToRecord", "ra 1", "goto 7", 19},
        ContractCase{"GoTop", "ra 1;bottom", "top", 82},
        ContractCase{"GoBottom", "ra 1", "bottom", 22},
        ContractCase{"SkipForward", "ra 1;top", "skip 3", 67},
        ContractCase{"SkipBack", "ra 1;goto 9", "skip -2", 67},
        ContractCase{"SkipWithReadAhead", "ra 12;top", "skip 1", 67},
        ContractCase{"SkipBackWithReadAhead", "ra 12;bottom", "skip -1", 67},
        ContractCase{"OrderTop", "ra 1;index DATA/tntx_name.ntx kind=1;order 1", "top", 82},
        ContractCase{"OrderBottom", "ra 1;index DATA/tntx_name.ntx kind=1;order 1", "bottom", 83},
        ContractCase{"RecordNumbers", "ra 1", "numbers 1 10", 88},
        ContractCase{"RecordCount", "ra 1", "count", 81},
        ContractCase{"RecordCrc", "ra 1;goto 4", "crc", 103},
        ContractCase{"Append", "ra 1", "append", 76, true},
        ContractCase{"MemoRead", "ra 1;goto 3", "get NOTE string", 69},
        ContractCase{"RecordLock", "ra 1", "lock 5", 28},
        ContractCase{"RecordUnlock", "ra 1;lock 5", "unlock 5", 29, false, "lock 5"},
        ContractCase{"UnlockAll", "ra 1;lock 3;lock 4", "unlockall", 29, false, "lock 3;lock 4"},
        ContractCase{"Pack", "ra 1", "pack", 4, false, nullptr, true, true},
        ContractCase{"Zap", "ra 1", "zap", 5, false, nullptr, true, true},
        ContractCase{"MemoLength", "ra 1;goto 3", "get NOTE memolen", 68, false, nullptr, false, true},
        ContractCase{"ReadHeaderOfANewTable", "ra 1", "create u DATA/contract_made.dbf fields=A:C:5,B:N:4", 6, false,
                     nullptr, false, true},
        ContractCase{"Seek", "ra 1;ixopen DATA/tntx_name.ntx;ixorder TNTX_NAME", "ixseek t:N00500", 24, false, nullptr,
                     false, true},
        ContractCase{"OpenTable", "ra 1", "open v TABLE type=1", 87, false, nullptr, false, true, 14},
        ContractCase{"Lookup", "ra 1;ixopen DATA/tntx_name.ntx;ixorder TNTX_NAME", "ixlookup t:N00500", 24},
        ContractCase{"RelativeKeyPosition", "ra 1;ixopen DATA/tntx_name.ntx;ixorder TNTX_NAME;ixseek t:N00500",
                     "ixrelpos", 51, false, nullptr, false, true}),
    [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
