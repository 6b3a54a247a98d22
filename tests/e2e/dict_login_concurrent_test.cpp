// Eight clients log in to one dictionary and out again, over and over,
// while two free clients keep the workers busy: every login succeeds, each
// user lists the dictionary's users, and once all have left no login holds
// the dictionary (its cache counts none) and the engine holds no more
// handles than before (no dictionary connection leaks). Under
// ThreadSanitizer this is the race check of the login path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/dict_login_support.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "support/wire_tcp.h"

namespace {

using namespace jextest;

// What holds a dictionary once the clients are gone: "L C H", the logins
// the login cache counts, the users' dictionary connections open and the
// engine's live handles.
std::string Held(WireClient &free)
{
    Reply r;
    if (!RunTestEntry(free, "dd_settings", "", &r) || r.data.size() < 4) return "?";
    const std::string s(r.data.begin() + 4, r.data.end());
    auto value = [&s](const char *name) {
        const auto at = s.find(name);
        if (at == std::string::npos) return std::string("?");
        const auto from = at + std::strlen(name);
        return s.substr(from, s.find(' ', from) == std::string::npos ? std::string::npos : s.find(' ', from) - from);
    };
    return value("logins=") + " " + value("dictconns=") + " " + value("handles=");
}

TEST(DictLoginConcurrent, EightClientsInAndOut)
{
    std::string data;
    ServerProcess *srv = dictlogin::StartServer(&data, 4);
    ASSERT_NE(srv, nullptr);
    const std::string path = data + "/team.jxy";
    {
        WireClient admin(srv->UdpPort());
        ASSERT_TRUE(ConnectTo(admin, data + "/free.dbf"));
        std::string script = "create " + path + ";open " + path + ";key " + dictlogin::kKey +
                             ";dbset 103 u16:1;dbset 107 u16:1;dbset 108 u16:0";
        for (int i = 0; i < 8; ++i)
            script += ";mkuser u" + std::to_string(i) + " pw=p" + std::to_string(i) + ";uset u" + std::to_string(i) + " 107 u16:1";
        dictlogin::Script(admin, script);
        admin.Disconnect();
    }
    constexpr int kRounds = 4;
    std::atomic<int> failures{0}, logins{0};
    // Eight users log in and out kRounds times while two free clients work.
    auto phase = [&](int phaseNo) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int k = 0; k < 2; ++k)
            workers.emplace_back([&, k] {
                WireClient w(srv->UdpPort());
                if (!ConnectTo(w, data + "/busy" + std::to_string(k) + ".dbf")) {
                    ++failures;
                    return;
                }
                while (!stop.load()) {
                    Reply r;
                    if (!w.Simple(94, {}, &r) || r.status != 0) ++failures;
                }
                w.Disconnect();
            });
        std::vector<std::thread> users;
        for (int i = 0; i < 8; ++i)
            users.emplace_back([&, i] {
                dictlogin::Login l;
                l.path = path;
                l.user = "u" + std::to_string(i);
                l.password = "p" + std::to_string(i);
                for (int round = 0; round < kRounds; ++round) {
                    l.seed = std::uint8_t(phaseNo * 128 + i * 16 + round);
                    if (i % 4 == 3) {
                        // Some come in over TCP (the internet port).
                        TcpClient t;
                        if (!t.Connect(srv->TcpPort()) || dictlogin::TcpLogin(t, l).loginStatus != 0) {
                            ++failures;
                            continue;
                        }
                        ++logins;
                        continue;   // closing the socket ends the connection
                    }
                    WireClient w(srv->UdpPort());
                    const dictlogin::Outcome o = dictlogin::DatagramLogin(w, l);
                    if (o.loginStatus != 0 || !o.replyOk) {
                        ++failures;
                        continue;
                    }
                    ++logins;
                    if (dictlogin::Ask89(w, 27, 0, 1, 1000, 0, {""}).data.size() < 20) ++failures;
                    if (!w.Disconnect()) ++failures;
                }
            });
        for (auto &t : users) t.join();
        stop = true;
        for (auto &t : workers) t.join();
    };
    // Disconnects finish on workers and closed sockets on the next read:
    // wait until no login holds the dictionary any more.
    auto idle = [&](const std::string &want) {
        WireClient free(srv->UdpPort());
        EXPECT_TRUE(ConnectTo(free, data + "/free.dbf"));
        std::string held = Held(free);
        for (long long end = dictlogin::NowMs() + ScaledMs(10000);
             held.rfind(want, 0) != 0 && dictlogin::NowMs() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            held = Held(free);
        }
        free.Disconnect();
        return held;
    };
    phase(0);
    const std::string first = idle("0 0 ");
    EXPECT_EQ(first.substr(0, 4), "0 0 ") << "dictionary logins or connections still held: " << first;
    // The workers' own engine objects exist now; another phase adds none.
    phase(1);
    EXPECT_EQ(idle(first), first) << "engine objects left behind by the logins";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(logins.load(), 2 * 8 * kRounds);
    dictlogin::StopServer(srv);
}

} // namespace
