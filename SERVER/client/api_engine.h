// Entries of the client engine that the server's SQL engine calls directly
// (not exported).
#pragma once
#include <cstdint>

// 5001 when the calling thread's engine objects cannot be made, else 0.
std::uint32_t VukCheckThreadObjects();
// Closes for good the connection's cached tables and cursors beyond the
// count when the count is below the thread's count of kept cursors; 5024
// for a handle that is not a connection, else 0.
std::uint32_t VukTrimTableCache(std::uint32_t hConnection, std::uint16_t usCount);
