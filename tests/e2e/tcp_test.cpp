// TCP frames end to end against the real server over loopback: the login
// frame and its reply, refusals, the refused-connection holder, restricted
// requests, disconnects, control frames and malformed frames.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/time_scale.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

// Each test starts its own server process with the number of connection slots it needs, then
// drives it with raw TCP clients and checks the bytes that come back. Frames open with an 8-byte
// prefix, length at offset 0 and type at offset 4, and a reply's status is read at offset 8. The
// login helpers bring a client to the logged-in state; request 19, answered with 9040, then serves
// as the probe that a connection is alive and in step. Tests that break or stall connections
// finish by checking that other clients are still served.
constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);
// Built with 9000 and expected for refused logins. The wrong-type frame sent after a login is
// checked against a 9024 built with 7000, so this constant does not fit there.
constexpr std::uint32_t kStatus9024 = wire::Status(9000, 9024);
constexpr std::uint32_t kStatus7056 = wire::Status(7000, 7056);
constexpr std::uint32_t kStatus6316 = wire::Status(7000, 6316);
constexpr std::uint32_t kStatus7033 = wire::Status(7000, 7033);

class Tcp : public ServerProcessTest<> {
protected:
    // Called by each test instead of a common SetUp, because the slot count matters: 1 makes a
    // leaked slot visible, 12 leaves room for many clients at once. The setting is written before
    // the process starts.
    void StartServer(std::uint32_t connections = 10)
    {
        srv_.SetDword("CONNECTIONS", connections);
        StartWithData();
    }
    TcpLoginOptions Options() const
    {
        TcpLoginOptions o;
        o.path = data_;
        return o;
    }
    // TCP clients dial the number of the datagram port, so the suite relies on the server
    // listening on the same number for both protocols.
    std::uint16_t Port() const { return srv_.UdpPort(); }
    // Makes a single attempt, so it suits tests where a slot is certainly free; after a close use
    // LoginEventually. A failed ASSERT returns from this helper only, and the calling test runs on
    // unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
    void LoginOk(TcpClient &c)
    {
        ASSERT_TRUE(c.Connect(Port()));
        TcpFrame f;
        ASSERT_TRUE(c.Login(Options(), &f));
        ASSERT_EQ(f.type, tcpwire::kConnectReply);
        ASSERT_EQ(f.length, 26u);
        ASSERT_EQ(GetLe32(f.bytes, 8), 0u);
    }
    // Logs in, retrying for a while: a released slot is freed by a worker
    // shortly after the close.
    bool LoginEventually(TcpClient &c, int timeoutMs = 5000)
    {
        // The limit is checked between attempts, so the last attempt may run past it.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
        while (std::chrono::steady_clock::now() < end) {
            TcpFrame f;
            // Length 26 together with status 0 tells an accepted login from a refusal, which comes
            // with the same frame type.
            if (c.Connect(Port()) && c.SendAll(BuildTcpLogin(Options())) && c.ReadFrame(&f, 1000) &&
                f.type == tcpwire::kConnectReply && f.length == 26 && GetLe32(f.bytes, 8) == 0)
                return true;
            // The next attempt needs a fresh connection, since the server closes one it has
            // refused.
            c.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void ExpectInvalidRequestAnswer(TcpClient &c)
    {
        TcpFrame f;
        ASSERT_TRUE(c.Request(RequestHeader(19), {}, &f));
        ASSERT_EQ(f.bytes.size(), 12u);
        // 12 bytes are the 8-byte prefix and the 4-byte status, with no data after them.
        EXPECT_EQ(f.length, 12u);
        EXPECT_EQ(f.type, tcpwire::kRequest);
        EXPECT_EQ(GetLe32(f.bytes, 8), kStatus9040);
    }
    // A datagram client still served: the server as a whole goes on.
    void ExpectServerServes()
    {
        WireClient w(srv_.UdpPort());
        EXPECT_TRUE(w.Echo());
        TcpClient c;
        // Retries because slots of connections the test has just ended may not be free yet.
        ASSERT_TRUE(LoginEventually(c));
        ExpectInvalidRequestAnswer(c);
    }
};

TEST_F(Tcp, LoginGetsTheConnectReply)
{
    StartServer();
    TcpClient c;
    ASSERT_TRUE(c.Connect(Port()));
    TcpFrame f;
    ASSERT_TRUE(c.Login(Options(), &f));
    ASSERT_EQ(f.bytes.size(), 26u);
    EXPECT_EQ(f.length, 26u);
    EXPECT_EQ(f.type, tcpwire::kConnectReply);
    EXPECT_EQ(GetLe32(f.bytes, 8), 0u);        // status
    EXPECT_EQ(GetLe16(f.bytes, 14), 768);
    EXPECT_EQ(GetLe16(f.bytes, 16), 1566);
    EXPECT_EQ(GetLe16(f.bytes, 18), 1);        // flags: no key block, no compression
    EXPECT_EQ(f.bytes[20], 2);
    // Logged in: requests are served as restricted ones.
    ExpectInvalidRequestAnswer(c);
    // The second request shows that the first reply left the connection open and the next frame
    // boundary in the right place.
    ExpectInvalidRequestAnswer(c);
}

TEST_F(Tcp, LoginFrameWithAWrongLengthIsClosedWithoutReply)
{
    StartServer();
    // 376 and 378 lie one to either side of 377, so a length wrong by a single byte must be
    // rejected too; the rest cover zero, a bare prefix and the largest value.
    for (std::uint32_t len : {376u, 378u, 0u, 8u, 0xFFFFFFFFu}) {
        TcpClient c;
        ASSERT_TRUE(c.Connect(Port()));
        TcpLoginOptions o = Options();
        o.lengthField = len;
        ASSERT_TRUE(c.SendAll(BuildTcpLogin(o)));
        // Collects whatever arrives before the close, so a refusal frame sent first would fail the
        // test.
        Bytes extra;
        EXPECT_TRUE(c.WaitClosed(3000, &extra)) << "length " << len;
        EXPECT_TRUE(extra.empty()) << "length " << len;
    }
    ExpectServerServes();
}

TEST_F(Tcp, RefusedLoginsGetTheRefusalFrame)
{
    StartServer();
    struct Case {
        const char *what;
        std::uint32_t status;
        std::function<void(TcpLoginOptions &)> change;
    };
    // Each case changes one field of otherwise valid options, so the status can be put down to
    // that field.
    const std::vector<Case> cases = {
        {"frame type 21", kStatus9024, [](TcpLoginOptions &o) { o.type = 21; }},
        {"empty path", kStatus7056, [](TcpLoginOptions &o) { o.path.clear(); }},
        {"missing path", kStatus7056, [this](TcpLoginOptions &o) { o.path = data_ + "/nothing/here"; }},
        {"client version 21", kStatus6316, [](TcpLoginOptions &o) { o.clientVersion = 21; }},
        {"not restricted", kStatus9024, [](TcpLoginOptions &o) { o.options = 0; }},
    };
    for (const Case &k : cases) {
        TcpClient c;
        ASSERT_TRUE(c.Connect(Port()));
        TcpLoginOptions o = Options();
        k.change(o);
        TcpFrame f;
        ASSERT_TRUE(c.Login(o, &f)) << k.what;
        ASSERT_EQ(f.bytes.size(), tcpwire::kRefusalSize) << k.what;
        EXPECT_EQ(f.length, tcpwire::kRefusalSize) << k.what;
        EXPECT_EQ(f.type, tcpwire::kConnectReply) << k.what;
        EXPECT_EQ(GetLe32(f.bytes, 8), k.status) << k.what;
        // After the prefix and the status, the rest of the refusal must be zero.
        for (std::size_t i = 12; i < f.bytes.size(); ++i) ASSERT_EQ(f.bytes[i], 0) << k.what << " byte " << i;
        EXPECT_TRUE(c.WaitClosed(3000)) << k.what;
    }
    ExpectServerServes();
}

TEST_F(Tcp, WithEverySlotTakenTheBareStatusArrives)
{
    StartServer(1);
    TcpClient a;
    LoginOk(a);
    TcpClient b;
    ASSERT_TRUE(b.Connect(Port()));
    ASSERT_TRUE(b.SendAll(BuildTcpLogin(Options())));
    Bytes status;
    // Read as 4 raw bytes because this status has no prefix; a frame reader would take it for a
    // length.
    ASSERT_TRUE(b.ReadExact(4, &status, 3000));
    EXPECT_EQ(GetLe32(status, 0), kStatus7033);
    EXPECT_TRUE(b.WaitClosed(3000));
    // The one slot still serves its client, and is free again once it leaves.
    ExpectInvalidRequestAnswer(a);
    a.Close();
    TcpClient c;
    EXPECT_TRUE(LoginEventually(c));
}

TEST_F(Tcp, DisconnectRequestAndClosedSocketFreeTheSlot)
{
    // With one slot, every later login succeeds only if the client before it gave the slot back.
    StartServer(1);
    {
        TcpClient a;
        LoginOk(a);
        ASSERT_TRUE(a.SendAll(BuildTcpRequest(RequestHeader(30), {})));
        Bytes extra;
        EXPECT_TRUE(a.WaitClosed(3000, &extra));
        EXPECT_TRUE(extra.empty()); // request 30 has no reply
    }
    {
        TcpClient b;
        ASSERT_TRUE(LoginEventually(b));
        ExpectInvalidRequestAnswer(b);
        b.Close(); // the peer's close frees the slot as well
    }
    TcpClient c;
    ASSERT_TRUE(LoginEventually(c));
    ExpectInvalidRequestAnswer(c);
}

TEST_F(Tcp, ProgressQueryWhileIdleIsIgnoredAndAbortIsHarmless)
{
    StartServer();
    TcpClient c;
    LoginOk(c);
    Bytes query(8, 0);
    PutLe32(query, 0, 8);
    PutLe32(query, 4, tcpwire::kProgressQuery);
    ASSERT_TRUE(c.SendAll(query));
    // Silence alone could also mean a dead connection, so the request at the end has to be
    // answered as well.
    EXPECT_TRUE(c.Silent(400));
    Bytes abort(8, 0);
    PutLe32(abort, 0, 8);
    PutLe32(abort, 4, tcpwire::kAbort);
    ASSERT_TRUE(c.SendAll(abort));
    EXPECT_TRUE(c.Silent(300));
    ExpectInvalidRequestAnswer(c);
}

TEST_F(Tcp, FramesSplitIntoSmallWritesAreReadWhole)
{
    StartServer();
    TcpClient c;
    ASSERT_TRUE(c.Connect(Port()));
    // In 7-byte pieces even the 8-byte prefix is split over two writes.
    ASSERT_TRUE(c.SendAll(BuildTcpLogin(Options()), 7, 2));
    TcpFrame f;
    ASSERT_TRUE(c.ReadFrame(&f, 3000));
    ASSERT_EQ(f.length, 26u);
    // A request with data, a byte at a time.
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i);
    ASSERT_TRUE(c.SendAll(BuildTcpRequest(RequestHeader(19), data), 1, 0));
    ASSERT_TRUE(c.ReadFrame(&f, 3000));
    EXPECT_EQ(f.length, 12u);
    EXPECT_EQ(GetLe32(f.bytes, 8), kStatus9040);
    // A request frame larger than the default buffer, then a small one.
    Bytes big(100000, 0x5A);
    ASSERT_TRUE(c.Request(RequestHeader(19), big, &f));
    EXPECT_EQ(GetLe32(f.bytes, 8), kStatus9040);
    ExpectInvalidRequestAnswer(c);
}

// Reads VmData from Linux's /proc, in kB. It counts private memory as soon as it is mapped,
// touched or not, so a large buffer reserved but still unfilled shows up. Returns 0 when the file
// cannot be opened or has no such line, which the caller rejects for its first reading.
std::uint64_t DataKb(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmData: %llu", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// A frame prefix announcing the largest request reserves only what arrives;
// the buffer grows as the frame's bytes come.
TEST_F(Tcp, AnnouncedFrameLengthReservesOnlyWhatArrives)
{
    StartServer(12);
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TcpClient>());
        ASSERT_NO_FATAL_FAILURE(LoginOk(*clients.back()));
    }
    // One request is served before the baseline is read, so memory the server takes for its first
    // request is not counted as growth.
    ExpectInvalidRequestAnswer(*clients[0]);
    const std::uint64_t before = DataKb(srv_.Pid());
    ASSERT_NE(before, 0u);
    for (auto &c : clients) {
        Bytes f = BuildTcpRequest(RequestHeader(62), Bytes(16u * 1024u * 1024u, 0));
        // Cuts the body to 4096 bytes but leaves the prefix as built, so it still announces the
        // full 16 MiB.
        f.resize(f.size() - 16u * 1024u * 1024u + 4096);
        ASSERT_TRUE(c->SendAll(f));
    }
    // Eight such prefixes used to reserve 16 MiB each at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // Polls for 1.5 seconds, as the server reads the frames in its own time. The allowed growth is
    // 32 MiB (32768 kB), while eight full reservations would take 128 MiB (131072 kB).
    while (std::chrono::steady_clock::now() < end) {
        std::uint64_t now = DataKb(srv_.Pid());
        ASSERT_LT(now, before + 32u * 1024u) << "kB before " << before << ", now " << now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // A large frame that really arrives is read to its end (the connection,
    // not yet past its dictionary login, answers 9040) and the next one too.
    TcpClient big;
    LoginOk(big);
    TcpFrame r;
    // The eight unfinished frames are still pending here, so this also shows that they do not hold
    // up a complete one.
    ASSERT_TRUE(big.Request(RequestHeader(19), Bytes(3000000, 0x5A), &r, 10000));
    EXPECT_EQ(GetLe32(r.bytes, 8), kStatus9040);
    ExpectInvalidRequestAnswer(big);
}

TEST_F(Tcp, PipelinedRequestsAreAnsweredInOrder)
{
    StartServer();
    TcpClient c;
    LoginOk(c);
    Bytes all;
    for (int i = 0; i < 20; ++i) {
        // Bodies grow from 10 to 29 bytes, so the server must take each frame's end from its own
        // length; one misjudged boundary would spoil the replies after it.
        Bytes one = BuildTcpRequest(RequestHeader(19), Bytes(std::size_t(10 + i), std::uint8_t(i)));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.SendAll(all));
    for (int i = 0; i < 20; ++i) {
        TcpFrame f;
        ASSERT_TRUE(c.ReadFrame(&f, 3000)) << i;
        EXPECT_EQ(f.length, 12u) << i;
        EXPECT_EQ(GetLe32(f.bytes, 8), kStatus9040) << i;
    }
}

TEST_F(Tcp, MalformedFramesCloseOnlyTheirConnection)
{
    StartServer();
    TcpClient watcher;
    // Stays logged in throughout and is probed after each bad frame, to show that the damage ends
    // with the connection that sent it.
    LoginOk(watcher);
    struct Case {
        const char *what;
        std::uint32_t length;
        std::uint32_t type;
    };
    const std::vector<Case> cases = {
        {"shorter than its prefix", 4, tcpwire::kRequest},
        {"zero length", 0, tcpwire::kRequest},
        {"far above the limit", 0x7FFFFFFF, tcpwire::kRequest},
        {"largest length", 0xFFFFFFFF, tcpwire::kRequest},
        {"progress query with a body", 12, tcpwire::kProgressQuery},
    };
    for (const Case &k : cases) {
        TcpClient c;
        // A single attempt is enough: the watcher, the five cases and the client after them need
        // seven of the ten slots even if none has been freed yet.
        LoginOk(c);
        Bytes f(8, 0);
        PutLe32(f, 0, k.length);
        PutLe32(f, 4, k.type);
        // 16 bytes go out whatever the prefix announces: the 8-byte prefix, then 8 bytes of
        // filler.
        f.resize(16, 0xEE);
        ASSERT_TRUE(c.SendAll(f));
        EXPECT_TRUE(c.WaitClosed(3000)) << k.what;
        ExpectInvalidRequestAnswer(watcher);
    }
    // A frame of another type is read to its end and answered with an error.
    {
        TcpClient c;
        LoginOk(c);
        Bytes f = BuildTcpRequest(RequestHeader(19), Bytes(40, 1));
        // Only the type is overwritten. The length still holds, so the server can find the frame's
        // end and the connection stays usable.
        PutLe32(f, 4, 77);
        TcpFrame r;
        ASSERT_TRUE(c.SendAll(f));
        ASSERT_TRUE(c.ReadFrame(&r, 3000));
        EXPECT_EQ(r.length, 16u);
        EXPECT_EQ(GetLe32(r.bytes, 8), wire::Status(7000, 9024));
        ExpectInvalidRequestAnswer(c);
    }
    ExpectServerServes();
}

TEST_F(Tcp, StalledAndVanishingPeersNeverBlockOthers)
{
    StartServer();
    // One stalls in the middle of its login frame, one in the middle of a
    // request frame, one closes in the middle of a frame.
    TcpClient stalledLogin;
    ASSERT_TRUE(stalledLogin.Connect(Port()));
    Bytes login = BuildTcpLogin(Options());
    // This client never sends the rest, so its connection stays half logged in until the test
    // ends.
    ASSERT_TRUE(stalledLogin.SendAll(Bytes(login.begin(), login.begin() + 100)));
    TcpClient stalledRequest;
    LoginOk(stalledRequest);
    Bytes req = BuildTcpRequest(RequestHeader(19), Bytes(5000, 3));
    ASSERT_TRUE(stalledRequest.SendAll(Bytes(req.begin(), req.begin() + 2000)));
    {
        TcpClient gone;
        LoginOk(gone);
        ASSERT_TRUE(gone.SendAll(Bytes(req.begin(), req.begin() + 50)));
    }
    // These logins must succeed at the first attempt while the two stalled connections are still
    // open.
    for (int i = 0; i < 3; ++i) {
        TcpClient other;
        LoginOk(other);
        ExpectInvalidRequestAnswer(other);
    }
    WireClient w(srv_.UdpPort());
    EXPECT_TRUE(w.Echo());
    // The stalled request completes when its rest arrives.
    ASSERT_TRUE(stalledRequest.SendAll(Bytes(req.begin() + 2000, req.end())));
    TcpFrame f;
    ASSERT_TRUE(stalledRequest.ReadFrame(&f, 3000));
    EXPECT_EQ(GetLe32(f.bytes, 8), kStatus9040);
}

} // namespace
