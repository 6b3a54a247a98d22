// jex_bench: starts its own server on loopback, runs every registered case
// for a few rounds, each round next to a round of the bare ping-pong with the
// same number of clients, and prints one table; PostgreSQL's pgbench figures
// join it when a script to run them is given.
//
//   jex_bench [--rounds N] [--seconds S] [--filter TEXT] [--pgbench SCRIPT] [--jex BINARY]
//   jex_bench --soak [MINUTES] [--jex BINARY]
//
// --soak runs the soak case alone (bench/soak.cpp; 10 minutes by default).
// --jex (or JEX_BENCH_JEX) runs another jex binary, e.g. an older build, so
// that two builds can be measured alternately on the same load.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench.h"

using namespace jexbench;

namespace {

struct Options {
    int rounds = 5;
    double seconds = 0.4;       // per round
    long maxOps = 200000;       // per round, all clients together
    std::string filter;
    std::string pgbench;
    std::string jex;            // empty: the jex built beside the bench
    int clients = 0;            // only the cases with this many clients (0: all)
    bool cost = false;          // the server's CPU time and thread switches per trip
    bool memory = true;         // the resident-size figures (after the table, with all cases)
    double soak = 0;            // minutes of the soak case (0: the cases)
};

// The server's CPU time (ns) and context switches so far, over all its
// threads: counts that depend far less on the machine's load than rates.
struct ServerCost {
    double cpuNs = 0;
    double switches = 0;        // a thread gave up the processor (waits)
    double preempted = 0;       // it was taken from it (the machine's load)
};

ServerCost ReadServerCost(pid_t pid)
{
    ServerCost c;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(base.c_str());
    if (d == nullptr) return c;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string t = base + "/" + e->d_name;
        if (FILE *f = std::fopen((t + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) c.cpuNs += double(ns);
            std::fclose(f);
        }
        if (FILE *f = std::fopen((t + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned long long n = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1)
                    c.switches += double(n);
                else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    c.preempted += double(n);
            }
            std::fclose(f);
        }
    }
    ::closedir(d);
    return c;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// (max - min) / median, in percent.
double Spread(const std::vector<double> &v)
{
    double m = Median(v);
    if (v.empty() || m <= 0) return 0;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return 100.0 * (*hi - *lo) / m;
}

struct Row {
    std::string name;
    int clients = 1;
    std::string kind;
    std::vector<double> rates, p50, p99;
    double floorRate = 0;       // median of the ping-pong rounds run beside it
    std::string failure;
    ServerCost cost;            // summed over the counted rounds
    long trips = 0;
    long allTrips = 0;          // with the warm-up round
    double maxUs = 0;
    long slowTrips = 0;
};

void PrintRow(const Row &r)
{
    const double rate = Median(r.rates);
    const double usPerTrip = rate > 0 ? 1e6 * r.clients / rate : 0;
    char ratio[32] = "";
    if (r.floorRate > 0) std::snprintf(ratio, sizeof ratio, "%.2f", rate / r.floorRate);
    char pct[48] = "";
    if (!r.p50.empty()) std::snprintf(pct, sizeof pct, "%.0f / %.0f (%.1fx)", Median(r.p50), Median(r.p99),
                                     Median(r.p50) > 0 ? Median(r.p99) / Median(r.p50) : 0.0);
    if (!r.failure.empty()) {
        std::printf("| %-44s | %2d | %-4s | FAILED: %s\n", r.name.c_str(), r.clients, r.kind.c_str(), r.failure.c_str());
        return;
    }
    std::printf("| %-44s | %2d | %-4s | %10.0f | %5.1f%% | %7.1f | %6s | %-22s |\n", r.name.c_str(), r.clients,
                r.kind.c_str(), rate, Spread(r.rates), usPerTrip, ratio, pct);
}

void PrintHead()
{
    std::printf("| %-44s | %2s | %-4s | %10s | %6s | %7s | %6s | %-22s |\n", "case", "cl", "via", "trips/s", "spread",
                "us/trip", "/floor", "p50 / p99 us");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(4, '-').c_str(),
                std::string(6, '-').c_str(), std::string(12, '-').c_str(), std::string(8, '-').c_str(),
                std::string(9, '-').c_str(), std::string(8, '-').c_str(), std::string(24, '-').c_str());
}

// pgbench rounds: the script prints "pgbench <clients> <tps>" lines.
std::map<int, std::vector<double>> RunPgbench(const Options &o)
{
    std::map<int, std::vector<double>> out;
    std::string cmd = "bash '" + o.pgbench + "' " + std::to_string(o.rounds) + " 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        int clients = 0;
        double tps = 0;
        if (std::sscanf(line, "pgbench %d %lf", &clients, &tps) == 2)
            out[clients].push_back(tps);
        else
            std::fprintf(stderr, "pgbench: %s", line);
    }
    ::pclose(p);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--seconds") o.seconds = std::max(0.05, std::atof(next().c_str()));
        else if (a == "--filter") o.filter = next();
        else if (a == "--pgbench") o.pgbench = next();
        else if (a == "--jex") o.jex = next();
        else if (a == "--clients") o.clients = std::atoi(next().c_str());
        else if (a == "--cost") o.cost = true;
        else if (a == "--no-memory") o.memory = false;
        else if (a == "--soak") {
            o.soak = 10;
            if (i + 1 < argc && std::atof(argv[i + 1]) > 0) o.soak = std::atof(argv[++i]);
        }
        else {
            std::fprintf(stderr,
                         "usage: jex_bench [--rounds N] [--seconds S] [--filter TEXT] [--pgbench SCRIPT] [--jex BINARY]\n"
                         "                 [--clients N] [--cost] [--no-memory]\n"
                         "       jex_bench --soak [MINUTES] [--jex BINARY]\n");
            return 2;
        }
    }

    std::vector<CaseSpec> cases = Cases();
    std::stable_sort(cases.begin(), cases.end(), [](const CaseSpec &a, const CaseSpec &b) { return a.order < b.order; });

    if (o.jex.empty())
        if (const char *e = std::getenv("JEX_BENCH_JEX"); e != nullptr) o.jex = e;

    jextest::ServerProcess server;
    if (!o.jex.empty()) {
        // The server starts in a folder of its own: a relative name would miss.
        char *full = ::realpath(o.jex.c_str(), nullptr);
        if (full == nullptr) {
            std::fprintf(stderr, "no jex at %s\n", o.jex.c_str());
            return 2;
        }
        o.jex = full;
        std::free(full);
        server.SetBinary(o.jex);
    }
    if (o.soak > 0) return RunSoak(o.soak, o.jex);
    server.SetDword("CONNECTIONS", 64);
    if (!server.Start()) {
        std::fprintf(stderr, "jex did not start:\n%s\n", server.Stderr().c_str());
        return 1;
    }

    std::map<std::pair<int, int>, Row> floors; // (kind, clients) -> the ping-pong rounds
    std::vector<Row> rows;
    int caseNo = 0;
    for (const CaseSpec &c : cases) {
        if (!o.filter.empty() && c.name.find(o.filter) == std::string::npos) continue;
        if (o.clients > 0 && c.clients != o.clients) continue;
        Row row;
        row.name = c.name;
        row.clients = c.clients;
        row.kind = c.floor == Floor::Udp ? "udp" : "tcp";
        Env env;
        env.server = &server;
        env.data = server.Root() + "/case" + std::to_string(++caseNo);
        ::mkdir(env.data.c_str(), 0755);
        std::unique_ptr<CaseRun> run = c.make();
        std::fprintf(stderr, "running %s (%d)\n", c.name.c_str(), c.clients);
        if (!run->Prepare(env, c.clients)) {
            row.failure = run->Failure();
            rows.push_back(row);
            continue;
        }
        EchoPeer peer(c.floor, c.clients);
        std::vector<double> floorRates;
        // One round of each first, not counted: caches, buffers, threads.
        bool failed = false;
        row.allTrips += RunRound(c.clients, [&](int i) { return run->Op(i); }, o.seconds / 4, o.maxOps / 4, &failed).trips;
        for (int r = 0; r < o.rounds && !failed && peer.Ok(); ++r) {
            bool floorFailed = false;
            Sample f = RunRound(c.clients, [&](int i) { return peer.Op(i); }, o.seconds, o.maxOps, &floorFailed);
            if (!floorFailed) {
                floorRates.push_back(f.rate);
                Row &fl = floors[{int(c.floor), c.clients}];
                fl.rates.push_back(f.rate);
                fl.p50.push_back(f.p50Us);
                fl.p99.push_back(f.p99Us);
            }
            const ServerCost before = ReadServerCost(server.Pid());
            Sample s = RunRound(c.clients, [&](int i) { return run->Op(i); }, o.seconds, o.maxOps, &failed);
            if (failed) break;
            const ServerCost after = ReadServerCost(server.Pid());
            row.cost.cpuNs += after.cpuNs - before.cpuNs;
            row.cost.switches += after.switches - before.switches;
            row.cost.preempted += after.preempted - before.preempted;
            row.trips += s.trips;
            row.allTrips += s.trips;
            row.maxUs = std::max(row.maxUs, s.maxUs);
            row.slowTrips += s.slowTrips;
            row.rates.push_back(s.rate);
            row.p50.push_back(s.p50Us);
            row.p99.push_back(s.p99Us);
        }
        if (failed) row.failure = run->Failure().empty() ? "no answer" : run->Failure();
        row.floorRate = Median(floorRates);
        rows.push_back(row);
    }

    std::map<int, std::vector<double>> pg;
    if (!o.pgbench.empty()) pg = RunPgbench(o);

    std::printf("\nround trips per second, median of %d rounds of %.1f s (spread = (max - min) / median);\n"
                "/floor = the case against a bare ping-pong with as many clients, run beside each round\n\n",
                o.rounds, o.seconds);
    PrintHead();
    // The TCP floor is measured on its own while no case runs over TCP.
    if (!floors.count({int(Floor::Tcp), 1})) {
        EchoPeer tcp(Floor::Tcp, 1);
        Row &f = floors[{int(Floor::Tcp), 1}];
        for (int r = 0; r < o.rounds && tcp.Ok(); ++r) {
            Sample x = RunRound(1, [&](int i) { return tcp.Op(i); }, o.seconds, o.maxOps, nullptr);
            f.rates.push_back(x.rate);
            f.p50.push_back(x.p50Us);
            f.p99.push_back(x.p99Us);
        }
    }
    for (auto &[key, f] : floors) {
        f.name = "floor: bare ping-pong";
        f.kind = key.first == int(Floor::Udp) ? "udp" : "tcp";
        f.clients = key.second;
        PrintRow(f);
    }
    for (const auto &[clients, tps] : pg) {
        Row p;
        p.name = "pgbench -S -M prepared (PostgreSQL)";
        p.kind = "tcp";
        p.clients = clients;
        p.rates = tps;
        PrintRow(p);
    }
    for (const Row &r : rows) PrintRow(r);

    // The ratios the request path is held to.
    auto rateOf = [&](const std::string &name, int clients) {
        for (const Row &r : rows)
            if (r.name == name && r.clients == clients && r.failure.empty()) return Median(r.rates);
        return 0.0;
    };
    std::printf("\n");
    const double noop1 = rateOf("no-op request 62", 1), noop8 = rateOf("no-op request 62", 8);
    for (const auto &[clients, tps] : pg) {
        const double mine = clients == 1 ? noop1 : clients == 8 ? noop8 : 0;
        if (mine > 0 && Median(tps) > 0)
            std::printf("no-op, %d client(s), against pgbench -S -M prepared: %.2f\n", clients, mine / Median(tps));
    }
    // Keyed lookups against PostgreSQL's primary-key select (goals: 1.5 with
    // one client, 1.2 with eight).
    for (const char *n : {"seek 24, CDX tag, 10^5 keys", "seek 24, NTX order, 10^5 keys"}) {
        for (const auto &[clients, tps] : pg) {
            const double v = rateOf(n, clients);
            if (v > 0 && Median(tps) > 0)
                std::printf("%s, %d client(s), against pgbench -S -M prepared: %.2f (goal %.1f)\n", n, clients,
                            v / Median(tps), clients == 1 ? 1.5 : 1.2);
        }
    }
    if (noop1 > 0) {
        for (const char *n : {"read by number 19", "skip one 23", "append 76 + write-back 92"}) {
            const double v = rateOf(n, 1);
            if (v > 0) std::printf("%s against the no-op (per round trip): %.2f\n", n, v / noop1);
        }
    }
    if (o.cost) {
        std::printf("\nthe server per round trip (all its threads, over the counted rounds):\n");
        for (const Row &r : rows)
            if (r.failure.empty() && r.trips > 0)
                std::printf("%-44s %2d: %6.2f us CPU, %5.2f waits, %5.2f preemptions; slowest trip %.0f us, "
                            "%ld of %ld over 1 ms (%ld trips with the warm-up)\n",
                            r.name.c_str(), r.clients, r.cost.cpuNs / 1000.0 / double(r.trips),
                            r.cost.switches / double(r.trips), r.cost.preempted / double(r.trips), r.maxUs,
                            r.slowTrips, r.trips, r.allTrips);
    }
    bool anyFailed = false;
    for (const Row &r : rows) anyFailed = anyFailed || !r.failure.empty();
    server.Stop();
    // The resident sizes go with every case, or alone by their name ("--filter resident").
    const bool memory = o.memory && o.clients == 0 && std::string("resident size").find(o.filter) != std::string::npos;
    if (memory && !PrintMemoryFigures(o.jex)) anyFailed = true;
    return anyFailed ? 1 : 0;
}
