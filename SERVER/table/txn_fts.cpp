/*
 * Turns the difference between two images of a record into lists of word-key operations, packs
 * such lists into log bytes and back, and applies them to content orders. TxnFtsChanges runs the
 * ordinary word maintenance, FtsUpdateWordKeys, against an adapter that reads the real order but
 * writes its changes into a list, once from old to new and once back. TxnFtsApply and
 * TxnFtsRecoveryApply both end in ApplyOps, which looks at the order before each operation. They
 * differ in how they reach the order: the first through a work area, the second through an index
 * table entry alone.
 */
#include "table/txn_fts.h"

#include <memory>

#include "client/error_codes.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_index.h"
#include "index/fts_words.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/error_log.h"
#include "table/charset.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/memo_file.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// The key operations word maintenance would make, noted instead of made.
class FTS_NOTED_KEYS final : public FTS_ORDER_KEYS {
public:
    // Takes over bMapped so that word maintenance sees the same kind of keys as in the wrapped
    // order. Both the order and the list must outlive this object.
    FTS_NOTED_KEYS(FTS_ORDER_KEYS &k, std::vector<TXN_FTS_OP> *pa) : k_(k), pa_(pa) { bMapped = k.bMapped; }
    std::uint32_t KeyLength() const override { return k_.KeyLength(); }
    std::uint8_t Pad() const override { return k_.Pad(); }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override { return k_.Compare(a, b, n); }
    // Reads go to the real order and never to the list, so a key noted earlier as inserted or
    // deleted does not show up in a later scan or search.
    INTERNAL_ERROR Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn) override
    {
        return k_.Scan(pucFrom, ulFromLength, fn);
    }
    INTERNAL_ERROR FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey, std::uint32_t *pulRecord,
                           std::uint16_t *pusCount) override
    {
        return k_.FindKey(pucKey, ulRecord, pbKey, pulRecord, pusCount);
    }
    // The record number is dropped because TXN_FTS_CHANGE holds one record for all its operations,
    // and ApplyOps gets it from there.
    INTERNAL_ERROR InsertKey(const std::uint8_t *pucKey, std::uint32_t, std::uint16_t usCount) override
    {
        return Note(TXN_FTS_INSERT, usCount, pucKey);
    }
    INTERNAL_ERROR DeleteKey(const std::uint8_t *pucKey, std::uint32_t) override { return Note(TXN_FTS_DELETE, 0, pucKey); }
    INTERNAL_ERROR SetCount(const std::uint8_t *pucKey, std::uint32_t, std::uint16_t usCount) override
    {
        return Note(TXN_FTS_COUNT, usCount, pucKey);
    }

private:
    INTERNAL_ERROR Note(std::uint8_t ucOp, std::uint16_t usCount, const std::uint8_t *pucKey)
    {
        // Copies exactly KeyLength() bytes, so the caller must pass a key padded to full length.
        // The copy keeps the operation valid after the caller's buffer changes.
        pa_->push_back({ucOp, usCount, std::vector<std::uint8_t>(pucKey, pucKey + KeyLength())});
        return 0;
    }
    FTS_ORDER_KEYS &k_;
    std::vector<TXN_FTS_OP> *pa_;
};

// Operations on the keys of one record, each checked against the order first.
INTERNAL_ERROR ApplyOps(FTS_ORDER_KEYS &k, std::uint32_t ulRecord, const std::vector<TXN_FTS_OP> &aOps)
{
    // The first error ends the loop with the earlier operations already in the order. Running the
    // same list again passes over those, as each finds its effect in place.
    for (const TXN_FTS_OP &op : aOps) {
        // The calls below get only a pointer and take the length from the order, so a shorter key
        // would be read past its end.
        if (op.aucKey.size() != k.KeyLength()) return ERR_TPS_LOG_DATA;
        bool bKey = false;
        std::uint32_t ulFound = 0;
        std::uint16_t usStored = 0;
        if (const INTERNAL_ERROR e = k.FindKey(op.aucKey.data(), ulRecord, &bKey, &ulFound, &usStored)) return e;
        // The same word key can stand in the order for other records; only an entry for this
        // record counts as held.
        const bool bHeld = bKey && ulFound == ulRecord;
        INTERNAL_ERROR e = 0;
        switch (op.ucOp) {
        case TXN_FTS_DELETE:
            if (bHeld) e = k.DeleteKey(op.aucKey.data(), ulRecord);
            break;
        case TXN_FTS_INSERT:
            // A key already held keeps its stored count: an insertion with count 3 over a stored 2
            // leaves 2, while a count operation would make it 3.
            if (!bHeld) e = k.InsertKey(op.aucKey.data(), ulRecord, op.usCount);
            break;
        case TXN_FTS_COUNT:
            // A missing key is inserted with the wanted count. This also completes a recount that
            // stopped after its deletion, see FTS_RECOVERY_KEYS::SetCount.
            if (!bHeld) e = k.InsertKey(op.aucKey.data(), ulRecord, op.usCount);
            else if (usStored != op.usCount) e = k.SetCount(op.aucKey.data(), ulRecord, op.usCount);
            break;
        default: return ERR_TPS_LOG_DATA;
        }
        if (e) return e;
    }
    return 0;
}

// JXB columns are tested by type number and all others by type letter, so the table type has to be
// looked at first.
bool IsCharacterColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == 4 || c.usType == 16 || c.usType == 20;
    return c.usType == 'C';
}

// The words of a field of an image (none for a deleted JXB image).
INTERNAL_ERROR Words(std::uint32_t c, std::uint32_t ulWorkArea, std::uint32_t r, const FTS_DESCRIPTOR &d, bool bJxb,
                     const std::uint8_t *pucImage, FTS_WORDLIST *pl)
{
    // A deleted JXB image has no words: an empty text, split like any other.
    const INTERNAL_ERROR e = bJxb && (pucImage[0] & JXB_STATUS_DELETED)
                                 ? FtsSetText("", 0, pl)
                                 : FtsReadFieldText(c, ulWorkArea, r, d.lFieldNumber, pucImage, pl);
    if (e) return e;
    // Both images of a record pass through here with the same switches and descriptor, so a word
    // they share is split alike in both lists.
    return FtsSplitWords(true, true, true, d, pl);
}

// The keys of a content order in a file recovery holds: read straight from
// the tree, changed through the kind's own operations.
class FTS_RECOVERY_KEYS final : public FTS_ORDER_KEYS {
public:
    // Only stores its arguments. Open must succeed before any other method is used, because ops_
    // and store_ are null until then.
    FTS_RECOVERY_KEYS(std::uint32_t c, std::uint32_t ulEntry, std::int16_t sTag, std::uint8_t ucAnsi, bool bMappedKeys)
        : c_(c), ulEntry_(ulEntry), sTag_(sTag), ucAnsi_(ucAnsi)
    {
        bMapped = bMappedKeys;
    }
    INTERNAL_ERROR Open()
    {
        if (!gpstIndexTable || ulEntry_ == 0 || ulEntry_ >= gulIndexTableEntries) return ERR_INDEX_TABLE;
        INDEX_ENTRY &e = gpstIndexTable[ulEntry_];
        // A negative tag means the single order of the file, whose root and key length stand in
        // the entry itself, so there is no tag to check.
        if (sTag_ >= 0 && std::size_t(sTag_) >= e.astTags.size()) return TblLogged(ERR_BAD_TAG_NUMBER, c_, e.szFileName);
        ops_ = IndexKindOps(e.ucIndexType);
        // Both operations are required up front because SetCount is made of a deletion and an
        // insertion.
        if (!ops_ || !ops_->pfnInsertKey || !ops_->pfnDeleteKey) return TblLogged(ERR_BAD_INDEX_TYPE, c_, e.szFileName);
        const bool bJxk = e.ucIndexType == INDEX_TYPE_JXK;
        // The store keeps pointers into the index table entry, so the entry must stay in place and
        // open while this object lives. An entry without a page size gets the compact default.
        store_ = std::make_unique<CIDX_FILE_STORE>(&e.hFile, e.ulPageSize ? e.ulPageSize : CIDX_PAGE_SIZE, bJxk, e.szFileName);
        tree_.pStore = store_.get();
        tree_.pszName = e.szFileName;
        tree_.ucAnsi = ucAnsi_;
        tree_.ucPad = ' ';
        tree_.bJxk = bJxk;
        // The key length is known only after this first load, and TxnFtsRecoveryApply compares it
        // right after Open.
        return Refresh();
    }
    std::uint32_t KeyLength() const override { return tree_.ulKeyLength; }
    std::uint8_t Pad() const override { return tree_.ucPad; }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override
    {
        return CidxCompare(tree_, a, b, n);
    }
    INTERNAL_ERROR Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn) override
    {
        // Insertions and deletions go through ops_ and not through tree_, so root and pages are
        // reloaded before each read.
        if (const INTERNAL_ERROR e = Refresh()) return e;
        FTS_TREE_KEYS t(&tree_);
        return t.Scan(pucFrom, ulFromLength, fn);
    }
    INTERNAL_ERROR FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey, std::uint32_t *pulRecord,
                           std::uint16_t *pusCount) override
    {
        if (const INTERNAL_ERROR e = Refresh()) return e;
        FTS_TREE_KEYS t(&tree_);
        return t.FindKey(pucKey, ulRecord, pbKey, pulRecord, pusCount);
    }
    INTERNAL_ERROR InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override
    {
        INDEX_ORDER o = Order();
        bool bAdded = false;
        // In mapped keys a blank is stored as its weight, so the padding must be the weight of
        // 0x20 and not the blank itself.
        const std::uint8_t ucPad = bMapped ? IntrnGetTables(true).pucWeights[0x20] : ' ';
        // bAdded is not passed on: ApplyOps has already looked whether the record holds the key.
        return ops_->pfnInsertKey(o, pucKey, ulRecord, ucPad, usCount, &bAdded);
    }
    INTERNAL_ERROR DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord) override
    {
        INDEX_ORDER o = Order();
        bool bRemoved = false;
        return ops_->pfnDeleteKey(o, pucKey, ulRecord, 0, &bRemoved);
    }
    // Replaces the entry in two steps. If the insertion fails, the key is gone from the order
    // until the operation is applied again, when ApplyOps finds it missing and inserts it with the
    // right count.
    INTERNAL_ERROR SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override
    {
        if (const INTERNAL_ERROR e = DeleteKey(pucKey, ulRecord)) return e;
        return InsertKey(pucKey, ulRecord, usCount);
    }

private:
    // Copies root, free page, key length and flags from the index table into tree_. The kind's
    // operations work on the table entry, so without this a search after a root split could start
    // from an outdated page.
    INTERNAL_ERROR Refresh()
    {
        INDEX_ENTRY &e = gpstIndexTable[ulEntry_];
        if (sTag_ >= 0) {
            const INDEX_TAG &t = e.astTags[std::size_t(sTag_)];
            tree_.ulRoot = t.ulRoot;
            tree_.ulFreeHead = t.ulFreePage;
            tree_.ulKeyLength = t.usKeyLength;
            tree_.ulFlags = t.ulFlags;
            tree_.ucBinary = t.ucBinaryKey;
        } else {
            tree_.ulRoot = e.ulRoot;
            tree_.ulFreeHead = e.ulFreePage;
            tree_.ulKeyLength = e.usKeyLength;
            tree_.ulFlags = e.ulFlags;
            tree_.ucBinary = e.ucBinaryKey;
        }
        tree_.bOccurrences = (tree_.ulFlags & CIDX_OPT_CONTENT) != 0;
        // Cached pages may predate a change made through ops_, so they are dropped before the
        // store is refreshed.
        CidxDropCache(&tree_);
        return store_->Refresh();
    }
    // Builds the order description the kind's operations expect, without a work area: entry and
    // tag select the order. It points at stDescent_ and ulCurrent_, which each call resets, so
    // only the description made last may be in use.
    INDEX_ORDER Order()
    {
        INDEX_ORDER o;
        o.ulConnection = c_;
        o.ulEntry = ulEntry_;
        o.pstEntry = &gpstIndexTable[ulEntry_];
        o.sSlot = 0;
        o.sTag = sTag_;
        stDescent_ = INDEX_DESCENT{};
        stDescent_.usDepth = INDEX_DEPTH_NONE;
        ulCurrent_ = 0;
        o.pstDescent = &stDescent_;
        o.pulRecord = &ulCurrent_;
        o.ucAnsi = ucAnsi_;
        return o;
    }
    std::uint32_t c_, ulEntry_;
    std::int16_t sTag_;
    std::uint8_t ucAnsi_;
    const INDEX_KIND_OPS *ops_ = nullptr;
    std::unique_ptr<CIDX_FILE_STORE> store_;
    CIDX_ORDER tree_;
    INDEX_DESCENT stDescent_{};
    std::uint32_t ulCurrent_ = 0;
};

} // namespace

// For each maintained order, splits both images into words and lets word maintenance note the
// operations in both directions; the orders themselves are only read. On an error the list may
// already hold changes of earlier orders, so the caller must check the result before using it.
INTERNAL_ERROR TxnFtsChanges(std::uint32_t c, std::uint16_t usHandle, std::uint32_t r, const std::uint8_t *pucOld,
                             const std::uint8_t *pucNew, std::vector<TXN_FTS_CHANGE> *pa)
{
    pa->clear();
    std::uint32_t ulWorkArea = 0;
    if (TblGetWorkArea(c, usHandle, &ulWorkArea) != 0) return 0;   // closed meanwhile: no orders to keep
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    bool bAny = false;
    // Looks for any open index first, which spares tables without one the reading of order
    // descriptors.
    for (std::int16_t s = 0; s < INDEX_SLOTS && !bAny; ++s) bAny = w.aulIndex[s] != 0;
    if (!bAny || !w.ulOpenTable || w.ulOpenTable >= gulFileTableSize) return 0;
    const OPEN_TABLE &t = gpstFileTable[w.ulOpenTable];
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(c, ulWorkArea, &orders)) return e;
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    for (const FTS_ORDER_REF &o : orders) {
        const FTS_DESCRIPTOR &d = o.stDescriptor;
        // The range check also protects the index into pstColumns below.
        if (d.sNotMaintained || d.lFieldNumber < 0 || d.lFieldNumber >= t.usNumFields) continue;
        const COLUMN_ENTRY &col = t.pstColumns[d.lFieldNumber];
        // The lookup goes by offset, so the address comparison confirms that the column found is
        // this very one.
        const bool bMemo = MemoColumnAt(t, col.usOffset, false) == &col;
        if (!bMemo && !IsCharacterColumn(t, col)) continue;
        if (bMemo) {
            // A transaction never rewrites a value in place: the same
            // reference is the same text.
            std::uint32_t b0 = 0, l0 = 0, b1 = 0, l1 = 0;
            MemoGetReference(t, col, pucOld, &b0, &l0, false);
            MemoGetReference(t, col, pucNew, &b1, &l1, false);
            const bool bGone0 = bJxb && (pucOld[0] & JXB_STATUS_DELETED);
            const bool bGone1 = bJxb && (pucNew[0] & JXB_STATUS_DELETED);
            // The deletion state counts too: with block 40 and length 12 in both images but the
            // new one deleted, the reference is equal and yet all words must leave the order.
            if (b0 == b1 && l0 == l1 && bGone0 == bGone1) continue;
        }
        FTS_WORDLIST stOld, stNew;
        if (const INTERNAL_ERROR e = Words(c, ulWorkArea, r, d, bJxb, pucOld, &stOld)) return e;
        if (const INTERNAL_ERROR e = Words(c, ulWorkArea, r, d, bJxb, pucNew, &stNew)) return e;
        FTS_INDEX_KEYS k(c, ulWorkArea, o);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        TXN_FTS_CHANGE x;
        x.ulRecord = r;
        x.usHandle = usHandle;
        x.usField = std::uint16_t(d.lFieldNumber);
        x.sSlot = o.sSlot;
        x.sTag = o.sTag;
        x.ulEntry = o.ulEntry;
        x.ulKeyLength = k.KeyLength();
        x.ucAnsi = w.ucAnsi;
        if (o.ulEntry && o.ulEntry < gulIndexTableEntries) {
            x.ucIndexType = gpstIndexTable[o.ulEntry].ucIndexType;
            x.strIndex = gpstIndexTable[o.ulEntry].szFileName;
        }
        // Both adapters share k, which stays unchanged, so redo and undo are both worked out
        // against the order as it was before the commit. A word only the old text has becomes a
        // deletion in aRedo and an insertion in aUndo.
        FTS_NOTED_KEYS redo(k, &x.aRedo), undo(k, &x.aUndo);
        if (const INTERNAL_ERROR e = FtsUpdateWordKeys(redo, d, r, stOld, stNew, false)) return e;
        if (const INTERNAL_ERROR e = FtsUpdateWordKeys(undo, d, r, stNew, stOld, false)) return e;
        if (!x.aRedo.empty()) pa->push_back(std::move(x));
    }
    return 0;
}

bool TxnFtsAny(std::uint32_t c, std::uint16_t usHandle)
{
    std::uint32_t ulWorkArea = 0;
    // A closed handle answers false, in line with TxnFtsChanges, which reports no changes for it.
    if (TblGetWorkArea(c, usHandle, &ulWorkArea) != 0) return false;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    bool bAny = false;
    for (std::int16_t s = 0; s < INDEX_SLOTS && !bAny; ++s) bAny = w.aulIndex[s] != 0;
    if (!bAny) return false;
    std::vector<FTS_ORDER_REF> orders;
    if (FtsWorkAreaOrders(c, ulWorkArea, &orders) != 0) return true;
    for (const FTS_ORDER_REF &o : orders)
        if (!o.stDescriptor.sNotMaintained) return true;
    return false;
}

// ulOperations must be the size of the list passed to TxnFtsEncodeOps for the same entry, aRedo or
// aUndo, because TxnFtsDecode checks it against the data length. The index type, file name and
// ucAnsi are not written.
std::vector<std::uint8_t> TxnFtsEncodeDetail(const TXN_FTS_CHANGE &x, std::uint32_t ulOperations)
{
    std::vector<std::uint8_t> d(TXN_DETAIL_FULL_TEXT, 0);
    d[0] = 8;
    plat::PutU32(d.data() + 1, x.ulRecord);
    plat::PutU16(d.data() + 5, x.usHandle);
    plat::PutU16(d.data() + 7, x.usField);
    plat::PutU16(d.data() + 9, std::uint16_t(x.sSlot));
    // A tag of -1 is stored as 0xFFFF and becomes -1 again through the signed cast in
    // TxnFtsDecode.
    plat::PutU16(d.data() + 11, std::uint16_t(x.sTag));
    plat::PutU32(d.data() + 13, x.ulEntry);
    plat::PutU32(d.data() + 17, ulOperations);
    plat::PutU32(d.data() + 21, x.ulKeyLength);
    return d;
}

// Keys are written without a length of their own, so each must have the ulKeyLength given in the
// detail.
std::vector<std::uint8_t> TxnFtsEncodeOps(const std::vector<TXN_FTS_OP> &a)
{
    std::vector<std::uint8_t> v;
    for (const TXN_FTS_OP &op : a) {
        v.push_back(op.ucOp);
        // The count goes low byte first: 300 is 0x012C and is stored as 2C 01.
        v.push_back(std::uint8_t(op.usCount));
        v.push_back(std::uint8_t(op.usCount >> 8));
        v.insert(v.end(), op.aucKey.begin(), op.aucKey.end());
    }
    return v;
}

// Fields the detail does not carry, such as ucAnsi and strIndex, stay as the caller set them.
// After false, *px and *pa may be partly filled and must not be used.
bool TxnFtsDecode(const std::vector<std::uint8_t> &d, const std::vector<std::uint8_t> &v, TXN_FTS_CHANGE *px,
                  std::vector<TXN_FTS_OP> *pa)
{
    pa->clear();
    if (d.size() != TXN_DETAIL_FULL_TEXT || d[0] != 8) return false;
    px->ulRecord = plat::GetU32(d.data() + 1);
    px->usHandle = plat::GetU16(d.data() + 5);
    px->usField = plat::GetU16(d.data() + 7);
    px->sSlot = std::int16_t(plat::GetU16(d.data() + 9));
    px->sTag = std::int16_t(plat::GetU16(d.data() + 11));
    px->ulEntry = plat::GetU32(d.data() + 13);
    const std::uint32_t n = plat::GetU32(d.data() + 17);
    px->ulKeyLength = plat::GetU32(d.data() + 21);
    if (px->ulKeyLength == 0 || px->ulKeyLength > INDEX_MAX_KEY || px->sTag < -1 || px->sSlot < 0 || px->sSlot >= INDEX_SLOTS)
        return false;
    const std::uint64_t ullStep = 3ull + px->ulKeyLength;
    // With a key length of 10 each operation takes 13 bytes, so 3 operations need exactly 39. The
    // product is 64 bits wide because 0x80000000 operations of 14 bytes would wrap to 0 in 32 bits
    // and match empty data.
    if (std::uint64_t(n) * ullStep != v.size()) return false;
    // The exact length match above keeps every read in this loop, count bytes and key included,
    // inside v.
    for (std::size_t at = 0; at < v.size(); at += std::size_t(ullStep)) {
        TXN_FTS_OP op;
        op.ucOp = v[at];
        op.usCount = std::uint16_t(v[at + 1] | (v[at + 2] << 8));
        if (op.ucOp < TXN_FTS_DELETE || op.ucOp > TXN_FTS_COUNT) return false;
        op.aucKey.assign(v.begin() + std::ptrdiff_t(at + 3), v.begin() + std::ptrdiff_t(at + std::size_t(ullStep)));
        pa->push_back(std::move(op));
    }
    return true;
}

INTERNAL_ERROR TxnFtsApply(std::uint32_t c, const TXN_FTS_CHANGE &x, const std::vector<TXN_FTS_OP> &aOps)
{
    std::uint32_t ulWorkArea = 0;
    // Unlike in TxnFtsChanges, a closed handle is an error here, since there are operations that
    // still have to reach an order.
    if (const INTERNAL_ERROR e = TblGetWorkArea(c, x.usHandle, &ulWorkArea)) return e;
    std::vector<FTS_ORDER_REF> orders;
    if (const INTERNAL_ERROR e = FtsWorkAreaOrders(c, ulWorkArea, &orders)) return e;
    for (const FTS_ORDER_REF &o : orders) {
        // The order is found by its slot and tag; the logged entry number is not compared.
        if (o.sSlot != x.sSlot || o.sTag != x.sTag) continue;
        FTS_INDEX_KEYS k(c, ulWorkArea, o);
        if (const INTERNAL_ERROR e = k.Open()) return e;
        return ApplyOps(k, x.ulRecord, aOps);
    }
    // The order is no longer open here: its file keeps what it had.
    return TblLogged(ERR_TPS_LOG_DATA, c, x.strIndex.c_str());
}

INTERNAL_ERROR TxnFtsRecoveryApply(std::uint32_t c, std::uint32_t ulEntry, const TXN_FTS_CHANGE &x, bool bMapped,
                                   const std::vector<TXN_FTS_OP> &aOps)
{
    FTS_RECOVERY_KEYS k(c, ulEntry, x.sTag, x.ucAnsi, bMapped);
    if (const INTERNAL_ERROR e = k.Open()) return e;
    // Refuses an order whose keys have another length before any operation runs, and logs the file
    // name. Open has already checked ulEntry, so the table access is within range.
    if (k.KeyLength() != x.ulKeyLength) return TblLogged(ERR_TPS_LOG_DATA, c, gpstIndexTable[ulEntry].szFileName);
    return ApplyOps(k, x.ulRecord, aOps);
}
