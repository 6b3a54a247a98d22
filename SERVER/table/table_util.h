// Small helpers the table units share: the connection record of a number,
// logging an error where it is detected, and the handle check a request
// starts with.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "client/error_codes.h"
#include "runtime/server_tables.h"

// The connection record of a number, or null (UserEntry).
inline USER_ENTRY *TblUser(std::uint32_t ulConnection) { return UserEntry(ulConnection); }

// The caller's file and line, taken where a default argument is evaluated
// (std::source_location needs a compiler builtin that not every compiler we
// build with has; the fuzz build uses clang).
struct TBL_WHERE {
    const char *pszFile;
    std::uint32_t ulLine;
    static constexpr TBL_WHERE current(const char *pszFile = __builtin_FILE(), std::uint32_t ulLine = __builtin_LINE())
    {
        return {pszFile, ulLine};
    }
    constexpr const char *file_name() const { return pszFile; }
    constexpr std::uint32_t line() const { return ulLine; }
};

// Logs e with the caller's file and line and returns it, so a check can log
// and answer in one expression.
inline INTERNAL_ERROR TblLogged(INTERNAL_ERROR e, std::uint32_t ulConnection, const char *pszText = nullptr,
                                const TBL_WHERE &stWhere = TBL_WHERE::current())
{
    LogInternalError(e, stWhere.file_name(), std::int32_t(stWhere.line()), ulConnection, pszText);
    return e;
}

// A handle from a request: no connection record, handle 0, or one the
// connection cannot hold is 9012, logged at the caller. The capacity is the
// bound: the open-handle count is no upper bound of handle numbers.
inline INTERNAL_ERROR TblCheckHandle(std::uint32_t ulConnection, std::uint16_t usHandle,
                                     const TBL_WHERE &stWhere = TBL_WHERE::current())
{
    const USER_ENTRY *u = TblUser(ulConnection);
    if (!u || usHandle == 0 || usHandle >= u->usHandleCapacity)
        return TblLogged(ERR_BAD_WORK_AREA, ulConnection, nullptr, stWhere);
    return 0;
}
