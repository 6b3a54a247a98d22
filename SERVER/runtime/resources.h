// Operating-system resources and file I/O.
//
// Objects the server creates while it runs (threads, events, semaphores,
// reader/writer locks, work files) are entered in one resource list so that
// the stop sequence can release them all. This unit also gives the
// per-file critical sections and the positioned reads and writes through
// which the table, memo and index code reach their files, opening of
// existing files with retries, thin file wrappers, byte swaps and unique 8.3
// temporary file names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/errors.h"

// Resource kinds.
inline constexpr std::uint8_t RES_KIND_SEMAPHORE = 1; // plat::Semaphore, deleted on release
inline constexpr std::uint8_t RES_KIND_FILE = 3;      // plat::File owned by the caller, closed on release
inline constexpr std::uint8_t RES_KIND_THREAD = 5;    // plat::Thread, handle dropped on release (thread runs on)
inline constexpr std::uint8_t RES_KIND_EVENT = 6;     // plat::Event, deleted on release
inline constexpr std::uint8_t RES_KIND_WORK_FILE = 9; // plat::File owned by the caller (SQL work files), closed
inline constexpr std::uint8_t RES_KIND_RW_LOCK = 12;  // RW_LOCK, destroyed on release

// One registered resource; newest first, guarded by gcsResources.
struct RESOURCE_NODE {
    RESOURCE_NODE *pstNext;
    std::uint8_t ucKind;
    void *hHandle;
};

// Reader/writer lock with optional writer priority: with it, a reader that
// arrives while a writer waits queues behind that writer.
struct RW_LOCK {
    plat::RwLock *pLock; // NULL until initialised
    std::uint8_t ucWriterPriority;
    std::uint8_t ucAllocated; // made by ResRwLockCreate: freed by ResRwLockDestroy
};

// File-section kinds: (entry number, kind) names the critical section that
// orders I/O on one file against its flush and close.
inline constexpr std::uint32_t FILE_SECTION_TABLE = 1; // OPEN_TABLE::csTableIo
inline constexpr std::uint32_t FILE_SECTION_MEMO = 2;  // OPEN_TABLE::csMemoIo
inline constexpr std::uint32_t FILE_SECTION_INDEX = 3; // the index entry's file section

// ---- the resource list ----------------------------------------------------

// 0 or 7001 (class 7000) when no node can be allocated (logged).
INTERNAL_ERROR ResRegister(void *hHandle, std::uint8_t ucKind);
// Closes the resource and drops its node. Unknown resource: 9067 logged at
// the caller's position, nothing changes.
INTERNAL_ERROR ResRelease(std::uint8_t ucKind, void *hHandle, const char *pszSource, std::int32_t lLine);
#define RES_RELEASE(kind, handle) ::ResRelease((kind), (handle), __FILE__, __LINE__)
// Releases every node (stop sequence).
void ResReleaseAll();
// True when the node is (kind, handle); its resource is then closed.
bool ResCloseIfMatch(RESOURCE_NODE *pstNode, std::uint8_t ucKind, void *hHandle);
// Number of registered resources (for the stop sequence's report and tests).
std::uint32_t ResCount();
// Whether (kind, handle) is registered.
bool ResIsRegistered(std::uint8_t ucKind, const void *hHandle);

// ---- creation with registration -------------------------------------------

// A thread with a 1,000,000-byte stack running routine(param), priority set
// after creation, registered as kind 5. NULL on failure (logged).
plat::Thread *ResCreateThread(plat::Thread::StartRoutine pfnStart, int iPriority, std::uint32_t *pulThreadId,
                              void *pParam);
// An event registered as kind 6. NULL on failure (logged).
plat::Event *ResCreateEvent(bool bManualReset, bool bInitialState);
// A semaphore; registered as kind 1 when bRegister. NULL on failure (logged).
plat::Semaphore *ResCreateSemaphore(std::int32_t lInitial, std::int32_t lMaximum, bool bRegister);
plat::Semaphore *ResCreateRegisteredSemaphore(std::int32_t lInitial, std::int32_t lMaximum);
// An unregistered semaphore for waiting (maximum 0x7FFFFFFF by default):
// 0 or 8005 (class 8000). Closed with ResCloseSemaphore.
INTERNAL_ERROR ResCreateWaitSemaphore(plat::Semaphore **ppSemaphore, std::int32_t lInitial,
                                      std::int32_t lMaximum = 0x7FFFFFFF);
void ResCloseSemaphore(plat::Semaphore *pSemaphore);

// Allocates and initialises a lock; registered as kind 12 when bRegister.
// 0, 7001 (no memory) or 8005 (lock could not be made).
INTERNAL_ERROR ResRwLockCreate(bool bWriterPriority, bool bRegister, RW_LOCK **ppLock);
// Initialises a lock in caller-owned memory (not registered): 0 or 8005.
INTERNAL_ERROR ResRwLockInit(RW_LOCK *pLock, bool bWriterPriority);
// Releases what a lock holds; a lock from ResRwLockCreate is freed as well
// and, when registered, dropped from the list.
void ResRwLockDestroy(RW_LOCK *pLock);
void ResRwLockAcquireShared(RW_LOCK *pLock);
void ResRwLockReleaseShared(RW_LOCK *pLock);
void ResRwLockAcquireExclusive(RW_LOCK *pLock);
void ResRwLockReleaseExclusive(RW_LOCK *pLock);

// ---- file sections -----------------------------------------------------------

// Enter or leave the section of (entry, kind); an unknown kind or an entry
// outside its table does nothing. Kinds 1 and 2 live in the open-table
// entries; kind 3 is resolved through the function the index engine sets.
void SvcEnterFileSection(std::uint32_t ulEntry, std::uint32_t ulKind);
void SvcLeaveFileSection(std::uint32_t ulEntry, std::uint32_t ulKind);
using FILE_SECTION_RESOLVER = plat::CriticalSection *(*)(std::uint32_t ulEntry);
void SvcSetIndexSectionResolver(FILE_SECTION_RESOLVER pfnResolve);

// Holds the section of (entry, kind) for a scope.
class FileSectionGuard {
public:
    FileSectionGuard(std::uint32_t ulEntry, std::uint32_t ulKind) : ulEntry_(ulEntry), ulKind_(ulKind)
    {
        SvcEnterFileSection(ulEntry_, ulKind_);
    }
    ~FileSectionGuard() { SvcLeaveFileSection(ulEntry_, ulKind_); }
    FileSectionGuard(const FileSectionGuard &) = delete;
    FileSectionGuard &operator=(const FileSectionGuard &) = delete;

private:
    std::uint32_t ulEntry_;
    std::uint32_t ulKind_;
};

// ---- positioned I/O ----------------------------------------------------------

// The server's positioned reads and writes: each failure is logged once,
// with the file's name and the operating-system error in the record's text.
//
// Reads ulLength bytes at ullOffset under the file section. 0, or (each
// logged): 9009 closed handle, 9067 NULL buffer, 9084 length 0 (no I/O),
// 7011 offset out of reach, 7010 read failed or short (class 7000).
INTERNAL_ERROR ResReadAt(plat::File *pFile, void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                         std::uint32_t ulEntry, std::uint32_t ulKind);
// As ResReadAt, but what the file holds up to ulLength: *pulDone bytes (fewer
// at the end of the file is no error).
INTERNAL_ERROR ResReadUpTo(plat::File *pFile, void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                           std::uint32_t *pulDone, std::uint32_t ulEntry, std::uint32_t ulKind);
// Writes under the file section. 0, or (logged) 7011 offset out of reach,
// 7009 write failed or short (class 7000); 9067 for a NULL buffer.
INTERNAL_ERROR ResWriteAt(plat::File *pFile, const void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                          std::uint32_t ulEntry, std::uint32_t ulKind);

// ---- opening existing files ---------------------------------------------------

// Tries per access mode, and the pause before each retry: a file that another
// program holds exclusively is given about half a second to come free.
inline constexpr int RES_OPEN_TRIES = 10;
inline constexpr std::uint32_t RES_OPEN_RETRY_MS = 50;

// Bare codes of ResOpenFile (callers add their file-operation class).
inline constexpr std::uint32_t RES_OPEN_ACCESS_DENIED = 7013;
inline constexpr std::uint32_t RES_OPEN_NOT_FOUND = 7041;
inline constexpr std::uint32_t RES_OPEN_FAILED = 7008;

// Opens an existing file for reading and writing: share 0 gives an
// exclusive open, bShareReadOnly read sharing, otherwise read and write
// sharing. With bReadOnlyFallback a file that cannot be opened for writing is
// tried again read-only. One trailing "." of the name is dropped. Returns 0
// with the file open and *pulAccess / *pulAttributes (may be NULL) as used,
// or a bare 7013 (access denied), 7041 (file or path not found), 7008
// (anything else, sharing violations included) after logging the OS error
// with the name; a name too long for the 260-byte buffer gives the copy
// error (class 9000).
INTERNAL_ERROR ResOpenFile(bool bReadOnlyFallback, std::uint32_t ulShare, bool bShareReadOnly, const char *pszFileName,
                           plat::File *pFile, std::uint32_t *pulAccess, std::uint32_t *pulAttributes);

// Replaces the extension after the last "." (in place; buffer of 261
// bytes). 0, 9017 no "." or name too long, 9067 result does not fit (class
// 9000, logged).
INTERNAL_ERROR ResReplaceExtension(char *pszPath, const char *pszExtension);

// ---- small helpers ---------------------------------------------------------

constexpr std::uint16_t ResSwap16(std::uint16_t v) { return std::uint16_t((v >> 8) | (v << 8)); }
constexpr std::uint32_t ResSwap32(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Sequential I/O at the file pointer: bytes done, 0 on failure.
std::uint32_t FileRead(plat::File *pFile, void *pvBuffer, std::uint32_t n);
std::uint32_t FileWrite(plat::File *pFile, const void *pvBuffer, std::uint32_t n);
// Size under the file section; all bits set on failure.
std::uint64_t FileGetSize(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind);
// 32-bit byte ranges under the file section: 0, or the OS error (nonzero).
std::uint32_t FileLockRange(plat::File *pFile, std::uint32_t ulOffset, std::uint32_t ulLength, std::uint32_t ulEntry,
                            std::uint32_t ulKind);
std::uint32_t FileUnlockRange(plat::File *pFile, std::uint32_t ulOffset, std::uint32_t ulLength,
                              std::uint32_t ulEntry, std::uint32_t ulKind);
// Low 32 bits of the file pointer (0 on failure).
std::uint32_t FileTell(plat::File *pFile);
// Moves the file pointer (plat::kFileBegin/Current/End): the new position,
// all bits set on failure. The distance is taken as signed.
std::uint64_t FileSeek(plat::File *pFile, std::uint64_t ullDistance, std::uint32_t ulMoveMethod);
// Flushes under the file section (a closed handle: nothing); a failed flush
// is logged once with the file's name and answered 7009 (class 7000).
INTERNAL_ERROR FileFlush(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind);
// Flushes and closes under the file section; the handle is closed even when
// the flush failed (logged, returned as by FileFlush).
INTERNAL_ERROR FileFlushClose(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind);

// Next unique 8.3 name "_t-00001.TMP" ... "%08X.TMP" (12 characters);
// 0, or 9067 when ulSize is below 13.
INTERNAL_ERROR FileMakeTempName(char *pszOut, std::uint32_t ulSize);
// Formats the name for one counter value (what FileMakeTempName uses).
void FileFormatTempName(std::uint32_t ulValue, char *pszOut);
