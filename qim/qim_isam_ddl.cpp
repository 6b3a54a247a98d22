// Data definition through the storage: CREATE TABLE collects a
// field-definition text in the client API's notation and creates the table
// from it; CREATE INDEX turns a list of columns into an xBase key
// expression after the rights and names are checked; DROP removes tables
// and orders; views are dictionary objects.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/jexi.h"
#include "client/vuk_string.h"
#include "qim/qim_errors.h"
#include "qim/qim_isam.h"
#include "qim/qim_memory.h"

namespace {

// Both the first size of a field-definition text and the step by which it grows.
constexpr std::uint16_t kTextGrowth = 1024;
// Room for one field's entry with its NUL; an entry of 152 characters or more is refused, not cut.
constexpr std::size_t kEntryRoom = 152;
constexpr std::uint32_t kCreateFree = 0x1000;
constexpr std::uint32_t kCreateInDictionary = 0x4000;
constexpr std::uint32_t kOrderExists = 5076;
constexpr std::uint32_t kInFileOnFreeTable = 5184;
constexpr std::uint32_t kOrderUnique = 0x1;
constexpr std::uint16_t kObjectTable = 1;
constexpr std::uint32_t kRightAlter = 0x100;
constexpr std::uint32_t kNoRight = 5054;
constexpr std::uint32_t kOrderCompound = 0x2;
constexpr std::uint32_t kOrderDescending = 0x8;

// Field types of the client API that keys write by type.
enum : std::uint16_t {
    FT_LOGICAL = 1, FT_NUMERIC = 2, FT_DATE = 3, FT_CHARACTER = 4, FT_VARCHAR = 8, FT_SHORTDATE = 9,
    FT_DOUBLE = 10, FT_INTEGER = 11, FT_CURDOUBLE = 17,
};

std::uint32_t Fail(QIM_ISAM_TABLE *t, std::uint32_t e) { return QimIsamSetError(t->pConnection, e); }

// Refuses at equality to leave room for the NUL: with ulMax 10, s may reach 9 characters. A
// refused part leaves s unchanged.
bool Append(std::string &s, std::size_t ulMax, const std::string &part)
{
    if (s.size() + part.size() >= ulMax) return false;
    s += part;
    return true;
}

// A column name goes into a field-definition text, whose ',' and ';'
// separate fields: a name holding them would define other fields.
bool NameFitsDefinition(const char *psz)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken for
    // control characters.
    for (const char *p = psz; *p; ++p)
        if (*p == ',' || *p == ';' || static_cast<unsigned char>(*p) < 0x20) return false;
    return *psz != 0;
}

} // namespace

std::uint32_t QimTextBufferInit(char **pp, std::uint16_t usCapacity)
{
    *pp = nullptr;
    // A capacity of 0 is a success with a null buffer, not an allocation failure.
    if (usCapacity == 0) return 0;
    *pp = static_cast<char *>(QimAlloc(usCapacity));
    return *pp ? 0 : QIM_ERR_ISAM_MEMORY;
}

// First of three steps: this call prepares the description, QimIsamAddFieldDefinition adds each
// column, and QimIsamFinishCreateTable creates the table and frees the description. Nothing is
// created on disk here. On failure *ppTable is null and the connection holds the error.
std::uint32_t QimIsamBeginCreateTable(QIM_ISAM_CONNECTION *c, const char *pszName, QIM_ISAM_TABLE **ppTable)
{
    *ppTable = nullptr;
    c->ulLastError = 0;
    char acPath[QIM_ISAM_PATH_MAX + 2] = {};
    // A '#' name skips both the path resolution and the test for an existing table.
    if (pszName[0] == '#') {
        if (std::strlen(pszName) > QIM_ISAM_PATH_MAX) return QimIsamSetError(c, QIM_ERR_ISAM_NAME_TOO_LONG);
        std::memcpy(acPath, pszName, std::strlen(pszName) + 1);
    } else {
        // Returned as it is, since QimIsamResolveTableName has already stored the error.
        if (std::uint32_t e = QimIsamResolveTableName(c, pszName, acPath)) return e;
        std::uint16_t bExists = 0;
        if (std::uint32_t e = JexCheckExistence(c->hConnection, acPath, &bExists)) return QimIsamSetError(c, e);
        if (bExists) return QimIsamSetError(c, QIM_ERR_ISAM_TABLE_EXISTS);
    }
    const std::size_t ulName = std::strlen(acPath) + 1;
    // The name lies in the same block, right behind the structure. One QimFree(t) releases both,
    // and pszName must never be freed by itself.
    auto *t = static_cast<QIM_ISAM_TABLE *>(QimAlloc(sizeof(QIM_ISAM_TABLE) + ulName));
    if (!t) return QimIsamSetError(c, QIM_ERR_ISAM_MEMORY);
    t->pszName = reinterpret_cast<char *>(t + 1);
    std::memcpy(t->pszName, acPath, ulName);
    t->pConnection = c;
    t->sReserved = -1;
    t->usRequestedType = c->usTableType;
    t->usTableType = c->usTableType;
    t->ulRowLimit = 0xFFFFFFFF;
    // The new buffer has to start as an empty string, because the first field added measures it
    // with strlen.
    if (QimTextBufferInit(&t->pszFieldText, kTextGrowth) != 0) {
        QimFree(t);
        return QimIsamSetError(c, QIM_ERR_ISAM_MEMORY);
    }
    t->usFieldTextRoom = kTextGrowth;
    *ppTable = t;
    return 0;
}

// Appends one entry in the form "name,Type,sizes;" to the collected text. Each failure returns
// before the stored text changes, so t stays usable and can still be released.
std::uint32_t QimIsamAddFieldDefinition(QIM_ISAM_TABLE *t, const char *pszColumn, const QIM_TYPE_INFO *pType,
                                        std::uint32_t ulLength, std::uint32_t ulDecimals)
{
    t->pConnection->ulLastError = 0;
    if (std::strlen(pszColumn) > QIM_ISAM_COLUMN_NAME_MAX || !NameFitsDefinition(pszColumn)) return Fail(t, QIM_ERR_ISAM_ERROR);
    char ac[kEntryRoom];
    const unsigned long ul = ulLength, ulDec = ulDecimals;
    int n = 0;
    // The cases are ODBC SQL type codes. Where one code covers several storage types, the flags or
    // the name in pType decide.
    switch (pType->sSqlType) {
    // Column NAME with length 20 becomes "NAME,Char,20;", or "NAME,CIChar,20;" when the type is
    // not case sensitive.
    case 1: n = std::snprintf(ac, sizeof ac, pType->usCaseSensitive == 1 ? "%s,Char,%lu;" : "%s,CIChar,%lu;", pszColumn, ul); break;
    case 2:
    case 3:
        // A money type drops the requested length and decimals; otherwise PRICE with 10 and 2
        // becomes "PRICE,Numeric,10,2;".
        n = pType->usMoney == 1 ? std::snprintf(ac, sizeof ac, "%s,Money;", pszColumn)
                                : std::snprintf(ac, sizeof ac, "%s,Numeric,%lu,%lu;", pszColumn, ul, ulDec);
        break;
    case 4: n = std::snprintf(ac, sizeof ac, pType->usAutoUnique == 1 ? "%s,AutoInc;" : "%s,Integer;", pszColumn); break;
    case 5: n = std::snprintf(ac, sizeof ac, "%s,ShortInt;", pszColumn); break;
    case 8: n = std::snprintf(ac, sizeof ac, pType->usMoney == 1 ? "%s,CurDouble,2;" : "%s,Double,15;", pszColumn); break;
    case 9: n = std::snprintf(ac, sizeof ac, "%s,Date;", pszColumn); break;
    case 10: n = std::snprintf(ac, sizeof ac, "%s,Time;", pszColumn); break;
    case 11: n = std::snprintf(ac, sizeof ac, "%s,TimeStamp;", pszColumn); break;
    case -7: n = std::snprintf(ac, sizeof ac, "%s,Logical;", pszColumn); break;
    case -4: n = std::snprintf(ac, sizeof ac, "%s,Binary;", pszColumn); break;
    case -2: n = std::snprintf(ac, sizeof ac, "%s,Raw,%lu;", pszColumn, ul); break;
    case -1:
        // VarChar and Memo share code -1, so only the exact type name tells them apart. VarChar
        // lengths up to 5 are raised to 6, so 3 is written as 6; Memo ignores the length.
        n = std::strcmp(pType->pszTypeName, "VARCHAR") == 0
                ? std::snprintf(ac, sizeof ac, "%s,VarChar,%lu;", pszColumn, ul <= 5 ? 6ul : ul)
                : std::snprintf(ac, sizeof ac, "%s,Memo;", pszColumn);
        break;
    default: return Fail(t, QIM_ERR_ISAM_ERROR);
    }
    // snprintf returns the length the entry would have needed, so a value of 152 or more means it
    // was cut. A cut entry would lack its ';' and run into the next field.
    if (n < 0 || std::size_t(n) >= sizeof ac) return Fail(t, QIM_ERR_ISAM_ERROR);
    const std::size_t ulHave = std::strlen(t->pszFieldText);
    // With 1000 characters stored, an entry of 30 needs 1031 bytes and the room grows from 1024 to
    // 2048. One step is always enough, as an entry with its NUL takes at most 152 bytes.
    if (ulHave + std::size_t(n) + 1 > t->usFieldTextRoom) {
        const std::size_t ulRoom = std::size_t(t->usFieldTextRoom) + kTextGrowth;
        // The room is kept in 16 bits. Growing by 1024, it can reach 64512; the next step would be
        // 65536 and is refused instead of wrapping to 0.
        if (ulRoom > 0xFFFF) return Fail(t, QIM_ERR_ISAM_MEMORY);
        char *p = nullptr;
        // The old text is freed only after the new buffer exists and holds a copy, so a failed
        // allocation loses nothing.
        if (QimTextBufferInit(&p, std::uint16_t(ulRoom)) != 0) return Fail(t, QIM_ERR_ISAM_MEMORY);
        std::memcpy(p, t->pszFieldText, ulHave + 1);
        QimFree(t->pszFieldText);
        t->pszFieldText = p;
        t->usFieldTextRoom = std::uint16_t(ulRoom);
    }
    std::memcpy(t->pszFieldText + ulHave, ac, std::size_t(n) + 1);
    return 0;
}

// Uses up t whatever the outcome: the description is freed before the result is looked at, and the
// caller must not touch it again. If given, pszFileName needs 261 bytes, and *pusLength stays 0
// when no name is reported.
std::uint32_t QimIsamFinishCreateTable(QIM_ISAM_TABLE *t, std::uint32_t ulFreeTable, std::uint32_t ulDictionary,
                                       char *pszFileName, std::uint16_t *pusLength)
{
    QIM_ISAM_CONNECTION *c = t->pConnection;
    c->ulLastError = 0;
    if (pusLength) *pusLength = 0;
    const std::uint32_t ulOptions = (ulFreeTable ? kCreateFree : 0) | (ulDictionary ? kCreateInDictionary : 0);
    std::uint32_t h = 0;
    std::uint32_t e = JexCreateTable71(c->hConnection, t->pszName, nullptr, c->usTableType, c->usCharType,
                                       c->usLockType, c->usRightsOption, c->usMemoBlockSize, t->pszFieldText,
                                       ulOptions, &h);
    // Worked out before t is freed, because it reads the name. Only a dictionary table that is
    // neither free nor a '#' table reports its file name.
    const bool bName = c->ucDictionary && !ulFreeTable && t->pszName[0] != '#';
    QimFree(t->pszFieldText);
    QimFree(t);
    if (e) return QimIsamSetError(c, e);
    if (bName && pszFileName && pusLength) {
        std::uint16_t us = 261;
        e = JexGetTableFilename(h, 4, pszFileName, &us);
        *pusLength = e ? 0 : us;
    }
    // The table is closed even when its file name could not be read, so the handle does not stay
    // open. The earlier error takes precedence over one from closing.
    const std::uint32_t eClose = JexCloseTable(h);
    if (e || eClose) return QimIsamSetError(c, e ? e : eClose);
    return 0;
}

// Also serves to abandon a table that was begun but not finished: without a handle nothing is
// deleted and only memory is released. t is gone afterwards even when the deletion fails.
std::uint32_t QimIsamDropTable(QIM_ISAM_TABLE *t)
{
    QIM_ISAM_CONNECTION *c = t->pConnection;
    const std::uint32_t ulEarlier = c->ulLastError;
    std::uint32_t e = 0;
    if (t->hTable) e = JexDeleteTable(t->hTable);
    QimFree(t->pszFieldText);
    QimFree(t->pszFilterText);
    for (std::uint16_t i = 0; i < t->usColumnCount; ++i) {
        QimFree(t->pstColumns[i].pszComment);
        QimFree(t->pstColumns[i].pszDefault);
    }
    QimFree(t);
    // An error already on the connection outranks the one from the deletion, so the statement's
    // first cause stays readable. The return value still tells only how the deletion went.
    c->ulLastError = ulEarlier ? ulEarlier : e;
    return e;
}

// The statement text is handed on unparsed, so a complaint about it can only come from the API
// call, whose code is stored and returned.
std::uint32_t QimIsamAddView(QIM_ISAM_CONNECTION *c, const char *pszView, const char *pszStatement)
{
    c->ulLastError = 0;
    const std::uint32_t e = JexDDAddView(c->hConnection, pszView, nullptr, pszStatement);
    return e ? QimIsamSetError(c, e) : 0;
}

std::uint32_t QimIsamDropView(QIM_ISAM_CONNECTION *c, const char *pszView)
{
    c->ulLastError = 0;
    const std::uint32_t e = JexDDRemoveView(c->hConnection, pszView);
    return e ? QimIsamSetError(c, e) : 0;
}

namespace {

// A number as key text that sorts as the number does. StrZero alone writes
// -5 as "-0005", which sorts after "-0001": the value is first lifted by a
// power of ten above anything the field can hold, so that every key is
// positive and of one width. Fields with more digits than a double carries
// after the lift keep the plain form.
std::string NumberKeyPart(const QIM_ISAM_COLUMN &col, const std::string &name)
{
    constexpr std::uint32_t kExactDigits = 15;
    // -5 becomes 9999999995, written "09999999995", and 5 becomes "10000000005", so text order
    // follows number order. Even the lowest 32-bit value, -2147483648, stays positive after the
    // lift.
    if (col.usFieldType == FT_INTEGER) return "StrZero(" + name + "+10000000000,11,0)";
    if (col.usFieldType == FT_NUMERIC) {
        const std::uint32_t ulDecimals = std::uint32_t(col.sScale > 0 ? col.sScale : 0);
        // The length counts the decimal point as well. Size 8 with scale 2 gives length 9 and 6
        // whole digits, so the part is "StrZero(name+1000000,10,2)"; -5.25 is then written
        // "0999994.75" and 5.25 "1000005.25".
        const std::uint32_t ulLength = col.ulSize + (ulDecimals ? 1 : 0);
        const std::uint32_t ulWhole = ulDecimals ? ulLength - ulDecimals - 1 : ulLength;
        // The lift adds one digit, hence the + 1. Length 14 is still lifted, length 15 is not.
        if (ulLength + 1 <= kExactDigits)
            return "StrZero(" + name + "+1" + std::string(ulWhole, '0') + "," + std::to_string(ulLength + 1) + "," +
                   std::to_string(ulDecimals) + ")";
    }
    return "StrZero(" + name + ")";
}

// bTyped: the parts written by field type and joined with '+', as DBF keys
// of several columns are.
std::uint32_t BuildKey(QIM_ISAM_TABLE *t, bool bTyped, std::uint32_t ulValidate, std::uint16_t usCount,
                       const std::uint16_t *pusColumns, const std::uint8_t *pucDescending, char *pszBuffer,
                       std::size_t ulBufferSize, std::uint32_t *pulAllDescending, std::uint8_t *pucMarks)
{
    t->pConnection->ulLastError = 0;
    if (ulBufferSize == 0) return Fail(t, QIM_ERR_ISAM_BAD_KEY);
    pszBuffer[0] = 0;
    bool bAll = *pulAllDescending != 0;
    // One ascending column, or no flags at all, clears the result. Flags {1,1} leave it set and
    // the parts plain; flags {1,0} clear it and wrap the first part alone in Descend().
    for (std::uint16_t i = 0; i < usCount; ++i)
        if (!pucDescending || !pucDescending[i]) bAll = false;
    *pulAllDescending = bAll ? 1 : 0;
    const bool bDbf = bTyped || t->usTableType == 1 || t->usTableType == 2;
    // The last column entry is not accepted in a key: with 5 entries, only indexes 0 to 3 pass. No
    // columns gives 0 instead of wrapping.
    const std::uint16_t usFields = t->usColumnCount ? std::uint16_t(t->usColumnCount - 1) : 0;
    std::string s;
    for (std::uint16_t i = 0; i < usCount; ++i) {
        const std::uint16_t us = pusColumns[i];
        // An expression column needs the SQL-to-xBase translation.
        if (us >= usFields) return Fail(t, QIM_ERR_ISAM_BAD_KEY);
        const QIM_ISAM_COLUMN &col = t->pstColumns[us];
        std::string part = col.szName;
        // A single column keeps its bare name and so its own type. Several columns are joined with
        // '+', which needs every part as text that sorts like the value.
        if (bDbf && usCount > 1) {
            switch (col.usFieldType) {
            // 'F' comes before 'T', so false sorts before true.
            case FT_LOGICAL: part = "IIF(" + part + ",'T','F')"; break;
            case FT_NUMERIC:
            case FT_DOUBLE:
            case FT_INTEGER:
            case FT_CURDOUBLE: part = NumberKeyPart(col, part); break;
            case FT_DATE:
            // DtoS writes year, month and day in that order, so the text sorts by date.
            case FT_SHORTDATE: part = "DtoS(" + part + ")"; break;
            case FT_CHARACTER:
            case FT_VARCHAR: break;
            // Other field types have no text form here, so they are refused in a joined key,
            // though a single-column key still takes them.
            default: return Fail(t, QIM_ERR_ISAM_BAD_KEY);
            }
        }
        if (pucDescending && pucDescending[i] && !bAll) part = "Descend(" + part + ")";
        if (i > 0 && !Append(s, ulBufferSize, bDbf ? "+" : ";")) return Fail(t, QIM_ERR_ISAM_BAD_KEY);
        if (!Append(s, ulBufferSize, part)) return Fail(t, QIM_ERR_ISAM_BAD_KEY);
        // Marked by column number, not by position in the key, so pucMarks needs an element for
        // each column that may be named.
        if (pucMarks) pucMarks[us] = 1;
    }
    if (ulValidate) {
        // The API tests xBase expressions: a JXB key's ';'-separated
        // segments are tested one by one.
        std::size_t at = 0;
        // For "A;B" the first pass tests "A" and moves to position 2, the second tests "B", finds
        // no further ';' and ends. A joined key holds no such segments and is tested whole in one
        // pass.
        do {
            const std::size_t end = bDbf ? std::string::npos : s.find(';', at);
            const std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::uint16_t bValid = 0;
            if (JexIsIndexExprValid(t->hTable, part.c_str(), &bValid) != 0 || !bValid)
                return Fail(t, QIM_ERR_ISAM_BAD_KEY);
            at = end == std::string::npos ? end : end + 1;
        } while (at != std::string::npos);
    }
    // The copy fits with its NUL, because Append kept s shorter than ulBufferSize.
    std::memcpy(pszBuffer, s.c_str(), s.size() + 1);
    return 0;
}

} // namespace

// The untyped form: table types 1 and 2 still get parts joined with '+', while others get column
// names separated by ';', as in "A;B".
std::uint32_t QimIsamBuildKeyExpression(QIM_ISAM_TABLE *t, std::uint32_t ulValidate, std::uint16_t usCount,
                                        const std::uint16_t *pusColumns, const std::uint8_t *pucDescending,
                                        char *pszBuffer, std::size_t ulBufferSize, std::uint32_t *pulAllDescending,
                                        std::uint8_t *pucMarks)
{
    return BuildKey(t, false, ulValidate, usCount, pusColumns, pucDescending, pszBuffer, ulBufferSize,
                    pulAllDescending, pucMarks);
}

// Run before an index is created. A requested type of 0 leads to the dictionary's permission
// check, and any other value is treated as a free table. Each refusal sets the API's last error as
// well, so that QimIsamGetErrorText finds the matching text.
std::uint32_t QimIsamCheckIndexRights(QIM_ISAM_TABLE *t, const char *pszFile, const char *pszTag)
{
    QIM_ISAM_CONNECTION *c = t->pConnection;
    c->ulLastError = 0;
    // The user JEXSYS is not asked for the alter right.
    if (t->usRequestedType == 0 && VukStrCmpI(c->szUserName, "JEXSYS") != 0) {
        std::uint32_t ulRights = 0;
        const std::uint32_t e =
            JexDDGetPermissions(c->hConnection, c->szUserName, kObjectTable, t->pszName, nullptr, 1, &ulRights);
        if (e) return Fail(t, e);
        if (!(ulRights & kRightAlter))
            return Fail(t, JexSetLastError(kNoRight, "Must have alter table permission to create indexes in the database."));
    }
    if (t->usRequestedType != 0 && pszFile && *pszFile)
        return Fail(t, JexSetLastError(kInFileOnFreeTable, "The IN FILE option cannot be used with free tables."));
    std::uint32_t hOrder = 0;
    // Here success is the bad case: a handle for the tag means the order already exists.
    if (pszTag && *pszTag && JexGetIndexHandle(t->hTable, pszTag, &hOrder) == 0)
        return Fail(t, JexSetLastError(kOrderExists, nullptr));
    // The lookup that found no such order left an error behind, which must not be read later as
    // the result of a check that passed.
    JexClearLastError();
    return 0;
}

std::uint32_t QimIsamCreateIndex(QIM_ISAM_TABLE *t, const char *pszFile, const char *pszTag, std::uint32_t ulPageSize,
                                 std::uint32_t ulUnique, std::uint16_t usCount, const std::uint16_t *pusColumns,
                                 const std::uint8_t *pucDescending)
{
    if (std::uint32_t e = QimIsamCheckIndexRights(t, pszFile, pszTag)) return e;
    char acKey[1024];
    // Offers an all-descending key, which can be met by the order's own option instead of a
    // Descend() around each part. BuildKey clears it when a column is ascending.
    std::uint32_t ulAll = 1;
    // The client API builds keys from xBase expressions: a JXB key of
    // several columns is one expression of typed parts as well.
    if (std::uint32_t e = BuildKey(t, usCount > 1, 1, usCount, pusColumns, pucDescending, acKey, sizeof acKey, &ulAll,
                                   nullptr))
        return e;
    const std::uint32_t ulOptions = (ulAll ? kOrderDescending : 0) | (ulUnique ? kOrderUnique : 0);
    std::uint32_t hOrder = 0;
    std::uint32_t e = 0;
    const bool bFile = pszFile && *pszFile;
    // An index file named by a statement is a path like a table's.
    char acFile[QIM_ISAM_PATH_MAX + 2] = {};
    if (bFile) {
        // Beside the table's own file.
        char acTable[261] = {}, acDir[261] = {}, acName[261] = {};
        std::uint16_t us = sizeof acTable;
        // A plain file name goes beside the table: for "/data/orders.jxb", "extra.idx" becomes
        // "/data/extra.idx". No extension is added, as the one passed below is null.
        if ((e = JexGetTableFilename(t->hTable, 3, acTable, &us))) return Fail(t, e);
        // Returned directly, because the split has stored its error already; QimIsamMakeTablePath
        // only returns a code, so the line after it goes through Fail.
        if ((e = QimIsamSplitTablePath(t->pConnection, acTable, acDir, acName))) return e;
        if ((e = QimIsamMakeTablePath(acDir, pszFile, nullptr, QIM_ISAM_PATH_MAX, acFile))) return Fail(t, e);
        // Needed although the folder comes from the table, since a qualified file name replaces
        // that folder and a relative one may climb out of it.
        if (!QimIsamPathAllowed(t->pConnection, acFile)) return QimIsamRefuseName(t->pConnection, pszFile);
    }
    // Table type 1 uses the older call. Without a file, the tag is passed in the file's place and
    // no tag is given; other types pass both and always add the compound option.
    if (t->usTableType == 1)
        e = bFile ? JexCreateIndex(t->hTable, acFile, pszTag, acKey, "", nullptr, ulOptions, &hOrder)
                  : JexCreateIndex(t->hTable, pszTag, nullptr, acKey, "", nullptr, ulOptions, &hOrder);
    else
        e = JexCreateIndex61(t->hTable, bFile ? acFile : nullptr, pszTag, acKey, "", nullptr, ulOptions | kOrderCompound,
                             ulPageSize, &hOrder);
    return e ? Fail(t, e) : 0;
}

std::uint32_t QimIsamCreateFtsIndex(QIM_ISAM_TABLE *t, const char *pszFile, const char *pszTag, std::uint16_t usColumn,
                                    std::uint32_t ulPageSize, std::uint32_t ulMinWord, std::uint32_t ulMaxWord,
                                    const QIM_FTS_LISTS &stLists, const std::uint32_t aulFlags[4])
{
    if (std::uint32_t e = QimIsamCheckIndexRights(t, pszFile, pszTag)) return e;
    char acKey[1024];
    // Starts at 0 with no descending flags, so the key is never built or reported as descending.
    std::uint32_t ulAll = 0;
    // Validation is off, so the column name is only checked against the column range and not
    // tested as an expression by the API.
    if (std::uint32_t e = QimIsamBuildKeyExpression(t, 0, 1, &usColumn, nullptr, acKey, sizeof acKey, &ulAll, nullptr))
        return e;
    // Each of the four flags switches one option bit on when it is not zero; the compound option
    // is always set.
    const std::uint32_t ulOptions = (aulFlags[0] ? 128 : 0) | (aulFlags[1] ? 0x40 : 0) | (aulFlags[2] ? 256 : 0) |
                                    (aulFlags[3] ? 512 : 0) | kOrderCompound;
    const std::uint32_t e = JexCreateFTSIndex(
        t->hTable, pszFile && *pszFile ? pszFile : nullptr, pszTag, acKey, ulPageSize, ulMinWord, ulMaxWord,
        stLists.usDefaultDelimiters, stLists.pszDelimiters, stLists.usDefaultNoise, stLists.pszNoise,
        stLists.usDefaultDrop, stLists.pszDrop, stLists.usDefaultConditional, stLists.pszConditional, nullptr, nullptr,
        ulOptions);
    return e ? Fail(t, e) : 0;
}

// The order is found by its tag in the open table, and an unknown tag fails with the lookup's own
// code before anything is deleted.
std::uint32_t QimIsamDropIndex(QIM_ISAM_TABLE *t, const char *pszTag)
{
    t->pConnection->ulLastError = 0;
    std::uint32_t hOrder = 0;
    if (std::uint32_t e = JexGetIndexHandle(t->hTable, pszTag, &hOrder)) return Fail(t, e);
    if (std::uint32_t e = JexDeleteIndex(hOrder)) return Fail(t, e);
    return 0;
}
