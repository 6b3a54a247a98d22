// Request 66 end to end: unknown sub-codes, the fixed blocks, the user list
// with its pages, ending another user, and who may change the server's
// state; plus the rule itself on hand-made connection records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/mgmt.h"
#include "SERVER/runtime/server_tables.h"
#include "platform/byteorder.h"
#include "e2e/e2e_fixture.h"
#include "support/discovery_client.h"
#include "support/time_scale.h"

using namespace jextest;

namespace {

// Drives a live server over UDP through real client connections and compares reply status, header
// fields and data blocks with exact expected values. The fixture starts a server for the test and
// connects one lasting client; a test then sends sub-codes through one helper that builds the
// header from offset and value pairs, and connects extra clients where it needs them. Replies are
// read at fixed offsets, so a layout change in the server shows up here. The last two tests start
// no server: they call the functions in the test process, and the first of them swaps the global
// tables for its own and must put them back.
constexpr std::uint32_t k9003 = wire::Status(9000, 9003);
constexpr std::uint32_t k9004 = wire::Status(9000, 9004);
constexpr std::uint32_t k9063 = wire::Status(9000, 9063);
constexpr std::uint32_t k9083 = wire::Status(9000, 9083);
constexpr std::uint32_t k9084 = wire::Status(9000, 9084);
constexpr std::uint32_t k9085 = wire::Status(9000, 9085);
constexpr std::uint32_t k9017 = wire::Status(9000, 9017);
constexpr std::uint32_t k7050 = wire::Status(7000, 7050);
constexpr std::uint32_t k7051 = wire::Status(7000, 7051);

// The server's settings must be made before StartWithData, since the tests read them back from the
// running server: 10 connections and 3 threads appear in the configuration block, and the buffer
// of 4096 bytes decides which list sizes are refused.
class Mgmt : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
        srv_.SetDword("CONNECTIONS", 10);
        srv_.SetDword("THREADS", 3);
        srv_.SetDword("USER_BUFFER", 4096); // room for the configuration block and long lists
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        admin_ = Connect("admin");
        ASSERT_NE(admin_, nullptr);
    }
    // Returns null when the connect gets no answer or a status other than 0. The client object
    // stays in clients_ either way, so the returned pointer is borrowed and must not be deleted by
    // the caller.
    WireClient *Connect(const std::string &user, std::uint8_t kind = 20)
    {
        clients_.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
        ConnectOptions o;
        o.kind = kind;
        o.path = data_ + "/client.dbf";
        o.userName = user;
        ConnectReply r;
        if (!clients_.back()->Connect(o, &r) || r.status != 0)
            return nullptr;
        return clients_.back().get();
    }
    // Each pair in f is a byte offset in the request header and the 16-bit value to put there, so
    // {4, 100} asks for 100 at offset 4. The result of the request is dropped: without an answer
    // the caller gets an incomplete Reply, which is why tests check complete or a status or size
    // before they read further. The limits are short so that a silent server costs about 1.5
    // seconds.
    static Reply Ask(WireClient *c, std::uint8_t sub, std::initializer_list<std::pair<std::size_t, std::uint16_t>> f,
                     const Bytes &data = Bytes())
    {
        Reply r;
        RequestOptions o;
        o.stepTimeoutMs = 300;
        o.totalTimeoutMs = 1500;
        c->Request(MgmtRequestHeader(sub, f), data, &r, o);
        return r;
    }
    // Names and paths travel with a closing zero byte, so even Text("") sends one byte and differs
    // from sending no data.
    static Bytes Text(const std::string &s)
    {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    }
    // The search for the closing zero stops after 50 bytes, so a name that fills its field is
    // still read correctly. The caller must make sure that the bytes from off onward exist, hence
    // the size assertions before its use.
    static std::string Name(const Bytes &d, std::size_t off)
    {
        return std::string(reinterpret_cast<const char *>(d.data() + off), strnlen(reinterpret_cast<const char *>(d.data() + off), 50));
    }
    // Sends a one-byte request 62 as a sign of life. False means no complete answer within about
    // 1.2 seconds, which is how the tests recognise a connection that has been ended.
    static bool Answers(WireClient *c)
    {
        Reply r;
        RequestOptions o;
        o.stepTimeoutMs = 300;
        o.totalTimeoutMs = 1200;
        return c->Simple(62, Bytes{1}, &r, o) && r.complete;
    }
    // Holding the clients by pointer keeps the addresses returned by Connect valid when the vector
    // grows.
    std::vector<std::unique_ptr<WireClient>> clients_;
    WireClient *admin_ = nullptr;
};

TEST_F(Mgmt, UnknownSubCodesAnswer9063WithoutData)
{
    for (std::uint8_t sub : {0, 15, 16, 21, 66, 255}) {
        SCOPED_TRACE(int(sub));
        Reply r = Ask(admin_, sub, {{4, 100}});
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, k9063);
        EXPECT_TRUE(r.data.empty());
    }
}

TEST_F(Mgmt, CommunicationStatisticsAndTheirReset)
{
    // The block is 48 bytes long and a reply holds the smaller of that and the wanted length: 100
    // gives 48, 8 gives 8, and 0 is an error without data.
    struct Case {
        std::uint16_t wanted;
        std::uint32_t status;
        std::size_t bytes;
    } cases[] = {{8, 0, 8}, {100, 0, 48}, {48, 0, 48}, {4, 0, 4}, {0, k9083, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        Reply r = Ask(admin_, 1, {{4, c.wanted}});
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.data.size(), c.bytes);
        if (c.status == 0) {
            // The header reports the full block length even when less was sent, so a client that
            // asked for 4 learns that 48 are available.
            EXPECT_EQ(GetU16At(r.header, 4), 48);
        }
        if (c.bytes == 48) {
            EXPECT_EQ(plat::GetF64(r.data.data()), 0.0) << "no bad checksums";
            EXPECT_GE(GetU32At(r.data, 8), 2u) << "datagrams received";
        }
        if (c.bytes == 4) {
            EXPECT_EQ(r.data, Bytes(4, 0)) << "too short for the percentage: zeros";
        }
    }
    Reply reset = Ask(admin_, 2, {});
    ASSERT_TRUE(reset.complete);
    EXPECT_EQ(reset.status, 0u);
    EXPECT_TRUE(reset.data.empty());
    Reply after = Ask(admin_, 1, {{4, 48}});
    ASSERT_EQ(after.data.size(), 48u);
    // The request that reads the counters is itself a datagram received after the reset, so a
    // count of exactly zero cannot be demanded.
    EXPECT_LE(GetU32At(after.data, 8), 2u) << "counters start again from zero";
}

TEST_F(Mgmt, ConfigurationInstallationActivityAndServerType)
{
    // Two lengths go in, the configuration block at offset 4 and the memory block at offset 6, and
    // both blocks come back end to end: 864 + 52 = 916 bytes.
    Reply cfg = Ask(admin_, 3, {{4, 864}, {6, 52}});
    ASSERT_TRUE(cfg.complete);
    ASSERT_EQ(cfg.status, 0u);
    ASSERT_EQ(cfg.data.size(), 864u + 52u);
    EXPECT_EQ(GetU16At(cfg.header, 4), 864);
    EXPECT_EQ(GetU16At(cfg.header, 6), 52);
    EXPECT_EQ(GetU32At(cfg.data, 0), 10u) << "CONNECTIONS";
    EXPECT_EQ(GetU16At(cfg.data, 50), 3) << "THREADS";
    EXPECT_EQ(GetU16At(cfg.data, 828), srv_.UdpPort()) << "LAN port in use";
    EXPECT_EQ(GetU32At(cfg.data, 864 + 4), 10u * 5696u) << "memory estimate of the connections";
    // The memory block lands behind the requested configuration length.
    Reply part = Ask(admin_, 3, {{4, 16}, {6, 8}});
    // With 16 configuration bytes the memory block starts at 16, so the estimate 10 * 5696 = 56960
    // found at 864 + 4 above is now at 16 + 4.
    ASSERT_EQ(part.status, 0u);
    ASSERT_EQ(part.data.size(), 24u);
    EXPECT_EQ(GetU32At(part.data, 16 + 4), 10u * 5696u);
    // A zero length for either block refuses the whole request, even though the other length is
    // valid.
    EXPECT_EQ(Ask(admin_, 3, {{4, 864}, {6, 0}}).status, k9083);
    EXPECT_EQ(Ask(admin_, 3, {{4, 0}, {6, 52}}).status, k9083);

    // Asking for 200 bytes yields the 136 that exist, and the header gives that real length.
    Reply inst = Ask(admin_, 4, {{4, 200}});
    ASSERT_EQ(inst.status, 0u);
    ASSERT_EQ(inst.data.size(), 136u);
    EXPECT_EQ(GetU16At(inst.header, 4), 136);
    EXPECT_EQ(GetU32At(inst.data, 0), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(inst.data.data() + 40), 12), JEX_SERVER_VERSION);

    // A second client makes the user and connection counts 2, so they are told apart from a count
    // that only ever sees the caller.
    WireClient *other = Connect("other");
    ASSERT_NE(other, nullptr);
    Reply act = Ask(admin_, 5, {{4, 136}});
    ASSERT_EQ(act.status, 0u);
    ASSERT_EQ(act.data.size(), 136u);
    EXPECT_GT(GetU32At(act.data, 0), 0u) << "requests served";
    EXPECT_EQ(GetU32At(act.data, 16), 2u) << "users in use";
    EXPECT_EQ(GetU32At(act.data, 28), 2u) << "connections in use";
    EXPECT_LT(GetU16At(act.data, 14), 60) << "seconds of the up time";
    EXPECT_EQ(GetU32At(act.data, 124), 0u) << "no other worker busy";

    Reply type = Ask(admin_, 18, {});
    ASSERT_EQ(type.status, 0u);
    EXPECT_EQ(GetU16At(type.header, 4), 2);
    EXPECT_TRUE(type.data.empty());
}

TEST_F(Mgmt, UserListPagesAndShortEntries)
{
    // Together with the admin client of SetUp this makes five users, listed in the order they
    // connected.
    for (const char *u : {"u1", "u2", "u3", "u4"})
        ASSERT_NE(Connect(u), nullptr) << u;
    // 3 of 5 users, then the other 2.
    Reply p1 = Ask(admin_, 7, {{4, 2}, {6, 3}, {8, 132}});
    ASSERT_TRUE(p1.complete);
    ASSERT_EQ(p1.status, 0u);
    ASSERT_EQ(p1.header.size(), 16u);
    EXPECT_EQ(GetU16At(p1.header, 6), 3);
    EXPECT_EQ(GetU16At(p1.header, 8), 132);
    EXPECT_EQ(GetU16At(p1.header, 4), 3) << "continue with the connected users";
    // The position is opaque to the client: it is handed back unchanged at offset 12 of the
    // continuing request, sub-code 8. The error table below shows that 0 and 999 are refused there
    // with 9004.
    std::uint16_t pos = GetU16At(p1.header, 10);
    EXPECT_NE(pos, 0);
    ASSERT_EQ(p1.data.size(), 3u * 132u);
    EXPECT_EQ(Name(p1.data, 0), "admin");
    EXPECT_EQ(Name(p1.data, 102), "127.0.0.1") << "client address text";
    EXPECT_EQ(GetU16At(p1.data, 50), 0) << "lock-report number";

    Reply p2 = Ask(admin_, 8, {{4, 3}, {6, 3}, {8, 132}, {12, pos}});
    ASSERT_EQ(p2.status, 0u);
    EXPECT_EQ(GetU16At(p2.header, 6), 2);
    // Zeros in the continuation fields mark the end of the list; the first page had 3 at offset 4
    // and a nonzero position at offset 10.
    for (std::size_t off : {4, 10, 12, 14})
        EXPECT_EQ(GetU16At(p2.header, off), 0) << off;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 3; ++i)
        names.push_back(Name(p1.data, 132 * i));
    for (std::size_t i = 0; i < 2; ++i)
        names.push_back(Name(p2.data, 132 * i));
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "u1", "u2", "u3", "u4"}));

    // Entries cut short to the size asked, that far apart.
    Reply shortList = Ask(admin_, 7, {{4, 2}, {6, 10}, {8, 50}});
    ASSERT_EQ(shortList.status, 0u);
    // The header still names the full entry size of 132 although each entry was cut to 50, so
    // entry i starts at 50 * i, not 132 * i.
    EXPECT_EQ(GetU16At(shortList.header, 8), 132);
    ASSERT_EQ(shortList.data.size(), 5u * 50u);
    EXPECT_EQ(Name(shortList.data, 50), "u1");

    // Keep this a plain aggregate. Brace initialization then extends the life of the arrays behind
    // the f lists to that of bad; a constructor taking the lists would leave them dangling by the
    // time the loop reads them.
    struct Bad {
        std::uint8_t sub;
        std::initializer_list<std::pair<std::size_t, std::uint16_t>> f;
        Bytes data;
        std::uint32_t status;
    } bad[] = {
        {7, {{4, 2}, {6, 0}, {8, 132}}, {}, k9063},
        {7, {{4, 2}, {6, 3}, {8, 0}}, {}, k9083},
        {7, {{4, 2}, {6, 32}, {8, 132}}, {}, k9084}, // 4224 bytes > 4096
        {7, {{4, 9}, {6, 3}, {8, 132}}, {}, k9063},
        {8, {{4, 3}, {6, 3}, {8, 132}, {12, 0}}, {}, k9004},
        {8, {{4, 3}, {6, 3}, {8, 132}, {12, 999}}, {}, k9004},
        {7, {{4, 1}, {6, 3}, {8, 132}}, Text("\\data\\notopen.dbf"), k7051},
        {7, {{4, 1}, {6, 3}, {8, 132}}, Text(""), k9017},
        {9, {{4, 1}, {6, 3}, {8, 262}}, Text(std::string(50, 'x')), k9085},
        {9, {{4, 1}, {6, 3}, {8, 262}}, Text("nobody"), k7050},
        {20, {{4, 132}}, Bytes{1, 0, 0, 0, '\\', 'x', 0}, k7051},
    };
    for (const Bad &b : bad) {
        // The trace number joins sub-code and the field at offset 4, so sub-code 7 with 2 there
        // prints 7002. Several rows share a number, and the status shown with a failure helps to
        // tell them apart.
        SCOPED_TRACE(int(b.sub) * 1000 + GetU16At(MgmtRequestHeader(b.sub, b.f), 4));
        Reply r = Ask(admin_, b.sub, b.f, b.data);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, b.status);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(GetU16At(r.header, 6), 0) << "no entries on an error";
    }
    // No tables are open: the table list is empty and complete.
    Reply tables = Ask(admin_, 9, {{4, 2}, {6, 5}, {8, 262}});
    ASSERT_EQ(tables.status, 0u);
    EXPECT_EQ(GetU16At(tables.header, 6), 0);
    EXPECT_EQ(GetU16At(tables.header, 8), 262);
}

TEST_F(Mgmt, EndingAnotherUserReleasesItsSlotButNeverTheCaller)
{
    WireClient *victim = Connect("victim");
    ASSERT_NE(victim, nullptr);
    // Proves that the victim answered beforehand; otherwise its silence after the end would show
    // nothing.
    ASSERT_TRUE(Answers(victim));
    EXPECT_EQ(Ask(admin_, 17, {{4, 1}}, Text("nobody")).status, k7050);
    // Names match without regard to case, as VICTIM ending victim shows below, so this 7050 comes
    // from sparing the caller and not from the capitals.
    EXPECT_EQ(Ask(admin_, 17, {{4, 1}}, Text("ADMIN")).status, k7050) << "the caller is never ended";
    EXPECT_EQ(Ask(admin_, 17, {{4, 2}, {10, 0}}).status, k9063);
    EXPECT_EQ(Ask(admin_, 17, {{4, 5}}).status, k9063);

    Reply r = Ask(admin_, 17, {{4, 1}}, Text("VICTIM"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.header.size(), 16u);
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(Answers(victim)) << "the ended user's slot is gone";
    Reply list = Ask(admin_, 7, {{4, 2}, {6, 10}, {8, 50}});
    ASSERT_EQ(list.status, 0u);
    ASSERT_EQ(GetU16At(list.header, 6), 1);
    EXPECT_EQ(Name(list.data, 0), "admin");
    EXPECT_TRUE(Answers(admin_));
    // The slot is free for a new client.
    EXPECT_NE(Connect("newcomer"), nullptr);
}

// A user that keeps sending requests is ended between two of them: the
// end is answered 0 once it caught the user idle (7000-class while a
// request of it ran), no request it sends afterwards is answered, and its
// slot takes the next client. Each round's datagrams keep arriving while
// the slot is being closed.
TEST_F(Mgmt, EndingAUserThatKeepsSendingClosesItBetweenTwoRequests)
{
    // Each round leaves its next client connected and ends its busy one. With the admin that makes
    // 13 connects against 10 CONNECTIONS, while at most 7 are meant to be in use at once.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "busy" + std::to_string(round);
        WireClient *victim = Connect(name);
        ASSERT_NE(victim, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<int> sentAfterEnd{0}, answeredAfterEnd{0};
        // Use no ASSERT between here and the join: it would return from the test and destroy a
        // thread that is still joinable, which terminates the whole process. The victim client
        // belongs to this thread until then; the main thread talks only through admin_.
        std::thread sender([&] {
            RequestOptions o;
            o.stepTimeoutMs = 50;
            o.totalTimeoutMs = 150;
            for (int i = 0; !stop.load(); ++i) {
                // Read before sending, so a request already under way when ended is set does not
                // count as sent after the end, even if its answer arrives later.
                const bool afterEnd = ended.load();
                Reply r;
                const bool answered =
                    victim->Simple(62, Bytes(std::size_t(1 + i % 40), std::uint8_t(i)), &r, o) && r.complete;
                if (!afterEnd) continue;
                ++sentAfterEnd;
                if (answered) ++answeredAfterEnd;
            }
        });
        std::uint32_t status = 1;
        // A refusal because the user is busy is simply tried again, up to 50 times. The starting
        // value 1 only serves to enter the loop.
        for (int k = 0; k < 50 && status != 0; ++k) status = Ask(admin_, 17, {{4, 1}}, Text(name)).status;
        ended = true;
        // A few requests sent after the end, each of them unanswered.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(10000));
        while (sentAfterEnd.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        stop = true;
        sender.join();
        EXPECT_GE(sentAfterEnd.load(), 3);
        EXPECT_EQ(status, 0u) << "never caught between two requests";
        EXPECT_EQ(answeredAfterEnd.load(), 0) << "a request sent after the end was answered";
        EXPECT_TRUE(Answers(admin_));
        EXPECT_NE(Connect("next" + std::to_string(round)), nullptr) << "the slot is not free again";
    }
}

TEST_F(Mgmt, PartialConnectionsMayReadButNotChangeState)
{
    // A kind-18 client that has not opened its semaphore file has not
    // finished its connect.
    WireClient *partial = Connect("partial", 18);
    // The connect itself is answered with status 0, so only the refusals below reveal that this
    // connection is still partial.
    ASSERT_NE(partial, nullptr);
    WireClient *victim = Connect("victim");
    ASSERT_NE(victim, nullptr);
    // The first three rows change state and must give 9003; the last three only read and must
    // succeed.
    struct Case {
        std::uint8_t sub;
        std::initializer_list<std::pair<std::size_t, std::uint16_t>> f;
        Bytes data;
        std::uint32_t status;
    } cases[] = {
        {2, {}, {}, k9003},
        {6, {}, {}, k9003},
        {17, {{4, 1}}, Text("victim"), k9003},
        {5, {{4, 136}}, {}, 0},
        {7, {{4, 2}, {6, 5}, {8, 132}}, {}, 0},
        {18, {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.sub));
        Reply r = Ask(partial, c.sub, c.f, c.data);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(Answers(victim)) << "a refused end-user request ends nobody";
    // This must be checked before the admin asks for its snapshot, which writes the same file.
    EXPECT_FALSE(std::ifstream(srv_.Logs() + "/JEX_SNAP.LOG").good()) << "refused snapshot written";
    // The finished LAN connection may.
    Reply snap = Ask(admin_, 6, {});
    ASSERT_TRUE(snap.complete);
    EXPECT_EQ(snap.status, 0u);
    EXPECT_TRUE(std::ifstream(srv_.Logs() + "/JEX_SNAP.LOG").good());
}

// The rule on hand-made records: dictionary users must be the
// administrator, free connections must be LAN and finished.
TEST(MgmtRule, WhoMayChangeTheServerState)
{
    // These globals belong to the whole test process, so they are saved here and restored at the
    // end.
    USER_ENTRY *savedUsers = gpstUserTable;
    COMM_ENTRY *savedComm = gpstCommTable;
    std::uint32_t savedEntries = gulUserTableEntries, savedSize = gstConfigParams.ulUserTableSize;
    auto users = std::make_unique<USER_ENTRY[]>(2);
    auto comm = std::make_unique<COMM_ENTRY[]>(2);
    gpstUserTable = users.get();
    gpstCommTable = comm.get();
    // The table size is kept in two globals; both must match the two-entry arrays.
    gulUserTableEntries = gstConfigParams.ulUserTableSize = 2;
    struct Case {
        const char *dictUser;
        bool dictionary;
        bool internet;
        bool inUse;
        std::int32_t loginBase;
        bool allowed;
    } cases[] = {
        {"", false, false, true, COMM_LOGGED_IN, true},  // free LAN connection, connected
        {"", false, false, true, 0, false},              // still partial
        {"", false, true, true, COMM_LOGGED_IN, false},  // internet
        {"JEXSYS", true, false, true, COMM_LOGGED_IN, true},
        {"jexsys", true, true, true, COMM_LOGGED_IN, true},
        {"clerk", true, false, true, COMM_LOGGED_IN, false},
        {"", true, false, true, COMM_LOGGED_IN, false},  // anonymous dictionary login
        {"", false, false, false, COMM_LOGGED_IN, false}, // no connection
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dictUser) + (c.dictionary ? " dict" : "") + (c.internet ? " inet" : ""));
        USER_ENTRY &u = users[1];
        // Clearing first and copying at most size - 1 bytes keeps the name terminated and free of
        // remains from the previous row.
        std::memset(u.szDictUser, 0, sizeof u.szDictUser);
        std::strncpy(u.szDictUser, c.dictUser, sizeof u.szDictUser - 1);
        // Any non-null pointer serves as the mark of a dictionary user here, so the entry's own
        // address is used.
        u.pvDictionaryRecord = c.dictionary ? &u : nullptr;
        u.ulDictConnection = c.dictionary ? 7 : 0;
        u.ucInternet = c.internet;
        comm[1].ucInUse = c.inUse;
        comm[1].lLoginTimeBase = c.loginBase;
        EXPECT_EQ(MgmtMayChangeState(1), c.allowed);
    }
    EXPECT_FALSE(MgmtMayChangeState(5)) << "outside the table";
    // Restoring must come before the function returns, since the arrays are freed then and the
    // globals would point at released memory.
    gpstUserTable = savedUsers;
    gpstCommTable = savedComm;
    gulUserTableEntries = savedEntries;
    gstConfigParams.ulUserTableSize = savedSize;
}

TEST(MgmtRule, UpTimeAndLockSchemeCodes)
{
    std::uint16_t t[4];
    // The sum is 183845 seconds, split into days, hours, minutes and seconds with a different
    // value in each place, so swapped fields would be noticed.
    MgmtGetUpTime(2 * 86400 + 3 * 3600 + 4 * 60 + 5, t);
    EXPECT_EQ(t[0], 2);
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[2], 4);
    EXPECT_EQ(t[3], 5);
    // Indexed by the mode itself: modes 2 and 3 trade places, giving 3 and 2, while 1, 4 and 5 map
    // to themselves. The zeros at both ends are not read by the loop.
    const std::uint16_t want[] = {0, 1, 3, 2, 4, 5, 0};
    for (std::uint8_t m = 1; m <= 5; ++m)
        EXPECT_EQ(MgmtGetTableLockType(m, 0), want[m]) << int(m);
}

} // namespace
