// Page I/O under the compact and non-compact FoxPro-layout orders and JXK:
// the tree code reads, writes and appends pages through this interface, so
// that the same code runs over an open index file and, in tests, over a
// byte image in memory.
//
// A page position is a byte offset (CDX, IDX) or a page number (JXK). Every
// position is checked before it addresses anything: unaligned offsets and
// pages past the end of the file are corruption (1012/7017), never a read
// of some other place.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/compact_leaf.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "runtime/errors.h"

class CIDX_STORE {
public:
    virtual ~CIDX_STORE() = default;
    std::uint32_t PageSize() const { return ulPageSize_; }
    bool PageNumbers() const { return bPageNumbers_; }
    // Byte offset of a position; false when unaligned.
    bool Offset(std::uint32_t ulPos, std::uint64_t *pullOffset) const;

    // One page at a position: 0 or CIDX_ERR_CORRUPT (unaligned, past the end)
    // or the I/O error.
    virtual INTERNAL_ERROR ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage) = 0;
    virtual INTERNAL_ERROR WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage) = 0;
    // Extends the file by one zero page and returns its position.
    virtual INTERNAL_ERROR AppendPage(std::uint32_t *pulPos) = 0;
    virtual std::uint64_t Size() const = 0;

    // Decoded leaves shared by the readers of a file (none here: see the
    // file store). LeafStamp is taken before a leaf page is read; 0 keeps
    // nothing. FindLeaf copies a leaf decoded at ulPos under the same
    // generation, key length and pad into *pst; KeepLeaf offers one decoded
    // from a page read under ullStamp.
    virtual std::uint64_t LeafStamp() { return 0; }
    virtual bool FindLeaf(std::uint32_t, std::uint64_t, std::uint32_t, std::uint8_t, CIDX_LEAF *) { return false; }
    // The leaf FindLeaf would copy, shown to pfn in place (under the
    // store's section, so pfn only reads it and returns soon): a seek needs
    // one key's place in the leaf, not the leaf. False when none is kept or
    // pfn answers false.
    using LEAF_VISIT = bool (*)(const CIDX_LEAF &, void *);
    // Asks the processor for the kept page or leaf at ulPos, if any, ahead
    // of a VisitPage or VisitLeaf: a descent knows its next page one level
    // above it.
    virtual void PrefetchLeaf(std::uint32_t) {}
    virtual bool VisitLeaf(std::uint32_t, std::uint64_t, std::uint32_t, std::uint8_t, LEAF_VISIT, void *)
    {
        return false;
    }
    virtual void KeepLeaf(std::uint32_t, std::uint64_t, std::uint64_t, std::uint8_t, const CIDX_LEAF &) {}
    // A descent over the copies the store keeps, under one hold of the
    // store's section and one change stamp for all its levels: from ulPos,
    // each page kept as a decoded leaf (under the generation, key length and
    // pad) or else as a page is shown to pfn in place, exactly one of
    // pucPage and pstLeaf set. pfn answers false to leave the page to the
    // caller; true with *pulNext the page to go on with, or CIDX_NO_PAGE when
    // the descent is done (or failed: pfn keeps why). pfn runs under the
    // section: it only reads, logs nothing and returns soon. Returns the
    // position the caller goes on from (a page not kept, or one pfn left),
    // CIDX_NO_PAGE when pfn ended the descent.
    using DESCENT_VISIT = bool (*)(std::uint32_t ulPos, const std::uint8_t *pucPage, const CIDX_LEAF *pstLeaf,
                                   void *pv, std::uint32_t *pulNext);
    virtual std::uint32_t VisitKeptDescent(std::uint32_t ulPos, std::uint64_t, std::uint32_t, std::uint8_t,
                                           DESCENT_VISIT, void *)
    {
        return ulPos;
    }
    // A page the store keeps, shown to pfn in place under the same rules: a
    // descent needs one child of an interior page, not a copy of the page.
    // False when the page is not kept or pfn answers false.
    using PAGE_VISIT = bool (*)(const std::uint8_t *, void *);
    virtual bool VisitPage(std::uint32_t, PAGE_VISIT, void *) { return false; }

    // Pages read and written, for the benchmarks; readers of one file count
    // side by side.
    std::atomic<std::uint64_t> ullReads{0};
    std::atomic<std::uint64_t> ullWrites{0};

protected:
    CIDX_STORE(std::uint32_t ulPageSize, bool bPageNumbers);
    // A page's number from its byte offset: a shift for the page sizes of
    // the formats (powers of two; a seek asks several times a page).
    std::uint64_t PageOf(std::uint64_t ullOffset) const
    {
        return ucPageShift_ != kNoShift ? ullOffset >> ucPageShift_ : ullOffset / ulPageSize_;
    }
    static constexpr std::uint8_t kNoShift = 0xFF;
    std::uint32_t ulPageSize_;
    bool bPageNumbers_;
    std::uint8_t ucPageShift_ = kNoShift;   // log2 of a page size that is a power of two
};

// An index file image in memory.
class CIDX_MEMORY_STORE final : public CIDX_STORE {
public:
    CIDX_MEMORY_STORE(std::uint32_t ulPageSize, bool bPageNumbers) : CIDX_STORE(ulPageSize, bPageNumbers) {}
    INTERNAL_ERROR ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage) override;
    INTERNAL_ERROR WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage) override;
    INTERNAL_ERROR AppendPage(std::uint32_t *pulPos) override;
    std::uint64_t Size() const override { return vImage.size(); }
    std::vector<std::uint8_t> vImage;
};

// An open index file. Offsets past 4 GB are refused (the formats address
// pages with 32-bit values).
class CIDX_FILE_STORE final : public CIDX_STORE {
public:
    CIDX_FILE_STORE(plat::File *pFile, std::uint32_t ulPageSize, bool bPageNumbers, std::string strName);
    INTERNAL_ERROR ReadPage(std::uint32_t ulPos, std::uint8_t *pucPage) override;
    INTERNAL_ERROR WritePage(std::uint32_t ulPos, const std::uint8_t *pucPage) override;
    INTERNAL_ERROR AppendPage(std::uint32_t *pulPos) override;
    std::uint64_t Size() const override;
    // Re-reads the file size (another program may have grown the file).
    INTERNAL_ERROR Refresh();
    // From now on keeps copies of the pages read, for a file no other
    // program writes: by page number (direct-mapped, 2 MB at most), each
    // valid while the file's change stamp is the one it was read under, so
    // that any write through the file's handle (this store, another store
    // over the same handle, a request) drops them all. pcs guards the
    // copies; the first call sets it, later ones change nothing.
    void KeepPages(plat::CriticalSection *pcs);
    // With kept pages, also the decoded leaves (direct-mapped by page
    // number, 4 MB of keys at most), so that random seeks do not expand the
    // target leaf each time. Valid under the change stamp their page was
    // read under and the order's leaf generation, as the pages are.
    std::uint64_t LeafStamp() override;
    bool FindLeaf(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength, std::uint8_t ucPad,
                  CIDX_LEAF *pst) override;
    bool VisitLeaf(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength, std::uint8_t ucPad,
                   LEAF_VISIT pfn, void *pv) override;
    void PrefetchLeaf(std::uint32_t ulPos) override;
    void KeepLeaf(std::uint32_t ulPos, std::uint64_t ullStamp, std::uint64_t ullGeneration, std::uint8_t ucPad,
                  const CIDX_LEAF &st) override;
    bool VisitPage(std::uint32_t ulPos, PAGE_VISIT pfn, void *pv) override;
    std::uint32_t VisitKeptDescent(std::uint32_t ulPos, std::uint64_t ullGeneration, std::uint32_t ulKeyLength,
                                   std::uint8_t ucPad, DESCENT_VISIT pfn, void *pv) override;

private:
    // A kept page's data lies at its slot's place in pKeptData_, so that a
    // prefetch finds it from the position alone.
    struct KEPT_PAGE {
        std::uint64_t ullOffset = ~0ull;
        std::uint64_t ullStamp = 0;
    };
    struct KEPT_LEAF {
        // Written under *pcsKept_; read without it too, so that a page never
        // kept as a leaf (the interior pages of a descent) costs no lock.
        std::atomic<std::uint64_t> ullOffset{~0ull};
        std::uint64_t ullStamp = 0;
        std::uint64_t ullGeneration = 0;
        std::uint8_t ucPad = 0;
        CIDX_LEAF stLeaf;
    };
    std::uint8_t *KeptData(std::size_t nSlot) const;
    std::size_t SlotOf(std::uint64_t ullOffset) const
    {
        const std::uint64_t ullPage = PageOf(ullOffset);
        return std::size_t(bSlotMask_ ? ullPage & (ulKeptSlots_ - 1) : ullPage % ulKeptSlots_);
    }
    // The slot of a position; false when unaligned or outside the file.
    bool Slot(std::uint32_t ulPos, std::uint64_t *pullOffset, std::size_t *pnSlot) const;
    plat::File *pFile_;
    std::string strName_;
    std::atomic<plat::CriticalSection *> pcsKept_{nullptr};
    std::uint32_t ulKeptSlots_;
    bool bSlotMask_;   // ulKeptSlots_ is a power of two
    std::unique_ptr<KEPT_PAGE[]> pKept_;          // under *pcsKept_, made at the first keep
    std::unique_ptr<std::uint8_t[]> pKeptData_;   // ulKeptSlots_ pages; under *pcsKept_
    std::atomic<const std::uint8_t *> pKeptDataMade_{nullptr};   // pKeptData_ once made, for prefetches
    // One entry a slot (made at the first keep), each slot made at its own
    // first keep and kept until the store goes, so that a reader may look
    // at a slot's offset without the lock; the slots are owned by vLeafSlots_.
    // Beside the slot, where its keys and record numbers lie (set under
    // *pcsKept_ with the leaf, read without it only to prefetch): the lines a
    // search reads are asked for together with the slot's own.
    struct LEAF_SLOT {
        std::atomic<KEPT_LEAF *> p{nullptr};
        std::atomic<std::uint64_t> ullOffset{~0ull};   // the kept leaf's, as far as a prefetch needs
        std::atomic<const void *> pvKeys{nullptr};
        std::atomic<const void *> pvRecnos{nullptr};
        std::atomic<std::uint32_t> ulKeyBytes{0};
        std::atomic<std::uint32_t> ulRecnoBytes{0};
    };
    std::unique_ptr<LEAF_SLOT[]> pLeaves_;           // under *pcsKept_
    std::atomic<LEAF_SLOT *> pLeavesMade_{nullptr};  // pLeaves_ once made
    std::vector<std::unique_ptr<KEPT_LEAF>> vLeafSlots_;   // under *pcsKept_
    std::size_t nLeafBytes_ = 0;     // keys and record numbers of the slots
    // Read by readers side by side; set by writers (under the write lock)
    // and by readers that refresh it for files other programs grow.
    std::atomic<std::uint64_t> ullSize_{0};
};
