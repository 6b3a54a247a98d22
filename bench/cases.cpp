// The cases of the request path: the no-op, reads, skips and appends on one
// table, appends of eight clients to one shared table, and an invalid
// request. Each client has its own connection; every answer is checked, a
// wrong one fails the case.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "bench/bench.h"
#include "e2e/e2e_fixture.h"
#include "platform/byteorder.h"

namespace jexbench {

namespace {

using jextest::RequestHeader;

constexpr std::uint32_t kRecords = 1000;

// The NAME C(10) table with `records` records named R1, R2, ...
bool WriteNameTable(const std::string &path, std::uint32_t records)
{
    Bytes b = jextest::NameTableHeader(records);
    for (std::uint32_t i = 1; i <= records; ++i) {
        Bytes rec(jextest::kNameTableRecord, ' ');
        std::string name = "R" + std::to_string(i);
        std::memcpy(&rec[1], name.data(), name.size());
        b.insert(b.end(), rec.begin(), rec.end());
    }
    b.push_back(0x1A);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return bool(f);
}

// Clients connected to the case's folder, each with the table open when a
// table is named.
class ClientsRun : public CaseRun {
public:
    explicit ClientsRun(std::uint32_t records = 0, bool table = false) : records_(records), table_(table) {}
    bool Prepare(Env &env, int clients) override
    {
        const std::string path = env.data + "/t.dbf";
        if (table_ && !WriteNameTable(path, records_)) return Fail("cannot write " + path);
        for (int i = 0; i < clients; ++i) {
            conns_.push_back(std::make_unique<UdpConn>(env.server->UdpPort()));
            if (!conns_.back()->Connect(env.data)) return Fail("connect refused");
            handles_.push_back(0);
            if (!table_) continue;
            jextest::Reply r;
            if (!jextest::OpenShared(conns_.back()->Wire(), path, 2, 1, &r, &handles_.back()))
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

} // namespace

} // namespace jexbench
