/*
 * Answers client requests that append a record, move a work area to a record or compute a record's
 * checksum. A handler copies its fields out of the request header, because the reply is written
 * over the same bytes, then resolves the handle to a work area and an open table, does the work
 * through the record layer and ends in one call of Answer. Record and append data travel in the
 * connection's data buffer, which is grown before it is filled, while the checksum and the lock
 * flag travel in the header itself. Locks, the work-area position and the transaction state are
 * shared with other requests, so failure paths put them in a defined state before answering.
 */
#include "table/record_requests.h"

#include <cstring>
#include <new>
#include <vector>

#include "client/error_codes.h"
#include "expr/wyx_slots.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/locks.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// Request 76/31/19/70/103 fields (offsets into the request header).
constexpr std::size_t kOfsHandle = 1;
constexpr std::size_t kOfsLockOption = 3;
// Same offset as the lock option: the request code decides which of the two the four bytes hold.
constexpr std::size_t kOfsRecord = 3;

void Answer(USER_ENTRY &u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR ulStatus, std::uint16_t usHeaderLength,
            std::uint32_t ulDataLength)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, ulStatus);
    u.usReplyHeaderLength = usHeaderLength;
    // A failed request sends no data, whatever length the caller passed.
    u.ulDataLength = ulStatus ? 0 : ulDataLength;
}

// The work area and table of a request's handle.
INTERNAL_ERROR Resolve(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea,
                       std::uint32_t *pulTable)
{
    // The handle is checked before it is used for the two lookups; the outputs count only when 0
    // is returned.
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, pulWorkArea)) return e;
    return TblGetTable(ulConnection, usHandle, pulTable);
}

// The connection's data buffer made at least ulSize bytes long.
INTERNAL_ERROR DataRoom(std::uint32_t ulConnection, std::uint32_t ulSize)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    // Growing may replace the buffer, so callers take u.pucDataBuffer after this call, not before.
    if (u.pucDataBuffer && u.ulDataBufferSize >= ulSize) return 0;
    return MemGrowUserBuffer(ulConnection, ulSize, false);
}

// A transaction-free table is appended to outside the connection's open
// transaction: the state is set aside for the call and put back afterwards.
class TransactionSetAside {
public:
    // active_ is settled here once, so the destructor restores exactly when something was saved,
    // even if the flag changes in between.
    TransactionSetAside(USER_ENTRY &u, bool bActive) : u_(u), active_(bActive && u.ucInTransaction)
    {
        if (!active_) return;
        savedFlag_ = u_.ucInTransaction;
        savedLog_ = u_.stTpsLog.lLogFile;
        u_.ucInTransaction = 0;
        u_.stTpsLog.lLogFile = -1;
    }
    // Runs on every way out of the scope, so a failed append cannot leave the connection without
    // its transaction.
    ~TransactionSetAside()
    {
        if (!active_) return;
        u_.ucInTransaction = savedFlag_;
        u_.stTpsLog.lLogFile = savedLog_;
    }
    // A copy would restore the saved state a second time, possibly over newer values.
    TransactionSetAside(const TransactionSetAside &) = delete;
    TransactionSetAside &operator=(const TransactionSetAside &) = delete;

private:
    USER_ENTRY &u_;
    bool active_;
    std::uint8_t savedFlag_ = 0;
    std::int32_t savedLog_ = -1;
};

} // namespace

// The append lock is kept through TblAppendRecord and given back here, after the transaction state
// is restored.
void RddAppend(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    const std::uint8_t ucCode = pstHeader->aucBytes[0];
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + kOfsHandle);
    const std::uint32_t ulLockOption = plat::GetU32(pstHeader->aucBytes + kOfsLockOption);
    std::uint32_t ulWa = 0;
    std::uint32_t ulTable = 0;
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWa, &ulTable)) return Answer(u, pstHeader, e, 4, 0);
    WORK_AREA &w = gpstWorkAreaTable[ulWa];
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (w.usReadOnly || t.ucReadOnly) {
        LOG_ERROR(ERR_READ_ONLY, ulConnection, t.acTableName);
        return Answer(u, pstHeader, ERR_READ_ONLY, 4, 0);
    }
    const std::uint32_t ulReply = ucCode == 31 ? APPEND_OLD_REPLY_SIZE : APPEND_REPLY_SIZE;
    // Room for the reply is made before the append, so running out of memory here leaves the table
    // without a new record.
    if (const INTERNAL_ERROR e = DataRoom(ulConnection, ulReply)) return Answer(u, pstHeader, e, 4, 0);

    TBL_APPEND_RESULT r;
    INTERNAL_ERROR e = 0;
    {
        TransactionSetAside aside(u, t.ucNoTransaction != 0);
        // The pending-append test below runs inside this scope: for a transaction-free table
        // ucInTransaction reads 0 there, so its record is noted even while the connection has a
        // transaction open.
        e = TblAppendRecord(ulConnection, ulTable, ulWa, ulLockOption, usHandle, true, &r);
        // Only an unwritten JXB record goes back to the free chain on close; a DBF has none.
        if (!e && !u.ucInTransaction && t.ucTableType == TBL_TYPE_JXB && !t.pstRecordCache) w.ulPendingAppend = r.ulRecord;
    }
    // The append lock goes back before the reply.
    if (r.bAppendLockTaken) {
        // Released after a failed append too; the append's own error takes precedence over an
        // unlock error.
        if (const INTERNAL_ERROR e2 = TblUnlockForAppend(ulConnection, ulTable, usHandle); e2 && !e) e = e2;
    }
    if (e) return Answer(u, pstHeader, e, 4, 0);
    WyxUpdateAfterAppend(ulConnection, ulTable, ulWa, r.ulRecord);

    if (ucCode == 31) {
        std::uint32_t done = 0;
        bool bOk = false;
        {
            plat::CsGuard g(t.csTableIo);
            // Read after the append, under the table's I/O lock; fewer than 32 bytes counts as a
            // failed read.
            bOk = plat::ReadFileAt(t.hTableFile, u.pucDataBuffer, APPEND_OLD_REPLY_SIZE, 0, &done) &&
                  done == APPEND_OLD_REPLY_SIZE;
        }
        if (!bOk) {
            LOG_ERROR(ERR_FILE_READ, ulConnection, t.acTableName);
            return Answer(u, pstHeader, ERR_FILE_READ, 4, 0);
        }
        return Answer(u, pstHeader, 0, 4, APPEND_OLD_REPLY_SIZE);
    }
    plat::PutU32(u.pucDataBuffer, r.ulAutoInc);
    plat::PutU32(u.pucDataBuffer + 4, r.ulRecord);
    plat::PutU32(u.pucDataBuffer + 8, t.ulRecordCount);
    plat::PutU32(u.pucDataBuffer + 12, t.ulFreeRecordCount);
    Answer(u, pstHeader, 0, 4, APPEND_REPLY_SIZE);
}

// Code 70 locks before it reads, so the image sent is the one the lock protects. The reply header
// is 5 bytes for code 70, with the lock flag in byte 4, and 4 bytes for code 19.
void RddGoTo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    const bool bLock = pstHeader->aucBytes[0] == 70;
    const std::uint16_t usHeader = bLock ? 5 : 4;
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + kOfsHandle);
    const std::uint32_t ulRecord = plat::GetU32(pstHeader->aucBytes + kOfsRecord);
    // Byte 4 lies inside the record number (bytes 3 to 6), so it is cleared only after that was
    // read.
    pstHeader->aucBytes[4] = 0;
    std::uint32_t ulWa = 0;
    std::uint32_t ulTable = 0;
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWa, &ulTable))
        return Answer(u, pstHeader, e, usHeader, 0);
    WORK_AREA &w = gpstWorkAreaTable[ulWa];
    OPEN_TABLE &t = gpstFileTable[ulTable];
    // A failure from here on leaves the work area on record 0, not on its previous record.
    auto fail = [&](INTERNAL_ERROR e) {
        SetRecordNum(w, 0);
        if (bLock) pstHeader->aucBytes[4] = 0;
        Answer(u, pstHeader, e, usHeader, 0);
    };

    // Within the table, after a refresh of the count.
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
        // With a known count of 10, a request for record 12 gets here and goes on if the refresh
        // raises the count to 12. Record 0 is refused either way.
        if (MoveRefreshRecordCount(ulTable, nullptr) != 0) return fail(ERR_BAD_RECORD);
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
            LOG_ERROR(ERR_BAD_RECORD_NUMBER, ulConnection, t.acTableName);
            return fail(ERR_BAD_RECORD_NUMBER);
        }
    }
    // Code 70 locks the record of a shared table; a lock held elsewhere is an answer.
    bool bLocked = false;
    bool bLockTaken = false;
    if (bLock) {
        if (t.usShared) {
            std::uint32_t aulRecord[1] = {ulRecord};
            if (const INTERNAL_ERROR e =
                    LockAcquireTable(ulConnection, usHandle, ulTable, LOCK_MODE_RECORD, 1, aulRecord))
                return fail(e);
            // The lock call reports a refused lock by zeroing the entry. The reply then has status
            // 0, flag 0 and no data, and the work area keeps its position.
            if (aulRecord[0] == 0) {
                pstHeader->aucBytes[4] = 0;
                return Answer(u, pstHeader, 0, usHeader, 0);
            }
            bLockTaken = true;
        }
        // A table that is not shared reports the record as locked although no lock was taken;
        // bLockTaken alone decides what is released.
        bLocked = true;
    }
    auto releaseLock = [&]() {
        if (!bLockTaken) return;
        std::uint32_t aulRecord[1] = {ulRecord};
        // A release failure is logged, not returned, so the caller's own result stands.
        if (const INTERNAL_ERROR e = LockReleaseLocks(ulConnection, usHandle, ulTable, LOCK_MODE_RECORD, 1, aulRecord))
            LOG_ERROR(e, ulConnection, t.acTableName);
        bLockTaken = false;
    };
    // The record as this connection may see it.
    if (const INTERNAL_ERROR e = DataRoom(ulConnection, t.ulRecordLength)) {
        releaseLock();
        return fail(e);
    }
    if (const INTERNAL_ERROR e = DbfReadRecord(ulTable, ulRecord, u.pucDataBuffer, nullptr, ulConnection, usHandle, ' ')) {
        releaseLock();
        return fail(e);
    }
    // A deleted JXB record is not kept locked.
    if (bLock && t.ucTableType == TBL_TYPE_JXB && TblIsRecordDeleted(u.pucDataBuffer[0], t.ucTableType)) {
        releaseLock();
        // The record is still sent, with flag 0; the data tells this answer from a refused lock.
        bLocked = false;
    }
    // Position: the order's descent from an earlier move is no longer this record's.
    SetRecordNum(w, ulRecord);
    if (bLock) pstHeader->aucBytes[4] = bLocked ? 1 : 0;
    Answer(u, pstHeader, 0, usHeader, t.ulRecordLength);
}

// Works on a private copy of the record and leaves the work area's position alone. Error replies
// carry 0 in the checksum field.
void RddGetRecordCRC(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + kOfsHandle);
    const std::uint32_t ulRecord = plat::GetU32(pstHeader->aucBytes + kOfsRecord);
    plat::PutU32(pstHeader->aucBytes + 4, 0);
    std::uint32_t ulWa = 0;
    std::uint32_t ulTable = 0;
    if (const INTERNAL_ERROR e = Resolve(ulConnection, usHandle, &ulWa, &ulTable)) return Answer(u, pstHeader, e, 8, 0);
    WORK_AREA &w = gpstWorkAreaTable[ulWa];
    OPEN_TABLE &t = gpstFileTable[ulTable];
    std::vector<std::uint8_t> rec;
    try {
        // At least one byte, so that rec[0] exists.
        rec.resize(t.ulRecordLength ? t.ulRecordLength : 1);
    } catch (const std::bad_alloc &) {
        LOG_ERROR(ERR_NO_MEMORY, ulConnection, t.acTableName);
        return Answer(u, pstHeader, ERR_NO_MEMORY, 8, 0);
    }
    if (const INTERNAL_ERROR e = DbfReadRecord(ulTable, ulRecord, rec.data(), nullptr, ulConnection, usHandle, ' '))
        return Answer(u, pstHeader, e, 8, 0);
    // The status byte, and for JXB the prefix, stay out of the checksum. With a record length of
    // 50 and a prefix of 4, it covers 45 bytes from offset 5.
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    if (TblIsRecordEncrypted(rec[0], t.ucTableType)) {
        if (!w.ucEncryptOn || !w.pstCipher) {
            LOG_ERROR(ERR_PASSWORD_READ, ulConnection, t.acTableName);
            return Answer(u, pstHeader, ERR_PASSWORD_READ, 8, 0);
        }
        // Deciphered in place before the memo check, which needs readable block references; the
        // record number is an input of the cipher.
        if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, w.pstCipher,
                              t.ulRecordLength - ulStart);
    }
    std::uint32_t ulCrc = 0xFFFFFFFFu;
    if (ulStart < t.ulRecordLength) ulCrc = CryptCrc32Update(ulCrc, rec.data() + ulStart, t.ulRecordLength - ulStart);
    if (TblRecordHasMemoValues(t, rec.data())) {
        // The CRC covers the memo values too; without the memo layer it
        // cannot be computed, and a CRC of the body alone would be wrong.
        if (!gpfnMoveCollectMemoValues) {
            LOG_ERROR(ERR_INTERNAL, ulConnection, t.acTableName);
            return Answer(u, pstHeader, ERR_INTERNAL, 8, 0);
        }
        std::vector<std::uint8_t> memos;
        if (const INTERNAL_ERROR e = gpfnMoveCollectMemoValues(ulConnection, ulTable, ulWa, rec.data(), ulRecord, &memos))
            return Answer(u, pstHeader, e, 8, 0);
        // Continues the running value, so body and memo values count as one stream, in that order.
        if (!memos.empty()) ulCrc = CryptCrc32Update(ulCrc, memos.data(), memos.size());
    }
    // The final complement completes the CRC started from all ones; a record with neither body
    // bytes nor memo values gives 0.
    plat::PutU32(pstHeader->aucBytes + 4, ~ulCrc);
    Answer(u, pstHeader, 0, 8, 0);
}
