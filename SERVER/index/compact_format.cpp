/*
 * Checks and lays out the headers of compact index files and reads and writes the entries of their
 * interior pages. The check functions test raw header bytes against the file size and the format's
 * limits, and fill the caller's CIDX_HEADER_INFO only when every test has passed. CidxFormatHeader
 * goes the other way and keeps its text pool within the limit that the file header checks enforce.
 * The branch functions share one entry form: key, record number, child. Nothing is kept between
 * calls.
 */
#include "index/compact_format.h"

#include <cctype>
#include <cstring>

#include "index/compact_leaf.h"
#include "platform/byteorder.h"

namespace {

// Only the text is folded to upper case, so the prefix must be given in capitals. Text that ends,
// or reaches ulMax, before the prefix does is no match, so a pool without a closing zero is not
// read past its end.
bool StartsNoCase(const char *pszText, std::uint32_t ulMax, const char *pszPrefix)
{
    for (std::uint32_t i = 0; pszPrefix[i]; ++i) {
        if (i >= ulMax || pszText[i] == '\0') return false;
        if (std::toupper(static_cast<unsigned char>(pszText[i])) != pszPrefix[i]) return false;
    }
    return true;
}

} // namespace

// The counter's place and byte order depend on the lock scheme. A counter of 0x0102 is stored as
// 02 01 in bytes 0 and 1 of the field under scheme 5, and as 01 02 in bytes 2 and 3 under the
// others.
std::uint16_t CidxGetCounter(const std::uint8_t *pucHeader, std::uint8_t ucLockScheme)
{
    return ucLockScheme == 5 ? plat::GetU16(pucHeader + CIDX_HOFS_COUNTER)
                             : plat::GetU16BE(pucHeader + CIDX_HOFS_COUNTER + 2);
}

// Must mirror CidxGetCounter. Only the two bytes of the given scheme change; the other half of the
// field keeps its content.
void CidxPutCounter(std::uint8_t *pucHeader, std::uint8_t ucLockScheme, std::uint16_t usCounter)
{
    if (ucLockScheme == 5) plat::PutU16(pucHeader + CIDX_HOFS_COUNTER, usCounter);
    else plat::PutU16BE(pucHeader + CIDX_HOFS_COUNTER + 2, usCounter);
}

std::uint32_t CidxOptionFlags(const std::uint8_t *pucHeader, bool bJxk)
{
    const std::uint8_t ucOptions = pucHeader[CIDX_HOFS_OPTIONS];
    if (!(ucOptions & CIDX_OPT_EXTENDED)) return ucOptions;
    const std::uint32_t ulExt = plat::GetU32(pucHeader + (bJxk ? JXK_HOFS_EXT_OPTIONS : CDX_HOFS_EXT_OPTIONS));
    // The low byte comes from the option byte even if the extended word differs there: an extended
    // word of 0x0134 gives 0x01 followed by the option byte.
    return (ulExt & ~0xFFu) | ucOptions;
}

bool CidxIsSixExpression(const char *pszText, std::uint32_t ulMax)
{
    return StartsNoCase(pszText, ulMax, "SXCHAR(") || StartsNoCase(pszText, ulMax, "SXNUM(") ||
           StartsNoCase(pszText, ulMax, "SXDATE(") || StartsNoCase(pszText, ulMax, "SXLOG(");
}

// For file headers whose positions are byte offsets. On any error *pst is left as it was, because
// the result is built in a local and copied at the end.
INTERNAL_ERROR CidxCheckHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize,
                               std::uint8_t ucLockScheme, CIDX_HEADER_INFO *pst)
{
    const std::uint32_t ulRoot = plat::GetU32(pucHeader + CIDX_HOFS_ROOT);
    const std::uint32_t ulFree = plat::GetU32(pucHeader + CIDX_HOFS_FREE);
    const std::uint32_t ulKeyLength = plat::GetU16(pucHeader + CIDX_HOFS_KEY_LENGTH);
    const std::uint32_t ulForPool = plat::GetU16(pucHeader + CIDX_HOFS_FOR_POOL);
    const std::uint32_t ulKeyPool = plat::GetU16(pucHeader + CIDX_HOFS_KEY_POOL);
    const std::uint32_t ulDesc = plat::GetU16(pucHeader + CIDX_HOFS_DESCENDING);
    // The smallest file is a header and one page for the root.
    if (ullFileSize % CIDX_PAGE_SIZE != 0 || ullFileSize < CIDX_HEADER_SIZE + CIDX_PAGE_SIZE) return CIDX_ERR_CORRUPT;
    if (ulRoot < CIDX_HEADER_SIZE || ulRoot >= ullFileSize) return CIDX_ERR_CORRUPT;
    if (ulKeyLength < 1 || ulKeyLength > CIDX_MAX_CDX_KEY) return CIDX_ERR_CORRUPT;
    // An empty free list may be given as 0 or as CIDX_NO_PAGE, and both pass.
    if (!(ulFree < ullFileSize || ulFree == CIDX_NO_PAGE)) return CIDX_ERR_CORRUPT;
    // Both lengths were read into 32 bits, so two large 16-bit values cannot wrap to a small sum.
    if (ulForPool + ulKeyPool > CIDX_POOL_SIZE) return CIDX_ERR_CORRUPT;
    if (ulDesc > 1) return CIDX_ERR_CORRUPT;
    // The pool begins with the key expression, so testing its start tests the key and not the FOR
    // condition.
    if (CidxIsSixExpression(reinterpret_cast<const char *>(pucHeader + CIDX_HOFS_POOL), CIDX_POOL_SIZE))
        return CIDX_ERR_SIX_EXPR;
    CIDX_HEADER_INFO st;
    st.ulRoot = ulRoot;
    st.ulFreeHead = ulFree;
    st.ulKeyLength = ulKeyLength;
    st.ulFlags = CidxOptionFlags(pucHeader, false);
    st.ulFtsPos = (st.ulFlags & CIDX_OPT_CONTENT) ? plat::GetU32(pucHeader + CDX_HOFS_FTS_POS) : 0;
    st.ucDescending = std::uint8_t(ulDesc);
    st.usCounter = CidxGetCounter(pucHeader, ucLockScheme);
    st.ulPageSize = CIDX_PAGE_SIZE;
    *pst = st;
    return 0;
}

// Here the field that holds the counter in other files holds the version, so usCounter is not
// filled in. Positions are page numbers and need the page size before they can be checked.
INTERNAL_ERROR CidxCheckJxkHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize, CIDX_HEADER_INFO *pst)
{
    const std::uint32_t ulVersion = plat::GetU32(pucHeader + CIDX_HOFS_COUNTER);
    if (ulVersion < 1 || ulVersion > 4) return JXK_ERR_VERSION;
    // Version 1 has no page size to read and uses the smallest; later versions state their own.
    std::uint32_t ulPage = JXK_MIN_PAGE;
    if (ulVersion >= 2) {
        ulPage = plat::GetU16(pucHeader + JXK_HOFS_PAGE_SIZE);
        if (ulPage < JXK_MIN_PAGE || ulPage > JXK_MAX_PAGE) return JXK_ERR_CORRUPT;
    }
    if (ullFileSize % ulPage != 0) return JXK_ERR_CORRUPT;
    // The header takes 1024 bytes or one page, whichever is larger, and a root page must follow:
    // at least 1536 bytes with pages of 512, and 8192 with pages of 4096.
    const std::uint64_t ullMin = ulPage >= 1024 ? 2ull * ulPage : ulPage + 1024ull;
    if (ullFileSize < ullMin) return JXK_ERR_CORRUPT;
    const std::uint32_t ulRoot = plat::GetU32(pucHeader + CIDX_HOFS_ROOT);
    // Multiplied in 64 bits: page number 0x800000 with pages of 512 is offset 4 GiB, which would
    // wrap to 0 in 32 bits.
    const std::uint64_t ullRoot = std::uint64_t(ulRoot) * ulPage;
    if (ullRoot < CIDX_HEADER_SIZE || ullRoot >= ullFileSize) return JXK_ERR_CORRUPT;
    const std::uint32_t ulKeyLength = plat::GetU16(pucHeader + CIDX_HOFS_KEY_LENGTH);
    if (ulKeyLength < 1 || ulKeyLength > CIDX_MAX_KEY) return JXK_ERR_CORRUPT;
    const std::uint32_t ulFree = plat::GetU32(pucHeader + CIDX_HOFS_FREE);
    if (!(std::uint64_t(ulFree) * ulPage < ullFileSize || ulFree == CIDX_NO_PAGE)) return JXK_ERR_CORRUPT;
    if (std::uint32_t(plat::GetU16(pucHeader + CIDX_HOFS_FOR_POOL)) + plat::GetU16(pucHeader + CIDX_HOFS_KEY_POOL) >
        CIDX_POOL_SIZE)
        return JXK_ERR_CORRUPT;
    const std::uint32_t ulDesc = plat::GetU16(pucHeader + CIDX_HOFS_DESCENDING);
    if (ulDesc > 1) return JXK_ERR_CORRUPT;
    if (plat::GetU16(pucHeader + JXK_HOFS_HEADER_SIZE) != CIDX_HEADER_SIZE) return JXK_ERR_CORRUPT;
    CIDX_HEADER_INFO st;
    st.ulRoot = ulRoot;
    st.ulFreeHead = ulFree;
    st.ulKeyLength = ulKeyLength;
    st.ulFlags = CidxOptionFlags(pucHeader, true);
    st.ulFtsPos = (st.ulFlags & CIDX_OPT_CONTENT) ? plat::GetU32(pucHeader + JXK_HOFS_FTS_POS) : 0;
    st.ucDescending = std::uint8_t(ulDesc);
    st.ulVersion = ulVersion;
    st.ulPageSize = ulPage;
    st.ulCollation = plat::GetU32(pucHeader + JXK_HOFS_COLLATION);
    *pst = st;
    return 0;
}

// ulPageSize has to come from the file header that was checked before, since a tag header is not
// asked for it. As in the file checks, *pst changes only on success.
INTERNAL_ERROR CidxCheckTagHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize, bool bJxk,
                                  std::uint32_t ulPageSize, CIDX_HEADER_INFO *pst)
{
    const std::uint32_t ulRoot = plat::GetU32(pucHeader + CIDX_HOFS_ROOT);
    const std::uint32_t ulFree = plat::GetU32(pucHeader + CIDX_HOFS_FREE);
    const std::uint32_t ulKeyLength = plat::GetU16(pucHeader + CIDX_HOFS_KEY_LENGTH);
    const INTERNAL_ERROR eBad = bJxk ? JXK_ERR_CORRUPT : CIDX_ERR_CORRUPT;
    // Turns a position into a byte offset for both formats: in a JXK with pages of 4096, root 3
    // means 12288, while a CDX root is an offset already.
    const std::uint64_t ullUnit = bJxk ? ulPageSize : 1;
    // A free head of -1 is refused: tag headers keep 0 for an empty list.
    if (std::uint64_t(ulRoot) * ullUnit < CIDX_HEADER_SIZE || std::uint64_t(ulRoot) * ullUnit >= ullFileSize)
        return eBad;
    if (ulFree != 0 && std::uint64_t(ulFree) * ullUnit >= ullFileSize) return eBad;
    if (ulKeyLength < 1 || ulKeyLength > (bJxk ? CIDX_MAX_KEY : CIDX_MAX_CDX_KEY)) return eBad;
    // Two interior entries must fit a page, or no split could ever succeed.
    if (2 * (ulKeyLength + 8) > ulPageSize - CIDX_INTERIOR_HEADER) return eBad;
    const std::uint32_t ulDesc = plat::GetU16(pucHeader + CIDX_HOFS_DESCENDING);
    if (ulDesc > 1) return eBad;
    CIDX_HEADER_INFO st;
    st.ulRoot = ulRoot;
    st.ulFreeHead = ulFree;
    st.ulKeyLength = ulKeyLength;
    st.ulFlags = CidxOptionFlags(pucHeader, bJxk);
    st.ulFtsPos = (st.ulFlags & CIDX_OPT_CONTENT) ? plat::GetU32(pucHeader + (bJxk ? JXK_HOFS_FTS_POS : CDX_HOFS_FTS_POS)) : 0;
    st.ucDescending = std::uint8_t(ulDesc);
    st.ucPad = pucHeader[CIDX_HOFS_SIGNATURE];
    // A JXK tag has a counter of its own, always little-endian; for a CDX tag it is reported as 0.
    st.usCounter = bJxk ? plat::GetU16(pucHeader + CIDX_HOFS_COUNTER) : 0;
    st.ulPageSize = ulPageSize;
    *pst = st;
    return 0;
}

// pszKey and pszFor must be valid strings, empty when there is no expression, because their
// lengths are taken without a test.
void CidxFormatHeader(const CIDX_NEW_HEADER &st, std::uint8_t *pucHeader)
{
    std::memset(pucHeader, 0, CIDX_HEADER_SIZE);
    plat::PutU32(pucHeader + CIDX_HOFS_ROOT, st.ulRoot);
    plat::PutU32(pucHeader + CIDX_HOFS_FREE, st.ulFreeHead);
    plat::PutU16(pucHeader + CIDX_HOFS_KEY_LENGTH, std::uint16_t(st.ulKeyLength));
    pucHeader[CIDX_HOFS_OPTIONS] = st.ucOptions;
    if (st.bJxk) {
        pucHeader[CIDX_HOFS_SIGNATURE] = st.ucPad;
        plat::PutU16(pucHeader + JXK_HOFS_HEADER_SIZE, std::uint16_t(CIDX_HEADER_SIZE));
        // Version 0 leaves the field at zero, which CidxCheckTagHeader reads as a tag counter of
        // 0; a file header needs a version of 1 to 4 to pass its check.
        if (st.ulVersion) {
            plat::PutU32(pucHeader + CIDX_HOFS_COUNTER, st.ulVersion);
            plat::PutU16(pucHeader + JXK_HOFS_PAGE_SIZE, std::uint16_t(st.ulPageSize));
        }
    }
    plat::PutU16(pucHeader + CIDX_HOFS_DESCENDING, st.ucDescending);
    const std::size_t ulKey = std::strlen(st.pszKey);
    const std::size_t ulFor = std::strlen(st.pszFor);
    // Each pool length includes a closing zero. Key "NAME" takes 5 bytes and FOR "AGE>5" the next
    // 6. An overlong key is cut to the pool, and the FOR text gets only what the key leaves,
    // possibly nothing.
    const std::size_t ulKeyPool = ulKey + 1 > CIDX_POOL_SIZE ? CIDX_POOL_SIZE : ulKey + 1;
    const std::size_t ulForPool = ulFor + 1 > CIDX_POOL_SIZE - ulKeyPool ? CIDX_POOL_SIZE - ulKeyPool : ulFor + 1;
    plat::PutU16(pucHeader + CIDX_HOFS_KEY_POOL, std::uint16_t(ulKeyPool));
    if (!st.bJxk) plat::PutU16(pucHeader + CIDX_HOFS_KEY_POOL_COPY, std::uint16_t(ulKeyPool));
    plat::PutU16(pucHeader + CIDX_HOFS_FOR_POOL, std::uint16_t(ulForPool));
    if (ulKeyPool > 1) std::memcpy(pucHeader + CIDX_HOFS_POOL, st.pszKey, ulKeyPool - 1);
    // The closing zeros come from the memset above. The test also keeps a FOR length of 0 from
    // wrapping when 1 is subtracted.
    if (ulForPool > 1) std::memcpy(pucHeader + CIDX_HOFS_POOL + ulKeyPool, st.pszFor, ulForPool - 1);
}

const std::uint8_t *CidxBranchKey(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                                  std::uint32_t ulPageSize)
{
    // The limit is what a page can hold, not how many entries it has now, so the caller compares i
    // with the page's own count.
    if (i >= CidxBranchCapacity(ulPageSize, ulKeyLength)) return nullptr;
    return pucPage + CIDX_INTERIOR_HEADER + std::size_t(i) * (ulKeyLength + 8);
}

// Returns 0 for an index beyond the page's capacity, as CidxBranchChild does.
std::uint32_t CidxBranchRecno(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                              std::uint32_t ulPageSize)
{
    const std::uint8_t *p = CidxBranchKey(pucPage, i, ulKeyLength, ulPageSize);
    return p ? plat::GetU32BE(p + ulKeyLength) : 0;
}

// The child follows the 4-byte record number. It is a position in the file's own unit, so the
// caller must know whether that is a byte offset or a page number.
std::uint32_t CidxBranchChild(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                              std::uint32_t ulPageSize)
{
    const std::uint8_t *p = CidxBranchKey(pucPage, i, ulKeyLength, ulPageSize);
    return p ? plat::GetU32BE(p + ulKeyLength + 4) : 0;
}

// Gets no page size and so cannot check i: the caller must keep it below CidxBranchCapacity. With
// keys of 10 bytes, entry 3 starts 54 bytes after the interior header. The entry count in the page
// is not changed here.
void CidxPutBranch(std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength, const std::uint8_t *pucKey,
                   std::uint32_t ulRecno, std::uint32_t ulChild)
{
    std::uint8_t *p = pucPage + CIDX_INTERIOR_HEADER + std::size_t(i) * (ulKeyLength + 8);
    std::memcpy(p, pucKey, ulKeyLength);
    plat::PutU32BE(p + ulKeyLength, ulRecno);
    plat::PutU32BE(p + ulKeyLength + 4, ulChild);
}
