// Test client for the server's TCP frames and the client side of packet
// compression, written from the protocol itself:
//   - every TCP message is one frame {u32 total length, u32 type, body};
//     login (20, exactly 377 bytes), connect reply (35), request and reply
//     (53), progress query (118) and answer (171), abort (188);
//   - compressed message data {u32 length before compression, the bytes of
//     the sender's own deflate stream ending in a sync flush}; each side keeps
//     one deflate and one inflate stream for the whole connection.
//
// Talks only to loopback. Every wait is bounded by the time-out given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/wire_client.h"

namespace jextest {

namespace tcpwire {
inline constexpr std::uint32_t kLogin = 20;
inline constexpr std::uint32_t kConnectReply = 35;
inline constexpr std::uint32_t kRequest = 53;
inline constexpr std::uint32_t kProgressQuery = 118;
inline constexpr std::uint32_t kProgress = 171;
inline constexpr std::uint32_t kAbort = 188;
inline constexpr std::uint32_t kLoginSize = 377;
inline constexpr std::uint32_t kRefusalSize = 86;
inline constexpr std::uint32_t kRestricted = 0x10;      // login option: restricted connection
inline constexpr std::uint32_t kCompressAlways = 0x04;  // login option
} // namespace tcpwire

// Fields of the TCP login frame.
struct TcpLoginOptions {
    std::string path;                   // connection path (an existing folder)
    std::string userName = "tester";
    std::string dateFormat = "MM/DD/YY";
    std::uint16_t clientVersion = 20;
    std::uint32_t options = tcpwire::kRestricted;
    std::uint8_t scramble = 0;          // record offset 267
    std::uint32_t lengthField = tcpwire::kLoginSize; // what the prefix claims
    std::uint32_t type = tcpwire::kLogin;
    std::uint16_t epoch = 1900;
    std::uint16_t decimals = 2;
};

// The 377-byte login frame (its length field as given in the options).
Bytes BuildTcpLogin(const TcpLoginOptions &o);
// A request frame {26 + n, 53, header zero-filled to 18, data}.
Bytes BuildTcpRequest(const Bytes &header, const Bytes &data);

struct TcpFrame {
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    Bytes bytes;                        // the whole frame, prefix included
};

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    // Connects to 127.0.0.1:port within the time-out.
    bool Connect(std::uint16_t port, int timeoutMs = 2000);
    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();

    // Every byte of the buffer (several writes when pieceSize > 0, with a
    // short pause between them).
    bool SendAll(const Bytes &b, std::size_t pieceSize = 0, int pauseMs = 0);
    // Exactly n bytes within the time-out; false on time-out or close
    // (what did arrive is left in *out).
    bool ReadExact(std::size_t n, Bytes *out, int timeoutMs);
    // One frame: the prefix, then the rest its length names.
    bool ReadFrame(TcpFrame *f, int timeoutMs);
    // True when the server closes the connection within the time-out without
    // sending anything more; *extra receives what did arrive before.
    bool WaitClosed(int timeoutMs, Bytes *extra = nullptr);
    // True when nothing arrives within the time (and the connection is open).
    bool Silent(int ms);

    // Login: sends the frame and reads the connect reply frame.
    bool Login(const TcpLoginOptions &o, TcpFrame *reply, int timeoutMs = 3000);
    // Request frame and its reply frame.
    bool Request(const Bytes &header, const Bytes &data, TcpFrame *reply, int timeoutMs = 3000);

private:
    bool ReadExactBy(std::size_t n, Bytes *out, long long deadline);
    int fd_ = -1;
};

// The client's own compression streams (level 1, window bits 15, memory
// level 8, one sync flush per message).
class ClientDeflater {
public:
    ClientDeflater();
    ~ClientDeflater();
    ClientDeflater(const ClientDeflater &) = delete;
    ClientDeflater &operator=(const ClientDeflater &) = delete;
    // Message data {u32 length, deflated bytes ending 00 00 FF FF}.
    Bytes Pack(const Bytes &plain);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ClientInflater {
public:
    ClientInflater();
    ~ClientInflater();
    ClientInflater(const ClientInflater &) = delete;
    ClientInflater &operator=(const ClientInflater &) = delete;
    // Inflates one message; false when the stream reports an error or the
    // result is not as long as its length field says.
    bool Unpack(const Bytes &message, Bytes *plain);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace jextest
