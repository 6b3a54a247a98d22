/*
 * Keeps sets of record numbers as segmented bitmaps and combines them with AND, OR and NOT. Record
 * r is bit r - 1: the index shifted right by 16 picks a segment, the next 13 bits a byte and the
 * last 3 a bit, and a null segment pointer stands for 65536 records with no set bit. The combining
 * routines change their first argument in place and leave the count unknown unless the result is
 * known to be empty; WyxCountBits then recounts and tightens the bounds. Searches trust the
 * bounds, so code that sets bits must keep them covering.
 */
#include "expr/wyx_bitmap.h"

#include <cstring>
#include <new>

#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

// The lowest bit of a byte is its lowest record: record 11 has index 10, so it is byte 1, bit 2,
// mask 4.
constexpr std::uint8_t kSetMask[8] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr std::uint8_t kClearMask[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};

// Set bits per byte value, computed at compile time: entry 0x0B (binary 1011) is 3.
struct BitCounts {
    std::uint8_t a[256];
    constexpr BitCounts() : a()
    {
        for (int i = 0; i < 256; ++i) a[i] = std::uint8_t((i & 1) + ((i >> 1) & 1) + ((i >> 2) & 1) + ((i >> 3) & 1) +
                                                          ((i >> 4) & 1) + ((i >> 5) & 1) + ((i >> 6) & 1) + ((i >> 7) & 1));
    }
};
constexpr BitCounts kBitCount;

// The last segment is cut to the capacity, so loops over a segment must take their length from
// here to stay inside its memory.
std::uint32_t SegmentSize(const WYX_BITMAP &b, std::int32_t i)
{
    return i == b.sLastSegment ? b.usLastSegmentSize : WYX_SEGMENT_SIZE;
}

// The zero fill matters because a new segment replaces a null pointer that meant no set bits. Null
// means the allocation failed, which WyxAlloc has logged.
std::uint8_t *NewSegment(std::uint32_t ulSize)
{
    void *pv = nullptr;
    if (WyxAlloc(ulSize, &pv)) return nullptr;
    std::memset(pv, 0, ulSize);
    return static_cast<std::uint8_t *>(pv);
}

// Resetting the pointer makes the stretch read as empty and keeps WyxFreeBitmap from freeing it
// twice.
void DropSegment(WYX_BITMAP &b, std::int32_t i)
{
    WyxSafeFree(b.ppucSegments[i]);
    b.ppucSegments[i] = nullptr;
}

bool AllZero(const std::uint8_t *p, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// 1-based position of the lowest / highest set bit of a non-zero byte.
std::uint32_t LowestBitOfByte(std::uint8_t b)
{
    for (std::uint32_t j = 0; j < 8; ++j)
        if (b & kSetMask[j]) return j + 1;
    return 0;
}
std::uint32_t HighestBitOfByte(std::uint8_t b)
{
    for (std::uint32_t j = 8; j-- > 0;)
        if (b & kSetMask[j]) return j + 1;
    return 0;
}

std::uint32_t Min(std::uint32_t a, std::uint32_t b) { return a < b ? a : b; }

} // namespace

// A size of 0 asks for 1 byte, so a null pointer can mean failure alone. Returns 0 on success.
INTERNAL_ERROR WyxAlloc(std::uint32_t ulSize, void **ppv)
{
    *ppv = MEM_ALLOC(ulSize ? ulSize : 1);
    if (!*ppv) {
        LOG_ERROR(WYX_ERR_NO_MEMORY, 0, nullptr);
        return WYX_ERR_NO_MEMORY;
    }
    return 0;
}

void WyxSafeFree(void *pv)
{
    if (pv) MemFree(pv);
}

// Allocates the header and the segment table; segments follow when bits need them. Null when
// either allocation fails, with the header released again.
WYX_BITMAP *WyxNewBitmap(std::uint32_t ulCapacity)
{
    void *pvHeader = nullptr;
    if (WyxAlloc(sizeof(WYX_BITMAP), &pvHeader)) return nullptr;
    WYX_BITMAP *b = new (pvHeader) WYX_BITMAP;
    b->ulCapacity = ulCapacity;
    // Capacity 100000 gives last segment 1 and (12500 & 0x1FFF) + 1 = 4309 bytes: 4308 for the
    // remaining 34464 records and one spare. The spare byte gives the edge handling in WyxFillAll
    // and WyxNotBitmap a valid byte when the count equals the capacity.
    b->sLastSegment = std::int16_t(ulCapacity >> 16);
    b->usLastSegmentSize = std::uint16_t(((ulCapacity >> 3) & 0x1FFF) + 1);
    void *pv = nullptr;
    const std::uint32_t ulEntries = std::uint32_t(b->sLastSegment) + 1;
    if (WyxAlloc(ulEntries * sizeof(std::uint8_t *), &pv)) {
        WyxSafeFree(b);
        return nullptr;
    }
    std::memset(pv, 0, ulEntries * sizeof(std::uint8_t *));
    b->ppucSegments = static_cast<std::uint8_t **>(pv);
    return b;
}

// The bitmap owns its segments, table, residual text and residual code. The header goes last
// because the others are reached through it.
void WyxFreeBitmap(WYX_BITMAP *b)
{
    if (!b) return;
    if (b->ppucSegments) {
        for (std::int32_t i = 0; i <= b->sLastSegment; ++i) WyxSafeFree(b->ppucSegments[i]);
        WyxSafeFree(b->ppucSegments);
    }
    WyxSafeFree(b->pszResidual);
    WyxSafeFree(b->pstResidualCode);
    WyxSafeFree(b);
}

// A mode other than WYX_BIT_SET clears the bit. Record 0 and records above the capacity are
// refused. Clearing does not shrink the bounds, which then still cover the set bits but may be too
// wide.
INTERNAL_ERROR WyxSetRecordBit(WYX_BITMAP *b, std::uint32_t ulRecord, std::uint8_t ucMode)
{
    if (!b || ulRecord == 0 || ulRecord > b->ulCapacity) {
        LOG_ERROR(WYX_ERR_BEYOND_LIMITS, 0, nullptr);
        return WYX_ERR_BEYOND_LIMITS;
    }
    if (ucMode == WYX_BIT_SET) {
        if (b->ulHighest == 0 || b->ulHighest < ulRecord) b->ulHighest = ulRecord;
        if (b->ulLowest == 0 || b->ulLowest > ulRecord) b->ulLowest = ulRecord;
    }
    // Record 70000 has index 69999: segment 1, byte 557, bit 7.
    const std::uint32_t r = ulRecord - 1;
    const std::int32_t s = std::int32_t(r >> 16);
    const std::uint32_t byte = (r >> 3) & 0x1FFF, bit = r & 7;
    b->sCursorSegment = std::int16_t(s);
    b->sCursorByte = std::int16_t(byte);
    b->sCursorBit = std::int16_t(bit);
    std::uint8_t *seg = b->ppucSegments[s];
    if (!seg) {
        // Clearing in an absent segment has nothing to do, so none is allocated.
        if (ucMode != WYX_BIT_SET) return 0;
        if (!(seg = NewSegment(SegmentSize(*b, s)))) return WYX_ERR_NO_MEMORY;
        b->ppucSegments[s] = seg;
    }
    // The count moves only when the bit really changes, so setting a record twice counts it once.
    // An unknown count stays unknown.
    const bool bWasSet = (seg[byte] & kSetMask[bit]) != 0;
    if (ucMode == WYX_BIT_SET) {
        if (!bWasSet) {
            seg[byte] |= kSetMask[bit];
            if (b->ulSetCount != WYX_COUNT_UNKNOWN) ++b->ulSetCount;
        }
    } else if (bWasSet) {
        seg[byte] &= kClearMask[bit];
        if (b->ulSetCount != WYX_COUNT_UNKNOWN && b->ulSetCount) --b->ulSetCount;
    }
    return 0;
}

// Record 0 needs its own test: with both bounds 0 it passes the bounds checks, and the index below
// would wrap.
bool WyxTestRecordBit(const WYX_BITMAP *b, std::uint32_t ulRecord)
{
    if (!b || ulRecord < b->ulLowest || ulRecord > b->ulHighest || ulRecord == 0 || ulRecord > b->ulCapacity)
        return false;
    const std::uint32_t r = ulRecord - 1;
    const std::uint8_t *seg = b->ppucSegments[r >> 16];
    return seg && (seg[(r >> 3) & 0x1FFF] & kSetMask[r & 7]) != 0;
}

// Writes up to ulMax set records in ascending order, beginning with ulRecord itself, none above
// ulLimit, and returns how many. A caller continues from the last one plus 1.
std::uint32_t WyxNextSetRecords(const WYX_BITMAP *b, std::uint32_t ulRecord, std::uint32_t ulLimit,
                                std::uint32_t *pulOut, std::uint32_t ulMax)
{
    if (!b || ulRecord == 0 || b->ulCapacity == 0 || ulMax == 0) return 0;
    const std::uint32_t lo = b->ulLowest ? b->ulLowest : 1;
    const std::uint32_t hi = Min(Min(b->ulHighest, b->ulCapacity), ulLimit);
    if (ulRecord < lo) ulRecord = lo;
    std::uint32_t n = 0;
    // Bit index x is record x + 1; eight bytes of a segment at a time.
    std::uint64_t x = ulRecord - 1;
    while (n < ulMax && x < hi) {
        const std::int32_t s = std::int32_t(x >> 16);
        const std::uint8_t *seg = b->ppucSegments[s];
        const std::uint64_t ulNextSegment = std::uint64_t(s + 1) << 16;
        const std::uint32_t ulSize = SegmentSize(*b, s);
        const std::uint32_t k = std::uint32_t(x >> 3) & 0x1FFF;
        // An absent segment, or a position past a shortened one, holds no bits, so the scan jumps
        // to the next segment. The 64-bit x keeps that jump from wrapping.
        if (!seg || k >= ulSize) {
            x = ulNextSegment;
            continue;
        }
        // Near the segment's end fewer than eight bytes remain; they are gathered singly, lowest
        // byte first, so that bit order still follows record order.
        const std::uint32_t ulTake = Min(8u, ulSize - k);
        std::uint64_t v = 0;
        if (ulTake == 8) {
            v = plat::GetU64(seg + k);
        } else {
            for (std::uint32_t i = 0; i < ulTake; ++i) v |= std::uint64_t(seg[k + i]) << (8 * i);
        }
        const std::uint64_t ullBase = (std::uint64_t(s) << 16) + std::uint64_t(k) * 8;
        // Drops the records before the start within its byte. For record 14, x is 13: the word
        // starts at byte 1, and shifting by 5 brings record 14 to bit 0.
        v >>= (x & 7);
        const std::uint64_t ullFirst = ullBase + (x & 7);
        while (v && n < ulMax) {
            const std::uint64_t r = ullFirst + std::uint64_t(__builtin_ctzll(v)) + 1;
            if (r > hi) return n;
            pulOut[n++] = std::uint32_t(r);
            // Clears the lowest set bit, so the next pass finds the next record.
            v &= v - 1;
        }
        x = ullBase + std::uint64_t(ulTake) * 8;
    }
    return n;
}

// The search includes ulRecord itself: upward for a positive direction, otherwise downward. 0
// means no set record.
std::uint32_t WyxNextSetRecord(const WYX_BITMAP *b, std::uint32_t ulRecord, std::int32_t lDirection)
{
    if (!b || ulRecord == 0 || b->ulCapacity == 0) return 0;
    // The bounds hold every set bit (as for WyxTestRecordBit).
    const std::uint32_t lo = b->ulLowest ? b->ulLowest : 1;
    const std::uint32_t hi = Min(b->ulHighest, b->ulCapacity);
    // Navigation asks for the next set record once or twice per record it
    // passes, so clear stretches are passed over eight bytes at a time.
    if (lDirection > 0) {
        if (ulRecord < lo) ulRecord = lo;
        // Also ends the search when the upper bound is 0, before hi - 1 could wrap.
        if (ulRecord > hi) return 0;
        const std::int32_t sLast = std::int32_t((hi - 1) >> 16);
        std::uint32_t x = ulRecord - 1;   // bit index of the record
        for (std::int32_t s = std::int32_t(x >> 16); s <= sLast; ++s, x = std::uint32_t(s) << 16) {
            const std::uint8_t *seg = b->ppucSegments[s];
            if (!seg) continue;
            const std::uint32_t ulBase = std::uint32_t(s) << 16;
            const std::uint32_t ulSize = SegmentSize(*b, s);
            std::uint32_t k = (x >> 3) & 0x1FFF;
            std::uint32_t ulFound = 0;
            // The first byte is tested alone, shifted so that records before the start drop out;
            // whole words follow from the next byte.
            if (const std::uint32_t v = std::uint32_t(seg[k]) >> (x & 7)) {
                ulFound = x + std::uint32_t(__builtin_ctz(v)) + 1;
            } else {
                for (++k; k + 8 <= ulSize; k += 8) {
                    if (const std::uint64_t v8 = plat::GetU64(seg + k)) {
                        ulFound = ulBase + k * 8 + std::uint32_t(__builtin_ctzll(v8)) + 1;
                        break;
                    }
                }
                for (; !ulFound && k < ulSize; ++k)
                    if (seg[k]) ulFound = ulBase + k * 8 + std::uint32_t(__builtin_ctz(seg[k])) + 1;
            }
            // The first bit found is the lowest, so if it lies above the bound nothing further can
            // qualify.
            if (ulFound) return ulFound <= hi ? ulFound : 0;
        }
        return 0;
    }
    if (ulRecord > hi) ulRecord = hi;
    if (ulRecord < lo) return 0;
    const std::int32_t sFirst = std::int32_t((lo - 1) >> 16);
    std::uint32_t x = ulRecord - 1;
    // Each lower segment is entered at its last bit, index 0xFFFF within the segment.
    for (std::int32_t s = std::int32_t(x >> 16); s >= sFirst; --s, x = (std::uint32_t(s) << 16) | 0xFFFFu) {
        const std::uint8_t *seg = b->ppucSegments[s];
        if (!seg) continue;
        const std::uint32_t ulBase = std::uint32_t(s) << 16;
        std::uint32_t k = (x >> 3) & 0x1FFF;
        // A segment below the last is whole; the last one's size bounds k.
        const std::uint32_t ulSize = SegmentSize(*b, s);
        if (k >= ulSize) {
            k = ulSize;
            x = ulBase + k * 8;   // start below the segment's end
        }
        std::uint32_t ulFound = 0;
        // Keeps the start's bit and those below it: for bit 2 the mask is (2 << 2) - 1 = 7,
        // records of bits 0 to 2.
        const std::uint32_t v = k < ulSize ? std::uint32_t(seg[k]) & ((2u << (x & 7)) - 1) : 0;
        if (v) {
            ulFound = ulBase + k * 8 + std::uint32_t(31 - __builtin_clz(v)) + 1;
        } else {
            // From here k is the exclusive end of the unread bytes: words are taken just below it,
            // then the remaining bytes singly.
            for (; k >= 8; k -= 8) {
                if (const std::uint64_t v8 = plat::GetU64(seg + k - 8)) {
                    ulFound = ulBase + (k - 8) * 8 + std::uint32_t(63 - __builtin_clzll(v8)) + 1;
                    break;
                }
            }
            while (!ulFound && k-- > 0)
                if (seg[k]) ulFound = ulBase + k * 8 + std::uint32_t(31 - __builtin_clz(seg[k])) + 1;
        }
        if (ulFound) return ulFound >= lo ? ulFound : 0;
    }
    return 0;
}

// Sets records 1 to the smaller of capacity and record count, allocating segments as needed.
INTERNAL_ERROR WyxFillAll(WYX_BITMAP *b, std::uint32_t ulRecordCount)
{
    const std::uint32_t n = Min(b->ulCapacity, ulRecordCount);
    for (std::int32_t i = 0; i <= b->sLastSegment; ++i) {
        if (!b->ppucSegments[i] && !(b->ppucSegments[i] = NewSegment(SegmentSize(*b, i)))) return WYX_ERR_NO_MEMORY;
        std::uint8_t *seg = b->ppucSegments[i];
        // The segment holding the end is filled partly: n = 20 gives two bytes 0xFF and then 0x0F.
        if (std::uint32_t(i) == (n >> 16)) {
            const std::uint32_t full = (n >> 3) & 0x1FFF;
            std::memset(seg, 0xFF, full);
            for (std::uint32_t j = 0; j < (n & 7); ++j) seg[full] |= kSetMask[j];
            break;
        }
        std::memset(seg, 0xFF, SegmentSize(*b, i));
    }
    b->ulSetCount = n;
    b->ulLowest = n ? 1 : 0;
    b->ulHighest = n;
    return 0;
}

// Recounts only when the count is unknown, and makes the bounds exact in the same pass. A known
// non-zero count leaves the bounds as they are.
std::uint32_t WyxCountBits(WYX_BITMAP *b)
{
    if (b->ulSetCount == WYX_COUNT_UNKNOWN) {
        std::uint32_t ulCount = 0;
        std::int32_t sFirst = -1, sLast = -1;
        std::uint32_t ulFirstByte = 0, ulLastByte = 0;
        for (std::int32_t i = 0; i <= b->sLastSegment; ++i) {
            const std::uint8_t *seg = b->ppucSegments[i];
            if (!seg) continue;
            const std::uint32_t n = SegmentSize(*b, i);
            for (std::uint32_t j = 0; j < n; ++j) {
                if (!seg[j]) continue;
                ulCount += kBitCount.a[seg[j]];
                if (sFirst < 0) {
                    sFirst = i;
                    ulFirstByte = j;
                }
                sLast = i;
                ulLastByte = j;
            }
        }
        b->ulSetCount = ulCount;
        if (sFirst >= 0) {
            // First set bit in segment 1, byte 2, bit 3: 65536 + 16 + 4 = record 65556.
            b->ulLowest = (std::uint32_t(sFirst) << 16) + ulFirstByte * 8 + LowestBitOfByte(b->ppucSegments[sFirst][ulFirstByte]);
            b->ulHighest = (std::uint32_t(sLast) << 16) + ulLastByte * 8 + HighestBitOfByte(b->ppucSegments[sLast][ulLastByte]);
        }
    }
    if (b->ulSetCount == 0) b->ulLowest = b->ulHighest = 0;
    return b->ulSetCount;
}

// Intersects into d and leaves s unchanged. The old bounds of d remain valid, since AND can only
// remove records.
INTERNAL_ERROR WyxAndBitmaps(WYX_BITMAP *d, WYX_BITMAP *s, std::int16_t *psResult)
{
    bool bAny = false;
    const std::int32_t last = d->sLastSegment < s->sLastSegment ? d->sLastSegment : s->sLastSegment;
    for (std::int32_t i = 0; i <= last; ++i) {
        std::uint8_t *ds = d->ppucSegments[i];
        const std::uint8_t *ss = s->ppucSegments[i];
        if (!ds) continue;
        if (!ss) {
            DropSegment(*d, i);
            continue;
        }
        const std::uint32_t dn = SegmentSize(*d, i), sn = SegmentSize(*s, i), n = Min(dn, sn);
        for (std::uint32_t j = 0; j < n; ++j) ds[j] &= ss[j];
        // The source holds no record beyond its own length.
        if (dn > n) std::memset(ds + n, 0, dn - n);
        // Segments left without bits go back to null, so later searches skip them whole.
        if (AllZero(ds, dn)) DropSegment(*d, i);
        else bAny = true;
    }
    for (std::int32_t i = last + 1; i <= d->sLastSegment; ++i) DropSegment(*d, i);
    d->ulSetCount = bAny ? WYX_COUNT_UNKNOWN : 0;
    if (!bAny) d->ulLowest = d->ulHighest = 0;
    *psResult = bAny ? WYX_NODE_SOME : WYX_NODE_EMPTY;
    return 0;
}

// Unites s into d. The source may lose segments to d, so its contents must not be relied on
// afterwards; records beyond d's last segment are not taken over.
INTERNAL_ERROR WyxOrBitmaps(WYX_BITMAP *d, WYX_BITMAP *s, std::int16_t *psResult)
{
    const std::int32_t last = d->sLastSegment < s->sLastSegment ? d->sLastSegment : s->sLastSegment;
    for (std::int32_t i = 0; i <= last; ++i) {
        std::uint8_t *ss = s->ppucSegments[i];
        if (!ss) continue;
        std::uint8_t *ds = d->ppucSegments[i];
        const std::uint32_t dn = SegmentSize(*d, i), sn = SegmentSize(*s, i), n = Min(dn, sn);
        if (!ds) {
            // Segments of equal size change owner instead of being copied; clearing the source
            // pointer prevents a double free.
            if (dn == sn) {
                d->ppucSegments[i] = ss;
                s->ppucSegments[i] = nullptr;
                continue;
            }
            if (!(ds = NewSegment(dn))) return WYX_ERR_NO_MEMORY;
            d->ppucSegments[i] = ds;
        }
        for (std::uint32_t j = 0; j < n; ++j) ds[j] |= ss[j];
    }
    // A moved segment leaves the source without it: its count is no longer known.
    s->ulSetCount = WYX_COUNT_UNKNOWN;
    // The counts cannot simply be added, because records set in both would count twice.
    d->ulSetCount = WYX_COUNT_UNKNOWN;
    // Bounds must cover every set bit until the recount makes them exact.
    if (s->ulLowest && (d->ulLowest == 0 || s->ulLowest < d->ulLowest)) d->ulLowest = s->ulLowest;
    if (s->ulHighest > d->ulHighest) d->ulHighest = Min(s->ulHighest, d->ulCapacity);
    *psResult = WYX_NODE_SOME;
    return 0;
}

// Inverts records 1 to a in place. Absent segments must be allocated, as their clear records all
// become set.
INTERNAL_ERROR WyxNotBitmap(WYX_BITMAP *b, std::uint32_t ulRecordCount, std::int16_t *psResult)
{
    const std::uint32_t a = Min(b->ulCapacity, ulRecordCount);
    bool bAny = false;
    for (std::int32_t i = 0; i <= b->sLastSegment; ++i) {
        const bool bEdge = std::uint32_t(i) == (a >> 16);
        const std::uint32_t n = SegmentSize(*b, i);
        std::uint8_t *seg = b->ppucSegments[i];
        if (!seg) {
            if (!(seg = NewSegment(n))) return WYX_ERR_NO_MEMORY;
            b->ppucSegments[i] = seg;
        }
        const std::uint32_t upto = bEdge ? ((a >> 3) & 0x1FFF) : n;
        bool bSegAny = false;
        for (std::uint32_t j = 0; j < upto; ++j) {
            seg[j] = std::uint8_t(~seg[j]);
            if (seg[j]) bSegAny = true;
        }
        if (bEdge) {
            // Flips only the records up to a in the shared byte: a = 20 inverts bytes 0 and 1 and
            // the low four bits of byte 2.
            for (std::uint32_t j = 0; j < (a & 7); ++j) seg[upto] ^= kSetMask[j];
            // The whole segment is checked, since bits above a were not flipped and may still be
            // set.
            if (!AllZero(seg, n)) bAny = true;
            else DropSegment(*b, i);
            break;
        }
        if (bSegAny) bAny = true;
        else DropSegment(*b, i);
    }
    // Records above a keep their bits.
    for (std::int32_t i = std::int32_t(a >> 16) + 1; i <= b->sLastSegment && !bAny; ++i)
        bAny = b->ppucSegments[i] != nullptr;
    b->ulSetCount = bAny ? WYX_COUNT_UNKNOWN : 0;
    if (bAny) {
        // Inversion can set records outside the old bounds, so they open to the full range until
        // WyxCountBits narrows them.
        b->ulLowest = 1;
        b->ulHighest = b->ulCapacity;
    } else {
        b->ulLowest = b->ulHighest = 0;
    }
    *psResult = bAny ? WYX_NODE_SOME : WYX_NODE_EMPTY;
    return 0;
}

// Empties the bitmap but keeps its header and segment table, so it can be filled again;
// WyxFreeBitmap is still needed at the end.
void WyxReleaseSegments(WYX_BITMAP *b)
{
    if (!b) return;
    for (std::int32_t i = 0; i <= b->sLastSegment; ++i) DropSegment(*b, i);
    b->ulSetCount = 0;
    b->ulLowest = b->ulHighest = 0;
}
