/*
 * Manages the engine's temporary files, all kept in one folder, and reads fixed-length records
 * back from them through an optional buffer. Names come from QimMakeWorkFileName, which can record
 * them on a service context; QimReleaseWorkFiles later deletes the recorded files, while
 * QimForgetWorkFiles drops only the records. Opening and creating accept only paths directly
 * inside the folder and register the handle, so a handle must be closed with QimCloseWorkFile. A
 * row reader owns one such handle: rows are either looked at in place and then skipped, or copied
 * out, and closing the reader also deletes or empties its file. The folder name is shared by all
 * threads under gFolderLock.
 */
#include "qim/qim_workfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "qim/qim_errors.h"
#include "runtime/error_log.h"
#include "runtime/errors.h"
#include "runtime/resources.h"
#include "runtime/util.h"

// One name a statement made; the list is the statement's own.
struct QIM_WORK_FILE_NAME {
    QIM_WORK_FILE_NAME *pstNext;
    char szPath[QIM_PATH_SIZE];
};

namespace {

constexpr std::uint32_t kErrOpenFailed = 7008;
constexpr std::uint32_t kErrCreateFailed = 7040;
constexpr std::uint32_t kErrBadArgument = 9016;

std::mutex gFolderLock;   // innermost: nothing else is taken while it is held
// Empty until first use, when QimWorkFolder fills in the default.
std::string gstrFolder;
// Set as soon as one caller has taken on creating the folder, not once creation has succeeded.
bool gbFolderReady = false;

// An empty variable counts as unset. JEX_TEMP is taken as it stands, while JEX_RUN gets "/work"
// added: JEX_RUN=/srv gives /srv/work.
std::string DefaultFolder()
{
    if (const char *psz = std::getenv("JEX_TEMP"); psz != nullptr && *psz != '\0')
        return psz;
    const char *pszRun = std::getenv("JEX_RUN");
    return std::string(pszRun != nullptr && *pszRun != '\0' ? pszRun : "/run/kestralon") + "/work";
}

// QimIsWorkFilePath expects a single '/' right after the folder name, so "/tmp//" has to become
// "/tmp". One character is always kept, which preserves a root of "/".
void StripTrailingSeparators(std::string &s)
{
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
}

// Logs two entries, the system error first and then the engine's code. The caller passes its own
// line, since __LINE__ here would be the same for every failure.
void LogOsError(const char *pszPath, std::uint32_t ulCode, std::int32_t lLine)
{
    ::LogInternalError(ErrMake(ERR_CLASS_WIN32, plat::GetLastError()), __FILE__, lLine, 0, pszPath);
    ::LogInternalError(ErrServer(ulCode), __FILE__, lLine, 0, pszPath);
}

void RegisterWorkFile(plat::File *pFile, const char *pszPath)
{
    // A file the list does not hold is still usable; only the stop's
    // clean-up would miss it.
    if (ResRegister(pFile, RES_KIND_WORK_FILE) != 0)
        LOG_ERROR(ErrServer(7001), 0, pszPath);
}

} // namespace

// Returns a copy, so the name stays valid if another thread changes the folder. A failed creation
// is logged and the name still returned; no new attempt follows until QimSetWorkFolder clears
// gbFolderReady.
std::string QimWorkFolder()
{
    std::string strFolder;
    bool bMake = false;
    {
        // Held only to read and mark the name: nothing else is taken under it.
        std::lock_guard<std::mutex> g(gFolderLock);
        if (gstrFolder.empty()) {
            gstrFolder = DefaultFolder();
            StripTrailingSeparators(gstrFolder);
        }
        strFolder = gstrFolder;
        bMake = !gbFolderReady;
        gbFolderReady = true;
    }
    // "Already exists" is no failure: another process may make the folder between the check and
    // the call.
    if (bMake && plat::GetFileAttributes(strFolder) == plat::kInvalidFileAttributes &&
        !plat::CreateDirectory(strFolder) && plat::GetLastError() != plat::kErrAlreadyExists)
        LOG_ERROR(ErrMake(ERR_CLASS_WIN32, plat::GetLastError()), 0, strFolder.c_str());
    return strFolder;
}

// The new folder is created at the next QimWorkFolder call, not here. An empty name brings back
// the default.
void QimSetWorkFolder(const std::string &strFolder)
{
    std::lock_guard<std::mutex> g(gFolderLock);
    gstrFolder = strFolder;
    StripTrailingSeparators(gstrFolder);
    gbFolderReady = false;
}

// Compares text only and does not look at the disk. With the folder /tmp/work, "/tmp/work/a.tmp"
// passes; "/tmp/work2/a.tmp" fails because '2' stands where the separator must be, and
// "/tmp/work/../a" fails on its second separator.
bool QimIsWorkFilePath(const char *pszPath)
{
    if (pszPath == nullptr)
        return false;
    const std::string strFolder = QimWorkFolder();
    const std::size_t n = strFolder.size();
    if (std::strncmp(pszPath, strFolder.c_str(), n) != 0 || pszPath[n] != '/')
        return false;
    const char *pszName = pszPath + n + 1;
    // A plain name: no further separator, not "." or "..".
    if (*pszName == '\0' || std::strpbrk(pszName, "/\\") != nullptr)
        return false;
    return std::strcmp(pszName, ".") != 0 && std::strcmp(pszName, "..") != 0;
}

namespace {

// Opens or creates a file of the temporary folder and registers it: the
// handle, or null with the failure logged (ulFailCode after the OS error).
plat::File *OpenRegistered(const char *pszPath, std::uint32_t ulAccess, std::uint32_t ulShare,
                           std::uint32_t ulDisposition, std::uint32_t ulFailCode)
{
    auto *pFile = new (std::nothrow) plat::File;
    if (pFile == nullptr) {
        LOG_ERROR(ErrServer(7001), 0, pszPath);
        return nullptr;
    }
    if (!plat::CreateFile(pszPath, ulAccess, ulShare, ulDisposition, plat::kFileAttributeNormal, *pFile)) {
        LogOsError(pszPath, ulFailCode, __LINE__);
        delete pFile;
        return nullptr;
    }
    // Only a file made by this call has its permissions narrowed; an existing one keeps what it
    // has.
    if (ulDisposition == plat::kCreateNew)
        plat::SetFileOwnerOnly(*pFile);
    RegisterWorkFile(pFile, pszPath);
    return pFile;
}

} // namespace

plat::File *QimOpenWorkFile(const char *pszPath, int iMode)
{
    // Only the engine's own files: a path from anywhere else is refused.
    if (!QimIsWorkFilePath(pszPath) || (iMode != QIM_OPEN_READ && iMode != QIM_OPEN_READ_WRITE_EXCLUSIVE)) {
        LOG_ERROR(ErrInternal(kErrBadArgument), 0, pszPath);
        return nullptr;
    }
    // Readers may share the file with one another, while read-write asks for sole use. Both need
    // the file to exist already.
    if (iMode == QIM_OPEN_READ)
        return OpenRegistered(pszPath, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting, kErrOpenFailed);
    return OpenRegistered(pszPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting, kErrOpenFailed);
}

plat::File *QimCreateWorkFile(const char *pszPath, std::uint32_t ulAttributes)
{
    if (ulAttributes != 0 || !QimIsWorkFilePath(pszPath)) {
        LOG_ERROR(ErrInternal(kErrBadArgument), 0, pszPath);
        return nullptr;
    }
    // A new name only: an existing file (or a link planted under the name)
    // is refused rather than truncated or followed.
    return OpenRegistered(pszPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew, kErrCreateFailed);
}

// Registration may have failed, so a file the resource list does not hold is closed directly. The
// object is deleted either way, and the caller's pointer is dead afterwards.
int QimCloseWorkFile(plat::File *pFile)
{
    if (pFile == nullptr)
        return 0;
    if (ResIsRegistered(RES_KIND_WORK_FILE, pFile))
        RES_RELEASE(RES_KIND_WORK_FILE, pFile);
    else if (pFile->IsOpen())
        pFile->Close();
    delete pFile;
    return 0;
}

// The name stays on a context list that holds it; QimReleaseWorkFiles accepts that the file is
// already gone.
bool QimDeleteWorkFile(const char *pszPath)
{
    return pszPath != nullptr && plat::DeleteFile(pszPath);
}

// Returns 1 for success and 0 for failure, unlike the row reader functions. pszOut must have room
// for QIM_PATH_SIZE bytes. With a null context nothing records the name, so the caller has to
// delete the file itself.
int QimMakeWorkFileName(QIM_SERVICE_CONTEXT *pstContext, bool /*bResolve*/, char *pszOut)
{
    if (pszOut == nullptr)
        return 0;
    const std::string strFolder = QimWorkFolder() + "/";
    if (UtilMakeTempFileName(strFolder.c_str(), pszOut, QIM_PATH_SIZE) != 0) {
        LOG_ERROR(ErrInternal(9067), 0, strFolder.c_str());
        return 0;
    }
    if (pstContext != nullptr) {
        auto *pst = static_cast<QIM_WORK_FILE_NAME *>(QimAlloc(sizeof(QIM_WORK_FILE_NAME)));
        if (pst == nullptr) {
            // The name is cleared so that the caller cannot go on to use a file that no list would
            // clean up.
            pszOut[0] = '\0';
            return 0;
        }
        std::strncpy(pst->szPath, pszOut, QIM_PATH_SIZE - 1);
        pst->pstNext = pstContext->pstWorkFiles;
        pstContext->pstWorkFiles = pst;
    }
    return 1;
}

void QimReleaseWorkFiles(QIM_SERVICE_CONTEXT *pstContext)
{
    if (pstContext == nullptr)
        return;
    QIM_WORK_FILE_NAME *pst = pstContext->pstWorkFiles;
    // The list is detached before the walk, so the context no longer points at records that are
    // being freed.
    pstContext->pstWorkFiles = nullptr;
    while (pst != nullptr) {
        QIM_WORK_FILE_NAME *pstNext = pst->pstNext;
        // A name whose file was never created, or was deleted earlier, is normal and is not
        // logged.
        if (!plat::DeleteFile(pst->szPath) && plat::GetLastError() != plat::kErrFileNotFound)
            LOG_ERROR(ErrMake(ERR_CLASS_WIN32, plat::GetLastError()), pstContext->ulConnection, pst->szPath);
        QimFree(pst);
        pst = pstNext;
    }
}

// Frees the records but leaves the files on disk; from then on their removal is up to whoever
// knows the names.
void QimForgetWorkFiles(QIM_SERVICE_CONTEXT *pstContext)
{
    if (pstContext == nullptr)
        return;
    while (QIM_WORK_FILE_NAME *pst = pstContext->pstWorkFiles) {
        pstContext->pstWorkFiles = pst->pstNext;
        QimFree(pst);
    }
}

// Deletes by name pattern alone, without regard to any context's list, so it must run while no
// .tmp file of the folder is still needed. Only files really deleted are counted.
std::uint32_t QimRemoveStaleWorkFiles()
{
    const std::string strFolder = QimWorkFolder();
    plat::FindHandle h;
    plat::FindData d;
    std::uint32_t ulRemoved = 0;
    if (!plat::FindFirstFile(strFolder + "/*.tmp", h, d))
        return 0;
    do {
        if ((d.attributes & plat::kFileAttributeDirectory) == 0 && plat::DeleteFile(strFolder + "/" + d.name))
            ++ulRemoved;
    } while (plat::FindNextFile(h, d));
    return ulRemoved;
}

// ---- row reader -------------------------------------------------------------

std::uint32_t QimRowReaderBufferSize(std::uint32_t ulRecordLength, std::uint32_t ulRecordCount,
                                     std::uint32_t ulBuffering)
{
    // A size of 0 means an unbuffered reader: fewer than 10 records are not worth a buffer unless
    // the caller asks for one.
    if (ulRecordCount < 10 && ulBuffering == 0)
        return 0;
    std::uint64_t ullSize = 0;
    if (ulRecordLength > 0 && ulRecordLength <= 32768) {
        // A file under 32768 bytes is held whole: 100 records of 200 bytes give 20000.
        const std::uint64_t ullWhole = std::uint64_t(ulRecordLength) * ulRecordCount;
        if (ullWhole < 32768) {
            ullSize = ullWhole;
        } else {
            // Otherwise 1000 records, held between about 8192 and 65536 bytes and rounded down to
            // whole records so that no record straddles two fills. Records of 300 bytes would need
            // 300000, so the size becomes 218 * 300 = 65400.
            ullSize = 1000ull * ulRecordLength;
            if (ullSize < 8192)
                ullSize = (8192 / ulRecordLength) * ulRecordLength;
            else if (ullSize > 65536)
                ullSize = (65536 / ulRecordLength) * ulRecordLength;
        }
    }
    // Reached for a record length of 0 or above 32768, or a record count of 0: the caller's
    // ulBuffering then gives the number of records, so 4 records of 40000 bytes make 160000.
    if (ullSize == 0)
        ullSize = std::uint64_t(ulBuffering) * ulRecordLength;
    return ullSize > 0xFFFFFFFFull ? 0 : std::uint32_t(ullSize);
}

std::uint16_t QimOpenRowReader(const char *pszPath, std::uint32_t ulRecordLength, std::uint32_t ulRecordCount,
                               std::uint32_t ulBuffering, QIM_ROW_READER **ppstReader)
{
    if (ppstReader == nullptr)
        return QIM_ERR_INTERNAL;
    *ppstReader = nullptr;
    const std::uint32_t ulBufferSize = QimRowReaderBufferSize(ulRecordLength, ulRecordCount, ulBuffering);
    // Reader and buffer share one block, the buffer right behind the structure, so a single
    // QimFree releases both.
    auto *pst = static_cast<QIM_ROW_READER *>(QimAlloc(sizeof(QIM_ROW_READER) + ulBufferSize));
    if (pst == nullptr)
        return QIM_ERR_MEMORY;
    if (pszPath != nullptr)
        std::strncpy(pst->szFileName, pszPath, QIM_PATH_SIZE - 1);
    pst->ulRecordLength = ulRecordLength;
    pst->ulBufferSize = ulBufferSize;
    pst->pucBuffer = ulBufferSize > 0 ? reinterpret_cast<std::uint8_t *>(pst + 1) : nullptr;
    pst->pFile = QimOpenWorkFile(pszPath, QIM_OPEN_READ);
    if (pst->pFile == nullptr) {
        QimFree(pst);
        return QIM_ERR_TEMP_FILE_READ;
    }
    *ppstReader = pst;
    return 0;
}

namespace {

// Before the first fill, position and record count are both 0, so the buffer counts as used up and
// the first read triggers a fill.
bool BufferUsedUp(const QIM_ROW_READER *pst)
{
    return pst->ulPosition >= pst->ulRecordsInBuffer * pst->ulRecordLength;
}

// Fills the buffer from the file's current position. False when no fill
// may be made (a short fill came before) or the read failed.
bool Refill(QIM_ROW_READER *pst)
{
    if (pst->bEndOfFile || pst->ulRecordLength == 0)
        return false;
    std::uint32_t ulDone = 0;
    if (!plat::ReadFile(*pst->pFile, pst->pucBuffer, pst->ulBufferSize, &ulDone))
        return false;
    // ulFirstRecord is the 1-based number of the first buffered record, 0 meaning nothing read
    // yet. With 218 records to a buffer it goes 1, 219, 437.
    pst->ulFirstRecord = pst->ulFirstRecord == 0 ? 1 : pst->ulFirstRecord + pst->ulRecordsInBuffer;
    pst->ulPosition = 0;
    pst->ulRecordsInBuffer = ulDone / pst->ulRecordLength;
    // A short fill marks the end. If the file ends exactly with a full buffer, one more fill
    // succeeds with no records, which is why callers must also look at the record count.
    if (ulDone < pst->ulBufferSize)
        pst->bEndOfFile = true;
    return true;
}

} // namespace

// Does not advance: the caller moves on with QimSkipRowBytes. Running out of rows is logged as an
// internal error, so callers must know how many to expect. The row pointer holds only until the
// buffer is next filled or the reader closed.
std::uint16_t QimReadRowInPlace(QIM_ROW_READER *pstReader, const std::uint8_t **ppucRow)
{
    if (pstReader == nullptr || ppucRow == nullptr || pstReader->pucBuffer == nullptr) {
        LOG_ERROR(ErrMake(ERR_CLASS_SQL, QIM_ERR_INTERNAL), 0, pstReader ? pstReader->szFileName : nullptr);
        return QIM_ERR_INTERNAL;
    }
    if (BufferUsedUp(pstReader) && (!Refill(pstReader) || pstReader->ulRecordsInBuffer == 0)) {
        LOG_ERROR(ErrMake(ERR_CLASS_SQL, QIM_ERR_INTERNAL), 0, pstReader->szFileName);
        return QIM_ERR_INTERNAL;
    }
    *ppucRow = pstReader->pucBuffer + pstReader->ulPosition;
    return 0;
}

// Moves only within the current buffer. Landing exactly on its end is fine, and the next read
// refills; going further parks the position at the end and fails. An unbuffered reader holds no
// records, so any skip above 0 fails.
std::uint16_t QimSkipRowBytes(QIM_ROW_READER *pstReader, std::uint32_t ulBytes)
{
    if (pstReader == nullptr)
        return QIM_ERR_INTERNAL;
    const std::uint64_t ullEnd = std::uint64_t(pstReader->ulRecordsInBuffer) * pstReader->ulRecordLength;
    const std::uint64_t ullNext = std::uint64_t(pstReader->ulPosition) + ulBytes;
    if (ullNext > ullEnd) {
        pstReader->ulPosition = std::uint32_t(ullEnd);
        LOG_ERROR(ErrMake(ERR_CLASS_SQL, QIM_ERR_INTERNAL), 0, pstReader->szFileName);
        return QIM_ERR_INTERNAL;
    }
    pstReader->ulPosition = std::uint32_t(ullNext);
    return 0;
}

// Returns the offset reached, or -1. A buffered reader cannot go back before its first buffered
// record, but moves freely inside the buffer without file access.
std::int64_t QimSeekRow(QIM_ROW_READER *pstReader, std::uint64_t ullOffset)
{
    if (pstReader == nullptr || pstReader->pFile == nullptr)
        return -1;
    if (pstReader->pucBuffer == nullptr) {
        std::uint64_t ullAt = 0;
        if (!plat::SetFilePointer(*pstReader->pFile, std::int64_t(ullOffset), plat::kFileBegin, &ullAt))
            return -1;
        return std::int64_t(ullAt);
    }
    const std::uint32_t ulLength = pstReader->ulRecordLength;
    if (ulLength == 0)
        return -1;
    const std::uint64_t ullRecord = ullOffset / ulLength + 1;   // 1-based
    if (ullRecord < pstReader->ulFirstRecord)
        return -1;
    if (pstReader->ulFirstRecord == 0 || ullRecord >= std::uint64_t(pstReader->ulFirstRecord) +
                                                          pstReader->ulRecordsInBuffer) {
        // The refill starts at the record holding the offset: offset 700 with 300-byte records is
        // record 3, so reading starts at byte 600 and the position becomes 100.
        const std::uint64_t ullStart = (ullRecord - 1) * ulLength;
        if (!plat::SetFilePointer(*pstReader->pFile, std::int64_t(ullStart), plat::kFileBegin, nullptr))
            return -1;
        std::uint32_t ulDone = 0;
        if (!plat::ReadFile(*pstReader->pFile, pstReader->pucBuffer, pstReader->ulBufferSize, &ulDone))
            return -1;
        pstReader->ulFirstRecord = std::uint32_t(ullRecord);
        // A seek past the end still succeeds, but leaves no records and the end mark set, so the
        // next QimReadRows returns 0.
        pstReader->ulRecordsInBuffer = ulDone / ulLength;
        pstReader->bEndOfFile = ulDone < pstReader->ulBufferSize;
    }
    pstReader->ulPosition = std::uint32_t(ullOffset - std::uint64_t(pstReader->ulFirstRecord - 1) * ulLength);
    return std::int64_t(ullOffset);
}

// Returns the bytes copied, and 0 for both the end and a failure. A buffered call stops at the
// buffer's end: asking for 600 bytes with 300 left yields 300, and the next call refills. A short
// count is therefore not the end of the file.
std::uint32_t QimReadRows(QIM_ROW_READER *pstReader, void *pvDestination, std::uint32_t ulBytes)
{
    if (pstReader == nullptr || pstReader->pFile == nullptr || pvDestination == nullptr)
        return 0;
    if (pstReader->pucBuffer == nullptr) {
        std::uint32_t ulDone = 0;
        return plat::ReadFile(*pstReader->pFile, pvDestination, ulBytes, &ulDone) ? ulDone : 0;
    }
    if (BufferUsedUp(pstReader) && !Refill(pstReader))
        return 0;
    const std::uint32_t ulLeft = pstReader->ulRecordsInBuffer * pstReader->ulRecordLength - pstReader->ulPosition;
    const std::uint32_t n = std::min(ulLeft, ulBytes);
    std::memcpy(pvDestination, pstReader->pucBuffer + pstReader->ulPosition, n);
    pstReader->ulPosition += n;
    return n;
}

// The file never keeps its rows: it is deleted with bDelete, otherwise cut to zero length with its
// name left in place.
void QimCloseRowReader(QIM_ROW_READER *pstReader, bool bDelete)
{
    if (pstReader == nullptr)
        return;
    if (pstReader->pFile != nullptr) {
        QimCloseWorkFile(pstReader->pFile);
        pstReader->pFile = nullptr;
        if (bDelete) {
            QimDeleteWorkFile(pstReader->szFileName);
        } else {
            // The reader's own handle is read-only: the file is cut through
            // a handle of its own once the reader's is closed.
            plat::File f;
            if (plat::CreateFile(pstReader->szFileName, plat::kGenericRead | plat::kGenericWrite, 0,
                                 plat::kTruncateExisting, plat::kFileAttributeNormal, f))
                f.Close();
        }
    }
    QimFree(pstReader);
}
