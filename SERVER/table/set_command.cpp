// Request 38: set commands. One handler per sub-command in the table at the
// end of this file; connection settings change only the requesting
// connection's record, work-area settings only that work area.
#include "table/set_command.h"
#include "dictionary/dd_server_cache.h"
#include "client/vuk_test_seam.h"
#include "client/vuk_server_calls.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "client/error_codes.h"
#include "expr/exp_requests.h"
#include "expr/wyx_slots.h"
#include "index/order_marks.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "runtime/comm_udp.h"
#include "runtime/compress.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/service.h"
#include "table/connection_settings.h"
#include "table/record.h"
#include "table/table_cipher.h"
#include "table/table_util.h"
#include "index/fts_index.h"
#include "table/table_verify.h"
#include "table/work_area.h"

namespace {

// The work area and open table of the request's handle.
INTERNAL_ERROR ResolveWorkArea(SET_REQUEST &r, WORK_AREA **ppstArea, OPEN_TABLE **ppstTable = nullptr)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &ulWorkArea)) return e;
    *ppstArea = &gpstWorkAreaTable[ulWorkArea];
    if (ppstTable) {
        std::uint32_t ulTable = 0;
        if (const INTERNAL_ERROR e = TblGetTable(r.ulConnection, r.usHandle, &ulTable)) return e;
        *ppstTable = &gpstFileTable[ulTable];
    }
    return 0;
}

// The request's text data as a file name, resolved like every client path.
INTERNAL_ERROR ResolveDataPath(const SET_REQUEST &r, std::size_t ulSkip, char (&acPath)[TBL_MAX_PATH + 1])
{
    if (r.ulDataLength <= ulSkip) return TblLogged(ERR_BAD_FILE_NAME, r.ulConnection);
    const char *pszName = reinterpret_cast<const char *>(r.pucData + ulSkip);
    const std::size_t n = strnlen(pszName, r.ulDataLength - ulSkip);
    if (n == 0 || n > TBL_MAX_PATH - 1) return TblLogged(ERR_BAD_FILE_NAME, r.ulConnection);
    std::memcpy(acPath, pszName, n);
    acPath[n] = 0;
    return TblResolvePath(acPath);
}

// Reply data of the handlers that answer data: room is checked first.
INTERNAL_ERROR PutReplyData(SET_REQUEST &r, const void *pvData, std::uint32_t ulLength)
{
    USER_ENTRY &u = *r.pstUser;
    if (!u.pucDataBuffer || u.ulDataBufferSize < ulLength) return TblLogged(ERR_BAD_DATA_SIZE, r.ulConnection);
    std::memcpy(u.pucDataBuffer, pvData, ulLength);
    u.ulDataLength = ulLength;
    return 0;
}

// ---- connection settings -------------------------------------------------------

INTERNAL_ERROR SetDeleted(SET_REQUEST &r)
{
    ConnSetHidesDeleted(r.ulConnection, r.usValue != 0);
    return 0;
}

INTERNAL_ERROR SetEpoch(SET_REQUEST &r)
{
    r.pstUser->usEpoch = r.usValue;
    return 0;
}

// At most 10 characters, upper-cased, zero-padded; "YYYY" is kept as "CCYY"
// and tells that years carry their century.
INTERNAL_ERROR SetDateFormat(SET_REQUEST &r)
{
    char acFormat[USER_DATE_FORMAT_SIZE] = {};
    const std::size_t n = strnlen(reinterpret_cast<const char *>(r.pucData), std::min<std::size_t>(r.ulDataLength, 10));
    for (std::size_t i = 0; i < n; ++i) {
        const char c = char(r.pucData[i]);
        acFormat[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    if (char *p = std::strstr(acFormat, "YYYY")) std::memcpy(p, "CCYY", 4);
    std::memcpy(r.pstUser->szDateFormat, acFormat, USER_DATE_FORMAT_SIZE);
    r.pstUser->ucCenturyFlag = std::strstr(acFormat, "CCYY") ? 1 : 0;
    return 0;
}

// The exact option also goes into every work area the connection uses.
INTERNAL_ERROR SetExact(SET_REQUEST &r)
{
    USER_ENTRY &u = *r.pstUser;
    u.ucExact = r.usValue != 0 ? 1 : 0;
    if (!u.pulHandleArray || !gpstWorkAreaTable) return 0;
    for (std::uint32_t h = 1; h < u.usHandleCapacity; ++h) {
        const std::uint32_t ulWorkArea = u.pulHandleArray[h];
        if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) continue;
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        if (w.ucInUse && w.ulOwner == r.ulConnection) w.ucExact = u.ucExact;
    }
    return 0;
}

INTERNAL_ERROR SetDecimals(SET_REQUEST &r)
{
    r.pstUser->usDecimals = r.usValue;
    return 0;
}

INTERNAL_ERROR SetFragmentSize(SET_REQUEST &r)
{
    // One fragment and its 34-byte header must fit one datagram.
    if (r.usValue < 1 || r.usValue + KW_COMM_HDR_SIZE > MAX_PACKET_SIZE)
        return TblLogged(ERR_BAD_SET_CODE, r.ulConnection, "fragment size");
    if (gpstCommTable) gpstCommTable[r.ulConnection].usFragmentSize = r.usValue;
    return 0;
}

INTERNAL_ERROR SetUserName(SET_REQUEST &r)
{
    USER_ENTRY &u = *r.pstUser;
    const std::size_t n = strnlen(reinterpret_cast<const char *>(r.pucData),
                                  std::min<std::size_t>(r.ulDataLength, USER_NAME_SIZE - 1));
    // The management lists read the name under it.
    plat::CsGuard g(gcsUserCounts);
    std::memset(u.szUserName, 0, USER_NAME_SIZE);
    std::memcpy(u.szUserName, r.pucData, n);
    return 0;
}

// Value 1 asks for compression: COMPRESSION "never" refuses it (logged).
// Any other value is refused (unlogged) unless COMPRESSION is "always",
// which switches it on whatever the value.
INTERNAL_ERROR SetCompression(SET_REQUEST &r)
{
    if (r.usValue == 1 && gstConfigParams.usCompression == CFG_COMPRESSION_NEVER)
        return TblLogged(ERR_COMPRESSION_NOT_ALLOWED, r.ulConnection);
    if (r.usValue != 1 && gstConfigParams.usCompression != CFG_COMPRESSION_ALWAYS) return ERR_COMPRESSION_NOT_ALLOWED;
    return CompressSwitchOn(r.ulConnection);
}

INTERNAL_ERROR SetReadAhead(SET_REQUEST &r)
{
    ConnSetReadAhead(r.ulConnection, r.usValue != 0);
    return 0;
}

INTERNAL_ERROR SetWriteCheck(SET_REQUEST &r)
{
    // The SQL engine's own enforcement switch follows once connections have
    // an SQL-engine connection to call it on.
    ConnSetWriteCheck(r.ulConnection, r.ucSub, r.usValue);
    return 0;
}

// The trigger context becomes the 5 data bytes; the reply is the previous one.
INTERNAL_ERROR SetTriggerContext(SET_REQUEST &r)
{
    CONN_SETTINGS *p = ConnSettings(r.ulConnection);
    if (!p) return TblLogged(ERR_BAD_WORK_AREA, r.ulConnection);
    if (r.ulDataLength < 5) return TblLogged(ERR_BAD_DATA_POINTER, r.ulConnection);
    std::uint8_t aucOld[5];
    plat::PutU32(aucOld, p->ulTriggerTable);
    aucOld[4] = p->ucTriggerEvent;
    const std::uint32_t ulTable = plat::GetU32(r.pucData);
    const std::uint8_t ucEvent = r.pucData[4];
    if (const INTERNAL_ERROR e = PutReplyData(r, aucOld, 5)) return e;
    p->ulTriggerTable = ulTable;
    p->ucTriggerEvent = ucEvent;
    return 0;
}

INTERNAL_ERROR SetClientVersion(SET_REQUEST &r)
{
    r.pstUser->usClientProtocol = 0;
    r.pstUser->usClientVersion = r.usValue;
    return 0;
}

INTERNAL_ERROR SetSkipTriggersOnce(SET_REQUEST &r)
{
    CONN_SETTINGS *p = ConnSettings(r.ulConnection);
    if (!p) return TblLogged(ERR_BAD_WORK_AREA, r.ulConnection);
    p->ucSkipTriggersOnce = 1;
    return 0;
}

INTERNAL_ERROR SetVerifyOptions(SET_REQUEST &r)
{
    CONN_SETTINGS *p = ConnSettings(r.ulConnection);
    if (!p) return TblLogged(ERR_BAD_WORK_AREA, r.ulConnection);
    if (r.ulDataLength < 4) return TblLogged(ERR_BAD_DATA_POINTER, r.ulConnection);
    std::uint8_t aucOld[4];
    plat::PutU32(aucOld, p->ulVerifyOptions);
    const std::uint32_t ulNew = plat::GetU32(r.pucData);
    if (const INTERNAL_ERROR e = PutReplyData(r, aucOld, 4)) return e;
    p->ulVerifyOptions = ulNew;
    return 0;
}

// The connection's API error text, 0-terminated, bounded by the buffer.
INTERNAL_ERROR SetApiErrorText(SET_REQUEST &r)
{
    USER_ENTRY &u = *r.pstUser;
    if (!u.pucDataBuffer || u.ulDataBufferSize == 0) return TblLogged(ERR_BAD_DATA_SIZE, r.ulConnection);
    const std::size_t ulMax = std::min<std::size_t>(u.ulDataBufferSize, USER_API_ERROR_TEXT_SIZE) - 1;
    const std::size_t n = strnlen(u.szApiErrorText, ulMax);
    std::memmove(u.pucDataBuffer, u.szApiErrorText, n);
    u.pucDataBuffer[n] = 0;
    u.ulDataLength = std::uint32_t(n + 1);
    return 0;
}

INTERNAL_ERROR SetCursorCache(SET_REQUEST &r)
{
    // Without an SQL engine there is no cursor cache to flush or apply.
    if (r.usValue != 0xFFFF) r.pstUser->usCursorCacheCount = r.usValue;
    return 0;
}

// The dictionary login cache follows the client's changes (30, 31): the
// u16 at offset 6 is the property's number or the payload's offset.
INTERNAL_ERROR SetDictionaryCache(SET_REQUEST &r)
{
    return LoginSetDictionaryCache(r.ulConnection, r.ucSub, r.usValue, plat::GetU16(r.pucHeader + SET_HDR_DATA_LENGTH),
                                   r.pucData, r.ulDataLength);
}

INTERNAL_ERROR SetDictionaryLink(SET_REQUEST &r)
{
    return LoginDictionaryLink(r.ulConnection, r.ucSub, r.usValue, r.pucData, r.pucData ? r.ulDataLength : 0);
}

INTERNAL_ERROR SetResetConnection(SET_REQUEST &r)
{
    ReqDeleteTempTables(r.ulConnection);
    return 0;
}

INTERNAL_ERROR SetNothing(SET_REQUEST &) { return 0; }

// ---- work-area and table settings ------------------------------------------------

INTERNAL_ERROR SetCharset(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    if (const INTERNAL_ERROR e = ResolveWorkArea(r, &w)) return e;
    w->ucAnsi = std::uint8_t(r.usValue & 0xFF);
    return 0;
}

INTERNAL_ERROR SetOldEncryption(SET_REQUEST &r)
{
    return TblLogged(ERR_ENCRYPTION_ALGORITHM, r.ulConnection, "older encryption call");
}

INTERNAL_ERROR SetEncryptionOff(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    if (const INTERNAL_ERROR e = ResolveWorkArea(r, &w)) return e;
    w->ucEncryptOn = 0;
    return 0;
}

// Optimized filters: a work area without any has nothing to switch or clear.
INTERNAL_ERROR SetWorkAreaOnly(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    return ResolveWorkArea(r, &w);
}

INTERNAL_ERROR SetTableEncryptionStep(SET_REQUEST &r)
{
    return SetTableEncryption(r);
}

INTERNAL_ERROR SetNoTransaction(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    OPEN_TABLE *t = nullptr;
    if (const INTERNAL_ERROR e = ResolveWorkArea(r, &w, &t)) return e;
    t->ucNoTransaction = 1;
    return 0;
}

// A failure to allocate the cache is logged and answered as success: the
// table then appends straight to the file.
INTERNAL_ERROR SetRecordCache(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    if (const INTERNAL_ERROR e = ResolveWorkArea(r, &w)) return e;
    if (const INTERNAL_ERROR e = TblAllocRecordCache(w->ulOpenTable, false, false))
        LOG_ERROR(e, r.ulConnection, gpstFileTable[w->ulOpenTable].acTableName);
    return 0;
}

// ---- files -----------------------------------------------------------------------

INTERNAL_ERROR SetUnregisterShared(SET_REQUEST &r)
{
    if (r.ulDataLength < 5) return TblLogged(ERR_BAD_DATA_POINTER, r.ulConnection);
    char acPath[TBL_MAX_PATH + 1] = {};
    if (const INTERNAL_ERROR e = ResolveDataPath(r, 4, acPath)) return e;
    auto stImage = std::make_unique<SHARED_FILE_ENTRY>();
    std::strncpy(stImage->szFileName, acPath, SHARED_FILE_NAME_SIZE - 1);
    stImage->ulKey = plat::GetU32(r.pucData);
    return ReqUnregisterSharedFile(stImage.get());
}

// A file the server or another program holds open is not deleted: the
// platform refuses it with a sharing violation and the file stays whole.
INTERNAL_ERROR SetDeleteFile(SET_REQUEST &r)
{
    char acPath[TBL_MAX_PATH + 1] = {};
    if (const INTERNAL_ERROR e = ResolveDataPath(r, 0, acPath)) return e;
    if (!plat::DeleteFile(acPath)) {
        const INTERNAL_ERROR e = ErrMake(ERR_CLASS_WIN32, plat::GetLastError());
        return TblLogged(e, r.ulConnection, acPath);
    }
    return 0;
}

// Content orders of the work area against its table (index/fts_index.h).
INTERNAL_ERROR SetFtsVerifyIndex(SET_REQUEST &r)
{
    WORK_AREA *w = nullptr;
    if (const INTERNAL_ERROR e = ResolveWorkArea(r, &w)) return e;
    return FtsVerifyIndex(r.ulConnection, std::uint32_t(w - gpstWorkAreaTable));
}

INTERNAL_ERROR SetVerifyTable(SET_REQUEST &r)
{
    char acPath[TBL_MAX_PATH + 1] = {};
    if (const INTERNAL_ERROR e = ResolveDataPath(r, 0, acPath)) return e;
    const CONN_SETTINGS *p = ConnSettings(r.ulConnection);
    std::uint32_t ulUnaccounted = 0;
    if (const INTERNAL_ERROR e =
            DbfVerifyTable(r.ulConnection, r.usHandle, acPath, p ? p->ulVerifyOptions : 0, &ulUnaccounted))
        return e;
    std::uint8_t aucCount[4];
    plat::PutU32(aucCount, ulUnaccounted);
    return PutReplyData(r, aucCount, 4);
}

// Work-area filters (6, 16, 35 install one, 8 clears it): the text ends at
// its NUL or at the data. A text that does not compile answers the
// compiler's error and leaves the previous filter and exact byte in force;
// 16 and 35 then set the work area's exact byte to (value = 1).
INTERNAL_ERROR SetFilter(SET_REQUEST &r)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &ulWorkArea)) return e;
    if (r.ucSub == SET_CLEAR_FILTER) {
        ExpClearWorkAreaFilter(ulWorkArea);
        return 0;
    }
    const char *pszText = r.pucData ? reinterpret_cast<const char *>(r.pucData) : "";
    if (const INTERNAL_ERROR e = ExpSetWorkAreaFilter(r.ulConnection, ulWorkArea, pszText, r.ulDataLength)) return e;
    if (r.ucSub != SET_FILTER) gpstWorkAreaTable[ulWorkArea].ucExact = r.usValue == 1 ? 1 : 0;
    return 0;
}

// ---- the table -----------------------------------------------------------------

struct SET_ENTRY {
    std::uint8_t ucSub;
    SET_HANDLER pfnHandler;
};

// Sub-commands of the layers not present yet (index orders, the dictionary
// and SQL calls) have no entry and answer 9030 until they exist.
constexpr SET_ENTRY kastSetHandlers[] = {
    {SET_DELETED, SetDeleted},
    {SET_EPOCH, SetEpoch},
    {SET_DATE_FORMAT, SetDateFormat},
    {SET_EXACT, SetExact},
    {SET_FILTER, SetFilter},
    {SET_DECIMALS, SetDecimals},
    {SET_CLEAR_FILTER, SetFilter},
    {SET_CHARSET, SetCharset},
    {SET_OLD_ENCRYPTION, SetOldEncryption},
    {SET_ENCRYPTION_OFF, SetEncryptionOff},
    {SET_OLD_ENCRYPTION2, SetOldEncryption},
    {SET_TABLE_WYX_ACTIVE, WyxSetActiveCommand},
    {SET_TABLE_WYX_CLEAR, WyxClearTableCommand},
    {SET_TABLE_ENCRYPTION, SetTableEncryptionStep},
    {SET_FILTER_EXACT, SetFilter},
    {SET_CURSOR_WYX_CLEAR, WyxClearCursorCommand},
    {SET_CURSOR_CACHE, SetCursorCache},
    {SET_API_ERROR_TEXT, SetApiErrorText},
    {SET_SERVER_CALL, VukSetServerCall},      // client-API calls run on the server
    {SET_FRAGMENT_SIZE, SetFragmentSize},
    {SET_CACHED_POSITION, SetWorkAreaOnly},   // no cached order position is kept yet
    {SET_DICT_PROPERTIES, SetDictionaryCache},
    {SET_DICT_OBJECTS, SetDictionaryCache},
    {SET_NOTHING, SetNothing},
    {SET_UNREGISTER_SHARED, SetUnregisterShared},
    {SET_USER_NAME, SetUserName},
    {SET_FILTER_AS_SENT, SetFilter},
    {SET_COMPRESSION, SetCompression},
    {SET_DICT_LINK_CREATE, SetDictionaryLink},
    {SET_DICT_LINK_DROP, SetDictionaryLink},
    {SET_READ_AHEAD, SetReadAhead},
    {SET_RECORD_CACHE, SetRecordCache},
    {SET_DELETE_FILE, SetDeleteFile},
    {SET_WRITE_CHECK_1, SetWriteCheck},
    {SET_WRITE_CHECK_2, SetWriteCheck},
    {SET_WRITE_CHECK_3, SetWriteCheck},
    {SET_TRIGGER_CONTEXT, SetTriggerContext},
    {SET_NO_TRANSACTION, SetNoTransaction},
    {SET_RESET_CONNECTION, SetResetConnection},
    {SET_CLIENT_VERSION, SetClientVersion},
    {SET_CLOSE_CACHED_TABLES, SetNothing},    // no SQL or dictionary connection caches tables yet
    {SET_SKIP_TRIGGERS_ONCE, SetSkipTriggersOnce},
    {SET_VERIFY_OPTIONS, SetVerifyOptions},
    {SET_VERIFY_TABLE, SetVerifyTable},
    {18, SetIndexTemporary},     // index marks and linked orders: index/order_marks.h
    {19, SetIndexTemporary},
    {22, SetLinkOrders},
    {23, SetLinkOrders},
    {24, SetLinkWorkAreas},
    {54, SetDumpOrderKeys},
    {47, SetFtsVerifyIndex},                  // FtsVerifyIndex
#ifdef JEX_FILE_FAULTS
    {VUK_SET_TEST_MODULE, VukSetTestModule},  // test builds: runs a test library's entry
#endif
};

// The sub-commands that change a work area, its table or its orders.
bool UsesWorkArea(std::uint8_t ucSub)
{
    switch (ucSub) {
    case SET_FILTER: case SET_CLEAR_FILTER: case SET_CHARSET: case SET_OLD_ENCRYPTION: case SET_ENCRYPTION_OFF:
    case SET_OLD_ENCRYPTION2: case SET_TABLE_WYX_ACTIVE: case SET_TABLE_WYX_CLEAR: case SET_TABLE_ENCRYPTION:
    case SET_FILTER_EXACT: case SET_CURSOR_WYX_CLEAR: case 18: case 19: case 22: case 23: case 24:
    case SET_CACHED_POSITION: case SET_FILTER_AS_SENT: case SET_RECORD_CACHE: case 47: case SET_NO_TRANSACTION:
    case 54: case SET_VERIFY_TABLE:
        return true;
    default:
        return false;
    }
}

SET_HANDLER FindHandler(std::uint8_t ucSub)
{
    for (const SET_ENTRY &e : kastSetHandlers)
        if (e.ucSub == ucSub) return e.pfnHandler;
    return nullptr;
}

} // namespace

void RddSetCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    SET_REQUEST r{};
    r.ulConnection = ulConnection;
    r.pstUser = pu;
    r.pucHeader = h;
    r.usHandle = plat::GetU16(h + RQH_HANDLE);
    r.ucSub = h[SET_HDR_SUB];
    r.usValue = plat::GetU16(h + SET_HDR_VALUE);
    const std::uint16_t usClaimed = plat::GetU16(h + SET_HDR_DATA_LENGTH);

    // The data are what arrived, never more than the client claims, and the
    // text terminator goes inside the buffer: a buffer the data fill is
    // grown by that byte rather than the data cut by it.
    std::uint32_t ulLength = std::min<std::uint32_t>(usClaimed, u.ulDataLength);
    if (u.pucDataBuffer && ulLength && ulLength >= u.ulDataBufferSize) {
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, ulLength + 1, true)) {
            plat::PutU32(h + RPH_STATUS, e);
            u.ulDataLength = 0;
            u.usReplyHeaderLength = 4;
            return;
        }
    }
    if (u.pucDataBuffer && u.ulDataBufferSize) {
        ulLength = std::min<std::uint32_t>(ulLength, u.ulDataBufferSize - 1);
        if (r.ucSub != SET_FILTER_AS_SENT) u.pucDataBuffer[ulLength] = 0;
    } else {
        ulLength = 0;
    }
    r.pucData = u.pucDataBuffer;
    r.ulDataLength = ulLength;
    u.ulDataLength = 0;   // handlers that answer data set it

    INTERNAL_ERROR e = 0;
    if (r.usHandle == 0 || r.usHandle >= u.usHandleCapacity) {
        e = TblLogged(ERR_BAD_WORK_AREA, ulConnection, "set command");
    } else if (u.usCallDepth == 0 && UsesWorkArea(r.ucSub) && TblServerOnlyHandle(ulConnection, r.usHandle)) {
        // The connection-level sub-commands take any handle; those of a work
        // area never reach the dictionary the server holds open for a login.
        e = TblLogged(ERR_BAD_WORK_AREA, ulConnection, "set command on a dictionary the server holds open");
    } else if (SET_HANDLER pfn = FindHandler(r.ucSub)) {
        e = pfn(r);
    } else {
        e = TblLogged(ERR_BAD_SET_CODE, ulConnection, "set command");
    }
    if (e && e != ERR_OLDER_ENCRYPTION_METHOD) u.ulDataLength = 0;
    plat::PutU32(h + RPH_STATUS, e);
    u.usReplyHeaderLength = 4;
}
