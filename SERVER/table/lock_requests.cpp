// The lock requests: lock (28), unlock (29) and the lock owner (40).
#include "table/locks.h"

#include <vector>

#include "platform/byteorder.h"
#include "table/lock_queue.h"
#include "table/table_util.h"
#include "table/work_area.h"

using namespace lockq;

namespace {

constexpr std::size_t kLockKind = 4;     // request 28
constexpr std::size_t kLockCount = 5;
constexpr std::size_t kLockRecord = 9;
constexpr std::size_t kUnlockKind = 3;   // request 29
constexpr std::size_t kUnlockCount = 4;
constexpr std::size_t kUnlockRecord = 8;
constexpr std::size_t kOwnerRecord = 3;  // request 40
constexpr std::size_t kOwnerNumber = 4;

// The handle check every lock request starts with, then the work area and
// its table.
INTERNAL_ERROR ResolveHandle(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint16_t usHandle,
                             std::uint32_t *pulWorkArea, std::uint32_t *pulTable)
{
    if (usHandle == 0 || usHandle >= u.usHandleCapacity || !u.pulHandleArray)
        return TblLogged(ErrInternal(9012), ulConnection, nullptr);
    if (INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, pulWorkArea))
        return e;
    return TblGetTable(ulConnection, usHandle, pulTable);
}

// The record numbers of a request: the one in the header, or count u32
// values in the request data.
INTERNAL_ERROR ReadRecordList(std::uint32_t ulConnection, const USER_ENTRY &u, std::uint32_t ulDataLength,
                              std::int32_t lCount, std::uint32_t ulHeaderRecord, std::vector<std::uint32_t> &v)
{
    v.clear();
    if (lCount <= 1) {
        v.push_back(ulHeaderRecord);
        return 0;
    }
    const std::uint64_t ullBytes = std::uint64_t(lCount) * 4;
    if (!u.pucDataBuffer || ullBytes > ulDataLength || ullBytes > u.ulDataBufferSize)
        return TblLogged(ErrInternal(9063), ulConnection, "lock record list");
    v.resize(std::size_t(lCount));
    for (std::int32_t i = 0; i < lCount; ++i)
        v[std::size_t(i)] = plat::GetU32(u.pucDataBuffer + std::size_t(i) * 4);
    return 0;
}

} // namespace

void RddLock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint8_t ucKind = h[kLockKind];
    const std::int32_t lCount = static_cast<std::int32_t>(plat::GetU32(h + kLockCount));
    const std::uint32_t ulRecord = plat::GetU32(h + kLockRecord);
    const std::uint32_t ulRequestData = u.ulDataLength;
    u.usReplyHeaderLength = 13;
    u.ulDataLength = 0;

    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    if (!e && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE)
        e = TblLogged(ErrInternal(9069), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e && lCount < 1)
        e = TblLogged(ErrInternal(9063), ulConnection, gpstFileTable[ulTable].acTableName);
    if (e) {
        plat::PutU32(h + RPH_STATUS, e);
        return;
    }
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.usShared) {
        e = gpstWorkAreaTable[ulWorkArea].ucLocksIgnored ? 0 : TblLogged(ErrInternal(9068), ulConnection, t.acTableName);
        plat::PutU32(h + RPH_STATUS, e);
        return;
    }
    std::vector<std::uint32_t> v;
    if (ucKind == LOCK_MODE_RECORD)
        e = ReadRecordList(ulConnection, u, ulRequestData, lCount, ulRecord, v);
    bool bAllGranted = true;
    if (!e) {
        if (ucKind == LOCK_MODE_RECORD) {
            e = LockAcquireTable(ulConnection, usHandle, ulTable, ucKind, std::int32_t(v.size()), v.data());
            for (std::uint32_t x : v)
                if (x == 0)
                    bAllGranted = false;
            if (!e && lCount > 1) {
                for (std::size_t i = 0; i < v.size(); ++i)
                    plat::PutU32(u.pucDataBuffer + i * 4, v[i]);
                u.ulDataLength = std::uint32_t(v.size() * 4);
            }
        } else {
            e = LockAcquireTable(ulConnection, usHandle, ulTable, ucKind, 1, nullptr, &bAllGranted);
        }
    }
    // A refusal is an answer: status 0 and the record number zeroed.
    if (!e && !bAllGranted)
        plat::PutU32(h + kLockRecord, 0);
    plat::PutU32(h + RPH_STATUS, e);
}

void RddUnlock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint8_t ucKind = h[kUnlockKind];
    const std::int32_t lCount = static_cast<std::int32_t>(plat::GetU32(h + kUnlockCount));
    const std::uint32_t ulRecord = plat::GetU32(h + kUnlockRecord);
    const std::uint32_t ulRequestData = u.ulDataLength;
    u.usReplyHeaderLength = 4;
    u.ulDataLength = 0;

    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    if (!e && ucKind != LOCK_MODE_RECORD && ucKind != LOCK_MODE_FILE)
        e = TblLogged(ErrInternal(9069), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e && gpstFileTable[ulTable].ucNoTransaction == 0 && u.ucInTransaction)
        e = TblLogged(ErrInternal(9066), ulConnection, gpstFileTable[ulTable].acTableName);
    if (!e) {
        OPEN_TABLE &t = gpstFileTable[ulTable];
        if (!t.usShared) {
            e = gpstWorkAreaTable[ulWorkArea].ucLocksIgnored ? 0
                                                              : TblLogged(ErrInternal(9068), ulConnection, t.acTableName);
        } else if (ucKind == LOCK_MODE_FILE) {
            e = LockReleaseLocks(ulConnection, usHandle, ulTable, ucKind, 1, nullptr);
        } else if (lCount > 0) {
            std::vector<std::uint32_t> v;
            e = ReadRecordList(ulConnection, u, ulRequestData, lCount, ulRecord, v);
            if (!e)
                e = LockReleaseLocks(ulConnection, usHandle, ulTable, ucKind, std::int32_t(v.size()), v.data());
        }
    }
    plat::PutU32(h + RPH_STATUS, e);
}

void RddGetLockOwner(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usHandle = plat::GetU16(h + RQH_HANDLE);
    const std::uint32_t ulRecord = plat::GetU32(h + kOwnerRecord);
    u.usReplyHeaderLength = 6;
    u.ulDataLength = 0;
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, usHandle, &ulWorkArea, &ulTable);
    std::uint16_t usOwner = 0xFFFF;
    if (!e && gpstLockTable) {
        OPEN_TABLE &t = gpstFileTable[ulTable];
        plat::CsGuard g(gcsLockTable);
        for (std::uint32_t c = t.ulLockQueueHead; c != 0; c = Entry(c).ulNext) {
            const LOCK_ENTRY &x = Entry(c);
            if (x.ulTarget == ulRecord || x.ucMode == LOCK_MODE_FILE) {
                const USER_ENTRY *holder = TblUser(x.ulHolder);
                usOwner = holder ? holder->usLockReportNumber : USER_LOCK_REPORT_RELEASED;
                break;
            }
        }
    }
    plat::PutU32(h + RPH_STATUS, e);
    plat::PutU16(h + kOwnerNumber, usOwner);
}

