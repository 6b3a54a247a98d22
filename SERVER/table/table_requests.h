// Request handlers that make tables exist for a client and work on an open
// work area as a whole: open (87 and the older 2, 58, 72, 75, 85), create
// (74, 1, 57), the dictionary open and create (97, 104), close (3), header
// (6), record count (81), the retired 53, the no-operation 94, and the
// character tables (78, 95). They follow the handler contract of
// runtime/dispatch.h.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/charset.h"

void RddOpenTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 87, 2, 58, 72, 75, 85
void RddOpenTableOld(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);       // 2, 58, 72, 75, 85
void RddOpenDatabaseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 97
void RddCreateTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 74, 1, 57
void RddCreateDatabaseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 104
void RddCloseTable(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);         // 3
void RddReadDBFHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 6
void RddReadRecordCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);    // 81
void RddRejectOldEncryption(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 53
void RddNoOperation(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 94
void RddGetCharTables(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 78, 95

// Closes the work area on a handle that an open is about to reuse: notes
// 9004 in the log with the text, then releases it under gcsOpenFiles and
// clears the handle slot.
void TblCloseStatementTable(std::uint32_t ulConnection, std::uint16_t usHandle, const char *pszText);

// The character set of the work area that the calling worker's current
// request names: the resolver of the character-set helpers. No request on
// this thread: NoContext; a handle that names no work area: BadHandle.
INTRN_LOOKUP TblCurrentCharset(std::uint8_t *pucAnsi);
// Installs it (once); the first open or create does.
void TblInstallCharsetResolver();
