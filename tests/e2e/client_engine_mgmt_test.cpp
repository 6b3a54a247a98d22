// The management request builders of the client engine inside the real jex:
// each builder, run by the test library on the worker serving a client,
// sends request 66 through the bridge; the same request bytes sent over UDP
// by that client answer the same reply header and data (for the counters
// and the worker list, which change from one request to the next, the same
// layout). Long lists come in pages of at most 64,000 bytes; a list that
// ends in its first page takes one request; the server kind is answered
// without a request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "e2e/engine_calls.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr int kRows = 1000;
constexpr std::uint32_t kLocked = 60; // locked by the holder in every case

class EngineMgmt : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {}, [](ServerProcess &s) {
            // The clients' buffers as large as the bridge's, so that a page
            // that fits one fits the other.
            s.SetDword("USER_BUFFER", 65535);
            s.SetDword("LOCKS", 4 * kRows);
            s.SetDword("CONNECTIONS", 20);
        });
        if (HasFatalFailure()) return;
        const std::string out = WritePeopleTable(data_, kRows, 4);
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        // Another user holds the table open with locks on its first records.
        holder_ = new WireClient(srv_->UdpPort());
        ASSERT_TRUE(Connect(*holder_, "holder"));
        Reply r;
        ASSERT_TRUE(OpenShared(*holder_, data_ + "/people.dbf", 2, 1, &r, &table_)) << r.status;
        ASSERT_NO_FATAL_FAILURE(LockRecords(1, kLocked));
    }
    // The holder locks records first..last.
    static void LockRecords(std::uint32_t first, std::uint32_t last)
    {
        for (std::uint32_t rec = first; rec <= last; ++rec) {
            Bytes h = RequestHeader(28, table_);
            h[4] = 5;
            PutLe32(h, 5, 1);
            PutLe32(h, 9, rec);
            Reply r;
            ASSERT_TRUE(holder_->Request(h, {}, &r));
            ASSERT_EQ(r.status, 0u) << rec;
        }
    }
    static void TearDownTestSuite()
    {
        if (holder_) holder_->Disconnect();
        delete holder_;
        holder_ = nullptr;
        ModuleServerTest::TearDownTestSuite();
    }
    static bool Connect(WireClient &c, const std::string &user)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        o.userName = user;
        ConnectReply r;
        return c.Connect(o, &r) && r.status == 0;
    }
    void SetUp() override
    {
        ASSERT_NE(srv_, nullptr);
        c_ = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(Connect(*c_, "admin"));
    }

    // Runs a builder call in-process on c_; its result and out lines.
    std::map<std::string, std::string> Call(std::string call, std::uint32_t *result)
    {
        for (std::size_t at; (at = call.find("%d")) != std::string::npos;) call.replace(at, 2, data_);
        Reply r;
        std::string out;
        *result = 99;
        EXPECT_TRUE(RunEntryText(*c_, "kdl_call", call, &r, result, &out));
        EXPECT_EQ(r.status, 0u);
        return EntryLines(out);
    }

    static inline WireClient *holder_ = nullptr;
    static inline std::uint16_t table_ = 0;
};

struct MgmtCase {
    const char *pszName;
    const char *pszCall; // %d: the data folder
    bool bChanging = false; // counters or workers: the layout is compared
    bool bVictim = false;   // a user "victim" is connected before each request
};

class MgmtBuilder : public EngineMgmt, public testing::WithParamInterface<MgmtCase> {};

TEST_P(MgmtBuilder, BridgeReplyEqualsTheUdpReply)
{
    const MgmtCase &mc = GetParam();
    std::unique_ptr<WireClient> victim;
    auto connectVictim = [&] {
        victim = std::make_unique<WireClient>(srv_->UdpPort());
        ASSERT_TRUE(Connect(*victim, "victim"));
    };
    if (mc.bVictim) {
        ASSERT_NO_FATAL_FAILURE(connectVictim());
    }
    std::uint32_t result = 0;
    const auto m = Call(mc.pszCall, &result);
    ASSERT_EQ(m.at("result"), std::to_string(result));
    ASSERT_EQ(result, 0u) << m.at("reph");
    const Bytes reqh = FromHex(m.at("reqh")), reqd = FromHex(m.at("reqd"));
    const Bytes reph = FromHex(m.at("reph")), repd = FromHex(m.at("repd"));
    ASSERT_EQ(reqh.at(0), 66);
    ASSERT_EQ(m.at("counter"), "1") << "one request";

    if (mc.bVictim) {
        ASSERT_NO_FATAL_FAILURE(connectVictim());
    }
    Bytes hdr(18, 0);
    std::copy(reqh.begin(), reqh.end(), hdr.begin());
    Reply u;
    ASSERT_TRUE(c_->Request(hdr, reqd, &u));
    ASSERT_EQ(u.header.size(), reph.size()) << "the builder expects the handler's reply length";
    if (mc.bChanging) {
        EXPECT_EQ(GetLe32(u.header, 0), GetLe32(reph, 0));
        EXPECT_EQ(u.data.size(), repd.size());
    } else {
        EXPECT_EQ(u.header, reph);
        EXPECT_EQ(u.data, repd);
    }
    // What the builder handed back is the reply's.
    if (m.count("array")) {
        EXPECT_EQ(m.at("entries"), std::to_string(GetLe16(reph, 6)));
        EXPECT_EQ(m.at("size"), std::to_string(GetLe16(reph, 8)));
    } else if (m.count("size") && reqh.size() == 8) {
        EXPECT_EQ(m.at("size"), std::to_string(GetLe16(reph, 4)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MgmtBuilder,
    testing::Values(MgmtCase{"CommStats", "vqMgGetCommStats size=48", true},
                    MgmtCase{"ResetCommStats", "vqMgResetCommStats"},
                    MgmtCase{"ConfigInfo", "vqMgGetConfigInfo cfg=864 mem=52"},
                    MgmtCase{"InstallInfo", "vqMgGetInstallInfo size=136"},
                    MgmtCase{"ActivityInfo", "vqMgGetActivityInfo size=136", true},
                    MgmtCase{"DumpInternalTables", "vqMgDumpInternalTables"},
                    MgmtCase{"AllUsers", "vqMgGetUserNames count=10 size=132"},
                    MgmtCase{"UsersOfAFile", "vqMgGetUserNames file=%d/people.dbf count=10 size=132"},
                    MgmtCase{"AllOpenTables", "vqMgGetOpenTables count=10 size=262"},
                    MgmtCase{"TablesOfAUser", "vqMgGetOpenTables user=holder count=10 size=262"},
                    MgmtCase{"AllOpenIndexes", "vqMgGetOpenIndexes count=10 size=260"},
                    MgmtCase{"IndexesOfATable", "vqMgGetOpenIndexes table=%d/people.dbf count=10 size=260"},
                    MgmtCase{"IndexesOfATableAndUser",
                             "vqMgGetOpenIndexes table=%d/people.dbf user=holder count=10 size=260"},
                    MgmtCase{"LocksOfATable", "vqMgGetLocks table=%d/people.dbf count=50 size=4"},
                    MgmtCase{"LocksOfAUser", "vqMgGetLocks table=%d/people.dbf user=holder count=50 size=8"},
                    MgmtCase{"KillUser", "vqMgKillUser user=victim", false, true},
                    MgmtCase{"WorkerThreads", "vqMgGetWorkerThreadActivity count=4 size=60", true},
                    MgmtCase{"LockOwner", "vqMgGetLockOwner table=%d/people.dbf rec=2 size=132"}),
    [](const auto &i) { return std::string(i.param.pszName); });

TEST_F(EngineMgmt, ThousandLocksComeInPagesOfSixHundredForty)
{
    // 1,000 records of 100 bytes: 64,000 bytes, then the 36,000 left.
    ASSERT_NO_FATAL_FAILURE(LockRecords(kLocked + 1, kRows));
    std::uint32_t result = 0;
    const auto m = Call("vqMgGetLocks table=%d/people.dbf count=1000 size=100 pages=1", &result);
    ASSERT_EQ(result, 0u);
    ASSERT_EQ(m.count("page2"), 0u) << "two requests";
    const Bytes p0 = FromHex(m.at("page0").substr(0, 36)), p1 = FromHex(m.at("page1").substr(0, 36));
    EXPECT_EQ(p0.at(3), 13);
    EXPECT_EQ(p1.at(3), 14) << "the next page";
    EXPECT_EQ(GetLe16(p0, 6), 640);
    EXPECT_EQ(GetLe16(p1, 6), 360);
    EXPECT_EQ(GetLe16(p0, 8), 100);
    EXPECT_EQ(GetLe16(p0, 12) | GetLe16(p0, 14) | GetLe16(p0, 16), 0) << "the first page starts the list";
    EXPECT_NE(GetLe16(p1, 12) | GetLe16(p1, 14) | GetLe16(p1, 16), 0) << "the next page continues it";
    EXPECT_EQ(m.at("page0").substr(37), "64000");
    EXPECT_EQ(m.at("page1").substr(37), "36000");
    EXPECT_EQ(m.at("entries"), "1000");
    EXPECT_EQ(m.at("size"), "4") << "the server's record size";
    // Each record in its 100-byte place: the locked record numbers in order.
    const Bytes a = FromHex(m.at("array"));
    ASSERT_GE(a.size(), 4000u);
    for (std::uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(GetLe32(a, 100 * i), i + 1) << i;
        // The rest of each place is zeros, not what the server's buffer held.
        EXPECT_EQ(Bytes(a.begin() + 100 * i + 4, a.begin() + 100 * (i + 1)), Bytes(96, 0)) << i;
    }
}

TEST_F(EngineMgmt, AListThatEndsInItsFirstPageTakesOneRequest)
{
    std::uint32_t result = 0;
    const auto m = Call("vqMgGetUserNames count=10 size=132 pages=1", &result);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(m.count("page0"), 1u);
    EXPECT_EQ(m.count("page1"), 0u);
    EXPECT_GE(std::stoi(m.at("entries")), 2) << "this client and the holder";
    // Records of 132 bytes: the holder's name is at the start of one of them.
    EXPECT_NE(m.at("array").find("686f6c646572"), std::string::npos);
}

TEST_F(EngineMgmt, LockOwnerNamesTheHolder)
{
    std::uint32_t result = 0;
    auto m = Call("vqMgGetLockOwner table=%d/people.dbf rec=7 size=132", &result);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(m.at("type"), "2") << "a record lock";
    EXPECT_EQ(m.at("owner").substr(0, 14), "686f6c64657200");
    m = Call("vqMgGetLockOwner table=%d/people.dbf rec=5000 size=132", &result);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(m.at("type"), "1") << "no lock";
}

TEST_F(EngineMgmt, ServerKindIsKnownWithoutARequest)
{
    std::uint32_t result = 0;
    const auto m = Call("vqMgGetServerType", &result);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(m.at("counter"), "0");
    Bytes hdr(18, 0);
    hdr[0] = 66;
    hdr[3] = 18;
    Reply u;
    ASSERT_TRUE(c_->Request(hdr, {}, &u));
    ASSERT_EQ(u.status, 0u);
    EXPECT_EQ(m.at("type"), std::to_string(GetLe16(u.header, 4)));
}

TEST_F(EngineMgmt, FailuresReachTheCallerAsTheServerAnswers)
{
    // A table nobody has open: the handler's 7051; a list answers no records.
    std::uint32_t result = 0;
    auto m = Call("vqMgGetLocks table=%d/client.dbf count=5 size=4", &result);
    EXPECT_EQ(result, 7051u);
    EXPECT_EQ(m.at("entries"), "0");
    m = Call("vqMgKillUser user=nobody", &result);
    EXPECT_EQ(result, 7050u);
    // In-process code that names its own client ends nobody: the request
    // in flight and the client go on.
    m = Call("vqMgKillUser user=admin", &result);
    EXPECT_EQ(result, 7050u);
    m = Call("vqMgGetServerType", &result);
    EXPECT_EQ(result, 0u) << "the client still served";
    m = Call("vqMgGetUserNames count=0 size=132", &result);
    EXPECT_EQ(result, 5005u) << "nothing to receive: not sent";
    EXPECT_EQ(m.at("counter"), "0");
}

} // namespace
