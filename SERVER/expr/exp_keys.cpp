#include "expr/exp_keys.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "client/vuk_convert.h"
#include "expr/exp_code.h"
#include "expr/exp_compile.h"
#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "index/index_file.h"
#include "index/index_tables.h"
#include "runtime/alloc.h"
#include "runtime/dispatch.h"
#include "runtime/util.h"
#include "table/charset.h"
#include "table/work_area.h"

namespace {

double NumberOf(const EXP_RESULT &r)
{
    switch (r.usType) {
    case EXP_R_DATE:
    case EXP_R_INT32: return double(r.u.lValue);
    case EXP_R_DOUBLE: return r.u.dValue;
    case EXP_R_INT64:
    case EXP_R_MONEY: return double(r.u.llValue);
    case EXP_R_NUMTEXT: {
        double d = 0;
        ConvTextToDouble(reinterpret_cast<const char *>(r.u.pucData), r.usLength, &d);
        return d;
    }
    default: return 0;
    }
}

bool IsNumber(std::uint16_t t)
{
    return t == EXP_R_INT32 || t == EXP_R_DOUBLE || t == EXP_R_INT64 || t == EXP_R_MONEY || t == EXP_R_NUMTEXT;
}

// Bytes copied and padded to the buffer length with a pad byte.
INTERNAL_ERROR CopyPadded(const EXP_RESULT &r, std::uint8_t ucPad, std::uint8_t *out, std::uint16_t n,
                          std::uint16_t *pusLength, std::uint16_t base)
{
    if (r.usLength > n) return ExpEvalError(4, base);
    std::memcpy(out, r.u.pucData, r.usLength);
    std::memset(out + r.usLength, ucPad, n - r.usLength);
    *pusLength = n;
    return 0;
}

constexpr std::uint16_t kNtxMaxKey = 256;

INTERNAL_ERROR KeyNtx(const EXP_RESULT &r, const EXP_KEY_REQUEST &q, std::uint8_t *out, std::uint16_t n,
                      std::uint16_t *pusLength)
{
    const std::uint16_t base = q.usErrorBase;
    if (r.usType == EXP_R_DATE) {
        if (n < 8) return ExpEvalError(4, base);
        double d = r.u.lValue;
        char t[9] = {};
        if (ConvJulianToDateText(t, &d)) return ExpEvalError(13, base);
        std::memcpy(out, t, 8);
        *pusLength = 8;
        return 0;
    }
    if (r.usType == EXP_R_CHAR || r.usType == EXP_R_BINARY) return CopyPadded(r, ' ', out, n, pusLength, base);
    if (r.usType == EXP_R_LOGICAL) {
        if (n < 1) return ExpEvalError(4, base);
        out[0] = r.u.sLogical ? 'T' : 'F';
        *pusLength = 1;
        return 0;
    }
    if (!IsNumber(r.usType)) return ExpEvalError(9, base);
    // A number key is the value's text right-aligned to the whole key length,
    // whatever the width of the value (a number column's key is the same),
    // so that keys of one order and the keys of seeks line up digit by digit.
    // A room wider than any NTX key (a value asked for, no order's key)
    // holds the value at its own width. The text is at most 32 wide; a
    // longer key gets leading blanks.
    std::uint16_t k = n;
    if (k > kNtxMaxKey && r.usType == EXP_R_DOUBLE && r.usLength >= 1 && r.usLength <= 32) k = r.usLength;
    if (k == 0 || k > kNtxMaxKey) return ExpEvalError(4, base);
    const std::uint16_t w = std::min<std::uint16_t>(k, 32);
    // The stars form shows a value that does not fit the key (too many
    // integer places, or not the decimals asked for). Such a value is
    // refused as any value longer than its key is: written as zeros it
    // would sort and seek as another number. Every value that fits is the
    // same text in each form.
    char t[kNtxMaxKey + 33] = {};
    std::memset(t, ' ', k - w);
    ConvFormatNumber(NumberOf(r), t + (k - w), w, q.sNtxDecimals, CONV_MODE_STARS);
    if (std::strlen(t) != k || std::memchr(t, '*', k)) return ExpEvalError(4, base);
    // Negative numbers sort before positive ones, larger magnitudes first.
    VukNtxKeyText(t, k);
    std::memcpy(out, t, k);
    *pusLength = k;
    return 0;
}

INTERNAL_ERROR KeyBinary(const EXP_RESULT &r, const EXP_KEY_REQUEST &q, std::uint8_t *out, std::uint16_t n,
                         std::uint16_t *pusLength)
{
    const std::uint16_t base = q.usErrorBase;
    const bool bJxk = q.ucIndexKind == EXP_KEY_JXK;
    if (bJxk && r.ucNull) {
        std::memset(out, 0, n);
        *pusLength = n;
        return 0;
    }
    if (r.usType == EXP_R_DATE || IsNumber(r.usType)) {
        if (n < 8) return ExpEvalError(4, base);
        if (bJxk && (r.usType == EXP_R_INT64 || r.usType == EXP_R_MONEY)) UtilInt64ToKey(r.u.llValue, out);
        else ExpDoubleToKey(out, NumberOf(r));
        *pusLength = 8;
        return 0;
    }
    if (r.usType == EXP_R_LOGICAL) {
        if (n < 1) return ExpEvalError(4, base);
        out[0] = r.u.sLogical ? 'T' : 'F';
        *pusLength = 1;
        return 0;
    }
    if (r.usType == EXP_R_CHAR) {
        if (const INTERNAL_ERROR e = CopyPadded(r, ' ', out, n, pusLength, base)) return e;
        if (bJxk) {
            if (r.ucCaseInsensitive) IntrnLowerN(1, reinterpret_cast<char *>(out), n);
            ConvMapChars(out, n);
        }
        return 0;
    }
    if (r.usType == EXP_R_BINARY) return CopyPadded(r, bJxk ? q.ucPad : ' ', out, n, pusLength, base);
    return ExpEvalError(9, base);
}

INTERNAL_ERROR KeyTyped(const EXP_RESULT &r, std::uint16_t base, std::uint8_t *out, std::uint16_t n,
                        std::uint16_t *pusLength)
{
    std::uint8_t type = 0;
    std::uint8_t value[16] = {};
    const std::uint8_t *src = value;
    std::uint16_t len = 0;
    bool bText = false;
    switch (r.usType) {
    case EXP_R_DATE: type = EXP_TYPED_DATE, len = 4, std::memcpy(value, &r.u.lValue, 4); break;
    case EXP_R_INT32: type = EXP_TYPED_INT32, len = 4, std::memcpy(value, &r.u.lValue, 4); break;
    case EXP_R_DOUBLE: type = EXP_TYPED_DOUBLE, len = 8, std::memcpy(value, &r.u.dValue, 8); break;
    case EXP_R_LOGICAL: {
        const std::int16_t v = r.u.sLogical ? 1 : 0;
        type = EXP_TYPED_LOGICAL, len = 2, std::memcpy(value, &v, 2);
        break;
    }
    case EXP_R_TIME: type = EXP_TYPED_TIME, len = 4, std::memcpy(value, &r.u.aulPair[0], 4); break;
    case EXP_R_STAMP: type = EXP_TYPED_STAMP, len = 8, std::memcpy(value, r.u.aulPair, 8); break;
    case EXP_R_INT64: type = EXP_TYPED_INT64, len = 8, std::memcpy(value, &r.u.llValue, 8); break;
    case EXP_R_MONEY: type = EXP_TYPED_MONEY, len = 8, std::memcpy(value, &r.u.llValue, 8); break;
    case EXP_R_CHAR:
        type = r.ucCaseInsensitive ? EXP_TYPED_CICHAR : EXP_TYPED_CHAR;
        src = r.u.pucData, len = r.usLength, bText = true;
        break;
    case EXP_R_NUMTEXT: type = EXP_TYPED_NUMTEXT, src = r.u.pucData, len = r.usLength, bText = true; break;
    default: return ExpEvalError(5, base);
    }
    if (std::uint32_t(len) + 2 > n) return ExpEvalError(4, base);
    out[0] = type;
    std::memcpy(out + 1, src, len);
    if (bText) out[1 + len] = 0;
    *pusLength = std::uint16_t(len + 1);
    return 0;
}

// The connection and work area of a table handle of the calling worker; the
// thread's current handle becomes the table's until the guard ends.
class HandleScope {
public:
    explicit HandleScope(std::uint16_t usHandle)
    {
        if ((err_ = ReqGetThreadContext(&entry_)) != 0) return;
        saved_ = entry_->usHandle;
        entry_->usHandle = usHandle;
        connection_ = entry_->ulConnection;
        err_ = TblGetWorkArea(connection_, usHandle, &workArea_);
    }
    ~HandleScope()
    {
        if (entry_) entry_->usHandle = saved_;
    }
    HandleScope(const HandleScope &) = delete;
    HandleScope &operator=(const HandleScope &) = delete;
    INTERNAL_ERROR Error() const { return err_; }
    std::uint32_t Connection() const { return connection_; }
    std::uint32_t WorkArea() const { return workArea_; }

private:
    THREAD_ENTRY *entry_ = nullptr;
    std::uint16_t saved_ = 0;
    std::uint32_t connection_ = 0, workArea_ = 0;
    INTERNAL_ERROR err_ = 0;
};

} // namespace

bool ExpIsNumberKeyType(std::uint16_t usType)
{
    return usType == EXP_T_NUMBER || usType == EXP_T_NUMTEXT || usType == EXP_T_JULIAN || usType == EXP_T_DATETEXT;
}

INTERNAL_ERROR ExpCompactKeyPad(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const char *pszExpression,
                                std::uint8_t *pucPad)
{
    *pucPad = ' ';
    EXP_CODE *pstCode = nullptr;
    if (const INTERNAL_ERROR e = ExpCompile(ulWorkArea, ulConnection, pszExpression, &pstCode, EXP_ROLE_CLIENT_KEY))
        return e;
    if (ExpIsNumberKeyType(plat::GetU16(ExpCodeBytes(pstCode)))) *pucPad = 0;
    MemFree(pstCode);
    return 0;
}

void ExpDoubleToKey(std::uint8_t *pucOut8, double x)
{
    ConvDoubleToKey(x, pucOut8);
}

INTERNAL_ERROR ExpEvalKeyFor(const EXP_KEY_REQUEST &q, const EXP_CODE *pstCode, std::uint8_t *pucOut,
                             std::uint16_t usOutLength, std::uint16_t *pusLength, std::int16_t *psDecimals)
{
    *pusLength = 0;
    EXP_CONTEXT c;
    c.ulConnection = q.ulConnection;
    c.pucRecord = q.pucRecord;
    c.ulWorkArea = q.ulWorkArea;
    c.usErrorBase = q.usErrorBase;
    c.ulRecordNumber = q.ulRecordNumber;
    c.ucTrailingBlank = q.ucTrailingBlank;
    c.ucNative = q.ucNative;
    EXP_RESULT r{};
    if (const INTERNAL_ERROR e = ExpEvaluate(&c, pstCode, &r)) return e;
    // A condition with CONTAINS never keeps a record out of an index.
    if (c.ucFullText && r.usType == EXP_R_LOGICAL && !r.ucNull && r.u.sLogical == 0) r.u.sLogical = 1;
    if (psDecimals) *psDecimals = r.sDecimals;
    if (q.ucNative) return KeyTyped(r, q.usErrorBase, pucOut, usOutLength, pusLength);
    const bool bNtx = q.ucIndexKind == EXP_KEY_NTX;
    if (const INTERNAL_ERROR e = bNtx ? KeyNtx(r, q, pucOut, usOutLength, pusLength)
                                      : KeyBinary(r, q, pucOut, usOutLength, pusLength))
        return e;
    // A key shorter than the order's (a text narrower than its key) is
    // padded as the index file stores it, so that the engine's key of a
    // record is the file's key byte for byte.
    if (*pusLength < usOutLength) std::memset(pucOut + *pusLength, bNtx ? ' ' : q.ucPad, usOutLength - *pusLength);
    return 0;
}

INTERNAL_ERROR ExpEvalKey(const EXP_CODE *pstCode, const std::uint8_t *pucRecord, std::uint32_t ulRecordNumber,
                          std::uint8_t ucPad, bool bTrailingBlank, bool bNative, std::uint8_t ucIndexKind,
                          std::uint8_t *pucOut, std::uint16_t usOutLength, std::uint16_t usErrorBase,
                          std::uint16_t *pusLength, std::int16_t *psDecimals, std::uint16_t usHandle)
{
    HandleScope scope(usHandle);
    if (scope.Error()) return scope.Error();
    EXP_KEY_REQUEST q;
    q.ulConnection = scope.Connection();
    q.ulWorkArea = scope.WorkArea();
    q.pucRecord = pucRecord;
    q.ulRecordNumber = ulRecordNumber;
    q.ucPad = ucPad;
    q.ucTrailingBlank = bTrailingBlank ? 1 : 0;
    q.ucNative = bNative ? 1 : 0;
    q.ucIndexKind = ucIndexKind;
    q.usErrorBase = usErrorBase;
    q.sNtxDecimals = psDecimals ? *psDecimals : 0;
    return ExpEvalKeyFor(q, pstCode, pucOut, usOutLength, pusLength, psDecimals);
}

INTERNAL_ERROR ExpValueToKeyFor(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                                const EXP_CODE *pstCode, std::uint8_t ucFileKind, std::uint16_t *pusLength)
{
    if (!pucRecord) {
        *pusLength = 6;
        return 0;
    }
    const std::uint16_t t = plat::GetU16(ExpCodeBytes(pstCode));
    const bool bBinaryKind = ucFileKind >= 2 && ucFileKind <= 6 && ucFileKind != 5;
    if (bBinaryKind && ExpIsNumberKeyType(t)) {
        *pusLength = 8;
        return 0;
    }
    if (bBinaryKind && t == EXP_T_LOGICAL) {
        *pusLength = 1;
        return 0;
    }
    EXP_CONTEXT c;
    c.ulConnection = ulConnection;
    c.pucRecord = pucRecord;
    c.ulWorkArea = ulWorkArea;
    EXP_RESULT r{};
    if (const INTERNAL_ERROR e = ExpEvaluate(&c, pstCode, &r)) return e;
    *pusLength = r.usType == EXP_R_DATE ? 8 : r.usType == EXP_R_LOGICAL ? 1 : r.usLength;
    return 0;
}

INTERNAL_ERROR ExpValueToKey(const std::uint8_t *pucRecord, bool bRecordPresent, const EXP_CODE *pstCode,
                             std::uint8_t ucFileKind, std::uint16_t *pusLength, std::uint16_t usHandle)
{
    if (!bRecordPresent) {
        *pusLength = 6;
        return 0;
    }
    HandleScope scope(usHandle);
    if (scope.Error()) return scope.Error();
    return ExpValueToKeyFor(scope.Connection(), scope.WorkArea(), pucRecord, pstCode, ucFileKind, pusLength);
}

INTERNAL_ERROR ExpCheckIndexExpr(const char *, const char *pszExpression, EXP_CODE **ppstCode, std::uint32_t ulRole,
                                 std::uint16_t usHandle)
{
    *ppstCode = nullptr;
    HandleScope scope(usHandle);
    if (scope.Error()) return scope.Error();
    return ExpCompile(scope.WorkArea(), scope.Connection(), pszExpression, ppstCode, ulRole);
}

namespace {

// The stored key expression of an order, read from the header that holds
// it: NTX at 22, non-compact IDX at 16, the compact kinds in the expression
// pool at 512 of the order's header (a JXK tag's header at its page number x
// page size, its pad character at 15).
INTERNAL_ERROR StoredExpression(std::uint32_t ulConnection, INDEX_ENTRY &x, std::int16_t sTag, std::string *pText,
                                std::uint16_t *pusKeyLength, std::uint8_t *pucPad)
{
    const bool bTag = sTag >= 0 && (x.ulFlags & INDEX_FLAG_COMPOUND) && std::size_t(sTag) < x.astTags.size() &&
                      x.astTags[std::size_t(sTag)].ulHeaderPos != 0;
    const bool bJxk = x.ucIndexType == INDEX_TYPE_JXK;
    std::uint64_t ullHeader = bTag ? x.astTags[std::size_t(sTag)].ulHeaderPos : 0;
    if (bJxk) ullHeader *= x.ulPageSize;
    *pusKeyLength = bTag ? x.astTags[std::size_t(sTag)].usKeyLength : x.usKeyLength;
    *pucPad = ' ';
    std::uint32_t ulOffset = 0, ulMax = 0;
    switch (x.ucIndexType) {
    case INDEX_TYPE_NTX:
    case INDEX_TYPE_NTX_BUILD: ulOffset = 22, ulMax = 256; break;
    case INDEX_TYPE_IDX: ulOffset = 16, ulMax = 220; break;
    case INDEX_TYPE_CDX:
    case INDEX_TYPE_CIDX:
    case INDEX_TYPE_JXK: ulOffset = 512, ulMax = 512; break;
    default:
        LOG_ERROR(ERR_BAD_INDEX_TYPE, ulConnection, x.szFileName);
        return ERR_BAD_INDEX_TYPE;
    }
    // A compound file's own header describes its tag directory, no order of the table.
    if ((x.ulFlags & INDEX_FLAG_COMPOUND) && !bTag) {
        LOG_ERROR(ERR_BAD_TAG_NUMBER, ulConnection, x.szFileName);
        return ERR_BAD_TAG_NUMBER;
    }
    std::vector<char> buf(ulOffset + ulMax + 1, 0);
    if (const INTERNAL_ERROR e = IndexReadAt(x, ulConnection, buf.data(), ulOffset + ulMax, ullHeader)) return e;
    const char *pszText = buf.data() + ulOffset;
    pText->assign(pszText, strnlen(pszText, ulMax));
    if (bJxk) *pucPad = std::uint8_t(buf[15]);
    return 0;
}

} // namespace

INTERNAL_ERROR ExpIndexKey(std::uint32_t ulConnection, std::uint32_t ulWorkArea, INDEX_ENTRY &x, std::int16_t sTag,
                           const std::uint8_t *pucRecord, std::uint8_t *pucKey)
{
    const bool bSingle = !(x.ulFlags & INDEX_FLAG_COMPOUND) || sTag < 0;
    std::string text;
    std::uint16_t usKeyLength = 0;
    std::uint8_t ucPad = ' ';
    // Readers of a shared file evaluate keys side by side: the single order's
    // code is compiled by the first of them and kept by whoever stores it
    // first (the code is only read while it is evaluated).
    std::atomic_ref<void *> kept(x.pucKeyCode);
    EXP_CODE *pstCode = bSingle ? static_cast<EXP_CODE *>(kept.load(std::memory_order_acquire)) : nullptr;
    if (!pstCode || !bSingle) {
        if (const INTERNAL_ERROR e = StoredExpression(ulConnection, x, sTag, &text, &usKeyLength, &ucPad)) return e;
        if (const INTERNAL_ERROR e = ExpCompile(ulWorkArea, ulConnection, text.c_str(), &pstCode, EXP_ROLE_CLIENT_KEY)) {
            LOG_ERROR(e, ulConnection, x.szFileName);
            return e;
        }
        void *pvNone = nullptr;
        if (bSingle && !kept.compare_exchange_strong(pvNone, pstCode, std::memory_order_acq_rel)) {
            MemFree(pstCode);
            pstCode = static_cast<EXP_CODE *>(pvNone);
        }
    } else {
        usKeyLength = x.usKeyLength;
    }
    EXP_KEY_REQUEST q;
    q.ulConnection = ulConnection;
    q.ulWorkArea = ulWorkArea;
    q.pucRecord = pucRecord;
    if (gpstWorkAreaTable && ulWorkArea && ulWorkArea < gulWorkAreaTableSize) {
        q.ulRecordNumber = gpstWorkAreaTable[ulWorkArea].ulRecordNum;
        q.ucTrailingBlank = gpstWorkAreaTable[ulWorkArea].ucExact;
    }
    q.ucPad = ucPad;
    q.ucIndexKind = (x.ucIndexType == INDEX_TYPE_NTX || x.ucIndexType == INDEX_TYPE_NTX_BUILD) ? EXP_KEY_NTX
                    : x.ucIndexType == INDEX_TYPE_JXK                                          ? EXP_KEY_JXK
                                                                                               : EXP_KEY_CDX;
    q.sNtxDecimals = x.sNtxKeyDecimals;
    std::uint16_t usLength = 0;
    std::int16_t sDec = 0;
    std::vector<std::uint8_t> key(usKeyLength + 16u, 0);
    const INTERNAL_ERROR e = ExpEvalKeyFor(q, pstCode, key.data(), usKeyLength, &usLength, &sDec);
    if (!bSingle) MemFree(pstCode);
    if (e) return e;
    std::memcpy(pucKey, key.data(), usKeyLength);
    return 0;
}
