// Builders of the management request (66): counters, configuration,
// activity and install information, the lists of users, open tables, open
// index files and locks (fetched page by page), the worker threads, the
// owner of a lock, and ending a user. Each returns 0 or a client-API code
// (the thread's last error); the callers check their arguments first.
#pragma once
#include <cstdint>

class CCONNECTION;

// Bytes of reply data one page of a list asks for at most.
inline constexpr std::uint32_t VUK_MG_PAGE_BYTES = 64000;

// Sub-codes 1, 4, 5: the block cut to *pusSize bytes into pucBuffer;
// *pusSize receives the block's full size.
std::uint32_t vqMgGetCommStats(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
std::uint32_t vqMgGetInstallInfo(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
std::uint32_t vqMgGetActivityInfo(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
// Sub-codes 2 and 6.
std::uint32_t vqMgResetCommStats(CCONNECTION *pConnection);
std::uint32_t vqMgDumpInternalTables(CCONNECTION *pConnection);
// Sub-code 3: both buffers zero-filled, then min(returned, size) bytes of
// each block; the sizes receive what the server returned.
std::uint32_t vqMgGetConfigInfo(CCONNECTION *pConnection, std::uint8_t *pucConfig, std::uint16_t *pusConfigSize,
                                std::uint8_t *pucMemory, std::uint16_t *pusMemorySize);

// The paged lists: up to *pusCount records of *pusRecordSize bytes into
// pucArray. On success *pusCount receives the records returned and
// *pusRecordSize the server's record size; on failure *pusCount is 0.
// Users of a file (a name) or of the server (none).
std::uint32_t vqMgGetUserNames(CCONNECTION *pConnection, const char *pszFile, std::uint8_t *pucArray,
                               std::uint16_t *pusCount, std::uint16_t *pusRecordSize);
// Tables open by a user (a name) or by everyone.
std::uint32_t vqMgGetOpenTables(CCONNECTION *pConnection, const char *pszUser, std::uint16_t usOption,
                                std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize);
// Index files open on a table and/or by a user.
std::uint32_t vqMgGetOpenIndexes(CCONNECTION *pConnection, const char *pszTable, const char *pszUser,
                                 std::uint16_t usOption, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                 std::uint16_t *pusRecordSize);
// Locks on a table (required), of a user or of everyone.
std::uint32_t vqMgGetLocks(CCONNECTION *pConnection, const char *pszTable, const char *pszUser, std::uint16_t usOption,
                           std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize);

// Sub-code 17: ends the connections of a user name, or the connection with
// that number when no name is given.
std::uint32_t vqMgKillUser(CCONNECTION *pConnection, const char *pszUser, std::uint16_t usConnection);
// Sub-code 18, asked only while the connection knows no server kind.
std::uint32_t vqMgGetServerType(CCONNECTION *pConnection, std::uint16_t *pusType);
// Sub-code 19: one page of *pusCount records of *pusRecordSize bytes;
// both receive what the server returned.
std::uint32_t vqMgGetWorkerThreadActivity(CCONNECTION *pConnection, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                          std::uint16_t *pusRecordSize);
// Sub-code 20: the user record of the holder of a lock on the record (or
// of the file lock) into pucBuffer (*pusSize bytes, receives the bytes
// returned); *pusLockType 1 none, 2 record lock, 3 file lock.
std::uint32_t vqMgGetLockOwner(CCONNECTION *pConnection, const char *pszTable, std::uint32_t ulRecord,
                               std::uint8_t *pucBuffer, std::uint16_t *pusSize, std::uint16_t *pusLockType);
