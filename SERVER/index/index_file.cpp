// Index files: entries, slots, page I/O with the caches, the key frame.
#include "index/index_file.h"

#include "expr/exp_keys.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "client/error_codes.h"
#include "index/cdx_kind.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "runtime/service.h"
#include "table/charset.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// Local names for the codes answered below. kOpenRefused also serves as the general answer of
// OpenError when the system error is neither a missing file nor a refused access.
constexpr INTERNAL_ERROR kSlotsFull = ERR_LIMIT_EXCEEDED;
constexpr INTERNAL_ERROR kOpenRefused = ERR_INDEX_OPEN_FAILED;
constexpr INTERNAL_ERROR kExclusiveInUse = ERR_INDEX_EXCLUSIVE_ELSEWHERE;
constexpr INTERNAL_ERROR kBadOpenMode = ERR_INDEX_BAD_OPEN_MODE;
constexpr INTERNAL_ERROR kReadError = ERR_READ_ERROR;
constexpr INTERNAL_ERROR kWriteError = ERR_WRITE_ERROR;
// Pages of the shared cache of an entry (direct-mapped by page number).
// NTX pages are the only ones kept there: 4096 of them (4 MB, filled as
// pages are read), so that the leaves of an order on some 10^5 records all
// stay and a random seek reads no page from the file; the other kinds keep
// their pages in their own stores and use the slots only as the mark that
// the file may keep pages.
constexpr std::uint32_t kNtxPage = 1024;
// FindNtxPage takes an entry whose slot array has exactly this size as one with kept NTX pages.
// The size for the other kinds must therefore stay different, or their entries would be read as
// NTX caches.
constexpr std::uint32_t kNtxSharedSlots = 4096;
// One slot makes the array non-empty, which is all the mark needs. Its page number is never
// matched by a look-up, because FindNtxPage asks for the full NTX size.
constexpr std::uint32_t kOtherSharedSlots = 1;

// Answers the code it was given, so that a failing path can log and return in one expression.
INTERNAL_ERROR Logged(INTERNAL_ERROR e, std::uint32_t ulConnection, const char *pszName)
{
    LOG_ERROR(e, ulConnection, pszName);
    return e;
}

// Entry 0 stands for "no index": a work area slot holding 0 is free, and the searches of the table
// begin at 1. This checks the range alone; whether the entry is in use is told by ulUseCount,
// which callers test themselves.
bool ValidEntry(std::uint32_t ulEntry)
{
    return gpstIndexTable && ulEntry != 0 && ulEntry < gulIndexTableEntries;
}

// A file that no other program writes keeps a page cache shared by all work areas.
bool SharedCacheAllowed(const INDEX_ENTRY &e)
{
    // Kept copies are dropped by the writes of IndexWriteAt. A write made by another program does
    // not pass through there, so a file open to such writes must not be given shared slots.
    return e.ucLockScheme == LOCKING_SERVER_ONLY || !e.sOpenShared;
}

// The order's view of a work area (or none).
WORK_AREA *WorkArea(std::uint32_t ulWorkArea)
{
    // Work area 0 is taken as none, like entry 0. The result points into the table itself, so
    // changes made through it are changes to the work area.
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return nullptr;
    return &gpstWorkAreaTable[ulWorkArea];
}

INTERNAL_ERROR OpenError(std::uint32_t ulConnection, const char *pszPath)
{
    // The system error is fetched before anything is logged, since a later system call could
    // replace it. For the same reason this has to be called directly after the open that failed.
    const plat::ErrorCode c = plat::GetLastError();
    LOG_ERROR(c, ulConnection, pszPath);
    if (c == plat::kErrFileNotFound || c == plat::kErrPathNotFound) return ERR_INDEX_NOT_FOUND;
    if (c == plat::kErrAccessDenied) return ERR_INDEX_ACCESS;
    return kOpenRefused;
}

} // namespace

// ---- entries ------------------------------------------------------------------------

INTERNAL_ERROR IndexOpenFile(const char *pszLocalPath, bool bShared, bool bReadOnly, std::uint8_t ucLockScheme,
                             std::uint32_t *pulEntry, std::uint8_t ucKind, bool bReuse, std::uint32_t ulConnection)
{
    *pulEntry = 0;
    // Joins an entry that already has the file open, or else opens the file in a free entry and
    // has its kind load it. The table is searched and filled without a lock taken here; IndexOpen
    // holds gcsOpenFiles around the call.
    if (!gpstIndexTable) return Logged(ERR_INDEX_TABLE, ulConnection, pszLocalPath);
    std::uint64_t ullDevice = 0, ullInode = 0;
    // Files are recognised by device and inode, not by name, so two paths that lead to one file
    // find the same entry. A path without an identity skips the search and is left to fail in
    // CreateFile, which opens existing files only.
    const bool bExists = plat::GetPathIdentity(pszLocalPath, &ullDevice, &ullInode);
    if (bExists) {
        for (std::uint32_t i = 1; i < gulIndexTableEntries; ++i) {
            INDEX_ENTRY &x = gpstIndexTable[i];
            // A free entry may still carry the identity of an earlier file, so the use count is
            // tested before the identity is believed.
            if (x.ulUseCount == 0 || x.ullDevice != ullDevice || x.ullInode != ullInode)
                continue;
            // An entry has a single lock scheme, which IndexLockView hands out for all its users.
            // A second open under another scheme would lock in a way the first does not see.
            if (x.ucLockScheme != ucLockScheme) return Logged(kBadOpenMode, ulConnection, pszLocalPath);
            // Without bReuse both the earlier and the new open must be shared. If the file was
            // opened exclusively and is now asked for shared, or the other way round, the open is
            // refused; with bReuse the use count just goes up.
            if (bReuse || (x.sOpenShared && bShared)) {
                ++x.ulUseCount;
                *pulEntry = i;
                return 0;
            }
            LOG_ERROR(kExclusiveInUse, ulConnection, pszLocalPath);
            return Logged(kOpenRefused, ulConnection, pszLocalPath);
        }
    }
    // The kind is checked before an entry is chosen, so an unknown kind leaves the table
    // untouched.
    const INDEX_KIND_OPS *ops = IndexKindOps(ucKind);
    if (!ops || !ops->pfnLoad) return Logged(INDEX_BAD_TYPE, ulConnection, pszLocalPath);
    std::uint32_t ulFree = 0;
    for (std::uint32_t i = 1; i < gulIndexTableEntries && !ulFree; ++i)
        if (gpstIndexTable[i].ulUseCount == 0) ulFree = i;
    if (!ulFree) {
        ++gulIndexOpenRefused;
        return Logged(ERR_TOO_MANY_INDEX_FILES, ulConnection, pszLocalPath);
    }
    // The entry's use count was 0 when it was chosen and is raised only after everything below has
    // succeeded. An open that fails part way therefore leaves an entry that the next search can
    // take again.
    INDEX_ENTRY &x = gpstIndexTable[ulFree];
    IdxResetEntry(x);
    const std::uint32_t ulAccess = plat::kGenericRead | (bReadOnly ? 0u : plat::kGenericWrite);
    // A share mode of 0 asks for the file alone; a shared open lets others both read and write it.
    const std::uint32_t ulShare = bShared ? (plat::kFileShareRead | plat::kFileShareWrite) : 0u;
    if (!plat::CreateFile(pszLocalPath, ulAccess, ulShare, plat::kOpenExisting, plat::kFileAttributeNormal, x.hFile))
        return OpenError(ulConnection, pszLocalPath);
    IdxSetFileName(x, pszLocalPath);
    x.ucIndexType = ucKind;
    x.ucLockScheme = ucLockScheme;
    x.sOpenShared = bShared ? 1 : 0;
    x.ucReadOnly = bReadOnly ? 1 : 0;
    x.ulPageSize = ops->ulPageSize;
    // The identity is taken again from the open handle, because the path could have come to name
    // another file since the look-up above. Later opens are matched against this value.
    plat::GetFileIdentity(x.hFile, &x.ullDevice, &x.ullInode);
    // The kind's load works on the entry, so the handle, name, kind, lock scheme and page size
    // must be filled in before it. If it fails, the reset clears them again.
    if (const INTERNAL_ERROR e = ops->pfnLoad(x, ulConnection)) {
        IdxResetEntry(x);
        return e;
    }
    // An array left empty is how the read and write paths see that this file must keep no shared
    // pages.
    if (SharedCacheAllowed(x)) x.astSharedPages.resize(ucKind == INDEX_TYPE_NTX ? kNtxSharedSlots : kOtherSharedSlots);
    x.ulUseCount = 1;
    x.ucInUse = 1;
    // The highest number of files open at once is kept beside the current number; IndexCloseFile
    // lowers only the latter.
    if (++gulIndexFilesOpen > gulIndexFilesMaxOpen) gulIndexFilesMaxOpen = gulIndexFilesOpen;
    *pulEntry = ulFree;
    return 0;
}

INTERNAL_ERROR IndexOpen(const char *pszLocalPath, std::uint32_t ulConnection, std::uint16_t usHandle,
                         std::uint8_t ucKind, bool bShared, bool bReadOnly, std::int16_t *psSlot,
                         std::uint16_t *pusTagCount)
{
    *psSlot = -1;
    *pusTagCount = 0;
    // Held until the end, so that two connections cannot pick the same free entry, or both miss a
    // file that the other is just opening.
    plat::CsGuard g(gcsOpenFiles);
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &ulTable)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    std::int16_t sSlot = -1;
    // The lowest free slot is taken, so a slot emptied earlier is filled before higher ones.
    for (std::int16_t i = 0; i < INDEX_SLOTS && sSlot < 0; ++i)
        if (w.aulIndex[i] == 0) sSlot = i;
    // Tested before the file is opened: with no slot to put it in, an opened entry would have to
    // be closed again.
    if (sSlot < 0) return Logged(kSlotsFull, ulConnection, pszLocalPath);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    std::uint32_t ulEntry = 0;
    // The index takes over the locking mode of its table. An open option of 2 becomes bReuse,
    // which lets this work area join an entry that is open exclusively.
    if (const INTERNAL_ERROR e = IndexOpenFile(pszLocalPath, bShared, bReadOnly, t.ucLockingMode, &ulEntry, ucKind,
                                               w.ucOpenOption == 2, ulConnection))
        return e;
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    // The first table to use the entry stays its table, also when other work areas join later.
    // IndexLockView reads that table's shared mark to decide whether locks are needed.
    if (x.ulTable == 0) x.ulTable = ulTable;
    // A buffer that cannot be allocated does not fail the open: it is logged, and the page
    // routines then work without the order's cache.
    IndexSizePageCache(ulWorkArea, x.ulPageSize);
    w.aulIndex[sSlot] = ulEntry;
    *psSlot = sSlot;
    *pusTagCount = std::uint16_t(x.sTagCount);
    return 0;
}

INTERNAL_ERROR IndexCloseFile(std::uint32_t ulEntry)
{
    // Each close undoes one open. With a use count of 2 the entry goes to 1 and the file stays
    // open; with 1 the file is flushed, closed and the entry given back.
    if (!ValidEntry(ulEntry)) return Logged(ERR_INDEX_TABLE, 0, nullptr);
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    // A free entry is refused here, since lowering its unsigned count from 0 would wrap to a huge
    // number of users.
    if (x.ulUseCount == 0) return Logged(ERR_INDEX_OPEN_COUNT, 0, x.szFileName);
    if (x.ulUseCount > 1) {
        --x.ulUseCount;
        return 0;
    }
    // The entry is freed whatever happens; a flush or close that fails is
    // logged and answered, since the last writes may not be on disk.
    INTERNAL_ERROR eClose = 0;
    {
        // The inner block ends the hold on the entry's I/O section before the entry is reset
        // further down.
        plat::CsGuard g(*x.pcsFileIo);
        if (x.hFile.IsOpen()) {
            // ucChanged is set by IndexWriteAt, so a file that was only read is closed without a
            // flush.
            if (x.ucChanged && !plat::FlushFileBuffers(x.hFile)) {
                LOG_ERROR(plat::GetLastError(), 0, x.szFileName);
                eClose = Logged(ERR_INDEX_FILE_SIZE, 0, x.szFileName);
            }
            // CloseHandle stands first in the condition so that it runs even when the flush has
            // failed. Its own failure is logged only if no earlier one is being answered.
            if (!plat::CloseHandle(x.hFile) && !eClose) {
                LOG_ERROR(plat::GetLastError(), 0, x.szFileName);
                eClose = Logged(ERR_INDEX_FILE_SIZE, 0, x.szFileName);
            }
        }
    }
    // Deleted after the handle is closed and before the reset, while the entry still has its name.
    // The kind's own data below also has to go before the reset, as the look-up needs ucIndexType.
    if (x.ucTemporary) plat::DeleteFile(x.szFileName);
    if (const INDEX_KIND_OPS *ops = IndexKindOps(x.ucIndexType); ops && ops->pfnFreeOrderData)
        ops->pfnFreeOrderData(x);
    IdxResetEntry(x);
    // A count already at 0 is logged and left there rather than wrapped round.
    if (gulIndexFilesOpen == 0) LOG_ERROR(ERR_NEGATIVE_COUNT, 0, nullptr);
    else --gulIndexFilesOpen;
    return eClose;
}

INTERNAL_ERROR IndexCloseWorkAreaIndexes(std::uint32_t ulWorkArea)
{
    // A work area that does not exist has nothing to close, which counts as success.
    WORK_AREA *w = WorkArea(ulWorkArea);
    if (!w) return 0;
    // Every slot is closed even after a failure; the first failure (logged
    // where it happened) is answered.
    INTERNAL_ERROR eFirst = 0;
    // Taken by reference, so that the assignment at the end of the loop empties the slot itself,
    // also when the number in it was not a valid entry.
    for (std::uint32_t &ulEntry : w->aulIndex) {
        if (ulEntry != 0 && ValidEntry(ulEntry)) {
            const INTERNAL_ERROR e = IndexCloseFile(ulEntry);
            if (!eFirst) eFirst = e;
        }
        ulEntry = 0;
    }
    // Entry numbers are used again for other files. A descent or a cached page left from a closed
    // entry could otherwise be taken for one of the next file that gets the same number.
    w->stDescent.usDepth = INDEX_DEPTH_NONE;
    IndexDropCache(&w->stPageCache);
    return eFirst;
}

INTERNAL_ERROR IndexFromWorkAreaSlot(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                                     std::uint32_t *pulEntry)
{
    *pulEntry = 0;
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (sSlot < 0 || sSlot >= INDEX_SLOTS) return Logged(ERR_BAD_INDEX_NUMBER, ulConnection, nullptr);
    const std::uint32_t ulEntry = gpstWorkAreaTable[ulWorkArea].aulIndex[sSlot];
    // An empty slot holds 0 and so fails ValidEntry. A slot number out of range was answered above
    // with a different code.
    if (!ValidEntry(ulEntry) || gpstIndexTable[ulEntry].ulUseCount == 0)
        return Logged(ERR_INDEX_TABLE, ulConnection, nullptr);
    *pulEntry = ulEntry;
    return 0;
}

INTERNAL_ERROR IndexMakeOrder(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                              std::int16_t sTag, INDEX_ORDER *o)
{
    // The order is filled with pointers into the work area and the entry, not with copies. All
    // orders made for one work area thus share one descent, one cached page and one current
    // record, and an order must not be used after its entry has been closed.
    WORK_AREA *w = WorkArea(ulWorkArea);
    if (!w) return Logged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    if (sSlot < 0 || sSlot >= INDEX_SLOTS) return Logged(ERR_BAD_INDEX_NUMBER, ulConnection, nullptr);
    const std::uint32_t ulEntry = w->aulIndex[sSlot];
    if (!ValidEntry(ulEntry) || gpstIndexTable[ulEntry].ulUseCount == 0)
        return Logged(ERR_INDEX_TABLE, ulConnection, nullptr);
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    // A tag of -1 addresses the file as a whole, as IndexZapNtxIndexes does. Tag 0 is accepted for
    // files without a tag table, while tag 3 on such a file is refused.
    if (sTag < -1 || sTag >= std::int16_t(INDEX_MAX_TAGS) || (sTag > 0 && x.astTags.empty()))
        return Logged(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
    o->ulConnection = ulConnection;
    o->ulWorkArea = ulWorkArea;
    o->ulEntry = ulEntry;
    o->pstEntry = &x;
    o->sSlot = sSlot;
    o->sTag = sTag;
    o->pstDescent = &w->stDescent;
    o->pstCache = &w->stPageCache;
    o->pulRecord = &w->ulRecordNum;
    o->ucAnsi = w->ucAnsi;
    return 0;
}

const INDEX_KIND_OPS *IndexOrderOps(const INDEX_ORDER &o)
{
    // An unknown kind is logged here, so callers that get nullptr just answer INDEX_BAD_TYPE.
    const INDEX_KIND_OPS *ops = o.pstEntry ? IndexKindOps(o.pstEntry->ucIndexType) : nullptr;
    if (!ops) LOG_ERROR(INDEX_BAD_TYPE, o.ulConnection, o.pstEntry ? o.pstEntry->szFileName : nullptr);
    return ops;
}

// ---- locks --------------------------------------------------------------------------

LOCK_INDEX_FILE IndexLockView(std::uint32_t ulEntry)
{
    LOCK_INDEX_FILE v;
    // An invalid entry gives back the view without a queue set, which IndexLockOrder takes as
    // nothing to lock.
    if (!ValidEntry(ulEntry)) return v;
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    v.pstQueue = &x.stLockQueue;
    v.pFile = &x.hFile;
    v.ucLockScheme = x.ucLockScheme;
    v.ucIndexType = x.ucIndexType;
    // With no known table the table is assumed to be shared, which leads to a lock too many rather
    // than one too few.
    bool bTableShared = true;
    if (gpstFileTable && x.ulTable && x.ulTable < gulFileTableSize) bTableShared = gpstFileTable[x.ulTable].usShared != 0;
    // Locks are needed only if both the index and its table are shared. An index opened shared
    // over a table held exclusively takes none, and neither does an exempt temporary file.
    v.bShared = x.sOpenShared && bTableShared && x.ucTemporary != INDEX_TEMPORARY_EXEMPT;
    v.pszName = x.szFileName;
    return v;
}

INTERNAL_ERROR IndexLockOrder(const INDEX_ORDER &o, std::uint8_t ucMode, std::uint32_t *pulLock)
{
    *pulLock = 0;
    std::uint16_t usHandle = 0;
    if (WORK_AREA *w = WorkArea(o.ulWorkArea)) usHandle = w->usHandle;
    const LOCK_INDEX_FILE v = IndexLockView(o.ulEntry);
    // No lock needed is a success with *pulLock left at 0. IndexUnlockOrder ignores 0, so callers
    // can pair the two calls without asking whether a lock was taken.
    if (!v.pstQueue || !v.bShared) return 0;
    return LockAcquireIndex(v, o.sTag, o.ulConnection, usHandle, ucMode, pulLock);
}

void IndexUnlockOrder(const INDEX_ORDER &o, std::uint32_t ulLock)
{
    if (ulLock == 0) return;
    // By now the guarded work is done, so a failed release is logged and not answered.
    if (const INTERNAL_ERROR e = LockReleaseIndex(IndexLockView(o.ulEntry), ulLock))
        LOG_ERROR(e, o.ulConnection, o.pstEntry ? o.pstEntry->szFileName : nullptr);
}

// ---- descent ------------------------------------------------------------------------

namespace {
std::uint16_t OrderCounter(const INDEX_ORDER &o)
{
    // A single-order NTX file counts in the entry (its kind answers the same):
    // no look-up and call for every step and page of an NTX order.
    if (o.pstEntry->ucIndexType == INDEX_TYPE_NTX) return o.pstEntry->usChangeCounter;
    // Other kinds may count for each tag; a kind that has no counter function falls back to the
    // entry's count.
    const INDEX_KIND_OPS *ops = IndexKindOps(o.pstEntry->ucIndexType);
    return ops && ops->pfnChangeCounter ? ops->pfnChangeCounter(*o.pstEntry, o.sTag) : o.pstEntry->usChangeCounter;
}
} // namespace

bool IndexDescentValid(const INDEX_ORDER &o, std::uint32_t ulRecord)
{
    // The check and IndexDescentStamp both take the count from OrderCounter. They must keep using
    // the same source, or a stamped descent would be compared with a different counter.
    return IndexDescentValidAt(o, ulRecord, OrderCounter(o));
}

void IndexDescentStamp(INDEX_ORDER &o) { IndexDescentStampAt(o, OrderCounter(o)); }

void IndexDescentDrop(INDEX_ORDER &o)
{
    o.pstDescent->usDepth = INDEX_DEPTH_NONE;
}

// ---- page I/O -----------------------------------------------------------------------

INTERNAL_ERROR IndexReadAt(INDEX_ENTRY &e, std::uint32_t ulConnection, void *pvBuffer, std::uint32_t ulLength,
                           std::uint64_t ullOffset)
{
    if (!e.hFile.IsOpen()) return Logged(ERR_BAD_FILE_HANDLE, ulConnection, e.szFileName);
    // The read must deliver all ulLength bytes. The system's error goes to the log, while the
    // caller gets the general read error.
    if (!plat::ReadFileAtExact(e.hFile, pvBuffer, ulLength, ullOffset)) {
        LOG_ERROR(plat::GetLastError(), ulConnection, e.szFileName);
        return Logged(kReadError, ulConnection, e.szFileName);
    }
    return 0;
}

INTERNAL_ERROR IndexWriteAt(INDEX_ENTRY &e, std::uint32_t ulConnection, const void *pvBuffer, std::uint32_t ulLength,
                            std::uint64_t ullOffset)
{
    // The order of steps matters: the bytes go to the file first, then the write count goes up,
    // then the shared copies of the written pages are dropped. A failed write returns before any
    // of this bookkeeping.
    if (!e.hFile.IsOpen()) return Logged(ERR_BAD_FILE_HANDLE, ulConnection, e.szFileName);
    if (!plat::WriteFileAtExact(e.hFile, pvBuffer, ulLength, ullOffset)) {
        LOG_ERROR(plat::GetLastError(), ulConnection, e.szFileName);
        return Logged(kWriteError, ulConnection, e.szFileName);
    }
    e.ucChanged = 1;
    // Each order's cached page carries the count from before it was read. If a page was kept at
    // count 7 and a write makes it 8, OrderCacheHolds rejects the copy, whichever page was
    // written. The release here pairs with the acquire loads of the readers.
    e.ulWrites.fetch_add(1, std::memory_order_release);
    // Writing 1024 bytes at offset 4096 of a 4096-byte file raises the size to 5120. FindNtxPage
    // measures page offsets against this field, so a page just appended becomes readable.
    if (ullOffset + ulLength > e.ullFileSize) e.ullFileSize = ullOffset + ulLength;
    // A length of 0 must be kept out: at offset 0 the calculation of the last page would subtract
    // 1 from 0 and wrap.
    if (!e.astSharedPages.empty() && ulLength) {
        // Kept pages sit at their page number modulo the slots: a write of
        // fewer pages than slots looks at the slots of its pages alone.
        plat::CsGuard g(*e.pcsFileIo);
        const std::uint64_t ullSlots = e.astSharedPages.size();
        // A write of 2048 bytes at offset 3072 covers pages 3 and 4, since (3072 + 2048 - 1) /
        // 1024 is 4. Without the -1 page 5 would be dropped as well.
        const std::uint64_t ullFirst = ullOffset / kNtxPage, ullLast = (ullOffset + ulLength - 1) / kNtxPage;
        // With the single slot of the other kinds this is false for every write, so they take the
        // full loop over their one slot.
        if (ullLast - ullFirst + 1 < ullSlots) {
            for (std::uint64_t p = ullFirst; p <= ullLast; ++p) {
                INDEX_SHARED_PAGE &s = e.astSharedPages[p % ullSlots];
                // The slot may hold another page with the same remainder, which must stay. The
                // empty mark is tested first because 0xFFFFFFFF / 1024 is 4194303, which would
                // pass for a real page number.
                if (s.ulPage != 0xFFFFFFFFu && s.ulPage / kNtxPage == p) s.ulPage = 0xFFFFFFFFu;
            }
        } else {
            for (INDEX_SHARED_PAGE &s : e.astSharedPages)
                if (s.ulPage != 0xFFFFFFFFu && s.ulPage / kNtxPage >= ullFirst && s.ulPage / kNtxPage <= ullLast)
                    s.ulPage = 0xFFFFFFFFu;
        }
    }
    return 0;
}

INTERNAL_ERROR IndexRefreshFileSize(INDEX_ENTRY &e, std::uint32_t ulConnection)
{
    // ullFileSize otherwise grows only through this server's own writes. When another program may
    // have extended the file, the size has to be asked for anew.
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(e.hFile, &ullSize)) {
        LOG_ERROR(plat::GetLastError(), ulConnection, e.szFileName);
        return Logged(kReadError, ulConnection, e.szFileName);
    }
    e.ullFileSize = ullSize;
    return 0;
}

void IndexDropCache(INDEX_PAGE_CACHE *c)
{
    // Only the page number is cleared; the buffer stays for the next page. The mark is not a
    // multiple of 1024 and so can match no NTX page offset.
    if (c) c->ulPage = 0xFFFFFFFFu;
}

void IndexDropSharedPages(INDEX_ENTRY &e)
{
    // Nothing is written here, but raising the count also makes the copies in the orders' own
    // caches stale, which clearing the shared slots alone would not reach.
    e.ulWrites.fetch_add(1, std::memory_order_release);
    plat::CsGuard g(*e.pcsFileIo);
    for (INDEX_SHARED_PAGE &p : e.astSharedPages) p.ulPage = 0xFFFFFFFFu;
}

void IndexFileIdentity(INDEX_ENTRY &e)
{
    std::uint64_t ullDevice = 0, ullInode = 0;
    // If the identity cannot be read, the old one is kept. IndexOpenFile matches on these two
    // fields, so they must follow the file that the entry's handle is on.
    if (plat::GetFileIdentity(e.hFile, &ullDevice, &ullInode)) {
        e.ullDevice = ullDevice;
        e.ullInode = ullInode;
    }
}

void IndexSizePageCache(std::uint32_t ulWorkArea, std::uint32_t ulSize)
{
    WORK_AREA *w = WorkArea(ulWorkArea);
    // The buffer only grows: one of 1024 bytes is kept for an index with pages of 512, and is
    // replaced when a larger page size comes.
    if (!w || (w->stPageCache.pucBuffer && w->stPageCache.usSize >= ulSize)) return;
    delete[] w->stPageCache.pucBuffer;
    w->stPageCache.pucBuffer = new (std::nothrow) std::uint8_t[ulSize];
    // The size goes to 0 together with a missing buffer, and the page number is cleared since the
    // old contents are gone. The size field has 16 bits, so page sizes must stay below 65536.
    w->stPageCache.usSize = w->stPageCache.pucBuffer ? std::uint16_t(ulSize) : 0;
    w->stPageCache.ulPage = 0xFFFFFFFFu;
    if (!w->stPageCache.pucBuffer) LOG_ERROR(ERR_NO_MEMORY, w->ulOwner, nullptr);
}

namespace {

// Where the page was found. IndexReadNtxPage needs to know, because a page found in a shared slot
// is not yet in the order's cache.
enum class NTX_FOUND { order, shared, file };

// ulWrites: the entry's write count taken before the page was read.
void KeepInOrderCache(INDEX_ORDER &o, const std::uint8_t *pucPage, std::uint32_t ulOffset, std::uint16_t usCounter,
                      std::uint32_t ulWrites)
{
    INDEX_PAGE_CACHE *c = o.pstCache;
    // Without a buffer large enough the page is simply not kept, and the next read fetches it
    // again.
    if (!c || !c->pucBuffer || c->usSize < kNtxPage) return;
    std::memcpy(c->pucBuffer, pucPage, kNtxPage);
    c->ulPage = ulOffset;
    c->ulEntry = o.ulEntry;
    c->usChangeCounter = usCounter;
    c->ulWrites = ulWrites;
    // The checked mark belongs to the page that was in the buffer before and must not pass to the
    // new one.
    c->ucChecked = 0;
}

// Whether the order's cached page is the page at ulOffset as the file holds it now.
bool OrderCacheHolds(const INDEX_ORDER &o, const INDEX_PAGE_CACHE *c, std::uint32_t ulOffset, std::uint16_t usCounter)
{
    // The offset alone is not enough: the work area's cache serves all its slots, so the entry
    // must match too. The change counter and the write count then show whether the order or the
    // file has changed since the copy was made.
    return c && c->pucBuffer && c->usSize >= kNtxPage && c->ulPage == ulOffset && c->ulEntry == o.ulEntry &&
           c->usChangeCounter == usCounter && c->ulWrites == o.pstEntry->ulWrites.load(std::memory_order_acquire);
}

// The page at ulOffset shown to pfn where it lies: the order's cached page,
// a shared copy (under the entry's I/O section) or, read from the file into
// pucBuffer, which is then kept in both caches. *pulNext: the page pfn
// answered last. bWalk: the pages pfn names next are shown to it as well
// while they are kept copies, under the same hold of the section.
INTERNAL_ERROR FindNtxPage(INDEX_ORDER &o, std::uint32_t ulOffset, std::uint8_t *pucBuffer, INDEX_NTX_VISIT pfn,
                           void *pv, std::uint16_t *pusCounter, NTX_FOUND *peFound, std::uint32_t *pulNext,
                           bool bWalk)
{
    *pulNext = 0;
    INDEX_ENTRY &e = *o.pstEntry;
    constexpr std::uint32_t kSize = kNtxPage;
    // Slots are found by dividing the offset by 1024, so an offset inside a page would be mistaken
    // for that page.
    if (ulOffset % kSize) return Logged(ERR_READ_OFFSET, o.ulConnection, e.szFileName);
    // The sum is made in 64 bits. In 32 bits the offset 0xFFFFFC00 plus 1024 would give 0 and pass
    // as lying inside the file.
    if (std::uint64_t(ulOffset) + kSize > e.ullFileSize)
        return Logged(ERR_NTX_CORRUPT, o.ulConnection, e.szFileName);
    const std::uint16_t usCounter = OrderCounter(o);
    *pusCounter = usCounter;
    const INDEX_PAGE_CACHE *c = o.pstCache;
    // The order's own page is tried first since it needs no section and no copy. pfn gets a
    // pointer into the buffer, which holds this page only until another is kept there.
    if (OrderCacheHolds(o, c, ulOffset, usCounter)) {
        *peFound = NTX_FOUND::order;
        *pulNext = pfn(c->pucBuffer, pv);
        return 0;
    }
    const bool bShared = e.astSharedPages.size() == kNtxSharedSlots;
    // Offset 1024 is page 1 and goes to slot 1. Offset 4195328 is page 4097 and goes to slot 1 as
    // well, so the two replace each other and the slot's ulPage must be compared before the copy
    // is used.
    const std::uint32_t ulSlot = (ulOffset / kSize) % kNtxSharedSlots;
    if (bShared) {
        // The section stays held while pfn looks at the copy, so that no other thread can
        // overwrite the slot under it. pfn should therefore be short.
        plat::CsGuard g(*e.pcsFileIo);
        const std::uint8_t *pucData = e.pucSharedData.get();
        // The data block is allocated only when the first page is read from the file, so it can
        // still be missing although the slots exist.
        if (pucData && e.astSharedPages[ulSlot].ulPage == ulOffset) {
            *peFound = NTX_FOUND::shared;
            std::uint32_t ulNext = pfn(pucData + std::size_t(ulSlot) * kSize, pv);
            // A walk goes on through the kept pages it names, each checked
            // against the file as above; any other goes the whole way.
            for (std::uint32_t ulAt = ulNext; bWalk && ulAt; ulAt = ulNext) {
                const std::uint32_t ulAtSlot = (ulAt / kSize) % kNtxSharedSlots;
                // On a break ulNext still names the page that was not shown. If pages 2048 and
                // 5120 are kept and 9216 is not, pfn sees the first two and *pulNext is 9216; the
                // next call reads that page or answers the error for it.
                if (ulAt % kSize || std::uint64_t(ulAt) + kSize > e.ullFileSize ||
                    e.astSharedPages[ulAtSlot].ulPage != ulAt)
                    break;
                ulNext = pfn(pucData + std::size_t(ulAtSlot) * kSize, pv);
            }
            *pulNext = ulNext;
            // The next page of a descent: its slot and its lines are on the
            // way while this level ends and the next begins (a prefetch of
            // a slot that holds another page costs nothing but the lines).
            if (ulNext) {
                // The offset has not been checked yet, but the modulo keeps the slot within the
                // array whatever pfn answered. A page of 1024 bytes takes 16 prefetches of 64
                // bytes.
                const std::uint32_t ulNextSlot = (ulNext / kSize) % kNtxSharedSlots;
                __builtin_prefetch(&e.astSharedPages[ulNextSlot]);
                const std::uint8_t *n = pucData + std::size_t(ulNextSlot) * kSize;
                for (std::uint32_t ulAt = 0; ulAt < kSize; ulAt += 64) __builtin_prefetch(n + ulAt);
            }
            return 0;
        }
    }
    // Taken before the read: a write that falls between the two raises the count, and the copy
    // kept below is then rejected. Taken afterwards, the count could make old bytes look current.
    const std::uint32_t ulWrites = e.ulWrites.load(std::memory_order_acquire);
    // The file is read without holding the section, so threads that find their page among the kept
    // copies do not wait for the disk.
    if (const INTERNAL_ERROR err = IndexReadAt(e, o.ulConnection, pucBuffer, kSize, ulOffset)) return err;
    if (bShared) {
        plat::CsGuard g(*e.pcsFileIo);
        // The whole block of 4 MB is allocated at once on first need. If there is no memory, the
        // page is still shown and kept in the order's cache, and the next read tries again.
        if (!e.pucSharedData) e.pucSharedData.reset(new (std::nothrow) std::uint8_t[std::size_t(kNtxSharedSlots) * kSize]);
        if (e.pucSharedData) {
            std::memcpy(e.pucSharedData.get() + std::size_t(ulSlot) * kSize, pucBuffer, kSize);
            e.astSharedPages[ulSlot].ulPage = ulOffset;
        }
    }
    KeepInOrderCache(o, pucBuffer, ulOffset, usCounter, ulWrites);
    *peFound = NTX_FOUND::file;
    *pulNext = pfn(pucBuffer, pv);
    return 0;
}

} // namespace

INTERNAL_ERROR IndexVisitNtxPage(INDEX_ORDER &o, std::uint32_t ulOffset, INDEX_NTX_VISIT pfn, void *pv)
{
    // A shared copy is looked at where it lies, not made the order's page.
    std::uint8_t aucPage[kNtxPage];
    // The counter, the place found and the next page are required by FindNtxPage but not used
    // here: exactly one page is shown.
    std::uint16_t usCounter = 0;
    NTX_FOUND eFound = NTX_FOUND::file;
    std::uint32_t ulNext = 0;
    return FindNtxPage(o, ulOffset, aucPage, pfn, pv, &usCounter, &eFound, &ulNext, false);
}

INTERNAL_ERROR IndexWalkNtxPages(INDEX_ORDER &o, std::uint32_t ulOffset, INDEX_NTX_VISIT pfn, void *pv)
{
    std::uint8_t aucPage[kNtxPage];
    // ulAt goes in by value and comes back as the next page, so clearing the result on entry does
    // no harm. A page from the order's cache or the file is shown alone; the loop then asks for
    // the next one. The walk ends when pfn answers 0 or a page cannot be had.
    for (std::uint32_t ulAt = ulOffset; ulAt != 0;) {
        std::uint16_t usCounter = 0;
        NTX_FOUND eFound = NTX_FOUND::file;
        if (const INTERNAL_ERROR e = FindNtxPage(o, ulAt, aucPage, pfn, pv, &usCounter, &eFound, &ulAt, true)) return e;
    }
    return 0;
}

INTERNAL_ERROR IndexReadNtxPage(INDEX_ORDER &o, std::uint8_t *pucPage, std::uint32_t ulOffset)
{
    std::uint16_t usCounter = 0;
    NTX_FOUND eFound = NTX_FOUND::file;
    auto copy = [](const std::uint8_t *p, void *pv) -> std::uint32_t {
        // A page read from the file already lies in the caller's buffer, which was passed as the
        // read buffer. Source and target are then the same, and memcpy must not be given
        // overlapping areas.
        if (p != pv) std::memcpy(pv, p, kNtxPage);
        return 0;
    };
    std::uint32_t ulNext = 0;
    // FindNtxPage does not report the count for a shared copy, so it is taken here before the
    // look-up. A write in between then makes the kept copy stale instead of current.
    const std::uint32_t ulWrites = o.pstEntry->ulWrites.load(std::memory_order_acquire);
    if (const INTERNAL_ERROR e = FindNtxPage(o, ulOffset, pucPage, copy, pucPage, &usCounter, &eFound, &ulNext, false))
        return e;
    // Only a shared copy has to be kept here: a page read from the file was kept by FindNtxPage,
    // and one from the order's cache is there already.
    if (eFound == NTX_FOUND::shared) KeepInOrderCache(o, pucPage, ulOffset, usCounter, ulWrites);
    return 0;
}

const std::uint8_t *IndexCheckedNtxPage(const INDEX_ORDER &o, std::uint32_t ulOffset)
{
    const INDEX_PAGE_CACHE *c = o.pstCache;
    // These cheap tests come first, so that the change counter is looked up only for a page that
    // could be the answer. nullptr tells the caller to read the page and check it itself;
    // otherwise the pointer is into the order's cache and holds until that cache takes another
    // page.
    if (!c || !c->ucChecked || c->ulPage != ulOffset) return nullptr;
    return OrderCacheHolds(o, c, ulOffset, OrderCounter(o)) ? c->pucBuffer : nullptr;
}

void IndexMarkNtxPageChecked(INDEX_ORDER &o, std::uint32_t ulOffset)
{
    INDEX_PAGE_CACHE *c = o.pstCache;
    // The mark is set only while the cache still holds this very page. Without the test, a page
    // that replaced it in the meantime would count as checked.
    if (OrderCacheHolds(o, c, ulOffset, OrderCounter(o))) c->ucChecked = 1;
}

INTERNAL_ERROR IndexWriteNtxPage(INDEX_ORDER &o, const std::uint8_t *pucPage, std::uint32_t ulOffset)
{
    INDEX_ENTRY &e = *o.pstEntry;
    constexpr std::uint32_t kSize = 1024;
    // Offset 0, the header page, is refused, so that an ordinary page write cannot overwrite it.
    if (ulOffset % kSize || ulOffset < kSize) return Logged(ERR_WRITE_OFFSET, o.ulConnection, e.szFileName);
    // An offset equal to the size is allowed and appends a page. In a file of 3072 bytes, 3072 is
    // accepted and 4096 refused, since it would leave a gap.
    if (ulOffset > e.ullFileSize) return Logged(ERR_NTX_CORRUPT, o.ulConnection, e.szFileName);
    // Dropped before the write: a write that fails does not raise the write count, yet it may have
    // changed part of the page in the file.
    if (o.pstCache && o.pstCache->ulPage == ulOffset && o.pstCache->ulEntry == o.ulEntry) IndexDropCache(o.pstCache);
    return IndexWriteAt(e, o.ulConnection, pucPage, kSize, ulOffset);
}

// ---- keys ---------------------------------------------------------------------------

namespace {

// One character one step along the collation of a character set (bytes
// with bBinary); true when it wrapped past the end.
bool StepChar(std::uint8_t *c, bool bBinary, std::uint8_t ucAnsi, int iStep)
{
    // Stepping up wraps after 255, stepping down after 0. For bytes that is the value itself, for
    // characters it is the weight.
    const std::uint8_t ucEdge = iStep > 0 ? 255 : 0;
    if (bBinary) {
        const bool bWrap = *c == ucEdge;
        *c = std::uint8_t(*c + iStep);
        return bWrap;
    }
    // The character is turned into its weight, the weight is stepped, and the character of the new
    // weight is looked up: from weight 80 to the character of weight 81. Stepping back restores
    // the old character only if the two tables are inverses of each other.
    const INTRN_TABLES st = IntrnGetTables(ucAnsi != 0);
    const std::uint8_t w = st.pucWeights[*c];
    *c = st.pucByWeight[std::uint8_t(w + iStep)];
    return w == ucEdge;
}

void StepKey(std::uint8_t *pucKey, std::uint32_t ulLength, bool bBinary, std::uint8_t ucAnsi, int iStep,
             bool *pbChanged)
{
    *pbChanged = true;
    // Works like a carry from the last byte to the first. The binary key 41 FF steps up to 42 00:
    // FF wraps to 00 and the carry makes 41 into 42, which ends the loop. FF FF wraps throughout,
    // is restored below and reported as unchanged, as is a key of length 0.
    for (std::uint32_t i = ulLength; i-- > 0;)
        if (!StepChar(&pucKey[i], bBinary, ucAnsi, iStep)) return;
    // Every character was the last: step them all back.
    for (std::uint32_t i = 0; i < ulLength; ++i) StepChar(&pucKey[i], bBinary, ucAnsi, -iStep);
    *pbChanged = false;
}

} // namespace

// Gives the next key of the same length in the order's sequence. *pbChanged is false when the key
// was already the highest, and the key is then as it was.
void IndexKeyIncrement(std::uint8_t *pucKey, std::uint32_t ulLength, bool bBinary, std::uint8_t ucAnsi,
                       bool *pbChanged)
{
    StepKey(pucKey, ulLength, bBinary, ucAnsi, +1, pbChanged);
}

// The counterpart downwards: the binary key 42 00 becomes 41 FF, while 00 00 has no lower key and
// is left unchanged.
void IndexKeyDecrement(std::uint8_t *pucKey, std::uint32_t ulLength, bool bBinary, std::uint8_t ucAnsi,
                       bool *pbChanged)
{
    StepKey(pucKey, ulLength, bBinary, ucAnsi, -1, pbChanged);
}

int IndexCompareKeys(const INDEX_ORDER &o, bool bBinary, const std::uint8_t *a, const std::uint8_t *b,
                     std::uint32_t n)
{
    // Binary keys compare by byte value, others by the character set of the order's work area. The
    // sign of memcmp is brought to -1, 0 or 1.
    if (bBinary) {
        const int c = std::memcmp(a, b, n);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return IntrnCompareByCharset(o.ucAnsi, a, b, n);
}

INTERNAL_ERROR IndexEvalKey(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulEntry,
                            std::int16_t sTag, const std::uint8_t *pucRecord, std::uint8_t *pucKey)
{
    if (!ValidEntry(ulEntry)) return Logged(ERR_INDEX_TABLE, ulConnection, nullptr);
    return ExpIndexKey(ulConnection, ulWorkArea, gpstIndexTable[ulEntry], sTag, pucRecord, pucKey);
}

// ---- key maintenance ----------------------------------------------------------------

namespace {

enum class KeyOp { Insert, Delete, Update };

// The common frame of the three key changes: find the order, lock it, take in a changed header,
// let the kind do the work, drop what the work area remembers, unlock.
INTERNAL_ERROR KeyFrame(KeyOp op, std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                        std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint8_t ucPad,
                        std::uint32_t ulExtra, const std::uint8_t *pucKey, const std::uint8_t *pucNewKey,
                        bool *pbAdded, bool bLockHeld, bool bPadGiven = true)
{
    // Cleared before the first return, so that a failure on the way never reports a key as added.
    // Callers without interest pass nullptr.
    if (pbAdded) *pbAdded = false;
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, sTag, &o)) return e;
    // A caller that names the entry wants exactly that file; if the slot now holds another,
    // nothing is changed. 0 skips the comparison.
    if (ulEntry && o.ulEntry != ulEntry) return Logged(ERR_INDEX_TABLE, ulConnection, nullptr);
    o.bPadGiven = bPadGiven;
    if (!o.pstEntry->hFile.IsOpen()) return Logged(ERR_BAD_FILE_HANDLE, ulConnection, o.pstEntry->szFileName);
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnInsertKey || !ops->pfnDeleteKey) return INDEX_BAD_TYPE;
    std::uint32_t ulLock = 0;
    // When the caller has the lock already, ulLock stays 0, the unlock at the end does nothing and
    // the lock remains with the caller.
    if (!bLockHeld) {
        if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_WRITE, &ulLock)) return e;
    }
    INTERNAL_ERROR e = 0;
    // Done under the lock, when other programs can no longer change the header. Under server-only
    // locking no other program writes the file, so its header need not be read again.
    if (o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY && ops->pfnRefreshHeader &&
        o.pstEntry->ucTemporary != INDEX_TEMPORARY_EXEMPT)
        e = ops->pfnRefreshHeader(o);
    if (!e) {
        bool bAdded = false, bRemoved = false;
        switch (op) {
        case KeyOp::Insert: e = ops->pfnInsertKey(o, pucKey, ulRecord, ucPad, ulExtra, &bAdded); break;
        case KeyOp::Delete: e = ops->pfnDeleteKey(o, pucKey, ulRecord, ulExtra, &bRemoved); break;
        case KeyOp::Update:
            e = ops->pfnDeleteKey(o, pucKey, ulRecord, ulExtra, &bRemoved);
            // In a custom order the new key goes in only if the old one was there: a record that
            // was never added stays out. Other orders get the new key even when no old one was
            // found. If the delete fails, no insert is tried.
            if (!e && (bRemoved || !(o.pstEntry->ulFlags & INDEX_FLAG_CUSTOM)))
                e = ops->pfnInsertKey(o, pucNewKey, ulRecord, ucPad, ulExtra, &bAdded);
            break;
        }
        if (pbAdded) *pbAdded = bAdded;
    }
    *o.pulRecord = 0;
    // Done also after a failure, as pages may have changed before it, and before the lock is given
    // up. The position, the descent and the cached page could all refer to pages that have since
    // been split or moved.
    IndexDescentDrop(o);
    IndexDropCache(o.pstCache);
    IndexUnlockOrder(o, ulLock);
    return e;
}

} // namespace

INTERNAL_ERROR IndexInsertKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint8_t ucPad,
                              const std::uint8_t *pucKey, bool *pbAdded, bool bLockHeld, std::uint32_t ulExtra)
{
    return KeyFrame(KeyOp::Insert, ulConnection, usHandle, sSlot, sTag, ulEntry, ulRecord, ucPad, ulExtra, pucKey,
                    nullptr, pbAdded, bLockHeld);
}

INTERNAL_ERROR IndexDeleteKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint32_t ulExtra,
                              const std::uint8_t *pucKey, bool bLockHeld)
{
    return KeyFrame(KeyOp::Delete, ulConnection, usHandle, sSlot, sTag, ulEntry, ulRecord, 0, ulExtra, pucKey, nullptr,
                    nullptr, bLockHeld);
}

// A negative iPad means the pad is not known: it goes on as 0 with bPadGiven false. An iPad of 32
// goes on as pad 32 with bPadGiven true.
INTERNAL_ERROR IndexUpdateKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint32_t ulExtra,
                              const std::uint8_t *pucOldKey, const std::uint8_t *pucNewKey, bool bLockHeld,
                              int iPad)
{
    // A pad the caller does not know must not replace the order's: the
    // trailing pads of every stored key are counted against it.
    return KeyFrame(KeyOp::Update, ulConnection, usHandle, sSlot, sTag, ulEntry, ulRecord,
                    std::uint8_t(iPad < 0 ? 0 : iPad), ulExtra, pucOldKey, pucNewKey, nullptr, bLockHeld, iPad >= 0);
}

namespace {
// IndexReadsBackward with the order's kind already looked up.
bool ReadsBackward(const INDEX_ORDER &o, const INDEX_KIND_OPS *ops)
{
    // Only the compact kinds keep descending keys ascending: the others
    // answer without asking the kind (every step asks).
    const std::uint8_t k = o.pstEntry ? o.pstEntry->ucIndexType : 0;
    if (k != INDEX_TYPE_CDX && k != INDEX_TYPE_CIDX && k != INDEX_TYPE_JXK) return false;
    // The kind is asked for the tag in question, since one compound file can hold ascending and
    // descending tags.
    return ops && ops->pfnDescending && ops->pfnDescending(*o.pstEntry, o.sTag);
}
} // namespace

bool IndexReadsBackward(const INDEX_ORDER &o)
{
    return ReadsBackward(o, o.pstEntry ? IndexKindOps(o.pstEntry->ucIndexType) : nullptr);
}

INTERNAL_ERROR IndexGoEndInReadingOrder(INDEX_ORDER &o, bool bTop, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnGoTop || !ops->pfnGoBottom) return INDEX_BAD_TYPE;
    // With stored keys A, B, C in a descending order, reading starts at C, so going to the top is
    // the kind's pfnGoBottom.
    if (ReadsBackward(o, ops)) bTop = !bTop;
    return bTop ? ops->pfnGoTop(o, pulRecord) : ops->pfnGoBottom(o, pulRecord);
}

INTERNAL_ERROR IndexSkipInReadingOrder(INDEX_ORDER &o, std::uint32_t ulRecord, std::int32_t lCount,
                                       const std::uint8_t *pucKey, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    // Most steps of a compact order stay inside the leaf its kind keeps
    // decoded: those take no look-up of the kind.
    if (CdxKindStepInKeptLeaf(o, ulRecord, lCount, pulRecord)) return 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSkip) return INDEX_BAD_TYPE;
    // Skipping 3 forward in an order read backward is a skip of -3 in stored order.
    return ops->pfnSkip(o, ulRecord, ReadsBackward(o, ops) ? -lCount : lCount, pucKey, pulRecord);
}

INTERNAL_ERROR IndexSeekInReadingOrder(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                                       std::uint32_t *pulRecord, bool *pbExact)
{
    *pulRecord = 0;
    *pbExact = false;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSeekLast || !ops->pfnKeyLength) return INDEX_BAD_TYPE;
    if (!ReadsBackward(o, ops)) return ops->pfnSeek(o, pucKey, usLength, pulRecord, pbExact);
    // Read backward, the first key not above the search key is the last
    // one in stored order whose compared bytes do not exceed it.
    if (const INTERNAL_ERROR e = ops->pfnSeekLast(o, pucKey, usLength, pulRecord)) return e;
    // Record 0 means no key qualifies. A kind that cannot give its current key still answers the
    // record, but *pbExact stays false; the same holds when reading that key fails.
    if (*pulRecord == 0 || !ops->pfnCurrentKey) return 0;
    std::vector<std::uint8_t> key(INDEX_MAX_KEY, 0);
    if (ops->pfnCurrentKey(o, key.data()) != 0) return 0;
    // The comparison covers the shorter of the search length and the key length: a search for "AB"
    // is exact on any key that begins with these two bytes.
    const std::uint16_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    // In a file with a tag table the binary mark is the tag's own; otherwise the entry's mark
    // counts.
    const bool bBinary = o.sTag >= 0 && std::size_t(o.sTag) < o.pstEntry->astTags.size()
                             ? o.pstEntry->astTags[std::size_t(o.sTag)].ucBinaryKey != 0
                             : o.pstEntry->ucBinaryKey != 0;
    *pbExact = IndexCompareKeys(o, bBinary, key.data(), pucKey, std::min<std::uint32_t>(usLength, kl)) == 0;
    return 0;
}

INTERNAL_ERROR IndexSeekLastInReadingOrder(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                                           std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSeekLast) return INDEX_BAD_TYPE;
    if (!ReadsBackward(o, ops)) return ops->pfnSeekLast(o, pucKey, usLength, pulRecord);
    bool bExact = false;
    // For equal keys stored as records 4, 7, 9 the reading order is 9, 7, 4. The last one read is
    // record 4, the first in stored order, which is what pfnSeek finds.
    return ops->pfnSeek(o, pucKey, usLength, pulRecord, &bExact);
}

INTERNAL_ERROR IndexKeyExists(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbExists)
{
    *pbExists = false;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSkip || !ops->pfnKeyLength) return INDEX_BAD_TYPE;
    // The full key length is searched, so a key that merely begins alike does not count. Skips
    // below go through the kind in stored order, the direction in which equal keys follow the
    // first one found.
    const std::uint16_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    std::uint32_t r = 0;
    bool bExact = false;
    if (const INTERNAL_ERROR e = ops->pfnSeek(o, pucKey, kl, &r, &bExact)) return e;
    std::vector<std::uint8_t> k(kl);
    // Equal keys follow each other: the first that is not ulRecord's decides.
    while (r != 0 && bExact) {
        // With ulRecord 5, equal keys of records 5 and 9 answer true once the skip reaches 9. If
        // record 5 alone has the key, the skip reaches another key or the end and the answer stays
        // false.
        if (r != ulRecord) {
            *pbExists = true;
            break;
        }
        INTERNAL_ERROR e = ops->pfnSkip(o, r, 1, pucKey, &r);
        // Running off the end of the order is no error here: there is no further key to compare.
        if (e == INDEX_KEY_NOT_FOUND) break;
        if (e) return e;
        if (r == 0 || !ops->pfnCurrentKey) break;
        if ((e = ops->pfnCurrentKey(o, k.data())) != 0) break;
        // Keys count as equal only when their bytes are identical, whatever the collation says.
        bExact = std::memcmp(k.data(), pucKey, kl) == 0;
    }
    // The search moved the work area's position within the order, so the descent and the current
    // record are cleared rather than left on a place the caller did not choose.
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    return 0;
}

INTERNAL_ERROR IndexZapNtxIndexes(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    IndexDropCache(&w.stPageCache);
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s) {
        if (w.aulIndex[s] == 0) continue;
        INDEX_ORDER o;
        // Tag -1 is used because the whole file is emptied, not a single order.
        if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, s, -1, &o)) return e;
        const INDEX_KIND_OPS *ops = IndexOrderOps(o);
        if (!ops) return INDEX_BAD_TYPE;
        // Kinds without a zap function are passed over and keep their keys.
        if (!ops->pfnZap) continue;
        std::uint32_t ulLock = 0;
        if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_WRITE, &ulLock)) return e;
        const INTERNAL_ERROR e = ops->pfnZap(o);
        // Unlocked before the result is looked at, so that a failed zap does not leave the file
        // locked. The first failure ends the loop, and later slots are not reached.
        IndexUnlockOrder(o, ulLock);
        if (e) return e;
    }
    // The descent leads through pages of the old tree and must not be followed after the zap.
    w.stDescent.usDepth = INDEX_DEPTH_NONE;
    return 0;
}

// ---- tags ---------------------------------------------------------------------------

namespace {
// The second test covers an entry that has a tag table although the compound flag is not set.
bool Compound(const INDEX_ENTRY &e) { return (e.ulFlags & INDEX_FLAG_COMPOUND) || !e.astTags.empty(); }
} // namespace

std::int16_t IndexFirstTag(const INDEX_ENTRY &e)
{
    // A file that is not compound has one order, numbered 0. INDEX_MAX_TAGS is the answer for "no
    // such tag", both here and in IndexNextTag.
    if (!Compound(e)) return 0;
    if (e.sTagCount == 0) return std::int16_t(INDEX_MAX_TAGS);
    // For a shared file the tags are taken as numbered from 0 without gaps. In an exclusive one a
    // place in the table may be empty, shown by a header position of 0, and is skipped.
    if (e.sOpenShared) return 0;
    for (std::size_t i = 0; i < e.astTags.size() && i < INDEX_MAX_TAGS; ++i)
        if (e.astTags[i].ulHeaderPos) return std::int16_t(i);
    return std::int16_t(INDEX_MAX_TAGS);
}

std::int16_t IndexNextTag(const INDEX_ENTRY &e, std::int16_t sTag)
{
    if (!Compound(e) || e.sTagCount == 0 || sTag < 0 || sTag >= std::int16_t(INDEX_MAX_TAGS) - 1)
        return std::int16_t(INDEX_MAX_TAGS);
    // The result is not compared with sTagCount, so a loop over a shared file needs IndexLastTag
    // as its end.
    if (e.sOpenShared) return std::int16_t(sTag + 1);
    for (std::size_t i = std::size_t(sTag) + 1; i < e.astTags.size() && i < INDEX_MAX_TAGS; ++i)
        if (e.astTags[i].ulHeaderPos) return std::int16_t(i);
    return std::int16_t(INDEX_MAX_TAGS);
}

std::int16_t IndexLastTag(const INDEX_ENTRY &e)
{
    if (!Compound(e)) return 0;
    // With IndexFirstTag answering INDEX_MAX_TAGS and this -1, a loop from first to last does not
    // run at all for a compound file without tags.
    if (e.sTagCount == 0) return -1;
    if (e.sOpenShared) return std::int16_t(e.sTagCount - 1);
    // Counts the used places until sTagCount is reached. With tags at 0, 2 and 5 and a count of 3
    // the answer is 5. If the table holds fewer used places than the count says, the answer is -1.
    std::int16_t n = 0;
    for (std::size_t i = 0; i < e.astTags.size() && i < INDEX_MAX_TAGS; ++i)
        if (e.astTags[i].ulHeaderPos && ++n == e.sTagCount) return std::int16_t(i);
    return -1;
}
