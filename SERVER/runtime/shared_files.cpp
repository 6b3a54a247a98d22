// The registry of shared linked-order lists.
#include "runtime/shared_files.h"

#include <strings.h>

#include <cstring>

#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/error_log.h"
#include "runtime/service.h"

// Reference-counted lists are kept here in one growable array searched linearly by file name and
// key. ReqInitSharedFileRegistry has to run first, since registering or unregistering without a
// table returns 9117. A caller passes an image of an entry to ReqRegisterSharedFile, which either
// raises the count of a matching entry and frees the new list, or stores the image and takes its
// list over. ReqUnregisterSharedFile lowers the count and, at zero, releases the items, frees the
// list and empties the slot.
SHARED_FILE_ENTRY *gpstSharedFileTable = nullptr;
std::uint32_t gulSharedFileCount = 0;
bool gbSharedFileStaging = false;
REQ_RELEASE_ITEM_FN gpfnReleaseSharedItem = nullptr;

namespace {

plat::CriticalSection gcsFileRegistry;

// Only the first argument's used flag is tested, so pass the table entry there; an emptied slot
// then never matches.
bool SameFile(const SHARED_FILE_ENTRY &a, const SHARED_FILE_ENTRY &b)
{
    return a.ucUsed && a.ulKey == b.ulKey &&
           ::strncasecmp(a.szFileName, b.szFileName, SHARED_FILE_NAME_SIZE) == 0;
}

void FreeList(SHARED_FILE_LIST *pstList)
{
    if (!pstList)
        return;
    MemFree(pstList->pvItems);
    MemFree(pstList);
}

} // namespace

INTERNAL_ERROR ReqInitSharedFileRegistry()
{
    plat::CsGuard g(gcsFileRegistry);
    // This call enters gcsFileRegistry a second time on the same thread, so the section has to be
    // re-entrant. It also drops an earlier table, with all its references, instead of leaking it.
    ReqEndSharedFileRegistry();
    gbSharedFileStaging = false;
    const std::size_t n = sizeof(SHARED_FILE_ENTRY) * SHARED_FILE_GROWTH;
    gpstSharedFileTable = static_cast<SHARED_FILE_ENTRY *>(MemAlloc(n, __FILE__, __LINE__));
    if (!gpstSharedFileTable) {
        LOG_ERROR(ErrServer(7001), 0, "shared file registry");
        return ErrServer(7001);
    }
    std::memset(static_cast<void *>(gpstSharedFileTable), 0, n);
    gulSharedFileCount = SHARED_FILE_GROWTH;
    gpstSharedFileTable[0].ucUsed = 1;   // the staging entry
    return 0;
}

void ReqEndSharedFileRegistry()
{
    plat::CsGuard g(gcsFileRegistry);
    if (gpstSharedFileTable) {
        // Starts at 0, unlike the searches, so that a list still attached to the staging entry is
        // freed too.
        for (std::uint32_t i = 0; i < gulSharedFileCount; ++i)
            FreeList(gpstSharedFileTable[i].pstList);
        MemFree(gpstSharedFileTable);
    }
    gpstSharedFileTable = nullptr;
    gulSharedFileCount = 0;
    gbSharedFileStaging = false;
}

INTERNAL_ERROR ReqRegisterSharedFile(SHARED_FILE_ENTRY *pstImage)
{
    plat::CsGuard g(gcsFileRegistry);
    if (!gpstSharedFileTable || !pstImage)
        return ErrInternal(9117);
    pstImage->szFileName[SHARED_FILE_NAME_SIZE - 1] = '\0';
    SHARED_FILE_ENTRY stProbe = *pstImage;
    stProbe.ucUsed = 1;
    // 0 can mean "no free slot" because entry 0 is the staging entry and is never handed out.
    std::uint32_t ulFree = 0;
    for (std::uint32_t i = 1; i < gulSharedFileCount; ++i) {
        SHARED_FILE_ENTRY &e = gpstSharedFileTable[i];
        if (SameFile(e, stProbe)) {
            ++e.ulRefCount;
            // The registered entry keeps its own list; the caller's copy (built
            // in the staging entry) goes.
            SHARED_FILE_LIST *pstDrop = pstImage->pstList;
            SHARED_FILE_LIST *pstStage = gpstSharedFileTable[0].pstList;
            // The image, the staging entry and the registered entry may share a list pointer;
            // these comparisons keep a list from being freed twice and the registered one from
            // being freed at all.
            if (pstDrop && pstDrop != e.pstList)
                FreeList(pstDrop);
            if (pstStage && pstStage != pstDrop && pstStage != e.pstList)
                FreeList(pstStage);
            pstImage->pstList = nullptr;
            gpstSharedFileTable[0].pstList = nullptr;
            return 0;
        }
        // The search goes on after a free slot is found, because the same file may be registered
        // further along.
        if (!e.ucUsed && ulFree == 0)
            ulFree = i;
    }
    if (ulFree == 0) {
        // The first table holds 24 files beside the staging entry; the 25th distinct file grows it
        // from 25 to 50 entries and takes slot 25.
        const std::uint32_t ulNewCount = gulSharedFileCount + SHARED_FILE_GROWTH;
        auto *pstNew = static_cast<SHARED_FILE_ENTRY *>(
            MemRealloc(gpstSharedFileTable, sizeof(SHARED_FILE_ENTRY) * ulNewCount, __FILE__, __LINE__));
        // On failure the old table and its count stay as they were, and the caller still owns its
        // list.
        if (!pstNew) {
            LOG_ERROR(ErrServer(7001), 0, pstImage->szFileName);
            return ErrServer(7001);
        }
        std::memset(static_cast<void *>(pstNew + gulSharedFileCount), 0,
                    sizeof(SHARED_FILE_ENTRY) * SHARED_FILE_GROWTH);
        ulFree = gulSharedFileCount;
        gpstSharedFileTable = pstNew;
        gulSharedFileCount = ulNewCount;
    }
    SHARED_FILE_ENTRY &e = gpstSharedFileTable[ulFree];
    e = *pstImage;
    e.ucUsed = 1;
    e.ulRefCount = 1;
    // The list now belongs to the registry.
    if (gpstSharedFileTable[0].pstList == pstImage->pstList)
        gpstSharedFileTable[0].pstList = nullptr;
    pstImage->pstList = nullptr;
    return 0;
}

INTERNAL_ERROR ReqUnregisterSharedFile(const SHARED_FILE_ENTRY *pstImage)
{
    plat::CsGuard g(gcsFileRegistry);
    if (!gpstSharedFileTable || !pstImage)
        return ErrInternal(9117);
    SHARED_FILE_ENTRY stProbe = *pstImage;
    stProbe.ucUsed = 1;
    stProbe.szFileName[SHARED_FILE_NAME_SIZE - 1] = '\0';
    for (std::uint32_t i = 1; i < gulSharedFileCount; ++i) {
        SHARED_FILE_ENTRY &e = gpstSharedFileTable[i];
        if (!SameFile(e, stProbe))
            continue;
        // With a count of 2 the first call stops here and leaves 1; the second reaches 0 and goes
        // on to tear the entry down.
        if (--e.ulRefCount > 0)
            return 0;
        INTERNAL_ERROR eRelease = 0;
        if (e.pstList) {
            eRelease = ReqReleaseSharedFileList(e.pstList);
            // A failed release is logged and returned, but the list is freed and the slot emptied
            // all the same.
            if (eRelease)
                LOG_ERROR(eRelease, 0, e.szFileName);
            FreeList(e.pstList);
        }
        std::memset(static_cast<void *>(&e), 0, sizeof e);
        return eRelease;
    }
    LOG_ERROR(ErrInternal(9117), 0, stProbe.szFileName);
    return ErrInternal(9117);
}

INTERNAL_ERROR ReqReleaseSharedFileList(SHARED_FILE_LIST *pstList)
{
    if (!pstList || !pstList->pvItems || !gpfnReleaseSharedItem)
        return 0;
    // On the way from ReqUnregisterSharedFile, gcsFileRegistry is already held. Code needing both
    // sections must take them in that order, or two threads can deadlock.
    plat::CsGuard g(gcsOpenFiles);
    auto *puc = static_cast<std::uint8_t *>(pstList->pvItems);
    for (std::uint32_t i = 0; i < pstList->ulItemCount; ++i)
        gpfnReleaseSharedItem(puc + static_cast<std::size_t>(i) * SHARED_FILE_ITEM_SIZE);
    return 0;
}
