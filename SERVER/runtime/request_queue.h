// The request queue and the worker threads.
//
// A connection whose request has fully arrived is appended to one FIFO of
// connection records (linked through USER_ENTRY::pstQueueNext); THREADS
// workers take connections off it and serve one request each. A connection is
// in the queue at most once, so it never has more than one request inside the
// server.
//
// gcsReqQueue guards the queue and the in-request byte, request state and
// the disconnect-pending byte. ghRequestSemaphore counts
// queued requests. Lock order: gcsUserCounts before gcsReqQueue before
// gcsSendQueue.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/errors.h"
#include "client/error_codes.h"
#include "runtime/dispatch.h"

namespace plat { class Semaphore; }

// Counts queued requests: initial count 0, maximum the connection table size;
// released once per successful append. Null until created.
extern plat::Semaphore *ghRequestSemaphore;

// Start-up: creates ghRequestSemaphore (registered as a resource, so the stop
// sequence releases it) with the given maximum. 0 or ERR_SEMAPHORE_CREATE.
INTERNAL_ERROR ReqCreateRequestSemaphore(std::uint32_t ulMaximum);

// Holds gcsReqQueue (created by the service shell) for a scope.
class ReqQueueGuard {
public:
    ReqQueueGuard();
    ~ReqQueueGuard();
    ReqQueueGuard(const ReqQueueGuard &) = delete;
    ReqQueueGuard &operator=(const ReqQueueGuard &) = delete;
};

// Empties the queue (start-up before any worker; tests).
void ReqResetQueue();

// Appends connection ulConnection. Already queued: logs 9003 and does nothing.
// Being dropped, or its slot free: does nothing. The slot's claim number
// goes with the queued request.
void ReqEnqueue(std::uint32_t ulConnection);

// ReqEnqueue for the client the slot held when its claim number was
// ulClaimNumber (ReqClaimNumber): nothing when the slot has been released
// or claimed by another client since. For a caller that decided to queue
// the slot outside the locks a release and a claim take (a socket event).
void ReqEnqueueClaim(std::uint32_t ulConnection, std::uint32_t ulClaimNumber);

// The slot's claim number now (read under gcsReqQueue).
std::uint32_t ReqClaimNumber(std::uint32_t ulConnection);

// Gives the slot its next claim number, for the client that claims it now;
// the caller holds gcsUserCounts. Raised under gcsReqQueue and gcsSendQueue
// as well, so that the claim number may be read under any of the three:
// the send queue stamps each message with it.
void ReqRaiseClaimNumber(std::uint32_t ulConnection);

// Takes the head: 0 with *pulConnection set, or -1 (and *pulConnection = -1)
// when the queue is empty. *pulClaimNumber (when given) receives the claim
// number the request was queued with.
std::int32_t ReqDequeue(std::uint32_t *pulConnection, std::uint32_t *pulClaimNumber = nullptr);

// Number of connections in the queue now (diagnostics, tests).
std::uint32_t ReqQueueLength();

// True while the connection waits in the queue; the caller holds
// gcsReqQueue. A restricted connection is queued without its in-request
// byte or request state saying so, so this is what tells that it is.
bool ReqIsQueuedLocked(std::uint32_t ulConnection);

// Takes a connection whose slot is being released out of the queue (a
// socket event may have queued it once more while its disconnect ran), so
// that the next user of the slot neither gets its request nor cuts the
// queue for those behind it. The count released for it is taken back, or,
// when a worker already holds that count, owed to that worker.
void ReqForgetQueued(std::uint32_t ulConnection);

// Wakes every idle worker (the stop sequence: each then finds the stop at
// once instead of at the end of its bounded wait).
void ReqWakeIdleWorkers();

// Thread main of each worker. Signals the start hand-shake, waits for the go
// event, then serves requests until the stop sequence parks it (or returns 0
// once the stop event is set). The signature is plat::Thread::StartRoutine.
std::uint32_t MainWorkerThread(void *pvParam);

// Serves one dequeued connection: every step of the worker between taking the
// connection and posting its reply. Used by MainWorkerThread and by tests.
void ReqServeConnection(std::uint32_t ulConnection);
// The same for a request taken with the claim number it was queued with:
// when the slot has been released and claimed by another client since the
// request was taken, nothing is served (the request was the last client's).
void ReqServeConnection(std::uint32_t ulConnection, std::uint32_t ulClaimNumber);

// Runs a request's handler for the connection. Memory that runs out inside
// it (a container or a new that throws) ends this request with 7001, logged,
// not the server: the sections the handler held are left by their guards as
// the failure unwinds.
void ReqRunHandler(REQUEST_HANDLER pfn, std::uint32_t ulConnection, USER_ENTRY &u);

// Writes the 16-byte error reply of a pending error into the connection's
// data buffer: u32 16, u32 (left), u32 status (class 7000 | pending code),
// u32 0; data length 16.
void MainSendPendingError(std::uint32_t ulConnection);

// Worker counters, changed atomically; readers (status record, management)
// read them without a lock.
extern std::atomic<std::uint32_t> gulOperationsServed;
extern std::atomic<std::uint32_t> gulWorkersBusy;
extern std::atomic<std::uint32_t> gulWorkersBusyMax;

// Seams to the transport and the service shell. In the server they hold the
// real functions (CommPostReply, LoginReleaseUser); tests put fakes in.
using REQ_POST_FN = INTERNAL_ERROR (*)(std::uint8_t *pucReply, std::uint32_t ulLength,
                                       std::uint32_t ulConnection);
extern REQ_POST_FN gpfnPostReply;
using REQ_RELEASE_FN = void (*)(std::uint32_t ulConnection);
extern REQ_RELEASE_FN gpfnReleaseUser;
