// Request 38: set commands.
//
// Header: offset 1 u16 work-area handle, 3 u8 sub-command, 4 u16 value,
// 6 u16 data length; the data are the request data. The reply is the status
// alone.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/server_tables.h"

inline constexpr std::size_t SET_HDR_SUB = 3;         // u8
inline constexpr std::size_t SET_HDR_VALUE = 4;       // u16
inline constexpr std::size_t SET_HDR_DATA_LENGTH = 6; // u16

inline constexpr std::uint8_t SET_FRAGMENT_SIZE = 28; // datagram fragment size of the connection

void RddSetCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
