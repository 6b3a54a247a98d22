// A content order over generated memo texts in one run, beside SQLite FTS5
// on the same texts: the time to build the order (every record's words
// inserted with their counts through the maintenance code, into a compact
// tree in memory; SQLite: inserts into an fts5 table in one transaction),
// then word, phrase and boolean queries per second (the order answers from
// its keys, phrases re-checked on the candidates' texts as the filter
// engine's residual does; SQLite: SELECT count(*) ... MATCH). Prints the
// figures and the ratios. Usage: jex_bench_fts [texts] [words-per-text] [queries]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_maint.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

    // ---- the content order --------------------------------------------------------
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = 1;
    a.ulMax = 20;
    a.pszDelimiters = " ";
    a.bKeepScore = true;
    FTS_DESCRIPTOR d;
    if (FtsCreateDescriptor(a, &d, 0)) return 1;
    CIDX_MEMORY_STORE store(CIDX_PAGE_SIZE, false);
    store.vImage.assign(CIDX_HEADER_SIZE, 0);
    CIDX_ORDER o;
    o.pStore = &store;
    o.ulKeyLength = 20;
    o.ulFlags = CIDX_OPT_COMPACT | CIDX_OPT_CONTENT;
    o.bOccurrences = true;
    o.ucBinary = 1;
    o.ucPad = ' ';
    o.ulFreeHead = CIDX_NO_PAGE;
    std::uint32_t root = 0;
    store.AppendPage(&root);
    o.ulRoot = root;
    CidxWriteEmptyRoot(&o, root);
    FTS_TREE_KEYS keys(&o);
    const auto b0 = Clock::now();
    for (std::uint32_t r = 1; r <= kTexts; ++r) {
        FTS_WORDLIST none, l;
        FtsSetText(texts[r - 1].data(), std::uint32_t(texts[r - 1].size()), &l);
        FtsSplitWords(true, true, true, d, &l);
        if (FtsUpdateWordKeys(keys, d, r, none, l, false)) return 1;
    }
    const double ourBuild = Seconds(b0, Clock::now());
    std::printf("content order build: %.2f s (%.1f MB of pages)\n", ourBuild, double(store.Size()) / 1e6);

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
    for (const char *kind : {"word", "phrase", "boolean"}) {
        std::uint64_t ourHits = 0, sqlHits = 0;
        std::uint32_t n = 0;
        const auto q0 = Clock::now();
        for (const Query &q : qs) {
            if (std::string(q.kind) != kind) continue;
            ++n;
            FTS_QUERY fq;
            if (FtsParseQuery(d, q.fts.c_str(), true, &fq, 0)) return 1;
            FTS_RECORD_SET set;
            if (FtsEvalQuery(keys, fq, kTexts, &set)) return 1;
            std::vector<std::uint32_t> recs = set.Records();
            if (FtsQueryHasLongTerm(fq, 20)) {
                std::uint64_t kept = 0;
                for (std::uint32_t r : recs) {
                    FTS_WORDLIST l;
                    FtsSetText(texts[r - 1].data(), std::uint32_t(texts[r - 1].size()), &l);
                    FtsSplitWords(true, true, true, d, &l);
                    bool m = false;
                    FtsMatchText(l, fq, &m);
                    kept += m;
                }
                ourHits += kept;
            } else {
                ourHits += recs.size();
            }
        }
        const double ours = Seconds(q0, Clock::now());
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &sel, nullptr);
        const auto t0 = Clock::now();
        for (const Query &q : qs) {
            if (std::string(q.kind) != kind) continue;
            sqlite3_bind_text(sel, 1, q.sqlite.c_str(), int(q.sqlite.size()), SQLITE_STATIC);
            if (sqlite3_step(sel) == SQLITE_ROW) sqlHits += std::uint64_t(sqlite3_column_int64(sel, 0));
            sqlite3_reset(sel);
        }
        const double theirs = Seconds(t0, Clock::now());
        sqlite3_finalize(sel);
        std::printf("%-8s queries %u: ours %.0f/s, sqlite %.0f/s, ratio %.2f; hits %llu / %llu\n", kind, n, n / ours,
                    n / theirs, theirs / ours, static_cast<unsigned long long>(ourHits),
                    static_cast<unsigned long long>(sqlHits));
    }
    sqlite3_close(db);
    return 0;
}
