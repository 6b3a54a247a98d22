/*
 * Builds a server's tables in the process's own memory, once, so that each fuzz input can run
 * against them. InMemoryServer must come first: it gives every connection a fixed buffer and
 * records that buffer's size in the settings. FreeGrownBuffer relies on both to put a connection
 * back as it began.
 */
#include "fuzz/fuzz_server.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace jexfuzz {

namespace {

std::vector<COMM_ENTRY> gvComm;
std::vector<std::vector<std::uint8_t>> gvBuffers;

} // namespace

void InMemoryServer(std::uint32_t ulConnections, std::uint32_t ulBufferSize, bool bLoggedIn)
{
    // The first call decides: later ones change nothing, even with other sizes or another
    // bLoggedIn.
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
    // Connections count from 1, so 2 connections take 3 entries.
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
    // Points into the vector's own storage, so gvComm must not grow after this.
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
}

void FreeGrownBuffer(USER_ENTRY &u)
{
    // The default buffer belongs to gvBuffers and must never reach MemFree.
    if (u.pucDataBuffer && u.pucDataBuffer != u.pucDefaultBuffer)
        MemFree(u.pucDataBuffer);
    u.pucDataBuffer = u.pucDefaultBuffer;
    // A grown size left on the default buffer would let writes run past its end.
    u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
}

} // namespace jexfuzz
