// Open index files: allocation and tear-down of the fixed table.
#include "index/index_tables.h"

#include <cstring>
#include <new>

#include "client/error_codes.h"
#include "index/index_kinds.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/lock_ranks.h"

// Owns the process-wide table of index file entries, from allocation through reset to tear-down.
// Allocation drops an earlier table, then has every entry reset and given its I/O lock; a failure
// on the way frees the whole table again. The entry reset is shared by set-up and tear-down and
// carries the lock over, so tear-down deletes the locks first and the reset then carries null.
INDEX_ENTRY *gpstIndexTable = nullptr;
std::uint32_t gulIndexTableEntries = 0;
std::uint32_t gulIndexFilesOpen = 0;
std::uint32_t gulIndexFilesMaxOpen = 0;
std::uint32_t gulIndexOpenRefused = 0;

void IdxResetEntry(INDEX_ENTRY &e)
{
    // The compiled key expression of a single-order file (the expression engine's block).
    MemFree(e.pucKeyCode);
    // Saved because rebuilding the entry sets the pointer to null, which would leak the lock.
    plat::CriticalSection *pcs = e.pcsFileIo;
    // The write count goes on: a work area's page cached from the file the
    // entry held before never counts for the next one.
    const std::uint32_t ulWrites = e.ulWrites.load(std::memory_order_relaxed) + 1;
    // Destroying and rebuilding in place releases the vectors and the shared page block and
    // restores every default. Raw pointers are not freed by this, hence the explicit release of
    // the key code above.
    e.~INDEX_ENTRY();
    new (&e) INDEX_ENTRY();
    e.pcsFileIo = pcs;
    e.ulWrites.store(ulWrites, std::memory_order_relaxed);
}

void IdxSetFileName(INDEX_ENTRY &e, const char *pszName)
{
    // The field is three bytes longer than the limit, so a terminator always fits: a 300-character
    // name keeps 260 and is followed by 3 zero bytes.
    const std::size_t n = strnlen(pszName, INDEX_MAX_NAME);
    std::memcpy(e.szFileName, pszName, n);
    std::memset(e.szFileName + n, 0, sizeof e.szFileName - n);
}

INTERNAL_ERROR MainInitIndexTable(INDEX_ENTRY *pstTable, std::uint32_t ulCount)
{
    // A configured size of 0 accepts any non-zero count; otherwise the two must match, so 100
    // entries against a configured 101 are refused.
    if (!pstTable || ulCount == 0 ||
        (gstConfigParams.ulIndexTableSize != 0 && ulCount != gstConfigParams.ulIndexTableSize)) {
        LOG_ERROR(ERR_BAD_USER_ID, 0, "index table size");
        return ERR_BAD_USER_ID;
    }
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        IdxResetEntry(pstTable[i]);
        if (!pstTable[i].pcsFileIo)
            pstTable[i].pcsFileIo = new (std::nothrow) plat::CriticalSection(LOCK_RANK_INDEX_IO, "pcsFileIo");
        if (!pstTable[i].pcsFileIo) {
            LOG_ERROR(ERR_MUTEX_CREATE, 0, "index file lock");
            return ERR_MUTEX_CREATE;
        }
    }
    return 0;
}

INTERNAL_ERROR IdxAllocateIndexTable(std::uint32_t ulCount)
{
    IdxFreeIndexTable();
    if (ulCount == 0)
        return ERR_BAD_USER_ID;
    gpstIndexTable = new (std::nothrow) INDEX_ENTRY[ulCount];
    if (!gpstIndexTable)
        return ERR_NO_MEMORY;
    // Set before initialisation, since the clean-up after a failure walks this many entries.
    gulIndexTableEntries = ulCount;
    gulIndexFilesOpen = 0;
    gulIndexFilesMaxOpen = 0;
    gulIndexOpenRefused = 0;
    if (INTERNAL_ERROR e = MainInitIndexTable(gpstIndexTable, ulCount)) {
        IdxFreeIndexTable();
        return e;
    }
    return 0;
}

void IdxCloseAllIndexFiles()
{
    if (!gpstIndexTable)
        return;
    for (std::uint32_t i = 1; i < gulIndexTableEntries; ++i) {
        INDEX_ENTRY &e = gpstIndexTable[i];
        if (!e.hFile.IsOpen())
            continue;
        auto flushAndClose = [&e] {
            plat::FlushFileBuffers(e.hFile);
            plat::CloseHandle(e.hFile);
        };
        if (e.pcsFileIo) {
            plat::CsGuard g(*e.pcsFileIo);
            flushAndClose();
        } else {
            flushAndClose();
        }
    }
}

void IdxDeleteIndexLocks()
{
    if (!gpstIndexTable)
        return;
    for (std::uint32_t i = 0; i < gulIndexTableEntries; ++i) {
        delete gpstIndexTable[i].pcsFileIo;
        gpstIndexTable[i].pcsFileIo = nullptr;
    }
}

void IdxFreeIndexTable()
{
    if (gpstIndexTable) {
        IdxDeleteIndexLocks();
        // Orders still open at stop: their kind data and compiled key go
        // the way a last close frees them.
        for (std::uint32_t i = 0; i < gulIndexTableEntries; ++i) {
            INDEX_ENTRY &e = gpstIndexTable[i];
            // Must precede the reset, which clears the index type that selects the operations and
            // the kind's data pointer.
            if (const INDEX_KIND_OPS *ops = IndexKindOps(e.ucIndexType); e.ulUseCount != 0 && ops && ops->pfnFreeOrderData)
                ops->pfnFreeOrderData(e);
            IdxResetEntry(e);
        }
        delete[] gpstIndexTable;
    }
    gpstIndexTable = nullptr;
    gulIndexTableEntries = 0;
}
