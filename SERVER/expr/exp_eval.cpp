/*
 * Runs tokenized expression code as a stack machine: ExpEvaluate reads 16-bit words that load a
 * column, load a literal or call an operation row, until a word with the high bit set ends the run
 * and the one remaining value is delivered. Item headers sit in an array, while their bytes sit in
 * one work buffer at offset ulData, with ulUsed marking the first free byte. The buffer starts as
 * the connection's own and may be replaced by a larger heap block, so a pointer from ExpData must
 * be taken again after any call that can reserve room. Operations convert and overwrite their
 * arguments in place, and an error in the context stops the loop.
 */
#include "expr/exp_eval.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/error_codes.h"
#include "expr/exp_code.h"
#include "expr/exp_convert.h"
#include "expr/exp_tokens.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "runtime/util.h"
#include "table/table_tables.h"

namespace {

constexpr std::uint32_t kLocalItems = 20;
// The longest 64-bit integer text, -9223372036854775808, has 20 characters, and the longest money
// text with four decimals has 21, so 22 bytes hold either without touching the next item's bytes.
constexpr std::int16_t kWideWork = 22;   // integers and money can become text in place
constexpr std::int16_t kTextWork = 33;   // numeric text
constexpr std::uint16_t kDefaultEpoch = 1900;
constexpr const char *kDefaultDateFormat = "MM/DD/YY";

bool HasCharArg(const TOKEN_ENTRY &r)
{
    for (std::uint16_t i = 0; i < r.usArgCount; ++i)
        if (r.ausArgTypes[i] == EXP_T_CHAR) return true;
    return false;
}

// Tells whether two collations can be combined. Priority 0 on either side fails and equal
// collations pass; different collations clash only when both priorities are 3 or both are 2. So 3
// against 2 passes, while 2 against 2 needs the same collation.
bool Coerces(std::uint8_t p1, std::uint8_t c1, std::uint8_t p2, std::uint8_t c2)
{
    if (p1 == 0 || p2 == 0) return false;
    if (c1 == c2) return true;
    return !((p1 == 3 && p2 == 3) || (p1 == 2 && p2 == 2));
}

// The collation of an operation's character result from its arguments'
// collations before the call.
void SetResultCollation(const TOKEN_ENTRY &r, VALUE_ITEM *pResult, const VALUE_ITEM *pArgs)
{
    // The operation has set the collation itself, so it must not be overwritten here.
    if (r.usCode == EXP_CODE_COLLATE) return;
    if (r.usResultType == EXP_T_CHAR && HasCharArg(r)) {
        // Argument 0 is the condition, so the two possible results are arguments 1 and 2. The
        // result takes the higher priority number and the collation of argument 1, but drops to
        // priority 0 when the two clash.
        if (r.usCode == EXP_CODE_IIF || r.usCode == EXP_CODE_IF) {
            const VALUE_ITEM &a = pArgs[1], &b = pArgs[2];
            pResult->ucCollPriority = a.ucCollPriority > b.ucCollPriority ? a.ucCollPriority : b.ucCollPriority;
            pResult->ucCollation = a.ucCollation;
            if (!Coerces(a.ucCollPriority, a.ucCollation, b.ucCollPriority, b.ucCollation)) pResult->ucCollPriority = 0;
            return;
        }
        // Text made from a value that is not character has no collation to inherit, so it ranks
        // like a literal in the default collation.
        if ((r.usCode == EXP_CODE_TRANSFORM || r.usCode == EXP_CODE_PADC || r.usCode == EXP_CODE_PADL ||
             r.usCode == EXP_CODE_PADR || r.usCode == EXP_CODE_PAD) &&
            r.ausArgTypes[0] != EXP_T_CHAR) {
            pResult->ucCollPriority = EXP_COLL_LITERAL;
            pResult->ucCollation = JEX_DEFAULT_CS;
            return;
        }
        // Otherwise the first argument decides, even when only a later one is character.
        pResult->ucCollPriority = pArgs[0].ucCollPriority;
        pResult->ucCollation = pArgs[0].ucCollation;
        return;
    }
    pResult->ucCollPriority = r.usResultType == EXP_T_CHAR ? EXP_COLL_LITERAL : 0;
    pResult->ucCollation = r.usResultType == EXP_T_CHAR ? pResult->ucCollation : JEX_DEFAULT_CS;
}

// The work buffer grows by its size, or by its size plus n when n is
// larger; item data keep their offsets.
INTERNAL_ERROR Grow(std::uint32_t ulNeeded, EXP_CONTEXT *c)
{
    if (ulNeeded <= c->ulBufferSize) return 0;
    // With a size of 1000, a need of 1500 gives n = 500 and a new size of 2000; a need of 2500
    // gives n = 1500 and a new size of 3500.
    const std::uint32_t n = ulNeeded - c->ulBufferSize;
    const std::uint64_t ullNew = std::uint64_t(c->ulBufferSize) + (n > c->ulBufferSize ? c->ulBufferSize + n : c->ulBufferSize);
    if (ullNew > 0x7FFFFFFFu) {
        ExpFail(c, 14);
        return c->ulError;
    }
    auto *p = static_cast<std::uint8_t *>(MEM_ALLOC(std::size_t(ullNew)));
    if (!p) {
        ExpFail(c, 14);
        return c->ulError;
    }
    // The old bytes must be copied before the old heap block is freed. The connection's own buffer
    // is not held in pucOwnBuffer, so it is not released here.
    std::memcpy(p, c->pucBuffer, c->ulBufferSize);
    MemFree(c->pucOwnBuffer);
    c->pucOwnBuffer = p;
    c->pucBuffer = p;
    c->ulBufferSize = std::uint32_t(ullNew);
    return 0;
}

// Loads a column value of the record image onto the item.
void LoadField(std::uint16_t tok, std::uint16_t usLen, std::uint16_t usDec, std::uint16_t usOfs, VALUE_ITEM *p,
               EXP_CONTEXT *c)
{
    *p = VALUE_ITEM{};
    // The type comes from the token's table row; the num helper below replaces it for the numeric
    // kinds.
    p->usType = gastExpTokens[tok].usResultType;
    p->sDecimals = std::int16_t(usDec);
    p->ucCollPriority = EXP_COLL_COLUMN;
    p->usRecordOffset = usOfs;
    p->ulData = c->ulUsed;
    const std::uint8_t *src = c->pucRecord ? c->pucRecord + usOfs : nullptr;
    static const std::uint8_t kZero[16] = {};
    // Without a record image the value is read from 16 zero bytes, so the length is cut to 16 to
    // keep the copies inside them.
    if (!src) src = kZero, usLen = usLen > 16 ? 16 : usLen;
    // For other table types the null flag stays 0 from the cleared item.
    if (c->ucTableType == TBL_TYPE_JXB) {
        bool bNull = false;
        if (const INTERNAL_ERROR e = ExpIsJxbNull(tok, src, usLen, c->ucTableType, &bNull)) {
            c->ulError = ExpEvalError(9, c->usErrorBase);
            (void)e;
            return;
        }
        p->ucNull = bNull ? 1 : 0;
    }
    // ExpReserveWork counts from ulUsed, which still equals this item's ulData, because the caller
    // moves ulUsed only after the load succeeds.
    auto reserve = [&](std::int16_t ww) -> bool {
        p->sWorkWidth = ww;
        return ExpReserveWork(ww, c) == 0;
    };
    // Fills the header of a number and returns where its bytes go. The pointer is taken after
    // reserving, since that may move the buffer; null means the error is already set.
    auto num = [&](std::int16_t ww, std::uint8_t kind, std::int16_t len, std::int16_t dw) -> std::uint8_t * {
        p->usType = EXP_T_NUMBER;
        p->ucKind = kind;
        p->sLength = len;
        p->sDisplayWidth = dw;
        if (!reserve(ww)) return nullptr;
        return ExpData(c, p);
    };
    switch (tok) {
    case EXP_TOK_LOGICAL: {
        p->sLength = 2;
        if (!reserve(2)) return;
        const char b = char(src[0]);
        // T and Y in either case are true; a blank or any other byte is false.
        const std::int16_t v = (b == 'T' || b == 't' || b == 'Y' || b == 'y') ? 1 : 0;
        std::memcpy(ExpData(c, p), &v, 2);
        return;
    }
    case EXP_TOK_DATE_JULIAN:
    case EXP_TOK_PACKED_DATE:
    case EXP_TOK_JULIAN32: {
        p->sLength = 8;
        p->sDisplayWidth = 8;
        if (!reserve(8)) return;
        double d = 0;
        if (tok == EXP_TOK_DATE_JULIAN) {
            char ac[9] = {};
            std::memcpy(ac, src, usLen < 8 ? usLen : 8);
            // Text that is no valid date loads as day 0 without an error.
            if (!ConvDateTextToJulian(ac, &d)) d = 0;
        } else if (tok == EXP_TOK_PACKED_DATE) {
            char ac[9];
            ConvPackedDateToText(src, ac);
            if (!ConvDateTextToJulian(ac, &d)) d = 0;
        } else {
            d = double(std::int32_t(plat::GetU32(src)));
        }
        ExpPutDouble(c, p, d);
        return;
    }
    case EXP_TOK_NUM_DOUBLE: {
        std::uint8_t *q = num(8, EXP_K_DOUBLE, 8, std::int16_t(usLen));
        if (!q) return;
        double d = 0;
        ConvTextToDouble(reinterpret_cast<const char *>(src), usLen, &d);
        ExpPutDouble(c, p, d);
        return;
    }
    case EXP_TOK_NUM_TEXT: {
        p->sLength = std::int16_t(usLen);
        p->sDisplayWidth = std::int16_t(usLen);
        // At least 33 bytes are set aside even for a short field, so a longer number can later be
        // written in place. With length 6 and 2 decimals the point goes to index 6 - 2 - 1 = 3, so
        // "123,45" reads as "123.45".
        if (!reserve(std::int16_t(usLen > kTextWork ? usLen : kTextWork))) return;
        std::memcpy(ExpData(c, p), src, usLen);
        // Whatever stands at the decimal position reads as the point.
        if (usDec > 0 && usLen > usDec) ExpData(c, p)[usLen - usDec - 1] = '.';
        return;
    }
    case EXP_TOK_INT32:
    case EXP_TOK_INT16: {
        std::uint8_t *q = num(kWideWork, EXP_K_INT32, 4, tok == EXP_TOK_INT32 ? 11 : 6);
        if (!q) return;
        // A null loads as 0, so the byte pattern that marks it cannot enter arithmetic. The 16-bit
        // value goes through int16_t first to keep its sign.
        const std::int32_t v = p->ucNull ? 0
                               : tok == EXP_TOK_INT32 ? std::int32_t(plat::GetU32(src))
                                                      : std::int32_t(std::int16_t(plat::GetU16(src)));
        std::memcpy(q, &v, 4);
        return;
    }
    case EXP_TOK_AUTOINC: {
        // Read as unsigned and widened to 64 bits or a double, so a counter above 2147483647 stays
        // positive.
        const std::uint32_t v = plat::GetU32(src);
        if (c->ucNative) {
            std::uint8_t *q = num(kWideWork, EXP_K_INT64, 8, 10);
            if (!q) return;
            const std::int64_t ll = v;
            std::memcpy(q, &ll, 8);
        } else {
            std::uint8_t *q = num(8, EXP_K_DOUBLE, 8, 10);
            if (!q) return;
            const double d = v;
            std::memcpy(q, &d, 8);
        }
        return;
    }
    case EXP_TOK_DOUBLE: {
        // The value is read before room is reserved, because the display width is worked out from
        // it.
        double d = 0;
        if (!p->ucNull) std::memcpy(&d, src, 8);
        std::uint8_t *q = num(8, EXP_K_DOUBLE, 8, ExpDoubleWidth(d, usDec));
        if (q) std::memcpy(q, &d, 8);
        return;
    }
    case EXP_TOK_MONEY:
    case EXP_TOK_INT64: {
        std::int64_t v = 0;
        if (!p->ucNull) std::memcpy(&v, src, 8);
        std::uint8_t *q = num(kWideWork, tok == EXP_TOK_MONEY ? EXP_K_MONEY : EXP_K_INT64, 8,
                              tok == EXP_TOK_MONEY ? 21 : 20);
        if (q) std::memcpy(q, &v, 8);
        // Money is an integer count of ten-thousandths, so its decimals are fixed at 4 whatever
        // the code gives: 12345 stands for 1.2345.
        if (tok == EXP_TOK_MONEY) p->sDecimals = 4;
        return;
    }
    case EXP_TOK_TIME:
        p->sLength = 4;
        if (reserve(4)) std::memcpy(ExpData(c, p), src, 4);
        return;
    case EXP_TOK_STAMP:
        p->sLength = 8;
        if (reserve(8)) std::memcpy(ExpData(c, p), src, 8);
        return;
    // The item carries the field's offset in the record, not the field's content.
    case EXP_TOK_MEMO: {
        p->sLength = 4;
        if (!reserve(4)) return;
        const std::uint32_t ofs = usOfs;
        std::memcpy(ExpData(c, p), &ofs, 4);
        return;
    }
    case EXP_TOK_VARCHAR:
        // Six bytes of the field are not part of the text: a field length of 26 leaves 20, and one
        // below 6 leaves an empty value.
        usLen = usLen >= 6 ? std::uint16_t(usLen - 6) : 0;
        [[fallthrough]];
    default: // character, date text, raw bytes, case-insensitive character
        p->sLength = std::int16_t(usLen);
        p->sDisplayWidth = std::int16_t(usLen);
        // This collation is what ExpEvaluate later reports as ucCaseInsensitive, if it survives to
        // the result.
        if (tok == EXP_TOK_CICHAR) p->ucCollation = JEX_DEFAULT_CI;
        if (reserve(std::int16_t(usLen))) std::memcpy(ExpData(c, p), src, usLen);
        return;
    }
}

// Loads a literal at code position pos (after its word); returns the bytes of inline data.
std::uint32_t LoadLiteral(std::uint16_t w, const std::uint8_t *q, VALUE_ITEM *p, EXP_CONTEXT *c)
{
    *p = VALUE_ITEM{};
    p->ulData = c->ulUsed;
    std::uint32_t ulInline = 0;
    std::int16_t ww = 0;
    const std::uint8_t *src = nullptr;
    std::uint32_t n = 0;
    switch (w) {
    case EXP_LIT_TEXT:
        // A 16-bit length comes before the bytes, so "abc" takes 2 + 3 = 5 inline bytes.
        n = plat::GetU16(q);
        p->usType = EXP_T_CHAR;
        p->ucCollPriority = EXP_COLL_LITERAL;
        p->sLength = std::int16_t(n);
        p->sDisplayWidth = std::int16_t(n);
        ww = std::int16_t(n);
        src = q + 2;
        ulInline = 2 + n;
        break;
    case EXP_LIT_DOUBLE: {
        double d;
        std::memcpy(&d, q, 8);
        p->usType = EXP_T_NUMBER;
        p->sLength = 8;
        // The decimals follow the eight value bytes, which makes ten inline bytes, though only
        // eight are copied into the buffer.
        p->sDecimals = std::int16_t(plat::GetU16(q + 8));
        p->sDisplayWidth = ExpDoubleWidth(d, p->sDecimals);
        ww = 8;
        src = q;
        n = 8;
        ulInline = 10;
        break;
    }
    // Null and star have no inline data and take no work room; the type alone carries them.
    case EXP_LIT_NULL:
        p->usType = EXP_T_NULL;
        break;
    case EXP_LIT_STAR:
        p->usType = EXP_T_STAR;
        break;
    case EXP_LIT_INT32:
        p->usType = EXP_T_NUMBER;
        p->ucKind = EXP_K_INT32;
        p->sLength = 4;
        p->sDisplayWidth = 11;
        ww = kWideWork;
        src = q;
        n = 4;
        ulInline = 4;
        break;
    case EXP_LIT_MONEY:
        p->usType = EXP_T_NUMBER;
        p->ucKind = EXP_K_MONEY;
        p->sDecimals = 4;
        p->sLength = 8;
        p->sDisplayWidth = 21;
        ww = kWideWork;
        src = q;
        n = 8;
        ulInline = 8;
        break;
    // Length and decimals come first, two bytes each, so five digits take 4 + 5 = 9 inline bytes.
    // The work width is at least 33, as for a column of numeric text.
    case EXP_LIT_NUMTEXT:
        n = plat::GetU16(q);
        p->usType = EXP_T_NUMBER;
        p->ucKind = EXP_K_TEXT;
        p->sDecimals = std::int16_t(plat::GetU16(q + 2));
        p->sLength = std::int16_t(n);
        p->sDisplayWidth = std::int16_t(n);
        ww = std::int16_t(n > std::uint32_t(kTextWork) ? n : kTextWork);
        src = q + 4;
        ulInline = 4 + n;
        break;
    default:
        break;
    }
    p->sWorkWidth = ww;
    // The inline size is returned even on failure; the caller must look at ulError before going
    // on.
    if (ExpReserveWork(ww, c)) return ulInline;
    if (n) std::memcpy(ExpData(c, p), src, n);
    return ulInline;
}

} // namespace

// Keeps the first error: a failure that follows from an earlier one does not hide its cause.
void ExpFail(EXP_CONTEXT *c, std::uint32_t n)
{
    if (!c->ulError) c->ulError = ExpEvalError(n, c->usErrorBase);
}

// Makes sure llBytes fit behind ulUsed but does not move ulUsed; that is left to ExpEvaluate. A
// negative width is error 4.
INTERNAL_ERROR ExpReserveWork(std::int64_t llBytes, EXP_CONTEXT *c)
{
    if (llBytes < 0) {
        ExpFail(c, 4);
        return c->ulError;
    }
    // The sum is formed in 64 bits and capped, so it cannot wrap to a small number; Grow refuses a
    // need that large with error 14.
    return Grow(std::uint32_t(std::min<std::int64_t>(std::int64_t(c->ulUsed) + llBytes, 0x7FFFFFFF)), c);
}

// Room is measured from the item's own start to the end of the buffer, not to the next item. An
// operand with another above it must therefore keep what it writes within its sWorkWidth.
INTERNAL_ERROR ExpItemRoom(VALUE_ITEM *p, std::uint32_t ulBytes, EXP_CONTEXT *c)
{
    return Grow(p->ulData + ulBytes, c);
}

// Decides null from the stored bytes alone, by the column's type. Other table types report not
// null, and a token without an entry in the type map returns an error with *pbNull false.
INTERNAL_ERROR ExpIsJxbNull(std::uint16_t tok, const std::uint8_t *d, std::uint16_t len, std::uint8_t ucTableType,
                            bool *pbNull)
{
    *pbNull = false;
    if (ucTableType != TBL_TYPE_JXB) return 0;
    static constexpr std::int16_t kJxbType[20] = {4, 1, -1, -1, -1, -1, -1, 11, 8, 10, 13, 14, 15, 12, 16, 3, 6, 18, 19, 20};
    // The range test must come before the table is indexed.
    if (tok >= 20 || kJxbType[tok] < 0) return ERR_UNSUPPORTED_KEY_TYPE;
    static const std::uint8_t kNullDouble[8] = {0x20, 0, 0, 0, 0, 0, 0, 0x80};
    static const std::uint8_t kNull64[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    // Does not check the field length itself, so a caller passes len or tests len first.
    auto allZero = [&](std::uint16_t n) {
        for (std::uint16_t i = 0; i < n; ++i)
            if (d[i]) return false;
        return true;
    };
    switch (kJxbType[tok]) {
    case 1: *pbNull = len >= 1 && d[0] == ' '; break;
    case 10:
    case 17: *pbNull = len >= 8 && std::memcmp(d, kNullDouble, 8) == 0; break;
    case 11: *pbNull = len >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0x80; break;
    case 12: *pbNull = len >= 2 && d[0] == 0 && d[1] == 0x80; break;
    case 13: *pbNull = len >= 4 && d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF && d[3] == 0xFF; break;
    case 18:
    case 19: *pbNull = len >= 8 && std::memcmp(d, kNull64, 8) == 0; break;
    case 14: *pbNull = len >= 4 && allZero(4); break;
    // This type has no null pattern; every stored value counts as a value.
    case 15: *pbNull = false; break;
    case 8: {
        // Null when the last two bytes are both zero or, failing that, when the last six are all
        // blanks. The bytes before them play no part.
        if (len >= 2 && d[len - 1] == 0 && d[len - 2] == 0) *pbNull = true;
        else if (len >= 6) {
            bool b = true;
            for (std::uint16_t i = std::uint16_t(len - 6); i < len; ++i) b = b && d[i] == ' ';
            *pbNull = b;
        }
        break;
    }
    // A field of length zero counts as null here, since the loop finds no byte that is set.
    default: *pbNull = allZero(len); break;
    }
    return 0;
}

// Overwrites the item with a two-byte logical. Operations usually call such setters on their first
// argument, so its value must be read before the call.
void ExpSetLogical(EXP_CONTEXT *c, VALUE_ITEM *p, bool bValue, bool bNull)
{
    if (ExpItemRoom(p, 2, c)) return;
    p->usType = EXP_T_LOGICAL;
    p->sLength = 2;
    p->sDecimals = 0;
    p->sDisplayWidth = 1;
    p->ucKind = 0;
    p->ucNull = bNull ? 1 : 0;
    const std::int16_t v = bValue ? 1 : 0;
    std::memcpy(ExpData(c, p), &v, 2);
    if (p->sWorkWidth < 2) p->sWorkWidth = 2;
}

// Leaves ucNull alone, so a null argument gives a null result unless the caller changes the flag.
void ExpSetDouble(EXP_CONTEXT *c, VALUE_ITEM *p, double d, std::int16_t sDecimals)
{
    if (ExpItemRoom(p, 8, c)) return;
    p->usType = EXP_T_NUMBER;
    p->ucKind = EXP_K_DOUBLE;
    p->sLength = 8;
    p->sDecimals = sDecimals;
    p->sDisplayWidth = ExpDoubleWidth(d, sDecimals);
    if (p->sWorkWidth < 8) p->sWorkWidth = 8;
    ExpPutDouble(c, p, d);
}

// Changes a number's kind in place. Double accepts the four other kinds, money accepts both
// integer kinds, 64-bit accepts only 32-bit, and text accepts integers and money but not double. A
// refused pair sets error 5 and returns false.
bool ExpConvertKind(VALUE_ITEM *p, std::uint8_t k, EXP_CONTEXT *c)
{
    if (p->ucKind == k) return true;
    const std::uint8_t from = p->ucKind;
    if (k == EXP_K_DOUBLE) {
        double d = 0;
        switch (from) {
        case EXP_K_INT32: d = ExpGetI32(c, p); break;
        case EXP_K_MONEY: d = double(ExpGetI64(c, p)) * 0.0001; break;
        case EXP_K_INT64: d = double(ExpGetI64(c, p)); break;
        case EXP_K_TEXT:
            // The text of a null is not parsed; its value stays 0.
            if (!p->ucNull) {
                ConvTextToDouble(reinterpret_cast<const char *>(ExpData(c, p)), std::uint32_t(p->sLength), &d);
            }
            break;
        default: ExpFail(c, 5); return false;
        }
        // The old value is already in d, so it does not matter that growing may move the buffer or
        // that the write covers the source bytes.
        if (p->sWorkWidth < 8 && ExpItemRoom(p, 8, c)) return false;
        ExpPutDouble(c, p, d);
        p->ucKind = EXP_K_DOUBLE;
        p->sLength = 8;
        if (p->sWorkWidth < 8) p->sWorkWidth = 8;
        return true;
    }
    if (k == EXP_K_MONEY) {
        std::int64_t v;
        // Money counts ten-thousandths, so 5 becomes 50000. A 32-bit value cannot overflow the
        // product; for 64-bit ones ExpPromotePair tests the range beforehand.
        if (from == EXP_K_INT32) v = std::int64_t(ExpGetI32(c, p)) * 10000;
        else if (from == EXP_K_INT64) v = ExpGetI64(c, p) * 10000;
        else {
            ExpFail(c, 5);
            return false;
        }
        if (p->sWorkWidth < 8 && ExpItemRoom(p, 8, c)) return false;
        ExpPutI64(c, p, v);
        p->ucKind = EXP_K_MONEY;
        p->sLength = 8;
        p->sDecimals = 4;
        return true;
    }
    if (k == EXP_K_INT64) {
        if (from != EXP_K_INT32) {
            ExpFail(c, 5);
            return false;
        }
        if (p->sWorkWidth < 8 && ExpItemRoom(p, 8, c)) return false;
        // The 32-bit value is read as an argument before the eight-byte write covers it.
        ExpPutI64(c, p, ExpGetI32(c, p));
        p->ucKind = EXP_K_INT64;
        p->sLength = 8;
        return true;
    }
    if (k == EXP_K_TEXT) {
        char ac[32];
        // Passes the capacity of ac in to the conversion; a nonzero status becomes error 5.
        std::uint32_t ulSize = sizeof ac;
        std::uint32_t st;
        if (from == EXP_K_INT32) st = UtilInt64ToText(ExpGetI32(c, p), ac, &ulSize), p->sDecimals = 0;
        else if (from == EXP_K_INT64) st = UtilInt64ToText(ExpGetI64(c, p), ac, &ulSize), p->sDecimals = 0;
        else if (from == EXP_K_MONEY) st = UtilMoneyToText(ExpGetI64(c, p), ac, &ulSize), p->sDecimals = 4;
        else {
            ExpFail(c, 5);
            return false;
        }
        if (st) {
            ExpFail(c, 5);
            return false;
        }
        const std::uint32_t n = std::uint32_t(std::strlen(ac));
        if (ExpItemRoom(p, n > std::uint32_t(kTextWork) ? n : kTextWork, c)) return false;
        // No terminator is copied; sLength alone marks the end of the text.
        std::memcpy(ExpData(c, p), ac, n);
        p->ucKind = EXP_K_TEXT;
        p->sLength = std::int16_t(n);
        if (p->sWorkWidth < kTextWork) p->sWorkWidth = kTextWork;
        return true;
    }
    ExpFail(c, 5);
    return false;
}

// Brings two numbers to one kind, changing either or both in place. Double wins over the rest and
// text wins over integers and money; among those, a 32-bit integer rises to the other's kind, so 7
// beside money becomes 70000.
bool ExpPromotePair(VALUE_ITEM *a, VALUE_ITEM *b, EXP_CONTEXT *c)
{
    if (a->ucKind == b->ucKind) return true;
    if (a->ucKind == EXP_K_DOUBLE || b->ucKind == EXP_K_DOUBLE)
        return ExpConvertKind(a, EXP_K_DOUBLE, c) && ExpConvertKind(b, EXP_K_DOUBLE, c);
    if (a->ucKind == EXP_K_TEXT || b->ucKind == EXP_K_TEXT)
        return ExpConvertKind(a, EXP_K_TEXT, c) && ExpConvertKind(b, EXP_K_TEXT, c);
    auto is = [&](std::uint8_t k1, std::uint8_t k2) {
        return (a->ucKind == k1 && b->ucKind == k2) || (a->ucKind == k2 && b->ucKind == k1);
    };
    // Holds the right item only if one of the two is a 32-bit integer, which each of the next two
    // tests makes sure of before using it.
    VALUE_ITEM *i32 = a->ucKind == EXP_K_INT32 ? a : b;
    if (is(EXP_K_INT64, EXP_K_INT32)) return ExpConvertKind(i32, EXP_K_INT64, c);
    if (is(EXP_K_MONEY, EXP_K_INT32)) return ExpConvertKind(i32, EXP_K_MONEY, c);
    // Money with a 64-bit integer.
    VALUE_ITEM *i64 = a->ucKind == EXP_K_INT64 ? a : b;
    const std::int64_t v = ExpGetI64(c, i64);
    // 922337203685477 times 10000 is 9223372036854770000, which still fits in 64 bits, while one
    // more would overflow. Beyond this range both sides become text, so no digits are lost.
    if (v >= -922337203685477ll && v <= 922337203685477ll) return ExpConvertKind(i64, EXP_K_MONEY, c);
    return ExpConvertKind(a, EXP_K_TEXT, c) && ExpConvertKind(b, EXP_K_TEXT, c);
}

// Reads the value without changing the item, unlike ExpConvertKind. The null flag is not looked
// at, and an unknown kind gives 0.
double ExpNumberAsDouble(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    double d = 0;
    if (p->usType == EXP_T_NUMTEXT) {
        ConvTextToDouble(reinterpret_cast<const char *>(ExpData(c, p)), std::uint32_t(p->sLength), &d);
        return d;
    }
    switch (p->ucKind) {
    case EXP_K_DOUBLE: return ExpGetDouble(c, p);
    case EXP_K_INT32: return ExpGetI32(c, p);
    case EXP_K_MONEY: return double(ExpGetI64(c, p)) * 0.0001;
    case EXP_K_INT64: return double(ExpGetI64(c, p));
    case EXP_K_TEXT:
        ConvTextToDouble(reinterpret_cast<const char *>(ExpData(c, p)), std::uint32_t(p->sLength), &d);
        return d;
    default: return 0;
    }
}

std::int16_t ExpGetInt(VALUE_ITEM *p, EXP_CONTEXT *c)
{
    switch (p->ucKind) {
    case EXP_K_DOUBLE: {
        const double d = ExpNumberAsDouble(p, c);
        // Keeps the cast to 32 bits in range; NaN fails both comparisons and also gives 0. The
        // result then keeps the low 16 bits, so 70000 comes back as 4464.
        if (!(d > -2147483648.0 && d < 2147483648.0)) return 0;
        return std::int16_t(std::int32_t(d));
    }
    case EXP_K_MONEY: return std::int16_t(UtilMoneyToInt64(ExpGetI64(c, p)));
    case EXP_K_TEXT: {
        const double d = ExpNumberAsDouble(p, c);
        if (!(d > -2147483648.0 && d < 2147483648.0)) return 0;
        return std::int16_t(std::int32_t(d));
    }
    case EXP_K_INT32: return std::int16_t(ExpGetI32(c, p));
    case EXP_K_INT64: return std::int16_t(ExpGetI64(c, p));
    default: return 0;
    }
}

// Goes through YYYYMMDD text: the connection's format and epoch settle the order of the parts and
// the century, then the text becomes a day number. Text that gives no valid date returns 0.
double ExpTextToJulian(EXP_CONTEXT *c, const char *pszText, std::uint32_t ulLength)
{
    char ac[9];
    ConvTextToDate(pszText, ulLength, c->pszDateFormat, c->usEpoch, ac);
    double d = 0;
    if (!ConvDateTextToJulian(ac, &d)) d = 0;
    return d;
}

void ExpTextToStamp(EXP_CONTEXT *c, const char *pszText, std::uint32_t ulLength, std::uint32_t *pulDay,
                    std::uint32_t *pulMillis)
{
    // The date part ends after the third group of digits.
    std::uint32_t i = 0, groups = 0;
    // In "03/15/2024 10:30" the third group ends at i = 10, so " 10:30" is the time. With fewer
    // than three groups i reaches the end and the time text is empty.
    while (i < ulLength && groups < 3) {
        while (i < ulLength && !(pszText[i] >= '0' && pszText[i] <= '9')) ++i;
        if (i >= ulLength) break;
        while (i < ulLength && pszText[i] >= '0' && pszText[i] <= '9') ++i;
        ++groups;
    }
    *pulDay = std::uint32_t(ExpTextToJulian(c, pszText, i));
    *pulMillis = ConvTimeTextToMillis(pszText + i, ulLength - i);
}

// Evaluates one expression for the connection in the context and fills r. A result of bytes points
// into the connection's work buffer, so the caller must use or copy it before that buffer is
// written again.
INTERNAL_ERROR ExpEvaluate(EXP_CONTEXT *c, const EXP_CODE *pstCode, EXP_RESULT *r)
{
    const std::uint8_t *code = ExpCodeBytes(pstCode);
    c->ulError = 0;
    USER_ENTRY *u = (gpstUserTable && c->ulConnection < gulUserTableEntries) ? &gpstUserTable[c->ulConnection] : nullptr;
    if (!u || !u->pucWorkBuffer || !code) {
        c->ulError = ExpEvalError(14, c->usErrorBase);
        return c->ulError;
    }
    // An empty format or a zero epoch in the user's row selects the default.
    c->pszDateFormat = u->szDateFormat[0] ? u->szDateFormat : kDefaultDateFormat;
    c->usEpoch = u->usEpoch ? u->usEpoch : kDefaultEpoch;
    c->usDecimals = u->usDecimals;
    c->ucAnsi = 0;
    c->ucTableType = 0;
    // Index 0 means no work area or no open table; the flags then stay 0 and JXB null tests are
    // off.
    if (gpstWorkAreaTable && c->ulWorkArea && c->ulWorkArea < gulWorkAreaTableSize) {
        const WORK_AREA &w = gpstWorkAreaTable[c->ulWorkArea];
        c->ucAnsi = w.ucAnsi;
        if (gpstFileTable && w.ulOpenTable && w.ulOpenTable < gulFileTableSize)
            c->ucTableType = gpstFileTable[w.ulOpenTable].ucTableType;
    }
    *r = EXP_RESULT{};
    r->usType = plat::GetU16(code);
    r->sDecimals = std::int16_t(u->usDecimals);
    r->u.pucData = u->pucWorkBuffer;

    // The connection's buffer is only borrowed; pucOwnBuffer stays null until Grow allocates a
    // block, so the cleanup knows what to free.
    c->pucBuffer = u->pucWorkBuffer;
    c->ulBufferSize = USER_WORK_BUFFER_SIZE;
    c->ulUsed = 0;
    c->pucOwnBuffer = nullptr;
    VALUE_ITEM astLocal[kLocalItems];
    VALUE_ITEM *items = astLocal;
    std::uint32_t cap = kLocalItems, n = 0;
    c->pstItems = items;
    c->ulItemCapacity = cap;
    INTERNAL_ERROR e = 0;

    std::size_t pos = 2;
    for (;;) {
        const std::uint16_t w = plat::GetU16(code + pos);
        pos += 2;
        // Makes space before any word is handled: with 20 slots the array doubles once n reaches
        // 19. Growth happens only between words, so the item pointer given to an operation stays
        // valid during its call.
        if (n + 1 >= cap) {
            auto *p = static_cast<VALUE_ITEM *>(MEM_ALLOC(sizeof(VALUE_ITEM) * cap * 2));
            if (!p) {
                ExpFail(c, 14);
                break;
            }
            std::memcpy(p, items, sizeof(VALUE_ITEM) * n);
            if (items != astLocal) MemFree(items);
            items = p;
            cap *= 2;
            c->pstItems = items;
            c->ulItemCapacity = cap;
        }
        // The last value starts at offset 0, so ulUsed must equal its work width; any other state
        // means the code left the stack unbalanced and is error 4.
        if (w & 0x8000) {
            // The end: exactly one value below 4096 bytes.
            if (n != 1 || c->ulUsed != std::uint32_t(items[0].sWorkWidth) || items[0].sLength < 0 ||
                items[0].sLength >= 4096) {
                ExpFail(c, 4);
                break;
            }
            VALUE_ITEM &v = items[0];
            if (!c->ucNative && v.usType == EXP_T_NUMBER && (v.ucKind == EXP_K_INT32 || v.ucKind == EXP_K_TEXT)) {
                // A caller without the native flag gets 32-bit integers and numeric text as
                // doubles. Decimals and width are saved first, because ExpSetDouble replaces them;
                // an integer column thus keeps width 11.
                const double d = ExpNumberAsDouble(&v, c);
                const std::int16_t dec = v.ucKind == EXP_K_INT32 ? 0 : v.sDecimals;
                const std::int16_t dw = v.sDisplayWidth;
                ExpSetDouble(c, &v, d, dec);
                if (dw > 0) v.sDisplayWidth = dw;
            }
            // Character text whose collation is still unresolved cannot be delivered and is error
            // 24.
            if (v.usType == EXP_T_CHAR && v.ucCollPriority == EXP_COLL_NEEDED) {
                ExpFail(c, 24);
                break;
            }
            const std::uint8_t *data = ExpData(c, &v);
            r->usLength = std::uint16_t(v.sLength);
            r->sDecimals = v.sDecimals;
            r->ucNull = v.ucNull;
            r->ucCaseInsensitive = v.ucCollation == JEX_DEFAULT_CI ? 1 : 0;
            r->ucCollPriority = v.ucCollPriority;
            auto deliverBytes = [&](std::uint16_t t) {
                r->usType = t;
                // The value may lie in the heap block that is freed before the return, so its
                // bytes must move to the connection's buffer. The zero put behind them is not
                // counted in usLength.
                if (data != u->pucWorkBuffer) std::memmove(u->pucWorkBuffer, data, std::size_t(v.sLength));
                u->pucWorkBuffer[v.sLength] = 0;
                r->u.pucData = u->pucWorkBuffer;
            };
            switch (v.usType) {
            case EXP_T_CHAR: deliverBytes(EXP_R_CHAR); break;
            case EXP_T_BINARY: deliverBytes(EXP_R_BINARY); break;
            case EXP_T_LOGICAL: {
                std::int16_t s;
                std::memcpy(&s, data, 2);
                r->usType = EXP_R_LOGICAL;
                // Clears the full eight bytes before the narrower value is stored, so no old bytes
                // remain beside it.
                r->u.llValue = 0;
                r->u.sLogical = v.ucNull ? 0 : s;
                break;
            }
            case EXP_T_JULIAN: {
                double d;
                std::memcpy(&d, data, 8);
                r->usType = EXP_R_DATE;
                r->u.llValue = 0;
                // Stored bytes may hold any double: out of range or NaN is a blank date.
                r->u.lValue = (d > -2147483649.0 && d < 2147483648.0) ? std::int32_t(d) : 0;
                break;
            }
            case EXP_T_DATETEXT: {
                char ac[9] = {};
                std::memcpy(ac, data, v.sLength < 8 ? std::size_t(v.sLength) : 8);
                double d = 0;
                // Invalid date text is an error here, while a day number out of range is delivered
                // as blank.
                if (!ConvDateTextToJulian(ac, &d)) ExpFail(c, 12);
                r->usType = EXP_R_DATE;
                r->u.llValue = 0;
                r->u.lValue = std::int32_t(d);
                break;
            }
            case EXP_T_NUMTEXT: {
                double d = 0;
                ConvTextToDouble(reinterpret_cast<const char *>(data), std::uint32_t(v.sLength), &d);
                r->usType = EXP_R_DOUBLE;
                r->u.dValue = d;
                break;
            }
            case EXP_T_NUMBER:
                switch (v.ucKind) {
                case EXP_K_DOUBLE:
                    r->usType = EXP_R_DOUBLE;
                    std::memcpy(&r->u.dValue, data, 8);
                    // For a double usLength carries the display width when it is 1 to 39;
                    // otherwise it stays at the stored length.
                    if (v.sDisplayWidth >= 1 && v.sDisplayWidth <= 39) r->usLength = std::uint16_t(v.sDisplayWidth);
                    break;
                case EXP_K_INT32:
                    r->usType = EXP_R_INT32;
                    r->u.llValue = 0;
                    std::memcpy(&r->u.lValue, data, 4);
                    break;
                case EXP_K_MONEY:
                    r->usType = EXP_R_MONEY;
                    std::memcpy(&r->u.llValue, data, 8);
                    break;
                case EXP_K_INT64:
                    r->usType = EXP_R_INT64;
                    std::memcpy(&r->u.llValue, data, 8);
                    break;
                default:
                    deliverBytes(EXP_R_NUMTEXT);
                    break;
                }
                break;
            case EXP_T_TIME: {
                std::uint32_t t;
                std::memcpy(&t, data, 4);
                // Native callers get the raw number; others get four binary bytes from
                // ConvSwapIncrement32, placed in the connection's buffer. Stamps below are split
                // the same way, with eight bytes.
                if (c->ucNative) {
                    r->usType = EXP_R_TIME;
                    r->u.llValue = 0;
                    r->u.aulPair[0] = t;
                } else {
                    std::uint8_t k[4];
                    ConvSwapIncrement32(t, k);
                    std::memcpy(u->pucWorkBuffer, k, 4);
                    u->pucWorkBuffer[4] = 0;
                    r->usType = EXP_R_BINARY;
                    r->usLength = 4;
                    r->u.pucData = u->pucWorkBuffer;
                }
                break;
            }
            case EXP_T_STAMP: {
                std::uint32_t a[2];
                std::memcpy(a, data, 8);
                if (c->ucNative) {
                    r->usType = EXP_R_STAMP;
                    r->u.aulPair[0] = a[0];
                    r->u.aulPair[1] = a[1];
                } else {
                    std::uint8_t k[8];
                    ConvSwapIncrementPair(a[0], a[1], k);
                    std::memcpy(u->pucWorkBuffer, k, 8);
                    u->pucWorkBuffer[8] = 0;
                    r->usType = EXP_R_BINARY;
                    r->usLength = 8;
                    r->u.pucData = u->pucWorkBuffer;
                }
                break;
            }
            default:
                ExpFail(c, 9);
                break;
            }
            break;
        }
        if (w <= EXP_TOK_CICHAR) {
            // Three 16-bit operands follow a column word: length, decimals and record offset, six
            // bytes in all.
            const std::uint16_t usLen = plat::GetU16(code + pos), usDec = plat::GetU16(code + pos + 2),
                                usOfs = plat::GetU16(code + pos + 4);
            pos += 6;
            LoadField(w, usLen, usDec, usOfs, &items[n], c);
            if (c->ulError) break;
            c->ulUsed = items[n].ulData + std::uint32_t(items[n].sWorkWidth);
            ++n;
            continue;
        }
        if (w >= EXP_LIT_TEXT && w <= EXP_LIT_STAR) {
            pos += LoadLiteral(w, code + pos, &items[n], c);
            if (c->ulError) break;
            c->ulUsed = items[n].ulData + std::uint32_t(items[n].sWorkWidth);
            ++n;
            continue;
        }
        if (w >= EXP_TOKEN_ROWS || !gastExpTokens[w].pfnOperation) {
            ExpFail(c, 9);
            break;
        }
        // An operation row: its arguments' room goes back to the free bytes.
        const TOKEN_ENTRY &row = gastExpTokens[w];
        const std::uint32_t k = row.usArgCount;
        if (k > n) {
            ExpFail(c, 4);
            break;
        }
        // The result takes the slot and the buffer offset of the first argument.
        VALUE_ITEM *p = &items[n - k];
        // With no arguments there is no item to reuse, so an empty one with eight bytes of room is
        // set up at the free end.
        if (k == 0) {
            *p = VALUE_ITEM{};
            p->ulData = c->ulUsed;
            p->sWorkWidth = 8;
            if (ExpReserveWork(8, c)) break;
        }
        // The operation overwrites the first argument, so the headers are saved for
        // SetResultCollation. Three are enough, since it looks no further than index 2.
        VALUE_ITEM astArgs[3] = {};
        for (std::uint32_t i = 0; i < k && i < 3; ++i) astArgs[i] = p[i];
        // The arguments' bytes are not cleared, so the operation can still read them through their
        // offsets.
        c->ulUsed = p->ulData;
        row.pfnOperation(p, c);
        if (c->ulError) break;
        // The next item starts right behind the work width, so the width must cover the whole
        // value.
        if (p->sWorkWidth < p->sLength) p->sWorkWidth = p->sLength;
        if (ExpItemRoom(p, std::uint32_t(p->sWorkWidth), c)) break;
        SetResultCollation(row, p, astArgs);
        // A computed value no longer stands for a field of the record.
        p->usRecordOffset = 0;
        c->ulUsed = p->ulData + std::uint32_t(p->sWorkWidth);
        // With three items and two arguments, 3 - 2 + 1 leaves two.
        n = n - k + 1;
    }
    // Each break above ends up here, so memory is released in one place. The pointers are cleared
    // because the local array and any grown blocks do not outlive the call.
    e = c->ulError;
    if (items != astLocal) MemFree(items);
    c->pstItems = nullptr;
    MemFree(c->pucOwnBuffer);
    c->pucOwnBuffer = nullptr;
    c->pucBuffer = nullptr;
    return e;
}
