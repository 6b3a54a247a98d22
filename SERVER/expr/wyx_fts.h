// Full-text conditions inside optimized filters: CONTAINS(column, text)
// and CONTAINS(*, text) become plan nodes answered from content orders.
//
// The analysis takes such a condition when a content order of the column
// (or, for "*", every content order of the work area) can answer the
// search text, which must be a character literal; when some answer can hold
// records that do not satisfy the text (phrases, NEAR, words as long as the
// order's keys) the node is partial and the residual tests the candidates
// again. Otherwise the condition stays with the residual. A condition
// compared with false (= .F. or = 0) selects the records the text does not.
//
// Evaluation parses the text with each order's word rules and looks every
// search word up among the order's keys (index/fts_query.h, index/fts_index.h).
#pragma once
#include <cstdint>

#include "expr/wyx_analysis.h"
#include "runtime/errors.h"

inline constexpr std::uint16_t WYX_OP_CONTAINS = 11;       // one named column
inline constexpr std::uint16_t WYX_OP_CONTAINS_ALL = 12;   // every content order

// A condition of the analysis that is a CONTAINS: taken (operator 11 or 12,
// order, literal, partial flag) or left as it is. "*" on a work area
// without content orders: 7102, logged. A node already matched is left.
INTERNAL_ERROR WyxContainsForm(WYX_ANALYSIS &a, WYX_CONDITION &n);

// Whether the analysis took a CONTAINS condition: a filter holding one is
// installed as not maintained (writes do not re-evaluate it).
bool WyxHasContains(const WYX_ANALYSIS &a);

// The records of a taken CONTAINS node ORed into the bitmap.
INTERNAL_ERROR WyxEvalContains(const WYX_ANALYSIS &a, const WYX_CONDITION &n, WYX_BITMAP *pstBitmap,
                               std::uint32_t ulRecordCount);
