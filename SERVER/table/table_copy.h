// Request 73: copies every visible record of a source work area into
// another open table, in index or record-number order, either byte for byte
// (equal record lengths) or column by column name.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

inline constexpr std::uint32_t CPY_OFS_TARGET = 1;   // u16
inline constexpr std::uint32_t CPY_OFS_SOURCE = 3;   // u16
inline constexpr std::uint32_t CPY_OFS_FLAGS = 5;    // u16
inline constexpr std::uint32_t CPY_OFS_SLOT = 7;     // i16
inline constexpr std::uint32_t CPY_OFS_TAG = 9;      // i16
inline constexpr std::uint32_t CPY_OFS_PAD = 11;     // u8
inline constexpr std::uint16_t CPY_FLAG_EXACT = 0x0001;
inline constexpr std::uint16_t CPY_FLAG_IGNORE_FILTERS = 0x0002;

inline constexpr std::uint32_t CPY_MAX_MEMO_FIELDS = 500;
inline constexpr std::uint32_t CPY_MAX_PLAIN_FIELDS = 2048;

void CopyTableContents(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// The checks of the request, in order (handles, tag, slot, target orders,
// same table, transaction).
INTERNAL_ERROR CopyCheckRequest(std::uint32_t ulConnection, const REQUEST_HEADER *pstHeader, bool bExact);

struct COPY_MEMO_FIELD {
    std::uint16_t usOffset;
    std::uint16_t usWidth;
    std::uint16_t usColumn;
};
// Memo-like columns of a table (JXB 5, 6, 7; DBF G, M, P; varchar columns
// too, except in strict mode where the first is 7053). At most 500.
INTERNAL_ERROR CopyListMemoFields(std::uint32_t ulTable, COPY_MEMO_FIELD *pastOut, std::uint32_t *pulCount,
                                  bool bStrict);

struct COPY_FIELD_PAIR {
    std::uint32_t ulSourceOffset;
    std::uint32_t ulSourceWidth;
    std::uint32_t ulTargetOffset;
    std::uint32_t ulTargetWidth;
};
// Pairs source and target columns by name (without case). 9087, 7053, 7054, 7055.
INTERNAL_ERROR CopyMapFields(std::uint32_t ulSourceTable, std::uint32_t ulTargetTable, COPY_FIELD_PAIR *pastPlain,
                             std::uint32_t *pulPlainCount, COPY_FIELD_PAIR *pastMemo, std::uint32_t *pulMemoCount);

// The memo block a record's column references (binary for widths 4 and 9,
// else 10 decimal digits).
std::uint32_t CopyGetMemoBlock(const std::uint8_t *pucColumn, std::uint32_t ulWidth);
