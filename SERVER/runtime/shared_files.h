// The registry of shared linked-order lists: one entry per file opened by
// several work areas with linked orders, found by resolved name and key,
// counted by reference. gcsFileRegistry guards the table and its lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"

inline constexpr std::size_t SHARED_FILE_NAME_SIZE = 263;
inline constexpr std::uint32_t SHARED_FILE_GROWTH = 25;

// The list attached to a registered file: the items of its linked orders.
struct SHARED_FILE_LIST {
    void *pvItems;                    // item array (272-byte items of the set commands)
    std::uint32_t ulReserved;
    std::uint32_t ulItemCount;
};

// Releases one list item's linked-order buffers (set by the index/table code
// that owns them; null: nothing to release).
using REQ_RELEASE_ITEM_FN = void (*)(void *pvItem);
extern REQ_RELEASE_ITEM_FN gpfnReleaseSharedItem;
inline constexpr std::size_t SHARED_FILE_ITEM_SIZE = 272;

struct SHARED_FILE_ENTRY {
    std::uint8_t ucUsed;
    char szFileName[SHARED_FILE_NAME_SIZE]; // resolved name, compared without case
    std::uint32_t ulKey;              // second part of the identity
    std::uint32_t ulRefCount;
    SHARED_FILE_LIST *pstList;
    std::uint8_t aucReserved[8];
};

extern SHARED_FILE_ENTRY *gpstSharedFileTable; // entry 0: staging entry
extern std::uint32_t gulSharedFileCount;
extern bool gbSharedFileStaging;               // the staging entry holds a list

INTERNAL_ERROR ReqInitSharedFileRegistry();
void ReqEndSharedFileRegistry();               // frees the registry (stop, tests)
INTERNAL_ERROR ReqRegisterSharedFile(SHARED_FILE_ENTRY *pstImage);
INTERNAL_ERROR ReqUnregisterSharedFile(const SHARED_FILE_ENTRY *pstImage);
INTERNAL_ERROR ReqReleaseSharedFileList(SHARED_FILE_LIST *pstList);
