// In-memory tables: table objects whose records live in their record cache
// and whose memo values live in the object, made from the same header image
// a create request would carry. No request of theirs reaches the server;
// each request builder either runs its variant here or refuses.
#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"

namespace {

// Record caches larger than this are refused (the cache is allocated whole).
constexpr std::uint64_t kMaxMemBytes = 1ull << 30;

bool MemoLike(std::uint16_t t)
{
    return t == VUK_FT_MEMO || t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

} // namespace

std::uint32_t CTABLE::MemRefuse(const char *pszBuilder)
{
    const std::string s = std::string("requested operation not supported on in-memory tables: ") + pszBuilder;
    return JexSetLastError(5042, s.c_str());
}

std::uint32_t CTABLE::MemRefuseIndexOrFilter()
{
    return JexSetLastError(5042, "Indexes and filters are not supported on in-memory tables");
}

std::uint32_t CTABLE::MemVqCreateTable(const std::uint8_t *pucImage, std::uint16_t usImageLength)
{
    // The columns come from the image itself, as the server would answer
    // it after creating the file.
    if (std::uint32_t e = CheckHeader(pucImage, usImageLength)) return e;
    ulRecordCount = 0;
    ulDeletedCount = 0;
    // A capacity of 0 still gets a cache of one record, while MemVqAppend goes by ulMemCapacity
    // itself and then takes no record at all.
    const std::uint32_t ulCapacity = ulMemCapacity ? ulMemCapacity : 1;
    // Multiplied in 64 bits so that a large capacity cannot wrap past the test. With 100-byte
    // records each one counts as 112 bytes, so 9,586,980 records pass and one more is refused.
    if (std::uint64_t(ulCapacity) * (ulRecordLength + 12) > kMaxMemBytes)
        return JexSetLastError(5001, "initializing record cache");
    pRecordCache = new (std::nothrow) CRECORD_CACHE(ulRecordLength, ulCapacity);
    if (!pRecordCache || !pRecordCache->Valid()) return JexSetLastError(5001, "initializing record cache");
    ucOpenState = VUK_OPEN_IN_USE;
    GotoPhantomRecord();
    return 0;
}

// Claims the next number and makes it current; the record bytes reach the cache when
// FlushMemTableRecord puts them there. At capacity 10 the tenth append passes and the eleventh
// returns 5182.
std::uint32_t CTABLE::MemVqAppend(std::uint32_t *pulAutoinc)
{
    if (std::uint64_t(ulRecordCount) + 1 > ulMemCapacity) return JexSetLastError(5182, "MemVqAppend");
    // No server counts for the table: its values follow the last one given
    // (an append after a zap goes on from there, as a file's counter does).
    if (pulAutoinc) *pulAutoinc = ulLastAutoinc + 1;
    ulRecord = ++ulRecordCount;
    bBof = bEof = false;
    bRecordValid = true;
    return 0;
}

std::uint32_t CTABLE::MemVqZap()
{
    ReleaseMemTableMemos();
    if (pRecordCache) pRecordCache->Clear();
    ulRecordCount = 0;
    ulDeletedCount = 0;
    // Pending changes go with the records, here and per column below. Left set, they would have
    // the next flush store memo values for a record that is gone.
    bRecordModified = bMemoModified = bAppended = false;
    for (CCOLUMN *c : columns) {
        c->ucModified = 0;
        c->ForgetValue();
    }
    return 0;
}

// Valid numbers run from 1 to ulRecordCount. On false the position and its flags are as before, so
// the caller decides where the table ends up.
bool CTABLE::MemFindCachedRecord(std::uint32_t r)
{
    if (!pRecordCache || r == 0 || r > ulRecordCount) return false;
    bool bHit = false;
    pRecordCache->Find(r, pucRecord, &bHit, nullptr);
    if (!bHit) return false;
    ulRecord = r;
    bRecordValid = true;
    bBof = bEof = false;
    // The columns may still hold memo values of the record left behind; once they are forgotten,
    // MemLoadMemo fetches the new ones by reference.
    ResetMemoColumns();
    return true;
}

std::uint32_t CTABLE::MemVqGoTop()
{
    if (ulRecordCount == 0) {
        GotoPhantomRecord();
        return 0;
    }
    // An empty table is no error, but a miss on record 1 while the count says there are records
    // is, since the cache is their only home.
    if (!MemFindCachedRecord(1)) {
        GotoPhantomRecord();
        return JexSetLastError(5041, "MemVqGoTop : failed to find record in cache");
    }
    return 0;
}

std::uint32_t CTABLE::MemGotoBottom()
{
    if (ulRecordCount == 0) {
        GotoPhantomRecord();
        return 0;
    }
    if (!MemFindCachedRecord(ulRecordCount)) {
        GotoPhantomRecord();
        return JexSetLastError(5041, "MemVqGoBottom : failed to find record in cache");
    }
    return 0;
}

std::uint32_t CTABLE::MemVqGoTo(std::uint32_t r)
{
    if (!MemFindCachedRecord(r)) GotoPhantomRecord();
    return 0;
}

std::uint32_t CTABLE::MemVqSkip(std::int32_t n, const VUK_ORDER *o)
{
    if (o) return MemRefuse("vqSkip");
    // From BOF the walk starts before record 1, from EOF after the last.
    const std::int64_t llFrom = bRecordValid ? std::int64_t(ulRecord) : bBof && !bEof ? 0 : std::int64_t(ulRecordCount) + 1;
    // The sum is 64-bit, so no n overflows it. With 5 records, skipping 3 from record 4 gives 7
    // and leaves the table at 6 with EOF; skipping -1 from there gives 5, the last record.
    const std::int64_t llTo = llFrom + n;
    if (llTo < 1) {
        ulRecord = 0;
        bBof = true;
        bEof = ulRecordCount == 0;
        bRecordValid = false;
        return 0;
    }
    if (llTo > std::int64_t(ulRecordCount)) {
        ulRecord = ulRecordCount + 1;
        bEof = true;
        bBof = ulRecordCount == 0;
        bRecordValid = false;
        return 0;
    }
    if (!MemFindCachedRecord(std::uint32_t(llTo))) {
        GotoPhantomRecord();
        return JexSetLastError(5041, "MemVqSkip : failed to find record in cache");
    }
    return 0;
}

std::uint32_t CTABLE::MemVqReadRecord()
{
    if (!MemFindCachedRecord(ulRecord)) GotoPhantomRecord();
    return 0;
}

std::uint32_t CTABLE::MemPrepareUpdate()
{
    // Nothing to lock: the record is this object's alone. A phantom record
    // is no record to change.
    if (!bRecordModified && !bAppended && (!bRecordValid || ulRecord == 0 || ulRecord > ulRecordCount))
        return JexSetLastError(5068, nullptr);
    // This flag makes FlushMemTableRecord put the buffer into the cache; without it an edit would
    // be lost when the next move overwrites pucRecord.
    bRecordModified = true;
    return 0;
}

std::uint32_t CTABLE::FlushMemTableRecord()
{
    // Memo values go first because storing them writes new references into pucRecord, and Put has
    // to copy the record with those in it. If either step fails, bRecordModified stays set and the
    // change remains pending.
    if (std::uint32_t e = MemWriteModifiedMemos()) return e;
    if (!bRecordModified) return 0;
    if (bRecordValid && ulRecord >= 1 && ulRecord <= ulRecordCount)
        if (std::uint32_t e = pRecordCache->Put(ulRecord, pucRecord)) return e;
    bRecordModified = false;
    bAppended = false;
    return 0;
}

// ---- memo values

std::uint32_t CTABLE::MemFieldReference(const CCOLUMN &c) const
{
    const std::uint8_t *p = pucRecord + c.usOffset;
    if (c.usLength < 4 || std::memcmp(p, "    ", 4) == 0) return 0;
    return plat::GetU32(p);
}

void CTABLE::MemFreeFieldCopy(std::uint16_t usField)
{
    if (usField >= columns.size() || !MemoLike(columns[usField]->usFieldType)) return;
    CCOLUMN &c = *columns[usField];
    // The entry is erased before the fill, because its number is read from the very bytes the
    // memset overwrites.
    if (const std::uint32_t r = MemFieldReference(c)) memValues.erase(r);
    std::memset(pucRecord + c.usOffset, usTableType == VUK_TABLE_JXB ? 0 : ' ', c.usLength);
}

std::uint32_t CTABLE::MemLoadMemo(std::uint16_t usField)
{
    CCOLUMN &c = *columns[usField];
    // A changed value that is not flushed yet exists only in the column; loading the stored one
    // would overwrite it.
    if (c.ucModified) return 0;
    const std::uint32_t r = MemFieldReference(c);
    const auto it = r ? memValues.find(r) : memValues.end();
    if (it == memValues.end() || it->second.bytes.empty()) {
        c.ulMemoBlock = 0;
        c.ulValueLength = 0;
        c.usDataType = c.usFieldType;
        return 0;
    }
    const std::vector<std::uint8_t> &v = it->second.bytes;
    if (c.ReserveValue(std::uint32_t(v.size()), false, usTableType)) return JexSetLastError(5001, nullptr);
    std::memcpy(c.pucValue, v.data(), v.size());
    c.ulValueLength = std::uint32_t(v.size());
    c.usDataType = it->second.usType;
    c.ulMemoBlock = r;
    return 0;
}

// A replaced value loses its old entry and is stored under a new number. A value of length 0 takes
// no number and leaves the field blank.
std::uint32_t CTABLE::MemWriteModifiedMemos()
{
    if (!bMemoModified) return 0;
    for (std::uint16_t f = 0; f < usFieldCount; ++f) {
        CCOLUMN &c = *columns[f];
        if (!MemoLike(c.usFieldType) || !c.ucModified) continue;
        if (const std::uint32_t r = MemFieldReference(c)) memValues.erase(r);
        std::memset(pucRecord + c.usOffset, usTableType == VUK_TABLE_JXB ? 0 : ' ', c.usLength);
        if (c.ulValueLength) {
            // References are never reused; a table that ran out of them takes no more values.
            if (ulMemNextValue == 0) return JexSetLastError(5001, nullptr);
            // Four blanks read as no value: that number is never handed out.
            if (ulMemNextValue == 0x20202020u) ++ulMemNextValue;
            // After 0xFFFFFFFF the counter wraps to 0, which the test above takes as having run
            // out.
            const std::uint32_t r = ulMemNextValue++;
            MEM_VALUE &v = memValues[r];
            v.usType = c.usDataType;
            v.bytes.assign(c.pucValue, c.pucValue + c.ulValueLength);
            plat::PutU32(pucRecord + c.usOffset, r);
            // Here the field also carries the length: a 300-byte value stored under number 7 is
            // written as 7 followed by 300.
            if (usTableType == VUK_TABLE_JXB && c.usLength >= 8) plat::PutU32(pucRecord + c.usOffset + 4, c.ulValueLength);
            c.ulMemoBlock = r;
        }
        c.ucModified = 0;
    }
    bMemoModified = false;
    return 0;
}

// Takes the whole value in one call and keeps it in the column, marked as modified; it moves to
// memValues only when the record is flushed.
std::uint32_t CTABLE::MemSetBinary(std::uint16_t usField, std::uint16_t usType, std::uint32_t ulTotal,
                                   std::uint32_t ulOffset, const std::uint8_t *p, std::uint32_t n)
{
    if (ulOffset != 0)
        return JexSetLastError(5042, "cannot write blobs from offset other than zero on in-memory tables: MemSetBinary");
    if (n > ulTotal) return JexSetLastError(5082, nullptr);
    if (std::uint32_t e = CheckColumnRights(usField)) return e;
    if (std::uint32_t e = PrepareUpdate(true)) return e;
    CCOLUMN &c = *columns[usField];
    if (n == 0) {
        c.ucModified = 0;
        c.ForgetValue();
        return SetEmpty(usField, true);
    }
    if (c.ReserveValue(n, false, usTableType)) return JexSetLastError(5001, nullptr);
    std::memcpy(c.pucValue, p, n);
    c.ulValueLength = n;
    c.usDataType = usType;
    c.ucModified = 1;
    bMemoModified = true;
    return 0;
}

// Copies from the column, so the value must already be loaded or set. *pulLength is the room on
// entry and the bytes copied on return: a 100-byte value with room for 40 gives 40 bytes and error
// 5005.
std::uint32_t CTABLE::MemGetBinary(CCOLUMN &c, std::uint32_t ulOffset, std::uint8_t *pucBuffer,
                                   std::uint32_t *pulLength)
{
    if (ulOffset != 0)
        return JexSetLastError(5042, "cannot read blobs from offset other than zero on in-memory tables: MemGetBinary");
    const std::uint32_t n = std::min(*pulLength, c.ulValueLength);
    if (n) std::memcpy(pucBuffer, c.pucValue, n);
    *pulLength = n;
    if (n < c.ulValueLength) return JexSetLastError(5005, nullptr);
    return 0;
}

// ---- lifecycle

std::uint32_t CTABLE::MemCloseTable(bool *pbClosed)
{
    // A table stays while its name is in the connection's list: closing
    // drops a use, and only its deletion destroys it.
    *pbClosed = Letter() == 'U';
    if (*pbClosed) return 0;
    ReleaseMemTable();
    const std::uint32_t e = FlushRecord(false);
    if (e && (bRecordModified || bMemoModified)) {
        // Cancelling may replace the last error, so the one from the flush is saved first and set
        // again once the pending change is dropped.
        const std::uint32_t ulFirst = VukGetLastErrorValue();
        CancelUpdate();
        bRecordModified = bMemoModified = bAppended = false;
        JexClearLastError();
        JexSetLastError(ulFirst ? ulFirst : e, nullptr);
    }
    return e;
}

void CTABLE::ReleaseMemTable()
{
    // The count stops at 0: a table with one use that is closed and then deleted comes through
    // here twice.
    if (usMemUseCount) --usMemUseCount;
}

void CTABLE::ReleaseMemTableMemos()
{
    if (!bInMemory) return;
    memValues.clear();
}

// While other uses remain this only drops one and returns 0. After the last one the object is
// destroyed, and the caller must not touch t again.
std::uint32_t CCONNECTION::DeleteMemTable(CTABLE *t)
{
    t->ReleaseMemTable();
    if (t->usMemUseCount) return 0;
    CBASE_OBJECT *p = nullptr;
    const int found = memTables.Find(t->GetName(), &p, VUK_KIND_NAME);
    if (found && p == t) {
        VukDeleteObject(t);
        return 0;
    }
    return JexSetLastError(5041, found && p ? "unexpected find result. in-mem table was not found : DeleteTable"
                                            : "in-mem table was not found : DeleteTable");
}

std::uint32_t CTABLE::MemEnterConnection(std::uint32_t ulOpt)
{
    bInMemory = true;
    usMemUseCount = 1;
    if (ulOpt & VUK_OPEN_IN_MEMORY_UNLISTED) return 0;
    if (!pConnection) return JexSetLastError(5018, nullptr);
    CBASE_OBJECT *p = nullptr;
    // Names must be unique in the list, because DeleteMemTable and MemLeaveConnection look a table
    // up by name.
    if (pConnection->memTables.Find(szPath, &p, VUK_KIND_NAME) && p) return JexSetLastError(5051, nullptr);
    if (std::uint32_t e = pConnection->memTables.Add(this)) return e;
    pConnection->memTables.Sort(VUK_KIND_NAME);
    return 0;
}

void CTABLE::MemLeaveConnection()
{
    ReleaseMemTableMemos();
    ucOpenState = 0;
    if (!pConnection || Letter() == 'U') return;
    CBASE_OBJECT *p = nullptr;
    // RemoveCurrent acts on the entry Find has just located, so the two belong together. The test
    // for this keeps a table refused as a duplicate from removing the one that holds the name.
    if (pConnection->memTables.Find(szPath, &p, VUK_KIND_NAME) && p == this) pConnection->memTables.RemoveCurrent();
}
