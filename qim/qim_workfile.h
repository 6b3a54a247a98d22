// Work files of the SQL engine: temporary files of fixed-length rows that
// queries write, sort and read back, and the buffered row reader.
//
// Every work file lives in the server's temporary folder, is created there
// exclusively (an existing name is refused, never truncated or followed),
// and is registered as a kind-9 resource so that the server's stop closes
// any that a failed statement left open. The files a statement named are
// removed at its end (QimReleaseWorkFiles), and whatever a previous run of
// the server left behind is removed at start-up (QimRemoveStaleWorkFiles).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "qim/qim_memory.h"

namespace plat {
class File;
}

// Open modes of QimOpenWorkFile.
inline constexpr int QIM_OPEN_READ = 0;
inline constexpr int QIM_OPEN_READ_WRITE_EXCLUSIVE = 1;

inline constexpr std::size_t QIM_PATH_SIZE = 261;

// The server's temporary folder (no trailing separator): set by the server
// at start-up, else $JEX_TEMP, else "work" in $JEX_RUN (or /run/kestralon).
// The folder is created on first use.
std::string QimWorkFolder();
void QimSetWorkFolder(const std::string &strFolder);
// True when the path names a file directly inside the temporary folder.
bool QimIsWorkFilePath(const char *pszPath);

// Opens an existing work file: the handle, or null (the OS error and 7008
// logged with the path).
plat::File *QimOpenWorkFile(const char *pszPath, int iMode);
// Creates a new work file (flags other than 0 are refused with 9016; a path
// outside the temporary folder with 9016 too): the handle, or null (the OS
// error and 7040 logged with the path).
plat::File *QimCreateWorkFile(const char *pszPath, std::uint32_t ulAttributes);
// Releases the resource, which closes the file, and frees the handle. -> 0.
int QimCloseWorkFile(plat::File *pFile);
// Deletes a closed work file by name; false (not logged) when it is gone.
bool QimDeleteWorkFile(const char *pszPath);

// A unique name in the temporary folder into pszOut (QIM_PATH_SIZE bytes),
// remembered on the statement so that its end removes the file. 1, or 0
// (logged) when no name can be made. The resolve flag is kept for callers:
// the folder is already a resolved local path.
int QimMakeWorkFileName(QIM_SERVICE_CONTEXT *pstContext, bool bResolve, char *pszOut);
// Removes every work file the statement named (closed ones; a file still
// open is logged and left to the server's stop) and forgets the names.
void QimReleaseWorkFiles(QIM_SERVICE_CONTEXT *pstContext);
// Forgets the names without removing the files (files handed on, such as a
// result that outlives the statement's work).
void QimForgetWorkFiles(QIM_SERVICE_CONTEXT *pstContext);
// Removes the "*.tmp" files of the temporary folder (start-up). Returns
// the count removed.
std::uint32_t QimRemoveStaleWorkFiles();

// One open work file read by records.
struct QIM_ROW_READER {
    char szFileName[QIM_PATH_SIZE];   // kept for the deletion
    plat::File *pFile;                // null when the open failed
    std::uint32_t ulRecordLength;
    std::uint32_t ulBufferSize;       // 0: every read goes to the file
    std::uint8_t *pucBuffer;
    std::uint32_t ulPosition;         // next read within the buffer
    std::uint32_t ulFirstRecord;      // 1-based number of the buffer's first record; 0 before the first fill
    std::uint32_t ulRecordsInBuffer;
    bool bEndOfFile;                  // a short fill was made: no further fill
};

// Buffer size the reader takes for a file (see QimOpenRowReader).
std::uint32_t QimRowReaderBufferSize(std::uint32_t ulRecordLength, std::uint32_t ulRecordCount,
                                     std::uint32_t ulBuffering);
// -> 0, 2101 (no memory) or 2203 (the file could not be opened; nothing is
// left allocated and *ppstReader is null).
std::uint16_t QimOpenRowReader(const char *pszPath, std::uint32_t ulRecordLength, std::uint32_t ulRecordCount,
                               std::uint32_t ulBuffering, QIM_ROW_READER **ppstReader);
// The next record inside the buffer, not copied and not advanced. 0 or 2119.
std::uint16_t QimReadRowInPlace(QIM_ROW_READER *pstReader, const std::uint8_t **ppucRow);
// Advances the position; passing the buffered records clamps and gives 2119.
std::uint16_t QimSkipRowBytes(QIM_ROW_READER *pstReader, std::uint32_t ulBytes);
// -> the offset, or -1 when it lies before the buffer or the seek fails.
std::int64_t QimSeekRow(QIM_ROW_READER *pstReader, std::uint64_t ullOffset);
// Copies at most ulBytes (at most what the buffer still holds): bytes
// copied, 0 at the end of the file.
std::uint32_t QimReadRows(QIM_ROW_READER *pstReader, void *pvDestination, std::uint32_t ulBytes);
// Closes the file and deletes it (bDelete) or cuts it to 0 bytes; frees the
// reader. Null is ignored.
void QimCloseRowReader(QIM_ROW_READER *pstReader, bool bDelete);
