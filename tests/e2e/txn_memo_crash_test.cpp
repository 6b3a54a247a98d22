// Transactions that change memo values (DBF+DBT, DBF+FPT, JXB+JXV) ended by
// a crash at each step of logging, commit, rollback and recovery; then a
// restart whose start-up recovery finishes the log. The changes: a value
// replaced by a longer one and by a shorter one, a value given to a record
// appended in the transaction, a value emptied (the record gives up its
// reference), a binary value written in pieces (54, then 55).
//
// Afterwards the table equals, byte for byte, the table of a clean commit or
// the one before the transaction (or the clean rollback's, where an append
// had reached the file); no log remains; no record carries a mark. The memo
// file: a value given up in the transaction whose release the server may
// already have made when it crashed (its entry marked) may stay allocated
// after a recovery, which never frees a block twice, so the memo file is
// compared where the records refer to it: every value a record references
// holds, byte for byte, what the clean run's file holds at that block; the
// header's next free block is the one before, after a clean commit or after
// a clean rollback; no free extent overlaps a referenced value or another
// extent. Where nothing can have leaked (DBT, which never reuses space, a
// crash after the releases, no memo write at all, or a transaction rolled
// back by the recovery before any of its releases was marked, whose new
// values the recovery frees) the whole memo file equals a clean run's and
// the memo-block checker finds every block used once or free. Every value
// reads back through the server, and python3-dbfread reads every memo of the
// DBF tables as in the clean run. Recovery interrupted at every entry index
// gives the files of one clean recovery.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "e2e/memo_blocks.h"
#include "e2e/memo_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

enum class Change { kLonger, kShorter, kAppend, kEmpty, kBlob };

const char *ChangeName(Change c)
{
    switch (c) {
    case Change::kLonger: return "Longer";
    case Change::kShorter: return "Shorter";
    case Change::kAppend: return "Append";
    case Change::kEmpty: return "Emptied";
    case Change::kBlob: return "Blob";
    }
    return "";
}
bool WritesMemo(Change c) { return c != Change::kEmpty; }

// A memo kind, and for an FPT table whether it has the hidden "vqs_tps"
// column that carries the marks (the others carry them in the status byte).
struct Form {
    MemoKind kind;
    bool tps = false;
    bool operator<(const Form &o) const { return std::tie(kind, tps) < std::tie(o.kind, o.tps); }
};
std::string FormName(Form f) { return std::string(MemoKindName(f.kind)) + (f.tps ? "VqsTps" : ""); }
constexpr std::size_t kTpsColumn = 21;   // after NAME and NOTE

// A request of a run that may crash: the client stops waiting once the
// server has ended (WatchServer), so this only bounds a server that hangs.
constexpr std::uint32_t kShortMs = 20000;
constexpr std::uint32_t kBlobLength = 2000;
constexpr std::uint32_t kPiece = 700;

// The layout of the memo tables (see CreateMemoTable).
MemoTable TableOf(MemoKind k, const std::string &data)
{
    MemoTable t{k, data + (k == MemoKind::Jxv ? "/t.jxb" : "/t.dbf"), ""};
    t.memoPath = data + (k == MemoKind::Dbt ? "/t.dbt" : k == MemoKind::Fpt ? "/t.fpt" : "/t.jxv");
    return t;
}

// Values of the records before the transaction, and the ones it writes.
std::string Before(const MemoTable &t, std::uint32_t rec)
{
    switch (rec) {
    case 1: return "first value";
    case 2: return PatternText(3 * t.blockSize() + 10, 2);
    default: return PatternText(2 * t.blockSize() + 3, 4);
    }
}
std::string LongerText(const MemoTable &t) { return PatternText(5 * t.blockSize() / 2, 11); }
const char kShorterText[] = "short now";
std::string AppendedText(const MemoTable &t) { return PatternText(3 * t.blockSize() / 2, 12); }
Bytes BlobData() { return PatternBytes(kBlobLength, 5); }
// The stored bytes of the binary value as a reader gets them: DBF values
// carry the binary header.
Bytes BlobValue(const MemoTable &t)
{
    Bytes v = t.jxb() ? Bytes() : BlobHeader(kBlobLength);
    const Bytes d = BlobData();
    v.insert(v.end(), d.begin(), d.end());
    return v;
}

// ---- requests (each bounded, so a crashed server ends the run) ----------------------------

struct Session {
    WireClient &c;
    MemoTable t;
    std::uint16_t h = 0;

    bool Call(std::uint8_t code, const std::vector<std::pair<std::size_t, std::uint32_t>> &u32s,
              const std::vector<std::pair<std::size_t, std::uint16_t>> &u16s,
              const std::vector<std::pair<std::size_t, std::uint8_t>> &u8s, const Bytes &data, Reply *r)
    {
        RequestOptions o;
        o.totalTimeoutMs = kShortMs;
        return c.Request(MemoRequestHeader(code, h, u32s, u16s, u8s), data, r, o);
    }
    // Each answers false when the server did not answer; *ok tells the status was 0.
    bool Record(std::uint32_t rec, Bytes *img, bool *ok)
    {
        Reply r;
        if (!Call(19, {{3, rec}}, {}, {}, {}, &r)) return false;
        *ok = r.status == 0 && r.data.size() >= t.recordLength();
        *img = r.data;
        return true;
    }
    bool WriteRecord(std::uint32_t rec, const Bytes &img, bool *ok)
    {
        Reply r;
        if (!Call(20, {{3, rec}}, {}, {}, img, &r)) return false;
        *ok = r.status == 0;
        return true;
    }
    bool Append(std::uint32_t *rec, bool *ok)
    {
        Reply r;
        if (!Call(76, {{3, 0}}, {}, {}, {}, &r)) return false;
        *ok = r.status == 0 && r.data.size() >= 8;
        *rec = *ok ? GetLe32(r.data, 4) : 0;
        return true;
    }
    // 47: a whole text value; JXB: the old length behind it.
    bool WriteMemo(std::uint32_t oldBlock, std::uint32_t oldLength, std::uint32_t rec, const std::string &text,
                   std::uint32_t *block, bool *ok)
    {
        Bytes d = MemoText(t, text);
        const std::uint32_t total = std::uint32_t(d.size());
        if (t.jxb()) {
            d.resize(d.size() + 4);
            PutLe32(d, total, oldLength);
        }
        Reply r;
        if (!Call(47, {{3, oldBlock}, {7, total}, {11, rec}}, {{16, t.noteOffset()}}, {{15, 1}}, d, &r)) return false;
        *ok = r.status == 0 && r.header.size() >= 8;
        *block = *ok ? GetLe32(r.header, 4) : 0;
        return true;
    }
    // 54 (the space of the whole binary value, its first part) and 55 (the
    // data in pieces at the block it answered).
    bool WriteBlob(std::uint32_t oldBlock, std::uint32_t oldLength, std::uint32_t rec, std::uint32_t *block, bool *ok)
    {
        const std::uint32_t total = t.jxb() ? kBlobLength : kBlobLength + 16 + 1;
        Bytes first = t.jxb() ? Bytes(4, 0) : BlobHeader(kBlobLength);
        if (t.jxb()) PutLe32(first, 0, oldLength);
        Reply r;
        if (!Call(54, {{3, oldBlock}, {7, total}, {11, rec}}, {{15, t.noteOffset()}}, {{17, std::uint8_t(t.jxb() ? 2 : 0)}},
                  first, &r))
            return false;
        *ok = r.status == 0 && r.header.size() >= 8;
        if (!*ok) return true;
        *block = GetLe32(r.header, 4);
        const std::uint32_t base = t.kind == MemoKind::Dbt ? 16 : t.kind == MemoKind::Fpt ? 8 + 16 : 0;
        const Bytes data = BlobData();
        for (std::uint32_t ofs = 0; ofs < kBlobLength; ofs += kPiece) {
            const std::uint32_t n = std::min(kPiece, kBlobLength - ofs);
            if (!Call(55, {{3, *block}, {7, base + ofs}, {11, n}}, {}, {},
                      Bytes(data.begin() + std::ptrdiff_t(ofs), data.begin() + std::ptrdiff_t(ofs + n)), &r))
                return false;
            if (r.status != 0) *ok = false;
        }
        return true;
    }
};

// The record image with its NOTE column referring to a block (JXB: and its length).
Bytes WithNote(const MemoTable &t, Bytes img, std::uint32_t block, std::uint32_t length)
{
    if (t.jxb()) {
        PutLe32(img, t.noteOffset(), block);
        PutLe32(img, t.noteOffset() + 4, length);
    } else if (block == 0) {
        std::fill(img.begin() + t.noteOffset(), img.begin() + t.noteOffset() + 10, std::uint8_t(' '));
    } else {
        char digits[11];
        std::snprintf(digits, sizeof digits, "%10u", block);
        std::memcpy(&img[t.noteOffset()], digits, 10);
    }
    return img;
}
Bytes WithName(const MemoTable &t, Bytes img, const std::string &name)
{
    const std::size_t at = t.jxb() ? 5 : 1;
    for (std::size_t i = 0; i < 10; ++i) img[at + i] = i < name.size() ? std::uint8_t(name[i]) : ' ';
    return img;
}
std::uint32_t JxbLength(const MemoTable &t, const Bytes &img)
{
    return t.jxb() && img.size() >= t.noteOffset() + 8u ? GetLe32(img, t.noteOffset() + 4) : 0;
}

// ---- the files ------------------------------------------------------------------------------

struct Files {
    Bytes table, memo;
};
Files ReadFiles(const MemoTable &t) { return {tabletest::ReadBytes(t.path), tabletest::ReadBytes(t.memoPath)}; }
void WriteFiles(const MemoTable &t, const Files &f)
{
    tabletest::WriteBytes(t.path, f.table);
    tabletest::WriteBytes(t.memoPath, f.memo);
}

// Clean runs are the same for every case of a form and change, and every
// case runs in a process of its own: they are kept on disk beside the
// server, for this build of the server and of the test only.
bool LoadCached(const std::string &name, Files *f)
{
    return LoadCleanRun(CleanRunPath("txn-memo-refs", name), {{".table", &f->table}, {".memo", &f->memo}});
}
void StoreCached(const std::string &name, const Files &f)
{
    StoreCleanRun(CleanRunPath("txn-memo-refs", name), {{".memo", &f.memo}, {".table", &f.table}});
}

// Records 1..3 with the values of Before(), written outside a transaction;
// record 3's value was replaced once, so FPT and JXV files hold a free extent.
const Files &InitialFiles(Form f)
{
    static std::mutex m;
    static std::map<Form, Files> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find(f);
    if (it != cache.end()) return it->second;
    const std::string name = FormName(f) + ".initial";
    if (LoadCached(name, &cache[f])) return cache[f];
    CrashFolder x;
    ServerProcess s;
    ConfigureCrashServer(s, x.logs);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    MemoTable t{};
    {
        WireClient c(s.UdpPort());
        EXPECT_TRUE(ConnectTo(c, x.data));
        Reply r;
        if (f.tps) {
            t = TableOf(f.kind, x.data);
            r = CreateTable(c, t.path,
                            DbfImage(0xF5, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}, {"vqs_tps", 'C', 1, 0}}), 1, 2, 64);
            EXPECT_EQ(r.status, 0u);
            EXPECT_EQ(Status(c, RequestHeader(3, r.header.size() >= 6 ? GetLe16(r.header, 4) : 0)), 0u);
        } else {
            t = CreateMemoTable(c, x.data, "t", f.kind);
        }
        std::uint16_t h = 0;
        EXPECT_TRUE(OpenShared(c, t.path, t.mode(), t.tableKind(), &r, &h));
        MemoClient mc(c, h);
        for (std::uint32_t rec = 1; rec <= 3; ++rec) {
            EXPECT_EQ(mc.Append(), rec);
            Bytes img = WithName(t, mc.GoTo(rec), NameOf(rec));
            img[0] = t.jxb() ? 0 : ' ';
            EXPECT_EQ(mc.WriteRecord(rec, img).status, 0u);
            const std::string first = rec == 3 ? PatternText(t.blockSize(), 3) : Before(t, rec);
            EXPECT_EQ(mc.Write(0, rec, t.noteOffset(), MemoText(t, first), 1, t.jxb()).status, 0u);
            if (rec == 3) {
                const std::uint32_t b = NoteBlock(t, mc.GoTo(3));
                EXPECT_EQ(mc.Write(b, 3, t.noteOffset(), MemoText(t, Before(t, 3)), 1, t.jxb(), std::uint32_t(first.size()))
                              .status,
                          0u);
            }
            EXPECT_NE(NoteBlock(t, mc.GoTo(rec)), 0u) << "the server stored the reference";
        }
        EXPECT_EQ(Status(c, RequestHeader(3, h)), 0u);
    }
    EXPECT_TRUE(s.Stop());
    cache[f] = ReadFiles(t);
    if (!::testing::Test::HasFailure()) StoreCached(name, cache[f]);
    return cache[f];
}

// A folder holding the initial table and memo file.
struct Scratch : CrashFolder {
    MemoTable t;
    explicit Scratch(Form f) : t(TableOf(f.kind, data)) { WriteFiles(t, InitialFiles(f)); }
};

// The transaction of a case, then commit or rollback. True when every
// request was answered.
bool RunTransaction(ServerProcess &s, const Scratch &x, Change ch, Op op)
{
    WireClient c(s.UdpPort());
    c.WatchServer([&s] { return s.Running(); });
    if (!ConnectTo(c, x.data)) return false;
    Session ss{c, x.t};
    const MemoTable &t = x.t;
    Reply r;
    if (!OpenShared(c, t.path, t.mode(), t.tableKind(), &r, &ss.h)) return false;
    if (Txn(c, 1, kShortMs) != 0) return false;
    bool ok = true, good = true;
    auto step = [&](bool answered) {
        if (!ok) good = false;
        return answered;
    };
    Bytes img;
    std::uint32_t block = 0;
    switch (ch) {
    case Change::kLonger:
    case Change::kShorter:
    case Change::kBlob: {
        const std::uint32_t rec = ch == Change::kShorter ? 2 : 1;
        if (!step(ss.Record(rec, &img, &ok))) return false;
        const std::uint32_t old = NoteBlock(t, img), oldLength = JxbLength(t, img);
        std::uint32_t length = 0;
        if (ch == Change::kBlob) {
            if (!step(ss.WriteBlob(old, oldLength, rec, &block, &ok))) return false;
            length = kBlobLength;
        } else {
            const std::string text = ch == Change::kLonger ? LongerText(t) : std::string(kShorterText);
            if (!step(ss.WriteMemo(old, oldLength, rec, text, &block, &ok))) return false;
            length = std::uint32_t(text.size());
        }
        if (!step(ss.WriteRecord(rec, WithNote(t, img, block, length), &ok))) return false;
        break;
    }
    case Change::kAppend: {
        std::uint32_t rec = 0;
        if (!step(ss.Append(&rec, &ok))) return false;
        if (!good) break;
        if (!step(ss.Record(rec, &img, &ok))) return false;
        const std::string text = AppendedText(t);
        if (!step(ss.WriteMemo(0, 0, rec, text, &block, &ok))) return false;
        img = WithName(t, img, "NEW");
        img[0] = t.jxb() ? 0 : ' ';
        if (!step(ss.WriteRecord(rec, WithNote(t, img, block, std::uint32_t(text.size())), &ok))) return false;
        break;
    }
    case Change::kEmpty:
        if (!step(ss.Record(3, &img, &ok))) return false;
        if (!step(ss.WriteRecord(3, WithNote(t, img, 0, 0), &ok))) return false;
        break;
    }
    // A client that met an error does not commit.
    const std::uint32_t st = Txn(c, op == Op::kCommit && good ? 2 : 3, kShortMs);
    if (st == 0xFFFFFFFFu) return false;
    if (st != 0) good = false;
    (void)Status(c, RequestHeader(3, ss.h), {}, kShortMs);
    return good;
}

// The files of clean runs: after the commit and after the rollback.
const Files &ReferenceFiles(Form f, Change ch, Outcome o)
{
    static std::mutex m;
    static std::map<std::tuple<Form, Change, Outcome>, Files> cache;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find({f, ch, o});
    if (it != cache.end()) return it->second;
    const std::string name = FormName(f) + "." + ChangeName(ch) + (o == Outcome::kCommitted ? ".commit" : ".rollback");
    if (LoadCached(name, &cache[{f, ch, o}])) return cache[{f, ch, o}];
    Scratch x(f);
    ServerProcess s;
    ConfigureCrashServer(s, x.logs);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    EXPECT_TRUE(RunTransaction(s, x, ch, o == Outcome::kCommitted ? Op::kCommit : Op::kRollback));
    EXPECT_TRUE(s.Stop());
    EXPECT_TRUE(LogsIn(x.logs).empty());
    cache[{f, ch, o}] = ReadFiles(x.t);
    if (!::testing::Test::HasFailure()) StoreCached(name, cache[{f, ch, o}]);
    return cache[{f, ch, o}];
}

// ---- checks of the files --------------------------------------------------------------------

struct TableShape {
    std::uint32_t header = 0, length = 0, count = 0;
};
TableShape ShapeOf(const MemoTable &t, const Bytes &b)
{
    TableShape s;
    if (t.jxb() && b.size() >= 40) s = {GetLe32(b, 32), GetLe32(b, 36), GetLe32(b, 24)};
    if (!t.jxb() && b.size() >= 12) s = {GetLe16(b, 8), GetLe16(b, 10), GetLe32(b, 4)};
    return s;
}
// Records whose image the file holds.
std::vector<Bytes> Records(const MemoTable &t, const Bytes &b)
{
    const TableShape s = ShapeOf(t, b);
    std::vector<Bytes> a;
    for (std::uint32_t r = 0; s.length && s.header + std::size_t(r + 1) * s.length <= b.size(); ++r)
        a.emplace_back(b.begin() + std::ptrdiff_t(s.header + std::size_t(r) * s.length),
                       b.begin() + std::ptrdiff_t(s.header + std::size_t(r + 1) * s.length));
    return a;
}
bool Deleted(const MemoTable &t, const Bytes &rec) { return t.jxb() ? (rec[0] & 1) != 0 : rec[0] == '*'; }

// The bytes a reference owns in the memo file: DBT up to its terminator (or
// binary header and data), FPT block header and data, JXV the length the
// record holds. Empty when the file does not hold them.
Bytes StoredValue(const MemoTable &t, const Bytes &memo, std::uint32_t block, std::uint32_t jxbLength)
{
    const std::uint64_t at = std::uint64_t(block) * t.blockSize();
    if (block == 0 || at >= memo.size()) return {};
    std::uint64_t n = 0;
    if (t.kind == MemoKind::Dbt) {
        if (at + 16 <= memo.size() && std::memcmp(&memo[at], "@R_BLOB@", 8) == 0) {
            n = 16 + std::uint64_t(GetLe32(memo, std::size_t(at + 12)));
        } else {
            const auto end = std::find(memo.begin() + std::ptrdiff_t(at), memo.end(), std::uint8_t(0x1A));
            if (end == memo.end()) return {};
            n = std::uint64_t(end - memo.begin()) - at + 1;
        }
    } else if (t.kind == MemoKind::Fpt) {
        if (at + 8 > memo.size()) return {};
        n = 8 + ((std::uint64_t(memo[at + 4]) << 24) | (std::uint64_t(memo[at + 5]) << 16) |
                 (std::uint64_t(memo[at + 6]) << 8) | memo[at + 7]);
    } else {
        n = jxbLength;
    }
    if (at + n > memo.size()) return {};
    return Bytes(memo.begin() + std::ptrdiff_t(at), memo.begin() + std::ptrdiff_t(at + n));
}
std::uint32_t BlocksOf(const MemoTable &t, std::size_t bytes) { return std::uint32_t((bytes + t.blockSize() - 1) / t.blockSize()); }

std::uint32_t GetBe32(const Bytes &b, std::size_t at)
{
    return at + 4 > b.size() ? 0 : (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
std::uint32_t NextFree(const MemoTable &t, const Bytes &memo)
{
    return t.kind == MemoKind::Dbt ? (memo.size() >= 4 ? GetLe32(memo, 0) : 0) : GetBe32(memo, 0);
}

// The free extents {first block, blocks} of an FPT or JXV header (JXV:
// the list and the size-class chains); "" or what is wrong with them.
std::string FreeExtents(const MemoTable &t, const Bytes &memo, std::vector<std::pair<std::uint32_t, std::uint32_t>> *out)
{
    if (t.kind == MemoKind::Fpt) {
        if (memo.size() < 512) return "short header";
        if (std::memcmp(&memo[8], "SIxMemo", 7) != 0) return "";
        const std::uint16_t n = GetLe16(memo, 18);
        if (n > 82) return "free-list count " + std::to_string(n);
        for (std::uint16_t i = 0; i < n; ++i) out->push_back({GetLe32(memo, 20 + 6 * i + 2), GetLe16(memo, 20 + 6 * i)});
        return "";
    }
    if (memo.size() < 1024) return "short header";
    const std::uint16_t n = GetLe16(memo, 8);
    if (n > 126) return "free-list count " + std::to_string(n);
    for (std::uint16_t i = 0; i < n; ++i) out->push_back({GetLe32(memo, 16 + 8 * i + 4), GetLe32(memo, 16 + 8 * i)});
    if (GetLe16(memo, 10) == 1 && memo.size() >= 2048) {
        for (int c = 0; c < 128; ++c) {
            std::uint32_t at = GetLe32(memo, 1024 + 8 * c + 4);
            for (int hops = 0; at != 0; ++hops) {
                const std::size_t pos = std::size_t(at) * t.blockSize();
                if (hops > 10000 || pos + 8 > memo.size()) return "size-class chain leaves the file";
                out->push_back({at, GetLe32(memo, pos)});
                at = GetLe32(memo, pos + 4);
            }
        }
    }
    return "";
}

// The memo file where the records of the final table refer to it, against
// the clean file whose table the final one equals.
void ExpectReferencedValues(const MemoTable &t, const Files &now, const Files &clean)
{
    const std::vector<Bytes> recs = Records(t, now.table);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> used;   // {first block, blocks}
    for (std::size_t r = 0; r < recs.size(); ++r) {
        const std::uint32_t b = NoteBlock(t, recs[r]);
        if (b == 0) continue;
        const Bytes v = StoredValue(t, now.memo, b, JxbLength(t, recs[r]));
        EXPECT_FALSE(v.empty()) << "record " << r + 1 << ": block " << b << " holds no value";
        EXPECT_EQ(v, StoredValue(t, clean.memo, b, JxbLength(t, recs[r]))) << "record " << r + 1 << ", block " << b;
        if (!Deleted(t, recs[r])) used.push_back({b, BlocksOf(t, std::max<std::size_t>(v.size(), 1))});
    }
    const std::uint32_t next = NextFree(t, now.memo);
    for (const auto &[b, n] : used) EXPECT_LE(b + n, std::max(next, BlocksOf(t, now.memo.size()))) << "block " << b;
    if (t.kind == MemoKind::Dbt) return;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> free;
    EXPECT_EQ(FreeExtents(t, now.memo, &free), "");
    std::sort(free.begin(), free.end());
    const std::uint32_t first = t.kind == MemoKind::Fpt ? BlocksOf(t, 512) : BlocksOf(t, GetLe16(now.memo, 10) == 1 ? 2048 : 1024);
    for (std::size_t i = 0; i < free.size(); ++i) {
        const auto [b, n] = free[i];
        EXPECT_TRUE(n > 0 && b >= first && b + n <= next) << "free extent " << b << "+" << n << ", next free " << next;
        if (i + 1 < free.size()) {
            EXPECT_LE(b + n, free[i + 1].first) << "free extents overlap at " << b;
        }
        for (const auto &[ub, un] : used)
            EXPECT_TRUE(b + n <= ub || ub + un <= b) << "free extent " << b << "+" << n << " overlaps the value at " << ub;
    }
}

// What python3-dbfread reads: every record's NAME and NOTE.
std::string DbfreadAll(const std::string &dir)
{
    return RunPythonInSession(dir, "import dbfread\n"
                                     "for r in dbfread.DBF('t.dbf'):\n"
                                     "    print(r['NAME'], repr(r['NOTE']))\n");
}
// What it reads from a clean run's files (named as they are kept), kept
// with them.
std::string DbfreadOf(const MemoTable &t, const Files &f, const std::string &name)
{
    const std::string kept = CleanRunPath("txn-memo-refs", name);
    Bytes text;
    if (LoadCleanRun(kept, {{".dbfread", &text}})) return std::string(text.begin(), text.end());
    CrashFolder x;
    const MemoTable u = TableOf(t.kind, x.data);
    WriteFiles(u, f);
    const std::string read = DbfreadAll(x.data);
    text.assign(read.begin(), read.end());
    if (!read.empty()) StoreCleanRun(kept, {{".dbfread", &text}});
    return read;
}

// A server that recovers at start-up, then the values every live record
// reads through it.
std::map<std::uint32_t, Bytes> RecoverAndRead(const Scratch &x)
{
    std::map<std::uint32_t, Bytes> a;
    ServerProcess s;
    ConfigureCrashServer(s, x.logs);
    EXPECT_TRUE(s.Start()) << s.Stderr();
    if (!s.Running()) return a;
    WireClient c(s.UdpPort());
    EXPECT_TRUE(ConnectTo(c, x.data));
    const MemoTable &t = x.t;
    Reply r;
    std::uint16_t h = 0;
    EXPECT_TRUE(OpenShared(c, t.path, t.mode(), t.tableKind(), &r, &h));
    MemoClient mc(c, h);
    Session ss{c, t, h};
    const std::uint32_t n = ShapeOf(t, tabletest::ReadBytes(t.path)).count;
    for (std::uint32_t rec = 1; rec <= n; ++rec) {
        Bytes img;
        bool ok = false;
        EXPECT_TRUE(ss.Record(rec, &img, &ok));
        if (!ok || Deleted(t, img)) continue;
        const std::uint32_t b = NoteBlock(t, img);
        if (b == 0) {
            a[rec] = {};
            continue;
        }
        std::uint32_t len = JxbLength(t, img);
        if (!t.jxb()) {
            const Reply l = mc.Length(b, rec);
            EXPECT_EQ(l.status, 0u) << rec;
            len = l.header.size() >= 8 ? GetLe32(l.header, 4) : 0;
        }
        a[rec] = len ? mc.Read(b, len).data : Bytes();
    }
    EXPECT_EQ(Status(c, RequestHeader(3, h)), 0u);
    EXPECT_TRUE(s.Stop());
    return a;
}
// What they read after each outcome.
std::map<std::uint32_t, Bytes> ExpectedValues(const MemoTable &t, Change ch, Outcome o)
{
    const auto text = TextBytes;
    std::map<std::uint32_t, Bytes> a;
    for (std::uint32_t rec = 1; rec <= 3; ++rec) a[rec] = text(Before(t, rec));
    if (o == Outcome::kRolledBack) return a;
    switch (ch) {
    case Change::kLonger: a[1] = text(LongerText(t)); break;
    case Change::kShorter: a[2] = text(kShorterText); break;
    case Change::kAppend: a[4] = text(AppendedText(t)); break;
    case Change::kEmpty: a[3] = {}; break;
    case Change::kBlob: a[1] = BlobValue(t); break;
    }
    return a;
}

// The checks after a case. exact: no value can have been left allocated, so
// the whole memo file equals a clean run's.
void ExpectFinished(const Scratch &x, Form f, Change ch, Outcome want, bool exact,
                    const std::map<std::uint32_t, Bytes> &values)
{
    const MemoTable &t = x.t;
    const Files now = ReadFiles(t);
    const Files &initial = InitialFiles(f);
    const Files &committed = ReferenceFiles(f, ch, Outcome::kCommitted);
    const Files &rolledBack = ReferenceFiles(f, ch, Outcome::kRolledBack);
    EXPECT_TRUE(LogsIn(x.logs).empty());
    for (const Bytes &rec : Records(t, now.table)) {
        EXPECT_EQ(rec[0] & 0x90, 0) << "a record keeps its mark";
        if (f.tps) {
            EXPECT_EQ(rec.size() > kTpsColumn ? rec[kTpsColumn] : 0, ' ') << "a record keeps its mark";
        }
    }
    const Files *clean = nullptr;
    if (want == Outcome::kCommitted) {
        EXPECT_EQ(Diff(now.table, committed.table), "") << "the committed table";
        clean = &committed;
    } else {
        EXPECT_TRUE(now.table == initial.table || now.table == rolledBack.table) << "the table before";
        clean = now.table == initial.table ? &initial : &rolledBack;
    }
    const bool whole = now.memo == initial.memo || now.memo == committed.memo || now.memo == rolledBack.memo;
    if (exact) {
        EXPECT_TRUE(whole) << "the memo file of a clean run";
        memoblocks::Report rep = memoblocks::Check(t.path, t.memoPath);
        // A record written with a blank reference leaves its old value's
        // blocks to a pack, in a clean run too: memo writes alone free the
        // value they replace.
        if (ch == Change::kEmpty)
            std::erase_if(rep.faults, [](const std::string &s) { return s.ends_with(" is neither used nor free"); });
        EXPECT_TRUE(rep.ok()) << rep.text();
    }
    ExpectReferencedValues(t, now, *clean);
    const std::set<std::uint32_t> nexts = {NextFree(t, initial.memo), NextFree(t, committed.memo),
                                           NextFree(t, rolledBack.memo)};
    EXPECT_TRUE(nexts.count(NextFree(t, now.memo))) << "next free block " << NextFree(t, now.memo);
    EXPECT_EQ(values, ExpectedValues(t, ch, want));
    if (!t.jxb()) {
        const std::string cleanName = clean == &initial ? FormName(f) + ".initial"
                                                        : FormName(f) + "." + ChangeName(ch) +
                                                              (clean == &committed ? ".commit" : ".rollback");
        EXPECT_EQ(DbfreadAll(x.data), DbfreadOf(t, *clean, cleanName));
    }
}

// ---- the crash matrix -----------------------------------------------------------------------

// Points inside the memo writer, named by what they follow.
const char kMemoHeader[] = "@memo.header";   // DBT: the terminator before the new value; FPT, JXV: the header
const char kMemoValue[] = "@memo.value";
std::string PointFor(MemoKind k, const char *p)
{
    const std::string s = p;
    if (s == kMemoHeader) return k == MemoKind::Dbt ? "memo.dbt.after_terminator" : "memo.list.after_header";
    if (s == kMemoValue) return k == MemoKind::Dbt ? "memo.dbt.after_value" : "memo.list.after_value";
    return s;
}

struct CrashCase {
    Form form;
    Change change;
    const char *point;
    Op op;
    Outcome outcome;
    const char *recoveryPoint;
    bool exact;   // the memo file equals a clean run's
    bool powerLoss = false;
};

class TxnMemoCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TxnMemoCrash, RestartFinishesTheTransaction)
{
    const CrashCase &cc = GetParam();
    Scratch x(cc.form);
    (void)ReferenceFiles(cc.form, cc.change, Outcome::kCommitted);
    (void)ReferenceFiles(cc.form, cc.change, Outcome::kRolledBack);
    ASSERT_NO_FATAL_FAILURE(CrashAt(
        x.logs, PointFor(cc.form.kind, cc.point), [&](ServerProcess &s) { return RunTransaction(s, x, cc.change, cc.op); },
        cc.recoveryPoint, cc.powerLoss));
    const std::map<std::uint32_t, Bytes> values = RecoverAndRead(x);
    ExpectFinished(x, cc.form, cc.change, cc.outcome, cc.exact, values);
}

std::vector<CrashCase> Cases()
{
    enum Applies { kAll, kMemoWrite, kAppendOnly, kNotAppend, kUndoEntries };
    struct P {
        const char *point;
        Op op;
        Outcome outcome;
        const char *recovery;
        Applies applies;
        bool afterRelease = false;   // the values given up are free again
        bool powerLoss = false;
        bool undoneByRecovery = false;   // no release was marked: recovery frees the new values
    };
    const Op C = Op::kCommit, R = Op::kRollback;
    const Outcome kC = Outcome::kCommitted, kR = Outcome::kRolledBack;
    const P points[] = {
        // While the change is made.
        {kMemoHeader, C, kR, nullptr, kMemoWrite},
        {kMemoValue, C, kR, nullptr, kMemoWrite},
        {"txn.memo.after_log", C, kR, nullptr, kMemoWrite, false, false, true},
        {"txn.append.after_log", C, kR, nullptr, kAppendOnly},
        {"txn.append.after_record", C, kR, nullptr, kAppendOnly},
        {"txn.update.after_log", C, kR, nullptr, kAll, false, false, true},
        {"txn.update.after_mark", C, kR, nullptr, kNotAppend, false, false, true},
        // Commit.
        {"txn.commit.after_flush", C, kR, nullptr, kAll, false, false, true},
        {"txn.commit.after_state", C, kC, nullptr, kAll},
        {"txn.commit.after_apply", C, kC, nullptr, kAll},
        {"txn.commit.before_done", C, kC, nullptr, kAll, true},
        // Rollback.
        {"txn.rollback.after_state", R, kR, nullptr, kAll, false, false, true},
        {"txn.rollback.after_undo", R, kR, nullptr, kUndoEntries},
        {"txn.rollback.after_mark", R, kR, nullptr, kNotAppend},
        {"txn.rollback.before_done", R, kR, nullptr, kAll, true},
        // Recovery of a commit in progress, itself interrupted.
        {"txn.commit.after_state", C, kC, "txn.recover.after_open", kAll},
        {"txn.commit.after_state", C, kC, "txn.recover.after_apply", kAll},
        {"txn.commit.after_apply", C, kC, "txn.recover.before_done", kAll},
        // Recovery of an open log, itself interrupted.
        {"txn.commit.after_flush", C, kR, "txn.recover.after_apply", kUndoEntries},
        {"txn.commit.after_flush", C, kR, "txn.recover.after_mark", kNotAppend},
        {"txn.rollback.after_undo", R, kR, "txn.recover.before_done", kUndoEntries},
        // Power loss: only what was flushed survives the crash; a committed
        // record never refers to a value that did not reach the disk.
        {"txn.commit.after_state", C, kC, nullptr, kMemoWrite, false, true},
        {"txn.commit.after_apply", C, kC, nullptr, kMemoWrite, false, true},
        {"txn.commit.before_done", C, kC, nullptr, kMemoWrite, true, true},
        {"txn.rollback.after_undo", R, kR, nullptr, kUndoEntries, false, true},
    };
    std::vector<CrashCase> a;
    for (Form f : {Form{MemoKind::Dbt}, Form{MemoKind::Fpt}, Form{MemoKind::Jxv}, Form{MemoKind::Fpt, true}}) {
        const MemoKind k = f.kind;
        for (Change ch : {Change::kLonger, Change::kShorter, Change::kAppend, Change::kEmpty, Change::kBlob}) {
            // The hidden column: the changes of existing records and the append.
            if (f.tps && ch != Change::kLonger && ch != Change::kAppend) continue;
            for (const P &p : points) {
                const bool append = ch == Change::kAppend;
                const bool applies = p.applies == kAll || (p.applies == kMemoWrite && WritesMemo(ch)) ||
                                     (p.applies == kAppendOnly && append) || (p.applies == kNotAppend && !append) ||
                                     (p.applies == kUndoEntries && (WritesMemo(ch) || append));
                if (!applies) continue;
                // Nothing can stay allocated: DBT never reuses space, the
                // releases were made, or no value was written. A value still
                // being written (its pieces not all there) is no clean run's.
                const bool inWriter = p.point == kMemoHeader || p.point == kMemoValue ||
                                      (ch == Change::kBlob && std::string(p.point) == "txn.memo.after_log");
                const bool exact =
                    !inWriter && (k == MemoKind::Dbt || p.afterRelease || p.undoneByRecovery || !WritesMemo(ch));
                a.push_back({f, ch, p.point, p.op, p.outcome, p.recovery, exact, p.powerLoss});
            }
        }
    }
    return a;
}

std::string CaseName(const ::testing::TestParamInfo<CrashCase> &i)
{
    const CrashCase &c = i.param;
    std::string n = FormName(c.form) + "_" + ChangeName(c.change) + "_" + (c.powerLoss ? "PowerLoss_" : "") +
                    (c.point[0] == '@' ? c.point + 1 : c.point);
    if (c.recoveryPoint) n += std::string("_then_") + c.recoveryPoint;
    return CaseIdentifier(n);
}

INSTANTIATE_TEST_SUITE_P(Points, TxnMemoCrash, ::testing::ValuesIn(Cases()), CaseName);

// Recovery killed after its k-th applied entry, for every k, gives the files
// of one clean recovery of the same log.
class TxnMemoRepeatedRecovery : public ::testing::TestWithParam<std::tuple<MemoKind, Change, Op>> {};

TEST_P(TxnMemoRepeatedRecovery, EveryEntryIndexThenDone)
{
    const MemoKind k = std::get<0>(GetParam());
    const Change ch = std::get<1>(GetParam());
    const Op op = std::get<2>(GetParam());
    const Form f{k};
    Scratch x(f);
    (void)ReferenceFiles(f, ch, Outcome::kCommitted);
    (void)ReferenceFiles(f, ch, Outcome::kRolledBack);
    ASSERT_NO_FATAL_FAILURE(CrashAt(x.logs, op == Op::kCommit ? "txn.commit.after_state" : "txn.commit.after_flush",
                                    [&](ServerProcess &s) { return RunTransaction(s, x, ch, Op::kCommit); }));
    // The crashed state, recovered once cleanly, then again entry by entry.
    const Files crashed = ReadFiles(x.t);
    const std::vector<std::string> logs = LogsIn(x.logs);
    ASSERT_EQ(logs.size(), 1u);
    const Bytes log = tabletest::ReadBytes(logs[0]);
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x.logs));
    const Files once = ReadFiles(x.t);
    WriteFiles(x.t, crashed);
    tabletest::WriteBytes(logs[0], log);
    EXPECT_GE(RecoverEntryByEntry(x.logs), 1);
    const Files repeated = ReadFiles(x.t);
    EXPECT_EQ(Diff(repeated.table, once.table), "") << "the table of one clean recovery";
    EXPECT_EQ(Diff(repeated.memo, once.memo), "") << "the memo file of one clean recovery";
    const std::map<std::uint32_t, Bytes> values = RecoverAndRead(x);
    EXPECT_EQ(Diff(ReadFiles(x.t).table, once.table), "") << "a start after the recovery changes nothing";
    ExpectFinished(x, f, ch, op == Op::kCommit ? Outcome::kCommitted : Outcome::kRolledBack, k == MemoKind::Dbt, values);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TxnMemoRepeatedRecovery,
                         ::testing::Combine(::testing::Values(MemoKind::Dbt, MemoKind::Fpt, MemoKind::Jxv),
                                            ::testing::Values(Change::kLonger, Change::kAppend, Change::kBlob),
                                            ::testing::Values(Op::kCommit, Op::kRollback)),
                         [](const auto &i) {
                             return std::string(MemoKindName(std::get<0>(i.param))) + "_" +
                                    ChangeName(std::get<1>(i.param)) +
                                    (std::get<2>(i.param) == Op::kCommit ? "_Redo" : "_Undo");
                         });

} // namespace
