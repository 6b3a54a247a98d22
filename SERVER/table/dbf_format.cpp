/*
 * Checks the header of a DBF file, turns its descriptors into the column list of an OPEN_TABLE,
 * and builds header images for new tables. TblCheckDbfHeader leads the open: version, encryption
 * version, date and lengths come first, then the file size against the record count, then the
 * descriptors, and most of the table entry is filled only after that. A count it repairs reaches
 * the disk through a later call of TblStoreRepairedCount. Reading and building apply the same name
 * and length rules. Blank records, the end mark and file creation complete the set.
 */
#include "table/dbf_format.h"
#include "client/error_codes.h"

#include <cctype>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "table/jxb_format.h"

namespace {

constexpr INTERNAL_ERROR kCorrupt = ERR_CORRUPT_TABLE;

INTERNAL_ERROR Corrupt(const char *pszPath)
{
    LOG_ERROR(kCorrupt, 0, pszPath);
    return kCorrupt;
}

bool IsDbfMemoKind(char c) { return c == 'M' || c == 'G' || c == 'P'; }

// The length rules of the descriptor check, for the upper-cased type letter.
bool FieldLengthValid(char cType, std::uint8_t ucLen, std::uint8_t ucDec, bool bVfp)
{
    // For C and V the decimals byte is the high half of a 16-bit length: length byte 44 with
    // decimals byte 1 means 44 + 256 = 300.
    const std::uint16_t usLen16 = std::uint16_t(ucLen | (ucDec << 8));
    switch (cType) {
    case 'C': return usLen16 >= 1;
    case 'V': return usLen16 != 0 && usLen16 != 1 && usLen16 != 2 && usLen16 != 5;
    case 'F':
    case 'N':
        if (ucLen < 1 || ucLen > 32) return false;
        // Decimals need room for the point and one digit before it: 2 decimals fit a length of 4,
        // as in 0.00, but not 3.
        return ucDec == 0 || ucLen >= ucDec + 2;
    case 'I': return ucLen == 4;
    case 'B': return ucLen == 8;
    case 'D': return ucLen == 8;
    case 'L': return ucLen == 1;
    case 'M':
    case 'G':
    case 'P': return ucLen == (bVfp ? 4 : 10);
    default: return false;
    }
}

bool NameValid(const std::uint8_t *pucName)
{
    // The unsigned type matters: isalpha is undefined for negative values, which a plain char can
    // give for bytes above 127. Only the first byte is tested, and an empty name fails because it
    // starts with NUL.
    const unsigned char c = pucName[0];
    return std::isalpha(c) || c == '_';
}

} // namespace

bool TblIsRecordDeleted(std::uint8_t b, std::uint8_t ucTableType)
{
    if (ucTableType == TBL_TYPE_JXB) return (b & JXB_STATUS_DELETED) != 0;
    // The masks ignore the other bits. '*' (0x2A) meets the first test and 'D' (0x44) the second;
    // a blank (0x20) meets neither, and 'E' (0x45) fails the second because its lowest bit is set.
    return (b & 0x2A) == 0x2A || (b & 0x45) == 0x44;
}

bool TblIsRecordEncrypted(std::uint8_t b, std::uint8_t ucTableType)
{
    if (ucTableType == TBL_TYPE_JXB) return (b & JXB_STATUS_CRYPT) != 0;
    // 'E' masks to 0x45 and 'D' to 0x44, so both count as enciphered; a blank and '*' both mask to
    // 0.
    return (b & 0x45) == 0x45 || (b & 0x45) == 0x44;
}

INTERNAL_ERROR DbfCheckVersion(std::uint8_t ucVersion, bool *pbEncrypted)
{
    *pbEncrypted = false;
    switch (ucVersion) {
    case DBF_VERSION_PLAIN:
    case DBF_VERSION_VFP:
    case DBF_VERSION_DBT:
    case DBF_VERSION_FPT:
        return 0;
    case DBF_VERSION_PLAIN_CRYPT:
    case DBF_VERSION_DBT_CRYPT:
    case DBF_VERSION_FPT_CRYPT:
        *pbEncrypted = true;
        return 0;
    case 0x06:
    case 0x86:
    case 0xF6:
        return ERR_OLD_ENCRYPTION;
    default:
        return ERR_INVALID_DBF;
    }
}

std::uint32_t DbfCountDescriptors(const std::uint8_t *pucHeader, std::uint32_t ulHeaderLength)
{
    // Such a header has no room for a descriptor, and the unsigned subtraction at the end would
    // wrap for a length below 32.
    if (ulHeaderLength <= DBF_HEADER_SIZE) return 0;
    const bool bVfp = pucHeader[DBF_OFS_VERSION] == DBF_VERSION_VFP;
    // Only the first byte of each 32-byte slot is tested, so a 0x0D inside a descriptor, such as a
    // field length of 13, does not end the list.
    for (std::uint32_t n = 0; DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n < ulHeaderLength; ++n) {
        if (pucHeader[DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n] == DBF_TERMINATOR) return n;
    }
    // No terminator: the count the header length gives.
    if (bVfp) return ulHeaderLength > 295 ? (ulHeaderLength - 295) / DBF_DESCRIPTOR_SIZE : 0;
    return (ulHeaderLength - DBF_HEADER_SIZE) / DBF_DESCRIPTOR_SIZE;
}

std::uint8_t DbfMemoTypeOf(std::uint8_t ucVersion, std::uint8_t ucTableFlags, bool bHasMemoColumns)
{
    switch (ucVersion) {
    case DBF_VERSION_DBT:
    case DBF_VERSION_DBT_CRYPT:
        return TBL_MEMO_DBT;
    case DBF_VERSION_FPT:
    case DBF_VERSION_FPT_CRYPT:
        return TBL_MEMO_FPT;
    case DBF_VERSION_VFP:
        return ((ucTableFlags & DBF_FLAG_VFP_MEMO) || bHasMemoColumns) ? TBL_MEMO_FPT : TBL_MEMO_NONE;
    default:
        return TBL_MEMO_NONE;
    }
}

// stTable.ulRecordLength must be set before the call, since the sum of the fields is checked
// against it. The new array is built aside and freed on every failure, so the table keeps its
// former column list unless all checks pass.
INTERNAL_ERROR TblReadFieldDescriptors(const char *pszPath, const std::uint8_t *pucHeader,
                                       std::uint32_t ulHeaderLength, OPEN_TABLE &stTable)
{
    const bool bVfp = pucHeader[DBF_OFS_VERSION] == DBF_VERSION_VFP;
    const std::uint32_t ulCount = DbfCountDescriptors(pucHeader, ulHeaderLength);
    // The upper limit is what the 16-bit usNumFields can hold.
    if (ulCount == 0 || ulCount > 0xFFFF) return Corrupt(pszPath);
    // The trailing parentheses zero the entries, so decimals and flags that no branch below sets
    // stay 0.
    COLUMN_ENTRY *pstColumns = new (std::nothrow) COLUMN_ENTRY[ulCount]();
    if (!pstColumns) {
        LOG_ERROR(ERR_NO_MEMORY, 0, pszPath);
        return ERR_NO_MEMORY;
    }
    std::uint32_t ulOffset = 1;
    // Field offsets start at 1, after the status byte, so 0 can stand for a table without the
    // transaction column.
    std::uint32_t ulTpsOffset = 0;
    for (std::uint32_t n = 0; n < ulCount; ++n) {
        const std::uint8_t *d = pucHeader + DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n;
        if (DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * (n + 1) > ulHeaderLength) {
            delete[] pstColumns;
            return Corrupt(pszPath);
        }
        const char cStored = char(d[DBF_DESC_TYPE]);
        const char cKind = char(std::toupper(static_cast<unsigned char>(cStored)));
        const std::uint8_t ucLen = d[DBF_DESC_LENGTH];
        const std::uint8_t ucDec = d[DBF_DESC_DECIMALS];
        if (!NameValid(d) || !FieldLengthValid(cKind, ucLen, ucDec, bVfp)) {
            delete[] pstColumns;
            return Corrupt(pszPath);
        }
        COLUMN_ENTRY &c = pstColumns[n];
        std::memcpy(c.acName, d + DBF_DESC_NAME, 11);
        c.acName[10] = 0;   // the eleventh byte is the name's terminator
        // The letter is kept as stored, possibly lower case, so code that tests usType has to fold
        // it first, as TblCheckDbfHeader and DbfBlankRecord do.
        c.usType = std::uint8_t(cStored);
        if (cKind == 'C' || cKind == 'V') {
            c.usLength = std::uint16_t(ucLen | (ucDec << 8));
        } else {
            c.usLength = ucLen;
            if (cKind == 'B' || cKind == 'F' || cKind == 'N') c.usDecimals = ucDec;
            if (cKind == 'M') c.ucFlags = d[DBF_DESC_MEMO_FLAGS];
        }
        // The test comes before the narrowing to 16 bits. With the offset held to 65535 here and
        // at most 65535 added per field, the 32-bit sum cannot wrap.
        if (ulOffset > 0xFFFF) {
            delete[] pstColumns;
            return Corrupt(pszPath);
        }
        c.usOffset = std::uint16_t(ulOffset);
        // The size includes the terminating NUL, so a longer name that merely begins with these
        // letters does not match; case is ignored.
        if (strncasecmp(c.acName, DBF_TPS_COLUMN_NAME, sizeof DBF_TPS_COLUMN_NAME) == 0) ulTpsOffset = ulOffset;
        ulOffset += c.usLength;
    }
    // A C field of 10 and a D field of 8 give 1 + 10 + 8 = 19, which must be the header's record
    // length.
    if (ulOffset != stTable.ulRecordLength) {
        delete[] pstColumns;
        return Corrupt(pszPath);
    }
    // The table entry owns its column array, so the old one is released just before the checked
    // one takes its place.
    delete[] stTable.pstColumns;
    stTable.pstColumns = pstColumns;
    stTable.usNumFields = std::uint16_t(ulCount);
    stTable.ulTpsColumnOffset = ulTpsOffset;
    return 0;
}

INTERNAL_ERROR TblCheckDbfHeader(const char *pszPath, plat::File &stFile, std::uint8_t *pucHeader,
                                 OPEN_TABLE &stTable, bool *pbCountRepaired)
{
    *pbCountRepaired = false;
    if (!plat::ReadFileAtExact(stFile, pucHeader, DBF_HEADER_SIZE, 0)) return Corrupt(pszPath);

    // Version.
    bool bEncrypted = false;
    INTERNAL_ERROR ulErr = DbfCheckVersion(pucHeader[DBF_OFS_VERSION], &bEncrypted);
    if (ulErr) {
        LOG_ERROR(ulErr, 0, pszPath);
        return ulErr;
    }
    // Encryption version.
    const std::uint8_t ucEncVersion = pucHeader[DBF_OFS_ENCRYPT_VERSION];
    if (ucEncVersion != 0 && ucEncVersion != 2 && ucEncVersion != 3 && ucEncVersion != 4) {
        LOG_ERROR(ERR_ENCRYPTION_ALGORITHM, 0, pszPath);
        return ERR_ENCRYPTION_ALGORITHM;
    }
    // Date and header length.
    const std::uint8_t ucMonth = pucHeader[DBF_OFS_DATE + 1];
    const std::uint8_t ucDay = pucHeader[DBF_OFS_DATE + 2];
    const std::uint32_t ulHeaderLength = plat::GetU16(pucHeader + DBF_OFS_HEADER_LENGTH);
    const std::uint32_t ulRecordLength = plat::GetU16(pucHeader + DBF_OFS_RECORD_LENGTH);
    std::uint32_t ulCount = plat::GetU32(pucHeader + DBF_OFS_RECORD_COUNT);
    if (ucMonth < 1 || ucMonth > 12 || ucDay < 1 || ucDay > 31 || ulHeaderLength <= 64)
        return Corrupt(pszPath);
    // A record holds the status byte and at least one field; a length of 0
    // would also make the count repair divide by zero.
    if (ulRecordLength < 2) return Corrupt(pszPath);

    // File size against the header, with the count repair.
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(stFile, &ullSize)) return Corrupt(pszPath);
    if (ullSize < ulHeaderLength) return Corrupt(pszPath);
    // The product is taken in 64 bits because a 32-bit count times the record length can exceed 32
    // bits.
    std::uint64_t ullExpected = ulHeaderLength + std::uint64_t(ulCount) * ulRecordLength;
    // Up to two bytes beyond the last record are accepted, which leaves room for the end-of-file
    // mark.
    if (ullSize < ullExpected || ullSize > ullExpected + 2) {
        LOG_ERROR(kCorrupt, 0, pszPath);
        // Example: header 97, record length 20, stored count 12 and file size 298. The expected
        // size is 337, so the count becomes 201 / 20 = 10, whose expected size of 297 fits. A size
        // of 305 also gives 10, but leaves 8 spare bytes and is refused.
        const std::uint64_t ullNew = (ullSize - ulHeaderLength) / ulRecordLength;
        ullExpected = ulHeaderLength + ullNew * ulRecordLength;
        // The corruption was logged above, so the code is returned directly; Corrupt would log it
        // a second time.
        if (ullNew > 0xFFFFFFFFu || ullSize > ullExpected + 2) return kCorrupt;
        ulCount = std::uint32_t(ullNew);
        plat::PutU32(pucHeader + DBF_OFS_RECORD_COUNT, ulCount);
        *pbCountRepaired = true;
    }

    // and 6. Descriptors.
    std::vector<std::uint8_t> aucWhole(ulHeaderLength);
    if (!plat::ReadFileAtExact(stFile, aucWhole.data(), ulHeaderLength, 0)) return Corrupt(pszPath);
    // The caller's 32 bytes replace those just read, because they may carry the repaired count.
    std::memcpy(aucWhole.data(), pucHeader, DBF_HEADER_SIZE);
    // This has to precede the descriptor pass, which compares the field sum with it.
    stTable.ulRecordLength = ulRecordLength;
    ulErr = TblReadFieldDescriptors(pszPath, aucWhole.data(), ulHeaderLength, stTable);
    if (ulErr) return ulErr;

    bool bMemoColumns = false;
    for (std::uint16_t i = 0; i < stTable.usNumFields; ++i) {
        const char c = char(std::toupper(stTable.pstColumns[i].usType));
        if (IsDbfMemoKind(c)) bMemoColumns = true;
    }
    stTable.ucTableType = TBL_TYPE_DBF;
    stTable.ulRecordCount = ulCount;
    stTable.ulHeaderLength = ulHeaderLength;
    stTable.ucEncrypted = bEncrypted ? 1 : 0;
    stTable.ucEncryptVersion = ucEncVersion;
    stTable.ucTableFlags = pucHeader[DBF_OFS_TABLE_FLAGS];
    stTable.ucVfpTable = pucHeader[DBF_OFS_VERSION] == DBF_VERSION_VFP ? 1 : 0;
    stTable.ucMemoType = DbfMemoTypeOf(pucHeader[DBF_OFS_VERSION], stTable.ucTableFlags, bMemoColumns);
    stTable.usMemoRefWidth = stTable.ucVfpTable ? 4 : 10;
    std::memcpy(stTable.acLastUpdate, pucHeader + DBF_OFS_DATE, 3);
    // A repaired count is not on disk yet (a read-only open never stores it).
    stTable.ulHeaderCountOnDisk = ulCount;
    stTable.ucHeaderCountKnown = *pbCountRepaired ? 0 : 1;
    return 0;
}

INTERNAL_ERROR TblStoreRepairedCount(const char *pszPath, plat::File &stFile, const OPEN_TABLE &stTable)
{
    std::uint8_t aucCount[4];
    plat::PutU32(aucCount, stTable.ulRecordCount);
    // The two formats keep the count at different offsets. Only these four bytes are written, so
    // the rest of the header stays as it is on disk.
    const std::uint32_t ulAt = stTable.ucTableType == TBL_TYPE_JXB ? JXB_OFS_RECORD_COUNT : DBF_OFS_RECORD_COUNT;
    if (!plat::WriteFileAtExact(stFile, aucCount, 4, ulAt)) {
        LOG_ERROR(plat::GetLastError(), 0, pszPath);
        LOG_ERROR(ERR_FILE_WRITE, 0, pszPath);
        return ERR_FILE_WRITE;
    }
    return 0;
}

void DbfBlankRecord(const OPEN_TABLE &stTable, std::uint8_t *pucBuffer, std::uint32_t ulLength)
{
    // The blank fill also sets the status byte to ' ', so the record is neither deleted nor
    // enciphered in a DBF table.
    std::memset(pucBuffer, ' ', ulLength);
    if (stTable.ucTableType == TBL_TYPE_JXB) {
        JxbBlankFields(stTable, pucBuffer, ulLength);
        return;
    }
    for (std::uint16_t i = 0; i < stTable.usNumFields; ++i) {
        const COLUMN_ENTRY &c = stTable.pstColumns[i];
        const char k = char(std::toupper(c.usType));
        // These kinds hold binary values, where blanks would be data: a four-byte integer of
        // blanks reads as 0x20202020, or 538976288. Ten-character memo references and the text
        // forms of dates and numbers stay blank.
        const bool bZero = k == 'B' || k == 'I' || (IsDbfMemoKind(k) && c.usLength == 4) ||
                           (k == 'V' && (c.usLength == 3 || c.usLength == 4));
        // A field that would run past a buffer shorter than the record is left as it is, so
        // nothing is written beyond ulLength.
        if (bZero && std::uint32_t(c.usOffset) + c.usLength <= ulLength)
            std::memset(pucBuffer + c.usOffset, 0, c.usLength);
    }
}

INTERNAL_ERROR DbfWriteEof(OPEN_TABLE &stTable, bool bCut)
{
    // The section is held from computing the end until the mark is written, so the cut and the
    // mark use the same position.
    plat::CsGuard guard(stTable.csTableIo);
    const std::uint64_t ullEnd =
        stTable.ulHeaderLength + std::uint64_t(stTable.ulRecordCount) * stTable.ulRecordLength;
    // The cut comes before the mark: a mark written first over the status
    // byte of the first record beyond the count would damage that record
    // when the cut then fails (or the server stops in between) and the next
    // open takes the count back from the file size.
    if (bCut && !plat::SetEndOfFileAt(stTable.hTableFile, ullEnd)) {
        LOG_ERROR(ERR_SET_END_OF_FILE, 0, stTable.acTableName);
        return ERR_SET_END_OF_FILE;
    }
    if (stTable.ucTableType != TBL_TYPE_DBF) return 0;
    const std::uint8_t ucMark = DBF_EOF_MARK;
    // After a cut this makes the file one byte longer than header plus records, within the two
    // spare bytes that TblCheckDbfHeader accepts.
    if (!plat::WriteFileAtExact(stTable.hTableFile, &ucMark, 1, ullEnd)) {
        LOG_ERROR(ERR_FILE_SEEK, 0, stTable.acTableName);
        return ERR_FILE_SEEK;
    }
    return 0;
}

INTERNAL_ERROR DbfCreateFile(const char *pszPath, const std::uint8_t *pucImage, std::uint32_t ulLength,
                             bool bJxb)
{
    const INTERNAL_ERROR kCreate = ERR_FILE_CREATE;
    plat::File f;
    // No sharing: the create fails, and leaves the file whole, when anybody has it open.
    if (!plat::CreateFile(pszPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                          plat::kFileAttributeNormal, f)) {
        LOG_ERROR(kCreate, 0, pszPath);
        return kCreate;
    }
    INTERNAL_ERROR ulErr = 0;
    if (bJxb) {
        ulErr = DbfCreateJxbImage(f, pucImage, ulLength);
    } else if (!plat::WriteFileAtExact(f, pucImage, ulLength, 0)) {
        // A failed write of a DBF image is reported with the create code, while the JXB path
        // passes on the code of its own writer.
        ulErr = kCreate;
    }
    if (ulErr) {
        LOG_ERROR(ulErr, 0, pszPath);
        f.Close();
        return ulErr;
    }
    // A failed close counts as a failed creation, even though the image was written.
    if (!f.Close()) {
        LOG_ERROR(kCreate, 0, pszPath);
        return kCreate;
    }
    return 0;
}

// Nothing is logged here; the caller gets only the code. aucOut can be partly filled after a
// failure, so it is usable only when 0 is returned.
INTERNAL_ERROR DbfBuildHeaderImage(std::uint8_t ucVersion, const std::vector<DBF_FIELD_SPEC> &astFields,
                                   const std::uint8_t aucDate[3], std::vector<std::uint8_t> &aucOut)
{
    bool bEnc = false;
    if (DbfCheckVersion(ucVersion, &bEnc) || astFields.empty()) return kCorrupt;
    const bool bVfp = ucVersion == DBF_VERSION_VFP;
    // Two fields take 32 + 64 + 1 = 97 bytes, or 360 with the 263-byte area of version 0x30.
    const std::uint32_t ulHeaderLength = DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * std::uint32_t(astFields.size()) +
                                         1 + (bVfp ? DBF_VFP_BACKLINK_SIZE : 0);
    if (ulHeaderLength > 0xFFFF) return kCorrupt;
    // The zero fill supplies the record count of 0, encryption version 0 and the NUL padding of
    // the names.
    aucOut.assign(ulHeaderLength, 0);
    std::uint8_t *h = aucOut.data();
    h[DBF_OFS_VERSION] = ucVersion;
    std::memcpy(h + DBF_OFS_DATE, aucDate, 3);
    plat::PutU16(h + DBF_OFS_HEADER_LENGTH, std::uint16_t(ulHeaderLength));
    std::uint32_t ulOffset = 1;
    bool bMemo = false;
    for (std::size_t n = 0; n < astFields.size(); ++n) {
        const DBF_FIELD_SPEC &f = astFields[n];
        std::uint8_t *d = h + DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n;
        const char k = char(std::toupper(static_cast<unsigned char>(f.cType)));
        // Ten characters leave the eleventh name byte as the terminating NUL.
        if (f.strName.empty() || f.strName.size() > 10) return kCorrupt;
        std::memcpy(d + DBF_DESC_NAME, f.strName.data(), f.strName.size());
        d[DBF_DESC_TYPE] = std::uint8_t(f.cType);
        std::uint8_t ucLen, ucDec;
        if (k == 'C' || k == 'V') {
            ucLen = std::uint8_t(f.usLength);
            ucDec = std::uint8_t(f.usLength >> 8);
        } else {
            // Without this test the narrowing would let wrong lengths through: 264 would become 8
            // and pass as a valid D field.
            if (f.usLength > 0xFF) return kCorrupt;
            ucLen = std::uint8_t(f.usLength);
            ucDec = f.ucDecimals;
        }
        if (!NameValid(d) || !FieldLengthValid(k, ucLen, ucDec, bVfp)) return kCorrupt;
        d[DBF_DESC_LENGTH] = ucLen;
        d[DBF_DESC_DECIMALS] = ucDec;
        if (bVfp) plat::PutU32(d + 12, ulOffset);   // VFP keeps the field's record offset here
        if (IsDbfMemoKind(k)) bMemo = true;
        ulOffset += f.usLength;
    }
    if (ulOffset > 0xFFFF) return kCorrupt;
    // Starting at 1 and adding each length, the offset ends as the record length, the same sum
    // that TblReadFieldDescriptors demands.
    plat::PutU16(h + DBF_OFS_RECORD_LENGTH, std::uint16_t(ulOffset));
    h[DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * astFields.size()] = DBF_TERMINATOR;
    if (bVfp && bMemo) h[DBF_OFS_TABLE_FLAGS] |= DBF_FLAG_VFP_MEMO;
    return 0;
}
