#include "index/compact_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "client/error_codes.h"
#include "index/compact_leaf.h"

namespace {

constexpr INTERNAL_ERROR kReadError = ERR_FILE_READ;
constexpr INTERNAL_ERROR kWriteError = ERR_FILE_WRITE;
constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;
constexpr std::uint32_t kKeptBytes = 2u << 20;
constexpr std::size_t kKeptLeafBytes = 4u << 20;

std::size_t LeafBytes(const CIDX_LEAF &st)
{
    return st.vKeys.capacity() + st.vRecnos.capacity() * sizeof(std::uint32_t) +
           st.vOccurrences.capacity() * sizeof(std::uint16_t);
}

} // namespace

bool CIDX_STORE::Offset(std::uint32_t ulPos, std::uint64_t *pullOffset) const
{
    if (bPageNumbers_) {
        *pullOffset = std::uint64_t(ulPos) * ulPageSize_;
        return true;
    }
    *pullOffset = ulPos;
    return ulPos % ulPageSize_ == 0;
}

INTERNAL_ERROR CIDX_MEMORY_STORE::ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > vImage.size()) return CIDX_ERR_CORRUPT;
    std::memcpy(pucPage, vImage.data() + ullOfs, ulPageSize_);
    ullReads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

INTERNAL_ERROR CIDX_MEMORY_STORE::WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    if (ullOfs + ulPageSize_ > vImage.size()) vImage.resize(ullOfs + ulPageSize_);
    std::memcpy(vImage.data() + ullOfs, pucPage, ulPageSize_);
    ullWrites.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

INTERNAL_ERROR CIDX_MEMORY_STORE::AppendPage(std::uint32_t *pulPos)
{
    const std::uint64_t ullSize = vImage.size();
    if (ullSize % ulPageSize_ != 0 || ullSize + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    vImage.resize(ullSize + ulPageSize_);
    *pulPos = bPageNumbers_ ? std::uint32_t(ullSize / ulPageSize_) : std::uint32_t(ullSize);
    return 0;
}

CIDX_FILE_STORE::CIDX_FILE_STORE(plat::File *pFile, std::uint32_t ulPageSize, bool bPageNumbers, std::string strName)
    : CIDX_STORE(ulPageSize, bPageNumbers), pFile_(pFile), strName_(std::move(strName)),
      ulKeptSlots_(std::max<std::uint32_t>(16, kKeptBytes / std::max<std::uint32_t>(ulPageSize, 1)))
{
    std::uint64_t ullSize = 0;
    if (plat::GetFileSize(*pFile_, &ullSize)) ullSize_ = ullSize;
}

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
    if (pcs && !pcsKept_.load(std::memory_order_acquire))
        pcsKept_.compare_exchange_strong(pcsNone, pcs, std::memory_order_acq_rel);
}

INTERNAL_ERROR CIDX_FILE_STORE::ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage)
{
    std::uint64_t ullOfs;
    if (!Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > ullSize_) return CIDX_ERR_CORRUPT;
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    const std::uint64_t ullStamp = pcs ? plat::FileChangeStamp(*pFile_) : 0;
    const std::size_t nSlot = std::size_t((ullOfs / ulPageSize_) % ulKeptSlots_);
    if (pcs) {
        plat::CsGuard g(*pcs);
        if (!vKept_.empty()) {
            const KEPT_PAGE &k = vKept_[nSlot];
            if (k.ullOffset == ullOfs && k.ullStamp == ullStamp && k.vData.size() == ulPageSize_) {
                std::memcpy(pucPage, k.vData.data(), ulPageSize_);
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
        try {
            if (vKept_.empty()) vKept_.resize(ulKeptSlots_);
            KEPT_PAGE &k = vKept_[nSlot];
            k.ullOffset = ~0ull;
            k.vData.assign(pucPage, pucPage + ulPageSize_);
            k.ullOffset = ullOfs;
            k.ullStamp = ullStamp;
        } catch (const std::bad_alloc &) {
            // No copy kept: the next read goes to the file again.
        }
    }
    return 0;
}

bool CIDX_FILE_STORE::VisitPage(std::uint32_t ulPos, PAGE_VISIT pfn, void *pv)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    std::uint64_t ullOfs;
    if (!pcs || !Offset(ulPos, &ullOfs) || ullOfs + ulPageSize_ > ullSize_) return false;
    const std::uint64_t ullStamp = plat::FileChangeStamp(*pFile_);
    const std::size_t nSlot = std::size_t((ullOfs / ulPageSize_) % ulKeptSlots_);
    plat::CsGuard g(*pcs);
    if (vKept_.empty()) return false;
    const KEPT_PAGE &k = vKept_[nSlot];
    if (k.ullOffset != ullOfs || k.ullStamp != ullStamp || k.vData.size() != ulPageSize_) return false;
    return pfn(k.vData.data(), pv);
}

bool CIDX_FILE_STORE::Slot(std::uint32_t ulPos, std::uint64_t *pullOffset, std::size_t *pnSlot) const
{
    if (!Offset(ulPos, pullOffset) || *pullOffset + ulPageSize_ > ullSize_) return false;
    *pnSlot = std::size_t((*pullOffset / ulPageSize_) % ulKeptSlots_);
    return true;
}

std::uint64_t CIDX_FILE_STORE::LeafStamp()
{
    return pcsKept_.load(std::memory_order_acquire) ? plat::FileChangeStamp(*pFile_) : 0;
}

bool CIDX_FILE_STORE::VisitLeaf(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength,
                                std::uint8_t ucPad, LEAF_VISIT pfn, void *pv)
{
    plat::CriticalSection *pcs = pcsKept_.load(std::memory_order_acquire);
    std::uint64_t ullOfs;
    std::size_t nSlot;
    if (!pcs || !ullGeneration || !Slot(ulPos, &ullOfs, &nSlot)) return false;
    LEAF_SLOT *pLeaves = pLeavesMade_.load(std::memory_order_acquire);
    const KEPT_LEAF *p = pLeaves ? pLeaves[nSlot].load(std::memory_order_acquire) : nullptr;
    if (!p || p->ullOffset.load(std::memory_order_relaxed) != ullOfs) return false;
    const std::uint64_t ullStamp = plat::FileChangeStamp(*pFile_);
    plat::CsGuard g(*pcs);
    const KEPT_LEAF &k = *p;
    if (k.ullOffset.load(std::memory_order_relaxed) != ullOfs || k.ullStamp != ullStamp ||
        k.ullGeneration != ullGeneration || k.ucPad != ucPad || k.stLeaf.ulKeyLength != ulKeyLength)
        return false;
    return pfn(k.stLeaf, pv);
}

void CIDX_FILE_STORE::PrefetchLeaf(std::uint32_t ulPos)
{
    // Slots and the leaves they point to stay as long as the store: only
    // the atomic pointers are read here, and a prefetch never faults.
    std::uint64_t ullOfs;
    std::size_t nSlot;
    if (!pcsKept_.load(std::memory_order_acquire) || !Slot(ulPos, &ullOfs, &nSlot)) return;
    LEAF_SLOT *pLeaves = pLeavesMade_.load(std::memory_order_acquire);
    if (const KEPT_LEAF *p = pLeaves ? pLeaves[nSlot].load(std::memory_order_acquire) : nullptr) {
        __builtin_prefetch(p);
        __builtin_prefetch(reinterpret_cast<const std::uint8_t *>(p) + 64);
    }
}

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
    KEPT_LEAF *p = pLeaves_[nSlot].load(std::memory_order_relaxed);
    if (!p) {
        try {
            vLeafSlots_.push_back(std::make_unique<KEPT_LEAF>());
        } catch (const std::bad_alloc &) {
            return;
        }
        p = vLeafSlots_.back().get();
        pLeaves_[nSlot].store(p, std::memory_order_release);
    }
    KEPT_LEAF &k = *p;
    const std::size_t nOld = LeafBytes(k.stLeaf);
    k.ullOffset.store(~0ull, std::memory_order_relaxed);
    // Over the limit, the slot gives its memory back instead.
    bool bKept = nLeafBytes_ - nOld + LeafBytes(st) <= kKeptLeafBytes;
    try {
        if (bKept) k.stLeaf = st;
        else k.stLeaf = CIDX_LEAF{};
    } catch (const std::bad_alloc &) {
        bKept = false;
    }
    nLeafBytes_ = nLeafBytes_ - nOld + LeafBytes(k.stLeaf);
    if (!bKept) return;
    k.ullStamp = ullStamp;
    k.ullGeneration = ullGeneration;
    k.ucPad = ucPad;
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
    if (ullOfs + ulPageSize_ > ullSize_) ullSize_ = ullOfs + ulPageSize_;
    ullWrites.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

INTERNAL_ERROR CIDX_FILE_STORE::AppendPage(std::uint32_t *pulPos)
{
    if (ullSize_ % ulPageSize_ != 0 || ullSize_ + ulPageSize_ > kMaxFile) return CIDX_ERR_CORRUPT;
    std::vector<std::uint8_t> vZero(ulPageSize_, 0);
    const std::uint32_t ulPos = bPageNumbers_ ? std::uint32_t(ullSize_ / ulPageSize_) : std::uint32_t(ullSize_);
    INTERNAL_ERROR e = WritePage(ulPos, vZero.data());
    if (e) return e;
    *pulPos = ulPos;
    return 0;
}
