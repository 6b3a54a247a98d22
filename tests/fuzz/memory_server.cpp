/*
 * Sets up a server's shared state inside one process and feeds it input in two ways: as a byte
 * stream over a loopback TCP connection, or as request records handed straight to the request
 * table's handlers. Both rest on InMemoryServer, which fills the global tables once and starts a
 * thread that empties the send pool. The stream path runs ConnectAndSend, ReadStreamRequests and
 * ReleaseStream in that order for an input; the request path calls RequestServer once and
 * RunRequests per input. The global tables outlive an input, so both paths end by closing the
 * connection and restoring its default buffer.
 */
#include "fuzz/memory_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_login.h"
#include "fuzz/scratch_file.h"
#include "platform/byteorder.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_send.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/mgmt.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace jexfuzz {

namespace {

// Storage behind gpstCommTable and the users' default buffers. The tables keep raw pointers into
// both vectors, so they must not be resized once filled. A non-empty gvComm also marks the setup
// as done.
std::vector<COMM_ENTRY> gvComm;
std::vector<std::vector<std::uint8_t>> gvBuffers;

// The send thread makes the pool and is stopped at once: from then on a
// wait for a posted message does not wait. The drain thread takes each
// message as the send thread would (the bookkeeping of CommSendThread)
// and frees its node, so the pool never runs dry.
void StartSendDrain()
{
    std::thread send(CommSendThread);
    // The first node that can be taken shows that the pool exists; it goes back before the send
    // thread is told to stop.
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
                // The sender's bookkeeping is changed under the queue's lock, and the count is
                // tested first so that it cannot drop below zero.
                plat::CsGuard g(gcsSendQueue);
                if (r != 0) gpstUserTable[c].ucReplyPending = REPLY_IDLE;
                if (c < gulUserTableEntries && gpstCommTable[c].ulQueuedSends) --gpstCommTable[c].ulQueuedSends;
            }
            // Cleared while this thread still owns the node: once freed, it may be handed to
            // another sender.
            p->ucInFlight = 0;
            CommFreeSendNode(p);
        }
    }).detach();
}

constexpr std::uint32_t kConnections = 2;
constexpr std::uint32_t kBufferSize = 65536;
const bool gbTrace = std::getenv("JEX_FUZZ_TRACE") != nullptr;

// Stands in for posting a reply: nothing is sent, the connection is marked idle under the queue's
// guard, and 0 tells the caller that the post succeeded.
INTERNAL_ERROR FakePost(std::uint8_t *, std::uint32_t, std::uint32_t ulConnection)
{
    ReqQueueGuard g;
    gpstUserTable[ulConnection].ucInRequest = USER_IDLE;
    return 0;
}
// Does nothing, because RunRequests closes the connection itself when the input is used up.
void FakeRelease(std::uint32_t) {}

// Codes that name no file: their data is fuzzed without the path filter.
bool NamesNoFile(std::uint8_t code)
{
    // A code absent from this list counts as one that may name a file, so a new request code is
    // filtered until it is added here.
    static const std::uint8_t kCodes[] = {3,  9,  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                          28, 29, 31, 32, 34, 35, 37, 38, 40, 41, 42, 47, 62, 67, 68, 69, 70, 71,
                                          76, 78, 81, 82, 83, 84, 86, 88, 90, 91, 92, 94, 95, 102, 103};
    for (std::uint8_t c : kCodes)
        if (c == code) return true;
    return false;
}

// Looks at raw bytes, not at parsed names, so a binary field can match too: a count byte of 47
// equals '/' and gets the request skipped. A single dot passes, so "a.b" is let through and "a..b"
// is not.
bool HoldsPath(const std::uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '/' || p[i] == '\\' || p[i] == ':') return true;
        if (p[i] == '.' && i + 1 < n && p[i + 1] == '.') return true;
    }
    return false;
}

// The dictionary (anonymous logins allowed) with the CDX table as "T": the
// connection logs in to it for each input, so that the requests that open
// tables by name (97, 87 kind 0) reach the dictionary code. Made once, in
// process, and kept with the fixtures.

[[noreturn]] void Fail(const char *pszWhat, std::uint32_t e)
{
    // Only the low 16 bits are printed, which hold the error number: 0x00021389 prints as 5001.
    std::fprintf(stderr, "memory_server: %s failed with %u\n", pszWhat, unsigned(e & 0xFFFF));
    std::abort();
}

std::string MakeDictionary(const std::string &folder, FixtureFiles *pFixtures)
{
    const std::string strDictionary = folder + "/fz.jxy";
    // In-process engine work runs for the connection the thread serves.
    gpstThreadTable[2].ulConnection = 1;
    auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!c || c->Result()) Fail("engine connection", c ? c->Result() : 5001);
    auto *d = VukNewObject<CDICTIONARY>(c, nullptr, strDictionary.c_str(), 0u);
    if (std::uint32_t e = d ? d->Create(false, "", nullptr, nullptr) : 5001) Fail("dictionary creation", e);
    VukDeleteObject(d);
    // The dictionary is opened through a fresh object after the creating one is deleted.
    d = VukNewObject<CDICTIONARY>(c, nullptr, strDictionary.c_str(), 0u);
    if (std::uint32_t e = d ? d->Open() : 5001) Fail("dictionary open", e);
    auto *t = VukNewObject<CTABLE>(c, (folder + "/tcdx.dbf").c_str(), nullptr, std::uint16_t(2), std::uint8_t(1), 0, 1,
                                   VUK_OPEN_EXCLUSIVE);
    // Two checks: ulResult tells whether the object was built properly, and only then is the table
    // opened.
    if (std::uint32_t e = t ? t->ulResult : 5001) Fail("table object", e);
    if (std::uint32_t e = t->OpenOnServer()) Fail("table open", e);
    if (std::uint32_t e = d->AddTable(t, "T", nullptr, 0)) Fail("adding the table", e);
    // Closed and deleted in the reverse order of creation, since the table and the dictionary were
    // built on the connection. The files join the fixtures only after all three objects are gone.
    t->CloseTable();
    VukDeleteObject(t);
    VukDeleteObject(d);
    VukDeleteObject(c);
    for (const char *name : {"fz.jxy", "fz.xv", "fz.xk"}) pFixtures->AddCurrent(name);
    pFixtures->Restore();
    return strDictionary;
}

} // namespace

// Only the first call's arguments count; a later call with another buffer size or login state
// changes nothing. Call it from the thread that will run the requests, because that thread's id is
// stored in worker entry 2.
void InMemoryServer(std::uint32_t ulConnections, std::uint32_t ulBufferSize, bool bLoggedIn)
{
    if (!gvComm.empty())
        return;
    plat::File *f = nullptr;
    std::string path;
    std::uint8_t b = 0;
    ScratchFile(&b, 0, &f, &path);   // error records skipped
    // One more than asked for, because entry 0 exists beside connections 1..ulConnections: 2
    // connections make 3 entries.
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
        // Zero would be a valid descriptor, and the code here takes any value >= 0 as an open
        // stream.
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
    // Comes last because the drain thread uses the user and transport tables, which must be in
    // place before it runs.
    StartSendDrain();
}

// Spins until the drain thread has brought the pending sends of each entry, 0 included, to
// nothing, so it needs the thread started by InMemoryServer.
void WaitSendPoolEmpty()
{
    for (std::uint32_t c = 0; c < gulUserTableEntries; ++c)
        while (CommSendsPending(c)) std::this_thread::yield();
}

void FreeGrownBuffer(USER_ENTRY &u)
{
    // Compared with the default buffer first, since that one belongs to gvBuffers and must not go
    // to MemFree.
    if (u.pucDataBuffer && u.pucDataBuffer != u.pucDefaultBuffer)
        MemFree(u.pucDataBuffer);
    u.pucDataBuffer = u.pucDefaultBuffer;
    u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
}

int StreamListener(sockaddr_in *pstAddress)
{
    // Declared before the listener because the listener's initializer fills it in. The port is
    // left at 0, so the system picks a free one and getsockname reads it back.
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
    // The whole input is sent before the caller starts reading requests, so this limit also bounds
    // what waits in the socket buffers.
    if (size > 65536) return -1;
    sockaddr_in address{};
    const int listener = StreamListener(&address);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) std::abort();
    // A loopback connect can fail now and then after hundreds of thousands
    // of connections (no local port free yet): the input is skipped, as a
    // client that cannot connect sends nothing.
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // A failed connect also returns -1, and is reported only once per process to keep the
        // output short.
        static bool reported = false;
        if (!reported) std::fprintf(stderr, "memory_server: loopback connect failed: %s\n", std::strerror(errno));
        reported = true;
        ::close(client);
        return -1;
    }
    // The blocking connect has returned by now, so the connection is already waiting in the
    // listener's queue.
    CommAcceptStream(listener, false);
    std::uint32_t c = 0;
    // ReleaseStream empties the slot after each input, so the one entry in use with a socket is
    // the connection just accepted. Entry 0 is not searched, which lets 0 mean that none was
    // found.
    for (std::uint32_t i = 1; i < gulUserTableEntries; ++i)
        if (gpstCommTable[i].ucInUse && gpstCommTable[i].hStreamSocket >= 0) c = i;
    if (c == 0) std::abort();
    for (std::size_t sent = 0; sent < size;) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
        // by the server into an error return instead of a SIGPIPE that would end the process.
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
    // The limit counts reads, not requests: a read that completes no request uses up a turn as
    // well.
    for (int i = 0; i < 256 && e.hStreamSocket >= 0; ++i) {
        if (CommReadStreamRequest(c) != 1) continue;
        // What the reader must keep for each complete request: the data fits the current buffer,
        // grown or not, and the header is at most 18 bytes.
        if (u.ulDataLength > u.ulDataBufferSize || u.ulRequestHeaderLength > 18) std::abort();
        if (e.ucState == COMM_STATE_CLOSED || u.stRequestHeader.aucBytes[0] == 30) break;
        // Served and answered.
        ReqResetQueue();
        // No handler runs here, so the states are set back by hand before the next frame is read.
        u.ucInRequest = USER_IDLE;
        u.ucRequestState = REQ_STATE_IDLE;
        e.ucState = COMM_STATE_READY;
    }
}

void ReleaseStream(std::uint32_t c)
{
    // Must come first: the drain thread still counts down ulQueuedSends in the entry that is wiped
    // below. The stream is closed before the wipe too, as the wipe loses its descriptor.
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


// The fixtures must include tcdx.dbf, which MakeDictionary opens from the scratch folder.
std::string RequestServer(const char *pszWhat, std::initializer_list<const char *> fixtures, FixtureFiles *pFixtures)
{
    const std::string folder = ScratchFolder(pszWhat);   // requests write the tables
    for (const char *name : fixtures) pFixtures->AddFixture(name);
    if (::chdir(folder.c_str()) != 0) std::abort();
    pFixtures->Restore();
    InMemoryServer(kConnections, kBufferSize, true);
    gpfnPostReply = FakePost;
    gpfnReleaseUser = FakeRelease;
    // The dictionary's tables must lie inside a data root, as a server's
    // configured data folder is one.
    plat::PathAddDataRoot(folder);
    return MakeDictionary(folder, pFixtures);
}

void RunRequests(const std::string &strDictionary, const std::uint8_t *data, std::size_t size, bool bLoginMustWork)
{
    constexpr std::uint32_t c = 1;
    USER_ENTRY &u = gpstUserTable[c];
    // The anonymous user's dictionary login, on the thread that serves it.
    gpstThreadTable[2].ulConnection = c;
    std::snprintf(u.szConnectPath, sizeof u.szConnectPath, "%s", strDictionary.c_str());
    u.szDictUser[0] = '\0';
    u.ulDictConnection = DD_CONNECTION_PENDING;
    const INTERNAL_ERROR eLogin = DdConnectUser(c);
    if (eLogin && bLoginMustWork) Fail("dictionary login", eLogin);
    // Starting at the end skips the loop, but the closing steps after it still run.
    std::size_t at = eLogin ? size : 0;   // no login, no requests
    for (int n = 0; n < 16 && at + 2 <= size; ++n) {
        const std::uint8_t code = data[at];
        // Folds any byte into 0..REQUEST_HEADER_SIZE; with a size of 18, a byte of 20 gives a
        // header of 1 byte.
        const std::uint32_t hl = data[at + 1] % (REQUEST_HEADER_SIZE + 1);
        at += 2;
        if (at + hl + 2 > size) break;
        const std::uint8_t *h = data + at;
        at += hl;
        std::size_t dl = plat::GetU16(data + at);
        at += 2;
        // A length beyond the input is cut to what is left: 500 with 12 bytes remaining becomes
        // 12.
        dl = std::min(dl, size - at);
        const std::uint8_t *d = data + at;
        at += dl;
        // The length test comes first, so the sub-code is read only when the header reaches it.
        // Skipped requests still count toward the 16.
        if (code == 66 && (hl <= MGMT_RQ_SUBCODE || h[MGMT_RQ_SUBCODE] == MGMT_RESET_COMM_STATS ||
                           h[MGMT_RQ_SUBCODE] == MGMT_DUMP_TABLES || h[MGMT_RQ_SUBCODE] == MGMT_KILL_USER))
            continue;
        if (!NamesNoFile(code) && (HoldsPath(h, hl) || HoldsPath(d, dl))) continue;
        if (u.ulDataBufferSize < dl) continue;
        // The status is returned in this same record, so it is cleared to keep the last request's
        // bytes out of a short header.
        std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
        u.stRequestHeader.aucBytes[0] = code;
        // Starts at byte 1: the header's own first byte is dropped, so it cannot replace the code
        // that the filters above checked.
        if (hl > 1) std::memcpy(u.stRequestHeader.aucBytes + 1, h + 1, hl - 1);
        u.ulRequestHeaderLength = hl ? hl : 1;
        if (dl) std::memcpy(u.pucDataBuffer, d, dl);
        u.ulDataLength = std::uint32_t(dl);
        u.usPendingError = 0;
        u.usAbortFlag = 0;
        u.ucInRequest = USER_IN_REQUEST;
        if (code == 0 || code >= REQ_CODE_COUNT) {
            RddInvalidRequest(c, &u.stRequestHeader);   // as the worker answers codes past the table
        } else {
            const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[code];
            (u.ucRestricted ? cell.pfnRestricted : cell.pfnNormal)(c, &u.stRequestHeader);
        }
        u.ucInRequest = USER_IDLE;
        if (gbTrace)   // JEX_FUZZ_TRACE=1: each request's status, for writing seeds
            std::fprintf(stderr, "request %u: status %u/%u\n", code, plat::GetU32(u.stRequestHeader.aucBytes) >> 16,
                         plat::GetU32(u.stRequestHeader.aucBytes) & 0xFFFF);
        // Done after each request, so the next one starts with the default buffer and its
        // configured size.
        FreeGrownBuffer(u);
        if (code == 30) break;   // the connection is gone
    }
    // Runs for each input, even after a failed login or request 30, so the next input finds
    // connection 1 closed and its request state reset.
    ReqCloseConnection(c);
    MainResetRequestState(c);
    FreeGrownBuffer(u);
}

} // namespace jexfuzz
