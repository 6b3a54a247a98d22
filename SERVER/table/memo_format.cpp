/*
 * Plans space in memo files and converts their headers and record references to and from bytes,
 * working on headers held in memory. A header is parsed into the next free block and a list of
 * free extents, changed by the allocate and free functions, then formatted back to bytes. Both FPT
 * and JXV keep that list in block order without overlaps, and lower the next free block when the
 * last blocks are released. JXV version 1 also chains free extents by size class, with the links
 * read and written through the JXV_CHAIN_IO that the caller passes.
 */
#include "table/memo_format.h"

#include <cstdio>
#include <cstring>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "table/memo_create.h"

namespace {

// An FPT extent stores its length in 16 bits, so no single extent can describe a longer free run.
constexpr std::uint32_t kFptMaxExtentLength = 65535;

// Both ranges are half-open, so neighbours that only touch do not overlap: 10 with 3 blocks and 13
// with 2 are apart. The 64-bit parameters keep the sums from wrapping near the top of the block
// range.
bool Overlaps(std::uint64_t a, std::uint64_t an, std::uint64_t b, std::uint64_t bn)
{
    return a < b + bn && b < a + an;
}

// Closes the gap so that the list stays in block order, and clears the slot that falls vacant.
// Expects i below usCount.
template <class EXT>
void RemoveAt(EXT *pst, std::uint16_t &usCount, std::uint32_t i)
{
    for (std::uint32_t k = i; k + 1 < usCount; ++k) pst[k] = pst[k + 1];
    --usCount;
    pst[usCount] = EXT{};
}

// Shifts from the top down so that no entry is overwritten before it is moved. It checks no
// capacity: callers make sure that the array has a free slot first.
template <class EXT>
void InsertAt(EXT *pst, std::uint16_t &usCount, std::uint32_t i, const EXT &e)
{
    for (std::uint32_t k = usCount; k > i; --k) pst[k] = pst[k - 1];
    pst[i] = e;
    ++usCount;
}

// Index of the first extent that starts after ulBlock.
template <class EXT>
std::uint32_t PositionOf(const EXT *pst, std::uint16_t usCount, std::uint32_t ulBlock)
{
    // An extent that starts exactly at ulBlock stops the search too. The free functions rule that
    // case out beforehand with their overlap test, so for them entry i - 1 lies wholly before the
    // block and entry i wholly after it.
    std::uint32_t i = 0;
    while (i < usCount && pst[i].ulFirst < ulBlock) ++i;
    return i;
}

} // namespace

// ---- values ---------------------------------------------------------------------

bool MemoIsBinaryHeader(const std::uint8_t *p, std::uint32_t n)
{
    // The size test comes first because the signature and the four marker bytes after it are read
    // without further checks.
    if (n < MEMO_BLOB_HEADER_SIZE) return false;
    const bool bSig = std::memcmp(p, "@R_BLOB@", 8) == 0 || std::memcmp(p, "@SIXPIC@", 8) == 0;
    return bSig && p[8] == 0x00 && p[9] == 0x1A && p[10] == 0x0B && p[11] == 0x0C;
}

// Valid only for bytes that MemoIsBinaryHeader accepted; the length follows the 12 bytes tested
// there.
std::uint32_t MemoBinaryDataLength(const std::uint8_t *p) { return plat::GetU32(p + 12); }

// FptTextFlagOfType undoes this mapping only in part. Kind 5 becomes 0x305 and comes back as 5,
// because the cast keeps the low byte, while kinds 2 and 3 both come back as 0.
std::uint32_t FptBlockTypeOfKind(std::uint8_t k)
{
    switch (k) {
    case 0: return 0x8000;
    case 1: return 1;
    case 2: return 2;
    case 3: return 0;
    default: return 0x300u | k;
    }
}

std::uint8_t FptTextFlagOfType(std::uint32_t t)
{
    if (t == 1) return 1;
    if (t == 2 || t == 8 || t == 32 || t == 128 || t == 0x8000) return 0;
    return std::uint8_t(t);
}

// ---- planning ---------------------------------------------------------------------

std::uint32_t MemoBlocksFor(std::uint64_t ullBytes, std::uint32_t ulBlockSize)
{
    if (ullBytes == 0 || ulBlockSize == 0) return 0;
    // Rounds up without adding to the byte count first, which could overflow: with 512-byte
    // blocks, 512 bytes take 1 block and 513 take 2. A count beyond 32 bits is held at the maximum
    // instead of wrapping to a small one.
    const std::uint64_t n = (ullBytes - 1) / ulBlockSize + 1;
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(n);
}

bool DbtNeedsNewSpace(bool bHasOld, std::uint32_t ulOldLength, bool bOldBinary, std::uint32_t ulTotal)
{
    if (!bHasOld) return true;
    // A value over 512 bytes moves as soon as its count of whole 512-byte units grows. From an old
    // length of 600, a total of 1023 stays in place (1 against 1), but 1024 moves (1 against 2).
    if (ulTotal > 512 && ulOldLength / 512 < ulTotal / 512) return true;
    // A text value owns its blocks up to and including its terminator; a
    // binary value has none, so one that ends on a block boundary owns no
    // byte beyond it and a longer value must not run on into the next one.
    const std::uint64_t ullOwned =
        std::uint64_t(bOldBinary ? MemoBlocksFor(ulOldLength, 512) : ulOldLength / 512 + 1) * 512;
    // Catches what the whole-unit test lets through. A binary value of 1024 bytes owns exactly
    // 1024, so a total of 1025 moves although both lengths count 2 units; a text value of 1024
    // owns 1536 and could be rewritten in place.
    return ulTotal > ullOwned;
}

// ---- FPT --------------------------------------------------------------------------

void FptParseHeader(const std::uint8_t *pucRaw, FPT_HEADER &h)
{
    std::memcpy(h.aucRaw, pucRaw, sizeof h.aucRaw);
    h.ulNextFree = plat::GetU32BE(pucRaw + FPT_OFS_NEXT_FREE);
    h.usCount = 0;
    std::memset(h.astExtent, 0, sizeof h.astExtent);
    // Without the expected signature the extent area cannot be read as a free list. The header
    // then starts with an empty list, and only its next free block is used.
    h.bTakenOver = std::memcmp(pucRaw + FPT_OFS_SIGNATURE, FPT_SIGNATURE, sizeof FPT_SIGNATURE) != 0;
    if (h.bTakenOver) return;
    std::uint16_t n = plat::GetU16(pucRaw + FPT_OFS_EXTENT_COUNT);
    if (n > FPT_MAX_EXTENTS) n = FPT_MAX_EXTENTS;
    // Only extents in block order below the next free block are kept: a
    // damaged list loses space, never hands out blocks twice.
    std::uint64_t ullEnd = 0;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint8_t *e = pucRaw + FPT_OFS_EXTENTS + FPT_EXTENT_SIZE * i;
        const FPT_EXTENT x{plat::GetU16(e), plat::GetU32(e + 2)};
        // Parsing stops at the first bad entry instead of skipping it, since the order of what
        // follows is no longer assured. After an extent of 3 blocks at 10, one that starts at 12
        // is refused because it would begin before block 13.
        if (x.usLength == 0 || x.ulFirst < ullEnd || std::uint64_t(x.ulFirst) + x.usLength > h.ulNextFree) break;
        h.astExtent[h.usCount++] = x;
        ullEnd = std::uint64_t(x.ulFirst) + x.usLength;
    }
}

// Writes into the raw bytes that FptParseHeader kept, so header bytes not set here survive the
// round trip. The old list is cleared before the new one is written, which leaves no stale entries
// behind a shorter list.
void FptFormatHeader(FPT_HEADER &h)
{
    std::uint8_t *r = h.aucRaw;
    plat::PutU32BE(r + FPT_OFS_NEXT_FREE, h.ulNextFree);
    std::memcpy(r + FPT_OFS_SIGNATURE, FPT_SIGNATURE, sizeof FPT_SIGNATURE);
    std::memset(r + 16, 0, 512 - 16);
    plat::PutU16(r + FPT_OFS_EXTENT_COUNT, h.usCount);
    for (std::uint16_t i = 0; i < h.usCount; ++i) {
        std::uint8_t *e = r + FPT_OFS_EXTENTS + FPT_EXTENT_SIZE * i;
        plat::PutU16(e, h.astExtent[i].usLength);
        plat::PutU32(e + 2, h.astExtent[i].ulFirst);
    }
    h.bTakenOver = false;
}

// First fit over the free list, then the end of the file. Only the header in memory changes, and a
// failure leaves it untouched with *pulBlock at 0. Requests above 65535 blocks can only be met at
// the end, as no extent is that long.
INTERNAL_ERROR FptAllocBlocks(FPT_HEADER &h, std::uint32_t n, std::uint32_t *pulBlock)
{
    *pulBlock = 0;
    for (std::uint32_t i = 0; i < h.usCount; ++i) {
        FPT_EXTENT &x = h.astExtent[i];
        if (x.usLength < n) continue;
        *pulBlock = x.ulFirst;
        if (x.usLength == n) {
            RemoveAt(h.astExtent, h.usCount, i);
        } else {
            // The front is handed out and the rest stays in the same slot, which keeps the list in
            // order: 2 blocks from an extent of 5 at 10 answer block 10 and leave 3 at 12.
            x.ulFirst += n;
            x.usLength = std::uint16_t(x.usLength - n);
        }
        return 0;
    }
    if (std::uint64_t(h.ulNextFree) + n > 0xFFFFFFFFull) return ERR_MEMO_BLOCKS_EXHAUSTED;
    *pulBlock = h.ulNextFree;
    h.ulNextFree += n;
    return 0;
}

void FptFreeBlocks(FPT_HEADER &h, std::uint32_t b, std::uint32_t n)
{
    if (n == 0 || b == 0) return;
    // Space at the end goes back by lowering the next free block and needs no list entry. This
    // comes before the length is capped, so a long run at the end is returned whole.
    if (std::uint64_t(b) + n == h.ulNextFree) {
        h.ulNextFree = b;
        return;
    }
    // A longer run is cut to its first 65535 blocks; the rest stays unused.
    if (n > kFptMaxExtentLength) n = kFptMaxExtentLength;
    if (std::uint64_t(b) + n > h.ulNextFree) return;
    // Blocks already listed as free are ignored, so releasing a value twice cannot put the same
    // blocks into two extents.
    for (std::uint32_t i = 0; i < h.usCount; ++i)
        if (Overlaps(b, n, h.astExtent[i].ulFirst, h.astExtent[i].usLength)) return;
    const std::uint32_t i = PositionOf(h.astExtent, h.usCount, b);
    if (i > 0) {
        FPT_EXTENT &p = h.astExtent[i - 1];
        // Joins the run to the extent before it, and then to the one after it if the gap is
        // closed. With 3 blocks at 10 and 2 at 15, freeing 2 at 13 gives one extent of 7 at 10. A
        // join that would exceed the 16-bit length is not made.
        if (std::uint64_t(p.ulFirst) + p.usLength == b && p.usLength + n <= kFptMaxExtentLength) {
            p.usLength = std::uint16_t(p.usLength + n);
            if (i < h.usCount && std::uint64_t(p.ulFirst) + p.usLength == h.astExtent[i].ulFirst &&
                p.usLength + h.astExtent[i].usLength <= kFptMaxExtentLength) {
                p.usLength = std::uint16_t(p.usLength + h.astExtent[i].usLength);
                RemoveAt(h.astExtent, h.usCount, i);
            }
            return;
        }
    }
    if (i < h.usCount) {
        FPT_EXTENT &x = h.astExtent[i];
        if (std::uint64_t(b) + n == x.ulFirst && x.usLength + n <= kFptMaxExtentLength) {
            x.ulFirst = b;
            x.usLength = std::uint16_t(x.usLength + n);
            return;
        }
    }
    if (i == h.usCount) {
        // After the last entry: kept only while the list has room.
        if (h.usCount < FPT_MAX_EXTENTS) h.astExtent[h.usCount++] = FPT_EXTENT{std::uint16_t(n), b};
        return;
    }
    // In a full list the entry with the highest block gives way to one that lies lower in the
    // file; its blocks are no longer offered for reuse.
    if (h.usCount == FPT_MAX_EXTENTS) RemoveAt(h.astExtent, h.usCount, FPT_MAX_EXTENTS - 1);
    InsertAt(h.astExtent, h.usCount, i, FPT_EXTENT{std::uint16_t(n), b});
}

// ---- JXV --------------------------------------------------------------------------

std::uint32_t JxvHeaderBlocks(std::uint32_t ulHeaderSize, std::uint32_t ulBlockSize)
{
    if (ulBlockSize == 0) return 1;
    // A version-1 header keeps the first 4096 bytes to itself.
    return (ulHeaderSize == JXV_LONG_HEADER ? 4095 : 1023) / ulBlockSize + 1;
}

void JxvParseHeader(const std::uint8_t *r, std::uint32_t ulSize, JXV_HEADER &h)
{
    std::memset(&h, 0, sizeof h);
    h.ulNextFree = plat::GetU32BE(r + JXV_OFS_NEXT_FREE);
    h.ulBlockSize = plat::GetU32BE(r + JXV_OFS_BLOCK_SIZE);
    h.usVersion = plat::GetU16(r + JXV_OFS_VERSION);
    std::memcpy(h.aucReserved, r + 12, 4);
    std::uint16_t n = plat::GetU16(r + JXV_OFS_EXTENT_COUNT);
    if (n > JXV_MAX_EXTENTS) n = JXV_MAX_EXTENTS;
    const std::uint32_t ulFirstData =
        JxvHeaderBlocks(h.usVersion == 1 ? JXV_LONG_HEADER : JXV_SHORT_HEADER, h.ulBlockSize);
    // Starting at the first data block refuses an extent that reaches into the header, which an
    // allocation would otherwise hand out and a value overwrite.
    std::uint64_t ullEnd = ulFirstData;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint8_t *e = r + JXV_OFS_EXTENTS + JXV_EXTENT_SIZE * i;
        const JXV_EXTENT x{plat::GetU32(e), plat::GetU32(e + 4)};
        if (x.ulLength == 0 || x.ulFirst < ullEnd || std::uint64_t(x.ulFirst) + x.ulLength > h.ulNextFree) break;
        h.astExtent[h.usCount++] = x;
        ullEnd = std::uint64_t(x.ulFirst) + x.ulLength;
    }
    // The class table is read only when the caller supplied the whole long header. Otherwise the
    // bounds and chain heads stay zero from the memset above.
    if (h.usVersion == 1 && ulSize >= JXV_LONG_HEADER) {
        for (std::uint32_t c = 0; c < JXV_CLASS_COUNT; ++c) {
            h.aulBound[c] = plat::GetU32(r + JXV_OFS_CLASSES + 8 * c);
            h.aulHead[c] = plat::GetU32(r + JXV_OFS_CLASSES + 8 * c + 4);
        }
    }
}

// The buffer must hold JxvHeaderSize(h) bytes, since all of them are cleared first. The class
// table is written for version 1 only.
void JxvFormatHeader(const JXV_HEADER &h, std::uint8_t *r)
{
    std::memset(r, 0, JxvHeaderSize(h));
    plat::PutU32BE(r + JXV_OFS_NEXT_FREE, h.ulNextFree);
    plat::PutU32BE(r + JXV_OFS_BLOCK_SIZE, h.ulBlockSize);
    plat::PutU16(r + JXV_OFS_EXTENT_COUNT, h.usCount);
    plat::PutU16(r + JXV_OFS_VERSION, h.usVersion);
    std::memcpy(r + 12, h.aucReserved, 4);
    for (std::uint16_t i = 0; i < h.usCount; ++i) {
        plat::PutU32(r + JXV_OFS_EXTENTS + JXV_EXTENT_SIZE * i, h.astExtent[i].ulLength);
        plat::PutU32(r + JXV_OFS_EXTENTS + JXV_EXTENT_SIZE * i + 4, h.astExtent[i].ulFirst);
    }
    if (h.usVersion == 1) {
        for (std::uint32_t c = 0; c < JXV_CLASS_COUNT; ++c) {
            plat::PutU32(r + JXV_OFS_CLASSES + 8 * c, h.aulBound[c]);
            plat::PutU32(r + JXV_OFS_CLASSES + 8 * c + 4, h.aulHead[c]);
        }
    }
}

void JxvNewHeader(std::uint32_t ulBlockSize, JXV_HEADER &h)
{
    std::memset(&h, 0, sizeof h);
    h.ulBlockSize = ulBlockSize ? ulBlockSize : 1;
    // The first block beyond the 4096 header bytes: 8 with 512-byte blocks. A block size of 0 was
    // replaced by 1 above, so the division is defined.
    h.ulNextFree = 4095 / h.ulBlockSize + 1;
    h.usVersion = 1;
    for (std::uint32_t c = 0; c < JXV_CLASS_COUNT; ++c) h.aulBound[c] = JxvSizeClassBound(c + 1);
}

std::uint32_t JxvClassOf(const JXV_HEADER &h, std::uint32_t n)
{
    // Binary search over classes 1..127: bound(c) <= n < bound(c + 1).
    if (n >= h.aulBound[JXV_CLASS_COUNT - 1]) return JXV_CLASS_COUNT;
    std::uint32_t lo = 1, hi = JXV_CLASS_COUNT - 1;
    while (lo < hi) {
        // Rounding up is what ends the search. With lo 4 and hi 5 it tries 5, whereas rounding
        // down would try 4 again and set lo to the same value forever.
        const std::uint32_t mid = (lo + hi + 1) / 2;
        if (h.aulBound[mid - 1] <= n) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

namespace {

// A link read from the file names an extent of this file's data area.
bool LinkSound(const JXV_HEADER &h, std::uint32_t ulBlock, std::uint32_t ulLength)
{
    const std::uint32_t ulFirst = JxvHeaderBlocks(JxvHeaderSize(h), h.ulBlockSize);
    return ulBlock >= ulFirst && ulLength > 0 && std::uint64_t(ulBlock) + ulLength <= h.ulNextFree;
}

// Takes an extent of at least n blocks off the size-class chains; 0 in
// *pulBlock when none. *pulLength gets the extent's whole length.
INTERNAL_ERROR JxvTakeRecycled(JXV_HEADER &h, std::uint32_t n, JXV_CHAIN_IO &io, std::uint32_t *pulBlock,
                               std::uint32_t *pulLength)
{
    *pulBlock = 0;
    *pulLength = 0;
    // Larger classes are tried first because one link read per chain is enough there: any extent
    // filed in them should be long enough. Only then is the chain of n's own class walked, where
    // lengths may lie on either side of n.
    const std::uint32_t c = JxvClassOf(h, n);
    if (c < JXV_CLASS_COUNT) {
        // Class c itself qualifies only when its bound equals n. If it covered 8 to 11 blocks and
        // n were 10, its first extent might hold just 8, so the search starts one class higher.
        const std::uint32_t ulStart = h.aulBound[c - 1] < n ? c + 1 : c;
        for (std::uint32_t k = ulStart; k <= JXV_CLASS_COUNT; ++k) {
            const std::uint32_t ulHead = h.aulHead[k - 1];
            if (ulHead == 0) continue;
            std::uint32_t ulLen = 0, ulNext = 0;
            if (const INTERNAL_ERROR e = io.ReadLink(ulHead, &ulLen, &ulNext)) return e;
            if (!LinkSound(h, ulHead, ulLen)) {
                h.aulHead[k - 1] = 0;   // a broken chain is cut: its space waits for a pack
                continue;
            }
            if (ulLen < n) continue;    // a class bound that does not hold (damaged header)
            // Unlinking a chain's first extent changes only the header in memory, so no link has
            // to be written.
            h.aulHead[k - 1] = ulNext;
            *pulBlock = ulHead;
            *pulLength = ulLen;
            return 0;
        }
    }
    std::uint32_t ulPrev = 0, ulPrevLen = 0, ulCur = h.aulHead[c - 1];
    // The step limit bounds the file reads for one allocation, and also ends the walk if damaged
    // links form a loop.
    for (std::uint32_t step = 0; ulCur != 0 && step < JXV_CHAIN_WALK_LIMIT; ++step) {
        std::uint32_t ulLen = 0, ulNext = 0;
        if (const INTERNAL_ERROR e = io.ReadLink(ulCur, &ulLen, &ulNext)) return e;
        if (!LinkSound(h, ulCur, ulLen)) {
            // The chain is cut before the unsound link: the previous extent becomes its last, or
            // the head is emptied when there is none. No block is answered, so the caller takes
            // space at the end of the file.
            if (ulPrev) return io.WriteLink(ulPrev, ulPrevLen, 0);
            h.aulHead[c - 1] = 0;
            return 0;
        }
        if (ulLen >= n) {
            if (ulPrev) {
                // The previous link is redirected before the block is answered. If that write
                // fails, no block is handed out while the chain still names it.
                if (const INTERNAL_ERROR e = io.WriteLink(ulPrev, ulPrevLen, ulNext)) return e;
            } else {
                h.aulHead[c - 1] = ulNext;
            }
            *pulBlock = ulCur;
            *pulLength = ulLen;
            return 0;
        }
        ulPrev = ulCur;
        ulPrevLen = ulLen;
        ulCur = ulNext;
    }
    return 0;
}

} // namespace

// Tries an exact fit, then the smallest larger extent, then the size-class chains, and last the
// end of the file. For 4 blocks with extents of 9 and 6 it splits the 6 and leaves 2. Callers must
// write the header back afterwards, because the list, the heads and the next free block change
// only in memory.
INTERNAL_ERROR JxvAllocBlocks(JXV_HEADER &h, std::uint32_t n, bool bRecycle, JXV_CHAIN_IO &io, std::uint32_t *pulBlock)
{
    *pulBlock = 0;
    std::int32_t lBest = -1;
    for (std::uint32_t i = 0; i < h.usCount; ++i) {
        const JXV_EXTENT &x = h.astExtent[i];
        if (x.ulLength == n) {
            *pulBlock = x.ulFirst;
            RemoveAt(h.astExtent, h.usCount, i);
            return 0;
        }
        if (x.ulLength > n && (lBest < 0 || x.ulLength < h.astExtent[lBest].ulLength)) lBest = std::int32_t(i);
    }
    if (lBest >= 0) {
        JXV_EXTENT &x = h.astExtent[lBest];
        *pulBlock = x.ulFirst;
        x.ulFirst += n;
        x.ulLength -= n;
        return 0;
    }
    if (bRecycle && h.usVersion == 1) {
        std::uint32_t ulBlock = 0, ulLen = 0;
        if (const INTERNAL_ERROR e = JxvTakeRecycled(h, n, io, &ulBlock, &ulLen)) return e;
        if (ulBlock) {
            *pulBlock = ulBlock;
            // A recycled extent leaves its chain whole, so the surplus is released like any other
            // space: 10 blocks at 200 for a request of 6 return 4 at 206.
            if (ulLen > n) return JxvFreeBlocks(h, ulBlock + n, ulLen - n, bRecycle, io);
            return 0;
        }
    }
    if (std::uint64_t(h.ulNextFree) + n > 0xFFFFFFFFull) return ERR_MEMO_BLOCKS_EXHAUSTED;
    *pulBlock = h.ulNextFree;
    h.ulNextFree += n;
    return 0;
}

INTERNAL_ERROR JxvFreeBlocks(JXV_HEADER &h, std::uint32_t b, std::uint32_t n, bool bRecycle, JXV_CHAIN_IO &io)
{
    if (n == 0 || b == 0) return 0;
    if (std::uint64_t(b) + n == h.ulNextFree) {
        h.ulNextFree = b;
        return 0;
    }
    // A run that touches the header or passes the next free block is ignored without an error, as
    // is one that overlaps a listed extent.
    if (b < JxvHeaderBlocks(JxvHeaderSize(h), h.ulBlockSize) || std::uint64_t(b) + n > h.ulNextFree) return 0;
    for (std::uint32_t i = 0; i < h.usCount; ++i)
        if (Overlaps(b, n, h.astExtent[i].ulFirst, h.astExtent[i].ulLength)) return 0;
    const std::uint32_t i = PositionOf(h.astExtent, h.usCount, b);
    if (i > 0) {
        JXV_EXTENT &p = h.astExtent[i - 1];
        // The same joining as for FPT, but lengths have 32 bits here, so the sums are checked in
        // 64 bits.
        if (std::uint64_t(p.ulFirst) + p.ulLength == b && std::uint64_t(p.ulLength) + n <= 0xFFFFFFFFull) {
            p.ulLength += n;
            if (i < h.usCount && std::uint64_t(p.ulFirst) + p.ulLength == h.astExtent[i].ulFirst &&
                std::uint64_t(p.ulLength) + h.astExtent[i].ulLength <= 0xFFFFFFFFull) {
                p.ulLength += h.astExtent[i].ulLength;
                RemoveAt(h.astExtent, h.usCount, i);
            }
            return 0;
        }
    }
    if (i < h.usCount) {
        JXV_EXTENT &x = h.astExtent[i];
        if (std::uint64_t(b) + n == x.ulFirst && std::uint64_t(x.ulLength) + n <= 0xFFFFFFFFull) {
            x.ulFirst = b;
            x.ulLength += n;
            return 0;
        }
    }
    bool bListed = false;
    if (h.usCount < JXV_MAX_EXTENTS) {
        InsertAt(h.astExtent, h.usCount, i, JXV_EXTENT{n, b});
        bListed = true;
    } else if (i < h.usCount && h.usVersion != 1 && h.astExtent[h.usCount - 1].ulLength < n) {
        RemoveAt(h.astExtent, h.usCount, h.usCount - 1);
        InsertAt(h.astExtent, h.usCount, i, JXV_EXTENT{n, b});
        bListed = true;
    }
    if (bListed) return 0;
    // Not in the list: onto its size class, or dropped until the next pack.
    if (!bRecycle || h.usVersion != 1 || std::uint64_t(n) * h.ulBlockSize < 8) return 0;
    const std::uint32_t c = JxvClassOf(h, n);
    // The link is written before the head points to it. If the write fails, the old chain is still
    // intact.
    if (const INTERNAL_ERROR e = io.WriteLink(b, n, h.aulHead[c - 1])) return e;
    h.aulHead[c - 1] = b;
    return 0;
}

// ---- references ---------------------------------------------------------------------

INTERNAL_ERROR MemoFormatBlockRef(std::uint8_t *f, std::uint32_t w, std::uint32_t ulBlock, std::uint32_t ulLength)
{
    // These widths hold binary numbers; other widths hold right-aligned decimal digits.
    if (w == 4 || w == 9) {
        plat::PutU32(f, ulBlock);
        // With a length of 0 and a real block, the length already stored in the field is kept. A
        // block of 0 clears it.
        if (w == 9 && (ulLength != 0 || ulBlock == 0)) plat::PutU32(f + 4, ulLength);
        return 0;
    }
    char acDigits[16];
    // Block 0 prints no digits and leaves the field blank. Block 123 in a field of 10 becomes
    // seven blanks and the digits.
    const int n = ulBlock ? std::snprintf(acDigits, sizeof acDigits, "%u", ulBlock) : 0;
    // Checked before the field is touched, so a number too wide for it leaves the old reference in
    // place.
    if (std::uint32_t(n) > w) return ERR_MEMO_BLOCKS_EXHAUSTED;
    std::memset(f, ' ', w);
    std::memcpy(f + (w - std::uint32_t(n)), acDigits, std::size_t(n));
    return 0;
}

void MemoFormatVarcharRef(std::uint8_t *f, std::uint32_t w, std::uint32_t ulBlock, std::uint32_t ulLength, bool bJxb)
{
    // The reference takes the last 6 bytes of the field, so a narrower one is left unchanged.
    if (w < 6) return;
    plat::PutU32(f + w - 6, ulBlock);
    // The stored number is the length plus the field width less 6 (JXB) or 7. For width 20 and
    // length 100 that is 114 or 113, written at offset 18 after the block at offset 14. Readers
    // must subtract the same amount.
    plat::PutU16(f + w - 2, std::uint16_t(ulLength + w - (bJxb ? 6 : 7)));
}
