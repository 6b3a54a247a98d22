// The server's error value and the one entry point that records a failure.
//
// An INTERNAL_ERROR is class << 16 | code, where the code is the full error
// number (9067) and the class groups it (9000). The place that detects a
// failure logs it once with LOG_ERROR; callers only pass the value on.
#pragma once
#include <cstdint>

using INTERNAL_ERROR = std::uint32_t;

// Error classes.
inline constexpr std::uint32_t ERR_CLASS_WIN32 = 0;         // raw operating-system error number
inline constexpr std::uint32_t ERR_CLASS_NONE = 0;          // client-API codes, which carry no class
inline constexpr std::uint32_t ERR_CLASS_FILE_FIRST = 1001; // file operations on tables, memos, indexes
inline constexpr std::uint32_t ERR_CLASS_MEMO_OPEN = 1002;
inline constexpr std::uint32_t ERR_CLASS_INDEX_OPEN = 1003;
inline constexpr std::uint32_t ERR_CLASS_MEMO_CREATE = 1005;
inline constexpr std::uint32_t ERR_CLASS_READ = 1010;
inline constexpr std::uint32_t ERR_CLASS_WRITE = 1011;
inline constexpr std::uint32_t ERR_CLASS_FILE_DAMAGED = 1012;
inline constexpr std::uint32_t ERR_CLASS_FILE_LAST = 1012;
inline constexpr std::uint32_t ERR_CLASS_LIMIT = 1027;      // a fixed limit reached
inline constexpr std::uint32_t ERR_CLASS_EXPR_COMPILE = 3000;
inline constexpr std::uint32_t ERR_CLASS_EXPR_EVAL = 4000;
inline constexpr std::uint32_t ERR_CLASS_FILTER = 6200;
inline constexpr std::uint32_t ERR_CLASS_SERVER = 7000;     // server conditions
inline constexpr std::uint32_t ERR_CLASS_SQL = 7200;
inline constexpr std::uint32_t ERR_CLASS_CLIENT_API = 7400;
inline constexpr std::uint32_t ERR_CLASS_OS = 8000;         // operating-system and resource failures
inline constexpr std::uint32_t ERR_CLASS_INTERNAL = 9000;   // internal errors

// Builds an error value from its class and code.
constexpr INTERNAL_ERROR ErrMake(std::uint32_t ulClass, std::uint32_t ulCode)
{
    return (ulClass << 16) | (ulCode & 0xFFFFu);
}
constexpr std::uint32_t ErrClass(INTERNAL_ERROR e) { return e >> 16; }
constexpr std::uint32_t ErrCode(INTERNAL_ERROR e) { return e & 0xFFFFu; }

// Shorthands for the three main classes.
constexpr INTERNAL_ERROR ErrServer(std::uint32_t ulCode) { return ErrMake(ERR_CLASS_SERVER, ulCode); }
constexpr INTERNAL_ERROR ErrOs(std::uint32_t ulCode) { return ErrMake(ERR_CLASS_OS, ulCode); }
constexpr INTERNAL_ERROR ErrInternal(std::uint32_t ulCode) { return ErrMake(ERR_CLASS_INTERNAL, ulCode); }

// Appends one record to the error table "jex_err.dbf" in the log folder.
// ulConnection is the connection number (0 for none); pszText is usually a
// file name and may be NULL. Never fails its caller and never allocates
// through the guarded allocator, so it is safe from anywhere, with any lock
// held (its own lock is innermost).
void LogInternalError(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine,
                      std::uint32_t ulConnection, const char *pszText);

// Logs at the caller's position.
#define LOG_ERROR(err, conn, text) ::LogInternalError((err), __FILE__, __LINE__, (conn), (text))
