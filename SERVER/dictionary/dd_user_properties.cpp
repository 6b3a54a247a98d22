// Properties of users and groups. The password block (6902, 6907) is read
// only by the server's login code (DD_PROPERTY_SERVER) or by its owner: to
// anyone else it would be a guessing oracle. The login ids that load a key
// (6902, 6904) and plant a block (6907) or set internet access unchecked
// (6934) are the login code's only, and a loaded key must match the key
// that the user's block holds.
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_string.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_rights.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"

namespace {

// Ids as the methods below compare them, after the getters and the user setters have masked off
// DD_PROPERTY_SERVER. The range tests depend on 1001 to 1005 staying together: kRightsFirst to
// kGroupIds admits the four rights lists and the id list in one comparison.
enum : std::uint16_t {
    kComment = 1, kUserDefined = 3, kInternet = 107, kLoginsDisabled = 113, kRightsFirst = 1001, kRightsAll = 1004,
    kGroupIds = 1005, kPassword = 1101, kGroupNames = 1102, kLoginKey = 6902, kLoginKeyStore = 6904,
    kBlock = 6907, kInternetLogin = 6934
};
constexpr std::uint16_t kSlotAnonymousKey = 5;   // of the database row

// Copies the text with its terminator. On entry *pusLength is the buffer's size, on success the
// bytes written, and after 5005 the size needed. "ab" needs 3: with room for 2, the buffer is left
// untouched and the length becomes 3, so the caller can retry.
std::uint32_t CopyText(const std::string &s, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint32_t n = std::uint32_t(s.size() + 1);
    // The length is only 16 bits wide, so a longer text reports 0xFFFF as the size needed instead
    // of a wrapped, small number.
    if (n > *pusLength) {
        *pusLength = std::uint16_t(n > 0xFFFF ? 0xFFFF : n);
        return JexSetLastError(5005, nullptr);
    }
    std::memcpy(pucBuffer, s.c_str(), n);
    *pusLength = std::uint16_t(n);
    return 0;
}

// Works on the row the dictionary stands on, so callers go to the object first. An empty comment
// is reported as 5138 and not as an empty string.
std::uint32_t CommentOf(CDICTIONARY &d, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    std::string s;
    if (std::uint32_t e = d.GetComment(s)) return e;
    if (s.empty()) return JexSetLastError(5138, nullptr);
    return CopyText(s, pucBuffer, pusLength);
}

// Reads a two-byte switch from the current row. The caller must offer exactly 2 bytes, and a
// switch that was never stored reads as zero.
std::uint32_t Flag16(CDICTIONARY &d, std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    if (*pusLength != 2) return JexSetLastError(5133, "This property is a 16 bit Boolean value.");
    std::uint8_t ac[2] = {};
    std::uint16_t n = 2;
    const std::uint32_t e = d.ReadProperty(usSlot, ac, &n);
    // The error is cleared because an absent value is a valid answer here, but e keeps 5138 so
    // that the copy below picks the two zero bytes.
    if (e == 5138) JexClearLastError();
    else if (e) return e;
    std::memcpy(pucBuffer, e ? reinterpret_cast<const std::uint8_t *>("\0\0") : ac, 2);
    return 0;
}

} // namespace

// Builds one "name:letters;" entry for each object on which the grantee has rights to show. Since
// it moves to the grantee's row and on through other objects, a caller cannot count on the current
// row afterwards.
std::uint32_t CDICTIONARY::GetRightsText(std::uint32_t ulGrantee, std::uint16_t usKind, std::uint16_t usId,
                                         std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    (void)usKind;
    // Ids 1001, 1002 and 1003 list one kind each, and 1004 lists all three in this order. Any
    // other id leaves the list empty and is refused, which is why callers handle kGroupIds before
    // coming here.
    std::vector<const char *> kinds;
    if (usId == 1001 || usId == 1004) kinds.push_back("Table");
    if (usId == 1002 || usId == 1004) kinds.push_back("View");
    if (usId == 1003 || usId == 1004) kinds.push_back("StoredProc");
    if (kinds.empty()) return JexSetLastError(5126, nullptr);
    std::uint16_t usGKind = 0;
    if (!GotoObjectID(ulGrantee) || GetObjectKind(&usGKind)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const bool bUser = usGKind == DD_USER;
    std::string out;
    for (const char *pszKind : kinds) {
        std::vector<std::uint32_t> ids;
        if (std::uint32_t e = ListChildren(1, pszKind, ids)) return e;
        for (std::uint32_t o : ids) {
            std::uint32_t r = 0;
            if (std::uint32_t e = GetEffectiveRights(ulGrantee, o, false, false, 0x3FF, &r)) return e;
            // Objects without rights are left out. For a user, the inherit bit alone is not listed
            // either, while a group keeps such an entry as "name:I;".
            if ((bUser && r == DD_RIGHT_INHERIT) || (!bUser && r == 0) || r == 0) continue;
            char acName[256] = {};
            std::uint16_t n = sizeof acName;
            if (std::uint32_t e = GetNameOfObjectID(o, acName, &n)) return e;
            std::string letters;
            if (r & DD_RIGHT_SELECT) letters += "R";
            constexpr std::uint32_t kWrite = DD_RIGHT_UPDATE | DD_RIGHT_INSERT | DD_RIGHT_DELETE;
            // W stands for update, insert and delete together; with one missing, those present get
            // their own letters. Select with all three gives "RW", select with update and insert
            // gives "RUV".
            if ((r & kWrite) == kWrite) letters += "W";
            else {
                if (r & DD_RIGHT_UPDATE) letters += "U";
                if (r & DD_RIGHT_INSERT) letters += "V";
                if (r & DD_RIGHT_DELETE) letters += "D";
            }
            if (r & DD_RIGHT_EXECUTE) letters += "X";
            if (r & DD_RIGHT_INHERIT) letters += "I";
            out += std::string(acName) + ":" + letters + ";";
        }
    }
    // With nothing to list the text is empty but still succeeds, with a length of 1 for the
    // terminator. The last entry keeps its semicolon.
    return CopyText(out, pucBuffer, pusLength);
}

// Answers in order of sensitivity: first the administrator's and the anonymous user's cases, then
// a named user's password block, and last the plain properties behind an access check. The server
// bit skips that check, so it is split off before the id is compared.
std::uint32_t CDICTIONARY::GetUserProperty(const char *pszUser, std::uint16_t usId, std::uint8_t *pucBuffer,
                                           std::uint16_t *pusLength)
{
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    const bool bAdminName = pszUser && VukStrCmpI(pszUser, "JEXSYS") == 0;
    // The administrator's internet switch is kept as a database property. This must come before
    // the next branch, which would refuse the id, and the server bit is passed on so that the
    // database property sees the same kind of caller.
    if (bAdminName && usId == kInternet)
        return GetDatabaseProperty(std::uint16_t(DD_DB_ALLOW_ADMIN_INTERNET | (bServer ? DD_PROPERTY_SERVER : 0)), pucBuffer, pusLength);
    if (!pszUser || !*pszUser || bAdminName) {
        // The administrator's block is the login code's alone.
        if (!bServer) return JexSetLastError(5161, nullptr);
        if (usId != kLoginKey) return JexSetLastError(5126, "The specified property cannot be read.");
        if (*pusLength != DD_PASSWORD_BLOCK_MAX) return JexSetInternalError(5133, __FILE__, __LINE__);
        // A session with a user whose id is 0 is the anonymous one. The name JEXSYS is excluded,
        // so asking for the administrator by name yields the administrator's block even from such
        // a session.
        if (!bAdminName && bHasUser && ulUserId == 0) {
            // The anonymous user's block: 20 leading bytes, then the key's
            // anonymous copy, which the read loads.
            if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
            std::uint16_t n = DD_PASSWORD_BLOCK_MAX - 20;
            // The key goes straight to its place behind the 20 leading bytes. A missing copy or
            // one of the wrong size counts as anonymous access being off, so the first error is
            // replaced by 5054.
            if (ReadHiddenProperty(kSlotAnonymousKey, pucBuffer + 20, &n) || n != DD_DICTIONARY_KEY_SIZE) {
                JexClearLastError();
                return JexSetLastError(5054, "Anonymous user access is not allowed.");
            }
            std::memset(pucBuffer, 0, 20);
            // Unscrambling is done on a local copy: the dictionary gets the plain key, while the
            // caller's buffer keeps the key as it was stored.
            std::uint8_t aucKey[DD_DICTIONARY_KEY_SIZE];
            DD_WIPE w{aucKey, sizeof aucKey};
            std::memcpy(aucKey, pucBuffer + 20, sizeof aucKey);
            CryptUnscrambleBuffer(aucKey, sizeof aucKey, nullptr, 0);
            SetDictionaryKey(aucKey);
            *pusLength = std::uint16_t(20 + n);
            return 0;
        }
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadEncryptionSlot(v)) return e;
        DD_WIPE w{v.data(), v.size()};
        // The slot starts with a length byte and that many bytes which are not handed out. With 70
        // bytes and v[0] of 9, the block is the last 60, from offset 10.
        const std::size_t n = v.size() - 1 - v[0];
        std::memcpy(pucBuffer, v.data() + 1 + v[0], n);
        *pusLength = std::uint16_t(n);
        return 0;
    }
    std::uint32_t ulUser = 0;
    if (!FindObject(1, "User", pszUser, &ulUser)) return JexSetLastError(5132, "There is no such user in the data dictionary.");
    // An id of 0 also belongs to the anonymous user, so equal ids count as ownership only when the
    // session has a user.
    const bool bOwn = ulUser == ulUserId && bHasUser;
    if (usId == kLoginKey || usId == kBlock) {
        if (!bServer && !bOwn) return JexSetLastError(5054, nullptr);
        if (*pusLength != DD_PASSWORD_BLOCK_MAX) return JexSetInternalError(5133, __FILE__, __LINE__);
        if (!GotoObjectID(ulUser)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return ReadHiddenProperty(DD_USER_PASSWORD, pucBuffer, pusLength);
    }
    // Ids that can only be set, such as kPassword and kInternetLogin, are missing here and are
    // refused with 5126 before any access check.
    const bool bKnown = usId == kComment || usId == kUserDefined || usId == kInternet || usId == kLoginsDisabled ||
                        (usId >= kRightsFirst && usId <= kGroupIds) || usId == kGroupNames;
    if (!bKnown) return JexSetLastError(5126, nullptr);
    // Users may read their own user-defined value and group names without further rights. Their
    // comment, switches and rights lists still need the access check, even for themselves.
    if (!bServer && !(bOwn && (usId == kUserDefined || usId == kGroupNames)))
        if (std::uint32_t e = CheckObjectAccess(ulUser, true, 0, nullptr)) return e;
    // The reads below take their slots from the current row, so the position is set after the
    // access check and not before it.
    if (!GotoObjectID(ulUser)) return JexSetInternalError(5131, __FILE__, __LINE__);
    switch (usId) {
    case kComment: return CommentOf(*this, pucBuffer, pusLength);
    case kUserDefined: return ReadProperty(17, pucBuffer, pusLength);
    case kGroupIds: return ReadProperty(4, pucBuffer, pusLength);
    case kInternet: return Flag16(*this, DD_USER_INTERNET, pucBuffer, pusLength);
    case kLoginsDisabled: return Flag16(*this, 8, pucBuffer, pusLength);
    case kGroupNames: {
        std::vector<std::uint32_t> aGroups;
        if (std::uint32_t e = GetUserGroups(ulUser, aGroups)) return e;
        std::string s;
        for (std::uint32_t g : aGroups) {
            char ac[256] = {};
            std::uint16_t n = sizeof ac;
            // A group whose name cannot be read is left out and its error cleared, so one bad id
            // does not spoil the whole list.
            if (GetNameOfObjectID(g, ac, &n) == 0) s += std::string(ac) + ";";
            else JexClearLastError();
        }
        // No groups means success with length 0 and an untouched buffer, unlike an empty rights
        // list, which returns a terminator.
        if (s.empty()) {
            *pusLength = 0;
            return 0;
        }
        // Drops the last separator: two groups come back as "A;B", not "A;B;".
        s.pop_back();
        return CopyText(s, pucBuffer, pusLength);
    }
    // Only 1001 to 1004 get this far, as bKnown has refused the unknown ids and the cases above
    // took the others.
    default: return GetRightsText(ulUser, DD_USER, usId, pucBuffer, pusLength);
    }
}

// Stores the value first and tells the login cache only when that succeeded. An error from
// TellLoginCache is returned although the value is already stored.
std::uint32_t CDICTIONARY::SetUserProperty(const char *pszUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                           std::uint16_t usLength)
{
    if (std::uint32_t e = SetUserPropertyValue(pszUser, usId, pucValue, usLength)) return e;
    // A new password, internet access or logins switch reaches the server's
    // login cache (JEXSYS's go through the database properties).
    const std::uint16_t usPlain = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    // (6934 is the login code's own, which keeps its cache itself.)
    const std::uint16_t usCode = usPlain == kPassword ? 1101 : usPlain == kInternet ? 6908 : usPlain == kLoginsDisabled ? 6935 : 0;
    if (!usCode || !pszUser || VukStrCmpI(pszUser, "JEXSYS") == 0) return 0;
    return TellLoginCache(usCode, 0, nullptr, pszUser);
}

// Three paths: a login id checks and loads the dictionary key and writes nothing, JEXSYS is
// redirected to database properties, and any other user's row is changed under its lock by
// SetLockedUserValue.
std::uint32_t CDICTIONARY::SetUserPropertyValue(const char *pszUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                                std::uint16_t usLength)
{
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    // The login ids are the server's: no outside caller loads a key, plants
    // a block or sets internet access without the right.
    if ((usId == kLoginKey || usId == kLoginKeyStore || usId == kBlock || usId == kInternetLogin) && !bServer)
        return JexSetLastError(5126, nullptr);
    if (usId == kLoginKey || usId == kLoginKeyStore) {
        // A key can be loaded only once, and only for the user this session already has; a
        // dictionary that holds one refuses the id.
        if (pucKey || !pszUser || !*pszUser || !bHasUser || strUser.empty()) return JexSetLastError(5126, nullptr);
        if (VukStrCmpI(pszUser, strUser.c_str()) != 0) return JexSetLastError(5100, nullptr);
        if (usLength < DD_DICTIONARY_KEY_SIZE || usLength > 40 || !pucValue) return JexSetLastError(5133, nullptr);
        // The value is an optional password part followed by the key. The upper limit of 40 keeps
        // the part within aucPart's 20 bytes.
        const std::uint32_t n = usLength - DD_DICTIONARY_KEY_SIZE;
        std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX], aucPart[20];
        DD_WIPE w1{aucBlock, sizeof aucBlock}, w2{aucPart, sizeof aucPart};
        std::uint16_t usBlock = sizeof aucBlock;
        std::uint32_t e = GetUserProperty(pszUser, std::uint16_t(kLoginKey | DD_PROPERTY_SERVER), aucBlock, &usBlock);
        if (e) return e;
        if (usBlock < 40 || usBlock > DD_PASSWORD_BLOCK_MAX) return JexSetLastError(5097, nullptr);
        const std::uint8_t *pucGivenKey = pucValue + n;
        std::memcpy(aucPart, pucValue, n);
        CryptUnscrambleBuffer(aucPart, n, pucGivenKey, DD_DICTIONARY_KEY_SIZE);
        // The block is 20 leading bytes, the password part, then the 20-byte key. A value of 32
        // bytes gives n = 12, so the block must have 52: ulPw is 12 and the key starts at offset
        // 32.
        const std::uint32_t ulPw = usBlock - 40u;
        // Without a password part the block must have none either, or a user with a password could
        // log in by leaving it out. Otherwise both lengths must agree before the part is checked
        // against the block without its key.
        if (n == 0 ? usBlock != 40 : (ulPw != n || !CryptCheckStoredPassword(aucBlock, usBlock - 20u, aucPart, n)))
            return JexSetLastError(5097, nullptr);
        // The key given must be the one the block holds.
        CryptScrambleBuffer(aucBlock + 20 + ulPw, DD_DICTIONARY_KEY_SIZE, n ? aucPart : nullptr, n);
        // The block's key has just been scrambled with the password part, or with no key when n is
        // 0, because the caller's key arrives in that form.
        if (!EqualBytes(aucBlock + 20 + ulPw, pucGivenKey, DD_DICTIONARY_KEY_SIZE)) return JexSetLastError(5097, nullptr);
        // Loading comes last, so a failed check leaves the dictionary without a key.
        SetDictionaryKey(pucGivenKey);
        return 0;
    }
    // Tested after the login ids, which store nothing, so a login can still load the key of a
    // read-only dictionary.
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (pszUser && VukStrCmpI(pszUser, "JEXSYS") == 0) {
        if (!IsAdministrator()) return JexSetLastError(5161, nullptr);
        if (usId == kPassword) return SetDatabaseProperty(DD_DB_ADMIN_PASSWORD, pucValue, usLength);
        if (usId == kInternet) return SetDatabaseProperty(DD_DB_ALLOW_ADMIN_INTERNET, pucValue, usLength);
        return JexSetLastError(5126, "The property cannot be set for the administrator.");
    }
    std::uint32_t ulUser = 0;
    if (!pszUser || !FindObject(1, "User", pszUser, &ulUser))
        return JexSetLastError(5132, "There is no such named user in the data dictionary.");
    // Users may change their own password without the alter right, but no other property of their
    // own row.
    const bool bOwnPassword = usId == kPassword && bHasUser && ulUser == ulUserId;
    // The row is changed under its lock: two changes of one user never lose
    // one of them.
    std::uint32_t ulRec = 0;
    if (std::uint32_t e = LockObject(ulUser, &ulRec)) return e;
    if (!bOwnPassword && usId != kInternetLogin && !bServer)
        if (std::uint32_t e = RequireRightsKeepRow(ulUser, DD_RIGHT_ALTER)) return e;
    const std::uint32_t e = SetLockedUserValue(ulUser, usId, pucValue, usLength);
    UnlockRecord(ulRec, false);
    return e;
}

// Expects the caller to hold the row's lock and to have settled the rights; the one session test
// made here is for the anonymous user's password.
std::uint32_t CDICTIONARY::SetLockedUserValue(std::uint32_t ulUser, std::uint16_t usId, const std::uint8_t *pucValue,
                                              std::uint16_t usLength)
{
    // The highest slot is taken from the current row, so the dictionary must stand on the user
    // before it is asked for.
    if (!GotoObjectID(ulUser)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::uint16_t usHighest = DdCurrentHighestSlot(*this);
    switch (usId) {
    // The text ends at the first NUL or at usLength, whichever comes first, so an unterminated
    // value is not read past its end. A null value is passed on as null.
    case kComment: return SetObjectComment(ulUser, pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)).c_str() : nullptr);
    case kUserDefined: return WriteProperty(ulUser, usHighest, 17, pucValue, pucValue ? usLength : 0);
    case kInternet:
    case kInternetLogin:
    case kLoginsDisabled:
        // Exactly two bytes, the same size that Flag16 demands when the switch is read back.
        if (!pucValue || usLength != 2) return JexSetLastError(5133, "The property should be a 2 byte boolean value.");
        // The server's login cache follows in SetUserProperty.
        return WriteProperty(ulUser, usHighest, usId == kLoginsDisabled ? 8 : DD_USER_INTERNET, pucValue, 2);
    case kPassword: {
        std::uint16_t n = usLength;
        // The check gets a copy of the length, so usLength is still the caller's own when it is
        // tested for zero below.
        if (DdCheckNulTerminated(pucValue, &n))
            return JexSetLastError(5133, "The property length must include the NULL terminator.");
        if (bHasUser && ulUserId == 0) return JexSetLastError(5176, "Illegal to change anonymous user's password.");
        return SetUserPassword(ulUser, pucValue && usLength ? reinterpret_cast<const char *>(pucValue) : nullptr);
    }
    case kBlock:
        // 40 is the size of a block without a password part, and the login path refuses anything
        // shorter.
        if (!pucValue || usLength < 40 || usLength > DD_PASSWORD_BLOCK_MAX) return JexSetLastError(5133, nullptr);
        return WriteHiddenProperty(ulUser, usHighest, DD_USER_PASSWORD, pucValue, usLength);
    default: return JexSetLastError(5126, "The specified property cannot be set for a user object.");
    }
}

// Members may read their group's comment and user-defined value; its rights lists and id list need
// the access check unless the server or an administrator's rights allow them.
std::uint32_t CDICTIONARY::GetUserGroupProperty(const char *pszGroup, std::uint16_t usId, std::uint8_t *pucBuffer,
                                                std::uint16_t *pusLength)
{
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    std::uint32_t ulGroup = 0;
    if (!pszGroup || !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such user group in the data dictionary.");
    if (usId != kComment && usId != kUserDefined && !(usId >= kRightsFirst && usId <= kGroupIds))
        return JexSetLastError(5126, nullptr);
    bool bMember = false;
    // Membership is tested from the session user's own row, hence the move there first. The
    // anonymous user's id of 0 has no such row and goes on to the access check.
    if (!bServer && !IsAdministrator() && ulUserId && (usId == kComment || usId == kUserDefined) && GotoObjectID(ulUserId))
        if (std::uint32_t e = IsGroupMember(ulGroup, &bMember)) return e;
    if (!bServer && !bMember)
        if (std::uint32_t e = CheckObjectAccess(ulGroup, true, 0, nullptr)) return e;
    // The membership test may have left the dictionary on the user's row, and without this move
    // the reads below would return the user's slots.
    if (!GotoObjectID(ulGroup)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (usId == kComment) return CommentOf(*this, pucBuffer, pusLength);
    if (usId == kUserDefined) return ReadProperty(15, pucBuffer, pusLength);
    if (usId == kGroupIds) return ReadProperty(2, pucBuffer, pusLength);
    return GetRightsText(ulGroup, DD_GROUP, usId, pucBuffer, pusLength);
}

// Unlike the user's setter, this compares the id as given, so one that carries the server bit
// matches nothing and ends in 5126. The alter right is required from every caller, members
// included.
std::uint32_t CDICTIONARY::SetUserGroupProperty(const char *pszGroup, std::uint16_t usId, const std::uint8_t *pucValue,
                                                std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulGroup = 0;
    if (!pszGroup || !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such named user group in the data dictionary.");
    std::uint32_t ulRec = 0;
    if (std::uint32_t e = LockObject(ulGroup, &ulRec)) return e;
    if (std::uint32_t e = RequireRightsKeepRow(ulGroup, DD_RIGHT_ALTER)) return e;
    std::uint32_t e = 0;
    if (usId == kComment)
        e = SetObjectComment(ulGroup, pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)).c_str() : nullptr);
    else if (usId == kUserDefined)
        e = WriteProperty(ulGroup, DdCurrentHighestSlot(*this), 15, pucValue, pucValue ? usLength : 0);
    else
        e = JexSetLastError(5126, "The specified property cannot be set for a user group object.");
    UnlockRecord(ulRec, false);
    return e;
}
