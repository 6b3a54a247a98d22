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
// Whether the handle names a data dictionary the server's own dictionary
// code holds open on the connection: requests from the wire never reach it.
bool TblServerOnlyHandle(std::uint32_t ulConnection, std::uint16_t usHandle);
// Handle -> open-table number: 9005 as above, or 9006.
INTERNAL_ERROR TblGetTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulTable);
// Both at once, from one look at the handle: the errors of the two above
// in that order; both outs 0 on an error.
INTERNAL_ERROR TblGetWorkAreaAndTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea,
                                      std::uint32_t *pulTable);
// The table file of an open table; 9009 when it is not open.
INTERNAL_ERROR TblGetTableFile(std::uint32_t ulTable, plat::File **ppFile);

// Round-robin claim of a free work area 1..WORKAREAS; 7004 when none is free.
// The claim position starts again at 1 when the tables are allocated.
void TblResetClaimPosition();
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
    bool bInProcess = false;         // made by the server's own layers (dictionary, SQL, bridge)
    bool bOldRequest = false;        // an older open request: refuses JXB tables of newer options
};

// Finds the open table of a local path, or opens it. The same file under
// another spelling (case, link, second mapping) is the same entry: files are
// told apart by device and inode. Found: 7013 (entry read-only, request not),
// 7016 (kinds differ), 7028 (locking mode differs), 7008 after logging 7039
// (either side exclusive); otherwise its use count + 1. The skip flag lifts
// the locking-mode test; the sharing test only for in-process requests.
// Not found: a new
// entry is claimed and the file opened and checked (TblOpenTableFile).
INTERNAL_ERROR TblFindOpenTable(const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest,
                                std::uint32_t *pulTable, bool *pbFound);

// Opens and checks a table file into a claimed entry. Share modes: an
// exclusive open shares nothing, a shared open in locking mode 1 (every JXB
// table) shares reading, other shared opens share reading and writing; a
// file held by another program is retried for about half a second, and a
// read-only request then tries reading only. Then the header check of its
// format and the memo file (found without regard to case). On failure the
// entry stays free. 7041 not found, 7013 access denied, 7008 sharing
// conflict or other open failure (class 1001), the memo file's 7008 (class
// 1002), or the header check's error.
INTERNAL_ERROR TblOpenTableFile(std::uint32_t ulTable, const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest);

// Opens the memo file of a table whose entry has been filled from its
// header: its name is the table's with the kind's extension, found without
// regard to case, opened with the table's access and share mode and no
// retries; the FPT and JXV block size comes from its header. A missing or
// refused file is 7008 (class 1002), logged with the memo path.
INTERNAL_ERROR TblOpenMemoFile(OPEN_TABLE &stTable, std::uint32_t ulAccess, bool bShared, bool bShareReadOnly);

// Drops one use of an open table; the last use flushes and closes its files
// and frees the entry (and deletes the files of a delete-on-close table).
void DbfCloseTable(std::uint32_t ulTable);
// Releases a work area (its table use included), always; the result is the
// failure to write the appended records still in the table's cache (logged
// where it failed), which the close answers.
INTERNAL_ERROR TblCloseWorkArea(std::uint32_t ulWorkArea);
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
// A companion that, its links resolved, lies outside the data roots is
// never used: false with strOut empty. A used one is named by its real path.
bool TblFindCompanionFile(const std::string &strTablePath, const char *pszExtension, std::string &strOut);

// ---- data-dictionary files ----------------------------------------------------
//
// A data dictionary is a JXB file with its own signature and two-letter
// companions (".xv", ".xk"), opened and created as table kind 3. It holds the
// rows that logins and rights rest on, so only the dictionary layer opens
// one: it holds this guard on the worker thread around its own requests.
class TBL_DICTIONARY_ACCESS {
public:
    TBL_DICTIONARY_ACCESS();
    ~TBL_DICTIONARY_ACCESS();
    TBL_DICTIONARY_ACCESS(const TBL_DICTIONARY_ACCESS &) = delete;
    TBL_DICTIONARY_ACCESS &operator=(const TBL_DICTIONARY_ACCESS &) = delete;

private:
    bool bWas_;
};

// Whether the connection may open or create the dictionary at a local path:
// an in-process request under TBL_DICTIONARY_ACCESS, or the dictionary
// administrator logged in to that very file.
bool TblDictionaryOpenAllowed(const USER_ENTRY &stUser, const char *pszLocalPath);
// Whether a regular file at the local path carries the dictionary signature.
bool TblIsDictionaryFile(const char *pszLocalPath);
// Makes a file and its companion (either may be empty or missing) readable
// by their owner only. 0, or 7040 after logging.
INTERNAL_ERROR TblMakeFilesPrivate(const std::string &strPath, const std::string &strCompanion);
