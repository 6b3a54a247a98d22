// Layouts of the three memo files and the decisions that need no file:
// where a write goes (in place or new space), the FPT and JXV free lists,
// the JXV size classes and the memo references inside records.
//
// DBT (512-byte blocks): u32 LE next free block at 0, values from block 1.
// A text value ends at its first 0x1A; a binary value starts with a 16-byte
// header: "@R_BLOB@" or "@SIXPIC@", 0x00, 0x1A, 0x0B, 0x0C, u32 data length.
//
// FPT (block size in the header):
//   0  u32 BE next free block          4  u32 BE block size
//   8  "SIxMemo\0": bytes 16..511 hold our free list
//   18 u16 extents in use (0..82)      20 82 x {u16 length, u32 first block}
//   each value: u32 BE type, u32 BE length, the data (varchar: data only).
//
// JXV:
//   0  u32 BE next free block          4  u32 BE block size
//   8  u16 extents in use (0..126)     10 u16 version (1: 2048-byte header)
//   16 126 x {u32 length, u32 first block}
//   1024 (version 1) 128 size classes x {u32 lower bound, u32 first extent}
//   values are raw bytes; their length lives in the record. An extent on a
//   size-class chain holds u32 length, u32 next extent in its first 8 bytes.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

inline constexpr std::uint32_t MEMO_BLOB_HEADER_SIZE = 16;
inline constexpr std::uint32_t MEMO_MAX_VALUE_LENGTH = 0x7FFFFFF8u;
inline constexpr std::uint8_t MEMO_TERMINATOR = 0x1A;

// DBT positions are 32-bit byte offsets: 2^23 blocks of 512 bytes.
inline constexpr std::uint32_t DBT_MAX_BLOCKS = 1u << 23;

// FPT header.
inline constexpr std::uint32_t FPT_OFS_NEXT_FREE = 0;
inline constexpr std::uint32_t FPT_OFS_BLOCK_SIZE = 4;
inline constexpr std::uint32_t FPT_OFS_SIGNATURE = 8;
inline constexpr std::uint32_t FPT_OFS_EXTENT_COUNT = 18;
inline constexpr std::uint32_t FPT_OFS_EXTENTS = 20;
inline constexpr std::uint32_t FPT_EXTENT_SIZE = 6;
inline constexpr std::uint32_t FPT_MAX_EXTENTS = 82;
inline constexpr std::uint32_t FPT_BLOCK_HEADER_SIZE = 8;
inline constexpr char FPT_SIGNATURE[8] = {'S', 'I', 'x', 'M', 'e', 'm', 'o', 0};

// JXV header.
inline constexpr std::uint32_t JXV_OFS_NEXT_FREE = 0;
inline constexpr std::uint32_t JXV_OFS_BLOCK_SIZE = 4;
inline constexpr std::uint32_t JXV_OFS_EXTENT_COUNT = 8;
inline constexpr std::uint32_t JXV_OFS_VERSION = 10;
inline constexpr std::uint32_t JXV_OFS_EXTENTS = 16;
inline constexpr std::uint32_t JXV_EXTENT_SIZE = 8;
inline constexpr std::uint32_t JXV_MAX_EXTENTS = 126;
inline constexpr std::uint32_t JXV_SHORT_HEADER = 1024;
inline constexpr std::uint32_t JXV_LONG_HEADER = 2048;
inline constexpr std::uint32_t JXV_OFS_CLASSES = 1024;
inline constexpr std::uint32_t JXV_CLASS_COUNT = 128;
inline constexpr std::uint32_t JXV_CHAIN_WALK_LIMIT = 100;

// ---- values -----------------------------------------------------------------

// Whether p (n bytes) starts with a binary-value header (signature, 0x00,
// 0x1A, 0x0B, 0x0C); n must be at least 16.
bool MemoIsBinaryHeader(const std::uint8_t *p, std::uint32_t n);
// The data length of such a header.
std::uint32_t MemoBinaryDataLength(const std::uint8_t *p);

// FPT block type written for value kind k, and what a type read means:
// 1 text, 0 binary, any other type handed back as it is (its low byte).
std::uint32_t FptBlockTypeOfKind(std::uint8_t ucKind);
std::uint8_t FptTextFlagOfType(std::uint32_t ulType);

// ---- planning a write ---------------------------------------------------------

// DBT: whether a value of ulTotal bytes (terminator included) needs new
// space over an old value of ulOldLength (bytes before its terminator, or
// header + data of a binary value).
bool DbtNeedsNewSpace(bool bHasOld, std::uint32_t ulOldLength, bool bOldBinary, std::uint32_t ulTotal);
// Blocks that ulBytes bytes occupy (0 for 0).
std::uint32_t MemoBlocksFor(std::uint64_t ullBytes, std::uint32_t ulBlockSize);

// ---- FPT free list ------------------------------------------------------------

struct FPT_EXTENT {
    std::uint16_t usLength;
    std::uint32_t ulFirst;
};

struct FPT_HEADER {
    std::uint8_t aucRaw[512];      // the header as read; written back with the fields below patched in
    std::uint32_t ulNextFree;
    std::uint16_t usCount;
    FPT_EXTENT astExtent[FPT_MAX_EXTENTS];
    bool bTakenOver;               // had no signature: the list starts empty
};

// Reads the fields out of a 512-byte header; a header without the
// signature (another program's) gets an empty free list.
void FptParseHeader(const std::uint8_t *pucRaw, FPT_HEADER &stHeader);
// The 512 bytes to write back: signature, next free block, the list.
void FptFormatHeader(FPT_HEADER &stHeader);
// n blocks (n > 0): the first extent long enough, else the end; 7073 when
// the block numbers would wrap.
INTERNAL_ERROR FptAllocBlocks(FPT_HEADER &stHeader, std::uint32_t ulBlocks, std::uint32_t *pulBlock);
void FptFreeBlocks(FPT_HEADER &stHeader, std::uint32_t ulBlock, std::uint32_t ulBlocks);

// ---- JXV free lists and size classes --------------------------------------------

struct JXV_EXTENT {
    std::uint32_t ulLength;
    std::uint32_t ulFirst;
};

struct JXV_HEADER {
    std::uint32_t ulNextFree;
    std::uint32_t ulBlockSize;
    std::uint16_t usCount;
    std::uint16_t usVersion;
    std::uint8_t aucReserved[4];
    JXV_EXTENT astExtent[JXV_MAX_EXTENTS];
    std::uint32_t aulBound[JXV_CLASS_COUNT];
    std::uint32_t aulHead[JXV_CLASS_COUNT];
};

// The header's size on disk: 2048 bytes for version 1, else 1024.
inline std::uint32_t JxvHeaderSize(const JXV_HEADER &h) { return h.usVersion == 1 ? JXV_LONG_HEADER : JXV_SHORT_HEADER; }
// Blocks the header occupies.
std::uint32_t JxvHeaderBlocks(std::uint32_t ulHeaderSize, std::uint32_t ulBlockSize);

// pucRaw holds ulSize bytes (1024, or 2048 for version 1).
void JxvParseHeader(const std::uint8_t *pucRaw, std::uint32_t ulSize, JXV_HEADER &stHeader);
void JxvFormatHeader(const JXV_HEADER &stHeader, std::uint8_t *pucRaw);
// A new or emptied file's version-1 header for a block size.
void JxvNewHeader(std::uint32_t ulBlockSize, JXV_HEADER &stHeader);
// The size class (1..128) whose lower bound is the largest not above n.
std::uint32_t JxvClassOf(const JXV_HEADER &stHeader, std::uint32_t ulBlocks);

// The links of extents on size-class chains live in the file.
class JXV_CHAIN_IO {
public:
    virtual ~JXV_CHAIN_IO() = default;
    virtual INTERNAL_ERROR ReadLink(std::uint32_t ulBlock, std::uint32_t *pulLength, std::uint32_t *pulNext) = 0;
    virtual INTERNAL_ERROR WriteLink(std::uint32_t ulBlock, std::uint32_t ulLength, std::uint32_t ulNext) = 0;
};

// n blocks (n > 0): an exact free extent, else the smallest longer one, else
// (bRecycle: version 1 and recycling configured) the size classes, else the
// end; 7073 when the block numbers would wrap.
INTERNAL_ERROR JxvAllocBlocks(JXV_HEADER &stHeader, std::uint32_t ulBlocks, bool bRecycle, JXV_CHAIN_IO &stIo,
                              std::uint32_t *pulBlock);
INTERNAL_ERROR JxvFreeBlocks(JXV_HEADER &stHeader, std::uint32_t ulBlock, std::uint32_t ulBlocks, bool bRecycle,
                             JXV_CHAIN_IO &stIo);

// ---- references in records ------------------------------------------------------

// A memo field of width W (not a varchar): W 4 and 9 binary u32 block (9:
// JXB, u32 value length at 4, written when ulLength is not 0 or the block
// is 0), other widths right-aligned decimal digits, blanks for block 0.
// 7073 when the block has more digits than the field holds.
INTERNAL_ERROR MemoFormatBlockRef(std::uint8_t *pucField, std::uint32_t ulWidth, std::uint32_t ulBlock,
                                  std::uint32_t ulLength);
// A varchar field of width W (W >= 6): u32 block at W - 6, u16 at W - 2
// holding length + W - 6 (JXB) or length + W - 7 (DBF).
void MemoFormatVarcharRef(std::uint8_t *pucField, std::uint32_t ulWidth, std::uint32_t ulBlock,
                          std::uint32_t ulLength, bool bJxb);
