/*
 * Speaks the server's datagram protocol from the client side, over one UDP socket per client.
 * Packets are built and parsed with their checksums, and a connect stores the user number and
 * window size that later requests use. A request is cut into fragments and sent window by window,
 * each window acknowledged before the next; the reply is then collected the same way, with lost
 * fragments asked for again by bitmap. Options can drop, repeat or reorder fragments to exercise
 * that recovery. Waits end early when the server is known to have ended.
 */
#include "support/wire_client.h"

#include "support/server_watch.h"
#include "support/time_scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace jextest {

namespace {

// Taken from the steady clock, so a change of the system time cannot move a deadline.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One fragment of an outgoing message.
struct OutFragment {
    std::size_t offset;   // into the message data
    // For the first fragment the request header is not counted, although it travels inline there.
    std::size_t length;   // message bytes it carries (inline + data part)
    bool firstOfMessage;
};

} // namespace

// Plain byte sum kept to 16 bits. Just the first 32 header bytes count, because the sum itself is
// stored at offset 32.
std::uint16_t WireShortSum(const std::uint8_t *header, const std::uint8_t *data, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 32; ++i) sum += header[i];
    for (std::size_t i = 0; i < n; ++i) sum += data[i];
    return std::uint16_t(sum);
}

// Ones' complement sum: carries above 16 bits are folded back in and the result is inverted. A
// total of 0x1FFFE folds to 0x10000 and then to 1, which gives 0xFFFE.
std::uint16_t WireLongSum(const std::uint8_t *header, const std::uint8_t *data, std::size_t n)
{
    // Little-endian 16-bit words of the header, then of the data; a trailing
    // odd data byte is added alone.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < wire::kHeaderSize; i += 2) sum += plat::GetU16(header + i);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) sum += plat::GetU16(data + i);
    if (i < n) sum += data[i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(~sum);
}

Bytes WireBuild(const WirePacket &p)
{
    Bytes d(wire::kHeaderSize + p.data.size(), 0);
    std::uint8_t *h = d.data();
    h[0] = p.flags;
    h[1] = p.type;
    plat::PutU16(h + 2, p.sequence);
    plat::PutU16(h + 4, p.user);
    std::size_t nInline = std::min<std::size_t>(p.inlineBytes.size(), 20);
    // The override changes only the count byte, not the bytes copied, so a test can send a packet
    // whose count does not match its content.
    std::uint8_t count = p.inlineCountOverride >= 0 ? std::uint8_t(p.inlineCountOverride) : std::uint8_t(nInline);
    if (!p.data.empty()) std::memcpy(h + wire::kHeaderSize, p.data.data(), p.data.size());
    if (p.longForm) {
        plat::PutU32(h + 6, p.total);
        h[12] = p.fragment;
        h[13] = count;
        if (nInline) std::memcpy(h + 14, p.inlineBytes.data(), nInline);
        // The checksum field must be zero while the sum is taken, and the sum comes last because
        // it covers every other header field and the data.
        plat::PutU16(h + 10, 0);
        plat::PutU16(h + 10, WireLongSum(h, h + wire::kHeaderSize, p.data.size()));
    } else {
        plat::PutU16(h + 6, std::uint16_t(p.total));
        plat::PutU16(h + 8, p.second);
        h[10] = p.fragment;
        h[11] = count;
        if (nInline) std::memcpy(h + 12, p.inlineBytes.data(), nInline);
        plat::PutU16(h + 32, WireShortSum(h, h + wire::kHeaderSize, p.data.size()));
    }
    return d;
}

// False means only that the datagram is shorter than a header. A packet with a wrong checksum is
// still parsed and returned, so callers must look at checksumOk themselves.
bool WireParse(const std::uint8_t *buf, std::size_t n, WirePacket *p)
{
    if (n < wire::kHeaderSize) return false;
    *p = WirePacket();
    p->flags = buf[0];
    p->type = buf[1];
    p->sequence = plat::GetU16(buf + 2);
    p->user = plat::GetU16(buf + 4);
    p->longForm = wire::IsLong(p->type);
    p->data.assign(buf + wire::kHeaderSize, buf + n);
    std::size_t count;
    if (p->longForm) {
        p->total = plat::GetU32(buf + 6);
        p->fragment = buf[12];
        // The count byte comes from the peer and may claim more than the 20 inline bytes the
        // header has room for; the limit keeps the copy inside the header.
        count = std::min<std::size_t>(buf[13], 20);
        p->inlineBytes.assign(buf + 14, buf + 14 + count);
        std::uint16_t sum = 0;
        // Accept when the sum over everything, checksum included, is all ones.
        std::uint8_t h[wire::kHeaderSize];
        std::memcpy(h, buf, sizeof h);
        sum = WireLongSum(h, buf + wire::kHeaderSize, n - wire::kHeaderSize);
        // The stored value is the inverse of the sum of the rest: if the other words fold to
        // 0x1234, the field holds 0xEDCB, together they make 0xFFFF, and the inverted result is 0.
        p->checksumOk = sum == 0;
    } else {
        p->total = plat::GetU16(buf + 6);
        p->second = plat::GetU16(buf + 8);
        p->fragment = buf[10];
        count = std::min<std::size_t>(buf[11], 20);
        p->inlineBytes.assign(buf + 12, buf + 12 + count);
        p->checksumOk = WireShortSum(buf, buf + wire::kHeaderSize, n - wire::kHeaderSize) == plat::GetU16(buf + 32);
    }
    return true;
}

Bytes RequestHeader(std::uint8_t code, std::uint16_t handle, std::uint32_t record)
{
    Bytes h(18, 0);
    h[0] = code;
    plat::PutU16(&h[1], handle);
    plat::PutU32(&h[8], record);
    return h;
}

// Builds on the 18-byte request header and reuses its record field at offset 8 for n. Signed
// values keep their two's complement bits, so an n of -1 goes out as four 0xFF bytes. Only the
// first two of the four data bytes are filled.
SkipRunRequest SkipRun(std::uint16_t handle, std::uint32_t from, std::int32_t n, std::uint16_t wanted,
                       std::int16_t slot, std::int16_t tag)
{
    SkipRunRequest q{RequestHeader(67, handle), Bytes(4, 0)};
    plat::PutU16(&q.header[3], std::uint16_t(slot));
    plat::PutU16(&q.header[5], std::uint16_t(tag));
    q.header[7] = ' ';
    plat::PutU32(&q.header[8], std::uint32_t(n));
    plat::PutU32(&q.header[12], from);
    plat::PutU16(&q.data[0], wanted);
    return q;
}

namespace {

// A datagram socket on a loopback port of the system's choice that no
// earlier client of this process had lately; -1 on failure. A server finds
// a connection again by its client's address, and a connect from the
// address of a connection that has made requests is taken for a late
// repeat and ignored: a test that drops a client without a disconnect
// (its connection stays until the server ends) would otherwise see a later
// client that the system gives the same port go unanswered.
int BindFreshPort(std::uint16_t *pusPort)
{
    constexpr std::size_t kRemembered = 8192;   // of the system's ~28,000
    static std::mutex m;
    static std::vector<std::uint16_t> ring;
    static std::set<std::uint16_t> recent;
    static std::size_t next = 0;
    std::lock_guard<std::mutex> g(m);
    // Closing a refused socket at once would let the system hand out the same port again.
    std::vector<int> refused;   // held until a fresh one is found, so the system offers others
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof local;
        if (::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
            ::close(s);
            break;
        }
        const std::uint16_t usPort = ntohs(local.sin_port);
        // The last of the 64 attempts takes its port even if it was used lately, so a crowded port
        // range does not by itself make the client fail.
        if (recent.count(usPort) != 0 && attempt + 1 < 64) {
            refused.push_back(s);
            continue;
        }
        fd = s;
        *pusPort = usPort;
        if (ring.size() < kRemembered) {
            ring.push_back(usPort);
        } else {
            // Once the ring is full, next points at the oldest port. It leaves the set as its slot
            // is overwritten, so the port may be used again after about 8192 further clients.
            recent.erase(ring[next]);
            ring[next] = usPort;
            next = (next + 1) % kRemembered;
        }
        recent.insert(usPort);
    }
    for (const int s : refused) ::close(s);
    return fd;
}

} // namespace

WireClient::WireClient(std::uint16_t port, const char *host)
{
    fd_ = BindFreshPort(&localPort_);
    // Without a socket the client stays unusable rather than throwing: SendRaw and ReceiveRaw
    // return false while fd_ is negative.
    if (fd_ < 0) return;
    port_ = port;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &peer.sin_addr);
    std::memcpy(peer_, &peer, sizeof peer);
}

WireClient::~WireClient()
{
    if (fd_ >= 0) ::close(fd_);
}

// A serverRunning_ callback takes precedence over the list of watched servers. Asking that list
// can also print its one report of an unexpected end.
bool WireClient::ServerEnded() const
{
    if (serverRunning_) return !serverRunning_();
    return port_ != 0 && ServerWatchGone(port_);
}

bool WireClient::SendRaw(const Bytes &datagram)
{
    if (fd_ < 0) return false;
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(peer_),
                         sizeof(sockaddr_in));
    // True means the system took the whole datagram, not that it arrived; recovery from loss is
    // left to the resends in the methods above this layer.
    return n == ssize_t(datagram.size());
}

bool WireClient::ReceiveRaw(Bytes *datagram, int timeoutMs)
{
    if (fd_ < 0) return false;
    std::uint8_t buf[65536];
    ssize_t n = -1;
    // Tries twice without blocking, giving up the processor once in between, so that a datagram
    // that is nearly there is taken without the cost of a poll.
    if (yieldBeforeWait_) {
        n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            ::sched_yield();
            n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        }
    }
    if (n < 0) {
        pollfd pfd{fd_, POLLIN, 0};
        // A negative time-out is raised to 0 because poll would take it as a wait without end.
        if (::poll(&pfd, 1, std::max(timeoutMs, 0)) <= 0) return false;
        n = ::recv(fd_, buf, sizeof buf, 0);
    }
    if (n < 0) return false;
    datagram->assign(buf, buf + n);
    return true;
}

// Takes timeoutMs as given, without the build's time scale; Connect, Abort and Disconnect scale
// theirs before they call. Datagrams too short to parse are skipped without extending the
// deadline, while those with a bad checksum are returned.
bool WireClient::Receive(WirePacket *p, int timeoutMs)
{
    long long deadline = NowMs() + timeoutMs;
    Bytes d;
    for (;;) {
        long long left = deadline - NowMs();
        if (left < 0) return false;
        // A watched server that has ended sends nothing more: it is looked
        // at every few milliseconds instead of once per wait. What it sent
        // before it ended is already in the socket and is read first.
        // A server this process started is watched the same way: one that
        // stopped (a crash, a sanitizer report) fails the wait at once.
        const bool watched = serverRunning_ || ServerWatchKnows(port_);
        // With 100 ms left and a server known only by its port, the wait is cut into slices of at
        // most 20 ms with a look at the server after each quiet one. A slice equal to the time
        // left is the last, so its time-out ends the wait.
        const long long slice = watched ? std::min<long long>(left, serverRunning_ ? 5 : 20) : left;
        if (!ReceiveRaw(&d, int(slice))) {
            if (slice == left || ServerEnded()) return false;
            continue;
        }
        if (WireParse(d.data(), d.size(), p)) return true;
    }
}

// Ends only after a gap of quietMs without a datagram, so a peer that keeps sending keeps this
// running.
void WireClient::Drain(int quietMs)
{
    Bytes d;
    while (ReceiveRaw(&d, quietMs)) {
    }
}

bool WireClient::Echo(int timeoutMs)
{
    static const char kEcho[] = "JEX ECHO";
    // The eight characters go out without the terminating NUL and without a packet header. Only an
    // identical datagram counts as the answer; others that arrive meanwhile are thrown away.
    Bytes e(kEcho, kEcho + 8);
    if (!SendRaw(e)) return false;
    long long deadline = NowMs() + ScaledMs(timeoutMs);
    Bytes d;
    for (;;) {
        long long left = deadline - NowMs();
        if (left < 0 || !ReceiveRaw(&d, int(left))) return false;
        if (d == e) return true;
    }
}

// Fills a fixed 385-byte record at set offsets and shortens it at the end. The limits leave a zero
// byte after the longest path (11 + 255 = 266) and, for kinds 20 and 21, after the longest user
// name (341 + 15 = 356).
Bytes WireClient::BuildConnect(const ConnectOptions &o, std::uint16_t sequence) const
{
    Bytes rec(385, 0);
    std::memcpy(&rec[0], o.dateFormat.data(), std::min<std::size_t>(o.dateFormat.size(), 11));
    std::size_t pathLen = std::min<std::size_t>(o.path.size(), 255);
    std::memcpy(&rec[11], o.path.data(), pathLen);
    if (o.kind == 18 || o.kind == 19) {
        // The older kinds carry the user name after the path's NUL.
        std::size_t room = 256 - pathLen - 1;
        std::memcpy(&rec[11 + pathLen + 1], o.userName.data(), std::min(room, o.userName.size()));
    }
    plat::PutU16(&rec[339], o.clientVersion);
    if (o.kind == 20 || o.kind == 21)
        std::memcpy(&rec[341], o.userName.data(), std::min<std::size_t>(o.userName.size(), 15));
    plat::PutU32(&rec[357], o.options);
    // recordLength can only shorten the record; the fields beyond it are cut off, and the total
    // sent below is the shortened size.
    rec.resize(std::min<std::size_t>(o.recordLength, rec.size()));

    WirePacket p;
    p.flags = wire::kFlagLast;
    p.type = o.kind;
    p.sequence = sequence;
    p.user = 0;
    p.total = std::uint32_t(rec.size());
    Bytes inl(8, 0);
    inl[2] = o.showDeleted;
    inl[3] = o.exact;
    plat::PutU16(&inl[4], o.epoch);
    plat::PutU16(&inl[6], o.decimals);
    // These two kinds carry six more inline bytes for the session numbers, 14 instead of 8.
    if (o.kind == 19 || o.kind == 21) {
        inl.resize(14, 0);
        plat::PutU32(&inl[8], o.sessionId);
        plat::PutU16(&inl[12], o.sessionId2);
    }
    p.inlineBytes = inl;
    p.data = rec;
    return WireBuild(p);
}

// True means that an answer came, not that the server accepted: the caller must check r->status.
// Each try sends the same bytes with the same sequence number and has a time-out of its own.
bool WireClient::Connect(const ConnectOptions &o, ConnectReply *r, int timeoutMs, int tries)
{
    *r = ConnectReply();
    if (sequence_ == 0) sequence_ = 1;
    Bytes d = BuildConnect(o, sequence_);
    for (int t = 0; t < tries; ++t) {
        if (ServerEnded() || !SendRaw(d)) return false;
        long long deadline = NowMs() + ScaledMs(timeoutMs);
        WirePacket p;
        while (Receive(&p, int(std::max<long long>(deadline - NowMs(), 0)))) {
            if (p.type != wire::kConnectReply || !p.checksumOk) continue;
            r->received = true;
            r->user = p.user;
            r->sequence = p.sequence;
            r->packetFlags = p.flags;
            r->headerLength = p.inlineBytes.size();
            const Bytes &h = p.inlineBytes;
            // Shorter reply headers are accepted. Fields they do not reach keep the defaults set
            // at the top, which is why each group is read behind its own length check.
            if (h.size() >= 4) r->status = plat::GetU32(&h[0]);
            if (h.size() >= 10) {
                r->windowSize = plat::GetU16(&h[4]);
                r->field768 = plat::GetU16(&h[6]);
                r->field1566 = plat::GetU16(&h[8]);
            }
            if (h.size() >= 13) {
                r->flags = plat::GetU16(&h[10]);
                r->field2 = h[12];
            }
            r->data = p.data;
            // Only an accepted connect changes the client's state. A window size of 0 in the reply
            // leaves the earlier window_ in use.
            if (r->status == 0) {
                user_ = p.user;
                if (r->windowSize) window_ = r->windowSize;
            }
            return true;
        }
    }
    return false;
}

bool WireClient::Simple(std::uint8_t code, const Bytes &data, Reply *r, const RequestOptions &o)
{
    return Request(RequestHeader(code), data, r, o);
}

bool WireClient::Request(const Bytes &header, const Bytes &data, Reply *r, const RequestOptions &o)
{
    *r = Reply();
    long long deadline = NowMs() + ScaledMs(o.totalTimeoutMs);
    // Requests start one above the last completed exchange, wrapping from 65535 to 0. sequence_
    // moves only when a reply is complete, so after a failed request the next one starts with the
    // same number again.
    std::uint16_t first = std::uint16_t(sequence_ + 1);
    std::uint16_t last = first;
    if (!SendRequest(first, header, data, o, r, &last, deadline)) return false;
    return r->complete;
}

// Sends the request window by window and then takes the reply in; both
// directions are driven by the receiver's acknowledgements and resend
// requests, with the sender asking again after a quiet step time-out.
bool WireClient::SendRequest(std::uint16_t firstSeq, const Bytes &header, const Bytes &data,
                             const RequestOptions &o, Reply *r, std::uint16_t *lastSeq, long long deadline)
{
    // The window must be at least 1, as it divides the fragment count below, and at most 16 for
    // the 16-bit resend bitmaps to reach each of its fragments. The fragment size must be above 0
    // or the cutting loop would not advance.
    const std::size_t window = o.windowSize ? o.windowSize : window_;
    const std::size_t fsize = o.fragmentSize;
    std::uint8_t type = o.packetType ? o.packetType : (o.longForm ? wire::kDataLong : wire::kDataShort);
    const bool longForm = wire::IsLong(type);

    // Cut the message: the first fragment carries the header inline and a
    // data part of the fragment size; in the long form every other fragment
    // carries 20 more message bytes inline.
    std::vector<OutFragment> frags;
    std::size_t off = 0;
    // Runs at least once, so a request without data still gets a fragment for its header. With a
    // fragment size of 512, 1200 bytes become 512, 512 and 176 in the short form, and 512, 532 and
    // 156 in the long form.
    do {
        bool first = frags.empty();
        std::size_t cap = fsize + ((longForm && !first) ? 20 : 0);
        std::size_t len = std::min(cap, data.size() - off);
        frags.push_back({off, len, first});
        off += len;
    } while (off < data.size());
    // Rounds up: 20 fragments with a window of 8 make three windows of 8, 8 and 4.
    const std::size_t nWindows = (frags.size() + window - 1) / window;

    std::set<std::pair<int, int>> dropped;
    // Builds fragment k of window w anew on every call, so a resend has the same content as the
    // first sending. Fragments are numbered from 0 within their window, and all of a window share
    // one sequence number.
    auto build = [&](std::size_t w, std::size_t k) {
        std::size_t idx = w * window + k;
        const OutFragment &f = frags[idx];
        std::size_t inWindow = std::min(window, frags.size() - w * window);
        WirePacket p;
        p.type = type;
        p.longForm = longForm;
        p.sequence = std::uint16_t(firstSeq + w);
        p.user = user_;
        p.total = std::uint32_t(data.size());
        p.fragment = std::uint8_t(k);
        // Only the end of a window is flagged. With windows of 8, 8 and 4 fragments, number 7 of
        // the first two carries kFlagWindowEnd and number 3 of the third carries kFlagLast.
        if (k == inWindow - 1) p.flags = (w == nWindows - 1) ? wire::kFlagLast : wire::kFlagWindowEnd;
        const std::uint8_t *src = data.data() + f.offset;
        std::size_t len = f.length;
        if (f.firstOfMessage) {
            p.inlineBytes.assign(header.begin(), header.begin() + std::min<std::size_t>(header.size(), 18));
            if (p.inlineBytes.size() < 18 && header.size() >= 18) p.inlineBytes.resize(18, 0);
        } else if (longForm) {
            // Must match the 20 extra bytes allowed when the message was cut. A final fragment of
            // 5 bytes travels wholly inline and has no data part.
            std::size_t n = std::min<std::size_t>(len, 20);
            p.inlineBytes.assign(src, src + n);
            src += n;
            len -= n;
        }
        p.data.assign(src, src + len);
        return WireBuild(p);
    };
    auto sendFragment = [&](std::size_t w, std::size_t k, bool allowDrop) {
        // Each fragment is held back at most once, and only when its window is first sent. Resends
        // pass allowDrop as false, so a simulated loss can be repaired.
        if (allowDrop && o.dropOutgoing && o.dropOutgoing(int(w), int(k)) && !dropped.count({int(w), int(k)})) {
            dropped.insert({int(w), int(k)});
            return;
        }
        Bytes d = build(w, k);
        SendRaw(d);
        if (o.duplicate) SendRaw(d);
    };
    auto sendWindow = [&](std::size_t w) {
        std::size_t inWindow = std::min(window, frags.size() - w * window);
        for (std::size_t i = 0; i < inWindow; ++i) {
            std::size_t k = o.reverseOrder ? inWindow - 1 - i : i;
            sendFragment(w, k, true);
        }
    };
    // Bit k stands for fragment k of the window: 0x0005 sends fragments 0 and 2 again. With
    // resendFlaggedToo the flagged end follows even if it was not asked for.
    auto answerResend = [&](std::size_t w, std::uint16_t bitmap) {
        std::size_t inWindow = std::min(window, frags.size() - w * window);
        for (std::size_t k = 0; k < inWindow; ++k)
            if (bitmap & (1u << k)) sendFragment(w, k, false);
        if (o.resendFlaggedToo && !(bitmap & (1u << (inWindow - 1)))) sendFragment(w, inWindow - 1, false);
    };

    for (std::size_t w = 0; w < nWindows; ++w) {
        std::uint16_t seq = std::uint16_t(firstSeq + w);
        sendWindow(w);
        std::size_t inWindow = std::min(window, frags.size() - w * window);
        if (w + 1 == nWindows) {
            *lastSeq = seq;
            // The reply (or a resend request for this last window) comes next.
            return ReceiveReply(seq, o, r, deadline, [&](std::uint16_t bm) {
                // A bitmap of 0 is ReceiveReply's sign for a quiet wait, not a request by the
                // server; the flagged end alone is then enough to make it react.
                if (bm == 0)
                    sendFragment(w, inWindow - 1, false);
                else
                    answerResend(w, bm);
            });
        }
        // Wait for the receiver's 103 for this window.
        bool acked = false;
        while (!acked) {
            // Looked at between waits, so the request can run past its deadline by up to one step
            // time-out.
            if (NowMs() > deadline) return false;
            WirePacket p;
            if (!Receive(&p, o.stepTimeoutMs)) {
                if (ServerEnded()) return false;
                // Quiet: send the flagged end again so that the server answers
                // with 103 or the fragments it still misses.
                sendFragment(w, inWindow - 1, false);
                continue;
            }
            // A late acknowledgement of an earlier window must not release this one, hence the
            // comparison of sequence numbers.
            if (!p.checksumOk || p.sequence != seq) continue;
            if (p.type == wire::kNextWindow) {
                ++r->serverWindowAcks;
                acked = true;
            } else if (p.type == wire::kResend && p.inlineBytes.size() >= 2) {
                std::uint16_t bm = plat::GetU16(&p.inlineBytes[0]);
                ++r->serverResendRequests;
                r->serverResendBitmaps.push_back(bm);
                answerResend(w, bm);
            }
        }
    }
    return false;
}

bool WireClient::ReceiveReply(std::uint16_t seq, const RequestOptions &o, Reply *r, long long deadline,
                              const std::function<void(std::uint16_t)> &resendLast)
{
    // The first reply window has the number of the last request window, and later ones count up
    // from there. That is why a resend request for our own fragments is told apart by its type and
    // by firstWindowSeen, not by its number.
    std::uint16_t requestSeq = seq;
    std::uint16_t cur = seq;
    int windowIndex = 0;
    std::map<int, Bytes> got;
    int flaggedIndex = -1;
    bool flaggedLast = false;
    std::set<std::pair<int, int>> droppedIn;
    bool firstWindowSeen = false;

    for (;;) {
        if (NowMs() > deadline) return false;
        WirePacket p;
        if (!Receive(&p, o.stepTimeoutMs)) {
            if (ServerEnded()) return false;
            // What is sent after a quiet wait depends on how far the reply has come: the end of
            // the request again, the request for the current window again, or a bitmap of the
            // fragments missing from a window that has begun.
            if (got.empty()) {
                if (windowIndex == 0) {
                    // Nothing yet: the request may still be running, or its
                    // end was lost. The flagged end sent again makes the
                    // server ask for what it misses, answer with progress
                    // while it runs, or send the reply window again.
                    resendLast(0);
                } else {
                    WirePacket q;
                    q.type = wire::kNextWindow;
                    q.sequence = cur;
                    q.user = user_;
                    Send(q);
                }
            } else {
                std::uint16_t want = 0;
                // Without the flagged end every fragment not yet here is
                // wanted; the sender ignores bits beyond its window.
                int top = flaggedIndex >= 0 ? flaggedIndex : 15;
                // With fragments 0, 1 and 3 here and 3 flagged, want is 0x0004. With only 0 and 2
                // here and no flagged end yet, it is 0xFFFA.
                for (int k = 0; k <= top; ++k)
                    if (!got.count(k)) want = std::uint16_t(want | (1u << k));
                WirePacket q;
                q.type = wire::kResend;
                q.sequence = cur;
                q.user = user_;
                q.inlineBytes = {std::uint8_t(want), std::uint8_t(want >> 8)};
                Send(q);
                ++r->clientResendRequests;
            }
            continue;
        }
        if (!p.checksumOk) continue;
        if (p.type == wire::kProgress) {
            ++r->progressAnswers;
            continue;
        }
        if (p.type == wire::kResend && p.sequence == requestSeq && !firstWindowSeen) {
            // The server misses fragments of our last request window.
            if (p.inlineBytes.size() >= 2) {
                std::uint16_t bm = plat::GetU16(&p.inlineBytes[0]);
                ++r->serverResendRequests;
                r->serverResendBitmaps.push_back(bm);
                // A bitmap of 0 is not passed on, because resendLast would take it for a quiet
                // wait.
                if (bm) resendLast(bm);
            }
            continue;
        }
        // Late fragments of a window already taken in have an older number and are ignored.
        // Indexes from 16 up would not fit the resend bitmap.
        if (!wire::IsData(p.type) || p.sequence != cur || p.fragment >= 16) continue;
        int k = p.fragment;
        if (o.dropIncoming && o.dropIncoming(windowIndex, k) && !droppedIn.count({windowIndex, k})) {
            droppedIn.insert({windowIndex, k});
            continue;
        }
        firstWindowSeen = true;
        r->packetType = p.type;
        // In the long form only the very first fragment of the reply has the header inline, and
        // elsewhere the inline bytes are message data. In the short form inline bytes are never
        // message data, and those of fragment 0 are kept from the first window only.
        bool headerInline = wire::IsLong(p.type) ? (windowIndex == 0 && k == 0) : (k == 0);
        Bytes payload;
        if (headerInline) {
            if (windowIndex == 0) r->header = p.inlineBytes;
        } else if (wire::IsLong(p.type)) {
            payload = p.inlineBytes;
        }
        payload.insert(payload.end(), p.data.begin(), p.data.end());
        // A fragment that arrives twice keeps its first copy, since emplace does not replace an
        // entry.
        got.emplace(k, std::move(payload));
        if (p.flags & (wire::kFlagLast | wire::kFlagWindowEnd)) {
            flaggedIndex = k;
            flaggedLast = (p.flags & wire::kFlagLast) != 0;
        }
        // The flagged end may overtake other fragments, so it only tells how many the window has;
        // the window is done when all up to it are here.
        if (flaggedIndex < 0) continue;
        bool complete = true;
        for (int i = 0; i <= flaggedIndex; ++i)
            if (!got.count(i)) complete = false;
        if (!complete) continue;
        // Joined by index, so the order of arrival does not matter.
        for (int i = 0; i <= flaggedIndex; ++i) r->data.insert(r->data.end(), got[i].begin(), got[i].end());
        ++r->windowsReceived;
        if (flaggedLast) {
            if (r->header.size() >= 4) r->status = plat::GetU32(&r->header[0]);
            r->complete = true;
            // The next request must start above the reply's windows: a request sent as 5 and 6
            // with a reply of three windows (6, 7, 8) leaves 8 here, and the next one starts at 9.
            sequence_ = cur;
            return true;
        }
        // Ask for the next window.
        ++cur;
        ++windowIndex;
        // Fragment indexes start again at 0 in each window, so leftovers would be taken for parts
        // of the new one.
        got.clear();
        flaggedIndex = -1;
        if (o.beforeNextWindowAsk) o.beforeNextWindowAsk(cur);
        WirePacket q;
        q.type = wire::kNextWindow;
        q.sequence = cur;
        q.user = user_;
        Send(q);
    }
}

// Sent once under the number of the last completed exchange. Packets that arrive before the
// acknowledgement, such as the rest of a reply, are read and dropped.
bool WireClient::Abort(int timeoutMs)
{
    WirePacket p;
    p.type = wire::kAbort;
    p.sequence = sequence_;
    p.user = user_;
    if (!Send(p)) return false;
    long long deadline = NowMs() + ScaledMs(timeoutMs);
    WirePacket q;
    while (Receive(&q, int(std::max<long long>(deadline - NowMs(), 0))))
        if (q.type == wire::kAbortAck && q.checksumOk) return true;
    return false;
}

bool WireClient::Disconnect(int timeoutMs, int tries)
{
    for (int t = 0; t < tries; ++t) {
        WirePacket p;
        p.type = wire::kDisconnect;
        // Each try uses the same number, as sequence_ is not advanced. The socket stays open until
        // the object is destroyed.
        p.sequence = std::uint16_t(sequence_ + 1);
        p.user = user_;
        if (!Send(p)) return false;
        long long deadline = NowMs() + ScaledMs(timeoutMs);
        WirePacket q;
        while (Receive(&q, int(std::max<long long>(deadline - NowMs(), 0))))
            if (q.type == wire::kDisconnectAck && q.checksumOk) return true;
    }
    return false;
}

} // namespace jextest
