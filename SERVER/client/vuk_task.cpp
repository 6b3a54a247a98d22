// Per-thread thread error state and task objects, their registry, the
// copy-out rule and the task's settings and path resolution.
#include "client/vuk_task.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_collate.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "installer/collation_blocks.h"
#include "platform/codepage.h"
#include "runtime/crypt.h"
#include "runtime/lock_ranks.h"
#include "runtime/util.h"

namespace {

// The thread's objects by handle: after a shut-down of the engine the
// handles are stale and the thread makes new objects instead of using freed
// ones.
thread_local std::uint32_t tulThread = 0;
thread_local std::uint32_t tulTask = 0;

// Every thread's objects, freed only at shut-down: a task outlives its
// thread. The registry's own section is innermost, so that a thread's first
// error may be recorded under any other section.
struct REGISTRY {
    plat::CriticalSection cs{LOCK_RANK_VUK_REGISTRY, "gcsVukRegistry", plat::kLockNoWait};
    std::vector<CTHREAD *> threads;
    std::vector<CTASK *> tasks;
};
// The registry is created on the first call and never deleted, so no destructor runs for it at
// process exit and threads still running then can go on using it.
REGISTRY &Registry()
{
    static auto *p = new REGISTRY;
    return *p;
}
// The objects being destroyed at shut-down; code run by their destructors
// that asks for the thread's objects gets these.
using vuktask::gpDestroyingThread;
using vuktask::gpDestroyingTask;

// Finds an object by its handle and checks its letter before the cast. A handle that is no longer
// known, or that now belongs to another kind of object, gives null instead of a wrongly typed
// pointer.
template <class T>
T *Live(std::uint32_t ulHandle, char cLetter)
{
    CBASE_OBJECT *p = VukLookupHandle(ulHandle);
    return p && p->Letter() == cLetter ? static_cast<T *>(p) : nullptr;
}

// The thread's objects kept at hand once both are live.
void Keep()
{
    // The epoch is read before the look-ups. If a shut-down starts in between, the older epoch is
    // what gets kept, the next comparison with gulEpoch fails and the thread asks again.
    const std::uint32_t ulEpoch = vuktask::gulEpoch.load(std::memory_order_acquire);
    CTHREAD *pThread = Live<CTHREAD>(tulThread, VUK_LETTER_THREAD);
    CTASK *pTask = Live<CTASK>(tulTask, VUK_LETTER_TASK);
    if (!pThread || !pTask) return;
    vuktask::tlKept = {pThread, pTask, ulEpoch};
}
} // namespace

// Null clears the text, after which GetErrorText() answers null. Longer texts are cut to 599
// characters so that the terminator fits.
void CTHREAD::SetErrorText(const char *pszText)
{
    acText[0] = 0;
    if (!pszText) return;
    const std::size_t n = strnlen(pszText, VUK_THREAD_TEXT_SIZE - 1);
    std::memcpy(acText, pszText, n);
    acText[n] = 0;
}

// Makes the pair as a unit: when either object is not live, both are made anew. With both live it
// does nothing, so it can be called repeatedly.
std::uint32_t VukCreateThreadObjects()
{
    if (Live<CTHREAD>(tulThread, VUK_LETTER_THREAD) && Live<CTASK>(tulTask, VUK_LETTER_TASK)) return 0;
    // The thread object first: the task's construction may record an error.
    auto *pThread = VukNewObject<CTHREAD>();
    // An object without a handle counts as a failure too, because Live() could never find it
    // again.
    if (!pThread || !pThread->Handle()) {
        delete pThread;
        return ERR_API_NO_MEMORY;
    }
    tulThread = pThread->Handle();
    auto *pTask = VukNewObject<CTASK>();
    if (!pTask || !pTask->Handle()) {
        // The handle is taken back before the object is freed, so the thread is not left naming a
        // deleted object.
        tulThread = 0;
        delete pTask;
        delete pThread;
        return ERR_API_NO_MEMORY;
    }
    REGISTRY &r = Registry();
    plat::CsGuard g(r.cs);
    try {
        // Room is reserved in both lists before either is changed. The two push_back calls then
        // cannot throw, and a thread object never gets registered without its task.
        r.threads.reserve(r.threads.size() + 1);
        r.tasks.reserve(r.tasks.size() + 1);
    } catch (...) {
        tulThread = 0;
        delete pTask;
        delete pThread;
        return ERR_API_THREAD_STARTUP;
    }
    r.threads.push_back(pThread);
    r.tasks.push_back(pTask);
    tulTask = pTask->Handle();
    return 0;
}

// The path VukGetThreadObject() takes when the kept epoch is out of date, as on a thread's first
// call: tlKept starts at epoch 0 and gulEpoch at 1. The result comes from a fresh look-up and not
// from tlKept, because Keep() stores nothing unless both objects are live.
CTHREAD *vuktask::ThreadObjectSlow()
{
    if (VukCreateThreadObjects() != 0) return nullptr;
    Keep();
    return Live<CTHREAD>(tulThread, VUK_LETTER_THREAD);
}

CTASK *vuktask::TaskObjectSlow()
{
    if (VukCreateThreadObjects() != 0) return nullptr;
    Keep();
    return Live<CTASK>(tulTask, VUK_LETTER_TASK);
}

// Goes by the handle alone; neither tlKept nor gpDestroyingTask is consulted.
CTASK *VukPeekTaskObject()
{
    return Live<CTASK>(tulTask, VUK_LETTER_TASK);
}

void VukDestroyThreadObjects()
{
    REGISTRY &r = Registry();
    std::vector<CTHREAD *> threads;
    std::vector<CTASK *> tasks;
    // Moving the epoch turns every thread away from its kept pointers before anything is freed.
    // With the epoch at 1, it becomes 2 here and 3 at the end, so pointers kept before the
    // shut-down or during it no longer match afterwards.
    vuktask::gulEpoch.fetch_add(1, std::memory_order_acq_rel);
    {
        // The lists are emptied under the section, but the objects are deleted outside it, so
        // their destructors may enter other sections or the registry itself.
        plat::CsGuard g(r.cs);
        threads.swap(r.threads);
        tasks.swap(r.tasks);
    }
    // Tasks go before thread objects, so an error recorded while a task is destroyed can still
    // find a thread object. The destroying pointers are process-wide: whichever thread asks in
    // this span gets the object being destroyed.
    for (CTASK *p : tasks) {
        gpDestroyingTask.store(p, std::memory_order_release);
        delete p;
        gpDestroyingTask.store(nullptr, std::memory_order_release);
    }
    for (CTHREAD *p : threads) {
        gpDestroyingThread.store(p, std::memory_order_release);
        delete p;
        gpDestroyingThread.store(nullptr, std::memory_order_release);
    }
    vuktask::gulEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// Tasks of threads that have ended are still counted; the number falls only when
// VukDestroyThreadObjects() empties the lists.
std::uint32_t VukRegisteredTaskCount()
{
    REGISTRY &r = Registry();
    plat::CsGuard g(r.cs);
    return std::uint32_t(r.tasks.size());
}

void VukServerCollationTables(VUK_COLLATION_TABLES *p)
{
    std::memcpy(p->aucOemWeights, gstOemCollation.aucWeights, 256);
    // The "second" tables are filled from the by-weight tables of the blocks, here for OEM and
    // below for ANSI.
    std::memcpy(p->aucOemSecond, gstOemCollation.aucByWeight, 256);
    std::memcpy(p->aucOemUpper, gstOemCollation.aucUpper, 256);
    std::memcpy(p->aucOemLower, gstOemCollation.aucLower, 256);
    std::memcpy(p->aucAnsiWeights, gstAnsiCollation.aucWeights, 256);
    std::memcpy(p->aucAnsiSecond, gstAnsiCollation.aucByWeight, 256);
    std::memcpy(p->aucAnsiUpper, gstAnsiCollation.aucUpper, 256);
    std::memcpy(p->aucAnsiLower, gstAnsiCollation.aucLower, 256);
}

std::uint32_t VukSetServerError(std::uint16_t usConnection, std::uint32_t ulStatus)
{
    const std::uint32_t ulCode = JexSetLastError(ulStatus, nullptr);
    // A status carries its class in the upper 16 bits and its code in the lower 16. For example,
    // 0x00001B91 is class 0 and code 7057, so the connection is kept because of the code.
    const std::uint32_t ulClass = ulStatus >> 16, ulLow = ulStatus & 0xFFFF;
    if (ulClass == ERR_CLASS_CLIENT_API || ulLow == 7057 || ulLow == 7076 || ulLow == 7118)
        if (CTHREAD *p = VukGetThreadObject()) p->usServerConnection = usConnection;
    return ulCode;
}

// ---- task ------------------------------------------------------------------------

CTASK::CTASK()
{
    SetLetter(VUK_LETTER_TASK);
    connections.Sort(VUK_KIND_NAME);
    VUK_COLLATION_TABLES st;
    // The server's own tables are loaded at construction, so each later SetCollationTables() call
    // on this task is a comparison with them.
    VukServerCollationTables(&st);
    SetCollationTables(st);
}

CTASK::~CTASK()
{
    std::free(pszSearchPath);
    // The list is freed by its count, so usSearchFolders must always match ppszSearchFolders.
    if (ppszSearchFolders) VukFreeList(true, usSearchFolders, &ppszSearchFolders);
}

// The first call copies the tables; later calls only compare. A difference in a single byte is
// refused with an error and leaves the loaded tables as they were.
std::uint32_t CTASK::SetCollationTables(const VUK_COLLATION_TABLES &t)
{
    if (ucCollationLoaded) {
        const bool bSame = !std::memcmp(aucOemWeights, t.aucOemWeights, 256) &&
                           !std::memcmp(aucOemSecond, t.aucOemSecond, 256) &&
                           !std::memcmp(aucOemUpper, t.aucOemUpper, 256) &&
                           !std::memcmp(aucOemLower, t.aucOemLower, 256) &&
                           !std::memcmp(aucAnsiWeights, t.aucAnsiWeights, 256) &&
                           !std::memcmp(aucAnsiSecond, t.aucAnsiSecond, 256) &&
                           !std::memcmp(aucAnsiUpper, t.aucAnsiUpper, 256) &&
                           !std::memcmp(aucAnsiLower, t.aucAnsiLower, 256);
        if (!bSame)
            return JexSetLastError(ERR_API_COLLATION_MISMATCH,
                                   "The servers to which you are connected have different collation sequences.");
        return 0;
    }
    std::memcpy(aucOemWeights, t.aucOemWeights, 256);
    std::memcpy(aucOemSecond, t.aucOemSecond, 256);
    std::memcpy(aucOemUpper, t.aucOemUpper, 256);
    std::memcpy(aucOemLower, t.aucOemLower, 256);
    std::memcpy(aucAnsiWeights, t.aucAnsiWeights, 256);
    std::memcpy(aucAnsiSecond, t.aucAnsiSecond, 256);
    std::memcpy(aucAnsiUpper, t.aucAnsiUpper, 256);
    std::memcpy(aucAnsiLower, t.aucAnsiLower, 256);
    // VukDeriveAnsiWeights() works in place on a copy of the OEM weights, so aucOemWeights itself
    // stays intact. Both this table and the checksum below follow from the loaded tables and need
    // no comparison of their own.
    std::memcpy(aucOemWeightsByAnsi, t.aucOemWeights, 256);
    VukDeriveAnsiWeights(aucOemWeightsByAnsi);
    ulAnsiWeightsCrc = CryptCrc32(aucAnsiWeights, 256);
    ucCollationLoaded = 1;
    return 0;
}

// Runs the 32-bit version and caps the reported length. A needed size of 70000 comes back as 65535
// instead of wrapping to 4464.
std::uint32_t CTASK::CopyOut(char *pucBuffer, std::uint16_t *pusLength, const char *pValue, std::uint32_t n)
{
    std::uint32_t ul = *pusLength;
    const std::uint32_t e = CopyOut(pucBuffer, &ul, pValue, n);
    *pusLength = std::uint16_t(std::min<std::uint32_t>(ul, 0xFFFF));
    return e;
}

// The length is the buffer's capacity on entry. On success it becomes the value's length without
// terminator, on failure the size needed. With termination on, "ABC" needs a capacity of 4 and
// reports 3; with a capacity of 3 it reports 4 and an error. With termination off, 3 is enough.
std::uint32_t CTASK::CopyOut(char *pucBuffer, std::uint32_t *pulLength, const char *pValue, std::uint32_t n)
{
    // A null value is treated as an empty one, which still needs one byte for the terminator when
    // termination is on.
    if (!pValue) n = 0;
    const std::uint32_t cap = *pulLength;
    if (usStringTermination) {
        if (cap >= n + 1) {
            if (n) std::memcpy(pucBuffer, pValue, n);
            pucBuffer[n] = 0;
            *pulLength = n;
            return 0;
        }
        // The part that fits is copied even on failure and fills the whole buffer, with no
        // terminator.
        if (cap) std::memcpy(pucBuffer, pValue, cap);
        *pulLength = n + 1;
        return JexSetLastError(ERR_API_BUFFER_TOO_SMALL, nullptr);
    }
    if (cap >= n) {
        if (n) std::memcpy(pucBuffer, pValue, n);
        *pulLength = n;
        return 0;
    }
    if (cap) std::memcpy(pucBuffer, pValue, cap);
    *pulLength = n;
    return JexSetLastError(ERR_API_BUFFER_TOO_SMALL, nullptr);
}

// Adds a value at the position and moves the position on, so that several calls build one result.
// After a failure the capacity variable holds the needed size, so it no longer describes the
// buffer that was passed.
std::uint32_t CTASK::AppendOut(char *pucBuffer, std::uint16_t *pusCapacity, std::uint16_t *pusPosition,
                               const char *pValue, std::uint32_t n)
{
    if (!pValue) return 0;
    // Computed in 32 bits and never past the buffer: a position at or past
    // the capacity copies nothing (no wrap), and the capacity reported back
    // is the size the caller needs, never used as room.
    const std::uint32_t cap = *pusCapacity, pos = *pusPosition;
    if (usStringTermination) {
        // The strict comparison leaves a byte for the terminator. With capacity 10 and position 6,
        // three bytes fit and the terminator goes to index 9. Four bytes do not: three are copied,
        // and the capacity reported is 11.
        if (pos + n < cap) {
            std::memcpy(pucBuffer + pos, pValue, n);
            pucBuffer[pos + n] = 0;
            *pusPosition = std::uint16_t(pos + n);
            return 0;
        }
        if (pos + 1 < cap) std::memcpy(pucBuffer + pos, pValue, cap - pos - 1);
        if (cap) pucBuffer[cap - 1] = 0;
        *pusPosition = std::uint16_t(cap);
        *pusCapacity = std::uint16_t(std::min<std::uint32_t>(pos + n + 1, 0xFFFF));
        return JexSetLastError(ERR_API_BUFFER_TOO_SMALL, nullptr);
    }
    // Without a terminator the value may end exactly at the capacity: at position 6 of 10, four
    // bytes fit.
    if (pos + n <= cap) {
        std::memcpy(pucBuffer + pos, pValue, n);
        *pusPosition = std::uint16_t(pos + n);
        return 0;
    }
    if (pos < cap) std::memcpy(pucBuffer + pos, pValue, cap - pos);
    *pusPosition = std::uint16_t(cap);
    *pusCapacity = std::uint16_t(std::min<std::uint32_t>(pos + n, 0xFFFF));
    return JexSetLastError(ERR_API_BUFFER_TOO_SMALL, nullptr);
}

std::uint32_t CTASK::SetDateFormat(const char *pszFormat)
{
    char acFormat[VUK_DATE_FORMAT_SIZE];
    // The check writes to a local buffer, so a rejected format leaves the current one in force.
    const std::uint32_t e = VukCheckDateFormat(pszFormat, acFormat);
    if (e) return e;
    std::memcpy(szDateFormat, acFormat, sizeof szDateFormat);
    return 0;
}

// Stores the path with a separator at its end; null or empty clears it. "C:\DATA" becomes
// "C:\DATA\", while "C:" stays as it is because a colon counts as a separator.
std::uint32_t CTASK::SetDefault(const char *pszPath)
{
    if (!pszPath || !*pszPath) {
        szDefaultPath[0] = 0;
        return 0;
    }
    const std::size_t n = std::strlen(pszPath);
    if (n > 260) return JexSetLastError(ERR_API_BAD_PATH, nullptr);
    const char cLast = pszPath[n - 1];
    const bool bSeparator = cLast == '\\' || cLast == '/' || cLast == ':';
    // The buffer holds 260 characters and the terminator, so a path that still needs its separator
    // may have 259 at most.
    if (!bSeparator && n + 1 > 260) return JexSetLastError(ERR_API_BAD_PATH, nullptr);
    std::memcpy(szDefaultPath, pszPath, n + 1);
    if (!bSeparator) {
        // The added separator follows the path's own style: one forward slash anywhere in it
        // selects a forward slash.
        szDefaultPath[n] = std::strchr(pszPath, '/') ? '/' : '\\';
        szDefaultPath[n + 1] = 0;
    }
    return 0;
}

// The new text and list are completed before the members change, and the old ones are freed last.
// A failure therefore leaves the old search path in force, and the current pszSearchPath may
// itself be passed in.
std::uint32_t CTASK::SetSearchPath(const char *pszPath)
{
    char *pszOldText = pszSearchPath;
    char **ppOldFolders = ppszSearchFolders;
    const std::uint16_t usOldCount = usSearchFolders;
    if (!pszPath || !*pszPath) {
        pszSearchPath = nullptr;
        ppszSearchFolders = nullptr;
        usSearchFolders = 0;
    } else {
        char *pszCopy = VukStrDup(pszPath);
        if (!pszCopy) return JexSetLastError(ERR_API_NO_MEMORY, nullptr);
        std::uint16_t usCount = 0;
        char **ppList = nullptr;
        if (std::uint32_t e = VukSplitList(pszCopy, ";", &usCount, &ppList)) {
            std::free(pszCopy);
            return e;
        }
        for (std::uint16_t i = 0; i < usCount; ++i) {
            std::uint32_t ulLength = 0;
            VukTrimString(ppList[i], 3, true, &ulLength);
        }
        pszSearchPath = pszCopy;
        ppszSearchFolders = ppList;
        usSearchFolders = usCount;
    }
    std::free(pszOldText);
    // usSearchFolders already belongs to the new list here, so the old list is freed with the
    // count saved at the start.
    if (ppOldFolders) VukFreeList(true, usOldCount, &ppOldFolders);
    return 0;
}

// Completes the extension, then looks for a folder. A path that names a directory is only
// normalized; a bare name is tried in the default path, then in the search folders in order, and
// otherwise stays bare.
std::uint32_t CTASK::ResolveTablePath(bool bCreate, std::uint16_t usRightsChecking, char *pszPath,
                                      std::uint16_t usTableType, bool (*pfnExists)(const char *))
{
    char acPart[VUK_DEFAULT_PATH_SIZE];
    if (std::uint32_t e = VukExtractPathPart(VUK_PART_EXTENSION, pszPath, acPart, sizeof acPart)) return e;
    std::size_t n = std::strlen(pszPath);
    // A trailing dot means that no extension is wanted. "ORDERS" becomes "ORDERS.jxb" for table
    // type 3 and "ORDERS.dbf" for other types, while "ORDERS." is left alone.
    if (!acPart[0] && !(n && pszPath[n - 1] == '.')) {
        const char *pszExt = usTableType == 3 ? ".jxb" : ".dbf";
        if (n + 4 > 259) return JexSetLastError(ERR_API_BAD_PATH, nullptr);
        std::memcpy(pszPath + n, pszExt, 5);
        // The candidates below copy the name by this length, so it has to include the added
        // extension.
        n += 4;
    }
    VukExtractPathPart(VUK_PART_DIRECTORY, pszPath, acPart, sizeof acPart);
    if (acPart[0]) {
        if (INTERNAL_ERROR e = PathNormalizeServerPath(usServerKinds, pszPath)) return e & 0xFFFF;
        return 0;
    }
    // A table to be created need not exist yet, so the first candidate that fits and normalizes is
    // taken; a rights checking value of 2 has the same effect.
    const bool bTakeAtOnce = bCreate || usRightsChecking == 2;
    // False means that the next candidate is to be tried. pszPath is overwritten only on success,
    // so each attempt starts from the same bare name.
    auto tryCandidate = [&](const char *pszFolder, bool bAtOnce) -> bool {
        char acCandidate[VUK_DEFAULT_PATH_SIZE];
        const std::size_t f = std::strlen(pszFolder);
        // Counts a separator whether or not one is added: folder and name may have 259 characters
        // together, which with separator and terminator fill the 261 bytes.
        if (f + n + 1 >= sizeof acCandidate) return false;
        std::memcpy(acCandidate, pszFolder, f);
        std::size_t at = f;
        if (f && pszFolder[f - 1] != ':' && pszFolder[f - 1] != '\\' && pszFolder[f - 1] != '/')
            acCandidate[at++] = std::strchr(pszFolder, '/') ? '/' : '\\';
        std::memcpy(acCandidate + at, pszPath, n + 1);
        if (PathNormalizeServerPath(usServerKinds, acCandidate) != 0) return false;
        // Without an existence callback, a candidate that is not taken at once is refused.
        if (!bAtOnce && !(pfnExists && pfnExists(acCandidate))) return false;
        std::memcpy(pszPath, acCandidate, std::strlen(acCandidate) + 1);
        return true;
    };
    bool bTaken = false;
    // With no search folders there is no alternative to weigh, so the default path is taken
    // without an existence check.
    if (szDefaultPath[0]) bTaken = tryCandidate(szDefaultPath, usSearchFolders == 0 || bTakeAtOnce);
    for (std::uint16_t i = 0; !bTaken && i < usSearchFolders; ++i)
        bTaken = tryCandidate(ppszSearchFolders[i], bTakeAtOnce);
    // The bare name is normalized in a copy; if that fails, the name stays unchanged and the call
    // still answers 0.
    if (!bTaken) {
        char acBare[VUK_DEFAULT_PATH_SIZE];
        std::memcpy(acBare, pszPath, n + 1);
        if (PathNormalizeServerPath(usServerKinds, acBare) == 0) std::memcpy(pszPath, acBare, std::strlen(acBare) + 1);
    }
    // Rejected candidates may have recorded errors on the way, and none should remain beside a
    // result of 0.
    JexClearLastError();
    return 0;
}

std::uint32_t CTASK::FindConnection(const char *)
{
    return JexSetLastError(ERR_API_NO_CONNECTION, nullptr);
}

std::uint32_t CTASK::IsServerLoaded(const char *)
{
    return JexSetInternalError(ERR_API_NO_SERVER_FOR_DRIVE, __FILE__, __LINE__);
}

// An empty path has nothing to recover and succeeds. Any other path is normalized in a local copy,
// since the caller's text is const, and then gets the answer of IsServerLoaded().
std::uint32_t CTASK::FailedTransactionRecovery(const char *pszPath)
{
    if (!pszPath || !*pszPath) return 0;
    if (std::strlen(pszPath) > 259) return JexSetLastError(ERR_API_BAD_PATH, nullptr);
    char acPath[VUK_DEFAULT_PATH_SIZE];
    std::memcpy(acPath, pszPath, std::strlen(pszPath) + 1);
    if (INTERNAL_ERROR e = PathNormalizeServerPath(usServerKinds, acPath)) return e & 0xFFFF;
    return IsServerLoaded(acPath);
}
