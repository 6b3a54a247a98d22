/*
 * Holds the filter bitmaps attached to work areas, up to one table filter and one cursor filter
 * each, and keeps their bits in step with record writes. Navigation asks for the next candidate
 * record or reads the bitmaps through a table of service functions. Writes, appends and commits
 * end in one update routine, which re-evaluates the record for the filters concerned. With dynamic
 * cursors on, a list per open table names the work areas to visit; otherwise only the writer's own
 * work area is updated. Where both locks are needed, the table's filter lock is taken before the
 * list mutex.
 */
#include "expr/wyx_slots.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "client/error_codes.h"
#include "expr/wyx_analysis.h"
#include "expr/exp_requests.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/server_tables.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/set_command.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// The filtered work areas of each open table (dynamic cursors only). The
// map's shape is guarded by its own mutex; the membership of one table's
// list changes only under that table's filter lock as well.
std::mutex gmxLists;
// Keyed by open-table index, with work-area numbers as values, the latest linked first and none
// twice. A table without filtered work areas has no entry.
std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> gmLists;

bool Dynamic() { return gstConfigParams.ucUseDynamicCursors != 0; }

// Index 0 means "none" for work areas and tables alike, so a null result covers a bad number as
// well as a work area with no table open.
OPEN_TABLE *TableOf(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return nullptr;
    const std::uint32_t t = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    return gpstFileTable && t && t < gulFileTableSize ? &gpstFileTable[t] : nullptr;
}

// The table's filter lock when dynamic cursors are on (re-entrant).
class FilterLock {
public:
    // With dynamic cursors off or a table number out of range, cs_ stays null and the guard does
    // nothing.
    explicit FilterLock(std::uint32_t ulTable)
    {
        if (Dynamic() && gpstFileTable && ulTable && ulTable < gulFileTableSize)
            cs_ = gpstFileTable[ulTable].pcsFilterList.get();
        if (cs_) cs_->Enter();
    }
    ~FilterLock()
    {
        // Tests the remembered section, not the setting, so exactly what was entered is left even
        // if the setting changed in between.
        if (cs_) cs_->Leave();
    }
    FilterLock(const FilterLock &) = delete;
    FilterLock &operator=(const FilterLock &) = delete;

private:
    TBL_CRITICAL_SECTION *cs_ = nullptr;
};

void Link(std::uint32_t ulTable, std::uint32_t ulWorkArea)
{
    if (!Dynamic()) return;
    std::lock_guard<std::mutex> g(gmxLists);
    std::vector<std::uint32_t> &v = gmLists[ulTable];
    // A work area with both a table and a cursor filter is linked twice; without this test a write
    // would visit it twice.
    if (std::find(v.begin(), v.end(), ulWorkArea) == v.end()) v.insert(v.begin(), ulWorkArea);
}

void Unlink(std::uint32_t ulTable, std::uint32_t ulWorkArea)
{
    if (!Dynamic()) return;
    std::lock_guard<std::mutex> g(gmxLists);
    auto it = gmLists.find(ulTable);
    if (it == gmLists.end()) return;
    std::erase(it->second, ulWorkArea);
    if (it->second.empty()) gmLists.erase(it);
}

// Returns a copy, so the caller can walk it after the list mutex is released. A table with no
// entry gives an empty list.
std::vector<std::uint32_t> ListOf(std::uint32_t ulTable)
{
    std::lock_guard<std::mutex> g(gmxLists);
    auto it = gmLists.find(ulTable);
    return it == gmLists.end() ? std::vector<std::uint32_t>{} : it->second;
}

// Returns a reference to the pointer itself, so callers can read and replace it in one go. Any
// kind other than WYX_KIND_TABLE selects the cursor slot.
WYX_SLOT *&SlotRef(std::uint8_t ucKind, WORK_AREA &w) { return ucKind == WYX_KIND_TABLE ? w.pstWyxTable : w.pstWyxCursor; }

// Does nothing when the work area has no open table, because there is then no filter lock to take;
// WyxReleaseWorkArea handles that case itself.
void Clear(std::uint8_t ucKind, std::uint32_t ulWorkArea)
{
    if (!TableOf(ulWorkArea)) return;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    WYX_SLOT *p = nullptr;
    {
        FilterLock g(w.ulOpenTable);
        WYX_SLOT *&ref = SlotRef(ucKind, w);
        p = ref;
        ref = nullptr;
        // The work area leaves the table's list only when its second slot is gone too, since the
        // remaining filter still needs updates from writes.
        if (p && !w.pstWyxTable && !w.pstWyxCursor) Unlink(w.ulOpenTable, ulWorkArea);
    }
    // The pointer was taken out under the lock, so a writer walking the list no longer finds the
    // slot, and the freeing need not hold the lock.
    WyxFreeSlot(p);
}

// A slot marked ucNotMaintained holds bits combined from two filters. Its own filter code
// describes only one of them, so re-evaluating a record with it would give a wrong bit.
bool Eligible(const WYX_SLOT *p) { return p && p->sActive && !p->ucNotMaintained; }

// An error is logged and not returned, so a failing filter does not keep the others from being
// updated.
void Reevaluate(std::uint32_t ulConnection, std::uint32_t ulWorkArea, WYX_SLOT *p, std::uint32_t ulRecord,
                const std::uint8_t *pucImage)
{
    bool b = false;
    if (const INTERNAL_ERROR e = WyxReevaluateRecord(ulConnection, ulWorkArea, p, ulRecord, pucImage, true, &b)) {
        const OPEN_TABLE *t = TableOf(ulWorkArea);
        LOG_ERROR(e, ulConnection, t ? t->acTableName : nullptr);
    }
}

// ---- services of the positioning engine ------------------------------------------

bool SvcActive(const WYX_SLOT *p) { return p && p->sActive != 0 && p->pstBitmap; }
// This function and the three after it use the bitmap without a null test, so SvcActive must have
// accepted the slot first.
bool SvcTestBit(const WYX_SLOT *p, std::uint32_t r) { return WyxTestRecordBit(p->pstBitmap, r); }
std::uint32_t SvcLowest(const WYX_SLOT *p) { return p->pstBitmap->ulLowest; }
std::uint32_t SvcHighest(const WYX_SLOT *p) { return p->pstBitmap->ulHighest; }
std::uint32_t SvcSetBits(const WYX_SLOT *p)
{
    const WYX_BITMAP *b = p->pstBitmap;
    // A bitmap whose count is unknown is taken as dense: no read-ahead is refused for it.
    return b->ulSetCount == WYX_COUNT_UNKNOWN ? b->ulCapacity : b->ulSetCount;
}
bool SvcHasResidual(const WYX_SLOT *p) { return p->ucResidualPending && p->pstResidualCode; }
INTERNAL_ERROR SvcEvalResidual(WYX_SLOT *p, std::uint32_t ulConnection, std::uint8_t *pucRecord,
                               std::uint32_t ulWorkArea, std::uint32_t ulRecord, bool *pbTrue)
{
    return WyxEvalOnRecord(ulConnection, ulWorkArea, pucRecord, ulRecord, p->pstResidualCode, p->ucTrailingBlank != 0,
                           pbTrue);
}
// Record 0 and records past the bitmap's capacity have no bit and are ignored.
void SvcClearBit(WYX_SLOT *p, std::uint32_t r)
{
    if (p->pstBitmap && r && r <= p->pstBitmap->ulCapacity) (void)WyxSetRecordBit(p->pstBitmap, r, WYX_BIT_CLEAR);
}

} // namespace

// Returns the first record from r onwards, r included, that is set in every active bitmap, or 0
// when there is none up to ulLimit. Going forward with bits 5 and 9 in the first and 7 and 9 in
// the second, a start at 1 gives a = 5 and b = 7; the search restarts at 7, both give 9, and 9 is
// returned.
std::uint32_t WyxNextFilterCandidate(const WORK_AREA &w, std::uint32_t r, std::int32_t d, std::uint32_t ulLimit)
{
    const WYX_BITMAP *apstBitmaps[2];
    int n = 0;
    for (const WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor})
        if (SvcActive(p)) apstBitmaps[n++] = p->pstBitmap;
    // Each bitmap moves the record on to its next set bit until both agree;
    // one bitmap's next set bit is the answer (asked once per record passed).
    while (r != 0 && r <= ulLimit) {
        // With no active filter every record is a candidate.
        if (n == 0) return r;
        const std::uint32_t a = WyxNextSetRecord(apstBitmaps[0], r, d);
        if (a == 0) return 0;
        if (n == 1) return a <= ulLimit ? a : 0;
        const std::uint32_t b = WyxNextSetRecord(apstBitmaps[1], a, d);
        if (b == 0) return 0;
        if (b == a) return a <= ulLimit ? a : 0;
        r = b;   // the second moved on: the first looks again from there
    }
    return 0;
}

// Fills pulOut with up to ulMax candidates and returns how many it found. Two bitmaps, none, or a
// backward walk take the slower way, one candidate at a time.
std::uint32_t WyxNextFilterCandidates(const WORK_AREA &w, std::uint32_t r, std::int32_t d, std::uint32_t ulLimit,
                                     std::uint32_t *pulOut, std::uint32_t ulMax)
{
    const WYX_SLOT *pstOnly = nullptr;
    int n = 0;
    for (const WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor})
        if (SvcActive(p)) {
            pstOnly = p;
            ++n;
        }
    // One bitmap forward: its set bits a word at a time.
    if (n == 1 && d > 0) return WyxNextSetRecords(pstOnly->pstBitmap, r, ulLimit, pulOut, ulMax);
    std::uint32_t ulGot = 0;
    while (ulGot < ulMax) {
        const std::uint32_t c = WyxNextFilterCandidate(w, r, d, ulLimit);
        if (c == 0) break;
        pulOut[ulGot++] = c;
        // Going backwards, record 1 is the last; a further step would give 0, which is no record.
        if (d < 0 && c <= 1) break;
        // The search counts its starting record, so the next one must begin one past the record
        // just found or it would return the same one again.
        r = d > 0 ? c + 1 : c - 1;
    }
    return ulGot;
}

// The functions are matched to the members by position, so their order here must follow the
// struct's declaration.
MOVE_FILTER_SERVICES WyxNavigationServices()
{
    return {SvcActive, SvcTestBit, SvcLowest, SvcHighest, SvcSetBits, SvcHasResidual, SvcEvalResidual, SvcClearBit,
            ExpFilterTest};
}

// Always reports success, as update errors are only logged. The writer's own slots are found
// through ulWorkArea, so handle 0 is passed.
INTERNAL_ERROR WyxUpdateAfterWriteHook(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                                       std::uint32_t ulRecord, const std::uint8_t *pucImage)
{
    WyxUpdateAfterWrite(ulConnection, ulTable, ulWorkArea, ulRecord, pucImage, 0);
    return 0;
}

WYX_SLOT *WyxNewSlot()
{
    void *pv = nullptr;
    if (WyxAlloc(sizeof(WYX_SLOT), &pv)) return nullptr;
    // Built in place in WyxAlloc memory. WyxFreeSlot releases it without running a destructor, so
    // WYX_SLOT must not gain members that rely on one.
    return new (pv) WYX_SLOT;
}

void WyxFreeSlot(WYX_SLOT *p)
{
    if (!p) return;
    WyxSafeFree(p->pstFilterCode);
    WyxFreeBitmap(p->pstBitmap);   // frees the residual code too
    WyxSafeFree(p);
}

// The work area takes ownership of p. A pointer already in the slot is overwritten without being
// freed, so the slot must be empty beforehand.
void WyxInstallSlot(std::uint8_t ucKind, std::uint32_t ulTable, std::uint32_t ulWorkArea, WYX_SLOT *p)
{
    FilterLock g(ulTable);
    Link(ulTable, ulWorkArea);
    SlotRef(ucKind, gpstWorkAreaTable[ulWorkArea]) = p;
}

void WyxClearTableFilter(std::uint32_t ulWorkArea) { Clear(WYX_KIND_TABLE, ulWorkArea); }
void WyxClearCursorFilter(std::uint32_t ulWorkArea) { Clear(WYX_KIND_CURSOR, ulWorkArea); }

void WyxReleaseWorkArea(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    if (!w.pstWyxTable && !w.pstWyxCursor) return;
    // Clearing needs an open table. If the table is already gone, the slots are freed directly, as
    // Clear would return early and leave them in place.
    if (TableOf(ulWorkArea)) {
        WyxClearTableFilter(ulWorkArea);
        WyxClearCursorFilter(ulWorkArea);
    } else {
        WyxFreeSlot(w.pstWyxTable);
        WyxFreeSlot(w.pstWyxCursor);
        w.pstWyxTable = w.pstWyxCursor = nullptr;
    }
}

// Takes no lock and leaves the table lists alone. The pointers are reset, so a second call finds
// nothing to free.
void WyxFreeWorkAreaSlots(WORK_AREA &w)
{
    WyxFreeSlot(w.pstWyxTable);
    WyxFreeSlot(w.pstWyxCursor);
    w.pstWyxTable = w.pstWyxCursor = nullptr;
}

// Drops the lists only; the slots stay with their work areas.
void WyxForgetFilterLists()
{
    std::lock_guard<std::mutex> g(gmxLists);
    gmLists.clear();
}

// Ownership passes to the caller, and the result is null if the slot was empty. The work area
// stays in the table's list, so WyxAttachSlot can put a slot back without linking again.
WYX_SLOT *WyxDetachSlot(std::uint8_t ucKind, std::uint32_t ulWorkArea)
{
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    FilterLock g(w.ulOpenTable);
    WYX_SLOT *&ref = SlotRef(ucKind, w);
    WYX_SLOT *p = ref;
    ref = nullptr;
    return p;
}

void WyxAttachSlot(std::uint8_t ucKind, std::uint32_t ulWorkArea, WYX_SLOT *p)
{
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    FilterLock g(w.ulOpenTable);
    SlotRef(ucKind, w) = p;
}

INTERNAL_ERROR WyxIsRecordInFilter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, WYX_SLOT *p,
                                   std::uint32_t ulRecord, std::uint8_t *pucImage, bool *pbIn)
{
    *pbIn = false;
    const OPEN_TABLE *t = TableOf(ulWorkArea);
    if (!p || !p->pstBitmap) return TblLogged(WYX_ERR_INVALID, ulConnection, t ? t->acTableName : nullptr);
    // A clear bit settles the answer without looking at the record; the residual condition can
    // only take records away.
    if (!WyxTestRecordBit(p->pstBitmap, ulRecord)) return 0;
    if (!p->ucResidualPending) {
        *pbIn = true;
        return 0;
    }
    // A pending residual without its code cannot be decided, so it is an error rather than a
    // match.
    if (!p->pstResidualCode) return TblLogged(WYX_ERR_INVALID, ulConnection, t ? t->acTableName : nullptr);
    bool b = false;
    if (const INTERNAL_ERROR e = SvcEvalResidual(p, ulConnection, pucImage, ulWorkArea, ulRecord, &b))
        return TblLogged(e, ulConnection, t ? t->acTableName : nullptr);
    *pbIn = b;
    // Remembers the failure in the bitmap, so the next test of this record stops at its bit. A
    // record that passes is evaluated again next time, because the residual stays pending.
    if (!b) SvcClearBit(p, ulRecord);
    return 0;
}

// Evaluates the whole filter code, not just the residual, because after a write the old bit says
// nothing about the new image. With bApply false the result is returned and the bitmap left as it
// is.
INTERNAL_ERROR WyxReevaluateRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, WYX_SLOT *p,
                                   std::uint32_t ulRecord, const std::uint8_t *pucImage, bool bApply, bool *pbResult)
{
    *pbResult = false;
    const OPEN_TABLE *t = TableOf(ulWorkArea);
    if (!p || !p->pstBitmap || !p->pstFilterCode || !t)
        return TblLogged(WYX_ERR_INVALID, ulConnection, t ? t->acTableName : nullptr);
    if (const INTERNAL_ERROR e = WyxEvalOnRecord(ulConnection, ulWorkArea, pucImage, ulRecord, p->pstFilterCode,
                                                 p->ucTrailingBlank != 0, pbResult))
        return e;
    // Deleted records are hidden by navigation on their own; the bit follows the filter.
    if (bApply && ulRecord && ulRecord <= p->pstBitmap->ulCapacity) {
        if (p->pstBitmap->ulSetCount == WYX_COUNT_UNKNOWN) WyxCountBits(p->pstBitmap);
        (void)WyxSetRecordBit(p->pstBitmap, ulRecord, *pbResult ? WYX_BIT_SET : WYX_BIT_CLEAR);
    } else if (bApply && *pbResult) {
        // The record lies outside the bitmap and cannot be marked. Only a record that meets the
        // filter is logged, as one that fails it needs no bit.
        LOG_ERROR(WYX_ERR_BEYOND_LIMITS, ulConnection, t->acTableName);
    }
    return 0;
}

// Works in two passes under the filter lock: first the writer's slots that follow only their own
// writes, then every work area in the list. pucImage is the record as written.
void WyxUpdateAfterWrite(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                         std::uint32_t ulRecord, const std::uint8_t *pucImage, std::uint16_t usHandle)
{
    if (!gpstWorkAreaTable || !gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize || !pucImage) return;
    const bool bWriter = ulWorkArea && ulWorkArea < gulWorkAreaTableSize;
    FilterLock g(ulTable);
    std::vector<std::uint32_t> list;
    if (Dynamic()) {
        list = ListOf(ulTable);
    } else if (bWriter) {
        const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        // With dynamic cursors off, WYX_OPT_NO_UPDATE on either slot ends the update for both.
        for (const WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor})
            if (p && (p->ulOptions & WYX_OPT_NO_UPDATE)) return;
        list.push_back(ulWorkArea);
    }
    if (bWriter) {
        WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        for (WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor})
            if (Eligible(p) && (p->ulOptions & WYX_OPT_OWN_WRITES) && !(p->ulOptions & WYX_OPT_NO_UPDATE))
                Reevaluate(ulConnection, ulWorkArea, p, ulRecord, pucImage);
    }
    const USER_ENTRY *u = TblUser(ulConnection);
    // Applies only when a writer's work area is given. A commit arrives with work area 0, so
    // bWriter is false and the change then reaches the other connections' filters as well.
    const bool bInTransaction = u && u->ucInTransaction;
    for (const std::uint32_t n : list) {
        if (n == 0 || n >= gulWorkAreaTableSize) continue;
        WORK_AREA &w = gpstWorkAreaTable[n];
        // The work area may have changed tables since the list was copied or linked, so the number
        // alone is not proof that it belongs here.
        if (w.ulOpenTable != ulTable) continue;
        // Changes inside a transaction reach other connections when it commits.
        if (bInTransaction && bWriter && w.ulOwner != ulConnection) continue;
        for (WYX_SLOT *p : {w.pstWyxTable, w.pstWyxCursor}) {
            if (!Eligible(p) || (p->ulOptions & WYX_OPT_NO_UPDATE)) continue;
            // Slots that follow only their own writes need both the connection and the handle to
            // match; this is how a commit, which names no work area, reaches them.
            if ((p->ulOptions & WYX_OPT_OWN_WRITES) && !(w.ulOwner == ulConnection && w.usHandle == usHandle)) continue;
            // Evaluated with the writer's connection: its work buffer belongs to this thread.
            Reevaluate(ulConnection, n, p, ulRecord, pucImage);
        }
    }
}

namespace {

// The record's stored image re-evaluated by every filter of the table (only
// when one exists): after an append, whose blank image the write hook never
// saw, and after a commit, which is reported with no writer's work area.
void UpdateFromFile(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                    std::uint32_t ulRecord, std::uint16_t usHandle)
{
    if (!gpstWorkAreaTable || !gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize || ulRecord == 0) return;
    bool bAny = false;
    if (Dynamic()) {
        // The lock is held just for the look at the list and is released before the file is read;
        // WyxUpdateAfterWrite takes it again.
        FilterLock g(ulTable);
        bAny = !ListOf(ulTable).empty();
    } else if (ulWorkArea && ulWorkArea < gulWorkAreaTableSize) {
        const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
        bAny = w.pstWyxTable || w.pstWyxCursor;
    }
    // Spares the file read when no filter would use the image.
    if (!bAny) return;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    std::vector<std::uint8_t> rec(t.ulRecordLength + 1);
    if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) {
        LOG_ERROR(e, ulConnection, t.acTableName);
        return;
    }
    WyxUpdateAfterWrite(ulConnection, ulTable, ulWorkArea, ulRecord, rec.data(), usHandle);
}

} // namespace

void WyxUpdateAfterAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                          std::uint32_t ulRecord)
{
    UpdateFromFile(ulConnection, ulTable, ulWorkArea, ulRecord, 0);
}

// Passes work area 0, so with dynamic cursors off nothing is done here: there is no list to walk
// and no work area to look in.
void WyxUpdateAfterCommit(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulRecord,
                          std::uint16_t usHandle)
{
    UpdateFromFile(ulConnection, ulTable, 0, ulRecord, usHandle);
}

// Narrows the cursor filter by the table filter and leaves the table slot empty. The count is that
// of the resulting cursor filter, or 0 when there was no table filter to merge, even if a cursor
// filter exists.
INTERNAL_ERROR WyxMergeIntoCursorFilter(std::uint32_t ulWorkArea, std::uint32_t *pulCount)
{
    *pulCount = 0;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    if (!w.pstWyxTable) return 0;
    if (!w.pstWyxCursor) {
        FilterLock g(w.ulOpenTable);
        // With no cursor filter the slot simply changes place. Its code still describes its bits,
        // so it goes on being maintained.
        w.pstWyxCursor = w.pstWyxTable;
        w.pstWyxTable = nullptr;
        *pulCount = WyxCountBits(w.pstWyxCursor->pstBitmap);
        return 0;
    }
    WYX_SLOT *pt = WyxDetachSlot(WYX_KIND_TABLE, ulWorkArea);
    WYX_SLOT *pc = WyxDetachSlot(WYX_KIND_CURSOR, ulWorkArea);
    std::int16_t r = 0;
    // Keeps the records set in both: cursor bits 2, 5, 9 and table bits 5, 9, 12 leave 5 and 9, a
    // count of 2.
    const INTERNAL_ERROR e = WyxAndBitmaps(pc->pstBitmap, pt->pstBitmap, &r);
    *pulCount = WyxCountBits(pc->pstBitmap);
    pc->ucNotMaintained = 1;
    WyxAttachSlot(WYX_KIND_CURSOR, ulWorkArea, pc);
    // The table slot is put back so that the normal clearing frees it. The cursor slot is attached
    // already, so the work area keeps its place in the table's list.
    WyxAttachSlot(WYX_KIND_TABLE, ulWorkArea, pt);
    WyxClearTableFilter(ulWorkArea);
    return e;
}

// Takes ownership of pstNew on every path: it is installed, or freed after combining or on an
// error. usSub 9 keeps the records in both filters, 10 those in either.
INTERNAL_ERROR WyxAddToFilter(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint16_t usSub,
                              std::uint8_t ucTarget, WYX_SLOT *pstNew, std::uint32_t *pulCount)
{
    *pulCount = 0;
    if ((ucTarget != WYX_KIND_TABLE && ucTarget != WYX_KIND_CURSOR) || (usSub != 9 && usSub != 10)) {
        WyxFreeSlot(pstNew);
        return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection);
    }
    if (!pstNew) return 0;
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea);
    if (!e) e = TblGetTable(ulConnection, usHandle, &ulTable);
    if (e) {
        WyxFreeSlot(pstNew);
        return e;
    }
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    // An empty target takes the new filter as it is, whether usSub asks for AND or OR.
    if (!SlotRef(ucTarget, w)) {
        WyxInstallSlot(ucTarget, ulTable, ulWorkArea, pstNew);
        *pulCount = WyxCountBits(pstNew->pstBitmap);
        return 0;
    }
    WYX_SLOT *p = WyxDetachSlot(ucTarget, ulWorkArea);
    std::int16_t r = 0;
    // With bits 1 and 3 in place and 3 and 4 new, 9 leaves record 3 and 10 leaves 1, 3 and 4.
    e = usSub == 9 ? WyxAndBitmaps(p->pstBitmap, pstNew->pstBitmap, &r) : WyxOrBitmaps(p->pstBitmap, pstNew->pstBitmap, &r);
    *pulCount = WyxCountBits(p->pstBitmap);
    p->ucNotMaintained = 1;
    WyxAttachSlot(ucTarget, ulWorkArea, p);
    WyxFreeSlot(pstNew);
    if (e) LOG_ERROR(e, ulConnection, gpstFileTable[ulTable].acTableName);
    return e;
}

// ---- set commands -------------------------------------------------------------------

namespace {

INTERNAL_ERROR SetWorkArea(SET_REQUEST &r, std::uint32_t *pulWorkArea)
{
    return TblGetWorkArea(r.ulConnection, r.usHandle, pulWorkArea);
}

} // namespace

// Switches the table filter on or off and keeps its bitmap. The lock is needed because writers
// test sActive under it. Without a table filter the command still succeeds.
INTERNAL_ERROR WyxSetActiveCommand(SET_REQUEST &r)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = SetWorkArea(r, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    FilterLock g(w.ulOpenTable);
    if (w.pstWyxTable) w.pstWyxTable->sActive = r.usValue != 0 ? 1 : 0;
    return 0;
}

// Succeeds as well when no table filter is set.
INTERNAL_ERROR WyxClearTableCommand(SET_REQUEST &r)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = SetWorkArea(r, &ulWorkArea)) return e;
    WyxClearTableFilter(ulWorkArea);
    return 0;
}

INTERNAL_ERROR WyxClearCursorCommand(SET_REQUEST &r)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = SetWorkArea(r, &ulWorkArea)) return e;
    WyxClearCursorFilter(ulWorkArea);
    return 0;
}
