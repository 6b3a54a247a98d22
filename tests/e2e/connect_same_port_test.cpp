// A new client that happens to get the port of a client that has just left.
// Datagram slots are found again by the sender's address, and a connect that
// finds a slot which has seen a request is a late repeat and ignored: a slot
// whose client has said goodbye (its disconnect acknowledged, its slot not
// yet given back because a request still runs) is no longer that client's,
// and a connect from its address is a new client's, answered with a slot of
// its own. The kernel hands a freed port to the next socket now and then, so
// the test binds the new client to the old port on purpose.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "e2e/e2e_fixture.h"
#include "e2e/held_pack.h"
#include "support/time_scale.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

// Three records, the second deleted: a pack has one to drop.
Bytes SmallDbf()
{
    Bytes t = NameTableHeader(3);
    for (const char *rec : {" 1         ", "*2         ", " 3         "}) t.insert(t.end(), rec, rec + kNameTableRecord);
    t.push_back(0x1A);
    return t;
}

// Puts a datagram socket bound to 127.0.0.1:port in place of the client's
// own, so the client speaks from that port.
bool MoveToPort(WireClient &c, std::uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::dup2(s, c.Fd()) >= 0;
    ::close(s);
    return ok;
}

class SameAddressConnect : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        srv_.SetDword("CONNECTIONS", 4);
        held_.Arm(srv_);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        path_ = data_ + "/t.dbf";
        tabletest::WriteBytes(path_, SmallDbf());
    }
    void TearDown() override
    {
        held_.Release();   // a held pack would keep the stop waiting
        ServerProcessTest<>::TearDown();
    }
    ConnectOptions Options() const
    {
        ConnectOptions o;
        o.path = data_;
        return o;
    }
    // Request 62 answers its data back.
    static bool Echo(WireClient &c)
    {
        const Bytes d = {'s', 'a', 'm', 'e', ' ', 'p', 'o', 'r', 't'};
        Reply r;
        return c.Simple(62, d, &r) && r.status == 0 && r.data == d;
    }

    std::string path_;
    HeldPack held_;
};

// A client leaves with a disconnect while its pack runs: the slot stays
// taken until the pack is over. A new client on the same port is answered
// at once with another slot and served; the old slot's release later leaves
// the new client alone.
TEST_F(SameAddressConnect, ANewClientOnThePortOfOneWhoseDisconnectIsPendingIsAnswered)
{
    std::uint16_t port = 0, oldUser = 0;
    {
        WireClient a(srv_.UdpPort());
        ConnectReply cr;
        ASSERT_TRUE(a.Connect(Options(), &cr));
        ASSERT_EQ(cr.status, 0u);
        port = a.LocalPort();
        oldUser = a.User();
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenTable(a, path_, false, 2, 1, &r, &h)) << r.status;
        WirePacket p;
        p.flags = wire::kFlagLast;
        p.type = wire::kDataShort;
        p.sequence = std::uint16_t(a.Sequence() + 1);
        p.user = a.User();
        p.inlineBytes = RequestHeader(4, h);
        ASSERT_TRUE(a.Send(p));
        a.SetSequence(p.sequence);
        ASSERT_NO_FATAL_FAILURE(held_.WaitHeld(srv_));
        ASSERT_TRUE(a.Disconnect());
    }
    WireClient b(srv_.UdpPort());
    ASSERT_TRUE(MoveToPort(b, port));
    ConnectReply cr;
    ASSERT_TRUE(b.Connect(Options(), &cr)) << "a connect from the port of a client that has left was not answered";
    EXPECT_EQ(cr.status, 0u);
    EXPECT_NE(b.User(), oldUser) << "the new client was given the slot of the one that left";
    EXPECT_TRUE(Echo(b));

    // The pack ends, the old connection closes its table and gives its slot
    // back; the new client goes on being served, and the table is free.
    held_.Release();
    EXPECT_TRUE(WaitFor(
        [&] {
            Reply r;
            std::uint16_t h = 0;
            return OpenTable(b, path_, false, 2, 1, &r, &h);
        },
        int(ScaledMs(60000)), 20))
        << "the table stayed open after the old connection's disconnect";
    EXPECT_TRUE(Echo(b));
}

} // namespace
