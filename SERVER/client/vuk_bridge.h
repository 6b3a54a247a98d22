// The in-process request bridge: runs a request built by the engine on the
// calling worker's connection through the dispatch table, lending the
// connection's header area and data buffer and putting them back after.
#pragma once
#include <cstdint>

// One descriptor for the request and one for the reply (native, never on
// the wire). Request: header length (at most 18) and header, data length and
// data. Reply: the reply-header length the caller expects and its buffer,
// the capacity of the caller's data buffer (0: the bridge allocates one of
// the reply's length, freed by the caller with MemFree) and the buffer.
struct VUK_REQUEST_DESC {
    std::uint16_t usHeaderLength;
    std::uint8_t *pucHeader;
    std::uint32_t ulDataLength;
    std::uint8_t *pucData;
};

inline constexpr std::uint32_t VUK_BRIDGE_BUFFER_SIZE = 65535;
inline constexpr std::uint16_t VUK_MAX_NESTING = 64;

// Runs the request on the connection the calling thread serves, which must
// be ulConnection (the engine connection's own server connection): a request
// for another connection is refused with 7027, so a handle kept across
// requests never acts on another client's work areas. 0 when the handler ran
// (its status is the first 4 bytes of the reply header), else 9077, 9060,
// 7027, 7093, 7001, 6606 or 9040.
// *pulReplyLength (when given) receives the reply's data length.
std::uint32_t VukSendRequest(std::uint32_t ulConnection, const VUK_REQUEST_DESC *pstRequest,
                             VUK_REQUEST_DESC *pstReply, std::uint32_t *pulReplyLength = nullptr);

// Binds a new engine connection to the served connection: writes the fixed
// connect reply (18 bytes at most, usReplyLength of them) and the served
// connection's number. 0 or 9060.
std::uint32_t VukConnectLocal(std::uint8_t *pucReply, std::uint16_t usReplyLength, std::uint32_t *pulServerConnection);
