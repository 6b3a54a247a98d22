// Exports that move a table, cursor or index order and report where it
// stands: top, bottom, record numbers, the phantom record, skips, the
// position flags, record numbers and counts, bookmarks and checksums.
#include <cstring>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"

namespace {

// Moves a table, cursor or order and answers questions about its position, working directly on the
// state kept in the CTABLE: record number, valid flag, begin and end flags and the found flag.
// Exports that accept an order resolve the handle to a VUK_TARGET and branch on its order; the
// others fetch the table alone. A table that is the child of a relation may still owe a move, so
// many of the exports settle that before they read or change the position. Bookmarks are built
// here, and compared here by key and then by record number.
constexpr std::uint16_t kRespectFilters = 1;
constexpr std::uint16_t kIgnoreFilters = 2;

// 0x4 and 0x4000 are modifiers that can accompany a choice. The others are choices, compared as
// whole values once the modifiers are masked off, so two of them cannot be combined.
constexpr std::uint32_t kCountRefresh = 0x4;
constexpr std::uint32_t kCountNoRefresh = 0x4000;
constexpr std::uint32_t kCountTableWyx = 0x1000;
constexpr std::uint32_t kCountLastKnown = 0x2000;
constexpr std::uint32_t kCountCursorWyx = 0x8000;

constexpr const char *kBadBookmark = "Bookmark was not on a valid record for this table.";


bool HasRecordFilter(const CTABLE &t) { return !t.filterText.empty(); }

// A JXB record reached by a move that is deleted is refused after the move.
std::uint32_t JxbDeletedRule(CTABLE *t)
{
    // Without a valid record, as on the phantom record, there is nothing that could be deleted.
    if (t->usTableType != VUK_TABLE_JXB || !t->bRecordValid) return 0;
    bool bDeleted = false;
    // The table has already moved when this refuses, so after error 5022 it stands on the deleted
    // record and not on the one before.
    if (t->IsRecordDeleted(&bDeleted) == 0 && bDeleted)
        return JexSetLastError(5022, "You cannot go to deleted records in JXB tables.");
    // Also reached when the deletion test itself failed; that does not count against the move, so
    // the error it may have left is wiped.
    JexClearLastError();
    return 0;
}

std::uint32_t GotoRecordOn(CTABLE *t, std::uint32_t ulRecord)
{
    // Has to come first: settling the relation may move the table and so change the record number
    // compared next.
    if (std::uint32_t e = VukResolvePending(t)) return e;
    // Already standing on a valid record with this number means no move, but the found flag and
    // the deletion rule below still apply.
    if (!(ulRecord == t->ulRecord && t->bRecordValid))
        if (std::uint32_t e = t->GotoRecord(ulRecord)) return e;
    t->bFound = false;
    return JxbDeletedRule(t);
}

// A filter the records of a count must pass: a filter text, or an
// optimized filter of the table or the cursor.
bool HasAnyFilter(const CTABLE &t) { return HasRecordFilter(t) || t.bWyxActive || t.bCursorWyxSet; }

} // namespace

namespace jexapi {

std::uint32_t JexGotoTop(JEXHANDLE hObj)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    // Cleared before the move, so an earlier search no longer counts as found even when the move
    // fails.
    x.pTable->bFound = false;
    // An order handle moves along that order; a table or cursor handle moves along whatever order
    // is current on the table.
    return x.pOrder ? x.pOrder->GotoTop() : x.pTable->GotoTop(x.pTable->pCurrentOrder);
}

std::uint32_t JexGotoBottom(JEXHANDLE hObj)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    x.pTable->bFound = false;
    return x.pOrder ? x.pOrder->GotoBottom() : x.pTable->GotoBottom(x.pTable->pCurrentOrder);
}

std::uint32_t JexSkip(JEXHANDLE hObj, std::int32_t lRecords)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    x.pTable->bFound = false;
    return x.pOrder ? x.pOrder->Skip(lRecords) : x.pTable->Skip(lRecords, x.pTable->pCurrentOrder);
}

std::uint32_t JexGotoRecord(JEXHANDLE hTable, std::uint32_t ulRecord)
{
    return GotoRecordOn(VukTableOrCursorOf(hTable), ulRecord);
}

std::uint32_t JexGotoBOF(JEXHANDLE hObj)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    CTABLE *t = x.pTable;
    // Pending changes are flushed before the record is left. If that fails the call ends with the
    // position untouched.
    if (std::uint32_t e = t->FlushRecord(false)) return e;
    if (std::uint32_t e = VukResolvePending(t)) return e;
    t->GotoPhantomRecord();
    // These assignments come after GotoPhantomRecord so that the final state is record 0 and not
    // at the end.
    t->bEof = false;
    t->ulRecord = 0;
    t->bFound = false;
    t->DiscardReadAhead();
    // Child tables are only marked, not moved; each one repositions when VukResolvePending is next
    // called for it.
    for (CTABLE::RELATION &r : t->relations)
        if (r.pChild) r.pChild->bRelationPending = true;
    return 0;
}

std::uint32_t JexGotoBookmark(JEXHANDLE hTable, JEXHANDLE hBookmark)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The known count may be behind, so it is refreshed before a bookmark is refused. With 100
    // known records, bookmark 105 causes a refresh and is accepted if the table has grown to 110.
    // Bookmark 0 is never valid and skips the refresh.
    if (hBookmark > t->ulRecordCount && hBookmark != 0)
        if (std::uint32_t e = t->RefreshRecordCount()) return e;
    if (hBookmark == 0 || hBookmark > t->ulRecordCount) return JexSetLastError(5006, kBadBookmark);
    return GotoRecordOn(t, hBookmark);
}

std::uint32_t JexGotoBookmark60(JEXHANDLE hObj, const void *pucBookmark)
{
    if (!VukCanRead(pucBookmark, 4)) return VukParameterError(5006, 2);
    // Only the leading record number is used; a key stored further on in the bookmark plays no
    // part in the move.
    return JexGotoBookmark(hObj, plat::GetU32(static_cast<const std::uint8_t *>(pucBookmark)));
}

std::uint32_t JexAtBOF(JEXHANDLE hTable, std::uint16_t *pbBof)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pbBof, 2)) return e;
    // If the parent moved, the flag belongs to the old position until the relation is resolved.
    if (std::uint32_t e = VukResolvePending(t)) return e;
    *pbBof = t->bBof ? 1 : 0;
    return 0;
}

std::uint32_t JexAtEOF(JEXHANDLE hTable, std::uint16_t *pbEof)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pbEof, 2)) return e;
    if (std::uint32_t e = VukResolvePending(t)) return e;
    *pbEof = t->bEof ? 1 : 0;
    return 0;
}

std::uint32_t JexIsFound(JEXHANDLE hObj, std::uint16_t *pbFound)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    return VukPut(pbFound, (x.pOrder ? x.pOrder->IsFound() : x.pTable->bFound) ? 1 : 0, 2);
}

std::uint32_t JexIsRecordVisible(JEXHANDLE hObj, std::uint16_t *pbVisible)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    if (std::uint32_t e = VukOut(pbVisible, 2)) return e;
    *pbVisible = 0;
    // Visibility is asked of a real record; without one the call fails with 5068 and the answer
    // stays 0.
    if (!x.pTable->bRecordValid) return JexSetLastError(5068, nullptr);
    bool b = false;
    if (std::uint32_t e = x.pTable->RecordPassesFilter(&b)) return e;
    // Scopes belong to an order, so a table handle is judged by the filter alone. A record the
    // filter rejects needs no key.
    if (b && x.pOrder) {
        if (std::uint32_t e = x.pOrder->BuildCurrentKey()) return e;
        const CINDEX_ORDER &o = *x.pOrder;
        // Turns the comparison round for descending orders. There, a key greater than the top
        // scope compares as 1, becomes -1 and is hidden, because it comes before the top.
        const int sign = o.IsDescending() ? -1 : 1;
        if (!o.topScope.empty() && sign * o.CompareWithScope(o.key.data(), 1) < 0) b = false;
        if (!o.bottomScope.empty() && sign * o.CompareWithScope(o.key.data(), 2) > 0) b = false;
    }
    *pbVisible = b ? 1 : 0;
    return 0;
}

std::uint32_t JexGetRecordNum(JEXHANDLE hTable, std::uint16_t usFilterOption, std::uint32_t *pulRecord)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pulRecord, 3)) return e;
    if (usFilterOption != kRespectFilters && usFilterOption != kIgnoreFilters)
        return VukParameterError(5013, 2);
    if (std::uint32_t e = VukResolvePending(t)) return e;
    // JXB tables take this path even without a filter. It walks from the top, so the cost grows
    // with the position.
    if (usFilterOption == kRespectFilters && (t->usTableType == VUK_TABLE_JXB || HasRecordFilter(*t))) {
        // The 1-based position among the records the order and filters show.
        if (!t->bRecordValid) {
            *pulRecord = 0;
            return 0;
        }
        const std::uint32_t ulAt = t->ulRecord;
        std::uint32_t n = 0;
        std::uint32_t e = t->GotoTop(t->pCurrentOrder);
        while (!e && !t->bEof) {
            ++n;
            // Counted before the comparison, so the third visible record gives 3. If the walk
            // reaches the end without meeting the record, the answer is 0.
            if (t->ulRecord == ulAt) break;
            e = t->Skip(1, t->pCurrentOrder);
        }
        if (e) return e;
        *pulRecord = t->bEof ? 0 : n;
        // The walk moved the table, so the starting record is restored; a failure to do so becomes
        // the result of the call.
        return t->GotoRecord(ulAt);
    }
    *pulRecord = t->bBof && !t->bRecordValid ? 0 : t->ulRecord;
    return 0;
}

std::uint32_t JexGetRecordCount(JEXHANDLE hObj, std::uint32_t ulFilterOption, std::uint32_t *pulCount)
{
    const bool bRefresh = (ulFilterOption & kCountRefresh) != 0;
    const bool bNoRefresh = (ulFilterOption & kCountNoRefresh) != 0;
    const std::uint32_t ulOption = ulFilterOption & ~(kCountRefresh | kCountNoRefresh);
    // Tested after the modifiers are removed, so 1 with 0x4 is accepted while 1 with 0x1000 is
    // refused.
    if (!(ulOption == 1 || ulOption == 2 || ulOption == 3 || ulOption == kCountTableWyx ||
          ulOption == kCountLastKnown || ulOption == kCountCursorWyx))
        return VukParameterError(5013, 2);
    if (std::uint32_t e = VukOut(pulCount, 3)) return e;
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x, "Must be statement, table, cursor or index order handle."))
        return e;
    CTABLE *t = x.pTable;
    // An order counts keys, not records, except for the last known count, which comes from its
    // table. The cursor choice has no meaning for an order and is refused.
    if (x.pOrder) {
        if (ulOption == kCountLastKnown) {
            *pulCount = t->ulRecordCount;
            return 0;
        }
        if (ulOption == kCountCursorWyx) return VukParameterError(5013, 2);
        return jexapi::JexGetKeyCount(hObj, std::uint16_t(ulOption == kCountTableWyx ? 2 : ulOption), pulCount);
    }
    // Without a filter, option 1 falls through to the plain count at the end.
    if (ulOption == kRespectFilters && HasAnyFilter(*t)) return t->CountRecords(false, pulCount);
    if (ulOption == kCountTableWyx) return t->GetWYXCount(kCountTableWyx, pulCount);
    if (ulOption == kCountCursorWyx) return t->GetWYXCount(kCountCursorWyx, pulCount);
    if (ulOption == kCountLastKnown) {
        *pulCount = t->ulRecordCount;
        return 0;
    }
    // The no-refresh modifier wins over everything. Otherwise a stale count is always refreshed,
    // and a requested refresh takes effect only on a shared table. JXB tables then leave out
    // deleted records: 100 with 3 deleted gives 97.
    if (!bNoRefresh && (t->bRecordCountStale || (bRefresh && t->bShared)))
        if (std::uint32_t e = t->RefreshRecordCount()) return e;
    *pulCount = t->ulRecordCount - (t->usTableType == VUK_TABLE_JXB ? t->ulDeletedCount : 0);
    return 0;
}

std::uint32_t JexGetRecordCRC(JEXHANDLE hTable, std::uint32_t *pulCrc, std::uint16_t usOption)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pulCrc, 2)) return e;
    if (usOption > 1) return VukParameterError(VUK_E_OPTION, 3);
    return t->GetRecordCRC(pulCrc, usOption);
}

std::uint32_t JexGetBookmark(JEXHANDLE hTable, JEXHANDLE *phBookmark)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(phBookmark, 2)) return e;
    if (std::uint32_t e = VukResolvePending(t)) return e;
    *phBookmark = t->ulRecord;
    return 0;
}

// Must agree with the size JexGetBookmark60 demands. An order with a 10-byte key needs 23 bytes, a
// table always 8.
std::uint32_t JexGetBookmarkLength(JEXHANDLE hObj, std::uint32_t *pulLength)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    if (std::uint32_t e = VukOut(pulLength, 2)) return e;
    *pulLength = x.pOrder ? x.pOrder->KeyLength() + 13u : 8u;
    return 0;
}

std::uint32_t JexGetBookmark60(JEXHANDLE hObj, void *pvBookmark, std::uint32_t *pulLength)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    // The length is read to test the buffer, so it is checked for reading first and for writing
    // afterwards.
    if (!VukCanRead(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 3);
    if (!VukCanWrite(pvBookmark, *pulLength)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pulLength, 4)) return VukParameterError(VUK_E_POINTER, 3);
    CINDEX_ORDER *o = x.pOrder;
    if (o && (o->ulFlags & VUK_ORDER_CONTENT))
        return JexSetLastError(5017, "Full text search indexes are not allowed for this operation.");
    const std::uint32_t ulNeeded = o ? o->KeyLength() + 13u : 8u;
    if (*pulLength < ulNeeded) {
        *pulLength = ulNeeded;
        return JexSetLastError(VUK_E_BUFFER, "Bookmark buffer was not big enough.");
    }
    CTABLE *t = x.pTable;
    // Resolved before the record number is read, so that the bookmark describes the place the
    // parent's move calls for.
    if (std::uint32_t e = VukResolvePending(t)) return e;
    auto *p = static_cast<std::uint8_t *>(pvBookmark);
    // Layout: record number at 0, key length at 4, and for an order its handle at 8 and the key
    // from 12. A key length of 0 tells JexCompareBookmarks that no key follows.
    plat::PutU32(p, t->ulRecord);
    plat::PutU32(p + 4, o ? o->KeyLength() : 0);
    if (o) {
        // Refreshes the order's key buffer for the current record; the copy below would otherwise
        // take whatever key was there.
        if (std::uint32_t e = o->BuildCurrentKey()) return e;
        plat::PutU32(p + 8, hObj);
        std::memcpy(p + 12, o->key.data(), o->KeyLength());
    }
    *pulLength = o ? ulNeeded : 8u;
    return 0;
}

std::uint32_t JexCompareBookmarks(const void *pucBookmark1, const void *pucBookmark2, std::int32_t *plResult)
{
    // Eight bytes are the whole of a table bookmark and the start of an order's, so the key length
    // can be read from either kind.
    if (!VukCanRead(pucBookmark1, 8)) return VukParameterError(VUK_E_POINTER, 1);
    if (!VukCanRead(pucBookmark2, 8)) return VukParameterError(VUK_E_POINTER, 2);
    if (std::uint32_t e = VukOut(plResult, 3)) return e;
    const auto *a = static_cast<const std::uint8_t *>(pucBookmark1);
    const auto *b = static_cast<const std::uint8_t *>(pucBookmark2);
    *plResult = 0;
    const std::uint32_t na = plat::GetU32(a + 4), nb = plat::GetU32(b + 4);
    bool bDescending = false, bNtx = false, bKeysCompared = false;
    // Keys are compared only when both bookmarks carry one and name the same order handle. Any
    // other pair is compared by record number alone.
    if (na && nb && VukCanRead(a, 12) && VukCanRead(b, 12) && plat::GetU32(a + 8) == plat::GetU32(b + 8)) {
        if (na != nb) return JexSetLastError(5006, "Bookmark key sizes are not the same.");
        if (!VukCanRead(a, 12 + na) || !VukCanRead(b, 12 + nb)) return VukParameterError(VUK_E_POINTER, 1);
        // If the handle no longer leads to an order, both flags stay false and the keys compare as
        // ascending.
        CINDEX_ORDER *o = VukOrderOf(plat::GetU32(a + 8));
        if (o) {
            bDescending = o->IsDescending();
            bNtx = o->pTable && o->pTable->usTableType == VUK_TABLE_NTX;
        }
        int c = std::memcmp(a + 12, b + 12, na);
        if (bDescending) c = -c;
        if (c) {
            *plResult = c < 0 ? -1 : 1;
            return 0;
        }
        bKeysCompared = true;
    }
    const std::uint32_t ra = plat::GetU32(a), rb = plat::GetU32(b);
    std::int32_t r = ra < rb ? -1 : ra > rb ? 1 : 0;
    // Equal keys are settled by record number, reversed on descending orders except for NTX. For
    // records 5 and 9 with equal keys the result is -1 ascending, 1 on a descending CDX order and
    // -1 on a descending NTX order.
    if (bKeysCompared && bDescending && !bNtx) r = -r;
    *plResult = r;
    return 0;
}

std::uint32_t JexReadRecords(JEXHANDLE hObj, std::uint32_t ulRecordNum, std::uint16_t usDirection)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    if (usDirection != 1 && usDirection != 2) return VukParameterError(VUK_E_OPTION, 4);
    CTABLE *t = x.pTable;
    if (std::uint32_t e = VukResolvePending(t)) return e;
    // The same shortcut as in GotoRecordOn: a valid current record with this number is not read
    // again.
    if (!(ulRecordNum == t->ulRecord && t->bRecordValid))
        if (std::uint32_t e = t->ReadRecords(ulRecordNum, usDirection, x.pOrder ? &x.pOrder->stWire : nullptr))
            return e;
    t->bFound = false;
    return JxbDeletedRule(t);
}

std::uint32_t JexCacheRecords(JEXHANDLE hTable, std::uint16_t usNumRecords)
{
    return VukTableOrCursorOf(hTable)->SetReadAheadCapacity(usNumRecords);
}

std::uint32_t JexRefreshRecord(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Records read earlier are dropped first, as they may be older than the state being refreshed.
    t->FreeRecordCache();
    return t->RefreshRecord();
}

std::uint32_t JexSetBOFFlag(JEXHANDLE hTable, std::uint16_t bBof)
{
    // Changes only the flag; the record and the end flag stay as they are.
    VukTableOrCursorOf(hTable)->bBof = bBof != 0;
    return 0;
}

} // namespace jexapi

namespace jexapi {

std::uint32_t JexReadRecordNumbers(JEXHANDLE hObj, std::uint32_t ulRecordNum, std::uint8_t ucDirection,
                                   std::uint32_t *aulRecords, std::uint32_t *pulArrayLen, std::uint16_t *pbAtEnd)
{
    VUK_TARGET x;
    if (std::uint32_t e = VukResolveTarget(hObj, &x)) return e;
    if (ucDirection != 1 && ucDirection != 2) return VukParameterError(VUK_E_OPTION, 3);
    if (!VukCanRead(pulArrayLen, 4) || !VukCanWrite(pulArrayLen, 4)) return VukParameterError(VUK_E_POINTER, 5);
    // The length is the caller's capacity in records, four bytes each, so it can be multiplied out
    // only after the check above.
    if (!VukCanWrite(aulRecords, std::size_t(*pulArrayLen) * 4)) return VukParameterError(VUK_E_POINTER, 4);
    if (*pulArrayLen == 0) return VukParameterError(VUK_E_RANGE, 5);
    if (std::uint32_t e = VukOut(pbAtEnd, 6)) return e;
    CTABLE *t = x.pTable;
    const VUK_ORDER *o = x.pOrder ? &x.pOrder->stWire : t->pCurrentOrder;
    // The start record's key places the start in an order; it is at hand
    // when the start is the current record.
    const std::uint8_t *pucKey = nullptr;
    std::uint16_t usKey = 0;
    // The key is a help and not a requirement: if it cannot be built, the request goes out without
    // one. A table handle that uses the current order sends no key either.
    if (x.pOrder && ulRecordNum == t->ulRecord && t->bRecordValid && x.pOrder->BuildCurrentKey() == 0) {
        pucKey = x.pOrder->key.data();
        usKey = x.pOrder->KeyLength();
    }
    bool bAtEnd = false;
    // The key pointer leads into the order's own buffer, which must not be rebuilt before this
    // call ends. The end flag is stored even when the call fails.
    const std::uint32_t e = t->vqReadRecordNumbers(ulRecordNum, ucDirection, o, pucKey, usKey, aulRecords,
                                                   pulArrayLen, &bAtEnd);
    *pbAtEnd = bAtEnd ? 1 : 0;
    return e;
}

} // namespace jexapi
