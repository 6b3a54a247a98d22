// Creating the memo file of a new table and reading the block size of an
// existing one when its table is opened. (Reading and writing memo values
// belongs to the memo store.)
//
// DBT: 512-byte blocks, header of 512 zero bytes but the u32 next free block.
// FPT: u32 BE next free block, u32 BE block size, 512-byte header.
// JXV: u32 BE next free block, u32 BE block size, u16 free extents, u16
// header version (1: the 2048-byte header with 128 size classes at 1024).
#pragma once
#include <cstdint>

#include "platform/file.h"
#include "runtime/errors.h"

inline constexpr std::uint32_t MEMO_DBT_BLOCK_SIZE = 512;
inline constexpr std::uint32_t MEMO_FPT_HEADER_SIZE = 512;
inline constexpr std::uint32_t MEMO_JXV_HEADER_SIZE = 2048;
inline constexpr std::uint32_t MEMO_JXV_SIZE_CLASSES = 128;

// Lower bound in blocks of JXV size class i (1 to 128).
std::uint32_t JxvSizeClassBound(std::uint32_t i);

// Creators (exclusive, always new: a file open anywhere is refused and left
// whole): 7008 (class 1005) when the file cannot be created, 7009 (class
// 1005) when its header cannot be written. The FPT and JXV block size is
// given in bytes, already as stored.
INTERNAL_ERROR DbtCreateFile(const char *pszPath);
INTERNAL_ERROR FptCreateFile(const char *pszPath, std::uint32_t ulBlockSize);
INTERNAL_ERROR JxvCreateFile(const char *pszPath, std::uint32_t ulBlockSize);

// The FPT block size of a create request's value: for locking mode 5 a
// value below 32 becomes 64; otherwise a value of 32 or less counts
// 512-byte units.
std::uint32_t FptBlockSizeFromRequest(std::uint32_t ulValue, std::uint8_t ucLockingMode);

// Memo file of a new table of kind ucMemoType (TBL_MEMO_*): nothing for
// none, else the creator above. ulBlockSize is the create request's value.
INTERNAL_ERROR MemoCreateForTable(const char *pszMemoPath, std::uint8_t ucMemoType, std::uint32_t ulBlockSize,
                                  std::uint8_t ucLockingMode);

// Block size from an FPT or JXV header (u32 BE at 4): 0 -> 7072 (logged
// with pszPath). For FPT a value below 33 counts 512-byte units except in
// locking mode 5. *pucJxvVersion (may be null) gets 1 for a JXV file with
// the 2048-byte header, else 0.
INTERNAL_ERROR FptReadBlockSize(plat::File &stFile, const char *pszPath, std::uint8_t ucMemoType,
                                std::uint8_t ucLockingMode, std::uint32_t *pulBlockSize,
                                std::uint8_t *pucJxvVersion);
