// The server's SQL statement records: one per work area, allocated at start-up
// with the other fixed tables. Until the SQL engine exists every record stays
// free (engine statement 0); the table and its per-record critical sections
// are already there so that the code around statements can rely on them.
#pragma once
#include <cstdint>

#include "platform/sync.h"
#include "runtime/errors.h"
#include "runtime/lock_ranks.h"

struct SQL_COLUMN_MAP_ENTRY {
    std::uint32_t ulSourceOffset;
    std::uint32_t ulLength;
};

struct SQL_STATEMENT {
    void *pvEngineStatement = nullptr;   // engine statement handle; null = free record
    std::uint32_t ulOwner = 0;            // owning connection
    std::uint32_t ulWorkArea = 0;         // bound work area
    std::uint8_t ucCursorState = 0;
    std::uint16_t usCursorKind = 0;       // 1: rows are the base table's records
    std::uint8_t *pucAllFetched = nullptr;
    std::uint8_t ucSecondCompletion = 0;
    SQL_COLUMN_MAP_ENTRY *pstColumnMap = nullptr;
    std::uint16_t usColumnCount = 0;
    std::uint8_t ucConstrained = 0;
    char *pszName = nullptr;               // table name an open uses
    std::uint8_t ucResultTableKind = 0;
    std::uint8_t ucPermission = 0;
    plat::CriticalSection csStatement{LOCK_RANK_SQL_STATEMENT, "csStatement"};     // held while the statement runs
};

extern SQL_STATEMENT *gpstSqlStatementTable;
extern std::uint32_t gulSqlStatementTableSize;   // WORKAREAS + 1

// Allocates ulEntries free records (WORKAREAS + 1); 7001 when memory runs out.
INTERNAL_ERROR SqlAllocateStatementTable(std::uint32_t ulEntries);
void SqlFreeStatementTable();
