// Exports of the dictionary family for the database row, users, groups and
// permissions: the arguments checked in the family's order and texts, then
// one method of the connection's dictionary.
#include <cstdio>
#include <cstring>

#include "client/api_checks.h"
#include "client/vuk_connection.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "jex_export_impl.h"

namespace {

// Each export here turns a client call into one dictionary call: arguments are tested in order,
// the first failure is recorded and returned, and the rest goes to the dictionary object that Dict
// takes from the connection handle. Dict follows both pointers without a test, so the handle must
// already stand for a connection with a dictionary. The string helpers return zero to go on or the
// recorded error to hand back. Property ids lose their server bit through Public before the
// dictionary sees them, and the property reads pass their result through Got. Grant and revoke
// share one argument check, ChangeArgs.
CDICTIONARY &Dict(JEXHANDLE h) { return *static_cast<CDICTIONARY *>(VukConnectionOf(h)->pvDictionary); }

// Records the error and returns the code, so a caller can write "return LongText(n)". The buffer
// has room to spare: even a ten-digit number makes 43 characters and the NUL.
std::uint32_t LongText(unsigned n)
{
    char ac[64];
    std::snprintf(ac, sizeof ac, "Parameter %u is not a valid string.", n);
    return JexSetLastError(VUK_E_POINTER, ac);
}
// Zero means the string is readable. A null pointer is not sorted out here but goes to
// VukCanReadString; StrOpt is the form for parameters where null is an accepted value.
std::uint32_t Str(const char *psz, unsigned n) { return VukCanReadString(psz) ? 0 : LongText(n); }
std::uint32_t StrOpt(const char *psz, unsigned n) { return psz ? Str(psz, n) : 0; }

std::uint32_t Got(std::uint32_t e)
{
    // The code sits in the low 16 bits, so 0x00021412 counts as 5138 too (0x1412). Other results,
    // zero included, go back with their high bits untouched. For 5138 the recorded error is
    // cleared and set anew without a text.
    if ((e & 0xFFFF) != 5138) return e;
    JexClearLastError();
    return JexSetLastError(5138, nullptr);
}

// The object kinds of the permission exports: 0, 1, 4, 6 and 8 to 12.
bool PermissionKind(std::uint16_t us) { return us == 0 || us == 1 || us == 4 || us == 6 || (us >= 8 && us <= 12); }

// The server bit is the server's own code's: an export never passes it on.
std::uint16_t Public(std::uint16_t usId) { return std::uint16_t(usId & ~DD_PROPERTY_SERVER); }

} // namespace

namespace jexapi {

std::uint32_t JexDDGetDatabaseProperty(JEXHANDLE hConnect, std::uint16_t usPropertyID, void *pvProperty,
                                       std::uint16_t *pusPropertyLen)
{
    // The id is masked before the comparison, so the password id with the server bit added is
    // refused as well. This comes before the buffer test, so the answer is 5126 even when the
    // buffer is bad.
    if (Public(usPropertyID) == DD_DB_ADMIN_PASSWORD) return JexSetLastError(5126, "The property cannot be read.");
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 3, 4)) return e;
    return Got(Dict(hConnect).GetDatabaseProperty(Public(usPropertyID), static_cast<std::uint8_t *>(pvProperty),
                                                  pusPropertyLen));
}

std::uint32_t JexDDSetDatabaseProperty(JEXHANDLE hConnect, std::uint16_t usPropertyID, const void *pvProperty,
                                       std::uint16_t usPropertyLen)
{
    // The flush comes before the argument test, so a call that is then refused has flushed the
    // cache too.
    VukFlushConnectionCache(VukConnectionOf(hConnect));
    // A null value is passed on whatever its length says; any other pointer must be readable for
    // the full usPropertyLen bytes.
    if (pvProperty && !VukCanRead(pvProperty, usPropertyLen)) return VukParameterError(VUK_E_POINTER, 3);
    return Dict(hConnect).SetDatabaseProperty(Public(usPropertyID), static_cast<const std::uint8_t *>(pvProperty), usPropertyLen);
}

std::uint32_t JexDDVerifyUserRights(JEXHANDLE hConnect, const char *pucObjectName, std::uint32_t *pulUserRights)
{
    if (!VukCanReadString(pucObjectName)) return VukParameterError(VUK_E_POINTER, 2);
    // The four bytes must be both readable and writable, and the same pointer then goes to the
    // dictionary.
    if (!VukCanRead(pulUserRights, 4) || !VukCanWrite(pulUserRights, 4)) return VukParameterError(VUK_E_POINTER, 3);
    return Dict(hConnect).VerifyUserRights(pucObjectName, pulUserRights);
}

std::uint32_t JexDDSetUserGroupProperty(JEXHANDLE hConnect, const char *pucUserGroupName, std::uint16_t usPropertyID,
                                        const void *pvProperty, std::uint16_t usPropertyLen)
{
    // A bad name is reported through VukParameterError here, while JexDDGetUserGroupProperty
    // reports the same parameter through LongText. Sharing one check between them would change the
    // error text that callers see.
    if (!pucUserGroupName || !VukCanReadString(pucUserGroupName)) return VukParameterError(VUK_E_POINTER, 2);
    if (pvProperty && !VukCanRead(pvProperty, usPropertyLen)) return VukParameterError(VUK_E_POINTER, 4);
    return Dict(hConnect).SetUserGroupProperty(pucUserGroupName, Public(usPropertyID),
                                               static_cast<const std::uint8_t *>(pvProperty), usPropertyLen);
}

std::uint32_t JexDDSetUserProperty(JEXHANDLE hConnect, const char *pucUserName, std::uint16_t usPropertyID,
                                   const void *pvProperty, std::uint16_t usPropertyLen)
{
    if (!pucUserName || !VukCanReadString(pucUserName)) return VukParameterError(VUK_E_POINTER, 2);
    if (pvProperty && !VukCanRead(pvProperty, usPropertyLen)) return VukParameterError(VUK_E_POINTER, 4);
    return Dict(hConnect).SetUserProperty(pucUserName, Public(usPropertyID), static_cast<const std::uint8_t *>(pvProperty),
                                          usPropertyLen);
}

std::uint32_t JexDDGetUserGroupProperty(JEXHANDLE hConnect, const char *pucUserGroupName, std::uint16_t usPropertyID,
                                        void *pvProperty, std::uint16_t *pusPropertyLen)
{
    if (!pucUserGroupName || !VukCanReadString(pucUserGroupName)) return LongText(2);
    // The numbers 4 and 5 are the positions of the buffer and its length in this export, for use
    // in the error; they must follow the parameter list if it changes.
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    return Got(Dict(hConnect).GetUserGroupProperty(pucUserGroupName, Public(usPropertyID),
                                                   static_cast<std::uint8_t *>(pvProperty), pusPropertyLen));
}

std::uint32_t JexDDGetUserProperty(JEXHANDLE hConnect, const char *pucUserName, std::uint16_t usPropertyID,
                                   void *pvProperty, std::uint16_t *pusPropertyLen)
{
    // Unlike the group name in JexDDGetUserGroupProperty, a null user name is accepted here and
    // reaches the dictionary as null.
    if (std::uint32_t e = StrOpt(pucUserName, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pvProperty, pusPropertyLen, 4, 5)) return e;
    return Got(Dict(hConnect).GetUserProperty(pucUserName, Public(usPropertyID), static_cast<std::uint8_t *>(pvProperty),
                                              pusPropertyLen));
}

std::uint32_t JexDDCreateUser(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName,
                              const char *pucPassword, const char *pucDescription)
{
    if (std::uint32_t e = StrOpt(pucGroupName, 2)) return e;
    // The user name is the one string that must be given; group, password and description may be
    // null and are passed on as null.
    if (!pucUserName) return LongText(3);
    if (std::uint32_t e = Str(pucUserName, 3)) return e;
    if (std::uint32_t e = StrOpt(pucPassword, 4)) return e;
    if (std::uint32_t e = StrOpt(pucDescription, 5)) return e;
    return Dict(hConnect).CreateUser(pucGroupName, pucUserName, pucPassword, pucDescription);
}

std::uint32_t JexDDAddUserToGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName)
{
    if (std::uint32_t e = Str(pucGroupName, 2)) return e;
    if (std::uint32_t e = Str(pucUserName, 3)) return e;
    // ChangeGroupMembership serves both directions: 1 as the last argument adds the user, 2 in
    // JexDDRemoveUserFromGroup takes the user out.
    return Dict(hConnect).ChangeGroupMembership(pucGroupName, pucUserName, 1);
}

std::uint32_t JexDDRemoveUserFromGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucUserName)
{
    if (std::uint32_t e = Str(pucGroupName, 2)) return e;
    if (std::uint32_t e = Str(pucUserName, 3)) return e;
    return Dict(hConnect).ChangeGroupMembership(pucGroupName, pucUserName, 2);
}

std::uint32_t JexDDDeleteUser(JEXHANDLE hConnect, const char *pucUserName)
{
    // The family names the user "Parameter 3" here.
    if (!pucUserName || !VukCanReadString(pucUserName)) return LongText(3);
    return Dict(hConnect).DeleteUser(pucUserName);
}

std::uint32_t JexDDCreateUserGroup(JEXHANDLE hConnect, const char *pucGroupName, const char *pucDescription)
{
    if (std::uint32_t e = Str(pucGroupName, 2)) return e;
    if (std::uint32_t e = StrOpt(pucDescription, 3)) return e;
    // The length is measured after Str has found the name readable. It counts bytes: 100 pass, 101
    // are refused.
    if (std::strlen(pucGroupName) > 100) return JexSetLastError(5132, "User group name must be 100 characters or less.");
    return Dict(hConnect).CreateUserGroup(pucGroupName, pucDescription);
}

std::uint32_t JexDDDeleteUserGroup(JEXHANDLE hConnect, const char *pucGroupName)
{
    if (std::uint32_t e = Str(pucGroupName, 2)) return e;
    return Dict(hConnect).DeleteUserGroup(pucGroupName);
}

std::uint32_t JexDDGetPermissions(JEXHANDLE hConnect, const char *pucGrantee, std::uint16_t usObjectType,
                                  const char *pucObjectName, const char *pucParentName, std::uint16_t usGetInherited,
                                  std::uint32_t *pulPermissions)
{
    if (std::uint32_t e = Str(pucGrantee, 2)) return e;
    // The object kind is the third parameter here, after the grantee, but the second in grant and
    // revoke, which is why ChangeArgs names "Parameter 2" for the same fault.
    if (!PermissionKind(usObjectType)) return JexSetLastError(5158, "Parameter 3");
    if (std::uint32_t e = StrOpt(pucObjectName, 4)) return e;
    if (std::uint32_t e = StrOpt(pucParentName, 5)) return e;
    if (!VukCanRead(pulPermissions, 4) || !VukCanWrite(pulPermissions, 4)) return VukParameterError(VUK_E_POINTER, 7);
    // The dictionary takes the grantee after the object and parent names, not before them as the
    // export does, and any non-zero usGetInherited counts as true.
    return Dict(hConnect).GetPermissions(usObjectType, pucObjectName, pucParentName, pucGrantee, usGetInherited != 0,
                                         pulPermissions);
}

namespace {

// Checks the arguments of grant and revoke alike. The numbers in its texts are positions in those
// two exports, where the connection is parameter 1, not positions in this function.
std::uint32_t ChangeArgs(std::uint16_t usObjectType, const char *pucObjectName, const char *pucParentName,
                         const char *pucGrantee, std::uint32_t r)
{
    if (!PermissionKind(usObjectType)) return JexSetLastError(5158, "Parameter 2");
    if (pucObjectName && !VukCanReadString(pucObjectName)) return LongText(3);
    if (pucParentName && !VukCanReadString(pucParentName)) return LongText(4);
    if (!pucGrantee || !VukCanReadString(pucGrantee)) return LongText(5);
    // These two masks must be let through before the bit tests: both contain 0x80 together with
    // other bits and would be refused below. They also skip the tests on the names that follow.
    if (r == 0xFFFFFFFFu || r == 0x8FFFFFFFu) return 0;
    if (r == 0 || r == 0x80000000u) return JexSetLastError(5158, "Parameter 6 - no permission is specified.");
    // Bit 0x80 may be joined by 0x08 and the top bit alone, so 0x88 passes and 0x81 is refused.
    // Object and parent name must then be null or empty.
    if (r & 0x80u) {
        if (r & ~(0x80u | 0x08u | 0x80000000u))
            return JexSetLastError(5158, "Parameter 6 - Create Permission not valid in conjunctuion with other object "
                                         "permissions.");
        if (pucObjectName && *pucObjectName) return JexSetLastError(5132, "Parameter 3. Object name should be empty.");
        if (pucParentName && *pucParentName) return JexSetLastError(5132, "Parameter 4. Parent name should be empty.");
        return 0;
    }
    // Bits 10 to 30 are refused, so 0x400 fails while 0x80000003 passes. Bit 7 is in the mask too,
    // but has already been dealt with above.
    if (r & 0x7FFFFC80u) return JexSetLastError(5158, "Parameter 6");
    // Kind 11 may leave out the object name; for the other kinds a null one is refused.
    if (!pucObjectName && usObjectType != 11) return JexSetLastError(5132, "The object name cannot be empty.");
    return 0;
}

} // namespace

std::uint32_t JexDDGrantPermission(JEXHANDLE hConnect, std::uint16_t usObjectType, const char *pucObjectName,
                                   const char *pucParentName, const char *pucGrantee, std::uint32_t ulPermissions)
{
    if (std::uint32_t e = ChangeArgs(usObjectType, pucObjectName, pucParentName, pucGrantee, ulPermissions)) return e;
    // The last argument tells the two exports apart: 1 grants, 0 in JexDDRevokePermission revokes.
    return Dict(hConnect).ChangePermission(usObjectType, pucObjectName, pucParentName, pucGrantee, ulPermissions, 1);
}

std::uint32_t JexDDRevokePermission(JEXHANDLE hConnect, std::uint16_t usObjectType, const char *pucObjectName,
                                    const char *pucParentName, const char *pucGrantee, std::uint32_t ulPermissions)
{
    if (std::uint32_t e = ChangeArgs(usObjectType, pucObjectName, pucParentName, pucGrantee, ulPermissions)) return e;
    return Dict(hConnect).ChangePermission(usObjectType, pucObjectName, pucParentName, pucGrantee, ulPermissions, 0);
}

} // namespace jexapi
