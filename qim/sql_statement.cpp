/*
 * Owns the global statement array: allocation replaces whatever stood there, and the size becomes
 * nonzero once the array exists.
 */
#include "qim/sql_statement.h"

#include <new>

SQL_STATEMENT *gpstSqlStatementTable = nullptr;
std::uint32_t gulSqlStatementTableSize = 0;

INTERNAL_ERROR SqlAllocateStatementTable(std::uint32_t ulEntries)
{
    // Frees first, so a failed allocation leaves a null table with size 0.
    SqlFreeStatementTable();
    gpstSqlStatementTable = new (std::nothrow) SQL_STATEMENT[ulEntries];
    if (!gpstSqlStatementTable) {
        LOG_ERROR(ErrServer(7001), 0, "SQL statement table");
        return ErrServer(7001);
    }
    gulSqlStatementTableSize = ulEntries;
    return 0;
}

void SqlFreeStatementTable()
{
    delete[] gpstSqlStatementTable;
    gpstSqlStatementTable = nullptr;
    gulSqlStatementTableSize = 0;
}
