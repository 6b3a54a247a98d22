/*
 * Checks a JXB table file, and on request its chain of free records and its memo file, by reading
 * them without writing to either. DbfVerifyTable opens the table alone, validates the header and
 * gathers what it learned in a VERIFY_IMAGE, which the two optional checks then take as given. The
 * record count in that image may be adjusted to the file's real size, so the checks go by it and
 * not by the raw header. The memo check marks block runs in a BlockMap, first the free ones and
 * then those of live records, so an overlap shows up as a block marked twice. A cipher is borrowed
 * from the request's work area and is needed when enciphered descriptors or records are met.
 */
#include "table/table_verify.h"
#include "client/error_codes.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr INTERNAL_ERROR kCheckFailed = ERR_INTERNAL;
// Ten tries with a 10 ms pause between them and none after the last, so a table that stays in use
// costs about 90 ms of waiting.
constexpr std::uint32_t kOpenTries = 10;
constexpr std::uint32_t kOpenWaitMs = 10;

// JXV header layout (next free block and block size big-endian).
constexpr std::uint32_t kJxvHeaderSize = 1024;
constexpr std::uint32_t kJxvLongHeaderSize = 2048;
constexpr std::uint32_t kJxvOfsNextFree = 0;
constexpr std::uint32_t kJxvOfsBlockSize = 4;
constexpr std::uint32_t kJxvOfsExtentCount = 8;
constexpr std::uint32_t kJxvOfsVersion = 10;
constexpr std::uint32_t kJxvOfsExtents = 16;
// The extent list fills the rest of the short header exactly: 16 + 126 * 8 = 1024. A larger count
// would read past it into the class table.
constexpr std::uint32_t kJxvMaxExtents = 126;
constexpr std::uint32_t kJxvOfsClasses = 1024;
// 128 entries of 8 bytes from offset 1024 end at 2048, the long header size.
constexpr std::uint32_t kJxvClassCount = 128;

// Each failed check is logged with its line and answered as 9124.
INTERNAL_ERROR Failed(std::uint32_t ulConnection, const char *pszPath,
                      const TBL_WHERE &stWhere = TBL_WHERE::current())
{
    return TblLogged(kCheckFailed, ulConnection, pszPath, stWhere);
}

bool ReadAt(plat::File &f, void *pv, std::uint32_t n, std::uint64_t ullOffset)
{
    return plat::ReadFileAtExact(f, pv, n, ullOffset);
}

// Bytes 00 00 04 00 give 1024. The other numbers of the memo file are read with plat::GetU32 and
// GetU16 instead.
std::uint32_t BigEndian32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The cipher of the request's work area, when it has one.
RC4_STATE *WorkAreaCipher(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    // A handle that leads to no work area gives null without logging, because a missing cipher
    // matters only once something enciphered is met. The callers answer the error there.
    if (!u || !u->pulHandleArray || usHandle == 0 || usHandle >= u->usHandleCapacity) return nullptr;
    const std::uint32_t ulWorkArea = u->pulHandleArray[usHandle];
    if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return nullptr;
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    return w.ucInUse && w.ucEncryptOn ? w.pstCipher : nullptr;
}

// Memo blocks in use, one bit each, below the next free block.
class BlockMap {
public:
    explicit BlockMap(std::uint32_t ulBlocks) : m_ab(ulBlocks, false) {}
    // False when a block of the run is marked already or lies beyond the map.
    bool MarkRun(std::uint64_t ullFirst, std::uint64_t ullCount)
    {
        // The callers pass values of at most 33 bits, so the 64-bit sum cannot wrap. In a map of 8
        // blocks, first 5 and count 3 fits (5 to 7), while count 4 fails.
        if (ullFirst + ullCount > m_ab.size()) return false;
        for (std::uint64_t b = ullFirst; b < ullFirst + ullCount; ++b) {
            // A run that fails halfway leaves its earlier blocks marked. The callers give up on
            // the first false, so the map is not used after that.
            if (m_ab[b]) return false;
            m_ab[b] = true;
        }
        return true;
    }
    std::uint64_t Marked() const
    {
        std::uint64_t n = 0;
        for (bool b : m_ab) n += b ? 1 : 0;
        return n;
    }

private:
    std::vector<bool> m_ab;
};

// What the checks share about the table. The descriptors are plain here, already deciphered when
// the file holds them enciphered, and the record length is not zero.
struct VERIFY_IMAGE {
    std::uint8_t aucHeader[JXB_HEADER_SIZE];
    std::vector<std::uint8_t> aucDescriptors;
    std::uint32_t ulRecordCount;
    std::uint32_t ulHeaderLength;
    std::uint32_t ulRecordLength;
    std::uint16_t usPrefix;
    std::uint16_t usFields;
};

// Follows the chain from the header's first free record, then counts the deleted records of the
// whole table. Both numbers must equal the header's free count: a chain of 3, 1, end with count 2
// passes only if no third record is deleted.
INTERNAL_ERROR CheckFreeChain(std::uint32_t ulConnection, const char *pszPath, plat::File &f, const VERIFY_IMAGE &x,
                              RC4_STATE *pstCipher)
{
    const std::uint32_t ulFirst = plat::GetU32(x.aucHeader + JXB_OFS_FIRST_FREE);
    const std::uint32_t ulFreeCount = plat::GetU32(x.aucHeader + JXB_OFS_FREE_COUNT);
    if (ulFirst == 0 && ulFreeCount != 0) return Failed(ulConnection, pszPath);
    std::vector<std::uint8_t> rec(x.ulRecordLength);
    std::uint32_t ulOnChain = 0;
    for (std::uint32_t r = ulFirst; r != 0; ++ulOnChain) {
        // A sound chain visits a record once at most, so one that has taken as many steps as there
        // are records and still goes on must loop.
        if (ulOnChain >= x.ulRecordCount || r > x.ulRecordCount) return Failed(ulConnection, pszPath);
        if (!ReadAt(f, rec.data(), x.ulRecordLength, x.ulHeaderLength + std::uint64_t(r - 1) * x.ulRecordLength))
            return Failed(ulConnection, pszPath);
        // A live record on the chain would be handed out for reuse and overwritten.
        if (!TblIsRecordDeleted(rec[0], TBL_TYPE_JXB)) return Failed(ulConnection, pszPath);
        r = plat::GetU32(rec.data() + 1);
    }
    if (ulOnChain != ulFreeCount) return Failed(ulConnection, pszPath);
    std::uint32_t ulDeleted = 0;
    for (std::uint32_t r = 1; r <= x.ulRecordCount; ++r) {
        if (!ReadAt(f, rec.data(), 1, x.ulHeaderLength + std::uint64_t(r - 1) * x.ulRecordLength))
            return Failed(ulConnection, pszPath);
        // An enciphered record without a cipher ends the check with its own error, even though the
        // status byte alone would be enough for counting.
        if (TblIsRecordEncrypted(rec[0], TBL_TYPE_JXB) && !pstCipher)
            return TblLogged(ERR_ENCRYPTION_REQUIRED, ulConnection, pszPath);
        if (TblIsRecordDeleted(rec[0], TBL_TYPE_JXB)) ++ulDeleted;
    }
    // A difference here means a deleted record that the chain does not reach.
    if (ulDeleted != ulFreeCount) return Failed(ulConnection, pszPath);
    return 0;
}

// Accounts for the memo blocks below the next free block: the header's extents, the per-class free
// lists of a long header, then the values of live records. A run that overlaps another or passes
// the end fails; what stays unmarked after the header is counted for the caller.
INTERNAL_ERROR CheckMemoBlocks(std::uint32_t ulConnection, const char *pszPath, plat::File &f, const VERIFY_IMAGE &x,
                               RC4_STATE *pstCipher, std::uint32_t *pulUnaccounted)
{
    // The memo file is the table's path with its last character turned to 'v'.
    std::string strMemo(pszPath);
    if (strMemo.empty()) return 0;
    strMemo.back() = (strMemo.back() >= 'A' && strMemo.back() <= 'Z') ? 'V' : 'v';
    plat::File m;
    if (!plat::CreateFile(strMemo, plat::kGenericRead, plat::kFileShareRead, plat::kOpenExisting,
                          plat::kFileAttributeNormal, m))
        return 0;   // no memo file: nothing to account for
    // The buffer has room for the long header, but its second half is read only for version 1,
    // which has the class table there.
    std::vector<std::uint8_t> aucHeader(kJxvLongHeaderSize, 0);
    if (!ReadAt(m, aucHeader.data(), kJxvHeaderSize, 0)) return Failed(ulConnection, strMemo.c_str());
    const bool bLong = plat::GetU16(aucHeader.data() + kJxvOfsVersion) == 1;
    if (bLong && !ReadAt(m, aucHeader.data() + kJxvHeaderSize, kJxvLongHeaderSize - kJxvHeaderSize, kJxvHeaderSize))
        return Failed(ulConnection, strMemo.c_str());
    const std::uint32_t ulNextFree = BigEndian32(aucHeader.data() + kJxvOfsNextFree);
    const std::uint32_t ulBlockSize = BigEndian32(aucHeader.data() + kJxvOfsBlockSize);
    // The block size is a divisor further down.
    if (ulBlockSize == 0) return Failed(ulConnection, strMemo.c_str());
    // One bit a block: a bound on the map keeps a damaged header from
    // sizing memory by itself.
    std::uint64_t ullFileSize = 0;
    if (!plat::GetFileSize(m, &ullFileSize)) return Failed(ulConnection, strMemo.c_str());
    // (A new file's next free block lies just past its 4096-byte start.)
    if (std::uint64_t(ulNextFree) * ulBlockSize > ullFileSize + 4096 + ulBlockSize)
        return Failed(ulConnection, strMemo.c_str());
    BlockMap map(ulNextFree);

    const std::uint32_t ulExtents = plat::GetU16(aucHeader.data() + kJxvOfsExtentCount);
    if (ulExtents > kJxvMaxExtents) return Failed(ulConnection, strMemo.c_str());
    for (std::uint32_t i = 0; i < ulExtents; ++i) {
        const std::uint8_t *p = aucHeader.data() + kJxvOfsExtents + 8 * i;
        // An entry holds the block count first and the start block after it: count 3, start 10
        // marks blocks 10 to 12.
        if (!map.MarkRun(plat::GetU32(p + 4), plat::GetU32(p))) return Failed(ulConnection, strMemo.c_str());
    }
    if (bLong) {
        for (std::uint32_t c = 0; c < kJxvClassCount; ++c) {
            std::uint32_t ulExtent = plat::GetU32(aucHeader.data() + kJxvOfsClasses + 8 * c + 4);
            for (std::uint32_t ulSteps = 0; ulExtent != 0; ++ulSteps) {
                // A link back to a marked block already fails in MarkRun, but an extent with a
                // count of zero marks nothing. This limit is what ends a loop made of such
                // extents.
                if (ulSteps > ulNextFree) return Failed(ulConnection, strMemo.c_str());
                std::uint8_t aucLink[8];
                if (!ReadAt(m, aucLink, 8, std::uint64_t(ulExtent) * ulBlockSize)) return Failed(ulConnection, strMemo.c_str());
                // A free extent begins with its own block count, followed by the start block of
                // the next extent, where 0 ends the list.
                if (!map.MarkRun(ulExtent, plat::GetU32(aucLink))) return Failed(ulConnection, strMemo.c_str());
                ulExtent = plat::GetU32(aucLink + 4);
            }
        }
    }

    // The values of the records that are not deleted.
    std::vector<std::uint32_t> aulMemoOffsets;
    for (std::uint16_t i = 0; i < x.usFields; ++i) {
        const std::uint8_t *d = x.aucDescriptors.data() + std::size_t(i) * JXB_DESCRIPTOR_SIZE;
        const std::uint16_t usType = plat::GetU16(d + JXB_DESC_TYPE);
        if (usType == JXB_MEMO || usType == JXB_BINARY || usType == JXB_IMAGE)
            aulMemoOffsets.push_back(plat::GetU32(d + JXB_DESC_OFFSET));
    }
    std::vector<std::uint8_t> rec(x.ulRecordLength);
    // The status byte and the record prefix are not enciphered. With a prefix of 4, deciphering
    // starts at offset 5.
    const std::uint32_t ulStart = 1u + x.usPrefix;
    // Without memo columns no record is read at all.
    for (std::uint32_t r = 1; r <= x.ulRecordCount && !aulMemoOffsets.empty(); ++r) {
        if (!ReadAt(f, rec.data(), x.ulRecordLength, x.ulHeaderLength + std::uint64_t(r - 1) * x.ulRecordLength))
            return Failed(ulConnection, pszPath);
        if (TblIsRecordDeleted(rec[0], TBL_TYPE_JXB)) continue;
        if (TblIsRecordEncrypted(rec[0], TBL_TYPE_JXB)) {
            if (!pstCipher) return TblLogged(ERR_ENCRYPTION_REQUIRED, ulConnection, pszPath);
            if (ulStart < x.ulRecordLength)
                CryptDecryptBlock(r, rec.data() + ulStart, rec.data() + ulStart, pstCipher, x.ulRecordLength - ulStart);
        }
        for (std::uint32_t ulOffset : aulMemoOffsets) {
            if (ulOffset + 8 > x.ulRecordLength) return Failed(ulConnection, pszPath);
            const std::uint32_t ulBlock = plat::GetU32(rec.data() + ulOffset);
            const std::uint32_t ulLength = plat::GetU32(rec.data() + ulOffset + 4);
            // Either number being zero means an empty value, which holds no blocks. This also
            // keeps the subtraction below from wrapping.
            if (ulBlock == 0 || ulLength == 0) continue;
            // Rounds up to whole blocks: with 8-byte blocks, 16 bytes take 15 / 8 + 1 = 2 and 17
            // bytes take 3.
            const std::uint64_t ullBlocks = (std::uint64_t(ulLength) - 1) / ulBlockSize + 1;
            // Fails when two live values share a block or when a value lies in space listed as
            // free.
            if (!map.MarkRun(ulBlock, ullBlocks)) return Failed(ulConnection, pszPath);
        }
    }
    // Blocks taken by the file's start, rounded up: 64-byte blocks give 16 for a short header
    // (1024 bytes) and 64 for a long one (4096 bytes).
    const std::uint32_t ulHeaderBlocks = (bLong ? 4095u : 1023u) / ulBlockSize + 1;
    const std::uint64_t ullAfterHeader = ulNextFree > ulHeaderBlocks ? ulNextFree - ulHeaderBlocks : 0;
    const std::uint64_t ullMarked = map.Marked();
    // No block is marked twice, so more marks than blocks after the header means some run lies
    // inside the header. Otherwise, with next free 100, 16 header blocks and 80 marks, 84 - 80 = 4
    // blocks are reported.
    if (ullMarked > ullAfterHeader) return Failed(ulConnection, strMemo.c_str());
    *pulUnaccounted = std::uint32_t(ullAfterHeader - ullMarked);
    return 0;
}

} // namespace

// The header is checked before anything sized or positioned by it is read, and the free chain
// before the memo blocks. When a check fails, *pulUnaccounted stays 0, so the caller must look at
// the returned error first.
INTERNAL_ERROR DbfVerifyTable(std::uint32_t ulConnection, std::uint16_t usHandle, const char *pszPath,
                              std::uint32_t ulOptions, std::uint32_t *pulUnaccounted)
{
    *pulUnaccounted = 0;
    // Opened deny-all: a table some client or program still has open may be
    // changing under the check, so it is reported as not opened instead.
    plat::File f;
    bool bOpen = false;
    for (std::uint32_t i = 0; i < kOpenTries && !bOpen; ++i) {
        bOpen = plat::CreateFile(pszPath, plat::kGenericRead, 0, plat::kOpenExisting, plat::kFileAttributeNormal, f);
        if (!bOpen && i + 1 < kOpenTries) plat::Sleep(kOpenWaitMs);
    }
    if (!bOpen) {
        *pulUnaccounted = TBL_VERIFY_NOT_OPENED;
        return 0;
    }
    // Only JXB tables carry a free-record chain and a block layout to check.
    VERIFY_IMAGE x{};
    // A short read is accepted here and its length kept, so that a file too small for a signature
    // counts as another kind of file and not as a failed check.
    std::uint32_t ulDone = 0;
    if (!plat::ReadFileAt(f, x.aucHeader, JXB_HEADER_SIZE, 0, &ulDone)) return Failed(ulConnection, pszPath);
    // Bytes of the field that the constant does not fill are zero here and must be zero in the
    // file too.
    std::uint8_t aucSignature[JXB_SIGNATURE_SIZE] = {};
    std::memcpy(aucSignature, JXB_SIGNATURE, sizeof JXB_SIGNATURE);
    if (ulDone < JXB_SIGNATURE_SIZE || std::memcmp(x.aucHeader, aucSignature, JXB_SIGNATURE_SIZE) != 0) return 0;
    // The header must describe the file: a record count past its end would
    // send the checks below beyond it.
    if (ulDone < JXB_HEADER_SIZE) return Failed(ulConnection, pszPath);
    x.ulRecordCount = plat::GetU32(x.aucHeader + JXB_OFS_RECORD_COUNT);
    x.ulHeaderLength = plat::GetU32(x.aucHeader + JXB_OFS_HEADER_LENGTH);
    x.ulRecordLength = plat::GetU32(x.aucHeader + JXB_OFS_RECORD_LENGTH);
    x.usPrefix = plat::GetU16(x.aucHeader + JXB_OFS_RECORD_PREFIX);
    x.usFields = plat::GetU16(x.aucHeader + JXB_OFS_FIELD_COUNT);
    if (x.ulHeaderLength != JXB_HEADER_SIZE + JXB_DESCRIPTOR_SIZE * std::uint32_t(x.usFields) || x.ulRecordLength == 0)
        return Failed(ulConnection, pszPath);
    std::uint64_t ullSize = 0;
    // The file must at least hold its header, or the subtraction for the record count below would
    // wrap.
    if (!plat::GetFileSize(f, &ullSize) || ullSize < x.ulHeaderLength) return Failed(ulConnection, pszPath);
    const std::uint64_t ullExpected = x.ulHeaderLength + std::uint64_t(x.ulRecordCount) * x.ulRecordLength;
    if (ullSize != ullExpected) {
        if (ulOptions & TBL_VERIFY_EXACT_LENGTH) return Failed(ulConnection, pszPath);
        // Without the exact-length option the count becomes the whole records the file holds,
        // whether more or fewer than the header says. A 1000-byte header, 100-byte records and a
        // file of 1250 bytes give 2.
        x.ulRecordCount = std::uint32_t((ullSize - x.ulHeaderLength) / x.ulRecordLength);
    }
    // The memo columns are found in the descriptors, which may be enciphered.
    RC4_STATE *pstCipher = WorkAreaCipher(ulConnection, usHandle);
    x.aucDescriptors.resize(std::size_t(JXB_DESCRIPTOR_SIZE) * x.usFields);
    if (!x.aucDescriptors.empty() &&
        !ReadAt(f, x.aucDescriptors.data(), std::uint32_t(x.aucDescriptors.size()), JXB_HEADER_SIZE))
        return Failed(ulConnection, pszPath);
    // This must come before the memo check, which takes column types and offsets from the
    // descriptors. A missing cipher is a plain failed check here, unlike for an enciphered record.
    if (plat::GetU32(x.aucHeader + JXB_OFS_FLAGS) & JXB_FLAG_DESCRIPTORS_CRYPT) {
        if (!pstCipher) return Failed(ulConnection, pszPath);
        CryptDecryptBlock(std::uint32_t(x.usFields) * 69u, x.aucDescriptors.data(), x.aucDescriptors.data(), pstCipher,
                          x.aucDescriptors.size());
    }
    // A free record that points outside the table or back into the chain
    // would make every later append reuse a live record.
    if (ulOptions & TBL_VERIFY_FREE_CHAIN) {
        if (const INTERNAL_ERROR e = CheckFreeChain(ulConnection, pszPath, f, x, pstCipher)) return e;
    }
    // Blocks no record or free list accounts for are reported, not freed.
    if (ulOptions & TBL_VERIFY_MEMO_BLOCKS)
        return CheckMemoBlocks(ulConnection, pszPath, f, x, pstCipher, pulUnaccounted);
    return 0;
}
