// Dictionary upkeep for restructured and created tables (dd_upkeep.h).
#include "dictionary/dd_upkeep.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_field_text.h"
#include "client/vuk_restructure.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "dictionary/dd_triggers.h"
#include "platform/byteorder.h"

namespace {

CDICTIONARY *DictionaryOf(const CTABLE &t) { return DdDictionaryOfTable(t); }

std::string NameOfPath(const std::string &s)
{
    // Both separators count, whatever the platform: "data\orders.tab" gives "orders.tab". A path
    // ending in a separator gives an empty name.
    const std::size_t at = s.find_last_of("/\\");
    return at == std::string::npos ? s : s.substr(at + 1);
}

std::string FolderOf(const std::string &s)
{
    // The separator stays on the folder, so FolderOf(s) + NameOfPath(s) is s again. The rename
    // functions rely on this when they put a new file name behind a stored folder.
    const std::size_t at = s.find_last_of("/\\");
    return at == std::string::npos ? std::string() : s.substr(0, at + 1);
}

std::string BaseOf(const std::string &s)
{
    // The folder is removed first, so a dot in it does not count: "v1.2/orders" gives "orders".
    // Only the last extension goes, and "a.b.c" gives "a.b".
    const std::string n = NameOfPath(s);
    const std::size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

// A text slot of the current row; false when it is unset.
bool ReadText(CDICTIONARY &d, std::uint16_t usSlot, std::string &s)
{
    // The size is the largest a 16-bit count can state, so one read is enough.
    std::vector<std::uint8_t> v(0xFFFF);
    std::uint16_t n = std::uint16_t(v.size());
    // Any read error counts as unset, and s then keeps what it held before; callers that reuse a
    // string must test the result.
    if (d.ReadProperty(usSlot, v.data(), &n)) {
        JexClearLastError();
        return false;
    }
    s.assign(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
    return true;
}

std::uint32_t WriteText(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot, const std::string &s, const char *pszKind)
{
    if (!d.GotoObjectID(ulId)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The terminator is stored too, so "abc" takes 4 bytes. The text may have at most 65534 bytes;
    // a longer one would overflow the 16-bit length.
    return d.WriteProperty(ulId, DdHighestSlot(pszKind), usSlot, reinterpret_cast<const std::uint8_t *>(s.c_str()),
                           std::uint16_t(s.size() + 1));
}

} // namespace

bool DdCompareBaseNames(const char *pszA, const char *pszB)
{
    // Folder and last extension are ignored but case counts: "a/orders.x" equals "b/orders.y",
    // while "Orders" and "orders" differ. Neither pointer may be null.
    const std::string a = BaseOf(pszA), b = BaseOf(pszB);
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

void DdNoteColumns(const CTABLE &t, DD_RESTRUCTURE_NOTE *pNote)
{
    // Filled in the table's column order, so entry i describes column number i + 1;
    // RestoreFieldProperties indexes it that way when it writes the descriptors.
    pNote->columns.clear();
    for (const CCOLUMN *c : t.columns) pNote->columns.push_back({c->GetName(), c->usFieldType, c->usLength, c->usDecimals});
}

std::uint32_t DdRestructureBind(CTABLE &old, CTABLE &fresh, const VUK_RESTRUCTURE_PLAN &plan,
                                DD_RESTRUCTURE_NOTE *pNote)
{
    // Noted before the dictionary is looked for, so the caller gets the columns even for a table
    // that has none.
    DdNoteColumns(fresh, pNote);
    CDICTIONARY *d = DictionaryOf(old);
    if (!d) return 0;
    fresh.ulDictionaryId = old.ulDictionaryId;
    // The texts are translated here, while the old and the new table are both at hand: the short
    // forms depend on each table's own columns. The other table types are handled later, straight
    // from the stored texts.
    if (old.usTableType == VUK_TABLE_JXB) {
        // By names through the old columns, renamed, then by the new numbers.
        std::vector<std::uint32_t> aKeys;
        if (std::uint32_t e = d->ListChildren(old.ulDictionaryId, "Key", aKeys)) return e;
        for (std::uint32_t k : aKeys) {
            DD_RESTRUCTURE_NOTE::KEY key;
            key.ulKey = k;
            std::string *texts[] = {&key.strExpression, &key.strCondition};
            const std::uint16_t slots[] = {DD_KEY_EXPRESSION, DD_KEY_CONDITION};
            for (int i = 0; i < 2; ++i) {
                std::string s;
                // An unset or empty text leaves its member empty, and RestoreFieldProperties
                // passes over empty ones.
                if (!d->GotoObjectID(k) || !ReadText(*d, slots[i], s) || s.empty()) continue;
                std::string strLong = old.ExpressionShortToLong(s.c_str());
                if (std::uint32_t e = VukApplyRenames(plan, &strLong, 0xFFFE)) return e;
                *texts[i] = fresh.ExpressionLongToShort(strLong.c_str());
            }
            pNote->keys.push_back(key);
        }
        // Set even when the table has no keys. It tells RestoreFieldProperties to write the noted
        // texts and not to apply the renames to the stored ones.
        pNote->bKeysNoted = true;
    }
    return d->SetTableRelativePath(&fresh);
}

std::uint32_t DdRestructureDone(CTABLE &t, const VUK_RESTRUCTURE_PLAN &plan, const DD_RESTRUCTURE_NOTE &note)
{
    CDICTIONARY *d = DictionaryOf(t);
    if (!d) return 0;
    // The table keeps its dictionary id, so old and new are the same: permission rows keep their
    // name and owner, and only their column bytes are rearranged.
    if (std::uint32_t e = d->CopyPermissions(t.ulDictionaryId, t.ulDictionaryId, plan)) return e;
    // The triggers' old and new record tables take the new fields.
    DdInvalidateTriggerTable(d, t.ulDictionaryId, t.ulDictionaryId);
    return d->RestoreFieldProperties(t.ulDictionaryId, plan, note);
}

// ---- permissions --------------------------------------------------------------------------

std::uint32_t CDICTIONARY::CopyPermissions(std::uint32_t ulOld, std::uint32_t ulNew, const VUK_RESTRUCTURE_PLAN &plan)
{
    if (ulFormatVersion < 2) return ReplaceRightsObject(ulOld, ulNew);
    std::vector<std::uint32_t> aRows;
    if (std::uint32_t e = ListOfKind("Permission", aRows)) return e;
    // Before format 3 the column bytes lie in slot 1 and the granted mask in Info2; from format 3
    // on both have slots of their own.
    const std::uint16_t usColumnsSlot = ulFormatVersion >= 3 ? DD_PERM_GRANTED_COLUMNS : 1;
    for (std::uint32_t ulRow : aRows) {
        if (!GotoObjectID(ulRow) || std::uint32_t(CurrentInfo(1)) != ulOld) continue;
        DD_ROW_LOCK stLock{*this};
        if (std::uint32_t e = LockObject(ulRow, &stLock.ulRecord)) return e;
        std::uint32_t ulGranted = 0;
        if (ulFormatVersion >= 3) {
            std::uint8_t auc[4] = {};
            std::uint16_t n = sizeof auc;
            const std::uint32_t e = ReadProperty(DD_PERM_GRANTED, auc, &n);
            // A mask that is there but not four bytes long is an error, while one that can't be
            // read counts as no rights.
            if (e == 0 && n != 4) return JexSetInternalError(5133, __FILE__, __LINE__);
            if (e) JexClearLastError();
            ulGranted = e ? 0 : plat::GetU32(auc);
        } else {
            ulGranted = std::uint32_t(CurrentInfo(2));
        }
        const std::uint8_t ucGranted = DdRightsToColumnBits(ulGranted);
        if (ulNew != ulOld) {
            char ac[16];
            // A permission row is named after its table's id in eight hexadecimal digits: id 26
            // becomes "0000001A".
            std::snprintf(ac, sizeof ac, "%08X", unsigned(ulNew));
            if (std::uint32_t e = SetObjectName(ulRow, ac)) return e;
            // The row is made current again so that CurrentInfo(2) below is this row's value,
            // which is written back unchanged beside the new table id.
            if (!GotoObjectID(ulRow)) return JexSetInternalError(5131, __FILE__, __LINE__);
            if (std::uint32_t e = SetObjectInfo(ulRow, std::int32_t(ulNew), CurrentInfo(2))) return e;
        }
        // The granted column bytes, and in the current format those of the
        // grant option too, follow their columns; a row without column bytes
        // holds its mask for every column alike and stays as it is.
        std::vector<std::uint16_t> aSlots{usColumnsSlot};
        if (ulFormatVersion >= 3) aSlots.push_back(DD_PERM_GRANT_COLUMNS);
        for (std::uint16_t usSlot : aSlots) {
            // ReadProperty works on the current row, and the write for the slot before may have
            // moved the position.
            if (!GotoObjectID(ulRow)) return JexSetInternalError(5131, __FILE__, __LINE__);
            std::vector<std::uint8_t> old(0xFFFF);
            std::uint16_t n = std::uint16_t(old.size());
            if (ReadProperty(usSlot, old.data(), &n)) {
                JexClearLastError();
                continue;
            }
            old.resize(n);
            // An added column gets only the bits that the granted mask and every old column have
            // in common. With mask 07 and old bytes 01, 03, 07 that is 01, so a new column gives
            // nobody more than they held on each of the others.
            std::uint8_t ucBits = ucGranted;
            for (std::uint8_t b : old) ucBits &= b;
            std::vector<std::uint8_t> fresh;
            for (const VUK_COLUMN_CHANGE &c : plan.changes) {
                if (c.cMarker == 'D') continue;
                if (c.cMarker == 'A') {
                    fresh.push_back(ucBits);
                } else if (c.cMarker == ' ' || c.cMarker == 'C') {
                    // usOldField counts from 1. With old bytes 01, 03, 07 and mask 07, dropping
                    // the second column and adding one at the end gives 01, 07, 01. A column
                    // beyond the stored bytes gets the common bits.
                    const std::size_t at = c.usOldField ? c.usOldField - 1u : 0;
                    fresh.push_back(at < old.size() ? old[at] : ucBits);
                } else {
                    return JexSetInternalError(5152, __FILE__, __LINE__);
                }
            }
            // Checked before the write, so a plan whose changes do not add up to its column count
            // does not reach the row.
            if (fresh.size() != plan.usNewFields) return JexSetInternalError(5030, __FILE__, __LINE__);
            if (!GotoObjectID(ulRow)) return JexSetInternalError(5131, __FILE__, __LINE__);
            // The data pointer of an empty vector may be null, so an empty string stands in for it
            // with length 0.
            if (std::uint32_t e = WriteProperty(ulRow, DdHighestSlot("Permission"), usSlot,
                                                fresh.empty() ? reinterpret_cast<const std::uint8_t *>("") : fresh.data(),
                                                std::uint16_t(fresh.size())))
                return e;
        }
    }
    return 0;
}

// ---- names --------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::RenameTableObject(const char *pszNewPath, const char *pszOldName, const char *pszNewName)
{
    std::uint32_t ulTable = 0;
    if (!pszOldName || !FindObject(1, "Table", pszOldName, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    if (std::uint32_t e = SetObjectName(ulTable, pszNewName)) return e;
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    std::string strStored;
    // The result isn't needed: with no stored path strStored stays empty and the file name alone
    // is written.
    ReadText(*this, DD_TABLE_PATH, strStored);
    // Only the file name changes and the stored folder stays: "sub/orders.tab" with the new path
    // "/tmp/x/sales.tab" becomes "sub/sales.tab".
    return WriteText(*this, ulTable, DD_TABLE_PATH, FolderOf(strStored) + NameOfPath(pszNewPath), "Table");
}

std::uint32_t CDICTIONARY::RenameIndexFileObject(const char *pszTable, const char *pszOldPath, const char *pszNewPath)
{
    std::uint32_t ulTable = 0, ulFile = 0;
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    // Index objects are found by file name with extension, keys further down by the base name.
    if (!FindObject(ulTable, "Index", NameOfPath(pszOldPath).c_str(), &ulFile))
        return JexSetLastError(5132, "Internal error in RestructureIndex.");
    if (std::uint32_t e = SetObjectName(ulFile, NameOfPath(pszNewPath).c_str())) return e;
    if (!GotoObjectID(ulFile)) return JexSetInternalError(5131, __FILE__, __LINE__);
    std::string strStored;
    ReadText(*this, DD_INDEX_PATH, strStored);
    if (std::uint32_t e = WriteText(*this, ulFile, DD_INDEX_PATH, FolderOf(strStored) + NameOfPath(pszNewPath), "Index"))
        return e;
    std::uint32_t ulKey = 0;
    // A key named after the index file follows it: renaming "city.idx" to "town.idx" turns key
    // "city" into "town". A table without such a key is no error, since the index may hold keys of
    // other names.
    if (FindObject(ulTable, "Key", BaseOf(pszOldPath).c_str(), &ulKey)) return SetObjectName(ulKey, BaseOf(pszNewPath).c_str());
    return 0;
}

std::uint32_t CDICTIONARY::MoveTriggers(std::uint32_t ulOld, std::uint32_t ulNew)
{
    std::vector<std::uint32_t> aRows;
    if (std::uint32_t e = ListOfKind("Trigger", aRows)) return e;
    // Info1 is the owning table's id, and Info2 is written back as it was. A row that can't be
    // changed is passed over with its error cleared. Only stored rows move here; the agent's
    // loaded lists follow through DdInvalidateTriggerTable.
    for (std::uint32_t r : aRows)
        if (GotoObjectID(r) && std::uint32_t(CurrentInfo(1)) == ulOld && SetObjectInfo(r, std::int32_t(ulNew), CurrentInfo(2)))
            JexClearLastError();
    return 0;
}

// ---- columns ------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::RestoreFieldProperties(std::uint32_t ulTable, const VUK_RESTRUCTURE_PLAN &plan,
                                                  const DD_RESTRUCTURE_NOTE &note)
{
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::uint16_t usHighest = DdHighestSlot("Field");
    // Deleted columns' rows go first, then the kept ones move to their new
    // numbers (renamed ones take their new names), then the added come.
    std::vector<std::uint32_t> aKept(plan.usNewFields, 0);
    // Deleting first frees the names, so that an added or renamed column can take the name of a
    // deleted one.
    for (const VUK_COLUMN_CHANGE &c : plan.changes) {
        if (c.cMarker != 'D') continue;
        std::uint32_t ulField = 0;
        if (FindObject(ulTable, "Field", c.strOld.c_str(), &ulField))
            if (std::uint32_t e = DeleteObject(ulField)) return e;
    }
    // The first usNewFields entries of the plan must be the new columns in their new order, with
    // deleted ones behind them, because i serves both as plan index and as column position.
    for (std::uint16_t i = 0; i < plan.usNewFields; ++i) {
        const VUK_COLUMN_CHANGE &c = plan.changes[i];
        if (c.cMarker == 'A') continue;
        // All rows are found by their old names before any is renamed. If A becomes B and B
        // becomes A, a lookup after the first rename could land on the wrong row.
        if (!FindObject(ulTable, "Field", c.strOld.c_str(), &aKept[i]))
            return JexSetInternalError(5131, __FILE__, __LINE__);
    }
    for (std::uint16_t i = 0; i < plan.usNewFields; ++i) {
        const VUK_COLUMN_CHANGE &c = plan.changes[i];
        std::uint32_t ulField = aKept[i];
        if (c.cMarker == 'A') {
            if (std::uint32_t e = CreateObject(ulTable, "Field", c.strNew.c_str(), nullptr, &ulField)) return e;
        } else if (c.cMarker == 'C' && strcasecmp(c.strOld.c_str(), c.strNew.c_str()) != 0) {
            // Reached only when the names differ by more than case; otherwise the stored name
            // stays as it is.
            if (std::uint32_t e = SetObjectName(ulField, c.strNew.c_str())) return e;
        }
        // Type, length and decimals take two bytes each, the layout that GetTableFieldDefinitions
        // reads back at offsets 0, 2 and 4.
        std::uint8_t auc[6] = {};
        if (i < note.columns.size())
            DdFieldDescriptor(note.columns[i].usType, note.columns[i].usLength, note.columns[i].usDecimals, auc);
        if (!GotoObjectID(ulField)) return JexSetInternalError(5131, __FILE__, __LINE__);
        if (std::uint32_t e = WriteProperty(ulField, usHighest, DD_FIELD_DESCRIPTOR, auc, sizeof auc)) return e;
        // Field numbers count from 1, so entry 0 of the plan becomes field 1. Info2 is kept.
        if (std::uint32_t e = SetObjectInfo(ulField, std::int32_t(i + 1), CurrentInfo(2))) return e;
    }
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    std::uint8_t aucCount[2];
    plat::PutU16(aucCount, plan.usNewFields);
    // GetTableFieldDefinitions looks for fields 1 up to this count, so it has to agree with the
    // numbers just given.
    if (std::uint32_t e = WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_FIELD_COUNT, aucCount, 2)) return e;
    // Renamed columns in the stored expressions.
    std::string s;
    if (GotoObjectID(ulTable) && ReadText(*this, DD_TABLE_VALIDATION, s) && !s.empty()) {
        if (std::uint32_t e = VukApplyRenames(plan, &s, 0xFFFE)) return e;
        if (std::uint32_t e = WriteText(*this, ulTable, DD_TABLE_VALIDATION, s, "Table")) return e;
    }
    if (note.bKeysNoted) {
        for (const DD_RESTRUCTURE_NOTE::KEY &k : note.keys) {
            const std::pair<std::uint16_t, const std::string *> texts[] = {{DD_KEY_EXPRESSION, &k.strExpression},
                                                                         {DD_KEY_CONDITION, &k.strCondition}};
            for (const auto &[usSlot, pText] : texts) {
                // Nothing is written for a text that is not stored or already equals the noted
                // one, so unchanged keys are left alone.
                if (pText->empty() || !GotoObjectID(k.ulKey) || !ReadText(*this, usSlot, s) || s == *pText) continue;
                if (std::uint32_t e = WriteText(*this, k.ulKey, usSlot, *pText, "Key")) return e;
            }
        }
        return 0;
    }
    // Reached when DdRestructureBind noted no keys: these stored texts take the renames directly
    // and are written only if that changed them.
    std::vector<std::uint32_t> aKeys;
    if (std::uint32_t e = ListChildren(ulTable, "Key", aKeys)) return e;
    for (std::uint32_t k : aKeys)
        for (std::uint16_t usSlot : {DD_KEY_EXPRESSION, DD_KEY_CONDITION}) {
            if (!GotoObjectID(k) || !ReadText(*this, usSlot, s)) continue;
            const std::string before = s;
            if (std::uint32_t e = VukApplyRenames(plan, &s, 0xFFFE)) return e;
            if (s != before)
                if (std::uint32_t e = WriteText(*this, k, usSlot, s, "Key")) return e;
        }
    return 0;
}

std::uint32_t CDICTIONARY::GetTableFieldDefinitions(const char *pszTable, std::string &strOut, bool bKeepTypes)
{
    strOut.clear();
    std::uint32_t ulTable = 0;
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    std::uint8_t aucCount[2] = {};
    std::uint16_t n = 2;
    // The count must be exactly two bytes; otherwise the number of fields is unknown and no list
    // can be made.
    if (!GotoObjectID(ulTable) || ReadProperty(DD_TABLE_FIELD_COUNT, aucCount, &n) || n != 2)
        return JexSetInternalError(5133, __FILE__, __LINE__);
    const std::uint16_t usFields = plat::GetU16(aucCount);
    strOut.reserve(150u * usFields);
    for (std::uint16_t i = 1; i <= usFields; ++i) {
        std::uint32_t ulField = 0;
        // Fields are fetched by number, so the text follows the column order rather than the order
        // of the rows. A gap in the numbering is an error.
        if (!FindFieldByNumber(ulTable, i, &ulField) || !GotoObjectID(ulField)) return JexSetInternalError(5131, __FILE__, __LINE__);
        char acName[DD_NAME_WIDTH + 1] = {};
        std::uint16_t nn = sizeof acName;
        if (std::uint32_t e = GetObjectName(acName, &nn)) return e;
        std::uint8_t auc[6] = {};
        std::uint16_t nd = sizeof auc;
        if (std::uint32_t e = ReadProperty(DD_FIELD_DESCRIPTOR, auc, &nd)) return e;
        std::uint16_t usType = plat::GetU16(auc);
        // Done before the length test below, so an autoincrement field given out as an integer
        // also gets its length, while a kept one is written as name and type alone.
        if (!bKeepTypes && usType == VUK_FT_AUTOINC) usType = VUK_FT_INTEGER;
        const char *pszType = VukGetFieldTypeName(usType);
        if (!pszType) {
            // Emptied so that the caller does not take the fields gathered so far for a whole
            // definition.
            strOut.clear();
            return JexSetLastError(5066, "Invalid field type.");
        }
        strOut += std::string(acName) + "," + pszType;
        if (usType != VUK_FT_AUTOINC) {
            // A field CITY of length 20 becomes its name, its type name and 20, separated by
            // commas and closed by a semicolon; the three types tested below add their decimals as
            // a fourth part.
            strOut += "," + std::to_string(plat::GetU16(auc + 2));
            if (usType == 2 || usType == 10 || usType == 17) strOut += "," + std::to_string(plat::GetU16(auc + 4));
        }
        strOut += ";";
    }
    return 0;
}
