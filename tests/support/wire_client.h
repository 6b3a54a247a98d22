// Test client for the server's datagram protocol, written from the protocol
// itself: 34-byte packet header in a short and a long form, windows of up to
// 16 fragments with their own sequence number, acknowledgement (103) and
// resend requests (69) driven by the receiver, connect packets (kinds 18 to
// 21) with their reply (35), abort (188/205) and disconnect (120/137).
//
// Talks only to loopback. Every wait is bounded by the time-outs given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/byteorder.h"

namespace jextest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields of a byte buffer; the caller keeps off in range.
inline std::uint16_t GetLe16(const Bytes &b, std::size_t off) { return plat::GetU16(b.data() + off); }
inline std::uint32_t GetLe32(const Bytes &b, std::size_t off) { return plat::GetU32(b.data() + off); }
inline void PutLe16(Bytes &b, std::size_t off, std::uint16_t v) { plat::PutU16(b.data() + off, v); }
inline void PutLe32(Bytes &b, std::size_t off, std::uint32_t v) { plat::PutU32(b.data() + off, v); }

// Packet types and flags as they travel.
namespace wire {
inline constexpr std::size_t kHeaderSize = 34;
inline constexpr std::size_t kMaxDatagram = 1426;
inline constexpr std::uint8_t kFlagLast = 0x10;
inline constexpr std::uint8_t kFlagWindowEnd = 0x40;
inline constexpr std::uint8_t kConnectReply = 35;
inline constexpr std::uint8_t kDataShort = 52;
inline constexpr std::uint8_t kDataLong = 53;
inline constexpr std::uint8_t kDataShortZ = 54;
inline constexpr std::uint8_t kDataLongZ = 55;
inline constexpr std::uint8_t kResend = 69;
inline constexpr std::uint8_t kNextWindow = 103;
inline constexpr std::uint8_t kDisconnect = 120;
inline constexpr std::uint8_t kDisconnectAck = 137;
inline constexpr std::uint8_t kProgress = 171;
inline constexpr std::uint8_t kAbort = 188;
inline constexpr std::uint8_t kAbortAck = 205;

constexpr bool IsLong(std::uint8_t type) { return type == kDataLong || type == kDataLongZ; }
constexpr bool IsData(std::uint8_t type) { return type >= kDataShort && type <= kDataLongZ; }
constexpr std::uint32_t Status(std::uint32_t cls, std::uint32_t code) { return (cls << 16) | code; }
} // namespace wire

// One datagram, taken apart or to be built.
struct WirePacket {
    std::uint8_t flags = 0;
    std::uint8_t type = 0;
    std::uint16_t sequence = 0;
    std::uint16_t user = 0;
    std::uint32_t total = 0;        // u16 in the short form
    std::uint16_t second = 0;       // short form only
    std::uint8_t fragment = 0;
    Bytes inlineBytes;              // at most 20 (the inline count byte says how many)
    Bytes data;
    bool longForm = false;
    bool checksumOk = true;         // on parse
    // Build only: override the inline count byte (malformed packets).
    int inlineCountOverride = -1;
};

// Checksums of the two forms over a 34-byte header and the data.
std::uint16_t WireShortSum(const std::uint8_t *header, const std::uint8_t *data, std::size_t n);
std::uint16_t WireLongSum(const std::uint8_t *header, const std::uint8_t *data, std::size_t n);
// Builds the datagram with a correct checksum of its form.
Bytes WireBuild(const WirePacket &p);
// Takes a datagram apart; false when shorter than a header.
bool WireParse(const std::uint8_t *buf, std::size_t n, WirePacket *p);

// Fields of a connect packet.
struct ConnectOptions {
    std::uint8_t kind = 20;             // 18, 19, 20, 21
    std::string path;                   // connection path (an existing folder or file)
    std::string userName = "tester";    // record offset 341 (kinds 20, 21) or after the path (18, 19)
    std::string dateFormat = "MM/DD/YY";
    std::uint32_t sessionId = 0;        // kinds 19, 21
    std::uint16_t sessionId2 = 0;
    std::uint16_t clientVersion = 20;
    std::uint32_t options = 0;
    std::uint8_t showDeleted = 0;
    std::uint8_t exact = 0;
    std::uint16_t epoch = 1900;
    std::uint16_t decimals = 2;
    std::size_t recordLength = 385;     // bytes of the login record actually sent
};

struct ConnectReply {
    bool received = false;
    std::uint32_t status = 0xFFFFFFFF;
    std::uint16_t user = 0;             // connection number from the packet header
    std::uint16_t sequence = 0;
    std::uint16_t windowSize = 0;
    std::uint16_t field768 = 0;
    std::uint16_t field1566 = 0;
    std::uint16_t flags = 0;            // kinds 20 and 21
    std::uint8_t field2 = 0;
    std::size_t headerLength = 0;
    Bytes data;                         // semaphore name + NUL, or 0 + u32 time-out
    std::uint8_t packetFlags = 0;
};

// How a request is sent and its reply taken in. The hooks let a test lose,
// repeat or reorder fragments in either direction.
struct RequestOptions {
    bool longForm = false;
    std::uint16_t fragmentSize = 512;
    std::uint16_t windowSize = 0;       // 0: the window size of the connect reply
    int stepTimeoutMs = 400;            // wait for one answer before asking again
    int totalTimeoutMs = 8000;          // whole request
    // Outgoing fragment (window, index) is not sent the first time.
    std::function<bool(int window, int index)> dropOutgoing;
    // Incoming reply fragment (window, index) is ignored the first time it arrives.
    std::function<bool(int window, int index)> dropIncoming;
    bool reverseOrder = false;          // send each window's fragments last first
    bool duplicate = false;             // send every fragment twice
    // Answer a server 69 by sending the window's flagged last fragment too.
    bool resendFlaggedToo = false;
    std::uint8_t packetType = 0;        // 0: 52 or 53 by the form
    // Called once per reply window after the first, just before the client
    // first asks for it (103 with that sequence).
    std::function<void(std::uint16_t sequence)> beforeNextWindowAsk;
};

struct Reply {
    bool complete = false;
    std::uint32_t status = 0xFFFFFFFF;
    Bytes header;                       // reply header (status first)
    Bytes data;
    std::uint8_t packetType = 0;
    int windowsReceived = 0;
    int serverWindowAcks = 0;           // 103 received while sending the request
    int serverResendRequests = 0;       // 69 received while sending the request
    int clientResendRequests = 0;       // 69 sent while receiving the reply
    int progressAnswers = 0;            // 171 received
    std::vector<std::uint16_t> serverResendBitmaps;
};

class WireClient {
public:
    explicit WireClient(std::uint16_t port, const char *host = "127.0.0.1");
    ~WireClient();
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    bool Ok() const { return fd_ >= 0; }
    std::uint16_t LocalPort() const { return localPort_; }
    // The connected datagram socket, for load generators with their own loop.
    int Fd() const { return fd_; }

    // Raw datagrams.
    bool SendRaw(const Bytes &datagram);
    bool Send(const WirePacket &p) { return SendRaw(WireBuild(p)); }
    // Next datagram within the time-out; false on time-out.
    bool ReceiveRaw(Bytes *datagram, int timeoutMs);
    // Next parsable datagram within the time-out.
    bool Receive(WirePacket *p, int timeoutMs);
    // Drops whatever is waiting on the socket.
    void Drain(int quietMs = 50);

    // The 8-byte "JEX ECHO" datagram; true when it came back unchanged.
    bool Echo(int timeoutMs = 1000);

    // Builds the connect datagram without sending it.
    Bytes BuildConnect(const ConnectOptions &o, std::uint16_t sequence) const;
    // Sends the connect (again after each time-out, up to tries) and waits for
    // the reply. On status 0 the connection number, sequence and window size
    // are kept for the requests that follow.
    bool Connect(const ConnectOptions &o, ConnectReply *r, int timeoutMs = 1000, int tries = 3);

    // A request: header (up to 18 bytes, sent zero-filled to 18) and data.
    bool Request(const Bytes &header, const Bytes &data, Reply *r, const RequestOptions &o = RequestOptions());
    // Shorthand: header of request code `code` with the rest zero.
    bool Simple(std::uint8_t code, const Bytes &data, Reply *r, const RequestOptions &o = RequestOptions());

    // 188 -> waits for 205.
    bool Abort(int timeoutMs = 1000);
    // 120 -> waits for 137 (sent again after each time-out).
    bool Disconnect(int timeoutMs = 1000, int tries = 3);

    // While set, a request stops waiting as soon as serverRunning() answers
    // false (asked after each quiet step): a test that ends the server on
    // purpose can give its requests a long time-out for a slow machine and
    // still learn of the end at once.
    void WatchServer(std::function<bool()> serverRunning) { serverRunning_ = std::move(serverRunning); }

    std::uint16_t User() const { return user_; }
    void SetUser(std::uint16_t u) { user_ = u; }
    std::uint16_t Sequence() const { return sequence_; }
    void SetSequence(std::uint16_t s) { sequence_ = s; }
    std::uint16_t WindowSize() const { return window_; }
    void SetWindowSize(std::uint16_t w) { window_ = w; }
    // While set, a receive takes a datagram already waiting without asking
    // poll first, and gives up the processor once before it sleeps: the
    // server's reply of several fragments wakes this client on the server
    // thread's own processor after the first, and the thread finishes its
    // window instead of handing over once per fragment (benches).
    void SetYieldBeforeWait(bool b) { yieldBeforeWait_ = b; }

private:
    bool SendRequest(std::uint16_t firstSeq, const Bytes &header, const Bytes &data, const RequestOptions &o,
                     Reply *r, std::uint16_t *lastSeq, long long deadline);
    // resendLast(bitmap) sends fragments of the last request window again;
    // bitmap 0 means its flagged last fragment.
    bool ReceiveReply(std::uint16_t seq, const RequestOptions &o, Reply *r, long long deadline,
                      const std::function<void(std::uint16_t)> &resendLast);

    // The watched server, or the server this process started on the port,
    // has ended.
    bool ServerEnded() const;

    int fd_ = -1;
    std::function<bool()> serverRunning_;
    std::uint16_t localPort_ = 0;
    std::uint16_t port_ = 0;            // the server's port
    std::uint16_t user_ = 0;
    std::uint16_t sequence_ = 0;
    std::uint16_t window_ = 16;
    bool yieldBeforeWait_ = false;
    std::uint8_t peer_[16] = {};
};

// A 18-byte request header with the code and optional fields.
Bytes RequestHeader(std::uint8_t code, std::uint16_t handle = 0, std::uint32_t record = 0);

// Request 67: n records on from `from`, up to `wanted` of them in the reply;
// slot and tag -1 is natural order.
struct SkipRunRequest {
    Bytes header, data;
};
SkipRunRequest SkipRun(std::uint16_t handle, std::uint32_t from, std::int32_t n, std::uint16_t wanted,
                       std::int16_t slot = -1, std::int16_t tag = -1);

} // namespace jextest
