#include "table/positioning.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client/error_codes.h"
#include "index/index_file.h"
#include "expr/exp_requests.h"
#include "expr/wyx_slots.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "runtime/server_tables.h"
#include "table/connection_settings.h"
#include "table/dbf_format.h"
#include "table/table_util.h"
#include "table/work_area.h"

// The filter test and the optimized-filter slots belong to the expression engine.
MOVE_FILTER_SERVICES gstMoveFilterServices = WyxNavigationServices();

static_assert(INDEX_MAX_KEY == MOVE_KEY_BUFFER_SIZE, "a key buffer holds the longest key of any order");

namespace {

constexpr std::uint16_t kDepthNone = 0xFFFF;

bool SlotActive(const WYX_SLOT *p)
{
    return p && gstMoveFilterServices.pfnSlotActive && gstMoveFilterServices.pfnSlotActive(p);
}

bool SlotHasResidual(const WYX_SLOT *p)
{
    return SlotActive(p) && gstMoveFilterServices.pfnHasResidual && gstMoveFilterServices.pfnHasResidual(p);
}

// An open static cursor grows its result table on demand through the SQL
// engine; a work area is bound to a statement only by that engine, so
// without it no work area is one.
bool IsOpenStaticCursor(const WORK_AREA &)
{
    return false;
}

const char *IndexName(std::uint32_t ulIndexEntry)
{
    if (gpstIndexTable && ulIndexEntry && ulIndexEntry < gulIndexTableEntries)
        return gpstIndexTable[ulIndexEntry].szFileName;
    return nullptr;
}

// The index kinds are served by the index engine; until a kind is present,
// every order operation answers as for an unknown kind.
INTERNAL_ERROR IndexKindMissing(std::uint32_t ulConnection, std::uint32_t ulIndexEntry)
{
    return TblLogged(ERR_BAD_INDEX_TYPE, ulConnection, IndexName(ulIndexEntry));
}

// The order of a slot with its kind's operations; 9018 when the kind is not served.
INTERNAL_ERROR OrderOf(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot, std::int16_t sTag,
                       INDEX_ORDER *o, const INDEX_KIND_OPS **ppOps)
{
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, sTag, o)) return e;
    *ppOps = IndexOrderOps(*o);
    return *ppOps ? 0 : ERR_BAD_INDEX_TYPE;
}

// The read lock of an order for one positioning operation.
class OrderReadLock {
public:
    OrderReadLock(const INDEX_ORDER &o, bool bLock) : o_(o)
    {
        if (bLock) e_ = IndexLockOrder(o_, LOCK_MODE_INDEX_READ, &ulLock_);
    }
    ~OrderReadLock()
    {
        if (ulLock_) IndexUnlockOrder(o_, ulLock_);
    }
    OrderReadLock(const OrderReadLock &) = delete;
    OrderReadLock &operator=(const OrderReadLock &) = delete;
    INTERNAL_ERROR Error() const { return e_; }

private:
    const INDEX_ORDER &o_;
    std::uint32_t ulLock_ = 0;
    INTERNAL_ERROR e_ = 0;
};

// Top, bottom, seek and scope end start from the root: the order state is
// reset and a shared file's header re-read.
INTERNAL_ERROR ResetOrderState(INDEX_ORDER &o, const INDEX_KIND_OPS *ops)
{
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    if (o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY && ops->pfnRefreshHeader &&
        o.pstEntry->ucTemporary != INDEX_TEMPORARY_EXEMPT && o.pstEntry->ucIndexType != INDEX_TYPE_JXK)
        if (const INTERNAL_ERROR e = ops->pfnRefreshHeader(o)) return e;
    IndexDescentStamp(o);
    return 0;
}

// The first and last record of the active bitmaps' common range.
void BitmapRange(const WORK_AREA &w, bool *pbAny, std::uint32_t *pulLow, std::uint32_t *pulHigh)
{
    *pbAny = false;
    *pulLow = 0;
    *pulHigh = 0xFFFFFFFFu;
    for (const WYX_SLOT *p : {static_cast<const WYX_SLOT *>(w.pstWyxCursor), static_cast<const WYX_SLOT *>(w.pstWyxTable)}) {
        if (!SlotActive(p)) continue;
        *pbAny = true;
        if (gstMoveFilterServices.pfnLowest) {
            const std::uint32_t lo = gstMoveFilterServices.pfnLowest(p);
            if (lo > *pulLow) *pulLow = lo;
        }
        if (gstMoveFilterServices.pfnHighest) {
            const std::uint32_t hi = gstMoveFilterServices.pfnHighest(p);
            if (hi < *pulHigh) *pulHigh = hi;
        }
    }
}

// The matching records the active bitmaps expect: both active, the
// product of their counts over the record count; one, its count. False
// when no slot is active.
bool BitmapMatches(const OPEN_TABLE &t, const WYX_SLOT *p1, const WYX_SLOT *p2, std::uint64_t *pm)
{
    auto bits = [](const WYX_SLOT *p) -> std::uint64_t {
        return gstMoveFilterServices.pfnSetBits ? gstMoveFilterServices.pfnSetBits(p) : 0;
    };
    const bool b1 = SlotActive(p1), b2 = SlotActive(p2);
    if (b1 && b2) *pm = t.ulRecordCount ? bits(p1) * bits(p2) / t.ulRecordCount : 0;
    else if (b1) *pm = bits(p1);
    else if (b2) *pm = bits(p2);
    return b1 || b2;
}

// Matching records dense enough for runs of the whole capacity: on average
// one in five records or more.
bool Dense(const OPEN_TABLE &t, std::uint64_t m, std::uint32_t ulCapacity)
{
    if (m == 0) return false;
    const std::uint64_t q = t.ulRecordCount / m;
    return q < ulCapacity && q <= 5;
}

// Records from r in direction d up to the farthest of the next records the
// filter bitmaps let through (as many as the request still wants) that a
// run of the block's capacity reaches; 1 when none other is in reach.
std::uint32_t BitmapRunLength(const WORK_AREA &w, std::uint32_t r, std::int32_t d, const READ_AHEAD_BLOCK &b,
                              std::uint32_t ulRecordCount)
{
    std::uint32_t ulSpan = 1, c = r;
    for (std::uint32_t k = 1; k < b.ulToCome; ++k) {
        if (d < 0 && c <= 1) break;
        const std::uint32_t ulNext = WyxNextFilterCandidate(w, d > 0 ? c + 1 : c - 1, d, ulRecordCount);
        if (ulNext == 0) break;
        const std::uint32_t ulDistance = (d > 0 ? ulNext - r : r - ulNext) + 1;
        if (ulDistance > b.ulCapacity) break;
        ulSpan = ulDistance;
        c = ulNext;
    }
    return ulSpan;
}

// Resolves the work area and table of a connection's handle (lookups log).
INTERNAL_ERROR Resolve(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea,
                       std::uint32_t *pulTable)
{
    return TblGetWorkAreaAndTable(ulConnection, usHandle, pulWorkArea, pulTable);
}

// The residual and filter tests on the deciphered record.
INTERNAL_ERROR PassesExpressions(std::uint32_t ulConnection, WORK_AREA &w, const OPEN_TABLE &t,
                                 std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                 bool *pbVisible)
{
    *pbVisible = true;
    bool bDeciphered = false;
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    if (TblIsRecordEncrypted(pucBuffer[0], t.ucTableType) && w.ucEncryptOn == 1 && w.pstCipher &&
        ulStart < t.ulRecordLength) {
        CryptDecryptBlock(ulRecord, pucBuffer + ulStart, pucBuffer + ulStart, w.pstCipher, t.ulRecordLength - ulStart);
        bDeciphered = true;
    }
    INTERNAL_ERROR e = 0;
    for (WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor}) {
        if (!*pbVisible || e || !SlotHasResidual(p)) continue;
        bool bTrue = true;
        if (!gstMoveFilterServices.pfnEvalResidual) {
            e = TblLogged(ERR_INTERNAL, ulConnection, t.acTableName);
            break;
        }
        e = gstMoveFilterServices.pfnEvalResidual(p, ulConnection, pucBuffer, ulWorkArea, ulRecord, &bTrue);
        if (e) {
            LOG_ERROR(e, ulConnection, t.acTableName);
        } else if (!bTrue) {
            if (gstMoveFilterServices.pfnClearBit) gstMoveFilterServices.pfnClearBit(p, ulRecord);
            *pbVisible = false;
        }
    }
    if (!e && *pbVisible && w.pucFilter) {
        bool bTrue = true;
        if (!gstMoveFilterServices.pfnEvalFilter) {
            e = TblLogged(ERR_INTERNAL, ulConnection, t.acTableName);
        } else if ((e = gstMoveFilterServices.pfnEvalFilter(w.pucFilter, ulConnection, pucBuffer, ulWorkArea, ulRecord,
                                                            &bTrue)) != 0) {
            LOG_ERROR(e, ulConnection, t.acTableName);
        } else if (!bTrue) {
            *pbVisible = false;
        }
    }
    // The caller always receives the image as stored.
    if (bDeciphered)
        CryptEncryptBlock(ulRecord, pucBuffer + ulStart, pucBuffer + ulStart, w.pstCipher, t.ulRecordLength - ulStart);
    return e;
}

// Orders that need not hold every record: a FOR condition leaves records
// out, a custom order holds only the keys added to it.
bool OrderHoldsSomeRecords(const INDEX_ORDER &o)
{
    const std::uint32_t ulFlags = o.sTag >= 0 && std::size_t(o.sTag) < o.pstEntry->astTags.size()
                                      ? o.pstEntry->astTags[std::size_t(o.sTag)].ulFlags
                                      : o.pstEntry->ulFlags;
    return (ulFlags & (INDEX_FLAG_FOR | INDEX_FLAG_CUSTOM)) != 0;
}

// A skip from a record such an order does not hold: the order is entered
// where the record's key (sent by the client) would stand among its keys,
// so the first step reaches the nearest key held in the skip's direction
// (equal keys stand in record order) and the others step on from there.
INTERNAL_ERROR StepFromRecordNotHeld(INDEX_ORDER &o, const INDEX_KIND_OPS *ops, std::uint32_t ulRecord,
                                     std::int32_t lCount, const std::uint8_t *pucKey, std::uint32_t *pulOut)
{
    *pulOut = 0;
    if (!ops->pfnCurrentKey || !ops->pfnKeyLength) return MOVE_KEY_NOT_FOUND;
    const std::uint16_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    const bool bBinary = o.sTag >= 0 && std::size_t(o.sTag) < o.pstEntry->astTags.size()
                             ? o.pstEntry->astTags[std::size_t(o.sTag)].ucBinaryKey != 0
                             : o.pstEntry->ucBinaryKey != 0;
    const bool bBackward = IndexReadsBackward(o);
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    IndexDescentStamp(o);
    std::uint32_t r = 0;
    bool bExact = false;
    if (const INTERNAL_ERROR e = IndexSeekInReadingOrder(o, pucKey, kl, &r, &bExact)) return e;
    std::uint8_t acKey[INDEX_MAX_KEY];
    // Past the equal keys of records that come before this one.
    while (r != 0 && (bBackward ? r > ulRecord : r < ulRecord)) {
        if (ops->pfnCurrentKey(o, acKey) != 0 || IndexCompareKeys(o, bBinary, acKey, pucKey, kl) != 0) break;
        if (const INTERNAL_ERROR e = IndexSkipInReadingOrder(o, r, 1, acKey, &r)) return e;
    }
    // r: the first key after the record's place, 0 past the last key.
    if (lCount < 0) {
        if (r == 0) {
            if (const INTERNAL_ERROR e = IndexGoEndInReadingOrder(o, false, &r)) return e;
        } else {
            if (const INTERNAL_ERROR e = ops->pfnCurrentKey(o, acKey)) return e;
            if (const INTERNAL_ERROR e = IndexSkipInReadingOrder(o, r, -1, acKey, &r)) return e;
        }
    }
    const std::int32_t lLeft = lCount > 0 ? lCount - 1 : lCount + 1;
    if (r == 0 || lLeft == 0) {
        *pulOut = r;
        return 0;
    }
    if (const INTERNAL_ERROR e = ops->pfnCurrentKey(o, acKey)) return e;
    return IndexSkipInReadingOrder(o, r, lLeft, acKey, pulOut);
}

// One step in an index order whose kind serves skips (MoveStepOrder).
// pbBackward: whether the order reads backward, known already (a run's).
INTERNAL_ERROR StepIndexOrder(INDEX_ORDER &o, const INDEX_KIND_OPS *ops, std::uint32_t ulRecord, std::int32_t lCount,
                              const std::uint8_t *pucKey, std::uint32_t *pulOut, bool bRefreshHeader,
                              const bool *pbBackward = nullptr)
{
    *pulOut = 0;
    if (!ops->pfnSkip) return IndexKindMissing(o.ulConnection, o.ulEntry);
    if (bRefreshHeader && o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY && ops->pfnRefreshHeader &&
        o.pstEntry->ucTemporary != INDEX_TEMPORARY_EXEMPT && o.pstEntry->ucIndexType != INDEX_TYPE_JXK)
        if (const INTERNAL_ERROR e = ops->pfnRefreshHeader(o)) return e;
    if (ulRecord == 0) {
        // From an end: back from the end starts at the last key.
        if (lCount > 0) return 0;
        std::uint32_t r = 0;
        if (const INTERNAL_ERROR e = IndexGoEndInReadingOrder(o, false, &r)) return e;
        if (r == 0 || lCount == -1) {
            *pulOut = r;
            return 0;
        }
        ulRecord = r;
        ++lCount;
    }
    const INTERNAL_ERROR e = pbBackward ? ops->pfnSkip(o, ulRecord, *pbBackward ? -lCount : lCount, pucKey, pulOut)
                                        : IndexSkipInReadingOrder(o, ulRecord, lCount, pucKey, pulOut);
    if (e == MOVE_KEY_NOT_FOUND && pucKey && lCount != 0 && OrderHoldsSomeRecords(o))
        return StepFromRecordNotHeld(o, ops, ulRecord, lCount, pucKey, pulOut);
    return e;
}

// Records this near the one read before count as the file's order.
constexpr std::uint32_t kNearRecords = 16;

// The block a record of a run of skips in an index order is read through:
// the one holding it, a new run from it when the order walks the file
// nearly in record order, else none (one record read alone, or from the
// copies kept for a file no other program writes).
READ_AHEAD_BLOCK *OrderRunBlock(std::uint32_t ulConnection, const OPEN_TABLE &t, MOVE_SKIP_RUN &run, std::uint32_t r)
{
    const std::uint32_t ulLast = run.ulLastRead;
    run.ulLastRead = r;
    READ_AHEAD_BLOCK &b = run.stBlock;
    if (b.pucBuffer && b.ulFirst && r >= b.ulFirst && r <= b.ulLast) return &b;
    if (t.ucLockingMode == LOCKING_SERVER_ONLY || t.ulRecordLength == 0 || ulLast == 0 || run.ulLeft <= 1) return nullptr;
    if ((r > ulLast ? r - ulLast : ulLast - r) > kNearRecords || !ConnAllowsReadAhead(ulConnection)) return nullptr;
    if (!b.pucBuffer) {
        const std::uint32_t ulRoom = MOVE_READ_AHEAD_BYTES / t.ulRecordLength;
        if (ulRoom <= 1) return nullptr;
        b.pucBuffer = static_cast<std::uint8_t *>(std::malloc(std::size_t(ulRoom) * t.ulRecordLength));
        if (!b.pucBuffer) return nullptr;
        run.ulBlockRecords = ulRoom;
    }
    // Twice the records still wanted: keys of records elsewhere come between.
    b.ulCapacity = std::min<std::uint64_t>(run.ulBlockRecords, std::max<std::uint64_t>(16, 2ull * run.ulLeft));
    b.lDirection = r >= ulLast ? 1 : -1;
    b.ulToCome = 2;
    return &b;
}

} // namespace

MOVE_SKIP_RUN::~MOVE_SKIP_RUN() { MoveFreeReadAhead(&stBlock); }

// ---- helpers --------------------------------------------------------------------

bool MoveCanHideRecords(std::uint32_t ulConnection, std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return false;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    if (w.pucFilter || ConnHidesDeleted(ulConnection)) return true;
    if (gpstFileTable && w.ulOpenTable && w.ulOpenTable < gulFileTableSize &&
        gpstFileTable[w.ulOpenTable].ucTableType == TBL_TYPE_JXB)
        return true;
    return SlotActive(w.pstWyxTable) || SlotActive(w.pstWyxCursor);
}

INTERNAL_ERROR MoveIndexFromSlot(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                                 std::uint32_t *pulIndexEntry)
{
    *pulIndexEntry = 0;
    if (sSlot < 0 || sSlot >= TBL_INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection, nullptr);
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize)
        return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    const std::uint32_t ulEntry = gpstWorkAreaTable[ulWorkArea].aulIndex[sSlot];
    if (ulEntry == 0 || !gpstIndexTable || ulEntry >= gulIndexTableEntries)
        return TblLogged(ERR_INDEX_TABLE, ulConnection, nullptr);
    *pulIndexEntry = ulEntry;
    return 0;
}

// ---- one step ---------------------------------------------------------------------

INTERNAL_ERROR MoveStepOrder(std::int16_t sSlot, std::int16_t sTag, std::uint32_t ulRecord, std::int32_t lCount,
                             std::uint8_t, const std::uint8_t *pucKey, std::uint32_t *pulOut, std::uint32_t ulTable,
                             std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea, std::uint8_t, bool bRefreshHeader,
                             bool)
{
    *pulOut = 0;
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return TblLogged(ERR_OPEN_TABLE_TABLE, 0, nullptr);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (sSlot != MOVE_NATURAL_ORDER) {
        const std::uint32_t ulConn = gpstWorkAreaTable && ulWorkArea < gulWorkAreaTableSize
                                         ? gpstWorkAreaTable[ulWorkArea].ulOwner
                                         : 0;
        INDEX_ORDER o;
        const INDEX_KIND_OPS *ops = nullptr;
        if (const INTERNAL_ERROR e = OrderOf(ulConn, ulWorkArea, sSlot, sTag, &o, &ops)) return e;
        if (ulIndexEntry && o.ulEntry != ulIndexEntry) return IndexKindMissing(ulConn, ulIndexEntry);
        return StepIndexOrder(o, ops, ulRecord, lCount, pucKey, pulOut, bRefreshHeader);
    }
    const std::int64_t llTarget = std::int64_t(ulRecord) + lCount;
    if (llTarget < 1) return 0;
    if (llTarget <= std::int64_t(t.ulRecordCount)) {
        *pulOut = std::uint32_t(llTarget);
        return 0;
    }
    // Past the known end: another program may have appended.
    bool bChanged = false;
    if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, &bChanged)) {
        *pulOut = llTarget > 0xFFFFFFFFll ? 0xFFFFFFFFu : std::uint32_t(llTarget);
        return e;
    }
    if (!bChanged) return 0;
    if (llTarget <= std::int64_t(t.ulRecordCount)) *pulOut = std::uint32_t(llTarget);
    return 0;
}

// ---- the visible-record search -------------------------------------------------------

INTERNAL_ERROR MoveFindVisibleRecord(std::uint32_t ulConnection, std::int16_t sSlot, std::int16_t sTag,
                                     std::uint32_t ulRecord, std::int32_t lCount, std::uint8_t ucPad,
                                     std::uint8_t *pucBuffer, std::uint32_t *pulOut, READ_AHEAD_BLOCK *pstBlock,
                                     std::uint32_t ulTable, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea,
                                     std::uint16_t usHandle, bool bIndexLocked, MOVE_SKIP_RUN *pstRun)
{
    *pulOut = 0;
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return TblLogged(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (lCount == 0) return TblLogged(ERR_BAD_SKIP, ulConnection, t.acTableName);
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize)
        return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const std::int32_t d = lCount > 0 ? 1 : -1;
    std::int64_t llLeft = lCount;   // |INT_MIN| must not overflow
    const bool bNatural = sSlot == MOVE_NATURAL_ORDER;

    bool bBitmaps = false;
    std::uint32_t ulLow = 0, ulHigh = 0xFFFFFFFFu;
    BitmapRange(w, &bBitmaps, &ulLow, &ulHigh);
    std::uint32_t r = ulRecord;
    if (bNatural && bBitmaps) {
        if (d > 0 && r < ulLow) r = ulLow;
        if (d < 0 && r > ulHigh) r = ulHigh;
    }
    const bool bHideDeleted = ConnHidesDeleted(ulConnection) || t.ucTableType == TBL_TYPE_JXB;
    const bool bExpressions = w.pucFilter || SlotHasResidual(w.pstWyxTable) || SlotHasResidual(w.pstWyxCursor);
    bool bFirstStep = true;
    // A record the candidate search gave has its bit set in every active
    // bitmap: no second test.
    bool bCandidate = false;
    if (bNatural && bBitmaps && r != 0 && r <= t.ulRecordCount) {
        // Straight to the first record the bitmaps let through; when none is
        // left below the known count the steps below look past it as before.
        if (const std::uint32_t c = WyxNextFilterCandidate(w, r, d, t.ulRecordCount)) {
            r = c;
            bCandidate = true;
        }
    }

    while (r != 0) {
        bool bVisible = true;
        // Bitmaps first: no read for a record the filters exclude.
        for (const WYX_SLOT *p : {static_cast<const WYX_SLOT *>(w.pstWyxTable), static_cast<const WYX_SLOT *>(w.pstWyxCursor)}) {
            if (bVisible && !bCandidate && SlotActive(p) && gstMoveFilterServices.pfnTestBit &&
                !gstMoveFilterServices.pfnTestBit(p, r))
                bVisible = false;
        }
        // The record as this connection may see it. In natural order under
        // filter bitmaps a run read ends at the last record the bitmaps let
        // through, so sparse filters read one run for many records too.
        if (bVisible) {
            std::uint32_t ulFullCapacity = 0;
            std::uint64_t m = 0;
            if (bNatural && bBitmaps && pstBlock && pstBlock->pucBuffer && pstBlock->ulCapacity > 1 &&
                pstBlock->ulToCome > 1 && !(pstBlock->ulFirst && r >= pstBlock->ulFirst && r <= pstBlock->ulLast) &&
                BitmapMatches(t, w.pstWyxTable, w.pstWyxCursor, &m) && !Dense(t, m, pstBlock->ulCapacity)) {
                ulFullCapacity = pstBlock->ulCapacity;
                pstBlock->ulCapacity = BitmapRunLength(w, r, d, *pstBlock, t.ulRecordCount);
            }
            READ_AHEAD_BLOCK *pstRead = pstRun && !bNatural ? OrderRunBlock(ulConnection, t, *pstRun, r) : pstBlock;
            const INTERNAL_ERROR e = DbfReadRecord(ulTable, r, pucBuffer, pstRead, ulConnection, usHandle, ucPad);
            if (ulFullCapacity) pstBlock->ulCapacity = ulFullCapacity;
            if (e == MOVE_NOT_VISIBLE) bVisible = false;
            else if (e) return e;   // logged by the read
        }
        // Deleted records.
        if (bVisible && bHideDeleted && TblIsRecordDeleted(pucBuffer[0], t.ucTableType)) bVisible = false;
        // Residual and filter expressions.
        if (bVisible && bExpressions) {
            if (const INTERNAL_ERROR e = PassesExpressions(ulConnection, w, t, ulWorkArea, r, pucBuffer, &bVisible))
                return e;
        }
        if (bVisible) {
            llLeft -= d;
            if (llLeft == 0) {
                *pulOut = r;
                return 0;
            }
        }
        std::uint32_t ulNext = 0;
        if (const INTERNAL_ERROR e = MoveStepOrder(sSlot, sTag, r, d, ucPad, nullptr, &ulNext, ulTable, ulIndexEntry,
                                                   ulWorkArea, 2, bFirstStep, bIndexLocked))
            return e;
        bFirstStep = false;
        if (bNatural && bBitmaps && ulNext && ((d < 0 && ulNext < ulLow) || (d > 0 && ulNext > ulHigh))) ulNext = 0;
        if (bNatural && bBitmaps && ulNext) {
            ulNext = WyxNextFilterCandidate(w, ulNext, d, t.ulRecordCount);
            bCandidate = ulNext != 0;
        }
        r = ulNext;
    }
    return 0;
}

// ---- skip --------------------------------------------------------------------------

INTERNAL_ERROR MoveSkip(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                        std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey, std::uint8_t ucPad,
                        std::uint16_t *pusEof, std::uint16_t *pusBof, std::uint8_t *pucBuffer,
                        std::uint32_t *pulRecordLength, std::uint32_t *pulRecord, READ_AHEAD_BLOCK *pstBlock,
                        bool bLock, MOVE_SKIP_RUN *pstRun)
{
    *pulRecordLength = 0;
    *pulRecord = 0;
    if (lCount == 0) return TblLogged(ERR_BAD_SKIP, ulConnection, nullptr);
    if (sSlot == MOVE_NATURAL_ORDER) pstRun = nullptr;
    const bool bKept = pstRun && pstRun->bReady;
    std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
    INDEX_ORDER stLocalOrder;
    INDEX_ORDER &stOrder = pstRun ? pstRun->stOrder : stLocalOrder;
    const INDEX_KIND_OPS *ops = nullptr;
    bool bCanHide = false;
    if (bKept) {
        ulWorkArea = pstRun->ulWorkArea;
        ulTable = pstRun->ulTable;
        ulIndexEntry = pstRun->ulIndexEntry;
        ops = pstRun->pstOps;
        bCanHide = pstRun->bCanHide;
    } else {
        if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWorkArea, &ulTable)) return e;
        if (sSlot != MOVE_NATURAL_ORDER) {
            if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, ulWorkArea, sSlot, &ulIndexEntry)) return e;
            if (const INTERNAL_ERROR e = OrderOf(ulConnection, ulWorkArea, sSlot, sTag, &stOrder, &ops)) return e;
            if (ulIndexEntry && stOrder.ulEntry != ulIndexEntry) return IndexKindMissing(ulConnection, ulIndexEntry);
        }
        // A work area that hides nothing moves n records in one step.
        bCanHide = MoveCanHideRecords(ulConnection, ulWorkArea);
        if (pstRun) {
            pstRun->ulWorkArea = ulWorkArea;
            pstRun->ulTable = ulTable;
            pstRun->ulIndexEntry = ulIndexEntry;
            pstRun->pstOps = ops;
            pstRun->bCanHide = bCanHide;
            pstRun->bReady = true;
        }
    }
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OrderReadLock stLock(stOrder, bLock && sSlot != MOVE_NATURAL_ORDER);
    if (const INTERNAL_ERROR e = stLock.Error()) return e;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::uint64_t ullAbs = lCount < 0 ? std::uint64_t(-std::int64_t(lCount)) : std::uint64_t(lCount);

    // Nothing to read when the skip leaves the table at once.
    if (!IsOpenStaticCursor(w) && ullAbs > t.ulRecordCount) {
        (void)MoveRefreshRecordCount(ulTable, nullptr);
        if (ullAbs > t.ulRecordCount) {
            if (lCount > 0) *pusEof = 1;
            else *pusBof = 1;
            SetRecordNum(w, 0);
            return 0;
        }
    }
    // In natural order no descent stands.
    if (sSlot == MOVE_NATURAL_ORDER) w.stDescent.usDepth = kDepthNone;

    const std::int32_t lStep = (!bCanHide || lCount == 1 || lCount == -1) ? lCount : (lCount > 0 ? 1 : -1);
    std::uint32_t r = 0;
    INTERNAL_ERROR e = sSlot != MOVE_NATURAL_ORDER
                           ? StepIndexOrder(stOrder, ops, ulCurrent, lStep, pucKey, &r, true)
                           : MoveStepOrder(sSlot, sTag, ulCurrent, lStep, ucPad, pucKey, &r, ulTable, ulIndexEntry,
                                           ulWorkArea, 1, true, false);
    if (e) return e;

    // The record reached, or the n-th visible one from it.
    if (r != 0) {
        if (bCanHide) {
            std::uint32_t ulFound = 0;
            e = MoveFindVisibleRecord(ulConnection, sSlot, sTag, r, lCount, ucPad, pucBuffer, &ulFound, pstBlock,
                                      ulTable, ulIndexEntry, ulWorkArea, usHandle, false, pstRun);
            if (e) return e;
            r = ulFound;
        } else {
            READ_AHEAD_BLOCK *pstRead = pstRun ? OrderRunBlock(ulConnection, t, *pstRun, r) : pstBlock;
            e = DbfReadRecord(ulTable, r, pucBuffer, pstRead, ulConnection, usHandle, ucPad);
            if (e == MOVE_NOT_VISIBLE) {
                *pulRecord = r;
                return e;
            }
            if (e) return e;
        }
        if (r) *pulRecordLength = t.ulRecordLength;
    }
    // Ends.
    if (r == 0) {
        if (lCount > 0) *pusEof = 1;
        else *pusBof = 1;
    } else {
        *pusEof = 0;
        *pusBof = 0;
    }
    // Position.
    SetRecordNum(w, r);
    *pulRecord = r;
    return 0;
}

INTERNAL_ERROR MoveReadySkipRun(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulTable,
                                std::uint32_t ulIndexEntry, std::int16_t sSlot, std::int16_t sTag, MOVE_SKIP_RUN *pstRun)
{
    pstRun->bReady = false;
    if (const INTERNAL_ERROR e = OrderOf(ulConnection, ulWorkArea, sSlot, sTag, &pstRun->stOrder, &pstRun->pstOps))
        return e;
    if (ulIndexEntry && pstRun->stOrder.ulEntry != ulIndexEntry) return IndexKindMissing(ulConnection, ulIndexEntry);
    pstRun->ulWorkArea = ulWorkArea;
    pstRun->ulTable = ulTable;
    pstRun->ulIndexEntry = ulIndexEntry;
    pstRun->bCanHide = MoveCanHideRecords(ulConnection, ulWorkArea);
    pstRun->bBackward = IndexReadsBackward(pstRun->stOrder);
    pstRun->bReady = true;
    return 0;
}

INTERNAL_ERROR MoveSkipInRun(std::uint32_t ulConnection, std::uint16_t usHandle, MOVE_SKIP_RUN &run,
                             std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey,
                             std::uint8_t ucPad, std::uint16_t *pusEof, std::uint16_t *pusBof, std::uint8_t *pucBuffer,
                             std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    if (!run.bReady || run.bCanHide || lCount == 0) {
        std::uint32_t ulLength = 0;
        INTERNAL_ERROR e = MoveSkip(ulConnection, usHandle, run.stOrder.sSlot, run.stOrder.sTag, ulCurrent, lCount,
                                    pucKey, ucPad, pusEof, pusBof, pucBuffer, &ulLength, pulRecord, nullptr, false, &run);
        while (e == MOVE_NOT_VISIBLE && *pulRecord != 0)
            e = MoveSkip(ulConnection, usHandle, run.stOrder.sSlot, run.stOrder.sTag, *pulRecord, lCount, nullptr, ucPad,
                         pusEof, pusBof, pucBuffer, &ulLength, pulRecord, nullptr, false, &run);
        return e;
    }
    // Nothing hides records: each step is the index's, then the record's
    // read; a record under another connection's transaction that this one
    // may not see is stepped past (as MoveSkip's callers do).
    WORK_AREA &w = gpstWorkAreaTable[run.ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[run.ulTable];
    const std::uint64_t ullAbs = lCount < 0 ? std::uint64_t(-std::int64_t(lCount)) : std::uint64_t(lCount);
    for (;;) {
        if (ullAbs > t.ulRecordCount) {
            (void)MoveRefreshRecordCount(run.ulTable, nullptr);
            if (ullAbs > t.ulRecordCount) {
                if (lCount > 0) *pusEof = 1;
                else *pusBof = 1;
                SetRecordNum(w, 0);
                return 0;
            }
        }
        std::uint32_t r = 0;
        if (const INTERNAL_ERROR e =
                StepIndexOrder(run.stOrder, run.pstOps, ulCurrent, lCount, pucKey, &r, true, &run.bBackward))
            return e;
        if (r != 0) {
            const INTERNAL_ERROR e =
                DbfReadRecord(run.ulTable, r, pucBuffer, OrderRunBlock(ulConnection, t, run, r), ulConnection, usHandle, ucPad);
            if (e == MOVE_NOT_VISIBLE) {
                ulCurrent = r;
                pucKey = nullptr;
                continue;
            }
            if (e) return e;
            *pusEof = 0;
            *pusBof = 0;
        } else if (lCount > 0) {
            *pusEof = 1;
        } else {
            *pusBof = 1;
        }
        SetRecordNum(w, r);
        *pulRecord = r;
        return 0;
    }
}

INTERNAL_ERROR MoveSkipRunRecords(std::uint32_t ulConnection, std::uint16_t usHandle, MOVE_SKIP_RUN &run,
                                  std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey,
                                  std::uint8_t ucPad, std::uint32_t ulWanted, std::uint8_t *pucSlots,
                                  std::size_t ulStride, std::uint32_t *pulGot, std::uint16_t *pusEof,
                                  std::uint16_t *pusBof)
{
    *pulGot = 0;
    *pusEof = 0;
    *pusBof = 0;
    // The count in a local (the caller's is written on every return).
    std::uint32_t ulGot = 0;
    struct PUT_COUNT {
        std::uint32_t *p;
        const std::uint32_t &n;
        ~PUT_COUNT() { *p = n; }
    } stPut{pulGot, ulGot};
    auto slot = [&](std::uint32_t i) { return pucSlots + std::size_t(i) * ulStride; };
    auto give = [&](std::uint32_t r) {
        plat::PutU32(slot(ulGot), r);
        ++ulGot;
    };
    // One step and one read at a time where records may hide (each decides
    // where the next step starts), once a transaction's mark was met (its
    // rule looks at the key the order stands on), and for a first step of
    // more than one key.
    bool bOneByOne = !run.bReady || run.bCanHide;
    WORK_AREA &w = gpstWorkAreaTable[run.ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[run.ulTable];
    constexpr std::uint32_t kBatch = 32;
    std::uint32_t aulStep[kBatch];
    while (ulGot < ulWanted) {
        if (bOneByOne || (lCount != 1 && lCount != -1)) {
            std::uint16_t usE = 0, usB = 0;
            std::uint32_t r = 0;
            run.ulLeft = ulWanted - ulGot;
            if (const INTERNAL_ERROR e = MoveSkipInRun(ulConnection, usHandle, run, ulCurrent, lCount, pucKey, ucPad,
                                                       &usE, &usB, slot(ulGot) + 4, &r))
                return e;
            if (usE || usB) {
                *pusEof = usE;
                *pusBof = usB;
                return 0;
            }
            give(r);
            ulCurrent = r;
            lCount = lCount > 0 ? 1 : -1;
            pucKey = nullptr;
            continue;
        }
        // The steps: no record is read between them, so the order's
        // position moves on alone (each step leaves it at the record
        // reached). Where it stood is kept, to stand on a record again.
        const INDEX_DESCENT stStart = w.stDescent;
        const std::uint32_t ulStartRecord = w.ulRecordNum, ulStartCurrent = ulCurrent;
        const std::uint8_t *pucStartKey = pucKey;
        const std::uint32_t ulTake = std::min(ulWanted - ulGot, kBatch);
        // Each record's copy is asked for as its step finds it: the next
        // steps overlap with the wait for it.
        const DBF_KEPT_READER stKept(run.ulTable);
        std::uint32_t n = 0;
        INTERNAL_ERROR eStep = 0;
        bool bEnd = false;
        while (n < ulTake) {
            if (t.ulRecordCount == 0) {
                (void)MoveRefreshRecordCount(run.ulTable, nullptr);
                if (t.ulRecordCount == 0) {
                    bEnd = true;
                    break;
                }
            }
            std::uint32_t r = 0;
            eStep = StepIndexOrder(run.stOrder, run.pstOps, ulCurrent, lCount, pucKey, &r, true, &run.bBackward);
            if (eStep) break;
            if (r == 0) {
                bEnd = true;
                break;
            }
            stKept.Prefetch(r);
            aulStep[n++] = r;
            ulCurrent = r;
            pucKey = nullptr;
        }
        // The reads, in the order of the steps; a record another
        // transaction hides is passed, as a step on from it would.
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t r = aulStep[i];
            run.ulLeft = ulWanted - ulGot;
            std::uint8_t *p = slot(ulGot);
            bool bMarked = false;
            INTERNAL_ERROR e = stKept.Read(r, p + 4) ? 0
                                                     : DbfReadRecordUnpositioned(run.ulTable, r, p + 4,
                                                                                 OrderRunBlock(ulConnection, t, run, r),
                                                                                 ulConnection, &bMarked);
            if (!e && bMarked) {
                // The order stands on this record's key again (the steps
                // from where the batch began give the same keys under the
                // hold), for the read as this connection may see it; the
                // rest of the request goes one step at a time.
                w.stDescent = stStart;
                w.ulRecordNum = ulStartRecord;
                std::uint32_t ulAt = ulStartCurrent;
                const std::uint8_t *pucAtKey = pucStartKey;
                for (std::uint32_t k = 0; k <= i; ++k) {
                    std::uint32_t ulNext = 0;
                    if (const INTERNAL_ERROR eAgain = StepIndexOrder(run.stOrder, run.pstOps, ulAt, lCount, pucAtKey,
                                                                     &ulNext, true, &run.bBackward))
                        return eAgain;
                    ulAt = ulNext;
                    pucAtKey = nullptr;
                }
                if (ulAt != r) return TblLogged(ERR_INTERNAL, ulConnection, t.acTableName);
                e = DbfReadRecord(run.ulTable, r, p + 4, OrderRunBlock(ulConnection, t, run, r), ulConnection, usHandle,
                                  ucPad);
                if (e && e != MOVE_NOT_VISIBLE) return e;
                if (!e) give(r);
                ulCurrent = r;
                bOneByOne = true;
                eStep = 0;
                bEnd = false;
                break;
            }
            if (e == MOVE_NOT_VISIBLE) continue;
            if (e) {
                // Stopped at this record, as a read of it alone would have.
                SetRecordNum(w, r);
                return e;
            }
            give(r);
        }
        if (eStep) return eStep;
        if (bEnd) {
            if (lCount > 0) *pusEof = 1;
            else *pusBof = 1;
            SetRecordNum(w, 0);
            return 0;
        }
    }
    SetRecordNum(w, ulCurrent);
    return 0;
}

bool MoveFilterBitmapsActive(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return false;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    return SlotActive(w.pstWyxTable) || SlotActive(w.pstWyxCursor);
}

namespace {

// Candidates taken from the bitmaps at a time by a run.
constexpr std::uint32_t kRunCandidates = 128;

struct FILTERED_RUN {
    std::uint32_t ulConnection;
    std::uint16_t usHandle;
    std::uint8_t ucPad;
    std::uint32_t ulWorkArea;
    std::uint32_t ulTable;
    std::int32_t d;
    std::uint8_t *pucSlots;
    std::size_t ulStride;
    READ_AHEAD_BLOCK *pstBlock;
    std::uint32_t ulWanted;
    std::uint32_t ulGot = 0;
    std::uint32_t r;   // the last record reached
};

// One record given: its number before the image in the next slot.
void Give(FILTERED_RUN &x, WORK_AREA &w, std::uint32_t ulRecord)
{
    plat::PutU32(x.pucSlots + std::size_t(x.ulGot) * x.ulStride, ulRecord);
    SetRecordNum(w, ulRecord);
    x.r = ulRecord;
    ++x.ulGot;
    if (x.pstBlock && x.pstBlock->ulToCome) --x.pstBlock->ulToCome;
}

// Bitmaps alone decide (no residual, no filter expression): every record
// whose bits are set is a candidate, taken from the bitmaps a batch at a
// time; a candidate the block does not hold starts a run that reaches the
// farthest candidate of the batch still wanted within the block's
// capacity, so no bitmap is searched twice. Returns when the records
// wanted are given or the bitmaps hold no further candidate up to the
// known count (the caller's steps then look past it).
INTERNAL_ERROR RunOnBitmaps(FILTERED_RUN &x, WORK_AREA &w, OPEN_TABLE &t, bool bSparse)
{
    const bool bHideDeleted = ConnHidesDeleted(x.ulConnection) || t.ucTableType == TBL_TYPE_JXB;
    READ_AHEAD_BLOCK &b = *x.pstBlock;
    std::uint32_t aul[kRunCandidates];
    std::uint32_t n = 0, k = 0;
    while (x.ulGot < x.ulWanted) {
        if (k == n) {
            k = 0;
            if (x.d < 0 && x.r <= 1) return 0;
            n = WyxNextFilterCandidates(w, x.d > 0 ? x.r + 1 : x.r - 1, x.d, t.ulRecordCount, aul,
                                        std::min(kRunCandidates, x.ulWanted - x.ulGot));
            if (n == 0) return 0;
        }
        const std::uint32_t c = aul[k++];
        std::uint32_t ulFullCapacity = 0;
        if (bSparse && b.ulToCome > 1 && !(b.ulFirst && c >= b.ulFirst && c <= b.ulLast)) {
            std::uint32_t ulSpan = 1;
            const std::uint32_t ulLast = std::min(n, k - 1 + b.ulToCome);
            for (std::uint32_t j = k; j < ulLast; ++j) {
                const std::uint32_t ulDistance = (x.d > 0 ? aul[j] - c : c - aul[j]) + 1;
                if (ulDistance > b.ulCapacity) break;
                ulSpan = ulDistance;
            }
            ulFullCapacity = b.ulCapacity;
            b.ulCapacity = ulSpan;
        }
        std::uint8_t *pImage = x.pucSlots + std::size_t(x.ulGot) * x.ulStride + 4;
        const INTERNAL_ERROR e = DbfReadRecord(x.ulTable, c, pImage, &b, x.ulConnection, x.usHandle, x.ucPad);
        if (ulFullCapacity) b.ulCapacity = ulFullCapacity;
        x.r = c;
        if (e == MOVE_NOT_VISIBLE) continue;
        if (e) return e;   // logged by the read
        if (bHideDeleted && TblIsRecordDeleted(pImage[0], t.ucTableType)) continue;
        Give(x, w, c);
    }
    return 0;
}

} // namespace

INTERNAL_ERROR MoveSkipFilteredRun(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulCurrent,
                                   std::int32_t lCount, std::uint8_t ucPad, std::uint32_t ulWanted,
                                   std::uint8_t *pucSlots, std::size_t ulStride, READ_AHEAD_BLOCK *pstBlock,
                                   std::uint32_t *pulGot, bool *pbEnd)
{
    *pulGot = 0;
    *pbEnd = false;
    if (lCount == 0) return TblLogged(ERR_BAD_SKIP, ulConnection, nullptr);
    FILTERED_RUN x{ulConnection, usHandle, ucPad, 0, 0, lCount > 0 ? 1 : -1, pucSlots, ulStride, pstBlock, ulWanted,
                   0, ulCurrent};
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &x.ulWorkArea, &x.ulTable)) return e;
    WORK_AREA &w = gpstWorkAreaTable[x.ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[x.ulTable];
    w.stDescent.usDepth = kDepthNone;
    // Bitmaps alone decide and a block reads ahead: the batched form, after
    // a first step by more than one record.
    std::uint64_t m = 0;
    const bool bBitmapsAlone = pstBlock && pstBlock->pucBuffer && pstBlock->ulCapacity > 1 && !w.pucFilter &&
                               !SlotHasResidual(w.pstWyxTable) && !SlotHasResidual(w.pstWyxCursor) &&
                               BitmapMatches(t, w.pstWyxTable, w.pstWyxCursor, &m);
    const bool bSparse = bBitmapsAlone && !Dense(t, m, pstBlock->ulCapacity);
    bool bBatched = false;
    while (x.ulGot < ulWanted) {
        if (bBitmapsAlone && !bBatched && (x.ulGot > 0 || lCount == x.d) && x.r != 0) {
            bBatched = true;
            if (const INTERNAL_ERROR e = RunOnBitmaps(x, w, t, bSparse)) {
                *pulGot = x.ulGot;
                return e;
            }
            if (x.ulGot == ulWanted) break;
        }
        // The first step may count several visible records, as a skip by n.
        const std::int32_t lStep = x.ulGot == 0 && !bBatched ? lCount : x.d;
        const std::uint64_t ullAbs = lStep < 0 ? std::uint64_t(-std::int64_t(lStep)) : std::uint64_t(lStep);
        if (ullAbs > t.ulRecordCount) {
            (void)MoveRefreshRecordCount(x.ulTable, nullptr);
            if (ullAbs > t.ulRecordCount) {
                *pbEnd = true;
                break;
            }
        }
        std::uint32_t ulNext = 0;
        INTERNAL_ERROR e = MoveStepOrder(MOVE_NATURAL_ORDER, 0, x.r, x.d, ucPad, nullptr, &ulNext, x.ulTable, 0,
                                         x.ulWorkArea, 1, true, false);
        std::uint32_t ulFound = 0;
        if (!e && ulNext != 0)
            e = MoveFindVisibleRecord(ulConnection, MOVE_NATURAL_ORDER, 0, ulNext, lStep, ucPad,
                                      pucSlots + std::size_t(x.ulGot) * ulStride + 4, &ulFound, pstBlock, x.ulTable, 0,
                                      x.ulWorkArea, usHandle, false);
        if (e) {
            *pulGot = x.ulGot;
            return e;
        }
        if (ulFound == 0) {
            *pbEnd = true;
            break;
        }
        Give(x, w, ulFound);
    }
    *pulGot = x.ulGot;
    if (*pbEnd) SetRecordNum(w, 0);
    return 0;
}

// ---- top and bottom ------------------------------------------------------------------

namespace {

INTERNAL_ERROR GoEnd(bool bTop, std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                     std::int16_t sTag, std::uint8_t *pucBuffer, std::uint32_t *pulRecordLength,
                     std::uint32_t *pulRecord, std::uint32_t *pulLeafPage, bool bRead, std::uint8_t ucPad, bool bLock)
{
    *pulRecordLength = 0;
    *pulRecord = 0;
    *pulLeafPage = 0;
    std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWorkArea, &ulTable)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[ulTable];
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    std::uint32_t r = 0;
    if (sSlot != MOVE_NATURAL_ORDER) {
        if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, ulWorkArea, sSlot, &ulIndexEntry)) return e;
        // Order state reset, then the kind's first or last key.
        w.stDescent.usIndexSlot = std::uint16_t(sSlot);
        w.stDescent.usTag = std::uint16_t(sTag);
        w.stDescent.usDepth = kDepthNone;
        w.ulRecordNum = 0;
        if (const INTERNAL_ERROR e = OrderOf(ulConnection, ulWorkArea, sSlot, sTag, &o, &ops)) return e;
    }
    OrderReadLock stLock(o, bLock && sSlot != MOVE_NATURAL_ORDER);
    if (const INTERNAL_ERROR e = stLock.Error()) return e;
    if (sSlot != MOVE_NATURAL_ORDER) {
        if (const INTERNAL_ERROR e = ResetOrderState(o, ops)) return e;
        if (!ops->pfnGoTop || !ops->pfnGoBottom) return IndexKindMissing(ulConnection, ulIndexEntry);
        if (const INTERNAL_ERROR e = IndexGoEndInReadingOrder(o, bTop, &r)) return e;
        if (r && w.stDescent.usDepth < TBL_DESCENT_LEVELS) *pulLeafPage = w.stDescent.astLevel[w.stDescent.usDepth].ulPage;
    } else {
        w.stDescent.usDepth = kDepthNone;
        if (bTop) {
            if (t.ulRecordCount == 0) {
                if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, nullptr)) return e;
            }
            r = t.ulRecordCount ? 1 : 0;
        } else {
            if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, nullptr)) return e;
            r = t.ulRecordCount;
        }
    }
    const std::int32_t d = bTop ? 1 : -1;
    if (r && bRead) {
        if (MoveCanHideRecords(ulConnection, ulWorkArea)) {
            std::uint32_t ulFound = 0;
            const INTERNAL_ERROR e = MoveFindVisibleRecord(ulConnection, sSlot, sTag, r, d, ucPad, pucBuffer, &ulFound,
                                                           nullptr, ulTable, ulIndexEntry, ulWorkArea, usHandle, false);
            if (e) return e;
            r = ulFound;
        } else {
            INTERNAL_ERROR e = DbfReadRecord(ulTable, r, pucBuffer, nullptr, ulConnection, usHandle, ucPad);
            while (e == MOVE_NOT_VISIBLE) {
                std::uint16_t usEof = 0, usBof = 0;
                std::uint32_t ulLen = 0, ulNext = 0;
                e = MoveSkip(ulConnection, usHandle, sSlot, sTag, r, d, nullptr, ucPad, &usEof, &usBof, pucBuffer,
                             &ulLen, &ulNext, nullptr, false);
                r = ulNext;
            }
            if (e == MOVE_KEY_NOT_FOUND) {
                SetRecordNum(w, 0);
                return 0;
            }
            if (e) return e;
        }
    }
    SetRecordNum(w, r);
    *pulRecord = r;
    if (r && bRead) *pulRecordLength = t.ulRecordLength;
    return 0;
}

} // namespace

INTERNAL_ERROR MoveGoTop(std::uint32_t ulConnection, std::uint32_t, std::uint16_t usHandle, std::int16_t sSlot,
                         std::int16_t sTag, std::uint8_t *pucBuffer, std::uint32_t *pulRecordLength,
                         std::uint32_t *pulRecord, std::uint32_t *pulLeafPage, bool bRead, std::uint8_t ucPad, bool bLock)
{
    return GoEnd(true, ulConnection, usHandle, sSlot, sTag, pucBuffer, pulRecordLength, pulRecord, pulLeafPage, bRead,
                 ucPad, bLock);
}

INTERNAL_ERROR MoveGoBottom(std::uint32_t ulConnection, std::uint32_t, std::uint16_t usHandle, std::int16_t sSlot,
                            std::int16_t sTag, std::uint8_t *pucBuffer, std::uint32_t *pulRecordLength,
                            std::uint32_t *pulRecord, std::uint32_t *pulLeafPage, bool bRead, std::uint8_t ucPad, bool bLock)
{
    return GoEnd(false, ulConnection, usHandle, sSlot, sTag, pucBuffer, pulRecordLength, pulRecord, pulLeafPage, bRead,
                 ucPad, bLock);
}

// ---- seek and scope end --------------------------------------------------------------

namespace {

// Whether the key at the order's position still begins with the sought bytes.
bool KeyStillMatches(INDEX_ORDER &o, const INDEX_KIND_OPS *ops, const std::uint8_t *pucKey, std::uint16_t usLength)
{
    std::uint8_t acKey[INDEX_MAX_KEY];
    if (!ops->pfnCurrentKey || ops->pfnCurrentKey(o, acKey) != 0) return false;
    const std::uint32_t kl = ops->pfnKeyLength ? ops->pfnKeyLength(*o.pstEntry, o.sTag) : 0;
    const std::uint32_t n = usLength < kl ? usLength : kl;
    return IndexCompareKeys(o, o.pstEntry->ucBinaryKey != 0, acKey, pucKey, n) == 0;
}

// The visible record from r in direction d, read into the buffer; 0 when none.
INTERNAL_ERROR ReadVisible(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                           std::uint32_t ulTable, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea, std::int32_t d,
                           std::uint8_t ucPad, std::uint8_t *pucBuffer, std::uint32_t *pulRecord)
{
    std::uint32_t r = *pulRecord;
    if (MoveCanHideRecords(ulConnection, ulWorkArea)) {
        std::uint32_t ulFound = 0;
        const INTERNAL_ERROR e = MoveFindVisibleRecord(ulConnection, sSlot, sTag, r, d, ucPad, pucBuffer, &ulFound,
                                                       nullptr, ulTable, ulIndexEntry, ulWorkArea, usHandle, false);
        *pulRecord = e ? 0 : ulFound;
        return e;
    }
    INTERNAL_ERROR e = DbfReadRecord(ulTable, r, pucBuffer, nullptr, ulConnection, usHandle, ucPad);
    while (e == MOVE_NOT_VISIBLE && r != 0) {
        std::uint32_t ulNext = 0;
        e = MoveStepOrder(sSlot, sTag, r, d, ucPad, nullptr, &ulNext, ulTable, ulIndexEntry, ulWorkArea, 2, false, true);
        r = ulNext;
        if (!e && r) e = DbfReadRecord(ulTable, r, pucBuffer, nullptr, ulConnection, usHandle, ucPad);
    }
    *pulRecord = e ? 0 : r;
    return e == MOVE_KEY_NOT_FOUND ? 0 : e;
}

} // namespace

INTERNAL_ERROR MoveSeek(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                        bool bSoft, std::uint16_t usKeyLength, const std::uint8_t *pucKey, std::uint16_t *pusEof,
                        std::uint16_t *pusFound, std::uint8_t *pucBuffer, std::uint32_t *pulRecordLength,
                        std::uint32_t *pulRecord, std::uint32_t *pulLeafPage, bool bRead, std::uint8_t ucPad, bool,
                        bool bLock)
{
    *pusEof = 1;
    *pusFound = 0;
    *pulRecord = 0;
    *pulRecordLength = 0;
    *pulLeafPage = 0;
    std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWorkArea, &ulTable)) return e;
    if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, ulWorkArea, sSlot, &ulIndexEntry)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    w.stDescent.usIndexSlot = std::uint16_t(sSlot);
    w.stDescent.usTag = std::uint16_t(sTag);
    w.stDescent.usDepth = kDepthNone;
    w.ulRecordNum = 0;
    if (!pucKey || usKeyLength > MOVE_KEY_BUFFER_SIZE) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    if (const INTERNAL_ERROR e = OrderOf(ulConnection, ulWorkArea, sSlot, sTag, &o, &ops)) return e;
    if (!ops->pfnSeek) return IndexKindMissing(ulConnection, ulIndexEntry);
    OrderReadLock stLock(o, bLock);
    if (const INTERNAL_ERROR e = stLock.Error()) return e;
    if (const INTERNAL_ERROR e = ResetOrderState(o, ops)) return e;
    MOVE_KEY stKey;
    const std::uint8_t *pucOrderKey =
        stKey.Take(pucKey, usKeyLength, ops->pfnKeyLength ? ops->pfnKeyLength(*o.pstEntry, o.sTag) : MOVE_KEY_BUFFER_SIZE);
    std::uint32_t r = 0;
    bool bExact = false;
    // The kept copies of the table's records, looked up before the search:
    // the record's copy is asked for as soon as the index finds its key
    // (before the descent is stored and the locks are given back), and
    // again here for a kind that does not tell.
    const DBF_KEPT_READER stKept(bRead ? ulTable : 0);
    if (bRead) {
        o.pfnRecordFound = [](void *pv, std::uint32_t ulFound) { static_cast<const DBF_KEPT_READER *>(pv)->Prefetch(ulFound); };
        o.pvRecordFound = const_cast<DBF_KEPT_READER *>(&stKept);
    }
    if (const INTERNAL_ERROR e = IndexSeekInReadingOrder(o, pucOrderKey, usKeyLength, &r, &bExact)) return e;
    if (r && bRead && (bExact || bSoft)) stKept.Prefetch(r);
    // Stored order is key order for NTX, so the search goes forward.
    const std::int32_t d = 1;
    if (bExact) {
        *pusFound = 1;
        *pusEof = 0;
    } else if (bSoft) {
        *pusEof = r == 0;
    } else {
        r = 0;
    }
    if (r && w.stDescent.usDepth < TBL_DESCENT_LEVELS) *pulLeafPage = w.stDescent.astLevel[w.stDescent.usDepth].ulPage;
    if (r && bRead) {
        const std::uint32_t ulSought = r;
        if (MoveCanHideRecords(ulConnection, ulWorkArea) || !stKept.Read(r, pucBuffer))
            if (const INTERNAL_ERROR e = ReadVisible(ulConnection, usHandle, sSlot, sTag, ulTable, ulIndexEntry,
                                                     ulWorkArea, d, ucPad, pucBuffer, &r))
                return e;
        if (r == 0) {
            *pusEof = 1;
            *pusFound = 0;
        } else if (r != ulSought && !KeyStillMatches(o, ops, pucOrderKey, usKeyLength)) {
            *pusFound = 0;
            if (!bSoft) {
                r = 0;
                *pusEof = 1;
            }
        }
    }
    SetRecordNum(w, r);
    *pulRecord = r;
    if (r && bRead) *pulRecordLength = gpstFileTable[ulTable].ulRecordLength;
    return 0;
}

INTERNAL_ERROR MoveGoScopeEnd(std::uint32_t ulConnection, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea,
                              std::int16_t sSlot, std::int16_t sTag, std::uint16_t usHandle, const std::uint8_t *pucPrefix,
                              std::uint8_t ucPad, bool bLock, std::uint16_t usPrefixLength, bool bRead,
                              std::uint32_t *pulRecord, std::uint32_t *pulRecordLength, std::uint32_t *pulLeafPage)
{
    *pulRecord = 0;
    *pulRecordLength = 0;
    *pulLeafPage = 0;
    if (!pucPrefix) return TblLogged(ERR_NULL_SEEK, ulConnection, nullptr);
    if (!gpstIndexTable || ulIndexEntry == 0 || ulIndexEntry >= gulIndexTableEntries)
        return TblLogged(ERR_INDEX_TABLE, ulConnection, nullptr);
    if (gpstIndexTable[ulIndexEntry].ucIndexType == INDEX_TYPE_JXK && sTag == -1)
        return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, IndexName(ulIndexEntry));
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize)
        return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    w.stDescent.usIndexSlot = std::uint16_t(sSlot);
    w.stDescent.usTag = std::uint16_t(sTag);
    w.stDescent.usDepth = kDepthNone;
    w.ulRecordNum = 0;
    if (usPrefixLength > MOVE_KEY_BUFFER_SIZE) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    if (const INTERNAL_ERROR e = OrderOf(ulConnection, ulWorkArea, sSlot, sTag, &o, &ops)) return e;
    if (!ops->pfnSeekLast) return IndexKindMissing(ulConnection, ulIndexEntry);
    OrderReadLock stLock(o, bLock);
    if (const INTERNAL_ERROR e = stLock.Error()) return e;
    if (const INTERNAL_ERROR e = ResetOrderState(o, ops)) return e;
    MOVE_KEY stKey;
    std::uint32_t r = 0;
    if (const INTERNAL_ERROR e = IndexSeekLastInReadingOrder(o, stKey.Take(pucPrefix, usPrefixLength), usPrefixLength, &r))
        return e;
    if (r && w.stDescent.usDepth < TBL_DESCENT_LEVELS) *pulLeafPage = w.stDescent.astLevel[w.stDescent.usDepth].ulPage;
    const std::uint32_t ulTable = w.ulOpenTable;
    if (r && bRead) {
        // The image goes to the reply data, where the prefix came from.
        const std::uint32_t ulLength = gpstFileTable[ulTable].ulRecordLength;
        std::vector<std::uint8_t> image(ulLength + 1);
        if (const INTERNAL_ERROR e = ReadVisible(ulConnection, usHandle, sSlot, sTag, ulTable, ulIndexEntry, ulWorkArea,
                                                 -1, ucPad, image.data(), &r))
            return e;
        USER_ENTRY *u = TblUser(ulConnection);
        if (r && u) {
            if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, ulLength, false)) return e;
            std::memcpy(u->pucDataBuffer, image.data(), ulLength);
        }
    }
    SetRecordNum(w, r);
    *pulRecord = r;
    if (r && bRead) *pulRecordLength = gpstFileTable[ulTable].ulRecordLength;
    return 0;
}

// ---- read-ahead ----------------------------------------------------------------------

void MoveInitReadAhead(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulExpected,
                       const WYX_SLOT *pstSlot1, const WYX_SLOT *pstSlot2, std::uint32_t ulWanted,
                       std::int32_t lDirectionSource, READ_AHEAD_BLOCK *pstBlock)
{
    *pstBlock = READ_AHEAD_BLOCK{};
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!ConnAllowsReadAhead(ulConnection) || t.ulRecordCount <= 1 || ulWanted <= 1 || t.ulRecordLength == 0) return;
    std::uint32_t ulCapacity = ulWanted;
    if (std::uint64_t(ulWanted) * t.ulRecordLength > MOVE_READ_AHEAD_BYTES)
        ulCapacity = MOVE_READ_AHEAD_BYTES / t.ulRecordLength;
    if (ulCapacity <= 1) return;
    std::uint64_t m = ulExpected;
    // Active bitmaps that let nothing through: nothing to read ahead.
    if (m == 0 && BitmapMatches(t, pstSlot1, pstSlot2, &m) && m == 0) return;
    if (!Dense(t, m, ulCapacity)) {
        if (ulExpected != 0) return;
        // Sparse filter bitmaps get a block of the largest size: its runs
        // end at the last record the bitmaps let through up to the count
        // wanted (MoveFindVisibleRecord), so one read serves many records
        // and none reads far past what the request returns.
        if (m != 0) ulCapacity = std::max(ulCapacity, MOVE_READ_AHEAD_BYTES / t.ulRecordLength);
        if (ulCapacity <= 1) return;
    }
    auto *p = static_cast<std::uint8_t *>(std::malloc(std::size_t(ulCapacity) * t.ulRecordLength));
    if (!p) {
        LOG_ERROR(ERR_NO_MEMORY, ulConnection, t.acTableName);
        return;
    }
    pstBlock->pucBuffer = p;
    pstBlock->ulCapacity = ulCapacity;
    pstBlock->ulToCome = ulWanted;
    pstBlock->lDirection = lDirectionSource < 0 ? -1 : 1;
}

void MoveFreeReadAhead(READ_AHEAD_BLOCK *pstBlock)
{
    if (!pstBlock) return;
    std::free(pstBlock->pucBuffer);
    *pstBlock = READ_AHEAD_BLOCK{};
}

// ---- column projection -----------------------------------------------------------------

INTERNAL_ERROR MoveSyncCursor(std::uint32_t ulWorkArea, std::uint32_t, std::uint32_t *, std::uint8_t *)
{
    // Only the SQL engine binds a work area to a statement and gives it a
    // column map; a work area without one is sent as it is.
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return 0;
    return 0;
}
