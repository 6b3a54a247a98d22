// Leaf pages of the compact index kinds (CDX, compact IDX, JXK): the packed
// entries and the compressed keys. This unit is the only one that reads or
// writes the bits of a leaf entry.
//
// Leaf page (all fields little-endian):
//   0  u16 attributes (0x02 leaf, 0x01 root)     2  u16 entry count
//   4  u32 left sibling (-1 none)                8  u32 right sibling (-1 none)
//   12 u16 free bytes                            14 u32 record-number mask
//   18 u8  duplicate-count mask                  19 u8  trailing-count mask
//      (when d >= 9 the u16 at 18 is the one mask of both counts)
//   20 u8 r (record-number bits)  21 u8 d (duplicate bits)
//   22 u8 t (trailing bits)       23 u8 e (entry bytes)
//   24 entries, e bytes each; stored key bytes grow down from the page end,
//      entry 0's at the very end, entry i's directly below entry i-1's.
//
// Packed entry: the e bytes are one little-endian bit string:
//   bits [0, r)        record number
//   bits [r, r+d)      duplicate count (bytes shared with the previous key)
//   bits [r+d, r+d+t)  trailing count (pad characters cut from the end)
// and either r + d + t = 8e, or r + d + t + 16 = 8e when the last two bytes
// are a little-endian u16 occurrence count (content orders).
//
// A key is stored as the bytes from its duplicate count up to key length -
// trailing count; expansion takes the prefix from the previous full key and
// fills the tail with the pad character.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/error_codes.h"
#include "runtime/errors.h"

inline constexpr std::uint32_t CIDX_LEAF_HEADER = 24;
inline constexpr std::uint32_t CIDX_MAX_KEY = 4082;
inline constexpr std::uint32_t CIDX_MAX_ENTRY_BYTES = 9;

inline constexpr std::uint32_t CIDX_OFS_ATTR = 0;
inline constexpr std::uint32_t CIDX_OFS_COUNT = 2;
inline constexpr std::uint32_t CIDX_OFS_LEFT = 4;
inline constexpr std::uint32_t CIDX_OFS_RIGHT = 8;
inline constexpr std::uint32_t CIDX_OFS_FREE = 12;
inline constexpr std::uint32_t CIDX_OFS_RECNO_MASK = 14;
inline constexpr std::uint32_t CIDX_OFS_DUP_MASK = 18;
inline constexpr std::uint32_t CIDX_OFS_TRAIL_MASK = 19;
inline constexpr std::uint32_t CIDX_OFS_RECNO_BITS = 20;
inline constexpr std::uint32_t CIDX_OFS_DUP_BITS = 21;
inline constexpr std::uint32_t CIDX_OFS_TRAIL_BITS = 22;
inline constexpr std::uint32_t CIDX_OFS_ENTRY_BYTES = 23;

inline constexpr std::uint16_t CIDX_ATTR_ROOT = 0x01;
inline constexpr std::uint16_t CIDX_ATTR_LEAF = 0x02;
inline constexpr std::uint32_t CIDX_NO_PAGE = 0xFFFFFFFFu;

inline constexpr INTERNAL_ERROR CIDX_ERR_CORRUPT = ERR_INDEX_CORRUPT;
inline constexpr INTERNAL_ERROR CIDX_ERR_EMPTY_PAGE = ERR_EMPTY_INDEX_PAGE;
inline constexpr INTERNAL_ERROR CIDX_ERR_RECOMPRESS = ERR_INDEX_NOT_COMPATIBLE;

// The bit widths and masks of one leaf.
struct CIDX_LEAF_LAYOUT {
    std::uint8_t ucRecnoBits = 0;
    std::uint8_t ucDupBits = 0;
    std::uint8_t ucTrailBits = 0;
    std::uint8_t ucEntryBytes = 0;
    std::uint32_t ulRecnoMask = 0;
    std::uint16_t usDupMask = 0;
    std::uint16_t usTrailMask = 0;
    bool bOccurrence = false;   // entries end in a u16 occurrence count
};

// Number of significant bits (0 for 0).
std::uint32_t CidxBitLength(std::uint32_t v);
// Count of equal leading bytes of two keys over n bytes.
std::uint32_t CidxCommonPrefix(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n);
// Pad characters at the end of a key; 0 when bNoTrailing.
std::uint32_t CidxTrailingPads(const std::uint8_t *key, std::uint32_t n, std::uint8_t ucPad, bool bNoTrailing);

// Widths for a page's first insert: duplicate and trailing bits from the key
// length, record bits from the record number (at least 16, plus the pad that
// lets the counts end on a byte), rounded to whole bytes.
CIDX_LEAF_LAYOUT CidxFirstInsertLayout(std::uint32_t ulKeyLength, std::uint32_t ulRecno, bool bOccurrence);
// Widths of a build over ulRecordCount records (at least 12 record bits).
CIDX_LEAF_LAYOUT CidxBuildLayout(std::uint32_t ulKeyLength, std::uint32_t ulRecordCount, bool bOccurrence);
// The layout one byte wider in its record number (r + 8).
CIDX_LEAF_LAYOUT CidxWidenLayout(const CIDX_LEAF_LAYOUT &st);
// True when the record number fits the layout's record bits.
bool CidxRecnoFits(const CIDX_LEAF_LAYOUT &st, std::uint32_t ulRecno);

// Reads and checks the layout bytes of a leaf page: widths that add up to
// the entry size, masks within their widths. 0 or CIDX_ERR_CORRUPT.
INTERNAL_ERROR CidxReadLayout(const std::uint8_t *pucPage, CIDX_LEAF_LAYOUT *pst);
void CidxWriteLayout(std::uint8_t *pucPage, const CIDX_LEAF_LAYOUT &st);

// One packed entry of e bytes (at most CIDX_MAX_ENTRY_BYTES).
void CidxPackEntry(const CIDX_LEAF_LAYOUT &st, std::uint8_t *pucOut, std::uint32_t ulRecno,
                   std::uint32_t ulTrail, std::uint32_t ulDup, std::uint16_t usOccurrence);
struct CIDX_UNPACKED {
    std::uint32_t ulRecno;
    std::uint32_t ulDup;
    std::uint32_t ulTrail;
    std::uint16_t usOccurrence;   // 0 when the page carries none
};
CIDX_UNPACKED CidxUnpackEntry(const CIDX_LEAF_LAYOUT &st, const std::uint8_t *pucEntry);

// A leaf with every key expanded: what a seek binary-searches and what the
// maintenance code edits before packing the page again.
struct CIDX_LEAF {
    std::uint16_t usAttributes = CIDX_ATTR_LEAF;
    std::uint32_t ulLeft = CIDX_NO_PAGE;
    std::uint32_t ulRight = CIDX_NO_PAGE;
    CIDX_LEAF_LAYOUT stLayout;
    std::uint32_t ulKeyLength = 0;
    std::vector<std::uint8_t> vKeys;            // count x key length
    std::vector<std::uint32_t> vRecnos;
    std::vector<std::uint16_t> vOccurrences;    // empty unless the layout has them

    std::uint32_t Count() const { return std::uint32_t(vRecnos.size()); }
    const std::uint8_t *Key(std::uint32_t i) const { return vKeys.data() + std::size_t(i) * ulKeyLength; }
    void Insert(std::uint32_t i, const std::uint8_t *pucKey, std::uint32_t ulRecno, std::uint16_t usOcc);
    void Erase(std::uint32_t i);
};

// Expands every entry of a leaf page. Checks the count against the page,
// the counts against the key length and the stored runs against the entry
// array. 0 or CIDX_ERR_CORRUPT.
INTERNAL_ERROR CidxDecodeLeaf(const std::uint8_t *pucPage, std::uint32_t ulPageSize,
                              std::uint32_t ulKeyLength, std::uint8_t ucPad, CIDX_LEAF *pst);

// Bytes a leaf needs when packed (header, entries and stored keys).
std::uint32_t CidxLeafPackedSize(const CIDX_LEAF &st, std::uint8_t ucPad, bool bNoTrailing);

// Packs a leaf into a zero-filled page of ulPageSize. False (page untouched
// beyond the header) when it does not fit.
bool CidxEncodeLeaf(const CIDX_LEAF &st, std::uint32_t ulPageSize, std::uint8_t ucPad,
                    bool bNoTrailing, std::uint8_t *pucPage);
