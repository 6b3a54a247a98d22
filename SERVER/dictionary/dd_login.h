// The server's use of a dictionary on a user's behalf: the user's in-process
// dictionary connection (its handle in USER_ENTRY::ulDictConnection), the
// user's settings put into the engine before each request that uses it, the
// relay of engine errors as class 7400, transactions carried onto the
// in-process connections, and request 89 (dictionary properties).
//
// Everything runs on the worker serving the connection's request (or the
// thread ending the connection); nothing here has state of its own besides
// the connection record's fields.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

class CCONNECTION;
class CDICTIONARY;
struct REQUEST_HEADER;

// ulDictConnection: a dictionary login whose connection is not open yet.
inline constexpr std::uint32_t DD_CONNECTION_PENDING = 0xFFFFFFFFu;

// Statuses of this module (7077, 7078 in class 7000; 7207, 7209 plain).
inline constexpr INTERNAL_ERROR DD_ERR_CANNOT_OPEN = ErrServer(7077);
inline constexpr INTERNAL_ERROR DD_ERR_CANNOT_AUTHENTICATE = ErrServer(7078);
inline constexpr INTERNAL_ERROR DD_ERR_API = 7207;
inline constexpr INTERNAL_ERROR DD_ERR_QUERY_ABORTED = 7209;
inline constexpr std::uint32_t DD_ERR_CLASS_RULES = 7500;

// The engine side of the server's dictionary connect (JexConnect60 with
// mode 0x4000): opens the dictionary on the connection for the named user
// (empty: the anonymous user, never the administrator) without a password.
std::uint32_t VukOpenConnectionDictionary(CCONNECTION *c, const char *pszUser, const char *pszPath);

// The dictionary of an in-process connection handle (NULL when none).
CDICTIONARY *DdDictionaryOf(std::uint32_t hConnection);

INTERNAL_ERROR DdConnectUser(std::uint32_t ulConnection);
INTERNAL_ERROR DdDisconnectUser(std::uint32_t ulConnection);
// Users' dictionary connections opened and not yet closed.
std::uint32_t DdOpenUserConnections();
INTERNAL_ERROR DdApplyUserSettings(std::uint32_t ulConnection);
// Step 1 begins, 2 commits, anything else rolls back.
INTERNAL_ERROR DdTransaction(std::uint32_t hConnection, std::uint32_t ulStep);
INTERNAL_ERROR DdUserTransaction(std::uint32_t ulConnection, std::uint32_t ulStep);
INTERNAL_ERROR DdBeginSqlTransaction(std::uint32_t ulConnection);
// The code becomes (7400 << 16) | code and the engine's error text the
// connection's error text (set command 26 hands it to the client).
void DdRelayApiError(std::uint32_t ulConnection, std::uint32_t *pulCode);
// Logs an engine error with its text: 7207, or 7209 for a query abort.
INTERNAL_ERROR DdLogApiError(std::uint32_t ulConnection, std::uint32_t ulCode, const char *pszWhere);

// Request 89.
void DdQueryDictionaryProperties(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
