// Packet compression against an independent zlib stream pair (the test
// client's own): messages in order, the per-message inflated length, buffer
// growth and swaps, and the refusals of bad compressed requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/compress.h"
#include "server_fixture.h"
#include "support/wire_tcp.h"

using jextest::Bytes;
using jextest::ClientDeflater;
using jextest::ClientInflater;

namespace {

// Drives per-connection compression on connection 1 and checks it against a separate client-side
// zlib stream. The fixture switches compression on, a test puts bytes into the connection's data
// buffer, and the expand or pack call leaves its result there for the test to read back. The
// streams carry history from message to message, so both sides must see the messages in the same
// order.
Bytes Pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    // The value repeats every 13 bytes and steps up by one each 1024, so it compresses well while
    // a misplaced kilobyte still shows. With seed 2, byte 14 is 2 + 1 * 7 + 0 = 9.
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + (i % 13) * 7 + (i >> 10));
    return b;
}

Bytes Noise(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so a byte from higher up is
        // taken to keep deflate from shrinking it.
        b[i] = std::uint8_t(seed >> 16);
    }
    return b;
}

class Compress : public ServerFixture {
protected:
    static constexpr std::uint32_t c = 1;
    std::uint8_t *pucWork = nullptr;
    std::uint32_t ulWork = 0;

    void SetUp() override
    {
        ServerFixture::SetUp();
        ASSERT_EQ(CompressSwitchOn(c), 0u);
    }
    void TearDown() override
    {
        CompressSwitchOff(c);
        MemFree(pucWork);
        USER_ENTRY &u = User(c);
        // Only a grown buffer came from the allocator. The pointer goes back to the default before
        // the base teardown, so nothing there meets a freed block.
        if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
        u.pucDataBuffer = u.pucDefaultBuffer;
        ServerFixture::TearDown();
    }
    // Puts message bytes into the connection's data buffer (growing it).
    void PutData(const Bytes &b)
    {
        USER_ENTRY &u = User(c);
        if (b.size() > u.ulDataBufferSize) {
            auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(b.size()));
            ASSERT_NE(p, nullptr);
            if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
            u.pucDataBuffer = p;
            u.ulDataBufferSize = std::uint32_t(b.size());
        }
        std::memcpy(u.pucDataBuffer, b.data(), b.size());
        // The message length is kept apart from the capacity, which stays large after a long
        // message; Data() reads only this many bytes.
        u.ulDataLength = std::uint32_t(b.size());
    }
    Bytes Data()
    {
        USER_ENTRY &u = User(c);
        return Bytes(u.pucDataBuffer, u.pucDataBuffer + u.ulDataLength);
    }
};

TEST_F(Compress, RequestsFromTheClientStreamInflateInOrder)
{
    ClientDeflater out;
    // Each message depends on the ones before; lengths are per message.
    for (std::size_t n : {100, 1, 5000, 60000, 17, 65536, 300}) {
        Bytes plain = Pattern(n, std::uint8_t(n));
        PutData(out.Pack(plain));
        ASSERT_EQ(CompressExpandRequest(c, &pucWork, &ulWork), 0u) << n;
        // 17 bytes after 60000 shows that neither the old length nor old contents survive a
        // shorter message.
        EXPECT_EQ(Data(), plain) << n;
    }
}

TEST_F(Compress, RepliesDeflateForTheClientInflater)
{
    ClientInflater in;
    for (std::size_t n : {41, 4000, 100000, 1, 70000}) {
        // Noise does not compress: the reply outgrows the work buffer.
        Bytes plain = n % 2 ? Pattern(n, 3) : Noise(n, std::uint32_t(n));
        PutData(plain);
        ASSERT_EQ(CompressPackReply(c, &pucWork, &ulWork), 0u) << n;
        Bytes msg = Data();
        ASSERT_GE(msg.size(), 8u);
        EXPECT_EQ(jextest::GetLe32(msg, 0), n);
        // A zlib sync flush ends in 00 00 FF FF, and its first and last bytes are checked. It lets
        // the client inflate this message fully while the stream stays open for the next.
        EXPECT_EQ(msg[msg.size() - 4], 0x00);
        EXPECT_EQ(msg[msg.size() - 1], 0xFF);
        Bytes back;
        ASSERT_TRUE(in.Unpack(msg, &back)) << n;
        EXPECT_EQ(back, plain) << n;
    }
}

TEST_F(Compress, SecondMessageFailsWhenTheFirstWasSkipped)
{
    ClientDeflater out;
    Bytes first = out.Pack(Pattern(3000, 1));
    // Equal plain text makes the second message refer back to the first, history the server's
    // inflater never received.
    Bytes second = out.Pack(Pattern(3000, 1));
    PutData(second);
    EXPECT_EQ(CompressExpandRequest(c, &pucWork, &ulWork), ErrInternal(9119));
}

TEST_F(Compress, LargeAnnouncedLengthGetsABufferOfItsOwn)
{
    ClientDeflater out;
    Bytes plain = Pattern(200000, 8);
    PutData(out.Pack(plain));
    ASSERT_EQ(CompressExpandRequest(c, &pucWork, &ulWork), 0u);
    USER_ENTRY &u = User(c);
    EXPECT_NE(u.pucDataBuffer, u.pucDefaultBuffer);
    EXPECT_GE(u.ulDataBufferSize, 200000u);
    EXPECT_EQ(Data(), plain);
}

TEST_F(Compress, BadRequestsAreRefusedWithoutSizingAnything)
{
    struct Case {
        const char *what;
        Bytes data;
    };
    ClientDeflater sample;
    Bytes good = sample.Pack(Pattern(100, 2));
    Bytes fewer = good;
    // Only the length in front changes: the stream still yields 100 bytes, so 99 and 101 miss by
    // one on either side.
    jextest::PutLe32(fewer, 0, 99);
    Bytes more = good;
    jextest::PutLe32(more, 0, 101);
    Bytes huge = good;
    jextest::PutLe32(huge, 0, 0xFFFFFFFFu);
    const std::vector<Case> cases = {
        {"three bytes", Bytes{1, 2, 3}},
        {"fewer bytes than announced", fewer},
        {"more bytes than announced", more},
        {"huge length field", huge},
        {"not a zlib stream", Bytes(64, 0xA5)},
    };
    for (const Case &k : cases) {
        // A refused request can leave the inflater midway, and each altered sample is the first
        // message of its stream, so every case needs a fresh one.
        CompressSwitchOff(c);
        ASSERT_EQ(CompressSwitchOn(c), 0u);
        PutData(k.data);
        // Taken after PutData, which may itself replace the buffer.
        std::uint8_t *pucBefore = User(c).pucDataBuffer;
        EXPECT_EQ(CompressExpandRequest(c, &pucWork, &ulWork), ErrInternal(9119)) << k.what;
        EXPECT_EQ(User(c).pucDataBuffer, pucBefore) << k.what;
    }
}

TEST_F(Compress, SwapNeverLendsTheDefaultBuffer)
{
    USER_ENTRY &u = User(c);
    auto *pucA = static_cast<std::uint8_t *>(MEM_ALLOC(100));
    std::uint32_t ulA = 100;
    std::uint8_t *pucDefault = u.pucDefaultBuffer;
    CompressSwapBuffers(c, &pucA, &ulA);
    // A caller frees what it gets back, so in place of the default buffer it receives null and
    // size 0.
    EXPECT_EQ(pucA, nullptr);
    EXPECT_EQ(ulA, 0u);
    EXPECT_NE(u.pucDataBuffer, pucDefault);
    auto *pucB = static_cast<std::uint8_t *>(MEM_ALLOC(200));
    std::uint8_t *pucOwn = u.pucDataBuffer;
    std::uint32_t ulB = 200;
    CompressSwapBuffers(c, &pucB, &ulB);
    // This time the connection holds the 100-byte block from the first swap, which may be handed
    // out; the 200-byte block is left for TearDown to free.
    EXPECT_EQ(pucB, pucOwn);
    EXPECT_EQ(ulB, 100u);
    EXPECT_EQ(u.ulDataBufferSize, 200u);
    MemFree(pucB);
}

TEST_F(Compress, EmptyDataIsLeftAlone)
{
    User(c).ulDataLength = 0;
    EXPECT_EQ(CompressExpandRequest(c, &pucWork, &ulWork), 0u);
    EXPECT_EQ(CompressPackReply(c, &pucWork, &ulWork), 0u);
    EXPECT_EQ(User(c).ulDataLength, 0u);
}

TEST_F(Compress, FreeingIsSafeTwiceAndOnNull)
{
    void *pv = nullptr;
    EXPECT_EQ(CompressFreeDeflater(&pv), 0u);
    EXPECT_EQ(CompressFreeInflater(&pv), 0u);
    EXPECT_EQ(CompressFreeDeflater(nullptr), 0u);
    ASSERT_EQ(CompressCreateDeflater(&pv), 0u);
    EXPECT_EQ(CompressFreeDeflater(&pv), 0u);
    // The free clears the caller's pointer, which turns the second free into a no-op.
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(CompressFreeDeflater(&pv), 0u);
}

} // namespace
