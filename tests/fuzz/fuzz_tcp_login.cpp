// A TCP client's first frame as the server takes it: the login frame is
// read by CommStreamLogin off a real loopback connection accepted by the
// server's own accept (in pieces as they arrive), its record unscrambled,
// checked and stored; a login that succeeds is answered through the send
// pool, and the frames after it are read as a worker reads requests.
//
// Input: what the client sends (then it closes its side). The login's path
// is only looked at (the folder must exist), never written to.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/memory_server.h"
#include "runtime/comm_tcp.h"
#include "runtime/comm_udp.h"
#include "runtime/server_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t c = 0;
    const int client = jexfuzz::ConnectAndSend(data, size, &c);
    if (client < 0) return 0;
    COMM_ENTRY &e = gpstCommTable[c];
    // Called as the receive thread calls it whenever the socket is
    // readable, until the login is taken or the connection is let go.
    for (int i = 0; i < 64 && e.ucInUse && e.hStreamSocket >= 0 && !e.ucRequestSeen; ++i)
        CommStreamLogin(c);
    if (e.ucInUse && e.hStreamSocket >= 0 && e.lLoginTimeBase == COMM_LOGGED_IN)
        jexfuzz::ReadStreamRequests(c);
    jexfuzz::ReleaseStream(c);
    ::close(client);
    return 0;
}
