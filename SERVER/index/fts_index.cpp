// Content orders of open index files and open tables (fts_index.h).
#include "index/fts_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "client/error_codes.h"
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
#include "table/memo_format.h"
#include "table/record.h"
#include "table/table_tables.h"
#include "table/table_util.h"

namespace {

INTERNAL_ERROR Logged(INTERNAL_ERROR e, std::uint32_t ulConnection, const char *pszText)
{
    LOG_ERROR(e, ulConnection, pszText);
    return e;
}

// These kinds hold several orders, found through astTags; a compact IDX holds one, described by
// the entry itself and named by tag -1 here.
bool IsCompound(const INDEX_ENTRY &e) { return e.ucIndexType == INDEX_TYPE_CDX || e.ucIndexType == INDEX_TYPE_JXK; }

// The options block at a position, every size checked against the file.
INTERNAL_ERROR ReadOptions(INDEX_ENTRY &e, std::uint32_t ulConnection, std::uint32_t ulPos, FTS_OPTIONS *pst)
{
    // JXK files give the position as a page number, the others as a byte offset. The product is
    // formed in 64 bits so that a high page number cannot wrap: page 3 of 1024 bytes is offset
    // 3072.
    const std::uint64_t ullOffset = e.ucIndexType == INDEX_TYPE_JXK ? std::uint64_t(ulPos) * e.ulPageSize : ulPos;
    std::uint8_t head[FTS_BLOCK_HEADER];
    // Offset 0 is where the file's own header lies, so it can never be an options block.
    if (ullOffset == 0 || ullOffset + FTS_BLOCK_HEADER > e.ullFileSize)
        return Logged(FTS_ERR_CORRUPT, ulConnection, e.szFileName);
    if (const INTERNAL_ERROR x = IndexReadAt(e, ulConnection, head, FTS_BLOCK_HEADER, ullOffset)) return x;
    std::uint32_t ulTotal = plat::GetU32(head + FTS_OFS_LENGTH);
    // Tested before the length, so that a block of a later version is reported as such and not as
    // corrupt.
    if (plat::GetU32(head + FTS_OFS_VERSION) >= 2) return Logged(FTS_ERR_VERSION, ulConnection, e.szFileName);
    // The length comes from the file; it is bounded here before it sizes the buffer below.
    if (ulTotal < FTS_BLOCK_MIN || ulTotal > FTS_BLOCK_MAX || ullOffset + ulTotal > e.ullFileSize)
        return Logged(FTS_ERR_CORRUPT, ulConnection, e.szFileName);
    std::vector<std::uint8_t> v(ulTotal);
    // The whole block is read again from its start, since the parser expects the fixed header in
    // front of the texts.
    if (const INTERNAL_ERROR x = IndexReadAt(e, ulConnection, v.data(), ulTotal, ullOffset)) return x;
    if (const INTERNAL_ERROR x = FtsParseOptionsBlock(v.data(), ulTotal, pst)) return Logged(x, ulConnection, e.szFileName);
    return 0;
}

// The key expression of an order (its field name), from its header.
INTERNAL_ERROR KeyExpression(INDEX_ENTRY &e, std::uint32_t ulConnection, std::int16_t sTag, std::string *pstr)
{
    const bool bJxk = e.ucIndexType == INDEX_TYPE_JXK;
    CIDX_FILE_STORE store(&e.hFile, e.ulPageSize ? e.ulPageSize : CIDX_PAGE_SIZE, bJxk, e.szFileName);
    // A single compact order has its header at the start of the file, a tag at the position its
    // tag entry names.
    const std::uint32_t ulPos = sTag >= 0 ? e.astTags[std::size_t(sTag)].ulHeaderPos : 0;
    std::uint8_t h[CIDX_HEADER_SIZE];
    if (const INTERNAL_ERROR x = CdxReadHeaderAt(&store, ulPos, h)) return Logged(x, ulConnection, e.szFileName);
    const char *p = reinterpret_cast<const char *>(h + CIDX_HOFS_POOL);
    // The length is limited to the pool, so an expression that fills it without a terminator is
    // not read past its end.
    pstr->assign(p, ::strnlen(p, CIDX_POOL_SIZE));
    return 0;
}

// The work area number must already be in range. Null means that no table is open there: table
// number 0 stands for none.
OPEN_TABLE *TableOf(std::uint32_t ulWorkArea)
{
    const std::uint32_t t = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    return t && t < gulFileTableSize ? &gpstFileTable[t] : nullptr;
}

bool IsTextColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    // The table type decides first, because JXB columns carry numeric type codes and the other
    // tables a letter in the same member.
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == 4 || c.usType == 16 || c.usType == 20;
    return c.usType == 'C';
}

// Comparing addresses makes sure that the varchar column found at the offset is this very column
// and not another entry.
bool IsVarcharColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c) { return MemoColumnAt(t, c.usOffset, true) == &c; }

// Where the text of a DBF memo value starts: binary and image columns, and
// values that begin with a binary header, carry 16 header bytes first.
std::uint32_t HeaderSkip(const OPEN_TABLE &t, const COLUMN_ENTRY &c, const std::uint8_t *p, std::uint32_t n,
                         std::uint32_t *pulText)
{
    *pulText = n;
    if (t.ucTableType == TBL_TYPE_JXB) return 0;
    // The length test comes first so that a full header is there to look at. The length the header
    // states is capped by what was read: 100 bytes with a header claiming 200 leave 84 bytes of
    // text.
    if (n >= MEMO_BLOB_HEADER_SIZE && MemoIsBinaryHeader(p, n)) {
        *pulText = std::min<std::uint32_t>(MemoBinaryDataLength(p), n - MEMO_BLOB_HEADER_SIZE);
        return MEMO_BLOB_HEADER_SIZE;
    }
    if (c.ucFlags != 'B' && c.ucFlags != 'I') return 0;
    // A value shorter than a header is skipped whole: 10 bytes give a skip of 10 and an empty
    // text.
    const std::uint32_t ulSkip = std::min<std::uint32_t>(MEMO_BLOB_HEADER_SIZE, n);
    *pulText = n - ulSkip;
    return ulSkip;
}

// A varchar field's text: the stored length in its last two bytes (none
// when its last six bytes are blank); a text that fits the width less two
// lies in the field, a longer one keeps width less six bytes there and the
// rest in the memo block named before the length.
INTERNAL_ERROR VarcharText(std::uint32_t ulConnection, OPEN_TABLE &t, const COLUMN_ENTRY &c,
                           const std::uint8_t *pucImage, FTS_WORDLIST *pst)
{
    const std::uint8_t *f = pucImage + c.usOffset;
    // For a width of 20, a length of 18 or less lies wholly in the field. A length of 30 leaves 14
    // bytes in the field and 16 in the memo block whose number is in bytes 14 to 17.
    const std::uint32_t w = c.usLength;
    bool bBlank = true;
    for (std::uint32_t i = w - 6; i < w; ++i) bBlank = bBlank && f[i] == ' ';
    const std::uint32_t ulLength = bBlank ? 0 : plat::GetU16(f + w - 2);
    if (ulLength <= w - 2) return FtsSetText(reinterpret_cast<const char *>(f), ulLength, pst);
    const std::uint32_t ulInline = w - 6, ulRest = ulLength - ulInline;
    const std::uint32_t ulBlock = plat::GetU32(f + w - 6);
    // Checked before allocating and reading: the rest of a long text needs an open memo file, a
    // block number and a memo kind other than DBT.
    if (!t.hMemoFile.IsOpen() || ulBlock == 0 || t.ucMemoType == TBL_MEMO_DBT)
        return Logged(ERR_BAD_FILE_HANDLE, ulConnection, t.acTableName);
    std::vector<char> v(ulLength);
    std::memcpy(v.data(), f, ulInline);
    // Goes in as the room left behind the inline part and comes back as the bytes read. The
    // smaller of the two counts below, so a short block gives a shorter text and a long one cannot
    // run past the buffer.
    std::uint32_t n = ulRest;
    std::uint8_t ucText = 1;
    MEMO_FILE m = MemoFileOf(t);
    const std::uint8_t ucAccess = t.ucMemoType == TBL_MEMO_FPT ? MEMO_ACCESS_FPT_RAW : MEMO_ACCESS_JXV;
    if (const INTERNAL_ERROR e =
            MemoReadBlock(m, ulBlock, 0, ucAccess, &n, &ucText, reinterpret_cast<std::uint8_t *>(v.data()) + ulInline))
        return Logged(e, ulConnection, t.acTableName);
    return FtsSetText(v.data(), ulInline + std::min(n, ulRest), pst);
}

} // namespace

// Collects a reference for each content order of the work area, in slot order and then tag order.
// Options and key expression are read from the index files on each call. The first order that
// fails ends the call, and the list may then hold the orders before it.
INTERNAL_ERROR FtsWorkAreaOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                 std::vector<FTS_ORDER_REF> *pv)
{
    pv->clear();
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return ERR_BAD_WORK_AREA;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt) return Logged(ERR_BAD_WORK_AREA, ulConnection, nullptr);
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s) {
        const std::uint32_t ulEntry = w.aulIndex[s];
        if (!ulEntry || ulEntry >= gulIndexTableEntries) continue;
        INDEX_ENTRY &e = gpstIndexTable[ulEntry];
        // Tags are gathered first so that compound files and single orders share the code that
        // builds a reference. A tag with header position 0 is passed over as unused.
        std::vector<std::int16_t> tags;
        if (IsCompound(e)) {
            for (std::int16_t t = IndexFirstTag(e); t >= 0 && t <= IndexLastTag(e); t = IndexNextTag(e, t))
                if (std::size_t(t) < e.astTags.size() && e.astTags[std::size_t(t)].ulHeaderPos &&
                    (e.astTags[std::size_t(t)].ulFlags & CIDX_OPT_CONTENT))
                    tags.push_back(t);
        } else if (e.ucIndexType == INDEX_TYPE_CIDX && (e.ulFlags & CIDX_OPT_CONTENT)) {
            // The mark of a single order; the positions below and FTS_INDEX_KEYS::Refresh then use
            // the entry's own members in place of a tag's.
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
            // The stored expression is a field name, so the order is tied to its column by looking
            // that name up in the table open now.
            if (const INTERNAL_ERROR x = FtsFieldNumber(*pt, strField.c_str(), &lField, ulConnection)) return x;
            // The options come from the file, but the character set comes from the work area; the
            // same order can therefore have different word rules in two work areas.
            if (const INTERNAL_ERROR x =
                    FtsCreateDescriptor(FtsArgsFromOptions(opt, w.ucAnsi, lField), &r.stDescriptor, ulConnection))
                return x;
            pv->push_back(std::move(r));
        }
    }
    return 0;
}

namespace {

// What the content orders of a work area are made of, as far as it can be
// seen without reading a file: the table and its columns, the character
// set, and for each slot the entry, its handle's change stamp (a new open,
// and every write of this process through it, give a new one) and the
// content tags with their header and options positions.
bool OrdersKey(std::uint32_t ulWorkArea, std::vector<std::uint64_t> *pv)
{
    // An empty key goes with the result false; FtsWorkAreaOrdersKept takes it as a sign not to
    // keep what it reads.
    pv->clear();
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return false;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt) return false;
    // The work area number has to stay the first element, because FtsWorkAreaOrdersKept looks
    // there for the list to replace.
    pv->insert(pv->end(), {ulWorkArea, w.ulOpenTable, reinterpret_cast<std::uintptr_t>(pt->pstColumns), pt->usNumFields,
                           w.ucAnsi});
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s) {
        const std::uint32_t ulEntry = w.aulIndex[s];
        if (!ulEntry || ulEntry >= gulIndexTableEntries) continue;
        INDEX_ENTRY &e = gpstIndexTable[ulEntry];
        // Slot and entry share one number, slot 2 with entry 5 giving 0x200000005. The tag count
        // goes through 16 unsigned bits, so a negative count is not spread over the upper bits.
        pv->insert(pv->end(), {std::uint64_t(s) << 32 | ulEntry, plat::FileChangeStamp(e.hFile), e.ucIndexType, e.ulFlags,
                               e.ulFtsOptionsPos, std::uint64_t(std::uint16_t(e.sTagCount))});
        if (!IsCompound(e)) continue;
        for (std::int16_t t = IndexFirstTag(e); t >= 0 && t <= IndexLastTag(e); t = IndexNextTag(e, t)) {
            if (std::size_t(t) >= e.astTags.size()) break;
            const INDEX_TAG &g = e.astTags[std::size_t(t)];
            // Other tags are left out of the key; a change to the file holding them still shows in
            // the change stamp.
            if (g.ulHeaderPos && (g.ulFlags & CIDX_OPT_CONTENT))
                pv->insert(pv->end(), {std::uint64_t(t), g.ulHeaderPos, g.ulFtsOptionsPos, g.ulFlags});
        }
    }
    return true;
}

// The orders of the last few work areas this thread searched record by record.
struct KEPT_ORDERS {
    std::vector<std::uint64_t> vKey;
    // Shared, so a caller that is still using a list keeps it alive when its place here is given
    // to another.
    std::shared_ptr<const std::vector<FTS_ORDER_REF>> pOrders;
};
constexpr std::size_t kKeptOrders = 8;
// One set per thread, so looking up and replacing need no lock.
thread_local std::vector<KEPT_ORDERS> tlKeptOrders;
// The place to be overwritten next once all are taken; it moves on by one each time and wraps
// around.
thread_local std::size_t tlNextKept = 0;

} // namespace

INTERNAL_ERROR FtsWorkAreaOrdersKept(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                     std::shared_ptr<const std::vector<FTS_ORDER_REF>> *pp)
{
    pp->reset();
    std::vector<std::uint64_t> key;
    // A full match of the key returns the kept list without reading any file. Any difference, such
    // as a new change stamp, falls through to a fresh read.
    if (OrdersKey(ulWorkArea, &key))
        for (const KEPT_ORDERS &k : tlKeptOrders)
            if (k.vKey == key) return *pp = k.pOrders, 0;
    // Read after the key was taken: a change meanwhile gives another key next time.
    auto v = std::make_shared<std::vector<FTS_ORDER_REF>>();
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, v.get())) return e;
    *pp = v;
    if (key.empty()) return 0;
    // A work area has at most one kept list, so its outdated one is replaced before another work
    // area's place is touched.
    for (KEPT_ORDERS &k : tlKeptOrders)
        if (k.vKey.size() > 1 && k.vKey[0] == ulWorkArea) return k = {std::move(key), v}, 0;
    if (tlKeptOrders.size() < kKeptOrders) {
        tlKeptOrders.push_back({std::move(key), v});
    } else {
        // With eight lists kept, a ninth work area takes place 0 and the tenth place 1.
        tlKeptOrders[tlNextKept] = {std::move(key), v};
        tlNextKept = (tlNextKept + 1) % kKeptOrders;
    }
    return 0;
}

// Leaves the field's text in pst, ready for FtsSplitWords or a matcher. Without an image the
// stored record is read, so the result then depends on whether the caller has written the record
// yet. An image must be a full record, as its first byte and the column's offset are both used.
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
    if (TblIsRecordEncrypted(pucImage[0], t.ucTableType)) return Logged(ERR_ENCRYPTION_REQUIRED, ulConnection, t.acTableName);
    const COLUMN_ENTRY &c = t.pstColumns[lField];
    // The sum is formed in 32 bits and checked here, so that the branches below can take the
    // column's bytes from the image.
    if (std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength)
        return Logged(FTS_ERR_INTERNAL, ulConnection, t.acTableName);
    if (IsTextColumn(t, c))
        return FtsSetText(reinterpret_cast<const char *>(pucImage + c.usOffset), c.usLength, pst);
    if (IsVarcharColumn(t, c)) return VarcharText(ulConnection, t, c, pucImage, pst);
    // What is neither text, varchar nor memo has no words to give and is an error here;
    // FtsUpdateRecord skips such columns before calling.
    if (MemoColumnAt(t, c.usOffset, false) != &c) return Logged(FTS_ERR_INTERNAL, ulConnection, t.acTableName);
    std::uint32_t ulBlock = 0, ulLength = 0;
    MemoGetReference(t, c, pucImage, &ulBlock, &ulLength, false);
    // Block 0 means that nothing is stored; the text is empty and the memo file need not be open.
    if (ulBlock == 0) return FtsSetText("", 0, pst);
    if (!t.hMemoFile.IsOpen()) return Logged(ERR_BAD_FILE_HANDLE, ulConnection, t.acTableName);
    // A DBF table's memo file tells the length, a JXB record holds it.
    if ((t.ucTableType != TBL_TYPE_JXB) == (t.ucMemoType == TBL_MEMO_JXV))
        return Logged(ERR_BAD_MEMO_TYPE, ulConnection, t.acTableName);
    // Read straight into the list's buffer (kept from the last text when
    // the caller reuses the list), zero-terminated as FtsSetText leaves it.
    pst->vWords.clear();
    // Emptied before the read, so a failure does not leave the previous record's words and length
    // in a reused list.
    pst->ulTextLength = 0;
    std::uint32_t n = 0;
    std::uint8_t ucText = 1;
    if (const INTERNAL_ERROR e =
            MemoReadValue(MemoFileOf(t), ulBlock, ulLength, ulRecord, ulWorkArea, pst->vText, &n, &ucText))
        return e == ERR_BAD_COMMAND_VALUE ? Logged(e, ulConnection, t.acTableName) : e;
    std::uint8_t *v = reinterpret_cast<std::uint8_t *>(pst->vText.data());
    std::uint32_t ulText = 0;
    const std::uint32_t ulSkip = HeaderSkip(t, c, v, n, &ulText);
    // Source and target overlap when the text is longer than the header, which memmove allows and
    // memcpy does not.
    if (ulSkip) std::memmove(v, v + ulSkip, ulText);
    // Written behind the text and not counted in its length. The buffer needs one byte more than
    // the value for it when no header was skipped.
    v[ulText] = 0;
    pst->ulTextLength = ulText;
    return 0;
}

namespace {

// Works on the raw text in vText and not on split words, so the caller needs FtsReadFieldText or
// FtsSetText but no FtsSplitWords before it.
INTERNAL_ERROR Search(const FTS_DESCRIPTOR &d, const char *pszCondition, FTS_WORDLIST &l, std::uint32_t ulConnection,
                      bool *pb)
{
    FTS_TEXT_MATCHER *m = nullptr;
    if (const INTERNAL_ERROR e = FtsMatcherKept(d, pszCondition, ulConnection, &m)) return e;
    return m->MatchText(l.vText.data(), l.ulTextLength, pb);
}

} // namespace

// Tests one record against a condition. With bStar the fields of all content orders are tried
// until one matches; otherwise the column at the offset is tested, under the word rules of an
// order on it or, without one, those of the connection. On an error *pbResult is not to be used.
INTERNAL_ERROR FtsContains(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucImage,
                           std::uint32_t ulRecord, bool bStar, std::uint16_t usRecordOffset, const std::uint8_t *pucValue,
                           std::uint32_t ulValueLength, const char *pszCondition, bool *pbResult)
{
    *pbResult = false;
    // Record after record of one filter: the orders as last read while
    // nothing they are made of changed, and one text buffer.
    std::shared_ptr<const std::vector<FTS_ORDER_REF>> kept;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrdersKept(ulConnection, ulWorkArea, &kept)) return e;
    const std::vector<FTS_ORDER_REF> &orders = *kept;
    // Kept per thread so that its buffer is reused from record to record; each use below fills it
    // anew before searching.
    thread_local FTS_WORDLIST l;
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (bStar) {
        // A search over all indexed fields has nothing to go by without an order, while a search
        // of a named column can still do without one.
        if (orders.empty()) return Logged(ERR_NO_FTS_INDEX, ulConnection, pt ? pt->acTableName : nullptr);
        // Each order is matched under its own descriptor, so two orders on one field may judge the
        // same text differently.
        for (const FTS_ORDER_REF &r : orders) {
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
    // When several orders index the column, the first in slot and tag order sets the word rules.
    for (const FTS_ORDER_REF &r : orders)
        if (r.stDescriptor.lFieldNumber == std::int32_t(ulColumn) && !pd) pd = &r.stDescriptor;
    // Declared outside the branch because pd may point to it until the search at the end.
    FTS_DESCRIPTOR own;
    if (!pd) {
        // No content order on the column: the connection's word rules.
        // No dictionary sets them yet, so a connection without its own texts
        // uses the built-in ones as they are (nothing to copy or free).
        const USER_ENTRY *u = TblUser(ulConnection);
        // A text that is null or empty counts as not set, and the default takes its place.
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
    const COLUMN_ENTRY &c = pt->pstColumns[ulColumn];
    // For varchar and memo columns the record bytes may hold just a part of the text or a
    // reference to it, so the full text is read even when a value was passed.
    if (!pucValue || MemoColumnAt(*pt, c.usOffset, true) == &c || MemoColumnAt(*pt, c.usOffset, false) == &c) {
        if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, std::int32_t(ulColumn), pucImage, &l))
            return e;
    } else {
        FtsSetText(reinterpret_cast<const char *>(pucValue), ulValueLength, &l);
    }
    return Search(*pd, pszCondition, l, ulConnection, pbResult);
}

// Moves a record's keys from the words of its old image to those of its new one in each maintained
// order. Both texts are read before that order is touched. For a memo column the block named by
// the old image must still be readable at this time.
INTERNAL_ERROR FtsUpdateRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                               const std::uint8_t *pucOldImage, const std::uint8_t *pucNewImage)
{
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    if (!pt) return 0;
    bool bAny = false;
    // A cheap look at the slots spares tables without indexes the reading of order options on each
    // write.
    for (std::int16_t s = 0; s < INDEX_SLOTS && !bAny; ++s) bAny = gpstWorkAreaTable[ulWorkArea].aulIndex[s] != 0;
    if (!bAny) return 0;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    const bool bJxb = pt->ucTableType == TBL_TYPE_JXB;
    for (const FTS_ORDER_REF &r : orders) {
        const FTS_DESCRIPTOR &d = r.stDescriptor;
        // Orders marked as not maintained keep the keys they have; record changes pass them by.
        if (d.sNotMaintained) continue;
        if (d.lFieldNumber < 0 || d.lFieldNumber >= pt->usNumFields) continue;
        const COLUMN_ENTRY &c = pt->pstColumns[d.lFieldNumber];
        const bool bVarchar = IsVarcharColumn(*pt, c);
        const bool bMemo = MemoColumnAt(*pt, c.usOffset, false) == &c;
        if (!IsTextColumn(*pt, c) && !bVarchar && !bMemo) continue;
        FTS_WORDLIST oldWords, newWords;
        // A deleted JXB record has no words in the orders. Deleting one therefore compares its
        // words with an empty list, which takes its keys out, and recalling it does the reverse.
        // Other tables keep the words of deleted records.
        const bool bOldGone = bJxb && (pucOldImage[0] & JXB_STATUS_DELETED);
        const bool bNewGone = bJxb && (pucNewImage[0] & JXB_STATUS_DELETED);
        if (bMemo) {
            // The memo write keeps the order on the text the record refers
            // to: a record that keeps its reference (and, JXB, its
            // deleted state) changes no words. A new reference, block 0 (an
            // empty text) among them, moves the keys from the stored text to
            // the one the new image names.
            std::uint32_t b0 = 0, l0 = 0, b1 = 0, l1 = 0;
            MemoGetReference(*pt, c, pucOldImage, &b0, &l0, false);
            MemoGetReference(*pt, c, pucNewImage, &b1, &l1, false);
            if (b0 == b1 && l0 == l1 && bOldGone == bNewGone) continue;
        }
        if (!bOldGone)
            if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, d.lFieldNumber, pucOldImage, &oldWords))
                return e;
        if (!bNewGone)
            if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, d.lFieldNumber, pucNewImage, &newWords))
                return e;
        FtsSplitWords(true, true, true, d, &oldWords);
        FtsSplitWords(true, true, true, d, &newWords);
        // The constructor just notes which order is meant; Open has to succeed before the keys can
        // be used.
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        if (const INTERNAL_ERROR e = FtsUpdateWordKeys(k, d, ulRecord, oldWords, newWords, bVarchar)) return e;
    }
    return 0;
}

// Has to run before the new text is stored: the old words come from what the record and memo file
// hold now, the new ones from the text passed in.
INTERNAL_ERROR FtsUpdateMemo(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                             std::uint32_t ulFieldOffset, const std::uint8_t *pucText, std::uint32_t ulLength)
{
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    // The column lookup takes a 16-bit offset. A larger one would be cut down and could name
    // another column: 0x10004 would become 4.
    if (!pt || ulFieldOffset > 0xFFFF) return 0;
    bool bAny = false;
    for (std::int16_t s = 0; s < INDEX_SLOTS && !bAny; ++s) bAny = gpstWorkAreaTable[ulWorkArea].aulIndex[s] != 0;
    if (!bAny) return 0;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    if (orders.empty()) return 0;
    std::uint32_t ulColumn = 0;
    if (const INTERNAL_ERROR e = ExpFindColumn(*pt, std::uint16_t(ulFieldOffset), &ulColumn)) return e;
    for (const FTS_ORDER_REF &r : orders) {
        const FTS_DESCRIPTOR &d = r.stDescriptor;
        if (d.sNotMaintained || d.lFieldNumber != std::int32_t(ulColumn)) continue;
        FTS_WORDLIST oldWords, newWords;
        // The null image makes this read the stored record, and through it the text about to be
        // replaced.
        if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, d.lFieldNumber, nullptr, &oldWords))
            return e;
        const COLUMN_ENTRY &c = pt->pstColumns[ulColumn];
        // A DBF value comes with its trailing byte, which no memo file keeps as text.
        const bool bDbf = pt->ucTableType != TBL_TYPE_JXB;
        // A DBF value passed with 11 bytes is indexed as 10; length 0 stays 0 and does not wrap.
        const std::uint32_t ulStored = bDbf && ulLength ? ulLength - 1 : ulLength;
        std::uint32_t ulText = 0;
        // The same header rule as in FtsReadFieldText, so that the words entered now are those a
        // later read will find and remove.
        const std::uint32_t ulSkip = HeaderSkip(*pt, c, pucText, ulStored, &ulText);
        // A DBT text value ends at its first terminator, as a read of it does.
        if (pt->ucMemoType == TBL_MEMO_DBT && !ulSkip)
            if (const void *z = std::memchr(pucText, 0x1A, ulText)) ulText = std::uint32_t(static_cast<const std::uint8_t *>(z) - pucText);
        FtsSetText(reinterpret_cast<const char *>(pucText) + ulSkip, ulText, &newWords);
        FtsSplitWords(true, true, true, d, &oldWords);
        FtsSplitWords(true, true, true, d, &newWords);
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        if (const INTERNAL_ERROR e = FtsUpdateWordKeys(k, d, ulRecord, oldWords, newWords, false)) return e;
    }
    return 0;
}

namespace {

bool HasIndexes(std::uint32_t ulWorkArea)
{
    for (std::int16_t s = 0; s < INDEX_SLOTS; ++s)
        if (gpstWorkAreaTable[ulWorkArea].aulIndex[s] != 0) return true;
    return false;
}

// The stored record's words of every maintained order of a change.
INTERNAL_ERROR StoredWords(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_FIELD_CHANGE &st,
                           std::vector<FTS_WORDLIST> *pv)
{
    // The result runs parallel to st.vOrders, one list per order at the same index, which
    // FtsFieldAfter relies on. The text is read again for each order because each splits it under
    // its own rules.
    pv->clear();
    for (const FTS_ORDER_REF &r : st.vOrders) {
        FTS_WORDLIST l;
        if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, st.ulRecord, st.lField, nullptr, &l))
            return e;
        if (const INTERNAL_ERROR e = FtsSplitWords(true, true, true, r.stDescriptor, &l)) return e;
        pv->push_back(std::move(l));
    }
    return 0;
}

// The maintained content orders of the work area on one memo-like field.
INTERNAL_ERROR FieldOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                           std::uint32_t ulFieldOffset, bool bVarchar, FTS_FIELD_CHANGE *pst)
{
    *pst = FTS_FIELD_CHANGE{};
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    // Leaves the change without orders, which the callers take as nothing to do and not as an
    // error.
    if (!pt || !HasIndexes(ulWorkArea)) return 0;
    const COLUMN_ENTRY *pc = MemoColumnAt(*pt, ulFieldOffset, bVarchar);
    if (!pc) return 0;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    pst->ulRecord = ulRecord;
    // The column's place in the table's column array is the field number that the descriptors use.
    pst->lField = std::int32_t(pc - pt->pstColumns);
    pst->bVarchar = bVarchar;
    for (FTS_ORDER_REF &r : orders)
        if (!r.stDescriptor.sNotMaintained && r.stDescriptor.lFieldNumber == pst->lField) pst->vOrders.push_back(std::move(r));
    return 0;
}

} // namespace

// The first half of a pair: called before the field is written, it notes the orders concerned and
// the old words. The same change then goes to FtsFieldAfter once the new value is stored.
INTERNAL_ERROR FtsFieldBefore(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                              std::uint32_t ulFieldOffset, bool bVarchar, FTS_FIELD_CHANGE *pst)
{
    if (const INTERNAL_ERROR e = FieldOrders(ulConnection, ulWorkArea, ulRecord, ulFieldOffset, bVarchar, pst)) return e;
    return StoredWords(ulConnection, ulWorkArea, *pst, &pst->vOld);
}

INTERNAL_ERROR FtsFieldAfter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_FIELD_CHANGE &st)
{
    if (st.vOrders.empty()) return 0;
    std::vector<FTS_WORDLIST> now;
    // All new words are read before the first order is changed, so a failed read leaves the orders
    // as they were.
    if (const INTERNAL_ERROR e = StoredWords(ulConnection, ulWorkArea, st, &now)) return e;
    for (std::size_t i = 0; i < st.vOrders.size(); ++i) {
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, st.vOrders[i]);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        static const FTS_WORDLIST kNone;
        // A change without old words counts as having had none, so every new word is added.
        // FtsPieceWritten uses this for a value that has just become whole.
        const FTS_WORDLIST &old = i < st.vOld.size() ? st.vOld[i] : kNone;
        if (const INTERNAL_ERROR e =
                FtsUpdateWordKeys(k, st.vOrders[i].stDescriptor, st.ulRecord, old, now[i], st.bVarchar))
            return e;
    }
    return 0;
}

// ---- values written in pieces ------------------------------------------------------------

namespace {

// A value a connection reserved and fills piece by piece: the bytes it
// still lacks, as the ranges written so far.
struct PIECE_NOTE {
    std::uint32_t ulConnection = 0;
    std::uint32_t ulWorkArea = 0;
    // Table and block identify the value, so pieces are matched even if they come through another
    // work area on the same table.
    std::uint32_t ulTable = 0;
    std::uint32_t ulBlock = 0;
    std::uint32_t ulRecord = 0;
    std::uint32_t ulFieldOffset = 0;
    // The offset from which the value has to be written; what lies before it is not waited for.
    std::uint64_t ullStart = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> vWritten;   // [from, to), sorted, apart
};

// Notes per connection are few (one per value in flight); a client that
// leaves values unfinished loses its oldest notes, never memory.
constexpr std::size_t kNotesPerConnection = 8;
// Limits for the ranges of one note and for the notes of all connections together, so that neither
// list grows without end.
constexpr std::size_t kRangesPerNote = 1024;
constexpr std::size_t kNotesKept = 4096;

std::mutex gmxPieces;
// Guarded by gmxPieces. New notes go to the end, so the first one of a connection is its oldest;
// the removals in FtsPiecesBegun depend on that order.
std::vector<PIECE_NOTE> gvPieces;

// Adds [from, to) to sorted, disjoint ranges, joining neighbours.
void AddRange(std::vector<std::pair<std::uint64_t, std::uint64_t>> &v, std::uint64_t from, std::uint64_t to)
{
    // Finds the first range that starts at or after from. The one before it may still reach or
    // touch from, so the next line steps back to it in that case.
    auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(from, std::uint64_t(0)));
    if (it != v.begin() && std::prev(it)->second >= from) --it;
    // Takes in each range that overlaps or touches the new one. With [0,10) and [20,30) present,
    // adding [10,20) joins all into [0,30); that is how a value written in order stays a single
    // range.
    while (it != v.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = v.erase(it);
    }
    v.insert(it, {from, to});
}

} // namespace

// Called when a value's space is reserved. A note is made when a maintained content order indexes
// the field; if that cannot be found out, there is no note and later pieces are ignored. The
// orders are read before the lock is taken, so other connections do not wait for file reads.
void FtsPiecesBegun(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                    std::uint32_t ulFieldOffset, std::uint32_t ulBlock, std::uint64_t ullStart)
{
    FTS_FIELD_CHANGE st;
    if (ulBlock == 0 || FieldOrders(ulConnection, ulWorkArea, ulRecord, ulFieldOffset, false, &st) != 0 ||
        st.vOrders.empty())
        return;
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    PIECE_NOTE n;
    n.ulConnection = ulConnection;
    n.ulWorkArea = ulWorkArea;
    n.ulTable = ulTable;
    n.ulBlock = ulBlock;
    n.ulRecord = ulRecord;
    n.ulFieldOffset = ulFieldOffset;
    n.ullStart = ullStart;
    std::lock_guard<std::mutex> g(gmxPieces);
    // Counts this connection's notes in the same pass that drops an older note of the same value.
    std::size_t ulMine = 0;
    for (auto it = gvPieces.begin(); it != gvPieces.end();) {
        // A value begun again at the same place starts its pieces anew.
        if (it->ulTable == ulTable && it->ulBlock == ulBlock) {
            it = gvPieces.erase(it);
            continue;
        }
        ulMine += it->ulConnection == ulConnection;
        ++it;
    }
    // At the limit this connection's oldest note makes room, so one client cannot push out the
    // notes of others here.
    if (ulMine >= kNotesPerConnection)
        gvPieces.erase(std::find_if(gvPieces.begin(), gvPieces.end(),
                                    [&](const PIECE_NOTE &x) { return x.ulConnection == ulConnection; }));
    // Notes of connections gone without finishing their values.
    if (gvPieces.size() >= kNotesKept) gvPieces.erase(gvPieces.begin());
    gvPieces.push_back(std::move(n));
}

// Records a written range and, once the value is whole, enters its words into the orders. Pieces
// may come in any order. A value without a note returns 0 at once, as does one that still has
// gaps.
INTERNAL_ERROR FtsPieceWritten(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulBlock,
                               std::uint64_t ullOffset, std::uint32_t ulLength, std::uint64_t ullExtent)
{
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    // The finished note is moved out, so that the lock is released before records are read and
    // keys are written. As the note is gone from the list by then, no second piece can finish the
    // same value.
    PIECE_NOTE n;
    {
        std::lock_guard<std::mutex> g(gmxPieces);
        const auto it = std::find_if(gvPieces.begin(), gvPieces.end(), [&](const PIECE_NOTE &x) {
            return x.ulConnection == ulConnection && x.ulTable == ulTable && x.ulBlock == ulBlock;
        });
        if (it == gvPieces.end()) return 0;
        // An empty piece adds no range, but the test for completeness still runs, as the extent
        // may show that nothing is lacking.
        if (ulLength) AddRange(it->vWritten, ullOffset, ullOffset + ulLength);
        // One joined range must reach from the start to the extent. With start 8 and extent 100,
        // [60,100) alone is not enough; once [8,60) arrives they join to [8,100) and the value is
        // done.
        const bool bDone = ullExtent <= it->ullStart ||
                           (!it->vWritten.empty() && it->vWritten.front().first <= it->ullStart &&
                            it->vWritten.front().second >= ullExtent);
        if (!bDone && it->vWritten.size() <= kRangesPerNote) return 0;
        // Done, or written in too many scattered pieces to follow: no longer tracked.
        n = std::move(*it);
        gvPieces.erase(it);
        // A value dropped for its many ranges ends here without its words being entered.
        if (!bDone) return 0;
    }
    // The value is whole. Its record's old words left the orders when the
    // value was begun; the record must still refer to it.
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    const COLUMN_ENTRY *pc = pt ? MemoColumnAt(*pt, n.ulFieldOffset, false) : nullptr;
    // The record is checked again because it was noted when the value was begun, and the table may
    // have changed since.
    if (!pc || n.ulRecord == 0 || n.ulRecord > pt->ulRecordCount) return 0;
    std::vector<std::uint8_t> rec(pt->ulRecordLength);
    if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, n.ulRecord, rec.data(), nullptr)) return e;
    std::uint32_t ulNow = 0, ulJxbLength = 0;
    // An enciphered record leaves ulNow at 0. No note has block 0, so the test below then ends the
    // call without touching the orders.
    if (!TblIsRecordEncrypted(rec[0], pt->ucTableType)) MemoGetReference(*pt, *pc, rec.data(), &ulNow, &ulJxbLength, false);
    if (ulNow != ulBlock) return 0;
    FTS_FIELD_CHANGE st;
    // The orders are looked up anew, since indexes may have been opened or closed between the
    // first piece and the last. vOld stays empty, so FtsFieldAfter adds each word of the text.
    if (const INTERNAL_ERROR e = FieldOrders(ulConnection, ulWorkArea, n.ulRecord, n.ulFieldOffset, false, &st))
        return e;
    return FtsFieldAfter(ulConnection, ulWorkArea, st);
}

INTERNAL_ERROR FtsWordScoreOfOrder(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                                   std::int16_t sTag, std::uint32_t ulRecord, const std::uint8_t *pucWord,
                                   std::uint32_t ulLength, bool bExact, std::uint32_t *pulScore)
{
    *pulScore = 0;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    const auto it = std::find_if(orders.begin(), orders.end(), [&](const FTS_ORDER_REF &r) {
        // A single compact order carries tag -1; callers may name it by 0 or by a negative number.
        // For tags the number must match exactly.
        return r.sSlot == sSlot && (r.sTag == sTag || (r.sTag < 0 && sTag <= 0));
    });
    if (it == orders.end() || !pucWord || ulLength == 0) return Logged(FTS_ERR_INTERNAL, ulConnection, nullptr);
    FTS_INDEX_KEYS k(ulConnection, ulWorkArea, *it);
    if (const INTERNAL_ERROR e = k.Open()) return e;
    const INTERNAL_ERROR e =
        FtsGetWordScore(k, ulRecord, std::string_view(reinterpret_cast<const char *>(pucWord), ulLength), bExact, pulScore);
    // The score may already have been set when an error comes back, so callers must look at the
    // result first.
    if (e) LOG_ERROR(e, ulConnection, gpstIndexTable[it->ulEntry].szFileName);
    return e;
}

// ---- verification -------------------------------------------------------------------------

INTERNAL_ERROR FtsVerifyIndex(std::uint32_t ulConnection, std::uint32_t ulWorkArea)
{
    // Orders are checked one after another, and the first that fails ends the run.
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(ulConnection, ulWorkArea, &orders)) return e;
    OPEN_TABLE *pt = TableOf(ulWorkArea);
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWorkArea].ulOpenTable;
    for (const FTS_ORDER_REF &r : orders) {
        FTS_INDEX_KEYS k(ulConnection, ulWorkArea, r);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        std::vector<std::uint8_t> rec(pt->ulRecordLength);
        // The reader that FtsVerifyOrder calls for a record. It fills rec, which is shared between
        // calls, and hands that image on so that the record is not read twice.
        const FTS_READ_TEXT read = [&](std::uint32_t ulRecord, bool *pbSkip, FTS_WORDLIST *l) -> INTERNAL_ERROR {
            if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) return e;
            *pbSkip = pt->ucTableType == TBL_TYPE_JXB && (rec[0] & JXB_STATUS_DELETED);
            // Deleted JXB records are skipped to agree with FtsUpdateRecord, which keeps no words
            // for them.
            if (*pbSkip) return 0;
            return FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, r.stDescriptor.lFieldNumber, rec.data(), l);
        };
        std::string report;
        const INTERNAL_ERROR e = FtsVerifyOrder(k, r.stDescriptor, pt->ulRecordCount, read, &report);
        // For a corrupt order the log gets the report of what was found; other errors pass through
        // as they are.
        if (e == FTS_ERR_CORRUPT) return Logged(e, ulConnection, report.c_str());
        if (e) return e;
    }
    return 0;
}

// ---- keys of an open order -----------------------------------------------------------------

FTS_INDEX_KEYS::FTS_INDEX_KEYS(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_ORDER_REF &stRef)
    : ulConnection_(ulConnection), ulWorkArea_(ulWorkArea)
{
    // Just the place of the order is copied. The descriptor stays with the caller, who passes it
    // separately to the functions that need word rules.
    stRef_.sSlot = stRef.sSlot;
    stRef_.sTag = stRef.sTag;
    stRef_.ulEntry = stRef.ulEntry;
}

FTS_INDEX_KEYS::~FTS_INDEX_KEYS() { delete pStore_; }

// Sets up the tree view of the order and must succeed before the other methods are used. It may be
// called again: the old store is deleted and the tree state rebuilt from nothing.
INTERNAL_ERROR FTS_INDEX_KEYS::Open()
{
    if (!stRef_.ulEntry || stRef_.ulEntry >= gulIndexTableEntries) return ERR_INDEX_TABLE;
    INDEX_ENTRY &e = gpstIndexTable[stRef_.ulEntry];
    const bool bJxk = e.ucIndexType == INDEX_TYPE_JXK;
    delete pStore_;
    // Owned by this object, but working through the entry's file handle, so the index must stay
    // open as long as the object is used.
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

// Copies root, free list, key length and flags from the index entry into stTree_. Splits and frees
// change these in the entry, so a copy from an earlier call could lead to the wrong pages.
INTERNAL_ERROR FTS_INDEX_KEYS::Refresh()
{
    INDEX_ENTRY &e = gpstIndexTable[stRef_.ulEntry];
    if (stRef_.sTag >= 0) {
        // The tag list may have become shorter since the reference was made.
        if (std::size_t(stRef_.sTag) >= e.astTags.size()) return ERR_INDEX_TABLE;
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
    // Decides how leaves are decoded: in content orders they carry an occurrence count with each
    // key.
    stTree_.bOccurrences = (stTree_.ulFlags & CIDX_OPT_CONTENT) != 0;
    // Pages change under the frame's writes and other programs': no decoded leaf is kept between calls.
    CidxDropCache(&stTree_);
    // The cast holds because Open creates no other kind of store.
    return static_cast<CIDX_FILE_STORE *>(pStore_)->Refresh();
}

// Runs fn with the order locked for reading and stTree_ up to date. The read methods below all go
// through it, so their callbacks run while the lock is held and should be short.
template <typename FN> INTERNAL_ERROR FTS_INDEX_KEYS::Locked(const FN &fn)
{
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection_, ulWorkArea_, stRef_.sSlot, stRef_.sTag, &o)) return e;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return e;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    // From here on errors are kept in e and not returned at once, so the unlock below is reached
    // on each path.
    INTERNAL_ERROR e = 0;
    // The order of the steps matters: the header is first read into the index entry, when other
    // programs may have changed the file, and Refresh then copies the entry into stTree_. The
    // other way round the search would start from an old root.
    if (ops && ops->pfnRefreshHeader && o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY) e = ops->pfnRefreshHeader(o);
    if (!e) e = Refresh();
    if (!e) e = fn();
    IndexUnlockOrder(o, ulLock);
    return e;
}

INTERNAL_ERROR FTS_INDEX_KEYS::Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn)
{
    return Locked([&] {
        FTS_TREE_KEYS t(&stTree_);
        return t.Scan(pucFrom, ulFromLength, fn);
    });
}

INTERNAL_ERROR FTS_INDEX_KEYS::SetRecords(const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pOut)
{
    return Locked([&] { return FtsTreeSetRecords(&stTree_, pucKey, ulLength, pOut); });
}

INTERNAL_ERROR FTS_INDEX_KEYS::SetRecordsWhere(const KEY_TEST &fn, FTS_RECORD_SET *pOut)
{
    return Locked([&] { return FtsTreeSetRecordsWhere(&stTree_, fn, pOut); });
}

// Finds a key and the record stored with it. The record found may differ from the one asked for,
// so callers that need the exact pair compare *pulRecord, as SetCount does.
INTERNAL_ERROR FTS_INDEX_KEYS::FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey,
                                       std::uint32_t *pulRecord, std::uint16_t *pusCount)
{
    return Locked([&] {
        FTS_TREE_KEYS t(&stTree_);
        return t.FindKey(pucKey, ulRecord, pbKey, pulRecord, pusCount);
    });
}

namespace {

// The key frame leaves the work area without a current record; a key
// change of the full-text code must not move the client's position.
class KEEP_POSITION {
public:
    explicit KEEP_POSITION(std::uint32_t ulWorkArea)
        : w_(gpstWorkAreaTable[ulWorkArea]), ulRecord_(w_.ulRecordNum)
    {
    }
    // Done in the destructor so that the position comes back on error returns too.
    ~KEEP_POSITION() { w_.ulRecordNum = ulRecord_; }
    // A copy would put the record number back a second time, perhaps after the work area has moved
    // on.
    KEEP_POSITION(const KEEP_POSITION &) = delete;
    KEEP_POSITION &operator=(const KEEP_POSITION &) = delete;

private:
    // A reference and not a copy, since the destructor has to write into the table's own entry.
    WORK_AREA &w_;
    std::uint32_t ulRecord_;
};

} // namespace

INTERNAL_ERROR FTS_INDEX_KEYS::InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    KEEP_POSITION keep(ulWorkArea_);
    bool bAdded = false;
    // Takes the pad in the form the stored keys have, translated for JXB tables, and the
    // occurrence count as the last argument. The key passed in must be in that form already.
    return IndexInsertKey(ulConnection_, gpstWorkAreaTable[ulWorkArea_].usHandle, stRef_.sSlot, stRef_.sTag,
                          stRef_.ulEntry, ulRecord, bMapped ? IntrnGetTables(true).pucWeights[0x20] : ' ', pucKey,
                          &bAdded, false, usCount);
}

INTERNAL_ERROR FTS_INDEX_KEYS::DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord)
{
    KEEP_POSITION keep(ulWorkArea_);
    return IndexDeleteKey(ulConnection_, gpstWorkAreaTable[ulWorkArea_].usHandle, stRef_.sSlot, stRef_.sTag,
                          stRef_.ulEntry, ulRecord, 0, pucKey, false);
}

// Changes a count by taking the pair out and inserting it again with the new one.
INTERNAL_ERROR FTS_INDEX_KEYS::SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount)
{
    bool bKey = false;
    std::uint32_t ulFound = 0;
    std::uint16_t usOld = 0;
    if (const INTERNAL_ERROR e = FindKey(pucKey, ulRecord, &bKey, &ulFound, &usOld)) return e;
    // Both tests are needed: the key may exist for other records while this record has no entry
    // under it. A missing pair means that the order and its caller disagree, and is reported as
    // corruption.
    if (!bKey || ulFound != ulRecord) return Logged(CIDX_ERR_CORRUPT, ulConnection_, gpstIndexTable[stRef_.ulEntry].szFileName);
    if (const INTERNAL_ERROR e = DeleteKey(pucKey, ulRecord)) return e;
    return InsertKey(pucKey, ulRecord, usCount);
}
