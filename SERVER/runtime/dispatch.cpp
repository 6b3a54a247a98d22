// The request dispatch table and the runtime's own request handlers.
#include "runtime/dispatch.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/error_codes.h"
#include "dictionary/dd_login.h"
#include "dictionary/dd_server_cache.h"
#include "index/index_requests.h"
#include "index/index_build.h"
#include "index/key_numbers.h"
#include "index/order_marks.h"
#include "expr/exp_requests.h"
#include "expr/wyx_build.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/alloc.h"
#include "runtime/comm_udp.h"
#include "runtime/crypt.h"
#include "runtime/mgmt.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/locks.h"
#include "table/memo_requests.h"
#include "table/move_requests.h"
#include "table/pack.h"
#include "table/table_copy.h"
#include "table/write_back.h"
#include "table/set_command.h"
#include "table/table_requests.h"
#include "table/table_tables.h"
#include "table/transactions.h"
#include "table/work_area.h"
#include "table/record_requests.h"

// ---- the table ------------------------------------------------------------------

// Every request code once: its handler's name (for diagnostics), the columns
// the handler belongs to, and the handlers built so far. kNone (a subsystem
// not built yet, or a column the request does not belong to) answers as
// RddInvalidRequest.
constexpr REQUEST_HANDLER kNone = RddInvalidRequest;
// The position of a row is its request code, so rows must not be reordered or skipped;
// CodesInOrder turns a slip into a compile error. Several codes share one handler, for example 2,
// 58, 72, 75, 85 and 87 all reach RddOpenTable, and only the code byte in the request header tells
// them apart. The columns value serves ReqHandlerName alone and does not affect dispatch: code 80
// claims both columns, yet both of its handlers are kNone, so it is answered as an invalid
// request.
constexpr REQUEST_TABLE_ENTRY gastRequests[REQ_CODE_COUNT] = {
    // code name                          columns         normal handler               restricted handler
    {  0, "RddEcho",                     REQ_NORMAL,     RddEcho,                     kNone}, // never dispatched
    {  1, "RddCreateTable",              REQ_NORMAL,     RddCreateTable,              kNone},
    {  2, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    {  3, "RddCloseTable",               REQ_NORMAL,     RddCloseTable,               kNone},
    {  4, "RddPack",                     REQ_NORMAL,     RddPack,                     kNone},
    {  5, "RddZap",                      REQ_NORMAL,     RddZap,                      kNone},
    {  6, "RddReadDBFHeader",            REQ_NORMAL,     RddReadDBFHeader,            kNone},
    {  7, "RddCreateIndex",              REQ_NORMAL,     RddCreateIndex,              kNone},
    {  8, "RddIndexOpen",                REQ_NORMAL,     RddIndexOpen,                kNone},
    {  9, "RddCloseIndex",               REQ_NORMAL,     RddCloseIndex,               kNone},
    { 10, "RddAddTag",                   REQ_NORMAL,     RddAddTag,                   kNone},
    { 11, "RddDeleteTag",                REQ_NORMAL,     RddDeleteTag,                kNone},
    { 12, "RddInsertKey",                REQ_NORMAL,     RddInsertKey,                kNone},
    { 13, "RddDeleteKey",                REQ_NORMAL,     RddDeleteKey,                kNone},
    { 14, "RddUpdateKey",                REQ_NORMAL,     RddUpdateKey,                kNone},
    { 15, "RddReadIndexHeader",          REQ_NORMAL,     RddReadIndexHeader,          kNone},
    { 16, "RddWriteIndexHeader",         REQ_NORMAL,     RddWriteIndexHeader,         kNone},
    { 17, "RddReadIndexPage",            REQ_NORMAL,     RddReadIndexPage,            kNone},
    { 18, "RddWriteIndexPage",           REQ_NORMAL,     RddWriteIndexPage,           kNone},
    { 19, "RddGoTo",                     REQ_NORMAL,     RddGoTo,                     kNone},
    { 20, "RddWriteRecord",              REQ_NORMAL,     RddWriteRecord,              kNone},
    { 21, "RddGoTop",                    REQ_NORMAL,     RddGoTop,                    kNone},
    { 22, "RddGoBottom",                 REQ_NORMAL,     RddGoBottom,                 kNone},
    { 23, "RddSkipOne",                  REQ_NORMAL,     RddSkipOne,                  kNone},
    { 24, "RddSeek",                     REQ_NORMAL,     RddSeek,                     kNone},
    { 25, "RddGetMemoLength",            REQ_NORMAL,     RddGetMemoLength,            kNone},
    { 26, "RddReadMemo",                 REQ_NORMAL,     RddReadMemo,                 kNone},
    { 27, "RddWriteMemo",                REQ_NORMAL,     RddWriteMemo,                kNone},
    { 28, "RddLock",                     REQ_NORMAL,     RddLock,                     kNone},
    { 29, "RddUnlock",                   REQ_NORMAL,     RddUnlock,                   kNone},
    { 30, "RddDisconnect",               REQ_BOTH,       RddDisconnect,               RddDisconnect},
    { 31, "RddAppend",                   REQ_NORMAL,     RddAppend,                   kNone},
    { 32, "RddUpdate",                   REQ_NORMAL,     RddUpdate,                   kNone},
    { 33, "RddReadTagHeader",            REQ_NORMAL,     RddReadTagHeader,            kNone},
    { 34, "RddScopeEnd",                 REQ_NORMAL,     RddScopeEnd,                 kNone},
    { 35, "RddClearWorkHandle",          REQ_NORMAL,     RddClearWorkHandle,          kNone},
    { 36, "RddRepairOrderLinks",         REQ_NORMAL,     RddRepairOrderLinks,         kNone},
    { 37, "RddFlushIndex",               REQ_NORMAL,     RddFlushIndex,               kNone},
    { 38, "RddSetCommand",               REQ_NORMAL,     RddSetCommand,               kNone},
    { 39, "RddBuildIndex",               REQ_NORMAL,     RddBuildIndex,               kNone},
    { 40, "RddGetLockOwner",             REQ_NORMAL,     RddGetLockOwner,             kNone},
    { 41, "ExpIsExprValid",              REQ_NORMAL,     ExpIsExprValid,              kNone},
    { 42, "RddGetRecordNum",             REQ_NORMAL,     RddGetRecordNum,             kNone},
    { 43, "TpsTransaction",              REQ_NORMAL,     TpsTransaction,         kNone},
    { 44, "TpsLogKey",                   REQ_NORMAL,     TpsLogKey,              kNone},
    { 45, "TpsFailedTransactionCleanup", REQ_NORMAL,     TpsFailedTransactionCleanup, kNone},
    { 46, "RddBinaryKeyComp",            REQ_NORMAL,     RddBinaryKeyComp,            kNone},
    { 47, "RddWriteMemo",                REQ_NORMAL,     RddWriteMemo,                kNone},
    { 48, "RddBuildIndex",               REQ_NORMAL,     RddBuildIndex,               kNone},
    { 49, "TpsFailedTransactionCleanup", REQ_NORMAL,     TpsFailedTransactionCleanup, kNone},
    { 50, "RddKeyNumber",                REQ_NORMAL,     RddKeyNumber,                kNone},
    { 51, "RddGetRelKeyPosition",        REQ_NORMAL,     RddGetRelKeyPosition,        kNone},
    { 52, "RddSetRelKeyPosition",        REQ_NORMAL,     RddSetRelKeyPosition,        kNone},
    { 53, "RddRejectOldEncryption",      REQ_NORMAL,     RddRejectOldEncryption,      kNone},
    { 54, "RddInitBlob",                 REQ_NORMAL,     RddInitBlob,                 kNone},
    { 55, "RddWriteBlob",                REQ_NORMAL,     RddWriteBlob,                kNone},
    { 56, "RddReadBlob",                 REQ_NORMAL,     RddReadBlob,                 kNone},
    { 57, "RddCreateTable",              REQ_NORMAL,     RddCreateTable,              kNone},
    { 58, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    { 59, "RddCreateIndex",              REQ_NORMAL,     RddCreateIndex,              kNone},
    { 60, "RddReadBlob",                 REQ_NORMAL,     RddReadBlob,                 kNone},
    { 61, "RddInitBlob",                 REQ_NORMAL,     RddInitBlob,                 kNone},
    { 62, "RddEcho",                     REQ_NORMAL,     RddEcho,                     kNone},
    { 63, "TpsSetLogTag",                REQ_NORMAL,     TpsSetLogTag,           kNone},
    { 64, "TpsGetKeptLog",               REQ_NORMAL,     TpsGetKeptLog,          kNone},
    { 65, "WyxCommand",                  REQ_NORMAL,     WyxCommand,                  kNone},
    { 66, "MgmtCommand",                 REQ_NORMAL,     MgmtCommand,                 kNone}, // it builds no TCP frame
    { 67, "RddSkip",                     REQ_NORMAL,     RddSkip,                     kNone},
    { 68, "RddGetMemoLength",            REQ_NORMAL,     RddGetMemoLength,            kNone},
    { 69, "RddReadMemo",                 REQ_NORMAL,     RddReadMemo,                 kNone},
    { 70, "RddGoTo",                     REQ_NORMAL,     RddGoTo,                     kNone},
    { 71, "RddUpdate",                   REQ_NORMAL,     RddUpdate,                   kNone},
    { 72, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    { 73, "CopyTableContents",           REQ_NORMAL,     CopyTableContents,           kNone},
    { 74, "RddCreateTable",              REQ_NORMAL,     RddCreateTable,              kNone},
    { 75, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    { 76, "RddAppend",                   REQ_NORMAL,     RddAppend,                   kNone},
    { 77, "RddInitBlob",                 REQ_NORMAL,     RddInitBlob,                 kNone},
    { 78, "RddGetCharTables",            REQ_NORMAL,     RddGetCharTables,            kNone},
    { 79, "RddBuildIndex",               REQ_NORMAL,     RddBuildIndex,               kNone},
    { 80, "SqlStatementRequest",         REQ_BOTH,       kNone,                  kNone},
    { 81, "RddReadRecordCount",          REQ_NORMAL,     RddReadRecordCount,          kNone},
    { 82, "RddGoTop",                    REQ_NORMAL,     RddGoTop,                    kNone},
    { 83, "RddGoBottom",                 REQ_NORMAL,     RddGoBottom,                 kNone},
    { 84, "RddGetServerTime",            REQ_NORMAL,     RddGetServerTime,            kNone},
    { 85, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    { 86, "RddSetFlushFlag",             REQ_NORMAL,     RddSetFlushFlag,             kNone},
    { 87, "RddOpenTable",                REQ_NORMAL,     RddOpenTable,                kNone},
    { 88, "RddReadRecordNumbers",        REQ_NORMAL,     RddReadRecordNumbers,        kNone},
    { 89, "DdQueryDictionaryProperties", REQ_NORMAL,     DdQueryDictionaryProperties, kNone},
    { 90, "RddLockIndexes",              REQ_NORMAL,     RddLockIndexes,              kNone},
    { 91, "RddUpdate",                   REQ_NORMAL,     RddUpdate,                   kNone},
    { 92, "RddUpdate",                   REQ_NORMAL,     RddUpdate,                   kNone},
    { 93, "RddLogin",                    REQ_BOTH,       RddLogin,                    RddLogin},
    { 94, "RddNoOperation",              REQ_NORMAL,     RddNoOperation,              kNone},
    { 95, "RddGetCharTables",            REQ_NORMAL,     RddGetCharTables,            kNone},
    { 96, "RddInitBlob",                 REQ_NORMAL,     RddInitBlob,                 kNone},
    { 97, "RddOpenDatabaseTable",        REQ_NORMAL,     RddOpenDatabaseTable,        kNone},
    { 98, "RddScopedKeyCount",           REQ_NORMAL,     RddScopedKeyCount,           kNone},
    { 99, "SqlTransactionMode",          REQ_RESTRICTED, kNone,                  kNone},
    {100, "SqlCursorOperation",          REQ_RESTRICTED, kNone,                  kNone},
    {101, "RddGetFTSScore",              REQ_NORMAL,     RddGetFTSScore,              kNone},
    {102, "RddGetMemoLength",            REQ_NORMAL,     RddGetMemoLength,            kNone},
    {103, "RddGetRecordCRC",             REQ_NORMAL,     RddGetRecordCRC,             kNone},
    {104, "RddCreateDatabaseTable",      REQ_NORMAL,     RddCreateDatabaseTable,      kNone},
    {105, "RddFilteredKeyCount",         REQ_NORMAL,     RddFilteredKeyCount,         kNone},
};

namespace {

// Copies just the two handler pointers of each row into the table used for dispatch, so that the
// names and column flags stay in gastRequests. A row is therefore edited in one place and both
// tables follow.
constexpr REQUEST_DISPATCH_TABLE MakeDispatchTable()
{
    // The empty braces matter: every slot has a defined value before the loop fills it, which
    // evaluation at compile time requires.
    REQUEST_DISPATCH_TABLE a{};
    for (std::uint32_t c = 0; c < REQ_CODE_COUNT; ++c) {
        const REQUEST_TABLE_ENTRY &r = gastRequests[c];
        a[c].pfnNormal = r.pfnNormal;
        a[c].pfnRestricted = r.pfnRestricted;
    }
    return a;
}

// Guards the direct indexing done by MakeDispatchTable and ReqHandlerName. It also catches a row
// missing at the end: the array would be padded with zeroed entries, whose code 0 does not match
// their index.
constexpr bool CodesInOrder()
{
    for (std::uint32_t c = 0; c < REQ_CODE_COUNT; ++c)
        if (gastRequests[c].ucCode != c)
            return false;
    return true;
}
static_assert(CodesInOrder(), "gastRequests holds each code at its own index");

} // namespace

// Evaluated by the compiler, so the table is complete before any static constructor or thread runs
// and needs no lock.
constexpr REQUEST_DISPATCH_TABLE gastRequestTable = MakeDispatchTable();

// Gives the name to show for a code on a normal or restricted connection. Code 99 belongs to the
// restricted column only, so it yields "SqlTransactionMode" when bRestricted is true and
// "RddInvalidRequest" otherwise. The name follows the columns and not the handler pointer: code 99
// is still named on a restricted connection although its handler there is kNone.
const char *ReqHandlerName(std::uint32_t ulCode, bool bRestricted)
{
    // Codes from REQ_CODE_COUNT up have no row; the caller gets a null pointer and must test for
    // it before printing.
    if (ulCode >= REQ_CODE_COUNT)
        return nullptr;
    const REQUEST_TABLE_ENTRY &r = gastRequests[ulCode];
    return (r.ucColumns & (bRestricted ? REQ_RESTRICTED : REQ_NORMAL)) ? r.pszName : "RddInvalidRequest";
}

// ---- helpers ----------------------------------------------------------------------

namespace {

// Puts the status into the same header buffer that carried the request, so a handler must read
// whatever it needs from the request before calling this. The data length is deliberately left
// alone: each caller decides whether data follows the four header bytes.
void ReplyStatus(USER_ENTRY &u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, ulStatus);
    u.usReplyHeaderLength = 4;
}

} // namespace

// The common error reply, shaped by the kind of connection. A normal one gets a four-byte header
// with the status and no data; a restricted one gets a twelve-byte frame in its data buffer as
// well. An unknown connection is ignored, since there is no entry to hold a reply.
void ReqAnswerError(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    if (u->ucRestricted) {
        // A restricted connection receives its reply as a whole frame in the
        // data buffer: {u32 length 12, u32 frame type (set by the worker), u32 status}.
        if (u->pucDataBuffer && u->ulDataBufferSize >= 12) {
            // Only bytes 0 to 3 and 8 to 11 are written here; bytes 4 to 7 keep their old content
            // until the worker fills in the frame type.
            plat::PutU32(u->pucDataBuffer, 12);
            plat::PutU32(u->pucDataBuffer + 8, ulStatus);
            u->ulDataLength = 12;
        } else {
            // Without room for the whole frame nothing is sent as data, rather than a partial
            // frame whose length field would be untrue.
            u->ulDataLength = 0;
        }
        // The header status is set for restricted connections too, so it is available even when
        // the frame did not fit.
        ReplyStatus(*u, pstHeader, ulStatus);
        return;
    }
    ReplyStatus(*u, pstHeader, ulStatus);
    u->ulDataLength = 0;
}

// ---- handlers of the runtime -------------------------------------------------------

void RddEcho(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    // Leaving ulDataLength untouched is what makes the echo work: the length of the request data
    // becomes the length of the reply data, in the same buffer.
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    // The request data stays where it arrived and goes back unchanged.
    ReplyStatus(*u, pstHeader, 0);
}

void ReqLogInvalidCode(std::uint32_t ulConnection, std::uint8_t ucCode)
{
    // One record per refused request, the code in its text.
    char acText[24];
    // The longest text is "request code 255", 16 characters and a terminator, which fits the 24
    // bytes. The cast matches the argument to %u, as a uint8_t would otherwise be promoted to int.
    std::snprintf(acText, sizeof acText, "request code %u", unsigned(ucCode));
    LOG_ERROR(ERR_BAD_REQUEST_CODE, ulConnection, acText);
}

// The handler behind every kNone in the request table. It leaves the connection open and only
// refuses the one request.
void RddInvalidRequest(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    // The code is read before the answer is built, because the answer is written into the same
    // header.
    ReqLogInvalidCode(ulConnection, pstHeader->aucBytes[RQH_CODE]);
    ReqAnswerError(ulConnection, pstHeader, ERR_BAD_REQUEST_CODE);
}

// Ends the session in a fixed order: roll back an open transaction, close everything the
// connection holds, then answer. The user entry itself outlives the close, which is why the reply
// can still be written through u afterwards.
void RddDisconnect(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    // The rollback comes first, while the connection's work areas are still open. The hook is a
    // pointer that may be null, in which case the step is skipped. A failed rollback is logged and
    // does not stop the close, or the connection would keep its tables.
    if (u->ucInTransaction == 1 && gpfnTpsRollback) {
        if (INTERNAL_ERROR e = gpfnTpsRollback(ulConnection, 1))
            LOG_ERROR(e, ulConnection, "rollback at disconnect");
    }
    INTERNAL_ERROR e = ReqCloseConnection(ulConnection);
    if (e)
        LOG_ERROR(e, ulConnection, "close at disconnect");
    // The client sees the result of the close only; a rollback error appears in the log but not in
    // this status.
    ReplyStatus(*u, pstHeader, e);
    u->ulDataLength = 0;
}

void RddClearWorkHandle(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    // The work handle belongs to the calling worker thread and not to the connection, so it is
    // reached through the thread's own entry.
    THREAD_ENTRY *pstThread = nullptr;
    INTERNAL_ERROR e = ReqGetThreadContext(&pstThread);
    if (!e)
        pstThread->usHandle = 0;
    ReplyStatus(*u, pstHeader, e);
    // The reply carries this many zero bytes whatever the status is. If the buffer cannot hold
    // them, the reply has no data at all.
    constexpr std::uint32_t kZeroBytes = 11;
    if (u->pucDataBuffer && u->ulDataBufferSize >= kZeroBytes) {
        std::memset(u->pucDataBuffer, 0, kZeroBytes);
        u->ulDataLength = kZeroBytes;
    } else {
        u->ulDataLength = 0;
    }
}

// Returns the current record number of an open handle from the work area table, without reading
// the file. The reply header is eight bytes, the status and then the record number, and the number
// is 0 whenever the status reports an error.
void RddGetRecordNum(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    std::uint8_t *h = pstHeader->aucBytes;
    // Taken out before the reply is written, since request and reply share this header.
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    INTERNAL_ERROR e = 0;
    std::uint32_t ulRecord = 0;
    // Handle 0 is not a usable handle, and a valid one lies below the capacity of the array. With
    // a capacity of 512 the accepted range is 1 to 511. The null test covers a connection whose
    // array could not be allocated again in ReqCloseConnection.
    if (usHandle < 1 || usHandle >= u->usHandleCapacity || !u->pulHandleArray) {
        e = ERR_BAD_WORK_AREA;
        LOG_ERROR(e, ulConnection, nullptr);
    } else {
        std::uint32_t ulWorkArea = 0;
        e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea);   // logs its own failure
        if (!e)
            ulRecord = gpstWorkAreaTable[ulWorkArea].ulRecordNum;
    }
    plat::PutU32(h + RPH_STATUS, e);
    plat::PutU32(h + 4, ulRecord);
    u->usReplyHeaderLength = 8;
    u->ulDataLength = 0;
}

// Answers with the server's local time in a 17-byte header: status at 0, milliseconds since
// midnight at 4, eight date characters at 8 and a zero byte at 16.
void RddGetServerTime(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    plat::SystemTime t{};
    plat::GetLocalTime(&t);
    std::uint8_t *h = pstHeader->aucBytes;
    // The value has whole-second precision even though its unit is milliseconds. 13:05:09 gives
    // (13 * 60 + 5) * 60 + 9 = 47109 seconds, sent as 47109000. A full day is 86400000, well
    // within 32 bits.
    const std::uint32_t ulMs = ((static_cast<std::uint32_t>(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000;
    plat::PutU32(h + RPH_STATUS, 0);
    plat::PutU32(h + 4, ulMs);
    // Room for eight characters and a terminator. Only the eight are copied to the header, whose
    // own terminator is written separately at byte 16.
    char acDate[9];
    plat::FormatDate8(t, acDate);
    std::memcpy(h + 8, acDate, 8);
    h[16] = 0;
    u->usReplyHeaderLength = 17;
    u->ulDataLength = 0;
}

void RddSetFlushFlag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    ReplyStatus(*u, pstHeader, 0);
    u->ulDataLength = 0;
}

// ---- shared services ----------------------------------------------------------------

namespace {

// The calling thread's id and the entry last found for it: every request
// asks, and the id is a system call. The entry is taken again only while it
// is still in the current table and still names this thread.
thread_local std::uint32_t tulThreadId = 0;
// Both variables are per thread, so they need no lock. The pointer is a hint only and must pass
// CachedEntryValid before each use.
thread_local THREAD_ENTRY *tpstThreadEntry = nullptr;

// Decides whether a remembered entry may be used again. The address is compared first and the
// entry is read only when it lies inside live storage; if the thread table was replaced, the old
// pointer may refer to freed memory.
bool CachedEntryValid(const THREAD_ENTRY *p, std::uint32_t ulSelf)
{
    if (p == nullptr) return false;
    const bool fKnown = p == &gstWatchDogThreadEntry ||
                        (gpstThreadTable && p >= gpstThreadTable && p < gpstThreadTable + gulThreadTableEntries);
    // The id is compared as well because a slot in the table can be given to another thread while
    // its address stays the same.
    return fKnown && p->ulThreadId == ulSelf;
}

} // namespace

// Finds the calling thread's entry, trying the remembered one, then the thread table, then the
// separate watch-dog entry. On success the entry is remembered for the next call. On failure the
// output is null and the error is already logged, so a caller must test the result before using
// the pointer.
INTERNAL_ERROR ReqGetThreadContext(THREAD_ENTRY **ppstEntry)
{
    *ppstEntry = nullptr;
    // Zero means that this thread has not asked for its id yet.
    if (tulThreadId == 0) tulThreadId = MainCurrentThreadId();
    const std::uint32_t ulSelf = tulThreadId;
    if (CachedEntryValid(tpstThreadEntry, ulSelf)) {
        *ppstEntry = tpstThreadEntry;
        return 0;
    }
    if (gpstThreadTable) {
        for (std::uint32_t i = 0; i < gulThreadTableEntries; ++i) {
            if (gpstThreadTable[i].ulThreadId == ulSelf) {
                *ppstEntry = tpstThreadEntry = &gpstThreadTable[i];
                return 0;
            }
        }
    }
    // An id of 0 marks a watch-dog entry that is not in use, so it must not be matched.
    if (gstWatchDogThreadEntry.ulThreadId != 0 && gstWatchDogThreadEntry.ulThreadId == ulSelf) {
        *ppstEntry = tpstThreadEntry = &gstWatchDogThreadEntry;
        return 0;
    }
    LOG_ERROR(ERR_NO_THREAD_CONTEXT, 0, nullptr);
    return ERR_NO_THREAD_CONTEXT;
}

namespace {

// Closes the work area of one handle and clears the handle. Work areas are
// claimed and released under gcsOpenFiles.
INTERNAL_ERROR CloseHandleWorkArea(std::uint32_t ulConnection, USER_ENTRY &u, std::uint32_t ulHandle)
{
    // A handle slot holds an index into the work area table, and 0 means the handle is free.
    // Callers skip zero slots before coming here.
    const std::uint32_t ulWorkArea = u.pulHandleArray[ulHandle];
    INTERNAL_ERROR e = 0;
    {
        // One hold of the lock covers the range check and the release, so the table cannot change
        // between them for code that takes the same lock.
        plat::CsGuard g(gcsOpenFiles);
        if (ulWorkArea >= gulWorkAreaTableSize || !gpstWorkAreaTable) {
            e = ERR_WORK_AREA_TABLE;
            LOG_ERROR(e, ulConnection, nullptr);
        } else {
            // The work area is closed before it is marked free, so that its slot is not offered
            // for a new claim while it still has open state.
            TblCloseWorkArea(ulWorkArea);
            gpstWorkAreaTable[ulWorkArea].ucInUse = 0;
        }
    }
    // The slot is cleared even when its index was out of range; otherwise the second pass of
    // ReqCloseConnection would meet the same bad value again.
    u.pulHandleArray[ulHandle] = 0;
    return e;
}

} // namespace

// Releases what a connection holds and puts its user entry back to the starting state for reuse. A
// failing step does not stop the later ones; the last error seen is returned. Only an unknown
// connection, or a failed allocation of the new handle array, returns early.
INTERNAL_ERROR ReqCloseConnection(std::uint32_t ulConnection)
{
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu)
        return ERR_BAD_USER_ID;
    USER_ENTRY &u = *pu;
    INTERNAL_ERROR eResult = 0;

    // The cast gives delete the real type, which it needs to release the state properly. Clearing
    // the pointer makes a repeated close harmless.
    if (COMM_ENTRY *ce = gpstCommTable ? &gpstCommTable[ulConnection] : nullptr) {
        delete static_cast<RC4_STATE *>(ce->pvCipherState);
        ce->pvCipherState = nullptr;
    }
    if (u.ucCompressionOn) {
        // The compression streams belong to the compression layer, which
        // frees them; a connection only ever holds them while it is on.
        u.ucCompressionOn = 0;
    }
    // The loop variable is a reference to the slot, so setting it to null changes the user entry
    // and not a copy.
    for (char *&psz : u.apszFtsTexts) {
        MemFree(psz);
        psz = nullptr;
    }
    // The user's dictionary connection closes before the work areas: its
    // own tables are among them and close with it.
    if (INTERNAL_ERROR e = DdDisconnectUser(ulConnection))
        eResult = e;
    LoginEndDictionaryUse(ulConnection);

    // First pass: ordinary work areas while handles remain counted open.
    if (u.pulHandleArray) {
        // Slot 0 is never a handle, so the scan starts at 1. It ends early once the count is down
        // to 1, which saves walking the rest of a large array. Slots still filled after that are
        // left to the second pass.
        for (std::uint32_t h = 1; h < u.usHandleCapacity && u.usHandleCount > 1; ++h) {
            if (u.pulHandleArray[h] == 0)
                continue;
            if (INTERNAL_ERROR e = CloseHandleWorkArea(ulConnection, u, h))
                eResult = e;
            // While ucHandleFlag is set, handles below 256 are covered by a block of 255 already
            // included in the count, so closing one does not lower it. With a count of 257,
            // closing handle 3 leaves 257 and closing handle 300 makes it 256. The block is taken
            // off in one step after the loop.
            if (!(u.ucHandleFlag && h < 256))
                --u.usHandleCount;
        }
    }

    // SQL state is released by its layer; it is never set while that layer
    // is absent. The dictionary connection went first (below).
    u.pvSqlState = nullptr;
    u.ulDictConnection = 0;

    // Removes the block of 255 described above. A count of 256 becomes 1, while 254 becomes 0; a
    // plain subtraction would wrap to 65535 in the 16-bit field.
    if (u.ucHandleFlag)
        u.usHandleCount = static_cast<std::uint16_t>(u.usHandleCount >= 255 ? u.usHandleCount - 255 : 0);

    // Second pass: anything still open means the tables disagree.
    if (u.pulHandleArray) {
        // This pass ignores the count and looks at every slot, so no work area stays attached to
        // the entry whatever the count says.
        for (std::uint32_t h = 1; h < u.usHandleCapacity; ++h) {
            if (u.pulHandleArray[h] == 0)
                continue;
            // The mismatch is only logged. The returned status changes just when closing that work
            // area fails too.
            LOG_ERROR(ERR_TABLES_OUT_OF_STEP, ulConnection, nullptr);
            if (INTERNAL_ERROR e = CloseHandleWorkArea(ulConnection, u, h))
                eResult = e;
            // The test keeps the unsigned count from wrapping below zero.
            if (u.usHandleCount > 0)
                --u.usHandleCount;
        }
    }

    u.ucHandleFlag = 1;
    u.usHandleCount = USER_HANDLE_COUNT_START;
    u.usNextHandle = USER_NEXT_HANDLE_START;
    // An array that grew large is halved at each close, so memory is given back gradually: 2048
    // slots become 1024, provided that is not below the starting capacity. Arrays of up to 768
    // slots are kept, and both passes have already zeroed their used slots.
    if (u.usHandleCapacity > 768) {
        // Nothing has to be copied, since every slot is zero by now and calloc returns an array of
        // free handles.
        std::free(u.pulHandleArray);
        std::uint16_t usNew = static_cast<std::uint16_t>(u.usHandleCapacity / 2);
        if (usNew < USER_HANDLE_CAPACITY_START)
            usNew = USER_HANDLE_CAPACITY_START;
        u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(usNew, sizeof(std::uint32_t)));
        // With a null array and a capacity of 0, the range check in RddGetRecordNum rejects every
        // handle. The temporary tables are deleted here as well because this return bypasses the
        // normal end. ERR_NO_MEMORY replaces any earlier error.
        if (!u.pulHandleArray) {
            LOG_ERROR(ERR_NO_MEMORY, ulConnection, "handle array");
            u.usHandleCapacity = 0;
            ReqDeleteTempTables(ulConnection);
            return ERR_NO_MEMORY;
        }
        u.usHandleCapacity = usNew;
    }

    // Comes after both passes, so the connection no longer holds its temporary tables open through
    // its handles when their files are deleted.
    ReqDeleteTempTables(ulConnection);
    return eResult;
}

// Empties the connection's list of temporary tables, deleting each file and freeing each node.
// Calling it again finds an empty list and does nothing.
void ReqDeleteTempTables(std::uint32_t ulConnection)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u)
        return;
    while (TEMP_TABLE_NODE *pNode = u->pstTempTables) {
        // The node is unlinked before it is freed, so the list head never points at released
        // memory.
        u->pstTempTables = pNode->pstNext;
        // Forces an end to the stored path, so the string functions below cannot run past the
        // array.
        pNode->szTablePath[USER_PATH_SIZE - 1] = '\0';
        // Companion files of the node go with the table layer's file list
        // once it keeps one; the table file itself is deleted here.
        char acPath[TBL_MAX_PATH + 1] = {};
        // The buffer is one byte longer than the copy limit and starts as zeros, so the copy is
        // terminated even when strncpy fills the whole limit.
        std::strncpy(acPath, pNode->szTablePath, TBL_MAX_PATH);
        // An empty path, or one that cannot be resolved, deletes no file. The result of the
        // deletion is not checked, and the node is freed in every case, so the loop always moves
        // on.
        if (acPath[0] && TblResolvePath(acPath) == 0)
            plat::DeleteFile(acPath);
        MemFree(pNode);
    }
}

// Applies one set of exclusivity rules to facts gathered from either an index or a table. All
// three conditions are tested and each failure is logged, but only the last is returned: with a
// use count of 3 and a busy file, both are logged and the result is ERR_FILE_BUSY.
INTERNAL_ERROR ReqCheckUnshared(const UNSHARED_FACTS &stFacts)
{
    INTERNAL_ERROR e = 0;
    // One use is the caller's own. A second is accepted only when linked orders are present; a
    // count of 0, or of 3 and more, is refused regardless.
    if (stFacts.ulUseCount != 1 && !(stFacts.ulUseCount == 2 && stFacts.bLinkedOrdersPresent)) {
        e = ERR_NOT_EXCLUSIVE;
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    if (stFacts.bBusy) {
        e = ERR_FILE_BUSY;
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    if (!stFacts.bLockQueuesEmpty) {
        e = ERR_LOCKS_PRESENT;
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    return e;
}

// Collects the facts for an index. Linked orders are reported as absent, so a use count of exactly
// 1 is required. A null index is refused as not exclusive, without a log record.
INTERNAL_ERROR ReqCheckIndexUnshared(const INDEX_ENTRY *pstIndex, const WORK_AREA *pstWorkArea)
{
    (void)pstWorkArea;
    if (!pstIndex)
        return ERR_NOT_EXCLUSIVE;
    UNSHARED_FACTS f{};
    f.ulUseCount = pstIndex->ulUseCount;
    f.bLinkedOrdersPresent = false;
    f.bBusy = pstIndex->ucBusy != 0;
    // The helper reports a busy queue while the field states an empty one, hence the negation.
    f.bLockQueuesEmpty = !LockIndexQueueBusy(pstIndex->stLockQueue);
    f.pszName = pstIndex->szFileName;
    return ReqCheckUnshared(f);
}

// Collects the facts for a table. Unlike an index, a table with linked orders may have a use count
// of 2. It has no busy state to report here, so ERR_FILE_BUSY cannot result.
INTERNAL_ERROR ReqCheckTableUnshared(const OPEN_TABLE *pstTable)
{
    if (!pstTable)
        return ERR_NOT_EXCLUSIVE;
    UNSHARED_FACTS f{};
    f.ulUseCount = pstTable->usUseCount;
    f.bLinkedOrdersPresent = pstTable->ulLinkedOrderCount != 0;
    f.bBusy = false;
    // A queue head of 0 means that no lock is queued on the table.
    f.bLockQueuesEmpty = pstTable->ulLockQueueHead == 0;
    f.pszName = pstTable->acTableName;
    return ReqCheckUnshared(f);
}
