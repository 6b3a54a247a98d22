// Set command 27: client-API operations that a client asks the server to run
// for it in one request (restructure, copies, integrity check, user
// property). The operations are the exported API itself, called on the
// worker that serves the request, on an engine connection of that client.
#pragma once
#include "table/set_command.h"

inline constexpr std::uint8_t SET_SERVER_CALL = 27;

INTERNAL_ERROR VukSetServerCall(SET_REQUEST &stRequest);
