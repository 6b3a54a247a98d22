// The in-process client engine through the exported API beside SQLite's C
// API, on the NAME C(10) table of 10^5 records (bench_keys.h) in one run:
//   in process   a bench library (kdl/bench_kdl.cpp) run through the test
//                seam on the worker serving the request, so this needs a jex
//                built with the seam (make bench builds one in build/bench):
//                skips in natural order with 100 and 1 records read ahead,
//                go-tos to record numbers in a random order, and per order
//                (a CDX tag and an NTX file on NAME, locking mode 1) a skip
//                from top to end and a hard seek of every key in a random
//                order; every record's number and NAME are read and checked;
//   remote UDP   the natural-order rows as a client does them: request 67
//                asking for 100 records and for 1, request 19 for each go-to,
//                and per order (each index file opened with request 8) the
//                seeks (request 24, the keys in the same order) and a walk
//                from the top (request 21) to the end by skips of one record
//                (request 23 with the current record's key), its record
//                numbers checked against SQLite's order by name; that walk
//                is the remote figure of each of the order's skip rows;
//   SQLite       the same rows in a file database, all inside one read
//                transaction: a rowid-ordered SELECT stepped to its end, a
//                prepared SELECT by rowid, a SELECT stepped through an index on
//                name, and a prepared SELECT by name; rowid and name read and
//                checked.
// Every row is 7 rounds (JEX_BENCH_ROUNDS), each one run of ours and SQLite's right after it. Prints
// each side's median records per second and the median of the rounds' ratios, by elapsed and by thread
// processor time. Usage: jex_bench_client [records [row]];
// JEX_BENCH_JEX runs another jex built with the seam (an older build);
// JEX_BENCH_RATES also prints each side's rate by processor time to stderr.
// Both sides run on one processor (the last this process may use; JEX_BENCH_CPU=N picks another, =none
// leaves the choice to the system): on a shared host each processor swings apart, so two sides on two
// processors gave row ratios of 0.67 and 1.25 in two runs of the same build.
#include <sched.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/client_engine/kdl/bench_keys.h"
#include "e2e/name_orders.h"
#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"

using namespace jextest;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Records per second by the elapsed time and by the processor time of the
// thread that did the work (the machine is shared: the elapsed time also
// counts other programs, the processor time far less).
struct Speed {
    double wall = 0, cpu = 0;
};

double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A row: each side's median rate over the rounds, and the median of the
// rounds' own ratios (ours over the SQLite run right after it).
struct Rate {
    std::string what;
    Speed stEngine;
    double dUdp = 0;
    Speed stSqlite;
    Speed stRatio;
};

bool gFailed = false;

void Failure(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    gFailed = true;
}

// One run of the bench library's entry: records per second, 0 on failure.
Speed EngineOnce(WireClient &c, const std::string &argument, std::uint32_t want)
{
    Reply r;
    if (!RunTestEntry(c, "bench_order", argument, &r) || r.status != 0 || r.data.size() < 4) {
        Failure("engine", argument + ": status " + std::to_string(r.status));
        return {};
    }
    const std::string out(r.data.begin() + 4, r.data.end());
    double seconds = 0, cpu = 0;
    unsigned count = 0;
    if (std::sscanf(out.c_str(), "ok %lf %u %lf", &seconds, &count, &cpu) != 3 || count != want || seconds <= 0 ||
        cpu <= 0) {
        Failure("engine", argument + ": " + out);
        return {};
    }
    return {count / seconds, count / cpu};
}

// Rounds of each row: one run of ours, then one of SQLite's, so both sides
// sample the same moments of a shared machine; JEX_BENCH_ROUNDS overrides.
int Rounds()
{
    const char *e = std::getenv("JEX_BENCH_ROUNDS");
    const int n = e ? std::atoi(e) : 0;
    return n > 0 && n < 100 ? n : 7;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// SQLite: one statement stepped per probe (or once to its end), rowid and
// name checked against the table's records.
class Sqlite {
public:
    Sqlite(const std::string &path, std::uint32_t n) : n_(n)
    {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
        char key[16];
        for (std::uint32_t i = 1; i <= n; ++i) {
            benchkeys::Key(i, key);
            sqlite3_bind_int(ins, 1, int(i));
            sqlite3_bind_text(ins, 2, key, 10, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db_, "CREATE INDEX t_name ON t(name); COMMIT; BEGIN", nullptr, nullptr, nullptr);
    }
    ~Sqlite()
    {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    // Steps `sql` to its end; records per second.
    Speed WalkOnce(const char *sql, bool byName)
    {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        const double c0 = ThreadCpu();
        const auto a = Clock::now();
        std::uint32_t rows = 0, bad = 0;
        std::string last;
        char key[16];
        while (sqlite3_step(s) == SQLITE_ROW) {
            const std::uint32_t id = std::uint32_t(sqlite3_column_int(s, 0));
            const char *name = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
            benchkeys::Key(id, key);
            if (!name || std::memcmp(name, key, 10) != 0 || (!byName && id != rows + 1) ||
                (byName && last.compare(0, 10, name, 10) > 0))
                ++bad;
            if (byName) last.assign(name ? name : "", 10);
            ++rows;
        }
        const double seconds = Seconds(a, Clock::now()), cpu = ThreadCpu() - c0;
        sqlite3_finalize(s);
        if (rows != n_ || bad) Failure("sqlite walk", std::to_string(rows) + " rows, " + std::to_string(bad) + " wrong");
        return {rows / seconds, rows / cpu};
    }
    // One prepared SELECT per probe, bound by rowid or by name.
    Speed ProbeOnce(const char *sql, bool byName, const std::vector<std::uint32_t> &probes)
    {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        char key[16];
        std::uint32_t bad = 0;
        const double c0 = ThreadCpu();
        const auto a = Clock::now();
        for (std::uint32_t rec : probes) {
            benchkeys::Key(rec, key);
            if (byName) sqlite3_bind_text(s, 1, key, 10, SQLITE_STATIC);
            else sqlite3_bind_int(s, 1, int(rec));
            if (sqlite3_step(s) != SQLITE_ROW || std::uint32_t(sqlite3_column_int(s, 0)) != rec ||
                std::memcmp(sqlite3_column_text(s, 1), key, 10) != 0)
                ++bad;
            sqlite3_reset(s);
        }
        const double seconds = Seconds(a, Clock::now()), cpu = ThreadCpu() - c0;
        sqlite3_finalize(s);
        if (bad) Failure("sqlite probes", std::to_string(bad) + " wrong");
        return {probes.size() / seconds, probes.size() / cpu};
    }
    // The ids `sql` yields, in its order.
    std::vector<std::uint32_t> Ids(const char *sql)
    {
        std::vector<std::uint32_t> ids;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        while (sqlite3_step(s) == SQLITE_ROW) ids.push_back(std::uint32_t(sqlite3_column_int(s, 0)));
        sqlite3_finalize(s);
        return ids;
    }

private:
    sqlite3 *db_ = nullptr;
    std::uint32_t n_;
};

} // namespace

// Pins this process (and so the server it starts) to one processor; -1 when left to the system.
int PinToOneProcessor()
{
    const char *e = std::getenv("JEX_BENCH_CPU");
    if (e != nullptr && std::strcmp(e, "none") == 0) return -1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    int cpu = -1;
    if (e != nullptr && *e != 0) {
        cpu = std::atoi(e);
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) return -1;
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &allowed)) cpu = i;
    }
    if (cpu < 0) return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

int main(int argc, char **argv)
{
    const int cpu = PinToOneProcessor();
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const std::string filter = argc > 2 ? argv[2] : "";   // only the rows whose name holds it
    ServerProcess srv;
    if (const char *e = std::getenv("JEX_BENCH_JEX"); e != nullptr) srv.SetBinary(e);
    srv.SetEnv("JEX_TEST_MODULE", JEX_BENCH_KDL);
    if (!srv.Start()) {
        std::fprintf(stderr, "jex did not start: %s\n", srv.Stderr().c_str());
        return 1;
    }
    const std::string dir = srv.Root() + "/data";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/names.dbf";
    if (!jextest::WriteNameTable(path, n)) return 1;
    const std::vector<std::uint32_t> order = benchkeys::Order(n);
    const std::uint32_t gotos = std::min<std::uint32_t>(n, 20000);
    const std::vector<std::uint32_t> gotoOrder(order.begin(), order.begin() + gotos);

    // SQLite's database, and from it the records in key order that the
    // remote walks through the orders must visit.
    std::optional<Sqlite> lite(std::in_place, dir + "/bench.sqlite", n);
    const std::vector<std::uint32_t> byName = lite->Ids("SELECT id FROM t INDEXED BY t_name ORDER BY name, id");
    if (byName.size() != n) Failure("sqlite order", std::to_string(byName.size()) + " rows");

    // The orders, built by the server; then the remote client's rows.
    WireClient u(srv.UdpPort());
    if (!ConnectTo(u, dir + "/bench_remote.dbf")) return 1;
    Reply r;
    std::uint16_t h = 0;
    if (!OpenShared(u, path, 1, 1, &r, &h)) return 1;
    for (std::uint8_t kind : {std::uint8_t(3), std::uint8_t(1)}) {
        const std::string why = jextest::BuildNameOrder(u, h, kind, dir + (kind == 1 ? "/names.ntx" : "/names.cdx"));
        if (!why.empty()) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    auto udpWalk = [&](std::uint16_t per) {
        const auto a = Clock::now();
        std::uint32_t cur = 0, seen = 0;
        for (;;) {
            Bytes q = RequestHeader(67, h);
            PutLe16(q, 3, 0xFFFF);
            PutLe16(q, 5, 0xFFFF);
            PutLe32(q, 8, 1);
            PutLe32(q, 12, cur);
            Bytes d(4, 0);
            PutLe16(d, 0, per);
            if (!u.Request(q, d, &r) || r.status != 0) break;
            const std::uint16_t got = GetLe16(r.header, 8);
            if (!got) break;
            seen += got;
            cur = GetLe32(r.data, std::size_t(got - 1) * 15);
        }
        if (seen != n) Failure("udp walk", std::to_string(seen) + " records");
        return n / Seconds(a, Clock::now());
    };
    auto wanted = [&](const char *what) { return std::string(what).find(filter) != std::string::npos; };
    const double uWalk100 = wanted("skips, read-ahead 100") ? udpWalk(100) : 0;
    const double uWalk1 = wanted("skips, read-ahead 1") ? udpWalk(1) : 0;
    auto a = Clock::now();
    std::uint32_t bad = 0;
    for (std::uint32_t rec : gotoOrder) {
        if (!wanted("go-tos by number")) break;
        Bytes q = RequestHeader(19, h);
        PutLe32(q, 3, rec);
        char key[16];
        benchkeys::Key(rec, key);
        if (!u.Request(q, {}, &r) || r.status != 0 || r.data.size() != 11 || std::memcmp(&r.data[1], key, 10) != 0)
            ++bad;
    }
    const double uGoto = gotos / Seconds(a, Clock::now());
    if (bad) Failure("udp go-tos", std::to_string(bad) + " wrong");
    // A hard seek of every key in the same random order through each index
    // file opened on the client's work area (request 8, then request 24).
    auto udpIndexOpen = [&](std::uint8_t kind, const char *file, std::uint16_t *slot) {
        const std::string name = dir + "/" + file;
        Bytes q = RequestHeader(8, h);
        PutLe16(q, 3, 1);
        q[7] = kind;
        Bytes nameBytes(name.begin(), name.end());
        nameBytes.push_back(0);
        if (!u.Request(q, nameBytes, &r) || r.status != 0 || r.header.size() < 6) {
            Failure("udp index open", std::to_string(r.status));
            return false;
        }
        *slot = GetLe16(r.header, 4);
        return true;
    };
    auto udpIndexClose = [&](std::uint16_t slot) {
        Bytes c = RequestHeader(9, h);
        PutLe16(c, 3, slot);
        u.Request(c, {}, &r);
    };
    auto udpSeeks = [&](std::uint8_t kind, const char *file) {
        std::uint16_t slot = 0;
        if (!udpIndexOpen(kind, file, &slot)) return 0.0;
        std::uint32_t wrong = 0;
        const auto t0 = Clock::now();
        for (std::uint32_t rec : order) {
            char key[16];
            benchkeys::Key(rec, key);
            Bytes s = RequestHeader(24, h);
            PutLe16(s, 3, slot);
            PutLe16(s, 5, kind == 1 ? 0xFFFF : 0);
            s[7] = ' ';
            PutLe16(s, 10, 10);
            s[12] = 1;
            if (!u.Request(s, Bytes(key, key + 10), &r) || r.status != 0 || r.header.size() < 12 ||
                GetLe32(r.header, 8) != rec || r.data.size() < 11 || std::memcmp(&r.data[1], key, 10) != 0)
                ++wrong;
        }
        const double rate = n / Seconds(t0, Clock::now());
        if (wrong) Failure("udp seeks", std::to_string(wrong) + " wrong");
        udpIndexClose(slot);
        return rate;
    };
    // The walk a remote client makes through an order: its top (request 21),
    // then one record per request (23), each sending the key of the record
    // it stands on; every record number must be the next of SQLite's order
    // by name, and every image that record's.
    auto udpIndexSkips = [&](std::uint8_t kind, const char *file) {
        std::uint16_t slot = 0;
        if (!udpIndexOpen(kind, file, &slot)) return 0.0;
        const std::uint16_t tag = kind == 1 ? 0xFFFF : 0;
        std::uint32_t seen = 0, wrong = 0;
        char key[16];
        auto check = [&](std::uint32_t rec) {
            benchkeys::Key(rec, key);
            if (seen >= byName.size() || byName[seen] != rec || r.data.size() < 11 ||
                std::memcmp(&r.data[1], key, 10) != 0)
                ++wrong;
            ++seen;
        };
        const auto t0 = Clock::now();
        Bytes top = RequestHeader(21, h);
        PutLe16(top, 3, slot);
        top[5] = 1;
        PutLe16(top, 6, tag);
        top[8] = ' ';
        std::uint32_t cur = 0;
        if (u.Request(top, {}, &r) && r.status == 0 && r.header.size() >= 8) cur = GetLe32(r.header, 4);
        if (cur != 0) check(cur);
        while (cur != 0) {
            Bytes q = RequestHeader(23, h);
            PutLe16(q, 3, slot);
            PutLe16(q, 5, tag);
            q[7] = ' ';
            PutLe32(q, 8, 1);
            PutLe32(q, 12, cur);
            if (!u.Request(q, Bytes(key, key + 10), &r) || r.status != 0 || r.header.size() < 12) {
                Failure("udp index skip", "status " + std::to_string(r.status) + " after record " + std::to_string(cur));
                break;
            }
            if (GetLe16(r.header, 6) != 0) break;   // EOF
            cur = GetLe32(r.header, 8);
            check(cur);
        }
        const double rate = seen / Seconds(t0, Clock::now());
        if (seen != n || wrong)
            Failure("udp index skips", std::to_string(seen) + " records, " + std::to_string(wrong) + " wrong");
        udpIndexClose(slot);
        return rate;
    };
    const double uSeekCdx = wanted("CDX tag: seeks") ? udpSeeks(3, "names.cdx") : 0;
    const double uSeekNtx = wanted("NTX order: seeks") ? udpSeeks(1, "names.ntx") : 0;
    const double uSkipCdx = wanted("CDX tag: skips, ra 100") || wanted("CDX tag: skips, ra 10")
                                ? udpIndexSkips(3, "names.cdx")
                                : 0;
    const double uSkipNtx = wanted("NTX order: skips, ra 100") ? udpIndexSkips(1, "names.ntx") : 0;
    u.Request(RequestHeader(3, h), {}, &r);
    u.Disconnect();

    // In process: one seam call runs each loop on the worker.
    WireClient c(srv.UdpPort());
    if (!ConnectTo(c, dir + "/bench_client.dbf")) return 1;
    const std::string ns = std::to_string(n);
    auto arg = [&](const std::string &op, int type, const std::string &index, const std::string &tag) {
        return op + "|" + dir + "/bench_client.dbf|" + path + "|" + std::to_string(type) + "|" +
               (index.empty() ? index : dir + "/" + index) + "|" + tag + "|" + ns;
    };
    // Each run of ours is followed at once by SQLite's: the machine is
    // shared, and a ratio of two runs seconds apart measures the load. One
    // untimed run of each side first (our first call opens the table).
    std::vector<Rate> rates;
    const int rounds = Rounds();
    {
        Sqlite &s = *lite;
        auto walk = [&] { return s.WalkOnce("SELECT id, name FROM t ORDER BY id", false); };
        auto gotoRow = [&] { return s.ProbeOnce("SELECT id, name FROM t WHERE id = ?", false, gotoOrder); };
        auto indexWalk = [&] { return s.WalkOnce("SELECT id, name FROM t INDEXED BY t_name ORDER BY name", true); };
        auto seek = [&] { return s.ProbeOnce("SELECT id, name FROM t WHERE name = ?", true, order); };
        auto row = [&](const char *what, const std::string &argument, std::uint32_t want, double udp, auto &&theirs) {
            if (!wanted(what)) return;
            EngineOnce(c, argument, want);
            theirs();
            std::vector<double> ew, ec, sw, sc, rw, rc;
            for (int i = 0; i < rounds && !gFailed; ++i) {
                const Speed ours = EngineOnce(c, argument, want), other = theirs();
                if (ours.cpu <= 0 || other.cpu <= 0) break;
                ew.push_back(ours.wall), ec.push_back(ours.cpu), sw.push_back(other.wall), sc.push_back(other.cpu);
                rw.push_back(ours.wall / other.wall), rc.push_back(ours.cpu / other.cpu);
            }
            rates.push_back({what, {Median(ew), Median(ec)}, udp, {Median(sw), Median(sc)}, {Median(rw), Median(rc)}});
        };
        row("skips, read-ahead 100", arg("skip100", 2, "", ""), n, uWalk100, walk);
        row("skips, read-ahead 1", arg("skip1", 2, "", ""), n, uWalk1, walk);
        row("go-tos by number", arg("goto", 2, "", ""), gotos, uGoto, gotoRow);
        row("CDX tag: skips, ra 100", arg("skip100", 2, "", "NAME"), n, uSkipCdx, indexWalk);
        row("CDX tag: skips, ra 10", arg("skip10", 2, "", "NAME"), n, uSkipCdx, indexWalk);
        row("CDX tag: seeks", arg("seek", 2, "", "NAME"), n, uSeekCdx, seek);
        row("NTX order: skips, ra 100", arg("skip100", 1, "names.ntx", "NAMES"), n, uSkipNtx, indexWalk);
        row("NTX order: seeks", arg("seek", 1, "names.ntx", "NAMES"), n, uSeekNtx, seek);
    }
    lite.reset();
    RunTestEntry(c, "bench_order", "end", &r);
    c.Disconnect();
    srv.Stop();

    std::printf("%u records, %u go-tos (records per second, medians of %d rounds; in process through the exports;\n"
                "the ratios are the medians of each round's own ratio; %s)\n",
                n, gotos, rounds,
                cpu >= 0 ? ("the server and SQLite on processor " + std::to_string(cpu)).c_str()
                         : "processors chosen by the system");
    std::printf("%-26s %12s %12s %12s %9s %11s %11s\n", "", "in process", "remote UDP", "SQLite", "eng/UDP", "eng/SQLite",
                "by CPU time");
    for (const Rate &x : rates) {
        char udp[16] = "-", ratio[16] = "-";
        if (x.dUdp > 0) {
            std::snprintf(udp, sizeof udp, "%.0f", x.dUdp);
            std::snprintf(ratio, sizeof ratio, "%.2f", x.stEngine.wall / x.dUdp);
        }
        std::printf("%-26s %12.0f %12s %12.0f %9s %11.2f %11.2f\n", x.what.c_str(), x.stEngine.wall, udp,
                    x.stSqlite.wall, ratio, x.stRatio.wall, x.stRatio.cpu);
    }
    // JEX_BENCH_RATES: each side's own rate by processor time too, to compare
    // two engine builds run one after the other without SQLite's swings.
    if (std::getenv("JEX_BENCH_RATES"))
        for (const Rate &x : rates)
            std::fprintf(stderr, "cpu-rates %-26s engine %12.0f sqlite %12.0f\n", x.what.c_str(), x.stEngine.cpu,
                         x.stSqlite.cpu);
    std::printf("remote UDP in the index-order skip rows: one record per request (skip one), the same walk in each\n");
    std::printf("goals: seeks at least 1.00 of SQLite's, index-order skips at least 1.00 of SQLite's stepping\n"
                "(by CPU time: the same ratio from each side's own thread time, which other programs on the machine\n"
                " disturb far less than the elapsed time)\n");
    return gFailed ? 1 : 0;
}
