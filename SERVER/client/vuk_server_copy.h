// The server-copy block: the data of connection set command 27 when a client
// asks the server to copy a table in one request, and its parser on the
// server's side. Little-endian, no padding.
//
// Call 6 (what this engine sends; the block ends exactly after its fields):
//   0  u16 source table type (1 NTX, 2 CDX, 3 JXB; 0 a dictionary table)
//   2  u16 source character type      4  u16 source lock type
//   6  u16 source rights checking
//   8  u16 copy code: a filter option 1 to 3 for a copy into an open table,
//          0xFFFF, 0xFFFE, 0xFFFD for options 1, 2, 3 into a new table
//  10  u8  show-deleted setting of the calling task
//  11  u16 top scope key length       13 u16 bottom scope key length
//  15  texts, each NUL-terminated: source, source alias, destination,
//      destination alias, optimized filter, filter, cursor optimized filter,
//      index file, tag; then the two keys (of the lengths above); then three
//      u8: the exactness of the filter, of the optimized filter and of the
//      cursor optimized filter.
// Calls 2 and 4 (older clients): the show-deleted flag is a u16 at 10;
// call 2 has no key lengths, index file, tag or keys; neither has the three
// exactness bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t VUK_COPY_OFF_TABLE_TYPE = 0;
inline constexpr std::size_t VUK_COPY_OFF_CHAR_TYPE = 2;
inline constexpr std::size_t VUK_COPY_OFF_LOCK_TYPE = 4;
inline constexpr std::size_t VUK_COPY_OFF_RIGHTS = 6;
inline constexpr std::size_t VUK_COPY_OFF_CODE = 8;
inline constexpr std::size_t VUK_COPY_OFF_SHOW_DELETED = 10;
inline constexpr std::size_t VUK_COPY_OFF_TOP_LENGTH = 11;
inline constexpr std::size_t VUK_COPY_OFF_BOTTOM_LENGTH = 13;
inline constexpr std::size_t VUK_COPY_OFF_TEXTS = 15;

inline constexpr std::uint16_t VUK_CALL_RESTRUCTURE = 1;
inline constexpr std::uint16_t VUK_CALL_COPY = 2;
inline constexpr std::uint16_t VUK_CALL_VERIFY_RI = 3;
inline constexpr std::uint16_t VUK_CALL_COPY_ORDER = 4;
inline constexpr std::uint16_t VUK_CALL_SET_USER_PROPERTY = 5;
inline constexpr std::uint16_t VUK_CALL_COPY_EXACT = 6;

// Copy codes of a copy into a new table (filter options 1, 2, 3).
inline constexpr std::uint16_t VUK_COPY_NEW_RESPECT = 0xFFFF;
inline constexpr std::uint16_t VUK_COPY_NEW_IGNORE = 0xFFFE;
inline constexpr std::uint16_t VUK_COPY_NEW_SCOPES = 0xFFFD;

struct VUK_COPY_BLOCK {
    std::uint16_t usTableType = 0, usCharType = 0, usLockType = 0, usRights = 0;
    std::uint16_t usCode = 0;
    std::uint16_t usShowDeleted = 0;
    std::string source, sourceAlias, dest, destAlias, wyx, filter, cursorWyx, indexFile, tag;
    std::vector<std::uint8_t> top, bottom;
    bool bExacts = false;   // the three exactness bytes are present (call 6)
    std::uint8_t ucFilterExact = 0, ucWyxExact = 0, ucCursorWyxExact = 0;
};

// The call-6 block of b.
std::vector<std::uint8_t> VukBuildCopyBlock(const VUK_COPY_BLOCK &b);
// Parses the block of call 2, 4 or 6; false when it is cut short, a text is
// not terminated inside it, a key runs past it or bytes are left over.
bool VukParseCopyBlock(std::uint16_t usCall, const std::uint8_t *pucData, std::uint32_t ulLength,
                       VUK_COPY_BLOCK *pOut);
// The filter option (1 to 3) of a new-table copy code, 0 for any other code.
std::uint16_t VukNewTableCopyOption(std::uint16_t usCode);
