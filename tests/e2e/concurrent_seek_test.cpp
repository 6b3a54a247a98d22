// Many connections reading one index order at once, in every locking mode,
// for a CDX tag and an NTX order on a 20-character NAME, while one more
// connection appends records with their keys and changes keys of its own
// records. Each reader seeks keys of the base records (found, on exactly
// that record), skips one key forward and backward from them (the
// neighbouring base record, or a record the writer added between the two),
// and asks the key count (between what the writer had finished and what it
// had begun). No answer may be a corrupt-index error or a missing key, and
// afterwards every key the writer left is found on its record and the count
// is the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cdx_support.h"
#include "table/table_test_util.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

constexpr std::uint32_t kBase = 10000;       // records of the table as built
constexpr std::uint16_t kKeyLength = 20;
constexpr int kOpsPerReader = 90;
constexpr int kMaxWriterOps = 400;

enum class Kind { Cdx, Ntx };

struct ReadCase {
    std::uint8_t mode;      // locking mode of the table
    Kind kind;
    int readers;
};

std::string Label(const ReadCase &c)
{
    return std::string(c.kind == Kind::Cdx ? "Cdx" : "Ntx") + "Mode" + std::to_string(c.mode) + "Readers" +
           std::to_string(c.readers);
}
void PrintTo(const ReadCase &c, std::ostream *os) { *os << Label(c); }

// Base record r holds key value kValue[r - 1]: a permutation, so neither the
// record order nor the build sees the keys sorted. Writer keys sit between
// two base keys: value u with suffix 5 sorts after base value u (suffix 0).
std::string KeyText(std::uint32_t value, char suffix)
{
    char b[24];
    std::snprintf(b, sizeof b, "S%06u%c", value, suffix);
    std::string s(b);
    s.resize(kKeyLength, ' ');
    return s;
}

const std::vector<std::uint32_t> &BaseValues()
{
    static const std::vector<std::uint32_t> v = [] {
        std::vector<std::uint32_t> p(kBase);
        std::iota(p.begin(), p.end(), 0u);
        std::shuffle(p.begin(), p.end(), std::mt19937(33));
        return p;
    }();
    return v;
}

// The base records in key order.
const std::vector<std::uint32_t> &RecordOfValue()
{
    static const std::vector<std::uint32_t> v = [] {
        std::vector<std::uint32_t> r(kBase);
        for (std::uint32_t i = 0; i < kBase; ++i) r[BaseValues()[i]] = i + 1;
        return r;
    }();
    return v;
}

// The table file, built once for the suite.
const Bytes &TableImage()
{
    static const Bytes b = [] {
        Bytes t = DbfImage(3, {{"NAME", 'C', kKeyLength, 0}});
        PutLe32(t, 4, kBase);
        for (std::uint32_t i = 0; i < kBase; ++i) {
            t.push_back(' ');
            const std::string k = KeyText(BaseValues()[i], '0');
            t.insert(t.end(), k.begin(), k.end());
        }
        t.push_back(0x1A);
        return t;
    }();
    return b;
}

Bytes Image(const std::string &key)
{
    Bytes b(1, ' ');
    b.insert(b.end(), key.begin(), key.end());
    return b;
}

// What the writer has begun and finished, for the bounds of the key count.
struct WriterCounts {
    std::atomic<std::uint32_t> insertsBegun{0}, insertsDone{0}, deletesBegun{0}, deletesDone{0};
};

class ConcurrentSeeks : public ServerProcessTest<::testing::TestWithParam<ReadCase>> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        tabletest::WriteBytes(Table(), TableImage());
        ASSERT_NO_FATAL_FAILURE(BuildOrder());
    }
    std::string Table() const { return data_ + "/names.dbf"; }
    std::string IndexFile() const { return data_ + (GetParam().kind == Kind::Cdx ? "/byname.cdx" : "/byname.ntx"); }
    std::uint8_t IndexKind() const { return GetParam().kind == Kind::Cdx ? 3 : 1; }
    std::int16_t Tag() const { return GetParam().kind == Kind::Cdx ? 0 : -1; }

    // Request 48 on the table opened exclusively: the order of NAME in a new
    // file (CDX: tag NAME).
    void BuildOrder()
    {
        WireClient c(srv_.UdpPort());
        ConnectOk(c);
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenTable(c, Table(), false, GetParam().mode, 1, &r, &h)) << r.status;
        Bytes create = RequestHeader(7, h);
        create[3] = IndexKind();
        const std::string path = IndexFile();
        Bytes name(path.begin(), path.end());
        name.push_back(0);
        ASSERT_EQ(Status(c, create, name, &r), 0u);
        const std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
        Bytes build = RequestHeader(48, h);
        build[3] = IndexKind();
        PutLe16(build, 4, std::uint16_t(slot));
        PutLe16(build, 6, std::uint16_t(Tag()));
        PutLe16(build, 12, 0xFFFF);   // no scope order
        PutLe16(build, 14, 0xFFFF);
        Bytes d(28, 0);
        std::memcpy(d.data(), "NAME", 4);
        PutLe16(d, 11, kKeyLength);
        const std::string expr = "NAME";
        d.insert(d.end(), expr.begin(), expr.end());
        d.push_back(0);
        ASSERT_EQ(Status(c, build, d), 0u);
        ASSERT_EQ(Status(c, RequestHeader(3, h), {}), 0u);
    }

    struct Session {
        explicit Session(std::uint16_t port) : c(port) {}
        WireClient c;
        std::uint16_t h = 0;
        std::int16_t slot = -1;
    };
    // Connects, opens the table shared in the case's mode and the order in
    // it; false with the reason in *why.
    bool Open(Session &s, std::string *why)
    {
        ConnectOptions o;
        o.path = data_ + "/client.dbf";
        ConnectReply cr;
        if (!s.c.Connect(o, &cr) || cr.status != 0) return *why = "connect " + std::to_string(cr.status), false;
        Reply r;
        if (!OpenShared(s.c, Table(), GetParam().mode, 1, &r, &s.h)) return *why = "open " + std::to_string(r.status), false;
        Bytes hd = RequestHeader(8, s.h);
        PutLe16(hd, 3, 1);
        hd[7] = IndexKind();
        const std::string path = IndexFile();
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        if (Status(s.c, hd, d, &r) != 0 || r.header.size() < 6) return *why = "index " + std::to_string(r.status), false;
        s.slot = std::int16_t(GetLe16(r.header, 4));
        return true;
    }
    // Request 50 for the last key: status and the key count.
    std::pair<std::uint32_t, std::uint32_t> KeyCount(Session &s)
    {
        Bytes hd = OrderRequest(50, s.h, s.slot, Tag());
        PutLe32(hd, 7, 0);
        hd[11] = 1;
        hd[12] = ' ';
        Reply r;
        if (!s.c.Request(hd, {}, &r)) return {0xFFFFFFFFu, 0};
        return {r.status, r.header.size() >= 8 ? GetLe32(r.header, 4) : 0};
    }
    // Request 67: one key from (key, record) n keys on, with the key as a
    // client sends it; the record reached, 0 at an end, kNoAnswer when the
    // request failed, kNoServer when no answer came.
    static constexpr std::uint32_t kNoAnswer = 0xFFFFFFFEu, kNoServer = 0xFFFFFFFFu;
    std::uint32_t SkipFrom(Session &s, std::uint32_t rec, const std::string &key, std::int32_t n)
    {
        Bytes hd = OrderRequest(67, s.h, s.slot, Tag());
        hd[7] = ' ';
        PutLe32(hd, 8, std::uint32_t(n));
        PutLe32(hd, 12, rec);
        Bytes d(4, 0);
        PutLe16(d, 0, 1);
        d.insert(d.end(), key.begin(), key.end());
        Reply r;
        if (!s.c.Request(hd, d, &r)) return kNoServer;
        if (r.status != 0 || r.header.size() < 10) return kNoAnswer;
        if (GetLe16(r.header, 8) == 0) return 0;
        return r.data.size() >= 4 ? GetLe32(r.data, 0) : kNoAnswer;
    }
    std::uint32_t KeyChange(Session &s, std::uint8_t code, std::uint32_t rec, const std::string &key)
    {
        Bytes hd = OrderRequest(code, s.h, s.slot, Tag());
        hd[7] = ' ';
        PutLe32(hd, 8, rec);
        return Status(s.c, hd, Bytes(key.begin(), key.end()));
    }

    // One reader: seeks, skips and counts; every wrong answer is one line.
    void Read(int id, std::atomic<int> *opened, const std::atomic<bool> &start, const WriterCounts &w,
              std::vector<std::string> *wrong)
    {
        Session s(srv_.UdpPort());
        std::string why;
        const bool ok = Open(s, &why);
        ++*opened;
        if (!ok) return wrong->push_back("reader " + std::to_string(id) + ": " + why);
        while (!start.load()) std::this_thread::yield();
        std::mt19937 rng(std::uint32_t(1000 + id));
        std::uniform_int_distribution<std::uint32_t> pick(1, kBase - 2);
        auto note = [&](const std::string &what) { wrong->push_back(what); };
        for (int i = 0; i < kOpsPerReader; ++i) {
            const std::uint32_t v = pick(rng), rec = RecordOfValue()[v];
            const std::string key = KeyText(v, '0');
            const Bytes kb(key.begin(), key.end());
            std::ostringstream at;
            at << "value " << v << " record " << rec << ": ";
            switch (i % 3) {
            case 0: {
                const SeekResult r = Seek(s.c, s.h, s.slot, Tag(), kb);
                if (r.status == kNoServer) return note(at.str() + "seek: no answer");
                if (r.status != 0 || r.found != 1 || r.record != rec)
                    note(at.str() + "seek status " + std::to_string(r.status) + " found " + std::to_string(r.found) +
                         " record " + std::to_string(r.record));
                break;
            }
            case 1: {
                const std::int32_t n = (i / 3) % 2 ? 1 : -1;
                const std::uint32_t next = RecordOfValue()[n > 0 ? v + 1 : v - 1];
                const std::uint32_t got = SkipFrom(s, rec, key, n);
                if (got == kNoServer) return note(at.str() + "skip: no answer");
                // The writer's records lie between base records.
                if (got != next && (got <= kBase || got == kNoAnswer))
                    note(at.str() + "skip " + std::to_string(n) + " gave " +
                         (got == kNoAnswer ? std::string("a failure") : std::to_string(got)) + ", wanted " +
                         std::to_string(next));
                break;
            }
            default: {
                const std::uint32_t insDone = w.insertsDone.load(), delDone = w.deletesDone.load();
                const auto c = KeyCount(s);
                if (c.first == kNoServer) return note(at.str() + "count: no answer");
                const std::uint32_t insBegun = w.insertsBegun.load(), delBegun = w.deletesBegun.load();
                const std::int64_t lo = std::int64_t(kBase) + insDone - delBegun, hi = std::int64_t(kBase) + insBegun - delDone;
                if (c.first != 0 || c.second < lo || c.second > hi)
                    note(at.str() + "count status " + std::to_string(c.first) + " count " + std::to_string(c.second) +
                         ", wanted " + std::to_string(lo) + ".." + std::to_string(hi));
            }
            }
        }
    }
};

TEST_P(ConcurrentSeeks, EveryAnswerFollowsTheModelWhileAnotherConnectionWrites)
{
    const int n = GetParam().readers;
    std::vector<std::vector<std::string>> wrong(std::size_t(n) + 1);
    std::atomic<bool> start{false};
    std::atomic<int> opened{0}, finished{0};
    WriterCounts counts;
    // The writer's records and their keys now (value with suffix 5; every
    // value used once, so every key names one record).
    std::map<std::uint32_t, std::uint32_t> live;
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&, i] {
            Read(i, &opened, start, counts, &wrong[std::size_t(i)]);
            ++finished;
        });
    Session w(srv_.UdpPort());
    std::string why;
    const bool writerOpen = Open(w, &why);
    if (!writerOpen) {
        start = true;
        for (std::thread &t : readers) t.join();
        FAIL() << "writer: " << why;
    }
    std::vector<std::uint32_t> unused(kBase);
    std::iota(unused.begin(), unused.end(), 0u);
    std::shuffle(unused.begin(), unused.end(), std::mt19937(7));
    auto &errors = wrong.back();
    // Reads and writes start together once every order is open.
    while (opened.load() < n) std::this_thread::yield();
    start = true;
    for (int op = 0; op < kMaxWriterOps && finished.load() < n && errors.empty(); ++op) {
        const std::uint32_t value = unused.back();
        unused.pop_back();
        const std::string key = KeyText(value, '5');
        Bytes d;
        if (op % 3 != 2 || live.empty()) {
            // A new record with its key.
            const std::uint32_t rec = Append(w.c, w.h);
            if (rec == 0) {
                errors.push_back("append failed");
                break;
            }
            ++counts.insertsBegun;
            AddImage(d, rec, Image(key));
            AddKey(d, 2, rec, w.slot, Tag(), ' ', Bytes(key.begin(), key.end()));
            if (const std::uint32_t st = Update(w.c, w.h, d, 2); st != 0) errors.push_back("insert " + std::to_string(st));
            ++counts.insertsDone;
            live[rec] = value;
        } else {
            // A writer record's key changes.
            auto it = live.begin();
            std::advance(it, op % live.size());
            const std::string old = KeyText(it->second, '5');
            ++counts.deletesBegun;
            ++counts.insertsBegun;
            AddImage(d, it->first, Image(key));
            AddKey(d, 4, it->first, w.slot, Tag(), ' ', Bytes(old.begin(), old.end()), Bytes(key.begin(), key.end()));
            if (const std::uint32_t st = Update(w.c, w.h, d, 2); st != 0) errors.push_back("replace " + std::to_string(st));
            ++counts.deletesDone;
            ++counts.insertsDone;
            it->second = value;
        }
    }
    start = true;
    for (std::thread &t : readers) t.join();
    std::size_t total = 0;
    for (int i = 0; i <= n; ++i) {
        total += wrong[std::size_t(i)].size();
        for (std::size_t j = 0; j < wrong[std::size_t(i)].size() && j < 5; ++j)
            ADD_FAILURE() << (i < n ? "reader " + std::to_string(i) : std::string("writer")) << ": "
                          << wrong[std::size_t(i)][j];
    }
    EXPECT_EQ(total, 0u) << "wrong answers of " << n * kOpsPerReader << " reads";
    ASSERT_TRUE(srv_.Running()) << "the server ended under the readers";
    // What the writer left: every key on its record, and the count.
    for (const auto &[rec, value] : live) {
        const std::string key = KeyText(value, '5');
        const SeekResult r = Seek(w.c, w.h, w.slot, Tag(), Bytes(key.begin(), key.end()));
        EXPECT_EQ(r.status, 0u) << key;
        EXPECT_EQ(r.found, 1) << key;
        EXPECT_EQ(r.record, rec) << key;
    }
    EXPECT_EQ(KeyCount(w), std::make_pair(0u, std::uint32_t(kBase + live.size())));
}

std::vector<ReadCase> Cases()
{
    std::vector<ReadCase> v;
    for (Kind k : {Kind::Cdx, Kind::Ntx})
        for (std::uint8_t m = 1; m <= 4; ++m)
            for (int r : {8, 16}) v.push_back({m, k, r});
    return v;
}

INSTANTIATE_TEST_SUITE_P(ModesKindsReaders, ConcurrentSeeks, ::testing::ValuesIn(Cases()),
                         [](const auto &i) { return Label(i.param); });

} // namespace
