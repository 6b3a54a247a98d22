// The per-kind operations of the index engine.
//
// Design: everything that is the same for every index kind (the entry table,
// open/share/close, work-area slots, index locks, the change-counter rules
// of the descent and page cache, the request handlers and the positioning
// hooks) lives in index_file.* and index_requests.*; everything that depends
// on the file format lives behind one INDEX_KIND_OPS table per kind. The
// common layer looks the table up by ucIndexType (IndexKindOps) and calls
// through it; a kind without a table, or a null operation, answers
// 9000/9018 "Invalid index type." exactly where an unknown kind would.
//
// A kind plugs in by defining its table (const INDEX_KIND_OPS gstXxxKindOps)
// and adding one case to IndexKindOps in index_kinds.cpp. The NTX table is
// in ntx.cpp; the compact kinds (CDX, compact IDX, JXK) and the non-compact
// IDX add theirs.
//
// Every operation gets an INDEX_ORDER: the connection, the work area (0 for
// callers without one, such as tests and recovery), the entry, the slot and
// tag, and the descent and page cache to use. The common layer has already
// taken the index lock where one is needed and refreshed nothing: each kind
// re-reads its header itself when pfnRefreshHeader is called (files of a
// lock scheme other than 1). Operations return 0 or a logged INTERNAL_ERROR;
// 1012/9022 from pfnSkip is a normal outcome and is not logged.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "index/index_tables.h"
#include "runtime/errors.h"
#include "table/table_tables.h"

struct INDEX_ORDER {
    std::uint32_t ulConnection = 0;
    std::uint32_t ulWorkArea = 0;       // 0: no work area
    std::uint32_t ulEntry = 0;
    INDEX_ENTRY *pstEntry = nullptr;
    std::int16_t sSlot = 0;             // identifies the order to the descent
    std::int16_t sTag = -1;             // -1 single order, 0..49 a tag
    INDEX_DESCENT *pstDescent = nullptr; // never null
    INDEX_PAGE_CACHE *pstCache = nullptr; // null: no cache
    std::uint32_t *pulRecord = nullptr; // current record the descent belongs to; never null
    std::uint8_t ucAnsi = 0;            // character set of the keys' collation
    bool bPadGiven = true;              // the insert's pad is the caller's (else the order keeps its own)
    // The pad of the order's keys when the caller knows it for every step
    // (recovery replays a key with the pad its write used); -1: the order's own.
    int iKnownPad = -1;
    // Told the record a seek lands on as soon as the kind finds it, before
    // the descent is stored and the locks are given back, so that the
    // caller can ask the processor for the record's kept slot meanwhile
    // (null: nobody asks). It runs inside the kind's search, maybe under
    // its store's section: it only reads, locks nothing and returns at once.
    void (*pfnRecordFound)(void *pv, std::uint32_t ulRecord) = nullptr;
    void *pvRecordFound = nullptr;
};

// Pad argument of a replacement whose caller does not know the key's pad:
// the order keeps the one it has.
inline constexpr int INDEX_PAD_OF_ORDER = -1;

// Largest key of any kind.
inline constexpr std::uint32_t INDEX_MAX_KEY = 4082;

struct INDEX_KIND_OPS {
    const char *pszName;
    std::uint32_t ulPageSize;           // page size a new entry of the kind starts with
    // Reads and checks the header of the file open in the entry and fills
    // the entry (root, free page, key geometry, counter, flags).
    INTERNAL_ERROR (*pfnLoad)(INDEX_ENTRY &stEntry, std::uint32_t ulConnection);
    // Re-reads the header of a shared file (counter, root, free page).
    INTERNAL_ERROR (*pfnRefreshHeader)(INDEX_ORDER &o);
    // Key length and direction of the order (tag -1: the single order).
    std::uint16_t (*pfnKeyLength)(const INDEX_ENTRY &e, std::int16_t sTag);
    bool (*pfnDescending)(const INDEX_ENTRY &e, std::int16_t sTag);
    bool (*pfnUnique)(const INDEX_ENTRY &e, std::int16_t sTag);
    // The order's change counter (the descent and page cache are valid only while it holds).
    std::uint16_t (*pfnChangeCounter)(const INDEX_ENTRY &e, std::int16_t sTag);

    // Navigation: the record reached, 0 when there is none.
    INTERNAL_ERROR (*pfnGoTop)(INDEX_ORDER &o, std::uint32_t *pulRecord);
    INTERNAL_ERROR (*pfnGoBottom)(INDEX_ORDER &o, std::uint32_t *pulRecord);
    // First key not below the key in order over usLength bytes (a prefix);
    // *pbExact when it compares equal.
    INTERNAL_ERROR (*pfnSeek)(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                              std::uint32_t *pulRecord, bool *pbExact);
    // Last key that is not above the prefix's range (the caller checks the prefix).
    INTERNAL_ERROR (*pfnSeekLast)(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                                  std::uint32_t *pulRecord);
    // lCount keys from the current key of ulRecord. A stale descent is found
    // again from pucKey (the key of ulRecord; null: 1012/9022).
    INTERNAL_ERROR (*pfnSkip)(INDEX_ORDER &o, std::uint32_t ulRecord, std::int32_t lCount, const std::uint8_t *pucKey,
                              std::uint32_t *pulRecord);
    // The key at the descent's position (key length bytes); 1012/9022 without one.
    INTERNAL_ERROR (*pfnCurrentKey)(INDEX_ORDER &o, std::uint8_t *pucKey);

    // Key maintenance; each raises the counter and writes the header as its
    // format keeps them. Insert into a unique order that holds an equal key
    // adds nothing and clears *pbAdded.
    INTERNAL_ERROR (*pfnInsertKey)(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                   std::uint8_t ucPad, std::uint32_t ulExtra, bool *pbAdded);
    INTERNAL_ERROR (*pfnDeleteKey)(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                   std::uint32_t ulExtra, bool *pbRemoved);

    // Request 16: a header image the client wrote; the kind copies its fields.
    INTERNAL_ERROR (*pfnWriteHeader)(INDEX_ORDER &o, const std::uint8_t *pucImage, std::uint32_t ulLength);
    // Header length request 15 reads from offset 0.
    std::uint32_t ulHeaderLength;
    // Emptying the order in place (zap of the table); null: the kind leaves its files as they are.
    INTERNAL_ERROR (*pfnZap)(INDEX_ORDER &o);
    // Frees what the kind hung on the entry or a tag (last close).
    void (*pfnFreeOrderData)(INDEX_ENTRY &e);
};

// The operations of a kind, or null when the kind is not served.
const INDEX_KIND_OPS *IndexKindOps(std::uint8_t ucIndexType);

extern const INDEX_KIND_OPS gstNtxKindOps;
// FoxPro-layout kinds and JXK (cdx_kind.cpp). An open as any of 2, 3 or 4
// becomes the kind the file's header says.
extern const INDEX_KIND_OPS gstIdxKindOps;
extern const INDEX_KIND_OPS gstCdxKindOps;
extern const INDEX_KIND_OPS gstCidxKindOps;
extern const INDEX_KIND_OPS gstJxkKindOps;

// Key walks that read each leaf page once: from the key of ulRecord where
// the order's descent stands (a seek or go-top just made it), every
// (key, record) in stored order along the leaf chain is handed to the
// visitor until it returns false or the keys end. The caller holds the
// index read lock; the visitor must not use the order. The descent is left
// as it was. A kind whose pages hold no leaf chain (NTX) answers
// INDEX_LEAF_WALK_NONE, not logged: the caller steps key by key.
using INDEX_LEAF_VISIT = bool (*)(void *pvContext, const std::uint8_t *pucKey, std::uint32_t ulRecord);
INTERNAL_ERROR IndexLeafWalk(INDEX_ORDER &o, std::uint32_t ulRecord, INDEX_LEAF_VISIT pfnVisit, void *pvContext);
inline constexpr INTERNAL_ERROR INDEX_LEAF_WALK_NONE = ERR_BAD_INDEX_TYPE;
