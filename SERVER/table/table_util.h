// Small helpers the table units share: the connection record of a number,
// logging an error where it is detected, and the handle check a request
// starts with.
#pragma once
#include <cstdint>
#include <source_location>

#include "runtime/errors.h"
#include "runtime/server_tables.h"

// The connection record of a number, or null when there is no user table or
// the number is past it.
inline USER_ENTRY *TblUser(std::uint32_t ulConnection)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return nullptr;
    return &gpstUserTable[ulConnection];
}

// Logs e with the caller's file and line and returns it, so a check can log
// and answer in one expression.
inline INTERNAL_ERROR TblLogged(INTERNAL_ERROR e, std::uint32_t ulConnection, const char *pszText = nullptr,
                                const std::source_location &stWhere = std::source_location::current())
{
    LogInternalError(e, stWhere.file_name(), std::int32_t(stWhere.line()), ulConnection, pszText);
    return e;
}

// A handle from a request: no connection record, handle 0, or one the
// connection cannot hold is 9012, logged at the caller. The capacity is the
// bound: the open-handle count is no upper bound of handle numbers.
inline INTERNAL_ERROR TblCheckHandle(std::uint32_t ulConnection, std::uint16_t usHandle,
                                     const std::source_location &stWhere = std::source_location::current())
{
    const USER_ENTRY *u = TblUser(ulConnection);
    if (!u || usHandle == 0 || usHandle >= u->usHandleCapacity)
        return TblLogged(ErrInternal(9012), ulConnection, nullptr, stWhere);
    return 0;
}
