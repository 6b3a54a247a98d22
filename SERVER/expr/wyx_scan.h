// Index key-range scans of optimized filters: the description of every
// order a work area has open (key and FOR expressions, key type and length,
// kind), and walks over a range of an order's keys that set the bit of each
// record met. A walk positions with the kind's seek and steps with its skip
// through INDEX_KIND_OPS on a descent of its own, so no work area moves;
// it runs under the index file's read lock.
#pragma once
#include <cstdint>
#include <vector>

#include "expr/wyx_analysis.h"

// The orders open in the work area's 15 index slots, in slot and tag order.
INTERNAL_ERROR WyxCollectOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                std::vector<WYX_ORDER_INFO> *pvOrders);

// Fills the bitmap with the records the node's condition selects on its
// order (operators 1 to 8; the literal already fitted).
INTERNAL_ERROR WyxScanNode(const WYX_ANALYSIS &stAnalysis, const WYX_CONDITION &stNode, WYX_BITMAP *pstBitmap);

// JXB tables: sets the bits of the records whose key on the node's order is
// NULL (they sort first), so that a NOT can leave them out.
INTERNAL_ERROR WyxScanNullKeys(const WYX_ANALYSIS &stAnalysis, const WYX_CONDITION &stNode, WYX_BITMAP *pstBitmap);

// Whether keys of the order compare as bytes (every key type but character).
bool WyxBinaryKey(const WYX_ORDER_INFO &stOrder);
// The blank of the order's character keys as stored (JXK maps it).
std::uint8_t WyxKeyBlank(const WYX_ORDER_INFO &stOrder);
