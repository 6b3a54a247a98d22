// Request reassembly and connects in the receive thread: a run of
// datagrams for the connections of an in-memory server, each handled as the
// receive thread handles it (checks, sequence and window state, fragment
// placement, buffer growth, connect and disconnect packets). A request that
// completes is taken as a worker would and answered, so the next one in the
// run starts a new request.
//
// Connections 1 and 2 start logged in, 3 is free for a connect to claim.
// Connect replies and acknowledgements go to the in-memory send pool. The
// semaphore files of connects are made in a scratch folder (the folder
// setting), never at the path a client names.
//
// Input: byte 0 picks the fragment size and window size; then datagrams,
// each {u8 control, u16 length, bytes}. Unless control bit 0 is set the
// harness puts in the connection number and a valid checksum (the fuzzer
// would hardly ever find them); bit 1 marks a datagram from the internet
// port, bit 4 picks one of two client addresses.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/login.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace {

constexpr std::uint32_t kConnections = 3;
constexpr std::uint32_t kBufferSize = 4096;

void SetUp()
{
    jexfuzz::InMemoryServer(kConnections, kBufferSize, true);
    // The last connection starts free.
    gpstCommTable[kConnections] = COMM_ENTRY{};
    gpstCommTable[kConnections].hStreamSocket = -1;
    const std::string folder = jexfuzz::ScratchFolder("semaphores");
    std::snprintf(gstConfigParams.acSemaphoreFolder, sizeof gstConfigParams.acSemaphoreFolder, "%s", folder.c_str());
}

void ResetConnection(std::uint32_t c, std::uint16_t usFragment, std::uint16_t usWindow)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    // A slot a connect claimed is released as at a logout: its counts and
    // its semaphore file go.
    if (c == kConnections && e.ucInUse) LoginReleaseUser(c);
    jexfuzz::FreeGrownBuffer(u);
    u.ulDataLength = 0;
    u.ulRemainingLength = 0;
    u.usPendingError = 0;
    u.ucInRequest = c == kConnections ? USER_SLOT_FREE : USER_IDLE;
    u.ucRequestState = 0;
    u.ucDisconnectPending = 0;
    e = COMM_ENTRY{};
    e.hStreamSocket = -1;
    if (c == kConnections) return;
    e.ucInUse = 1;
    e.ucState = COMM_STATE_READY;
    e.ucHeaderForm = 1;
    e.usFragmentSize = usFragment;
    e.usWindowSize = usWindow;
    e.lLoginTimeBase = COMM_LOGGED_IN;
}

// What a worker does with a completed request, as far as the transport sees it.
void TakeRequest(std::uint32_t c)
{
    USER_ENTRY &u = gpstUserTable[c];
    COMM_ENTRY &e = gpstCommTable[c];
    if (u.ulDataLength > u.ulDataBufferSize || u.ulRequestHeaderLength > COMM_MAX_REQUEST_HEADER) std::abort();
    volatile std::uint8_t sink = 0;
    for (std::uint32_t i = 0; i < u.ulDataLength; ++i) sink = sink ^ u.pucDataBuffer[i];
    ReqResetQueue();
    e.ucState = COMM_STATE_REPLIED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (SetUp(), true);
    (void)ready;
    if (size < 1) return 0;
    static const std::uint16_t kFragments[] = {512, 1392, 1, 7, 100, 512, 1000, 1392};
    const std::uint16_t usFragment = kFragments[data[0] & 7];
    const std::uint16_t usWindow = std::uint16_t(((data[0] >> 3) & 15) + 1);
    for (std::uint32_t c = 1; c <= kConnections; ++c) ResetConnection(c, usFragment, usWindow);
    ReqResetQueue();
    RCB rcb{};
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::uint8_t ctl = data[at];
        std::size_t n = plat::GetU16(data + at + 1);
        at += 3;
        n = std::min<std::size_t>({n, size - at, MAX_PACKET_SIZE});
        std::memset(rcb.aucBuffer, 0, sizeof rcb.aucBuffer);
        std::memcpy(rcb.aucBuffer, data + at, n);
        at += n;
        if (n < KW_COMM_HDR_SIZE && !(ctl & 1)) n = KW_COMM_HDR_SIZE;
        std::uint8_t *h = rcb.aucBuffer;
        rcb.fInternet = (ctl & 2) != 0;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = htons((ctl & 16) ? 40001 : 40002);
        std::memcpy(rcb.aucAddress, &from, sizeof from);
        rcb.ulAddressLength = sizeof from;
        if (!(ctl & 1)) {
            plat::PutU16(h + HDR_USER_ID, std::uint16_t(1 + ((ctl >> 2) % kConnections)));
            const bool fLong = CommIsLongForm(h[HDR_TYPE]);
            CommStoreChecksum(h, fLong, h + KW_COMM_HDR_SIZE, n - KW_COMM_HDR_SIZE);
        }
        rcb.ucNumBuffers = n > KW_COMM_HDR_SIZE ? 2 : 1;
        rcb.fragList[0] = {rcb.aucBuffer, std::uint32_t(std::min(n, KW_COMM_HDR_SIZE))};
        rcb.fragList[1] = {rcb.aucBuffer + KW_COMM_HDR_SIZE, std::uint32_t(n > KW_COMM_HDR_SIZE ? n - KW_COMM_HDR_SIZE : 0)};
        CommHandleDatagram(&rcb);
        for (std::uint32_t c = 1; c <= kConnections; ++c)
            if (gpstCommTable[c].ucState == COMM_STATE_QUEUED) TakeRequest(c);
    }
    jexfuzz::WaitSendPoolEmpty();
    for (std::uint32_t c = 1; c <= kConnections; ++c) ResetConnection(c, usFragment, usWindow);
    return 0;
}
