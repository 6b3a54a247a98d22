// TCP transport: the LAN and internet listeners, the 377-byte login frame
// read by the receive thread, request frames read by a worker, control
// frames (progress query, abort) and reply frames written by the send thread.
//
// Every message is one frame: an 8-byte STREAM_PREFIX {u32 total length
// (prefix included), u32 frame type}, then the body. TCP clients log in as
// restricted connections; their handlers build the whole reply frame in the
// connection's data buffer.
//
// Who reads a socket: the receive thread while the login frame comes in and
// while the socket is watched; a worker once the receive thread has taken
// the socket out of its watch list and queued the connection. So one socket
// is read by one thread at a time. The login's reader, like a worker reading
// a frame, claims the connection and counts as the socket's reader: the
// watch dog and a kill command leave it alone meanwhile, and a release closes
// the socket only once the read is over. While a request of the connection runs
// (or its reply is still leaving) a worker only takes control frames off the
// socket; a further request frame waits in the socket until the reply is
// out, so a pipelined frame is never read into a busy buffer.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SERVER/runtime/errors.h"
#include "SERVER/client/error_codes.h"

// ---- STREAM_PREFIX and frame types ------------------------------------------

inline constexpr std::size_t STREAM_PREFIX_SIZE = 8;
inline constexpr std::size_t STREAM_PFX_LENGTH = 0; // u32
inline constexpr std::size_t STREAM_PFX_TYPE = 4;   // u32

inline constexpr std::uint32_t STREAM_FRAME_LOGIN = 20;
inline constexpr std::uint32_t STREAM_FRAME_CONNECT_REPLY = 35;
inline constexpr std::uint32_t STREAM_FRAME_REQUEST = 53;
inline constexpr std::uint32_t STREAM_FRAME_PROGRESS_QUERY = 118;
inline constexpr std::uint32_t STREAM_FRAME_PROGRESS = 171;
inline constexpr std::uint32_t STREAM_FRAME_ABORT = 188;

inline constexpr std::uint32_t STREAM_LOGIN_FRAME_SIZE = 377;   // prefix + settings + 361 record bytes
inline constexpr std::uint32_t STREAM_LOGIN_RECORD_BYTES = 361;
inline constexpr std::uint32_t STREAM_REFUSAL_FRAME_SIZE = 86;  // prefix + u32 status + 74 reserved
inline constexpr std::uint32_t STREAM_PROGRESS_FRAME_SIZE = 20; // prefix + 12 progress bytes
inline constexpr std::uint32_t STREAM_REQUEST_OVERHEAD = 26;    // prefix + 18-byte request header
inline constexpr std::uint32_t STREAM_SHORT_REPLY_FRAME_SIZE = 16;
static_assert(STREAM_PREFIX_SIZE + 8 + STREAM_LOGIN_RECORD_BYTES == STREAM_LOGIN_FRAME_SIZE);

// At most this many accepted connections are watched (beyond it new ones go
// to the refused-connection holder, entry 0).
inline constexpr std::uint32_t STREAM_MAX_CONNECTIONS = 1000;
// Largest request frame a connection may announce. The length field is
// client-controlled and sizes the data buffer: a frame below the prefix size
// or above this closes the connection without allocating.
inline constexpr std::uint32_t STREAM_MAX_FRAME = 16u * 1024u * 1024u + STREAM_REQUEST_OVERHEAD;
// Data buffer size of a connection that is given a buffer of its own.
inline constexpr std::uint32_t STREAM_MIN_OWN_BUFFER = 65536;
// How long the send thread waits for a client that does not take its bytes
// before the send counts as failed (the connection is then dropped).
inline constexpr int STREAM_SEND_TIMEOUT_MS = 5000;

// What to do with the data buffer for a request frame of ulFrame bytes: 0
// keep it, else the new size. The buffer is replaced when the frame is longer
// than the buffer + 26, or when the buffer is larger than 65536 bytes and the
// frame shorter than 65562; the new size is frame - 26, at least 65536.
std::uint32_t CommStreamBufferSize(std::uint32_t ulFrame, std::uint32_t ulBufferSize);

// ---- the receive thread's side -----------------------------------------------

// Opens the TCP internet listener (when an internet port is configured) and
// the TCP LAN listener (at the UDP LAN port) in the socket table. A failed
// LAN listener closes the internet listener again. Called by the receive
// thread at start-up after the datagram sockets.
void CommStreamOpenListeners();
// Appends the stream sockets to watch (listeners, the holder entry 0, the
// accepted connections waiting for their login or their next request).
// Entries tagged by the caller are told apart by CommStreamServeReady.
void CommStreamAddWatches(std::vector<pollfd> &fds);
// Serves the ready stream sockets among fds (the entries appended by
// CommStreamAddWatches; other descriptors are ignored).
void CommStreamServeReady(const std::vector<pollfd> &fds);
// Closes every stream socket and forgets the lists (stop, tests).
void CommStreamCloseAll();

// A listener is readable: accept into a free slot, the holder entry 0, or
// leave it in the backlog.
void CommAcceptStream(int hListener, bool fInternet);
// A connection that has not finished its login is readable.
void CommStreamLogin(std::uint32_t ulConnection);
// Sends the 86-byte refusal frame, then releases the slot in full.
void CommRefuseStreamLogin(std::uint32_t ulConnection, INTERNAL_ERROR ulStatus);
// Resolves the login path and requires it to exist: 0 or ERR_BAD_CONNECTION_PATH.
INTERNAL_ERROR CommCheckStreamPath(std::uint32_t ulConnection);

// ---- the worker's side ---------------------------------------------------------

// Reads what has arrived of the connection's request frame. 1 when a whole
// request frame is in (or the peer closed or sent a malformed frame, and a
// disconnect, request 30, was put in its place); 0 when more bytes are
// needed or a control frame was handled. On 0 the socket has already been
// given back to the receive thread when that is due.
int CommReadStreamRequest(std::uint32_t ulConnection);
// Test seam: called by a thread that has begun reading a stream's login or
// request, before its first read of the socket (null in the server).
extern void (*gpfnStreamReadBegun)(std::uint32_t ulConnection);
// Gives the socket back to the receive thread's watch list and wakes it.
void CommRearmSocket(std::uint32_t ulConnection);

// ---- the send thread's side ----------------------------------------------------

// The send thread's action for a node of a TCP connection: 'v' progress
// answer (SEND_MSG_PROGRESS), 0x87 connect reply (pucData/ulLength the reply
// data), 0xED reply frame from the data buffer.
void CommSendStreamReply(std::uint32_t ulConnection, std::uint8_t ucMessage, std::uint32_t ulLength,
                         const std::uint8_t *pucData);
// send() until every byte is out (fAll) within STREAM_SEND_TIMEOUT_MS. A
// failure counts a send error, logs the socket error and 8004, returns
// ERR_SOCKET.
INTERNAL_ERROR CommStreamSend(int hSocket, const std::uint8_t *pucBuffer, std::uint32_t ulLength, bool fAll);
// Takes the socket out of the watch list and the stream list, marks the
// transport closed, closes the socket.
void CommCloseStream(std::uint32_t ulConnection);

// Number of accepted connections in the stream list (status, tests).
std::uint32_t CommStreamCount();
