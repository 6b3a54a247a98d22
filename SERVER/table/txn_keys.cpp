/*
 * Tracks which index keys an open transaction has added or wants deleted, and applies such key
 * changes to the index files. The Note functions record each change in nodes kept per index entry,
 * order and record under gcsTps, and TxnKeyRule consults those nodes to decide whether a reader
 * standing on a key sees the record. TxnKeyInsert, TxnKeyDelete and TxnKeyHas work through the
 * connection's own work area and take the order's lock, while the recovery functions build an
 * order by hand on an entry that is already open. TxnKeyResolve fills in the ulEntry by which the
 * lists are later found.
 */
#include "table/txn_keys.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "client/error_codes.h"
#include "index/index_file.h"
#include "index/index_kinds.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/error_log.h"
#include "runtime/service.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// The keys one record has in one order while a transaction has it changed.
struct KEY_NODE {
    // Set when Node creates the node and again by TxnKeyRestore; the release functions pick the
    // nodes to erase by it.
    std::uint32_t ulOwner = 0;
    bool bHasOld = false;                 // a committed key waits for its deletion
    bool bHasNew = false;                 // the owner inserted a key
    // Each key counts only while its flag is set: TxnKeyRule tests bHasOld or bHasNew before it
    // compares the bytes.
    std::vector<std::uint8_t> aucOld, aucNew;
    std::vector<std::vector<std::uint8_t>> aPending;   // deletions waiting for the commit
};

// Per index entry: per tag, per record. The entry's pstTpsNodes points at its
// list while it holds nodes; an entry that was reset (its file closed and
// the entry reused) no longer does, and its old list is dropped.
struct ENTRY_KEYS {
    // The outer key is the tag as ListTag returns it, not the raw tag of the reference.
    std::map<std::int16_t, std::map<std::uint32_t, KEY_NODE>> mapOrders;
};
// The map owns the lists and an entry's pstTpsNodes only borrows one, so Tidy clears that pointer
// before it destroys the list.
std::map<std::uint32_t, std::unique_ptr<ENTRY_KEYS>> gmapKeys;   // under gcsTps

// Entry 0 is refused because a TXN_KEY_REF uses 0 for "not resolved yet".
bool ValidEntry(std::uint32_t e) { return gpstIndexTable && e != 0 && e < gulIndexTableEntries; }

// Finds the entry's list, or makes one when bCreate is set. The caller holds gcsTps, and the
// pointer is good only while it does, since Tidy may free the list afterwards.
ENTRY_KEYS *Keys(std::uint32_t ulEntry, bool bCreate)
{
    if (!ValidEntry(ulEntry)) return nullptr;
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    auto it = gmapKeys.find(ulEntry);
    // An entry number can be reused for another file, so the number alone does not prove that the
    // list belongs to it. Only a matching pointer does; without this test the new file would
    // inherit the old file's nodes.
    if (it != gmapKeys.end() && x.pstTpsNodes != it->second.get()) {
        gmapKeys.erase(it);   // the file these nodes belonged to is closed
        it = gmapKeys.end();
    }
    if (it != gmapKeys.end()) return it->second.get();
    if (!bCreate) return nullptr;
    auto p = std::make_unique<ENTRY_KEYS>();
    ENTRY_KEYS *r = p.get();
    gmapKeys[ulEntry] = std::move(p);
    x.pstTpsNodes = r;
    return r;
}

// Drops empty lists and the entry's pointer when nothing is left.
void Tidy(std::uint32_t ulEntry)
{
    auto it = gmapKeys.find(ulEntry);
    if (it == gmapKeys.end()) return;
    auto &orders = it->second->mapOrders;
    // erase returns the next iterator, so the loop can drop empty orders while it walks the map.
    for (auto o = orders.begin(); o != orders.end();) o = o->second.empty() ? orders.erase(o) : std::next(o);
    if (!orders.empty()) return;
    // The pointer is cleared only if it still names this list, because a reused entry may already
    // hold something else.
    if (ValidEntry(ulEntry) && gpstIndexTable[ulEntry].pstTpsNodes == it->second.get())
        gpstIndexTable[ulEntry].pstTpsNodes = nullptr;
    gmapKeys.erase(it);
}

// A single-order file is reached with tag -1 or 0: one list.
std::int16_t ListTag(std::uint32_t ulEntry, std::int16_t sTag)
{
    // Tags -1 and 0 of a file without tags both give -1, so a key noted through one is found
    // through the other. With tags present, tag 0 stays 0.
    return ValidEntry(ulEntry) && gpstIndexTable[ulEntry].astTags.empty() ? std::int16_t(-1) : sTag;
}

// Finds the record's node, or creates it for r.ulConnection when bCreate is set. The caller holds
// gcsTps.
KEY_NODE *Node(const TXN_KEY_REF &r, bool bCreate)
{
    ENTRY_KEYS *k = Keys(r.ulEntry, bCreate);
    if (!k) return nullptr;
    // A plain lookup can add an empty order here; it holds no node, and Tidy removes it later.
    auto &order = k->mapOrders[ListTag(r.ulEntry, r.sTag)];
    auto it = order.find(r.ulRecord);
    if (it != order.end()) return &it->second;
    if (!bCreate) return nullptr;
    KEY_NODE &n = order[r.ulRecord];
    // The owner is set on creation only; finding an existing node leaves its owner as it is.
    n.ulOwner = r.ulConnection;
    return &n;
}

// The order handle of a connection's slot.
INTERNAL_ERROR OrderOf(const TXN_KEY_REF &r, INDEX_ORDER *o, const INDEX_KIND_OPS **ops)
{
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = IndexMakeOrder(r.ulConnection, ulWorkArea, r.sSlot, r.sTag, o)) return e;
    // The slot may have been given another file since the reference was made, and a change must
    // not land in that one. TxnKeyResolve passes entry 0 to skip the test, as it is about to learn
    // the number.
    if (r.ulEntry && o->ulEntry != r.ulEntry) return TblLogged(ERR_INDEX_TABLE, r.ulConnection, o->pstEntry->szFileName);
    *ops = IndexOrderOps(*o);
    // KeyPresent calls these four without testing them, so a kind that lacks one is turned away
    // here.
    if (!*ops || !(*ops)->pfnSeek || !(*ops)->pfnSkip || !(*ops)->pfnCurrentKey || !(*ops)->pfnKeyLength)
        return INDEX_BAD_TYPE;
    return 0;
}

// Whether the order holds the key for the record (the caller holds what lock it needs).
INTERNAL_ERROR KeyPresent(INDEX_ORDER &o, const INDEX_KIND_OPS *ops, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                          bool *pbPresent)
{
    *pbPresent = false;
    const std::uint16_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    std::uint32_t r = 0;
    bool bExact = false;
    // The seek stops at the first entry with this key, which may belong to another record. If
    // records 3, 7 and 9 share the key and 7 is wanted, the seek gives 3, one skip gives 7 and the
    // loop ends with the key present.
    if (const INTERNAL_ERROR e = ops->pfnSeek(o, pucKey, kl, &r, &bExact)) return e;
    std::vector<std::uint8_t> k(kl);
    // Equal keys follow each other in stored order.
    while (r != 0 && bExact) {
        if (r == ulRecord) {
            *pbPresent = true;
            break;
        }
        INTERNAL_ERROR e = ops->pfnSkip(o, r, 1, pucKey, &r);
        if (e == INDEX_KEY_NOT_FOUND) break;
        if (e) return e;
        if (r == 0 || ops->pfnCurrentKey(o, k.data()) != 0) break;
        // The skip moves on to the next entry whatever its key, so the key is compared again; the
        // first different one ends the run of equal keys.
        bExact = std::memcmp(k.data(), pucKey, kl) == 0;
    }
    // The search moved the order's position, so the descent is dropped and the record reset; a
    // later read must not go on from where the search stopped.
    IndexDescentDrop(o);
    *o.pulRecord = 0;
    return 0;
}

} // namespace

// Builds the fixed-size detail that TxnDecodeKeyDetail reads back; the two must change together,
// as the offsets are written out in both.
std::vector<std::uint8_t> TxnEncodeKeyDetail(const TXN_KEY_REF &r, std::uint8_t ucSubtype)
{
    std::vector<std::uint8_t> d(TXN_DETAIL_KEY, 0);
    d[0] = ucSubtype;
    plat::PutU32(d.data() + 1, r.ulConnection);
    plat::PutU32(d.data() + 5, r.ulEntry);
    plat::PutU32(d.data() + 9, r.ulRecord);
    plat::PutU16(d.data() + 13, r.usHandle);
    plat::PutU16(d.data() + 15, std::uint16_t(r.sSlot));
    // Signed values travel as their 16-bit pattern: tag -1 is stored as 0xFFFF, and the cast back
    // to int16_t in the decoder gives -1 again.
    plat::PutU16(d.data() + 17, std::uint16_t(r.sTag));
    d[19] = r.ucPad;
    d[20] = r.ucBinary;
    return d;
}

// Byte 0, the subtype, is left to the caller. The fields are filled before the range check, so *r
// is of use only when the result is true.
bool TxnDecodeKeyDetail(const std::vector<std::uint8_t> &d, TXN_KEY_REF *r)
{
    if (d.size() != TXN_DETAIL_KEY) return false;
    r->ulConnection = plat::GetU32(d.data() + 1);
    r->ulEntry = plat::GetU32(d.data() + 5);
    r->ulRecord = plat::GetU32(d.data() + 9);
    r->usHandle = plat::GetU16(d.data() + 13);
    r->sSlot = std::int16_t(plat::GetU16(d.data() + 15));
    r->sTag = std::int16_t(plat::GetU16(d.data() + 17));
    r->ucPad = d[19];
    r->ucBinary = d[20];
    // Slot and tag come from a log file and later select an order, so values outside the ranges
    // are refused; -1 is allowed for the tag only.
    return r->sSlot >= 0 && r->sSlot < INDEX_SLOTS && r->sTag >= -1 && r->sTag < std::int16_t(INDEX_MAX_TAGS);
}

// Completes the reference from the connection's open order and reports what a log entry needs
// about that order. Connection, handle, slot and tag must be set by the caller; ulEntry and
// ucBinary are overwritten.
INTERNAL_ERROR TxnKeyResolve(TXN_KEY_REF *r, TXN_KEY_ORDER *k)
{
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    // Zero turns off the entry comparison in OrderOf, so a number left from an earlier use cannot
    // make the call fail.
    r->ulEntry = 0;
    if (const INTERNAL_ERROR e = OrderOf(*r, &o, &ops)) return e;
    r->ulEntry = o.ulEntry;
    const INDEX_ENTRY &x = *o.pstEntry;
    k->ulKeyLength = ops->pfnKeyLength(x, r->sTag);
    if (k->ulKeyLength == 0 || k->ulKeyLength > INDEX_MAX_KEY) return TblLogged(INDEX_BAD_TYPE, r->ulConnection, x.szFileName);
    // A tag has its own binary flag; for tag -1, or a file without tags, the flag of the whole
    // file applies.
    r->ucBinary = r->sTag >= 0 && std::size_t(r->sTag) < x.astTags.size() ? x.astTags[std::size_t(r->sTag)].ucBinaryKey
                                                                         : x.ucBinaryKey;
    k->ucKind = x.ucIndexType;
    k->ucAnsi = o.ucAnsi;
    k->bExempt = x.ucTemporary == INDEX_TEMPORARY_EXEMPT;
    k->strIndex = x.szFileName;
    return 0;
}

namespace {

// Look only reports, while the other two also change the index; the step decides the lock mode in
// ChangeIfNeeded as well.
enum class KEY_STEP { Look, Insert, Delete };

// Looks whether the order holds the key for the record and, for a change,
// inserts it when absent or deletes it when present, under the order's lock:
// a change that already happened is not made again (nor counted again in
// the file's change counter).
INTERNAL_ERROR ChangeIfNeeded(const TXN_KEY_REF &r, const std::uint8_t *pucKey, KEY_STEP eStep, bool *pbPresent,
                              bool *pbAdded)
{
    *pbAdded = false;
    *pbPresent = false;
    INDEX_ORDER o;
    const INDEX_KIND_OPS *ops = nullptr;
    if (const INTERNAL_ERROR e = OrderOf(r, &o, &ops)) return e;
    std::uint32_t ulLock = 0;
    // A change takes the write lock before it looks, so the answer of the search still holds when
    // the key is inserted or deleted.
    const std::uint8_t ucMode = eStep == KEY_STEP::Look ? LOCK_MODE_INDEX_READ : LOCK_MODE_INDEX_WRITE;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, ucMode, &ulLock)) return e;
    INTERNAL_ERROR e = 0;
    // Under any scheme but LOCKING_SERVER_ONLY the header is refreshed after the lock is taken and
    // before the search; otherwise the search could start from an outdated one.
    if (o.pstEntry->ucLockScheme != LOCKING_SERVER_ONLY && ops->pfnRefreshHeader &&
        o.pstEntry->ucTemporary != INDEX_TEMPORARY_EXEMPT)
        e = ops->pfnRefreshHeader(o);
    if (!e) e = KeyPresent(o, ops, pucKey, r.ulRecord, pbPresent);
    // pbAdded stays false when the key was there already, so the caller can tell a real insertion
    // from a skipped one.
    if (!e && eStep == KEY_STEP::Insert && !*pbPresent)
        e = IndexInsertKey(r.ulConnection, r.usHandle, r.sSlot, r.sTag, r.ulEntry, r.ulRecord, r.ucPad, pucKey, pbAdded,
                           true, 0);
    if (!e && eStep == KEY_STEP::Delete && *pbPresent)
        e = IndexDeleteKey(r.ulConnection, r.usHandle, r.sSlot, r.sTag, r.ulEntry, r.ulRecord, 0, pucKey, true);
    // Reached on success and failure alike once the lock is held; the steps above put their error
    // in e instead of returning.
    IndexUnlockOrder(o, ulLock);
    return e;
}

} // namespace

INTERNAL_ERROR TxnKeyInsert(const TXN_KEY_REF &r, const std::uint8_t *pucKey, bool *pbAdded)
{
    bool bPresent = false;
    return ChangeIfNeeded(r, pucKey, KEY_STEP::Insert, &bPresent, pbAdded);
}

INTERNAL_ERROR TxnKeyDelete(const TXN_KEY_REF &r, const std::uint8_t *pucKey)
{
    bool bPresent = false, bAdded = false;
    return ChangeIfNeeded(r, pucKey, KEY_STEP::Delete, &bPresent, &bAdded);
}

INTERNAL_ERROR TxnKeyHas(const TXN_KEY_REF &r, const std::uint8_t *pucKey, bool *pbPresent)
{
    bool bAdded = false;
    return ChangeIfNeeded(r, pucKey, KEY_STEP::Look, pbPresent, &bAdded);
}

// Only the latest inserted key is kept, since a record has one current key per order. Old key and
// waiting deletions stay untouched.
void TxnKeyNoteInsert(const TXN_KEY_REF &r, const std::uint8_t *pucKey, std::uint32_t ulLength)
{
    plat::CsGuard g(gcsTps);
    KEY_NODE *n = Node(r, true);
    if (!n) return;
    n->bHasNew = true;
    n->aucNew.assign(pucKey, pucKey + ulLength);
}

// Example: deleting A, inserting B and deleting B leaves A as the old key, no new key, and A and B
// waiting in aPending.
void TxnKeyNoteDelete(const TXN_KEY_REF &r, const std::uint8_t *pucKey, std::uint32_t ulLength)
{
    plat::CsGuard g(gcsTps);
    KEY_NODE *n = Node(r, true);
    if (!n) return;
    // Only the first deletion sets the old key; a later one concerns a key the owner put in
    // meanwhile, which other connections must not see as committed.
    if (!n->bHasOld) {
        n->bHasOld = true;
        n->aucOld.assign(pucKey, pucKey + ulLength);
    }
    n->bHasNew = false;
    n->aucNew.clear();
    n->aPending.emplace_back(pucKey, pucKey + ulLength);
}

// For a key that TxnKeyPendingDelete reported as waiting: the key becomes the record's new key and
// its wait ends.
void TxnKeyNoteLateInsert(const TXN_KEY_REF &r, const std::uint8_t *pucKey, std::uint32_t ulLength)
{
    plat::CsGuard g(gcsTps);
    KEY_NODE *n = Node(r, true);
    if (!n) return;
    const std::vector<std::uint8_t> k(pucKey, pucKey + ulLength);
    // One matching deletion is removed, not all of them: if the same key was noted twice,
    // TxnKeyPendingDelete still finds the other.
    for (auto it = n->aPending.begin(); it != n->aPending.end(); ++it) {
        if (*it == k) {
            n->aPending.erase(it);
            break;
        }
    }
    n->bHasNew = true;
    n->aucNew = k;
}

// The vectors are compared whole, so the length must match as well as the bytes.
bool TxnKeyPendingDelete(const TXN_KEY_REF &r, const std::uint8_t *pucKey, std::uint32_t ulLength)
{
    plat::CsGuard g(gcsTps);
    const KEY_NODE *n = Node(r, false);
    if (!n) return false;
    const std::vector<std::uint8_t> k(pucKey, pucKey + ulLength);
    for (const auto &p : n->aPending)
        if (p == k) return true;
    return false;
}

// Copies the node's keys and flags, to be taken before a Note call so that TxnKeyRestore can undo
// it. bHad stays false when the record had no node.
TXN_KEY_SNAPSHOT TxnKeySnapshot(const TXN_KEY_REF &r)
{
    plat::CsGuard g(gcsTps);
    TXN_KEY_SNAPSHOT s;
    if (const KEY_NODE *n = Node(r, false)) {
        s.bHad = true;
        s.bHasOld = n->bHasOld;
        s.bHasNew = n->bHasNew;
        s.aucOld = n->aucOld;
        s.aucNew = n->aucNew;
        s.aPending = n->aPending;
    }
    return s;
}

// Undoes the Note calls made since the snapshot; the reference must name the same entry, tag and
// record.
void TxnKeyRestore(const TXN_KEY_REF &r, const TXN_KEY_SNAPSHOT &s)
{
    plat::CsGuard g(gcsTps);
    ENTRY_KEYS *k = Keys(r.ulEntry, false);
    if (!k) return;
    auto &order = k->mapOrders[ListTag(r.ulEntry, r.sTag)];
    // No node existed at the snapshot, so the present one was created afterwards and goes
    // entirely.
    if (!s.bHad) {
        order.erase(r.ulRecord);
    } else {
        KEY_NODE &n = order[r.ulRecord];
        n.ulOwner = r.ulConnection;
        n.bHasOld = s.bHasOld;
        n.bHasNew = s.bHasNew;
        n.aucOld = s.aucOld;
        n.aucNew = s.aucNew;
        n.aPending = s.aPending;
    }
    Tidy(r.ulEntry);
}

// Removes the connection's nodes from every index entry and leaves those of other connections in
// place.
void TxnKeyRelease(std::uint32_t c)
{
    plat::CsGuard g(gcsTps);
    // Tidy erases from gmapKeys, which would break the loop over that map, so the entry numbers
    // are collected first.
    std::vector<std::uint32_t> entries;
    for (auto &[ulEntry, p] : gmapKeys) {
        entries.push_back(ulEntry);
        for (auto &[sTag, order] : p->mapOrders)
            for (auto it = order.begin(); it != order.end();) it = it->second.ulOwner == c ? order.erase(it) : std::next(it);
    }
    for (std::uint32_t e : entries) Tidy(e);
}

// Does for one entry what TxnKeyRelease does for all of them.
void TxnKeyForgetEntry(std::uint32_t c, std::uint32_t ulEntry)
{
    plat::CsGuard g(gcsTps);
    ENTRY_KEYS *k = Keys(ulEntry, false);
    if (!k) return;
    for (auto &[sTag, order] : k->mapOrders)
        for (auto it = order.begin(); it != order.end();) it = it->second.ulOwner == c ? order.erase(it) : std::next(it);
    Tidy(ulEntry);
}

bool TxnKeyEntryHasNodes(std::uint32_t ulEntry)
{
    plat::CsGuard g(gcsTps);
    // A list implies at least one node: Node creates both together, and each function that erases
    // nodes calls Tidy afterwards.
    return Keys(ulEntry, false) != nullptr;
}

// Follows the reader's handle to its work area, from there to the order it is positioned in and to
// the record's node. It takes no lock itself, and a missing link on the way gives 0.
int TxnKeyRule(std::uint32_t ulReader, std::uint16_t usHandle, std::uint32_t ulRecord, std::uint32_t ulOwner)
{
    // With no nodes at all the answer is 0 at once, which spares ordinary reads the rest.
    if (gmapKeys.empty() || !gpstUserTable || ulReader >= gulUserTableEntries) return 0;
    const USER_ENTRY &u = gpstUserTable[ulReader];
    if (!u.pulHandleArray || usHandle == 0 || usHandle >= u.usHandleCapacity) return 0;
    const std::uint32_t ulWa = u.pulHandleArray[usHandle];
    if (!ulWa || ulWa >= gulWorkAreaTableSize) return 0;
    const WORK_AREA &w = gpstWorkAreaTable[ulWa];
    // Only a read positioned on a key of this record comes through an order.
    const INDEX_DESCENT &d = w.stDescent;
    if (d.usDepth == INDEX_DEPTH_NONE || d.usIndexSlot >= std::uint16_t(INDEX_SLOTS)) return 0;
    INDEX_ORDER o;
    if (IndexMakeOrder(ulReader, ulWa, std::int16_t(d.usIndexSlot), std::int16_t(d.usTag), &o) != 0) return 0;
    // The descent may be left from an earlier read; it counts only if it still stands on this very
    // record.
    if (!IndexDescentValid(o, ulRecord)) return 0;
    ENTRY_KEYS *k = Keys(o.ulEntry, false);
    if (!k) return 0;
    auto order = k->mapOrders.find(ListTag(o.ulEntry, o.sTag));
    if (order == k->mapOrders.end()) return 0;
    auto it = order->second.find(ulRecord);
    // A node of another owner says nothing about the transaction that marked the record.
    if (it == order->second.end() || it->second.ulOwner != ulOwner) return 0;
    const KEY_NODE &n = it->second;
    const INDEX_KIND_OPS *ops = IndexKindOps(o.pstEntry->ucIndexType);
    if (!ops || !ops->pfnCurrentKey || !ops->pfnKeyLength) return 0;
    const std::uint32_t kl = ops->pfnKeyLength(*o.pstEntry, o.sTag);
    std::vector<std::uint8_t> cur(kl ? kl : 1);
    if (ops->pfnCurrentKey(o, cur.data()) != 0) return 0;
    // A missing key matches nothing, so a record with only a new key is invisible to other
    // connections in this order.
    auto same = [&](bool bHas, const std::vector<std::uint8_t> &a) {
        return bHas && a.size() == kl && std::memcmp(a.data(), cur.data(), kl) == 0;
    };
    // The owner sees the record under the key it inserted, others under the committed one.
    if (ulReader == ulOwner) return same(n.bHasNew, n.aucNew) ? 1 : 2;
    // If the key changed from ADAMS to BAKER, others get 1 on ADAMS and 2 on BAKER; the owner gets
    // the reverse.
    return same(n.bHasOld, n.aucOld) ? 1 : 2;
}

// ---- recovery ------------------------------------------------------------------------------

INTERNAL_ERROR TxnRecoveryOpenIndex(std::uint32_t c, const std::string &strPath, std::uint8_t ucKind,
                                    std::uint32_t *pulEntry)
{
    // Held around the opening, as TxnRecoveryCloseIndex holds it around the closing.
    plat::CsGuard g(gcsOpenFiles);
    return IndexOpenFile(strPath.c_str(), false, false, LOCKING_SERVER_ONLY, pulEntry, ucKind, false, c);
}

// Works without a connection's handle or slot: the order is assembled here, and its position lives
// in local variables that end with the call.
INTERNAL_ERROR TxnRecoveryKey(std::uint32_t c, std::uint32_t ulEntry, const TXN_KEY_REF &r, std::uint8_t ucAnsi,
                              const std::uint8_t *pucKey, std::uint32_t ulLength, bool bInsert)
{
    if (!ValidEntry(ulEntry)) return TblLogged(ERR_INDEX_TABLE, c);
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    if (r.sTag >= 0 && std::size_t(r.sTag) >= x.astTags.size()) return TblLogged(ERR_BAD_TAG_NUMBER, c, x.szFileName);
    INDEX_DESCENT stDescent{};
    // Starts the order without a position, so the search cannot continue from a descent that does
    // not exist.
    stDescent.usDepth = INDEX_DEPTH_NONE;
    std::uint32_t ulCurrent = 0;
    INDEX_ORDER o;
    o.ulConnection = c;
    o.ulEntry = ulEntry;
    o.pstEntry = &x;
    o.sSlot = 0;
    o.sTag = r.sTag;
    o.pstDescent = &stDescent;
    o.pulRecord = &ulCurrent;
    o.ucAnsi = ucAnsi;
    // No work area tells the order its pad here: the search, the insertion
    // and the deletion all pad as the write the log recorded did.
    o.iKnownPad = r.ucPad;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSkip || !ops->pfnCurrentKey || !ops->pfnKeyLength || !ops->pfnInsertKey ||
        !ops->pfnDeleteKey)
        return INDEX_BAD_TYPE;
    // The key functions read as many bytes as the order's key has, so a logged key of another
    // length cannot be used on this file.
    if (ops->pfnKeyLength(x, r.sTag) != ulLength) return TblLogged(ERR_TPS_LOG_DATA, c, x.szFileName);
    // The logged binary flag is put into the entry before the search, so that the operations below
    // find it there.
    if (r.sTag >= 0) x.astTags[std::size_t(r.sTag)].ucBinaryKey = r.ucBinary;
    else x.ucBinaryKey = r.ucBinary;
    bool bPresent = false;
    if (const INTERNAL_ERROR e = KeyPresent(o, ops, pucKey, r.ulRecord, &bPresent)) return e;
    // True for an insertion whose key is present and for a deletion whose key is absent; both have
    // nothing left to do, which lets the same log be applied twice.
    if (bPresent == bInsert) return 0;   // done before
    if (!bInsert) {
        bool bRemoved = false;
        return ops->pfnDeleteKey(o, pucKey, r.ulRecord, 0, &bRemoved);
    }
    bool bAdded = false;
    return ops->pfnInsertKey(o, pucKey, r.ulRecord, r.ucPad, 0, &bAdded);
}

void TxnRecoveryCloseIndex(std::uint32_t ulEntry, bool bFlush)
{
    if (!ValidEntry(ulEntry)) return;
    INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    // The flush needs the open handle, so it comes before the close; a failure is logged and the
    // file is closed all the same.
    if (bFlush && x.hFile.IsOpen() && !plat::FlushFileBuffers(x.hFile)) LOG_ERROR(ERR_FILE_WRITE, 0, x.szFileName);
    plat::CsGuard g(gcsOpenFiles);
    if (const INTERNAL_ERROR e = IndexCloseFile(ulEntry)) LOG_ERROR(e, 0, x.szFileName);
}
