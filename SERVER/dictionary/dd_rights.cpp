// Grants, revokes, effective rights and the access checks of dictionary
// objects. Every check reads the rows again: rights change under other
// connections, and a cached answer would let a revoked right live on.
#include "dictionary/dd_rights.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_string.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"

namespace {

// These three rights can be held column by column; ColumnMask and ChangePermission handle them
// apart from the rest of a mask.
constexpr std::uint32_t kColumnRights = DD_RIGHT_SELECT | DD_RIGHT_UPDATE | DD_RIGHT_INSERT;

// One row per kind that permissions can be put on: the mask a grant may use, the mask
// GetPermissions answers from, and the two messages for a wrong right and a wrong kind of object.
struct KIND_RIGHTS {
    std::uint16_t usKind;
    std::uint32_t ulValid;
    // Differs from ulValid for DD_FIELD alone: 0x1B against 0x13, so the bit 0x08 can be reported
    // on a column although a grant that names it is refused.
    std::uint32_t ulReported;
    const char *pszInvalid;
    const char *pszNotKind;
};
// A kind without a row here has no valid rights: DdValidRights answers 0 for it and
// ChangePermission refuses it with 5136.
constexpr KIND_RIGHTS kKindRights[] = {
    {DD_TABLE, 0x33B, 0x33B, "One of the specified permissions is not a valid table permission.",
     "The specified object or parent is not a table."},
    {DD_FIELD, 0x13, 0x1B, "One of the specified permissions is not a valid column permission.",
     "The specified object or parent is not a table."},
    {DD_VIEW, 0x33B, 0x33B, "One of the specified permissions is not a valid view permissions.",
     "The object specified is not a view."},
    {DD_USER, 0x308, 0x308, "One of the specified permissions is not a valid user permission.",
     "The object specified is not a user."},
    {DD_GROUP, 0x308, 0x308, "One of the specified permissions is not a valid user group permission.",
     "The object specified is not a user group."},
    {DD_PROC, 0x30C, 0x30C, "One of the specified permissions is not a valid stored procedures permissions.",
     "The object specified is not a stored procedure."},
    {DD_DATABASE, 0x108, 0x108, "One of the specified permissions is not a valid database permission.",
     "The object specified is not a database."},
    {DD_LINK, 0x348, 0x348, "One of the specified permissions is not a valid link permission.",
     "The object specified is not a link."},
};

const KIND_RIGHTS *KindRights(std::uint16_t usKind)
{
    for (const KIND_RIGHTS &k : kKindRights)
        if (k.usKind == usKind) return &k;
    return nullptr;
}

// The kinds that can be created under a create right. Fields and the database carry permissions
// but are not among them. Callers check this before they use the kind as an index into the create
// bytes.
bool CreateKind(std::uint16_t usKind)
{
    return usKind == DD_TABLE || usKind == DD_VIEW || usKind == DD_USER || usKind == DD_GROUP || usKind == DD_PROC ||
           usKind == DD_LINK;
}

// A Permission row is named after its object: the id as eight upper-case hex digits, so object 300
// gives "0000012C". The lookup under a grantee depends on this exact form, so rows already stored
// would no longer be found if it changed.
std::string PermissionName(std::uint32_t ulObject)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, "%08X", unsigned(ulObject));
    return ac;
}

// One grantee's Permission row on one object, as read.
struct PERM {
    std::uint32_t ulRow = 0;    // 0: no row
    std::uint32_t ulGranted = 0;
    std::uint32_t ulGrantOption = 0;
    // False means the row stores no column bytes and every column follows the mask. True means one
    // byte per field, with field number n at index n - 1.
    bool bColumns = false, bGrantColumns = false;
    std::vector<std::uint8_t> aucColumns, aucGrantColumns;
};

// Reads a four-byte mask from a slot of the current row, so the caller must be positioned on the
// Permission row. An absent property (5138) is no error and yields ulMissing; any other failure or
// length answers 5133.
std::uint32_t ReadMask(CDICTIONARY &d, std::uint16_t usSlot, std::uint32_t ulMissing, std::uint32_t *pul)
{
    std::uint8_t ac[4];
    std::uint16_t n = sizeof ac;
    const std::uint32_t e = d.ReadProperty(usSlot, ac, &n);
    if ((e & 0xFFFF) == 5138) {
        JexClearLastError();
        *pul = ulMissing;
        return 0;
    }
    if (e == 0 && n == 4) {
        *pul = plat::GetU32(ac);
        return 0;
    }
    if (e) JexClearLastError();
    return JexSetInternalError(5133, __FILE__, __LINE__);
}

// Reads a column list from the current row. Absent gives *pbSet false and an empty vector. The
// caller must check the result first: on another error v still has its full 65535 bytes and *pbSet
// is not set.
std::uint32_t ReadColumns(CDICTIONARY &d, std::uint16_t usSlot, bool *pbSet, std::vector<std::uint8_t> &v)
{
    // 65535 is the largest length the 16-bit count can express, so the buffer need not be sized
    // from the number of fields; it is cut to the bytes read below.
    v.assign(65535, 0);
    std::uint16_t n = std::uint16_t(v.size());
    const std::uint32_t e = d.ReadProperty(usSlot, v.data(), &n);
    if ((e & 0xFFFF) == 5138) {
        JexClearLastError();
        *pbSet = false;
        v.clear();
        return 0;
    }
    if (e) return e;
    v.resize(n);
    *pbSet = true;
    return 0;
}

// A version-1 rights list of a grantee (the current row afterwards): its
// pairs' bytes, empty when it has none.
std::uint32_t ReadRightsList(CDICTIONARY &d, std::uint32_t ulGrantee, bool bUser, std::vector<std::uint8_t> &v)
{
    v.clear();
    if (!d.GotoObjectID(ulGrantee)) return 0;
    // The cast to unsigned comes before the shift so that a large count is not sign-extended.
    // Info1 of 0x00030005 means 3 pairs, which must then be 24 bytes.
    const std::uint32_t ulPairs = std::uint32_t(d.CurrentInfo(1)) >> 16;
    if (ulPairs == 0) return 0;
    v.resize(65535);
    std::uint16_t n = std::uint16_t(v.size());
    // A user keeps its list in slot 3, a group in slot 1; ReplaceRightsObject and
    // ConvertRightsList use the same two slots.
    if (std::uint32_t e = d.ReadSealedProperty(ulGrantee, bUser ? 3 : 1, v.data(), &n)) return e;
    // The count in Info1 and the length of the list must agree. A mismatch is reported as damage
    // rather than read as far as it goes.
    if (n != ulPairs * 8) return JexSetInternalError(5133, __FILE__, __LINE__);
    v.resize(n);
    // Goes back to the grantee because ReplaceRightsObject and ConvertRightsList read
    // CurrentInfo(1) and CurrentInfo(2) straight after this call.
    return d.GotoObjectID(ulGrantee) ? 0 : JexSetInternalError(5131, __FILE__, __LINE__);
}

// A version-1 grantee's pair for the object, read as a Permission row.
std::uint32_t LoadListedRights(CDICTIONARY &d, std::uint32_t ulGrantee, bool bUser, std::uint32_t ulObject, PERM &p)
{
    std::vector<std::uint8_t> v;
    if (std::uint32_t e = ReadRightsList(d, ulGrantee, bUser, v)) return e;
    for (std::size_t i = 0; i < v.size() / 8; ++i)
        if (plat::GetU32(v.data() + 8 * i) == ulObject) {
            std::uint32_t r = plat::GetU32(v.data() + 8 * i + 4);
            // ConvertRightsList widens UPDATE in the same way. The two must stay alike, or a
            // grantee's rights would change when the dictionary is upgraded.
            if (r & DD_RIGHT_UPDATE) r |= DD_RIGHT_INSERT | DD_RIGHT_DELETE;
            // This is the grantee's id and not that of a Permission row; it only marks the pair as
            // found. ChangePermission, which writes through ulRow, raises the format first and so
            // does not get its row from here.
            p.ulRow = ulGrantee;
            p.ulGranted = r;
            return 0;
        }
    return 0;
}

// Reads one grantee's own rights on one object in whichever of the three formats the dictionary
// has, without its groups. It moves the current row. With no row found p keeps its defaults:
// INHERIT for a user, nothing for a group, and ulRow 0.
std::uint32_t LoadPermission(CDICTIONARY &d, std::uint32_t ulGrantee, bool bUser, std::uint32_t ulObject, PERM &p)
{
    p = PERM{};
    p.ulGranted = bUser ? std::uint32_t(DD_RIGHT_INHERIT) : 0u;
    // Dictionaries not yet raised to the current format are read as they are.
    if (d.ulFormatVersion < 2) return LoadListedRights(d, ulGrantee, bUser, ulObject, p);
    std::uint32_t ulId = 0;
    if (!d.FindObject(ulGrantee, "Permission", PermissionName(ulObject).c_str(), &ulId)) return 0;
    if (!d.GotoObjectID(ulId)) return 0;
    p.ulRow = ulId;
    // Version 2 keeps the mask in Info2 and the column bytes in slot 1. It has no grant options,
    // so ulGrantOption stays 0.
    if (d.ulFormatVersion == 2) {
        p.ulGranted = std::uint32_t(d.CurrentInfo(2));
        return ReadColumns(d, 1, &p.bColumns, p.aucColumns);
    }
    if (std::uint32_t e = ReadMask(d, DD_PERM_GRANTED, DD_RIGHT_INHERIT, &p.ulGranted)) return e;
    // A row without this slot grants nothing onward. GrantCreatorRights leaves such rows, as it
    // writes the granted mask alone.
    if (std::uint32_t e = ReadMask(d, DD_PERM_GRANT_OPTION, 0, &p.ulGrantOption)) return e;
    if (std::uint32_t e = ReadColumns(d, DD_PERM_GRANTED_COLUMNS, &p.bColumns, p.aucColumns)) return e;
    return ReadColumns(d, DD_PERM_GRANT_COLUMNS, &p.bGrantColumns, p.aucGrantColumns);
}

// Leaves the grantee as the current row, since the kind is read from there.
std::uint32_t GranteeKind(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t *pusKind)
{
    *pusKind = 0;
    if (!d.GotoObjectID(ulId)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    return d.GetObjectKind(pusKind);
}

// The column form of a mask: a field's bits decide SELECT, UPDATE, INSERT.
std::uint32_t ColumnMask(std::uint32_t ulMask, bool bColumns, const std::vector<std::uint8_t> &cols, std::uint16_t usField)
{
    // DELETE and DROP act on whole rows or the whole table, so a column's answer does not include
    // them.
    ulMask &= ~(DD_RIGHT_DELETE | DD_RIGHT_DROP);
    if ((ulMask & kColumnRights) && bColumns) {
        // A field beyond the stored bytes holds none of the three rights: with three bytes stored,
        // field 4 reads as 0. So a field the list does not cover is closed until it is granted.
        const std::uint8_t b = usField >= 1 && usField <= cols.size() ? cols[usField - 1] : 0;
        if (!(b & DD_COLUMN_SELECT)) ulMask &= ~DD_RIGHT_SELECT;
        if (!(b & DD_COLUMN_UPDATE)) ulMask &= ~DD_RIGHT_UPDATE;
        if (!(b & DD_COLUMN_INSERT)) ulMask &= ~DD_RIGHT_INSERT;
    }
    return ulMask;
}

// One set of a row (a mask and its column bytes) after a grant or revoke;
// iField is the 0-based column of a column request, -1 for the table.
void ApplyToSet(std::uint32_t &ulMask, bool &bColumns, std::vector<std::uint8_t> &cols, std::uint16_t usFields,
                int iField, std::uint32_t ulRights, bool bGrant)
{
    // Kinds without columns, and tables without fields, change the mask alone.
    if (usFields == 0) {
        ulMask = bGrant ? ulMask | ulRights : ulMask & ~ulRights;
        return;
    }
    // Columns the row leaves implicit take the bits of the mask as it was.
    std::vector<std::uint8_t> c = bColumns ? cols : std::vector<std::uint8_t>(usFields, DdRightsToColumnBits(ulMask));
    // Stored bytes may be fewer than the fields the table has now; the added ones start at 0, as
    // ColumnMask reads them.
    c.resize(usFields, 0);
    const std::uint8_t b = DdRightsToColumnBits(ulRights);
    if (bGrant) {
        // A grant on one column sets the right in the mask too, because ColumnMask looks at the
        // bytes only for rights the mask has. With an empty mask and three columns, SELECT on the
        // second gives the mask SELECT and the bytes {0, SELECT, 0}.
        ulMask |= ulRights;
        if (iField < 0)
            for (std::uint8_t &x : c) x |= b;
        else
            c[std::size_t(iField)] |= b;
    } else if (iField < 0) {
        ulMask &= ~ulRights;
        for (std::uint8_t &x : c) x &= std::uint8_t(~b);
    } else {
        // Only this column loses the right at first. A table-wide SELECT on three columns, revoked
        // on the second, becomes {SELECT, 0, SELECT} with SELECT still in the mask; once the other
        // two are revoked as well, the loop below takes it out of the mask.
        c[std::size_t(iField)] &= std::uint8_t(~b);
        // A right no column keeps goes from the table too; INSERT stays
        // there, since a row can be added without giving the column a value.
        for (const auto &[ulRight, ucBit] : {std::pair<std::uint32_t, std::uint8_t>{DD_RIGHT_SELECT, DD_COLUMN_SELECT},
                                            {DD_RIGHT_UPDATE, DD_COLUMN_UPDATE}}) {
            bool bAny = false;
            for (std::uint8_t x : c) bAny |= (x & ucBit) != 0;
            if (!bAny) ulMask &= ~ulRight;
        }
    }
    // Brings the set to one normal form: no byte has a bit the mask lacks, and the bytes are kept
    // only when some column differs from the mask. ChangePermission compares sets to decide what
    // to write, so equal rights need equal forms.
    const std::uint8_t ucBits = DdRightsToColumnBits(ulMask);
    bool bAll = true;
    for (std::uint8_t &x : c) {
        x &= ucBits;
        bAll &= x == ucBits;
    }
    bColumns = !bAll;
    cols = bAll ? std::vector<std::uint8_t>() : c;
}

// Goes to the row itself before writing, so callers need not keep their position between writes. A
// row that is gone answers 5131.
std::uint32_t WriteMask(CDICTIONARY &d, std::uint32_t ulRow, std::uint16_t usSlot, std::uint32_t ulMask)
{
    std::uint8_t ac[4];
    plat::PutU32(ac, ulMask);
    if (!d.GotoObjectID(ulRow)) return JexSetInternalError(5131, __FILE__, __LINE__);
    return d.WriteProperty(ulRow, DdHighestSlot("Permission"), usSlot, ac, 4);
}

std::uint32_t WriteColumns(CDICTIONARY &d, std::uint32_t ulRow, std::uint16_t usSlot, bool bSet,
                           const std::vector<std::uint8_t> &v)
{
    if (!d.GotoObjectID(ulRow)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // A null pointer stands for no list at all. A list that is set but empty needs a pointer that
    // is not null, and data() of an empty vector may be null, so some valid address is passed with
    // length 0.
    const std::uint8_t *p = bSet ? (v.empty() ? reinterpret_cast<const std::uint8_t *>("") : v.data()) : nullptr;
    return d.WriteProperty(ulRow, DdHighestSlot("Permission"), usSlot, p, std::uint16_t(v.size()));
}

// Makes the grantee's row for an object. The name serves the lookup by grantee and object in
// LoadPermission; the object id in Info1 serves RemovePermissions, which looks for an object under
// every grantee. It does not look for an existing row, so the caller must know there is none.
std::uint32_t CreatePermissionRow(CDICTIONARY &d, std::uint32_t ulGrantee, std::uint32_t ulObject, std::uint32_t *pulRow)
{
    if (std::uint32_t e = d.CreateObject(ulGrantee, "Permission", PermissionName(ulObject).c_str(), nullptr, pulRow))
        return e;
    return d.SetObjectInfo(*pulRow, std::int32_t(ulObject), 0);
}

// The 18 create bytes of a grantee's row.
std::uint32_t ReadCreateBytes(CDICTIONARY &d, std::uint32_t ulGrantee, bool bUser, std::uint8_t *puc)
{
    // Without a stored property a user inherits the create right for every kind and a group has
    // none. The defaults are in place before anything can fail or be found absent.
    std::memset(puc, bUser ? DD_CREATE_INHERIT : 0, DD_CREATE_BYTES);
    if (!d.GotoObjectID(ulGrantee)) return JexSetLastError(5131, "The specified object is no longer in the data dictionary.");
    // Read into a buffer of its own, so that a short or failed read does not overwrite the
    // defaults.
    std::uint8_t ac[DD_CREATE_BYTES];
    std::uint16_t n = sizeof ac;
    const std::uint32_t e = d.ReadProperty(DD_GRANTEE_CREATE, ac, &n);
    if ((e & 0xFFFF) == 5138) {
        JexClearLastError();
        return 0;
    }
    if (e || n != DD_CREATE_BYTES) {
        if (e) JexClearLastError();
        return JexSetInternalError(5133, __FILE__, __LINE__);
    }
    std::memcpy(puc, ac, DD_CREATE_BYTES);
    return 0;
}

// A present object of a kind by name (the top level, or a field of a table).
std::uint32_t FindNamed(CDICTIONARY &d, std::uint16_t usKind, const char *pszName, const char *pszParent,
                        std::uint32_t *pulId)
{
    *pulId = 0;
    // The database is object 1 and can be left unnamed; another name or any parent is refused as
    // not found.
    if (usKind == DD_DATABASE) {
        if ((pszName && *pszName && VukStrCmpI(pszName, "Database") != 0) || (pszParent && *pszParent))
            return JexSetLastError(5132, "The specified object is not found in the data dictionary.");
        *pulId = 1;
        return 0;
    }
    // Object 1 is the parent of every top-level object; only a field is looked up under something
    // else, its table.
    std::uint32_t ulParent = 1;
    if (usKind == DD_FIELD) {
        if (!pszParent || !d.FindObject(1, "Table", pszParent, &ulParent))
            return JexSetLastError(5132, "There is no such named table in the data dictionary.");
        if (!pszName || !d.FindObject(ulParent, "Field", pszName, pulId))
            return JexSetLastError(5132, "The specified column is not found in the table. ");
        return 0;
    }
    const char *pszType = DdKindText(usKind);
    if (!pszType || !KindRights(usKind)) return JexSetInternalError(5136, __FILE__, __LINE__);
    if (!pszName || !*pszName) return JexSetLastError(5137, "The given object was not found.");
    if (d.FindObject(1, pszType, pszName, pulId)) return 0;
    // Nothing of the asked kind has this name. If an object of another kind has it, the answer is
    // 5136 with the kind's own text, so the user learns the name exists but is something else;
    // otherwise it is 5137.
    std::uint32_t ulOther = 0;
    if (d.FindTopLevelName(pszName, &ulOther)) return JexSetLastError(5136, KindRights(usKind)->pszNotKind);
    return JexSetLastError(5137, "The given object was not found.");
}

// Counts a table's fields, cut to what 16 bits hold. A listing that fails counts as 0, and
// ChangePermission then refuses a column request because the field's number exceeds the count.
std::uint16_t FieldCount(CDICTIONARY &d, std::uint32_t ulTable)
{
    std::vector<std::uint32_t> ids;
    if (d.ListChildren(ulTable, "Field", ids)) return 0;
    return std::uint16_t(ids.size() > 0xFFFF ? 0xFFFF : ids.size());
}

} // namespace

// Takes the type from the current row, so the caller must be on the object it is about to write.
// Grantees need this since they may be users or groups, while Permission rows pass their fixed
// type name instead.
std::uint16_t DdCurrentHighestSlot(CDICTIONARY &d)
{
    char ac[16] = {};
    std::uint16_t n = sizeof ac;
    d.GetObjectTypeText(ac, &n);
    return DdHighestSlot(ac);
}

// Translates the three column rights to the bits of a column byte; every other right is dropped,
// so a mask without them gives 0.
std::uint8_t DdRightsToColumnBits(std::uint32_t ul)
{
    return std::uint8_t(((ul & DD_RIGHT_SELECT) ? DD_COLUMN_SELECT : 0) | ((ul & DD_RIGHT_UPDATE) ? DD_COLUMN_UPDATE : 0) |
                        ((ul & DD_RIGHT_INSERT) ? DD_COLUMN_INSERT : 0));
}

// 0 means the kind cannot carry permissions, which ChangePermission tests before it looks for the
// object.
std::uint32_t DdValidRights(std::uint16_t usKind)
{
    const KIND_RIGHTS *k = KindRights(usKind);
    return k ? k->ulValid : 0;
}

const char *DdInvalidRightText(std::uint16_t usKind)
{
    const KIND_RIGHTS *k = KindRights(usKind);
    return k ? k->pszInvalid : nullptr;
}

// Tells whether every column has all column rights of the mask. It is also true when the mask has
// no column right or there are no columns. For SELECT and UPDATE over {both, SELECT} it is false
// because of the second byte.
bool DdColumnsAllGranted(std::uint32_t ulRights, const std::uint8_t *puc, std::uint16_t usCount)
{
    const std::uint8_t b = DdRightsToColumnBits(ulRights);
    for (std::uint16_t i = 0; i < usCount; ++i)
        if ((puc[i] & b) != b) return false;
    return true;
}

// ---- effective rights ---------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetEffectiveRights(std::uint32_t ulGrantee, std::uint32_t ulObject, bool bGroups,
                                              bool bGrantOption, std::uint32_t ulRequested, std::uint32_t *pulRights)
{
    return GetEffectiveRights(ulGrantee, ulObject, 0, 0, bGroups, bGrantOption, ulRequested, pulRights);
}

// usFields 0: the object form; otherwise the column form for usField.
std::uint32_t CDICTIONARY::GetEffectiveRights(std::uint32_t ulGrantee, std::uint32_t ulObject, std::uint16_t usField,
                                              std::uint16_t usFields, bool bGroups, bool bGrantOption,
                                              std::uint32_t ulRequested, std::uint32_t *pulRights)
{
    *pulRights = 0;
    // Grant options exist from version 3 on. In an older dictionary nobody holds one, which is an
    // answer and not an error.
    if (bGrantOption && ulFormatVersion < 3) return 0;
    std::uint16_t usKind = 0;
    // The kind decides what a missing row means in LoadPermission and whether groups count at all.
    if (std::uint32_t e = GranteeKind(*this, ulGrantee, &usKind)) return e;
    const bool bUser = usKind == DD_USER;
    // Cuts one row to what it gives for this request: the granted or the grant-option set,
    // narrowed to the one field in the column form. The same rule is applied to the user's row and
    // to each group's.
    auto own = [&](const PERM &p) {
        const std::uint32_t m = bGrantOption ? (p.ulRow ? p.ulGrantOption : 0) : p.ulGranted;
        if (!usFields) return m;
        return ColumnMask(m, bGrantOption ? p.bGrantColumns : p.bColumns,
                          bGrantOption ? p.aucGrantColumns : p.aucColumns, usField);
    };
    PERM p;
    if (std::uint32_t e = LoadPermission(*this, ulGrantee, bUser, ulObject, p)) return e;
    std::uint32_t ulHeld = ulRequested & own(p);
    // Must be worked out before the group loop, which loads the groups' rows into the same p.
    // INHERIT is read from the granted mask even when grant options are asked for.
    const bool bInherits = bUser && (!p.ulRow || (p.ulGranted & DD_RIGHT_INHERIT));
    // Groups are read only if something is still missing. They can add rights but not take any
    // away.
    if (bGroups && bInherits && ulHeld != ulRequested) {
        std::vector<std::uint32_t> aGroups;
        if (std::uint32_t e = GetUserGroups(ulGrantee, aGroups)) return e;
        for (std::uint32_t g : aGroups) {
            if (std::uint32_t e = LoadPermission(*this, g, false, ulObject, p)) return e;
            // For a request of SELECT and UPDATE, a user with SELECT and a group with UPDATE
            // together hold both, and the remaining groups are not read.
            ulHeld |= ulRequested & own(p);
            if (ulHeld == ulRequested) break;
        }
    }
    *pulRights = ulHeld;
    return 0;
}

// *pulRights goes in as the rights needed and comes back as those still missing, so 0 means all
// are held. Asked for SELECT and UPDATE with only SELECT held, it returns UPDATE.
std::uint32_t CDICTIONARY::CheckRights(std::uint32_t ulObject, std::uint32_t *pulRights)
{
    if (IsAdministrator()) {
        *pulRights = 0;
        return 0;
    }
    // Without a user nothing can be held, so the whole request stays missing.
    if (ulUserId == 0 || *pulRights == 0) return 0;
    std::uint32_t ulHeld = 0;
    if (std::uint32_t e = GetEffectiveRights(ulUserId, ulObject, true, false, *pulRights, &ulHeld)) return e;
    *pulRights &= ~ulHeld;
    return 0;
}

// ---- grant and revoke ---------------------------------------------------------------------

namespace {

// Changes the create right of one kind for a grantee: the kind's byte among the grantee's create
// bytes, with no Permission row involved. The caller has already raised the dictionary to version
// 3.
std::uint32_t ChangeCreatePermission(CDICTIONARY &d, std::uint16_t usKind, const char *pszGrantee,
                                     std::uint32_t ulRights, bool bGrant)
{
    const bool bGo = (ulRights & DD_RIGHT_GRANT_OPTION) != 0;
    const std::uint32_t r = ulRights & ~DD_RIGHT_GRANT_OPTION;
    if (r & ~(DD_RIGHT_CREATE | DD_RIGHT_INHERIT))
        return JexSetLastError(5158, "One of the specified permissions is not a valid create permission.");
    if (!CreateKind(usKind)) return JexSetLastError(5136, "Create permission is not supported on the specified object type.");
    // The caller comes here only with CREATE in the request. INHERIT beside it therefore selects
    // the inherit pair of bits, and the create pair is left as it is.
    const bool bInherit = (r & DD_RIGHT_INHERIT) != 0;
    const std::uint8_t ucPlain = bInherit ? DD_CREATE_INHERIT : DD_CREATE_RIGHT;
    const std::uint8_t ucGo = bInherit ? DD_CREATE_INHERIT_GO : DD_CREATE_RIGHT_GO;
    std::uint8_t ac[DD_CREATE_BYTES];
    // Anyone but an administrator needs the grant-option bit for this same kind and pair, in the
    // user's own byte or, while the user inherits, in a group's.
    if (!d.IsAdministrator()) {
        if (std::uint32_t e = ReadCreateBytes(d, d.ulUserId, true, ac)) return e;
        std::uint8_t ucHeld = ac[usKind];
        if (!(ucHeld & ucGo) && (ucHeld & DD_CREATE_INHERIT)) {
            std::vector<std::uint32_t> aGroups;
            if (std::uint32_t e = d.GetUserGroups(d.ulUserId, aGroups)) return e;
            for (std::uint32_t g : aGroups) {
                if (std::uint32_t e = ReadCreateBytes(d, g, false, ac)) return e;
                ucHeld |= ac[usKind];
            }
        }
        if (!(ucHeld & ucGo)) return JexSetLastError(5054, "One or more permission cannot be granted or revoked.");
    }
    std::uint16_t usGKind = 0;
    std::uint32_t ulGrantee = 0;
    if (d.FindGrantee(pszGrantee ? pszGrantee : "", &usGKind, &ulGrantee)) {
        JexClearLastError();
        return JexSetLastError(5132, "There is no such user or user group in the data dictionary.");
    }
    const bool bUser = usGKind == DD_USER;
    if (!bUser && bInherit) return JexSetLastError(5158, "Inherited permission is not valid for user group.");
    if (std::uint32_t e = ReadCreateBytes(d, ulGrantee, bUser, ac)) return e;
    // A reference into the buffer: one byte changes and the whole property is written back, which
    // keeps the create rights of the other kinds.
    std::uint8_t &b = ac[usKind];
    // Granting with grant option sets both bits, without it only the plain one. Revoking with
    // grant option clears just that option; a plain revoke clears both, so no option is left
    // without its right.
    if (bGrant) b |= std::uint8_t(ucPlain | (bGo ? ucGo : 0));
    else b &= std::uint8_t(~(bGo ? ucGo : (ucPlain | ucGo)));
    // Back to the grantee, because DdCurrentHighestSlot reads the type of the current row.
    if (!d.GotoObjectID(ulGrantee)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::uint32_t e = d.WriteProperty(ulGrantee, DdCurrentHighestSlot(d), DD_GRANTEE_CREATE, ac, DD_CREATE_BYTES);
    if (!e) JexClearLastError();
    return e;
}

} // namespace

// Grants (usGrant 1) or revokes rights on one object or column. The request is resolved to a mask
// and an object, cut to what the caller may pass on, applied to a copy of the grantee's row, and
// only the parts of the row that differ are written.
std::uint32_t CDICTIONARY::ChangePermission(std::uint16_t usKind, const char *pszObject, const char *pszParent,
                                            const char *pszGrantee, std::uint32_t ulRights, std::uint16_t usGrant)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (bHasUser && ulUserId == 0) return JexSetLastError(5054, "Anonymous user cannot grant permission.");
    // The grant-option slots and the create bytes need version 3, so an older dictionary is
    // converted before its permissions are changed.
    if (ulFormatVersion < 3)
        if (std::uint32_t e = UpgradeDictionaryVersion(3)) return e;
    const bool bGrant = usGrant == 1;
    // The two ALL values are compared as whole numbers and excluded from the tests of single bits
    // below, so that no bit in them is taken for a separate request.
    const bool bAll = ulRights == DD_RIGHTS_ALL || ulRights == DD_RIGHTS_ALL_GRANT;
    if ((ulRights & DD_RIGHT_CREATE) && !bAll) return ChangeCreatePermission(*this, usKind, pszGrantee, ulRights, bGrant);
    // Kind 0 leaves the kind open; it is looked up by the object's name at the top level, so a
    // column cannot be named this way.
    if (usKind == 0) {
        if (!pszObject || GetTopLevelKind(pszObject, &usKind) || usKind == 0)
            return JexSetLastError(5137, "The given object was not found.");
    }
    const bool bGo = ulRights == DD_RIGHTS_ALL_GRANT || (!bAll && (ulRights & DD_RIGHT_GRANT_OPTION));
    std::uint32_t r = bAll ? DD_RIGHTS_ALL : ulRights & ~DD_RIGHT_GRANT_OPTION;
    if (r == 0) return JexSetLastError(5158, "No permission is specified.");
    std::uint16_t usGKind = 0;
    std::uint32_t ulGrantee = 0;
    if (std::uint32_t e = FindGrantee(pszGrantee ? pszGrantee : "", &usGKind, &ulGrantee)) return e;
    const bool bUser = usGKind == DD_USER;
    if (!bAll && !bUser && (r & DD_RIGHT_INHERIT)) return JexSetLastError(5158, "Only user can inherit permissions.");
    const std::uint32_t ulValid = DdValidRights(usKind);
    if (!ulValid) return JexSetLastError(5136, nullptr);
    // ALL becomes every right valid for the kind, without INHERIT for a group. A right named
    // explicitly is refused when it does not fit, here or by the group test above, instead of
    // being dropped.
    if (bAll) r = ulValid & (bUser ? ~0u : ~std::uint32_t(DD_RIGHT_INHERIT));
    else if (r & ~ulValid) return JexSetLastError(5158, DdInvalidRightText(usKind));
    std::uint32_t ulObject = 0;
    if (std::uint32_t e = FindNamed(*this, usKind, pszObject, pszParent, &ulObject)) return e;
    if (ulObject == ulGrantee)
        return JexSetLastError(5158, "Users and user groups cannot be granted permissions to themselves.");
    // Columns have no Permission rows of their own. The row belongs to the table, and the column
    // is one byte in its list.
    std::uint32_t ulTarget = ulObject;   // the row's object: a column's table
    std::uint16_t usFields = 0;
    int iField = -1;
    if (usKind == DD_FIELD) {
        if (!GotoObjectID(ulObject)) return JexSetInternalError(5131, __FILE__, __LINE__);
        // Info1 of a field is its number from 1, and iField is the index from 0. The range test
        // keeps the index inside the column bytes that ApplyToSet sizes from usFields.
        const std::int32_t lNumber = CurrentInfo(1);
        ulTarget = CurrentParent();
        usFields = FieldCount(*this, ulTarget);
        if (lNumber < 1 || lNumber > usFields) return JexSetInternalError(5133, __FILE__, __LINE__);
        iField = lNumber - 1;
    } else if (usKind == DD_TABLE) {
        usFields = FieldCount(*this, ulObject);
    }
    if (!IsAdministrator()) {
        std::uint32_t ulMay = 0;
        // For a single column, the caller's grant options are asked for that column alone.
        if (iField >= 0) {
            if (std::uint32_t e = GetEffectiveRights(ulUserId, ulTarget, std::uint16_t(iField + 1), usFields, true, true, r, &ulMay))
                return e;
        } else {
            // The object form reads the mask, which still has SELECT when only some columns do.
            // The loop below therefore asks each column as well.
            if (std::uint32_t e = GetEffectiveRights(ulUserId, ulTarget, true, true, r, &ulMay)) return e;
            // On a table a column right is grantable only where every column holds it.
            for (std::uint16_t f = 1; f <= usFields && (ulMay & kColumnRights); ++f) {
                std::uint32_t ulColumn = 0;
                if (std::uint32_t e = GetEffectiveRights(ulUserId, ulTarget, f, usFields, true, true, r & kColumnRights, &ulColumn))
                    return e;
                // Leaves the other rights alone and keeps a column right only if this column has
                // it too. With SELECT and UPDATE left and a column that has only SELECT, UPDATE
                // goes; the loop ends once no column right remains.
                ulMay &= ~kColumnRights | ulColumn;
            }
        }
        // An explicit request is refused as a whole if one right in it may not be passed on. ALL
        // is cut to what the caller may pass on, further down.
        if (!bAll && (r & ~ulMay)) {
            char ac[512];
            std::string strTable;
            if (iField >= 0 || usKind == DD_TABLE) {
                char acName[256] = {};
                std::uint16_t n = sizeof acName;
                GetNameOfObjectID(ulTarget, acName, &n);
                strTable = acName;
            }
            if (iField >= 0)
                std::snprintf(ac, sizeof ac, "Permission to grant or revoke one or more permissions on the column [%s.%s] is not granted.",
                              strTable.c_str(), pszObject);
            else if (usKind == DD_TABLE)
                std::snprintf(ac, sizeof ac, "Permission to grant or revoke one or more permissions on the table [%s] is not granted.",
                              strTable.c_str());
            else
                std::snprintf(ac, sizeof ac, "Permission to grant or revoke one or more permissions on the [%s] is not granted.",
                              pszObject ? pszObject : "");
            return JexSetLastError(5054, ac);
        }
        r &= ulMay;
    }
    // ALL with nothing the caller may pass on ends as a success without a change.
    if (r == 0) {
        JexClearLastError();
        return 0;
    }
    PERM p;
    if (std::uint32_t e = LoadPermission(*this, ulGrantee, bUser, ulTarget, p)) return e;
    // A grantee without a row gets one only when the request says more than the missing row
    // already does.
    if (!p.ulRow) {
        // The missing row already means INHERIT for a user.
        if (bGrant && !bGo && bUser && r == DD_RIGHT_INHERIT) return 0;
        // The new row starts from what the missing row meant. If INHERIT were left out, a user's
        // first grant on an object would cut the user off from its groups' rights on it.
        p.ulGranted = p.ulGrantOption = bUser ? std::uint32_t(DD_RIGHT_INHERIT) : 0u;
    }
    PERM q = p;
    // A plain grant changes the granted set only, and a grant with option both sets. A plain
    // revoke changes both sets, and a revoke with option takes only the option and leaves the
    // right.
    const bool bChangeGranted = bGrant || !bGo;
    const bool bChangeGrant = bGo || !bGrant;
    const std::uint16_t usColumns = (usKind == DD_TABLE || usKind == DD_FIELD) ? usFields : 0;
    if (bChangeGranted) ApplyToSet(q.ulGranted, q.bColumns, q.aucColumns, usColumns, iField, r, bGrant);
    if (bChangeGrant) ApplyToSet(q.ulGrantOption, q.bGrantColumns, q.aucGrantColumns, usColumns, iField, r, bGrant);
    std::uint32_t e = 0;
    const bool bNew = !p.ulRow;
    // A new row has neither mask stored, so both are written below even if they equal the
    // defaults; for an existing row only what changed is. The first failure skips the writes after
    // it.
    if (bNew) e = CreatePermissionRow(*this, ulGrantee, ulTarget, &q.ulRow);
    if (!e && (bNew || q.ulGranted != p.ulGranted)) e = WriteMask(*this, q.ulRow, DD_PERM_GRANTED, q.ulGranted);
    if (!e && (bNew || q.ulGrantOption != p.ulGrantOption)) e = WriteMask(*this, q.ulRow, DD_PERM_GRANT_OPTION, q.ulGrantOption);
    if (!e && (q.bColumns != p.bColumns || q.aucColumns != p.aucColumns))
        e = WriteColumns(*this, q.ulRow, DD_PERM_GRANTED_COLUMNS, q.bColumns, q.aucColumns);
    if (!e && (q.bGrantColumns != p.bGrantColumns || q.aucGrantColumns != p.aucGrantColumns))
        e = WriteColumns(*this, q.ulRow, DD_PERM_GRANT_COLUMNS, q.bGrantColumns, q.aucGrantColumns);
    // A lookup on the way may have left an error behind although the change succeeded.
    if (!e) JexClearLastError();
    return e;
}

// Gives the user who created an object every right valid for its kind, but no grant option.
// Administrators need no row, and without a user there is nobody to give one to.
std::uint32_t CDICTIONARY::GrantCreatorRights(std::uint32_t ulObject, std::uint16_t usKind)
{
    if (!CreateKind(usKind)) return JexSetInternalError(5136, __FILE__, __LINE__);
    if (IsAdministrator() || ulUserId == 0) return 0;
    std::uint32_t ulRow = 0;
    if (std::uint32_t e = CreatePermissionRow(*this, ulUserId, ulObject, &ulRow)) return e;
    return WriteMask(*this, ulRow, DD_PERM_GRANTED, DdValidRights(usKind));
}

// Works on version-1 rights lists: in every user's and group's list the pairs of ulOld are moved
// to ulNew, or removed when ulNew is 0.
std::uint32_t CDICTIONARY::ReplaceRightsObject(std::uint32_t ulOld, std::uint32_t ulNew)
{
    for (const char *pszType : {"User", "Group"}) {
        std::vector<std::uint32_t> aIds;
        if (std::uint32_t e = ListOfKind(pszType, aIds)) return e;
        const bool bUser = *pszType == 'U';
        for (std::uint32_t g : aIds) {
            std::vector<std::uint8_t> v;
            if (std::uint32_t e = ReadRightsList(*this, g, bUser, v)) return e;
            if (v.empty()) continue;
            // Both values are taken now, while ReadRightsList has left the grantee as the current
            // row.
            const std::uint32_t ulInfo1 = std::uint32_t(CurrentInfo(1));
            const std::int32_t lInfo2 = CurrentInfo(2);
            std::vector<std::uint8_t> w;
            for (std::size_t i = 0; i < v.size(); i += 8) {
                const std::uint32_t ulObject = plat::GetU32(v.data() + i);
                if (ulObject == ulOld && ulNew == 0) continue;
                w.insert(w.end(), v.begin() + std::ptrdiff_t(i), v.begin() + std::ptrdiff_t(i + 8));
                // Replaces the id in the pair just copied, the first four of its eight bytes; the
                // rights after it stay. With pairs for 7 and 9, old 9 and new 12, the list becomes
                // 7 and 12.
                if (ulObject == ulOld) plat::PutU32(w.data() + w.size() - 8, ulNew);
            }
            // Grantees whose list does not mention the object are not written.
            if (w == v) continue;
            if (!GotoObjectID(g)) return JexSetInternalError(5131, __FILE__, __LINE__);
            const std::uint16_t usHighest = DdCurrentHighestSlot(*this);
            if (std::uint32_t e = WriteSealedProperty(g, usHighest, bUser ? 3 : 1, w.empty() ? nullptr : w.data(),
                                                      std::uint16_t(w.size())))
                return e;
            // The count must follow the list, or ReadRightsList reports 5133. Removing one of two
            // pairs turns Info1 0x00020005 into 0x00010005; the lower half is kept.
            if (std::uint32_t e = SetObjectInfo(g, std::int32_t(((w.size() / 8) << 16) | (ulInfo1 & 0xFFFF)), lInfo2))
                return e;
        }
    }
    return 0;
}

// Removes what every grantee was given on the object. The rows the object holds itself as a
// grantee are not touched here.
std::uint32_t CDICTIONARY::RemovePermissions(std::uint32_t ulObject)
{
    if (ulFormatVersion < 2) return ReplaceRightsObject(ulObject, 0);
    std::vector<std::uint32_t> aIds;
    if (std::uint32_t e = ListOfKind("Permission", aIds)) return e;
    // The ids were collected beforehand, so deleting rows does not disturb the walk. A row that is
    // gone by now is skipped.
    for (std::uint32_t p : aIds)
        if (GotoObjectID(p) && std::uint32_t(CurrentInfo(1)) == ulObject)
            if (std::uint32_t e = DeleteObject(p)) return e;
    return 0;
}

// ---- older formats ------------------------------------------------------------------------

namespace {

// A version-1 rights list: {u32 object, u32 rights} pairs, sealed, the
// count in the upper half of Info1. UPDATE there stood for every change.
std::uint32_t ConvertRightsList(CDICTIONARY &d, std::uint32_t ulGrantee, bool bUser)
{
    std::vector<std::uint8_t> v;
    if (std::uint32_t e = ReadRightsList(d, ulGrantee, bUser, v)) return e;
    if (v.empty()) return 0;
    const std::uint32_t ulInfo1 = std::uint32_t(d.CurrentInfo(1));
    const std::int32_t lInfo2 = d.CurrentInfo(2);
    const std::uint16_t usSlot = bUser ? 3 : 1;
    for (std::size_t i = 0; i < v.size() / 8; ++i) {
        const std::uint32_t ulObject = plat::GetU32(v.data() + 8 * i);
        std::uint32_t ulRights = plat::GetU32(v.data() + 8 * i + 4);
        if (ulRights & DD_RIGHT_UPDATE) ulRights |= DD_RIGHT_INSERT | DD_RIGHT_DELETE;
        std::uint32_t ulRow = 0;
        if (std::uint32_t e = CreatePermissionRow(d, ulGrantee, ulObject, &ulRow)) return e;
        if (std::uint32_t e = WriteMask(d, ulRow, DD_PERM_GRANTED, ulRights)) return e;
        // Version 1 had no separate grant options; the conversion gives each grantee the option
        // for every right it held.
        if (std::uint32_t e = WriteMask(d, ulRow, DD_PERM_GRANT_OPTION, ulRights)) return e;
    }
    // The list is cleared only after all its pairs have become rows, and the writes above were
    // made on those rows, so the grantee has to be found again.
    if (!d.GotoObjectID(ulGrantee)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (std::uint32_t e = d.WriteProperty(ulGrantee, DdCurrentHighestSlot(d), usSlot, nullptr, 0)) return e;
    // Clears the pair count, so the grantee reads as having no list, and keeps the lower half of
    // Info1.
    return d.SetObjectInfo(ulGrantee, std::int32_t(ulInfo1 & 0xFFFF), lInfo2);
}

// A version-2 Permission row: the mask from Info2 to slot 2, the column bytes from slot 1 to slot 3.
std::uint32_t ConvertPermissionRow(CDICTIONARY &d, std::uint32_t ulRow)
{
    if (!d.GotoObjectID(ulRow)) return 0;
    // Info1 and the mask are read before the writes, because SetObjectInfo at the end sets Info2
    // to 0 and needs Info1, the object's id, to put back.
    const std::int32_t lInfo1 = d.CurrentInfo(1);
    const std::uint32_t ulMask = std::uint32_t(d.CurrentInfo(2));
    bool bColumns = false;
    std::vector<std::uint8_t> cols;
    if (std::uint32_t e = ReadColumns(d, 1, &bColumns, cols)) return e;
    if (std::uint32_t e = WriteMask(d, ulRow, DD_PERM_GRANTED, ulMask)) return e;
    if (bColumns) {
        // The bytes are stored in their new slot before the old one is emptied. No grant option is
        // written, so the row reads as having none.
        if (std::uint32_t e = WriteColumns(d, ulRow, DD_PERM_GRANTED_COLUMNS, true, cols)) return e;
        if (std::uint32_t e = WriteColumns(d, ulRow, 1, false, cols)) return e;
    }
    return d.SetObjectInfo(ulRow, lInfo1, 0);
}

} // namespace

// Converts the dictionary to version 3, the only target accepted: rights lists when it is version
// 1, Permission rows otherwise. Each step runs only if those before it succeeded.
std::uint32_t CDICTIONARY::UpgradeDictionaryVersion(std::uint32_t ulVersion)
{
    if (ulFormatVersion == ulVersion) return 0;
    if (ulFormatVersion > ulVersion || ulVersion != 3) return JexSetLastError(5170, "Cannot update database version.");
    std::uint32_t e = 0;
    std::vector<std::uint32_t> aIds;
    if (ulFormatVersion == 1) {
        for (const char *pszType : {"User", "Group"}) {
            if (!e) e = ListOfKind(pszType, aIds);
            for (std::size_t i = 0; !e && i < aIds.size(); ++i) e = ConvertRightsList(*this, aIds[i], *pszType == 'U');
        }
    } else {
        e = ListOfKind("Permission", aIds);
        for (std::size_t i = 0; !e && i < aIds.size(); ++i) e = ConvertPermissionRow(*this, aIds[i]);
    }
    std::uint8_t ac[4];
    plat::PutU32(ac, ulVersion);
    const std::uint16_t usHighest = DdHighestSlot("Database");
    // The version is written after all rows are converted, so a failed conversion does not leave
    // the new number on old data.
    if (!e) e = GotoObjectID(1) ? WriteProperty(1, usHighest, 12, ac, 4) : JexSetInternalError(5131, __FILE__, __LINE__);
    if (!e) e = GotoObjectID(1) ? WriteProperty(1, usHighest, 18, reinterpret_cast<const std::uint8_t *>("7.1"), 4) : 5131;
    // Info1 of the database object holds the version as well; Info2 is kept.
    if (!e && GotoObjectID(1)) e = SetObjectInfo(1, std::int32_t(ulVersion), CurrentInfo(2));
    if (e) return JexSetLastError(e, "Cannot update database version.");
    // Set last, since LoadPermission chooses how to read a row by this member.
    ulFormatVersion = ulVersion;
    return 0;
}

// ---- reporting ----------------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetPermissions(std::uint16_t usKind, const char *pszObject, const char *pszParent,
                                          const char *pszGrantee, bool bInherited, std::uint32_t *pulRights)
{
    // *pulRights is the question on entry and the answer on return; certain values ask for create
    // rights or for grant options instead of the granted rights.
    const std::uint32_t ulAsk = *pulRights;
    *pulRights = 0;
    // This name stands for the administrator. It is not looked up and is answered from the kind
    // alone.
    const bool bAdminGrantee = pszGrantee && VukStrCmpI(pszGrantee, "JEXSYS") == 0;
    std::uint16_t usGKind = DD_USER;
    std::uint32_t ulGrantee = 1;
    if (!bAdminGrantee)
        if (std::uint32_t e = FindGrantee(pszGrantee ? pszGrantee : "", &usGKind, &ulGrantee)) return e;
    const bool bUser = usGKind == DD_USER;
    // Both values ask for the create right of a kind; the second asks for it with grant option. No
    // object is looked up for them.
    if (ulAsk == 0xFFFF0080 || ulAsk == 0x8FFFFF8F) {
        if (!CreateKind(usKind)) return JexSetLastError(5136, "Create permission is not supported on the specified object type.");
        if (bAdminGrantee) {
            *pulRights = DD_RIGHT_CREATE;
            return 0;
        }
        const bool bGo = ulAsk == 0x8FFFFF8F;
        auto bits = [&](std::uint8_t b) {
            return ((b & (bGo ? DD_CREATE_RIGHT_GO : DD_CREATE_RIGHT)) ? DD_RIGHT_CREATE : 0u) |
                   ((b & (bGo ? DD_CREATE_INHERIT_GO : DD_CREATE_INHERIT)) ? DD_RIGHT_INHERIT : 0u);
        };
        std::uint8_t ac[DD_CREATE_BYTES];
        if (std::uint32_t e = ReadCreateBytes(*this, ulGrantee, bUser, ac)) return e;
        std::uint32_t ulAnswer = bits(ac[usKind]);
        // Taken from the user's own byte before the loop below reads the groups' bytes into the
        // same buffer.
        const bool bInherits = bUser && (ac[usKind] & DD_CREATE_INHERIT);
        constexpr std::uint32_t kBoth = DD_RIGHT_CREATE | DD_RIGHT_INHERIT;
        if (bInherits && ulAnswer != kBoth) {
            if (!bGo) ulAnswer |= DD_RIGHT_INHERIT;
            if (bInherited) {
                std::vector<std::uint32_t> aGroups;
                if (std::uint32_t e = GetUserGroups(ulGrantee, aGroups)) return e;
                for (std::uint32_t g : aGroups) {
                    if (ulAnswer == kBoth) break;
                    if (std::uint32_t e = ReadCreateBytes(*this, g, false, ac)) return e;
                    ulAnswer |= bits(ac[usKind]);
                }
            }
        }
        *pulRights = ulAnswer;
        return 0;
    }
    const bool bGo = ulAsk == 0x8000FFFF;
    const KIND_RIGHTS *k = KindRights(usKind);
    if (!k) return JexSetLastError(5136, nullptr);
    std::uint32_t ulObject = 0;
    if (std::uint32_t e = FindNamed(*this, usKind, pszObject, pszParent, &ulObject)) return e;
    std::uint32_t ulSet = k->ulReported;
    if (bAdminGrantee) {
        *pulRights = ulSet & ~std::uint32_t(DD_RIGHT_INHERIT);
        return 0;
    }
    std::uint32_t ulTarget = ulObject;
    std::uint16_t usField = 0, usFields = 0;
    // A column's rights are in its table's row, so the question is put to the table with the
    // field's number.
    if (usKind == DD_FIELD) {
        if (!GotoObjectID(ulObject)) return JexSetInternalError(5131, __FILE__, __LINE__);
        usField = std::uint16_t(CurrentInfo(1));
        ulTarget = CurrentParent();
        usFields = FieldCount(*this, ulTarget);
    }
    // Others' rights are shown only to who may manage the grantee, or cut to
    // what the asker holds itself.
    if (!IsAdministrator() && ulUserId != ulGrantee) {
        bool bMember = false;
        // The asker is made the current row before IsGroupMember is called. A member of a group
        // sees the group's rights uncut.
        if (!bUser && ulUserId && GotoObjectID(ulUserId))
            if (std::uint32_t e = IsGroupMember(ulGrantee, &bMember)) return e;
        std::uint32_t ulManage = DD_RIGHT_ALTER | DD_RIGHT_DROP;
        if (!bMember && ulUserId)
            if (std::uint32_t e = CheckRights(ulGrantee, &ulManage)) return e;
        // CheckRights left in ulManage what the asker lacks, so both bits still there means
        // neither ALTER nor DROP is held on the grantee. Either one is enough to see everything.
        if (!bMember && (ulUserId == 0 || ulManage == (DD_RIGHT_ALTER | DD_RIGHT_DROP))) {
            std::uint32_t ulOwn = 0;
            if (ulUserId)
                if (std::uint32_t e = GetEffectiveRights(ulUserId, ulTarget, usField, usFields, true, false, ulSet, &ulOwn))
                    return e;
            // The answer can then show only rights the asker holds on the same object or column;
            // without a user that is none.
            ulSet &= ulOwn;
            if (!ulSet) return 0;
        }
    }
    std::uint32_t ulHeld = 0;
    // Groups count only for a user and only when inherited rights are wanted; otherwise the
    // grantee's own row decides.
    if (std::uint32_t e = GetEffectiveRights(ulGrantee, ulTarget, usField, usFields, bUser && bInherited, bGo, ulSet, &ulHeld))
        return e;
    *pulRights = ulHeld & ulSet;
    return 0;
}

// ---- access checks ------------------------------------------------------------------------

// Suspended by this dictionary, by the one that opened it through a link,
// or by the flags byte of the connection's own dictionary (bit 0).
bool CDICTIONARY::ChecksSuspended() const
{
    for (const CDICTIONARY *p = this; p; p = p->pLinkOwner)
        if (p->bChecksSuspended) return true;
    const auto *pOwn = pConnection ? static_cast<const CDICTIONARY *>(pConnection->pvDictionary) : nullptr;
    return pOwn && (pOwn->ucCheckFlags & 0x01) != 0;
}

// Turns the rights of an access check into the mask to look for. 0 on return means nothing has to
// be checked.
std::uint32_t CDICTIONARY::MapAccessRights(bool bStrict, std::uint32_t *pulRights)
{
    if (IsAdministrator()) {
        *pulRights = 0;
        return 0;
    }
    if (std::uint32_t e = RefreshVersion()) return e;
    std::uint32_t m = *pulRights | (bStrict ? DD_RIGHT_ALTER | DD_RIGHT_DROP : 0x377u);
    // With verification off, a mask that has any bit of 0x77 is dropped entirely. 0x377 includes
    // those bits, so a check that is not strict then asks for nothing.
    if (!bVerifyRights && (m & 0x77)) m = 0;
    *pulRights = m;
    if (m && ulUserId == 0) return JexSetLastError(5054, nullptr);
    // CheckColumnAccess passes on any one right of the mask, so adding these two lets a holder of
    // ALTER or DROP on the object through.
    if (m) *pulRights |= DD_RIGHT_ALTER | DD_RIGHT_DROP;
    return 0;
}

std::uint32_t CDICTIONARY::CheckObjectAccess(std::uint32_t ulObject, bool bStrict, std::uint32_t ulExtra, bool *pbGranted)
{
    return CheckColumnAccess(ulObject, 0, 0, bStrict, ulExtra, pbGranted);
}

// usFields 0: the object itself; otherwise a column of the table.
std::uint32_t CDICTIONARY::CheckColumnAccess(std::uint32_t ulTable, std::uint16_t usFields, std::uint16_t usField,
                                             bool bStrict, std::uint32_t ulExtra, bool *pbGranted)
{
    // A refusal is the only thing that sets this to false. On an error it stays true, so the
    // return value has to be looked at first.
    if (pbGranted) *pbGranted = true;
    if (ChecksSuspended()) return 0;
    // The rights lookup moves the current record, so it is remembered here and restored below,
    // before any result is returned.
    const std::uint32_t ulRow = bRecordValid ? ulRecord : 0;
    std::uint32_t m = ulExtra;
    std::uint32_t e = MapAccessRights(bStrict, &m);
    std::uint32_t ulHeld = 1;   // nothing asked: passed
    // One held right out of the mask is enough here, whereas RequireRights needs all of them.
    if (!e && m) e = GetEffectiveRights(ulUserId, ulTable, usField, usFields, true, false, m, &ulHeld);
    if (ulRow) GotoRecord(ulRow);
    if (e) return e;
    if (ulHeld == 0) {
        // With pbGranted a refusal is an answer and the call succeeds; without it the refusal
        // becomes error 5054.
        if (pbGranted) *pbGranted = false;
        else return JexSetLastError(5054, nullptr);
    }
    return 0;
}

// Needs every right in ulRights. CheckRights turns the local copy into what is missing, and
// anything left refuses with the caller's text.
std::uint32_t CDICTIONARY::RequireRights(std::uint32_t ulObject, std::uint32_t ulRights, const char *pszText)
{
    if (IsAdministrator() || ChecksSuspended()) return 0;
    if (ulUserId == 0) return JexSetLastError(5054, pszText);
    if (std::uint32_t e = CheckRights(ulObject, &ulRights)) return e;
    return ulRights ? JexSetLastError(5054, pszText) : 0;
}

// As RequireRights, but the object is the current row on success. The check moves the position, so
// the row is found again afterwards, and unlocked when the rights were refused.
std::uint32_t CDICTIONARY::RequireRightsKeepRow(std::uint32_t ulObject, std::uint32_t ulRights)
{
    const std::uint32_t e = RequireRights(ulObject, ulRights, nullptr);
    const bool bRow = GotoObjectID(ulObject) != 0;
    if (e) {
        if (bRow) UnlockRecord(ulRecord, false);
        return e;
    }
    return bRow ? 0 : JexSetInternalError(5131, __FILE__, __LINE__);
}

// Tells whether the user may create an object of a kind. Kinds without a text below cannot be
// asked for, which also guards the index into the create bytes.
std::uint32_t CDICTIONARY::CheckCreatePermission(std::uint16_t usKind)
{
    static const struct {
        std::uint16_t usKind;
        const char *pszText;
    } kTexts[] = {
        {DD_TABLE, "Cannot create table object in the data dictionary."},
        {DD_VIEW, "Cannot create view object in the data dictionary."},
        {DD_USER, "Cannot create user object in the data dictionary."},
        {DD_GROUP, "Cannot create user group object in the data dictionary."},
        {DD_PROC, "Cannot create stored procedure object in the data dictionary."},
        {DD_LINK, "Cannot create link object in the data dictionary."},
    };
    const char *pszText = nullptr;
    for (const auto &t : kTexts)
        if (t.usKind == usKind) pszText = t.pszText;
    if (!pszText) return JexSetInternalError(5136, __FILE__, __LINE__);
    if (IsAdministrator() || ChecksSuspended()) return 0;
    if (std::uint32_t e = RefreshVersion()) return e;
    // Create rights exist from version 3 on. In an older dictionary, or without a user, the check
    // ends in the refusal below.
    if (ulFormatVersion >= 3 && ulUserId != 0) {
        std::uint8_t ac[DD_CREATE_BYTES];
        if (std::uint32_t e = ReadCreateBytes(*this, ulUserId, true, ac)) return e;
        std::uint8_t ucHeld = ac[usKind];
        // Groups are asked only when the user's own byte lacks the right but inherits; one group
        // with the right is enough.
        if (!(ucHeld & DD_CREATE_RIGHT) && (ucHeld & DD_CREATE_INHERIT)) {
            std::vector<std::uint32_t> aGroups;
            if (std::uint32_t e = GetUserGroups(ulUserId, aGroups)) return e;
            for (std::uint32_t g : aGroups) {
                if (std::uint32_t e = ReadCreateBytes(*this, g, false, ac)) return e;
                ucHeld |= ac[usKind];
            }
        }
        if (ucHeld & DD_CREATE_RIGHT) return 0;
    }
    return JexSetLastError(5054, pszText);
}

std::uint32_t CDICTIONARY::GetViewRights(std::uint32_t ulView, std::uint32_t *pulRights)
{
    return CheckRights(ulView, pulRights);
}

// *pulRights goes in as the rights asked and comes back as the missing ones. With pucColumns,
// *pusColumns goes in as the room and comes back as the bytes written; 0 means that none were
// needed.
std::uint32_t CDICTIONARY::GetTableRights(std::uint32_t ulTable, std::uint32_t *pulRights, std::uint8_t *pucColumns,
                                          std::uint16_t *pusColumns)
{
    const std::uint16_t usRoom = pusColumns ? *pusColumns : 0;
    if (pusColumns) *pusColumns = 0;
    const std::uint32_t ulAsked = *pulRights;
    if (ulAsked == 0) return 0;
    // A dictionary reached through a link follows its own Verify_Access_Rights.
    if (bLinkTarget) {
        if (!GotoObjectID(1)) return JexSetInternalError(5131, __FILE__, __LINE__);
        if (std::uint32_t e = ReadVerifyFlag()) return e;
        if (!bVerifyRights) {
            *pulRights = 0;
            return 0;
        }
    }
    // The whole request stays in *pulRights as missing, with no error.
    if (ulUserId == 0 && bHasUser) return 0;
    if (IsAdministrator()) {
        *pulRights = 0;
        return 0;
    }
    if (std::uint32_t e = RefreshVersion()) return e;
    const std::uint16_t usFields = FieldCount(*this, ulTable);
    PERM p;
    if (std::uint32_t e = LoadPermission(*this, ulUserId, true, ulTable, p)) return e;
    std::uint32_t ulMissing = ulAsked & ~p.ulGranted;
    // Columns are gathered in explicit form, even when the row has none stored, so that the
    // groups' bytes can be added one by one.
    std::vector<std::uint8_t> cols = p.bColumns ? p.aucColumns : std::vector<std::uint8_t>(usFields, DdRightsToColumnBits(p.ulGranted));
    cols.resize(usFields, 0);
    // The mask alone does not settle it: it may have SELECT while some columns lack it.
    const auto done = [&] { return ulMissing == 0 && DdColumnsAllGranted(ulAsked, cols.data(), usFields); };
    if (!done() && (!p.ulRow || (p.ulGranted & DD_RIGHT_INHERIT))) {
        std::vector<std::uint32_t> aGroups;
        if (std::uint32_t e = GetUserGroups(ulUserId, aGroups)) return e;
        for (std::size_t i = 0; i < aGroups.size() && !done(); ++i) {
            PERM g;
            if (std::uint32_t e = LoadPermission(*this, aGroups[i], false, ulTable, g)) return e;
            // Table and columns are joined separately. If the user has SELECT on the first of two
            // columns and a group has it on the second, the two together cover the table.
            ulMissing &= ~g.ulGranted;
            for (std::uint16_t f = 0; f < usFields; ++f)
                cols[f] |= g.bColumns ? (f < g.aucColumns.size() ? g.aucColumns[f] : 0) : DdRightsToColumnBits(g.ulGranted);
        }
    }
    if (std::uint32_t e = DdFinishTableRights(&ulMissing, ulAsked, cols.data(), usFields, pucColumns, usRoom, pusColumns))
        return JexSetLastError(e, nullptr);
    *pulRights = ulMissing;
    return 0;
}

// Adds a right to the missing ones as soon as one column lacks it, for the rights named in ucBits.
// With ucBits SELECT and the columns {SELECT, 0}, SELECT becomes missing.
void DdAddMissingColumnRights(std::uint32_t *pulMissing, const std::uint8_t *pucColumns, std::uint16_t usCount,
                              std::uint8_t ucBits)
{
    for (const auto &[ulRight, ucBit] : {std::pair<std::uint32_t, std::uint8_t>{DD_RIGHT_SELECT, DD_COLUMN_SELECT},
                                         {DD_RIGHT_UPDATE, DD_COLUMN_UPDATE},
                                         {DD_RIGHT_INSERT, DD_COLUMN_INSERT}})
        for (std::uint16_t f = 0; f < usCount && (ucBits & ucBit); ++f)
            if (!(pucColumns[f] & ucBit)) *pulMissing |= ulRight;
}

// Settles rights that are held on some columns only. A caller without room for column bytes gets
// such a right as missing; one with pucColumns keeps it as held and gets a byte for each column.
std::uint32_t DdFinishTableRights(std::uint32_t *pulMissing, std::uint32_t ulAsked, const std::uint8_t *pucCollected,
                                  std::uint16_t usFields, std::uint8_t *pucColumns, std::uint16_t usRoom,
                                  std::uint16_t *pusColumns)
{
    // The column rights both asked for and held at table level. Asked for SELECT and UPDATE with
    // UPDATE missing, this is SELECT alone, and the columns matter only for that.
    const std::uint8_t ucHeld = std::uint8_t(DdRightsToColumnBits(ulAsked) & DdRightsToColumnBits(~*pulMissing));
    if (!pucColumns) {
        DdAddMissingColumnRights(pulMissing, pucCollected, usFields, ucHeld);
    } else if (!DdColumnsAllGranted(ucHeld == 0 ? 0 : ~*pulMissing & ulAsked, pucCollected, usFields)) {
        // Checked before anything is written, so a caller with too little room gets 5005 and no
        // partial list.
        if (usRoom < usFields) return 5005;
        // Cut to the rights asked and held, so that a byte does not show a right the caller did
        // not ask about.
        for (std::uint16_t f = 0; f < usFields; ++f) pucColumns[f] = std::uint8_t(pucCollected[f] & ucHeld);
        *pusColumns = usFields;
    }
    return 0;
}

// Answers which of the asked rights the user lacks on a table or view found by name. It is open to
// administrators and to connections in mode 2; other kinds are refused.
std::uint32_t CDICTIONARY::VerifyUserRights(const char *pszName, std::uint32_t *pulRights)
{
    if (!IsAdministrator() && !(pConnection && pConnection->ucMode == 2)) return JexSetLastError(5024, nullptr);
    std::uint32_t ulId = 0;
    if (!pszName || !FindTopLevelName(pszName, &ulId)) return JexSetLastError(5132, nullptr);
    std::uint16_t usKind = 0;
    if (std::uint32_t e = GetObjectKind(&usKind)) return e;
    if (usKind == DD_VIEW) return GetViewRights(ulId, pulRights);
    // No column bytes are requested, so a right that even one column lacks comes back as missing.
    if (usKind == DD_TABLE) return GetTableRights(ulId, pulRights, nullptr, nullptr);
    return JexSetLastError(5136, nullptr);
}
