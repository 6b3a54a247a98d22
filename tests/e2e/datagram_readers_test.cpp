// Datagrams read by several threads at once: every connection's datagrams
// are still taken in the order they came (whole windows of fragments from
// many clients at once need no ask for a fragment that was never missing),
// a disconnect that follows a request's fragments at once, and slots that
// change hands while other connections keep the readers busy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/discovery_client.h"

using namespace jextest;

namespace {

Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 13 + (i >> 9));
    return b;
}

// Communication counters of the management request (sub-code 1), by index.
enum Counter { kReceived = 0, kOutOfSequence = 1 };

class DatagramReaders : public ServerProcessTest<> {
protected:
    void Start(std::uint32_t connections, std::uint32_t threads, std::uint32_t window = 16)
    {
        srv_.SetDword("PACKETS", window);
        srv_.SetDword("CONNECTIONS", connections);
        srv_.SetDword("THREADS", threads);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
    }
    bool TryConnect(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        ConnectReply r;
        return c.Connect(o, &r) && r.status == 0 && r.user != 0;
    }
    static std::uint32_t CounterOf(WireClient &admin, Counter n)
    {
        Reply r;
        RequestOptions o;
        o.stepTimeoutMs = 300;
        o.totalTimeoutMs = 1500;
        if (!admin.Request(MgmtRequestHeader(1, {{4, 48}}), {}, &r, o) || r.data.size() < 48) return 0xFFFFFFFFu;
        return GetLe32(r.data, 8 + 4 * std::size_t(n));
    }
};

} // namespace

// Eight clients send requests of whole windows (8 fragments each, one and
// two windows, both header forms) at the same time, so the fragments of
// many windows are read by several threads together. Each window is taken
// in whole as it was sent: every echo is exact, the server never asks for
// a fragment, acknowledges each window but the last once, and counts
// nothing out of sequence.
TEST_F(DatagramReaders, WholeWindowsFromManyClientsAtOnceAreTakenInOrder)
{
    Start(12, 8, 8);   // windows of 8 fragments
    WireClient admin(srv_.UdpPort());
    ASSERT_TRUE(TryConnect(admin));
    const std::uint32_t outOfSequenceBefore = CounterOf(admin, kOutOfSequence);
    constexpr int kClients = 8;
    constexpr int kRequests = 12;
    std::atomic<int> wrong{0}, asks{0}, acks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            WireClient c(srv_.UdpPort());
            if (!TryConnect(c)) {
                ++wrong;
                return;
            }
            for (int i = 0; i < kRequests; ++i) {
                RequestOptions o;
                o.longForm = (i & 1) != 0;
                // One full window, or one full and a second of a few fragments.
                const std::size_t n = (i % 4 < 2) ? 8 * 512 - 30 : 11 * 512 + 7;
                const int windows = n > 8 * 512 ? 2 : 1;
                Bytes data = Pattern(n, std::uint8_t(t * 31 + i));
                Reply r;
                if (!c.Simple(62, data, &r, o) || r.status != 0 || r.data != data) {
                    ++wrong;
                    ADD_FAILURE() << "client " << t << " request " << i << " status " << r.status << " size " << r.data.size();
                }
                asks += r.serverResendRequests;
                if (r.serverWindowAcks != windows - 1) ++acks;
            }
            if (!c.Disconnect()) ++wrong;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(asks.load(), 0) << "asks for fragments that were sent";
    EXPECT_EQ(acks.load(), 0) << "requests with a wrong number of window acknowledgements";
    EXPECT_EQ(CounterOf(admin, kOutOfSequence), outOfSequenceBefore);
}

// A disconnect sent right behind the fragments of a request (the client
// does not wait for the reply) is handled after them: it is acknowledged,
// the slot is freed for the next connect, and the other connection is
// served throughout.
TEST_F(DatagramReaders, DisconnectRightBehindARequestFreesTheSlot)
{
    Start(3, 4);   // slots 1 and 2
    WireClient other(srv_.UdpPort());
    ASSERT_TRUE(TryConnect(other));
    std::atomic<bool> stop{false};
    std::atomic<int> otherWrong{0};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i) {
            Bytes data = Pattern(std::size_t(1 + i % 700), std::uint8_t(i));
            Reply r;
            if (!other.Simple(62, data, &r) || r.data != data) ++otherWrong;
        }
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        WireClient c(srv_.UdpPort());
        bool connected = false;
        // The slot of the round before is freed by a worker after the 137.
        for (int i = 0; i < 100 && !(connected = TryConnect(c)); ++i) ::usleep(10000);
        ASSERT_TRUE(connected);
        // One window of 8 fragments of an echo, sent without waiting.
        const Bytes header = RequestHeader(62);
        const Bytes data = Pattern(8 * 512, std::uint8_t(round));
        const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
        for (int k = 0; k < 8; ++k) {
            WirePacket p;
            p.type = wire::kDataShort;
            p.sequence = seq;
            p.user = c.User();
            p.total = std::uint32_t(data.size());
            p.fragment = std::uint8_t(k);
            if (k == 7) p.flags = wire::kFlagLast;
            if (k == 0) p.inlineBytes = header;
            p.data.assign(data.begin() + k * 512, data.begin() + (k + 1) * 512);
            ASSERT_TRUE(c.Send(p));
        }
        c.SetSequence(seq);
        EXPECT_TRUE(c.Disconnect());
    }
    stop = true;
    busy.join();
    EXPECT_EQ(otherWrong.load(), 0);
}

// Slots change hands while four other connections keep the readers busy.
// The client that left goes on sending requests with its old connection
// number from its old address: the slot's new owner is served as if they
// were not there, and they are answered nothing.
TEST_F(DatagramReaders, ASlotThatChangedHandsIgnoresItsFormerClient)
{
    Start(6, 6);   // slots 1..5: four busy clients and one that changes hands
    constexpr int kBusy = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> busyWrong{0};
    std::vector<std::unique_ptr<WireClient>> busy;
    for (int t = 0; t < kBusy; ++t) {
        busy.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        ASSERT_TRUE(TryConnect(*busy.back()));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kBusy; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                Bytes data = Pattern(std::size_t(i % 3000), std::uint8_t(t + i));
                Reply r;
                if (!busy[std::size_t(t)]->Simple(62, data, &r) || r.data != data) ++busyWrong;
            }
        });
    }
    std::unique_ptr<WireClient> former;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto owner = std::make_unique<WireClient>(srv_.UdpPort());
        bool connected = false;
        for (int i = 0; i < 100 && !(connected = TryConnect(*owner)); ++i) ::usleep(10000);
        ASSERT_TRUE(connected);
        if (former) {
            // The former client still believes it holds this slot.
            former->SetUser(owner->User());
            RequestOptions quick;
            quick.stepTimeoutMs = 50;
            quick.totalTimeoutMs = 150;
            Reply stale;
            EXPECT_FALSE(former->Simple(62, Pattern(600, 1), &stale, quick)) << "a stale client was answered";
        }
        for (int i = 0; i < 5; ++i) {
            Bytes data = Pattern(std::size_t(100 + i * 900), std::uint8_t(round + i));
            Reply r;
            ASSERT_TRUE(owner->Simple(62, data, &r));
            EXPECT_EQ(r.data, data);
        }
        ASSERT_TRUE(owner->Disconnect());
        former = std::move(owner);
    }
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(busyWrong.load(), 0);
}
