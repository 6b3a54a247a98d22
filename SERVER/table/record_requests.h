// Requests served by the record access: append (76, and the older 31), go
// to a record (19, and 70 that also locks it) and the CRC of a record (103).
#pragma once
#include <cstdint>

#include "runtime/server_tables.h"

void RddAppend(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 76, 31
void RddGoTo(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 19, 70
void RddGetRecordCRC(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 103

// Reply data of request 76.
inline constexpr std::uint32_t APPEND_REPLY_SIZE = 16;
// Reply data of request 31: the start of the table file.
inline constexpr std::uint32_t APPEND_OLD_REPLY_SIZE = 32;
