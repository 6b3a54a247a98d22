// Links to other dictionaries: the LinkedDD rows and the dictionaries
// opened through them.
//
// Link row (parent 1, name = the alias): slot 1 user name, slot 2 password
// (at most 20 bytes and a NUL, scrambled with the dictionary key), slot 5
// the linked dictionary's path (relative to this dictionary's folder unless
// the static-path option is set); Info1 the options.
//
// A linked dictionary is opened with the target's own login rules: logins
// disabled there (for the database or the user) and anonymous access where
// a login is required refuse it, and the password is checked against the
// target's user. Stored credentials serve only users that hold ACCESS on
// the link (the administrator excepted), whether rights are verified or
// not; an alias that names no link is opened as a path only for the
// administrator, and only inside the server's data roots.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string.h>   // explicit_bzero
#include <string>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_string.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "runtime/service.h"
#include "runtime/util.h"
#include "table/work_area.h"

namespace {

// Turns a link alias or a path into an open, logged-in CDICTIONARY, and keeps the rows that
// describe stored links. OpenLink shapes the errors, OpenLinkObject chooses between a link already
// open, a stored row and a bare path, and OpenLinkedDictionary opens the target and checks the
// login. Opened targets sit in links.v of the owning dictionary and point back to it through
// pLinkOwner, so a target must leave that list when it is destroyed. SetLink tries the target
// before it writes a row; GetLinkProperty reads the row back, with fewer checks when
// DD_PROPERTY_SERVER is set.
enum : std::uint16_t { kLinkUser = 1, kLinkPassword = 2, kLinkPath = 5 };
// kTwoPaths and kModify only steer a SetLink call and are cleared before the options reach Info1.
// kConnectionUser and kStaticPath are read back from Info1 later and decide whose credentials and
// which form of path are used.
constexpr std::uint32_t kWriteObject = 0x1, kConnectionUser = 0x2, kStaticPath = 0x4, kTwoPaths = 0x01000000,
                        kModify = 0x02000000;
constexpr std::uint16_t kPasswordRoom = 21;

// Reads a slot of the row the dictionary table stands on, so the caller must have positioned it
// first. A failed read yields an empty string and leaves no last error behind; pbSet is what tells
// it from a slot that was read but is empty.
std::string SlotText(CDICTIONARY &d, std::uint16_t usSlot, bool *pbSet = nullptr)
{
    // The buffer is zeroed and one byte larger than the length offered, so the text stays
    // terminated even when the slot fills it.
    char ac[UTIL_PATH_BUFFER + 1] = {};
    std::uint16_t n = sizeof ac - 1;
    const std::uint32_t e = d.ReadProperty(usSlot, reinterpret_cast<std::uint8_t *>(ac), &n);
    if (pbSet) *pbSet = e == 0;
    if (e) {
        JexClearLastError();
        return std::string();
    }
    return std::string(ac, strnlen(ac, n));
}

// The 5174 answer of a link that cannot be opened: the alias and the reason.
std::uint32_t LinkFailure(const char *pszAlias, std::uint32_t e)
{
    std::string a = pszAlias ? pszAlias : "";
    // 97 characters and three dots keep a long alias at 100, so it cannot crowd the reason out of
    // the 600 characters allowed for the whole text.
    if (a.size() > 100) a = a.substr(0, 97) + "...";
    // A reason without a text of its own is told by its code's text.
    std::string strReason = VukGetLastErrorText();
    const char *pszStandard = nullptr;
    if (strReason.empty() && VukGetErrorMessage(e & 0xFFFF, &pszStandard) && pszStandard) strReason = pszStandard;
    std::string t = a + ": " + strReason;
    if (t.size() > 600) t = t.substr(0, 597) + "...";
    // The reason was copied into t above; only after that may the old error be cleared and
    // replaced by 5174.
    JexClearLastError();
    return JexSetLastError(5174, t.c_str());
}

} // namespace

DD_LINK_LIST::~DD_LINK_LIST()
{
    // Taken out first: a linked dictionary going leaves its owner's list.
    std::vector<CDICTIONARY *> w;
    w.swap(v);
    for (CDICTIONARY *d : w) {
        // With the owner pointer gone, DdLeaveLinkOwner returns before it touches the list of an
        // owner that is itself being destroyed.
        d->pLinkOwner = nullptr;
        VukDeleteObject(d);
    }
}

// Detaches a dictionary from its connection's and its owner's records. It may be called for a
// dictionary that is no link or was already taken off the list: the first has no owner, and for
// the second the erase finds nothing.
void DdLeaveLinkOwner(CDICTIONARY *d)
{
    // A linked dictionary is also a table of its connection, which may
    // destroy it before its owner: the owner must not destroy it again.
    if (d->pConnection) d->pConnection->ForgetGoneDictionary(d);
    if (!d->pLinkOwner) return;
    std::vector<CDICTIONARY *> &v = d->pLinkOwner->links.v;
    v.erase(std::remove(v.begin(), v.end(), d), v.end());
    d->pLinkOwner = nullptr;
}

// Links opened by path alone carry an empty alias, so they are looked up by path elsewhere. A null
// alias finds nothing.
CDICTIONARY *CDICTIONARY::FindOpenLink(const char *pszAlias)
{
    for (CDICTIONARY *d : links.v)
        if (pszAlias && VukStrCmpI(d->strLinkAlias.c_str(), pszAlias) == 0) return d;
    return nullptr;
}

std::uint32_t CDICTIONARY::CloseOpenLink(CDICTIONARY *pLinked)
{
    for (auto it = links.v.begin(); it != links.v.end(); ++it)
        if (*it == pLinked) {
            // Taken off the list before it is destroyed, so links.v never holds a dead pointer.
            // The loop is left at once because the erase invalidates the iterator.
            links.v.erase(it);
            VukDeleteObject(pLinked);
            return 0;
        }
    return JexSetLastError(5132, "Cannot find the specified link.");
}

// Opens and logs in the target, and enters it in links.v only when every step has succeeded.
// pszPath must already be a full path. On failure *ppLinked stays null and the list is unchanged.
std::uint32_t CDICTIONARY::OpenLinkedDictionary(const char *pszAlias, const char *pszPath, const char *pszUser,
                                                const char *pszPassword, CDICTIONARY **ppLinked)
{
    *ppLinked = nullptr;
    // The target lies inside the data roots, as every table does.
    char acLocal[UTIL_PATH_BUFFER] = {};
    // TblResolvePath works on a copy, so the dictionary is still opened with the path as given.
    // The length test refuses a path that the copy would cut short, since otherwise the path
    // checked and the path opened could differ.
    std::strncpy(acLocal, pszPath, sizeof acLocal - 1);
    if (std::strlen(pszPath) >= sizeof acLocal || TblResolvePath(acLocal))
        return JexSetLastError(5020, "The linked data dictionary must lie inside the server's data folders.");
    // No user name is the target's anonymous user, never its administrator.
    auto *d = VukNewObject<CDICTIONARY>(pConnection, pszUser ? pszUser : "", pszPath, 0u);
    if (!d) return JexSetLastError(5001, nullptr);
    auto fail = [&](std::uint32_t e) {
        // The text is saved first because destroying the dictionary may replace the last error.
        const std::string t = VukGetLastErrorText();
        VukDeleteObject(d);
        return JexSetLastError(e, t.empty() ? nullptr : t.c_str());
    };
    // The constructor cannot return an error; it leaves its outcome in ulResult, which must be
    // looked at before Open.
    if (d->ulResult) return fail(d->ulResult);
    if (std::uint32_t e = d->Open()) return fail(e);
    if (std::uint32_t e = d->CheckLogin(pszPassword, true)) return fail(e);
    // The back pointer is set only here, so the failure paths above destroy an object that no list
    // refers to.
    d->strLinkAlias = pszAlias ? pszAlias : "";
    d->bLinkTarget = true;
    d->pLinkOwner = this;
    links.v.push_back(d);
    *ppLinked = d;
    return 0;
}

// Without an alias the path alone decides. With one, an open link comes first, then a stored row,
// then the given path. A path together with an alias that is open or stored is refused with 5132,
// so an alias cannot be redirected.
std::uint32_t CDICTIONARY::OpenLinkObject(const char *pszAlias, const char *pszPath, const char *pszUser,
                                          const char *pszPassword, CDICTIONARY **ppLinked)
{
    *ppLinked = nullptr;
    if (!pszAlias || !*pszAlias) {
        if (!pszPath || !*pszPath) return JexSetLastError(5020, "Expected link path was not found.");
        char acFull[UTIL_PATH_BUFFER] = {};
        std::uint16_t n = sizeof acFull;
        if (std::uint32_t e = MakeFullPath(pszPath, acFull, &n)) return e;
        // An open target is reused only when both path and user match, so an anonymous request
        // does not get a dictionary opened for a named user.
        for (CDICTIONARY *d : links.v)
            if (VukStrCmpI(d->szPath, acFull) == 0 && d->strUser == (pszUser ? pszUser : "")) {
                *ppLinked = d;
                return 0;
            }
        return OpenLinkedDictionary(nullptr, acFull, pszUser, pszPassword, ppLinked);
    }
    if (CDICTIONARY *d = FindOpenLink(pszAlias)) {
        if (pszPath) return JexSetLastError(5132, "The link alias is already in use.");
        *ppLinked = d;
        return 0;
    }
    std::uint32_t ulLink = 0;
    if (FindObject(1, "LinkedDD", pszAlias, &ulLink)) {
        if (pszPath) return JexSetLastError(5132, "The link alias is already in use.");
        // FindObject has left the table on the link row, and CurrentInfo and SlotText read from
        // there. Both must run before the rights check, which may move the table.
        const std::uint32_t ulOptions = std::uint32_t(CurrentInfo(1));
        bool bUser = false;
        std::string strUser = SlotText(*this, kLinkUser, &bUser);
        const bool bStored = !(ulOptions & kConnectionUser) && bUser;
        // Stored credentials are the link's to lend: only to holders of ACCESS.
        if (!IsAdministrator() && (bStored || bVerifyRights)) {
            // CheckRights takes the rights wanted and leaves in ulRights those that are missing,
            // so a bit still set afterwards means ACCESS was not granted.
            std::uint32_t ulRights = DD_RIGHT_ACCESS;
            if (std::uint32_t e = CheckRights(ulLink, &ulRights)) return e;
            if (ulRights & DD_RIGHT_ACCESS) return JexSetLastError(5054, "Access to the link is not granted.");
        }
        char acPath[UTIL_PATH_BUFFER] = {};
        std::uint16_t n = sizeof acPath;
        // The server flag skips the client's access checks here; the link's own ACCESS test has
        // been made above where it applies.
        if (std::uint32_t e = GetLinkProperty(pszAlias, DD_P_LINK_PATH | DD_PROPERTY_SERVER,
                                              reinterpret_cast<std::uint8_t *>(acPath), &n))
            return e;
        std::string strPassword;
        // The credentials of the current connection are taken at each opening and do not come from
        // the row.
        if (ulOptions & kConnectionUser) {
            strUser = pConnection->strUser;
            strPassword = pConnection->strPassword;
        } else if (bUser) {
            char ac[kPasswordRoom] = {};
            std::uint16_t np = sizeof ac;
            DD_WIPE w{ac, sizeof ac};
            // A link may store a user without a password. The read error is then dropped and the
            // target's CheckLogin decides on an empty password.
            if (GetLinkProperty(pszAlias, DD_P_LINK_PASSWORD | DD_PROPERTY_SERVER, reinterpret_cast<std::uint8_t *>(ac), &np))
                JexClearLastError();
            else
                strPassword.assign(ac, strnlen(ac, sizeof ac));
        }
        const std::uint32_t e = OpenLinkedDictionary(pszAlias, acPath, strUser.empty() ? nullptr : strUser.c_str(),
                                                     strPassword.c_str(), ppLinked);
        // The password is overwritten before the string releases its memory; OpenLinkedDictionary
        // has finished with it by now.
        explicit_bzero(strPassword.data(), strPassword.size());
        return e;
    }
    // OpenLink relies on this 5132 to tell an unknown alias from a link that failed to open.
    if (!pszPath) return JexSetLastError(5132, "Cannot find the specified link.");
    char acFull[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acFull;
    if (std::uint32_t e = MakeFullPath(pszPath, acFull, &n)) return e;
    return OpenLinkedDictionary(pszAlias, acFull, pszUser, pszPassword, ppLinked);
}

// Error 5054 is passed on unchanged so that a refusal stays recognisable. Other failures come back
// as 5174 with the alias and the reason in the text.
std::uint32_t CDICTIONARY::OpenLink(const char *pszAlias, CDICTIONARY **ppLinked)
{
    *ppLinked = nullptr;
    std::uint32_t e = OpenLinkObject(pszAlias, nullptr, nullptr, nullptr, ppLinked);
    if (!e) return 0;
    // The codes are compared by their low 16 bits because an error value may carry more above
    // them.
    if ((e & 0xFFFF) == 5054) return e;
    if ((e & 0xFFFF) == 5132) {
        // An alias that is no link: a dictionary path, for the administrator only.
        if (!IsAdministrator()) return LinkFailure(pszAlias, e);
        JexClearLastError();
        const char *pszUser = pConnection->strUser.empty() ? nullptr : pConnection->strUser.c_str();
        // The alias is now taken as a path and opened with the connection's own user and password,
        // so the target still applies its login check.
        e = OpenLinkObject(nullptr, pszAlias, pszUser, pConnection->strPassword.c_str(), ppLinked);
        if (!e) return 0;
    }
    return LinkFailure(pszAlias, e);
}

std::uint32_t CDICTIONARY::OpenLinkedTableOptions(const char *pszAlias, const char *pszTable, DD_OPEN_SETTINGS &o)
{
    CDICTIONARY *pLinked = nullptr;
    if (std::uint32_t e = OpenLink(pszAlias, &pLinked)) return e;
    // GetTableOpenOptions fills o for the linked table and may overwrite strAlias; the caller's
    // value is put back whether the call succeeds or fails.
    const std::string strAlias = o.strAlias;
    const std::uint32_t e = pLinked->GetTableOpenOptions(pszTable, 0, o);
    o.strAlias = strAlias;
    return e;
}

// Opens a link and, with kWriteObject, also creates or changes its row. The target is opened
// first, so a path that does not open is not stored. Without kWriteObject the link lives only as
// long as it stays open in this dictionary.
std::uint32_t CDICTIONARY::SetLink(const char *pszAlias, const char *pszPath, const char *pszUser,
                                   const char *pszPassword, std::uint32_t ulOptions)
{
    if (pszAlias && std::strpbrk(pszAlias, ";:"))
        return JexSetLastError(5132, " ';' and ':' characters are not allowed in the object name.");
    const bool bModify = (ulOptions & kModify) != 0;
    ulOptions &= ~kModify;
    const bool bWrite = (ulOptions & kWriteObject) != 0;
    if (bWrite) {
        if (!pszAlias || !*pszAlias) return JexSetLastError(5132, "The link name must be specified.");
        if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
        // Creating needs a permission on links in general. Changing an existing link needs ALTER
        // on that row, which is checked once its id is known.
        if (!bModify)
            if (std::uint32_t e = CheckCreatePermission(DD_LINK)) return e;
    }
    if (pszPassword && std::strlen(pszPassword) > kPasswordRoom - 1) return JexSetLastError(5133, "The link password is too long.");
    std::string strOpen, strStore;
    if (ulOptions & kTwoPaths) {
        // pszPath then holds two strings back to back, each with its own NUL: "a.x\0b.x\0" opens
        // a.x and stores b.x. The caller must supply both.
        strOpen = pszPath;
        strStore = pszPath + std::strlen(pszPath) + 1;
        ulOptions &= ~kTwoPaths;
        char acFull[UTIL_PATH_BUFFER] = {};
        std::uint16_t n = sizeof acFull;
        if (std::uint32_t e = MakeFullPath(strOpen.c_str(), acFull, &n)) return e;
        strOpen = acFull;
    } else {
        char acFull[UTIL_PATH_BUFFER] = {};
        std::uint16_t n = sizeof acFull;
        if (std::uint32_t e = MakeFullPath(pszPath, acFull, &n)) return e;
        strOpen = strStore = acFull;
        // A static path is stored just as the caller wrote it, though the full path is used for
        // opening.
        if (ulOptions & kStaticPath) strStore = pszPath;
    }
    std::string strUser = pszUser ? pszUser : "", strPassword = pszPassword ? pszPassword : "";
    if (ulOptions & kConnectionUser) {
        strUser = pConnection->strUser;
        strPassword = pConnection->strPassword;
    }
    struct WIPE {
        std::string &s;
        ~WIPE() { explicit_bzero(s.data(), s.size()); }
    } stWipe{strPassword};
    // The target opens with the credentials given; a wrong password is
    // accepted only when the object is to be written.
    CDICTIONARY *pLinked = nullptr;
    // The old target is closed first; otherwise links.v would hold the alias twice and
    // FindOpenLink would keep returning the older entry.
    if (bModify)
        if (CDICTIONARY *d = FindOpenLink(pszAlias)) CloseOpenLink(d);
    std::uint32_t e = OpenLinkedDictionary(pszAlias, strOpen.c_str(), strUser.empty() ? nullptr : strUser.c_str(),
                                           strPassword.c_str(), &pLinked);
    // After an accepted 5097 pLinked is null, so the row is written without an open link, and
    // closeOpened has nothing to do.
    if (e && !((e & 0xFFFF) == 5097 && bWrite)) return e;
    if (e) JexClearLastError();
    if (!bWrite) return 0;
    auto closeOpened = [&]() {
        if (pLinked) CloseOpenLink(pLinked);
    };
    std::uint32_t ulLink = 0;
    if (bModify) {
        if ((e = LockNamedObject(1, "LinkedDD", pszAlias, &ulLink))) {
            closeOpened();
            return e;
        }
        // The lock is given back at once; the later steps find the row again by ulLink.
        UnlockRecord(ulRecord, false);
        if ((e = RequireRights(ulLink, DD_RIGHT_ALTER, nullptr))) {
            closeOpened();
            return e;
        }
    } else if ((e = CreateObject(1, "LinkedDD", pszAlias, nullptr, &ulLink))) {
        closeOpened();
        return e;
    }
    auto fail = [&](std::uint32_t err) {
        // Closing the link and deleting the row can both change the last error, so its text is
        // saved first. Only a newly created row is deleted; a row being modified stays, with
        // whatever slots were already written.
        const std::string t = VukGetLastErrorText();
        closeOpened();
        if (!bModify) DeleteObject(ulLink);
        return JexSetLastError(err, t.empty() ? nullptr : t.c_str());
    };
    if (!(ulOptions & kStaticPath)) {
        char acRelative[UTIL_PATH_BUFFER] = {};
        std::uint16_t n = sizeof acRelative;
        // Storing the path relative to this dictionary's folder lets both dictionaries be moved
        // together.
        if ((e = MakeRelativePath(strStore.c_str(), acRelative, &n))) return fail(e);
        strStore = acRelative;
    }
    const std::uint16_t usHighest = DdHighestSlot("LinkedDD");
    auto put = [&](std::uint16_t usSlot, const std::uint8_t *p, std::uint16_t n) -> std::uint32_t {
        // Each write positions the table on the link row anew, because the step before may have
        // left it elsewhere.
        if (!GotoObjectID(ulLink)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulLink, usHighest, usSlot, p, n);
    };
    if ((e = put(kLinkPath, reinterpret_cast<const std::uint8_t *>(strStore.c_str()), std::uint16_t(strStore.size() + 1))))
        return fail(e);
    if (!GotoObjectID(ulLink)) return fail(JexSetInternalError(5131, __FILE__, __LINE__));
    if ((e = SetObjectInfo(ulLink, std::int32_t(ulOptions), 0))) return fail(e);
    // The connection's own credentials are never written; a named user is needed before anything
    // is stored.
    const bool bStored = !(ulOptions & kConnectionUser) && pszUser && *pszUser;
    if (bStored) {
        if ((e = put(kLinkUser, reinterpret_cast<const std::uint8_t *>(pszUser), std::uint16_t(std::strlen(pszUser) + 1))))
            return fail(e);
        if (pszPassword) {
            if (!pucKey) return fail(JexSetInternalError(5125, __FILE__, __LINE__));
            char ac[kPasswordRoom] = {};
            DD_WIPE w{ac, sizeof ac};
            const std::size_t n = std::strlen(pszPassword);
            std::memcpy(ac, pszPassword, n);
            // The NUL is scrambled too, so "abc" is stored as 4 bytes and unscrambling those 4
            // gives a terminated string. The copy fits because the length was limited to 20 above.
            CryptScrambleBuffer(ac, n + 1, pucKey, DD_DICTIONARY_KEY_SIZE);
            if ((e = put(kLinkPassword, reinterpret_cast<const std::uint8_t *>(ac), std::uint16_t(n + 1)))) return fail(e);
        }
        // This only reports the event; the credentials are stored all the same.
        if (!bVerifyRights) {
            const std::string t = "The link " + std::string(pszAlias) + " of the data dictionary " + strNormalPath +
                                  " stores credentials; only users that hold ACCESS on the link may use them.";
            const char *apsz[1] = {t.c_str()};
            SvcReportEvent(EVT_DICTIONARY_EMPTY_PASSWORD, 1, apsz, 0, nullptr);
        }
    }
    if (!bModify && !bChecksSuspended)
        if ((e = GrantCreatorRights(ulLink, DD_LINK))) return fail(e);
    return 0;
}

// With usDrop 1 the stored row is deleted and any open link of that alias closed; it is no error
// if none is open. With other values only an open link is closed, and pszAlias may then also be
// its path.
std::uint32_t CDICTIONARY::DropLink(const char *pszAlias, std::uint16_t usDrop)
{
    if (usDrop == 1) {
        std::uint32_t ulLink = 0;
        if (!pszAlias || !FindObject(1, "LinkedDD", pszAlias, &ulLink))
            return JexSetLastError(5132, "There is no such named link object in the data dictionary.");
        if (std::uint32_t e = RequireRights(ulLink, DD_RIGHT_DROP, nullptr)) return e;
        if (std::uint32_t e = DeleteObject(ulLink)) return e;
    }
    if (CDICTIONARY *d = FindOpenLink(pszAlias)) return CloseOpenLink(d);
    if (usDrop == 1) return 0;
    char acFull[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acFull;
    if (pszAlias && !MakeFullPath(pszAlias, acFull, &n))
        for (CDICTIONARY *d : links.v)
            if (VukStrCmpI(d->szPath, acFull) == 0) return CloseOpenLink(d);
    // MakeFullPath may have failed with an error of its own, which must not mix with the answer
    // given here.
    JexClearLastError();
    return JexSetLastError(5132, "Cannot find the specified link.");
}

// Without the server flag the password is refused and path, options and user need access to the
// link. The flag is masked off before the switch, so both kinds of caller share the same cases.
std::uint32_t CDICTIONARY::GetLinkProperty(const char *pszAlias, std::uint16_t usId, std::uint8_t *pucBuffer,
                                           std::uint16_t *pusLength)
{
    std::uint32_t ulLink = 0;
    if (!pszAlias || !FindObject(1, "LinkedDD", pszAlias, &ulLink))
        return JexSetLastError(5132, "There is no such named link object in the data dictionary.");
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    if (!bServer) {
        // The password is for the link code inside the server only.
        if (usId == DD_P_LINK_PASSWORD) return JexSetLastError(5126, nullptr);
        if (usId >= DD_P_LINK_PATH && usId <= DD_P_LINK_USER) {
            if (std::uint32_t e = CheckObjectAccess(ulLink, true, 0, nullptr)) return e;
        } else if (usId >= 1 && usId <= 3) {
            return JexSetLastError(5126, "The specified property cannot be read for a link object.");
        } else {
            return JexSetLastError(5126, nullptr);
        }
    }
    // The access check may have moved the table, and the reads below work on the current row.
    if (!GotoObjectID(ulLink)) return JexSetInternalError(5131, __FILE__, __LINE__);
    switch (usId) {
    case DD_P_LINK_PATH: {
        const std::uint32_t ulOptions = std::uint32_t(CurrentInfo(1));
        bool bSet = false;
        const std::string s = SlotText(*this, kLinkPath, &bSet);
        if (bSet && (ulOptions & kStaticPath)) {
            if (s.size() > 261) return JexSetLastError(5005, "Static link path was too large.");
            return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, s.c_str(), std::uint32_t(s.size()));
        }
        return MakeFullPath(bSet ? s.c_str() : "", reinterpret_cast<char *>(pucBuffer), pusLength);
    }
    case DD_P_LINK_OPTIONS:
        if (*pusLength != 4) return JexSetLastError(5133, nullptr);
        plat::PutU32(pucBuffer, std::uint32_t(CurrentInfo(1)));
        return 0;
    case DD_P_LINK_USER: return ReadProperty(kLinkUser, pucBuffer, pusLength);
    case DD_P_LINK_PASSWORD: {
        // The caller must offer exactly 21 bytes, so the longest password always fits with its
        // NUL.
        if (*pusLength != kPasswordRoom) return JexSetLastError(5133, nullptr);
        std::memset(pucBuffer, 0, kPasswordRoom);
        std::uint16_t n = kPasswordRoom;
        if (std::uint32_t e = ReadProperty(kLinkPassword, pucBuffer, &n)) return e;
        if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
        // Only the n bytes that were stored are unscrambled; the zeroed rest must stay as it is.
        // The length returned counts the NUL.
        CryptUnscrambleBuffer(pucBuffer, n, pucKey, DD_DICTIONARY_KEY_SIZE);
        pucBuffer[kPasswordRoom - 1] = 0;
        *pusLength = n;
        return 0;
    }
    default: return JexSetLastError(5126, nullptr);
    }
}
