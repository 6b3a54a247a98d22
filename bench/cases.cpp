// The cases of the request path: the no-op, reads, skips and appends on one
// table, appends of eight clients to one shared table, and an invalid
// request. Each client has its own connection; every answer is checked, a
// wrong one fails the case.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/bench.h"
#include "bench/client_engine/kdl/bench_keys.h"
#include "e2e/name_orders.h"
#include "e2e/e2e_fixture.h"
#include "platform/byteorder.h"

namespace jexbench {

namespace {

using jextest::RequestHeader;

constexpr std::uint32_t kRecords = 1000;

// Clients connected to the case's folder, each with the table open when a
// table is named.
class ClientsRun : public CaseRun {
public:
    explicit ClientsRun(std::uint32_t records = 0, bool table = false, std::uint8_t mode = 2)
        : records_(records), table_(table), mode_(mode)
    {
    }
    bool Prepare(Env &env, int clients) override
    {
        const std::string path = env.data + "/t.dbf";
        if (table_ && !jextest::WriteNameTable(path, records_)) return Fail("cannot write " + path);
        for (int i = 0; i < clients; ++i) {
            conns_.push_back(std::make_unique<UdpConn>(env.server->UdpPort()));
            if (!conns_.back()->Connect(env.data)) return Fail("connect refused");
            handles_.push_back(0);
            if (!table_) continue;
            jextest::Reply r;
            if (!jextest::OpenShared(conns_.back()->Wire(), path, mode_, 1, &r, &handles_.back()))
                return Fail("open status " + std::to_string(r.status));
        }
        return true;
    }

protected:
    bool Fail(const std::string &why)
    {
        failure_ = why;
        return false;
    }
    int Check(std::uint32_t status, std::uint32_t want, const char *what)
    {
        if (status == want) return 1;
        failure_ = std::string(what) + " status " + std::to_string(status);
        return 0;
    }

    std::uint32_t records_;
    bool table_;
    std::uint8_t mode_;
    std::vector<std::unique_ptr<UdpConn>> conns_;
    std::vector<std::uint16_t> handles_;
    std::vector<std::uint32_t> next_ = std::vector<std::uint32_t>(64, 0);
};

class NoOp : public ClientsRun {
public:
    int Op(int i) override { return Check(conns_[i]->Call(header_, {}), 0, "no-op"); }

private:
    Bytes header_ = RequestHeader(62);
};

class Invalid : public ClientsRun {
public:
    int Op(int i) override { return Check(conns_[i]->Call(header_, {}), jextest::wire::Status(9000, 9040), "invalid"); }

private:
    Bytes header_ = RequestHeader(0);
};

class ReadByNumber : public ClientsRun {
public:
    ReadByNumber() : ClientsRun(kRecords, true) {}
    int Op(int i) override
    {
        const std::uint32_t rec = next_[i]++ % records_ + 1;
        Bytes h = RequestHeader(19, handles_[i]);
        plat::PutU32(&h[3], rec);
        Bytes data;
        const int ok = Check(conns_[i]->Call(h, {}, nullptr, &data), 0, "read");
        if (ok && data.size() != jextest::kNameTableRecord) return Check(1, 0, "read length");
        return ok;
    }
};

class SkipOne : public ClientsRun {
public:
    SkipOne() : ClientsRun(kRecords, true) {}
    int Op(int i) override
    {
        const std::uint32_t from = next_[i]++ % (records_ - 1) + 1;
        Bytes h = RequestHeader(23, handles_[i]);
        plat::PutU16(&h[3], 0xFFFF);
        plat::PutU16(&h[5], 0xFFFF);
        plat::PutU32(&h[8], 1);
        plat::PutU32(&h[12], from);
        Bytes head;
        const int ok = Check(conns_[i]->Call(h, {}, &head), 0, "skip");
        if (ok && (head.size() < 12 || plat::GetU32(&head[8]) != from + 1)) return Check(1, 0, "skip landed elsewhere");
        return ok;
    }
};

// Append (76) and write the new record back (92, which also gives the
// append's record lock back): two round trips.
class AppendWrite : public ClientsRun {
public:
    AppendWrite() : ClientsRun(0, true) {}
    int Op(int i) override
    {
        Bytes data;
        if (!Check(conns_[i]->Call(RequestHeader(76, handles_[i]), {}, nullptr, &data), 0, "append")) return 0;
        if (data.size() != 16) return Check(1, 0, "append reply length");
        const std::uint32_t rec = plat::GetU32(&data[4]);
        Bytes d(5, 0);
        d[0] = 92;
        plat::PutU16(&d[1], handles_[i]);
        plat::PutU16(&d[3], 1);
        d.push_back(1);
        for (int k = 0; k < 4; ++k) d.push_back(std::uint8_t(rec >> (8 * k)));
        Bytes img(jextest::kNameTableRecord, ' ');
        std::string name = "C" + std::to_string(i) + "N" + std::to_string(rec);
        std::memcpy(&img[1], name.data(), std::min<std::size_t>(name.size(), 10));
        d.insert(d.end(), img.begin(), img.end());
        if (!Check(conns_[i]->Call(RequestHeader(92), d), 0, "write-back")) return 0;
        return 2;
    }
};

// Exact seeks (request 24, the record read with it) of existing keys in an
// order on NAME over 10^5 records: an NTX file or a CDX tag, built by the
// server (requests 7 and 48) and opened by every client (request 8). Each
// client seeks the keys in its own random order; the record number and the
// record's NAME are checked. Locking mode 1: the server alone writes the
// files, as a database server owns its own, so the shared page cache is on.
constexpr std::uint32_t kSeekRecords = 100000;

class SeekKey : public ClientsRun {
public:
    explicit SeekKey(std::uint8_t kind) : ClientsRun(kSeekRecords, true, 1), kind_(kind) {}
    bool Prepare(Env &env, int clients) override
    {
        if (!ClientsRun::Prepare(env, clients)) return false;
        const std::string file = env.data + (kind_ == 1 ? "/t.ntx" : "/t.cdx");
        const std::string why = jextest::BuildNameOrder(conns_[0]->Wire(), handles_[0], kind_, file);
        if (!why.empty()) return Fail(why);
        jextest::Reply r;
        Bytes name(file.begin(), file.end());
        name.push_back(0);
        slots_.assign(std::size_t(clients), 0);
        for (int i = 0; i < clients; ++i) {
            Bytes h = RequestHeader(8, handles_[i]);
            jextest::PutLe16(h, 3, 1);
            h[7] = kind_;
            if (!conns_[i]->Wire().Request(h, name, &r) || r.status != 0 || r.header.size() < 6)
                return Fail("index open status " + std::to_string(r.status));
            slots_[i] = jextest::GetLe16(r.header, 4);
        }
        // One random order of every key, each client starting elsewhere in it.
        order_ = benchkeys::Order(records_);
        for (int i = 0; i < clients; ++i) next_[i] = std::uint32_t(i) * (records_ / std::uint32_t(clients));
        return true;
    }
    int Op(int i) override
    {
        const std::uint32_t rec = order_[next_[i]++ % records_];
        char key[16];
        benchkeys::Key(rec, key);
        Bytes h = RequestHeader(24, handles_[i]);
        plat::PutU16(&h[3], slots_[i]);
        plat::PutU16(&h[5], kind_ == 1 ? 0xFFFF : 0);
        h[7] = ' ';
        plat::PutU16(&h[10], 10);
        h[12] = 1;
        Bytes head, data;
        if (!Check(conns_[i]->Call(h, Bytes(key, key + 10), &head, &data), 0, "seek")) return 0;
        if (head.size() < 12 || plat::GetU16(&head[4]) != 1 || plat::GetU32(&head[8]) != rec)
            return Check(1, 0, "seek found another record or none");
        if (data.size() != jextest::kNameTableRecord || std::memcmp(&data[1], key, 10) != 0)
            return Check(1, 0, "seek read another record");
        return 1;
    }

private:
    std::uint8_t kind_;
    std::vector<std::uint16_t> slots_;
    std::vector<std::uint32_t> order_;
};

template <class T>
std::function<std::unique_ptr<CaseRun>()> Make()
{
    return [] { return std::make_unique<T>(); };
}

BENCH_CASE(10, "no-op request 62", 1, Floor::Udp, Make<NoOp>());
BENCH_CASE(20, "no-op request 62", 8, Floor::Udp, Make<NoOp>());
BENCH_CASE(30, "read by number 19", 1, Floor::Udp, Make<ReadByNumber>());
BENCH_CASE(40, "skip one 23", 1, Floor::Udp, Make<SkipOne>());
BENCH_CASE(50, "append 76 + write-back 92", 1, Floor::Udp, Make<AppendWrite>());
BENCH_CASE(60, "append + write-back, one shared table", 8, Floor::Udp, Make<AppendWrite>());
BENCH_CASE(70, "invalid request (code 0, 9040)", 1, Floor::Udp, Make<Invalid>());
BENCH_CASE(80, "seek 24, CDX tag, 10^5 keys", 1, Floor::Udp, [] { return std::make_unique<SeekKey>(3); });
BENCH_CASE(81, "seek 24, CDX tag, 10^5 keys", 8, Floor::Udp, [] { return std::make_unique<SeekKey>(3); });
BENCH_CASE(82, "seek 24, NTX order, 10^5 keys", 1, Floor::Udp, [] { return std::make_unique<SeekKey>(1); });
BENCH_CASE(83, "seek 24, NTX order, 10^5 keys", 8, Floor::Udp, [] { return std::make_unique<SeekKey>(1); });

} // namespace

} // namespace jexbench
