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
#include "table/memo_format.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/transactions.h"

namespace {

struct PENDING_VALUE {
    std::uint32_t ulTable;
    std::uint32_t ulWorkArea;
    std::uint32_t ulRecord;
    MEMO_RELEASE stBlocks;
};

// The work-area number of values held for the table itself: those whose
// release failed when their work area closed.
constexpr std::uint32_t kTableWorkArea = 0;

std::mutex gmPending;
std::vector<PENDING_VALUE> gaPending;   // under gmPending

// A copy of a record image, deciphered with the work area's password when
// it is enciphered. False when it cannot be read so.
bool PlainImage(const OPEN_TABLE &t, std::uint32_t ulWorkArea, std::uint32_t ulRecord, const std::uint8_t *pucImage,
                std::vector<std::uint8_t> *pOut)
{
    try {
        pOut->assign(pucImage, pucImage + t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!TblIsRecordEncrypted((*pOut)[0], t.ucTableType)) return true;
    const WORK_AREA *pw =
        ulWorkArea && ulWorkArea < gulWorkAreaTableSize ? &gpstWorkAreaTable[ulWorkArea] : nullptr;
    if (!pw || !pw->ucEncryptOn || !pw->pstCipher) return false;
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    if (ulStart < t.ulRecordLength)
        CryptDecryptBlock(ulRecord, pOut->data() + ulStart, pOut->data() + ulStart, pw->pstCipher,
                          t.ulRecordLength - ulStart);
    return true;
}

// Calls fn(column, block, length) for each memo-like and varchar column's
// reference of a plain image.
template <class Fn> void ForEachReference(const OPEN_TABLE &t, const std::uint8_t *pucPlain, Fn fn)
{
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        const bool bVarchar = MemoColumnAt(t, c.usOffset, true) == &c;
        if (!bVarchar && MemoColumnAt(t, c.usOffset, false) != &c) continue;
        std::uint32_t ulBlock = 0, ulLength = 0;
        MemoGetReference(t, c, pucPlain, &ulBlock, &ulLength, bVarchar);
        fn(i, ulBlock, ulLength);
    }
}

// The blocks record n refers to, read as stored. False when the record
// cannot be read.
bool RecordReferences(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                      std::set<std::uint32_t> *pRefs)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (ulRecord == 0 || ulRecord > t.ulRecordCount || t.ulRecordLength == 0) return false;
    std::vector<std::uint8_t> rec, plain;
    try {
        rec.resize(t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr) != 0) return false;
    if (!PlainImage(t, ulWorkArea, ulRecord, rec.data(), &plain)) return false;
    ForEachReference(t, plain.data(), [&](std::uint16_t, std::uint32_t ulBlock, std::uint32_t) {
        if (ulBlock) pRefs->insert(ulBlock);
    });
    return true;
}

// The blocks the value at a block holds (FPT: its block header; JXV: its
// length); 0 when that cannot be told.
std::uint32_t ValueBlocks(const MEMO_FILE &m, std::uint32_t ulBlock, std::uint32_t ulLength)
{
    if (ulBlock == 0 || m.ulBlockSize == 0) return 0;
    if (m.ucMemoType == TBL_MEMO_JXV) return MemoBlocksFor(ulLength, m.ulBlockSize);
    if (m.ucMemoType != TBL_MEMO_FPT) return 0;
    std::uint32_t ulLen = 0, ulType = 0;
    if (FptReadBlockHeader(m, ulBlock, &ulLen, &ulType) != 0) return 0;
    return MemoBlocksFor(std::uint64_t(ulLen) + FPT_BLOCK_HEADER_SIZE, m.ulBlockSize);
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

bool Holds(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord)
{
    std::lock_guard<std::mutex> g(gmPending);
    return std::any_of(gaPending.begin(), gaPending.end(), [&](const PENDING_VALUE &p) {
        return p.ulTable == ulTable && p.ulWorkArea == ulWorkArea && (ulRecord == 0 || p.ulRecord == ulRecord);
    });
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

INTERNAL_ERROR MemoSettlePending(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                 std::uint32_t ulWorkArea, std::uint32_t ulRecord)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return 0;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const USER_ENTRY *u = TblUser(ulConnection);
    const bool bInTransaction = u && u->ucInTransaction && !t.ucNoTransaction;
    if (bInTransaction && ulRecord != 0) return 0;   // the record's final image is not known yet
    if (bInTransaction || !t.hMemoFile.IsOpen()) {
        // Only a close gets here inside a transaction, and cannot judge
        // them; without the memo file they name nothing.
        TakeOut(ulTable, ulWorkArea, ulRecord);
        return 0;
    }
    if (!Holds(ulTable, ulWorkArea, ulRecord) && !Holds(ulTable, kTableWorkArea, 0)) return 0;
    // Under the memo lock, as every other release: a value taken out here
    // cannot be released elsewhere meanwhile.
    std::uint32_t ulEntry = 0;
    if (const INTERNAL_ERROR e = LockAcquireMemo(ulTable, ulConnection, usHandle, LOCK_MODE_MEMO, &ulEntry)) {
        LOG_ERROR(e, ulConnection, t.acTableName);   // they stay held
        return e;
    }
    // The work area's own values, and those whose release failed before
    // (held for the table): this release retries them.
    std::vector<PENDING_VALUE> a = TakeOut(ulTable, ulWorkArea, ulRecord);
    if (ulWorkArea != kTableWorkArea) {
        const std::vector<PENDING_VALUE> aTable = TakeOut(ulTable, kTableWorkArea, 0);
        a.insert(a.end(), aTable.begin(), aTable.end());
    }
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
            if (ulRecord != 0 || p.ulWorkArea == kTableWorkArea) aKeep.push_back(p);
            continue;
        }
        if (!it->second.second.count(p.stBlocks.ulBlock)) aFree.push_back(p);
    }
    MEMO_FILE m = MemoFileOf(t);
    INTERNAL_ERROR eFirst = 0;
    for (PENDING_VALUE &p : aFree) {
        const INTERNAL_ERROR e = MemoReleaseBlocks(m, p.stBlocks);
        if (!e) continue;
        // The header that records the release was not written: the blocks
        // are still allocated. The value stays held, for the table once its
        // work area closes, and the next release of the table retries it.
        LOG_ERROR(e, ulConnection, t.acTableName);
        if (!eFirst) eFirst = e;
        if (ulRecord == 0) p.ulWorkArea = kTableWorkArea;
        aKeep.push_back(p);
    }
    PutBack(aKeep);
    if (const INTERNAL_ERROR e = LockReleaseMemo(ulTable, ulEntry)) LOG_ERROR(e, ulConnection, t.acTableName);
    return eFirst;
}

void MemoPassPending(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                     std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint32_t ulMark,
                     const std::uint8_t *pucImage, const std::uint8_t *pucStored)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize || !pucImage) return;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hMemoFile.IsOpen()) return;
    std::vector<PENDING_VALUE> a = TakeOut(ulTable, ulWorkArea, ulRecord);
    if (a.empty()) return;
    std::vector<std::uint8_t> image, stored;
    const bool bImage = PlainImage(t, ulWorkArea, ulRecord, pucImage, &image);
    const bool bStored = pucStored && PlainImage(t, ulWorkArea, ulRecord, pucStored, &stored);
    // Column by column: the block the image names, and what the record held.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> now(t.usNumFields, {0, 0}), before(t.usNumFields, {0, 0});
    auto into = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> &v) {
        return [&v](std::uint16_t i, std::uint32_t b, std::uint32_t n) { v[i] = {b, n}; };
    };
    if (bImage) ForEachReference(t, image.data(), into(now));
    if (bStored) ForEachReference(t, stored.data(), into(before));
    MEMO_FILE m = MemoFileOf(t);
    std::vector<PENDING_VALUE> aKeep;
    for (const PENDING_VALUE &p : a) {
        std::size_t i = 0;
        while (i < now.size() && now[i].first != p.stBlocks.ulBlock) ++i;
        if (!bImage || i == now.size()) {
            aKeep.push_back(p);
            continue;
        }
        std::uint32_t ulOld = before[i].first, ulOldBlocks = 0;
        if (ulOld == p.stBlocks.ulBlock) ulOld = 0;
        if (ulOld) ulOldBlocks = ValueBlocks(m, ulOld, before[i].second);
        if (!ulOldBlocks) ulOld = 0;   // kept: space lost rather than used twice
        TpsAdoptMemoValue(ulConnection, ulTable, ulRecord, usHandle, ulMark, ulOld, ulOldBlocks, p.stBlocks.ulBlock,
                          p.stBlocks.ulBlocks);
    }
    PutBack(aKeep);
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

void MemoHoldUnreleased(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint32_t ulBlock,
                        std::uint32_t ulLength)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hMemoFile.IsOpen()) return;
    const MEMO_FILE m = MemoFileOf(t);
    // A value whose extent cannot be told is left unused.
    if (const std::uint32_t ulBlocks = ValueBlocks(m, ulBlock, ulLength))
        MemoHoldPending(ulTable, ulWorkArea, ulRecord, MEMO_RELEASE{ulBlock, ulBlocks});
}
