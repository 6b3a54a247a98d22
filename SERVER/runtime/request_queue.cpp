// The request queue and the worker threads.
#include "runtime/request_queue.h"
#include "client/error_codes.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <ctime>
#include <new>
#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#endif

#include "platform/byteorder.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/comm_send.h"
#include "runtime/comm_tcp.h"
#include "runtime/compress.h"
#include "runtime/comm_udp.h"
#include "runtime/login.h"
#include "runtime/crypt.h"
#include "runtime/dispatch.h"
#include "runtime/resources.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/work_area.h"

std::atomic<std::uint32_t> gulOperationsServed{0};
std::atomic<std::uint32_t> gulWorkersBusy{0};
std::atomic<std::uint32_t> gulWorkersBusyMax{0};

plat::Semaphore *ghRequestSemaphore = nullptr;
REQ_POST_FN gpfnPostReply = CommPostReply;
REQ_RELEASE_FN gpfnReleaseUser = LoginReleaseUser;

namespace {

USER_ENTRY *pstReqQueueHead = nullptr;
USER_ENTRY *pstReqQueueTail = nullptr;
// Connections in the FIFO, kept beside it under gcsReqQueue: a polling
// worker reads it without the lock.
std::atomic<std::uint32_t> gulQueued{0};
// Counts of the request semaphore released for connections that were taken
// out of the queue before a worker got to them (ReqForgetQueued).
std::atomic<std::uint32_t> gulForgottenCounts{0};

// Idle workers, the most recently idle on top: a queued request wakes the
// worker whose stack and caches are still warm, not the one idle longest.
// Each sleeps on its own wake-up; one more, the watcher, on the datagram
// sockets (it reads an arriving request and serves it itself) and is not on
// the stack. The semaphore still counts the requests.
struct IdleWorker {
    COMM_IDLE_WAIT stWait;
    // Wake-ups being rung outside the idle lock: the wait is closed only
    // when none is.
    std::atomic<std::uint32_t> ulRinging{0};
};
std::mutex gmxIdle;
std::vector<IdleWorker *> gvIdleWorkers;

// The idle lock is held for a few instructions by every worker on every
// request: a spin before sleeping on it.
class IdleGuard {
public:
    IdleGuard()
    {
        for (int k = 0; k < 256; ++k) {
            if (gmxIdle.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        gmxIdle.lock();
    }
    ~IdleGuard() { gmxIdle.unlock(); }
    IdleGuard(const IdleGuard &) = delete;
    IdleGuard &operator=(const IdleGuard &) = delete;
};

// Set while a worker handles datagrams: the first request they complete is
// served by that worker, so queuing it wakes nobody. With nothing else
// queued it does not go through the queue at all: tulOwnRequest names it.
thread_local bool tbServeOwnRequest = false;
constexpr std::uint32_t kNoConnection = 0xFFFFFFFFu;
thread_local std::uint32_t tulOwnRequest = kNoConnection;
thread_local std::uint32_t tulOwnClaim = 0;   // the claim number tulOwnRequest was taken with

// Wakes the most recently idle worker, if one is idle. Rung after the idle
// lock is left (a system call under it would keep every worker waiting);
// the worker's ringing count keeps its wake-up open until the ring is done.
void WakeOneWorker()
{
    IdleWorker *w = nullptr;
    {
        IdleGuard g;
        if (gvIdleWorkers.empty()) {
            // Only the watcher may be idle.
            CommRingWatcher();
            return;
        }
        w = gvIdleWorkers.back();
        gvIdleWorkers.pop_back();
        w->ulRinging.fetch_add(1);
    }
    CommRingIdleWait(&w->stWait);
    w->ulRinging.fetch_sub(1);
}

} // namespace

void ReqWakeIdleWorkers()
{
    std::vector<IdleWorker *> vIdle;
    {
        IdleGuard g;
        vIdle.swap(gvIdleWorkers);
        for (IdleWorker *w : vIdle)
            w->ulRinging.fetch_add(1);
    }
    for (IdleWorker *w : vIdle) {
        CommRingIdleWait(&w->stWait);
        w->ulRinging.fetch_sub(1);
    }
    CommRingWatcher();
}

namespace {

void LeaveIdleStack(IdleWorker *self)
{
    IdleGuard g;
    auto it = std::find(gvIdleWorkers.begin(), gvIdleWorkers.end(), self);
    if (it != gvIdleWorkers.end()) gvIdleWorkers.erase(it);
}

// How long a worker that found nothing queued polls the datagram sockets
// before it sleeps. A client waiting for each answer sends its next request
// a round trip after the reply: a worker still polling then takes it without
// being woken, and the client's send wakes nobody.
constexpr std::chrono::microseconds kPollTime{50};

// Polls the sockets and the queue for at most kPollTime: true when a
// request was found (its own in tulOwnRequest, or a count of the semaphore
// taken for one queued). A queued request whose count another worker took
// is that worker's: looking again at once would spin on the semaphore for
// as long as that worker is held off the processor.
bool PollForRequest(plat::Semaphore *pSem)
{
    const auto end = std::chrono::steady_clock::now() + kPollTime;
    for (;;) {
        if (gulQueued.load(std::memory_order_relaxed) != 0 && pSem->Wait(0) == plat::kWaitObject0) return true;
        tbServeOwnRequest = true;
        const bool fRead = CommPollDatagrams();
        tbServeOwnRequest = false;
        if (tulOwnRequest != kNoConnection) return true;
        if (std::chrono::steady_clock::now() >= end || SvcStopRequested()) return false;
        // A fragment or a control packet: look again at once. Otherwise the
        // client this worker waits for may be queued for this processor.
        if (!fRead) std::this_thread::yield();
    }
}

// Takes one count of the semaphore: at once when a request is queued,
// otherwise after waiting idle (on top of the idle stack) for at most
// ulTimeoutMs. Datagrams that arrive meanwhile are read and handled here;
// a request they complete is then taken at once. kWaitObject0 when a count
// was taken.
std::uint32_t TakeRequest(plat::Semaphore *pSem, IdleWorker *self, std::uint32_t ulTimeoutMs,
                          std::uint32_t *pulOwn, std::uint32_t *pulOwnClaim)
{
    *pulOwn = kNoConnection;
    CommPollBegin();
    if (PollForRequest(pSem)) {
        CommPollEnd();
        if (tulOwnRequest != kNoConnection) {
            *pulOwn = tulOwnRequest;
            *pulOwnClaim = tulOwnClaim;
            tulOwnRequest = kNoConnection;
        }
        return plat::kWaitObject0;
    }
    // Claimed before the poll is counted off: the sockets stay watched.
    const bool fWatcher = CommClaimWatch(&self->stWait);
    CommPollEnd();
    {
        IdleGuard g;
        // Checked under the idle lock: an enqueue that released the count
        // before this check is seen here, one after it finds this worker
        // on the stack or, for the watcher, an empty stack and rings it.
        if (pSem->Wait(0) == plat::kWaitObject0) {
            if (fWatcher) CommReleaseWatch();
            return plat::kWaitObject0;
        }
        if (!fWatcher) gvIdleWorkers.push_back(self);
    }
    const std::uint32_t ulSeen = CommIdleWait(&self->stWait, ulTimeoutMs, fWatcher);
    // Off the stack (or the watch) before handling datagrams, so that a
    // request they complete beyond the first wakes another worker, not this one.
    if (fWatcher)
        CommReleaseWatch();
    else
        LeaveIdleStack(self);
    if (ulSeen & ~COMM_IDLE_RUNG) {
        tbServeOwnRequest = true;
        CommServeDatagrams(ulSeen, false);
        tbServeOwnRequest = false;
        if (tulOwnRequest != kNoConnection) {
            *pulOwn = tulOwnRequest;
            *pulOwnClaim = tulOwnClaim;
            tulOwnRequest = kNoConnection;
            return plat::kWaitObject0;
        }
    }
    // (A ring that comes after the time-out only makes the next wait
    // return at once: the worker looks at the queue again.)
    return pSem->Wait(0);
}

// Request codes that pass before a dictionary login has been answered, and
// the codes that end with the slot released instead of a reply.
constexpr std::uint8_t REQ_DISCONNECT = 30;
constexpr std::uint8_t REQ_FAILED_TPS_CLEANUP = 49;
constexpr std::uint8_t REQ_LOGIN = 93;
constexpr std::uint8_t REQ_SET_COMMAND = 38;

// Replies of more than this many data bytes are compressed when compression is on.
constexpr std::uint32_t REQ_COMPRESS_THRESHOLD = 40;

// Longest single wait of an idle worker before it looks for the stop.
constexpr std::uint32_t kWorkerWaitMs = 200;

// Frame type that the worker writes into the second u32 of a restricted reply.
constexpr std::uint32_t REQ_STREAM_REPLY_TYPE = 53;

bool InTable(const USER_ENTRY *p)
{
    return p >= gpstUserTable && p < gpstUserTable + gulUserTableEntries;
}

COMM_ENTRY *CommEntry(std::uint32_t ulConnection)
{
    return gpstCommTable ? &gpstCommTable[ulConnection] : nullptr;
}

// The slot's claim number; the caller holds the queue lock (claims raise it
// under that lock too).
std::uint32_t ReqClaimNumberLocked(std::uint32_t ulConnection)
{
    return gpstCommTable && ulConnection < gulUserTableEntries ? gpstCommTable[ulConnection].ulClaimNumber : 0;
}

void ServeConnection(std::uint32_t ulConnection, const std::uint32_t *pulClaim);

void SetStatus(USER_ENTRY &u, INTERNAL_ERROR ulStatus)
{
    plat::PutU32(u.stRequestHeader.aucBytes + RPH_STATUS, ulStatus);
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;
}

std::uint8_t PlainReplyType(const COMM_ENTRY *ce)
{
    return (ce && ce->ucHeaderForm == 2) ? PKT_DATA_LONG : PKT_DATA_SHORT;
}

void SetReplyType(COMM_ENTRY *ce, std::uint8_t ucType)
{
    if (ce)
        ce->ucReplyPacketType = ucType;
}

void RaiseBusyMax(std::uint32_t ulBusy)
{
    std::uint32_t ulMax = gulWorkersBusyMax.load();
    while (ulBusy > ulMax && !gulWorkersBusyMax.compare_exchange_weak(ulMax, ulBusy)) {
    }
}

// The disconnect that arrived while the request ran: the request is over now,
// so the header area is free to take request 30, which the next worker runs
// like any other disconnect (rollback, close, slot released). Only while the
// slot still holds the client of ulClaim: one that was ended meanwhile (the
// watch dog) may have gone, and its slot to a client whose request must not
// become a disconnect.
void QueuePendingDisconnect(std::uint32_t ulConnection, std::uint32_t ulClaim)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    {
        ReqQueueGuard g;
        if (ReqClaimNumberLocked(ulConnection) != ulClaim)
            return;
        std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
        u.stRequestHeader.aucBytes[RQH_CODE] = REQ_DISCONNECT;
        u.ulRequestHeaderLength = 3;
        u.ulDataLength = 0;
        u.usPendingError = 0;
        if (COMM_ENTRY *ce = CommEntry(ulConnection))
            ce->ucRequestPacketType = PlainReplyType(ce);
    }
    ReqEnqueueClaim(ulConnection, ulClaim);
}

// Takes the disconnect-pending mark when set for the client `ulClaim`. Once
// its reply is posted the slot may go to the next client, whose own mark
// this worker must leave for that client's worker.
bool TakeDisconnectPending(std::uint32_t ulConnection, std::uint32_t ulClaim)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    ReqQueueGuard g;
    if (!u.ucDisconnectPending || ReqClaimNumberLocked(ulConnection) != ulClaim)
        return false;
    u.ucDisconnectPending = 0;
    return true;
}

void SetExtendedPrecision()
{
#if defined(__x86_64__) || defined(__i386__)
    fpu_control_t cw;
    _FPU_GETCW(cw);
    cw = static_cast<fpu_control_t>((cw & ~_FPU_EXTENDED) | _FPU_EXTENDED);
    _FPU_SETCW(cw);
#endif
}

} // namespace

// Every request passes here several times, from every worker and reader,
// each time for a few instructions: a spin before sleeping.
ReqQueueGuard::ReqQueueGuard() { CommEnterSpinning(gcsReqQueue, 256); }
ReqQueueGuard::~ReqQueueGuard() { gcsReqQueue.Leave(); }

INTERNAL_ERROR ReqCreateRequestSemaphore(std::uint32_t ulMaximum)
{
    plat::Semaphore *p = ResCreateRegisteredSemaphore(0, static_cast<std::int32_t>(ulMaximum));
    if (!p)
        return ERR_SEMAPHORE_CREATE;   // logged where it failed
    ghRequestSemaphore = p;
    return 0;
}

void ReqResetQueue()
{
    ReqQueueGuard g;
    for (USER_ENTRY *p = pstReqQueueHead; p && InTable(p);) {
        USER_ENTRY *pNext = p->pstQueueNext;
        p->pstQueueNext = nullptr;
        p = pNext;
    }
    pstReqQueueHead = nullptr;
    pstReqQueueTail = nullptr;
    gulQueued.store(0, std::memory_order_relaxed);
    gulForgottenCounts.store(0, std::memory_order_relaxed);
}

namespace {

// ReqEnqueue under the queue lock: true when the connection was queued,
// or (fOwn, the queue empty) taken by the calling worker past the queue:
// *pfOwn then says so, *pulOwnClaim holds the claim number it was taken
// with, and no count is released for it. With pulClaim, only while the slot
// still holds the client of that claim number.
bool EnqueueLocked(std::uint32_t ulConnection, bool fOwn, bool *pfOwn, std::uint32_t *pulOwnClaim,
                   const std::uint32_t *pulClaim)
{
    *pfOwn = false;
    // The stream socket and the state are looked at under the lock a
    // stream's close takes.
    plat::CsGuard gc(gcsConnections);
    ReqQueueGuard g;
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) {
        LOG_ERROR(ERR_BAD_USER_ID, ulConnection, "queue: connection number");
        return false;
    }
    USER_ENTRY *u = &gpstUserTable[ulConnection];
    if (pstReqQueueHead && (u->pstQueueNext || u == pstReqQueueTail)) {
        LOG_ERROR(ERR_BAD_USER_ID, ulConnection, "queue: already queued");
        return false;
    }
    if (u->ucRequestState == REQ_STATE_DROPPING)
        return false;
    // A released slot has nothing to serve: queued now, it would be served
    // for whichever client claims the slot next, with the header its last
    // client left (a disconnect, say).
    if (u->ucInRequest == USER_SLOT_FREE)
        return false;
    const std::uint32_t ulClaim = ReqClaimNumberLocked(ulConnection);
    if (pulClaim != nullptr && ulClaim != *pulClaim)
        return false;
    // A closed stream gets no reply: a socket event that raced with its
    // disconnect would only leave the slot queued past its release.
    if (COMM_ENTRY *ce = CommEntry(ulConnection); ce && ce->hStreamSocket >= 0 && ce->ucState == COMM_STATE_CLOSED)
        return false;
    if (!u->ucRestricted) {
        u->ucRequestState = REQ_STATE_QUEUED;
        u->ucInRequest = USER_IN_REQUEST;
    } else if (COMM_ENTRY *ce = CommEntry(ulConnection)) {
        if (ce->ucState == COMM_STATE_READY)
            ce->ucState = COMM_STATE_RECEIVING;
    }
    if (pstReqQueueHead && (!InTable(pstReqQueueHead) || !InTable(pstReqQueueTail))) {
        LOG_ERROR(ERR_BAD_USER_ID, ulConnection, "queue: head or tail outside the table");
        return false;
    }
    u->pstQueueNext = nullptr;
    u->ulQueuedClaim = ulClaim;
    if (fOwn && !pstReqQueueHead) {
        // Nothing waits before it: dequeued at once by the same thread.
        *pfOwn = true;
        *pulOwnClaim = ulClaim;
        return true;
    }
    if (pstReqQueueHead)
        pstReqQueueTail->pstQueueNext = u;
    else
        pstReqQueueHead = u;
    pstReqQueueTail = u;
    gulQueued.fetch_add(1, std::memory_order_relaxed);
    if (!ghRequestSemaphore)
        return false;
    ghRequestSemaphore->Release(1);
    return true;
}

} // namespace

namespace {

void Enqueue(std::uint32_t ulConnection, const std::uint32_t *pulClaim)
{
    // Woken after the queue lock is left: the worker takes that lock first.
    bool fOwn = false;
    std::uint32_t ulOwnClaim = 0;
    if (!EnqueueLocked(ulConnection, tbServeOwnRequest, &fOwn, &ulOwnClaim, pulClaim))
        return;
    if (fOwn) {
        tbServeOwnRequest = false;
        tulOwnRequest = ulConnection;
        tulOwnClaim = ulOwnClaim;
    } else if (tbServeOwnRequest) {
        tbServeOwnRequest = false;   // this worker takes it next
    } else {
        WakeOneWorker();
    }
}

} // namespace

void ReqEnqueue(std::uint32_t ulConnection) { Enqueue(ulConnection, nullptr); }

void ReqEnqueueClaim(std::uint32_t ulConnection, std::uint32_t ulClaimNumber)
{
    Enqueue(ulConnection, &ulClaimNumber);
}

std::uint32_t ReqClaimNumber(std::uint32_t ulConnection)
{
    ReqQueueGuard g;
    return ReqClaimNumberLocked(ulConnection);
}

void ReqRaiseClaimNumber(std::uint32_t ulConnection)
{
    if (!gpstCommTable || ulConnection >= gulUserTableEntries)
        return;
    ReqQueueGuard g;
    plat::CsGuard s(gcsSendQueue);
    ++gpstCommTable[ulConnection].ulClaimNumber;
}

std::int32_t ReqDequeue(std::uint32_t *pulConnection, std::uint32_t *pulClaimNumber)
{
    ReqQueueGuard g;
    *pulConnection = 0xFFFFFFFFu;
    if (!pstReqQueueHead)
        return -1;
    if (!InTable(pstReqQueueHead) || !InTable(pstReqQueueTail)) {
        LOG_ERROR(ERR_BAD_USER_ID, 0, "dequeue: head or tail outside the table");
        pstReqQueueHead = pstReqQueueTail = nullptr;
        gulQueued.store(0, std::memory_order_relaxed);
        return -1;
    }
    USER_ENTRY *u = pstReqQueueHead;
    const std::uint32_t ulConnection = static_cast<std::uint32_t>(u - gpstUserTable);
    pstReqQueueHead = u->pstQueueNext;
    if (!pstReqQueueHead)
        pstReqQueueTail = nullptr;
    gulQueued.fetch_sub(1, std::memory_order_relaxed);
    u->pstQueueNext = nullptr;
    if (!u->pucDataBuffer)
        LOG_ERROR(ERR_BAD_FLAGS, ulConnection, "dequeue: no data buffer");
    *pulConnection = ulConnection;
    if (pulClaimNumber)
        *pulClaimNumber = u->ulQueuedClaim;
    return 0;
}

bool ReqIsQueuedLocked(std::uint32_t ulConnection)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries || !pstReqQueueHead)
        return false;
    const USER_ENTRY *u = &gpstUserTable[ulConnection];
    return u->pstQueueNext != nullptr || u == pstReqQueueTail;
}

void ReqForgetQueued(std::uint32_t ulConnection)
{
    ReqQueueGuard g;
    if (!ReqIsQueuedLocked(ulConnection))
        return;
    USER_ENTRY *u = &gpstUserTable[ulConnection];
    USER_ENTRY *pPrev = nullptr;
    std::uint32_t n = 0;
    for (USER_ENTRY *p = pstReqQueueHead; p != u; p = p->pstQueueNext) {
        if (!p || !InTable(p) || ++n > gulUserTableEntries) {
            LOG_ERROR(ERR_BAD_USER_ID, ulConnection, "queue: a queued connection not found");
            return;
        }
        pPrev = p;
    }
    if (pPrev)
        pPrev->pstQueueNext = u->pstQueueNext;
    else
        pstReqQueueHead = u->pstQueueNext;
    if (pstReqQueueTail == u)
        pstReqQueueTail = pPrev;
    u->pstQueueNext = nullptr;
    gulQueued.fetch_sub(1, std::memory_order_relaxed);
    // A poll, never a wait: this lock is held.
    if (!ghRequestSemaphore || ghRequestSemaphore->Wait(0) != plat::kWaitObject0)
        gulForgottenCounts.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t ReqQueueLength()
{
    ReqQueueGuard g;
    std::uint32_t n = 0;
    for (const USER_ENTRY *p = pstReqQueueHead; p && InTable(p) && n < gulUserTableEntries; p = p->pstQueueNext)
        ++n;
    return n;
}

void MainSendPendingError(std::uint32_t ulConnection)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    if (!u.pucDataBuffer || u.ulDataBufferSize < 16) {
        LOG_ERROR(ERR_BAD_DATA_POINTER, ulConnection, "pending error reply");
        u.ulDataLength = 0;
        return;
    }
    plat::PutU32(u.pucDataBuffer, 16);
    plat::PutU32(u.pucDataBuffer + 8, ErrServer(u.usPendingError));
    plat::PutU32(u.pucDataBuffer + 12, 0);
    u.ulDataLength = 16;
}

void ReqRunHandler(REQUEST_HANDLER pfn, std::uint32_t ulConnection, USER_ENTRY &u)
{
    try {
        pfn(ulConnection, &u.stRequestHeader);
    } catch (const std::bad_alloc &) {
        LOG_ERROR(ERR_NO_MEMORY, ulConnection, "request handler");
        if (u.ucRestricted)
            ReqAnswerError(ulConnection, &u.stRequestHeader, ERR_NO_MEMORY);
        else
            SetStatus(u, ERR_NO_MEMORY);
    }
}

void ReqServeConnection(std::uint32_t ulConnection) { ServeConnection(ulConnection, nullptr); }

void ReqServeConnection(std::uint32_t ulConnection, std::uint32_t ulClaimNumber)
{
    ServeConnection(ulConnection, &ulClaimNumber);
}

namespace {

void ServeConnection(std::uint32_t ulConnection, const std::uint32_t *pulClaim)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) {
        LOG_ERROR(ERR_BAD_USER_ID, ulConnection, "worker: connection number");
        return;
    }
    USER_ENTRY &u = gpstUserTable[ulConnection];
    COMM_ENTRY *ce = CommEntry(ulConnection);
    std::uint8_t *hdr = u.stRequestHeader.aucBytes;
    std::uint8_t ucCode = 0;
    bool bSkipToCipher = false;
    INTERNAL_ERROR eInflate = 0;

    bool fStream;
    std::uint32_t ulClaim = 0;   // the client served
    {
        // Taken off the queue just before its slot was released: nothing of
        // it is left to serve, and the slot may go to a new user any moment.
        // A release marks the slot free before it closes a stream (both
        // looked at here under the locks they change under), so a stream
        // slot being released is never taken for a datagram one.
        plat::CsGuard gc(gcsConnections);
        ReqQueueGuard g;
        if (u.ucInRequest == USER_SLOT_FREE)
            return;
        // Released and claimed by another client since it was taken: the
        // request was the last client's, and the header still holds it.
        if (pulClaim != nullptr && ReqClaimNumberLocked(ulConnection) != *pulClaim)
            return;
        fStream = ce && ce->hStreamSocket >= 0;
        ulClaim = ReqClaimNumberLocked(ulConnection);
    }

    if (u.ucConnectPending && ce && !fStream) {
        LoginFinishDictionaryConnect(ulConnection);
        return;
    }
    if (fStream) {
        if (ce->ucState == COMM_STATE_CLOSED)
            return;   // a closed stream gets no reply
        // The worker reads the frame itself; an incomplete one waits for
        // the next readable event (the reader gives the socket back).
        if (!CommReadStreamRequest(ulConnection))
            return;
        // Control frames may come while the request runs; a further request
        // frame is held back by the reader until this reply is out.
        if (ce->ucState != COMM_STATE_CLOSED && ce->usPendingStreamError == 0 && hdr[RQH_CODE] != REQ_DISCONNECT)
            CommRearmSocket(ulConnection);
    }

    if (u.usPendingError != 0) {
        // The transport noted an error while taking the request in: answer it
        // without dispatching.
        if (fStream) {
            MainSendPendingError(ulConnection);
        } else {
            // The client reads the status from the reply header; leaving the
            // request bytes there would hand it a meaningless status.
            SetStatus(u, ErrServer(u.usPendingError));
        }
        SetReplyType(ce, PlainReplyType(ce));
        bSkipToCipher = true;
    }

    if (!bSkipToCipher) {
        if (!u.pucDataBuffer) {
            LOG_ERROR(ERR_BAD_FLAGS, ulConnection, "worker: no data buffer");
            SetStatus(u, ERR_BAD_FLAGS);
            bSkipToCipher = true;
        }
    }

    if (!bSkipToCipher) {
        // Every length that came from the wire is bounded before it is used.
        if (u.ulRequestHeaderLength > REQUEST_HEADER_SIZE || u.ulDataLength > u.ulDataBufferSize) {
            LOG_ERROR(ERR_BAD_DATA_SIZE, ulConnection, "request header or data length");
            u.ulRequestHeaderLength = 0;
            SetStatus(u, ERR_BAD_DATA_SIZE);
            SetReplyType(ce, PlainReplyType(ce));
            bSkipToCipher = true;
        }
    }

    if (!bSkipToCipher) {
        // A TCP frame was deciphered as it was read.
        if (ce && !fStream) {
            CommDecipherRequest(ulConnection, hdr, u.ulRequestHeaderLength);
            CommDecipherRequest(ulConnection, u.pucDataBuffer, u.ulDataLength);
        }
        // A header shorter than the area must not leave bytes of an older
        // request behind for the handler to read.
        if (u.ulRequestHeaderLength < REQUEST_HEADER_SIZE)
            std::memset(hdr + u.ulRequestHeaderLength, 0, REQUEST_HEADER_SIZE - u.ulRequestHeaderLength);

        // A compressed request is inflated even when it is refused below:
        // the client's deflate stream has moved on, and ours must follow.
        if (ce && !u.ucRestricted && u.ucCompressionOn && hdr[RQH_CODE] != REQ_DISCONNECT &&
            (ce->ucRequestPacketType == PKT_DATA_SHORT_Z || ce->ucRequestPacketType == PKT_DATA_LONG_Z)) {
            THREAD_ENTRY *pstWork = nullptr;
            eInflate = ReqGetThreadContext(&pstWork);
            if (!eInflate)
                eInflate = CompressExpandRequest(ulConnection, &pstWork->pucCompressBuffer,
                                                 &pstWork->ulCompressBufferSize);
        }

        ucCode = hdr[RQH_CODE];
        if (ce && ce->lLoginTimeBase != COMM_LOGGED_IN && u.ulDictConnection != 0 && ucCode != REQ_LOGIN &&
            ucCode != REQ_DISCONNECT && ucCode != REQ_FAILED_TPS_CLEANUP)
            ucCode = 0;   // a dictionary login is still waiting for its request 93

        if (ucCode == 0 || ucCode > REQ_CODE_LAST) {
            ReqLogInvalidCode(ulConnection, hdr[RQH_CODE]);
            if (u.ucRestricted)
                ReqAnswerError(ulConnection, &u.stRequestHeader, ERR_BAD_REQUEST_CODE);
            else
                SetStatus(u, ERR_BAD_REQUEST_CODE);
            SetReplyType(ce, PlainReplyType(ce));
        } else if (gusServerState.load() != SERVER_STATE_RUNNING) {
            LOG_ERROR(ERR_SERVER_SUSPENDED, ulConnection, nullptr);
            SetStatus(u, ERR_SERVER_SUSPENDED);
            SetReplyType(ce, PlainReplyType(ce));
        } else {
            gulOperationsServed.fetch_add(1);
            RaiseBusyMax(gulWorkersBusy.fetch_add(1) + 1);
            THREAD_ENTRY *pstThread = nullptr;
            INTERNAL_ERROR e = ReqGetThreadContext(&pstThread);
            if (e) {
                SetStatus(u, e);
                SetReplyType(ce, PlainReplyType(ce));
            } else if (eInflate) {
                // Logged where it failed.
                pstThread->usHandle = plat::GetU16(hdr + RQH_HANDLE);
                pstThread->usRequestCode = 0;
                SetStatus(u, eInflate);
                SetReplyType(ce, PlainReplyType(ce));
            } else if (ucCode != REQ_DISCONNECT && ucCode != REQ_SET_COMMAND &&
                       TblServerOnlyHandle(ulConnection, plat::GetU16(hdr + RQH_HANDLE))) {
                // The dictionary the server keeps open for the user's login
                // is not the client's work area (the set command sorts its
                // connection-level sub-commands from those of a work area).
                LOG_ERROR(ERR_BAD_WORK_AREA, ulConnection, "a dictionary the server holds open");
                if (u.ucRestricted)
                    ReqAnswerError(ulConnection, &u.stRequestHeader, ERR_BAD_WORK_AREA);
                else
                    SetStatus(u, ERR_BAD_WORK_AREA);
                SetReplyType(ce, PlainReplyType(ce));
            } else {
                pstThread->ulConnection = ulConnection;
                pstThread->usHandle = plat::GetU16(hdr + RQH_HANDLE);
                pstThread->usRequestCode = ucCode;
                const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[ucCode];
                REQUEST_HANDLER pfn = u.ucRestricted ? cell.pfnRestricted : cell.pfnNormal;
                ReqRunHandler(pfn, ulConnection, u);
                SetReplyType(ce, PlainReplyType(ce));
                if (ce && u.ucCompressionOn && !u.ucRestricted && u.ulDataLength > REQ_COMPRESS_THRESHOLD) {
                    INTERNAL_ERROR eDeflate = CompressPackReply(ulConnection, &pstThread->pucCompressBuffer,
                                                                &pstThread->ulCompressBufferSize);
                    if (eDeflate)
                        SetStatus(u, eDeflate);   // logged where it failed; the error goes out plain
                    else
                        SetReplyType(ce, ce->ucHeaderForm == 2 ? PKT_DATA_LONG_Z : PKT_DATA_SHORT_Z);
                }
                pstThread->usRequestCode = 0;
            }
            gulWorkersBusy.fetch_sub(1);
        }

        // The start-up recovery on connection 0 ends with its slot released;
        // a client's recovery request is answered like any other.
        if (ucCode == REQ_DISCONNECT || (ucCode == REQ_FAILED_TPS_CLEANUP && ulConnection == 0)) {
            {
                ReqQueueGuard g;
                u.ucInRequest = USER_IDLE;
                u.ucDisconnectPending = 0;   // this is the disconnect
            }
            if (gpfnReleaseUser)
                gpfnReleaseUser(ulConnection);
            return;
        }
    }

    bool bDropAfterReply = false;
    if (ce && ce->pvCipherState && ce->lLoginTimeBase == COMM_LOGGED_IN) {
        auto *pstCipher = static_cast<RC4_STATE *>(ce->pvCipherState);
        if (u.ucRestricted) {
            if (u.ulDataLength > 8)
                CryptRc4Xor(u.pucDataBuffer + 8, u.pucDataBuffer + 8, pstCipher, u.ulDataLength - 8);
            else
                LOG_ERROR(ERR_BAD_DATA_SIZE, ulConnection, "restricted reply too short to encipher");
        } else {
            std::uint32_t ulHeader = u.usReplyHeaderLength <= REQUEST_HEADER_SIZE ? u.usReplyHeaderLength
                                                                                 : REQUEST_HEADER_SIZE;
            CryptRc4Xor(hdr, hdr, pstCipher, ulHeader);
            if (u.pucDataBuffer)
                CryptRc4Xor(u.pucDataBuffer, u.pucDataBuffer, pstCipher, u.ulDataLength);
        }
    }

    if (ce && u.ucEncryptionRequested && ce->usCipherMode == 2 && !ce->pvCipherState) {
        // The reply that completes an enciphered login travels in clear; every
        // later request and reply is enciphered.
        auto *pstCipher = new (std::nothrow) RC4_STATE();
        if (pstCipher) {
            CryptRc4Init(u.aucSessionValue, USER_SESSION_VALUE_SIZE, pstCipher);
            ce->pvCipherState = pstCipher;
        } else {
            // Out of memory for one session ends that session, not the server.
            LOG_ERROR(ERR_NO_MEMORY, ulConnection, "session cipher");
            SetStatus(u, ERR_NO_MEMORY);
            bDropAfterReply = true;
        }
    }

    if (u.ucRestricted && u.pucDataBuffer && u.ulDataBufferSize >= 8 && u.ulDataLength >= 8)
        plat::PutU32(u.pucDataBuffer + 4, REQ_STREAM_REPLY_TYPE);

    if (TakeDisconnectPending(ulConnection, ulClaim)) {
        // The client left while its request ran: it gets no reply, and the
        // slot is freed by the disconnect that now runs.
        QueuePendingDisconnect(ulConnection, ulClaim);
        return;
    }
    if (gpfnPostReply)
        gpfnPostReply(u.pucDataBuffer, u.ulDataLength, ulConnection);
    if (TakeDisconnectPending(ulConnection, ulClaim) || bDropAfterReply)
        QueuePendingDisconnect(ulConnection, ulClaim);
}

} // namespace

std::uint32_t MainWorkerThread(void *pvParam)
{
    (void)pvParam;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    SetExtendedPrecision();
    if (!SvcThreadStartHandshake())
        return 0;
    IdleWorker self;
    CommOpenIdleWait(&self.stWait);
    struct CloseWait {
        IdleWorker &w;
        ~CloseWait()
        {
            LeaveIdleStack(&w);
            while (w.ulRinging.load() != 0)
                plat::Sleep(0);
            CommCloseIdleWait(&w.stWait);
        }
    } closeAtEnd{self};
    for (;;) {
        // A bounded wait, so that a worker always sees the stop in time to end
        // before the stop sequence releases the semaphore it waits on.
        plat::Semaphore *pSem = ghRequestSemaphore;
        std::uint32_t ulOwn = kNoConnection;
        std::uint32_t ulClaim = 0;
        if (!pSem || TakeRequest(pSem, &self, kWorkerWaitMs, &ulOwn, &ulClaim) != plat::kWaitObject0) {
            if (SvcStopRequested())
                return 0;
            if (!pSem)
                plat::Sleep(kWorkerWaitMs);
            continue;
        }
        if (SvcStopRequested())
            return 0;
        std::uint32_t ulConnection = ulOwn;
        if (ulOwn == kNoConnection && ReqDequeue(&ulConnection, &ulClaim) != 0) {
            // The count of a connection taken out of the queue at its release.
            std::uint32_t ulOwed = gulForgottenCounts.load(std::memory_order_relaxed);
            while (ulOwed != 0 && !gulForgottenCounts.compare_exchange_weak(ulOwed, ulOwed - 1)) {
            }
            if (ulOwed == 0)
                LOG_ERROR(ERR_BAD_FLAGS, 0, "worker: empty queue");
            continue;
        }
        if (ulConnection >= gulUserTableEntries) {
            LOG_ERROR(ERR_BAD_USER_ID, ulConnection, nullptr);
            continue;
        }
        ReqServeConnection(ulConnection, ulClaim);
    }
}
