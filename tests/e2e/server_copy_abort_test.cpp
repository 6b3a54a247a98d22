// Copies stopped by the client's abort, the server's (set command 27) and the
// engine's record by record: each copy is held at a write of its
// destination, the client aborts, and the copy answers 7090; the new table
// is gone with its memo file and the source is byte for byte what it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "e2e/module_fixture.h"
#include "support/server_process.h"
#include "support/time_scale.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ServerCopyAbort : public ModuleServerTest {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_API_KDL, {}, [](ServerProcess &s) {
            release_ = s.Base() + "/release";
            s.SetEnv("JEX_FILE_FAULT", "write:3:hold");
            s.SetEnv("JEX_FILE_FAULT_PATH", "abortdst");
            s.SetEnv("JEX_FILE_FAULT_RELEASE", release_);
        });
        if (!srv_ || !srv_->Running()) return;
        const std::string out = Python("import dbf\n"
                                       "t = dbf.Table('people.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3')\n"
                                       "t.open(dbf.READ_WRITE)\n"
                                       "for i in range(50): t.append(('row%02d' % i, i))\n"
                                       "t.close()\n"
                                       "dbf.Table('abortdst.dbf', 'NAME C(10); AGE N(3,0)', dbf_type='db3').close()\n"
                                       "print('ok')\n");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    static inline std::string release_;
};

// The block of a copy into the new table "abortdst.dbf" (filters off).
Bytes CopyBlock(const std::string &data)
{
    Bytes b(15, 0);
    PutLe16(b, 0, 1);
    PutLe16(b, 2, 1);
    PutLe16(b, 6, 1);
    PutLe16(b, 8, 0xFFFE);
    b[10] = 1;
    for (const std::string &s : {data + "/people.dbf", std::string(), data + "/abortdst.dbf", std::string(),
                                 std::string(), std::string(), std::string(), std::string(), std::string()}) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    b.insert(b.end(), {0, 0, 0});
    return b;
}

// The one datagram of a request: its header inline, its data after it.
Bytes Fragment(const WireClient &c, std::uint16_t sequence, const Bytes &header, const Bytes &data)
{
    WirePacket p;
    p.flags = wire::kFlagLast;
    p.type = wire::kDataShort;
    p.sequence = sequence;
    p.user = c.User();
    p.total = std::uint32_t(data.size());
    p.fragment = 0;
    p.inlineBytes = header;
    p.data = data;
    return WireBuild(p);
}

Bytes ServerCopyHeader(std::size_t dataLength)
{
    Bytes h = RequestHeader(38, 1);
    h[3] = 27;
    PutLe16(h, 4, 6);
    PutLe16(h, 6, std::uint16_t(dataLength));
    return h;
}

// Reads until the packet the test waits for comes; on a quiet line the
// probe goes out again (the abort until it is acknowledged, the request
// until it is answered).
bool Await(WireClient &c, std::uint16_t sequence, const Bytes &probe, bool wantAbortAck, std::uint32_t *pulStatus,
           Bytes *pData)
{
    const long long deadline = NowMs() + ScaledMs(20000);
    while (NowMs() < deadline) {
        WirePacket p;
        if (!c.Receive(&p, 200)) {
            c.SendRaw(probe);
            continue;
        }
        if (!p.checksumOk) continue;
        if (wantAbortAck && p.type == wire::kAbortAck) return true;
        if (!wantAbortAck && wire::IsData(p.type) && p.sequence == sequence && p.fragment == 0 &&
            (p.flags & wire::kFlagLast) && p.inlineBytes.size() >= 4) {
            *pulStatus = GetLe32(p.inlineBytes, 0);
            *pData = p.data;
            return true;
        }
    }
    return false;
}

// Sends the request, waits until it is held at its write, aborts it, lets it
// go on and returns the reply's status and data.
void RunAborted(ServerProcess &srv, WireClient &c, const std::string &release, const Bytes &header,
                const Bytes &data, std::uint32_t *pulStatus, Bytes *pReplyData)
{
    const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
    const Bytes request = Fragment(c, seq, header, data);
    ASSERT_TRUE(c.SendRaw(request));
    c.SetSequence(seq);
    const long long deadline = NowMs() + ScaledMs(20000);
    while (::access((release + ".held").c_str(), F_OK) != 0) {
        ASSERT_LT(NowMs(), deadline) << "the copy never reached its held write";
        ASSERT_TRUE(srv.Running()) << srv.Stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WirePacket ab;
    ab.type = wire::kAbort;
    ab.sequence = seq;
    ab.user = c.User();
    const Bytes abort = WireBuild(ab);
    ASSERT_TRUE(c.SendRaw(abort));
    ASSERT_TRUE(Await(c, seq, abort, true, pulStatus, pReplyData)) << "no 205 for the abort";
    tabletest::WriteBytes(release, {});
    ASSERT_TRUE(Await(c, seq, request, false, pulStatus, pReplyData)) << "the aborted copy never answered";
}

} // namespace

TEST_F(ServerCopyAbort, AnAbortedServerCopyLeavesNoNewTableAndTheSourceAsItWas)
{
    const Bytes source = tabletest::ReadBytes(data_ + "/people.dbf");
    const Bytes block = CopyBlock(data_);
    std::uint32_t status = 0;
    Bytes reply;
    ASSERT_NO_FATAL_FAILURE(RunAborted(*srv_, *c_, release_, ServerCopyHeader(block.size()), block, &status, &reply));
    EXPECT_EQ(status, (7400u << 16) | 7090u);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/abortdst.dbf"));
    EXPECT_EQ(tabletest::ReadBytes(data_ + "/people.dbf"), source);
    EXPECT_TRUE(c_->Echo());
}

// The engine's own copy (an exclusive source copies record by record): the
// same abort stops it with 7090, the half-made table and its memo file go,
// the source stays as it was.
class EngineCopyAbort : public ServerCopyAbort {
protected:
    static void SetUpTestSuite()
    {
        StartWithModule(JEX_TEST_KDL, {"tntx.dbf", "tntx.dbt"}, [](ServerProcess &s) {
            release_ = s.Base() + "/release";
            s.SetEnv("JEX_FILE_FAULT", "write:3:hold");
            s.SetEnv("JEX_FILE_FAULT_PATH", "abortdst");
            s.SetEnv("JEX_FILE_FAULT_RELEASE", release_);
        });
    }
};

TEST_F(EngineCopyAbort, AnAbortedEngineCopyLeavesNoNewTableAndTheSourceAsItWas)
{
    const Bytes source = tabletest::ReadBytes(data_ + "/tntx.dbf");
    const std::string script = "new|open t " + data_ + "/tntx.dbf type=1 excl;copytable " + data_ + "/abortdst.dbf";
    Bytes h = RequestHeader(38, 1);
    h[3] = 250;
    Bytes d = {'k', 'd', 'l', '_', 't', 'a', 'b', 'l', 'e', 's', 0};
    d.insert(d.end(), script.begin(), script.end());
    PutLe16(h, 6, std::uint16_t(d.size()));
    std::uint32_t status = 0;
    Bytes reply;
    ASSERT_NO_FATAL_FAILURE(RunAborted(*srv_, *c_, release_, h, d, &status, &reply));
    EXPECT_EQ(status, 0u);
    const std::string text(reply.begin() + std::min<std::size_t>(4, reply.size()), reply.end());
    EXPECT_NE(text.find("copytable 7090"), std::string::npos) << text;
    for (const char *f : {"abortdst.dbf", "abortdst.dbt"})
        EXPECT_FALSE(std::filesystem::exists(data_ + "/" + f)) << f;
    EXPECT_EQ(tabletest::ReadBytes(data_ + "/tntx.dbf"), source);
}
