// Exports that copy whole tables: into a new file of the same or another
// type, the structure alone, or the records into another open table; and
// the restructure of a table's fields.
//
// A copy between two shared tables of one server that the server can make
// itself goes to it in one request (set command 27); otherwise the records
// travel through the engine's record-by-record copy, and a note tells why.
#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_task.h"
#include "client/vuk_table.h"
#include "client/vuk_transaction.h"
#include "jex_export_impl.h"

namespace {

constexpr const char *kSourceKinds = "Must be a table, cursor, or index order handle.";

// Only 1, 2 and 3 are valid. The copying exports call this before any record moves, except
// JexCopyTableTop, which passes a fixed 2.
std::uint32_t FilterOption(std::uint16_t us) { return us >= 1 && us <= 3 ? 0 : JexSetLastError(VUK_E_OPTION, nullptr); }

// The copy's source: an order gives its table and itself, a cursor its
// current order, a table no order.
std::uint32_t Source(std::uint32_t h, const char *pszKinds, VUK_TARGET *pOut)
{
    if (std::uint32_t e = VukResolveTarget(h, pOut, pszKinds)) return e;
    // A cursor only knows its current order as a VUK_ORDER, while the copy needs the CINDEX_ORDER
    // object, so the list is searched for it. Index handle and tag must both match, since one
    // index can hold several tags. With no current order or no match, pOrder stays null and the
    // copy runs without an order.
    if (!pOut->pOrder && pOut->pTable->Letter() == VUK_LETTER_CURSOR) {
        const VUK_ORDER *c = pOut->pTable->pCurrentOrder;
        for (CINDEX_ORDER *o : pOut->pTable->indexOrders)
            if (c && o->stWire.usIndexHandle == c->usIndexHandle && o->stWire.usTag == c->usTag) pOut->pOrder = o;
    }
    return 0;
}

constexpr std::uint16_t kServerKindLocal = 1;

// Whether the server can copy the records in one request; when it cannot,
// the note that tells why (none for some cases) is recorded.
bool ServerCanCopy(const CTABLE *s, const CTABLE *d, const CINDEX_ORDER *o)
{
    // A note recorded by this function is not a failure. JexCopyTableContents only reads the false
    // result and goes on with the record-by-record copy.
    if (!s->pConnection->SameServerAs(*d->pConnection)) {
        JexSetLastError(5034, "The source and destination files are on different servers.");
        return false;
    }
    // A connection in a dictionary mode copies itself (the server's own
    // copies run on one).
    if (s->pConnection->ucMode != 0) return false;
    // The comma records the note first and then yields false as the function's result; the lines
    // below use the same form.
    if (!s->bShared) return JexSetLastError(5169, "The source table was opened exclusively."), false;
    if (!d->bShared) return JexSetLastError(5169, "The destination table was opened exclusively."), false;
    if (o && o->pFile && !o->pFile->bShared)
        return JexSetLastError(5169, "The index order used for copying was opened exclusively."), false;
    if (d->bTableLocked) return JexSetLastError(5169, "There was a file lock on the destination table."), false;
    // These cases fall back without a note: a destination on a connection of the local kind, a
    // cursor on either side, or tables of different types.
    if (d->pConnection->usServerKind == kServerKindLocal || s->Letter() == VUK_LETTER_CURSOR ||
        d->Letter() == VUK_LETTER_CURSOR || s->usTableType != d->usTableType)
        return false;
    // A table with dictionary id 0 is free. Only a copy between two free tables with an
    // unencrypted source reaches the true result; if either table belongs to a dictionary, the
    // records travel through the engine.
    const bool bSourceFree = s->ulDictionaryId == 0, bDestFree = d->ulDictionaryId == 0;
    if (bSourceFree && bDestFree) {
        if (s->ucEncryptionVersion || s->bEncrypted)
            return JexSetLastError(5169, "The source table is encrypted."), false;
        return true;
    }
    // Tables of a dictionary wait for the dictionary's table names.
    return false;
}

} // namespace

namespace jexapi {

std::uint32_t JexCopyTable(JEXHANDLE hObj, std::uint16_t usFilterOption, const char *pucFile)
{
    VUK_TARGET x;
    if (std::uint32_t e = Source(hObj, kSourceKinds, &x)) return e;
    if (std::uint32_t e = VukInString(pucFile, 3)) return e;
    if (std::uint32_t e = FilterOption(usFilterOption)) return e;
    // The new file gets the source's own table type; JexConvertTable differs in letting the caller
    // choose it.
    return x.pTable->CopyTable(usFilterOption, pucFile, x.pTable->usTableType, x.pOrder);
}

std::uint32_t JexConvertTable(JEXHANDLE hObj, std::uint16_t usFilterOption, const char *pucFile,
                              std::uint16_t usTableType)
{
    VUK_TARGET x;
    if (std::uint32_t e = Source(hObj, kSourceKinds, &x)) return e;
    if (std::uint32_t e = VukInString(pucFile, 3)) return e;
    if (std::uint32_t e = FilterOption(usFilterOption)) return e;
    if (usTableType < 1 || usTableType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 4);
    CTABLE *t = x.pTable;
    // On an ordinary connection CopyTable does the whole job, and the path is passed to it just as
    // the caller gave it.
    if (t->pConnection->ucMode == 0) return t->CopyTable(usFilterOption, pucFile, usTableType, x.pOrder);
    // A connection in a dictionary mode makes the new table itself and
    // copies into it; the copy's error wins over the close's.
    char acPath[VUK_DEFAULT_PATH_SIZE];
    // A name that fills the buffer is refused as well, because strcpy adds a terminator.
    // ResolveTablePath then rewrites acPath in place, so a writable copy is needed.
    if (std::strlen(pucFile) >= sizeof acPath) return JexSetLastError(VUK_E_NAME_TOO_LONG, nullptr);
    std::strcpy(acPath, pucFile);
    CTASK *task = VukTask();
    if (!task) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    if (std::uint32_t e = task->ResolveTablePath(true, t->ucRightsChecking, acPath, usTableType)) return e;
    CTABLE *pNew = nullptr;
    // On success this call hands over the new table in pNew, which belongs to this function from
    // then on: it must be closed and deleted on each path below.
    if (std::uint32_t e = t->GetFieldDefinitionText(acPath, usTableType, &pNew)) return e;
    // The last argument is the record limit. JexCopyTableTop passes a count there, while the
    // copies of a whole table pass -1.
    const std::uint32_t e = t->CopyRecords(usFilterOption, pNew, x.pOrder, true, -1);
    // The new table is closed even when the copy failed, and the close's result is taken before
    // the object is deleted.
    const std::uint32_t ec = pNew->CloseTable();
    VukDeleteObject(pNew);
    return e ? e : ec;
}

std::uint32_t JexCopyTableStructure(JEXHANDLE hTable, const char *pucFile)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucFile, 2)) return e;
    return t->CopyStructure(pucFile);
}

// Tries the server's own copy first and falls back to CopyRecords. The fallback is allowed only
// while the destination's record count shows that the server has appended nothing.
std::uint32_t JexCopyTableContents(JEXHANDLE hFrom, JEXHANDLE hTo, std::uint16_t usFilterOption)
{
    VUK_TARGET x;
    if (std::uint32_t e = Source(hFrom, kSourceKinds, &x)) return e;
    if (!VukValidateTableHandle(hTo)) return VUK_E_TABLE;
    CTABLE *d = VukTableOrCursorOf(hTo);
    if (d->Letter() == VUK_LETTER_CURSOR) {
        JexClearLastError();
        return JexSetLastError(5115, "Using a cursor handle as the destination table is not supported.");
    }
    JexClearLastError();
    if (std::uint32_t e = FilterOption(usFilterOption)) return e;
    // A transaction on either side refuses the copy, whichever of the two ways it would have
    // taken.
    if (x.pTable->InTransaction() || d->InTransaction()) return JexSetLastError(5063, "Cannot copy records.");
    if (ServerCanCopy(x.pTable, d, x.pOrder)) {
        // The server copies the records it has, so changes still held by either table object must
        // be written first or the copy would miss them.
        if (std::uint32_t e = x.pTable->WriteRecord()) return e;
        if (std::uint32_t e = d->WriteRecord()) return e;
        // Comparing paths is enough here, because ServerCanCopy has already made sure that both
        // tables are on the same server.
        if (x.pTable == d || std::strcmp(x.pTable->szPath, d->szPath) == 0)
            return JexSetLastError(5090, "Cannot copy to self.");
        // Records read ahead are dropped and the count is read afresh, so that ulBefore is the
        // true state before the copy. They are dropped again after it, since the server changes
        // the table without going through this object.
        d->DiscardReadAhead();
        if (std::uint32_t e = d->RefreshRecordCount()) return e;
        const std::uint32_t ulBefore = d->ulRecordCount;
        const std::uint32_t e = x.pTable->CopyOnServer(d->szPath, d->szAlias, usFilterOption, x.pOrder);
        d->DiscardReadAhead();
        if (e == 0) return d->RefreshRecordCount();
        if (e == 7090) return e;
        // Whatever kept the server from copying, the engine copies, unless
        // the server had appended records already (a second copy would
        // append them twice).
        const std::uint32_t ulValue = VukGetLastErrorValue();
        // The error's value and text are set aside because the count has to be refreshed next, and
        // that needs a clean error record. They are put back if the copy ends here.
        const std::string text = VukGetLastErrorText() ? VukGetLastErrorText() : "";
        JexClearLastError();
        // Example: the destination had 100 records and the server failed after appending 40. The
        // count is now 140, so the server's error is returned. Had it stayed at 100, the engine
        // would start the copy from the beginning.
        if (d->RefreshRecordCount() == 0 && d->ulRecordCount != ulBefore) {
            JexClearLastError();
            JexSetLastError(ulValue, text.empty() ? nullptr : text.c_str());
            return e;
        }
        JexClearLastError();
    }
    return x.pTable->CopyRecords(usFilterOption, d, x.pOrder, false, -1);
}

std::uint32_t JexCopyTableTop(JEXHANDLE hObj, JEXHANDLE hDestTbl, std::uint32_t ulNumRecs)
{
    if (!VukValidateTableHandle(hDestTbl)) return VUK_E_TABLE;
    VUK_TARGET x;
    if (std::uint32_t e = Source(hObj, "Must be a table or index order handle.", &x)) return e;
    // A cursor's own handle is refused, but the handle of an order on a cursor is accepted. Source
    // has already turned both into the same table pointer, so the original handle must be looked
    // at again.
    if (x.pTable->Letter() == VUK_LETTER_CURSOR && !VukOrderOf(hObj))
        return JexSetLastError(VUK_E_HANDLE, "Must be a table or index order handle.");
    // The limit is signed, so larger counts are cut to 0x7FFFFFFF. A plain cast would turn
    // 0xFFFFFFFF into -1, the value that the copies of a whole table pass.
    const std::int32_t lMax = ulNumRecs > 0x7FFFFFFFu ? 0x7FFFFFFF : std::int32_t(ulNumRecs);
    // This export leaves an error pending from before as it finds it; the
    // copy's own steps clear on their way.
    const std::uint32_t ulPending = VukGetLastErrorValue();
    const std::string strPending = VukGetLastErrorText() ? VukGetLastErrorText() : "";
    const std::uint32_t e = x.pTable->CopyRecords(2, VukTableOrCursorOf(hDestTbl), x.pOrder, false, lMax);
    // The earlier error is put back only when the copy succeeded and left no error of its own, so
    // a new error is not overwritten by an old one.
    if (!e && ulPending && !VukGetLastErrorValue()) JexSetLastError(ulPending, strPending.c_str());
    return e;
}

} // namespace jexapi

namespace jexapi {

std::uint32_t JexSetTableCharType(JEXHANDLE hTable, std::uint16_t usCharType)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (t->usTableType == VUK_TABLE_JXB) return JexSetLastError(VUK_E_TABLE_TYPE, "API not supported with JXB tables");
    if (usCharType != 1 && usCharType != 2) return VukParameterError(VUK_E_CHAR_TYPE, 2);
    return t->SetCharType(std::uint8_t(usCharType));
}

// ---- what the encryption state of a table handle is

std::uint32_t JexIsTableEncrypted(JEXHANDLE hTable, std::uint16_t *pbEncrypted)
{
    return VukPut(pbEncrypted, VukTableOrCursorOf(hTable)->bEncrypted ? 1 : 0, 2);
}

std::uint32_t JexIsRecordEncrypted(JEXHANDLE hTable, std::uint16_t *pbEncrypted)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    return VukPutFlag(pbEncrypted, 2, [&](bool *pb) { return t->IsRecordEncrypted(pb); });
}

std::uint32_t JexIsEncryptionEnabled(JEXHANDLE hTable, std::uint16_t *pbEnabled)
{
    const CTABLE *t = VukTableOrCursorOf(hTable);
    return VukPutFlag(pbEnabled, 2, [&](bool *pb) { return t->IsEncryptionEnabled(pb); });
}

// No password is taken: the answer is the one JexIsEncryptionEnabled gives for the table handle.
std::uint32_t JexVerifyPassword(JEXHANDLE hTable, std::uint16_t *pbEnabled)
{
    return JexIsEncryptionEnabled(hTable, pbEnabled);
}

} // namespace jexapi

namespace {

constexpr std::uint32_t kCursorHere = 5115;
constexpr std::uint32_t kShared = 5067;

bool IsCursor(const CTABLE *t) { return t->Letter() == VUK_LETTER_CURSOR; }
bool IsDictionaryTable(const CTABLE *t) { return t->ulDictionaryId != 0; }

// What pack, zap and reindex need: a table, not a cursor, opened exclusively.
std::uint32_t WholeTable(CTABLE *t, std::uint32_t ulPageSize, bool bPageSize)
{
    // The order of the tests decides which error is seen: a cursor is reported first, then a bad
    // page size, and last a table that is open shared.
    if (IsCursor(t)) return JexSetLastError(kCursorHere, "");
    JexClearLastError();
    // A page size of 0 passes as "none given", the value JexReindex sends. Otherwise 512 to 8192
    // are accepted, so 511 and 8193 fail. Callers without a page size pass bPageSize as false and
    // skip the test.
    if (bPageSize && ulPageSize != 0 && (ulPageSize < 512 || ulPageSize > 8192))
        return JexSetLastError(VUK_E_OPTION, "Parameter 2.  Page size is outside valid range.");
    if (t->bShared) return JexSetLastError(kShared, nullptr);
    return 0;
}

} // namespace

namespace jexapi {

// ---- pack, zap and reindex

std::uint32_t JexPackTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = WholeTable(t, 0, false)) return e;
    return t->Pack();
}

std::uint32_t JexZapTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = WholeTable(t, 0, false)) return e;
    return t->Zap();
}

std::uint32_t JexReindex(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = WholeTable(t, 0, false)) return e;
    return t->Reindex(0, nullptr);
}

std::uint32_t JexReindex61(JEXHANDLE hTable, std::uint16_t usPageSize)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = WholeTable(t, usPageSize, true)) return e;
    return t->Reindex(usPageSize, nullptr);
}

// ---- table and record encryption

std::uint32_t JexEnableEncryption(JEXHANDLE hTable, const char *pucPassword)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucPassword, 2)) return e;
    // A table that belongs to a dictionary has its encryption governed there, so the handle cannot
    // switch it on here or off in JexDisableEncryption.
    if (IsDictionaryTable(t))
        return JexSetLastError(VUK_E_OPTION,
                               "Table encryption is enabled through a dictionary property for database tables.");
    return t->EnableEncryption(pucPassword);
}

std::uint32_t JexDisableEncryption(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (IsDictionaryTable(t))
        return JexSetLastError(VUK_E_OPTION, "Table encryption cannot be disabled for a database table.");
    return t->DisableEncryption();
}

std::uint32_t JexEncryptTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (IsCursor(t)) {
        JexClearLastError();
        return JexSetLastError(kCursorHere, nullptr);
    }
    return t->EncryptTable();
}

std::uint32_t JexDecryptTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (IsCursor(t)) {
        JexClearLastError();
        return JexSetLastError(kCursorHere, nullptr);
    }
    if (IsDictionaryTable(t))
        return JexSetLastError(VUK_E_OPTION,
                               "Database table can only be decrypted by setting the table property in the dictionary.");
    return t->DecryptTable();
}

std::uint32_t JexEncryptRecord(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    // The result of the query is not looked at. The flag starts as false, so a query that sets
    // nothing leads to 5096, as if encryption were not enabled.
    bool bEnabled = false;
    t->IsEncryptionEnabled(&bEnabled);
    if (!bEnabled) return JexSetLastError(5096, nullptr);
    // When the whole table is encrypted, a single record is not encrypted separately.
    // JexDecryptRecord has no such test.
    if (t->bEncrypted) return JexSetLastError(5098, nullptr);
    return t->EncryptRecord(true);
}

std::uint32_t JexDecryptRecord(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    bool bEnabled = false;
    t->IsEncryptionEnabled(&bEnabled);
    if (!bEnabled) return JexSetLastError(5096, nullptr);
    return t->DecryptRecord(true);
}

} // namespace jexapi

namespace jexapi {

// ---- restructure

std::uint32_t JexRestructureTable(JEXHANDLE hConnect, const char *pucName, const char *pucPassword,
                                  std::uint16_t usTableType, std::uint16_t usCharType, std::uint16_t usLockType,
                                  std::uint16_t usCheckRights, const char *pucAddFields, const char *pucDeleteFields,
                                  const char *pucChangeFields)
{
    CCONNECTION *c = hConnect ? VukConnectionOf(hConnect) : nullptr;
    // Table type 0 leaves the type to the dictionary, so it needs a connection that has one.
    // Character type and rights checking are then not validated below, while the lock type is
    // checked in both cases.
    if (usTableType == 0 && !(c && c->HasDictionary()))
        return JexSetLastError(VUK_E_TABLE_TYPE,
                               "The default table type is not valid unless a data dictionary connection is used.");
    if (std::uint32_t e = VukInString(pucName, 2)) return e;
    if (std::uint32_t e = VukInStringOpt(pucPassword, 3)) return e;
    if (usTableType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 4);
    if (usTableType != 0) {
        if (usCharType != 1 && usCharType != 2) return VukParameterError(VUK_E_CHAR_TYPE, 5);
        if (usCheckRights != 1 && usCheckRights != 2) return VukParameterError(VUK_E_RIGHTS, 7);
    }
    if (usLockType > 1) return VukParameterError(VUK_E_LOCK_TYPE, 6);
    if (std::uint32_t e = VukInStringOpt(pucAddFields, 8)) return e;
    if (std::uint32_t e = VukInStringOpt(pucDeleteFields, 9)) return e;
    if (std::uint32_t e = VukInStringOpt(pucChangeFields, 10)) return e;

    char acPath[VUK_DEFAULT_PATH_SIZE];
    if (std::strlen(pucName) >= sizeof acPath) return JexSetLastError(VUK_E_PATH, nullptr);
    std::strcpy(acPath, pucName);
    CTASK *task = VukTask();
    if (!task) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    if (std::uint32_t e = task->ResolveTablePath(false, usCheckRights, acPath, usTableType)) return e;
    // A missing connection is reported only here, after the arguments and the path, so a bad
    // argument is the error seen first.
    if (!c) return VUK_INTERNAL_ERROR(VUK_E_NO_SERVER);
    // The sync must come before the test, as in JexBeginTransaction, so that the test sees the
    // connection's current state.
    VukSyncTransaction(c);
    if (VukConnectionInTransaction(c))
        return JexSetLastError(5063, "Cannot restructure a table from within a transaction.");

    // Connections in a dictionary mode, and local ones without a dictionary, do the work in this
    // process: the table is opened exclusively, restructured and closed again. The others send one
    // request to the server.
    if (c->ucMode != 0 || (c->usServerKind == kServerKindLocal && !c->HasDictionary())) {
        JEXHANDLE h = 0;
        if (std::uint32_t e = JexOpenTable(c->Handle(), acPath, nullptr, usTableType, usCharType, usLockType,
                                           usCheckRights, VUK_OPEN_EXCLUSIVE, &h))
            return e;
        CTABLE *t = VukTableOrCursorOf(h);
        std::uint32_t e = 0;
        // The password is applied only when one was given and the table is encrypted or carries an
        // encryption version; for other tables it is ignored.
        if (pucPassword && *pucPassword && (t->bEncrypted || t->ucEncryptionVersion))
            e = t->EnableEncryption(pucPassword);
        if (!e) e = t->Restructure(pucAddFields, pucDeleteFields, pucChangeFields);
        // The table is closed whatever happened; the restructure's error wins.
        const std::uint32_t ulKeep = VukGetLastErrorValue();
        const std::string keep = VukGetLastErrorText() ? VukGetLastErrorText() : "";
        const std::uint32_t ec = JexCloseTable(h);
        if (e) {
            JexClearLastError();
            JexSetLastError(ulKeep, keep.empty() ? nullptr : keep.c_str());
            return e;
        }
        return ec;
    }

    // The server restructures the table from one request.
    std::vector<std::uint8_t> block(8);
    // The request starts with four 16-bit values at offsets 0, 2, 4 and 6. Five strings follow
    // from offset 8, each ending in a zero byte: path, password, added, deleted and changed
    // fields. A missing string still takes its zero byte, so the order holds. A 3-character path
    // alone gives 8 + 4 + 4 = 16 bytes.
    plat::PutU16(block.data() + 0, usTableType);
    plat::PutU16(block.data() + 2, usCharType);
    plat::PutU16(block.data() + 4, usLockType);
    plat::PutU16(block.data() + 6, usCheckRights);
    for (const char *p : {static_cast<const char *>(acPath), pucPassword, pucAddFields, pucDeleteFields, pucChangeFields}) {
        const std::string s = p ? p : "";
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    // The length travels as 16 bits, so 65535 bytes is the most that fits. Without this test the
    // cast below would turn a block of 65536 bytes into a length of 0.
    if (block.size() > 0xFFFF) return JexSetLastError(VUK_E_DATA_TOO_LONG, nullptr);
    // The server takes the table exclusively: no cached open of this
    // connection may hold it.
    if (std::uint32_t e = c->FlushCache()) return e;
    return vqCallOBX(c, 1, std::uint16_t(block.size()), block.data());
}

} // namespace jexapi
