// The request dispatch table and the runtime's own request handlers.
#include "runtime/dispatch.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "expr/exp_requests.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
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

namespace {

// Names of the handlers of every cell, normal column, as the protocol assigns
// them. Cells whose subsystem is not built yet hold RddInvalidRequest in
// gastRequestTable and keep their name here.
constexpr const char *kNormalNames[REQ_CODE_COUNT] = {
    "RddEcho",                  // 0
    "RddCreateTable",           // 1
    "RddOpenTable",             // 2
    "RddCloseTable",            // 3
    "RddPack",                  // 4
    "RddZap",                   // 5
    "RddReadDBFHeader",         // 6
    "RddCreateIndex",           // 7
    "RddIndexOpen",             // 8
    "RddCloseIndex",            // 9
    "RddAddTag",                // 10
    "RddDeleteTag",             // 11
    "RddInsertKey",             // 12
    "RddDeleteKey",             // 13
    "RddUpdateKey",             // 14
    "RddReadIndexHeader",       // 15
    "RddWriteIndexHeader",      // 16
    "RddReadIndexPage",         // 17
    "RddWriteIndexPage",        // 18
    "RddGoTo",                  // 19
    "RddWriteRecord",           // 20
    "RddGoTop",                 // 21
    "RddGoBottom",              // 22
    "RddSkipOne",               // 23
    "RddSeek",                  // 24
    "RddGetMemoLength",         // 25
    "RddReadMemo",              // 26
    "RddWriteMemo",             // 27
    "RddLock",                  // 28
    "RddUnlock",                // 29
    "RddDisconnect",            // 30
    "RddAppend",                // 31
    "RddUpdate",                // 32
    "RddReadTagHeader",         // 33
    "RddScopeEnd",              // 34
    "RddClearWorkHandle",       // 35
    "RddRepairOrderLinks",      // 36
    "RddFlushIndex",            // 37
    "RddSetCommand",            // 38
    "RddBuildIndex",            // 39
    "RddGetLockOwner",          // 40
    "ExpIsExprValid",           // 41
    "RddGetRecordNum",          // 42
    "TpsTransaction",           // 43
    "TpsLogKey",                // 44
    "TpsFailedTransactionCleanup", // 45
    "RddBinaryKeyComp",         // 46
    "RddWriteMemo",             // 47
    "RddBuildIndex",            // 48
    "TpsFailedTransactionCleanup", // 49
    "RddKeyNumber",             // 50
    "RddGetRelKeyPosition",     // 51
    "RddSetRelKeyPosition",     // 52
    "RddRejectOldEncryption",   // 53
    "RddInitBlob",              // 54
    "RddWriteBlob",             // 55
    "RddReadBlob",              // 56
    "RddCreateTable",           // 57
    "RddOpenTable",             // 58
    "RddCreateIndex",           // 59
    "RddReadBlob",              // 60
    "RddInitBlob",              // 61
    "RddEcho",                  // 62
    "TpsSetLogTag",             // 63
    "TpsGetKeptLog",            // 64
    "WyxCommand",               // 65
    "MgmtCommand",              // 66
    "RddSkip",                  // 67
    "RddGetMemoLength",         // 68
    "RddReadMemo",              // 69
    "RddGoTo",                  // 70
    "RddUpdate",                // 71
    "RddOpenTable",             // 72
    "CopyTableContents",        // 73
    "RddCreateTable",           // 74
    "RddOpenTable",             // 75
    "RddAppend",                // 76
    "RddInitBlob",              // 77
    "RddGetCharTables",         // 78
    "RddBuildIndex",            // 79
    "SqlStatementRequest",      // 80
    "RddReadRecordCount",       // 81
    "RddGoTop",                 // 82
    "RddGoBottom",              // 83
    "RddGetServerTime",         // 84
    "RddOpenTable",             // 85
    "RddSetFlushFlag",          // 86
    "RddOpenTable",             // 87
    "RddReadRecordNumbers",     // 88
    "DdQueryDictionaryProperties", // 89
    "RddLockIndexes",           // 90
    "RddUpdate",                // 91
    "RddUpdate",                // 92
    "RddLogin",                 // 93
    "RddNoOperation",           // 94
    "RddGetCharTables",         // 95
    "RddInitBlob",              // 96
    "RddOpenDatabaseTable",     // 97
    "RddScopedKeyCount",        // 98
    "RddInvalidRequest",        // 99 (restricted column only)
    "RddInvalidRequest",        // 100 (restricted column only)
    "RddGetFTSScore",           // 101
    "RddGetMemoLength",         // 102
    "RddGetRecordCRC",          // 103
    "RddCreateDatabaseTable",   // 104
    "RddFilteredKeyCount",      // 105
};

const char *RestrictedName(std::uint32_t ulCode)
{
    switch (ulCode) {
    case 30: return "RddDisconnect";
    case 93: return "RddLogin";
    case 80: return "SqlStatementRequest";
    case 99: return "SqlTransactionMode";
    case 100: return "SqlCursorOperation";
    default: return "RddInvalidRequest";
    }
}

constexpr REQUEST_DISPATCH_ENTRY Cell(REQUEST_HANDLER pfnNormal)
{
    return REQUEST_DISPATCH_ENTRY{pfnNormal, RddInvalidRequest};
}
constexpr REQUEST_DISPATCH_ENTRY Both(REQUEST_HANDLER pfn)
{
    return REQUEST_DISPATCH_ENTRY{pfn, pfn};
}
constexpr REQUEST_DISPATCH_ENTRY kInvalid = Cell(RddInvalidRequest);

} // namespace

// Cells of subsystems that are not built yet answer as RddInvalidRequest;
// each is filled with its handler when the subsystem arrives.
const REQUEST_DISPATCH_TABLE gastRequestTable = {
    Cell(RddEcho),            // 0: never dispatched
    Cell(RddCreateTable), Cell(RddOpenTable), Cell(RddCloseTable), Cell(RddPack), Cell(RddZap), // 1-5
    Cell(RddReadDBFHeader),   // 6
    kInvalid, kInvalid, kInvalid, // 7-9
    kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, // 10-18
    Cell(RddGoTo),            // 19
    Cell(RddWriteRecord),     // 20
    Cell(RddGoTop),           // 21
    Cell(RddGoBottom),        // 22
    Cell(RddSkipOne),         // 23
    Cell(RddSeek),            // 24
    Cell(RddGetMemoLength), Cell(RddReadMemo), Cell(RddWriteMemo), // 25-27
    Cell(RddLock),            // 28
    Cell(RddUnlock),          // 29
    Both(RddDisconnect),      // 30
    Cell(RddAppend),          // 31
    Cell(RddUpdate),          // 32
    kInvalid,                 // 33
    Cell(RddScopeEnd),        // 34
    Cell(RddClearWorkHandle), // 35
    kInvalid, kInvalid,       // 36-37
    Cell(RddSetCommand),      // 38
    kInvalid,                 // 39
    Cell(RddGetLockOwner),    // 40
    Cell(ExpIsExprValid),     // 41
    Cell(RddGetRecordNum),    // 42
    kInvalid, kInvalid,       // 43-44
    Cell(TpsFailedTransactionCleanup), // 45
    kInvalid,                 // 46
    Cell(RddWriteMemo),       // 47
    kInvalid,                 // 48
    Cell(TpsFailedTransactionCleanup), // 49
    kInvalid, kInvalid, kInvalid, // 50-52
    Cell(RddRejectOldEncryption), // 53
    Cell(RddInitBlob), Cell(RddWriteBlob), Cell(RddReadBlob), // 54-56
    Cell(RddCreateTable),     // 57
    Cell(RddOpenTable),       // 58
    kInvalid,                 // 59
    Cell(RddReadBlob), Cell(RddInitBlob), // 60-61
    Cell(RddEcho),            // 62
    kInvalid, kInvalid, kInvalid, // 63-65
    Cell(MgmtCommand),        // 66: normal column only (it builds no TCP frame)
    Cell(RddSkip),            // 67
    Cell(RddGetMemoLength), Cell(RddReadMemo), // 68-69
    Cell(RddGoTo),            // 70
    Cell(RddUpdate),          // 71
    Cell(RddOpenTable),       // 72
    Cell(CopyTableContents),  // 73
    Cell(RddCreateTable),     // 74
    Cell(RddOpenTable),       // 75
    Cell(RddAppend),          // 76
    Cell(RddInitBlob),        // 77
    Cell(RddGetCharTables),   // 78
    kInvalid,                 // 79
    kInvalid,                 // 80: SqlStatementRequest, both columns
    Cell(RddReadRecordCount), // 81
    Cell(RddGoTop),           // 82
    Cell(RddGoBottom),        // 83
    Cell(RddGetServerTime),   // 84
    Cell(RddOpenTable),       // 85
    Cell(RddSetFlushFlag),    // 86
    Cell(RddOpenTable),       // 87
    Cell(RddReadRecordNumbers), // 88
    kInvalid, kInvalid,       // 89-90
    Cell(RddUpdate),          // 91
    Cell(RddUpdate),          // 92
    kInvalid,                 // 93: RddLogin, both columns
    Cell(RddNoOperation),     // 94
    Cell(RddGetCharTables),   // 95
    Cell(RddInitBlob),        // 96
    Cell(RddOpenDatabaseTable), // 97
    kInvalid,                 // 98
    kInvalid,                 // 99: SqlTransactionMode, restricted column only
    kInvalid,                 // 100: SqlCursorOperation, restricted column only
    Cell(RddGetFTSScore),     // 101
    Cell(RddGetMemoLength),   // 102
    Cell(RddGetRecordCRC),    // 103
    Cell(RddCreateDatabaseTable), // 104
    kInvalid,                 // 105
};
static_assert(sizeof(gastRequestTable) / sizeof(gastRequestTable[0]) == REQ_CODE_COUNT);

const char *ReqHandlerName(std::uint32_t ulCode, bool bRestricted)
{
    if (ulCode >= REQ_CODE_COUNT)
        return nullptr;
    return bRestricted ? RestrictedName(ulCode) : kNormalNames[ulCode];
}

// ---- helpers ----------------------------------------------------------------------

namespace {

USER_ENTRY *User(std::uint32_t ulConnection)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries)
        return nullptr;
    return &gpstUserTable[ulConnection];
}

void ReplyStatus(USER_ENTRY &u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, ulStatus);
    u.usReplyHeaderLength = 4;
}

} // namespace

void ReqAnswerError(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    if (u->ucRestricted) {
        // A restricted connection receives its reply as a whole frame in the
        // data buffer: {u32 length 12, u32 frame type (set by the worker), u32 status}.
        if (u->pucDataBuffer && u->ulDataBufferSize >= 12) {
            plat::PutU32(u->pucDataBuffer, 12);
            plat::PutU32(u->pucDataBuffer + 8, ulStatus);
            u->ulDataLength = 12;
        } else {
            u->ulDataLength = 0;
        }
        ReplyStatus(*u, pstHeader, ulStatus);
        return;
    }
    ReplyStatus(*u, pstHeader, ulStatus);
    u->ulDataLength = 0;
}

// ---- handlers of the runtime -------------------------------------------------------

void RddEcho(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    // The request data stays where it arrived and goes back unchanged.
    ReplyStatus(*u, pstHeader, 0);
}

void RddInvalidRequest(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    LOG_ERROR(pstHeader->aucBytes[RQH_CODE], ulConnection, "request code");
    LOG_ERROR(ErrInternal(9040), ulConnection, nullptr);
    ReqAnswerError(ulConnection, pstHeader, ErrInternal(9040));
}

void RddDisconnect(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    if (u->ucInTransaction == 1 && gpfnTpsRollback) {
        if (INTERNAL_ERROR e = gpfnTpsRollback(ulConnection, 1))
            LOG_ERROR(e, ulConnection, "rollback at disconnect");
    }
    INTERNAL_ERROR e = ReqCloseConnection(ulConnection);
    if (e)
        LOG_ERROR(e, ulConnection, "close at disconnect");
    ReplyStatus(*u, pstHeader, e);
    u->ulDataLength = 0;
}

void RddClearWorkHandle(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    THREAD_ENTRY *pstThread = nullptr;
    INTERNAL_ERROR e = ReqGetThreadContext(&pstThread);
    if (!e)
        pstThread->usHandle = 0;
    ReplyStatus(*u, pstHeader, e);
    constexpr std::uint32_t kZeroBytes = 11;
    if (u->pucDataBuffer && u->ulDataBufferSize >= kZeroBytes) {
        std::memset(u->pucDataBuffer, 0, kZeroBytes);
        u->ulDataLength = kZeroBytes;
    } else {
        u->ulDataLength = 0;
    }
}

void RddGetRecordNum(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    INTERNAL_ERROR e = 0;
    std::uint32_t ulRecord = 0;
    if (usHandle < 1 || usHandle >= u->usHandleCapacity || !u->pulHandleArray) {
        e = ErrInternal(9012);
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

void RddGetServerTime(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    plat::SystemTime t{};
    plat::GetLocalTime(&t);
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint32_t ulMs = ((static_cast<std::uint32_t>(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000;
    plat::PutU32(h + RPH_STATUS, 0);
    plat::PutU32(h + 4, ulMs);
    char acDate[9];
    plat::FormatDate8(t, acDate);
    std::memcpy(h + 8, acDate, 8);
    h[16] = 0;
    u->usReplyHeaderLength = 17;
    u->ulDataLength = 0;
}

void RddSetFlushFlag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    ReplyStatus(*u, pstHeader, 0);
    u->ulDataLength = 0;
}

// ---- shared services ----------------------------------------------------------------

INTERNAL_ERROR ReqGetThreadContext(THREAD_ENTRY **ppstEntry)
{
    *ppstEntry = nullptr;
    const std::uint32_t ulSelf = MainCurrentThreadId();
    if (gpstThreadTable) {
        for (std::uint32_t i = 0; i < gulThreadTableEntries; ++i) {
            if (gpstThreadTable[i].ulThreadId == ulSelf) {
                *ppstEntry = &gpstThreadTable[i];
                return 0;
            }
        }
    }
    if (gstWatchDogThreadEntry.ulThreadId != 0 && gstWatchDogThreadEntry.ulThreadId == ulSelf) {
        *ppstEntry = &gstWatchDogThreadEntry;
        return 0;
    }
    LOG_ERROR(ErrInternal(9060), 0, nullptr);
    return ErrInternal(9060);
}

namespace {

// Closes the work area of one handle and clears the handle. Work areas are
// claimed and released under gcsOpenFiles.
INTERNAL_ERROR CloseHandleWorkArea(std::uint32_t ulConnection, USER_ENTRY &u, std::uint32_t ulHandle)
{
    const std::uint32_t ulWorkArea = u.pulHandleArray[ulHandle];
    INTERNAL_ERROR e = 0;
    {
        plat::CsGuard g(gcsOpenFiles);
        if (ulWorkArea >= gulWorkAreaTableSize || !gpstWorkAreaTable) {
            e = ErrInternal(9005);
            LOG_ERROR(e, ulConnection, nullptr);
        } else {
            TblCloseWorkArea(ulWorkArea);
            gpstWorkAreaTable[ulWorkArea].ucInUse = 0;
        }
    }
    u.pulHandleArray[ulHandle] = 0;
    return e;
}

} // namespace

INTERNAL_ERROR ReqCloseConnection(std::uint32_t ulConnection)
{
    USER_ENTRY *pu = User(ulConnection);
    if (!pu)
        return ErrInternal(9003);
    USER_ENTRY &u = *pu;
    INTERNAL_ERROR eResult = 0;

    if (COMM_ENTRY *ce = gpstCommTable ? &gpstCommTable[ulConnection] : nullptr) {
        delete static_cast<RC4_STATE *>(ce->pvCipherState);
        ce->pvCipherState = nullptr;
    }
    if (u.ucCompressionOn) {
        // The compression streams belong to the compression layer, which
        // frees them; a connection only ever holds them while it is on.
        u.ucCompressionOn = 0;
    }
    for (char *&psz : u.apszFtsTexts) {
        MemFree(psz);
        psz = nullptr;
    }

    // First pass: ordinary work areas while handles remain counted open.
    if (u.pulHandleArray) {
        for (std::uint32_t h = 1; h < u.usHandleCapacity && u.usHandleCount > 1; ++h) {
            if (u.pulHandleArray[h] == 0)
                continue;
            if (INTERNAL_ERROR e = CloseHandleWorkArea(ulConnection, u, h))
                eResult = e;
            if (!(u.ucHandleFlag && h < 256))
                --u.usHandleCount;
        }
    }

    // SQL and dictionary state are released by their layers; they are never
    // set while those layers are absent.
    u.pvSqlState = nullptr;
    u.ulDictConnection = 0;
    u.pvDictionaryRecord = nullptr;

    if (u.ucHandleFlag)
        u.usHandleCount = static_cast<std::uint16_t>(u.usHandleCount >= 255 ? u.usHandleCount - 255 : 0);

    // Second pass: anything still open means the tables disagree.
    if (u.pulHandleArray) {
        for (std::uint32_t h = 1; h < u.usHandleCapacity; ++h) {
            if (u.pulHandleArray[h] == 0)
                continue;
            LOG_ERROR(ErrInternal(9095), ulConnection, nullptr);
            if (INTERNAL_ERROR e = CloseHandleWorkArea(ulConnection, u, h))
                eResult = e;
            if (u.usHandleCount > 0)
                --u.usHandleCount;
        }
    }

    u.ucHandleFlag = 1;
    u.usHandleCount = USER_HANDLE_COUNT_START;
    u.usNextHandle = USER_NEXT_HANDLE_START;
    if (u.usHandleCapacity > 768) {
        std::free(u.pulHandleArray);
        std::uint16_t usNew = static_cast<std::uint16_t>(u.usHandleCapacity / 2);
        if (usNew < USER_HANDLE_CAPACITY_START)
            usNew = USER_HANDLE_CAPACITY_START;
        u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(usNew, sizeof(std::uint32_t)));
        if (!u.pulHandleArray) {
            LOG_ERROR(ErrServer(7001), ulConnection, "handle array");
            u.usHandleCapacity = 0;
            ReqDeleteTempTables(ulConnection);
            return ErrServer(7001);
        }
        u.usHandleCapacity = usNew;
    }

    ReqDeleteTempTables(ulConnection);
    return eResult;
}

void ReqDeleteTempTables(std::uint32_t ulConnection)
{
    USER_ENTRY *u = User(ulConnection);
    if (!u)
        return;
    while (TEMP_TABLE_NODE *pNode = u->pstTempTables) {
        u->pstTempTables = pNode->pstNext;
        pNode->szTablePath[USER_PATH_SIZE - 1] = '\0';
        // Companion files of the node go with the table layer's file list
        // once it keeps one; the table file itself is deleted here.
        char acPath[TBL_MAX_PATH + 1] = {};
        std::strncpy(acPath, pNode->szTablePath, TBL_MAX_PATH);
        if (acPath[0] && TblResolvePath(acPath) == 0)
            ::unlink(acPath);
        MemFree(pNode);
    }
}

INTERNAL_ERROR ReqCheckUnshared(const UNSHARED_FACTS &stFacts)
{
    INTERNAL_ERROR e = 0;
    if (stFacts.ulUseCount != 1 && !(stFacts.ulUseCount == 2 && stFacts.bLinkedOrdersPresent)) {
        e = ErrInternal(9042);
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    if (stFacts.bBusy) {
        e = ErrInternal(9043);
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    if (!stFacts.bLockQueuesEmpty) {
        e = ErrInternal(9044);
        LOG_ERROR(e, 0, stFacts.pszName);
    }
    return e;
}

INTERNAL_ERROR ReqCheckIndexUnshared(const INDEX_ENTRY *pstIndex, const WORK_AREA *pstWorkArea)
{
    (void)pstWorkArea;
    if (!pstIndex)
        return ErrInternal(9042);
    UNSHARED_FACTS f{};
    f.ulUseCount = pstIndex->ulUseCount;
    f.bLinkedOrdersPresent = false;
    f.bBusy = pstIndex->ucBusy != 0;
    f.bLockQueuesEmpty = pstIndex->stLockQueue.ulHead == 0;
    f.pszName = pstIndex->szFileName;
    return ReqCheckUnshared(f);
}

INTERNAL_ERROR ReqCheckTableUnshared(const OPEN_TABLE *pstTable)
{
    if (!pstTable)
        return ErrInternal(9042);
    UNSHARED_FACTS f{};
    f.ulUseCount = pstTable->usUseCount;
    f.bLinkedOrdersPresent = pstTable->ulLinkedOrderCount != 0;
    f.bBusy = false;
    f.bLockQueuesEmpty = pstTable->ulLockQueueHead == 0;
    f.pszName = pstTable->acTableName;
    return ReqCheckUnshared(f);
}

// ---- registry of shared linked-order lists --------------------------------------------

SHARED_FILE_ENTRY *gpstSharedFileTable = nullptr;
std::uint32_t gulSharedFileCount = 0;
bool gbSharedFileStaging = false;
REQ_RELEASE_ITEM_FN gpfnReleaseSharedItem = nullptr;

namespace {

plat::CriticalSection gcsFileRegistry;

bool SameFile(const SHARED_FILE_ENTRY &a, const SHARED_FILE_ENTRY &b)
{
    return a.ucUsed && a.ulKey == b.ulKey &&
           ::strncasecmp(a.szFileName, b.szFileName, SHARED_FILE_NAME_SIZE) == 0;
}

void FreeList(SHARED_FILE_LIST *pstList)
{
    if (!pstList)
        return;
    MemFree(pstList->pvItems);
    MemFree(pstList);
}

} // namespace

INTERNAL_ERROR ReqInitSharedFileRegistry()
{
    plat::CsGuard g(gcsFileRegistry);
    ReqEndSharedFileRegistry();
    gbSharedFileStaging = false;
    const std::size_t n = sizeof(SHARED_FILE_ENTRY) * SHARED_FILE_GROWTH;
    gpstSharedFileTable = static_cast<SHARED_FILE_ENTRY *>(MemAlloc(n, __FILE__, __LINE__));
    if (!gpstSharedFileTable) {
        LOG_ERROR(ErrServer(7001), 0, "shared file registry");
        return ErrServer(7001);
    }
    std::memset(static_cast<void *>(gpstSharedFileTable), 0, n);
    gulSharedFileCount = SHARED_FILE_GROWTH;
    gpstSharedFileTable[0].ucUsed = 1;   // the staging entry
    return 0;
}

void ReqEndSharedFileRegistry()
{
    plat::CsGuard g(gcsFileRegistry);
    if (gpstSharedFileTable) {
        for (std::uint32_t i = 0; i < gulSharedFileCount; ++i)
            FreeList(gpstSharedFileTable[i].pstList);
        MemFree(gpstSharedFileTable);
    }
    gpstSharedFileTable = nullptr;
    gulSharedFileCount = 0;
    gbSharedFileStaging = false;
}

INTERNAL_ERROR ReqRegisterSharedFile(SHARED_FILE_ENTRY *pstImage)
{
    plat::CsGuard g(gcsFileRegistry);
    if (!gpstSharedFileTable || !pstImage)
        return ErrInternal(9117);
    pstImage->szFileName[SHARED_FILE_NAME_SIZE - 1] = '\0';
    SHARED_FILE_ENTRY stProbe = *pstImage;
    stProbe.ucUsed = 1;
    std::uint32_t ulFree = 0;
    for (std::uint32_t i = 1; i < gulSharedFileCount; ++i) {
        SHARED_FILE_ENTRY &e = gpstSharedFileTable[i];
        if (SameFile(e, stProbe)) {
            ++e.ulRefCount;
            // The registered entry keeps its own list; the caller's copy (built
            // in the staging entry) goes.
            SHARED_FILE_LIST *pstDrop = pstImage->pstList;
            SHARED_FILE_LIST *pstStage = gpstSharedFileTable[0].pstList;
            if (pstDrop && pstDrop != e.pstList)
                FreeList(pstDrop);
            if (pstStage && pstStage != pstDrop && pstStage != e.pstList)
                FreeList(pstStage);
            pstImage->pstList = nullptr;
            gpstSharedFileTable[0].pstList = nullptr;
            return 0;
        }
        if (!e.ucUsed && ulFree == 0)
            ulFree = i;
    }
    if (ulFree == 0) {
        const std::uint32_t ulNewCount = gulSharedFileCount + SHARED_FILE_GROWTH;
        auto *pstNew = static_cast<SHARED_FILE_ENTRY *>(
            MemRealloc(gpstSharedFileTable, sizeof(SHARED_FILE_ENTRY) * ulNewCount, __FILE__, __LINE__));
        if (!pstNew) {
            LOG_ERROR(ErrServer(7001), 0, pstImage->szFileName);
            return ErrServer(7001);
        }
        std::memset(static_cast<void *>(pstNew + gulSharedFileCount), 0,
                    sizeof(SHARED_FILE_ENTRY) * SHARED_FILE_GROWTH);
        ulFree = gulSharedFileCount;
        gpstSharedFileTable = pstNew;
        gulSharedFileCount = ulNewCount;
    }
    SHARED_FILE_ENTRY &e = gpstSharedFileTable[ulFree];
    e = *pstImage;
    e.ucUsed = 1;
    e.ulRefCount = 1;
    // The list now belongs to the registry.
    if (gpstSharedFileTable[0].pstList == pstImage->pstList)
        gpstSharedFileTable[0].pstList = nullptr;
    pstImage->pstList = nullptr;
    return 0;
}

INTERNAL_ERROR ReqUnregisterSharedFile(const SHARED_FILE_ENTRY *pstImage)
{
    plat::CsGuard g(gcsFileRegistry);
    if (!gpstSharedFileTable || !pstImage)
        return ErrInternal(9117);
    SHARED_FILE_ENTRY stProbe = *pstImage;
    stProbe.ucUsed = 1;
    stProbe.szFileName[SHARED_FILE_NAME_SIZE - 1] = '\0';
    for (std::uint32_t i = 1; i < gulSharedFileCount; ++i) {
        SHARED_FILE_ENTRY &e = gpstSharedFileTable[i];
        if (!SameFile(e, stProbe))
            continue;
        if (--e.ulRefCount > 0)
            return 0;
        INTERNAL_ERROR eRelease = 0;
        if (e.pstList) {
            eRelease = ReqReleaseSharedFileList(e.pstList);
            if (eRelease)
                LOG_ERROR(eRelease, 0, e.szFileName);
            FreeList(e.pstList);
        }
        std::memset(static_cast<void *>(&e), 0, sizeof e);
        return eRelease;
    }
    LOG_ERROR(ErrInternal(9117), 0, stProbe.szFileName);
    return ErrInternal(9117);
}

INTERNAL_ERROR ReqReleaseSharedFileList(SHARED_FILE_LIST *pstList)
{
    if (!pstList || !pstList->pvItems || !gpfnReleaseSharedItem)
        return 0;
    plat::CsGuard g(gcsOpenFiles);
    auto *puc = static_cast<std::uint8_t *>(pstList->pvItems);
    for (std::uint32_t i = 0; i < pstList->ulItemCount; ++i)
        gpfnReleaseSharedItem(puc + static_cast<std::size_t>(i) * SHARED_FILE_ITEM_SIZE);
    return 0;
}
