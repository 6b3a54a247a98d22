/*
 * Moves whole index pages between the tree code and either a byte vector or an open file, turning
 * each position into a checked byte offset first. The file store can also keep raw pages and
 * decoded leaves in two direct-mapped tables that share one slot number, derived from the page
 * number. An entry counts only while the file's change stamp equals the one it was read under.
 * Nothing is kept until KeepPages has supplied a critical section. A leaf reader takes LeafStamp,
 * reads and decodes the page, then hands both to KeepLeaf.
 */
#include "index/compact_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "client/error_codes.h"
#include "index/compact_leaf.h"

namespace {

constexpr INTERNAL_ERROR kReadError = ERR_FILE_READ;
constexpr INTERNAL_ERROR kWriteError = ERR_FILE_WRITE;
// A written page must end at or below this, so that its byte offset fits a 32-bit position. With
// 512-byte pages the last page that can be written starts at 4294966272.
constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;
// Divided by the page size to give the slot count, with a floor of 16: 512-byte pages get 4096
// slots.
constexpr std::uint32_t kKeptBytes = 2u << 20;
constexpr std::size_t kKeptLeafBytes = 4u << 20;
// What a prefetch asks for of one page or of one part of a leaf.
constexpr std::size_t kPrefetchBytes = 1024;
// Levels one hold of a descent visits at most.
constexpr int kMaxKeptLevels = 64;

// Capacity counts, not size: a vector assigned a shorter leaf may hold on to its larger buffer,
// and the limit in KeepLeaf is about memory held. Keys of 1000 bytes with 100 record numbers and
// no occurrences, all without slack, count 1400.
std::size_t LeafBytes(const CIDX_LEAF &st)
{
    return st.vKeys.capacity() + st.vRecnos.capacity() * sizeof(std::uint32_t) +
           st.vOccurrences.capacity() * sizeof(std::uint16_t);
}

} // namespace

CIDX_STORE::CIDX_STORE(std::uint32_t ulPageSize, bool bPageNumbers)
    : ulPageSize_(ulPageSize), bPageNumbers_(bPageNumbers)
{
    // A page size of 512 gives shift 9. Any size that is not a power of two leaves kNoShift, and
    // the divisions are done in full.
    if (std::has_single_bit(ulPageSize)) ucPageShift_ = std::uint8_t(std::countr_zero(ulPageSize));
}

// A page number is multiplied in 64 bits, so a large one cannot wrap: number 3 with 512-byte pages
// gives 1536. The offset is not compared with the file's size here; callers do that.
bool CIDX_STORE::Offset(std::uint32_t ulPos, std::uint64_t *pullOffset) const
{
    if (bPageNumbers_) {
        *pullOffset = std::uint64_t(ulPos) * ulPageSize_;
        return true;
    }
    *pullOffset = ulPos;
    // For a power of two the low bits are the remainder: 1000 & 511 is 488, so 1000 is refused,
    // while 1024 passes.
    return ucPageShift_ != kNoShift ? (ulPos & (ulPageSize_ - 1)) == 0 : ulPos % ulPageSize_ == 0;
}

INTERNAL_ERROR CIDX_MEMORY_STORE::ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > vImage.size()) return CIDX_ERR_CORRUPT;
    std::memcpy(pucPage, vImage.data() + ullOfs, ulPageSize_);
    ullReads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A write past the end grows the image and zero-fills the gap: 512 bytes written at offset 1024 of
// an empty image leave a size of 1536.
INTERNAL_ERROR CIDX_MEMORY_STORE::WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    if (ullOfs + ulPageSize_ > vImage.size()) vImage.resize(ullOfs + ulPageSize_);
    std::memcpy(vImage.data() + ullOfs, pucPage, ulPageSize_);
    ullWrites.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// An image that is not a whole number of pages is refused, since its end would not be a page
// position. At 1536 bytes with 512-byte pages the new position is 3 as a page number or 1536 as an
// offset.
INTERNAL_ERROR CIDX_MEMORY_STORE::AppendPage(std::uint32_t *pulPos)
{
    const std::uint64_t ullSize = vImage.size();
    if (ullSize % ulPageSize_ != 0 || ullSize + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    vImage.resize(ullSize + ulPageSize_);
    *pulPos = bPageNumbers_ ? std::uint32_t(ullSize / ulPageSize_) : std::uint32_t(ullSize);
    return 0;
}

// The file is not owned and must outlive the store. When its size cannot be read, ullSize_ stays 0
// and reads are refused as past the end until Refresh succeeds or a write extends it. ulKeptSlots_
// is declared before bSlotMask_, which is computed from it.
CIDX_FILE_STORE::CIDX_FILE_STORE(plat::File *pFile, std::uint32_t ulPageSize, bool bPageNumbers, std::string strName)
    : CIDX_STORE(ulPageSize, bPageNumbers), pFile_(pFile), strName_(std::move(strName)),
      ulKeptSlots_(std::max<std::uint32_t>(16, kKeptBytes / std::max<std::uint32_t>(ulPageSize, 1))),
      bSlotMask_(std::has_single_bit(ulKeptSlots_))
{
    std::uint64_t ullSize = 0;
    if (plat::GetFileSize(*pFile_, &ullSize)) ullSize_ = ullSize;
}

// On failure the size noted before stays in force.
INTERNAL_ERROR CIDX_FILE_STORE::Refresh()
{
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(*pFile_, &ullSize)) {
        LOG_ERROR(kReadError, 0, strName_.c_str());
        return kReadError;
    }
    ullSize_ = ullSize;
    return 0;
}

std::uint64_t CIDX_FILE_STORE::Size() const { return ullSize_; }

void CIDX_FILE_STORE::KeepPages(plat::CriticalSection *pcs)
{
    plat::CriticalSection *pcsNone = nullptr;
    // The exchange succeeds only from null: of two threads arriving together one wins, and both
    // then lock the same section. Replacing it later would leave the copies guarded by two
    // different locks.
    if (pcs && !pcsKept_.load(std::memory_order_acquire))
        pcsKept_.compare_exchange_strong(pcsNone, pcs, std::memory_order_acq_rel);
}

// Tries the slot's copy, then the file, then files what it read in the slot. The section is not
// held during the file read, so readers that miss do not wait for each other's I/O.
INTERNAL_ERROR CIDX_FILE_STORE::ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > ullSize_) return CIDX_ERR_CORRUPT;
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    // Taken once, ahead of both lookup and read: a copy must match it, and a page read below is
    // filed under it. A stamp of 0 keeps nothing.
    const std::uint64_t ullStamp = pcs ? plat::FileChangeStamp(*pFile_) : 0;
    // With 4096 slots, pages 5 and 4101 share slot 5 and replace each other.
    const std::size_t nSlot = SlotOf(ullOfs);
    if (pcs) {
        plat::CsGuard g(*pcs);
        if (pKept_) {
            const KEPT_PAGE &k = pKept_[nSlot];
            // The offset tells apart the pages that share a slot, the stamp the contents of one
            // page before and after a write.
            if (k.ullOffset == ullOfs && k.ullStamp == ullStamp) {
                std::memcpy(pucPage, KeptData(nSlot), ulPageSize_);
                return 0;
            }
        }
    }
    if (!plat::ReadFileAtExact(*pFile_, pucPage, ulPageSize_, ullOfs)) {
        LOG_ERROR(kReadError, 0, strName_.c_str());
        return kReadError;
    }
    ullReads.fetch_add(1, std::memory_order_relaxed);
    // Kept only when no write came between the stamp and the read.
    if (pcs && ullStamp && plat::FileChangeStamp(*pFile_) == ullStamp) {
        plat::CsGuard g(*pcs);
        if (!pKept_) {
            // No copies kept when memory runs out: the next read goes to the
            // file again.
            pKeptData_.reset(new (std::nothrow) std::uint8_t[std::size_t(ulKeptSlots_) * ulPageSize_]);
            if (pKeptData_) pKept_.reset(new (std::nothrow) KEPT_PAGE[ulKeptSlots_]);
            // Both arrays exist or neither does: a non-null pKept_ is what ReadPage, VisitPage and
            // the kept descent test before they use pKeptData_.
            if (!pKept_) {
                pKeptData_.reset();
                return 0;
            }
            // From here on the buffer is neither moved nor freed while the store lives, so
            // PrefetchLeaf may compute addresses in it without the section.
            pKeptDataMade_.store(pKeptData_.get(), std::memory_order_release);
        }
        KEPT_PAGE &k = pKept_[nSlot];
        std::memcpy(KeptData(nSlot), pucPage, ulPageSize_);
        k.ullOffset = ullOfs;
        k.ullStamp = ullStamp;
    }
    return 0;
}

std::uint8_t *CIDX_FILE_STORE::KeptData(std::size_t nSlot) const
{
    return pKeptData_.get() + nSlot * ulPageSize_;
}

// Answers from the kept copy alone and does not read the file. The pointer pfn gets is good only
// during the call, because another page may take the slot afterwards.
bool CIDX_FILE_STORE::VisitPage(std::uint32_t ulPos, PAGE_VISIT pfn, void *pv)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    std::uint64_t ullOfs;
    if (!pcs || !Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > ullSize_) return false;
    const std::uint64_t ullStamp = plat::FileChangeStamp(*pFile_);
    const std::size_t nSlot = SlotOf(ullOfs);
    plat::CsGuard g(*pcs);
    if (!pKept_) return false;
    const KEPT_PAGE &k = pKept_[nSlot];
    if (k.ullOffset != ullOfs || k.ullStamp != ullStamp) return false;
    return pfn(KeptData(nSlot), pv);
}

// The bound is the size last noted, so a page another program has added is not found until
// Refresh.
bool CIDX_FILE_STORE::Slot(std::uint32_t ulPos, std::uint64_t *pullOffset, std::size_t *pnSlot) const
{
    if (!Offset(ulPos, pullOffset) || *pullOffset + ulPageSize_ > ullSize_) return false;
    *pnSlot = SlotOf(*pullOffset);
    return true;
}

// Returns 0 before KeepPages, which KeepLeaf takes as nothing to keep, so callers need not ask
// whether keeping is on.
std::uint64_t CIDX_FILE_STORE::LeafStamp()
{
    return pcsKept_.load(std::memory_order_acquire) ? plat::FileChangeStamp(*pFile_) : 0;
}

// Screens the slot without the section, then checks every tag again under it. A leaf missed by the
// screening costs the caller a page read and a decode, not a wrong answer.
bool CIDX_FILE_STORE::VisitLeaf(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength,
                                std::uint8_t ucPad, LEAF_VISIT pfn, void *pv)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    std::uint64_t ullOfs;
    std::size_t nSlot;
    if (!pcs || !ullGeneration || !Slot(ulPos, &ullOfs, &nSlot)) return false;
    // The slot's own note of its offset first: an interior page of a
    // descent whose slot holds another leaf does not touch that leaf.
    LEAF_SLOT *pLeaves = pLeavesMade_.load(std::memory_order_acquire);
    if (!pLeaves || pLeaves[nSlot].ullOffset.load(std::memory_order_relaxed) != ullOfs) return false;
    const KEPT_LEAF *p = pLeaves[nSlot].p.load(std::memory_order_acquire);
    if (!p || p->ullOffset.load(std::memory_order_relaxed) != ullOfs) return false;
    const std::uint64_t ullStamp = plat::FileChangeStamp(*pFile_);
    plat::CsGuard g(*pcs);
    const KEPT_LEAF &k = *p;
    // The generation, pad and key length belong to the leaf's identity: a copy decoded under other
    // values does not stand for this one.
    if (k.ullOffset.load(std::memory_order_relaxed) != ullOfs || k.ullStamp != ullStamp ||
        k.ullGeneration != ullGeneration || k.ucPad != ucPad || k.stLeaf.ulKeyLength != ulKeyLength)
        return false;
    return pfn(k.stLeaf, pv);
}

// If the root and the page below it are kept but the leaf is not, pfn is called twice and the
// leaf's position comes back for the caller to read.
std::uint32_t CIDX_FILE_STORE::VisitKeptDescent(std::uint32_t ulPos, std::uint64_t ullGeneration,
                                                std::uint32_t ulKeyLength, std::uint8_t ucPad, DESCENT_VISIT pfn,
                                                void *pv)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    if (!pcs || !ullGeneration) return ulPos;
    const std::uint64_t ullStamp = plat::FileChangeStamp(*pFile_);
    plat::CsGuard g(*pcs);
    // Under the section the owning pointer can be used directly, and relaxed loads of the slots
    // are enough.
    const LEAF_SLOT *pLeaves = pLeaves_.get();
    // The visitor's path bounds a descent; this bounds a visitor that kept
    // none (a page naming itself as its child goes on the slow way).
    for (int nLevel = 0; nLevel < kMaxKeptLevels; ++nLevel) {
        std::uint64_t ullOfs;
        std::size_t nSlot;
        if (!Slot(ulPos, &ullOfs, &nSlot)) return ulPos;
        // The slot's own note of its offset first: an interior page whose
        // slot holds another leaf does not touch that leaf.
        const KEPT_LEAF *p = pLeaves && pLeaves[nSlot].ullOffset.load(std::memory_order_relaxed) == ullOfs
                                 ? pLeaves[nSlot].p.load(std::memory_order_relaxed)
                                 : nullptr;
        bool bTaken;
        // Means a finished descent unless pfn names a page.
        std::uint32_t ulNext = CIDX_NO_PAGE;
        if (p && p->ullOffset.load(std::memory_order_relaxed) == ullOfs && p->ullStamp == ullStamp &&
            p->ullGeneration == ullGeneration && p->ucPad == ucPad && p->stLeaf.ulKeyLength == ulKeyLength) {
            bTaken = pfn(ulPos, nullptr, &p->stLeaf, pv, &ulNext);
        } else if (pKept_ && pKept_[nSlot].ullOffset == ullOfs && pKept_[nSlot].ullStamp == ullStamp) {
            bTaken = pfn(ulPos, KeptData(nSlot), nullptr, pv, &ulNext);
        } else {
            return ulPos;
        }
        if (!bTaken) return ulPos;
        if (ulNext == CIDX_NO_PAGE) return CIDX_NO_PAGE;
        ulPos = ulNext;
        PrefetchLeaf(ulPos);
    }
    return ulPos;
}

void CIDX_FILE_STORE::PrefetchLeaf(std::uint32_t ulPos)
{
    // Slots and the leaves they point to stay as long as the store: only
    // atomics are read here, and a prefetch never faults (a stale address
    // costs a line, nothing else). The slot tells a kept leaf (its lines,
    // keys and record numbers asked for together) from an interior page
    // (its lines, where its slot says). At most kPrefetchBytes of each: a
    // prefetch that misses the address translation holds the processor up
    // as a load does, so nothing is asked for that the search will not read.
    std::uint64_t ullOfs;
    std::size_t nSlot;
    if (!pcsKept_.load(std::memory_order_acquire) || !Slot(ulPos, &ullOfs, &nSlot)) return;
    auto lines = [](const void *pv, std::size_t nFrom, std::size_t nBytes) {
        const auto *puc = static_cast<const std::uint8_t *>(pv);
        // One request for each 64 bytes: a 512-byte page takes 8, and a longer area stops at 16. A
        // null pointer asks for nothing.
        for (std::size_t at = nFrom; puc && at < std::min(nBytes, kPrefetchBytes); at += 64) __builtin_prefetch(puc + at);
    };
    const std::uint8_t *pucData = pKeptDataMade_.load(std::memory_order_acquire);
    const std::uint8_t *pucPage = pucData ? pucData + nSlot * ulPageSize_ : nullptr;
    LEAF_SLOT *pLeaves = pLeavesMade_.load(std::memory_order_acquire);
    const LEAF_SLOT *ps = pLeaves ? &pLeaves[nSlot] : nullptr;
    const KEPT_LEAF *p = ps ? ps->p.load(std::memory_order_relaxed) : nullptr;
    if (!p || ps->ullOffset.load(std::memory_order_relaxed) != ullOfs) {
        lines(pucPage, 0, ulPageSize_);
        return;
    }
    // The kept leaf begins with the tags a visit compares.
    lines(p, 0, 128);
    lines(ps->pvKeys.load(std::memory_order_relaxed), 0, ps->ulKeyBytes.load(std::memory_order_relaxed));
    lines(ps->pvRecnos.load(std::memory_order_relaxed), 0, ps->ulRecnoBytes.load(std::memory_order_relaxed));
}

// The lambda captures nothing, so that it converts to LEAF_VISIT; pst travels through pv. After
// false, *pst may be partly assigned and must not be used as a leaf.
bool CIDX_FILE_STORE::FindLeaf(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength,
                               std::uint8_t ucPad, CIDX_LEAF *pst)
{
    return VisitLeaf(
        ulPos, ullGeneration, ulKeyLength, ucPad,
        [](const CIDX_LEAF &st, void *pvInto) {
            try {
                *static_cast<CIDX_LEAF *>(pvInto) = st;
            } catch (const std::bad_alloc &) {
                return false;   // decoded from the page instead
            }
            return true;
        },
        pst);
}

void CIDX_FILE_STORE::KeepLeaf(std::uint32_t ulPos, std::uint64_t ullStamp, std::uint64_t ullGeneration,
                               std::uint8_t ucPad, const CIDX_LEAF &st)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    std::uint64_t ullOfs;
    std::size_t nSlot;
    if (!pcs || !ullStamp || !ullGeneration || !Slot(ulPos, &ullOfs, &nSlot)) return;
    plat::CsGuard g(*pcs);
    // Kept only when no write came between the stamp and the read.
    if (plat::FileChangeStamp(*pFile_) != ullStamp) return;
    // Not kept when memory runs out: the next seek decodes the page again.
    if (!pLeaves_) {
        pLeaves_.reset(new (std::nothrow) LEAF_SLOT[ulKeptSlots_]());
        if (!pLeaves_) return;
        pLeavesMade_.store(pLeaves_.get(), std::memory_order_release);
    }
    LEAF_SLOT &s = pLeaves_[nSlot];
    KEPT_LEAF *p = s.p.load(std::memory_order_relaxed);
    if (!p) {
        try {
            // The vector holds pointers, so its growth does not move the leaves and the address
            // put in the slot stays good.
            vLeafSlots_.push_back(std::make_unique<KEPT_LEAF>());
        } catch (const std::bad_alloc &) {
            return;
        }
        p = vLeafSlots_.back().get();
        // Pairs with the acquire load in VisitLeaf, which may follow the pointer before it takes
        // the section.
        s.p.store(p, std::memory_order_release);
    }
    KEPT_LEAF &k = *p;
    // Measured before the contents change, to be taken off the total. With 4190000 bytes held and
    // 3000 in this slot, a leaf of 5000 makes 4192000 and is kept; one of 8000 makes 4195000,
    // above 4194304, and is not.
    const std::size_t nOld = LeafBytes(k.stLeaf);
    // Makes the slot match nothing while it is rewritten; no page offset equals this value.
    k.ullOffset.store(~0ull, std::memory_order_relaxed);
    // Over the limit, the slot gives its memory back instead.
    bool bKept = nLeafBytes_ - nOld + LeafBytes(st) <= kKeptLeafBytes;
    try {
        if (bKept) k.stLeaf = st;
        else k.stLeaf = CIDX_LEAF{};
    } catch (const std::bad_alloc &) {
        // The leaf may be half assigned now. Its offset stays at the no-match value, but its
        // buffers still count in the total below.
        bKept = false;
    }
    nLeafBytes_ = nLeafBytes_ - nOld + LeafBytes(k.stLeaf);
    s.ullOffset.store(bKept ? ullOfs : ~0ull, std::memory_order_relaxed);
    // Set even when the leaf is not kept, because the assignment may have moved or freed the old
    // buffers.
    s.pvKeys.store(k.stLeaf.vKeys.data(), std::memory_order_relaxed);
    s.pvRecnos.store(k.stLeaf.vRecnos.data(), std::memory_order_relaxed);
    s.ulKeyBytes.store(std::uint32_t(k.stLeaf.vKeys.size()), std::memory_order_relaxed);
    s.ulRecnoBytes.store(std::uint32_t(k.stLeaf.vRecnos.size() * sizeof(std::uint32_t)), std::memory_order_relaxed);
    if (!bKept) return;
    k.ullStamp = ullStamp;
    k.ullGeneration = ullGeneration;
    k.ucPad = ucPad;
    // Put back once the tags belong to this leaf. The section, not this relaxed store, makes those
    // tags visible to a visitor.
    k.ullOffset.store(ullOfs, std::memory_order_relaxed);
}

INTERNAL_ERROR CIDX_FILE_STORE::WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    if (!plat::WriteFileAtExact(*pFile_, pucPage, ulPageSize_, ullOfs)) {
        LOG_ERROR(kWriteError, 0, strName_.c_str());
        return kWriteError;
    }
    // The size grows only after the write succeeded, so a failed extension does not make the page
    // readable.
    if (ullOfs + ulPageSize_ > ullSize_) ullSize_ = ullOfs + ulPageSize_;
    ullWrites.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

INTERNAL_ERROR CIDX_FILE_STORE::AppendPage(std::uint32_t *pulPos)
{
    if (ullSize_ % ulPageSize_ != 0 || ullSize_ + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    std::vector<std::uint8_t> vZero(ulPageSize_, 0);
    // Computed from the old size, before WritePage moves it on: 2048 bytes with 512-byte pages
    // give page number 4 or offset 2048.
    const std::uint32_t ulPos = bPageNumbers_ ? std::uint32_t(ullSize_ / ulPageSize_) : std::uint32_t(ullSize_);
    INTERNAL_ERROR e = WritePage(ulPos, vZero.data());
    if (e) return e;
    *pulPos = ulPos;
    return 0;
}
