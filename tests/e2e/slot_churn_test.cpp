// Connection slots changing hands at once between datagram and TCP clients:
// datagram clients connect, make a request and disconnect while restricted
// TCP clients log in, make a request and leave by the disconnect request or
// by closing the socket. The lowest free slot is always the one claimed, so
// a slot one transport leaves goes straight to the other. Every answer is
// checked, and at the end every slot must be free for a new client (a slot
// left queued, in request or half released would refuse it with 7033).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/time_scale.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kConnections = 6;
constexpr std::uint32_t kStatus7033 = wire::Status(7000, 7033);
constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);
constexpr int kRounds = 40;

class SlotChurn : public ServerProcessTest<> {
protected:
    void Fault(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mFaults_);
        if (vFaults_.size() < 20) vFaults_.push_back(what);
        fFailed_ = true;
    }

    // A release lags its acknowledgement a little, so a full table is
    // answered 7033 for a moment: asked again until the deadline.
    bool DatagramConnect(WireClient &c, const std::string &who)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(5000));
        ConnectOptions o;
        o.path = data_;
        for (;;) {
            ConnectReply r;
            if (!c.Connect(o, &r)) return Fault(who + ": connect not answered"), false;
            if (r.status == 0) return true;
            if (r.status != kStatus7033 || std::chrono::steady_clock::now() > end)
                return Fault(who + ": connect refused " + std::to_string(r.status)), false;
            std::this_thread::yield();
        }
    }

    void DatagramClient(int id)
    {
        for (int i = 0; i < kRounds && !fFailed_; ++i) {
            const std::string who = "datagram client " + std::to_string(id) + " round " + std::to_string(i);
            WireClient c(srv_.UdpPort());
            if (!DatagramConnect(c, who)) return;
            // The echo names its client and round: an answer meant for the
            // slot's last user would not match.
            const std::string s = who + " " + std::string(std::size_t(i % 7) * 50, 'x');
            const Bytes data(s.begin(), s.end());
            Reply r;
            if (!c.Simple(62, data, &r)) return Fault(who + ": echo not answered");
            if (r.status != 0 || r.data != data) return Fault(who + ": echo answered wrongly");
            if (!c.Disconnect()) return Fault(who + ": disconnect not acknowledged");
        }
    }

    // A login answered with the bare 7033 of a full table (or closed
    // before its reply) is tried again until the deadline.
    bool StreamLogin(TcpClient &t, const std::string &who)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(5000));
        TcpLoginOptions o;
        o.path = data_;
        for (;;) {
            TcpFrame f;
            if (t.Connect(srv_.UdpPort()) && t.SendAll(BuildTcpLogin(o)) && t.ReadFrame(&f, int(ScaledMs(3000)))) {
                if (f.type == tcpwire::kConnectReply && f.bytes.size() >= 12 && GetLe32(f.bytes, 8) == 0) return true;
                return Fault(who + ": login refused"), false;
            }
            t.Close();
            if (std::chrono::steady_clock::now() > end) return Fault(who + ": login not answered"), false;
            std::this_thread::yield();
        }
    }

    void StreamClient(int id)
    {
        for (int i = 0; i < kRounds && !fFailed_; ++i) {
            const std::string who = "TCP client " + std::to_string(id) + " round " + std::to_string(i);
            TcpClient t;
            if (!StreamLogin(t, who)) return;
            TcpFrame f;
            if (!t.Request(RequestHeader(19), {}, &f)) return Fault(who + ": request not answered");
            if (f.bytes.size() != 12 || GetLe32(f.bytes, 8) != kStatus9040) return Fault(who + ": request answered wrongly");
            // Half leave by the disconnect request, half by closing at once
            // (the close races with the reply's last steps on the server).
            if ((i + id) % 2 == 0) {
                if (!t.SendAll(BuildTcpRequest(RequestHeader(30), {})) || !t.WaitClosed(int(ScaledMs(3000))))
                    return Fault(who + ": disconnect request left the connection open");
            }
            t.Close();
        }
    }

    // Every slot taken by a new client at once.
    bool EverySlotFree()
    {
        std::vector<std::unique_ptr<WireClient>> v;
        ConnectOptions o;
        o.path = data_;
        bool fAll = true;
        for (std::uint32_t k = 0; k < kConnections && fAll; ++k) {
            v.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
            ConnectReply r;
            fAll = v.back()->Connect(o, &r) && r.status == 0;
        }
        for (auto &c : v) c->Disconnect();
        return fAll;
    }

    std::mutex mFaults_;
    std::vector<std::string> vFaults_;
    std::atomic<bool> fFailed_{false};
};

TEST_F(SlotChurn, ClientsOfBothTransportsOnReusedSlotsAreAllAnswered)
{
    srv_.SetDword("CONNECTIONS", kConnections);
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    std::vector<std::thread> vThreads;
    for (int id = 0; id < 2; ++id) {
        vThreads.emplace_back([this, id] { DatagramClient(id); });
        vThreads.emplace_back([this, id] { StreamClient(id); });
    }
    for (std::thread &t : vThreads) t.join();
    for (const std::string &s : vFaults_) ADD_FAILURE() << s;
    ASSERT_FALSE(fFailed_);
    EXPECT_TRUE(WaitFor([this] { return EverySlotFree(); }, int(ScaledMs(5000))))
        << "a slot stayed taken after every client left";
}

} // namespace
