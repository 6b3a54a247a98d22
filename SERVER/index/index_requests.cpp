// Request handlers of the index engine.
#include "index/index_requests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "index/cdx_kind.h"
#include "index/compact_format.h"
#include "index/index_file.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/dispatch.h"
#include "runtime/service.h"
#include "table/table_util.h"
#include "table/transactions.h"
#include "table/work_area.h"

namespace {

using plat::GetU16;
using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

// Answers the client requests that create, open, close, read, write, lock and repair index files,
// and those that change tags and keys. A handler takes its fields from the request header, does
// its checks and work in a lambda or helper that stops at the first error, and then has Reply
// store the status and lengths in the same header and the user entry. A file is reached through
// the connection's work area and a slot number, which lead to an entry of the shared index table.
// Handlers that rewrite tags, pages or the whole file also drop the work area's cached pages and
// descent, which describe the old content.
void Reply(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e, std::uint16_t usHeaderLength,
           std::uint32_t ulDataLength = 0)
{
    // The status goes in before the user lookup, so it reaches the header even when the connection
    // has no user entry; only the two lengths are skipped then.
    PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    u->usReplyHeaderLength = usHeaderLength;
    // An error forces the data length to 0, so handlers can pass the length they had built up
    // without clearing it first.
    u->ulDataLength = e ? 0 : ulDataLength;
}

// Slots and tags are signed in the request: 0xFFFF reads as -1, the tag number of a single order.
std::int16_t I16(const std::uint8_t *p) { return std::int16_t(GetU16(p)); }

INTERNAL_ERROR CheckSlot(std::uint32_t ulConnection, std::int16_t sSlot)
{
    // The accepted range, 0 to INDEX_SLOTS - 1, is the one in which a slot may index aulIndex of
    // the work area.
    return sSlot < 0 || sSlot >= INDEX_SLOTS ? TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection) : 0;
}

INTERNAL_ERROR CheckTag(std::uint32_t ulConnection, std::int16_t sTag, std::int16_t sLow)
{
    // sLow decides whether -1 passes: key changes and lock requests give -1, because a single
    // order has no tag, while adding or deleting a tag gives 0.
    return sTag < sLow || sTag > 49 ? TblLogged(ERR_BAD_TAG_NUMBER, ulConnection) : 0;
}

// The checks of a request naming a work area and an index slot, in the
// order they answer (handle 9012, slot 9014), then the slot's entry.
INTERNAL_ERROR SlotEntry(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::uint32_t *pulEntry)
{
    *pulEntry = 0;
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
    return IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, pulEntry);
}

// Kinds a request may name (5 only builds).
bool KnownKind(std::uint8_t k)
{
    // A pass only means that the number may be named in a request; RddCreateIndex still asks
    // IndexKindOps for the table and refuses a kind without one.
    return k == INDEX_TYPE_NTX || k == INDEX_TYPE_IDX || k == INDEX_TYPE_CDX || k == INDEX_TYPE_CIDX ||
           k == INDEX_TYPE_JXK;
}

// The file name of the request data: NUL-terminated or ending with the data.
INTERNAL_ERROR FileName(std::uint32_t ulConnection, char *pszOut)
{
    pszOut[0] = 0;
    USER_ENTRY *u = TblUser(ulConnection);
    // The length sent is capped at the buffer's size, and a missing user or buffer counts as 0, so
    // the scan cannot run past the buffer and an absent name ends as a bad file name.
    const std::uint32_t ulLength = u && u->pucDataBuffer ? std::min(u->ulDataLength, u->ulDataBufferSize) : 0;
    std::uint32_t n = 0;
    while (n < ulLength && u->pucDataBuffer[n] != 0) ++n;
    // The name must be shorter than TBL_MAX_PATH, which leaves room for the terminator in the
    // callers' arrays of TBL_MAX_PATH + 1.
    if (n == 0 || n >= TBL_MAX_PATH) return TblLogged(ERR_BAD_FILE_NAME, ulConnection);
    std::memcpy(pszOut, u->pucDataBuffer, n);
    pszOut[n] = 0;
    // The name is resolved in the caller's own array, so the resolved form is what gets opened,
    // stored and logged afterwards.
    return TblResolvePath(pszOut);
}

// Request data as bytes (at least ulNeed of them).
INTERNAL_ERROR Data(std::uint32_t ulConnection, std::uint32_t ulNeed, const std::uint8_t **ppData,
                    std::uint32_t *pulLength = nullptr)
{
    // The pointer handed out leads into the user's own data buffer and holds only while that
    // buffer stays in place. The key, page and header handlers therefore copy the bytes before
    // they go on.
    USER_ENTRY *u = TblUser(ulConnection);
    const std::uint32_t ulLength = u && u->pucDataBuffer ? std::min(u->ulDataLength, u->ulDataBufferSize) : 0;
    // Only too little data is an error; surplus bytes are accepted and reported through pulLength
    // to callers that ask.
    if (ulLength < ulNeed) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    *ppData = u->pucDataBuffer;
    if (pulLength) *pulLength = ulLength;
    return 0;
}

// Work area and order of the request's handle and slot.
INTERNAL_ERROR Order(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                     INDEX_ORDER *o, const INDEX_KIND_OPS **ppOps)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, sTag, o)) return e;
    *ppOps = IndexOrderOps(*o);
    // Callers may use *ppOps without a null test after success. Single operations in the table can
    // still be null, which is why KeyChange tests pfnKeyLength.
    return *ppOps ? 0 : INDEX_BAD_TYPE;
}

bool InTransaction(std::uint32_t ulConnection)
{
    // A connection without a user entry counts as being outside a transaction.
    const USER_ENTRY *u = TblUser(ulConnection);
    return u && u->ucInTransaction;
}

} // namespace

// ---- 7, 59: create -------------------------------------------------------------------

void RddCreateIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::uint8_t ucKind = h[3];
    std::int16_t sSlot = -1;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        if (!KnownKind(ucKind)) return TblLogged(INDEX_BAD_TYPE, ulConnection);
        char acPath[TBL_MAX_PATH + 1];
        if (const INTERNAL_ERROR e = FileName(ulConnection, acPath)) return e;
        const INDEX_KIND_OPS *ops = IndexKindOps(ucKind);
        if (!ops) return TblLogged(INDEX_BAD_TYPE, ulConnection, acPath);
        std::uint32_t ulWorkArea = 0, ulTable = 0;
        if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
        if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &ulTable)) return e;
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        std::int16_t sFree = -1;
        // A slot holds an entry number, with 0 for free, and the lowest free slot wins: with slots
        // 0 and 1 taken, the new file gets slot 2.
        for (std::int16_t i = 0; i < INDEX_SLOTS && sFree < 0; ++i)
            if (w.aulIndex[i] == 0) sFree = i;
        if (sFree < 0) return TblLogged(ERR_LIMIT_EXCEEDED, ulConnection, acPath);
        // The section is held from the search for a free entry until the entry is claimed by its
        // use count and stored in the slot. Without it two connections could pick the same entry.
        plat::CsGuard g(gcsOpenFiles);
        std::uint32_t ulEntry = 0;
        // Entry 0 is passed over, because 0 means a free slot in aulIndex and "none found" in this
        // search.
        for (std::uint32_t i = 1; i < gulIndexTableEntries && !ulEntry; ++i)
            if (gpstIndexTable[i].ulUseCount == 0) ulEntry = i;
        if (!ulEntry) {
            ++gulIndexOpenRefused;
            return TblLogged(ERR_TOO_MANY_INDEX_FILES, ulConnection, acPath);
        }
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        // The reset has to come before CreateFile, which stores the new handle in this same entry.
        IdxResetEntry(x);
        // Share mode 0 keeps others from opening the file while it is held here, and kCreateAlways
        // empties a file that already has this name. On failure the use count has not been set
        // yet, so the entry remains free.
        if (!plat::CreateFile(acPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                              plat::kFileAttributeNormal, x.hFile)) {
            LOG_ERROR(plat::GetLastError(), ulConnection, acPath);
            return TblLogged(ERR_INDEX_OPEN_FAILED, ulConnection, acPath);
        }
        IdxSetFileName(x, acPath);
        x.ucIndexType = ucKind;
        x.ulUseCount = 1;
        x.ucInUse = 1;
        x.sOpenShared = 0;
        // The index takes over the locking mode of the table it is created for.
        x.ucLockScheme = gpstFileTable[ulTable].ucLockingMode;
        x.ulTable = ulTable;
        x.ulPageSize = ops->ulPageSize;
        // Nothing has been written yet, so the file has no header or page at this point; they come
        // with later requests.
        x.ullFileSize = 0;
        IndexFileIdentity(x);
        // Only the compound kinds get a tag array here, at its full size at once, so that a tag
        // number can index it directly.
        if (ucKind == INDEX_TYPE_CDX || ucKind == INDEX_TYPE_JXK) x.astTags.resize(INDEX_MAX_TAGS);
        if (++gulIndexFilesOpen > gulIndexFilesMaxOpen) gulIndexFilesMaxOpen = gulIndexFilesOpen;
        IndexSizePageCache(ulWorkArea, ops->ulPageSize);
        // The slot is filled after the last step that can fail, so a failed creation leaves the
        // work area's slots as they were.
        w.aulIndex[sFree] = ulEntry;
        sSlot = sFree;
        return 0;
    };
    const INTERNAL_ERROR e = run();
    // A failed creation answers slot -1, sent as 0xFFFF, whereas a failed open answers 0.
    PutU16(pstHeader->aucBytes + 4, std::uint16_t(e ? -1 : sSlot));
    Reply(ulConnection, pstHeader, e, 6);
}

// ---- 8: open ---------------------------------------------------------------------------

void RddIndexOpen(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::uint16_t usShared = GetU16(h + 3), usReadOnly = GetU16(h + 5);
    const std::uint8_t ucKind = h[7];
    std::int16_t sSlot = -1;
    std::uint16_t usTags = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        // Each flag must be exactly 0 or 1; a larger value is refused, not read as true.
        if (usShared > 1 || usReadOnly > 1) return TblLogged(ERR_BAD_FLAGS, ulConnection);
        if (!KnownKind(ucKind)) return TblLogged(INDEX_BAD_TYPE, ulConnection);
        char acPath[TBL_MAX_PATH + 1];
        if (const INTERNAL_ERROR e = FileName(ulConnection, acPath)) return e;
        return IndexOpen(acPath, ulConnection, usHandle, ucKind, usShared != 0, usReadOnly != 0, &sSlot, &usTags);
    };
    const INTERNAL_ERROR e = run();
    // The reply reuses bytes 4 to 7, which held the read-only flag and the kind, so the request
    // must have been read into locals by now. A failure answers slot 0, which is also a valid
    // slot, so only the status tells the two apart.
    PutU16(pstHeader->aucBytes + 4, e ? 0 : std::uint16_t(sSlot));
    PutU16(pstHeader->aucBytes + 6, e ? 0 : usTags);
    Reply(ulConnection, pstHeader, e, 8);
}

// ---- 9: close --------------------------------------------------------------------------

void RddCloseIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3);
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
        std::uint32_t ulWorkArea = 0, ulEntry = 0;
        if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
        {
            plat::CsGuard g(gcsOpenFiles);
            if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        }
        // Uncommitted key changes of this file would be lost with it. The
        // check takes the transaction section, which ranks before the open
        // files' one; the slot is this connection's, so the entry stays.
        if (const INTERNAL_ERROR e = TpsCloseIndexCheck(ulConnection, ulEntry)) return e;
        plat::CsGuard g(gcsOpenFiles);
        // The lookup is repeated under the section that now also covers the close, so the entry
        // closed is the one in the slot at this moment, not a number kept from before the section
        // was given back.
        if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        const INTERNAL_ERROR e = IndexCloseFile(ulEntry);
        // The slot is emptied even when the close reports an error; the error still goes back to
        // the client.
        w.aulIndex[sSlot] = 0;
        // The work area has one descent, which belongs to one slot. It is dropped only if it stood
        // in the file being closed, so a position in another index survives, while the page cache
        // goes in either case.
        if (w.stDescent.usIndexSlot == std::uint16_t(sSlot)) w.stDescent.usDepth = INDEX_DEPTH_NONE;
        IndexDropCache(&w.stPageCache);
        return e;
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 10, 11: tags ------------------------------------------------------------------------

namespace {

// What both tag requests check and resolve: the fields, the work area,
// the entry opened by this connection alone, and that it is compound.
INTERNAL_ERROR TagRequest(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, bool bAdd, INDEX_ORDER *o)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3), sTag = I16(h + 5);
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
    if (const INTERNAL_ERROR e = CheckTag(ulConnection, sTag, 0)) return e;
    // Only deletion is barred inside a transaction; an added tag passes this test.
    if (!bAdd && InTransaction(ulConnection)) return TblLogged(ERR_IN_TRANSACTION, ulConnection);
    std::uint32_t ulWorkArea = 0, ulEntry = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    if (const INTERNAL_ERROR e = ReqCheckIndexUnshared(&x, &gpstWorkAreaTable[ulWorkArea])) return e;
    // The other kinds hold a single order, so there is no tag to add or remove.
    if (x.ucIndexType != INDEX_TYPE_CDX && x.ucIndexType != INDEX_TYPE_JXK)
        return TblLogged(ERR_TAG_CHANGE_ON_IDX, ulConnection, x.szFileName);
    // Tag -1 makes an order for the file as a whole. The tag to change is not part of it and goes
    // to CdxKindAddTag or CdxKindDeleteTag as an argument of its own.
    return IndexMakeOrder(ulConnection, ulWorkArea, sSlot, -1, o);
}

// The work area forgets its position in the file after a tag change.
void AfterTagChange(INDEX_ORDER &o)
{
    IndexDescentDrop(o);
    IndexDropCache(o.pstCache);
}

// Request 11 with the all-tags flag: the compound file goes, closed and
// deleted; a structural CDX first clears the table's flag.
INTERNAL_ERROR RemoveCompoundFile(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, INDEX_ORDER &o)
{
    INDEX_ENTRY &x = *o.pstEntry;
    const bool bCdx = x.ucIndexType == INDEX_TYPE_CDX;
    // The tags are emptied first so that CdxUpdateStructuralFlag, which is given this entry, meets
    // it with no tags left.
    for (INDEX_TAG &t : x.astTags) t = INDEX_TAG{};
    x.sTagCount = 0;
    if (bCdx)
        if (const INTERNAL_ERROR e = CdxUpdateStructuralFlag(ulConnection, x)) return e;
    // The name is copied because the entry may be reset or reused once the file is closed, and
    // both the deletion and its error log still need it.
    const std::string strName = x.szFileName;
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    {
        // Closing the file and emptying the slot happen in one hold of the section, so nobody else
        // holding it finds the slot pointing at a closed entry. If the close fails, the slot keeps
        // its entry and the file is not deleted.
        plat::CsGuard g(gcsOpenFiles);
        if (const INTERNAL_ERROR e = IndexCloseFile(o.ulEntry)) return e;
        w.aulIndex[sSlot] = 0;
    }
    // Unlike the close request, this drops the descent without comparing its slot, so a position
    // in another index of the work area is lost too.
    w.stDescent.usDepth = INDEX_DEPTH_NONE;
    IndexDropCache(&w.stPageCache);
    // Deletion comes last, when the handle is closed. If it fails the client gets an error, but
    // the file is already closed and its slot free.
    if (!plat::DeleteFile(strName.c_str())) {
        LOG_ERROR(plat::GetLastError(), ulConnection, strName.c_str());
        return TblLogged(ERR_SERVER_FILE_ACCESS, ulConnection, strName.c_str());
    }
    return 0;
}

} // namespace

void RddAddTag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    std::uint32_t ulRoot = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        INDEX_ORDER o;
        if (const INTERNAL_ERROR e = TagRequest(ulConnection, pstHeader, true, &o)) return e;
        const std::uint8_t *pucData = nullptr;
        // The data must hold 1024 bytes for the new tag's header image; bytes beyond that are
        // ignored.
        if (const INTERNAL_ERROR e = Data(ulConnection, 1024, &pucData)) return e;
        std::vector<std::uint8_t> image(pucData, pucData + 1024);
        // The name: at most 10 characters, NUL-terminated.
        char acName[11] = {};
        // At most 10 of the 11 bytes are filled, so a name of full length is still terminated. A
        // shorter one ends at its first zero byte.
        for (std::size_t i = 0; i < 10 && h[7 + i]; ++i) acName[i] = char(h[7 + i]);
        IndexDropCache(o.pstCache);
        INTERNAL_ERROR e = CdxKindAddTag(o, I16(h + 5), acName, image.data(), &ulRoot);
        // This runs after a failure as well, since the attempt may have changed pages before it
        // stopped.
        AfterTagChange(o);
        // The structural flag concerns CDX files alone, and it is updated only once the tag has
        // been added.
        if (!e && o.pstEntry->ucIndexType == INDEX_TYPE_CDX) e = CdxUpdateStructuralFlag(ulConnection, *o.pstEntry);
        return e;
    };
    const INTERNAL_ERROR e = run();
    PutU32(pstHeader->aucBytes + 4, e ? 0 : ulRoot);
    Reply(ulConnection, pstHeader, e, 8);
}

void RddDeleteTag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    auto run = [&]() -> INTERNAL_ERROR {
        INDEX_ORDER o;
        if (const INTERNAL_ERROR e = TagRequest(ulConnection, pstHeader, false, &o)) return e;
        // A nonzero byte 7 removes the whole file. The tag number then selects nothing, although
        // it must still have passed the range check in TagRequest.
        if (h[7]) return RemoveCompoundFile(ulConnection, GetU16(h + 1), I16(h + 3), o);
        // CDX names come in the header (10 characters), JXK names in the data (128).
        std::string strName;
        if (o.pstEntry->ucIndexType == INDEX_TYPE_JXK) {
            const std::uint8_t *pucData = nullptr;
            if (const INTERNAL_ERROR e = Data(ulConnection, 128, &pucData)) return e;
            // The length search stops at 128 bytes, so a name that fills the field needs no
            // terminator; the 10-character CDX name is treated likewise.
            strName.assign(reinterpret_cast<const char *>(pucData), strnlen(reinterpret_cast<const char *>(pucData), 128));
        } else {
            strName.assign(reinterpret_cast<const char *>(h + 8), strnlen(reinterpret_cast<const char *>(h + 8), 10));
        }
        IndexDropCache(o.pstCache);
        // Whatever the outcome, the order's current record is then set to 0, because the order it
        // was reached through may be gone.
        INTERNAL_ERROR e = CdxKindDeleteTag(o, I16(h + 5), strName.c_str());
        *o.pulRecord = 0;
        AfterTagChange(o);
        // As after an addition, the flag is brought up to date only when the tag change itself
        // succeeded.
        if (!e && o.pstEntry->ucIndexType == INDEX_TYPE_CDX) e = CdxUpdateStructuralFlag(ulConnection, *o.pstEntry);
        return e;
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 12, 13, 14: keys ---------------------------------------------------------------------

namespace {

// Tells KeyChange which request it serves. The three share one header layout, and only Update also
// reads an offset at byte 12 and a second key.
enum class KeyRequest { Insert, Delete, Update };

// Serves all three key requests in one path: the checks, then the copies of the keys, then either
// the transaction's log or a direct change of the index. Handle, slot and tag are checked in that
// order, which decides the error a request with several bad fields gets. The result is returned
// and the calling handler writes the reply.
INTERNAL_ERROR KeyChange(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, KeyRequest k)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3), sTag = I16(h + 5);
    const std::uint8_t ucPad = h[7];
    const std::uint32_t ulRecord = GetU32(h + 8);
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
    if (const INTERNAL_ERROR e = CheckTag(ulConnection, sTag, -1)) return e;
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    if (const INTERNAL_ERROR e = Order(ulConnection, usHandle, sSlot, sTag, &o, &ops)) return e;
    // The key length comes from the order and not from the request. It is tested for 0 and for
    // INDEX_MAX_KEY before it sizes any copy.
    const std::uint32_t kl = ops->pfnKeyLength ? ops->pfnKeyLength(*o.pstEntry, sTag) : 0;
    if (kl == 0 || kl > INDEX_MAX_KEY) return TblLogged(INDEX_BAD_TYPE, ulConnection, o.pstEntry->szFileName);
    const std::uint8_t *pucData = nullptr;
    std::uint32_t ulLength = 0;
    if (const INTERNAL_ERROR e = Data(ulConnection, kl, &pucData, &ulLength)) return e;
    const std::uint8_t *pucNew = nullptr;
    if (k == KeyRequest::Update) {
        // An update sends the old key at offset 0 and the new key at the offset given here.
        const std::uint32_t ulNewAt = GetU16(h + 12);
        // Comparing the offset first keeps the subtraction from wrapping. With 20 bytes of data
        // and keys of 8, offset 12 passes (20 - 12 = 8) and offset 13 fails (7 is below 8).
        if (ulNewAt > ulLength || ulLength - ulNewAt < kl) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
        pucNew = pucData + ulNewAt;
    }
    // Both keys are copied out of the request buffer, so the calls below work on bytes that stay
    // put.
    std::vector<std::uint8_t> key(pucData, pucData + kl), key2;
    if (pucNew) key2.assign(pucNew, pucNew + kl);
    // Inside a transaction the change goes through its log.
    if (TpsLogsKeysOf(ulConnection, usHandle)) {
        USER_ENTRY *u = TblUser(ulConnection);
        const TPS_KEY_OP op = k == KeyRequest::Insert ? TPS_KEY_OP::Insert
                              : k == KeyRequest::Delete ? TPS_KEY_OP::Delete : TPS_KEY_OP::Update;
        // The mark counter goes up with each attempt, so a change that could not be logged uses up
        // its number too.
        const INTERNAL_ERROR e = TpsLogKeyChange(ulConnection, usHandle, sSlot, sTag, ulRecord, ucPad, op, key.data(),
                                                 pucNew ? key2.data() : nullptr, u->ulMarkCounter++);
        if (!e) *o.pulRecord = ulRecord;
        return e;
    }
    INTERNAL_ERROR e = 0;
    bool bAdded = false;
    switch (k) {
    case KeyRequest::Insert:
        // bAdded is not looked at afterwards, so the reply does not tell the client whether a
        // unique order already held the key.
        e = IndexInsertKey(ulConnection, usHandle, sSlot, sTag, o.ulEntry, ulRecord, ucPad, key.data(), &bAdded, false, 0);
        break;
    case KeyRequest::Delete:
        e = IndexDeleteKey(ulConnection, usHandle, sSlot, sTag, o.ulEntry, ulRecord, 0, key.data(), false);
        break;
    case KeyRequest::Update:
        // The pad is the last argument here, not the one after the record as in the insert.
        e = IndexUpdateKey(ulConnection, usHandle, sSlot, sTag, o.ulEntry, ulRecord, 0, key.data(), key2.data(), false,
                           ucPad);
        break;
    }
    // As in the transaction path, the record becomes the order's current one only on success; a
    // failure leaves the position alone.
    if (!e) *o.pulRecord = ulRecord;
    return e;
}

} // namespace

void RddInsertKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    Reply(ulConnection, pstHeader, KeyChange(ulConnection, pstHeader, KeyRequest::Insert), 4);
}

void RddDeleteKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    Reply(ulConnection, pstHeader, KeyChange(ulConnection, pstHeader, KeyRequest::Delete), 4);
}

void RddUpdateKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    Reply(ulConnection, pstHeader, KeyChange(ulConnection, pstHeader, KeyRequest::Update), 4);
}

// ---- 15, 16: headers -------------------------------------------------------------------------

void RddReadIndexHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    std::int16_t sSlot = I16(h + 3);
    std::uint32_t ulData = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        // The name form (the slot's complement) asks for an index file a
        // dictionary open opened, whose name the open's reply does not
        // carry: its header is the answer, as for the plain form.
        if (sSlot < 0) sSlot = std::int16_t(-(sSlot + 1));
        // The mapping turns -1 into slot 0 and -3 into slot 2. It comes before SlotEntry, which
        // then checks the range of both forms alike.
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = SlotEntry(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        const INDEX_KIND_OPS *ops = IndexKindOps(x.ucIndexType);
        if (!ops || ops->ulHeaderLength == 0) return TblLogged(INDEX_BAD_TYPE, ulConnection, x.szFileName);
        // The buffer is grown before its pointer is fetched, as growing may move it. Room for a
        // path is included, though only the header is sent.
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, ops->ulHeaderLength + TBL_MAX_PATH + 1, false))
            return e;
        USER_ENTRY *u = TblUser(ulConnection);
        // The header is read from the file itself, not put together from the fields of the entry.
        if (const INTERNAL_ERROR e = IndexReadAt(x, ulConnection, u->pucDataBuffer, ops->ulHeaderLength, 0)) return e;
        ulData = ops->ulHeaderLength;
        return 0;
    };
    const INTERNAL_ERROR e = run();
    // These bytes are cleared because one of them still holds part of the request's slot number.
    PutU32(pstHeader->aucBytes + 4, 0);
    Reply(ulConnection, pstHeader, e, 8, ulData);
}

// Takes an entry number and finds its slot by searching the work area, so a caller needs only the
// entry. The kind copies the header fields under the index write lock, and the page cache is
// dropped before that lock is given back, whether or not the write succeeded.
INTERNAL_ERROR IndexWriteHeader(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulEntry,
                                const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    std::int16_t sSlot = -1;
    for (std::int16_t i = 0; i < INDEX_SLOTS && sSlot < 0; ++i)
        if (w.aulIndex[i] == ulEntry) sSlot = i;
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, -1, &o)) return e;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnWriteHeader) return INDEX_BAD_TYPE;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_WRITE, &ulLock)) return e;
    // The result is kept instead of returned at once, because the lock has to be released on
    // failure too.
    const INTERNAL_ERROR e = ops->pfnWriteHeader(o, pucImage, ulLength);
    IndexDropCache(o.pstCache);
    IndexUnlockOrder(o, ulLock);
    return e;
}

void RddWriteIndexHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3);
    auto run = [&]() -> INTERNAL_ERROR {
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = SlotEntry(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        const std::uint8_t *pucData = nullptr;
        std::uint32_t ulLength = 0;
        // Only one byte is demanded here; the actual length is handed on to the kind's
        // pfnWriteHeader.
        if (const INTERNAL_ERROR e = Data(ulConnection, 1, &pucData, &ulLength)) return e;
        std::vector<std::uint8_t> image(pucData, pucData + ulLength);
        return IndexWriteHeader(ulConnection, usHandle, ulEntry, image.data(), ulLength);
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 17, 18: pages ----------------------------------------------------------------------------

void RddReadIndexPage(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3);
    const std::uint32_t ulPosition = GetU32(h + 5);
    std::uint32_t ulData = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = SlotEntry(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        if (x.ulPageSize == 0) return TblLogged(INDEX_BAD_TYPE, ulConnection, x.szFileName);
        // JXK positions count pages, the other kinds send byte offsets. With pages of 512 bytes,
        // position 3 is offset 1536 in a JXK file and offset 3 elsewhere. The product is formed in
        // 64 bits so that a large page number does not wrap.
        const std::uint64_t ullOffset =
            x.ucIndexType == INDEX_TYPE_JXK ? std::uint64_t(ulPosition) * x.ulPageSize : std::uint64_t(ulPosition);
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, x.ulPageSize, false)) return e;
        if (const INTERNAL_ERROR e = IndexReadAt(x, ulConnection, TblUser(ulConnection)->pucDataBuffer, x.ulPageSize,
                                                 ullOffset))
            return e;
        ulData = x.ulPageSize;
        return 0;
    };
    const INTERNAL_ERROR e = run();
    Reply(ulConnection, pstHeader, e, 4, ulData);
}

void RddWriteIndexPage(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3);
    const std::uint32_t ulPosition = GetU32(h + 5);
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
        INDEX_ORDER o;
        const INDEX_KIND_OPS *ops = nullptr;
        if (const INTERNAL_ERROR e = Order(ulConnection, usHandle, sSlot, -1, &o, &ops)) return e;
        INDEX_ENTRY &x = *o.pstEntry;
        const std::uint8_t *pucData = nullptr;
        if (const INTERNAL_ERROR e = Data(ulConnection, x.ulPageSize, &pucData)) return e;
        // The page is checked and copied before the lock is taken, so a request with too little
        // data fails without making others wait.
        std::vector<std::uint8_t> page(pucData, pucData + x.ulPageSize);
        std::uint32_t ulLock = 0;
        if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_WRITE, &ulLock)) return e;
        INTERNAL_ERROR e = 0;
        // The position is handed on as the client sent it, unlike in RddReadIndexPage, which
        // converts JXK page numbers itself.
        if (x.ucIndexType == INDEX_TYPE_NTX) e = IndexWriteNtxPage(o, page.data(), ulPosition);
        else e = CdxKindWritePage(o, page.data(), ulPosition);
        // Cache and descent are dropped while the write lock is still held, and after a failed
        // write as well, since the page may have changed in part.
        IndexDropCache(o.pstCache);
        IndexDescentDrop(o);
        IndexUnlockOrder(o, ulLock);
        return e;
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 33, 36: tag header and link repair --------------------------------------------------

namespace {

// A used tag slot of a compound file (slots of an exclusive open stay
// sparse after a tag deletion, so any used slot counts, not only those
// below the tag count), or -1 where bSingle allows it.
INTERNAL_ERROR CheckUsedTag(std::uint32_t ulConnection, const INDEX_ENTRY &x, std::int16_t sTag, bool bSingle)
{
    if (sTag == -1 && bSingle) return 0;
    // The size test must come before the array is indexed, because the array need not reach the
    // tag number. A header position of 0 marks a slot without a tag.
    if (sTag < 0 || sTag > 49 || std::size_t(sTag) >= x.astTags.size() || x.astTags[std::size_t(sTag)].ulHeaderPos == 0)
        return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
    return 0;
}

} // namespace

void RddReadTagHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3), sTag = I16(h + 5);
    std::uint8_t aucName[128] = {};
    std::uint32_t ulPos = 0, ulData = 0;
    bool bBuffer = false;
    auto run = [&]() -> INTERNAL_ERROR {
        // Here the slot is checked before the handle, the reverse of SlotEntry, so a request with
        // both wrong answers the slot error.
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        std::uint32_t ulEntry = 0, ulWorkArea = 0;
        if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        if (const INTERNAL_ERROR e = CheckUsedTag(ulConnection, x, sTag, false)) return e;
        if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, 1024 + 128, false)) return e;
        // From here on the buffer has room for 1152 bytes, which the failure path at the end
        // relies on when it clears 1024 of them.
        bBuffer = true;
        IndexDropCache(&gpstWorkAreaTable[ulWorkArea].stPageCache);
        if (const INTERNAL_ERROR e = CdxKindTagName(x, sTag, aucName)) return TblLogged(e, ulConnection, x.szFileName);
        const bool bJxk = x.ucIndexType == INDEX_TYPE_JXK;
        ulPos = x.astTags[std::size_t(sTag)].ulHeaderPos;
        std::uint8_t *pucOut = TblUser(ulConnection)->pucDataBuffer;
        // As with page reads, a JXK position counts pages and is scaled to bytes. The reply
        // carries the unscaled ulPos.
        const std::uint64_t ullAt = bJxk ? std::uint64_t(ulPos) * x.ulPageSize : ulPos;
        if (const INTERNAL_ERROR e = IndexReadAt(x, ulConnection, pucOut, 1024, ullAt)) return e;
        ulData = 1024;
        // The text tested is the second half of the 1024 bytes just read. A match turns the
        // request into an error although the read succeeded; JXK headers are not tested.
        if (!bJxk && CidxIsSixExpression(reinterpret_cast<const char *>(pucOut + 512), 512))
            return TblLogged(CIDX_ERR_SIX_EXPR, ulConnection, x.szFileName);
        if (bJxk) {
            // A JXK name may take 128 bytes but the reply header has room for 10, so the whole
            // name follows the tag header in the data, 1024 + 128 = 1152 bytes in all.
            std::memcpy(pucOut + 1024, aucName, 128);
            ulData = 1024 + 128;
        }
        return 0;
    };
    const INTERNAL_ERROR e = run();
    // The copy is made after errors too. The array starts as zeros, so a request that failed
    // before the name was read sends ten zero bytes.
    std::memcpy(pstHeader->aucBytes + 4, aucName, 10);
    PutU32(pstHeader->aucBytes + 14, e ? 0 : ulPos);
    Reply(ulConnection, pstHeader, e, 18, ulData);
    // A failed request still answers 1024 bytes of data; they carry nothing.
    if (e && bBuffer) {
        // This has to follow Reply, which sets the data length to 0 on an error.
        USER_ENTRY *u = TblUser(ulConnection);
        std::memset(u->pucDataBuffer, 0, 1024);
        u->ulDataLength = 1024;
    }
}

void RddRepairOrderLinks(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3), sTag = I16(h + 5);
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, sSlot)) return e;
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        // NTX pages hold no leaf chain, so there are no links of this sort to repair.
        if (x.ucIndexType == INDEX_TYPE_NTX) return TblLogged(INDEX_BAD_TYPE, ulConnection, x.szFileName);
        if (x.ucIndexType == INDEX_TYPE_CDX || x.ucIndexType == INDEX_TYPE_JXK)
            if (const INTERNAL_ERROR e = CheckUsedTag(ulConnection, x, sTag, true)) return e;
        INDEX_ORDER o;
        const INDEX_KIND_OPS *ops = nullptr;
        // In a file not flagged as compound, the tag sent is ignored and -1, the single order, is
        // used.
        if (const INTERNAL_ERROR e = Order(ulConnection, usHandle, sSlot,
                                           (x.ulFlags & INDEX_FLAG_COMPOUND) ? sTag : std::int16_t(-1), &o, &ops))
            return e;
        std::uint32_t ulLock = 0;
        if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_WRITE, &ulLock)) return e;
        // The cache goes before the repair and under the lock, so the repair does not start from
        // pages cached earlier.
        IndexDropCache(o.pstCache);
        const INTERNAL_ERROR e = CdxKindRepairLinks(o);
        IndexUnlockOrder(o, ulLock);
        return e;
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 37: empty the file -----------------------------------------------------------------------

void RddFlushIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3);
    auto run = [&]() -> INTERNAL_ERROR {
        std::uint32_t ulWorkArea = 0, ulEntry = 0;
        if (const INTERNAL_ERROR e = SlotEntry(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        if (const INTERNAL_ERROR e = ReqCheckIndexUnshared(&x, &w)) return e;
        // A custom order of these single-order kinds answers success and keeps its content. The
        // test must stay ahead of the steps below, which empty the file.
        if ((x.ucIndexType == INDEX_TYPE_IDX || x.ucIndexType == INDEX_TYPE_CIDX) && (x.ulFlags & INDEX_FLAG_CUSTOM))
            return 0;
        for (INDEX_TAG &t : x.astTags) t = INDEX_TAG{};
        x.sTagCount = 0;
        // The file is cut to length 0, header included, so it has to be given a new header before
        // it can serve as an index again.
        if (!plat::SetEndOfFileAt(x.hFile, 0)) {
            LOG_ERROR(plat::GetLastError(), ulConnection, x.szFileName);
            return TblLogged(ERR_SET_END_OF_FILE, ulConnection, x.szFileName);
        }
        // Shared pages, file size, descent and page cache all describe the old content; any of
        // them left standing could pass off an old page as part of the emptied file.
        IndexDropSharedPages(x);
        x.ullFileSize = 0;
        // A descent or page cache is valid only for the counter value it was made under, so
        // raising it also invalidates those not cleared here.
        ++x.usChangeCounter;
        w.stDescent.usDepth = INDEX_DEPTH_NONE;
        IndexDropCache(&w.stPageCache);
        return 0;
    };
    Reply(ulConnection, pstHeader, run(), 4);
}

// ---- 90: lock and unlock a set of orders ----------------------------------------------------------

void RddLockIndexes(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucOp = h[3];
    const std::uint16_t usCount = GetU16(h + 4);
    std::uint32_t ulData = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        // 0 locks the orders listed and 1 unlocks them.
        if (ucOp > 1) return TblLogged(ERR_BAD_REQUEST_CODE, ulConnection);
        const std::uint8_t *pucData = nullptr;
        // Each order takes 10 bytes: handle, slot and tag of 2 bytes each and a lock number of 4.
        // Three orders need 30 bytes, and even 65535 of them, 655350 bytes, fit the 32-bit
        // product.
        if (const INTERNAL_ERROR e = Data(ulConnection, std::uint32_t(usCount) * 10, &pucData)) return e;
        // One order of the request. ulPos keeps its place in the list, because locks are taken in
        // sorted order but answered in the order sent; ulLock matters only when unlocking.
        struct Item {
            std::uint16_t usHandle;
            std::int16_t sSlot, sTag;
            std::uint32_t ulLock;
            INDEX_ORDER o;
            std::uint32_t ulPos;
        };
        std::vector<Item> items;
        items.reserve(usCount);
        for (std::uint32_t i = 0; i < usCount; ++i) {
            const std::uint8_t *p = pucData + 10 * i;
            Item it{GetU16(p), I16(p + 2), I16(p + 4), GetU32(p + 6), {}, i};
            if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, it.usHandle)) return e;
            if (const INTERNAL_ERROR e = CheckSlot(ulConnection, it.sSlot)) return e;
            if (const INTERNAL_ERROR e = CheckTag(ulConnection, it.sTag, -1)) return e;
            // Lock number 0 stands for no lock, so an unlock passes over it, though its handle,
            // slot and tag have been checked by then. A lock request skips no item.
            if (ucOp == 1 && it.ulLock == 0) continue;
            const INDEX_KIND_OPS *ops = nullptr;
            if (const INTERNAL_ERROR e = Order(ulConnection, it.usHandle, it.sSlot, it.sTag, &it.o, &ops)) return e;
            items.push_back(it);
        }
        if (ucOp == 1) {
            // Only locks this connection holds: a number sent by another
            // connection, or one already released (and maybe reused), is
            // refused before anything is released.
            plat::CsGuard g(gcsLockTable);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const LOCK_INDEX_FILE v = IndexLockView(items[i].o.ulEntry);
                if (!v.bShared) continue;   // nothing is locked on such a file
                bool bHeld = false;
                std::uint32_t c = v.pstQueue ? v.pstQueue->ulHead : 0;
                // Two bounds keep this walk finite: an index outside the lock table ends it, and n
                // ends it after as many steps as the table has entries, should the links form a
                // loop.
                for (std::uint32_t n = 0; c != 0 && c < gulLockTableSize && n < gulLockTableSize; ++n) {
                    const LOCK_ENTRY &k = gpstLockTable[c];
                    if (c == items[i].ulLock) {
                        // An entry that is still waiting, or that belongs to another connection,
                        // does not count as held.
                        bHeld = k.ulHolder == ulConnection && k.ucGranted;
                        break;
                    }
                    c = k.ulNext;
                }
                // A number repeated within the request is refused too, as it would be released
                // twice. With 5, 8, 5 the third item fails against the first, and nothing is
                // released.
                for (std::size_t j = 0; j < i && bHeld; ++j)
                    bHeld = items[j].ulLock != items[i].ulLock;
                if (!bHeld) return TblLogged(ERR_NOT_LOCKED_BY_USER, ulConnection, items[i].o.pstEntry->szFileName);
            }
            // The lock table's section is still held here, so nothing changes between the check
            // and the release.
            for (const Item &it : items) IndexUnlockOrder(it.o, it.ulLock);
            return 0;
        }
        // One pass in (entry, tag) order, so that two connections locking
        // the same set cannot deadlock.
        std::vector<Item> sorted = items;
        // Entry 4 tag 2, entry 3 tag 7 and entry 4 tag -1, sent in this order, are locked as 3/7,
        // 4/-1, 4/2.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Item &a, const Item &b) {
            return a.o.ulEntry != b.o.ulEntry ? a.o.ulEntry < b.o.ulEntry : a.sTag < b.sTag;
        });
        // Sorting has made equal orders neighbours, so comparing each with the one before finds an
        // order named twice, before any lock is taken.
        for (std::size_t i = 1; i < sorted.size(); ++i)
            if (sorted[i].o.ulEntry == sorted[i - 1].o.ulEntry && sorted[i].sTag == sorted[i - 1].sTag)
                return TblLogged(ERR_RI_LOCK_STATE, ulConnection, sorted[i].o.pstEntry->szFileName);
        // Indexed by place in the request, not by sorted place. The size fits because a lock
        // request keeps all its items.
        std::vector<std::uint32_t> locks(usCount, 0);
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            std::uint32_t n = 0;
            if (const INTERNAL_ERROR e = IndexLockOrder(sorted[i].o, LOCK_MODE_INDEX_WRITE, &n)) {
                // The set is locked as a whole or not at all: when one lock fails, those taken
                // before it are released.
                for (std::size_t j = 0; j < i; ++j) IndexUnlockOrder(sorted[j].o, locks[sorted[j].ulPos]);
                return e;
            }
            locks[sorted[i].ulPos] = n;
        }
        // The buffer still held the request until the items were read from it, so it is grown only
        // now. If that fails, all locks go back, since the client would not learn their numbers. A
        // count of 0 still asks for 4 bytes.
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, std::max<std::uint32_t>(4u * usCount, 4), false)) {
            for (const Item &it : sorted) IndexUnlockOrder(it.o, locks[it.ulPos]);
            return e;
        }
        USER_ENTRY *u = TblUser(ulConnection);
        // The numbers go out in the order the client listed its orders, so it can match them by
        // position and send them back to unlock.
        for (std::uint32_t i = 0; i < usCount; ++i) PutU32(u->pucDataBuffer + 4 * i, locks[i]);
        ulData = 4u * usCount;
        return 0;
    };
    const INTERNAL_ERROR e = run();
    Reply(ulConnection, pstHeader, e, 4, ulData);
}
