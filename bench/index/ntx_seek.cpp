// Exact seeks in an order of 10^6 keys, NTX and a CDX tag side by side in
// one run: through the engine's order operations in process (lock scheme 1,
// so the shared page cache is on; the compact kind binary-searches its
// decoded copy of the cached leaf), over UDP through a running server
// (request 24 without the record read), and SQLite's C API on the same keys
// (prepared statement, bind, step, reset, all inside one read transaction).
// Prints seeks per second and the ratios. Usage: jex_bench_index [keys] [udp-seeks]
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
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/ntx_test_util.h"
#include "table/table_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Keys are "K" and nine zero-padded digits, so byte order is numeric order: 7 gives "K000000007".
// They are exactly 10 bytes up to 999,999,999, the length that both orders and the seeks below are
// fixed to.
std::string Key(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "K%09u", v);
    return b;
}

// An empty CDX with one tag of 10-byte keys (tag slot 0): the directory
// made with the file's own tree code, as request 10 does it.
bool WriteEmptyCdx(const std::string &path)
{
    // The file must exist, with room for the header and the directory's root page, before it is
    // opened with kOpenExisting.
    tabletest::WriteBytes(path, std::vector<std::uint8_t>(CIDX_HEADER_SIZE + CIDX_PAGE_SIZE, 0));
    plat::File f;
    if (!plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f))
        return false;
    CIDX_FILE_STORE store(&f, CIDX_PAGE_SIZE, false, path);
    CIDX_NEW_HEADER fh;
    fh.ulRoot = CIDX_HEADER_SIZE;
    fh.ulKeyLength = 10;
    fh.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_COMPOUND;
    std::uint8_t h[CIDX_HEADER_SIZE];
    CidxFormatHeader(fh, h);
    CIDX_HEADER_INFO fi;
    // The directory is described from the values just formatted, not read back: on disk the header
    // is still zeros at this point.
    fi.ulRoot = fh.ulRoot;
    fi.ulFreeHead = 0;
    fi.ulKeyLength = fh.ulKeyLength;
    fi.ulFlags = fh.ucOptions;
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, false, path.c_str(), &dir);
    // The root page holds only zeros until this call, so it has to become an empty node before
    // CdxAddTag works on the directory.
    if (CidxWriteEmptyRoot(&dir, fh.ulRoot) != 0) return false;
    CIDX_NEW_HEADER th;
    // Must agree with the 10 bytes that Key() yields. The compound option belongs to the
    // directory's header alone, not to the tag's.
    th.ulKeyLength = 10;
    th.ucOptions = CIDX_OPT_COMPACT;
    th.pszKey = "K";
    std::uint8_t tag[CIDX_HEADER_SIZE];
    CidxFormatHeader(th, tag);
    std::uint32_t pos = 0, root = 0;
    if (CdxAddTag(&dir, "K", tag, &pos, &root) != 0) return false;
    // h was formatted before the tag was added, so the root and free-list head are taken again
    // from dir, which carries their current values. The header goes to disk last, as two pages.
    plat::PutU32(h + CIDX_HOFS_ROOT, dir.ulRoot);
    plat::PutU32(h + CIDX_HOFS_FREE, dir.ulFreeHead);
    return store.WritePage(0, h) == 0 && store.WritePage(CIDX_PAGE_SIZE, h + CIDX_PAGE_SIZE) == 0;
}

// Inserts every key through the kind, then seeks every probe; seeks per second.
double InProcess(const char *label, const std::string &path, std::uint8_t kind, std::int16_t tag,
                 const std::vector<std::uint32_t> &values, const std::vector<std::uint32_t> &probes)
{
    ntxtest::LocalOrder t;
    // A return of 0 stands for failure here and in the insert loop; main ends the run on it.
    if (t.Open(path, false, kind, tag) != 0) return 0;
    const std::uint32_t n = std::uint32_t(values.size());
    const auto b0 = Clock::now();
    // Record numbers follow the insertion order, 1 to n, while the values come shuffled, so
    // inserts land all over the tree instead of appending at its end.
    for (std::uint32_t i = 0; i < n; ++i)
        if (t.Insert(Key(values[i]), i + 1) != 0) return 0;
    const auto b1 = Clock::now();
    std::printf("%s build: %u inserts in %.2f s (%.0f inserts/s)\n", label, n, Seconds(b0, b1), n / Seconds(b0, b1));
    std::uint32_t found = 0;
    const auto s0 = Clock::now();
    for (std::uint32_t v : probes) {
        // Formatting and converting the key falls inside the timed loop, as formatting and binding
        // do in the SQLite loop.
        const auto k = t.Key(Key(v));
        std::uint32_t r = 0;
        bool exact = false;
        t.Ops().pfnSeek(t.o, k.data(), 10, &r, &exact);
        found += exact;
    }
    const auto s1 = Clock::now();
    // Probes hold each inserted value once, so every seek should be exact and found should equal
    // n. A shortfall is printed, but the rate is still returned.
    if (found != n) std::printf("%s in process: only %u of %u keys found\n", label, found, n);
    return n / Seconds(s0, s1);
}

} // namespace

// The two index files are built once in process, then copied into the server's data directory, so
// the UDP seeks search the same trees. SQLite gets the same values and the same probe order.
int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    const std::uint32_t udpSeeks = argc > 2 ? std::uint32_t(std::strtoul(argv[2], nullptr, 10)) : 20000u;
    tabletest::TempDir dir;
    std::vector<std::uint32_t> values(n);
    // Distinct odd numbers: with n = 1,000,000 they run from 1 to 1,999,999, the last key being
    // "K001999999".
    for (std::uint32_t i = 0; i < n; ++i) values[i] = i * 2 + 1;
    std::mt19937 rng(42);
    std::shuffle(values.begin(), values.end(), rng);
    // A second shuffle, so that seeks repeat neither the insertion order nor the key order.
    std::vector<std::uint32_t> probes(values);
    std::shuffle(probes.begin(), probes.end(), rng);

    // ---- the orders, built through the engine -----------------------------------
    gstConfigParams.ulIndexTableSize = 0;
    if (IdxAllocateIndexTable(4) != 0) return 1;
    const std::string path = dir.File("seek.ntx"), cdx = dir.File("seek.cdx");
    tabletest::WriteBytes(path, ntxtest::EmptyNtxImage({}));
    if (!WriteEmptyCdx(cdx)) return 1;
    // Tag -1 goes with the NTX, which holds a single order; the CDX uses slot 0, the tag
    // WriteEmptyCdx made.
    const double inProcess = InProcess("NTX", path, INDEX_TYPE_NTX, -1, values, probes);
    const double cdxInProcess = InProcess("CDX", cdx, INDEX_TYPE_CDX, 0, values, probes);
    if (inProcess == 0 || cdxInProcess == 0) return 1;

    // ---- SQLite on the same keys ---------------------------------------------------
    double sqlite = 0;
    {
        sqlite3 *db = nullptr;
        if (sqlite3_open(dir.File("seek.db").c_str(), &db) != SQLITE_OK) return 1;
        // Only the lookups are timed for SQLite, so journal and syncs are switched off just to
        // shorten the load.
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(k TEXT, r INTEGER);", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::string k = Key(values[i]);
            sqlite3_bind_text(ins, 1, k.c_str(), int(k.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 2, int(i + 1));
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        // Building the index after the load avoids updating it for each of the shuffled rows.
        sqlite3_exec(db, "COMMIT; CREATE INDEX tk ON t(k);", nullptr, nullptr, nullptr);
        sqlite3_stmt *sel = nullptr;
        // The index holds k and the rowid but not r, so each hit also goes to the table's row.
        sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?", -1, &sel, nullptr);
        // Without this each SELECT would be a transaction of its own, taking and releasing the
        // file lock every time.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        std::uint32_t found = 0;
        const auto s0 = Clock::now();
        for (std::uint32_t v : probes) {
            const std::string k = Key(v);
            sqlite3_bind_text(sel, 1, k.c_str(), int(k.size()), SQLITE_TRANSIENT);
            found += sqlite3_step(sel) == SQLITE_ROW;
            // The statement must be reset before the next bind, which SQLite refuses on one still
            // in progress.
            sqlite3_reset(sel);
        }
        const auto s1 = Clock::now();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(sel);
        sqlite3_close(db);
        if (found != n) std::printf("sqlite: only %u of %u keys found\n", found, n);
        sqlite = n / Seconds(s0, s1);
    }

    // ---- over UDP through the server ------------------------------------------------
    double udp = 0, cdxUdp = 0;
    {
        jextest::ServerProcess srv;
        if (!srv.Start()) {
            std::printf("server did not start\n");
            return 1;
        }
        const std::string data = srv.Root() + "/data";
        std::filesystem::create_directories(data);
        // A table header claiming the records; the seeks read no record.
        jextest::Bytes dbf = jextest::NameTableHeader(n);
        dbf.resize(std::size_t(jextest::kNameTableHeader) + std::size_t(n) * jextest::kNameTableRecord, ' ');
        dbf.push_back(0x1A);
        tabletest::WriteBytes(data + "/seek.dbf", dbf);
        std::filesystem::copy_file(path, data + "/seek.ntx");
        jextest::WireClient c(srv.UdpPort());
        jextest::ConnectOptions o;
        o.path = data + "/client.dbf";
        jextest::ConnectReply cr;
        jextest::Reply r;
        std::uint16_t h = 0;
        if (!c.Connect(o, &cr) || !jextest::OpenShared(c, data + "/seek.dbf", 1, 1, &r, &h)) {
            std::printf("open failed\n");
            return 1;
        }
        // Copied only after the table is open, so that seek.dbf is opened with no CDX beside it
        // and request 8 is what opens this one.
        std::filesystem::copy_file(cdx, data + "/seek.cdx");
        // Opens an index file of the table (request 8) and seeks the first probes in it.
        auto seeks = [&](const std::string &file, std::uint8_t kind, std::int16_t tag) -> double {
            jextest::Bytes oh = jextest::RequestHeader(8, h);
            jextest::PutLe16(oh, 3, 1);
            oh[7] = kind;
            jextest::Bytes od(file.begin(), file.end());
            od.push_back(0);
            if (!c.Request(oh, od, &r) || r.status != 0) {
                std::printf("index open of %s failed %x\n", file.c_str(), r.status);
                return 0;
            }
            // The reply's slot number identifies the opened index in each seek request that
            // follows.
            const std::uint16_t slot = jextest::GetLe16(r.header, 4);
            std::uint32_t found = 0;
            // Capped at n, the number of probes; by default 20,000 of the 1,000,000 are sent.
            const std::uint32_t m = std::min(udpSeeks, n);
            const auto s0 = Clock::now();
            for (std::uint32_t i = 0; i < m; ++i) {
                const std::string k = Key(probes[i]);
                jextest::Bytes sh = jextest::RequestHeader(24, h);
                jextest::PutLe16(sh, 3, slot);
                // Tag -1 travels as 0xFFFF.
                jextest::PutLe16(sh, 5, std::uint16_t(tag));
                jextest::PutLe16(sh, 10, std::uint16_t(k.size()));
                // Each seek waits for its reply before the next is sent, so the rate includes a
                // full round trip per key.
                if (c.Request(sh, jextest::Bytes(k.begin(), k.end()), &r) && r.status == 0 &&
                    jextest::GetLe16(r.header, 4) == 1)
                    ++found;
            }
            const auto s1 = Clock::now();
            if (found != m) std::printf("udp %s: only %u of %u keys found\n", file.c_str(), found, m);
            return m / Seconds(s0, s1);
        };
        udp = seeks(data + "/seek.ntx", 1, -1);
        cdxUdp = seeks(data + "/seek.cdx", 3, 0);
        srv.Stop();
    }
    IdxFreeIndexTable();

    // Ratios are rates divided by SQLite's, so above 1 is faster than SQLite. A failed index open
    // over UDP shows as a row of 0 and does not end the run.
    std::printf("\n%-34s %14s %10s\n", "exact seek, 10-byte keys", "seeks/s", "vs SQLite");
    std::printf("%-34s %14.0f %10.2f\n", "NTX in process (lock scheme 1)", inProcess, inProcess / sqlite);
    std::printf("%-34s %14.0f %10.2f\n", "CDX tag in process (lock scheme 1)", cdxInProcess, cdxInProcess / sqlite);
    std::printf("%-34s %14.0f %10.2f\n", "NTX over UDP (request 24)", udp, udp / sqlite);
    std::printf("%-34s %14.0f %10.2f\n", "CDX tag over UDP (request 24)", cdxUdp, cdxUdp / sqlite);
    std::printf("%-34s %14.0f %10.2f\n", "SQLite C API, one read transaction", sqlite, 1.0);
    std::printf("(%u keys)\n", n);
    return 0;
}
