#include "table/table_requests.h"
#include "table/file_swap.h"
#include "client/error_codes.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "runtime/error_log.h"
#include "runtime/service.h"
#include "table/charset.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/memo_create.h"
#include "table/record.h"
#include "table/table_cipher.h"
#include "table/table_open.h"
#include "table/table_open_dictionary.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"
#include "table/write_back.h"

namespace {

constexpr std::uint32_t kAliasSize = 11;
constexpr std::uint32_t kPasswordMax = 20;
constexpr std::uint16_t kReservedHandles = 255;   // handles 1..255 a client may choose itself

// Status only, no data.
void AnswerStatus(USER_ENTRY &u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, ulStatus);
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;
}

// A handle given by the client: 0, or not below the capacity, is 9012.
INTERNAL_ERROR CheckHandle(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint16_t usHandle)
{
    if (usHandle == 0 || usHandle >= u.usHandleCapacity || !u.pulHandleArray)
        return TblLogged(ERR_BAD_WORK_AREA, ulConnection);
    return 0;
}

// Whether a handle is counted in the connection's in-use count: while the
// connection reserves handles 1..255 those are counted in advance.
bool HandleCounted(const USER_ENTRY &u, std::uint16_t usHandle)
{
    return !(u.ucHandleFlag && usHandle <= kReservedHandles);
}

// The calling worker's entry, without logging when there is none (unit tests
// and the in-process bridge call handlers from threads of their own).
THREAD_ENTRY *CurrentThreadEntry()
{
    if (!gpstThreadTable) return nullptr;
    const std::uint32_t ulSelf = MainCurrentThreadId();
    for (std::uint32_t i = 0; i < gulThreadTableEntries; ++i)
        if (gpstThreadTable[i].ulThreadId == ulSelf) return &gpstThreadTable[i];
    return nullptr;
}

} // namespace

INTRN_LOOKUP TblCurrentCharset(std::uint8_t *pucAnsi)
{
    THREAD_ENTRY *pstThread = CurrentThreadEntry();
    if (!pstThread || pstThread->usRequestCode == 0) return INTRN_LOOKUP::NoContext;
    USER_ENTRY *u = TblUser(pstThread->ulConnection);
    const std::uint16_t usHandle = pstThread->usHandle;
    if (!u || !u->pulHandleArray || usHandle == 0 || usHandle >= u->usHandleCapacity) return INTRN_LOOKUP::BadHandle;
    const std::uint32_t ulWorkArea = u->pulHandleArray[usHandle];
    if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize || !gpstWorkAreaTable[ulWorkArea].ucInUse)
        return INTRN_LOOKUP::BadHandle;
    *pucAnsi = gpstWorkAreaTable[ulWorkArea].ucAnsi;
    return INTRN_LOOKUP::Ok;
}

namespace {

// A NUL-terminated text of the request data from offset ulFrom, copied into
// a buffer of nSize bytes: 9067 when it has no NUL within the data or does
// not fit. *pulNext gets the offset after the NUL.
INTERNAL_ERROR CopyDataText(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint32_t ulFrom, char *pszOut,
                            std::size_t nSize, std::uint32_t *pulNext)
{
    pszOut[0] = 0;
    const std::uint32_t ulLength = u.ulDataLength <= u.ulDataBufferSize ? u.ulDataLength : u.ulDataBufferSize;
    if (!u.pucDataBuffer || ulFrom >= ulLength) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    const std::uint8_t *p = u.pucDataBuffer + ulFrom;
    const void *pNul = std::memchr(p, 0, ulLength - ulFrom);
    if (!pNul) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    const std::size_t n = std::size_t(static_cast<const std::uint8_t *>(pNul) - p);
    if (n >= nSize) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    std::memcpy(pszOut, p, n);
    pszOut[n] = 0;
    if (pulNext) *pulNext = ulFrom + std::uint32_t(n) + 1;
    return 0;
}

// A new handle for an open or create. While the connection reserves
// handles 1..255 (for clients that choose their own), the first request for
// a new handle takes handle 1 and ends the reservation; requests of the
// server's own layers, and those with the lock-sharing byte, keep it.
struct HANDLE_CLAIM {
    std::uint16_t usHandle = 0;
    bool bNew = false;              // given out by the server
    bool bReservationEnded = false; // undo: restore the flag and the count
    std::uint16_t usCountBefore = 0; // the in-use count while the reservation held
};

INTERNAL_ERROR ClaimNewHandle(std::uint32_t ulConnection, USER_ENTRY &u, bool bKeepReservation, HANDLE_CLAIM &c)
{
    if (u.ucHandleFlag && !bKeepReservation && u.pulHandleArray && u.usHandleCapacity > 1 && u.pulHandleArray[1] == 0) {
        // Handles 1..255 were counted in advance while reserved. From now on
        // each one is counted down when it closes, so those the client chose
        // and still holds must be counted in one by one, or the count falls
        // short and the connection's close finds them still open.
        std::uint16_t usChosenOpen = 0;
        const std::uint32_t ulLast = u.usHandleCapacity > kReservedHandles ? kReservedHandles : u.usHandleCapacity - 1u;
        for (std::uint32_t h = 2; h <= ulLast; ++h)
            if (u.pulHandleArray[h]) ++usChosenOpen;
        c.usCountBefore = u.usHandleCount;
        u.ucHandleFlag = 0;
        u.usHandleCount = std::uint16_t(u.usHandleCount >= kReservedHandles ? u.usHandleCount - kReservedHandles : 0);
        u.usHandleCount = std::uint16_t(u.usHandleCount + usChosenOpen);
        c.usHandle = 1;
        c.bNew = true;
        c.bReservationEnded = true;
        return 0;
    }
    const INTERNAL_ERROR e = DbfAllocHandle(ulConnection, &c.usHandle);
    if (!e) c.bNew = true;
    return e;
}

void UndoHandle(USER_ENTRY &u, const HANDLE_CLAIM &c)
{
    if (u.pulHandleArray && c.usHandle && c.usHandle < u.usHandleCapacity) u.pulHandleArray[c.usHandle] = 0;
    if (c.bReservationEnded) {
        u.ucHandleFlag = 1;
        u.usHandleCount = c.usCountBefore;
    }
}

// Makes the handle the worker's current one (the character-set helpers
// follow it).
void SetCurrentHandle(std::uint16_t usHandle)
{
    if (THREAD_ENTRY *pstThread = CurrentThreadEntry()) pstThread->usHandle = usHandle;
}

// What both open requests ask for.
struct OPEN_ARGS {
    std::uint16_t usHandle = 0;     // 0: a new one
    bool bShared = true;
    bool bReadOnly = false;
    std::uint8_t ucLockingMode = 1;
    std::uint8_t ucOption = 0;
    bool bAnsi = false;
    bool bStructural = false;
    std::uint8_t ucKind = 1;        // 1 DBF, 2 JXB, 3 JXB short extensions (4 became 2)
    std::uint8_t ucLockSharing = 0;
    bool bOldRequest = false;
    char acAlias[kAliasSize] = {};
    char acPath[TBL_MAX_PATH + 1] = {};
    char acPassword[kPasswordMax + 1] = {};
    // Opens through a data dictionary (TblOpenDictionaryTable).
    TBL_DICT_OPEN *pstDictionary = nullptr;
};

struct OPEN_RESULT {
    std::uint16_t usHandle = 0;
    std::uint32_t ulTable = 0;
    std::uint32_t ulHeaderLength = 0;   // bytes of header in the reply data
    std::uint16_t usIndexSlot = 0;
    std::uint16_t usTagCount = 0xFFFF;
    std::uint8_t ucIndexFiles = 0;
    bool bEncryptOn = false;
};

// The password of an open of a table that is open already: equal to the
// table's password, or, when no work area gave one yet, accepted by the
// check block in the file. 7060 otherwise.
INTERNAL_ERROR CheckOpenPassword(std::uint32_t ulConnection, OPEN_TABLE &t, const char *pszPassword)
{
    if (t.acPassword[0]) {
        if (std::strcmp(t.acPassword, pszPassword) != 0) return TblLogged(ERR_BAD_ENCRYPTION_PASSWORD, ulConnection, t.acTableName);
        return 0;
    }
    if (!t.ucEncrypted && t.ucEncryptVersion == 0) return 0;
    std::uint8_t aucHeader[JXB_HEADER_SIZE] = {};
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    {
        plat::CsGuard g(t.csTableIo);
        if (!plat::ReadFileAtExact(t.hTableFile, aucHeader, bJxb ? JXB_HEADER_SIZE : DBF_HEADER_SIZE, 0))
            return TblLogged(ERR_FILE_READ, ulConnection, t.acTableName);
    }
    if (!CryptCheckTablePassword(pszPassword, aucHeader, bJxb))
        return TblLogged(ERR_BAD_ENCRYPTION_PASSWORD, ulConnection, t.acTableName);
    TblKeepPassword(t, pszPassword);
    return 0;
}

// Steps shared by the open requests once the request fields are checked:
// the handle's old work area, the path, the table, the handle, the work
// area and the reply data (header, then the structural index's slot and tag
// count when it has tags). A failure leaves no work area, no handle and no
// use of the table.
INTERNAL_ERROR OpenTableCore(std::uint32_t ulConnection, USER_ENTRY &u, OPEN_ARGS &a, OPEN_RESULT &r)
{
    TblInstallCharsetResolver();
    if (a.usHandle > kReservedHandles) return TblLogged(ERR_BAD_WORK_AREA, ulConnection);
    if (a.usHandle) {
        if (INTERNAL_ERROR e = CheckHandle(ulConnection, u, a.usHandle)) return e;
        if (u.pulHandleArray[a.usHandle]) {
            TblCloseStatementTable(ulConnection, a.usHandle, "handle reused by an open");
            if (HandleCounted(u, a.usHandle) && u.usHandleCount) --u.usHandleCount;
        }
    }
    if (INTERNAL_ERROR e = TblResolvePath(a.acPath)) return e;
    // A data dictionary holds the rows that logins and rights rest on: only
    // the server's own dictionary connections open one, and the dictionary
    // administrator's login to that very file.
    if (a.ucKind == 3 && !TblDictionaryOpenAllowed(u, a.acPath)) return TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, a.acPath);
    // A restructure's swap that a crash cut is finished before anything
    // reads the table.
    if (INTERNAL_ERROR e = TblFinishSwap(TblSwapJournalPath(a.acPath))) return e;

    TBL_OPEN_REQUEST stRequest;
    stRequest.ucKind = a.ucKind;
    stRequest.bShared = a.bShared;
    stRequest.bReadOnly = a.bReadOnly;
    stRequest.ucLockingMode = a.ucLockingMode;
    stRequest.bSkipModeCheck = a.ucLockSharing == 2;
    stRequest.pszPassword = a.acPassword[0] ? a.acPassword : nullptr;
    stRequest.bOldRequest = a.bOldRequest;

    HANDLE_CLAIM stHandle;
    std::uint32_t ulWorkArea = 0;
    INTERNAL_ERROR e = 0;
    {
        plat::CsGuard guard(gcsOpenFiles);
        bool bFound = false;
        e = TblFindOpenTable(a.acPath, stRequest, &r.ulTable, &bFound);
        if (e) return e;
        OPEN_TABLE &t = gpstFileTable[r.ulTable];
        // A table another work area opened already: a password given here
        // must be the table's, never taken on trust from the first opener.
        // A DBF table's password (the dictionary's) is checked here too:
        // its file open takes none.
        if ((bFound || a.pstDictionary) && a.acPassword[0] &&
            (e = CheckOpenPassword(ulConnection, t, a.acPassword)) != 0) {
            DbfCloseTable(r.ulTable);
            return e;
        }
        // Version-4 encipherment needs a client that knows it.
        if (u.usClientProtocol < 10 && t.ucEncryptVersion == 4 && a.ucLockSharing == 0) {
            DbfCloseTable(r.ulTable);
            return TblLogged(ERR_CLIENT_TOO_OLD, ulConnection, a.acPath);
        }
        // A table the dictionary names carries its identifier and trigger
        // kinds in the entry, so every work area's writes fire its triggers;
        // an entry a free open made first takes them on too.
        if (a.pstDictionary && t.ulDictionaryTableId == 0) {
            t.ulDictionaryTableId = a.pstDictionary->ulDictionaryTableId;
            t.ulTriggerFlags = a.pstDictionary->ulTriggerFlags;
            t.ulTriggerOptions = a.pstDictionary->ulTriggerOptions;
        }
        if (a.usHandle) {
            stHandle.usHandle = a.usHandle;
        } else if ((e = ClaimNewHandle(ulConnection, u, a.ucLockSharing != 0, stHandle)) != 0) {
            DbfCloseTable(r.ulTable);
            return e;
        }
        SetCurrentHandle(stHandle.usHandle);
        if ((e = TblAllocWorkArea(&ulWorkArea)) != 0) {
            DbfCloseTable(r.ulTable);
            UndoHandle(u, stHandle);
            return e;
        }
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        w.ulOpenTable = r.ulTable;
        w.ulOwner = ulConnection;
        std::memcpy(w.acAlias, a.acAlias, kAliasSize);
        w.acAlias[kAliasSize - 1] = 0;
        w.ucAnsi = (a.bAnsi || t.ucTableType == TBL_TYPE_JXB) ? 1 : 0;
        w.ucOpenOption = a.ucOption;
        w.usReadOnly = a.bReadOnly ? 1 : 0;
        w.ucConnectionSetting = u.ucShowDeleted;
        w.ucExact = u.ucExact;
        w.usHandle = stHandle.usHandle;
        w.ucLockSharing = a.ucLockSharing;
        w.ucLocksIgnored = (!a.bShared && stRequest.bSkipModeCheck) ? 1 : 0;
        w.ucServerOnly = a.ucKind == 3 && u.usCallDepth > 0 ? 1 : 0;
        if (a.pstDictionary) {
            w.usReadOnly = (a.bReadOnly || a.pstDictionary->bWorkAreaReadOnly) ? 1 : 0;
            w.ucPermissions = a.pstDictionary->ucPermissions;
        }
        w.stDescent.usDepth = 0xFFFF;
        w.stPageCache.ulPage = 0xFFFFFFFFu;
        u.pulHandleArray[stHandle.usHandle] = ulWorkArea;
    }

    auto undo = [&]() {
        {
            plat::CsGuard guard(gcsOpenFiles);
            TblCloseWorkArea(ulWorkArea);
        }
        UndoHandle(u, stHandle);
        if (!a.usHandle) SetCurrentHandle(0);
    };

    // Room for what goes before the header, the header, the structural
    // index's four bytes, what a dictionary open adds and the closing NUL.
    const std::uint32_t ulBefore = a.pstDictionary ? a.pstDictionary->ulDataOffset : 0;
    const std::uint32_t ulAfter = a.pstDictionary ? a.pstDictionary->ulDataRoom : 0;
    e = MemGrowUserBuffer(ulConnection, ulBefore + DbfHeaderReplySize(r.ulTable) + 8 + ulAfter, false);
    if (!e)
        e = DbfReadHeader(r.ulTable, !a.bOldRequest, u.pucDataBuffer + ulBefore, u.ulDataBufferSize - ulBefore,
                          &r.ulHeaderLength);
    if (e) {
        undo();
        return e;
    }
    std::uint32_t ulData = ulBefore + r.ulHeaderLength;
    if (a.pstDictionary) {
        a.pstDictionary->ulHeaderLength = r.ulHeaderLength;
        a.pstDictionary->ulTable = r.ulTable;
        a.pstDictionary->ulWorkArea = ulWorkArea;
        a.pstDictionary->usHandle = stHandle.usHandle;
        if (a.pstDictionary->fnAfterHeader && (e = a.pstDictionary->fnAfterHeader(*a.pstDictionary, ulData)) != 0) {
            undo();
            return e;
        }
    }
    if (a.bStructural) {
        if (u.ulDataBufferSize - ulData < 4) {
            undo();
            return TblLogged(ERR_NO_MEMORY, ulConnection, a.acPath);
        }
        e = DbfOpenStructuralIndex(ulWorkArea, r.ulTable, a.bShared, a.bReadOnly, &r.usIndexSlot, &r.usTagCount);
        if (e) {
            undo();
            return e;
        }
        if (r.usTagCount != 0xFFFF && r.usTagCount > 0 && !a.bOldRequest) {
            plat::PutU16(u.pucDataBuffer + ulData, r.usIndexSlot);
            plat::PutU16(u.pucDataBuffer + ulData + 2, r.usTagCount);
            ulData += 4;
            r.ucIndexFiles = 1;
        }
    }
    // The open reply closes its data with one NUL byte.
    if (!a.bOldRequest && ulData >= u.ulDataBufferSize) {
        undo();
        return TblLogged(ERR_BAD_DATA_SIZE, ulConnection, a.acPath);
    }
    r.ulHeaderLength = ulData;

    // Only an open that gave the password gets the cipher; any other work
    // area of the table enters it with set command 15.
    const OPEN_TABLE &t = gpstFileTable[r.ulTable];
    if (t.acPassword[0] && a.acPassword[0]) {
        if (const INTERNAL_ERROR e =
                TblGiveWorkAreaCipher(gpstWorkAreaTable[ulWorkArea], t.acPassword, ulConnection, a.acPath)) {
            undo();
            return e;
        }
        r.bEncryptOn = true;
    }
    if (stHandle.bNew) u.usNextHandle = stHandle.usHandle;
    if (HandleCounted(u, stHandle.usHandle)) ++u.usHandleCount;
    r.usHandle = stHandle.usHandle;
    return 0;
}

} // namespace

void TblInstallCharsetResolver()
{
    static std::once_flag once;
    std::call_once(once, [] { IntrnSetCurrentCharsetResolver(TblCurrentCharset); });
}

void TblCloseStatementTable(std::uint32_t ulConnection, std::uint16_t usHandle, const char *pszText)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u || !u->pulHandleArray || usHandle == 0 || usHandle >= u->usHandleCapacity) return;
    LogTrace("9004 connection %u handle %u: %s", unsigned(ulConnection), unsigned(usHandle), pszText ? pszText : "");
    const std::uint32_t ulWorkArea = u->pulHandleArray[usHandle];
    {
        plat::CsGuard guard(gcsOpenFiles);
        if (ulWorkArea && ulWorkArea < gulWorkAreaTableSize) TblCloseWorkArea(ulWorkArea);
    }
    u->pulHandleArray[usHandle] = 0;
}

// ---- open ---------------------------------------------------------------------

void RddOpenTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    const std::uint8_t *h = pstHeader->aucBytes;
    if (h[RQH_CODE] < 87) {
        RddOpenTableOld(ulConnection, pstHeader);
        return;
    }
    if (h[11] == 0) {
        TblOpenNamedTable(ulConnection, pstHeader);
        return;
    }
    OPEN_ARGS a;
    a.usHandle = plat::GetU16(h + 1);
    const std::uint16_t usShared = plat::GetU16(h + 3);
    const std::uint16_t usReadOnly = plat::GetU16(h + 5);
    a.ucLockingMode = h[7];
    a.ucOption = h[8];
    a.bAnsi = h[9] == 1;
    a.bStructural = h[10] == 1;
    const std::uint8_t ucKind = h[11];
    const std::uint32_t ulStatement = plat::GetU32(h + 12);
    a.ucLockSharing = h[16];
    const std::uint8_t ucOptions = (u.usClientProtocol >= 20 || a.ucLockSharing) ? h[17] : 0;

    INTERNAL_ERROR e = 0;
    OPEN_RESULT r;
    do {
        if (ucKind > 4) {
            e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection);
            break;
        }
        // Result tables of SQL statements: no statement exists on this connection.
        if (ulStatement != 0) {
            e = TblLogged(ERR_BAD_QUERY_TABLE, ulConnection);
            break;
        }
        if (ucOptions & 0x01) {
            // The connection's temporary table of that name.
            e = TblLogged(ERR_TEMP_TABLE_NOT_FOUND, ulConnection);
            break;
        }
        if (!u.pucDataBuffer || u.ulDataLength < kAliasSize) {
            e = TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
            break;
        }
        std::memcpy(a.acAlias, u.pucDataBuffer, kAliasSize);
        std::uint32_t ulNext = 0;
        if ((e = CopyDataText(ulConnection, u, kAliasSize, a.acPath, sizeof a.acPath, &ulNext)) != 0) break;
        if (ucKind == 4 && (e = CopyDataText(ulConnection, u, ulNext, a.acPassword, sizeof a.acPassword, nullptr)) != 0)
            break;
        a.ucKind = ucKind == 4 ? 2 : ucKind;
        if (usShared > 1 || usReadOnly > 1) {
            e = TblLogged(ERR_BAD_FLAGS, ulConnection);
            break;
        }
        a.bShared = usShared == 1;
        a.bReadOnly = usReadOnly == 1;
        const std::size_t nPath = std::strlen(a.acPath);
        if (nPath < 1 || nPath > 259) {
            e = TblLogged(ERR_BAD_FILE_NAME, ulConnection);
            break;
        }
        if (a.ucLockingMode < 1 || a.ucLockingMode > 4) {
            e = TblLogged(ERR_BAD_LOCKING_MODE, ulConnection);
            break;
        }
        e = OpenTableCore(ulConnection, u, a, r);
    } while (false);
    std::memset(a.acPassword, 0, sizeof a.acPassword);

    std::uint8_t *hr = pstHeader->aucBytes;
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    u.pucDataBuffer[r.ulHeaderLength] = 0;   // the closing NUL of the reply data
    plat::PutU32(hr + RPH_STATUS, 0);
    plat::PutU16(hr + 4, 0);                 // the header starts the reply data
    hr[6] = 0;
    hr[7] = 0;
    hr[8] = r.bEncryptOn ? 1 : 0;
    hr[9] = r.ucIndexFiles;
    plat::PutU32(hr + 10, 0);
    plat::PutU16(hr + 14, r.usHandle);
    u.usReplyHeaderLength = (u.ucHandleFlag && a.ucLockSharing == 0) ? 14 : 16;
    u.ulDataLength = r.ulHeaderLength + 1;
}

void RddOpenTableOld(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucCode = h[RQH_CODE];
    OPEN_ARGS a;
    a.bOldRequest = true;
    a.usHandle = plat::GetU16(h + 1);
    const std::uint16_t usShared = plat::GetU16(h + 3);
    const std::uint16_t usReadOnly = plat::GetU16(h + 5);
    a.ucLockingMode = h[7];
    a.ucOption = ucCode >= 3 ? h[8] : 1;
    a.bAnsi = ucCode >= 59 && h[9] == 1;
    a.bStructural = ucCode >= 59 && h[10] == 1;
    const std::uint8_t ucKind = ucCode >= 73 ? h[11] : 1;

    INTERNAL_ERROR e = 0;
    OPEN_RESULT r;
    do {
        if ((e = CheckHandle(ulConnection, u, a.usHandle)) != 0) break;
        if (ucKind != 1 && ucKind != 2) {
            e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection);
            break;
        }
        if (ucKind == 2 && ucCode == 75) {
            e = TblLogged(ERR_CLIENT_TOO_OLD, ulConnection);
            break;
        }
        a.ucKind = ucKind;
        if (!u.pucDataBuffer || u.ulDataLength < kAliasSize) {
            e = TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
            break;
        }
        std::memcpy(a.acAlias, u.pucDataBuffer, kAliasSize);
        if ((e = CopyDataText(ulConnection, u, kAliasSize, a.acPath, sizeof a.acPath, nullptr)) != 0) break;
        if (usShared > 1 || usReadOnly > 1) {
            e = TblLogged(ERR_BAD_FLAGS, ulConnection);
            break;
        }
        a.bShared = usShared == 1;
        a.bReadOnly = usReadOnly == 1;
        const std::size_t nPath = std::strlen(a.acPath);
        if (nPath < 1 || nPath > 259) {
            e = TblLogged(ERR_BAD_FILE_NAME, ulConnection);
            break;
        }
        if (a.ucLockingMode < 1 || a.ucLockingMode > 5) {
            e = TblLogged(ERR_BAD_LOCKING_MODE, ulConnection);
            break;
        }
        e = OpenTableCore(ulConnection, u, a, r);
    } while (false);

    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    std::uint8_t *hr = pstHeader->aucBytes;
    plat::PutU32(hr + RPH_STATUS, 0);
    if (ucCode >= 59) {
        const bool bIndex = r.usTagCount != 0xFFFF && r.usTagCount > 0;
        plat::PutU16(hr + 4, bIndex ? r.usIndexSlot : 0);
        plat::PutU16(hr + 6, bIndex ? r.usTagCount : 0xFFFF);
        u.usReplyHeaderLength = 8;
    } else {
        u.usReplyHeaderLength = 4;
    }
    u.ulDataLength = r.ulHeaderLength;   // the raw header (32 or 400 bytes)
}

INTERNAL_ERROR TblOpenDictionaryTable(std::uint32_t ulConnection, TBL_DICT_OPEN &o)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return ERR_BAD_USER_ID;
    OPEN_ARGS a;
    a.usHandle = o.usGivenHandle;
    a.bShared = o.bShared;
    a.bReadOnly = o.bReadOnly;
    a.ucLockingMode = o.ucLockingMode;
    a.ucOption = o.ucOption;
    a.bAnsi = o.bAnsi;
    a.ucKind = o.ucKind;
    a.ucLockSharing = o.ucLockSharing;
    std::memcpy(a.acAlias, o.acAlias, kAliasSize);
    std::snprintf(a.acPath, sizeof a.acPath, "%s", o.acPath);
    std::memcpy(a.acPassword, o.acPassword, sizeof a.acPassword);
    a.acPassword[kPasswordMax] = 0;
    a.pstDictionary = &o;
    OPEN_RESULT r;
    const INTERNAL_ERROR e = OpenTableCore(ulConnection, *pu, a, r);
    explicit_bzero(a.acPassword, sizeof a.acPassword);
    if (e) return e;
    o.usHandle = r.usHandle;
    o.ulDataLength = r.ulHeaderLength;
    o.bEncryptOn = r.bEncryptOn;
    std::snprintf(o.acPath, sizeof o.acPath, "%s", a.acPath);   // as resolved
    return 0;
}

// ---- create -------------------------------------------------------------------

namespace {

// Memo kind of a table image about to be created.
std::uint8_t ImageMemoType(const std::uint8_t *pucImage, std::uint32_t ulLength, bool bJxb)
{
    if (bJxb) return (plat::GetU32(pucImage + JXB_OFS_FLAGS) & JXB_FLAG_MEMO) ? TBL_MEMO_JXV : TBL_MEMO_NONE;
    const std::uint32_t ulHeaderLength = plat::GetU16(pucImage + DBF_OFS_HEADER_LENGTH);
    const std::uint32_t ulCount = DbfCountDescriptors(pucImage, ulHeaderLength < ulLength ? ulHeaderLength : ulLength);
    bool bMemoColumns = false;
    for (std::uint32_t n = 0; n < ulCount && DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * (n + 1) <= ulLength; ++n) {
        const char c = char(pucImage[DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n + DBF_DESC_TYPE] & 0xDF);
        if (c == 'M' || c == 'G' || c == 'P') bMemoColumns = true;
    }
    return DbfMemoTypeOf(pucImage[DBF_OFS_VERSION], pucImage[DBF_OFS_TABLE_FLAGS], bMemoColumns);
}

// The image must at least hold what the create writes from it: a DBF
// header as long as it says, a JXB header and its field-list size byte.
bool ImageIsDictionary(const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    return ulLength >= JXB_SIGNATURE_SIZE && std::memcmp(pucImage, JXB_DICTIONARY_SIGNATURE, sizeof JXB_DICTIONARY_SIGNATURE) == 0;
}

bool ImageComplete(const std::uint8_t *pucImage, std::uint32_t ulLength, bool bJxb)
{
    if (bJxb) return ulLength > JXB_HEADER_SIZE;
    if (ulLength < DBF_HEADER_SIZE) return false;
    const std::uint32_t ulHeaderLength = plat::GetU16(pucImage + DBF_OFS_HEADER_LENGTH);
    return ulHeaderLength >= DBF_HEADER_SIZE && ulHeaderLength <= ulLength;
}

} // namespace

void RddCreateTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    TblInstallCharsetResolver();
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucCode = h[RQH_CODE];
    const std::uint16_t usGiven = plat::GetU16(h + 1);
    const std::uint32_t ulBlockSize = plat::GetU32(h + 3);
    const std::uint16_t usImageLength = plat::GetU16(h + 7);
    const std::uint16_t usImageOffset = plat::GetU16(h + 9);
    const std::uint8_t ucLockingMode = h[11];
    const std::uint8_t ucOption = ucCode >= 2 ? h[12] : 1;
    std::uint8_t ucKind = ucCode >= 58 ? h[13] : 1;

    char acPath[TBL_MAX_PATH + 1] = {};
    INTERNAL_ERROR e = CopyDataText(ulConnection, u, 0, acPath, sizeof acPath, nullptr);
    if (!e && usGiven && (usGiven >= u.usHandleCapacity || !u.pulHandleArray)) e = TblLogged(ERR_BAD_WORK_AREA, ulConnection);
    const std::size_t nPath = std::strlen(acPath);
    if (!e && (nPath < 1 || nPath > 259)) e = TblLogged(ERR_BAD_FILE_NAME, ulConnection);
    if (!e && (ucLockingMode < 1 || ucLockingMode > 5)) e = TblLogged(ERR_BAD_LOCKING_MODE, ulConnection);
    const bool bShort = ucKind == 3;
    if (bShort) ucKind = 2;
    if (!e && ucKind != 1 && ucKind != 2) e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection);
    if (!e && (ulBlockSize < 1 || ulBlockSize > 1024)) e = TblLogged(ERR_BAD_MEMO_BLOCK_SIZE, ulConnection);
    const bool bJxb = ucKind == 2;
    const std::uint32_t ulDataLength = u.ulDataLength <= u.ulDataBufferSize ? u.ulDataLength : u.ulDataBufferSize;
    // The image must lie inside the request data.
    if (!e && (std::uint32_t(usImageOffset) + usImageLength > ulDataLength ||
               !ImageComplete(u.pucDataBuffer + usImageOffset, usImageLength, bJxb)))
        e = TblLogged(ERR_BAD_DATA_SIZE, ulConnection, acPath);
    if (!e) e = TblResolvePath(acPath);
    // Data dictionaries are made by the dictionary layer alone, and no create
    // replaces one: the image's signature must say which it is.
    const std::uint8_t *pucImage = u.pucDataBuffer + usImageOffset;
    if (!e && ((bJxb && (bShort != ImageIsDictionary(pucImage, usImageLength) ||
                         (bShort && !TblDictionaryOpenAllowed(u, acPath)))) ||
               TblIsDictionaryFile(acPath)))
        e = TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, acPath);
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }

    // Create always with no sharing: a table that is open here or in
    // another program is refused and stays as it is.
    if ((e = DbfCreateFile(acPath, pucImage, usImageLength, bJxb)) != 0) {
        if (ErrCode(e) != ErrCode(ERR_FILE_CREATE)) e = ERR_FILE_CREATE;
        AnswerStatus(u, pstHeader, e);
        return;
    }
    std::string strMemo;
    const std::uint8_t ucMemoType = ImageMemoType(pucImage, usImageLength, bJxb);
    if (ucMemoType != TBL_MEMO_NONE) {
        const char *pszExt = ucMemoType == TBL_MEMO_DBT ? ".dbt" : ucMemoType == TBL_MEMO_FPT ? ".fpt"
                                                         : (bShort ? ".xv" : ".jxv");
        TblFindCompanionFile(acPath, pszExt, strMemo);
        e = MemoCreateForTable(strMemo.c_str(), ucMemoType, ulBlockSize, ucLockingMode);
    }
    // A dictionary holds secrets whose format cannot change: its owner alone reads it.
    if (!e && bShort) e = TblMakeFilesPrivate(acPath, strMemo);
    // A table that cannot be used is not left behind.
    auto removeFiles = [&]() {
        plat::DeleteFile(acPath);
        if (!strMemo.empty()) plat::DeleteFile(strMemo);
    };
    if (e) {
        removeFiles();
        AnswerStatus(u, pstHeader, e);
        return;
    }

    TBL_OPEN_REQUEST stRequest;
    stRequest.ucKind = bShort ? 3 : ucKind;
    stRequest.bShared = false;
    stRequest.bReadOnly = false;
    stRequest.ucLockingMode = ucLockingMode;
    HANDLE_CLAIM stHandle;
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    {
        plat::CsGuard guard(gcsOpenFiles);
        if (usGiven) {
            if (u.pulHandleArray[usGiven]) {
                TblCloseStatementTable(ulConnection, usGiven, "handle reused by a create");
                if (HandleCounted(u, usGiven) && u.usHandleCount) --u.usHandleCount;
            }
            stHandle.usHandle = usGiven;
        } else {
            e = ClaimNewHandle(ulConnection, u, false, stHandle);
        }
        if (!e) e = TblAllocWorkArea(&ulWorkArea);
        bool bFound = false;
        if (!e) e = TblFindOpenTable(acPath, stRequest, &ulTable, &bFound);
        if (!e) {
            WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
            w.ulOpenTable = ulTable;
            w.ulOwner = ulConnection;
            w.ucAnsi = bJxb ? 1 : 0;
            w.ucEncryptOn = 0;
            w.ucOpenOption = ucOption;
            w.ucServerOnly = bShort && u.usCallDepth > 0 ? 1 : 0;
            w.usHandle = stHandle.usHandle;
            w.stDescent.usDepth = 0xFFFF;
            w.stPageCache.ulPage = 0xFFFFFFFFu;
            u.pulHandleArray[stHandle.usHandle] = ulWorkArea;
        } else {
            DbfFreeWorkArea(ulConnection, 0, ulWorkArea, 0);
        }
    }
    if (e) {
        UndoHandle(u, stHandle);
        removeFiles();
        AnswerStatus(u, pstHeader, e);
        return;
    }
    SetCurrentHandle(stHandle.usHandle);
    if (stHandle.bNew) u.usNextHandle = stHandle.usHandle;
    if (HandleCounted(u, stHandle.usHandle)) ++u.usHandleCount;
    std::uint8_t *hr = pstHeader->aucBytes;
    plat::PutU32(hr + RPH_STATUS, 0);
    u.ulDataLength = 0;
    if (stHandle.bNew) {
        plat::PutU16(hr + 4, stHandle.usHandle);
        u.usReplyHeaderLength = 6;
    } else {
        u.usReplyHeaderLength = 4;
    }
}

void RddCreateDatabaseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    // Without a data dictionary only temporary tables may be made here, and
    // those are made by the in-process client engine, which this server does
    // not carry: the request is refused either way.
    AnswerStatus(*u, pstHeader, TblLogged(ERR_BAD_REQUEST_CODE, ulConnection));
}

// ---- close, header, count and the small ones ---------------------------------------

namespace {

// Whether another handle of the connection uses the open table.
bool OtherWorkAreaOn(const USER_ENTRY &u, std::uint16_t usHandle, std::uint32_t ulTable)
{
    for (std::uint32_t h = 1; u.pulHandleArray && h < u.usHandleCapacity; ++h) {
        const std::uint32_t ulWorkArea = u.pulHandleArray[h];
        if (h != usHandle && ulWorkArea && ulWorkArea < gulWorkAreaTableSize &&
            gpstWorkAreaTable[ulWorkArea].ulOpenTable == ulTable)
            return true;
    }
    return false;
}

} // namespace

void RddCloseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + 1);
    const std::uint32_t ulOptions = u.usClientProtocol >= 20 ? plat::GetU32(h + 3) : 0;
    INTERNAL_ERROR e = CheckHandle(ulConnection, u, usHandle);
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    if (!e) e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea);
    if (!e) e = TblGetTable(ulConnection, usHandle, &ulTable);
    if (!e && (ulOptions & 0x01) && !gpstFileTable[ulTable].pstTempTable) e = TblLogged(ERR_BAD_WORK_AREA, ulConnection);
    if (!e) {
        const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        const OPEN_TABLE &t = gpstFileTable[ulTable];
        // Nor the connection's last work area on a table its transaction
        // changed through another way (an append, a work area closed
        // before): once the entry is free another open takes it, and the
        // commit or rollback would act on that table instead.
        if (u.ucInTransaction && !t.pstRecordCache && !t.ucNoTransaction &&
            (w.ucWritten || (!OtherWorkAreaOn(u, usHandle, ulTable) && gpfnTpsUsesTable &&
                             gpfnTpsUsesTable(ulConnection, ulTable))))
            e = TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
    }
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    if (ulOptions & 0x01) gpstFileTable[ulTable].ucDeleteOnClose = 1;
    {
        plat::CsGuard guard(gcsOpenFiles);
        e = TblCloseWorkArea(ulWorkArea);
    }
    u.pulHandleArray[usHandle] = 0;
    if (HandleCounted(u, usHandle) && u.usHandleCount) --u.usHandleCount;
    MoveRunRIDetaches(ulConnection);
    AnswerStatus(u, pstHeader, e);
}

void RddReadDBFHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + 1);
    const std::uint8_t ucDescriptors = h[3];
    INTERNAL_ERROR e = CheckHandle(ulConnection, u, usHandle);
    std::uint32_t ulTable = 0;
    if (!e) e = TblGetTable(ulConnection, usHandle, &ulTable);
    if (!e && ucDescriptors > 1) e = TblLogged(ERR_BAD_FLAGS, ulConnection);
    std::uint32_t ulLength = 0;
    if (!e) e = MemGrowUserBuffer(ulConnection, DbfHeaderReplySize(ulTable), false);
    if (!e) e = DbfReadHeader(ulTable, ucDescriptors == 1, u.pucDataBuffer, u.ulDataBufferSize, &ulLength);
    AnswerStatus(u, pstHeader, e);
    if (!e) u.ulDataLength = ulLength;
}

void RddReadRecordCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + 1);
    INTERNAL_ERROR e = CheckHandle(ulConnection, u, usHandle);
    std::uint32_t ulTable = 0;
    if (!e) e = TblGetTable(ulConnection, usHandle, &ulTable);
    if (!e) e = TblRefreshSharedCount(ulTable, nullptr);
    if (e) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    plat::PutU32(h + RPH_STATUS, 0);
    plat::PutU32(h + 4, t.ulRecordCount);
    plat::PutU32(h + 8, t.ulFreeRecordCount);
    u.usReplyHeaderLength = 12;
    u.ulDataLength = 0;
}

void RddRejectOldEncryption(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    AnswerStatus(*u, pstHeader, TblLogged(ERR_OLD_ENCRYPTION_REQUEST, ulConnection));
}

void RddNoOperation(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    AnswerStatus(*u, pstHeader, 0);
}

void RddGetCharTables(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu) return;
    USER_ENTRY &u = *pu;
    const std::uint8_t *h = pstHeader->aucBytes;
    const bool bAll = h[RQH_CODE] == 78 || plat::GetU16(h + 3) == 1;
    const std::size_t nSize = bAll ? INTRN_ALL_TABLES_SIZE : INTRN_CONVERSION_TABLES_SIZE;
    // The builder writes up to 2048 bytes whichever tables are asked for.
    if (INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, INTRN_ALL_TABLES_SIZE, false)) {
        AnswerStatus(u, pstHeader, e);
        return;
    }
    const std::size_t nWritten = IntrnBuildCharTables(bAll, u.pucDataBuffer);
    AnswerStatus(u, pstHeader, 0);
    u.ulDataLength = std::uint32_t(nWritten < nSize ? nWritten : nSize);
}
