// The positioning requests: top and bottom (21, 82, 22, 83), skip one (23),
// skip with several records per reply (67), seek (24), scope end (34), the
// record numbers a skip would reach (88) and the full-text score (101).
// Go to (19, 70) and the record CRC (103) are served with the record access.
#pragma once
#include <cstdint>

#include "runtime/server_tables.h"

void RddGoTop(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);             // 21, 82
void RddGoBottom(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 22, 83
void RddSkipOne(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);           // 23
void RddSkip(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);              // 67
void RddSeek(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);              // 24
void RddScopeEnd(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);          // 34
void RddReadRecordNumbers(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 88
void RddGetFTSScore(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);       // 101

// Largest reply data the handlers build (the datagram protocol's message limit).
inline constexpr std::uint32_t MOVE_MAX_REPLY_DATA = 16u * 1024u * 1024u;
