// The engine's view of one open table: opening through the client API,
// describing the columns in SQL terms, scans, reading and writing values in
// the engine's C types, appends, writes and deletes, bookmarks, row counts
// and ROWIDs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/jexi.h"
#include "client/vuk_string.h"
#include "qim/qim_errors.h"
#include "qim/qim_isam.h"
#include "qim/qim_memory.h"
#include "qim/qim_statement.h"
#include "runtime/config.h"

namespace {

// Field types of the client API.
enum : std::uint16_t {
    FT_LOGICAL = 1, FT_NUMERIC = 2, FT_DATE = 3, FT_CHARACTER = 4, FT_MEMO = 5, FT_BINARY = 6, FT_IMAGE = 7,
    FT_VARCHAR = 8, FT_SHORTDATE = 9, FT_DOUBLE = 10, FT_INTEGER = 11, FT_SHORTINT = 12, FT_TIME = 13,
    FT_TIMESTAMP = 14, FT_AUTOINC = 15, FT_RAW = 16, FT_CURDOUBLE = 17, FT_MONEY = 18, FT_CICHARACTER = 20,
    FT_GENERAL = 51, FT_PICTURE = 52,
};

// Client API error codes. Some are expected answers that the code below clears and goes on from,
// such as kNotView and kNoFilter in QimIsamRewind; others, such as kNoReadRight and
// kLinkNotSupported, are raised here through JexSetLastError.
constexpr std::uint32_t kTruncated = 5071;
constexpr std::uint32_t kNotView = 5119;
constexpr std::uint32_t kNoFilter = 5037;
constexpr std::uint32_t kNoDictionaryObject = 5132;
constexpr std::uint32_t kBufferTooSmall = 5005;
constexpr std::uint32_t kNoReadRight = 5054;
constexpr std::uint32_t kLinkNotSupported = 5041;
constexpr std::uint32_t kBadOption = 5019;
// Bits of the flags that JexGetIndexFlags answers: the first selects what QimIsamRewind closes,
// the other two steer the index loop in QimIsamDescribeTable.
constexpr std::uint32_t kOrderTemporary = 0x10000;
constexpr std::uint32_t kOrderNotKey = 0x4000;
constexpr std::uint32_t kOrderUnique = 0x1;
constexpr std::uint32_t kOpenRead = 0x10;
constexpr std::uint32_t kOpenExplicitFile = 0x200000;
// Given as the row count of a cursor of kind 2, in place of asking the API for the number.
constexpr std::uint32_t kRowEstimate = 5000000;
constexpr std::uint16_t kPropertyPrimaryKey = 202;

// A character's position here is its 6-bit value, so 'A' is 0 and '/' is 63. QimIsamMakeRowid and
// QimIsamDecodeRowid both depend on this order; changing it would make ROWIDs already handed out
// point at other records.
const char kRowidDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A field by its 1-based number, as the API takes it in its name argument.
const char *Field(std::uint16_t usColumn) { return reinterpret_cast<const char *>(std::uintptr_t(usColumn) + 1); }

// Table types 1 and 2 follow rules of their own: an empty field is reported through the indicator
// and not as a null, unique indexes are passed over, and deleted records have to be looked for.
bool IsDbf(const QIM_ISAM_TABLE *t) { return t->usTableType == 1 || t->usTableType == 2; }
// The ROWID is an extra column placed after the table's real fields, so it has the last column
// number and no field behind it in the API.
bool IsRowid(const QIM_ISAM_TABLE *t, std::uint16_t us) { return us + 1 == t->usColumnCount; }
// These types are read piece by piece through JexGetBinary and not as text.
bool IsBinaryLike(std::uint16_t us) { return us == FT_BINARY || us == FT_IMAGE || us == FT_GENERAL || us == FT_PICTURE; }

std::uint32_t Fail(QIM_ISAM_TABLE *t, std::uint32_t e) { return QimIsamSetError(t->pConnection, e); }

// A product above ulMax gives 99, not ulMax. For a numeric of length 1, 8 * 1 - 16 wraps to
// 4294967288 and so gives 99; the cap by size in DescribeColumn then brings it down to 30.
std::uint16_t Capped(std::uint32_t ulProduct, std::uint32_t ulMax)
{
    // The products are unsigned: a negative one is large.
    return std::uint16_t(ulProduct <= ulMax ? ulProduct : 99);
}

// Fills a column from its field type; 2004 for a type the engine does not know.
std::uint32_t DescribeColumn(QIM_ISAM_COLUMN &c, std::uint32_t ulLength, std::uint16_t usDecimals, bool bDbf)
{
    // The default for the cases below, some of which override it. Scale, selectivity and the money
    // mark are set only where they apply, so the column must come in zeroed.
    c.sNullable = 1;
    switch (c.usFieldType) {
    case FT_LOGICAL: c.sSqlType = -7; c.ulSize = 1; c.usSelectivity = 5; break;
    case FT_NUMERIC: {
        c.sSqlType = 2;
        // With decimals, one character of the field's length goes to the decimal point and is not
        // a digit.
        c.ulSize = usDecimals ? ulLength - 1 : ulLength;
        c.sScale = std::int16_t(usDecimals);
        std::uint16_t us = Capped(8 * ulLength - 16, 96);
        // Short numbers can hold few distinct values, so their size caps the selectivity. Length
        // 10 with 2 decimals gives size 9 and a product of 64, which the cap for up to 14 digits
        // lowers to 60.
        const std::uint16_t usCap = c.ulSize <= 7 ? 30 : c.ulSize <= 14 ? 60 : c.ulSize <= 20 ? 90 : 0xFFFF;
        c.usSelectivity = us < usCap ? us : usCap;
        break;
    }
    case FT_DATE:
    case FT_SHORTDATE: c.sSqlType = 9; c.ulSize = 10; c.usSelectivity = 30; break;
    case FT_CHARACTER:
    case FT_CICHARACTER: c.sSqlType = 1; c.ulSize = ulLength; c.usSelectivity = Capped(6 * ulLength, 99); break;
    // The selectivity stays 0 for memo, binary and raw types, and the last loop of
    // QimIsamDescribeTable leaves a 0 alone.
    case FT_MEMO: c.sSqlType = -1; c.ulSize = 2147483640u; break;
    case FT_BINARY:
    case FT_IMAGE:
    case FT_GENERAL:
    case FT_PICTURE: c.sSqlType = -4; c.ulSize = 2147483647u; break;
    case FT_VARCHAR: c.sSqlType = -1; c.ulSize = 64000; c.usSelectivity = Capped(6 * ulLength - 36, 98); break;
    case FT_DOUBLE:
    case FT_CURDOUBLE: c.sSqlType = 8; c.ulSize = 15; c.usSelectivity = 90; c.sNullable = bDbf ? 0 : 1; break;
    case FT_INTEGER: c.sSqlType = 4; c.ulSize = 10; c.usSelectivity = 60; c.sNullable = bDbf ? 0 : 1; break;
    case FT_SHORTINT: c.sSqlType = 5; c.ulSize = 5; c.usSelectivity = 30; c.sNullable = bDbf ? 0 : 1; break;
    case FT_TIME: c.sSqlType = 10; c.ulSize = 8; c.usSelectivity = 50; c.sNullable = bDbf ? 0 : 1; break;
    case FT_TIMESTAMP: c.sSqlType = 11; c.ulSize = 23; c.usSelectivity = 80; break;
    // A selectivity of 100 is exempt from the halving that QimIsamDescribeTable applies to columns
    // that lead no index.
    case FT_AUTOINC: c.sSqlType = 4; c.ulSize = 10; c.usSelectivity = 100; c.sNullable = 0; break;
    case FT_RAW: c.sSqlType = -2; c.ulSize = ulLength; break;
    case FT_MONEY: c.sSqlType = 2; c.ulSize = 22; c.sScale = 4; c.usSelectivity = 70; c.lMoney = 1; break;
    default: return QIM_ERR_ISAM_ERROR;
    }
    return 0;
}

// Turns the engine's kind of open into API option bits. Read, update, insert and delete all carry
// the kOpenRead bit, the last three with one more bit each. The plain kinds carry none of these,
// which is why QimIsamDescribeTable checks the read right that was actually granted.
std::uint32_t OpenOptions(std::uint16_t usKind, std::uint32_t *pul)
{
    switch (usKind) {
    case QIM_ISAM_OPEN_PLAIN:
    case QIM_ISAM_OPEN_PLAIN5: *pul = 0x20000; return 0;
    case QIM_ISAM_OPEN_READ: *pul = 0x20010; return 0;
    case QIM_ISAM_OPEN_UPDATE: *pul = 0x20030; return 0;
    case QIM_ISAM_OPEN_INSERT: *pul = 0x20050; return 0;
    case QIM_ISAM_OPEN_DELETE: *pul = 0x20090; return 0;
    default: return kBadOption;
    }
}

// The whole text of a field at the current row.
std::uint32_t ReadWhole(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::vector<char> *pv)
{
    // Memo and varchar fields are asked for the length of the current row's value, the other types
    // for the field's length.
    const std::uint16_t usType = t->pstColumns[usColumn].usFieldType;
    std::uint32_t ul = 0;
    std::uint32_t e = usType == FT_MEMO || usType == FT_VARCHAR ? JexGetMemoLength(t->hTable, Field(usColumn), &ul)
                                                              : JexGetFieldLength(t->hTable, Field(usColumn), &ul);
    if (e) return e;
    // One byte more than the text, as JexGetField puts a NUL after it and counts the room for
    // that.
    pv->assign(std::size_t(ul) + 1, 0);
    std::uint32_t n = ul + 1;
    if ((e = JexGetField(t->hTable, Field(usColumn), pv->data(), &n, 0))) return e;
    // n comes back as the length read. Taking the smaller of the two drops the spare NUL byte, so
    // the vector's size is the text's length.
    pv->resize(n < ul ? n : ul);
    return 0;
}

// The row's date as its 8-digit text; false for an empty date.
bool JulianToDate(std::int32_t lJulian, QIM_C_DATE_VALUE *p)
{
    *p = {};
    // The result is already zeroed here, so a caller that ignores the return value, as
    // QimIsamGetColumnData does, hands out a date of all zeros.
    if (lJulian == 0) return false;
    char ac[16] = {};
    std::uint16_t us = sizeof ac;
    if (JexConvertJulianToString(double(lJulian), ac, &us) != 0 || us < 8) return false;
    auto num = [&](int i, int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) v = v * 10 + (ac[i + k] - '0');
        return v;
    };
    // The text is year, month and day without separators: "20240315" gives 2024, 3 and 15.
    p->sYear = std::int16_t(num(0, 4));
    p->usMonth = std::uint16_t(num(4, 2));
    p->usDay = std::uint16_t(num(6, 2));
    return true;
}

// Goes through text because the API converts a date string to the day number that JexSetJulian
// stores; the 5th of March 2024 is passed as "20240305".
std::uint32_t SetDate(QIM_ISAM_TABLE *t, std::uint16_t usColumn, const QIM_C_DATE_VALUE &d)
{
    char ac[32];
    // The widths are minimums, so parts out of range make a longer text, at most 16 characters,
    // which still fits the buffer.
    std::snprintf(ac, sizeof ac, "%04d%02u%02u", int(d.sYear), unsigned(d.usMonth), unsigned(d.usDay));
    double dJulian = 0;
    if (std::uint32_t e = JexConvertStringToJulian(ac, std::uint16_t(std::strlen(ac)), &dJulian)) return e;
    return JexSetJulian(t->hTable, Field(usColumn), std::int32_t(dJulian));
}

// Closes a table whose open failed; the failure stays the thread's last
// error with its text.
void CloseAfterFailure(std::uint32_t h)
{
    // The error is read before the table is closed, because the close and the clearing after it
    // would lose the code and text that explain the failed open.
    std::uint32_t ulCode = 0;
    char ac[601] = {};
    std::uint16_t us = sizeof ac - 1;
    // If the text can't be read it is dropped, but a code that was obtained is still put back.
    if (JexGetLastError(&ulCode, ac, &us) != 0) ac[0] = 0;
    JexCloseTable(h);
    JexClearLastError();
    if (ulCode) JexSetLastError(ulCode, ac[0] ? ac : nullptr);
}

// Write a row; on failure the pending change goes and the write's error
// stays the thread's last error.
std::uint32_t WriteOrCancel(QIM_ISAM_TABLE *t)
{
    // Shared by QimIsamWriteRow and QimIsamDeleteRow. The error is saved first, then the update is
    // cancelled, then the error is put back, since the cancel is an API call of its own and may
    // replace the last error.
    const std::uint32_t e = JexWriteRecord(t->hTable);
    if (!e) return 0;
    std::uint32_t ulCode = 0;
    char ac[601] = {};
    std::uint16_t us = sizeof ac - 1;
    if (JexGetLastError(&ulCode, ac, &us) != 0) ac[0] = 0;
    JexCancelUpdate(t->hTable);
    JexClearLastError();
    // If the API kept no code of its own, the write's return value stands in for it.
    JexSetLastError(ulCode ? ulCode : e, ac[0] ? ac : nullptr);
    return Fail(t, e);
}

} // namespace

// Builds the 18 characters of a ROWID: the table's 12-character prefix and the record number as
// six base-64 digits, highest first. No NUL is written, so pcOut needs exactly 18 bytes. Record 65
// is 1 * 64 + 1 and ends in "AAAABB". Six digits hold 36 bits, enough for any 32-bit record
// number.
void QimIsamMakeRowid(const char *pcPrefix, std::uint32_t ulRecord, char *pcOut)
{
    std::memcpy(pcOut, pcPrefix, 12);
    // Filled from the last digit back, since the lowest six bits are taken off first.
    for (int i = 5; i >= 0; --i) {
        pcOut[12 + i] = kRowidDigits[ulRecord & 63];
        ulRecord >>= 6;
    }
}

// Builds the engine's description around a table handle that is already open. On success the new
// object holds the handle and QimIsamCloseTable closes it; on failure *ppTable stays null and the
// handle is left open for the caller to close.
std::uint32_t QimIsamDescribeTable(QIM_ISAM_CONNECTION *c, std::uint32_t h, const char *pszName,
                                   std::uint16_t usOpenKind, std::uint32_t ulAllSegments,
                                   std::uint16_t usRequestedType, QIM_ISAM_TABLE **ppTable)
{
    *ppTable = nullptr;
    c->ulLastError = 0;
    JexSetExact22(h, 1);
    std::uint16_t usFields = 0;
    if (std::uint32_t e = JexGetNumFields(h, &usFields)) return QimIsamSetError(c, e);
    // One column more than there are fields, for the ROWID.
    const std::uint16_t usColumns = std::uint16_t(usFields + 1);
    std::uint16_t usType = usRequestedType;
    // The type is asked for only when the caller did not fix one.
    if (!usType)
        if (std::uint32_t e = JexGetTableType(h, &usType)) return QimIsamSetError(c, e);
    std::uint32_t ulOptions = 0;
    if (std::uint32_t e = JexGetTableOpenOptions(h, &ulOptions)) return QimIsamSetError(c, e);
    // The plain kind opens without asking for the read right, so a missing right does not show at
    // the open and has to be turned into an error here.
    if (usOpenKind == QIM_ISAM_OPEN_PLAIN && !(ulOptions & kOpenRead))
        return QimIsamSetError(c, JexSetLastError(kNoReadRight, "Read permission not granted."));

    const std::size_t ulName = std::strlen(pszName) + 1;
    // Table, column array and name share one block, so they are released together by one QimFree.
    // A column pointer is therefore no longer valid once the table is freed.
    const std::size_t ulBytes = sizeof(QIM_ISAM_TABLE) + sizeof(QIM_ISAM_COLUMN) * usColumns + ulName;
    auto *t = static_cast<QIM_ISAM_TABLE *>(QimAlloc(ulBytes));
    if (!t) return QimIsamSetError(c, QIM_ERR_ISAM_MEMORY);
    // Only the fields that differ from zero are filled in from here on. Counters and marks such as
    // usKeySegments and ucIndexMark are added to or tested without being set first, so the block
    // has to start zeroed.
    t->pstColumns = reinterpret_cast<QIM_ISAM_COLUMN *>(t + 1);
    t->pszName = reinterpret_cast<char *>(t->pstColumns + usColumns);
    std::memcpy(t->pszName, pszName, ulName);
    t->usColumnCount = usColumns;
    t->pConnection = c;
    t->sReserved = -1;
    t->hTable = h;
    t->ulRowLimit = 0xFFFFFFFF;
    t->ulScanStart = 1;
    t->usRequestedType = usRequestedType;
    t->usTableType = usType;
    t->ulOpenOptions = ulOptions;
    // A table that is no cursor of a statement fails the question: a real table.
    std::uint8_t ucLive = 0;
    // The kind is 0 for a real table, 1 for a cursor whose live flag is set and 2 for one where it
    // is not. QimIsamGetRowCount chooses its way of counting by it.
    if (JexSqlPeekStatement(h, &ucLive) == 0) {
        t->ucCursorKind = ucLive ? 1 : 2;
    } else {
        t->ucCursorKind = 0;
        // The failed question is an answer here, not an error, and must not remain as the thread's
        // last error.
        JexClearLastError();
    }
    // Frees the block on any later failure. It does not touch the handle, which still belongs to
    // the caller.
    auto fail = [&](std::uint32_t e) {
        QimFree(t);
        return QimIsamSetError(c, e);
    };

    for (std::uint16_t i = 0; i < usFields; ++i) {
        QIM_ISAM_COLUMN &col = t->pstColumns[i];
        std::uint16_t us = sizeof col.szName;
        if (std::uint32_t e = JexGetFieldName(h, std::uint16_t(i + 1), col.szName, &us))
            return fail(e == kBufferTooSmall ? QIM_ERR_ISAM_NAME_TOO_LONG : e);
        // placeholder
        std::uint32_t ulLength = 0;
        std::uint16_t usDecimals = 0, usPermissions = 0;
        if (std::uint32_t e = JexGetFieldType(h, Field(i), &col.usFieldType)) return fail(e);
        if (std::uint32_t e = JexGetFieldLength(h, Field(i), &ulLength)) return fail(e);
        if (std::uint32_t e = JexGetColumnPermissions(h, std::uint16_t(i + 1), &usPermissions)) return fail(e);
        col.ucPermissions = std::uint8_t(usPermissions);
        if (col.usFieldType == FT_NUMERIC)
            if (std::uint32_t e = JexGetFieldDecimals(h, Field(i), &usDecimals)) return fail(e);
        // placeholder
        col.sPropertyId = -1;
        if (std::uint32_t e = DescribeColumn(col, ulLength, usDecimals, usType == 1 || usType == 2)) return fail(e);
    }
    // The ROWID column is described by hand, since the API has no field for it. Its field type is
    // left unset.
    QIM_ISAM_COLUMN &rowid = t->pstColumns[usFields];
    std::memcpy(rowid.szName, "ROWID", 6);
    rowid.sSqlType = 1;
    rowid.ulSize = QIM_ROWID_LENGTH;
    rowid.ucPermissions = 255;
    rowid.sPropertyId = -1;
    // Read once and kept, as both making and checking a ROWID need these 12 characters.
    if (std::uint32_t e = JexGetROWIDPrefix(h, t->acRowidPrefix, 12)) return fail(e);
    // A dictionary can name the table's primary key index. Failing to get the name is not fatal:
    // it is left empty and the index loop then takes the first unique index that qualifies.
    if (c->ucDictionary) {
        std::uint16_t us = sizeof t->szPrimaryKey - 1;
        if (JexDDGetTableProperty(c->hConnection, pszName, kPropertyPrimaryKey, t->szPrimaryKey, &us) != 0) {
            t->szPrimaryKey[0] = 0;
            JexClearLastError();
        }
    }
    // A copy, because szPrimaryKey is overwritten below with the name of the index chosen.
    const std::string strDictionaryKey = t->szPrimaryKey;

    // Index marks, key segments and the primary key.
    bool bPrimary = false;
    const bool bDbf = usType == 1 || usType == 2;
    // There is no count to go by: the orders are numbered from 1, and the first number without a
    // handle ends the loop. The error this leaves is cleared after the loop.
    for (std::uint16_t usOrder = 1;; ++usOrder) {
        std::uint32_t hOrder = 0;
        if (JexGetIndexHandleByOrder(h, usOrder, &hOrder) != 0) break;
        std::uint32_t ulFlags = 0;
        if (JexGetIndexFlags(hOrder, &ulFlags) != 0 || (ulFlags & kOrderNotKey)) continue;
        const bool bUnique = (ulFlags & kOrderUnique) != 0;
        // On these table types a unique index gives neither a mark nor key segments.
        if (bUnique && bDbf) continue;
        std::uint16_t ausFields[15] = {};
        // Room for the field numbers going in, the number of segments coming out. A room of 2 is
        // enough to tell a single-segment index from a longer one, which the mark below depends
        // on.
        std::uint16_t usCount = ulAllSegments ? 15 : 2;
        if (JexGetSegmentFieldNumbers(hOrder, ausFields, &usCount) != 0 || usCount == 0) continue;
        // Counts the leading segments that are real fields, stopping at the first 0 or number out
        // of range. The check also keeps the column lookups below inside the array.
        std::uint16_t usUsed = 0;
        while (usUsed < usCount && ausFields[usUsed] != 0 && ausFields[usUsed] <= usFields) ++usUsed;
        // The sum over all indexes accepted so far, not the count of one index.
        t->usKeySegments = std::uint16_t(t->usKeySegments + usUsed);
        if (usUsed == 0) continue;
        QIM_ISAM_COLUMN &lead = t->pstColumns[ausFields[0] - 1];
        // Mark 2 means the column alone is a unique key, mark 1 that it leads some other index. A
        // 2 replaces a 1 but not the reverse, so the order in which the indexes come does not
        // matter. Columns after the first segment get no mark.
        if (bUnique && usCount == 1) lead.ucIndexMark = 2;
        else if (!lead.ucIndexMark) lead.ucIndexMark = 1;
        char acOrder[130] = {};
        std::uint16_t usName = sizeof acOrder - 1;
        if (JexGetIndexName(hOrder, acOrder, &usName) != 0) acOrder[0] = 0;
        // With a key name from the dictionary only the index of that name, in any letter case, can
        // become the primary key; without one any name will do.
        const bool bNamed = strDictionaryKey.empty() || VukStrCmpI(strDictionaryKey.c_str(), acOrder) == 0;
        if (bUnique && !bPrimary && !bDbf && bNamed) {
            bPrimary = true;
            // Positions count from 1, so an index on two fields gives its first field 1 and its
            // second 2. Columns outside the key keep 0.
            for (std::uint16_t k = 0; k < usUsed; ++k) t->pstColumns[ausFields[k] - 1].usKeyPosition = std::uint16_t(k + 1);
            // Copies the whole 130-byte buffer, so szPrimaryKey must not be made smaller than
            // acOrder.
            std::memcpy(t->szPrimaryKey, acOrder, sizeof acOrder);
        }
    }
    JexClearLastError();
    // Without a primary key the ROWID takes its place as the one column that identifies a row.
    if (!bPrimary) rowid.usKeyPosition = 1;
    for (std::uint16_t i = 0; i < usColumns; ++i) {
        QIM_ISAM_COLUMN &col = t->pstColumns[i];
        // A column that leads no index is worth half, but at least 1: an integer's 60 becomes 30
        // and a 1 stays 1. The values 0 and 100 are left as they are.
        if (col.ucIndexMark == 0 && col.usSelectivity != 0 && col.usSelectivity != 100) {
            col.usSelectivity = std::uint16_t(col.usSelectivity / 2 ? col.usSelectivity / 2 : 1);
        } else if (col.ucIndexMark == 2) {
            // A unique column gets the highest selectivity. The mark then returns to 1, so after
            // this loop a mark says just whether the column leads an index.
            col.usSelectivity = 100;
            col.ucIndexMark = 1;
        }
    }
    *ppTable = t;
    return 0;
}

// Opens a table in up to two tries. Dictionary names, names starting with '#' and explicit files
// go to the API directly; free tables, and dictionary names that the dictionary does not have or
// that are qualified, are resolved to a path first. The handle then gets its record cache and its
// description, and each failure after the open closes it again.
std::uint32_t QimIsamOpenTable(QIM_ISAM_CONNECTION *c, const char *pszLink, const char *pszName, const char *pszFile,
                               std::uint32_t ulShared, std::uint16_t usOpenKind, std::uint32_t ulAllSegments,
                               QIM_ISAM_TABLE **ppTable, void *pAux)
{
    (void)pAux;
    *ppTable = nullptr;
    c->ulLastError = 0;
    // A link that names the connection's own path is the same as no link.
    if (pszLink && VukStrCmpI(pszLink, c->szPath) == 0) pszLink = nullptr;
    if (pszLink && VukStrCmpI(pszLink, "system") == 0)
        return QimIsamSetError(c, QIM_ERR_ISAM_NOT_SUPPORTED);   // the System tables are served elsewhere
    if (pszLink && !c->ucDictionary) {
        char ac[320];
        // The link's name is cut at 255 characters so that the fixed text after it still fits the
        // buffer.
        std::snprintf(ac, sizeof ac, "%.255s - link object is not supported on free connection.", pszLink);
        return QimIsamSetError(c, JexSetLastError(kLinkNotSupported, ac));
    }
    std::uint32_t ulOptions = 0;
    if (std::uint32_t e = OpenOptions(usOpenKind, &ulOptions)) return QimIsamSetError(c, JexSetLastError(e, nullptr));
    // Shared or exclusive is the caller's choice and is independent of the kind of open.
    ulOptions |= ulShared ? JEX_SHARED : JEX_EXCLUSIVE;
    if (pszFile) ulOptions |= kOpenExplicitFile;

    std::uint32_t h = 0;
    std::uint32_t e = 0;
    std::uint16_t usRequested = c->usTableType;
    bool bOpened = false;
    const char *pszTarget = pszFile ? pszFile : pszName;
    if (c->ucDictionary || pszName[0] == '#' || pszFile) {
        std::string strName = pszTarget;
        if (pszLink) {
            // The 3 is for the colons added below: a link L and a table T become ":L::T". The
            // limit holds for the finished name.
            if (std::strlen(pszLink) + std::strlen(pszTarget) + 3 > 253) return QimIsamSetError(c, QIM_ERR_ISAM_PATH_TOO_LONG);
            strName = std::string(":") + pszLink + "::" + pszTarget;
        }
        const bool bDictionaryName = c->ucDictionary && pszName[0] != '#' && !pszFile;
        // An explicit path is checked before the API gets to see it, so a refused file is not
        // opened at all.
        if (pszFile && !QimIsamPathAllowed(c, pszFile)) return QimIsamRefuseName(c, pszFile);
        // A qualified dictionary name skips this try and goes straight to the path resolution
        // below.
        if (!bDictionaryName || !QimIsamIsQualified(pszName)) {
            // With 0 no type is imposed on a dictionary table, and QimIsamDescribeTable asks the
            // open handle for the type instead.
            usRequested = bDictionaryName ? 0 : c->usTableType;
            e = JexOpenTable(c->hConnection, strName.c_str(), nullptr, usRequested, c->usCharType, c->usLockType,
                             c->usRightsOption, ulOptions, &h);
            bOpened = e == 0;
            // Only one failure leads on to the second try: a dictionary name that the dictionary
            // does not know. Any other error is final, so a table that is present but refused is
            // not opened by its path instead.
            if (e && !(bDictionaryName && e == kNoDictionaryObject)) return QimIsamSetError(c, e);
            if (e) JexClearLastError();
        }
    }
    if (!bOpened) {
        char acPath[261];
        if ((e = QimIsamResolveTableName(c, pszName, acPath))) return e;
        // Set again because a failed dictionary try leaves 0 here, while a table opened by path
        // takes the connection's type.
        usRequested = c->usTableType;
        if ((e = JexOpenTable(c->hConnection, acPath, nullptr, usRequested, c->usCharType, c->usLockType,
                              c->usRightsOption, ulOptions, &h)))
            return QimIsamSetError(c, e);
        // The check needs the open handle, so it comes after the open and the table is closed
        // again if it fails.
        if ((e = QimIsamCheckTableEncryption(c, pszName, h))) {
            CloseAfterFailure(h);
            return QimIsamSetError(c, e);
        }
    }
    // Only tables opened for reading get a record cache, of the configured size or 10 records when
    // that is 0. The other kinds set it to 0.
    const std::uint16_t usCache =
        usOpenKind == QIM_ISAM_OPEN_READ ? (gusQueryRecordCacheValue ? gusQueryRecordCacheValue : 10) : 0;
    if ((e = JexCacheRecords(h, usCache))) {
        CloseAfterFailure(h);
        return QimIsamSetError(c, e);
    }
    if ((e = QimIsamDescribeTable(c, h, pszName, usOpenKind, ulAllSegments, usRequested == 0 ? 0 : usRequested,
                                  ppTable))) {
        // QimIsamDescribeTable has freed its own memory but left the handle open, so it is closed
        // here.
        CloseAfterFailure(h);
        return QimIsamSetError(c, e);
    }
    return 0;
}

// The same open with no explicit file, so the table is found by its name alone.
std::uint32_t QimIsamOpenTableByName(QIM_ISAM_CONNECTION *c, const char *pszLink, const char *pszName,
                                     std::uint32_t ulShared, std::uint16_t usOpenKind, std::uint32_t ulAllSegments,
                                     QIM_ISAM_TABLE **ppTable, void *pAux)
{
    return QimIsamOpenTable(c, pszLink, pszName, nullptr, ulShared, usOpenKind, ulAllSegments, ppTable, pAux);
}

// Closes and frees everything even when a step fails, and returns the first failure of the close.
// A null table counts as closed.
std::uint32_t QimIsamCloseTable(QIM_ISAM_TABLE *t)
{
    if (!t) return 0;
    QIM_ISAM_CONNECTION *c = t->pConnection;
    // An error from before the close is kept, so that closing up after a failed operation does not
    // hide why it failed.
    const std::uint32_t ulEarlier = c->ulLastError;
    std::uint32_t ulFirst = 0;
    auto keep = [&](std::uint32_t e) {
        if (e && !ulFirst) ulFirst = e;
    };
    // A table object with field text but no handle stands for a table not created yet. Its file is
    // made at this point and closed again below.
    if (!t->hTable && t->pszFieldText) {
        std::uint32_t h = 0;
        keep(JexCreateTable(c->hConnection, t->pszName, nullptr, c->usTableType, c->usCharType, c->usLockType,
                            c->usRightsOption, c->usMemoBlockSize, t->pszFieldText, &h));
        // Taken over so that the common close below also closes the newly created table.
        t->hTable = h;
    } else if (t->hTable) {
        keep(JexCloseAllIndexes(t->hTable));
    }
    QimFree(t->pszFieldText);
    QimFree(t->pszFilterText);
    // The columns lie inside the block of t, so their texts have to be freed before it.
    for (std::uint16_t i = 0; i < t->usColumnCount; ++i) {
        QimFree(t->pstColumns[i].pszComment);
        QimFree(t->pstColumns[i].pszDefault);
    }
    // Copied out because t is gone by the time the handle is closed.
    const std::uint32_t h = t->hTable;
    QimFree(t);
    if (h) keep(JexCloseTable(h));
    // The connection keeps the earlier error if there was one, while the return value tells about
    // the close alone.
    c->ulLastError = ulEarlier ? ulEarlier : ulFirst;
    return ulFirst;
}

// Takes off what the last scan put on the table, so that a new one can be set up. The start flag
// and the row counter are not touched here; QimIsamRestartScan resets those.
std::uint32_t QimIsamRewind(QIM_ISAM_TABLE *t)
{
    t->pConnection->ulLastError = 0;
    t->ulRowLimit = 0xFFFFFFFF;
    t->ulRowidRecord = 0;
    t->ulEmpty = 0;
    // A view's cursor is run again and comes back without any of the last
    // scan's state; the handle may be another one.
    std::uint32_t e = JexRefreshView(&t->hTable);
    // The orders and scopes of the old run went with it, so their handles are just forgotten and
    // not closed.
    if (e == 0) {
        t->hJoinOrder = 0;
        t->usJoinSegments = 0;
        t->ulScoped = 0;
        t->hScanOrder = 0;
        QimFree(t->pszFilterText);
        t->pszFilterText = nullptr;
        return 0;
    }
    // "Not a view" is the normal answer for an ordinary table; any other error ends the rewind.
    if (e != kNotView) return Fail(t, e);
    JexClearLastError();
    // Any other table: the filters, scopes and temporary orders of the last
    // scan are taken off.
    e = JexClearWYX(t->hTable);
    // A table that had no filter is already in the wanted state.
    if (e == kNoFilter) {
        JexClearLastError();
        e = 0;
    }
    if (e) return Fail(t, e);
    if ((e = JexClearCursorWYX(t->hTable))) return Fail(t, e);
    if (t->ulScoped) {
        if ((e = JexClearAllScopes(t->hTable))) return Fail(t, e);
        t->ulScoped = 0;
    }
    QimFree(t->pszFilterText);
    t->pszFilterText = nullptr;
    std::uint16_t usCount = 0;
    if ((e = JexGetNumIndexes(t->hTable, &usCount))) return Fail(t, e);
    // Counted down, so that closing an order cannot shift the numbers of those still to be
    // visited.
    for (std::uint16_t us = usCount; us >= 1; --us) {
        std::uint32_t hOrder = 0, ulFlags = 0;
        if (JexGetIndexHandleByOrder(t->hTable, us, &hOrder) != 0 || JexGetIndexFlags(hOrder, &ulFlags) != 0) continue;
        if (!(ulFlags & kOrderTemporary)) continue;
        // Forgotten before the close, because QimIsamFetchNext moves on hScanOrder whenever it is
        // not 0.
        if (hOrder == t->hScanOrder) t->hScanOrder = 0;
        if (hOrder == t->hJoinOrder) t->hJoinOrder = 0;
        if ((e = JexCloseIndex(hOrder))) return Fail(t, e);
    }
    // Orders skipped by the continue above may have left an error behind.
    JexClearLastError();
    return 0;
}

// Starts the same scan over: the next fetch goes to the first row again and the row limit counts
// from 0. Filters, scopes and the order stay as they are.
std::uint32_t QimIsamRestartScan(QIM_ISAM_TABLE *t)
{
    t->ulScanStart = 1;
    t->ulRowsFetched = 0;
    return 0;
}

// Moves to the next row of the scan and leaves the record current for QimIsamGetColumnData. The
// end is reported as QIM_ERR_ISAM_NO_DATA, whether it comes from an empty scan, the row limit or
// the last row.
std::uint32_t QimIsamFetchNext(QIM_ISAM_TABLE *t)
{
    t->pConnection->ulLastError = 0;
    if (t->ulEmpty) return Fail(t, QIM_ERR_ISAM_NO_DATA);
    std::uint32_t e = 0;
    // A scan for one known ROWID goes straight to its record and yields at most one row: the
    // cleared start flag makes the second fetch answer no data.
    if (t->ulRowidRecord) {
        if (!t->ulScanStart) return Fail(t, QIM_ERR_ISAM_NO_DATA);
        t->ulScanStart = 0;
        if ((e = JexGotoRecord(t->hTable, t->ulRowidRecord))) {
            JexClearLastError();
            // The API's reason is replaced, since for the caller the ROWID simply leads to no row.
            return Fail(t, QIM_ERR_ISAM_BAD_ROWID);
        }
        std::uint16_t bEof = 0, bDeleted = 0, bShowDeleted = 0;
        if ((e = JexAtEOF(t->hTable, &bEof))) return Fail(t, e);
        // A record can exist and still be marked deleted on these table types; it counts as
        // missing unless deleted records are being shown.
        if (!bEof && IsDbf(t)) {
            if ((e = JexIsRecordDeleted(t->hTable, &bDeleted)) || (e = JexGetDeleted(&bShowDeleted))) return Fail(t, e);
        }
        if (bEof || (bDeleted && !bShowDeleted)) return Fail(t, QIM_ERR_ISAM_BAD_ROWID);
        ++t->ulRowsFetched;
        return 0;
    }
    // With a limit of 10, the eleventh fetch stops here without moving the table.
    if (t->ulRowsFetched >= t->ulRowLimit) return Fail(t, QIM_ERR_ISAM_NO_DATA);
    // The order, if there is one, decides the sequence of rows; the end is tested on the table
    // itself.
    const std::uint32_t hMove = t->hScanOrder ? t->hScanOrder : t->hTable;
    if (t->ulScanStart) {
        // Cleared before the move, so a fetch after a failed first move skips on and does not
        // start again.
        t->ulScanStart = 0;
        e = t->ulBackwards ? JexGotoBottom(hMove) : JexGotoTop(hMove);
    } else {
        e = JexSkip(hMove, t->ulBackwards ? -1 : 1);
    }
    if (e) return Fail(t, e);
    std::uint16_t bEnd = 0;
    // A backwards scan runs out at the beginning of the table, a forward one at its end. An empty
    // table is caught here on the first fetch.
    if ((e = t->ulBackwards ? JexAtBOF(t->hTable, &bEnd) : JexAtEOF(t->hTable, &bEnd))) return Fail(t, e);
    if (bEnd) return Fail(t, QIM_ERR_ISAM_NO_DATA);
    ++t->ulRowsFetched;
    return 0;
}

// Reads one value of the current row into a C type. A length of -1 means null. The indicator is 1
// for an empty field and 2 for a stored zero on table types 1 and 2, where the value alone can't
// tell the two apart. Long values can be fetched in pieces through ulOffset.
std::uint32_t QimIsamGetColumnData(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::uint32_t ulOffset,
                                   std::int16_t sCType, void *pvBuffer, std::int32_t lBufferLength,
                                   std::int32_t *plLength, std::int16_t *psIndicator)
{
    t->pConnection->ulLastError = 0;
    *psIndicator = 0;
    *plLength = 0;
    if (usColumn >= t->usColumnCount) return Fail(t, QIM_ERR_ISAM_ERROR);
    char *pc = static_cast<char *>(pvBuffer);
    std::uint32_t e = 0;
    if (IsRowid(t, usColumn)) {
        // A ROWID is handed out as characters only and needs 18 bytes; the text gets no NUL.
        if (sCType != QIM_C_CHAR || lBufferLength <= 17) return Fail(t, QIM_ERR_ISAM_ERROR);
        std::uint32_t ulRecord = 0;
        if ((e = JexGetRecordNum(t->hTable, 2, &ulRecord))) return Fail(t, e);
        QimIsamMakeRowid(t->acRowidPrefix, ulRecord, pc);
        *plLength = QIM_ROWID_LENGTH;
        return 0;
    }
    const QIM_ISAM_COLUMN &col = t->pstColumns[usColumn];
    const std::uint16_t usType = col.usFieldType;
    const char *f = Field(usColumn);
    std::uint16_t bEmpty = 0;
    if ((e = JexIsEmpty(t->hTable, f, &bEmpty))) return Fail(t, e);
    const bool bDbf = IsDbf(t);
    // Other table types report an empty field as null and leave the buffer untouched.
    if (bEmpty && !bDbf) {
        *plLength = -1;
        return 0;
    }
    if (bEmpty && ((usType >= 1 && usType <= 7) || usType == FT_SHORTDATE)) *psIndicator = 1;

    switch (sCType) {
    case QIM_C_CHAR:
    case QIM_C_BINARY: {
        // Character data keeps one byte of the buffer back for a NUL, binary data uses all of it.
        const std::uint32_t ulNul = sCType == QIM_C_CHAR ? 1 : 0;
        if (lBufferLength < std::int32_t(ulNul)) return Fail(t, QIM_ERR_ISAM_ERROR);
        if (IsBinaryLike(usType)) {
            std::uint32_t ulTotal = 0;
            if ((e = JexGetBinaryLength(t->hTable, f, &ulTotal))) return Fail(t, e);
            std::uint32_t ul = std::uint32_t(lBufferLength) - ulNul;
            // At or past the end the piece has no bytes and the call succeeds, unlike the text
            // branch below, which answers an error.
            if (ulOffset >= ulTotal) ul = 0;
            else if ((e = JexGetBinary(t->hTable, f, ulOffset, reinterpret_cast<std::uint8_t *>(pc), &ul))) return Fail(t, e);
            if (ulNul) pc[ul] = 0;
            // The length is what was left before this call, not what was copied. For 1000 bytes
            // and a 256-byte character buffer, the first call copies 255 and reports 1000; the
            // next, at offset 255, reports 745.
            const std::uint32_t ulRemaining = ulTotal > ulOffset ? ulTotal - ulOffset : 0;
            *plLength = std::int32_t(ulRemaining);
            if (ulRemaining > ul) return Fail(t, QIM_ERR_ISAM_TRUNCATED);
            return 0;
        }
        // A later piece of text is cut from the whole value, which is read again on each such
        // call.
        if (ulOffset != 0) {
            std::vector<char> v;
            if ((e = ReadWhole(t, usColumn, &v))) return Fail(t, e);
            if (ulOffset >= v.size()) return Fail(t, QIM_ERR_ISAM_ERROR);
            const std::size_t ulRemaining = v.size() - ulOffset;
            const std::size_t ulRoom = std::size_t(lBufferLength) - ulNul;
            const std::size_t n = ulRemaining < ulRoom ? ulRemaining : ulRoom;
            std::memcpy(pc, v.data() + ulOffset, n);
            if (ulNul) pc[n] = 0;
            *plLength = std::int32_t(ulRemaining);
            return ulRemaining > ulRoom ? Fail(t, QIM_ERR_ISAM_TRUNCATED) : 0;
        }
        // Asks for the number as well, because the text alone does not say whether the field
        // counts as a zero.
        if (bDbf && usType == FT_NUMERIC && !bEmpty) {
            double d = 0;
            if ((e = JexGetDouble(t->hTable, f, &d))) return Fail(t, e);
            if (d == 0) *psIndicator = 2;
        }
        // The API writes a NUL after the text and counts the room for it.
        std::vector<char> v(std::size_t(lBufferLength) + 1, 0);
        // For binary data one more is offered than the caller's buffer holds. The NUL then lands
        // in the spare byte of v, and all of the caller's bytes can be data.
        std::uint32_t ul = std::uint32_t(lBufferLength) + (ulNul ? 0 : 1);
        // One less for raw fields, so that the bytes read still fit the caller's buffer together
        // with the NUL added below.
        if (usType == FT_RAW && ul > 0) --ul;
        e = JexGetField(t->hTable, f, v.data(), &ul, usType == FT_NUMERIC ? 3 : 0);
        if (e == kBufferTooSmall) {
            JexClearLastError();
            // The buffer is filled with the beginning of the text, and the caller can fetch the
            // rest with an offset.
            const std::size_t n = std::size_t(lBufferLength) - ulNul;
            std::memcpy(pc, v.data(), n);
            if (ulNul) pc[n] = 0;
            // The needed length the API answers counts its NUL.
            *plLength = std::int32_t(ul ? ul - 1 : 0);
            return Fail(t, QIM_ERR_ISAM_TRUNCATED);
        }
        if (e) return Fail(t, e);
        std::memcpy(pc, v.data(), ul);
        if (ulNul) pc[ul] = 0;
        *plLength = std::int32_t(ul);
        return 0;
    }
    case QIM_C_DOUBLE: {
        double d = 0;
        // Logical fields have a call of their own and become 1.0 or 0.0.
        if (usType == FT_LOGICAL) {
            std::uint16_t b = 0;
            if ((e = JexGetLogical(t->hTable, f, &b))) return Fail(t, e);
            d = b ? 1.0 : 0.0;
        } else if ((e = JexGetDouble(t->hTable, f, &d))) {
            return Fail(t, e);
        }
        if (bDbf && d == 0 && !bEmpty) *psIndicator = 2;
        std::memcpy(pc, &d, sizeof d);
        *plLength = 8;
        return 0;
    }
    case QIM_C_DATE: {
        std::int32_t l = 0;
        if ((e = JexGetJulian(t->hTable, f, &l))) return Fail(t, e);
        if (bDbf && l == 0 && !bEmpty) *psIndicator = 2;
        QIM_C_DATE_VALUE d;
        JulianToDate(l, &d);
        // Copied as bytes, so the caller's buffer needs no particular alignment.
        std::memcpy(pc, &d, sizeof d);
        *plLength = 6;
        return 0;
    }
    case QIM_C_TIME:
    case QIM_C_TIMESTAMP: {
        std::int32_t lMs = 0;
        if ((e = JexGetMilliseconds(t->hTable, f, &lMs))) return Fail(t, e);
        QIM_C_TIMESTAMP_VALUE ts = {};
        // Splits the milliseconds since midnight: 45296789 gives hour 12, minute 34 and second 56,
        // with 789 left over for the fraction.
        ts.usHour = std::uint16_t(lMs / 3600000);
        ts.usMinute = std::uint16_t(lMs % 3600000 / 60000);
        ts.usSecond = std::uint16_t(lMs % 60000 / 1000);
        if (sCType == QIM_C_TIME) {
            const QIM_C_TIME_VALUE tv = {ts.usHour, ts.usMinute, ts.usSecond};
            std::memcpy(pc, &tv, sizeof tv);
            *plLength = 6;
            return 0;
        }
        std::int32_t l = 0;
        if ((e = JexGetJulian(t->hTable, f, &l))) return Fail(t, e);
        QIM_C_DATE_VALUE d;
        JulianToDate(l, &d);
        ts.sYear = d.sYear;
        ts.usMonth = d.usMonth;
        ts.usDay = d.usDay;
        // The fraction is counted in billionths of a second, so 789 milliseconds become 789000000.
        ts.ulFraction = std::uint32_t(lMs % 1000) * 1000000u;
        std::memcpy(pc, &ts, sizeof ts);
        *plLength = 16;
        return 0;
    }
    default: return Fail(t, QIM_ERR_ISAM_ERROR);
    }
}

std::uint32_t QimIsamGetColumnLength(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::uint32_t *pulLength)
{
    t->pConnection->ulLastError = 0;
    if (usColumn >= t->usColumnCount) return Fail(t, QIM_ERR_ISAM_ERROR);
    if (IsRowid(t, usColumn)) {
        *pulLength = QIM_ROWID_LENGTH;
        return 0;
    }
    const std::uint16_t us = t->pstColumns[usColumn].usFieldType;
    // The range takes in memo, binary, image and varchar by their numbers, 5 to 8. These, general
    // and picture have a length for each row; the other types answer the field's length.
    const bool bMemo = (us >= FT_MEMO && us <= FT_VARCHAR) || us == FT_GENERAL || us == FT_PICTURE;
    const std::uint32_t e = bMemo ? JexGetMemoLength(t->hTable, Field(usColumn), pulLength)
                                  : JexGetFieldLength(t->hTable, Field(usColumn), pulLength);
    return e ? Fail(t, e) : 0;
}

std::uint32_t QimIsamSetColumnData(QIM_ISAM_TABLE *t, std::uint16_t usColumn, std::int16_t sCType,
                                   const void *pvValue, std::int32_t lLength)
{
    t->pConnection->ulLastError = 0;
    // Also refuses the last column, since the ROWID is not stored and can't be set.
    if (usColumn + 1 >= t->usColumnCount) return Fail(t, QIM_ERR_ISAM_ERROR);
    const std::uint16_t usType = t->pstColumns[usColumn].usFieldType;
    const char *f = Field(usColumn);
    std::uint32_t e = 0;
    // A length of -1 sets the field to empty, matching the null that QimIsamGetColumnData reports.
    if (lLength == -1) {
        e = JexSetEmpty(t->hTable, f);
    } else {
        switch (sCType) {
        case QIM_C_CHAR: {
            const char *psz = static_cast<const char *>(pvValue);
            // A length of -3 marks a text that ends in a NUL; any other is taken as the number of
            // bytes.
            const std::uint32_t ul = lLength == -3 ? std::uint32_t(std::strlen(psz)) : std::uint32_t(lLength);
            e = JexSetField(t->hTable, f, psz, ul);
            break;
        }
        case QIM_C_DOUBLE: {
            double d = 0;
            std::memcpy(&d, pvValue, sizeof d);
            e = usType == FT_LOGICAL ? JexSetLogical(t->hTable, f, d != 0 ? 1 : 0) : JexSetDouble(t->hTable, f, d);
            break;
        }
        case QIM_C_DATE: {
            QIM_C_DATE_VALUE d;
            std::memcpy(&d, pvValue, sizeof d);
            e = SetDate(t, usColumn, d);
            break;
        }
        case QIM_C_TIME: {
            QIM_C_TIME_VALUE v;
            std::memcpy(&v, pvValue, sizeof v);
            // The reverse of the split in QimIsamGetColumnData: 13:05:30 is 46800000 + 300000 +
            // 30000 = 47130000.
            e = JexSetMilliseconds(t->hTable, f,
                                   std::int32_t(v.usHour * 3600000 + v.usMinute * 60000 + v.usSecond * 1000));
            break;
        }
        case QIM_C_TIMESTAMP: {
            QIM_C_TIMESTAMP_VALUE v;
            std::memcpy(&v, pvValue, sizeof v);
            e = SetDate(t, usColumn, QIM_C_DATE_VALUE{v.sYear, v.usMonth, v.usDay});
            // The date goes in first, and the time follows only if the date was accepted.
            // Fractions below a millisecond are cut off.
            if (!e)
                e = JexSetMilliseconds(t->hTable, f,
                                       std::int32_t((v.usHour * 3600 + v.usMinute * 60 + v.usSecond) * 1000 +
                                                    v.ulFraction / 1000000));
            break;
        }
        case QIM_C_BINARY:
            // Raw fields are set like text with an explicit length. The other types get the value
            // in one piece, so the total and the piece have the same length and the offset is 0.
            if (usType == FT_RAW)
                e = JexSetField(t->hTable, f, static_cast<const char *>(pvValue), std::uint32_t(lLength));
            else
                e = JexSetBinary(t->hTable, f, usType, std::uint32_t(lLength), 0,
                                 static_cast<const std::uint8_t *>(pvValue), std::uint32_t(lLength));
            break;
        default: return Fail(t, QIM_ERR_ISAM_ERROR);
        }
    }
    // The connection records the API's code, while the caller gets the engine's own code for
    // truncation.
    if (e == kTruncated) {
        Fail(t, e);
        return QIM_ERR_ISAM_TRUNCATED;
    }
    return e ? Fail(t, e) : 0;
}

std::uint32_t QimIsamAppendRow(QIM_STATEMENT *pStatement, QIM_ISAM_TABLE *t)
{
    t->pConnection->ulLastError = 0;
    if (std::uint32_t e = JexAppendRecord(t->hTable)) return Fail(t, e);
    std::uint32_t ulValue = 0;
    if (std::uint32_t e = JexGetLastAutoinc(t->hTable, &ulValue)) return Fail(t, e);
    // A 0 means there is no new number, so the values remembered from earlier inserts stay. The
    // statement is optional; the connection is updated either way.
    if (ulValue) {
        t->pConnection->ulLastAutoinc = ulValue;
        if (pStatement) pStatement->ulLastAutoinc = ulValue;
    }
    return 0;
}

std::uint32_t QimIsamWriteRow(QIM_ISAM_TABLE *t)
{
    t->pConnection->ulLastError = 0;
    return WriteOrCancel(t);
}

std::uint32_t QimIsamDeleteRow(QIM_ISAM_TABLE *t)
{
    t->pConnection->ulLastError = 0;
    // The deletion is then written like any other change, so a failed write also cancels it.
    if (std::uint32_t e = JexDeleteRecord(t->hTable)) return Fail(t, e);
    return WriteOrCancel(t);
}

std::uint32_t QimIsamGetRowCount(QIM_ISAM_TABLE *t, std::uint32_t *pulCount)
{
    t->pConnection->ulLastError = 0;
    // Such a cursor is not counted; the caller gets a fixed estimate and must not take it for the
    // exact number of rows.
    if (t->ucCursorKind == 2) {
        *pulCount = kRowEstimate;
        return 0;
    }
    const std::uint32_t e = JexGetRecordCount(t->hTable, t->ucCursorKind == 1 ? 8192 : 2, pulCount);
    return e ? Fail(t, e) : 0;
}

std::uint32_t QimIsamGetBookmark(QIM_ISAM_TABLE *t, std::uint32_t *pulBookmark)
{
    t->pConnection->ulLastError = 0;
    const std::uint32_t e = JexGetBookmark(t->hTable, pulBookmark);
    return e ? Fail(t, e) : 0;
}

std::uint32_t QimIsamGotoBookmark(QIM_ISAM_TABLE *t, std::uint32_t ulBookmark)
{
    t->pConnection->ulLastError = 0;
    if (std::uint32_t e = JexGotoBookmark(t->hTable, ulBookmark)) return Fail(t, e);
    std::uint16_t bEof = 0;
    if (std::uint32_t e = JexAtEOF(t->hTable, &bEof)) return Fail(t, e);
    // A bookmark that leaves the table at its end has no row behind it, which is reported as no
    // data.
    return bEof ? Fail(t, QIM_ERR_ISAM_NO_DATA) : 0;
}

// Finds the type entry that describes a column. The SQL type alone is not enough, since several
// field types share one, so the autoincrement and money marks and the type name decide between
// them. Answers null when nothing fits.
const QIM_TYPE_INFO *QimIsamFindColumnTypeInfo(QIM_ISAM_TABLE *t, std::uint16_t usColumn)
{
    if (usColumn >= t->usColumnCount) return nullptr;
    const QIM_ISAM_COLUMN &col = t->pstColumns[usColumn];
    const QIM_ISAM_CONNECTION *c = t->pConnection;
    const std::uint16_t us = col.usFieldType;
    auto fits = [&](const QIM_TYPE_INFO &ti) {
        if (ti.sSqlType != col.sSqlType) return false;
        // Compares two yes-or-no answers: an autoincrement column needs an autoincrement entry,
        // and any other column must not get one. The money test below works the same way.
        if ((us == FT_AUTOINC) != (ti.usAutoUnique == 1)) return false;
        if ((us == FT_CURDOUBLE || us == FT_MONEY) != (ti.usMoney == 1)) return false;
        // Memo and varchar columns share this SQL type and are told apart by the entry's name, as
        // are the two character types below.
        if (col.sSqlType == -1 && (us == FT_VARCHAR) != (std::strcmp(ti.pszTypeName, "VARCHAR") == 0)) return false;
        if (col.sSqlType == 1 && (us == FT_CICHARACTER) != (std::strcmp(ti.pszTypeName, "CICHAR") == 0)) return false;
        return true;
    };
    // An offered entry first; a table of another kind may still have a
    // column of a type its connection's table does not offer.
    for (int iPass = 0; iPass < 2; ++iPass)
        for (std::uint16_t i = 0; i < c->usTypeCount; ++i)
            if ((iPass == 1 || c->pstTypes[i].ulInUse) && fits(c->pstTypes[i])) return &c->pstTypes[i];
    return nullptr;
}

// The reverse of QimIsamMakeRowid. The prefix must match this table's, so a ROWID made with
// another prefix is refused and does not lead to an unrelated record.
std::uint32_t QimIsamDecodeRowid(QIM_ISAM_TABLE *t, const char *pcValue, std::uint32_t ulLength,
                                 std::uint32_t *pulRecord)
{
    t->pConnection->ulLastError = 0;
    *pulRecord = 0;
    if (ulLength != QIM_ROWID_LENGTH || std::memcmp(pcValue, t->acRowidPrefix, 12) != 0)
        return Fail(t, QIM_ERR_ISAM_BAD_ROWID);
    std::uint32_t ul = 0;
    for (int i = 12; i < 18; ++i) {
        const char *p = std::strchr(kRowidDigits, pcValue[i]);
        // strchr also finds the NUL that ends the digits, so a NUL in the value has to be refused
        // separately.
        if (!p || !*p) return Fail(t, QIM_ERR_ISAM_BAD_ROWID);
        // Each digit moves the earlier ones up by six bits: "AAAABB" gives 1 and then 1 * 64 + 1 =
        // 65.
        ul = ul << 6 | std::uint32_t(p - kRowidDigits);
    }
    // Record 0 is refused because a ulRowidRecord of 0 tells QimIsamFetchNext that the scan is not
    // for a ROWID.
    if (ul == 0) return Fail(t, QIM_ERR_ISAM_BAD_ROWID);
    *pulRecord = ul;
    return 0;
}
