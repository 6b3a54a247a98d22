// Index files: open, share and close entries of gpstIndexTable, the
// work-area slots that name them, positioned page and header I/O with the
// work area's one-page cache, the order handle (INDEX_ORDER) that every kind
// operation works on, and the key-maintenance frame (index lock, header
// re-read, kind work, counter) that requests, record write-back and the
// transaction layer share.
//
// Locks: entries and slots change only under gcsOpenFiles; page I/O takes
// the entry's pcsFileIo only for the shared page cache (pread/pwrite need
// no shared file position). Every key change of a shared file runs under
// the file's index lock in write mode; reads of a shared file run under a
// read lock (table/locks.h takes the byte ranges of the locking mode).
//
// Every address read from a file is checked against the file's known
// length before it is read or written; a bad one is the kind's corruption
// error, never an access outside the file's pages.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "index/index_kinds.h"
#include "index/index_tables.h"
#include "runtime/errors.h"

inline constexpr std::int16_t INDEX_SLOTS = 15;
inline constexpr std::uint16_t INDEX_DEPTH_NONE = 0xFFFF;
inline constexpr std::uint32_t INDEX_MAX_DEPTH = 30;

inline constexpr INTERNAL_ERROR INDEX_KEY_NOT_FOUND = ERR_INDEX_KEY_NOT_FOUND;
inline constexpr INTERNAL_ERROR INDEX_BAD_TYPE = ERR_BAD_INDEX_TYPE;

// ---- entries and slots (caller holds gcsOpenFiles unless stated) -----------------

// Opens an index file into the first free slot of the work area of
// (connection, handle). 1027/0 when all 15 slots are used; the errors of
// IndexOpenFile. Takes gcsOpenFiles itself.
INTERNAL_ERROR IndexOpen(const char *pszLocalPath, std::uint32_t ulConnection, std::uint16_t usHandle,
                         std::uint8_t ucKind, bool bShared, bool bReadOnly, std::int16_t *psSlot,
                         std::uint16_t *pusTagCount);

// Finds the entry of the file (by device and inode) or opens it: 1003/7028
// lock scheme differs, 1003/7008 (after logging 1003/7039) when either side
// is exclusive and reuse is not asked, 7000/7006 no free entry, 9000/9018
// unknown kind, class 1003 open failures, the kind's header errors.
INTERNAL_ERROR IndexOpenFile(const char *pszLocalPath, bool bShared, bool bReadOnly, std::uint8_t ucLockScheme,
                             std::uint32_t *pulEntry, std::uint8_t ucKind, bool bReuse, std::uint32_t ulConnection);

// Releases one share; the last closes the file and frees the entry. 9000/9047 for a free entry;
// 8000/8015 (after the system error) when the last flush or close fails, the entry freed all the same.
INTERNAL_ERROR IndexCloseFile(std::uint32_t ulEntry);
// Closes the 15 slots of a work area and clears them (work-area close); the
// first close failure, every slot closed regardless.
INTERNAL_ERROR IndexCloseWorkAreaIndexes(std::uint32_t ulWorkArea);

// Slot to entry; 9000/9007 when the slot is empty or names no entry, 9000/9014 out of 0..14.
INTERNAL_ERROR IndexFromWorkAreaSlot(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                                     std::uint32_t *pulEntry);

// Fills an order handle for (work area, slot, tag); the work area's
// descent and cache are used. 9000/9007, 9000/9019 (tag on a single-order file).
INTERNAL_ERROR IndexMakeOrder(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                              std::int16_t sTag, INDEX_ORDER *pstOrder);
// The kind of the order's entry; null (9018 logged) when it is not served.
const INDEX_KIND_OPS *IndexOrderOps(const INDEX_ORDER &o);

// The lock-table view of an entry.
LOCK_INDEX_FILE IndexLockView(std::uint32_t ulEntry);
// Read (1) or write (2) lock of the order's file for one operation; *pulLock 0 when none was needed.
INTERNAL_ERROR IndexLockOrder(const INDEX_ORDER &o, std::uint8_t ucMode, std::uint32_t *pulLock);
void IndexUnlockOrder(const INDEX_ORDER &o, std::uint32_t ulLock);

// Whether the descent of the order still belongs to it (slot, tag, counter, record).
bool IndexDescentValid(const INDEX_ORDER &o, std::uint32_t ulRecord);
// The same for a kind that knows its order's change counter (no look-up of the kind).
inline bool IndexDescentValidAt(const INDEX_ORDER &o, std::uint32_t ulRecord, std::uint16_t usCounter)
{
    const INDEX_DESCENT &d = *o.pstDescent;
    return d.usDepth != INDEX_DEPTH_NONE && d.usDepth < INDEX_MAX_DEPTH && d.usIndexSlot == std::uint16_t(o.sSlot) &&
           d.usTag == std::uint16_t(o.sTag) && d.usChangeCounter == usCounter && *o.pulRecord == ulRecord &&
           ulRecord != 0;
}
// Marks the descent as made now for the order.
void IndexDescentStamp(INDEX_ORDER &o);
// The same for a kind that knows its order's change counter.
inline void IndexDescentStampAt(INDEX_ORDER &o, std::uint16_t usCounter)
{
    INDEX_DESCENT &d = *o.pstDescent;
    d.usIndexSlot = std::uint16_t(o.sSlot);
    d.usTag = std::uint16_t(o.sTag);
    d.usChangeCounter = usCounter;
}
void IndexDescentDrop(INDEX_ORDER &o);

// ---- page I/O -----------------------------------------------------------------------

// NTX pages of 1024 bytes by byte offset: 1010/7012 (read) or 1011/7012
// (write) when not aligned; 1012/7015 when the page lies outside the file
// (writes may extend the file by exactly one page at its end). Reads go
// through the order's cache; writes drop it and every shared copy.
INTERNAL_ERROR IndexReadNtxPage(INDEX_ORDER &o, std::uint8_t *pucPage, std::uint32_t ulOffset);
// The page at ulOffset as the work area's page cache holds it for the
// order's current counter, once its reader checked it (IndexMarkNtxPageChecked);
// null otherwise. Valid until the next page read of the work area.
const std::uint8_t *IndexCheckedNtxPage(const INDEX_ORDER &o, std::uint32_t ulOffset);
void IndexMarkNtxPageChecked(INDEX_ORDER &o, std::uint32_t ulOffset);
INTERNAL_ERROR IndexWriteNtxPage(INDEX_ORDER &o, const std::uint8_t *pucPage, std::uint32_t ulOffset);
// The page IndexReadNtxPage would read, shown to pfn where it lies (a kept
// copy, under the entry's I/O section: pfn only reads it and returns soon),
// so that a descent copies no page. The same checks and the same caches.
// pfn answers the offset of the page it will want next (0: none), whose kept
// copy the processor is then asked for.
using INDEX_NTX_VISIT = std::uint32_t (*)(const std::uint8_t *pucPage, void *pv);
INTERNAL_ERROR IndexVisitNtxPage(INDEX_ORDER &o, std::uint32_t ulOffset, INDEX_NTX_VISIT pfn, void *pv);
// A descent: the page at ulOffset, then each page pfn answers until it
// answers 0, each shown as IndexVisitNtxPage shows it; kept copies that
// follow one another are shown under one hold of the section.
INTERNAL_ERROR IndexWalkNtxPages(INDEX_ORDER &o, std::uint32_t ulOffset, INDEX_NTX_VISIT pfn, void *pv);
// Raw positioned I/O of an entry (headers, requests 15 to 18). Exact lengths; failures logged, class 1010/1011.
INTERNAL_ERROR IndexReadAt(INDEX_ENTRY &e, std::uint32_t ulConnection, void *pvBuffer, std::uint32_t ulLength,
                           std::uint64_t ullOffset);
INTERNAL_ERROR IndexWriteAt(INDEX_ENTRY &e, std::uint32_t ulConnection, const void *pvBuffer, std::uint32_t ulLength,
                            std::uint64_t ullOffset);
// Re-reads the length of the file (shared files grow under other programs).
INTERNAL_ERROR IndexRefreshFileSize(INDEX_ENTRY &e, std::uint32_t ulConnection);
// Grows the work area's cache buffer to at least ulSize (never shrinks).
void IndexSizePageCache(std::uint32_t ulWorkArea, std::uint32_t ulSize);
// Empties a work area's cache.
void IndexDropCache(INDEX_PAGE_CACHE *pstCache);
// Forgets every page of the entry's shared cache (the file was cut or rewritten).
void IndexDropSharedPages(INDEX_ENTRY &e);
// Takes the identity (device, inode) of the entry's open file.
void IndexFileIdentity(INDEX_ENTRY &e);

// ---- keys ---------------------------------------------------------------------------

// Next / previous key in the collation of a character set (bytes with
// bBinary); *pbChanged false, and the key unchanged, when every character
// was already the last. The order's character set is given rather than
// looked up from the request, so that keys step the way they compare.
void IndexKeyIncrement(std::uint8_t *pucKey, std::uint32_t ulLength, bool bBinary, std::uint8_t ucAnsi,
                       bool *pbChanged);
void IndexKeyDecrement(std::uint8_t *pucKey, std::uint32_t ulLength, bool bBinary, std::uint8_t ucAnsi,
                       bool *pbChanged);
// Compares two keys of an order through its collation (or bytes).
int IndexCompareKeys(const INDEX_ORDER &o, bool bBinary, const std::uint8_t *pucA, const std::uint8_t *pucB,
                     std::uint32_t ulLength);

// The key of a record image for an order, evaluated from its key
// expression (compiled by the expression engine on first use; JXK orders
// answer 9018 until their header form is read).
INTERNAL_ERROR IndexEvalKey(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulEntry,
                            std::int16_t sTag, const std::uint8_t *pucRecord, std::uint8_t *pucKey);

// ---- key maintenance ----------------------------------------------------------------

// Insert, delete and replace one key of an order (any kind): the index lock
// in write mode unless bLockHeld, the header re-read of a shared file, the
// kind's work; on success the work area's current record becomes 0 and its
// descent and cache are dropped.
INTERNAL_ERROR IndexInsertKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint8_t ucPad,
                              const std::uint8_t *pucKey, bool *pbAdded, bool bLockHeld, std::uint32_t ulExtra);
INTERNAL_ERROR IndexDeleteKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint32_t ulExtra,
                              const std::uint8_t *pucKey, bool bLockHeld);
INTERNAL_ERROR IndexUpdateKey(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot,
                              std::int16_t sTag, std::uint32_t ulEntry, std::uint32_t ulRecord, std::uint32_t ulExtra,
                              const std::uint8_t *pucOldKey, const std::uint8_t *pucNewKey, bool bLockHeld,
                              int iPad = INDEX_PAD_OF_ORDER);

// Whether an order holds a key equal to pucKey for a record other than
// ulRecord (uniqueness check of a record update). Caller holds the lock.
// Positioning in reading order. The kinds navigate in stored order; a
// descending compact order (CDX, compact IDX, JXK) keeps ascending keys and
// is read backward (NTX keeps descending keys in descending order).
bool IndexReadsBackward(const INDEX_ORDER &o);
INTERNAL_ERROR IndexGoEndInReadingOrder(INDEX_ORDER &o, bool bTop, std::uint32_t *pulRecord);
INTERNAL_ERROR IndexSkipInReadingOrder(INDEX_ORDER &o, std::uint32_t ulRecord, std::int32_t lCount,
                                       const std::uint8_t *pucKey, std::uint32_t *pulRecord);
// First key in reading order not beyond the key (over usLength bytes).
INTERNAL_ERROR IndexSeekInReadingOrder(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                                       std::uint32_t *pulRecord, bool *pbExact);
// Last key in reading order not beyond the prefix's range (the caller checks the prefix).
INTERNAL_ERROR IndexSeekLastInReadingOrder(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usLength,
                                           std::uint32_t *pulRecord);

INTERNAL_ERROR IndexKeyExists(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbExists);

// Zap of a table: every NTX order of the work area is emptied; other kinds
// stay; an unknown kind is 9000/9018.
INTERNAL_ERROR IndexZapNtxIndexes(std::uint32_t ulConnection, std::uint16_t usHandle);

// Tag iteration (a single-order file iterates once with tag 0).
std::int16_t IndexFirstTag(const INDEX_ENTRY &e);
std::int16_t IndexNextTag(const INDEX_ENTRY &e, std::int16_t sTag);
std::int16_t IndexLastTag(const INDEX_ENTRY &e);
