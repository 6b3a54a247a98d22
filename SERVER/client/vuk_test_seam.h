// A seam for tests of extension code, in test (Debug) builds only: set
// command 250 loads the shared library named by JEX_TEST_MODULE once and runs
// one of its entries on the worker serving the request, on that client's
// connection, and a few exports let the library reach the engine's bridge
// and request builders before the public families exist. Release builds
// compile all of it out, as they do the file faults.
#pragma once
#ifdef JEX_FILE_FAULTS
#include <cstdint>

#include "client/client_errors.h"

struct SET_REQUEST;

inline constexpr std::uint8_t VUK_SET_TEST_MODULE = 250;
// Room of the entry's out text.
inline constexpr std::uint32_t VUK_TEST_OUT_MAX = 65536;

// Set command 250: data "entry name, NUL, argument text"; reply data: the
// entry's u32 result, then its out text.
std::uint32_t VukSetTestModule(SET_REQUEST &stRequest);

// An engine connection on the served connection.
JEX_EXPORT std::uint32_t JexTestConnect(std::uint32_t *phConnection);
JEX_EXPORT std::uint32_t JexTestDisconnect(std::uint32_t hConnection);
// One request through the connection's frame: the bridge's result, or the
// server's status as it is. *pulReplyData: capacity in, reply length out.
JEX_EXPORT std::uint32_t JexTestRequest(std::uint32_t hConnection, const std::uint8_t *pucHeader,
                                        std::uint16_t usHeaderLength, const std::uint8_t *pucData,
                                        std::uint32_t ulDataLength, std::uint8_t *pucReplyHeader,
                                        std::uint16_t usReplyHeaderLength, std::uint8_t *pucReplyData,
                                        std::uint32_t *pulReplyData);
// Runs a request builder named in a text ("vqGoTo h=5 len=17 rec=3") and
// writes what it sent and received as text lines (result, reqh, reqd, reph,
// repd in hex, then the builder's fields).
JEX_EXPORT std::uint32_t JexTestCallBuilder(std::uint32_t hConnection, const char *pszCall, char *pszOut,
                                            std::uint32_t *pulOutLength);
// Runs a script of table-object operations (one a line or ';'-separated:
// open, use, index, order, ra, cache, top, bottom, goto, skip, walk, dump,
// get, lock, unlock, unlockall, locktable, islocked, locks, locate,
// continue, relate, count, close, drop; see tests/README.md) and writes one
// answer line per operation.
JEX_EXPORT std::uint32_t JexTestTable(std::uint32_t hConnection, const char *pszScript, char *pszOut,
                                      std::uint32_t *pulOutLength);
#endif
