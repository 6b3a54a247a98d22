// The engine connection.
#include "client/vuk_connection.h"

#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_procedures.h"
#include "dictionary/dd_ri_run.h"

#include <cstring>
#include <string.h>   // explicit_bzero
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_requests.h"
#include "client/vuk_index.h"
#include "client/vuk_table.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "runtime/util.h"
#include "table/work_area.h"

CCONNECTION::CCONNECTION(const char *pszServerName, const char *pszConnectPath, std::uint16_t usServerKinds,
                         std::uint8_t ucModeIn, const char *pszUser, const char *pszPassword, std::uint32_t ulOptionsIn)
    : ucMode(ucModeIn), ulOptions(ulOptionsIn)
{
    SetLetter(VUK_LETTER_CONNECTION);
    (void)usServerKinds;
    if (pszUser) strUser = pszUser;
    if (pszPassword && *pszPassword) strPassword.assign(pszPassword, strnlen(pszPassword, 20));
    if (pszConnectPath) {
        strConnectPath = pszConnectPath;
        if (!strConnectPath.empty() && (strConnectPath.back() == '\\' || strConnectPath.back() == '/'))
            strConnectPath.pop_back();
    }
    pTask = VukGetTaskObject();
    ulResult = vqServerConnect(this);
    if (ulResult) return;
    if (pTask) ucExact = pTask->ucExact;
    if (pszServerName) std::strncpy(szServerName, pszServerName, sizeof szServerName - 1);
    tables.Sort(VUK_KIND_SORT_KEY);
    memTables.Sort(VUK_KIND_NAME);
    if (ucMode != 0 && VukStrCmpI(strUser.c_str(), "JEXSYS") == 0) SetLetter(VUK_LETTER_ADMIN_CONNECTION);
}

CCONNECTION::~CCONNECTION()
{
    // The transaction is the served client's own, begun and ended by it or
    // through the engine's transaction calls: an engine connection that
    // goes away (the end of an extension's call) leaves it as it is.
    // Procedure containers shut down first: their Shutdown may still use
    // the connection's tables.
    DdShutdownProcedureContainers(this);
    // Rule graphs detach from the server before their tables close.
    DdReleaseRIGraphs(this);
    DestroyTables();
    // The user's password in the clear goes with the connection.
    explicit_bzero(strPassword.data(), strPassword.size());
}

void CCONNECTION::DestroyTables()
{
    // The connection's own dictionary goes first: the dictionaries it opened
    // through links are objects of this connection as well, and it destroys
    // them itself (taken in list order, they would be destroyed twice).
    RestoreHomeDictionary();
    if (auto *d = static_cast<CDICTIONARY *>(pvDictionary); d && !hDictionaryOwner && d->pConnection == this) {
        pvDictionary = nullptr;
        VukDeleteObject(d);
    }
    // A table removes itself from the list when it is destroyed.
    while (std::uint16_t n = tables.Count()) {
        CBASE_OBJECT *p = tables.GetLast();
        if (p && p->Letter() == VUK_LETTER_TABLE) VukDeleteObject(static_cast<CTABLE *>(p));
        if (tables.Count() == n) {
            tables.GetLast(); // an entry that did not leave by itself never stops the walk
            tables.RemoveCurrent();
        }
    }
}

void CCONNECTION::FollowDictionaryOwner()
{
    // The owner is looked at before any dictionary it may have destroyed.
    if (!hDictionaryOwner) {
        if (pvHomeDictionary) ForgetGoneDictionary(nullptr);
        return;
    }
    CBASE_OBJECT *p = VukLookupHandle(hDictionaryOwner);
    const bool bConnection = p && (p->Letter() == VUK_LETTER_CONNECTION || p->Letter() == VUK_LETTER_ADMIN_CONNECTION);
    if (bConnection && static_cast<CCONNECTION *>(p)->HomeDictionary() == HomeDictionary() &&
        !static_cast<CCONNECTION *>(p)->hDictionaryOwner) {
        if (pvHomeDictionary) ForgetGoneDictionary(nullptr);
        return;
    }
    pvDictionary = nullptr;
    pvHomeDictionary = nullptr;
    hDictionaryOwner = 0;
}

bool CCONNECTION::IsAdminUser() const
{
    if (!HasDictionary()) return false;
    const char *a = strUser.c_str(), *b = "JEXSYS";
    for (; *a && *b; ++a, ++b)
        if ((*a & ~0x20) != *b) return false;
    return *a == 0 && *b == 0;
}

std::uint32_t CCONNECTION::SetDateFormat(const char *pszFormat)
{
    char acFormat[VUK_DATE_FORMAT_SIZE];
    if (std::uint32_t e = VukCheckDateFormat(pszFormat, acFormat)) return e;
    if (std::strcmp(acFormat, szDateFormat) == 0) return 0;
    std::memcpy(szDateFormat, acFormat, sizeof szDateFormat);
    const std::size_t n = std::strlen(pszFormat);
    return vqSetCommand(this, 3, 0, reinterpret_cast<const std::uint8_t *>(pszFormat), std::uint32_t(n + 1), nullptr,
                        nullptr);
}

const char *CCONNECTION::GetDateFormatText() const
{
    if (szDateFormat[0] || !pTask) return szDateFormat;
    return pTask->szDateFormat;
}

std::uint32_t CCONNECTION::GetDateFormat(char *pucBuffer, std::uint16_t *pusLength)
{
    const char *p = GetDateFormatText();
    return pTask->CopyOut(pucBuffer, pusLength, p, std::uint32_t(std::strlen(p)));
}

std::uint32_t CCONNECTION::GetServerName(char *pucBuffer, std::uint16_t *pusLength)
{
    return pTask->CopyOut(pucBuffer, pusLength, szServerName, std::uint32_t(std::strlen(szServerName)));
}

std::uint32_t CCONNECTION::Reset()
{
    // The served client's transaction is not the engine's to end (see the
    // destructor); the flag follows it again at the next transaction call.
    ucInTransaction = 0;
    DestroyTables();
    if (ucMode != 0) return 0;
    return vqSetCommand(this, 50, 0, nullptr, 0, nullptr, nullptr);
}

std::uint32_t CCONNECTION::FindTable(const char *pszName, bool bResolve, CTABLE **ppTable)
{
    *ppTable = nullptr;
    char acName[VUK_DEFAULT_PATH_SIZE] = {};
    if (!pszName || strnlen(pszName, VUK_DEFAULT_PATH_SIZE) >= VUK_DEFAULT_PATH_SIZE)
        return JexSetLastError(ERR_API_BAD_PATH, nullptr);
    std::strcpy(acName, pszName);
    if (bResolve && pTask)
        if (std::uint32_t e = pTask->ResolveTablePath(false, 2, acName, 2)) return e;
    // The list is sorted by handle, so a name is looked for entry by entry;
    // a table open for a caller comes before a cached open of the same file.
    bool bCached = false;
    for (std::uint16_t i = 0; i < tables.Count(); ++i) {
        CBASE_OBJECT *p = tables.At(i);
        if (!p || p->Letter() != VUK_LETTER_TABLE) continue;
        auto *t = static_cast<CTABLE *>(p);
        if (VukStrCmpI(t->szPath, acName) != 0) continue;
        if (t->ucOpenState & (VUK_OPEN_CACHED_TABLE | VUK_OPEN_CACHED_CURSOR)) {
            bCached = true;
            continue;
        }
        *ppTable = t;
        return 0;
    }
    if (bCached) return JexSetLastError(ERR_API_TABLE_IN_CACHE, "  Table is closed in cache.");
    return JexSetLastError(ERR_API_OBJECT_NOT_FOUND, nullptr);
}

std::uint32_t CCONNECTION::DeleteFile(const char *pszPath, bool bForce, bool bFlushCache)
{
    // No table this connection keeps cached may hold the file open.
    if (bFlushCache) FlushCache();
    if (!pszPath || !*pszPath) return JexSetLastError(ERR_API_NO_FILE, nullptr);
    char acPath[VUK_MAX_PATH + 1] = {};
    if (std::strlen(pszPath) > VUK_MAX_PATH) return JexSetLastError(ERR_API_BAD_PATH, nullptr);
    std::strcpy(acPath, pszPath);
    if (usServerKind != 1 && ucMode == 0) {
        if (IsAdminUser() || bForce) {
            if (std::uint32_t e = PathNormalizeServerPath(4, acPath)) return JexSetLastError(e, nullptr);
            return vqSetCommand(this, 41, 0, reinterpret_cast<const std::uint8_t *>(acPath),
                                std::uint32_t(std::strlen(acPath) + 1), nullptr, nullptr);
        }
        if (usServerKind == 4) return JexSetLastError(ERR_API_NO_RIGHTS, nullptr);
    }
    // A client path: it resolves only inside the server's data roots, and
    // a file that anyone holds open is refused, never deleted under them.
    char acLocal[TBL_MAX_PATH + 1] = {};
    std::strncpy(acLocal, acPath, TBL_MAX_PATH);
    if (TblResolvePath(acLocal) != 0) return JexSetLastError(ERR_API_NO_FILE, nullptr);
    if (plat::DeleteFile(acLocal)) return 0;
    const plat::ErrorCode e = plat::GetLastError();
    if (e == plat::kErrFileNotFound || e == plat::kErrPathNotFound) return JexSetLastError(ERR_API_NO_FILE, nullptr);
    return JexSetLastError(ERR_API_NO_RIGHTS, nullptr);
}

void CCONNECTION::SetExact(std::uint8_t ucValue, bool bApply)
{
    ucExact = ucValue;
    if (!bApply) return;
    for (std::uint16_t i = 0; i < tables.Count(); ++i)
        if (CBASE_OBJECT *p = tables.At(i); p && (p->Letter() == VUK_LETTER_TABLE || p->Letter() == VUK_LETTER_CURSOR))
            static_cast<CTABLE *>(p)->ucExact = ucValue;
}

std::uint32_t CCONNECTION::DeleteTable(CTABLE *t, bool bForce)
{
    constexpr std::uint16_t kServerKindInternet = 4;
    if (t->bInMemory) return DeleteMemTable(t);
    if (t->bServerNamed) {
        // A temporary table goes with its close.
        t->CloseTable();
        VukDeleteObject(t);
        return VukGetLastErrorValue() & 0xFFFF;
    }
    if (t->ulDictionaryId && !bForce) {
        // Without the dictionary's table name there is nothing to remove it by.
        VukDeleteObject(t);
        return JexSetInternalError(5132, __FILE__, __LINE__);
    }
    if (usServerKind == kServerKindInternet) bForce = true;
    // Every file is closed first; the table file goes first of all, so a
    // table whose file cannot be deleted (held open elsewhere) keeps its
    // memo and index files, and the structural index goes too (left
    // behind, it would open with the next table of that name).
    const std::uint32_t ulPending = VukGetLastErrorValue();
    std::vector<std::string> indexes;
    while (!t->indexFiles.empty()) {
        CINDEX_FILE *f = t->indexFiles.front();
        indexes.emplace_back(f->szName);
        VukDeleteObject(f);
        if (indexes.back().size() > VUK_MAX_PATH) {
            VukDeleteObject(t);
            return JexSetInternalError(5005, __FILE__, __LINE__);
        }
    }
    if (!ulPending) JexClearLastError();
    const std::string path = t->szPath;
    if (path.size() > VUK_MAX_PATH) {
        VukDeleteObject(t);
        return JexSetInternalError(5005, __FILE__, __LINE__);
    }
    const bool bMemo = t->bHasMemo;
    const std::uint16_t usType = t->usTableType;
    const bool bFlush = t->bShared && !(t->ulOptions & VUK_OPEN_NO_TRANSACTIONS);
    const std::uint32_t ec = t->CloseTable();
    VukDeleteObject(t);
    if (ec) return JexSetLastError(5054, "Couldn't close table.");
    if (std::uint32_t e = DeleteFile(path.c_str(), bForce, bFlush)) return e;
    std::uint32_t ulFirst = 0;
    for (const std::string &name : indexes) {
        const std::uint32_t e = DeleteFile(name.c_str(), bForce, true);
        if (e && !ulFirst) ulFirst = e;
    }
    if (bMemo) {
        std::string memo = path;
        const auto dot = memo.find_last_of('.');
        const auto sep = memo.find_last_of("/\\");
        if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) memo.erase(dot);
        memo += usType == VUK_TABLE_JXB ? ".jxv" : usType == VUK_TABLE_CDX ? ".fpt" : ".dbt";
        DeleteFile(memo.c_str(), false, true);
    }
    return ulFirst;
}

std::uint32_t CCONNECTION::MakeTempTableName(char *pszOut)
{
    pszOut[0] = 0;
    // The folder: the dictionary's temporary folder, else the connect path,
    // or the connection path after connect.
    std::string strFolder = strConnectPath.empty() ? strConnectionPath : strConnectPath;
    if (auto *d = static_cast<CDICTIONARY *>(pvDictionary)) {
        char acTemp[VUK_MAX_PATH + 1] = {};
        std::uint16_t usLength = sizeof acTemp;
        if (std::uint32_t e = d->GetDatabaseProperty(DD_DB_TEMP_PATH | DD_PROPERTY_SERVER,
                                                     reinterpret_cast<std::uint8_t *>(acTemp), &usLength))
            return e;
        strFolder.assign(acTemp, strnlen(acTemp, sizeof acTemp));
    }
    char acFolder[VUK_MAX_PATH + 1] = {};
    if (strFolder.size() + 1 > VUK_MAX_PATH) return JexSetInternalError(ERR_API_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    std::memcpy(acFolder, strFolder.data(), strFolder.size());
    if (!strFolder.empty() && strFolder.back() != '\\' && strFolder.back() != '/')
        acFolder[strFolder.size()] = strFolder.find('/') != std::string::npos ? '/' : '\\';
    if (UtilMakeTempFileName(acFolder, pszOut, VUK_MAX_PATH + 1) != 0)
        return JexSetInternalError(ERR_API_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    return 0;
}

bool VukPathOnOtherServer(const char *pszPath)
{
    auto sep = [](char ch) { return ch == '/' || ch == '\\'; };
    // Only a UNC path or the "server:" form names a server at all; a folder
    // path (a leading "/" included) or a drive is on this one.
    const char *pcColon = std::strchr(pszPath, ':');
    const bool bUnc = sep(pszPath[0]) && sep(pszPath[1]);
    const bool bServerForm = pcColon && pcColon - pszPath > 1 && !sep(pszPath[0]);
    if (!bUnc && !bServerForm) return false;
    char acServer[64] = {};
    if (PathGetServerName(0, pszPath, acServer) != 0 || !acServer[0]) return false;
    return VukStrCmpI(acServer, plat::PathComputerName().c_str()) != 0;
}

bool CCONNECTION::SameServerAs(const CCONNECTION &o) const
{
    auto other = [](const CCONNECTION &c) {
        return VukPathOnOtherServer((c.strConnectPath.empty() ? c.strConnectionPath : c.strConnectPath).c_str());
    };
    const bool bOther = other(*this), bOtherO = other(o);
    if (!bOther && !bOtherO) return true;
    return bOther && bOtherO && VukStrCmpI(szServerName, o.szServerName) == 0;
}

void CCONNECTION::DropConnectPath()
{
    strConnectionPath = std::move(strConnectPath);
    strConnectPath.clear();
}
