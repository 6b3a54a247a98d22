// A dictionary user's in-process connection and its use by the server.
#include "dictionary/dd_login.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/error_log.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace {

// Opens, configures and closes the in-process connection through which the server works for a
// dictionary user. DdConnectUser builds the connection, has VukOpenConnectionDictionary attach the
// dictionary, stores the handle in the user's entry and applies the user's settings.
// DdApplyUserSettings and the transaction calls then work from that entry, and DdDisconnectUser
// empties it and closes the handle. API failures go through DdLogApiError, which logs the text and
// turns the code into a server error.
constexpr std::uint8_t kModeOpenDictionary = 2;   // CCONNECTION::ucMode of a dictionary login
constexpr std::uint16_t kKindDictionary = 6;
constexpr std::uint16_t kKindAdministrator = 7;

// The handle field can also hold the DD_CONNECTION_PENDING mark, which must not be passed to the
// API as a handle.
bool LiveHandle(std::uint32_t h) { return h != 0 && h != DD_CONNECTION_PENDING; }

// Users' dictionary connections open now (tests watch for leaks).
std::atomic<std::uint32_t> gulOpenUserConnections{0};

// The engine's last error, code and at most 600 characters of text.
struct SAVED_ERROR {
    std::uint32_t ulCode = 0;
    char acText[USER_API_ERROR_TEXT_SIZE + 1] = {};
};

void SaveLastError(SAVED_ERROR &s)
{
    std::uint16_t n = sizeof s.acText;
    // If the error cannot be read the code becomes 0, which DdApplyUserSettings takes as nothing
    // to restore.
    if (JexGetLastError(&s.ulCode, s.acText, &n) != 0) s.ulCode = 0;
    s.acText[sizeof s.acText - 1] = '\0';
}

} // namespace

// Attaches a dictionary to a connection without checking a password, so the caller must have
// settled the login. The connection is changed only after Open succeeds, and so never points to a
// destroyed dictionary.
std::uint32_t VukOpenConnectionDictionary(CCONNECTION *c, const char *pszUser, const char *pszPath)
{
    // An empty name is the anonymous user: a user without an id, never the
    // server code's own unchecked connection.
    auto *d = VukNewObject<CDICTIONARY>(c, pszUser ? pszUser : "", pszPath, 0u);
    if (!d) return JexSetInternalError(5001, __FILE__, __LINE__);
    if (const std::uint32_t e = d->Open()) {
        VukDeleteObject(d);
        return e;
    }
    c->pvDictionary = d;
    c->strUser = pszUser ? pszUser : "";
    c->ucMode = kModeOpenDictionary;
    return 0;
}

CDICTIONARY *DdDictionaryOf(std::uint32_t hConnection)
{
    // The handle is validated as a connection before the lookup, because the cast to CCONNECTION
    // below checks nothing itself. A connection without a dictionary gives null, as a bad handle
    // does.
    if (!LiveHandle(hConnection) || !VukValidateConnectionHandle(hConnection)) return nullptr;
    CBASE_OBJECT *p = VukLookupHandle(hConnection);
    auto *c = static_cast<CCONNECTION *>(p);
    return c ? static_cast<CDICTIONARY *>(c->pvDictionary) : nullptr;
}

// Must be called before anything replaces the last error, since the logged text comes from there.
// Code 7209 keeps a result of its own so that callers can tell an aborted query from other
// failures.
INTERNAL_ERROR DdLogApiError(std::uint32_t ulConnection, std::uint32_t ulCode, const char *pszWhere)
{
    const std::string strText = std::string(pszWhere ? pszWhere : "") + ": " + VukGetLastErrorText();
    LOG_ERROR(ulCode & 0xFFFF, ulConnection, strText.c_str());
    return (ulCode & 0xFFFF) == 7209 ? DD_ERR_QUERY_ABORTED : DD_ERR_API;
}

// Marks the code as a client API error and copies its text to the user's entry. The code is
// rewritten even when the user has no entry; only the text is then lost.
void DdRelayApiError(std::uint32_t ulConnection, std::uint32_t *pulCode)
{
    *pulCode = ErrMake(ERR_CLASS_CLIENT_API, *pulCode & 0xFFFF);
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu) return;
    std::uint32_t ulCode = 0;
    std::uint16_t n = USER_API_ERROR_TEXT_SIZE;
    if (JexGetLastError(&ulCode, pu->szApiErrorText, &n) != 0) pu->szApiErrorText[0] = '\0';
    pu->szApiErrorText[USER_API_ERROR_TEXT_SIZE - 1] = '\0';
}

// The in-process connection is made here, not through the export: the
// password-less form of a dictionary connect is the login code's alone.
INTERNAL_ERROR DdConnectUser(std::uint32_t ulConnection)
{
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu) return ERR_BAD_USER_ID;
    USER_ENTRY &u = *pu;
    JexClearLastError();
    std::uint32_t e = 0;
    auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!c) e = JexSetInternalError(5001, __FILE__, __LINE__);
    else if ((e = c->Result()) == 0)
        e = VukOpenConnectionDictionary(c, u.szDictUser, u.szConnectPath);
    if (e) {
        if (c) VukDeleteObject(c);
        INTERNAL_ERROR r;
        // 5100 is reported as a failed authentication and logged with the user name. Both branches
        // are followed by a second entry that names the path.
        if ((e & 0xFFFF) == 5100) {
            r = DD_ERR_CANNOT_AUTHENTICATE;
            LOG_ERROR(r, ulConnection, u.szDictUser[0] ? u.szDictUser : "Anonymous");
        } else {
            DdLogApiError(ulConnection, e, u.szConnectPath);
            r = DD_ERR_CANNOT_OPEN;
        }
        LOG_ERROR(r, ulConnection, u.szConnectPath);
        return r;
    }
    const std::uint32_t h = c->Handle();
    std::uint16_t usKind = 0;
    if (JexGetHandleType(h, &usKind) != 0) {
        const INTERNAL_ERROR r = DdLogApiError(ulConnection, VukGetLastErrorValue(), "handle type");
        VukDeleteObject(c);
        return r;
    }
    // Only a dictionary or administrator connection may be kept as the user's; another kind is
    // destroyed before its handle is stored.
    if (usKind != kKindDictionary && usKind != kKindAdministrator) {
        VukDeleteObject(c);
        LOG_ERROR(DD_ERR_CANNOT_OPEN, ulConnection, u.szConnectPath);
        return DD_ERR_CANNOT_OPEN;
    }
    // From here on the entry holds the connection. If the settings below fail it stays open and
    // counted, and DdDisconnectUser is what closes it.
    u.ulDictConnection = h;
    ++gulOpenUserConnections;
    if (const INTERNAL_ERROR r = DdApplyUserSettings(ulConnection)) {
        LOG_ERROR(r, ulConnection, u.szConnectPath);
        return r;
    }
    return 0;
}

INTERNAL_ERROR DdDisconnectUser(std::uint32_t ulConnection)
{
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu) return ERR_BAD_USER_ID;
    const std::uint32_t h = pu->ulDictConnection;
    // Cleared before the close, so a second call finds no handle and returns 0, even when this
    // close fails.
    pu->ulDictConnection = 0;
    if (!LiveHandle(h)) return 0;
    INTERNAL_ERROR r = 0;
    // Held from the validation through the disconnect, so code that takes the same lock cannot
    // come between the two.
    plat::CsGuard g(gcsVukSetup);
    // A handle that is no longer a connection is never passed on: 0 would
    // close every connection of the thread.
    if (!VukValidateConnectionHandle(h)) {
        JexClearLastError();
        LOG_ERROR(DD_ERR_API, ulConnection, "dictionary connection handle");
        return DD_ERR_API;
    }
    if (const std::uint32_t e = JexDisconnect(h)) r = DdLogApiError(ulConnection, e, "dictionary disconnect");
    else --gulOpenUserConnections;
    return r;
}

std::uint32_t DdOpenUserConnections() { return gulOpenUserConnections.load(); }

// Applies the settings in turn and stops at the first failure, leaving the earlier ones in force.
// On success the last error from before the call is put back; on failure the failing call's error
// remains.
INTERNAL_ERROR DdApplyUserSettings(std::uint32_t ulConnection)
{
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu) return ERR_BAD_USER_ID;
    USER_ENTRY &u = *pu;
    SAVED_ERROR stSaved;
    SaveLastError(stSaved);
    auto step = [&](std::uint32_t e, const char *pszWhat) -> INTERNAL_ERROR {
        return e ? DdLogApiError(ulConnection, e, pszWhat) : 0;
    };
    if (INTERNAL_ERROR r = step(JexCacheOpenCursors(u.usCursorCacheCount), "cursor cache")) return r;
    if (INTERNAL_ERROR r = step(JexShowDeleted(u.ucShowDeleted), "show deleted")) return r;
    // The exact setting is made on a connection, so it is skipped while the user has none; the
    // other calls take no handle.
    if (LiveHandle(u.ulDictConnection))
        if (INTERNAL_ERROR r = step(JexSetExact22(u.ulDictConnection, u.ucExact), "exact")) return r;
    // The SQL engine's own connection takes the exact setting once that
    // engine keeps one per user.
    if (INTERNAL_ERROR r = step(JexSetEpoch(u.usEpoch), "epoch")) return r;
    if (INTERNAL_ERROR r = step(JexSetDecimals(u.usDecimals), "decimals")) return r;
    char acFormat[USER_DATE_FORMAT_SIZE + 1] = {};
    // The field may be full without a NUL; the extra zero byte of the buffer ends it. An empty
    // format leaves the current one in place.
    std::memcpy(acFormat, u.szDateFormat, USER_DATE_FORMAT_SIZE);
    if (acFormat[0] != '\0')
        if (INTERNAL_ERROR r = step(JexSetDateFormat(acFormat), "date format")) return r;
    if (stSaved.ulCode != 0) JexSetLastError(stSaved.ulCode, stSaved.acText);
    return 0;
}

// Step 1 begins and 2 commits; any other value rolls back.
INTERNAL_ERROR DdTransaction(std::uint32_t hConnection, std::uint32_t ulStep)
{
    const std::uint32_t e = ulStep == 1 ? JexBeginTransaction(hConnection)
                            : ulStep == 2 ? JexCommitTransaction(hConnection)
                                          : JexRollbackTransaction(hConnection);
    return e ? DdLogApiError(0, e, "dictionary transaction") : 0;
}

INTERNAL_ERROR DdUserTransaction(std::uint32_t ulConnection, std::uint32_t ulStep)
{
    USER_ENTRY *pu = UserEntry(ulConnection);
    if (!pu) return ERR_BAD_USER_ID;
    // A user without a live dictionary connection has nothing to do here and gets success.
    if (LiveHandle(pu->ulDictConnection))
        if (const INTERNAL_ERROR r = DdTransaction(pu->ulDictConnection, ulStep)) {
            LOG_ERROR(r, ulConnection, "user transaction");
            return r;
        }
    // The user's SQL-engine connection follows once the engine keeps one.
    return 0;
}

INTERNAL_ERROR DdBeginSqlTransaction(std::uint32_t ulConnection)
{
    // No SQL-engine connection of the user is kept yet: nothing to begin.
    return UserEntry(ulConnection) ? 0 : ERR_BAD_USER_ID;
}
