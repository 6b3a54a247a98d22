// Packet compression over datagrams end to end: the set command that switches
// it on, compressed replies above 40 bytes, compressed requests from the
// client's own deflate stream, and corrupt compressed requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/wire_tcp.h"

using namespace jextest;

namespace {

// The answer to a compression switch the server does not accept. Its use below covers value 1
// under NEVER and value 0 under INTERNET.
constexpr std::uint32_t kStatus7084 = wire::Status(7000, 7084);
constexpr std::uint32_t kStatus9119 = wire::Status(9000, 9119);

// Bytes repeat every 7 positions, so they compress well, and each 512-byte block is one higher
// than the last, so a lost or swapped block shows in a comparison. With seed 1 the data start 1,
// 4, 7, 10, 13, 16, 19, 1, and index 512 holds 1 + 3 + 1 = 5. Sums wrap at 256; n of 0 gives empty
// data.
Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + (i % 7) * 3 + (i >> 9));
    return b;
}

Bytes CompressionHeader(std::uint16_t value)
{
    Bytes h = RequestHeader(38, 1); // handle 1: the connection level
    h[3] = 36;
    PutLe16(h, 4, value);
    return h;
}

class Compression : public ServerProcessTest<> {
protected:
    // The setting has to be stored before the start, so each test calls this first, and once.
    void StartServer(const char *compression)
    {
        srv_.SetText("COMPRESSION", compression);
        StartWithData();
    }
    // A failed assertion here ends only this helper; the calling test runs on and its later checks
    // fail too.
    void SwitchOn(WireClient &c)
    {
        Reply r;
        ASSERT_TRUE(c.Request(CompressionHeader(1), {}, &r));
        ASSERT_EQ(r.status, 0u);
    }
    // An echo whose reply is taken apart with the client's inflater.
    void ExpectEcho(WireClient &c, ClientInflater &in, const Bytes &data)
    {
        Reply r;
        ASSERT_TRUE(c.Simple(62, data, &r)) << data.size();
        ASSERT_EQ(r.status, 0u);
        // The limit is exclusive: 40 bytes come back plain, 41 compressed. Plain replies must
        // bypass the inflater, whose stream holds compressed replies only. The stream runs on from
        // reply to reply, so a connection needs one inflater for its whole life, given every
        // compressed reply in order.
        if (data.size() > 40) {
            EXPECT_EQ(r.packetType, wire::kDataShortZ) << data.size();
            Bytes plain;
            ASSERT_TRUE(in.Unpack(r.data, &plain)) << data.size();
            EXPECT_EQ(plain, data) << data.size();
        } else {
            EXPECT_EQ(r.packetType, wire::kDataShort) << data.size();
            EXPECT_EQ(r.data, data);
        }
    }
};

TEST_F(Compression, RepliesAboveFortyBytesArriveCompressedAcrossManyRequests)
{
    StartServer("ALWAYS");
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    // Before the switch replies are plain.
    Reply r;
    // At 200 bytes the size alone would allow compression, so a plain reply shows that the switch
    // is what matters.
    ASSERT_TRUE(c.Simple(62, Pattern(200, 1), &r));
    EXPECT_EQ(r.packetType, wire::kDataShort);
    SwitchOn(c);
    SwitchOn(c); // a second switch keeps the streams as they are
    ClientInflater in;
    // Sizes of 40, 1 and 0 between larger ones check that plain replies leave the compressed
    // stream where it was.
    for (std::size_t n : {40, 41, 100, 500, 40, 2000, 5000, 41, 1, 300, 0, 1200})
        ExpectEcho(c, in, Pattern(n, std::uint8_t(n)));
}

TEST_F(Compression, CompressedRequestsAreServed)
{
    StartServer("ALWAYS");
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    SwitchOn(c);
    ClientDeflater out;
    ClientInflater in;
    RequestOptions o;
    o.packetType = wire::kDataShortZ;
    // The request is compressed at every size, the reply only above 40 bytes: the 10-byte round
    // sends a compressed request and gets a plain reply.
    for (std::size_t n : {10, 500, 3000, 64, 7000}) {
        Bytes plain = Pattern(n, std::uint8_t(n * 3));
        Reply r;
        ASSERT_TRUE(c.Request(RequestHeader(62), out.Pack(plain), &r, o)) << n;
        ASSERT_EQ(r.status, 0u) << n;
        Bytes back = r.data;
        if (n > 40) {
            EXPECT_EQ(r.packetType, wire::kDataShortZ) << n;
            ASSERT_TRUE(in.Unpack(r.data, &back)) << n;
        }
        EXPECT_EQ(back, plain) << n;
        // Plain requests mixed in keep both streams in step.
        ExpectEcho(c, in, Pattern(n + 50, 9));
    }
}

TEST_F(Compression, RefusedCompressedRequestKeepsTheStreamsInStep)
{
    StartServer("ALWAYS");
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    SwitchOn(c);
    ClientDeflater out;
    ClientInflater in;
    RequestOptions o;
    o.packetType = wire::kDataShortZ;
    // Code 0 is refused before dispatch; its data still feed the inflater.
    Reply r;
    // Packing moves the client's deflater on by 300 bytes. Had the server dropped them without
    // inflating, the next request, which builds on that history, would not unpack.
    ASSERT_TRUE(c.Request(RequestHeader(0), out.Pack(Pattern(300, 5)), &r, o));
    EXPECT_EQ(r.status, wire::Status(9000, 9040));
    Bytes plain = Pattern(400, 6);
    ASSERT_TRUE(c.Request(RequestHeader(62), out.Pack(plain), &r, o));
    ASSERT_EQ(r.status, 0u);
    Bytes back;
    ASSERT_TRUE(in.Unpack(r.data, &back));
    EXPECT_EQ(back, plain);
}

TEST_F(Compression, CorruptCompressedRequestsAnswerAnErrorAndTheServerGoesOn)
{
    StartServer("ALWAYS");
    RequestOptions o;
    o.packetType = wire::kDataShortZ;
    struct Case {
        const char *what;
        Bytes data;
    };
    ClientDeflater sample;
    // Packed data begin with the plain length as four little-endian bytes, here 100, which the
    // next cases overwrite while the compressed part stays valid.
    Bytes good = sample.Pack(Pattern(100, 2));
    Bytes badLength = good;
    PutLe32(badLength, 0, 99);          // announces a byte less than it gives
    Bytes huge = good;
    PutLe32(huge, 0, 0xFFFFFFF0u);      // must not size an allocation
    Bytes garbage(60, 0xA5);
    const std::vector<Case> cases = {
        {"three bytes", Bytes{1, 2, 3}},
        {"wrong length field", badLength},
        {"huge length field", huge},
        {"not zlib data", garbage},
    };
    for (const Case &k : cases) {
        // Each case gets its own connection, so a stream spoiled by one cannot affect the next.
        WireClient c(srv_.UdpPort());
        ConnectOk(c);
        SwitchOn(c);
        Reply r;
        ASSERT_TRUE(c.Request(RequestHeader(62), k.data, &r, o)) << k.what;
        EXPECT_EQ(r.status, kStatus9119) << k.what;
        EXPECT_TRUE(r.data.empty()) << k.what;
        // The connection still answers plain requests.
        Reply e;
        // Twenty bytes stay under the limit, so this check needs no inflater.
        ASSERT_TRUE(c.Simple(62, Pattern(20, 1), &e)) << k.what;
        EXPECT_EQ(e.status, 0u) << k.what;
    }
    WireClient fresh(srv_.UdpPort());
    ConnectOk(fresh);
    SwitchOn(fresh);
    ClientInflater in;
    ExpectEcho(fresh, in, Pattern(1000, 4));
}

TEST_F(Compression, SwitchIsRefusedUnlessTheServerAllowsIt)
{
    StartServer("NEVER");
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Reply r;
    ASSERT_TRUE(c.Request(CompressionHeader(1), {}, &r));
    EXPECT_EQ(r.status, kStatus7084);
    ASSERT_TRUE(c.Simple(62, Pattern(300, 1), &r));
    EXPECT_EQ(r.packetType, wire::kDataShort);
}

// Value 1 asks for compression; any other value switches it on only when
// the server compresses always.
TEST_F(Compression, OtherValuesSwitchItOnOnlyWhenTheServerCompressesAlways)
{
    StartServer("ALWAYS");
    WireClient c(srv_.UdpPort());
    ConnectOk(c);
    Reply r;
    // Value 0 is accepted here, and the 300-byte echo must then arrive compressed.
    ASSERT_TRUE(c.Request(CompressionHeader(0), {}, &r));
    EXPECT_EQ(r.status, 0u);
    ClientInflater in;
    ExpectEcho(c, in, Pattern(300, 1));
}

TEST_F(Compression, InternetSettingTakesValueOneAndRefusesOthers)
{
    StartServer("INTERNET");
    WireClient a(srv_.UdpPort()), b(srv_.UdpPort());
    ConnectOk(a);
    ConnectOk(b);
    Reply r;
    ASSERT_TRUE(a.Request(CompressionHeader(0), {}, &r));
    EXPECT_EQ(r.status, kStatus7084);
    ASSERT_TRUE(a.Simple(62, Pattern(300, 1), &r));
    EXPECT_EQ(r.packetType, wire::kDataShort);
    SwitchOn(b);
    ClientInflater in;
    ExpectEcho(b, in, Pattern(300, 2));
    // Asked again after b has switched, since compression must belong to one connection and not to
    // the server.
    ASSERT_TRUE(a.Simple(62, Pattern(300, 3), &r));
    EXPECT_EQ(r.packetType, wire::kDataShort) << "the other connection stays plain";
}

} // namespace
