// TCP request frames as a worker reads them off a logged-in connection:
// the input is what the client sends (then it closes its side), read
// through the frame reader over a real loopback connection accepted by the
// server's own accept. Each complete request is taken as a worker takes it,
// so pipelined frames, control frames, wrong types and bad lengths all pass
// through the reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_server.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace {

constexpr std::uint32_t kConnections = 2;
constexpr std::uint32_t kBufferSize = 4096;
int ghListener = -1;
sockaddr_in gstAddress{};

bool SetUp()
{
    jexfuzz::InMemoryServer(kConnections, kBufferSize, false);
    ghListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    gstAddress.sin_family = AF_INET;
    gstAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof gstAddress;
    if (ghListener < 0 || ::bind(ghListener, reinterpret_cast<sockaddr *>(&gstAddress), len) != 0 ||
        ::listen(ghListener, 4) != 0 || ::getsockname(ghListener, reinterpret_cast<sockaddr *>(&gstAddress), &len) != 0)
        std::abort();
    return true;
}

void Release(std::uint32_t c)
{
    CommCloseStream(c);
    USER_ENTRY &u = gpstUserTable[c];
    jexfuzz::FreeGrownBuffer(u);
    u.aulStreamCounters[0] = u.aulStreamCounters[1] = 0;
    u.ucRequestState = REQ_STATE_IDLE;
    u.ucInRequest = USER_SLOT_FREE;
    u.usPendingError = 0;
    gpstCommTable[c] = COMM_ENTRY{};
    gpstCommTable[c].hStreamSocket = -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size > 65536) return 0;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr *>(&gstAddress), sizeof gstAddress) != 0) std::abort();
    CommAcceptStream(ghListener, false);
    std::uint32_t c = 0;
    for (std::uint32_t i = 1; i <= kConnections; ++i)
        if (gpstCommTable[i].ucInUse && gpstCommTable[i].hStreamSocket >= 0) c = i;
    if (c == 0) std::abort();
    // Logged in, as after the login frame.
    COMM_ENTRY &e = gpstCommTable[c];
    USER_ENTRY &u = gpstUserTable[c];
    e.lLoginTimeBase = COMM_LOGGED_IN;
    e.ucState = COMM_STATE_READY;
    u.ucRestricted = 1;
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    ::shutdown(client, SHUT_WR);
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
    Release(c);
    ::close(client);
    return 0;
}
