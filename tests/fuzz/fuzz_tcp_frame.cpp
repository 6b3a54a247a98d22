// TCP request frames as a worker reads them off a logged-in connection:
// the input is what the client sends (then it closes its side), read
// through the frame reader over a real loopback connection accepted by the
// server's own accept. Each complete request is taken as a worker takes it,
// so pipelined frames, control frames, wrong types and bad lengths all pass
// through the reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/memory_server.h"
#include "runtime/comm_udp.h"
#include "runtime/server_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t c = 0;
    const int client = jexfuzz::ConnectAndSend(data, size, &c);
    if (client < 0) return 0;
    // Logged in, as after the login frame.
    COMM_ENTRY &e = gpstCommTable[c];
    e.lLoginTimeBase = COMM_LOGGED_IN;
    e.ucState = COMM_STATE_READY;
    gpstUserTable[c].ucRestricted = 1;
    jexfuzz::ReadStreamRequests(c);
    jexfuzz::ReleaseStream(c);
    ::close(client);
    return 0;
}
