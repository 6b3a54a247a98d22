// The resource list, reader/writer locks, file sections, positioned I/O,
// opening with retries and the thin file wrappers.
#include "runtime/resources.h"
#include "client/error_codes.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/lasterror.h"
#include "runtime/alloc.h"
#include "runtime/service.h"
#include "table/table_tables.h"

// ---- the resource list ----------------------------------------------------

namespace {

// Tracks semaphores, files, threads, events and reader/writer locks on one linked list so that
// they can be closed together, and wraps file access with checks, logging and optional per-file
// locking. Creators build an object, register it under gcsResources and hand back the pointer;
// ResRelease closes a single entry, ResReleaseAll whatever remains. Positioned reads and writes
// hold the section chosen by entry and kind during the transfer and turn failures into logged
// server codes. The remaining helpers open files with retries, edit names, move the file pointer,
// lock ranges, flush, close and make temporary names.
RESOURCE_NODE *gpstResources = nullptr; // newest first, under gcsResources

// Frees the inner lock in either case, but the RW_LOCK itself only when ResRwLockCreate allocated
// it. A lock set up by ResRwLockInit lives in its owner's memory, so only its pointer is cleared.
void DestroyRwLockStorage(RW_LOCK *pLock)
{
    delete pLock->pLock;
    pLock->pLock = nullptr;
    if (pLock->ucAllocated)
        MemFree(pLock);
}

// Closes the resource behind a node; the node itself is the caller's.
void CloseResource(std::uint8_t ucKind, void *hHandle)
{
    switch (ucKind) {
    case RES_KIND_SEMAPHORE:
        delete static_cast<plat::Semaphore *>(hHandle);
        break;
    case RES_KIND_FILE:
    case RES_KIND_WORK_FILE: {
        // A file is closed but its plat::File object is not deleted; that memory stays with
        // whoever owns it. The IsOpen test lets an owner close the file early and leave the node
        // on the list.
        auto *pFile = static_cast<plat::File *>(hHandle);
        if (pFile->IsOpen())
            pFile->Close();
        break;
    }
    case RES_KIND_THREAD:
        // Dropping the handle leaves the thread running, as closing a thread
        // handle does; the stop sequence has parked the threads before.
        delete static_cast<plat::Thread *>(hHandle);
        break;
    case RES_KIND_EVENT:
        delete static_cast<plat::Event *>(hHandle);
        break;
    case RES_KIND_RW_LOCK:
        DestroyRwLockStorage(static_cast<RW_LOCK *>(hHandle));
        break;
    default:
        break;
    }
}

// Unlinks the first node of (kind, handle) without closing it.
bool UnlinkNode(std::uint8_t ucKind, const void *hHandle)
{
    // The caller must hold gcsResources. Walking the address of each link, rather than the node,
    // lets the head and a middle node be unlinked by the same assignment.
    for (RESOURCE_NODE **pp = &gpstResources; *pp != nullptr; pp = &(*pp)->pstNext) {
        if ((*pp)->ucKind == ucKind && (*pp)->hHandle == hHandle) {
            RESOURCE_NODE *pst = *pp;
            *pp = pst->pstNext;
            MemFree(pst);
            return true;
        }
    }
    return false;
}

} // namespace

// Puts the new node at the head, so the list runs from newest to oldest. Duplicates are not looked
// for: a handle registered twice has two nodes and would be closed twice. On failure nothing is
// linked and the handle still belongs to the caller.
INTERNAL_ERROR ResRegister(void *hHandle, std::uint8_t ucKind)
{
    auto *pst = static_cast<RESOURCE_NODE *>(MEM_ALLOC(sizeof(RESOURCE_NODE)));
    if (pst == nullptr)
        return ERR_NO_MEMORY; // the allocator has logged it
    pst->ucKind = ucKind;
    pst->hHandle = hHandle;
    plat::CsGuard g(gcsResources);
    pst->pstNext = gpstResources;
    gpstResources = pst;
    return 0;
}

// Closes the resource when both kind and handle match, but leaves the node linked. On true the
// caller must unlink and free the node before anyone else can walk the list, otherwise the handle
// would be closed again.
bool ResCloseIfMatch(RESOURCE_NODE *pstNode, std::uint8_t ucKind, void *hHandle)
{
    if (pstNode == nullptr || pstNode->ucKind != ucKind || pstNode->hHandle != hHandle)
        return false;
    CloseResource(ucKind, hHandle);
    return true;
}

INTERNAL_ERROR ResRelease(std::uint8_t ucKind, void *hHandle, const char *pszSource, std::int32_t lLine)
{
    {
        // The inner block keeps gcsResources held from the match until the node is gone, and ends
        // before the not-found case is logged, so the log call runs without the section.
        plat::CsGuard g(gcsResources);
        for (RESOURCE_NODE **pp = &gpstResources; *pp != nullptr; pp = &(*pp)->pstNext) {
            if (ResCloseIfMatch(*pp, ucKind, hHandle)) {
                RESOURCE_NODE *pst = *pp;
                *pp = pst->pstNext;
                MemFree(pst);
                return 0;
            }
        }
    }
    INTERNAL_ERROR e = ERR_BAD_DATA_POINTER;
    LogInternalError(e, pszSource, lLine, 0, nullptr);
    return e;
}

// Closes from newest to oldest: resources registered as A, B, C are closed as C, B, A. Each node
// is unlinked before its resource is closed. The section stays held throughout, so other threads
// cannot add or release entries meanwhile.
void ResReleaseAll()
{
    plat::CsGuard g(gcsResources);
    while (gpstResources != nullptr) {
        RESOURCE_NODE *pst = gpstResources;
        gpstResources = pst->pstNext;
        CloseResource(pst->ucKind, pst->hHandle);
        MemFree(pst);
    }
}

// The count is exact only while the section is held; another thread may change the list as soon as
// this returns.
std::uint32_t ResCount()
{
    plat::CsGuard g(gcsResources);
    std::uint32_t n = 0;
    for (RESOURCE_NODE *p = gpstResources; p != nullptr; p = p->pstNext)
        ++n;
    return n;
}

bool ResIsRegistered(std::uint8_t ucKind, const void *hHandle)
{
    plat::CsGuard g(gcsResources);
    for (RESOURCE_NODE *p = gpstResources; p != nullptr; p = p->pstNext)
        if (p->ucKind == ucKind && p->hHandle == hHandle)
            return true;
    return false;
}

// ---- creation with registration -------------------------------------------

plat::Thread *ResCreateThread(plat::Thread::StartRoutine pfnStart, int iPriority, std::uint32_t *pulThreadId,
                              void *pParam)
{
    // The thread is created at normal priority and moved to iPriority afterwards. The unique_ptr
    // owns the handle until release() below; from then on the list node is what gets it deleted,
    // so callers should use the pointer without deleting it.
    std::unique_ptr<plat::Thread> pThread =
        plat::Thread::Create(pfnStart, pParam, plat::kServerThreadStackSize, plat::kThreadPriorityNormal);
    if (!pThread) {
        LOG_ERROR(plat::GetLastError(), 0, "thread");
        LOG_ERROR(ERR_SEMAPHORE_CREATE, 0, "thread");
        return nullptr;
    }
    pThread->SetPriority(iPriority);
    if (pulThreadId != nullptr)
        *pulThreadId = pThread->Id();
    plat::Thread *p = pThread.release();
    // A thread that could not be registered still runs; its handle is then
    // simply not closed at stop.
    ResRegister(p, RES_KIND_THREAD);
    return p;
}

plat::Event *ResCreateEvent(bool bManualReset, bool bInitialState)
{
    auto *p = new (std::nothrow) plat::Event(bManualReset, bInitialState);
    if (p == nullptr) {
        LOG_ERROR(ERR_NO_MEMORY, 0, "event");
        return nullptr;
    }
    // An event that cannot be registered is deleted again, so a non-null result is always on the
    // list and will be closed by ResReleaseAll.
    if (ResRegister(p, RES_KIND_EVENT) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

// With bRegister false the semaphore is on no list and the caller must delete it, for instance
// through ResCloseSemaphore. A registered one must go through ResRelease instead, or its node
// would keep a dangling handle.
plat::Semaphore *ResCreateSemaphore(std::int32_t lInitial, std::int32_t lMaximum, bool bRegister)
{
    auto *p = new (std::nothrow) plat::Semaphore(lInitial, lMaximum);
    if (p == nullptr || !p->Valid()) {
        // Covers both failures: deleting null does nothing, and an object whose Valid() is false
        // must still be freed.
        delete p;
        LOG_ERROR(ERR_SEMAPHORE_CREATE, 0, "semaphore");
        return nullptr;
    }
    if (bRegister && ResRegister(p, RES_KIND_SEMAPHORE) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

plat::Semaphore *ResCreateRegisteredSemaphore(std::int32_t lInitial, std::int32_t lMaximum)
{
    return ResCreateSemaphore(lInitial, lMaximum, true);
}

// Gives an unregistered semaphore, which ResReleaseAll does not see. On failure *ppSemaphore is
// set to null as well as the error being returned.
INTERNAL_ERROR ResCreateWaitSemaphore(plat::Semaphore **ppSemaphore, std::int32_t lInitial, std::int32_t lMaximum)
{
    *ppSemaphore = ResCreateSemaphore(lInitial, lMaximum, false);
    return *ppSemaphore != nullptr ? 0 : ERR_SEMAPHORE_CREATE;
}

void ResCloseSemaphore(plat::Semaphore *pSemaphore)
{
    delete pSemaphore;
}

// Sets up a lock in memory the caller provides. ucAllocated is 0 so that destroying it leaves that
// memory alone; ResRwLockCreate changes the flag for its own allocations.
INTERNAL_ERROR ResRwLockInit(RW_LOCK *pLock, bool bWriterPriority)
{
    pLock->pLock = new (std::nothrow) plat::RwLock(bWriterPriority);
    pLock->ucWriterPriority = bWriterPriority ? 1 : 0;
    pLock->ucAllocated = 0;
    if (pLock->pLock == nullptr) {
        INTERNAL_ERROR e = ERR_SEMAPHORE_CREATE;
        LOG_ERROR(e, 0, "reader/writer lock");
        return e;
    }
    return 0;
}

INTERNAL_ERROR ResRwLockCreate(bool bWriterPriority, bool bRegister, RW_LOCK **ppLock)
{
    *ppLock = nullptr;
    auto *pLock = static_cast<RW_LOCK *>(MEM_ALLOC(sizeof(RW_LOCK)));
    if (pLock == nullptr)
        return ERR_NO_MEMORY;
    INTERNAL_ERROR e = ResRwLockInit(pLock, bWriterPriority);
    if (e != 0) {
        // The failed init left no inner lock and ucAllocated still 0, so only the outer block has
        // to be freed here. After the flag is set below, DestroyRwLockStorage frees both parts.
        MemFree(pLock);
        return e;
    }
    pLock->ucAllocated = 1;
    if (bRegister) {
        e = ResRegister(pLock, RES_KIND_RW_LOCK);
        if (e != 0) {
            DestroyRwLockStorage(pLock);
            return e;
        }
    }
    *ppLock = pLock;
    return 0;
}

void ResRwLockDestroy(RW_LOCK *pLock)
{
    if (pLock == nullptr)
        return;
    {
        // A registered lock leaves the list first, so the stop sequence
        // does not destroy it a second time.
        plat::CsGuard g(gcsResources);
        // The result is ignored on purpose: a lock that was never registered is simply not found,
        // and its storage is destroyed all the same.
        UnlinkNode(RES_KIND_RW_LOCK, pLock);
    }
    DestroyRwLockStorage(pLock);
}

void ResRwLockAcquireShared(RW_LOCK *pLock) { pLock->pLock->AcquireShared(); }
void ResRwLockReleaseShared(RW_LOCK *pLock) { pLock->pLock->ReleaseShared(); }
void ResRwLockAcquireExclusive(RW_LOCK *pLock) { pLock->pLock->AcquireExclusive(); }
void ResRwLockReleaseExclusive(RW_LOCK *pLock) { pLock->pLock->ReleaseExclusive(); }

// ---- file sections -----------------------------------------------------------

namespace {
std::atomic<FILE_SECTION_RESOLVER> gpfnIndexSection{nullptr};

// Returns null for an unknown kind, an entry outside the file table, a table not yet set up or an
// index kind without a resolver. Enter and leave then do nothing, so the file access goes ahead
// without a lock.
plat::CriticalSection *FindFileSection(std::uint32_t ulEntry, std::uint32_t ulKind)
{
    switch (ulKind) {
    case FILE_SECTION_TABLE:
        if (gpstFileTable != nullptr && ulEntry < gulFileTableSize)
            return &gpstFileTable[ulEntry].csTableIo;
        return nullptr;
    case FILE_SECTION_MEMO:
        if (gpstFileTable != nullptr && ulEntry < gulFileTableSize)
            return &gpstFileTable[ulEntry].csMemoIo;
        return nullptr;
    case FILE_SECTION_INDEX: {
        FILE_SECTION_RESOLVER pfn = gpfnIndexSection.load();
        return pfn != nullptr ? pfn(ulEntry) : nullptr;
    }
    default:
        return nullptr;
    }
}
} // namespace

void SvcEnterFileSection(std::uint32_t ulEntry, std::uint32_t ulKind)
{
    if (plat::CriticalSection *pcs = FindFileSection(ulEntry, ulKind))
        pcs->Enter();
}

void SvcLeaveFileSection(std::uint32_t ulEntry, std::uint32_t ulKind)
{
    // The section is looked up again rather than remembered, so the table and the resolver must
    // give the same answer here as they did on entry.
    if (plat::CriticalSection *pcs = FindFileSection(ulEntry, ulKind))
        pcs->Leave();
}

void SvcSetIndexSectionResolver(FILE_SECTION_RESOLVER pfnResolve)
{
    gpfnIndexSection.store(pfnResolve);
}

// ---- positioned I/O ----------------------------------------------------------

namespace {
constexpr std::uint64_t kMaxOffset = std::uint64_t(INT64_MAX);

// Logs a failed transfer once: the server's code, with the file's name and
// the operating-system error behind it as the text; returns the code.
INTERNAL_ERROR TransferError(INTERNAL_ERROR e, bool bShort, const plat::File *pFile)
{
    // A short transfer is not a failed system call, so the last error would be stale; end-of-file
    // is reported in its place. In the other case this must run before any call that could change
    // the last error.
    plat::ErrorCode ulOs = bShort ? plat::kErrHandleEof : plat::GetLastError();
    char acText[512];
    std::snprintf(acText, sizeof acText, "%s (error %u)", pFile ? plat::FilePath(*pFile).c_str() : "",
                  unsigned(ulOs));
    LOG_ERROR(e, 0, acText);
    return e;
}

// The checks run in order and the first failure wins. A zero length counts as an error for reads,
// whereas ResWriteAt accepts it.
bool ReadChecks(const plat::File *pFile, const void *pvBuffer, std::uint32_t ulLength, INTERNAL_ERROR *pe)
{
    *pe = 0;
    if (pFile == nullptr || !pFile->IsOpen())
        *pe = ERR_BAD_FILE_HANDLE;
    else if (pvBuffer == nullptr)
        *pe = ERR_BAD_DATA_POINTER;
    else if (ulLength == 0)
        *pe = ERR_BAD_DATA_SIZE;
    if (*pe != 0)
        LOG_ERROR(*pe, 0, pFile ? plat::FilePath(*pFile).c_str() : nullptr);
    return *pe == 0;
}
} // namespace

INTERNAL_ERROR ResReadAt(plat::File *pFile, void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                         std::uint32_t ulEntry, std::uint32_t ulKind)
{
    std::uint32_t ulDone = 0;
    if (INTERNAL_ERROR e = ResReadUpTo(pFile, pvBuffer, ulLength, ullOffset, &ulDone, ulEntry, ulKind))
        return e;
    // ResReadUpTo treats a short read as success, so the exact length is enforced here: asking for
    // 512 bytes and getting 100 gives ERR_FILE_READ with the end-of-file code in the log.
    if (ulDone != ulLength)
        return TransferError(ERR_FILE_READ, true, pFile);
    return 0;
}

INTERNAL_ERROR ResReadUpTo(plat::File *pFile, void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                           std::uint32_t *pulDone, std::uint32_t ulEntry, std::uint32_t ulKind)
{
    *pulDone = 0;
    INTERNAL_ERROR e = 0;
    if (!ReadChecks(pFile, pvBuffer, ulLength, &e))
        return e;
    FileSectionGuard g(ulEntry, ulKind);
    // Offsets from 2^63 upwards would turn negative as signed 64-bit values, so they are refused
    // before the transfer. Setting the last error first gives TransferError a matching code to
    // log.
    if (ullOffset > kMaxOffset) {
        plat::SetLastError(plat::kErrNegativeSeek);
        return TransferError(ERR_FILE_SEEK, false, pFile);
    }
    if (!plat::ReadFileAt(*pFile, pvBuffer, ulLength, ullOffset, pulDone))
        return TransferError(ERR_FILE_READ, false, pFile);
    return 0;
}

INTERNAL_ERROR ResWriteAt(plat::File *pFile, const void *pvBuffer, std::uint32_t ulLength, std::uint64_t ullOffset,
                          std::uint32_t ulEntry, std::uint32_t ulKind)
{
    if (pvBuffer == nullptr && ulLength != 0) {
        INTERNAL_ERROR e = ERR_BAD_DATA_POINTER;
        LOG_ERROR(e, 0, nullptr);
        return e;
    }
    FileSectionGuard g(ulEntry, ulKind);
    if (ullOffset > kMaxOffset) {
        plat::SetLastError(plat::kErrNegativeSeek);
        return TransferError(ERR_FILE_SEEK, false, pFile);
    }
    // Null is tested only here because TransferError accepts a null file and logs an empty name
    // for it.
    if (pFile == nullptr) {
        plat::SetLastError(plat::kErrInvalidHandle);
        return TransferError(ERR_FILE_WRITE, false, pFile);
    }
    std::uint32_t ulDone = 0;
    if (!plat::WriteFileAt(*pFile, pvBuffer, ulLength, ullOffset, &ulDone))
        return TransferError(ERR_FILE_WRITE, false, pFile);
    if (ulDone != ulLength)
        return TransferError(ERR_FILE_WRITE, true, pFile);
    return 0;
}

// ---- opening existing files ---------------------------------------------------

namespace {
constexpr std::size_t kNameBuffer = 260;

// Only a file that someone else holds is worth waiting for; a missing file
// or a denied access will not change within half a second.
bool WorthRetrying(plat::ErrorCode ulError)
{
    return ulError == plat::kErrSharingViolation || ulError == plat::kErrLockViolation;
}

bool OpenWithRetries(const char *pszName, std::uint32_t ulAccess, std::uint32_t ulShare, std::uint32_t ulAttributes,
                     plat::File *pFile)
{
    // Sleeps between attempts but not before the first or after the last, so n tries cost at most
    // n - 1 pauses. On failure the last error is still that of the final attempt, which
    // ResOpenFile reads.
    for (int iTry = 0; iTry < RES_OPEN_TRIES; ++iTry) {
        if (iTry > 0)
            plat::Sleep(RES_OPEN_RETRY_MS);
        if (plat::CreateFile(pszName, ulAccess, ulShare, plat::kOpenExisting, ulAttributes, *pFile))
            return true;
        if (!WorthRetrying(plat::GetLastError()))
            return false;
    }
    return false;
}
} // namespace

INTERNAL_ERROR ResOpenFile(bool bReadOnlyFallback, std::uint32_t ulShare, bool bShareReadOnly, const char *pszFileName,
                           plat::File *pFile, std::uint32_t *pulAccess, std::uint32_t *pulAttributes)
{
    std::uint32_t ulShareMode;
    // ulShare 0 means exclusive use, whatever bShareReadOnly says. Otherwise others may read, and
    // may also write unless bShareReadOnly is set.
    if (ulShare == 0)
        ulShareMode = 0;
    else if (bShareReadOnly)
        ulShareMode = plat::kFileShareRead;
    else
        ulShareMode = plat::kFileShareRead | plat::kFileShareWrite;

    char acName[kNameBuffer] = {};
    INTERNAL_ERROR e = MemSafeStrcpy(acName, pszFileName != nullptr ? pszFileName : "", acName, sizeof acName);
    if (e != 0) {
        LOG_ERROR(e, 0, pszFileName);
        return e;
    }
    std::size_t n = std::strlen(acName);
    // Drops one trailing dot, so "DATA." is opened as "DATA". The edit is made on the local copy,
    // leaving the caller's string untouched.
    if (n > 0 && acName[n - 1] == '.')
        acName[n - 1] = '\0';

    std::uint32_t ulAccess = plat::kGenericRead | plat::kGenericWrite;
    std::uint32_t ulAttributes = plat::kFileAttributeNormal;
    bool bOpen = OpenWithRetries(acName, ulAccess, ulShareMode, ulAttributes, pFile);
    if (!bOpen && bReadOnlyFallback) {
        plat::ErrorCode ulFirst = plat::GetLastError();
        // A missing file stays missing; only a refused or held file is worth
        // another round with read access.
        if (ulFirst != plat::kErrFileNotFound && ulFirst != plat::kErrPathNotFound) {
            ulAccess = plat::kGenericRead;
            ulAttributes = plat::kFileAttributeReadOnly;
            bOpen = OpenWithRetries(acName, ulAccess, ulShareMode, ulAttributes, pFile);
        }
    }
    if (!bOpen) {
        // Saved before logging, which could overwrite it, because the return code below depends on
        // it. After a fallback round this is the error of the read-only attempt, not of the first
        // one.
        plat::ErrorCode ulOs = plat::GetLastError();
        LOG_ERROR(ulOs, 0, acName);
        if (ulOs == plat::kErrAccessDenied)
            return RES_OPEN_ACCESS_DENIED;
        if (ulOs == plat::kErrFileNotFound || ulOs == plat::kErrPathNotFound)
            return RES_OPEN_NOT_FOUND;
        return RES_OPEN_FAILED;
    }
    // The outputs are written only on success and describe the attempt that worked, so a caller
    // can tell from *pulAccess whether it got read-only access.
    if (pulAccess != nullptr)
        *pulAccess = ulAccess;
    if (pulAttributes != nullptr)
        *pulAttributes = ulAttributes;
    return 0;
}

// Edits the path in place, in a buffer that must hold at least 260 bytes. The dot is kept, so
// pszExtension is passed without one.
INTERNAL_ERROR ResReplaceExtension(char *pszPath, const char *pszExtension)
{
    // Only a "." in the file name counts: one in a folder name is no extension.
    char *pcName = pszPath;
    for (char *p = pszPath; *p; ++p)
        if (*p == '\\' || *p == '/')
            pcName = p + 1;
    char *pcDot = std::strrchr(pcName, '.');
    // Room is kept for three characters and the terminator: with the dot as the 256th character,
    // 256 + 3 + 1 fills the 260 bytes exactly. A dot found only in a folder name, as in
    // "a.b/file", ends here as a bad file name.
    if (pcDot == nullptr || std::size_t(pcDot + 1 - pszPath) > 256) {
        INTERNAL_ERROR e = ERR_BAD_FILE_NAME;
        LOG_ERROR(e, 0, pszPath);
        return e;
    }
    // The old extension is cut off before the new one is appended, so after a failed append the
    // path no longer holds its original name.
    pcDot[1] = '\0';
    INTERNAL_ERROR e = MemSafeStrcat(pszPath, pszExtension, pszPath, kNameBuffer);
    if (e != 0) {
        e = ERR_BAD_DATA_POINTER;
        LOG_ERROR(e, 0, pszPath);
    }
    return e;
}

// ---- small helpers ---------------------------------------------------------

std::uint32_t FileRead(plat::File *pFile, void *pvBuffer, std::uint32_t n)
{
    // Returns the bytes read at the current file position. A failure and the end of the file both
    // give 0, so callers who need to tell them apart should use ResReadUpTo.
    std::uint32_t ulDone = 0;
    if (pFile == nullptr || !plat::ReadFile(*pFile, pvBuffer, n, &ulDone))
        return 0;
    return ulDone;
}

std::uint32_t FileWrite(plat::File *pFile, const void *pvBuffer, std::uint32_t n)
{
    std::uint32_t ulDone = 0;
    if (pFile == nullptr || !plat::WriteFile(*pFile, pvBuffer, n, &ulDone))
        return 0;
    return ulDone;
}

// Failure is reported as all bits set, because 0 is the valid size of an empty file.
std::uint64_t FileGetSize(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind)
{
    FileSectionGuard g(ulEntry, ulKind);
    std::uint64_t ullSize = 0;
    if (pFile == nullptr || !plat::GetFileSize(*pFile, &ullSize))
        return ~std::uint64_t(0);
    return ullSize;
}

namespace {
std::uint32_t LockResult(bool bOk)
{
    if (bOk)
        return 0;
    // A failed call may leave the last error at 0, which callers would read as success, so a lock
    // violation is returned in its place.
    plat::ErrorCode e = plat::GetLastError();
    return e != 0 ? e : plat::kErrLockViolation;
}
} // namespace

std::uint32_t FileLockRange(plat::File *pFile, std::uint32_t ulOffset, std::uint32_t ulLength, std::uint32_t ulEntry,
                            std::uint32_t ulKind)
{
    FileSectionGuard g(ulEntry, ulKind);
    if (pFile == nullptr)
        return plat::kErrInvalidHandle;
    // The result, including the last error, is worked out before the guard leaves the section, so
    // leaving cannot disturb it.
    return LockResult(plat::LockFile(*pFile, ulOffset, ulLength));
}

std::uint32_t FileUnlockRange(plat::File *pFile, std::uint32_t ulOffset, std::uint32_t ulLength,
                              std::uint32_t ulEntry, std::uint32_t ulKind)
{
    FileSectionGuard g(ulEntry, ulKind);
    if (pFile == nullptr)
        return plat::kErrInvalidHandle;
    return LockResult(plat::UnlockFile(*pFile, ulOffset, ulLength));
}

std::uint32_t FileTell(plat::File *pFile)
{
    std::uint64_t ullPos = 0;
    if (pFile == nullptr || !plat::SetFilePointer(*pFile, 0, plat::kFileCurrent, &ullPos))
        return 0;
    return std::uint32_t(ullPos);
}

// The distance is reinterpreted as signed, so a caller moves backwards by passing a negative value
// cast to unsigned: all bits set means one byte back. All bits set as the result means failure.
std::uint64_t FileSeek(plat::File *pFile, std::uint64_t ullDistance, std::uint32_t ulMoveMethod)
{
    std::uint64_t ullPos = 0;
    if (pFile == nullptr ||
        !plat::SetFilePointer(*pFile, static_cast<std::int64_t>(ullDistance), ulMoveMethod, &ullPos))
        return ~std::uint64_t(0);
    return ullPos;
}

INTERNAL_ERROR FileFlush(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind)
{
    FileSectionGuard g(ulEntry, ulKind);
    // A missing or already closed file counts as success, since there is nothing to flush.
    if (pFile == nullptr || !pFile->IsOpen())
        return 0;
    if (!plat::FlushFileBuffers(*pFile))
        return TransferError(ERR_FILE_WRITE, false, pFile);
    return 0;
}

INTERNAL_ERROR FileFlushClose(plat::File *pFile, std::uint32_t ulEntry, std::uint32_t ulKind)
{
    FileSectionGuard g(ulEntry, ulKind);
    if (pFile == nullptr || !pFile->IsOpen())
        return 0;
    // The result is kept so that the file is closed even when the flush fails, and the caller
    // still learns of the failure. The section taken above covers both steps.
    const INTERNAL_ERROR e = FileFlush(pFile, 0, 0);
    pFile->Close();
    return e;
}

namespace {
std::atomic<std::uint32_t> gulTempNameCounter{0};
}

// Builds a name of exactly 12 characters, filling the space left of the hex digits with a prefix:
// 0x2A gives "_t-0002A.TMP", 0x12345 gives "_t-12345.TMP" and 0x10000000 gives "10000000.TMP".
// Different values therefore give different names.
void FileFormatTempName(std::uint32_t v, char *pszOut)
{
    const char *pszFormat;
    if (v >= 0x10000000u)
        pszFormat = "%08X.TMP";
    else if (v >= 0x1000000u)
        pszFormat = "_%07X.TMP";
    else if (v >= 0x100000u)
        pszFormat = "_t%06X.TMP";
    else if (v >= 0x10000u)
        pszFormat = "_t-%05X.TMP";
    else
        pszFormat = "_t-0%04X.TMP";
    // 13 is the 12 characters plus the terminator; pszOut must have that much room, which
    // FileMakeTempName checks.
    std::snprintf(pszOut, 13, pszFormat, v);
}

INTERNAL_ERROR FileMakeTempName(char *pszOut, std::uint32_t ulSize)
{
    if (pszOut == nullptr || ulSize < 13) {
        INTERNAL_ERROR e = ERR_BAD_DATA_POINTER;
        LOG_ERROR(e, 0, nullptr);
        return e;
    }
    // The atomic increment gives concurrent callers different numbers, starting with 1 as
    // "_t-00001.TMP". Names repeat only once the 32-bit counter wraps or the process restarts. The
    // disk is not consulted, so a file of that name may already exist.
    FileFormatTempName(gulTempNameCounter.fetch_add(1) + 1, pszOut);
    return 0;
}
