/*
 * Appends the records of a source table to another open table, in natural or index order, and
 * answers with a status and the last record written. CopyTableContents hands the request to Copy,
 * which has CopyCheckRequest test it and then either takes records whole (exact mode) or pairs
 * fields by name through CopyMapFields. Each record passes through a fixed order: append,
 * decipher, build, copy memo values, set the status byte, encipher, write, step on. Nothing here
 * rolls back, so an error leaves the records already written in the target. The table and work
 * area entries are shared global arrays, and the source's filters may be switched off there while
 * the copy runs.
 */
#include "table/table_copy.h"
#include "client/error_codes.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "platform/byteorder.h"
#include "runtime/crypt.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

// True for columns whose record bytes refer to a value in the memo file. Type codes are read
// differently for JXB and DBF, so the table type is tested first.
bool IsMemoLike(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == JXB_MEMO || c.usType == JXB_BINARY || c.usType == JXB_IMAGE;
    return c.usType == 'G' || c.usType == 'M' || c.usType == 'P';
}

bool IsVarchar(const OPEN_TABLE &t, const COLUMN_ENTRY &c)
{
    if (t.ucTableType == TBL_TYPE_JXB) return c.usType == JXB_VARCHAR;
    // A DBF 'V' column of 5 bytes or less fails this test and is copied as a plain field.
    return c.usType == 'V' && c.usLength >= 6;
}

// Offset of the first enciphered byte. The status byte stays clear because it tells whether the
// rest must be deciphered, and JXB also leaves its prefix clear: a prefix of 8 gives 9. Reading
// and writing must use the same offset.
std::uint32_t CipherStart(const OPEN_TABLE &t)
{
    return t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
}

// Column name as the copy compares it: JXB names come from the descriptors
// in the file (the column list only numbers them).
INTERNAL_ERROR ColumnName(std::uint32_t ulTable, std::uint32_t ulColumn, char *pszOut, std::size_t ulSize)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.ucTableType != TBL_TYPE_JXB) {
        std::snprintf(pszOut, ulSize, "%s", t.pstColumns[ulColumn].acName);
        return 0;
    }
    std::uint8_t aucName[JXB_DESC_NAME_SIZE + 1] = {};
    std::uint32_t done = 0;
    // The guard holds the table's I/O lock until return. A short read counts as a failure, so a
    // partial name is not compared.
    plat::CsGuard g(t.csTableIo);
    if (!plat::ReadFileAt(t.hTableFile, aucName, JXB_DESC_NAME_SIZE,
                          JXB_HEADER_SIZE + std::uint64_t(JXB_DESCRIPTOR_SIZE) * ulColumn, &done) ||
        done != JXB_DESC_NAME_SIZE)
        return TblLogged(ERR_FILE_READ, 0, t.acTableName);
    // A name may fill the whole descriptor field without a terminator, hence the extra byte.
    aucName[JXB_DESC_NAME_SIZE] = 0;
    std::snprintf(pszOut, ulSize, "%s", reinterpret_cast<const char *>(aucName));
    return 0;
}

// The filters a copy with flag 0x0002 sets aside, put back on every return.
struct FilterSetAside {
    // Stays null unless Apply ran, which tells the destructor whether there is anything to put
    // back.
    WORK_AREA *pw = nullptr;
    EXP_CODE *pFilter = nullptr;
    WYX_SLOT *pSlot = nullptr;
    // Clearing the pointers in the work area itself makes MoveGoTop and MoveSkip run without them.
    // The work area must outlive this object.
    void Apply(WORK_AREA &w)
    {
        pw = &w;
        pFilter = w.pucFilter;
        pSlot = w.pstWyxTable;
        w.pucFilter = nullptr;
        w.pstWyxTable = nullptr;
    }
    ~FilterSetAside()
    {
        if (!pw) return;
        pw->pucFilter = pFilter;
        pw->pstWyxTable = pSlot;
    }
};

// Runs the whole copy and returns the first error. *pulLast is 0 until a record has been written
// completely, then holds that record's number in the target.
INTERNAL_ERROR Copy(std::uint32_t ulConnection, const REQUEST_HEADER *pstHeader, std::uint32_t *pulLast)
{
    *pulLast = 0;
    const std::uint8_t *h = pstHeader->aucBytes;
    const std::uint16_t usTarget = plat::GetU16(h + CPY_OFS_TARGET);
    const std::uint16_t usSource = plat::GetU16(h + CPY_OFS_SOURCE);
    const std::uint16_t usFlags = plat::GetU16(h + CPY_OFS_FLAGS);
    const std::int16_t sSlot = std::int16_t(plat::GetU16(h + CPY_OFS_SLOT));
    const std::int16_t sTag = std::int16_t(plat::GetU16(h + CPY_OFS_TAG));
    const std::uint8_t ucPad = h[CPY_OFS_PAD];
    const bool bExact = (usFlags & CPY_FLAG_EXACT) != 0;

    if (const INTERNAL_ERROR e = CopyCheckRequest(ulConnection, pstHeader, bExact)) return e;
    std::uint32_t ulTgtWa = 0, ulSrcWa = 0, ulTgt = 0, ulSrc = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usTarget, &ulTgtWa)) return e;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usSource, &ulSrcWa)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usTarget, &ulTgt)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usSource, &ulSrc)) return e;
    WORK_AREA &wt = gpstWorkAreaTable[ulTgtWa];
    WORK_AREA &ws = gpstWorkAreaTable[ulSrcWa];
    OPEN_TABLE &tt = gpstFileTable[ulTgt];
    OPEN_TABLE &ts = gpstFileTable[ulSrc];
    plat::File *pTargetFile = nullptr;
    if (const INTERNAL_ERROR e = TblGetTableFile(ulTgt, &pTargetFile)) return e;
    if (wt.usReadOnly) return TblLogged(ERR_READ_ONLY, ulConnection, tt.acTableName);
    // A record length of 0 still gets one byte, so that src[0] and tgt[0] exist.
    std::vector<std::uint8_t> src(ts.ulRecordLength ? ts.ulRecordLength : 1), tgt(tt.ulRecordLength ? tt.ulRecordLength : 1);

    std::vector<COPY_FIELD_PAIR> plain(CPY_MAX_PLAIN_FIELDS), memo(CPY_MAX_MEMO_FIELDS);
    std::uint32_t ulPlain = 0, ulMemo = 0;
    // Exact mode moves the record as one block, so both lengths must agree. The memo list is built
    // just for its count, which turns on the memo step below, and for its refusal of varchar
    // columns.
    if (bExact) {
        if (ts.ulRecordLength != tt.ulRecordLength) return TblLogged(ERR_RECORD_LENGTH, ulConnection, tt.acTableName);
        if (ts.ucMemoType != TBL_MEMO_NONE) {
            std::vector<COPY_MEMO_FIELD> list(CPY_MAX_MEMO_FIELDS);
            if (const INTERNAL_ERROR e = CopyListMemoFields(ulSrc, list.data(), &ulMemo, true)) return e;
        }
    } else if (const INTERNAL_ERROR e = CopyMapFields(ulSrc, ulTgt, plain.data(), &ulPlain, memo.data(), &ulMemo)) {
        return e;
    }
    // Memo values are copied into the target's memo file as new values; both
    // files must be there before any record is written, so that no target
    // record ever points into the source's memo file.
    if (ulMemo && !ts.hMemoFile.IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, ulConnection, ts.acTableName);
    if (ulMemo && !tt.hMemoFile.IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, ulConnection, tt.acTableName);
    std::vector<std::uint8_t> memoBuffer;

    // Declared outside the test so that it lives until Copy returns; the filters must stay off for
    // every move in the loop.
    FilterSetAside stFilters;
    if (usFlags & CPY_FLAG_IGNORE_FILTERS) stFilters.Apply(ws);

    std::uint32_t ulIndexEntry = 0;
    // In natural order ulIndexEntry stays 0 and no index is looked up.
    if (sSlot != MOVE_NATURAL_ORDER) {
        if (const INTERNAL_ERROR e = MoveIndexFromSlot(ulConnection, ulSrcWa, sSlot, &ulIndexEntry)) return e;
    }
    const std::int32_t lDir = 1;
    std::uint32_t r = 0, ulLen = 0, ulLeaf = 0;
    // Leaves the first record in src and its number in r. When r is 0 the loop is skipped and the
    // copy succeeds with nothing written.
    if (const INTERNAL_ERROR e = MoveGoTop(ulConnection, ulIndexEntry, usSource, sSlot, sTag, src.data(), &ulLen, &r,
                                           &ulLeaf, true, ucPad, false))
        return e;
    const bool bSrcCrypt = ws.ucEncryptOn == 1 && ws.pstCipher;
    const bool bTgtCrypt = wt.ucEncryptOn == 1 && wt.pstCipher;
    while (r != 0) {
        TBL_APPEND_RESULT stAppend;
        // The append comes first because its record number keys the cipher and its autoinc value
        // goes into the new record.
        INTERNAL_ERROR e = TblAppendRecord(ulConnection, ulTgt, ulTgtWa, 0, usTarget, false, &stAppend);
        if (e) return e;   // logged there; 1024 is answered as it is
        const std::uint32_t n = stAppend.ulRecord;
        // Remembered now, since the target's status byte is rebuilt later from this flag.
        const bool bDeleted = TblIsRecordDeleted(src[0], ts.ucTableType);
        // The cipher is keyed by record number, so enciphered bytes cannot simply move: source
        // record 7 that becomes target record 3 is deciphered with 7 and enciphered with 3.
        if (TblIsRecordEncrypted(src[0], ts.ucTableType) && bSrcCrypt && CipherStart(ts) < ts.ulRecordLength)
            CryptDecryptBlock(r, src.data() + CipherStart(ts), src.data() + CipherStart(ts), ws.pstCipher,
                              ts.ulRecordLength - CipherStart(ts));
        if (bExact) {
            std::memcpy(tgt.data(), src.data(), tt.ulRecordLength);
        } else {
            // Blanking first gives target fields without a partner in the source a defined empty
            // value, and clears what the previous record left in the buffer.
            DbfBlankRecord(tt, tgt.data(), tt.ulRecordLength);
            if (tt.ucTableType == TBL_TYPE_JXB) JxbBlankFields(tt, tgt.data(), tt.ulRecordLength);
            for (std::uint32_t i = 0; i < ulPlain; ++i) {
                const COPY_FIELD_PAIR &p = plain[i];
                // The narrower width decides. From 30 to 20 bytes the first 20 are taken; from 10
                // to 20 the last 10 keep their blanks.
                const std::uint32_t ulCopy = p.ulSourceWidth < p.ulTargetWidth ? p.ulSourceWidth : p.ulTargetWidth;
                // Summed in 64 bits so that a large offset cannot wrap past the test. The break
                // leaves just the field loop, so e is tested again after it.
                if (std::uint64_t(p.ulSourceOffset) + ulCopy > ts.ulRecordLength ||
                    std::uint64_t(p.ulTargetOffset) + ulCopy > tt.ulRecordLength) {
                    e = TblLogged(ERR_BAD_DATA_POINTER, ulConnection, tt.acTableName);
                    break;
                }
                std::memcpy(tgt.data() + p.ulTargetOffset, src.data() + p.ulSourceOffset, ulCopy);
            }
            if (e) return e;
            // Runs after the plain fields so that the value the target assigned replaces one
            // copied from the source. Offset 0 means there is no such column.
            if (tt.ucTableType == TBL_TYPE_JXB && tt.ulAutoIncOffset && tt.ulAutoIncOffset + 4 <= tt.ulRecordLength)
                plat::PutU32(tgt.data() + tt.ulAutoIncOffset, stAppend.ulAutoInc);
        }
        if (ulMemo) {
            // The target's memo file is locked once per record.
            std::uint32_t ulLock = 0;
            e = LockAcquireMemo(ulTgt, ulConnection, usTarget, LOCK_MODE_MEMO, &ulLock);
            if (!e) {
                MEMO_FILE stTargetMemo = MemoFileOf(tt);
                if (bExact) {
                    e = MemoCopyRecordValues(ulSrc, tt, stTargetMemo, tgt.data(), r, memoBuffer);
                } else {
                    // Each reference in the target is replaced by one to the newly stored value.
                    // Block 0 means an empty memo: nothing is copied, and the reference is written
                    // with block 0 and length 0.
                    for (std::uint32_t i = 0; i < ulMemo && !e; ++i) {
                        const COPY_FIELD_PAIR &p = memo[i];
                        if (std::uint64_t(p.ulSourceOffset) + p.ulSourceWidth > ts.ulRecordLength ||
                            std::uint64_t(p.ulTargetOffset) + p.ulTargetWidth > tt.ulRecordLength) {
                            e = TblLogged(ERR_BAD_DATA_POINTER, ulConnection, tt.acTableName);
                            break;
                        }
                        const std::uint8_t *pucSrc = src.data() + p.ulSourceOffset;
                        const std::uint32_t ulBlock = CopyGetMemoBlock(pucSrc, p.ulSourceWidth);
                        // A JXB reference of at least 8 bytes keeps the value's length in its
                        // bytes 4 to 7, behind the block number. Otherwise the length is passed on
                        // as 0.
                        const std::uint32_t ulJxbLength =
                            ts.ucTableType == TBL_TYPE_JXB && p.ulSourceWidth >= 8 ? plat::GetU32(pucSrc + 4) : 0;
                        std::uint32_t ulNew = 0;
                        if (ulBlock)
                            e = CopyMemoValue(ulSrc, stTargetMemo, tt.ucTableType != TBL_TYPE_JXB, ulBlock, ulJxbLength,
                                              r, memoBuffer, &ulNew);
                        if (!e) {
                            e = MemoFormatBlockRef(tgt.data() + p.ulTargetOffset, p.ulTargetWidth, ulNew,
                                                   ulNew ? ulJxbLength : 0);
                            if (e) LOG_ERROR(e, ulConnection, tt.acTableName);
                        }
                    }
                }
                // The lock is released even after a failure, and the earlier error is the one
                // kept.
                if (const INTERNAL_ERROR e2 = LockReleaseMemo(ulTgt, ulLock); e2 && !e) e = e2;
            }
            // Leaves before the record is written, so a failed memo copy does not store this
            // record's contents.
            if (e) return e;
        }
        // The status byte in the target's own form.
        if (tt.ucTableType == TBL_TYPE_JXB) tgt[0] = bDeleted ? JXB_STATUS_DELETED : 0;
        else tgt[0] = bDeleted ? DBF_STATUS_DELETED : DBF_STATUS_NORMAL;
        if (tt.ucTableType == TBL_TYPE_JXB && tt.usRecordPrefix && 1u + tt.usRecordPrefix <= tt.ulRecordLength)
            std::memset(tgt.data() + 1, 0, tt.usRecordPrefix);   // no free-chain link or transaction owner
        // Enciphering must come last, once fields, memo references and prefix are final.
        if (bTgtCrypt && CipherStart(tt) < tt.ulRecordLength) {
            CryptEncryptBlock(n, tgt.data() + CipherStart(tt), tgt.data() + CipherStart(tt), wt.pstCipher,
                              tt.ulRecordLength - CipherStart(tt));
            // The status byte has to announce the cipher, because readers test it before
            // deciphering.
            tgt[0] = tt.ucTableType == TBL_TYPE_JXB ? JXB_STATUS_CRYPT : (bDeleted ? DBF_STATUS_CRYPT_DELETED : DBF_STATUS_CRYPT);
        }
        // The result is held back until the record lock is released, so a failed write does not
        // leave the lock behind.
        e = DbfWriteRecord(ulTgt, n, tgt.data());
        // The work area's buffered record may no longer match the table after this write.
        wt.ucRecordBufferValid = 0;
        // A failed release is logged but does not stop the copy, as the record itself is handled
        // already.
        if (stAppend.bRecordLocked) {
            std::uint32_t aul[1] = {n};
            if (const INTERNAL_ERROR e2 = LockReleaseLocks(ulConnection, usTarget, ulTgt, LOCK_MODE_RECORD, 1, aul))
                LOG_ERROR(e2, ulConnection, tt.acTableName);
        }
        if (e) return e;
        *pulLast = n;
        std::uint16_t usEof = 0, usBof = 0;
        std::uint32_t ulNext = 0;
        // Records reported as not visible are stepped over from their own number until a visible
        // one or the end (r is 0) is reached.
        do {
            e = MoveSkip(ulConnection, usSource, sSlot, sTag, r, lDir, nullptr, ucPad, &usEof, &usBof, src.data(),
                         &ulLen, &ulNext, nullptr, false);
            r = ulNext;
        } while (e == MOVE_NOT_VISIBLE && r != 0);
        // Running out of records on an invisible one is a normal end, not an error.
        if (e == MOVE_NOT_VISIBLE) e = 0;
        if (e) return e;
    }
    // Needed just for exact copies, since a mapped copy keeps the values the target assigned. A
    // source counter of 0 stays 0 instead of wrapping to 4294967295. A failed header write is
    // logged without failing the copy, whose records are all in place.
    if (bExact && tt.ucTableType == TBL_TYPE_JXB && ts.ucTableType == TBL_TYPE_JXB && tt.ulAutoIncOffset) {
        // The copied records carry the source's values: continue after them.
        tt.ulNextAutoInc = ts.ulNextAutoInc ? ts.ulNextAutoInc - 1 : 0;
        if (const INTERNAL_ERROR e = DbfWriteJxbHeader(true, ulTgt, TBL_HEADER_AUTOINC, 0, 0, 0, ulConnection))
            LOG_ERROR(e, ulConnection, tt.acTableName);
    }
    return 0;
}

} // namespace

// Tests the request before Copy touches any record and returns the first failure. The handles come
// first because the later lookups depend on them; the unnamed flag has no influence.
INTERNAL_ERROR CopyCheckRequest(std::uint32_t ulConnection, const REQUEST_HEADER *pstHeader, bool)
{
    const std::uint8_t *h = pstHeader->aucBytes;
    const USER_ENTRY *u = TblUser(ulConnection);
    const std::uint16_t usTarget = plat::GetU16(h + CPY_OFS_TARGET);
    const std::uint16_t usSource = plat::GetU16(h + CPY_OFS_SOURCE);
    const std::int16_t sSlot = std::int16_t(plat::GetU16(h + CPY_OFS_SLOT));
    const std::int16_t sTag = std::int16_t(plat::GetU16(h + CPY_OFS_TAG));
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usTarget)) return e;
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usSource)) return e;
    // Tag and slot are read as signed, so 0xFFFF arrives as -1, the lowest value accepted for
    // both.
    if (sTag < -1 || sTag > 49) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, nullptr);
    if (sSlot < -1 || sSlot > 14) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection, nullptr);
    std::uint32_t ulTgtWa = 0, ulTgt = 0, ulSrc = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usTarget, &ulTgtWa)) return e;
    // One open index on the target is enough to refuse, since Copy has no step of its own that
    // adds keys.
    for (std::uint32_t ulEntry : gpstWorkAreaTable[ulTgtWa].aulIndex)
        if (ulEntry) return TblLogged(ERR_TARGET_HAS_INDEXES, ulConnection, nullptr);
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usTarget, &ulTgt)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usSource, &ulSrc)) return e;
    // Compares table entries rather than handles, which also catches two handles on one table.
    // Otherwise the loop could go on reading the records it has just appended.
    if (ulTgt == ulSrc) return TblLogged(ERR_SAME_SOURCE_AND_TARGET, ulConnection, gpstFileTable[ulTgt].acTableName);
    // Inside a transaction both tables must be exempt; one exempt table alone is still refused.
    if (u->ucInTransaction && (!gpstFileTable[ulTgt].ucNoTransaction || !gpstFileTable[ulSrc].ucNoTransaction))
        return TblLogged(ERR_IN_TRANSACTION, ulConnection, nullptr);
    return 0;
}

// Lists the memo columns in column order with their offset, width and column number. pastOut needs
// room for CPY_MAX_MEMO_FIELDS entries. With bStrict a varchar column is an error; without it, it
// is listed like a memo.
INTERNAL_ERROR CopyListMemoFields(std::uint32_t ulTable, COPY_MEMO_FIELD *pastOut, std::uint32_t *pulCount,
                                  bool bStrict)
{
    *pulCount = 0;
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        const bool bVar = IsVarchar(t, c);
        if (!IsMemoLike(t, c) && !bVar) continue;
        if (bVar && bStrict) return TblLogged(ERR_VARCHAR_NOT_SUPPORTED, 0, t.acTableName);
        if (*pulCount >= CPY_MAX_MEMO_FIELDS) break;
        pastOut[(*pulCount)++] = {c.usOffset, c.usLength, i};
    }
    return 0;
}

// Pairs source and target fields by name, ignoring case, and splits them into plain bytes and memo
// references. A field found in one table alone is left out without an error, but a pair of
// differing types ends the mapping. The arrays need room for CPY_MAX_PLAIN_FIELDS and
// CPY_MAX_MEMO_FIELDS entries.
INTERNAL_ERROR CopyMapFields(std::uint32_t ulSourceTable, std::uint32_t ulTargetTable, COPY_FIELD_PAIR *pastPlain,
                             std::uint32_t *pulPlainCount, COPY_FIELD_PAIR *pastMemo, std::uint32_t *pulMemoCount)
{
    *pulPlainCount = 0;
    *pulMemoCount = 0;
    const OPEN_TABLE &ts = gpstFileTable[ulSourceTable];
    const OPEN_TABLE &tt = gpstFileTable[ulTargetTable];
    if (tt.ucTableType == TBL_TYPE_JXB && tt.ulDictionaryTableId) return TblLogged(ERR_BAD_TABLE_TYPE, 0, tt.acTableName);
    if (ts.ucTableType == TBL_TYPE_JXB && ts.ulDictionaryTableId) return TblLogged(ERR_BAD_TABLE_TYPE, 0, ts.acTableName);
    std::vector<std::string> targetNames(tt.usNumFields);
    char acName[JXB_DESC_NAME_SIZE + 1];
    // Target names are fetched once, as each JXB name costs a file read: 40 source and 50 target
    // fields take 90 reads instead of 40 more for every target field.
    for (std::uint16_t j = 0; j < tt.usNumFields; ++j) {
        if (const INTERNAL_ERROR e = ColumnName(ulTargetTable, j, acName, sizeof acName)) return e;
        targetNames[j] = acName;
    }
    for (std::uint16_t i = 0; i < ts.usNumFields; ++i) {
        if (const INTERNAL_ERROR e = ColumnName(ulSourceTable, i, acName, sizeof acName)) return e;
        for (std::uint16_t j = 0; j < tt.usNumFields; ++j) {
            if (strcasecmp(acName, targetNames[j].c_str()) != 0) continue;
            const COLUMN_ENTRY &cs = ts.pstColumns[i];
            const COLUMN_ENTRY &ct = tt.pstColumns[j];
            if (cs.usType != ct.usType) return TblLogged(ERR_FIELD_TYPE_MISMATCH, 0, tt.acTableName);
            // Numbers must agree in width and decimals because Copy takes leading bytes: a number
            // 10 wide cut to 8 would lose its last two characters.
            if (ts.ucTableType == TBL_TYPE_DBF && (cs.usType == 'N' || cs.usType == 'F') &&
                (cs.usLength != ct.usLength || cs.usDecimals != ct.usDecimals))
                return TblLogged(ERR_FIELD_SIZE_MISMATCH, 0, tt.acTableName);
            if (IsVarchar(ts, cs) || IsVarchar(tt, ct)) return TblLogged(ERR_VARCHAR_NOT_SUPPORTED, 0, tt.acTableName);
            const COPY_FIELD_PAIR p = {cs.usOffset, cs.usLength, ct.usOffset, ct.usLength};
            if (IsMemoLike(ts, cs)) {
                if (*pulMemoCount < CPY_MAX_MEMO_FIELDS) pastMemo[(*pulMemoCount)++] = p;
            } else if (*pulPlainCount < CPY_MAX_PLAIN_FIELDS) {
                pastPlain[(*pulPlainCount)++] = p;
            }
            // The first target field of that name wins, so a source field goes to one place at
            // most.
            break;
        }
    }
    return 0;
}

// Reads a block number from a memo column. Widths 4 and 9 hold it in binary in the first four
// bytes; other widths hold decimal text, of which up to 10 characters are read and non-digits
// skipped. Six blanks followed by 0123 give 123, and an all-blank column gives 0, the empty memo.
std::uint32_t CopyGetMemoBlock(const std::uint8_t *pucColumn, std::uint32_t ulWidth)
{
    if (ulWidth == 4 || ulWidth == 9) return plat::GetU32(pucColumn);
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 10 && i < ulWidth; ++i) {
        const std::uint8_t c = pucColumn[i];
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    }
    return v;
}

// Answers in the request's own header, so the reply is written after Copy has finished reading it.
// The reply is 8 bytes, status then last record, with no data. After an error the record number
// still shows how far the copy came.
void CopyTableContents(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    std::uint32_t ulLast = 0;
    const INTERNAL_ERROR e = Copy(ulConnection, pstHeader, &ulLast);
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    plat::PutU32(pstHeader->aucBytes + 4, ulLast);
    if (USER_ENTRY *u = TblUser(ulConnection)) {
        u->usReplyHeaderLength = 8;
        u->ulDataLength = 0;
    }
}
