// Skips and seeks over 10^5 records in one run, three ways:
//   in process   the client engine's table object on the worker that serves
//                the request (a test library run through the test seam, so
//                this needs a test build of jex): a walk of skips with
//                read-ahead of 100 records and of 1, and go-tos to record
//                numbers in a random order;
//   remote UDP   the same requests from a client: request 67 asking for 100
//                records and for 1, request 19 for each go-to;
//   SQLite       the same table in a file database: a rowid-ordered SELECT
//                stepped to its end, and a prepared SELECT by rowid.
// Prints records per second and the ratios. Usage: jex_bench_client [records]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/server_process.h"
#include "support/wire_client.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The code of value v: "K" and nine digits.
std::string Code(std::uint32_t v)
{
    const std::string digits = std::to_string(v);
    return "K" + std::string(9 - std::min<std::size_t>(9, digits.size()), '0') + digits;
}

// One entry of the test library on the client: its out text.
std::string Entry(WireClient &c, const std::string &script)
{
    Reply r;
    if (!RunTestEntry(c, "kdl_tables", script, &r) || r.status != 0 || r.data.size() < 4) return "";
    return std::string(r.data.begin() + 4, r.data.end());
}

struct Rate {
    const char *pszWhat;
    double dEngine, dUdp, dSqlite;
};

} // namespace

int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 100000;
    ServerProcess srv;
    srv.SetEnv("JEX_TEST_MODULE", JEX_TEST_KDL);
    if (!srv.Start()) {
        std::fprintf(stderr, "jex did not start: %s\n", srv.Stderr().c_str());
        return 1;
    }
    const std::string dir = srv.Root() + "/data";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/bench.dbf";
    std::mt19937 g(77);
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t i = 0; i < n; ++i) values[i] = i;
    std::shuffle(values.begin(), values.end(), g);
    Bytes t = DbfImage(3, {{"CODE", 'C', 10, 0}});
    PutLe32(t, 4, n);
    for (std::uint32_t v : values) {
        t.push_back(' ');
        const std::string s = Code(v);
        t.insert(t.end(), s.begin(), s.end());
    }
    t.push_back(0x1A);
    tabletest::WriteBytes(path, t);
    std::vector<std::uint32_t> order(n);
    const std::uint32_t gotos = std::min<std::uint32_t>(n, 20000);

    WireClient c(srv.UdpPort());
    if (!ConnectTo(c, dir + "/bench_client.dbf")) return 1;
    std::vector<Rate> rates;

    // In process: one seam call runs the whole loop on the worker.
    auto engine = [&](const std::string &script) {
        const auto a = Clock::now();
        const std::string out = Entry(c, script);
        const auto b = Clock::now();
        if (out.find("walk 0 met=") == std::string::npos && out.find("gotos 0") == std::string::npos)
            std::fprintf(stderr, "engine: %s\n", out.substr(0, 200).c_str());
        return Seconds(a, b);
    };
    Entry(c, "new|open t " + path + " type=1");
    const double eWalk100 = engine("ra 100;walk 1 quiet");
    const double eWalk1 = engine("ra 1;walk 1 quiet");
    // The same record numbers the driver draws: seed 5, g() % n + 1.
    std::mt19937 draw(5);
    for (std::uint32_t i = 0; i < gotos; ++i) order[i] = draw() % n + 1;
    const double eGoto = engine("gotos 5 " + std::to_string(gotos) + " " + std::to_string(n));

    // Remote UDP on its own connection.
    WireClient u(srv.UdpPort());
    if (!ConnectTo(u, dir + "/bench_remote.dbf")) return 1;
    Reply r;
    std::uint16_t h = 0;
    if (!OpenShared(u, path, 2, 1, &r, &h)) return 1;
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
        if (seen != n) std::fprintf(stderr, "udp walk saw %u records\n", seen);
        return Seconds(a, Clock::now());
    };
    const double uWalk100 = udpWalk(100);
    const double uWalk1 = udpWalk(1);
    auto a = Clock::now();
    for (std::uint32_t i = 0; i < gotos; ++i) {
        Bytes q = RequestHeader(19, h);
        PutLe32(q, 3, order[i]);
        u.Request(q, {}, &r);
    }
    const double uGoto = Seconds(a, Clock::now());

    // SQLite.
    const std::string db = dir + "/bench.sqlite";
    sqlite3 *s = nullptr;
    sqlite3_open(db.c_str(), &s);
    sqlite3_exec(s, "CREATE TABLE t(id INTEGER PRIMARY KEY, code TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string code = Code(values[i]);
        sqlite3_bind_int(ins, 1, int(i + 1));
        sqlite3_bind_text(ins, 2, code.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *walk = nullptr, *seek = nullptr;
    sqlite3_prepare_v2(s, "SELECT id, code FROM t ORDER BY id", -1, &walk, nullptr);
    sqlite3_prepare_v2(s, "SELECT code FROM t WHERE id = ?", -1, &seek, nullptr);
    a = Clock::now();
    std::uint32_t rows = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) rows += sqlite3_column_bytes(walk, 1) ? 1 : 0;
    const double sWalk = Seconds(a, Clock::now());
    a = Clock::now();
    for (std::uint32_t i = 0; i < gotos; ++i) {
        sqlite3_bind_int(seek, 1, int(order[i]));
        sqlite3_step(seek);
        sqlite3_reset(seek);
    }
    const double sGoto = Seconds(a, Clock::now());
    sqlite3_finalize(walk);
    sqlite3_finalize(seek);
    sqlite3_close(s);
    if (rows != n) std::fprintf(stderr, "sqlite walk saw %u rows\n", rows);

    rates.push_back({"skips, read-ahead 100", n / eWalk100, n / uWalk100, n / sWalk});
    rates.push_back({"skips, read-ahead 1", n / eWalk1, n / uWalk1, n / sWalk});
    rates.push_back({"go-tos by number", gotos / eGoto, gotos / uGoto, gotos / sGoto});
    std::printf("%u records, %u go-tos (records per second)\n", n, gotos);
    std::printf("%-24s %14s %14s %14s %10s %10s\n", "", "in process", "remote UDP", "SQLite", "eng/UDP",
                "eng/SQLite");
    for (const Rate &x : rates)
        std::printf("%-24s %14.0f %14.0f %14.0f %10.2f %10.2f\n", x.pszWhat, x.dEngine, x.dUdp, x.dSqlite,
                    x.dEngine / x.dUdp, x.dEngine / x.dSqlite);
    u.Request(RequestHeader(3, h), {}, &r);
    Entry(c, "end|");
    u.Disconnect();
    c.Disconnect();
    srv.Stop();
    return 0;
}
