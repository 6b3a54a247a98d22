// Users, groups, group lists and password blocks.
//
// A user's password block (slot 1, hidden) is n + 40 bytes for a password
// of n characters (cut to 20): 20 salt bytes scrambled with the password,
// the password scrambled with the plain salt, and the dictionary key
// scrambled with the password (the default key for n = 0). The salt comes
// from the kernel's random source. Passwords, keys and unscrambled blocks
// are wiped after use and never logged or put in an error text.
#include <cstring>
#include <string.h>   // explicit_bzero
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

// MakePasswordBlock and CheckUserPassword both measure through here, because the place of the key
// in a block, 20 + n, depends on n. The count stops at DD_MAX_PASSWORD, so "abc" gives 3 and
// anything longer than the limit gives the limit. A null password counts as an empty one.
std::uint32_t PasswordLength(const char *pszPassword)
{
    const std::size_t n = pszPassword ? strnlen(pszPassword, DD_MAX_PASSWORD) : 0;
    return std::uint32_t(n);
}

// A database switch read as the login code reads it; unreadable is off.
bool DatabaseFlag(CDICTIONARY &d, std::uint16_t usId)
{
    std::uint8_t auc[2] = {};
    std::uint16_t n = 2;
    // The failed read's error is cleared, so that a switch taken as off leaves no stale error
    // behind for a login that goes on.
    if (d.GetDatabaseProperty(std::uint16_t(usId | DD_PROPERTY_SERVER), auc, &n)) {
        JexClearLastError();
        return false;
    }
    return plat::GetU16(auc) != 0;
}

// The slot in object 1's row that holds the anonymous copy of the dictionary key, scrambled
// without a password.
constexpr std::uint16_t kSlotAnonymous = 5;
// The property asked for under the name JEXSYS to get the administrator's password block.
constexpr std::uint16_t kLoginBlock = 6902;

} // namespace

// Builds the block in the caller's buffer, which must have room for n + 40 bytes. For a password
// of 6 characters the salt takes bytes 0 to 19, the password 20 to 25 and the key 26 to 45, so
// *pusLength becomes 46. On an error *pusLength is left alone and the buffer holds nothing fit to
// store. The result is not hidden yet: WriteHiddenProperty or DdHideValue follows.
std::uint32_t CDICTIONARY::MakePasswordBlock(const char *pszPassword, std::uint8_t *pucBlock, std::uint16_t *pusLength)
{
    // The block's last part is the dictionary's own key, so no password can be set before the
    // dictionary has one.
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    const std::uint32_t n = PasswordLength(pszPassword);
    std::uint8_t aucSalt[20];
    // Stands before the salt is drawn, so that the buffer is wiped on every way out, the error
    // return below included.
    DD_WIPE w{aucSalt, sizeof aucSalt};
    // Each call draws a new salt, so the same password set twice does not give the same stored
    // bytes.
    if (std::uint32_t e = CryptRandomBytes(aucSalt, sizeof aucSalt)) return JexSetLastError(e, nullptr);
    CryptMakeStoredPassword(aucSalt, pszPassword, n, pucBlock);
    // The key is copied in plain and scrambled where it lies, which leaves pucKey itself usable.
    // With an empty password it starts at byte 20.
    std::memcpy(pucBlock + 20 + n, pucKey, DD_DICTIONARY_KEY_SIZE);
    CryptScrambleBuffer(pucBlock + 20 + n, DD_DICTIONARY_KEY_SIZE, n ? pszPassword : nullptr, n);
    *pusLength = std::uint16_t(n + 40);
    return 0;
}

std::uint32_t CDICTIONARY::SetUserPassword(std::uint32_t ulUser, const char *pszPassword)
{
    std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX];
    DD_WIPE w{aucBlock, sizeof aucBlock};
    std::uint16_t n = 0;
    // The block is complete before the user's row is touched: a missing key or a failing random
    // source leaves the old password in force.
    if (std::uint32_t e = MakePasswordBlock(pszPassword, aucBlock, &n)) return e;
    if (!GotoObjectID(ulUser)) return JexSetLastError(5132, "The specified user does not exist.");
    return WriteHiddenProperty(ulUser, DdCurrentHighestSlot(*this), DD_USER_PASSWORD, aucBlock, n);
}

// ulUserId picks the source: 0 reads the anonymous copy of the key, 1 the block kept with the
// database, any other id the block in that user's row. A failure returns before SetDictionaryKey,
// so the dictionary keeps whatever key it had.
std::uint32_t CDICTIONARY::CheckUserPassword(const char *pszPassword)
{
    std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX];
    DD_WIPE w{aucBlock, sizeof aucBlock};
    std::uint16_t usLength = sizeof aucBlock;
    if (ulUserId == 0) {
        // The anonymous user has no password: the key is the database's
        // anonymous copy, present only while logins are not required.
        if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
        // A copy that is absent, unreadable or of the wrong length gives one answer, 5054. The
        // read's own error is cleared first, so that the caller sees only the refusal.
        if (ReadHiddenProperty(kSlotAnonymous, aucBlock, &usLength) || usLength != DD_DICTIONARY_KEY_SIZE) {
            JexClearLastError();
            return JexSetLastError(5054, "Anonymous user access is not allowed.");
        }
        CryptUnscrambleBuffer(aucBlock, DD_DICTIONARY_KEY_SIZE, nullptr, 0);
        SetDictionaryKey(aucBlock);
        return 0;
    }
    // The administrator's block follows the table-encryption password in
    // the database row; a user's is its own row's.
    std::uint32_t e = 0;
    if (ulUserId == 1) {
        e = GetUserProperty("JEXSYS", std::uint16_t(kLoginBlock | DD_PROPERTY_SERVER), aucBlock, &usLength);
    } else {
        if (!GotoObjectID(ulUserId)) return JexSetLastError(5100, nullptr);
        e = ReadHiddenProperty(DD_USER_PASSWORD, aucBlock, &usLength);
    }
    // 40 bytes is the shortest block: 20 of salt, none of password and 20 of key. A missing or
    // short block ends in the same 5097 as a wrong password, so the answer does not tell which it
    // was.
    if (e || usLength < 40) {
        if (e) JexClearLastError();
        return JexSetLastError(5097, nullptr);
    }
    const std::uint32_t n = PasswordLength(pszPassword);
    // Only the salt and password parts are compared, so the 20 key bytes at the end are taken off
    // the length: a block of 46 bytes is checked over its first 26.
    if (!CryptCheckStoredPassword(aucBlock, usLength - 20u, pszPassword, n)) return JexSetLastError(5097, nullptr);
    CryptScrambleBuffer(aucBlock + 20 + n, DD_DICTIONARY_KEY_SIZE, n ? pszPassword : nullptr, n);
    SetDictionaryKey(aucBlock + 20 + n);
    return 0;
}

// The switches are tested before the password: first the one for the whole database, then the one
// for anonymous access or for the single user. A login refused by a switch gets 5054 and its
// password is not looked at. bLink changes only the wording of the errors.
std::uint32_t CDICTIONARY::CheckLogin(const char *pszPassword, bool bLink)
{
    // The administrator passes this switch, and so can still log in while everyone else is kept
    // out.
    if (!IsAdministrator() && DatabaseFlag(*this, DD_DB_LOGINS_DISABLED))
        return JexSetLastError(5054, bLink ? "Logins to the linked data dictionary are disabled."
                                           : "Logins to the data dictionary are disabled.");
    if (ulUserId == 0) {
        if (DatabaseFlag(*this, DD_DB_LOG_IN_REQUIRED)) return JexSetLastError(5054, "Anonymous user access is not allowed.");
    } else if (ulUserId != 1) {
        // The same property id as above, now asked of the user's own row: a non-zero value keeps
        // out this user alone.
        std::uint8_t auc[2] = {};
        std::uint16_t n = 2;
        if (!GetUserProperty(strUser.c_str(), DD_DB_LOGINS_DISABLED | DD_PROPERTY_SERVER, auc, &n) && plat::GetU16(auc))
            return JexSetLastError(5054, bLink ? "Logins of the user are disabled in the linked data dictionary."
                                               : "Logins of the user are disabled in the data dictionary.");
        JexClearLastError();
    }
    return CheckUserPassword(pszPassword);
}

// ---- group lists --------------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetUserGroups(std::uint32_t ulUser, std::vector<std::uint32_t> &aGroups)
{
    // Emptied before anything can fail, so an error returns an empty list and not the previous
    // user's. DeleteUserGroup relies on this when it passes one vector for user after user.
    aGroups.clear();
    if (!GotoObjectID(ulUser)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    // Before the current format the upper half counted the rights list's pairs.
    const std::int32_t lCount = ulFormatVersion < 3 ? CurrentInfo(1) & 0xFFFF : CurrentInfo(1);
    // A user without groups is answered here, before the key is needed and before the list slot is
    // read.
    if (lCount == 0) return 0;
    // The count comes from the stored row and sizes the buffer below, so it is held to 1 to
    // DD_MAX_GROUPS first.
    if (lCount < 0 || std::uint32_t(lCount) > DD_MAX_GROUPS) return JexSetInternalError(5133, __FILE__, __LINE__);
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    std::vector<std::uint8_t> v(std::size_t(lCount) * 4);
    std::uint16_t n = std::uint16_t(v.size());
    const std::uint32_t e = ReadProperty(DD_USER_GROUPS, v.data(), &n);
    // Count and list must agree to the byte: 3 groups need exactly 12. Any other length is
    // reported as damage, because a partial list would pass for a real membership.
    if (e || n != v.size()) {
        if (e) JexClearLastError();
        return JexSetInternalError(5133, __FILE__, __LINE__);
    }
    CryptUnscrambleBuffer(v.data(), v.size(), pucKey, DD_DICTIONARY_KEY_SIZE);
    for (std::size_t i = 0; i < v.size(); i += 4) aGroups.push_back(plat::GetU32(v.data() + i));
    return 0;
}

// Asks about the current row, so the caller must have gone to the user before. On an error
// *pbMember is false.
std::uint32_t CDICTIONARY::IsGroupMember(std::uint32_t ulGroup, bool *pbMember)
{
    *pbMember = false;
    std::vector<std::uint32_t> aGroups;
    if (std::uint32_t e = GetUserGroups(CurrentId(), aGroups)) return e;
    for (std::uint32_t g : aGroups) *pbMember |= g == ulGroup;
    return 0;
}

// Reads the whole list, changes it by one id and writes it back, since it is scrambled as one
// piece. Mode 1 adds and mode 2 removes. Adding a group already there gives 5157, removing one
// that is not there 5156, and in both cases nothing is written.
std::uint32_t CDICTIONARY::SetUserGroupMembership(std::uint32_t ulUser, std::uint32_t ulGroup, std::uint16_t usMode)
{
    std::vector<std::uint32_t> aGroups;
    if (std::uint32_t e = GetUserGroups(ulUser, aGroups)) return e;
    std::size_t i = 0;
    while (i < aGroups.size() && aGroups[i] != ulGroup) ++i;
    if (usMode == 2) {
        if (i == aGroups.size()) return JexSetLastError(5156, nullptr);
        // Takes out one entry only, the first that matches.
        aGroups.erase(aGroups.begin() + std::ptrdiff_t(i));
    } else if (usMode == 1) {
        if (i < aGroups.size()) return JexSetLastError(5157, nullptr);
        if (aGroups.size() + 1 > DD_MAX_GROUPS) return JexSetLastError(5003, "Too many groups for the user.");
        aGroups.push_back(ulGroup);
    } else {
        return JexSetInternalError(5019, __FILE__, __LINE__);
    }
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    std::vector<std::uint8_t> v(aGroups.size() * 4);
    for (std::size_t k = 0; k < aGroups.size(); ++k) plat::PutU32(v.data() + 4 * k, aGroups[k]);
    CryptScrambleBuffer(v.data(), v.size(), pucKey, DD_DICTIONARY_KEY_SIZE);
    if (!GotoObjectID(ulUser)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // Both info values are read while the user's row is current and before it is written.
    // SetObjectInfo takes the two together, so the second must be handed back unchanged.
    const std::int32_t lInfo2 = CurrentInfo(2);
    // Before format 3 the upper half still belongs to the rights list and has to survive: with
    // 0x00030002, adding a group must give 0x00030003. From format 3 on the whole value is the
    // group count.
    const std::uint32_t ulPairs = ulFormatVersion < 3 ? std::uint32_t(CurrentInfo(1)) & 0xFFFF0000u : 0;
    // The list first, then the count: a crash between them leaves a count
    // that does not match the list, which reads as damage, never as a
    // different membership.
    if (std::uint32_t e = WriteProperty(ulUser, DdCurrentHighestSlot(*this), DD_USER_GROUPS, v.empty() ? nullptr : v.data(),
                                        std::uint16_t(v.size())))
        return e;
    return SetObjectInfo(ulUser, std::int32_t(ulPairs | std::uint32_t(aGroups.size())), lInfo2);
}

// ---- users and groups ---------------------------------------------------------------------

std::uint32_t CDICTIONARY::CreateUser(const char *pszGroup, const char *pszUser, const char *pszPassword,
                                      const char *pszComment)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = CheckCreatePermission(DD_USER)) return e;
    if (!pszUser || std::strlen(pszUser) > 50) return JexSetLastError(5132, "User name must be 50 characters or less.");
    if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
    std::uint32_t ulGroup = 0;
    // A null or empty group name means a user without a group, and ulGroup stays 0. A name that is
    // given but not found is an error.
    if (pszGroup && *pszGroup && !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such named user group in the data dictionary.");
    // The group stays while the new user joins it.
    std::uint32_t ulGroupRec = 0;
    if (ulGroup)
        if (std::uint32_t e = LockObject(ulGroup, &ulGroupRec)) return e;
    // Releases the group on every return from here on, after the undo at the end as well. Record 0
    // means that no group was locked.
    struct UNLOCK {
        CDICTIONARY &d;
        std::uint32_t ulRec;
        ~UNLOCK() { if (ulRec) d.UnlockRecord(ulRec, false); }
    } stUnlock{*this, ulGroupRec};
    // The row is written once with its internet slot, its password block
    // and its group list: a crash leaves the user whole or absent.
    std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX];
    DD_WIPE w{aucBlock, sizeof aucBlock};
    std::uint16_t usBlock = 0;
    if (std::uint32_t e = MakePasswordBlock(pszPassword, aucBlock, &usBlock)) return e;
    std::uint8_t aucGroups[4];
    plat::PutU32(aucGroups, ulGroup);
    // A list of one id, scrambled just as SetUserGroupMembership does it, so that GetUserGroups
    // can read it back.
    CryptScrambleBuffer(aucGroups, sizeof aucGroups, pucKey, DD_DICTIONARY_KEY_SIZE);
    // CreateObject hands over the new row's record number, which DdHideValue needs, so the block
    // cannot be hidden any earlier. It is hidden in place, in aucBlock. lInfo1 is the count that
    // GetUserGroups compares with the list: 1 with the four bytes written here, or 0 and no list.
    const auto fill = [&](std::uint32_t ulRec, std::uint32_t, DD_PROPERTY_LIST &l, std::int32_t &lInfo1) -> std::uint32_t {
        std::uint32_t e = DdWritePropertySlot(l, DD_USER_INTERNET, reinterpret_cast<const std::uint8_t *>(""), 0);
        DdHideValue(ulRec, DD_USER_PASSWORD, aucBlock, usBlock);
        if (!e) e = DdWritePropertySlot(l, DD_USER_PASSWORD, aucBlock, usBlock);
        if (!e && ulGroup) e = DdWritePropertySlot(l, DD_USER_GROUPS, aucGroups, sizeof aucGroups);
        lInfo1 = ulGroup ? 1 : 0;
        return e ? JexSetLastError(e, nullptr) : 0;
    };
    std::uint32_t ulUser = 0;
    if (std::uint32_t e = CreateObject(1, "User", pszUser, pszComment, &ulUser, fill)) return e;
    const std::uint32_t e = GrantCreatorRights(ulUser, DD_USER);
    if (e) {
        // The text is saved before the new user is deleted again, because DeleteObject may put an
        // error of its own in its place. The caller then gets the reason why the rights were not
        // granted.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulUser);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    }
    return 0;
}

std::uint32_t CDICTIONARY::CreateUserGroup(const char *pszGroup, const char *pszComment)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = CheckCreatePermission(DD_GROUP)) return e;
    if (!pszGroup || std::strlen(pszGroup) > 100)
        return JexSetLastError(5132, "User group name must be 100 characters or less.");
    std::uint32_t ulGroup = 0;
    // No fill function is needed: a new group has no members, and membership is kept in the users'
    // rows, not here.
    if (std::uint32_t e = CreateObject(1, "Group", pszGroup, pszComment, &ulGroup)) return e;
    // The same undo as in CreateUser: a group whose creator could not be given rights does not
    // stay.
    if (std::uint32_t e = GrantCreatorRights(ulGroup, DD_GROUP)) {
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulGroup);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    }
    return 0;
}

std::uint32_t CDICTIONARY::DeleteUser(const char *pszUser)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulUser = 0;
    if (!pszUser || !FindObject(1, "User", pszUser, &ulUser)) return JexSetLastError(5132, "The specified user does not exist.");
    if (std::uint32_t e = RequireRights(ulUser, DD_RIGHT_DROP, "Permission to drop the user is not granted.")) return e;
    if (std::uint32_t e = DeleteObject(ulUser)) return e;
    // The login cache is told only once the row is gone; a failed delete leaves the cache as it
    // was.
    return TellLoginCache(6902, 0, nullptr, pszUser);
}

std::uint32_t CDICTIONARY::DeleteUserGroup(const char *pszGroup)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulGroup = 0;
    if (!pszGroup || !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such named user group in the data dictionary.");
    if (std::uint32_t e = RequireRights(ulGroup, DD_RIGHT_DROP, nullptr)) return e;
    // Members lose the group first: a crash then leaves a group without
    // members, never a member of a group that is gone.
    std::vector<std::uint32_t> aUsers, aGroups;
    // A group does not know its members, so every user's list has to be read to find them.
    if (std::uint32_t e = ListOfKind("User", aUsers)) return e;
    for (std::uint32_t u : aUsers) {
        if (std::uint32_t e = GetUserGroups(u, aGroups)) return e;
        // The loop walks a copy while SetUserGroupMembership rewrites the stored list. If a list
        // held 7, 9, 7 and group 7 goes, it is called twice and takes out one 7 each time. An
        // error stops the work with earlier users already out of the group; a second call finds
        // nothing to do for them and carries on.
        for (std::uint32_t g : aGroups)
            if (g == ulGroup)
                if (std::uint32_t e = SetUserGroupMembership(u, ulGroup, 2)) return e;
    }
    return DeleteObject(ulGroup);
}

std::uint32_t CDICTIONARY::ChangeGroupMembership(const char *pszGroup, const char *pszUser, std::uint16_t usMode)
{
    // A wrong mode is refused here, before any lookup or lock.
    if (usMode != 1 && usMode != 2) return JexSetInternalError(5019, __FILE__, __LINE__);
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulGroup = 0, ulUser = 0;
    if (!pszGroup || !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such named user group in the data dictionary.");
    if (std::uint32_t e = RequireRights(ulGroup, DD_RIGHT_ALTER, nullptr)) return e;
    if (!pszUser || !FindObject(1, "User", pszUser, &ulUser))
        return JexSetLastError(5132, "There is no such named user in the data dictionary.");
    std::uint32_t ulUserRec = 0, ulGroupRec = 0;
    // The user's row is locked first and the group's second. If the second lock fails, only the
    // user's is released, and that error is returned.
    if (std::uint32_t e = LockObject(ulUser, &ulUserRec)) return e;
    std::uint32_t e = LockObject(ulGroup, &ulGroupRec);
    if (!e) {
        e = SetUserGroupMembership(ulUser, ulGroup, usMode);
        UnlockRecord(ulGroupRec, false);
    }
    UnlockRecord(ulUserRec, false);
    return e;
}

// ---- renames ------------------------------------------------------------------------------

namespace {

// A user or group renamed under the row's lock, by the rules of a new
// object's name; the rest of the row (its id, password block and group
// list) stays, and so do the Permission rows and group lists naming it.
std::uint32_t RenameGrantee(CDICTIONARY &d, const char *pszType, std::uint32_t ulId, const char *pszNewName,
                            std::size_t nWidth, const char *pszWidthText, const char *pszRightText)
{
    // A null or empty name gets the same text as one that is too long.
    if (!pszNewName || !*pszNewName || std::strlen(pszNewName) > nWidth) return JexSetLastError(5132, pszWidthText);
    if (std::uint32_t e = DdCheckObjectName(pszType, pszNewName)) return e;
    if (std::uint32_t e = d.RequireRights(ulId, DD_RIGHT_ALTER, pszRightText)) return e;
    std::uint32_t ulRec = 0;
    if (std::uint32_t e = d.LockObject(ulId, &ulRec)) return e;
    // The result is held until the row is unlocked, so the lock goes whether or not the rename
    // worked.
    const std::uint32_t e = d.SetObjectName(ulId, pszNewName);
    d.UnlockRecord(ulRec, false);
    return e;
}

} // namespace

std::uint32_t CDICTIONARY::RenameUser(const char *pszUser, const char *pszNewName)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulUser = 0;
    if (!pszUser || !FindObject(1, "User", pszUser, &ulUser)) return JexSetLastError(5132, "The specified user does not exist.");
    if (std::uint32_t e = RenameGrantee(*this, "User", ulUser, pszNewName, 50, "User name must be 50 characters or less.",
                                        "Permission to alter the user is not granted."))
        return e;
    // The dictionary's own user goes on under its new name; the server's
    // login cache forgets the old one (a login then reads the user again).
    if (ulUser == ulUserId) strUser = pszNewName;
    return TellLoginCache(6902, 0, nullptr, pszUser);
}

std::uint32_t CDICTIONARY::RenameUserGroup(const char *pszGroup, const char *pszNewName)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulGroup = 0;
    if (!pszGroup || !FindObject(1, "Group", pszGroup, &ulGroup))
        return JexSetLastError(5132, "There is no such named user group in the data dictionary.");
    return RenameGrantee(*this, "Group", ulGroup, pszNewName, 100, "User group name must be 100 characters or less.",
                         "Permission to alter the user group is not granted.");
}
