// Shared by the fuzz targets of the request path: the fixed server tables in
// memory, a transport record and a data buffer per connection, the request
// queue's semaphore and a send pool, as a started server has them (no
// worker or receive threads; the send pool is drained without sending).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "fuzz/scratch_file.h"

struct USER_ENTRY;

namespace jexfuzz {

// Allocates everything for connections 1..ulConnections once per process
// (later calls do nothing); aborts when it cannot. Each connection's data
// buffer is its default buffer of ulBufferSize bytes; its transport record
// is a logged-in datagram one when bLoggedIn, else a free one.
//
// Messages posted to the send pool (connect replies, acknowledgements) are
// taken by a thread of this file as the send thread takes them, but sent
// nowhere; a wait for them returns at once, as after the send thread ended.
void InMemoryServer(std::uint32_t ulConnections, std::uint32_t ulBufferSize, bool bLoggedIn);

// Waits until nothing of any connection is left in the send pool.
void WaitSendPoolEmpty();

// Gives a connection its default buffer back, freeing one it grew into.
void FreeGrownBuffer(USER_ENTRY &u);

// ---- TCP over loopback --------------------------------------------------------

// A listening loopback socket (once per process) and its address.
int StreamListener(sockaddr_in *pstAddress);

// The TCP targets' start: the in-memory server (two connections, not
// logged in), a client connected to the listener and accepted by the
// server, the bytes sent and the client's sending side closed. The server's
// connection in *pulConnection; the client's socket is returned (close it
// after ReleaseStream), -1 for an input over 64 KiB (nothing done).
int ConnectAndSend(const std::uint8_t *data, std::size_t size, std::uint32_t *pulConnection);

// Reads request frames off a logged-in connection as a worker does, each
// taken and answered, until the stream ends or 256 reads.
void ReadStreamRequests(std::uint32_t c);

// Closes the server's side and frees the slot for the next input.
void ReleaseStream(std::uint32_t c);

// ---- request runs ---------------------------------------------------------------

// The server the request runs use: the named files of the shared fixture
// folder copied into a scratch folder (a data root) that becomes the
// process's working folder, the in-memory server with replies taken as
// posted, and a dictionary "fz.jxy" (anonymous logins allowed) holding the
// CDX fixture as table "T". The fixtures and the dictionary's files join
// *pFixtures; the dictionary's path is returned. Once per process.
std::string RequestServer(const char *pszWhat, std::initializer_list<const char *> fixtures, FixtureFiles *pFixtures);

// Logs connection 1 in to the dictionary as its anonymous user, runs the
// requests of the input through the request table as a worker does, and
// closes the connection (which closes what the run opened). A login that
// fails aborts when bLoginMustWork, else the requests are left out. Input:
// requests {u8 code, u8 header length (mod 19), header bytes, u16 data
// length, data}, at most 16. Requests that may name a file are run only
// when neither header nor data hold a path separator, a drive colon or
// "..", so every name stays inside the working folder; of the management
// request only the sub-commands that report run (the others act on the
// whole server, and this connection may not use them anyway).
// JEX_FUZZ_TRACE=1 prints each request's status, for writing seeds.
void RunRequests(const std::string &strDictionary, const std::uint8_t *data, std::size_t size, bool bLoginMustWork);

} // namespace jexfuzz
