// The server's resident size under many connections, on a server of its
// own (room for 1,100 connections and their work areas): started and idle,
// with 1,000 idle connected clients, and with 100 clients each holding 10
// open tables of its own (1,000 tables). Read from /proc/<pid>/status.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "e2e/e2e_fixture.h"

namespace jexbench {

namespace {

// These counts also size the server's settings below, so raising one raises the matching limit
// with it.
constexpr int kIdleClients = 1000;
constexpr int kTableClients = 100;
constexpr int kTablesEach = 10;

// VmRSS in KB (0 when unreadable).
long ResidentKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The match must be at position 0, and the 6 skips "VmRSS:"; atol then passes the blanks and
    // stops at the unit.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Connects `n` clients (each its own socket) to `path`; false when one is refused.
bool ConnectMany(jextest::ServerProcess &s, const std::string &path, int n,
                 std::vector<std::unique_ptr<jextest::WireClient>> *out)
{
    for (int i = 0; i < n; ++i) {
        // The client is stored before it is tested, so after a refusal the vector's size is the
        // ordinal of the refused one: 3 when the third fails.
        out->push_back(std::make_unique<jextest::WireClient>(s.UdpPort()));
        if (!out->back()->Ok() || !jextest::ConnectTo(*out->back(), path)) return false;
    }
    return true;
}

// Emptying the vector lets the next ConnectMany start at index 0, which the table loop's indexing
// relies on.
void Disconnect(std::vector<std::unique_ptr<jextest::WireClient>> *clients)
{
    for (auto &c : *clients) c->Disconnect();
    clients->clear();
}

} // namespace

bool PrintMemoryFigures(const std::string &binary)
{
    // Each client is a socket of this process.
    rlimit lim{};
    // The soft limit is only ever raised, and no further than the hard limit, which an
    // unprivileged process cannot exceed.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
        lim.rlim_cur = std::min<rlim_t>(4096, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    jextest::ServerProcess s;
    if (!binary.empty()) s.SetBinary(binary);
    s.SetDword("CONNECTIONS", kIdleClients + 100);
    // 100 * 10 + 100 = 1100, which leaves 100 spare beyond the tables opened below.
    s.SetDword("WORKAREAS", kTableClients * kTablesEach + 100);
    s.SetDword("DBFS", kTableClients * kTablesEach + 100);
    s.SetDword("TABLES", kTableClients * kTablesEach + 100);
    if (!s.Start()) {
        std::printf("memory: the server did not start\n%s\n", s.Stderr().c_str());
        return false;
    }
    const std::string data = s.Root() + "/mem";
    ::mkdir(data.c_str(), 0755);
    // Taken before any client connects, as the baseline for both later figures.
    const long idle = ResidentKb(s.Pid());
    std::vector<std::unique_ptr<jextest::WireClient>> clients;
    if (!ConnectMany(s, data, kIdleClients, &clients)) {
        std::printf("memory: connect %zu of %d refused\n", clients.size(), kIdleClients);
        return false;
    }
    const long connected = ResidentKb(s.Pid());
    Disconnect(&clients);

    if (!ConnectMany(s, data, kTableClients, &clients)) {
        std::printf("memory: connect refused\n");
        return false;
    }
    for (int i = 0; i < kTableClients; ++i) {
        for (int t = 0; t < kTablesEach; ++t) {
            // Client 3's table 7 is c3t7.dbf, so no two opens share a file.
            const std::string path = data + "/c" + std::to_string(i) + "t" + std::to_string(t) + ".dbf";
            jextest::Bytes b = jextest::NameTableHeader(0);
            b.push_back(0x1A);
            // The stream is a temporary, destroyed at the end of this statement; that flushes and
            // closes the file before the server opens it.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
            jextest::Reply r;
            std::uint16_t h = 0;
            if (!jextest::OpenShared(*clients[std::size_t(i)], path, 1, 1, &r, &h)) {
                std::printf("memory: open of table %d of client %d: status %u\n", t, i, r.status);
                return false;
            }
        }
    }
    // Must be read before the disconnect, while the tables are still open.
    const long tables = ResidentKb(s.Pid());
    Disconnect(&clients);
    s.Stop();
    // Both per-unit figures are growth since the start: 10000 KB growing to 30000 KB over 1000
    // clients prints 20.0 KB each. The figure per table includes the cost of the 100 connections
    // holding them.
    std::printf("\nserver resident size (VmRSS, CONNECTIONS %d): started %ld KB; %d idle clients %ld KB "
                "(%.1f KB each); %d clients with %d open tables each %ld KB (%.1f KB a table)\n",
                kIdleClients + 100, idle, kIdleClients, connected, double(connected - idle) / kIdleClients,
                kTableClients, kTablesEach, tables, double(tables - idle) / (kTableClients * kTablesEach));
    return true;
}

} // namespace jexbench
