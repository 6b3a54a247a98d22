// Filter slots: every work area can carry a table filter (set by a client)
// and a cursor filter (a live SQL cursor's), each a WYX_SLOT holding the
// bitmap, the residual and whole filter code, the level and the flags. The
// slots of a table are kept current after every record write
// (WyxUpdateAfterWrite); with USE_DYNAMIC_CURSORS on, every filtered work
// area of the table is re-evaluated under the table's filter lock, with it
// off only the writer's own filters.
//
// Locks: the open table's pcsFilterList (rank 26) guards the table's list
// of filtered work areas and the slot pointers of its work areas; it is
// taken only when dynamic cursors are on. Bitmaps are read by navigation
// without a lock: a bit cleared by a failed residual only narrows the filter.
#pragma once
#include <cstdint>

#include "expr/wyx_bitmap.h"
#include "runtime/errors.h"

struct EXP_CODE;
struct SET_REQUEST;
struct WORK_AREA;

inline constexpr std::uint32_t WYX_OPT_OWN_WRITES = 4;
inline constexpr std::uint32_t WYX_OPT_NO_UPDATE = 8;

inline constexpr std::uint8_t WYX_KIND_TABLE = 1;
inline constexpr std::uint8_t WYX_KIND_CURSOR = 7;

struct WYX_SLOT {
    WYX_BITMAP *pstBitmap = nullptr;        // owned
    EXP_CODE *pstResidualCode = nullptr;    // owned by the bitmap
    EXP_CODE *pstFilterCode = nullptr;      // owned: the whole filter, for re-evaluation
    std::int16_t sLevel = WYX_LEVEL_NONE;
    std::int16_t sActive = 0;
    std::uint8_t ucResidualPending = 0;
    std::uint8_t ucTrailingBlank = 0;
    std::uint8_t ucNotMaintained = 0;
    std::uint8_t ucReserved = 0;
    std::uint32_t ulOptions = 0;
};

// Slots live in the guarded allocator, like their bitmaps.
WYX_SLOT *WyxNewSlot();
void WyxFreeSlot(WYX_SLOT *pstSlot);

// Installs the slot as the work area's table (kind 1) or cursor filter.
void WyxInstallSlot(std::uint8_t ucKind, std::uint32_t ulTable, std::uint32_t ulWorkArea, WYX_SLOT *pstSlot);
void WyxClearTableFilter(std::uint32_t ulWorkArea);
void WyxClearCursorFilter(std::uint32_t ulWorkArea);
// Both slots of a closing work area.
void WyxReleaseWorkArea(std::uint32_t ulWorkArea);

// At the stop, for work areas still open: the slots are freed without
// locks, and every table's list of filtered work areas is forgotten.
void WyxFreeWorkAreaSlots(WORK_AREA &stWorkArea);
void WyxForgetFilterLists();

// Detaches / re-attaches a slot pointer under the table's filter lock so
// that long work on a bitmap runs outside it.
WYX_SLOT *WyxDetachSlot(std::uint8_t ucKind, std::uint32_t ulWorkArea);
void WyxAttachSlot(std::uint8_t ucKind, std::uint32_t ulWorkArea, WYX_SLOT *pstSlot);

// The record's bit, then (residual pending) the residual on the image; a
// failing residual clears the bit.
INTERNAL_ERROR WyxIsRecordInFilter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, WYX_SLOT *pstSlot,
                                   std::uint32_t ulRecord, std::uint8_t *pucImage, bool *pbIn);
// The whole filter on the image; with bApply the bit follows the result.
INTERNAL_ERROR WyxReevaluateRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, WYX_SLOT *pstSlot,
                                   std::uint32_t ulRecord, const std::uint8_t *pucImage, bool bApply, bool *pbResult);

// Dynamic maintenance after a record write by connection ulConnection
// through work area ulWorkArea (0 when the transaction layer reports a
// change, with the handle that made it). Failures are logged; the write
// never fails because of a filter.
void WyxUpdateAfterWrite(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                         std::uint32_t ulRecord, const std::uint8_t *pucImage, std::uint16_t usHandle);

// The same for a record just appended (its blank image is read back), when
// any filter of the table could take it.
void WyxUpdateAfterAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                          std::uint32_t ulRecord);

// Request 65 sub-commands 8 (merge into the cursor filter) and 9/10 (AND/OR
// a new filter into a target).
// A record a transaction changed, after its commit or rollback: the filters
// of other connections that did not hear of it during the transaction, and
// the writer's own that followed images now undone, re-evaluate its image.
void WyxUpdateAfterCommit(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulRecord,
                          std::uint16_t usHandle);
INTERNAL_ERROR WyxMergeIntoCursorFilter(std::uint32_t ulWorkArea, std::uint32_t *pulCount);
INTERNAL_ERROR WyxAddToFilter(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint16_t usSub,
                              std::uint8_t ucTarget, WYX_SLOT *pstNew, std::uint32_t *pulCount);

// The optimized-filter services of the positioning engine's visible-record
// test, and the hook the record-write handlers call after every write.
struct MOVE_FILTER_SERVICES;
// Natural-order steps under active filter bitmaps: the nearest record from
// ulRecord (included) in the direction whose bit every active slot of the
// work area has set, 0 when none is left up to ulLimit (or down to 1).
std::uint32_t WyxNextFilterCandidate(const WORK_AREA &stWorkArea, std::uint32_t ulRecord, std::int32_t lDirection,
                                     std::uint32_t ulLimit);
// The candidates as WyxNextFilterCandidate gives them one after another
// from ulRecord (included), at most ulMax into pulOut; their count.
std::uint32_t WyxNextFilterCandidates(const WORK_AREA &stWorkArea, std::uint32_t ulRecord, std::int32_t lDirection,
                                      std::uint32_t ulLimit, std::uint32_t *pulOut, std::uint32_t ulMax);
MOVE_FILTER_SERVICES WyxNavigationServices();
INTERNAL_ERROR WyxUpdateAfterWriteHook(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                                       std::uint32_t ulRecord, const std::uint8_t *pucImage);

// Set commands 13 (activate / deactivate the table filter), 14 (clear it)
// and 17 (clear the cursor filter).
INTERNAL_ERROR WyxSetActiveCommand(SET_REQUEST &stRequest);
INTERNAL_ERROR WyxClearTableCommand(SET_REQUEST &stRequest);
INTERNAL_ERROR WyxClearCursorCommand(SET_REQUEST &stRequest);
