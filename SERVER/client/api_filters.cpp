// Exports of a table's record filter and of its optimized filters: set,
// read back, clear, refresh, activate, evaluate, customise and merge.
//
// The optimized-filter texts travel as the caller gives them: column names
// longer than the short form exist only on JXB tables, whose long-to-short
// conversion is not part of the engine yet.
#include <cstring>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_table.h"
#include "jex_export_impl.h"

namespace {

// These two values share the low two bits of the option word, so a caller picks exactly one; 0 and
// 3 are refused.
constexpr std::uint16_t kResolveNow = 1;
constexpr std::uint16_t kResolveLater = 2;
// Flag bits above the resolve value, used by JexSetWYX only; the two exclude each other.
constexpr std::uint32_t kOwnWrites = 4;
constexpr std::uint32_t kNoUpdate = 8;
// Slot selectors handed to the table object: the same SetWYX, ClearWYX and AddToWYX calls serve
// both filters, told apart by this number alone.
constexpr std::uint16_t kTableFilter = 1;
constexpr std::uint16_t kCursorFilter = 2;

// Returns 0 when the text passes, so callers can return any other value at once. n is the
// argument's position in the export, counted from 1 with the handle first.
std::uint32_t CheckedText(const char *psz, unsigned n) { return VukInString(psz, n); }

} // namespace

namespace jexapi {

// ---- the record filter

std::uint32_t JexSetFilter(JEXHANDLE hTable, const char *pucFilter)
{
    // The object is used without a null test, so these routines rely on the export frame having
    // passed the handle first.
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckedText(pucFilter, 2)) return e;
    return t->SetFilter(pucFilter);
}

std::uint32_t JexGetFilter(JEXHANDLE hTable, char *pucFilter, std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Both pointers are checked before the table is asked; 2 and 3 are the positions of buffer and
    // length.
    if (std::uint32_t e = VukOutBuffer(pucFilter, pusLength, 2, 3)) return e;
    return t->GetFilter(pucFilter, pusLength);
}

std::uint32_t JexClearFilter(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ClearFilter(); }


// ---- the cursor's optimized filter (the second filter slot)

std::uint32_t JexSetCursorWYX(JEXHANDLE hTable, const char *pucFilter, std::uint16_t usResolve)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckedText(pucFilter, 2)) return e;
    // The whole value is compared, not just its low bits: a flag combination such as 5, which
    // JexSetWYX accepts, fails here.
    if (usResolve != kResolveNow && usResolve != kResolveLater) return VukParameterError(VUK_E_OPTION, 3);
    return t->SetWYX(pucFilter, usResolve, kCursorFilter, 0);
}

std::uint32_t JexClearCursorWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ClearWYX(kCursorFilter); }

// ---- optimized filters

std::uint32_t JexSetWYX(JEXHANDLE hTable, const char *pucFilter, std::uint16_t usOptions)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckedText(pucFilter, 2)) return e;
    const std::uint16_t usResolve = usOptions & 3;
    const bool bOwn = (usOptions & kOwnWrites) != 0, bNoUpdate = (usOptions & kNoUpdate) != 0;
    // Example: 13 is 1 + 4 + 8, a valid resolve value but both flags, so it is refused; 4 alone
    // fails too, as its low two bits are 0.
    if ((usResolve != kResolveNow && usResolve != kResolveLater) || (bOwn && bNoUpdate))
        return VukParameterError(VUK_E_OPTION, 3);
    // Either flag forces immediate resolving: 6 (2 + 4) arrives as resolve 1 with options 4. The
    // low two bits are masked off because they travel as the separate resolve argument.
    return t->SetWYX(pucFilter, bOwn || bNoUpdate ? kResolveNow : usResolve, kTableFilter, usOptions & ~3u);
}

std::uint32_t JexClearWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ClearWYX(kTableFilter); }

std::uint32_t JexRefreshWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->RefreshWYX(); }

// Activating and deactivating share one table method; only the bool differs.
std::uint32_t JexActivateWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ActivateWYX(true); }

std::uint32_t JexDeactivateWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ActivateWYX(false); }

std::uint32_t JexGetWYX(JEXHANDLE hTable, char *pucFilter, std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOutBuffer(pucFilter, pusLength, 2, 3)) return e;
    return t->GetWYX(pucFilter, pusLength);
}

std::uint32_t JexGetWYXOptLevel(JEXHANDLE hTable, std::uint16_t *pusOptLevel, char *pucNonOpt,
                                std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pusOptLevel, 2)) return e;
    // A null text buffer asks for the level alone, and pusLength is then neither checked nor used.
    if (!pucNonOpt) return t->GetWYXOptLevel(pusOptLevel, nullptr, nullptr);
    if (std::uint32_t e = VukOutBuffer(pucNonOpt, pusLength, 3, 4)) return e;
    return t->GetWYXOptLevel(pusOptLevel, pucNonOpt, pusLength);
}

std::uint32_t JexEvalWYX(JEXHANDLE hTable, const char *pucFilter, std::uint16_t *pusOptLevel)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckedText(pucFilter, 2)) return e;
    // Checked before evaluating, so a bad result pointer fails without running the expression.
    if (std::uint32_t e = VukOut(pusOptLevel, 3)) return e;
    return t->EvalWYX(pucFilter, pusOptLevel);
}

std::uint32_t JexIsRecordInWYX(JEXHANDLE hTable, std::uint32_t ulRecord, std::uint16_t *pbIsInWYX)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The table answers through a bool while the caller's flag is 16 bits wide, so the call is
    // wrapped in a lambda instead of being given the caller's pointer.
    return VukPutFlag(pbIsInWYX, 3, [&](bool *pb) { return t->IsRecordInWYX(ulRecord, pb); });
}

std::uint32_t JexCustomizeWYX(JEXHANDLE hTable, std::uint32_t ulNumRecords, const std::uint32_t *aulRecords,
                              std::uint16_t usOption)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (usOption < 1 || usOption > 3) return VukParameterError(5013, 4);
    // Must come before the pointer check, since a range of 0 bytes passes there even at null.
    if (ulNumRecords == 0) return JexSetLastError(VUK_E_RANGE, "Number of records cannot be 0");
    // Widened before multiplying: 1073741824 records times 4 would wrap to 0 in 32 bits, and an
    // empty range passes unprobed.
    if (!VukCanRead(aulRecords, std::size_t(ulNumRecords) * 4)) return VukParameterError(VUK_E_POINTER, 3);
    return t->CustomizeWYX(usOption, aulRecords, ulNumRecords);
}

std::uint32_t JexMergeWYX(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->MergeWYX(); }

std::uint32_t JexAddToWYX(JEXHANDLE hTable, const char *pucCondition, std::uint16_t usOperation,
                          std::uint16_t usTarget)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckedText(pucCondition, 2)) return e;
    if (usOperation != 1 && usOperation != 2) return VukParameterError(VUK_E_OPTION, 3);
    // The condition goes to one slot per call, so the two selectors cannot be combined as 3.
    if (usTarget != kTableFilter && usTarget != kCursorFilter) return VukParameterError(VUK_E_OPTION, 4);
    return t->AddToWYX(pucCondition, usOperation, usTarget);
}

} // namespace jexapi
