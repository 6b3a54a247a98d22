// Record changes of the table object: preparing the first change (implicit
// lock, old keys), appending, deleting, recalling, cancelling, re-reading,
// and the write-back that sends the record image with the key changes of
// every open order in one update request.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

// With a pause of 20 ms before every try but the first, 50 tries wait 49 times, or 980 ms, besides
// the time of the requests themselves.
constexpr int kLockTries = 50;
// Bits cleared by FlushRecord when it writes outside a transaction; the inverted mask is 0x6F,
// which leaves the other six bits alone.
constexpr std::uint8_t kTpsMarks = 0x90;

// A JXB record keeps this in bit 0 of its first byte. The other types use one character for two
// facts: '*' is deleted and plain, 'D' is deleted and enciphered.
bool Deleted(const CTABLE &t)
{
    if (t.usTableType == VUK_TABLE_JXB) return (t.pucRecord[0] & 0x01) != 0;
    return t.pucRecord[0] == '*' || t.pucRecord[0] == 'D';
}

// The counterpart of Deleted: bit 1 for JXB, and 'E' or 'D' for the others, where 'E' is a live
// enciphered record.
bool Enciphered(const CTABLE &t)
{
    if (t.usTableType == VUK_TABLE_JXB) return (t.pucRecord[0] & 0x02) != 0;
    return t.pucRecord[0] == 'E' || t.pucRecord[0] == 'D';
}

// Changes the image alone; nothing is sent until FlushRecord. In the character form the enciphered
// state has to be carried along: 'E' becomes 'D', and recalling 'D' gives 'E' again, not a blank.
void SetDeleted(CTABLE &t, bool bDeleted)
{
    std::uint8_t &s = t.pucRecord[0];
    if (t.usTableType == VUK_TABLE_JXB) s = bDeleted ? std::uint8_t(s | 0x01) : std::uint8_t(s & ~0x01);
    else if (bDeleted) s = s == 'E' ? 'D' : '*';
    else s = s == 'D' ? 'E' : ' ';
}

bool KindOne(const CTABLE &t) { return t.pConnection && t.pConnection->usServerKind == 1; }

} // namespace

// Two calls cancel out, which AppendRecord relies on when it builds keys under the opposite mark.
void CTABLE::ToggleDeletedMark()
{
    SetDeleted(*this, !Deleted(*this));
}

// Must run before the image is changed: it takes the implicit lock and saves the keys of the
// untouched record, which FlushRecord compares with the new ones. bUser adds the check of right 2.
std::uint32_t CTABLE::PrepareUpdate(bool bUser)
{
    if (bInMemory) return MemPrepareUpdate();
    // Later changes to the same record stop here. Building the old keys again would take them from
    // the half-changed image, and the index entries to be replaced would no longer be found.
    if (bRecordModified) return 0;
    if (!bAppended) {
        DiscardReadAhead();
        if (std::uint32_t e = ResolveRelation()) return e;
        if (!bRecordValid || ulRecord == 0) return JexSetLastError(5068, nullptr);
        if (bUser && !(ucRights & 2)) return JexSetLastError(5072, nullptr);
        if (Enciphered(*this) && !bEncryptionEnabled)
            return JexSetLastError(5104, "You must call JexEnableEncryption first.");
        if (std::uint32_t e = LoadConstraints()) return e;
        // Another client may hold the record for a moment: a few tries.
        bool bGranted = false;
        std::uint32_t e = 0;
        for (int i = 0; i < kLockTries; ++i) {
            if (i) {
                // Error 5035 is the one that is tried again; it is cleared so that a later success
                // leaves no stale error behind. Any other result ends the loop.
                JexClearLastError();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            e = LockRecord(ulRecord, VUK_LOCK_IMPLICIT, &bGranted);
            if (e != 5035) break;
        }
        if (e) return e;
        std::vector<VUK_ORDER_KEYS *> list;
        if (std::uint32_t e2 = WriteOrders(&list)) return e2;
        for (VUK_ORDER_KEYS *k : list) {
            k->bHadKey = true;
            if (k->ucFlags & VUK_OKEY_FULL_TEXT) continue;
            bool bPasses = true;
            // A record outside the order's condition has no key there. FlushRecord then adds a key
            // if the record passes after the change, where it would otherwise replace one.
            if (std::uint32_t e2 = VukPassesCondition(*this, *k, pucRecord, ulRecord, &bPasses)) return e2;
            if (!bPasses) {
                k->bHadKey = false;
                continue;
            }
            if (std::uint32_t e2 = VukBuildCurrentKey(*this, *k, pucRecord, ulRecord)) return e2;
            // VukBuildCurrentKey delivers into newKey, which FlushRecord fills again, so the old
            // key is copied aside.
            k->oldKey = k->newKey;
        }
        if (bEncryptionEnabled) {
            if (usTableType == VUK_TABLE_JXB) pucRecord[0] |= 0x02;
            else pucRecord[0] = Deleted(*this) ? 'D' : 'E';
        }
    }
    // Set last, so that a preparation that failed is done again in full by the next change.
    bRecordModified = true;
    if (InTransaction()) bTouchedInTransaction = true;
    return 0;
}

// The server creates the record first and the client fills its image afterwards. From vqAppend on
// the record exists in the file, so later errors have to go through fail, which writes it back as
// deleted.
std::uint32_t CTABLE::AppendRecord()
{
    if (!(ucRights & 4)) return JexSetLastError(5072, nullptr);
    if (bEncrypted && !bEncryptionEnabled)
        return JexSetLastError(5096, "Cannot append to an encrypted table unless encryption is enabled.");
    // The image is about to be reused, so a pending change of the current record is written first.
    if (std::uint32_t e = FlushRecord(false)) return e;
    if (std::uint32_t e = LoadConstraints()) return e;
    std::uint32_t ulValue = 0;
    if (std::uint32_t e = vqAppend(&ulValue)) return e;
    auto fail = [&](std::uint32_t e) {
        // The new record is given up; the first error stays the one reported.
        CancelUpdate();
        JexClearLastError();
        return JexSetLastError(e, nullptr);
    };
    // Both flags are set before the first step that can fail: CancelUpdate refuses without
    // bRecordModified and picks its path for new records by bAppended.
    bAppended = true;
    bRecordModified = true;
    if (bShared && !bTableLocked) {
        std::uint8_t f = VUK_LOCK_IMPLICIT;
        if (usTableType == VUK_TABLE_JXB && InTransaction() && !KindOne(*this)) f |= VUK_LOCK_JXB_APPENDED;
        if (std::uint32_t e = pLocks->Add(ulRecord, f)) return fail(e);
    }
    for (CCOLUMN *c : columns) {
        c->ucModified = 0;
        c->ForgetValue();
    }
    // Has to come before the autoincrement number is stored, since blanking the record would wipe
    // it out.
    if (std::uint32_t e = BlankRecordWithDefaults(true)) return fail(e);
    for (CCOLUMN *c : columns)
        if (c->usFieldType == VUK_FT_AUTOINC) {
            // The number came with the reply to the append. The first autoincrement column takes
            // it and the loop ends.
            plat::PutU32(pucRecord + c->usOffset, ulValue);
            ulLastAutoinc = ulValue;
            break;
        }
    if (bEncryptionEnabled) {
        if (usTableType == VUK_TABLE_JXB) pucRecord[0] |= 0x02;
        else pucRecord[0] = 'E';
    }
    const bool bTxn = InTransaction();
    std::vector<VUK_ORDER_KEYS *> list;
    if (std::uint32_t e = WriteOrders(&list)) return fail(e);
    for (VUK_ORDER_KEYS *k : list) {
        k->bHadKey = false;
        k->bAppendedKey = false;
    }
    if (usTableType != VUK_TABLE_JXB && bTxn) {
        // The table engine gave the blank record its keys inside the
        // transaction: the write-back removes them again.
        ToggleDeletedMark();
        // These keys are taken with the deleted mark reversed, so conditions and keys that test it
        // see that state. bHadKey stays false: the key of the filled record is still sent as an
        // addition, after the removal of this one. The mark is turned back on every way out.
        for (VUK_ORDER_KEYS *pk : list) {
            VUK_ORDER_KEYS &k = *pk;
            if (k.ucFlags & VUK_OKEY_FULL_TEXT) continue;
            bool bPasses = true;
            if (std::uint32_t e = VukPassesCondition(*this, k, pucRecord, ulRecord, &bPasses)) {
                ToggleDeletedMark();
                return fail(e);
            }
            if (!bPasses) continue;
            if (std::uint32_t e = VukBuildCurrentKey(*this, k, pucRecord, ulRecord)) {
                ToggleDeletedMark();
                return fail(e);
            }
            k.oldKey = k.newKey;
            k.bAppendedKey = true;
        }
        ToggleDeletedMark();
    }
    if (bTxn) bTouchedInTransaction = true;
    MarkChildrenPending();
    return 0;
}

// Right 8 is not asked for a record this client has just appended, and passing false to
// PrepareUpdate means that deleting does not need right 2. The mark is set in the image and
// reaches the file with the next write-back.
std::uint32_t CTABLE::DeleteRecord()
{
    if (!bAppended && !(ucRights & 8)) return JexSetLastError(5072, nullptr);
    if (std::uint32_t e = PrepareUpdate(false)) return e;
    SetDeleted(*this, true);
    return 0;
}

std::uint32_t CTABLE::RecallRecord()
{
    if (!bRecordModified && !(ucRights & 1)) return JexSetLastError(5054, "Insert or update permission not granted.");
    // Passing true makes PrepareUpdate ask for right 2 when the recall is the first change to the
    // record.
    if (std::uint32_t e = PrepareUpdate(true)) return e;
    SetDeleted(*this, false);
    return 0;
}

// A changed record is read again from the server and its lock given back. An appended one cannot
// be undone that way, so it is written back as deleted.
std::uint32_t CTABLE::CancelUpdate()
{
    if (!bRecordValid) return JexSetLastError(5068, "Cancelling update.");
    if (!bRecordModified && !bMemoModified) return JexSetLastError(5085, nullptr);
    for (CCOLUMN *c : columns)
        if (c->ucModified) {
            c->ucModified = 0;
            c->ForgetValue();
        }
    bMemoModified = false;
    if (bAppended) {
        // The record exists in the file: it is written back deleted (a
        // blank one for DBF tables), and a JXB table reuses its slot.
        if (usTableType != VUK_TABLE_JXB)
            if (std::uint32_t e = BlankRecordWithDefaults(true)) return e;
        // Set before the flush: a JXB record marked deleted skips the constraint checks, so
        // unfinished values cannot block the cancel.
        SetDeleted(*this, true);
        return FlushRecord(false);
    }
    std::uint8_t f = 0;
    // A change in a shared table holds its record lock from PrepareUpdate on, so a missing one
    // means that the client's own state is broken.
    if (bShared && !bTableLocked && !pLocks->GetFlags(ulRecord, &f)) return JexSetInternalError(5062, __FILE__, __LINE__);
    bRecordModified = false;
    // Read while the lock is still held, so no other client can change the record in between.
    if (std::uint32_t e = vqReadRecord()) return e;
    if (bShared && !bTableLocked) return UnlockRecord(ulRecord, true);
    return 0;
}

std::uint32_t CTABLE::RefreshRecord()
{
    if (!bRecordValid) return JexSetLastError(5068, "Re-reading the current record.");
    // Reading again would overwrite the unsaved changes, so the caller has to write or cancel them
    // first.
    if (bRecordModified || bMemoModified) return JexSetLastError(5086, nullptr);
    return vqReadRecord();
}

// The caller leaves the first five bytes of d free: byte 0 takes the code, bytes 1 and 2 the table
// handle, bytes 3 and 4 the number of entries. Code 92 also releases the record lock, 91 keeps it.
std::uint32_t CTABLE::vqUpdate(std::uint8_t *d, std::uint32_t ulLength, std::uint16_t usEntries, bool bRelease)
{
    if (bInMemory) return MemRefuse("vqUpdate");
    const std::uint8_t ucCode = bRelease ? 92 : 91;
    d[0] = ucCode;
    plat::PutU16(d + 1, usServerHandle);
    plat::PutU16(d + 3, usEntries);
    // Records read ahead may be out of date after this write, so they are dropped.
    DiscardReadAhead();
    bGoTopNoted = false;
    VUK_HEADER h(ucCode, usServerHandle, 3);
    std::uint8_t r[4] = {};
    return VukSendHeader(pConnection, "vqUpdate", h, r, 4, d, ulLength);
}

// Checks constraints, writes memos, collects the key changes and then sends these with the record
// image in one request. The pending state is cleared after the server has accepted it, so after an
// error the change can still be written again or cancelled.
std::uint32_t CTABLE::FlushRecord(bool bReleaseLock)
{
    if (bInMemory) return FlushMemTableRecord();
    if (!bRecordModified && !bMemoModified) return 0;
    if (bEncrypted && !bEncryptionEnabled)
        return JexSetLastError(5096, "Cannot update a record in an encrypted table unless encryption is enabled.");
    const bool bDeleted = Deleted(*this);
    if (usTableType == VUK_TABLE_JXB && !bDeleted) {
        for (std::uint16_t f = 0; f < usFieldCount; ++f)
            if (std::uint32_t e = CheckFieldConstraints(f, false)) return e;
        if (std::uint32_t e = CheckRecordConstraint()) return e;
    }
    if (std::uint32_t e = WriteModifiedMemos()) return e;
    // Changed memos alone need no record entry and no key changes.
    if (!bRecordModified) {
        MemosWritten();
        return 0;
    }
    std::uint8_t ucLockFlags = 0;
    if (pLocks) pLocks->GetFlags(ulRecord, &ucLockFlags);
    const bool bTxn = InTransaction();

    // Five bytes reserved for the request head, which vqUpdate fills in.
    std::vector<std::uint8_t> d(5);
    std::uint16_t usEntries = 0;
    // Appends one key entry: kind, record number, index handle, tag and pad byte, low bytes first,
    // so record 258 goes out as 02 01 00 00. Kind 2 adds a key, 3 removes one, 4 carries the old
    // key and then the new one, and 5 removes the key the append had made.
    auto entry = [&](std::uint8_t ucKind, const VUK_ORDER &o, VUK_ORDER_KEYS &k) {
        d.push_back(ucKind);
        for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(ulRecord >> (8 * i)));
        d.push_back(std::uint8_t(o.usIndexHandle));
        d.push_back(std::uint8_t(o.usIndexHandle >> 8));
        d.push_back(std::uint8_t(o.usTag));
        d.push_back(std::uint8_t(o.usTag >> 8));
        d.push_back(k.ucPad);
        if (ucKind == 2 || ucKind == 4) d.push_back(VukHasEmptyKeyField(*this, k));
        if (ucKind == 3 || ucKind == 4 || ucKind == 5) d.insert(d.end(), k.oldKey.begin(), k.oldKey.end());
        if (ucKind == 2 || ucKind == 4) d.insert(d.end(), k.newKey.begin(), k.newKey.end());
        ++usEntries;
    };
    std::vector<VUK_ORDER_KEYS *> list;
    if (std::uint32_t e = WriteOrders(&list)) return e;
    for (VUK_ORDER_KEYS *pk : list) {
        VUK_ORDER_KEYS &k = *pk;
        const VUK_ORDER &o = *k.pOrder;
        if (k.ucFlags & VUK_OKEY_FULL_TEXT) continue;
        // Placed before the other entries of this order, so the blank record's key goes before the
        // real one is added.
        if (usTableType != VUK_TABLE_JXB && bTxn && bAppended && k.bAppendedKey) entry(5, o, k);
        if (usTableType == VUK_TABLE_JXB && bDeleted) {
            // A deleted JXB record leaves every order it had a key in. In the other table types a
            // deleted record is handled like a live one here and keeps its keys.
            if (k.bHadKey) entry(3, o, k);
            continue;
        }
        // The keys of such an order are not added automatically, so a new record gets none.
        if ((k.ucFlags & VUK_OKEY_CUSTOM) && !(k.ucFlags & VUK_OKEY_USER_KEY) && bAppended) continue;
        bool bPasses = true;
        if (std::uint32_t e = VukPassesCondition(*this, k, pucRecord, ulRecord, &bPasses)) return e;
        if (bPasses) {
            if (std::uint32_t e = VukBuildCurrentKey(*this, k, pucRecord, ulRecord)) return e;
            // A record that had no key gets one. Otherwise an entry is sent if the key changed:
            // from 10 to 12 gives kind 4, from 10 to 10 sends nothing for this order.
            if (bAppended || !k.bHadKey) entry(2, o, k);
            else if (k.newKey != k.oldKey) entry(4, o, k);
        } else if (!bAppended && k.bHadKey) {
            entry(3, o, k);
        }
    }
    // The record entry, last.
    if (!bTxn) {
        if (usTableType == VUK_TABLE_JXB) {
            pucRecord[0] &= std::uint8_t(~kTpsMarks);
        } else {
            if (!bTpsLookedUp) {
                // The field is looked up once per table object. An ulTpsOffset of 0 can stand for
                // "no such field", since byte 0 of these records is the status character.
                bTpsLookedUp = true;
                std::uint16_t us = 0;
                const std::uint32_t ulPending = VukGetLastErrorValue();
                if (GetFieldNumber("VQS_TPS", &us) == 0) ulTpsOffset = columns[us - 1]->usOffset;
                else if (!ulPending) JexClearLastError();   // the lookup's error is not the caller's
            }
            if (ulTpsOffset) pucRecord[ulTpsOffset] &= std::uint8_t(~kTpsMarks);
        }
    }
    // The status byte is settled just before the image is copied. bDeleted was taken at the start,
    // so rewriting the character does not lose the mark. With encryption off, the enciphered mark
    // is removed.
    if (bEncryptionEnabled) {
        if (usTableType == VUK_TABLE_JXB) pucRecord[0] |= 0x02;
        else pucRecord[0] = bDeleted ? 'D' : 'E';
    } else if (usTableType == VUK_TABLE_JXB) {
        pucRecord[0] &= std::uint8_t(~0x02);
    } else {
        pucRecord[0] = bDeleted ? '*' : ' ';
    }
    d.push_back(1);
    for (int i = 0; i < 4; ++i) d.push_back(std::uint8_t(ulRecord >> (8 * i)));
    d.insert(d.end(), pucRecord, pucRecord + ulRecordLength);
    // Works on the copy in the request, so pucRecord stays readable. The image is the tail of d,
    // and its address is taken after the last insertion because growth can move the buffer.
    EncipherOutgoingImage(d.data() + (d.size() - ulRecordLength));
    ++usEntries;
    StoreInRecordCache();
    // An implicit lock in a shared table without a table lock is released with the update, sparing
    // a second request. If the explicit flag is set too, or a transaction is open on a server of
    // another kind, the lock is kept.
    const bool bRelease = bReleaseLock || // An explicit lock the caller took stays with the caller.
                                          ((((ucLockFlags & VUK_LOCK_IMPLICIT) && !(ucLockFlags & VUK_LOCK_EXPLICIT)) ||
                                            (usTableType == VUK_TABLE_JXB && bDeleted)) &&
                                           (KindOne(*this) || !bTxn) && bShared && !bTableLocked);
    if (std::uint32_t e = vqUpdate(d.data(), std::uint32_t(d.size()), usEntries, bRelease)) return e;
    MemosWritten();
    bRecordModified = false;
    bAppended = false;
    for (VUK_ORDER_KEYS &k : orderKeys) k.bAppendedKey = false;
    if (usTableType == VUK_TABLE_JXB && bDeleted) {
        // The JXB record is gone once this is written, so there is no current record until the
        // caller moves.
        bRecordValid = false;
        if (KindOne(*this) || !bTxn) ++ulDeletedCount;
    }
    std::uint8_t f = 0;
    if (bShared && !bTableLocked && pLocks->GetFlags(ulRecord, &f)) {
        // The server has already released the lock with code 92, so the local entry alone is
        // dropped. Otherwise UnlockRecord decides what becomes of it.
        if (bRelease) pLocks->Remove(ulRecord);
        else return UnlockRecord(ulRecord, true);
    }
    return 0;
}
