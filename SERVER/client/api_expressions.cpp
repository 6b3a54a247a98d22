// Exports that evaluate a caller's xBase expression against the current
// record of a table, test it, and search with locate and continue.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <map>
#include <memory>
#include <vector>
#include <mutex>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "expr/exp_code.h"
#include "expr/exp_keys.h"
#include "expr/exp_types.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"

namespace {

// A compiled expression of a table, freed when it goes (the code does not
// depend on the table object, which may have gone first).
struct COMPILED {
    // Identifies the table object the code was compiled for. JexLocate compares it with what the
    // handle resolves to now, so an entry whose handle has since been given to another table is
    // recognised as stale.
    CTABLE *t = nullptr;
    EXP_CODE *pCode = nullptr;
    COMPILED() = default;
    // Copying is barred because two copies would free the same code twice. Where an entry has to
    // move into a map it is held by unique_ptr instead.
    COMPILED(const COMPILED &) = delete;
    COMPILED &operator=(const COMPILED &) = delete;
    ~COMPILED() { VukFreeExpressionCode(pCode); }
    // The first 16-bit word of the compiled code is its result type, so this may be called only
    // after a successful compile.
    std::uint16_t ResultType() const { return plat::GetU16(ExpCodeBytes(pCode)); }
};

std::uint32_t Compile(CTABLE *t, const char *pszText, COMPILED *pOut)
{
    pOut->t = t;
    return t->CompileExpression(pszText, &pOut->pCode);
}

// The API's type code of a compiled result type (0: not usable here).
std::uint16_t TypeCode(std::uint16_t usResult)
{
    // Numbers held as text still count as numeric. A date's code depends on the form the
    // expression yields: EXP_T_JULIAN gives 2, EXP_T_DATETEXT gives 4.
    switch (usResult) {
    case EXP_T_LOGICAL: return 1;
    case EXP_T_NUMBER:
    case EXP_T_JULIAN:
    case EXP_T_NUMTEXT: return 2;
    case EXP_T_CHAR:
    case EXP_T_DATETEXT: return 4;
    case EXP_T_STAMP:
    case EXP_T_BINARY:
    case EXP_T_TIME: return 16;
    default: return 0;
    }
}

// The value of a compiled expression on the table's current record in the
// typed form (a type byte, then the value).
std::uint32_t Evaluate(CTABLE *t, const EXP_CODE *pCode, std::uint8_t *pucOut, std::uint16_t usRoom)
{
    // The length is dropped here, so this helper suits callers that need only the type byte and a
    // fixed-size value. Those that need the length call ExpEvalKey themselves.
    std::uint16_t n = 0;
    // A failure is recorded as the last error at this point, so callers return the code without
    // setting it again.
    if (std::uint32_t e = ExpEvalKey(pCode, t->pucRecord, t->ulRecord, ' ', t->bExact, true, t->KeyForm(), pucOut,
                                     usRoom, 100, &n, nullptr, t->usServerHandle))
        return JexSetLastError(e, nullptr);
    return 0;
}

// An evaluation error counts as not true, so during a locate a record whose condition cannot be
// evaluated is passed over like one that does not match.
bool IsTrue(CTABLE *t, const EXP_CODE *pCode)
{
    std::uint8_t out[16] = {};
    if (Evaluate(t, pCode, out, sizeof out)) return false;
    // The type byte is tested first because the 16-bit value behind it is a truth value only for a
    // logical result.
    return out[0] == EXP_TYPED_LOGICAL && plat::GetU16(out + 1) != 0;
}

// The compiled condition of each table's locate, by handle: a table that
// went since frees its entry at the next locate.
std::mutex mLocates;
// One entry per handle, so a new locate replaces the condition of the previous one. The entry has
// to outlive JexLocate, because JexContinue brings no condition of its own.
std::map<std::uint32_t, std::unique_ptr<COMPILED>> locates;

// Callback given to CTABLE::Locate; pv is the COMPILED that JexLocate keeps in the map above.
bool LocateTest(CTABLE *t, void *pv) { return IsTrue(t, static_cast<COMPILED *>(pv)->pCode); }

// The relation keys of each parent: the compiled expression and the child
// order whose key form it is evaluated in. Freed when the parent's
// relations are cleared, or at the next relation once the parent went.
struct RELATION_KEY {
    // The expression is compiled against the parent, while the three fields after it are copied
    // from the child order when the relation is set. RelationKey therefore need not go back to the
    // order.
    COMPILED code;
    std::uint8_t ucKind = 0;
    std::uint8_t ucPad = ' ';
    std::uint16_t usKeyLength = 0;
};
std::mutex mRelations;
// Each relation holds a raw pointer to its key. The unique_ptr keeps that address fixed when the
// vector grows or the map changes.
std::map<std::uint32_t, std::vector<std::unique_ptr<RELATION_KEY>>> relationKeys;

std::uint32_t RelationKey(CTABLE *pParent, void *pv, std::uint8_t *pucKey, std::uint16_t *pusLength)
{
    const auto *k = static_cast<const RELATION_KEY *>(pv);
    std::uint16_t n = 0;
    // The key may exceed neither the caller's room nor the child order's key length: with room for
    // 256 bytes and a key length of 10, 10 bytes are used. The length reported back is capped at
    // the same figure.
    const std::uint16_t usRoom = std::min<std::uint16_t>(*pusLength, k->usKeyLength);
    // Evaluated on the parent's record but with the child's pad byte and key form, and without the
    // leading type byte, so that the result can be compared with keys of the child order.
    if (std::uint32_t e = ExpEvalKey(k->code.pCode, pParent->pucRecord, pParent->ulRecord, k->ucPad, false, false,
                                     k->ucKind, pucKey, usRoom, 100, &n, nullptr, pParent->usServerHandle))
        return JexSetLastError(e, nullptr);
    *pusLength = std::min(n, usRoom);
    return 0;
}

std::uint32_t Relate(JEXHANDLE hParent, JEXHANDLE hChildOrder, const char *pucExpr, bool bScoped)
{
    CTABLE *t = VukTableOrCursorOf(hParent);
    // The order handle is checked before it is resolved, as the order's fields are read further
    // down.
    if (!VukValidateIndexOrderHandle(hChildOrder)) return VUK_E_ORDER;
    CINDEX_ORDER *o = VukOrderOf(hChildOrder);
    if (std::uint32_t e = VukInString(pucExpr, 3)) return e;
    auto k = std::make_unique<RELATION_KEY>();
    if (std::uint32_t e = Compile(t, pucExpr, &k->code)) return e;
    k->ucKind = o->pTable->KeyForm();
    k->ucPad = o->ucPad;
    k->usKeyLength = o->KeyLength();
    RELATION_KEY *p = k.get();
    {
        std::lock_guard<std::mutex> g(mRelations);
        // Entries whose parent handle no longer resolves to a table are dropped here; there is no
        // hook that does it when a table closes.
        for (auto at = relationKeys.begin(); at != relationKeys.end();)
            at = VukTableOrCursorOf(at->first) ? std::next(at) : relationKeys.erase(at);
        // Appended, not replaced: keys of the parent's earlier relations must stay alive, since
        // those relations still point at them.
        relationKeys[hParent].push_back(std::move(k));
    }
    // The key is registered before the table learns its address, so the pointer passed here
    // already has an owner that outlives this call.
    return t->SetRelation(o->pTable, &o->stWire, &RelationKey, p, bScoped);
}

} // namespace

namespace jexapi {

std::uint32_t JexEvalLogicalExpr(JEXHANDLE hTable, const char *pucExpr, std::uint16_t *pbResult)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The second argument of these checks is the position of the parameter in the export's own
    // list, which the error reports.
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pbResult, 3)) return e;
    COMPILED c;
    if (std::uint32_t e = Compile(t, pucExpr, &c)) return e;
    // The type is known from the compiled code, so an expression of the wrong kind is refused
    // without evaluating it.
    if (c.ResultType() != EXP_T_LOGICAL) return JexSetLastError(5011, nullptr);
    std::uint8_t out[16] = {};
    if (std::uint32_t e = Evaluate(t, c.pCode, out, sizeof out)) return e;
    *pbResult = plat::GetU16(out + 1) != 0 ? 1 : 0;
    return 0;
}

std::uint32_t JexEvalNumericExpr(JEXHANDLE hTable, const char *pucExpr, double *pdResult)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pdResult, 3)) return e;
    COMPILED c;
    if (std::uint32_t e = Compile(t, pucExpr, &c)) return e;
    const std::uint16_t us = c.ResultType();
    if (us != EXP_T_NUMBER && us != EXP_T_JULIAN && us != EXP_T_NUMTEXT) return JexSetLastError(5011, nullptr);
    std::uint8_t out[64] = {};
    std::uint16_t n = 0;
    // Called directly instead of through Evaluate because the numeric text case needs the length
    // n.
    if (std::uint32_t e = ExpEvalKey(c.pCode, t->pucRecord, t->ulRecord, ' ', t->bExact, true, t->KeyForm(), out,
                                     sizeof out - 1, 100, &n, nullptr, t->usServerHandle))
        return JexSetLastError(e, nullptr);
    switch (out[0]) {
    // The length n includes the type byte, so n = 6 means five characters of text. With n at 0 or
    // 1 the text is empty.
    case EXP_TYPED_NUMTEXT: {
        // An empty numeric text is 0.
        const std::string text(reinterpret_cast<const char *>(out + 1), n > 1 ? std::size_t(n - 1) : 0);
        *pdResult = text.find_first_not_of(' ') == std::string::npos ? 0.0 : std::strtod(text.c_str(), nullptr);
        return 0;
    }
    case EXP_TYPED_DOUBLE: {
        double d = 0;
        // Copied bytewise because the value sits one byte into the buffer and so is not aligned
        // for a double.
        std::memcpy(&d, out + 1, sizeof d);
        *pdResult = d;
        return 0;
    }
    case EXP_TYPED_INT32:
    // The cast to a signed type comes before the widening, so the bytes of 0xFFFFFFFF give -1 and
    // not 4294967295.
    case EXP_TYPED_DATE: *pdResult = double(std::int32_t(plat::GetU32(out + 1))); return 0;
    // Integers beyond 2 to the power of 53 may be rounded, as a double cannot hold each of them
    // exactly.
    case EXP_TYPED_INT64: *pdResult = double(std::int64_t(plat::GetU64(out + 1))); return 0;
    // Money is a count of ten-thousandths: a stored 125000 gives 12.5.
    case EXP_TYPED_MONEY: *pdResult = double(std::int64_t(plat::GetU64(out + 1))) / 10000.0; return 0;
    default: return JexSetLastError(5011, nullptr);
    }
}

std::uint32_t JexEvalStringExpr(JEXHANDLE hTable, const char *pucExpr, char *pucResult, std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pucResult, pusLength, 3, 4)) return e;
    COMPILED c;
    if (std::uint32_t e = Compile(t, pucExpr, &c)) return e;
    const std::uint16_t us = c.ResultType();
    // EXP_T_JULIAN is accepted here as well as in JexEvalNumericExpr; this export returns its key
    // form, the other its day number.
    if (us != EXP_T_STAMP && us != EXP_T_BINARY && us != EXP_T_CHAR && us != EXP_T_DATETEXT && us != EXP_T_TIME &&
        us != EXP_T_JULIAN)
        return JexSetLastError(5011, nullptr);
    // Character values as they are (the key form would pad them to the
    // area); the other kinds in the key form of the table's type.
    const bool bText = us == EXP_T_CHAR;
    // Room for one type byte and 4082 bytes of value, which is the cap applied to the length
    // below.
    std::vector<std::uint8_t> out(4083);
    std::uint16_t n = 0;
    if (std::uint32_t e = ExpEvalKey(c.pCode, t->pucRecord, t->ulRecord, ' ', t->bExact, bText, t->KeyForm(),
                                     out.data(), std::uint16_t(out.size()), 100, &n, nullptr, t->usServerHandle))
        return JexSetLastError(e, nullptr);
    // The typed form used for character values starts with a type byte that is not part of the
    // text; the key form has none.
    const std::size_t at = bText ? 1 : 0;
    // The comparison keeps the unsigned subtraction from wrapping when nothing came back. A text
    // result with n = 11 gives 10 characters, and one with n = 0 gives none.
    const std::uint32_t len = std::min<std::uint32_t>(n > at ? n - std::uint32_t(at) : 0, 4082);
    return VukCopyString(pucResult, pusLength, reinterpret_cast<const char *>(out.data() + at), len);
}

std::uint32_t JexEvalTestExpr(JEXHANDLE hTable, const char *pucExpr, std::uint16_t *pusType)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pusType, 3)) return e;
    COMPILED c;
    if (std::uint32_t e = Compile(t, pucExpr, &c)) return e;
    const std::uint16_t us = TypeCode(c.ResultType());
    // Types that TypeCode does not map are refused here, although the expression compiled.
    if (!us) return JexSetLastError(5011, nullptr);
    *pusType = us;
    return 0;
}

std::uint32_t JexIsExprValid(JEXHANDLE hTable, const char *pucExpr, std::uint16_t *pbValid)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pbValid, 3)) return e;
    *pbValid = 0;
    COMPILED c;
    std::uint8_t out[400];
    // Valid means that the expression compiles and also evaluates on the current record, within
    // 400 bytes. One that compiles but fails on this record is reported as not valid.
    if (Compile(t, pucExpr, &c) == 0 && Evaluate(t, c.pCode, out, sizeof out) == 0) *pbValid = 1;
    // A failed compile or evaluation is the answer here and not an error of the call, so no trace
    // of it is left. Bad arguments still return their error above.
    JexClearLastError();
    return 0;
}

std::uint32_t JexLocate(JEXHANDLE hTable, const char *pucExpr, std::uint16_t bForward, std::uint16_t *pbFound)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pbFound, 4)) return e;
    *pbFound = 0;
    // Held on the heap so that the address taken below stays the same when ownership moves into
    // the map.
    auto c = std::make_unique<COMPILED>();
    if (std::uint32_t e = Compile(t, pucExpr, c.get())) return e;
    if (c->ResultType() != EXP_T_LOGICAL) return JexSetLastError(5011, nullptr);
    COMPILED *p = c.get();
    {
        std::lock_guard<std::mutex> g(mLocates);
        // An entry goes when its handle resolves to nothing or to a different table object than
        // the one it was compiled for.
        for (auto at = locates.begin(); at != locates.end();)
            at = VukTableOrCursorOf(at->first) == at->second->t ? std::next(at) : locates.erase(at);
        // Frees the table's previous condition; the Locate call below then gives the table the new
        // one.
        locates[hTable] = std::move(c);
    }
    bool b = false;
    // Runs after the mutex is released, so a long search does not hold up locates on other tables.
    // The found flag is written back even when the search fails.
    const std::uint32_t e = t->Locate(&LocateTest, p, bForward != 0, &b);
    *pbFound = b ? 1 : 0;
    return e;
}

std::uint32_t JexSetRelation(JEXHANDLE hTableParent, JEXHANDLE hIndexChild, const char *pucExpr)
{
    return Relate(hTableParent, hIndexChild, pucExpr, false);
}

std::uint32_t JexSetScopedRelation(JEXHANDLE hTableParent, JEXHANDLE hIndexChild, const char *pucExpr)
{
    return Relate(hTableParent, hIndexChild, pucExpr, true);
}

std::uint32_t JexClearRelation(JEXHANDLE hTableParent)
{
    // The relations are dropped before their keys are freed, because they hold raw pointers to
    // them. A parent without keys makes the erase do nothing.
    VukTableOrCursorOf(hTableParent)->ClearRelations();
    std::lock_guard<std::mutex> g(mRelations);
    relationKeys.erase(hTableParent);
    return 0;
}

std::uint32_t JexContinue(JEXHANDLE hTable, std::uint16_t *pbFound)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // Searches on with the condition the last JexLocate registered for this table.
    return VukPutFlag(pbFound, 2, [&](bool *pb) { return t->Continue(pb); });
}

} // namespace jexapi

namespace {

// Passed to CompileExpression by JexParseExpr; the Compile helper leaves that argument at its
// default.
constexpr std::uint32_t kParseCodeRoom = 500;

// Expressions parsed for callers, by the address handed out: an address the
// engine did not hand out for that table, or one already freed, is refused
// instead of being read. Entries of tables that went are swept at the next
// parse.
struct PARSED {
    // The handle given at the parse. The same address offered with another handle is refused.
    std::uint32_t hTable = 0;
    std::unique_ptr<COMPILED> code;
};
std::mutex mParsed;
std::map<const void *, PARSED> parsed;

// The parsed expression of the table at that address, or null.
COMPILED *ParsedOf(JEXHANDLE hTable, const void *pv)
{
    // The lock covers the lookup and not the use of the result, so an expression must not be freed
    // while another thread evaluates it.
    std::lock_guard<std::mutex> g(mParsed);
    auto at = parsed.find(pv);
    return at != parsed.end() && at->second.hTable == hTable ? at->second.code.get() : nullptr;
}

} // namespace

namespace jexapi {

std::uint32_t JexParseExpr(JEXHANDLE hTable, const char *pucExpr, void **ppvExpr, std::uint16_t *pusType)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(ppvExpr, 3)) return e;
    if (std::uint32_t e = VukOut(pusType, 4)) return e;
    *ppvExpr = nullptr;
    auto c = std::make_unique<COMPILED>();
    // Set by hand because the Compile helper, which normally does it, takes no code room.
    c->t = t;
    // Long field names are turned into short ones before compiling, so the code room applies to
    // the converted text.
    const std::string text = t->ExpressionLongToShort(pucExpr);
    if (std::uint32_t e = t->CompileExpression(text.c_str(), &c->pCode, kParseCodeRoom)) return e;
    const std::uint16_t usType = TypeCode(c->ResultType());
    if (!usType) return JexSetLastError(5011, nullptr);
    // Taken before the move below; the address of the code is both the map key and the value
    // handed to the caller.
    void *pv = c->pCode;
    {
        std::lock_guard<std::mutex> g(mParsed);
        for (auto at = parsed.begin(); at != parsed.end();)
            at = VukTableOrCursorOf(at->second.hTable) ? std::next(at) : parsed.erase(at);
        // The outputs are filled after the entry exists, so an address the caller receives can be
        // found by JexEvalExpr and JexFreeExpr.
        parsed[pv] = PARSED{hTable, std::move(c)};
    }
    *ppvExpr = pv;
    *pusType = usType;
    return 0;
}

std::uint32_t JexEvalExpr(JEXHANDLE hTable, const void *pvExpr, std::uint8_t *pucResult, std::uint16_t *pusLength)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // An unreadable address and one that is not registered give the same error for parameter 2.
    if (!VukCanRead(pvExpr, 4)) return VukParameterError(VUK_E_POINTER, 2);
    if (std::uint32_t e = VukOutBuffer(pucResult, pusLength, 3, 4)) return e;
    const COMPILED *c = ParsedOf(hTable, pvExpr);
    if (!c) return VukParameterError(VUK_E_POINTER, 2);
    // Character values at their own length (the key form would pad them
    // to the room); the other kinds in the key form of the table's type.
    const bool bText = c->ResultType() == EXP_T_CHAR;
    std::vector<std::uint8_t> out(4083);
    std::uint16_t n = 0;
    if (std::uint32_t e = ExpEvalKey(c->pCode, t->pucRecord, t->ulRecord, ' ', t->bExact, bText, t->KeyForm(),
                                     out.data(), std::uint16_t(out.size()), 100, &n, nullptr, t->usServerHandle))
        return JexSetLastError(e, nullptr);
    const std::size_t at = bText ? 1 : 0;
    const auto len = std::uint16_t(std::min<std::size_t>(n > at ? n - at : 0, 4082));
    // Nothing is copied when the room is too small, and the length needed is reported: room 5 for
    // a 10-byte value returns VUK_E_BUFFER with the length set to 10.
    if (len > *pusLength) {
        *pusLength = len;
        return JexSetLastError(VUK_E_BUFFER, nullptr);
    }
    // Exactly len bytes are written, with no terminating zero, so the caller must go by the
    // length.
    std::memcpy(pucResult, out.data() + at, len);
    *pusLength = len;
    return 0;
}

std::uint32_t JexFreeExpr(JEXHANDLE hTable, void *pvExpr)
{
    if (!VukCanRead(pvExpr, 4)) return VukParameterError(VUK_E_POINTER, 2);
    // Declared outside the locked block so that the code is freed after the mutex is released.
    std::unique_ptr<COMPILED> gone;
    {
        std::lock_guard<std::mutex> g(mParsed);
        auto at = parsed.find(pvExpr);
        // The lookup comes before any release, so an address that was already removed is answered
        // with an error and not freed twice.
        if (at == parsed.end() || at->second.hTable != hTable) return VukParameterError(VUK_E_POINTER, 2);
        gone = std::move(at->second.code);
        parsed.erase(at);
    }
    return 0;
}

// The expression in the other name form, after the checks both forms
// share. The caller's memory is checked like every other export's,
// although the conversions once wrote to it unchecked.
static std::uint32_t ConvertNames(JEXHANDLE hTable, const char *pucExpr, char *pucBuffer, std::uint16_t *pusLength,
                                  bool bToShort, std::string *pOut)
{
    const CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, 3, 4)) return e;
    *pOut = bToShort ? t->ExpressionLongToShort(pucExpr) : t->ExpressionShortToLong(pucExpr);
    return 0;
}

std::uint32_t JexExpressionLongToShort(JEXHANDLE hTable, const char *pucExpr, char *pucBuffer,
                                       std::uint16_t *pusLength)
{
    std::string s;
    if (std::uint32_t e = ConvertNames(hTable, pucExpr, pucBuffer, pusLength, true, &s)) return e;
    // The room must include the terminating zero. A 10-character result needs 11, and 11 is
    // reported when it does not fit, while a successful call reports 10.
    if (s.size() + 1 > *pusLength) {
        *pusLength = std::uint16_t(std::min<std::size_t>(s.size() + 1, 0xFFFF));
        return JexSetLastError(VUK_E_BUFFER, nullptr);
    }
    std::memcpy(pucBuffer, s.c_str(), s.size() + 1);
    *pusLength = std::uint16_t(s.size());
    return 0;
}

std::uint32_t JexExpressionShortToLong(JEXHANDLE hTable, const char *pucExpr, char *pucBuffer,
                                       std::uint16_t *pusLength)
{
    std::string s;
    if (std::uint32_t e = ConvertNames(hTable, pucExpr, pucBuffer, pusLength, false, &s)) return e;
    return VukCopyString(pucBuffer, pusLength, s.c_str(), std::uint32_t(s.size()));
}

} // namespace jexapi
