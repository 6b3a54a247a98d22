// The request table, the runtime's own request handlers and the services that
// handlers share (thread context, closing a connection's server state,
// unshared tests). The registry of shared linked-order lists is in
// shared_files.h.
//
// Handler contract: a handler takes the connection number and a pointer to the
// connection's REQUEST_HEADER; it reads the request header and data where the
// transport left them, writes the u32 status at offset 0 of the header and its
// reply fields after it, sets the connection's reply header length and reply
// data length, and never sends. It returns nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"
#include "client/error_codes.h"
#include "runtime/server_tables.h"
#include "runtime/shared_files.h"

using REQUEST_HANDLER = void (*)(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

struct REQUEST_DISPATCH_ENTRY {
    REQUEST_HANDLER pfnNormal;        // ordinary connections and the in-process bridge
    REQUEST_HANDLER pfnRestricted;    // restricted (TCP) connections
};

inline constexpr std::uint32_t REQ_CODE_FIRST = 1;
inline constexpr std::uint32_t REQ_CODE_LAST = 105;
inline constexpr std::uint32_t REQ_CODE_COUNT = 106;

// Columns a request belongs to (REQUEST_TABLE_ENTRY::ucColumns).
inline constexpr std::uint8_t REQ_NORMAL = 0x01;
inline constexpr std::uint8_t REQ_RESTRICTED = 0x02;
inline constexpr std::uint8_t REQ_BOTH = REQ_NORMAL | REQ_RESTRICTED;

// The one request table: every code, its handler's name, the columns it
// belongs to, and its handlers (RddInvalidRequest until the subsystem is
// built, and in a column the request does not belong to). The dispatch table, the names of
// diagnostics and the tests are all read from it.
struct REQUEST_TABLE_ENTRY {
    std::uint8_t ucCode;
    const char *pszName;
    std::uint8_t ucColumns;
    REQUEST_HANDLER pfnNormal;
    REQUEST_HANDLER pfnRestricted;
};
extern const REQUEST_TABLE_ENTRY gastRequests[REQ_CODE_COUNT];

// The dispatch table the worker calls through: the handler columns of gastRequests.
using REQUEST_DISPATCH_TABLE = std::array<REQUEST_DISPATCH_ENTRY, REQ_CODE_COUNT>;
extern const REQUEST_DISPATCH_TABLE gastRequestTable;

// Name of the handler of a column ("RddInvalidRequest" where the request does
// not belong to it; null past the last code); diagnostics.
const char *ReqHandlerName(std::uint32_t ulCode, bool bRestricted);

// Handlers of the runtime.
void RddEcho(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);            // 62 (and cell 0)
void RddDisconnect(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 30
void RddClearWorkHandle(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 35
void RddGetRecordNum(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);    // 42
void RddGetServerTime(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);   // 84
void RddSetFlushFlag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);    // 86
void RddInvalidRequest(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // every empty cell
// The one error record of a request refused for its code (9040, the code in the text).
void ReqLogInvalidCode(std::uint32_t ulConnection, std::uint8_t ucCode);

// Writes the refusal of RddInvalidRequest with another status (used for the
// "not yet" answers of unbuilt sub-commands): restricted connections get the
// 12-byte reply data {12, (left), status}, others the status and no data.
void ReqAnswerError(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus);

// The calling thread's entry of the thread table (or the watch dog's own
// entry). 0, or ERR_NO_THREAD_CONTEXT logged with *ppstEntry null.
INTERNAL_ERROR ReqGetThreadContext(THREAD_ENTRY **ppstEntry);

// Ends the connection's server state: session cipher, compression streams,
// full-text texts, work areas and statements, SQL and dictionary state,
// handle numbering, temporary tables.
INTERNAL_ERROR ReqCloseConnection(std::uint32_t ulConnection);

// Deletes the connection's temporary tables.
void ReqDeleteTempTables(std::uint32_t ulConnection);

// Before exclusive operations: 0 or ErrInternal(9042 use count, 9043 busy,
// 9044 lock queue not empty), each failed test logged with the file's name and
// the value of the last failed test returned. The table and index owners
// supply the facts; these take them as plain values so the rule lives here.
struct UNSHARED_FACTS {
    std::uint32_t ulUseCount;
    bool bLinkedOrdersPresent;        // a count of 2 is accepted with linked orders
    bool bBusy;                       // marked busy by another operation
    bool bLockQueuesEmpty;            // every lock queue of the file is empty
    const char *pszName;              // file name for the log
};
INTERNAL_ERROR ReqCheckUnshared(const UNSHARED_FACTS &stFacts);

struct INDEX_ENTRY;
struct OPEN_TABLE;
struct WORK_AREA;
// The same tests on an open index file (both of its lock queues) and on an
// open table (its lock queue; a use count of 2 passes with linked orders).
INTERNAL_ERROR ReqCheckIndexUnshared(const INDEX_ENTRY *pstIndex, const WORK_AREA *pstWorkArea);
INTERNAL_ERROR ReqCheckTableUnshared(const OPEN_TABLE *pstTable);
