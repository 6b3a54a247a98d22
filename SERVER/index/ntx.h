// NTX index files: a single-order B-tree of 1024-byte pages in which every
// page, interior or leaf, holds keys with their record numbers (interior
// keys are not repeated in the leaves). Other xBase programs read and write
// the same files.
//
// Header (page 0), little-endian:
//   0 u16 signature: 6; 7 with a FOR condition or descending; +0x08 (14, 15) partial order
//   2 u16 change counter, raised by every key insert and delete
//   4 u32 byte offset of the root page
//   8 u32 byte offset of the first free page, 0 = none
//  12 u16 item size = key length + 8
//  14 u16 key length
//  16 u16 key decimals
//  18 u16 maximum keys per page (m)
//  20 u16 minimum keys of a non-root page (h, m / 2 as built)
//  22 char[256] key expression
// 278 u16 unique (0 or 1)
// 280 u16 descending (0 or 1; read only when signature & 7 == 7)
// 282 char[256] FOR expression (signature bit 0x01)
// 538 char[10] order name
//
// Page: 0 u16 key count n; 2 u16[m + 1] offset of each item slot inside the
// page (any permutation; never rewritten); items {u32 child offset, u32
// record, key bytes}. Items 0..n-1 hold keys; item n holds only the child
// right of the last key. A page is a leaf when item 0's child is 0. Free
// pages chain through item 0's child from the header's free field.
//
// Descending files are stored in descending key order. Equal keys: a new
// key goes after every key equal to it.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "index/index_kinds.h"

inline constexpr std::uint32_t NTX_PAGE_SIZE = 1024;
inline constexpr std::uint32_t NTX_HDR_SIGNATURE = 0;
inline constexpr std::uint32_t NTX_HDR_COUNTER = 2;
inline constexpr std::uint32_t NTX_HDR_ROOT = 4;
inline constexpr std::uint32_t NTX_HDR_FREE = 8;
inline constexpr std::uint32_t NTX_HDR_ITEM_SIZE = 12;
inline constexpr std::uint32_t NTX_HDR_KEY_LENGTH = 14;
inline constexpr std::uint32_t NTX_HDR_DECIMALS = 16;
inline constexpr std::uint32_t NTX_HDR_MAX_ITEMS = 18;
inline constexpr std::uint32_t NTX_HDR_HALF_PAGE = 20;
inline constexpr std::uint32_t NTX_HDR_EXPRESSION = 22;
inline constexpr std::uint32_t NTX_HDR_UNIQUE = 278;
inline constexpr std::uint32_t NTX_HDR_DESCENDING = 280;
inline constexpr std::uint32_t NTX_HDR_FOR = 282;
inline constexpr std::uint32_t NTX_HDR_NAME = 538;
inline constexpr std::uint32_t NTX_EXPRESSION_SIZE = 256;

inline constexpr INTERNAL_ERROR NTX_CORRUPT = ERR_NTX_CORRUPT;
inline constexpr INTERNAL_ERROR NTX_EMPTY_PAGE = ERR_EMPTY_INDEX_PAGE;
inline constexpr INTERNAL_ERROR NTX_TOO_DEEP = ERR_INDEX_TOO_DEEP;

// Keys per page for a key length: 2 x floor((floor(1022 / (kl + 10)) - 1) / 2).
std::uint16_t NtxMaxItems(std::uint32_t ulKeyLength);

// Lays out an empty page (count 0, offset table for m items of the item size).
void NtxInitPage(std::uint8_t *pucPage, std::uint16_t usMaxItems, std::uint16_t usItemSize);

// Checks a header image against the file length (each failure 1012/7015).
INTERNAL_ERROR NtxCheckHeader(const std::uint8_t *pucHeader, std::uint64_t ullFileSize);
// Takes root, free page, counter and geometry from a checked header.
void NtxCopyHeader(INDEX_ENTRY &e, const std::uint8_t *pucHeader);

// Empties the order: root 1024 with no keys, no free pages, file cut at
// 2048 bytes; the counter is raised so that no descent survives.
INTERNAL_ERROR NtxZap(INDEX_ORDER &o);
