// The fixed server tables of the table engine: work areas, open tables and
// the lock table, with the records they hold.
//
// A client reaches a table through three numbers: its 16-bit table handle,
// the WORK_AREA the handle names, and the OPEN_TABLE that the work area
// uses. The arrays are allocated once at start-up with one entry more than
// configured, because entry 0 is never handed out: 0 means "none" wherever
// a number is stored.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/sync.h"
#include "runtime/errors.h"
#include "runtime/lock_ranks.h"

// Objects of other layers that these records point at; their owners define them.
struct EXP_CODE;            // compiled filter expression
struct WYX_SLOT;            // optimized-filter slot
struct RC4_STATE;           // record cipher state
struct TPS_VISIBILITY_NODE; // uncommitted record image
struct TPS_MEMO_NODE;       // uncommitted memo change
struct RECORD_CACHE;        // write-behind block of appended records
struct TEMP_TABLE_NODE;     // temporary table of a connection (runtime/server_tables.h)
struct DICT_INDEX_NODE;     // index file a dictionary open opened for a work area

// Copies of single records read from a file no other program writes, by
// record number (direct-mapped), each valid while the file's change stamp is
// the one it was read under (record.cpp). A slot holds its stamp, its
// record number (0: empty) and the image side by side, so that a lookup
// touches one place in memory: the slots start on a cache line and a slot
// of a short record lies within one line; their memory is asked for in
// huge pages, so that slots of records far apart need no page walks. The
// slot count is a power of two: a record's slot is found without a division.
// Slots are written under csTableIo and read without it: every word of a
// slot is read and written as an atomic, and a read counts only when the
// sequence number was even and unchanged around it.
struct KEPT_RECORDS {
    struct FREE {
        void operator()(std::uint8_t *p) const noexcept;
    };
    using BUFFER = std::unique_ptr<std::uint8_t, FREE>;
    // The slots in use: a head line (slot count, stride, record length),
    // then the slots; set under csTableIo once laid out, never changed after.
    std::atomic<std::uint8_t *> pucSlots{nullptr};
    std::atomic<std::uint32_t> ulSeq{0};   // odd while a slot is written
    // Every layout made for the entry: a reader without the section may still
    // be in an older one, so they all stay until the entry is reset (a table
    // that grows lays its slots out a few times, doubling).
    std::vector<BUFFER> vBuffers;          // under csTableIo
    KEPT_RECORDS() = default;
    KEPT_RECORDS(KEPT_RECORDS &&o) noexcept { *this = std::move(o); }
    KEPT_RECORDS &operator=(KEPT_RECORDS &&o) noexcept
    {
        pucSlots.store(o.pucSlots.load(std::memory_order_relaxed), std::memory_order_release);
        ulSeq.store(o.ulSeq.load(std::memory_order_relaxed), std::memory_order_relaxed);
        vBuffers = std::move(o.vBuffers);
        o.pucSlots.store(nullptr, std::memory_order_relaxed);
        return *this;
    }
};

// Critical sections are re-entrant on one thread, as the handlers expect.
using TBL_CRITICAL_SECTION = plat::CriticalSection;

// Table kinds (ucTableType).
inline constexpr std::uint8_t TBL_TYPE_DBF = 1;
inline constexpr std::uint8_t TBL_TYPE_JXB = 2;

// Memo kinds (ucMemoType).
inline constexpr std::uint8_t TBL_MEMO_NONE = 0;
inline constexpr std::uint8_t TBL_MEMO_DBT = 1;
inline constexpr std::uint8_t TBL_MEMO_FPT = 2;
inline constexpr std::uint8_t TBL_MEMO_JXV = 3;

inline constexpr int TBL_INDEX_SLOTS = 15;
inline constexpr int TBL_DESCENT_LEVELS = 30;
inline constexpr int TBL_MAX_PATH = 260;

// The work area's cached index page.
struct INDEX_PAGE_CACHE {
    std::uint32_t ulPage;      // identity of the cached page, 0xFFFFFFFF = empty
    std::uint8_t *pucBuffer;
    std::uint16_t usSize;
    // The page is valid only for this index entry and change counter: two
    // files of one work area may hold pages at the same offset.
    std::uint32_t ulEntry;
    std::uint16_t usChangeCounter;
    // And only while the entry's write count is the one it was read under:
    // a page another connection writes whole (request 18) changes no counter.
    std::uint32_t ulWrites = 0;
    // The kind checked the page's layout when it was read (NTX item offsets).
    std::uint8_t ucChecked = 0;
};

struct INDEX_DESCENT_LEVEL {
    std::uint32_t ulPage;
    std::uint16_t usEntry;
    std::uint16_t usEntryCount;
};

// The work area's path from an order's root to its current key.
struct INDEX_DESCENT {
    std::uint16_t usChangeCounter; // index change counter seen when the descent was made
    std::uint16_t usDepth;         // 0xFFFF when the record moved outside a descent
    std::uint16_t usIndexSlot;
    std::uint16_t usTag;
    INDEX_DESCENT_LEVEL astLevel[TBL_DESCENT_LEVELS];
};

// One open table handle of one connection; all zero while free.
struct WORK_AREA {
    std::uint32_t ulOpenTable;                 // OPEN_TABLE number
    std::uint32_t aulIndex[TBL_INDEX_SLOTS];   // INDEX_ENTRY numbers of order slots 0..14
    DICT_INDEX_NODE *pstDictIndexList;
    std::uint32_t ulOwner;                     // owning connection
    std::uint32_t ulRecordNum;                 // current record, 0 = none
    std::uint32_t ulPendingAppend;
    std::uint32_t ulStatement;
    std::uint32_t ulLockCount;
    std::uint32_t ulBuildWord1;                // index build
    EXP_CODE *pucFilter;
    std::uint32_t ulBuildWord2;                // index build
    std::uint32_t ulBuildWord3;
    WYX_SLOT *pstWyxTable;
    WYX_SLOT *pstWyxCursor;
    RC4_STATE *pstCipher;
    INDEX_PAGE_CACHE stPageCache;
    std::uint16_t usHandle;
    INDEX_DESCENT stDescent;
    std::uint16_t usReadOnly;
    std::uint8_t ucInUse;
    std::uint8_t ucAnsi;                       // 1 ANSI, 0 OEM
    std::uint8_t ucOpenOption;
    std::uint8_t ucEncryptOn;
    std::uint8_t ucExact;                      // the connection's exact option (set command 4)
    std::uint8_t ucConnectionSetting;
    std::uint8_t ucWritten;
    char acAlias[11];
    std::uint32_t *pulLinkedOrderFlags;
    std::uint32_t ulRiTableHandle;
    std::uint32_t ulLinkedWorkArea;
    std::uint8_t ucLockSharing;
    std::uint8_t ucPermissions;
    std::uint8_t *pucColumnRights;
    std::uint8_t ucRecordBufferValid;
    // The record the buffer-valid byte speaks for: the one the work area
    // appended. A move leaves the byte set, so a write of another record is
    // no insert.
    std::uint32_t ulAppendedRecord;
    std::uint8_t ucContentOrder;
    std::uint32_t ulPendingAutoInc;
    std::uint8_t ucLocksIgnored;
    // A data dictionary the server's own dictionary code opened on the
    // connection: its handle serves in-process requests only, never the
    // client's own (the rows hold the logins and rights).
    std::uint8_t ucServerOnly;
    char *pszDictionaryName;
    // The record this work area's last append wrote as a blank record (0:
    // none) and the table file's change stamp right after that append: while
    // the stamp is unchanged the write-back knows the stored image without
    // reading it.
    std::uint32_t ulBlankAppend;
    std::uint64_t ullBlankAppendStamp;
};

// The work area's current record: a descent made for another record no
// longer stands (a skip would step from where the descent is, not from it).
inline void SetRecordNum(WORK_AREA &w, std::uint32_t ulRecord)
{
    if (w.ulRecordNum != ulRecord) w.stDescent.usDepth = 0xFFFF;
    w.ulRecordNum = ulRecord;
}

// One column of an open table, in field order.
struct COLUMN_ENTRY {
    char acName[11];         // DBF descriptor name; JXB "F1", "F2", ...
    std::uint16_t usType;    // DBF type letter as stored; JXB type number
    std::uint16_t usLength;
    std::uint16_t usDecimals;
    std::uint16_t usOffset;  // first column at 1 (JXB: 1 + record prefix)
    std::uint8_t ucFlags;    // DBF memo columns: descriptor byte 19
};

// One open table file, shared by every work area that uses it; free while
// usUseCount is 0. The critical sections live as long as the entry; the rest
// is cleared by TblResetOpenTable when the entry is claimed.
struct OPEN_TABLE {
    OPEN_TABLE() = default;
    ~OPEN_TABLE() { delete[] pstColumns; delete[] pszMemoFileName; }
    OPEN_TABLE(const OPEN_TABLE &) = delete;
    OPEN_TABLE &operator=(const OPEN_TABLE &) = delete;

    TBL_CRITICAL_SECTION csTableIo{LOCK_RANK_TABLE_IO, "csTableIo"};
    TBL_CRITICAL_SECTION csMemoIo{LOCK_RANK_MEMO_IO, "csMemoIo"};
    std::unique_ptr<TBL_CRITICAL_SECTION> pcsFilterList; // with dynamic cursors only
    std::unique_ptr<TBL_CRITICAL_SECTION> pcsUpdate;     // created on first need

    std::uint32_t ulTpsColumnOffset = 0;
    TPS_VISIBILITY_NODE *pstTpsVisibility = nullptr;
    TPS_MEMO_NODE *pstTpsMemoVisibility = nullptr;
    plat::File hTableFile;                   // closed (IsOpen() false) stands for handle -1
    plat::File hMemoFile;
    std::uint32_t ulLockQueueHead = 0;
    std::uint32_t ulLockQueueTail = 0;
    std::uint32_t ulMemoLockQueueHead = 0;   // memo-file lock queue (writers of the memo file)
    std::uint32_t ulMemoLockQueueTail = 0;
    std::uint32_t ulLockWord = 0;            // lock layer and a set command
    plat::LockedValue<std::uint32_t> ulRecordCount = 0;     // header fields: written under gcsTableHeader
    std::uint32_t ulHeaderLength = 0;
    std::uint32_t ulRecordLength = 0;
    std::uint32_t ulMemoBlockSize = 0;
    COLUMN_ENTRY *pstColumns = nullptr;      // usNumFields entries (new[])
    std::uint32_t ulAutoIncOffset = 0;
    plat::LockedValue<std::uint32_t> ulFirstFreeRecord = 0;
    plat::LockedValue<std::uint32_t> ulFreeRecordCount = 0;
    plat::LockedValue<std::uint32_t> ulNextAutoInc = 0;
    // Changed under gcsOpenFiles; a request that holds the table checks it
    // without that section.
    plat::LockedValue<std::uint16_t> usUseCount = 0;
    std::uint16_t usShared = 0;
    std::uint16_t usNumFields = 0;
    std::uint16_t usRecordPrefix = 0;
    std::uint16_t usMemoRefWidth = 0;
    std::uint8_t ucDeleteOnClose = 0;
    std::uint8_t ucTableFlags = 0;
    std::uint8_t ucLockingMode = 0;
    std::uint8_t ucReadOnly = 0;
    std::uint8_t ucMemoType = 0;
    std::uint8_t ucJxvHeaderVersion = 0;
    // A release of value-file blocks failed since the open (under
    // csMemoIo): later releases check the size-class chain for a block a
    // cut-short write already linked, which costs a read per link.
    mutable std::uint8_t ucJxvReleaseFailed = 0;
    plat::LockedValue<std::uint8_t> ucHeaderChanged = 0;
    std::uint8_t ucRecoveryFlag = 0;
    std::uint8_t ucEncryptVersion = 0;
    std::uint8_t ucEncrypted = 0;
    char acPassword[21] = {};
    char acTableName[TBL_MAX_PATH + 1] = {};
    char *pszMemoFileName = nullptr;         // new[]
    TEMP_TABLE_NODE *pstTempTable = nullptr;
    std::uint8_t acLastUpdate[3] = {};
    // The DBF record count the header bytes hold as this server last read or
    // wrote them (gcsTableHeader), so that a rewrite of the same count is no
    // file write. Other programs only raise the count (their appends), and
    // writing our older count back over theirs would hide their records.
    std::uint32_t ulHeaderCountOnDisk = 0;
    std::uint8_t ucHeaderCountKnown = 0;
    std::uint8_t ucVfpTable = 0;
    std::uint8_t ucTableType = 0;
    RECORD_CACHE *pstRecordCache = nullptr;
    KEPT_RECORDS stKeptRecords;              // under csTableIo
    void *pLinkedOrders = nullptr;
    std::uint32_t ulLinkedOrderCount = 0;
    std::uint32_t ulLinkedOrderSize = 0;
    std::uint32_t ulDictionaryTableId = 0;
    WYX_SLOT *pstWyxList = nullptr;
    std::uint32_t ulTriggerFlags = 0;
    std::uint32_t ulTriggerOptions = 0;
    std::uint8_t ucNoTransaction = 0;
    std::uint32_t ulWriteWord = 0;           // record write
    std::uint8_t ucShortExtensions = 0;
    // File identity (device, inode): one file reached under two spellings is one entry.
    std::uint64_t ullDevice = 0;
    std::uint64_t ullInode = 0;
};

// One lock; entries chain into queues and the free list by number.
struct LOCK_ENTRY {
    std::uint32_t ulNext;          // next in the queue or free list, 0 ends it
    std::uint32_t ulHolder;        // connection
    std::uint32_t ulTarget;        // record number, reader byte, or 0
    std::uint16_t usHolderHandle;
    std::int16_t sKey;             // JXK tag, -1 otherwise
    std::uint8_t ucMode;           // 0 free, 1..9
    std::uint8_t ucGranted;
};

// The tables and their sizes (entries, entry 0 included).
extern WORK_AREA *gpstWorkAreaTable;
extern OPEN_TABLE *gpstFileTable;
extern LOCK_ENTRY *gpstLockTable;
extern std::uint32_t gulWorkAreaTableSize;   // WORKAREAS + 1
extern std::uint32_t gulFileTableSize;       // TABLES + 1
extern std::uint32_t gulLockTableSize;       // LOCKS + 1
extern std::uint32_t gulFreeLockHead;        // first free LOCK_ENTRY, 0 when none

// Counters for the management status record.
struct TBL_USAGE_COUNTERS {
    std::uint32_t ulInUse;
    std::uint32_t ulMaxUsed;
    std::uint32_t ulRefused;
};
extern TBL_USAGE_COUNTERS gstWorkAreaCounters;
extern TBL_USAGE_COUNTERS gstTableCounters;

// Allocates the three tables from the configured counts (WORKAREAS, TABLES,
// LOCKS), each with count + 1 entries: work areas zeroed, open tables free
// with both files closed (and a filter-list section when bDynamicCursors),
// locks chained into the free list 1, 2, ... last (link 0). 7001 when memory
// runs out (nothing is left allocated then). Calling it again frees the old
// tables first.
INTERNAL_ERROR TblAllocateServerTables(std::uint32_t ulWorkAreas, std::uint32_t ulTables,
                                       std::uint32_t ulLocks, bool bDynamicCursors);

// Frees the three tables (at process end, and between tests).
void TblFreeServerTables();

// Clears an open-table entry for a new claim: everything but its first three
// critical sections and its visibility lists (the transaction layer's) is
// reset and both files are closed.
void TblResetOpenTable(OPEN_TABLE &stTable);
