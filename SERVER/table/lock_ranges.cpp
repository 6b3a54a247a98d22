// Byte ranges each locking mode locks on a shared file, at the offsets the
// other xBase programs use for the same lock.
#include "table/locks.h"

#include "index/index_tables.h"

namespace {

// In the Clipper and own schemes the base byte itself is the append lock, record r sits at base +
// r and the file lock starts at base + 1, so a file lock leaves the append byte free. The
// ascending FoxPro file range starts on its base and so includes the append byte.
constexpr std::uint32_t kClipperBase = 1000000000u;
constexpr std::uint32_t kClipperFileLength = 1000000000u;
constexpr std::uint32_t kFoxBase = 0x40000000u;
constexpr std::uint32_t kFoxFileLength = 0x3FFFFFFFu;
constexpr std::uint32_t kFoxTop = 0x7FFFFFFEu;
constexpr std::uint32_t kOwnBase = 0xA6900000u;
constexpr std::uint32_t kOwnFileLength = 0x20000000u;

// The sum is taken in 64 bits so the limit test itself can't wrap; a range may end exactly on byte
// 0xFFFFFFFF. On refusal *p is left untouched.
bool Set(LOCK_RANGE *p, std::uint64_t ullOffset, std::uint64_t ullLength)
{
    // A range that leaves the 32-bit offsets cannot be locked as the other
    // programs lock it; refuse it rather than wrap onto someone else's byte.
    if (ullLength == 0 || ullOffset + ullLength > 0x100000000ull)
        return false;
    p->ulOffset = std::uint32_t(ullOffset);
    p->ulLength = std::uint32_t(ullLength);
    return true;
}

bool FoxDescending(const LOCK_TABLE_SHAPE &s) { return (s.ucTableFlags & LOCK_FOX_DESCENDING_FLAG) != 0; }

} // namespace

// Modes not listed give 0.
std::uint8_t LockManagementCode(std::uint8_t ucLockingMode)
{
    switch (ucLockingMode) {
    case LOCKING_SERVER_ONLY: return 1;
    case LOCKING_CLIPPER: return 3;
    case LOCKING_FOXPRO: return 2;
    case LOCKING_OWN: return 4;
    case LOCKING_CLIPPER_SHARED_READ: return 5;
    default: return 0;
    }
}

// UnlockTableEntry computes the range again at release, so the same mode, shape and record must
// give the same byte for as long as the lock is held. Server-only mode falls to the default:
// false, no byte to lock.
bool LockRecordRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, std::uint32_t r, LOCK_RANGE *p)
{
    if (r == 0)
        return false;
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, std::uint64_t(kClipperBase) + r, 1);
    case LOCKING_FOXPRO:
        // Descending records count down from the top byte, record 1 at 0x7FFFFFFD; the bound on r
        // keeps the subtraction from wrapping.
        if (FoxDescending(s))
            return r < kFoxTop && Set(p, kFoxTop - r, 1);
        // The byte is the record's own file position plus the base: header 400, record length 50,
        // record 3 gives base + 500.
        return Set(p, std::uint64_t(kFoxBase) + s.ulHeaderLength + std::uint64_t(r - 1) * s.ulRecordLength, 1);
    case LOCKING_OWN:
        return Set(p, std::uint64_t(kOwnBase) + r, 1);
    default:
        return false;
    }
}

bool LockFileRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase + 1, kClipperFileLength);
    case LOCKING_FOXPRO:
        if (FoxDescending(s)) {
            // The t bytes just below the top are those of records 1 to t. Record length 99 gives
            // 2147483646 / 100 = 21474836.
            const std::uint32_t t = kFoxTop / (s.ulRecordLength + 1);
            return Set(p, kFoxTop - t, t);
        }
        return Set(p, kFoxBase, kFoxFileLength);
    case LOCKING_OWN:
        return Set(p, kOwnBase + 1, kOwnFileLength);
    default:
        return false;
    }
}

bool LockAppendRange(std::uint8_t ucLockingMode, const LOCK_TABLE_SHAPE &s, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        return Set(p, FoxDescending(s) ? kFoxTop : kFoxBase, 1);
    case LOCKING_OWN:
        return Set(p, kOwnBase, 1);
    default:
        return false;
    }
}

// No table shape is passed, so FoxPro uses the base byte even where the table's records descend.
bool LockMemoRange(std::uint8_t ucLockingMode, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
    case LOCKING_CLIPPER_SHARED_READ:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        return Set(p, kFoxBase, 1);
    case LOCKING_OWN:
        return Set(p, kOwnBase, 1);
    default:
        return false;
    }
}

bool LockIndexRange(std::uint8_t ucLockingMode, std::uint8_t ucIndexType, std::int16_t sOrder, bool bWrite,
                    std::uint32_t ulReaderByte, LOCK_RANGE *p)
{
    switch (ucLockingMode) {
    case LOCKING_CLIPPER:
        return Set(p, kClipperBase, 1);
    case LOCKING_FOXPRO:
        if (ucIndexType == INDEX_TYPE_IDX)
            return Set(p, bWrite ? kFoxBase : kFoxBase + 1, 1);
        return Set(p, kFoxTop, 1);
    case LOCKING_OWN:
        // Order 0 locks base + 1; the signed 64-bit sum lets -1 step back to the base.
        if (ucIndexType == INDEX_TYPE_JXK)   // order -1 (the file as a whole) takes the base byte
            return sOrder >= -1 && Set(p, std::uint64_t(std::int64_t(kOwnBase) + 1 + sOrder), 1);
        return Set(p, kOwnBase, 1);
    case LOCKING_CLIPPER_SHARED_READ:
        // A writer's single range spans many bytes, while readers with different ulReaderByte
        // values lock different bytes and don't collide.
        if (bWrite)
            return Set(p, LOCK_GATE_OFFSET, 1 + LOCK_READERS_LENGTH);
        return ulReaderByte < LOCK_READER_BYTES && Set(p, std::uint64_t(LOCK_READERS_OFFSET) + ulReaderByte, 1);
    default:
        return false;
    }
}
