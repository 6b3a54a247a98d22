// The ports of the test servers: each server gets ports no other test's
// server gets and that no client socket can be handed by the kernel, and a
// server whose port another program took before it bound it is started
// again on other ports instead of running without that socket (up, but
// answering no one: the server only logs a failed bind).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

// A socket of another program bound to the port on every address.
struct Holder {
    int fd = -1;
    Holder(int type, std::uint16_t port)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Holder()
    {
        if (fd >= 0) close(fd);
    }
};

TEST(ServerPorts, AreDistinctAndOutsideTheKernelsPortsForClientSockets)
{
    std::uint32_t low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 16; ++i) {
        servers.push_back(std::make_unique<ServerProcess>());
        for (std::uint16_t p : {servers.back()->UdpPort(), servers.back()->TcpPort()}) {
            EXPECT_TRUE(ports.insert(p).second) << p << " given twice";
            EXPECT_TRUE(p < low || p > high) << p << " is in " << low << "-" << high;
        }
    }
}

struct TakenCase {
    const char *name;
    bool internet;   // the internet port is taken, else the datagram port
    int type;
};

class ServerPortTaken : public testing::TestWithParam<TakenCase> {};

TEST_P(ServerPortTaken, BeforeTheServerBindsItTheServerStartsOnOthersAndAnswers)
{
    ServerProcess s;
    const std::uint16_t taken = GetParam().internet ? s.TcpPort() : s.UdpPort();
    Holder other(GetParam().type, taken);
    ASSERT_GE(other.fd, 0);
    ASSERT_TRUE(s.Start()) << s.Stderr();
    EXPECT_NE(GetParam().internet ? s.TcpPort() : s.UdpPort(), taken);
    WireClient c(s.UdpPort());
    EXPECT_TRUE(ConnectTo(c, s.Root() + "/client.dbf"));
    c.Disconnect();
    EXPECT_TRUE(s.Stop()) << s.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Ports, ServerPortTaken,
                         testing::Values(TakenCase{"DatagramByDatagram", false, SOCK_DGRAM},
                                         TakenCase{"DatagramByListener", false, SOCK_STREAM},
                                         TakenCase{"InternetByDatagram", true, SOCK_DGRAM}),
                         [](const testing::TestParamInfo<TakenCase> &i) { return std::string(i.param.name); });

} // namespace
