// Discovery: the answers and the query checks as functions; then end to
// end the datagram echo, the mail slot query, the names recorded at start
// and withdrawn at stop, and multicast queries inside a private network
// namespace that this test makes itself.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SERVER/runtime/discovery.h"
#include "platform/byteorder.h"
#include "platform/netreg.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "support/discovery_client.h"
#include "support/server_process.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

// The two log codes the end-to-end tests count. The query parser returns the same numbers through
// ErrInternal: 9024 for an empty message or a wrong type byte, 9078 for a name that is too long or
// unterminated.
constexpr long kBadType = 9024;
constexpr long kBadName = 9078;

// A 16-byte IP address as the server list keeps it: family in host order,
// port and address in network order.
void IpAddress(std::uint8_t *a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
               std::uint16_t port = 6262)
{
    // Clears the eight bytes behind the address too, because the answer test compares all 16 bytes
    // of an entry.
    std::memset(a, 0, DISC_ADDRESS_SIZE);
    plat::PutU16(a, 2);
    // The port goes high byte first whatever the host order is: 6262 is 0x1876, so a[2] is 0x18
    // and a[3] is 0x76.
    a[2] = std::uint8_t(port >> 8);
    a[3] = std::uint8_t(port);
    a[4] = b0;
    a[5] = b1;
    a[6] = b2;
    a[7] = b3;
}

TEST(DiscoveryAnswer, HoldsAtMostTenAddressesAndCountsWhatItHolds)
{
    // Two entries more than an answer may hold, so a count of 12 has to be cut to 10.
    std::uint8_t list[12][DISC_ADDRESS_SIZE];
    for (int i = 0; i < 12; ++i)
        IpAddress(list[i], 10, 0, 0, std::uint8_t(i + 1));
    // 162 bytes are exactly 2 + 16 * 10, while 402 would have room for 25 entries. The 402-byte
    // case with 12 addresses therefore shows that the limit of ten is a rule of its own and does
    // not come from the buffer size.
    struct Case {
        std::size_t size;
        std::uint32_t count;
        std::uint8_t expectCount;
    } cases[] = {{402, 2, 2}, {402, 12, 10}, {162, 12, 10}, {162, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size * 100 + c.count);
        std::uint8_t out[402];
        // A non-zero filler proves that the zero tail was written by the call and was not there
        // before.
        std::memset(out, 0xEE, sizeof out);
        CommBuildDiscoveryAnswer(out, c.size, c.count, list);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], c.expectCount);
        for (std::size_t i = 0; i < c.expectCount; ++i)
            EXPECT_EQ(0, std::memcmp(out + 2 + 16 * i, list[i], 16));
        // The tail starts after the last entry held: with two addresses at byte 34, with ten in a
        // 162-byte answer there is none.
        for (std::size_t i = 2 + 16u * c.expectCount; i < c.size; ++i)
            ASSERT_EQ(out[i], 0) << "byte " << i << " not zero";
        // Only the 162-byte cases leave a filler byte behind the answer to look at; with 402 the
        // index would be outside the array.
        if (c.size < sizeof out) {
            EXPECT_EQ(out[c.size], 0xEE) << "wrote past the answer";
        }
    }
}

TEST(DiscoveryQuery, MailSlotQueryNeedsTypeOneAndAShortName)
{
    // Builds the type byte, the name and, unless told otherwise, the closing zero.
    auto q = [](std::uint8_t type, const std::string &name, bool terminated = true) {
        Bytes b{type};
        b.insert(b.end(), name.begin(), name.end());
        if (terminated)
            b.push_back(0);
        return b;
    };
    // Fifteen characters and the zero just fill the 16-byte name buffer, so 16 characters are
    // refused. An empty name is valid, but an empty message is a type error, as there is no type
    // byte to read.
    struct Case {
        Bytes msg;
        INTERNAL_ERROR want;
        const char *name;
    } cases[] = {
        {q(1, "CLIENTPC"), 0, "CLIENTPC"},
        {q(1, std::string(15, 'N')), 0, "NNNNNNNNNNNNNNN"},
        {q(1, ""), 0, ""},
        {q(1, std::string(16, 'N')), ErrInternal(9078), ""},
        {q(1, "ABC", false), ErrInternal(9078), ""},
        {q(2, "CLIENTPC"), ErrInternal(9024), ""},
        {Bytes{}, ErrInternal(9024), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg.size());
        // Starts non-empty so that the refused cases show the parser clearing the name as well as
        // returning the error.
        char name[16] = "x";
        EXPECT_EQ(CommParseMailSlotQuery(c.msg.data(), c.msg.size(), name), c.want);
        EXPECT_STREQ(name, c.name);
    }
}

TEST(DiscoveryQuery, MulticastTextSelectsThisServerOnly)
{
    std::uint8_t list[2][DISC_ADDRESS_SIZE];
    IpAddress(list[0], 192, 0, 2, 7);
    IpAddress(list[1], 127, 0, 0, 1);
    // A leading star selects whatever follows it, names match in any case, and an address must
    // match its dotted text exactly.
    struct Case {
        const char *text;
        const char *cluster;
        bool selects;
    } cases[] = {
        {"*", "", true},
        {"*ANYTHING", "", true},
        {"DBHOST", "", true},
        {"dbhost", "", true},
        {"DBHOST2", "", false},
        {"OTHERPC", "", false},
        {"", "", false},
        {"CLUSTER1", "", false},        // no cluster service: no cluster name
        {"cluster1", "CLUSTER1", true},
        {"192.0.2.7", "", true},
        {"127.0.0.1", "", true},
        {"192.0.2.07", "", false},      // a leading zero is another text
        {"192.0.2", "", false},
        {" 192.0.2.7", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommMulticastSelects(c.text, "DBHOST", c.cluster, 2, list), c.selects);
    }
    // The preset text shows that a return of 0 comes with the buffer emptied, not left alone.
    char cluster[17] = "x";
    EXPECT_EQ(CommGetClusterName(cluster, sizeof cluster), 0);
    EXPECT_STREQ(cluster, "");
}

// Checks one answer: type 1, a count of at least one, and IP addresses on
// the server's LAN port.
void ExpectAnswer(const Bytes &a, std::size_t size, std::uint16_t port)
{
    // The size and the count are asserted before any entry is read: at most ten entries end at
    // byte 162, so the loops stay inside the answer.
    ASSERT_EQ(a.size(), size);
    EXPECT_EQ(a[0], 1);
    ASSERT_GE(a[1], 1);
    ASSERT_LE(a[1], 10);
    for (std::size_t i = 0; i < a[1]; ++i) {
        const std::uint8_t *e = a.data() + 2 + 16 * i;
        EXPECT_EQ(plat::GetU16(e), 2) << "family IP";
        EXPECT_EQ(std::uint16_t(e[2] << 8 | e[3]), port) << "LAN port in network order";
    }
    for (std::size_t i = 2 + 16u * a[1]; i < size; ++i)
        ASSERT_EQ(a[i], 0) << "byte " << i;
}

class Discovery : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Some tests stop the server themselves to look at what it leaves behind, so only one
        // still running is stopped here.
        if (srv_.Running()) {
            EXPECT_TRUE(srv_.Stop()) << srv_.Stdout() << srv_.Stderr();
        }
        ::unsetenv("JEX_PIPES");
        ::unsetenv("JEX_REGISTRY");
    }
    void Start()
    {
        srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
        ASSERT_TRUE(srv_.Start()) << srv_.Stderr();
    }
    ServerProcess srv_;
};

TEST_F(Discovery, DatagramEchoAndMailSlotQueryFindTheServer)
{
    Start();
    WireClient c(srv_.UdpPort());
    EXPECT_TRUE(c.Echo());
    Bytes answer;
    ASSERT_TRUE(MailSlotQuery(srv_.Pipes(), plat::PathComputerName(), &answer, 3000));
    ExpectAnswer(answer, DISC_MAILSLOT_ANSWER_SIZE, srv_.UdpPort());
    // The client's name in any case reaches the same reader.
    std::string lower = plat::PathComputerName();
    // The cast matters because tolower is undefined for negative char values.
    for (char &ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(MailSlotQuery(srv_.Pipes(), lower, &answer, 3000));
    EXPECT_EQ(answer.size(), DISC_MAILSLOT_ANSWER_SIZE);
}

TEST_F(Discovery, BadMailSlotQueriesAreLoggedAndDropped)
{
    Start();
    Bytes answer;
    // Sixteen letters and a zero, one letter over the limit: this is the query that must log
    // kBadName. The next one has type 7 and must log kBadType.
    EXPECT_FALSE(MailSlotQuery(srv_.Pipes(), "", &answer, 700, Bytes{1, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I',
                                                                   'J', 'K', 'L', 'M', 'N', 'O', 'P', 0}));
    EXPECT_FALSE(MailSlotQuery(srv_.Pipes(), "", &answer, 700, Bytes{7, 'A', 0}));
    // The thread goes on answering.
    ASSERT_TRUE(MailSlotQuery(srv_.Pipes(), plat::PathComputerName(), &answer, 3000));
    EXPECT_EQ(answer.size(), DISC_MAILSLOT_ANSWER_SIZE);
    // The log is counted once the server has ended and can add nothing more. Exactly one entry per
    // code also shows that the good query logged neither.
    ASSERT_TRUE(srv_.Stop());
    EXPECT_EQ(CountLoggedErrors(srv_.Logs(), kBadName), 1);
    EXPECT_EQ(CountLoggedErrors(srv_.Logs(), kBadType), 1);
}

TEST_F(Discovery, NamesAreRecordedAtStartAndWithdrawnAtStop)
{
    // Written before the start, since the second name, JEX_NWBOX, is taken from this value.
    WriteRegistryValues(srv_.Registry() + "/HKLM/SYSTEM/CurrentControlSet/Services/FPNW/Parameters",
                        {"\"ComputerName\"=\"NWBOX\""});
    Start();
    ::setenv("JEX_REGISTRY", srv_.Registry().c_str(), 1);
    // For a computer called DBHOST this gives JEX_DBHOST_NT; the FPNW name below has no such
    // suffix.
    const std::string own = "JEX_" + plat::PathComputerName() + "_NT";
    std::string guid;
    std::uint32_t sap = 0;
    ASSERT_TRUE(plat::NetRegIsRegistered(own, &guid));
    EXPECT_EQ(guid, DISC_SERVER_TYPE_GUID);
    EXPECT_TRUE(plat::NetRegHasServiceType(own, &sap));
    EXPECT_EQ(sap, 1915u);
    ASSERT_TRUE(plat::NetRegIsRegistered("JEX_NWBOX", &guid));
    EXPECT_EQ(guid, DISC_FPNW_TYPE_GUID);
    std::string comment;
    EXPECT_TRUE(plat::RegReadString(std::string(plat::kNetRegKey) + "\\Services\\" + own, "Comment", &comment));
    EXPECT_EQ(comment, "Kestralon Database Server");

    // JEX_REGISTRY still points at the same registry, so the names are now missing from the very
    // place where they were found above.
    ASSERT_TRUE(srv_.Stop());
    EXPECT_FALSE(plat::NetRegIsRegistered(own, nullptr));
    EXPECT_FALSE(plat::NetRegIsRegistered("JEX_NWBOX", nullptr));
    EXPECT_FALSE(plat::NetRegHasServiceType(own, nullptr));
    EXPECT_FALSE(plat::NetRegHasServiceType("JEX_NWBOX", nullptr));
}

// ---- multicast, only inside a private network namespace ------------------------------

// Runs in the namespace (started by the test below); skipped anywhere else.
TEST(DiscoveryNamespace, MulticastQueriesInsideThePrivateNamespace)
{
    // Must come before the ip commands, which would otherwise change the interface and routes of
    // the machine itself.
    if (!InPrivateNetworkNamespace())
        GTEST_SKIP() << "runs only inside the network namespace that MulticastFindsTheServer makes";
    // Loopback carries the group; nothing else exists in this namespace.
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
    ServerProcess srv;
    srv.SetText("LAN_IP_ADDRESS", "127.0.0.1");
    ASSERT_TRUE(srv.Start()) << srv.Stderr();

    std::vector<Bytes> answers;
    // True does not mean that somebody answered: the unanswered cases below also expect true, with
    // an empty list. The number of answers is therefore checked separately.
    ASSERT_TRUE(MulticastQuery("*", &answers, 1500));
    ASSERT_EQ(answers.size(), 1u);
    ExpectAnswer(answers[0], DISC_MULTICAST_ANSWER_SIZE, srv.UdpPort());
    const std::uint8_t *first = answers[0].data() + 2;
    char dotted[16], zeroed[17];
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", first[4], first[5], first[6], first[7]);
    // One byte larger than dotted for the added zero: 255.255.255.0255 has 16 characters plus the
    // terminator.
    std::snprintf(zeroed, sizeof zeroed, "%d.%d.%d.0%d", first[4], first[5], first[6], first[7]);

    std::string lower = plat::PathComputerName();
    for (char &ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        std::string text;
        bool answered;
    } cases[] = {{lower, true}, {dotted, true}, {zeroed, false}, {"NOT-THIS-SERVER", false}};
    // Silence is the expected result for the unanswered texts, so they get a shorter wait.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(MulticastQuery(c.text, &answers, c.answered ? 1500 : 600));
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(answers[0].size(), DISC_MULTICAST_ANSWER_SIZE);
        }
    }
    ASSERT_TRUE(MulticastQuery("", &answers, 600, Bytes{9, '*', 0}));
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(srv.Stop());
    // Only the type 9 message counts; well-formed queries meant for another host are not logged as
    // a bad type.
    EXPECT_EQ(CountLoggedErrors(srv.Logs(), kBadType), 1);
}

TEST(DiscoveryNamespace, MulticastFindsTheServer)
{
    // Tries the same unshare options on a harmless command first, so a machine that forbids them
    // skips the test instead of failing it.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "network namespaces are not allowed here (unshare -rn failed): multicast discovery is only "
                        "ever tested inside one, so it is not tested";
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Runs this same binary again inside a new namespace, filtered to the one test above. The time
    // limit turns a hang into a non-zero exit, and stderr is merged so that a failure message
    // shows everything.
    std::string cmd = std::string("JEX_TEST_PRIVATE_NETNS=1 timeout 120 unshare -rn '") + self +
                      "' --gtest_filter=DiscoveryNamespace.MulticastQueriesInsideThePrivateNamespace 2>&1";
    FILE *f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    std::size_t got;
    // Reads to the end of the output before pclose, so the child cannot block on a full pipe while
    // it is being waited for.
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, got);
    int rc = ::pclose(f);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    // Exit code 0 is not enough, because a skipped test or a filter that matches nothing also ends
    // with 0; only a test that really ran and passed prints this line.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

} // namespace
