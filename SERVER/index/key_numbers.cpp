// Key numbers and relative positions (requests 50, 51, 52, 98, 105).
//
// A (key, record) is found through the kind's own skip of zero keys from a
// stale descent, so every kind finds it exactly as its navigation does; the
// descent it leaves (one level per page from the root) is what the counts
// and fractions are computed from. Pages are then read in the kind's
// format: NTX pages through the work area's page cache, compact leaves
// through a page store over the entry's file. Every page address and entry
// count is checked before it addresses anything, and every walk is bounded
// by the number of pages in the file, so a damaged file gives its
// corruption error, never a loop.
#include "index/key_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/error_codes.h"
#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "index/index_file.h"
#include "index/ntx.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "table/locks.h"
#include "table/positioning.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

using plat::GetU16;
using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

std::int16_t I16(const std::uint8_t *p) { return std::int16_t(GetU16(p)); }

INTERNAL_ERROR Corrupt(const INDEX_ORDER &o, INTERNAL_ERROR e)
{
    LOG_ERROR(e, o.ulConnection, o.pstEntry->szFileName);
    return e;
}

bool IsCompact(std::uint8_t k) { return k == INDEX_TYPE_CDX || k == INDEX_TYPE_CIDX || k == INDEX_TYPE_JXK; }

// ---- the request frame ------------------------------------------------------------

struct Frame {
    std::uint32_t ulConnection = 0;
    std::uint16_t usHandle = 0;
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    std::uint32_t ulKeyLength = 0;
    WORK_AREA *w = nullptr;
};

// Handle, slot and tag of the header; the order and its kind.
INTERNAL_ERROR OpenFrame(std::uint32_t ulConnection, const std::uint8_t *h, Frame *f)
{
    f->ulConnection = ulConnection;
    f->usHandle = GetU16(h + 1);
    const std::int16_t sSlot = I16(h + 3), sTag = I16(h + 5);
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f->usHandle)) return e;
    if (sSlot < 0 || sSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
    if (sTag < -1 || sTag >= std::int16_t(INDEX_MAX_TAGS)) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection);
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, f->usHandle, &f->ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, f->usHandle, &f->ulTable)) return e;
    std::uint32_t ulEntry = 0;
    if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, f->ulWorkArea, sSlot, &ulEntry)) return e;
    const INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    if (x.ucIndexType == INDEX_TYPE_IDX) return TblLogged(KEYNO_NOT_SUPPORTED, ulConnection, x.szFileName);
    if (x.ucIndexType != INDEX_TYPE_NTX && !IsCompact(x.ucIndexType))
        return TblLogged(INDEX_BAD_TYPE, ulConnection, x.szFileName);
    // A JXK file has no single order.
    if (x.ucIndexType == INDEX_TYPE_JXK && sTag == -1) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, f->ulWorkArea, sSlot, sTag, &f->o)) return e;
    f->ops = IndexOrderOps(f->o);
    if (!f->ops || !f->ops->pfnSkip || !f->ops->pfnKeyLength) return INDEX_BAD_TYPE;
    if (sTag >= 0 && x.ucIndexType != INDEX_TYPE_NTX &&
        (std::size_t(sTag) >= x.astTags.size() || x.astTags[std::size_t(sTag)].ulHeaderPos == 0))
        return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
    f->ulKeyLength = f->ops->pfnKeyLength(x, sTag);
    f->w = &gpstWorkAreaTable[f->ulWorkArea];
    return 0;
}

// The request data hold at least n bytes.
INTERNAL_ERROR RequestKeys(const Frame &f, std::uint32_t ulCount, const std::uint8_t **ppKeys)
{
    const USER_ENTRY *u = TblUser(f.ulConnection);
    const std::uint64_t ullNeed = std::uint64_t(f.ulKeyLength) * ulCount;
    if (!u || !u->pucDataBuffer || std::uint64_t(std::min(u->ulDataLength, u->ulDataBufferSize)) < ullNeed)
        return TblLogged(ERR_BAD_DATA_POINTER, f.ulConnection);
    *ppKeys = u->pucDataBuffer;
    return 0;
}

// The read lock of the order for the whole request.
class FrameLock {
public:
    explicit FrameLock(const INDEX_ORDER &o) : o_(o) { e_ = IndexLockOrder(o_, LOCK_MODE_INDEX_READ, &ulLock_); }
    ~FrameLock() { IndexUnlockOrder(o_, ulLock_); }
    FrameLock(const FrameLock &) = delete;
    FrameLock &operator=(const FrameLock &) = delete;
    INTERNAL_ERROR Error() const { return e_; }

private:
    const INDEX_ORDER &o_;
    std::uint32_t ulLock_ = 0;
    INTERNAL_ERROR e_ = 0;
};

// The descent starts again at this order's root; a shared file's header is
// read again first (other programs change it).
INTERNAL_ERROR ResetOrder(Frame &f)
{
    INDEX_ORDER &o = f.o;
    f.w->stDescent.usIndexSlot = std::uint16_t(o.sSlot);
    f.w->stDescent.usTag = std::uint16_t(o.sTag);
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    IndexDropCache(o.pstCache);
    const INDEX_ENTRY &x = *o.pstEntry;
    if (x.ucLockScheme != LOCKING_SERVER_ONLY && f.ops->pfnRefreshHeader && x.ucTemporary != INDEX_TEMPORARY_EXEMPT &&
        x.ucIndexType != INDEX_TYPE_JXK)
        if (const INTERNAL_ERROR e = f.ops->pfnRefreshHeader(o)) return e;
    IndexDescentStamp(o);
    return 0;
}

// The work area's record as it was before the request.
void RestoreRecord(Frame &f, std::uint32_t ulSaved) { SetRecordNum(*f.w, ulSaved); }

// Puts the work area's record back when it leaves scope.
class RecordKeeper {
public:
    explicit RecordKeeper(Frame &f) : f_(f), ulSaved_(f.w->ulRecordNum) {}
    ~RecordKeeper() { RestoreRecord(f_, ulSaved_); }
    RecordKeeper(const RecordKeeper &) = delete;
    RecordKeeper &operator=(const RecordKeeper &) = delete;

private:
    Frame &f_;
    std::uint32_t ulSaved_;
};

void Reply(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e, std::uint16_t usHeaderLength,
           std::uint32_t ulDataLength = 0)
{
    PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u) return;
    u->usReplyHeaderLength = usHeaderLength;
    u->ulDataLength = e ? 0 : ulDataLength;
}

// ---- finding a key --------------------------------------------------------------

// Leaves the descent on (key, record); 1012/9022 when they are not in the order.
INTERNAL_ERROR FindExact(INDEX_ORDER &o, const INDEX_KIND_OPS *ops, std::uint32_t ulKeyLength,
                         const std::uint8_t *pucKey, std::uint32_t ulRecord)
{
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    if (ulRecord == 0) return INDEX_KEY_NOT_FOUND;
    std::vector<std::uint8_t> key(pucKey, pucKey + ulKeyLength);
    key.resize(INDEX_MAX_KEY, 0);   // kinds read their key length from it
    std::uint32_t r = 0;
    if (const INTERNAL_ERROR e = ops->pfnSkip(o, ulRecord, 0, key.data(), &r)) return e;
    if (r != ulRecord || !IndexDescentValid(o, ulRecord)) return INDEX_KEY_NOT_FOUND;
    return 0;
}

// ---- NTX pages ------------------------------------------------------------------

struct NtxPage {
    std::uint8_t b[NTX_PAGE_SIZE];
    std::uint32_t n = 0;
};

class NtxReader {
public:
    explicit NtxReader(INDEX_ORDER &o)
        : o_(o), m_(o.pstEntry->usNtxMaxItems), item_(o.pstEntry->usNtxItemSize),
          budget_(o.pstEntry->ullFileSize / NTX_PAGE_SIZE + 1)
    {
    }
    // A page with its item slots checked (n keys and the child after them).
    INTERNAL_ERROR Read(std::uint32_t ulOffset, NtxPage &p)
    {
        if (ulOffset < NTX_PAGE_SIZE) return Corrupt(o_, NTX_CORRUPT);
        if (const INTERNAL_ERROR e = IndexReadNtxPage(o_, p.b, ulOffset)) return e;
        p.n = GetU16(p.b);
        if (p.n > m_ || m_ == 0) return Corrupt(o_, NTX_CORRUPT);
        for (std::uint32_t i = 0; i <= p.n; ++i) {
            const std::uint32_t s = GetU16(p.b + 2 + 2 * i);
            if (s < 2 * m_ + 4 || s + item_ > NTX_PAGE_SIZE) return Corrupt(o_, NTX_CORRUPT);
        }
        return 0;
    }
    std::uint32_t Child(const NtxPage &p, std::uint32_t i) const { return GetU32(p.b + GetU16(p.b + 2 + 2 * i)); }
    std::uint32_t Rec(const NtxPage &p, std::uint32_t i) const { return GetU32(p.b + GetU16(p.b + 2 + 2 * i) + 4); }
    bool Leaf(const NtxPage &p) const { return Child(p, 0) == 0; }

    // Keys of the subtree under a page (0 for no page). Each page read once.
    INTERNAL_ERROR SubtreeKeys(std::uint32_t ulPage, std::uint64_t *pullKeys)
    {
        std::vector<std::uint32_t> stack;
        if (ulPage) stack.push_back(ulPage);
        while (!stack.empty()) {
            const std::uint32_t ulAt = stack.back();
            stack.pop_back();
            if (budget_ == 0) return Corrupt(o_, NTX_CORRUPT);   // more pages than the file holds: a cycle
            --budget_;
            NtxPage p;
            if (const INTERNAL_ERROR e = Read(ulAt, p)) return e;
            *pullKeys += p.n;
            if (Leaf(p)) continue;
            for (std::uint32_t i = 0; i <= p.n; ++i) {
                const std::uint32_t c = Child(p, i);
                if (c == 0) return Corrupt(o_, NTX_CORRUPT);
                stack.push_back(c);
            }
        }
        return 0;
    }

private:
    INDEX_ORDER &o_;
    std::uint32_t m_, item_;
    std::uint64_t budget_;
};

// Keys before the descent's key: on every level the items left of the
// path and the subtrees under them, and the subtree left of the key.
INTERNAL_ERROR NtxKeysBefore(INDEX_ORDER &o, std::uint64_t *pullBefore)
{
    *pullBefore = 0;
    const INDEX_DESCENT &d = *o.pstDescent;
    if (d.usDepth == INDEX_DEPTH_NONE || d.usDepth >= INDEX_MAX_DEPTH) return INDEX_KEY_NOT_FOUND;
    NtxReader rd(o);
    for (std::uint32_t l = 0; l <= d.usDepth; ++l) {
        NtxPage p;
        if (const INTERNAL_ERROR e = rd.Read(d.astLevel[l].ulPage, p)) return e;
        const std::uint32_t i = d.astLevel[l].usEntry;
        const bool bLeaf = rd.Leaf(p);
        if (i > p.n || (l == d.usDepth && i >= p.n) || (l < d.usDepth && bLeaf)) return Corrupt(o, NTX_CORRUPT);
        const std::uint32_t ulLast = l == d.usDepth ? i + 1 : i;   // children left of the path
        *pullBefore += i;
        for (std::uint32_t j = 0; j < ulLast && !bLeaf; ++j)
            if (const INTERNAL_ERROR e = rd.SubtreeKeys(rd.Child(p, j), pullBefore)) return e;
    }
    return 0;
}

// ---- compact leaves -------------------------------------------------------------

struct LeafHead {
    std::uint32_t ulCount = 0, ulLeft = CIDX_NO_PAGE, ulRight = CIDX_NO_PAGE;
};

class CompactReader {
public:
    explicit CompactReader(INDEX_ORDER &o)
        : o_(o), e_(*o.pstEntry), store_(&e_.hFile, e_.ulPageSize ? e_.ulPageSize : CIDX_PAGE_SIZE,
                                         e_.ucIndexType == INDEX_TYPE_JXK, e_.szFileName),
          page_(store_.PageSize())
    {
    }
    INTERNAL_ERROR Open()
    {
        if (const INTERNAL_ERROR e = store_.Refresh()) return e;
        budget_ = store_.Size() / store_.PageSize() + 1;
        return 0;
    }
    std::uint32_t PageSize() const { return store_.PageSize(); }
    std::uint8_t *Page() { return page_.data(); }
    INTERNAL_ERROR Read(std::uint32_t ulPos)
    {
        if (const INTERNAL_ERROR e = store_.ReadPage(ulPos, page_.data())) return Corrupt(o_, e);
        return 0;
    }
    bool IsLeaf() const { return (GetU16(page_.data() + CIDX_OFS_ATTR) & CIDX_ATTR_LEAF) != 0; }
    std::uint32_t Count() const { return GetU16(page_.data() + CIDX_OFS_COUNT); }
    INTERNAL_ERROR Leaf(std::uint32_t ulPos, LeafHead *h)
    {
        if (const INTERNAL_ERROR e = Read(ulPos)) return e;
        if (!IsLeaf()) return Corrupt(o_, CIDX_ERR_CORRUPT);
        h->ulCount = Count();
        h->ulLeft = GetU32(page_.data() + CIDX_OFS_LEFT);
        h->ulRight = GetU32(page_.data() + CIDX_OFS_RIGHT);
        return 0;
    }
    // Entry counts of the leaves from the neighbour of ulFrom on, leftward
    // or rightward, up to (not including) ulStop or the end of the chain.
    // *pbReached: the walk met ulStop.
    INTERNAL_ERROR SumLeaves(std::uint32_t ulFrom, bool bLeftward, std::uint32_t ulStop, std::uint64_t *pullSum,
                             bool *pbReached)
    {
        LeafHead h;
        if (const INTERNAL_ERROR e = Leaf(ulFrom, &h)) return e;
        std::uint32_t ulAt = bLeftward ? h.ulLeft : h.ulRight;
        while (ulAt != CIDX_NO_PAGE && ulAt != ulStop) {
            if (budget_ == 0) return Corrupt(o_, CIDX_ERR_CORRUPT);   // the chain loops
            --budget_;
            if (const INTERNAL_ERROR e = Leaf(ulAt, &h)) return e;
            *pullSum += h.ulCount;
            ulAt = bLeftward ? h.ulLeft : h.ulRight;
        }
        if (pbReached) *pbReached = ulAt == ulStop && ulStop != CIDX_NO_PAGE;
        return 0;
    }

private:
    INDEX_ORDER &o_;
    INDEX_ENTRY &e_;
    CIDX_FILE_STORE store_;
    std::vector<std::uint8_t> page_;
    std::uint64_t budget_ = 0;
};

// The leaf level of the descent: page, index and entry count.
INTERNAL_ERROR DescentLeaf(const INDEX_ORDER &o, INDEX_DESCENT_LEVEL *pst)
{
    const INDEX_DESCENT &d = *o.pstDescent;
    if (d.usDepth == INDEX_DEPTH_NONE || d.usDepth >= INDEX_MAX_DEPTH) return INDEX_KEY_NOT_FOUND;
    *pst = d.astLevel[d.usDepth];
    if (pst->usEntry >= pst->usEntryCount) return INDEX_KEY_NOT_FOUND;
    return 0;
}

std::uint32_t Clamp32(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v); }

double Clamp01(double d) { return d < 0 ? 0 : (d > 1 ? 1 : d); }

std::uint32_t OrderRoot(const INDEX_ORDER &o)
{
    const INDEX_ENTRY &e = *o.pstEntry;
    if (o.sTag >= 0 && std::size_t(o.sTag) < e.astTags.size()) return e.astTags[std::size_t(o.sTag)].ulRoot;
    return e.ulRoot;
}

void SetLevel(INDEX_ORDER &o, std::uint32_t d, std::uint32_t ulPage, std::uint32_t i, std::uint32_t n)
{
    o.pstDescent->astLevel[d] = INDEX_DESCENT_LEVEL{ulPage, std::uint16_t(i), std::uint16_t(n)};
}

void SetDescent(INDEX_ORDER &o, std::uint32_t ulDepth, std::uint32_t ulRecord)
{
    o.pstDescent->usDepth = std::uint16_t(ulDepth);
    IndexDescentStamp(o);
    *o.pulRecord = ulRecord;
}

} // namespace

// ---- per-kind work ----------------------------------------------------------------

INTERNAL_ERROR KeynoNtxKeyNumber(INDEX_ORDER &o, bool bLastKey, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                 std::uint32_t *pulKeyNumber)
{
    *pulKeyNumber = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSkip) return INDEX_BAD_TYPE;
    if (bLastKey) {
        // The last key's number is the number of keys.
        std::uint64_t ullKeys = 0;
        NtxReader rd(o);
        if (const INTERNAL_ERROR e = rd.SubtreeKeys(o.pstEntry->ulRoot, &ullKeys)) return e;
        *pulKeyNumber = Clamp32(ullKeys);
        return 0;
    }
    if (const INTERNAL_ERROR e = FindExact(o, ops, o.pstEntry->usKeyLength, pucKey, ulRecord)) return e;
    std::uint64_t ullBefore = 0;
    if (const INTERNAL_ERROR e = NtxKeysBefore(o, &ullBefore)) return e;
    *pulKeyNumber = Clamp32(ullBefore + 1);
    return 0;
}

INTERNAL_ERROR KeynoCompactKeyNumber(INDEX_ORDER &o, bool bLastKey, const std::uint8_t *pucKey,
                                     std::uint32_t ulRecord, std::uint32_t *pulKeyNumber)
{
    *pulKeyNumber = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSkip || !ops->pfnGoBottom) return INDEX_BAD_TYPE;
    const bool bDescending = ops->pfnDescending && ops->pfnDescending(*o.pstEntry, o.sTag);
    if (bLastKey) {
        // The last key's number is the number of keys: those of the leaf
        // the order's end lies in and of every leaf on either side (which
        // end the kind reads first does not matter).
        std::uint32_t r = 0;
        if (const INTERNAL_ERROR e = ops->pfnGoBottom(o, &r)) return e;
        if (r == 0) return 0;
        INDEX_DESCENT_LEVEL leaf{};
        if (const INTERNAL_ERROR e = DescentLeaf(o, &leaf)) return e;
        CompactReader rd(o);
        if (const INTERNAL_ERROR e = rd.Open()) return e;
        std::uint64_t ullKeys = leaf.usEntryCount;
        if (const INTERNAL_ERROR e = rd.SumLeaves(leaf.ulPage, true, CIDX_NO_PAGE, &ullKeys, nullptr)) return e;
        if (const INTERNAL_ERROR e = rd.SumLeaves(leaf.ulPage, false, CIDX_NO_PAGE, &ullKeys, nullptr)) return e;
        *pulKeyNumber = Clamp32(ullKeys);
        return 0;
    }
    const std::uint32_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    if (const INTERNAL_ERROR e = FindExact(o, ops, kl, pucKey, ulRecord)) return e;
    INDEX_DESCENT_LEVEL leaf{};
    if (const INTERNAL_ERROR e = DescentLeaf(o, &leaf)) return e;
    CompactReader rd(o);
    if (const INTERNAL_ERROR e = rd.Open()) return e;
    // The path is in stored (ascending) order: a descending order counts from the stored end.
    std::uint64_t ullKeys = bDescending ? std::uint64_t(leaf.usEntryCount) - leaf.usEntry : leaf.usEntry + 1u;
    if (const INTERNAL_ERROR e = rd.SumLeaves(leaf.ulPage, !bDescending, CIDX_NO_PAGE, &ullKeys, nullptr)) return e;
    *pulKeyNumber = Clamp32(ullKeys);
    return 0;
}

INTERNAL_ERROR KeynoCompactScopedCount(INDEX_ORDER &o, const std::uint8_t *pucTop, std::uint32_t ulTopRecord,
                                       const std::uint8_t *pucBottom, std::uint32_t ulBottomRecord,
                                       std::uint32_t *pulCount)
{
    *pulCount = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSkip) return INDEX_BAD_TYPE;
    const std::uint32_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    const bool bDescending = ops->pfnDescending && ops->pfnDescending(*o.pstEntry, o.sTag);
    INDEX_DESCENT_LEVEL top{}, bottom{};
    if (const INTERNAL_ERROR e = FindExact(o, ops, kl, pucTop, ulTopRecord)) return e;
    if (const INTERNAL_ERROR e = DescentLeaf(o, &top)) return e;
    if (const INTERNAL_ERROR e = FindExact(o, ops, kl, pucBottom, ulBottomRecord)) return e;
    if (const INTERNAL_ERROR e = DescentLeaf(o, &bottom)) return e;
    // Compact orders are stored ascending: in a descending order the bottom
    // key comes first in the file.
    const INDEX_DESCENT_LEVEL &lo = bDescending ? bottom : top;
    const INDEX_DESCENT_LEVEL &hi = bDescending ? top : bottom;
    if (lo.ulPage == hi.ulPage) {
        *pulCount = hi.usEntry >= lo.usEntry ? std::uint32_t(hi.usEntry - lo.usEntry + 1u) : 0;
        return 0;
    }
    CompactReader rd(o);
    if (const INTERNAL_ERROR e = rd.Open()) return e;
    std::uint64_t ullKeys = std::uint64_t(lo.usEntryCount - lo.usEntry) + hi.usEntry + 1u;
    bool bReached = false;
    if (const INTERNAL_ERROR e = rd.SumLeaves(hi.ulPage, true, lo.ulPage, &ullKeys, &bReached)) return e;
    // The first key's leaf is not left of the last key's: the range is empty.
    *pulCount = bReached ? Clamp32(ullKeys) : 0;
    return 0;
}

INTERNAL_ERROR KeynoRelativePosition(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                     double *pdPosition)
{
    *pdPosition = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSkip) return INDEX_BAD_TYPE;
    const INDEX_ENTRY &x = *o.pstEntry;
    const bool bNtx = x.ucIndexType == INDEX_TYPE_NTX;
    if (const INTERNAL_ERROR e = FindExact(o, ops, ops->pfnKeyLength(x, o.sTag), pucKey, ulRecord)) return e;
    const INDEX_DESCENT &d = *o.pstDescent;
    if (d.usDepth == INDEX_DEPTH_NONE || d.usDepth >= INDEX_MAX_DEPTH) return INDEX_KEY_NOT_FOUND;
    double f = 0.5;
    // An NTX page of n keys has n + 1 children: a key on an interior page
    // stands at the end of the child left of it.
    bool bInteriorKey = false;
    if (bNtx) {
        NtxReader rd(o);
        NtxPage p;
        if (const INTERNAL_ERROR e = rd.Read(d.astLevel[d.usDepth].ulPage, p)) return e;
        bInteriorKey = !rd.Leaf(p);
        if (bInteriorKey) f = 1.0;
    }
    for (std::int32_t l = d.usDepth; l >= 0; --l) {
        const INDEX_DESCENT_LEVEL &v = d.astLevel[l];
        std::uint32_t n = v.usEntryCount;
        if (bNtx && (l < d.usDepth || bInteriorKey)) ++n;
        f = n == 0 ? 0.0 : Clamp01((double(v.usEntry) + f) / double(n));
    }
    // Compact orders are stored ascending whatever their direction; NTX
    // files are stored in their own order, so the fraction stands.
    if (!bNtx && ops->pfnDescending && ops->pfnDescending(x, o.sTag)) f = 1.0 - f;
    *pdPosition = Clamp01(f);
    return 0;
}

INTERNAL_ERROR KeynoNtxSetPosition(INDEX_ORDER &o, double dPosition, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    NtxReader rd(o);
    double pos = Clamp01(dPosition);
    std::uint32_t ulPage = o.pstEntry->ulRoot;
    for (std::uint32_t d = 0;; ++d) {
        if (d >= INDEX_MAX_DEPTH || d >= TBL_DESCENT_LEVELS) return Corrupt(o, NTX_TOO_DEEP);
        NtxPage p;
        if (const INTERNAL_ERROR e = rd.Read(ulPage, p)) return e;
        if (p.n == 0) {
            if (d > 0) return Corrupt(o, NTX_EMPTY_PAGE);
            IndexDescentDrop(o);
            return 0;
        }
        const bool bLeaf = rd.Leaf(p);
        // Interior pages divide the position among their n + 1 children,
        // leaves among their n keys.
        const std::uint32_t c = bLeaf ? p.n : p.n + 1;
        std::uint32_t i = std::uint32_t(std::floor(double(c) * pos));
        if (i < c) pos = Clamp01(double(c) * pos - i);
        else i = c - 1;
        SetLevel(o, d, ulPage, i, p.n);
        if (bLeaf) {
            *pulRecord = rd.Rec(p, i);
            SetDescent(o, d, *pulRecord);
            return 0;
        }
        ulPage = rd.Child(p, i);
        if (ulPage == 0) return Corrupt(o, NTX_CORRUPT);
    }
}

INTERNAL_ERROR KeynoCompactSetPosition(INDEX_ORDER &o, double dPosition, std::uint8_t ucPad, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops) return INDEX_BAD_TYPE;
    const INDEX_ENTRY &x = *o.pstEntry;
    const std::uint32_t kl = ops->pfnKeyLength(x, o.sTag);
    double pos = Clamp01(dPosition);
    if (ops->pfnDescending && ops->pfnDescending(x, o.sTag)) pos = 1.0 - pos;
    CompactReader rd(o);
    if (const INTERNAL_ERROR e = rd.Open()) return e;
    std::uint32_t ulPage = OrderRoot(o);
    for (std::uint32_t d = 0;; ++d) {
        if (d >= std::uint32_t(INDEX_MAX_DEPTH) || d >= TBL_DESCENT_LEVELS) return Corrupt(o, CIDX_ERR_CORRUPT);
        if (const INTERNAL_ERROR e = rd.Read(ulPage)) return e;
        const std::uint32_t n = rd.Count();
        if (n == 0) {
            if (d > 0) return Corrupt(o, CIDX_ERR_EMPTY_PAGE);
            IndexDescentDrop(o);
            return 0;
        }
        std::uint32_t i = std::uint32_t(std::floor(double(n) * pos));
        if (i < n) pos = Clamp01(double(n) * pos - i);
        else i = n - 1;
        SetLevel(o, d, ulPage, i, n);
        if (rd.IsLeaf()) {
            CIDX_LEAF leaf;
            if (const INTERNAL_ERROR e = CidxDecodeLeaf(rd.Page(), rd.PageSize(), kl, ucPad, &leaf))
                return Corrupt(o, e);
            if (i >= leaf.Count()) return Corrupt(o, CIDX_ERR_CORRUPT);
            *pulRecord = leaf.vRecnos[i];
            SetDescent(o, d, *pulRecord);
            return 0;
        }
        if (n > CidxBranchCapacity(rd.PageSize(), kl)) return Corrupt(o, CIDX_ERR_CORRUPT);
        ulPage = CidxBranchChild(rd.Page(), i, kl, rd.PageSize());
    }
}

// ---- request handlers ---------------------------------------------------------------

void RddKeyNumber(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint32_t ulRecord = GetU32(h + 7);
    const std::uint8_t ucLast = h[11];
    std::uint32_t ulKeyNumber = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        Frame f;
        if (const INTERNAL_ERROR e = OpenFrame(ulConnection, h, &f)) return e;
        if (ucLast > 1) return TblLogged(KEYNO_BAD_BOOLEAN, ulConnection);
        const std::uint8_t *pucKey = nullptr;
        if (!ucLast)
            if (const INTERNAL_ERROR e = RequestKeys(f, 1, &pucKey)) return e;
        std::vector<std::uint8_t> key(pucKey ? pucKey : h, pucKey ? pucKey + f.ulKeyLength : h);
        FrameLock lock(f.o);
        if (const INTERNAL_ERROR e = lock.Error()) return e;
        const RecordKeeper keep(f);
        INTERNAL_ERROR e = ResetOrder(f);
        if (!e)
            e = f.o.pstEntry->ucIndexType == INDEX_TYPE_NTX
                    ? KeynoNtxKeyNumber(f.o, ucLast != 0, key.data(), ulRecord, &ulKeyNumber)
                    : KeynoCompactKeyNumber(f.o, ucLast != 0, key.data(), ulRecord, &ulKeyNumber);
        return e;
    };
    const INTERNAL_ERROR e = run();
    PutU32(h + 4, e ? 0 : ulKeyNumber);
    Reply(ulConnection, pstHeader, e, 8);
}

void RddScopedKeyCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint32_t ulTop = GetU32(h + 7), ulBottom = GetU32(h + 11);
    std::uint32_t ulCount = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        Frame f;
        if (const INTERNAL_ERROR e = OpenFrame(ulConnection, h, &f)) return e;
        if (f.o.pstEntry->ucIndexType == INDEX_TYPE_NTX)
            return TblLogged(INDEX_BAD_TYPE, ulConnection, f.o.pstEntry->szFileName);
        const std::uint8_t *pucKeys = nullptr;
        if (const INTERNAL_ERROR e = RequestKeys(f, 2, &pucKeys)) return e;
        const std::vector<std::uint8_t> keys(pucKeys, pucKeys + 2 * std::size_t(f.ulKeyLength));
        FrameLock lock(f.o);
        if (const INTERNAL_ERROR e = lock.Error()) return e;
        const RecordKeeper keep(f);
        INTERNAL_ERROR e = ResetOrder(f);
        if (!e)
            e = KeynoCompactScopedCount(f.o, keys.data(), ulTop, keys.data() + f.ulKeyLength, ulBottom, &ulCount);
        return e;
    };
    const INTERNAL_ERROR e = run();
    PutU32(h + 4, e ? 0 : ulCount);
    Reply(ulConnection, pstHeader, e, 8);
}

void RddGetRelKeyPosition(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint32_t ulRecord = GetU32(h + 7);
    double dPosition = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        Frame f;
        if (const INTERNAL_ERROR e = OpenFrame(ulConnection, h, &f)) return e;
        const std::uint8_t *pucKey = nullptr;
        if (const INTERNAL_ERROR e = RequestKeys(f, 1, &pucKey)) return e;
        const std::vector<std::uint8_t> key(pucKey, pucKey + f.ulKeyLength);
        FrameLock lock(f.o);
        if (const INTERNAL_ERROR e = lock.Error()) return e;
        const RecordKeeper keep(f);
        INTERNAL_ERROR e = ResetOrder(f);
        if (!e) e = KeynoRelativePosition(f.o, key.data(), ulRecord, &dPosition);
        return e;
    };
    const INTERNAL_ERROR e = run();
    plat::PutF64(h + 4, e ? 0.0 : dPosition);
    Reply(ulConnection, pstHeader, e, 12);
}

void RddSetRelKeyPosition(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucPad = h[7];
    const double dPosition = plat::GetF64(h + 8);
    const std::int16_t sTag = I16(h + 5);
    std::uint32_t ulRecord = 0, ulLength = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        Frame f;
        if (const INTERNAL_ERROR e = OpenFrame(ulConnection, h, &f)) return e;
        INDEX_ORDER &o = f.o;
        const std::uint8_t k = o.pstEntry->ucIndexType;
        if (sTag >= 0 && k != INDEX_TYPE_CDX && k != INDEX_TYPE_JXK)
            return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, o.pstEntry->szFileName);
        if (!(dPosition >= 0.0 && dPosition <= 1.0)) return TblLogged(KEYNO_BAD_VALUE, ulConnection);
        const OPEN_TABLE &t = gpstFileTable[f.ulTable];
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(ulConnection, t.ulRecordLength + 1, false)) return e;
        USER_ENTRY *u = TblUser(ulConnection);
        std::uint8_t *pucImage = u->pucDataBuffer;
        FrameLock lock(o);
        if (const INTERNAL_ERROR e = lock.Error()) return e;
        if (const INTERNAL_ERROR e = ResetOrder(f)) return e;
        auto descend = [&](std::uint32_t *pulAt) {
            return k == INDEX_TYPE_NTX ? KeynoNtxSetPosition(o, dPosition, pulAt)
                                       : KeynoCompactSetPosition(o, dPosition, ucPad, pulAt);
        };
        std::uint32_t r = 0;
        if (const INTERNAL_ERROR e = descend(&r)) return e;
        if (r) {
            INTERNAL_ERROR e = MOVE_NOT_VISIBLE;
            if (!MoveCanHideRecords(ulConnection, f.ulWorkArea))
                e = DbfReadRecord(f.ulTable, r, pucImage, nullptr, ulConnection, f.usHandle, ucPad);
            if (e == MOVE_NOT_VISIBLE) {
                // The first visible record at or after the position, else at or before it.
                std::uint32_t ulFound = 0;
                e = MoveFindVisibleRecord(ulConnection, o.sSlot, o.sTag, r, 1, ucPad, pucImage, &ulFound, nullptr,
                                          f.ulTable, o.ulEntry, f.ulWorkArea, f.usHandle, true);
                if (!e && ulFound == 0) {
                    if ((e = ResetOrder(f)) == 0 && (e = descend(&r)) == 0 && r)
                        e = MoveFindVisibleRecord(ulConnection, o.sSlot, o.sTag, r, -1, ucPad, pucImage, &ulFound,
                                                  nullptr, f.ulTable, o.ulEntry, f.ulWorkArea, f.usHandle, true);
                }
                r = e ? 0 : ulFound;
            }
            if (e) return e;
        }
        SetRecordNum(*f.w, r);
        ulRecord = r;
        if (!r) return 0;
        ulLength = t.ulRecordLength;
        return MoveSyncCursor(f.ulWorkArea, 1, &ulLength, pucImage);
    };
    const INTERNAL_ERROR e = run();
    PutU16(h + 4, e || ulRecord == 0 ? 1 : 0);
    PutU32(h + 6, e ? 0 : ulRecord);
    Reply(ulConnection, pstHeader, e, 10, ulRecord ? ulLength : 0);
}

void RddFilteredKeyCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucPad = h[7];
    const std::uint32_t ulUntil = GetU32(h + 8);
    std::uint32_t ulCount = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        Frame f;
        if (const INTERNAL_ERROR e = OpenFrame(ulConnection, h, &f)) return e;
        INDEX_ORDER &o = f.o;
        if (o.pstEntry->ucIndexType == INDEX_TYPE_NTX)
            return TblLogged(INDEX_BAD_TYPE, ulConnection, o.pstEntry->szFileName);
        if (!f.ops->pfnSeek || !f.ops->pfnSeekLast) return TblLogged(INDEX_BAD_TYPE, ulConnection);
        const std::uint8_t *pucKeys = nullptr;
        if (const INTERNAL_ERROR e = RequestKeys(f, 2, &pucKeys)) return e;
        // Work copies: the positioning below writes record images into the data buffer.
        std::vector<std::uint8_t> top(pucKeys, pucKeys + f.ulKeyLength);
        std::vector<std::uint8_t> bottom(pucKeys + f.ulKeyLength, pucKeys + 2 * std::size_t(f.ulKeyLength));
        top.resize(INDEX_MAX_KEY, 0);
        bottom.resize(INDEX_MAX_KEY, 0);
        // The seek and the steps go in the order's reading order (a
        // descending compact order backward through its ascending keys), so
        // the count runs from the top key forward to the bottom key.
        const std::vector<std::uint8_t> &lo = top;
        const std::vector<std::uint8_t> &hi = bottom;
        const OPEN_TABLE &t = gpstFileTable[f.ulTable];
        std::vector<std::uint8_t> image(std::size_t(t.ulRecordLength) + 1);
        const std::uint16_t kl = std::uint16_t(f.ulKeyLength);
        // The whole count runs under the read lock: no writer can move keys
        // between the two ends and the walk.
        FrameLock lock(o);
        if (const INTERNAL_ERROR e = lock.Error()) return e;
        const RecordKeeper keep(f);
        // Positioning steps in reading order (a descending compact order backward).
        auto visible = [&](std::uint32_t r, std::int32_t n, std::uint32_t *pulOut) {
            return MoveFindVisibleRecord(ulConnection, o.sSlot, o.sTag, r, n, ucPad, image.data(), pulOut, nullptr,
                                         f.ulTable, o.ulEntry, f.ulWorkArea, f.usHandle, true);
        };
        // The start: the first key not before the scope's top, then the first visible record.
        std::uint32_t r = 0, at = 0;
        if (const INTERNAL_ERROR e = ResetOrder(f)) return e;
        bool bExact = false;
        if (const INTERNAL_ERROR e = IndexSeekInReadingOrder(o, lo.data(), kl, &r, &bExact)) return e;
        if (r)
            if (const INTERNAL_ERROR e = visible(r, 1, &at)) return e;
        // Each visible record from there while its key has not passed the
        // scope's bottom (or up to the asked record). The key is compared
        // rather than an end record sought first, so a scope end that is
        // not itself visible, or a top beyond the bottom, counts right.
        const bool bDescending = f.ops->pfnDescending && f.ops->pfnDescending(*o.pstEntry, o.sTag);
        const INDEX_ENTRY &x = *o.pstEntry;
        const bool bBinary = o.sTag >= 0 && std::size_t(o.sTag) < x.astTags.size()
                                 ? x.astTags[std::size_t(o.sTag)].ucBinaryKey != 0
                                 : x.ucBinaryKey != 0;
        std::vector<std::uint8_t> key(INDEX_MAX_KEY, 0);
        std::uint64_t ullCount = 0;
        // More visible keys than twice the records: the order loops.
        const std::uint64_t ullLimit = 2 * std::uint64_t(t.ulRecordCount) + 1024;
        while (at != 0) {
            if (!f.ops->pfnCurrentKey || f.ops->pfnCurrentKey(o, key.data()) != 0)
                return TblLogged(KEYNO_COUNT_FAILED, ulConnection, x.szFileName);
            const int c = IndexCompareKeys(o, bBinary, key.data(), hi.data(), kl);
            if (bDescending ? c < 0 : c > 0) break;
            if (++ullCount > ullLimit) return TblLogged(KEYNO_COUNT_FAILED, ulConnection, x.szFileName);
            if (at == ulUntil) break;
            std::uint32_t ulNext = 0;
            if (const INTERNAL_ERROR e = visible(at, 2, &ulNext)) return e;
            at = ulNext;
        }
        ulCount = Clamp32(ullCount);
        return 0;
    };
    const INTERNAL_ERROR e = run();
    PutU32(h + 4, e ? 0 : ulCount);
    Reply(ulConnection, pstHeader, e, 8);
}
