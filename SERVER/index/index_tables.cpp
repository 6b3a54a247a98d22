// Open index files: allocation and tear-down of the fixed table.
#include "index/index_tables.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/lock_ranks.h"

INDEX_ENTRY *gpstIndexTable = nullptr;
std::uint32_t gulIndexTableEntries = 0;

INTERNAL_ERROR MainInitIndexTable(INDEX_ENTRY *pstTable, std::uint32_t ulCount)
{
    if (!pstTable || ulCount == 0 ||
        (gstConfigParams.ulIndexTableSize != 0 && ulCount != gstConfigParams.ulIndexTableSize)) {
        LOG_ERROR(ErrInternal(9003), 0, "index table size");
        return ErrInternal(9003);
    }
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        std::memset(static_cast<void *>(&pstTable[i]), 0, sizeof(INDEX_ENTRY));
        pstTable[i].lFile = -1;
        pstTable[i].pcsFileIo = new (std::nothrow) plat::CriticalSection(LOCK_RANK_INDEX_IO, "pcsFileIo");
        if (!pstTable[i].pcsFileIo) {
            LOG_ERROR(ErrOs(8019), 0, "index file lock");
            return ErrOs(8019);
        }
    }
    return 0;
}

INTERNAL_ERROR IdxAllocateIndexTable(std::uint32_t ulCount)
{
    IdxFreeIndexTable();
    if (ulCount == 0)
        return ErrInternal(9003);
    gpstIndexTable = static_cast<INDEX_ENTRY *>(MemAlloc(sizeof(INDEX_ENTRY) * ulCount, __FILE__, __LINE__));
    if (!gpstIndexTable)
        return ErrServer(7001);
    std::memset(static_cast<void *>(gpstIndexTable), 0, sizeof(INDEX_ENTRY) * ulCount);
    gulIndexTableEntries = ulCount;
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
        if (e.lFile < 0)
            continue;
        auto flushAndClose = [&e] {
            ::fsync(e.lFile);
            ::close(e.lFile);
        };
        if (e.pcsFileIo) {
            plat::CsGuard g(*e.pcsFileIo);
            flushAndClose();
        } else {
            flushAndClose();
        }
        e.lFile = -1;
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
        MemFree(gpstIndexTable);
    }
    gpstIndexTable = nullptr;
    gulIndexTableEntries = 0;
}
