// Index marks of the set command and request 46 (layouts in order_marks.h).
//
// The linked-order lists of an order and of a table are kept here, keyed by
// the entry (or table) number together with the file's identity, so that an
// entry reused for another file never sees the lists of the one before.
// The staging list is the shared-file registry's entry 0: sub-commands 22
// and 23 fill it, 24 registers it under the partner's file name and key.
// Only this unit edits the staging list; s_mtxStaging serialises those
// edits and is held while 24 registers the list. s_mtxLists guards the
// order and table lists and is taken last, around map work only (the
// registry's release calls back into it under its own lock).
#include "index/order_marks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "client/error_codes.h"
#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "index/index_file.h"
#include "index/key_numbers.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/service.h"
#include "runtime/shared_files.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

using plat::GetU16;
using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

// Serves the set sub-commands that mark index files as temporary, link orders and work areas, and
// list an order's keys, and answers request 46, which marks keys as binary. A link request
// resolves both orders first, then stores fixed-size records in the order's lists, the table's
// list and the staging list; sub-command 24 later hands the staged list to the shared-file
// registry, so 22 and 23 must come before it. The key list and request 46 leave those lists alone
// and work on the index entry directly.
constexpr INTERNAL_ERROR kBadData = ERR_BAD_DATA_POINTER;
constexpr INTERNAL_ERROR kNoMemory = ERR_NO_MEMORY;

// Both vectors hold packed records of LINKED_ORDER_SIZE bytes, kept sorted by
// SetLinkedOrderInsert. Sub-command 22 fills vParent and 23 fills vChild. Device and inode tell
// which file the lists were built for.
struct OrderLists {
    std::uint64_t ullDevice = 0, ullInode = 0;
    std::vector<std::uint8_t> vParent, vChild;
};

// One list serves both directions here, unlike OrderLists; the direction byte inside each record
// tells them apart. The table name is the identity that ListOf compares.
struct TableList {
    std::string strName;
    std::vector<std::uint8_t> vList;
};

// Where both mutexes are needed, this one is taken first and s_mtxLists inside it.
std::mutex s_mtxStaging;
std::mutex s_mtxLists;
// The key is entry number and tag, so tag -1 has lists of its own beside those of the file's
// numbered tags.
std::map<std::pair<std::uint32_t, std::int16_t>, OrderLists> s_mapOrders;
std::map<std::uint32_t, TableList> s_mapTables;

// The lists of an order, emptied when the entry now holds another file.
OrderLists &ListsOf(std::uint32_t ulEntry, std::int16_t sTag)
{
    const INDEX_ENTRY &x = gpstIndexTable[ulEntry];
    OrderLists &l = s_mapOrders[{ulEntry, sTag}];
    // A new map element has device and inode 0, so it normally takes this branch too and gets its
    // identity here. The caller must hold s_mtxLists, and the reference may be used only while it
    // is held, because ReleaseItem can erase the element.
    if (l.ullDevice != x.ullDevice || l.ullInode != x.ullInode) {
        l = OrderLists{};
        l.ullDevice = x.ullDevice;
        l.ullInode = x.ullInode;
    }
    return l;
}

TableList &ListOf(std::uint32_t ulTable)
{
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    TableList &l = s_mapTables[ulTable];
    // Same scheme as ListsOf, with the table name as identity: a table number reused for another
    // name starts with an empty list. The caller holds s_mtxLists.
    if (l.strName != t.acTableName) {
        l = TableList{};
        l.strName = t.acTableName;
    }
    return l;
}

// Frees the lists of the order an item of a released shared-file list names.
void ReleaseItem(void *pvItem)
{
    const auto *p = static_cast<const std::uint8_t *>(pvItem);
    std::lock_guard<std::mutex> g(s_mtxLists);
    s_mapOrders.erase({GetU32(p + LINKED_OFS_ENTRY), std::int16_t(GetU16(p + LINKED_OFS_TAG))});
}

// The variable exists for its initialiser, which installs ReleaseItem as the registry's hook
// during static initialisation.
const bool s_bReleaseHooked = [] {
    gpfnReleaseSharedItem = ReleaseItem;
    return true;
}();

// The staging entry's list as a vector and back (the registry owns it as a MemAlloc'd array).
std::vector<std::uint8_t> StagedRecords()
{
    std::vector<std::uint8_t> v;
    if (!gpstSharedFileTable || !gpstSharedFileTable[0].pstList) return v;
    const SHARED_FILE_LIST &l = *gpstSharedFileTable[0].pstList;
    if (l.pvItems && l.ulItemCount)
        v.assign(static_cast<const std::uint8_t *>(l.pvItems),
                 static_cast<const std::uint8_t *>(l.pvItems) + std::size_t(l.ulItemCount) * LINKED_ORDER_SIZE);
    return v;
}

// Replaces the staged records with v, creating the list header on first use. The count is written
// last, so a failed allocation leaves the earlier records and their count as they were.
INTERNAL_ERROR StoreStaged(const std::vector<std::uint8_t> &v, std::uint32_t ulConnection)
{
    if (!gpstSharedFileTable) return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, "shared file registry");
    SHARED_FILE_LIST *l = gpstSharedFileTable[0].pstList;
    if (!l) {
        l = static_cast<SHARED_FILE_LIST *>(MEM_ALLOC(sizeof(SHARED_FILE_LIST)));
        if (!l) return TblLogged(kNoMemory, ulConnection);
        *l = SHARED_FILE_LIST{nullptr, 0, 0};
        gpstSharedFileTable[0].pstList = l;
    }
    const std::uint32_t ulItems = std::uint32_t(v.size() / LINKED_ORDER_SIZE);
    if (ulItems > l->ulReserved) {
        // Arrays grow by 4 records.
        const std::uint32_t ulCapacity = (ulItems + 3) / 4 * 4;
        void *p = MEM_REALLOC(l->pvItems, std::size_t(ulCapacity) * LINKED_ORDER_SIZE);
        if (!p) return TblLogged(kNoMemory, ulConnection);
        l->pvItems = p;
        l->ulReserved = ulCapacity;
    }
    // An empty vector may come with a null pvItems, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(l->pvItems, v.data(), v.size());
    l->ulItemCount = ulItems;
    return 0;
}

// Slot and tag of an order of the connection's work area: its entry.
INTERNAL_ERROR ResolveOrder(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                            std::uint32_t *pulEntry)
{
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (sSlot < 0 || sSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
    if (sTag < -1 || sTag >= std::int16_t(INDEX_MAX_TAGS)) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection);
    plat::CsGuard g(gcsOpenFiles);
    if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, pulEntry)) return e;
    const INDEX_ENTRY &x = gpstIndexTable[*pulEntry];
    // Tag -1 skips this test, and so does a file without a tag table, where any tag number in
    // range passes. With a tag table, the tag must exist and have a nonzero header position.
    if (sTag >= 0 && !x.astTags.empty() &&
        (std::size_t(sTag) >= x.astTags.size() || x.astTags[std::size_t(sTag)].ulHeaderPos == 0))
        return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
    return 0;
}

void MakeRecord(std::uint8_t *p, std::uint32_t ulEntry, std::int16_t sTag, std::uint8_t ucDirection, const char *pszName,
                std::size_t ulNameLength, std::uint8_t ucFlag, std::uint32_t ulValue)
{
    // Clearing the whole record first leaves the name zero-padded and, as at most LINKED_NAME_SIZE
    // - 1 bytes are copied, always terminated.
    std::memset(p, 0, LINKED_ORDER_SIZE);
    PutU32(p + LINKED_OFS_ENTRY, ulEntry);
    PutU16(p + LINKED_OFS_TAG, std::uint16_t(sTag));
    p[LINKED_OFS_DIRECTION] = ucDirection;
    std::memcpy(p + LINKED_OFS_NAME, pszName, std::min(ulNameLength, LINKED_NAME_SIZE - 1));
    p[LINKED_OFS_FLAG] = ucFlag;
    PutU32(p + LINKED_OFS_VALUE, ulValue);
}

} // namespace

// ---- lists ------------------------------------------------------------------------

INTERNAL_ERROR SetLinkedOrderInsert(std::vector<std::uint8_t> &v, const std::uint8_t *pucRecord, std::size_t ulSortBytes)
{
    const std::size_t n = v.size() / LINKED_ORDER_SIZE;
    std::size_t lo = 0, hi = n;
    // Finds the first record not below the new one. With 3 records and a new one that belongs
    // after the second, mid is 1 (lo becomes 2), then 2 (hi becomes 2), so lo ends at 2.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (std::memcmp(v.data() + mid * LINKED_ORDER_SIZE, pucRecord, ulSortBytes) < 0) lo = mid + 1;
        else hi = mid;
    }
    if (lo < n && std::memcmp(v.data() + lo * LINKED_ORDER_SIZE, pucRecord, ulSortBytes) == 0) {
        // A duplicate adds no record: the stored name and value stay, and only the flag can
        // change, from 0 to 1 and never back.
        if (pucRecord[LINKED_OFS_FLAG]) v[lo * LINKED_ORDER_SIZE + LINKED_OFS_FLAG] = 1;
        return 0;
    }
    try {
        // Arrays grow by 4 records.
        if (v.capacity() < v.size() + LINKED_ORDER_SIZE) v.reserve((n + 4) / 4 * 4 * LINKED_ORDER_SIZE);
        v.insert(v.begin() + std::ptrdiff_t(lo * LINKED_ORDER_SIZE), pucRecord, pucRecord + LINKED_ORDER_SIZE);
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    }
    return 0;
}

// Returns a copy, since the lists may change or vanish once the mutex is released. Entry 0 and
// numbers beyond the table give an empty list. Asking for an order without lists adds an empty
// element to the map.
std::vector<std::uint8_t> IndexLinkedList(std::uint32_t ulEntry, std::int16_t sTag, bool bParent)
{
    std::lock_guard<std::mutex> g(s_mtxLists);
    if (!gpstIndexTable || ulEntry == 0 || ulEntry >= gulIndexTableEntries) return {};
    const OrderLists &l = ListsOf(ulEntry, sTag);
    return bParent ? l.vParent : l.vChild;
}

void IndexDropLinkedLists(std::uint32_t ulEntry, std::int16_t sTag)
{
    std::lock_guard<std::mutex> g(s_mtxLists);
    s_mapOrders.erase({ulEntry, sTag});
}

std::vector<std::uint8_t> TableLinkedList(std::uint32_t ulTable)
{
    std::lock_guard<std::mutex> g(s_mtxLists);
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return {};
    return ListOf(ulTable).vList;
}

// ---- 18, 19: temporary index files ----------------------------------------------

INTERNAL_ERROR SetIndexTemporary(SET_REQUEST &r)
{
    const std::int16_t sSlot = std::int16_t(r.usValue);
    if (sSlot < 0 || sSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, r.ulConnection);
    plat::CsGuard g(gcsOpenFiles);
    std::uint32_t ulEntry = 0;
    if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(r.ulConnection, r.usHandle, sSlot, &ulEntry)) return e;
    // 18 also exempts the file from index locks and header re-reads; the
    // last close deletes a file with either mark.
    gpstIndexTable[ulEntry].ucTemporary = r.ucSub;
    return 0;
}

// ---- 22, 23, 24: linked orders --------------------------------------------------

INTERNAL_ERROR SetLinkOrders(SET_REQUEST &r)
{
    if (r.ulDataLength < SET_LINK_ORDERS_DATA) return TblLogged(kBadData, r.ulConnection, "linked orders");
    // Data layout: own slot at 0 and tag at 2, the other order's handle at 4, slot at 6 and tag at
    // 8, the name from 10, the flag at 270 and a four-byte value at 271. The last byte read is
    // 274.
    const std::uint8_t *d = r.pucData;
    const std::int16_t sSlot = std::int16_t(GetU16(d)), sTag = std::int16_t(GetU16(d + 2));
    const std::uint16_t usOtherHandle = GetU16(d + 4);
    const std::int16_t sOtherSlot = std::int16_t(GetU16(d + 6)), sOtherTag = std::int16_t(GetU16(d + 8));
    const char *pszName = reinterpret_cast<const char *>(d + 10);
    const std::size_t ulNameLength = strnlen(pszName, LINKED_NAME_SIZE);
    const std::uint8_t ucFlag = d[270];
    const std::uint32_t ulValue = GetU32(d + 271);
    const bool bParent = r.ucSub == 22;

    std::uint32_t ulEntry = 0, ulOther = 0, ulTable = 0;
    // All lookups come before the first insert, so a bad handle, slot or tag on either side
    // changes no list.
    if (const INTERNAL_ERROR e = ResolveOrder(r.ulConnection, r.usHandle, sSlot, sTag, &ulEntry)) return e;
    if (const INTERNAL_ERROR e = ResolveOrder(r.ulConnection, usOtherHandle, sOtherSlot, sOtherTag, &ulOther)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(r.ulConnection, r.usHandle, &ulTable)) return e;

    std::uint8_t rec[LINKED_ORDER_SIZE], back[LINKED_ORDER_SIZE];
    // rec describes the other order and back describes this one, with opposite directions. If
    // sub-command 22 links entry 5 tag 0 to entry 9 tag 1, rec is (9, 1, direction 1) and goes to
    // entry 5's vParent, while back is (5, 0, direction 0).
    MakeRecord(rec, ulOther, sOtherTag, bParent ? 1 : 0, pszName, ulNameLength, ucFlag, ulValue);
    MakeRecord(back, ulEntry, sTag, bParent ? 0 : 1, "", 0, 0, 0);

    std::lock_guard<std::mutex> gs(s_mtxStaging);
    INTERNAL_ERROR e = 0;
    {
        std::lock_guard<std::mutex> gl(s_mtxLists);
        OrderLists &lists = ListsOf(ulEntry, sTag);
        e = SetLinkedOrderInsert(bParent ? lists.vParent : lists.vChild, rec, 7);
        std::vector<std::uint8_t> &vTable = ListOf(ulTable).vList;
        if (!e) e = SetLinkedOrderInsert(vTable, rec, 6);
        if (!e) e = SetLinkedOrderInsert(vTable, back, 6);
    }
    std::vector<std::uint8_t> vStaged = StagedRecords();
    // Only rec is staged; back stays in the table list.
    if (!e) e = SetLinkedOrderInsert(vStaged, rec, 6);
    if (!e) e = StoreStaged(vStaged, r.ulConnection);
    if (e) return TblLogged(e, r.ulConnection, "linked orders");
    gbSharedFileStaging = true;
    return 0;
}

INTERNAL_ERROR SetLinkWorkAreas(SET_REQUEST &r)
{
    if (r.ulDataLength < SET_LINK_AREAS_DATA) return TblLogged(kBadData, r.ulConnection, "work-area link");
    const std::uint8_t *d = r.pucData;
    const std::uint32_t ulPartner = GetU32(d), ulRiHandle = GetU32(d + 4), ulKey = GetU32(d + 8);
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &ulWorkArea)) return e;
    // The partner must be a work area of this connection: a client never
    // ties its updates to another connection's tables.
    if (ulPartner == 0 || ulPartner >= gulWorkAreaTableSize || !gpstWorkAreaTable[ulPartner].ucInUse ||
        gpstWorkAreaTable[ulPartner].ulOwner != r.ulConnection)
        return TblLogged(ERR_BAD_WORK_AREA, r.ulConnection, "work-area link");
    char acPath[TBL_MAX_PATH + 1] = {};
    // The path runs from byte 12 to a zero byte or the end of the data, so a terminator is not
    // required. The length limit and the zero-filled acPath make sure the copy is terminated.
    const std::size_t n = strnlen(reinterpret_cast<const char *>(d + 12), r.ulDataLength - 12);
    if (n == 0 || n > std::size_t(TBL_MAX_PATH) - 1) return TblLogged(ERR_BAD_FILE_NAME, r.ulConnection);
    std::memcpy(acPath, d + 12, n);
    if (const INTERNAL_ERROR e = TblResolvePath(acPath)) return e;

    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    // The link is set in both directions, but the handle from the request is stored only in the
    // caller's own work area.
    w.ulRiTableHandle = ulRiHandle;
    w.ulLinkedWorkArea = ulPartner;
    gpstWorkAreaTable[ulPartner].ulLinkedWorkArea = ulWorkArea;

    std::lock_guard<std::mutex> g(s_mtxStaging);
    if (!gpstSharedFileTable) return TblLogged(ERR_WORK_AREA_TABLE, r.ulConnection, "shared file registry");
    SHARED_FILE_ENTRY stImage{};
    std::strncpy(stImage.szFileName, acPath, SHARED_FILE_NAME_SIZE - 1);
    stImage.ulKey = ulKey;
    stImage.pstList = gpstSharedFileTable[0].pstList;
    if (const INTERNAL_ERROR e = ReqRegisterSharedFile(&stImage)) return TblLogged(e, r.ulConnection, acPath);
    // Cleared only after the registration succeeded, so entry 0 no longer points to a list now
    // registered under the file name. After a failure the staged records stay in place and 24 can
    // be sent again.
    gpstSharedFileTable[0].pstList = nullptr;
    gbSharedFileStaging = false;
    return 0;
}

// ---- 54: key list of a compact order ----------------------------------------------

INTERNAL_ERROR SetDumpOrderKeys(SET_REQUEST &r)
{
    if (r.ulDataLength < 6) return TblLogged(kBadData, r.ulConnection, "key list");
    // The tag is read from offset 4, not 2; bytes 2 and 3 are not used, hence the minimum of 6.
    const std::int16_t sSlot = std::int16_t(GetU16(r.pucData)), sTag = std::int16_t(GetU16(r.pucData + 4));
    std::uint32_t ulWorkArea = 0, ulEntry = 0;
    if (const INTERNAL_ERROR e = ResolveOrder(r.ulConnection, r.usHandle, sSlot, sTag, &ulEntry)) return e;
    if (const INTERNAL_ERROR e = TblGetWorkArea(r.ulConnection, r.usHandle, &ulWorkArea)) return e;
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(r.ulConnection, ulWorkArea, sSlot, sTag, &o)) return e;
    INDEX_ENTRY &x = *o.pstEntry;
    if (x.ucIndexType == INDEX_TYPE_IDX) return TblLogged(KEYNO_NOT_SUPPORTED, r.ulConnection, x.szFileName);
    if (x.ucIndexType != INDEX_TYPE_CDX && x.ucIndexType != INDEX_TYPE_CIDX && x.ucIndexType != INDEX_TYPE_JXK)
        return TblLogged(INDEX_BAD_TYPE, r.ulConnection, x.szFileName);
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops) return INDEX_BAD_TYPE;
    const std::uint32_t kl = ops->pfnKeyLength(x, sTag);
    // The work area's order state starts again at this order.
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    // This happens before the buffer and the lock are obtained, so the position is reset even if
    // one of those steps fails.
    w.stDescent.usIndexSlot = std::uint16_t(sSlot);
    w.stDescent.usTag = std::uint16_t(sTag);
    w.stDescent.usDepth = INDEX_DEPTH_NONE;
    w.ulRecordNum = 0;

    USER_ENTRY &u = *r.pstUser;
    if (!u.pucDataBuffer || u.ulDataBufferSize < SET_KEY_LIST_MAX)
        if (const INTERNAL_ERROR e = MemGrowUserBuffer(r.ulConnection, SET_KEY_LIST_MAX, false)) return e;
    const std::uint32_t ulRoom = u.pucDataBuffer ? u.ulDataBufferSize : 0;
    std::uint32_t ulUsed = 0;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return e;
    CIDX_FILE_STORE store(&x.hFile, x.ulPageSize ? x.ulPageSize : CIDX_PAGE_SIZE, x.ucIndexType == INDEX_TYPE_JXK,
                          x.szFileName);
    std::vector<std::uint8_t> page(store.PageSize());
    // A read error ends the list; what was listed is answered.
    auto walk = [&]() {
        if (store.Refresh()) return;
        // One budget covers both loops, so page pointers that form a circle cannot loop forever. A
        // file of 10 pages allows 11 page reads.
        std::uint64_t ullBudget = store.Size() / store.PageSize() + 1;
        // Tag -1, or a tag beyond the tag table, starts at the file's own root.
        std::uint32_t ulAt = sTag >= 0 && std::size_t(sTag) < x.astTags.size() ? x.astTags[std::size_t(sTag)].ulRoot
                                                                              : x.ulRoot;
        // Down the leftmost path.
        for (;;) {
            if (ullBudget-- == 0 || store.ReadPage(ulAt, page.data())) return;
            if (GetU16(page.data() + CIDX_OFS_ATTR) & CIDX_ATTR_LEAF) break;
            if (GetU16(page.data() + CIDX_OFS_COUNT) == 0) return;
            ulAt = CidxBranchChild(page.data(), 0, kl, store.PageSize());
        }
        // Along the leaf chain.
        for (;;) {
            CIDX_LEAF leaf;
            if (CidxDecodeLeaf(page.data(), store.PageSize(), kl, ' ', &leaf)) return;
            for (std::uint32_t i = 0; i < leaf.Count(); ++i) {
                // Only whole keys are written. With kl = 10 and room for 32 bytes, two keys take
                // 22; the third would need 33, so the list ends there.
                if (std::uint64_t(ulUsed) + kl + 1 > ulRoom) return;
                std::memcpy(u.pucDataBuffer + ulUsed, leaf.Key(i), kl);
                ulUsed += kl;
                u.pucDataBuffer[ulUsed++] = '\n';
            }
            ulAt = GetU32(page.data() + CIDX_OFS_RIGHT);
            if (ulAt == CIDX_NO_PAGE || ullBudget-- == 0 || store.ReadPage(ulAt, page.data())) return;
            if (!(GetU16(page.data() + CIDX_OFS_ATTR) & CIDX_ATTR_LEAF)) return;
        }
    };
    walk();
    IndexUnlockOrder(o, ulLock);
    // The closing zero is added only if a byte is left, and it counts in the length: 22 bytes of
    // keys give 23. A completely full buffer has no terminator.
    if (ulUsed < ulRoom) u.pucDataBuffer[ulUsed++] = 0;
    u.ulDataLength = ulUsed;
    return 0;
}

// ---- request 46 -------------------------------------------------------------------

void RddBinaryKeyComp(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint8_t *h = pstHeader->aucBytes;
    // The arguments are copied out first because the reply status is later written into the same
    // header bytes.
    const std::uint16_t usHandle = GetU16(h + 1);
    const std::int16_t sSlot = std::int16_t(GetU16(h + 3)), sTag = std::int16_t(GetU16(h + 5));
    // As a lambda, every failure returns to the one place that writes the status, and the
    // open-files lock is released before the reply is built.
    auto run = [&]() -> INTERNAL_ERROR {
        if (sSlot < 0 || sSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
        plat::CsGuard g(gcsOpenFiles);
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(ulConnection, usHandle, sSlot, &ulEntry)) return e;
        INDEX_ENTRY &x = gpstIndexTable[ulEntry];
        if (x.ucIndexType == INDEX_TYPE_CDX) {
            // A tag outside the file's tags changes nothing.
            if (sTag >= 0 && std::size_t(sTag) < x.astTags.size() && sTag < std::int16_t(INDEX_MAX_TAGS))
                x.astTags[std::size_t(sTag)].ucBinaryKey = 1;
        } else {
            // In the other index types the mark belongs to the whole file, and the tag from the
            // request is ignored.
            x.ucBinaryKey = 1;
        }
        return 0;
    };
    const INTERNAL_ERROR e = run();
    PutU32(h + RPH_STATUS, e);
    if (USER_ENTRY *u = TblUser(ulConnection)) {
        u->usReplyHeaderLength = 4;
        u->ulDataLength = 0;
    }
}
