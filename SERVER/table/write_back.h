// Record write-back: the update request (codes 32, 71, 91, 92) with its
// record image and key entries, the write of one record by number (code
// 20), the record write used by other layers, and the implicit transaction
// around triggered writes.
//
// Before anything is applied, every new key of a unique JXK tag is sought
// in its order: one another record holds answers 7057 and changes nothing
// (set command 42 turns the check off). On a shared table such updates run
// one at a time under the table's unique-update section.
//
// Keys, referential integrity, triggers and the transaction log belong to
// other layers; they are reached through the services below, and while a
// service is absent the path that needs it refuses with the error its
// missing owner would imply.
#pragma once
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"

// Update request layout (connection data buffer).
inline constexpr std::uint32_t UPD_OFS_CODE = 0;
inline constexpr std::uint32_t UPD_OFS_HANDLE = 1;
inline constexpr std::uint32_t UPD_OFS_COUNT = 3;
inline constexpr std::uint32_t UPD_OFS_ENTRIES = 5;

// Entry kinds.
inline constexpr std::uint8_t UPD_RECORD = 1;
inline constexpr std::uint8_t UPD_INSERT_KEY = 2;
inline constexpr std::uint8_t UPD_DELETE_KEY = 3;
inline constexpr std::uint8_t UPD_REPLACE_KEY = 4;
inline constexpr std::uint8_t UPD_LOG_KEY_REMOVAL = 5;

// Request 20 header fields.
inline constexpr std::uint32_t WRH_HANDLE = 1;
inline constexpr std::uint32_t WRH_RECORD = 3;

// Trigger events.
inline constexpr std::uint8_t MOVE_EVENT_INSERT = 1;
inline constexpr std::uint8_t MOVE_EVENT_UPDATE = 2;
inline constexpr std::uint8_t MOVE_EVENT_DELETE = 3;
inline constexpr std::uint8_t MOVE_EVENT_APPEND_DELETED = 69;

// Request handlers.
void RddUpdate(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);      // 32, 71, 91, 92
void RddWriteRecord(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader); // 20

// Writes record n (DbfWriteRecord) and, for a DBF table, the header's count
// and date. Failures are logged with the table name.
INTERNAL_ERROR MoveWriteRecord(std::uint32_t ulTable, std::uint32_t ulRecord, const std::uint8_t *pucImage);

// Clears the bits of a client's record image that only the server may set:
// the JXB transaction marks 0x10 and 0x80 and the DBF high status bits that
// mean "changed by a transaction" (the stored "vqs_tps" byte is kept). The
// stored record (pucStored, may be null) gives the bits to keep.
void MoveSanitizeClientImage(std::uint32_t ulTable, std::uint8_t *pucImage, const std::uint8_t *pucStored);

// Implicit transaction around a triggered write. *pucState CONN_IMPLICIT_*.
INTERNAL_ERROR MoveBeginImplicitTransaction(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint8_t ucEvent,
                                            std::uint8_t *pucState, std::uint32_t *pulMark);
INTERNAL_ERROR MoveEndImplicitTransaction(std::uint32_t ulConnection, std::uint8_t *pucState, std::uint32_t ulMark,
                                          bool bFailed);

// Trigger-flag helpers: three bits per event (insert 0-2, update 3-5,
// delete 6-8), option nibbles per event.
std::uint32_t MoveTriggerMask(std::uint8_t ucEvent, bool bAfter);
std::uint32_t MoveTriggerOptions(std::uint32_t ulTable, std::uint8_t ucEvent);
bool MoveHasTriggers(std::uint32_t ulTable, std::uint8_t ucEvent);

// The table's unique-update section, made on first need (a table with a
// unique JXK tag); nullptr when it cannot be made (logged).
TBL_CRITICAL_SECTION *MoveUniqueSection(std::uint32_t ulConnection, OPEN_TABLE &t);

// ---- services of other layers ---------------------------------------------------
// Transactions: begin (1), commit (2), rollback (3); rollback to a mark.
using MOVE_TPS_DO_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulAction);
using MOVE_TPS_MARK_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulMark);
// Logs a record image inside the connection's transaction.
using MOVE_TPS_LOG_RECORD_FN = INTERNAL_ERROR (*)(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint16_t usHandle,
                                                  const std::uint8_t *pucImage, std::uint32_t ulConnection,
                                                  std::uint32_t ulMark);
// Keeps optimized filters current after a record write.
using MOVE_WYX_UPDATE_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable,
                                              std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                                              const std::uint8_t *pucImage);
// Fires a dictionary table's triggers (the dictionary layer): its
// dictionary id, the record, the event, the timing (1 before and instead
// of, 2 after) and the old and new record blocks (u32 length, image, u32
// count of fields given apart; null when none). *pucContinue comes back 0
// when an instead-of trigger did the write.
using MOVE_PULL_TRIGGER_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTableId,
                                                std::uint32_t ulRecord, std::uint8_t ucEvent, std::uint8_t ucTiming,
                                                const std::uint8_t *pucOld, std::uint32_t ulOld,
                                                const std::uint8_t *pucNew, std::uint32_t ulNew,
                                                std::uint8_t *pucContinue);
extern MOVE_PULL_TRIGGER_FN gpfnMovePullTrigger;
// Referential integrity of a dictionary table (the dictionary layer).
// Setup attaches (1) or detaches (0) a work area to its table's rule graph;
// a work area whose table is in no graph leaves it unlinked (0).
using MOVE_SETUP_RI_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTableId, std::uint8_t ucAttach,
                                            std::uint32_t ulWorkArea);
// Checks the update's keys against the linked orders in the server's view
// of open transactions (pass 2), then writes its own entries; called by the
// enforcement at the point the rules allow it (once, or not at all when a
// rule refuses).
using MOVE_RI_APPLY_FN = INTERNAL_ERROR (*)(void *pvUpdate);
// Enforces the rules for one record change of an attached work area: the
// graph's table handle, the record, its new image, whether the write is an
// insert, the update's transaction mark.
using MOVE_PERFORM_RI_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulRiTable,
                                              std::uint32_t ulRecord, const std::uint8_t *pucImage, bool bInsert,
                                              std::uint32_t ulMark, MOVE_RI_APPLY_FN pfnApply, void *pvUpdate);
extern MOVE_SETUP_RI_FN gpfnMoveSetupRI;
extern MOVE_PERFORM_RI_FN gpfnMovePerformRI;
// A closing work area attached to a rule graph: its detach is queued for
// the connection (the close may run on the watch dog, under gcsOpenFiles,
// where no request can be sent), and the connection's worker runs what is
// queued where it holds no section.
using MOVE_QUEUE_DETACH_RI_FN = void (*)(std::uint32_t ulConnection, std::uint32_t ulTableId);
using MOVE_RUN_DETACHES_RI_FN = void (*)(std::uint32_t ulConnection);
extern MOVE_QUEUE_DETACH_RI_FN gpfnMoveQueueDetachRI;
extern MOVE_RUN_DETACHES_RI_FN gpfnMoveRunDetachesRI;
// Unties a closing work area from its rule-graph partner (under
// gcsOpenFiles): a user's work area queues its detach and leaves the
// graph's copy unlinked, so the number is no partner of whoever opens it
// next; a graph's copy that closes sends its user's work area back to ask
// for its set-up on the next write.
void MoveUnlinkRIWorkArea(std::uint32_t ulWorkArea);
// Runs the detaches queued for the connection (its worker, no section held).
void MoveRunRIDetaches(std::uint32_t ulConnection);
extern MOVE_TPS_DO_FN gpfnTpsDoTransaction;
extern MOVE_TPS_MARK_FN gpfnTpsRollbackToMark;
extern MOVE_TPS_LOG_RECORD_FN gpfnTpsLogRecordUpdate;
extern MOVE_WYX_UPDATE_FN gpfnWyxUpdateAfterWrite;
