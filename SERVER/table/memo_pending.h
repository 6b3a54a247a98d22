// Memo values of tables with triggers that wait for their record: a memo
// write on such a table puts the value in new blocks and leaves the record
// alone (the triggers still read the old value); the update that fires the
// triggers gives the record the new reference. Until then the blocks belong
// to the work area that wrote them, held here.
//
// A held value is settled when an update of its record has ended outside a
// transaction, or when its work area closes: a value the record then refers
// to is the record's; one it does not refer to goes back to the memo file.
// A failed update keeps its values held, as the client may send the same
// record again. Any release of an extent that starts at a held block (the
// record's old value released by a later update, a transaction's end)
// forgets that value once the memo header records it, so a block is never
// given back twice (a failed release leaves the value held); a record
// that cannot be read keeps its values held, and a close that cannot judge
// them (inside a transaction) forgets them: space lost is safer than space
// used twice.
//
// Concurrency: one mutex of its own, a leaf, held for the list alone; the
// releases run outside it under the table's memo lock.
#pragma once
#include <cstdint>

#include "table/memo_file.h"

// The blocks a write took for record ulRecord through work area ulWorkArea.
void MemoHoldPending(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                     const MEMO_RELEASE &stTaken);

// Settles the values the work area holds for a record (ulRecord 0: every
// record, the work area closes). Inside a transaction that covers the table
// nothing is settled; a close then forgets them. A value whose release
// fails (its memo header is not written) stays held, for the table once
// its work area closes, and every later settle of the table retries it;
// the answer is the first such failure (logged). The table's last close
// forgets what is still held: space lost rather than used twice.
INTERNAL_ERROR MemoSettlePending(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                 std::uint32_t ulWorkArea, std::uint32_t ulRecord);

// An update of a record inside a transaction that covers the table: each
// held value the update's image (pucImage, as sent) refers to goes to the
// transaction with the value the record held in that column (pucStored, as
// stored before the update; null: none), which decides at its end which of
// the two goes back (transactions.h).
void MemoPassPending(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                     std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint32_t ulMark,
                     const std::uint8_t *pucImage, const std::uint8_t *pucStored);

// An extent starting at ulBlock of the table's memo file was released
// (ulBlock 0: the whole file was emptied or replaced): no value is held
// there any more.
void MemoPendingReleased(std::uint32_t ulTable, std::uint32_t ulBlock);

// A release of a record's old value (block, and the JXV length) whose memo
// header could not be written: the value is held for the work area like a
// new one, so that the next settle retries it once the record no longer
// refers to it.
void MemoHoldUnreleased(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord, std::uint32_t ulBlock,
                        std::uint32_t ulLength);
