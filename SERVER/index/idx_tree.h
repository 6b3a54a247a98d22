// The non-compact FoxPro IDX file: one order in 512-byte nodes with plain
// entries, and its B-tree operations.
//
// Header (512 bytes at 0, little-endian):
//   0 u32 root node offset   4 u32 free-node head (-1 empty)   8 u32 end of file
//   12 u16 key length (<= 240)   14 u8 options (0x01 unique, 0x04 custom, 0x08 FOR)
//   15 u8 signature   16 char[220] key expression   236 char[220] FOR expression
// Node (512 bytes at a multiple of 512):
//   0 u16 attributes (0x01 root, 0x02 leaf)   2 u16 count   4 u32 left (-1 none;
//   next free node in a free node)   8 u32 right (-1 none)
//   12 entries of key length + 4: key bytes, big-endian u32 (child offset in
//   interior nodes, record number in leaves), all within the 500 bytes after 12.
// An interior entry's key is the highest key of its child. Equal keys stay
// in insertion order (a plain insert goes after every equal key).
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "index/compact_tree.h"
#include "runtime/errors.h"

inline constexpr std::uint32_t IDX_NODE_SIZE = 512;
inline constexpr std::uint32_t IDX_NODE_HEADER = 12;
inline constexpr std::uint32_t IDX_NODE_AREA = 500;
inline constexpr std::uint32_t IDX_MAX_KEY = 240;
inline constexpr std::uint32_t IDX_EXPR_MAX = 220;

inline constexpr std::uint32_t IDX_HOFS_ROOT = 0;
inline constexpr std::uint32_t IDX_HOFS_FREE = 4;
inline constexpr std::uint32_t IDX_HOFS_EOF = 8;
inline constexpr std::uint32_t IDX_HOFS_KEY_LENGTH = 12;
inline constexpr std::uint32_t IDX_HOFS_OPTIONS = 14;
inline constexpr std::uint32_t IDX_HOFS_KEY_EXPR = 16;
inline constexpr std::uint32_t IDX_HOFS_FOR_EXPR = 236;

inline constexpr INTERNAL_ERROR IDX_ERR_OFFSET = ERR_FILE_OFFSET;

inline std::uint32_t IdxNodeCapacity(std::uint32_t ulKeyLength) { return IDX_NODE_AREA / (ulKeyLength + 4); }

struct IDX_HEADER_INFO {
    std::uint32_t ulRoot = 0;
    std::uint32_t ulFreeHead = 0xFFFFFFFFu;
    std::uint32_t ulKeyLength = 0;
    std::uint32_t ulFlags = 0;
};

// Open checks (1012/7017; SIx key expressions 1012/7023).
INTERNAL_ERROR IdxCheckHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize, IDX_HEADER_INFO *pst);
// A fresh 512-byte header.
void IdxFormatHeader(std::uint32_t ulRoot, std::uint32_t ulKeyLength, std::uint8_t ucOptions, const char *pszKey,
                     const char *pszFor, std::uint8_t *pucHeader);
// Root, free head and the file size into the header (node 0).
INTERNAL_ERROR IdxWriteHeader(CIDX_ORDER *pstOrder);

// Entry address in a node, null past the 500-byte area; its pointer (0 there).
const std::uint8_t *IdxNodeKey(const std::uint8_t *pucNode, std::uint32_t i, std::uint32_t ulKeyLength);
std::uint32_t IdxNodePointer(const std::uint8_t *pucNode, std::uint32_t i, std::uint32_t ulKeyLength);

INTERNAL_ERROR IdxGoTop(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
INTERNAL_ERROR IdxGoBottom(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
// First key not below the key over the compare length; record 0 past the end.
INTERNAL_ERROR IdxSeek(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulCompareLength,
                       CIDX_PATH *pstPath, std::uint32_t *pulRecno, bool *pbExact);
// Last key whose compared bytes do not exceed the key.
INTERNAL_ERROR IdxSeekLast(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulCompareLength,
                           CIDX_PATH *pstPath, std::uint32_t *pulRecno);
INTERNAL_ERROR IdxNextKey(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
INTERNAL_ERROR IdxPrevKey(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, std::uint32_t *pulRecno);
// Path to (key, record): the first equal key, then forward over equal keys
// to the record. Not there: 1012/9022 (not logged).
INTERNAL_ERROR IdxLocate(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno, CIDX_PATH *pstPath);
INTERNAL_ERROR IdxSkip(CIDX_ORDER *pstOrder, CIDX_PATH *pstPath, bool bPathValid, const std::uint8_t *pucKey,
                       std::uint32_t ulRecno, std::int32_t lSteps, std::uint32_t *pulRecnoOut);
INTERNAL_ERROR IdxInsertKey(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno, bool *pbAdded);
INTERNAL_ERROR IdxDeleteKey(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulRecno, bool *pbDeleted);
// An empty root leaf at a position.
INTERNAL_ERROR IdxWriteEmptyRoot(CIDX_ORDER *pstOrder, std::uint32_t ulPos);
