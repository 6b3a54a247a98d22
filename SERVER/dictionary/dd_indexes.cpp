// Index files and orders of dictionary tables: recording them, opening a
// table's files, their properties, and removing orders and files.
#include "dictionary/dd_indexes.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "client/api_frame.h"
#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_expr_names.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "runtime/util.h"

namespace {

// Both kinds of slash count as separators: "data/sub\ab.x" gives "ab.x". A path without one comes
// back whole, and a path that ends in one gives an empty name. The argument must not be null,
// since the loop reads it at once.
std::string NameOfPath(const char *psz)
{
    const char *p = psz;
    for (const char *q = psz; *q; ++q)
        if (*q == '/' || *q == '\\') p = q + 1;
    return p;
}

// Length checks of the fixed-width reads: 5133 with the text, the length
// set to the width.
std::uint32_t Width(std::uint16_t *pusLength, std::uint16_t usWidth, const char *pszText)
{
    if (*pusLength == usWidth) return 0;
    *pusLength = usWidth;
    return JexSetLastError(5133, pszText);
}

// Reads from the current row, so the caller must have gone to the object first. The number is
// copied out byte for byte as stored, and the caller's buffer is touched only once the read and
// the size check have passed.
std::uint32_t ReadNumber(CDICTIONARY &d, std::uint16_t usSlot, std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    const std::uint16_t usWant = *pusLength;
    std::uint8_t auc[4] = {};
    std::uint16_t n = sizeof auc;
    if (std::uint32_t e = d.ReadProperty(usSlot, auc, &n)) return e;
    // The stored size must be exactly the size asked for: a property written with two bytes and
    // asked for with four ends here instead of leaving half the result undefined.
    if (n != usWant) return JexSetInternalError(5133, __FILE__, __LINE__);
    std::memcpy(pucBuffer, auc, usWant);
    return 0;
}

} // namespace

// ---- the table argument -------------------------------------------------------------------

std::uint32_t CDICTIONARY::ResolveTableArgument(const char *pszTable, std::uint16_t *pusId, bool bServerBit,
                                                std::uint32_t *pulTable)
{
    *pulTable = 0;
    // Ids from 0xFF00 up are small negative numbers in 16 bits and mean that pszTable carries an
    // object id instead of a name. 0xFFFB is -5, so the property id becomes 5. The caller's id is
    // rewritten in place, which is why callers test it only after this call.
    if (*pusId >= 0xFF00) {
        *pusId = std::uint16_t(-std::int16_t(*pusId));
        if (bServerBit) *pusId |= DD_PROPERTY_SERVER;
        // In this form the pointer is never followed; its value is the id.
        const std::uint32_t ulId = std::uint32_t(reinterpret_cast<std::uintptr_t>(pszTable));
        std::uint16_t usKind = 0;
        // GotoObjectID answers true on success while GetObjectKind answers an error code, hence
        // the mixed tests. What the lookups may have recorded is cleared, so the caller is told
        // just about the bad argument.
        if (!GotoObjectID(ulId) || GetObjectKind(&usKind) || usKind != DD_TABLE) {
            JexClearLastError();
            return JexSetLastError(5021, "Table name");
        }
        *pulTable = ulId;
        return 0;
    }
    if (!pszTable || !VukCanReadString(pszTable)) return JexSetLastError(5021, "Table name");
    // Tables are looked up as children of object 1.
    if (!FindObject(1, "Table", pszTable, pulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    return 0;
}

// ---- recording ----------------------------------------------------------------------------

std::uint32_t CDICTIONARY::AddIndexFile(std::uint32_t ulTable, CINDEX_FILE *f, const char *pszComment)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    char acRelative[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acRelative;
    // The path is stored in its relative form; OpenTableIndexes and GetIndexFileProperty turn it
    // back with MakeFullPath.
    if (std::uint32_t e = MakeRelativePath(f->szName, acRelative, &n)) return e;
    // The object is named by the bare file name, so two files of one table cannot share a name
    // even when they lie in different directories.
    const std::string strName = NameOfPath(f->szName);
    std::uint32_t ulFile = 0;
    if (std::uint32_t e = CreateObject(ulTable, "Index", strName.c_str(), pszComment, &ulFile)) {
        // The code sits in the low 16 bits of the result. 5132 alone does not say that the name is
        // taken, so the text decides; this test depends on the words "same name" in the message of
        // CreateObject.
        if ((e & 0xFFFF) == 5132 && std::strstr(VukGetLastErrorText(), "same name"))
            return JexSetLastError(5132, "A index file with the same name already exists for the table.");
        return e;
    }
    const std::uint16_t usHighest = DdHighestSlot("Index");
    std::uint8_t aucCount[2], aucPage[4];
    plat::PutU16(aucCount, f->GetOrderCount());
    plat::PutU32(aucPage, f->GetPageSize());
    // From here on e holds the first error, and the later steps run only while it is zero. The row
    // is sought again before the writes, because the steps between them can move the current row.
    std::uint32_t e = GotoObjectID(ulFile) ? 0 : JexSetInternalError(5131, __FILE__, __LINE__);
    // The terminating NUL is stored too: a path of 9 characters takes 10 bytes.
    if (!e) e = WriteProperty(ulFile, usHighest, DD_INDEX_PATH, reinterpret_cast<std::uint8_t *>(acRelative),
                              std::uint16_t(std::strlen(acRelative) + 1));
    // The first info value of an Index object is the file's kind; GetIndexFileProperty answers it
    // from there.
    if (!e) e = SetObjectInfo(ulFile, f->ucKind, 0);
    if (!e && GotoObjectID(ulFile)) e = WriteProperty(ulFile, usHighest, DD_INDEX_ORDER_COUNT, aucCount, 2);
    if (!e && GotoObjectID(ulFile)) e = WriteProperty(ulFile, usHighest, DD_INDEX_PAGE_SIZE, aucPage, 4);
    // Goes from the last order to the first: with three orders i takes 2, 1, 0. An error stops the
    // loop before i is lowered again.
    for (std::size_t i = f->orders.size(); !e && i-- > 0;) e = AddIndexTags(ulTable, ulFile, f->orders[i]);
    if (e) {
        // The text is copied before the file object is deleted, so that the deletion cannot
        // disturb the report of the error that led to it.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulFile);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    }
    return 0;
}

// Records one order as a Key object below the table, not below the file; the link to the file is
// the Key's first info value. With ulFile zero the file's object is found through the order's own
// file, which must then be recorded already.
std::uint32_t CDICTIONARY::AddIndexTags(std::uint32_t ulTable, std::uint32_t ulFile, CINDEX_ORDER *o)
{
    if (ulFile == 0) {
        const std::string strFile = o->pFile ? NameOfPath(o->pFile->szName) : std::string();
        // If taking the bare name changed nothing, the file's name has no directory part; such an
        // order, like one without a file, is refused with 5015.
        if (!o->pFile || strFile == o->pFile->szName) return JexSetLastError(5015, nullptr);
        if (!FindObject(ulTable, "Index", strFile.c_str(), &ulFile)) return JexSetInternalError(5132, __FILE__, __LINE__);
    }
    std::uint32_t ulKey = 0;
    if (std::uint32_t e = CreateObject(ulTable, "Key", o->GetName(), nullptr, &ulKey)) {
        if ((e & 0xFFFF) == 5132 && std::strstr(VukGetLastErrorText(), "same name"))
            return JexSetLastError(5132, "A index tag with the same name already exists for the table.");
        return e;
    }
    const std::uint16_t usHighest = DdHighestSlot("Key");
    std::uint16_t usType = 0;
    // A key type that cannot be determined does not stop the recording: it is stored as 0 and the
    // error is dropped.
    if (o->GetKeyType(&usType)) {
        JexClearLastError();
        usType = 0;
    }
    std::uint8_t aucOptions[4], aucLength[2], aucType[2];
    // A full-text order's word handling travels with its options, so that
    // a build from the dictionary makes the same order.
    plat::PutU32(aucOptions, o->ulFlags | ((o->ulFlags & DD_KEY_FTS) ? o->ulFtsFlags : 0));
    // Length and type are written as two bytes each, the size that GetIndexProperty demands when
    // it reads them back.
    plat::PutU16(aucLength, o->KeyLength());
    plat::PutU16(aucType, usType);
    const std::string strExpression = o->GetExpression(), strCondition = o->GetCondition();
    // Seeks the Key before each write, so the writes below do not depend on where the one before
    // left the current row. The size is narrowed to 16 bits here, so callers must keep it within
    // 0xFFFF.
    auto put = [&](std::uint16_t usSlot, const void *pv, std::size_t n) -> std::uint32_t {
        if (!GotoObjectID(ulKey)) return JexSetInternalError(5131, __FILE__, __LINE__);
        return WriteProperty(ulKey, usHighest, usSlot, static_cast<const std::uint8_t *>(pv), std::uint16_t(n));
    };
    // This link is what later ties the order to its file: GetIndexProperty names the file by it,
    // CheckIndexDelete picks the file to delete, and RemoveIndexFile finds the orders of a file.
    std::uint32_t e = SetObjectInfo(ulKey, std::int32_t(ulFile), 0);
    if (!e) e = put(DD_KEY_OPTIONS, aucOptions, 4);
    if (!e) e = put(DD_KEY_TYPE, aucType, 2);
    if (!e) e = put(DD_KEY_LENGTH, aucLength, 2);
    if (!e) e = put(DD_KEY_EXPRESSION, strExpression.c_str(), strExpression.size() + 1);
    // An order without a condition gets no condition property at all, not an empty one.
    if (!e && strCondition.size() >= 1) e = put(DD_KEY_CONDITION, strCondition.c_str(), strCondition.size() + 1);
    if (!e && (o->ulFlags & DD_KEY_FTS)) {
        // The word rules as the file holds them (a list left empty stays empty).
        std::uint8_t aucMin[2] = {};
        plat::PutU16(aucMin, std::uint16_t(o->stFts.ulMinWord));
        e = put(DD_KEY_FTS_MIN, aucMin, 2);
        // The sequence of these pointers must match the slots from DD_KEY_FTS_FIRST_LIST on: the
        // slot two after the first takes lists[2], which is strDrop. A further slot in the range
        // needs a further pointer here.
        const std::string *lists[] = {&o->stFts.strDelimiters, &o->stFts.strNoise, &o->stFts.strDrop,
                                      &o->stFts.strConditional};
        for (std::uint16_t s = DD_KEY_FTS_FIRST_LIST; !e && s <= DD_KEY_FTS_LAST_LIST; ++s) {
            const std::string &l = *lists[s - DD_KEY_FTS_FIRST_LIST];
            // The NUL adds one byte: 0xFFFE characters make 0xFFFF bytes, the most a 16-bit length
            // can hold. One character more would wrap the length to 0.
            if (l.size() > 0xFFFE) return JexSetLastError(5133, "The full-text word list is too long.");
            e = put(s, l.c_str(), l.size() + 1);
        }
    }
    return e;
}

// ---- opening a table's files ----------------------------------------------------------------

std::uint32_t CDICTIONARY::OpenTableIndexes(std::uint32_t ulTable, CTABLE *t)
{
    // The ids are gathered before the loop, because the loop itself moves the current row from
    // file to file.
    std::vector<std::uint32_t> aFiles;
    if (std::uint32_t e = ListChildren(ulTable, "Index", aFiles)) return e;
    for (std::uint32_t ulFile : aFiles) {
        if (!GotoObjectID(ulFile)) continue;
        char acStored[UTIL_PATH_BUFFER] = {};
        // One byte is held back for the terminator, which is set below at the length that was
        // read.
        std::uint16_t n = sizeof acStored - 1;
        if (std::uint32_t e = ReadProperty(DD_INDEX_PATH, reinterpret_cast<std::uint8_t *>(acStored), &n)) return e;
        acStored[n < sizeof acStored ? n : sizeof acStored - 1] = 0;
        char acFull[UTIL_PATH_BUFFER] = {};
        std::uint16_t nf = sizeof acFull;
        if (std::uint32_t e = MakeFullPath(acStored, acFull, &nf)) return e;
        // A file counts as open when its full path or just its bare name matches, letter case
        // aside: with "/a/x.i" open, "/b/X.I" is not opened again. This lets the call run on a
        // table that already has some of its files open.
        bool bOpen = false;
        for (const CINDEX_FILE *f : t->indexFiles) bOpen = bOpen || strcasecmp(f->szName, acFull) == 0 ||
                                                           strcasecmp(NameOfPath(f->szName).c_str(), NameOfPath(acFull).c_str()) == 0;
        if (bOpen) continue;
        auto *f = VukNewObject<CINDEX_FILE>(t, acFull, -1, std::uint16_t(0), false);
        if (!f) return JexSetLastError(5001, nullptr);
        // The constructor reports failure through ulResult, so the object exists even when the
        // open failed and must be deleted here. Files opened earlier in the loop stay open.
        if (std::uint32_t e = f->ulResult) {
            VukDeleteObject(f);
            return e;
        }
    }
    // The loop left the current row on some file, and CurrentInfo reads the current row.
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The first info value of the table is the id of its primary index; zero or less means there
    // is none to check.
    const std::int32_t lKey = CurrentInfo(1);
    if (lKey <= 0) return 0;
    char acName[DD_NAME_WIDTH + 1] = {};
    std::uint16_t n = sizeof acName;
    if (GetNameOfObjectID(std::uint32_t(lKey), acName, &n)) {
        JexClearLastError();
        return JexSetLastError(5139, "Cannot find primary index.");
    }
    // Recording a primary index is not enough: its order must be found in the files now open, or
    // the whole call fails with 5139.
    if (!t->FindIndexOrder(acName)) return JexSetLastError(5139, "Cannot find primary index.");
    return 0;
}

// ---- properties ---------------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetIndexFileProperty(const char *pszTable, const char *pszFile, std::uint16_t usId,
                                                std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    std::uint32_t ulTable = 0;
    // Must come before the tests of usId, as it may turn a negative id into the real one.
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, false, &ulTable)) return e;
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    std::uint32_t ulFile = 0;
    if (!pszFile || !FindObject(ulTable, "Index", NameOfPath(pszFile).c_str(), &ulFile))
        return JexSetLastError(5132, nullptr);
    // Without the server bit the id is checked here, and three properties also need access to the
    // table. With the bit set this step is skipped, and an unknown id is refused by the switch
    // below with the same error.
    if (!bServer) {
        if (usId == DD_P_INDEX_FILE_PATH || usId == DD_P_INDEX_FILE_PAGE_SIZE || usId == DD_P_INDEX_FILE_KIND) {
            if (std::uint32_t e = CheckObjectAccess(ulTable, false, 0, nullptr)) return e;
        } else if (usId != DD_P_INDEX_FILE_RELATIVE && usId != DD_P_INDEX_FILE_PATH_SERVER &&
                   usId != DD_P_INDEX_FILE_PAGE_SERVER) {
            return JexSetLastError(5126, "The specified property is not valid for index file object.");
        }
    }
    // The switch reads from the current row, and the access check may have moved it, so the file's
    // row is sought only now.
    if (!GotoObjectID(ulFile)) return JexSetInternalError(5131, __FILE__, __LINE__);
    switch (usId) {
    case DD_P_INDEX_FILE_PATH:
    case DD_P_INDEX_FILE_PATH_SERVER: {
        char acStored[UTIL_PATH_BUFFER] = {};
        // The buffer starts as zeros and its last byte is never offered to the read, so the path
        // is terminated whatever was stored.
        std::uint16_t n = sizeof acStored - 1;
        if (std::uint32_t e = ReadProperty(DD_INDEX_PATH, reinterpret_cast<std::uint8_t *>(acStored), &n)) return e;
        return MakeFullPath(acStored, reinterpret_cast<char *>(pucBuffer), pusLength);
    }
    case DD_P_INDEX_FILE_PAGE_SIZE:
    case DD_P_INDEX_FILE_PAGE_SERVER:
        // After a mismatch the caller finds 4 in its length and can call again. Once past this
        // line, ReadNumber also holds the stored size to 4.
        if (std::uint32_t e = Width(pusLength, 4, "Expected buffer length is 4.")) return e;
        return ReadNumber(*this, DD_INDEX_PAGE_SIZE, pucBuffer, pusLength);
    // Answers the path just as AddIndexFile stored it, relative and with its NUL.
    case DD_P_INDEX_FILE_RELATIVE: return ReadProperty(DD_INDEX_PATH, pucBuffer, pusLength);
    case DD_P_INDEX_FILE_KIND:
        if (std::uint32_t e = Width(pusLength, 1, "Expected buffer length is 1.")) return e;
        pucBuffer[0] = std::uint8_t(CurrentInfo(1) & 0xFF);
        return 0;
    default: return JexSetLastError(5126, "The specified property is not valid for index file object.");
    }
}

std::uint32_t CDICTIONARY::SetIndexFileProperty(const char *pszTable, const char *pszFile, std::uint16_t usId,
                                                const std::uint8_t *pucValue, std::uint16_t usLength)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulTable = 0;
    if (std::uint32_t e = ResolveTableArgument(pszTable, &usId, false, &ulTable)) return e;
    {
        // The inner scope ends the table's guard before the index row is locked below; the table
        // is locked just while the right to alter it is checked.
        DD_ROW_LOCK stTable{*this};
        if (std::uint32_t e = LockObject(ulTable, &stTable.ulRecord)) return e;
        if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, nullptr)) return e;
    }
    std::uint32_t ulFile = 0;
    // A null file name is replaced first because NameOfPath reads its argument unconditionally.
    if (std::uint32_t e = LockNamedObject(ulTable, "Index", NameOfPath(pszFile ? pszFile : "").c_str(), &ulFile)) return e;
    DD_ROW_LOCK stFile{*this, ulRecord};
    // The page size is the one property that can be set. The id is tested after locks and rights,
    // so a caller without the right hears of that first. The server bit is not taken off here, so
    // an id carrying it is refused.
    if (usId != DD_P_INDEX_FILE_PAGE_SIZE)
        return JexSetLastError(5126, "The specified property cannot be set for an index file object.");
    if (usLength != 4 || !pucValue) return JexSetLastError(5133, "Expected buffer length is 4.");
    // Changes the recorded value only; the index file itself is not touched.
    return WriteProperty(ulFile, DdHighestSlot("Index"), DD_INDEX_PAGE_SIZE, pucValue, 4);
}

// A JXB order keeps its key and condition as the server resolves them,
// its columns by number ("F2"); the caller reads them in the names it
// gave, as the order object answers them. The Key stays the current row.
std::uint32_t CDICTIONARY::ReadKeyText(std::uint32_t ulTable, std::uint32_t ulKey, std::uint16_t usSlot,
                                       std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    // A table counts its fields in 16 bits.
    constexpr std::int32_t kMaxFieldNumber = 0xFFFF;
    // Read in full into a buffer of its own, since translating the names can change the length;
    // the caller's room matters only at the end.
    std::vector<std::uint8_t> v(0xFFFE);
    std::uint16_t n = std::uint16_t(v.size());
    if (std::uint32_t e = ReadProperty(usSlot, v.data(), &n)) return e;
    // Ends the text at its first NUL, or at the length read if there is none.
    std::string strText(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The current row is the table now. A negative first info value leaves the text as it was
    // stored, with no column names put in.
    if (CurrentInfo(1) >= 0) {
        // The field objects of the table, by their field numbers.
        std::vector<std::uint32_t> aFields;
        if (std::uint32_t e = ListChildren(ulTable, "Field", aFields)) return e;
        std::vector<std::string> names;
        for (std::uint32_t f : aFields) {
            if (!GotoObjectID(f)) continue;
            const std::int32_t lNumber = CurrentInfo(1);
            char ac[DD_NAME_WIDTH + 1] = {};
            std::uint16_t nn = sizeof ac;
            // The number is checked first: below 1 it would index before the vector, and the upper
            // bound limits how far a bad number can make it grow. A field that fails is passed
            // over, and its number keeps the "F" form.
            if (lNumber < 1 || lNumber > kMaxFieldNumber || GetObjectName(ac, &nn)) {
                JexClearLastError();
                continue;
            }
            // Fields may come in any sequence and with gaps. Numbers 1 and 3 alone give three
            // entries, the middle one empty and later filled with "F2".
            if (names.size() < std::size_t(lNumber)) names.resize(std::size_t(lNumber));
            names[std::size_t(lNumber - 1)] = ac;
        }
        // A number without its field stays as it is.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].empty()) names[i] = "F" + std::to_string(i + 1);
        strText = VukExpressionShortToLong(names, strText);
        // Back from the field rows to the Key, as promised above.
        if (!GotoObjectID(ulKey)) return JexSetInternalError(5131, __FILE__, __LINE__);
    }
    // As the stored text answers: its NUL counted, cut at the caller's room.
    const std::size_t ulLength = strText.size() + 1;
    if (ulLength > 0xFFFE) return JexSetLastError(5005, nullptr);
    // The room is saved before the length is overwritten with the full size needed.
    const std::uint16_t usRoom = *pusLength;
    *pusLength = std::uint16_t(ulLength);
    // For "UPPER(CITY)" the length is 12 with its NUL. A caller with room for 8 gets "UPPER(CI"
    // without a terminator, the length 12 and error 5005, and can call again with enough room.
    if (ulLength > usRoom) {
        if (pucBuffer && usRoom) std::memcpy(pucBuffer, strText.c_str(), usRoom);
        return JexSetLastError(5005, nullptr);
    }
    // With a null buffer and enough room stated, the caller gets just the length.
    if (pucBuffer) std::memcpy(pucBuffer, strText.c_str(), ulLength);
    return 0;
}

// The property ids run parallel to the slots of the Key object: the id less DD_P_INDEX_FILE_NAME
// is the slot. The file name has the difference 0 and is not read from a slot but through the link
// to the Index object. Adding an id inside the range therefore means keeping the slots in step.
std::uint32_t CDICTIONARY::GetIndexProperty(const char *pszTable, const char *pszOrder, std::uint16_t usId,
                                            std::uint8_t *pucBuffer, std::uint16_t *pusLength)
{
    std::uint32_t ulTable = 0, ulKey = 0;
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    if (!pszOrder || !FindObject(ulTable, "Key", pszOrder, &ulKey)) return JexSetLastError(5132, nullptr);
    const bool bServer = (usId & DD_PROPERTY_SERVER) != 0;
    usId &= std::uint16_t(~DD_PROPERTY_SERVER);
    // Keeps the subtraction below from wrapping under zero and from reaching past the last
    // full-text slot.
    if (usId < DD_P_INDEX_FILE_NAME || usId > DD_P_INDEX_FTS_CONDITIONALS)
        return JexSetLastError(5126, "The specified property is not valid for index file object.");
    if (!bServer) {
        const bool bAny = usId == DD_P_INDEX_FILE_NAME || usId == DD_P_INDEX_KEY_LENGTH || usId == DD_P_INDEX_KEY_TYPE;
        if (std::uint32_t e = CheckObjectAccess(ulTable, !bAny, 0, nullptr)) return e;
    }
    if (!GotoObjectID(ulKey)) return JexSetInternalError(5131, __FILE__, __LINE__);
    switch (usId) {
    case DD_P_INDEX_EXPRESSION:
    // These two texts name columns, so they go through the translation; the other texts are
    // answered as stored.
    case DD_P_INDEX_CONDITION: return ReadKeyText(ulTable, ulKey, std::uint16_t(usId - DD_P_INDEX_FILE_NAME), pucBuffer, pusLength);
    case DD_P_INDEX_FILE_NAME: {
        // Read at once, while the Key is the current row.
        const std::uint32_t ulFile = std::uint32_t(CurrentInfo(1));
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t n = sizeof ac;
        if (GetNameOfObjectID(ulFile, ac, &n)) {
            JexClearLastError();
            return JexSetInternalError(5081, __FILE__, __LINE__);
        }
        return VukCopyString(reinterpret_cast<char *>(pucBuffer), pusLength, ac, std::uint32_t(std::strlen(ac)));
    }
    case DD_P_INDEX_OPTIONS: {
        if (*pusLength != 4) return JexSetLastError(5133, "Expected buffer length is 4.");
        if (std::uint32_t e = ReadNumber(*this, DD_KEY_OPTIONS, pucBuffer, pusLength)) return e;
        // AddIndexTags stores the order's flags whole; the internal bits are taken out on the way
        // to the caller, after the read has succeeded.
        plat::PutU32(pucBuffer, plat::GetU32(pucBuffer) & ~DD_KEY_INTERNAL_BITS);
        return 0;
    }
    case DD_P_INDEX_KEY_LENGTH:
    case DD_P_INDEX_KEY_TYPE:
    case DD_P_INDEX_FTS_MIN:
        if (*pusLength != 2) return JexSetLastError(5133, "Expected buffer length is 2.");
        return ReadNumber(*this, std::uint16_t(usId - DD_P_INDEX_FILE_NAME), pucBuffer, pusLength);
    default: return ReadProperty(std::uint16_t(usId - DD_P_INDEX_FILE_NAME), pucBuffer, pusLength);
    }
}

// ---- removing -----------------------------------------------------------------------------

std::uint32_t CDICTIONARY::FindIndexOrder(std::uint32_t ulTable, const char *pszTag, std::uint32_t *pulOrder)
{
    *pulOrder = 0;
    // More than a lookup: if the order is the table's default index, that setting is emptied too.
    // Call it as a step of removing an order, not merely to get an id.
    if (!FindObject(ulTable, "Key", pszTag, pulOrder))
        return JexSetLastError(5132, "The specified index order is not defined for the table.");
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    char acDefault[DD_NAME_WIDTH + 2] = {};
    std::uint16_t n = sizeof acDefault - 1;
    const std::uint32_t e = ReadProperty(DD_TABLE_DEFAULT_INDEX, reinterpret_cast<std::uint8_t *>(acDefault), &n);
    // A default that cannot be read is treated as no default, and the order's id already stands in
    // *pulOrder.
    if (e) {
        JexClearLastError();
        return 0;
    }
    if (strcasecmp(acDefault, pszTag) == 0) return WriteProperty(ulTable, DdHighestSlot("Table"), DD_TABLE_DEFAULT_INDEX, nullptr, 0);
    return 0;
}

// Checks and then also deletes. It removes the Key object, or with bWholeFile the Index object the
// Key points to, and takes back the table's primary index if it was this order.
std::uint32_t CDICTIONARY::CheckIndexDelete(std::uint32_t ulTable, std::uint32_t ulOrder, bool bWholeFile)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint16_t usKind = 0;
    if (!GotoObjectID(ulOrder) || GetObjectKind(&usKind) || usKind != DD_KEY) {
        JexClearLastError();
        return JexSetLastError(5131, "Specified object is not an index object.");
    }
    if (CurrentParent() != ulTable) return JexSetInternalError(5131, __FILE__, __LINE__);
    // The file's id must be taken before the current row moves to the table.
    const std::uint32_t ulFile = std::uint32_t(CurrentInfo(1));
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, "ALTER TABLE permission is required to delete index."))
        return e;
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // Sets the primary index to none and passes the second info value back unchanged, since
    // SetObjectInfo writes both.
    if (CurrentInfo(1) == std::int32_t(ulOrder))
        if (std::uint32_t e = SetObjectInfo(ulTable, 0, CurrentInfo(2))) return e;
    return DeleteObject(bWholeFile ? ulFile : ulOrder);
}

std::uint32_t CDICTIONARY::DeleteIndex(const char *pszTable, const char *pszOrder)
{
    // Both names must be non-null, as they are measured before anything else.
    if (std::strlen(pszTable) > DD_NAME_WIDTH) return JexSetLastError(5132, "Table name must be 200 characters or less.");
    if (std::strlen(pszOrder) > DD_NAME_WIDTH) return JexSetLastError(5132, "Index name must be 200 characters or less.");
    // Without the SQL engine the order goes through the table object here:
    // the file's tag first, then its dictionary rows, as the statement would.
    CTABLE *t = nullptr;
    if (std::uint32_t e = OpenTableByName(pszTable, VUK_OPEN_EXCLUSIVE, true, &t, true)) {
        if ((e & 0xFFFF) == 7041) return JexSetLastError(5132, "There is no such named index in the data dictionary.");
        return e;
    }
    DD_TABLE_HOLD stHold{t};
    CINDEX_ORDER *o = t->FindIndexOrder(pszOrder);
    std::uint32_t ulOrder = 0;
    // The order must be known both to the open table and to the dictionary; if either lacks it,
    // nothing has been changed yet.
    if (!o || !FindObject(t->ulDictionaryId, "Key", pszOrder, &ulOrder))
        return JexSetLastError(5132, "There is no such named index in the data dictionary.");
    const std::uint32_t ulTable = t->ulDictionaryId;
    // Finds the same id again, but is needed for emptying the default index setting.
    if (std::uint32_t e = FindIndexOrder(ulTable, pszOrder, &ulOrder)) return e;
    // When this is the file's last order the Index object goes with it. The count must be taken
    // now, while the order is still in the file.
    const bool bWhole = o->pFile && o->pFile->GetOrderCount() < 2;
    // This comes before the order is removed from the file, so a read-only dictionary or a missing
    // right leaves the file as it was.
    if (std::uint32_t e = CheckIndexDelete(ulTable, ulOrder, bWhole)) return e;
    if (std::uint32_t e = CINDEX_ORDER::DeleteIndex(o)) return e;
    return 0;
}

std::uint32_t CDICTIONARY::RemoveIndexFile(const char *pszTable, const char *pszFile, bool bDeleteFile)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    std::uint32_t ulTable = 0, ulFile = 0;
    if (!pszTable || !FindObject(1, "Table", pszTable, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_ALTER, nullptr)) return e;
    if (!pszFile || !FindObject(ulTable, "Index", NameOfPath(pszFile).c_str(), &ulFile))
        return JexSetLastError(5132, "The index file is not part of the database.");
    std::vector<std::uint32_t> aKeys;
    if (std::uint32_t e = ListChildren(ulTable, "Key", aKeys)) return e;
    // For each order of this file, FindIndexOrder is called for its side effect, emptying the
    // default index setting if it names that order; the id it returns is not used.
    for (std::uint32_t k : aKeys) {
        if (!GotoObjectID(k) || std::uint32_t(CurrentInfo(1)) != ulFile) continue;
        char ac[DD_NAME_WIDTH + 1] = {};
        std::uint16_t n = sizeof ac;
        if (std::uint32_t e = GetObjectName(ac, &n)) return e;
        std::uint32_t ulOrder = 0;
        if (std::uint32_t e = FindIndexOrder(ulTable, ac, &ulOrder)) return e;
    }
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    if (const std::int32_t lKey = CurrentInfo(1); lKey > 0) {
        // Saved before the current row moves from the table to the key.
        const std::int32_t lInfo2 = CurrentInfo(2);
        // A primary index id that leads to no object is reset, and the removal goes on. Otherwise
        // the row is now the Key, whose first info value tells whether it lives in the file being
        // removed; a primary index in another file is kept.
        if (!GotoObjectID(std::uint32_t(lKey))) {
            JexSetLastError(5131, "The primary key is not found in the database.");
            if (std::uint32_t e = SetObjectInfo(ulTable, 0, lInfo2)) return e;
        } else if (std::uint32_t(CurrentInfo(1)) == ulFile) {
            if (std::uint32_t e = SetObjectInfo(ulTable, 0, lInfo2)) return e;
        }
    }
    char acFull[UTIL_PATH_BUFFER] = {};
    if (bDeleteFile) {
        std::uint16_t n = sizeof acFull;
        // The full path has to be fetched before the deletion below, because it is read from the
        // Index object. The server bit skips the access check; the right to alter the table was
        // required above.
        if (std::uint32_t e = GetIndexFileProperty(pszTable, pszFile, DD_P_INDEX_FILE_PATH | DD_PROPERTY_SERVER,
                                                   reinterpret_cast<std::uint8_t *>(acFull), &n))
            return e;
    }
    if (std::uint32_t e = DeleteObject(ulFile)) return e;
    // The file on disk goes last, so an error from here comes back when the dictionary no longer
    // lists the file.
    if (bDeleteFile) return pConnection->DeleteFile(acFull, true, true);
    return 0;
}
