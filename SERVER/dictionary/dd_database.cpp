// The database row's settings: comment, paths, login and rights switches,
// the table-encryption password and the administrator's password block
// (both in hidden slot 2: length n, n password bytes scrambled with the
// dictionary key, then the block), internet and lock-out settings.
//
// Reads marked with DD_PROPERTY_SERVER (the login code) skip the rights
// check; everyone else needs ALTER on the database for the secrets and
// switches. Password and key bytes are wiped after use and never logged.
#include "dictionary/dd_database.h"

#include <cstring>
#include <string.h>   // explicit_bzero
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_server_cache.h"
#include "client/vuk_connection.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "runtime/service.h"

namespace {

constexpr std::uint16_t kSlotSession = 1, kSlotEncryption = 2, kSlotAnonymous = 5, kSlotVerify = 6,
                        kSlotEncryptNew = 7;
// Room for the longest slot 2 value: one length byte, the longest password and the longest block.
// Both slot helpers size their buffers by it.
constexpr std::uint32_t kEncryptionMax = 1 + DD_MAX_PASSWORD + DD_PASSWORD_BLOCK_MAX;

// The 16-bit slots: id, slot, unset value, highest value (0: any), read
// and write length texts.
struct SHORT_PROPERTY {
    // usUnset is what a read answers while the slot has no value. usMax caps a value on reading;
    // it does not refuse one on writing.
    std::uint16_t usId, usSlot, usUnset, usMax;
    const char *pszSetText;
};
// Both the getter and the setter look ids up here, so a new plain 16-bit setting needs a row in
// this table, and its id must also pass the getter's own free or ALTER test. With unset 2 and
// highest 2, a stored internet security level of 7 is read as 2, and a missing one as 2 too.
constexpr SHORT_PROPERTY kShort[] = {
    {DD_DB_ENABLE_INTERNET, 8, 0, 0, "The property should be a 2 Byte boolean value."},
    {DD_DB_INTERNET_SECURITY_LEVEL, 9, 2, 2, "The property should be a 2 byte integer value."},
    {DD_DB_MAX_FAILED_ATTEMPTS, 10, 5, 0, "The property should be a 2 byte unsigned integer value."},
    {DD_DB_ALLOW_ADMIN_INTERNET, 11, 0, 0, "The property should be a 2 byte boolean value."},
    {DD_DB_VERSION_MAJOR, 13, 0, 0, "The property must be 16-bit value."},
    {DD_DB_VERSION_MINOR, 14, 0, 0, "The property must be 16-bit value."},
    {DD_DB_LOGINS_DISABLED, 15, 0, 0, "The property should be a 2 byte boolean value."},
};

// Null means that the id is not a plain 16-bit setting; the getter and the setter then go on to
// their remaining cases and end in 5126.
const SHORT_PROPERTY *Short(std::uint16_t usId)
{
    for (const SHORT_PROPERTY &s : kShort)
        if (s.usId == usId) return &s;
    return nullptr;
}

// This picks the wording of the length error and nothing more: a stored value of 7 in one of these
// slots is read back as 7, not as 1.
bool IsBoolean(std::uint16_t usId)
{
    return usId == DD_DB_ENABLE_INTERNET || usId == DD_DB_ALLOW_ADMIN_INTERNET || usId == DD_DB_LOGINS_DISABLED;
}

// Texts in slots: id and slot.
constexpr std::uint16_t kTexts[][2] = {{DD_DB_VERSION_TEXT, 19},   {DD_DB_LOGINS_DISABLED_MSG, 16},
                                       {DD_DB_FTS_DELIMITERS, 20}, {DD_DB_FTS_NOISE, 21},
                                       {DD_DB_FTS_DROP_CHARS, 22}, {DD_DB_FTS_CONDITIONALS, 23}};

// Zero can stand for "not a text" because no row of the table uses slot 0.
std::uint16_t TextSlot(std::uint16_t usId)
{
    for (const auto &t : kTexts)
        if (t[0] == usId) return t[1];
    return 0;
}

// The needed size, 2, goes back through the length, so that a caller who gave another size can
// call again with the right one.
std::uint32_t LengthError(std::uint16_t *pusLength, const char *pszText)
{
    *pusLength = 2;
    return JexSetLastError(5005, pszText);
}

// The full size is reported before the room is checked, so the caller learns it on failure as
// well. A 12-byte value with room for 8 copies 8 bytes, sets the length to 12 and returns 5005. A
// null buffer with enough room just gets the length.
std::uint32_t CopyOut(const std::uint8_t *p, std::uint32_t n, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint16_t usRoom = *pusLength;
    *pusLength = std::uint16_t(n);
    if (n > usRoom) {
        if (pucBuffer && usRoom) std::memcpy(pucBuffer, p, usRoom);
        return JexSetLastError(5005, nullptr);
    }
    if (pucBuffer && n) std::memcpy(pucBuffer, p, n);
    return 0;
}

// The slash stays, so that a relative name can be appended directly: "/srv/a.dd" gives "/srv/",
// and a bare "a.dd" gives "./".
std::string Folder(const std::string &strPath)
{
    const std::size_t at = strPath.rfind('/');
    return at == std::string::npos ? std::string("./") : strPath.substr(0, at + 1);
}

} // namespace

// On success v is cut to the stored size and holds the length byte, the still scrambled password
// and the block. The caller then owns these secrets and has to wipe them.
std::uint32_t CDICTIONARY::ReadEncryptionSlot(std::vector<std::uint8_t> &v)
{
    v.assign(kEncryptionMax, 0);
    std::uint16_t n = std::uint16_t(v.size());
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (std::uint32_t e = ReadHiddenProperty(kSlotEncryption, v.data(), &n)) {
        explicit_bzero(v.data(), v.size());
        return e;
    }
    v.resize(n);
    // The empty case is tested first because v[0] may not be read without a byte. The block takes
    // at least 40 bytes, so a slot without a table password has at least 41 and one with an 8-byte
    // password at least 49.
    if (n < 1 || v[0] > DD_MAX_PASSWORD || n < 1u + v[0] + 40u) return JexSetInternalError(5155, __FILE__, __LINE__);
    return 0;
}

// Password and block share one slot and are written together: whoever changes one must pass the
// other just as ReadEncryptionSlot gave it. The password has to arrive scrambled already, since
// nothing is scrambled here.
std::uint32_t CDICTIONARY::WriteEncryptionSlot(const std::uint8_t *pucPassword, std::uint32_t ulLength,
                                               const std::uint8_t *pucBlock, std::uint32_t ulBlock)
{
    std::uint8_t ac[kEncryptionMax];
    DD_WIPE w{ac, sizeof ac};
    // This must come before the copies, as ac has room for exactly these two limits and the length
    // byte.
    if (ulLength > DD_MAX_PASSWORD || ulBlock > DD_PASSWORD_BLOCK_MAX) return JexSetInternalError(5155, __FILE__, __LINE__);
    ac[0] = std::uint8_t(ulLength);
    std::memcpy(ac + 1, pucPassword, ulLength);
    std::memcpy(ac + 1 + ulLength, pucBlock, ulBlock);
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    return WriteHiddenProperty(1, DdHighestSlot("Database"), kSlotEncryption, ac, std::uint16_t(1 + ulLength + ulBlock));
}

// The key the new database row made is random already and its anonymous
// copy is stored: a key given instead replaces that copy too, so that the
// administrator and anonymous logins load one and the same key.
std::uint32_t CDICTIONARY::SetCreationPassword(const char *pszPassword, const std::uint8_t *pucGivenKey)
{
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (pucGivenKey) {
        SetDictionaryKey(pucGivenKey);
        std::uint8_t ac[DD_DICTIONARY_KEY_SIZE];
        DD_WIPE w{ac, sizeof ac};
        // The copy is taken from pucKey, the key in use after the call above, so the stored copy
        // and the live key agree.
        std::memcpy(ac, pucKey, sizeof ac);
        // The scrambling uses no key here, because an anonymous login brings no password from
        // which the dictionary key could be had.
        CryptScrambleBuffer(ac, sizeof ac, nullptr, 0);
        if (std::uint32_t e = WriteHiddenProperty(1, DdHighestSlot("Database"), kSlotAnonymous, ac, sizeof ac)) return e;
    }
    std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX];
    DD_WIPE wb{aucBlock, sizeof aucBlock};
    std::uint16_t n = 0;
    if (std::uint32_t e = MakePasswordBlock(pszPassword, aucBlock, &n)) return e;
    // A new dictionary has no table password, so its length is 0. The block's address is passed
    // only because the copy of zero bytes still wants a valid pointer.
    return WriteEncryptionSlot(aucBlock, 0, aucBlock, n);
}

// The id is sorted into free or ALTER-only, the rights are checked, object 1 is made the current
// row, and then the first matching case answers. An id that passes the sorting but has no case
// ends in 5126 at the bottom.
std::uint32_t CDICTIONARY::GetDatabaseProperty(std::uint16_t usId, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    const bool bFree = usId <= DD_DB_VERSION_TEXT || usId == DD_DB_SESSION || usId == DD_DB_DEFAULT_PATH || usId == DD_DB_TEMP_PATH ||
                       usId == DD_DB_VERSION_MAJOR || usId == DD_DB_VERSION_MINOR ||
                       (usId >= DD_DB_FTS_DELIMITERS && usId <= DD_DB_FTS_CONDITIONALS);
    const bool bAlter = (usId >= DD_DB_LOG_IN_REQUIRED && usId <= DD_DB_ALLOW_ADMIN_INTERNET) ||
                        usId == DD_DB_LOGINS_DISABLED || usId == DD_DB_LOGINS_DISABLED_MSG || usId == DD_DB_ENCRYPTED;
    // Ids outside both groups are refused before any rights check or row access.
    if (usId == 0 || (!bFree && !bAlter)) return JexSetLastError(5126, nullptr);
    if (!bServer && bAlter)
        if (std::uint32_t e = CheckObjectAccess(1, true, 0, nullptr)) return e;
    // The slot reads below, CheckSession's among them, work on the current row and do not move to
    // it themselves.
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    std::uint16_t n = 0;
    // Asks for the value with no buffer and no room, so a slot with content may answer with a
    // length error. That still means it is set; only 5138 means it is not. The probe's error is
    // cleared so that it does not show up as the caller's last error.
    auto isSet = [&](std::uint16_t usSlot) {
        n = 0;
        const std::uint32_t e = ReadProperty(usSlot, nullptr, &n);
        JexClearLastError();
        return e != 5138;
    };
    auto boolean = [&](bool b) -> std::uint32_t {
        if (*pusLength != 2) return LengthError(pusLength, "The property is a 16-bit Boolean value.");
        plat::PutU16(pucBuffer, b ? 1 : 0);
        return 0;
    };
    if (usId == DD_DB_SESSION) return CheckSession(pucBuffer, pusLength);
    if (usId == DD_DB_COMMENT) {
        std::string s;
        if (std::uint32_t e = GetComment(s)) return e;
        // An empty comment is answered like one that was never set.
        if (s.empty()) return JexSetLastError(5138, nullptr);
        return CopyOut(reinterpret_cast<const std::uint8_t *>(s.c_str()), std::uint32_t(s.size() + 1), pucBuffer, pusLength);
    }
    if (usId == DD_DB_FORMAT_VERSION) {
        if (*pusLength != 4) return JexSetLastError(5133, nullptr);
        plat::PutU32(pucBuffer, std::uint32_t(CurrentInfo(1)));
        return 0;
    }
    if (usId == DD_DB_DEFAULT_PATH || usId == DD_DB_TEMP_PATH) {
        std::vector<std::uint8_t> v(1024);
        std::uint16_t nv = std::uint16_t(v.size());
        std::uint32_t e = ReadProperty(usId == DD_DB_TEMP_PATH ? 4 : 3, v.data(), &nv);
        // A dictionary without a temporary path uses its default path instead.
        if (e == 5138 && usId == DD_DB_TEMP_PATH) e = ReadProperty(3, v.data(), &nv);
        if (e == 5138) {
            JexClearLastError();
            // Zero length makes the text below empty, so an unset path becomes the dictionary's
            // own folder.
            nv = 0;
        } else if (e) {
            return e;
        }
        std::string s(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), nv));
        // Relative paths count from the dictionary's folder: with "/srv/a.dd", a stored "data/" is
        // answered as "/srv/data/", and an absolute path is left as it is.
        if (s.empty() || s[0] != '/') s = Folder(strNormalPath) + s;
        return CopyOut(reinterpret_cast<const std::uint8_t *>(s.c_str()), std::uint32_t(s.size() + 1), pucBuffer, pusLength);
    }
    // Inverted: slot 5 holds the key copy for anonymous logins, so its presence means that no
    // login is required.
    if (usId == DD_DB_LOG_IN_REQUIRED) return boolean(!isSet(kSlotAnonymous));
    // Inverted as well: the slot is a marker for rights checks switched off, and a dictionary
    // without it checks them.
    if (usId == DD_DB_VERIFY_ACCESS_RIGHTS) return boolean(!isSet(kSlotVerify));
    if (usId == DD_DB_ENCRYPT_NEW_TABLE) return boolean(isSet(kSlotEncryptNew));
    if (usId == DD_DB_ENCRYPTED) return boolean(bEncrypted);
    if (usId == DD_DB_ENCRYPT_TABLE_PASSWORD) {
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadEncryptionSlot(v)) return e;
        DD_WIPE w{v.data(), v.size()};
        const std::uint32_t ulN = v[0];
        if (ulN == 0) return JexSetLastError(5138, nullptr);
        // The terminator needs a byte too: an 8-byte password asks for 9, and a length of 8 is
        // refused with 9 reported back.
        if (*pusLength <= ulN) {
            *pusLength = std::uint16_t(ulN + 1);
            return JexSetLastError(5005, nullptr);
        }
        if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
        // Unscrambled in place in the local copy, which w wipes on the way out; the stored slot
        // stays scrambled.
        CryptUnscrambleBuffer(v.data() + 1, ulN, pucKey, DD_DICTIONARY_KEY_SIZE);
        std::memcpy(pucBuffer, v.data() + 1, ulN);
        pucBuffer[ulN] = 0;
        *pusLength = std::uint16_t(ulN + 1);
        return 0;
    }
    if (const SHORT_PROPERTY *s = Short(usId)) {
        if (*pusLength != 2) return LengthError(pusLength, IsBoolean(usId) ? "The property is a 16-bit Boolean value." : "The property is a 16-bit value.");
        std::uint8_t ac[2];
        std::uint16_t nv = 2;
        std::uint32_t e = ReadProperty(s->usSlot, ac, &nv);
        // The unset value stands unless the slot really holds two bytes: 5138 keeps it, another
        // error is returned, and a wrong size is an internal error.
        std::uint16_t us = s->usUnset;
        if (e == 5138) JexClearLastError();
        else if (e || nv != 2) return e ? e : JexSetInternalError(5133, __FILE__, __LINE__);
        else us = plat::GetU16(ac);
        if (s->usMax && us > s->usMax) us = s->usMax;
        plat::PutU16(pucBuffer, us);
        return 0;
    }
    if (const std::uint16_t usSlot = TextSlot(usId)) return ReadProperty(usSlot, pucBuffer, pusLength);
    return JexSetLastError(5126, nullptr);
}

// The value is stored first and the server's cache told afterwards, so an error from the cache
// step does not mean that the write failed.
std::uint32_t CDICTIONARY::SetDatabaseProperty(std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength)
{
    if (std::uint32_t e = SetDatabasePropertyValue(usId, pucValue, usLength)) return e;
    // The login rules the server caches follow the change.
    const std::uint16_t usPlain = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    switch (usPlain) {
    case DD_DB_LOG_IN_REQUIRED:
    case DD_DB_VERIFY_ACCESS_RIGHTS:
    case DD_DB_ENABLE_INTERNET:
    case DD_DB_INTERNET_SECURITY_LEVEL:
    case DD_DB_MAX_FAILED_ATTEMPTS:
    case DD_DB_LOGINS_DISABLED:
        // A null or short value is told as 0.
        return TellLoginCache(usPlain, pucValue && usLength >= 2 ? plat::GetU16(pucValue) : 0, nullptr, nullptr);
    case DD_DB_LOGINS_DISABLED_MSG:
    case DD_DB_FTS_DELIMITERS:
    case DD_DB_FTS_DROP_CHARS:
    case DD_DB_FTS_CONDITIONALS: {
        const std::string s = pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)) : std::string();
        return TellLoginCache(usPlain, std::uint16_t(s.size()), s.c_str(), nullptr);
    }
    case DD_DB_ADMIN_PASSWORD:
    // The cache gets a code and the user name here, not the new password.
    case DD_DB_ADMIN_PASSWORD_LOGIN: return TellLoginCache(1101, 0, nullptr, "JEXSYS");
    case DD_DB_ALLOW_ADMIN_INTERNET: return TellLoginCache(6908, 0, nullptr, "JEXSYS");
    default: return 0;
    }
}

// Unless the dictionary is reached through a local server, whose own
// engine keeps no cache.
std::uint32_t CDICTIONARY::TellLoginCache(std::uint16_t usCode, std::uint16_t usValue, const char *pszText,
                                          const char *pszUser)
{
    // A dictionary without a connection still tells the cache.
    if (pConnection && pConnection->usServerKind == 1) return 0;
    return LoginCacheFollowChange(*this, usCode, usValue, pszText, pszUser);
}

// The checks run from general to special: read-only refuses even the server's form of an id, then
// ALTER is asked unless the server flag is set, then the administrator's own settings ask for the
// administrator whatever the flag says.
std::uint32_t CDICTIONARY::SetDatabasePropertyValue(std::uint16_t usId, const std::uint8_t *pucValue, std::uint16_t usLength)
{
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId = std::uint16_t(usId & ~DD_PROPERTY_SERVER);
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (!bServer)
        if (std::uint32_t e = RequireRights(1, DD_RIGHT_ALTER, nullptr)) return e;
    // The administrator's password and internet access are its own to
    // change: the login code's form of the password asks the same.
    if ((usId == DD_DB_ADMIN_PASSWORD || usId == DD_DB_ADMIN_PASSWORD_LOGIN || usId == DD_DB_ALLOW_ADMIN_INTERNET) &&
        !IsAdministrator())
        return JexSetLastError(5054, "JEXSYS user's password or internet access permission can only be changed by JEXSYS.");
    if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::uint16_t usHighest = DdHighestSlot("Database");
    // Each write moves to object 1 again, because helpers called in between may leave another row
    // current; FindEncryptedTable walks the tables. A null pointer clears the slot, while pucEmpty
    // with length 0 leaves it set but empty, which is how the markers are kept.
    auto write = [&](std::uint16_t usSlot, const std::uint8_t *p, std::uint16_t n) {
        if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(1, usHighest, usSlot, p, n);
    };
    auto nulText = [&](const char *pszText) -> std::uint32_t {
        // The check takes the length by pointer, so it gets a copy and usLength stays as the
        // caller gave it.
        std::uint16_t n = usLength;
        return DdCheckNulTerminated(pucValue, &n) ? JexSetLastError(5133, pszText) : 0;
    };
    const std::uint8_t *pucEmpty = reinterpret_cast<const std::uint8_t *>("");
    // Takes exactly two bytes; any value but 0 counts as true.
    auto flag = [&](const char *pszText, bool *pb) -> std::uint32_t {
        if (!pucValue || usLength != 2) return JexSetLastError(5005, pszText);
        *pb = plat::GetU16(pucValue) != 0;
        return 0;
    };
    bool b = false;
    switch (usId) {
    case DD_DB_COMMENT: {
        // The comment lives in the memo; the row's own write path keeps it.
        std::string s = pucValue ? std::string(reinterpret_cast<const char *>(pucValue), strnlen(reinterpret_cast<const char *>(pucValue), usLength)) : std::string();
        return SetObjectComment(1, s.c_str());
    }
    case DD_DB_VERSION_TEXT:
        return write(19, pucValue, pucValue ? usLength : 0);
    case DD_DB_DEFAULT_PATH:
    case DD_DB_TEMP_PATH:
        if (std::uint32_t e = nulText("Property length must include the NULL terminator.")) return e;
        // A null or empty path clears the slot, which brings back the fallbacks of the getter.
        // Otherwise the text is stored with its terminator, so "/d" takes 3 bytes.
        return write(usId == DD_DB_TEMP_PATH ? 4 : 3, pucValue && usLength && *pucValue ? pucValue : nullptr,
                     pucValue && *pucValue ? std::uint16_t(std::strlen(reinterpret_cast<const char *>(pucValue)) + 1) : 0);
    case DD_DB_ADMIN_PASSWORD:
    case DD_DB_ADMIN_PASSWORD_LOGIN: {
        if (std::uint32_t e = nulText("The property length must include the NULL terminator of the password.")) return e;
        if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadEncryptionSlot(v)) return e;
        DD_WIPE w{v.data(), v.size()};
        std::uint8_t aucBlock[DD_PASSWORD_BLOCK_MAX];
        DD_WIPE wb{aucBlock, sizeof aucBlock};
        std::uint16_t n = 0;
        const char *pszPassword = pucValue && usLength ? reinterpret_cast<const char *>(pucValue) : nullptr;
        if (std::uint32_t e = MakePasswordBlock(pszPassword, aucBlock, &n)) return e;
        // The table password goes back still scrambled, exactly as read; only the administrator's
        // block is new. Leaving it out would lose the password of the encrypted tables.
        if (std::uint32_t e = WriteEncryptionSlot(v.data() + 1, v[0], aucBlock, n)) return e;
        // The connection answers its password as the new one from now on.
        if (pConnection && IsAdministrator() && pConnection->IsAdminUser()) {
            // The old password is wiped first, since assigning a shorter one could leave its tail
            // in the string's memory.
            explicit_bzero(pConnection->strPassword.data(), pConnection->strPassword.size());
            pConnection->strPassword.assign(pszPassword ? pszPassword : "", pszPassword ? strnlen(pszPassword, DD_MAX_PASSWORD) : 0);
        }
        return 0;
    }
    case DD_DB_ENCRYPT_TABLE_PASSWORD: {
        if (std::uint32_t e = nulText("Property length must include the NULL terminator.")) return e;
        if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadEncryptionSlot(v)) return e;
        DD_WIPE w{v.data(), v.size()};
        std::uint32_t ulEncrypted = 0;
        // A table that cannot be looked for counts as encrypted: the change is refused.
        if (v[0] > 0 && FindEncryptedTable(&ulEncrypted) != 5137)
            return JexSetLastError(5130, "Cannot change database table encryption password when there are encrypted table in the database.");
        std::uint32_t ulN = pucValue ? std::uint32_t(strnlen(reinterpret_cast<const char *>(pucValue), usLength)) : 0;
        if (ulN > DD_MAX_PASSWORD) ulN = DD_MAX_PASSWORD;
        // Length 0 is let through on purpose: it removes the password. Lengths 1 to 5 are refused,
        // and longer texts were cut to the maximum above.
        if (ulN >= 1 && ulN <= 5)
            return JexSetLastError(5097, "The database table encryption password must be at least 6 characters or longer.");
        std::uint8_t ac[DD_MAX_PASSWORD];
        DD_WIPE wp{ac, sizeof ac};
        if (ulN) std::memcpy(ac, pucValue, ulN);
        CryptScrambleBuffer(ac, ulN, pucKey, DD_DICTIONARY_KEY_SIZE);
        // The block is whatever follows the old password: with 57 bytes read and an old length of
        // 8, it starts at offset 9 and has 57 - 1 - 8 = 48 bytes. It is kept unchanged behind the
        // new password.
        if (std::uint32_t e = WriteEncryptionSlot(ac, ulN, v.data() + 1 + v[0], std::uint32_t(v.size() - 1 - v[0]))) return e;
        // Without a password new tables cannot be encrypted, so the switch for that is cleared
        // too; setting it asks for a password in the same way.
        return ulN ? 0 : write(kSlotEncryptNew, nullptr, 0);
    }
    case DD_DB_LOG_IN_REQUIRED: {
        if (std::uint32_t e = flag("The property should be a 2 byte boolean value.", &b)) return e;
        // Requiring a login means removing the anonymous key copy. Turning it off, below, stores
        // the copy again from the live key, which is why that branch needs pucKey.
        if (b) return write(kSlotAnonymous, nullptr, 0);
        if (!pucKey) return JexSetInternalError(5125, __FILE__, __LINE__);
        std::uint8_t ac[DD_DICTIONARY_KEY_SIZE];
        DD_WIPE w{ac, sizeof ac};
        std::memcpy(ac, pucKey, sizeof ac);
        CryptScrambleBuffer(ac, sizeof ac, nullptr, 0);
        if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteHiddenProperty(1, usHighest, kSlotAnonymous, ac, sizeof ac);
    }
    case DD_DB_VERIFY_ACCESS_RIGHTS: {
        if (std::uint32_t e = flag("The property should be a 2 byte boolean value.", &b)) return e;
        const std::uint32_t e = write(kSlotVerify, b ? nullptr : pucEmpty, 0);
        // The flag in memory follows only a successful write, so it does not run ahead of the
        // stored setting.
        if (!e) bVerifyRights = b;
        return e;
    }
    case DD_DB_ENCRYPT_NEW_TABLE: {
        if (std::uint32_t e = flag("The property should be a 2 byte boolean value.", &b)) return e;
        if (!b) return write(kSlotEncryptNew, nullptr, 0);
        std::vector<std::uint8_t> v;
        if (std::uint32_t e = ReadEncryptionSlot(v)) return e;
        // Taken before the wipe, which clears the length byte along with the rest.
        const bool bHasPassword = v[0] > 0;
        explicit_bzero(v.data(), v.size());
        if (!bHasPassword) return JexSetLastError(5162, nullptr);
        return write(kSlotEncryptNew, pucEmpty, 0);
    }
    case DD_DB_LOGINS_DISABLED_MSG:
    case DD_DB_FTS_DELIMITERS:
    case DD_DB_FTS_NOISE:
    case DD_DB_FTS_DROP_CHARS:
    case DD_DB_FTS_CONDITIONALS:
        if (std::uint32_t e = nulText("Property length must include the NULL terminator.")) return e;
        return write(TextSlot(usId), pucValue && usLength && *pucValue ? pucValue : nullptr,
                     pucValue && *pucValue ? std::uint16_t(strnlen(reinterpret_cast<const char *>(pucValue), usLength) + 1) : 0);
    default:
        break;
    }
    if (const SHORT_PROPERTY *s = Short(usId)) {
        if (!pucValue || usLength != 2) return JexSetLastError(5005, s->pszSetText);
        // A level above 2 is refused here, although a read would merely cap it.
        if (usId == DD_DB_INTERNET_SECURITY_LEVEL && plat::GetU16(pucValue) > 2)
            return JexSetLastError(5127, "Invalid security level specified.");
        return write(s->usSlot, pucValue, 2);
    }
    // Ids that can only be read, such as the session, the format version and the encrypted state,
    // end up here.
    return JexSetLastError(5126, "The specified property cannot be set for the database object.");
}

// The login code's session value: compared in constant time, renewed by
// each successful check of the administrator.
std::uint32_t CDICTIONARY::CheckSession(std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    if (!pucBuffer || *pusLength < DD_DICTIONARY_KEY_SIZE) return LengthError(pusLength, nullptr);
    std::uint8_t ac[DD_DICTIONARY_KEY_SIZE];
    DD_WIPE w{ac, sizeof ac};
    std::uint16_t n = sizeof ac;
    // A missing or wrongly sized session value gets the same 5155 as a wrong one, so the answer
    // does not tell them apart.
    if (ReadHiddenProperty(kSlotSession, ac, &n) || n != sizeof ac) {
        JexClearLastError();
        return JexSetLastError(5155, nullptr);
    }
    if (!EqualBytes(ac, pucBuffer, sizeof ac)) return JexSetLastError(5155, nullptr);
    // Only user 1 renews the value; for others, and in a read-only dictionary, a match leaves both
    // the slot and the caller's buffer as they were.
    if (ulUserId != 1 || bReadOnlyDictionary) return 0;
    if (std::uint32_t e = MakeRandomKey(ac)) return e;
    if (std::uint32_t e = WriteHiddenProperty(1, DdHighestSlot("Database"), kSlotSession, ac, sizeof ac)) return e;
    // The caller gets the new value only once it is stored; if the write fails, its buffer still
    // holds the old one.
    std::memcpy(pucBuffer, ac, sizeof ac);
    *pusLength = sizeof ac;
    return 0;
}

// Returns 0 with the first encrypted table's id, 5137 when none is found, or the error of the
// listing. It moves the current row, so callers must go back to object 1 before they use its
// slots.
std::uint32_t CDICTIONARY::FindEncryptedTable(std::uint32_t *pulTable)
{
    *pulTable = 0;
    std::vector<std::uint32_t> aIds;
    if (std::uint32_t e = ListOfKind("Table", aIds)) return e;
    for (std::uint32_t t : aIds)
        if (GotoObjectID(t) && (CurrentInfo(2) & DD_TABLE_ENCRYPTED)) {
            *pulTable = t;
            return 0;
        }
    return 5137;
}

std::uint32_t CDICTIONARY::MakeRandomKey(std::uint8_t *pucBuffer)
{
    if (std::uint32_t e = CryptRandomBytes(pucBuffer, DD_DICTIONARY_KEY_SIZE)) return JexSetLastError(e, "random bytes");
    return 0;
}

// Only reports: read errors are cleared and no result is returned, so a failed look at the
// settings does not stop the caller.
void CDICTIONARY::WarnWeakSettings()
{
    const auto warn = [](const std::string &strText) {
        const char *apsz[1] = {strText.c_str()};
        SvcReportEvent(EVT_DICTIONARY_EMPTY_PASSWORD, 1, apsz, 0, nullptr);
    };
    std::vector<std::uint8_t> v;
    if (ReadEncryptionSlot(v)) {
        JexClearLastError();
    } else {
        // An empty administrator password shows as a block of exactly 40 bytes: with an 8-byte
        // table password, 49 bytes mean empty and 57 do not. The size is compared before the wipe
        // because v[0] is part of it.
        const bool bEmpty = v.size() == 1u + v[0] + 40u;
        explicit_bzero(v.data(), v.size());
        if (bEmpty)
            warn("The administrator of the data dictionary " + strNormalPath +
                 " has an empty password; set one before the dictionary is used.");
    }
    // No login, no rights checks and internet access: anyone on the
    // internet reads and changes every table.
    std::uint8_t ac[2] = {};
    std::uint16_t n = 0, n8 = 2;
    if (!GotoObjectID(1)) return;
    // The same probe as in the getter: no buffer, and every answer but 5138 means that the
    // anonymous copy is there.
    const bool bAnonymous = ReadProperty(kSlotAnonymous, nullptr, &n) != 5138;
    JexClearLastError();
    const bool bInternet = ReadProperty(8, ac, &n8) == 0 && n8 == 2 && plat::GetU16(ac) != 0;
    JexClearLastError();
    // All three have to hold together; a dictionary that asks for a login, checks rights or keeps
    // the internet out gets no warning.
    if (bAnonymous && !bVerifyRights && bInternet)
        warn("The data dictionary " + strNormalPath +
             " needs no login, checks no rights and allows internet access: anyone can read and change its tables.");
}
