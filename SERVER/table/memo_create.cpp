/*
 * Builds the header of a new memo file and reads the block size back when a memo file is opened.
 * MemoCreateForTable picks the format, the format's creator fills its whole header in memory, and
 * CreateWithHeader puts it on disk in one write. In FPT and JXV headers the first two numbers are
 * big-endian and go through PutBe32 and GetBe32; the other fields use the plat helpers.
 */
#include "table/memo_create.h"

#include <cmath>
#include <vector>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "table/table_tables.h"

namespace {

void PutBe32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t GetBe32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Replaces whatever stood at the path. After a failed write the new file stays on disk, so a
// caller that wants it gone deletes it, as MemoPackBegin does.
INTERNAL_ERROR CreateWithHeader(const char *pszPath, const std::vector<std::uint8_t> &aucHeader)
{
    plat::File f;
    if (!plat::CreateFile(pszPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                          plat::kFileAttributeNormal, f)) {
        const INTERNAL_ERROR e = ERR_MEMO_CREATE_FAILED;
        LOG_ERROR(plat::GetLastError(), 0, pszPath);
        LOG_ERROR(e, 0, pszPath);
        return e;
    }
    std::uint32_t ulDone = 0;
    if (!plat::WriteFileAt(f, aucHeader.data(), std::uint32_t(aucHeader.size()), 0, &ulDone) ||
        ulDone != aucHeader.size()) {
        const INTERNAL_ERROR e = ERR_MEMO_CREATE_WRITE;
        LOG_ERROR(e, 0, pszPath);
        return e;
    }
    return 0;
}

} // namespace

std::uint32_t JxvSizeClassBound(std::uint32_t i)
{
    // The exponent grows by repeated addition in extended precision, as the
    // files already written expect; the bound is at least the class number.
    const long double ldStep = std::log(33554432.0L) / 128.0L;
    // Class 1 skips the loop and gives exp(0) = 1. Class 2 computes 1 and is raised to 2; class 26
    // computes 29 and keeps it.
    long double ldExp = 0.0L;
    for (std::uint32_t k = 1; k < i; ++k) ldExp += ldStep;
    const std::uint32_t ulE = std::uint32_t(std::exp(ldExp));
    return ulE > i ? ulE : i;
}

INTERNAL_ERROR DbtCreateFile(const char *pszPath)
{
    std::vector<std::uint8_t> aucHeader(MEMO_DBT_BLOCK_SIZE, 0);
    // Block 0 is the header itself, so the first free block is 1.
    plat::PutU32(aucHeader.data(), 1);
    return CreateWithHeader(pszPath, aucHeader);
}

INTERNAL_ERROR FptCreateFile(const char *pszPath, std::uint32_t ulBlockSize)
{
    std::vector<std::uint8_t> aucHeader(MEMO_FPT_HEADER_SIZE, 0);
    // Rounds 512 bytes up to whole blocks: size 64 gives 7 + 1 = 8, size 1024 gives 1. The size
    // must not be zero.
    PutBe32(aucHeader.data(), 511 / ulBlockSize + 1);
    PutBe32(aucHeader.data() + 4, ulBlockSize);
    return CreateWithHeader(pszPath, aucHeader);
}

INTERNAL_ERROR JxvCreateFile(const char *pszPath, std::uint32_t ulBlockSize)
{
    std::vector<std::uint8_t> aucHeader(MEMO_JXV_HEADER_SIZE, 0);
    // Data starts at byte 4096 or later, beyond the 2048-byte header: size 512 gives block 8.
    PutBe32(aucHeader.data(), 4095 / ulBlockSize + 1);
    PutBe32(aucHeader.data() + 4, ulBlockSize);
    // Readers take the header as the long one only when this holds 1.
    plat::PutU16(aucHeader.data() + 10, 1);
    // Entries are 8 bytes with the bound in the first four; the last starts at 2040 and ends the
    // header exactly.
    for (std::uint32_t i = 1; i <= MEMO_JXV_SIZE_CLASSES; ++i)
        plat::PutU32(aucHeader.data() + 1024 + 8 * (i - 1), JxvSizeClassBound(i));
    return CreateWithHeader(pszPath, aucHeader);
}

std::uint32_t FptBlockSizeFromRequest(std::uint32_t ulValue, std::uint8_t ucLockingMode)
{
    // Mode 5 turns 20 into 64 and keeps 100. Other modes turn 8 into 4096 and keep 33, so
    // FptReadBlockSize never scales the stored result again.
    if (ucLockingMode == 5) return ulValue < 32 ? 64 : ulValue;
    return ulValue <= 32 ? ulValue * 512 : ulValue;
}

INTERNAL_ERROR MemoCreateForTable(const char *pszMemoPath, std::uint8_t ucMemoType, std::uint32_t ulBlockSize,
                                  std::uint8_t ucLockingMode)
{
    // A zero size would divide by zero below; the create request refuses it first.
    if (ulBlockSize == 0) ulBlockSize = 1;
    switch (ucMemoType) {
    case TBL_MEMO_NONE: return 0;
    case TBL_MEMO_DBT: return DbtCreateFile(pszMemoPath);
    case TBL_MEMO_FPT: return FptCreateFile(pszMemoPath, FptBlockSizeFromRequest(ulBlockSize, ucLockingMode));
    case TBL_MEMO_JXV: return JxvCreateFile(pszMemoPath, ulBlockSize);
    default: {
        const INTERNAL_ERROR e = ERR_MEMO_CREATE_BAD_TYPE;
        LOG_ERROR(e, 0, pszMemoPath);
        return e;
    }
    }
}

INTERNAL_ERROR FptReadBlockSize(plat::File &stFile, const char *pszPath, std::uint8_t ucMemoType,
                                std::uint8_t ucLockingMode, std::uint32_t *pulBlockSize,
                                std::uint8_t *pucJxvVersion)
{
    *pulBlockSize = 0;
    if (pucJxvVersion) *pucJxvVersion = 0;
    std::uint8_t aucHeader[12] = {};
    std::uint32_t ulDone = 0;
    // Twelve bytes reach through the version at offset 10. A short read counts as size 0 and so as
    // a corrupt file.
    const bool bRead = plat::ReadFileAt(stFile, aucHeader, sizeof aucHeader, 0, &ulDone) && ulDone == sizeof aucHeader;
    std::uint32_t ulSize = bRead ? GetBe32(aucHeader + 4) : 0;
    if (ulSize == 0) {
        const INTERNAL_ERROR e = ERR_MEMO_CORRUPT;
        LOG_ERROR(e, 0, pszPath);
        return e;
    }
    // A stored 1 means 512 bytes and 32 means 16384, while 33 is already bytes.
    if (ucMemoType == TBL_MEMO_FPT && ulSize < 33 && ucLockingMode != 5) ulSize *= 512;
    if (ucMemoType == TBL_MEMO_JXV && pucJxvVersion) *pucJxvVersion = plat::GetU16(aucHeader + 10) == 1 ? 1 : 0;
    *pulBlockSize = ulSize;
    return 0;
}
