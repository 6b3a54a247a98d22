// Filters and optimized filters of the table object: the texts and their
// state on this side, the set commands and request 65 that make the table
// engine apply them while it moves, the record test, and clearing every
// order's scopes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "expr/exp_code.h"
#include "expr/exp_keys.h"
#include "expr/exp_types.h"
#include "platform/byteorder.h"
#include "platform/codepage.h"
#include "runtime/alloc.h"

namespace {

// Keeps a table's plain filter and its two optimized filters, one for the table (kind 1) and one
// for the cursor, in step with the table engine. Setting a filter converts its text to the table's
// character set, sends it, and keeps text, level and count here. RecordPassesFilter compiles a
// text on first use and caches the code, so methods that replace or clear a text drop its code
// too. Once an optimized set is changed by hand its text no longer describes it, and
// bWyxCustomized sends membership questions to the engine. CountRecords uses the kept level and
// count to avoid a walk.
constexpr std::uint8_t kSetClearFilter = 8;
constexpr std::uint8_t kSetWyxActive = 13;
constexpr std::uint8_t kSetWyxClear = 14;
constexpr std::uint8_t kSetCursorWyxClear = 17;
constexpr std::uint8_t kSetFilter = 35;

// By reference, because the test in RecordPassesFilter compiles a text when the member pointer
// itself is null.
void Drop(EXP_CODE *&p) { VukFreeExpressionCode(p); }

// The optimization level of the table engine's result byte.
std::uint8_t LevelOf(std::uint8_t ucByte) { return ucByte == 3 ? 1 : ucByte == 1 ? 2 : 3; }

// The length passed on excludes the terminator. A text never set is an empty vector without even a
// terminator, so it must not reach strlen and goes out as "" with length 0.
std::uint32_t CopyText(const std::vector<char> &text, char *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint32_t n = text.empty() ? 0 : std::uint32_t(std::strlen(text.data()));
    CTASK *t = VukGetTaskObject();
    if (!t) return JexSetLastError(5001, nullptr);
    return t->CopyOut(pucBuffer, pusLength, text.empty() ? "" : text.data(), n);
}

// The table optimized filter's state on this side goes.
void DropTableWYX(CTABLE *t)
{
    // An empty wyxText is what the other methods take as "no filter set". Level 3 is the one
    // LevelOf gives for a byte other than 1 or 3. The resolve choice and the options stay until
    // SetWYX overwrites them.
    t->wyxText.clear();
    t->wyxResidual.clear();
    Drop(t->pWyxCode);
    t->ulWyxCount = 0;
    t->bWyxActive = false;
    t->bWyxCustomized = false;
    t->ucWyxLevel = 3;
}

// The terminator is part of the vector: "A=1" gives four elements and "" gives one. A text set to
// "" is therefore not empty(), which is why some checks also look at the first character.
std::vector<char> TextOf(const char *p) { return std::vector<char>(p, p + std::strlen(p) + 1); }

// Expression texts reach the table engine in the table's character set: a
// table of OEM characters compares its records' bytes with OEM literals.
constexpr std::uint8_t kOemCharacters = 2;
// Converts a copy, so the text kept on this side stays in the caller's characters; the terminator
// is left out of the conversion.
std::vector<char> ForServer(const CTABLE &t, const char *p)
{
    std::vector<char> v = TextOf(p);
    if (t.ucCharType == kOemCharacters) plat::CharToOemBuff(v.data(), v.data(), std::uint32_t(v.size() - 1));
    return v;
}
// A vector of size 1 holds just the terminator and needs no conversion; otherwise the text must be
// terminated, since strlen sets the length.
void FromServer(const CTABLE &t, std::vector<char> &v)
{
    if (t.ucCharType == kOemCharacters && v.size() > 1)
        plat::OemToCharBuff(v.data(), v.data(), std::uint32_t(std::strlen(v.data())));
}

} // namespace

// Compiles from the converted text, so literals in the code match the bytes of the record it is
// later evaluated on. The caller owns the code returned in ppCode.
std::uint32_t CTABLE::CompileExpression(const char *pszText, EXP_CODE **ppCode, std::uint32_t ulRole)
{
    *ppCode = nullptr;
    if (!pszText || !*pszText) return JexSetLastError(5011, "Empty expressions are not valid.");
    if (bInMemory) return MemRefuseIndexOrFilter();
    const std::vector<char> text = ForServer(*this, pszText);
    if (std::uint32_t e = ExpCheckIndexExpr(szAlias, text.data(), ppCode, ulRole, usServerHandle))
        return JexSetLastError(e, nullptr);
    return 0;
}

// The pointer comes by value, so the caller's own copy is not changed and must not be used
// afterwards.
void CTABLE::FreeExpression(EXP_CODE *p) { Drop(p); }

// Frees compiled code alone; the texts and active flags stay as they are.
void CTABLE::FreeFilterObjects()
{
    Drop(pFilterCode);
    Drop(pWyxCode);
}

// ---- plain filter -------------------------------------------------------------------

std::uint32_t CTABLE::SetFilter(const char *pszText)
{
    // Null is refused, but "" goes through: filterText then holds a lone terminator, which
    // RecordPassesFilter treats as no filter and ClearFilter as nothing to clear.
    if (!pszText) return JexSetLastError(5021, nullptr);
    if (bInMemory) return MemRefuseIndexOrFilter();
    // Code compiled from the previous text would otherwise go on being used by RecordPassesFilter,
    // which does not compare code with text.
    Drop(pFilterCode);
    filterText = TextOf(pszText);
    const std::vector<char> sent = ForServer(*this, pszText);
    const std::uint32_t e = vqSetCommand(kSetFilter, bExact ? 1 : 2, reinterpret_cast<const std::uint8_t *>(sent.data()),
                                         std::uint32_t(sent.size()));
    // Keeps the setting the engine was given, so that a later change of bExact does not alter how
    // RecordPassesFilter compares.
    bFilterExact = bExact;
    // A filter the table engine refused is no filter.
    if (e) filterText.clear();
    return e;
}

std::uint32_t CTABLE::ClearFilter()
{
    if (filterText.empty() || !filterText[0]) return JexSetLastError(5037, nullptr);
    // This side forgets the filter before the command goes out, so a failing command is reported
    // with the text already gone.
    filterText.clear();
    Drop(pFilterCode);
    return vqSetCommand(kSetClearFilter, 0, nullptr, 0);
}

// With no filter set this returns an empty text and no error, unlike GetWYX.
std::uint32_t CTABLE::GetFilter(char *pucBuffer, std::uint16_t *pusLength)
{
    return CopyText(filterText, pucBuffer, pusLength);
}

// Tests in order of cost and precedence: valid record, deletion mark, optimized filter, plain
// filter. The first refusal ends it with *pb false and return value 0; a nonzero return means the
// test could not be made.
std::uint32_t CTABLE::RecordPassesFilter(bool *pb)
{
    *pb = false;
    if (!bRecordValid) return 0;
    CTASK *task = VukGetTaskObject();
    bool bDeleted = pucRecord[0] == '*';
    // The first record byte marks deletion. Other table types know '*' alone, while here anything
    // but a space or a zero byte counts.
    if (usTableType == VUK_TABLE_JXB) bDeleted = pucRecord[0] != ' ' && pucRecord[0] != 0;
    // Deleted records of this type are out whatever the setting; for the others ucShowDeleted
    // decides, and without a task object they count as shown.
    if (bDeleted && (usTableType == VUK_TABLE_JXB || (task && !task->ucShowDeleted))) return 0;
    // A logical expression evaluated on the current record.
    auto test = [&](EXP_CODE *&code, const std::vector<char> &text, const char *pszNotLogical, bool *pbOut) {
        // The code pointer is a reference to the member, so compiling happens once and later
        // records reuse it. Code that is not logical is dropped again, so it does not stay cached.
        if (!code) {
            if (std::uint32_t e = CompileExpression(text.data(), &code)) return e;
            if (plat::GetU16(ExpCodeBytes(code)) != EXP_T_LOGICAL) {
                Drop(code);
                return JexSetLastError(5011, pszNotLogical);
            }
        }
        // The result is a type byte followed by a 16-bit value: the logical tag followed by 1 is
        // true, and a different tag counts as false.
        std::uint8_t out[16] = {};
        std::uint16_t n = 0;
        if (std::uint32_t e = ExpEvalKey(code, pucRecord, ulRecord, ' ', bFilterExact, true, KeyForm(), out, sizeof out,
                                         100, &n, nullptr, usServerHandle))
            return JexSetLastError(e, nullptr);
        *pbOut = out[0] == EXP_TYPED_LOGICAL && plat::GetU16(out + 1) != 0;
        return std::uint32_t(0);
    };
    // Option bit 8 leaves the optimized filter out of this test, so options of 8 or 9 go straight
    // on to the plain filter.
    if (bWyxActive && !(ulWyxOptions & 8) && !wyxText.empty()) {
        bool bIn = false;
        // The text cannot answer for a set changed by hand, so the engine is asked, at the cost of
        // one request per record.
        if (bWyxCustomized) {
            if (std::uint32_t e = IsRecordInWYX(ulRecord, &bIn)) return e;
        } else if (std::uint32_t e = test(pWyxCode, wyxText, "The WYX expression does not return a logical result.",
                                         &bIn)) {
            return e;
        }
        if (!bIn) return 0;
    }
    if (!filterText.empty() && filterText[0])
        return test(pFilterCode, filterText, "The filter expression does not return a logical result.", pb);
    *pb = true;
    return 0;
}

// ---- optimized filters ---------------------------------------------------------------------

std::uint32_t CTABLE::vqWYXCommand(std::uint16_t usSub, std::uint32_t ulArgument, std::uint8_t ucTarget,
                                   const std::uint8_t *pucData, std::uint32_t ulData, std::uint8_t *pucByte,
                                   std::uint32_t *pulValue)
{
    if (bInMemory) return MemRefuse("vqWYXCommand");
    // Records read ahead, and a noted top, belong to the filter as it stood before this request,
    // so both go before it is sent.
    DiscardReadAhead();
    bGoTopNoted = false;
    VUK_HEADER h(65, usServerHandle, 16);
    h.U16(3, usSub);
    h.U32(5, ulArgument);
    h.U8(9, ucTarget);
    h.U8(10, 1);
    h.U8(11, bExact ? 1 : 0);
    h.U32(12, 0);
    // The reply is nine bytes: a result byte at offset 4 and a 32-bit value at offset 5. Either
    // may be skipped by passing null.
    std::uint8_t r[9] = {};
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWYXCommand", h, r, 9, pucData, ulData)) return e;
    if (pucByte) *pucByte = r[4];
    if (pulValue) *pulValue = plat::GetU32(r + 5);
    return 0;
}

// Sends the text and returns level, count and residual. Active flags and kept texts are left to
// the callers, which is how EvalWYX can use it without setting a filter.
std::uint32_t CTABLE::vqBuildWYX(const char *pszText, std::uint16_t usKind, bool bKeep, bool bResolve,
                                 std::uint32_t ulOpt, std::uint8_t *pucLevel, std::uint32_t *pulCount,
                                 std::vector<char> *pResidual)
{
    if (bInMemory) return MemRefuse("vqBuildWYX");
    DiscardReadAhead();
    bGoTopNoted = false;
    VUK_HEADER h(65, usServerHandle, 16);
    h.U16(3, usKind == 1 ? 3 : 7);
    h.U32(5, ulRecordCount + 1024);
    h.U8(9, bKeep ? 1 : 0);
    h.U8(10, bResolve ? 1 : 0);
    h.U8(11, bExact ? 1 : 0);
    h.U32(12, ulOpt);
    (usKind == 1 ? bWyxExact : bCursorWyxExact) = bExact;
    const std::vector<char> sent = ForServer(*this, pszText);
    const std::size_t n = sent.size() - 1;
    // For a text of 10 characters this is 22 bytes, of which 21 are offered to the reply; the last
    // stays zero, so the residual is terminated even when the reply fills its room.
    std::vector<char> residual(2 * n + 2, 0);
    std::uint8_t r[9] = {};
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = VukSendHeader(pConnection, "vqBuildWYX", h, r, 9, reinterpret_cast<const std::uint8_t *>(sent.data()),
                                        std::uint32_t(n + 1), reinterpret_cast<std::uint8_t *>(residual.data()),
                                        std::uint32_t(residual.size() - 1), &ulGot))
        return e;
    *pucLevel = LevelOf(r[4]);
    *pulCount = plat::GetU32(r + 5);
    if (pResidual) {
        // Limits the reported length to the room offered, then ends the text at its first zero
        // byte.
        residual.resize(std::min<std::size_t>(ulGot, residual.size() - 1));
        residual.push_back(0);
        *pResidual = std::vector<char>(residual.data(), residual.data() + std::strlen(residual.data()) + 1);
        FromServer(*this, *pResidual);
    }
    return 0;
}

std::uint32_t CTABLE::SetWYX(const char *pszText, std::uint16_t usResolve, std::uint16_t usKind, std::uint32_t ulOpt)
{
    if (!pszText || !*pszText) return JexSetLastError(5011, "Empty expressions are not valid.");
    bWyxCustomized = false;
    // The filter is built over the records as they are written.
    if (std::uint32_t e = WriteRecord()) return e;
    if (usKind == 1) {
        // The old filter goes before the new one is built, so a failed build leaves wyxText empty
        // and RefreshWYX or GetWYX report 5037.
        wyxText.clear();
        wyxResidual.clear();
        Drop(pWyxCode);
        // Only an asked-for resolve resolves now; "later" is not "now".
        ucWyxResolve = usResolve == 1 ? 1 : 0;
        ulWyxOptions = ulOpt;
    }
    std::uint8_t ucLevel = 3;
    std::uint32_t ulCount = 0;
    std::vector<char> residual;
    const std::uint32_t e =
        vqBuildWYX(pszText, usKind, true, usKind == 1 ? ucWyxResolve != 0 : usResolve == 1, ulOpt, &ucLevel,
                   &ulCount, &residual);
    if (e) {
        if (usKind == 1) bWyxActive = false;
        else bCursorWyxSet = bCursorWyxBuilt = false;
        return e;
    }
    if (usKind == 1) {
        bWyxActive = true;
        wyxText = TextOf(pszText);
        // Size 1 is a bare terminator, meaning no residual; wyxResidual then stays empty as
        // cleared above.
        if (residual.size() > 1) wyxResidual = residual;
        ucWyxLevel = ucLevel;
        ulWyxCount = ulCount;
    } else {
        bCursorWyxSet = bCursorWyxBuilt = true;
        cursorWyxText = TextOf(pszText);
        ucCursorWyxLevel = ucLevel;
        ulCursorWyxCount = ulCount;
    }
    return 0;
}

// Builds again from the kept text with the resolve choice and options of the last SetWYX, but with
// the current bExact. Success also activates a filter that was switched off.
std::uint32_t CTABLE::RefreshWYX()
{
    if (wyxText.empty()) return JexSetLastError(5037, "You must call JexSetWYX first.");
    if (std::uint32_t e = WriteRecord()) return e;
    wyxResidual.clear();
    const std::vector<char> text = wyxText;
    std::uint8_t ucLevel = 3;
    std::uint32_t ulCount = 0;
    std::vector<char> residual;
    if (std::uint32_t e = vqBuildWYX(text.data(), 1, true, ucWyxResolve != 0, ulWyxOptions, &ucLevel, &ulCount,
                                     &residual)) {
        // After a failed rebuild the filter counts as not set, and SetWYX has to be called again.
        wyxText.clear();
        Drop(pWyxCode);
        bWyxActive = false;
        return e;
    }
    if (residual.size() > 1) wyxResidual = residual;
    ucWyxLevel = ucLevel;
    ulWyxCount = ulCount;
    bWyxActive = true;
    return 0;
}

std::uint32_t CTABLE::EvalWYX(const char *pszText, std::uint16_t *pusLevel)
{
    *pusLevel = 3;
    if (!pszText || !*pszText) return JexSetLastError(5011, "Empty expressions are not valid.");
    std::uint8_t ucLevel = 3;
    std::uint32_t ulCount = 0;
    // Sub-command 3 without keep: the level, no filter.
    const std::uint32_t e = vqBuildWYX(pszText, 1, false, false, 0, &ucLevel, &ulCount, nullptr);
    *pusLevel = e ? 3 : ucLevel;
    return e;
}

std::uint32_t CTABLE::ActivateWYX(bool bActive)
{
    if (wyxText.empty()) return JexSetLastError(5037, "You must call JexSetWYX first.");
    // No command is sent when the state already matches. Below, the flag changes once the engine
    // has accepted, so both sides agree after a failure.
    if (bWyxActive == bActive) return 0;
    if (std::uint32_t e = vqSetCommand(kSetWyxActive, bActive ? 1 : 0, nullptr, 0)) return e;
    bWyxActive = bActive;
    return 0;
}

std::uint32_t CTABLE::ClearWYX(std::uint16_t usKind)
{
    if (usKind == 1) {
        if (wyxText.empty()) return JexSetLastError(5037, "You must call JexSetWYX first.");
        DropTableWYX(this);
        return vqSetCommand(kSetWyxClear, 0, nullptr, 0);
    }
    // The cursor's filter is cleared without asking whether one is set, and the state here goes
    // even if the command fails.
    const std::uint32_t e = vqSetCommand(kSetCursorWyxClear, 0, nullptr, 0);
    ulCursorWyxCount = 0;
    bCursorWyxSet = bCursorWyxBuilt = false;
    cursorWyxText.clear();
    ucCursorWyxLevel = 3;
    return e;
}

std::uint32_t CTABLE::GetWYX(char *pucBuffer, std::uint16_t *pusLength)
{
    if (wyxText.empty()) {
        *pusLength = 0;
        return JexSetLastError(5037, "You must call JexSetWYX first.");
    }
    return CopyText(wyxText, pucBuffer, pusLength);
}

std::uint32_t CTABLE::GetWYXCount(std::uint16_t usWhich, std::uint32_t *pulCount)
{
    *pulCount = 0;
    // The high bit selects the cursor's filter: 0x8000 asks for its count, 1 for the table's. The
    // table's filter must also be active, not just set.
    if (usWhich & 0x8000) {
        if (!bCursorWyxSet) return JexSetLastError(5037, "You must call JexSetCursorWYX first.");
        *pulCount = ulCursorWyxCount;
        return 0;
    }
    if (!bWyxActive) return JexSetLastError(5037, "You must call JexSetWYX first.");
    *pulCount = ulWyxCount;
    return 0;
}

// The residual is optional: without a buffer or a length pointer just the level is returned. No
// filter being set is not an error here.
std::uint32_t CTABLE::GetWYXOptLevel(std::uint16_t *pusLevel, char *pucResidual, std::uint16_t *pusLength)
{
    *pusLevel = ucWyxLevel;
    if (!pucResidual || !pusLength) return 0;
    return CopyText(wyxResidual, pucResidual, pusLength);
}

// Number 0 stands for the current record. The engine answers from its own set, so changes made by
// CustomizeWYX and AddToWYX count.
std::uint32_t CTABLE::IsRecordInWYX(std::uint32_t ulNumber, bool *pbIn)
{
    *pbIn = false;
    std::uint8_t ucByte = 0;
    if (std::uint32_t e = vqWYXCommand(2, ulNumber ? ulNumber : ulRecord, 0, nullptr, 0, &ucByte, nullptr)) return e;
    *pbIn = ucByte != 0;
    return 0;
}

std::uint32_t CTABLE::CustomizeWYX(std::uint16_t usOperation, const std::uint32_t *pulRecords, std::uint32_t ulCount)
{
    if (!pulRecords && ulCount) return JexSetLastError(5021, nullptr);
    // Record numbers in one request each of at most the data a request holds.
    constexpr std::uint32_t kBatch = 16000;
    // Set before the first request, because a later batch may fail after earlier ones went
    // through. ulWyxCount is not updated here, and this flag keeps CountRecords from using it.
    bWyxCustomized = true;
    const std::uint16_t usSub = usOperation == 1 ? 4 : usOperation == 2 ? 5 : 6;
    std::vector<std::uint8_t> data;
    // 40000 records go out as 16000, 16000 and 8000. A count of 0 still sends one request without
    // data, and the break below ends the loop.
    for (std::uint32_t at = 0; at < ulCount || (at == 0 && ulCount == 0); at += kBatch) {
        const std::uint32_t k = std::min(kBatch, ulCount - at);
        data.assign(std::size_t(k) * 4, 0);
        for (std::uint32_t i = 0; i < k; ++i) plat::PutU32(data.data() + 4 * i, pulRecords[at + i]);
        if (std::uint32_t e = vqWYXCommand(usSub, k, 0, data.data(), std::uint32_t(data.size()), nullptr, nullptr))
            return e;
        if (ulCount == 0) break;
    }
    return 0;
}

std::uint32_t CTABLE::MergeWYX()
{
    if (wyxText.empty()) return JexSetLastError(5037, "You must call JexSetWYX first.");
    // The table's filter ends on this side and the cursor's takes over, with the count the engine
    // returns for the merged set.
    DropTableWYX(this);
    bCursorWyxSet = bCursorWyxBuilt = true;
    std::uint32_t ulCount = 0;
    if (std::uint32_t e = vqWYXCommand(8, 0, 0, nullptr, 0, nullptr, &ulCount)) return e;
    ulCursorWyxCount = ulCount;
    return 0;
}

std::uint32_t CTABLE::AddToWYX(const char *pszText, std::uint16_t usOperation, std::uint16_t usKind)
{
    if (!pszText || !*pszText) return JexSetLastError(5011, "Empty expressions are not valid.");
    const bool bHave = usKind == 1 ? !wyxText.empty() : bCursorWyxSet;
    // With nothing to add to, the text becomes a new filter, resolved at once and without options,
    // whatever usOperation says.
    if (!bHave) return SetWYX(pszText, 1, usKind, 0);
    std::uint32_t ulCount = 0;
    const std::vector<char> sent = ForServer(*this, pszText);
    if (std::uint32_t e = vqWYXCommand(usOperation == 1 ? 9 : 10, ulRecordCount + 1024, usKind == 1 ? 1 : 7,
                                       reinterpret_cast<const std::uint8_t *>(sent.data()), std::uint32_t(sent.size()),
                                       nullptr, &ulCount))
        return e;
    if (usKind == 1) {
        // wyxText still holds the first expression, so from here on it no longer describes the
        // set.
        bWyxCustomized = true;
        ulWyxCount = ulCount;
    } else {
        ulCursorWyxCount = ulCount;
    }
    return 0;
}

// Takes over a cursor filter reported along with a move to the top; code 0 means nothing to note.
// The code maps as in LevelOf, so 3 becomes level 1. Set but not built tells it from a filter made
// by SetWYX.
void CTABLE::NoteCursorFilterFromTop(std::uint8_t ucCode, std::uint32_t ulCount)
{
    if (!ucCode) return;
    ucCursorWyxLevel = ucCode == 3 ? 1 : ucCode == 1 ? 2 : 3;
    ulCursorWyxCount = ulCount;
    bCursorWyxBuilt = false;
    bCursorWyxSet = true;
}

// Empties the scopes held on this side and sends nothing; the orders themselves stay.
std::uint32_t CTABLE::ClearAllScopes()
{
    for (CINDEX_ORDER *o : indexOrders) {
        o->topScope.clear();
        o->bottomScope.clear();
    }
    return 0;
}

std::uint32_t CTABLE::CountRecords(bool bIgnoreOptimizedCount, std::uint32_t *pulCount)
{
    *pulCount = 0;
    // An optimized filter's count is the answer when it names exactly the
    // records a walk would show: no filter text besides it, no deleted
    // records hidden that it may hold, and a filter the table engine
    // resolved completely.
    const CTASK *task = VukPeekTaskObject();
    const bool bDeletedShown = usTableType == VUK_TABLE_JXB || !task || task->ucShowDeleted;
    // Exactly one optimized filter must be in force. With both, neither count alone describes the
    // records shown; with none, there is no count to use.
    if (filterText.empty() && bDeletedShown && !bIgnoreOptimizedCount && bWyxActive != bCursorWyxSet) {
        if (bWyxActive && !bWyxCustomized && (ucWyxLevel == 1 || ucWyxResolve == 1)) {
            *pulCount = ulWyxCount;
            return 0;
        }
        if (bCursorWyxSet && ucCursorWyxLevel == 1) {
            *pulCount = ulCursorWyxCount;
            return 0;
        }
    }
    // The walk moves the current record, so number, validity and both end flags are saved to put
    // the position back.
    const std::uint32_t ulSaved = ulRecord;
    const bool bValid = bRecordValid, bWasBof = bBof, bWasEof = bEof;
    std::uint32_t n = 0;
    std::uint32_t e = GotoTop(pCurrentOrder);
    while (!e && !bEof) {
        ++n;
        e = Skip(1, pCurrentOrder);
    }
    if (e) return e;
    *pulCount = n;
    // A valid record is read again by its number. Otherwise there is none to return to, and the
    // number and flags are written after GotoPhantomRecord so that the saved values are the ones
    // that remain.
    if (bValid) return GotoRecord(ulSaved);
    GotoPhantomRecord();
    ulRecord = ulSaved;
    bBof = bWasBof;
    bEof = bWasEof;
    return 0;
}
