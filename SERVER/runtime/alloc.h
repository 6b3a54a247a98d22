// The guarded allocator and the bounded copies.
//
// Every block is framed by guard bytes so that a write past either end is
// found when the block is freed or resized; a damaged block is logged (9111)
// and kept rather than handed back to the heap. Copies into fixed buffers
// name the buffer's base and size and refuse to leave it (9067).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"

// Guard byte values.
inline constexpr std::uint8_t MEM_GUARD_LIVE = 0xFB;
inline constexpr std::uint8_t MEM_GUARD_FREED = 0xFA;
inline constexpr std::uint8_t MEM_GUARD_RESIZED_TO_ZERO = 0xF9;

// Bytes the frame adds to a block: a header of 16 (size, unused bytes and
// the leading guard in its last byte, so that data keeps the heap's 16-byte
// alignment) and the trailing guard.
inline constexpr std::size_t MEM_HEADER_SIZE = 16;
inline constexpr std::size_t MEM_FRAME_SIZE = MEM_HEADER_SIZE + 1;

// n bytes, or NULL (n = 0 gives NULL without a log entry; exhaustion logs
// 7001). pszFile/lLine name the caller.
void *MemAlloc(std::size_t n, const char *pszFile, std::int32_t lLine);
// NULL is accepted. A block with a broken guard is logged (9111) and kept.
void MemFree(void *p);
// NULL is MemAlloc; new size 0 frees and gives NULL; failure logs 7001 and
// leaves the old block as it was.
void *MemRealloc(void *p, std::size_t n, const char *pszFile, std::int32_t lLine);

#define MEM_ALLOC(n) ::MemAlloc((n), __FILE__, __LINE__)
#define MEM_REALLOC(p, n) ::MemRealloc((p), (n), __FILE__, __LINE__)

// Makes connection ulConnection's data buffer at least ulSize bytes. The
// slot's default buffer and a buffer lent by the in-process bridge are
// replaced by a new one of the connection's own (bKeep copies the old
// contents); an own buffer is resized (bKeep) or replaced. -> 0, 7001
// (class 7000; a lost own buffer gives way to the default buffer, a
// default or lent buffer stays in place) or 9060 (class 9000, the
// calling thread has no thread entry).
INTERNAL_ERROR MemGrowUserBuffer(std::uint32_t ulConnection, std::uint32_t ulSize, bool bKeep);

// Test hook: when set, every allocation and resize fails as if the heap were
// exhausted (for the 7001 paths of callers).
void MemSetFailAllocations(bool bFail);

// 0 when p lies within [base, base + size] (the end itself allowed), else
// logs and returns 9067 (class 9000).
INTERNAL_ERROR MemCheckRange(const void *p, const void *pBase, std::size_t ulSize);

// Bounded copies: 0, or an error value with nothing written. n below 0 is
// 9070; a destination or write end outside the buffer is 9067.
INTERNAL_ERROR MemSafeStrcat(char *pszDest, const char *pszSrc, const void *pBase, std::size_t ulSize);
INTERNAL_ERROR MemSafeStrcpy(char *pszDest, const char *pszSrc, const void *pBase, std::size_t ulSize);
// Copies at most n characters (padding with NULs as strncpy does) and always
// terminates at pszDest[n].
INTERNAL_ERROR MemSafeStrncpy(char *pszDest, const char *pszSrc, std::int64_t n, const void *pBase,
                              std::size_t ulSize);
// A NULL source for a non-empty copy is 9025.
INTERNAL_ERROR MemSafeMemcpy(void *pDest, const void *pSrc, std::int64_t n, const void *pBase,
                             std::size_t ulSize);
INTERNAL_ERROR MemSafeMemmove(void *pDest, const void *pSrc, std::int64_t n, const void *pBase,
                              std::size_t ulSize);
INTERNAL_ERROR MemSafeMemset(void *pDest, int iByte, std::int64_t n, const void *pBase, std::size_t ulSize);
