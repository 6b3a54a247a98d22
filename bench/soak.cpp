// The soak case (jex_bench --soak [MINUTES], make soak): a server of its own
// under a mixed load for some minutes while its resident size, open file
// descriptors and threads are sampled; a verdict on growth at the end.
//
// Each client thread runs cycles, each on a new connection: connect, open
// the shared table (NAME C(10), records R1..Rn), its CDX tag NAME and a
// content order on NAME, then seeks, skips with read-ahead, record locks,
// optimized filters (key ranges and word prefixes) walked to their end and
// requests that answer errors; then a table of its own with a
// memo column (created, appended to, written back, memo values written and
// replaced, a transaction committed or rolled back), closed and removed;
// then the index and the table closed and a disconnect. Now and then a
// cycle leaves its tables, locks and an open transaction to the disconnect
// instead. Every answer is checked: a wrong one ends the soak as failed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "e2e/e2e_fixture.h"
#include "e2e/name_orders.h"
#include "support/wire_tcp.h"

namespace jexbench {

namespace {

using Clock = std::chrono::steady_clock;
using jextest::GetLe16;
using jextest::GetLe32;
using jextest::PutLe16;
using jextest::PutLe32;
using jextest::Reply;
using jextest::SkipRun;
using jextest::SkipRunRequest;
using jextest::RequestHeader;
using jextest::WireClient;

constexpr std::uint32_t kBaseRecords = 20000;
constexpr int kClients = 6;
// Records of a client's own table; its transaction changes one of them.
constexpr std::uint32_t kOwnRecords = 8;
// The own table: NAME C(10), NOTE M(10) in an FPT file.
constexpr std::uint16_t kNoteOffset = 11;
constexpr std::size_t kOwnRecordLength = 21;

enum Kind {
    kCycle, kSeek, kSkip, kLock, kFilter, kWords, kBad, kAppend, kMemo, kCommit, kRollback, kLeftOpen, kTcp, kKinds
};
const char *const kKindNames[kKinds] = {"cycles",       "seeks",   "skips",       "locks",   "filters",
                                       "word queries", "errors asked", "appends", "memo writes", "commits",
                                       "rollbacks",    "left to disconnect", "TCP sessions"};

struct Shared {
    std::uint16_t port = 0;
    std::string data, base, cdx, words;
    std::atomic<bool> stop{false};
    std::atomic<long> counts[kKinds] = {};
    std::mutex m;
    std::string failure;        // the first wrong answer

    pid_t pid = 0;
    // The first failure; with JEX_SOAK_STACKS the server's threads and, for
    // a connection's failure (slot above 0), that slot's records and the
    // queue, taken while the server still holds them (a build with debug
    // information prints the fields).
    void Fail(const std::string &why, int slot = 0)
    {
        std::lock_guard<std::mutex> g(m);
        if (failure.empty()) {
            failure = why;
            if (const char *e = std::getenv("JEX_SOAK_STACKS"); e != nullptr && pid > 0) {
                std::string cmd = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt 12'";
                if (slot > 0) {
                    const std::string n = std::to_string(slot);
                    for (const std::string &x :
                         {"gpstCommTable[" + n + "]", "gpstUserTable[" + n + "].ucInRequest",
                          "gpstUserTable[" + n + "].ucRequestState", "gpstUserTable[" + n + "].ucReplyPending",
                          "gpstUserTable[" + n + "].ucDisconnectPending", "gpstUserTable[" + n + "].stRequestHeader",
                          "gpstUserTable[" + n + "].ucRestricted", "gpstUserTable[" + n + "].pstQueueNext",
                          std::string("gaulCommCounters")})
                        cmd += " -ex 'p " + x + "'";
                }
                cmd += " > " + std::string(e) + " 2>&1";
                if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "soak: no stacks\n");
            }
        }
        stop = true;
    }
};

std::string Padded(const std::string &s) { return (s + std::string(10, ' ')).substr(0, 10); }

// The NAME of base record n ("R" and the number).
std::string BaseName(std::uint32_t n)
{
    char b[16];
    std::snprintf(b, sizeof b, "R%u", n);
    return b;
}

Bytes Text(const std::string &s)
{
    Bytes d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

// How many of the base records a filter NAME = prefix selects (the names are
// "R" and the number).
std::uint32_t PrefixCount(const std::string &prefix)
{
    std::uint32_t n = 0;
    for (std::uint32_t r = 1; r <= kBaseRecords; ++r)
        if (BaseName(r).rfind(prefix, 0) == 0) ++n;
    return n;
}

// One client's cycles; false (with Shared::Fail) at the first wrong answer.
class Client {
public:
    Client(Shared &s, int id) : s_(s), id_(id), rng_(std::uint32_t(1000 + id)) {}

    void Run()
    {
        while (!s_.stop && Cycle()) ++s_.counts[kCycle];
    }

private:
    bool Fail(const std::string &what, std::uint32_t status = 0)
    {
        std::string why = "client " + std::to_string(id_) + " cycle " + std::to_string(cycle_) + ": " + what +
                          (status ? " (status " + std::to_string(status) + ")" : "");
        int slot = 0;
        if (c_) {
            // What the client sent and received last, and whether the
            // server answers the same request once more: progress answers
            // tell a request queued and never served from one never taken.
            slot = c_->User();
            why += "\n  connection " + std::to_string(c_->User()) + " from port " + std::to_string(c_->LocalPort()) +
                   ", last sequence " + std::to_string(c_->Sequence()) + "; " + Exchange(last_) +
                   "\n  last request header:";
            for (std::uint8_t b : lastHeader_) why += " " + std::to_string(b);
            if (status == 0xFFFFFFFFu && (again_ || !lastHeader_.empty())) {
                Reply again;
                jextest::RequestOptions o;
                o.totalTimeoutMs = 3000;
                const bool answered = again_ ? again_(&again) : c_->Request(lastHeader_, lastData_, &again, o);
                why += "\n  the same request once more: " + std::string(answered ? "answered" : "no answer") +
                       " (status " + std::to_string(again.status) + "); " + Exchange(again);
            }
        }
        s_.Fail(why, slot);
        return false;
    }
    static std::string Exchange(const Reply &r)
    {
        return std::to_string(r.progressAnswers) + " progress answers, " + std::to_string(r.serverResendRequests) +
               " resend asks by the server, " + std::to_string(r.clientResendRequests) + " by the client, " +
               std::to_string(r.serverWindowAcks) + " window acks, " + std::to_string(r.windowsReceived) +
               " reply windows, reply header of " + std::to_string(r.header.size()) + " bytes";
    }
    // The request about to be sent, kept for the report of a failure.
    void Note(const Bytes &h, const Bytes &d)
    {
        lastHeader_ = h;
        lastData_ = d;
        last_ = Reply();
    }
    // JEX_SOAK_SKIP names kinds of work left out ("tcp", "filter"), to
    // narrow down what a failure needs.
    static bool Skipped(const char *kind)
    {
        const char *e = std::getenv("JEX_SOAK_SKIP");
        return e != nullptr && std::strstr(e, kind) != nullptr;
    }
    std::uint32_t Rand(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    bool Call(const Bytes &h, const Bytes &d, Reply *r, const char *what)
    {
        Note(h, d);
        const bool answered = c_->Request(h, d, r);
        last_ = *r;
        if (!answered) return Fail(std::string(what) + ": no answer", 0xFFFFFFFFu);
        if (r->status != 0) return Fail(what, r->status);
        return true;
    }

    bool Cycle()
    {
        ++cycle_;
        avoid_ = left_;
        left_ = 0;
        c_ = std::make_unique<WireClient>(s_.port);
        jextest::ConnectOptions co;
        co.path = s_.data;
        jextest::ConnectReply cr;
        if (!c_->Ok() || !c_->Connect(co, &cr) || cr.status != 0)
            return Fail(cr.received ? "connect refused" : "connect: no answer", cr.status);
        Reply r;
        lastHeader_.clear();
        const bool opened = jextest::OpenShared(*c_, s_.base, 1, 1, &r, &h_);
        last_ = r;
        if (!opened) {
            again_ = [&](Reply *a) { return jextest::OpenShared(*c_, s_.base, 1, 1, a, &h_); };
            return Fail("open of the shared table", r.status);
        }
        Bytes ih = RequestHeader(8, h_);
        PutLe16(ih, 3, 1);
        ih[7] = 3;
        if (!Call(ih, Text(s_.cdx), &r, "index open")) return false;
        if (r.header.size() < 6) return Fail("index open reply");
        slot_ = GetLe16(r.header, 4);
        if (!Call(ih, Text(s_.words), &r, "content order open")) return false;
        if (r.header.size() < 6) return Fail("content order open reply");
        // Left to the disconnect: tables, the index, a lock and a transaction.
        const bool leave = Rand(8) == 0;
        for (int k = 0; k < 24 && !s_.stop; ++k) {
            bool ok = true;
            switch (Rand(10)) {
            case 0: case 1: case 2: ok = Seek(); break;
            case 3: case 4: ok = Skip(); break;
            case 5: case 6: ok = Lock(); break;
            case 7: ok = Skipped("filter") || Filter(); break;
            default: ok = Bad(); break;
            }
            if (!ok) return false;
        }
        if (!OwnTable(leave)) return false;
        if (leave) {
            Bytes lh = RequestHeader(28, h_);
            lh[4] = 5;
            PutLe32(lh, 5, 1);
            left_ = LockRecord();
            PutLe32(lh, 9, left_);
            if (!Call(lh, {}, &r, "lock left to the disconnect")) return false;
            ++s_.counts[kLeftOpen];
        } else {
            if (Rand(2) == 0) {
                Bytes ch = RequestHeader(9, h_);
                PutLe16(ch, 3, slot_);
                if (!Call(ch, {}, &r, "index close")) return false;
            }
            if (!Call(RequestHeader(3, h_), {}, &r, "table close")) return false;
        }
        if (!c_->Disconnect()) return Fail("disconnect not acknowledged");
        c_.reset();
        if (cycle_ % 3 == 0 && !Skipped("tcp") && !TcpSession()) return false;
        if (!own_.empty()) {
            ::unlink(own_.c_str());
            ::unlink((own_.substr(0, own_.size() - 3) + "fpt").c_str());
            own_.clear();
        }
        return true;
    }

    // A restricted TCP connection: the login, a request it may not make
    // (9040), then the disconnect request or just the socket's close.
    bool TcpSession()
    {
        jextest::TcpClient t;
        jextest::TcpFrame f;
        jextest::TcpLoginOptions o;
        o.path = s_.data;
        if (!t.Connect(s_.port) || !t.Login(o, &f)) return Fail("TCP login: no answer");
        if (f.type != jextest::tcpwire::kConnectReply || f.bytes.size() < 12 || GetLe32(f.bytes, 8) != 0)
            return Fail("TCP login refused", f.bytes.size() >= 12 ? GetLe32(f.bytes, 8) : 0xFFFFFFFEu);
        if (!t.Request(RequestHeader(19), {}, &f)) return Fail("TCP request: no answer");
        if (f.bytes.size() != 12 || GetLe32(f.bytes, 8) != jextest::wire::Status(9000, 9040))
            return Fail("TCP request on a restricted connection answered",
                        f.bytes.size() >= 12 ? GetLe32(f.bytes, 8) : 0xFFFFFFFEu);
        if (Rand(2) == 0) {
            if (!t.SendAll(jextest::BuildTcpRequest(RequestHeader(30), {})) || !t.WaitClosed(3000))
                return Fail("TCP disconnect request: the connection stayed open");
        }
        t.Close();
        ++s_.counts[kTcp];
        return true;
    }

    // Request 24 on the tag: the record and its NAME checked.
    bool Seek()
    {
        const std::uint32_t rec = 1 + Rand(kBaseRecords);
        const std::string key = Padded(BaseName(rec));
        Bytes h = RequestHeader(24, h_);
        PutLe16(h, 3, slot_);
        PutLe16(h, 5, 0);
        h[7] = ' ';
        PutLe16(h, 10, 10);
        h[12] = 1;
        Reply r;
        if (!Call(h, Bytes(key.begin(), key.end()), &r, "seek")) return false;
        if (r.header.size() < 12 || GetLe16(r.header, 4) != 1 || GetLe32(r.header, 8) != rec)
            return Fail("seek of " + key + " found another record or none");
        if (r.data.size() != jextest::kNameTableRecord || std::memcmp(&r.data[1], key.data(), 10) != 0)
            return Fail("seek of " + key + " read another record");
        ++s_.counts[kSeek];
        return true;
    }

    // Request 67 forward in record order from `from`, `count` records read
    // ahead; the reply checked for its size (the count in *got).
    bool SkipAhead(std::uint32_t from, std::uint16_t count, Reply *r, std::uint16_t *got, const char *what)
    {
        const SkipRunRequest q = SkipRun(h_, from, 1, count);
        if (!Call(q.header, q.data, r, what)) return false;
        *got = r->header.size() >= 10 ? GetLe16(r->header, 8) : 0;
        if (r->header.size() < 10 || r->data.size() < std::size_t(*got) * (jextest::kNameTableRecord + 4))
            return Fail(std::string(what) + ": short reply");
        return true;
    }

    // Request 67 in record order with read-ahead: each record's number and NAME.
    bool Skip()
    {
        const std::uint16_t want = std::uint16_t(1 + Rand(60));
        const std::uint32_t from = 1 + Rand(kBaseRecords - want);
        Reply r;
        std::uint16_t got = 0;
        if (!SkipAhead(from, want, &r, &got, "skip")) return false;
        if (got != want)
            return Fail("skip of " + std::to_string(want) + " from " + std::to_string(from) + " answered another count");
        for (std::uint16_t k = 0; k < want; ++k) {
            const std::size_t at = std::size_t(k) * (jextest::kNameTableRecord + 4);
            const std::uint32_t rec = GetLe32(r.data, at);
            const std::string name = Padded(BaseName(from + 1 + k));
            if (rec != from + 1 + k || std::memcmp(&r.data[at + 5], name.data(), 10) != 0)
                return Fail("skip from " + std::to_string(from) + " answered record " + std::to_string(rec));
        }
        ++s_.counts[kSkip];
        return true;
    }

    // Each client locks records of its own range, so every lock is granted;
    // but the one its last connection left to the disconnect: the disconnect
    // is acknowledged before the worker that ends the connection frees it.
    std::uint32_t LockRecord()
    {
        for (;;) {
            const std::uint32_t rec = 1 + std::uint32_t(id_) * 1000 + Rand(1000);
            if (rec != avoid_) return rec;
        }
    }

    bool Lock()
    {
        const std::uint32_t rec = LockRecord();
        Bytes h = RequestHeader(28, h_);
        h[4] = 5;
        PutLe32(h, 5, 1);
        PutLe32(h, 9, rec);
        Reply r;
        if (!Call(h, {}, &r, "lock")) return false;
        if (r.header.size() < 13 || GetLe32(r.header, 9) != rec) return Fail("lock of " + std::to_string(rec) + " refused");
        Bytes u = RequestHeader(29, h_);
        u[3] = 5;
        PutLe32(u, 4, 1);
        PutLe32(u, 8, rec);
        if (!Call(u, {}, &r, "unlock")) return false;
        ++s_.counts[kLock];
        return true;
    }

    // Request 65 answered from the tag or, for a full-text query of the
    // names (a word prefix), from the content order (level full), then top
    // and request 67 to the end: as many records as the prefix selects, each
    // of them; the filter cleared (set command 14).
    bool Filter()
    {
        const std::string prefix = BaseName(100 + Rand(100));
        std::string lower = prefix;
        lower[0] = 'r';
        const bool words = Rand(2) == 0;
        Bytes fh = RequestHeader(65, h_);
        PutLe16(fh, 3, 3);
        fh[9] = 1;
        Reply r;
        if (!Call(fh, Text(words ? "CONTAINS(NAME, '" + lower + "*')" : "NAME = '" + prefix + "'"), &r,
                  "optimized filter"))
            return false;
        if (r.header.size() < 9 || r.header[4] != 3)
            return Fail("filter on " + prefix + " not answered by the tag (level " +
                        std::to_string(r.header.size() > 4 ? r.header[4] : 0) + ")");
        Bytes th = RequestHeader(21, h_);
        PutLe16(th, 3, 0xFFFF);
        th[5] = 1;
        PutLe16(th, 6, 0xFFFF);
        th[8] = ' ';
        if (!Call(th, {}, &r, "top")) return false;
        if (r.header.size() < 8) return Fail("top reply");
        std::uint32_t cur = GetLe32(r.header, 4), seen = 0;
        auto matches = [&](std::uint32_t rec) { return BaseName(rec).rfind(prefix, 0) == 0; };
        if (cur != 0) {
            if (!matches(cur)) return Fail("filter top on record " + std::to_string(cur));
            ++seen;
        }
        while (cur != 0) {
            std::uint16_t got = 0;
            if (!SkipAhead(cur, 100, &r, &got, "filtered skip")) return false;
            for (std::uint16_t k = 0; k < got; ++k) {
                const std::uint32_t rec = GetLe32(r.data, std::size_t(k) * (jextest::kNameTableRecord + 4));
                if (rec <= cur || !matches(rec)) return Fail("filter on " + prefix + " visited " + std::to_string(rec));
                cur = rec;
                ++seen;
            }
            if (got == 0 || GetLe16(r.header, 4) != 0) break;
        }
        if (seen != PrefixCount(prefix))
            return Fail("filter on " + prefix + " visited " + std::to_string(seen) + " records, not " +
                        std::to_string(PrefixCount(prefix)));
        Bytes ch = RequestHeader(38, h_);
        ch[3] = 14;
        if (!Call(ch, {}, &r, "filter clear")) return false;
        ++s_.counts[words ? kWords : kFilter];
        return true;
    }

    // Requests that answer errors: an unknown code (9040), a table handle
    // never given, a record past the end, a seek on an index slot not open.
    bool Bad()
    {
        Reply r;
        const std::uint32_t k = Rand(4);
        Bytes h;
        if (k == 0) h = RequestHeader(0);
        else if (k == 1 || k == 2) {
            h = RequestHeader(19, k == 1 ? std::uint16_t(h_ + 4000) : h_);
            PutLe32(h, 3, k == 1 ? 1 : kBaseRecords + 5);
        } else {
            h = RequestHeader(24, h_);
            PutLe16(h, 3, std::uint16_t(slot_ + 40));
            h[7] = ' ';
            PutLe16(h, 10, 10);
            h[12] = 1;
        }
        const Bytes d = k == 3 ? Bytes(10, 'R') : Bytes();
        if (!c_->Request(h, d, &r)) return Fail("bad request " + std::to_string(k) + ": no answer");
        if (k == 0 ? r.status != jextest::wire::Status(9000, 9040) : r.status == 0)
            return Fail("bad request " + std::to_string(k) + " answered", r.status == 0 ? 0xFFFFFFFEu : r.status);
        ++s_.counts[kBad];
        return true;
    }

    Bytes Image(const std::string &name, const Bytes &old) const
    {
        Bytes img = old.size() == kOwnRecordLength ? old : Bytes(kOwnRecordLength, ' ');
        const std::string n = Padded(name);
        std::memcpy(&img[1], n.data(), 10);
        return img;
    }
    Bytes GoTo(std::uint32_t rec, std::uint32_t *status)
    {
        Reply r;
        *status = 0xFFFFFFFF;
        Bytes h = RequestHeader(19, own_h_);
        PutLe32(h, 3, rec);
        if (!c_->Request(h, {}, &r)) return {};
        *status = r.status;
        return r.data;
    }
    bool NameIs(std::uint32_t rec, const std::string &name, const char *what)
    {
        std::uint32_t st = 0;
        const Bytes img = GoTo(rec, &st);
        if (st != 0) return Fail(std::string(what) + ": read", st);
        if (img.size() != kOwnRecordLength || std::memcmp(&img[1], Padded(name).data(), 10) != 0)
            return Fail(std::string(what) + ": record " + std::to_string(rec) + " is not " + name);
        return true;
    }
    // Update 92 with one record image.
    bool WriteBack(std::uint32_t rec, const Bytes &img, const char *what)
    {
        Bytes d(5, 0);
        d[0] = 92;
        PutLe16(d, 1, own_h_);
        PutLe16(d, 3, 1);
        d.push_back(1);
        for (int k = 0; k < 4; ++k) d.push_back(std::uint8_t(rec >> (8 * k)));
        d.insert(d.end(), img.begin(), img.end());
        Reply r;
        return Call(RequestHeader(92), d, &r, what);
    }
    // Request 47 (block answered), then 102 and 69 read it back.
    bool Memo(std::uint32_t rec, std::uint32_t *block, const std::string &text)
    {
        Bytes h = RequestHeader(47, own_h_);
        Bytes d(text.begin(), text.end());
        d.push_back(0x1A);
        PutLe32(h, 3, *block);
        PutLe32(h, 7, std::uint32_t(d.size()));
        PutLe32(h, 11, rec);
        h[15] = 1;
        PutLe16(h, 16, kNoteOffset);
        Reply r;
        if (!Call(h, d, &r, "memo write")) return false;
        if (r.header.size() < 8 || GetLe32(r.header, 4) == 0) return Fail("memo write answered no block");
        *block = GetLe32(r.header, 4);
        Bytes lh = RequestHeader(102, own_h_);
        PutLe32(lh, 3, *block);
        if (!Call(lh, {}, &r, "memo length")) return false;
        if (r.header.size() < 8 || GetLe32(r.header, 4) != text.size()) return Fail("memo length");
        Bytes rh = RequestHeader(69, own_h_);
        PutLe32(rh, 3, *block);
        PutLe32(rh, 7, std::uint32_t(text.size()));
        if (!Call(rh, {}, &r, "memo read")) return false;
        if (std::string(r.data.begin(), r.data.end()) != text) return Fail("memo read another text");
        ++s_.counts[kMemo];
        return true;
    }

    // A table of this cycle's own: appends and write-backs, memo values, a
    // transaction. With `leave` the table and an open transaction are left
    // to the disconnect.
    bool OwnTable(bool leave)
    {
        own_ = s_.data + "/c" + std::to_string(id_) + "_" + std::to_string(cycle_) + ".dbf";
        Reply r = jextest::CreateTable(*c_, own_,
                                       jextest::DbfImage(0xF5, {{"NAME", 'C', 10, 0}, {"NOTE", 'M', 10, 0}}), 1, 2, 64);
        if (r.status != 0 || r.header.size() < 6) return Fail("create of the own table", r.status);
        own_h_ = GetLe16(r.header, 4);
        for (std::uint32_t k = 1; k <= kOwnRecords; ++k) {
            if (!Call(RequestHeader(76, own_h_), {}, &r, "append")) return false;
            if (r.data.size() < 8 || GetLe32(r.data, 4) != k) return Fail("append answered another record");
            if (!WriteBack(k, Image("N" + std::to_string(k), {}), "write-back")) return false;
            ++s_.counts[kAppend];
        }
        for (std::uint32_t k = 1; k <= kOwnRecords; ++k)
            if (!NameIs(k, "N" + std::to_string(k), "write-back")) return false;
        // A value, a longer one (new space) and a shorter one (in place).
        const std::uint32_t rec = 1 + Rand(kOwnRecords);
        std::uint32_t block = 0;
        if (!Memo(rec, &block, "text of cycle " + std::to_string(cycle_)) ||
            !Memo(rec, &block, std::string(200 + Rand(300), char('a' + Rand(26)))) || !Memo(rec, &block, "short"))
            return false;
        // A transaction: a record changed and one appended, then committed or
        // rolled back; what is read afterwards is checked.
        Bytes h = RequestHeader(43);
        PutLe16(h, 3, 1);
        if (!Call(h, {}, &r, "begin")) return false;
        const std::uint32_t changed = 1 + Rand(kOwnRecords);
        std::uint32_t st = 0;
        const Bytes old = GoTo(changed, &st);
        if (st != 0) return Fail("read in the transaction", st);
        Bytes wh = RequestHeader(20, own_h_);
        PutLe32(wh, 3, changed);
        if (!Call(wh, Image("TXN", old), &r, "write in the transaction")) return false;
        if (!Call(RequestHeader(76, own_h_), {}, &r, "append in the transaction")) return false;
        if (leave) return true;
        const bool commit = Rand(2) == 0;
        PutLe16(h, 3, commit ? 2 : 3);
        if (!Call(h, {}, &r, commit ? "commit" : "rollback")) return false;
        if (!NameIs(changed, commit ? "TXN" : "N" + std::to_string(changed), commit ? "commit" : "rollback"))
            return false;
        ++s_.counts[commit ? kCommit : kRollback];
        return Call(RequestHeader(3, own_h_), {}, &r, "close of the own table");
    }

    Shared &s_;
    int id_;
    std::mt19937 rng_;
    long cycle_ = 0;
    std::unique_ptr<WireClient> c_;
    Bytes lastHeader_, lastData_;
    Reply last_;
    std::function<bool(Reply *)> again_;   // sends the failed request once more, when not lastHeader_
    std::uint16_t h_ = 0, slot_ = 0, own_h_ = 0;
    std::uint32_t left_ = 0, avoid_ = 0;   // the record this cycle leaves locked, the one the last cycle left
    std::string own_;
};

// VmRSS (KB) and Threads from /proc/<pid>/status, open descriptors from fd/.
struct Probe {
    double seconds = 0;
    long rssKb = 0, fds = 0, threads = 0;
    long cycles = 0;
};

Probe ReadProbe(pid_t pid)
{
    Probe p;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE *f = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long v = 0;
            if (std::sscanf(line, "VmRSS: %ld", &v) == 1) p.rssKb = v;
            else if (std::sscanf(line, "Threads: %ld", &v) == 1) p.threads = v;
        }
        std::fclose(f);
    }
    // The descriptors of the tables open at that moment come and go: the
    // lowest count of a few quick looks.
    for (int look = 0; look < 10; ++look) {
        long n = 0;
        if (DIR *d = ::opendir((base + "/fd").c_str())) {
            while (dirent *e = ::readdir(d))
                if (e->d_name[0] != '.') ++n;
            ::closedir(d);
        }
        p.fds = look == 0 ? n : std::min(p.fds, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
}

// Least-squares slope of y over x.
double Slope(const std::vector<double> &x, const std::vector<double> &y)
{
    const std::size_t n = x.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= double(n);
    my /= double(n);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

double MedianOf(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The verdict on one series of the samples after the warm-up: the slope of
// a fit over the second half (per minute), and the last quarter against the
// first quarter (their medians). A count that moves with the work of the
// moment (descriptors of the tables open just then) is judged by the level
// it returns to: the fit goes through the lowest value of each run of five
// samples, and the quarters compare their lowest values. True when both are
// within their limits.
bool Judge(const char *name, const char *unit, const std::vector<Probe> &ps, long Probe::*field, double slopeLimit,
           double riseLimit, bool floor)
{
    std::vector<double> x, y;
    const std::size_t group = floor ? 5 : 1;
    for (std::size_t i = ps.size() / 2; i + group <= ps.size(); i += group) {
        double t = 0, v = double(ps[i].*field);
        for (std::size_t k = i; k < i + group; ++k) {
            t += ps[k].seconds / 60.0;
            v = std::min(v, double(ps[k].*field));
        }
        x.push_back(t / double(group));
        y.push_back(v);
    }
    const double slope = Slope(x, y);
    const std::size_t q = std::max<std::size_t>(1, ps.size() / 4);
    std::vector<double> first, last;
    for (std::size_t i = 0; i < q; ++i) first.push_back(double(ps[i].*field));
    for (std::size_t i = ps.size() - q; i < ps.size(); ++i) last.push_back(double(ps[i].*field));
    const double rise = floor ? *std::min_element(last.begin(), last.end()) - *std::min_element(first.begin(), first.end())
                              : MedianOf(last) - MedianOf(first);
    const bool ok = slope <= slopeLimit && rise <= riseLimit;
    std::printf("%-8s slope over the second half%s %+8.1f%s/min (limit %.0f); last quarter - first quarter (%s) "
                "%+8.1f%s (limit %.0f): %s\n",
                name, floor ? " (lowest of 5)" : "", slope, unit, slopeLimit, floor ? "lowest" : "medians", rise, unit,
                riseLimit, ok ? "no growth" : "GROWTH");
    return ok;
}

// A content order on NAME (request 7 for a new CDX, request 79 with the
// content flag), closed so that every client can open it; empty on success.
std::string BuildWords(WireClient &w, std::uint16_t h, const std::string &path)
{
    Bytes c = RequestHeader(7, h);
    c[3] = 3;
    Reply r;
    if (!w.Request(c, Text(path), &r) || r.status != 0 || r.header.size() < 6)
        return "content order create status " + std::to_string(r.status);
    const std::uint16_t slot = GetLe16(r.header, 4);
    Bytes b = RequestHeader(79, h);
    b[3] = 3;
    PutLe16(b, 4, slot);
    PutLe16(b, 6, 0);
    PutLe16(b, 8, 0x40 | 0x200);
    PutLe16(b, 10, 2);
    PutLe16(b, 12, 0xFFFF);
    PutLe16(b, 14, 0xFFFF);
    b[17] = ' ';
    Bytes d(146, 0);
    std::memcpy(d.data(), "WORDS", 5);
    PutLe16(d, 129, 16);
    // The column, then the delimiters, noise words, dropped and conditional characters.
    for (const char *t : {"NAME", " ", "", "", ""}) {
        const Bytes x = Text(t);
        d.insert(d.end(), x.begin(), x.end());
    }
    jextest::RequestOptions o;
    o.totalTimeoutMs = 120000;
    if (!w.Request(b, d, &r, o) || r.status != 0) return "content order build status " + std::to_string(r.status);
    Bytes cl = RequestHeader(9, h);
    PutLe16(cl, 3, slot);
    if (!w.Request(cl, {}, &r) || r.status != 0) return "content order close status " + std::to_string(r.status);
    return "";
}

} // namespace

int RunSoak(double minutes, const std::string &binary)
{
    Shared s;
    jextest::ServerProcess srv;
    if (!binary.empty()) srv.SetBinary(binary);
    const std::string tps = srv.Root() + "/tps";
    ::mkdir(tps.c_str(), 0755);
    srv.SetText("TPS_LOGS", tps);
    srv.SetDword("CONNECTIONS", 64);
    if (!srv.Start()) {
        std::printf("soak: the server did not start\n%s\n", srv.Stderr().c_str());
        return 1;
    }
    s.port = srv.UdpPort();
    s.pid = srv.Pid();
    s.data = srv.Root() + "/soak";
    ::mkdir(s.data.c_str(), 0755);
    s.base = s.data + "/base.dbf";
    s.cdx = s.data + "/base.cdx";
    s.words = s.data + "/words.cdx";
    {
        WireClient w(s.port);
        Reply r;
        std::uint16_t h = 0;
        std::string why;
        if (!jextest::WriteNameTable(s.base, kBaseRecords)) why = "cannot write " + s.base;
        else if (!jextest::ConnectTo(w, s.data) || !jextest::OpenShared(w, s.base, 1, 1, &r, &h))
            why = "open of the shared table";
        else why = jextest::BuildNameOrder(w, h, 3, s.cdx);
        if (why.empty()) why = BuildWords(w, h, s.words);
        if (why.empty() && (!w.Request(RequestHeader(3, h), {}, &r) || r.status != 0)) why = "close after the build";
        w.Disconnect();
        if (!why.empty()) {
            std::printf("soak: %s\n", why.c_str());
            return 1;
        }
    }

    const double total = std::max(0.5, minutes) * 60.0;
    // The warm-up fills caches, pools and the allocator's arenas.
    const double warmUp = std::clamp(total * 0.1, 20.0, 60.0);
    const double step = total >= 300 ? 5.0 : 2.0;
    std::printf("soak: %d clients for %.1f min on jex pid %d; samples every %.0f s after a warm-up of %.0f s\n",
                kClients, total / 60.0, int(srv.Pid()), step, warmUp);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(s, i));
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { clients[std::size_t(i)]->Run(); });

    const Clock::time_point t0 = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const Probe started = ReadProbe(srv.Pid());
    std::vector<Probe> series;
    std::printf("%8s %12s %6s %8s %10s\n", "seconds", "VmRSS KB", "fds", "threads", "cycles");
    std::fflush(stdout);
    double next = warmUp;
    while (!s.stop && elapsed() < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (elapsed() < next) continue;
        next += step;
        Probe p = ReadProbe(srv.Pid());
        p.seconds = elapsed();
        p.cycles = s.counts[kCycle];
        if (p.rssKb == 0) {
            s.Fail("the server is gone");
            break;
        }
        series.push_back(p);
        std::printf("%8.0f %12ld %6ld %8ld %10ld\n", p.seconds, p.rssKb, p.fds, p.threads, p.cycles);
        std::fflush(stdout);
    }
    s.stop = true;
    for (std::thread &t : threads) t.join();
    clients.clear();

    std::printf("\nsoak: started at %ld KB, %ld fds, %ld threads; ", started.rssKb, started.fds, started.threads);
    for (int k = 0; k < kKinds; ++k) std::printf("%s%ld %s", k ? ", " : "", s.counts[k].load(), kKindNames[k]);
    std::printf("\n");
    bool ok = s.failure.empty();
    if (!ok) std::printf("soak FAILED: %s\n", s.failure.c_str());
    for (int k = 0; k < kKinds; ++k)
        if (s.counts[k] == 0 && k != kLeftOpen) {
            std::printf("soak FAILED: no %s\n", kKindNames[k]);
            ok = false;
        }
    if (series.size() < 8) {
        std::printf("soak FAILED: %zu samples, too few for a verdict\n", series.size());
        ok = false;
    } else {
        if (total < 300)
            std::printf("(a run under 5 minutes may end before the allocator's warm-up does: the resident-size "
                        "verdict of the full 10 minutes is the one to read)\n");
        // Limits: a leak of a few dozen bytes a cycle shows in either rule.
        ok = Judge("VmRSS", " KB", series, &Probe::rssKb, 64, 1024, false) && ok;
        ok = Judge("fds", "", series, &Probe::fds, 2, 2, true) && ok;
        ok = Judge("threads", "", series, &Probe::threads, 1, 2, true) && ok;
    }
    // A sanitizer build reports leaks and faults on its error output at exit.
    const bool stopped = srv.Stop();
    const std::string err = srv.Stderr();
    const bool reported = err.find("LeakSanitizer") != std::string::npos ||
                          err.find("AddressSanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
    if (!s.failure.empty()) {
        // What the server logged around a wrong answer (its error log, its output).
        const std::string logs = srv.OutputAndLogs();
        std::printf("the server's output and logs (last 6000 bytes):\n%s\n",
                    logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0).c_str());
    }
    if (!stopped || reported) {
        std::printf("soak FAILED: the server did not stop cleanly%s\n%s\n", reported ? " (a sanitizer report)" : "",
                    err.c_str());
        ok = false;
    }
    std::printf("soak verdict: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace jexbench
