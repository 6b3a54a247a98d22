#include "table/write_back.h"

#include "expr/wyx_slots.h"
#include "index/fts_index.h"
#include "index/index_file.h"
#include "index/order_marks.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "runtime/lock_ranks.h"
#include "runtime/service.h"
#include "table/connection_settings.h"
#include "table/dbf_format.h"
#include "table/locks.h"
#include "table/memo_file.h"
#include "table/memo_pending.h"
#include "table/jxb_format.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/transactions.h"
#include "table/txn_keys.h"
#include "table/work_area.h"

MOVE_PULL_TRIGGER_FN gpfnMovePullTrigger = nullptr;
MOVE_SETUP_RI_FN gpfnMoveSetupRI = nullptr;
MOVE_PERFORM_RI_FN gpfnMovePerformRI = nullptr;
MOVE_QUEUE_DETACH_RI_FN gpfnMoveQueueDetachRI = nullptr;
MOVE_RUN_DETACHES_RI_FN gpfnMoveRunDetachesRI = nullptr;

namespace {
// The record locks of a table with triggers may be taken again by the
// connection whose instead-of trigger of that table runs (its context).
const bool gbLockContext = [] {
    gpfnLockTriggerContext = [](std::uint32_t ulConnection) -> std::uint32_t {
        const CONN_SETTINGS *p = ConnSettings(ulConnection);
        return p ? p->ulTriggerTable : 0;
    };
    return true;
}();
} // namespace
MOVE_TPS_DO_FN gpfnTpsDoTransaction = nullptr;
MOVE_TPS_MARK_FN gpfnTpsRollbackToMark = nullptr;
MOVE_TPS_LOG_RECORD_FN gpfnTpsLogRecordUpdate = nullptr;
MOVE_WYX_UPDATE_FN gpfnWyxUpdateAfterWrite = WyxUpdateAfterWriteHook;

namespace {

constexpr std::uint16_t kDepthNone = 0xFFFF;
constexpr std::uint8_t kTpsMarkBits = 0x90;   // "changed/appended by a transaction" in either table kind
constexpr std::uint32_t kNoLinkedWorkArea = 0xFFFFFFFFu;

// Handle 0 or one the connection cannot hold: 9012. The capacity is the
// bound: the open-handle count is no upper bound of handle numbers.
INTERNAL_ERROR CheckHandle(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    if (!u || usHandle == 0 || usHandle >= u->usHandleCapacity) return TblLogged(ERR_BAD_WORK_AREA, ulConnection, nullptr);
    return 0;
}

// The buffer-valid byte speaks for the record the work area appended and
// has not written yet; it stays set while the work area moves, so only a
// write of that very record is an insert (or the append's own delete).
bool WritesOwnAppend(const WORK_AREA &w, std::uint32_t ulRecord)
{
    return w.ucRecordBufferValid && w.ulAppendedRecord == ulRecord;
}

// A successful write of the appended record ends its append; a write of
// another record leaves it pending.
void NoteRecordWritten(WORK_AREA &w, std::uint32_t ulRecord)
{
    if (w.ulAppendedRecord == ulRecord) w.ucRecordBufferValid = 0;
}

// The status byte forms a client may send.
bool StatusByteValid(const OPEN_TABLE &t, std::uint8_t b)
{
    if (t.ucTableType == TBL_TYPE_JXB) return (b & 0x6C) == 0;
    return (b & 0x2A) == 0x2A || (b & 0x2A) == 0x20 || (b & 0x45) == 0x44 || (b & 0x45) == 0x45;
}

void CheckStatusByte(std::uint32_t ulConnection, const OPEN_TABLE &t, std::uint32_t ulRecord, std::uint8_t b)
{
    if (StatusByteValid(t, b)) return;
    // Logged, not refused: older clients write such bytes and expect them kept.
    LOG_ERROR(ulRecord, ulConnection, "record number");
    LOG_ERROR(ERR_BAD_DELETED_BYTE, ulConnection, t.acTableName);
}

// Takes a connection out of its transaction for a table that transactions
// do not cover, and puts it back.
struct TransactionSetAside {
    USER_ENTRY *pu = nullptr;
    std::uint8_t ucIn = 0;
    std::int32_t lLog = -1;
    void Apply(USER_ENTRY *u, const OPEN_TABLE &t)
    {
        if (!u || !u->ucInTransaction || !t.ucNoTransaction) return;
        pu = u;
        ucIn = u->ucInTransaction;
        lLog = u->stTpsLog.lLogFile;
        u->ucInTransaction = 0;
        u->stTpsLog.lLogFile = -1;
    }
    ~TransactionSetAside()
    {
        if (!pu) return;
        pu->ucInTransaction = ucIn;
        pu->stTpsLog.lLogFile = lLog;
    }
};

// Raises the table's next autoinc value past a value the client wrote.
INTERNAL_ERROR MoveRaiseAutoInc(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                const std::uint8_t *pucImage)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.ulAutoIncOffset || t.ulAutoIncOffset + 4 > t.ulRecordLength) return 0;
    if (TblIsRecordEncrypted(pucImage[0], t.ucTableType)) return 0;   // value unreadable without deciphering
    const std::uint32_t ulValue = plat::GetU32(pucImage + t.ulAutoIncOffset);
    bool bTaken = false;
    if (const INTERNAL_ERROR e = TblLockForAppend(ulConnection, ulTable, usHandle, &bTaken)) return e;
    INTERNAL_ERROR ulErr = 0;
    {
        plat::CsGuard g(gcsTableHeader);
        if (ulValue >= t.ulNextAutoInc) {
            // The header write stores the value after the one given.
            t.ulNextAutoInc = ulValue;
            ulErr = DbfWriteJxbHeader(false, ulTable, TBL_HEADER_AUTOINC, 0, 0, 0, ulConnection);
        }
    }
    if (bTaken) {
        if (const INTERNAL_ERROR e = TblUnlockForAppend(ulConnection, ulTable, usHandle)) LOG_ERROR(e, ulConnection, t.acTableName);
    }
    return ulErr;
}

// One parsed entry of an update.
struct UPDATE_ENTRY {
    std::uint8_t ucKind;
    std::uint32_t ulRecord;
    std::uint32_t ulOffset;   // of the kind byte in the data
    std::uint32_t ulLength;   // whole entry
    // Key entries: the order, the pad character and where the key (and a
    // replacement's new key, right after it) lies in the data.
    std::int16_t sSlot = 0;
    std::int16_t sTag = -1;
    std::uint8_t ucPad = ' ';
    std::uint32_t ulKeyOffset = 0;
    std::uint32_t ulKeyLength = 0;
    std::uint32_t ulIndexEntry = 0;
    bool bUniqueJxk = false;   // a tag of a JXK file with the unique option
    std::uint8_t ucRiOption = 0;   // 1: no parent-side check of this key
};

// Walks every entry against the request's own length before anything is
// applied, so a malformed request changes nothing. Key entries need their
// order's key length, which only an open order can give.
INTERNAL_ERROR ParseEntries(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const OPEN_TABLE &t,
                            const std::uint8_t *pucData, std::uint32_t ulLength, std::uint8_t ucCode,
                            std::uint16_t usCount, std::vector<UPDATE_ENTRY> &aEntries)
{
    std::uint32_t ulPos = UPD_OFS_ENTRIES;
    for (std::uint16_t i = 0; i < usCount; ++i) {
        if (ulPos >= ulLength || ulLength - ulPos < 5) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
        const std::uint8_t ucKind = pucData[ulPos];
        const std::uint32_t ulRecord = plat::GetU32(pucData + ulPos + 1);
        if (ucKind == UPD_RECORD) {
            const std::uint64_t ullNeed = 5ull + t.ulRecordLength;
            if (ulLength - ulPos < ullNeed) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
            aEntries.push_back({ucKind, ulRecord, ulPos, std::uint32_t(ullNeed)});
            ulPos += std::uint32_t(ullNeed);
            continue;
        }
        if (ucKind < UPD_INSERT_KEY || ucKind > UPD_LOG_KEY_REMOVAL)
            return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
        // u32 record, u16 slot, i16 tag, u8 pad (+ u8 RI option for 91/92 inserts and replaces).
        const bool bRiOption = (ucCode == 91 || ucCode == 92) && (ucKind == UPD_INSERT_KEY || ucKind == UPD_REPLACE_KEY);
        const std::uint32_t ulFixed = 1 + 4 + 2 + 2 + 1 + (bRiOption ? 1u : 0u);
        if (ulLength - ulPos < ulFixed) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
        const std::int16_t sSlot = std::int16_t(plat::GetU16(pucData + ulPos + 5));
        const std::int16_t sTag = std::int16_t(plat::GetU16(pucData + ulPos + 7));
        if (sTag < -1 || sTag > 49) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, t.acTableName);
        std::uint32_t ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, ulWorkArea, sSlot, &ulIndexEntry)) return e;
        INDEX_ORDER o;
        if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, sTag, &o)) return e;
        const INDEX_KIND_OPS *ops = IndexOrderOps(o);
        if (!ops || !ops->pfnKeyLength) return ERR_BAD_INDEX_TYPE;
        const std::uint32_t ulKey = ops->pfnKeyLength(*o.pstEntry, sTag);
        const std::uint64_t ullNeed = std::uint64_t(ulFixed) + ulKey * (ucKind == UPD_REPLACE_KEY ? 2u : 1u);
        if (ulKey == 0 || ulLength - ulPos < ullNeed) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
        UPDATE_ENTRY x{ucKind, ulRecord, ulPos, std::uint32_t(ullNeed)};
        x.ulIndexEntry = o.ulEntry;
        x.bUniqueJxk = o.pstEntry->ucIndexType == INDEX_TYPE_JXK && sTag >= 0 &&
                       std::size_t(sTag) < o.pstEntry->astTags.size() &&
                       o.pstEntry->astTags[std::size_t(sTag)].ulHeaderPos != 0 && ops->pfnUnique &&
                       ops->pfnUnique(*o.pstEntry, sTag);
        x.sSlot = sSlot;
        x.sTag = sTag;
        x.ucPad = pucData[ulPos + 9];
        x.ucRiOption = bRiOption ? pucData[ulPos + 10] : 0;
        x.ulKeyOffset = ulPos + ulFixed;
        x.ulKeyLength = ulKey;
        aEntries.push_back(x);
        ulPos += std::uint32_t(ullNeed);
    }
    return 0;
}

// Applies one record image (pass 3, kind 1).
INTERNAL_ERROR ApplyRecordImage(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea,
                                std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucImage,
                                std::uint32_t ulMark, bool *pbReleaseLock)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    USER_ENTRY *u = TblUser(ulConnection);
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
        (void)MoveRefreshRecordCount(ulTable, nullptr);
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) return TblLogged(ERR_BAD_RECORD, ulConnection, t.acTableName);
    }
    std::vector<std::uint8_t> stored(t.ulRecordLength);
    if (const INTERNAL_ERROR e = TblReadRecordForWrite(ulTable, ulWorkArea, ulRecord, stored.data())) return e;
    CheckStatusByte(ulConnection, t, ulRecord, pucImage[0]);
    MoveSanitizeClientImage(ulTable, pucImage, stored.data());
    if (gpfnWyxUpdateAfterWrite) {
        if (const INTERNAL_ERROR e = gpfnWyxUpdateAfterWrite(ulConnection, ulTable, ulWorkArea, ulRecord, pucImage)) return e;
    }
    const bool bDeleted = TblIsRecordDeleted(pucImage[0], t.ucTableType);
    if (u && u->ucInTransaction) {
        if (!gpfnTpsLogRecordUpdate) return TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
        if (const INTERNAL_ERROR e = gpfnTpsLogRecordUpdate(ulTable, ulRecord, usHandle, pucImage, ulConnection, ulMark))
            return e;
    } else {
        if (const INTERNAL_ERROR e = FtsUpdateRecord(ulConnection, ulWorkArea, ulRecord, stored.data(), pucImage)) return e;
        if (const INTERNAL_ERROR e = MoveWriteRecord(ulTable, ulRecord, pucImage)) return e;
        if (t.ucTableType == TBL_TYPE_JXB && bDeleted) {
            // Only a record that this write deletes joins the free chain: one
            // already on it (deleted before, and not this work area's fresh
            // append) would make the chain loop.
            const bool bWasDeleted = TblIsRecordDeleted(stored[0], t.ucTableType);
            const bool bFreshAppend = WritesOwnAppend(w, ulRecord);
            if (!bWasDeleted || bFreshAppend) {
                if (const INTERNAL_ERROR e = TblRecycleRecord(ulConnection, ulTable, usHandle, ulRecord)) return e;
                *pbReleaseLock = false;
            }
        }
    }
    if (t.ucTableType == TBL_TYPE_JXB && ConnAutoIncTracking(ulConnection) && t.ulAutoIncOffset && !bDeleted) {
        if (const INTERNAL_ERROR e = MoveRaiseAutoInc(ulConnection, ulTable, usHandle, pucImage)) return e;
    }
    if (CONN_SETTINGS *p = ConnSettings(ulConnection);
        p && p->ucInsideTrigger && p->ulTriggerFileTable == ulTable && p->ulTriggerRecord == ulRecord)
        p->ucWrittenByTrigger = 1;
    if (*pbReleaseLock && t.usShared && t.ulTriggerFlags == 0) {
        std::uint32_t aul[1] = {ulRecord};
        if (const INTERNAL_ERROR e = LockReleaseLocks(ulConnection, usHandle, ulTable, LOCK_MODE_RECORD, 1, aul))
            LOG_ERROR(e, ulConnection, t.acTableName);   // the record is written; the lock was not ours
        *pbReleaseLock = false;
    }
    return 0;
}

// Applies one key entry (pass 3, kinds 2 to 5) to its order.
INTERNAL_ERROR ApplyKeyEntry(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                             const UPDATE_ENTRY &e, const std::uint8_t *d, std::uint32_t ulMark)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    USER_ENTRY *u = TblUser(ulConnection);
    if (e.ulRecord == 0 || e.ulRecord > t.ulRecordCount) {
        (void)MoveRefreshRecordCount(ulTable, nullptr);
        if (e.ulRecord == 0 || e.ulRecord > t.ulRecordCount)
            return TblLogged(ERR_BAD_RECORD, ulConnection, t.acTableName);
    }
    // Key removals are only written to a transaction's log.
    if (e.ucKind == UPD_LOG_KEY_REMOVAL && !(u && u->ucInTransaction)) return 0;
    const std::uint8_t *pucKey = d + e.ulKeyOffset;
    // Inside a transaction key changes go through its log.
    if (u && u->ucInTransaction) {
        TPS_KEY_OP op = TPS_KEY_OP::Removed;
        switch (e.ucKind) {
        case UPD_INSERT_KEY: op = TPS_KEY_OP::Insert; break;
        case UPD_DELETE_KEY: op = TPS_KEY_OP::Delete; break;
        case UPD_REPLACE_KEY: op = TPS_KEY_OP::Update; break;
        case UPD_LOG_KEY_REMOVAL: break;
        default: return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
        }
        return TpsLogKeyChange(ulConnection, usHandle, e.sSlot, e.sTag, e.ulRecord, e.ucPad, op, pucKey,
                               e.ucKind == UPD_REPLACE_KEY ? pucKey + e.ulKeyLength : nullptr, ulMark);
    }
    switch (e.ucKind) {
    case UPD_INSERT_KEY: {
        bool bAdded = false;
        return IndexInsertKey(ulConnection, usHandle, e.sSlot, e.sTag, 0, e.ulRecord, e.ucPad, pucKey, &bAdded, false, 0);
    }
    case UPD_DELETE_KEY:
        return IndexDeleteKey(ulConnection, usHandle, e.sSlot, e.sTag, 0, e.ulRecord, 0, pucKey, false);
    case UPD_REPLACE_KEY:
        return IndexUpdateKey(ulConnection, usHandle, e.sSlot, e.sTag, 0, e.ulRecord, 0, pucKey,
                              pucKey + e.ulKeyLength, false, e.ucPad);
    default: return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
    }
}

// ---- uniqueness of unique JXK tags ------------------------------------------------
//
// A JXK order with the unique option takes any key it is given: the
// update checks, before it changes anything, that no other record holds a
// new key. Other kinds keep one key per value themselves.

// A key that an earlier entry of the same update adds to or takes from an
// order, so that each new key is judged against the order as the entries
// before it leave it.
struct PENDING_KEY {
    std::uint32_t ulIndexEntry;
    std::int16_t sTag;
    std::uint32_t ulRecord;
    const std::uint8_t *pucKey;
    bool bAdded;
};

// +1 when the update's earlier entries leave the key on the record, -1
// when they take it away, 0 when they do not touch it.
int PendingState(const std::vector<PENDING_KEY> &aPending, const UPDATE_ENTRY &e, std::uint32_t ulRecord,
                 const std::uint8_t *pucKey)
{
    for (auto it = aPending.rbegin(); it != aPending.rend(); ++it)
        if (it->ulIndexEntry == e.ulIndexEntry && it->sTag == e.sTag && it->ulRecord == ulRecord &&
            std::memcmp(it->pucKey, pucKey, e.ulKeyLength) == 0)
            return it->bAdded ? 1 : -1;
    return 0;
}

// Whether the record that holds the key in the order counts against it for
// a connection inside a transaction: a record it may see does, and so does
// one another transaction holds (it may yet commit). Hidden from its own
// view, the key is one the connection's own transaction moved the record
// off or deleted, which frees it.
INTERNAL_ERROR HeldInView(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                          std::uint32_t ulRecord, std::uint8_t ucPad, std::vector<std::uint8_t> &aucImage,
                          bool *pbHeld)
{
    *pbHeld = true;
    const INTERNAL_ERROR e = DbfReadRecord(ulTable, ulRecord, aucImage.data(), nullptr, ulConnection, usHandle, ucPad);
    if (e == 0) return 0;
    if (e != ERR_RECORD_NOT_VISIBLE) return e;
    // The descent stands on the key: the key rule of the connection's own
    // view decides whether it hid the record.
    plat::CsGuard g(gcsTps);
    *pbHeld = TxnKeyRule(ulConnection, usHandle, ulRecord, ulConnection) != 2;
    return 0;
}

// Seeks the new key of an insert or replace entry in its unique JXK tag and
// walks the records that hold an equal key. The record of the entry itself
// never counts. The work area keeps its current record; its descent is
// dropped.
INTERNAL_ERROR MoveCheckUniqueKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea,
                                  std::uint32_t ulTable, const UPDATE_ENTRY &e, const std::uint8_t *pucKey,
                                  const std::vector<PENDING_KEY> &aPending, bool *pbUnique)
{
    *pbUnique = true;
    for (const PENDING_KEY &p : aPending)
        if (p.bAdded && p.ulRecord != e.ulRecord && PendingState(aPending, e, p.ulRecord, pucKey) == 1) {
            *pbUnique = false;
            return 0;
        }
    INDEX_ORDER o;
    if (const INTERNAL_ERROR err = IndexMakeOrder(ulConnection, ulWorkArea, e.sSlot, e.sTag, &o)) return err;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSkip || !ops->pfnCurrentKey) return ERR_BAD_INDEX_TYPE;
    if (o.pstEntry->ucIndexType != INDEX_TYPE_JXK) return TblLogged(ERR_BAD_INDEX_TYPE, ulConnection, o.pstEntry->szFileName);
    const USER_ENTRY *u = TblUser(ulConnection);
    const bool bInTransaction = u && u->ucInTransaction;
    const std::uint32_t ulCurrent = *o.pulRecord;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR err = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return err;
    IndexDescentDrop(o);
    std::vector<std::uint8_t> aucKey(e.ulKeyLength), aucImage(gpstFileTable[ulTable].ulRecordLength);
    std::uint32_t r = 0;
    bool bExact = false;
    INTERNAL_ERROR err = ops->pfnSeek(o, pucKey, std::uint16_t(e.ulKeyLength), &r, &bExact);
    // Equal keys follow one another; JXK keys compare as bytes.
    while (!err && r != 0 && bExact) {
        bool bHeld = r != e.ulRecord && PendingState(aPending, e, r, pucKey) != -1;
        if (bHeld && bInTransaction) err = HeldInView(ulConnection, usHandle, ulTable, r, e.ucPad, aucImage, &bHeld);
        if (err) break;
        if (bHeld) {
            *pbUnique = false;
            break;
        }
        err = ops->pfnSkip(o, r, 1, pucKey, &r);
        if (err == INDEX_KEY_NOT_FOUND) err = 0;
        if (err || r == 0) break;
        if ((err = ops->pfnCurrentKey(o, aucKey.data())) != 0) break;
        bExact = std::memcmp(aucKey.data(), pucKey, e.ulKeyLength) == 0;
    }
    IndexUnlockOrder(o, ulLock);
    IndexDescentDrop(o);
    *o.pulRecord = ulCurrent;
    return err;
}

// The connection's API error text of a refused key: the index file's name
// without folder and ".jxk", and the tag's name.
void MoveFormatUniqueError(USER_ENTRY *u, const INDEX_ENTRY &x, std::int16_t sTag)
{
    if (!u) return;
    std::string strFile = x.szFileName;
    const std::size_t ulSlash = strFile.find_last_of("/\\");
    if (ulSlash != std::string::npos) strFile.erase(0, ulSlash + 1);
    if (strFile.size() >= 4 && strcasecmp(strFile.c_str() + strFile.size() - 4, ".jxk") == 0)
        strFile.resize(strFile.size() - 4);
    std::string strTag;
    if (sTag >= 0 && std::size_t(sTag) < x.astTags.size())
        strTag.assign(x.astTags[std::size_t(sTag)].acName, strnlen(x.astTags[std::size_t(sTag)].acName, 128));
    while (!strTag.empty() && strTag.back() == ' ') strTag.pop_back();
    std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE, "The key value supplied for %s:%s is not unique.",
                  strFile.c_str(), strTag.c_str());
}

// The table's unique-update section, made on first need (opening or
// building a unique JXK tag makes it too). Null after a failure, logged.
// Holds the table's unique-update section for the rest of an update.
struct UniqueSectionHold {
    TBL_CRITICAL_SECTION *pcs = nullptr;
    void Enter(TBL_CRITICAL_SECTION *p)
    {
        pcs = p;
        pcs->Enter();
    }
    ~UniqueSectionHold()
    {
        if (pcs) pcs->Leave();
    }
};

// The checks before anything is applied: every new key of a unique JXK tag
// must be one no other record holds (7057, with the API error text).
// Concurrent updates of a shared table check and change such keys one
// after the other.
INTERNAL_ERROR CheckEntries(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea,
                            std::uint32_t ulTable, const std::vector<UPDATE_ENTRY> &aEntries, const std::uint8_t *d,
                            UniqueSectionHold &stHold)
{
    if (ConnUniqueCheckOff(ulConnection)) return 0;
    bool bAny = false;
    for (const UPDATE_ENTRY &e : aEntries)
        bAny = bAny || (e.bUniqueJxk && (e.ucKind == UPD_INSERT_KEY || e.ucKind == UPD_REPLACE_KEY));
    if (!bAny) return 0;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    TBL_CRITICAL_SECTION *pcs = MoveUniqueSection(ulConnection, t);
    if (!pcs) return ERR_MUTEX_CREATE;
    if (t.usShared) stHold.Enter(pcs);
    std::vector<PENDING_KEY> aPending;
    for (const UPDATE_ENTRY &e : aEntries) {
        if (!e.bUniqueJxk || e.ucKind == UPD_RECORD || e.ucKind == UPD_LOG_KEY_REMOVAL) continue;
        const std::uint8_t *pucKey = d + e.ulKeyOffset;
        const std::uint8_t *pucNew = e.ucKind == UPD_REPLACE_KEY ? pucKey + e.ulKeyLength : pucKey;
        if (e.ucKind != UPD_DELETE_KEY) {
            bool bUnique = true;
            if (const INTERNAL_ERROR err =
                    MoveCheckUniqueKey(ulConnection, usHandle, ulWorkArea, ulTable, e, pucNew, aPending, &bUnique))
                return err;
            if (!bUnique) {
                const INDEX_ENTRY &x = gpstIndexTable[e.ulIndexEntry];
                MoveFormatUniqueError(TblUser(ulConnection), x, e.sTag);
                return TblLogged(ERR_KEY_NOT_UNIQUE, ulConnection, x.szFileName);
            }
        }
        if (e.ucKind != UPD_INSERT_KEY) aPending.push_back({e.ulIndexEntry, e.sTag, e.ulRecord, pucKey, false});
        if (e.ucKind != UPD_DELETE_KEY) aPending.push_back({e.ulIndexEntry, e.sTag, e.ulRecord, pucNew, true});
    }
    return 0;
}

// ---- referential integrity through the linked orders (pass 2) ----------------------
//
// The rule engine judges keys as the in-process client reads them; a key
// held by an open transaction needs the server's own view: a parent whose
// record another connection's transaction holds may yet go (it is no
// parent), one the connection's own transaction took away is none, and a
// child another transaction holds cannot be cascaded.

struct RELATION_STATE {
    bool bFound = false;    // a record holds the key
    bool bUsable = false;   // ... one the connection may rely on
    bool bFree = true;      // no other connection's open transaction holds one
    bool bHidden = false;   // a record holds it that the connection's own transaction hid
};

// The slot of a work area of the connection that holds index entry
// ulEntry: the graph's copy of the table on the other side of a relation.
bool RelatedOrder(std::uint32_t ulConnection, std::uint32_t ulEntry, std::uint32_t *pulWorkArea, std::int16_t *psSlot)
{
    // Other connections claim and release entries meanwhile.
    plat::CsGuard g(gcsOpenFiles);
    for (std::uint32_t k = 1; k < gulWorkAreaTableSize; ++k) {
        const WORK_AREA &w = gpstWorkAreaTable[k];
        if (!w.ucInUse || w.ulOwner != ulConnection) continue;
        for (int s = 0; s < TBL_INDEX_SLOTS; ++s)
            if (w.aulIndex[s] == ulEntry) {
                *pulWorkArea = k;
                *psSlot = std::int16_t(s);
                return true;
            }
    }
    return false;
}

// Seeks the key in the related order of a linked-order record and judges
// every record that holds it; record ulSkip of table ulSkipTable (the one
// being written, in a table that is its own parent) is left out.
INTERNAL_ERROR MoveCheckRelation(std::uint32_t ulConnection, const std::uint8_t *pucRelation, const std::uint8_t *pucKey,
                                 std::uint32_t ulKeyLength, std::uint8_t ucPad, std::uint32_t ulSkipTable,
                                 std::uint32_t ulSkip, RELATION_STATE *pst, std::string *pstrName)
{
    *pst = RELATION_STATE{};
    const std::uint32_t ulEntry = plat::GetU32(pucRelation + LINKED_OFS_ENTRY);
    const std::int16_t sTag = std::int16_t(plat::GetU16(pucRelation + LINKED_OFS_TAG));
    std::uint32_t ulWorkArea = 0;
    std::int16_t sSlot = 0;
    if (!RelatedOrder(ulConnection, ulEntry, &ulWorkArea, &sSlot)) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const std::uint32_t ulTable = w.ulOpenTable;
    INDEX_ORDER o;
    if (const INTERNAL_ERROR e = IndexMakeOrder(ulConnection, ulWorkArea, sSlot, sTag, &o)) return e;
    const INDEX_KIND_OPS *ops = IndexOrderOps(o);
    if (!ops || !ops->pfnSeek || !ops->pfnSkip || !ops->pfnCurrentKey || !ops->pfnKeyLength) return ERR_BAD_INDEX_TYPE;
    *pstrName = std::string(gpstFileTable[ulTable].acTableName) + ":" +
                (sTag >= 0 && std::size_t(sTag) < o.pstEntry->astTags.size()
                     ? std::string(o.pstEntry->astTags[std::size_t(sTag)].acName,
                                   strnlen(o.pstEntry->astTags[std::size_t(sTag)].acName, 128))
                     : std::string(o.pstEntry->szFileName));
    while (!pstrName->empty() && pstrName->back() == ' ') pstrName->pop_back();
    // The two sides' keys have one length where the rules were made; a
    // shorter or longer one is padded or cut.
    const std::uint32_t kl = ops->pfnKeyLength(*o.pstEntry, sTag);
    if (kl == 0) return ERR_BAD_INDEX_TYPE;
    std::vector<std::uint8_t> key(kl, ucPad), cur(kl);
    std::memcpy(key.data(), pucKey, std::min(kl, ulKeyLength));
    const USER_ENTRY *u = TblUser(ulConnection);
    const bool bInTransaction = u && u->ucInTransaction;
    const std::uint32_t ulCurrent = *o.pulRecord;
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = IndexLockOrder(o, LOCK_MODE_INDEX_READ, &ulLock)) return e;
    IndexDescentDrop(o);
    std::vector<std::uint8_t> img(gpstFileTable[ulTable].ulRecordLength);
    std::uint32_t r = 0;
    bool bExact = false;
    INTERNAL_ERROR e = ops->pfnSeek(o, key.data(), std::uint16_t(kl), &r, &bExact);
    while (!e && r != 0 && bExact) {
        if (ulTable != ulSkipTable || r != ulSkip) {
            const std::uint32_t ulOwner = TpsRecordOwner(ulTable, r);
            if (ulOwner && ulOwner != ulConnection) {
                pst->bFound = true;
                pst->bFree = false;
            } else if (ulOwner && bInTransaction) {
                bool bHeld = true;
                e = HeldInView(ulConnection, w.usHandle, ulTable, r, ucPad, img, &bHeld);
                if (e) break;
                if (bHeld && !TblIsRecordDeleted(img[0], gpstFileTable[ulTable].ucTableType)) pst->bFound = pst->bUsable = true;
                else pst->bHidden = true;
            } else {
                pst->bFound = pst->bUsable = true;
            }
        }
        e = ops->pfnSkip(o, r, 1, key.data(), &r);
        if (e == INDEX_KEY_NOT_FOUND) e = 0;
        if (e || r == 0) break;
        if ((e = ops->pfnCurrentKey(o, cur.data())) != 0) break;
        bExact = std::memcmp(cur.data(), key.data(), kl) == 0;
    }
    IndexUnlockOrder(o, ulLock);
    IndexDescentDrop(o);
    *o.pulRecord = ulCurrent;
    return e;
}

// Pass 2 over the key entries of an update of an attached work area,
// under the rule graph's locks: a new foreign key needs a parent the
// connection may rely on (7076), and an old primary key must not have a
// child another connection's open transaction holds (7118).
INTERNAL_ERROR CheckRelations(std::uint32_t ulConnection, std::uint32_t ulTable, const std::vector<UPDATE_ENTRY> &aEntries,
                              const std::uint8_t *d)
{
    USER_ENTRY *u = TblUser(ulConnection);
    for (const UPDATE_ENTRY &e : aEntries) {
        if (e.ucKind != UPD_INSERT_KEY && e.ucKind != UPD_DELETE_KEY && e.ucKind != UPD_REPLACE_KEY) continue;
        const std::uint8_t *pucOld = d + e.ulKeyOffset;
        const std::uint8_t *pucNew = e.ucKind == UPD_REPLACE_KEY ? pucOld + e.ulKeyLength : pucOld;
        if (e.ucKind != UPD_DELETE_KEY && e.ucRiOption != 1) {
            const std::vector<std::uint8_t> v = IndexLinkedList(e.ulIndexEntry, e.sTag, true);
            for (std::size_t i = 0; i + LINKED_ORDER_SIZE <= v.size(); i += LINKED_ORDER_SIZE) {
                RELATION_STATE st;
                std::string strName;
                if (const INTERNAL_ERROR err = MoveCheckRelation(ulConnection, v.data() + i, pucNew, e.ulKeyLength,
                                                                 e.ucPad, ulTable, e.ulRecord, &st, &strName))
                    return err;
                if (st.bUsable || (!st.bFound && !st.bHidden)) continue;
                if (u) {
                    if (st.bFound)
                        std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE,
                                      "The primary key found in %s is currently involved in a transaction by another "
                                      "user. Update cannot be performed.",
                                      strName.c_str());
                    else
                        std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE,
                                      "No primary key found in %s for the foreign key update to %s", strName.c_str(),
                                      gpstIndexTable[e.ulIndexEntry].szFileName);
                }
                return TblLogged(ErrServer(7076), ulConnection, strName.c_str());
            }
        }
        if (e.ucKind != UPD_INSERT_KEY) {
            const std::vector<std::uint8_t> v = IndexLinkedList(e.ulIndexEntry, e.sTag, false);
            for (std::size_t i = 0; i + LINKED_ORDER_SIZE <= v.size(); i += LINKED_ORDER_SIZE) {
                RELATION_STATE st;
                std::string strName;
                if (const INTERNAL_ERROR err = MoveCheckRelation(ulConnection, v.data() + i, pucOld, e.ulKeyLength,
                                                                 e.ucPad, 0, 0, &st, &strName))
                    return err;
                if (!st.bFound || st.bFree) continue;
                if (u)
                    std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE,
                                  "The foreign key found in %s is currently involved in a transaction by another "
                                  "user. Update cannot be performed.",
                                  strName.c_str());
                return TblLogged(ErrServer(7118), ulConnection, strName.c_str());
            }
        }
    }
    return 0;
}

void Reply(USER_ENTRY *u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    if (!u) return;
    u->usReplyHeaderLength = 4;
    u->ulDataLength = 0;
}

// One update request on its way through the passes.
struct UPDATE_CALL {
    std::uint32_t ulConnection;
    std::uint16_t usHandle;
    std::uint32_t ulWorkArea;
    std::uint32_t ulTable;
    std::uint32_t ulMark;
    std::uint8_t *pucData;
    const std::vector<UPDATE_ENTRY> *paEntries;
    bool bReleaseLock;
};
INTERNAL_ERROR ApplyEntries(UPDATE_CALL &x);
INTERNAL_ERROR ApplyPass3(UPDATE_CALL &x);
INTERNAL_ERROR ApplyWithRelations(void *pv);
INTERNAL_ERROR UpdateWithTriggers(UPDATE_CALL &x);

INTERNAL_ERROR Update(std::uint32_t ulConnection)
{
    USER_ENTRY *u = TblUser(ulConnection);
    if (!u || !u->pucDataBuffer) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
    std::uint8_t *d = u->pucDataBuffer;
    // The request's own length bounds every entry, never the buffer size.
    const std::uint32_t ulLength = u->ulDataLength <= u->ulDataBufferSize ? u->ulDataLength : u->ulDataBufferSize;
    if (ulLength < UPD_OFS_ENTRIES) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
    const std::uint8_t ucCode = d[UPD_OFS_CODE];
    bool bReleaseLock = ucCode == 71 || ucCode == 92;
    const std::uint16_t usHandle = plat::GetU16(d + UPD_OFS_HANDLE);
    const std::uint16_t usCount = plat::GetU16(d + UPD_OFS_COUNT);
    const std::uint32_t ulMark = u->ulMarkCounter++;

    if (const INTERNAL_ERROR e = CheckHandle(ulConnection, usHandle)) return e;
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &ulTable)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[ulTable];

    TransactionSetAside stAside;
    stAside.Apply(u, t);

    // Detaches of work areas closed since (an SQL statement's, one closed
    // by the open that failed) go first: a graph whose last table closed
    // is loaded afresh.
    MoveRunRIDetaches(ulConnection);
    // A dictionary open asks for the table's referential-integrity set-up.
    if (w.ucLockSharing != 2 && w.ulLinkedWorkArea == kNoLinkedWorkArea) {
        if (!gpfnMoveSetupRI) return TblLogged(ERR_BAD_TABLE_TYPE, ulConnection, t.acTableName);
        if (const INTERNAL_ERROR e = gpfnMoveSetupRI(ulConnection, t.ulDictionaryTableId, 1, ulWorkArea)) {
            LOG_ERROR(e, ulConnection, t.acTableName);
            return e;
        }
    }

    std::vector<UPDATE_ENTRY> aEntries;
    if (const INTERNAL_ERROR e = ParseEntries(ulConnection, ulWorkArea, t, d, ulLength, ucCode, usCount, aEntries))
        return e;
    // The work area's unwritten append stays pending (recycled at close)
    // until an update speaks for that record: one of another record leaves it.
    for (const UPDATE_ENTRY &e : aEntries)
        if (e.ucKind == UPD_RECORD && e.ulRecord == w.ulPendingAppend) w.ulPendingAppend = 0;
    UPDATE_CALL x{ulConnection, usHandle, ulWorkArea, ulTable, ulMark, d, &aEntries, bReleaseLock};
    if (t.ulTriggerFlags) return UpdateWithTriggers(x);
    if (CONN_SETTINGS *p = ConnSettings(ulConnection)) p->ucSkipTriggersOnce = 0;
    return ApplyEntries(x);
}

} // namespace

void MoveUnlinkRIWorkArea(std::uint32_t ulWorkArea)
{
    if (!gpstWorkAreaTable || ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const std::uint32_t ulPartner = w.ulLinkedWorkArea;
    if (ulPartner == 0 || ulPartner >= gulWorkAreaTableSize) return;
    WORK_AREA &p = gpstWorkAreaTable[ulPartner];
    if (w.ulRiTableHandle) {
        if (p.ulLinkedWorkArea == ulWorkArea && !p.ulRiTableHandle) p.ulLinkedWorkArea = kNoLinkedWorkArea;
        return;
    }
    if (p.ulLinkedWorkArea == ulWorkArea) p.ulLinkedWorkArea = 0;
    if (p.ulRiTableHandle && gpfnMoveQueueDetachRI && w.ulOpenTable && w.ulOpenTable < gulFileTableSize)
        gpfnMoveQueueDetachRI(w.ulOwner, gpstFileTable[w.ulOpenTable].ulDictionaryTableId);
}

void MoveRunRIDetaches(std::uint32_t ulConnection)
{
    if (gpfnMoveRunDetachesRI) gpfnMoveRunDetachesRI(ulConnection);
}

namespace {

// Passes 1 to 3 of an update whose entries are parsed.
INTERNAL_ERROR ApplyEntries(UPDATE_CALL &x)
{
    const std::uint32_t ulConnection = x.ulConnection, ulWorkArea = x.ulWorkArea, ulTable = x.ulTable;
    const std::uint16_t usHandle = x.usHandle;
    std::uint8_t *d = x.pucData;
    const std::vector<UPDATE_ENTRY> &aEntries = *x.paEntries;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (aEntries.empty()) return 0;

    // A record cache takes only the first entry's image.
    if (RECORD_CACHE *c = t.pstRecordCache) {
        const UPDATE_ENTRY &e0 = aEntries[0];
        if (e0.ucKind != UPD_RECORD) return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
        if (e0.ulRecord <= c->ulBase || e0.ulRecord - c->ulBase > c->ulHeld ||
            std::uint64_t(e0.ulRecord - c->ulBase) * t.ulRecordLength > RECORD_CACHE_BYTES)
            return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
        std::uint8_t *pSlot = c->aucRecords + std::size_t(e0.ulRecord - c->ulBase - 1) * t.ulRecordLength;
        std::uint8_t *pImage = d + e0.ulOffset + 5;
        MoveSanitizeClientImage(ulTable, pImage, pSlot);
        std::memcpy(pSlot, pImage, t.ulRecordLength);
        t.ucHeaderChanged = 1;
        NoteRecordWritten(w, e0.ulRecord);
        return 0;
    }

    if (w.usReadOnly) return TblLogged(ERR_READ_ONLY, ulConnection, t.acTableName);

    UniqueSectionHold stHold;
    if (const INTERNAL_ERROR e = CheckEntries(ulConnection, usHandle, ulWorkArea, ulTable, aEntries, d, stHold))
        return e;

    // A work area attached to a rule graph writes through the enforcement,
    // which decides when (and whether) the entries are applied.
    const WORK_AREA *pLinked = w.ulLinkedWorkArea && w.ulLinkedWorkArea < gulWorkAreaTableSize && !w.ulRiTableHandle
                                   ? &gpstWorkAreaTable[w.ulLinkedWorkArea]
                                   : nullptr;
    if (pLinked && pLinked->ulRiTableHandle && gpfnMovePerformRI && !ConnRiOff(ulConnection)) {
        for (const UPDATE_ENTRY &e : aEntries)
            if (e.ucKind == UPD_RECORD)
                return gpfnMovePerformRI(ulConnection, pLinked->ulRiTableHandle, e.ulRecord, d + e.ulOffset + 5,
                                         WritesOwnAppend(w, e.ulRecord), x.ulMark, ApplyWithRelations, &x);
    }
    return ApplyPass3(x);
}

// The update's own write inside the enforcement: pass 2, then pass 3.
INTERNAL_ERROR ApplyWithRelations(void *pv)
{
    UPDATE_CALL &x = *static_cast<UPDATE_CALL *>(pv);
    if (const INTERNAL_ERROR e = CheckRelations(x.ulConnection, x.ulTable, *x.paEntries, x.pucData)) return e;
    return ApplyPass3(x);
}

// Pass 3: apply, entry by entry.
INTERNAL_ERROR ApplyPass3(UPDATE_CALL &x)
{
    const std::uint32_t ulConnection = x.ulConnection, ulWorkArea = x.ulWorkArea, ulTable = x.ulTable;
    const std::uint32_t ulMark = x.ulMark;
    const std::uint16_t usHandle = x.usHandle;
    std::uint8_t *d = x.pucData;
    const std::vector<UPDATE_ENTRY> &aEntries = *x.paEntries;
    bool &bReleaseLock = x.bReleaseLock;
    USER_ENTRY *u = TblUser(ulConnection);
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    if (u->ucInTransaction) w.ucWritten = 1;
    for (const UPDATE_ENTRY &e : aEntries) {
        if (e.ucKind == UPD_RECORD) {
            if (const INTERNAL_ERROR ulErr = ApplyRecordImage(ulConnection, usHandle, ulWorkArea, ulTable, e.ulRecord,
                                                              d + e.ulOffset + 5, ulMark, &bReleaseLock))
                return ulErr;
            continue;
        }
        if (const INTERNAL_ERROR ulErr = ApplyKeyEntry(ulConnection, usHandle, ulTable, e, d, ulMark)) {
            // Inside a transaction the request leaves nothing of itself behind.
            if (u->ucInTransaction && gpfnTpsRollbackToMark && ulErr != ERR_TPS_FAILED)
                (void)gpfnTpsRollbackToMark(ulConnection, ulMark);
            return ulErr;
        }
    }
    const std::uint32_t ulLast = aEntries.back().ulRecord;
    if (aEntries.size() > 1 || w.ulRecordNum != ulLast) {
        w.ulRecordNum = ulLast;
        w.stDescent.usDepth = kDepthNone;
    }
    for (const UPDATE_ENTRY &e : aEntries)
        if (e.ucKind == UPD_RECORD) NoteRecordWritten(w, e.ulRecord);
    return 0;
}

// A record block for the triggers: u32 length, the image, u32 count of the
// fields given apart and each {u32 field index, u32 length, value}: the
// memo values when the trigger options ask for them.
INTERNAL_ERROR TriggerRecord(const UPDATE_CALL &x, const std::uint8_t *pucImage, std::uint32_t ulRecord, bool bMemos,
                             std::vector<std::uint8_t> *pOut)
{
    const std::uint32_t ulLength = gpstFileTable[x.ulTable].ulRecordLength;
    std::vector<std::uint8_t> &v = *pOut;
    v.assign(8 + std::size_t(ulLength), 0);
    plat::PutU32(v.data(), ulLength);
    std::memcpy(v.data() + 4, pucImage, ulLength);
    if (!bMemos || !gpstFileTable[x.ulTable].hMemoFile.IsOpen()) return 0;
    std::uint32_t ulCount = 0;
    try {
        const INTERNAL_ERROR e = MemoForEachValue(
            x.ulConnection, x.ulTable, x.ulWorkArea, pucImage, ulRecord,
            [&](std::uint16_t usField, const std::uint8_t *p, std::uint32_t n) {
                std::uint8_t h[8];
                plat::PutU32(h, usField);
                plat::PutU32(h + 4, n);
                v.insert(v.end(), h, h + 8);
                v.insert(v.end(), p, p + n);
                ++ulCount;
            });
        if (e) return e;
    } catch (const std::bad_alloc &) {
        return TblLogged(ERR_NO_MEMORY, x.ulConnection, nullptr);
    }
    plat::PutU32(v.data() + 4 + ulLength, ulCount);
    return 0;
}

// Runs the triggers of one timing for the record. A trigger writing its own
// table fires nothing for that write.
INTERNAL_ERROR MovePullTriggers(UPDATE_CALL &x, std::uint8_t ucTiming, std::uint8_t ucEvent, std::uint32_t ulRecord,
                                std::uint8_t *pucNewImage, const std::vector<std::uint8_t> &aucOld,
                                const std::vector<std::uint8_t> &aucNew, std::uint8_t *pucContinue)
{
    *pucContinue = 1;
    OPEN_TABLE &t = gpstFileTable[x.ulTable];
    CONN_SETTINGS *p = ConnSettings(x.ulConnection);
    if (!p) return TblLogged(ERR_NO_THREAD_CONTEXT, x.ulConnection, nullptr);
    if (p->ulTriggerTable == t.ulDictionaryTableId && p->ucTriggerEvent == ucEvent) return 0;
    if (!gpfnMovePullTrigger) return TblLogged(ERR_TRIGGER, x.ulConnection, t.acTableName);
    const CONN_SETTINGS stSaved = *p;
    p->ulTriggerFileTable = x.ulTable;
    p->ulTriggerRecord = ulRecord;
    p->ucWrittenByTrigger = 0;
    p->ucInsideTrigger = 1;
    const INTERNAL_ERROR e = gpfnMovePullTrigger(
        x.ulConnection, t.ulDictionaryTableId, ulRecord, ucEvent, ucTiming, aucOld.empty() ? nullptr : aucOld.data(),
        std::uint32_t(aucOld.size()), aucNew.empty() ? nullptr : aucNew.data(), std::uint32_t(aucNew.size()),
        pucContinue);
    const bool bWritten = p->ucWrittenByTrigger != 0;
    p->ulTriggerFileTable = stSaved.ulTriggerFileTable;
    p->ulTriggerRecord = stSaved.ulTriggerRecord;
    p->ucWrittenByTrigger = stSaved.ucWrittenByTrigger;
    p->ucInsideTrigger = stSaved.ucInsideTrigger;
    if (e) {
        LOG_ERROR(e, x.ulConnection, t.acTableName);
        return e;
    }
    // An instead-of insert that did not write the record leaves it blank
    // and deleted.
    if (ucTiming == 1 && ucEvent == MOVE_EVENT_INSERT && (t.ulTriggerFlags & 0x02) && !*pucContinue && !bWritten) {
        if (!pucNewImage) return TblLogged(ERR_TRIGGER, x.ulConnection, t.acTableName);
        DbfBlankRecord(t, pucNewImage, t.ulRecordLength);
        if (t.ucTableType == TBL_TYPE_JXB) pucNewImage[0] |= 0x01;
        else pucNewImage[0] = pucNewImage[0] == 'E' ? 'D' : '*';
        if (const INTERNAL_ERROR ew = ApplyRecordImage(x.ulConnection, x.usHandle, x.ulWorkArea, x.ulTable, ulRecord,
                                                       pucNewImage, x.ulMark, &x.bReleaseLock))
            return ew;
    }
    return 0;
}

// The memo values of a record by column: block and length (0 when empty).
// DBF references are ten digits or a 4-byte number; FPT frees by its own
// block header, so the length is left 0 there.
std::vector<std::pair<std::uint32_t, std::uint32_t>> MemoBlocks(const OPEN_TABLE &t, const std::uint8_t *pucImage)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v(t.usNumFields, {0, 0});
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        if (std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength) continue;
        const std::uint8_t *f = pucImage + c.usOffset;
        if (t.ucTableType == TBL_TYPE_JXB) {
            if ((c.usType == JXB_MEMO || c.usType == JXB_BINARY || c.usType == JXB_IMAGE) && c.usLength >= 8)
                v[i] = {plat::GetU32(f), plat::GetU32(f + 4)};
        } else if (c.usType == 'M' || c.usType == 'G' || c.usType == 'P') {
            if (c.usLength == 4) {
                v[i].first = plat::GetU32(f);
            } else {
                std::uint32_t ul = 0;
                for (std::uint16_t k = 0; k < c.usLength; ++k)
                    if (f[k] >= '0' && f[k] <= '9') ul = ul * 10 + std::uint32_t(f[k] - '0');
                v[i].first = ul;
            }
        }
    }
    return v;
}

// A table with triggers writes changed memo values to new blocks and keeps
// the old ones while the triggers may read them; after the update they are
// released, each old block that the record no longer names. DBT space is
// never reused, and enciphered records keep theirs unless the work area's
// password reads them (pw).
void MoveReleaseReplacedMemos(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                              std::uint32_t ulRecord, const std::vector<std::uint8_t> &aucStored,
                              const WORK_AREA *pw = nullptr)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (aucStored.size() != t.ulRecordLength || (t.ucMemoType != TBL_MEMO_FPT && t.ucMemoType != TBL_MEMO_JXV)) return;
    std::vector<std::uint8_t> now(t.ulRecordLength), aucOld(aucStored);
    if (DbfReadRecordRaw(ulTable, ulRecord, now.data(), nullptr) != 0) return;
    // Enciphered records are read with the work area's password when it is given.
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    for (std::vector<std::uint8_t> *p : {&now, &aucOld}) {
        if (!TblIsRecordEncrypted((*p)[0], t.ucTableType)) continue;
        if (!pw || !pw->ucEncryptOn || !pw->pstCipher || ulStart >= t.ulRecordLength) return;
        CryptDecryptBlock(ulRecord, p->data() + ulStart, p->data() + ulStart, pw->pstCipher, t.ulRecordLength - ulStart);
    }
    const auto before = MemoBlocks(t, aucOld.data()), after = MemoBlocks(t, now.data());
    std::uint32_t ulLock = 0;
    bool bLocked = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!before[i].first || before[i].first == after[i].first) continue;
        if (!bLocked) {
            if (const INTERNAL_ERROR e = LockAcquireMemo(ulTable, ulConnection, usHandle, LOCK_MODE_MEMO, &ulLock)) {
                LOG_ERROR(e, ulConnection, t.acTableName);
                return;
            }
            bLocked = true;
        }
        // A failure is logged where it occurs; the blocks stay allocated,
        // held for a later settle to give back (the record is written: the
        // update's answer stays its own).
        if (MemoReleaseRecordValue(ulConnection, ulTable, usHandle, before[i].first, before[i].second) != 0 && pw)
            MemoHoldUnreleased(ulTable, std::uint32_t(pw - gpstWorkAreaTable), ulRecord, before[i].first,
                               before[i].second);
    }
    if (bLocked) {
        if (const INTERNAL_ERROR e = LockReleaseMemo(ulTable, ulLock)) LOG_ERROR(e, ulConnection, t.acTableName);
    }
}

// After an update of a table with triggers outside a transaction: the old
// values the record no longer names go back (not for a trigger's write of
// its own record: the firing update compares), and the new values held for
// the record are settled (memo_pending.h). Also after an instead-of
// trigger, which may have written the record itself. Inside a transaction
// the held values the image names go to it.
void SettleMemos(const UPDATE_CALL &x, std::uint32_t ulRecord, const std::uint8_t *pucImage,
                 const std::vector<std::uint8_t> &aucStored, bool bOwnTrigger)
{
    const USER_ENTRY *u = TblUser(x.ulConnection);
    if (!u) return;
    if (u->ucInTransaction) {
        MemoPassPending(x.ulConnection, x.ulTable, x.usHandle, x.ulWorkArea, ulRecord, x.ulMark, pucImage,
                        aucStored.empty() ? nullptr : aucStored.data());
        return;
    }
    if (!aucStored.empty() && !bOwnTrigger)
        MoveReleaseReplacedMemos(x.ulConnection, x.ulTable, x.usHandle, ulRecord, aucStored,
                                 &gpstWorkAreaTable[x.ulWorkArea]);
    MemoSettlePending(x.ulConnection, x.ulTable, x.usHandle, x.ulWorkArea, ulRecord);
}

// An update of a table with triggers: the event comes from the record
// entry; before and instead-of triggers, the passes, after triggers, all in
// one implicit transaction unless the triggers' options ask for none.
INTERNAL_ERROR UpdateWithTriggers(UPDATE_CALL &x)
{
    OPEN_TABLE &t = gpstFileTable[x.ulTable];
    WORK_AREA &w = gpstWorkAreaTable[x.ulWorkArea];
    CONN_SETTINGS *p = ConnSettings(x.ulConnection);
    const UPDATE_ENTRY *pRecord = nullptr;
    for (const UPDATE_ENTRY &e : *x.paEntries)
        if (!pRecord && e.ucKind == UPD_RECORD) pRecord = &e;
    if (!pRecord) return TblLogged(ERR_TRIGGER, x.ulConnection, t.acTableName);
    std::uint8_t *pucImage = x.pucData + pRecord->ulOffset + 5;
    const std::uint32_t ulRecord = pRecord->ulRecord;
    const bool bDeleted = TblIsRecordDeleted(pucImage[0], t.ucTableType);
    const bool bAppend = WritesOwnAppend(w, ulRecord);
    const std::uint8_t ucEvent = bDeleted ? (bAppend ? MOVE_EVENT_APPEND_DELETED : MOVE_EVENT_DELETE)
                                          : (bAppend ? MOVE_EVENT_INSERT : MOVE_EVENT_UPDATE);
    // The record as it is before an update: the triggers' old record, and
    // the memo blocks the update may leave behind (also when no trigger
    // fires for the event: the table's memo values went to new blocks).
    std::vector<std::uint8_t> stored;
    if (!MoveHasTriggers(x.ulTable, ucEvent)) {
        if (p) p->ucSkipTriggersOnce = 0;
        if (ucEvent == MOVE_EVENT_UPDATE && ulRecord != 0 && ulRecord <= t.ulRecordCount) {
            stored.resize(t.ulRecordLength);
            if (TblReadRecordForWrite(x.ulTable, x.ulWorkArea, ulRecord, stored.data()) != 0) stored.clear();
        }
        const INTERNAL_ERROR e = ApplyEntries(x);
        if (!e) SettleMemos(x, ulRecord, pucImage, stored, false);
        return e;
    }
    if (ucEvent == MOVE_EVENT_UPDATE) {
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) (void)MoveRefreshRecordCount(x.ulTable, nullptr);
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) return TblLogged(ERR_BAD_RECORD, x.ulConnection, t.acTableName);
        stored.resize(t.ulRecordLength);
        if (const INTERNAL_ERROR e = TblReadRecordForWrite(x.ulTable, x.ulWorkArea, ulRecord, stored.data())) return e;
    }
    // The images go to the triggers only when their options ask for them.
    std::vector<std::uint8_t> aucOld, aucNew;
    if (const std::uint32_t ulOptions = MoveTriggerOptions(x.ulTable, ucEvent); ulOptions & 0x03) {
        const bool bMemos = (ulOptions & 0x02) != 0;
        INTERNAL_ERROR e = 0;
        if (ucEvent == MOVE_EVENT_UPDATE) e = TriggerRecord(x, stored.data(), ulRecord, bMemos, &aucOld);
        if (!e && ucEvent == MOVE_EVENT_DELETE) e = TriggerRecord(x, pucImage, ulRecord, bMemos, &aucOld);
        else if (!e) e = TriggerRecord(x, pucImage, ulRecord, bMemos, &aucNew);
        if (e) return e;
    }
    std::uint8_t ucState = 0;
    std::uint32_t ulTxnMark = 0;
    if (const INTERNAL_ERROR e = MoveBeginImplicitTransaction(x.ulConnection, x.ulTable, ucEvent, &ucState, &ulTxnMark))
        return e;
    // Inside the client's transaction a failure undoes this update's own
    // entries too (and the memo values written for it): its mark was taken
    // before the counter was raised.
    if (ucState == CONN_IMPLICIT_IN_CLIENT) ulTxnMark = x.ulMark;
    INTERNAL_ERROR eResult = 0;
    bool bStopped = false;
    const bool bSkip = p && p->ucSkipTriggersOnce;
    if ((t.ulTriggerFlags & 0xDB) && !bSkip && (t.ulTriggerFlags & MoveTriggerMask(ucEvent, false))) {
        std::uint8_t ucContinue = 1;
        eResult = MovePullTriggers(x, 1, ucEvent, ulRecord, pucImage, aucOld, aucNew, &ucContinue);
        bStopped = !eResult && !ucContinue;
    }
    if (p) p->ucSkipTriggersOnce = 0;
    if (!eResult && !bStopped) eResult = ApplyEntries(x);
    if (!eResult && !bStopped && (t.ulTriggerFlags & 0x124) && (t.ulTriggerFlags & MoveTriggerMask(ucEvent, true))) {
        std::uint8_t ucContinue = 1;
        eResult = MovePullTriggers(x, 2, ucEvent, ulRecord, pucImage, aucOld, aucNew, &ucContinue);
    }
    // The lock the write-back left for the after triggers.
    if (!eResult && x.bReleaseLock && t.usShared && ulRecord != 0) {
        std::uint32_t aul[1] = {ulRecord};
        if (const INTERNAL_ERROR e = LockReleaseLocks(x.ulConnection, x.usHandle, x.ulTable, LOCK_MODE_RECORD, 1, aul))
            LOG_ERROR(e, x.ulConnection, t.acTableName);
        x.bReleaseLock = false;
    }
    const INTERNAL_ERROR eEnd = MoveEndImplicitTransaction(x.ulConnection, &ucState, ulTxnMark, eResult != 0);
    if (!eResult) eResult = eEnd;
    if (!eResult) NoteRecordWritten(w, ulRecord);
    const bool bOwnTrigger = p && p->ulTriggerTable == t.ulDictionaryTableId && p->ucTriggerEvent == ucEvent;
    if (!eResult) SettleMemos(x, ulRecord, pucImage, stored, bOwnTrigger);
    return eResult;
}

INTERNAL_ERROR WriteByNumber(std::uint32_t ulConnection, const REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + WRH_HANDLE);
    const std::uint32_t ulRecord = plat::GetU32(pstHeader->aucBytes + WRH_RECORD);
    if (const INTERNAL_ERROR e = CheckHandle(ulConnection, usHandle)) return e;
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &ulTable)) return e;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    TransactionSetAside stAside;
    stAside.Apply(u, t);
    if (!u->pucDataBuffer || u->ulDataLength < t.ulRecordLength || u->ulDataLength > u->ulDataBufferSize)
        return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, t.acTableName);
    std::uint8_t *pucImage = u->pucDataBuffer;
    CheckStatusByte(ulConnection, t, ulRecord, pucImage[0]);
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    if (w.usReadOnly) return TblLogged(ERR_READ_ONLY, ulConnection, t.acTableName);
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
        (void)MoveRefreshRecordCount(ulTable, nullptr);
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) return TblLogged(ERR_BAD_RECORD, ulConnection, t.acTableName);
    }
    std::vector<std::uint8_t> stored(t.ulRecordLength);
    if (const INTERNAL_ERROR e = TblReadRecordForWrite(ulTable, ulWorkArea, ulRecord, stored.data())) return e;
    MoveSanitizeClientImage(ulTable, pucImage, stored.data());
    if (gpfnWyxUpdateAfterWrite) {
        if (const INTERNAL_ERROR e = gpfnWyxUpdateAfterWrite(ulConnection, ulTable, ulWorkArea, ulRecord, pucImage)) return e;
    }
    if (u->ucInTransaction) {
        w.ucWritten = 1;
        if (!gpfnTpsLogRecordUpdate) return TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
        if (const INTERNAL_ERROR e =
                gpfnTpsLogRecordUpdate(ulTable, ulRecord, usHandle, pucImage, ulConnection, u->ulMarkCounter))
            return e;
        ++u->ulMarkCounter;
    } else if (const INTERNAL_ERROR e = MoveWriteRecord(ulTable, ulRecord, pucImage)) {
        return e;
    } else if (w.ucServerOnly || t.ulTriggerFlags) {
        // The dictionary's memo values, and those of a table with triggers,
        // reach the record with its own write (memo_requests.cpp): the values
        // it replaced go now, and those held for it are settled. An
        // instead-of trigger writing its own table leaves the replaced values
        // to the update that fired it, which compares the record too.
        const CONN_SETTINGS *p = ConnSettings(ulConnection);
        const bool bOwnTrigger = t.ulTriggerFlags && p && p->ulTriggerTable == t.ulDictionaryTableId;
        if (!bOwnTrigger) MoveReleaseReplacedMemos(ulConnection, ulTable, usHandle, ulRecord, stored, &w);
        if (t.ulTriggerFlags) MemoSettlePending(ulConnection, ulTable, usHandle, ulWorkArea, ulRecord);
    }
    if (w.ulRecordNum != ulRecord) w.stDescent.usDepth = kDepthNone;
    if (w.ulPendingAppend == ulRecord) w.ulPendingAppend = 0;   // written: closing must not recycle it
    w.ulRecordNum = ulRecord;
    NoteRecordWritten(w, ulRecord);
    return 0;
}

} // namespace

TBL_CRITICAL_SECTION *MoveUniqueSection(std::uint32_t ulConnection, OPEN_TABLE &t)
{
    plat::CsGuard g(gcsOpenFiles);
    if (!t.pcsUpdate) {
        try {
            t.pcsUpdate = std::make_unique<TBL_CRITICAL_SECTION>(LOCK_RANK_TABLE_UPDATE, "pcsUpdate");
        } catch (const std::bad_alloc &) {
            LOG_ERROR(ERR_MUTEX_CREATE, ulConnection, t.acTableName);
            return nullptr;
        }
    }
    return t.pcsUpdate.get();
}

void RddUpdate(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const INTERNAL_ERROR e = Update(ulConnection);
    Reply(TblUser(ulConnection), pstHeader, e);
}

void RddWriteRecord(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    INTERNAL_ERROR e = TblUser(ulConnection) ? WriteByNumber(ulConnection, pstHeader) : ERR_BAD_WORK_AREA;
    Reply(TblUser(ulConnection), pstHeader, e);
}

INTERNAL_ERROR MoveWriteRecord(std::uint32_t ulTable, std::uint32_t ulRecord, const std::uint8_t *pucImage)
{
    if (const INTERNAL_ERROR e = DbfWriteRecord(ulTable, ulRecord, pucImage)) return e;   // logged there
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.ucTableType != TBL_TYPE_DBF) return 0;
    // A record still in the write-behind cache is not in the file yet: the
    // header keeps the count the file holds until the cache is flushed.
    if (t.pstRecordCache && ulRecord > t.pstRecordCache->ulBase) return 0;
    plat::CsGuard g(gcsTableHeader);   // a count read before an append elsewhere would lower the table's count
    return DbfWriteHeader(ulTable, TBL_HEADER_COUNT, t.ulRecordCount);
}

void MoveSanitizeClientImage(std::uint32_t ulTable, std::uint8_t *pucImage, const std::uint8_t *pucStored)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::uint8_t ucStoredBits = pucStored ? std::uint8_t(pucStored[0] & kTpsMarkBits) : 0;
    pucImage[0] = std::uint8_t((pucImage[0] & ~kTpsMarkBits) | ucStoredBits);
    if (!pucStored) return;
    if (t.ucTableType == TBL_TYPE_DBF && t.ulTpsColumnOffset && t.ulTpsColumnOffset < t.ulRecordLength &&
        !TblIsRecordEncrypted(pucStored[0], t.ucTableType))
        pucImage[t.ulTpsColumnOffset] = pucStored[t.ulTpsColumnOffset];
    if (t.ucTableType == TBL_TYPE_JXB && ucStoredBits && 1u + t.usRecordPrefix <= t.ulRecordLength)
        std::memcpy(pucImage + 1, pucStored + 1, t.usRecordPrefix);   // the owner of the marks
}

// ---- triggers and implicit transactions --------------------------------------------------

std::uint32_t MoveTriggerMask(std::uint8_t ucEvent, bool bAfter)
{
    switch (ucEvent) {
    case MOVE_EVENT_INSERT: return bAfter ? 0x04 : 0x03;
    case MOVE_EVENT_UPDATE: return bAfter ? 0x20 : 0x18;
    case MOVE_EVENT_DELETE: return bAfter ? 0x100 : 0xC0;
    default: return 0;
    }
}

std::uint32_t MoveTriggerOptions(std::uint32_t ulTable, std::uint8_t ucEvent)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize || ucEvent < 1 || ucEvent > 3) return 0;
    return (gpstFileTable[ulTable].ulTriggerOptions >> (4 * (ucEvent - 1))) & 0x0F;
}

bool MoveHasTriggers(std::uint32_t ulTable, std::uint8_t ucEvent)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return false;
    const std::uint32_t ulMask = MoveTriggerMask(ucEvent, false) | MoveTriggerMask(ucEvent, true);
    return (gpstFileTable[ulTable].ulTriggerFlags & ulMask) != 0;
}

INTERNAL_ERROR MoveBeginImplicitTransaction(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint8_t ucEvent,
                                            std::uint8_t *pucState, std::uint32_t *pulMark)
{
    *pucState = CONN_IMPLICIT_NONE;
    *pulMark = 0;
    CONN_SETTINGS *p = ConnSettings(ulConnection);
    USER_ENTRY *u = TblUser(ulConnection);
    if (!p || !u) return TblLogged(ERR_NO_THREAD_CONTEXT, ulConnection, nullptr);
    if (!MoveHasTriggers(ulTable, ucEvent) || (MoveTriggerOptions(ulTable, ucEvent) & 0x04) ||
        p->ucImplicitTxnState != CONN_IMPLICIT_NONE)
        return 0;
    if (u->ucInTransaction) {
        *pucState = CONN_IMPLICIT_IN_CLIENT;
        *pulMark = u->ulMarkCounter;
    } else {
        if (!gpfnTpsDoTransaction) return TblLogged(ERR_IN_TRANSACTION, ulConnection, nullptr);
        if (const INTERNAL_ERROR e = gpfnTpsDoTransaction(ulConnection, 1)) return e;
        *pucState = CONN_IMPLICIT_BEGUN;
    }
    p->ucImplicitTxnState = *pucState;
    return 0;
}

INTERNAL_ERROR MoveEndImplicitTransaction(std::uint32_t ulConnection, std::uint8_t *pucState, std::uint32_t ulMark,
                                          bool bFailed)
{
    INTERNAL_ERROR e = 0;
    const std::uint8_t ucState = *pucState;
    if (ucState == CONN_IMPLICIT_BEGUN) {
        if (!gpfnTpsDoTransaction) e = TblLogged(ERR_IN_TRANSACTION, ulConnection, nullptr);
        else e = gpfnTpsDoTransaction(ulConnection, bFailed ? 3 : 2);
    } else if (ucState == CONN_IMPLICIT_IN_CLIENT && bFailed) {
        if (!gpfnTpsRollbackToMark) e = TblLogged(ERR_IN_TRANSACTION, ulConnection, nullptr);
        else e = gpfnTpsRollbackToMark(ulConnection, ulMark);
    }
    if (ucState != CONN_IMPLICIT_NONE) {
        if (CONN_SETTINGS *p = ConnSettings(ulConnection)) p->ucImplicitTxnState = CONN_IMPLICIT_NONE;
    }
    *pucState = CONN_IMPLICIT_NONE;
    return e;
}
