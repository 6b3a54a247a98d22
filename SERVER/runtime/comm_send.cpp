#include "SERVER/runtime/comm_send.h"
#include "SERVER/client/error_codes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "SERVER/runtime/alloc.h"
#include "SERVER/runtime/comm_tcp.h"
#include "SERVER/runtime/comm_udp.h"
#include "SERVER/runtime/lock_ranks.h"
#include "SERVER/runtime/config.h"
#include "SERVER/runtime/error_log.h"
#include "SERVER/runtime/request_queue.h"
#include "SERVER/runtime/server_tables.h"
#include "SERVER/runtime/service.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/thread.h"

plat::CriticalSection gcsSendQueue{LOCK_RANK_SEND_QUEUE, "gcsSendQueue", plat::kLockNoWait};
plat::CriticalSection gcsSendNodePool{LOCK_RANK_SEND_NODE_POOL, "gcsSendNodePool", plat::kLockNoWait};

namespace {

SEND_NODE *gpstNodePool = nullptr;
std::uint32_t gulNodeCount = 0;
SEND_NODE *gpstFreeList = nullptr;
SEND_NODE *gpstQueueHead = nullptr;
SEND_NODE *gpstQueueTail = nullptr;
// Published last by the send thread when it makes the pool: a thread that
// sees the free-node count sees the pool and the queue count too.
std::atomic<plat::Semaphore *> ghFreeNodes{nullptr};
std::atomic<plat::Semaphore *> ghQueuedNodes{nullptr};
std::atomic<bool> gbStopSend{false};
std::atomic<bool> gbSendEnded{false};
std::uint32_t gulLastPostNumber = 0;   // under gcsSendQueue

bool ValidUser(std::uint32_t c)
{
    return gpstCommTable != nullptr && gpstUserTable != nullptr && c < gstConfigParams.ulUserTableSize &&
           c < gulUserTableEntries;
}

// Datagrams to one client, sent with one system call.
struct DATAGRAM_BATCH {
    std::uint8_t aaucHeader[COMM_MAX_WINDOW][KW_COMM_HDR_SIZE];
    iovec astIov[COMM_MAX_WINDOW][2];
    mmsghdr astMsg[COMM_MAX_WINDOW];
    unsigned n = 0;
};

// Adds header and data as one datagram; false when the data part is too long.
bool AddDatagram(DATAGRAM_BATCH &b, const std::uint8_t *pucData, std::size_t cbData)
{
    if (LOG_ASSERT(cbData <= MAX_PACKET_SIZE - KW_COMM_HDR_SIZE, 0, nullptr) != 0) return false;
    // Header and data leave in one datagram, gathered straight from where
    // they are: no shared packet buffer, so the send thread and a worker
    // sending its own reply never share one.
    b.astIov[b.n][0] = {b.aaucHeader[b.n], KW_COMM_HDR_SIZE};
    b.astIov[b.n][1] = {const_cast<std::uint8_t *>(pucData), cbData};
    b.astMsg[b.n] = mmsghdr{};
    b.astMsg[b.n].msg_hdr.msg_iov = b.astIov[b.n];
    b.astMsg[b.n].msg_hdr.msg_iovlen = cbData ? 2 : 1;
    ++b.n;
    return true;
}

// Where the datagrams of a connection go: its socket and its address.
struct DATAGRAM_TARGET {
    int hSocket = -1;
    sockaddr_in to{};
};

bool TargetOf(const COMM_ENTRY &e, DATAGRAM_TARGET *pstTarget)
{
    if (LOG_ASSERT(e.ucSocketInfoElem < gucNumSockets, 0, nullptr) != 0) return false;
    const SOCKET_INFO &s = gastSocketTable[e.ucSocketInfoElem];
    if (LOG_ASSERT(s.hSocket >= 0, 0, nullptr) != 0) return false;
    pstTarget->hSocket = s.hSocket;
    std::memcpy(&pstTarget->to, e.aucClientAddress, sizeof pstTarget->to);
    return true;
}

// Sends the batch to the target; stops at the first datagram that fails.
INTERNAL_ERROR SendBatchTo(DATAGRAM_TARGET &t, DATAGRAM_BATCH &b)
{
    sockaddr_in &to = t.to;
    for (unsigned k = 0; k < b.n; ++k) {
        b.astMsg[k].msg_hdr.msg_name = &to;
        b.astMsg[k].msg_hdr.msg_namelen = sizeof to;
    }
    unsigned done = 0;
    while (done < b.n) {
        int r = ::sendmmsg(t.hSocket, &b.astMsg[done], b.n - done, 0);
        if (r <= 0) {
            gaulCommCounters[CNT_SEND_ERRORS].fetch_add(1);
            LOG_ERROR(plat::WsaErrorFromErrno(errno), 0, nullptr);
            LOG_ERROR(ERR_SOCKET, 0, nullptr);
            return ERR_SOCKET;
        }
        for (unsigned k = done; k < done + unsigned(r); ++k) {
            const msghdr &m = b.astMsg[k].msg_hdr;
            std::size_t want = m.msg_iov[0].iov_len + (m.msg_iovlen == 2 ? m.msg_iov[1].iov_len : 0);
            if (b.astMsg[k].msg_len != want) {
                char sz[64];
                std::snprintf(sz, sizeof sz, "short send: %zu of %zu", std::size_t(b.astMsg[k].msg_len), want);
                LOG_ERROR(ERR_SOCKET, 0, sz);
                return ERR_SOCKET;
            }
        }
        done += unsigned(r);
    }
    return 0;
}

// Sends the batch to the connection's address through its socket.
INTERNAL_ERROR SendBatch(const COMM_ENTRY &e, DATAGRAM_BATCH &b)
{
    DATAGRAM_TARGET t;
    if (!TargetOf(e, &t)) return ERR_SOCKET;
    return SendBatchTo(t, b);
}

INTERNAL_ERROR SendDatagram(COMM_ENTRY &e, const std::uint8_t *pucHeader, const std::uint8_t *pucData,
                            std::size_t cbData)
{
    DATAGRAM_BATCH b;
    std::memcpy(b.aaucHeader[0], pucHeader, KW_COMM_HDR_SIZE);
    if (!AddDatagram(b, pucData, cbData)) return ERR_SOCKET;
    return SendBatch(e, b);
}

// Short-form header of a packet of the connection.
void BuildShortHeader(std::uint8_t *h, std::uint32_t c, std::uint8_t ucFlags, std::uint8_t ucType,
                      std::uint16_t usSeq, std::uint32_t ulTotal, std::uint8_t ucFragment, std::uint8_t ucCount,
                      const std::uint8_t *pucInline)
{
    std::memset(h, 0, KW_COMM_HDR_SIZE);
    h[HDR_FLAGS] = ucFlags;
    h[HDR_TYPE] = ucType;
    plat::PutU16(h + HDR_SEQUENCE, usSeq);
    plat::PutU16(h + HDR_USER_ID, std::uint16_t(c));
    plat::PutU16(h + HDR_S_TOTAL, std::uint16_t(ulTotal));
    h[HDR_S_FRAGMENT] = ucFragment;
    ucCount = std::uint8_t(std::min<std::size_t>(ucCount, COMM_MAX_INLINE));
    h[HDR_S_INLINE_COUNT] = ucCount;
    if (ucCount) std::memcpy(h + HDR_S_INLINE, pucInline, ucCount);
}

// Fills the batch with the fragments of the reply window last cut that the
// bitmap names. With pucCopy (room for each fragment named) their data is copied
// there, so the batch no longer reads the connection's buffer.
void CutFragments(std::uint32_t c, std::uint16_t usBitmap, DATAGRAM_BATCH &b, std::uint8_t *pucCopy)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    bool fLong = e.ucHeaderForm == 2;
    std::uint8_t ucType = e.ucReplyPacketType;
    if (ucType < PKT_DATA_SHORT || ucType > PKT_DATA_LONG_Z) ucType = fLong ? PKT_DATA_LONG : PKT_DATA_SHORT;
    // The header form follows the packet type actually used.
    fLong = CommIsLongForm(ucType);
    bool fFirstWindow = e.ucFragsInWindow > 0 && e.astFragList[0].ulOffset == 0;
    std::uint32_t ulReplyHeader = std::min<std::uint32_t>(u.usReplyHeaderLength, COMM_MAX_REQUEST_HEADER);
    for (std::uint32_t i = 0; i < e.ucFragsInWindow && i < COMM_MAX_WINDOW; ++i) {
        if (!(usBitmap & (1u << i))) continue;
        const COMM_FRAGMENT &f = e.astFragList[i];
        if (std::uint64_t(f.ulOffset) + f.usLength > u.ulDataBufferSize) {
            LOG_ERROR(ERR_SEND, c, nullptr);
            break;   // what is cut before it still goes out
        }
        const std::uint8_t *pucFrag = u.pucDataBuffer + f.ulOffset;
        std::uint32_t ulLen = f.usLength;
        std::uint8_t ucFlags = (i + 1 == e.ucFragsInWindow) ? e.ucLastFragFlags : 0;
        const std::uint8_t *pucInline = nullptr;
        std::uint32_t ulInline = 0;
        if (i == 0 && (!fLong || fFirstWindow)) {
            pucInline = u.stRequestHeader.aucBytes;
            ulInline = ulReplyHeader;
        } else if (fLong) {
            pucInline = pucFrag;
            ulInline = std::min<std::uint32_t>(ulLen, COMM_LONG_EXTRA);
            pucFrag += ulInline;
            ulLen -= ulInline;
        }
        std::uint8_t *aucHeader = b.aaucHeader[b.n];
        std::memset(aucHeader, 0, KW_COMM_HDR_SIZE);
        aucHeader[HDR_FLAGS] = ucFlags;
        aucHeader[HDR_TYPE] = ucType;
        plat::PutU16(aucHeader + HDR_SEQUENCE, e.usWindowSeq);
        plat::PutU16(aucHeader + HDR_USER_ID, std::uint16_t(c));
        if (fLong) {
            plat::PutU32(aucHeader + HDR_L_TOTAL, e.ulReplyLength);
            aucHeader[HDR_L_FRAGMENT] = std::uint8_t(i);
            aucHeader[HDR_L_INLINE_COUNT] = std::uint8_t(ulInline);
            if (ulInline) std::memcpy(aucHeader + HDR_L_INLINE, pucInline, ulInline);
        } else {
            plat::PutU16(aucHeader + HDR_S_TOTAL, std::uint16_t(e.ulReplyLength));
            aucHeader[HDR_S_FRAGMENT] = std::uint8_t(i);
            aucHeader[HDR_S_INLINE_COUNT] = std::uint8_t(ulInline);
            if (ulInline) std::memcpy(aucHeader + HDR_S_INLINE, pucInline, ulInline);
        }
        CommStoreChecksum(aucHeader, fLong, pucFrag, ulLen);
        if (pucCopy != nullptr && ulLen <= COMM_MAX_DATA_PART) {
            std::memcpy(pucCopy, pucFrag, ulLen);
            pucFrag = pucCopy;
            pucCopy += ulLen;
        }
        if (!AddDatagram(b, pucFrag, ulLen)) break;
    }
}

// Sends the fragments of the reply window last cut that the bitmap names.
void SendFragments(std::uint32_t c, std::uint16_t usBitmap)
{
    DATAGRAM_BATCH b;
    CutFragments(c, usBitmap, b, nullptr);
    // The window's fragments, lowest first, in one system call.
    if (b.n != 0 && SendBatch(gpstCommTable[c], b) != 0) LOG_ERROR(ERR_SEND, c, nullptr);
}

// Fragment size of the connection's replies.
std::uint32_t ReplyFragmentSize(const COMM_ENTRY &e)
{
    // Both forms cut at the connection's fragment size: the long form's 20
    // further bytes travel in the header's inline area, so its data part is
    // the fragment size too and 1392 fills a datagram exactly.
    return std::clamp<std::uint32_t>(e.usFragmentSize, 1, COMM_MAX_DATA_PART);
}

// True when a reply of this length goes out in one window.
bool FitsOneWindow(const COMM_ENTRY &e, std::uint32_t ulLength)
{
    const std::uint64_t ullSize = ReplyFragmentSize(e);
    const std::uint64_t ullWindow = std::clamp<std::uint32_t>(e.usWindowSize, 1, COMM_MAX_WINDOW);
    if (e.ucHeaderForm != 2) return ulLength <= ullWindow * ullSize;
    return ulLength <= ullWindow * (ullSize + COMM_LONG_EXTRA) - COMM_LONG_EXTRA;
}

// Cuts the window that starts at the connection's data offset: the bitmap
// of its fragments, 0 when nothing is left to send.
std::uint16_t CutReplyWindow(std::uint32_t c)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    std::uint32_t ulBase = u.ulDataLength;
    std::uint32_t ulTotal = e.ulReplyLength;
    if (ulBase > 0 && ulBase >= ulTotal) return 0; // nothing left to send
    bool fLong = e.ucHeaderForm == 2;
    std::uint32_t ulSize = ReplyFragmentSize(e);
    std::uint32_t ulWindow = std::clamp<std::uint32_t>(e.usWindowSize, 1, COMM_MAX_WINDOW);
    std::uint32_t ulRemaining = ulTotal - ulBase;
    std::uint32_t ulPos = ulBase;
    std::uint32_t n = 0;
    while ((ulRemaining > 0 || n == 0) && n < ulWindow) {
        std::uint32_t ulCap = (fLong && !(ulBase == 0 && n == 0)) ? ulSize + COMM_LONG_EXTRA : ulSize;
        std::uint32_t ulTake = std::min(ulCap, ulRemaining);
        e.astFragList[n] = {ulPos, std::uint16_t(ulTake)};
        ulPos += ulTake;
        ulRemaining -= ulTake;
        ++n;
    }
    e.ucFragsInWindow = std::uint8_t(n);
    e.ucLastFragFlags = ulRemaining > 0 ? COMM_FLAG_WINDOW_END : COMM_FLAG_LAST;
    e.usWindowSeq = e.usReplySeq;
    if (!fLong)
        u.ulDataLength = ulBase + n * ulSize;
    else
        u.ulDataLength = ulBase + n * (ulSize + COMM_LONG_EXTRA) - (ulBase == 0 ? COMM_LONG_EXTRA : 0);
    return std::uint16_t((1u << n) - 1);
}

// Cuts the window that starts at the connection's data offset and sends it.
void SendReplyWindow(std::uint32_t c)
{
    if (std::uint16_t usBitmap = CutReplyWindow(c)) SendFragments(c, usBitmap);
}

void SendConnectReply(std::uint32_t c, const SEND_NODE &n)
{
    COMM_ENTRY &e = gpstCommTable[c];
    if (e.ucRequestSeen) return;
    std::uint8_t h[KW_COMM_HDR_SIZE];
    std::uint32_t ulLen = std::min<std::uint32_t>(n.ulLength, COMM_MAX_DATA_PART);
    BuildShortHeader(h, c, COMM_FLAG_LAST, PKT_CONNECT_REPLY, e.usReplySeq, ulLen, 0, e.ucConnectReplyHeaderLength,
                     e.aucConnectReplyHeader);
    CommStoreChecksum(h, false, n.pucData, ulLen);
    SendDatagram(e, h, n.pucData, ulLen);
}

void HandleNode(SEND_NODE *pstNode)
{
    std::uint32_t c = pstNode->usUserID;
    COMM_ENTRY &e = gpstCommTable[c];
    USER_ENTRY &u = gpstUserTable[c];
    if (e.hStreamSocket >= 0) {
        // Stream connections get frames of the TCP transport.
        CommSendStreamReply(c, pstNode->ucMessage, pstNode->ulLength, pstNode->pucData);
        return;
    }
    switch (pstNode->ucMessage) {
    case SEND_MSG_CONTROL:
        CommSendControl(c, std::uint8_t(pstNode->usArgument), 0, nullptr);
        break;
    case SEND_MSG_PROGRESS: {
        std::uint8_t aucProgress[USER_PROGRESS_BYTES];
        UserProgressBytes(u, aucProgress);
        std::uint8_t ucCount = std::uint8_t(std::min<std::size_t>(u.usProgressLength, USER_PROGRESS_BYTES));
        CommSendControl(c, PKT_PROGRESS, ucCount, aucProgress);
        break;
    }
    case SEND_MSG_CONNECT_REPLY:
        SendConnectReply(c, *pstNode);
        break;
    case SEND_MSG_DISCONNECT_ACK: {
        std::uint8_t aucStatus[4] = {0, 0, 0, 0};
        CommSendControl(c, PKT_DISCONNECT_ACK, 4, aucStatus);
        break;
    }
    case SEND_MSG_NEXT_WINDOW:
        SendReplyWindow(c);
        break;
    case SEND_MSG_ASK_MISSING: {
        std::uint8_t aucBitmap[2];
        plat::PutU16(aucBitmap, pstNode->usArgument);
        CommSendControl(c, PKT_RESEND, 2, aucBitmap);
        break;
    }
    case SEND_MSG_RESEND:
        // Only the window that is still the current one.
        if (e.usWindowSeq == e.usReplySeq) SendFragments(c, pstNode->usArgument);
        break;
    case SEND_MSG_REPLY:
        e.ulReplyLength = pstNode->ulLength;
        SendReplyWindow(c);
        break;
    case SEND_MSG_WINDOW_ACK:
        CommSendControl(c, PKT_NEXT_WINDOW, 0, nullptr);
        break;
    default:
        LOG_ERROR(ERR_BAD_PACKET_TYPE, c, nullptr);
        break;
    }
}

bool CreatePool()
{
    std::uint32_t n = 2 * gstConfigParams.ulUserTableSize;
    if (n == 0) n = 2;
    gpstNodePool = new (std::nothrow) SEND_NODE[n]();
    if (gpstNodePool == nullptr) return false;
    gulNodeCount = n;
    gpstFreeList = nullptr;
    for (std::uint32_t i = 0; i < n; ++i) {
        gpstNodePool[i].pstNext = gpstFreeList;
        gpstFreeList = &gpstNodePool[i];
    }
    gpstQueueHead = gpstQueueTail = nullptr;
    ghQueuedNodes = new (std::nothrow) plat::Semaphore(0, std::int32_t(n));
    ghFreeNodes = new (std::nothrow) plat::Semaphore(std::int32_t(n), std::int32_t(n));
    return ghFreeNodes.load() != nullptr && ghQueuedNodes.load() != nullptr;
}

} // namespace

void CommAllocSendNode(SEND_NODE **ppstNode)
{
    *ppstNode = nullptr;
    // Waits while the pool is empty, but never past the stop: then nothing
    // is taken (the caller sends nothing).
    for (;;) {
        if (SvcStopRequested()) return;
        plat::Semaphore *pFree = ghFreeNodes.load();
        if (pFree != nullptr && pFree->Wait(100) == plat::kWaitObject0) break;
        if (pFree == nullptr) plat::Sleep(1);
    }
    plat::CsGuard g(gcsSendNodePool);
    *ppstNode = gpstFreeList;
    gpstFreeList = gpstFreeList->pstNext;
    (*ppstNode)->pstNext = nullptr;
}

bool CommTryAllocSendNode(SEND_NODE **ppstNode)
{
    *ppstNode = nullptr;
    plat::Semaphore *pFree = ghFreeNodes.load();
    if (pFree == nullptr || pFree->Wait(0) != plat::kWaitObject0) return false;
    plat::CsGuard g(gcsSendNodePool);
    *ppstNode = gpstFreeList;
    gpstFreeList = gpstFreeList->pstNext;
    (*ppstNode)->pstNext = nullptr;
    return true;
}

void CommFreeSendNode(SEND_NODE *pstNode)
{
    {
        plat::CsGuard g(gcsSendNodePool);
        pstNode->pstNext = gpstFreeList;
        gpstFreeList = pstNode;
    }
    ghFreeNodes.load()->Release(1);
}

std::uint32_t CommPostSend(SEND_NODE *pstNode)
{
    pstNode->pstNext = nullptr;
    pstNode->ucInFlight = 1;
    std::uint32_t ulNumber;
    {
        plat::CsGuard g(gcsSendQueue);
        ulNumber = ++gulLastPostNumber;
        pstNode->ulPostNumber = ulNumber;
        if (ValidUser(pstNode->usUserID)) {
            ++gpstCommTable[pstNode->usUserID].ulQueuedSends;
            pstNode->ulClaimNumber = gpstCommTable[pstNode->usUserID].ulClaimNumber;
        }
        if (gpstQueueTail)
            gpstQueueTail->pstNext = pstNode;
        else
            gpstQueueHead = pstNode;
        gpstQueueTail = pstNode;
    }
    ghQueuedNodes.load()->Release(1);
    return ulNumber;
}

std::uint32_t CommPostMessage(SEND_NODE *pstNode, std::uint8_t ucMessage, std::uint32_t ulUserID,
                              const std::uint8_t *pucData, std::uint32_t ulLength, std::uint16_t usArgument)
{
    pstNode->ucMessage = ucMessage;
    pstNode->usUserID = std::uint16_t(ulUserID);
    pstNode->pucData = pucData;
    pstNode->ulLength = ulLength;
    pstNode->usArgument = usArgument;
    return CommPostSend(pstNode);
}

int CommGetSend(SEND_NODE **ppstNode)
{
    *ppstNode = nullptr;
    // Bounded so that the send thread sees the stop event.
    if (ghQueuedNodes.load()->Wait(250) != plat::kWaitObject0) return 0;
    plat::CsGuard g(gcsSendQueue);
    SEND_NODE *p = gpstQueueHead;
    *ppstNode = p;
    if (p == nullptr) return 0;
    gpstQueueHead = p->pstNext;
    if (gpstQueueHead == nullptr) gpstQueueTail = nullptr;
    p->pstNext = nullptr;
    if (!ValidUser(p->usUserID)) return 0;
    USER_ENTRY &u = gpstUserTable[p->usUserID];
    if (u.ucReplyPending == REPLY_DROPPING) return 0;
    // Claims raise the number under this lock too.
    if (p->ulClaimNumber != gpstCommTable[p->usUserID].ulClaimNumber) return 0;
    u.ucReplyPending = REPLY_SENDING;
    return 1;
}

bool CommSendsPending(std::uint32_t ulUserID)
{
    if (!ValidUser(ulUserID)) return false;
    // No lock: the count is changed under the send-queue lock, and a reader
    // that sees it at 0 also sees what the sender did before it dropped it
    // (the decrement releases, this load acquires).
    return gpstCommTable[ulUserID].ulQueuedSends.load() != 0;
}

void CommWaitSent(SEND_NODE *pstNode, std::uint32_t ulPostNumber)
{
    // The send thread ends at the stop: no waiting past it. Numbers wrap:
    // the post is done once the node's done number is not before it.
    while (std::int32_t(pstNode->ulDoneNumber.load() - ulPostNumber) < 0 && !gbSendEnded.load()) plat::Sleep(1);
}

// Own windows of at most this many fragments are sent from a copy (the
// common short reply); the copy area is per worker.
constexpr std::uint32_t kCopiedFragments = 4;

INTERNAL_ERROR CommPostReply(std::uint8_t *pucReply, std::uint32_t ulLength, std::uint32_t ulUserID)
{
    if (!ValidUser(ulUserID)) return 0;
    USER_ENTRY &u = gpstUserTable[ulUserID];
    COMM_ENTRY &e = gpstCommTable[ulUserID];
    std::uint16_t usOwnWindow = 0;
    bool fHeld = false;
    // Drops the count taken while the connection went idle, once the post
    // (which counts itself) is queued or failed.
    auto dropHeld = [&] {
        if (!fHeld) return;
        plat::CsGuard s(gcsSendQueue);
        if (e.ulQueuedSends) --e.ulQueuedSends;
    };
    {
        ReqQueueGuard g;
        if (u.ucInRequest != USER_IN_REQUEST) return 0;
        u.ulDataLength = 0;
        u.ulRemainingLength = 0;
        u.usPendingError = 0;
        u.ucInRequest = USER_IDLE;
        // A datagram reply of one window that nothing of this connection
        // waits behind is sent by the worker itself: the same datagrams the
        // send thread would send, without waking it. The window is cut
        // before the state says "replied", so a resend the client asks for
        // from then on finds it; the send counts as pending, so the buffer
        // stays until it is out. Windows after the first, resends and
        // everything that waits stay with the send thread.
        bool fOwn = false;
        if (e.hStreamSocket < 0 && e.ucState != COMM_STATE_CLOSED && FitsOneWindow(e, ulLength)) {
            plat::CsGuard s(gcsSendQueue);
            if (e.ulQueuedSends == 0 && u.ucReplyPending == REPLY_IDLE) {
                ++e.ulQueuedSends;
                u.ucReplyPending = REPLY_SENDING;
                e.ulReplyLength = ulLength;
                usOwnWindow = CutReplyWindow(ulUserID);
                fOwn = true;
            }
        }
        if (!fOwn) {
            // The reply counts as pending from the moment the connection is
            // idle: a disconnect that finds it idle waits for the count
            // before request 30 takes over the header and buffer the send
            // thread is about to cut the reply from.
            plat::CsGuard s(gcsSendQueue);
            ++e.ulQueuedSends;
            fHeld = true;
        }
        // Marked before the node is queued: the send thread may send it (and
        // a stream connection then goes back to ready) at once.
        if (e.ucState != COMM_STATE_CLOSED) e.ucState = COMM_STATE_REPLIED;
        if (usOwnWindow) u.ucRequestState = REQ_STATE_IDLE;
    }
    if (usOwnWindow && e.ucFragsInWindow <= kCopiedFragments) {
        // A short window is copied out of the connection's buffer and the
        // count dropped before the system call: the client may send its next
        // request (and another worker store it into that buffer) as soon as
        // the first datagram is out, while this thread may still be held in
        // the call or off the processor, and that request must not wait for it.
        struct OWN_SEND {
            DATAGRAM_BATCH b;
            std::uint8_t aucData[kCopiedFragments * COMM_MAX_DATA_PART];
        };
        thread_local OWN_SEND tstOwn;
        tstOwn.b.n = 0;
        CutFragments(ulUserID, usOwnWindow, tstOwn.b, tstOwn.aucData);
        DATAGRAM_TARGET t;
        const bool fTarget = tstOwn.b.n != 0 && TargetOf(e, &t);
        {
            plat::CsGuard s(gcsSendQueue);
            if (u.ucReplyPending == REPLY_SENDING) u.ucReplyPending = REPLY_IDLE;
            --e.ulQueuedSends;
        }
        if (fTarget && SendBatchTo(t, tstOwn.b) != 0) LOG_ERROR(ERR_SEND, ulUserID, nullptr);
        return 0;
    }
    if (usOwnWindow) {
        // A longer window is sent from the buffer: the next request of the
        // connection waits for the count to drop before it is stored (the
        // buffer must not change or move while the call can still read it).
        SendFragments(ulUserID, usOwnWindow);
        plat::CsGuard s(gcsSendQueue);
        if (u.ucReplyPending == REPLY_SENDING) u.ucReplyPending = REPLY_IDLE;
        --e.ulQueuedSends;
        return 0;
    }
    SEND_NODE *pstNode = nullptr;
    CommAllocSendNode(&pstNode);
    if (pstNode == nullptr) {
        dropHeld();
        return 0;
    }
    CommPostMessage(pstNode, SEND_MSG_REPLY, ulUserID, pucReply, ulLength);
    dropHeld();
    ReqQueueGuard g;
    u.ucRequestState = REQ_STATE_IDLE;
    return 0;
}

INTERNAL_ERROR CommSendControl(std::uint32_t ulUserID, std::uint8_t ucType, std::uint8_t ucCount,
                               const std::uint8_t *pucBytes)
{
    COMM_ENTRY &e = gpstCommTable[ulUserID];
    std::uint8_t h[KW_COMM_HDR_SIZE];
    BuildShortHeader(h, ulUserID, 0, ucType, e.usReplySeq, 0, 0, ucCount, pucBytes);
    CommStoreChecksum(h, false, nullptr, 0);
    INTERNAL_ERROR r = SendDatagram(e, h, nullptr, 0);
    if (r != 0) LOG_ERROR(ERR_SEND, ulUserID, nullptr);
    return r;
}

void CommSendThread()
{
    gbStopSend = false;
    gbSendEnded = false;
    if (!CreatePool()) LogFatalStartup(ERR_NO_MEMORY, __FILE__, __LINE__);
    if (!SvcThreadStartHandshake()) return;
    while (!gbStopSend && !SvcStopRequested()) {
        SEND_NODE *pstNode = nullptr;
        int r = CommGetSend(&pstNode);
        if (pstNode == nullptr) continue;
        std::uint32_t c = pstNode->usUserID;
        if (r != 0) HandleNode(pstNode);
        {
            plat::CsGuard g(gcsSendQueue);
            if (r != 0) gpstUserTable[c].ucReplyPending = REPLY_IDLE;
            if (ValidUser(c) && gpstCommTable[c].ulQueuedSends) --gpstCommTable[c].ulQueuedSends;
        }
        pstNode->ulDoneNumber = pstNode->ulPostNumber;
        pstNode->ucInFlight = 0;
        CommFreeSendNode(pstNode);
    }
    gbSendEnded = true;
}

void CommStopSendThread()
{
    gbStopSend = true;
    if (plat::Semaphore *pQueued = ghQueuedNodes.load()) pQueued->Release(1);
}

void CommFreeSendTables()
{
    delete[] gpstNodePool;
    gpstNodePool = nullptr;
    gpstFreeList = gpstQueueHead = gpstQueueTail = nullptr;
    delete ghFreeNodes.exchange(nullptr);
    delete ghQueuedNodes.exchange(nullptr);
    gulNodeCount = 0;
}
