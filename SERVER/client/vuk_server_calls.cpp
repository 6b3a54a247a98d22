// Set command 27. Each call number has one entry in the table at the end;
// a call runs exported API functions and answers an API failure in class
// 7400 with the API's message in the connection record, which the client
// reads back with set command 26.
//
// The calls run inside the request that asked for them, on the same worker
// and connection, so every request they make nests in it (the bridge lends
// the connection and puts its buffers back). The calling thread's last
// error and its task settings are what an in-process caller had before.
#include "client/vuk_server_calls.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_server_copy.h"
#include "client/vuk_task.h"
#include "dictionary/dd_login.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "runtime/server_tables.h"
#include "runtime/errors.h"
#include "table/table_util.h"

namespace {

constexpr std::uint16_t kShareDictionaryMode = 0x8000;
constexpr std::uint16_t kKeyRaw = 1;
constexpr std::uint16_t kResolveNow = 1;

// What a call changes on the calling thread and puts back: the last error
// (an in-process caller's pending note survives) and the task's settings,
// which take the connection's own for the call.
class CALL_SCOPE {
public:
    explicit CALL_SCOPE(const SET_REQUEST &r)
    {
        const USER_ENTRY &u = *r.pstUser;
        ulError_ = VukGetLastErrorValue();
        text_ = VukGetLastErrorText() ? VukGetLastErrorText() : "";
        if ((pTask_ = VukGetTaskObject()) == nullptr) return;
        std::memcpy(acFormat_, pTask_->szDateFormat, sizeof acFormat_);
        usEpoch_ = pTask_->usEpoch;
        usDecimals_ = pTask_->usDecimals;
        ucShowDeleted_ = pTask_->ucShowDeleted;
        ucExact_ = pTask_->ucExact;
        if (u.szDateFormat[0]) pTask_->SetDateFormat(u.szDateFormat);
        if (u.usEpoch) pTask_->SetEpoch(u.usEpoch);
        pTask_->SetDecimals(u.usDecimals);
        pTask_->SetExact(u.ucExact);
        JexClearLastError();
        // The user's settings as every dictionary request takes them (the
        // dictionary connection's exact setting among them).
        eApplied_ = DdApplyUserSettings(r.ulConnection);
    }
    // 0, or the failure of applying the user's settings (logged).
    INTERNAL_ERROR Applied() const { return eApplied_; }
    ~CALL_SCOPE()
    {
        if (pTask_) {
            std::memcpy(pTask_->szDateFormat, acFormat_, sizeof acFormat_);
            pTask_->usEpoch = usEpoch_;
            pTask_->usDecimals = usDecimals_;
            pTask_->ucShowDeleted = ucShowDeleted_;
            pTask_->ucExact = ucExact_;
        }
        JexClearLastError();
        if (ulError_) JexSetLastError(ulError_, text_.empty() ? nullptr : text_.c_str());
    }
    CALL_SCOPE(const CALL_SCOPE &) = delete;
    CALL_SCOPE &operator=(const CALL_SCOPE &) = delete;

private:
    std::uint32_t ulError_ = 0;
    std::string text_;
    CTASK *pTask_ = nullptr;
    char acFormat_[sizeof(CTASK::szDateFormat)] = {};
    std::uint16_t usEpoch_ = 0, usDecimals_ = 0;
    std::uint8_t ucShowDeleted_ = 1, ucExact_ = 0;
    INTERNAL_ERROR eApplied_ = 0;
};

// An API failure as the request's answer: class 7400 and the API's message.
INTERNAL_ERROR RelayApiError(SET_REQUEST &r, std::uint32_t ulCode)
{
    USER_ENTRY &u = *r.pstUser;
    char ac[USER_API_ERROR_TEXT_SIZE] = {};
    std::uint32_t ulLast = 0;
    auto us = std::uint16_t(sizeof ac);
    if (JexGetLastError(&ulLast, ac, &us) != 0 || ulLast != (ulCode & 0xFFFF)) ac[0] = 0;
    std::snprintf(u.szApiErrorText, USER_API_ERROR_TEXT_SIZE, "%s", ac);
    return ErrMake(ERR_CLASS_CLIENT_API, ulCode & 0xFFFF);
}

// The engine connection the calls run on, for the call's duration: in a
// dictionary-sharing mode, so that what it is asked to do it does itself
// (a copy or restructure on it never comes back here as another request).
class CALL_CONNECTION {
public:
    explicit CALL_CONNECTION(const USER_ENTRY &u, const std::string &fallback)
    {
        JEXHANDLE hNone = 0;
        const char *pszPath = u.szConnectPath[0] ? u.szConnectPath : fallback.c_str();
        ulResult_ = JexConnect60(pszPath, kShareDictionaryMode, nullptr, reinterpret_cast<const char *>(&hNone), 0, &h_);
    }
    ~CALL_CONNECTION()
    {
        if (h_) {
            // The call's answer is already taken; the disconnect's own
            // errors change nothing.
            const std::uint32_t ulKeep = VukGetLastErrorValue();
            const std::string keep = VukGetLastErrorText() ? VukGetLastErrorText() : "";
            JexDisconnect(h_);
            JexClearLastError();
            if (ulKeep) JexSetLastError(ulKeep, keep.empty() ? nullptr : keep.c_str());
        }
    }
    CALL_CONNECTION(const CALL_CONNECTION &) = delete;
    CALL_CONNECTION &operator=(const CALL_CONNECTION &) = delete;
    JEXHANDLE Handle() const { return h_; }
    std::uint32_t Result() const { return ulResult_; }

private:
    JEXHANDLE h_ = 0;
    std::uint32_t ulResult_ = 0;
};

// The dictionary connection of a client whose login has finished.
bool HasDictionary(const USER_ENTRY &u) { return u.ulDictConnection != 0 && u.ulDictConnection != DD_CONNECTION_PENDING; }

const char *Optional(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// ---- restructure (call 1)

INTERNAL_ERROR CallRestructure(SET_REQUEST &r, const std::vector<std::uint8_t> &data)
{
    if (data.size() < 8) return TblLogged(ERR_BAD_COMMAND_VALUE, r.ulConnection, "restructure block");
    std::uint16_t aus[4];
    for (int i = 0; i < 4; ++i) aus[i] = plat::GetU16(data.data() + 2 * i);
    std::string texts[5];
    std::size_t at = 8;
    for (std::string &t : texts) {
        const void *z = at < data.size() ? std::memchr(data.data() + at, 0, data.size() - at) : nullptr;
        if (!z) return TblLogged(ERR_BAD_COMMAND_VALUE, r.ulConnection, "restructure block");
        const auto n = std::size_t(static_cast<const std::uint8_t *>(z) - (data.data() + at));
        t.assign(reinterpret_cast<const char *>(data.data() + at), n);
        at += n + 1;
    }
    CALL_SCOPE scope(r);
    if (INTERNAL_ERROR e = scope.Applied()) return e;
    // The connection's dictionary connection, else one of the call's own.
    JEXHANDLE h = HasDictionary(*r.pstUser) ? r.pstUser->ulDictConnection : 0;
    std::unique_ptr<CALL_CONNECTION> own;
    if (!h) {
        own = std::make_unique<CALL_CONNECTION>(*r.pstUser, texts[0]);
        if (std::uint32_t e = own->Result()) return RelayApiError(r, e);
        h = own->Handle();
    }
    const std::uint32_t e = JexRestructureTable(h, texts[0].c_str(), Optional(texts[1]), aus[0], aus[1], aus[2],
                                                aus[3], Optional(texts[2]), Optional(texts[3]), Optional(texts[4]));
    return e ? RelayApiError(r, e) : 0;
}

// ---- copies (calls 2, 4 and 6)

// The tables and order of one server copy, closed at the end.
struct COPY_HANDLES {
    JEXHANDLE hSource = 0, hDest = 0, hOrder = 0;
    ~COPY_HANDLES()
    {
        if (hDest) JexCloseTable(hDest);
        if (hSource) JexCloseTable(hSource);
    }
};

// The named order of the source: an open one, else from the index file.
std::uint32_t FindOrder(SET_REQUEST &r, const VUK_COPY_BLOCK &b, COPY_HANDLES &h)
{
    if (JexGetIndexHandle(h.hSource, b.tag.c_str(), &h.hOrder) == 0) return 0;
    JexClearLastError();
    JEXHANDLE ah[50] = {};
    std::uint16_t us = 50;
    std::uint32_t e = JexOpenIndex(h.hSource, b.indexFile.c_str(), ah, &us);
    if (e == 5065) {   // already open: the handles are there all the same
        JexClearLastError();
        e = 0;
    }
    if (e) return e;
    for (std::uint16_t i = 0; i < us && i < 50; ++i) {
        char ac[130] = {};
        std::uint16_t usLength = sizeof ac;
        if (JexGetIndexName(ah[i], ac, &usLength) == 0 && strcasecmp(ac, b.tag.c_str()) == 0) {
            h.hOrder = ah[i];
            return 0;
        }
    }
    JexClearLastError();
    LOG_ERROR(ERR_BAD_TAG_NUMBER, r.ulConnection, b.tag.c_str());
    return ERR_BAD_TAG_NUMBER;
}

std::uint32_t RunCopy(SET_REQUEST &r, const VUK_COPY_BLOCK &b, JEXHANDLE hConnection)
{
    COPY_HANDLES h;
    if (std::uint32_t e = JexShowDeleted(b.usShowDeleted)) return e;
    if (std::uint32_t e = JexSetExact22(hConnection, r.pstUser->ucExact)) return e;
    if (std::uint32_t e = JexOpenTable(hConnection, b.source.c_str(), Optional(b.sourceAlias), b.usTableType,
                                       b.usCharType, b.usLockType, b.usRights, 0, &h.hSource))
        return e;
    if (!b.tag.empty())
        if (std::uint32_t e = FindOrder(r, b, h)) return e;
    std::uint16_t usType = b.usTableType;
    std::uint32_t e = JexOpenTable(hConnection, b.dest.c_str(), Optional(b.destAlias), usType, b.usCharType,
                                   b.usLockType, b.usRights, 0, &h.hDest);
    if (e && usType == 0) {
        JexClearLastError();
        if ((e = JexGetTableType(h.hSource, &usType)) == 0)
            e = JexOpenTable(hConnection, b.dest.c_str(), Optional(b.destAlias), usType, b.usCharType, b.usLockType,
                             b.usRights, 0, &h.hDest);
    }
    if (e) return e;
    auto exact = [&](std::uint8_t uc) { return b.bExacts ? JexSetExact22(h.hSource, uc) : 0u; };
    if (!b.wyx.empty()) {
        if ((e = exact(b.ucWyxExact)) != 0 || (e = JexSetWYX(h.hSource, b.wyx.c_str(), kResolveNow)) != 0) return e;
    }
    if (!b.filter.empty()) {
        if ((e = exact(b.ucFilterExact)) != 0 || (e = JexSetFilter(h.hSource, b.filter.c_str())) != 0) return e;
    }
    if (!b.cursorWyx.empty()) {
        if ((e = exact(b.ucCursorWyxExact)) != 0 ||
            (e = JexSetCursorWYX(h.hSource, b.cursorWyx.c_str(), kResolveNow)) != 0)
            return e;
    }
    if (h.hOrder && !b.top.empty())
        if ((e = JexSetScope(h.hOrder, 1, b.top.data(), std::uint16_t(b.top.size()), kKeyRaw)) != 0) return e;
    if (h.hOrder && !b.bottom.empty())
        if ((e = JexSetScope(h.hOrder, 2, b.bottom.data(), std::uint16_t(b.bottom.size()), kKeyRaw)) != 0) return e;
    if ((e = JexSetHandleLong(h.hSource, r.ulConnection)) != 0) return e;
    const JEXHANDLE hFrom = h.hOrder ? h.hOrder : h.hSource;
    const std::uint16_t usNew = VukNewTableCopyOption(b.usCode);
    if (usNew && r.usValue != VUK_CALL_COPY) {
        // Into the new table by its name: the destination is reopened there.
        JexCloseTable(h.hDest);
        h.hDest = 0;
        return JexCopyTable(hFrom, usNew, b.dest.c_str());
    }
    return JexCopyTableContents(hFrom, h.hDest, b.usCode);
}

INTERNAL_ERROR CallCopy(SET_REQUEST &r, const std::vector<std::uint8_t> &data)
{
    VUK_COPY_BLOCK b;
    if (!VukParseCopyBlock(r.usValue, data.data(), std::uint32_t(data.size()), &b))
        return TblLogged(ERR_BAD_COMMAND_VALUE, r.ulConnection, "server copy block");
    CALL_SCOPE scope(r);
    if (INTERNAL_ERROR e = scope.Applied()) return e;
    CALL_CONNECTION c(*r.pstUser, b.source);
    std::uint32_t e = c.Result();
    if (!e) e = RunCopy(r, b, c.Handle());
    if (e >> 16) return e;   // a server error of the copy's own (an order not found)
    if (e && e != 7090) LOG_ERROR(ErrMake(ERR_CLASS_CLIENT_API, e), r.ulConnection, b.source.c_str());
    return e ? RelayApiError(r, e) : 0;
}

// ---- dictionary calls (3 and 5)

INTERNAL_ERROR CallVerifyRI(SET_REQUEST &r, const std::vector<std::uint8_t> &data)
{
    CALL_SCOPE scope(r);
    if (INTERNAL_ERROR e = scope.Applied()) return e;
    if (!HasDictionary(*r.pstUser)) {
        JexSetLastError(5024, "No dictionary connection for OBX VerifyRI to use.");
        return RelayApiError(r, 5024);
    }
    const std::uint16_t usOption = data.size() >= 2 ? plat::GetU16(data.data()) : 0;
    const std::uint32_t e = JexVerifyRI(r.pstUser->ulDictConnection, usOption);
    return e ? RelayApiError(r, e) : 0;
}

// A user property set through the dictionary connection. The block comes
// scrambled: with the session key on an enciphered session, else with the
// fixed key of the password exchange. Layout: u8, u16 property, u16 value
// length, the user name (0-terminated), the value.
INTERNAL_ERROR CallSetUserProperty(SET_REQUEST &r, const std::vector<std::uint8_t> &data)
{
    USER_ENTRY &u = *r.pstUser;
    CALL_SCOPE scope(r);
    if (INTERNAL_ERROR e = scope.Applied()) return e;
    if (!HasDictionary(u)) {
        JexSetLastError(5024, "No dictionary connection for OBX DDSet command to use.");
        return RelayApiError(r, 5024);
    }
    std::vector<std::uint8_t> plain(data);
    struct WIPE {
        std::vector<std::uint8_t> &v;
        ~WIPE() { explicit_bzero(v.data(), v.size()); }
    } wipe{plain};
    if (u.ucEncryptionRequested)
        CryptScrambleBuffer(plain.data(), plain.size(), u.aucSessionValue, USER_SESSION_VALUE_SIZE);
    else
        CryptScrambleFixedKey(plain.data(), plain.size(), std::uint32_t(plain.size()));
    constexpr std::size_t kName = 5;
    const void *z = plain.size() > kName ? std::memchr(plain.data() + kName, 0, plain.size() - kName) : nullptr;
    if (!z) return TblLogged(ERR_BAD_COMMAND_VALUE, r.ulConnection, "user property block");
    const std::uint16_t usProperty = plat::GetU16(plain.data() + 1);
    const std::uint16_t usLength = plat::GetU16(plain.data() + 3);
    const std::size_t ulValue = std::size_t(static_cast<const std::uint8_t *>(z) - plain.data()) + 1;
    if (plain.size() - ulValue < usLength) return TblLogged(ERR_BAD_COMMAND_VALUE, r.ulConnection, "user property block");
    const auto *pszUser = reinterpret_cast<const char *>(plain.data() + kName);
    const std::uint32_t e =
        JexDDSetUserProperty(u.ulDictConnection, pszUser, usProperty, usLength ? plain.data() + ulValue : nullptr, usLength);
    return e ? RelayApiError(r, e) : 0;
}

using CALL_HANDLER = INTERNAL_ERROR (*)(SET_REQUEST &, const std::vector<std::uint8_t> &);
struct CALL_ENTRY {
    std::uint16_t usCall;
    CALL_HANDLER pfn;
};
constexpr CALL_ENTRY kastCalls[] = {
    {VUK_CALL_RESTRUCTURE, CallRestructure},
    {VUK_CALL_COPY, CallCopy},
    {VUK_CALL_VERIFY_RI, CallVerifyRI},
    {VUK_CALL_COPY_ORDER, CallCopy},
    {VUK_CALL_SET_USER_PROPERTY, CallSetUserProperty},
    {VUK_CALL_COPY_EXACT, CallCopy},
};

} // namespace

INTERNAL_ERROR VukSetServerCall(SET_REQUEST &r)
{
    for (const CALL_ENTRY &c : kastCalls) {
        if (c.usCall != r.usValue) continue;
        // The calls' own requests borrow the connection: the data are the
        // call's own copy.
        const std::vector<std::uint8_t> data(r.pucData, r.pucData + (r.pucData ? r.ulDataLength : 0));
        return c.pfn(r, data);
    }
    return TblLogged(ERR_BAD_SET_CODE, r.ulConnection, "server call");
}
