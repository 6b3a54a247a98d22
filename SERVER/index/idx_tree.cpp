/*
 * Keeps a B-tree of fixed-length keys in the equal-sized pages of an order's store: searching,
 * stepping, inserting, deleting and walking the leaves. A leaf entry pairs a key with a record
 * number; an entry higher up pairs a child's position with the last key in that child, and the
 * updates keep that key right. Nodes of one level are also linked left and right. Searches record
 * the page and index of each level in a CIDX_PATH, which the stepping and updating functions then
 * work from. Node changes go to the store at once, but a changed free list head stays in the
 * CIDX_ORDER until IdxWriteHeader is called.
 */
#include "index/idx_tree.h"

#include <cstring>
#include <vector>

#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "platform/byteorder.h"

namespace {

// A page in decoded form. vKeys holds the keys end to end and vPtrs the matching pointers, so both
// must always change together. Nothing here checks the capacity: callers compare Count() with
// IdxNodeCapacity before they insert, because WriteNode fills a buffer of one page.
struct NODE {
    std::uint16_t usAttributes = 0;
    std::uint32_t ulLeft = CIDX_NO_PAGE;
    std::uint32_t ulRight = CIDX_NO_PAGE;
    std::uint32_t ulKeyLength = 0;
    std::vector<std::uint8_t> vKeys;
    std::vector<std::uint32_t> vPtrs;
    bool Leaf() const { return (usAttributes & CIDX_ATTR_LEAF) != 0; }
    std::uint32_t Count() const { return std::uint32_t(vPtrs.size()); }
    // The pointer goes into vKeys and is stale after Insert or Erase.
    const std::uint8_t *Key(std::uint32_t i) const { return vKeys.data() + std::size_t(i) * ulKeyLength; }
    void Insert(std::uint32_t i, const std::uint8_t *k, std::uint32_t p)
    {
        vKeys.insert(vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength, k, k + ulKeyLength);
        vPtrs.insert(vPtrs.begin() + i, p);
    }
    void Erase(std::uint32_t i)
    {
        auto it = vKeys.begin() + std::ptrdiff_t(i) * ulKeyLength;
        vKeys.erase(it, it + ulKeyLength);
        vPtrs.erase(vPtrs.begin() + i);
    }
    void SetKey(std::uint32_t i, const std::uint8_t *k) { std::memcpy(vKeys.data() + std::size_t(i) * ulKeyLength, k, ulKeyLength); }
    // Takes the entries a up to, but not including, b. Only the leaf bit is carried over and the
    // sibling links stay at CIDX_NO_PAGE, so the caller has to set them. Slice(0, 0) gives an
    // empty node of the same kind.
    NODE Slice(std::uint32_t a, std::uint32_t b) const
    {
        NODE s;
        s.usAttributes = usAttributes & CIDX_ATTR_LEAF;
        s.ulKeyLength = ulKeyLength;
        s.vKeys.assign(vKeys.begin() + std::ptrdiff_t(a) * ulKeyLength, vKeys.begin() + std::ptrdiff_t(b) * ulKeyLength);
        s.vPtrs.assign(vPtrs.begin() + a, vPtrs.begin() + b);
        return s;
    }
};

INTERNAL_ERROR ReadNode(CIDX_ORDER *o, std::uint32_t ulPos, NODE *pst)
{
    std::uint8_t buf[IDX_NODE_SIZE];
    INTERNAL_ERROR e = o->pStore->ReadPage(ulPos, buf);
    if (e) return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
    const std::uint32_t n = plat::GetU16(buf + 2), kl = o->ulKeyLength;
    // The count comes from the page, so it is checked before it sizes the vectors and drives the
    // copy loop.
    if (n > IdxNodeCapacity(kl)) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    pst->usAttributes = plat::GetU16(buf);
    pst->ulLeft = plat::GetU32(buf + 4);
    pst->ulRight = plat::GetU32(buf + 8);
    pst->ulKeyLength = kl;
    pst->vKeys.resize(std::size_t(n) * kl);
    pst->vPtrs.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::memcpy(pst->vKeys.data() + std::size_t(i) * kl, IdxNodeKey(buf, i, kl), kl);
        pst->vPtrs[i] = IdxNodePointer(buf, i, kl);
    }
    return 0;
}

INTERNAL_ERROR WriteNode(CIDX_ORDER *o, std::uint32_t ulPos, const NODE &st)
{
    // Zeroed first, so the space behind the last entry is written as zeros and not as leftover
    // stack bytes.
    std::uint8_t buf[IDX_NODE_SIZE] = {};
    plat::PutU16(buf, st.usAttributes);
    plat::PutU16(buf + 2, std::uint16_t(st.Count()));
    plat::PutU32(buf + 4, st.ulLeft);
    plat::PutU32(buf + 8, st.ulRight);
    const std::uint32_t kl = st.ulKeyLength;
    for (std::uint32_t i = 0; i < st.Count(); ++i) {
        // An entry is the key followed by a 4-byte pointer, big-endian unlike the header fields.
        // With a key length of 10, entry 2 starts 28 bytes behind the node header.
        std::uint8_t *p = buf + IDX_NODE_HEADER + std::size_t(i) * (kl + 4);
        std::memcpy(p, st.Key(i), kl);
        plat::PutU32BE(p + kl, st.vPtrs[i]);
    }
    INTERNAL_ERROR e = o->pStore->WritePage(ulPos, buf);
    return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
}

INTERNAL_ERROR Push(const CIDX_ORDER &o, CIDX_PATH *p, std::uint32_t ulPage, std::uint32_t ulIndex, std::uint32_t ulCount)
{
    // sDepth is the index of the deepest level, -1 for an empty path. On overflow the path is
    // emptied so that nobody goes on with half of it.
    if (p->sDepth + 1 >= CIDX_MAX_LEVELS) {
        p->sDepth = -1;
        return CidxLogged(o, CIDX_ERR_LEVELS);
    }
    ++p->sDepth;
    p->ast[p->sDepth] = CIDX_PATH_LEVEL{ulPage, std::uint16_t(ulIndex), std::uint16_t(ulCount)};
    return 0;
}

// Search from the root. bUpper: the first entry above the key, else the
// first not below it. *pulRecno 0 past the end (path at the root's count).
INTERNAL_ERROR Search(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, bool bUpper, CIDX_PATH *p,
                      std::uint32_t *pulRecno, bool *pbExact)
{
    *pulRecno = 0;
    *pbExact = false;
    p->sDepth = -1;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    // A shorter ulCmp compares only the start of the keys, so a partial key can be sought.
    if (ulCmp > o->ulKeyLength) ulCmp = o->ulKeyLength;
    std::uint32_t ulPos = o->ulRoot;
    for (;;) {
        NODE n;
        INTERNAL_ERROR e = ReadNode(o, ulPos, &n);
        if (e) return e;
        const std::uint32_t c = n.Count();
        if (c == 0) {
            // An empty root gives a path of one level with index 0 and count 0. IdxInsertKey and
            // IdxSkip recognise the empty tree by exactly this state.
            if (p->sDepth == -1) return Push(*o, p, ulPos, 0, 0);
            return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        }
        // For the keys A, B, B, C and the key B this ends at 1 without bUpper and at 3 with it. If
        // no entry qualifies, lo ends at c.
        std::uint32_t lo = 0, hi = c;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            const int r = CidxCompare(*o, n.Key(mid), pucKey, ulCmp);
            if (bUpper ? r > 0 : r >= 0) hi = mid;
            else lo = mid + 1;
        }
        // Only the root may run out of entries. Further down, the parent's key promised an entry
        // in this child that is high enough, so finding none means the levels disagree.
        if (lo == c) {
            if (p->sDepth == -1) return Push(*o, p, ulPos, c, c);
            return CidxLogged(*o, CIDX_ERR_CORRUPT);
        }
        if ((e = Push(*o, p, ulPos, lo, c)) != 0) return e;
        if (n.Leaf()) {
            *pulRecno = n.vPtrs[lo];
            *pbExact = CidxCompare(*o, n.Key(lo), pucKey, ulCmp) == 0;
            return 0;
        }
        ulPos = n.vPtrs[lo];
        // Position 0 is the header page and can't be a child.
        if (ulPos == 0) return CidxLogged(*o, IDX_ERR_OFFSET);
    }
}

INTERNAL_ERROR Descend(CIDX_ORDER *o, bool bRight, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    p->sDepth = -1;
    std::uint32_t ulPos = o->ulRoot;
    for (;;) {
        NODE n;
        INTERNAL_ERROR e = ReadNode(o, ulPos, &n);
        if (e) return e;
        if (n.Count() == 0) {
            // Unlike Search, an empty tree leaves the path empty here, with record number 0 and no
            // error.
            if (p->sDepth == -1 && n.Leaf()) return 0;
            p->sDepth = -1;
            return CidxLogged(*o, CIDX_ERR_EMPTY_PAGE);
        }
        const std::uint32_t i = bRight ? n.Count() - 1 : 0;
        if ((e = Push(*o, p, ulPos, i, n.Count())) != 0) return e;
        if (n.Leaf()) {
            *pulRecno = n.vPtrs[i];
            return 0;
        }
        ulPos = n.vPtrs[i];
        if (ulPos == 0) return CidxLogged(*o, IDX_ERR_OFFSET);
    }
}

// Moves level d of the path one entry right, into the right sibling when
// the node is left, and the parent levels with it.
INTERNAL_ERROR Advance(CIDX_ORDER *o, CIDX_PATH *p, std::int32_t d, bool *pbEnd)
{
    *pbEnd = false;
    CIDX_PATH_LEVEL &lvl = p->ast[d];
    NODE n;
    INTERNAL_ERROR e = ReadNode(o, lvl.ulPage, &n);
    if (e) return e;
    if (std::uint32_t(lvl.usIndex) + 1 < n.Count()) {
        ++lvl.usIndex;
        return 0;
    }
    if (n.ulRight == CIDX_NO_PAGE) {
        *pbEnd = true;
        return 0;
    }
    NODE r;
    if ((e = ReadNode(o, n.ulRight, &r)) != 0) return e;
    // The sibling must point back to this node and hold an entry, or the chain is broken.
    if (r.ulLeft != lvl.ulPage || r.Count() == 0) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    // The parent moves before this level is overwritten. A node with a right sibling must have a
    // following entry above it, so reaching the end up there means that links and parents
    // disagree.
    if (d > 0) {
        bool bEnd = false;
        if ((e = Advance(o, p, d - 1, &bEnd)) != 0) return e;
        if (bEnd) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    }
    lvl = CIDX_PATH_LEVEL{n.ulRight, 0, std::uint16_t(r.Count())};
    return 0;
}

INTERNAL_ERROR AllocNode(CIDX_ORDER *o, std::uint32_t *pulPos)
{
    // Freed nodes form a list through their left link field, and the head is taken first. Either
    // CIDX_NO_PAGE or 0 ends the list; then the store grows by a page.
    if (o->ulFreeHead != CIDX_NO_PAGE && o->ulFreeHead != 0) {
        std::uint8_t buf[IDX_NODE_SIZE];
        const std::uint32_t ulPos = o->ulFreeHead;
        INTERNAL_ERROR e = o->pStore->ReadPage(ulPos, buf);
        if (e) return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
        const std::uint32_t ulNext = plat::GetU32(buf + 4);
        // A free node that names itself would be handed out again on the next call, and two nodes
        // would share one page.
        if (ulNext == ulPos) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        o->ulFreeHead = ulNext;
        *pulPos = ulPos;
        return 0;
    }
    INTERNAL_ERROR e = o->pStore->AppendPage(pulPos);
    return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
}

// Puts the node at the front of the free list and joins its two neighbours. The links are passed
// in because the page is overwritten before they are used.
INTERNAL_ERROR FreeNode(CIDX_ORDER *o, std::uint32_t ulPos, std::uint32_t ulLeft, std::uint32_t ulRight)
{
    NODE z;
    z.ulKeyLength = o->ulKeyLength;
    // AllocNode reads the next free position from this field.
    z.ulLeft = o->ulFreeHead;
    z.ulRight = 0;
    INTERNAL_ERROR e = WriteNode(o, ulPos, z);
    if (e) return e;
    o->ulFreeHead = ulPos;
    NODE n;
    if (ulLeft != CIDX_NO_PAGE) {
        if ((e = ReadNode(o, ulLeft, &n)) != 0) return e;
        n.ulRight = ulRight;
        if ((e = WriteNode(o, ulLeft, n)) != 0) return e;
    }
    if (ulRight != CIDX_NO_PAGE) {
        if ((e = ReadNode(o, ulRight, &n)) != 0) return e;
        n.ulLeft = ulLeft;
        if ((e = WriteNode(o, ulRight, n)) != 0) return e;
    }
    return 0;
}

INTERNAL_ERROR SetLink(CIDX_ORDER *o, std::uint32_t ulPos, bool bLeft, std::uint32_t ulValue)
{
    NODE n;
    INTERNAL_ERROR e = ReadNode(o, ulPos, &n);
    if (e) return e;
    (bLeft ? n.ulLeft : n.ulRight) = ulValue;
    return WriteNode(o, ulPos, n);
}

// Overwrites the parent's key while the changed entry is its node's last.
INTERNAL_ERROR ReplaceUp(CIDX_ORDER *o, const CIDX_PATH &p, std::int32_t d, const std::uint8_t *pucKey)
{
    for (; d >= 0; --d) {
        NODE n;
        INTERNAL_ERROR e = ReadNode(o, p.ast[d].ulPage, &n);
        if (e) return e;
        const std::uint32_t i = p.ast[d].usIndex;
        if (i >= n.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        n.SetKey(i, pucKey);
        if ((e = WriteNode(o, p.ast[d].ulPage, n)) != 0) return e;
        // When the changed entry isn't the last one, this node's last key is unchanged, and so is
        // the key its parent holds.
        if (i + 1 != n.Count()) return 0;
    }
    return 0;
}

} // namespace

const std::uint8_t *IdxNodeKey(const std::uint8_t *pucNode, std::uint32_t i, std::uint32_t kl)
{
    // Null means that entry i would not fit wholly into the node's area; IdxNodePointer turns that
    // into 0.
    if (std::uint64_t(i + 1) * (kl + 4) > IDX_NODE_AREA) return nullptr;
    return pucNode + IDX_NODE_HEADER + std::size_t(i) * (kl + 4);
}

std::uint32_t IdxNodePointer(const std::uint8_t *pucNode, std::uint32_t i, std::uint32_t kl)
{
    const std::uint8_t *p = IdxNodeKey(pucNode, i, kl);
    return p ? plat::GetU32BE(p + kl) : 0;
}

INTERNAL_ERROR IdxCheckHeader(const std::uint8_t *h, std::uint64_t ullFileSize, IDX_HEADER_INFO *pst)
{
    const std::uint32_t ulRoot = plat::GetU32(h + IDX_HOFS_ROOT), ulFree = plat::GetU32(h + IDX_HOFS_FREE);
    const std::uint32_t kl = plat::GetU16(h + IDX_HOFS_KEY_LENGTH);
    const std::uint8_t ucOptions = h[IDX_HOFS_OPTIONS];
    // The smallest valid file has the header page and one node.
    if (ullFileSize % IDX_NODE_SIZE != 0 || ullFileSize < 2 * IDX_NODE_SIZE) return CIDX_ERR_CORRUPT;
    if (ulRoot < IDX_NODE_SIZE || ulRoot >= ullFileSize) return CIDX_ERR_CORRUPT;
    // A free head of 0 passes, since AllocNode takes it as an empty list.
    if (!(ulFree < ullFileSize || ulFree == CIDX_NO_PAGE)) return CIDX_ERR_CORRUPT;
    // Key length 0 would make every node hold nothing.
    if (kl == 0 || kl > IDX_MAX_KEY) return CIDX_ERR_CORRUPT;
    const char *pszKey = reinterpret_cast<const char *>(h + IDX_HOFS_KEY_EXPR);
    // Looking one byte further than the maximum tells a text of full length from one that has no
    // end in its field.
    if (strnlen(pszKey, IDX_EXPR_MAX + 1) > IDX_EXPR_MAX) return CIDX_ERR_CORRUPT;
    if ((ucOptions & CIDX_OPT_FOR) &&
        strnlen(reinterpret_cast<const char *>(h + IDX_HOFS_FOR_EXPR), IDX_EXPR_MAX + 1) > IDX_EXPR_MAX)
        return CIDX_ERR_CORRUPT;
    if (CidxIsSixExpression(pszKey, IDX_EXPR_MAX)) return CIDX_ERR_SIX_EXPR;
    // *pst is filled only once every check has passed.
    pst->ulRoot = ulRoot;
    pst->ulFreeHead = ulFree;
    pst->ulKeyLength = kl;
    pst->ulFlags = ucOptions;
    return 0;
}

void IdxFormatHeader(std::uint32_t ulRoot, std::uint32_t kl, std::uint8_t ucOptions, const char *pszKey,
                     const char *pszFor, std::uint8_t *h)
{
    // strncpy below writes no terminator for an expression of IDX_EXPR_MAX bytes; the zero that
    // ends it comes from here.
    std::memset(h, 0, IDX_NODE_SIZE);
    plat::PutU32(h + IDX_HOFS_ROOT, ulRoot);
    plat::PutU32(h + IDX_HOFS_FREE, CIDX_NO_PAGE);
    // This counts the root as the last page of the file. IdxWriteHeader later puts in the store's
    // real size.
    plat::PutU32(h + IDX_HOFS_EOF, ulRoot + IDX_NODE_SIZE);
    plat::PutU16(h + IDX_HOFS_KEY_LENGTH, std::uint16_t(kl));
    h[IDX_HOFS_OPTIONS] = ucOptions;
    std::strncpy(reinterpret_cast<char *>(h + IDX_HOFS_KEY_EXPR), pszKey, IDX_EXPR_MAX);
    std::strncpy(reinterpret_cast<char *>(h + IDX_HOFS_FOR_EXPR), pszFor, IDX_EXPR_MAX);
}

// Reads the page first and changes three fields, so the expressions, key length and options
// survive. It has to run after inserts and deletes, which may have moved the free list head in
// memory.
INTERNAL_ERROR IdxWriteHeader(CIDX_ORDER *o)
{
    std::uint8_t h[IDX_NODE_SIZE];
    INTERNAL_ERROR e = o->pStore->ReadPage(0, h);
    if (e) return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
    plat::PutU32(h + IDX_HOFS_ROOT, o->ulRoot);
    plat::PutU32(h + IDX_HOFS_FREE, o->ulFreeHead);
    plat::PutU32(h + IDX_HOFS_EOF, std::uint32_t(o->pStore->Size()));
    return o->pStore->WritePage(0, h);
}

INTERNAL_ERROR IdxWriteEmptyRoot(CIDX_ORDER *o, std::uint32_t ulPos)
{
    NODE n;
    n.ulKeyLength = o->ulKeyLength;
    // The only node of a tree is leaf and root at once.
    n.usAttributes = CIDX_ATTR_LEAF | CIDX_ATTR_ROOT;
    return WriteNode(o, ulPos, n);
}

INTERNAL_ERROR IdxGoTop(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno) { return Descend(o, false, p, pulRecno); }
INTERNAL_ERROR IdxGoBottom(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno) { return Descend(o, true, p, pulRecno); }

INTERNAL_ERROR IdxSeek(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, CIDX_PATH *p,
                       std::uint32_t *pulRecno, bool *pbExact)
{
    return Search(o, pucKey, ulCmp, false, p, pulRecno, pbExact);
}

// Finds the first entry above the key and steps back one: with A, B, B, C and the key B that is
// from index 3 to 2. There is no exact flag, so the caller must compare the key: seeking B in A, C
// lands on A.
INTERNAL_ERROR IdxSeekLast(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulCmp, CIDX_PATH *p,
                           std::uint32_t *pulRecno)
{
    bool bExact;
    INTERNAL_ERROR e = Search(o, pucKey, ulCmp, true, p, pulRecno, &bExact);
    if (e) return e;
    // Nothing lies above the key, so the candidate is the last entry of the tree, or 0 if it is
    // empty.
    if (*pulRecno == 0) return IdxGoBottom(o, p, pulRecno);
    return IdxPrevKey(o, p, pulRecno);
}

// Moves only the leaf level of the path. After a change to the sibling the upper levels still
// describe the old leaf, so such a path serves for further steps but not for an update, which
// needs the parents.
INTERNAL_ERROR IdxNextKey(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    if (p->sDepth < 0) return 0;
    CIDX_PATH_LEVEL &lvl = p->ast[p->sDepth];
    NODE n;
    INTERNAL_ERROR e = ReadNode(o, lvl.ulPage, &n);
    if (e) return e;
    if (std::uint32_t(lvl.usIndex) + 1 < n.Count()) {
        ++lvl.usIndex;
        *pulRecno = n.vPtrs[lvl.usIndex];
        return 0;
    }
    // At the end the path stays on the last entry and only the record number becomes 0.
    if (n.ulRight == CIDX_NO_PAGE) return 0;
    NODE r;
    if ((e = ReadNode(o, n.ulRight, &r)) != 0) return e;
    if (r.ulLeft != lvl.ulPage || r.Count() == 0 || !r.Leaf()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    lvl = CIDX_PATH_LEVEL{n.ulRight, 0, std::uint16_t(r.Count())};
    *pulRecno = r.vPtrs[0];
    return 0;
}

INTERNAL_ERROR IdxPrevKey(CIDX_ORDER *o, CIDX_PATH *p, std::uint32_t *pulRecno)
{
    *pulRecno = 0;
    if (p->sDepth < 0) return 0;
    CIDX_PATH_LEVEL &lvl = p->ast[p->sDepth];
    NODE n;
    INTERNAL_ERROR e = ReadNode(o, lvl.ulPage, &n);
    if (e) return e;
    // The index may equal the count, one behind the last entry; the step back then lands on the
    // last one.
    if (lvl.usIndex > 0 && lvl.usIndex <= n.Count()) {
        --lvl.usIndex;
        *pulRecno = n.vPtrs[lvl.usIndex];
        return 0;
    }
    if (n.ulLeft == CIDX_NO_PAGE) return 0;
    NODE l;
    if ((e = ReadNode(o, n.ulLeft, &l)) != 0) return e;
    if (l.ulRight != lvl.ulPage || l.Count() == 0 || !l.Leaf()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    lvl = CIDX_PATH_LEVEL{n.ulLeft, std::uint16_t(l.Count() - 1), std::uint16_t(l.Count())};
    *pulRecno = l.vPtrs[lvl.usIndex];
    return 0;
}

// Search finds the first entry with this key, and the loop then walks through the duplicates one
// by one until the record number matches. On success all levels of the path are right, which
// IdxDeleteKey relies on.
INTERNAL_ERROR IdxLocate(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, CIDX_PATH *p)
{
    std::uint32_t ulRec;
    bool bExact;
    INTERNAL_ERROR e = Search(o, pucKey, o->ulKeyLength, false, p, &ulRec, &bExact);
    if (e) return e;
    if (!bExact || ulRec == 0) return CIDX_ERR_KEY_NOT_FOUND;
    for (std::uint64_t n = 0;; ++n) {
        // Every entry takes at least the 4 bytes of its pointer, so more steps than a quarter of
        // the store's size mean that the sibling links run in a circle.
        if (n > o->pStore->Size() / 4) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        NODE leaf;
        if ((e = ReadNode(o, p->Leaf().ulPage, &leaf)) != 0) return e;
        const std::uint32_t i = p->Leaf().usIndex;
        if (i >= leaf.Count() || std::memcmp(leaf.Key(i), pucKey, o->ulKeyLength) != 0) return CIDX_ERR_KEY_NOT_FOUND;
        if (leaf.vPtrs[i] == ulRecno) return 0;
        bool bEnd = false;
        // Advance and not IdxNextKey, because the parent levels have to follow.
        if ((e = Advance(o, p, p->sDepth, &bEnd)) != 0) return e;
        if (bEnd) return CIDX_ERR_KEY_NOT_FOUND;
    }
}

INTERNAL_ERROR IdxSkip(CIDX_ORDER *o, CIDX_PATH *p, bool bPathValid, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                       std::int32_t lSteps, std::uint32_t *pulOut)
{
    *pulOut = 0;
    INTERNAL_ERROR e;
    if (!bPathValid || p->sDepth < 0) {
        e = IdxLocate(o, pucKey, ulRecno, p);
        // This is the path Search leaves for an empty tree: the skip then yields record 0 without
        // an error. Any other key that can't be located is reported.
        if (e == CIDX_ERR_KEY_NOT_FOUND && p->sDepth == 0 && p->ast[0].usCount == 0) {
            p->sDepth = -1;
            return 0;
        }
        if (e) return e;
    }
    // With lSteps 0 the record number passed in comes back unchanged.
    std::uint32_t ulRec = ulRecno;
    for (std::int32_t k = 0; k < (lSteps < 0 ? -lSteps : lSteps); ++k) {
        if ((e = lSteps > 0 ? IdxNextKey(o, p, &ulRec) : IdxPrevKey(o, p, &ulRec)) != 0) return e;
        // Running off either end stops the skip and returns 0, not the last record reached.
        if (ulRec == 0) break;
    }
    *pulOut = ulRec;
    return 0;
}

INTERNAL_ERROR IdxInsertKey(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, bool *pbAdded)
{
    *pbAdded = false;
    const std::uint32_t kl = o->ulKeyLength;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    if (kl == 0 || kl > IDX_MAX_KEY) return CidxLogged(*o, CIDX_ERR_CORRUPT);
    const std::vector<std::uint8_t> vKey(pucKey, pucKey + kl);
    CIDX_PATH p;
    std::uint32_t ulRec = 0;
    bool bExact = false;
    INTERNAL_ERROR e;
    // These orders need to know whether the key exists, so they search for the first equal entry.
    // Other orders search above the key, which puts a new duplicate behind the existing ones.
    if (o->ulFlags & (CIDX_OPT_UNIQUE | CIDX_OPT_CUSTOM)) {
        if ((e = Search(o, pucKey, kl, false, &p, &ulRec, &bExact)) != 0) return e;
        if (bExact && ulRec != 0) {
            // A duplicate in a unique order is no error: *pbAdded stays false and the first entry
            // remains.
            if (o->ulFlags & CIDX_OPT_UNIQUE) return 0;
            // IdxLocate rewrites the path it is given, and p is still needed as the place to
            // insert.
            CIDX_PATH q = p;
            if (IdxLocate(o, pucKey, ulRecno, &q) == 0) return CidxLogged(*o, CIDX_ERR_CUSTOM_KEY);
        }
    } else if ((e = Search(o, pucKey, kl, true, &p, &ulRec, &bExact)) != 0) {
        return e;
    }
    bool bAppend = false;
    // No entry lies at or above the insert position, so the key goes to the very end. An empty
    // root keeps the path from Search, with index 0.
    if (ulRec == 0) {
        bAppend = true;
        if (!(p.sDepth == 0 && p.ast[0].usCount == 0)) {
            if ((e = IdxGoBottom(o, &p, &ulRec)) != 0) return e;
            ++p.ast[p.sDepth].usIndex;   // after the last key
        }
    }
    const std::uint32_t ulCap = IdxNodeCapacity(kl);
    std::vector<std::uint8_t> vPending = vKey;
    std::uint32_t ulPtr = ulRecno;
    // Each pass puts one pending entry into level d: first the record number into the leaf, then,
    // after each split, the new node's position into the parent. The first node with room ends the
    // climb.
    for (std::int32_t d = p.sDepth; d >= 0; --d) {
        const std::uint32_t ulPos = p.ast[d].ulPage, i = p.ast[d].usIndex;
        NODE n;
        if ((e = ReadNode(o, ulPos, &n)) != 0) return e;
        if (i > n.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        const bool bRoot = d == 0;
        if (n.Count() < ulCap) {
            // Has to be found out before Insert. If the old last key equals the new one, the
            // parent already holds the right key.
            const bool bPrevDiffers = i == n.Count() && i > 0 && std::memcmp(n.Key(i - 1), vPending.data(), kl) != 0;
            n.Insert(i, vPending.data(), ulPtr);
            if ((e = WriteNode(o, ulPos, n)) != 0) return e;
            *pbAdded = true;
            // In insert state the new entry goes in front of an existing one, so the node's last
            // key and the parent stay as they are. Only an append can raise the last key.
            if (bRoot || !(bAppend && bPrevDiffers)) return 0;
            return ReplaceUp(o, p, d - 1, vPending.data());
        }
        // Full: split. A full root first moves to a node of its own.
        std::uint32_t ulOld = ulPos;
        if (bRoot) {
            if ((e = AllocNode(o, &ulOld)) != 0) return e;
            n.usAttributes &= ~CIDX_ATTR_ROOT;
            n.ulLeft = n.ulRight = CIDX_NO_PAGE;
        }
        std::uint32_t ulNew;
        if ((e = AllocNode(o, &ulNew)) != 0) return e;
        NODE a, b;   // a: left node, b: right node
        std::uint32_t ulA, ulB;
        // An append leaves the old node full and starts a new one with just the new entry, so keys
        // arriving in ascending order fill the nodes completely. With 4 entries, an append splits
        // into 4 and 1, an insert into 2 and 3 or 3 and 2.
        if (bAppend && i == n.Count()) {
            a = n;
            b = n.Slice(0, 0);
            b.Insert(0, vPending.data(), ulPtr);
            ulA = ulOld;
            ulB = ulNew;
            b.ulLeft = ulA;
            b.ulRight = n.ulRight;
            a.ulRight = ulB;
            // The neighbour beyond the pair must name the new node, because stepping checks the
            // links in both directions.
            if (n.ulRight != CIDX_NO_PAGE && (e = SetLink(o, n.ulRight, true, ulB)) != 0) return e;
        } else {
            // The lower half moves to the new node, which becomes the left sibling.
            const std::uint32_t c = n.Count(), h = c / 2;
            a = n.Slice(0, h);
            b = n.Slice(h, c);
            if (i < h) a.Insert(i, vPending.data(), ulPtr);
            else b.Insert(i - h, vPending.data(), ulPtr);
            ulA = ulNew;
            ulB = ulOld;
            a.ulLeft = n.ulLeft;
            a.ulRight = ulB;
            b.ulLeft = ulA;
            b.ulRight = n.ulRight;
            if (n.ulLeft != CIDX_NO_PAGE && (e = SetLink(o, n.ulLeft, false, ulA)) != 0) return e;
        }
        a.usAttributes = b.usAttributes = n.usAttributes & CIDX_ATTR_LEAF;
        if ((e = WriteNode(o, ulA, a)) != 0) return e;
        if ((e = WriteNode(o, ulB, b)) != 0) return e;
        *pbAdded = true;
        // The new root is written over the old root's page, so o->ulRoot stays valid and the tree
        // grows by a level above the two halves.
        if (bRoot) {
            NODE r;
            r.ulKeyLength = kl;
            r.usAttributes = CIDX_ATTR_ROOT;
            r.Insert(0, a.Key(a.Count() - 1), ulA);
            r.Insert(1, b.Key(b.Count() - 1), ulB);
            return WriteNode(o, ulPos, r);
        }
        // The parent gets the new node's entry: before the old node's in
        // insert state, after it in append state.
        if (bAppend) {
            vPending.assign(b.Key(b.Count() - 1), b.Key(b.Count() - 1) + kl);
            ulPtr = ulB;
            // The path points at the old node's entry; the new node belongs right behind it.
            ++p.ast[d - 1].usIndex;
        } else {
            vPending.assign(a.Key(a.Count() - 1), a.Key(a.Count() - 1) + kl);
            ulPtr = ulA;
        }
    }
    return 0;
}

INTERNAL_ERROR IdxDeleteKey(CIDX_ORDER *o, const std::uint8_t *pucKey, std::uint32_t ulRecno, bool *pbDeleted)
{
    *pbDeleted = false;
    if (!pucKey) return CidxLogged(*o, CIDX_ERR_NULL_KEY);
    const std::uint32_t kl = o->ulKeyLength;
    CIDX_PATH p;
    INTERNAL_ERROR e = IdxLocate(o, pucKey, ulRecno, &p);
    // A missing entry is no error; *pbDeleted stays false.
    if (e == CIDX_ERR_KEY_NOT_FOUND) return 0;
    if (e) return e;
    *pbDeleted = true;
    // Goes up a level only when a node loses its last entry; then the parent's entry for it has to
    // go as well. Nodes that merely shrink are not merged with their siblings.
    for (std::int32_t d = p.sDepth; d >= 0; --d) {
        const std::uint32_t ulPos = p.ast[d].ulPage, i = p.ast[d].usIndex;
        NODE n;
        if ((e = ReadNode(o, ulPos, &n)) != 0) return e;
        if (i >= n.Count()) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        const std::uint32_t c = n.Count();
        if (c > 1) {
            // Copied because Erase changes the keys that Key points into.
            const std::vector<std::uint8_t> vOld(n.Key(c - 1), n.Key(c - 1) + kl);
            n.Erase(i);
            if ((e = WriteNode(o, ulPos, n)) != 0) return e;
            if (i + 1 != c || d == 0) return 0;
            // After the erase, c - 2 is the index of the new last key. If a duplicate of the
            // deleted key is now last, the parent's key still fits.
            if (std::memcmp(n.Key(c - 2), vOld.data(), kl) == 0) return 0;
            return ReplaceUp(o, p, d - 1, n.Key(c - 2));
        }
        // The root is never freed. Even if it had children, it becomes an empty leaf again on the
        // same page.
        if (d == 0) return IdxWriteEmptyRoot(o, ulPos);
        if ((e = FreeNode(o, ulPos, n.ulLeft, n.ulRight)) != 0) return e;
    }
    return 0;
}

// Visits entries from ulIndex of the given leaf on, across the right links, until the visitor
// returns false, which also counts as success. The key passed points into buf and is overwritten
// by the next page, so a visitor that wants to keep it must copy it.
INTERNAL_ERROR IdxLeafWalk(CIDX_ORDER *o, std::uint32_t ulPos, std::uint32_t ulIndex, CIDX_LEAF_VISIT pfnVisit,
                           void *pvContext)
{
    const std::uint32_t kl = o->ulKeyLength;
    const std::uint64_t ullNodes = o->pStore->Size() / IDX_NODE_SIZE + 1;
    std::uint32_t ulPrev = CIDX_NO_PAGE;
    std::uint8_t buf[IDX_NODE_SIZE];
    for (std::uint64_t k = 0;; ++k) {
        // No chain can have more leaves than the store has pages, so a longer walk is going round
        // in a circle.
        if (k > ullNodes) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        INTERNAL_ERROR e = o->pStore->ReadPage(ulPos, buf);
        if (e) return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
        const std::uint32_t n = plat::GetU16(buf + 2);
        if (n > IdxNodeCapacity(kl)) return CidxLogged(*o, CIDX_ERR_CORRUPT);
        // The first page has no predecessor to compare with and may be empty, as the root of an
        // empty tree is. Each later one must link back, hold entries and be a leaf.
        if (ulPrev != CIDX_NO_PAGE &&
            (plat::GetU32(buf + 4) != ulPrev || n == 0 || !(plat::GetU16(buf) & CIDX_ATTR_LEAF)))
            return CidxLogged(*o, CIDX_ERR_CORRUPT);
        for (std::uint32_t i = ulIndex; i < n; ++i)
            if (!pfnVisit(pvContext, IdxNodeKey(buf, i, kl), IdxNodePointer(buf, i, kl))) return 0;
        const std::uint32_t ulRight = plat::GetU32(buf + 8);
        if (ulRight == CIDX_NO_PAGE) return 0;
        ulPrev = ulPos;
        ulPos = ulRight;
        // ulIndex applies to the first leaf only.
        ulIndex = 0;
    }
}
