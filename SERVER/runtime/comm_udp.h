// Datagram transport: the packet header, the per-connection transport
// record, the socket table and the receive thread that owns every receiving
// socket, checks each datagram and reassembles requests into the
// connection's data buffer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SERVER/runtime/errors.h"
#include "platform/sync.h"

// ---- KW_COMM_HDR: 34 bytes in front of every datagram, little-endian ----

inline constexpr std::size_t MAX_PACKET_SIZE = 1426;
inline constexpr std::size_t KW_COMM_HDR_SIZE = 34;                              // sizeof( KW_COMM_HDR )
inline constexpr std::size_t COMM_MAX_DATA_PART = MAX_PACKET_SIZE - KW_COMM_HDR_SIZE; // 1392
inline constexpr std::size_t COMM_MAX_INLINE = 20;
inline constexpr std::size_t COMM_MAX_REQUEST_HEADER = 18;
inline constexpr std::size_t COMM_MAX_WINDOW = 16;
inline constexpr std::size_t COMM_LONG_EXTRA = 20;       // inline data bytes of a long-form fragment
inline constexpr std::uint16_t COMM_DEFAULT_FRAGMENT = 512;
inline constexpr std::size_t COMM_ADDRESS_SIZE = 16;     // socket address as it travels: family, port, address

// Offsets common to both forms.
inline constexpr std::size_t HDR_FLAGS = 0;
inline constexpr std::size_t HDR_TYPE = 1;
inline constexpr std::size_t HDR_SEQUENCE = 2;
inline constexpr std::size_t HDR_USER_ID = 4;
// Short form.
inline constexpr std::size_t HDR_S_TOTAL = 6;        // u16
inline constexpr std::size_t HDR_S_SECOND = 8;       // u16
inline constexpr std::size_t HDR_S_FRAGMENT = 10;    // u8
inline constexpr std::size_t HDR_S_INLINE_COUNT = 11; // u8
inline constexpr std::size_t HDR_S_INLINE = 12;      // 20 bytes
inline constexpr std::size_t HDR_S_CHECKSUM = 32;    // u16
// Long form.
inline constexpr std::size_t HDR_L_TOTAL = 6;        // u32
inline constexpr std::size_t HDR_L_CHECKSUM = 10;    // u16
inline constexpr std::size_t HDR_L_FRAGMENT = 12;    // u8
inline constexpr std::size_t HDR_L_INLINE_COUNT = 13; // u8
inline constexpr std::size_t HDR_L_INLINE = 14;      // 20 bytes
static_assert(HDR_S_CHECKSUM + 2 == KW_COMM_HDR_SIZE, "short header is 34 bytes");
static_assert(HDR_L_INLINE + COMM_MAX_INLINE == KW_COMM_HDR_SIZE, "long header is 34 bytes");

// Flags byte.
inline constexpr std::uint8_t COMM_FLAG_LAST = 0x10;       // last fragment of the message
inline constexpr std::uint8_t COMM_FLAG_WINDOW_END = 0x40; // last fragment of a window that is not the last

// Packet types.
inline constexpr std::uint8_t PKT_CONNECT_18 = 18;
inline constexpr std::uint8_t PKT_CONNECT_19 = 19;
inline constexpr std::uint8_t PKT_CONNECT_20 = 20;
inline constexpr std::uint8_t PKT_CONNECT_21 = 21;
inline constexpr std::uint8_t PKT_CONNECT_REPLY = 35;
inline constexpr std::uint8_t PKT_DATA_SHORT = 52;
inline constexpr std::uint8_t PKT_DATA_LONG = 53;
inline constexpr std::uint8_t PKT_DATA_SHORT_Z = 54;
inline constexpr std::uint8_t PKT_DATA_LONG_Z = 55;
inline constexpr std::uint8_t PKT_RESEND = 69;
inline constexpr std::uint8_t PKT_NEXT_WINDOW = 103;
inline constexpr std::uint8_t PKT_DISCONNECT = 120;
inline constexpr std::uint8_t PKT_DISCONNECT_ACK = 137;
inline constexpr std::uint8_t PKT_PROGRESS = 171;
inline constexpr std::uint8_t PKT_ABORT = 188;
inline constexpr std::uint8_t PKT_ABORT_ACK = 205;
inline constexpr std::uint8_t PKT_IGNORED = 222;

// True for the packet types that use the long header form.
constexpr bool CommIsLongForm(std::uint8_t ucType) { return ucType == PKT_DATA_LONG || ucType == PKT_DATA_LONG_Z; }

// Transport states (fixed values: the worker and the request queue test them).
inline constexpr std::uint8_t COMM_STATE_READY = 0x11;
inline constexpr std::uint8_t COMM_STATE_RECEIVING = 0x22;
inline constexpr std::uint8_t COMM_STATE_WINDOW_DONE = 0x33;
inline constexpr std::uint8_t COMM_STATE_QUEUED = 0x44;
inline constexpr std::uint8_t COMM_STATE_REPLIED = 0x55;
inline constexpr std::uint8_t COMM_STATE_CLOSED = 0x66;

// Abort flag value in the connection record.
inline constexpr std::uint16_t COMM_ABORT_FLAG = 0x1111;

// Login time base of a fully logged-in connection.
inline constexpr std::int32_t COMM_LOGGED_IN = -2000000000;

// Largest message (request data) a connection may announce. Lengths on the
// wire are client-controlled and size an allocation; anything above this is
// answered with 7001 instead of being allocated.
inline constexpr std::uint32_t COMM_MAX_MESSAGE_LENGTH = 16u * 1024u * 1024u;
// A message's buffer starts at most this large and grows with the fragments
// that arrive, so a datagram announcing a large message reserves little.
inline constexpr std::uint32_t COMM_FIRST_BUFFER = 256u * 1024u;

// ---- checksums and header parsing (pure; used by both threads) ----

// Short form: 16-bit sum of header bytes 0..31 and every data byte.
std::uint16_t CommShortChecksum(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData);
// Long form: one's-complement of the one's-complement sum (RFC 1071) of the
// 34 header bytes as given and the data bytes. Compute it with the checksum
// field zero to fill it in.
std::uint16_t CommLongChecksum(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData);
// Fills the checksum field of the given form.
void CommStoreChecksum(std::uint8_t *pucHeader, bool fLong, const std::uint8_t *pucData, std::size_t cbData);
// True when the checksum of the form named by the packet type matches.
bool CommChecksumMatches(const std::uint8_t *pucHeader, const std::uint8_t *pucData, std::size_t cbData);

// A header taken apart.
struct COMM_PACKET {
    std::uint8_t ucFlags;
    std::uint8_t ucType;
    std::uint16_t usSequence;
    std::uint16_t usUserID;
    std::uint32_t ulTotalLength;
    std::uint16_t usSecondLength;     // short form only
    std::uint8_t ucFragment;
    std::uint8_t ucInlineCount;
    const std::uint8_t *pucInline;    // into the datagram
    const std::uint8_t *pucData;      // into the datagram; nullptr when header-only
    std::uint32_t ulDataLength;
    bool fLong;
};

// Why a datagram is dropped before it reaches a connection (0: accepted).
enum COMM_DROP : std::uint8_t {
    COMM_DROP_NONE = 0,
    COMM_DROP_TOO_SHORT,     // below 34 bytes: bad length
    COMM_DROP_TOO_LONG,      // above 1426 bytes: failed read
    COMM_DROP_CHECKSUM,      // 7026
    COMM_DROP_INLINE_COUNT,  // inline count above 20
    COMM_DROP_FRAGMENT,      // fragment index above 15
};

// Checks length, checksum and the header's own ranges of one datagram and
// fills the parsed header. pucDatagram holds cbDatagram bytes as received.
COMM_DROP CommCheckDatagram(const std::uint8_t *pucDatagram, std::size_t cbDatagram, COMM_PACKET *pstPacket);

// ---- sockets ----

inline constexpr std::size_t COMM_MAX_SOCKETS = 10;

struct SOCKET_INFO {
    int hSocket;                                  // -1 when unused
    std::uint8_t aucAddress[COMM_ADDRESS_SIZE];   // own address as bound
    std::uint32_t ulAddressLength;
    int iType;                                    // SOCK_DGRAM or SOCK_STREAM
    bool fInternet;
};

extern SOCKET_INFO gastSocketTable[COMM_MAX_SOCKETS];
extern std::uint8_t gucNumSockets;

// Opens, binds and registers one socket (family 2 IP, 6 IPX; SOCK_DGRAM or
// SOCK_STREAM). The caller raises gucNumSockets after success.
INTERNAL_ERROR CommOpenSocket(int iFamily, bool fInternet, int iType);

// The UDP LAN port actually bound (0 before the receive thread opened it).
std::uint16_t CommLanPort();

// ---- packet descriptor ----

struct RCB_FRAG {
    std::uint8_t *pucBuffer;
    std::uint32_t fragSize;
};

struct RCB {
    std::uint8_t ucNumBuffers;                  // 1 header only, 2 header and data
    RCB_FRAG fragList[2];
    std::uint8_t aucBuffer[MAX_PACKET_SIZE];
    std::uint8_t aucAddress[COMM_ADDRESS_SIZE]; // sender
    std::uint32_t ulAddressLength;
    std::uint8_t ucSocketInfoElem;
    bool fInternet;                             // arrived on the internet port
    COMM_PACKET stPacket;                       // the header taken apart
};

// ---- transport record, one per connection slot ----

struct COMM_FRAGMENT {
    std::uint32_t ulOffset;   // offset into the connection's data buffer
    std::uint16_t usLength;
};

struct COMM_ENTRY {
    std::int32_t lLoginTimeBase;        // 0 partial, COMM_LOGGED_IN when logged in
    std::int32_t lPartialTime;          // ms spent partial
    std::uint32_t ulSessionId;          // connect kinds 19 and 21
    std::uint16_t usSessionId;
    // The state and the sequences: read by the send thread and workers while
    // the receive thread changes them, so each access is atomic.
    plat::LockedValue<std::uint16_t> usRequestSeq;
    plat::LockedValue<std::uint16_t> usReplySeq;
    std::uint16_t usPendingStreamError;
    std::uint16_t usWindowSize;         // PACKETS
    std::uint16_t usFragmentBitmap;
    std::uint8_t ucInUse;
    std::uint8_t ucRequestSeen;
    plat::LockedValue<std::uint8_t> ucState;   // COMM_STATE_...
    char szSemaphorePath[256];
    std::uint8_t aucConnectReply[316];  // semaphore name as the client opens it, or 0 + time-out; key block
    std::uint16_t usConnectReplyLength;
    std::uint8_t aucConnectReplyHeader[18]; // reply header of the connect reply (status first)
    std::uint8_t ucConnectReplyHeaderLength;
    std::uint8_t aucClientAddress[COMM_ADDRESS_SIZE];
    std::uint32_t ulReplyLength;
    std::uint8_t ucFragsInWindow;
    std::uint8_t ucLastFragFlags;
    plat::LockedValue<std::uint16_t> usWindowSeq;
    COMM_FRAGMENT astFragList[COMM_MAX_WINDOW];
    std::uint8_t ucSocketInfoElem;
    int hStreamSocket;                  // -1 for a datagram connection
    std::uint32_t ulIdleTicks;
    std::uint16_t usFragmentSize;       // 512 at connect, 1..1392 by the set command
    std::uint8_t ucHeaderForm;          // 1 short, 2 long
    std::uint16_t usCipherMode;
    void *pvCipherState;
    std::uint8_t ucRequestPacketType;
    std::uint8_t ucReplyPacketType;
    std::uint8_t ucNodeAddressPresent;
    std::uint8_t aucNodeAddress[24];
    // Reassembly bookkeeping kept beside the fields above.
    std::uint32_t ulRemaining;          // request bytes not yet stored
    std::uint8_t ucWindowEndSeen;       // the flagged end of the current window has arrived
    std::uint8_t ucWindowComplete;      // every fragment of the current window is in
    std::uint8_t ucFlaggedIndex;        // index of the fragment that ends the window
    std::uint8_t ucInternetCounted;     // counted among internet connections not yet logged in
    // Messages of this connection queued or being sent.
    // Changed under the send-queue lock; read without it (CommSendsPending).
    plat::LockedValue<std::uint32_t> ulQueuedSends;
    // Raised each time the slot is claimed for a new client (under
    // gcsUserCounts and gcsReqQueue, so either lock reads it): what a
    // thread decided about the slot's last user is not applied to the next
    // one, and a request queued for the last user is not served for the next.
    std::uint32_t ulClaimNumber;
    std::uint32_t ulMessageBuffer;      // buffer size the message being received needs in full (receive thread)
    std::uint32_t ulMessageTotal;       // length the message being received announced first (receive thread)
};

extern COMM_ENTRY *gpstCommTable;

// Zeroes each entry, stream socket -1, window size PACKETS.
void CommInitCommTable(COMM_ENTRY *pstTable, std::uint32_t ulCount, std::uint16_t usWindowSize);
// Gives each connection record its slice of one block of ulCount x ulSize bytes.
void CommLinkUserBuffers(std::uint8_t *pucBlock, std::uint32_t ulCount, std::uint32_t ulSize);
// Frees the address list, the buffer block and the transport table at stop.
void CommFreeCommTables();

// The lock under which a datagram of the slot is handled. Slot release and
// drop and the disconnect take it too (before gcsUserCounts), so a slot
// cannot change hands while its datagram is handled. Slots share the
// locks of a fixed set (slot modulo its size): two connections sharing one
// only wait for each other.
plat::CriticalSection &CommSlotLock(std::uint32_t ulSlot);

// Deciphers n request bytes of the connection in place, in the order they
// arrive, with the session's running keystream: datagram requests once
// reassembled (header, then data), TCP frames as they are read (every byte
// after the prefix). Nothing happens while the session travels in clear
// (no enciphered login, or its login reply not yet out) or once closed.
void CommDecipherRequest(std::uint32_t ulConnection, std::uint8_t *pucBytes, std::size_t n);

// 0 when the address equals the connection's client address (8 bytes for IP,
// 14 for IPX), else 7000-class 7027.
INTERNAL_ERROR CommCheckSender(std::uint32_t ulUserID, const std::uint8_t *pucAddress);

// ---- communication counters (read and cleared by the management request) ----

enum COMM_COUNTER : std::uint8_t {
    CNT_RECEIVED = 0,
    CNT_OUT_OF_SEQUENCE,
    CNT_BAD_USER,            // bad connection number or sender
    CNT_BAD_SEQUENCE,        // resend or next-window request with a wrong sequence
    CNT_BAD_CHECKSUM,
    CNT_WATCHDOG_DROPS,
    CNT_PARTIAL_DROPS,
    CNT_BAD_LENGTH,
    CNT_RECEIVE_ERRORS,
    CNT_SEND_ERRORS,
    COMM_COUNTER_COUNT
};
extern std::atomic<std::uint32_t> gaulCommCounters[COMM_COUNTER_COUNT];
// Internet connections that have not completed their login, and its maximum.
extern std::uint16_t gusInternetPartial;
extern std::uint16_t gusInternetPartialMax;
// Counts one more internet connection that has not logged in yet; false
// (nothing counted) when the maximum is reached. Takes gcsConnections.
bool CommClaimInternetPartial();
// Gives back one CommClaimInternetPartial; a count already at 0 is logged
// against the slot and left at 0. Takes gcsConnections.
void CommReleaseInternetPartial(std::uint32_t ulSlot);

// Server address list: count and 16-byte addresses (discovery answers use it).
extern std::uint32_t gulServerAddressCount;
extern std::uint8_t (*gpaucServerAddresses)[COMM_ADDRESS_SIZE];

// ---- the receive thread ----

// Thread main: allocates the transport table and default buffers, opens the
// sockets (fatal start-up errors stop the service), signals its start, waits
// for the go event and then serves datagrams until the server stops.
void CommReceiveThread();
// Wakes the receive thread out of its wait (stop, re-armed stream sockets).
void CommWakeReceiveThread();
// Asks the receive thread to leave its loop (stop sequence); it returns
// from CommReceiveThread after its next wake-up.
void CommStopReceiveThread();

// Handles one checked datagram (the receive thread's dispatch step). Exposed
// for the receive thread's own tests.
void CommHandleDatagram(RCB *pstRCB);

// ---- datagrams read by idle workers ----
//
// A worker that has answered polls the datagram sockets a while, then one
// idle worker (the watcher) sleeps on them as well as on its wake-up, so that
// a request that arrives while a worker is idle is read, taken in and served
// by that one thread: no hand-off on the common path, and no wake-up when a
// polling worker takes it. The receive thread reads them only while no
// worker polls or watches. A socket is read under its own
// reader lock; the reader enters the connection's slot lock (CommSlotLock)
// before it leaves the reader lock, so each connection's datagrams are
// handled in the order they arrived whichever thread reads them, while the
// next datagram is already being read. Connects are handled one at a time
// under gcsDatagramLogin (refused ones share the holder entry).

namespace plat { class CriticalSection; }
extern plat::CriticalSection gcsDatagramLogin;

// Enters a section that is held only for short steps: a spin of up to
// iSpins pauses first, since on this path a futex sleep and the wake-up
// it needs cost far more than the wait. The rank is checked as by Enter.
void CommEnterSpinning(plat::CriticalSection &cs, int iSpins);

// One idle worker's wait: its own wake-up, and the datagram sockets while
// it is the watcher (CommClaimWatch).
struct COMM_IDLE_WAIT {
    int hBell = -1;      // rung when a request is queued for this worker
    bool fSockets = false; // the datagram sockets can be watched
};

// What CommIdleWait saw.
inline constexpr std::uint32_t COMM_IDLE_RUNG = 1u;        // the wake-up was rung
inline constexpr std::uint32_t COMM_IDLE_DATAGRAMS = 2u;   // a datagram socket is ready (socket bits above)

// Opens the wait (after the go event: the sockets are open then). A wait
// that cannot watch the sockets still has its wake-up; false only when not
// even that could be made (the worker then sleeps in short steps).
bool CommOpenIdleWait(COMM_IDLE_WAIT *pstWait);
void CommCloseIdleWait(COMM_IDLE_WAIT *pstWait);
// Rings the wake-up; a ring before the wait is kept for it. Any thread.
void CommRingIdleWait(COMM_IDLE_WAIT *pstWait);
// At most one idle worker at a time sleeps on the datagram sockets, the
// watcher: every datagram wakes it (and the receive thread while there is
// none), the other idle workers sleep on their own wake-up. True when the
// caller became the watcher; it gives the part back (CommReleaseWatch) when
// its wait ends. The watcher is not among the idle workers that are rung
// one by one: CommRingWatcher wakes it.
bool CommClaimWatch(const COMM_IDLE_WAIT *pstWait);
void CommReleaseWatch();
void CommRingWatcher();
// Around a worker's polling (CommPollDatagrams in a loop): while a worker
// polls or watches, the receive thread is not woken by datagrams; with none,
// it takes them within a few milliseconds (all workers busy: an abort, a
// resend, a request that waits to be queued).
void CommPollBegin();
void CommPollEnd();
// Waits at most ulTimeoutMs (a safe point) and returns COMM_IDLE_... bits;
// the watcher (fWatcher) also on the datagram sockets: bit
// (COMM_IDLE_DATAGRAMS << i) names a socket that received a datagram since
// it was last reported (each arrival is reported once; a polling worker
// often reads it before the watcher runs). While the server does not run,
// only the wake-ups are watched.
std::uint32_t CommIdleWait(COMM_IDLE_WAIT *pstWait, std::uint32_t ulTimeoutMs, bool fWatcher);
// Reads and handles datagrams of the ready sockets (the bits of
// CommIdleWait, or every socket for ~0u) under each socket's lock: all that
// wait (the receive thread, fAll), or the one a worker was woken for.
void CommServeDatagrams(std::uint32_t ulReady, bool fAll);
// One look at every datagram socket without waiting: reads and handles one
// datagram, as a worker woken for it would, when a socket holds one and no
// other thread reads it. True when one was read. A worker that has just
// answered polls a while before it sleeps: the next request of a busy
// client comes within a round trip, and taking it so costs no wake-up.
bool CommPollDatagrams();
