// Request 66: the management requests. Counters, configuration and activity
// blocks, paged lists of users, open tables, index files, record locks and
// busy workers, ending users and the snapshot log.
//
// Who may do what: the sub-codes that only read stay open to every
// connection. Those that change the server's state (reset the counters,
// write the snapshot log, end users) are served only to an administrative
// connection: a connection logged in to a data dictionary must be logged in
// as its administrator JEXSYS; a connection without a dictionary must have
// come in on the LAN port (never over the internet) and finished its
// connect. Every other connection is refused with 9003 "Illegal user ID.".
#pragma once
#include <cstddef>
#include <cstdint>

#include "SERVER/runtime/errors.h"
#include "SERVER/runtime/server_tables.h"

// Sub-codes (byte 3 of the request header).
enum MGMT_SUBCODE : std::uint8_t {
    MGMT_COMM_STATS = 1,
    MGMT_RESET_COMM_STATS = 2,
    MGMT_CONFIG_INFO = 3,
    MGMT_INSTALL_INFO = 4,
    MGMT_ACTIVITY_INFO = 5,
    MGMT_DUMP_TABLES = 6,
    MGMT_USERS_FIRST = 7,
    MGMT_USERS_NEXT = 8,
    MGMT_TABLES_FIRST = 9,
    MGMT_TABLES_NEXT = 10,
    MGMT_INDEXES_FIRST = 11,
    MGMT_INDEXES_NEXT = 12,
    MGMT_LOCKS_FIRST = 13,
    MGMT_LOCKS_NEXT = 14,
    MGMT_KILL_USER = 17,
    MGMT_SERVER_TYPE = 18,
    MGMT_WORKER_ACTIVITY = 19,
    MGMT_LOCK_OWNER = 20,
};
inline constexpr std::size_t MGMT_RQ_SUBCODE = 3;

// Fixed block sizes.
inline constexpr std::size_t MGMT_COMM_STATS_SIZE = 48;   // double + 10 x u32
inline constexpr std::size_t MGMT_INSTALL_INFO_SIZE = 136;
inline constexpr std::size_t MGMT_ACTIVITY_INFO_SIZE = 136;
// List entries.
inline constexpr std::size_t MGMT_USER_ENTRY_SIZE = 132;
inline constexpr std::size_t MGMT_TABLE_ENTRY_SIZE = 262;
inline constexpr std::size_t MGMT_INDEX_ENTRY_SIZE = 260;
inline constexpr std::size_t MGMT_LOCK_ENTRY_SIZE = 4;
inline constexpr std::size_t MGMT_WORKER_ENTRY_SIZE = 60;
// Reply header lengths.
inline constexpr std::uint16_t MGMT_REPLY_FIXED = 8;
inline constexpr std::uint16_t MGMT_REPLY_LIST = 16;
// Server type of sub-code 18.
inline constexpr std::uint16_t MGMT_SERVER_TYPE_VALUE = 2;
// Passes of ending a user whose request runs, 1 ms apart.
inline constexpr std::uint32_t MGMT_KILL_PASSES = 150;

// Request 66, the handler of code 66 in the dispatch table.
void MgmtCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// Start-up: fills the installation block (user count, version, character-set names).
void MgmtInitInstallInfo();
// Days, hours, minutes and seconds of a number of seconds.
void MgmtGetUpTime(std::uint32_t ulSeconds, std::uint16_t ausOut[4]);
// Locking-scheme code of the table list from an open table's locking mode
// (1 -> 1, 2 -> 3, 3 -> 2, 4 -> 4, 5 -> 5; any other logs 9031 and gives 0).
std::uint16_t MgmtGetTableLockType(std::uint8_t ucLockingMode, std::uint32_t ulConnection);
// True when the connection may use the sub-codes that change state.
bool MgmtMayChangeState(std::uint32_t ulConnection);
