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

// ---- helpers of the management calls ---------------------------------------------------
// Each clears the thread's last error, then checks its arguments in the
// order of the call's parameters (the connection counts as parameter 1):
// a missing connection is 5024 "Parameter 1", a missing pointer 5021
// "Parameter n", a zero size or count 5005 "Parameter n", a file name not
// of 1 to 259 characters 5020 "Parameter n", a user name not of 1 to 49
// characters 5100 "Parameter n"; file names are normalised as server
// paths. Then the builder runs.
std::uint32_t VukMgGetCommStats(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
std::uint32_t VukMgGetActivityInfo(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
std::uint32_t VukMgGetInstallInfo(CCONNECTION *pConnection, std::uint8_t *pucBuffer, std::uint16_t *pusSize);
std::uint32_t VukMgGetConfigInfo(CCONNECTION *pConnection, std::uint8_t *pucConfig, std::uint16_t *pusConfigSize,
                                 std::uint8_t *pucMemory, std::uint16_t *pusMemorySize);
std::uint32_t VukMgResetCommStats(CCONNECTION *pConnection);
std::uint32_t VukMgDumpInternalTables(CCONNECTION *pConnection);
// With a file name: asked with the normalised name first; when that is
// not open here (7051) and the caller's text differs, asked again with it.
std::uint32_t VukMgGetUserNames(CCONNECTION *pConnection, const char *pszFile, std::uint8_t *pucArray,
                                std::uint16_t *pusCount, std::uint16_t *pusRecordSize);
std::uint32_t VukMgGetOpenTables(CCONNECTION *pConnection, const char *pszUser, std::uint16_t usOption,
                                 std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize);
std::uint32_t VukMgGetOpenIndexes(CCONNECTION *pConnection, const char *pszTable, const char *pszUser,
                                  std::uint16_t usOption, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                  std::uint16_t *pusRecordSize);
// The table name is required.
std::uint32_t VukMgGetLocks(CCONNECTION *pConnection, const char *pszTable, const char *pszUser,
                            std::uint16_t usOption, std::uint8_t *pucArray, std::uint16_t *pusCount,
                            std::uint16_t *pusRecordSize);
std::uint32_t VukMgGetServerType(CCONNECTION *pConnection, std::uint16_t *pusType);
// A user name, or (without one) a nonzero connection number.
std::uint32_t VukMgKillUser(CCONNECTION *pConnection, const char *pszUser, std::uint16_t usConnection);
std::uint32_t VukMgGetWorkerThreadActivity(CCONNECTION *pConnection, std::uint8_t *pucArray,
                                           std::uint16_t *pusCount, std::uint16_t *pusRecordSize);
// *pusLockType is set to 1 and the buffer zero-filled before the request.
std::uint32_t VukMgGetLockOwner(CCONNECTION *pConnection, const char *pszTable, std::uint32_t ulRecord,
                                std::uint8_t *pucBuffer, std::uint16_t *pusSize, std::uint16_t *pusLockType);
