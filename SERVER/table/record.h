// Record access of the table engine: reading a record as stored or as a
// connection may see it, writing records and blank records, appending, the
// JXB free-record chain, the write-behind record cache of private tables,
// the record-count refresh of shared tables and the header rewrites that an
// append needs.
//
// Every function takes open-table numbers (entries of gpstFileTable) and
// returns 0 or an INTERNAL_ERROR that it logged where it was found; a lock
// that is not available now (1024) is returned without a log entry.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/errors.h"
#include "table/table_tables.h"

// ---- record cache -----------------------------------------------------------

inline constexpr std::uint32_t RECORD_CACHE_BYTES = 128000;

// Write-behind block of appended records; records base + 1 to base + held
// live here, in order, until a flush writes them to the file.
struct RECORD_CACHE {
    std::uint32_t ulBase;      // record count of the file when the records were cached
    std::uint32_t ulDiscard;   // 1: dropped, not written, when the table closes
    std::uint32_t ulHeld;      // records held
    std::uint8_t aucRecords[RECORD_CACHE_BYTES];
};

// Gives a table a record cache. Nothing happens when it has one already, or
// when neither bDiscard nor bPrivate is set and the table is used by more
// than one work area or was opened shared. Sets ucNoTransaction. 7001.
INTERNAL_ERROR TblAllocRecordCache(std::uint32_t ulTable, bool bDiscard, bool bPrivate);

// Writes the cached records. Not final: only when one more record would not
// fit. Final: everything held, then the count (and for JXB the autoinc
// counter) in the header and, for DBF, the end-of-file byte.
INTERNAL_ERROR TblFlushRecordCache(std::uint32_t ulTable, std::uint32_t ulConnection, bool bFinal);

// A work area of the table closes: the cache is flushed (final) unless it is
// marked for discard, then freed. Safe without a cache. A flush failure is
// logged and returned; the cache is freed in any case.
INTERNAL_ERROR TblFreeRecordCache(std::uint32_t ulTable, std::uint32_t ulConnection);

// ---- reading and writing ---------------------------------------------------

// A run of records read with one positioned read, kept by the caller.
struct READ_AHEAD_BLOCK {
    std::uint32_t ulFirst;      // first record held (0 = none)
    std::uint32_t ulLast;       // last record held
    std::uint32_t ulCapacity;   // records the buffer holds
    std::int32_t lDirection;    // > 0 forward, otherwise backward
    std::uint8_t *pucBuffer;    // ulCapacity x record length bytes
    std::uint32_t ulToCome;     // records still to read ahead; 1 or less: none
};

// Record n as stored: from the cache, the read-ahead block or the file
// (enciphered records stay enciphered). 9041 for a record the cache does not
// hold; 7010 on a short read.
INTERNAL_ERROR DbfReadRecordRaw(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                READ_AHEAD_BLOCK *pstBlock);

// Record n as connection ulConnection (work-area handle usHandle) may see
// it: 0 or beyond the count after a refresh is 7038; a record under another
// connection's open transaction is replaced by the image that connection may
// see, or 7035 (not logged). ucPad is the pad character of the order.
INTERNAL_ERROR DbfReadRecord(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                             READ_AHEAD_BLOCK *pstBlock, std::uint32_t ulConnection, std::uint16_t usHandle,
                             std::uint8_t ucPad);

// DbfReadRecord for a read while an index order may stand elsewhere than
// on the record's key: a record a transaction marked is left as stored with
// *pbMarked set (which image the connection may see can depend on the key
// the order stands on); the caller reads it again with DbfReadRecord once
// the order stands there.
INTERNAL_ERROR DbfReadRecordUnpositioned(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                         READ_AHEAD_BLOCK *pstBlock, std::uint32_t ulConnection, bool *pbMarked);

// The reads of one batch of records of a table that keeps copies of its
// records: the table, its copies and the file's change stamp looked up once,
// when it is made. Read gives what DbfReadRecord would give where the copy
// labelled with that stamp holds the record and no transaction marks it,
// else false (the caller reads it with DbfReadRecord); a write since the
// reader was made is seen by the next reader. Prefetch asks the processor
// for a record's copy that a Read will look at soon.
class DBF_KEPT_READER {
public:
    explicit DBF_KEPT_READER(std::uint32_t ulTable);
    void Prefetch(std::uint32_t ulRecord) const
    {
        if (!pstTable_ || ulRecord == 0) return;
        const std::uint8_t *p = Slot(ulRecord);
        __builtin_prefetch(p);
        if (bTwoLines_) __builtin_prefetch(p + ulLastByte_);
    }
    bool Read(std::uint32_t ulRecord, std::uint8_t *pucBuffer) const;

private:
    // The layout's geometry, read once from its head line.
    const std::uint8_t *Slot(std::uint32_t ulRecord) const
    {
        return pucSlots_ + std::size_t((ulRecord - 1) & ulMask_) * ulStride_;
    }
    const OPEN_TABLE *pstTable_ = nullptr;   // null: no copies to read
    const std::uint8_t *pucSlots_ = nullptr;
    std::uint32_t ulMask_ = 0, ulStride_ = 0, ulLastByte_ = 0;
    bool bTwoLines_ = false;
    std::uint64_t ullStamp_ = 0;
};

// Writes record n (into the cache when it lives there); 9041 when n is 0 or
// beyond the count after a refresh, 7009 on a failed write.
INTERNAL_ERROR DbfWriteRecord(std::uint32_t ulTable, std::uint32_t ulRecord, const std::uint8_t *pucImage);

// Writes a blank record at n (JXB: marked deleted until written back, with
// the next autoinc value in its autoinc column). 9041 for n = 0. bEndMark
// (DBF): the end-of-file byte follows the record in the same write, for an
// append that puts the mark right after its new last record.
INTERNAL_ERROR DbfWriteBlankRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulRecord,
                                   bool bEndMark = false);

// Record n as stored, for a write that replaces it through work area w: a
// DBF record that w's last append wrote as a blank record is known without a
// read while nothing in this process has written the table file since (the
// append's record lock keeps other programs off it).
INTERNAL_ERROR TblReadRecordForWrite(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                                     std::uint8_t *pucBuffer);

// ---- counts and headers -----------------------------------------------------

// Raises ulRecordCount to what the file size shows when that is larger.
INTERNAL_ERROR TblRefreshCountFromSize(std::uint32_t ulTable);

// Another program may append to a shared DBF: for a shared table not in
// locking mode 1 the count is re-derived from the file size; it only grows.
INTERNAL_ERROR MoveRefreshRecordCount(std::uint32_t ulTable, bool *pbChanged);

// Header rewrite bits.
inline constexpr std::uint32_t TBL_HEADER_COUNT = 0x02;     // record count
inline constexpr std::uint32_t TBL_HEADER_FLAGS = 0x04;     // DBF table flags (byte 28)
inline constexpr std::uint32_t TBL_HEADER_FREE_LIST = 0x20; // JXB free-record chain
inline constexpr std::uint32_t TBL_HEADER_AUTOINC = 0x40;   // JXB autoinc counter raised

// DBF header rewrite under gcsTableHeader: the count (0x02) becomes ulValue,
// the table flags (0x04) are written; the date of the last update always.
// Other bits are refused with 9016.
INTERNAL_ERROR DbfWriteHeader(std::uint32_t ulTable, std::uint32_t ulFlags, std::uint32_t ulValue);

// JXB header rewrite (under gcsTableHeader when bLockHeader): count (0x02)
// = ulCount, free chain (0x20) = ulFirstFree / ulFreeCount, autoinc (0x40):
// the counter is raised and written when the table has an autoinc column.
// Other bits are refused with 9016.
INTERNAL_ERROR DbfWriteJxbHeader(bool bLockHeader, std::uint32_t ulTable, std::uint32_t ulFlags,
                                 std::uint32_t ulCount, std::uint32_t ulFirstFree, std::uint32_t ulFreeCount,
                                 std::uint32_t ulConnection);

// ---- appending -----------------------------------------------------------------

struct TBL_APPEND_RESULT {
    bool bAppendLockTaken = false;  // the append lock was taken (and is kept when asked)
    std::uint32_t ulRecord = 0;
    bool bRecordLocked = false;     // the new record's lock was taken now
    std::uint32_t ulAutoInc = 0;    // JXB autoinc value handed out
};

// Appends one record for work area ulWorkArea (handle usHandle). A shared
// table takes its append lock (kept on return when bKeepAppendLock, else
// released), the record lock of the new record with ulLockOption, writes a
// blank record, the end-of-file mark and the header. When a step after the
// blank record fails, the count and the file are left as they were before.
INTERNAL_ERROR TblAppendRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                               std::uint32_t ulLockOption, std::uint16_t usHandle, bool bKeepAppendLock,
                               TBL_APPEND_RESULT *pstResult);

// Takes the table's append lock when one is needed (shared table, no file
// lock of this connection and handle heading the queue).
INTERNAL_ERROR TblLockForAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                bool *pbTaken);
// Releases an append lock that TblLockForAppend took.
INTERNAL_ERROR TblUnlockForAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle);

// ---- JXB free-record chain -----------------------------------------------------

// Takes the head of the chain (*pbReused true) or reports none. A broken
// chain is logged (7016), emptied in the header, and reported as none.
INTERNAL_ERROR TblPopFreeRecord(std::uint32_t ulTable, std::uint32_t *pulRecord, bool *pbReused,
                                std::uint32_t ulConnection);
// Puts deleted record n at the head of the chain (n heading it already:
// logged, nothing changes). 9041 for n outside 1..count.
INTERNAL_ERROR TblPushFreeRecord(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint32_t ulConnection);
// Releases the memo blocks that record n references.
INTERNAL_ERROR TblFreeRecordMemos(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                  std::uint32_t ulRecord);
// Push, release memos, release the record lock (shared table without a file lock).
INTERNAL_ERROR TblRecycleRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                std::uint32_t ulRecord);

// ---- services of layers built elsewhere ---------------------------------------
// Each stays null until its owner sets it; without them the paths that need
// them refuse rather than guess.

// Replaces pucBuffer by the image of record n that the connection may see
// while another transaction has it marked; 7035 when it may see none.
using TBL_VISIBILITY_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                             std::uint32_t ulRecord, std::uint8_t *pucBuffer, std::uint8_t ucPad);
extern TBL_VISIBILITY_FN gpfnTpsCheckVisibility;

// Logs the append of record n inside the connection's transaction, with mark ulMark.
using TBL_LOG_APPEND_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                             std::uint32_t ulRecord, std::uint32_t ulMark);
extern TBL_LOG_APPEND_FN gpfnTpsLogRecordAppend;

// Whether the connection's open transaction has logged a change of the
// table (a record, an append, a memo value or a key): its commit and
// rollback address the table by its open-table number, so the table must
// stay open until then.
using TBL_TXN_USES_FN = bool (*)(std::uint32_t ulConnection, std::uint32_t ulTable);
extern TBL_TXN_USES_FN gpfnTpsUsesTable;

// Releases one memo value (block reference and length) of a record.
using TBL_MEMO_RELEASE_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable,
                                               std::uint16_t usHandle, std::uint32_t ulBlock,
                                               std::uint32_t ulLength);
extern TBL_MEMO_RELEASE_FN gpfnMemoReleaseValue;

// Appends the memo values of a (deciphered) record image, in column order, to *paucOut.
using TBL_COLLECT_MEMO_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable,
                                               std::uint32_t ulWorkArea, const std::uint8_t *pucImage,
                                               std::uint32_t ulRecord, std::vector<std::uint8_t> *paucOut);
extern TBL_COLLECT_MEMO_FN gpfnMoveCollectMemoValues;

// ---- helpers used by the request handlers -------------------------------------

// Whether record image pucImage references any memo value (a memo, binary,
// image column or an overlong varchar with a block reference, not empty).
bool TblRecordHasMemoValues(const OPEN_TABLE &stTable, const std::uint8_t *pucImage);

// The record's transaction mark byte: the "vqs_tps" column of a DBF that has
// one, else the status byte.
std::uint8_t TblRecordMark(const OPEN_TABLE &stTable, const std::uint8_t *pucImage);
