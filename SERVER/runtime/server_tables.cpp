// Connection records, thread records and the fixed server tables.
#include "runtime/server_tables.h"
#include "client/error_codes.h"

#include <cstdlib>
#include <cstring>

#include "index/index_tables.h"
#include "platform/thread.h"
#include "qim/sql_statement.h"
#include "runtime/alloc.h"
#include "runtime/comm_send.h"
#include "runtime/config.h"
#include "runtime/request_queue.h"
#include "table/connection_settings.h"
#include "table/table_tables.h"

// Builds, resets and tears down the server's fixed in-memory tables, and runs the stop steps that
// roll back transactions and close files. Start-up goes through MainAllocateServerTables, which
// first frees what an earlier run left and, after a failed step, frees what was already built. The
// transaction pools are filled separately, but the same free routine empties them, so
// MainInitTpsPools has to run after MainAllocateServerTables. At stop, rollback needs the
// connection and thread tables, so MainEndAllConnections belongs before MainFreeServerTables. Work
// owned by other units is reached through hook pointers that are tested before each call.
USER_ENTRY *gpstUserTable = nullptr;
std::uint32_t gulUserTableEntries = 0;
THREAD_ENTRY *gpstThreadTable = nullptr;
std::uint32_t gulThreadTableEntries = 0;
THREAD_ENTRY gstWatchDogThreadEntry = {};
TPS_POOL gastTpsPools[TPS_POOL_COUNT] = {};

MAIN_ROLLBACK_FN gpfnTpsRollback = nullptr;
MAIN_VOID_FN gpfnCloseTableFiles = nullptr;
MAIN_VOID_FN gpfnShutdownNeighbours = nullptr;

std::uint32_t MainCurrentThreadId()
{
    return plat::GetCurrentThreadId();
}

namespace {

// Frees the per-connection buffers of a user table (before it is freed).
void FreeUserBuffers(USER_ENTRY *pstTable, std::uint32_t ulCount)
{
    // Each pointer is cleared once freed, so a second pass over the same entries finds nothing
    // left to release.
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        MemFree(pstTable[i].pucWorkBuffer);
        pstTable[i].pucWorkBuffer = nullptr;
        std::free(pstTable[i].pulHandleArray);
        pstTable[i].pulHandleArray = nullptr;
        for (char *&psz : pstTable[i].apszFtsTexts) {
            MemFree(psz);
            psz = nullptr;
        }
    }
}

// The caller passes its own file and line, so the allocation is reported under that position and
// not this helper's. Returns null when MemAlloc does.
void *AllocZeroed(std::size_t n, const char *pszFile, std::int32_t lLine)
{
    void *p = MemAlloc(n, pszFile, lLine);
    if (p)
        std::memset(p, 0, n);
    return p;
}

} // namespace

// When an allocation fails partway, the buffers of earlier entries stay in place and the caller
// must release them with the table.
INTERNAL_ERROR MainInitUserTable(USER_ENTRY *pstTable, std::uint32_t ulCount)
{
    // Entry 0 is the server's own; at least one client slot must exist.
    if (!pstTable || ulCount < 2 ||
        (gstConfigParams.ulUserTableSize != 0 && ulCount > gstConfigParams.ulUserTableSize)) {
        LOG_ERROR(ERR_BAD_USER_ID, 0, "connection table size");
        return ERR_BAD_USER_ID;
    }
    // No constructors run on this raw memory, so the fill supplies the starting state. It also
    // leaves null pointers in entries the loop has not reached, which lets cleanup after a failed
    // allocation walk the whole table.
    std::memset(static_cast<void *>(pstTable), 0, sizeof(USER_ENTRY) * ulCount);
    for (std::uint32_t i = 0; i < ulCount; ++i) {
        USER_ENTRY &u = pstTable[i];
        u.pucWorkBuffer = static_cast<std::uint8_t *>(AllocZeroed(USER_WORK_BUFFER_SIZE, __FILE__, __LINE__));
        if (!u.pucWorkBuffer)
            return ERR_NO_MEMORY;
        u.pulHandleArray = static_cast<std::uint32_t *>(std::calloc(USER_HANDLE_CAPACITY_START, sizeof(std::uint32_t)));
        if (!u.pulHandleArray) {
            LOG_ERROR(ERR_NO_MEMORY, i, "handle array");
            return ERR_NO_MEMORY;
        }
        // Zero would read as a real log file handle, so "none" has to be set explicitly.
        u.stTpsLog.lLogFile = -1;
        u.usHandleCapacity = USER_HANDLE_CAPACITY_START;
        u.usHandleCount = USER_HANDLE_COUNT_START;
        u.usNextHandle = USER_NEXT_HANDLE_START;
        u.ucHandleFlag = 1;
        // The zero fill would mean USER_IDLE, a connected slot, so a free slot needs its own value
        // here.
        u.ucInRequest = USER_SLOT_FREE;
        u.usEpoch = 1900;
        u.usDecimals = 2;
        // Nine bytes are the eight characters and the terminating zero.
        std::memcpy(u.szDateFormat, "MM/DD/YY", 9);
        u.ucEncryptionRequested = 0;
        u.ucReadAhead = 1;
    }
    return 0;
}

INTERNAL_ERROR MainInitThreadTable(THREAD_ENTRY *pstTable, std::uint32_t ulCount)
{
    if (!pstTable || ulCount < 2) {
        LOG_ERROR(ERR_NO_THREAD_CONTEXT, 0, "thread table size");
        return ERR_NO_THREAD_CONTEXT;
    }
    std::memset(static_cast<void *>(pstTable), 0, sizeof(THREAD_ENTRY) * ulCount);
    return 0;
}

// Calling this again discards the old arrays, so no element of them may still be in use. After a
// failure, pools already built stay allocated until MainFreeServerTables.
INTERNAL_ERROR MainInitTpsPools(const std::uint32_t aulCounts[TPS_POOL_COUNT])
{
    for (std::size_t p = 0; p < TPS_POOL_COUNT; ++p) {
        TPS_POOL &pool = gastTpsPools[p];
        MemFree(pool.pucElements);
        pool = TPS_POOL{};
        // The link is a pointer in the first word; keep every element aligned for it.
        std::uint32_t ulSize = static_cast<std::uint32_t>(TPS_POOL_ELEMENT_SIZE[p]);
        if (ulSize < sizeof(void *))
            ulSize = sizeof(void *);
        // Rounds up to a multiple of the pointer alignment. With 8-byte pointers the sizes 44, 24
        // and 28 become 48, 24 and 32; with 4-byte pointers they stay as they are.
        ulSize = (ulSize + alignof(void *) - 1) & ~static_cast<std::uint32_t>(alignof(void *) - 1);
        std::uint32_t ulCount = aulCounts[p];
        pool.ulElementSize = ulSize;
        // A count of zero leaves a valid empty pool: element size set, no array, null free head.
        if (ulCount == 0)
            continue;
        std::size_t n = static_cast<std::size_t>(ulCount) * ulSize;
        // Adding p gives each pool a different line number, although all three share this
        // statement.
        pool.pucElements = static_cast<std::uint8_t *>(MemAlloc(n, __FILE__, __LINE__ + static_cast<int>(p)));
        if (!pool.pucElements) {
            LOG_ERROR(ERR_NO_MEMORY, 0, p == 0 ? "transaction pool 1" : p == 1 ? "transaction pool 2"
                                                                              : "transaction pool 3");
            return ERR_NO_MEMORY;
        }
        std::memset(pool.pucElements, 0, n);
        pool.ulCount = ulCount;
        // Starts at 1 because the zero fill already gave element 0 its null link. With three
        // elements, 2 links to 1 and 1 to 0, so taking from the head yields 2, 1, 0.
        for (std::uint32_t i = 1; i < ulCount; ++i) {
            void *pvPrev = pool.pucElements + static_cast<std::size_t>(i - 1) * ulSize;
            std::memcpy(pool.pucElements + static_cast<std::size_t>(i) * ulSize, &pvPrev, sizeof pvPrev);
        }
        pool.pvFreeHead = pool.pucElements + static_cast<std::size_t>(ulCount - 1) * ulSize;
    }
    return 0;
}

INTERNAL_ERROR MainAllocateServerTables(const SERVER_TABLE_SIZES &stSizes)
{
    MainFreeServerTables();

    // With 100 connections this makes 101 entries, and clients use numbers 1 to 100.
    const std::uint32_t ulUsers = stSizes.ulConnections + 1;
    gpstUserTable = static_cast<USER_ENTRY *>(MemAlloc(sizeof(USER_ENTRY) * ulUsers, __FILE__, __LINE__));
    if (!gpstUserTable)
        return ERR_NO_MEMORY;
    // Set before the initialiser runs, because MainFreeServerTables uses this count to find the
    // buffers of a partly filled table.
    gulUserTableEntries = ulUsers;
    if (INTERNAL_ERROR e = MainInitUserTable(gpstUserTable, ulUsers)) {
        MainFreeServerTables();
        return e;
    }

    if (INTERNAL_ERROR e = TblAllocateServerTables(stSizes.ulWorkAreas, stSizes.ulTables, stSizes.ulLocks,
                                                   gstConfigParams.ucUseDynamicCursors != 0)) {
        MainFreeServerTables();
        return e;
    }

    if (INTERNAL_ERROR e = IdxAllocateIndexTable(stSizes.ulIndexes + 1)) {
        MainFreeServerTables();
        return e;
    }

    // One SQL statement record per work area.
    if (INTERNAL_ERROR e = SqlAllocateStatementTable(stSizes.ulWorkAreas + 1)) {
        MainFreeServerTables();
        return e;
    }

    // With 8 workers this makes 10 entries, the workers using 2 to 9.
    const std::uint32_t ulThreads = stSizes.ulThreads + 2;
    gpstThreadTable = static_cast<THREAD_ENTRY *>(MemAlloc(sizeof(THREAD_ENTRY) * ulThreads, __FILE__, __LINE__));
    if (!gpstThreadTable) {
        MainFreeServerTables();
        return ERR_NO_MEMORY;
    }
    gulThreadTableEntries = ulThreads;
    MainInitThreadTable(gpstThreadTable, ulThreads);
    gstWatchDogThreadEntry = THREAD_ENTRY{};
    return 0;
}

void MainFreeServerTables()
{
    if (gpstUserTable) {
        FreeUserBuffers(gpstUserTable, gulUserTableEntries);
        MemFree(gpstUserTable);
        gpstUserTable = nullptr;
    }
    gulUserTableEntries = 0;
    // The in-process bridge's cached buffers live as long as their thread entry.
    for (std::uint32_t i = 0; gpstThreadTable && i < gulThreadTableEntries; ++i) {
        MemFree(gpstThreadTable[i].pucBridgeBuffer1);
        MemFree(gpstThreadTable[i].pucBridgeBuffer2);
        gpstThreadTable[i].pucBridgeBuffer1 = gpstThreadTable[i].pucBridgeBuffer2 = nullptr;
    }
    MemFree(gstWatchDogThreadEntry.pucBridgeBuffer1);
    MemFree(gstWatchDogThreadEntry.pucBridgeBuffer2);
    gstWatchDogThreadEntry.pucBridgeBuffer1 = gstWatchDogThreadEntry.pucBridgeBuffer2 = nullptr;
    MemFree(gpstThreadTable);
    gpstThreadTable = nullptr;
    gulThreadTableEntries = 0;
    TblFreeServerTables();
    IdxFreeIndexTable();
    SqlFreeStatementTable();
    for (TPS_POOL &pool : gastTpsPools) {
        MemFree(pool.pucElements);
        pool = TPS_POOL{};
    }
}

// The two locks are taken one after the other, never nested, so this adds no lock order between
// them. A number outside the table is ignored.
void MainResetRequestState(std::uint32_t ulConnection)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries)
        return;
    USER_ENTRY &u = gpstUserTable[ulConnection];
    {
        // A worker still finishing the slot's last client reads these under
        // this lock.
        ReqQueueGuard q;
        u.ucRequestState = REQ_STATE_IDLE;
        u.ucDisconnectPending = 0;
    }
    {
        // The send thread reads it under this lock for whatever is still
        // queued for the slot.
        plat::CsGuard s(gcsSendQueue);
        u.ucReplyPending = REPLY_IDLE;
    }
    // Only forgets the list head; no node is freed here.
    u.pstTempTables = nullptr;
    std::memset(u.aucSetOptions, 0, sizeof u.aucSetOptions);
    u.ulDebugMask = gulDebugMask;
    ConnSettingsReset(ulConnection);
}

void MainEndAllConnections()
{
    const std::uint32_t ulSelf = MainCurrentThreadId();
    bool bLent = false;
    std::uint32_t ulSavedId = 0;
    if (gpstThreadTable) {
        bool bFound = false;
        for (std::uint32_t i = 0; i < gulThreadTableEntries; ++i) {
            if (gpstThreadTable[i].ulThreadId == ulSelf) {
                bFound = true;
                break;
            }
        }
        if (!bFound) {
            // The stop may run on a thread the table does not know (a signal
            // or control thread): lend it entry 0 so that the rollback code
            // finds a thread context.
            LOG_ERROR(ERR_NO_THREAD_CONTEXT, 0, nullptr);
            ulSavedId = gpstThreadTable[0].ulThreadId;
            gpstThreadTable[0].ulThreadId = ulSelf;
            gpstThreadTable[0].ulConnection = 0;
            gpstThreadTable[0].usHandle = 0;
            bLent = true;
        }
    }

    if (gpstUserTable) {
        // Starts at 1 because entry 0 is the server's own and not a client.
        for (std::uint32_t c = 1; c < gulUserTableEntries; ++c) {
            if (gpstUserTable[c].ucInTransaction != 1)
                continue;
            if (!gpfnTpsRollback)
                continue;
            // An error is logged with its connection number and the loop goes on, so one failed
            // rollback does not keep the others from being tried.
            if (INTERNAL_ERROR e = gpfnTpsRollback(c, 0))
                LOG_ERROR(e, c, "rollback at stop");
        }
    }

    if (bLent) {
        // Gives entry 0 its former thread id back, so later lookups no longer match this thread.
        gpstThreadTable[0].ulThreadId = ulSavedId;
        gpstThreadTable[0].ulConnection = 0;
    }
}

void MainCloseAllFiles()
{
    if (gpfnCloseTableFiles)
        gpfnCloseTableFiles();
    IdxCloseAllIndexFiles();
}

// Files are closed before the index locks are deleted, because flushing and closing a file runs
// under its per-entry section. The neighbours hook comes last, as it also releases the registered
// resources.
void MainShutdownCleanup()
{
    MainCloseAllFiles();
    IdxDeleteIndexLocks();
    if (gpfnShutdownNeighbours)
        gpfnShutdownNeighbours();
}
