/*
 * Answers for a connection number whether a setting is on, and changes settings on request. Hiding
 * of deleted records, read-ahead and the transaction flag come from the user entry that TblUser
 * returns, the write-check flags from a static array indexed by the number. Both lookups can give
 * null: the yes/no queries then answer false and the setters do nothing.
 */
#include "table/connection_settings.h"

#include "runtime/server_tables.h"
#include "table/table_util.h"

namespace {

// One entry per possible connection number; zero until set.
CONN_SETTINGS gastConnSettings[CONN_SETTINGS_ENTRIES];

} // namespace

CONN_SETTINGS *ConnSettings(std::uint32_t ulConnection)
{
    return ulConnection < CONN_SETTINGS_ENTRIES ? &gastConnSettings[ulConnection] : nullptr;
}

void ConnSettingsReset(std::uint32_t ulConnection)
{
    // The whole entry is zeroed, trigger context and implicit-transaction state included, so a
    // connection that reuses the number inherits nothing from its predecessor.
    if (CONN_SETTINGS *p = ConnSettings(ulConnection)) *p = CONN_SETTINGS{};
}

bool ConnHidesDeleted(std::uint32_t ulConnection)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    return u && u->ucShowDeleted != 0;
}

void ConnSetHidesDeleted(std::uint32_t ulConnection, bool bHide)
{
    if (USER_ENTRY *u = TblUser(ulConnection)) u->ucShowDeleted = bHide ? 1 : 0;
}

bool ConnAllowsReadAhead(std::uint32_t ulConnection)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    return u && u->ucReadAhead != 0;
}

void ConnSetReadAhead(std::uint32_t ulConnection, bool bOn)
{
    if (USER_ENTRY *u = TblUser(ulConnection)) u->ucReadAhead = bOn ? 1 : 0;
}

bool ConnUniqueCheckOff(std::uint32_t ulConnection)
{
    const CONN_SETTINGS *p = ConnSettings(ulConnection);
    return p && p->ucUniqueCheckOff;
}

bool ConnRiOff(std::uint32_t ulConnection)
{
    const CONN_SETTINGS *p = ConnSettings(ulConnection);
    return p && p->ucRiOff;
}

bool ConnAutoIncTracking(std::uint32_t ulConnection)
{
    const CONN_SETTINGS *p = ConnSettings(ulConnection);
    return p && p->ucAutoIncTracking;
}

void ConnSetWriteCheck(std::uint32_t ulConnection, std::uint8_t ucSubCommand, std::uint16_t usValue)
{
    CONN_SETTINGS *p = ConnSettings(ulConnection);
    if (!p) return;
    // The sense is inverted for all three subcommands: value 0 stores 1, and any other value, such
    // as 5, stores 0.
    const std::uint8_t ucFlag = usValue == 0 ? 1 : 0;
    switch (ucSubCommand) {
    case 42: p->ucUniqueCheckOff = ucFlag; break;
    case 43: p->ucRiOff = ucFlag; break;
    case 44: p->ucAutoIncTracking = ucFlag; break;
    default: break;
    }
}

bool ConnInTransaction(std::uint32_t ulConnection)
{
    const USER_ENTRY *u = TblUser(ulConnection);
    return u && u->ucInTransaction != 0;
}
