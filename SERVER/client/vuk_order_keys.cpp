// The write state of a table object's orders: expressions from the order's
// header, keys computed for a record as the table engine computes them
// when it builds the order.
#include "client/vuk_order_keys.h"

#include <cstring>
#include <iterator>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "expr/exp_code.h"
#include "expr/exp_convert.h"
#include "expr/exp_keys.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

// Header fields of the single-order and compact kinds.
constexpr std::uint32_t kNtxKeyLength = 14, kNtxDecimals = 16, kNtxExpression = 22, kNtxUnique = 278,
                        kNtxFor = 282, kNtxTextSize = 256;
constexpr std::uint32_t kCompactKeyLength = 12, kCompactOptions = 14, kJxkPad = 15, kCdxExtOptions = 16,
                        kJxkExtOptions = 24, kCompactPool = 512;
constexpr std::uint32_t kIdxExpression = 16, kIdxFor = 236, kIdxTextSize = 220;
constexpr std::uint8_t kOptUnique = 0x01, kOptCustom = 0x04, kOptFor = 0x08, kOptCompact = 0x20;
constexpr std::uint32_t kExtContent = 0x100;

// Takes the bytes up to the first zero, or all n when there is none, so a text that fills its
// header field needs no terminator.
std::string Text(const std::uint8_t *p, std::size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
}

// Compiles for the table's path and server handle. Only the low 16 bits of an internal error are
// reported, together with the text that failed to compile.
std::uint32_t Compile(CTABLE &t, const std::string &text, std::uint32_t ulRole, EXP_CODE **pp)
{
    if (const INTERNAL_ERROR e = ExpCheckIndexExpr(t.szPath, text.c_str(), pp, ulRole, t.usServerHandle))
        return JexSetLastError(e & 0xFFFF, text.c_str());
    return 0;
}

// The first two bytes of compiled code hold its result type. The code must exist, so this runs
// only after the key has compiled.
bool NumericKey(const EXP_CODE *p)
{
    const std::uint16_t u = plat::GetU16(ExpCodeBytes(p));
    return u == EXP_T_NUMBER || u == EXP_T_NUMTEXT || u == EXP_T_JULIAN || u == EXP_T_DATETEXT;
}

} // namespace

// The state owns both compiled expressions. Copying is deleted in the class, so no second state
// can free them again.
VUK_ORDER_KEYS::~VUK_ORDER_KEYS()
{
    MemFree(pKey);
    MemFree(pCondition);
}

// Fills k from the order's header in three steps: fetch the header, pick the fields by layout,
// then compile the texts. k.pOrder must be set before the call. A failure can leave k half filled,
// and the caller has to discard it, as WriteOrders does.
std::uint32_t VukLoadOrderKeys(CTABLE &t, VUK_ORDER_KEYS &k)
{
    const VUK_ORDER &o = *k.pOrder;
    // Zero filled, so bytes a reply does not deliver read as cleared options and end the texts.
    std::vector<std::uint8_t> h(1024 + 128, 0);
    std::string key, cond;
    // Tag 0xFFFF marks the one order of a file without tags. Its header is asked for by index
    // handle alone, while a tag needs its number too.
    if (o.usTag == 0xFFFF) {
        VUK_HEADER q(15, t.usServerHandle, 5);
        q.U16(3, o.usIndexHandle);
        std::uint8_t r[8] = {};
        if (std::uint32_t e = VukSendHeader(t.pConnection, "vqReadIndexHeader", q, r, 8, nullptr, 0, h.data(), 1024))
            return e;
        if (o.ucIndexKind == 1 || o.ucIndexKind == 5) {
            k.ucExpKind = EXP_KEY_NTX;
            k.usKeyLength = plat::GetU16(h.data() + kNtxKeyLength);
            k.sNtxDecimals = std::int16_t(plat::GetU16(h.data() + kNtxDecimals));
            k.bUnique = plat::GetU16(h.data() + kNtxUnique) != 0;
            key = Text(h.data() + kNtxExpression, kNtxTextSize);
            // Bit 0 of the first header word decides whether the condition field is read at all.
            if (plat::GetU16(h.data()) & 1) cond = Text(h.data() + kNtxFor, kNtxTextSize);
        } else {
            k.ucExpKind = EXP_KEY_CDX;
            k.usKeyLength = plat::GetU16(h.data() + kCompactKeyLength);
            const std::uint8_t ucOpt = h[kCompactOptions];
            k.bUnique = (ucOpt & kOptUnique) != 0;
            if (ucOpt & kOptCustom) k.ucFlags |= VUK_OKEY_CUSTOM;
            if (ucOpt & kOptCompact) {
                key = Text(h.data() + kCompactPool, 512);
                // The condition follows the key text and its zero in one pool. A key of 20
                // characters puts it at 512 + 21 = 533 with 491 bytes left, which ends exactly at
                // 1024.
                if (ucOpt & kOptFor) cond = Text(h.data() + kCompactPool + key.size() + 1, 511 - key.size());
            } else {
                key = Text(h.data() + kIdxExpression, kIdxTextSize);
                if (ucOpt & kOptFor) cond = Text(h.data() + kIdxFor, kIdxTextSize);
            }
        }
    } else {
        VUK_HEADER q(33, t.usServerHandle, 7);
        q.U16(3, o.usIndexHandle);
        q.U16(5, o.usTag);
        std::uint8_t r[18] = {};
        if (std::uint32_t e = VukSendHeader(t.pConnection, "vqReadTagHeader", q, r, 18, nullptr, 0, h.data(),
                                            std::uint32_t(h.size())))
            return e;
        // Both tag kinds share the length, option byte and text pool. They differ in where the
        // extended options lie, and only a JXK tag has its pad byte taken from the header.
        const bool bJxk = o.ucIndexKind == 6;
        k.ucExpKind = bJxk ? EXP_KEY_JXK : EXP_KEY_CDX;
        k.usKeyLength = plat::GetU16(h.data() + kCompactKeyLength);
        const std::uint8_t ucOpt = h[kCompactOptions];
        k.bUnique = (ucOpt & kOptUnique) != 0;
        if (ucOpt & kOptCustom) k.ucFlags |= VUK_OKEY_CUSTOM;
        if (plat::GetU32(h.data() + (bJxk ? kJxkExtOptions : kCdxExtOptions)) & kExtContent)
            k.ucFlags |= VUK_OKEY_FULL_TEXT;
        key = Text(h.data() + kCompactPool, 512);
        if (ucOpt & kOptFor) cond = Text(h.data() + kCompactPool + key.size() + 1, 511 - key.size());
        if (bJxk) k.ucPad = h[kJxkPad];
    }
    // Checked before the length sizes the key buffers and the scratch buffer of
    // VukBuildCurrentKey.
    if (k.usKeyLength == 0 || k.usKeyLength > 4082) return JexSetInternalError(5081, __FILE__, __LINE__);
    // szKeyText starts zeroed and is one byte longer than the copy limit, so it stays terminated.
    // VukHasEmptyKeyField scans this text later.
    std::strncpy(k.szKeyText, key.c_str(), sizeof k.szKeyText - 1);
    k.newKey.assign(k.usKeyLength, 0);
    k.oldKey.assign(k.usKeyLength, 0);
    // A full-text order leaves here with pKey and pCondition null, so callers must test
    // VUK_OKEY_FULL_TEXT before they ask for a key.
    if (k.ucFlags & VUK_OKEY_FULL_TEXT) return 0;
    if (std::uint32_t e = Compile(t, key, EXP_ROLE_CLIENT_KEY, &k.pKey)) return e;
    if (!cond.empty())
        if (std::uint32_t e = Compile(t, cond, EXP_ROLE_CLIENT_CONDITION, &k.pCondition)) return e;
    // The pad the table engine gives the order: blanks for NTX and text keys,
    // zeros for the binary keys of numbers and dates; a JXK tag keeps its own.
    if (k.ucExpKind == EXP_KEY_CDX) k.ucPad = NumericKey(k.pKey) ? 0 : ' ';
    return 0;
}

// Evaluates the condition in typed form: a type byte, then the value. The record passes only if
// the type is logical and the value is not zero. On an error *pbPasses stays true, so the return
// value has to be looked at first.
std::uint32_t VukPassesCondition(CTABLE &t, VUK_ORDER_KEYS &k, const std::uint8_t *pucRecord, std::uint32_t ulRecord,
                                 bool *pbPasses)
{
    *pbPasses = true;
    if (!k.pCondition) return 0;
    std::uint8_t out[16] = {};
    std::uint16_t n = 0;
    std::int16_t sDec = 0;
    if (const INTERNAL_ERROR e = ExpEvalKey(k.pCondition, pucRecord, ulRecord, ' ', false, true, k.ucExpKind, out,
                                            sizeof out, EXP_ROLE_CLIENT_CONDITION, &n, &sDec, t.usServerHandle))
        return JexSetLastError(e & 0xFFFF, nullptr);
    std::int16_t v = 0;
    // The value starts at an odd offset, so it is copied out instead of read through a pointer.
    std::memcpy(&v, out + 1, 2);
    *pbPasses = out[0] == EXP_TYPED_LOGICAL && v != 0;
    return 0;
}

// Evaluates into a scratch buffer and copies to k.newKey only on success, so a failed evaluation
// leaves the earlier key in place. The caller must have loaded k with a compiled key.
std::uint32_t VukBuildCurrentKey(CTABLE &t, VUK_ORDER_KEYS &k, const std::uint8_t *pucRecord, std::uint32_t ulRecord)
{
    std::vector<std::uint8_t> out(std::size_t(k.usKeyLength) + 16, 0);
    std::uint16_t n = 0;
    // The call gets the address of a copy, so the decimals kept in k stay the same from record to
    // record.
    std::int16_t sDec = k.sNtxDecimals;
    if (const INTERNAL_ERROR e = ExpEvalKey(k.pKey, pucRecord, ulRecord, k.ucPad, false, false, k.ucExpKind, out.data(),
                                            k.usKeyLength, EXP_ROLE_CLIENT_KEY, &n, &sDec, t.usServerHandle))
        return JexSetLastError(e & 0xFFFF, nullptr);
    std::memcpy(k.newKey.data(), out.data(), k.usKeyLength);
    return 0;
}

std::uint8_t VukHasEmptyKeyField(CTABLE &t, const VUK_ORDER_KEYS &k)
{
    if (t.usTableType != VUK_TABLE_JXB || !t.pucRecord) return 0;
    // Every column the key names counts: one empty column makes the key
    // one that referential integrity does not look up.
    std::vector<CINDEX_ORDER::KEY_COLUMN> keyColumns;
    std::uint32_t ulFlags = 0;
    CINDEX_ORDER::ScanKeyColumns(t, k.szKeyText, 0, &keyColumns, &ulFlags);
    for (const CINDEX_ORDER::KEY_COLUMN &kc : keyColumns) {
        const CCOLUMN *c = t.Column(kc.usField);
        // Added in 32 bits, so a large offset plus length cannot wrap and pass the test. A column
        // that does not lie wholly in the record is skipped.
        if (!c || std::uint32_t(c->usOffset) + c->usLength > t.ulRecordLength) continue;
        bool bEmpty = false;
        t.IsValueEmpty(kc.usField, t.pucRecord + c->usOffset, c->usLength, &bEmpty);
        if (bEmpty) return 1;
    }
    return 0;
}

// Brings orderKeys in line with the orders now open and lists one state for each. States that
// still match are reused, which saves a header request and a compile per write. The pointers in
// *pList belong to orderKeys, and a later call may drop the states behind them.
std::uint32_t CTABLE::WriteOrders(std::vector<VUK_ORDER_KEYS *> *pList)
{
    struct WANTED {
        const VUK_ORDER *p;
        std::uint32_t ulHandle;
    };
    std::vector<WANTED> wanted;
    // An order is identified by index handle and tag. The table's own orders are gathered first,
    // so an order object for the same tag adds no second entry and its key is not written twice.
    auto present = [&](const VUK_ORDER &o) {
        for (const WANTED &w : wanted)
            if (w.p->usIndexHandle == o.usIndexHandle && w.p->usTag == o.usTag) return true;
        return false;
    };
    for (const VUK_ORDER &o : orders)
        if (!present(o)) wanted.push_back({&o, 0});
    for (CINDEX_ORDER *x : indexOrders)
        if (x && !present(x->stWire)) wanted.push_back({&x->stWire, x->Handle()});
    // States of orders that went are dropped; an object at a freed address
    // is another order (its handle differs).
    // The table's own orders have no handle: their wire fields must still
    // be those the state was loaded for.
    auto same = [](const WANTED &w, const VUK_ORDER_KEYS &k) {
        return w.p == k.pOrder && w.ulHandle == k.ulOrderHandle && w.p->usIndexHandle == k.usIndexHandle &&
               w.p->usTag == k.usTag && w.p->ucIndexKind == k.ucIndexKind && std::strcmp(w.p->szTag, k.szTag) == 0;
    };
    // Stale states go before new ones are loaded. erase returns the next element, so the iterator
    // moves on in both cases.
    for (auto it = orderKeys.begin(); it != orderKeys.end();) {
        bool bKept = false;
        for (const WANTED &w : wanted) bKept = bKept || same(w, *it);
        it = bKept ? std::next(it) : orderKeys.erase(it);
    }
    pList->clear();
    for (const WANTED &w : wanted) {
        VUK_ORDER_KEYS *pk = nullptr;
        for (VUK_ORDER_KEYS &k : orderKeys)
            if (same(w, k)) pk = &k;
        if (!pk) {
            VUK_ORDER_KEYS &k = orderKeys.emplace_back();
            // The wire fields are copied, not just pointed to, because a later call compares them
            // with the live order to see whether it has changed.
            k.pOrder = w.p;
            k.ulOrderHandle = w.ulHandle;
            k.usIndexHandle = w.p->usIndexHandle;
            k.usTag = w.p->usTag;
            k.ucIndexKind = w.p->ucIndexKind;
            std::memcpy(k.szTag, w.p->szTag, sizeof k.szTag);
            // A state that failed to load is removed at once. Otherwise the next call would match
            // it by its wire fields and use it without its expressions.
            if (std::uint32_t e = VukLoadOrderKeys(*this, k)) {
                orderKeys.pop_back();
                return e;
            }
            pk = &k;
        }
        pList->push_back(pk);
    }
    return 0;
}
