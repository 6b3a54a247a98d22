// The client engine inside the real jex: a test extension library loaded
// through the test seam (set command 250) runs on the worker serving the
// request, connects in-process to that client's connection, opens a table
// written by python3-dbf, reads it and writes a record that python3-dbfread
// reads back; every request builder run through the bridge answers the same
// reply bytes as the same request sent over UDP by the client on the same
// table; the first error wins across the module boundary; an engine
// connection kept by the library is refused on another client's request; a
// missing entry answers a clear error.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/e2e_fixture.h"
#include "e2e/engine_calls.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

std::map<std::string, std::string> Lines(const std::string &text) { return EntryLines(text); }

class ClientEngine : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL);
        if (HasFatalFailure()) return;
        // Twenty rows written by another program.
        const std::string out = WritePeopleTable(data_, 20, 2);
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // Set command 250 on the client: the entry's result, its out text.
    static bool RunEntry(WireClient &c, const std::string &entry, const std::string &argument, Reply *r,
                         std::uint32_t *result, std::string *out)
    {
        return RunEntryText(c, entry, argument, r, result, out);
    }
    std::uint16_t Open(const std::string &name)
    {
        Reply r;
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(*c_, data_ + "/" + name, 2, 1, &r, &h)) << r.status;
        return h;
    }
};

TEST_F(ClientEngine, LibraryOpensReadsAndWritesATableOfAnotherProgram)
{
    Reply r;
    std::uint32_t result = 99;
    std::string out;
    ASSERT_TRUE(RunEntry(*c_, "kdl_table", data_ + "/people.dbf|KESTREL", &r, &result, &out));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(result, 0u) << out;
    auto m = Lines(out);
    ASSERT_EQ(m.count("readback"), 1u) << out;
    EXPECT_EQ(m.at("count"), "20");
    EXPECT_EQ(m.at("record1").substr(0, 11), " row00     ");
    EXPECT_EQ(m.at("appended"), "21");
    EXPECT_EQ(m.at("readback").substr(0, 11), " KESTREL   ");
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\n"
               "t = list(dbfread.DBF('people.dbf'))\n"
               "print(len(t), t[-1]['NAME'], t[-1]['AGE'], t[0]['NAME'])\n");
    EXPECT_NE(py.find("21 KESTREL 0 row00"), std::string::npos) << py;
}

TEST_F(ClientEngine, FirstErrorWinsAcrossTheModuleBoundary)
{
    Reply r;
    std::uint32_t result = 99;
    std::string out;
    ASSERT_TRUE(RunEntry(*c_, "kdl_last_error", "", &r, &result, &out));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(out.substr(0, out.find('|')), "5001");
    EXPECT_NE(out.find("kdl.cpp, 7"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind('|') + 1), "5018") << "a handle never issued";
}

TEST_F(ClientEngine, MissingEntryAnswersAClearError)
{
    Reply r;
    std::uint32_t result = 0;
    std::string out;
    ASSERT_TRUE(RunEntry(*c_, "no_such_entry", "", &r, &result, &out));
    EXPECT_EQ(r.status, 5154u);
}

TEST_F(ClientEngine, KeptConnectionIsRefusedOnAnotherClientsRequest)
{
    Reply r;
    std::uint32_t result = 99;
    std::string out;
    ASSERT_TRUE(RunEntry(*c_, "kdl_keep", "make", &r, &result, &out));
    ASSERT_EQ(result, 0u);
    ASSERT_TRUE(RunEntry(*c_, "kdl_keep", "use", &r, &result, &out));
    EXPECT_EQ(result, 0u) << "on its own client";
    WireClient other(srv_->UdpPort());
    ConnectOptions o;
    o.path = data_ + "/other.dbf";
    ConnectReply cr;
    ASSERT_TRUE(other.Connect(o, &cr));
    ASSERT_TRUE(RunEntry(other, "kdl_keep", "use", &r, &result, &out));
    EXPECT_EQ(result, 7027u) << "never on another client's connection";
    other.Disconnect();
}

// One row per builder: the builder call, and whether its reply depends on
// the moment (server time: only the layout is compared).
struct BuilderCase {
    const char *pszName;
    const char *pszCall;    // %h: the table handle
    bool bTimeDependent = false;
};

class Builder : public ClientEngine, public testing::WithParamInterface<BuilderCase> {};

TEST_P(Builder, BridgeReplyEqualsTheUdpReply)
{
    const std::uint16_t h = Open("people.dbf");
    ASSERT_NE(h, 0);
    std::string call = GetParam().pszCall;
    for (std::size_t at; (at = call.find("%h")) != std::string::npos;) call.replace(at, 2, std::to_string(h));
    Reply r;
    std::uint32_t result = 99;
    std::string out;
    ASSERT_TRUE(RunEntry(*c_, "kdl_call", call, &r, &result, &out));
    ASSERT_EQ(r.status, 0u);
    const auto m = Lines(out);
    ASSERT_EQ(m.at("result"), std::to_string(result)) << out;
    const Bytes reqh = FromHex(m.at("reqh")), reqd = FromHex(m.at("reqd"));
    const Bytes reph = FromHex(m.at("reph")), repd = FromHex(m.at("repd"));
    ASSERT_FALSE(reqh.empty()) << out;
    // The same request over UDP from the same client, on the same table.
    Bytes hdr(18, 0);
    std::copy(reqh.begin(), reqh.end(), hdr.begin());
    Reply u;
    ASSERT_TRUE(c_->Request(hdr, reqd, &u));
    ASSERT_EQ(u.header.size(), reph.size()) << "the builder expects the handler's reply length: " << out;
    if (GetParam().bTimeDependent) {
        EXPECT_EQ(GetLe32(u.header, 0), GetLe32(reph, 0));
    } else {
        EXPECT_EQ(u.header, reph) << out;
        EXPECT_EQ(u.data, repd) << out;
    }
    Reply cl;
    c_->Request(RequestHeader(3, h), {}, &cl);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Builder,
    testing::Values(BuilderCase{"Echo", "vqEcho data=0102030405"},
                    BuilderCase{"ServerTime", "vqGetServerTime", true},
                    BuilderCase{"FlushFlag", "vqSetFlushFlag v=1"},
                    BuilderCase{"FailedTransactionCleanup", "vqFailedTransactionCleanup"},
                    BuilderCase{"SetCommandExact", "vqSetCommand sub=4 v=0"},
                    BuilderCase{"ServerErrorText", "vqGetServerErrorText"},
                    BuilderCase{"GoTo", "vqGoTo h=%h len=15 rec=3"},
                    BuilderCase{"ReadRecord", "vqReadRecord h=%h len=15 rec=5"},
                    BuilderCase{"GoTop", "vqGoTop h=%h len=15"},
                    BuilderCase{"GoBottom", "vqGoBottom h=%h len=15"},
                    BuilderCase{"ReadRecordCount", "vqReadRecordCount h=%h"},
                    BuilderCase{"LockRecord", "vqLock h=%h rec=2"},
                    BuilderCase{"UnlockRecords", "vqUnlock h=%h n=3 first=1"},
                    BuilderCase{"UnlockAll", "vqUnlock h=%h all=1"},
                    BuilderCase{"LockAndRead", "vqLockAndRead h=%h len=15 rec=4"},
                    BuilderCase{"RecordCrc", "vqGetRecordCRC h=%h rec=6"},
                    BuilderCase{"ReadDbfHeader", "vqReadDBFHeader h=%h cap=400"}),
    [](const auto &i) { return std::string(i.param.pszName); });

} // namespace
