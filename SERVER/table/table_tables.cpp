#include "table/table_tables.h"
#include "client/error_codes.h"

#include "expr/wyx_slots.h"
#include "runtime/alloc.h"
#include "table/work_area.h"
#include "runtime/crypt.h"
#include "table/table_cipher.h"

#include <new>
#include <type_traits>

WORK_AREA *gpstWorkAreaTable = nullptr;
OPEN_TABLE *gpstFileTable = nullptr;
LOCK_ENTRY *gpstLockTable = nullptr;
std::uint32_t gulWorkAreaTableSize = 0;
std::uint32_t gulFileTableSize = 0;
std::uint32_t gulLockTableSize = 0;
std::uint32_t gulFreeLockHead = 0;
TBL_USAGE_COUNTERS gstWorkAreaCounters = {};
TBL_USAGE_COUNTERS gstTableCounters = {};

// Work areas and locks are cleared by value-initialisation, so they must stay plain data.
static_assert(std::is_trivially_copyable_v<WORK_AREA>);
static_assert(std::is_trivially_copyable_v<LOCK_ENTRY>);

void TblResetOpenTable(OPEN_TABLE &stTable)
{
    // Keep the sections (the first three live as long as the entry); reset the rest.
    // The visibility lists are not touched: they belong to the transaction
    // layer, which changes them under gcsTps while commits on other workers
    // walk every entry's lists; a free entry's lists are empty (a table a
    // transaction still refers to cannot be closed, see RddCloseTable).
    std::unique_ptr<TBL_CRITICAL_SECTION> pcsFilter = std::move(stTable.pcsFilterList);
    stTable.pcsUpdate.reset();
    stTable.ulTpsColumnOffset = 0;
    if (stTable.hTableFile.IsOpen()) stTable.hTableFile.Close();
    if (stTable.hMemoFile.IsOpen()) stTable.hMemoFile.Close();
    stTable.ulLockQueueHead = stTable.ulLockQueueTail = 0;
    stTable.ulMemoLockQueueHead = stTable.ulMemoLockQueueTail = 0;
    stTable.ulLockWord = 0;
    stTable.ulRecordCount = stTable.ulHeaderLength = stTable.ulRecordLength = 0;
    stTable.ulMemoBlockSize = 0;
    delete[] stTable.pstColumns;
    stTable.pstColumns = nullptr;
    stTable.ulAutoIncOffset = stTable.ulFirstFreeRecord = stTable.ulFreeRecordCount = 0;
    stTable.ulNextAutoInc = 0;
    stTable.usUseCount = stTable.usShared = stTable.usNumFields = 0;
    stTable.usRecordPrefix = stTable.usMemoRefWidth = 0;
    stTable.ucDeleteOnClose = stTable.ucTableFlags = stTable.ucLockingMode = 0;
    stTable.ucReadOnly = stTable.ucMemoType = stTable.ucJxvHeaderVersion = 0;
    stTable.ucJxvReleaseFailed = 0;
    stTable.ucHeaderChanged = stTable.ucRecoveryFlag = 0;
    stTable.ucEncryptVersion = stTable.ucEncrypted = 0;
    for (char &c : stTable.acPassword) c = 0;
    for (char &c : stTable.acTableName) c = 0;
    delete[] stTable.pszMemoFileName;
    stTable.pszMemoFileName = nullptr;
    stTable.pstTempTable = nullptr;
    stTable.acLastUpdate[0] = stTable.acLastUpdate[1] = stTable.acLastUpdate[2] = 0;
    stTable.ulHeaderCountOnDisk = 0;
    stTable.ucHeaderCountKnown = 0;
    stTable.ucVfpTable = stTable.ucTableType = 0;
    stTable.pstRecordCache = nullptr;
    stTable.stKeptRecords = KEPT_RECORDS{};
    stTable.pLinkedOrders = nullptr;
    stTable.ulLinkedOrderCount = stTable.ulLinkedOrderSize = 0;
    stTable.ulDictionaryTableId = 0;
    stTable.pstWyxList = nullptr;
    stTable.ulTriggerFlags = stTable.ulTriggerOptions = 0;
    stTable.ucNoTransaction = 0;
    stTable.ulWriteWord = 0;
    stTable.ucShortExtensions = 0;
    stTable.ullDevice = stTable.ullInode = 0;
    stTable.pcsFilterList = std::move(pcsFilter);
}

void TblFreeServerTables()
{
    // Work areas still open at the end keep their index page buffers.
    for (std::uint32_t i = 0; gpstWorkAreaTable && i < gulWorkAreaTableSize; ++i)
        delete[] gpstWorkAreaTable[i].stPageCache.pucBuffer;
    // Work areas still open at the stop: their compiled filters are freed,
    // their cipher states and the table passwords wiped before the memory goes.
    for (std::uint32_t i = 0; gpstWorkAreaTable && i < gulWorkAreaTableSize; ++i) {
        WORK_AREA &w = gpstWorkAreaTable[i];
        MemFree(w.pucFilter);
        w.pucFilter = nullptr;
        WyxFreeWorkAreaSlots(w);
        if (!w.pstCipher) continue;
        TblWipeSecret(w.pstCipher, sizeof(RC4_STATE));
        delete w.pstCipher;
        w.pstCipher = nullptr;
    }
    for (std::uint32_t i = 0; gpstFileTable && i < gulFileTableSize; ++i)
        TblWipeSecret(gpstFileTable[i].acPassword, sizeof gpstFileTable[i].acPassword);
    WyxForgetFilterLists();
    delete[] gpstWorkAreaTable;
    delete[] gpstFileTable;
    delete[] gpstLockTable;
    gpstWorkAreaTable = nullptr;
    gpstFileTable = nullptr;
    gpstLockTable = nullptr;
    gulWorkAreaTableSize = gulFileTableSize = gulLockTableSize = 0;
    gulFreeLockHead = 0;
    gstWorkAreaCounters = {};
    gstTableCounters = {};
}

INTERNAL_ERROR TblAllocateServerTables(std::uint32_t ulWorkAreas, std::uint32_t ulTables,
                                       std::uint32_t ulLocks, bool bDynamicCursors)
{
    TblFreeServerTables();
    TblResetClaimPosition();
    const INTERNAL_ERROR ulNoMemory = ERR_NO_MEMORY;
    // Each count + 1 must still fit a u32.
    if (ulWorkAreas == 0xFFFFFFFFu || ulTables == 0xFFFFFFFFu || ulLocks == 0xFFFFFFFFu) {
        LOG_ERROR(ulNoMemory, 0, "server table size");
        return ulNoMemory;
    }
    WORK_AREA *pWa = new (std::nothrow) WORK_AREA[ulWorkAreas + 1]();
    OPEN_TABLE *pTables = new (std::nothrow) OPEN_TABLE[ulTables + 1];
    LOCK_ENTRY *pLocks = new (std::nothrow) LOCK_ENTRY[ulLocks + 1]();
    if (!pWa || !pTables || !pLocks) {
        delete[] pWa;
        delete[] pTables;
        delete[] pLocks;
        LOG_ERROR(ulNoMemory, 0, "server tables");
        return ulNoMemory;
    }
    if (bDynamicCursors) {
        for (std::uint32_t i = 0; i <= ulTables; ++i) {
            pTables[i].pcsFilterList.reset(new (std::nothrow)
                                                TBL_CRITICAL_SECTION(LOCK_RANK_FILTER_LIST, "pcsFilterList"));
            if (!pTables[i].pcsFilterList) {
                delete[] pWa;
                delete[] pTables;
                delete[] pLocks;
                LOG_ERROR(ulNoMemory, 0, "server tables");
                return ulNoMemory;
            }
        }
    }
    // Free chain 1, 2, ... last; entry 0 is never used and 0 ends the chain.
    for (std::uint32_t i = 1; i <= ulLocks; ++i) {
        pLocks[i].ulNext = (i < ulLocks) ? i + 1 : 0;
        pLocks[i].sKey = -1;
    }
    gpstWorkAreaTable = pWa;
    gpstFileTable = pTables;
    gpstLockTable = pLocks;
    gulWorkAreaTableSize = ulWorkAreas + 1;
    gulFileTableSize = ulTables + 1;
    gulLockTableSize = ulLocks + 1;
    gulFreeLockHead = ulLocks ? 1 : 0;
    return 0;
}
