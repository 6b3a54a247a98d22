// Requests of many clients that reach the server at the same moment, while
// fewer workers than clients serve them: whichever worker reads the socket
// reads on what came with the first datagram, serves one request and leaves
// the others queued, and a worker that polls takes a queued request only with
// its count. Every request is answered once, with its own data, and the
// next request of a client that follows its reply at once is taken whole.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

using namespace jextest;

namespace {

// Workers of the server against the clients that send together.
struct BurstCase {
    std::uint32_t threads;
    int clients;
    std::size_t bytes;   // echo data of each request (0: the bare no-op)
};

class DatagramBurst : public ServerProcessTest<::testing::TestWithParam<BurstCase>> {};

Bytes Pattern(std::size_t n, int client, int round)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(client * 37 + round * 11 + i * 7);
    return b;
}

} // namespace

// All clients send their request at the same moment, round after round, so
// that several datagrams wait in the socket whenever a worker reads it. Each
// reply carries the data of its own request. Requests of one datagram never
// need to be asked for again (one left in the socket until the client sends
// it again would); the windows of several fragments from all clients at once
// may overflow the socket's buffer, and a lost fragment is asked for again.
TEST_P(DatagramBurst, RequestsSentTogetherAreEachAnsweredWithTheirOwnData)
{
    const BurstCase c = GetParam();
    srv_.SetDword("CONNECTIONS", std::uint32_t(c.clients + 2));
    srv_.SetDword("THREADS", c.threads);
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    constexpr int kRounds = 40;
    const bool oneDatagram = c.bytes < 1000;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*clients.back())) << "client " << i;
    }
    std::barrier together(c.clients);
    std::atomic<int> wrong{0}, late{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.clients; ++i) {
        threads.emplace_back([&, i] {
            WireClient &w = *clients[std::size_t(i)];
            for (int round = 0; round < kRounds; ++round) {
                const Bytes data = Pattern(c.bytes, i, round);
                together.arrive_and_wait();
                RequestOptions o;
                if (oneDatagram) {
                    o.stepTimeoutMs = 2000;   // a datagram left behind shows as a resend, not as a slow pass
                    o.totalTimeoutMs = 20000;
                }
                o.longForm = (round & 1) != 0;
                Reply r;
                if (!w.Simple(62, data, &r, o) || r.status != 0 || r.data != data) {
                    ++wrong;
                    ADD_FAILURE() << "client " << i << " round " << round << " status " << r.status << " size "
                                  << r.data.size();
                }
                if (oneDatagram && (r.clientResendRequests != 0 || r.serverResendRequests != 0)) ++late;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(late.load(), 0) << "requests or replies that had to be asked for again";
    for (auto &w : clients) EXPECT_TRUE(w->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(Workers, DatagramBurst,
                         ::testing::Values(BurstCase{1, 8, 0}, BurstCase{1, 6, 3000}, BurstCase{2, 8, 200},
                                           BurstCase{3, 8, 4000}, BurstCase{4, 8, 0}),
                         [](const ::testing::TestParamInfo<BurstCase> &i) {
                             return "Threads" + std::to_string(i.param.threads) + "Clients" +
                                    std::to_string(i.param.clients) + "Bytes" + std::to_string(i.param.bytes);
                         });
