// A datagram request whose last fragment comes before all the bytes its
// first packet announced: the server answers it 9084 instead of handing the
// worker a request longer than what arrived (the worker would read the data
// buffer past its end), and the connection goes on working.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "support/discovery_client.h"

using namespace jextest;

namespace {

struct ShortMessage {
    const char *what;
    bool longForm;
    std::uint32_t announced;
    // Data bytes of each fragment; the last one carries the last-fragment flag.
    std::vector<std::size_t> fragments;
};

void PrintTo(const ShortMessage &m, std::ostream *os) { *os << m.what; }

class MessageLength : public ServerProcessTest<::testing::TestWithParam<ShortMessage>> {};

// The first data packet of sequence seq that comes back, or false.
bool ReplyOf(WireClient &c, std::uint16_t seq, WirePacket *out)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        WirePacket p;
        if (c.Receive(&p, 200) && wire::IsData(p.type) && p.sequence == seq) {
            *out = p;
            return true;
        }
    }
    return false;
}

TEST_P(MessageLength, EndingEarlyIsAnswered9084AndTheConnectionGoesOn)
{
    const ShortMessage &m = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    const std::uint16_t seq = std::uint16_t(c.Sequence() + 1);
    for (std::size_t i = 0; i < m.fragments.size(); ++i) {
        WirePacket p;
        p.type = m.longForm ? wire::kDataLong : wire::kDataShort;
        p.longForm = m.longForm;
        p.flags = i + 1 == m.fragments.size() ? wire::kFlagLast : 0;
        p.sequence = seq;
        p.user = c.User();
        p.total = m.announced;
        p.fragment = std::uint8_t(i);
        // The first fragment carries the request header; later long-form
        // fragments carry 20 data bytes inline.
        p.inlineBytes = i == 0 ? RequestHeader(62) : (m.longForm ? Bytes(20, 0x33) : Bytes());
        p.data = Bytes(m.fragments[i], std::uint8_t(0x40 + i));
        ASSERT_TRUE(c.Send(p));
    }
    WirePacket reply;
    ASSERT_TRUE(ReplyOf(c, seq, &reply)) << m.what;
    ASSERT_GE(reply.inlineBytes.size(), 4u);
    EXPECT_EQ(GetLe32(reply.inlineBytes, 0), wire::Status(7000, 9084)) << m.what;
    EXPECT_TRUE(reply.data.empty());

    c.SetSequence(seq);
    Bytes data(700, 0x5A);
    Reply r;
    ASSERT_TRUE(c.Simple(62, data, &r));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(CountLoggedErrors(srv_.Logs(), 9084), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageLength,
    ::testing::Values(ShortMessage{"long form, 4 MiB announced, one fragment of 10 bytes", true, 4u << 20, {10}},
                      ShortMessage{"short form, 1000 announced, 300 sent", false, 1000, {300}},
                      ShortMessage{"long form, 600 announced, the second fragment short", true, 600, {512, 30}}),
    [](const ::testing::TestParamInfo<ShortMessage> &i) { return std::to_string(i.index); });

} // namespace
