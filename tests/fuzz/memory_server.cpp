#include "fuzz/memory_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/scratch_file.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_send.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace jexfuzz {

namespace {

std::vector<COMM_ENTRY> gvComm;
std::vector<std::vector<std::uint8_t>> gvBuffers;

// The send thread makes the pool and is stopped at once: from then on a
// wait for a posted message does not wait. The drain thread takes each
// message as the send thread would (the bookkeeping of CommSendThread)
// and frees its node, so the pool never runs dry.
void StartSendDrain()
{
    std::thread send(CommSendThread);
    SEND_NODE *n = nullptr;
    while (!CommTryAllocSendNode(&n)) std::this_thread::yield();
    CommFreeSendNode(n);
    CommStopSendThread();
    send.join();
    std::thread([] {
        for (;;) {
            SEND_NODE *p = nullptr;
            const int r = CommGetSend(&p);
            if (p == nullptr) continue;
            const std::uint32_t c = p->usUserID;
            {
                plat::CsGuard g(gcsSendQueue);
                if (r != 0) gpstUserTable[c].ucReplyPending = REPLY_IDLE;
                if (c < gulUserTableEntries && gpstCommTable[c].ulQueuedSends) --gpstCommTable[c].ulQueuedSends;
            }
            p->ucInFlight = 0;
            CommFreeSendNode(p);
        }
    }).detach();
}

} // namespace

void InMemoryServer(std::uint32_t ulConnections, std::uint32_t ulBufferSize, bool bLoggedIn)
{
    if (!gvComm.empty())
        return;
    plat::File *f = nullptr;
    std::string path;
    std::uint8_t b = 0;
    ScratchFile(&b, 0, &f, &path);   // error records skipped
    gstConfigParams.ulUserTableSize = ulConnections + 1;
    gstConfigParams.ulUserBufferSize = ulBufferSize;
    gstConfigParams.ulIndexTableSize = 5;
    gstConfigParams.ulLockTableSize = 17;
    SERVER_TABLE_SIZES sz{ulConnections, 8, 6, 4, 16, 4};
    if (MainAllocateServerTables(sz) != 0)
        std::abort();
    // The calling thread serves requests as worker entry 2.
    gpstThreadTable[2].ulThreadId = MainCurrentThreadId();
    gvBuffers.assign(ulConnections + 1, std::vector<std::uint8_t>(ulBufferSize));
    gvComm.assign(ulConnections + 1, COMM_ENTRY{});
    for (COMM_ENTRY &e : gvComm) {
        e.hStreamSocket = -1;
        if (!bLoggedIn)
            continue;
        e.ucInUse = 1;
        e.ucState = COMM_STATE_READY;
        e.ucHeaderForm = 1;
        e.usFragmentSize = COMM_DEFAULT_FRAGMENT;
        e.lLoginTimeBase = COMM_LOGGED_IN;
    }
    gpstCommTable = gvComm.data();
    for (std::uint32_t c = 0; c <= ulConnections; ++c) {
        USER_ENTRY &u = gpstUserTable[c];
        u.pucDataBuffer = u.pucDefaultBuffer = gvBuffers[c].data();
        u.ulDataBufferSize = ulBufferSize;
        if (bLoggedIn)
            u.ucInRequest = USER_IDLE;
    }
    ReqResetQueue();
    ghRequestSemaphore = new plat::Semaphore(0, std::int32_t(ulConnections + 1));
    gusServerState = SERVER_STATE_RUNNING;
    StartSendDrain();
}

void WaitSendPoolEmpty()
{
    for (std::uint32_t c = 0; c < gulUserTableEntries; ++c)
        while (CommSendsPending(c)) std::this_thread::yield();
}

void FreeGrownBuffer(USER_ENTRY &u)
{
    if (u.pucDataBuffer && u.pucDataBuffer != u.pucDefaultBuffer)
        MemFree(u.pucDataBuffer);
    u.pucDataBuffer = u.pucDefaultBuffer;
    u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
}

int StreamListener(sockaddr_in *pstAddress)
{
    static sockaddr_in address{};
    static const int listener = [] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&address), len) != 0 || ::listen(s, 4) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &len) != 0)
            std::abort();
        return s;
    }();
    *pstAddress = address;
    return listener;
}

int ConnectAndSend(const std::uint8_t *data, std::size_t size, std::uint32_t *pulConnection)
{
    InMemoryServer(2, 4096, false);
    if (size > 65536) return -1;
    sockaddr_in address{};
    const int listener = StreamListener(&address);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) std::abort();
    // A loopback connect can fail now and then after hundreds of thousands
    // of connections (no local port free yet): the input is skipped, as a
    // client that cannot connect sends nothing.
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        static bool reported = false;
        if (!reported) std::fprintf(stderr, "memory_server: loopback connect failed: %s\n", std::strerror(errno));
        reported = true;
        ::close(client);
        return -1;
    }
    CommAcceptStream(listener, false);
    std::uint32_t c = 0;
    for (std::uint32_t i = 1; i < gulUserTableEntries; ++i)
        if (gpstCommTable[i].ucInUse && gpstCommTable[i].hStreamSocket >= 0) c = i;
    if (c == 0) std::abort();
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::shutdown(client, SHUT_WR);
    *pulConnection = c;
    return client;
}

void ReadStreamRequests(std::uint32_t c)
{
    COMM_ENTRY &e = gpstCommTable[c];
    USER_ENTRY &u = gpstUserTable[c];
    for (int i = 0; i < 256 && e.hStreamSocket >= 0; ++i) {
        if (CommReadStreamRequest(c) != 1) continue;
        if (u.ulDataLength > u.ulDataBufferSize || u.ulRequestHeaderLength > 18) std::abort();
        if (e.ucState == COMM_STATE_CLOSED || u.stRequestHeader.aucBytes[0] == 30) break;
        // Served and answered.
        ReqResetQueue();
        u.ucInRequest = USER_IDLE;
        u.ucRequestState = REQ_STATE_IDLE;
        e.ucState = COMM_STATE_READY;
    }
}

void ReleaseStream(std::uint32_t c)
{
    WaitSendPoolEmpty();
    CommCloseStream(c);
    USER_ENTRY &u = gpstUserTable[c];
    FreeGrownBuffer(u);
    u.aulStreamCounters[0] = u.aulStreamCounters[1] = 0;
    u.ucRequestState = REQ_STATE_IDLE;
    u.ucInRequest = USER_SLOT_FREE;
    u.usPendingError = 0;
    gpstCommTable[c] = COMM_ENTRY{};
    gpstCommTable[c].hStreamSocket = -1;
}

} // namespace jexfuzz
