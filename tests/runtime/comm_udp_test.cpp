// Packet header checks of the datagram transport: checksums of both forms,
// header parsing and the datagrams that must be dropped before they reach a
// connection. The builder on the other side is the test client's own.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/mgmt_address.h"
#include "support/wire_client.h"

using jextest::Bytes;
using jextest::WireBuild;
using jextest::WirePacket;

namespace {

// Runs datagrams made by the test client through the server's checksum and header checks, then
// compares the parsed fields or the reason for dropping. A datagram is a 34-byte header followed
// by data, in a short form of type 52 or a long form of type 53, each with its own checksum.
// DataPacket supplies a valid starting point; tests change it before WireBuild to vary fields, or
// change the built bytes to damage them. The last test is separate and checks how network
// addresses are turned into text.
WirePacket DataPacket(bool longForm, std::size_t n)
{
    WirePacket p;
    p.type = longForm ? 53 : 52;
    p.longForm = longForm;
    p.flags = 0x10;
    p.sequence = 7;
    p.user = 3;
    p.total = std::uint32_t(n);
    p.fragment = 0;
    p.inlineBytes = Bytes(18, 0x5A);
    p.data.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.data[i] = std::uint8_t(i * 7 + 1);
    return p;
}

// Callers that go on to read the packet's inline or data pointers keep d alive meanwhile.
COMM_DROP Check(const Bytes &d, COMM_PACKET *p)
{
    return CommCheckDatagram(d.data(), d.size(), p);
}

} // namespace

TEST(CommChecksum, KnownVectors)
{
    // Short form: plain byte sum of header bytes 0..31 and the data.
    std::uint8_t h[34] = {};
    h[1] = 52;
    const std::uint8_t ab[] = {'a', 'b'};
    // Byte 1 holds the type and is the only header byte set, so the sum is 52 + 97 + 98 = 247.
    EXPECT_EQ(CommShortChecksum(h, ab, 2), 52 + 'a' + 'b');
    // Bytes 32 and 33 (the checksum itself) are not summed.
    h[32] = 0xFF;
    h[33] = 0xFF;
    EXPECT_EQ(CommShortChecksum(h, ab, 2), 52 + 'a' + 'b');
    // Carries beyond 16 bits are dropped.
    std::uint8_t big[300];
    std::memset(big, 0xFF, sizeof big);
    // The full sum is 52 + 76500 = 76552, which leaves 11016 after dropping 65536. Header bytes 32
    // and 33 still hold 0xFF and again add nothing.
    EXPECT_EQ(CommShortChecksum(h, big, sizeof big), std::uint16_t(52 + 300 * 255));

    // Long form: RFC 1071 over little-endian words, header then data; an odd
    // trailing data byte is added alone.
    std::uint8_t l[34] = {};
    l[1] = 53;
    const std::uint8_t rfc[] = {0x01, 0x00, 0x03, 0xF2, 0xF5, 0xF4, 0xF7, 0xF6, 0x11};
    // The data words 0x0001, 0xF203, 0xF4F5 and 0xF6F7 fold to 0xDDF2. The type byte sits in the
    // high half of its word and adds 0x3500, giving 0x12F3 after the carry, and the complement is
    // 0xED0C.
    EXPECT_EQ(CommLongChecksum(l, rfc, 8), 0xED0C);
    // The odd byte 0x11 is added as a low byte: 0x12F3 becomes 0x1304, whose complement is 0xECFB.
    EXPECT_EQ(CommLongChecksum(l, rfc, 9), 0xECFB);
}

TEST(CommChecksum, StoredChecksumVerifiesAndEveryByteCounts)
{
    for (bool longForm : {false, true}) {
        // Covers no data, odd and even lengths, and 1392, the most that fits behind the header in
        // a 1426-byte datagram.
        for (std::size_t n : {0u, 1u, 2u, 511u, 512u, 1392u}) {
            SCOPED_TRACE(std::to_string(longForm) + "/" + std::to_string(n));
            Bytes d = WireBuild(DataPacket(longForm, n));
            CommStoreChecksum(d.data(), longForm, d.data() + 34, n);
            ASSERT_TRUE(CommChecksumMatches(d.data(), d.data() + 34, n));
            // Flip one byte anywhere except the short form's unsummed bytes.
            for (std::size_t i = 0; i < d.size(); i += (d.size() / 17) + 1) {
                Bytes bad = d;
                // Flipping the lowest bit changes the byte by exactly one, so a single flip can't
                // cancel out in either sum.
                bad[i] ^= 0x01;
                if (!longForm && (i == 32 || i == 33)) continue;
                EXPECT_FALSE(CommChecksumMatches(bad.data(), bad.data() + 34, n)) << "byte " << i;
            }
        }
    }
}

TEST(CommParse, AcceptsWhatTheClientBuildsInBothForms)
{
    // The fixed seed produces the same packets on each run, so a failing k can be repeated.
    std::mt19937 rng(12345);
    for (int k = 0; k < 200; ++k) {
        bool longForm = k % 2;
        WirePacket p = DataPacket(longForm, rng() % 1393);
        p.sequence = std::uint16_t(rng());
        p.user = std::uint16_t(rng());
        p.fragment = std::uint8_t(rng() % 16);
        p.flags = (k % 3 == 0) ? 0x40 : 0x10;
        // The short form carries only 16 bits of total length, so a wider value would not come
        // back equal.
        p.total = longForm ? std::uint32_t(rng()) : std::uint16_t(rng());
        // Gives 0 to 20 inline bytes, the whole permitted range; growing from 18 adds zeros.
        p.inlineBytes.resize(rng() % 21);
        Bytes d = WireBuild(p);
        COMM_PACKET c{};
        ASSERT_EQ(Check(d, &c), COMM_DROP_NONE) << k;
        EXPECT_EQ(c.fLong, longForm);
        EXPECT_EQ(c.ucType, p.type);
        EXPECT_EQ(c.ucFlags, p.flags);
        EXPECT_EQ(c.usSequence, p.sequence);
        EXPECT_EQ(c.usUserID, p.user);
        EXPECT_EQ(c.ulTotalLength, p.total);
        EXPECT_EQ(c.ucFragment, p.fragment);
        EXPECT_EQ(c.ucInlineCount, p.inlineBytes.size());
        EXPECT_EQ(0, std::memcmp(c.pucInline, p.inlineBytes.data(), p.inlineBytes.size()));
        // Must stop the test on a mismatch, or the comparison below could read past the parsed
        // data.
        ASSERT_EQ(c.ulDataLength, p.data.size());
        if (!p.data.empty()) {
            EXPECT_EQ(0, std::memcmp(c.pucData, p.data.data(), p.data.size()));
        }
    }
}

TEST(CommParse, MalformedDatagramsAreDroppedWithTheirReason)
{
    struct Case {
        const char *name;
        std::function<Bytes()> make;
        COMM_DROP expected;
    };
    // Bytes altered after WireBuild leave a stale checksum, so those cases end at the checksum.
    // Fields altered before it get a matching checksum, so the datagram reaches the inline count
    // and fragment checks. The limits are tested on both sides: 1426 and 1427 bytes, 20 and 21
    // inline bytes, fragments 15 and 16. The 33-byte case is reported as too short, not as a bad
    // checksum, so length is judged first.
    const Case cases[] = {
        {"empty", [] { return Bytes(); }, COMM_DROP_TOO_SHORT},
        {"33 bytes", [] { Bytes d = WireBuild(DataPacket(false, 0)); d.resize(33); return d; }, COMM_DROP_TOO_SHORT},
        {"header only is fine", [] { return WireBuild(DataPacket(false, 0)); }, COMM_DROP_NONE},
        {"1426 bytes is fine", [] { return WireBuild(DataPacket(false, 1392)); }, COMM_DROP_NONE},
        {"1427 bytes", [] { return WireBuild(DataPacket(false, 1393)); }, COMM_DROP_TOO_LONG},
        {"short checksum off by one",
         [] { Bytes d = WireBuild(DataPacket(false, 10)); d[32] ^= 1; return d; }, COMM_DROP_CHECKSUM},
        {"long checksum off by one",
         [] { Bytes d = WireBuild(DataPacket(true, 10)); d[10] ^= 1; return d; }, COMM_DROP_CHECKSUM},
        {"data changed after checksum",
         [] { Bytes d = WireBuild(DataPacket(true, 10)); d[40] ^= 0x80; return d; }, COMM_DROP_CHECKSUM},
        {"truncated data",
         [] { Bytes d = WireBuild(DataPacket(false, 10)); d.pop_back(); return d; }, COMM_DROP_CHECKSUM},
        {"inline count 21",
         [] { WirePacket p = DataPacket(false, 4); p.inlineCountOverride = 21; return WireBuild(p); },
         COMM_DROP_INLINE_COUNT},
        {"inline count 255 (long)",
         [] { WirePacket p = DataPacket(true, 4); p.inlineCountOverride = 255; return WireBuild(p); },
         COMM_DROP_INLINE_COUNT},
        {"inline count 20 is fine",
         [] { WirePacket p = DataPacket(false, 4); p.inlineBytes.resize(20); return WireBuild(p); }, COMM_DROP_NONE},
        {"fragment 16", [] { WirePacket p = DataPacket(false, 4); p.fragment = 16; return WireBuild(p); },
         COMM_DROP_FRAGMENT},
        {"fragment 255 (long)", [] { WirePacket p = DataPacket(true, 4); p.fragment = 255; return WireBuild(p); },
         COMM_DROP_FRAGMENT},
        {"fragment 15 is fine", [] { WirePacket p = DataPacket(false, 4); p.fragment = 15; return WireBuild(p); },
         COMM_DROP_NONE},
    };
    for (const Case &c : cases) {
        COMM_PACKET p{};
        EXPECT_EQ(Check(c.make(), &p), c.expected) << c.name;
    }
}

TEST(CommParse, LongFormTotalLengthIsThirtyTwoBits)
{
    WirePacket p = DataPacket(true, 8);
    // Needs more than 16 bits, with four different bytes, so a lost half or a wrong byte order
    // would show.
    p.total = 0x12345678;
    Bytes d = WireBuild(p);
    COMM_PACKET c{};
    ASSERT_EQ(Check(d, &c), COMM_DROP_NONE);
    EXPECT_EQ(c.ulTotalLength, 0x12345678u);
    // The long form has no second length, so it must read as zero and not as part of the total.
    EXPECT_EQ(c.usSecondLength, 0);
    // The same bytes read as the short form give another checksum: a type
    // byte changed from 53 to 52 is not accepted.
    d[1] = 52;
    EXPECT_EQ(Check(d, &c), COMM_DROP_CHECKSUM);
}

TEST(MgmtAddress, FormatsIpAndIpxAddresses)
{
    // The leading 2 selects the dotted form, which prints bytes 4 to 7; bytes 2 and 3 don't appear
    // in the text.
    std::uint8_t ip[16] = {2, 0, 0x18, 0x76, 192, 168, 10, 7};
    char text[30];
    MgmtFormatAddress(text, sizeof text, ip);
    EXPECT_STREQ(text, "192.168.10.7");

    // The leading 6 selects the other form: bytes 2 to 5 before the colon and bytes 6 to 11 after
    // it, in hex. The last two bytes set here are left out.
    std::uint8_t ipx[16] = {6, 0, 0x00, 0x0A, 0xBC, 0x01, 0x00, 0x60, 0x8C, 0x0F, 0xE2, 0x3D, 0x40, 0x00};
    MgmtFormatAddress(text, sizeof text, ipx);
    EXPECT_STREQ(text, "000ABC01:00608C0FE23D");

    // Never beyond the buffer, always terminated.
    char small[6];
    // Filled with 'x' so that the terminator can only come from the formatter. Six bytes hold five
    // characters and the NUL, which cuts the address to "192.1".
    std::memset(small, 'x', sizeof small);
    MgmtFormatAddress(small, sizeof small, ip);
    EXPECT_STREQ(small, "192.1");

    std::uint8_t other[16] = {9, 0};
    // The text still holds the previous address, so the empty result shows that an unknown leading
    // value clears the buffer and doesn't leave it as it was.
    MgmtFormatAddress(text, sizeof text, other);
    EXPECT_STREQ(text, "");
}
