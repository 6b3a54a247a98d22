// Triggers of dictionary tables: a process-wide agent keeps, per
// dictionary, the triggers of every table as read once from the Trigger
// objects, loads their containers once, and runs them for the record writes
// of the table engine: before and instead of a write (timing 1) and after it
// (timing 2), with the old and new record in tables the trigger opens as
// "__old" and "__new", and an error table it opens as "__error".
//
// Concurrency: the lists are changed only under one section, held for the
// list operation alone; the dictionary reads that build a database and the
// loads of containers run outside it, and the first finished build wins.
// Entries are resolved under it too. Trigger code runs on the worker of the
// firing request, on the firing user's dictionary connection; a trigger
// that writes a table re-enters the dispatch, and 64 nested requests end a
// runaway chain (7093).
//
// Trigger types are read as their lowest set bit, the rule the dictionary
// stores them by, so a stored type 3 or 5 fires as a before trigger.
#pragma once
#include <cstdint>

#include "runtime/errors.h"

class CCONNECTION;
class CDICTIONARY;

// Trigger object slots; Info1 holds the table's id.
enum : std::uint16_t {
    DD_TRIG_EVENT_SLOT = 1, DD_TRIG_TYPE_SLOT, DD_TRIG_CONTAINER_TYPE_SLOT, DD_TRIG_CONTAINER_SLOT,
    DD_TRIG_FUNCTION_SLOT, DD_TRIG_PRIORITY_SLOT, DD_TRIG_OPTIONS_SLOT
};

inline constexpr std::uint32_t DD_TRIGGER_BEFORE = 1;
inline constexpr std::uint32_t DD_TRIGGER_INSTEAD_OF = 2;
inline constexpr std::uint32_t DD_TRIGGER_AFTER = 4;
inline constexpr std::uint32_t DD_CONTAINER_LIBRARY = 1;
inline constexpr std::uint32_t DD_CONTAINER_COM = 2;
inline constexpr std::uint32_t DD_CONTAINER_SQL = 3;

// Fires the triggers of a table for an event and timing on the connection
// (which holds the dictionary). Records are TRIGGER_RECORD_DESC blocks
// (u32 length, image, u32 count of fields given apart, then per field u32
// index, u32 length, value), ulOld/ulNew their sizes. *pucContinue (may be
// null) comes back 0 when an instead-of trigger ran or a trigger failed.
std::uint32_t DdPullTrigger(CCONNECTION *c, std::uint32_t ulTableId, std::uint32_t ulRecord, std::uint32_t ulEvent,
                            std::uint32_t ulTiming, const std::uint8_t *pucOld, std::uint32_t ulOld,
                            const std::uint8_t *pucNew, std::uint32_t ulNew, std::uint8_t *pucContinue);

// The dictionary object closes: its database goes with its last user.
void DdReleaseTriggerDatabase(const CDICTIONARY *d);
// A restructured table: its triggers follow the new id, and its field
// definitions are read again.
void DdInvalidateTriggerTable(const CDICTIONARY *d, std::uint32_t ulOldId, std::uint32_t ulNewId);
// Deletes the Trigger objects of a table.
std::uint32_t DdDeleteTableTriggers(CDICTIONARY *d, std::uint32_t ulTableId);
