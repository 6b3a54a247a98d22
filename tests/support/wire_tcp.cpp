/*
 * Builds login and request frames as byte buffers, moves them over one non-blocking loopback
 * socket, and packs or unpacks message data with zlib. Login and Request chain a builder, SendAll
 * and ReadFrame, so a true result means a whole reply frame arrived, not that the server accepted
 * anything. Sending and receiving wait in poll and measure against a deadline on one monotonic
 * clock. The socket code neither compresses nor inflates: callers pass data through the deflater
 * and inflater themselves, in message order, since each keeps its stream state between calls.
 */
#include "support/wire_tcp.h"

#include "support/time_scale.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace jextest {

namespace {

// The steady clock keeps deadlines right when the system time is changed during a test.
long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Over-long strings are cut one byte short of the next field, so at least one zero always follows
// them: the path fills at most record bytes 11 to 265, and 267 is the next one written. The
// options end at 16 + 357 + 4 = 377, exactly the frame size.
Bytes BuildTcpLogin(const TcpLoginOptions &o)
{
    Bytes f(tcpwire::kLoginSize, 0);
    // Only the claimed length changes with this option; the buffer keeps its 377 bytes, which lets
    // a test send a prefix that disagrees with the frame.
    PutLe32(f, 0, o.lengthField);
    PutLe32(f, 4, o.type);
    // Settings block at 8: two unread bytes, show-deleted, exact, epoch, decimals.
    PutLe16(f, 12, o.epoch);
    PutLe16(f, 14, o.decimals);
    // Login record at 16.
    const std::size_t r = 16;
    std::memcpy(&f[r], o.dateFormat.data(), std::min<std::size_t>(o.dateFormat.size(), 10));
    std::memcpy(&f[r + 11], o.path.data(), std::min<std::size_t>(o.path.size(), 255));
    f[r + 267] = o.scramble;
    PutLe16(f, r + 339, o.clientVersion);
    std::memcpy(&f[r + 341], o.userName.data(), std::min<std::size_t>(o.userName.size(), 15));
    PutLe32(f, r + 357, o.options);
    return f;
}

Bytes BuildTcpRequest(const Bytes &header, const Bytes &data)
{
    // Sized once: growing a vector of 26 bytes by insert made GCC's
    // optimizer see accesses past the small allocation (a bogus
    // -Warray-bounds in Release builds).
    Bytes f(26 + data.size(), 0);
    // The length counts the 8-byte prefix and the 18-byte header too: 10 data bytes give 36.
    PutLe32(f, 0, std::uint32_t(f.size()));
    PutLe32(f, 4, tcpwire::kRequest);
    std::memcpy(&f[8], header.data(), std::min<std::size_t>(header.size(), 18));
    if (!data.empty()) std::memcpy(&f[26], data.data(), data.size());
    return f;
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpClient::Connect(std::uint16_t port, int timeoutMs)
{
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            Close();
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
        // succeeded.
        if (::poll(&p, 1, int(ScaledMs(timeoutMs))) != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            Close();
            return false;
        }
    }
    return true;
}

// The deadline is looked at only when the socket takes no more bytes. With pieceSize 4, ten bytes
// go out as 4, 4 and 2, with a pause after the first two pieces only.
bool TcpClient::SendAll(const Bytes &b, std::size_t pieceSize, int pauseMs)
{
    if (fd_ < 0) return false;
    std::size_t sent = 0;
    long long deadline = NowMs() + ScaledMs(5000);
    while (sent < b.size()) {
        std::size_t want = b.size() - sent;
        if (pieceSize > 0 && want > pieceSize) want = pieceSize;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test process.
        ssize_t n = ::send(fd_, b.data() + sent, want, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (NowMs() > deadline) return false;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            return false;
        }
        sent += std::size_t(n);
        if (pieceSize > 0 && pauseMs > 0 && sent < b.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

bool TcpClient::ReadExact(std::size_t n, Bytes *out, int timeoutMs)
{
    return ReadExactBy(n, out, NowMs() + ScaledMs(timeoutMs));
}

// Takes an absolute deadline so that several reads can share one time limit.
bool TcpClient::ReadExactBy(std::size_t n, Bytes *out, long long deadline)
{
    out->clear();
    if (fd_ < 0) return false;
    std::uint8_t buf[65536];
    while (out->size() < n) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(&p, 1, int(left)) <= 0) continue;
        // Never asks for more than is missing, so the start of a following frame stays in the
        // socket for the next read.
        std::size_t want = std::min(sizeof buf, n - out->size());
        ssize_t r = ::recv(fd_, buf, want, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        out->insert(out->end(), buf, buf + r);
    }
    return true;
}

bool TcpClient::ReadFrame(TcpFrame *f, int timeoutMs)
{
    *f = TcpFrame{};
    const long long deadline = NowMs() + ScaledMs(timeoutMs);
    Bytes prefix;
    if (!ReadExactBy(8, &prefix, deadline)) {
        f->bytes = prefix;
        return false;
    }
    f->length = GetLe32(prefix, 0);
    f->type = GetLe32(prefix, 4);
    f->bytes = prefix;
    // A length below 8 would wrap around in the subtraction below. After this return the body is
    // still unread, so the next read does not start at a frame boundary.
    if (f->length < 8 || f->length > 64u * 1024u * 1024u) return false;
    Bytes body;
    bool ok = ReadExactBy(f->length - 8, &body, deadline);
    f->bytes.insert(f->bytes.end(), body.begin(), body.end());
    return ok;
}

// Data arriving before the close is read away and does not make the result false; a caller that
// expects none must look at extra. Without a socket the answer is true at once.
bool TcpClient::WaitClosed(int timeoutMs, Bytes *extra)
{
    if (extra) extra->clear();
    if (fd_ < 0) return true;
    long long deadline = NowMs() + ScaledMs(timeoutMs);
    std::uint8_t buf[4096];
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r == 0) return true;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset counts as closed, just like an orderly end of stream.
            return errno == ECONNRESET;
        }
        if (extra) extra->insert(extra->end(), buf, buf + r);
    }
}

bool TcpClient::Silent(int ms)
{
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A close by the peer also makes the socket readable, so it counts as not silent. The time is
    // used unscaled.
    return ::poll(&p, 1, ms) == 0;
}

bool TcpClient::Login(const TcpLoginOptions &o, TcpFrame *reply, int timeoutMs)
{
    return SendAll(BuildTcpLogin(o)) && ReadFrame(reply, timeoutMs);
}

bool TcpClient::Request(const Bytes &header, const Bytes &data, TcpFrame *reply, int timeoutMs)
{
    return SendAll(BuildTcpRequest(header, data)) && ReadFrame(reply, timeoutMs);
}

// ---- the client's compression streams ----------------------------------------------

struct ClientDeflater::Impl {
    // Zeroed because zlib reads the allocator fields during init; null ones select its own
    // allocator.
    z_stream z{};
    bool ok = false;
};

ClientDeflater::ClientDeflater() : impl_(new Impl)
{
    impl_->ok = deflateInit2(&impl_->z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ClientDeflater::~ClientDeflater()
{
    if (impl_->ok) deflateEnd(&impl_->z);
}

// Later messages may refer back to earlier plain bytes, so the receiver must inflate each message
// once and in order. If init failed, only the four length bytes are returned.
Bytes ClientDeflater::Pack(const Bytes &plain)
{
    Bytes out(4, 0);
    PutLe32(out, 0, std::uint32_t(plain.size()));
    if (!impl_->ok) return out;
    z_stream &z = impl_->z;
    z.next_in = const_cast<Bytef *>(plain.data());
    z.avail_in = uInt(plain.size());
    std::uint8_t buf[16384];
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        deflate(&z, Z_SYNC_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
    // A completely filled buffer may mean that output is still pending, so deflate runs again
    // until room is left over.
    return out;
}

struct ClientInflater::Impl {
    z_stream z{};
    bool ok = false;
};

ClientInflater::ClientInflater() : impl_(new Impl) { impl_->ok = inflateInit2(&impl_->z, 15) == Z_OK; }

ClientInflater::~ClientInflater()
{
    if (impl_->ok) inflateEnd(&impl_->z);
}

bool ClientInflater::Unpack(const Bytes &message, Bytes *plain)
{
    plain->clear();
    if (!impl_->ok || message.size() < 4) return false;
    std::uint32_t want = GetLe32(message, 0);
    z_stream &z = impl_->z;
    z.next_in = const_cast<Bytef *>(message.data() + 4);
    z.avail_in = uInt(message.size() - 4);
    std::uint8_t buf[16384];
    while (z.avail_in > 0) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        int r = inflate(&z, Z_SYNC_FLUSH);
        plain->insert(plain->end(), buf, buf + (sizeof buf - z.avail_out));
        // The end of the stream is an error here too, because the stream has to stay open for
        // later messages.
        if (r != Z_OK && r != Z_BUF_ERROR) return false;
        // No progress despite free output space: leaving the loop prevents spinning, and the
        // unread input then makes the result false.
        if (r == Z_BUF_ERROR && z.avail_out != 0) break;
    }
    return z.avail_in == 0 && plain->size() == want;
}

} // namespace jextest
