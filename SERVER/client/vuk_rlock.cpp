// The record-lock table and the record cache of a table object.
#include "client/vuk_rlock.h"

#include <cstring>

#include "client/client_errors.h"
#include "runtime/alloc.h"

namespace {
// Keeps two containers: a hash table of record numbers with lock flags, and a cache of record
// images found by binary search. In the table each bucket is a chain in ascending record order;
// Find and Remove stop early on that order, so Add must keep it. First and Next share one cursor
// stored in the table, so only one walk runs at a time, and RemoveAll takes it over. In the cache,
// images stay where they were first written while a separate index of record and offset pairs is
// kept sorted. PrepareBatch makes room before StoreBatch feeds entries one by one to Put.
constexpr std::uint16_t kPrimes[10] = {101, 199, 293, 397, 499, 599, 691, 797, 887, 997};
}

// ---- record-lock table -------------------------------------------------------------------------

std::uint16_t CRLOCK_TABLE::BucketsFor(std::uint32_t n)
{
    // n x 0.000009 in integers, so that 111,111 and 111,112 fall on the right sides.
    if (n > 999999) return 997;
    // For example, 500,000 gives 4,500,000 / 1,000,000 = 4, so 499 buckets. The largest n to get
    // here, 999,999, gives index 8, inside the array.
    return kPrimes[std::uint64_t(n) * 9 / 1000000];
}

CRLOCK_TABLE::CRLOCK_TABLE(std::uint32_t ulExpected) : usBuckets(BucketsFor(ulExpected))
{
    ppHeads = static_cast<NODE **>(MEM_ALLOC(sizeof(NODE *) * usBuckets));
    if (!ppHeads) {
        // ppHeads stays null while usBuckets is already set, so the other methods test the pointer
        // and not the bucket count.
        JexSetInternalError(5001, __FILE__, __LINE__);
        return;
    }
    std::memset(ppHeads, 0, sizeof(NODE *) * usBuckets);
}

CRLOCK_TABLE::~CRLOCK_TABLE()
{
    RemoveAll();
    MemFree(ppHeads);
}

CRLOCK_TABLE::NODE *CRLOCK_TABLE::Find(std::uint32_t ulRecord) const
{
    if (!ppHeads) return nullptr;
    for (NODE *p = ppHeads[ulRecord % usBuckets]; p && p->ulRecord <= ulRecord; p = p->pNext)
        if (p->ulRecord == ulRecord) return p;
    return nullptr;
}

// The new flags b replace an implicit lock, and explicit and deferred replace each other;
// otherwise the old lock kind stays and only b's marks are added. Old marks survive in each case.
// With o = 0x09 (explicit, deleted) and b = 0x04 (deferred), k is 0x01, r becomes 0x04 and the
// result is 0x0C. With o = 0x01 and b = 0x02 the lock stays explicit.
std::uint8_t CRLOCK_TABLE::MergeFlags(std::uint8_t o, std::uint8_t b)
{
    constexpr std::uint8_t kMarks = VUK_LOCK_JXB_DELETED | VUK_LOCK_JXB_APPENDED;
    if (b == VUK_LOCK_JXB_DELETED || b == VUK_LOCK_JXB_APPENDED) return std::uint8_t(o | b);
    const std::uint8_t k = std::uint8_t(o & ~kMarks);
    std::uint8_t r;
    if (k == VUK_LOCK_IMPLICIT || (k == VUK_LOCK_DEFERRED && (b & VUK_LOCK_EXPLICIT)) ||
        (k == VUK_LOCK_EXPLICIT && (b & VUK_LOCK_DEFERRED)))
        r = b;
    else
        r = std::uint8_t(k | (b & kMarks));
    return std::uint8_t(r | (o & kMarks));
}

std::uint32_t CRLOCK_TABLE::Add(std::uint32_t ulRecord, std::uint8_t ucFlags)
{
    if (!ppHeads) return JexSetInternalError(5001, __FILE__, __LINE__);
    // pp points at the link to change, not at a node, so inserting at the head of a chain needs no
    // special case.
    NODE **pp = &ppHeads[ulRecord % usBuckets];
    while (*pp && (*pp)->ulRecord < ulRecord) pp = &(*pp)->pNext;
    if (*pp && (*pp)->ulRecord == ulRecord) {
        (*pp)->ucFlags = MergeFlags((*pp)->ucFlags, ucFlags);
        return 0;
    }
    NODE *n = static_cast<NODE *>(MEM_ALLOC(sizeof(NODE)));
    if (!n) return JexSetInternalError(5001, __FILE__, __LINE__);
    n->ulRecord = ulRecord;
    n->ucFlags = ucFlags;
    n->pNext = *pp;
    *pp = n;
    ++ulCount;
    return 0;
}

int CRLOCK_TABLE::GetFlags(std::uint32_t ulRecord, std::uint8_t *pucFlags) const
{
    const NODE *p = ulCount ? Find(ulRecord) : nullptr;
    if (!p) return 0;
    *pucFlags = p->ucFlags;
    return 1;
}

// Unlike Add, this doesn't insert: an absent record gives 0 and the table stays as it was.
int CRLOCK_TABLE::Merge(std::uint32_t ulRecord, std::uint8_t ucFlags)
{
    NODE *p = Find(ulRecord);
    if (!p) return 0;
    p->ucFlags = MergeFlags(p->ucFlags, ucFlags);
    return 1;
}

void CRLOCK_TABLE::Remove(std::uint32_t ulRecord)
{
    if (!ppHeads) return;
    for (NODE **pp = &ppHeads[ulRecord % usBuckets]; *pp && (*pp)->ulRecord <= ulRecord; pp = &(*pp)->pNext) {
        if ((*pp)->ulRecord != ulRecord) continue;
        NODE *n = *pp;
        // Moves the walk's cursor off the node before it is freed, so a caller may remove records
        // between First and Next.
        if (pIterNode == n) pIterNode = n->pNext;
        *pp = n->pNext;
        MemFree(n);
        --ulCount;
        return;
    }
}

void CRLOCK_TABLE::ClearMarks()
{
    if (!ppHeads) return;
    for (std::uint16_t b = 0; b < usBuckets; ++b)
        for (NODE *p = ppHeads[b]; p; p = p->pNext)
            p->ucFlags = std::uint8_t(p->ucFlags & ~(VUK_LOCK_JXB_DELETED | VUK_LOCK_JXB_APPENDED));
}

// Returns the record under the cursor and moves on, crossing empty buckets. Zero means the end, so
// record numbers in the table have to be nonzero.
std::uint32_t CRLOCK_TABLE::Step()
{
    if (!ppHeads) return 0;
    while (!pIterNode) {
        if (++usIterBucket >= usBuckets) return 0;
        pIterNode = ppHeads[usIterBucket];
    }
    NODE *n = pIterNode;
    const std::uint32_t ulRecord = n->ulRecord;
    pIterNode = n->pNext;
    if (usIterRemove) {
        // A node returned first in its chain is the chain's head.
        ppHeads[usIterBucket] = n->pNext;
        MemFree(n);
        --ulCount;
    }
    return ulRecord;
}

// Must come before Next: it sets the cursor to bucket 0 and fixes whether each step also frees the
// node it returns.
std::uint32_t CRLOCK_TABLE::First(bool bRemove)
{
    usIterRemove = bRemove ? 1 : 0;
    usIterBucket = 0;
    pIterNode = ppHeads ? ppHeads[0] : nullptr;
    return Step();
}

std::uint32_t CRLOCK_TABLE::Next() { return Step(); }

std::uint32_t CRLOCK_TABLE::ListByFlags(std::uint8_t ucMask, std::uint32_t **ppulOut, std::uint32_t *pulCount)
{
    *ppulOut = nullptr;
    *pulCount = 0;
    if (!ulCount) return 0;
    // Sized for the whole table, since the number of matches isn't known yet. The result is in
    // bucket order: with 101 buckets, records 1, 2 and 102 come out as 1, 102, 2.
    auto *pul = static_cast<std::uint32_t *>(MEM_ALLOC(std::size_t(ulCount) * 4));
    if (!pul) return JexSetInternalError(5001, __FILE__, __LINE__);
    std::memset(pul, 0, std::size_t(ulCount) * 4);
    std::uint32_t n = 0;
    for (std::uint16_t b = 0; b < usBuckets; ++b)
        for (NODE *p = ppHeads[b]; p; p = p->pNext)
            if (p->ucFlags & ucMask) pul[n++] = p->ulRecord;
    if (!n) {
        MemFree(pul);
        return 0;
    }
    *ppulOut = pul;
    *pulCount = n;
    return 0;
}

void CRLOCK_TABLE::RemoveAll()
{
    if (!ppHeads) return;
    for (std::uint32_t r = First(true); r; r = Next()) {
    }
}

// ---- record cache ------------------------------------------------------------------------------

CRECORD_CACHE::CRECORD_CACHE(std::uint32_t ulLength) : ulRecordLength(ulLength)
{
    // Caps the data at 1 MiB, counting 4 bytes per entry for the record number. A length of 100
    // gives 1048576 / 104 = 10082 entries, of which 1024 are allocated at first; a record too
    // large for the cap still gets one slot.
    ulMaximum = 1048576u / (ulLength + 4u);
    if (ulMaximum < 1) ulMaximum = 1;
    const std::uint32_t ulInitial = ulMaximum < 1024 ? ulMaximum : 1024;
    if (Allocate(ulInitial)) JexSetLastError(5001, "initializing record cache");
}

// Capacity equals the maximum from the start, so this cache doesn't grow. With a count of 0, Put
// stores nothing and still returns 0.
CRECORD_CACHE::CRECORD_CACHE(std::uint32_t ulLength, std::uint32_t ulCount) : ulRecordLength(ulLength), ulMaximum(ulCount)
{
    if (Allocate(ulCount)) JexSetLastError(5001, "initializing record cache");
}

CRECORD_CACHE::~CRECORD_CACHE()
{
    MemFree(pucData);
    MemFree(pulIndex);
}

std::uint32_t CRECORD_CACHE::Allocate(std::uint32_t n)
{
    // Both blocks are obtained before the old ones are released, so a failure leaves the members
    // unchanged. Entries aren't carried over.
    auto *d = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(n ? n : 1) * (ulRecordLength + 4)));
    auto *x = static_cast<std::uint32_t *>(MEM_ALLOC(std::size_t(n ? n : 1) * 8));
    if (!d || !x) {
        MemFree(d);
        MemFree(x);
        return 5001;
    }
    MemFree(pucData);
    MemFree(pulIndex);
    pucData = d;
    pulIndex = x;
    ulCapacity = n;
    return 0;
}

// The position of the record, or where it would be inserted.
std::uint32_t CRECORD_CACHE::Search(std::uint32_t ulRecord, bool *pbFound) const
{
    // Entries before lo are below ulRecord, and those from hi on are at or above it, so lo ends at
    // the first entry not below it, or at ulEntries.
    std::uint32_t lo = 0, hi = ulEntries;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (pulIndex[2 * mid] < ulRecord) lo = mid + 1;
        else hi = mid;
    }
    *pbFound = lo < ulEntries && pulIndex[2 * lo] == ulRecord;
    return lo;
}

void CRECORD_CACHE::Find(std::uint32_t ulRecord, std::uint8_t *pucImage, bool *pbFound, bool *pbLast)
{
    *pbFound = false;
    if (pbLast) *pbLast = false;
    if (!Valid()) return;
    bool bFound = false;
    const std::uint32_t i = Search(ulRecord, &bFound);
    ulLastSearch = i;
    if (!bFound) return;
    *pbFound = true;
    if (pucImage) std::memcpy(pucImage, pucData + pulIndex[2 * i + 1] + 4, ulRecordLength);
    if (pbLast) *pbLast = ulRecord == ulLastOfBatch;
}

std::uint32_t CRECORD_CACHE::Put(std::uint32_t ulRecord, const std::uint8_t *pucImage)
{
    if (!Valid() || ulMaximum == 0) return 0;
    bool bFound = false;
    std::uint32_t i = Search(ulRecord, &bFound);
    ulLastSearch = i;
    if (bFound) {
        std::memcpy(pucData + pulIndex[2 * i + 1] + 4, pucImage, ulRecordLength);
        return 0;
    }
    if (ulEntries >= ulMaximum) {
        // Full: the entry at the insertion point takes the record in place;
        // the index stays sorted without moving anything.
        if (i >= ulEntries) i = ulEntries - 1;
        // The slot's offset is kept and only its contents change. In a full cache of 10, 20, 30,
        // putting 25 overwrites 30, and so does putting 40.
        pulIndex[2 * i] = ulRecord;
        std::uint8_t *p = pucData + pulIndex[2 * i + 1];
        std::memcpy(p, &ulRecord, 4);
        std::memcpy(p + 4, pucImage, ulRecordLength);
        return 0;
    }
    if (ulEntries == ulCapacity) {
        std::uint32_t ulNew = ulCapacity * 2;
        if (ulNew > ulMaximum) ulNew = ulMaximum;
        if (ulNew < 1) ulNew = 1;
        auto *d = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ulNew) * (ulRecordLength + 4)));
        auto *x = static_cast<std::uint32_t *>(MEM_ALLOC(std::size_t(ulNew) * 8));
        if (!d || !x) {
            MemFree(d);
            MemFree(x);
            return JexSetLastError(5001, nullptr);
        }
        // Index offsets are relative to pucData, so they stay valid after the move.
        std::memcpy(d, pucData, std::size_t(ulEntries) * (ulRecordLength + 4));
        std::memcpy(x, pulIndex, std::size_t(ulEntries) * 8);
        MemFree(pucData);
        MemFree(pulIndex);
        pucData = d;
        pulIndex = x;
        ulCapacity = ulNew;
    }
    // The image goes after the last one whatever its record number; only the index pairs shift to
    // keep the order.
    const std::uint32_t ulOffset = ulEntries * (ulRecordLength + 4);
    std::memcpy(pucData + ulOffset, &ulRecord, 4);
    std::memcpy(pucData + ulOffset + 4, pucImage, ulRecordLength);
    std::memmove(pulIndex + 2 * (i + 1), pulIndex + 2 * i, std::size_t(ulEntries - i) * 8);
    pulIndex[2 * i] = ulRecord;
    pulIndex[2 * i + 1] = ulOffset;
    ++ulEntries;
    return 0;
}

std::uint32_t CRECORD_CACHE::StoreBatch(const std::uint8_t *pucBatch, std::uint32_t ulCount)
{
    if (!ulCount) return 0;
    std::uint32_t ulRecord = 0;
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        const std::uint8_t *p = pucBatch + std::size_t(i) * (ulRecordLength + 4);
        std::memcpy(&ulRecord, p, 4);
        if (std::uint32_t e = Put(ulRecord, p + 4)) return e;
    }
    // This is the last entry in batch order, not the highest number, and it is set only once the
    // whole batch is stored.
    ulLastOfBatch = ulRecord;
    return 0;
}

// Call before storing n incoming records. A record found that doesn't end the latest batch needs
// no room. With a maximum of 10082, 10050 entries, n = 40 and a record not found, 10091 doesn't
// fit, so the cache is emptied.
std::uint32_t CRECORD_CACHE::PrepareBatch(bool bFound, bool bLast, std::uint32_t n, std::uint32_t ulRecord,
                                          const std::uint8_t *pucImage)
{
    std::uint32_t ulExtra;
    if (!bFound) ulExtra = 1;
    else if (bLast) ulExtra = 0;
    else return 0;
    if (std::uint64_t(ulEntries) + n + ulExtra <= ulMaximum) return 0;
    ulEntries = 0;
    // Only the first overflow resizes, to one batch plus one record; later ones just empty the
    // cache. The pointers are nulled so that Allocate can't free them again and Valid() is false
    // if it fails.
    if (!ucResized) {
        MemFree(pucData);
        MemFree(pulIndex);
        pucData = nullptr;
        pulIndex = nullptr;
        ulCapacity = 0;
        ulLastOfBatch = 0xFFFFFFFFu;
        ulLastSearch = 0xFFFFFFFFu;
        ulMaximum = n + 1;
        ucResized = 1;
        if (Allocate(n + 1)) return JexSetLastError(5001, nullptr);
    }
    // The current record was dropped with the rest, so it is put back. pucImage must therefore be
    // the caller's own buffer, not memory inside the cache.
    if (bFound) return Put(ulRecord, pucImage);
    return 0;
}

void CRECORD_CACHE::Clear()
{
    // Buffers and capacity are kept for reuse, and ullStamp is left for the caller to update.
    ulEntries = 0;
    ulLastOfBatch = 0xFFFFFFFFu;
    ulLastSearch = 0xFFFFFFFFu;
}
