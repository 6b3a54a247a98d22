// TCP transport: listeners, login frames, request frames, reply frames.
#include "SERVER/runtime/comm_tcp.h"
#include "SERVER/client/error_codes.h"
#include "SERVER/dictionary/dd_server_cache.h"
#include "SERVER/runtime/dispatch.h"
#include "SERVER/runtime/mgmt_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/comm_send.h"
#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/login.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "SERVER/runtime/status_record.h"
#include "SERVER/table/work_area.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr std::uint8_t REQ_DISCONNECT = 30;
// The watch set holds at most this many sockets.
constexpr std::size_t kMaxWatched = 1024;

// Kinds of the watch entries appended by CommStreamAddWatches.
enum WATCH_KIND : std::uint8_t { WATCH_LISTENER, WATCH_HOLDER, WATCH_CONNECTION };
struct WATCH_TAG {
    int hSocket;
    WATCH_KIND eKind;
    std::uint32_t ulConnection; // connection number; for listeners 1 = internet
};

// Per-slot stream state, guarded by gcsConnections (the prefix bytes belong
// to whichever thread reads the socket).
struct STREAM_SLOT {
    std::uint8_t ucWatched;        // in the watch set
    std::uint8_t ucListed;         // in the stream list
    std::uint8_t ucRearmDeferred;  // a frame waits in the socket until the reply is out
    std::uint8_t ucDisconnectQueued; // the peer left during a request: run request 30 next
    std::array<std::uint8_t, STREAM_PREFIX_SIZE> aucPrefix;
    // Buffer size the frame being read needs; the buffer grows towards it
    // only as bytes arrive, so a prefix alone reserves little.
    std::uint32_t ulBufferNeed;
};

std::vector<STREAM_SLOT> gvSlots;            // one per connection slot
// Workers reading each slot's socket now, and sockets of the slot closed
// while one read: closed once the last reader is done, so that the number
// is not given to another connection's socket (or a file) while a reader
// still holds it. Kept apart from gvSlots, which a close and an accept
// reset. Under gcsConnections.
std::vector<std::uint32_t> gvReaders;
std::vector<std::vector<int>> gvCloseAfterRead;
std::vector<std::uint32_t> gvStreamList;     // accepted connections, in accept order
std::vector<WATCH_TAG> gvTags;               // entries appended by the last CommStreamAddWatches
std::size_t gulFirstWatch = 0;               // index of the first of them in the poll set
int ghLanListener = -1;
int ghInternetListener = -1;
int ghHolderSocket = -1;                     // refused connection held in entry 0
std::uint16_t gusHolderError = 0;
// A full server stops watching its listeners for a moment, so a connection
// left in the backlog does not spin the receive thread.
std::chrono::steady_clock::time_point gtListenersPausedUntil{};

std::uint32_t TableSize() { return std::min(gstConfigParams.ulUserTableSize, gulUserTableEntries); }

void EnsureSlots()
{
    std::size_t n = TableSize();
    if (gvSlots.size() < n) gvSlots.resize(n, STREAM_SLOT{});
    if (gvReaders.size() < n) gvReaders.resize(n, 0);
    if (gvCloseAfterRead.size() < n) gvCloseAfterRead.resize(n);
}

STREAM_SLOT *Slot(std::uint32_t c)
{
    return c < gvSlots.size() ? &gvSlots[c] : nullptr;
}

void LogSocketError(int iErrno, INTERNAL_ERROR ulError, std::uint32_t c)
{
    LOG_ERROR(plat::WsaErrorFromErrno(iErrno), c, nullptr);
    if (ulError) LOG_ERROR(ulError, c, nullptr);
}

void SetNoDelay(int s)
{
    int one = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) LogSocketError(errno, 0, 0);
}

// Under gcsConnections.
void Unwatch(std::uint32_t c)
{
    if (STREAM_SLOT *s = Slot(c)) s->ucWatched = 0;
}

std::size_t WatchedCount()
{
    std::size_t n = 0;
    for (std::uint32_t c : gvStreamList)
        if (gvSlots[c].ucWatched) ++n;
    return n;
}

// Waits a little for more bytes of a frame: true when the socket is readable.
bool WaitReadable(int s, long lNanoseconds)
{
    pollfd p{s, POLLIN, 0};
    timespec ts{0, lNanoseconds};
    return ::ppoll(&p, 1, &ts, nullptr) > 0;
}

void CloseHolder()
{
    if (ghHolderSocket >= 0) ::close(ghHolderSocket);
    ghHolderSocket = -1;
    gusHolderError = 0;
}

// The 86-byte refusal frame, straight from the thread that owns the socket
// (nothing else is queued for a connection that is not logged in).
void SendRefusal(int s, INTERNAL_ERROR ulStatus)
{
    std::uint8_t aucFrame[STREAM_REFUSAL_FRAME_SIZE] = {};
    plat::PutU32(aucFrame + STREAM_PFX_LENGTH, STREAM_REFUSAL_FRAME_SIZE);
    plat::PutU32(aucFrame + STREAM_PFX_TYPE, STREAM_FRAME_CONNECT_REPLY);
    plat::PutU32(aucFrame + STREAM_PREFIX_SIZE, ulStatus);
    CommStreamSend(s, aucFrame, sizeof aucFrame, true);
}

// A connect path that names an existing regular file asks for a data dictionary.
bool NamesRegularFile(const char *pszPath)
{
    if (pszPath[0] == '\0') return false;
    char szLocal[TBL_MAX_PATH + 1];
    std::strncpy(szLocal, pszPath, TBL_MAX_PATH);
    szLocal[TBL_MAX_PATH] = '\0';
    if (TblResolvePath(szLocal) != 0) return false;
    return plat::IsRegularFile(szLocal);
}

// The request header of a disconnect in place of a frame; the caller has
// claimed the connection for it (closed, in request).
void PutDisconnect(USER_ENTRY &u)
{
    std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
    u.stRequestHeader.aucBytes[RQH_CODE] = REQ_DISCONNECT;
    u.ulRequestHeaderLength = REQUEST_HEADER_SIZE;
    u.ulDataLength = 0;
    u.usPendingError = 0;
    u.aulStreamCounters[0] = u.aulStreamCounters[1] = 0;
}

// The peer closed, failed or broke the framing. Returns what
// CommReadStreamRequest returns. ulClaim is the slot's claim number when the
// read began.
int PeerGone(std::uint32_t c, std::uint32_t ulClaim, bool fMalformed)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    bool fRunning;
    {
        // Two workers may both see the peer go (one reading control frames
        // beside a reply that is leaving, one queued by the socket event
        // that reply's rearm let through): the first to get here runs the
        // disconnect, the other leaves the connection to it. A read that
        // failed because the first one released the slot meanwhile finds
        // the slot claimed by another client, perhaps a datagram one: it
        // is not that client's peer that left.
        ReqQueueGuard g;
        if (e.ulClaimNumber != ulClaim || e.ucState == COMM_STATE_CLOSED) return 0;
        fRunning = u.ucInRequest == USER_IN_REQUEST;
        if (fRunning) {
            u.ucDisconnectPending = 1;
        } else {
            e.ucState = COMM_STATE_CLOSED;
            u.ucInRequest = USER_IN_REQUEST;
        }
    }
    if (fRunning) {
        // The request goes on to its end; the worker then runs the
        // disconnect (and the watch dog ends the connection if it does not).
        {
            plat::CsGuard g(gcsConnections);
            if (STREAM_SLOT *s = Slot(c)) {
                s->ucDisconnectQueued = 1;
                s->ucRearmDeferred = 0;
            }
            Unwatch(c);
        }
        e.usPendingStreamError = fMalformed ? 9084 : 7088;
        UserSetAbortFlag(u, USER_ABORT_REQUESTED);
        e.ulIdleTicks = 0;
        return 0;
    }
    PutDisconnect(u);
    return 1;
}

} // namespace

// Replaces the data buffer with one of ulSize bytes, keeping the first
// ulKeep bytes; false when there is no memory (the old buffer stays).
static bool ReplaceStreamBuffer(USER_ENTRY &u, std::uint32_t ulSize, std::uint32_t ulKeep)
{
    auto *pucNew = static_cast<std::uint8_t *>(MEM_ALLOC(ulSize));
    if (pucNew == nullptr) return false;
    if (ulKeep) std::memcpy(pucNew, u.pucDataBuffer, std::min(ulKeep, ulSize));
    if (u.pucDataBuffer != u.pucDefaultBuffer) MemFree(u.pucDataBuffer);
    u.pucDataBuffer = pucNew;
    u.ulDataBufferSize = ulSize;
    return true;
}

// ---- pure helpers -----------------------------------------------------------------

std::uint32_t CommStreamBufferSize(std::uint32_t ulFrame, std::uint32_t ulBufferSize)
{
    bool fGrow = std::uint64_t(ulFrame) > std::uint64_t(ulBufferSize) + STREAM_REQUEST_OVERHEAD;
    bool fShrink = ulBufferSize > STREAM_MIN_OWN_BUFFER && ulFrame < STREAM_MIN_OWN_BUFFER + STREAM_REQUEST_OVERHEAD;
    if (!fGrow && !fShrink) return 0;
    std::uint32_t ulData = ulFrame > STREAM_REQUEST_OVERHEAD ? ulFrame - STREAM_REQUEST_OVERHEAD : 0;
    return std::max(ulData, STREAM_MIN_OWN_BUFFER);
}

// ---- the receive thread's side -------------------------------------------------

void CommStreamOpenListeners()
{
    ghLanListener = ghInternetListener = -1;
    gvStreamList.clear();
    gvSlots.clear();
    gvReaders.clear();
    gvCloseAfterRead.clear();
    EnsureSlots();
    CloseHolder();
    int iInternetIndex = -1;
    if (gstConfigParams.usInternetPort != 0 && CommOpenSocket(2, true, SOCK_STREAM) == 0) {
        iInternetIndex = gucNumSockets;
        ghInternetListener = gastSocketTable[gucNumSockets].hSocket;
        ++gucNumSockets;
    }
    if (CommOpenSocket(2, false, SOCK_STREAM) == 0) {
        ghLanListener = gastSocketTable[gucNumSockets].hSocket;
        ++gucNumSockets;
    } else if (iInternetIndex >= 0) {
        // Without the LAN listener the server takes no TCP at all.
        ::close(ghInternetListener);
        ghInternetListener = -1;
        gastSocketTable[iInternetIndex].hSocket = -1;
    }
}

void CommStreamCloseAll()
{
    plat::CsGuard g(gcsConnections);
    for (std::uint32_t c : gvStreamList) {
        if (gpstCommTable && gpstCommTable[c].hStreamSocket >= 0) {
            ::close(gpstCommTable[c].hStreamSocket);
            gpstCommTable[c].hStreamSocket = -1;
        }
    }
    gvStreamList.clear();
    gvSlots.clear();
    for (std::vector<int> &v : gvCloseAfterRead)
        for (int h : v) ::close(h);
    gvCloseAfterRead.clear();
    gvReaders.clear();
    CloseHolder();
    // The listeners belong to the socket table, which closes them.
    ghLanListener = ghInternetListener = -1;
}

std::uint32_t CommStreamCount()
{
    plat::CsGuard g(gcsConnections);
    return std::uint32_t(gvStreamList.size());
}

void CommStreamAddWatches(std::vector<pollfd> &fds)
{
    gulFirstWatch = fds.size();
    gvTags.clear();
    if (gpstCommTable == nullptr) return;
    {
        plat::CsGuard g(gcsUserCounts);
        // The holder is closed once it stayed silent for more than one tick.
        if (ghHolderSocket >= 0 && gpstCommTable[0].ulIdleTicks > 1) CloseHolder();
    }
    plat::CsGuard g(gcsConnections);
    if (ghHolderSocket >= 0) gvTags.push_back({ghHolderSocket, WATCH_HOLDER, 0});
    for (auto it = gvStreamList.rbegin(); it != gvStreamList.rend(); ++it) {
        std::uint32_t c = *it;
        if (!gvSlots[c].ucWatched || gvTags.size() >= kMaxWatched) continue;
        int s = gpstCommTable[c].hStreamSocket;
        if (s >= 0) gvTags.push_back({s, WATCH_CONNECTION, c});
    }
    if (std::chrono::steady_clock::now() >= gtListenersPausedUntil) {
        if (ghLanListener >= 0) gvTags.push_back({ghLanListener, WATCH_LISTENER, 0});
        if (ghInternetListener >= 0) gvTags.push_back({ghInternetListener, WATCH_LISTENER, 1});
    }
    for (const WATCH_TAG &t : gvTags) fds.push_back({t.hSocket, POLLIN, 0});
}

void CommStreamServeReady(const std::vector<pollfd> &fds)
{
    for (std::size_t k = 0; k < gvTags.size() && gulFirstWatch + k < fds.size(); ++k) {
        const pollfd &p = fds[gulFirstWatch + k];
        const WATCH_TAG &t = gvTags[k];
        if (p.fd != t.hSocket || !(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
        switch (t.eKind) {
        case WATCH_HOLDER: {
            if (ghHolderSocket != t.hSocket) break;
            std::uint8_t aucBytes[4];
            ssize_t n = ::recv(ghHolderSocket, aucBytes, sizeof aucBytes, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            if (n > 0) {
                // The bare status, no prefix: the client has no slot to speak of.
                std::uint8_t aucStatus[4];
                plat::PutU32(aucStatus, gusHolderError ? ErrServer(gusHolderError) : ERR_TOO_MANY_CONNECTIONS);
                CommStreamSend(ghHolderSocket, aucStatus, sizeof aucStatus, true);
            }
            CloseHolder();
            break;
        }
        case WATCH_CONNECTION: {
            std::uint32_t c = t.ulConnection;
            COMM_ENTRY &e = gpstCommTable[c];
            bool fQueue = false;
            std::uint32_t ulClaim = 0;
            {
                plat::CsGuard g(gcsConnections);
                STREAM_SLOT *s = Slot(c);
                if (s == nullptr || !s->ucWatched || e.hStreamSocket != t.hSocket) break;
                if (e.usPendingStreamError != 0 || e.ucState == COMM_STATE_CLOSED) {
                    // Nothing more is read from it; the watch dog ends it.
                    s->ucWatched = 0;
                    break;
                }
                if (e.ucRequestSeen) {
                    // Logged in: a worker reads the frame.
                    s->ucWatched = 0;
                    fQueue = true;
                    ulClaim = ReqClaimNumber(c);
                }
            }
            // Queued for this client only: its disconnect may run on a
            // worker meanwhile, and the slot go to a datagram client, which
            // must not be served the request 30 left in the header.
            if (fQueue)
                ReqEnqueueClaim(c, ulClaim);
            else
                CommStreamLogin(c);
            break;
        }
        case WATCH_LISTENER:
            CommAcceptStream(t.hSocket, t.ulConnection == 1);
            break;
        }
    }
}

void CommAcceptStream(int hListener, bool fInternet)
{
    if (gpstCommTable == nullptr || gpstUserTable == nullptr) return;
    EnsureSlots();
    std::uint32_t ulSlot = 0;
    bool fCounted = false;
    {
        plat::CsGuard g(gcsUserCounts);
        std::size_t ulListed;
        {
            plat::CsGuard gc(gcsConnections);
            ulListed = gvStreamList.size();
        }
        if (ulListed < STREAM_MAX_CONNECTIONS) {
            for (std::uint32_t i = 1; i < TableSize(); ++i) {
                if (gpstCommTable[i].ucInUse) continue;
                if (gpstUserTable[i].ucInRequest != USER_SLOT_FREE) {
                    LOG_ERROR(ERR_BAD_USER_ID, i, "free transport entry with a busy connection record");
                    continue;
                }
                ulSlot = i;
                break;
            }
        }
        if (ulSlot != 0 && fInternet) {
            fCounted = CommClaimInternetPartial();
            if (!fCounted) ulSlot = 0;
        }
        if (ulSlot != 0) {
            // Claimed before the lock is left; filled in below.
            gpstCommTable[ulSlot].ucInUse = 1;
            ReqRaiseClaimNumber(ulSlot);
            ReqQueueGuard q;
            gpstUserTable[ulSlot].ucInRequest = USER_IDLE;
        }
    }
    if (ulSlot == 0 && ghHolderSocket >= 0) {
        // Left in the backlog until the holder is free or a slot is.
        gtListenersPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        return;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int s = ::accept4(hListener, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) LogSocketError(err, ERR_SOCKET, ulSlot);
        if (ulSlot != 0) {
            plat::CsGuard g(gcsUserCounts);
            if (fCounted) CommReleaseInternetPartial(ulSlot);
            gpstCommTable[ulSlot].ucInUse = 0;
            ReqQueueGuard q;
            gpstUserTable[ulSlot].ucInRequest = USER_SLOT_FREE;
        }
        return;
    }
    if (ulSlot == 0) {
        ghHolderSocket = s;
        gusHolderError = std::uint16_t(ErrCode(ERR_TOO_MANY_CONNECTIONS));
        {
            plat::CsGuard g(gcsUserCounts);
            gpstCommTable[0].ulIdleTicks = 0;
        }
        StatusCountReject(MGMT_GROUP_CONNECTIONS);
        return;
    }
    SetNoDelay(s);
    COMM_ENTRY &e = gpstCommTable[ulSlot];
    USER_ENTRY &u = gpstUserTable[ulSlot];
    {
        plat::CsGuard g(gcsUserCounts);
        std::memset(e.aucClientAddress, 0, sizeof e.aucClientAddress);
        std::memcpy(e.aucClientAddress, &from, std::min<std::size_t>(len, COMM_ADDRESS_SIZE));
        e.lLoginTimeBase = 0;
        e.lPartialTime = 0;
        e.ucRequestSeen = 0;
        e.ucState = COMM_STATE_READY;
        e.ulIdleTicks = 0;
        e.usPendingStreamError = 0;
        e.usRequestSeq = e.usReplySeq = 0;
        e.usFragmentSize = COMM_DEFAULT_FRAGMENT;
        e.ucHeaderForm = 1;
        e.ucSocketInfoElem = 0;
        e.ulSessionId = 0;
        e.usSessionId = 0;
        e.usCipherMode = 0;
        e.ucInternetCounted = fCounted ? 1 : 0;
        e.szSemaphorePath[0] = '\0';
        u.ulDataLength = 0;
        u.aulStreamCounters[0] = u.aulStreamCounters[1] = u.aulStreamCounters[2] = 0;
        u.ucInternet = fInternet ? 1 : 0;
        u.ucRestricted = 0;
        u.usPendingError = 0;
        {
            // A slot ended before keeps its "being dropped" marks until it
            // starts afresh: here, or the partial time-out and the kill
            // command would take this connection for one already going.
            ReqQueueGuard q;
            plat::CsGuard sq(gcsSendQueue);
            u.ucRequestState = REQ_STATE_IDLE;
            u.ucReplyPending = REPLY_IDLE;
            u.ucDisconnectPending = 0;
        }
        plat::CsGuard gc(gcsConnections);
        e.hStreamSocket = s;
        STREAM_SLOT &st = gvSlots[ulSlot];
        st = STREAM_SLOT{};
        st.ucListed = 1;
        st.ucWatched = WatchedCount() < kMaxWatched ? 1 : 0;
        gvStreamList.push_back(ulSlot);
    }
}

void CommRefuseStreamLogin(std::uint32_t ulConnection, INTERNAL_ERROR ulStatus)
{
    COMM_ENTRY &e = gpstCommTable[ulConnection];
    if (e.hStreamSocket >= 0) SendRefusal(e.hStreamSocket, ulStatus);
    LoginReleaseUser(ulConnection);
}

INTERNAL_ERROR CommCheckStreamPath(std::uint32_t ulConnection)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    char szLocal[TBL_MAX_PATH + 1];
    std::strncpy(szLocal, u.szConnectPath, TBL_MAX_PATH);
    szLocal[TBL_MAX_PATH] = '\0';
    INTERNAL_ERROR r = TblResolvePath(szLocal);
    std::size_t n = std::strlen(szLocal);
    if (n > 3 && (szLocal[n - 1] == '/' || szLocal[n - 1] == '\\')) szLocal[n - 1] = '\0';
    if (r != 0 || szLocal[0] == '\0' || plat::GetFileAttributes(szLocal) == plat::kInvalidFileAttributes) {
        LOG_ERROR(ERR_BAD_CONNECTION_PATH, ulConnection, u.szConnectPath);
        return ERR_BAD_CONNECTION_PATH;
    }
    return 0;
}

namespace {

bool ClaimRequest(USER_ENTRY &u);
void EndRead(std::uint32_t c);
void StreamLogin(std::uint32_t c, int s);

} // namespace

void (*gpfnStreamReadBegun)(std::uint32_t ulConnection) = nullptr;

void CommStreamLogin(std::uint32_t ulConnection)
{
    const std::uint32_t c = ulConnection;
    if (gpstCommTable == nullptr || gpstUserTable == nullptr || c == 0 || c >= TableSize()) return;
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    int s = -1;
    std::uint32_t ulClaim = 0;
    {
        // Read as a worker reads a request: counted as a reader (a release
        // meanwhile shuts the socket and leaves its close to the reader),
        // and claimed, so that the watch dog or a kill command does not end
        // the connection while its login is read and stored; one that began
        // to end it already does so alone.
        plat::CsGuard g(gcsConnections);
        s = e.hStreamSocket;
        const STREAM_SLOT *sl = Slot(c);
        if (s < 0 || sl == nullptr || !sl->ucListed || !ClaimRequest(u)) return;
        ulClaim = ReqClaimNumber(c);
        if (c < gvReaders.size()) ++gvReaders[c];
    }
    if (gpfnStreamReadBegun) gpfnStreamReadBegun(c);
    StreamLogin(c, s);
    {
        // A slot its login released may have a new client by now.
        ReqQueueGuard q;
        if (e.ulClaimNumber == ulClaim && u.ucRequestState == REQ_STATE_QUEUED && u.ucInRequest != USER_IN_REQUEST)
            u.ucRequestState = REQ_STATE_IDLE;
    }
    EndRead(c);
}

namespace {

// The login frame read from the socket (or as much of it as has come) and,
// once whole, the connection's login.
void StreamLogin(std::uint32_t c, int s)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    std::uint32_t &ulRead = u.aulStreamCounters[1];
    if (u.pucDataBuffer == nullptr || u.ulDataBufferSize < STREAM_LOGIN_FRAME_SIZE) {
        LOG_ERROR(ERR_BAD_DATA_POINTER, c, "login frame buffer");
        LoginReleaseUser(c);
        return;
    }
    ssize_t n = ::recv(s, u.pucDataBuffer + ulRead, STREAM_LOGIN_FRAME_SIZE - ulRead, MSG_DONTWAIT);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
        LogSocketError(err, ERR_SOCKET, c);
        LoginReleaseUser(c);
        return;
    }
    if (n == 0) {
        LoginReleaseUser(c);
        return;
    }
    e.ulIdleTicks = 0;
    ulRead += std::uint32_t(n);
    if (ulRead < 4) return;
    const std::uint8_t *f = u.pucDataBuffer;
    if (plat::GetU32(f + STREAM_PFX_LENGTH) != STREAM_LOGIN_FRAME_SIZE) {
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, "login frame length");
        LoginReleaseUser(c);
        return;
    }
    if (ulRead < STREAM_LOGIN_FRAME_SIZE) return;
    ulRead = 0;

    // The record, zero-padded to its full size.
    std::uint8_t aucSettings[LOGIN_SETTINGS_SIZE];
    std::memcpy(aucSettings, f + STREAM_PREFIX_SIZE, sizeof aucSettings);
    std::uint8_t aucRecord[LOGIN_RECORD_SIZE] = {};
    std::memcpy(aucRecord, f + STREAM_PREFIX_SIZE + LOGIN_SETTINGS_SIZE, STREAM_LOGIN_RECORD_BYTES);
    if (plat::GetU32(f + STREAM_PFX_TYPE) != STREAM_FRAME_LOGIN) {
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, "login frame type");
        CommRefuseStreamLogin(c, ERR_BAD_PACKET_TYPE);
        return;
    }
    bool fScrambled = aucRecord[LOGIN_REC_SCRAMBLED] == 1;
    if (fScrambled) LoginUnscrambleRecord(aucRecord);
    aucRecord[LOGIN_REC_PATH + 255] = '\0';
    char *pszPath = reinterpret_cast<char *>(aucRecord + LOGIN_REC_PATH);
    if (pszPath[0] == '\0') {
        LOG_ERROR(ERR_BAD_CONNECTION_PATH, c, "empty login path");
        CommRefuseStreamLogin(c, ERR_BAD_CONNECTION_PATH);
        return;
    }
    if (plat::GetU16(aucRecord + LOGIN_REC_VERSION) > 20) {
        LOG_ERROR(ERR_SERVER_VERSION_OLDER, c, "client version");
        CommRefuseStreamLogin(c, ERR_SERVER_VERSION_OLDER);
        return;
    }
    // Over TCP only restricted connections can be served: a reply frame is
    // built only by the restricted handlers.
    if (!(plat::GetU32(aucRecord + LOGIN_REC_OPTIONS) & LOGIN_OPT_RESTRICTED)) {
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, "TCP login without the restricted option");
        CommRefuseStreamLogin(c, ERR_BAD_PACKET_TYPE);
        return;
    }
    plat::OemToChar(pszPath, pszPath);
    {
        // The management lists read the user name under it. The store
        // resets the request state: claimed again before the section a
        // drop decides under is left.
        plat::CsGuard g(gcsUserCounts);
        LoginStoreConnectData(c, aucSettings, aucRecord, PKT_CONNECT_20);
        ClaimRequest(u);
    }
    {
        plat::CsGuard g(gcsUserCounts);
        StatusCountClaim(MGMT_GROUP_CONNECTIONS);
        e.ucRequestSeen = 1;
        e.usPendingStreamError = 0;
        e.usCipherMode = 0;
    }
    INTERNAL_ERROR ulError = 0;
    bool fDictionary = false;
    if (fScrambled || u.ucInternet) {
        if (NamesRegularFile(u.szConnectPath)) {
            // No login section is held here: the dictionary step runs on
            // this thread for the slot.
            char szAddress[48] = {};
            MgmtFormatAddress(szAddress, sizeof szAddress, e.aucClientAddress);
            THREAD_ENTRY *pstThread = nullptr;
            ulError = ReqGetThreadContext(&pstThread);
            if (ulError == 0) {
                const std::uint32_t ulSaved = pstThread->ulConnection;
                pstThread->ulConnection = c;
                ulError = LoginStartDictionaryLogin(c, aucRecord, szAddress);
                pstThread->ulConnection = ulSaved;
            }
            fDictionary = ulError == 0;
        } else if (u.ucInternet || gucDisableFreeConnections) {
            ulError = ERR_DICTIONARY_REQUIRED;
            LOG_ERROR(ulError, c, u.szConnectPath);
        }
    } else if (gucDisableFreeConnections) {
        ulError = ERR_DICTIONARY_REQUIRED;
        LOG_ERROR(ulError, c, u.szConnectPath);
    }
    if (ulError == 0) ulError = CommCheckStreamPath(c);
    if (ulError != 0) {
        CommRefuseStreamLogin(c, ulError);
        return;
    }
    if (!fDictionary) {
        plat::CsGuard g(gcsUserCounts);
        e.lLoginTimeBase = COMM_LOGGED_IN;
        e.ulIdleTicks = 0;
    }
    // The connect reply: 18-byte header, no data without a dictionary.
    std::uint8_t *h = e.aucConnectReplyHeader;
    std::memset(h, 0, sizeof e.aucConnectReplyHeader);
    plat::PutU32(h, 0);
    plat::PutU16(h + 4, e.usWindowSize);
    plat::PutU16(h + 6, 768);
    plat::PutU16(h + 8, 1566);
    plat::PutU16(h + 10, std::uint16_t(1 | (u.ucCompressionOn ? 4 : 0) | (fDictionary ? 2 : 0)));
    h[12] = 2;
    e.ucConnectReplyHeaderLength = std::uint8_t(LOGIN_REPLY_HDR_NEW);
    e.usConnectReplyLength = 0;
    if (fDictionary) {
        // The reply data is the key block alone.
        LoginBuildKeyBlock(c, aucRecord, e.aucConnectReply);
        e.usConnectReplyLength = DD_KEY_BLOCK_SIZE;
    }
    SEND_NODE *pstNode = nullptr;
    CommAllocSendNode(&pstNode);
    if (pstNode == nullptr) return; // stopping
    CommPostMessage(pstNode, SEND_MSG_CONNECT_REPLY, c, e.aucConnectReply, e.usConnectReplyLength);
}

} // namespace

// ---- the worker's side -------------------------------------------------------------

void CommRearmSocket(std::uint32_t ulConnection)
{
    {
        plat::CsGuard g(gcsConnections);
        STREAM_SLOT *s = Slot(ulConnection);
        if (s == nullptr || !s->ucListed) return;
        if (WatchedCount() < kMaxWatched) s->ucWatched = 1;
    }
    CommWakeReceiveThread();
}

namespace {

// Claims the connection for reading a frame; false when it is being dropped.
bool ClaimRequest(USER_ENTRY &u)
{
    ReqQueueGuard g;
    if (u.ucRequestState == REQ_STATE_DROPPING) return false;
    u.ucRequestState = REQ_STATE_QUEUED;
    return true;
}

void UnclaimRequest(USER_ENTRY &u)
{
    ReqQueueGuard g;
    if (u.ucRequestState == REQ_STATE_QUEUED && u.ucInRequest != USER_IN_REQUEST) u.ucRequestState = REQ_STATE_IDLE;
}

// The end of a read that gave no request: back to ready, socket given back.
int NoFrame(std::uint32_t c, std::uint32_t ulClaim, bool fClaimed)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    if (ReqClaimNumber(c) != ulClaim) return 0;   // released meanwhile: nothing of it is left here
    if (fClaimed) UnclaimRequest(u);
    if (e.ucState == COMM_STATE_RECEIVING) e.ucState = COMM_STATE_READY;
    if (e.ucState != COMM_STATE_CLOSED && e.usPendingStreamError == 0) CommRearmSocket(c);
    return 0;
}

// Control frame (progress query, abort) of a connection.
void ControlFrame(std::uint32_t c, std::uint32_t ulType)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    switch (e.ucState) {
    case COMM_STATE_RECEIVING:
        e.ucState = COMM_STATE_READY;
        break;
    case COMM_STATE_QUEUED:
        if (ulType == STREAM_FRAME_PROGRESS_QUERY) {
            SEND_NODE *pstNode = nullptr;
            if (CommTryAllocSendNode(&pstNode)) CommPostMessage(pstNode, SEND_MSG_PROGRESS, c);
        } else {
            UserSetAbortFlag(u, USER_ABORT_REQUESTED);
        }
        break;
    case COMM_STATE_READY:
    case COMM_STATE_REPLIED:
        break;
    default:
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, "control frame");
        gaulCommCounters[CNT_OUT_OF_SEQUENCE].fetch_add(1);
        break;
    }
}

// A frame that waits in the socket while a request runs or its reply is
// leaving: the socket is given back once the reply is out, by the send
// thread (the deferred mark), or now when it is out already.
int DeferFrame(std::uint32_t c)
{
    COMM_ENTRY &e = gpstCommTable[c];
    bool fRearm = false;
    {
        plat::CsGuard g(gcsConnections);
        STREAM_SLOT *sl = Slot(c);
        if (sl == nullptr || !sl->ucListed || e.ucState == COMM_STATE_CLOSED) return 0;
        if (e.ucState == COMM_STATE_QUEUED || e.ucState == COMM_STATE_REPLIED)
            sl->ucRearmDeferred = 1;
        else
            fRearm = true;
    }
    if (fRearm) CommRearmSocket(c);
    return 0;
}

// While a request runs or its reply is leaving, only control frames are
// taken off the socket; anything else waits there until the reply is out.
// The deferred mark is set only for a frame that waits: were it set before
// the look, the send thread could give the socket back for a peer that has
// left, and a second worker would read the socket beside this one.
int ReadWhileBusy(std::uint32_t c, int s, std::uint32_t ulClaim)
{
    std::uint8_t aucPrefix[STREAM_PREFIX_SIZE];
    ssize_t n = ::recv(s, aucPrefix, sizeof aucPrefix, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return DeferFrame(c);
    if (n <= 0) return PeerGone(c, ulClaim, false);
    if (std::size_t(n) < STREAM_PREFIX_SIZE) return DeferFrame(c); // the rest comes later
    std::uint32_t ulLength = plat::GetU32(aucPrefix + STREAM_PFX_LENGTH);
    std::uint32_t ulType = plat::GetU32(aucPrefix + STREAM_PFX_TYPE);
    if (ulType != STREAM_FRAME_PROGRESS_QUERY && ulType != STREAM_FRAME_ABORT) return DeferFrame(c);
    if (ulLength != STREAM_PREFIX_SIZE) {
        LOG_ERROR(ERR_BAD_DATA_SIZE, c, "control frame length");
        return PeerGone(c, ulClaim, true);
    }
    [[maybe_unused]] ssize_t r = ::recv(s, aucPrefix, sizeof aucPrefix, MSG_DONTWAIT);
    ControlFrame(c, ulType);
    // Watched again at once: more control frames may come while the request runs.
    CommRearmSocket(c);
    return 0;
}

} // namespace

namespace {

int ReadStreamFrame(std::uint32_t c, int s, std::uint32_t ulClaim);

// The end of a read begun in CommReadStreamRequest: a socket its slot's
// release closed meanwhile is closed now, by its last reader.
void EndRead(std::uint32_t c)
{
    std::vector<int> vClose;
    {
        plat::CsGuard g(gcsConnections);
        if (c >= gvReaders.size() || gvReaders[c] == 0) return;
        if (--gvReaders[c] == 0) vClose.swap(gvCloseAfterRead[c]);
    }
    for (int h : vClose) ::close(h);
}

} // namespace

int CommReadStreamRequest(std::uint32_t ulConnection)
{
    const std::uint32_t c = ulConnection;
    if (gpstCommTable == nullptr || gpstUserTable == nullptr || c == 0 || c >= TableSize()) return 0;
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    int s = -1;
    bool fBusy = false;
    std::uint32_t ulClaim = 0;
    {
        // The socket is read under the lock its close takes; a connection
        // closed already (its disconnect runs on another worker) is left to
        // that worker.
        plat::CsGuard g(gcsConnections);
        s = e.hStreamSocket;
        STREAM_SLOT *sl = Slot(c);
        if (s < 0 || sl == nullptr || e.ucState == COMM_STATE_CLOSED) return 0;
        ulClaim = ReqClaimNumber(c);
        if (sl->ucDisconnectQueued) {
            // The disconnect noted while the last request ran: its header is in place.
            sl->ucDisconnectQueued = 0;
            ReqQueueGuard q;
            // Unless the watch dog has taken the connection over: it ends it.
            if (u.ucRequestState == REQ_STATE_DROPPING) return 0;
            e.ucState = COMM_STATE_CLOSED;
            u.ucInRequest = USER_IN_REQUEST;
            return 1;
        }
        fBusy = e.ucState == COMM_STATE_QUEUED || e.ucState == COMM_STATE_REPLIED;
        // Queued while the last reply was leaving: the reply is out now.
        if (e.ucState == COMM_STATE_READY) e.ucState = COMM_STATE_RECEIVING;
        if (c < gvReaders.size()) ++gvReaders[c];
    }
    if (gpfnStreamReadBegun) gpfnStreamReadBegun(c);
    const int r = fBusy ? ReadWhileBusy(c, s, ulClaim) : ReadStreamFrame(c, s, ulClaim);
    EndRead(c);
    return r;
}

namespace {

// A request frame read from the socket (or as much of it as has come).
int ReadStreamFrame(std::uint32_t c, int s, std::uint32_t ulClaim)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    std::uint32_t &ulFrame = u.aulStreamCounters[0];
    std::uint32_t &ulRead = u.aulStreamCounters[1];
    std::uint8_t *pucPrefix = gvSlots[c].aucPrefix.data();
    bool fClaimed = false;
    if (ulFrame > STREAM_PREFIX_SIZE) {
        if (!ClaimRequest(u)) return 0;
        fClaimed = true;
    }
    for (;;) {
        std::uint8_t *pucTarget;
        std::uint32_t ulWant;
        if (ulFrame == 0) {
            u.usPendingError = 0;
            UserSetAbortFlag(u, 0);   // a new request starts without an old abort
            u.ulRequestHeaderLength = 0;
            ulFrame = STREAM_PREFIX_SIZE;
            ulRead = 0;
        }
        if (ulRead < STREAM_PREFIX_SIZE) {
            pucTarget = pucPrefix + ulRead;
            ulWant = STREAM_PREFIX_SIZE - ulRead;
        } else if (u.usPendingError != 0) {
            pucTarget = u.pucDataBuffer;
            ulWant = std::min(ulFrame - ulRead, u.ulDataBufferSize);
        } else if (ulRead < STREAM_REQUEST_OVERHEAD) {
            pucTarget = u.stRequestHeader.aucBytes + (ulRead - STREAM_PREFIX_SIZE);
            ulWant = std::min(ulFrame, STREAM_REQUEST_OVERHEAD) - ulRead;
        } else {
            std::uint32_t ulAt = ulRead - STREAM_REQUEST_OVERHEAD;
            if (ulAt >= u.ulDataBufferSize) {
                // The frame goes on past what has arrived so far: the buffer
                // doubles, never beyond what the announced length needs.
                std::uint32_t ulNeed = gvSlots[c].ulBufferNeed;
                std::uint64_t ullNext = std::min<std::uint64_t>(ulNeed, 2ull * u.ulDataBufferSize);
                if (ullNext <= u.ulDataBufferSize || !ReplaceStreamBuffer(u, std::uint32_t(ullNext), ulAt)) {
                    u.usPendingError = std::uint16_t(ErrCode(ERR_NO_MEMORY)); // the rest is drained
                    continue;
                }
            }
            pucTarget = u.pucDataBuffer + ulAt;
            ulWant = std::min(ulFrame - ulRead, u.ulDataBufferSize - ulAt);
        }
        ssize_t n = ulWant ? ::recv(s, pucTarget, ulWant, MSG_DONTWAIT) : 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A slow client never holds a worker: the frame goes on at the
            // next readable event, on whichever worker takes it.
            if (WaitReadable(s, 10000)) continue;
            return NoFrame(c, ulClaim, fClaimed);
        }
        if (n <= 0) {
            if (n < 0) LogSocketError(errno, 0, c);
            if (fClaimed) UnclaimRequest(u);
            ulFrame = ulRead = 0;
            return PeerGone(c, ulClaim, false);
        }
        // The prefix travels in clear, every byte after it enciphered on an
        // enciphered session (drained bytes too: the keystream runs on).
        if (ulRead >= STREAM_PREFIX_SIZE) CommDecipherRequest(c, pucTarget, std::size_t(n));
        bool fPrefixDone = ulRead < STREAM_PREFIX_SIZE && ulRead + std::uint32_t(n) == STREAM_PREFIX_SIZE;
        ulRead += std::uint32_t(n);
        if (fPrefixDone) {
            std::uint32_t ulLength = plat::GetU32(pucPrefix + STREAM_PFX_LENGTH);
            std::uint32_t ulType = plat::GetU32(pucPrefix + STREAM_PFX_TYPE);
            bool fControl = ulType == STREAM_FRAME_PROGRESS_QUERY || ulType == STREAM_FRAME_ABORT;
            // Checked before it sizes anything: a frame shorter than its
            // prefix, longer than the limit, or a control frame with a body
            // ends the connection.
            if (ulLength < STREAM_PREFIX_SIZE || ulLength > STREAM_MAX_FRAME ||
                (fControl && ulLength != STREAM_PREFIX_SIZE)) {
                LOG_ERROR(ERR_BAD_DATA_SIZE, c, "frame length");
                if (fClaimed) UnclaimRequest(u);
                ulFrame = ulRead = 0;
                return PeerGone(c, ulClaim, true);
            }
            if (fControl) {
                ulFrame = ulRead = 0;
                ControlFrame(c, ulType);
                return NoFrame(c, ulClaim, fClaimed);
            }
            ulFrame = ulLength;
            e.ucRequestPacketType = std::uint8_t(ulType <= 0xFF ? ulType : 0);
            if (ulType != STREAM_FRAME_REQUEST) e.ucRequestPacketType = 0;
            if (!fClaimed) {
                if (!ClaimRequest(u)) return 0;
                fClaimed = true;
            }
            std::uint32_t ulNewSize = CommStreamBufferSize(ulFrame, u.ulDataBufferSize);
            gvSlots[c].ulBufferNeed = std::max(ulNewSize, u.ulDataBufferSize);
            if (ulNewSize != 0) {
                // The last reply may still be leaving from the old buffer.
                for (int i = 0; i < STREAM_SEND_TIMEOUT_MS + 1000 && CommSendsPending(c); ++i) plat::Sleep(1);
                // A large frame starts with what a first burst fills; the
                // rest is added as it arrives.
                std::uint32_t ulFirst = ulNewSize;
                if (ulNewSize > u.ulDataBufferSize)
                    ulFirst = std::min(ulNewSize, std::max(COMM_FIRST_BUFFER, u.ulDataBufferSize));
                if (ulFirst != u.ulDataBufferSize && !ReplaceStreamBuffer(u, ulFirst, 0)) {
                    // The rest of the frame is drained into the old buffer.
                    u.usPendingError = std::uint16_t(ErrCode(ERR_NO_MEMORY));
                }
            }
            // Remember the type for the completion check.
            if (ulType != STREAM_FRAME_REQUEST && u.usPendingError == 0) u.usPendingError = 0xFFFF;
        }
        if (ulRead >= ulFrame && ulRead >= STREAM_PREFIX_SIZE) break;
    }

    // Frame complete.
    u.ulDataLength = ulFrame > STREAM_REQUEST_OVERHEAD ? ulFrame - STREAM_REQUEST_OVERHEAD : 0;
    u.ulRequestHeaderLength = std::min(ulFrame, STREAM_REQUEST_OVERHEAD) - STREAM_PREFIX_SIZE;
    ulFrame = ulRead = 0;
    bool fWrongType = u.usPendingError == 0xFFFF;
    if (fWrongType) u.usPendingError = 0;
    if (u.usPendingError == 0 && (fWrongType || e.ucState != COMM_STATE_RECEIVING)) {
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, "request frame type or state");
        u.usPendingError = std::uint16_t(ErrCode(ERR_BAD_PACKET_TYPE));
    }
    if (u.usPendingError != 0) u.ulDataLength = 0;
    e.ucState = COMM_STATE_QUEUED;
    {
        ReqQueueGuard g;
        u.ucInRequest = USER_IN_REQUEST;
    }
    return 1;
}

} // namespace

// ---- the send thread's side ----------------------------------------------------------

INTERNAL_ERROR CommStreamSend(int hSocket, const std::uint8_t *pucBuffer, std::uint32_t ulLength, bool fAll)
{
    std::uint32_t ulSent = 0;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(STREAM_SEND_TIMEOUT_MS);
    while (ulSent < ulLength) {
        ssize_t n = ::send(hSocket, pucBuffer + ulSent, ulLength - ulSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            ulSent += std::uint32_t(n);
            if (!fAll) break;
            continue;
        }
        int err = n < 0 ? errno : EPIPE;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // A client that takes no bytes is given a bounded time, never the
            // whole send thread.
            auto tNow = std::chrono::steady_clock::now();
            if (tNow < tEnd) {
                int iMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count()) + 1;
                pollfd p{hSocket, POLLOUT, 0};
                ::poll(&p, 1, std::min(iMs, 100));
                continue;
            }
            err = ETIMEDOUT;
        }
        gaulCommCounters[CNT_SEND_ERRORS].fetch_add(1);
        LOG_ERROR(plat::WsaErrorFromErrno(err), 0, nullptr);
        LOG_ERROR(ERR_SOCKET, 0, nullptr);
        return ERR_SOCKET;
    }
    return 0;
}

void CommSendStreamReply(std::uint32_t ulConnection, std::uint8_t ucMessage, std::uint32_t ulLength,
                         const std::uint8_t *pucData)
{
    const std::uint32_t c = ulConnection;
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    int s = e.hStreamSocket;
    if (s < 0) return;
    INTERNAL_ERROR r = 0;
    switch (ucMessage) {
    case SEND_MSG_PROGRESS: {
        std::uint8_t aucFrame[STREAM_PROGRESS_FRAME_SIZE] = {};
        plat::PutU32(aucFrame + STREAM_PFX_LENGTH, STREAM_PROGRESS_FRAME_SIZE);
        plat::PutU32(aucFrame + STREAM_PFX_TYPE, STREAM_FRAME_PROGRESS);
        UserProgressBytes(u, aucFrame + STREAM_PREFIX_SIZE);
        r = CommStreamSend(s, aucFrame, sizeof aucFrame, true);
        break;
    }
    case SEND_MSG_CONNECT_REPLY: {
        e.ucState = COMM_STATE_READY;
        std::uint32_t ulData = pucData ? std::min<std::uint32_t>(ulLength, sizeof e.aucConnectReply) : 0;
        std::uint8_t aucFrame[STREAM_REQUEST_OVERHEAD + sizeof e.aucConnectReply] = {};
        plat::PutU32(aucFrame + STREAM_PFX_LENGTH, ulData + STREAM_REQUEST_OVERHEAD);
        plat::PutU32(aucFrame + STREAM_PFX_TYPE, STREAM_FRAME_CONNECT_REPLY);
        std::memcpy(aucFrame + STREAM_PREFIX_SIZE, e.aucConnectReplyHeader, REQUEST_HEADER_SIZE);
        if (ulData) std::memcpy(aucFrame + STREAM_REQUEST_OVERHEAD, pucData, ulData);
        r = CommStreamSend(s, aucFrame, ulData + STREAM_REQUEST_OVERHEAD, true);
        break;
    }
    case SEND_MSG_REPLY: {
        if (!u.ucRestricted) {
            LOG_ERROR(ERR_BAD_FLAGS, c, "reply for a TCP connection that is not restricted");
            return;
        }
        if (e.ucState != COMM_STATE_REPLIED) LOG_ERROR(ERR_BAD_FLAGS, c, "reply frame state");
        if (ulLength > 8 && pucData != nullptr && ulLength <= u.ulDataBufferSize) {
            r = CommStreamSend(s, pucData, ulLength, true);
        } else {
            LOG_ERROR(ERR_BAD_DATA_SIZE, c, "reply frame too short");
            std::uint8_t aucFrame[STREAM_SHORT_REPLY_FRAME_SIZE] = {};
            plat::PutU32(aucFrame + STREAM_PFX_LENGTH, STREAM_SHORT_REPLY_FRAME_SIZE);
            plat::PutU32(aucFrame + STREAM_PFX_TYPE, STREAM_FRAME_REQUEST);
            plat::PutU32(aucFrame + 8, ERR_BAD_DATA_SIZE);
            r = CommStreamSend(s, aucFrame, sizeof aucFrame, true);
        }
        bool fRearm = false;
        {
            plat::CsGuard g(gcsConnections);
            if (e.ucState != COMM_STATE_CLOSED) e.ucState = COMM_STATE_READY;
            STREAM_SLOT *sl = Slot(c);
            if (sl && sl->ucRearmDeferred) {
                sl->ucRearmDeferred = 0;
                // A connection closed meanwhile (its peer left and the
                // disconnect runs) is watched no more: an event of it now
                // would queue a slot that is about to be released.
                fRearm = e.ucState != COMM_STATE_CLOSED;
            }
        }
        if (r != 0) e.usPendingStreamError = std::uint16_t(r & 0xFFFF);
        // A frame that waited in the socket while this reply was built is read now.
        if (fRearm && r == 0) CommRearmSocket(c);
        return;
    }
    default:
        e.usPendingStreamError = std::uint16_t(ErrCode(ERR_BAD_COMMAND_VALUE));
        return;
    }
    if (r != 0) e.usPendingStreamError = std::uint16_t(r & 0xFFFF);
}

void CommCloseStream(std::uint32_t ulConnection)
{
    if (gpstCommTable == nullptr || ulConnection >= TableSize()) return;
    COMM_ENTRY &e = gpstCommTable[ulConnection];
    int s;
    {
        plat::CsGuard g(gcsConnections);
        if (STREAM_SLOT *sl = Slot(ulConnection)) *sl = STREAM_SLOT{};
        gvStreamList.erase(std::remove(gvStreamList.begin(), gvStreamList.end(), ulConnection), gvStreamList.end());
        s = e.hStreamSocket;
        e.hStreamSocket = -1;
        e.ucState = COMM_STATE_CLOSED;
        if (s >= 0 && ulConnection < gvReaders.size() && gvReaders[ulConnection] != 0) {
            // A worker still reads it: shut now (its read ends), closed by
            // that worker when it is done.
            ::shutdown(s, SHUT_RDWR);
            gvCloseAfterRead[ulConnection].push_back(s);
            s = -1;
        }
    }
    if (s >= 0) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
    }
}
