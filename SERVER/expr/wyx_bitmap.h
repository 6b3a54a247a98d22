// The optimized-filter bitmap: one bit per record number of a table, set
// when the record belongs to the filter. Bits live in segments of 8192
// bytes (65536 records) that are allocated, zero-filled, only when a bit in
// them is first set; an absent segment reads as all clear, and AND and NOT
// release segments that become all clear, so a sparse filter over a large
// table costs little. Record r (1-based) is bit (r-1)&7 (least significant
// first) of byte ((r-1)>>3)&0x1FFF of segment (r-1)>>16.
//
// The set count is kept exactly by single-bit changes and marked unknown
// (WYX_COUNT_UNKNOWN) by whole-segment work; WyxCountBits recounts it with
// exact lowest and highest set records. Lowest and highest are otherwise
// bounds: setting widens them, clearing leaves them.
//
// Bitmaps are memory only. A bitmap has no lock of its own: a filter slot
// (wyx_slots.h) or a plan node owns it and says who may touch it.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "runtime/errors.h"

struct EXP_CODE;

inline constexpr std::uint32_t WYX_SEGMENT_SIZE = 8192;
inline constexpr std::uint32_t WYX_COUNT_UNKNOWN = 0xFFFFFFFFu;

// Optimization levels as the server codes them.
inline constexpr std::int16_t WYX_LEVEL_FULL = 3;
inline constexpr std::int16_t WYX_LEVEL_PARTIAL = 1;
inline constexpr std::int16_t WYX_LEVEL_NONE = 5;

// Results of the combining operations (the plan-node states 2 and 3).
inline constexpr std::int16_t WYX_NODE_EMPTY = 2;
inline constexpr std::int16_t WYX_NODE_SOME = 3;

// Filter failures: class 6200.
constexpr INTERNAL_ERROR WyxError(std::uint32_t ulCode) { return ErrMake(ERR_CLASS_FILTER, ulCode); }
inline constexpr INTERNAL_ERROR WYX_ERR_BEYOND_LIMITS = WyxError(6221);
inline constexpr INTERNAL_ERROR WYX_ERR_INVALID = ERR_WYX_INVALID;
inline constexpr INTERNAL_ERROR WYX_ERR_NO_MEMORY = ERR_NO_MEMORY;

struct WYX_BITMAP {
    std::uint16_t usLastSegmentSize = 1;   // bytes of the last segment, 1..8192
    std::int16_t sLastSegment = 0;         // the table has sLastSegment + 1 entries
    std::uint8_t **ppucSegments = nullptr; // null entry: every bit of the segment clear
    std::int16_t sCursorSegment = 0;       // the bit last set or cleared
    std::int16_t sCursorByte = 0;
    std::int16_t sCursorBit = -1;
    std::uint32_t ulCapacity = 0;          // records 1..capacity
    std::uint32_t ulSetCount = 0;          // WYX_COUNT_UNKNOWN: recount before use
    std::uint32_t ulLowest = 0;            // 0 when none is known
    std::uint32_t ulHighest = 0;
    std::int16_t sLevel = WYX_LEVEL_NONE;  // level of the filter that owns the bitmap
    char *pszResidual = nullptr;           // owned: the text the bitmap does not decide
    std::uint32_t ulResidualLength = 0;
    EXP_CODE *pstResidualCode = nullptr;   // owned: the compiled residual
    std::uint8_t ucResidualPending = 0;    // the residual is not yet applied to every set bit
};

inline constexpr std::uint8_t WYX_BIT_SET = 1;
inline constexpr std::uint8_t WYX_BIT_CLEAR = 2;

// Allocates from the guarded allocator; 7001 (logged) when memory runs out.
INTERNAL_ERROR WyxAlloc(std::uint32_t ulSize, void **ppv);
// Frees a guarded-allocator block; null is ignored.
void WyxSafeFree(void *pv);

// A new empty bitmap for records 1..capacity (capacity 0: one segment of one
// byte). Null when memory runs out (7001 logged).
WYX_BITMAP *WyxNewBitmap(std::uint32_t ulCapacity);
// Frees the segments, the table, the residual text and code; null accepted.
void WyxFreeBitmap(WYX_BITMAP *pstBitmap);

// Sets (WYX_BIT_SET) or clears (WYX_BIT_CLEAR) one record's bit; 6221
// (logged) for record 0 or above the capacity, the bitmap unchanged.
INTERNAL_ERROR WyxSetRecordBit(WYX_BITMAP *pstBitmap, std::uint32_t ulRecord, std::uint8_t ucMode);
// Whether the record's bit is set; anything outside the bitmap reads clear.
bool WyxTestRecordBit(const WYX_BITMAP *pstBitmap, std::uint32_t ulRecord);
// The nearest record from ulRecord (itself included) whose bit is set,
// upward for lDirection > 0, downward otherwise; 0 when there is none.
// Absent segments and clear bytes are passed over whole.
std::uint32_t WyxNextSetRecord(const WYX_BITMAP *pstBitmap, std::uint32_t ulRecord, std::int32_t lDirection);
// The records from ulRecord (included) upward whose bit is set, up to
// ulLimit, at most ulMax of them into pulOut, in order; their count. Words
// of eight bytes at a time: a walk asks for many at once.
std::uint32_t WyxNextSetRecords(const WYX_BITMAP *pstBitmap, std::uint32_t ulRecord, std::uint32_t ulLimit,
                                std::uint32_t *pulOut, std::uint32_t ulMax);
// Sets records 1..min(capacity, ulRecordCount).
INTERNAL_ERROR WyxFillAll(WYX_BITMAP *pstBitmap, std::uint32_t ulRecordCount);
// The set count, recounted (with exact lowest and highest) when unknown.
std::uint32_t WyxCountBits(WYX_BITMAP *pstBitmap);
// Destination becomes destination AND / OR source; *psResult 2 when no bit
// can be left (AND only, count 0), else 3 (count unknown).
INTERNAL_ERROR WyxAndBitmaps(WYX_BITMAP *pstDest, WYX_BITMAP *pstSource, std::int16_t *psResult);
INTERNAL_ERROR WyxOrBitmaps(WYX_BITMAP *pstDest, WYX_BITMAP *pstSource, std::int16_t *psResult);
// Inverts records 1..min(capacity, ulRecordCount); records above stay.
INTERNAL_ERROR WyxNotBitmap(WYX_BITMAP *pstBitmap, std::uint32_t ulRecordCount, std::int16_t *psResult);
// Releases every segment and keeps the header: the bitmap then reads empty.
void WyxReleaseSegments(WYX_BITMAP *pstBitmap);
