// Record and table locks of the table object, and its share of the end of a
// transaction.
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "client/vuk_transaction.h"
#include "runtime/alloc.h"

// Keeps the table's lock list in step with the locks held on the server. A lock request goes out
// only when the list cannot absorb it, and on an unshared or table-locked table record locks are
// granted without being listed. While InTransaction holds and the server kind is not 1, an unlock
// can leave its entry in place marked VUK_LOCK_DEFERRED, and EndTransaction releases the marked
// entries together. A table that takes no part in the connection's transaction therefore unlocks
// at once.
bool CTABLE::InTransaction() const
{
    return !bNoTransactions && !bExcluded && VukConnectionInTransaction(pConnection);
}

std::uint32_t CTABLE::LockRecord(std::uint32_t r, std::uint8_t ucKind, bool *pbGranted)
{
    VukSyncTransaction(pConnection);
    *pbGranted = false;
    if (!bShared || bTableLocked) {
        *pbGranted = true;
        return 0;
    }
    if (pLocks->Merge(r, ucKind)) {
        *pbGranted = true;
        return 0;
    }
    // The cached count may lag behind the server, so a number beyond it is refused only after a
    // refresh. One past the end is allowed: with a count of 10, record 11 passes at once, while 12
    // passes only if the refresh finds at least 11 records.
    if (r > ulRecordCount + 1 || r == 0) {
        if (std::uint32_t e = RefreshRecordCount()) return e;
        if (r > ulRecordCount + 1 || r == 0) return JexSetLastError(5022, nullptr);
    }
    bool bGranted = false;
    if (usTableType == VUK_TABLE_JXB && !bRecordValid && r == ulRecord && r <= ulRecordCount)
        return JexSetLastError(5022, "Cannot lock a deleted JXB record.");
    if (r == ulRecord && bRecordValid) {
        DiscardReadAhead();
        if (std::uint32_t e = vqLockAndRead(&bGranted)) return e;
    } else {
        if (std::uint32_t e = vqLock(r, &bGranted)) return e;
    }
    if (!bGranted) return JexSetLastError(5035, nullptr);
    if (std::uint32_t e = pLocks->Add(r, ucKind)) return e;
    *pbGranted = true;
    return 0;
}

std::uint32_t CTABLE::UnlockRecord(std::uint32_t r, bool bImplicitOnly)
{
    VukSyncTransaction(pConnection);
    if (!bShared || bTableLocked) return 0;
    std::uint8_t f = 0;
    if (!pLocks->GetFlags(r, &f)) return JexSetLastError(5062, nullptr);
    bool bDeleted = false;
    // The deleted state is looked up only for the valid current record; for another number
    // bDeleted stays false.
    if (r == ulRecord && bRecordValid) IsRecordDeleted(&bDeleted);
    const bool bKindOne = pConnection->usServerKind == 1;
    if (bImplicitOnly) {
        if ((f & VUK_LOCK_EXPLICIT) && usTableType == VUK_TABLE_JXB && bDeleted && InTransaction() && !bKindOne) {
            pLocks->Merge(r, VUK_LOCK_JXB_DELETED);
            return 0;
        }
        // An implicit release must not drop a lock that was also taken explicitly or by a cascade.
        if (f & (VUK_LOCK_EXPLICIT | VUK_LOCK_CASCADE)) return 0;
    }
    // An entry with VUK_LOCK_CASCADE sends no unlock request; it just leaves the list.
    if (!(f & VUK_LOCK_CASCADE)) {
        if (InTransaction() && !bKindOne) {
            std::uint8_t ucMark = VUK_LOCK_DEFERRED;
            if (bImplicitOnly && usTableType == VUK_TABLE_JXB && bDeleted) ucMark |= VUK_LOCK_JXB_DELETED;
            if (f != ucMark) pLocks->Merge(r, ucMark);
            return 0;
        }
        if (std::uint32_t e = vqUnlock(r, nullptr)) return e;
    }
    pLocks->Remove(r);
    return 0;
}

std::uint32_t CTABLE::LockTable()
{
    VukSyncTransaction(pConnection);
    if (bTableLocked) return 0;
    // Record locks are given up before the table lock is asked for. 5087 means there was nothing
    // to release, which is no obstacle here.
    if (pLocks->Count())
        if (std::uint32_t e = UnlockAll(); e && e != 5087) return e;
    bool bGranted = false;
    if (std::uint32_t e = vqLock(0, &bGranted)) return e;
    if (!bGranted) return JexSetLastError(5035, nullptr);
    bTableLocked = true;
    // The buffer was filled before the table lock was held, so the record is read again under it.
    if (bRecordValid) {
        DiscardReadAhead();
        return vqReadRecord();
    }
    return 0;
}

std::uint32_t CTABLE::UnlockAll()
{
    VukSyncTransaction(pConnection);
    if (bTableLocked && InTransaction()) return JexSetLastError(5063, nullptr);
    if (!pLocks || (!pLocks->Count() && !bTableLocked)) return JexSetLastError(5087, nullptr);
    if (bTableLocked) {
        if (std::uint32_t e = vqUnlock(0, nullptr)) return e;
        bTableLocked = false;
        return 0;
    }
    if (InTransaction() && pConnection->usServerKind != 1) {
        for (std::uint32_t r = pLocks->First(false); r; r = pLocks->Next()) pLocks->Merge(r, VUK_LOCK_DEFERRED);
        return 0;
    }
    std::vector<std::uint32_t> list;
    for (std::uint32_t r = pLocks->First(true); r; r = pLocks->Next()) list.push_back(r);
    if (list.size() == 1) return vqUnlock(list[0], nullptr);
    return vqUnlock(std::uint32_t(list.size()), list.data());
}

std::uint32_t CTABLE::IsRecordLocked(std::uint32_t r, bool *pbLocked)
{
    VukSyncTransaction(pConnection);
    *pbLocked = false;
    if (r == 0) {
        if (bBof) return JexSetLastError(5068, nullptr);
        r = ulRecord;
    }
    std::uint8_t f = 0;
    *pbLocked = bTableLocked || !bShared || pLocks->GetFlags(r, &f) != 0;
    return 0;
}

std::uint32_t CTABLE::GetAllLocks(std::uint32_t *pulArray, std::uint32_t *pulCount)
{
    VukSyncTransaction(pConnection);
    const std::uint32_t n = pLocks->Count();
    std::uint32_t i = 0;
    // Counting goes on past the array's capacity, but nothing is stored there. With room for 3 and
    // 5 locks held, three numbers are stored, *pulCount becomes 5 and the call returns 5005, so
    // the caller learns the size to retry with.
    for (std::uint32_t r = pLocks->First(false); r; r = pLocks->Next()) {
        if (i < *pulCount) pulArray[i] = r;
        ++i;
    }
    const bool bShort = n > *pulCount;
    *pulCount = n;
    return bShort ? JexSetLastError(5005, nullptr) : 0;
}

std::uint32_t CTABLE::EndTransaction(std::uint8_t ucKind)
{
    if (!pLocks) return 0;
    if (usTableType == VUK_TABLE_JXB) {
        std::uint32_t *pul = nullptr, n = 0;
        const std::uint8_t ucMask = ucKind == 2 ? VUK_LOCK_JXB_DELETED : VUK_LOCK_JXB_APPENDED;
        if (std::uint32_t e = pLocks->ListByFlags(ucMask, &pul, &n)) return e;
        // These entries leave the list before the deferred ones are gathered, so one that carries
        // both marks gets no unlock request.
        for (std::uint32_t i = 0; i < n; ++i) pLocks->Remove(pul[i]);
        ulDeletedCount += n;
        MemFree(pul);
    }
    std::uint32_t *pul = nullptr, n = 0;
    if (std::uint32_t e = pLocks->ListByFlags(VUK_LOCK_DEFERRED, &pul, &n)) return e;
    // From here an error is kept instead of returned, because the array must be freed and the JXB
    // marks cleared whatever the server answers. An unlock error outranks one from the refresh.
    std::uint32_t e = 0;
    if (n) {
        for (std::uint32_t i = 0; i < n; ++i) pLocks->Remove(pul[i]);
        e = n == 1 ? vqUnlock(pul[0], nullptr) : vqUnlock(n, pul);
    }
    MemFree(pul);
    if (usTableType == VUK_TABLE_JXB) {
        pLocks->ClearMarks();
        if (pConnection->usServerKind != 1 && (!bShared || bTableLocked)) {
            if (std::uint32_t e2 = RefreshRecordCount(); !e) e = e2;
        }
    }
    return e;
}
