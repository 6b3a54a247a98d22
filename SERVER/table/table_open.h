// What the table requests send back about an open table: the header as
// request 6 and the open replies give it (DBF header and descriptors, JXB
// header and packed field list), the packed field entries, the record-count
// refresh of shared tables, and the structural index of a table.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "table/table_tables.h"

// Size byte of the packed field list the server writes: u16 type plus seven
// attribute bytes (u32 length, decimals, two more).
inline constexpr std::uint8_t TBL_PACKED_FIXED_SIZE = 9;

// Appends one packed field entry for a 200-byte JXB descriptor at *ppucWrite
// (type, F - 2 attribute bytes from offset 135, the NUL-terminated name) and
// advances the pointer. 7016 (class 1012) when it would reach pucEnd.
INTERNAL_ERROR TblPackFieldEntry(const std::uint8_t *pucEnd, std::uint8_t ucFixed, const std::uint8_t *pucDescriptor,
                                 std::uint8_t **ppucWrite);

// Another program may append to a shared table that is not in locking mode
// 1: the count is re-derived from the file size and only ever grows.
// *pbChanged (may be null) tells whether it grew.
INTERNAL_ERROR TblRefreshSharedCount(std::uint32_t ulTable, bool *pbChanged);

// The table header into pucOut (ulRoom bytes): 400 bytes for JXB, followed
// with bDescriptors by the packed field list (deciphered from the file and,
// for enciphered descriptors, enciphered again as one run); for DBF 32
// bytes, or 32 x (field count + 1) with descriptors. A DBF in a locking mode
// other than 1 carries the server's record count. *pulLength gets the bytes
// written. 9084 when the room is too small, 9109 for enciphered JXB
// descriptors without a password, 7010 when the file cannot be read.
INTERNAL_ERROR DbfReadHeader(std::uint32_t ulTable, bool bDescriptors, std::uint8_t *pucOut, std::uint32_t ulRoom,
                             std::uint32_t *pulLength);

// Bytes DbfReadHeader may need for the table (with descriptors), at most.
std::uint32_t DbfHeaderReplySize(std::uint32_t ulTable);

// The structural index of a table: the table's path with ".cdx" (DBF),
// ".xk" (JXB with short extensions) or ".jxk" (JXB), found without regard to
// case. *pusSlot starts as 0 and *pusTagCount as 0xFFFF and stay so when no
// such file exists. 9017 when the path without its extension has 256
// characters or more. While the server has no index engine a present file
// is noted in the trace and not opened.
INTERNAL_ERROR DbfOpenStructuralIndex(std::uint32_t ulWorkArea, std::uint32_t ulTable, bool bShared, bool bReadOnly,
                                      std::uint16_t *pusSlot, std::uint16_t *pusTagCount);
