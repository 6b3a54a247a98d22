// What the dictionary says of a table opened by name, read on the worker
// that serves the open.
#include "dictionary/dd_open_requests.h"

#include <cstring>
#include <string.h>

#include "client/client_errors.h"
#include "client/jexi.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_login.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "runtime/error_log.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "runtime/util.h"

namespace {

// Holds the handle named by the innermost live DD_OPEN_CONNECTION on this thread, or 0. Being
// thread-local, it reaches only opens served on the thread that set it.
thread_local std::uint32_t tlhOpenConnection = 0;

constexpr std::uint32_t kRightsAsked = DD_RIGHT_SELECT | DD_RIGHT_UPDATE | DD_RIGHT_INSERT | DD_RIGHT_DELETE;
constexpr std::uint16_t kAutoCreateInfo = 5168;

// The pending marker has to be ruled out along with 0 before the field is looked up as a handle.
bool LiveHandle(std::uint32_t h) { return h != 0 && h != DD_CONNECTION_PENDING; }

// The engine errors the open relays as they are; the rest is the server's.
INTERNAL_ERROR Answer(std::uint32_t ulConnection, std::uint32_t e, const char *pszWhere)
{
    // Only the low 16 bits are compared, so a code with a class in its high half still matches:
    // 0x0007140C gives 0x140C, which is 5132.
    const std::uint32_t c = e & 0xFFFF;
    if (c == 5132 || c == 5054 || c == 5174) {
        INTERNAL_ERROR r = c;
        // r goes by address, so the answer is whatever the relay leaves in it.
        DdRelayApiError(ulConnection, &r);
        return r;
    }
    return DdLogApiError(ulConnection, e, pszWhere);
}

} // namespace

// Keeps the hint it replaces, so that scopes can nest: the destructor puts the outer value back.
DD_OPEN_CONNECTION::DD_OPEN_CONNECTION(std::uint32_t hConnection) : hWas_(tlhOpenConnection)
{
    tlhOpenConnection = hConnection;
}
DD_OPEN_CONNECTION::~DD_OPEN_CONNECTION() { tlhOpenConnection = hWas_; }

// A plain memset on a dying object may be dropped by the optimizer; explicit_bzero is not.
DD_TABLE_PLAN::~DD_TABLE_PLAN() { explicit_bzero(acPassword, sizeof acPassword); }

std::uint32_t DdOpenConnectionFor(std::uint32_t ulConnection)
{
    // The hint is taken once: the dictionary's own requests during the open
    // are served as the user's.
    const std::uint32_t h = tlhOpenConnection;
    // Cleared before any check, so a hint that proves unusable is dropped as well.
    tlhOpenConnection = 0;
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u) return 0;
    // The hint counts only inside a nested call of this user, and only if its connection has a
    // dictionary and serves the same ulConnection. Otherwise the user's own dictionary connection
    // answers.
    if (h && u->usCallDepth > 0 && VukValidateConnectionHandle(h)) {
        auto *c = static_cast<CCONNECTION *>(VukLookupHandle(h));
        if (c && c->HasDictionary() && c->ulServerConnection == ulConnection) return h;
    }
    return LiveHandle(u->ulDictConnection) && DdDictionaryOf(u->ulDictConnection) ? u->ulDictConnection : 0;
}

INTERNAL_ERROR DdPlanTableOpen(std::uint32_t ulConnection, std::uint32_t hDictionary, DD_TABLE_PLAN &p)
{
    CDICTIONARY *d = DdDictionaryOf(hDictionary);
    if (!d) {
        LOG_ERROR(DD_ERR_API, ulConnection, "no dictionary for an open by name");
        return DD_ERR_API;
    }
    JexClearLastError();
    std::string strName = p.strName;
    std::string strAlias, strRest;
    // 0 means the name was split into alias and rest. From here on d is the linked dictionary, so
    // everything below reads its rows under the name without the alias.
    if (DdSplitLinkName(strName.c_str(), strAlias, strRest) == 0) {
        // A table of a linked dictionary: that dictionary answers for it,
        // with the link's rules.
        CDICTIONARY *pLinked = nullptr;
        if (const std::uint32_t e = d->OpenLink(strAlias.c_str(), &pLinked)) return Answer(ulConnection, e, "link");
        d = pLinked;
        strName = strRest;
    }
    p.strName2 = strName;
    DD_OPEN_SETTINGS o;
    o.bWantPassword = true;
    // When this is false no rights are asked, and ulRightsMissing stays 0; the flag tells that
    // apart from a user who lacks nothing.
    p.bRightsChecked = d->bVerifyRights && !DdChecksSuspended(*d);
    if (p.bRightsChecked) {
        o.ulRightsRequested = kRightsAsked;
        o.bColumns = true;
        o.usColumnRoom = 0xFFFF;
    }
    if (const std::uint32_t e = d->GetTableOpenOptions(strName.c_str(), 0, o))
        return Answer(ulConnection, e, strName.c_str());
    p.strPath = o.strPath;
    p.usType = o.usType;
    p.ulFlags = o.ulFlags;
    p.ulTableId = o.ulTableId;
    p.ulGraph = o.ulGraph;
    p.ulRightsMissing = p.bRightsChecked ? o.ulRightsMissing & kRightsAsked : 0;
    p.ulTriggerKinds = o.ulTriggerKinds;
    p.ulTriggerOptions = o.ulTriggerOptions;
    // Rights missing on the whole table are left out of the column test. If only update is
    // missing, the columns are tested for select, insert and delete.
    if (p.bRightsChecked && !DdColumnsAllGranted(kRightsAsked & ~p.ulRightsMissing, o.columns.data(),
                                                 std::uint16_t(o.columns.size())))
        p.columns = o.columns;
    // The array starts zeroed and at most 20 bytes are copied, so the last byte stays a
    // terminator.
    if (o.pszPassword) std::strncpy(p.acPassword, o.pszPassword, sizeof p.acPassword - 1);
    // For a view the plan ends here: the auto-create flag, index files and primary key keep their
    // defaults.
    if (p.usType == DD_OPEN_TYPE_VIEW) return 0;

    std::uint8_t auc[2] = {};
    std::uint16_t n = sizeof auc;
    // A failed read leaves bAutoCreate false, and its error is cleared below so it does not look
    // like a failure of the open.
    if (d->GetTableProperty(strName.c_str(), DD_P_TABLE_AUTO_CREATE | DD_PROPERTY_SERVER, auc, &n) == 0)
        p.bAutoCreate = (auc[0] | auc[1]) != 0;
    JexClearLastError();

    std::vector<std::uint32_t> aFiles;
    if (const std::uint32_t e = d->ListChildren(p.ulTableId, "Index", aFiles))
        return Answer(ulConnection, e, "index files");
    // The index kind that goes with the table type: 1 gives 1, 2 gives 3, anything else gives 6.
    const std::uint8_t ucDefaultKind = p.usType == 1 ? 1 : p.usType == 2 ? 3 : 6;
    for (std::uint32_t ulFile : aFiles) {
        DD_TABLE_PLAN::INDEX_FILE f;
        char acName[DD_NAME_WIDTH + 1] = {};
        std::uint16_t nn = sizeof acName;
        if (const std::uint32_t e = d->GetNameOfObjectID(ulFile, acName, &nn)) return Answer(ulConnection, e, "index file");
        f.strName = acName;
        // CurrentInfo and ReadProperty below read the row this call moves to, so it must come
        // first.
        if (!d->GotoObjectID(ulFile)) return Answer(ulConnection, JexSetInternalError(5131, __FILE__, __LINE__), acName);
        const std::int32_t lKind = d->CurrentInfo(1);
        // A kind other than 1, 3 or 6 falls back to the table's: a stored 0 on a type 2 table
        // becomes 3.
        f.ucKind = (lKind == 1 || lKind == 3 || lKind == 6) ? std::uint8_t(lKind) : ucDefaultKind;
        char acStored[UTIL_PATH_BUFFER] = {};
        // One byte is held back for the terminator, which is written at the returned length,
        // clamped to the buffer.
        std::uint16_t ns = sizeof acStored - 1;
        if (const std::uint32_t e = d->ReadProperty(DD_INDEX_PATH, reinterpret_cast<std::uint8_t *>(acStored), &ns))
            return Answer(ulConnection, e, acName);
        acStored[ns < sizeof acStored ? ns : sizeof acStored - 1] = 0;
        char acFull[UTIL_PATH_BUFFER] = {};
        std::uint16_t nf = sizeof acFull;
        if (const std::uint32_t e = d->MakeFullPath(acStored, acFull, &nf)) return Answer(ulConnection, e, acName);
        f.strPath = acFull;
        p.indexes.push_back(f);
    }
    if (p.usType == 3) {
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t nk = sizeof ac;
        const std::uint32_t e = d->GetTableProperty(strName.c_str(), DD_P_TABLE_PRIMARY_KEY | DD_PROPERTY_SERVER,
                                                    reinterpret_cast<std::uint8_t *>(ac), &nk);
        // The value may fill the buffer without a terminator, hence strnlen. 5138 is no failure
        // here: the table simply has no primary key and the name stays empty.
        if (e == 0) p.strPrimaryKey.assign(ac, strnlen(ac, sizeof ac));
        else if ((e & 0xFFFF) != 5138) return Answer(ulConnection, e, "primary key");
        JexClearLastError();
    }
    return 0;
}

INTERNAL_ERROR DdAutoCreate(std::uint32_t ulConnection, std::uint32_t hDictionary, const DD_TABLE_PLAN &p,
                            const char *pszIndexFile)
{
    JexClearLastError();
    // A null pszIndexFile asks for the table itself. Both calls get p.strName, which still carries
    // a link alias if there was one, because hDictionary is the dictionary that name was given
    // for.
    const std::uint32_t e = pszIndexFile ? JexDDAutoCreateIndex(hDictionary, p.strName.c_str(), pszIndexFile)
                                         : JexDDAutoCreateTable(hDictionary, p.strName.c_str());
    if (e) return DdLogApiError(ulConnection, e, pszIndexFile ? pszIndexFile : p.strName.c_str());
    // Reached only on success: this entry records the creation and does not change the answer of
    // 0.
    LOG_ERROR(ErrMake(ERR_CLASS_CLIENT_API, kAutoCreateInfo), ulConnection, pszIndexFile ? pszIndexFile : p.strPath.c_str());
    return 0;
}
