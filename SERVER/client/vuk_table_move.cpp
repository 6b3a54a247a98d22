// Navigation of the table object: top, bottom, go-to and skip, the phantom
// position, the read-ahead run and the record cache that serve moves without
// a request, relations that reposition a child lazily, and locate.
#include <algorithm>
#include <cstring>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"

// Values loaded for one record must not be read as those of the next, so whatever replaces
// pucRecord with another record calls this afterwards.
void CTABLE::ResetMemoColumns()
{
    for (CCOLUMN *c : columns) {
        switch (c->usFieldType) {
        case VUK_FT_MEMO:
        case VUK_FT_BINARY:
        case VUK_FT_IMAGE:
        case VUK_FT_GENERAL:
        case VUK_FT_PICTURE:
        case VUK_FT_VARCHAR: c->ForgetValue(); break;
        default: break;
        }
    }
}

void CTABLE::AfterPositioning() { StoreInRecordCache(); }

// The common step of a positioning reply with record number r.
void CTABLE::ApplyRecord(std::uint32_t r, bool bBothFlags)
{
    if (r) {
        ulRecord = r;
        // The record is expanded and deciphered before AfterPositioning stores it, since
        // FindCachedRecord hands out cached bytes without doing either step again.
        ExpandRestrictedRecords(pucRecord, 1, false);
        DecipherArrivedRecord(pucRecord, r);
        bBof = bEof = false;
        bRecordValid = true;
        if (ulRecordCount < r) ulRecordCount = r;
        ResetMemoColumns();
        AfterPositioning();
        return;
    }
    GotoPhantomRecord();
    if (!bBothFlags) bBof = false;
}

// Stands one past the last record, so with 5 records ulRecord is 6. Both flags are set here; a
// caller that means EOF alone clears bBof afterwards.
void CTABLE::GotoPhantomRecord()
{
    ulRecord = ulRecordCount + 1;
    bRecordValid = false;
    bBof = bEof = true;
    bGoTopNoted = false;
}

// Nothing is read here: each child is only flagged, and ResolvePendingRelation does the seek when
// its position is needed. The recursion ends because SetRelation refuses cycles.
void CTABLE::MarkChildrenPending()
{
    for (RELATION &r : relations) {
        if (!r.pChild) continue;
        r.pChild->bRelationPending = true;
        // A child related to several parents follows the one that moved last.
        r.pChild->pParent = this;
        r.pChild->MarkChildrenPending();
    }
}

std::uint32_t CTABLE::GotoTop(const VUK_ORDER *o)
{
    // Pending changes are written before the move, because the reply overwrites pucRecord.
    if (std::uint32_t e = FlushRecord(false)) return e;
    if (std::uint32_t e = ResolveRelation()) return e;
    const std::uint32_t e = vqGoTop(o);
    MarkChildrenPending();
    return e;
}

std::uint32_t CTABLE::GotoBottom(const VUK_ORDER *o)
{
    if (std::uint32_t e = FlushRecord(false)) return e;
    if (std::uint32_t e = ResolveRelation()) return e;
    bGoTopNoted = false;
    const std::uint32_t e = vqGoBottom(o);
    MarkChildrenPending();
    return e;
}

std::uint32_t CTABLE::GotoRecord(std::uint32_t r)
{
    if (std::uint32_t e = FlushRecord(false)) return e;
    // An explicit record number overrides the position the parent would have given, so the pending
    // seek is dropped instead of resolved.
    bRelationPending = false;
    // The record is already in the buffer and its stamp is still current, so there is no request
    // and the children stay where they are.
    if (r == ulRecord && bRecordValid && ullLastStamp == ChangeStamp()) return 0;
    bGoTopNoted = false;
    std::uint32_t e = vqGoTo(r);
    // Both codes mean there is no such record to stand on. That is a position and not a failure,
    // so the error is cleared and the caller gets 0.
    if (e == 7035 || e == 7038) {
        JexClearLastError();
        GotoPhantomRecord();
        if (e == 7035) bBof = false;
        // Past the end is EOF only, as an invisible record is.
        if (e == 7038) bBof = false;
        e = 0;
    }
    MarkChildrenPending();
    return e;
}

std::uint32_t CTABLE::Skip(std::int32_t n, const VUK_ORDER *o, const VUK_SKIP_KEY *pKey)
{
    // Skipping the flush and the marking of children is sound here, because ServeSkipInRun
    // declines when a change or relation is pending or the table has children.
    if (n != 0 && ServeSkipInRun(o, n)) return 0;
    if (std::uint32_t e = FlushRecord(false)) return e;
    if (n == 0) return 0;
    if (std::uint32_t e = ResolveRelation()) return e;
    bGoTopNoted = false;
    const std::uint32_t e = vqSkip(n, o, pKey);
    MarkChildrenPending();
    return e;
}

std::uint32_t CTABLE::SetReadAheadCapacity(std::uint16_t n)
{
    if (n < 1) n = 1;
    // A reply holds at most 65,495 bytes of records.
    const std::uint32_t ulEach = ulRecordLength + 4;
    // Each entry is a 4-byte record number and the record. With 196-byte records an entry takes
    // 200 bytes, so 327 fit and a request for 500 is cut to that; an oversized record still gets
    // one entry.
    const std::uint32_t ulFit = std::max<std::uint32_t>(1, 65495u / ulEach);
    if (n > ulFit) n = std::uint16_t(ulFit);
    DiscardReadAhead();
    if (n == usReadAheadCapacity && !readAhead.empty()) return 0;
    readAhead.assign(std::size_t(n) * ulEach, 0);
    usReadAheadCapacity = n;
    return 0;
}

void CTABLE::DiscardReadAhead()
{
    usReadAheadHeld = 0;
    sReadAheadPosition = 0;
}

bool CTABLE::ServeSkipInRun(const VUK_ORDER *o, std::int32_t n, std::uint32_t ulAvoid)
{
    if (!usReadAheadHeld || !usReadAheadCapacity || pReadAheadOrder != o || bInMemory || bRecordModified ||
        bMemoModified || bRelationPending || !relations.empty())
        return false;
    // The direction turns a skip into a step within the run. In a run read backwards (direction
    // -1), skipping -1 from entry 2 gives entry 3.
    const std::int64_t llPos = std::int64_t(sReadAheadPosition) + std::int64_t(n) * sReadAheadDirection;
    if (llPos < 0 || llPos >= usReadAheadHeld) return false;
    // An entry with the record number ulAvoid is not served; the run stays as it is and the caller
    // has to move another way.
    if (ulAvoid && plat::GetU32(readAhead.data() + std::size_t(llPos) * (ulRecordLength + 4)) == ulAvoid) return false;
    if (ullReadAheadStamp != ChangeStamp()) return false;
    bGoTopNoted = false;
    ServeReadAheadEntry(std::int16_t(llPos));
    return true;
}

// Unlike ServeSkipInRun, each miss here discards the run, and the caller vouches for its freshness
// through bRunCurrent.
bool CTABLE::ServeSkipFromReadAhead(const VUK_ORDER *o, std::int32_t n, bool bRunCurrent)
{
    if (!usReadAheadHeld || !usReadAheadCapacity || pReadAheadOrder != o) {
        DiscardReadAhead();
        return false;
    }
    // Records another connection changed since the run was read are never
    // handed out: the run goes and the server answers.
    if (!bRunCurrent) {
        DiscardReadAhead();
        return false;
    }
    const std::int64_t llPos = std::int64_t(sReadAheadPosition) + std::int64_t(n) * sReadAheadDirection;
    if (llPos < 0 || llPos >= usReadAheadHeld) {
        DiscardReadAhead();
        return false;
    }
    ServeReadAheadEntry(std::int16_t(llPos));
    return true;
}

// Entry k of the run becomes the current record (the caller checked the stamp).
void CTABLE::ServeReadAheadEntry(std::int16_t k)
{
    const std::uint8_t *p = readAhead.data() + std::size_t(k) * (ulRecordLength + 4);
    sReadAheadPosition = k;
    ulRecord = plat::GetU32(p);
    std::memcpy(pucRecord, p + 4, ulRecordLength);
    // The record is only as fresh as the run it came from; GotoRecord compares this stamp to
    // decide whether it must be read again.
    ullLastStamp = ullReadAheadStamp;
    bRecordValid = true;
    bBof = bEof = false;
    if (ulRecordCount < ulRecord) ulRecordCount = ulRecord;
    ResetMemoColumns();
}

bool CTABLE::FindCachedRecord(std::uint32_t r)
{
    if (bInMemory) return MemFindCachedRecord(r);
    const std::uint64_t ullNow = ChangeStamp();
    if (usReadAheadHeld && ullReadAheadStamp == ullNow) {
        // Searched from the end, so if a number occurs twice the later entry wins. A hit also
        // moves the run position, and the next skip goes on from there.
        for (std::int32_t i = usReadAheadHeld - 1; i >= 0; --i) {
            const std::uint8_t *p = readAhead.data() + std::size_t(i) * (ulRecordLength + 4);
            if (plat::GetU32(p) != r) continue;
            sReadAheadPosition = std::int16_t(i);
            std::memcpy(pucRecord, p + 4, ulRecordLength);
            ullLastStamp = ullNow;
            ulRecord = r;
            bRecordValid = true;
            bBof = bEof = false;
            ResetMemoColumns();
            return true;
        }
    } else if (usReadAheadHeld) {
        DiscardReadAhead();
    }
    if (!pRecordCache) return false;
    // One stamp covers the whole cache, so a change empties all of it. StoreInRecordCache sets the
    // new stamp with the next record it keeps.
    if (pRecordCache->ullStamp != ullNow) {
        pRecordCache->Clear();
        return false;
    }
    bool bHit = false;
    pRecordCache->Find(r, pucRecord, &bHit, nullptr);
    if (!bHit) return false;
    ullLastStamp = ullNow;
    ulRecord = r;
    bRecordValid = true;
    bBof = bEof = false;
    ResetMemoColumns();
    return true;
}

std::uint32_t CTABLE::CreateRecordCache()
{
    if (pRecordCache) return 0;
    pRecordCache = new (std::nothrow) CRECORD_CACHE(ulRecordLength);
    if (!pRecordCache || !pRecordCache->Valid()) {
        delete pRecordCache;
        pRecordCache = nullptr;
        return JexSetLastError(5001, "initializing record cache");
    }
    pRecordCache->ullStamp = ChangeStamp();
    return 0;
}

void CTABLE::FreeRecordCache()
{
    if (bInMemory) return;   // the records live there
    delete pRecordCache;
    pRecordCache = nullptr;
}

void CTABLE::StoreInRecordCache()
{
    if (!pRecordCache || !bRecordValid) return;
    // Records of different stamps never share the cache: one with another stamp empties it first.
    if (pRecordCache->ullStamp != ullLastStamp) {
        pRecordCache->Clear();
        pRecordCache->ullStamp = ullLastStamp;
    }
    pRecordCache->Put(ulRecord, pucRecord);
}

std::uint32_t CTABLE::RefreshRecordCount()
{
    bRecordCountStale = false;
    return vqReadRecordCount();
}

// ---- relations ------------------------------------------------------------------------------

std::uint32_t CTABLE::SetRelation(CTABLE *pChild, const VUK_ORDER *pOrder,
                                  std::uint32_t (*pfnKey)(CTABLE *, void *, std::uint8_t *, std::uint16_t *), void *pv,
                                  bool bScoped)
{
    if (!pChild || !pOrder || !pfnKey) return JexSetLastError(5021, nullptr);
    if (pChild == this) return JexSetLastError(5077, "Index order is on parent table.");
    // Refuses a child that is already above this table: with A over B over C, relating C to A
    // finds A as the parent of B.
    for (CTABLE *p = this; p; p = p->pParent)
        if (p->pParent == pChild) return JexSetLastError(5077, nullptr);
    // A child whose own relations lead back here would close a cycle.
    std::vector<CTABLE *> walk{pChild};
    while (!walk.empty()) {
        CTABLE *t = walk.back();
        walk.pop_back();
        for (const RELATION &r : t->relations) {
            if (r.pChild == this) return JexSetLastError(5077, nullptr);
            walk.push_back(r.pChild);
        }
    }
    // Inserted at the front so that a newer relation to the same child is the one
    // ResolvePendingRelation finds first.
    relations.insert(relations.begin(), RELATION{pChild, *pOrder, pfnKey, pv, bScoped});
    pChild->pParent = this;
    pChild->bRelationPending = true;
    return 0;
}

void CTABLE::ClearRelations()
{
    for (RELATION &r : relations) {
        if (!r.pChild) continue;
        r.pChild->bRelationPending = false;
        // The child may have been taken over by another parent since; that link is left alone.
        if (r.pChild->pParent == this) r.pChild->pParent = nullptr;
    }
    relations.clear();
}

std::uint32_t CTABLE::ResolvePendingRelation()
{
    if (!bRelationPending || !pParent) {
        bRelationPending = false;
        return 0;
    }
    // The parent's own position may still wait for its parent, and the key is built from the
    // parent's record, so it is resolved first. If that fails, this table stays pending.
    if (!pParent->bRecordValid && pParent->bRelationPending)
        if (std::uint32_t e = pParent->ResolveRelation()) return e;
    const RELATION *pNode = nullptr;
    for (const RELATION &r : pParent->relations)
        if (r.pChild == this) {
            pNode = &r;
            break;
        }
    bRelationPending = false;
    if (!pNode) return 0;
    if (!pParent->bRecordValid) {
        GotoPhantomRecord();
        bBof = false;
        return 0;
    }
    std::uint8_t acKey[4084];
    // Goes in as the room for the key, 4082 bytes, and comes back as the length pfnKey produced.
    std::uint16_t usKey = sizeof acKey - 2;
    if (std::uint32_t e = pNode->pfnKey(pParent, pNode->pv, acKey, &usKey)) return e;
    bool bHit = false;
    // A hard seek (server option 0): no matching key leaves the child at EOF.
    return Seek(pNode->stOrder, acKey, usKey, 0, &bHit);
}

std::uint32_t CTABLE::Seek(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength,
                           std::uint16_t usSeekOption, bool *pbFound)
{
    if (std::uint32_t e = FlushRecord(false)) return e;
    bGoTopNoted = false;
    const std::uint32_t e = vqSeek(o, pucKey, usKeyLength, usSeekOption);
    *pbFound = bFound;
    MarkChildrenPending();
    return e;
}

// ---- locate ---------------------------------------------------------------------------------

std::uint32_t CTABLE::Locate(bool (*pfnTest)(CTABLE *, void *), void *pv, bool bForward, bool *pbFound)
{
    bFound = false;
    // Stored before the null test, so after a refused Locate a Continue is refused too and does
    // not run an older test.
    pfnLocate = pfnTest;
    pvLocate = pv;
    bLocateForward = bForward;
    if (!pfnTest) return JexSetLastError(5011, nullptr);
    const VUK_ORDER *o = pCurrentOrder;
    if (std::uint32_t e = bForward ? GotoTop(o) : GotoBottom(o)) return e;
    return Continue(pbFound, true);
}

// With matches at records 2 and 4 of 5, Locate stops on 2 and the next Continue on 4. One more
// runs to EOF and returns 0 with *pbFound false.
std::uint32_t CTABLE::Continue(bool *pbFound, bool bStartHere)
{
    *pbFound = false;
    if (!pfnLocate) return JexSetLastError(5102, nullptr);
    const VUK_ORDER *o = pCurrentOrder;
    const std::int32_t lStep = bLocateForward ? 1 : -1;
    // Only Locate tests the record it stands on; a later call steps off the last match first, or
    // it would find that one again.
    if (!bStartHere)
        if (std::uint32_t e = Skip(lStep, o)) return e;
    for (;;) {
        if (bLocateForward ? bEof : bBof) break;
        if (!bRecordValid) break;
        if (pfnLocate(this, pvLocate)) {
            bFound = true;
            *pbFound = true;
            return 0;
        }
        if (std::uint32_t e = Skip(lStep, o)) return e;
    }
    bFound = false;
    return 0;
}

std::uint32_t CTABLE::ReadRecords(std::uint32_t r, std::uint16_t usDirection, const VUK_ORDER *pOrder)
{
    if (std::uint32_t e = WriteRecord()) return e;
    if (!pRecordCache)
        if (std::uint32_t e = CreateRecordCache()) return e;
    // With the run gone, the lookup goes to the record cache alone and the skip below cannot be
    // served from old entries.
    DiscardReadAhead();
    if (FindCachedRecord(r)) return 0;
    if (std::uint32_t e = GotoRecord(r)) return e;
    if (bEof) return 0;
    // One skip in the direction brings the records after it into the cache.
    if (std::uint32_t e = Skip(usDirection == 2 ? -1 : 1, pOrder)) return e;
    // The skip left the table on a neighbour of r, so it is brought back, from the cache if the
    // record is there.
    DiscardReadAhead();
    if (FindCachedRecord(r)) return 0;
    // Whatever the cache kept, the table ends on the record asked for.
    return GotoRecord(r);
}
