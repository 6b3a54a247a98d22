// Content orders of open index files and open tables (fts_index.h).
#include "index/fts_index.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "expr/exp_compile.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/index_file.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "table/charset.h"
#include "table/dbf_format.h"
#include "table/memo_file.h"
#include "table/record.h"
#include "table/table_tables.h"
#include "table/table_util.h"

namespace {

INTERNAL_ERROR Logged(INTERNAL_ERROR e, std::uint32_t ulConnection, const char *pszText)
{
    LOG_ERROR(e, ulConnection, pszText);
    return e;
}

bool IsCompound(const INDEX_ENTRY &e) { return e.ucIndexType == INDEX_TYPE_CDX || e.ucIndexType == INDEX_TYPE_JXK; }

// The options block at a position, every size checked against the file.
INTERNAL_ERROR ReadOptions(INDEX_ENTRY &e, std::uint32_t ulConnection, std::uint32_t ulPos, FTS_OPTIONS *pst)
{
    const std::uint64_t ullOffset = e.ucIndexType == INDEX_TYPE_JXK ? std::uint64_t(ulPos) * e.ulPageSize : ulPos;
    std::uint8_t head[FTS_BLOCK_HEADER];
    if (ullOffset == 0 || ullOffset + FTS_BLOCK_HEADER > e.ullFileSize)
        return Logged(FTS_ERR_CORRUPT, ulConnection, e.szFileName);
    if (const INTERNAL_ERROR x = IndexReadAt(e, ulConnection, head, FTS_BLOCK_HEADER, ullOffset)) return x;
    std::uint32_t ulTotal = plat::GetU32(head + FTS_OFS_LENGTH);
    if (plat::GetU32(head + FTS_OFS_VERSION) >= 2) return Logged(FTS_ERR_VERSION, ulConnection, e.szFileName);
    if (ulTotal < FTS_BLOCK_MIN || ulTotal > FTS_BLOCK_MAX || ullOffset + ulTotal > e.ullFileSize)
        return Logged(FTS_ERR_CORRUPT, ulConnection, e.szFileName);
    std::vector<std::uint8_t> v(ulTotal);
    if (const INTERNAL_ERROR x = IndexReadAt(e, ulConnection, v.data(), ulTotal, ullOffset)) return x;
    if (const INTERNAL_ERROR x = FtsParseOptionsBlock(v.data(), ulTotal, pst)) return Logged(x, ulConnection, e.szFileName);
    return 0;
}

// The key expression of an order (its field name), from its header.
INTERNAL_ERROR KeyExpression(INDEX_ENTRY &e, std::uint32_t ulConnection, std::int16_t sTag, std::string *pstr)
{
    const bool bJxk = e.ucIndexType == INDEX_TYPE_JXK;
    CIDX_FILE_STORE store(&e.hFile, e.ulPageSize ? e.ulPageSize : CIDX_PAGE_SIZE, bJxk, e.szFileName);
    const std::uint32_t ulPos = sTag >= 0 ? e.astTags[std::size_t(sTag)].ulHeaderPos : 0;
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (const INTERNAL_ERROR x = CdxReadHeaderAt(&store, ulPos, h)) return Logged(x, ulConnection, e.szFileName);
    const char *p = reinterpret_cast<const char *>(h + CIDX_HOFS_POOL);
    pstr->assign(p, ::strnlen(p, CIDX_POOL_SIZE));
    return 0;
}

OPEN_TABLE *TableOf(std::uint32_t ulWorkArea)
{
    const std::uint32_t t = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    return t && t < gulFileTableSize ? &gpstFileTable[t] : nullptr;
}

bool IsTextColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == 4 || c.usType == 16 || c.usType == 20;
    return c.usType == 'C';
}

} // namespace

INTERNAL_ERROR FtsWorkAreaOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                 std::vector<FTS_ORDER_REF> *pv)
{
    pv->clear();
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return ErrInternal(9012);
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt) return Logged(ErrInternal(9012), ulConnection, nullptr);
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s) {
        const std::uint32_t ulEntry = w.aulIndex[s];
        if (!ulEntry || ulEntry >= gulIndexTableEntries) continue;
        INDEX_ENTRY &e = gpstIndexTable[ulEntry];
        std::vector<std::int16_t> tags;
        if (IsCompound(e)) {
            for (std::int16_t t = IndexFirstTag(e); t >= 0 && t <= IndexLastTag(e); t = IndexNextTag(e, t))
                if (std::size_t(t) < e.astTags.size() && e.astTags[std::size_t(t)].ulHeaderPos &&
                    (e.astTags[std::size_t(t)].ulFlags & CIDX_OPT_CONTENT))
                    tags.push_back(t);
        } else if (e.ucIndexType == INDEX_TYPE_CIDX && (e.ulFlags & CIDX_OPT_CONTENT)) {
            tags.push_back(-1);
        }
        for (std::int16_t t : tags) {
            FTS_ORDER_REF r;
            r.sSlot = s;
            r.sTag = t;
            r.ulEntry = ulEntry;
            FTS_OPTIONS opt;
            const std::uint32_t ulPos = t >= 0 ? e.astTags[std::size_t(t)].ulFtsOptionsPos : e.ulFtsOptionsPos;
            if (const INTERNAL_ERROR x = ReadOptions(e, ulConnection, ulPos, &opt)) return x;
            std::string strField;
            if (const INTERNAL_ERROR x = KeyExpression(e, ulConnection, t, &strField)) return x;
            std::int32_t lField = 0;
            if (const INTERNAL_ERROR x = FtsFieldNumber(*pt, strField.c_str(), &lField, ulConnection)) return x;
            if (const INTERNAL_ERROR x =
                    FtsCreateDescriptor(FtsArgsFromOptions(opt, w.ucAnsi, lField), &r.stDescriptor, ulConnection))
                return x;
            pv->push_back(std::move(r));
        }
    }
    return 0;
}

INTERNAL_ERROR FtsReadFieldText(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                                std::int32_t lField, const std::uint8_t *pucImage, FTS_WORDLIST *pst)
{
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt || lField < 0 || lField >= pt->usNumFields) return Logged(FTS_ERR_INTERNAL, ulConnection, nullptr);
    OPEN_TABLE &t = *pt;
    std::vector<std::uint8_t> rec;
    if (!pucImage) {
        rec.resize(t.ulRecordLength);
        if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) return e;
        pucImage = rec.data();
    }
    // Deciphering records for indexing is not built: an enciphered record is refused, never indexed as noise.
    if (TblIsRecordEncrypted(pucImage[0], t.ucTableType)) return Logged(ErrServer(7068), ulConnection, t.acTableName);
    const COLUMN_ENTRY &c = t.pstColumns[lField];
    if (std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength)
        return Logged(FTS_ERR_INTERNAL, ulConnection, t.acTableName);
    if (IsTextColumn(t, c))
        return FtsSetText(reinterpret_cast<const char *>(pucImage + c.usOffset), c.usLength, pst);
    if (MemoColumnAt(t, c.usOffset, false) != &c) return Logged(FTS_ERR_INTERNAL, ulConnection, t.acTableName);
    std::uint32_t ulBlock = 0, ulLength = 0;
    MemoGetReference(t, c, pucImage, &ulBlock, &ulLength, false);
    if (ulBlock == 0) return FtsSetText("", 0, pst);
    if (!t.hMemoFile.IsOpen()) return Logged(ErrInternal(9009), ulConnection, t.acTableName);
    std::uint8_t ucText = 1;
    const bool bDbf = t.ucTableType != TBL_TYPE_JXB;
    if (bDbf)
        if (const INTERNAL_ERROR e = MemoRead(ulTable, ulBlock, ulRecord, ulWorkArea, &ulLength, &ucText)) return e;
    if (ulLength > MemoMaxRead()) return Logged(ErrInternal(9063), ulConnection, t.acTableName);
    std::vector<std::uint8_t> v(ulLength);
    std::uint32_t n = ulLength;
    const std::uint8_t ucAccess =
        t.ucMemoType == TBL_MEMO_DBT ? MEMO_ACCESS_DBT : t.ucMemoType == TBL_MEMO_FPT ? MEMO_ACCESS_FPT : MEMO_ACCESS_JXV;
    MEMO_FILE m = MemoFileOf(t);
    if (ulLength)
        if (const INTERNAL_ERROR e = MemoReadBlock(m, ulBlock, 0, ucAccess, &n, &ucText, v.data())) return e;
    std::uint32_t ulSkip = 0;
    if (bDbf && (c.ucFlags == 'B' || c.ucFlags == 'I')) ulSkip = std::min<std::uint32_t>(16, n);
    return FtsSetText(reinterpret_cast<const char *>(v.data()) + ulSkip, n - ulSkip, pst);
}

namespace {

INTERNAL_ERROR Search(const FTS_DESCRIPTOR &d, const char *pszCondition, FTS_WORDLIST &l, std::uint32_t ulConnection,
                      bool *pb)
{
    FTS_QUERY q;
    if (const INTERNAL_ERROR e = FtsParseQuery(d, pszCondition, true, &q, ulConnection)) return e;
    if (const INTERNAL_ERROR e = FtsSplitWords(true, true, true, d, &l)) return e;
    return FtsMatchText(l, q, pb);
}

} // namespace

INTERNAL_ERROR FtsContains(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucImage,
                           std::uint32_t ulRecord, bool bStar, std::uint16_t usRecordOffset, const std::uint8_t *pucValue,
                           std::uint32_t ulValueLength, const char *pszCondition, bool *pbResult)
{
    *pbResult = false;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (bStar) {
        if (orders.empty()) return Logged(ErrServer(7102), ulConnection, pt ? pt->acTableName : nullptr);
        for (const FTS_ORDER_REF &r : orders) {
            FTS_WORDLIST l;
            if (const INTERNAL_ERROR e =
                    FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, r.stDescriptor.lFieldNumber, pucImage, &l))
                return e;
            if (const INTERNAL_ERROR e = Search(r.stDescriptor, pszCondition, l, ulConnection, pbResult)) return e;
            if (*pbResult) return 0;
        }
        return 0;
    }
    std::uint32_t ulColumn = 0;
    if (const INTERNAL_ERROR e = ExpFindColumn(*pt, usRecordOffset, &ulColumn)) return e;
    const FTS_DESCRIPTOR *pd = nullptr;
    for (const FTS_ORDER_REF &r : orders)
        if (r.stDescriptor.lFieldNumber == std::int32_t(ulColumn) && !pd) pd = &r.stDescriptor;
    FTS_DESCRIPTOR own;
    if (!pd) {
        // No content order on the column: the connection's word rules.
        // No dictionary sets them yet, so a connection without its own texts
        // uses the built-in ones as they are (nothing to copy or free).
        const USER_ENTRY *u = TblUser(ulConnection);
        const auto setting = [u](int i, const char *pszDefault) {
            return u && u->apszFtsTexts[i] && *u->apszFtsTexts[i] ? u->apszFtsTexts[i] : pszDefault;
        };
        FTS_DESCRIPTOR_ARGS a;
        a.ulMin = 0;
        a.ulMax = FTS_NO_MAXIMUM;
        a.pszDelimiters = setting(0, gpszFtsDefaultDelimiters);
        a.pszDrop = setting(1, gpszFtsDefaultDrop);
        a.pszConditional = setting(2, gpszFtsDefaultConditional);
        a.ucAnsi = gpstWorkAreaTable[ulWorkArea].ucAnsi;
        a.lFieldNumber = std::int32_t(ulColumn);
        if (const INTERNAL_ERROR e = FtsCreateDescriptor(a, &own, ulConnection)) return e;
        pd = &own;
    }
    FTS_WORDLIST l;
    const COLUMN_ENTRY &c = pt->pstColumns[ulColumn];
    if (!pucValue || MemoColumnAt(*pt, c.usOffset, true) == &c || MemoColumnAt(*pt, c.usOffset, false) == &c) {
        if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, std::int32_t(ulColumn), pucImage, &l))
            return e;
    } else {
        FtsSetText(reinterpret_cast<const char *>(pucValue), ulValueLength, &l);
    }
    return Search(*pd, pszCondition, l, ulConnection, pbResult);
}

INTERNAL_ERROR FtsUpdateRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                               const std::uint8_t *pucOldImage, const std::uint8_t *pucNewImage)
{
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt) return 0;
    bool bAny = false;
    for (std::int16_t s = 0; s < INDEX_SLOTS && !bAny; ++s) bAny = gpstWorkAreaTable[ulWorkArea].aulIndex[s] != 0;
    if (!bAny) return 0;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    const bool bJxb = pt->ucTableType == TBL_TYPE_JXB;
    for (const FTS_ORDER_REF &r : orders) {
        const FTS_DESCRIPTOR &d = r.stDescriptor;
        if (d.sNotMaintained) continue;
        const COLUMN_ENTRY &c = pt->pstColumns[d.lFieldNumber];
        if (!IsTextColumn(*pt, c)) continue;
        FTS_WORDLIST oldWords, newWords;
        const bool bOldGone = bJxb && (pucOldImage[0] & JXB_STATUS_DELETED);
        const bool bNewGone = bJxb && (pucNewImage[0] & JXB_STATUS_DELETED);
        if (!bOldGone)
            if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, d.lFieldNumber, pucOldImage, &oldWords))
                return e;
        if (!bNewGone)
            if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, d.lFieldNumber, pucNewImage, &newWords))
                return e;
        FtsSplitWords(true, true, true, d, &oldWords);
        FtsSplitWords(true, true, true, d, &newWords);
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        if (const INTERNAL_ERROR e = FtsUpdateWordKeys(k, d, ulRecord, oldWords, newWords, false)) return e;
    }
    return 0;
}

// ---- verification -------------------------------------------------------------------------

INTERNAL_ERROR FtsVerifyIndex(std::uint32_t ulConnection, std::uint32_t ulWorkArea)
{
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    for (const FTS_ORDER_REF &r : orders) {
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        std::vector<std::uint8_t> rec(pt->ulRecordLength);
        const FTS_READ_TEXT read = [&](std::uint32_t ulRecord, bool *pbSkip, FTS_WORDLIST *l) -> INTERNAL_ERROR {
            if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) return e;
            *pbSkip = pt->ucTableType == TBL_TYPE_JXB && (rec[0] & JXB_STATUS_DELETED);
            if (*pbSkip) return 0;
            return FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, r.stDescriptor.lFieldNumber, rec.data(), l);
        };
        std::string report;
        const INTERNAL_ERROR e = FtsVerifyOrder(k, r.stDescriptor, pt->ulRecordCount, read, &report);
        if (e == FTS_ERR_CORRUPT) return Logged(e, ulConnection, report.c_str());
        if (e) return e;
    }
    return 0;
}

// ---- keys of an open order -----------------------------------------------------------------

FTS_INDEX_KEYS::FTS_INDEX_KEYS(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_ORDER_REF &stRef)
    : ulConnection_(ulConnection), ulWorkArea_(ulWorkArea)
{
    stRef_.sSlot = stRef.sSlot;
    stRef_.sTag = stRef.sTag;
    stRef_.ulEntry = stRef.ulEntry;
}

FTS_INDEX_KEYS::~FTS_INDEX_KEYS() { delete pStore_; }

INTERNAL_ERROR FTS_INDEX_KEYS::Open()
{
    if (!stRef_.ulEntry || stRef_.ulEntry >= gulIndexTableEntries) return ErrInternal(9007);
    INDEX_ENTRY &e = gpstIndexTable[stRef_.ulEntry];
    const bool bJxk = e.ucIndexType == INDEX_TYPE_JXK;
    delete pStore_;
    pStore_ = new CIDX_FILE_STORE(&e.hFile, e.ulPageSize ? e.ulPageSize : CIDX_PAGE_SIZE, bJxk, e.szFileName);
    stTree_ = CIDX_ORDER{};
    stTree_.pStore = pStore_;
    stTree_.pszName = e.szFileName;
    stTree_.ucAnsi = gpstWorkAreaTable[ulWorkArea_].ucAnsi;
    stTree_.ucPad = ' ';
    stTree_.bJxk = bJxk;
    const OPEN_TABLE *pt = TableOf(ulWorkArea_);
    bMapped = pt && pt->ucTableType == TBL_TYPE_JXB;
    return Refresh();
}

INTERNAL_ERROR FTS_INDEX_KEYS::Refresh()
{
    INDEX_ENTRY &e = gpstIndexTable[stRef_.ulEntry];
    if (stRef_.sTag >= 0) {
        if (std::size_t(stRef_.sTag) >= e.astTags.size()) return ErrInternal(9007);
        const INDEX_TAG &t = e.astTags[std::size_t(stRef_.sTag)];
        stTree_.ulRoot = t.ulRoot;
        stTree_.ulFreeHead = t.ulFreePage;
        stTree_.ulKeyLength = t.usKeyLength;
        stTree_.ulFlags = t.ulFlags;
        stTree_.ucBinary = t.ucBinaryKey;
    } else {
        stTree_.ulRoot = e.ulRoot;
        stTree_.ulFreeHead = e.ulFreePage;
        stTree_.ulKeyLength = e.usKeyLength;
        stTree_.ulFlags = e.ulFlags;
        stTree_.ucBinary = e.ucBinaryKey;
    }
    stTree_.bOccurrences = (stTree_.ulFlags & CIDX_OPT_CONTENT) != 0;
    // Pages change under the frame's writes and other programs': no decoded leaf is kept between calls.
    CidxDropCache(&stTree_);
    return static_cast<CIDX_FILE_STORE *>(pStore_)->Refresh();
}

INTERNAL_ERROR FTS_INDEX_KEYS::Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn)
{
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection_, ulWorkArea_, stRef_.sSlot, stRef_.sTag, &o)) return e;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return e;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    INTERNAL_ERROR e = 0;
    if (ops && ops->pfnRefreshHeader && o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY) e = ops->pfnRefreshHeader(o);
    if (!e) e = Refresh();
    if (!e) {
        FTS_TREE_KEYS t(&stTree_);
        e = t.Scan(pucFrom, ulFromLength, fn);
    }
    IndexUnlockOrder(o, ulLock);
    return e;
}

INTERNAL_ERROR FTS_INDEX_KEYS::FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey,
                                       std::uint32_t *pulRecord, std::uint16_t *pusCount)
{
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection_, ulWorkArea_, stRef_.sSlot, stRef_.sTag, &o)) return e;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return e;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    INTERNAL_ERROR e = 0;
    if (ops && ops->pfnRefreshHeader && o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY) e = ops->pfnRefreshHeader(o);
    if (!e) e = Refresh();
    if (!e) {
        FTS_TREE_KEYS t(&stTree_);
        e = t.FindKey(pucKey, ulRecord, pbKey, pulRecord, pusCount);
    }
    IndexUnlockOrder(o, ulLock);
    return e;
}

INTERNAL_ERROR FTS_INDEX_KEYS::InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    bool bAdded = false;
    return IndexInsertKey(ulConnection_, gpstWorkAreaTable[ulWorkArea_].usHandle, stRef_.sSlot, stRef_.sTag,
                          stRef_.ulEntry, ulRecord, bMapped ? IntrnGetTables(true).pucWeights[' '] : ' ', pucKey,
                          &bAdded, false, usCount);
}

INTERNAL_ERROR FTS_INDEX_KEYS::DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord)
{
    return IndexDeleteKey(ulConnection_, gpstWorkAreaTable[ulWorkArea_].usHandle, stRef_.sSlot, stRef_.sTag,
                          stRef_.ulEntry, ulRecord, 0, pucKey, false);
}

INTERNAL_ERROR FTS_INDEX_KEYS::SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    bool bKey = false;
    std::uint32_t ulFound = 0;
    std::uint16_t usOld = 0;
    if (const INTERNAL_ERROR e = FindKey(pucKey, ulRecord, &bKey, &ulFound, &usOld)) return e;
    if (!bKey || ulFound != ulRecord) return Logged(CIDX_ERR_CORRUPT, ulConnection_, gpstIndexTable[stRef_.ulEntry].szFileName);
    if (const INTERNAL_ERROR e = DeleteKey(pucKey, ulRecord)) return e;
    return InsertKey(pucKey, ulRecord, usCount);
}
