// The memo store: reading, writing, releasing, emptying and rebuilding the
// values of a table's memo file (DBT, FPT or JXV, see memo_format.h), and
// the memo references in its records.
//
// Every read checks the position against the header and the end of the
// file and is bounded by the largest reply; every write is planned against
// the value it replaces and never reaches the header or another value.
// Callers hold the table's memo lock around every write that may change a
// header or the end of the file; each positioned read and write holds the
// memo file's I/O section, and an append at the end of the file holds it
// from the first data write until the end of the file is set.
//
// Enciphered tables keep their memo values enciphered (the client does the
// work); MemoDecipherCopy is the one place where the server deciphers a copy
// of stored memo bytes for its own use.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "runtime/errors.h"
#include "table/table_tables.h"

// Access kinds of MemoReadBlock.
inline constexpr std::uint8_t MEMO_ACCESS_DBT = 1;
inline constexpr std::uint8_t MEMO_ACCESS_FPT = 2;      // data after the 8-byte block header
inline constexpr std::uint8_t MEMO_ACCESS_JXV = 3;
inline constexpr std::uint8_t MEMO_ACCESS_FPT_RAW = 4;  // from the start of the block
inline constexpr std::uint8_t MEMO_ACCESS_DBT_RAW = 5;

// Reads are bounded by what one reply can carry.
std::uint32_t MemoMaxRead();

// One memo file: an open table's, or the new file of a memo pack.
struct MEMO_FILE {
    plat::File *pFile = nullptr;
    TBL_CRITICAL_SECTION *pcsIo = nullptr;
    std::uint8_t ucMemoType = TBL_MEMO_NONE;
    std::uint32_t ulBlockSize = 0;
    std::uint8_t *pucJxvVersion = nullptr;   // the table's long-header flag (set once one is read)
    const char *pszName = "";
    bool bForceNewSpace = false;             // the table has triggers: replaced values keep their space
    const OPEN_TABLE *pstTable = nullptr;    // for the cipher of its values (none for a pack's new file)
};
MEMO_FILE MemoFileOf(OPEN_TABLE &stTable);

// The first block a value may start at (blocks below it hold the header).
std::uint32_t MemoFirstDataBlock(const MEMO_FILE &stMemo);

// The open table's memo file; 9009 (logged) when it has none.
INTERNAL_ERROR MemoGetFileHandle(std::uint32_t ulTable, plat::File **ppFile);

// The length of the DBT value at a block: bytes before its first 0x1A, or
// header + data of a binary value whose header the file holds (else 9);
// 7019 (class 1012) without a terminator. *pbBinary may be null.
INTERNAL_ERROR DbtMemoLength(OPEN_TABLE &stTable, std::uint32_t ulBlock, std::uint32_t ulRecord,
                             std::uint32_t ulWorkArea, std::uint32_t *pulLength, bool *pbBinary);
// The 8-byte FPT block header at a block.
INTERNAL_ERROR FptReadBlockHeader(const MEMO_FILE &stMemo, std::uint32_t ulBlock, std::uint32_t *pulLength,
                                  std::uint32_t *pulType);

// The stored length and text flag of the value at a block (DBT and FPT;
// JXV: 9061, a JXB record holds the length itself).
INTERNAL_ERROR MemoRead(std::uint32_t ulTable, std::uint32_t ulBlock, std::uint32_t ulRecord, std::uint32_t ulWorkArea,
                        std::uint32_t *pulLength, std::uint8_t *pucTextFlag);
// Reads up to *pulLength bytes of a value from an offset into pucDest;
// *pulLength gets the count read (shortened at the end of the file and, for
// MEMO_ACCESS_FPT, at the end of the value). A block inside the header or
// past the end of the file: 9062. Unknown kind: 9061.
INTERNAL_ERROR MemoReadBlock(const MEMO_FILE &stMemo, std::uint32_t ulBlock, std::uint64_t ullOffset,
                             std::uint8_t ucAccess, std::uint32_t *pulLength, std::uint8_t *pucTextFlag,
                             std::uint8_t *pucDest);

// The whole value at a block, read in one pass as stored: DBT up to its
// terminator (a binary value with its header), FPT the data after its block
// header (*pucTextFlag from its type), JXV ulJxbLength bytes (fewer where
// the file ends). avBuffer grows to hold the value and one byte more; no
// size of the file is asked unless a read comes up short. A value longer
// than MemoMaxRead(): ERR_BAD_COMMAND_VALUE, not logged (the caller logs
// it for its connection); damage is refused as DbtMemoLength,
// FptReadBlockHeader and MemoReadBlock refuse it.
INTERNAL_ERROR MemoReadValue(const MEMO_FILE &stMemo, std::uint32_t ulBlock, std::uint32_t ulJxbLength,
                             std::uint32_t ulRecord, std::uint32_t ulWorkArea, std::vector<char> &avBuffer,
                             std::uint32_t *pulLength, std::uint8_t *pucTextFlag);

// Blocks a moving write left allocated for its caller to release.
struct MEMO_RELEASE {
    std::uint32_t ulBlock = 0;
    std::uint32_t ulBlocks = 0;
};

// One value to write.
struct MEMO_WRITE {
    std::uint32_t ulOldBlock = 0;         // the value it replaces (0: none)
    std::uint32_t ulOldLength = 0;        // JXV: the replaced value's length
    std::uint32_t ulTotal = 0;            // the value's length as sent (DBF: with its trailing byte)
    const std::uint8_t *pucData = nullptr;
    std::uint32_t ulDataLength = 0;       // bytes of it written now (less than the total: a BLOB in pieces)
    std::uint32_t ulFptType = 1;          // FPT block type
    bool bVarchar = false;                // FPT: no block header
    std::uint32_t ulRecord = 0;           // the record that owns the value
    std::uint32_t ulWorkArea = 0;         // whose password deciphers an enciphered old value
    // The old value is the record's, though the request named another
    // block: it is never rewritten in place; the write takes new space and
    // the old value's blocks go to pstDeferredRelease (when set).
    bool bReplaceOnly = false;
    // When set, a value that moves keeps its old blocks allocated and names
    // them here, so that the caller releases them only once the record
    // refers to the new value (a failure in between loses nothing).
    MEMO_RELEASE *pstDeferredRelease = nullptr;
    // When set: the blocks the write took for the value, once the header
    // records them (what to give back when the record cannot refer to them).
    MEMO_RELEASE *pstTaken = nullptr;
};


// The transaction layer's memo write (the value goes to the log and new
// blocks); null until that layer is built.
using MEMO_TPS_WRITE_FN = INTERNAL_ERROR (*)(std::uint32_t ulConnection, std::uint32_t ulTable,
                                             const MEMO_WRITE &stWrite, std::uint32_t *pulBlock, bool *pbNewSpace);
extern MEMO_TPS_WRITE_FN gpfnTpsLogMemoWrite;

// Writes a value where its plan puts it and answers its block (*pbNewSpace:
// not the old block). Inside an open transaction the transaction layer
// takes the write; without it such a write is refused (9066).
INTERNAL_ERROR MemoWriteData(std::uint32_t ulConnection, std::uint32_t ulTable, const MEMO_WRITE &stWrite,
                             std::uint32_t *pulBlock, bool *pbNewSpace);
// The same on any memo file, outside transactions (pack, copy).
INTERNAL_ERROR MemoWriteValue(MEMO_FILE &stMemo, const MEMO_WRITE &stWrite, std::uint32_t *pulBlock,
                              bool *pbNewSpace);

// Releases blocks a moving write left allocated (nothing for none).
INTERNAL_ERROR MemoReleaseBlocks(MEMO_FILE &stMemo, const MEMO_RELEASE &stRelease);

// Whether the file holds the start of the value a write names as the one it
// replaces, where the write's plan reads it: a block past the end fails the
// write (DBT 7019 in class 1012, FPT 7010), so that nothing changes; 0 for
// block 0, varchar and JXV values (their plans read nothing).
INTERNAL_ERROR MemoCheckOldValue(const MEMO_FILE &stMemo, const MEMO_WRITE &stWrite);

// The blocks a write would give up and take (FPT and JXV; 0 for DBT): the
// old value's count as the writer plans it, and the new value's. A
// transaction writes to new blocks and releases by these counts later.
INTERNAL_ERROR MemoPlanBlocks(MEMO_FILE &stMemo, const MEMO_WRITE &stWrite, std::uint32_t *pulOldBlocks,
                              std::uint32_t *pulNewBlocks);

// Releases the blocks of a value (FPT: its block count from its header;
// JXV: from ulLength); DBT space is never reused. Caller holds the memo lock.
INTERNAL_ERROR MemoFreeValue(MEMO_FILE &stMemo, std::uint32_t ulBlock, std::uint32_t ulLength);

// The memo-like column (memo, binary, image; varchar when bVarchar) that
// starts at a record offset, or null.
const COLUMN_ENTRY *MemoColumnAt(const OPEN_TABLE &stTable, std::uint32_t ulOffset, bool bVarchar);
// Block and length of the value a record image's column references (JXB:
// u32 length after the block; DBF: 0, the memo file tells).
void MemoGetReference(const OPEN_TABLE &stTable, const COLUMN_ENTRY &stColumn, const std::uint8_t *pucImage,
                      std::uint32_t *pulBlock, std::uint32_t *pulLength, bool bVarchar);

// Writes a new reference into record n's column at ulFieldOffset (deciphers
// and re-enciphers an enciphered record with the work area's password,
// else 7060). ulLength is the JXB or varchar length.
INTERNAL_ERROR MemoStoreReference(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                  std::uint32_t ulRecord, std::uint32_t ulBlock, std::uint32_t ulFieldOffset,
                                  bool bVarchar, std::uint32_t ulLength);

// Empties the memo file for a zap.
INTERNAL_ERROR MemoZap(std::uint32_t ulTable);

// Copies one value (block, and the JXB length) from a source table's memo
// file into a target memo file as a new value; *pulNewBlock 0 when there
// was nothing to copy. bDbfTarget adds the trailing byte a DBF value has.
INTERNAL_ERROR CopyMemoValue(std::uint32_t ulSourceTable, MEMO_FILE &stTarget, bool bDbfTarget,
                             std::uint32_t ulBlock, std::uint32_t ulJxbLength, std::uint32_t ulRecord,
                             std::vector<std::uint8_t> &aucBuffer, std::uint32_t *pulNewBlock);
// Copies every memo value a record image references into the target and
// rewrites the image's references (same columns, exact copies and packs).
INTERNAL_ERROR MemoCopyRecordValues(std::uint32_t ulSourceTable, OPEN_TABLE &stTarget, MEMO_FILE &stTargetMemo,
                                    std::uint8_t *pucImage, std::uint32_t ulRecord,
                                    std::vector<std::uint8_t> &aucBuffer);

// The memo pack: a new memo file beside the old one, filled record by
// record, then swapped in. The new file is "<memo file>.pck"; the table's
// own new file commits the pair (see TblPackTable).
struct MEMO_PACK {
    std::string strNewPath;
    plat::File stNewFile;
    TBL_CRITICAL_SECTION csNewIo;
    std::uint8_t ucJxvVersion = 1;
    MEMO_FILE stNew;
    std::vector<std::uint8_t> aucBuffer;
};
// Whether a table has memo-like columns whose values a pack must carry.
bool MemoTableHasMemoFields(const OPEN_TABLE &stTable);
std::string MemoPackPathOf(const char *pszMemoPath);
INTERNAL_ERROR MemoPackBegin(std::uint32_t ulTable, MEMO_PACK &stPack);
// Copies the values of one kept record (image as stored, deciphered by the
// caller when it is enciphered) and rewrites its references. Values kept
// enciphered are keyed by their record's number: with pstCipher they are
// deciphered with ulRecord and enciphered again for ulNewRecord, the record's
// number after the pack.
INTERNAL_ERROR MemoPackRecord(std::uint32_t ulTable, MEMO_PACK &stPack, std::uint8_t *pucImage, std::uint32_t ulRecord,
                              std::uint32_t ulNewRecord = 0, RC4_STATE *pstCipher = nullptr);
// Flushes and closes the new file (it stays under its pack name).
INTERNAL_ERROR MemoPackFinish(MEMO_PACK &stPack);
// Replaces the old memo file by the new one and opens it again.
INTERNAL_ERROR MemoPackEnd(std::uint32_t ulTable, MEMO_PACK &stPack);
// Drops the new file of a pack that failed.
void MemoPackAbandon(MEMO_PACK &stPack);

// Deciphers a copy of stored memo bytes (from value offset ullOffset) when
// the table keeps its memo values enciphered; false when it does but the
// work area holds no password.
bool MemoDecipherCopy(const OPEN_TABLE &stTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                      std::uint64_t ullOffset, std::uint8_t *pucBytes, std::uint32_t ulLength);
bool MemoValuesEnciphered(const OPEN_TABLE &stTable);

// Recovery of a rolled-back transaction: releases the blocks of the values
// it wrote (aExtents) in the memo file of the table at strTablePath, which
// recovery holds alone. An extent is released only while no value a record
// refers to starts inside it (setStarts) and none of its blocks is free
// already; anything else stays unused. DBT space is never reused.
INTERNAL_ERROR MemoRecoverRelease(const std::string &strTablePath, std::uint8_t ucTableType, std::uint8_t ucMemoType,
                                  const std::vector<MEMO_RELEASE> &aExtents, const std::set<std::uint32_t> &setStarts);

// Services the record layer reaches through its pointers: the release of
// one memo value of a record, and the memo values of a record image in
// column order (record CRC).
INTERNAL_ERROR MemoReleaseRecordValue(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                      std::uint32_t ulBlock, std::uint32_t ulLength);
// Each memo value of a record image, by column index (from 0), as read
// (deciphered; a DBF BLOB's header left out); empty ones are skipped.
INTERNAL_ERROR MemoForEachValue(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                                const std::uint8_t *pucImage, std::uint32_t ulRecord,
                                const std::function<void(std::uint16_t, const std::uint8_t *, std::uint32_t)> &fn);
INTERNAL_ERROR MoveCollectMemoValues(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                                     const std::uint8_t *pucImage, std::uint32_t ulRecord,
                                     std::vector<std::uint8_t> *paucOut);
