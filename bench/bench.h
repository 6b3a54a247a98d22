// The load generator behind `make bench`: cases measured side by side with
// the floor of the network (a bare ping-pong over loopback) in one run.
//
// A case is a named operation run by one or more clients, each with its own
// connection; the runner repeats it for a few rounds, each bounded in count
// and time, and reports the median rate, the spread between rounds and the
// latency percentiles. Cases register themselves (BENCH_CASE) in
// any file of this folder; `order` places them in the table.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/wire_client.h"

namespace jexbench {

using jextest::Bytes;

// One datagram connection with a lean request loop: a request that fits one
// fragment and a reply of any number of windows, with blocking reads and the
// resend of the request after a quiet step (the server answers it with the
// reply window again or a progress packet). Larger requests go through the
// test client's full protocol.
class UdpConn {
public:
    explicit UdpConn(std::uint16_t port);
    bool Connect(const std::string &path);
    // Status of the reply (0xFFFFFFFF when none came in time); the reply
    // header and data when asked for.
    std::uint32_t Call(const Bytes &header, const Bytes &data, Bytes *replyHeader = nullptr,
                       Bytes *replyData = nullptr);
    jextest::WireClient &Wire() { return wire_; }

private:
    jextest::WireClient wire_;
    std::uint8_t out_[jextest::wire::kMaxDatagram];
    std::uint8_t in_[jextest::wire::kMaxDatagram + 64];
};

// What the runner hands a case: the server and a folder for its tables.
struct Env {
    jextest::ServerProcess *server = nullptr;
    std::string data;       // server-side folder (absolute path) for the case's files
};

// The work of one case in one run: Prepare makes the clients' connections and
// files; Op does one operation for client i and returns the round trips it
// took (0 on failure).
class CaseRun {
public:
    virtual ~CaseRun() = default;
    virtual bool Prepare(Env &env, int clients) = 0;
    virtual int Op(int client) = 0;
    virtual std::string Failure() const { return failure_; }

protected:
    std::string failure_;
};

enum class Floor { Udp, Tcp };

struct CaseSpec {
    int order = 0;
    std::string name;
    int clients = 1;
    Floor floor = Floor::Udp;
    std::function<std::unique_ptr<CaseRun>()> make;
};

std::vector<CaseSpec> &Cases();

struct Registrar {
    explicit Registrar(CaseSpec s) { Cases().push_back(std::move(s)); }
};

#define BENCH_CASE_CAT2(a, b) a##b
#define BENCH_CASE_CAT(a, b) BENCH_CASE_CAT2(a, b)
#define BENCH_CASE(...) static ::jexbench::Registrar BENCH_CASE_CAT(benchCase_, __LINE__)(::jexbench::CaseSpec{__VA_ARGS__})

// Floors: round trips per second of a bare ping-pong with the given number
// of clients (each its own socket and its own echo thread in another
// process), measured like the cases.
struct Sample {
    double rate = 0;            // round trips per second, all clients together
    double p50Us = 0, p99Us = 0;
    long trips = 0;             // round trips of the round, all clients together
    double maxUs = 0;           // the slowest trip
    long slowTrips = 0;         // trips over 1 ms
};

// Runs `op` on `clients` threads for a round bounded by time and count.
Sample RunRound(int clients, const std::function<int(int)> &op, double seconds, long maxOps, bool *failed);

// Ping-pong peers: a forked echo process, stopped by the destructor.
class EchoPeer {
public:
    EchoPeer(Floor kind, int clients);
    ~EchoPeer();
    EchoPeer(const EchoPeer &) = delete;
    EchoPeer &operator=(const EchoPeer &) = delete;
    bool Ok() const { return pid_ > 0; }
    // One round trip on client i's socket.
    int Op(int client);

private:
    Floor kind_;
    int pid_ = -1;
    std::vector<int> fds_;
};

// The server's resident size with many idle clients and with many open
// tables, on a server of its own (the given binary, empty: the one built
// beside the bench); false when a step failed.
bool PrintMemoryFigures(const std::string &binary);

// The soak case: a mixed load for `minutes` on a server of its own (the
// given binary, empty: the one built beside the bench), its resident size,
// descriptors and threads sampled; the exit code of the run (0: every
// answer right and no growth).
int RunSoak(double minutes, const std::string &binary);

} // namespace jexbench
