// Open index files: the fixed table gpstIndexTable of INDEXES + 1 entries.
// Entry 0 is never used; an entry whose use count is 0 is free. Entries are
// claimed, shared and released under gcsOpenFiles (index/index_file.h).
//
// One entry stands for one index file, whatever its kind: the fields of the
// single order (NTX, IDX) and the compound-file fields (CDX, JXK tags) live
// side by side. The kind-specific work is reached through the kind's
// operations table (index/index_kinds.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file.h"
#include "platform/sync.h"
#include "runtime/errors.h"
#include "table/locks.h"

namespace plat { class CriticalSection; }

inline constexpr std::uint32_t INDEX_MAX_TAGS = 50;
inline constexpr std::uint32_t INDEX_MAX_NAME = 260;

// Index kinds (ucIndexType).
inline constexpr std::uint8_t INDEX_TYPE_NTX = 1;
inline constexpr std::uint8_t INDEX_TYPE_IDX = 2;      // FoxPro non-compact
inline constexpr std::uint8_t INDEX_TYPE_CDX = 3;
inline constexpr std::uint8_t INDEX_TYPE_CIDX = 4;     // compact IDX
inline constexpr std::uint8_t INDEX_TYPE_NTX_BUILD = 5; // build requests only: NTX with extended marks
inline constexpr std::uint8_t INDEX_TYPE_JXK = 6;

// Order option flags (ulFlags).
inline constexpr std::uint32_t INDEX_FLAG_UNIQUE = 0x01;
inline constexpr std::uint32_t INDEX_FLAG_CUSTOM = 0x04;
inline constexpr std::uint32_t INDEX_FLAG_FOR = 0x08;
inline constexpr std::uint32_t INDEX_FLAG_COMPOUND = 0x40;
inline constexpr std::uint32_t INDEX_FLAG_CONTENT = 0x100;

// Temporary mark that also exempts a file from index locks and header re-reads.
inline constexpr std::uint8_t INDEX_TEMPORARY_EXEMPT = 18;

// A tag of a compound file. The compact-index kinds own its meaning; the
// common layer reads only the header position (0 = unused slot), the
// change counter and the key length.
struct INDEX_TAG {
    std::uint32_t ulHeaderPos = 0;
    std::uint32_t ulRoot = 0;
    std::uint32_t ulFreePage = 0;
    std::uint32_t ulFlags = 0;
    std::uint16_t usKeyLength = 0;
    std::uint16_t usChangeCounter = 0;
    std::int16_t sDescending = 0;
    std::uint8_t ucBinaryKey = 0;
    std::uint32_t ulFtsOptionsPos = 0;
    char acName[129] = {};
    void *pvKindData = nullptr;     // owned by the kind (freed by its pfnFreeOrderData)
};

// A slot of an entry's shared cache: the page its bytes hold.
struct INDEX_SHARED_PAGE {
    std::uint32_t ulPage = 0xFFFFFFFFu;
};

struct INDEX_ENTRY {
    plat::CriticalSection *pcsFileIo = nullptr; // positioned I/O of the file; lives as long as the table
    void *pstTpsNodes = nullptr;      // uncommitted key changes of a single-order file
    plat::File hFile;                 // closed while the entry is free
    LOCK_INDEX_QUEUE stLockQueue;     // the file's queue of index locks
    std::uint32_t ulRoot = 0;         // NTX/FoxPro: byte offset; JXK: page number
    std::uint32_t ulFreePage = 0;     // NTX: 0 = none; FoxPro and JXK: 0xFFFFFFFF = none
    std::uint32_t ulPageSize = 0;
    // Opens sharing the entry; 0 = free. Changed under gcsOpenFiles; a
    // request that holds the entry checks it without that section.
    plat::LockedValue<std::uint32_t> ulUseCount = 0;
    std::uint16_t usKeyLength = 0;
    std::int16_t sUnique = 0;
    std::int16_t sDescending = 0;
    std::uint16_t usChangeCounter = 0;
    std::uint16_t usNtxItemSize = 0;
    std::uint16_t usNtxMaxItems = 0;
    std::uint16_t usNtxHalfPage = 0;
    std::uint16_t usNtxSignature = 0;
    std::int16_t sNtxKeyDecimals = 0;
    std::int16_t sOpenShared = 0;
    std::int16_t sTagCount = 0;
    std::uint8_t ucIndexType = 0;
    std::uint8_t ucInUse = 0;
    std::uint8_t ucChanged = 0;       // written since the last flush
    std::uint8_t ucBusy = 0;          // marked busy by an exclusive operation
    std::uint8_t ucLockScheme = 0;    // locking mode of the table that opened the file
    std::uint8_t ucBinaryKey = 0;
    std::uint8_t ucTemporary = 0;
    std::uint8_t ucReadOnly = 0;
    std::uint32_t ulFlags = 0;
    std::uint32_t ulTable = 0;        // OPEN_TABLE of the work area that opened the file
    std::uint64_t ullFileSize = 0;    // known length of the file, checked against every page address
    std::uint64_t ullDevice = 0;      // file identity
    std::uint64_t ullInode = 0;
    std::vector<INDEX_TAG> astTags;   // compound files only
    void *pstScanInfo = nullptr;
    void *pucKeyCode = nullptr;       // compiled key expression of the single order
    std::uint32_t ulFtsOptionsPos = 0;
    void *pstFtsDescriptor = nullptr;
    void *pvKindData = nullptr;       // owned by the kind
    // Pages of a file that no other program writes (locking mode 1 or an
    // exclusive open), shared by every work area; dropped by every write.
    std::vector<INDEX_SHARED_PAGE> astSharedPages;
    // Counts every write through the entry, every drop of the kept pages (a
    // rebuild, an emptied file) and every reset of the entry: a work area's
    // cached page counts only under the count it was read under.
    std::atomic<std::uint32_t> ulWrites{0};
    // The bytes of the slots, slot i's page at i times the page size, in
    // one block (made at the first page kept): a descent finds the next
    // page's place from its number alone, with no slot to read first.
    std::unique_ptr<std::uint8_t[]> pucSharedData;
    char szFileName[INDEX_MAX_NAME + 3] = {};
};

extern INDEX_ENTRY *gpstIndexTable;
extern std::uint32_t gulIndexTableEntries;   // ulIndexTableSize = INDEXES + 1

// Open-file count and its highest value, for the status record.
extern std::uint32_t gulIndexFilesOpen;
extern std::uint32_t gulIndexFilesMaxOpen;
extern std::uint32_t gulIndexOpenRefused;

// Resets each entry to free and creates its I/O critical section. 0 or ErrOs(8019).
INTERNAL_ERROR MainInitIndexTable(INDEX_ENTRY *pstTable, std::uint32_t ulCount);

// Allocates gpstIndexTable with ulCount entries and initialises it. 0, 7001 or 8019.
INTERNAL_ERROR IdxAllocateIndexTable(std::uint32_t ulCount);

// Deletes the entries' critical sections (stop sequence).
void IdxDeleteIndexLocks();

// Flushes and closes every open index file (stop sequence).
void IdxCloseAllIndexFiles();

// Frees the table (end of the stop sequence, tests).
void IdxFreeIndexTable();

// Returns an entry to its free state; its critical section stays.
void IdxResetEntry(INDEX_ENTRY &stEntry);

// Keeps the file's name in the entry: at most INDEX_MAX_NAME characters, the
// rest of the field cleared.
void IdxSetFileName(INDEX_ENTRY &stEntry, const char *pszName);
