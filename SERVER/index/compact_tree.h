// The B+tree of the compact kinds (CDX tags and directory, compact IDX, JXK
// tags): first and last key, seek, seek last, steps along the leaf chain,
// insert with page splits and delete with page freeing. Leaves are packed
// (compact_leaf.h); interior pages hold fixed entries whose key and record
// number are the highest of the child's subtree. The root never moves.
//
// Keys of one key length are ordered by key, then by record number. All
// work goes through a CIDX_STORE; the caller holds the index lock and
// writes the header (root, free head, counter) after a change.
#pragma once
#include <cstdint>
#include <vector>

#include "client/error_codes.h"
#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "runtime/errors.h"

inline constexpr std::int32_t CIDX_MAX_LEVELS = 30;

inline constexpr INTERNAL_ERROR CIDX_ERR_LEVELS = ERR_INDEX_TOO_DEEP;
inline constexpr INTERNAL_ERROR CIDX_ERR_CUSTOM_KEY = ERR_CUSTOM_KEY;
inline constexpr INTERNAL_ERROR CIDX_ERR_LINKS = ERR_BROKEN_SIBLING_LINKS;
inline constexpr INTERNAL_ERROR CIDX_ERR_SPLIT = ERR_PAGE_SPLIT;
inline constexpr INTERNAL_ERROR CIDX_ERR_NULL_KEY = ERR_NULL_SEEK;
inline constexpr INTERNAL_ERROR CIDX_ERR_KEY_NOT_FOUND = ERR_INDEX_KEY_NOT_FOUND;

struct CIDX_PATH_LEVEL {
    std::uint32_t ulPage;
    std::uint16_t usIndex;
    std::uint16_t usCount;
};

// The descent of the last positioning: one level per page from the root;
// the deepest is always a leaf. Depth -1: no path.
struct CIDX_PATH {
    std::int16_t sDepth = -1;
    CIDX_PATH_LEVEL ast[CIDX_MAX_LEVELS];
    const CIDX_PATH_LEVEL &Leaf() const { return ast[sDepth]; }
};

// A decoded leaf and the position it was read from.
struct CIDX_LEAF_CACHE {
    std::uint32_t ulPage = CIDX_NO_PAGE;
    CIDX_LEAF stLeaf;
};

// An order's own decoded leaf. A copy of an order starts without one: the
// copy is an order of its own, and decoding a leaf again is cheap.
struct CIDX_OWN_LEAF {
    CIDX_LEAF_CACHE st;
    CIDX_OWN_LEAF() = default;
    CIDX_OWN_LEAF(const CIDX_OWN_LEAF &) {}
    CIDX_OWN_LEAF &operator=(const CIDX_OWN_LEAF &)
    {
        st.ulPage = CIDX_NO_PAGE;
        return *this;
    }
};

// One order as the tree code sees it.
struct CIDX_ORDER {
    CIDX_STORE *pStore = nullptr;
    const char *pszName = "";        // file name for the error log
    std::uint32_t ulRoot = 0;
    std::uint32_t ulFreeHead = 0;    // -1 or 0: empty
    std::uint32_t ulKeyLength = 0;
    std::uint32_t ulFlags = 0;       // CIDX_OPT_* option flags
    std::uint8_t ucDescending = 0;
    std::uint8_t ucBinary = 0;       // compare as bytes, else through the collation
    std::uint8_t ucAnsi = 0;         // character set of the collation
    std::uint8_t ucPad = ' ';
    bool bJxk = false;               // unique orders add duplicates; trailing pads always counted
    bool bOccurrences = false;       // content order: leaves carry occurrence counts
    bool bFreeHeadChanged = false;   // set when the free list changed (JXK writes it at once)
    // Non-zero: the store may share decoded leaves under this generation
    // (the open file's, moved by every change of its pages or pad).
    std::uint64_t ullLeafGeneration = 0;

    // Where the last leaf read is kept decoded, so that steps and repeated
    // seeks into one leaf do not expand its keys again; null: the order's
    // own copy. Readers of one open file run side by side, each with an
    // order of its own and a decoded copy no other thread touches. Dropped
    // on every write through the order and by CidxDropCache when another
    // writer may have changed the file.
    CIDX_LEAF_CACHE *pstLeafCache = nullptr;
    CIDX_OWN_LEAF stOwnLeaf;
    // Told the record a search finds as soon as it is found (see
    // INDEX_ORDER::pfnRecordFound); null: nobody asks.
    void (*pfnRecordFound)(void *pv, std::uint32_t ulRecord) = nullptr;
    void *pvRecordFound = nullptr;
    CIDX_LEAF_CACHE &LeafCache() { return pstLeafCache ? *pstLeafCache : stOwnLeaf.st; }
};

// Logs a failure of an order once, with the order's name, and passes it on.
INTERNAL_ERROR CidxLogged(const CIDX_ORDER &o, INTERNAL_ERROR e);

void CidxDropCache(CIDX_ORDER *pstOrder);
// The order's key compare over n bytes: -1, 0, 1.
int CidxCompare(const CIDX_ORDER &stOrder, const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n);

// Path to the first / last key; *pulRecno 0 and depth -1 for an empty order.
INTERNAL_ERROR CidxGoTop(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
INTERNAL_ERROR CidxGoBottom(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);

// Search from the root: the position of the first entry whose key is above
// the search key over ulCompareLength, or equal with (no record number given,
// or a record number at least ulRecno). *pulRecno 0 when past the last key
// (the path then ends one past the root's last entry). bSeekLast: the
// position is the last entry not above the key.
INTERNAL_ERROR CidxSearch(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulCompareLength,
                          std::uint32_t ulRecno, bool bSeekLast, CIDX_PATH *pstPath, std::uint32_t *pulRecno,
                          bool *pbExact);

// Seek as the positioning layer asks: in a descending order (unless
// bNoDescending) the last key not above the search key.
INTERNAL_ERROR CidxSeek(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulCompareLength,
                        bool bNoDescending, CIDX_PATH *pstPath, std::uint32_t *pulRecno, bool *pbExact);
// Ascending: the last key whose compared bytes do not exceed the key (the
// last key when all are lower). Descending: the first key not below it.
INTERNAL_ERROR CidxSeekLast(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulCompareLength,
                            CIDX_PATH *pstPath, std::uint32_t *pulRecno);

// One step along the leaf chain; *pulRecno 0 at the end (path unchanged).
// A sibling whose back link does not name the page left is 7000/7058.
INTERNAL_ERROR CidxNextKey(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
INTERNAL_ERROR CidxPrevKey(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
// Key and record number at the path's leaf position.
INTERNAL_ERROR CidxPathKey(CIDX_ORDER *pstOrder, const CIDX_PATH &stPath, std::uint8_t *pucKey,
                           std::uint32_t *pulRecno);

// Steps n keys from (key, record). With bPathValid the path is taken as
// pointing at them; otherwise they are searched, and when they are not in
// the order the result is 1012/9022 (not logged). *pulRecno 0 at either end.
INTERNAL_ERROR CidxSkip(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, bool bPathValid, const std::uint8_t *pucKey,
                        std::uint32_t ulRecno, std::int32_t lSteps, std::uint32_t *pulRecnoOut);

// Inserts (key, record). *pbAdded false when a unique order already holds
// the key. ulOccurrence for content orders.
INTERNAL_ERROR CidxInsertKey(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                             std::uint16_t usOccurrence, bool *pbAdded);
// Deletes (key, record); *pbDeleted false when they were not there.
INTERNAL_ERROR CidxDeleteKey(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                             bool *pbDeleted);
// Content orders: the occurrence count of an existing (key, record).
INTERNAL_ERROR CidxSetOccurrence(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno,
                                 std::uint16_t usOccurrence);

// An empty root leaf for a new order at a fresh position.
INTERNAL_ERROR CidxWriteEmptyRoot(CIDX_ORDER *pstOrder, std::uint32_t ulPos);

// Reads the leaf at a position (through the order's decoded copy).
INTERNAL_ERROR CidxReadLeaf(CIDX_ORDER *pstOrder, std::uint32_t ulPos, const CIDX_LEAF **ppstLeaf);
// Reads any page raw and tells whether it is a leaf.
INTERNAL_ERROR CidxReadRaw(CIDX_ORDER *pstOrder, std::uint32_t ulPos, std::uint8_t *pucPage);

// A visitor of a leaf walk: one (key, record) in stored order; false stops the walk.
using CIDX_LEAF_VISIT = bool (*)(void *pvContext, const std::uint8_t *pucKey, std::uint32_t ulRecno);
// Every key from entry ulIndex of the leaf at ulPage on along the leaf chain,
// one decode per leaf, until the visitor stops or the keys end. The links
// are checked as a step checks them; a chain longer than the file has pages
// is corruption. The visitor must not touch the order.
INTERNAL_ERROR CidxLeafWalk(CIDX_ORDER *pstOrder, std::uint32_t ulPage, std::uint32_t ulIndex, CIDX_LEAF_VISIT pfnVisit,
                            void *pvContext);
