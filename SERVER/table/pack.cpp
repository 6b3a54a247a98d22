#include "table/pack.h"
#include "client/error_codes.h"

#include "index/index_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "platform/file.h"
#include "runtime/crypt.h"
#include "runtime/dispatch.h"
#include "runtime/resources.h"
#include "runtime/service.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/memo_file.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

namespace {

constexpr char kPackSuffix[] = ".pck";

std::uint32_t CipherStart(const OPEN_TABLE &t)
{
    return t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
}

bool TableEnciphered(OPEN_TABLE &t)
{
    std::uint8_t b[4] = {};
    std::uint32_t done = 0;
    const std::uint64_t ofs = t.ucTableType == TBL_TYPE_JXB ? JXB_OFS_ENCRYPT_VERSION : DBF_OFS_ENCRYPT_VERSION;
    plat::CsGuard g(t.csTableIo);
    if (!plat::ReadFileAt(t.hTableFile, b, 1, ofs, &done) || done != 1) return t.ucEncrypted != 0;
    return b[0] != 0;
}

void SyncFolderOf(const std::string &path) { plat::SyncDirectoryOf(path); }

// Opens the table's path again into its entry, with the access and share
// mode the entry was opened with.
INTERNAL_ERROR ReopenTable(OPEN_TABLE &t, std::uint32_t ulAccess)
{
    const std::uint32_t ulShare = !t.usShared ? 0
                                  : t.ucLockingMode == 1 ? plat::kFileShareRead
                                                         : (plat::kFileShareRead | plat::kFileShareWrite);
    plat::File f;
    if (!plat::CreateFile(t.acTableName, ulAccess, ulShare, plat::kOpenExisting, plat::kFileAttributeNormal, f))
        return TblLogged(ERR_OPEN_FAILED, 0, t.acTableName);
    plat::GetFileIdentity(f, &t.ullDevice, &t.ullInode);
    {
        plat::CsGuard h(gcsTableHeader);
        t.ucHeaderCountKnown = 0;   // the new file's header is the pack's
    }
    plat::CsGuard g(t.csTableIo);
    t.hTableFile = std::move(f);
    return 0;
}

// Checks shared by pack and zap.
INTERNAL_ERROR CheckExclusiveWrite(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea,
                                   std::uint32_t *pulTable)
{
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, usHandle)) return e;
    USER_ENTRY *u = TblUser(ulConnection);
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, pulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(ulConnection, usHandle, pulTable)) return e;
    OPEN_TABLE &t = gpstFileTable[*pulTable];
    if (u->ucInTransaction && !t.ucNoTransaction) return TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName);
    if (const INTERNAL_ERROR e = ReqCheckTableUnshared(&t)) return e;
    if (gpstWorkAreaTable[*pulWorkArea].usReadOnly || t.ucReadOnly)
        return TblLogged(ERR_READ_ONLY, ulConnection, t.acTableName);
    return 0;
}

INTERNAL_ERROR ReplyHeader(std::uint32_t ulConnection, std::uint32_t ulTable)
{
    USER_ENTRY *u = TblUser(ulConnection);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::uint32_t ulSize = t.ucTableType == TBL_TYPE_JXB ? JXB_HEADER_SIZE : DBF_HEADER_SIZE;
    if (!u || !u->pucDataBuffer || u->ulDataBufferSize < ulSize) return TblLogged(ERR_BAD_DATA_SIZE, ulConnection, t.acTableName);
    std::uint32_t done = 0;
    plat::CsGuard g(t.csTableIo);
    if (!plat::ReadFileAt(t.hTableFile, u->pucDataBuffer, ulSize, 0, &done) || done != ulSize)
        return TblLogged(ERR_FILE_READ, ulConnection, t.acTableName);
    u->ulDataLength = ulSize;
    return 0;
}

void Answer(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    if (USER_ENTRY *u = TblUser(ulConnection)) {
        u->usReplyHeaderLength = 4;
        if (e) u->ulDataLength = 0;
    }
}

} // namespace

INTERNAL_ERROR TblFindDeletedRecord(std::uint32_t ulTable, std::uint32_t ulFrom, std::uint32_t *pulRecord)
{
    *pulRecord = 0;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    std::vector<std::uint8_t> rec(t.ulRecordLength);
    for (std::uint32_t r = ulFrom ? ulFrom : 1; r <= t.ulRecordCount; ++r) {
        if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, r, rec.data(), nullptr)) return e;
        if (TblIsRecordDeleted(rec[0], t.ucTableType)) {
            *pulRecord = r;
            return 0;
        }
    }
    return 0;
}

void TblDiscardPackLeftovers(const char *pszTablePath)
{
    // The rename of the new table file commits a pack: while "<table>.pck"
    // exists the old pair is the whole one and the new files are dropped;
    // once it is gone, a new memo file still waiting under its pack name
    // belongs to the new table and is moved into place.
    const std::string strNew = std::string(pszTablePath) + kPackSuffix;
    const bool bUncommitted = plat::GetFileAttributes(strNew) != plat::kInvalidFileAttributes;
    for (const char *pszExt : {".dbt", ".fpt", ".jxv", ".xv"}) {
        std::string strMemo;
        if (!TblFindCompanionFile(pszTablePath, pszExt, strMemo)) continue;
        const std::string strMemoNew = MemoPackPathOf(strMemo.c_str());
        if (plat::GetFileAttributes(strMemoNew) == plat::kInvalidFileAttributes) continue;
        if (bUncommitted) {
            plat::DeleteFile(strMemoNew);
        } else if (plat::MoveFile(strMemoNew, strMemo, true)) {
            plat::SyncDirectoryOf(strMemo);
        } else {
            LOG_ERROR(ERR_RENAME, 0, strMemo.c_str());
        }
    }
    if (bUncommitted) plat::DeleteFile(strNew);
}

INTERNAL_ERROR TblPackTable(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    std::uint32_t ulWorkArea = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWorkArea)) return e;
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const bool bEnciphered = TableEnciphered(t);
    if (bEnciphered && !w.pstCipher) return TblLogged(ERR_ENCRYPTION_REQUIRED, ulConnection, t.acTableName);
    if (t.ucLockingMode != 1) {
        if (const INTERNAL_ERROR e = TblRefreshCountFromSize(ulTable)) return e;
    }
    // Cached records are written first, so that the file holds them all.
    if (t.pstRecordCache) {
        if (const INTERNAL_ERROR e = TblFlushRecordCache(ulTable, ulConnection, true)) return e;
    }
    std::uint32_t ulFirstDeleted = 0;
    if (const INTERNAL_ERROR e = TblFindDeletedRecord(ulTable, 1, &ulFirstDeleted)) return e;
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    // A table with memo fields is always rebuilt: its memo file is packed too.
    const bool bMemo = MemoTableHasMemoFields(t);
    if (ulFirstDeleted == 0 && !bMemo) {
        // Nothing to remove: only the header is rewritten.
        if (bJxb) return DbfWriteJxbHeader(true, ulTable, TBL_HEADER_COUNT | TBL_HEADER_FREE_LIST, t.ulRecordCount, 0, 0,
                                           ulConnection);
        return DbfWriteHeader(ulTable, TBL_HEADER_COUNT, t.ulRecordCount);
    }

    // The kept records go to a new file beside the table, which then
    // replaces it by rename: a crash leaves the old or the new table whole.
    const std::string strPath = t.acTableName;
    const std::string strNew = strPath + kPackSuffix;
    TblDiscardPackLeftovers(strPath.c_str());
    std::vector<std::uint8_t> header(t.ulHeaderLength);
    {
        std::uint32_t done = 0;
        plat::CsGuard g(t.csTableIo);
        if (!plat::ReadFileAt(t.hTableFile, header.data(), t.ulHeaderLength, 0, &done) || done != t.ulHeaderLength)
            return TblLogged(ERR_FILE_READ, ulConnection, t.acTableName);
    }
    plat::File out;
    if (!plat::CreateFile(strNew, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew,
                          plat::kFileAttributeNormal, out))
        return TblLogged(ERR_FILE_CREATE, ulConnection, strNew.c_str());
    // The memo file is rebuilt beside the old one too; the new table file
    // exists before the new memo file and goes after it, so a crash never
    // leaves a new memo file that looks committed.
    MEMO_PACK stMemo;
    auto failNew = [&](INTERNAL_ERROR e) {
        MemoPackAbandon(stMemo);
        out.Close();
        plat::DeleteFile(strNew);
        return e;
    };
    if (bMemo) {
        if (const INTERNAL_ERROR e = MemoPackBegin(ulTable, stMemo)) return failNew(e);
    }
    std::uint32_t done = 0;
    if (!plat::WriteFileAt(out, header.data(), t.ulHeaderLength, 0, &done) || done != t.ulHeaderLength)
        return failNew(TblLogged(ERR_FILE_WRITE, ulConnection, strNew.c_str()));

    const std::uint32_t ulLen = t.ulRecordLength;
    const std::uint32_t ulStart = CipherStart(t);
    // Runs of kept records are written in blocks of about 64 KiB.
    const std::uint32_t ulPerBlock = ulLen ? (65536 / ulLen ? 65536 / ulLen : 1) : 1;
    std::vector<std::uint8_t> rec(ulLen), block;
    block.reserve(std::size_t(ulPerBlock) * ulLen);
    std::uint32_t ulKept = 0;
    std::uint64_t ullWritePos = t.ulHeaderLength;
    auto flushBlock = [&]() -> bool {
        if (block.empty()) return true;
        std::uint32_t d2 = 0;
        const bool ok = plat::WriteFileAt(out, block.data(), std::uint32_t(block.size()), ullWritePos, &d2) &&
                        d2 == block.size();
        ullWritePos += block.size();
        block.clear();
        return ok;
    };
    for (std::uint32_t r = 1; r <= t.ulRecordCount; ++r) {
        if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, r, rec.data(), nullptr)) return failNew(e);
        if (TblIsRecordDeleted(rec[0], t.ucTableType)) continue;
        ++ulKept;
        const bool bEnciphered = TblIsRecordEncrypted(rec[0], t.ucTableType) && ulStart < ulLen;
        // The cipher is keyed by the record number, which may change here;
        // the memo references are read and rewritten in clear.
        if (bEnciphered && (ulKept != r || bMemo))
            CryptDecryptBlock(r, rec.data() + ulStart, rec.data() + ulStart, w.pstCipher, ulLen - ulStart);
        if (bMemo) {
            // Values kept enciphered follow their record to its new number
            // (and an enciphered DBT value's terminator is enciphered too).
            RC4_STATE *pstRekey = TblIsRecordEncrypted(rec[0], t.ucTableType) ? w.pstCipher : nullptr;
            if (const INTERNAL_ERROR e = MemoPackRecord(ulTable, stMemo, rec.data(), r, ulKept, pstRekey))
                return failNew(e);
        }
        if (bEnciphered && (ulKept != r || bMemo))
            CryptEncryptBlock(ulKept, rec.data() + ulStart, rec.data() + ulStart, w.pstCipher, ulLen - ulStart);
        block.insert(block.end(), rec.begin(), rec.end());
        if (block.size() >= std::size_t(ulPerBlock) * ulLen && !flushBlock())
            return failNew(TblLogged(ERR_FILE_WRITE, ulConnection, strNew.c_str()));
    }
    if (!bJxb) block.push_back(DBF_EOF_MARK);
    if (!flushBlock()) return failNew(TblLogged(ERR_FILE_WRITE, ulConnection, strNew.c_str()));
    // The new header: the count, and for JXB an empty free-record chain.
    std::uint8_t aucCount[4];
    plat::PutU32(aucCount, ulKept);
    bool bOk = plat::WriteFileAt(out, aucCount, 4, bJxb ? JXB_OFS_RECORD_COUNT : DBF_OFS_RECORD_COUNT, &done);
    if (bOk && bJxb) {
        const std::uint8_t aucFree[16] = {};
        bOk = plat::WriteFileAt(out, aucFree, 16, JXB_OFS_FIRST_FREE, &done);
    }
    if (!bOk || !plat::FlushFileBuffers(out)) return failNew(TblLogged(ERR_FILE_WRITE, ulConnection, strNew.c_str()));
    if (bMemo) {
        if (const INTERNAL_ERROR e = MemoPackFinish(stMemo)) return failNew(e);
    }
    out.Close();
    JEX_CRASH_POINT("pack.new_file_written");

    if (bMemo) JEX_CRASH_POINT("pack.memo.after_files");
    // Swap the files. Our own handle must go first: the rename refuses a
    // file that is open.
    const std::uint32_t ulAccess = t.hTableFile.Access();
    bool bFlushed = false;
    {
        plat::CsGuard g(t.csTableIo);
        bFlushed = FileFlush(&t.hTableFile, 0, 0) == 0;   // a failure is logged once
        t.hTableFile.Close();
    }
    // Without the swap the old files stay as they were, open again.
    auto keepOldFiles = [&](INTERNAL_ERROR e) {
        MemoPackAbandon(stMemo);
        plat::DeleteFile(strNew);
        if (const INTERNAL_ERROR e2 = ReopenTable(t, ulAccess)) return e2;
        return e;
    };
    // An old file that cannot be flushed is not swapped: the swap would hide
    // the failure, and should the swap itself fail, the old file's last
    // writes would not be known to be on disk.
    if (!bFlushed) return keepOldFiles(TblLogged(ERR_FILE_WRITE, ulConnection, strPath.c_str()));
    if (!plat::MoveFile(strNew, strPath, true))
        return keepOldFiles(TblLogged(ERR_OPEN_FAILED, ulConnection, strPath.c_str()));
    JEX_CRASH_POINT("pack.renamed");
    plat::SyncDirectoryOf(strPath);
    // Committed: the new memo file takes the old one's place.
    INTERNAL_ERROR ulMemoErr = 0;
    if (bMemo) {
        JEX_CRASH_POINT("pack.memo.after_commit");
        ulMemoErr = MemoPackEnd(ulTable, stMemo);
        if (!ulMemoErr) SyncFolderOf(strPath);
        JEX_CRASH_POINT("pack.memo.after_swap");
    }
    if (const INTERNAL_ERROR e = ReopenTable(t, ulAccess)) return e;
    JEX_CRASH_POINT("pack.reopened");
    {
        plat::CsGuard g(gcsTableHeader);
        t.ulRecordCount = ulKept;
        if (bJxb) {
            t.ulFirstFreeRecord = 0;
            t.ulFreeRecordCount = 0;
        }
    }
    if (!bJxb) {
        const INTERNAL_ERROR e = DbfWriteHeader(ulTable, TBL_HEADER_COUNT, ulKept);   // and the date
        return e ? e : ulMemoErr;
    }
    t.ucHeaderChanged = 1;
    return ulMemoErr;
}

INTERNAL_ERROR DbfZapTable(std::uint32_t ulConnection, std::uint32_t ulTable)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    if (RECORD_CACHE *c = t.pstRecordCache) {
        c->ulHeld = 0;
        c->ulBase = 0;
    }
    // The header first: a crash before the cut leaves a count the open
    // repairs from the file size, never records beyond the count.
    if (bJxb) {
        plat::CsGuard g(gcsTableHeader);
        t.ulNextAutoInc = 0;   // the write stores the value after it: 1
        if (const INTERNAL_ERROR e = DbfWriteJxbHeader(false, ulTable, TBL_HEADER_COUNT | TBL_HEADER_FREE_LIST |
                                                                           TBL_HEADER_AUTOINC,
                                                       0, 0, 0, ulConnection))
            return e;
        if (!t.ulAutoIncOffset) t.ulNextAutoInc = 1;
    } else if (const INTERNAL_ERROR e = DbfWriteHeader(ulTable, TBL_HEADER_COUNT, 0)) {
        return e;
    }
    JEX_CRASH_POINT("zap.header_written");
    if (const INTERNAL_ERROR e = DbfWriteEof(t, true)) return e;
    JEX_CRASH_POINT("zap.file_cut");
    const INTERNAL_ERROR eFlush = FileFlush(&t.hTableFile, ulTable, FILE_SECTION_TABLE);
    const INTERNAL_ERROR eMemo = MemoZap(ulTable);
    // The cut table is not known to be on disk: not a success.
    if (eFlush) return eFlush;
    return eMemo;
}

void RddPack(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + RQH_HANDLE);
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = CheckExclusiveWrite(ulConnection, usHandle, &ulWorkArea, &ulTable);
    if (!e) e = TblPackTable(ulConnection, ulTable, usHandle);
    if (!e) e = ReplyHeader(ulConnection, ulTable);
    Answer(ulConnection, pstHeader, e);
}

void RddZap(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + RQH_HANDLE);
    std::uint32_t ulWorkArea = 0, ulTable = 0;
    INTERNAL_ERROR e = CheckExclusiveWrite(ulConnection, usHandle, &ulWorkArea, &ulTable);
    if (!e) e = DbfZapTable(ulConnection, ulTable);
    // The work area's open orders lose every key with the records.
    if (!e) e = IndexZapNtxIndexes(ulConnection, usHandle);
    if (!e) e = ReplyHeader(ulConnection, ulTable);
    Answer(ulConnection, pstHeader, e);
}
