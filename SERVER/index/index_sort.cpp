#include "index/index_sort.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "table/charset.h"

namespace {

INTERNAL_ERROR Logged(const SORT_CONTROL &st, INTERNAL_ERROR e)
{
    LOG_ERROR(e, st.ulConnection, st.strFileName.empty() ? nullptr : st.strFileName.c_str());
    return e;
}

INTERNAL_ERROR SystemFailure(const SORT_CONTROL &st, INTERNAL_ERROR e)
{
    LOG_ERROR(plat::GetLastError(), st.ulConnection, st.strFileName.c_str());
    return Logged(st, e);
}

std::uint32_t GetNative32(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

int Sign(int d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The weight table of the collated parts (null: bytes).
const std::uint8_t *Weights(const SORT_CONTROL &st)
{
    return IntrnGetTables(st.ucAnsi != 0).pucWeights;
}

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

int CompareWith(const SORT_CONTROL &st, const std::uint8_t *pucWeights, const std::uint8_t *a, const std::uint8_t *b)
{
    for (const SORT_PART &p : st.vParts)
        if (const int c = ComparePart(p, pucWeights, a, b)) return c;
    return 0;
}

// Eight bytes of the first part as they compare, big-endian: equal prefixes
// say nothing, different ones decide.
std::uint64_t Prefix(const SORT_PART &p, const std::uint8_t *pucWeights, const std::uint8_t *r)
{
    std::uint64_t v = 0;
    if (p.usFlags & SORT_PART_U32) {
        v = std::uint64_t(GetNative32(r + p.usOffset)) << 32;
    } else {
        const bool bBytes = (p.usFlags & SORT_PART_BYTES) || !pucWeights;
        for (std::uint32_t i = 0; i < 8; ++i) {
            std::uint64_t w = 0;
            if (i < p.usLength) w = bBytes ? r[p.usOffset + i] : pucWeights[r[p.usOffset + i]];
            v = (v << 8) | w;
        }
    }
    return (p.usFlags & SORT_PART_DESCENDING) ? ~v : v;
}

struct SortItem {
    std::uint64_t ullPrefix;
    std::uint32_t ulIndex;
};

} // namespace

SORT_CONTROL::~SORT_CONTROL() { SortFree(this); }

int SortCompare(const SORT_CONTROL &st, const std::uint8_t *a, const std::uint8_t *b)
{
    return CompareWith(st, Weights(st), a, b);
}

INTERNAL_ERROR SortInit(SORT_CONTROL *pst, std::uint32_t ulRecordsExpected, std::uint32_t ulRecordSize,
                        std::uint16_t usPartCount, std::uint32_t ulSortKb, bool bContent)
{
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
    for (;;) {
        try {
            pst->vBuffer.resize(std::size_t(ullSize));
            break;
        } catch (const std::bad_alloc &) {
            ullSize -= ullSize / 8;
            if (ullSize < ulRecordSize || ullSize / 8 == 0) return Logged(*pst, SORT_ERR_NO_MEMORY);
        }
    }
    pst->ulCapacity = std::uint32_t(ullSize / ulRecordSize);
    // A merge gives each run one slice of the buffer; fewer than two records
    // per slice cannot make progress worth the name.
    const std::uint64_t ullRecords = bContent ? std::uint64_t(ulRecordsExpected) * 100 : ulRecordsExpected;
    const std::uint64_t g = (ullRecords ? ullRecords - 1 : 0) / pst->ulCapacity + 2;
    if (pst->ulCapacity < ullRecords && std::uint64_t(pst->ulCapacity) * ulRecordSize / g < 2ull * ulRecordSize) {
        pst->vBuffer.clear();
        pst->vBuffer.shrink_to_fit();
        return Logged(*pst, SORT_ERR_TOO_SMALL);
    }
    pst->vRuns.clear();
    pst->vRuns.reserve(std::size_t(std::min<std::uint64_t>(g, 4096)));
    return 0;
}

void SortSetKeyPart(SORT_CONTROL *pst, std::uint16_t usPart, std::uint16_t usOffset, std::uint16_t usLength,
                    std::uint16_t usFlags)
{
    if (usPart >= pst->vParts.size()) return;
    pst->vParts[usPart] = SORT_PART{usOffset, usLength, usFlags};
}

INTERNAL_ERROR SortRunInMemory(SORT_CONTROL *pst, std::uint32_t n)
{
    if (n > pst->ulCapacity) n = pst->ulCapacity;
    const std::uint32_t rs = pst->ulRecordSize;
    std::vector<SortItem> items;
    try {
        items.resize(n);
    } catch (const std::bad_alloc &) {
        return Logged(*pst, SORT_ERR_NO_MEMORY);
    }
    const std::uint8_t *w = Weights(*pst);
    const std::uint8_t *base = pst->vBuffer.data();
    const SORT_PART first = pst->vParts.empty() ? SORT_PART{0, std::uint16_t(rs), SORT_PART_BYTES} : pst->vParts[0];
    for (std::uint32_t i = 0; i < n; ++i) items[i] = SortItem{Prefix(first, w, base + std::size_t(i) * rs), i};
    const SORT_CONTROL &st = *pst;
    std::sort(items.begin(), items.end(), [&](const SortItem &a, const SortItem &b) {
        if (a.ullPrefix != b.ullPrefix) return a.ullPrefix < b.ullPrefix;
        const int c = CompareWith(st, w, base + std::size_t(a.ulIndex) * rs, base + std::size_t(b.ulIndex) * rs);
        return c != 0 ? c < 0 : a.ulIndex < b.ulIndex;
    });
    // Records move once, cycle by cycle, with one record of extra space.
    std::vector<std::uint8_t> swap(rs);
    std::vector<bool> done(n, false);
    std::uint8_t *buf = pst->vBuffer.data();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (done[i] || items[i].ulIndex == i) {
            done[i] = true;
            continue;
        }
        std::memcpy(swap.data(), buf + std::size_t(i) * rs, rs);
        std::uint32_t j = i;
        while (items[j].ulIndex != i) {
            const std::uint32_t k = items[j].ulIndex;
            std::memcpy(buf + std::size_t(j) * rs, buf + std::size_t(k) * rs, rs);
            done[j] = true;
            j = k;
        }
        std::memcpy(buf + std::size_t(j) * rs, swap.data(), rs);
        done[j] = true;
    }
    pst->ulRecordsSorted += n;
    pst->ulBuffered = n;
    return 0;
}

INTERNAL_ERROR SortWriteRun(SORT_CONTROL *pst)
{
    if (!pst->bFileCreated) {
        if (pst->strFileName.empty()) return Logged(*pst, SORT_ERR_CREATE);
        if (!plat::CreateFile(pst->strFileName, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                              plat::kFileAttributeNormal, pst->hFile))
            return SystemFailure(*pst, SORT_ERR_CREATE);
        pst->bFileCreated = true;
    }
    SORT_RUN r;
    r.ulRecords = r.ulRemaining = pst->ulBuffered;
    r.ullOffset = pst->ullBytesWritten;
    const std::uint32_t ulBytes = pst->ulBuffered * pst->ulRecordSize;
    std::uint32_t ulDone = 0;
    if (ulBytes && (!plat::WriteFileAt(pst->hFile, pst->vBuffer.data(), ulBytes, pst->ullBytesWritten, &ulDone) ||
                    ulDone != ulBytes))
        return SystemFailure(*pst, SORT_ERR_WRITE);
    pst->vRuns.push_back(r);
    pst->ullBytesWritten += ulBytes;
    pst->ulBuffered = 0;
    return 0;
}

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

INTERNAL_ERROR SortFinishInput(SORT_CONTROL *pst)
{
    return SortRunInMemory(pst, pst->ulBuffered);
}

namespace {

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
    const std::uint64_t at = r.ullOffset + std::uint64_t(r.ulRecords - r.ulRemaining) * rs;
    std::uint32_t ulDone = 0;
    if (!plat::ReadFileAt(pst->hFile, SortSlot(pst, c.ulStart), n * rs, at, &ulDone) || ulDone != n * rs) {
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
        if (count_ && std::memcmp(prev_.data(), rec, prev_.size()) != 0) {
            if ((*pe = pfn_(state_, prev_.data(), std::uint16_t(count_))) != 0) return false;
            count_ = 0;
            if (Stopped()) return false;
        }
        std::memcpy(prev_.data(), rec, prev_.size());
        if (count_ < SORT_MAX_OCCURRENCES) ++count_;
        return true;
    }
    INTERNAL_ERROR Finish()
    {
        if (group_ && count_ && !Stopped()) return pfn_(state_, prev_.data(), std::uint16_t(count_));
        return 0;
    }
    bool Stopped() const { return pst_->pulCollisions && *pst_->pulCollisions >= SORT_MAX_COLLISIONS; }

private:
    SORT_CONTROL *pst_;
    void *state_;
    SORT_CONSUMER pfn_;
    bool group_;
    std::vector<std::uint8_t> prev_;
    std::uint32_t count_ = 0;
};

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
    const std::uint32_t rs = pst->ulRecordSize;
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
    for (std::size_t k = heap.size(); k-- > 0;) siftDown(k);
    std::vector<std::uint8_t> rec(rs);
    for (std::uint32_t delivered = 0; delivered < pst->ulRecordsSorted; ++delivered) {
        if (heap.empty()) return Logged(*pst, SORT_ERR_STREAM);
        Cursor &c = cur[heap[0]];
        // The consumer gets a copy: a refill may overwrite the slice.
        std::memcpy(rec.data(), SortSlot(pst, c.ulPos), rs);
        ++c.ulPos;
        --c.ulLoaded;
        if (c.ulLoaded == 0)
            if (const INTERNAL_ERROR e = Refill(pst, c)) return e;
        if (c.ulLoaded == 0) {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) siftDown(0);
        INTERNAL_ERROR e = 0;
        if (!d.Take(rec.data(), &e)) return e;
    }
    return 0;
}

} // namespace

INTERNAL_ERROR SortMerge(SORT_CONTROL *pst, void *pvState, SORT_CONSUMER pfnConsumer, bool bGroup)
{
    if (pst->ulRecordsSorted == 0) return 0;
    Deliverer d(pst, pvState, pfnConsumer, bGroup);
    INTERNAL_ERROR e = 0;
    if (!pst->vRuns.empty()) {
        if (pst->ulBuffered)
            if ((e = SortWriteRun(pst)) != 0) return e;
        e = MergeRuns(pst, d);
    } else {
        for (std::uint32_t i = 0; i < pst->ulBuffered; ++i)
            if (!d.Take(SortSlot(pst, i), &e)) break;
    }
    if (!e) e = d.Finish();
    if (e) return e;
    if (pst->pulCollisions && *pst->pulCollisions > 0) return Logged(*pst, SORT_ERR_UNIQUE);
    return 0;
}

void SortFree(SORT_CONTROL *pst)
{
    pst->vParts.clear();
    pst->vBuffer.clear();
    pst->vBuffer.shrink_to_fit();
    pst->vRuns.clear();
    pst->ulCapacity = pst->ulBuffered = 0;
    if (pst->bFileCreated) {
        plat::CloseHandle(pst->hFile);
        // One retry: a transient failure must not leave the run file behind.
        if (!plat::DeleteFile(pst->strFileName) && !plat::DeleteFile(pst->strFileName))
            LOG_ERROR(plat::GetLastError(), pst->ulConnection, pst->strFileName.c_str());
        pst->bFileCreated = false;
    }
}
