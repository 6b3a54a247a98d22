// Verification of a JXB table file named by path (set command 56): header
// and descriptors, optionally the exact file length, the free-record chain
// and the blocks of the JXV memo file, with the connection's verification
// options (set command 55).
#pragma once
#include <cstdint>

#include "runtime/errors.h"

inline constexpr std::uint32_t TBL_VERIFY_EXACT_LENGTH = 0x01;
inline constexpr std::uint32_t TBL_VERIFY_FREE_CHAIN = 0x02;
inline constexpr std::uint32_t TBL_VERIFY_MEMO_BLOCKS = 0x04;
// Answered, with success, for a file that cannot be opened alone.
inline constexpr std::uint32_t TBL_VERIFY_NOT_OPENED = 0x69696969;

// Checks the file at the local path pszPath. *pulUnaccounted receives the
// number of memo blocks after the header that nothing accounts for (the
// blocks of deleted records' values included); 0 for a file that is not a
// JXB table. Enciphered descriptors and records are read through the cipher
// of the work area of usHandle, when it has one. A failed check is 9124.
INTERNAL_ERROR DbfVerifyTable(std::uint32_t ulConnection, std::uint16_t usHandle, const char *pszPath,
                              std::uint32_t ulOptions, std::uint32_t *pulUnaccounted);
