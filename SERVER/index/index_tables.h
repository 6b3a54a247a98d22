// Open index files: the fixed table gpstIndexTable of INDEXES + 1 entries.
// Entry 0 is never used. Entries are claimed and released under gcsOpenFiles.
//
// Only the fields that the runtime reads are here yet; the index engine
// extends the entry.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

namespace plat { class CriticalSection; }

inline constexpr std::uint32_t INDEX_MAX_TAGS = 50;

// Index kinds.
inline constexpr std::uint8_t INDEX_TYPE_NTX = 1;
inline constexpr std::uint8_t INDEX_TYPE_IDX = 2;      // FoxPro non-compact
inline constexpr std::uint8_t INDEX_TYPE_CDX = 3;
inline constexpr std::uint8_t INDEX_TYPE_CIDX = 4;     // compact IDX
inline constexpr std::uint8_t INDEX_TYPE_JXK = 6;

struct INDEX_ENTRY {
    std::int32_t lFile;               // file handle, -1 when closed
    std::uint8_t ucIndexType;         // INDEX_TYPE_*
    std::uint8_t ucInUse;
    std::uint8_t ucChanged;           // written since the last flush
    std::uint8_t ucBusy;              // marked busy by an exclusive operation
    std::uint32_t ulUseCount;
    std::uint32_t ulTable;            // open table the file belongs to
    std::uint32_t ulReadLockQueue;    // heads of the two lock queues, 0 empty
    std::uint32_t ulWriteLockQueue;
    plat::CriticalSection *pcsFileIo; // positioned I/O of the file
    char szFileName[263];
};

extern INDEX_ENTRY *gpstIndexTable;
extern std::uint32_t gulIndexTableEntries;   // ulIndexTableSize = INDEXES + 1

// Zeroes each entry, sets the handle to -1 and creates its I/O critical
// section. 0 or ErrOs(8019).
INTERNAL_ERROR MainInitIndexTable(INDEX_ENTRY *pstTable, std::uint32_t ulCount);

// Allocates gpstIndexTable with ulCount entries and initialises it. 0, 7001 or 8019.
INTERNAL_ERROR IdxAllocateIndexTable(std::uint32_t ulCount);

// Deletes the entries' critical sections (stop sequence).
void IdxDeleteIndexLocks();

// Flushes and closes every open index file (stop sequence).
void IdxCloseAllIndexFiles();

// Frees the table (end of the stop sequence, tests).
void IdxFreeIndexTable();
