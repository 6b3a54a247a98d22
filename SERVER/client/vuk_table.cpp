// The table object: structure, open, close and the simple accessors.
#include "client/vuk_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_fields.h"
#include "client/vuk_string.h"
#include "client/vuk_task.h"
#include "client/vuk_utility.h"
#include "platform/byteorder.h"
#include "platform/path.h"
#include "runtime/alloc.h"
#include "runtime/util.h"

namespace {

// Holds a table's client-side state from construction through header parsing to close. The
// constructor records the open options, settles the alias and enters the object in its
// connection's list; OpenOnServer then chooses the request by table type. CheckHeader validates a
// header reply, tells the two file formats apart and passes the reply to one of two column
// builders, which both end in FinishColumns for the locks, the record buffer and the name index.
// CloseTable sends pending changes before it closes, and the destructor frees whatever exists,
// also for an object that was only partly set up.
constexpr std::uint32_t kDbfHeader = 32;
constexpr std::uint32_t kJxbHeader = 400;

} // namespace

// A failure is left in ulResult and ends the constructor early, so the caller has to look there
// before using the object. An object that failed is still destroyed in the normal way.
CTABLE::CTABLE(CCONNECTION *c, const char *pszPath, const char *pszAlias, std::uint16_t usType, std::uint8_t ucChar,
               std::uint8_t ucLock, std::uint8_t ucRightsCheck, std::uint32_t ulOpt)
    : pConnection(c), ulOptions(ulOpt)
{
    SetLetter(VUK_LETTER_TABLE);
    VukGetTaskObject();
    bNoTransactions = (ulOpt & VUK_OPEN_NO_TRANSACTIONS) != 0;
    bServerNamed = (ulOpt & VUK_OPEN_SERVER_NAMED) != 0;
    usTableType = usType;
    // This type has fixed character and lock types; the caller's values are ignored.
    if (usType == VUK_TABLE_JXB) {
        ucCharType = 1;
        ucLockType = 1;
    } else {
        ucCharType = ucChar ? ucChar : 1;
        ucLockType = ucLock;
    }
    ucRightsChecking = ucRightsCheck ? ucRightsCheck : 1;
    // Must come before the strcpy: the longest path let through has 259 characters.
    if (!pszPath || std::strlen(pszPath) >= 260) {
        ulResult = JexSetLastError(5050, nullptr);
        return;
    }
    std::strcpy(szPath, pszPath);
    if ((ulOpt & VUK_OPEN_IN_MEMORY) && (ulResult = MemEnterConnection(ulOpt)) != 0) return;
    bShared = (ulOpt & VUK_OPEN_EXCLUSIVE) == 0;
    // One bit per right: read 1, update 2, insert 4, delete 8. Read with insert gives 5.
    ucRights = std::uint8_t(((ulOpt & VUK_OPEN_RIGHT_READ) ? 1 : 0) | ((ulOpt & VUK_OPEN_RIGHT_UPDATE) ? 2 : 0) |
                            ((ulOpt & VUK_OPEN_RIGHT_INSERT) ? 4 : 0) | ((ulOpt & VUK_OPEN_RIGHT_DELETE) ? 8 : 0));
    // No single right was asked for: read-only then means 1, anything else all four rights, 15.
    if (ucRights == 0) ucRights = (ulOpt & VUK_OPEN_READ_ONLY) ? 1 : 15;
    bSoftReturns = (ulOpt & VUK_OPEN_SOFT_RETURNS) != 0;
    if (pszAlias && *pszAlias) {
        // An alias keeps 10 characters. strncpy adds no NUL to a longer one, so the byte behind
        // them in szAlias must already be zero.
        std::strncpy(szAlias, pszAlias, 10);
        VukStrUpr(szAlias);
    } else if (!bServerNamed) {
        char acBase[257] = {};
        // A base name has at most 256 characters, so it fits this buffer with its NUL.
        // "customerlist.dbf" ends up as the alias "CUSTOMERLI".
        if (std::uint32_t e = VukExtractPathPart(5, szPath, acBase, sizeof acBase)) {
            ulResult = e;
            return;
        }
        std::strncpy(szAlias, acBase, 10);
        VukStrUpr(szAlias);
    }
    // Kinds 1 and 6 and a connection named by a drive or "server:" form are
    // not checked; a dictionary table's name is no path.
    constexpr std::uint16_t kKindLocal = 1, kKindNoCheck = 6;
    // c is tested first because a null connection is turned away only further down, with its own
    // code.
    if (c && usType != 0 && !bInMemory && !bServerNamed && c->usServerKind != kKindLocal &&
        c->usServerKind != kKindNoCheck && !std::strchr(c->szServerName, ':') && VukPathOnOtherServer(szPath)) {
        ulResult = JexSetLastError(5024, "Connection not to same server.");
        return;
    }
    if (!c) {
        ulResult = JexSetLastError(5018, nullptr);
        return;
    }
    // Entered only after the checks above have passed, so an object they refuse never shows up in
    // the connection's list.
    if (std::uint32_t e = c->tables.Add(this)) {
        ulResult = e;
        return;
    }
    // Sorted by the same key that the destructor searches with.
    c->tables.Sort(VUK_KIND_SORT_KEY);
    ucExact = c->ucExact;
}

CTABLE::~CTABLE()
{
    if (bInMemory) MemLeaveConnection();
    // Out of the connection's list first: the unlocks below may find the
    // transaction ended, and the cache's closing of its tables then must not
    // find this one and destroy it a second time.
    if (pConnection) {
        CBASE_OBJECT *p = nullptr;
        // The compare with this matters for an object that was never entered: the search may then
        // find nothing or another table, which must stay in the list.
        if (pConnection->tables.Find(GetSortKey(), &p, VUK_KIND_SORT_KEY) && p == this)
            pConnection->tables.RemoveCurrent();
    }
    // Unlocking needs the table still open, so it comes before the close. After CloseTable the
    // state is 0 and neither is done again.
    if (pLocks && (pLocks->Count() || bTableLocked) && ucOpenState) UnlockAll();
    ClearRelations();
    if (pParent) {
        auto &r = pParent->relations;
        // The parent keeps plain pointers to its children; one left behind would dangle.
        r.erase(std::remove_if(r.begin(), r.end(), [this](const RELATION &x) { return x.pChild == this; }), r.end());
    }
    FreeIndexObjects();
    FreeFilterObjects();
    DropCipher();
    if (ucOpenState) vqCloseTable();
    ucOpenState = 0;
    // columns owns these objects. columnsByName holds the same pointers and must not be searched
    // after this.
    for (CCOLUMN *pc : columns) VukDeleteObject(pc);
    MemFree(pRecordConstraint);
    // Freed with std::free, while the constraint and the record go through MemFree; each must
    // match the way it was allocated.
    std::free(pszRecordConstraintMessage);
    delete pLocks;
    delete pRecordCache;
    MemFree(pucRecord);
}

std::uint32_t CTABLE::OpenOnServer()
{
    // A pending earlier error stays the last error: the first error wins.
    // Type 0 is a name its dictionary resolves.
    return usTableType == 0 ? vqOpenDatabaseTable() : vqOpenTable();
}

// Returns 0 or an error code. Fields may already be set when it fails, so a table that got an
// error here is not usable.
std::uint32_t CTABLE::CheckHeader(const std::uint8_t *h, std::uint32_t ulLength)
{
    // Enough for every fixed DBF offset read below; the highest is byte 28.
    if (ulLength < kDbfHeader) return JexSetInternalError(5081, __FILE__, __LINE__);
    const std::uint8_t b = h[0];
    // Kind 4 is accepted only for the type bytes 0x87 and 0xF7, not for 0x07.
    auto cryptKind = [&](bool bAllowFour) -> std::uint32_t {
        const std::uint8_t k = h[12];
        if (k == 0 || k == 2 || k == 3 || (bAllowFour && k == 4)) return 0;
        return JexSetLastError(5105, "A new version of the Kestralon Client Engine may be needed.");
    };
    bool bDbf = true;
    switch (b) {
    case 0x03: bHasMemo = false; break;
    case 0x07:
        bEncrypted = true;
        if (std::uint32_t e = cryptKind(false)) return e;
        break;
    case 0x30: bVfp = true; bHasMemo = (h[28] & 2) != 0; break;
    case 0x83:
    case 0x87:
        if (usTableType != VUK_TABLE_NTX) return JexSetLastError(5025, "Should have been JEX_NTX.");
        if (b == 0x87) {
            bEncrypted = true;
            if (std::uint32_t e = cryptKind(true)) return e;
        }
        bHasMemo = true;
        break;
    case 0xF5:
    case 0xF7:
        if (usTableType != VUK_TABLE_CDX) return JexSetLastError(5025, "Should have been JEX_CDX.");
        if (b == 0xF7) {
            bEncrypted = true;
            if (std::uint32_t e = cryptKind(true)) return e;
        }
        bHasMemo = true;
        break;
    // Not an error yet: the first byte of either signature text, "J" or "K", lands here and is
    // checked further down.
    default: bDbf = false; break;
    }
    if (bDbf) {
        if (usTableType == VUK_TABLE_JXB) return JexSetInternalError(5081, __FILE__, __LINE__);
        if (!bVfp) ucEncryptionVersion = bEncrypted ? h[12] : 0;
        // The reply holds a 32-byte header and one 32-byte descriptor per
        // field, the form the table engine sends whatever the file's own
        // header length (a terminator or the FoxPro tail are not sent).
        usFieldCount = std::uint16_t((ulLength - kDbfHeader) / 32);
        ulRecordCount = plat::GetU32(h + 4);
        ulRecordLength = plat::GetU16(h + 10);
        // For the DBF forms only kind 4 covers the memos; the JXB branch below ties them to the
        // encryption flag alone.
        bMemosEnciphered = bEncrypted && ucEncryptionVersion == 4;
        return BuildColumnsFromDbfHeader(h, ulLength);
    }
    // Covers the fixed offsets below, up to the two-byte field count at 358.
    if (ulLength < kJxbHeader) return JexSetInternalError(5081, __FILE__, __LINE__);
    const char *pszSignature = bDictionaryFile ? "JEX Data Dictionary" : "Kestralon Table";
    // The NUL is compared too, so a longer text that merely starts the same is refused. The
    // dictionary signature with its NUL fills exactly the 20 bytes before the version.
    if (std::memcmp(h, pszSignature, std::strlen(pszSignature) + 1) != 0) return JexSetLastError(5081, nullptr);
    const std::uint32_t ulVersion = plat::GetU32(h + 20);
    const std::uint32_t ulId = plat::GetU32(h + 352);
    // Version 1 must carry no dictionary id and version 2 must carry one. Other versions pass here
    // and get their own code next.
    if (ulVersion == 1 ? ulId != 0 : ulVersion == 2 ? ulId == 0 : false)
        return JexSetInternalError(5081, __FILE__, __LINE__);
    if (ulVersion != 1 && ulVersion != 2)
        return JexSetLastError(5103, "A new version of the Kestralon Client Engine may be needed.");
    const std::uint8_t k = h[76];
    if (k != 0 && k != 2 && k != 3)
        return JexSetLastError(5105, "A new version of the Kestralon Client Engine may be needed.");
    const std::uint8_t f = h[88];
    bEncrypted = (f & 4) != 0;
    // The kind is checked above in any case but kept only when the encryption flag is set.
    ucEncryptionVersion = bEncrypted ? k : 0;
    bMemosEnciphered = bEncrypted;
    bHasMemo = (f & 1) != 0;
    usFieldCount = plat::GetU16(h + 358);
    ulRecordCount = plat::GetU32(h + 24);
    ulDeletedCount = plat::GetU32(h + 48);
    ulRecordLength = plat::GetU32(h + 36);
    usJxbRecordHeader = plat::GetU16(h + 356);
    // Two zero ids are a free table and pass all three tests. One zero id gets a message of its
    // own; two different ids, such as 7 and 9, reach the last test.
    if (ulDictionaryId == 0 && ulId != 0)
        return JexSetLastError(5159, "The table is a database table. It cannot be opened as a free table.");
    if (ulDictionaryId != 0 && ulId == 0) return JexSetLastError(5159, "The table is not a database table.");
    if (ulDictionaryId != ulId)
        return JexSetLastError(5159, "The JXB table header is inconsistent with the data dictionary.");
    return BuildJxbColumns(h, ulLength);
}

std::uint32_t CTABLE::BuildColumnsFromDbfHeader(const std::uint8_t *h, std::uint32_t ulLength)
{
    // Byte 0 of a DBF record is the deletion mark. Fields of 10 and 8 bytes then lie at 1 and 11,
    // and ulOffset ends at 19.
    std::uint32_t ulOffset = 1;
    for (std::uint16_t i = 0; i < usFieldCount; ++i) {
        const std::uint8_t *d = h + kDbfHeader + 32u * i;
        if (std::size_t(d - h) + 32 > ulLength) return JexSetInternalError(5081, __FILE__, __LINE__);
        CCOLUMN *c = VukNewObject<CCOLUMN>();
        if (!c) return JexSetInternalError(5001, __FILE__, __LINE__);
        // Stored at once, so that the destructor frees the column if a later step fails.
        columns.push_back(c);
        // One byte more than is copied, so a name that fills all 11 bytes is still terminated.
        char acName[12] = {};
        std::memcpy(acName, d, 11);
        if (std::uint32_t e = c->SetName(acName)) return e;
        const std::uint8_t len8 = d[16];
        // Character fields use the decimals byte as the high half of the length: bytes 44 and 1
        // give 300.
        const std::uint16_t len16 = plat::GetU16(d + 16);
        std::uint16_t usType = 0, usLen = len8, usDec = 0;
        switch (d[11]) {
        case 'B': usType = VUK_FT_DOUBLE; usDec = d[17]; break;
        case 'C': usType = VUK_FT_CHARACTER; usLen = len16; break;
        case 'D': usType = VUK_FT_DATE; break;
        case 'F':
        case 'N':
            usType = VUK_FT_NUMERIC;
            usDec = d[17];
            // A length of 10 gives 8; lengths 0 and 1 give 0 instead of wrapping.
            c->usNumericWidth = std::uint16_t(usLen >= 2 ? usLen - 2 : 0);
            break;
        case 'G': usType = VUK_FT_GENERAL; break;
        case 'I': usType = VUK_FT_INTEGER; break;
        case 'L': usType = VUK_FT_LOGICAL; break;
        case 'M': usType = d[19] == 'B' ? VUK_FT_BINARY : d[19] == 'I' ? VUK_FT_IMAGE : VUK_FT_MEMO; break;
        case 'P': usType = VUK_FT_PICTURE; break;
        case 'V':
            usLen = len16;
            // The length tells the types apart. Lengths 0 to 2 and 5 match none, leave usType 0
            // and are refused below.
            if (len16 == 4) usType = VUK_FT_INTEGER;
            else if (len16 == 3) usType = VUK_FT_SHORTDATE;
            else if (len16 >= 6) usType = VUK_FT_VARCHAR;
            break;
        default: break;
        }
        if (!usType) return JexSetLastError(5066, nullptr);
        c->usFieldType = usType;
        c->usDataType = usType;
        c->usLength = usLen;
        c->usDecimals = usDec;
        c->usOffset = std::uint16_t(ulOffset);
        c->usFieldNumber = std::uint16_t(i + 1);
        ulOffset += usLen;
        // These types turn the memo flag on even where the type byte, such as 0x03, had cleared
        // it.
        if (usType == VUK_FT_MEMO || usType == VUK_FT_BINARY || usType == VUK_FT_IMAGE || usType == VUK_FT_VARCHAR ||
            usType == VUK_FT_GENERAL || usType == VUK_FT_PICTURE)
            bHasMemo = true;
    }
    // ulOffset is now just past the last field. Every field must lie inside the record buffer that
    // FinishColumns allocates from ulRecordLength; a longer record is accepted.
    if (ulOffset > ulRecordLength) return JexSetInternalError(5081, __FILE__, __LINE__);
    return FinishColumns();
}

std::uint32_t CTABLE::BuildJxbColumns(const std::uint8_t *h, std::uint32_t ulLength)
{
    const std::uint8_t *p = h + kJxbHeader + 1;   // behind the entry-size byte
    const std::uint8_t *pEnd = h + ulLength;
    // Fields start behind the first byte and the record header: a header of 4 bytes puts the first
    // field at 5.
    std::uint32_t ulOffset = 1u + usJxbRecordHeader;
    for (std::uint16_t i = 0; i < usFieldCount; ++i) {
        std::uint8_t d[VUK_FIELD_DESCRIPTOR_SIZE];
        // p and ulOffset go in by address and carry the place in the packed list and in the record
        // from one field to the next; pEnd bounds the reading.
        if (!VukUnpackFieldDescriptorBounded(h + kJxbHeader, &p, pEnd, &ulOffset, d))
            return JexSetInternalError(5081, __FILE__, __LINE__);
        CCOLUMN *c = VukNewObject<CCOLUMN>();
        if (!c) return JexSetInternalError(5001, __FILE__, __LINE__);
        columns.push_back(c);
        char acName[VUK_FIELD_NAME_SIZE + 1] = {};
        std::memcpy(acName, d, VUK_FIELD_NAME_SIZE);
        if (std::uint32_t e = c->SetName(acName)) return e;
        c->usFieldType = plat::GetU16(d + VUK_FIELD_TYPE_OFFSET);
        c->usDataType = c->usFieldType;
        c->usOffset = std::uint16_t(plat::GetU32(d + VUK_FIELD_RECORD_OFFSET));
        c->usLength = std::uint16_t(plat::GetU32(d + VUK_FIELD_ATTRIBUTES));
        c->usDecimals = d[VUK_FIELD_ATTRIBUTES + 4];
        c->usFieldNumber = std::uint16_t(i + 1);
        // Types 1 to 20 are known, except 19. The column is already in the list, so the destructor
        // frees it.
        if (c->usFieldType < 1 || c->usFieldType > 20 || c->usFieldType == 19)
            return JexSetLastError(5066, nullptr);
    }
    if (ulOffset > ulRecordLength) return JexSetInternalError(5081, __FILE__, __LINE__);
    return FinishColumns();
}

// Last step of both builders. It needs the record count, the record length and the complete column
// list.
std::uint32_t CTABLE::FinishColumns()
{
    pLocks = new (std::nothrow) CRLOCK_TABLE(ulRecordCount);
    // Two ways to fail: the object could not be had, or it reports itself unusable.
    if (!pLocks || !pLocks->Valid()) return JexSetInternalError(5001, __FILE__, __LINE__);
    // At least one byte, so that a record length of 0 is not taken for a failed allocation.
    pucRecord = static_cast<std::uint8_t *>(MEM_ALLOC(ulRecordLength ? ulRecordLength : 1));
    if (!pucRecord) return JexSetInternalError(5001, __FILE__, __LINE__);
    // A blank record until the first move fills the buffer.
    std::memset(pucRecord, ' ', ulRecordLength);
    for (CCOLUMN *c : columns)
        if (std::uint32_t e = columnsByName.Add(c)) return e;
    // Sorted once, after all names are in. columns keeps the field order, which GetFieldName
    // indexes.
    columnsByName.Sort(VUK_KIND_NAME);
    return SetReadAheadCapacity(10);
}

std::uint32_t CTABLE::GetFieldName(std::uint16_t usField, char *pucBuffer, std::uint16_t *pusLength)
{
    // usField counts from 0, while the number that GetFieldNumber returns counts from 1.
    if (usField >= usFieldCount) return JexSetLastError(5030, nullptr);
    CTASK *t = VukGetTaskObject();
    const char *n = columns[usField]->GetName();
    return t ? t->CopyOut(pucBuffer, pusLength, n, std::uint32_t(std::strlen(n))) : JexSetLastError(5001, nullptr);
}

std::uint32_t CTABLE::GetFieldNumber(const char *pszName, std::uint16_t *pusNumber)
{
    // Reads at most 130 bytes of the name; 129 characters are the most accepted. *pusNumber is not
    // written on an error.
    if (!pszName || strnlen(pszName, 130) > 129) return JexSetLastError(5021, nullptr);
    CBASE_OBJECT *p = nullptr;
    if (!columnsByName.Find(pszName, &p, VUK_KIND_NAME) || !p) return JexSetLastError(5032, nullptr);
    *pusNumber = static_cast<CCOLUMN *>(p)->usFieldNumber;
    return 0;
}

// Each step runs even if an earlier one failed, so a failed flush does not keep the table open.
std::uint32_t CTABLE::CloseTable()
{
    // Pending changes reach the server before the table goes.
    const std::uint32_t eFlush = FlushRecord(false);
    DiscardReadAhead();
    FreeRecordCache();
    restrictedColumns.clear();
    std::uint32_t e = 0;
    if (pLocks && (pLocks->Count() || bTableLocked)) {
        e = UnlockAll();
        // Code 5087 from the unlocking does not count as a failure of the close.
        if (e == 5087) e = 0;
    }
    FreeIndexObjects();
    const std::uint32_t e2 = vqCloseTable();
    // Set even when the server's close failed, so the destructor does not try it again.
    ucOpenState = 0;
    // The first failure wins, in the order flush, unlock, close.
    return eFlush ? eFlush : e ? e : e2;
}
