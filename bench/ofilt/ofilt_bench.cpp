// Optimized filters over 10^6 records in one run: a DBF with a 6-byte code
// column (values C00000..C99999 at random), a CDX tag on it built by a
// running server (request 79 over UDP), and the filter CODE = 'C01'
// (a prefix: 1% of the records) walked to its last record with request 67
// (100 records per reply):
//   optimized    request 65 on the work area that has the tag open: the
//                bitmap comes from one key range, navigation reads only
//                the records whose bit is set;
//   unoptimized  the same text on a second connection without the tag:
//                level none, every record read and tested by the residual;
//   SQLite       SELECT over an indexed column with the same range, and
//                the same SELECT with NOT INDEXED, in a file database.
// Prints the time to the last matching record, matching records visited per
// second, and the ratios; and what the optimized walk is made of: request 65
// alone, and the round trip of requests with little server work (request 19,
// and request 67 for as many records from one run of the file), so that the
// server's own time per matching record shows as the rest. Both clients
// take a reply's later fragments without sleeping between them (a yield
// before each wait), so that a reply of several fragments does not hand the
// processor back and forth once per fragment.
// Usage: jex_bench_ofilt [records] [records per request, 100] [another jex
// binary: the rounds alternate between the two, each measured under one load]
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr const char *kFilter = "CODE = 'C01'";
// Records asked for by each request 67 (the second argument).
std::uint16_t gusPerRequest = 100;
constexpr std::uint32_t kRecordLength = 7;

std::vector<std::string> MakeCodes(std::uint32_t n)
{
    std::mt19937 g(4242);
    std::vector<std::string> v(n);
    char b[16];
    for (std::string &s : v) {
        std::snprintf(b, sizeof b, "C%05u", unsigned(g() % 100000u));
        s = b;
    }
    return v;
}

std::uint32_t Matching(const std::vector<std::string> &codes)
{
    std::uint32_t m = 0;
    for (const std::string &s : codes) m += s.compare(0, 3, "C01") == 0;
    return m;
}

void WriteDbf(const std::string &path, const std::vector<std::string> &codes)
{
    Bytes t = DbfImage(3, {{"CODE", 'C', 6, 0}});
    PutLe32(t, 4, std::uint32_t(codes.size()));
    t.reserve(t.size() + codes.size() * kRecordLength + 1);
    for (const std::string &s : codes) {
        t.push_back(' ');
        t.insert(t.end(), s.begin(), s.end());
    }
    t.push_back(0x1A);
    tabletest::WriteBytes(path, t);
}

struct Sqlite {
    double indexed = -1, scan = -1;
    std::uint32_t rows = 0;
};

double SqliteSelect(sqlite3 *db, const char *sql, std::uint32_t *pulRows)
{
    const auto a = Clock::now();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
    std::uint32_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) n += sqlite3_column_int64(st, 0) > 0;
    sqlite3_finalize(st);
    const auto b = Clock::now();
    *pulRows = n;
    return Seconds(a, b);
}

Sqlite RunSqlite(const std::string &path, const std::vector<std::string> &codes)
{
    Sqlite out;
    std::remove(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(code TEXT);", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &st, nullptr);
    for (const std::string &s : codes) {
        sqlite3_bind_text(st, 1, s.c_str(), 6, SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT; CREATE INDEX i ON t(code);", nullptr, nullptr, nullptr);
    std::uint32_t n = 0;
    // Warm the page cache once, then time each form.
    SqliteSelect(db, "SELECT rowid FROM t NOT INDEXED WHERE code >= 'C01' AND code < 'C02'", &n);
    out.indexed = SqliteSelect(db, "SELECT rowid FROM t WHERE code >= 'C01' AND code < 'C02'", &out.rows);
    out.scan = SqliteSelect(db, "SELECT rowid FROM t NOT INDEXED WHERE code >= 'C01' AND code < 'C02'", &n);
    sqlite3_close(db);
    std::remove(path.c_str());
    return out;
}

Bytes Text(const std::string &s)
{
    Bytes d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

// Request 7 for a new CDX, then request 79 for the tag CODE; the slot.
int BuildTag(WireClient &c, std::uint16_t h, const std::string &path)
{
    Bytes rq = RequestHeader(7, h);
    rq[3] = 3;
    Reply r;
    if (!c.Request(rq, Text(path), &r) || r.status != 0 || r.header.size() < 6) return -1;
    const std::uint16_t slot = GetLe16(r.header, 4);
    Bytes bh = RequestHeader(79, h);
    bh[3] = 3;
    PutLe16(bh, 4, slot);
    PutLe16(bh, 6, 0);
    PutLe16(bh, 12, 0xFFFF);
    PutLe16(bh, 14, 0xFFFF);
    bh[17] = ' ';
    Bytes bd(146, 0);
    std::memcpy(bd.data(), "CODE", 4);
    PutLe16(bd, 129, 6);
    const std::string key = "CODE";
    bd.insert(bd.end(), key.begin(), key.end());
    bd.push_back(0);
    RequestOptions o;
    o.stepTimeoutMs = 1000;
    o.totalTimeoutMs = 900000;
    if (!c.Request(bh, bd, &r, o) || r.status != 0) {
        std::fprintf(stderr, "tag build: status %u\n", r.status);
        return -1;
    }
    return slot;
}

struct Walked {
    double seconds = -1;
    double build = -1;   // request 65 alone
    std::uint32_t records = 0;
    std::uint32_t requests = 0;   // requests 67 sent
    std::uint8_t level = 0;
};

// Request 65 (set the table filter, residual left to navigation), top, then
// request 67 forward until the end: the time to the last matching record.
Walked FilterAndWalk(WireClient &c, std::uint16_t h)
{
    Walked w;
    RequestOptions o;
    o.stepTimeoutMs = 1000;
    o.totalTimeoutMs = 600000;
    const auto a = Clock::now();
    Bytes fh = RequestHeader(65, h);
    PutLe16(fh, 3, 3);
    fh[9] = 1;
    Reply r;
    if (!c.Request(fh, Text(kFilter), &r, o) || r.status != 0 || r.header.size() < 9) {
        std::fprintf(stderr, "filter: status %u\n", r.status);
        return w;
    }
    w.level = r.header[4];
    w.build = Seconds(a, Clock::now());
    Bytes th = RequestHeader(21, h);
    PutLe16(th, 3, 0xFFFF);
    th[5] = 1;
    PutLe16(th, 6, 0xFFFF);
    th[8] = ' ';
    if (!c.Request(th, {}, &r, o) || r.status != 0 || r.header.size() < 8) return w;
    std::uint32_t cur = GetLe32(r.header, 4);
    std::uint32_t n = cur ? 1 : 0;
    while (cur) {
        const SkipRunRequest sh = SkipRun(h, cur, 1, gusPerRequest);
        ++w.requests;
        if (!c.Request(sh.header, sh.data, &r, o) || r.status != 0 || r.header.size() < 10) return w;
        const std::uint16_t got = GetLe16(r.header, 8);
        if (got == 0 || r.data.size() < std::size_t(got) * (kRecordLength + 4)) break;
        cur = GetLe32(r.data, std::size_t(got - 1) * (kRecordLength + 4));
        n += got;
        if (GetLe16(r.header, 4) != 0) break;
    }
    w.seconds = Seconds(a, Clock::now());
    w.records = n;
    // Cleared (set command 14) so the next round builds afresh.
    Bytes ch = RequestHeader(38, h);
    ch[3] = 14;
    c.Request(ch, {}, &r);
    return w;
}

// What a request costs with little server work, as many times as the
// optimized walk sends requests 67, on the connection without a filter:
// request 19 (go to record 1: one small reply), and request 67 for as many
// records per request from record 1 (the same reply size as the walk's, its
// records one run of the file). Seconds per request.
struct Trips {
    double goTo = -1, skip = -1;
};

Trips RoundTrips(WireClient &c, std::uint16_t h, std::uint32_t requests)
{
    Trips t;
    if (!requests) return t;
    Bytes g = RequestHeader(19, h);
    PutLe32(g, 3, 1);
    Reply r;
    auto a = Clock::now();
    for (std::uint32_t i = 0; i < requests; ++i)
        if (!c.Request(g, {}, &r) || r.status != 0) return t;
    t.goTo = Seconds(a, Clock::now()) / requests;
    const SkipRunRequest sh = SkipRun(h, 1, 1, gusPerRequest);
    a = Clock::now();
    for (std::uint32_t i = 0; i < requests; ++i)
        if (!c.Request(sh.header, sh.data, &r) || r.status != 0 || r.header.size() < 10 || GetLe16(r.header, 8) == 0) return t;
    t.skip = Seconds(a, Clock::now()) / requests;
    return t;
}

void PrintRow(const char *label, double seconds, std::uint32_t records, double optimized)
{
    std::printf("%-26s %10.4f %12.0f %10.2f\n", label, seconds, seconds > 0 ? records / seconds : 0.0,
                seconds > 0 && optimized > 0 ? seconds / optimized : -1.0);
}

double Best(const std::vector<double> &v)
{
    double b = -1;
    for (double x : v)
        if (x > 0 && (b < 0 || x < b)) b = x;
    return b;
}

// One server with the table and its tag: the best of the rounds of each form.
struct Server {
    Server(const char *n, std::string bin) : name(n), binary(std::move(bin)) {}
    const char *name;
    std::string binary;   // empty: the jex built with the bench
    ServerProcess srv;
    std::unique_ptr<WireClient> a, b;
    std::uint16_t ha = 0, hb = 0;
    std::vector<double> opt, unopt, optBuild, goTo, skip;
    Walked wo, wu;
};

bool StartServer(Server &s, const std::vector<std::string> &codes)
{
    if (!s.binary.empty()) s.srv.SetBinary(s.binary);
    if (!s.srv.Start()) {
        std::fprintf(stderr, "server %s did not start: %s\n", s.name, s.srv.Stderr().c_str());
        return false;
    }
    const std::string data = s.srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    WriteDbf(data + "/t.dbf", codes);
    s.a = std::make_unique<WireClient>(s.srv.UdpPort());
    s.b = std::make_unique<WireClient>(s.srv.UdpPort());
    // Both connections wait alike: a reply's later fragments are taken
    // without a hand-over per fragment (see SetYieldBeforeWait).
    s.a->SetYieldBeforeWait(true);
    s.b->SetYieldBeforeWait(true);
    ConnectOptions co;
    co.path = data + "/client.dbf";
    ConnectReply cr;
    Reply r;
    if (!s.a->Connect(co, &cr) || cr.status != 0 || !OpenShared(*s.a, data + "/t.dbf", 2, 1, &r, &s.ha) ||
        !s.b->Connect(co, &cr) || cr.status != 0 || !OpenShared(*s.b, data + "/t.dbf", 2, 1, &r, &s.hb)) {
        std::fprintf(stderr, "connect/open failed (%s)\n", s.name);
        return false;
    }
    return BuildTag(*s.a, s.ha, data + "/code.cdx") >= 0;
}

void Round(Server &s)
{
    s.wo = FilterAndWalk(*s.a, s.ha);
    s.wu = FilterAndWalk(*s.b, s.hb);
    s.opt.push_back(s.wo.seconds);
    s.unopt.push_back(s.wu.seconds);
    s.optBuild.push_back(s.wo.build);
    const Trips t = RoundTrips(*s.b, s.hb, s.wo.requests);
    s.goTo.push_back(t.goTo);
    s.skip.push_back(t.skip);
}

} // namespace

// Usage: jex_bench_ofilt [records] [records per request] [another jex]: with
// a third argument the rounds alternate between the jex built with the bench
// and that binary (an older build), so both are measured under one load.
int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    if (argc > 2) gusPerRequest = std::uint16_t(std::max(1ul, std::min(65535ul, std::strtoul(argv[2], nullptr, 10))));
    tabletest::TempDir dir;
    const std::vector<std::string> codes = MakeCodes(n);
    const std::uint32_t matching = Matching(codes);
    const Sqlite sq = RunSqlite(dir.File("t.sqlite"), codes);

    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<Server>("this jex", std::string()));
    if (argc > 3) servers.push_back(std::make_unique<Server>("other jex", argv[3]));
    for (auto &s : servers)
        if (!StartServer(*s, codes)) return 1;

    // Rounds alternate the forms and the servers; the best of each is shown.
    for (int round = 0; round < 5; ++round)
        for (auto &s : servers) Round(*s);
    std::printf("optimized filter over %u records, %s: %u match (%.2f%%), %u records per request 67\n", n, kFilter,
                matching, n ? 100.0 * matching / n : 0.0, unsigned(gusPerRequest));
    for (auto &s : servers) {
        const double o = Best(s->opt), u = Best(s->unopt);
        if (servers.size() > 1) std::printf("--- %s%s%s\n", s->name, s->binary.empty() ? "" : ": ", s->binary.c_str());
        std::printf("levels: optimized %u, unoptimized %u (3 full, 1 partial, 5 none); visited %u and %u, SQLite %u rows\n",
                    s->wo.level, s->wu.level, s->wo.records, s->wu.records, sq.rows);
        if (s->wo.records != matching || s->wu.records != matching || sq.rows != matching)
            std::printf("WARNING: a form visited a different number of records than match\n");
        std::printf("%-26s %10s %12s %10s\n", "form", "seconds", "records/s", "/optimized");
        PrintRow("optimized (jex, UDP)", o, s->wo.records, o);
        PrintRow("unoptimized (jex, UDP)", u, s->wu.records, o);
        PrintRow("SQLite indexed WHERE", sq.indexed, sq.rows, o);
        PrintRow("SQLite NOT INDEXED", sq.scan, sq.rows, o);
        const double build = Best(s->optBuild), skip = Best(s->skip);
        const double rest = o - build - skip * s->wo.requests;
        std::printf("request 65 alone: optimized %.4f s\n", build);
        std::printf("round trip: request 19 %.1f us, request 67 for %u records in one run %.1f us; the walk's %u "
                    "requests at the latter %.4f s, the rest %.4f s (%.2f us per matching record)\n",
                    Best(s->goTo) * 1e6, unsigned(gusPerRequest), skip * 1e6, s->wo.requests, skip * s->wo.requests,
                    rest, s->wo.records ? rest * 1e6 / s->wo.records : 0.0);
        std::printf("unoptimized / optimized: %.1fx (target at least 20x)\n", o > 0 ? u / o : -1.0);
    }
    for (auto &s : servers) s->srv.Stop();
    return 0;
}
