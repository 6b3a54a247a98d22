// Transactions: begin, commit, rollback, the logging of record changes inside
// a transaction, the visibility of uncommitted records to other connections,
// and the recovery of logs that a crash or an abort left behind.
//
// While a connection's transaction is open the table file keeps the
// committed image of every record it changes; the record only carries a mark
// (0x80 changed, 0x10 appended) in its status byte, in the hidden "vqs_tps"
// column of a DBF table that has one, and for JXB tables with the owner's
// connection number in bytes 1 to 4. The new images wait in the log (kind 1)
// beside the stored image (kind 3); appends write their blank record at once
// with an undo entry (kind 2). A mark counts only while the table's
// visibility list holds a node for the record: a mark a crash left behind
// hides nothing, and recovery clears it.
//
// Order of writes (write-ahead): every entry is in the log, flushed when
// TPS_FLUSH is on, before the change it describes reaches the table file;
// the log is flushed before the commit state (1) is written, and a failed
// write of that state rolls the transaction back before anything is applied;
// the tables are flushed before the log is deleted, which is what marks it
// done (a log that stays, kept by request 63 or the -Q6699 switch, gets state
// 5 or 6 first; recovery leaves such logs alone).
// Every apply step checks its effect first, so that a recovery that is itself
// interrupted can be run again with the same result.
// Content orders change only at commit: their word-key changes are logged
// (redo and undo entries, txn_fts.h) before the commit state, and applied
// with the images, by the commit or by the recovery that finishes it.
//
// Named crash points (tests arm them with JEX_CRASH_AT, platform/crash_point.h):
//   txn.log.after_entry       an entry was written (before the largest-image word)
//   txn.update.after_log      a record update's two entries are in the log
//   txn.update.after_mark     ... and the record's mark is in the table
//   txn.append.after_log      an append's undo entry is in the log
//   txn.append.after_record   ... and the marked blank record is in the table
//   txn.commit.after_fts_log  the commit's full-text entries are in the log
//   txn.commit.after_flush    the log is flushed, the state still open
//   txn.commit.after_state    state 1 is written
//   txn.commit.after_apply    one redo entry was applied (":n" for the n-th)
//   txn.commit.after_mark     one record's mark was cleared after the redo pass
//   txn.commit.before_done    the tables are flushed, the state still 1
//   txn.commit.after_done     state 5 is written into a log that stays
//   txn.rollback.after_state  state 2 is written
//   txn.rollback.after_undo   one undo entry was applied
//   txn.rollback.after_mark   one record's mark was cleared
//   txn.rollback.before_done  the tables are flushed, the state still 2
//   txn.rollback.after_done   state 6 is written into a log that stays (-Q6699)
//   txn.recover.after_open    recovery opened a log and its tables
//   txn.recover.after_apply   recovery applied one entry
//   txn.recover.after_mark    recovery cleared one record's mark
//   txn.recover.before_done   recovery flushed the tables, the state unchanged
//   txn.recover.after_cut     recovery cut off an append the header never counted
//   txn.recover.after_done    recovery wrote the final state into a log that stays (-Q6699)
#pragma once
#include <cstdint>

#include "runtime/server_tables.h"

// Request 43: sub-command 1 begin, 2 commit, 3 rollback.
void TpsTransaction(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
// Requests 45 and 49: finishes the logs that failed transactions left. From a
// client only once it is logged in; connection 0 runs it at start-up.
void TpsFailedTransactionCleanup(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
// Request 44: a key the client removed itself from an order; the log keeps
// it so that a rollback puts it back. 9066 outside a transaction.
void TpsLogKey(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
// Request 63: the tag under which the next committed log is kept.
void TpsSetLogTag(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
// Request 64: the oldest kept log (tag and full path), and takes it off the queue.
void TpsGetKeptLog(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);

// The transaction steps (1 begin, 2 commit, 3 rollback).
INTERNAL_ERROR TpsDoTransaction(std::uint32_t ulConnection, std::uint32_t ulStep);
INTERNAL_ERROR TpsBegin(std::uint32_t ulConnection);
INTERNAL_ERROR TpsCommit(std::uint32_t ulConnection);
INTERNAL_ERROR TpsRollback(std::uint32_t ulConnection, std::uint32_t ulLock);
// Undoes what operations with a mark of at least ulMark did; the
// transaction stays open.
INTERNAL_ERROR TpsRollbackToMark(std::uint32_t ulConnection, std::uint32_t ulMark);
// Ends the transaction without undoing it (the log stays for recovery): 9057.
INTERNAL_ERROR TpsAbort(std::uint32_t ulConnection);
// Recovery of every log in the TPS_LOGS folder, on behalf of a connection.
INTERNAL_ERROR TpsRecoverLogs(std::uint32_t ulConnection, std::uint32_t *pulRecovered);

// Whether key changes through the handle go through the connection's
// transaction (one is open and the table is not excluded from it).
bool TpsLogsKeysOf(std::uint32_t ulConnection, std::uint16_t usHandle);
// The connection whose open transaction holds the record (0: none).
std::uint32_t TpsRecordOwner(std::uint32_t ulTable, std::uint32_t ulRecord);
// A key change inside a transaction (update entries, requests 12 to 14 and
// 44): an insertion reaches the order at once after its undo entry; a
// deletion waits in the log for the commit; a replacement is both; a key the
// client removed itself is only logged. The caller raises the mark counter.
enum class TPS_KEY_OP { Insert, Delete, Update, Removed };
INTERNAL_ERROR TpsLogKeyChange(std::uint32_t ulConnection, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                               std::uint32_t ulRecord, std::uint8_t ucPad, TPS_KEY_OP eOp, const std::uint8_t *pucKey,
                               const std::uint8_t *pucNewKey, std::uint32_t ulMark);
// Closing an index file of a slot (caller holds gcsOpenFiles): 0 when it may
// close. Inside a transaction a file with uncommitted key changes may not
// (9066), unless it is a temporary file of mark 18, whose entries commit and
// rollback then pass over.
INTERNAL_ERROR TpsCloseIndexCheck(std::uint32_t ulConnection, std::uint32_t ulEntry);

// Whether the block starts a value the connection's open transaction wrote
// (to new blocks, which no committed record refers to): its pieces may be
// written at once. *pulLength: the value's length as written.
bool TpsOwnsMemoBlock(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulBlock, std::uint32_t *pulLength);
// A memo value written outside the transaction (new blocks, held for its
// record) that a record update of the transaction now refers to: which of
// it and the record's old value goes back is decided when the transaction
// ends, as for the transaction's own memo writes.
void TpsAdoptMemoValue(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulRecord,
                       std::uint16_t usHandle, std::uint32_t ulMark, std::uint32_t ulOldBlock,
                       std::uint32_t ulOldBlocks, std::uint32_t ulNewBlock, std::uint32_t ulNewBlocks);

// Request 61 inside a transaction: the varchar value goes to new blocks and
// the record takes its reference as a logged image (one mark for both), so
// other connections keep the committed value until the commit releases it.
struct MEMO_WRITE;
INTERNAL_ERROR TpsLogVarcharWrite(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulTable,
                                  const MEMO_WRITE &stWrite, std::uint32_t ulFieldOffset, std::uint32_t *pulBlock);

// The TPS_LOGS folder as a local path.
std::string TpsLogFolder();

// Called when a connection's transaction has ended (commit or rollback):
// the dictionary layer releases the record locks its cascades held for it.
using TPS_ENDED_FN = void (*)(std::uint32_t ulConnection);
extern TPS_ENDED_FN gpfnTpsEnded;
