#include "table/work_area.h"
#include "client/error_codes.h"

#include "expr/wyx_slots.h"
#include "index/index_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "runtime/config.h"
#include "runtime/alloc.h"
#include "runtime/crypt.h"
#include "runtime/resources.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/memo_create.h"
#include "table/memo_pending.h"
#include "table/pack.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/write_back.h"

namespace {

std::uint32_t gulNextWorkArea = 1;   // round-robin start of the work-area claim

bool IsJxbKind(std::uint8_t ucKind) { return ucKind == 2 || ucKind == 3; }

void CountDown(std::uint32_t &ulCount)
{
    if (ulCount == 0) {
        LOG_ERROR(ERR_NEGATIVE_COUNT, 0, "in-use count");
        return;
    }
    --ulCount;
}

void CountUp(TBL_USAGE_COUNTERS &st)
{
    ++st.ulInUse;
    if (st.ulInUse > st.ulMaxUsed) st.ulMaxUsed = st.ulInUse;
}

std::string Extension(const std::string &strName)
{
    const std::size_t nSlash = strName.rfind('/');
    const std::size_t nDot = strName.rfind('.');
    if (nDot == std::string::npos || (nSlash != std::string::npos && nDot < nSlash)) return {};
    return strName.substr(nDot);
}

} // namespace

void TblResetClaimPosition() { gulNextWorkArea = 1; }

INTERNAL_ERROR TblGetWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea)
{
    *pulWorkArea = 0;
    const INTERNAL_ERROR kErr = ERR_WORK_AREA_TABLE;
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return TblLogged(kErr, ulConnection, nullptr);
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    if (usHandle == 0 || usHandle >= u.usHandleCapacity || !u.pulHandleArray) return TblLogged(kErr, ulConnection, nullptr);
    const std::uint32_t ulWa = u.pulHandleArray[usHandle];
    if (ulWa == 0 || ulWa >= gulWorkAreaTableSize) return TblLogged(kErr, ulConnection, nullptr);
    *pulWorkArea = ulWa;
    return 0;
}

bool TblServerOnlyHandle(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return false;
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    if (usHandle == 0 || usHandle >= u.usHandleCapacity || !u.pulHandleArray) return false;
    const std::uint32_t ulWa = u.pulHandleArray[usHandle];
    return ulWa != 0 && ulWa < gulWorkAreaTableSize && gpstWorkAreaTable[ulWa].ucServerOnly;
}

INTERNAL_ERROR TblGetTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulTable)
{
    *pulTable = 0;
    std::uint32_t ulWa = 0;
    const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, &ulWa);
    if (e) return e;
    const std::uint32_t ulTable = gpstWorkAreaTable[ulWa].ulOpenTable;
    if (ulTable == 0 || ulTable >= gulFileTableSize) return TblLogged(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
    *pulTable = ulTable;
    return 0;
}

INTERNAL_ERROR TblGetWorkAreaAndTable(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t *pulWorkArea,
                                      std::uint32_t *pulTable)
{
    *pulTable = 0;
    if (const INTERNAL_ERROR e = TblGetWorkArea(ulConnection, usHandle, pulWorkArea)) return e;
    const std::uint32_t ulTable = gpstWorkAreaTable[*pulWorkArea].ulOpenTable;
    if (ulTable == 0 || ulTable >= gulFileTableSize) {
        *pulWorkArea = 0;
        return TblLogged(ERR_OPEN_TABLE_TABLE, ulConnection, nullptr);
    }
    *pulTable = ulTable;
    return 0;
}

INTERNAL_ERROR TblGetTableFile(std::uint32_t ulTable, plat::File **ppFile)
{
    *ppFile = nullptr;
    if (ulTable == 0 || ulTable >= gulFileTableSize) return TblLogged(ERR_OPEN_TABLE_TABLE, 0, nullptr);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (!t.hTableFile.IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, 0, t.acTableName);
    *ppFile = &t.hTableFile;
    return 0;
}

INTERNAL_ERROR TblAllocWorkArea(std::uint32_t *pulWorkArea)
{
    *pulWorkArea = 0;
    const std::uint32_t ulLast = gulWorkAreaTableSize ? gulWorkAreaTableSize - 1 : 0;  // WORKAREAS
    if (ulLast == 0) {
        ++gstWorkAreaCounters.ulRefused;
        return TblLogged(ERR_TOO_MANY_WORK_AREAS, 0, nullptr);
    }
    // Only 1..WORKAREAS exist; a remembered position past them starts again at 1.
    if (gulNextWorkArea < 1 || gulNextWorkArea > ulLast) gulNextWorkArea = 1;
    std::uint32_t i = gulNextWorkArea;
    do {
        WORK_AREA &w = gpstWorkAreaTable[i];
        if (!w.ucInUse) {
            w.ucInUse = 1;
            w.ucServerOnly = 0;
            w.ucContentOrder = 0;
            w.ulPendingAutoInc = 0;
            CountUp(gstWorkAreaCounters);
            gulNextWorkArea = i == ulLast ? 1 : i + 1;
            *pulWorkArea = i;
            return 0;
        }
        i = i == ulLast ? 1 : i + 1;
    } while (i != gulNextWorkArea);
    ++gstWorkAreaCounters.ulRefused;
    return TblLogged(ERR_TOO_MANY_WORK_AREAS, 0, nullptr);
}

INTERNAL_ERROR TblAllocTable(std::uint32_t *pulTable)
{
    *pulTable = 0;
    for (std::uint32_t i = 1; i < gulFileTableSize; ++i) {
        // An entry that was closed with visibility nodes left (9056 logged)
        // stays out of use until their transaction ends: its commit or
        // rollback still addresses the records by this entry's number.
        const OPEN_TABLE &t = gpstFileTable[i];
        if (t.usUseCount == 0 && !t.pstTpsVisibility && !t.pstTpsMemoVisibility) {
            TblResetOpenTable(gpstFileTable[i]);
            *pulTable = i;
            return 0;
        }
    }
    ++gstTableCounters.ulRefused;
    return TblLogged(ERR_TOO_MANY_TABLES, 0, nullptr);
}

namespace {

// A companion file may be a link a user left beside the table: it is used
// only when what it names lies in a data root, and then by its real name.
bool CompanionInside(std::string &strOut)
{
    std::string strReal;
    if (!plat::PathInsideDataRoots(strOut, &strReal)) {
        TblLogged(ERR_FILE_NOT_FOUND, 0, strOut.c_str());
        strOut.clear();
        return false;
    }
    strOut = strReal;
    return true;
}

bool FindCompanion(const std::string &strTablePath, const char *pszExtension, std::string &strOut);

} // namespace

bool TblFindCompanionFile(const std::string &strTablePath, const char *pszExtension, std::string &strOut)
{
    const bool bFound = FindCompanion(strTablePath, pszExtension, strOut);
    return CompanionInside(strOut) && bFound;
}

namespace {

bool FindCompanion(const std::string &strTablePath, const char *pszExtension, std::string &strOut)
{
    const std::size_t nSlash = strTablePath.rfind('/');
    const std::string strFolder = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strTablePath.substr(0, nSlash));
    std::string strBase = nSlash == std::string::npos ? strTablePath : strTablePath.substr(nSlash + 1);
    const std::size_t nExt = Extension(strBase).size();
    strBase.resize(strBase.size() - nExt);
    const std::string strWanted = strBase + pszExtension;
    const std::string strPrefix = nSlash == std::string::npos ? std::string() : strTablePath.substr(0, nSlash + 1);
    strOut = strPrefix + strWanted;
    if (plat::IsRegularFile(strOut)) return true;
    // Other xBase programs mix the case of names: look for the name without it.
    plat::FindHandle h;
    plat::FindData e;
    for (bool bMore = plat::FindFirstFile(strFolder + "/*", h, e); bMore; bMore = plat::FindNextFile(h, e)) {
        if (strcasecmp(e.name.c_str(), strWanted.c_str()) != 0) continue;
        const std::string strCandidate = strPrefix + e.name;
        if (plat::IsRegularFile(strCandidate)) {
            strOut = strCandidate;
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

thread_local bool tlbDictionaryAccess = false;

// The dictionary's secrets are only as safe as its file: a server that finds
// one readable by others says so.
void WarnIfReadableByOthers(plat::File &f, const char *pszPath)
{
    bool bReadable = false;
    if (!plat::IsFileReadableByOthers(f, &bReadable) || !bReadable) return;
    const std::string strText = std::string("The data dictionary ") + pszPath +
                                " can be read by users other than its owner; it holds scrambled secrets and "
                                "should be readable by the server's user only (mode 0600).";
    const char *apsz[1] = {strText.c_str()};
    SvcReportEvent(EVT_DICTIONARY_READABLE, 1, apsz, 0, nullptr);
}

bool SameFile(const char *pszA, const char *pszB)
{
    std::uint64_t d1 = 0, i1 = 0, d2 = 0, i2 = 0;
    return plat::GetPathIdentity(pszA, &d1, &i1) && plat::GetPathIdentity(pszB, &d2, &i2) && d1 == d2 && i1 == i2;
}

} // namespace

TBL_DICTIONARY_ACCESS::TBL_DICTIONARY_ACCESS() : bWas_(tlbDictionaryAccess) { tlbDictionaryAccess = true; }
TBL_DICTIONARY_ACCESS::~TBL_DICTIONARY_ACCESS() { tlbDictionaryAccess = bWas_; }

bool TblDictionaryOpenAllowed(const USER_ENTRY &u, const char *pszLocalPath)
{
    if (u.usCallDepth > 0 && tlbDictionaryAccess) return true;
    if (u.ulDictConnection == 0 || strcasecmp(u.szDictUser, "JEXSYS") != 0 || !u.szConnectPath[0]) return false;
    char acOwn[TBL_MAX_PATH + 1] = {};
    std::strncpy(acOwn, u.szConnectPath, TBL_MAX_PATH);
    return TblResolvePath(acOwn) == 0 && SameFile(acOwn, pszLocalPath);
}

bool TblIsDictionaryFile(const char *pszLocalPath)
{
    if (!plat::IsRegularFile(pszLocalPath)) return false;
    plat::File f;
    if (!plat::CreateFile(pszLocalPath, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                          plat::kOpenExisting, plat::kFileAttributeNormal, f))
        return false;
    char ac[JXB_SIGNATURE_SIZE] = {};
    std::uint32_t ulDone = 0;
    return plat::ReadFileAt(f, ac, JXB_SIGNATURE_SIZE, 0, &ulDone) && ulDone == JXB_SIGNATURE_SIZE &&
           std::memcmp(ac, JXB_DICTIONARY_SIGNATURE, sizeof JXB_DICTIONARY_SIGNATURE) == 0;
}

INTERNAL_ERROR TblMakeFilesPrivate(const std::string &strPath, const std::string &strCompanion)
{
    for (const std::string *p : {&strPath, &strCompanion}) {
        if (p->empty() || !plat::IsRegularFile(*p)) continue;
        plat::File f;
        if (!plat::CreateFile(*p, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                              plat::kOpenExisting, plat::kFileAttributeNormal, f) ||
            !plat::SetFileOwnerOnly(f))
            return TblLogged(ERR_FILE_CREATE, 0, p->c_str());
    }
    return 0;
}

INTERNAL_ERROR TblOpenTableFile(std::uint32_t ulTable, const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const std::size_t nPath = std::strlen(pszLocalPath);
    if (nPath > TBL_MAX_PATH) return TblLogged(ERR_BAD_DATA_POINTER, 0, pszLocalPath);
    const bool bJxb = IsJxbKind(stRequest.ucKind);
    const std::uint8_t ucMode = bJxb ? 1 : stRequest.ucLockingMode;
    // Exclusive: no sharing. Shared in locking mode 1 (the server alone
    // writes the file): read sharing. Other shared opens: read and write.
    const std::uint32_t ulShareArg = stRequest.bShared ? 1 : 0;
    const bool bShareReadOnly = stRequest.bShared && ucMode == 1;
    plat::File f;
    std::uint32_t ulAccess = 0;
    // Read and write access first; a read-only request falls back to reading.
    INTERNAL_ERROR ulErr = ResOpenFile(stRequest.bReadOnly, ulShareArg, bShareReadOnly, pszLocalPath, &f, &ulAccess,
                                       nullptr);
    if (ulErr) {
        if (ulErr == RES_OPEN_ACCESS_DENIED || ulErr == RES_OPEN_NOT_FOUND || ulErr == RES_OPEN_FAILED)
            ulErr = ErrMake(ERR_CLASS_FILE_FIRST, ulErr);
        return TblLogged(ulErr, 0, pszLocalPath);
    }
    const bool bReadOnly = (ulAccess & plat::kGenericWrite) == 0;
    std::uint64_t ullDevice = 0, ullInode = 0;
    if (!plat::GetFileIdentity(f, &ullDevice, &ullInode))
        return TblLogged(ERR_OPEN_FAILED, 0, pszLocalPath);

    std::memcpy(t.acTableName, pszLocalPath, nPath + 1);
    // No check writes: a repaired count is stored only once the open has
    // passed every check, so a refused table stays as it was. A read-only
    // open keeps the repaired count in memory.
    bool bCountRepaired = false;
    if (bJxb) {
        std::uint8_t aucHeader[JXB_HEADER_SIZE];
        ulErr = TblCheckTableHeader(pszLocalPath, f, aucHeader, t, stRequest.ucKind == 3, stRequest.pszPassword,
                                    &bCountRepaired);
        if (!ulErr && stRequest.ucKind == 3) WarnIfReadableByOthers(f, pszLocalPath);
        if (!ulErr && stRequest.bOldRequest && plat::GetU32(aucHeader + JXB_OFS_NEWER_OPTIONS) != 0)
            ulErr = TblLogged(ERR_CLIENT_TOO_OLD, 0, pszLocalPath);   // needs a newer client
    } else {
        std::uint8_t aucHeader[DBF_HEADER_SIZE];
        ulErr = TblCheckDbfHeader(pszLocalPath, f, aucHeader, t, &bCountRepaired);
    }
    if (ulErr) {
        TblResetOpenTable(t);
        return ulErr;
    }
    t.ucShortExtensions = stRequest.ucKind == 3 ? 1 : 0;
    t.ucLockingMode = ucMode;
    if (t.ucMemoType != TBL_MEMO_NONE) {
        // A pack that a crash stopped between its two renames is finished
        // (or its new files dropped) before the memo file is opened.
        if (!bReadOnly) TblDiscardPackLeftovers(pszLocalPath);
        ulErr = TblOpenMemoFile(t, ulAccess, stRequest.bShared, bShareReadOnly);
        if (ulErr) {
            LOG_ERROR(ulErr, 0, pszLocalPath);
            TblResetOpenTable(t);
            return ulErr;
        }
    }
    if (bCountRepaired && !bReadOnly) {
        ulErr = TblStoreRepairedCount(pszLocalPath, f, t);
        if (ulErr) {
            TblResetOpenTable(t);
            return ulErr;
        }
    }
    t.hTableFile = std::move(f);
    t.ullDevice = ullDevice;
    t.ullInode = ullInode;
    t.usShared = stRequest.bShared ? 1 : 0;
    t.ucReadOnly = bReadOnly ? 1 : 0;
    t.pstTempTable = stRequest.pstTempTable;
    t.usUseCount = 1;
    CountUp(gstTableCounters);
    return 0;
}

INTERNAL_ERROR TblOpenMemoFile(OPEN_TABLE &t, std::uint32_t ulAccess, bool bShared, bool bShareReadOnly)
{
    const INTERNAL_ERROR kFail = ERR_MEMO_OPEN_FAILED;
    const char *pszExt = t.ucMemoType == TBL_MEMO_DBT   ? ".dbt"
                         : t.ucMemoType == TBL_MEMO_FPT ? ".fpt"
                         : (t.ucShortExtensions ? ".xv" : ".jxv");
    std::string strMemo;
    const bool bFound = TblFindCompanionFile(t.acTableName, pszExt, strMemo);
    t.pszMemoFileName = new (std::nothrow) char[strMemo.size() + 1];
    if (!t.pszMemoFileName) return TblLogged(ERR_NO_MEMORY, 0, strMemo.c_str());
    std::memcpy(t.pszMemoFileName, strMemo.c_str(), strMemo.size() + 1);
    if (!bFound) return TblLogged(kFail, 0, strMemo.c_str());
    const std::uint32_t ulShare = !bShared ? 0 : bShareReadOnly ? plat::kFileShareRead
                                                                 : (plat::kFileShareRead | plat::kFileShareWrite);
    // The table's access and share mode, and no retries: the table file
    // already holds off other openers.
    plat::File m;
    if (!plat::CreateFile(strMemo, ulAccess, ulShare, plat::kOpenExisting, plat::kFileAttributeNormal, m))
        return TblLogged(kFail, 0, strMemo.c_str());
    if (t.ucMemoType == TBL_MEMO_DBT) {
        t.ulMemoBlockSize = MEMO_DBT_BLOCK_SIZE;
    } else {
        const INTERNAL_ERROR e =
            FptReadBlockSize(m, strMemo.c_str(), t.ucMemoType, t.ucLockingMode, &t.ulMemoBlockSize, &t.ucJxvHeaderVersion);
        if (e) return e;
    }
    t.hMemoFile = std::move(m);
    return 0;
}

INTERNAL_ERROR TblFindOpenTable(const char *pszLocalPath, const TBL_OPEN_REQUEST &stRequest,
                                std::uint32_t *pulTable, bool *pbFound)
{
    *pulTable = 0;
    *pbFound = false;
    std::uint64_t ullDevice = 0, ullInode = 0;
    const bool bExists = plat::GetPathIdentity(pszLocalPath, &ullDevice, &ullInode);
    if (bExists) {
        for (std::uint32_t i = 1; i < gulFileTableSize; ++i) {
            OPEN_TABLE &t = gpstFileTable[i];
            if (t.usUseCount == 0 || t.ullDevice != ullDevice || t.ullInode != ullInode)
                continue;
            *pbFound = true;
            if (t.ucReadOnly && !stRequest.bReadOnly) return TblLogged(ERR_FILE_ACCESS, 0, pszLocalPath);
            const bool bWantJxb = IsJxbKind(stRequest.ucKind);
            if (bWantJxb != (t.ucTableType == TBL_TYPE_JXB)) return TblLogged(ERR_OPEN_CORRUPT_TABLE, 0, pszLocalPath);
            // A dictionary open never joins a table entry, nor a table open a dictionary's.
            if (bWantJxb && (stRequest.ucKind == 3) != (t.ucShortExtensions != 0))
                return TblLogged(ERR_OPEN_CORRUPT_TABLE, 0, pszLocalPath);
            if (!stRequest.bSkipModeCheck) {
                const std::uint8_t ucMode = bWantJxb ? 1 : stRequest.ucLockingMode;
                if (ucMode != t.ucLockingMode) return TblLogged(ERR_BAD_OPEN_MODE, 0, pszLocalPath);
            }
            // The skip flag of a client's request never lets it join a table
            // that another work area holds exclusively (or take one shared
            // by others exclusively); only the server's own layers may.
            if (!(stRequest.bSkipModeCheck && stRequest.bInProcess) && (!stRequest.bShared || !t.usShared)) {
                LOG_ERROR(ERR_OPEN_EXCLUSIVE_ELSEWHERE, 0, pszLocalPath);
                return ERR_OPEN_FAILED;
            }
            ++t.usUseCount;
            *pulTable = i;
            return 0;
        }
    }
    std::uint32_t ulTable = 0;
    INTERNAL_ERROR e = TblAllocTable(&ulTable);
    if (e) return e;
    e = TblOpenTableFile(ulTable, pszLocalPath, stRequest);
    if (e) return e;
    *pulTable = ulTable;
    return 0;
}

void DbfCloseTable(std::uint32_t ulTable)
{
    if (ulTable == 0 || ulTable >= gulFileTableSize) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, 0, nullptr);
        return;
    }
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.usUseCount == 0) return;
    if (t.usUseCount >= 2) {
        --t.usUseCount;
        return;
    }
    if (t.ucHeaderChanged && t.ucLockingMode == 1 && t.hTableFile.IsOpen() && !t.ucReadOnly)
        DbfWriteEof(t, gucFlushEofOnAppend != 0);
    t.usUseCount = 0;
    {
        // The memo file first: once the table is on the disk, the values its
        // records refer to must be there too. A failure is logged with the name.
        plat::CsGuard guard(t.csMemoIo);
        if (t.hMemoFile.IsOpen()) {
            if (!t.ucReadOnly) FileFlush(&t.hMemoFile, 0, 0);
            t.hMemoFile.Close();
        }
    }
    {
        plat::CsGuard guard(t.csTableIo);
        if (t.hTableFile.IsOpen()) {
            if (!t.ucReadOnly) FileFlush(&t.hTableFile, 0, 0);
            t.hTableFile.Close();
        }
    }
    CountDown(gstTableCounters.ulInUse);
    if (t.pstTpsVisibility || t.pstTpsMemoVisibility) LOG_ERROR(ERR_TPS_LIST_NOT_EMPTY, 0, t.acTableName);
    if (t.ucDeleteOnClose) {
        plat::DeleteFile(t.acTableName);
        if (t.pszMemoFileName) plat::DeleteFile(t.pszMemoFileName);
    }
    // Values still held after a failed release (logged then) name blocks of
    // this file only: space lost rather than used twice by the next table.
    MemoPendingReleased(ulTable, 0);
    TblResetOpenTable(t);
}

INTERNAL_ERROR TblCloseWorkArea(std::uint32_t ulWorkArea)
{
    if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) {
        LOG_ERROR(ERR_WORK_AREA_TABLE, 0, nullptr);
        return ERR_WORK_AREA_TABLE;
    }
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    CountDown(gstWorkAreaCounters.ulInUse);
    if (w.ulOpenTable == 0 || w.ulOpenTable >= gulFileTableSize) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, w.ulOwner, nullptr);
        WyxReleaseWorkArea(ulWorkArea);
        MemFree(w.pucFilter);
        w = WORK_AREA{};
        return ERR_OPEN_TABLE_TABLE;
    }
    // What the work area still holds goes before the table: a JXB record it
    // appended but never wrote goes back to the free chain, then its locks,
    // then the appended records still in the table's write-behind cache.
    if (w.ulPendingAppend != 0 && gpstFileTable[w.ulOpenTable].ucTableType == TBL_TYPE_JXB)
        TblRecycleRecord(w.ulOwner, w.ulOpenTable, w.usHandle, w.ulPendingAppend);
    MemoSettlePending(w.ulOwner, w.ulOpenTable, w.usHandle, ulWorkArea, 0);   // memo values no update took
    LockReleaseWorkArea(w.ulOwner, w.usHandle, w.ulOpenTable);
    MoveUnlinkRIWorkArea(ulWorkArea);
    // Appended records still in the cache that cannot be written are lost:
    // the close answers that failure (logged where it failed).
    const INTERNAL_ERROR eCache = TblFreeRecordCache(w.ulOpenTable, w.ulOwner);
    const INTERNAL_ERROR eIndexes = IndexCloseWorkAreaIndexes(ulWorkArea);
    DbfCloseTable(w.ulOpenTable);
    if (w.pstCipher) {
        std::memset(static_cast<void *>(w.pstCipher), 0, sizeof(RC4_STATE));
        delete w.pstCipher;
    }
    delete[] w.stPageCache.pucBuffer;
    delete[] w.pulLinkedOrderFlags;
    delete[] w.pucColumnRights;
    delete[] w.pszDictionaryName;
    WyxReleaseWorkArea(ulWorkArea);
    MemFree(w.pucFilter);
    w = WORK_AREA{};
    return eCache ? eCache : eIndexes;
}

void DbfFreeWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulWorkArea, std::uint32_t ulTable)
{
    if (ulTable) DbfCloseTable(ulTable);
    if (ulWorkArea && ulWorkArea < gulWorkAreaTableSize) {
        if (gpstWorkAreaTable[ulWorkArea].ucInUse) CountDown(gstWorkAreaCounters.ulInUse);
        gpstWorkAreaTable[ulWorkArea] = WORK_AREA{};
    }
    if (gpstUserTable && ulConnection < gulUserTableEntries) {
        USER_ENTRY &u = gpstUserTable[ulConnection];
        if (u.pulHandleArray && usHandle && usHandle < u.usHandleCapacity) u.pulHandleArray[usHandle] = 0;
    }
}

INTERNAL_ERROR DbfAllocHandle(std::uint32_t ulConnection, std::uint16_t *pusHandle)
{
    *pusHandle = 0;
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    USER_ENTRY &u = gpstUserTable[ulConnection];
    const std::uint32_t ulCap = u.usHandleCapacity;
    if (u.pulHandleArray && u.usHandleCount < ulCap) {
        for (std::uint32_t h = std::uint32_t(u.usNextHandle) + 1; h < ulCap; ++h) {
            if (u.pulHandleArray[h] == 0) {
                *pusHandle = std::uint16_t(h);
                return 0;
            }
        }
        const bool bRoom = ulCap == 65535 ? u.usHandleCount < 65529 : double(u.usHandleCount) < 0.9369 * ulCap;
        if (bRoom) {
            const std::uint32_t ulFrom = u.ucHandleFlag ? 256 : 1;
            for (std::uint32_t h = ulFrom; h <= u.usNextHandle && h < ulCap; ++h) {
                if (u.pulHandleArray[h] == 0) {
                    *pusHandle = std::uint16_t(h);
                    return 0;
                }
            }
        }
    }
    if (ulCap >= 65535) return TblLogged(ERR_TOO_MANY_WORK_AREAS, ulConnection, nullptr);
    const std::uint32_t ulNewCap = ulCap >= 0x8000 ? 65535 : (ulCap ? ulCap * 2 : 512);
    auto *pulNew = static_cast<std::uint32_t *>(std::realloc(u.pulHandleArray, std::size_t(ulNewCap) * 4));
    if (!pulNew) return TblLogged(ERR_NO_MEMORY, ulConnection, nullptr);
    std::memset(pulNew + ulCap, 0, std::size_t(ulNewCap - ulCap) * 4);
    u.pulHandleArray = pulNew;
    u.usHandleCapacity = std::uint16_t(ulNewCap);
    // Slot 0 is never a handle, even in a fresh array.
    *pusHandle = std::uint16_t(ulCap ? ulCap : 1);
    return 0;
}

INTERNAL_ERROR TblResolvePath(char *pszPath)
{
    std::string strPath(pszPath);
    // Client paths use '\'; a text after ':' that reads as a positive
    // number (a port) also has its '/' turned.
    const std::size_t nColon = strPath.find(':');
    bool bTurn = nColon == std::string::npos;
    if (!bTurn) {
        char *pEnd = nullptr;
        const char *pStart = strPath.c_str() + nColon + 1;
        const long lValue = std::strtol(pStart, &pEnd, 10);
        bTurn = pEnd != pStart && lValue > 0;
    }
    // A Linux absolute path keeps its '/' (it must still lie in a data root).
    const bool bLinux = !strPath.empty() && strPath[0] == '/' && strPath.compare(0, 2, "//") != 0;
    if (bTurn && !bLinux)
        for (char &c : strPath)
            if (c == '/') c = '\\';

    for (int iPass = 0; iPass < 2; ++iPass) {
        const bool bDrive = strPath.size() >= 3 && strPath[1] == ':' && strPath[2] == '\\';
        if (bDrive || bLinux) break;
        // "C:/x" (the '/' kept above) and "C:x" are no drive paths.
        if (strPath.size() >= 2 && strPath[1] == ':') return TblLogged(ERR_FILE_NOT_FOUND, 0, pszPath);
        if (strPath.compare(0, 2, "\\\\") != 0) break;   // root-relative or relative: plat resolves it
        // UNC: \\server\share\rest.
        const std::size_t nServerEnd = strPath.find('\\', 2);
        if (nServerEnd == std::string::npos) return TblLogged(ERR_FILE_NOT_FOUND, 0, pszPath);
        const std::size_t nShareEnd = strPath.find('\\', nServerEnd + 1);
        if (nShareEnd == std::string::npos) return TblLogged(ERR_FILE_NOT_FOUND, 0, pszPath);
        if (iPass > 0) break;
        const std::string strShare = strPath.substr(nServerEnd + 1, nShareEnd - nServerEnd - 1);
        char acFolder[TBL_MAX_PATH + 1] = {};
        if (SvcLookupServerAlias(strShare.c_str(), acFolder, sizeof acFolder)) {
            std::string strNew = acFolder;
            if (strNew.empty() || (strNew.back() != '\\' && strNew.back() != '/')) strNew += '\\';
            strNew += strPath.substr(nShareEnd + 1);
            if (strNew.size() > TBL_MAX_PATH) return TblLogged(ERR_BAD_DATA_POINTER, 0, pszPath);
            strPath = strNew;
            continue;   // the alias's folder is resolved like any other path
        }
        break;
    }
    std::string strLocal;
    if (!plat::PathResolveClient(strPath, strLocal)) {
        // A path outside the data roots is one that cannot be opened.
        const bool bUnc = strPath.compare(0, 2, "\\\\") == 0 && plat::GetLastError() != plat::kErrAccessDenied;
        return TblLogged(bUnc ? ERR_DRIVE_INFORMATION : ERR_FILE_NOT_FOUND, 0, pszPath);
    }
    if (strLocal.size() > TBL_MAX_PATH) return TblLogged(ERR_BAD_DATA_POINTER, 0, pszPath);
    std::memcpy(pszPath, strLocal.c_str(), strLocal.size() + 1);
    return 0;
}
