#include "table/memo_requests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "client/error_codes.h"
#include "index/fts_index.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/memo_create.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/memo_pending.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/transactions.h"
#include "table/work_area.h"

namespace {

void Answer(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus,
            std::uint16_t usHeaderLength, std::uint32_t ulDataLength)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, ulStatus);
    if (USER_ENTRY *u = TblUser(ulConnection)) {
        u->usReplyHeaderLength = usHeaderLength;
        u->ulDataLength = ulStatus ? 0 : ulDataLength;
    }
}

struct Target {
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    WORK_AREA *pw = nullptr;
    OPEN_TABLE *pt = nullptr;
};

INTERNAL_ERROR Resolve(std::uint32_t ulConnection, std::uint16_t usHandle, Target &x, bool bWorkArea = true)
{
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (bWorkArea) {
        if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &x.ulWorkArea)) return e;
        x.pw = &gpstWorkAreaTable[x.ulWorkArea];
    }
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, &x.ulTable)) return e;
    x.pt = &gpstFileTable[x.ulTable];
    return 0;
}

std::uint8_t AccessOf(std::uint8_t ucMemoType)
{
    switch (ucMemoType) {
    case TBL_MEMO_DBT: return MEMO_ACCESS_DBT;
    case TBL_MEMO_FPT: return MEMO_ACCESS_FPT;
    case TBL_MEMO_JXV: return MEMO_ACCESS_JXV;
    default: return 0;
    }
}

// A table that is not part of transactions is written straight to its
// files while the connection has a transaction open: the connection's
// transaction state is set aside for the request.
class ParkedTransaction {
public:
    ParkedTransaction(std::uint32_t ulConnection, const OPEN_TABLE &t)
    {
        USER_ENTRY *u = TblUser(ulConnection);
        if (!u || !t.ucNoTransaction || !u->ucInTransaction) return;
        u_ = u;
        u->ucInTransaction = 0;
        lLogFile_ = u->stTpsLog.lLogFile;
        u->stTpsLog.lLogFile = -1;
    }
    ~ParkedTransaction()
    {
        if (!u_) return;
        u_->ucInTransaction = 1;
        u_->stTpsLog.lLogFile = lLogFile_;
    }
    ParkedTransaction(const ParkedTransaction &) = delete;
    ParkedTransaction &operator=(const ParkedTransaction &) = delete;

private:
    USER_ENTRY *u_ = nullptr;
    std::int32_t lLogFile_ = -1;
};

bool InTransaction(std::uint32_t ulConnection)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    return u && u->ucInTransaction;
}

// The memo lock of one write, released on every path.
class MemoLock {
public:
    INTERNAL_ERROR Take(std::uint32_t ulTable, std::uint32_t ulConnection, std::uint16_t usHandle)
    {
        ulTable_ = ulTable;
        return LockAcquireMemo(ulTable, ulConnection, usHandle, LOCK_MODE_MEMO, &ulEntry_);
    }
    ~MemoLock() { Release(); }
    void Release()
    {
        if (ulEntry_) LockReleaseMemo(ulTable_, ulEntry_);
        ulEntry_ = 0;
    }

private:
    std::uint32_t ulTable_ = 0;
    std::uint32_t ulEntry_ = 0;
};

// The record a write names must exist.
INTERNAL_ERROR CheckRecord(std::uint32_t ulConnection, const Target &x, std::uint32_t ulRecord)
{
    if (ulRecord != 0 && ulRecord > x.pt->ulRecordCount) {
        bool bChanged = false;
        MoveRefreshRecordCount(x.ulTable, &bChanged);
    }
    if (ulRecord == 0 || ulRecord > x.pt->ulRecordCount)
        return TblLogged(ERR_BAD_RECORD, ulConnection, x.pt->acTableName);
    return 0;
}

struct WriteArgs {
    std::uint8_t ucCode;
    std::uint32_t ulOldBlock;
    std::uint32_t ulTotal;
    std::uint32_t ulRecord;
    std::uint32_t ulFieldOffset;
    std::uint32_t ulFieldWidth;   // varchar (61)
    std::uint8_t ucKind;
    std::uint32_t ulNow;          // bytes written now
};

// What record n's column refers to now: block and (JXB, varchar) length.
// False when the record cannot be read as the work area may read it.
bool StoredReference(const Target &x, std::uint32_t ulRecord, const COLUMN_ENTRY &c, bool bVarchar,
                     std::uint32_t *pulBlock, std::uint32_t *pulLength)
{
    *pulBlock = 0;
    *pulLength = 0;
    const OPEN_TABLE &t = *x.pt;
    std::vector<std::uint8_t> rec;
    try {
        rec.resize(t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (DbfReadRecordRaw(x.ulTable, ulRecord, rec.data(), nullptr) != 0) return false;
    if (TblIsRecordEncrypted(rec[0], t.ucTableType)) {
        if (!x.pw || !x.pw->ucEncryptOn || !x.pw->pstCipher) return false;
        const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
        if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, x.pw->pstCipher,
                              t.ulRecordLength - ulStart);
    }
    MemoGetReference(t, c, rec.data(), pulBlock, pulLength, bVarchar);
    return true;
}

// A request's old block must name a place the memo file holds where the
// write's plan reads the old value (DBT, FPT): one past its end fails the
// write before anything, the content orders too, has changed.
INTERNAL_ERROR CheckAskedOldBlock(const Target &x, const WriteArgs &a, bool bVarchar)
{
    MEMO_WRITE w;
    w.ulOldBlock = a.ulOldBlock;
    w.bVarchar = bVarchar;
    w.ulRecord = a.ulRecord;
    w.ulWorkArea = x.ulWorkArea;
    return MemoCheckOldValue(MemoFileOf(*x.pt), w);
}

// The value a write replaces is the one the record's column refers to. A
// request that names it (old block) may have it rewritten in place; one
// that names another block, or none, gets new space, as that block may
// belong to another value by now: it is never written over or released.
// The record's own value is then released once the record refers to the
// new one, so that its blocks are not lost.
INTERNAL_ERROR ResolveOldValue(const Target &x, const WriteArgs &a, const COLUMN_ENTRY &c, bool bVarchar,
                               MEMO_WRITE &w)
{
    w.ulOldBlock = 0;
    w.ulOldLength = 0;
    w.bReplaceOnly = false;
    w.bVarchar = bVarchar;
    w.ulRecord = a.ulRecord;
    w.ulWorkArea = x.ulWorkArea;
    if (a.ulOldBlock != 0)
        if (const INTERNAL_ERROR e = CheckAskedOldBlock(x, a, bVarchar)) return e;
    std::uint32_t ulBlock = 0, ulLength = 0;
    if (!StoredReference(x, a.ulRecord, c, bVarchar, &ulBlock, &ulLength) || ulBlock == 0) return 0;
    w.ulOldBlock = ulBlock;
    w.ulOldLength = ulLength;
    if (ulBlock == a.ulOldBlock) return 0;
    // A stored reference the file does not hold is no value to release.
    w.bReplaceOnly = true;
    if (MemoCheckOldValue(MemoFileOf(*x.pt), w) != 0) {
        w.ulOldBlock = 0;
        w.ulOldLength = 0;
        w.bReplaceOnly = false;
    }
    return 0;
}

// The length of the value at a block as a piece request must respect it.
INTERNAL_ERROR ValueExtent(std::uint32_t ulConnection, const Target &x, std::uint32_t ulBlock,
                           std::uint64_t *pullLength, bool *pbBinary)
{
    *pullLength = 0;
    *pbBinary = false;
    OPEN_TABLE &t = *x.pt;
    MEMO_FILE m = MemoFileOf(t);
    switch (t.ucMemoType) {
    case TBL_MEMO_DBT: {
        std::uint32_t ulLen = 0;
        const std::uint32_t ulRecord = x.pw ? x.pw->ulRecordNum : 0;
        if (const INTERNAL_ERROR e = DbtMemoLength(t, ulBlock, ulRecord, x.ulWorkArea, &ulLen, pbBinary)) return e;
        *pullLength = ulLen;
        return 0;
    }
    case TBL_MEMO_FPT: {
        std::uint32_t ulLen = 0, ulType = 0;
        if (const INTERNAL_ERROR e = FptReadBlockHeader(m, ulBlock, &ulLen, &ulType)) return e;
        *pullLength = std::uint64_t(ulLen) + FPT_BLOCK_HEADER_SIZE;   // counted from the start of the block
        return 0;
    }
    case TBL_MEMO_JXV: {
        // The length lives in the record: the work area's current (or just
        // appended) record must refer to the block.
        if (ulBlock < MemoFirstDataBlock(m)) return TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
        for (std::uint32_t ulRecord : {x.pw ? x.pw->ulRecordNum : 0u, x.pw ? x.pw->ulPendingAppend : 0u}) {
            if (ulRecord == 0 || ulRecord > t.ulRecordCount) continue;
            for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
                const COLUMN_ENTRY &c = t.pstColumns[i];
                const bool bVar = MemoColumnAt(t, c.usOffset, true) == &c;
                if (!bVar && MemoColumnAt(t, c.usOffset, false) != &c) continue;
                std::uint32_t b = 0, n = 0;
                if (StoredReference(x, ulRecord, c, bVar, &b, &n) && b == ulBlock) {
                    *pullLength = n;
                    return 0;
                }
            }
        }
        return TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
    }
    default: return TblLogged(ERR_BAD_MEMO_TYPE, ulConnection, t.acTableName);
    }
}

// The reply buffer for a read: never larger than the file or one reply.
INTERNAL_ERROR ReadBuffer(std::uint32_t ulConnection, const OPEN_TABLE &t, std::uint32_t ulWanted,
                          std::uint32_t *pulBound)
{
    std::uint64_t ullSize = 0;
    {
        plat::CsGuard g(const_cast<OPEN_TABLE &>(t).csMemoIo);
        if (!plat::GetFileSize(const_cast<OPEN_TABLE &>(t).hMemoFile, &ullSize))
            return TblLogged(ERR_FILE_READ, ulConnection, t.pszMemoFileName);
    }
    *pulBound = std::uint32_t(std::min<std::uint64_t>({ulWanted, ullSize, MemoMaxRead()}));
    return MemGrowUserBuffer(ulConnection, std::max<std::uint32_t>(*pulBound, 1), false);
}

// ---- the writes ------------------------------------------------------------------------

} // namespace

void RddGetMemoLength(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const bool b102 = h[RQH_CODE] == 102;
    const std::uint16_t usKind = b102 ? 9 : 8;
    Target x;
    INTERNAL_ERROR e = Resolve(ulConnection, plat::GetU16(h + RQH_HANDLE), x);
    if (!e && x.pt->ucMemoType == TBL_MEMO_JXV) e = TblLogged(ERR_BAD_MEMO_TYPE, ulConnection, x.pt->acTableName);
    std::uint32_t ulLength = 0;
    std::uint8_t ucText = 1;
    // Uncommitted values of open transactions are looked up here once the
    // transaction layer keeps them.
    if (!e) e = MemoRead(x.ulTable, plat::GetU32(h + MRQ_OFS_BLOCK), plat::GetU32(h + MRQ_OFS_RECORD), x.ulWorkArea,
                         &ulLength, &ucText);
    plat::PutU32(pstHeader->aucBytes + 4, e ? 0 : ulLength);
    if (b102) pstHeader->aucBytes[8] = e ? 0 : ucText;
    Answer(ulConnection, pstHeader, e, usKind, 0);
}

void RddReadMemo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint32_t ulBlock = plat::GetU32(h + MRQ_OFS_BLOCK);
    const std::uint32_t ulWanted = plat::GetU32(h + MRQ_OFS_LENGTH);
    Target x;
    INTERNAL_ERROR e = 0;
    if (ulWanted == 0) e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, nullptr);
    if (!e) e = Resolve(ulConnection, plat::GetU16(h + RQH_HANDLE), x, false);
    plat::File *pf = nullptr;
    if (!e) e = MemoGetFileHandle(x.ulTable, &pf);
    std::uint32_t ulBound = 0, ulRead = 0;
    std::uint8_t ucText = 1;
    if (!e) e = ReadBuffer(ulConnection, *x.pt, ulWanted, &ulBound);
    if (!e) {
        ulRead = ulBound;
        const MEMO_FILE m = MemoFileOf(*x.pt);
        std::uint8_t *pucData = TblUser(ulConnection)->pucDataBuffer;
        e = MemoReadBlock(m, ulBlock, 0, AccessOf(x.pt->ucMemoType), &ulRead, &ucText, pucData);
        // The client asked for the length it was told before: a DBT text
        // written in place since then ends at its terminator, and what lies
        // behind it is no part of the value.
        if (!e && x.pt->ucMemoType == TBL_MEMO_DBT && !MemoValuesEnciphered(*x.pt) &&
            !MemoIsBinaryHeader(pucData, ulRead))
            if (const void *p = std::memchr(pucData, MEMO_TERMINATOR, ulRead))
                ulRead = std::uint32_t(static_cast<const std::uint8_t *>(p) - pucData);
    }
    pstHeader->aucBytes[4] = e ? 0 : ucText;
    Answer(ulConnection, pstHeader, e, 5, ulRead);
}

namespace {

// Gives back blocks no record refers to. When the memo header that records
// it cannot be written they stay allocated and are held for the work area
// (memo_pending.h), whose next settle retries the release; the failure is
// logged where it occurs and answered.
INTERNAL_ERROR ReleaseOrHold(const Target &x, std::uint32_t ulRecord, MEMO_FILE &m,
                             const MEMO_RELEASE &r)
{
    const INTERNAL_ERROR e = MemoReleaseBlocks(m, r);
    if (e) MemoHoldPending(x.ulTable, x.ulWorkArea, ulRecord, r);
    return e;
}

// The write shared by 27/47 and 54/77/96/61 once the request is checked.
INTERNAL_ERROR WriteValue(std::uint32_t ulConnection, std::uint16_t usHandle, const Target &x, const WriteArgs &a,
                          const std::uint8_t *pucData, std::uint32_t *pulBlock)
{
    OPEN_TABLE &t = *x.pt;
    const bool bVarchar = a.ucCode == 61;
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    const COLUMN_ENTRY *pc = MemoColumnAt(t, a.ulFieldOffset, bVarchar);
    if (!pc || (bVarchar && pc->usLength != a.ulFieldWidth))
        return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, t.acTableName);
    if (const INTERNAL_ERROR e = CheckRecord(ulConnection, x, a.ulRecord)) return e;
    plat::File *pf = nullptr;
    if (const INTERNAL_ERROR e = MemoGetFileHandle(x.ulTable, &pf)) return e;
    if (const INTERNAL_ERROR e = CheckAskedOldBlock(x, a, bVarchar)) return e;
    const bool bTransaction = InTransaction(ulConnection);
    if (bTransaction) x.pw->ucWritten = 1;
    // Content orders on the field follow what the record will refer to
    // (index/fts_index.h), outside transactions and without triggers (with
    // them the record keeps its old value for now): a whole value gives its
    // text before it is written; a value whose pieces follow takes the old
    // words out now and its own once the pieces are in; a varchar value
    // moves the keys once its reference is stored.
    const bool bFts = !bTransaction && t.ulTriggerFlags == 0;
    FTS_FIELD_CHANGE stFts;
    if (bFts && bVarchar) {
        if (const INTERNAL_ERROR e = FtsFieldBefore(ulConnection, x.ulWorkArea, a.ulRecord, a.ulFieldOffset, true, &stFts))
            return e;
    } else if (bFts) {
        const std::uint32_t ulText = a.ulNow == a.ulTotal ? a.ulNow : 0;
        if (const INTERNAL_ERROR e = FtsUpdateMemo(ulConnection, x.ulWorkArea, a.ulRecord, a.ulFieldOffset, pucData, ulText))
            return e;
    }
    MemoLock lock;
    if (const INTERNAL_ERROR e = lock.Take(x.ulTable, ulConnection, usHandle)) return e;
    MEMO_WRITE w;
    // Again under the memo lock: the file's end is final here.
    if (const INTERNAL_ERROR e = ResolveOldValue(x, a, *pc, bVarchar, w)) return e;
    // A dictionary row is read as one whole with its memos (its property
    // list goes on in one): the value takes new space and the row's own
    // write carries the new reference, which releases the old blocks, so a
    // crash in between leaves the row wholly as it was.
    const bool bWithRow = x.pw && x.pw->ucServerOnly && !bVarchar;
    if (bWithRow && w.ulOldBlock) w.bReplaceOnly = true;
    w.ulTotal = a.ulTotal;
    w.pucData = pucData;
    w.ulDataLength = a.ulNow;
    w.ulFptType = FptBlockTypeOfKind(a.ucKind);
    w.bVarchar = bVarchar;
    w.ulRecord = a.ulRecord;
    w.ulWorkArea = x.ulWorkArea;
    MEMO_RELEASE stRelease, stTaken;
    w.pstDeferredRelease = &stRelease;
    w.pstTaken = &stTaken;
    // A varchar value carries its reference in the request: inside a
    // transaction both go through its log.
    if (bTransaction && bVarchar && !t.ucNoTransaction)
        return TpsLogVarcharWrite(ulConnection, usHandle, x.ulTable, w, a.ulFieldOffset, pulBlock);
    // After a failure the blocks of whichever value the record does not
    // refer to go back; a reference that cannot be read, or that names
    // neither value, keeps both (space lost is safer than space used twice).
    auto settle = [&] {
        if (bTransaction || stTaken.ulBlocks == 0) return;
        std::uint32_t ulNow = 0, ulLength = 0;
        if (!StoredReference(x, a.ulRecord, *pc, bVarchar, &ulNow, &ulLength)) return;
        MEMO_FILE m = MemoFileOf(t);
        const MEMO_RELEASE *pUnused = ulNow == w.ulOldBlock ? &stTaken : ulNow == stTaken.ulBlock ? &stRelease : nullptr;
        if (pUnused) ReleaseOrHold(x, a.ulRecord, m, *pUnused);
    };
    bool bNewSpace = false;
    if (const INTERNAL_ERROR e = MemoWriteData(ulConnection, x.ulTable, w, pulBlock, &bNewSpace)) {
        settle();
        return e;
    }
    if (bFts && a.ulNow != a.ulTotal) {
        const std::uint64_t ullStart = (t.ucMemoType == TBL_MEMO_FPT ? FPT_BLOCK_HEADER_SIZE : 0) + a.ulNow;
        FtsPiecesBegun(ulConnection, x.ulWorkArea, a.ulRecord, a.ulFieldOffset, *pulBlock, ullStart);
    }
    // With triggers the record keeps its old reference until the trigger
    // has run; a JXB record always learns the new length (its blocks are
    // released by it), a varchar reference carries its length too.
    const bool bStore = !bTransaction && t.ulTriggerFlags == 0 && !bWithRow && (bNewSpace || bJxb || bVarchar);
    // Without the new reference in the record the old value stays in use
    // (triggers, transactions): its blocks are not released. With triggers
    // the new blocks wait, held for the work area, for the update that
    // gives the record its reference.
    if (!bStore) {
        if (!bTransaction && t.ulTriggerFlags != 0 && !bWithRow) MemoHoldPending(x.ulTable, x.ulWorkArea, a.ulRecord, stTaken);
        return 0;
    }
    JEX_CRASH_POINT("memo.request.before_reference");
    if (const INTERNAL_ERROR e = MemoStoreReference(ulConnection, x.ulTable, usHandle, a.ulRecord, *pulBlock,
                                                    a.ulFieldOffset, bVarchar, (bJxb || bVarchar) ? a.ulTotal : 0)) {
        settle();
        return e;
    }
    MEMO_FILE m = MemoFileOf(t);
    if (const INTERNAL_ERROR e = ReleaseOrHold(x, a.ulRecord, m, stRelease)) return e;
    // The value is written: a failure of the orders is the request's answer.
    lock.Release();
    return bFts && bVarchar ? FtsFieldAfter(ulConnection, x.ulWorkArea, stFts) : 0;
}

} // namespace

void RddWriteMemo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    WriteArgs a{};
    a.ucCode = h[RQH_CODE];
    a.ulOldBlock = plat::GetU32(h + MRQ_OFS_BLOCK);
    a.ulTotal = plat::GetU32(h + MRQ_OFS_LENGTH);
    a.ulRecord = a.ucCode == 47 ? plat::GetU32(h + MRQ_OFS_WRITE_RECORD) : 0;
    a.ucKind = h[MRQ_OFS_WRITE_KIND];
    a.ulFieldOffset = plat::GetU16(h + MRQ_OFS_WRITE_FIELD);
    a.ulNow = a.ulTotal;
    std::uint32_t ulBlock = 0;
    Target x;
    INTERNAL_ERROR e = 0;
    USER_ENTRY *u = TblUser(ulConnection);
    if (a.ulTotal == 0 || a.ulTotal > MEMO_MAX_VALUE_LENGTH) e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, nullptr);
    if (!e) e = Resolve(ulConnection, usHandle, x);
    if (!e && a.ucCode == 27) {
        a.ulRecord = x.pw->ulRecordNum;
        if (a.ulRecord == 0) e = TblLogged(ERR_BAD_RECORD, ulConnection, x.pt->acTableName);
    }
    // The value, and behind it for a JXB table the old length, must be in the request.
    if (!e && std::uint64_t(a.ulTotal) + (x.pt->ucTableType == TBL_TYPE_JXB ? 4 : 0) > u->ulDataLength)
        e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
    if (!e) {
        ParkedTransaction parked(ulConnection, *x.pt);
        if (x.pw->usReadOnly || x.pt->ucReadOnly) e = TblLogged(ERR_READ_ONLY, ulConnection, x.pt->acTableName);
        if (!e) e = WriteValue(ulConnection, usHandle, x, a, u->pucDataBuffer, &ulBlock);
    }
    plat::PutU32(pstHeader->aucBytes + 4, e ? 0 : ulBlock);
    Answer(ulConnection, pstHeader, e, 8, 0);
}

void RddInitBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    USER_ENTRY *u = TblUser(ulConnection);
    const std::uint32_t ulData = u ? u->ulDataLength : 0;
    WriteArgs a{};
    a.ucCode = h[RQH_CODE];
    a.ulOldBlock = plat::GetU32(h + MRQ_OFS_BLOCK);
    if (a.ucCode == 61) {
        a.ulTotal = plat::GetU16(h + MRQ_OFS_VAR_LENGTH);
        a.ulRecord = plat::GetU32(h + MRQ_OFS_VAR_RECORD);
        a.ulFieldOffset = plat::GetU16(h + MRQ_OFS_VAR_FIELD);
        a.ulFieldWidth = plat::GetU16(h + MRQ_OFS_VAR_WIDTH);
        a.ucKind = 1;
    } else {
        a.ulTotal = a.ucCode == 96 ? ulData : plat::GetU32(h + MRQ_OFS_LENGTH);
        a.ulRecord = plat::GetU32(h + MRQ_OFS_WRITE_RECORD);
        a.ulFieldOffset = plat::GetU16(h + MRQ_OFS_BLOB_FIELD);
        a.ucKind = h[MRQ_OFS_BLOB_KIND];
    }
    std::uint32_t ulBlock = 0;
    Target x;
    INTERNAL_ERROR e = 0;
    if (a.ulTotal > MEMO_MAX_VALUE_LENGTH || (a.ucCode == 61 && a.ulTotal > MEMO_VARCHAR_MAX))
        e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, nullptr);
    if (!e) e = Resolve(ulConnection, usHandle, x);
    std::uint8_t *pucData = u ? u->pucDataBuffer : nullptr;
    if (!e) {
        ParkedTransaction parked(ulConnection, *x.pt);
        const bool bJxb = x.pt->ucTableType == TBL_TYPE_JXB;
        if (x.pw->usReadOnly || x.pt->ucReadOnly) e = TblLogged(ERR_READ_ONLY, ulConnection, x.pt->acTableName);
        // What the request carries: 77 and 61 the whole value (JXB: then the
        // old length), 96 the whole value, 54 only the value's start (DBF:
        // its 16-byte binary header; JXB: the old length).
        if (!e) {
            std::uint64_t ullNeed = 0;
            if (a.ucCode == 54) {
                const bool bHeaderKind = !bJxb && (a.ucKind == 0 || a.ucKind == 1);
                a.ulNow = bHeaderKind ? MEMO_BLOB_HEADER_SIZE : 0;
                ullNeed = bJxb ? 4 : a.ulNow;
                // A DBT value without a header keeps no length: its pieces
                // could never be checked or read back.
                if (!bJxb && !bHeaderKind && x.pt->ucMemoType == TBL_MEMO_DBT)
                    e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
            } else {
                a.ulNow = a.ulTotal;
                ullNeed = std::uint64_t(a.ulTotal) + ((bJxb && a.ucCode != 96) ? 4 : 0);
            }
            if (!e && ullNeed > ulData) e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
            if (!e && a.ucCode == 54 && a.ulNow > a.ulTotal)
                e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
        }
        if (!e && !bJxb && a.ucCode != 61) {
            if (a.ucKind == 0 || a.ucKind == 1) {
                if (a.ulNow < MEMO_BLOB_HEADER_SIZE || !MemoIsBinaryHeader(pucData, a.ulNow) ||
                    std::uint64_t(MemoBinaryDataLength(pucData)) + MEMO_BLOB_HEADER_SIZE > a.ulTotal)
                    e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
            } else if (a.ucKind != 2 && a.ucKind != 3) {
                e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, x.pt->acTableName);
            }
        }
        if (!e) e = WriteValue(ulConnection, usHandle, x, a, pucData, &ulBlock);
    }
    plat::PutU32(pstHeader->aucBytes + 4, e ? 0 : ulBlock);
    Answer(ulConnection, pstHeader, e, 8, 0);
}

void RddWriteBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint32_t ulBlock = plat::GetU32(h + MRQ_OFS_BLOCK);
    const std::uint32_t ulOffset = plat::GetU32(h + MRQ_OFS_PIECE_OFFSET);
    const std::uint32_t ulLength = plat::GetU32(h + MRQ_OFS_PIECE_LENGTH);
    USER_ENTRY *u = TblUser(ulConnection);
    Target x;
    INTERNAL_ERROR e = Resolve(ulConnection, usHandle, x);
    if (!e) {
        ParkedTransaction parked(ulConnection, *x.pt);
        OPEN_TABLE &t = *x.pt;
        plat::File *pf = nullptr;
        // Inside a transaction only a value it wrote itself (new blocks no
        // committed record refers to) takes pieces at once.
        std::uint32_t ulOwnedLength = 0;
        const bool bOwned = InTransaction(ulConnection) && TpsOwnsMemoBlock(ulConnection, x.ulTable, ulBlock, &ulOwnedLength);
        if (InTransaction(ulConnection) && !bOwned) e = TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
        // The bytes must be in this request, not left over in the buffer.
        if (!e && ulLength > u->ulDataLength) e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
        if (!e && (x.pw->usReadOnly || t.ucReadOnly)) e = TblLogged(ERR_READ_ONLY, ulConnection, t.acTableName);
        if (!e) e = MemoGetFileHandle(x.ulTable, &pf);
        MemoLock lock;
        if (!e) e = lock.Take(x.ulTable, ulConnection, usHandle);
        std::uint64_t ullExtent = 0;
        bool bBinary = false;
        // A JXV value keeps its length in the record, which takes the new
        // reference only through the transaction's log: the length it was
        // written with holds.
        if (!e && bOwned && t.ucMemoType == TBL_MEMO_JXV) ullExtent = ulOwnedLength;
        else if (!e) e = ValueExtent(ulConnection, x, ulBlock, &ullExtent, &bBinary);
        if (e && (e == ERR_BAD_FILE_OFFSET || (e & 0xFFFF) == 7019)) e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
        const std::uint64_t ullEnd = std::uint64_t(ulOffset) + ulLength;
        MEMO_FILE m = MemoFileOf(t);
        // The piece lies inside the value, and never over what describes
        // it: the FPT block header, the DBT binary header.
        if (!e && ullEnd > ullExtent) e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
        if (!e && t.ucMemoType == TBL_MEMO_FPT && ulOffset < FPT_BLOCK_HEADER_SIZE && ulLength)
            e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
        if (!e && t.ucMemoType == TBL_MEMO_DBT && ulOffset < MEMO_BLOB_HEADER_SIZE && ulLength) {
            // A text value must not become one with a binary header either.
            std::uint8_t head[MEMO_BLOB_HEADER_SIZE] = {};
            std::uint32_t n = MEMO_BLOB_HEADER_SIZE;
            std::uint8_t ucText = 1;
            if (bBinary) e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
            if (!e) e = MemoReadBlock(m, ulBlock, 0, MEMO_ACCESS_DBT_RAW, &n, &ucText, head);
            if (!e) {
                const std::uint32_t ulCopy = std::min<std::uint32_t>(ulLength, MEMO_BLOB_HEADER_SIZE - ulOffset);
                std::memcpy(head + ulOffset, u->pucDataBuffer, ulCopy);
                if (MemoIsBinaryHeader(head, MEMO_BLOB_HEADER_SIZE))
                    e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, t.acTableName);
            }
        }
        if (!e && ulLength) {
            const std::uint64_t ullPos = std::uint64_t(ulBlock) * m.ulBlockSize + ulOffset;
            plat::CsGuard g(t.csMemoIo);
            if (!plat::WriteFileAtExact(t.hMemoFile, u->pucDataBuffer, ulLength, ullPos))
                e = TblLogged(ERR_FILE_WRITE, ulConnection, m.pszName);
        }
        // The last piece of a value begun outside a transaction brings its
        // words into the content orders (index locks, not under the memo lock).
        lock.Release();
        if (!e && !bOwned) e = FtsPieceWritten(ulConnection, x.ulWorkArea, ulBlock, ulOffset, ulLength, ullExtent);
    }
    Answer(ulConnection, pstHeader, e, 4, 0);
}

void RddReadBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const bool bRaw = h[RQH_CODE] == 60;
    const std::uint32_t ulBlock = plat::GetU32(h + MRQ_OFS_BLOCK);
    const std::uint32_t ulOffset = plat::GetU32(h + MRQ_OFS_PIECE_OFFSET);
    const std::uint32_t ulLength = plat::GetU32(h + MRQ_OFS_PIECE_LENGTH);
    Target x;
    std::uint32_t ulRead = 0;
    INTERNAL_ERROR e = Resolve(ulConnection, plat::GetU16(h + RQH_HANDLE), x);
    std::uint8_t ucAccess = 0;
    if (!e) {
        switch (x.pt->ucMemoType) {
        case TBL_MEMO_DBT: ucAccess = bRaw ? MEMO_ACCESS_DBT_RAW : MEMO_ACCESS_DBT; break;
        case TBL_MEMO_FPT: ucAccess = bRaw ? MEMO_ACCESS_FPT_RAW : MEMO_ACCESS_FPT; break;
        case TBL_MEMO_JXV: ucAccess = MEMO_ACCESS_JXV; break;
        default: e = TblLogged(ERR_BAD_MEMO_TYPE, ulConnection, x.pt->acTableName);
        }
    }
    plat::File *pf = nullptr;
    if (!e) e = MemoGetFileHandle(x.ulTable, &pf);
    if (!e && bRaw && ulOffset != 0) e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, x.pt->acTableName);
    std::uint32_t ulBound = 0;
    if (!e) e = ReadBuffer(ulConnection, *x.pt, ulLength, &ulBound);
    // The value's extent and the piece under one hold of the memo lock: a
    // value written in place between them would answer bytes behind its end.
    std::optional<plat::CsGuard> oRead;
    if (!e && !bRaw && x.pt->ucMemoType != TBL_MEMO_JXV) {
        oRead.emplace(x.pt->csMemoIo);
        std::uint64_t ullExtent = 0;
        bool bBinary = false;
        e = ValueExtent(ulConnection, x, ulBlock, &ullExtent, &bBinary);
        if (!e && std::uint64_t(ulOffset) + ulLength > ullExtent)
            e = TblLogged(ERR_BAD_BLOB_REQUEST, ulConnection, x.pt->acTableName);
    }
    if (!e) {
        ulRead = ulBound;
        std::uint8_t ucText = 1;
        const MEMO_FILE m = MemoFileOf(*x.pt);
        e = MemoReadBlock(m, ulBlock, ulOffset, ucAccess, &ulRead, &ucText, TblUser(ulConnection)->pucDataBuffer);
    }
    Answer(ulConnection, pstHeader, e, 4, ulRead);
}
