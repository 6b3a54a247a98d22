// The positioning engine: steps through a work area's table in natural or
// index order, the visible-record search (optimized-filter bitmaps, the
// transaction visibility of the record read, the deleted test, residual and
// filter expressions, in that order), and the skip, top, bottom, seek and
// scope-end operations built on them, with read-ahead sizing and the
// column projection of SQL cursors.
//
// Positions are record numbers from 1; 0 means no record (an end passed).
// Every operation returns 0 or an INTERNAL_ERROR that was logged where it
// was found; 7035 "Record not visible." and 1012/9022 "Index key not found."
// from an index skip are normal outcomes and are not logged. Out arguments
// are written on every return.
//
// The record-count refresh of shared tables (MoveRefreshRecordCount) lives
// with the record primitives (table/record.h) because they need it too.
#pragma once
#include <cstdint>
#include <cstring>

#include "client/error_codes.h"
#include "index/index_kinds.h"
#include "runtime/errors.h"
#include "table/record.h"
#include "table/table_tables.h"

// Natural order in slot arguments.
inline constexpr std::int16_t MOVE_NATURAL_ORDER = -1;
// Largest key the engine copies from a request.
inline constexpr std::uint32_t MOVE_KEY_BUFFER_SIZE = 4082;
// A key as the orders read it: the caller's bytes (at most the buffer),
// zeros after them (an order reads its own key length). On the stack: seeks
// and skips come once per record and allocate nothing.
class MOVE_KEY {
public:
    const std::uint8_t *Take(const std::uint8_t *pucFrom, std::uint32_t ulLength)
    {
        const std::uint32_t n = ulLength < MOVE_KEY_BUFFER_SIZE ? ulLength : MOVE_KEY_BUFFER_SIZE;
        if (n) std::memcpy(auc_, pucFrom, n);
        std::memset(auc_ + n, 0, MOVE_KEY_BUFFER_SIZE - n);
        return auc_;
    }
    // The same with zeros only up to ulZeroTo (the order's key length, as
    // far as any search reads): a seek need not clear the whole buffer.
    const std::uint8_t *Take(const std::uint8_t *pucFrom, std::uint32_t ulLength, std::uint32_t ulZeroTo)
    {
        const std::uint32_t n = ulLength < MOVE_KEY_BUFFER_SIZE ? ulLength : MOVE_KEY_BUFFER_SIZE;
        const std::uint32_t z = ulZeroTo < MOVE_KEY_BUFFER_SIZE ? ulZeroTo : MOVE_KEY_BUFFER_SIZE;
        if (n) std::memcpy(auc_, pucFrom, n);
        if (z > n) std::memset(auc_ + n, 0, z - n);
        return auc_;
    }

private:
    std::uint8_t auc_[MOVE_KEY_BUFFER_SIZE];
};
// Read-ahead blocks hold at most this many bytes.
inline constexpr std::uint32_t MOVE_READ_AHEAD_BYTES = 32768;

// "Index key not found." from an index skip (class 1012).
inline constexpr INTERNAL_ERROR MOVE_KEY_NOT_FOUND = ERR_INDEX_KEY_NOT_FOUND;
inline constexpr INTERNAL_ERROR MOVE_NOT_VISIBLE = ERR_RECORD_NOT_VISIBLE;

// ---- services of the filter engine -----------------------------------------------
// Optimized-filter slots and compiled filters belong to the expression
// engine. Until it sets these, no slot is active and a work area has no
// filter, so only the deleted test and transaction visibility hide records.
struct MOVE_FILTER_SERVICES {
    bool (*pfnSlotActive)(const WYX_SLOT *pstSlot);                 // exists and active word not 0
    bool (*pfnTestBit)(const WYX_SLOT *pstSlot, std::uint32_t ulRecord);
    std::uint32_t (*pfnLowest)(const WYX_SLOT *pstSlot);            // lowest set record
    std::uint32_t (*pfnHighest)(const WYX_SLOT *pstSlot);           // highest set record
    std::uint32_t (*pfnSetBits)(const WYX_SLOT *pstSlot);
    bool (*pfnHasResidual)(const WYX_SLOT *pstSlot);
    // Evaluates the slot's residual on the record; *pbTrue the result.
    INTERNAL_ERROR (*pfnEvalResidual)(WYX_SLOT *pstSlot, std::uint32_t ulConnection, std::uint8_t *pucRecord,
                                      std::uint32_t ulWorkArea, std::uint32_t ulRecord, bool *pbTrue);
    void (*pfnClearBit)(WYX_SLOT *pstSlot, std::uint32_t ulRecord);
    // Evaluates the work area's filter expression on the record.
    INTERNAL_ERROR (*pfnEvalFilter)(EXP_CODE *pstFilter, std::uint32_t ulConnection, std::uint8_t *pucRecord,
                                    std::uint32_t ulWorkArea, std::uint32_t ulRecord, bool *pbTrue);
};
extern MOVE_FILTER_SERVICES gstMoveFilterServices;

// ---- engine operations ------------------------------------------------------------

// Whether the work area can hide records: a filter, the connection's
// deleted setting, a JXB table, or an active optimized-filter slot.
bool MoveCanHideRecords(std::uint32_t ulConnection, std::uint32_t ulWorkArea);

// The index entry held in order slot sSlot (0..14) of the work area; 9014
// for a slot outside 0..14, 9000/9007 when the slot is empty (logged).
INTERNAL_ERROR MoveIndexFromSlot(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                                 std::uint32_t *pulIndexEntry);

// One step: the record lCount records (keys) from ulRecord, 0 past an end.
// ucIdxMode: 1 from a skip, 2 from the visible search.
INTERNAL_ERROR MoveStepOrder(std::int16_t sSlot, std::int16_t sTag, std::uint32_t ulRecord, std::int32_t lCount,
                             std::uint8_t ucPad, const std::uint8_t *pucKey, std::uint32_t *pulOut,
                             std::uint32_t ulTable, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea,
                             std::uint8_t ucIdxMode, bool bRefreshHeader, bool bIndexLocked);

// The |lCount|-th visible record counted from ulRecord inclusive in the
// direction of lCount's sign, its image (as stored) in pucBuffer; *pulOut 0
// when there is none. lCount 0: 9064.
INTERNAL_ERROR MoveFindVisibleRecord(std::uint32_t ulConnection, std::int16_t sSlot, std::int16_t sTag,
                                     std::uint32_t ulRecord, std::int32_t lCount, std::uint8_t ucPad,
                                     std::uint8_t *pucBuffer, std::uint32_t *pulOut, READ_AHEAD_BLOCK *pstBlock,
                                     std::uint32_t ulTable, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea,
                                     std::uint16_t usHandle, bool bIndexLocked, struct MOVE_SKIP_RUN *pstRun = nullptr);

// What the skips of one request in one index order share: the work area,
// table and order resolved by the first, kept for the others (the caller
// holds the order's read lock across them, so nothing they resolved moves).
// Records of a table other programs may write (no kept copies) whose order
// reaches them nearly in record order are read in runs into the block.
struct MOVE_SKIP_RUN {
    MOVE_SKIP_RUN() = default;
    MOVE_SKIP_RUN(const MOVE_SKIP_RUN &) = delete;
    MOVE_SKIP_RUN &operator=(const MOVE_SKIP_RUN &) = delete;
    ~MOVE_SKIP_RUN();
    bool bReady = false;
    std::uint32_t ulWorkArea = 0;
    std::uint32_t ulTable = 0;
    std::uint32_t ulIndexEntry = 0;
    INDEX_ORDER stOrder;
    const INDEX_KIND_OPS *pstOps = nullptr;
    bool bCanHide = false;
    bool bBackward = false;            // the order is read against its stored order (made once)
    std::uint32_t ulLeft = 0;          // records the request still wants (the caller's count)
    std::uint32_t ulLastRead = 0;      // record read last
    std::uint32_t ulBlockRecords = 0;  // the block's room
    READ_AHEAD_BLOCK stBlock{};
};

// Readies a run for the skips of one request in order sSlot/sTag of the
// work area (ulWorkArea, ulTable and ulIndexEntry as the request resolved
// them): the order and its kind made once, before the caller takes the
// order's read lock on pstRun->stOrder. The errors of making the order.
INTERNAL_ERROR MoveReadySkipRun(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulTable,
                                std::uint32_t ulIndexEntry, std::int16_t sSlot, std::int16_t sTag, MOVE_SKIP_RUN *pstRun);

// Skips lCount visible records from ulCurrent. EOF/BOF as the end passed;
// the record reached (0 at an end) in *pulRecord and the work area. pstRun:
// the set-up of a request's earlier skips in the same order, or null.
INTERNAL_ERROR MoveSkip(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                        std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey, std::uint8_t ucPad,
                        std::uint16_t *pusEof, std::uint16_t *pusBof, std::uint8_t *pucBuffer,
                        std::uint32_t *pulRecordLength, std::uint32_t *pulRecord, READ_AHEAD_BLOCK *pstBlock,
                        bool bLock, MOVE_SKIP_RUN *pstRun = nullptr);

// MoveSkip in a readied run whose order's read lock the caller holds,
// stepping on past records another transaction hides (the record reached,
// 0 at an end, in *pulRecord and the work area; its image in pucBuffer).
INTERNAL_ERROR MoveSkipInRun(std::uint32_t ulConnection, std::uint16_t usHandle, MOVE_SKIP_RUN &run,
                             std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey,
                             std::uint8_t ucPad, std::uint16_t *pusEof, std::uint16_t *pusBof, std::uint8_t *pucBuffer,
                             std::uint32_t *pulRecord);

// What as many calls of MoveSkipInRun as it takes give, up to ulWanted
// records (the first lCount from ulCurrent, from pucKey when sent, the
// others one on): each record as its number (4 bytes, little-endian) and
// image in consecutive slots of ulStride bytes, *pulGot of them; EOF/BOF as
// the step that passed an end set them; the work area's position and the
// error as those calls leave them. Where nothing hides records the index
// steps of a batch come first and the reads of their records after, so that
// the look-ups of their copies overlap instead of following each other.
INTERNAL_ERROR MoveSkipRunRecords(std::uint32_t ulConnection, std::uint16_t usHandle, MOVE_SKIP_RUN &run,
                                  std::uint32_t ulCurrent, std::int32_t lCount, const std::uint8_t *pucKey,
                                  std::uint8_t ucPad, std::uint32_t ulWanted, std::uint8_t *pucSlots,
                                  std::size_t ulStride, std::uint32_t *pulGot, std::uint16_t *pusEof,
                                  std::uint16_t *pusBof);

// Whether an optimized-filter slot of the work area is active.
bool MoveFilterBitmapsActive(std::uint32_t ulWorkArea);

// Natural order under active filter bitmaps: up to ulWanted visible records
// from ulCurrent, the ones as many skips by one (the first by lCount) would
// give, each as its number (4 bytes, little-endian) and image in
// consecutive slots of ulStride bytes; the work area and table are resolved
// once, and where the bitmaps alone decide their candidates are taken a
// batch at a time. *pbEnd when an end was passed (the position is then 0,
// otherwise the last record given); each record given counts down the
// block's records to come.
INTERNAL_ERROR MoveSkipFilteredRun(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulCurrent,
                                   std::int32_t lCount, std::uint8_t ucPad, std::uint32_t ulWanted,
                                   std::uint8_t *pucSlots, std::size_t ulStride, READ_AHEAD_BLOCK *pstBlock,
                                   std::uint32_t *pulGot, bool *pbEnd);

// First and last visible record of the order.
INTERNAL_ERROR MoveGoTop(std::uint32_t ulConnection, std::uint32_t ulIndexEntry, std::uint16_t usHandle,
                         std::int16_t sSlot, std::int16_t sTag, std::uint8_t *pucBuffer,
                         std::uint32_t *pulRecordLength, std::uint32_t *pulRecord, std::uint32_t *pulLeafPage,
                         bool bRead, std::uint8_t ucPad, bool bLock);
INTERNAL_ERROR MoveGoBottom(std::uint32_t ulConnection, std::uint32_t ulIndexEntry, std::uint16_t usHandle,
                            std::int16_t sSlot, std::int16_t sTag, std::uint8_t *pucBuffer,
                            std::uint32_t *pulRecordLength, std::uint32_t *pulRecord, std::uint32_t *pulLeafPage,
                            bool bRead, std::uint8_t ucPad, bool bLock);

// Seek in an index order (natural order cannot be sought).
INTERNAL_ERROR MoveSeek(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                        bool bSoft, std::uint16_t usKeyLength, const std::uint8_t *pucKey, std::uint16_t *pusEof,
                        std::uint16_t *pusFound, std::uint8_t *pucBuffer, std::uint32_t *pulRecordLength,
                        std::uint32_t *pulRecord, std::uint32_t *pulLeafPage, bool bRead, std::uint8_t ucPad,
                        bool bNoDescending, bool bLock);

// Last key of a scope (prefix) in an index order; a null key is 9071.
INTERNAL_ERROR MoveGoScopeEnd(std::uint32_t ulConnection, std::uint32_t ulIndexEntry, std::uint32_t ulWorkArea,
                              std::int16_t sSlot, std::int16_t sTag, std::uint16_t usHandle,
                              const std::uint8_t *pucPrefix, std::uint8_t ucPad, bool bLock,
                              std::uint16_t usPrefixLength, bool bRead, std::uint32_t *pulRecord,
                              std::uint32_t *pulRecordLength, std::uint32_t *pulLeafPage);

// Sizes a read-ahead block for a scan in record order (capacity 0 = none).
// ulExpected 0: derived from the optimized-filter bitmaps.
void MoveInitReadAhead(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulExpected,
                       const WYX_SLOT *pstSlot1, const WYX_SLOT *pstSlot2, std::uint32_t ulWanted,
                       std::int32_t lDirectionSource, READ_AHEAD_BLOCK *pstBlock);
// Frees the block's buffer (safe on an unused block).
void MoveFreeReadAhead(READ_AHEAD_BLOCK *pstBlock);

// Narrows reply records to the columns of a SQL cursor on the base table.
// Without a statement (or without the SQL engine) nothing changes.
INTERNAL_ERROR MoveSyncCursor(std::uint32_t ulWorkArea, std::uint32_t ulRecordCount, std::uint32_t *pulRecordLength,
                              std::uint8_t *pucBuffer);
