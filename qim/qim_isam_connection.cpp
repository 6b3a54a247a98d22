// The storage connection: the SQL engine's in-process client-API connection,
// its open defaults, its last storage error with the diagnostic text, the
// table passwords a client sends with a statement, and the resolution of
// table names into paths that stay inside the connection's folders.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/api_engine.h"
#include "client/jexi.h"
#include "client/vuk_string.h"
#include "platform/file.h"
#include "platform/path.h"
#include "qim/qim_errors.h"
#include "qim/qim_isam.h"
#include "qim/qim_memory.h"
#include "qim/qim_workfile.h"
#include "runtime/errors.h"

namespace {

constexpr std::uint16_t kInProcess = 0x8000;
constexpr std::uint32_t kBadPasswordBlock = 9084;
constexpr std::uint32_t kEncryptedTable = 5098;
// What the client API answers for a table file that does not exist.
constexpr std::uint32_t kFileNotFound = 7041;
constexpr std::uint16_t kDefaultTablePath = 100;
constexpr std::uint16_t kTempTablePath = 102;
constexpr const char *kOdbcPrefix = "[Velmora][Kestralon SQL][OBX] ";

// Copies at most ulRoom - 1 characters and adds the NUL; a null source gives an empty string.
// ulRoom has to be at least 1, because ulRoom - 1 would wrap at 0. With room 6, "Anonymous" is
// stored as "Anony".
void CopyCut(char *pszOut, std::size_t ulRoom, const char *psz)
{
    const std::size_t n = psz ? strnlen(psz, ulRoom - 1) : 0;
    if (n) std::memcpy(pszOut, psz, n);
    pszOut[n] = 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Device and inode of a folder, links resolved; false when it is none.
bool FolderId(const std::string &strLocal, dev_t *pDev, ino_t *pIno)
{
    plat::PathStatus st;
    // A plain file fails here just as a missing path does, so the identity handed back belongs to
    // a folder.
    if (!plat::GetPathStatus(strLocal, &st) || !st.directory) return false;
    *pDev = dev_t(st.device);
    *pIno = ino_t(st.inode);
    return true;
}

// The folder the connection's path names: the path itself, or the folder
// of a dictionary file.
std::string ConnectionFolder(const QIM_ISAM_CONNECTION *c)
{
    std::string strLocal;
    if (!plat::PathResolve(c->szPath, strLocal)) return std::string();
    plat::PathStatus st;
    if (plat::GetPathStatus(strLocal, &st) && st.directory) return strLocal;
    // A path that is no folder, whether a file or nothing at all, yields its parent: "/data/app.x"
    // gives "/data". A separator at position 0 keeps one character, so "/app.x" gives "/" and not
    // an empty string, which QimIsamPathAllowed would skip.
    const std::size_t n = strLocal.find_last_of('/');
    return n == std::string::npos ? std::string() : strLocal.substr(0, n ? n : 1);
}

} // namespace

// Hands the code back, so that a caller can store and return an error in one statement. Without a
// connection the code is only returned.
std::uint32_t QimIsamSetError(QIM_ISAM_CONNECTION *c, std::uint32_t ulCode)
{
    if (c) c->ulLastError = ulCode;
    return ulCode;
}

// On success the caller owns *ppConnection and releases it with QimIsamDisconnect; on failure it
// stays null. As there is then no connection to hold the last error, the text goes to pszMessage,
// which needs QIM_ISAM_MESSAGE_SIZE bytes.
std::uint32_t QimIsamConnect(const char *pszPath, const char *pszDataSource, const std::uint32_t *phDictionary,
                             const char *pszUser, QIM_ISAM_CONNECTION **ppConnection, char *pszMessage)
{
    (void)pszDataSource;
    *ppConnection = nullptr;
    if (VukCheckThreadObjects() != 0) return QIM_ERR_ISAM_ERROR;
    pszMessage[0] = 0;
    // pcPasswords and pstTableList are not assigned below but are later walked and freed, so this
    // block has to come back zeroed.
    auto *c = static_cast<QIM_ISAM_CONNECTION *>(QimAlloc(sizeof(QIM_ISAM_CONNECTION)));
    if (!c) {
        QimGetErrorText(QIM_ERR_ISAM_ERROR, pszMessage, QIM_ISAM_MESSAGE_SIZE - 1);
        pszMessage[QIM_ISAM_MESSAGE_SIZE - 1] = 0;
        return QIM_ERR_ISAM_ERROR;
    }
    // An overlong path is refused before the copy below, since a shortened one would name another
    // place. A null path gets the same code.
    if (!pszPath || std::strlen(pszPath) > QIM_ISAM_PATH_MAX) {
        QimFree(c);
        QimGetErrorText(QIM_ERR_ISAM_PATH_TOO_LONG, pszMessage, QIM_ISAM_MESSAGE_SIZE - 1);
        pszMessage[QIM_ISAM_MESSAGE_SIZE - 1] = 0;
        return QIM_ERR_ISAM_PATH_TOO_LONG;
    }
    c->aulTransactionBehaviour[2] = 1;
    c->aulTransactionBehaviour[3] = 1;
    c->usTransactionCapable = 0;
    c->sReserved = -1;
    // The name "Anonymous" exists only in this field, which the rights check for indexes reads
    // later; the API itself receives a null user below.
    CopyCut(c->szUserName, sizeof c->szUserName, pszUser && *pszUser ? pszUser : "Anonymous");
    CopyCut(c->szPath, sizeof c->szPath, pszPath);
    const std::size_t n = std::strlen(c->szPath);
    // One trailing separator is dropped from the stored copy, so "/data/" becomes "/data". The n >
    // 1 test keeps a lone "/". JexConnect60 still gets the path as the caller wrote it.
    if (n > 1 && IsSeparator(c->szPath[n - 1])) c->szPath[n - 1] = 0;
    JexNullTerminateStrings(1);
    // The table, character, lock, rights and memo settings are passed on as they stand when
    // QimIsamFinishCreateTable creates a table.
    c->usTableType = 3;
    c->usCharType = 1;
    c->usLockType = 1;
    c->usRightsOption = 2;
    c->usMemoBlockSize = 0;
    c->usOne = 1;
    c->aucOptionBytes[1] = 1;

    std::uint32_t h = 0;
    const std::uint32_t e = JexConnect60(pszPath, kInProcess, pszUser && *pszUser ? pszUser : nullptr,
                                         reinterpret_cast<const char *>(phDictionary), 0, &h);
    if (e != 0) {
        QimFree(c);
        std::uint32_t ulCode = 0;
        std::uint16_t usLength = QIM_ISAM_MESSAGE_SIZE;
        // One byte larger than the length announced to the API and zeroed, so a text that fills
        // the whole length still ends inside the array.
        char ac[QIM_ISAM_MESSAGE_SIZE + 1] = {};
        if (JexGetLastError(&ulCode, ac, &usLength) != 0) ac[0] = 0;
        CopyCut(pszMessage, QIM_ISAM_MESSAGE_SIZE, ac);
        return QIM_ERR_ISAM_ERROR;
    }
    c->hConnection = h;
    // This flag steers later work: the type list below, the default folder in
    // QimIsamResolveTableName, the extra folders in QimIsamPathAllowed and whether a created table
    // reports its file name.
    c->ucDictionary = phDictionary && *phDictionary ? 1 : 0;
    c->pstTypes = c->ucDictionary ? QimIsamDictionaryTypes(&c->usTypeCount) : QimIsamJxbTypes(&c->usTypeCount);
    std::memcpy(c->szDefaultExtension, ".jxb", 5);
    *ppConnection = c;
    return 0;
}

// Takes null. The API handle is closed first, then the memory hanging off the connection is freed,
// and the connection itself last.
void QimIsamDisconnect(QIM_ISAM_CONNECTION *c)
{
    if (!c) return;
    JexDisconnect(c->hConnection);
    // The tables catalogue's list is built and owned by the catalogues; its
    // entries are plain blocks.
    struct ENTRY {
        // Only this link is read, so it has to be the first member of whatever the catalogues
        // allocate for an entry.
        ENTRY *pNext;
    };
    for (auto *p = reinterpret_cast<ENTRY *>(c->pstTableList); p;) {
        // The link is read before the entry that holds it is freed.
        ENTRY *pNext = p->pNext;
        QimFree(p);
        p = pNext;
    }
    QimFree(c->pcPasswords);
    QimFree(c);
}

// Replaces the whole set. The old passwords are gone even when the new block is refused, and a
// null or empty block simply clears them. The block is a run of name and password pairs closed by
// an empty name: "T1\0pw\0\0" is 7 bytes.
std::uint32_t QimIsamSetTablePasswords(QIM_ISAM_CONNECTION *c, const char *pcBlock, std::uint32_t ulLength)
{
    c->ulLastError = 0;
    QimFree(c->pcPasswords);
    c->pcPasswords = nullptr;
    if (!pcBlock || ulLength == 0) return 0;
    // The length test comes first, so that ulLength - 2 cannot wrap and read outside the block.
    if (ulLength < 2 || pcBlock[ulLength - 1] != 0 || pcBlock[ulLength - 2] != 0) {
        LOG_ERROR(ErrMake(ERR_CLASS_INTERNAL, kBadPasswordBlock), 0, "table password block");
        return QimIsamSetError(c, kBadPasswordBlock);
    }
    // Two more NULs: a last name without a password ("name\0\0") still
    // ends the walk inside the copy.
    c->pcPasswords = static_cast<char *>(QimAlloc(std::size_t(ulLength) + 2));
    if (!c->pcPasswords) return QimIsamSetError(c, QIM_ERR_ISAM_MEMORY);
    std::memcpy(c->pcPasswords, pcBlock, ulLength);
    return 0;
}

// Null means the table is not listed, while an empty string means it is listed without a password.
// The first match wins over later duplicates. The result points into the connection's copy and
// dies with the next QimIsamSetTablePasswords or QimIsamDisconnect.
const char *QimIsamFindTablePassword(QIM_ISAM_CONNECTION *c, const char *pszTable)
{
    // The copy ends with four NULs, so a name and its password always end
    // inside it; the walk stops at the empty name.
    for (const char *p = c->pcPasswords; p && *p;) {
        const char *pszPassword = p + std::strlen(p) + 1;
        if (VukStrCmpI(p, pszTable) == 0) return pszPassword;
        p = pszPassword + std::strlen(pszPassword) + 1;
    }
    return nullptr;
}

// A listed password is applied without asking whether the table is encrypted; the question is put
// only when there is none. The code is returned but not stored as the connection's last error,
// which is left to the caller.
std::uint32_t QimIsamCheckTableEncryption(QIM_ISAM_CONNECTION *c, const char *pszTable, std::uint32_t hTable)
{
    if (const char *pszPassword = QimIsamFindTablePassword(c, pszTable)) return JexEnableEncryption(hTable, pszPassword);
    std::uint16_t b = 0;
    if (std::uint32_t e = JexIsTableEncrypted(hTable, &b)) return e;
    if (b) return JexSetLastError(kEncryptedTable, "Password is required to open encrypted table!");
    return 0;
}

// Copies five characters and the NUL, so pszState needs six bytes. The state is the same for every
// error.
void QimIsamGetSqlState(char *pszState) { std::memcpy(pszState, "HY000", 6); }

std::uint32_t QimIsamGetErrorText(QIM_ISAM_CONNECTION *c, char *pszBuffer)
{
    const std::uint32_t ulCode = c->ulLastError;
    pszBuffer[0] = 0;
    // Codes from 2000 to 2300 have their text in the engine's own table; all others, 0 included,
    // are looked up through the client API.
    if (ulCode >= 2000 && ulCode <= 2300) {
        QimGetErrorText(ulCode, pszBuffer, QIM_ISAM_MESSAGE_SIZE - 1);
    } else {
        char acState[6];
        QimIsamGetSqlState(acState);
        // The state is written twice, so the text opens with "HY000 HY000 [Velmora]" and the API's
        // message follows the prefix.
        int n = std::snprintf(pszBuffer, QIM_ISAM_MESSAGE_SIZE, "%s %s %s", acState, acState, kOdbcPrefix);
        if (n < 0) n = 0;
        char *pszRest = pszBuffer + n;
        const std::size_t ulRest = QIM_ISAM_MESSAGE_SIZE - std::size_t(n);
        std::uint32_t ulApi = 0;
        std::uint16_t usLength = std::uint16_t(ulRest);
        if (JexGetLastError(&ulApi, pszRest, &usLength) != 0) *pszRest = 0;
        // The API's last error may stem from a later call than the one stored here. Its text is
        // kept only when the codes agree; otherwise the text is fetched by the stored code and
        // overwrites it.
        if (ulApi != ulCode) {
            // The length was passed by address and may have been changed, so it is set again
            // before the second call.
            usLength = std::uint16_t(ulRest);
            if (JexGetErrorString(ulCode, pszRest, &usLength) != 0) *pszRest = 0;
        }
    }
    pszBuffer[QIM_ISAM_MESSAGE_SIZE - 1] = 0;
    return ulCode;
}

namespace {

// Ends the API connection's open transaction, when it has one.
std::uint32_t EndTransaction(QIM_ISAM_CONNECTION *c, bool bCommit)
{
    c->ulLastError = 0;
    std::uint16_t b = 0;
    if (std::uint32_t e = JexInTransaction(c->hConnection, &b)) return QimIsamSetError(c, e);
    // With nothing open, both commit and rollback succeed without doing anything.
    if (!b) return 0;
    const std::uint32_t e = bCommit ? JexCommitTransaction(c->hConnection) : JexRollbackTransaction(c->hConnection);
    return e ? QimIsamSetError(c, e) : 0;
}

} // namespace

std::uint32_t QimIsamCommit(QIM_ISAM_CONNECTION *c) { return EndTransaction(c, true); }

std::uint32_t QimIsamRollback(QIM_ISAM_CONNECTION *c) { return EndTransaction(c, false); }

void QimIsamFree(void *pv, QIM_ISAM_CONNECTION *c)
{
    QimFree(pv);
    if (c) c->ulLastError = 0;
}

// The number is put together low byte first whatever the host's byte order: the bytes 1, 2, 0, 0
// give 513. *pulUser is written only on success.
std::uint32_t QimIsamGetUserNumber(QIM_ISAM_CONNECTION *c, std::uint32_t *pulUser)
{
    c->ulLastError = 0;
    std::uint8_t auc[8] = {};
    if (std::uint32_t e = JexGetRILookupInfo(c->hConnection, nullptr, auc)) return QimIsamSetError(c, e);
    *pulUser = std::uint32_t(auc[0]) | std::uint32_t(auc[1]) << 8 | std::uint32_t(auc[2]) << 16 |
               std::uint32_t(auc[3]) << 24;
    return 0;
}

// Only a leading separator or a ':' anywhere counts. "/x" and "C:x" are qualified, but "sub/x" is
// not and is still joined to a folder by QimIsamMakeTablePath.
bool QimIsamIsQualified(const char *pszName)
{
    return pszName && (IsSeparator(pszName[0]) || std::strchr(pszName, ':') != nullptr);
}

// Both outputs need 261 bytes. A bare name gets the connection's path as its directory; here a
// separator at any position makes the name a path, unlike in QimIsamIsQualified.
std::uint32_t QimIsamSplitTablePath(QIM_ISAM_CONNECTION *c, const char *pszPath, char *pszDirectory, char *pszName)
{
    c->ulLastError = 0;
    if (!std::strpbrk(pszPath, "\\/:")) {
        CopyCut(pszDirectory, 261, c->szPath);
        CopyCut(pszName, 261, pszPath);
        return 0;
    }
    std::uint16_t us = 261;
    if (std::uint32_t e = JexExtractPathPart(4, pszPath, pszDirectory, &us)) return QimIsamSetError(c, e);
    us = 261;
    if (std::uint32_t e = JexExtractPathPart(6, pszPath, pszName, &us)) return QimIsamSetError(c, e);
    const std::size_t n = std::strlen(pszDirectory);
    if (n > 0 && IsSeparator(pszDirectory[n - 1])) pszDirectory[n - 1] = 0;
    return 0;
}

// Joins folder, name and extension: "/data", "orders" and ".jxb" give "/data/orders.jxb". It
// neither checks the folder nor stores an error on a connection; callers do both. ulMax leaves out
// the NUL, so pszOut needs ulMax + 1 bytes.
std::uint32_t QimIsamMakeTablePath(const char *pszDirectory, const char *pszName, const char *pszExtension,
                                   std::size_t ulMax, char *pszOut)
{
    std::string s;
    if (!QimIsamIsQualified(pszName) && pszDirectory && *pszDirectory) {
        s = pszDirectory;
        // The first separator in the folder decides the style of the one added; a folder without
        // any gets a backslash.
        const char *pSep = std::strpbrk(pszDirectory, "\\/");
        if (!IsSeparator(s.back())) s += pSep ? *pSep : '\\';
    }
    s += pszName;
    // A dot counts as an extension only after the last separator. "/data.v1/orders" finds the '/'
    // and still gets the extension, while "orders.dbf" keeps its own.
    const std::size_t n = s.find_last_of(".\\/");
    if (pszExtension && (n == std::string::npos || s[n] != '.')) s += pszExtension;
    if (s.size() > ulMax) return QIM_ERR_ISAM_PATH_TOO_LONG;
    std::memcpy(pszOut, s.c_str(), s.size() + 1);
    return 0;
}

bool QimIsamPathAllowed(QIM_ISAM_CONNECTION *c, const char *pszPath)
{
    // Compared by device and inode of the folder that would hold the file,
    // so that case folding and links cannot pass a folder for another.
    std::string strLocal;
    if (!plat::PathResolveClient(pszPath, strLocal)) return false;
    const std::size_t n = strLocal.find_last_of('/');
    if (n == std::string::npos) return false;
    dev_t dev = 0;
    ino_t ino = 0;
    // The file need not exist yet, but its folder must. Folders are compared for equality, so a
    // file in a subfolder of an allowed folder is refused unless that subfolder is itself in the
    // list.
    if (!FolderId(strLocal.substr(0, n ? n : 1), &dev, &ino)) return false;
    std::vector<std::string> folders = {ConnectionFolder(c), QimWorkFolder()};
    // A dictionary's default table and temporary paths are its folders too.
    for (std::uint16_t usProperty : {kDefaultTablePath, kTempTablePath}) {
        if (!c->ucDictionary) break;
        char ac[QIM_ISAM_PATH_MAX + 2] = {};
        std::uint16_t us = QIM_ISAM_PATH_MAX;
        std::string strResolved;
        if (JexDDGetDatabaseProperty(c->hConnection, usProperty, ac, &us) == 0 && ac[0] &&
            plat::PathResolveClient(ac, strResolved))
            folders.push_back(strResolved);
        // A property that cannot be read only leaves its folder out of the list; its error must
        // not linger as the API's last one.
        JexClearLastError();
    }
    for (const std::string &strFolder : folders) {
        dev_t d = 0;
        ino_t i = 0;
        if (!strFolder.empty() && FolderId(strFolder, &d, &i) && d == dev && i == ino) return true;
    }
    return false;
}

// A refused name is reported with the code of a missing table file, so the answer does not reveal
// whether the file exists. The name in the text is cut to 299 characters.
std::uint32_t QimIsamRefuseName(QIM_ISAM_CONNECTION *c, const char *pszName)
{
    char ac[300];
    std::snprintf(ac, sizeof ac, "%s", pszName);
    return QimIsamSetError(c, JexSetLastError(kFileNotFound, ac));
}

std::uint32_t QimIsamResolveTableName(QIM_ISAM_CONNECTION *c, const char *pszName, char *pszOut)
{
    // A '#' name is passed on as it is, without folder, extension or folder check.
    if (pszName[0] == '#') {
        CopyCut(pszOut, 261, pszName);
        return 0;
    }
    // A dictionary's tables go to its default table path, else beside it.
    std::string strFolder = c->szPath;
    if (c->ucDictionary) {
        char ac[QIM_ISAM_PATH_MAX + 2] = {};
        std::uint16_t us = QIM_ISAM_PATH_MAX;
        if (JexDDGetDatabaseProperty(c->hConnection, kDefaultTablePath, ac, &us) == 0 && ac[0]) {
            strFolder = ac;
        } else {
            JexClearLastError();
            // Without a default table path the dictionary's own folder serves: "/data/app.x" gives
            // "/data". A path without a separator leaves the folder empty, and the name then
            // stands alone.
            const std::size_t n = strFolder.find_last_of("\\/");
            strFolder = n == std::string::npos ? std::string() : strFolder.substr(0, n ? n : 1);
        }
    }
    if (std::uint32_t e = QimIsamMakeTablePath(strFolder.c_str(), pszName, c->szDefaultExtension, QIM_ISAM_PATH_MAX, pszOut))
        return QimIsamSetError(c, e);
    // The check runs on the finished path, because the name itself may be qualified or climb out
    // with "..".
    if (!QimIsamPathAllowed(c, pszOut)) return QimIsamRefuseName(c, pszName);
    return 0;
}
