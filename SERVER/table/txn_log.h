// The transaction log file: one per open transaction, in the TPS_LOGS folder.
//
// Layout (all integers little-endian):
//   0   u8        state: 0x20 open, 1 commit in progress, 5 committed,
//                 2 rollback in progress, 6 rolled back, 3 undoing a failed commit
//   1   u32       largest data length of any entry (the banner's four spaces
//                 until the first entry with data)
//   5   24 bytes  "JEX TPS Log File 7.0    "
//   29  u8        0
//   30  ...       entries, one after the other; zero bytes behind the last
//                 one up to the pre-extended size
// Entry: a 570-byte header (TXN_OFS_*), a detail of at most 28 bytes whose
// first byte is the subtype, and the data image (record image, key or text).
//
// Write-ahead rules the callers keep (transactions.cpp): an entry is appended
// (and flushed when flushes are on) before the change it undoes reaches a
// table file; the log is flushed before the commit state is written; the
// tables are flushed before the log is marked done and deleted. An append
// that fails leaves the log as it was (its bytes zeroed again), so a scan
// stops at the first zeroed header.
//
// The table password is never written: the 20 bytes at offset 28 stay zero.
// Recovery writes stored (enciphered) images and never needs to decipher.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/errors.h"

inline constexpr char TXN_BANNER[] = "     JEX TPS Log File 7.0    ";   // 29 characters and the zero
inline constexpr std::uint32_t TXN_BANNER_SIZE = 30;
inline constexpr std::uint32_t TXN_HEADER_SIZE = 570;
inline constexpr std::uint32_t TXN_DETAIL_MAX = 28;
inline constexpr std::uint32_t TXN_PRE_EXTEND = 69000;

// States (byte 0).
inline constexpr std::uint8_t TXN_STATE_OPEN = 0x20;
inline constexpr std::uint8_t TXN_STATE_COMMITTING = 1;
inline constexpr std::uint8_t TXN_STATE_ROLLING_BACK = 2;
inline constexpr std::uint8_t TXN_STATE_UNDOING_COMMIT = 3;
inline constexpr std::uint8_t TXN_STATE_COMMITTED = 5;
inline constexpr std::uint8_t TXN_STATE_ROLLED_BACK = 6;

// Entry kinds.
inline constexpr std::int16_t TXN_KIND_REDO = 1;        // applied at commit
inline constexpr std::int16_t TXN_KIND_UNDO = 2;        // applied at rollback
inline constexpr std::int16_t TXN_KIND_UNDO_REDO = 3;   // undoes an applied redo when a commit fails
inline constexpr std::int16_t TXN_KIND_LATE_REDO = 4;   // applied after every redo entry

// Detail subtypes and their lengths.
inline constexpr std::uint8_t TXN_SUB_RECORD = 1;        // 1 u32 table, 5 u32 record, 9 u16 handle
inline constexpr std::uint8_t TXN_SUB_INSERT_KEY = 2;
inline constexpr std::uint8_t TXN_SUB_DELETE_KEY = 3;
inline constexpr std::uint8_t TXN_SUB_MEMO_WRITE = 4;
inline constexpr std::uint8_t TXN_SUB_RELEASE_MEMO = 5;
inline constexpr std::uint8_t TXN_SUB_RESTORE_MEMO_REF = 6;
inline constexpr std::uint8_t TXN_SUB_UNDO_APPEND = 7;   // as TXN_SUB_RECORD
inline constexpr std::uint8_t TXN_SUB_FULL_TEXT = 8;
inline constexpr std::uint16_t TXN_DETAIL_RECORD = 11;

// Entry header offsets.
inline constexpr std::size_t TXN_OFS_LENGTH = 0;        // i32 570 + detail + data
inline constexpr std::size_t TXN_OFS_NUMBER = 4;        // u32 record, block or field
inline constexpr std::size_t TXN_OFS_BACK_LINK = 8;     // u32 previous entry, 0 for the first
inline constexpr std::size_t TXN_OFS_MARK = 12;         // u32
inline constexpr std::size_t TXN_OFS_KIND = 16;         // i16
inline constexpr std::size_t TXN_OFS_DETAIL_LENGTH = 18;// u16
inline constexpr std::size_t TXN_OFS_DATA_LENGTH = 20;  // i32
inline constexpr std::size_t TXN_OFS_APPLIED = 24;      // u8
inline constexpr std::size_t TXN_OFS_INDEX_TYPE = 25;   // u8
inline constexpr std::size_t TXN_OFS_ANSI = 26;         // u8
inline constexpr std::size_t TXN_OFS_ENCRYPT = 27;      // u8
inline constexpr std::size_t TXN_OFS_PASSWORD = 28;     // char[20], always zero here
inline constexpr std::size_t TXN_OFS_FILE = 48;         // char[260] table or index file
inline constexpr std::size_t TXN_OFS_TABLE = 308;       // char[260] the table when 48 names an index
inline constexpr std::size_t TXN_OFS_TABLE_TYPE = 568;  // u8 1 DBF, 2 JXB
inline constexpr std::size_t TXN_OFS_ENCRYPT_VERSION = 569;
inline constexpr std::size_t TXN_NAME_SIZE = 260;

// One entry, decoded.
struct TXN_ENTRY {
    std::uint32_t ulOffset = 0;       // of the header in the file
    std::uint32_t ulNumber = 0;
    std::uint32_t ulBackLink = 0;
    std::uint32_t ulMark = 0;
    std::int16_t sKind = 0;
    std::uint8_t ucApplied = 0;
    std::uint8_t ucIndexType = 0;
    std::uint8_t ucAnsi = 0;
    std::uint8_t ucEncrypt = 0;
    std::uint8_t ucTableType = 0;
    std::uint8_t ucEncryptVersion = 0;
    std::string strFile;              // table (or index) file
    std::string strTable;             // the table when strFile names an index
    std::vector<std::uint8_t> aucDetail;   // byte 0: subtype
    std::vector<std::uint8_t> aucData;
    std::uint8_t Subtype() const { return aucDetail.empty() ? 0 : aucDetail[0]; }
    std::uint32_t Length() const
    {
        return TXN_HEADER_SIZE + std::uint32_t(aucDetail.size()) + std::uint32_t(aucData.size());
    }
};

// Builds the 570-byte header of an entry (the password bytes stay zero).
void TxnEncodeHeader(const TXN_ENTRY &stEntry, std::uint8_t *pucHeader);
// Decodes a header read at ulOffset; false when it is no valid entry (a zeroed
// area, a back link not below its offset, a kind, detail length, flag byte or
// table type out of range, or a length that does not add up).
bool TxnDecodeHeader(const std::uint8_t *pucHeader, std::uint32_t ulOffset, TXN_ENTRY *pstEntry,
                     std::uint32_t *pulDetail, std::uint32_t *pulData);

// An open log file. Closes (never deletes) itself when destroyed.
class TxnLog {
public:
    TxnLog() = default;
    TxnLog(const TxnLog &) = delete;
    TxnLog &operator=(const TxnLog &) = delete;

    // Creates a new log in szFolder under the next free name "_t-NNNNN.TPS",
    // never over an existing file; the file is readable by the server's user
    // only. Writes the banner and pre-extends. 7008 when no log can be made.
    INTERNAL_ERROR Create(const std::string &strFolder, bool bFlush);
    // Opens an existing log without sharing (a live transaction's log is
    // refused) and checks its banner: 7008 when it cannot be opened, 9055
    // when it is 30 bytes or less or its banner differs.
    INTERNAL_ERROR Open(const std::string &strPath, bool bFlush);
    bool IsOpen() const { return stFile_.IsOpen(); }
    const std::string &Path() const { return strPath_; }

    // Appends an entry (its offset, back link and length are filled in from
    // the log's state); the entry's offset is returned. A failure zeroes
    // the bytes written for it and leaves the log end unchanged; when that
    // repair fails too, *pbBroken is set (the caller aborts).
    INTERNAL_ERROR Append(TXN_ENTRY &stEntry, bool *pbBroken);
    // Reads the entry at ulOffset with its detail and data (9055 when it is
    // no valid entry, 7010 on a short read).
    INTERNAL_ERROR Read(std::uint32_t ulOffset, TXN_ENTRY *pstEntry);
    // Scans from offset 30 and answers every valid entry in file order
    // (stops at the first header that is not one).
    INTERNAL_ERROR Scan(std::vector<TXN_ENTRY> *paEntries, bool bWithData);
    // Byte 0; flushed when flushes are on.
    INTERNAL_ERROR SetState(std::uint8_t ucState);
    INTERNAL_ERROR ReadState(std::uint8_t *pucState);
    // Sets the applied byte of the entry at ulOffset.
    INTERNAL_ERROR MarkApplied(std::uint32_t ulOffset);
    // Cuts the log back to an entry offset: the bytes behind it are zeroed.
    INTERNAL_ERROR Truncate(std::uint32_t ulOffset);
    INTERNAL_ERROR Flush();
    // Flush only when flushes are on.
    INTERNAL_ERROR FlushIfDurable() { return bFlush_ ? Flush() : 0; }
    // Closes and deletes the file (7008 when the delete fails).
    INTERNAL_ERROR CloseAndDelete();
    void Close();

    std::uint32_t LogEnd() const { return ulLogEnd_; }
    std::uint32_t LastEntry() const { return ulLastEntry_; }
    std::uint32_t LargestImage() const { return ulLargest_; }

private:
    INTERNAL_ERROR WriteAt(const void *pv, std::uint32_t ulLength, std::uint32_t ulOffset);
    INTERNAL_ERROR ZeroRange(std::uint32_t ulFrom, std::uint32_t ulTo);

    plat::File stFile_;
    std::string strPath_;
    bool bFlush_ = true;
    std::uint32_t ulLogEnd_ = TXN_BANNER_SIZE;
    std::uint32_t ulLastEntry_ = 0;   // offset of the last entry, 0 for none
    std::uint32_t ulAllocated_ = 0;
    std::uint32_t ulLargest_ = 0;
};

// The full names of the "*.TPS" files in a folder, sorted.
std::vector<std::string> TxnListLogs(const std::string &strFolder);
