// The FoxPro-layout kinds and JXK in the index engine's kind table: CDX (3),
// compact IDX (4), non-compact IDX (2) and JXK (6). An open of any FoxPro
// kind reads the header and becomes the kind the header says.
//
// Per entry the kind keeps a page store over the entry's file and one tree
// order per tag (or for the single order / tag directory), which hold the
// decoded copy of their last leaf. Roots, free heads and counters live in
// the entry and its INDEX_TAG slots and are copied into the tree order for
// every operation; another program's change (a new counter) drops the
// decoded copies.
//
// The kind operations carry no pad character for reads: the order keeps
// the one of the last key change, and until then the pad of its key's type
// (0 for a key that is a numeric, date or other non-text field, else blank).
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "platform/byteorder.h"
#include "table/table_tables.h"

namespace {

struct KIND_ORDER {
    CIDX_ORDER stTree;
    bool bPadKnown = false;
    std::string strKeyExpr;
};

struct KIND_DATA {
    std::unique_ptr<CIDX_FILE_STORE> pStore;
    KIND_ORDER stSingle;                  // single order or tag directory
    std::vector<KIND_ORDER> vTags;        // parallel to astTags
};

KIND_DATA *Data(const INDEX_ENTRY &e) { return static_cast<KIND_DATA *>(e.pvKindData); }

// Owner of every entry's kind data. The stop sequence closes index files
// without the kind's free, so the data is owned here (replaced when the
// entry is loaded again, freed with the last close) rather than by the entry.
std::map<const INDEX_ENTRY *, std::unique_ptr<KIND_DATA>> &KindDataOwner()
{
    static std::map<const INDEX_ENTRY *, std::unique_ptr<KIND_DATA>> m;
    return m;
}

INTERNAL_ERROR Logged(INTERNAL_ERROR e, std::uint32_t ulConnection, const INDEX_ENTRY &x)
{
    LOG_ERROR(e, ulConnection, x.szFileName);
    return e;
}

bool IsJxk(const INDEX_ENTRY &e) { return e.ucIndexType == INDEX_TYPE_JXK; }
bool IsIdx(const INDEX_ENTRY &e) { return e.ucIndexType == INDEX_TYPE_IDX; }

// The pad of a key whose expression is one field of the table.
std::uint8_t PadForExpression(const INDEX_ENTRY &e, const std::string &strExpr)
{
    if (!gpstFileTable || e.ulTable == 0 || e.ulTable >= gulFileTableSize) return ' ';
    const OPEN_TABLE &t = gpstFileTable[e.ulTable];
    std::string s = strExpr;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    const std::size_t arrow = s.find("->");
    if (arrow != std::string::npos) s = s.substr(arrow + 2);
    for (std::uint16_t i = 0; t.pstColumns && i < t.usNumFields; ++i) {
        if (strcasecmp(t.pstColumns[i].acName, s.c_str()) != 0) continue;
        const char c = char(std::toupper(t.pstColumns[i].usType & 0xFF));
        return (c == 'C' || c == 'L' || c == 'M' || c == 'V') ? ' ' : 0;
    }
    return ' ';
}

void LoadEntryOrder(INDEX_ENTRY &e, KIND_ORDER &k, std::int16_t sTag)
{
    CIDX_ORDER &o = k.stTree;
    o.pStore = Data(e)->pStore.get();
    o.pszName = e.szFileName;
    if (sTag < 0) {
        o.ulRoot = e.ulRoot;
        o.ulFreeHead = e.ulFreePage;
        o.ulKeyLength = e.usKeyLength;
        o.ulFlags = e.ulFlags;
        o.ucDescending = std::uint8_t(e.sDescending);
        o.ucBinary = e.ucBinaryKey;
    } else {
        const INDEX_TAG &t = e.astTags[std::size_t(sTag)];
        o.ulRoot = t.ulRoot;
        o.ulFreeHead = t.ulFreePage;
        o.ulKeyLength = t.usKeyLength;
        o.ulFlags = t.ulFlags;
        o.ucDescending = std::uint8_t(t.sDescending);
        o.ucBinary = t.ucBinaryKey;
    }
    o.bJxk = IsJxk(e);
    o.bOccurrences = (o.ulFlags & CIDX_OPT_CONTENT) != 0;
}

void StoreEntryOrder(INDEX_ENTRY &e, const CIDX_ORDER &o, std::int16_t sTag)
{
    if (sTag < 0) {
        e.ulRoot = o.ulRoot;
        e.ulFreePage = o.ulFreeHead;
    } else {
        e.astTags[std::size_t(sTag)].ulRoot = o.ulRoot;
        e.astTags[std::size_t(sTag)].ulFreePage = o.ulFreeHead;
    }
}

// The tree order of an INDEX_ORDER; 9000/9019 for a tag slot without a tag.
INTERNAL_ERROR TreeOrder(INDEX_ORDER &io, CIDX_ORDER **ppo)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    if (!d) return Logged(INDEX_BAD_TYPE, io.ulConnection, e);
    KIND_ORDER *k = &d->stSingle;
    if (io.sTag >= 0) {
        if (std::size_t(io.sTag) >= e.astTags.size() || e.astTags[std::size_t(io.sTag)].ulHeaderPos == 0 ||
            std::size_t(io.sTag) >= d->vTags.size())
            return Logged(ErrInternal(9019), io.ulConnection, e);
        k = &d->vTags[std::size_t(io.sTag)];
    }
    LoadEntryOrder(e, *k, io.sTag);
    if (!k->bPadKnown && !IsJxk(e)) {
        const std::uint8_t ucPad = PadForExpression(e, k->strKeyExpr);
        if (ucPad != k->stTree.ucPad) CidxDropCache(&k->stTree);
        k->stTree.ucPad = ucPad;
        k->bPadKnown = true;
    }
    if (k->stTree.ucAnsi != io.ucAnsi) CidxDropCache(&k->stTree);
    k->stTree.ucAnsi = io.ucAnsi;
    if (e.ucLockScheme != 1) d->pStore->Refresh();   // other programs grow shared files
    *ppo = &k->stTree;
    return 0;
}

void ToPath(const INDEX_DESCENT &d, CIDX_PATH *p)
{
    p->sDepth = d.usDepth == INDEX_DEPTH_NONE || d.usDepth >= CIDX_MAX_LEVELS ? -1 : std::int16_t(d.usDepth);
    for (std::int32_t i = 0; i <= p->sDepth; ++i)
        p->ast[i] = CIDX_PATH_LEVEL{d.astLevel[i].ulPage, d.astLevel[i].usEntry, d.astLevel[i].usEntryCount};
}

void FromPath(const CIDX_PATH &p, INDEX_DESCENT *d)
{
    d->usDepth = p.sDepth < 0 ? INDEX_DEPTH_NONE : std::uint16_t(p.sDepth);
    for (std::int32_t i = 0; i <= p.sDepth; ++i)
        d->astLevel[i] = INDEX_DESCENT_LEVEL{p.ast[i].ulPage, p.ast[i].usIndex, p.ast[i].usCount};
}

INTERNAL_ERROR Finish(INDEX_ORDER &io, const CIDX_PATH &p, INTERNAL_ERROR e, std::uint32_t ulRec, std::uint32_t *pulOut)
{
    *pulOut = e ? 0 : ulRec;
    if (e || ulRec == 0) {
        IndexDescentDrop(io);
    } else {
        FromPath(p, io.pstDescent);
        IndexDescentStamp(io);
    }
    if (!e) *io.pulRecord = ulRec;
    return e;
}

// ---- load ------------------------------------------------------------------------

INTERNAL_ERROR LoadTags(INDEX_ENTRY &e, std::uint32_t ulConnection, const CIDX_HEADER_INFO &fi)
{
    KIND_DATA *d = Data(e);
    const bool bJxk = IsJxk(e);
    CdxDirectoryOrder(d->pStore.get(), fi, bJxk, e.szFileName, &d->stSingle.stTree);
    std::vector<CDX_TAG> tags;
    if (const INTERNAL_ERROR err = CdxLoadTags(&d->stSingle.stTree, bJxk, &tags)) return err;
    const std::size_t ulSlots = e.sOpenShared ? tags.size() : INDEX_MAX_TAGS;
    e.astTags.assign(ulSlots, INDEX_TAG{});
    d->vTags.assign(ulSlots, KIND_ORDER{});
    for (std::size_t i = 0; i < tags.size(); ++i) {
        INDEX_TAG &t = e.astTags[i];
        const CDX_TAG &c = tags[i];
        t.ulHeaderPos = c.ulHeaderPos;
        t.ulRoot = c.stHeader.ulRoot;
        t.ulFreePage = c.stHeader.ulFreeHead;
        t.ulFlags = c.stHeader.ulFlags;
        t.usKeyLength = std::uint16_t(c.stHeader.ulKeyLength);
        t.usChangeCounter = c.stHeader.usCounter;
        t.sDescending = c.stHeader.ucDescending;
        t.ucBinaryKey = bJxk ? 1 : 0;
        t.ulFtsOptionsPos = c.stHeader.ulFtsPos;
        std::string strName;
        if (const INTERNAL_ERROR err = CdxGetTagName(&d->stSingle.stTree, c.ulHeaderPos, &strName))
            return Logged(err, ulConnection, e);
        std::memcpy(t.acName, strName.data(), std::min<std::size_t>(strName.size(), sizeof t.acName - 1));
        KIND_ORDER &k = d->vTags[i];
        CdxTagOrder(d->pStore.get(), c, bJxk, 0, ' ', e.szFileName, &k.stTree);
        k.strKeyExpr = c.strKeyExpr;
    }
    e.sTagCount = std::int16_t(tags.size());
    return 0;
}

INTERNAL_ERROR LoadFoxPro(INDEX_ENTRY &e, std::uint32_t ulConnection)
{
    std::uint8_t h[CIDX_HEADER_SIZE] = {};
    if (e.ullFileSize < IDX_NODE_SIZE) return Logged(CIDX_ERR_CORRUPT, ulConnection, e);
    if (const INTERNAL_ERROR err = IndexReadAt(e, ulConnection, h, IDX_NODE_SIZE, 0)) return err;
    KIND_DATA *d = Data(e);
    d->pStore = std::make_unique<CIDX_FILE_STORE>(&e.hFile, CIDX_PAGE_SIZE, false, e.szFileName);
    e.ulPageSize = CIDX_PAGE_SIZE;
    if (!(h[CIDX_HOFS_OPTIONS] & CIDX_OPT_COMPACT)) {
        IDX_HEADER_INFO info;
        if (const INTERNAL_ERROR err = IdxCheckHeader(h, e.ullFileSize, &info)) return Logged(err, ulConnection, e);
        e.ucIndexType = INDEX_TYPE_IDX;
        e.ulRoot = info.ulRoot;
        e.ulFreePage = info.ulFreeHead;
        e.usKeyLength = std::uint16_t(info.ulKeyLength);
        e.ulFlags = info.ulFlags;
        e.sUnique = (info.ulFlags & CIDX_OPT_UNIQUE) ? 1 : 0;
        e.sDescending = 0;
        e.ucBinaryKey = 0;
        e.usChangeCounter = 0;
        d->stSingle.strKeyExpr.assign(reinterpret_cast<const char *>(h + IDX_HOFS_KEY_EXPR),
                                      strnlen(reinterpret_cast<const char *>(h + IDX_HOFS_KEY_EXPR), IDX_EXPR_MAX));
        return 0;
    }
    if (e.ullFileSize < CIDX_HEADER_SIZE) return Logged(CIDX_ERR_CORRUPT, ulConnection, e);
    if (const INTERNAL_ERROR err = IndexReadAt(e, ulConnection, h, CIDX_HEADER_SIZE, 0)) return err;
    CIDX_HEADER_INFO fi;
    if (const INTERNAL_ERROR err = CidxCheckHeader(h, e.ullFileSize, e.ucLockScheme, &fi))
        return Logged(err, ulConnection, e);
    e.ucIndexType = (fi.ulFlags & CIDX_OPT_COMPOUND) ? INDEX_TYPE_CDX : INDEX_TYPE_CIDX;
    e.ulRoot = fi.ulRoot;
    e.ulFreePage = fi.ulFreeHead;
    e.usKeyLength = std::uint16_t(fi.ulKeyLength);
    e.ulFlags = fi.ulFlags;
    e.sUnique = (fi.ulFlags & CIDX_OPT_UNIQUE) ? 1 : 0;
    e.sDescending = fi.ucDescending;
    e.usChangeCounter = fi.usCounter;
    e.ucBinaryKey = 0;
    e.ulFtsOptionsPos = fi.ulFtsPos;
    d->stSingle.strKeyExpr.assign(reinterpret_cast<const char *>(h + CIDX_HOFS_POOL),
                                  strnlen(reinterpret_cast<const char *>(h + CIDX_HOFS_POOL), CIDX_POOL_SIZE));
    if (e.ucIndexType == INDEX_TYPE_CDX) return LoadTags(e, ulConnection, fi);
    e.sTagCount = 0;
    return 0;
}

INTERNAL_ERROR LoadJxk(INDEX_ENTRY &e, std::uint32_t ulConnection)
{
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (e.ullFileSize < CIDX_HEADER_SIZE) return Logged(JXK_ERR_CORRUPT, ulConnection, e);
    if (const INTERNAL_ERROR err = IndexReadAt(e, ulConnection, h, CIDX_HEADER_SIZE, 0)) return err;
    CIDX_HEADER_INFO fi;
    if (const INTERNAL_ERROR err = CidxCheckJxkHeader(h, e.ullFileSize, &fi)) return Logged(err, ulConnection, e);
    KIND_DATA *d = Data(e);
    d->pStore = std::make_unique<CIDX_FILE_STORE>(&e.hFile, fi.ulPageSize, true, e.szFileName);
    e.ulPageSize = fi.ulPageSize;
    e.ulRoot = fi.ulRoot;
    e.ulFreePage = fi.ulFreeHead;
    e.usKeyLength = std::uint16_t(fi.ulKeyLength);
    e.ulFlags = fi.ulFlags | CIDX_OPT_COMPOUND;
    e.sDescending = fi.ucDescending;
    e.usChangeCounter = std::uint16_t(fi.ulVersion);
    e.ucBinaryKey = 1;
    return LoadTags(e, ulConnection, fi);
}

INTERNAL_ERROR OpsLoad(INDEX_ENTRY &e, std::uint32_t ulConnection)
{
    if (const INTERNAL_ERROR err = IndexRefreshFileSize(e, ulConnection)) return err;
    std::unique_ptr<KIND_DATA> &owned = KindDataOwner()[&e];
    owned = std::make_unique<KIND_DATA>();
    e.pvKindData = owned.get();
    const INTERNAL_ERROR err = e.ucIndexType == INDEX_TYPE_JXK ? LoadJxk(e, ulConnection) : LoadFoxPro(e, ulConnection);
    if (err) {
        e.pvKindData = nullptr;
        e.astTags.clear();
        KindDataOwner().erase(&e);
    }
    return err;
}

void OpsFree(INDEX_ENTRY &e)
{
    e.pvKindData = nullptr;
    KindDataOwner().erase(&e);
}

// ---- header refresh and write-back -------------------------------------------------

INTERNAL_ERROR OpsRefresh(INDEX_ORDER &io)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    if (!d || IsJxk(e) || e.ucLockScheme == 1 || e.ucTemporary == INDEX_TEMPORARY_EXEMPT) return 0;
    if (const INTERNAL_ERROR err = d->pStore->Refresh()) return err;
    if (IsIdx(e)) {
        std::uint8_t h[IDX_NODE_SIZE];
        if (const INTERNAL_ERROR err = IndexReadAt(e, io.ulConnection, h, IDX_NODE_SIZE, 0)) return err;
        e.ulRoot = plat::GetU32(h + IDX_HOFS_ROOT);
        e.ulFreePage = plat::GetU32(h + IDX_HOFS_FREE);
        CidxDropCache(&d->stSingle.stTree);
        return 0;
    }
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (const INTERNAL_ERROR err = IndexReadAt(e, io.ulConnection, h, 12, 0)) return err;
    const std::uint16_t usCounter = CidxGetCounter(h, e.ucLockScheme);
    if (usCounter == e.usChangeCounter) return 0;
    e.usChangeCounter = usCounter;
    e.ulRoot = plat::GetU32(h + CIDX_HOFS_ROOT);
    e.ulFreePage = plat::GetU32(h + CIDX_HOFS_FREE);
    CidxDropCache(&d->stSingle.stTree);
    for (std::size_t i = 0; i < e.astTags.size() && i < d->vTags.size(); ++i) {
        INDEX_TAG &t = e.astTags[i];
        if (t.ulHeaderPos == 0) continue;
        if (const INTERNAL_ERROR err = IndexReadAt(e, io.ulConnection, h, 12, t.ulHeaderPos)) return err;
        t.ulRoot = plat::GetU32(h + CIDX_HOFS_ROOT);
        t.ulFreePage = plat::GetU32(h + CIDX_HOFS_FREE);
        CidxDropCache(&d->vTags[i].stTree);
    }
    return 0;
}

// After a key change: the counter and the order's header as the kind keeps them.
INTERNAL_ERROR WriteBack(INDEX_ORDER &io, CIDX_ORDER &o)
{
    INDEX_ENTRY &e = *io.pstEntry;
    StoreEntryOrder(e, o, io.sTag);
    e.ullFileSize = Data(e)->pStore->Size();
    e.ucChanged = 1;
    if (IsJxk(e)) {
        INDEX_TAG *t = io.sTag >= 0 ? &e.astTags[std::size_t(io.sTag)] : nullptr;
        if (t) ++t->usChangeCounter;
        if (!o.bFreeHeadChanged) return 0;
        return CdxWriteOrderHeader(&o, t ? t->ulHeaderPos : 0, t != nullptr, t ? t->usChangeCounter : 0);
    }
    ++e.usChangeCounter;
    if (IsIdx(e)) return IdxWriteHeader(&o);
    const std::uint32_t ulHeader = io.sTag >= 0 ? e.astTags[std::size_t(io.sTag)].ulHeaderPos : 0;
    if (const INTERNAL_ERROR err = CdxWriteOrderHeader(&o, ulHeader, false, 0)) return err;
    return CdxWriteFileCounter(Data(e)->pStore.get(), e.ucLockScheme, e.usChangeCounter);
}

// ---- order properties ------------------------------------------------------------

const INDEX_TAG *Tag(const INDEX_ENTRY &e, std::int16_t sTag)
{
    if (sTag < 0 || std::size_t(sTag) >= e.astTags.size()) return nullptr;
    return &e.astTags[std::size_t(sTag)];
}

std::uint16_t OpsKeyLength(const INDEX_ENTRY &e, std::int16_t sTag)
{
    const INDEX_TAG *t = Tag(e, sTag);
    return t ? t->usKeyLength : e.usKeyLength;
}
bool OpsDescending(const INDEX_ENTRY &e, std::int16_t sTag)
{
    const INDEX_TAG *t = Tag(e, sTag);
    return (t ? t->sDescending : e.sDescending) != 0;
}
bool OpsUnique(const INDEX_ENTRY &e, std::int16_t sTag)
{
    const INDEX_TAG *t = Tag(e, sTag);
    return ((t ? t->ulFlags : e.ulFlags) & CIDX_OPT_UNIQUE) != 0;
}
std::uint16_t OpsCounter(const INDEX_ENTRY &e, std::int16_t sTag)
{
    const INDEX_TAG *t = Tag(e, sTag);
    return IsJxk(e) && t ? t->usChangeCounter : e.usChangeCounter;
}

// ---- navigation ------------------------------------------------------------------

INTERNAL_ERROR GoEnd(INDEX_ORDER &io, bool bBottom, std::uint32_t *pulRec)
{
    *pulRec = 0;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    CIDX_PATH p;
    std::uint32_t r = 0;
    const bool bIdx = IsIdx(*io.pstEntry);
    const INTERNAL_ERROR e = bBottom ? (bIdx ? IdxGoBottom(o, &p, &r) : CidxGoBottom(o, &p, &r))
                                     : (bIdx ? IdxGoTop(o, &p, &r) : CidxGoTop(o, &p, &r));
    return Finish(io, p, e, r, pulRec);
}

INTERNAL_ERROR OpsGoTop(INDEX_ORDER &io, std::uint32_t *pulRec) { return GoEnd(io, false, pulRec); }
INTERNAL_ERROR OpsGoBottom(INDEX_ORDER &io, std::uint32_t *pulRec) { return GoEnd(io, true, pulRec); }

INTERNAL_ERROR OpsSeek(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint16_t usLen, std::uint32_t *pulRec,
                       bool *pbExact)
{
    *pulRec = 0;
    *pbExact = false;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    CIDX_PATH p;
    std::uint32_t r = 0;
    // The positioning layer reads descending orders backward and asks for
    // the first key in stored order, as for any order.
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxSeek(o, pucKey, usLen, &p, &r, pbExact)
                                                 : CidxSeek(o, pucKey, usLen, true, &p, &r, pbExact);
    if (e) *pbExact = false;
    return Finish(io, p, e, r, pulRec);
}

INTERNAL_ERROR OpsSeekLast(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint16_t usLen, std::uint32_t *pulRec)
{
    *pulRec = 0;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    CIDX_PATH p;
    std::uint32_t r = 0;
    const std::uint8_t ucSavedDesc = o->ucDescending;
    o->ucDescending = 0;   // stored order, as for the seek above
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxSeekLast(o, pucKey, usLen, &p, &r)
                                                 : CidxSeekLast(o, pucKey, usLen, &p, &r);
    o->ucDescending = ucSavedDesc;
    return Finish(io, p, e, r, pulRec);
}

INTERNAL_ERROR OpsSkip(INDEX_ORDER &io, std::uint32_t ulRecord, std::int32_t lCount, const std::uint8_t *pucKey,
                       std::uint32_t *pulRec)
{
    *pulRec = 0;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    CIDX_PATH p;
    const bool bValid = IndexDescentValid(io, ulRecord);
    if (bValid) ToPath(*io.pstDescent, &p);
    else if (!pucKey || ulRecord == 0) {
        IndexDescentDrop(io);
        return INDEX_KEY_NOT_FOUND;
    }
    std::uint32_t r = 0;
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxSkip(o, &p, bValid, pucKey, ulRecord, lCount, &r)
                                                 : CidxSkip(o, &p, bValid, pucKey, ulRecord, lCount, &r);
    if (e == INDEX_KEY_NOT_FOUND) {
        IndexDescentDrop(io);
        return e;
    }
    return Finish(io, p, e, r, pulRec);
}

INTERNAL_ERROR OpsCurrentKey(INDEX_ORDER &io, std::uint8_t *pucKey)
{
    if (!IndexDescentValid(io, *io.pulRecord)) return INDEX_KEY_NOT_FOUND;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    CIDX_PATH p;
    ToPath(*io.pstDescent, &p);
    if (p.sDepth < 0) return INDEX_KEY_NOT_FOUND;
    if (!IsIdx(*io.pstEntry)) {
        std::uint32_t r;
        return CidxPathKey(o, p, pucKey, &r);
    }
    // Non-compact nodes: the key is read straight from the leaf.
    std::uint8_t n[IDX_NODE_SIZE];
    if (const INTERNAL_ERROR e = o->pStore->ReadPage(p.Leaf().ulPage, n)) return e;
    const std::uint8_t *k = IdxNodeKey(n, p.Leaf().usIndex, o->ulKeyLength);
    if (!k || p.Leaf().usIndex >= plat::GetU16(n + 2)) return INDEX_KEY_NOT_FOUND;
    std::memcpy(pucKey, k, o->ulKeyLength);
    return 0;
}

// ---- maintenance -----------------------------------------------------------------

void TakePad(INDEX_ORDER &io, CIDX_ORDER *o, std::uint8_t ucPad)
{
    if (IsJxk(*io.pstEntry)) return;
    if (o->ucPad != ucPad) CidxDropCache(o);
    o->ucPad = ucPad;
    KIND_DATA *d = Data(*io.pstEntry);
    (io.sTag >= 0 ? d->vTags[std::size_t(io.sTag)] : d->stSingle).bPadKnown = true;
}

INTERNAL_ERROR OpsInsert(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint8_t ucPad,
                         std::uint32_t ulExtra, bool *pbAdded)
{
    *pbAdded = false;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    TakePad(io, o, ucPad);
    IndexDescentDrop(io);
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxInsertKey(o, pucKey, ulRecord, pbAdded)
                                                 : CidxInsertKey(o, pucKey, ulRecord, std::uint16_t(ulExtra), pbAdded);
    // Pages written before a failure are changed too: the counter moves anyway.
    const INTERNAL_ERROR e2 = WriteBack(io, *o);
    return e ? e : e2;
}

INTERNAL_ERROR OpsDelete(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint32_t,
                         bool *pbRemoved)
{
    *pbRemoved = false;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &o)) return e;
    IndexDescentDrop(io);
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxDeleteKey(o, pucKey, ulRecord, pbRemoved)
                                                 : CidxDeleteKey(o, pucKey, ulRecord, pbRemoved);
    if (!e && !*pbRemoved) return 0;
    const INTERNAL_ERROR e2 = WriteBack(io, *o);
    return e ? e : e2;
}

INTERNAL_ERROR OpsWriteHeader(INDEX_ORDER &io, const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    INDEX_ENTRY &e = *io.pstEntry;
    const std::uint32_t ulHeader = IsIdx(e) ? IDX_NODE_SIZE - 1 : CIDX_HEADER_SIZE;
    if (ulLength < ulHeader) return Logged(ErrInternal(9067), io.ulConnection, e);
    if (const INTERNAL_ERROR err = IndexWriteAt(e, io.ulConnection, pucImage, ulHeader, 0)) return err;
    if (const INTERNAL_ERROR err = IndexRefreshFileSize(e, io.ulConnection)) return err;
    e.ulRoot = plat::GetU32(pucImage + CIDX_HOFS_ROOT);
    e.ulFreePage = plat::GetU32(pucImage + CIDX_HOFS_FREE);
    e.usKeyLength = plat::GetU16(pucImage + CIDX_HOFS_KEY_LENGTH);
    if (IsIdx(e)) {
        e.ulFlags = pucImage[IDX_HOFS_OPTIONS];
        e.sDescending = 0;
        ++e.usChangeCounter;
    } else {
        e.ulFlags = CidxOptionFlags(pucImage, IsJxk(e));
        e.sDescending = std::int16_t(plat::GetU16(pucImage + CIDX_HOFS_DESCENDING) != 0);
        if (!IsJxk(e)) e.usChangeCounter = CidxGetCounter(pucImage, e.ucLockScheme);
    }
    if (KIND_DATA *d = Data(e)) CidxDropCache(&d->stSingle.stTree);
    IndexDescentDrop(io);
    return 0;
}

} // namespace

const INDEX_KIND_OPS gstIdxKindOps = {
    "IDX", IDX_NODE_SIZE, OpsLoad, OpsRefresh, OpsKeyLength, OpsDescending, OpsUnique, OpsCounter,
    OpsGoTop, OpsGoBottom, OpsSeek, OpsSeekLast, OpsSkip, OpsCurrentKey, OpsInsert, OpsDelete,
    OpsWriteHeader, IDX_NODE_SIZE - 1, nullptr, OpsFree,
};

const INDEX_KIND_OPS gstCdxKindOps = {
    "CDX", CIDX_PAGE_SIZE, OpsLoad, OpsRefresh, OpsKeyLength, OpsDescending, OpsUnique, OpsCounter,
    OpsGoTop, OpsGoBottom, OpsSeek, OpsSeekLast, OpsSkip, OpsCurrentKey, OpsInsert, OpsDelete,
    OpsWriteHeader, CIDX_HEADER_SIZE, nullptr, OpsFree,
};

const INDEX_KIND_OPS gstCidxKindOps = {
    "compact IDX", CIDX_PAGE_SIZE, OpsLoad, OpsRefresh, OpsKeyLength, OpsDescending, OpsUnique, OpsCounter,
    OpsGoTop, OpsGoBottom, OpsSeek, OpsSeekLast, OpsSkip, OpsCurrentKey, OpsInsert, OpsDelete,
    OpsWriteHeader, CIDX_HEADER_SIZE, nullptr, OpsFree,
};

const INDEX_KIND_OPS gstJxkKindOps = {
    "JXK", JXK_MIN_PAGE, OpsLoad, OpsRefresh, OpsKeyLength, OpsDescending, OpsUnique, OpsCounter,
    OpsGoTop, OpsGoBottom, OpsSeek, OpsSeekLast, OpsSkip, OpsCurrentKey, OpsInsert, OpsDelete,
    OpsWriteHeader, CIDX_HEADER_SIZE, nullptr, OpsFree,
};
