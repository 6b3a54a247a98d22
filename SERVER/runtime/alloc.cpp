// Guarded allocator and bounded copies.
#include "runtime/alloc.h"
#include "client/error_codes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <malloc.h>

#include "platform/byteorder.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/server_tables.h"

namespace {

// Block layout: u32 total size at 0, unused bytes, leading guard at 15,
// data from 16, trailing guard right after the data.
constexpr std::size_t kSizeOffset = 0;
constexpr std::size_t kGuardOffset = MEM_HEADER_SIZE - 1;
// The stored size is a u32; larger blocks would truncate it and lose the
// trailing guard.
constexpr std::size_t kMaxRequest = std::numeric_limits<std::uint32_t>::max() - MEM_FRAME_SIZE;

std::atomic<bool> gbFailAllocations{false};

std::uint8_t *BlockOf(void *p) { return static_cast<std::uint8_t *>(p) - MEM_HEADER_SIZE; }

void *Frame(std::uint8_t *pBlock, std::size_t n)
{
    plat::PutU32(pBlock + kSizeOffset, std::uint32_t(n + MEM_FRAME_SIZE));
    pBlock[kGuardOffset] = MEM_GUARD_LIVE;
    pBlock[MEM_HEADER_SIZE + n] = MEM_GUARD_LIVE;
    return pBlock + MEM_HEADER_SIZE;
}

bool LeadingGuardOk(const std::uint8_t *pBlock) { return pBlock[kGuardOffset] == MEM_GUARD_LIVE; }

// The trailing guard is found through the stored size; a size that is itself
// damaged (smaller than the frame or larger than the heap block) counts as a
// broken trailing guard, so that the check never reads outside the block.
bool TrailingGuardOk(const std::uint8_t *pBlock)
{
    std::uint32_t ulTotal = plat::GetU32(pBlock + kSizeOffset);
    if (ulTotal < MEM_FRAME_SIZE || ulTotal > malloc_usable_size(const_cast<std::uint8_t *>(pBlock)))
        return false;
    return pBlock[ulTotal - 1] == MEM_GUARD_LIVE;
}

void *HeapAlloc(std::size_t ulTotal)
{
    if (gbFailAllocations.load(std::memory_order_relaxed))
        return nullptr;
    return std::malloc(ulTotal);
}

void *HeapRealloc(void *pBlock, std::size_t ulTotal)
{
    if (gbFailAllocations.load(std::memory_order_relaxed))
        return nullptr;
    return std::realloc(pBlock, ulTotal);
}

bool InRange(const void *p, const void *pBase, std::size_t ulSize)
{
    auto u = reinterpret_cast<std::uintptr_t>(p);
    auto b = reinterpret_cast<std::uintptr_t>(pBase);
    return u >= b && u - b <= ulSize;
}

// The end of a write of n bytes at p must lie within [base, base + size];
// worked out on offsets so that no pointer past the buffer is formed.
bool WriteFits(const void *p, std::size_t n, const void *pBase, std::size_t ulSize)
{
    std::size_t ulOffset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(pBase);
    return n <= ulSize - ulOffset;
}

// Allocation and resize without logging, for callers that log once
// themselves.
void *RawAlloc(std::size_t n)
{
    void *pBlock = n > 0 && n <= kMaxRequest ? HeapAlloc(n + MEM_FRAME_SIZE) : nullptr;
    return pBlock ? Frame(static_cast<std::uint8_t *>(pBlock), n) : nullptr;
}

void *RawRealloc(void *p, std::size_t n)
{
    void *pNew = n > 0 && n <= kMaxRequest ? HeapRealloc(BlockOf(p), n + MEM_FRAME_SIZE) : nullptr;
    return pNew ? Frame(static_cast<std::uint8_t *>(pNew), n) : nullptr;
}

// A resize goes on after a broken guard; each broken one is logged.
void ReportBrokenGuards(const std::uint8_t *pBlock, const char *pszRoutine)
{
    if (!LeadingGuardOk(pBlock))
        LOG_ERROR(ERR_BUFFER_OVERWRITTEN, 0, pszRoutine);
    if (!TrailingGuardOk(pBlock))
        LOG_ERROR(ERR_BUFFER_OVERWRITTEN, 0, pszRoutine);
}

INTERNAL_ERROR RangeError(const char *pszRoutine)
{
    INTERNAL_ERROR e = ERR_BAD_DATA_POINTER;
    LOG_ERROR(e, 0, pszRoutine);
    return e;
}

INTERNAL_ERROR NegativeLength(const char *pszRoutine)
{
    INTERNAL_ERROR e = ERR_BAD_SOURCE_SIZE;
    LOG_ERROR(e, 0, pszRoutine);
    return e;
}

} // namespace

void MemSetFailAllocations(bool bFail) { gbFailAllocations.store(bFail, std::memory_order_relaxed); }

void *MemAlloc(std::size_t n, const char *pszFile, std::int32_t lLine)
{
    if (n == 0)
        return nullptr;
    void *p = RawAlloc(n);
    if (!p) {
        // The caller's position is the useful one for an exhausted heap.
        LogInternalError(ERR_NO_MEMORY, pszFile ? pszFile : __FILE__, pszFile ? lLine : __LINE__, 0,
                         "MemAlloc");
        return nullptr;
    }
    return p;
}

void MemFree(void *p)
{
    if (!p)
        return;
    std::uint8_t *pBlock = BlockOf(p);
    if (!LeadingGuardOk(pBlock) || !TrailingGuardOk(pBlock)) {
        // Handing a damaged block back could corrupt the heap; keep it.
        LOG_ERROR(ERR_BUFFER_OVERWRITTEN, 0, "MemFree");
        return;
    }
    pBlock[kGuardOffset] = MEM_GUARD_FREED;
    std::free(pBlock);
}

void *MemRealloc(void *p, std::size_t n, const char *pszFile, std::int32_t lLine)
{
    if (!p)
        return MemAlloc(n, pszFile, lLine);
    std::uint8_t *pBlock = BlockOf(p);
    ReportBrokenGuards(pBlock, "MemRealloc");
    if (n == 0) {
        pBlock[kGuardOffset] = MEM_GUARD_RESIZED_TO_ZERO;
        std::free(pBlock);
        return nullptr;
    }
    void *pNew = RawRealloc(p, n);
    if (!pNew) {
        LogInternalError(ERR_NO_MEMORY, pszFile ? pszFile : __FILE__, pszFile ? lLine : __LINE__, 0,
                         "MemRealloc");
        return nullptr;
    }
    return pNew;
}

INTERNAL_ERROR MemGrowUserBuffer(std::uint32_t ulConnection, std::uint32_t ulSize, bool bKeep)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) {
        LOG_ERROR(ERR_NO_THREAD_CONTEXT, ulConnection, "MemGrowUserBuffer");
        return ERR_NO_THREAD_CONTEXT;
    }
    USER_ENTRY &u = gpstUserTable[ulConnection];
    if (u.ulDataBufferSize >= ulSize)
        return 0;

    std::uint8_t *pucOld = u.pucDataBuffer;
    bool bOwn = false;
    if (pucOld && pucOld != u.pucDefaultBuffer) {
        THREAD_ENTRY *pstThread = nullptr;
        if (INTERNAL_ERROR e = ReqGetThreadContext(&pstThread))
            return e; // logged there
        bOwn = pucOld != pstThread->pucBridgeBuffer1 && pucOld != pstThread->pucBridgeBuffer2;
    }

    std::uint8_t *pucNew = nullptr;
    if (!bOwn) {
        pucNew = static_cast<std::uint8_t *>(RawAlloc(ulSize));
        if (pucNew && bKeep && pucOld)
            std::memcpy(pucNew, pucOld, u.ulDataBufferSize);
    } else if (bKeep) {
        ReportBrokenGuards(BlockOf(pucOld), "MemGrowUserBuffer");
        pucNew = static_cast<std::uint8_t *>(RawRealloc(pucOld, ulSize));
        if (pucNew)
            pucOld = nullptr; // moved into the new block
    } else {
        MemFree(pucOld);
        pucOld = nullptr;
        pucNew = static_cast<std::uint8_t *>(RawAlloc(ulSize));
    }

    if (!pucNew) {
        if (bOwn && pucOld)
            MemFree(pucOld);
        // A buffer that was not the connection's own (the default buffer or
        // one lent by the in-process bridge) is still whole and stays in
        // place: inside a nested request the default buffer may hold the
        // outer request's data.
        if (bOwn || !pucOld) {
            u.pucDataBuffer = u.pucDefaultBuffer;
            u.ulDataBufferSize = gstConfigParams.ulUserBufferSize;
        }
        LOG_ERROR(ERR_NO_MEMORY, ulConnection, "MemGrowUserBuffer");
        return ERR_NO_MEMORY;
    }
    u.pucDataBuffer = pucNew;
    u.ulDataBufferSize = ulSize;
    return 0;
}

INTERNAL_ERROR MemCheckRange(const void *p, const void *pBase, std::size_t ulSize)
{
    if (!p || !pBase || !InRange(p, pBase, ulSize))
        return RangeError("MemCheckRange");
    return 0;
}

// Each copy checks everything before it writes a byte, and logs its failure
// once, naming itself.

INTERNAL_ERROR MemSafeStrcat(char *pszDest, const char *pszSrc, const void *pBase, std::size_t ulSize)
{
    if (!pszDest || !pBase || !InRange(pszDest, pBase, ulSize))
        return RangeError("MemSafeStrcat");
    // The destination string must end inside the buffer: look for its NUL
    // only within the buffer.
    std::size_t ulRoom = ulSize - std::size_t(reinterpret_cast<std::uintptr_t>(pszDest) -
                                              reinterpret_cast<std::uintptr_t>(pBase));
    std::size_t ulDestLen = strnlen(pszDest, ulRoom);
    if (ulDestLen == ulRoom)
        return RangeError("MemSafeStrcat");
    std::size_t ulSrcLen = pszSrc ? std::strlen(pszSrc) : 0;
    char *pszEnd = pszDest + ulDestLen;
    if (!WriteFits(pszEnd, ulSrcLen + 1, pBase, ulSize))
        return RangeError("MemSafeStrcat");
    std::memmove(pszEnd, pszSrc ? pszSrc : "", ulSrcLen);
    pszEnd[ulSrcLen] = '\0';
    return 0;
}

INTERNAL_ERROR MemSafeStrcpy(char *pszDest, const char *pszSrc, const void *pBase, std::size_t ulSize)
{
    if (!pszDest || !pBase || !InRange(pszDest, pBase, ulSize))
        return RangeError("MemSafeStrcpy");
    std::size_t ulSrcLen = pszSrc ? std::strlen(pszSrc) : 0;
    if (!WriteFits(pszDest, ulSrcLen + 1, pBase, ulSize))
        return RangeError("MemSafeStrcpy");
    std::memmove(pszDest, pszSrc ? pszSrc : "", ulSrcLen);
    pszDest[ulSrcLen] = '\0';
    return 0;
}

INTERNAL_ERROR MemSafeStrncpy(char *pszDest, const char *pszSrc, std::int64_t n, const void *pBase,
                              std::size_t ulSize)
{
    if (!pszDest || !pBase || !InRange(pszDest, pBase, ulSize))
        return RangeError("MemSafeStrncpy");
    if (n < 0)
        return NegativeLength("MemSafeStrncpy");
    std::size_t ulN = std::size_t(n);
    if (!WriteFits(pszDest, ulN + 1, pBase, ulSize))
        return RangeError("MemSafeStrncpy");
    std::size_t ulCopy = pszSrc ? strnlen(pszSrc, ulN) : 0;
    std::memmove(pszDest, pszSrc ? pszSrc : "", ulCopy);
    std::memset(pszDest + ulCopy, 0, ulN - ulCopy + 1);
    return 0;
}

INTERNAL_ERROR MemSafeMemcpy(void *pDest, const void *pSrc, std::int64_t n, const void *pBase,
                             std::size_t ulSize)
{
    if (!pDest || !pBase || !InRange(pDest, pBase, ulSize))
        return RangeError("MemSafeMemcpy");
    if (n < 0)
        return NegativeLength("MemSafeMemcpy");
    if (!WriteFits(pDest, std::size_t(n), pBase, ulSize))
        return RangeError("MemSafeMemcpy");
    if (n == 0)
        return 0;
    if (!pSrc) {
        LOG_ERROR(ERR_COPY_SOURCE_UNREADABLE, 0, "MemSafeMemcpy");
        return ERR_COPY_SOURCE_UNREADABLE;
    }
    // Callers sometimes copy within one buffer; memmove is safe either way.
    std::memmove(pDest, pSrc, std::size_t(n));
    return 0;
}

INTERNAL_ERROR MemSafeMemmove(void *pDest, const void *pSrc, std::int64_t n, const void *pBase,
                              std::size_t ulSize)
{
    if (!pDest || !pBase || !InRange(pDest, pBase, ulSize))
        return RangeError("MemSafeMemmove");
    if (n < 0)
        return NegativeLength("MemSafeMemmove");
    if (!WriteFits(pDest, std::size_t(n), pBase, ulSize))
        return RangeError("MemSafeMemmove");
    if (n == 0)
        return 0;
    if (!pSrc) {
        LOG_ERROR(ERR_COPY_SOURCE_UNREADABLE, 0, "MemSafeMemmove");
        return ERR_COPY_SOURCE_UNREADABLE;
    }
    std::memmove(pDest, pSrc, std::size_t(n));
    return 0;
}

INTERNAL_ERROR MemSafeMemset(void *pDest, int iByte, std::int64_t n, const void *pBase, std::size_t ulSize)
{
    if (!pDest || !pBase || !InRange(pDest, pBase, ulSize))
        return RangeError("MemSafeMemset");
    if (n < 0)
        return NegativeLength("MemSafeMemset");
    if (!WriteFits(pDest, std::size_t(n), pBase, ulSize))
        return RangeError("MemSafeMemset");
    std::memset(pDest, iByte, std::size_t(n));
    return 0;
}
