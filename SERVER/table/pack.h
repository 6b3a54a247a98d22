// Requests 4 (pack: remove deleted records) and 5 (zap: remove every
// record) of an unshared table.
//
// Pack writes the kept records to a new file beside the table and replaces
// the table by rename, so a crash leaves either the old or the new table
// whole, never a half-moved one.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"

void RddPack(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 4
void RddZap(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 5

// The work of the two requests on an open table (tests call them directly).
INTERNAL_ERROR TblPackTable(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle);
INTERNAL_ERROR DbfZapTable(std::uint32_t ulConnection, std::uint32_t ulTable);

// First deleted record from ulFrom on, 0 when none.
INTERNAL_ERROR TblFindDeletedRecord(std::uint32_t ulTable, std::uint32_t ulFrom, std::uint32_t *pulRecord);

// A pack left half-done by a crash: the new file "<table>.pck" is removed
// when the table file is whole. Called before a pack.
void TblDiscardPackLeftovers(const char *pszTablePath);
