/*
 * Searches, walks and changes a tree of fixed-size pages in which an interior entry carries the
 * highest key and record number of its child. A descent starts at the root and notes page, index
 * and count of each level in a CIDX_PATH; inserts and deletes climb that path again to correct the
 * parents. Leaves are also linked sideways, and stepping follows those links. An order has one
 * decoded leaf that each leaf read may replace and each page write drops, so a leaf is copied
 * before it is changed. Searches first use pages the store keeps and read the rest.
 */
#include "index/compact_tree.h"

#include <cstring>

#include "index/compact_format.h"
#include "platform/byteorder.h"
#include "table/charset.h"

// Hands the code back, so that a failure is logged and returned in one expression.
INTERNAL_ERROR CidxLogged(const CIDX_ORDER &o, INTERNAL_ERROR e)
{
    LOG_ERROR(e, 0, o.pszName);
    return e;
}

namespace {

// Interior page, decoded.
struct BRANCH {
    std::uint16_t usAttributes = 0;
    std::uint32_t ulLeft = CIDX_NO_PAGE;
    std::uint32_t ulRight = CIDX_NO_PAGE;
    std::uint32_t ulKeyLength = 0;
    // Keys lie end to end, ulKeyLength bytes each: with 10-byte keys, entry 3 starts at byte 30.
    // Entry i of the three vectors belongs together, so Insert and Erase change all three.
    std::vector<std::uint8_t> vKeys;
    std::vector<std::uint32_t> vRecnos;
    std::vector<std::uint32_t> vChildren;
    std::uint32_t Count() const { return std::uint32_t(vRecnos.size()); }
    const std::uint8_t *Key(std::uint32_t i) const { return vKeys.data() + std::size_t(i) * ulKeyLength; }
    void Set(std::uint32_t i, const std::uint8_t *k, std::uint32_t r, std::uint32_t c)
    {
        std::memcpy(vKeys.data() + std::size_t(i) * ulKeyLength, k, ulKeyLength);
        vRecnos[i] = r;
        vChildren[i] = c;
    }
    // i may equal Count(), which appends. k must not point into this branch's own vKeys, since the
    // insertion may move them.
    void Insert(std::uint32_t i, const std::uint8_t *k, std::uint32_t r, std::uint32_t c)
    {
        vKeys.insert(vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength, k, k + ulKeyLength);
        vRecnos.insert(vRecnos.begin() + i, r);
        vChildren.insert(vChildren.begin() + i, c);
    }
    void Erase(std::uint32_t i)
    {
        auto it = vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength;
        vKeys.erase(it, it + ulKeyLength);
        vRecnos.erase(vRecnos.begin() + i);
        vChildren.erase(vChildren.begin() + i);
    }
    // Takes entries a up to but not including b. Attributes and sibling links keep their defaults;
    // WriteSplit fills them in.
    BRANCH Slice(std::uint32_t a, std::uint32_t b) const
    {
        BRANCH s;
        s.ulKeyLength = ulKeyLength;
        s.vKeys.assign(vKeys.begin() + std::ptrdiff_t(a) * ulKeyLength, vKeys.begin() + std::ptrdiff_t(b) * ulKeyLength);
        s.vRecnos.assign(vRecnos.begin() + a, vRecnos.begin() + b);
        s.vChildren.assign(vChildren.begin() + a, vChildren.begin() + b);
        return s;
    }
};

INTERNAL_ERROR DecodeBranch(const std::uint8_t *p, std::uint32_t ulPageSize, std::uint32_t ulKeyLength, BRANCH *pst)
{
    const std::uint32_t n = plat::GetU16(p + CIDX_OFS_COUNT);
    // Checked before anything is sized or read by the count, so that the loop below stays inside
    // the page.
    if (n > CidxBranchCapacity(ulPageSize, ulKeyLength)) return CIDX_ERR_CORRUPT;
    pst->usAttributes = plat::GetU16(p + CIDX_OFS_ATTR);
    pst->ulLeft = plat::GetU32(p + CIDX_OFS_LEFT);
    pst->ulRight = plat::GetU32(p + CIDX_OFS_RIGHT);
    pst->ulKeyLength = ulKeyLength;
    pst->vKeys.resize(std::size_t(n) * ulKeyLength);
    pst->vRecnos.resize(n);
    pst->vChildren.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // An entry is the key, then record number and child, each four bytes with the high byte
        // first. With 10-byte keys the stride is 18, and entry 2 starts 36 bytes after the header.
        const std::uint8_t *e = p + CIDX_INTERIOR_HEADER + std::size_t(i) * (ulKeyLength + 8);
        std::memcpy(pst->vKeys.data() + std::size_t(i) * ulKeyLength, e, ulKeyLength);
        pst->vRecnos[i] = plat::GetU32BE(e + ulKeyLength);
        pst->vChildren[i] = plat::GetU32BE(e + ulKeyLength + 4);
    }
    return 0;
}

// The page is cleared first, so the space after the last entry is zero. The caller sees to it that
// the count is within the page's capacity.
void EncodeBranch(const BRANCH &st, std::uint32_t ulPageSize, std::uint8_t *p)
{
    std::memset(p, 0, ulPageSize);
    plat::PutU16(p + CIDX_OFS_ATTR, st.usAttributes);
    plat::PutU16(p + CIDX_OFS_COUNT, std::uint16_t(st.Count()));
    plat::PutU32(p + CIDX_OFS_LEFT, st.ulLeft);
    plat::PutU32(p + CIDX_OFS_RIGHT, st.ulRight);
    for (std::uint32_t i = 0; i < st.Count(); ++i)
        CidxPutBranch(p, i, st.ulKeyLength, st.Key(i), st.vRecnos[i], st.vChildren[i]);
}

// The order's key compare with its weights looked up once: a search
// compares many keys, each in place.
class KEY_COMPARE {
public:
    // A null weight table stands for binary order, where keys compare as plain bytes.
    explicit KEY_COMPARE(const CIDX_ORDER &o) : pucWeights_(o.ucBinary ? nullptr : IntrnGetTables(o.ucAnsi != 0).pucWeights) {}
    int operator()(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const
    {
        if (pucWeights_) return IntrnCompareWeights(pucWeights_, a, b, n);
        // memcmp promises only a sign, so the result is folded to -1, 0 or 1.
        const int c = std::memcmp(a, b, n);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

private:
    const std::uint8_t *pucWeights_;
};

// First index whose entry stops a search (see CidxSearch). Binary search
// where the stop rule is monotone over the sorted entries, else a scan.
template <class KeyAt, class RecAt>
std::uint32_t StopIndex(const CIDX_ORDER &o, std::uint32_t n, KeyAt keyAt, RecAt recAt, const std::uint8_t *pucKey,
                        std::uint32_t ulCmp, std::uint32_t ulRecno, bool bUpper)
{
    const KEY_COMPARE cmp(o);
    // A key above pucKey stops the search; an equal one does too, unless bUpper, when its record
    // number is at least ulRecno (0 accepts any). In A/5, B/3, B/7 a search for B stops at index 2
    // with record 4, at 1 with record 0, and at 3, meaning none, with bUpper.
    auto stops = [&](std::uint32_t i) {
        const int c = cmp(keyAt(i), pucKey, ulCmp);
        if (c > 0) return true;
        if (c < 0 || bUpper) return false;
        return ulRecno == 0 || recAt(i) >= ulRecno;
    };
    // When only a prefix is compared, record numbers need not ascend among matching entries. AA/9
    // and AB/2 both match prefix A; for record 5 the first stops and the second does not, so
    // halving could miss the first stop.
    if (ulRecno != 0 && ulCmp < o.ulKeyLength && !bUpper) {
        for (std::uint32_t i = 0; i < n; ++i)
            if (stops(i)) return i;
        return n;
    }
    // Entries before lo do not stop and entries from hi on do. The two meet at the first stop, or
    // at n when there is none.
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (stops(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// A level onto the path; too deep a path is dropped (the caller logs).
INTERNAL_ERROR PushUnlogged(CIDX_PATH *p, std::uint32_t ulPage, std::uint32_t ulIndex, std::uint32_t ulCount)
{
    // sDepth is the index of the last level and -1 for an empty path. Resetting it keeps later
    // steps from using a path that lacks its leaf.
    if (p->sDepth + 1 >= CIDX_MAX_LEVELS) {
        p->sDepth = -1;
        return CIDX_ERR_LEVELS;
    }
    ++p->sDepth;
    p->ast[p->sDepth] = CIDX_PATH_LEVEL{ulPage, std::uint16_t(ulIndex), std::uint16_t(ulCount)};
    return 0;
}

// For code outside the store's section, where logging is allowed.
INTERNAL_ERROR Push(const CIDX_ORDER &o, CIDX_PATH *p, std::uint32_t ulPage, std::uint32_t ulIndex, std::uint32_t ulCount)
{
    if (const INTERNAL_ERROR e = PushUnlogged(p, ulPage, ulIndex, ulCount)) return CidxLogged(o, e);
    return 0;
}

// The decoded leaf is dropped before the write whatever page it came from, so it is gone even if
// the write fails. Only corruption is logged here, because the file store logs its own I/O
// failures.
INTERNAL_ERROR WriteRaw(CIDX_ORDER *o, std::uint32_t ulPos, const std::uint8_t *pucPage)
{
    CidxDropCache(o);
    INTERNAL_ERROR e = o->pStore->WritePage(ulPos, pucPage);
    if (e == CIDX_ERR_CORRUPT) return CidxLogged(*o, e);
    return e;
}

INTERNAL_ERROR WriteLeaf(CIDX_ORDER *o, std::uint32_t ulPos, const CIDX_LEAF &st)
{
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    // The page is encoded with this flag first and without it when that fails. If both fail,
    // nothing is written.
    const bool bNoTrail = !o->bJxk && (o->ulFlags & CIDX_OPT_FOR);
    if (!CidxEncodeLeaf(st, o->pStore->PageSize(), o->ucPad, bNoTrail, v.data()) &&
        !CidxEncodeLeaf(st, o->pStore->PageSize(), o->ucPad, false, v.data()))
        return CidxLogged(*o, CIDX_ERR_RECOMPRESS);
    return WriteRaw(o, ulPos, v.data());
}

INTERNAL_ERROR WriteBranch(CIDX_ORDER *o, std::uint32_t ulPos, const BRANCH &st)
{
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    EncodeBranch(st, o->pStore->PageSize(), v.data());
    return WriteRaw(o, ulPos, v.data());
}

// The same rule as in WriteLeaf, so that sizes are measured under the flag the page is first
// encoded with.
bool NoTrailing(const CIDX_ORDER &o) { return !o.bJxk && (o.ulFlags & CIDX_OPT_FOR); }

// Adds an entry to a decoded leaf, widening the record bits as needed. False
// (leaf unchanged) when the page would overflow.
bool LeafAdd(const CIDX_ORDER &o, CIDX_LEAF *pst, std::uint32_t i, const std::uint8_t *pucKey, std::uint32_t ulRecno,
             std::uint16_t usOcc, bool bIgnoreSize)
{
    const std::uint32_t ulPage = o.pStore->PageSize();
    // The work is done on a copy and moved back at the end, which is what leaves *pst as it was on
    // false.
    CIDX_LEAF t = *pst;
    // An empty leaf has no entries tied to the old layout, so it gets one chosen for this record
    // number at once.
    if (!CidxRecnoFits(t.stLayout, ulRecno) && t.Count() == 0) {
        t.stLayout = CidxFirstInsertLayout(o.ulKeyLength, ulRecno, o.bOccurrences);
        t.vOccurrences.clear();
    }
    // Widens step by step until the number fits. Each step is allowed one more byte per entry
    // beforehand: 60 entries packed in 470 bytes count as 530, too much for a 512-byte page.
    while (!CidxRecnoFits(t.stLayout, ulRecno)) {
        if (!bIgnoreSize && CidxLeafPackedSize(t, o.ucPad, NoTrailing(o)) + t.Count() > ulPage) return false;
        t.stLayout = CidxWidenLayout(t.stLayout);
    }
    t.Insert(i, pucKey, ulRecno, usOcc);
    // With bIgnoreSize the leaf may outgrow a page; InsertStep wants that for a leaf it cuts in
    // two at once.
    if (!bIgnoreSize && CidxLeafPackedSize(t, o.ucPad, NoTrailing(o)) > ulPage) return false;
    *pst = std::move(t);
    return true;
}

// Takes entries a up to but not including b under the same layout, so every record number still
// fits. Equal bounds give an empty leaf, and the sibling links are left to WriteSplit.
CIDX_LEAF LeafSlice(const CIDX_LEAF &st, std::uint32_t a, std::uint32_t b)
{
    CIDX_LEAF s;
    s.ulKeyLength = st.ulKeyLength;
    s.stLayout = st.stLayout;
    s.usAttributes = CIDX_ATTR_LEAF;
    s.vKeys.assign(st.vKeys.begin() + std::ptrdiff_t(a) * st.ulKeyLength,
                   st.vKeys.begin() + std::ptrdiff_t(b) * st.ulKeyLength);
    s.vRecnos.assign(st.vRecnos.begin() + a, st.vRecnos.begin() + b);
    if (st.stLayout.bOccurrence) s.vOccurrences.assign(st.vOccurrences.begin() + a, st.vOccurrences.begin() + b);
    return s;
}

// Takes the head of the free list if there is one, else extends the file. A reused page still has
// its old contents, so the caller must write it in full. The new head is only noted in the order,
// with bFreeHeadChanged set.
INTERNAL_ERROR AllocPage(CIDX_ORDER *o, std::uint32_t *pulPos)
{
    if (o->ulFreeHead != CIDX_NO_PAGE && o->ulFreeHead != 0) {
        std::vector<std::uint8_t> v(o->pStore->PageSize());
        const std::uint32_t ulPos = o->ulFreeHead;
        INTERNAL_ERROR e = CidxReadRaw(o, ulPos, v.data());
        if (e) return e;
        // A free page keeps the position of the next free one in its left-link field.
        const std::uint32_t ulNext = plat::GetU32(v.data() + CIDX_OFS_LEFT);
        // A page that names itself would be handed out again and again.
        if (ulNext == ulPos) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        o->ulFreeHead = ulNext;
        o->bFreeHeadChanged = true;
        *pulPos = ulPos;
        return 0;
    }
    INTERNAL_ERROR e = o->pStore->AppendPage(pulPos);
    if (e == CIDX_ERR_CORRUPT) return CidxLogged(*o, e);
    return e;
}

// Returns a page to the order's free list and links its neighbours past it.
INTERNAL_ERROR FreePage(CIDX_ORDER *o, std::uint32_t ulPos, std::uint32_t ulLeft, std::uint32_t ulRight)
{
    // A zeroed page has no entries and no leaf mark; only the link to the next free page is set.
    std::vector<std::uint8_t> v(o->pStore->PageSize(), 0);
    plat::PutU32(v.data() + CIDX_OFS_LEFT, o->ulFreeHead);
    // Written before the head moves, so a failed write leaves the free list as it was.
    INTERNAL_ERROR e = WriteRaw(o, ulPos, v.data());
    if (e) return e;
    o->ulFreeHead = ulPos;
    o->bFreeHeadChanged = true;
    // With leaves 3, 5 and 8 in a row, freeing 5 gives page 3 the right link 8 and page 8 the left
    // link 3.
    if (ulLeft != CIDX_NO_PAGE) {
        if ((e = CidxReadRaw(o, ulLeft, v.data())) != 0) return e;
        plat::PutU32(v.data() + CIDX_OFS_RIGHT, ulRight);
        if ((e = WriteRaw(o, ulLeft, v.data())) != 0) return e;
    }
    if (ulRight != CIDX_NO_PAGE) {
        if ((e = CidxReadRaw(o, ulRight, v.data())) != 0) return e;
        plat::PutU32(v.data() + CIDX_OFS_LEFT, ulLeft);
        if ((e = WriteRaw(o, ulRight, v.data())) != 0) return e;
    }
    return 0;
}

// Patches the field in the raw page, so leaves and interior pages are treated alike and nothing is
// packed again.
INTERNAL_ERROR SetLeftLink(CIDX_ORDER *o, std::uint32_t ulPos, std::uint32_t ulLeft)
{
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    INTERNAL_ERROR e = CidxReadRaw(o, ulPos, v.data());
    if (e) return e;
    plat::PutU32(v.data() + CIDX_OFS_LEFT, ulLeft);
    return WriteRaw(o, ulPos, v.data());
}

INTERNAL_ERROR ReadBranch(CIDX_ORDER *o, std::uint32_t ulPos, BRANCH *pst)
{
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    INTERNAL_ERROR e = CidxReadRaw(o, ulPos, v.data());
    if (e) return e;
    // The path says this is an interior page. A leaf's bytes read as entries would give
    // meaningless children.
    if (plat::GetU16(v.data()) & CIDX_ATTR_LEAF) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    e = DecodeBranch(v.data(), o->pStore->PageSize(), o->ulKeyLength, pst);
    if (e) return CidxLogged(*o, e);
    return 0;
}

// What a level hands to its parent after a change.
struct UP {
    // None ends the climb. Replace means the child's highest entry changed, Split that the child
    // became two pages, Remove that the child is gone and its entry must go too.
    enum { None, Replace, Split, Remove } op = None;
    std::vector<std::uint8_t> vKey;       // Replace: new highest key; Split: left's highest
    std::uint32_t ulRecno = 0;
    std::uint32_t ulLeftPage = 0;
    std::vector<std::uint8_t> vRightKey;  // Split: right's highest
    std::uint32_t ulRightRecno = 0;
    std::uint32_t ulRightPage = 0;
};

// Entries are sorted, so the last one is the highest. The page must not be empty, or Count() - 1
// would wrap.
void Highest(const CIDX_LEAF &st, std::vector<std::uint8_t> *pv, std::uint32_t *pul)
{
    pv->assign(st.Key(st.Count() - 1), st.Key(st.Count() - 1) + st.ulKeyLength);
    *pul = st.vRecnos[st.Count() - 1];
}
void Highest(const BRANCH &st, std::vector<std::uint8_t> *pv, std::uint32_t *pul)
{
    pv->assign(st.Key(st.Count() - 1), st.Key(st.Count() - 1) + st.ulKeyLength);
    *pul = st.vRecnos[st.Count() - 1];
}

// Writes the two halves of a split page (page ulPos, or a new page taking the
// root's contents) and fills the parent's part. For a root, the root is
// rebuilt as an interior root over the halves and *pUp stays None.
template <class PAGE>
INTERNAL_ERROR WriteSplit(CIDX_ORDER *o, std::uint32_t ulPos, bool bRoot, std::uint32_t ulOldLeft,
                          std::uint32_t ulOldRight, PAGE &stLeft, PAGE &stRight, bool bLeaf, UP *pUp,
                          INTERNAL_ERROR (*pfnWrite)(CIDX_ORDER *, std::uint32_t, const PAGE &))
{
    // A root keeps its position, since the order's root position is not changed here: its left
    // half moves to a new page, and ulPos is rewritten as the parent of both halves.
    std::uint32_t ulLeftPos = ulPos;
    INTERNAL_ERROR e;
    if (bRoot && (e = AllocPage(o, &ulLeftPos)) != 0) return e;
    std::uint32_t ulRightPos;
    // Both positions are known before the split page is overwritten, so a failed allocation leaves
    // its contents in place.
    if ((e = AllocPage(o, &ulRightPos)) != 0) return e;
    stLeft.usAttributes = bLeaf ? CIDX_ATTR_LEAF : 0;
    stRight.usAttributes = stLeft.usAttributes;
    // If page 5 between 3 and 8 splits and the new page is 12, then 5 points right to 12, 12
    // points left to 5 and right to 8, and 8 gets the left link 12. Page 3 still names 5 and needs
    // no write.
    stLeft.ulLeft = bRoot ? CIDX_NO_PAGE : ulOldLeft;
    stLeft.ulRight = ulRightPos;
    stRight.ulLeft = ulLeftPos;
    stRight.ulRight = bRoot ? CIDX_NO_PAGE : ulOldRight;
    if ((e = pfnWrite(o, ulLeftPos, stLeft)) != 0) return e;
    if ((e = pfnWrite(o, ulRightPos, stRight)) != 0) return e;
    if (!bRoot && ulOldRight != CIDX_NO_PAGE && (e = SetLeftLink(o, ulOldRight, ulRightPos)) != 0) return e;
    UP up;
    up.op = UP::Split;
    Highest(stLeft, &up.vKey, &up.ulRecno);
    up.ulLeftPage = ulLeftPos;
    Highest(stRight, &up.vRightKey, &up.ulRightRecno);
    up.ulRightPage = ulRightPos;
    if (!bRoot) {
        *pUp = std::move(up);
        return 0;
    }
    // The root's page is written last. Until then it holds its old contents, and the halves are
    // new pages nothing in the tree refers to.
    BRANCH r;
    r.ulKeyLength = o->ulKeyLength;
    r.usAttributes = CIDX_ATTR_ROOT;
    r.Insert(0, up.vKey.data(), up.ulRecno, ulLeftPos);
    r.Insert(1, up.vRightKey.data(), up.ulRightRecno, ulRightPos);
    pUp->op = UP::None;
    return WriteBranch(o, ulPos, r);
}

// Applies a child's change to the interior levels above it.
INTERNAL_ERROR PropagateUp(CIDX_ORDER *o, const CIDX_PATH &path, std::int32_t lLevel, UP up)
{
    const std::uint32_t ulCap = CidxBranchCapacity(o->pStore->PageSize(), o->ulKeyLength);
    // Climbs from the leaf's parent to level 0. For a tree of one leaf the level starts at -1 and
    // nothing is done.
    for (; lLevel >= 0 && up.op != UP::None; --lLevel) {
        const std::uint32_t ulPos = path.ast[lLevel].ulPage;
        const std::uint32_t i = path.ast[lLevel].usIndex;
        BRANCH b;
        INTERNAL_ERROR e = ReadBranch(o, ulPos, &b);
        if (e) return e;
        // The page is read anew, so the index is checked against the count it has now.
        if (i >= b.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        const bool bRoot = lLevel == 0;
        if (up.op == UP::Replace) {
            // Only the key and record number change; the entry keeps its child.
            b.Set(i, up.vKey.data(), up.ulRecno, b.vChildren[i]);
            if ((e = WriteBranch(o, ulPos, b)) != 0) return e;
            // The parent repeats just this page's highest entry, so a change to any other entry
            // ends the climb.
            if (i + 1 != b.Count()) return 0;
            continue;   // the page's highest key changed: same key upward
        }
        if (up.op == UP::Remove) {
            const std::uint32_t n = b.Count();
            if (n > 1) {
                b.Erase(i);
                if ((e = WriteBranch(o, ulPos, b)) != 0) return e;
                if (i + 1 != n) return 0;
                // Losing the last entry lowers the page's highest key, so the parent now needs a
                // Replace. From 10, 20, 30, removing 30 hands up 20, while removing 10 ends here.
                up.op = UP::Replace;
                Highest(b, &up.vKey, &up.ulRecno);
                continue;
            }
            // The root's only child is gone, so the order is empty and the same page becomes an
            // empty leaf.
            if (bRoot) return CidxWriteEmptyRoot(o, ulPos);
            if ((e = FreePage(o, ulPos, b.ulLeft, b.ulRight)) != 0) return e;
            continue;   // remove the parent's entry in turn
        }
        // Split below: entry i names the left half, a new entry after it the right.
        std::vector<std::uint8_t> vOldHigh;
        std::uint32_t ulOldHighRec;
        Highest(b, &vOldHigh, &ulOldHighRec);
        // An entry with highest key 30 over page 5, split after 18 with new page 12, becomes 18
        // over 5 followed by 30 over 12.
        b.Set(i, up.vKey.data(), up.ulRecno, up.ulLeftPage);
        b.Insert(i + 1, up.vRightKey.data(), up.ulRightRecno, up.ulRightPage);
        if (b.Count() <= ulCap) {
            if ((e = WriteBranch(o, ulPos, b)) != 0) return e;
            std::vector<std::uint8_t> vHigh;
            std::uint32_t ulHighRec;
            Highest(b, &vHigh, &ulHighRec);
            // Most splits only divide the range, and the level above still has the right key. An
            // entry added past the old highest raises it, and the parent must hear of that.
            if (bRoot || (vHigh == vOldHigh && ulHighRec == ulOldHighRec)) return 0;
            up = UP{};
            up.op = UP::Replace;
            up.vKey = vHigh;
            up.ulRecno = ulHighRec;
            continue;
        }
        // The branch is one entry over capacity, in memory only. The left half takes the odd one:
        // 21 entries become 11 and 10.
        const std::uint32_t n = b.Count();
        const std::uint32_t m = n - n / 2;
        BRANCH l = b.Slice(0, m), r = b.Slice(m, n);
        UP next;
        e = WriteSplit<BRANCH>(o, ulPos, bRoot, b.ulLeft, b.ulRight, l, r, false, &next, WriteBranch);
        if (e) return e;
        // For a root, next is still None, which ends the loop.
        up = std::move(next);
    }
    return 0;
}

// Finds the place, turns away duplicates, tries to fit the entry and otherwise splits the leaf and
// climbs. If no split can take the entry, it writes a plain split, sets *pbRetry and leaves the
// insert to another call, which searches again in the changed tree.
INTERNAL_ERROR InsertStep(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOcc,
                          bool *pbAdded, bool *pbRetry)
{
    *pbRetry = false;
    CIDX_PATH path;
    std::uint32_t ulFound = 0;
    bool bExact = false;
    INTERNAL_ERROR e = CidxSearch(o, pucKey, o->ulKeyLength, ulRecno, false, &path, &ulFound, &bExact);
    if (e) return e;
    bool bAppend = false;
    // No entry stopped the search in a root that has entries, so the new one belongs after every
    // stored entry. The path is rebuilt to the last entry of the rightmost leaf.
    if (ulFound == 0 && path.sDepth == 0 && path.ast[0].usCount > 0) {
        if ((e = CidxGoBottom(o, &path, &ulFound)) != 0) return e;
        bAppend = true;
        bExact = false;
    }
    if (path.sDepth < 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    const CIDX_PATH_LEVEL lvl = path.Leaf();
    const CIDX_LEAF *pCached;
    if ((e = CidxReadLeaf(o, lvl.ulPage, &pCached)) != 0) return e;
    // A copy, because pCached points at the order's one decoded leaf, which reading the left
    // neighbour or writing a page takes away.
    CIDX_LEAF leaf = *pCached;
    // The search gives the first entry not below the new one, which goes in front of it.
    // CidxGoBottom gives the last entry, so an append goes one further.
    const std::uint32_t i = lvl.usIndex + (bAppend ? 1u : 0u);
    if (i > leaf.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    const std::uint32_t kl = o->ulKeyLength;

    if ((o->ulFlags & CIDX_OPT_UNIQUE) && !o->bJxk) {
        // An equal key under another record number may lie on either side: for B with record 4, a
        // stored B/7 is at i and a stored B/2 at i - 1. At index 0 the one before is the last key
        // of the left leaf.
        bool bDup = i < leaf.Count() && std::memcmp(leaf.Key(i), pucKey, kl) == 0;
        if (!bDup && i > 0) bDup = std::memcmp(leaf.Key(i - 1), pucKey, kl) == 0;
        if (!bDup && i == 0 && leaf.ulLeft != CIDX_NO_PAGE) {
            const CIDX_LEAF *pLeft;
            if ((e = CidxReadLeaf(o, leaf.ulLeft, &pLeft)) != 0) return e;
            bDup = pLeft->Count() > 0 && std::memcmp(pLeft->Key(pLeft->Count() - 1), pucKey, kl) == 0;
        }
        // A duplicate is not an error: the result is 0 with *pbAdded false, and no page is
        // written.
        if (bDup) {
            *pbAdded = false;
            return 0;
        }
    }
    if ((o->ulFlags & CIDX_OPT_CUSTOM) && bExact) {
        *pbAdded = false;
        return CidxLogged(*o, CIDX_ERR_CUSTOM_KEY);
    }

    const bool bRoot = path.sDepth == 0;
    // Tried on a second copy, so that the leaf as read is still there to split.
    CIDX_LEAF added = leaf;
    if (LeafAdd(*o, &added, i, pucKey, ulRecno, usOcc, false)) {
        if (bRoot) added.usAttributes = CIDX_ATTR_LEAF | CIDX_ATTR_ROOT;
        if ((e = WriteLeaf(o, lvl.ulPage, added)) != 0) return e;
        *pbAdded = true;
        // A root leaf has no parent, and a parent changes only when the new entry is now the
        // leaf's last.
        if (bRoot || i + 1 != added.Count()) return 0;
        UP up;
        up.op = UP::Replace;
        Highest(added, &up.vKey, &up.ulRecno);
        return PropagateUp(o, path, path.sDepth - 1, std::move(up));
    }

    // Full: split.
    const std::uint32_t n = leaf.Count();
    const std::uint32_t ulPage = o->pStore->PageSize();
    // Three ways are tried in turn: a fresh page after a full one, a cut in the middle with the
    // entry added to one half, and a cut of the enlarged leaf wherever both parts fit.
    CIDX_LEAF l, r;
    bool bPlaced = false;
    // The full leaf stays whole and the entry starts a new one, so keys arriving in ascending
    // order leave full pages behind instead of half-empty ones.
    if (bAppend) {
        l = leaf;
        r = LeafSlice(leaf, 0, 0);
        bPlaced = LeafAdd(*o, &r, 0, pucKey, ulRecno, usOcc, false);
    }
    if (!bPlaced && n >= 2) {
        // With 7 entries, k is 4: the left half gets entries 0 to 3 and the right 4 to 6. A new
        // entry at index 4 becomes the first of the right half.
        const std::uint32_t k = (n + 1) / 2;
        l = LeafSlice(leaf, 0, k);
        r = LeafSlice(leaf, k, n);
        bPlaced = i < k ? LeafAdd(*o, &l, i, pucKey, ulRecno, usOcc, false)
                        : LeafAdd(*o, &r, i - k, pucKey, ulRecno, usOcc, false);
    }
    if (!bPlaced) {
        // Split the page with the new entry so that both halves fit, nearest
        // the middle first. A page of one entry splits into one entry each.
        CIDX_LEAF all = leaf;
        // The result can be ignored, since without the size check LeafAdd does not refuse.
        LeafAdd(*o, &all, i, pucKey, ulRecno, usOcc, true);
        const std::uint32_t c = all.Count();
        for (std::uint32_t d = 0; d < c && !bPlaced; ++d) {
            for (int s = 0; s < 2 && !bPlaced; ++s) {
                // For 8 entries the cuts tried are 4, 5, 3, 6, 2, 7, 1. Cuts that would leave one
                // side empty are skipped, and so is the second try at distance 0.
                const std::int64_t k = std::int64_t(c / 2) + (s ? -std::int64_t(d) : std::int64_t(d));
                if (k < 1 || k >= std::int64_t(c) || (s && d == 0)) continue;
                CIDX_LEAF a = LeafSlice(all, 0, std::uint32_t(k)), b = LeafSlice(all, std::uint32_t(k), c);
                // Measured as packed bytes, because a cut in the middle by count need not be the
                // middle by size.
                if (CidxLeafPackedSize(a, o->ucPad, NoTrailing(*o)) <= ulPage &&
                    CidxLeafPackedSize(b, o->ucPad, NoTrailing(*o)) <= ulPage) {
                    l = std::move(a);
                    r = std::move(b);
                    bPlaced = true;
                }
            }
        }
    }
    if (!bPlaced) {
        // A leaf of fewer than two entries cannot be divided, so another pass would do no better.
        if (n < 2) return CidxLogged(*o, CIDX_ERR_SPLIT);
        // Make room now and insert on the next pass.
        const std::uint32_t k = (n + 1) / 2;
        l = LeafSlice(leaf, 0, k);
        r = LeafSlice(leaf, k, n);
        *pbRetry = true;
    } else {
        *pbAdded = true;
    }
    UP up;
    e = WriteSplit<CIDX_LEAF>(o, lvl.ulPage, bRoot, leaf.ulLeft, leaf.ulRight, l, r, true, &up, WriteLeaf);
    if (e) return e;
    // For a root leaf, up is None and the level -1, so this call changes nothing.
    return PropagateUp(o, path, path.sDepth - 1, std::move(up));
}

} // namespace

// Only the page number is cleared. The decoded leaf's buffers stay and serve the next decode.
void CidxDropCache(CIDX_ORDER *pstOrder) { pstOrder->LeafCache().ulPage = CIDX_NO_PAGE; }

int CidxCompare(const CIDX_ORDER &o, const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n)
{
    return KEY_COMPARE(o)(a, b, n);
}

// Does not touch the order's decoded leaf. Corruption is logged here; I/O failures are passed on,
// as in WriteRaw.
INTERNAL_ERROR CidxReadRaw(CIDX_ORDER *o, std::uint32_t ulPos, std::uint8_t *pucPage)
{
    INTERNAL_ERROR e = o->pStore->ReadPage(ulPos, pucPage);
    if (e == CIDX_ERR_CORRUPT) return CidxLogged(*o, e);
    return e;
}

namespace {

// A page read's buffer: on the stack up to the largest page of the formats
// (seeks and steps come once per record and allocate nothing), else on the
// heap. Filled by the read before anything looks at it.
class READ_BUFFER {
public:
    explicit READ_BUFFER(std::uint32_t ulSize)
    {
        if (ulSize > sizeof auc_) v_.resize(ulSize);
        p_ = ulSize > sizeof auc_ ? v_.data() : auc_;
    }
    // p_ may point into the object's own array, and a copied pointer would still name the
    // source's.
    READ_BUFFER(const READ_BUFFER &) = delete;
    READ_BUFFER &operator=(const READ_BUFFER &) = delete;
    std::uint8_t *data() { return p_; }

private:
    alignas(8) std::uint8_t auc_[JXK_MAX_PAGE];
    std::vector<std::uint8_t> v_;
    std::uint8_t *p_;
};

// Decodes a leaf page read under ullStamp (the store's leaf stamp) into the
// order's decoded copy, and offers the copy to the store's shared leaves.
INTERNAL_ERROR CacheLeaf(CIDX_ORDER *o, std::uint32_t ulPos, const std::uint8_t *pucPage, std::uint64_t ullStamp)
{
    CIDX_LEAF_CACHE &c = o->LeafCache();
    // Decoding writes straight into the cached leaf, so until that succeeds the cache must match
    // no page.
    c.ulPage = CIDX_NO_PAGE;
    if (!(plat::GetU16(pucPage) & CIDX_ATTR_LEAF)) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    INTERNAL_ERROR e = CidxDecodeLeaf(pucPage, o->pStore->PageSize(), o->ulKeyLength, o->ucPad, &c.stLeaf);
    if (e) return CidxLogged(*o, e);
    c.ulPage = ulPos;
    // The stamp dates from before the page was read, so the store can tell whether a write came in
    // between.
    if (ullStamp) o->pStore->KeepLeaf(ulPos, ullStamp, o->ullLeafGeneration, o->ucPad, c.stLeaf);
    return 0;
}

// The store's shared decoded copy of the leaf at ulPos into the order's
// decoded copy; false when the store has none.
bool SharedLeaf(CIDX_ORDER *o, std::uint32_t ulPos)
{
    // Generation 0 means the order takes no part in the sharing; CidxSearch and LeafStamp test the
    // same value.
    if (!o->ullLeafGeneration) return false;
    CIDX_LEAF_CACHE &c = o->LeafCache();
    // A copy that runs out of memory may leave the leaf half filled, so the page number is set
    // only on success.
    c.ulPage = CIDX_NO_PAGE;
    if (!o->pStore->FindLeaf(ulPos, o->ullLeafGeneration, o->ulKeyLength, o->ucPad, &c.stLeaf)) return false;
    c.ulPage = ulPos;
    return true;
}

std::uint64_t LeafStamp(CIDX_ORDER *o) { return o->ullLeafGeneration ? o->pStore->LeafStamp() : 0; }

// A search's descent over the pages the store keeps (a leaf decoded, an
// interior page as read), each searched in the store's copy itself, all
// under one hold of the store (CIDX_STORE::VisitKeptDescent). The levels go
// onto the path as the reading descent below pushes them; what the reading
// descent would log is kept in e and logged once the hold is given back.
// Anything unusual in an interior page (a leaf, a count out of range) and
// the order's own decoded leaf are left to the reading descent, which
// checks them as any other page.
struct KEPT_DESCENT {
    const CIDX_ORDER *o;
    const std::uint8_t *pucKey;
    std::uint32_t ulCmp, ulRecno;
    bool bSeekLast;
    // The caller's own path: levels pushed here stay on it when the reading descent takes over.
    CIDX_PATH *p;
    std::uint32_t ulOwnLeaf;          // the order's own decoded leaf's page
    INTERNAL_ERROR e = 0;
    std::uint32_t ulFound = 0;
    bool bExact = false;
};

// Ends a kept descent with a failure to log.
bool KeptFailed(KEPT_DESCENT &k, INTERNAL_ERROR e, std::uint32_t *pulNext)
{
    // True with no next page ends the store's loop. CidxSearch looks at e before it looks at the
    // position.
    k.e = e;
    *pulNext = CIDX_NO_PAGE;
    return true;
}

// Runs under the store's section and must come to the same path, record and exactness as the leaf
// part of CidxSearch, or results would depend on what happens to be kept.
bool KeptLeafStop(KEPT_DESCENT &k, std::uint32_t ulPos, const CIDX_LEAF &l, std::uint32_t *pulNext)
{
    // A last-key search steps back across leaves: the reading descent's.
    if (k.bSeekLast) return false;
    const std::uint32_t n = l.Count();
    // Every line of the keys at once (see the NTX search): the binary
    // search's misses overlap instead of following each other.
    const std::size_t nBytes = std::size_t(n) * l.ulKeyLength;
    for (std::size_t at = 0; at < nBytes; at += 64) __builtin_prefetch(l.vKeys.data() + at);
    for (std::size_t at = 0; at < std::size_t(n) * 4; at += 64)
        __builtin_prefetch(reinterpret_cast<const std::uint8_t *>(l.vRecnos.data()) + at);
    const std::uint32_t i = StopIndex(
        *k.o, n, [&](std::uint32_t j) { return l.Key(j); }, [&](std::uint32_t j) { return l.vRecnos[j]; }, k.pucKey,
        k.ulCmp, k.ulRecno, false);
    *pulNext = CIDX_NO_PAGE;
    // Only a leaf that is itself the root may be empty.
    if (n == 0 && k.p->sDepth != -1) return KeptFailed(k, CIDX_ERR_EMPTY_PAGE, pulNext);
    // In a root leaf this says the key is above all others, noted as index n. Below a parent it
    // contradicts the parent's entry, which promised an entry this high, so the tree is damaged.
    if (i == n) {
        if (k.p->sDepth == -1) k.e = PushUnlogged(k.p, ulPos, n, n);
        else k.e = CIDX_ERR_CORRUPT;
        return true;
    }
    if ((k.e = PushUnlogged(k.p, ulPos, i, n)) != 0) return true;
    k.ulFound = l.vRecnos[i];
    // The callback runs while the store's section is held here, so it too must return soon.
    if (k.o->pfnRecordFound) k.o->pfnRecordFound(k.o->pvRecordFound, k.ulFound);
    k.bExact = KEY_COMPARE(*k.o)(l.Key(i), k.pucKey, k.ulCmp) == 0;
    return true;
}

bool KeptBranchStop(KEPT_DESCENT &k, std::uint32_t ulPos, const std::uint8_t *pucPage, std::uint32_t *pulNext)
{
    const CIDX_ORDER &o = *k.o;
    if (plat::GetU16(pucPage) & CIDX_ATTR_LEAF) return false;
    const std::uint32_t n = plat::GetU16(pucPage + CIDX_OFS_COUNT);
    const std::uint32_t kl = o.ulKeyLength, ulPage = o.pStore->PageSize();
    if (n == 0 || n > CidxBranchCapacity(ulPage, kl)) return false;
    // The count is checked: the entries are addressed directly, and every
    // line they lie on is asked for at once, so that the binary search's
    // misses overlap instead of following each other.
    const std::uint8_t *pucEntries = pucPage + CIDX_INTERIOR_HEADER;
    // Keys of 10 bytes give a stride of 18; 25 entries take 450 bytes and 8 requests.
    const std::size_t nStride = std::size_t(kl) + 8, nBytes = std::size_t(n) * nStride;
    for (std::size_t at = 0; at < nBytes; at += 64) __builtin_prefetch(pucEntries + at);
    std::uint32_t i = StopIndex(
        o, n, [&](std::uint32_t j) { return pucEntries + j * nStride; },
        [&](std::uint32_t j) { return plat::GetU32BE(pucEntries + j * nStride + kl); }, k.pucKey, k.ulCmp, k.ulRecno,
        k.bSeekLast);
    *pulNext = CIDX_NO_PAGE;
    if (i == n) {
        if (k.bSeekLast) {
            // No key is above the one sought, so the last one not above it lies under the last
            // child.
            i = n - 1;
        } else {
            k.e = k.p->sDepth == -1 ? PushUnlogged(k.p, ulPos, n, n) : CIDX_ERR_CORRUPT;
            return true;
        }
    }
    // On failure *pulNext is already CIDX_NO_PAGE, so returning true ends the descent with the
    // code in e.
    if ((k.e = PushUnlogged(k.p, ulPos, i, n)) != 0) return true;
    const std::uint32_t ulChild = CidxBranchChild(pucPage, i, kl, ulPage);
    // Position 0 is refused as a child, as in the reading descents.
    if (ulChild == 0) return KeptFailed(k, CIDX_ERR_CORRUPT, pulNext);
    *pulNext = ulChild;
    return true;
}

bool KeptDescentStep(std::uint32_t ulPos, const std::uint8_t *pucPage, const CIDX_LEAF *pstLeaf, void *pv,
                     std::uint32_t *pulNext)
{
    KEPT_DESCENT &k = *static_cast<KEPT_DESCENT *>(pv);
    // The position goes back to CidxSearch, whose ReadNode then uses the order's decoded leaf
    // without reading a page.
    if (ulPos == k.ulOwnLeaf) return false;
    return pstLeaf ? KeptLeafStop(k, ulPos, *pstLeaf, pulNext) : KeptBranchStop(k, ulPos, pucPage, pulNext);
}

} // namespace

// Looks in the order's decoded leaf, then among the store's shared ones, then reads the page.
// *ppst points into the order's single decoded leaf, so it serves only until another leaf is read
// or a page is written through this order.
INTERNAL_ERROR CidxReadLeaf(CIDX_ORDER *o, std::uint32_t ulPos, const CIDX_LEAF **ppst)
{
    // CIDX_NO_PAGE also marks an empty cache, so a request for it must not count as a hit.
    if ((o->LeafCache().ulPage != ulPos || ulPos == CIDX_NO_PAGE) && !SharedLeaf(o, ulPos)) {
        const std::uint64_t ullStamp = LeafStamp(o);
        READ_BUFFER v(o->pStore->PageSize());
        INTERNAL_ERROR e = CidxReadRaw(o, ulPos, v.data());
        if (e) return e;
        if ((e = CacheLeaf(o, ulPos, v.data(), ullStamp)) != 0) return e;
    }
    *ppst = &o->LeafCache().stLeaf;
    return 0;
}

// Rewrites the page in place, so the root's position stays the same. The root mark is what lets
// Descend accept a leaf without entries.
INTERNAL_ERROR CidxWriteEmptyRoot(CIDX_ORDER *o, std::uint32_t ulPos)
{
    CIDX_LEAF st;
    st.ulKeyLength = o->ulKeyLength;
    st.usAttributes = CIDX_ATTR_LEAF | CIDX_ATTR_ROOT;
    return WriteLeaf(o, ulPos, st);
}

namespace {

// Reads a page of a descent: a leaf goes to the decoded copy (*pbLeaf), an
// interior page stays in the buffer with its count checked (*pulCount).
INTERNAL_ERROR ReadNode(CIDX_ORDER *o, std::uint32_t ulPos, std::uint8_t *pucBuf, bool *pbLeaf, std::uint32_t *pulCount)
{
    *pbLeaf = ulPos == o->LeafCache().ulPage || SharedLeaf(o, ulPos);
    // Neither the buffer nor *pulCount is filled in this case. Callers go on to CidxReadLeaf,
    // which finds the decoded copy just matched.
    if (*pbLeaf) return 0;
    const std::uint64_t ullStamp = LeafStamp(o);
    INTERNAL_ERROR e = CidxReadRaw(o, ulPos, pucBuf);
    if (e) return e;
    *pbLeaf = (plat::GetU16(pucBuf) & CIDX_ATTR_LEAF) != 0;
    if (*pbLeaf) return CacheLeaf(o, ulPos, pucBuf, ullStamp);
    *pulCount = plat::GetU16(pucBuf + CIDX_OFS_COUNT);
    // Callers take n - 1 as the last index, which would wrap for an empty page.
    if (*pulCount == 0) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
    if (*pulCount > CidxBranchCapacity(o->pStore->PageSize(), o->ulKeyLength)) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    return 0;
}

// Follows the first or the last child down to a leaf and takes the entry at that end. An order
// without keys returns 0 with record number 0 and an empty path.
INTERNAL_ERROR Descend(CIDX_ORDER *o, bool bRight, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    p->sDepth = -1;
    std::uint32_t ulPos = o->ulRoot;
    READ_BUFFER v(o->pStore->PageSize());
    for (;;) {
        bool bLeaf;
        std::uint32_t n = 0;
        INTERNAL_ERROR e = ReadNode(o, ulPos, v.data(), &bLeaf, &n);
        if (e) return e;
        if (!bLeaf) {
            const std::uint32_t i = bRight ? n - 1 : 0;
            // The path's depth limit also ends a descent whose pages point back at each other.
            if ((e = Push(*o, p, ulPos, i, n)) != 0) return e;
            ulPos = CidxBranchChild(v.data(), i, o->ulKeyLength, o->pStore->PageSize());
            if (ulPos == 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
            continue;
        }
        const CIDX_LEAF *pLeaf;
        if ((e = CidxReadLeaf(o, ulPos, &pLeaf)) != 0) return e;
        n = pLeaf->Count();
        if (n == 0) {
            // An empty leaf is valid only as the root; anywhere else its parent's entry should
            // have been removed with its last key.
            if (p->sDepth == -1 && (pLeaf->usAttributes & CIDX_ATTR_ROOT)) return 0;
            p->sDepth = -1;
            return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        }
        const std::uint32_t i = bRight ? n - 1 : 0;
        if ((e = Push(*o, p, ulPos, i, n)) != 0) return e;
        *pulRecno = pLeaf->vRecnos[i];
        return 0;
    }
}

} // namespace

INTERNAL_ERROR CidxGoTop(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno) { return Descend(o, false, p, pulRecno); }
INTERNAL_ERROR CidxGoBottom(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno) { return Descend(o, true, p, pulRecno); }

// Finds the first entry that satisfies the stop rule of StopIndex or, with bSeekLast, the last one
// not above the key. A return of 0 with *pulRecno 0 means there is none. If the key is above all
// others, the path then holds the root alone with an index equal to its count.
INTERNAL_ERROR CidxSearch(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, std::uint32_t ulRecno,
                          bool bSeekLast, CIDX_PATH *p, std::uint32_t *pulRecno, bool *pbExact)
{
    *pulRecno = 0;
    *pbExact = false;
    p->sDepth = -1;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    // A longer compare would run past the stored key into the next one.
    if (ulCmp > o->ulKeyLength) ulCmp = o->ulKeyLength;
    const std::uint32_t kl = o->ulKeyLength, ulPage = o->pStore->PageSize();
    std::uint32_t ulPos = o->ulRoot;
    READ_BUFFER v(ulPage);
    for (;;) {
        // Pages the store keeps answer in place, as the reading descent
        // below would from copies of them.
        if (o->ullLeafGeneration && o->LeafCache().ulPage != ulPos) {
            KEPT_DESCENT stKept{o, pucKey, ulCmp, ulRecno, bSeekLast, p, o->LeafCache().ulPage};
            // Comes back with the first page that has to be read. The levels above it are on the
            // path already.
            ulPos = o->pStore->VisitKeptDescent(ulPos, o->ullLeafGeneration, kl, o->ucPad, KeptDescentStep, &stKept);
            if (stKept.e) return CidxLogged(*o, stKept.e);
            if (ulPos == CIDX_NO_PAGE) {
                *pulRecno = stKept.ulFound;
                *pbExact = stKept.bExact;
                return 0;
            }
        }
        bool bLeaf;
        std::uint32_t n = 0;
        INTERNAL_ERROR e = ReadNode(o, ulPos, v.data(), &bLeaf, &n);
        if (e) return e;
        if (!bLeaf) {
            const std::uint8_t *pucPage = v.data();
            std::uint32_t i = StopIndex(
                *o, n, [&](std::uint32_t j) { return CidxBranchKey(pucPage, j, kl, ulPage); },
                [&](std::uint32_t j) { return CidxBranchRecno(pucPage, j, kl, ulPage); }, pucKey, ulCmp, ulRecno,
                bSeekLast);
            // Entries hold their child's highest key, so no stop in the root means that nothing in
            // the tree reaches the key. A last-key search goes on under the last child instead.
            if (i == n) {
                if (bSeekLast) i = n - 1;
                else if (p->sDepth == -1) return Push(*o, p, ulPos, n, n);
                else return CidxLogged(*o, CIDX_ERR_CORRUPT);
            }
            // With entries 20 over page 5 and 40 over page 8, key 20 goes to page 5 and key 30 to
            // page 8. With bSeekLast key 20 goes to page 8, where the first key above it lies, and
            // the leaf step below goes back from there.
            if ((e = Push(*o, p, ulPos, i, n)) != 0) return e;
            ulPos = CidxBranchChild(pucPage, i, kl, ulPage);
            if (ulPos == 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
            if (o->ullLeafGeneration) o->pStore->PrefetchLeaf(ulPos);
            continue;
        }
        const CIDX_LEAF *pLeaf;
        if ((e = CidxReadLeaf(o, ulPos, &pLeaf)) != 0) return e;
        n = pLeaf->Count();
        if (n == 0 && p->sDepth != -1) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        std::uint32_t i = StopIndex(
            *o, n, [&](std::uint32_t j) { return pLeaf->Key(j); }, [&](std::uint32_t j) { return pLeaf->vRecnos[j]; },
            pucKey, ulCmp, ulRecno, bSeekLast);
        // Here i is the first key above the one sought, and the answer is the entry before it: in
        // 10, 20, 20, 30 a search for 20 gives i = 3 and the answer 2. At i = 0, CidxPrevKey
        // crosses to the left leaf.
        if (bSeekLast) {
            if ((e = Push(*o, p, ulPos, i < n ? i : (n ? n - 1 : 0), n)) != 0) return e;
            // No key in this leaf is above the one sought, so its last entry is the answer and no
            // step back is taken.
            if (i == n && n > 0) {
                p->ast[p->sDepth].usIndex = std::uint16_t(n - 1);
            } else {
                if ((e = CidxPrevKey(o, p, pulRecno)) != 0) return e;
                // Every stored key is above the one sought, or the order is empty. The path stays
                // where the search stopped.
                if (*pulRecno == 0) return 0;
            }
            // The step back may have moved to the left neighbour, so the leaf is taken from the
            // path again.
            if ((e = CidxReadLeaf(o, p->Leaf().ulPage, &pLeaf)) != 0) return e;
            const std::uint32_t j = p->Leaf().usIndex;
            if (j >= pLeaf->Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
            *pulRecno = pLeaf->vRecnos[j];
            *pbExact = CidxCompare(*o, pLeaf->Key(j), pucKey, ulCmp) == 0;
            return 0;
        }
        if (i == n) {
            if (p->sDepth == -1) return Push(*o, p, ulPos, n, n);
            return CidxLogged(*o, CIDX_ERR_CORRUPT);
        }
        if ((e = Push(*o, p, ulPos, i, n)) != 0) return e;
        *pulRecno = pLeaf->vRecnos[i];
        // Called for the entry found by a first-match search; the last-key branch above returns
        // without it. *pbExact then speaks of the key alone, so a caller that needs one record
        // compares *pulRecno as well.
        if (o->pfnRecordFound) o->pfnRecordFound(o->pvRecordFound, *pulRecno);
        *pbExact = CidxCompare(*o, pLeaf->Key(i), pucKey, ulCmp) == 0;
        return 0;
    }
}

// Record number 0 accepts the first of several equal keys. A descending order is read from the
// high end, so its first match is the last equal key in stored order, unless bNoDescending asks
// for stored order.
INTERNAL_ERROR CidxSeek(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, bool bNoDescending,
                        CIDX_PATH *p, std::uint32_t *pulRecno, bool *pbExact)
{
    if (ulCmp > o->ulKeyLength) ulCmp = o->ulKeyLength;
    return CidxSearch(o, pucKey, ulCmp, 0, o->ucDescending && !bNoDescending, p, pulRecno, pbExact);
}

INTERNAL_ERROR CidxSeekLast(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, CIDX_PATH *p,
                            std::uint32_t *pulRecno)
{
    if (ulCmp > o->ulKeyLength) ulCmp = o->ulKeyLength;
    bool bExact;
    INTERNAL_ERROR e;
    // With keys 10, 20, 30 and 25 sought, an ascending order ends on 20 and a descending one on
    // 30.
    if (!o->ucDescending) {
        // The last key not above the key: one step back from the first above it.
        if ((e = CidxSearch(o, pucKey, ulCmp, 0, true, p, pulRecno, &bExact)) != 0) return e;
        return 0;
    }
    // Read from the highest key down, the last key not beyond the key is
    // the lowest stored key not below it, whether it matches or not: a step
    // back from there would leave the range.
    if ((e = CidxSearch(o, pucKey, ulCmp, 0, false, p, pulRecno, &bExact)) != 0) return e;
    // No stored key is as high as the one sought. The search left the root on the path with an
    // index past its entries; emptying the path makes a later step return no record.
    if (*pulRecno == 0) p->sDepth = -1;
    return 0;
}

// Only the leaf level moves; the levels above still describe the original descent, so after
// crossing to another leaf the path no longer fits PropagateUp. At the end of the order the path
// stays put and *pulRecno is 0.
INTERNAL_ERROR CidxNextKey(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    if (p->sDepth < 0) return 0;
    CIDX_PATH_LEVEL &lvl = p->ast[p->sDepth];
    const CIDX_LEAF *pLeaf;
    INTERNAL_ERROR e = CidxReadLeaf(o, lvl.ulPage, &pLeaf);
    if (e) return e;
    if (std::uint32_t(lvl.usIndex) + 1 < pLeaf->Count()) {
        ++lvl.usIndex;
        lvl.usCount = std::uint16_t(pLeaf->Count());
        *pulRecno = pLeaf->vRecnos[lvl.usIndex];
        return 0;
    }
    // Taken out now, because reading the neighbour replaces the leaf pLeaf points at.
    const std::uint32_t ulRight = pLeaf->ulRight;
    if (ulRight == CIDX_NO_PAGE) return 0;
    if ((e = CidxReadLeaf(o, ulRight, &pLeaf)) != 0) return e;
    // The neighbour must point back to this leaf. One-sided links mean a damaged chain, and
    // following it could skip or repeat keys.
    if (pLeaf->ulLeft != lvl.ulPage) return CidxLogged(*o, CIDX_ERR_LINKS);
    if (pLeaf->Count() == 0) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
    lvl = CIDX_PATH_LEVEL{ulRight, 0, std::uint16_t(pLeaf->Count())};
    *pulRecno = pLeaf->vRecnos[0];
    return 0;
}

INTERNAL_ERROR CidxPrevKey(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    if (p->sDepth < 0) return 0;
    CIDX_PATH_LEVEL &lvl = p->ast[p->sDepth];
    const CIDX_LEAF *pLeaf;
    INTERNAL_ERROR e = CidxReadLeaf(o, lvl.ulPage, &pLeaf);
    if (e) return e;
    // An index equal to the count is accepted: it is the place after the last entry, and the step
    // goes to that entry, from 5 to 4 in a leaf of five.
    if (lvl.usIndex > 0 && lvl.usIndex <= pLeaf->Count()) {
        --lvl.usIndex;
        lvl.usCount = std::uint16_t(pLeaf->Count());
        *pulRecno = pLeaf->vRecnos[lvl.usIndex];
        return 0;
    }
    const std::uint32_t ulLeft = pLeaf->ulLeft;
    if (ulLeft == CIDX_NO_PAGE) return 0;
    if ((e = CidxReadLeaf(o, ulLeft, &pLeaf)) != 0) return e;
    // The mirror of the check in CidxNextKey.
    if (pLeaf->ulRight != lvl.ulPage) return CidxLogged(*o, CIDX_ERR_LINKS);
    if (pLeaf->Count() == 0) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
    lvl = CIDX_PATH_LEVEL{ulLeft, std::uint16_t(pLeaf->Count() - 1), std::uint16_t(pLeaf->Count())};
    *pulRecno = pLeaf->vRecnos[lvl.usIndex];
    return 0;
}

// Copies the entry the path stands on without moving the path. pucKey needs room for the order's
// full key length.
INTERNAL_ERROR CidxPathKey(CIDX_ORDER *o, const CIDX_PATH &p, std::uint8_t *pucKey, std::uint32_t *pulRecno)
{
    if (p.sDepth < 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    const CIDX_LEAF *pLeaf;
    INTERNAL_ERROR e = CidxReadLeaf(o, p.Leaf().ulPage, &pLeaf);
    if (e) return e;
    if (p.Leaf().usIndex >= pLeaf->Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    std::memcpy(pucKey, pLeaf->Key(p.Leaf().usIndex), o->ulKeyLength);
    *pulRecno = pLeaf->vRecnos[p.Leaf().usIndex];
    return 0;
}

// Positive steps go forward, negative ones back, and 0 gives the record itself. Without a usable
// path the key and record are found first. A step past either end gives *pulOut 0 and leaves the
// path on the last key reached.
INTERNAL_ERROR CidxSkip(CIDX_ORDER *o, CIDX_PATH *p, bool bPathValid, const std::uint8_t *pucKey,
                        std::uint32_t ulRecno, std::int32_t lSteps, std::uint32_t *pulOut)
{
    *pulOut = 0;
    INTERNAL_ERROR e;
    if (!bPathValid || p->sDepth < 0) {
        std::uint32_t ulFound;
        bool bExact;
        if ((e = CidxSearch(o, pucKey, o->ulKeyLength, ulRecno, false, p, &ulFound, &bExact)) != 0) return e;
        if (p->sDepth == 0 && p->ast[0].usCount == 0) return 0;   // empty order
        // The search stops at the next higher record when this one is missing, so both key and
        // record must match. Returned without logging.
        if (ulFound != ulRecno || !bExact) return CIDX_ERR_KEY_NOT_FOUND;
    }
    std::uint32_t ulRec = ulRecno;
    for (std::int32_t k = 0; k < (lSteps < 0 ? -lSteps : lSteps); ++k) {
        e = lSteps > 0 ? CidxNextKey(o, p, &ulRec) : CidxPrevKey(o, p, &ulRec);
        if (e) return e;
        if (ulRec == 0) break;
    }
    *pulOut = ulRec;
    return 0;
}

INTERNAL_ERROR CidxInsertKey(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOcc,
                             bool *pbAdded)
{
    *pbAdded = false;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    // A split root holds two entries, so two must fit in a page after the header: 240-byte keys
    // need 2 * 248 = 496 bytes.
    if (o->ulKeyLength == 0 || o->ulKeyLength > CIDX_MAX_KEY ||
        2 * (o->ulKeyLength + 8) > o->pStore->PageSize() - CIDX_INTERIOR_HEADER)
        return CidxLogged(*o, CIDX_ERR_CORRUPT);
    // Copied, because the key may lie in the order's decoded leaf, which the search in InsertStep
    // can replace.
    std::vector<std::uint8_t> vKey(pucKey, pucKey + o->ulKeyLength);
    // Each retry follows a split that made room; the tree is at most 30 deep.
    for (int n = 0; n < 64; ++n) {
        bool bRetry = false;
        INTERNAL_ERROR e = InsertStep(o, vKey.data(), ulRecno, usOcc, pbAdded, &bRetry);
        if (e || !bRetry) return e;
    }
    return CidxLogged(*o, CIDX_ERR_SPLIT);
}

// An entry that is not there is no error: the result is 0 with *pbDeleted false. The flag is set
// before the pages are written, so it counts only together with a return of 0.
INTERNAL_ERROR CidxDeleteKey(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, bool *pbDeleted)
{
    *pbDeleted = false;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    CIDX_PATH path;
    std::uint32_t ulFound;
    bool bExact;
    INTERNAL_ERROR e = CidxSearch(o, pucKey, o->ulKeyLength, ulRecno, false, &path, &ulFound, &bExact);
    if (e) return e;
    // A search for B with record 4 may stop at B/7, which is exact by key; the record number must
    // agree as well.
    if (ulFound == 0 || ulFound != ulRecno || !bExact || path.sDepth < 0) return 0;
    const CIDX_PATH_LEVEL lvl = path.Leaf();
    const CIDX_LEAF *pCached;
    if ((e = CidxReadLeaf(o, lvl.ulPage, &pCached)) != 0) return e;
    CIDX_LEAF leaf = *pCached;
    const std::uint32_t i = lvl.usIndex, n = leaf.Count();
    if (i >= n) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    *pbDeleted = true;
    const bool bRoot = path.sDepth == 0;
    // Leaves are not merged when they grow thin; a page leaves the tree only with its last entry.
    if (n > 1) {
        leaf.Erase(i);
        if ((e = WriteLeaf(o, lvl.ulPage, leaf)) != 0) return e;
        // The parent repeats the leaf's highest entry, so it changes only when that one was
        // removed.
        if (bRoot || i + 1 != n) return 0;
        UP up;
        up.op = UP::Replace;
        Highest(leaf, &up.vKey, &up.ulRecno);
        return PropagateUp(o, path, path.sDepth - 1, std::move(up));
    }
    if (bRoot) {
        // The root's page stays in use as an empty leaf, and the order's root position remains
        // valid.
        leaf.Erase(0);
        leaf.usAttributes = CIDX_ATTR_LEAF | CIDX_ATTR_ROOT;
        return WriteLeaf(o, lvl.ulPage, leaf);
    }
    // The leaf is unlinked from its neighbours first; then its entry is taken out of the parent,
    // which may free interior pages in turn.
    if ((e = FreePage(o, lvl.ulPage, leaf.ulLeft, leaf.ulRight)) != 0) return e;
    UP up;
    up.op = UP::Remove;
    return PropagateUp(o, path, path.sDepth - 1, std::move(up));
}

// Keys and record numbers stay as they are, so no parent needs a change. The entry has to exist:
// unlike in CidxDeleteKey, a missing one is reported as corruption.
INTERNAL_ERROR CidxSetOccurrence(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOcc)
{
    CIDX_PATH path;
    std::uint32_t ulFound;
    bool bExact;
    INTERNAL_ERROR e = CidxSearch(o, pucKey, o->ulKeyLength, ulRecno, false, &path, &ulFound, &bExact);
    if (e) return e;
    if (ulFound != ulRecno || !bExact || path.sDepth < 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    const CIDX_LEAF *pCached;
    if ((e = CidxReadLeaf(o, path.Leaf().ulPage, &pCached)) != 0) return e;
    CIDX_LEAF leaf = *pCached;
    // Only a layout with occurrences has a vOccurrences entry for each key.
    if (!leaf.stLayout.bOccurrence || path.Leaf().usIndex >= leaf.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    leaf.vOccurrences[path.Leaf().usIndex] = usOcc;
    return WriteLeaf(o, path.Leaf().ulPage, leaf);
}

INTERNAL_ERROR CidxLeafWalk(CIDX_ORDER *o, std::uint32_t ulPage, std::uint32_t ulIndex, CIDX_LEAF_VISIT pfnVisit,
                            void *pvContext)
{
    // A chain cannot have more leaves than the file has pages, so a longer walk means the links
    // run in a circle. A file of 20480 bytes with 512-byte pages gives 41, one page of slack
    // included.
    const std::uint64_t ullPages = o->pStore->Size() / (o->pStore->PageSize() ? o->pStore->PageSize() : 1) + 1;
    std::uint32_t ulPrev = CIDX_NO_PAGE;
    for (std::uint64_t n = 0;; ++n) {
        if (n > ullPages) return CidxLogged(*o, CIDX_ERR_LINKS);
        const CIDX_LEAF *pLeaf;
        if (const INTERNAL_ERROR e = CidxReadLeaf(o, ulPage, &pLeaf)) return e;
        // The first leaf is where the caller chose to start, so it has no predecessor to compare
        // and may be empty.
        if (ulPrev != CIDX_NO_PAGE) {
            if (pLeaf->ulLeft != ulPrev) return CidxLogged(*o, CIDX_ERR_LINKS);
            if (pLeaf->Count() == 0) return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        }
        // The key handed out lies in the order's decoded leaf. pfnVisit must not read or write
        // leaves through this order, or the loop would go on over other contents.
        for (std::uint32_t i = ulIndex; i < pLeaf->Count(); ++i)
            if (!pfnVisit(pvContext, pLeaf->Key(i), pLeaf->vRecnos[i])) return 0;
        if (pLeaf->ulRight == CIDX_NO_PAGE) return 0;
        ulPrev = ulPage;
        ulPage = pLeaf->ulRight;
        ulIndex = 0;
    }
}
