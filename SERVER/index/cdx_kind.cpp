// The FoxPro-layout kinds and JXK in the index engine's kind table: CDX (3),
// compact IDX (4), non-compact IDX (2) and JXK (6). An open of any FoxPro
// kind reads the header and becomes the kind the header says.
//
// Per entry the kind keeps a page store over the entry's file and one tree
// order per tag (or for the single order / tag directory) as loaded. Every
// operation works on a copy of its own (ORDER_VIEW): readers of a shared
// file run side by side under read locks, so nothing they touch may be
// shared. Roots, free heads and counters live in the entry and its
// INDEX_TAG slots and are copied into the view. The decoded copy of the
// last leaf is kept per thread and counts only while the entry's leaf
// generation is the one it was decoded under; every change of pages, of a
// pad character or of the tag slots, and another program's change (a new
// counter) moves the generation.
//
// The kind operations carry no pad character for reads: the order keeps
// the one of the last key change, and until then the pad of its key
// expression's result type (0 for numbers and dates, which the key holds as
// 8-byte binary values, else blank), as the order's build wrote its leaves.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "client/error_codes.h"
#include "expr/exp_keys.h"
#include "index/cdx_kind.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "index/order_marks.h"
#include "platform/byteorder.h"
#include "table/dbf_format.h"
#include "table/record.h"
#include "table/table_tables.h"

namespace {

// Leaf generations are unique across all entries, so that a decoded leaf
// never counts for an entry loaded again at the same place.
std::atomic<std::uint64_t> gullLeafGeneration{0};
std::uint64_t NextLeafGeneration() { return gullLeafGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// The pad character of a FoxPro-layout order: learnt from the first key
// change, or from the key expression on first use. Readers learn it side by
// side, so it is one atomic word (PAD_KNOWN | pad, 0 while unknown).
struct PAD_STATE {
    static constexpr std::uint16_t PAD_KNOWN = 0x100;
    std::atomic<std::uint16_t> us{0};
    PAD_STATE() = default;
    PAD_STATE(const PAD_STATE &o) : us(o.us.load(std::memory_order_relaxed)) {}
    PAD_STATE &operator=(const PAD_STATE &o)
    {
        us.store(o.us.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};

struct KIND_ORDER {
    CIDX_ORDER stTree;                    // as loaded; operations work on copies
    PAD_STATE stPad;
    std::string strKeyExpr;
};

struct KIND_DATA {
    std::unique_ptr<CIDX_FILE_STORE> pStore;
    KIND_ORDER stSingle;                  // single order or tag directory
    std::vector<KIND_ORDER> vTags;        // parallel to astTags
    // Decoded leaves count only under this value (see above). Changed under
    // the index write lock, read under a read lock; atomic because files of
    // other programs are refreshed by readers.
    std::atomic<std::uint64_t> ullLeafGeneration{NextLeafGeneration()};
};

void NewLeafGeneration(KIND_DATA *d) { d->ullLeafGeneration.store(NextLeafGeneration(), std::memory_order_release); }

// The decoded leaf of the last operation of this thread, and what it was
// decoded from. In use while an operation holds it: an operation started
// inside another (a leaf walk's visitor) decodes into its own copy.
struct THREAD_LEAF {
    CIDX_LEAF_CACHE stCache;
    std::uint64_t ullGeneration = 0;
    std::int16_t sTag = -1;
    bool bInUse = false;
};
thread_local THREAD_LEAF tstThreadLeaf;

// An order for one operation: a copy of the loaded order with the entry's
// roots, the character set of the work area and the order's pad.
struct ORDER_VIEW {
    CIDX_ORDER stTree;
    THREAD_LEAF *pstHeld = nullptr;
    ORDER_VIEW() = default;
    ORDER_VIEW(const ORDER_VIEW &) = delete;
    ORDER_VIEW &operator=(const ORDER_VIEW &) = delete;
    ~ORDER_VIEW()
    {
        if (pstHeld) pstHeld->bInUse = false;
    }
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

// The pad of an order's key: 0 when its expression's result is a number or
// a date (kept as an 8-byte binary key), else a blank, as the file format
// and the order's build have it. Without a work area to compile against
// (recovery, tests) the key's field decides, when the expression is one.
std::uint8_t PadForExpression(const INDEX_ORDER &io, const std::string &strExpr)
{
    std::uint8_t ucPad = ' ';
    if (io.ulWorkArea && ExpCompactKeyPad(io.ulConnection, io.ulWorkArea, strExpr.c_str(), &ucPad) == 0) return ucPad;
    const INDEX_ENTRY &e = *io.pstEntry;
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

// The entry's roots and geometry of the order into a view of it.
void LoadEntryOrder(INDEX_ENTRY &e, CIDX_ORDER &o, std::int16_t sTag)
{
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

void TakePad(INDEX_ORDER &io, CIDX_ORDER *o, std::uint8_t ucPad);

// The tree order of an INDEX_ORDER for one operation, in *pv; 9000/9019 for
// a tag slot without a tag.
INTERNAL_ERROR TreeOrder(INDEX_ORDER &io, ORDER_VIEW *pv, CIDX_ORDER **ppo)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    if (!d) return Logged(INDEX_BAD_TYPE, io.ulConnection, e);
    KIND_ORDER *k = &d->stSingle;
    if (io.sTag >= 0) {
        if (std::size_t(io.sTag) >= e.astTags.size() || e.astTags[std::size_t(io.sTag)].ulHeaderPos == 0 ||
            std::size_t(io.sTag) >= d->vTags.size())
            return Logged(ERR_BAD_TAG_NUMBER, io.ulConnection, e);
        k = &d->vTags[std::size_t(io.sTag)];
    }
    CIDX_ORDER &o = pv->stTree;
    o = k->stTree;
    LoadEntryOrder(e, o, io.sTag);
    if (!IsJxk(e)) {
        std::uint16_t usPad = k->stPad.us.load(std::memory_order_acquire);
        if (!(usPad & PAD_STATE::PAD_KNOWN)) {
            // The first to learn it stores it; a key change's pad stays.
            std::uint16_t usNone = 0;
            const std::uint16_t usLearnt = PAD_STATE::PAD_KNOWN | PadForExpression(io, k->strKeyExpr);
            usPad = k->stPad.us.compare_exchange_strong(usNone, usLearnt, std::memory_order_acq_rel) ? usLearnt : usNone;
        }
        o.ucPad = std::uint8_t(usPad);
    }
    o.ucAnsi = io.ucAnsi;   // compares only: decoded leaves do not depend on it
    o.pfnRecordFound = io.pfnRecordFound;
    o.pvRecordFound = io.pvRecordFound;
    if (e.ucLockScheme != 1) d->pStore->Refresh();   // other programs grow shared files
    // Files that may keep shared pages (no other program writes them) keep
    // the tree's pages in the store as well, and share the leaves decoded.
    const std::uint64_t ullGen = d->ullLeafGeneration.load(std::memory_order_acquire);
    if (!e.astSharedPages.empty()) {
        d->pStore->KeepPages(e.pcsFileIo);
        o.ullLeafGeneration = ullGen;
    }
    THREAD_LEAF &t = tstThreadLeaf;
    if (!t.bInUse) {
        t.bInUse = true;
        pv->pstHeld = &t;
        if (t.ullGeneration != ullGen || t.sTag != io.sTag || t.stCache.stLeaf.ulKeyLength != o.ulKeyLength) {
            t.stCache.ulPage = CIDX_NO_PAGE;
            t.ullGeneration = ullGen;
            t.sTag = io.sTag;
        }
        o.pstLeafCache = &t.stCache;
    }
    if (io.iKnownPad >= 0) TakePad(io, &o, std::uint8_t(io.iKnownPad));
    *ppo = &o;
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

std::uint16_t OpsCounter(const INDEX_ENTRY &e, std::int16_t sTag);

INTERNAL_ERROR Finish(INDEX_ORDER &io, const CIDX_PATH &p, INTERNAL_ERROR e, std::uint32_t ulRec, std::uint32_t *pulOut)
{
    *pulOut = e ? 0 : ulRec;
    if (e || ulRec == 0) {
        IndexDescentDrop(io);
    } else {
        FromPath(p, io.pstDescent);
        IndexDescentStampAt(io, OpsCounter(*io.pstEntry, io.sTag));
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
        NewLeafGeneration(d);
        return 0;
    }
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (const INTERNAL_ERROR err = IndexReadAt(e, io.ulConnection, h, 12, 0)) return err;
    const std::uint16_t usCounter = CidxGetCounter(h, e.ucLockScheme);
    if (usCounter == e.usChangeCounter) return 0;
    e.usChangeCounter = usCounter;
    e.ulRoot = plat::GetU32(h + CIDX_HOFS_ROOT);
    e.ulFreePage = plat::GetU32(h + CIDX_HOFS_FREE);
    NewLeafGeneration(d);
    for (std::size_t i = 0; i < e.astTags.size() && i < d->vTags.size(); ++i) {
        INDEX_TAG &t = e.astTags[i];
        if (t.ulHeaderPos == 0) continue;
        if (const INTERNAL_ERROR err = IndexReadAt(e, io.ulConnection, h, 12, t.ulHeaderPos)) return err;
        t.ulRoot = plat::GetU32(h + CIDX_HOFS_ROOT);
        t.ulFreePage = plat::GetU32(h + CIDX_HOFS_FREE);
    }
    return 0;
}

// After a key change: the counter and the order's header as the kind keeps them.
INTERNAL_ERROR WriteBack(INDEX_ORDER &io, CIDX_ORDER &o)
{
    INDEX_ENTRY &e = *io.pstEntry;
    StoreEntryOrder(e, o, io.sTag);
    NewLeafGeneration(Data(e));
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
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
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
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
    CIDX_PATH p;
    std::uint32_t r = 0;
    // Stored order: descending orders keep ascending keys, and the reading
    // order is the positioning layer's (IndexSeekInReadingOrder).
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxSeek(o, pucKey, usLen, &p, &r, pbExact)
                                                 : CidxSeek(o, pucKey, usLen, true, &p, &r, pbExact);
    if (e) *pbExact = false;
    return Finish(io, p, e, r, pulRec);
}

INTERNAL_ERROR OpsSeekLast(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint16_t usLen, std::uint32_t *pulRec)
{
    *pulRec = 0;
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
    CIDX_PATH p;
    std::uint32_t r = 0;
    const std::uint8_t ucSavedDesc = o->ucDescending;
    o->ucDescending = 0;   // stored order, as for the seek above
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxSeekLast(o, pucKey, usLen, &p, &r)
                                                 : CidxSeekLast(o, pucKey, usLen, &p, &r);
    o->ucDescending = ucSavedDesc;
    return Finish(io, p, e, r, pulRec);
}

// A step that stays inside the leaf this thread keeps decoded for the
// order: the record of the entry it lands on, without the copy of the order
// and the walk through the tree. The kept leaf counts under the same tests
// as an operation's (the entry's generation, the tag, the key length), and
// the descent must stand on the record it names; anything else, a step
// across a leaf's end included, takes the full way. False: not taken.
bool SkipInKeptLeaf(INDEX_ORDER &io, std::uint32_t ulRecord, std::int32_t lCount, std::uint32_t *pulRec)
{
    INDEX_ENTRY &e = *io.pstEntry;
    const KIND_DATA *d = Data(e);
    if (!d || IsIdx(e)) return false;
    const THREAD_LEAF &t = tstThreadLeaf;
    if (t.bInUse || t.stCache.ulPage == CIDX_NO_PAGE || t.sTag != io.sTag) return false;
    const CIDX_LEAF &leaf = t.stCache.stLeaf;
    const INDEX_TAG *pt = nullptr;
    if (io.sTag >= 0) {
        if (std::size_t(io.sTag) >= e.astTags.size() || e.astTags[std::size_t(io.sTag)].ulHeaderPos == 0 ||
            std::size_t(io.sTag) >= d->vTags.size())
            return false;
        pt = &e.astTags[std::size_t(io.sTag)];
    }
    if (leaf.ulKeyLength != (pt ? pt->usKeyLength : e.usKeyLength)) return false;
    if (t.ullGeneration != d->ullLeafGeneration.load(std::memory_order_acquire)) return false;
    // The order's counter as OpsCounter answers it.
    if (!IndexDescentValidAt(io, ulRecord, IsJxk(e) && pt ? pt->usChangeCounter : e.usChangeCounter)) return false;
    INDEX_DESCENT &de = *io.pstDescent;
    if (de.usDepth >= CIDX_MAX_LEVELS) return false;
    INDEX_DESCENT_LEVEL &lvl = de.astLevel[de.usDepth];
    const std::uint32_t n = leaf.Count();
    if (lvl.ulPage != t.stCache.ulPage || lvl.usEntry >= n || leaf.vRecnos[lvl.usEntry] != ulRecord) return false;
    const std::int64_t llTo = std::int64_t(lvl.usEntry) + lCount;
    if (llTo < 0 || llTo >= std::int64_t(n)) return false;
    const std::uint32_t r = leaf.vRecnos[std::size_t(llTo)];
    if (r == 0) return false;
    // The descent's slot, tag and counter are the ones just checked: only
    // its place in the leaf moves.
    lvl.usEntry = std::uint16_t(llTo);
    lvl.usEntryCount = std::uint16_t(n);
    *io.pulRecord = r;
    *pulRec = r;
    return true;
}

INTERNAL_ERROR OpsSkip(INDEX_ORDER &io, std::uint32_t ulRecord, std::int32_t lCount, const std::uint8_t *pucKey,
                       std::uint32_t *pulRec)
{
    *pulRec = 0;
    if (SkipInKeptLeaf(io, ulRecord, lCount, pulRec)) return 0;
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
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
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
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
    (io.sTag >= 0 ? d->vTags[std::size_t(io.sTag)] : d->stSingle)
        .stPad.us.store(PAD_STATE::PAD_KNOWN | ucPad, std::memory_order_release);
}

INTERNAL_ERROR OpsInsert(INDEX_ORDER &io, const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint8_t ucPad,
                         std::uint32_t ulExtra, bool *pbAdded)
{
    *pbAdded = false;
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
    if (io.bPadGiven) TakePad(io, o, ucPad);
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
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
    IndexDescentDrop(io);
    const INTERNAL_ERROR e = IsIdx(*io.pstEntry) ? IdxDeleteKey(o, pucKey, ulRecord, pbRemoved)
                                                 : CidxDeleteKey(o, pucKey, ulRecord, pbRemoved);
    if (!e && !*pbRemoved) return 0;
    const INTERNAL_ERROR e2 = WriteBack(io, *o);
    return e ? e : e2;
}

// The kind a header image says (an open as 2, 3 or 4 becomes it) and its
// checks as at open, against a file large enough for any position: the
// client writes the header before the pages it names. 0, 9000/9013, or the
// SIx refusal.
INTERNAL_ERROR CheckImage(const INDEX_ENTRY &e, const std::uint8_t *pucImage, std::uint8_t *pucKind,
                          std::uint32_t *pulPageSize)
{
    INTERNAL_ERROR err = 0;
    *pulPageSize = CIDX_PAGE_SIZE;
    if (IsJxk(e)) {
        *pucKind = INDEX_TYPE_JXK;
        const std::uint32_t ulVersion = plat::GetU32(pucImage + CIDX_HOFS_COUNTER);
        if (ulVersion >= 2) *pulPageSize = plat::GetU16(pucImage + JXK_HOFS_PAGE_SIZE);
        if (*pulPageSize < JXK_MIN_PAGE || *pulPageSize > JXK_MAX_PAGE) return ERR_BAD_VALUE;
        CIDX_HEADER_INFO fi;
        err = CidxCheckJxkHeader(pucImage, std::uint64_t(*pulPageSize) << 20, &fi);
    } else if (!(pucImage[CIDX_HOFS_OPTIONS] & CIDX_OPT_COMPACT)) {
        *pucKind = INDEX_TYPE_IDX;
        IDX_HEADER_INFO info;
        err = IdxCheckHeader(pucImage, 0xFFFFFE00ull, &info);
    } else {
        *pucKind = (pucImage[CIDX_HOFS_OPTIONS] & CIDX_OPT_COMPOUND) ? INDEX_TYPE_CDX : INDEX_TYPE_CIDX;
        CIDX_HEADER_INFO fi;
        err = CidxCheckHeader(pucImage, 0xFFFFFE00ull, e.ucLockScheme, &fi);
    }
    if (err == CIDX_ERR_SIX_EXPR) return err;
    return err ? ERR_BAD_VALUE : 0;
}

INTERNAL_ERROR OpsWriteHeader(INDEX_ORDER &io, const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    INDEX_ENTRY &e = *io.pstEntry;
    // A non-compact header image is 511 bytes; the checks read a whole node.
    std::uint8_t image[CIDX_HEADER_SIZE] = {};
    const bool bCompact =
        IsJxk(e) || (ulLength > CIDX_HOFS_OPTIONS && (pucImage[CIDX_HOFS_OPTIONS] & CIDX_OPT_COMPACT));
    const std::uint32_t ulHeader = bCompact ? CIDX_HEADER_SIZE : IDX_NODE_SIZE - 1;
    if (ulLength < ulHeader) return Logged(ERR_BAD_DATA_POINTER, io.ulConnection, e);
    std::memcpy(image, pucImage, ulHeader);
    std::uint8_t ucKind = e.ucIndexType;
    std::uint32_t ulPage = CIDX_PAGE_SIZE;
    if (const INTERNAL_ERROR err = CheckImage(e, image, &ucKind, &ulPage)) return Logged(err, io.ulConnection, e);
    if (const INTERNAL_ERROR err = IndexWriteAt(e, io.ulConnection, image, ulHeader, 0)) return err;
    // A JXK header of a page larger than itself fills its page with zeros.
    if (ucKind == INDEX_TYPE_JXK && ulPage > CIDX_HEADER_SIZE) {
        const std::vector<std::uint8_t> zeros(ulPage - CIDX_HEADER_SIZE, 0);
        if (const INTERNAL_ERROR err =
                IndexWriteAt(e, io.ulConnection, zeros.data(), std::uint32_t(zeros.size()), CIDX_HEADER_SIZE))
            return err;
    }
    if (const INTERNAL_ERROR err = IndexRefreshFileSize(e, io.ulConnection)) return err;
    // A file created by request 7 gets its kind data with its first header.
    std::unique_ptr<KIND_DATA> &owned = KindDataOwner()[&e];
    if (!owned) owned = std::make_unique<KIND_DATA>();
    e.pvKindData = owned.get();
    KIND_DATA *d = owned.get();
    if (!d->pStore || d->pStore->PageSize() != ulPage)
        d->pStore = std::make_unique<CIDX_FILE_STORE>(&e.hFile, ulPage, ucKind == INDEX_TYPE_JXK, e.szFileName);
    else
        d->pStore->Refresh();
    e.ucIndexType = ucKind;
    e.ulPageSize = ulPage;
    if (io.ulWorkArea) IndexSizePageCache(io.ulWorkArea, ulPage);
    if ((ucKind == INDEX_TYPE_CDX || ucKind == INDEX_TYPE_JXK) && e.astTags.empty()) {
        e.astTags.resize(INDEX_MAX_TAGS);
        d->vTags.resize(INDEX_MAX_TAGS);
    }
    e.ulRoot = plat::GetU32(image + CIDX_HOFS_ROOT);
    e.ulFreePage = plat::GetU32(image + CIDX_HOFS_FREE);
    e.usKeyLength = plat::GetU16(image + CIDX_HOFS_KEY_LENGTH);
    if (ucKind == INDEX_TYPE_IDX) {
        e.ulFlags = image[IDX_HOFS_OPTIONS];
        e.sDescending = 0;
        e.ucBinaryKey = 0;
        ++e.usChangeCounter;
        d->stSingle.strKeyExpr.assign(reinterpret_cast<const char *>(image + IDX_HOFS_KEY_EXPR),
                                      strnlen(reinterpret_cast<const char *>(image + IDX_HOFS_KEY_EXPR), IDX_EXPR_MAX));
    } else {
        e.ulFlags = CidxOptionFlags(image, ucKind == INDEX_TYPE_JXK) |
                    (ucKind == INDEX_TYPE_JXK ? CIDX_OPT_COMPOUND : 0u);
        e.sDescending = std::int16_t(plat::GetU16(image + CIDX_HOFS_DESCENDING) != 0);
        e.ucBinaryKey = ucKind == INDEX_TYPE_JXK ? 1 : 0;
        e.usChangeCounter = ucKind == INDEX_TYPE_JXK ? std::uint16_t(plat::GetU32(image + CIDX_HOFS_COUNTER))
                                                     : CidxGetCounter(image, e.ucLockScheme);
        d->stSingle.strKeyExpr.assign(reinterpret_cast<const char *>(image + CIDX_HOFS_POOL),
                                      strnlen(reinterpret_cast<const char *>(image + CIDX_HOFS_POOL), CIDX_POOL_SIZE));
    }
    e.sUnique = (e.ulFlags & CIDX_OPT_UNIQUE) ? 1 : 0;
    d->stSingle.stPad.us.store(0, std::memory_order_release);
    NewLeafGeneration(d);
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

// ---- request work beyond the kind table ----------------------------------------------

namespace {

// Key length, descending flag and page fit of a tag header image the client sent.
bool TagImageUsable(const std::uint8_t *pucImage, bool bJxk, std::uint32_t ulPageSize)
{
    const std::uint32_t kl = plat::GetU16(pucImage + CIDX_HOFS_KEY_LENGTH);
    if (kl < 1 || kl > (bJxk ? CIDX_MAX_KEY : CIDX_MAX_CDX_KEY)) return false;
    if (2 * (kl + 8) > ulPageSize - CIDX_INTERIOR_HEADER) return false;
    return plat::GetU16(pucImage + CIDX_HOFS_DESCENDING) <= 1;
}

// The tag slot filled from its header image at ulPos.
INTERNAL_ERROR FillTag(INDEX_ORDER &io, std::int16_t sTag, std::uint32_t ulPos, const std::uint8_t *pucImage)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    const bool bJxk = IsJxk(e);
    CDX_TAG c;
    c.ulHeaderPos = ulPos;
    if (const INTERNAL_ERROR err = CidxCheckTagHeader(pucImage, d->pStore->Size(), bJxk, d->pStore->PageSize(), &c.stHeader))
        return Logged(err, io.ulConnection, e);
    const char *pool = reinterpret_cast<const char *>(pucImage + CIDX_HOFS_POOL);
    c.strKeyExpr.assign(pool, strnlen(pool, CIDX_POOL_SIZE));
    INDEX_TAG &t = e.astTags[std::size_t(sTag)];
    t = INDEX_TAG{};
    t.ulHeaderPos = ulPos;
    t.ulRoot = c.stHeader.ulRoot;
    t.ulFreePage = c.stHeader.ulFreeHead;
    t.ulFlags = c.stHeader.ulFlags;
    t.usKeyLength = std::uint16_t(c.stHeader.ulKeyLength);
    t.usChangeCounter = c.stHeader.usCounter;
    t.sDescending = c.stHeader.ucDescending;
    t.ucBinaryKey = bJxk ? 1 : 0;
    // The directory as the tag change left it: the entry's root, no decoded leaf of before.
    CIDX_ORDER dir = d->stSingle.stTree;
    LoadEntryOrder(e, dir, -1);
    std::string strName;
    if (const INTERNAL_ERROR err = CdxGetTagName(&dir, ulPos, &strName)) return Logged(err, io.ulConnection, e);
    std::memcpy(t.acName, strName.data(), std::min<std::size_t>(strName.size(), sizeof t.acName - 1));
    KIND_ORDER &k = d->vTags[std::size_t(sTag)];
    k = KIND_ORDER{};
    CdxTagOrder(d->pStore.get(), c, bJxk, 0, ' ', e.szFileName, &k.stTree);
    k.strKeyExpr = c.strKeyExpr;
    NewLeafGeneration(d);
    return 0;
}

// The file header after a tag change: the directory's root and free head,
// and the change counter (CDX) or the format version (JXK).
INTERNAL_ERROR WriteFileHeader(INDEX_ORDER &io, CIDX_ORDER &dir, std::uint32_t ulVersion)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    StoreEntryOrder(e, dir, -1);
    std::vector<std::uint8_t> v(d->pStore->PageSize());
    if (const INTERNAL_ERROR err = d->pStore->ReadPage(0, v.data())) return Logged(err, io.ulConnection, e);
    plat::PutU32(v.data() + CIDX_HOFS_ROOT, dir.ulRoot);
    plat::PutU32(v.data() + CIDX_HOFS_FREE, dir.ulFreeHead);
    if (IsJxk(e)) {
        plat::PutU32(v.data() + CIDX_HOFS_COUNTER, ulVersion);
        e.usChangeCounter = std::uint16_t(ulVersion);
    } else {
        CidxPutCounter(v.data(), e.ucLockScheme, ++e.usChangeCounter);
    }
    dir.bFreeHeadChanged = false;
    if (const INTERNAL_ERROR err = d->pStore->WritePage(0, v.data())) return err;
    e.ullFileSize = d->pStore->Size();
    e.ucChanged = 1;
    IndexDropSharedPages(e);
    NewLeafGeneration(d);
    return 0;
}

INTERNAL_ERROR CompoundDirectory(INDEX_ORDER &io, ORDER_VIEW *pv, CIDX_ORDER **ppDir)
{
    INDEX_ENTRY &e = *io.pstEntry;
    if (e.ucIndexType != INDEX_TYPE_CDX && e.ucIndexType != INDEX_TYPE_JXK)
        return Logged(ERR_TAG_CHANGE_ON_IDX, io.ulConnection, e);
    if (!Data(e)) return Logged(IsJxk(e) ? JXK_ERR_CORRUPT : CIDX_ERR_CORRUPT, io.ulConnection, e);
    INDEX_ORDER dirOrder = io;
    dirOrder.sTag = -1;
    if (const INTERNAL_ERROR err = TreeOrder(dirOrder, pv, ppDir)) return err;
    (*ppDir)->ucPad = ' ';
    return Data(e)->pStore->Refresh();
}

} // namespace

void CdxKindArrangeTags(INDEX_ENTRY &e, const std::vector<int> &aiFrom)
{
    KIND_DATA *d = Data(e);
    if (!d) return;
    NewLeafGeneration(d);
    std::vector<KIND_ORDER> loaded = std::move(d->vTags);
    d->vTags.assign(std::max(loaded.size(), aiFrom.size()), KIND_ORDER{});
    for (std::size_t i = 0; i < aiFrom.size(); ++i)
        if (aiFrom[i] >= 0 && std::size_t(aiFrom[i]) < loaded.size()) d->vTags[i] = std::move(loaded[std::size_t(aiFrom[i])]);
}

bool CdxKindLoaded(const INDEX_ENTRY &e) { return Data(e) && Data(e)->pStore; }

INTERNAL_ERROR CdxKindAddTag(INDEX_ORDER &io, std::int16_t sTag, const char *pszName, std::uint8_t *pucImage,
                             std::uint32_t *pulRoot)
{
    *pulRoot = 0;
    INDEX_ENTRY &e = *io.pstEntry;
    ORDER_VIEW v;
    CIDX_ORDER *dir = nullptr;
    if (const INTERNAL_ERROR err = CompoundDirectory(io, &v, &dir)) return err;
    KIND_DATA *d = Data(e);
    const bool bJxk = IsJxk(e);
    if (!TagImageUsable(pucImage, bJxk, d->pStore->PageSize())) return Logged(ERR_BAD_VALUE, io.ulConnection, e);
    // A file opened shared holds exactly its tags, in order: the slot after
    // the last one is the unused slot a new tag takes there.
    const bool bExtend = e.sOpenShared && sTag >= 0 && std::size_t(sTag) == e.astTags.size() &&
                         e.astTags.size() < INDEX_MAX_TAGS;
    if (bExtend) e.astTags.emplace_back();
    if (sTag < 0 || std::size_t(sTag) >= e.astTags.size()) return Logged(ERR_BAD_TAG_NUMBER, io.ulConnection, e);
    if (d->vTags.size() < e.astTags.size()) d->vTags.resize(e.astTags.size());
    NewLeafGeneration(d);
    std::uint32_t ulPos = e.astTags[std::size_t(sTag)].ulHeaderPos, ulRoot = 0;
    if (ulPos == 0) {
        auto undo = [&](INTERNAL_ERROR err) {
            if (bExtend) e.astTags.pop_back();
            return err;
        };
        if (e.sTagCount >= std::int16_t(CDX_MAX_TAGS)) return undo(Logged(CDX_ERR_TOO_MANY_TAGS, io.ulConnection, e));
        if (const INTERNAL_ERROR err = CdxAddTag(dir, pszName, pucImage, &ulPos, &ulRoot)) return undo(err);
        ++e.sTagCount;
    } else {
        // A rebuilt tag keeps its header and name; its pages start again.
        if (d->pStore->Size() % d->pStore->PageSize() != 0) return Logged(CIDX_ERR_CORRUPT, io.ulConnection, e);
        if (const INTERNAL_ERROR err = d->pStore->AppendPage(&ulRoot)) return Logged(err, io.ulConnection, e);
        plat::PutU32(pucImage + CIDX_HOFS_ROOT, ulRoot);
        plat::PutU32(pucImage + CIDX_HOFS_FREE, 0);
        CIDX_ORDER root;
        root.pStore = d->pStore.get();
        root.pszName = e.szFileName;
        root.ulKeyLength = plat::GetU16(pucImage + CIDX_HOFS_KEY_LENGTH);
        if (const INTERNAL_ERROR err = CidxWriteEmptyRoot(&root, ulRoot)) return err;
        if (const INTERNAL_ERROR err = CdxWriteHeaderAt(d->pStore.get(), ulPos, pucImage)) return err;
    }
    std::uint32_t ulVersion = e.usChangeCounter;
    if (bJxk) {
        if ((CidxOptionFlags(pucImage, true) & CIDX_OPT_CONTENT) && ulVersion < 3) ulVersion = 3;
        if (plat::GetU16(pucImage + CIDX_HOFS_KEY_LENGTH) > CIDX_MAX_CDX_KEY && ulVersion < 4) ulVersion = 4;
    }
    if (const INTERNAL_ERROR err = WriteFileHeader(io, *dir, ulVersion)) return err;
    if (const INTERNAL_ERROR err = FillTag(io, sTag, ulPos, pucImage)) return err;
    *pulRoot = ulRoot;
    return 0;
}

INTERNAL_ERROR CdxKindDeleteTag(INDEX_ORDER &io, std::int16_t sTag, const char *pszName)
{
    INDEX_ENTRY &e = *io.pstEntry;
    ORDER_VIEW v;
    CIDX_ORDER *dir = nullptr;
    if (const INTERNAL_ERROR err = CompoundDirectory(io, &v, &dir)) return err;
    if (sTag < 0 || std::size_t(sTag) >= e.astTags.size() || e.astTags[std::size_t(sTag)].ulHeaderPos == 0)
        return Logged(ERR_BAD_TAG_NUMBER, io.ulConnection, e);
    bool bDeleted = false;
    if (const INTERNAL_ERROR err = CdxDeleteTag(dir, pszName, e.astTags[std::size_t(sTag)].ulHeaderPos, &bDeleted))
        return err;
    if (!bDeleted) return Logged(ERR_BAD_TAG_NUMBER, io.ulConnection, e);
    if (const INTERNAL_ERROR err = WriteFileHeader(io, *dir, e.usChangeCounter)) return err;
    e.astTags[std::size_t(sTag)] = INDEX_TAG{};
    IndexDropLinkedLists(io.ulEntry, sTag);
    KIND_DATA *d = Data(e);
    if (std::size_t(sTag) < d->vTags.size()) d->vTags[std::size_t(sTag)] = KIND_ORDER{};
    if (e.sTagCount > 0) --e.sTagCount;
    return 0;
}

INTERNAL_ERROR CdxKindTagName(const INDEX_ENTRY &e, std::int16_t sTag, std::uint8_t *pucName)
{
    std::memset(pucName, 0, JXK_TAG_NAME_LENGTH);
    const INDEX_TAG *t = Tag(e, sTag);
    if (!t || t->ulHeaderPos == 0) return ERR_BAD_TAG_NUMBER;
    std::memcpy(pucName, t->acName, JXK_TAG_NAME_LENGTH);
    return 0;
}

INTERNAL_ERROR CdxKindWritePage(INDEX_ORDER &io, const std::uint8_t *pucPage, std::uint32_t ulPos)
{
    INDEX_ENTRY &e = *io.pstEntry;
    KIND_DATA *d = Data(e);
    // Pages follow the header: a file without one has no page size yet.
    if (!d || !d->pStore) return Logged(ERR_BAD_FILE_OFFSET, io.ulConnection, e);
    if (const INTERNAL_ERROR err = d->pStore->Refresh()) return err;
    // The end of the file counts up to its page boundary: a non-compact
    // IDX header is written as 511 bytes.
    const std::uint64_t ullPage = d->pStore->PageSize();
    const std::uint64_t ullEnd = (d->pStore->Size() + ullPage - 1) / ullPage * ullPage;
    std::uint64_t ullOfs = 0;
    const std::uint64_t ullFirst = IsIdx(e) ? IDX_NODE_SIZE : std::max<std::uint64_t>(ullPage, CIDX_HEADER_SIZE);
    if (!d->pStore->Offset(ulPos, &ullOfs) || ullOfs < ullFirst || ullOfs > ullEnd)
        return Logged(ERR_BAD_FILE_OFFSET, io.ulConnection, e);
    if (const INTERNAL_ERROR err = d->pStore->WritePage(ulPos, pucPage)) return Logged(err, io.ulConnection, e);
    e.ullFileSize = d->pStore->Size();
    e.ucChanged = 1;
    IndexDropSharedPages(e);
    NewLeafGeneration(d);
    return 0;
}

INTERNAL_ERROR CdxKindRepairLinks(INDEX_ORDER &io)
{
    ORDER_VIEW v;
    CIDX_ORDER *o = nullptr;
    if (const INTERNAL_ERROR err = TreeOrder(io, &v, &o)) return err;
    IndexDescentDrop(io);
    *io.pulRecord = 0;
    CIDX_PATH p;
    std::uint32_t r = 0;
    const INTERNAL_ERROR err = IsIdx(*io.pstEntry) ? IdxGoBottom(o, &p, &r) : CidxGoBottom(o, &p, &r);
    if (err) return err;
    const INTERNAL_ERROR err2 = CdxRelinkLevels(o, p);
    CidxDropCache(o);
    NewLeafGeneration(Data(*io.pstEntry));
    io.pstEntry->ucChanged = 1;
    IndexDropSharedPages(*io.pstEntry);
    return err2;
}

INTERNAL_ERROR CdxUpdateStructuralFlag(std::uint32_t ulConnection, const INDEX_ENTRY &e)
{
    if (IsJxk(e)) return Logged(ERR_BAD_TABLE_TYPE, ulConnection, e);
    if (e.ucIndexType != INDEX_TYPE_CDX) return Logged(ERR_TAG_CHANGE_ON_IDX, ulConnection, e);
    if (!gpstFileTable || e.ulTable == 0 || e.ulTable >= gulFileTableSize) return 0;
    OPEN_TABLE &t = gpstFileTable[e.ulTable];
    if (t.ucTableType != TBL_TYPE_DBF || !CdxIsStructuralName(e.szFileName, t.acTableName)) return 0;
    const bool bSet = (t.ucTableFlags & DBF_FLAG_STRUCTURAL_INDEX) != 0;
    if (bSet == (e.sTagCount > 0)) return 0;
    t.ucTableFlags = std::uint8_t(t.ucTableFlags ^ DBF_FLAG_STRUCTURAL_INDEX);
    if (const INTERNAL_ERROR err = DbfWriteHeader(e.ulTable, TBL_HEADER_FLAGS, 0)) {
        t.ucTableFlags = std::uint8_t(t.ucTableFlags ^ DBF_FLAG_STRUCTURAL_INDEX);
        return Logged(err, ulConnection, e);
    }
    return 0;
}

INTERNAL_ERROR CdxKindLeafWalk(INDEX_ORDER &io, std::uint32_t ulRecord, INDEX_LEAF_VISIT pfnVisit, void *pvContext)
{
    if (!IndexDescentValid(io, ulRecord)) return INDEX_KEY_NOT_FOUND;
    ORDER_VIEW v;
    CIDX_ORDER *o;
    if (const INTERNAL_ERROR e = TreeOrder(io, &v, &o)) return e;
    CIDX_PATH p;
    ToPath(*io.pstDescent, &p);
    if (p.sDepth < 0) return INDEX_KEY_NOT_FOUND;
    return IsIdx(*io.pstEntry) ? IdxLeafWalk(o, p.Leaf().ulPage, p.Leaf().usIndex, pfnVisit, pvContext)
                               : CidxLeafWalk(o, p.Leaf().ulPage, p.Leaf().usIndex, pfnVisit, pvContext);
}

bool CdxKindStepInKeptLeaf(INDEX_ORDER &io, std::uint32_t ulRecord, std::int32_t lCount, std::uint32_t *pulRecord)
{
    const INDEX_ENTRY *pe = io.pstEntry;
    if (!pe || lCount == INT32_MIN) return false;
    const std::uint8_t k = pe->ucIndexType;
    if (k != INDEX_TYPE_CDX && k != INDEX_TYPE_CIDX && k != INDEX_TYPE_JXK) return false;
    // Descending compact orders keep ascending keys: read backward.
    return SkipInKeptLeaf(io, ulRecord, OpsDescending(*pe, io.sTag) ? -lCount : lCount, pulRecord);
}
