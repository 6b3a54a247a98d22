// Frames that reach a TCP connection while its request runs or its reply is
// leaving, and a client that leaves right after its reply: the frames are
// answered in order, one each, and the slot the client leaves serves the
// datagram client that claims it next.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);

class TcpBusy : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        srv_.SetDword("CONNECTIONS", 10);
        StartWithData();
    }
    bool Login(TcpClient &t)
    {
        TcpLoginOptions o;
        o.path = data_;
        TcpFrame f;
        return t.Connect(srv_.UdpPort()) && t.Login(o, &f) && f.type == tcpwire::kConnectReply &&
               f.bytes.size() >= 12 && GetLe32(f.bytes, 8) == 0;
    }
    // Request 19, which a restricted connection may not make: 9040.
    static bool Refused(const TcpFrame &f) { return f.bytes.size() == 12 && GetLe32(f.bytes, 8) == kStatus9040; }
};

// The frames after the first arrive while it runs or its reply leaves: each
// waits in the socket until the reply before it is out, and none is lost.
TEST_F(TcpBusy, FramesSentTogetherAreAnsweredInOrder)
{
    TcpClient t;
    ASSERT_TRUE(Login(t));
    for (const int n : {2, 6}) {
        Bytes all;
        for (int k = 0; k < n; ++k) {
            const Bytes one = BuildTcpRequest(RequestHeader(19), {});
            all.insert(all.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(t.SendAll(all));
        for (int k = 0; k < n; ++k) {
            TcpFrame f;
            ASSERT_TRUE(t.ReadFrame(&f, 3000)) << "reply " << k << " of " << n;
            EXPECT_TRUE(Refused(f)) << "reply " << k << " of " << n;
        }
        EXPECT_TRUE(t.Silent(20)) << "more replies than requests";
    }
}

// A client that leaves as soon as its reply is in (or asks for the
// disconnect first), then a datagram client at once, as the soak's clients
// do: the datagram client, often in the slot just released, is answered.
TEST_F(TcpBusy, ASlotLeftRightAfterAReplyServesTheNextDatagramClient)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            TcpClient t;
            ASSERT_TRUE(Login(t));
            TcpFrame f;
            ASSERT_TRUE(t.Request(RequestHeader(19), {}, &f));
            EXPECT_TRUE(Refused(f));
            if (round % 2 == 1) {
                ASSERT_TRUE(t.SendAll(BuildTcpRequest(RequestHeader(30), {})));
                EXPECT_TRUE(t.WaitClosed(3000));
            }
        }
        WireClient w(srv_.UdpPort());
        ASSERT_NO_FATAL_FAILURE(ConnectOk(w));
        Reply r;
        ASSERT_TRUE(w.Request(RequestHeader(0), {}, &r)) << "connection " << w.User() << " was not answered";
        EXPECT_NE(r.status, 0u);
        EXPECT_TRUE(w.Disconnect());
    }
}

} // namespace
