// Exports that find index orders, report their definitions, seek and look
// up keys, set and clear scopes, count keys and report key positions, and
// build raw keys.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_convert.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "jex_export_impl.h"

namespace {

// Reported by JexGetIndexHandle when no name is given and a table, as opposed to a cursor, has no
// current order.
constexpr std::uint32_t kNoOrder = 5016;
// Shared by two refusals: flag questions about orders of NTX tables in NtxlessFlag, and key counts
// on full-text orders in JexGetKeyCount.
constexpr std::uint32_t kFtsRefused = 5017;

bool IsFts(const CINDEX_ORDER *o) { return (o->ulFlags & VUK_ORDER_CONTENT) != 0; }

// The fixed 2 is the parameter number used in error reports, so this suits exports whose flag
// pointer is their second parameter.
std::uint32_t Flag(std::uint16_t *pus, bool b) { return VukPut(pus, b ? 1 : 0, 2); }

// A flag that NTX orders do not have.
std::uint32_t NtxlessFlag(std::uint16_t *pus, const CINDEX_ORDER *o, bool b)
{
    // The pointer is checked before the table type, so a bad pointer is reported as such even on
    // an NTX table.
    if (std::uint32_t e = VukOut(pus, 2)) return e;
    if (o->pTable->usTableType == VUK_TABLE_NTX) return JexSetLastError(kFtsRefused, nullptr);
    *pus = b ? 1 : 0;
    return 0;
}

// A null order is not an error here: it yields handle 0 and a return of 0. Callers check ph with
// VukOut beforehand, because this helper writes through it directly.
std::uint32_t PutHandle(JEXHANDLE *ph, const CINDEX_ORDER *o)
{
    *ph = o ? o->Handle() : 0;
    return 0;
}

// The order object of the table's current order (null without one).
CINDEX_ORDER *CurrentOrder(const CTABLE *t)
{
    // The table keeps its current order as a plain VUK_ORDER record, so the matching object has to
    // be searched for. Both numbers must agree: an order with the same index handle but tag 2 does
    // not match a current order with tag 1.
    const VUK_ORDER *c = t->pCurrentOrder;
    if (!c) return nullptr;
    for (CINDEX_ORDER *o : t->indexOrders)
        if (o->stWire.usIndexHandle == c->usIndexHandle && o->stWire.usTag == c->usTag) return o;
    // A current order that matches nothing in the list looks the same to callers as having no
    // current order.
    return nullptr;
}

// nBuffer and nLength are the caller's parameter numbers for the two pointers, used only when
// reporting a bad one. psz must not be null, since its length is measured here.
std::uint32_t Text(char *pucBuffer, std::uint16_t *pusLength, const char *psz, unsigned nBuffer, unsigned nLength)
{
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, nBuffer, nLength)) return e;
    return VukCopyString(pucBuffer, pusLength, psz, std::uint32_t(std::strlen(psz)));
}

// An order's expression with the column names of a JXB table in place of
// the "F" numbers the file keeps.
std::uint32_t LongText(char *pucBuffer, std::uint16_t *pusLength, const CTABLE *t, const char *psz)
{
    // The numbers 2 and 3 are fixed, so an export using this helper must have its buffer as second
    // parameter and its length as third.
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, 2, 3)) return e;
    const std::string text = t->ExpressionShortToLong(psz);
    return VukCopyString(pucBuffer, pusLength, text.c_str(), std::uint32_t(text.size()));
}

// The key data of a seek or lookup: 0xFFFF takes a NUL-terminated text.
std::uint32_t KeyData(const void *pv, std::uint16_t *pusLength, std::uint16_t usType)
{
    // The measured length is written back through pusLength, so the caller's own copy is right for
    // the seek that follows. For example, "ABC" passed with 0xFFFF goes on with length 3.
    if (*pusLength == 0xFFFF) {
        // This check must come before strlen, which would otherwise run over unreadable memory.
        // The limit also keeps the result within 16 bits and distinct from the 0xFFFF marker.
        if (!VukCanReadString(static_cast<const char *>(pv), 65534)) return VukParameterError(VUK_E_POINTER, 2);
        *pusLength = std::uint16_t(std::strlen(static_cast<const char *>(pv)));
    }
    if (!VukCanRead(pv, *pusLength)) return VukParameterError(VUK_E_POINTER, 2);
    // The number 4 is the position of the data type in JexSeek, JexSeekLast and JexLookupKey,
    // which all share this check.
    if (usType != VUK_KEY_RAW && usType != VUK_KEY_TEXT && usType != VUK_KEY_DOUBLE)
        return VukParameterError(VUK_E_OPTION, 4);
    return 0;
}

// The handles of the table's orders of one kind (full-text or not) into an
// array with its 16-bit count in and out.
std::uint32_t ListOrders(const CTABLE *t, bool bFts, JEXHANDLE *ahIndex, std::uint16_t *pusArrayLen)
{
    // The count is input as well as output, so it must be both readable and writable before it can
    // be used to size the array check below.
    if (!VukCanRead(pusArrayLen, 2) || !VukCanWrite(pusArrayLen, 2)) return VukParameterError(VUK_E_POINTER, 3);
    if (!VukCanWrite(ahIndex, std::size_t(*pusArrayLen) * 4)) return JexSetLastError(VUK_E_POINTER, nullptr);
    std::uint16_t n = 0;
    // The caller's room is saved because *pusArrayLen is overwritten with the number found.
    const std::uint16_t usRoom = *pusArrayLen;
    for (const CINDEX_ORDER *o : t->indexOrders) {
        if (IsFts(o) != bFts) continue;
        // Counting goes on after the array is full, while storing stops. With room for 2 and three
        // matching orders, two handles are stored, the count becomes 3 and VUK_E_BUFFER is
        // returned, which tells the caller what size to pass next time.
        if (n < usRoom) ahIndex[n] = o->Handle();
        ++n;
    }
    *pusArrayLen = n;
    return n > usRoom ? JexSetLastError(VUK_E_BUFFER, nullptr) : 0;
}

// JexGetKeyCount treats the three values differently, while JexGetKeyNum sets only 2 apart from
// the others.
bool ValidFilterOption(std::uint16_t us) { return us >= 1 && us <= 3; }

// The key count with the scopes set aside.
std::uint32_t UnscopedKeyCount(CINDEX_ORDER *o, std::uint32_t *pulCount)
{
    // Swapping with empty vectors makes the order look unscoped during the count, and swapping
    // again puts the same contents back. Keep any new return out of the stretch between the two
    // pairs of swaps, or the order would lose its scopes.
    std::vector<std::uint8_t> top, bottom;
    top.swap(o->topScope);
    bottom.swap(o->bottomScope);
    // The result is held rather than returned at once, so the scopes are restored after a failed
    // count too.
    const std::uint32_t e = o->GetKeyCount(pulCount);
    top.swap(o->topScope);
    bottom.swap(o->bottomScope);
    return e;
}

// Keys the order shows through the table's record filter, by walking them.
std::uint32_t FilteredKeyCount(CINDEX_ORDER *o, std::uint32_t *pulCount)
{
    CTABLE *t = o->pTable;
    // The walk moves the table itself, so its position is noted first: the record number, and
    // whether there was a valid record at all.
    const std::uint32_t ulAt = t->ulRecord;
    const bool bValid = t->bRecordValid;
    std::uint32_t n = 0;
    std::uint32_t e = o->GotoTop();
    // The loop ends when the table no longer stands on a valid record. With three visible keys n
    // reaches 3 before Skip(1) runs off the end; with none, GotoTop leaves no valid record and the
    // count is 0. The cost grows with the number of keys shown.
    while (!e && t->bRecordValid) {
        ++n;
        e = o->Skip(1);
    }
    if (e) return e;
    *pulCount = n;
    // By now the count is stored, but a failure to return to the old record still becomes the
    // result of the call.
    if (bValid) return t->GotoRecord(ulAt);
    // Without a valid record at the start there is no number to go back to, so the table is put on
    // its phantom record instead.
    t->GotoPhantomRecord();
    return 0;
}

} // namespace

namespace jexapi {

// ---- finding orders

std::uint32_t JexGetIndexHandle(JEXHANDLE hTable, const char *pucName, JEXHANDLE *phIndex)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(phIndex, 3)) return e;
    if (std::uint32_t e = VukInStringOpt(pucName, 2)) return e;
    // A null or empty name asks for the current order instead of a lookup by name.
    if (!pucName || !*pucName) {
        CINDEX_ORDER *o = CurrentOrder(t);
        // Only a cursor may lack a current order without an error: it gets handle 0 and success,
        // where other tables get kNoOrder.
        if (!o && t->Letter() != VUK_LETTER_CURSOR) return JexSetLastError(kNoOrder, nullptr);
        return PutHandle(phIndex, o);
    }
    CINDEX_ORDER *o = nullptr;
    if (std::uint32_t e = t->GetIndexOrderByName(pucName, &o)) return e;
    return PutHandle(phIndex, o);
}

std::uint32_t JexGetIndexHandleByOrder(JEXHANDLE hTable, std::uint16_t usOrder, JEXHANDLE *phIndex)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(phIndex, 3)) return e;
    CINDEX_ORDER *o = nullptr;
    if (std::uint32_t e = t->GetIndexOrderByNumber(usOrder, &o)) return e;
    return PutHandle(phIndex, o);
}

// Full-text orders are left out here and counted by JexGetNumFTSIndexes, so the two results add up
// to the whole order list.
std::uint32_t JexGetNumIndexes(JEXHANDLE hTable, std::uint16_t *pusNum)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukOut(pusNum, 2)) return e;
    *pusNum = std::uint16_t(std::count_if(t->indexOrders.begin(), t->indexOrders.end(),
                                          [](const CINDEX_ORDER *o) { return !IsFts(o); }));
    return 0;
}

std::uint32_t JexGetAllIndexes(JEXHANDLE hTable, JEXHANDLE *ahIndex, std::uint16_t *pusArrayLen)
{
    return ListOrders(VukTableOrCursorOf(hTable), false, ahIndex, pusArrayLen);
}

std::uint32_t JexGetIndexOrderByHandle(JEXHANDLE hIndex, std::uint16_t *pusOrder)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pusOrder, 2)) return e;
    // The position is taken in the full list, full-text orders included, and starts at 1. In a
    // list of plain, full-text, plain, the last order is number 3 although JexGetNumIndexes
    // reports 2.
    const auto &v = o->pTable->indexOrders;
    const auto at = std::find(v.begin(), v.end(), o);
    // An order is expected to be in the list of its own table, so a miss is reported as an
    // internal error and not as a caller's mistake.
    if (at == v.end()) return VUK_INTERNAL_ERROR(VUK_E_ORDER);
    *pusOrder = std::uint16_t(at - v.begin() + 1);
    return 0;
}

// ---- what an order is

std::uint32_t JexGetIndexName(JEXHANDLE hIndex, char *pucName, std::uint16_t *pusLength)
{
    return Text(pucName, pusLength, VukOrderOf(hIndex)->GetName(), 2, 3);
}

std::uint32_t JexGetIndexExpr(JEXHANDLE hIndex, char *pucExpr, std::uint16_t *pusLength)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    return LongText(pucExpr, pusLength, o->pTable, o->GetExpression());
}

std::uint32_t JexGetIndexCondition(JEXHANDLE hIndex, char *pucExpr, std::uint16_t *pusLength)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    return LongText(pucExpr, pusLength, o->pTable, o->GetCondition());
}

std::uint32_t JexGetIndexFlags(JEXHANDLE hIndex, std::uint32_t *pulFlags)
{
    // Only the listed bits, together 0x1003D, reach the caller; others are dropped. Flags of 0x7,
    // for example, are reported as 0x5.
    return VukPut(pulFlags, VukOrderOf(hIndex)->ulFlags & (0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x10000), 2);
}

std::uint32_t JexGetIndexPageSize(JEXHANDLE hIndex, std::uint32_t *pulPageSize)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    // An order without a file reports a page size of 0 and no error.
    return VukPut(pulPageSize, o->pFile ? o->pFile->GetPageSize() : 0, 2);
}

std::uint32_t JexGetKeyLength(JEXHANDLE hIndex, std::uint16_t *pusKeyLength)
{
    return VukPut(pusKeyLength, VukOrderOf(hIndex)->KeyLength(), 2);
}

std::uint32_t JexGetKeyType(JEXHANDLE hIndex, std::uint16_t *pusKeyType)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pusKeyType, 2)) return e;
    return o->GetKeyType(pusKeyType);
}

std::uint32_t JexIsIndexCompound(JEXHANDLE hIndex, std::uint16_t *pbCompound)
{
    return Flag(pbCompound, VukOrderOf(hIndex)->IsCompound());
}

std::uint32_t JexIsIndexCustom(JEXHANDLE hIndex, std::uint16_t *pbCustom)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    // An order with both bits set counts as user defined and not as custom, so at most one of this
    // export and JexIsIndexUserDefined answers 1.
    return NtxlessFlag(pbCustom, o, (o->ulFlags & VUK_ORDER_CUSTOM) && !(o->ulFlags & VUK_ORDER_USER_DEFINED));
}

std::uint32_t JexIsIndexUserDefined(JEXHANDLE hIndex, std::uint16_t *pbUserDefined)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    return NtxlessFlag(pbUserDefined, o, (o->ulFlags & VUK_ORDER_USER_DEFINED) != 0);
}

std::uint32_t JexIsIndexDescending(JEXHANDLE hIndex, std::uint16_t *pbDescending)
{
    return Flag(pbDescending, VukOrderOf(hIndex)->IsDescending());
}

std::uint32_t JexIsIndexUnique(JEXHANDLE hIndex, std::uint16_t *pbUnique)
{
    return Flag(pbUnique, (VukOrderOf(hIndex)->ulFlags & VUK_ORDER_UNIQUE) != 0);
}

std::uint32_t JexIsIndexPrimaryKey(JEXHANDLE hIndex, std::uint16_t *pbPrimary)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // The answer compares this order with the table's current one, so it can change whenever the
    // current order does. It is 0 for every order while none is current.
    return Flag(pbPrimary, CurrentOrder(o->pTable) == o);
}

std::uint32_t JexIsIndexFTS(JEXHANDLE hIndex, std::uint16_t *pbFts)
{
    return Flag(pbFts, IsFts(VukOrderOf(hIndex)));
}

// ---- seeks and scopes

std::uint32_t JexSeek(JEXHANDLE hIndex, const std::uint8_t *pucKey, std::uint16_t usKeyLen, std::uint16_t usDataType,
                      std::uint16_t usSeekType, std::uint16_t *pbFound)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // The result is set to 0 right after its pointer is checked, so a later parameter error or
    // failed seek leaves "not found" behind.
    if (std::uint32_t e = VukOut(pbFound, 6)) return e;
    *pbFound = 0;
    if (std::uint32_t e = KeyData(pucKey, &usKeyLen, usDataType)) return e;
    if (usSeekType != VUK_SEEK_SOFT && usSeekType != VUK_SEEK_HARD && usSeekType != VUK_SEEK_AFTER)
        return VukParameterError(VUK_E_OPTION, 5);
    // Success and finding are separate answers: the return value tells whether the seek ran, and
    // IsFound, read only after that, tells whether the key was there.
    if (std::uint32_t e = o->Seek(pucKey, usKeyLen, usDataType, usSeekType)) return e;
    *pbFound = o->IsFound() ? 1 : 0;
    return 0;
}

std::uint32_t JexSeekLast(JEXHANDLE hIndex, const std::uint8_t *pucKey, std::uint16_t usKeyLen,
                          std::uint16_t usDataType, std::uint16_t *pbFound)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pbFound, 5)) return e;
    *pbFound = 0;
    if (std::uint32_t e = KeyData(pucKey, &usKeyLen, usDataType)) return e;
    if (std::uint32_t e = o->SeekLast(pucKey, usKeyLen, usDataType)) return e;
    *pbFound = o->IsFound() ? 1 : 0;
    return 0;
}

std::uint32_t JexLookupKey(JEXHANDLE hIndex, const std::uint8_t *pucKey, std::uint16_t usKeyLen,
                           std::uint16_t usDataType, std::uint16_t *pbFound)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pbFound, 5)) return e;
    *pbFound = 0;
    if (std::uint32_t e = KeyData(pucKey, &usKeyLen, usDataType)) return e;
    // LookupKey hands back its answer through this bool, unlike the seeks, whose answer is read
    // from IsFound afterwards.
    bool b = false;
    if (std::uint32_t e = o->LookupKey(pucKey, usKeyLen, usDataType, &b)) return e;
    *pbFound = b ? 1 : 0;
    return 0;
}

std::uint32_t JexSetScope(JEXHANDLE hIndex, std::uint16_t usScopeOption, const std::uint8_t *pucScope,
                          std::uint16_t usScopeLen, std::uint16_t usDataType)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (usScopeOption != 1 && usScopeOption != 2) return JexSetLastError(VUK_E_OPTION, "For the scope option.");
    if (usDataType != VUK_KEY_RAW && usDataType != VUK_KEY_TEXT && usDataType != VUK_KEY_DOUBLE)
        return JexSetLastError(VUK_E_OPTION, "For the scope data type.");
    // The length is used as given for this check; the 0xFFFF rule of KeyData is not applied to
    // scopes.
    if (!VukCanRead(pucScope, usScopeLen)) return VukParameterError(VUK_E_POINTER, 3);
    return o->SetScope(usScopeOption, pucScope, usScopeLen, usDataType);
}

std::uint32_t JexGetScope(JEXHANDLE hIndex, std::uint16_t usScopeOption, std::uint8_t *pucScope,
                          std::uint16_t *pusBufLen)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (usScopeOption != 1 && usScopeOption != 2) return VukParameterError(VUK_E_OPTION, 2);
    if (std::uint32_t e = VukOutBuffer(pucScope, pusBufLen, 3, 4)) return e;
    return o->GetScope(usScopeOption, pucScope, pusBufLen);
}

std::uint32_t JexClearScope(JEXHANDLE hIndex, std::uint16_t usScopeOption)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (usScopeOption != 1 && usScopeOption != 2) return VukParameterError(VUK_E_OPTION, 2);
    return o->ClearScope(usScopeOption);
}

std::uint32_t JexClearAllScopes(JEXHANDLE hTable) { return VukTableOrCursorOf(hTable)->ClearAllScopes(); }

// ---- key counts and positions

std::uint32_t JexGetKeyCount(JEXHANDLE hIndex, std::uint16_t usFilterOption, std::uint32_t *pulKeyCount)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // Full-text orders are refused before the option and the output pointer are looked at, so this
    // error wins over those.
    if (IsFts(o)) return JexSetLastError(kFtsRefused, "Full text search indexes are not allowed for this operation.");
    if (!ValidFilterOption(usFilterOption)) return VukParameterError(5013, 2);
    if (std::uint32_t e = VukOut(pulKeyCount, 3)) return e;
    // Option 1 walks the records only when a filter is set. Without one it ends in the order's own
    // count, as option 3 does, which is taken with the scopes in place.
    if (usFilterOption == 1 && !o->pTable->filterText.empty()) return FilteredKeyCount(o, pulKeyCount);
    if (usFilterOption == 2) return UnscopedKeyCount(o, pulKeyCount);
    return o->GetKeyCount(pulKeyCount);
}

std::uint32_t JexGetKeyNum(JEXHANDLE hIndex, std::uint16_t usFilterOption, std::uint32_t *pulKey)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pulKey, 3)) return e;
    if (!ValidFilterOption(usFilterOption)) return VukParameterError(5013, 2);
    // Options 1 and 3 give the same result here; only 2 ignores the scopes.
    if (usFilterOption != 2) return o->GetKeyNum(pulKey);
    std::vector<std::uint8_t> top, bottom;
    // The same exchange as in UnscopedKeyCount: both pairs of swaps must run, so the result is
    // kept in e until the scopes are back.
    top.swap(o->topScope);
    bottom.swap(o->bottomScope);
    const std::uint32_t e = o->GetKeyNum(pulKey);
    top.swap(o->topScope);
    bottom.swap(o->bottomScope);
    return e;
}

std::uint32_t JexGetRelKeyPos(JEXHANDLE hIndex, double *pdPos)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pdPos, 3)) return e;
    return o->GetRelKeyPosition(pdPos);
}

std::uint32_t JexSetRelKeyPos(JEXHANDLE hIndex, double dPos)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // The test is written as a negated range so that a NaN, for which both comparisons are false,
    // is refused along with values outside the range.
    if (!(dPos >= 0.0 && dPos <= 1.0)) return JexSetLastError(VUK_E_OPTION, "Percentage must be between 0.0 and 1.0.");
    const std::uint32_t e = o->SetRelKeyPosition(dPos);
    // The move changes the parent's position, so each related child table is marked for its
    // relation to be followed again. This happens even when the move returned an error.
    for (CTABLE::RELATION &r : o->pTable->relations)
        if (r.pChild) r.pChild->bRelationPending = true;
    // The table was positioned by fraction and not by a seek, so an earlier seek's found state
    // must not survive.
    o->pTable->bFound = false;
    return e;
}

// ---- raw keys and key columns

std::uint32_t JexInitRawKey(JEXHANDLE hIndex) { return VukOrderOf(hIndex)->InitKeyBuffer(); }

std::uint32_t JexBuildRawKey(JEXHANDLE hIndex, std::uint8_t *pucKey, std::uint16_t *pusKeyLen)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOutBuffer(pucKey, pusKeyLen, 2, 3)) return e;
    return o->BuildRawKey(pucKey, pusKeyLen);
}

std::uint32_t JexExtractKey(JEXHANDLE hIndex, std::uint8_t *pucKey, std::uint16_t *pusKeyLen)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOutBuffer(pucKey, pusKeyLen, 2, 3)) return e;
    return o->ExtractKey(pucKey, pusKeyLen);
}

std::uint32_t JexGetNumSegments(JEXHANDLE hIndex, std::uint16_t *pusSegments)
{
    return VukPut(pusSegments, VukOrderOf(hIndex)->GetSegmentCount(), 3);
}

std::uint32_t JexGetSegmentFieldname(JEXHANDLE hIndex, std::uint16_t usSegment, char *pucBuffer,
                                     std::uint16_t *pusLength)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, 3, 4)) return e;
    return o->GetSegmentFieldName(usSegment, pucBuffer, pusLength);
}

std::uint32_t JexGetSegmentOffset(JEXHANDLE hIndex, std::uint16_t usSegment, std::uint16_t *pusOffset)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pusOffset, 3)) return e;
    return o->GetSegmentOffset(usSegment, pusOffset);
}

std::uint32_t JexGetSegmentFieldNumbers(JEXHANDLE hIndex, std::uint16_t *pusNumbers, std::uint16_t *pusCount)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // The count must be known to be readable before its value sizes the array, at two bytes per
    // field number.
    if (!VukCanRead(pusCount, 2) || !VukCanWrite(pusCount, 2)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pusNumbers, std::size_t(*pusCount) * 2)) return VukParameterError(VUK_E_POINTER, 3);
    return o->GetSegmentFieldNumbers(pusNumbers, pusCount);
}

std::uint32_t JexIsSegmentDescending(JEXHANDLE hIndex, std::uint16_t usSegment, std::uint16_t *pbDescending)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // IsSegmentDescending answers through a bool pointer, while the export has a 16-bit flag;
    // VukPutFlag stands between the two.
    return VukPutFlag(pbDescending, 2, [&](bool *pb) { return o->IsSegmentDescending(usSegment, pb); });
}

std::uint32_t JexStepIndexKey(JEXHANDLE hIndex, std::uint8_t *pucKey, std::uint16_t usLength, std::int16_t sDirection)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (!VukCanRead(pucKey, usLength) || !VukCanWrite(pucKey, usLength)) return VukParameterError(VUK_E_POINTER, 2);
    if (sDirection != 1 && sDirection != -1) return VukParameterError(VUK_E_OPTION, 4);
    // The step works on a copy because NextKey and PreviousKey take a vector, whose size they
    // could change.
    std::vector<std::uint8_t> k(pucKey, pucKey + usLength);
    if (sDirection == 1) o->NextKey(k);
    else o->PreviousKey(k);
    // The smaller of the two sizes is copied, so the caller's buffer is never overrun. With
    // usLength 4, a 5-byte result is cut to 4 bytes, and a 3-byte one leaves the last byte as it
    // was.
    std::memcpy(pucKey, k.data(), std::min<std::size_t>(k.size(), usLength));
    return 0;
}

} // namespace jexapi

namespace jexapi {

std::uint32_t JexGetIndexHandleByExpr(JEXHANDLE hTable, const char *pucExpr, std::uint32_t ulDescending,
                                      JEXHANDLE *phIndex)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    // Only zero or the exact descending flag is accepted, so the test against zero below can serve
    // as the direction.
    if (ulDescending != 0 && ulDescending != VUK_ORDER_DESCENDING)
        return JexSetLastError(VUK_E_OPTION, "Parameter 3 must be set to JEX_ASCENDING or JEX_DESCENDING");
    if (std::uint32_t e = VukOut(phIndex, 4)) return e;
    // The first match in list order wins. Expressions are compared without regard to case, and
    // direction must agree too, so an ascending and a descending order on the same expression are
    // told apart.
    for (const CINDEX_ORDER *o : t->indexOrders)
        if (!IsFts(o) && strcasecmp(o->GetExpression(), pucExpr) == 0 && o->IsDescending() == (ulDescending != 0))
            return PutHandle(phIndex, o);
    return JexSetLastError(5116, nullptr);
}

std::uint32_t JexGetNumFTSIndexes(JEXHANDLE hTable, std::uint16_t *pusNum)
{
    const CTABLE *t = VukTableOrCursorOf(hTable);
    return VukPut(pusNum, std::count_if(t->indexOrders.begin(), t->indexOrders.end(), IsFts), 2);
}

std::uint32_t JexGetFTSIndexes(JEXHANDLE hTable, JEXHANDLE *ahIndex, std::uint16_t *pusArrayLen)
{
    return ListOrders(VukTableOrCursorOf(hTable), true, ahIndex, pusArrayLen);
}

std::uint32_t JexConvertKeyToDouble(const std::uint8_t *pucKey, double *pdValue)
{
    // Eight bytes are read whatever the key's real length, so the caller must supply at least that
    // many. No index handle is involved.
    if (!VukCanRead(pucKey, 8)) return VukParameterError(VUK_E_POINTER, 1);
    if (std::uint32_t e = VukOut(pdValue, 2)) return e;
    *pdValue = VukKeyToDouble(pucKey);
    return 0;
}

} // namespace jexapi

namespace jexapi {

// ---- index files

std::uint32_t JexOpenIndex(JEXHANDLE hTable, const char *pucName, JEXHANDLE *ahIndex, std::uint16_t *pusArrayLen)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (!VukCanRead(pusArrayLen, 2) || !VukCanWrite(pusArrayLen, 2)) return VukParameterError(VUK_E_POINTER, 4);
    if (!VukCanWrite(ahIndex, std::size_t(*pusArrayLen) * 4)) return VukParameterError(VUK_E_POINTER, 3);
    if (std::uint32_t e = VukInString(pucName, 2)) return e;
    // The longest name accepted has 259 characters.
    if (std::strlen(pucName) >= 260) return VukParameterError(VUK_E_NAME_TOO_LONG, 2);
    // A file already open on this table is not opened twice. Its handles are still delivered, and
    // then 5065 is returned, so a caller can treat that code as a notice and use the array. The
    // name is compared with szName as written, ignoring case.
    for (const CINDEX_FILE *f : t->indexFiles)
        if (strcasecmp(f->szName, pucName) == 0) {
            if (std::uint32_t e = f->GetOrders(ahIndex, pusArrayLen)) return e;
            return JexSetLastError(5065, nullptr);
        }
    auto *f = VukNewObject<CINDEX_FILE>(t, pucName, -1, std::uint16_t(0), false);
    if (!f) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // The object exists even when opening failed, so its status is read from ulResult. The code is
    // copied into e first because f is gone after the delete.
    if (const std::uint32_t e = f->ulResult) {
        VukDeleteObject(f);
        return e;
    }
    return f->GetOrders(ahIndex, pusArrayLen);
}

std::uint32_t JexCloseIndex(JEXHANDLE hIndex)
{
    // The handle names one order, but what gets closed is the whole file it belongs to.
    CINDEX_FILE *f = VukOrderOf(hIndex)->pFile;
    if (!f) return VUK_INTERNAL_ERROR(VUK_E_ORDER);
    // Structural files are refused here with an error, while JexCloseAllIndexes passes over them
    // silently.
    if (f->bStructural) return JexSetLastError(5089, "Can't close an autoopen index.");
    VukDeleteObject(f);
    return 0;
}

std::uint32_t JexCloseAllIndexes(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The loop runs over a copy of the list, so it does not depend on t->indexFiles staying
    // unchanged while files are deleted.
    const std::vector<CINDEX_FILE *> files = t->indexFiles;
    for (CINDEX_FILE *f : files)
        if (!f->bStructural) VukDeleteObject(f);
    return 0;
}

std::uint32_t JexGetIndexFilename(JEXHANDLE hIndex, std::uint16_t usOption, char *pucName, std::uint16_t *pusLength)
{
    const CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (usOption < 1 || usOption > 3) return VukParameterError(VUK_E_OPTION, 2);
    if (std::uint32_t e = VukOutBuffer(pucName, pusLength, 3, 4)) return e;
    const char *pszPath = o->pFile ? o->pFile->szName : "";
    // 1 the base name, 2 with its extension, 3 the whole path.
    const char *pszBase = std::strrchr(pszPath, '/');
    // Both separators are recognised and the later one wins: for "a/b\c.x" the backslash is
    // further on, so the base is "c.x".
    if (const char *b = std::strrchr(pszPath, '\\'); b && (!pszBase || b > pszBase)) pszBase = b;
    // For "/data/cust.cdx", option 3 keeps everything and the others start at "cust.cdx". A path
    // without a separator is already its own base name.
    pszBase = usOption == 3 ? pszPath : pszBase ? pszBase + 1 : pszPath;
    std::size_t n = std::strlen(pszBase);
    // The dot is sought in the base name only, so dots in directory names do not count. The last
    // one decides: "a.b.cdx" gives "a.b", and a name without a dot stays whole.
    if (usOption == 1)
        if (const char *dot = std::strrchr(pszBase, '.')) n = std::size_t(dot - pszBase);
    return VukCopyString(pucName, pusLength, pszBase, std::uint32_t(n));
}

} // namespace jexapi

namespace jexapi {

std::uint32_t JexBuildKeyFromRecord(JEXHANDLE hIndex, const std::uint8_t *pucRecord, std::uint32_t ulRecordLen,
                                    std::uint8_t *pucKey, std::uint16_t *pusKeyLen)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    // One byte more than the stated record length must be readable. The length is widened before
    // adding 1, so with a 64-bit size the largest 32-bit value does not wrap to 0.
    if (!VukCanRead(pucRecord, std::size_t(ulRecordLen) + 1)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanRead(pusKeyLen, 2) || !VukCanWrite(pusKeyLen, 2)) return VukParameterError(VUK_E_POINTER, 5);
    if (!VukCanWrite(pucKey, *pusKeyLen)) return VukParameterError(VUK_E_POINTER, 4);
    // A longer record than the table's is accepted; only a shorter one is refused.
    if (ulRecordLen < o->pTable->ulRecordLength) return JexSetLastError(5073, "Building key.");
    // The room is saved before the count is replaced by the length needed. A caller offering 4
    // bytes for a 10-byte key gets 5031 and finds 10 in *pusKeyLen.
    const std::uint16_t usRoom = *pusKeyLen;
    *pusKeyLen = o->KeyLength();
    if (usRoom < o->KeyLength()) return JexSetLastError(5031, "Building key.");
    // The key is built whole (with its terminator) before the caller's part.
    std::vector<std::uint8_t> k(std::size_t(o->KeyLength()) + 1);
    // For a 10-byte key the work buffer holds 11 bytes and 10 are copied out. If building fails,
    // the caller's key buffer is left untouched, though the length has already been set.
    if (std::uint32_t e = o->BuildKey(pucRecord, k.data())) return e;
    std::memcpy(pucKey, k.data(), o->KeyLength());
    return 0;
}

} // namespace jexapi
