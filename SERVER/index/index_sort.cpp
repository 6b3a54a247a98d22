/*
 * Sorts fixed-size records by a list of key parts, in memory when they fit the buffer and
 * otherwise through sorted runs in one file that are merged at the end. After SortInit and
 * SortSetKeyPart, SortAdd copies records into the buffer and, when it is full, has SortRunInMemory
 * order it and SortWriteRun empty it into the file. SortFinishInput orders what is left, and
 * SortMerge hands the records to a consumer in order. Records stay in their buffer slots while
 * sorting; an array of SORT_ITEM carries the order. Records with equal parts keep input order
 * throughout.
 */
#include "index/index_sort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "platform/lasterror.h"
#include "table/charset.h"

namespace {

// Bytes per write of a run.
constexpr std::uint32_t kGatherBytes = 1u << 20;

// Hands the error back so that a caller can log and return in one statement.
INTERNAL_ERROR Logged(const SORT_CONTROL &st, INTERNAL_ERROR e)
{
    LOG_ERROR(e, st.ulConnection, st.strFileName.empty() ? nullptr : st.strFileName.c_str());
    return e;
}

// Logs twice: the system's error first, read before the second log call can disturb it, then the
// sort's own code, which is the one returned.
INTERNAL_ERROR SystemFailure(const SORT_CONTROL &st, INTERNAL_ERROR e)
{
    LOG_ERROR(plat::GetLastError(), st.ulConnection, st.strFileName.c_str());
    return Logged(st, e);
}

// Copied bytewise because a part's offset need not be aligned for a 32-bit load; the value is in
// the machine's byte order.
std::uint32_t GetNative32(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Reduces a difference to -1, 0 or 1, so ComparePart can negate it for descending parts without
// overflow; memcmp may return any int.
int Sign(int d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The weight table of the collated parts; null when every byte weighs
// itself, so that collated parts compare as bytes.
const std::uint8_t *Weights(const SORT_CONTROL &st)
{
    const std::uint8_t *w = IntrnGetTables(st.ucAnsi != 0).pucWeights;
    for (int i = 0; w && i < 256; ++i)
        if (w[i] != i) return w;
    return nullptr;
}

// SORT_PART_U32 wins over SORT_PART_BYTES and ignores usLength. A part with neither flag is
// compared through the weights, if there are any. Normalized must follow the same choice, or the
// radix order would contradict this one.
int ComparePart(const SORT_PART &p, const std::uint8_t *pucWeights, const std::uint8_t *a, const std::uint8_t *b)
{
    int c = 0;
    if (p.usFlags & SORT_PART_U32) {
        const std::uint32_t x = GetNative32(a + p.usOffset), y = GetNative32(b + p.usOffset);
        c = x < y ? -1 : (x > y ? 1 : 0);
    } else if ((p.usFlags & SORT_PART_BYTES) || !pucWeights) {
        c = Sign(std::memcmp(a + p.usOffset, b + p.usOffset, p.usLength));
    } else {
        const std::uint8_t *pa = a + p.usOffset, *pb = b + p.usOffset;
        for (std::uint32_t i = 0; i < p.usLength && c == 0; ++i) c = Sign(int(pucWeights[pa[i]]) - int(pucWeights[pb[i]]));
    }
    return (p.usFlags & SORT_PART_DESCENDING) ? -c : c;
}

// The first part that differs decides. The weights come from the caller because finding them may
// scan 256 entries, too much to repeat for each compare.
int CompareWith(const SORT_CONTROL &st, const std::uint8_t *pucWeights, const std::uint8_t *a, const std::uint8_t *b)
{
    for (const SORT_PART &p : st.vParts)
        if (const int c = ComparePart(p, pucWeights, a, b)) return c;
    return 0;
}

// Bytes [from, from + count) of a part as they compare, big-endian, zero
// past the part's end: equal values say nothing, different ones decide.
std::uint64_t Normalized(const SORT_PART &p, const std::uint8_t *pucWeights, const std::uint8_t *r, std::uint32_t from,
                         std::uint32_t count)
{
    std::uint64_t v = 0;
    if (p.usFlags & SORT_PART_U32) {
        std::uint8_t be[4];
        const std::uint32_t x = GetNative32(r + p.usOffset);
        // Most significant byte first, so that comparing the packed bytes gives the numeric order:
        // 1 becomes 0, 0, 0, 1 and 256 becomes 0, 0, 1, 0.
        for (int i = 0; i < 4; ++i) be[i] = std::uint8_t(x >> (24 - 8 * i));
        for (std::uint32_t i = 0; i < count; ++i) v = (v << 8) | (from + i < 4 ? be[from + i] : 0);
    } else {
        const bool bBytes = (p.usFlags & SORT_PART_BYTES) || !pucWeights;
        const std::uint8_t *q = r + p.usOffset;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint64_t w = 0;
            if (from + i < p.usLength) w = bBytes ? q[from + i] : pucWeights[q[from + i]];
            v = (v << 8) | w;
        }
    }
    // The complement reverses the order within the bytes taken: with count 4, 0x41000000 becomes
    // 0xBEFFFFFF. Padding turns to 0xFF in every record alike and still decides nothing. Eight
    // bytes need their own mask because shifting a 64-bit value by 64 is undefined.
    if (p.usFlags & SORT_PART_DESCENDING) v = ~v & (count >= 8 ? ~0ull : ((1ull << (8 * count)) - 1));
    return v;
}

// A number takes 4 bytes whatever its usLength says.
std::uint32_t PartLength(const SORT_PART &p) { return (p.usFlags & SORT_PART_U32) ? 4u : p.usLength; }

// How the 12 radix bytes are taken from the parts of a run.
struct RadixPlan {
    bool bLowFromKey = false;   // low word = bytes 8..11 of the first part, else the second part
    // When false, the low words are all 0 and RadixSort leaves out their four passes.
    bool bLowUsed = false;
    bool bExact = false;        // the radix order (then input order) is the parts' order
};

// Decides what fills the low word and whether a full compare must follow. An 8-byte key with an
// ascending number behind it is exact: key in the high word, number in the low one. A single
// 10-byte part is exact too, its last two bytes in the low word. A single 20-byte part is not, as
// bytes 12 to 19 are never seen.
RadixPlan PlanRadix(const SORT_CONTROL &st, const std::uint8_t *base, std::uint32_t n)
{
    RadixPlan plan;
    const SORT_PART &p0 = st.vParts[0];
    const std::uint32_t l0 = PartLength(p0);
    const std::size_t parts = st.vParts.size();
    // Only a list of exactly two parts qualifies; with a third part the radix bytes could not
    // settle the order alone.
    const bool bSecondU32 = parts == 2 && (st.vParts[1].usFlags & SORT_PART_U32);
    // A second part that is already ascending in input order (a scan in
    // record order) needs no radix bytes: the radix sort keeps input order.
    bool bSecondInOrder = false;
    if (bSecondU32 && !(st.vParts[1].usFlags & SORT_PART_DESCENDING)) {
        bSecondInOrder = true;
        const std::uint32_t rs = st.ulRecordSize, o = st.vParts[1].usOffset;
        // Stops at the first drop. Equal neighbours are allowed, since they are ties that input
        // order settles anyway.
        for (std::uint32_t i = 1; i < n && bSecondInOrder; ++i)
            bSecondInOrder = GetNative32(base + std::size_t(i - 1) * rs + o) <= GetNative32(base + std::size_t(i) * rs + o);
    }
    // True when nothing after the first part can change the order that stability gives.
    const bool bRestDecided = parts == 1 || bSecondInOrder;
    // A first part of up to 8 bytes fits the high word, leaving the low word free for the second
    // part.
    if (l0 <= 8) {
        plan.bLowUsed = bSecondU32 && !bSecondInOrder;
        plan.bExact = bRestDecided || bSecondU32;
    } else {
        plan.bLowFromKey = plan.bLowUsed = true;
        // Bytes 8 to 11 go to the low word, so 12 bytes is the longest first part seen whole.
        plan.bExact = l0 <= 12 && bRestDecided;
    }
    return plan;
}

// Least significant byte first over the 12 radix bytes, skipping the bytes
// that every record shares; stable, so ties keep input order. The result is
// in v or in tmp: the one returned.
SORT_ITEM *RadixSort(SORT_ITEM *v, SORT_ITEM *tmp, std::size_t n, bool bLow)
{
    // One pass counts all 12 digits. The counts hold for every later pass, because moving items
    // does not change how often a byte value occurs. Digits 0 to 3 come from ulLow, 4 to 11 from
    // ullHigh.
    std::vector<std::uint32_t> counts(12 * 256, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const SORT_ITEM &it = v[i];
        for (int d = 0; d < 4; ++d) ++counts[d * 256 + ((it.ulLow >> (8 * d)) & 0xFF)];
        for (int d = 0; d < 8; ++d) ++counts[(4 + d) * 256 + ((it.ullHigh >> (8 * d)) & 0xFF)];
    }
    SORT_ITEM *src = v, *dst = tmp;
    for (int d = bLow ? 0 : 4; d < 12; ++d) {
        std::uint32_t *c = &counts[std::size_t(d) * 256];
        bool bTrivial = false;
        // One value holding all n items means the pass would move nothing. With n of 0 every digit
        // passes this test and v is returned untouched.
        for (int b = 0; b < 256 && !bTrivial; ++b) bTrivial = c[b] == n;
        if (bTrivial) continue;
        // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2.
        std::uint32_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t k = c[b];
            c[b] = sum;
            sum += k;
        }
        if (d < 4) {
            const int shift = 8 * d;
            // Reading forward and filling each bucket upward keeps equal digits in their earlier
            // order, on which the later passes depend.
            for (std::size_t i = 0; i < n; ++i) dst[c[(src[i].ulLow >> shift) & 0xFF]++] = src[i];
        } else {
            const int shift = 8 * (d - 4);
            for (std::size_t i = 0; i < n; ++i) dst[c[(src[i].ullHigh >> shift) & 0xFF]++] = src[i];
        }
        // src now holds the newest order, so an odd number of passes that moved items ends in tmp.
        std::swap(src, dst);
    }
    return src;
}

// Records are taken through the sorted slots at random places of the
// buffer: ask for the ones a few steps ahead while this one is used.
constexpr std::uint32_t kPrefetchAhead = 8;

// An index past the end is ignored, so callers may look ahead freely. In an unsorted buffer
// ulOrdered is 0 and nothing is fetched.
void PrefetchSlot(SORT_CONTROL *pst, std::uint32_t i)
{
    if (i < pst->ulOrdered) {
        const SORT_ITEM *items = reinterpret_cast<const SORT_ITEM *>(pst->mItems.Data());
        __builtin_prefetch(SortSlot(pst, items[i].ulIndex));
    }
}

// The slot of the i-th record of the sorted run (input order when none is sorted).
std::uint32_t OrderedSlot(const SORT_CONTROL *pst, std::uint32_t i)
{
    // The items describe the buffer only while both counts agree.
    if (pst->ulOrdered != pst->ulBuffered) return i;
    return reinterpret_cast<const SORT_ITEM *>(pst->mItems.Data())[i].ulIndex;
}

} // namespace

// Through SortFree this also closes and deletes a run file, so a sort given up early needs no
// separate call.
SORT_CONTROL::~SORT_CONTROL() { SortFree(this); }

// The old block goes first, so its contents are lost even when the new request fails. Zero bytes
// succeeds with no block at all.
bool SORT_MEMORY::Allocate(std::size_t ulBytes)
{
    Free();
    if (ulBytes == 0) return true;
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    if (ulBytes >= kHuge) {
        // aligned_alloc wants a multiple of the alignment, so 3 MiB is taken as 4 MiB; n_ still
        // records the 3 MiB asked for.
        const std::size_t ulRounded = (ulBytes + kHuge - 1) / kHuge * kHuge;
        p_ = static_cast<std::uint8_t *>(std::aligned_alloc(kHuge, ulRounded));
        if (p_) ::madvise(p_, ulRounded, MADV_HUGEPAGE);   // advice only: no huge pages is fine
    } else {
        p_ = static_cast<std::uint8_t *>(std::malloc(ulBytes));
    }
    if (!p_) return false;
    n_ = ulBytes;
    return true;
}

// Clearing both fields makes a repeated call harmless.
void SORT_MEMORY::Free()
{
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
}

// Looks up the weights on each call; the sort and merge loops use CompareWith with weights fetched
// once.
int SortCompare(const SORT_CONTROL &st, const std::uint8_t *a, const std::uint8_t *b)
{
    return CompareWith(st, Weights(st), a, b);
}

// Sets the capacity from the space in KB: 64 KB of 20-byte records gives 65536 / 20 = 3276.
// Without bContent, a smaller expected count lowers that, but never below 1. With bContent the
// whole space is used, and the expected count is multiplied by 100 for the merge check.
INTERNAL_ERROR SortInit(SORT_CONTROL *pst, std::uint32_t ulRecordsExpected, std::uint32_t ulRecordSize,
                        std::uint16_t usPartCount, std::uint32_t ulSortKb, bool bContent)
{
    // Releases what an earlier sort left, so one control can be used again; the order matters, as
    // SortFree also clears the parts.
    SortFree(pst);
    pst->ulRecordSize = ulRecordSize;
    pst->ulSortSpace = ulSortKb;
    pst->bContent = bContent;
    pst->ulRecordsSorted = 0;
    pst->ullBytesWritten = 0;
    pst->ullSliceReads = 0;
    pst->vParts.assign(usPartCount, SORT_PART{});
    if (ulRecordSize == 0 || ulSortKb == 0) return Logged(*pst, SORT_ERR_TOO_SMALL);
    std::uint64_t ullCapacity = std::uint64_t(ulSortKb) * 1024 / ulRecordSize;
    if (!bContent && ullCapacity >= ulRecordsExpected) ullCapacity = std::max<std::uint32_t>(ulRecordsExpected, 1);
    if (ullCapacity == 0) return Logged(*pst, SORT_ERR_TOO_SMALL);
    std::uint64_t ullSize = ullCapacity * ulRecordSize;
    // Each refusal cuts the request by an eighth, for example 8 MiB, then 7 MiB. It gives up once
    // not even one record would fit.
    while (!pst->mBuffer.Allocate(std::size_t(ullSize))) {
        ullSize -= ullSize / 8;
        if (ullSize < ulRecordSize || ullSize / 8 == 0) return Logged(*pst, SORT_ERR_NO_MEMORY);
    }
    // The reduced size need not be a multiple of the record size; the remainder stays unused.
    pst->ulCapacity = std::uint32_t(ullSize / ulRecordSize);
    // A merge gives each run one slice of the buffer; fewer than two records
    // per slice cannot make progress worth the name.
    const std::uint64_t ullRecords = bContent ? std::uint64_t(ulRecordsExpected) * 100 : ulRecordsExpected;
    // Estimates the number of runs with one to spare: 1000 records at capacity 300 give 999 / 300
    // + 2 = 5, where 4 are needed.
    const std::uint64_t g = (ullRecords ? ullRecords - 1 : 0) / pst->ulCapacity + 2;
    // Checked only when the records cannot all stay in memory. Capacity 10 for 100 records means
    // 11 slices of less than one record each, and is refused here before any input is taken.
    if (pst->ulCapacity < ullRecords && std::uint64_t(pst->ulCapacity) * ulRecordSize / g < 2ull * ulRecordSize) {
        pst->mBuffer.Free();
        return Logged(*pst, SORT_ERR_TOO_SMALL);
    }
    pst->vRuns.clear();
    // The cap keeps a huge estimate from reserving memory; the vector can still grow past it.
    pst->vRuns.reserve(std::size_t(std::min<std::uint64_t>(g, 4096)));
    return 0;
}

// Call it after SortInit, which resets the parts, and before adding records, since SortAdd may
// already sort. A part number out of range is ignored.
void SortSetKeyPart(SORT_CONTROL *pst, std::uint16_t usPart, std::uint16_t usOffset, std::uint16_t usLength,
                    std::uint16_t usFlags)
{
    if (usPart >= pst->vParts.size()) return;
    pst->vParts[usPart] = SORT_PART{usOffset, usLength, usFlags};
}

// Orders the first n slots by building one item per record from its leading key bytes and sorting
// the items. Each call adds n to ulRecordsSorted, the total that MergeRuns later expects to
// deliver.
INTERNAL_ERROR SortRunInMemory(SORT_CONTROL *pst, std::uint32_t n)
{
    if (n > pst->ulCapacity) n = pst->ulCapacity;
    const std::uint32_t rs = pst->ulRecordSize;
    // Until the sort is complete the items are not valid, so an error return leaves the buffer
    // marked as unsorted.
    pst->ulOrdered = 0;
    const std::size_t ulItemBytes = std::size_t(n) * sizeof(SORT_ITEM);
    // Both arrays are kept between runs and replaced only when too small, so full runs of equal
    // size allocate once.
    if (pst->mItems.Size() < ulItemBytes && !pst->mItems.Allocate(ulItemBytes)) return Logged(*pst, SORT_ERR_NO_MEMORY);
    // Without room for the radix scratch: a comparison sort in place, same order.
    const bool bRadix = pst->mScratch.Size() >= ulItemBytes || pst->mScratch.Allocate(ulItemBytes);
    SORT_ITEM *items = reinterpret_cast<SORT_ITEM *>(pst->mItems.Data());
    const std::uint8_t *w = Weights(*pst);
    const std::uint8_t *base = pst->mBuffer.Data();
    // Without parts the whole record is one byte string. PlanRadix reads the first part, so this
    // has to come before it.
    if (pst->vParts.empty()) pst->vParts.push_back(SORT_PART{0, std::uint16_t(rs), SORT_PART_BYTES});
    const SORT_CONTROL &st = *pst;
    const SORT_PART &first = pst->vParts[0];
    const RadixPlan plan = PlanRadix(st, base, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t *r = base + std::size_t(i) * rs;
        SORT_ITEM &it = items[i];
        it.ullHigh = Normalized(first, w, r, 0, 8);
        it.ulLow = !plan.bLowUsed      ? 0u
                   : plan.bLowFromKey ? std::uint32_t(Normalized(first, w, r, 8, 4))
                                      : std::uint32_t(Normalized(pst->vParts[1], w, r, 0, 4));
        it.ulIndex = i;
    }
    if (bRadix) {
        SORT_ITEM *sorted = RadixSort(items, reinterpret_cast<SORT_ITEM *>(pst->mScratch.Data()), n, plan.bLowUsed);
        // OrderedSlot and PrefetchSlot read mItems, so a result that ended in the scratch is
        // copied back.
        if (sorted != items) std::memcpy(items, sorted, ulItemBytes);
    } else {
        // std::sort is not stable; the index as last key gives the input order that the radix sort
        // keeps by itself.
        std::sort(items, items + n, [](const SORT_ITEM &a, const SORT_ITEM &b) {
            if (a.ullHigh != b.ullHigh) return a.ullHigh < b.ullHigh;
            if (a.ulLow != b.ulLow) return a.ulLow < b.ulLow;
            return a.ulIndex < b.ulIndex;
        });
    }
    if (!plan.bExact) {
        // Records alike in the radix bytes: the full compare decides, input order last.
        auto fullLess = [&](const SORT_ITEM &a, const SORT_ITEM &b) {
            const int c = CompareWith(st, w, base + std::size_t(a.ulIndex) * rs, base + std::size_t(b.ulIndex) * rs);
            return c != 0 ? c < 0 : a.ulIndex < b.ulIndex;
        };
        // Finds each stretch i to j - 1 of items with the same radix bytes and sorts only that.
        // Stretches are already in order among themselves, so 20-byte keys that differ in the
        // first 12 bytes cost no full compare here.
        for (std::uint32_t i = 0; i < n;) {
            std::uint32_t j = i + 1;
            while (j < n && items[j].ullHigh == items[i].ullHigh && items[j].ulLow == items[i].ulLow) ++j;
            if (j - i > 1) std::sort(items + i, items + j, fullLess);
            i = j;
        }
    }
    pst->ulOrdered = n;
    pst->ulRecordsSorted += n;
    pst->ulBuffered = n;
    return 0;
}

// Appends the buffer to the file as one run and empties it. The buffer must have been sorted
// before, otherwise OrderedSlot yields input order and the merge would be wrong.
INTERNAL_ERROR SortWriteRun(SORT_CONTROL *pst)
{
    // The file is created with the first run, so a sort that fits in memory needs no file name.
    if (!pst->bFileCreated) {
        if (pst->strFileName.empty()) return Logged(*pst, SORT_ERR_CREATE);
        if (!plat::CreateFile(pst->strFileName, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                              plat::kFileAttributeNormal, pst->hFile))
            return SystemFailure(*pst, SORT_ERR_CREATE);
        pst->bFileCreated = true;
    }
    SORT_RUN r;
    // ulRemaining starts at the full count and is used up by Refill during the merge.
    r.ulRecords = r.ulRemaining = pst->ulBuffered;
    r.ullOffset = pst->ullBytesWritten;
    // The records leave in sorted order, gathered into large sequential writes.
    const std::uint32_t rs = pst->ulRecordSize;
    // At least one record, even if it is larger than kGatherBytes; 20-byte records go 52428 to a
    // write.
    const std::uint32_t ulPerWrite = std::max<std::uint32_t>(1, kGatherBytes / rs);
    std::vector<std::uint8_t> gather;
    try {
        gather.resize(std::size_t(std::min(ulPerWrite, std::max<std::uint32_t>(pst->ulBuffered, 1))) * rs);
    } catch (const std::bad_alloc &) {
        return Logged(*pst, SORT_ERR_NO_MEMORY);
    }
    std::uint64_t at = pst->ullBytesWritten;
    for (std::uint32_t i = 0; i < pst->ulBuffered;) {
        const std::uint32_t k = std::min(ulPerWrite, pst->ulBuffered - i);
        for (std::uint32_t j = 0; j < k; ++j) {
            PrefetchSlot(pst, i + j + kPrefetchAhead);
            std::memcpy(gather.data() + std::size_t(j) * rs, SortSlot(pst, OrderedSlot(pst, i + j)), rs);
        }
        const std::uint32_t ulBytes = k * rs;
        std::uint32_t ulDone = 0;
        // A short write counts as failure, because a run with a gap could not be merged.
        if (!plat::WriteFileAt(pst->hFile, gather.data(), ulBytes, at, &ulDone) || ulDone != ulBytes)
            return SystemFailure(*pst, SORT_ERR_WRITE);
        at += ulBytes;
        i += k;
    }
    // The run is entered and the end offset moved only after all its writes succeeded.
    pst->vRuns.push_back(r);
    pst->ullBytesWritten = at;
    pst->ulBuffered = 0;
    pst->ulOrdered = 0;
    return 0;
}

// Copies the record. A full buffer is written only when one more record arrives: with capacity
// 100, the 100th record still needs no file and the 101st causes the first run.
INTERNAL_ERROR SortAdd(SORT_CONTROL *pst, const std::uint8_t *pucRecord)
{
    if (pst->ulBuffered == pst->ulCapacity) {
        if (const INTERNAL_ERROR e = SortRunInMemory(pst, pst->ulBuffered)) return e;
        if (const INTERNAL_ERROR e = SortWriteRun(pst)) return e;
    }
    std::memcpy(SortSlot(pst, pst->ulBuffered), pucRecord, pst->ulRecordSize);
    ++pst->ulBuffered;
    return 0;
}

// Leaves the last records sorted in the buffer; SortMerge writes them out only if there are
// earlier runs. Skipping this call would leave them out of ulRecordsSorted.
INTERNAL_ERROR SortFinishInput(SORT_CONTROL *pst)
{
    return SortRunInMemory(pst, pst->ulBuffered);
}

namespace {

// One run's window on the buffer: the slots from ulStart, ulSlice of them, belong to this run
// alone, and ulPos moves through those loaded.
struct Cursor {
    std::uint32_t ulRun;
    std::uint32_t ulSlice;      // records of the slice
    std::uint32_t ulLoaded;     // loaded and not delivered
    std::uint32_t ulPos;        // next record in the buffer
    std::uint32_t ulStart;      // the slice's first record in the buffer
};

// Reads the next slice of a run; nothing when the run is used up.
INTERNAL_ERROR Refill(SORT_CONTROL *pst, Cursor &c)
{
    SORT_RUN &r = pst->vRuns[c.ulRun];
    const std::uint32_t n = std::min(c.ulSlice, r.ulRemaining);
    c.ulPos = c.ulStart;
    c.ulLoaded = n;
    if (n == 0) return 0;
    const std::uint32_t rs = pst->ulRecordSize;
    // Records already read are skipped: a run of 1000 with 400 remaining continues at its record
    // 600.
    const std::uint64_t at = r.ullOffset + std::uint64_t(r.ulRecords - r.ulRemaining) * rs;
    std::uint32_t ulDone = 0;
    if (!plat::ReadFileAt(pst->hFile, SortSlot(pst, c.ulStart), n * rs, at, &ulDone) || ulDone != n * rs) {
        // A failed or short read must not leave its slots looking like loaded records.
        c.ulLoaded = 0;
        return SystemFailure(*pst, SORT_ERR_READ);
    }
    r.ulRemaining -= n;
    ++pst->ullSliceReads;
    return 0;
}

// Delivery with optional grouping and the collision stop.
class Deliverer {
public:
    // prev_ gets a record's size only when grouping; otherwise it stays empty and records go
    // straight through.
    Deliverer(SORT_CONTROL *pst, void *pvState, SORT_CONSUMER pfn, bool bGroup)
        : pst_(pst), state_(pvState), pfn_(pfn), group_(bGroup), prev_(bGroup ? pst->ulRecordSize : 0, 0)
    {
    }
    // False when the merge is to stop (consumer error in *pe or 50 collisions).
    bool Take(const std::uint8_t *rec, INTERNAL_ERROR *pe)
    {
        if (Stopped()) return false;
        if (!group_) {
            *pe = pfn_(state_, rec, 0);
            return *pe == 0 && !Stopped();
        }
        // Compares the whole record, not just the key parts, so only neighbours identical in every
        // byte form a group. count_ of 0 marks that prev_ holds no record yet.
        if (count_ && std::memcmp(prev_.data(), rec, prev_.size()) != 0) {
            // A group is delivered when the first different record appears, which is why the last
            // one is left to Finish.
            if ((*pe = pfn_(state_, prev_.data(), std::uint16_t(count_))) != 0) return false;
            count_ = 0;
            if (Stopped()) return false;
        }
        std::memcpy(prev_.data(), rec, prev_.size());
        // The count stops at SORT_MAX_OCCURRENCES; further copies are absorbed without being
        // counted.
        if (count_ < SORT_MAX_OCCURRENCES) ++count_;
        return true;
    }
    // Delivers the group still held in prev_, unless the collision stop was reached.
    INTERNAL_ERROR Finish()
    {
        if (group_ && count_ && !Stopped()) return pfn_(state_, prev_.data(), std::uint16_t(count_));
        return 0;
    }
    // Without a collision counter there is no stop.
    bool Stopped() const { return pst_->pulCollisions && *pst_->pulCollisions >= SORT_MAX_COLLISIONS; }

private:
    SORT_CONTROL *pst_;
    void *state_;
    SORT_CONSUMER pfn_;
    bool group_;
    std::vector<std::uint8_t> prev_;
    std::uint32_t count_ = 0;
};

// Merges all runs in one pass, the buffer split evenly among them: capacity 1000 and 3 runs give
// slices of 333 starting at slots 0, 333 and 666, with the last slot unused.
INTERNAL_ERROR MergeRuns(SORT_CONTROL *pst, Deliverer &d)
{
    const std::uint32_t runs = std::uint32_t(pst->vRuns.size());
    const std::uint32_t slice = pst->ulCapacity / runs;
    if (slice == 0) return Logged(*pst, SORT_ERR_TOO_SMALL);
    std::vector<Cursor> cur(runs);
    for (std::uint32_t i = 0; i < runs; ++i) {
        cur[i] = Cursor{i, slice, 0, i * slice, i * slice};
        if (const INTERNAL_ERROR e = Refill(pst, cur[i])) return e;
    }
    const std::uint8_t *w = Weights(*pst);
    auto head = [&](std::uint32_t i) { return SortSlot(pst, cur[i].ulPos); };
    // Min-heap of runs by head record; ties by run number so that the
    // earlier run (earlier input) comes first.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        const int c = CompareWith(*pst, w, head(a), head(b));
        return c != 0 ? c < 0 : a < b;
    };
    std::vector<std::uint32_t> heap;
    heap.reserve(runs);
    for (std::uint32_t i = 0; i < runs; ++i)
        if (cur[i].ulLoaded) heap.push_back(i);
    // Swaps entry k with the smaller of its children, 2k + 1 and 2k + 2, until neither comes
    // before it.
    auto siftDown = [&](std::size_t k) {
        for (;;) {
            std::size_t l = 2 * k + 1, m = k;
            if (l < heap.size() && less(heap[l], heap[m])) m = l;
            if (l + 1 < heap.size() && less(heap[l + 1], heap[m])) m = l + 1;
            if (m == k) return;
            std::swap(heap[k], heap[m]);
            k = m;
        }
    };
    // Going from the last entry up to the root, both subtrees are in heap order before their
    // parent is placed.
    for (std::size_t k = heap.size(); k-- > 0;) siftDown(k);
    for (std::uint32_t delivered = 0; delivered < pst->ulRecordsSorted; ++delivered) {
        // Running dry before ulRecordsSorted records were delivered means the runs and the total
        // disagree.
        if (heap.empty()) return Logged(*pst, SORT_ERR_STREAM);
        Cursor &c = cur[heap[0]];
        // Delivered from the slice before a refill may overwrite it.
        INTERNAL_ERROR e = 0;
        // On a collision stop e is still 0; SortMerge then turns the counter into SORT_ERR_UNIQUE.
        if (!d.Take(SortSlot(pst, c.ulPos), &e)) return e;
        ++c.ulPos;
        --c.ulLoaded;
        if (c.ulLoaded == 0)
            if ((e = Refill(pst, c)) != 0) return e;
        // This run is used up: the last heap entry takes its place at the root and is sifted down
        // below. If the run goes on, the same sift places its new head record.
        if (c.ulLoaded == 0) {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) siftDown(0);
    }
    return 0;
}

} // namespace

// Delivers from the buffer when no run was written, otherwise from the file. Merging uses up each
// run's ulRemaining, so the file path works once per sort. With nothing sorted it returns 0
// without calling the consumer.
INTERNAL_ERROR SortMerge(SORT_CONTROL *pst, void *pvState, SORT_CONSUMER pfnConsumer, bool bGroup)
{
    if (pst->ulRecordsSorted == 0) return 0;
    Deliverer d(pst, pvState, pfnConsumer, bGroup);
    INTERNAL_ERROR e = 0;
    if (!pst->vRuns.empty()) {
        // The merge needs the whole buffer for its slices, so the records still in it must become
        // the last run first.
        if (pst->ulBuffered)
            if ((e = SortWriteRun(pst)) != 0) return e;
        e = MergeRuns(pst, d);
    } else {
        for (std::uint32_t i = 0; i < pst->ulBuffered; ++i) {
            PrefetchSlot(pst, i + kPrefetchAhead);
            if (!d.Take(SortSlot(pst, OrderedSlot(pst, i)), &e)) break;
        }
    }
    if (!e) e = d.Finish();
    if (e) return e;
    // Even one collision fails the sort, though records were delivered until the end or the stop.
    if (pst->pulCollisions && *pst->pulCollisions > 0) return Logged(*pst, SORT_ERR_UNIQUE);
    return 0;
}

// May be called repeatedly. strFileName is kept, so a later sort with the same control can create
// its file again.
void SortFree(SORT_CONTROL *pst)
{
    pst->vParts.clear();
    pst->mBuffer.Free();
    pst->mItems.Free();
    pst->mScratch.Free();
    pst->ulOrdered = 0;
    pst->vRuns.clear();
    pst->ulCapacity = pst->ulBuffered = 0;
    if (pst->bFileCreated) {
        // The handle is closed before the file is deleted.
        plat::CloseHandle(pst->hFile);
        // One retry: a transient failure must not leave the run file behind.
        if (!plat::DeleteFile(pst->strFileName) && !plat::DeleteFile(pst->strFileName))
            LOG_ERROR(plat::GetLastError(), pst->ulConnection, pst->strFileName.c_str());
        pst->bFileCreated = false;
    }
}
