// Handles, work areas and open tables: the lookups every table request
// starts with, the claims and releases (caller holds gcsOpenFiles), the
// sharing of one OPEN_TABLE by every work area that uses the same file, and
// the resolution of client paths to local paths.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/errors.h"
#include "table/table_tables.h"

struct USER_ENTRY;

// Handle -> work-area number through the connection's handle array. Handle
// 0, a handle at or beyond the capacity, a stored 0 or an out-of-range
// number: 9005, logged, *pulWorkArea 0.
INTERNAL_ERROR TblGetWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea);
// Handle -> open-table number: 9005 as above, or 9006.
INTERNAL_ERROR TblGetTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulTable);
// The table file of an open table; 9009 when it is not open.
INTERNAL_ERROR TblGetTableFile(std::uint32_t ulTable, plat::File **ppFile);

// Round-robin claim of a free work area 1..WORKAREAS; 7004 when none is free.
INTERNAL_ERROR TblAllocWorkArea(std::uint32_t *pulWorkArea);
// First free open table from 1, reset for use; 7005 when none is free.
INTERNAL_ERROR TblAllocTable(std::uint32_t *pulTable);

// What an open asks for.
struct TBL_OPEN_REQUEST {
    std::uint8_t ucKind = 1;         // 1 DBF, 2 and 3 JXB (3: short extensions)
    bool bShared = true;
    bool bReadOnly = false;
    std::uint8_t ucLockingMode = 2;  // JXB tables always get 1
    bool bSkipModeCheck = false;
    const char *pszPassword = nullptr;
    TEMP_TABLE_NODE *pstTempTable = nullptr;
};

// Finds the open table of a local path, or opens it. The same file under
// another spelling (case, link, second mapping) is the same entry: files are
// told apart by device and inode. Found: 7013 (entry read-only, request not),
// 7016 (kinds differ), 7028 (locking mode differs), 7008 after logging 7039
// (either side exclusive); otherwise its use count + 1. Not found: a new
// entry is claimed and the file opened and checked (TblOpenTableFile).
INTERNAL_ERROR TblFindOpenTable(const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest,
                                std::uint32_t *pulTable, bool *pbFound);

// Opens and checks a table file into a claimed entry: share modes as the
// request asks (an exclusive open refuses any other open of the file, ours
// or another program's, and is refused while it is open), falling back to
// read-only when the file cannot be written, then the header check of its
// format and the memo file's name (found without regard to case). On
// failure the entry stays free. 7041 not found, 7013 access denied, 7008
// sharing conflict or other open failure, or the header check's error.
INTERNAL_ERROR TblOpenTableFile(std::uint32_t ulTable, const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest);

// Drops one use of an open table; the last use flushes and closes its files
// and frees the entry (and deletes the files of a delete-on-close table).
void DbfCloseTable(std::uint32_t ulTable);
// Releases a work area (its table use included); never fails.
void TblCloseWorkArea(std::uint32_t ulWorkArea);
// Undo of a failed open or create: closes the table use when ulTable is not
// 0, releases the work area and clears the handle slot.
void DbfFreeWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea, std::uint32_t ulTable);

// Finds a free handle slot of the connection, growing its array (512, 1024,
// ... 0x8000, then 65535); 7004 when it cannot grow, 7001 without memory.
INTERNAL_ERROR DbfAllocHandle(std::uint32_t ulConnection, std::uint16_t *pusHandle);

// Turns a client path (drive, UNC, server alias, root-relative or Linux
// path) into a local path, in place (TBL_MAX_PATH + 1 bytes). 7041 for a
// UNC path without a share or rest, or one that does not resolve; 8026
// when a share cannot be found; 9067 when the result is too long.
INTERNAL_ERROR TblResolvePath(char *pszPath);

// The companion file of a table (memo or structural index): the table's
// path with its extension replaced by pszExtension (".dbt", ".FPT", ...),
// found in its folder without regard to case. True with the existing
// file's path; false with the path in the given case (for a new file).
bool TblFindCompanionFile(const std::string &strTablePath, const char *pszExtension, std::string &strOut);
