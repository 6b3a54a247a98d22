// Request handlers of the index engine: create (7, 59), open (8) and close
// (9) index files, add (10) and delete (11) tags, insert, delete and
// replace keys the client computed (12, 13, 14), read and write headers
// (15, 16) and pages (17, 18), read a tag header (33), repair
// right-sibling links (36), empty a file (37), and lock or unlock a set
// of orders (90). Each checks its header fields first, answers through the
// connection record (status at reply offset 0) and never sends.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"

void RddCreateIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 7, 59
void RddIndexOpen(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 8
void RddCloseIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);       // 9
void RddAddTag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);           // 10
void RddDeleteTag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 11
void RddInsertKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 12
void RddDeleteKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 13
void RddUpdateKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);        // 14
void RddReadIndexHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);  // 15
void RddWriteIndexHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 16
void RddReadIndexPage(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);    // 17
void RddWriteIndexPage(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);   // 18
void RddReadTagHeader(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);    // 33
void RddRepairOrderLinks(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 36
void RddFlushIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);       // 37
void RddLockIndexes(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 90

// Request 16's work: the header image under the order's write lock.
INTERNAL_ERROR IndexWriteHeader(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulEntry,
                                const std::uint8_t *pucImage, std::uint32_t ulLength);
