// The memo and BLOB requests: lengths (25, 68, 102), whole reads (26, 69),
// whole writes (27, 47), BLOB and varchar writes (54, 77, 96, 61), a piece of
// a BLOB written (55) or read (56, 60).
//
// A value is sent before the record that refers to it is written, or asked
// for after the record was read; the record carries only the reference.
// Every length and position in a request is checked against the request's
// own data and against the memo file before anything is sized or written:
// no read beyond the file or the largest reply, no write into a header or
// into another value. The old block a write names counts only when the
// record's column really refers to it (otherwise the value goes to new
// space and nothing is released), and the length of a JXV value comes from
// the record, not from the request.
#pragma once
#include <cstdint>

#include "runtime/server_tables.h"

// Request header fields (offsets from the start of the header).
inline constexpr std::uint32_t MRQ_OFS_BLOCK = 3;         // u32, every request
inline constexpr std::uint32_t MRQ_OFS_RECORD = 7;        // 25/68/102: u32 record number
inline constexpr std::uint32_t MRQ_OFS_LENGTH = 7;        // 26/69: u32 length to read; 27/47/54/77: u32 total
inline constexpr std::uint32_t MRQ_OFS_WRITE_RECORD = 11; // 47/54/77/96: u32 record number
inline constexpr std::uint32_t MRQ_OFS_WRITE_KIND = 15;   // 27/47: u8 value kind
inline constexpr std::uint32_t MRQ_OFS_WRITE_FIELD = 16;  // 27/47: u16 field offset
inline constexpr std::uint32_t MRQ_OFS_BLOB_FIELD = 15;   // 54/77/96: u16 field offset
inline constexpr std::uint32_t MRQ_OFS_BLOB_KIND = 17;    // 54/77/96: u8 value kind
inline constexpr std::uint32_t MRQ_OFS_VAR_LENGTH = 7;    // 61: u16 length
inline constexpr std::uint32_t MRQ_OFS_VAR_RECORD = 9;    // 61: u32 record number
inline constexpr std::uint32_t MRQ_OFS_VAR_FIELD = 13;    // 61: u16 field offset
inline constexpr std::uint32_t MRQ_OFS_VAR_WIDTH = 15;    // 61: u16 field width
inline constexpr std::uint32_t MRQ_OFS_PIECE_OFFSET = 7;  // 55/56/60: u32 offset in the value
inline constexpr std::uint32_t MRQ_OFS_PIECE_LENGTH = 11; // 55/56/60: u32 length

inline constexpr std::uint32_t MEMO_VARCHAR_MAX = 65536;

void RddGetMemoLength(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 25, 68, 102
void RddReadMemo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 26, 69
void RddWriteMemo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);     // 27, 47
void RddInitBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 54, 77, 96, 61
void RddWriteBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);     // 55
void RddReadBlob(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 56, 60
