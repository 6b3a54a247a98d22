// The expression engine's services to the request layer: request 41 (is an
// expression valid), the work-area filters that set commands install and
// clear, and the filter test of the positioning engine's visible-record
// search.
#pragma once
#include <cstdint>

#include "expr/exp_types.h"
#include "runtime/server_tables.h"

// Request 41. Header: 1 u16 work-area handle; data: the expression text
// (zero-terminated, bounded by the request data). Reply: 0 u32 status, 4 u16
// the compiler's code with role 400 (0 when valid, 3400 when the work area
// is not found); reply header 6 bytes, no data.
void ExpIsExprValid(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// Compiles pszText (ulLength bytes at most, stopping at a NUL) as the work
// area's record filter (role 100) and installs it, freeing the filter it
// replaces. A text that does not compile leaves the previous filter in
// force and answers the compiler's error (class 3000), logged with the
// table's name; so does a filter that is not a logical expression (3105).
INTERNAL_ERROR ExpSetWorkAreaFilter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const char *pszText,
                                    std::uint32_t ulLength);
// Frees and clears the work area's filter (safe without one).
void ExpClearWorkAreaFilter(std::uint32_t ulWorkArea);

// The visible-record test of a filter: *pbTrue when the record passes (a
// NULL result does not). The work area's exact byte is the comparisons'
// trailing-blank flag; errors carry the filter role (class 4000, 41xx).
INTERNAL_ERROR ExpFilterTest(EXP_CODE *pstFilter, std::uint32_t ulConnection, std::uint8_t *pucRecord,
                             std::uint32_t ulWorkArea, std::uint32_t ulRecord, bool *pbTrue);
