// The per-connection settings that positioning, record write-back, copy and
// pack read. Some live in the connection record itself (set at connect from
// the settings block); the write-check flags and the trigger state live in a
// side table of this unit, one entry per connection number, cleared when a
// slot is claimed (ConnSettingsReset).
//
// Set command 38 writes these through the setters; until then every flag
// keeps its connect-time value.
#pragma once
#include <cstdint>

// Largest connection number + 1 the side table holds (CONNECTIONS at most
// 65534, plus entry 0).
inline constexpr std::uint32_t CONN_SETTINGS_ENTRIES = 65536;

// Implicit-transaction state of a connection.
inline constexpr std::uint8_t CONN_IMPLICIT_NONE = 0;
inline constexpr std::uint8_t CONN_IMPLICIT_BEGUN = 1;      // begun by the write-back
inline constexpr std::uint8_t CONN_IMPLICIT_IN_CLIENT = 2;  // the write runs inside the client's transaction

struct CONN_SETTINGS {
    std::uint8_t ucUniqueCheckOff;    // set command 42 with value 0
    std::uint8_t ucRiOff;             // set command 43 with value 0
    std::uint8_t ucAutoIncTracking;   // set command 44 with value 0
    std::uint8_t ucSkipTriggersOnce;  // set command 53
    std::uint8_t ucImplicitTxnState;  // CONN_IMPLICIT_*
    std::uint8_t ucTriggerEvent;      // trigger context (set command 46): event
    std::uint32_t ulTriggerTable;     // trigger context: dictionary table identifier
    // The record a trigger runs for (the table's entry and record number),
    // whether a trigger runs at all, and whether it wrote that record.
    std::uint32_t ulTriggerFileTable;
    std::uint32_t ulTriggerRecord;
    std::uint8_t ucInsideTrigger;
    std::uint8_t ucWrittenByTrigger;
    std::uint32_t ulVerifyOptions;    // set command 55
};

// The side entry of a connection, or null for a number outside the table.
CONN_SETTINGS *ConnSettings(std::uint32_t ulConnection);

// Clears the side entry of a connection slot being claimed.
void ConnSettingsReset(std::uint32_t ulConnection);

// Deleted-records setting (set command 1, the settings block's switch):
// non-zero hides deleted records. False for an unknown connection.
bool ConnHidesDeleted(std::uint32_t ulConnection);
void ConnSetHidesDeleted(std::uint32_t ulConnection, bool bHide);

// Read-ahead permission (1 at connect, set command 39).
bool ConnAllowsReadAhead(std::uint32_t ulConnection);
void ConnSetReadAhead(std::uint32_t ulConnection, bool bOn);

// The three write-check flags as record write-back tests them.
bool ConnUniqueCheckOff(std::uint32_t ulConnection);
bool ConnRiOff(std::uint32_t ulConnection);
bool ConnAutoIncTracking(std::uint32_t ulConnection);
// Set commands 42, 43, 44: the flag becomes (value == 0).
void ConnSetWriteCheck(std::uint32_t ulConnection, std::uint8_t ucSubCommand, std::uint16_t usValue);

// Whether the connection is inside a transaction.
bool ConnInTransaction(std::uint32_t ulConnection);
