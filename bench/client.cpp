// The bench's own request loop, the round runner and the ping-pong peers.
#include "bench/bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/byteorder.h"

namespace jexbench {

namespace wire = jextest::wire;

// The function-local static is built on the first call, so the list is ready even for a caller
// that runs during static initialization. Callers share this one vector by reference.
std::vector<CaseSpec> &Cases()
{
    static std::vector<CaseSpec> cases;
    return cases;
}

namespace {

constexpr int kStepMs = 200;          // quiet this long: send the request again
constexpr int kCallMs = 5000;         // give up on one call

using Clock = std::chrono::steady_clock;

// Zero milliseconds gives a zero timeval, which SO_RCVTIMEO takes as no timeout, so recv then
// blocks for as long as it must. 200 ms becomes 0 s and 200000 us.
void SetReceiveTimeout(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The sum keeps its low 16 bits, so 65535 + 2 gives 1. Passing an earlier result as `sum`
// continues it over a second range, which lets callers step over the checksum field between header
// and data.
std::uint16_t ByteSum(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return std::uint16_t(sum);
}

// Takes the port in host order. Port 0 makes bind pick a free one, which EchoPeer reads back with
// getsockname.
sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

UdpConn::UdpConn(std::uint16_t port) : wire_(port)
{
    sockaddr_in a = Loopback(port);
    // Connected: the kernel filters foreign senders and send/recv need no address.
    if (wire_.Ok()) ::connect(wire_.Fd(), reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// The short timeout goes on after the handshake. Call relies on it: its receive loop resends only
// when recv returns on a quiet step.
bool UdpConn::Connect(const std::string &path)
{
    jextest::ConnectOptions o;
    o.path = path;
    jextest::ConnectReply r;
    if (!wire_.Connect(o, &r) || r.status != 0) return false;
    SetReceiveTimeout(wire_.Fd(), kStepMs);
    return true;
}

// Returns the reply's status, or 0xFFFFFFFF when the call fails. Either output pointer may be
// null, and fragment data is then checked but not kept. The datagrams are built and read in the
// member buffers, so one connection carries one call at a time.
std::uint32_t UdpConn::Call(const Bytes &header, const Bytes &data, Bytes *replyHeader, Bytes *replyData)
{
    if (data.size() > 512) {
        // More than one fragment: the full protocol of the test client.
        SetReceiveTimeout(wire_.Fd(), 0);
        jextest::Reply r;
        bool ok = wire_.Request(header, data, &r);
        // Restored before the result is looked at, so a failed long request also leaves the socket
        // ready for the next short one.
        SetReceiveTimeout(wire_.Fd(), kStepMs);
        if (!ok) return 0xFFFFFFFFu;
        if (replyHeader) *replyHeader = r.header;
        if (replyData) *replyData = r.data;
        return r.status;
    }
    const int fd = wire_.Fd();
    std::uint16_t seq = std::uint16_t(wire_.Sequence() + 1);
    std::uint8_t *h = out_;
    // The buffer is reused between calls. Clearing it removes the last request's bytes where this
    // header is shorter than its 18-byte field, and the old checksum.
    std::memset(h, 0, wire::kHeaderSize);
    h[0] = wire::kFlagLast;
    h[1] = wire::kDataShort;
    plat::PutU16(h + 2, seq);
    plat::PutU16(h + 4, wire_.User());
    plat::PutU16(h + 6, std::uint16_t(data.size()));
    h[10] = 0;
    h[11] = 18;
    std::memcpy(h + 12, header.data(), std::min<std::size_t>(header.size(), 18));
    if (!data.empty()) std::memcpy(h + wire::kHeaderSize, data.data(), data.size());
    // Must come after every other field is set. It covers bytes 0 to 31 and then the data, leaving
    // out its own two bytes at 32.
    plat::PutU16(h + 32, ByteSum(h + wire::kHeaderSize, data.size(), ByteSum(h, 32)));
    const std::size_t outLen = wire::kHeaderSize + data.size();
    if (::send(fd, out_, outLen, 0) != ssize_t(outLen)) return 0xFFFFFFFFu;

    // The reply, window by window; fragments kept by index.
    std::uint16_t cur = seq;
    std::vector<Bytes> frags;
    std::vector<bool> have;
    Bytes head;
    if (replyData) replyData->clear();
    // Index of the fragment that closes the current window, or -1 until it arrives. It can arrive
    // before lower-numbered fragments.
    int flagged = -1;
    bool last = false;
    // Looked at only when recv fails, so the call gives up at the first quiet step past the limit,
    // not in the middle of arriving fragments.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCallMs);
    for (;;) {
        ssize_t n = ::recv(fd, in_, sizeof in_, 0);
        if (n < 0) {
            if (Clock::now() > deadline) return 0xFFFFFFFFu;
            // Nothing of the reply has come, so the request itself may be lost and is sent again
            // under the same number. Once a fragment or a later window has been reached, the
            // server must have the request, and only fragments are asked for.
            if (cur == seq && have.empty()) {
                ::send(fd, out_, outLen, 0);
            } else {
                // Ask for the rest of the window (bits beyond it are ignored).
                std::uint8_t q[wire::kHeaderSize] = {};
                q[1] = wire::kResend;
                plat::PutU16(q + 2, cur);
                plat::PutU16(q + 4, wire_.User());
                // One bit per missing fragment. With 0, 2 and closing fragment 3 here, the mask is
                // 0x0002; with 0 and 2 here and no closing fragment yet, all 16 bits are
                // considered and it is 0xFFFA.
                std::uint16_t want = 0;
                int top = flagged >= 0 ? flagged : 15;
                for (int k = 0; k <= top; ++k)
                    if (k >= int(have.size()) || !have[k]) want = std::uint16_t(want | (1u << k));
                q[11] = 2;
                plat::PutU16(q + 12, want);
                plat::PutU16(q + 32, ByteSum(q, 32));
                ::send(fd, q, sizeof q, 0);
            }
            continue;
        }
        // Without this check the fields below could be stale bytes from an earlier datagram, and
        // the unsigned data length would wrap.
        if (n < ssize_t(wire::kHeaderSize)) continue;
        const std::uint8_t type = in_[1];
        // Late fragments of a finished window carry another sequence number and are dropped here.
        if (type != wire::kDataShort || plat::GetU16(in_ + 2) != cur) continue;
        if (plat::GetU16(in_ + 32) != ByteSum(in_ + wire::kHeaderSize, std::size_t(n) - wire::kHeaderSize, ByteSum(in_, 32)))
            continue;
        // The resend mask has 16 bits, so a window holds fragments 0 to 15.
        const int k = in_[10];
        if (k >= 16) continue;
        if (int(have.size()) <= k) {
            have.resize(k + 1, false);
            frags.resize(k + 1);
        }
        // The reply header comes from fragment 0 of the first window; once filled, it is not
        // replaced by later windows. The cap of 20 is the room between byte 12 and the checksum at
        // 32.
        if (k == 0 && head.empty()) head.assign(in_ + 12, in_ + 12 + std::min<int>(in_[11], 20));
        // A resend can bring a fragment that has already arrived; the first copy stays.
        if (!have[k]) {
            have[k] = true;
            if (replyData) frags[k].assign(in_ + wire::kHeaderSize, in_ + n);
        }
        if (in_[0] & (wire::kFlagLast | wire::kFlagWindowEnd)) {
            flagged = k;
            last = (in_[0] & wire::kFlagLast) != 0;
        }
        // The window is complete only when every fragment from 0 to the closing one is present,
        // whatever order they came in.
        if (flagged < 0 || int(have.size()) <= flagged ||
            !std::all_of(have.begin(), have.begin() + flagged + 1, [](bool b) { return b; }))
            continue;
        // Appended by index, not by arrival, and before the window's fragments are cleared below.
        if (replyData)
            for (int i = 0; i <= flagged; ++i) replyData->insert(replyData->end(), frags[i].begin(), frags[i].end());
        if (last) break;
        // Next window.
        ++cur;
        // Each window numbers its fragments from 0 again. If the request for it gets lost, the
        // next quiet step finds nothing received under the new number and asks for all 16
        // fragments with mask 0xFFFF.
        have.clear();
        frags.clear();
        flagged = -1;
        std::uint8_t q[wire::kHeaderSize] = {};
        q[1] = wire::kNextWindow;
        plat::PutU16(q + 2, cur);
        plat::PutU16(q + 4, wire_.User());
        plat::PutU16(q + 32, ByteSum(q, 32));
        ::send(fd, q, sizeof q, 0);
    }
    // Every window used up a number: a call that began at 7 and took three windows stores 9, and
    // the next one starts at 10.
    wire_.SetSequence(cur);
    if (replyHeader) *replyHeader = head;
    return head.size() >= 4 ? plat::GetU32(head.data()) : 0xFFFFFFFFu;
}

// Runs one thread per client, each calling `op` with its own index, so `op` must allow concurrent
// calls for different clients. It returns the trips it made, and zero or less means failure.
// Threads write only their own `lat` and `trips` slots, which are read after the joins, so no lock
// is needed. `clients` must be at least 1.
Sample RunRound(int clients, const std::function<int(int)> &op, double seconds, long maxOps, bool *failed)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::atomic<long> done{0};
    std::vector<std::vector<float>> lat(clients);
    std::vector<long> trips(clients, 0);
    // Limits calls to `op`, not trips, and leaves each client at least one: 1000 over 3 clients
    // gives 333, 2 over 8 gives 1.
    const long perClient = std::max<long>(1, maxOps / clients);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            lat[i].reserve(std::size_t(perClient));
            for (long k = 0; k < perClient && !stop.load(std::memory_order_relaxed); ++k) {
                auto t0 = Clock::now();
                int n = op(i);
                auto t1 = Clock::now();
                // One failed call ends the round for all clients, and its time is left out of the
                // latencies.
                if (n <= 0) {
                    bad = true;
                    stop = true;
                    break;
                }
                trips[i] += n;
                // A call's time is shared evenly among its trips and entered once for each, so
                // percentiles count trips: 4 trips in 200 us add four entries of 50 us.
                float us = std::chrono::duration<float, std::micro>(t1 - t0).count() / float(n);
                for (int j = 0; j < n; ++j) lat[i].push_back(us);
                // Checked after a call, so a round can run past its end by the calls still in
                // flight.
                if (t1 >= end) stop = true;
            }
            done.fetch_add(1);
        });
    }
    for (auto &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Sample s;
    long total = 0;
    std::vector<float> all;
    for (int i = 0; i < clients; ++i) {
        total += trips[i];
        all.insert(all.end(), lat[i].begin(), lat[i].end());
    }
    s.rate = elapsed > 0 ? double(total) / elapsed : 0;
    s.trips = total;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        // Percentiles are plain indexes into the sorted list: with 200 entries, p50 is entry 100
        // and p99 entry 198, counted from 0.
        s.p50Us = all[all.size() / 2];
        s.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        s.maxUs = all.back();
        s.slowTrips = long(std::count_if(all.begin(), all.end(), [](float us) { return us > 1000; }));
        if (std::getenv("JEX_BENCH_TRACE") != nullptr) {
            // Where a round's tail comes from: its slowest trips.
            std::fprintf(stderr, "round: %zu trips, max %.0f us, %ld above 1 ms\n", all.size(), s.maxUs,
                         s.slowTrips);
        }
    }
    if (failed) *failed = bad.load();
    return s;
}

// ---- ping-pong peers --------------------------------------------------------

namespace {

// The request and answer sizes of the smallest exchange the server makes:
// a 34-byte datagram each way; over TCP a 26-byte frame and a 12-byte answer.
constexpr std::size_t kUdpSize = wire::kHeaderSize;
constexpr std::size_t kTcpRequest = 26;
constexpr std::size_t kTcpAnswer = 12;

// TCP may deliver a message in pieces, so this loops until `n` bytes are in. End of stream, an
// error or a timeout gives false, possibly with part of the buffer filled.
bool ReadFull(int fd, std::uint8_t *p, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// Runs in the forked child with one thread per server socket. UDP threads loop until the process
// is killed; the first TCP thread to lose its client ends the whole child. _exit avoids flushing
// stdio buffers copied from the parent.
[[noreturn]] void EchoChild(Floor kind, const std::vector<int> &serverFds)
{
    std::vector<std::thread> t;
    for (int fd : serverFds) {
        t.emplace_back([kind, fd] {
            std::uint8_t buf[2048];
            if (kind == Floor::Udp) {
                for (;;) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                    if (n > 0) ::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                }
            }
            int c = ::accept(fd, nullptr, nullptr);
            int one = 1;
            // Turns off Nagle's algorithm, so small answers go out without waiting for earlier
            // ones to be acknowledged.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            while (ReadFull(c, buf, kTcpRequest)) ::send(c, buf, kTcpAnswer, 0);
            _exit(0);
        });
    }
    for (auto &x : t) x.join();
    _exit(0);
}

} // namespace

// All sockets are bound and connected before the fork. The child need not be running yet: the
// kernel completes TCP connections into the listen backlog and queues datagrams on bound UDP
// sockets.
EchoPeer::EchoPeer(Floor kind, int clients) : kind_(kind)
{
    std::vector<int> serverFds;
    for (int i = 0; i < clients; ++i) {
        int s = ::socket(AF_INET, kind == Floor::Udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            (kind == Floor::Tcp && ::listen(s, 1) != 0))
            return;
        serverFds.push_back(s);
        int c = ::socket(AF_INET, kind == Floor::Udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (c < 0 || ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        if (kind == Floor::Tcp) {
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        // Makes a lost datagram or a dead child fail the trip after 5 s instead of hanging its
        // thread.
        SetReceiveTimeout(c, kCallMs);
        fds_.push_back(c);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // If the child kept copies of the client ends, closing them in the parent would not end
        // the TCP streams.
        for (int c : fds_) ::close(c);
        EchoChild(kind, serverFds);
    }
    for (int s : serverFds) ::close(s);
    pid_ = pid;
}

EchoPeer::~EchoPeer()
{
    for (int c : fds_) ::close(c);
    // The guard matters: after a failed fork the pid is -1, and kill with -1 signals every process
    // it may reach. Waiting afterwards reaps the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Returns 1 for a completed trip and 0 for a failed one, as RunRound expects. UDP has no resend
// here, so one lost datagram fails the trip. Each client has its own socket, so threads can run
// different clients at once.
int EchoPeer::Op(int client)
{
    std::uint8_t buf[kUdpSize] = {};
    buf[1] = wire::kDataShort;
    const int fd = fds_[std::size_t(client)];
    if (kind_ == Floor::Udp) {
        if (::send(fd, buf, kUdpSize, 0) != ssize_t(kUdpSize)) return 0;
        return ::recv(fd, buf, sizeof buf, 0) == ssize_t(kUdpSize) ? 1 : 0;
    }
    if (::send(fd, buf, kTcpRequest, 0) != ssize_t(kTcpRequest)) return 0;
    return ReadFull(fd, buf, kTcpAnswer) ? 1 : 0;
}

} // namespace jexbench
