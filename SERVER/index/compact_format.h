// Headers and interior pages of the compact index kinds: CDX (compound,
// 512-byte pages by byte offset), compact IDX (one order, same layout) and
// JXK (compound, pages of 512 to 8192 bytes by page number).
//
// CDX / compact IDX header (1024 bytes; file header at 0, each tag's at its
// own offset):
//   0 u32 root   4 u32 free head (-1 or 0 empty)
//   8 change counter: LE u16 at 8 in lock scheme 5, else BE u16 at 10
//   12 u16 key length 1..240   14 u8 options   15 u8 signature
//   16 u32 extended options (with option 0x10)   20 u32 full-text options position
//   502 u16 descending   504 u16 key pool length (copy)   506 u16 FOR pool length
//   510 u16 key pool length   512 expression pool: key text NUL FOR text NUL
// JXK header (1024 bytes at the start of its page):
//   0 u32 root page   4 u32 free head page   8 u32 version (file) / counter (tag)
//   12 u16 key length 1..4082   14 u8 options   15 u8 pad character (tag)
//   16 u16 header size 1024   18 u16 page size (file, version >= 2)
//   20 u32 collation check (file)   24 u32 extended options   28 u32 full-text position
//   502.. as in CDX
// Interior page: 0 u16 attributes  2 u16 count  4 u32 left  8 u32 right
//   12 entries of key length + 8: key, BE u32 record number, BE u32 child.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "runtime/errors.h"

inline constexpr std::uint32_t CIDX_HEADER_SIZE = 1024;
inline constexpr std::uint32_t CIDX_PAGE_SIZE = 512;
inline constexpr std::uint32_t CIDX_MAX_CDX_KEY = 240;
inline constexpr std::uint32_t CIDX_INTERIOR_HEADER = 12;
inline constexpr std::uint32_t CDX_TAG_NAME_LENGTH = 10;
inline constexpr std::uint32_t JXK_TAG_NAME_LENGTH = 128;
inline constexpr std::uint32_t JXK_MIN_PAGE = 512;
inline constexpr std::uint32_t JXK_MAX_PAGE = 8192;

inline constexpr std::uint32_t CIDX_HOFS_ROOT = 0;
inline constexpr std::uint32_t CIDX_HOFS_FREE = 4;
inline constexpr std::uint32_t CIDX_HOFS_COUNTER = 8;
inline constexpr std::uint32_t CIDX_HOFS_KEY_LENGTH = 12;
inline constexpr std::uint32_t CIDX_HOFS_OPTIONS = 14;
inline constexpr std::uint32_t CIDX_HOFS_SIGNATURE = 15;
inline constexpr std::uint32_t CDX_HOFS_EXT_OPTIONS = 16;
inline constexpr std::uint32_t CDX_HOFS_FTS_POS = 20;
inline constexpr std::uint32_t JXK_HOFS_HEADER_SIZE = 16;
inline constexpr std::uint32_t JXK_HOFS_PAGE_SIZE = 18;
inline constexpr std::uint32_t JXK_HOFS_COLLATION = 20;
inline constexpr std::uint32_t JXK_HOFS_EXT_OPTIONS = 24;
inline constexpr std::uint32_t JXK_HOFS_FTS_POS = 28;
inline constexpr std::uint32_t CIDX_HOFS_DESCENDING = 502;
inline constexpr std::uint32_t CIDX_HOFS_KEY_POOL_COPY = 504;
inline constexpr std::uint32_t CIDX_HOFS_FOR_POOL = 506;
inline constexpr std::uint32_t CIDX_HOFS_KEY_POOL = 510;
inline constexpr std::uint32_t CIDX_HOFS_POOL = 512;
inline constexpr std::uint32_t CIDX_POOL_SIZE = 512;

// Option bits (header offset 14).
inline constexpr std::uint32_t CIDX_OPT_UNIQUE = 0x01;
inline constexpr std::uint32_t CIDX_OPT_CUSTOM = 0x04;
inline constexpr std::uint32_t CIDX_OPT_FOR = 0x08;
inline constexpr std::uint32_t CIDX_OPT_EXTENDED = 0x10;
inline constexpr std::uint32_t CIDX_OPT_COMPACT = 0x20;
inline constexpr std::uint32_t CIDX_OPT_COMPOUND = 0x40;
inline constexpr std::uint32_t CIDX_OPT_CONTENT = 0x100;

inline constexpr INTERNAL_ERROR CIDX_ERR_SIX_EXPR = ERR_INDEX_EXPRESSION_UNSUPPORTED;
inline constexpr INTERNAL_ERROR JXK_ERR_CORRUPT = ERR_JXK_CORRUPT;
inline constexpr INTERNAL_ERROR JXK_ERR_VERSION = ERR_UNKNOWN_JXK_VERSION;

// What an open takes from a checked header.
struct CIDX_HEADER_INFO {
    std::uint32_t ulRoot = 0;
    std::uint32_t ulFreeHead = 0;
    std::uint32_t ulKeyLength = 0;
    std::uint32_t ulFlags = 0;        // options byte widened by the extended options
    std::uint32_t ulFtsPos = 0;
    std::uint8_t ucDescending = 0;
    std::uint8_t ucPad = 0;           // JXK tags
    std::uint16_t usCounter = 0;      // CDX: by the lock-scheme rule; JXK tag: offset 8
    std::uint32_t ulVersion = 0;      // JXK file header
    std::uint32_t ulPageSize = CIDX_PAGE_SIZE;
    std::uint32_t ulCollation = 0;
};

// Change counter of a CDX or compact IDX header by the lock-scheme rule.
std::uint16_t CidxGetCounter(const std::uint8_t *pucHeader, std::uint8_t ucLockScheme);
void CidxPutCounter(std::uint8_t *pucHeader, std::uint8_t ucLockScheme, std::uint16_t usCounter);

// Option flags: the options byte widened by the extended options when 0x10 is set.
std::uint32_t CidxOptionFlags(const std::uint8_t *pucHeader, bool bJxk);

// True when an expression text starts with one of the SIx key functions
// that the server cannot evaluate (any case).
bool CidxIsSixExpression(const char *pszText, std::uint32_t ulMax);

// Open checks of a CDX or compact IDX file header against the file size:
// 0, CIDX_ERR_CORRUPT or CIDX_ERR_SIX_EXPR. Fills *pst on success.
INTERNAL_ERROR CidxCheckHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize,
                               std::uint8_t ucLockScheme, CIDX_HEADER_INFO *pst);
// Open checks of a JXK file header: 0, JXK_ERR_CORRUPT or JXK_ERR_VERSION.
INTERNAL_ERROR CidxCheckJxkHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize,
                                  CIDX_HEADER_INFO *pst);
// A tag header read at load: root and free head against the file size.
// CDX: CIDX_ERR_CORRUPT, JXK: JXK_ERR_CORRUPT.
INTERNAL_ERROR CidxCheckTagHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize, bool bJxk,
                                  std::uint32_t ulPageSize, CIDX_HEADER_INFO *pst);

// Writes a fresh header image (reserved bytes zero, pools from the texts).
// Key and FOR texts together must fit the 512-byte pool.
struct CIDX_NEW_HEADER {
    std::uint32_t ulRoot = 0;
    std::uint32_t ulFreeHead = 0;
    std::uint32_t ulKeyLength = 0;
    std::uint8_t ucOptions = 0;
    std::uint8_t ucDescending = 0;
    std::uint8_t ucPad = 0;           // JXK tag
    const char *pszKey = "";
    const char *pszFor = "";
    bool bJxk = false;
    std::uint32_t ulVersion = 0;      // JXK file header; 0 for a tag header
    std::uint32_t ulPageSize = 0;     // JXK file header
};
void CidxFormatHeader(const CIDX_NEW_HEADER &st, std::uint8_t *pucHeader);

// Interior entries.
inline std::uint32_t CidxBranchCapacity(std::uint32_t ulPageSize, std::uint32_t ulKeyLength)
{
    return (ulPageSize - CIDX_INTERIOR_HEADER) / (ulKeyLength + 8);
}
// Null / 0 past the page's capacity.
const std::uint8_t *CidxBranchKey(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                                  std::uint32_t ulPageSize);
std::uint32_t CidxBranchRecno(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                              std::uint32_t ulPageSize);
std::uint32_t CidxBranchChild(const std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength,
                              std::uint32_t ulPageSize);
void CidxPutBranch(std::uint8_t *pucPage, std::uint32_t i, std::uint32_t ulKeyLength, const std::uint8_t *pucKey,
                   std::uint32_t ulRecno, std::uint32_t ulChild);
