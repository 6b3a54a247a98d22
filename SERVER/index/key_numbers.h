// Key numbers and relative positions: where a key stands among the keys of
// an order, for the scroll bars and record counters of client grids.
//
// Requests (header: u16 work-area handle at 1, i16 index slot at 3, i16 tag
// at 5; keys in the request data; the status at reply offset 0):
//   50 key number        u32 record at 7, u8 last-key flag at 11, u8 pad at 12;
//                        data: the key. Reply u32 key number at 4 (length 8).
//   98 scoped key count  u32 top record at 7, u32 bottom record at 11, u8 pad
//                        at 15; data: top key, bottom key. Reply u32 at 4.
//  105 filtered count    u8 pad at 7, u32 record at 8 (0: the whole scope);
//                        data: top and bottom scope key. Reply u32 at 4.
//   51 relative position u32 record at 7, u8 pad at 11; data: the key.
//                        Reply double at 4 (length 12).
//   52 go to a position  u8 pad at 7, double at 8 (0..1). Reply u16 end flag
//                        at 4, u32 record at 6 (length 10), data: the image.
//
// Key numbers are exact: NTX counts the keys left of the descent page by
// page (each page read once), the compact kinds add the entry counts of
// the leaves on the far side of the key's leaf. Relative positions are
// estimates from one descent that assume evenly filled pages. Non-compact
// IDX orders serve none of them (9076); 98 and 105 are compact-only (9018
// for NTX).
//
// Every request runs under the order's index lock in read mode. 50, 98 and
// 51 leave the work area on its record: when the search moved it, the
// descent is dropped and the record put back. 52 moves the work area.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "index/index_kinds.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"

inline constexpr INTERNAL_ERROR KEYNO_NOT_SUPPORTED = ERR_NOT_COMPACT_IDX;   // non-compact IDX
inline constexpr INTERNAL_ERROR KEYNO_BAD_BOOLEAN = ERR_NOT_TRUE_OR_FALSE;
inline constexpr INTERNAL_ERROR KEYNO_BAD_VALUE = ERR_BAD_COMMAND_VALUE;
inline constexpr INTERNAL_ERROR KEYNO_COUNT_FAILED = ERR_KEY_COUNT_FAILED;

void RddKeyNumber(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 50
void RddGetRelKeyPosition(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 51
void RddSetRelKeyPosition(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 52
void RddScopedKeyCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);     // 98
void RddFilteredKeyCount(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);   // 105

// The per-kind work, on an order whose lock the caller holds and whose
// descent it reset. Key numbers count from 1; an empty order gives 0 for
// the last-key question. A (key, record) that is not in the order is
// 1012/9022 (not logged).
INTERNAL_ERROR KeynoNtxKeyNumber(INDEX_ORDER &o, bool bLastKey, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                 std::uint32_t *pulKeyNumber);
INTERNAL_ERROR KeynoCompactKeyNumber(INDEX_ORDER &o, bool bLastKey, const std::uint8_t *pucKey,
                                     std::uint32_t ulRecord, std::uint32_t *pulKeyNumber);
// Keys from the top key to the bottom key inclusive, in the order's sense;
// 0 when the top key lies beyond the bottom key.
INTERNAL_ERROR KeynoCompactScopedCount(INDEX_ORDER &o, const std::uint8_t *pucTop, std::uint32_t ulTopRecord,
                                       const std::uint8_t *pucBottom, std::uint32_t ulBottomRecord,
                                       std::uint32_t *pulCount);
// The record at a fraction 0..1 of the stored order (0 when the order is
// empty); the work area's descent is left on it.
INTERNAL_ERROR KeynoNtxSetPosition(INDEX_ORDER &o, double dPosition, std::uint32_t *pulRecord);
INTERNAL_ERROR KeynoCompactSetPosition(INDEX_ORDER &o, double dPosition, std::uint8_t ucPad, std::uint32_t *pulRecord);
// The fraction of the key (with its record) in the order.
INTERNAL_ERROR KeynoRelativePosition(INDEX_ORDER &o, const std::uint8_t *pucKey, std::uint32_t ulRecord,
                                     double *pdPosition);
