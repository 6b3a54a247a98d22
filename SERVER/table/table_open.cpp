/*
 * Turns an entry of the open-table array into the bytes a client receives as table header, and
 * finds the index file that goes with a table. A header read first refreshes the record count from
 * the file size, then copies the file's header and, for JXB, repacks the fixed-size descriptors
 * into variable-length entries. A caller can size its buffer with the reply-size function before
 * asking for the header. The functions share the global table array, in which index 0 is refused
 * as no table. Errors found here are logged where they arise and returned as codes.
 */
#include "table/table_open.h"
#include "client/error_codes.h"

#include <cstring>
#include <string>
#include <vector>

#include "index/index_file.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "runtime/error_log.h"
#include "runtime/resources.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/work_area.h"

namespace {

// Returns the code it logs, so a check can log and leave in one statement; the text may be null.
INTERNAL_ERROR Logged(INTERNAL_ERROR e, const char *pszText)
{
    LOG_ERROR(e, 0, pszText);
    return e;
}

// Reads up to n bytes of table ulTable at an offset; the rest of the buffer
// is zeroed (a header request may reach past the end of an empty table's
// file). Failures are logged by the read.
INTERNAL_ERROR ReadZeroFilled(std::uint32_t ulTable, std::uint8_t *pucOut, std::uint32_t n, std::uint64_t ullOffset)
{
    // A short read counts as success here: ulDone says how much arrived, and only the tail after
    // it is zeroed.
    std::uint32_t ulDone = 0;
    if (const INTERNAL_ERROR e = ResReadUpTo(&gpstFileTable[ulTable].hTableFile, pucOut, n, ullOffset, &ulDone, ulTable,
                                             FILE_SECTION_TABLE))
        return e;
    if (ulDone < n) std::memset(pucOut + ulDone, 0, n - ulDone);
    return 0;
}

} // namespace

// The size check comes before the first write, so on failure neither the buffer nor *ppucWrite has
// changed. With ucFixed 9 and the name CITY an entry takes 9 + 4 + 1 = 14 bytes: type at 0,
// attributes at 2 to 8, name at 9 to 12, NUL at 13.
INTERNAL_ERROR TblPackFieldEntry(const std::uint8_t *pucEnd, std::uint8_t ucFixed, const std::uint8_t *pucDescriptor,
                                 std::uint8_t **ppucWrite)
{
    std::uint8_t *p = *ppucWrite;
    const std::size_t nName = strnlen(reinterpret_cast<const char *>(pucDescriptor + JXB_DESC_NAME), JXB_DESC_NAME_SIZE - 1);
    const std::size_t nEntry = std::size_t(ucFixed) + nName + 1;
    // The second test keeps the attribute copy inside the 200-byte descriptor. An entry that ends
    // exactly at pucEnd still fits.
    if (ucFixed < 2 || std::size_t(ucFixed - 2) > JXB_DESCRIPTOR_SIZE - JXB_DESC_LENGTH || p > pucEnd ||
        std::size_t(pucEnd - p) < nEntry)
        return Logged(ERR_CORRUPT_TABLE, "packed field list");
    std::memcpy(p, pucDescriptor + JXB_DESC_TYPE, 2);
    std::memcpy(p + 2, pucDescriptor + JXB_DESC_LENGTH, std::size_t(ucFixed) - 2);
    std::memcpy(p + ucFixed, pucDescriptor + JXB_DESC_NAME, nName);
    p[ucFixed + nName] = 0;
    *ppucWrite = p + nEntry;
    return 0;
}

INTERNAL_ERROR TblRefreshSharedCount(std::uint32_t ulTable, bool *pbChanged)
{
    if (pbChanged) *pbChanged = false;
    if (ulTable == 0 || ulTable >= gulFileTableSize) return Logged(ERR_OPEN_TABLE_TABLE, nullptr);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    // A record length of 0 must leave here, since it is the divisor below.
    if (!t.usShared || t.ucLockingMode == 1 || t.ulRecordLength == 0) return 0;
    std::uint64_t ullSize = 0;
    {
        plat::CsGuard guard(t.csTableIo);
        if (!plat::GetFileSize(t.hTableFile, &ullSize)) return Logged(ERR_FILE_SEEK, t.acTableName);
    }
    if (ullSize <= t.ulHeaderLength) return 0;
    // Division drops an incomplete last record: a 1000-byte header, 50-byte records and a file of
    // 1520 bytes give 10.
    const std::uint64_t ullCount = (ullSize - t.ulHeaderLength) / t.ulRecordLength;
    // A smaller result leaves the count alone, and one beyond 32 bits is ignored rather than cut
    // off.
    if (ullCount > t.ulRecordCount && ullCount <= 0xFFFFFFFFu) {
        t.ulRecordCount = std::uint32_t(ullCount);
        if (pbChanged) *pbChanged = true;
    }
    return 0;
}

// *pulLength stays 0 on every error, although pucOut may already be partly written by then.
INTERNAL_ERROR DbfReadHeader(std::uint32_t ulTable, bool bDescriptors, std::uint8_t *pucOut, std::uint32_t ulRoom,
                             std::uint32_t *pulLength)
{
    *pulLength = 0;
    if (ulTable == 0 || ulTable >= gulFileTableSize) return Logged(ERR_OPEN_TABLE_TABLE, nullptr);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hTableFile.IsOpen()) return Logged(ERR_BAD_FILE_HANDLE, t.acTableName);
    if (INTERNAL_ERROR e = TblRefreshSharedCount(ulTable, nullptr)) return e;

    if (t.ucTableType == TBL_TYPE_DBF) {
        // Three fields with descriptors give 32 x 4 = 128 bytes.
        const std::uint32_t ulSize = bDescriptors ? DBF_HEADER_SIZE * (std::uint32_t(t.usNumFields) + 1) : DBF_HEADER_SIZE;
        if (ulRoom < ulSize) return Logged(ERR_BAD_DATA_SIZE, t.acTableName);
        if (const INTERNAL_ERROR e = ReadZeroFilled(ulTable, pucOut, ulSize, 0)) return e;
        // Replaces the count read from disk with the one in memory, refreshed above.
        if (t.ucLockingMode != 1) plat::PutU32(pucOut + DBF_OFS_RECORD_COUNT, t.ulRecordCount);
        *pulLength = ulSize;
        return 0;
    }

    if (ulRoom < JXB_HEADER_SIZE) return Logged(ERR_BAD_DATA_SIZE, t.acTableName);
    if (const INTERNAL_ERROR e = ReadZeroFilled(ulTable, pucOut, JXB_HEADER_SIZE, 0)) return e;
    if (!bDescriptors) {
        *pulLength = JXB_HEADER_SIZE;
        return 0;
    }
    // The flag comes from the header just read, so the file itself decides whether its descriptors
    // are enciphered.
    const std::uint32_t ulFlags = plat::GetU32(pucOut + JXB_OFS_FLAGS);
    const bool bCrypt = (ulFlags & JXB_FLAG_DESCRIPTORS_CRYPT) != 0;
    if (bCrypt && !t.acPassword[0]) return Logged(ERR_BAD_ENCRYPTION_INFO, t.acTableName);
    const std::size_t nDesc = std::size_t(JXB_DESCRIPTOR_SIZE) * t.usNumFields;
    std::vector<std::uint8_t> aucDesc(nDesc);
    if (nDesc)
        if (const INTERNAL_ERROR e = ReadZeroFilled(ulTable, aucDesc.data(), std::uint32_t(nDesc), JXB_HEADER_SIZE))
            return e;
    RC4_STATE stState;
    const std::uint32_t ulBlock = std::uint32_t(t.usNumFields) * 69u;
    if (bCrypt) {
        CryptRc4Init(t.acPassword, std::uint32_t(std::strlen(t.acPassword)), &stState);
        // Deciphers in place; packing needs the plain name lengths and attributes.
        CryptDecryptBlock(ulBlock, aucDesc.data(), aucDesc.data(), &stState, nDesc);
    }
    std::uint8_t *pucList = pucOut + JXB_HEADER_SIZE;
    const std::uint8_t *pucEnd = pucOut + ulRoom;
    if (pucList >= pucEnd) return Logged(ERR_BAD_DATA_SIZE, t.acTableName);
    *pucList = TBL_PACKED_FIXED_SIZE;
    std::uint8_t *pucWrite = pucList + 1;
    for (std::uint16_t n = 0; n < t.usNumFields; ++n) {
        if (INTERNAL_ERROR e = TblPackFieldEntry(pucEnd, TBL_PACKED_FIXED_SIZE,
                                                 aucDesc.data() + std::size_t(JXB_DESCRIPTOR_SIZE) * n, &pucWrite))
            return e;
    }
    if (bCrypt) {
        // The run starts at pucList, so the size byte is enciphered too and a reader must decipher
        // before using it.
        CryptEncryptBlock(ulBlock, pucList, pucList, &stState, std::size_t(pucWrite - pucList));
        std::memset(&stState, 0, sizeof stState);
    }
    *pulLength = std::uint32_t(pucWrite - pucOut);
    return 0;
}

std::uint32_t DbfHeaderReplySize(std::uint32_t ulTable)
{
    if (ulTable == 0 || ulTable >= gulFileTableSize) return JXB_HEADER_SIZE;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.ucTableType == TBL_TYPE_DBF) return DBF_HEADER_SIZE * (std::uint32_t(t.usNumFields) + 1);
    // The extra 1 is the list's size byte. JXB_DESC_NAME_SIZE covers the longest packed name with
    // its NUL, so shorter names leave room unused.
    return JXB_HEADER_SIZE + 1 + std::uint32_t(t.usNumFields) * (TBL_PACKED_FIXED_SIZE + JXB_DESC_NAME_SIZE);
}

INTERNAL_ERROR DbfOpenStructuralIndex(std::uint32_t ulWorkArea, std::uint32_t ulTable, bool bShared,
                                      bool bReadOnly, std::uint16_t *pusSlot, std::uint16_t *pusTagCount)
{
    *pusSlot = 0;
    *pusTagCount = 0xFFFF;
    if (ulTable == 0 || ulTable >= gulFileTableSize) return Logged(ERR_OPEN_TABLE_TABLE, nullptr);
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::string strPath = t.acTableName;
    const std::size_t nSlash = strPath.rfind('/');
    const std::size_t nDot = strPath.rfind('.');
    // A dot before the last slash belongs to a directory: in /data.v1/orders the whole path counts
    // as the base.
    const std::size_t nBase = (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash)) ? strPath.size() : nDot;
    if (nBase >= 256) return Logged(ERR_BAD_FILE_NAME, t.acTableName);
    const char *pszExt = t.ucTableType == TBL_TYPE_DBF ? ".cdx" : (t.ucShortExtensions ? ".xk" : ".jxk");
    std::string strIndex;
    // A missing index is no error; the caller recognises it by the tag count 0xFFFF.
    if (!TblFindCompanionFile(strPath, pszExt, strIndex)) return 0;
    if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return Logged(ERR_WORK_AREA_TABLE, t.acTableName);
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    std::int16_t sSlot = -1;
    std::uint16_t usTags = 0;
    const std::uint8_t ucKind = t.ucTableType == TBL_TYPE_DBF ? INDEX_TYPE_CDX : INDEX_TYPE_JXK;
    // IndexOpen fills locals, so a failed open leaves the caller's 0 and 0xFFFF in place.
    if (const INTERNAL_ERROR e =
            IndexOpen(strIndex.c_str(), w.ulOwner, w.usHandle, ucKind, bShared, bReadOnly, &sSlot, &usTags))
        return e;
    *pusSlot = std::uint16_t(sSlot);
    *pusTagCount = usTags;
    return 0;
}
