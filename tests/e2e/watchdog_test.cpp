// The watch dog: its tick and limits from the configuration, idle datagram
// clients, semaphore files held and released, partial connections, the
// statistics log and the alias file reload, end to end with one-second ticks
// (FLUSH_FREQUENCY 1000); and the parts of its rounds that are plain
// functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "SERVER/runtime/config.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/status_record.h"
#include "SERVER/runtime/watchdog.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "e2e/e2e_fixture.h"
#include "support/discovery_client.h"
#include "support/wire_tcp.h"

using namespace jextest;
namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int CountOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// ---- plain functions ---------------------------------------------------------

TEST(WatchDogTiming, TickAndLimitsFollowTheConfiguration)
{
    struct Case {
        std::uint32_t flush, client, internet;
        std::uint32_t tick, lan, inet;
        bool flushOn;
    } cases[] = {
        {0, 240000, 300000, 10000, 24, 30, false},  // no flushing: 10 s ticks
        {5000, 240000, 300000, 5000, 24, 30, true}, // 5 s ticks still count 10 s each
        {1, 10000, 19999, 1, 1, 1, true},
        {9999, 10000, 10000, 9999, 1, 1, true},
        {10000, 10000, 10000, 10000, 1, 1, true},   // not below 10 s: the plain tick
        {600000, 9999, 0, 10000, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flush);
        WATCHDOG_TIMING t = LoginWatchDogTiming(c.flush, c.client, c.internet);
        EXPECT_EQ(t.ulTickMs, c.tick);
        EXPECT_EQ(t.ulLanIdleTicks, c.lan);
        EXPECT_EQ(t.ulInternetIdleTicks, c.inet);
        EXPECT_EQ(t.fFlush, c.flushOn);
    }
}

TEST(WatchDogTiming, StatisticsAreDueAtOnceThenEveryStatDumpMinutes)
{
    std::int64_t next = 0;
    EXPECT_FALSE(LoginStatisticsDue(1000, 0, &next)) << "STAT_DUMP 0 writes nothing";
    EXPECT_EQ(next, 0);
    EXPECT_TRUE(LoginStatisticsDue(1000, 2, &next));
    EXPECT_EQ(next, 1000 + 120);
    EXPECT_FALSE(LoginStatisticsDue(1119, 2, &next));
    EXPECT_TRUE(LoginStatisticsDue(1120, 2, &next));
    EXPECT_EQ(next, 1240);
}

TEST(WatchDogStatistics, DumpHasTheLinesAndColumnsOfTheLog)
{
    CONFIG_PARAMS saved = gstConfigParams;
    gstConfigParams.ulUserTableSize = 21;
    gstConfigParams.ulTableTableSize = 51;
    gstConfigParams.ulIndexTableSize = 76;
    gstConfigParams.ulLockTableSize = 501;
    std::uint32_t savedOps = gulOperationsServed.load();
    gulOperationsServed.store(1234567);
    MGMT_USAGE_COUNTER &u = gastStatusCounters[MGMT_GROUP_CONNECTIONS];
    std::uint32_t a = u.ulInUse, b = u.ulHighest, r = u.ulRejected;
    u.ulInUse = 3;
    u.ulHighest = 7;
    u.ulRejected = 2;
    char text[9 * WATCHDOG_STAT_LINE_SIZE];
    std::uint32_t len = 0;
    LoginFormatStatistics(1110000000, text, sizeof text, &len);
    gstConfigParams = saved;
    gulOperationsServed.store(savedOps);
    u.ulInUse = a;
    u.ulHighest = b;
    u.ulRejected = r;

    std::string s(text, len);
    EXPECT_EQ(std::strlen(text), len);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, std::regex("^\r\n\r\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d 2005 : ")))
        << s;
    EXPECT_NE(s.find("\r\n\tTotal Operations : 1234567\r\n\tLog Entries      : "), std::string::npos) << s;
    EXPECT_NE(s.find("\r\n\t                      Current    Max Used Configured   Rejected"), std::string::npos);
    char row[128];
    std::snprintf(row, sizeof row, "\r\n\tApps Connected     %10d  %10d %10d %10d ", 3, 7, 20, 2);
    EXPECT_NE(s.find(row), std::string::npos) << s;
    EXPECT_NE(s.find("\r\n\tDbf Files Opened   "), std::string::npos);
    EXPECT_NE(s.find("        50 "), std::string::npos);
    EXPECT_NE(s.find("\r\n\tIndex Files Opened "), std::string::npos);
    EXPECT_NE(s.find("        75 "), std::string::npos);
    EXPECT_NE(s.find("\r\n\tData Locks         "), std::string::npos);
    EXPECT_NE(s.find("       500 "), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 1), " ");
}

TEST(WatchDogToday, DateIsYearSince1900MonthAndDay)
{
    LoginRefreshToday();
    std::uint8_t d[3];
    LoginGetToday(d);
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    EXPECT_EQ(d[0], std::uint8_t(t.tm_year));
    EXPECT_EQ(d[1], t.tm_mon + 1);
    EXPECT_EQ(d[2], t.tm_mday);
}

// ---- end to end ----------------------------------------------------------------

class WatchDog : public ServerProcessTest<> {
protected:
    void Start()
    {
        srv_.SetDword("FLUSH_FREQUENCY", 1000);
        srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
        srv_.SetDword("CONNECTIONS", 8);
        StartWithData();
    }
    ConnectOptions Options(std::uint8_t kind, const std::string &user) const
    {
        ConnectOptions o;
        o.kind = kind;
        o.path = data_ + "/client.dbf";
        o.userName = user;
        return o;
    }
    // An echo request with short waits: true when the server answered it.
    static bool Answers(WireClient &c)
    {
        RequestOptions o;
        o.stepTimeoutMs = 300;
        o.totalTimeoutMs = 1200;
        Reply r;
        return c.Simple(62, Bytes{1, 2, 3}, &r, o) && r.complete && r.status == 0;
    }
    std::uint32_t ConnectionsInUse()
    {
        std::uint8_t rec[MGMT_STATUS_RECORD_SIZE];
        if (!srv_.ReadStatusRecord(rec))
            return 0xFFFFFFFFu;
        return plat::GetU32(rec + MSR_COUNTERS + 16 * MGMT_GROUP_CONNECTIONS);
    }};

TEST_F(WatchDog, IdleDatagramClientIsDroppedWhileABusyOneStays)
{
    srv_.SetDword("CLIENT_TIMEOUT", 10); // 1 tick of 10 s
    Start();
    WireClient idle(srv_.UdpPort()), busy(srv_.UdpPort());
    ConnectReply ri, rb;
    ASSERT_TRUE(idle.Connect(Options(20, "idle"), &ri));
    ASSERT_TRUE(busy.Connect(Options(20, "busy"), &rb));
    ASSERT_EQ(ri.status, 0u);
    ASSERT_EQ(rb.status, 0u);
    ASSERT_EQ(ri.data.size(), 5u);
    EXPECT_EQ(GetU32At(ri.data, 1), 10000u) << "the client learns its time-out";
    ASSERT_TRUE(Answers(idle));

    // More than one tick of idleness ends the idle client; the busy one
    // keeps sending and is kept.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(Answers(busy));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // (The checks below take a while: the busy client may go idle after them.)
    EXPECT_EQ(ConnectionsInUse(), 1u);
    EXPECT_FALSE(Answers(idle)) << "the idle client's slot is gone";
}

TEST_F(WatchDog, SemaphoreFileHeldKeepsTheClientItsReleaseDropsIt)
{
    srv_.SetDword("CLIENT_TIMEOUT", 10);
    srv_.SetDword("PARTIAL_CONNECTION_TIMEOUT", 10000); // 2 ticks
    Start();
    WireClient holder(srv_.UdpPort()), never(srv_.UdpPort());
    ConnectReply rh, rn;
    ASSERT_TRUE(holder.Connect(Options(18, "holder"), &rh));
    ASSERT_EQ(rh.status, 0u);
    ASSERT_GE(rh.data.size(), 2u);
    std::string name(reinterpret_cast<const char *>(rh.data.data()));
    ASSERT_EQ(fs::path(name).parent_path(), fs::path(data_)) << name;
    plat::File f;
    ASSERT_TRUE(plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite,
                                 plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, f));

    ASSERT_TRUE(never.Connect(Options(18, "never"), &rn));
    ASSERT_EQ(rn.status, 0u);
    std::string neverName(reinterpret_cast<const char *>(rn.data.data()));
    ASSERT_TRUE(fs::exists(neverName));

    // A client that never opens its file stays partial and goes after the
    // partial time-out; the one that holds its file stays well past it and
    // past its idle limit.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(neverName); }, 6000)) << "partial connection not dropped";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::exists(name));
    EXPECT_TRUE(Answers(holder));
    EXPECT_FALSE(Answers(never));

    // Released: dropped at the next tick, its file deleted.
    plat::CloseHandle(f);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(name); }, 4000)) << "released semaphore file did not end the client";
    EXPECT_FALSE(Answers(holder));
    EXPECT_EQ(ConnectionsInUse(), 0u);
}

TEST_F(WatchDog, StatisticsLogIsWrittenAtTheFirstTickThenAtItsInterval)
{
    srv_.SetDword("STAT_DUMP", 1);
    Start();
    const std::string log = srv_.Root() + "/JEX_STAT.LOG";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(log); }, 5000)) << "no statistics log under the root";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000)); // three more ticks
    std::string s = ReadText(log);
    EXPECT_EQ(CountOf(s, "\r\n\tTotal Operations : "), 1) << "one dump per STAT_DUMP minute, not per tick";
    EXPECT_EQ(s.rfind("\r\n\r\n", 0), 0u);
    EXPECT_NE(s.find("\r\n\tApps Connected     "), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s, m, std::regex("\r\n\tApps Connected +(\\d+) +(\\d+) +(\\d+) +(\\d+) ")));
    EXPECT_EQ(m[3], "8") << "configured connections";
}

TEST_F(WatchDog, StatDumpZeroWritesNoLog)
{
    srv_.SetDword("STAT_DUMP", 0);
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(srv_.Root() + "/JEX_STAT.LOG"));
}

TEST_F(WatchDog, AliasFileIsReloadedWhenItChanges)
{
    // A kind-18 client's semaphore file goes next to its path, so a path
    // through a server alias shows where the alias points now.
    fs::create_directories(srv_.Logs());
    fs::create_directories(srv_.Root() + "/a");
    fs::create_directories(srv_.Root() + "/b");
    const std::string ini = srv_.Logs() + "/JexServer.ini";
    { std::ofstream(ini) << "[ServerAliases]\r\nDATA=\\a\r\n"; }
    Start();
    auto tmpFiles = [](const std::string &dir) {
        int n = 0;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().extension() == ".TMP")
                ++n;
        return n;
    };
    ConnectOptions o = Options(18, "alias");
    o.path = "\\\\SRV\\DATA\\x.dbf";
    WireClient first(srv_.UdpPort());
    ConnectReply r;
    ASSERT_TRUE(first.Connect(o, &r));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(tmpFiles(srv_.Root() + "/a"), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new modification time
    { std::ofstream(ini) << "[ServerAliases]\r\nDATA=\\b\r\n"; }
    std::vector<std::unique_ptr<WireClient>> clients;
    bool moved = WaitFor(
        [&] {
            clients.push_back(std::make_unique<WireClient>(srv_.UdpPort()));
            ConnectReply rr;
            bool ok = clients.back()->Connect(o, &rr) && rr.status == 0 && tmpFiles(srv_.Root() + "/b") > 0;
            if (!ok)
                clients.back()->Disconnect(); // keep slots free for the next try
            return ok;
        },
        5000, 300);
    EXPECT_TRUE(moved) << "alias change not picked up";
}

} // namespace

// A slot the watch dog ended keeps its "being dropped" mark until a login
// starts it afresh; a stream connection accepted into it must start afresh
// too, or its partial time-out would never end it (and a few such silent
// connections would keep every client out).
TEST_F(WatchDog, SilentStreamOnASlotEndedBeforeIsEndedByThePartialTimeOut)
{
    srv_.SetDword("CLIENT_TIMEOUT", 10);
    srv_.SetDword("PARTIAL_CONNECTION_TIMEOUT", 10000); // the least: 2 ticks
    srv_.SetDword("FLUSH_FREQUENCY", 1000);
    srv_.SetText("LAN_IP_ADDRESS", "127.0.0.1");
    srv_.SetDword("CONNECTIONS", 2);   // one slot
    StartWithData();
    {
        WireClient idle(srv_.UdpPort());
        ConnectReply r;
        ASSERT_TRUE(idle.Connect(Options(20, "idle"), &r));
        ASSERT_EQ(r.status, 0u);
        // On a loaded machine the watch dog may end it before this looks.
        ASSERT_LE(ConnectionsInUse(), 1u);
        ASSERT_TRUE(WaitFor([&] { return ConnectionsInUse() == 0; }, 8000)) << "idle client not ended";
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TcpClient silent;
        ASSERT_TRUE(silent.Connect(srv_.UdpPort()));
        EXPECT_TRUE(silent.WaitClosed(12000)) << "the silent connection holds the slot";
    }
    // The slot is free again for a client that logs in.
    WireClient next(srv_.UdpPort());
    ConnectReply r;
    ASSERT_TRUE(next.Connect(Options(20, "next"), &r));
    EXPECT_EQ(r.status, 0u);
}
