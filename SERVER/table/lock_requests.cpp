// The lock requests: lock (28), unlock (29) and the lock owner (40).
#include "table/locks.h"

#include <vector>

#include "client/error_codes.h"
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
        return TblLogged(ERR_BAD_WORK_AREA, ulConnection, nullptr);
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
        return TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, "lock record list");
    v.resize(std::size_t(lCount));
    for (std::int32_t i = 0; i < lCount; ++i)
        v[std::size_t(i)] = plat::GetU32(u.pucDataBuffer + std::size_t(i) * 4);
    return 0;
}

// Where a lock or an unlock request keeps its fields, and the length of its
// reply header.
struct LOCK_REQUEST_LAYOUT {
    std::size_t ulKind, ulCount, ulRecord;
    std::uint16_t usReplyHeader;
};
constexpr LOCK_REQUEST_LAYOUT kLockLayout{kLockKind, kLockCount, kLockRecord, 13};
constexpr LOCK_REQUEST_LAYOUT kUnlockLayout{kUnlockKind, kUnlockCount, kUnlockRecord, 4};

// The fields of a lock or an unlock request, read before the reply header
// overwrites them, and the work area and table its handle names.
struct LOCK_REQUEST {
    std::uint16_t usHandle = 0;
    std::uint8_t ucKind = 0;
    std::int32_t lCount = 0;
    std::uint32_t ulRecord = 0;
    std::uint32_t ulRequestData = 0;   // bytes of request data (the record list)
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
};

// What both requests start with: the fields, the reply's lengths, the
// handle, and a kind that is a record or a file lock.
INTERNAL_ERROR StartLockRequest(std::uint32_t ulConnection, USER_ENTRY &u, const std::uint8_t *h,
                                const LOCK_REQUEST_LAYOUT &l, LOCK_REQUEST &r)
{
    r.usHandle = plat::GetU16(h + RQH_HANDLE);
    r.ucKind = h[l.ulKind];
    r.lCount = static_cast<std::int32_t>(plat::GetU32(h + l.ulCount));
    r.ulRecord = plat::GetU32(h + l.ulRecord);
    r.ulRequestData = u.ulDataLength;
    u.usReplyHeaderLength = l.usReplyHeader;
    u.ulDataLength = 0;
    INTERNAL_ERROR e = ResolveHandle(ulConnection, u, r.usHandle, &r.ulWorkArea, &r.ulTable);
    if (!e && r.ucKind != LOCK_MODE_RECORD && r.ucKind != LOCK_MODE_FILE)
        e = TblLogged(ERR_BAD_LOCK_TYPE, ulConnection, gpstFileTable[r.ulTable].acTableName);
    return e;
}

// A table open for exclusive use has no locks: the request is answered at
// once, with 9068 unless the work area was opened to ignore lock requests.
INTERNAL_ERROR ExclusiveTableAnswer(std::uint32_t ulConnection, const LOCK_REQUEST &r)
{
    if (gpstWorkAreaTable[r.ulWorkArea].ucLocksIgnored)
        return 0;
    return TblLogged(ERR_LOCK_ON_EXCLUSIVE, ulConnection, gpstFileTable[r.ulTable].acTableName);
}

} // namespace

void RddLock(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *pu = TblUser(ulConnection);
    if (!pu)
        return;
    USER_ENTRY &u = *pu;
    std::uint8_t *h = pstHeader->aucBytes;
    LOCK_REQUEST r;
    INTERNAL_ERROR e = StartLockRequest(ulConnection, u, h, kLockLayout, r);
    if (!e && r.lCount < 1)
        e = TblLogged(ERR_BAD_COMMAND_VALUE, ulConnection, gpstFileTable[r.ulTable].acTableName);
    if (e) {
        plat::PutU32(h + RPH_STATUS, e);
        return;
    }
    if (!gpstFileTable[r.ulTable].usShared) {
        plat::PutU32(h + RPH_STATUS, ExclusiveTableAnswer(ulConnection, r));
        return;
    }
    std::vector<std::uint32_t> v;
    if (r.ucKind == LOCK_MODE_RECORD)
        e = ReadRecordList(ulConnection, u, r.ulRequestData, r.lCount, r.ulRecord, v);
    bool bAllGranted = true;
    if (!e) {
        if (r.ucKind == LOCK_MODE_RECORD) {
            e = LockAcquireTable(ulConnection, r.usHandle, r.ulTable, r.ucKind, std::int32_t(v.size()), v.data());
            for (std::uint32_t x : v)
                if (x == 0)
                    bAllGranted = false;
            if (!e && r.lCount > 1) {
                for (std::size_t i = 0; i < v.size(); ++i)
                    plat::PutU32(u.pucDataBuffer + i * 4, v[i]);
                u.ulDataLength = std::uint32_t(v.size() * 4);
            }
        } else {
            e = LockAcquireTable(ulConnection, r.usHandle, r.ulTable, r.ucKind, 1, nullptr, &bAllGranted);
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
    LOCK_REQUEST r;
    INTERNAL_ERROR e = StartLockRequest(ulConnection, u, h, kUnlockLayout, r);
    if (!e && gpstFileTable[r.ulTable].ucNoTransaction == 0 && u.ucInTransaction)
        e = TblLogged(ERR_IN_TRANSACTION, ulConnection, gpstFileTable[r.ulTable].acTableName);
    if (!e) {
        if (!gpstFileTable[r.ulTable].usShared) {
            e = ExclusiveTableAnswer(ulConnection, r);
        } else if (r.ucKind == LOCK_MODE_FILE) {
            e = LockReleaseLocks(ulConnection, r.usHandle, r.ulTable, r.ucKind, 1, nullptr);
        } else if (r.lCount > 0) {
            std::vector<std::uint32_t> v;
            e = ReadRecordList(ulConnection, u, r.ulRequestData, r.lCount, r.ulRecord, v);
            if (!e)
                e = LockReleaseLocks(ulConnection, r.usHandle, r.ulTable, r.ucKind, std::int32_t(v.size()), v.data());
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

