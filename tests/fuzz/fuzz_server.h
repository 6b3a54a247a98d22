// Shared by the fuzz targets of the request path: the fixed server tables in
// memory, a transport record and a data buffer per connection, and the
// request queue's semaphore, as a started server has them (no threads, no
// sockets).
#pragma once
#include <cstdint>

struct USER_ENTRY;

namespace jexfuzz {

// Allocates everything for connections 1..ulConnections once per process
// (later calls do nothing); aborts when it cannot. Each connection's data
// buffer is its default buffer of ulBufferSize bytes; its transport record
// is a logged-in datagram one when bLoggedIn, else a free one.
void InMemoryServer(std::uint32_t ulConnections, std::uint32_t ulBufferSize, bool bLoggedIn);

// Gives a connection its default buffer back, freeing one it grew into.
void FreeGrownBuffer(USER_ENTRY &u);

} // namespace jexfuzz
