/*
 * Turns a stream of sorted keys into index pages without reading any page back. Both builders hand
 * finished pages to a sink that joins neighbours into larger writes. The compact builder keeps one
 * open page per level: a leaf goes out when the next key does not fit, an interior page as soon as
 * it is full. The NTX builder plans every page from the key count and fills them through a stack
 * of open pages. Keys go in through Add, then Finish closes the tree; the sink must be flushed
 * after that, because the last pages may still be in its buffer.
 */
#include "index/compact_build.h"

#include <cstring>

#include "client/error_codes.h"
#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/idx_tree.h"
#include "index/ntx.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"

using plat::PutU16;
using plat::PutU32;

// ---- sink --------------------------------------------------------------------------------

BUILD_PAGE_SINK::BUILD_PAGE_SINK(plat::File *pFile, std::string strName, std::uint32_t ulConnection,
                                 std::uint32_t ulCapacity)
    : pFile_(pFile), strName_(std::move(strName)), ulConnection_(ulConnection), vBuffer_(ulCapacity)
{
}

// A failed write also drops the buffered bytes, so a later Flush does not retry them and the build
// cannot go on after the error.
INTERNAL_ERROR BUILD_PAGE_SINK::Flush()
{
    if (ulUsed_ == 0) return 0;
    ++ullWrites;
    if (!plat::WriteFileAtExact(*pFile_, vBuffer_.data(), ulUsed_, ullStart_)) {
        LOG_ERROR(plat::GetLastError(), ulConnection_, strName_.c_str());
        ulUsed_ = 0;
        return ERR_WRITE_ERROR;
    }
    ullStart_ += ulUsed_;
    ulUsed_ = 0;
    return 0;
}

INTERNAL_ERROR BUILD_PAGE_SINK::Patch(std::uint64_t ullOffset, std::uint32_t ulValue)
{
    std::uint8_t b[4];
    PutU32(b, ulValue);
    // Pages enter the buffer whole, so a link field is either entirely in the buffer or entirely
    // in bytes already written out.
    if (ulUsed_ && ullOffset >= ullStart_ && ullOffset + 4 <= ullStart_ + ulUsed_) {
        std::memcpy(vBuffer_.data() + (ullOffset - ullStart_), b, 4);
        return 0;
    }
    ++ullPatchWrites;
    if (!plat::WriteFileAtExact(*pFile_, b, 4, ullOffset)) {
        LOG_ERROR(plat::GetLastError(), ulConnection_, strName_.c_str());
        return ERR_WRITE_ERROR;
    }
    return 0;
}

INTERNAL_ERROR BUILD_PAGE_SINK::Write(std::uint64_t ullOffset, const std::uint8_t *pucData, std::uint32_t ulLength)
{
    ++ullPagesWritten;
    // A gap, a step backwards or a full buffer ends the current run. With a capacity of 4096,
    // eight consecutive pages of 512 bytes leave as one write when the ninth arrives.
    if (ulUsed_ && (ullOffset != ullStart_ + ulUsed_ || ulUsed_ + ulLength > vBuffer_.size()))
        if (const INTERNAL_ERROR e = Flush()) return e;
    if (ulUsed_ == 0) ullStart_ = ullOffset;
    // A block larger than the whole buffer goes straight to the file. The buffer is empty here,
    // since the test above has flushed it.
    if (ulLength > vBuffer_.size()) {
        ++ullWrites;
        if (!plat::WriteFileAtExact(*pFile_, pucData, ulLength, ullOffset)) {
            LOG_ERROR(plat::GetLastError(), ulConnection_, strName_.c_str());
            return ERR_WRITE_ERROR;
        }
        return 0;
    }
    std::memcpy(vBuffer_.data() + ulUsed_, pucData, ulLength);
    ulUsed_ += ulLength;
    return 0;
}

// ---- compact orders ----------------------------------------------------------------------

COMPACT_BUILDER::COMPACT_BUILDER(BUILD_PAGE_SINK *pSink, const COMPACT_BUILD_SHAPE &st)
    : pSink_(pSink), st_(st), ulStep_(st.bPageNumbers ? 1 : st.ulPageSize),
      ulBranchCapacity_(st.bPlain ? IdxNodeCapacity(st.ulKeyLength) : CidxBranchCapacity(st.ulPageSize, st.ulKeyLength)), vPrevKey_(st.ulKeyLength, st.ucPad),
      ulNext_(st.ulFirstPos)
{
    // One layout serves all leaves of the order, so StartLeaf can copy the same header bytes each
    // time and the entry width never changes during the build.
    stLayout_ = CidxBuildLayout(st.ulKeyLength, st.ulRecordCount, st.bOccurrences);
    CidxWriteLayout(aucLayout_, stLayout_);
    ulEntryBytes_ = stLayout_.ucEntryBytes;
    vLevels_.resize(1);
    StartLeaf();
}

std::uint64_t COMPACT_BUILDER::Offset(std::uint32_t ulPos) const
{
    return st_.bPageNumbers ? std::uint64_t(ulPos) * st_.ulPageSize : ulPos;
}

// Entries grow up from the header and stored key bytes grow down from ulTail_; ulUsed_ adds up
// both. vPrevKey_ is left alone, because the unique test in Add must also work across a leaf
// border.
void COMPACT_BUILDER::StartLeaf()
{
    LEVEL &l = vLevels_[0];
    l.vPage.assign(st_.ulPageSize, 0);
    if (!st_.bPlain) std::memcpy(l.vPage.data(), aucLayout_, CIDX_LEAF_HEADER);
    l.ulCount = 0;
    ulTail_ = st_.ulPageSize;
    ulUsed_ = CIDX_LEAF_HEADER;
}

INTERNAL_ERROR COMPACT_BUILDER::WritePage(LEVEL &l, std::uint32_t ulPos, std::uint16_t usAttr, bool bRoot)
{
    std::uint8_t *p = l.vPage.data();
    PutU16(p + CIDX_OFS_ATTR, usAttr);
    PutU16(p + CIDX_OFS_COUNT, std::uint16_t(l.ulCount));
    PutU32(p + CIDX_OFS_LEFT, bRoot ? CIDX_NO_PAGE : l.ulLeft);
    // The last page of its level until the next one is written: then its
    // right pointer is set to that one, most often still in the sink's buffer.
    PutU32(p + CIDX_OFS_RIGHT, CIDX_NO_PAGE);
    // The gap between entries and stored bytes: a page of 512 with 400 used has 112 free. The
    // plain path does not keep ulUsed_ up to date, so it must not come here.
    if ((usAttr & CIDX_ATTR_LEAF) && !st_.bPlain) PutU16(p + CIDX_OFS_FREE, std::uint16_t(st_.ulPageSize - ulUsed_));
    if (const INTERNAL_ERROR e = pSink_->Write(Offset(ulPos), p, st_.ulPageSize)) return e;
    if (!bRoot && l.ulLeft != CIDX_NO_PAGE)
        if (const INTERNAL_ERROR e = pSink_->Patch(Offset(l.ulLeft) + CIDX_OFS_RIGHT, ulPos)) return e;
    l.ulLeft = ulPos;
    return 0;
}

// The plain form drops ulRecno and takes key length + 4 bytes per entry: with keys of 10 bytes,
// entry 3 starts 42 bytes after the node header.
void COMPACT_BUILDER::PutBranch(LEVEL &l, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint32_t ulChild)
{
    if (!st_.bPlain) {
        CidxPutBranch(l.vPage.data(), l.ulCount, st_.ulKeyLength, pucKey, ulRecno, ulChild);
        return;
    }
    std::uint8_t *e = l.vPage.data() + IDX_NODE_HEADER + std::size_t(l.ulCount) * (st_.ulKeyLength + 4);
    std::memcpy(e, pucKey, st_.ulKeyLength);
    plat::PutU32BE(e + st_.ulKeyLength, ulChild);
}

// Keys arrive sorted, so the entry that fills a page is also its highest and can stand for it one
// level up. Because a full page leaves at once, an interior level has a free slot between calls,
// which Finish needs for its last child.
INTERNAL_ERROR COMPACT_BUILDER::AddInterior(std::uint32_t ulLevel, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                                            std::uint32_t ulChild)
{
    if (ulLevel >= vLevels_.size()) {
        vLevels_.resize(ulLevel + 1);
        vLevels_[ulLevel].vPage.assign(st_.ulPageSize, 0);
    }
    LEVEL &l = vLevels_[ulLevel];
    PutBranch(l, pucKey, ulRecno, ulChild);
    if (++l.ulCount < ulBranchCapacity_) return 0;
    const std::uint32_t ulPos = ulNext_;
    ulNext_ += ulStep_;
    if (const INTERNAL_ERROR e = WritePage(l, ulPos, 0, false)) return e;
    // The level is now empty but keeps ulLeft, which links its next page and tells Finish that the
    // level is in use.
    std::fill(l.vPage.begin(), l.vPage.end(), 0);
    l.ulCount = 0;
    return AddInterior(ulLevel + 1, pucKey, ulRecno, ulPos);
}

// Runs only when another key is waiting, so the fresh leaf gets that key and Finish never adds an
// empty leaf to a tree with several levels. The last key added is the high key of the closed leaf.
INTERNAL_ERROR COMPACT_BUILDER::FlushLeaf()
{
    const std::uint32_t ulPos = ulNext_;
    ulNext_ += ulStep_;
    if (const INTERNAL_ERROR e = WritePage(vLevels_[0], ulPos, CIDX_ATTR_LEAF, false)) return e;
    const std::vector<std::uint8_t> vHigh = vPrevKey_;
    StartLeaf();
    return AddInterior(1, vHigh.data(), ulPrevRecno_, ulPos);
}

INTERNAL_ERROR COMPACT_BUILDER::Add(const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOccurrence)
{
    const std::uint32_t kl = st_.ulKeyLength;
    // vPrevKey_ starts out filled with pad characters, so without bFirst_ a first key made of pads
    // would be taken for a duplicate.
    if (st_.bUnique && !bFirst_ && std::memcmp(pucKey, vPrevKey_.data(), kl) == 0) {
        ++ullSkipped_;
        return 0;
    }
    if (st_.bPlain) {
        if (vLevels_[0].ulCount == ulBranchCapacity_)
            if (const INTERNAL_ERROR e = FlushLeaf()) return e;
        LEVEL &l = vLevels_[0];
        std::uint8_t *e = l.vPage.data() + IDX_NODE_HEADER + std::size_t(l.ulCount) * (kl + 4);
        std::memcpy(e, pucKey, kl);
        plat::PutU32BE(e + kl, ulRecno);
        ++l.ulCount;
        std::memcpy(vPrevKey_.data(), pucKey, kl);
        ulPrevRecno_ = ulRecno;
        bFirst_ = false;
        ++ullKeys_;
        return 0;
    }
    // Compression against the previous key of the same leaf.
    LEVEL &leaf = vLevels_[0];
    auto counts = [&](bool bAfterPrev, std::uint32_t *pulDup, std::uint32_t *pulTrail) {
        std::uint32_t t = CidxTrailingPads(pucKey, kl, st_.ucPad, st_.bNoTrailing);
        // Only the part of the previous key before its trailing pads may be shared; the first key
        // of a leaf shares nothing.
        std::uint32_t d = bAfterPrev ? CidxCommonPrefix(vPrevKey_.data(), pucKey, kl - ulPrevTrail_) : 0;
        // Prefix and pads must not overlap. In 10-byte blank-padded keys, "AB" after "AB C" shares
        // 3 bytes and has 8 trailing blanks; the prefix is cut to 2 and nothing is stored.
        if (d + t > kl) d = kl - t;
        if (d == kl) t = 0;
        *pulDup = d;
        *pulTrail = t;
    };
    std::uint32_t ulDup = 0, ulTrail = 0;
    counts(leaf.ulCount > 0, &ulDup, &ulTrail);
    if (ulUsed_ + ulEntryBytes_ + (kl - ulDup - ulTrail) > st_.ulPageSize) {
        if (const INTERNAL_ERROR e = FlushLeaf()) return e;
        // The key now opens a leaf and has no predecessor there, so its prefix has to be stored
        // again.
        counts(false, &ulDup, &ulTrail);
    }
    // Fetched anew, because FlushLeaf may have grown vLevels_ and made the earlier reference
    // invalid.
    LEVEL &l = vLevels_[0];
    // "SMITH" after "SMILE" in 10-byte blank-padded keys: 3 shared, 5 trailing, so the 2 bytes
    // "TH" are stored.
    const std::uint32_t ulStored = kl - ulDup - ulTrail;
    ulTail_ -= ulStored;
    std::memcpy(l.vPage.data() + ulTail_, pucKey + ulDup, ulStored);
    CidxPackEntry(stLayout_, l.vPage.data() + CIDX_LEAF_HEADER + l.ulCount * ulEntryBytes_, ulRecno, ulTrail, ulDup,
                  usOccurrence);
    ++l.ulCount;
    ulUsed_ += ulEntryBytes_ + ulStored;
    std::memcpy(vPrevKey_.data(), pucKey, kl);
    ulPrevTrail_ = ulTrail;
    ulPrevRecno_ = ulRecno;
    bFirst_ = false;
    ++ullKeys_;
    return 0;
}

INTERNAL_ERROR COMPACT_BUILDER::Finish()
{
    // Highest used level: the root.
    std::uint32_t top = 0;
    // A level whose page has just gone out holds no entries but has a left neighbour, so both
    // signs are tested.
    for (std::uint32_t j = 1; j < vLevels_.size(); ++j)
        if (vLevels_[j].ulCount || vLevels_[j].ulLeft != CIDX_NO_PAGE) top = j;
    // No leaf has been flushed: the one open leaf, possibly without keys, becomes the root.
    if (top == 0)
        return WritePage(vLevels_[0], st_.ulRootPos, CIDX_ATTR_LEAF | CIDX_ATTR_ROOT, true);
    std::uint32_t ulChild = ulNext_;
    ulNext_ += ulStep_;
    if (const INTERNAL_ERROR e = WritePage(vLevels_[0], ulChild, CIDX_ATTR_LEAF, false)) return e;
    for (std::uint32_t j = 1; j <= top; ++j) {
        LEVEL &l = vLevels_[j];
        // The last key added is the highest of the order, so the same key closes each level on the
        // way up.
        PutBranch(l, vPrevKey_.data(), ulPrevRecno_, ulChild);
        ++l.ulCount;
        if (j == top) return WritePage(l, st_.ulRootPos, CIDX_ATTR_ROOT, true);
        ulChild = ulNext_;
        ulNext_ += ulStep_;
        if (const INTERNAL_ERROR e = WritePage(l, ulChild, 0, false)) return e;
    }
    return 0;
}

// ---- NTX orders -------------------------------------------------------------------------

NTX_BUILDER::NTX_BUILDER(BUILD_PAGE_SINK *pSink, std::uint32_t ulKeyLength, std::uint64_t ullKeys)
    : pSink_(pSink), ulKeyLength_(ulKeyLength), usMax_(NtxMaxItems(ulKeyLength)),
      usItem_(std::uint16_t(ulKeyLength + 8)), ullKeys_(ullKeys)
{
    // Levels j exist while (m + 1)^j <= N.
    vPower_.push_back(1);
    // The division test comes first so that the product cannot overflow. With m = 2 and 10 keys
    // the powers are 1, 3 and 9, which makes three levels.
    while (ullKeys_ && vPower_.back() <= ullKeys_ / (usMax_ + 1u) && vPower_.back() * (usMax_ + 1u) <= ullKeys_)
        vPower_.push_back(vPower_.back() * (usMax_ + 1u));
    ulLevels_ = std::uint32_t(vPower_.size());
    if (ullKeys_) {
        PushSubtree(ulLevels_ - 1, ullKeys_);
        Descend();
    }
}

void NTX_BUILDER::PushSubtree(std::uint32_t ulLevel, std::uint64_t ullKeys)
{
    FRAME f{};
    f.ulLevel = ulLevel;
    f.ullKeys = ullKeys;
    // For those 10 keys the root holds 10 / 9 = 1 key and its two children get 5 and 4 of the
    // other 9. A child of a level j page gets at most (m + 1)^j - 1 keys, so no page is planned
    // beyond m.
    f.ulOwn = std::uint32_t(ulLevel == 0 ? ullKeys : ullKeys / vPower_[ulLevel]);
    if (ulLevel > 0) {
        f.ullChild = (ullKeys - f.ulOwn) / (f.ulOwn + 1u);
        f.ullExtra = (ullKeys - f.ulOwn) % (f.ulOwn + 1u);
    }
    f.vPage.assign(NTX_PAGE_SIZE, 0);
    NtxInitPage(f.vPage.data(), usMax_, usItem_);
    vStack_.push_back(std::move(f));
}

// Opens pages down to the next leaf to fill. It stops at a page that waits for a key, since that
// key sorts before everything in the next child. ulChildren is the index of the child about to
// open.
void NTX_BUILDER::Descend()
{
    while (!vStack_.empty() && vStack_.back().ulLevel > 0 && !vStack_.back().bAwaitKey) {
        const FRAME &f = vStack_.back();
        PushSubtree(f.ulLevel - 1, f.ullChild + (f.ulChildren < f.ullExtra ? 1 : 0));
    }
}

// The slot comes from the page's offset table at byte 2. Without a key only the child pointer is
// written and the count stays, which gives a page one more child than it has keys.
void NTX_BUILDER::PutItem(FRAME &f, std::uint32_t ulChild, std::uint32_t ulRecno, const std::uint8_t *pucKey)
{
    std::uint8_t *p = f.vPage.data();
    const std::uint16_t o = plat::GetU16(p + 2 + 2 * f.ulCount);
    PutU32(p + o, ulChild);
    if (pucKey) {
        PutU32(p + o + 4, ulRecno);
        std::memcpy(p + o + 8, pucKey, ulKeyLength_);
        ++f.ulCount;
        PutU16(p, std::uint16_t(f.ulCount));
    }
}

INTERNAL_ERROR NTX_BUILDER::ClosePage()
{
    // The page just finished is written; its parent takes it as a child.
    for (;;) {
        FRAME &f = vStack_.back();
        const std::uint32_t ulOffset = ulNext_;
        ulNext_ += NTX_PAGE_SIZE;
        if (const INTERNAL_ERROR e = pSink_->Write(ulOffset, f.vPage.data(), NTX_PAGE_SIZE)) return e;
        vStack_.pop_back();
        if (vStack_.empty()) {
            ulRoot_ = ulOffset;
            return 0;
        }
        FRAME &parent = vStack_.back();
        ++parent.ulChildren;
        // A page with K keys has K + 1 children. Each of the first K waits for the key to its
        // right; the last one completes the page, and the loop goes on to write it too.
        if (parent.ulChildren <= parent.ulOwn) {
            parent.ulPendingChild = ulOffset;
            parent.bAwaitKey = true;
            return 0;
        }
        PutItem(parent, ulOffset, 0, nullptr);   // the child right of the last key
    }
}

INTERNAL_ERROR NTX_BUILDER::Add(const std::uint8_t *pucKey, std::uint32_t ulRecno)
{
    // More keys than announced are refused, as the plan has no slot for them.
    if (vStack_.empty() || ullAdded_ >= ullKeys_) return ERR_MERGE_STREAM;
    ++ullAdded_;
    FRAME &f = vStack_.back();
    // In the example, keys 1 and 2 fill a leaf, 3 goes to its parent, 4 and 5 fill the next leaf,
    // and 6 goes to the root.
    if (f.bAwaitKey) {
        PutItem(f, f.ulPendingChild, ulRecno, pucKey);
        f.bAwaitKey = false;
        Descend();
        return 0;
    }
    PutItem(f, 0, ulRecno, pucKey);
    if (f.ulCount < f.ulOwn) return 0;
    if (const INTERNAL_ERROR e = ClosePage()) return e;
    Descend();
    return 0;
}

INTERNAL_ERROR NTX_BUILDER::Finish(std::uint32_t *pulRoot)
{
    if (ullKeys_ == 0) {
        std::vector<std::uint8_t> page(NTX_PAGE_SIZE, 0);
        NtxInitPage(page.data(), usMax_, usItem_);
        const std::uint32_t ulOffset = ulNext_;
        ulNext_ += NTX_PAGE_SIZE;
        if (const INTERNAL_ERROR e = pSink_->Write(ulOffset, page.data(), NTX_PAGE_SIZE)) return e;
        ulRoot_ = ulOffset;
    } else if (ullAdded_ != ullKeys_ || !vStack_.empty()) {
        // With too few keys some pages are still open and the root has not been written, so no
        // root offset is returned.
        return ERR_MERGE_STREAM;
    }
    *pulRoot = ulRoot_;
    return 0;
}
