// Index builds over 10^6 records in one run: a DBF with a random 10-byte
// character column, a numeric N(12,2) and a date, built by a running server
// (request 48 over UDP, timed at the client) into an NTX file, a CDX tag and
// a JXK tag, at the default SORT_BUFFER (8192 KB) and at its largest
// (65535 KB); beside SQLite's CREATE INDEX over the same values in a file
// database (C API, journal off, synchronous off). Prints seconds and the
// ratio to SQLite for each, as medians over rounds (the machine is shared).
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

// A file database holding the rows; CREATE INDEX is timed, then the index dropped.
class SqliteReference {
public:
    SqliteReference(const std::string &path, const std::vector<Row> &rows) : path_(path)
    {
        std::remove(path.c_str());
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        sqlite3_exec(db_, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, n REAL, d TEXT);",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?, ?)", -1, &st, nullptr);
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
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~SqliteReference()
    {
        if (db_) sqlite3_close(db_);
        std::remove(path_.c_str());
    }
    double Index(const char *column)
    {
        if (!db_) return -1;
        const std::string sql = std::string("CREATE INDEX i ON t(") + column + ")";
        const auto a = Clock::now();
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        const auto b = Clock::now();
        sqlite3_exec(db_, "DROP INDEX i", nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? Seconds(a, b) : -1;
    }

private:
    std::string path_;
    sqlite3 *db_ = nullptr;
};

double Median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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


// A running server with the table open, at one SORT_BUFFER setting.
struct BenchServer {
    std::uint32_t kb = 0;
    ServerProcess srv;
    std::unique_ptr<WireClient> c;
    std::uint16_t h = 0;
    std::string data;
    int file = 0;

    bool Start(std::uint32_t ulKb, const std::vector<Row> &rows)
    {
        kb = ulKb;
        srv.SetDword("SORT_BUFFER", kb);
        if (!srv.Start()) {
            std::fprintf(stderr, "server did not start: %s\n", srv.Stderr().c_str());
            return false;
        }
        data = srv.Root() + "/data";
        ::mkdir(data.c_str(), 0755);
        WriteDbf(data + "/t.dbf", rows);
        c = std::make_unique<WireClient>(srv.UdpPort());
        ConnectOptions co;
        co.path = data + "/client.dbf";
        ConnectReply cr;
        Reply r;
        if (!c->Connect(co, &cr) || cr.status != 0 || !OpenTable(*c, data + "/t.dbf", false, 2, 1, &r, &h)) {
            std::fprintf(stderr, "connect/open failed\n");
            return false;
        }
        // One untimed build first, so that every timed one finds the table in the page cache.
        Build(kKinds[0], kKeys[0]);
        return true;
    }
    double Build(const IndexKind &ik, const KeyKind &kk)
    {
        const std::string path = data + "/b" + std::to_string(file++) + "." + ik.ext;
        const double s = ServerBuild(*c, h, path, ik, kk);
        std::remove(path.c_str());
        return s;
    }
};

} // namespace

// Usage: jex_bench_build [records [rounds]]. Every round times SQLite and
// both servers one after the other; the medians over the rounds are printed.
int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    tabletest::TempDir dir;
    const std::vector<Row> rows = MakeRows(n);
    SqliteReference sqlite(dir.File("t.sqlite"), rows);
    const std::uint32_t kbs[] = {8192u, 65535u};
    BenchServer servers[2];
    for (int i = 0; i < 2; ++i)
        if (!servers[i].Start(kbs[i], rows)) return 1;
    constexpr int kCells = 1 + 2 * 3;   // SQLite, then each server's kinds
    std::vector<double> secs[kCells][3], ratios[kCells][3];
    for (int round = 0; round < rounds; ++round) {
        double ref[3];
        for (int k = 0; k < 3; ++k) {
            ref[k] = sqlite.Index(kKeys[k].sqlColumn);
            secs[0][k].push_back(ref[k]);
        }
        for (int i = 0; i < 2; ++i)
            for (int ik = 0; ik < 3; ++ik)
                for (int k = 0; k < 3; ++k) {
                    const double s = servers[i].Build(kKinds[ik], kKeys[k]);
                    const int cell = 1 + i * 3 + ik;
                    secs[cell][k].push_back(s);
                    if (s > 0 && ref[k] > 0) ratios[cell][k].push_back(s / ref[k]);
                }
    }
    std::printf("index build over %u records, %d rounds (median seconds; ratio = server / SQLite CREATE INDEX "
                "of the same round, median)\n",
                n, rounds);
    std::printf("%-10s %-10s %10s %10s %8s\n", "kind", "key", "SORT_KB", "seconds", "ratio");
    for (int k = 0; k < 3; ++k)
        std::printf("%-10s %-10s %10s %10.3f %8s\n", "SQLite", kKeys[k].label, "-", Median(secs[0][k]), "1.00");
    for (int i = 0; i < 2; ++i)
        for (int ik = 0; ik < 3; ++ik)
            for (int k = 0; k < 3; ++k) {
                const int cell = 1 + i * 3 + ik;
                std::printf("%-10s %-10s %10u %10.3f %8.2f\n", kKinds[ik].label, kKeys[k].label, kbs[i],
                            Median(secs[cell][k]), Median(ratios[cell][k]));
            }
    for (BenchServer &s : servers) s.srv.Stop();
    return 0;
}
