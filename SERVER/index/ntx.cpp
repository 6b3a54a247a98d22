// NTX index files: header checks and the B-tree operations (layout in ntx.h).
#include "index/ntx.h"

#include <bit>
#include <cstring>
#include <vector>

#include "client/error_codes.h"
#include "index/index_file.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "table/charset.h"

namespace {

using plat::GetU16;
using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

// Logs an error of the order's file and returns it.
INTERNAL_ERROR LogCorrupt(INDEX_ORDER &o, INTERNAL_ERROR e)
{
    LOG_ERROR(e, o.ulConnection, o.pstEntry->szFileName);
    return e;
}
INTERNAL_ERROR NtxCorrupt(INDEX_ORDER &o) { return LogCorrupt(o, NTX_CORRUPT); }
INTERNAL_ERROR NtxLogged(INTERNAL_ERROR e, INDEX_ORDER &o) { return LogCorrupt(o, e); }

// One key forward or back inside a leaf that the work area's cache holds
// checked (c, null when it does not), from the entry the level stands on;
// false when the step would leave the leaf or c is no leaf.
bool StepInCheckedLeaf(const std::uint8_t *c, INDEX_DESCENT_LEVEL &l, bool bForward, std::uint32_t *pulRec)
{
    if (!c || GetU32(c + GetU16(c + 2)) != 0) return false;
    const std::uint32_t i = l.usEntry, n = GetU16(c);
    if (bForward ? i + 1 >= n : (i == 0 || i > n)) return false;
    const std::uint32_t ulTo = bForward ? i + 1 : i - 1;
    l.usEntry = std::uint16_t(ulTo);
    *pulRec = GetU32(c + GetU16(c + 2 + 2 * ulTo) + 4);
    return true;
}

// One NTX page with checked item addressing: the offset table is checked
// when the page is read, so every item lies inside the page.
struct Page {
    std::uint32_t ulOffset = 0;
    std::uint8_t b[NTX_PAGE_SIZE];
};

// One operation on one NTX order: the geometry of the file and the path.
class NtxTree {
public:
    explicit NtxTree(INDEX_ORDER &o)
        : o_(o), e_(*o.pstEntry), kl_(e_.usKeyLength), item_(e_.usNtxItemSize), m_(e_.usNtxMaxItems),
          desc_(e_.sDescending != 0), d_(*o.pstDescent)
    {
        // The minimum from the header, kept inside 1..m-1 so that a split
        // or a rebalance never leaves an empty page.
        h_ = e_.usNtxHalfPage;
        if (h_ < 1 || h_ >= m_) h_ = std::uint16_t(m_ / 2 ? m_ / 2 : 1);
    }

    INTERNAL_ERROR Search(const std::uint8_t *pucKey, std::uint32_t ulLen, std::uint32_t *pulRec, bool *pbExact);
    INTERNAL_ERROR FindKeyRecord(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbFound);
    INTERNAL_ERROR GoTop(std::uint32_t *pulRec) { return DescendFirst(e_.ulRoot, 0, pulRec); }
    INTERNAL_ERROR GoBottom(std::uint32_t *pulRec) { return DescendLast(e_.ulRoot, 0, pulRec); }
    INTERNAL_ERROR Next(std::uint32_t *pulRec);
    INTERNAL_ERROR Previous(std::uint32_t *pulRec);
    INTERNAL_ERROR SeekLast(const std::uint8_t *pucKey, std::uint32_t ulLen, std::uint32_t *pulRec);
    INTERNAL_ERROR CurrentKey(std::uint8_t *pucKey);
    INTERNAL_ERROR Insert(const std::uint8_t *pucKey, std::uint32_t ulRecord);
    INTERNAL_ERROR Delete(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbRemoved);
    INTERNAL_ERROR WriteHeaderFields();

    int Depth() const { return d_.usDepth == INDEX_DEPTH_NONE ? -1 : int(d_.usDepth); }
    void SetDepth(int d) { d_.usDepth = d < 0 ? INDEX_DEPTH_NONE : std::uint16_t(d); }
    // The weights are looked up at the first compare: a step compares nothing.
    const std::uint8_t *Weights() const
    {
        if (!w_) w_ = IntrnGetTables(o_.ucAnsi != 0).pucWeights;
        return w_;
    }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const
    {
        const int c = IntrnCompareWeights(Weights(), a, b, n);
        return desc_ ? -c : c;
    }

private:
    // One level of a search: the first key not below the sought key.
    // A search from the root, one page after another: at each level the
    // first key not below the sought key, the deepest such key so far (the
    // answer once a leaf is reached), and a fault found (logged after the
    // walk, outside the section the kept pages are looked at under).
    struct SEARCH_STEP {
        NtxTree *t;
        const std::uint8_t *pucKey;
        std::uint32_t ulLen;
        std::uint32_t ulPage;     // the page shown next
        int d = 0;
        int iCandidate = -1;
        std::uint32_t ulCandRec = 0;
        bool bCandExact = false;
        bool bDone = false;
        INTERNAL_ERROR eFault = 0;
    };
    static std::uint32_t SearchPage(const std::uint8_t *b, void *pv);
    // What a step needs of one page, read where the page lies (no copy):
    // its count, whether it is a leaf, and the child and record of one item,
    // kept at most at the count (kLastItem: the last key of a leaf, the last
    // child of a branch); bKeyBefore: in a leaf, the key before that item;
    // pucKey: where the item's key is copied when it is one of the n keys.
    static constexpr std::uint32_t kLastItem = 0xFFFFFFFFu;
    struct PAGE_LOOK {
        const NtxTree *t;
        std::uint32_t ulItem;
        bool bKeyBefore = false;
        std::uint8_t *pucKey = nullptr;
        bool bValid = false, bLeaf = false;
        std::uint32_t n = 0, ulChild = 0, ulRec = 0;
    };
    static std::uint32_t LookAtPage(const std::uint8_t *b, void *pv);
    INTERNAL_ERROR Look(std::uint32_t ulOffset, std::uint32_t ulItem, PAGE_LOOK &lk, bool bKeyBefore = false,
                        std::uint8_t *pucKey = nullptr);
    bool Valid(const std::uint8_t *b) const;
    INTERNAL_ERROR Read(std::uint32_t ulOffset, Page &p);
    // A leaf of n keys that the next steps stay in (after a search, which
    // copies no page) is read into the work area's cache, checked.
    INTERNAL_ERROR KeepLeaf(std::uint32_t ulOffset, std::uint32_t n);
    INTERNAL_ERROR Write(const Page &p) { return IndexWriteNtxPage(o_, p.b, p.ulOffset); }
    std::uint16_t Count(const Page &p) const { return GetU16(p.b); }
    std::uint32_t Slot(const Page &p, std::uint32_t i) const { return GetU16(p.b + 2 + 2 * i); }
    std::uint32_t Child(const Page &p, std::uint32_t i) const { return GetU32(p.b + Slot(p, i)); }
    std::uint32_t Rec(const Page &p, std::uint32_t i) const { return GetU32(p.b + Slot(p, i) + 4); }
    const std::uint8_t *Key(const Page &p, std::uint32_t i) const { return p.b + Slot(p, i) + 8; }
    void SetChild(Page &p, std::uint32_t i, std::uint32_t v) { PutU32(p.b + Slot(p, i), v); }
    void SetItem(Page &p, std::uint32_t i, std::uint32_t rec, const std::uint8_t *key)
    {
        PutU32(p.b + Slot(p, i) + 4, rec);
        std::memcpy(p.b + Slot(p, i) + 8, key, kl_);
    }
    bool Leaf(const Page &p) const { return Child(p, 0) == 0; }
    void Level(int d, std::uint32_t page, std::uint32_t idx, std::uint32_t n)
    {
        d_.astLevel[d] = INDEX_DESCENT_LEVEL{page, std::uint16_t(idx), std::uint16_t(n)};
    }
    // From ulPage at depth d down to the first (or last) key below it.
    INTERNAL_ERROR Descend(std::uint32_t ulPage, int d, bool bLast, std::uint32_t *pulRec);
    INTERNAL_ERROR DescendFirst(std::uint32_t ulPage, int d, std::uint32_t *pulRec) { return Descend(ulPage, d, false, pulRec); }
    INTERNAL_ERROR DescendLast(std::uint32_t ulPage, int d, std::uint32_t *pulRec) { return Descend(ulPage, d, true, pulRec); }
    INTERNAL_ERROR TakePage(Page &p);
    INTERNAL_ERROR FreePage(Page &p);
    // Rewrites a page from item arrays (n keys, n + 1 children), clearing the rest.
    void Fill(Page &p, std::uint32_t n, const std::uint8_t *keys, const std::uint32_t *recs,
              const std::uint32_t *children);
    INTERNAL_ERROR InsertItem(int level, std::vector<std::uint8_t> key, std::uint32_t rec, std::uint32_t right);
    INTERNAL_ERROR Rebalance(int level);

    INDEX_ORDER &o_;
    INDEX_ENTRY &e_;
    std::uint32_t kl_, item_, m_;
    std::uint16_t h_;
    bool desc_;
    INDEX_DESCENT &d_;
    mutable const std::uint8_t *w_ = nullptr;   // collation weights of the order's character set
};

bool NtxTree::Valid(const std::uint8_t *b) const
{
    if (GetU16(b) > m_) return false;
    // Every item slot within [first, page - item]: one unsigned compare per
    // slot (below the first wraps above the span), eight slots at a time.
    const std::uint32_t ulFirst = 2 * m_ + 4;
    if (ulFirst + item_ > NTX_PAGE_SIZE) return false;
    const std::uint32_t ulSpan = NTX_PAGE_SIZE - item_ - ulFirst;
    const std::uint32_t ulSlots = m_ + 1;
    std::uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The table ends at byte 2 m + 4 of the page, so every load stays inside it.
        using V8 = std::uint16_t __attribute__((vector_size(16)));
        const V8 vFirst = V8{} + std::uint16_t(ulFirst), vSpan = V8{} + std::uint16_t(ulSpan);
        V8 vBad{};
        for (; i + 8 <= ulSlots; i += 8) {
            V8 v;
            std::memcpy(&v, b + 2 + 2 * i, sizeof v);
            vBad |= (V8)((V8)(v - vFirst) > vSpan);
        }
        std::uint64_t aul[2];
        std::memcpy(aul, &vBad, sizeof aul);
        if (aul[0] | aul[1]) return false;
    }
    std::uint32_t ulBad = 0;
    for (; i < ulSlots; ++i) ulBad |= std::uint32_t(std::uint32_t(GetU16(b + 2 + 2 * i)) - ulFirst > ulSpan);
    return ulBad == 0;
}

INTERNAL_ERROR NtxTree::Read(std::uint32_t ulOffset, Page &p)
{
    p.ulOffset = ulOffset;
    if (ulOffset < NTX_PAGE_SIZE) return NtxCorrupt(o_);
    if (const INTERNAL_ERROR e = IndexReadNtxPage(o_, p.b, ulOffset)) return e;
    if (!Valid(p.b)) return NtxCorrupt(o_);
    IndexMarkNtxPageChecked(o_, ulOffset);
    return 0;
}

INTERNAL_ERROR NtxTree::KeepLeaf(std::uint32_t ulOffset, std::uint32_t n)
{
    Page p;
    if (const INTERNAL_ERROR e = Read(ulOffset, p)) return e;
    return Count(p) == n && Leaf(p) ? 0 : NtxCorrupt(o_);
}

std::uint32_t NtxTree::LookAtPage(const std::uint8_t *b, void *pv)
{
    PAGE_LOOK &lk = *static_cast<PAGE_LOOK *>(pv);
    const NtxTree &t = *lk.t;
    lk.bValid = t.Valid(b);
    if (!lk.bValid) return 0;
    lk.n = GetU16(b);
    lk.bLeaf = GetU32(b + GetU16(b + 2)) == 0;
    std::uint32_t i = lk.ulItem;
    if (i == kLastItem) i = lk.bLeaf && lk.n ? lk.n - 1 : lk.n;
    else if (i > lk.n) i = lk.n;
    if (lk.bKeyBefore && lk.bLeaf && i > 0) --i;
    lk.ulItem = i;
    // Items 0..m have checked slots; a caller asks for no other.
    if (i <= t.m_) {
        const std::uint32_t s = GetU16(b + 2 + 2 * i);
        lk.ulChild = GetU32(b + s);
        lk.ulRec = GetU32(b + s + 4);
        if (lk.pucKey && i < lk.n) std::memcpy(lk.pucKey, b + s + 8, t.kl_);
    }
    return 0;
}

INTERNAL_ERROR NtxTree::Look(std::uint32_t ulOffset, std::uint32_t ulItem, PAGE_LOOK &lk, bool bKeyBefore,
                             std::uint8_t *pucKey)
{
    lk = PAGE_LOOK{this, ulItem, bKeyBefore, pucKey};
    if (ulOffset < NTX_PAGE_SIZE) return NtxCorrupt(o_);
    if (const INTERNAL_ERROR e = IndexVisitNtxPage(o_, ulOffset, LookAtPage, &lk)) return e;
    if (!lk.bValid) return NtxCorrupt(o_);
    return 0;
}

// Runs where the page lies (IndexWalkNtxPages): the checks of Read, the
// binary search, the level of the descent, and the child the walk goes on
// at (0 when it ends).
std::uint32_t NtxTree::SearchPage(const std::uint8_t *b, void *pv)
{
    SEARCH_STEP &st = *static_cast<SEARCH_STEP *>(pv);
    NtxTree &t = *st.t;
    // The binary search below touches keys all over the page, one after
    // the other: asking for every line of the page at once lets the misses
    // of a page not in the processor's caches overlap.
    for (std::uint32_t ulAt = 0; ulAt < NTX_PAGE_SIZE; ulAt += 64) __builtin_prefetch(b + ulAt);
    if (!t.Valid(b)) {
        st.eFault = NTX_CORRUPT;
        return 0;
    }
    auto slot = [b](std::uint32_t i) -> std::uint32_t { return GetU16(b + 2 + 2 * i); };
    auto key = [&](std::uint32_t i) { return b + slot(i) + 8; };
    const std::uint8_t *w = t.Weights();
    auto compare = [&](std::uint32_t i) {
        const int c = IntrnCompareWeights(w, key(i), st.pucKey, st.ulLen);
        return t.desc_ ? -c : c;
    };
    const std::uint32_t n = GetU16(b);
    if (n == 0) {
        if (st.d > 0) st.eFault = NTX_EMPTY_PAGE;
        else {
            t.Level(0, st.ulPage, 0, 0);
            t.SetDepth(0);
            st.bDone = true;
        }
        return 0;
    }
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (compare(mid) < 0) lo = mid + 1;
        else hi = mid;
    }
    t.Level(st.d, st.ulPage, lo, n);
    if (lo < n) {
        const int c = compare(lo);
        // Below an equal key only equal keys can follow on the path down.
        if (st.bCandExact && c != 0) {
            st.eFault = NTX_CORRUPT;
            return 0;
        }
        st.iCandidate = st.d;
        st.ulCandRec = GetU32(b + slot(lo) + 4);
        st.bCandExact = c == 0;
    }
    if (GetU32(b + slot(0)) == 0) {
        // A leaf: the deepest candidate answers; none is past the last key,
        // the root's rightmost child.
        t.SetDepth(st.iCandidate < 0 ? 0 : st.iCandidate);
        if (st.iCandidate < 0) st.ulCandRec = 0;
        st.bDone = true;
        return 0;
    }
    const std::uint32_t ulChild = GetU32(b + slot(lo));
    if (++st.d >= int(INDEX_MAX_DEPTH)) {
        st.eFault = NTX_TOO_DEEP;
        return 0;
    }
    if (ulChild < NTX_PAGE_SIZE) {
        st.eFault = NTX_CORRUPT;
        return 0;
    }
    st.ulPage = ulChild;
    return ulChild;
}

INTERNAL_ERROR NtxTree::Search(const std::uint8_t *pucKey, std::uint32_t ulLen, std::uint32_t *pulRec, bool *pbExact)
{
    *pulRec = 0;
    *pbExact = false;
    if (!pucKey) return NtxLogged(ERR_NULL_SEEK, o_);
    if (e_.ulRoot < NTX_PAGE_SIZE) return NtxCorrupt(o_);
    SEARCH_STEP st{this, pucKey, ulLen, e_.ulRoot};
    if (const INTERNAL_ERROR e = IndexWalkNtxPages(o_, e_.ulRoot, SearchPage, &st)) return e;
    if (st.eFault) return NtxLogged(st.eFault, o_);
    if (!st.bDone) return NtxCorrupt(o_);
    *pulRec = st.ulCandRec;
    *pbExact = st.bCandExact;
    return 0;
}

INTERNAL_ERROR NtxTree::Descend(std::uint32_t ulPage, int d, bool bLast, std::uint32_t *pulRec)
{
    *pulRec = 0;
    for (;; ++d) {
        if (d >= int(INDEX_MAX_DEPTH)) return NtxLogged(NTX_TOO_DEEP, o_);
        // Branch pages are looked at where they lie; the leaf is read into
        // the work area's cache, checked, where the steps after this one
        // find it.
        PAGE_LOOK lk;
        if (const INTERNAL_ERROR e = Look(ulPage, bLast ? kLastItem : 0, lk)) return e;
        const std::uint32_t n = lk.n;
        if (n == 0) {
            if (d > 0) return NtxLogged(NTX_EMPTY_PAGE, o_);
            SetDepth(-1);
            return 0;
        }
        if (lk.bLeaf) {
            Page p;
            if (const INTERNAL_ERROR e = Read(ulPage, p)) return e;
            if (Count(p) != n || !Leaf(p)) return NtxCorrupt(o_);
            const std::uint32_t i = bLast ? n - 1 : 0;
            Level(d, ulPage, i, n);
            SetDepth(d);
            *pulRec = Rec(p, i);
            return 0;
        }
        // A branch page of n keys has n + 1 children; the last is child n.
        Level(d, ulPage, lk.ulItem, n);
        ulPage = lk.ulChild;
    }
}

INTERNAL_ERROR NtxTree::Next(std::uint32_t *pulRec)
{
    *pulRec = 0;
    int d = Depth();
    if (d < 0) return 0;
    // The next key of the same leaf, from the page the cache holds checked.
    if (StepInCheckedLeaf(IndexCheckedNtxPage(o_, d_.astLevel[d].ulPage), d_.astLevel[d], true, pulRec)) return 0;
    // Across a page's end: the pages on the way are looked at, not copied.
    const std::uint32_t i = d_.astLevel[d].usEntry;
    PAGE_LOOK lk;
    if (const INTERNAL_ERROR e = Look(d_.astLevel[d].ulPage, i + 1, lk)) return e;
    const std::uint32_t n = lk.n;
    if (!lk.bLeaf) {
        if (i < n) {
            d_.astLevel[d].usEntry = std::uint16_t(i + 1);
            return DescendFirst(lk.ulChild, d + 1, pulRec);
        }
    } else if (i + 1 < n) {
        d_.astLevel[d].usEntry = std::uint16_t(i + 1);
        *pulRec = lk.ulRec;
        return KeepLeaf(d_.astLevel[d].ulPage, n);
    }
    while (d > 0) {
        --d;
        const INDEX_DESCENT_LEVEL &l = d_.astLevel[d];
        if (l.usEntry < l.usEntryCount) {
            PAGE_LOOK q;
            if (const INTERNAL_ERROR e = Look(l.ulPage, l.usEntry, q)) return e;
            if (l.usEntry >= q.n) return NtxCorrupt(o_);
            SetDepth(d);
            *pulRec = q.ulRec;
            return 0;
        }
    }
    SetDepth(-1);
    return 0;
}

INTERNAL_ERROR NtxTree::Previous(std::uint32_t *pulRec)
{
    *pulRec = 0;
    int d = Depth();
    if (d < 0) return 0;
    // The key before in the same leaf, from the page the cache holds checked.
    if (StepInCheckedLeaf(IndexCheckedNtxPage(o_, d_.astLevel[d].ulPage), d_.astLevel[d], false, pulRec)) return 0;
    // Across a page's start: the pages on the way are looked at, not copied.
    // The child left of the entry (at most the count), or the key before it in a leaf.
    const std::uint32_t i = d_.astLevel[d].usEntry;
    PAGE_LOOK lk;
    if (const INTERNAL_ERROR e = Look(d_.astLevel[d].ulPage, i, lk, true)) return e;
    if (!lk.bLeaf) return DescendLast(lk.ulChild, d + 1, pulRec);
    if (i > 0 && lk.n > 0) {
        d_.astLevel[d].usEntry = std::uint16_t(lk.ulItem);
        *pulRec = lk.ulRec;
        return KeepLeaf(d_.astLevel[d].ulPage, lk.n);
    }
    while (d > 0) {
        --d;
        INDEX_DESCENT_LEVEL &l = d_.astLevel[d];
        if (l.usEntry > 0) {
            PAGE_LOOK q;
            if (const INTERNAL_ERROR e = Look(l.ulPage, std::uint32_t(l.usEntry - 1), q)) return e;
            if (std::uint32_t(l.usEntry - 1) >= q.n) return NtxCorrupt(o_);
            --l.usEntry;
            SetDepth(d);
            *pulRec = q.ulRec;
            return 0;
        }
    }
    SetDepth(-1);
    return 0;
}

INTERNAL_ERROR NtxTree::CurrentKey(std::uint8_t *pucKey)
{
    const int d = Depth();
    if (d < 0) return INDEX_KEY_NOT_FOUND;
    // Only the key is copied, from where the page lies.
    const std::uint32_t i = d_.astLevel[d].usEntry;
    PAGE_LOOK lk;
    if (const INTERNAL_ERROR e = Look(d_.astLevel[d].ulPage, i, lk, false, pucKey)) return e;
    if (i >= lk.n) return INDEX_KEY_NOT_FOUND;
    return 0;
}

INTERNAL_ERROR NtxTree::FindKeyRecord(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbFound)
{
    *pbFound = false;
    std::uint32_t r = 0;
    bool bExact = false;
    if (const INTERNAL_ERROR e = Search(pucKey, kl_, &r, &bExact)) return e;
    if (!bExact || r == 0) return 0;
    std::vector<std::uint8_t> k(kl_);
    while (r != ulRecord) {
        if (const INTERNAL_ERROR e = Next(&r)) return e;
        if (r == 0) return 0;
        if (const INTERNAL_ERROR e = CurrentKey(k.data())) return e;
        if (std::memcmp(k.data(), pucKey, kl_) != 0) return 0;
    }
    *pbFound = true;
    return 0;
}

INTERNAL_ERROR NtxTree::SeekLast(const std::uint8_t *pucKey, std::uint32_t ulLen, std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (!pucKey) return NtxLogged(ERR_NULL_SEEK, o_);
    if (ulLen > kl_) ulLen = kl_;
    std::vector<std::uint8_t> succ(pucKey, pucKey + ulLen);
    bool bChanged = false;
    if (desc_) IndexKeyDecrement(succ.data(), ulLen, false, o_.ucAnsi, &bChanged);
    else IndexKeyIncrement(succ.data(), ulLen, false, o_.ucAnsi, &bChanged);
    std::uint32_t r = 0;
    if (bChanged) {
        bool bExact = false;
        if (const INTERNAL_ERROR e = Search(succ.data(), ulLen, &r, &bExact)) return e;
    }
    if (!bChanged || r == 0) {
        *o_.pulRecord = 0;
        return GoBottom(pulRec);
    }
    std::vector<std::uint8_t> k(kl_);
    for (;;) {
        if (const INTERNAL_ERROR e = Previous(&r)) return e;
        if (r == 0) return 0;
        if (const INTERNAL_ERROR e = CurrentKey(k.data())) return e;
        if (Compare(k.data(), succ.data(), ulLen) < 0) break;
    }
    *pulRec = r;
    return 0;
}

INTERNAL_ERROR NtxTree::WriteHeaderFields()
{
    std::uint8_t b[10];
    PutU16(b, e_.usChangeCounter);
    PutU32(b + 2, e_.ulRoot);
    PutU32(b + 6, e_.ulFreePage);
    return IndexWriteAt(e_, o_.ulConnection, b, sizeof b, NTX_HDR_COUNTER);
}

INTERNAL_ERROR NtxTree::TakePage(Page &p)
{
    if (e_.ulFreePage != 0) {
        const std::uint32_t ulOff = e_.ulFreePage;
        if (ulOff % NTX_PAGE_SIZE || ulOff < NTX_PAGE_SIZE || ulOff == e_.ulRoot) return NtxCorrupt(o_);
        if (const INTERNAL_ERROR e = Read(ulOff, p)) return e;
        const std::uint32_t ulNext = Child(p, 0);
        if (ulNext == ulOff || (ulNext && (ulNext % NTX_PAGE_SIZE || ulNext >= e_.ullFileSize))) return NtxCorrupt(o_);
        e_.ulFreePage = ulNext;
        p.ulOffset = ulOff;
    } else {
        if (e_.ullFileSize + NTX_PAGE_SIZE > 0xFFFFFFFFull) return NtxLogged(ERR_FILE_OFFSET, o_);
        p.ulOffset = std::uint32_t(e_.ullFileSize);
    }
    NtxInitPage(p.b, std::uint16_t(m_), std::uint16_t(item_));
    return 0;
}

INTERNAL_ERROR NtxTree::FreePage(Page &p)
{
    const std::uint32_t ulOff = p.ulOffset;
    NtxInitPage(p.b, std::uint16_t(m_), std::uint16_t(item_));
    SetChild(p, 0, e_.ulFreePage);
    if (const INTERNAL_ERROR e = Write(p)) return e;
    e_.ulFreePage = ulOff;
    return 0;
}

void NtxTree::Fill(Page &p, std::uint32_t n, const std::uint8_t *keys, const std::uint32_t *recs,
                   const std::uint32_t *children)
{
    static const std::uint8_t kZero[INDEX_MAX_KEY] = {};
    PutU16(p.b, std::uint16_t(n));
    for (std::uint32_t i = 0; i <= m_; ++i) {
        SetChild(p, i, i <= n ? children[i] : 0);
        if (i < n) SetItem(p, i, recs[i], keys + std::size_t(i) * kl_);
        else SetItem(p, i, 0, kZero);
    }
}

// Places {key, rec} with its right child at the descent's position of the
// level; a full page splits around its h-th key, which goes up a level.
INTERNAL_ERROR NtxTree::InsertItem(int level, std::vector<std::uint8_t> key, std::uint32_t rec, std::uint32_t right)
{
    for (;;) {
        if (level < 0) {
            Page r;
            if (const INTERNAL_ERROR e = TakePage(r)) return e;
            const std::uint32_t children[2] = {e_.ulRoot, right};
            Fill(r, 1, key.data(), &rec, children);
            if (const INTERNAL_ERROR e = Write(r)) return e;
            e_.ulRoot = r.ulOffset;
            return 0;
        }
        Page p;
        if (const INTERNAL_ERROR e = Read(d_.astLevel[level].ulPage, p)) return e;
        const std::uint32_t n = Count(p);
        std::uint32_t i = d_.astLevel[level].usEntry;
        if (i > n) return NtxCorrupt(o_);
        // The page's items with the new one in place.
        std::vector<std::uint8_t> keys(std::size_t(n + 1) * kl_);
        std::vector<std::uint32_t> recs(n + 1), children(n + 2);
        for (std::uint32_t j = 0, k = 0; j <= n; ++j) {
            if (j == i) {
                std::memcpy(&keys[std::size_t(j) * kl_], key.data(), kl_);
                recs[j] = rec;
                continue;
            }
            std::memcpy(&keys[std::size_t(j) * kl_], Key(p, k), kl_);
            recs[j] = Rec(p, k);
            ++k;
        }
        for (std::uint32_t j = 0, k = 0; j <= n + 1; ++j) {
            if (j == i + 1) children[j] = right;
            else children[j] = Child(p, k++);
        }
        if (n < m_) {
            Fill(p, n + 1, keys.data(), recs.data(), children.data());
            return Write(p);
        }
        // Split: the left page keeps h keys, the h-th key goes up, the new page takes the rest.
        Page q;
        if (const INTERNAL_ERROR e = TakePage(q)) return e;
        const std::uint32_t h = h_;
        Fill(p, h, keys.data(), recs.data(), children.data());
        Fill(q, n - h, &keys[std::size_t(h + 1) * kl_], &recs[h + 1], &children[h + 1]);
        if (const INTERNAL_ERROR e = Write(p)) return e;
        if (const INTERNAL_ERROR e = Write(q)) return e;
        key.assign(&keys[std::size_t(h) * kl_], &keys[std::size_t(h) * kl_] + kl_);
        rec = recs[h];
        right = q.ulOffset;
        --level;
    }
}

INTERNAL_ERROR NtxTree::Insert(const std::uint8_t *pucKey, std::uint32_t ulRecord)
{
    // Search for the key's successor: the search lands after every equal key.
    std::vector<std::uint8_t> succ(pucKey, pucKey + kl_);
    bool bChanged = false;
    if (desc_) IndexKeyDecrement(succ.data(), kl_, false, o_.ucAnsi, &bChanged);
    else IndexKeyIncrement(succ.data(), kl_, false, o_.ucAnsi, &bChanged);
    std::uint32_t r = 0;
    if (bChanged) {
        bool bExact = false;
        if (const INTERNAL_ERROR e = Search(succ.data(), kl_, &r, &bExact)) return e;
        const int d = Depth();
        Page p;
        if (const INTERNAL_ERROR e = Read(d_.astLevel[d].ulPage, p)) return e;
        const std::uint32_t i = d_.astLevel[d].usEntry;
        if (Count(p) > 0 && !Leaf(p)) {
            // After the greatest key below the found item.
            if (const INTERNAL_ERROR e = DescendLast(Child(p, i), d + 1, &r)) return e;
            const int leaf = Depth();
            if (leaf < 0) return NtxCorrupt(o_);
            ++d_.astLevel[leaf].usEntry;
        }
    } else {
        if (const INTERNAL_ERROR e = DescendLast(e_.ulRoot, 0, &r)) return e;
        if (Depth() < 0) {
            Level(0, e_.ulRoot, 0, 0);
            SetDepth(0);
        } else {
            ++d_.astLevel[Depth()].usEntry;
        }
    }
    return InsertItem(Depth(), std::vector<std::uint8_t>(pucKey, pucKey + kl_), ulRecord, 0);
}

// A page below its minimum takes keys from a sibling or merges with it.
INTERNAL_ERROR NtxTree::Rebalance(int level)
{
    while (level >= 0) {
        Page p;
        if (const INTERNAL_ERROR e = Read(d_.astLevel[level].ulPage, p)) return e;
        const std::uint32_t n = Count(p);
        if (n >= h_) return 0;
        if (level == 0) {
            // A root without keys gives its place to its only child.
            if (n == 0 && !Leaf(p)) {
                const std::uint32_t ulChild = Child(p, 0);
                if (ulChild % NTX_PAGE_SIZE || ulChild < NTX_PAGE_SIZE || ulChild >= e_.ullFileSize)
                    return NtxCorrupt(o_);
                e_.ulRoot = ulChild;
                return FreePage(p);
            }
            return 0;
        }
        Page parent;
        if (const INTERNAL_ERROR e = Read(d_.astLevel[level - 1].ulPage, parent)) return e;
        const std::uint32_t pn = Count(parent);
        const std::uint32_t pi = d_.astLevel[level - 1].usEntry;
        if (pn == 0 || pi > pn) return NtxCorrupt(o_);
        const std::uint32_t sep = pi == pn ? pi - 1 : pi;
        Page l, r;
        if (pi == pn) {
            r = p;
            if (const INTERNAL_ERROR e = Read(Child(parent, sep), l)) return e;
        } else {
            l = p;
            if (const INTERNAL_ERROR e = Read(Child(parent, sep + 1), r)) return e;
        }
        const std::uint32_t nl = Count(l), nr = Count(r);
        if (Leaf(l) != Leaf(r)) return NtxCorrupt(o_);
        const std::uint32_t t = nl + 1 + nr;
        std::vector<std::uint8_t> keys(std::size_t(t) * kl_);
        std::vector<std::uint32_t> recs(t), children(t + 1);
        std::uint32_t k = 0;
        for (std::uint32_t j = 0; j < nl; ++j, ++k) {
            std::memcpy(&keys[std::size_t(k) * kl_], Key(l, j), kl_);
            recs[k] = Rec(l, j);
            children[k] = Child(l, j);
        }
        std::memcpy(&keys[std::size_t(k) * kl_], Key(parent, sep), kl_);
        recs[k] = Rec(parent, sep);
        children[k] = Child(l, nl);
        ++k;
        for (std::uint32_t j = 0; j < nr; ++j, ++k) {
            std::memcpy(&keys[std::size_t(k) * kl_], Key(r, j), kl_);
            recs[k] = Rec(r, j);
            children[k] = Child(r, j);
        }
        children[k] = Child(r, nr);
        if (t > m_) {
            // Balance: the left page keeps half, the next key becomes the separator.
            const std::uint32_t nl2 = t / 2;
            Fill(l, nl2, keys.data(), recs.data(), children.data());
            Fill(r, t - 1 - nl2, &keys[std::size_t(nl2 + 1) * kl_], &recs[nl2 + 1], &children[nl2 + 1]);
            SetItem(parent, sep, recs[nl2], &keys[std::size_t(nl2) * kl_]);
            if (const INTERNAL_ERROR e = Write(l)) return e;
            if (const INTERNAL_ERROR e = Write(r)) return e;
            return Write(parent);
        }
        // Merge into the left page; the right one heads the free chain.
        Fill(l, t, keys.data(), recs.data(), children.data());
        if (const INTERNAL_ERROR e = Write(l)) return e;
        if (const INTERNAL_ERROR e = FreePage(r)) return e;
        {
            std::vector<std::uint8_t> pk(std::size_t(pn - 1) * kl_ + 1);
            std::vector<std::uint32_t> pr(pn), pc(pn + 1);
            for (std::uint32_t j = 0, o = 0; j < pn; ++j) {
                if (j == sep) continue;
                std::memcpy(&pk[std::size_t(o) * kl_], Key(parent, j), kl_);
                pr[o++] = Rec(parent, j);
            }
            for (std::uint32_t j = 0, o = 0; j <= pn; ++j) {
                if (j == sep + 1) continue;
                pc[o++] = Child(parent, j);
            }
            Fill(parent, pn - 1, pk.data(), pr.data(), pc.data());
            if (const INTERNAL_ERROR e = Write(parent)) return e;
        }
        d_.astLevel[level - 1].usEntry = std::uint16_t(sep);
        --level;
    }
    return 0;
}

INTERNAL_ERROR NtxTree::Delete(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbRemoved)
{
    *pbRemoved = false;
    SetDepth(-1);
    bool bFound = false;
    if (const INTERNAL_ERROR e = FindKeyRecord(pucKey, ulRecord, &bFound)) return e;
    if (!bFound) return 0;
    int d = Depth();
    Page p;
    if (const INTERNAL_ERROR e = Read(d_.astLevel[d].ulPage, p)) return e;
    std::uint32_t i = d_.astLevel[d].usEntry;
    if (i >= Count(p)) return NtxCorrupt(o_);
    if (!Leaf(p)) {
        // The predecessor from the leaf level takes the place of the key.
        std::uint32_t r = 0;
        if (const INTERNAL_ERROR e = DescendLast(Child(p, i), d + 1, &r)) return e;
        if (Depth() <= d) return NtxCorrupt(o_);
        Page leaf;
        const int ld = Depth();
        if (const INTERNAL_ERROR e = Read(d_.astLevel[ld].ulPage, leaf)) return e;
        const std::uint32_t li = d_.astLevel[ld].usEntry;
        SetItem(p, i, Rec(leaf, li), Key(leaf, li));
        if (const INTERNAL_ERROR e = Write(p)) return e;
        d = ld;
        i = li;
        p = leaf;
    }
    // Remove item i of the leaf.
    const std::uint32_t n = Count(p);
    std::vector<std::uint8_t> keys(std::size_t(n) * kl_ + 1);
    std::vector<std::uint32_t> recs(n), children(n + 1, 0);
    for (std::uint32_t j = 0, o = 0; j < n; ++j) {
        if (j == i) continue;
        std::memcpy(&keys[std::size_t(o) * kl_], Key(p, j), kl_);
        recs[o++] = Rec(p, j);
    }
    Fill(p, n - 1, keys.data(), recs.data(), children.data());
    if (const INTERNAL_ERROR e = Write(p)) return e;
    *pbRemoved = true;
    return Rebalance(d);
}

// ---- order operations ---------------------------------------------------------

INTERNAL_ERROR CheckNtx(INDEX_ORDER &o)
{
    if (!o.pstEntry || o.pstEntry->ucIndexType != INDEX_TYPE_NTX) return ERR_BAD_INDEX_TYPE;
    if (o.sTag != -1 && o.sTag != 0) return LogCorrupt(o, ERR_BAD_TAG_NUMBER);
    return 0;
}

INTERNAL_ERROR Finish(INDEX_ORDER &o, NtxTree &t, INTERNAL_ERROR e, std::uint32_t ulRec, std::uint32_t *pulOut)
{
    *pulOut = e ? 0 : ulRec;
    if (!e) {
        IndexDescentStamp(o);
        *o.pulRecord = ulRec;
        if (ulRec == 0) t.SetDepth(-1);
    } else {
        IndexDescentDrop(o);
    }
    return e;
}

INTERNAL_ERROR OpsLoad(INDEX_ENTRY &e, std::uint32_t ulConnection)
{
    std::uint8_t h[NTX_PAGE_SIZE];
    if (const INTERNAL_ERROR err = IndexRefreshFileSize(e, ulConnection)) return err;
    if (e.ullFileSize < NTX_PAGE_SIZE) {
        LOG_ERROR(NTX_CORRUPT, ulConnection, e.szFileName);
        return NTX_CORRUPT;
    }
    if (const INTERNAL_ERROR err = IndexReadAt(e, ulConnection, h, NTX_PAGE_SIZE, 0)) return err;
    if (const INTERNAL_ERROR err = NtxCheckHeader(h, e.ullFileSize)) {
        LOG_ERROR(err, ulConnection, e.szFileName);
        return err;
    }
    NtxCopyHeader(e, h);
    e.sNtxKeyDecimals = std::int16_t(GetU16(h + NTX_HDR_DECIMALS));
    // A free chain that loops or leaves the file would hand out pages in use.
    std::uint32_t ulFree = e.ulFreePage;
    const std::uint64_t ullPages = e.ullFileSize / NTX_PAGE_SIZE;
    for (std::uint64_t n = 0; ulFree != 0; ++n) {
        std::uint8_t p[NTX_PAGE_SIZE];
        if (n >= ullPages || ulFree % NTX_PAGE_SIZE || ulFree < NTX_PAGE_SIZE || ulFree >= e.ullFileSize ||
            ulFree == e.ulRoot) {
            LOG_ERROR(NTX_CORRUPT, ulConnection, e.szFileName);
            return NTX_CORRUPT;
        }
        if (const INTERNAL_ERROR err = IndexReadAt(e, ulConnection, p, NTX_PAGE_SIZE, ulFree)) return err;
        const std::uint32_t s = GetU16(p + 2);
        if (s + 4 > NTX_PAGE_SIZE) {
            LOG_ERROR(NTX_CORRUPT, ulConnection, e.szFileName);
            return NTX_CORRUPT;
        }
        ulFree = GetU32(p + s);
    }
    return 0;
}

INTERNAL_ERROR OpsRefresh(INDEX_ORDER &o)
{
    INDEX_ENTRY &e = *o.pstEntry;
    if (const INTERNAL_ERROR err = IndexRefreshFileSize(e, o.ulConnection)) return err;
    std::uint8_t h[12];
    if (const INTERNAL_ERROR err = IndexReadAt(e, o.ulConnection, h, sizeof h, 0)) return err;
    const std::uint32_t ulRoot = GetU32(h + NTX_HDR_ROOT), ulFree = GetU32(h + NTX_HDR_FREE);
    if (ulRoot % NTX_PAGE_SIZE || ulRoot < NTX_PAGE_SIZE || ulRoot >= e.ullFileSize || ulFree % NTX_PAGE_SIZE ||
        ulFree >= e.ullFileSize)
        return LogCorrupt(o, NTX_CORRUPT);
    e.usChangeCounter = GetU16(h + NTX_HDR_COUNTER);
    e.ulRoot = ulRoot;
    e.ulFreePage = ulFree;
    return 0;
}

std::uint16_t OpsKeyLength(const INDEX_ENTRY &e, std::int16_t) { return e.usKeyLength; }
bool OpsDescending(const INDEX_ENTRY &e, std::int16_t) { return e.sDescending != 0; }
bool OpsUnique(const INDEX_ENTRY &e, std::int16_t) { return e.sUnique != 0; }
std::uint16_t OpsCounter(const INDEX_ENTRY &e, std::int16_t) { return e.usChangeCounter; }

INTERNAL_ERROR OpsGoTop(INDEX_ORDER &o, std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    NtxTree t(o);
    std::uint32_t r = 0;
    const INTERNAL_ERROR e = t.GoTop(&r);
    return Finish(o, t, e, r, pulRec);
}

INTERNAL_ERROR OpsGoBottom(INDEX_ORDER &o, std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    NtxTree t(o);
    std::uint32_t r = 0;
    const INTERNAL_ERROR e = t.GoBottom(&r);
    return Finish(o, t, e, r, pulRec);
}

INTERNAL_ERROR OpsSeek(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLen, std::uint32_t *pulRec,
                       bool *pbExact)
{
    *pulRec = 0;
    *pbExact = false;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    NtxTree t(o);
    std::uint32_t r = 0;
    const std::uint32_t ulLen = usLen > o.pstEntry->usKeyLength ? o.pstEntry->usKeyLength : usLen;
    const INTERNAL_ERROR e = t.Search(pucKey, ulLen, &r, pbExact);
    if (e) *pbExact = false;
    return Finish(o, t, e, r, pulRec);
}

INTERNAL_ERROR OpsSeekLast(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLen, std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    NtxTree t(o);
    std::uint32_t r = 0;
    const INTERNAL_ERROR e = t.SeekLast(pucKey, usLen, &r);
    return Finish(o, t, e, r, pulRec);
}

INTERNAL_ERROR OpsSkip(INDEX_ORDER &o, std::uint32_t ulRecord, std::int32_t lCount, const std::uint8_t *pucKey,
                       std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    const bool bValid = IndexDescentValid(o, ulRecord);
    // The common step, one key inside the leaf the work area's cache holds
    // checked, needs neither the tree nor a new stamp.
    if (bValid && (lCount == 1 || lCount == -1)) {
        INDEX_DESCENT_LEVEL &l = o.pstDescent->astLevel[o.pstDescent->usDepth];
        std::uint32_t r = 0;
        if (StepInCheckedLeaf(IndexCheckedNtxPage(o, l.ulPage), l, lCount > 0, &r)) {
            if (r == 0) {
                NtxTree t(o);
                return Finish(o, t, 0, 0, pulRec);
            }
            *o.pulRecord = r;
            *pulRec = r;
            return 0;
        }
    }
    NtxTree t(o);
    if (!bValid) {
        IndexDescentDrop(o);
        if (!pucKey || ulRecord == 0) return INDEX_KEY_NOT_FOUND;
        bool bFound = false;
        if (const INTERNAL_ERROR e = t.FindKeyRecord(pucKey, ulRecord, &bFound)) return Finish(o, t, e, 0, pulRec);
        if (!bFound) {
            IndexDescentDrop(o);
            return INDEX_KEY_NOT_FOUND;
        }
    }
    std::uint32_t r = ulRecord;
    INTERNAL_ERROR e = 0;
    for (std::int64_t n = lCount > 0 ? lCount : -std::int64_t(lCount); n > 0 && r != 0 && !e; --n)
        e = lCount > 0 ? t.Next(&r) : t.Previous(&r);
    // A descent that stood keeps its stamp (slot, tag and counter cannot
    // change under the read), so a step inside a leaf stamps nothing.
    if (bValid && !e && r != 0) {
        *o.pulRecord = r;
        *pulRec = r;
        return 0;
    }
    return Finish(o, t, e, r, pulRec);
}

INTERNAL_ERROR OpsCurrentKey(INDEX_ORDER &o, std::uint8_t *pucKey)
{
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    if (!IndexDescentValid(o, *o.pulRecord)) return INDEX_KEY_NOT_FOUND;
    NtxTree t(o);
    return t.CurrentKey(pucKey);
}

INTERNAL_ERROR RaiseCounter(INDEX_ORDER &o, NtxTree &t)
{
    ++o.pstEntry->usChangeCounter;
    return t.WriteHeaderFields();
}

INTERNAL_ERROR OpsInsert(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint8_t,
                         std::uint32_t, bool *pbAdded)
{
    *pbAdded = false;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    if (!pucKey) return LogCorrupt(o, ERR_NULL_SEEK);
    NtxTree t(o);
    IndexDescentDrop(o);
    if (o.pstEntry->sUnique) {
        std::uint32_t r = 0;
        bool bExact = false;
        if (const INTERNAL_ERROR e = t.Search(pucKey, o.pstEntry->usKeyLength, &r, &bExact)) return e;
        if (bExact && r != 0) return 0;
    }
    INTERNAL_ERROR e = t.Insert(pucKey, ulRecord);
    IndexDescentDrop(o);
    if (e) {
        (void)RaiseCounter(o, t);   // pages written so far are seen as changed
        return e;
    }
    *pbAdded = true;
    return RaiseCounter(o, t);
}

INTERNAL_ERROR OpsDelete(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint32_t,
                         bool *pbRemoved)
{
    *pbRemoved = false;
    if (const INTERNAL_ERROR e = CheckNtx(o)) return e;
    if (!pucKey) return LogCorrupt(o, ERR_NULL_SEEK);
    NtxTree t(o);
    INTERNAL_ERROR e = t.Delete(pucKey, ulRecord, pbRemoved);
    IndexDescentDrop(o);
    const INTERNAL_ERROR e2 = RaiseCounter(o, t);
    return e ? e : e2;
}

INTERNAL_ERROR OpsWriteHeader(INDEX_ORDER &o, const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    INDEX_ENTRY &e = *o.pstEntry;
    if (ulLength < NTX_PAGE_SIZE) return LogCorrupt(o, ERR_BAD_DATA_POINTER);
    if (const INTERNAL_ERROR err = IndexWriteAt(e, o.ulConnection, pucImage, NTX_PAGE_SIZE, 0)) return err;
    if (e.ullFileSize < NTX_PAGE_SIZE) e.ullFileSize = NTX_PAGE_SIZE;
    // The pages may come after the header: the geometry is taken as written,
    // and the page reads check every address against the file.
    const std::uint16_t kl = GetU16(pucImage + NTX_HDR_KEY_LENGTH);
    const std::uint16_t m = GetU16(pucImage + NTX_HDR_MAX_ITEMS);
    if (kl == 0 || kl > INDEX_MAX_KEY || GetU16(pucImage + NTX_HDR_ITEM_SIZE) != kl + 8 || m < 2 ||
        std::uint32_t(m + 1) * (kl + 10u) > 1022u)
        return LogCorrupt(o, NTX_CORRUPT);
    NtxCopyHeader(e, pucImage);
    IndexDescentDrop(o);
    return 0;
}

INTERNAL_ERROR OpsZap(INDEX_ORDER &o) { return NtxZap(o); }

} // namespace


std::uint16_t NtxMaxItems(std::uint32_t ulKeyLength)
{
    const std::uint32_t s = 1022 / (ulKeyLength + 10);
    if (s < 1) return 0;
    return std::uint16_t(2 * ((s - 1) / 2));
}

void NtxInitPage(std::uint8_t *pucPage, std::uint16_t usMaxItems, std::uint16_t usItemSize)
{
    std::memset(pucPage, 0, NTX_PAGE_SIZE);
    for (std::uint32_t i = 0; i <= usMaxItems; ++i)
        PutU16(pucPage + 2 + 2 * i, std::uint16_t(2 * usMaxItems + 4 + i * usItemSize));
}

INTERNAL_ERROR NtxCheckHeader(const std::uint8_t *h, std::uint64_t ullFileSize)
{
    const std::uint16_t sig = GetU16(h + NTX_HDR_SIGNATURE);
    const std::uint32_t root = GetU32(h + NTX_HDR_ROOT), free = GetU32(h + NTX_HDR_FREE);
    const std::uint32_t item = GetU16(h + NTX_HDR_ITEM_SIZE), kl = GetU16(h + NTX_HDR_KEY_LENGTH);
    const std::uint32_t dec = GetU16(h + NTX_HDR_DECIMALS), m = GetU16(h + NTX_HDR_MAX_ITEMS);
    const std::uint32_t half = GetU16(h + NTX_HDR_HALF_PAGE);
    const std::uint32_t uni = GetU16(h + NTX_HDR_UNIQUE), desc = GetU16(h + NTX_HDR_DESCENDING);
    bool ok = sig == 6 || sig == 7 || sig == 14 || sig == 15;
    ok = ok && ullFileSize % NTX_PAGE_SIZE == 0 && ullFileSize >= 2 * NTX_PAGE_SIZE;
    ok = ok && root >= NTX_PAGE_SIZE && root < ullFileSize && root % NTX_PAGE_SIZE == 0;
    ok = ok && free < ullFileSize && free % NTX_PAGE_SIZE == 0;
    ok = ok && item == kl + 8 && uni <= 1;
    ok = ok && ((sig & 7) != 7 || desc <= 1);
    ok = ok && kl * m <= NTX_PAGE_SIZE && m >= half && kl >= dec;
    // Beyond the format's own checks: the items must fit the page.
    ok = ok && kl >= 1 && m >= 2 && (m + 1) * (kl + 10) <= 1022;
    return ok ? 0 : NTX_CORRUPT;
}

void NtxCopyHeader(INDEX_ENTRY &e, const std::uint8_t *h)
{
    const std::uint16_t sig = GetU16(h + NTX_HDR_SIGNATURE);
    e.usNtxSignature = sig;
    e.usChangeCounter = GetU16(h + NTX_HDR_COUNTER);
    e.ulRoot = GetU32(h + NTX_HDR_ROOT);
    e.ulFreePage = GetU32(h + NTX_HDR_FREE);
    e.usNtxItemSize = GetU16(h + NTX_HDR_ITEM_SIZE);
    e.usKeyLength = GetU16(h + NTX_HDR_KEY_LENGTH);
    e.usNtxMaxItems = GetU16(h + NTX_HDR_MAX_ITEMS);
    e.usNtxHalfPage = GetU16(h + NTX_HDR_HALF_PAGE);
    e.sUnique = std::int16_t(GetU16(h + NTX_HDR_UNIQUE) != 0);
    e.sDescending = std::int16_t((sig & 7) == 7 && GetU16(h + NTX_HDR_DESCENDING) != 0);
    e.ulFlags = (e.sUnique ? INDEX_FLAG_UNIQUE : 0u) | ((sig & 1) ? INDEX_FLAG_FOR : 0u);
    e.ucBinaryKey = 0;
    e.ulPageSize = NTX_PAGE_SIZE;
}

INTERNAL_ERROR NtxZap(INDEX_ORDER &o)
{
    INDEX_ENTRY &e = *o.pstEntry;
    std::uint8_t p[NTX_PAGE_SIZE];
    NtxInitPage(p, e.usNtxMaxItems, e.usNtxItemSize);
    e.ulRoot = NTX_PAGE_SIZE;
    e.ulFreePage = 0;
    ++e.usChangeCounter;
    std::uint8_t b[10];
    PutU16(b, e.usChangeCounter);
    PutU32(b + 2, e.ulRoot);
    PutU32(b + 6, e.ulFreePage);
    if (const INTERNAL_ERROR err = IndexWriteAt(e, o.ulConnection, b, sizeof b, NTX_HDR_COUNTER)) return err;
    if (const INTERNAL_ERROR err = IndexWriteNtxPage(o, p, NTX_PAGE_SIZE)) return err;
    if (!plat::SetEndOfFileAt(e.hFile, 2 * NTX_PAGE_SIZE)) {
        LOG_ERROR(plat::GetLastError(), o.ulConnection, e.szFileName);
        LOG_ERROR(ERR_SET_END_OF_FILE, o.ulConnection, e.szFileName);
        return ERR_SET_END_OF_FILE;
    }
    e.ullFileSize = 2 * NTX_PAGE_SIZE;
    IndexDescentDrop(o);
    IndexDropCache(o.pstCache);
    return 0;
}

const INDEX_KIND_OPS gstNtxKindOps = {
    "NTX",
    NTX_PAGE_SIZE,
    OpsLoad,
    OpsRefresh,
    OpsKeyLength,
    OpsDescending,
    OpsUnique,
    OpsCounter,
    OpsGoTop,
    OpsGoBottom,
    OpsSeek,
    OpsSeekLast,
    OpsSkip,
    OpsCurrentKey,
    OpsInsert,
    OpsDelete,
    OpsWriteHeader,
    NTX_PAGE_SIZE,
    OpsZap,
    nullptr,
};
