// The datagram protocol end to end against the real server over loopback:
// echo, connect and its reply, generic requests, messages of many fragments
// over several windows with acknowledgements and resend requests in both
// directions, datagrams that must be dropped, the connection limit and slot
// reuse, and several clients at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kStatus9040 = wire::Status(9000, 9040);
constexpr std::uint32_t kStatus9012 = wire::Status(9000, 9012);
constexpr std::uint32_t kStatus7033 = wire::Status(7000, 7033);
constexpr std::uint32_t kStatus7001 = wire::Status(7000, 7001);

Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 31 + (i >> 8));
    return b;
}

class Datagram : public ServerProcessTest<> {
protected:
    void StartServer(std::uint32_t connections = 10)
    {
        srv_.SetDword("CONNECTIONS", connections);
        StartWithData();
    }
    ConnectOptions Options(std::uint8_t kind = 20) const
    {
        ConnectOptions o;
        o.kind = kind;
        o.path = data_ + "/client.dbf";
        return o;
    }
    // Connects a client (kind 20); fails the test when refused.
    void ConnectOk(WireClient &c, std::uint8_t kind = 20)
    {
        ConnectReply r;
        ASSERT_TRUE(c.Connect(Options(kind), &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_NE(r.user, 0);
    }
    void ExpectEcho(WireClient &c, std::size_t n, const RequestOptions &o = RequestOptions())
    {
        Bytes data = Pattern(n, std::uint8_t(n));
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r, o)) << "echo of " << n;
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.data, data);
    }
    // True when nothing but silence follows within the time.
    static bool Silent(WireClient &c, int ms)
    {
        Bytes d;
        return !c.ReceiveRaw(&d, ms);
    }
};

} // namespace

TEST_F(Datagram, EchoDatagramIsAnswered)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ASSERT_TRUE(c.Ok());
    EXPECT_TRUE(c.Echo());
}

TEST_F(Datagram, ConnectRepliesForBothKinds)
{
    StartServer();
    {
        WireClient c(srv_.UdpPort());
        ConnectReply r;
        ASSERT_TRUE(c.Connect(Options(20), &r));
        EXPECT_EQ(r.status, 0u);
        EXPECT_NE(r.user, 0);
        EXPECT_EQ(r.packetFlags, wire::kFlagLast);
        EXPECT_EQ(r.headerLength, 18u);
        EXPECT_EQ(r.windowSize, 16);
        EXPECT_EQ(r.field768, 768);
        EXPECT_EQ(r.field1566, 1566);
        EXPECT_EQ(r.flags, 1);
        EXPECT_EQ(r.field2, 2);
        // A free LAN connection: a zero byte and the client time-out (240 s).
        ASSERT_EQ(r.data.size(), 5u);
        EXPECT_EQ(r.data[0], 0);
        EXPECT_EQ(GetLe32(r.data, 1), 240000u);
        EXPECT_TRUE(c.Disconnect());
    }
    {
        // The older kind: 10-byte header and a semaphore file next to the client path.
        WireClient c(srv_.UdpPort());
        ConnectReply r;
        ASSERT_TRUE(c.Connect(Options(18), &r));
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.headerLength, 10u);
        EXPECT_EQ(r.windowSize, 16);
        ASSERT_GT(r.data.size(), 1u);
        EXPECT_EQ(r.data.back(), 0);
        std::string name(reinterpret_cast<const char *>(r.data.data()));
        ASSERT_EQ(name.rfind(data_ + "/", 0), 0u) << name;
        EXPECT_EQ(name.size(), data_.size() + 1 + 12) << name; // an 8.3 name
        struct stat st;
        EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
        // The connection works, and its disconnect removes the file.
        ExpectEcho(c, 10);
        EXPECT_TRUE(c.Disconnect());
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ::stat(name.c_str(), &st) != 0;
            if (!gone) ::usleep(20000);
        }
        EXPECT_TRUE(gone) << name;
    }
}

TEST_F(Datagram, LostConnectReplyIsAnsweredAgain)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    // The first reply is "lost": read and thrown away.
    ASSERT_TRUE(c.SendRaw(c.BuildConnect(Options(20), 5)));
    WirePacket first;
    ASSERT_TRUE(c.Receive(&first, 2000));
    ASSERT_EQ(first.type, wire::kConnectReply);
    c.SetSequence(5);
    ConnectReply r;
    ASSERT_TRUE(c.Connect(Options(20), &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.user, first.user);
    ExpectEcho(c, 3);
    // After the first request a repeated connect is ignored.
    ASSERT_TRUE(c.SendRaw(c.BuildConnect(Options(20), 5)));
    EXPECT_TRUE(Silent(c, 300));
    ExpectEcho(c, 4);
}

TEST_F(Datagram, GenericRequests)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    ExpectEcho(c, 0);
    ExpectEcho(c, 100);

    Reply r;
    ASSERT_TRUE(c.Simple(84, {}, &r));
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.header.size(), 17u);
    EXPECT_LT(GetLe32(r.header, 4), 86400000u);
    EXPECT_EQ(r.header[16], 0);
    for (int i = 8; i < 16; ++i) EXPECT_TRUE(r.header[i] >= '0' && r.header[i] <= '9');
    EXPECT_TRUE(r.data.empty());

    ASSERT_TRUE(c.Request(RequestHeader(42, 0), {}, &r));
    EXPECT_EQ(r.status, kStatus9012);
    ASSERT_EQ(r.header.size(), 8u);
    EXPECT_EQ(GetLe32(r.header, 4), 0u);

    ASSERT_TRUE(c.Simple(86, {}, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.data.empty());

    ASSERT_TRUE(c.Simple(35, {}, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, Bytes(11, 0));

    for (std::uint8_t code : {std::uint8_t(0), std::uint8_t(106), std::uint8_t(255)}) {
        ASSERT_TRUE(c.Simple(code, {1, 2, 3}, &r)) << int(code);
        EXPECT_EQ(r.status, kStatus9040) << int(code);
        EXPECT_TRUE(r.data.empty());
        ExpectEcho(c, 7); // still usable
    }
}

TEST_F(Datagram, ShorterHeaderLeavesNothingOfTheLastOne)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Reply withHandle;
    ASSERT_TRUE(c.Request(RequestHeader(42, 5), {}, &withHandle));
    // A 1-byte header: the handle is 0 (bad handle), not the 5 of before.
    Reply shortHeader;
    ASSERT_TRUE(c.Request(Bytes{42}, {}, &shortHeader));
    EXPECT_EQ(shortHeader.status, kStatus9012);
}

TEST_F(Datagram, ManyFragmentsAcrossWindows)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    // 20 fragments of 512 bytes: two request windows and two reply windows.
    Bytes big = Pattern(20 * 512 - 100, 9);
    Reply r;
    ASSERT_TRUE(c.Simple(62, big, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, big);
    EXPECT_EQ(r.serverWindowAcks, 1);
    EXPECT_EQ(r.windowsReceived, 2);

    Bytes reply9000 = Pattern(9000, 77);
    ASSERT_TRUE(c.Simple(62, reply9000, &r));
    EXPECT_EQ(r.data, reply9000);
    EXPECT_EQ(r.windowsReceived, 2);

    // Exactly one full window each way: no acknowledgement needed.
    Bytes window = Pattern(16 * 512, 3);
    ASSERT_TRUE(c.Simple(62, window, &r));
    EXPECT_EQ(r.data, window);
    EXPECT_EQ(r.serverWindowAcks, 0);
    EXPECT_EQ(r.windowsReceived, 1);
    // One byte more: a second window of one fragment.
    window.push_back(0xAB);
    ASSERT_TRUE(c.Simple(62, window, &r));
    EXPECT_EQ(r.data, window);
    EXPECT_EQ(r.serverWindowAcks, 1);
    EXPECT_EQ(r.windowsReceived, 2);
}

TEST_F(Datagram, LongFormRequests)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    RequestOptions o;
    o.longForm = true;
    for (std::size_t n : {0u, 100u, 512u, 533u, 3000u, 20000u}) {
        Bytes data = Pattern(n, 1);
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r, o)) << n;
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.packetType, wire::kDataLong);
        EXPECT_EQ(r.data, data) << n;
    }
    // The short form still works after long-form requests.
    ExpectEcho(c, 600);
}

TEST_F(Datagram, DroppedFragmentsAreRecoveredInBothDirections)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Bytes data = Pattern(20 * 512, 5);

    struct Case {
        const char *name;
        int window, index;
        bool outgoing;
    };
    const Case cases[] = {
        {"request, first window, middle", 0, 3, true},
        {"request, first window, fragment 0 with the header", 0, 0, true},
        {"request, second window, its flagged end", 1, 3, true},
        {"reply, first window, middle", 0, 5, false},
        {"reply, second window, fragment 0", 1, 0, false},
        {"reply, second window, its last fragment", 1, 3, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RequestOptions o;
        auto hit = [k](int w, int i) { return w == k.window && i == k.index; };
        if (k.outgoing)
            o.dropOutgoing = hit;
        else
            o.dropIncoming = hit;
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r, o));
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.data, data);
        if (k.outgoing && k.index != 3) {
            // The server asked with a 69 for what it missed.
            ASSERT_FALSE(r.serverResendBitmaps.empty());
            EXPECT_TRUE(r.serverResendBitmaps[0] & (1u << k.index));
        }
        if (!k.outgoing) {
            EXPECT_GE(r.clientResendRequests, 1);
        }
    }
}

TEST_F(Datagram, ServerAsksForMissingFragmentsWithTheComplement)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    // Fragments 0, 1 and 3 of a 4-fragment request; 3 is flagged last.
    RequestOptions o;
    o.dropOutgoing = [](int w, int i) { return w == 0 && i == 2; };
    Bytes data = Pattern(4 * 512 - 10, 8);
    Reply r;
    ASSERT_TRUE(c.Simple(62, data, &r, o));
    ASSERT_FALSE(r.serverResendBitmaps.empty());
    EXPECT_EQ(r.serverResendBitmaps[0], std::uint16_t(~0x000Bu));
    EXPECT_EQ(r.data, data);
}

TEST_F(Datagram, DuplicatedAndReorderedFragmentsAreHarmless)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    for (int mode = 0; mode < 3; ++mode) {
        RequestOptions o;
        o.duplicate = mode != 1;
        o.reverseOrder = mode != 0;
        Bytes data = Pattern(19 * 512 + 1, std::uint8_t(mode));
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r, o)) << mode;
        EXPECT_EQ(r.data, data) << mode;
        c.Drain(50);
    }
    ExpectEcho(c, 50);
}

// The receive thread drops its answers when the send pool is full (the
// client asks again). The ask for a reply's next window must not move the
// sequence on when its answer is dropped: the asks that follow would find no
// window of that sequence and the reply would never end. One connection
// keeps the pool small; a burst of resend requests fills it just before the
// ask.
TEST_F(Datagram, NextWindowAskedWhileTheSendPoolIsFullStillArrives)
{
    StartServer(1);
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RequestOptions o;
        o.beforeNextWindowAsk = [&c](std::uint16_t next) {
            WirePacket q;
            q.type = wire::kResend;
            q.sequence = std::uint16_t(next - 1);
            q.user = c.User();
            q.inlineBytes = {0xFF, 0xFF};
            for (int i = 0; i < 40; ++i) c.Send(q);
        };
        Bytes data = Pattern(40 * 512 + 7, std::uint8_t(round));
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r, o));
        EXPECT_EQ(r.data, data);
        EXPECT_GE(r.windowsReceived, 3);
        c.Drain(50);
    }
    ExpectEcho(c, 50);
}

TEST_F(Datagram, BadDatagramsAreDroppedWithoutEffect)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    WireClient other(srv_.UdpPort());
    ConnectOk(other);

    auto request = [&](WireClient &, std::uint16_t user) {
        WirePacket p;
        p.type = wire::kDataShort;
        p.flags = wire::kFlagLast;
        p.sequence = std::uint16_t(c.Sequence() + 1);
        p.user = user;
        p.total = 4;
        p.inlineBytes = RequestHeader(62);
        p.data = {1, 2, 3, 4};
        return p;
    };
    {
        Bytes d = WireBuild(request(c, c.User()));
        d[32] ^= 0x01; // wrong checksum
        ASSERT_TRUE(c.SendRaw(d));
        EXPECT_TRUE(Silent(c, 300));
    }
    {
        // The right connection number from another socket (another sender).
        WireClient intruder(srv_.UdpPort());
        ASSERT_TRUE(intruder.Send(request(intruder, c.User())));
        EXPECT_TRUE(Silent(intruder, 300));
        EXPECT_TRUE(Silent(c, 10));
    }
    {
        // Connection numbers that are not in use or out of the table.
        for (std::uint16_t user : {std::uint16_t(0), std::uint16_t(9), std::uint16_t(10), std::uint16_t(11),
                                   std::uint16_t(60000)}) {
            ASSERT_TRUE(c.Send(request(c, user)));
            EXPECT_TRUE(Silent(c, 150)) << user;
        }
    }
    {
        // More data than the header's total length announces.
        WirePacket p = request(c, c.User());
        p.data.push_back(5);
        ASSERT_TRUE(c.Send(p));
        EXPECT_TRUE(Silent(c, 300));
        // A datagram cut short after its checksum was taken.
        Bytes d = WireBuild(request(c, c.User()));
        d.pop_back();
        ASSERT_TRUE(c.SendRaw(d));
        EXPECT_TRUE(Silent(c, 300));
    }
    // Both connections work as before.
    ExpectEcho(c, 12);
    ExpectEcho(other, 13);
}

TEST_F(Datagram, MalformedDatagramTableNeverHurtsTheServer)
{
    StartServer();
    WireClient victim(srv_.UdpPort());
    ConnectOk(victim);
    WireClient c(srv_.UdpPort());
    ConnectOk(c);

    auto base = [&](bool longForm) {
        WirePacket p;
        p.type = longForm ? wire::kDataLong : wire::kDataShort;
        p.longForm = longForm;
        p.flags = wire::kFlagLast;
        p.sequence = std::uint16_t(c.Sequence() + 1);
        p.user = c.User();
        p.total = 4;
        p.inlineBytes = RequestHeader(62);
        p.data = {9, 9, 9, 9};
        return p;
    };
    // Every entry carries a sequence the connection is not at, so whatever
    // passes the header checks is still only counted and dropped.
    auto offSequence = [&](bool lf) {
        WirePacket p = base(lf);
        p.sequence = 0x7777;
        return p;
    };
    std::vector<Bytes> table;
    {
        Bytes d = WireBuild(offSequence(false));
        for (std::size_t n : {0u, 1u, 8u, 20u, 33u}) table.emplace_back(d.begin(), d.begin() + n);
    }
    for (bool lf : {false, true}) {
        WirePacket p = offSequence(lf);
        p.inlineCountOverride = 21;
        table.push_back(WireBuild(p));
        p.inlineCountOverride = 255;
        table.push_back(WireBuild(p));
        p = offSequence(lf);
        p.fragment = 16;
        table.push_back(WireBuild(p));
        p.fragment = 255;
        table.push_back(WireBuild(p));
    }
    table.push_back(Bytes(1500, 0x34)); // above the largest datagram
    for (std::uint8_t type : {std::uint8_t(1), std::uint8_t(103), std::uint8_t(69), std::uint8_t(222),
                              std::uint8_t(137), std::uint8_t(250)}) {
        WirePacket p = offSequence(false);
        p.type = type;
        table.push_back(WireBuild(p));
    }
    {
        // A data part longer than the fragment size, on a connection of its
        // own: the fragment is refused without an answer, and a proper
        // request of the same sequence goes through afterwards.
        WireClient z(srv_.UdpPort());
        ConnectOk(z);
        WirePacket p = base(false);
        p.user = z.User();
        p.sequence = std::uint16_t(z.Sequence() + 1);
        p.data = Bytes(1392, 1);
        p.total = 1392;
        ASSERT_TRUE(z.Send(p));
        EXPECT_TRUE(Silent(z, 300));
        ExpectEcho(z, 30);
    }
    for (const Bytes &d : table) ASSERT_TRUE(c.SendRaw(d));
    c.Drain(200);

    // A long-form first fragment announcing almost 4 GiB: no allocation, the
    // request is answered 7001.
    {
        WirePacket p = base(true);
        p.total = 0xFFFFFFF0u;
        ASSERT_TRUE(c.Send(p));
        WirePacket q;
        bool answered = false;
        while (c.Receive(&q, 2000)) {
            if (wire::IsData(q.type) && q.inlineBytes.size() >= 4) {
                answered = true;
                EXPECT_EQ(GetLe32(q.inlineBytes, 0), kStatus7001);
                c.SetSequence(q.sequence);
                break;
            }
        }
        EXPECT_TRUE(answered);
    }
    c.Drain(100);
    EXPECT_TRUE(victim.Echo());
    ExpectEcho(victim, 40);
    ExpectEcho(c, 41);
}

TEST_F(Datagram, ConnectionLimitAndSlotReuse)
{
    StartServer(2);
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort()), third(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    ConnectReply r;
    ASSERT_TRUE(third.Connect(Options(20), &r));
    EXPECT_EQ(r.status, kStatus7033);
    EXPECT_EQ(r.user, 0);
    std::uint16_t freed = a.User();
    ASSERT_TRUE(a.Disconnect());
    // The slot is released by the disconnect request that follows the 137.
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) {
        WireClient retry(srv_.UdpPort());
        ConnectReply rr;
        ASSERT_TRUE(retry.Connect(Options(20), &rr));
        if (rr.status == 0) {
            connected = true;
            EXPECT_EQ(rr.user, freed);
            ExpectEcho(retry, 5);
        } else {
            ::usleep(20000);
        }
    }
    EXPECT_TRUE(connected);
    ExpectEcho(b, 6);
}

TEST_F(Datagram, AbortIsAcknowledged)
{
    StartServer();
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    EXPECT_TRUE(c.Abort());
    ExpectEcho(c, 1);
}

TEST_F(Datagram, EightClientsAtOnce)
{
    StartServer(10);
    constexpr int kClients = 8;
    constexpr int kRequests = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            WireClient c(srv_.UdpPort());
            ConnectReply r;
            if (!c.Connect(Options(20), &r) || r.status != 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRequests; ++i) {
                Bytes data = Pattern(std::size_t(t * 700 + i * 61), std::uint8_t(t * 16 + i));
                Reply rep;
                if (!c.Simple(62, data, &rep) || rep.status != 0 || rep.data != data) ++failures;
            }
            if (!c.Disconnect()) ++failures;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// Refused connects share the holder entry (slot 0) for their answer: many
// at once, each still gets its own refusal, and the connections already
// there go on being served meanwhile.
TEST_F(Datagram, RefusedConnectsAtOnceEachGetTheirAnswer)
{
    StartServer(2);
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    constexpr int kClients = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&] {
            WireClient c(srv_.UdpPort());
            ConnectReply r;
            if (!c.Connect(Options(20), &r) || r.status != kStatus7033 || r.user != 0) ++wrong;
        });
    }
    for (int i = 0; i < 10; ++i) {
        ExpectEcho(a, std::size_t(1 + i * 500));
        ExpectEcho(b, std::size_t(2 + i * 300));
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Kilobytes of the process's data segment (heap and anonymous maps), 0 when unknown.
std::uint64_t DataKb(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    std::uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmData: %llu", reinterpret_cast<unsigned long long *>(&kb)) == 1) break;
    std::fclose(f);
    return kb;
}

} // namespace

// One datagram that announces a message of 16 MiB holds memory only for what
// arrives: eight clients each announcing the largest message do not make
// the server reserve 128 MiB, and a large message that does arrive in full
// is still taken in and answered.
TEST_F(Datagram, AnnouncedLengthReservesOnlyWhatArrives)
{
    StartServer(12);
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        ASSERT_NO_FATAL_FAILURE(ConnectOk(*clients.back()));
    }
    ExpectEcho(*clients[0], 10);
    const std::uint64_t before = DataKb(srv_.Pid());
    ASSERT_NE(before, 0u);
    for (auto &c : clients) {
        WirePacket p;
        p.type = wire::kDataLong;
        p.longForm = true;
        p.sequence = std::uint16_t(c->Sequence() + 1);
        p.user = c->User();
        p.total = 16u * 1024u * 1024u;
        p.fragment = 0;
        p.inlineBytes = RequestHeader(62);
        p.data = Pattern(512, 3);
        ASSERT_TRUE(c->Send(p));
        // The echo comes back after the fragment was taken in.
        ASSERT_TRUE(c->Echo());
    }
    const std::uint64_t after = DataKb(srv_.Pid());
    EXPECT_LT(after, before + 32u * 1024u) << "kB before " << before << ", after " << after;

    // A client that really sends a large message gets it echoed.
    WireClient big(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(big));
    RequestOptions o;
    o.longForm = true;
    o.totalTimeoutMs = 30000;
    ExpectEcho(big, 300000, o);
}

// After the largest fragment size (set command 28 with 1392) a short-form
// reply is cut at exactly that size, so a client that places fragment i at
// i x 1392 puts every byte where it belongs; the long form carries 20 bytes
// more per fragment inline and still fits a datagram.
class FragmentSize : public Datagram, public ::testing::WithParamInterface<bool> {};

TEST_P(FragmentSize, RepliesAreCutAtTheConnectionsFragmentSize)
{
    const bool longForm = GetParam();
    constexpr std::uint16_t kSize = 1392;
    StartServer();
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    Bytes set = RequestHeader(38, 1); // handle 1: the connection level
    set[3] = 28;
    PutLe16(set, 4, kSize);
    Reply r;
    ASSERT_TRUE(c.Request(set, {}, &r));
    ASSERT_EQ(r.status, 0u);

    // A request of three fragments, sent as the client cuts it.
    const Bytes data = Pattern(3 * kSize + 100, 9);
    const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
    std::size_t off = 0;
    for (std::uint8_t k = 0; off < data.size(); ++k) {
        WirePacket p;
        p.type = longForm ? wire::kDataLong : wire::kDataShort;
        p.longForm = longForm;
        p.sequence = seq;
        p.user = c.User();
        p.total = std::uint32_t(data.size());
        p.fragment = k;
        if (k == 0) {
            p.inlineBytes = RequestHeader(62);
        } else if (longForm) {
            p.inlineBytes.assign(data.begin() + off, data.begin() + off + 20);
            off += 20;
        }
        const std::size_t n = std::min<std::size_t>(kSize, data.size() - off);
        p.data.assign(data.begin() + off, data.begin() + off + n);
        off += n;
        if (off == data.size()) p.flags = wire::kFlagLast;
        ASSERT_TRUE(c.Send(p));
    }
    // The reply window, placed by index: short form at i x size; long form
    // at i x (size + 20) - 20 with the inline bytes first.
    Bytes placed(data.size() + 2 * kSize, 0xEE);
    std::size_t got = 0, lastEnd = 0;
    bool last = false;
    while (!last) {
        WirePacket p;
        ASSERT_TRUE(c.Receive(&p, 3000)) << "reply incomplete";
        if (!wire::IsData(p.type) || p.sequence != seq) continue;
        EXPECT_TRUE(p.checksumOk);
        EXPECT_LE(wire::kHeaderSize + p.data.size(), wire::kMaxDatagram);
        std::size_t at = longForm ? (p.fragment == 0 ? 0 : p.fragment * (kSize + 20u) - 20u) : p.fragment * kSize;
        Bytes payload;
        if (longForm && p.fragment != 0) payload = p.inlineBytes;
        payload.insert(payload.end(), p.data.begin(), p.data.end());
        if (!(p.flags & wire::kFlagLast)) {
            EXPECT_EQ(p.data.size(), kSize) << "fragment " << int(p.fragment);
        }
        ASSERT_LE(at + payload.size(), placed.size());
        std::copy(payload.begin(), payload.end(), placed.begin() + at);
        got += payload.size();
        lastEnd = std::max(lastEnd, at + payload.size());
        last = (p.flags & wire::kFlagLast) != 0;
    }
    EXPECT_EQ(got, data.size());
    ASSERT_EQ(lastEnd, data.size());
    placed.resize(data.size());
    EXPECT_EQ(placed, data);
    c.SetSequence(seq);
    // The connection goes on at that size.
    RequestOptions o;
    o.fragmentSize = kSize;
    o.longForm = longForm;
    ExpectEcho(c, 5000, o);
}

INSTANTIATE_TEST_SUITE_P(Forms, FragmentSize, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Long" : "Short"; });
