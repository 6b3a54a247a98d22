#include "table/memo_pending.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/locks.h"
#include "table/record.h"
#include "table/table_util.h"

namespace {

struct PENDING_VALUE {
    std::uint32_t ulTable;
    std::uint32_t ulWorkArea;
    std::uint32_t ulRecord;
    MEMO_RELEASE stBlocks;
};

std::mutex gmPending;
std::vector<PENDING_VALUE> gaPending;   // under gmPending

// The blocks record n refers to in every memo-like and varchar column, read
// as stored (deciphered with the work area's password). False when the
// record cannot be read so.
bool RecordReferences(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                      std::set<std::uint32_t> *pRefs)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (ulRecord == 0 || ulRecord > t.ulRecordCount || t.ulRecordLength == 0) return false;
    std::vector<std::uint8_t> rec;
    try {
        rec.resize(t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr) != 0) return false;
    if (TblIsRecordEncrypted(rec[0], t.ucTableType)) {
        const WORK_AREA *pw =
            ulWorkArea && ulWorkArea < gulWorkAreaTableSize ? &gpstWorkAreaTable[ulWorkArea] : nullptr;
        if (!pw || !pw->ucEncryptOn || !pw->pstCipher) return false;
        const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
        if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, pw->pstCipher,
                              t.ulRecordLength - ulStart);
    }
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        const bool bVarchar = MemoColumnAt(t, c.usOffset, true) == &c;
        if (!bVarchar && MemoColumnAt(t, c.usOffset, false) != &c) continue;
        std::uint32_t ulBlock = 0, ulLength = 0;
        MemoGetReference(t, c, rec.data(), &ulBlock, &ulLength, bVarchar);
        if (ulBlock) pRefs->insert(ulBlock);
    }
    return true;
}

// Takes the work area's values of a record (0: all) out of the list.
std::vector<PENDING_VALUE> TakeOut(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord)
{
    std::vector<PENDING_VALUE> out;
    std::lock_guard<std::mutex> g(gmPending);
    auto keep = std::stable_partition(gaPending.begin(), gaPending.end(), [&](const PENDING_VALUE &p) {
        return !(p.ulTable == ulTable && p.ulWorkArea == ulWorkArea && (ulRecord == 0 || p.ulRecord == ulRecord));
    });
    out.assign(keep, gaPending.end());
    gaPending.erase(keep, gaPending.end());
    return out;
}

void PutBack(const std::vector<PENDING_VALUE> &a)
{
    std::lock_guard<std::mutex> g(gmPending);
    gaPending.insert(gaPending.end(), a.begin(), a.end());
}

} // namespace

void MemoHoldPending(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                     const MEMO_RELEASE &stTaken)
{
    if (stTaken.ulBlock == 0 || stTaken.ulBlocks == 0) return;
    std::lock_guard<std::mutex> g(gmPending);
    try {
        gaPending.push_back({ulTable, ulWorkArea, ulRecord, stTaken});
    } catch (const std::bad_alloc &) {
        // Not held: the blocks stay unused.
    }
}

void MemoSettlePending(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                       std::uint32_t ulWorkArea, std::uint32_t ulRecord)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const USER_ENTRY *u = TblUser(ulConnection);
    const bool bInTransaction = u && u->ucInTransaction && !t.ucNoTransaction;
    if (bInTransaction && ulRecord != 0) return;   // the record's final image is not known yet
    std::vector<PENDING_VALUE> a = TakeOut(ulTable, ulWorkArea, ulRecord);
    if (a.empty() || bInTransaction || !t.hMemoFile.IsOpen()) return;
    // Each record is read once. One that cannot be read keeps its values
    // held; at a close they are forgotten.
    std::map<std::uint32_t, std::pair<bool, std::set<std::uint32_t>>> records;
    std::vector<PENDING_VALUE> aFree, aKeep;
    for (const PENDING_VALUE &p : a) {
        auto it = records.find(p.ulRecord);
        if (it == records.end()) {
            std::set<std::uint32_t> refs;
            const bool bRead = RecordReferences(ulTable, ulWorkArea, p.ulRecord, &refs);
            it = records.emplace(p.ulRecord, std::make_pair(bRead, std::move(refs))).first;
        }
        if (!it->second.first) {
            if (ulRecord != 0) aKeep.push_back(p);
            continue;
        }
        if (!it->second.second.count(p.stBlocks.ulBlock)) aFree.push_back(p);
    }
    PutBack(aKeep);
    if (aFree.empty()) return;
    std::uint32_t ulEntry = 0;
    if (const INTERNAL_ERROR e = LockAcquireMemo(ulTable, ulConnection, usHandle, LOCK_MODE_MEMO, &ulEntry)) {
        LOG_ERROR(e, ulConnection, t.acTableName);   // the blocks stay unused
        return;
    }
    MEMO_FILE m = MemoFileOf(t);
    for (const PENDING_VALUE &p : aFree)
        if (const INTERNAL_ERROR e = MemoReleaseBlocks(m, p.stBlocks)) LOG_ERROR(e, ulConnection, t.acTableName);
    if (const INTERNAL_ERROR e = LockReleaseMemo(ulTable, ulEntry)) LOG_ERROR(e, ulConnection, t.acTableName);
}

void MemoPendingReleased(std::uint32_t ulTable, std::uint32_t ulBlock)
{
    std::lock_guard<std::mutex> g(gmPending);
    if (gaPending.empty()) return;
    gaPending.erase(std::remove_if(gaPending.begin(), gaPending.end(),
                                   [&](const PENDING_VALUE &p) {
                                       return p.ulTable == ulTable && (ulBlock == 0 || p.stBlocks.ulBlock == ulBlock);
                                   }),
                    gaPending.end());
}
