// The bench's extension library: built against the public header alone,
// loaded by jex through the test seam and run on the worker serving the
// request, so that the loop below pays for the exported API and the
// in-process engine and nothing of the network.
//
// bench_order "OP|PATH|TABLE|TYPE|INDEX|TAG|N" opens TABLE (JEX_NTX or
// JEX_CDX) on a connection to PATH, takes the order TAG of INDEX (an index
// file to open, or empty for the table's structural CDX; no TAG: natural
// order) and runs OP over the NAME C(10) table of N records (bench_keys.h):
//     seek      every key once in the fixed random order: a hard seek, the
//               record number and NAME checked
//     goto      the first 20,000 record numbers of that order, each record's
//               NAME checked
//     skipN     the top of the order, then skips of one to its end with N
//               records read ahead (JexCacheRecords), each record's number and
//               NAME read and checked (the keys ascend, natural order counts
//               up), N records counted
// The out text is "ok SECONDS COUNT CPU-SECONDS" (the worker thread's own
// processor time beside the elapsed time: on a shared machine the elapsed
// time also counts other programs) or "fail WHAT CODE". The table stays
// open for the next call with the same arguments; "end" closes them all.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "jexi.h"

#define KDL_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

void Put(const std::string &s, char *out, unsigned int *len)
{
    const unsigned int n = s.size() < *len ? unsigned(s.size()) : *len;
    std::memcpy(out, s.data(), n);
    *len = n;
}

std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> v(1);
    for (char c : s) {
        if (c == '|') v.emplace_back();
        else v.back() += c;
    }
    return v;
}

struct Run {
    JEXHANDLE hConnect = 0, hTable = 0, hOrder = 0;
    std::string failure;
    ~Run()
    {
        if (hTable) JexCloseTable(hTable);
        if (hConnect) JexDisconnect(hConnect);
    }
    bool Fail(const char *what, std::uint32_t code)
    {
        failure = std::string("fail ") + what + " " + std::to_string(code);
        return false;
    }
    bool Open(const std::string &connection, const std::string &table, std::uint16_t type, const std::string &index,
              const std::string &tag)
    {
        if (std::uint32_t e = JexConnect(connection.c_str(), &hConnect)) return Fail("connect", e);
        if (std::uint32_t e = JexOpenTable(hConnect, table.c_str(), nullptr, type, JEX_ANSI, 1, 1, 0, &hTable))
            return Fail("open", e);
        if (!index.empty()) {
            JEXHANDLE ah[50];
            std::uint16_t n = 50;
            if (std::uint32_t e = JexOpenIndex(hTable, index.c_str(), ah, &n)) return Fail("index", e);
        }
        if (tag.empty()) hOrder = hTable;
        else if (std::uint32_t e = JexGetIndexHandle(hTable, tag.c_str(), &hOrder)) return Fail("order", e);
        return true;
    }
    // The current record's number and NAME (field 1, named by its number as
    // SQLite's columns are).
    bool Current(std::uint32_t *pulRecord, char (&name)[16])
    {
        if (std::uint32_t e = JexGetRecordNum(hTable, 2, pulRecord)) return Fail("recno", e);
        std::uint32_t n = sizeof name;
        if (std::uint32_t e = JexGetField(hTable, reinterpret_cast<const char *>(1), name, &n, 0))
            return Fail("field", e);
        if (n != 10) return Fail("field length", n);
        return true;
    }
    bool Seeks(std::uint32_t records, std::uint32_t *pulCount)
    {
        const std::vector<std::uint32_t> order = benchkeys::Order(records);
        char key[16], name[16];
        for (std::uint32_t rec : order) {
            benchkeys::Key(rec, key);
            std::uint16_t bFound = 0;
            if (std::uint32_t e = JexSeek(hOrder, reinterpret_cast<const std::uint8_t *>(key), 10, 2, 2, &bFound))
                return Fail("seek", e);
            std::uint32_t at = 0;
            if (!bFound) return Fail("seek found nothing for", rec);
            if (!Current(&at, name)) return false;
            if (at != rec || std::memcmp(name, key, 10) != 0) return Fail("seek landed elsewhere for", rec);
        }
        *pulCount = records;
        return true;
    }
    bool Gotos(std::uint32_t records, std::uint32_t *pulCount)
    {
        std::vector<std::uint32_t> order = benchkeys::Order(records);
        if (order.size() > 20000) order.resize(20000);
        char key[16], name[16];
        for (std::uint32_t rec : order) {
            if (std::uint32_t e = JexGotoRecord(hTable, rec)) return Fail("goto", e);
            std::uint32_t at = 0;
            if (!Current(&at, name)) return false;
            benchkeys::Key(rec, key);
            if (at != rec || std::memcmp(name, key, 10) != 0) return Fail("goto landed elsewhere for", rec);
        }
        *pulCount = std::uint32_t(order.size());
        return true;
    }
    bool Skips(std::uint16_t usReadAhead, std::uint32_t *pulCount)
    {
        if (std::uint32_t e = JexCacheRecords(hTable, usReadAhead)) return Fail("read-ahead", e);
        if (std::uint32_t e = JexGotoTop(hOrder)) return Fail("top", e);
        char name[16], last[16] = {};
        std::uint32_t n = 0;
        for (;;) {
            std::uint16_t bEof = 0;
            if (std::uint32_t e = JexAtEOF(hTable, &bEof)) return Fail("eof", e);
            if (bEof) break;
            std::uint32_t at = 0;
            if (!Current(&at, name)) return false;
            if (hOrder == hTable ? at != n + 1 : n && std::memcmp(last, name, 10) > 0)
                return Fail("records out of order at", at);
            std::memcpy(last, name, 10);
            ++n;
            if (std::uint32_t e = JexSkip(hOrder, 1)) return Fail("skip", e);
        }
        *pulCount = n;
        return true;
    }
};

} // namespace

KDL_ENTRY int bench_order(const char *argument, char *out, unsigned int *len)
{
    // The tables stay open from one call to the next, as an application
    // keeps them ("end" closes them): only the first run of a loop finds
    // the server's caches cold, as SQLite's first run finds its own.
    static std::map<std::string, std::unique_ptr<Run>> kept;
    const std::vector<std::string> a = Split(argument);
    if (a.size() == 1 && a[0] == "end") {
        kept.clear();
        Put("ok 0 0", out, len);
        return 0;
    }
    if (a.size() != 7) {
        Put("fail arguments 0", out, len);
        return 1;
    }
    const std::uint32_t records = std::uint32_t(std::strtoul(a[6].c_str(), nullptr, 10));
    const std::string key = a[1] + "|" + a[2] + "|" + a[3] + "|" + a[4] + "|" + a[5];
    std::unique_ptr<Run> &p = kept[key];
    if (!p) {
        p = std::make_unique<Run>();
        if (!p->Open(a[1], a[2], std::uint16_t(std::strtoul(a[3].c_str(), nullptr, 10)), a[4], a[5])) {
            Put(p->failure, out, len);
            kept.erase(key);
            return 1;
        }
    }
    Run &r = *p;
    std::uint32_t count = 0;
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    const double c0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    if (a[0] == "seek") ok = r.Seeks(records, &count);
    else if (a[0] == "goto") ok = r.Gotos(records, &count);
    else if (a[0].compare(0, 4, "skip") == 0)
        ok = r.Skips(std::uint16_t(std::strtoul(a[0].c_str() + 4, nullptr, 10)), &count);
    else r.Fail("operation", 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuSeconds = cpu() - c0;
    if (!ok) {
        Put(r.failure, out, len);
        return 1;
    }
    char text[64];
    std::snprintf(text, sizeof text, "ok %.6f %u %.6f", seconds, count, cpuSeconds);
    Put(text, out, len);
    return 0;
}
