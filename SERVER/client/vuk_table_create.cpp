// Table objects made from field-definition texts, the texts that describe
// a table and convert it to another table type, and structure copies.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_field_text.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "platform/byteorder.h"
#include "table/dbf_format.h"

namespace {

// Makes new tables out of field-definition text and writes an open table's columns back as such
// text. The text is parsed into a definition, a create image is built from it, and the image goes
// to vqCreateTable; BuildCreateData stops before that and hands back the bytes.
// BuildConversionText words the columns for a target type, and GetFieldDefinitionText feeds that
// text to CreateFromFieldText on a second table object. CopyStructure takes this route for JXB
// tables and otherwise edits a copy of the source's own header.
constexpr std::uint32_t kDbfMaxFields = (0xFFFF - 34) / DBF_DESCRIPTOR_SIZE;

std::string Fmt(const char *pszFormat, long a, long b = 0)
{
    char ac[64];
    std::snprintf(ac, sizeof ac, pszFormat, a, b);
    return ac;
}

// A DBF field name is kept when it starts with a letter and has at most 10
// letters, digits or '_'.
bool DbfNameKept(const char *psz)
{
    const std::size_t n = std::strlen(psz);
    // The cast keeps a byte above 127 from reaching isalpha as a negative number, which the C
    // library leaves undefined. An empty name, 2ND and the 11-letter DESCRIPTION are all turned
    // down.
    if (n == 0 || n > 10 || !std::isalpha(static_cast<unsigned char>(psz[0]))) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(psz[i])) && psz[i] != '_') return false;
    return true;
}

} // namespace

// The fields are counted before the parse because the count feeds both the DBF limit and the room
// worked out for a JXB list, which also depends on the length of the path with its NUL.
std::uint32_t CTABLE::ParseFieldDefinitions(const char *pszText, VUK_FIELD_DEFINITIONS *pOut)
{
    const std::uint16_t usCount = VukCountFieldDefinitions(pszText);
    // A DBF header states its own length in 16 bits, so the descriptors must fit in 65535 less 34
    // bytes. With the format's 32-byte descriptors that is 65501 / 32, or 2046 fields. JXB tables
    // are not held to this limit.
    if (usTableType != VUK_TABLE_JXB && usCount > kDbfMaxFields)
        return JexSetLastError(5012, "Field definition contains too many fields.");
    return VukParseFieldDefinitions(pszText, usTableType, bVfp, VukJxbListRoom(std::strlen(szPath) + 1, usCount),
                                    pOut);
}

// Gives the create data as path, NUL, then image, without creating anything. *pData is replaced
// only once the text has parsed, so a parse error leaves the caller's bytes as they were.
std::uint32_t CTABLE::BuildCreateData(const char *pszText, std::vector<std::uint8_t> *pData)
{
    VUK_FIELD_DEFINITIONS d;
    if (std::uint32_t e = ParseFieldDefinitions(pszText, &d)) return e;
    std::vector<std::uint8_t> image;
    VukBuildCreateImage(d, usTableType, ucCharType, false, &image);
    pData->assign(szPath, szPath + std::strlen(szPath) + 1);
    pData->insert(pData->end(), image.begin(), image.end());
    usJxbRecordHeader = usTableType == VUK_TABLE_JXB ? 4 : 0;
    return 0;
}

// Creates the table at szPath on this object. The size checks come before vqCreateTable, so a
// definition that is too large is refused before any create is tried.
std::uint32_t CTABLE::CreateFromFieldText(const char *pszText, std::uint16_t usBlockSize)
{
    if (!pszText) return JexSetLastError(5021, "pucFields");
    usMemoBlockSize = usBlockSize;
    VUK_FIELD_DEFINITIONS d;
    if (std::uint32_t e = ParseFieldDefinitions(pszText, &d)) return e;
    if (d.ulRecordLength > 0xFFFF) return JexSetLastError(5012, "Maximum record length exceeded.");
    std::vector<std::uint8_t> image;
    VukBuildCreateImage(d, usTableType, ucCharType, false, &image);
    // Path, NUL and image together must stay within 65535 bytes, which also means the 16-bit cast
    // of the image size below cannot lose bits.
    if (image.size() + std::strlen(szPath) + 1 > 0xFFFF)
        return JexSetLastError(5012, "The field definition is too large.  Reduce the length of the field names.");
    if (usTableType == VUK_TABLE_JXB) usJxbRecordHeader = 4;
    if (std::uint32_t e = vqCreateTable(image.data(), std::uint16_t(image.size()), usBlockSize)) return e;
    // The object already holds type 1 here, so SetCharType issues its command; this has to follow
    // a create that succeeded.
    if (ucCharType == 1) return SetCharType(1);
    return 0;
}

std::uint32_t CTABLE::SetCharType(std::uint8_t ucType)
{
    // The test is on the type held so far, not on ucType. When the command fails, the old type
    // stays in place.
    if (ucCharType == 1)
        if (std::uint32_t e = vqSetCommand(9, 1, nullptr, 0)) return e;
    ucCharType = ucType;
    return 0;
}

// usField 0 writes every column and any other value picks one, counted from 1. Without
// bKeepAutoinc an autoincrement column ID becomes "ID,integer;", with no length. An error on an
// unknown type leaves the columns written so far in *pText.
std::uint32_t CTABLE::GetFieldDefinitionsText(std::string *pText, bool bKeepAutoinc, std::uint16_t usField)
{
    pText->clear();
    if (usField > usFieldCount) return JexSetLastError(5030, nullptr);
    for (std::uint16_t i = 0; i < usFieldCount; ++i) {
        if (usField && i + 1 != usField) continue;
        const CCOLUMN &c = *columns[i];
        const bool bAutoinc = c.usFieldType == VUK_FT_AUTOINC;
        const char *pszType = bAutoinc && !bKeepAutoinc ? "integer" : VukGetFieldTypeName(c.usFieldType);
        if (!pszType) return JexSetLastError(5066, "Invalid field type.");
        *pText += std::string(c.GetName()) + "," + pszType;
        if (!bAutoinc) *pText += "," + std::to_string(c.usLength);
        if (c.usFieldType == VUK_FT_NUMERIC || c.usFieldType == VUK_FT_DOUBLE || c.usFieldType == VUK_FT_CURDOUBLE)
            *pText += "," + std::to_string(c.usDecimals);
        *pText += ";";
    }
    return 0;
}

// Writes each column in the words of the target type. For JXB the length and decimals follow every
// word except the autoincrement's; for the DBF types each case decides which numbers it needs.
std::uint32_t CTABLE::BuildConversionText(std::uint16_t usTargetType, std::string *pText)
{
    pText->clear();
    long lPosition = 0;   // 1-based field number in the new table
    for (std::uint16_t i = 0; i < usFieldCount; ++i) {
        const CCOLUMN &c = *columns[i];
        const long len = c.usLength, dec = c.usDecimals;
        // Counted apart from i because a timestamp can take two fields in the new table, and
        // generated FIELDn names must use the new table's numbering.
        ++lPosition;
        if (usTargetType == VUK_TABLE_JXB) {
            const char *pszWord = nullptr;
            switch (c.usFieldType) {
            case VUK_FT_LOGICAL: pszWord = "L"; break;
            case VUK_FT_NUMERIC: pszWord = "N"; break;
            case VUK_FT_DATE:
            case VUK_FT_SHORTDATE: pszWord = "D"; break;
            case VUK_FT_CHARACTER: pszWord = "CH"; break;
            case VUK_FT_MEMO: pszWord = "M"; break;
            case VUK_FT_BINARY: pszWord = "B"; break;
            case VUK_FT_IMAGE: pszWord = "IM"; break;
            case VUK_FT_VARCHAR: pszWord = "V"; break;
            case VUK_FT_DOUBLE: pszWord = "DO"; break;
            case VUK_FT_INTEGER: pszWord = "I"; break;
            case VUK_FT_SHORTINT: pszWord = "SHORTI"; break;
            case VUK_FT_TIME: pszWord = "TIME"; break;
            case VUK_FT_TIMESTAMP: pszWord = "TIMESTAMP"; break;
            case VUK_FT_RAW: pszWord = "RAW"; break;
            case VUK_FT_CURDOUBLE: pszWord = "CU"; break;
            case VUK_FT_MONEY: pszWord = "Money"; break;
            case VUK_FT_CICHARACTER: pszWord = "CI"; break;
            // The continue belongs to the column loop, so an autoincrement column passes over the
            // shared line below that would add length and decimals.
            case VUK_FT_AUTOINC: *pText += std::string(c.GetName()) + ",A;"; continue;
            default: return JexSetInternalError(5066, __FILE__, __LINE__);
            }
            *pText += std::string(c.GetName()) + "," + pszWord + Fmt(",%ld,%ld;", len, dec);
            continue;
        }
        *pText += DbfNameKept(c.GetName()) ? std::string(c.GetName()) : Fmt("FIELD%ld", lPosition);
        *pText += ",";
        switch (c.usFieldType) {
        case VUK_FT_LOGICAL: *pText += "L;"; break;
        case VUK_FT_NUMERIC: *pText += "N," + Fmt("%ld,%ld;", len, dec); break;
        case VUK_FT_DATE:
        case VUK_FT_SHORTDATE: *pText += "D;"; break;
        case VUK_FT_CHARACTER:
        // A length of 255 still gives "C,255;", while 256 or more turns the column into a memo.
        case VUK_FT_CICHARACTER: *pText += len < 256 ? "C," + Fmt("%ld;", len) : std::string("M;"); break;
        case VUK_FT_MEMO:
        case VUK_FT_VARCHAR: *pText += "M;"; break;
        case VUK_FT_BINARY: *pText += "B;"; break;
        case VUK_FT_IMAGE: *pText += "IMAGE;"; break;
        case VUK_FT_DOUBLE:
        // Room for 15 places besides the decimals, capped at 30: 2 decimals give "N,17,2;" and 20
        // decimals give "N,30,20;".
        case VUK_FT_CURDOUBLE: *pText += Fmt("N,%ld,%ld;", std::min(dec + 15, 30L), dec); break;
        // Eleven places hold the longest 32-bit value, -2147483648; the six of a short integer
        // hold -32768.
        case VUK_FT_INTEGER: *pText += "N,11;"; break;
        case VUK_FT_SHORTINT: *pText += "N,6;"; break;
        case VUK_FT_TIME:
        case VUK_FT_AUTOINC: *pText += "N,10;"; break;
        // A timestamp that is field 3 of the new table writes its time as FIELD4, and the next
        // column then counts as 5.
        case VUK_FT_TIMESTAMP:
            // The date keeps the field; its time becomes a field of its own.
            *pText += "D;" + Fmt("FIELD%ld,N,10;", ++lPosition);
            break;
        case VUK_FT_RAW: *pText += len < 256 ? "C," + Fmt("%ld;", len) : std::string("B;"); break;
        case VUK_FT_MONEY: *pText += "N,23,4;"; break;
        default: return JexSetInternalError(5066, __FILE__, __LINE__);
        }
    }
    return 0;
}

// Creates a table of the target type at pszNewPath and hands it over open in *ppNew. The caller
// then owns the object and releases it with VukDeleteObject, as CopyStructure does. On failure
// *ppNew stays null.
std::uint32_t CTABLE::GetFieldDefinitionText(const char *pszNewPath, std::uint16_t usTargetType, CTABLE **ppNew)
{
    *ppNew = nullptr;
    std::string text;
    if (std::uint32_t e = BuildConversionText(usTargetType, &text)) return e;
    CTABLE *p = VukNewObject<CTABLE>(pConnection, pszNewPath, "", usTargetType, std::uint8_t(1), ucLockType,
                                     ucRightsChecking, VUK_OPEN_EXCLUSIVE);
    if (!p) return JexSetLastError(5001, nullptr);
    // The constructor reports through ulResult, so the create runs only when that is 0; a failure
    // of either deletes the object.
    std::uint32_t e = p->ulResult;
    const std::uint16_t usBlock = usTargetType == VUK_TABLE_JXB ? 8 : usTargetType == VUK_TABLE_CDX ? 64 : 512;
    if (!e) e = p->CreateFromFieldText(text.c_str(), usBlock);
    if (e) {
        VukDeleteObject(p);
        return e;
    }
    *ppNew = p;
    return 0;
}

// Creates an empty table with this table's fields and leaves it closed. The path is copied first,
// with >= keeping a byte for its NUL, and the resolved acPath is what the rest uses.
std::uint32_t CTABLE::CopyStructure(const char *pszNewPath)
{
    if (!pszNewPath) return JexSetLastError(5021, "pucFile");
    char acPath[VUK_DEFAULT_PATH_SIZE];
    if (std::strlen(pszNewPath) >= sizeof acPath) return JexSetLastError(5050, nullptr);
    std::strcpy(acPath, pszNewPath);
    CTASK *pTask = VukGetTaskObject();
    if (!pTask) return JexSetLastError(5001, nullptr);
    if (std::uint32_t e = pTask->ResolveTablePath(true, ucRightsChecking, acPath, usTableType)) return e;

    if (usTableType == VUK_TABLE_JXB) {
        CTABLE *p = nullptr;
        if (std::uint32_t e = GetFieldDefinitionText(acPath, usTableType, &p)) return e;
        // The close result is kept across the delete, so a failed close still reaches the caller.
        const std::uint32_t e = p->CloseTable();
        VukDeleteObject(p);
        return e;
    }

    std::vector<std::uint8_t> hdr;
    if (std::uint32_t e = vqReadHeader(&hdr)) return e;
    const std::size_t nDescriptors = std::size_t(DBF_DESCRIPTOR_SIZE) * usFieldCount;
    // Without this check the resize below would fill a short header with zero bytes that would
    // then pass for field descriptors.
    if (hdr.size() < DBF_HEADER_SIZE + nDescriptors) return JexSetInternalError(5081, __FILE__, __LINE__);
    hdr.resize(DBF_HEADER_SIZE + nDescriptors);
    std::uint8_t *h = hdr.data();
    h[DBF_OFS_VERSION] = bVfp ? DBF_VERSION_VFP
                         : !bHasMemo ? DBF_VERSION_PLAIN
                         : usTableType == VUK_TABLE_CDX ? DBF_VERSION_FPT
                                                        : DBF_VERSION_DBT;
    // A new, empty, plain table: no record, no index flag, no transaction
    // or encryption marks carried over from the source.
    plat::PutU32(h + DBF_OFS_RECORD_COUNT, 0);
    std::memset(h + DBF_OFS_ENCRYPT_VERSION, 0, DBF_OFS_TABLE_FLAGS - DBF_OFS_ENCRYPT_VERSION);
    h[DBF_OFS_TABLE_FLAGS] = bVfp && bHasMemo ? 2 : 0;
    // The extra 1 is the terminator. With 32-byte header and descriptors, three fields give 32 +
    // 96 + 1 = 129, and a VFP table 129 + 263 = 392.
    const std::uint32_t ulHeaderLength = std::uint32_t(DBF_HEADER_SIZE + nDescriptors + 1) + (bVfp ? 263u : 0u);
    plat::PutU16(h + DBF_OFS_HEADER_LENGTH, std::uint16_t(ulHeaderLength));
    plat::PutU16(h + DBF_OFS_RECORD_LENGTH, std::uint16_t(ulRecordLength));
    VukStampDbfDate(h);
    h[29] = ucCharType == 1 ? 3 : h[29];
    // The terminator, the backlink area a VFP header holds, then the end of
    // file mark; the header length covers all but the mark, so the mark is
    // the only byte past it and reads as no record.
    hdr.push_back(0x0D);
    if (bVfp) hdr.insert(hdr.end(), 263, 0);
    hdr.push_back(0x1A);
    if (hdr.size() + std::strlen(acPath) + 1 > 0xFFFF) return JexSetInternalError(5012, __FILE__, __LINE__);

    CTABLE *p = VukNewObject<CTABLE>(pConnection, acPath, "", usTableType, ucCharType, ucLockType, ucRightsChecking,
                                     VUK_OPEN_EXCLUSIVE);
    if (!p) return JexSetLastError(5001, nullptr);
    std::uint32_t e = p->ulResult;
    // Each step runs only if the one before it gave 0, while the delete below runs either way.
    if (!e) e = p->vqCreateTable(hdr.data(), std::uint16_t(hdr.size()), usTableType == VUK_TABLE_NTX ? 512 : 64);
    if (!e) e = p->CloseTable();
    VukDeleteObject(p);
    return e;
}
