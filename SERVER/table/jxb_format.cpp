#include "table/jxb_format.h"
#include "client/error_codes.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client/vuk_fields.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/record.h"

namespace {

constexpr INTERNAL_ERROR kCorrupt = ERR_CORRUPT_TABLE;

INTERNAL_ERROR Fail(INTERNAL_ERROR e, const char *pszPath)
{
    LOG_ERROR(e, 0, pszPath);
    return e;
}

} // namespace

bool JxbFieldValid(std::uint16_t usType, std::uint32_t ulLength)
{
    if (ulLength > 0xFFFF) return false;
    switch (usType) {
    case JXB_LOGICAL: return ulLength == 1;
    case JXB_DATE:
    case JXB_INTEGER:
    case JXB_TIME:
    case JXB_AUTOINC: return ulLength == 4;
    case JXB_CHARACTER:
    case JXB_RAW:
    case JXB_CICHARACTER: return ulLength >= 1;
    case JXB_MEMO:
    case JXB_BINARY:
    case JXB_IMAGE: return ulLength == 9;
    case JXB_VARCHAR: return ulLength == 3 || ulLength == 4 || ulLength >= 6;
    case JXB_DOUBLE:
    case JXB_TIMESTAMP:
    case JXB_CURDOUBLE:
    case JXB_MONEY: return ulLength == 8;
    case JXB_SHORTINT: return ulLength == 2;
    default: return false;   // 2, 9, 19 and above 20
    }
}

INTERNAL_ERROR TblReadJxbFieldDescriptors(const char *pszPath, const std::uint8_t *pucHeader,
                                          const std::uint8_t *pucDescriptors, OPEN_TABLE &stTable)
{
    const std::uint16_t usCount = plat::GetU16(pucHeader + JXB_OFS_FIELD_COUNT);
    const std::uint16_t usPrefix = plat::GetU16(pucHeader + JXB_OFS_RECORD_PREFIX);
    const std::uint32_t ulFlags = plat::GetU32(pucHeader + JXB_OFS_FLAGS);
    const std::uint32_t ulRecordLength = plat::GetU32(pucHeader + JXB_OFS_RECORD_LENGTH);
    COLUMN_ENTRY *pstColumns = usCount ? new (std::nothrow) COLUMN_ENTRY[usCount]() : nullptr;
    if (usCount && !pstColumns) return Fail(ERR_NO_MEMORY, pszPath);
    std::uint64_t ullRunning = std::uint64_t(usPrefix) + 1;
    std::uint32_t ulAutoIncOffset = 0;
    bool bAutoInc = false;
    for (std::uint16_t n = 0; n < usCount; ++n) {
        const std::uint8_t *d = pucDescriptors + std::size_t(JXB_DESCRIPTOR_SIZE) * n;
        const std::uint16_t usType = plat::GetU16(d + JXB_DESC_TYPE);
        const std::uint32_t ulOffset = plat::GetU32(d + JXB_DESC_OFFSET);
        const std::uint32_t ulLength = plat::GetU32(d + JXB_DESC_LENGTH);
        bool bOk = JxbFieldValid(usType, ulLength) && ulOffset == ullRunning && ullRunning <= 0xFFFF;
        if (bOk && usType == JXB_AUTOINC) {
            bOk = !bAutoInc && (ulFlags & JXB_FLAG_AUTOINC);
            bAutoInc = true;
            ulAutoIncOffset = ulOffset;
        }
        if (!bOk) {
            delete[] pstColumns;
            return Fail(kCorrupt, pszPath);
        }
        COLUMN_ENTRY &c = pstColumns[n];
        std::snprintf(c.acName, sizeof c.acName, "F%u", unsigned(n) + 1);
        c.usType = usType;
        c.usLength = std::uint16_t(ulLength);
        c.usOffset = std::uint16_t(ulOffset);
        if (usType == JXB_DOUBLE || usType == JXB_CURDOUBLE || usType == JXB_MONEY) c.usDecimals = d[JXB_DESC_DECIMALS];
        ullRunning += ulLength;
    }
    if (ullRunning != ulRecordLength) {
        delete[] pstColumns;
        return Fail(kCorrupt, pszPath);
    }
    delete[] stTable.pstColumns;
    stTable.pstColumns = pstColumns;
    stTable.usNumFields = usCount;
    stTable.ulAutoIncOffset = ulAutoIncOffset;
    return 0;
}

INTERNAL_ERROR TblCheckTableHeader(const char *pszPath, plat::File &stFile, std::uint8_t *h,
                                   OPEN_TABLE &stTable, bool bDictionary, const char *pszPassword,
                                   bool *pbCountRepaired)
{
    *pbCountRepaired = false;
    if (!plat::ReadFileAtExact(stFile, h, JXB_HEADER_SIZE, 0)) return Fail(kCorrupt, pszPath);
    // Signature, compared over its whole 20 bytes (the rest NUL).
    char acSignature[JXB_SIGNATURE_SIZE] = {};
    std::strcpy(acSignature, bDictionary ? JXB_DICTIONARY_SIGNATURE : JXB_SIGNATURE);
    if (std::memcmp(h, acSignature, JXB_SIGNATURE_SIZE) != 0) return Fail(kCorrupt, pszPath);
    // Level and dictionary table id.
    const std::uint32_t ulLevel = plat::GetU32(h + JXB_OFS_LEVEL);
    const std::uint32_t ulDictId = plat::GetU32(h + JXB_OFS_DICTIONARY_ID);
    if (ulLevel != 1 && ulLevel != 2) return Fail(ERR_UNKNOWN_JXB_VERSION, pszPath);
    if ((ulLevel == 1) != (ulDictId == 0)) return Fail(kCorrupt, pszPath);
    // 3.
    if (plat::GetU32(h + JXB_OFS_ZERO28) != 0) return Fail(kCorrupt, pszPath);
    // 4.
    const std::uint32_t ulEncVersion = plat::GetU32(h + JXB_OFS_ENCRYPT_VERSION);
    if (ulEncVersion != 0 && ulEncVersion != 2 && ulEncVersion != 3) return Fail(ERR_ENCRYPTION_ALGORITHM, pszPath);
    const std::uint16_t usFields = plat::GetU16(h + JXB_OFS_FIELD_COUNT);
    const std::uint32_t ulHeaderLength = plat::GetU32(h + JXB_OFS_HEADER_LENGTH);
    const std::uint32_t ulFlags = plat::GetU32(h + JXB_OFS_FLAGS);
    if (ulHeaderLength != JXB_HEADER_SIZE + JXB_DESCRIPTOR_SIZE * std::uint32_t(usFields) ||
        plat::GetU32(h + JXB_OFS_ZERO44) != 0 || plat::GetU32(h + JXB_OFS_ZERO52) != 0 ||
        ((ulFlags & JXB_FLAG_RECORDS_CRYPT) && ulEncVersion != 2 && ulEncVersion != 3))
        return Fail(kCorrupt, pszPath);
    // 6.
    if (plat::GetU32(h + JXB_OFS_ZERO84) != 0) return Fail(kCorrupt, pszPath);
    // Exact size, with the count repair.
    const std::uint32_t ulRecordLength = plat::GetU32(h + JXB_OFS_RECORD_LENGTH);
    if (ulRecordLength < 1) return Fail(kCorrupt, pszPath);
    std::uint32_t ulCount = plat::GetU32(h + JXB_OFS_RECORD_COUNT);
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(stFile, &ullSize) || ullSize < ulHeaderLength) return Fail(kCorrupt, pszPath);
    if (ullSize != ulHeaderLength + std::uint64_t(ulCount) * ulRecordLength) {
        LOG_ERROR(kCorrupt, 0, pszPath);
        const std::uint64_t ullNew = (ullSize - ulHeaderLength) / ulRecordLength;
        if (ullNew > 0xFFFFFFFFu || ulHeaderLength + ullNew * ulRecordLength != ullSize) return kCorrupt;
        ulCount = std::uint32_t(ullNew);
        plat::PutU32(h + JXB_OFS_RECORD_COUNT, ulCount);
        *pbCountRepaired = true;
    }
    // and 9. Descriptors, deciphered as one run when they are enciphered.
    std::vector<std::uint8_t> aucDesc(std::size_t(JXB_DESCRIPTOR_SIZE) * usFields);
    if (usFields && !plat::ReadFileAtExact(stFile, aucDesc.data(), std::uint32_t(aucDesc.size()), JXB_HEADER_SIZE))
        return Fail(kCorrupt, pszPath);
    if (ulFlags & JXB_FLAG_DESCRIPTORS_CRYPT) {
        if (!pszPassword || !*pszPassword || !CryptCheckTablePassword(pszPassword, h, true))
            return Fail(ERR_BAD_ENCRYPTION_PASSWORD, pszPath);
        RC4_STATE stState;
        CryptRc4Init(pszPassword, std::uint32_t(std::strlen(pszPassword)), &stState);
        CryptDecryptBlock(std::uint32_t(usFields) * 69u, aucDesc.data(), aucDesc.data(), &stState, aucDesc.size());
        std::memset(&stState, 0, sizeof stState);
    }
    stTable.ulRecordLength = ulRecordLength;
    const INTERNAL_ERROR ulErr = TblReadJxbFieldDescriptors(pszPath, h, aucDesc.data(), stTable);
    if (ulErr) return ulErr;
    // Values kept in the entry.
    stTable.ucTableType = TBL_TYPE_JXB;
    stTable.ulRecordCount = ulCount;
    stTable.ulHeaderLength = ulHeaderLength;
    stTable.ucEncryptVersion = std::uint8_t(ulEncVersion);
    stTable.ucEncrypted = (ulFlags & JXB_FLAG_RECORDS_CRYPT) ? 1 : 0;
    if (bDictionary) stTable.ucNoTransaction = 1;
    stTable.ucTableFlags = 0;
    stTable.usRecordPrefix = plat::GetU16(h + JXB_OFS_RECORD_PREFIX);
    stTable.ulFirstFreeRecord = plat::GetU32(h + JXB_OFS_FIRST_FREE);
    stTable.ulFreeRecordCount = plat::GetU32(h + JXB_OFS_FREE_COUNT);
    stTable.ulNextAutoInc = plat::GetU32(h + JXB_OFS_NEXT_AUTOINC);
    stTable.ulDictionaryTableId = ulDictId;
    stTable.ucMemoType = (ulFlags & JXB_FLAG_MEMO) ? TBL_MEMO_JXV : TBL_MEMO_NONE;
    stTable.usMemoRefWidth = 9;
    // A password given with the open is kept for enciphered records too,
    // once the check block accepts it; a wrong one is refused.
    if (pszPassword && *pszPassword && (ulFlags & JXB_FLAG_RECORDS_CRYPT) &&
        !(ulFlags & JXB_FLAG_DESCRIPTORS_CRYPT) && !CryptCheckTablePassword(pszPassword, h, true))
        return Fail(ERR_BAD_ENCRYPTION_PASSWORD, pszPath);
    if (pszPassword && *pszPassword && (ulFlags & (JXB_FLAG_DESCRIPTORS_CRYPT | JXB_FLAG_RECORDS_CRYPT))) {
        std::strncpy(stTable.acPassword, pszPassword, sizeof stTable.acPassword - 1);
        stTable.acPassword[sizeof stTable.acPassword - 1] = 0;
    }
    return 0;
}

void JxbBlankFields(const OPEN_TABLE &stTable, std::uint8_t *pucBuffer, std::uint32_t ulLength)
{
    const std::uint32_t ulHead = std::uint32_t(stTable.usRecordPrefix) + 1;
    std::memset(pucBuffer, 0, ulHead < ulLength ? ulHead : ulLength);
    for (std::uint16_t i = 0; i < stTable.usNumFields; ++i) {
        const COLUMN_ENTRY &c = stTable.pstColumns[i];
        const std::uint16_t t = c.usType;
        const bool bZero = t == JXB_DATE || t == JXB_MEMO || t == JXB_BINARY || t == JXB_IMAGE ||
                           (t >= JXB_DOUBLE && t <= JXB_CURDOUBLE);
        if (bZero && std::uint32_t(c.usOffset) + c.usLength <= ulLength)
            std::memset(pucBuffer + c.usOffset, 0, c.usLength);
    }
}

std::uint32_t JxbUnpackFieldDescriptor(const std::uint8_t *pucEntry, const std::uint8_t *pucEnd,
                                       std::uint8_t ucFixed, std::uint8_t *pucDescriptor,
                                       std::uint32_t *pulOffset)
{
    std::memset(pucDescriptor, 0, JXB_DESCRIPTOR_SIZE);
    // Type (2) and at least the 4-byte length among the attributes; the
    // attributes must also fit the descriptor from offset 135.
    if (ucFixed < 6 || std::uint32_t(ucFixed - 2) > JXB_DESCRIPTOR_SIZE - JXB_DESC_LENGTH) return 0;
    if (pucEnd - pucEntry < ucFixed + 1) return 0;
    std::memcpy(pucDescriptor + JXB_DESC_TYPE, pucEntry, 2);
    std::memcpy(pucDescriptor + JXB_DESC_LENGTH, pucEntry + 2, ucFixed - 2);
    const std::uint8_t *pName = pucEntry + ucFixed;
    const void *pNul = std::memchr(pName, 0, std::size_t(pucEnd - pName));
    if (!pNul) return 0;
    const std::size_t nName = std::size_t(static_cast<const std::uint8_t *>(pNul) - pName);
    if (nName >= JXB_DESC_NAME_SIZE) return 0;
    std::memcpy(pucDescriptor + JXB_DESC_NAME, pName, nName);
    plat::PutU32(pucDescriptor + JXB_DESC_OFFSET, *pulOffset);
    *pulOffset += plat::GetU32(pucDescriptor + JXB_DESC_LENGTH);
    return std::uint32_t(ucFixed + nName + 1);
}

INTERNAL_ERROR DbfCreateJxbImage(plat::File &stFile, const std::uint8_t *pucImage, std::uint32_t ulLength)
{
    if (ulLength < JXB_HEADER_SIZE + 1) return kCorrupt;
    if (!plat::WriteFileAtExact(stFile, pucImage, JXB_HEADER_SIZE, 0)) return ERR_FILE_CREATE;
    const std::uint16_t usFields = plat::GetU16(pucImage + JXB_OFS_FIELD_COUNT);
    std::uint32_t ulOffset = std::uint32_t(plat::GetU16(pucImage + JXB_OFS_RECORD_PREFIX)) + 1;
    // The packed list comes from the client: every entry is unpacked within
    // the image, never past its end.
    const std::uint8_t *pucList = pucImage + JXB_HEADER_SIZE;
    const std::uint8_t *p = pucList + 1;
    const std::uint8_t *pEnd = pucImage + ulLength;
    std::vector<std::uint8_t> aucDesc(std::size_t(JXB_DESCRIPTOR_SIZE) * usFields);
    for (std::uint16_t n = 0; n < usFields; ++n) {
        if (!VukUnpackFieldDescriptorBounded(pucList, &p, pEnd, &ulOffset,
                                             aucDesc.data() + std::size_t(JXB_DESCRIPTOR_SIZE) * n))
            return kCorrupt;
    }
    if (usFields && !plat::WriteFileAtExact(stFile, aucDesc.data(), std::uint32_t(aucDesc.size()), JXB_HEADER_SIZE))
        return ERR_FILE_CREATE;
    return 0;
}

namespace {

// The records of one open table's free chain, as last seen: in chain order
// (the head last) and as a bitmap by record number. ulHead and ulCount are
// the header's when it was taken, strTable the name of the slot's table then.
struct FREE_CHAIN_VIEW {
    std::string strTable;
    std::uint32_t ulHead = 0, ulCount = 0;
    std::vector<std::uint32_t> aulOrder;
    std::vector<bool> abMember;

    bool Has(std::uint32_t n) const { return n < abMember.size() && abMember[n]; }
    void Clear()
    {
        aulOrder.clear();
        abMember.clear();
        ulHead = ulCount = 0;
    }
    void Push(std::uint32_t n)
    {
        if (n >= abMember.size()) abMember.resize(std::size_t(n) + 1024, false);
        abMember[n] = true;
        aulOrder.push_back(n);
    }
    void PopTo(std::uint32_t n)
    {
        while (!aulOrder.empty() && aulOrder.back() != n) {
            abMember[aulOrder.back()] = false;
            aulOrder.pop_back();
        }
    }
};

std::mutex gmChainViews;
std::map<std::uint32_t, FREE_CHAIN_VIEW> gmapChainViews;   // by table slot, under gmChainViews

// The link of a deleted record in the table; false when n is outside it, is
// not deleted or cannot be read (a broken chain).
bool FreeLink(std::uint32_t ulTable, const OPEN_TABLE &t, std::uint32_t n, std::vector<std::uint8_t> &rec,
              std::uint32_t *pulNext)
{
    if (n == 0 || n > t.ulRecordCount || DbfReadRecordRaw(ulTable, n, rec.data(), nullptr) != 0 ||
        !TblIsRecordDeleted(rec[0], t.ucTableType))
        return false;
    *pulNext = plat::GetU32(rec.data() + 1);
    return true;
}

// Brings the view up to the chain in the file: walks from the head until a
// record the view holds (or the end), drops what lay above that record and
// adds what was walked. A view that then disagrees with the header's count,
// or whose head's link is not the file's, is read whole again. False for a
// broken chain (the view is then empty). A later open of another table in
// the slot is told by its name, or by a head that does not link as the view.
bool SyncChainView(std::uint32_t ulTable, const OPEN_TABLE &t, FREE_CHAIN_VIEW &v, std::vector<std::uint8_t> &rec)
{
    if (v.strTable != t.acTableName) {
        v.Clear();
        v.strTable = t.acTableName;
    }
    if (v.ulHead == t.ulFirstFreeRecord && v.ulCount == t.ulFreeRecordCount && v.aulOrder.size() == v.ulCount) {
        // Nothing moved, as far as the header tells: the head's link must
        // still be the view's next (else another table took the slot).
        std::uint32_t ulNext = 0;
        if (v.ulHead == 0) return true;
        if (FreeLink(ulTable, t, v.ulHead, rec, &ulNext) &&
            ulNext == (v.aulOrder.size() > 1 ? v.aulOrder[v.aulOrder.size() - 2] : 0u))
            return true;
        v.Clear();
    }
    for (int iRound = 0; iRound < 2; ++iRound) {
        std::vector<std::uint32_t> aFresh;
        std::uint32_t n = t.ulFirstFreeRecord;
        while (n != 0 && !v.Has(n)) {
            std::uint32_t ulNext = 0;
            // More links than the header counts is a loop.
            if (aFresh.size() >= t.ulFreeRecordCount || !FreeLink(ulTable, t, n, rec, &ulNext)) {
                v.Clear();
                return false;
            }
            aFresh.push_back(n);
            n = ulNext;
        }
        if (n == 0) v.Clear();
        else v.PopTo(n);
        for (auto it = aFresh.rbegin(); it != aFresh.rend(); ++it) v.Push(*it);
        if (v.aulOrder.size() == t.ulFreeRecordCount) {
            v.ulHead = t.ulFirstFreeRecord;
            v.ulCount = t.ulFreeRecordCount;
            return true;
        }
        // The chain changed in another way: read it whole once more.
        v.Clear();
    }
    return false;
}

} // namespace

bool JxbRecordRecyclable(std::uint32_t ulTable, std::uint32_t ulRecord)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return false;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.ucTableType != TBL_TYPE_JXB || t.ulRecordLength < 5) return false;
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) return true;   // the push refuses it (9041)
    std::vector<std::uint8_t> rec;
    try {
        rec.resize(t.ulRecordLength);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr) != 0 || !TblIsRecordDeleted(rec[0], t.ucTableType))
        return false;
    std::lock_guard<std::mutex> g(gmChainViews);
    try {
        FREE_CHAIN_VIEW &v = gmapChainViews[ulTable];
        if (!SyncChainView(ulTable, t, v, rec)) return true;   // broken: the next pop empties it
        return !v.Has(ulRecord);
    } catch (const std::bad_alloc &) {
        gmapChainViews.erase(ulTable);
        return false;   // cannot tell: the record is left off the chain (space, not a double use)
    }
}
