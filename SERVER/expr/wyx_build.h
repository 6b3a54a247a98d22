// Building an optimized filter: the text is compiled, analysed and planned
// (wyx_analysis.h), the plan evaluated into a bitmap with index scans
// (wyx_scan.h), the part the indexes cannot decide kept as a residual
// expression (applied at once with resolve-now, else lazily by navigation),
// and the result installed as the work area's table or cursor filter, or
// handed to the caller. The level is the plan's static level.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "client/error_codes.h"
#include "expr/wyx_analysis.h"
#include "expr/wyx_scan.h"
#include "expr/wyx_slots.h"

struct WYX_BUILD_OUT {
    std::uint8_t ucLevel = WYX_LEVEL_NONE;
    std::string strResidual;
    std::uint32_t ulCount = 0;
    WYX_SLOT *pstSlot = nullptr;   // kinds other than 1 and 7: the new slot (the caller owns it)
};

inline constexpr INTERNAL_ERROR WYX_ERR_ILLEGAL_COMMAND = ERR_BAD_COMMAND_VALUE;
inline constexpr INTERNAL_ERROR WYX_ERR_EXPRESSION_LENGTH = ERR_WYX_EXPRESSION_LENGTH;

// The index scans an evaluation runs: the records a condition selects on its
// order, and (JXB tables) those whose key there is NULL. Tests put a model
// of the orders in their place.
struct WYX_SCANS {
    std::function<INTERNAL_ERROR(const WYX_ANALYSIS &, const WYX_CONDITION &, WYX_BITMAP *)> fnScan = WyxScanNode;
    std::function<INTERNAL_ERROR(const WYX_ANALYSIS &, const WYX_CONDITION &, WYX_BITMAP *)> fnNullKeys =
        WyxScanNullKeys;
};

// Evaluates a planned analysis of the given static level into a bitmap of
// the candidate records (*ppstBitmap, the caller's) with the final node's
// state; the part the bitmap does not decide is left as the analysis's
// residual text. Level none: every record up to the count, and the whole
// text as the residual.
INTERNAL_ERROR WyxEvaluatePlan(WYX_ANALYSIS &stAnalysis, std::int16_t sLevel, std::uint32_t ulCapacity,
                               std::uint32_t ulRecordCount, const WYX_SCANS &stScans, WYX_BITMAP **ppstBitmap,
                               std::int16_t *psState);

// Kind 1 table filter, 7 cursor filter, any other: the slot is handed out.
// A kept filter carries ulOptions (WYX_OPT_*) from before it is installed,
// so no write re-evaluates it against options it does not have yet.
INTERNAL_ERROR WyxBuild(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint16_t usKind,
                        std::uint32_t ulCapacityHint, bool bResolveNow, bool bKeep, bool bTrailingBlank,
                        const std::string &strText, WYX_BUILD_OUT *pstOut, std::uint32_t ulOptions = 0);

// Request 65.
struct REQUEST_HEADER;
void WyxCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
