#include "expr/wyx_scan.h"

#include <cstring>
#include <string>

#include "expr/exp_compile.h"
#include "expr/exp_convert.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "table/table_tables.h"

namespace {

constexpr std::uint32_t kHeaderSize = 1024;
constexpr std::uint32_t kExprArea = 512;
constexpr std::uint8_t kOptUnique = 0x01, kOptFour = 0x04, kOptFor = 0x08;
// Non-compact IDX header.
constexpr std::uint32_t kIdxHeaderSize = 512, kIdxKeyExpr = 16, kIdxForExpr = 236, kIdxExprMax = 220;

char KeyLetter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::string &strKey)
{
    EXP_CODE *p = nullptr;
    if (ExpCompile(ulWorkArea, ulConnection, strKey.c_str(), &p, EXP_ROLE_CLIENT_KEY)) return 0;
    const std::uint8_t *b = reinterpret_cast<const std::uint8_t *>(p);
    char c = char(b[0] | (b[1] << 8));
    MemFree(p);
    if (c == 'D') c = 'd';
    if (c == 'n') c = 'N';
    return c;
}

// One order's header: a CDX tag or compact IDX (1024 bytes at the tag's byte
// offset or at 0), a JXK tag (the same layout at its page) or a non-compact
// IDX (512 bytes at 0, the texts at fixed places, never descending).
INTERNAL_ERROR DescribeOrder(std::uint32_t ulConnection, std::uint32_t ulWorkArea, INDEX_ENTRY &x,
                             std::int16_t sTag, WYX_ORDER_INFO *o)
{
    std::uint64_t ullHeader = sTag >= 0 ? x.astTags[std::size_t(sTag)].ulHeaderPos : 0;
    if (x.ucIndexType == INDEX_TYPE_JXK) {
        if (sTag < 0 || x.ulPageSize == 0) return WYX_ERR_INVALID;
        ullHeader *= x.ulPageSize;
    }
    const bool bFixed = x.ucIndexType == INDEX_TYPE_IDX;
    const std::uint32_t ulSize = bFixed ? kIdxHeaderSize : kHeaderSize;
    // A file made but not yet built holds no header: its order answers no condition.
    if (ullHeader + ulSize > x.ullFileSize) {
        o->ucKind = 0;
        return 0;
    }
    std::vector<std::uint8_t> h(kHeaderSize + 1, 0);
    if (const INTERNAL_ERROR e = IndexReadAt(x, ulConnection, h.data(), ulSize, ullHeader)) return e;
    const std::uint8_t ucOpt = h[14];
    const std::uint32_t ulKeyAt = bFixed ? kIdxKeyExpr : kExprArea;
    const std::uint32_t ulKeyMax = bFixed ? kIdxExprMax : kExprArea;
    const char *pszKey = reinterpret_cast<const char *>(&h[ulKeyAt]);
    const std::size_t n = strnlen(pszKey, ulKeyMax);
    o->strKey.assign(pszKey, n);
    if (ucOpt & kOptFor) {
        if (bFixed) {
            const char *pszFor = reinterpret_cast<const char *>(&h[kIdxForExpr]);
            o->strFor.assign(pszFor, strnlen(pszFor, kIdxHeaderSize - kIdxForExpr));
        } else if (n + 1 < kExprArea) {
            o->strFor.assign(pszKey + n + 1, strnlen(pszKey + n + 1, kExprArea - n - 1));
        }
    }
    o->bUnique = (ucOpt & kOptUnique) != 0;
    o->bOption4 = (ucOpt & kOptFour) != 0;
    o->bDescending = !bFixed && plat::GetU16(&h[502]) != 0;
    o->usKeyLength = plat::GetU16(&h[12]);
    if (x.ucIndexType == INDEX_TYPE_JXK) o->ucPad = h[15];
    o->cKeyType = KeyLetter(ulConnection, ulWorkArea, o->strKey);
    return 0;
}

int Compare(const INDEX_ORDER &o, bool bBinary, const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n)
{
    if (n == 0) return 0;
    return IndexCompareKeys(o, bBinary, a, b, n);
}

// Where a walk over keys ends: at the first key above hi (over hi's
// length; an equal one too unless inclusive). With the record of the first
// key past the range known, only the first key is compared and the walk
// ends at that record.
struct RangeEnd {
    const INDEX_ORDER &o;
    bool bBinary;
    const std::vector<std::uint8_t> *pHi;
    bool bHiIncl;
    bool bStop;
    std::uint32_t ulStop;
    std::uint16_t usKeyLength;
    bool bChecked = false;

    // A key-by-key walk reads the key for the compare and for the step.
    bool NeedsKey() const { return !(bStop && bChecked); }
    bool Past(const std::uint8_t *pucKey, std::uint32_t r)
    {
        if (bStop && bChecked) return r == ulStop;
        if (!pHi) return false;
        bChecked = true;
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(pHi->size(), usKeyLength));
        const int c = Compare(o, bBinary, pucKey, pHi->data(), n);
        return c > 0 || (c == 0 && !bHiIncl);
    }
};

// The bits a leaf walk sets; a record 0 ends the keys as a step's would.
struct Marks {
    RangeEnd *pEnd;
    WYX_BITMAP *pBitmap;
    std::uint32_t ulLimit;
    INTERNAL_ERROR e = 0;

    static bool Visit(void *pv, const std::uint8_t *pucKey, std::uint32_t r)
    {
        Marks &m = *static_cast<Marks *>(pv);
        if (r == 0 || m.pEnd->Past(pucKey, r)) return false;
        // A record the table does not hold (a stale key) cannot be in the filter.
        if (r <= m.ulLimit && (m.e = WyxSetRecordBit(m.pBitmap, r, WYX_BIT_SET)) != 0) return false;
        return true;
    }
};

// A walk over one order.
struct Walk {
    const WYX_ANALYSIS &a;
    const WYX_ORDER_INFO &info;
    WYX_BITMAP *bitmap;
    INDEX_ORDER o;
    INDEX_DESCENT descent{};
    std::uint32_t ulRecord = 0;
    const INDEX_KIND_OPS *ops = nullptr;
    std::uint32_t ulLock = 0;
    bool bLocked = false;
    std::vector<std::uint8_t> key;
    std::size_t nullPart = 0;   // JXB: the leading key bytes a NULL of the condition's column fills

    Walk(const WYX_ANALYSIS &aa, const WYX_ORDER_INFO &i, WYX_BITMAP *b) : a(aa), info(i), bitmap(b) {}
    ~Walk()
    {
        if (bLocked) IndexUnlockOrder(o, ulLock);
    }

    INTERNAL_ERROR Open()
    {
        o.ulConnection = a.ulConnection;
        o.ulWorkArea = a.ulWorkArea;
        o.ulEntry = info.ulEntry;
        o.pstEntry = &gpstIndexTable[info.ulEntry];
        o.sSlot = info.sSlot;
        o.sTag = info.sTag;
        descent.usDepth = INDEX_DEPTH_NONE;
        o.pstDescent = &descent;
        o.pstCache = nullptr;
        o.pulRecord = &ulRecord;
        o.ucAnsi = gpstWorkAreaTable[a.ulWorkArea].ucAnsi;
        if (!(ops = IndexOrderOps(o)) || !ops->pfnSeek || !ops->pfnSkip || !ops->pfnCurrentKey || !ops->pfnGoTop)
            return INDEX_BAD_TYPE;
        key.assign(std::size_t(info.usKeyLength) + 1, 0);
        if (const INTERNAL_ERROR e = IndexLockOrder(o, 1, &ulLock)) return e;
        bLocked = true;
        if (ops->pfnRefreshHeader && o.pstEntry->ucLockScheme != 1)
            if (const INTERNAL_ERROR e = ops->pfnRefreshHeader(o)) return e;
        return 0;
    }

    bool Binary() const { return WyxBinaryKey(info); }

    // Positions on the first key not below the key (a prefix); none: the top.
    INTERNAL_ERROR Seek(const std::vector<std::uint8_t> *pv, std::uint32_t *pulRecord)
    {
        if (!pv || pv->empty()) return ops->pfnGoTop(o, pulRecord);
        bool bExact = false;
        const std::uint16_t n = std::uint16_t(std::min<std::size_t>(pv->size(), info.usKeyLength));
        return ops->pfnSeek(o, pv->data(), n, pulRecord, &bExact);
    }

    // Sets the bits of the keys from the current record while the key is
    // not above hi (over hi's length; below it only when !bHiIncl). Each
    // leaf page is read once; a kind without a leaf chain steps key by key.
    INTERNAL_ERROR Run(std::uint32_t r, const std::vector<std::uint8_t> *pHi, bool bHiIncl, bool bStop = false,
                       std::uint32_t ulStop = 0)
    {
        if (r == 0) return 0;
        RangeEnd end{o, Binary(), pHi, bHiIncl, bStop, ulStop, info.usKeyLength};
        Marks marks{&end, bitmap, bitmap->ulCapacity};
        const INTERNAL_ERROR e = IndexLeafWalk(o, r, Marks::Visit, &marks);
        if (e != INDEX_LEAF_WALK_NONE) return e ? e : marks.e;
        return RunKeyByKey(r, end);
    }

    INTERNAL_ERROR RunKeyByKey(std::uint32_t r, RangeEnd &end)
    {
        const std::uint32_t ulLimit = bitmap->ulCapacity;
        while (r != 0) {
            if (end.NeedsKey())
                if (const INTERNAL_ERROR e = ops->pfnCurrentKey(o, key.data())) return e;
            if (end.Past(key.data(), r)) break;
            // A record the table does not hold (a stale key) cannot be in the filter.
            if (r <= ulLimit)
                if (const INTERNAL_ERROR e = WyxSetRecordBit(bitmap, r, WYX_BIT_SET)) return e;
            if (const INTERNAL_ERROR e = ops->pfnSkip(o, r, 1, key.data(), &r)) return e;
        }
        return 0;
    }
};

// The smallest key above every key that begins with v; false when none exists.
bool NextKey(const WYX_ANALYSIS &a, const WYX_ORDER_INFO &info, std::vector<std::uint8_t> v,
             std::vector<std::uint8_t> *pOut)
{
    if (v.size() > info.usKeyLength) v.resize(info.usKeyLength);
    bool bChanged = false;
    IndexKeyIncrement(v.data(), std::uint32_t(v.size()), WyxBinaryKey(info), gpstWorkAreaTable[a.ulWorkArea].ucAnsi,
                      &bChanged);
    if (!bChanged) return false;
    *pOut = std::move(v);
    return true;
}

// Keys from lo (inclusive, or above every key beginning with it) up to hi.
INTERNAL_ERROR ScanRange(Walk &w, const std::vector<std::uint8_t> *pLo, bool bLoIncl,
                         const std::vector<std::uint8_t> *pHi, bool bHiIncl)
{
    std::vector<std::uint8_t> start;
    if (pLo && !pLo->empty() && !bLoIncl) {
        if (!NextKey(w.a, w.info, *pLo, &start)) return 0;
        pLo = &start;
    } else if (pLo && pLo->empty() && !bLoIncl) {
        return 0;   // every key begins with the empty literal
    }
    // On a JXB table the NULL keys (all zero bytes) sort first and no
    // comparison selects them: a scan from the top starts after them.
    if (!pLo && w.info.bJxb) {
        const std::size_t n = w.nullPart ? w.nullPart : w.info.usKeyLength;
        if (!NextKey(w.a, w.info, std::vector<std::uint8_t>(n, 0), &start)) return 0;
        pLo = &start;
    }
    // The first key past the range (none: the range runs to the end).
    bool bStop = false;
    std::uint32_t ulStop = 0;
    if (pHi) {
        if (pHi->empty() && !bHiIncl) return 0;
        std::vector<std::uint8_t> past;
        const std::vector<std::uint8_t> *pPast = pHi;
        if (bHiIncl) pPast = NextKey(w.a, w.info, *pHi, &past) ? &past : nullptr;
        if (pPast && !pPast->empty()) {
            if (const INTERNAL_ERROR e = w.Seek(pPast, &ulStop)) return e;
            bStop = true;
        }
    }
    std::uint32_t r = 0;
    if (const INTERNAL_ERROR e = w.Seek(pLo, &r)) return e;
    return w.Run(r, pHi, bHiIncl, bStop, ulStop);
}

} // namespace

INTERNAL_ERROR WyxScanNullKeys(const WYX_ANALYSIS &a, const WYX_CONDITION &n, WYX_BITMAP *b)
{
    if (n.lOrder < 0 || std::size_t(n.lOrder) >= a.vOrders.size()) return WYX_ERR_INVALID;
    const WYX_ORDER_INFO &info = a.vOrders[std::size_t(n.lOrder)];
    Walk w(a, info, b);
    if (const INTERNAL_ERROR e = w.Open()) return e;
    const std::vector<std::uint8_t> null(WyxNullKeyLength(info, n), 0);
    std::uint32_t r = 0;
    if (const INTERNAL_ERROR e = w.ops->pfnGoTop(w.o, &r)) return e;
    return w.Run(r, &null, true);
}

bool WyxBinaryKey(const WYX_ORDER_INFO &o)
{
    // JXK character keys are stored mapped through the character table: bytes compare.
    return o.bJxb || o.cKeyType != 'C' || o.ucKind == INDEX_TYPE_JXK;
}

std::uint8_t WyxKeyBlank(const WYX_ORDER_INFO &o)
{
    std::uint8_t c = ' ';
    if (o.ucKind == INDEX_TYPE_JXK) ConvMapChars(&c, 1);
    return c;
}

INTERNAL_ERROR WyxCollectOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                std::vector<WYX_ORDER_INFO> *pv)
{
    pv->clear();
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const bool bJxb = gpstFileTable[w.ulOpenTable].ucTableType == TBL_TYPE_JXB;
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s) {
        const std::uint32_t ulEntry = w.aulIndex[s];
        if (!ulEntry || ulEntry >= gulIndexTableEntries) continue;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        if (x.ulUseCount == 0) continue;
        const bool bCompound = (x.ulFlags & INDEX_FLAG_COMPOUND) != 0;
        auto add = [&](std::int16_t sTag) {
            WYX_ORDER_INFO o;
            o.ucKind = x.ucIndexType;
            o.ulWorkArea = ulWorkArea;
            o.ulEntry = ulEntry;
            o.sSlot = s;
            o.sTag = sTag;
            o.bJxb = bJxb;
            o.bFullText = (x.ulFlags & INDEX_FLAG_CONTENT) != 0;
            if (x.ucIndexType == INDEX_TYPE_CDX || x.ucIndexType == INDEX_TYPE_CIDX || x.ucIndexType == INDEX_TYPE_IDX ||
                x.ucIndexType == INDEX_TYPE_JXK) {
                if (const INTERNAL_ERROR e = DescribeOrder(ulConnection, ulWorkArea, x, sTag, &o)) return e;
                if (sTag >= 0 && (x.astTags[std::size_t(sTag)].ulFlags & INDEX_FLAG_CONTENT)) o.bFullText = true;
            } else {
                // NTX orders carry no key description that a condition is matched with.
                o.ucKind = 0;
            }
            pv->push_back(std::move(o));
            return INTERNAL_ERROR(0);
        };
        if (bCompound && !x.astTags.empty()) {
            for (std::size_t t = 0; t < x.astTags.size(); ++t) {
                if (x.astTags[t].ulHeaderPos == 0) continue;
                if (const INTERNAL_ERROR e = add(std::int16_t(t))) return e;
            }
        } else if (const INTERNAL_ERROR e = add(-1)) {
            return e;
        }
    }
    return 0;
}

INTERNAL_ERROR WyxScanNode(const WYX_ANALYSIS &a, const WYX_CONDITION &n, WYX_BITMAP *b)
{
    if (n.lOrder < 0 || std::size_t(n.lOrder) >= a.vOrders.size()) return WYX_ERR_INVALID;
    const WYX_ORDER_INFO &info = a.vOrders[std::size_t(n.lOrder)];
    Walk w(a, info, b);
    if (const INTERNAL_ERROR e = w.Open()) return e;
    w.nullPart = WyxNullKeyLength(info, n);
    const std::vector<std::uint8_t> &v = n.vLiteral;
    switch (n.usOperator) {
    case WYX_OP_EQ:
    case WYX_OP_EXACT: return ScanRange(w, &v, true, &v, true);
    case WYX_OP_NE: {
        if (v.empty()) return 0;
        if (const INTERNAL_ERROR e = ScanRange(w, nullptr, true, &v, false)) return e;
        return ScanRange(w, &v, false, nullptr, false);
    }
    case WYX_OP_ALL: return ScanRange(w, nullptr, true, nullptr, false);
    case WYX_OP_LT: return ScanRange(w, nullptr, true, &v, false);
    case WYX_OP_LE: return ScanRange(w, nullptr, true, &v, true);
    case WYX_OP_GT:
    case WYX_OP_GE: {
        const bool bIncl = n.usOperator == WYX_OP_GE;
        if (n.bHasLiteral2) return ScanRange(w, &v, bIncl, &n.vLiteral2, n.usOperator2 == WYX_OP_LE);
        return ScanRange(w, &v, bIncl, nullptr, false);
    }
    case WYX_OP_SUBSTR: {
        // The key is a part of the constant text: every window of the key's length.
        const std::size_t k = n.usLeftLength;
        if (k == 0 || v.size() < k) return 0;
        for (std::size_t i = 0; i + k <= v.size(); ++i) {
            const std::vector<std::uint8_t> part(v.begin() + std::ptrdiff_t(i), v.begin() + std::ptrdiff_t(i + k));
            if (const INTERNAL_ERROR e = ScanRange(w, &part, true, &part, true)) return e;
        }
        return 0;
    }
    default: return WYX_ERR_INVALID;
    }
}
