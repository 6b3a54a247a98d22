// Index builds over 10^6 records in one run: a DBF with a random 10-byte
// character column, a numeric N(12,2) and a date, built by a running server
// (request 48 over UDP, timed at the client) into an NTX file, a CDX tag and
// a JXK tag, at the default SORT_BUFFER (8192 KB) and at its largest
// (65535 KB); beside SQLite's CREATE INDEX over the same values in a file
// database (C API, journal off, synchronous off). Prints seconds and the
// ratio to SQLite for each. Usage: jex_bench_build [records]
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Row {
    std::string k;
    double n;
    int y, m, d;
};

struct KeyKind {
    const char *label, *expr, *sqlColumn;
    std::uint16_t ntxLength, decimals;
};

const KeyKind kKeys[] = {{"char(10)", "K", "k", 10, 0}, {"numeric", "N", "n", 12, 2}, {"date", "D", "d", 8, 0}};

struct IndexKind {
    const char *label, *ext;
    std::uint8_t kind;
    bool tag;
};

const IndexKind kKinds[] = {{"NTX", "ntx", 1, false}, {"CDX tag", "cdx", 3, true}, {"JXK tag", "jxk", 6, true}};

std::vector<Row> MakeRows(std::uint32_t n)
{
    std::mt19937 g(1234);
    std::vector<Row> v(n);
    for (Row &r : v) {
        r.k.resize(10);
        for (char &c : r.k) c = char('A' + g() % 26);
        r.n = double(std::int64_t(g() % 2000000000u) - 1000000000) / 100.0;
        r.y = 1950 + int(g() % 100);
        r.m = 1 + int(g() % 12);
        r.d = 1 + int(g() % 28);
    }
    return v;
}

void WriteDbf(const std::string &path, const std::vector<Row> &rows)
{
    Bytes t = DbfImage(3, {{"K", 'C', 10, 0}, {"N", 'N', 12, 2}, {"D", 'D', 8, 0}});
    PutLe32(t, 4, std::uint32_t(rows.size()));
    t.reserve(t.size() + rows.size() * 31 + 1);
    char rec[64];
    for (const Row &r : rows) {
        std::snprintf(rec, sizeof rec, " %-10.10s%12.2f%04d%02d%02d", r.k.c_str(), r.n, r.y, r.m, r.d);
        t.insert(t.end(), rec, rec + 31);
    }
    t.push_back(0x1A);
    tabletest::WriteBytes(path, t);
}

double SqliteIndex(const std::string &path, const std::vector<Row> &rows, const char *column)
{
    std::remove(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, n REAL, d TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &st, nullptr);
    char date[16];
    for (const Row &r : rows) {
        std::snprintf(date, sizeof date, "%04d%02d%02d", r.y, r.m, r.d);
        sqlite3_bind_text(st, 1, r.k.c_str(), 10, SQLITE_STATIC);
        sqlite3_bind_double(st, 2, r.n);
        sqlite3_bind_text(st, 3, date, 8, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const std::string sql = std::string("CREATE INDEX i ON t(") + column + ")";
    const auto a = Clock::now();
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    const auto b = Clock::now();
    sqlite3_close(db);
    std::remove(path.c_str());
    return rc == SQLITE_OK ? Seconds(a, b) : -1;
}

// One build through the server: request 7 for a new file, then request 48 timed.
double ServerBuild(WireClient &c, std::uint16_t h, const std::string &path, const IndexKind &ik, const KeyKind &kk)
{
    Bytes rq = RequestHeader(7, h);
    rq[3] = ik.kind;
    Bytes d(path.begin(), path.end());
    d.push_back(0);
    Reply r;
    if (!c.Request(rq, d, &r) || r.status != 0 || r.header.size() < 6) return -1;
    const std::uint16_t slot = GetLe16(r.header, 4);
    Bytes bh = RequestHeader(48, h);
    bh[3] = ik.kind;
    PutLe16(bh, 4, slot);
    PutLe16(bh, 6, ik.tag ? 0 : 0xFFFF);
    PutLe16(bh, 12, 0xFFFF);
    PutLe16(bh, 14, 0xFFFF);
    Bytes bd(28, 0);
    std::memcpy(bd.data(), "BENCH", 5);
    PutLe16(bd, 11, ik.kind == 1 ? kk.ntxLength : (kk.sqlColumn[0] == 'k' ? 10 : 8));
    PutLe16(bd, 13, kk.decimals);
    bd.insert(bd.end(), kk.expr, kk.expr + std::strlen(kk.expr));
    bd.push_back(0);
    RequestOptions o;
    o.stepTimeoutMs = 1000;
    o.totalTimeoutMs = 900000;
    const auto a = Clock::now();
    const bool ok = c.Request(bh, bd, &r, o) && r.status == 0;
    const auto b = Clock::now();
    if (!ok) std::fprintf(stderr, "build %s %s: status %u\n", ik.label, kk.label, r.status);
    // Close the index slot (9) so that the next build starts afresh.
    Bytes cl = RequestHeader(9, h);
    PutLe16(cl, 3, slot);
    c.Request(cl, {}, &r);
    return ok ? Seconds(a, b) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    tabletest::TempDir dir;
    const std::vector<Row> rows = MakeRows(n);
    double sqlite[3];
    for (int k = 0; k < 3; ++k) sqlite[k] = SqliteIndex(dir.File("t.sqlite"), rows, kKeys[k].sqlColumn);
    std::printf("index build over %u records (seconds; ratio = server / SQLite CREATE INDEX)\n", n);
    std::printf("%-10s %-10s %10s %10s %8s\n", "kind", "key", "SORT_KB", "seconds", "ratio");
    for (int k = 0; k < 3; ++k) std::printf("%-10s %-10s %10s %10.3f %8s\n", "SQLite", kKeys[k].label, "-", sqlite[k], "1.00");
    for (const std::uint32_t kb : {8192u, 65535u}) {
        ServerProcess srv;
        srv.SetDword("SORT_BUFFER", kb);
        if (!srv.Start()) {
            std::fprintf(stderr, "server did not start: %s\n", srv.Stderr().c_str());
            return 1;
        }
        const std::string data = srv.Root() + "/data";
        ::mkdir(data.c_str(), 0755);
        WriteDbf(data + "/t.dbf", rows);
        WireClient c(srv.UdpPort());
        ConnectOptions co;
        co.path = data + "/client.dbf";
        ConnectReply cr;
        Reply r;
        std::uint16_t h = 0;
        if (!c.Connect(co, &cr) || cr.status != 0 || !OpenTable(c, data + "/t.dbf", false, 2, 1, &r, &h)) {
            std::fprintf(stderr, "connect/open failed\n");
            return 1;
        }
        int file = 0;
        // One untimed build first, so that every timed one finds the table in the page cache.
        ServerBuild(c, h, data + "/warm.ntx", kKinds[0], kKeys[0]);
        for (const IndexKind &ik : kKinds)
            for (int k = 0; k < 3; ++k) {
                const std::string path = data + "/b" + std::to_string(file++) + "." + ik.ext;
                const double s = ServerBuild(c, h, path, ik, kKeys[k]);
                std::printf("%-10s %-10s %10u %10.3f %8.2f\n", ik.label, kKeys[k].label, kb, s,
                            sqlite[k] > 0 && s > 0 ? s / sqlite[k] : -1.0);
                std::fflush(stdout);
            }
        srv.Stop();
    }
    return 0;
}
