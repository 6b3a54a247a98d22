// A content order over generated memo texts in one run, beside SQLite FTS5
// on the same texts: the time to build the order (a DBF with a DBT memo
// written by the bench, then request 79 with the content flag to a running
// server over UDP, timed at the client: scan, memo reads, word splitting,
// external sort with grouping, bottom-up pages; SQLite: inserts into an
// fts5 table in one transaction), then word, phrase and boolean queries per
// second (in process from the built file's keys; phrases re-checked on the
// candidates' texts as the filter engine's residual does; SQLite:
// SELECT count(*) ... MATCH). Prints the figures, the ratios and both hit
// counts. Usage: jex_bench_fts [texts] [words-per-text] [queries] [rounds] [kind]
// (rounds: the queries again, each round printed, for profiles and for
// comparing binaries in one sitting; kind: only word, phrase, boolean or
// filter: four phrases as record filters over the wire, every record
// searched by the server)
#include <sqlite3.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_maint.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The processor time of this thread: the queries of both run here, and on a
// shared machine the elapsed time also counts other programs.
double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Words of a Zipf-like vocabulary: "w" + rank in base 26 letters.
std::string VocabWord(std::uint32_t rank)
{
    std::string s = "w";
    do {
        s += char('a' + rank % 26);
        rank /= 26;
    } while (rank);
    return s;
}

constexpr std::uint32_t kBlock = 512;
constexpr std::uint16_t kMaxWord = 20;

// A DBF (NOTE M) and its DBT: each text in whole 512-byte blocks after
// the header block, ended by two 0x1A.
void WriteTable(const std::string &dir, const std::vector<std::string> &texts)
{
    Bytes dbf = DbfImage(0x83, {{"NOTE", 'M', 10, 0}});
    PutLe32(dbf, 4, std::uint32_t(texts.size()));
    Bytes dbt(kBlock, 0);
    std::uint32_t next = 1;
    for (const std::string &t : texts) {
        char ref[16];
        std::snprintf(ref, sizeof ref, " %10u", next);
        dbf.insert(dbf.end(), ref, ref + 11);
        const std::size_t n = t.size() + 2, blocks = (n + kBlock - 1) / kBlock;
        const std::size_t at = dbt.size();
        dbt.resize(at + blocks * kBlock, 0);
        std::memcpy(dbt.data() + at, t.data(), t.size());
        dbt[at + t.size()] = 0x1A;
        dbt[at + t.size() + 1] = 0x1A;
        next += std::uint32_t(blocks);
    }
    dbf.push_back(0x1A);
    PutLe32(dbt, 0, next);
    tabletest::WriteBytes(dir + "/t.dbf", dbf);
    tabletest::WriteBytes(dir + "/t.dbt", dbt);
}

// Request 7 for a CDX, then request 79 with the content flag, timed; -1 on failure.
double ServerBuild(WireClient &c, std::uint16_t h, const std::string &path)
{
    Bytes rq = RequestHeader(7, h);
    rq[3] = 3;
    Bytes d(path.begin(), path.end());
    d.push_back(0);
    Reply r;
    if (!c.Request(rq, d, &r) || r.status != 0 || r.header.size() < 6) return -1;
    Bytes bh = RequestHeader(79, h);
    bh[3] = 3;
    PutLe16(bh, 4, GetLe16(r.header, 4));
    PutLe16(bh, 6, 0);
    PutLe16(bh, 8, 0x40 | 0x200);   // content, keep score
    PutLe16(bh, 10, 1);
    PutLe16(bh, 12, 0xFFFF);
    PutLe16(bh, 14, 0xFFFF);
    bh[17] = ' ';
    Bytes bd(146, 0);
    std::memcpy(bd.data(), "WORDS", 5);
    PutLe16(bd, 129, kMaxWord);
    for (const char *t : {"NOTE", " ", "", "", ""}) {
        bd.insert(bd.end(), t, t + std::strlen(t));
        bd.push_back(0);
    }
    RequestOptions o;
    o.stepTimeoutMs = 1000;
    o.totalTimeoutMs = 3600000;
    const auto a = Clock::now();
    const bool ok = c.Request(bh, bd, &r, o) && r.status == 0;
    const auto b = Clock::now();
    if (!ok) std::fprintf(stderr, "content build: status %u\n", r.status);
    return ok ? Seconds(a, b) : -1;
}

// The processor time a process has used (user and system), from /proc.
double ProcessCpu(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    const char *p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Set command 6 (a filter of the work area), then top and skips of 50: the
// records the filter lets through; -1 on a failed request.
long WalkFilter(WireClient &c, std::uint16_t h, const std::string &filter)
{
    Bytes sh = RequestHeader(38, h);
    sh[3] = 6;
    Bytes sd(filter.begin(), filter.end());
    PutLe16(sh, 6, std::uint16_t(sd.size()));
    Reply r;
    if (!c.Request(sh, sd, &r) || r.status) return -1;
    Bytes th = RequestHeader(21, h);
    PutLe16(th, 3, 0xFFFF);
    th[5] = 1;
    PutLe16(th, 6, 0xFFFF);
    th[8] = ' ';
    RequestOptions o;
    o.totalTimeoutMs = 600000;
    if (!c.Request(th, {}, &r, o) || r.status || r.header.size() < 8) return -1;
    std::uint32_t cur = GetLe32(r.header, 4);
    long n = cur ? 1 : 0;
    while (cur) {
        const SkipRunRequest k = SkipRun(h, cur, 1, 50);
        if (!c.Request(k.header, k.data, &r, o) || r.status || r.header.size() < 10) return -1;
        const std::uint16_t got = GetLe16(r.header, 8);
        if (got == 0) break;
        const std::size_t step = r.data.size() / got;
        n += got;
        cur = GetLe32(r.data, (got - 1) * step);
        if (GetLe16(r.header, 4) != 0) break;
    }
    Bytes clear = RequestHeader(38, h);
    clear[3] = 8;
    c.Request(clear, {}, &r);
    return n;
}

struct Query {
    const char *kind;
    std::string fts;      // our condition
    std::string sqlite;   // fts5 MATCH text
};

} // namespace

int main(int argc, char **argv)
{
    const std::uint32_t kTexts = argc > 1 ? std::uint32_t(std::atoi(argv[1])) : 100000;
    const std::uint32_t kWords = argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 200;
    const std::uint32_t kQueries = argc > 3 ? std::uint32_t(std::atoi(argv[3])) : 200;
    const std::uint32_t kRounds = argc > 4 ? std::uint32_t(std::max(1, std::atoi(argv[4]))) : 1;
    const std::string onlyKind = argc > 5 ? argv[5] : "";
    constexpr std::uint32_t kVocab = 20000;
    std::mt19937 rng(7);
    // Zipf-like: rank = vocab^u - 1 for uniform u.
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::string> vocab(kVocab);
    for (std::uint32_t i = 0; i < kVocab; ++i) vocab[i] = VocabWord(i);
    std::vector<std::string> texts(kTexts);
    for (std::string &t : texts) {
        for (std::uint32_t w = 0; w < kWords; ++w) {
            const std::uint32_t r = std::uint32_t(std::pow(double(kVocab), u(rng))) - 1;
            t += vocab[r % kVocab];
            t += ' ';
        }
    }
    std::printf("texts %u, words per text %u, vocabulary %u\n", kTexts, kWords, kVocab);

    // ---- the content order, built by the server ---------------------------------
    ServerProcess srv;
    if (!srv.Start()) {
        std::fprintf(stderr, "server did not start: %s\n", srv.Stderr().c_str());
        return 1;
    }
    const std::string data = srv.Root() + "/data";
    ::mkdir(data.c_str(), 0755);
    WriteTable(data, texts);
    WireClient c(srv.UdpPort());
    ConnectOptions co;
    co.path = data + "/client.dbf";
    ConnectReply cr;
    Reply rr;
    std::uint16_t h = 0;
    if (!c.Connect(co, &cr) || cr.status != 0 || !OpenTable(c, data + "/t.dbf", false, 2, 1, &rr, &h)) {
        std::fprintf(stderr, "connect/open failed\n");
        return 1;
    }
    const double ourBuild = ServerBuild(c, h, data + "/t.cdx");
    if (ourBuild < 0) return 1;
    // The built tag, read back into memory for the queries.
    CIDX_MEMORY_STORE store(CIDX_PAGE_SIZE, false);
    store.vImage = tabletest::ReadBytes(data + "/t.cdx");
    std::uint8_t fh[CIDX_HEADER_SIZE];
    CIDX_HEADER_INFO fi;
    CIDX_ORDER dir, o;
    std::vector<CDX_TAG> tags;
    if (CdxReadHeaderAt(&store, 0, fh) || CidxCheckHeader(fh, store.Size(), 2, &fi)) return 1;
    CdxDirectoryOrder(&store, fi, false, "t.cdx", &dir);
    if (CdxLoadTags(&dir, false, &tags) || tags.size() != 1) return 1;
    CdxTagOrder(&store, tags[0], false, 0, ' ', "t.cdx", &o);
    FTS_TREE_KEYS keys(&o);
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = 1;
    a.ulMax = kMaxWord;
    a.pszDelimiters = " ";
    a.bKeepScore = true;
    FTS_DESCRIPTOR d;
    if (FtsCreateDescriptor(a, &d, 0)) return 1;
    std::printf("content order build (server, request 79): %.2f s (%.1f MB file)\n", ourBuild,
                double(store.Size()) / 1e6);

    // ---- SQLite FTS5 --------------------------------------------------------------
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::printf("SQLite has no fts5: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    const auto s0 = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
    for (std::uint32_t r = 1; r <= kTexts; ++r) {
        sqlite3_bind_int(ins, 1, int(r));
        sqlite3_bind_text(ins, 2, texts[r - 1].c_str(), int(texts[r - 1].size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double sqlBuild = Seconds(s0, Clock::now());
    std::printf("sqlite fts5 build:   %.2f s   ratio (ours / sqlite) %.2f\n", sqlBuild, ourBuild / sqlBuild);

    // ---- queries ------------------------------------------------------------------
    std::vector<Query> qs;
    for (std::uint32_t i = 0; i < kQueries; ++i) {
        const std::string w1 = vocab[50 + rng() % 2000], w2 = vocab[50 + rng() % 2000], w3 = vocab[rng() % 50];
        const std::string k = texts[rng() % kTexts];
        // A phrase that occurs: two neighbouring words of some text.
        const std::size_t at = k.find(' ', rng() % (k.size() / 2));
        const std::size_t e1 = k.find(' ', at + 1), e2 = k.find(' ', e1 + 1);
        const std::string phrase = k.substr(at + 1, e2 - at - 1);
        qs.push_back({"word", w1, w1});
        qs.push_back({"phrase", "\"" + phrase + "\"", "\"" + phrase + "\""});
        qs.push_back({"boolean", "(" + w1 + " or " + w2 + ") not " + w3, "(" + w1 + " OR " + w2 + ") NOT " + w3});
    }
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        for (const char *kind : {"word", "phrase", "boolean"}) {
            if (!onlyKind.empty() && onlyKind != kind) continue;
            std::uint64_t ourHits = 0, sqlHits = 0, candidates = 0;
            double residual = 0;
            std::uint32_t n = 0;
            const auto q0 = Clock::now();
            const double c0 = ThreadCpu();
            for (const Query &q : qs) {
                if (std::string(q.kind) != kind) continue;
                ++n;
                FTS_QUERY fq;
                if (FtsParseQuery(d, q.fts.c_str(), true, &fq, 0)) return 1;
                FTS_RECORD_SET set;
                if (FtsEvalQuery(keys, fq, kTexts, &set)) return 1;
                std::vector<std::uint32_t> recs = set.Records();
                if (FtsQueryHasLongTerm(fq, kMaxWord)) {
                    const auto r0 = Clock::now();
                    candidates += recs.size();
                    std::uint64_t kept = 0;
                    FTS_TEXT_MATCHER matcher(d, fq);
                    for (std::uint32_t r : recs) {
                        bool m = false;
                        matcher.MatchText(texts[r - 1].data(), std::uint32_t(texts[r - 1].size()), &m);
                        kept += m;
                    }
                    ourHits += kept;
                    residual += Seconds(r0, Clock::now());
                } else {
                    ourHits += recs.size();
                }
            }
            const double ours = Seconds(q0, Clock::now()), oursCpu = ThreadCpu() - c0;
            sqlite3_stmt *sel = nullptr;
            sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &sel, nullptr);
            const auto t0 = Clock::now();
            const double c1 = ThreadCpu();
            for (const Query &q : qs) {
                if (std::string(q.kind) != kind) continue;
                sqlite3_bind_text(sel, 1, q.sqlite.c_str(), int(q.sqlite.size()), SQLITE_STATIC);
                if (sqlite3_step(sel) == SQLITE_ROW) sqlHits += std::uint64_t(sqlite3_column_int64(sel, 0));
                sqlite3_reset(sel);
            }
            const double theirs = Seconds(t0, Clock::now()), theirsCpu = ThreadCpu() - c1;
            sqlite3_finalize(sel);
            std::printf("%-8s queries %u: ours %.0f/s, sqlite %.0f/s, ratio %.2f (by processor time %.2f: ours %.0f/s, "
                        "sqlite %.0f/s); hits %llu / %llu\n",
                        kind, n, n / ours, n / theirs, theirs / ours, theirsCpu / oursCpu, n / oursCpu, n / theirsCpu,
                        static_cast<unsigned long long>(ourHits), static_cast<unsigned long long>(sqlHits));
            // A phrase's candidates hold all its words; only their texts tell.
            if (candidates)
                std::printf("         texts re-read for the residual: %llu (%.1f per hit), %.0f %% of the time\n",
                            static_cast<unsigned long long>(candidates), double(candidates) / double(ourHits ? ourHits : 1),
                            100 * residual / ours);
        }
    }
    // ---- the same phrases as a record filter over the wire ------------------------
    // Every record's text read and searched by the server (CONTAINS record
    // after record, as a residual does), timed by the server's processor time.
    if (onlyKind.empty() || onlyKind == "filter") {
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &sel, nullptr);
        std::uint32_t n = 0;
        long ourHits = 0, sqlHits = 0;
        double cpu = 0;
        for (const Query &q : qs) {
            if (std::string(q.kind) != "phrase" || n == 4) continue;
            ++n;
            const double c0 = ProcessCpu(srv.Pid());
            const long got = WalkFilter(c, h, "CONTAINS(NOTE, '" + q.fts + "')");
            cpu += ProcessCpu(srv.Pid()) - c0;
            if (got < 0) {
                std::fprintf(stderr, "filter walk failed\n");
                return 1;
            }
            ourHits += got;
            sqlite3_bind_text(sel, 1, q.sqlite.c_str(), int(q.sqlite.size()), SQLITE_STATIC);
            if (sqlite3_step(sel) == SQLITE_ROW) sqlHits += long(sqlite3_column_int64(sel, 0));
            sqlite3_reset(sel);
        }
        sqlite3_finalize(sel);
        std::printf("filter   phrases %u over the wire: %.0f records searched/s by the server's processor time; hits %ld / %ld\n",
                    n, cpu > 0 ? double(n) * kTexts / cpu : 0.0, ourHits, sqlHits);
    }
    sqlite3_close(db);
    return 0;
}
