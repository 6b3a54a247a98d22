// The SQL sort over 10^6 work-file records of one text key (10 characters)
// and one numeric-text key (descending), in process, at the default
// SORT_BUFFER (8192 KB: a few runs) and at 512 KB (dozens of runs merged
// from the file); beside SQLite's ORDER BY of the same rows in a file
// database (journal off, synchronous off), every result row stepped. The
// first round also checks that both orders agree. Prints seconds and the
// ratio to SQLite, as medians over rounds (the machine is shared).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "qim/qim_sort.h"
#include "qim/qim_workfile.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// One record is 10 text characters, a blank, 12 characters of number and a closing blank: 10 + 1 +
// 12 + 1 = 24 bytes, with no line ends between records.
constexpr int kText = 10, kNum = 12, kLength = kText + 1 + kNum + 1;
// Columns count from 1, so the number at byte offset 11 is column 12 here. The positions and the
// 24 are written out by hand and must change together with kText, kNum and kLength.
constexpr const char *kSpec = "S(1,10,C,A,12,12,N,D)F(FIX,24)W(xxx)";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Takes a copy, so sorting leaves the caller's rounds in order. An even count gives the upper of
// the two middle values: for four rounds, v[2]. An empty list gives 0, which happens to ratios
// when no round had a usable pair of times.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Element i of text and number holds the same keys as the 24 bytes at i * kLength in records, so
// both sorters get equal input in equal order.
struct Rows {
    std::string records;            // the work file's bytes
    std::vector<std::string> text;  // the same values for SQLite
    std::vector<double> number;
};

Rows MakeRows(std::uint32_t n)
{
    // The fixed seed gives the same rows on each run, so timings of separate runs compare like
    // with like.
    std::mt19937 g(48181);
    Rows r;
    r.records.reserve(std::size_t(n) * kLength);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string c(kText, ' ');
        for (char &ch : c)
            ch = char('A' + g() % 26);
        // Whole hundredths from -10000.00 to 10000.00: a draw of 0 gives -10000.00, a draw of
        // 1000000 gives 0.00. The longest text, "-10000.00", is 9 characters and fits the 12 of
        // the field.
        const double v = (double(g() % 2000001) - 1000000.0) / 100.0;
        char num[32];
        std::snprintf(num, sizeof num, "%.2f", v);
        std::string t(kNum, ' ');
        // Copies the digits without the terminating null; the rest of the field stays blank, so
        // the number is left-aligned.
        std::memcpy(&t[0], num, std::strlen(num));
        r.records += c + ' ' + t + ' ';
        r.text.push_back(c);
        r.number.push_back(v);
    }
    return r;
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
    plat::File f;
    // Create-new refuses a file that already exists, which is why TimeOurSort deletes the old one
    // before writing.
    if (!plat::CreateFile(path, plat::kGenericWrite, 0, plat::kCreateNew, plat::kFileAttributeNormal, f))
        return false;
    return plat::WriteFileAtExact(f, bytes.data(), std::uint32_t(bytes.size()), 0);
}

std::string ReadFile(const std::string &path)
{
    plat::File f;
    std::string s;
    std::uint64_t size = 0;
    if (!plat::CreateFile(path, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f) ||
        !plat::GetFileSize(f, &size))
        return s;
    s.resize(size);
    if (!plat::ReadFileAtExact(f, s.data(), std::uint32_t(size), 0))
        s.clear();
    return s;
}

// One sort of the rows with the sort buffer given; seconds, or -1.
double TimeOurSort(const std::string &folder, const Rows &rows, std::uint32_t ulBufferBytes, std::string *pResult)
{
    char name[QIM_PATH_SIZE];
    std::snprintf(name, sizeof name, "%s/bench.tmp", folder.c_str());
    plat::DeleteFile(name);
    if (!WriteFile(name, rows.records)) {
        std::fprintf(stderr, "cannot write %s\n", name);
        return -1;
    }
    QimSetSortBufferBytes(ulBufferBytes);
    QIM_SERVICE_CONTEXT ctx;
    std::uint32_t count = 0;
    // Only the sort call lies between the two clock readings; writing the input and reading the
    // result back are not timed.
    const auto a = Clock::now();
    const std::uint16_t r = QimSortWorkFile(&ctx, name, kSpec, false, &count, nullptr);
    const auto b = Clock::now();
    QimForgetWorkFiles(&ctx);
    if (r != 0 || count != rows.text.size()) {
        std::fprintf(stderr, "sort failed: %u\n", unsigned(r));
        return -1;
    }
    // The sorted records replace the input under the same name, so they must be read before the
    // file is deleted.
    if (pResult)
        *pResult = ReadFile(name);
    plat::DeleteFile(name);
    return Seconds(a, b);
}

struct Sqlite {
    sqlite3 *db = nullptr;
    Sqlite(const std::string &path, const Rows &rows)
    {
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE t(c TEXT, n REAL)", nullptr,
                     nullptr, nullptr);
        // One transaction around all inserts spares a commit per row.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &st, nullptr);
        for (std::size_t i = 0; i < rows.text.size(); ++i) {
            // SQLITE_STATIC makes SQLite use the string in place, so rows must stay unchanged
            // until the statement has been stepped.
            sqlite3_bind_text(st, 1, rows.text[i].c_str(), kText, SQLITE_STATIC);
            sqlite3_bind_double(st, 2, rows.number[i]);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // sqlite3_close refuses while a statement is still open, so each method finalizes its own
    // before returning.
    ~Sqlite() { sqlite3_close(db); }
    // ORDER BY with every row stepped; the keys in order when asked.
    double Order(std::vector<std::pair<std::string, double>> *pKeys)
    {
        sqlite3_stmt *st = nullptr;
        // The same order as kSpec: text ascending, then number descending. The table has no index,
        // so SQLite has to sort as well.
        sqlite3_prepare_v2(db, "SELECT c, n FROM t ORDER BY c, n DESC", -1, &st, nullptr);
        const auto a = Clock::now();
        while (sqlite3_step(st) == SQLITE_ROW)
            if (pKeys)
                pKeys->emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                                    sqlite3_column_double(st, 1));
        const auto b = Clock::now();
        sqlite3_finalize(st);
        return Seconds(a, b);
    }
};

} // namespace

// Usage: jex_bench_sql_sort [records [rounds]].
int main(int argc, char **argv)
{
    const std::uint32_t n = argc > 1 ? std::uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    // Zero, negative or non-numeric input becomes one round, so the order check in round 0 takes
    // place.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string folder = jextest::MakeTempFolder("jexsortbench");
    QimSetWorkFolder(folder + "/work");
    QimWorkFolder();   // creates it
    const Rows rows = MakeRows(n);
    Sqlite sqlite(folder + "/t.sqlite", rows);
    const std::uint32_t buffers[] = {8192u * 1024u, 512u * 1024u};
    std::vector<double> ref, secs[2], ratios[2];
    std::size_t mismatches = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::string, double>> keys;
        // Both buffer sizes are divided by this one SQLite time of the same round, so a change in
        // machine load between rounds weighs less on the ratio.
        const double r = sqlite.Order(round == 0 ? &keys : nullptr);
        ref.push_back(r);
        for (int i = 0; i < 2; ++i) {
            std::string result;
            const double s = TimeOurSort(folder + "/work", rows, buffers[i], round == 0 ? &result : nullptr);
            secs[i].push_back(s);
            // A failed sort returns -1 and gets no ratio; r > 0 also keeps the division valid.
            if (s > 0 && r > 0)
                ratios[i].push_back(s / r);
            if (round == 0 && s < 0)
                ++mismatches;
            if (round == 0 && s > 0) {
                // For k = 2 the record starts at byte 48, its text fills 48 to 57 and its number
                // starts at 59. Rows with equal keys are equal byte for byte, so ties cannot show
                // up as a difference.
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    const std::string c = result.substr(k * kLength, kText);
                    const double v = std::strtod(result.substr(k * kLength + kText + 1, kNum).c_str(), nullptr);
                    // Exact comparison of doubles works because each value is a whole number of
                    // hundredths, and reading its two-decimal text gives the same nearest double.
                    if (c != keys[k].first || v != keys[k].second)
                        ++mismatches;
                }
                // Catches records beyond those SQLite returned, which the loop over keys would not
                // see.
                if (keys.size() * kLength != result.size())
                    ++mismatches;
            }
        }
    }
    std::printf("SQL sort of %u records (text key asc, numeric key desc), %d rounds (median seconds; ratio = "
                "sort / SQLite ORDER BY of the same round, median)\n",
                n, rounds);
    std::printf("%-22s %10s %10s %8s\n", "kind", "buffer_KB", "seconds", "ratio");
    std::printf("%-22s %10s %10.3f %8s\n", "SQLite ORDER BY", "-", Median(ref), "1.00");
    for (int i = 0; i < 2; ++i)
        std::printf("%-22s %10u %10.3f %8.2f\n", "QimSortWorkFile", buffers[i] / 1024, Median(secs[i]),
                    Median(ratios[i]));
    std::printf("order against SQLite: %s\n", mismatches == 0 ? "same" : "DIFFERENT");
    jextest::RemoveTree(folder);
    // The exit status lets a script detect a differing order or a sort that failed in the first
    // round.
    return mismatches == 0 ? 0 : 1;
}
