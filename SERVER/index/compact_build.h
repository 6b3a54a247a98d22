// Bottom-up page writers of index builds: the sorted keys stream in one at
// a time and leave as finished pages, written once each in completion order
// through a sink that joins consecutive pages into large writes.
//
// Compact orders (CDX tags, compact IDX): keys are packed into full leaves
// (duplicate and trailing compression of the leaf format), every full leaf
// carries its highest key and record number up to its parent level, and a
// full interior page is written at once and carries the same key further
// up. The root is written last at a position reserved before the build.
// Sibling pointers are exact when the build ends: a page's right pointer is
// set when the next page of its level is written (in the sink's buffer while
// the page is still there), so that no page is read back. Non-compact IDX nodes take
// the same road with plain entries (key and big-endian record number in
// leaves, key and big-endian child in interior nodes).
//
// NTX orders: the tree is planned for the key count in advance (the fewest
// levels L with (m + 1)^L above N; each page at level j holds
// floor(subtree keys / (m + 1)^j) keys, the rest shared evenly among its
// children, the first ones one more), then filled in one pass; children are
// written before their parents, at consecutive offsets, the root last.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "index/compact_leaf.h"
#include "platform/file.h"
#include "runtime/errors.h"

// Pages to one file, joined into writes of up to ulCapacity bytes while
// they follow each other.
class BUILD_PAGE_SINK {
public:
    BUILD_PAGE_SINK(plat::File *pFile, std::string strName, std::uint32_t ulConnection, std::uint32_t ulCapacity);
    INTERNAL_ERROR Write(std::uint64_t ullOffset, const std::uint8_t *pucData, std::uint32_t ulLength);
    INTERNAL_ERROR Flush();
    // Four bytes of a page written before: in the buffer while it is there, else one small write.
    INTERNAL_ERROR Patch(std::uint64_t ullOffset, std::uint32_t ulValue);
    std::uint64_t ullPagesWritten = 0;
    std::uint64_t ullWrites = 0;
    std::uint64_t ullPatchWrites = 0;

private:
    plat::File *pFile_;
    std::string strName_;
    std::uint32_t ulConnection_;
    std::vector<std::uint8_t> vBuffer_;
    std::uint64_t ullStart_ = 0;
    std::uint32_t ulUsed_ = 0;
};

// ---- compact orders ------------------------------------------------------------------

struct COMPACT_BUILD_SHAPE {
    std::uint32_t ulPageSize = 512;
    bool bPageNumbers = false;       // JXK: positions are page numbers
    std::uint32_t ulKeyLength = 0;
    std::uint32_t ulRecordCount = 0; // highest record number the leaves must hold
    std::uint8_t ucPad = ' ';
    bool bUnique = false;
    bool bNoTrailing = false;        // FOR orders of CDX and compact IDX keep trailing pads
    bool bOccurrences = false;       // content orders
    bool bPlain = false;             // non-compact IDX: plain entries of key + big-endian number
    std::uint32_t ulFirstPos = 0;    // position of the first page written
    std::uint32_t ulRootPos = 0;     // reserved root position
};

class COMPACT_BUILDER {
public:
    COMPACT_BUILDER(BUILD_PAGE_SINK *pSink, const COMPACT_BUILD_SHAPE &st);
    // One sorted key; equal keys of a unique order are skipped (counted in Skipped()).
    INTERNAL_ERROR Add(const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOccurrence);
    // The partial pages and the root (an empty root leaf without keys).
    INTERNAL_ERROR Finish();
    std::uint32_t Levels() const { return std::uint32_t(vLevels_.size()); }
    std::uint32_t NextPos() const { return ulNext_; }
    std::uint64_t Keys() const { return ullKeys_; }
    std::uint64_t Skipped() const { return ullSkipped_; }

private:
    struct LEVEL {
        std::vector<std::uint8_t> vPage;
        std::uint32_t ulCount = 0;
        std::uint32_t ulLeft = 0xFFFFFFFFu;
    };
    INTERNAL_ERROR FlushLeaf();
    INTERNAL_ERROR AddInterior(std::uint32_t ulLevel, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                               std::uint32_t ulChild);
    void PutBranch(LEVEL &l, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint32_t ulChild);
    INTERNAL_ERROR WritePage(LEVEL &l, std::uint32_t ulPos, std::uint16_t usAttr, bool bRoot);
    void StartLeaf();
    std::uint64_t Offset(std::uint32_t ulPos) const;

    BUILD_PAGE_SINK *pSink_;
    COMPACT_BUILD_SHAPE st_;
    std::uint32_t ulStep_;
    std::uint32_t ulBranchCapacity_;
    std::vector<LEVEL> vLevels_;     // 0 = leaf
    // Leaf state.
    std::uint8_t aucLayout_[24] = {};
    std::uint32_t ulEntryBytes_ = 0;
    std::uint32_t ulTail_ = 0;
    std::uint32_t ulUsed_ = 0;       // header, entries and stored bytes of the leaf
    std::vector<std::uint8_t> vPrevKey_;
    std::uint32_t ulPrevTrail_ = 0;
    std::uint32_t ulPrevRecno_ = 0;
    bool bFirst_ = true;
    std::uint32_t ulNext_ = 0;
    std::uint64_t ullKeys_ = 0;
    std::uint64_t ullSkipped_ = 0;
    CIDX_LEAF_LAYOUT stLayout_;
};

// ---- NTX orders ----------------------------------------------------------------------

class NTX_BUILDER {
public:
    // Pages from offset 1024 on; N keys will come.
    NTX_BUILDER(BUILD_PAGE_SINK *pSink, std::uint32_t ulKeyLength, std::uint64_t ullKeys);
    INTERNAL_ERROR Add(const std::uint8_t *pucKey, std::uint32_t ulRecno);
    // Writes the empty root of an order without keys; the root's offset.
    INTERNAL_ERROR Finish(std::uint32_t *pulRoot);
    std::uint32_t Levels() const { return ulLevels_; }
    std::uint32_t NextOffset() const { return ulNext_; }

private:
    struct FRAME {
        std::uint32_t ulLevel;
        std::uint64_t ullKeys;      // subtree keys
        std::uint32_t ulOwn;        // keys of this page
        std::uint64_t ullChild;     // keys of each child (the first ulExtra one more)
        std::uint64_t ullExtra;
        std::uint32_t ulChildren;   // children finished
        std::uint32_t ulCount;      // items filled
        std::uint32_t ulPendingChild;
        bool bAwaitKey;             // a child finished: the next key is this page's
        std::vector<std::uint8_t> vPage;
    };
    void PushSubtree(std::uint32_t ulLevel, std::uint64_t ullKeys);
    void Descend();
    INTERNAL_ERROR ClosePage();
    void PutItem(FRAME &f, std::uint32_t ulChild, std::uint32_t ulRecno, const std::uint8_t *pucKey);

    BUILD_PAGE_SINK *pSink_;
    std::uint32_t ulKeyLength_;
    std::uint16_t usMax_;
    std::uint16_t usItem_;
    std::uint64_t ullKeys_;
    std::uint64_t ullAdded_ = 0;
    std::uint32_t ulLevels_ = 1;
    std::uint32_t ulNext_ = 1024;
    std::uint32_t ulRoot_ = 0;
    std::vector<std::uint64_t> vPower_;  // (m + 1)^j
    std::vector<FRAME> vStack_;
};
