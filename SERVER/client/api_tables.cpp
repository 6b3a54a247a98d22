// Exports that open, create, close and find tables and report a table's
// identity and open settings.
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/api_checks.h"
#include "client/vuk_connection.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_utility.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/crypt.h"
#include "runtime/util.h"
#include "table/work_area.h"

namespace {

// The low bits split into ways of opening and access rights. Bits 0x10 to 0x80 are the table's
// rights bits 1, 2, 4 and 8 shifted left by four, which is how JexGetTableOpenOptions builds them
// again.
constexpr std::uint32_t kOpenExclusive = 0x1;
constexpr std::uint32_t kOpenReadOnly = 0x2;
constexpr std::uint32_t kOpenShared = 0x4;
constexpr std::uint32_t kOpenRead = 0x10;
constexpr std::uint32_t kOpenWriteRights = 0x20 | 0x40 | 0x80;
constexpr std::uint32_t kOpenReindexOnMismatch = 0x100;
constexpr std::uint32_t kOpenIgnoreMismatch = 0x200;
constexpr std::uint32_t kOpenTemporary = 0x2000;
constexpr std::uint32_t kOpenCursor = 0x10000;
constexpr std::uint32_t kOpenSqlText = 0x200000;
constexpr std::uint32_t kOpenNoTransactions = 0x400000;
// Bits that OpenOptionsCheck turns down with a parameter 8 error. A new open option needs its bit
// cleared here as well, or each open that uses it fails.
constexpr std::uint32_t kOpenRefused = 0xFF90DC00;

constexpr std::uint32_t kCreateMemory = 0x400;
constexpr std::uint32_t kCreateFree = 0x1000;
constexpr std::uint32_t kCreateTemporary = 0x2000;
constexpr std::uint32_t kCreateAddToDictionary = 0x4000;
constexpr std::uint32_t kCreateRecord = 0x8000;
constexpr std::uint32_t kCreateUniqueName = 0x100000;
// Bits Create turns down. 0x100000 (kCreateUniqueName) is among them, so Create has to clear that
// bit once it has made the name and before it tests this mask.
constexpr std::uint32_t kCreateRefused = 0xFF770BFF;

// On an open this type leaves the real type to the dictionary and needs a dictionary connection;
// on a creation it simply means JXB.
constexpr std::uint16_t kTypeDictionary = 0;
constexpr std::uint16_t kTypeJxb = 3;
// Accepted on creation alone, where it becomes type 3 plus kCreateFree. JexOpenTable refuses any
// type above 3.
constexpr std::uint16_t kTypeFreeJxb = 69;

constexpr std::uint16_t kServerKindInternet = 4;

// Table set command that excludes a table from transactions.
constexpr std::uint8_t kSetNoTransactions = 48;

// The pseudo tables of the procedure or trigger running on the connection:
// "__input" and "__output" open the context's input and output tables as
// JXB tables ("#name" a temporary one). "__old", "__new" and "__error" open
// the tables of the running trigger or procedure call (the server's own
// names); without a call, like a context without the name, they open as
// given.
// The context's name is the caller's text: it is read as any input string.
// *pbProcedure: the table is one of the procedure's (a pseudo name, or the
// context's input or output name given plainly), which stays out of
// transactions and closes for good.
std::uint32_t ResolvePseudoTable(CCONNECTION *c, char *pszName, std::uint16_t *pusType, std::uint32_t *pulOptions,
                                 bool *pbProcedure)
{
    *pbProcedure = false;
    // Without a connection there is no procedure context, so the name stays as the caller gave it.
    if (!c) return 0;
    // A plain name equal to the context's input or output table counts as a procedure table too,
    // though its name, type and options stay unchanged. An unreadable context name is passed over
    // here; it is an error only when a pseudo name needs it below.
    for (const char *psz : {c->apszProcedureTables[3], c->apszProcedureTables[4]})
        if (psz && VukCanReadString(psz, 260) && VukStrCmpI(psz, pszName) == 0) *pbProcedure = true;
    const char *pszContext = nullptr;
    if (VukStrCmpI(pszName, "__input") == 0) pszContext = c->apszProcedureTables[3];
    else if (VukStrCmpI(pszName, "__output") == 0) pszContext = c->apszProcedureTables[4];
    else if (VukStrCmpI(pszName, "__old") == 0) pszContext = c->apszProcedureTables[0];
    else if (VukStrCmpI(pszName, "__new") == 0) pszContext = c->apszProcedureTables[1];
    else if (VukStrCmpI(pszName, "__error") == 0) pszContext = c->apszProcedureTables[2];
    // Either the name is no pseudo name or the context has no table for it. The name is then
    // opened literally, and this is not an error.
    if (!pszContext) return 0;
    // The limit of 260 characters is also what lets the copies below fit the caller's buffer,
    // which must hold 261 bytes.
    if (!VukCanReadString(pszContext, 260)) return VUK_INTERNAL_ERROR(VUK_E_POINTER);
    *pbProcedure = true;
    // A call table of a DBF table keeps the type the caller gives.
    const std::size_t n = std::strlen(pszContext);
    // This compares pointers, not text: it asks whether the name came from the "__old" or "__new"
    // slot. "__error" is left out and so becomes a JXB table.
    const bool bDbfCall = pszContext == c->apszProcedureTables[0] || pszContext == c->apszProcedureTables[1];
    // The length test keeps the suffix pointer inside the string and means that a bare ".dbf" does
    // not count as a DBF name.
    if (bDbfCall && n > 4 && VukStrCmpI(pszContext + n - 4, ".dbf") == 0) {
        std::strcpy(pszName, pszContext);
        // Types 1 and 2 are kept. Any other type, such as 0 or 3, becomes 2, because a .dbf file
        // cannot be opened as JXB.
        if (*pusType != 1 && *pusType != 2) *pusType = 2;
        return 0;
    }
    // For example, "__input" with the context name "#in1" gives the name "in1", type 3 and the
    // temporary option 0x2000. JexOpenTable then sees the option already set and does not look for
    // a "#" again.
    if (*pszContext == '#') {
        ++pszContext;
        *pulOptions |= kOpenTemporary;
    }
    std::strcpy(pszName, pszContext);
    *pusType = kTypeJxb;
    return 0;
}

// Callback that ResolveTablePath uses, for opens and creations alike, to probe candidate names.
// TblResolvePath rewrites its buffer, so it gets a copy; a name that is too long, cannot be
// resolved or is not a regular file counts as missing.
bool FileExists(const char *pszClientPath)
{
    char ac[261];
    if (std::strlen(pszClientPath) > 260) return false;
    std::strcpy(ac, pszClientPath);
    return TblResolvePath(ac) == 0 && plat::IsRegularFile(ac);
}

bool IsTemporaryName(const char *pszName) { return VukFindTempTableName(pszName) != nullptr; }

// The text after the "#" of a temporary table's name.
const char *TemporaryName(const char *pszName)
{
    // A name without the temporary mark comes back unchanged, so the result is never null for a
    // valid name.
    const char *p = VukFindTempTableName(pszName);
    return p ? p : pszName;
}

// Checks the open options and fills in what they imply, changing the caller's value in place.
// JexOpenTable must therefore pass the value on to the table only after this call.
std::uint32_t OpenOptionsCheck(std::uint32_t *pulOptions, const CCONNECTION *c)
{
    std::uint32_t &ul = *pulOptions;
    // Zero is the plain call without options and means a shared open.
    if (ul == 0) ul = kOpenShared;
    if (ul & kOpenRefused) return VukParameterError(VUK_E_OPTION, 8);
    if ((ul & kOpenReindexOnMismatch) && (ul & kOpenIgnoreMismatch))
        return JexSetLastError(VUK_E_OPTION, "Parameter 8 - cannot specify both JEX_REINDEX_ON_COLLATION_MISMATCH "
                                             "and JEX_IGNORE_COLLATION_MISMATCH");
    // On a connection of mode 1 the rule below, that write rights need read rights, does not
    // apply.
    const bool bShare = c && c->ucMode == 1;
    // Write rights need the read bit and exclude read-only: 0x30 passes, while 0x20 alone and 0x32
    // are refused.
    if ((ul & kOpenWriteRights) && (!(ul & kOpenRead) || (ul & kOpenReadOnly)) && !bShare)
        return VukParameterError(VUK_E_OPTION, 8);
    // Read-only without any rights bit implies the right to read, so 0x2 becomes 0x12. If rights
    // bits were given, they are left as they are.
    if ((ul & kOpenReadOnly) && !(ul & (kOpenRead | kOpenWriteRights))) ul |= kOpenRead;
    if ((ul & kOpenExclusive) && (ul & kOpenShared))
        return JexSetLastError(VUK_E_OPTION, "Parameter 8 (JEX_SHARED and JEX_EXCLUSIVE cannot be used togehter)");
    return 0;
}

// Constructs and opens a table object; the object, or null with the error.
std::uint32_t OpenObject(CCONNECTION *c, const char *pszName, const char *pszAlias, std::uint16_t usType,
                         std::uint16_t usChar, std::uint16_t usLock, std::uint16_t usRights, std::uint32_t ulOptions,
                         CTABLE **ppOut)
{
    // The constructor cannot return an error, so it leaves one in ulResult, which has to be read
    // before the object is used.
    auto *t = VukNewObject<CTABLE>(c, pszName, pszAlias, usType, std::uint8_t(usChar), std::uint8_t(usLock),
                                   std::uint8_t(usRights), ulOptions);
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    std::uint32_t e = t->ulResult;
    // A table this connection closed into its cache serves the open when it matches.
    if (!e) e = c->OpenOrReuseTable(VUK_OPEN_CACHED_TABLE, &t);
    // The call above takes the address of t and may put a cached table in its place. From here on
    // t can be another object than the one constructed, so no earlier copy of the pointer may be
    // used.
    if (!e && (ulOptions & kOpenNoTransactions)) {
        e = t->vqSetCommand(kSetNoTransactions, 1, nullptr, 0);
        // The flag records that the table really is out of transactions, so it follows the result
        // of the command and not the option.
        t->bExcluded = e == 0;
    }
    if (e) {
        // On failure the object ends here and *ppOut is not written; the caller owns nothing.
        VukDeleteObject(t);
        return e;
    }
    // Taken from the connection at each open, so a table that comes back from the cache also gets
    // the connection's present setting.
    t->ucExact = c->ucExact;
    *ppOut = t;
    return 0;
}

// Zero is accepted for each type and leaves the block size to Create's default. A size of 4 fits
// type 2 but not type 3, whose smallest explicit size is 8.
bool MemoSizeFits(std::uint16_t usType, std::uint16_t usMemo)
{
    if (usType == 1) return true; // NTX memo blocks are always 512
    if (usType == 2) return usMemo <= 1024;
    return usMemo == 0 || (usMemo >= 8 && usMemo <= 1024);
}

// Common body of the creating exports. It first settles type, name and path, then checks the
// remaining parameters, then makes the file. The order of the checks decides which error a call
// with several mistakes gets, so moving one changes what callers see.
std::uint32_t Create(JEXHANDLE hConnect, const char *pucName, const char *pucAlias, const char *pucDictionaryName,
                     std::uint16_t usType, std::uint16_t usChar, std::uint16_t usLock, std::uint16_t usRights,
                     std::uint16_t usMemo, const char *pucFields, std::uint32_t ulOptions, JEXHANDLE *phTable)
{
    CCONNECTION *c = hConnect ? VukConnectionOf(hConnect) : nullptr;
    // This must come before the range check on the type, which would refuse 69.
    if (usType == kTypeFreeJxb) {
        if (ulOptions & kCreateAddToDictionary) return VUK_INTERNAL_ERROR(VUK_E_OPTION);
        usType = kTypeJxb;
        ulOptions |= kCreateFree;
    }
    if ((ulOptions & kCreateAddToDictionary) && (ulOptions & kCreateFree))
        return JexSetLastError(VUK_E_OPTION,
                               "Options specified both adding table to dictionary and keeping table as free table.");
    if (usType == kTypeDictionary) usType = kTypeJxb;
    if (usType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 4);
    char acName[261] = {};
    // With a unique name the caller's name is not looked at, so it may be null; the name is made
    // further down.
    if (!(ulOptions & kCreateUniqueName)) {
        if (std::uint32_t e = VukInString(pucName, 2)) return e;
        if (!*pucName) return JexSetLastError(VUK_E_POINTER, "Parameter 2. Table name cannot be an empty string.");
        if (std::strlen(pucName) > 260)
            return JexSetLastError(VUK_E_POINTER, "Parameter 2. Table name is greater than JEX_MAX_PATH.");
        // The length check above allows 260 characters, which with the terminator fill the 261
        // bytes exactly.
        std::strcpy(acName, pucName);
        // A "#" name asks for a temporary table by itself: "#work" becomes "work" with 0x2000 set.
        // If the caller set the temporary or the dictionary option, the name is kept as given.
        if (!(ulOptions & (kCreateTemporary | kCreateAddToDictionary)) && IsTemporaryName(acName)) {
            std::memmove(acName, TemporaryName(pucName), std::strlen(TemporaryName(pucName)) + 1);
            ulOptions |= kCreateTemporary;
        }
    }
    // The rights are needed by ResolveTablePath, so they are checked before it. With a dictionary
    // the caller's value does not matter, since it is replaced by 2 below.
    if ((!c || !c->HasDictionary()) && usRights != 1 && usRights != 2) return VukParameterError(VUK_E_RIGHTS, 7);
    if (ulOptions & kCreateUniqueName) {
        if (!c) return JexSetLastError(VUK_E_OPTION, "Parameter 10. Option invalid without valid connection handle.");
        // A unique file name in the connection's folder (a connection has no
        // dictionary whose temporary folder would come first).
        const std::string &path = c->strConnectionPath;
        if (UtilMakeTempFileName(path.c_str(), acName, sizeof acName) != 0) return VUK_INTERNAL_ERROR(VUK_E_BUFFER);
        // The bit has done its work and must be cleared here, because kCreateRefused contains it
        // and would fail the call.
        ulOptions &= ~kCreateUniqueName;
    }
    CTASK *task = VukTask();
    if (!task) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // A temporary table needs a connection and a name but no path lookup: its name is passed on as
    // it is, and the table is opened with VUK_OPEN_SERVER_NAMED.
    if (ulOptions & kCreateTemporary) {
        if (!c) return JexSetLastError(VUK_E_OPTION, "The connection must be specified to create a temporary table.");
        if (!acName[0]) return JexSetLastError(VUK_E_OPTION, "The name of the temporary table must be specified.");
    } else {
        if (std::uint32_t e = task->ResolveTablePath(true, usRights, acName, usType, FileExists)) return e;
        if (!c) {
            if (ulOptions & kCreateAddToDictionary)
                return JexSetLastError(VUK_E_OPTION,
                                       "The connection must be specified to create a table in the data dictionary.");
            return VUK_INTERNAL_ERROR(VUK_E_NO_SERVER);
        }
    }

    // The creation.
    JexClearLastError();
    // The connection is known to be set from here on, as both branches above return without one.
    if ((ulOptions & kCreateRecord) && c->ucMode == 0) return VukParameterError(VUK_E_OPTION, 11);
    if (std::uint32_t e = VukInStringOpt(pucAlias, 3)) return e;
    // An in-memory table counts as free, so asking for memory and dictionary together fails in the
    // next block with the "dictionary bound and free" error.
    if (ulOptions & kCreateMemory) ulOptions |= kCreateFree;
    if (ulOptions & kCreateAddToDictionary) {
        if (ulOptions & kCreateFree) return JexSetLastError(VUK_E_OPTION, "Table cannot be both dictionary bound and free.");
        if (ulOptions & kCreateTemporary)
            return JexSetLastError(VUK_E_OPTION, "Table cannot be both dictionary bound and temporary.");
        if (!c->HasDictionary()) return JexSetLastError(VUK_E_OPTION, "Cannot add table to dictionary on a free connection.");
    }
    // With a dictionary, wrong settings are corrected rather than refused: a character type of 5
    // becomes 1, the lock type becomes 1 and the rights become 2. Without one, the same values are
    // checked and a bad one is an error.
    if (c->HasDictionary()) {
        usChar = usChar == 2 ? 2 : 1;
        usLock = 1;
        usRights = 2;
    } else {
        if (usChar != 1 && usChar != 2) return VukParameterError(VUK_E_CHAR_TYPE, 5);
        if (usLock > 1) return VukParameterError(VUK_E_LOCK_TYPE, 6);
        if (usRights != 1 && usRights != 2) return VukParameterError(VUK_E_RIGHTS, 7);
        if (!MemoSizeFits(usType, usMemo)) return VukParameterError(VUK_E_MEMO_SIZE, 8);
    }
    if (std::uint32_t e = VukInString(pucFields, 9, VUK_FIELDS_MAX)) return e;
    if (std::uint32_t e = VukOut(phTable, 10)) return e;
    // Tested after the options have been completed and the unique-name bit removed, so the mask
    // sees the final set.
    if (ulOptions & kCreateRefused) return VukParameterError(VUK_E_OPTION, 11);
    if (pucAlias && std::strlen(pucAlias) > 10) return VukParameterError(VUK_E_NAME_TOO_LONG, 3);
    // In-memory tables live in the server's memory, which has none yet.
    if (ulOptions & kCreateMemory) return JexSetLastError(VUK_E_NOT_SUPPORTED, "In-memory tables");

    // A table made on a dictionary login goes into the dictionary: when asked,
    // and always for the administrator; the user needs the right to create
    // tables before any file is made.
    auto *pDictionary = static_cast<CDICTIONARY *>(c->pvDictionary);
    // Name for the dictionary entry. An explicit name comes first, then the alias; if it stays
    // empty, AddTable gets null instead of a name.
    std::string strDictionaryName;
    // Free and temporary tables, and all tables made on a mode 0 connection, skip the dictionary
    // even when the connection has one.
    if (pDictionary && !(ulOptions & (kCreateFree | kCreateTemporary)) && c->ucMode != 0) {
        if (pucDictionaryName && *pucDictionaryName) {
            if (std::uint32_t e = VukInString(pucDictionaryName, 3)) return e;
            strDictionaryName = pucDictionaryName;
        } else if (pucAlias && *pucAlias) {
            strDictionaryName = pucAlias;
            // The alias has been used up as the dictionary name, so the table itself is opened
            // with an empty alias.
            pucAlias = nullptr;
        }
        if (!(ulOptions & kCreateAddToDictionary) && c->IsAdminUser()) ulOptions |= kCreateAddToDictionary;
        if (ulOptions & kCreateAddToDictionary)
            if (std::uint32_t e = pDictionary->CheckCreatePermission(DD_TABLE)) return e;
    } else if (ulOptions & kCreateAddToDictionary) {
        // The free and temporary cases with this option were refused above, so what arrives here
        // is a mode 0 connection or one without a dictionary object.
        return JexSetLastError(VUK_E_OPTION, "Cannot add table to dictionary on a free connection.");
    }

    // Type 1 has a fixed block of 512. Otherwise the caller's size counts, and zero picks the
    // default: 64 for type 2 and 8 for type 3.
    const std::uint16_t usBlock = usType == 1 ? 512 : usMemo != 0 ? usMemo : usType == 2 ? 64 : 8;
    // A new table is opened exclusively whatever the caller passed, and the handle returned is
    // that exclusive open.
    const std::uint32_t ulTableOptions = kOpenExclusive | ((ulOptions & kCreateTemporary) ? VUK_OPEN_SERVER_NAMED : 0);
    // At most two rounds: attempt 0 may fail with 7040 and go round again, while attempt 1 returns
    // whatever it gets.
    for (int attempt = 0;; ++attempt) {
        auto *t = VukNewObject<CTABLE>(c, acName, pucAlias ? pucAlias : "", usType, std::uint8_t(usChar),
                                       std::uint8_t(usLock), std::uint8_t(usRights), ulTableOptions);
        if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
        std::uint32_t e = t->ulResult;
        if (!e) e = t->CreateFromFieldText(pucFields, usBlock);
        if (!e && (ulOptions & kCreateAddToDictionary)) {
            // The table is added while it is still open, after its file exists. It receives the
            // caller's memo size, where zero stays zero, and not the block size worked out above.
            e = pDictionary->AddTable(t, strDictionaryName.empty() ? nullptr : strDictionaryName.c_str(), nullptr,
                                      usMemo);
            if (e) {
                // Not kept as a file the dictionary does not know.
                c->DeleteTable(t, false);
                // Returning here bypasses the retry below, which is meant for creating the file
                // and not for a dictionary error.
                return e;
            }
        }
        if (!e) {
            // The same copy from the connection as in OpenObject, so created and opened tables
            // compare alike.
            t->ucExact = c->ucExact;
            *phTable = t->Handle();
            return 0;
        }
        // The failed object is dropped before another round, which constructs a new one from the
        // same arguments.
        VukDeleteObject(t);
        // A file-creation failure is tried once more.
        if (e != 7040 || attempt == 1) return e;
        // Without this, a second attempt that succeeds would leave the first one's error behind as
        // the last error.
        JexClearLastError();
    }
}

// ---- file search of the find exports

// A search of table files: the names matching a mask in one folder, kept
// behind a handle of the connection that made it.
class CFIND : public CBASE_OBJECT {
public:
    // The letter is what FindOf goes by before it casts a handle's object to this class, so no
    // other class may use 'F'.
    explicit CFIND(CCONNECTION *c) : hConnection(c->Handle()) { SetLetter('F'); }
    std::uint16_t GetType() const override { return VUK_TYPE_LIST; }
    const char *GetName() const override { return "FIND"; }
    CCONNECTION *CheckConnection() override { return VukConnectionOf(hConnection); }

    // By handle: a search outlives no connection it could be mistaken for.
    std::uint32_t hConnection;
    // Filled once by StartSearch and not refreshed: files made or removed during the search do not
    // change what it returns.
    std::vector<std::string> names;
    // Index of the name to return next. It never passes the size of the list, and reaching it
    // means the search is exhausted.
    std::size_t next = 0;
};

// Turns a handle into a search, or null if the handle is unknown, belongs to another kind of
// object or was made on a different connection. The letter test has to come before the cast.
CFIND *FindOf(CCONNECTION *c, JEXHANDLE h)
{
    CBASE_OBJECT *p = VukLookupHandle(h);
    if (!p || p->Letter() != 'F') return nullptr;
    auto *f = static_cast<CFIND *>(p);
    return f->hConnection == c->Handle() ? f : nullptr;
}

// The names in the mask's folder that match its file part (without case),
// folders skipped, in name order.
std::uint32_t StartSearch(CCONNECTION *c, const char *pszMask, CFIND **ppOut)
{
    // A null or empty mask searches for all files.
    std::string mask = pszMask && *pszMask ? pszMask : "*.*";
    // Guards the copy into the fixed buffer below.
    if (mask.size() > 260) return JexSetLastError(VUK_E_PATH, nullptr);
    char acMask[261];
    std::strcpy(acMask, mask.c_str());
    VukStripServerPort(acMask);
    const char *pszSep = VukFindLastPathSeparator(acMask);
    // The separator stays with the folder: "data/cust*.jxb" gives the folder "data/" and the
    // pattern "cust*.jxb". A mask without a separator has an empty folder, which is filled in
    // next.
    std::string folder = pszSep ? std::string(acMask, pszSep - acMask + 1) : std::string();
    std::string pattern = pszSep ? std::string(pszSep + 1) : std::string(acMask);
    if (folder.empty()) {
        // The default folder, else the folder of the connection's path.
        CTASK *t = VukTask();
        const std::string &path = c->strConnectionPath;
        // If the connection path has no separator either, and there is no default folder, the
        // folder stays empty and is resolved as such.
        const char *pszLast = VukFindLastPathSeparator(path.c_str());
        folder = t && t->szDefaultPath[0] ? std::string(t->szDefaultPath)
                 : pszLast                 ? path.substr(0, std::size_t(pszLast - path.c_str()) + 1)
                                           : std::string();
    }
    // Checked again because the folder may now come from the default or connection path, which the
    // check on the mask did not cover.
    if (folder.size() > 260) return JexSetLastError(VUK_E_PATH, nullptr);
    // TblResolvePath rewrites the buffer to the server's path. A folder it refuses is reported as
    // having no more files, just like a search that finds nothing.
    char acFolder[261];
    std::strcpy(acFolder, folder.c_str());
    // The folder must lie inside the server's data roots.
    if (TblResolvePath(acFolder) != 0) return JexSetLastError(VUK_E_NO_MORE_FILES, nullptr);
    // To fnmatch "*.*" demands a dot, so a file named "README" would be missed; the usual meaning
    // of this mask is every file.
    if (pattern == "*.*") pattern = "*";
    auto *f = VukNewObject<CFIND>(c);
    // An object without a handle is of no use, since the handle is all the caller receives.
    if (!f || !f->Handle()) {
        VukDeleteObject(f);
        return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    }
    plat::FindHandle h;
    plat::FindData d;
    // A folder that cannot be listed gives an empty list and no error here; NextName then reports
    // that there are no more files.
    if (plat::FindFirstFile(std::string(acFolder) + "/*", h, d)) {
        do {
            // The entry holds a bare name, so the folder is put in front for the test.
            if (!plat::IsRegularFile(std::string(acFolder) + "/" + d.name)) continue;
            // The pattern follows fnmatch rules, so square brackets in a mask work as a character
            // set in addition to "*" and "?".
            if (::fnmatch(pattern.c_str(), d.name.c_str(), FNM_CASEFOLD) == 0) f->names.push_back(d.name);
        } while (plat::FindNextFile(h, d));
    }
    // The order is by byte value and not by alphabet, so "B.jxb" comes before "a.jxb".
    std::sort(f->names.begin(), f->names.end());
    *ppOut = f;
    return 0;
}

std::uint32_t NextName(CFIND *f, char *pucBuffer, std::uint16_t *pusLength)
{
    if (f->next >= f->names.size()) return JexSetLastError(VUK_E_NO_MORE_FILES, nullptr);
    // The position moves on before the copy. If the copy fails, the name still counts as returned
    // and the next call gives the one after it.
    const std::string &n = f->names[f->next++];
    return VukCopyString(pucBuffer, pusLength, n.c_str(), std::uint32_t(n.size()));
}

// Gives an empty name in the exports that also return a dictionary name. Both pointers must have
// been checked by the caller.
void EmptyLinkName(char *pucBuffer, std::uint16_t *pusLength)
{
    // A buffer of length zero has no room even for the terminator, so it is not touched.
    if (*pusLength) pucBuffer[0] = 0;
    *pusLength = 0;
}

// ---- lookups of open tables

std::uint32_t GetU16(std::uint16_t *pus, std::uint16_t v, unsigned n = 2)
{
    if (std::uint32_t e = VukOut(pus, n)) return e;
    *pus = v;
    return 0;
}

// Six characters of a 32-bit value, low six bits first, written backwards.
void RowIdPart(std::uint32_t ul, char *pc)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 5; i >= 0; --i) {
        // Six characters hold 36 bits, so the first one carries just the top two bits and is one
        // of A to D. For example, 1 gives "AAAAAB" and 0 gives "AAAAAA".
        pc[i] = k[ul & 63];
        ul >>= 6;
    }
}

// Checksum of a piece of a path with its letters in upper case, so that spellings differing in
// case alone give the same value. It works on a copy, as the path belongs to the table.
std::uint32_t UpperCrc(const char *p, std::size_t n)
{
    std::vector<char> v(p, p + n);
    // The terminator is there for VukStrUpr; the checksum runs over n bytes and leaves it out.
    v.push_back(0);
    VukStrUpr(v.data());
    return CryptCrc32(v.data(), n);
}

} // namespace

namespace jexapi {

// Works in two stages: first the name is turned into a table name, type and options, then the
// remaining parameters are checked and the object is opened. The first stage may change type and
// options, so the second must use those and not what the caller passed.
std::uint32_t JexOpenTable(JEXHANDLE hConnect, const char *pucName, const char *pucAlias, std::uint16_t usTableType,
                           std::uint16_t usCharType, std::uint16_t usLockType, std::uint16_t usCheckRights,
                           std::uint32_t ulOptions, JEXHANDLE *phTable)
{
    CCONNECTION *c = hConnect ? VukConnectionOf(hConnect) : nullptr;
    if (std::uint32_t e = VukInString(pucName, 2)) return e;
    if (!*pucName) return JexSetLastError(VUK_E_POINTER, "Parameter 2. Table name cannot be an empty string.");
    if (usTableType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 4);
    char acName[261] = {};
    bool bProcedure = false;
    // SQL text is not a table name, so neither the length limit nor the name and path handling
    // applies to it.
    if (!(ulOptions & kOpenSqlText)) {
        if (std::strlen(pucName) > 260)
            return JexSetLastError(VUK_E_POINTER, "Parameter 2. Table name is greater than JEX_MAX_PATH.");
        std::strcpy(acName, pucName);
        // Comes before the tests below because a pseudo name can set both the type and the
        // temporary option they look at.
        if (std::uint32_t e = ResolvePseudoTable(c, acName, &usTableType, &ulOptions, &bProcedure)) return e;
        // With the dictionary type a "#" name is not taken as temporary, and a table already
        // marked temporary keeps its name as it is.
        if (!(ulOptions & kOpenTemporary) && usTableType != kTypeDictionary && IsTemporaryName(acName)) {
            std::memmove(acName, TemporaryName(pucName), std::strlen(TemporaryName(pucName)) + 1);
            ulOptions |= kOpenTemporary;
        }
        // An exclusive open first closes what the connection keeps cached
        // (the open of the table object does).
        if (!(ulOptions & kOpenCursor)) {
            if (usTableType == kTypeDictionary) {
                if (!c || !c->HasDictionary())
                    return JexSetLastError(VUK_E_TABLE_TYPE, "The default table type is not valid unless a data "
                                                             "dictionary connection is used.");
            } else if (ulOptions & kOpenTemporary) {
                if (!c)
                    return JexSetLastError(VUK_E_CONNECTION, "A connection must be specified to open temporary table.");
            } else {
                // The path lookup needs valid rights, so they are checked here already, ahead of
                // the other parameters.
                if (usCheckRights != 1 && usCheckRights != 2) return VukParameterError(VUK_E_RIGHTS, 7);
                CTASK *t = VukTask();
                if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
                if (std::uint32_t e = t->ResolveTablePath(false, usCheckRights, acName, usTableType, FileExists))
                    return e;
                // No connection serves a path inside the server.
                if (!c) return JexSetLastError(VUK_E_NO_SERVER, nullptr);
            }
        }
    }

    // The implementation.
    JexClearLastError();
    if (std::uint32_t e = VukInStringOpt(pucAlias, 3)) return e;
    if (pucAlias && std::strlen(pucAlias) > 10) return VukParameterError(VUK_E_NAME_TOO_LONG, 3);
    if (usLockType > 1) return VukParameterError(VUK_E_LOCK_TYPE, 6);
    // Needs the options as completed above and may itself add the shared or the read bit.
    if (std::uint32_t e = OpenOptionsCheck(&ulOptions, c)) return e;
    if (std::uint32_t e = VukOut(phTable, 9)) return e;
    *phTable = 0;
    if (ulOptions & kOpenSqlText) {
        if (!c || c->ucMode != 1) return VukParameterError(VUK_E_OPTION, 8);
        // SQL statements are not part of this engine yet: no cursor comes back.
        return VUK_INTERNAL_ERROR(VUK_E_CURSOR);
    }
    // The dictionary settles these two settings, so the caller's values are replaced without being
    // checked.
    if (usTableType == kTypeDictionary) {
        usCharType = 1;
        usCheckRights = 2;
    } else {
        if (usCharType != 1 && usCharType != 2) return VukParameterError(VUK_E_CHAR_TYPE, 5);
        // Temporary tables skipped the earlier check of the rights, as they have no path to look
        // up; this one catches them.
        if (usCheckRights != 1 && usCheckRights != 2) return VukParameterError(VUK_E_RIGHTS, 7);
    }
    if (ulOptions & kOpenCursor) return JexSetLastError(VUK_E_NOT_SUPPORTED, "Parameter 8");
    if (!c) return JexSetLastError(VUK_E_CONNECTION, nullptr);
    // OpenObject acts on this bit by sending the table the command that takes it out of
    // transactions.
    if (bProcedure) ulOptions |= kOpenNoTransactions;
    CTABLE *t = nullptr;
    if (std::uint32_t e = OpenObject(c, acName, pucAlias, usTableType, usCharType, usLockType, usCheckRights,
                                     ulOptions, &t))
        return e;
    // Written on each open, whether true or false, so that a table object taken from the cache
    // does not keep the value of its former use.
    t->bCloseForGood = bProcedure;
    *phTable = t->Handle();
    return 0;
}

std::uint32_t JexCreateTable(JEXHANDLE hConnect, const char *pucName, const char *pucAlias, std::uint16_t usTableType,
                             std::uint16_t usCharType, std::uint16_t usLockType, std::uint16_t usCheckRights,
                             std::uint16_t usMemoSize, const char *pucFields, JEXHANDLE *phTable)
{
    return Create(hConnect, pucName, pucAlias, nullptr, usTableType, usCharType, usLockType, usCheckRights, usMemoSize,
                  pucFields, 0, phTable);
}

std::uint32_t JexCreateTable71(JEXHANDLE hConnect, const char *pucName, const char *pucDBObjName,
                               std::uint16_t usTableType, std::uint16_t usCharType, std::uint16_t usLockType,
                               std::uint16_t usCheckRights, std::uint16_t usMemoSize, const char *pucFields,
                               std::uint32_t ulOptions, JEXHANDLE *phTable)
{
    // The name for the dictionary goes in its own argument and the alias is null, so the alias
    // never stands in for it here.
    return Create(hConnect, pucName, nullptr, pucDBObjName, usTableType, usCharType, usLockType, usCheckRights,
                  usMemoSize, pucFields, ulOptions, phTable);
}

std::uint32_t JexCreateMemTable(JEXHANDLE hConnect, const char *pucName, std::uint16_t usTableType,
                                std::uint16_t usCharType, const char *pucFields, std::uint32_t ulSize,
                                JEXHANDLE *phTable)
{
    // Shared by all connections and atomic, so two threads never get the same number until it
    // wraps. The first name is MEM_TEMP_1.
    static std::atomic<std::uint32_t> counter{0};
    if (hConnect == 0) return JexSetLastError(VUK_E_NO_SERVER, nullptr);
    // Stricter than Create, which would also take 0 and 69.
    if (usTableType < 1 || usTableType > 3) return VukParameterError(VUK_E_TABLE_TYPE, 3);
    // Large enough for the longest made-up name: nine characters, up to ten digits and the
    // terminator make 20.
    char acName[32];
    if (!pucName) {
        std::snprintf(acName, sizeof acName, "MEM_TEMP_%u", unsigned(++counter));
        pucName = acName;
    } else {
        if (std::uint32_t e = VukInString(pucName, 2)) return e;
        if (!*pucName) return JexSetLastError(VUK_E_POINTER, "Parameter 2. Table name cannot be an empty string.");
    }
    if (ulSize != 1) return JexSetLastError(VUK_E_OPTION, "Parameter 5. Invalid size specified.");
    return Create(hConnect, pucName, nullptr, nullptr, usTableType, usCharType, 1, 2, 0, pucFields, kCreateMemory,
                  phTable);
}

std::uint32_t JexCloseTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOf(hTable);
    bool bClosed = false;
    // The result and bClosed are separate answers: the object is deleted when bClosed is set, even
    // if an error is returned, and must be left alone otherwise.
    const std::uint32_t e = t->CloseTable(false, &bClosed);
    if (bClosed) VukDeleteObject(t);
    // A close that returns zero can still have left an error on its way, including one from
    // deleting the object. The low 16 bits of the last error are returned to report it.
    return e ? e : VukGetLastErrorValue() & 0xFFFF;
}

std::uint32_t JexCloneTable(JEXHANDLE hTable, JEXHANDLE *phClone)
{
    if (std::uint32_t e = VukOut(phClone, 2)) return e;
    *phClone = 0;
    CTABLE *t = VukTableOf(hTable);
    CTABLE *n = nullptr;
    // The caller's handle was set to zero before, so after a failed clone it does not hold an old
    // value.
    if (std::uint32_t e = t->Clone(&n)) return e;
    *phClone = n->Handle();
    return 0;
}

std::uint32_t JexCloseAllTables() { return JexSetLastError(VUK_E_NOT_SUPPORTED, "Not supported with OBX"); }

std::uint32_t JexCloseCachedTables(JEXHANDLE hConnect) { return VukConnectionOf(hConnect)->FlushCache(); }

std::uint32_t JexGetTableHandle(const char *pucName, JEXHANDLE *phTable)
{
    if (std::uint32_t e = VukInString(pucName, 1)) return e;
    if (std::uint32_t e = VukOut(phTable, 2)) return e;
    // The application-wide walk over connections finds none in the server.
    return JexSetLastError(VUK_E_NOT_FOUND, nullptr);
}

std::uint32_t JexGetTableHandle25(JEXHANDLE hConnect, const char *pucName, JEXHANDLE *phTable)
{
    if (std::uint32_t e = VukInString(pucName, 1)) return e;
    if (std::uint32_t e = VukOut(phTable, 2)) return e;
    CTABLE *t = nullptr;
    // If the table is not found, the error is returned and *phTable keeps its old content.
    if (std::uint32_t e = VukConnectionOf(hConnect)->FindTable(pucName, true, &t)) return e;
    *phTable = t->Handle();
    return 0;
}

std::uint32_t JexGetAllTables(JEXHANDLE *ahTable, std::uint16_t *pusArrayLen)
{
    if (std::uint32_t e = VukOut(pusArrayLen, 2)) return e;
    // The length counts handles and not bytes, and the whole array must be writable even though no
    // entry is filled in.
    if (!VukCanWrite(ahTable, std::size_t(*pusArrayLen) * sizeof(JEXHANDLE))) return VukParameterError(VUK_E_POINTER, 1);
    *pusArrayLen = 0;
    return 0;
}

std::uint32_t JexGetNumOpenTables(std::uint16_t *pusNum) { return GetU16(pusNum, 0, 1); }

std::uint32_t JexWriteAllRecords() { return 0; }

std::uint32_t JexDeleteTable(JEXHANDLE hTable)
{
    CTABLE *t = VukTableOf(hTable);
    // The files go after the table is closed: a file still open anywhere is
    // refused by the delete, never removed under its user.
    if (std::uint32_t e = t->pConnection->DeleteTable(t, false)) return e;
    // As in JexCloseTable, an error left behind by an otherwise successful call is still returned.
    return VukGetLastErrorValue() & 0xFFFF;
}

std::uint32_t JexDeleteFile(JEXHANDLE hConnect, const char *pucFileName)
{
    if (std::uint32_t e = VukInString(pucFileName, 2)) return e;
    return VukConnectionOf(hConnect)->DeleteFile(pucFileName, false, true);
}

std::uint32_t JexCheckExistence(JEXHANDLE hConnect, const char *pucFileName, std::uint16_t *pusOnDisk)
{
    if (std::uint32_t e = VukInString(pucFileName, 2)) return e;
    if (std::uint32_t e = VukOut(pusOnDisk, 3)) return e;
    if (std::strlen(pucFileName) >= 260) return JexSetLastError(VUK_E_PATH, "Name too long.");
    *pusOnDisk = 0;
    if (!hConnect) return VUK_INTERNAL_ERROR(VUK_E_NO_SERVER);
    CCONNECTION *c = VukConnectionOf(hConnect);
    CTABLE *t = nullptr;
    // A table this connection has open counts as existing, without a look at the disk.
    if (c->FindTable(pucFileName, false, &t) == 0) {
        *pusOnDisk = 1;
        return 0;
    }
    // Not finding an open table is no error for this export, so the one FindTable left is cleared.
    JexClearLastError();
    if (c->usServerKind == kServerKindInternet) return 0;
    char ac[261];
    std::strcpy(ac, pucFileName);
    // The name is tried as given first and then without its server and port. The first error is
    // kept in e, since that is the one reported if both attempts fail.
    if (INTERNAL_ERROR e = TblResolvePath(ac)) {
        VukStripServerPort(ac);
        // The attempt above may have altered the buffer, so the second one starts again from the
        // caller's name.
        std::strcpy(ac, pucFileName);
        VukStripServerPort(ac);
        if (TblResolvePath(ac) != 0) return JexSetLastError(e & 0xFFFF, nullptr);
    }
    *pusOnDisk = plat::GetFileAttributes(ac) != plat::kInvalidFileAttributes ? 1 : 0;
    return 0;
}

std::uint32_t JexFindFirstTable(JEXHANDLE hConnect, const char *pucFileMask, char *pucFirstFile,
                                std::uint16_t *pusFileLen, JEXHANDLE *phFindHandle)
{
    if (std::uint32_t e = VukInStringOpt(pucFileMask, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pucFirstFile, pusFileLen, 3, 4)) return e;
    if (std::uint32_t e = VukOut(phFindHandle, 5)) return e;
    CCONNECTION *c = VukConnectionOf(hConnect);
    if (c->usServerKind == kServerKindInternet) return JexSetLastError(VUK_E_NO_MORE_FILES, nullptr);
    CFIND *f = nullptr;
    if (std::uint32_t e = StartSearch(c, pucFileMask, &f)) return e;
    // The search is dropped only when it found nothing. If names exist but the first could not be
    // copied, the caller still gets the handle, and the last error is returned below.
    if (std::uint32_t e = NextName(f, pucFirstFile, pusFileLen); e && f->names.empty()) {
        VukDeleteObject(f);
        return e;
    }
    *phFindHandle = f->Handle();
    return VukGetLastErrorValue() & 0xFFFF;
}

std::uint32_t JexFindFirstTable62(JEXHANDLE hConnect, const char *pucFileMask, char *pucFirstDD,
                                  std::uint16_t *pusDDLen, char *pucFirstFile, std::uint16_t *pusFileLen,
                                  JEXHANDLE *phFindHandle)
{
    if (std::uint32_t e = VukInStringOpt(pucFileMask, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pucFirstDD, pusDDLen, 3, 4)) return e;
    if (std::uint32_t e = VukOutBuffer(pucFirstFile, pusFileLen, 5, 6)) return e;
    if (std::uint32_t e = VukOut(phFindHandle, 7)) return e;
    // The searches here yield file names only, so the dictionary name is returned empty.
    EmptyLinkName(pucFirstDD, pusDDLen);
    // The called export repeats the checks with its own parameter numbers. They have passed here
    // already, so an error carries the numbers of this export.
    return JexFindFirstTable(hConnect, pucFileMask, pucFirstFile, pusFileLen, phFindHandle);
}

std::uint32_t JexFindNextTable(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucFileName, std::uint16_t *pusFileLen)
{
    if (std::uint32_t e = VukOutBuffer(pucFileName, pusFileLen, 3, 4)) return e;
    CCONNECTION *c = VukConnectionOf(hConnect);
    CFIND *f = FindOf(c, hFindHandle);
    if (!f || c->usServerKind == kServerKindInternet) return VukParameterError(VUK_E_HANDLE, 2);
    // When the names run out the search stays in place and keeps answering that there are no more
    // files; JexFindClose is what ends it.
    return NextName(f, pucFileName, pusFileLen);
}

std::uint32_t JexFindNextTable62(JEXHANDLE hConnect, JEXHANDLE hFindHandle, char *pucDDName, std::uint16_t *pusDDLen,
                                 char *pucFileName, std::uint16_t *pusFileLen)
{
    if (std::uint32_t e = VukOutBuffer(pucDDName, pusDDLen, 3, 4)) return e;
    if (std::uint32_t e = VukOutBuffer(pucFileName, pusFileLen, 5, 6)) return e;
    EmptyLinkName(pucDDName, pusDDLen);
    return JexFindNextTable(hConnect, hFindHandle, pucFileName, pusFileLen);
}

std::uint32_t JexFindClose(JEXHANDLE hConnect, JEXHANDLE hFindHandle)
{
    CCONNECTION *c = VukConnectionOf(hConnect);
    CFIND *f = FindOf(c, hFindHandle);
    if (!f || c->usServerKind == kServerKindInternet) return VukParameterError(VUK_E_HANDLE, 2);
    // This frees the list of names as well. The handle must not be used for another search call
    // afterwards.
    VukDeleteObject(f);
    return 0;
}

// ---- table information

std::uint32_t JexGetTableAlias(JEXHANDLE hTable, char *pucAlias, std::uint16_t *pusLen)
{
    if (std::uint32_t e = VukOutBuffer(pucAlias, pusLen, 2, 3)) return e;
    const CTABLE *t = VukTableOf(hTable);
    return VukCopyString(pucAlias, pusLen, t->szAlias, std::uint32_t(std::strlen(t->szAlias)));
}

// Option 1 gives the base name, 2 the file name, 3 the whole path and 4 the table's name in the
// dictionary, which fails for a table outside one. Other values, including 0, are refused.
std::uint32_t JexGetTableFilename(JEXHANDLE hTable, std::uint16_t usOption, char *pucName, std::uint16_t *pusLen)
{
    if (std::uint32_t e = VukOutBuffer(pucName, pusLen, 3, 4)) return e;
    const CTABLE *t = VukTableOf(hTable);
    char ac[261] = {};
    switch (usOption) {
    case 1:
        if (std::uint32_t e = VukExtractPathPart(VUK_PART_BASE_NAME, t->szPath, ac, sizeof ac)) return e;
        break;
    case 2:
        if (std::uint32_t e = VukExtractPathPart(VUK_PART_FILE_NAME, t->szPath, ac, sizeof ac)) return e;
        break;
    case 3: std::strcpy(ac, t->szPath); break;
    case 4: {
        CDICTIONARY *d = DdDictionaryOfTable(*t);
        if (!d) return JexSetLastError(VUK_E_OPTION, "The table is not a database table.");
        // Goes in as the size of the buffer; the length that comes back is not needed, as the text
        // is measured again below.
        std::uint16_t us = sizeof ac;
        if (std::uint32_t e = d->GetNameOfObjectID(t->ulDictionaryId, ac, &us)) return e;
        break;
    }
    default: return VukParameterError(VUK_E_OPTION, 2);
    }
    return VukCopyString(pucName, pusLen, ac, std::uint32_t(std::strlen(ac)));
}

std::uint32_t JexGetTableType(JEXHANDLE hTable, std::uint16_t *pusType)
{
    return GetU16(pusType, VukTableOf(hTable)->usTableType);
}

std::uint32_t JexGetTableCharType(JEXHANDLE hTable, std::uint16_t *pusCharType)
{
    return GetU16(pusCharType, VukTableOf(hTable)->ucCharType);
}

std::uint32_t JexGetTableLockType(JEXHANDLE hTable, std::uint16_t *pusLockType)
{
    return GetU16(pusLockType, VukTableOf(hTable)->ucLockType);
}

std::uint32_t JexGetTableMemoSize(JEXHANDLE, std::uint16_t *pusMemoSize)
{
    if (std::uint32_t e = VukOut(pusMemoSize, 2)) return e;
    return JexSetLastError(VUK_E_NOT_SUPPORTED, "JexGetTableMemoSize");
}

// Builds the options from the table's present state instead of returning those of the open. An
// exclusive table with rights 3 gives 0x31, and a shared one has no bit for it, as kOpenShared is
// not set.
std::uint32_t JexGetTableOpenOptions(JEXHANDLE hTable, std::uint32_t *pulOptions)
{
    if (std::uint32_t e = VukOut(pulOptions, 2)) return e;
    const CTABLE *t = VukTableOf(hTable);
    std::uint32_t ul = t->bShared ? 0 : kOpenExclusive;
    // Rights of exactly 1 are reported as read-only, 0x12; any other combination is mapped bit by
    // bit.
    if (t->ucRights == 1) ul |= kOpenRead | kOpenReadOnly;
    else ul |= (t->ucRights & 1 ? 0x10 : 0) | (t->ucRights & 2 ? 0x20 : 0) | (t->ucRights & 4 ? 0x40 : 0) |
               (t->ucRights & 8 ? 0x80 : 0);
    // This marks a table bound to a dictionary. The bit lies in kOpenRefused, so such a result
    // cannot be handed back to JexOpenTable unchanged.
    if (t->ulDictionaryId) ul |= kCreateAddToDictionary;
    ul |= t->ulOptions & 0x30000;
    *pulOptions = ul;
    return 0;
}

std::uint32_t JexGetTableRights(JEXHANDLE hTable, std::uint16_t *pusRights)
{
    // This is the rights checking setting, not the access bits in ucRights that
    // JexGetTableOpenOptions reports.
    return GetU16(pusRights, VukTableOf(hTable)->ucRightsChecking);
}

std::uint32_t JexGetTableConnection(JEXHANDLE hTable, JEXHANDLE *phConnect)
{
    if (std::uint32_t e = VukOut(phConnect, 2)) return e;
    *phConnect = VukTableOf(hTable)->pConnection->Handle();
    return 0;
}

std::uint32_t JexGetTableWAN(JEXHANDLE hTable, std::uint16_t *pusWAN)
{
    return GetU16(pusWAN, VukTableOf(hTable)->usServerHandle);
}

std::uint32_t JexGetLastTableUpdate(JEXHANDLE, char *pucDate, std::uint16_t *pusDateLen)
{
    return VukOutBuffer(pucDate, pusDateLen, 2, 3);
}

std::uint32_t JexGetROWIDPrefix(JEXHANDLE hTable, char *pucRowID, std::uint16_t usBufferLen)
{
    if (!VukCanWrite(pucRowID, usBufferLen)) return VukParameterError(VUK_E_POINTER, 2);
    // The size must be exactly 12, because two parts of six characters fill the buffer. No
    // terminator is written, so the result is not a C string.
    if (usBufferLen != 12) return VukParameterError(VUK_E_RANGE, 3);
    const CTABLE *t = VukTableOf(hTable);
    const char *p = t->szPath;
    const char *sep = VukFindLastPathSeparator(p);
    // Folder and file name are summed separately, without the separator: "data/cust.jxb" uses
    // "DATA" and "CUST.JXB". A path without a folder gets 0 for the first part, which reads
    // "AAAAAA".
    const std::uint32_t a = sep ? UpperCrc(p, std::size_t(sep - p)) : 0;
    const std::uint32_t b = sep ? UpperCrc(sep + 1, std::strlen(sep + 1)) : UpperCrc(p, std::strlen(p));
    RowIdPart(a, pucRowID);
    RowIdPart(b, pucRowID + 6);
    return 0;
}

std::uint32_t JexGetKeyColumn(JEXHANDLE hTable, char *pucKeyColumn, std::uint16_t *pusLen)
{
    if (std::uint32_t e = VukOutBuffer(pucKeyColumn, pusLen, 2, 3)) return e;
    return VukTableOf(hTable)->GetKeyColumn(pucKeyColumn, pusLen);
}

std::uint32_t JexGetColumnPermissions(JEXHANDLE hTable, std::uint16_t usFieldNum, std::uint16_t *pusPermissions)
{
    if (std::uint32_t e = VukOut(pusPermissions, 3)) return e;
    // The rights flags of the column (1 read, 2 update, 4 insert).
    const CTABLE *t = VukTableOf(hTable);
    // Fields count from 1 for the caller and from 0 in the table. Zero is caught first, as
    // subtracting 1 would wrap it to 65535.
    const CCOLUMN *col = usFieldNum ? t->Column(std::uint16_t(usFieldNum - 1)) : nullptr;
    if (!col) return JexSetLastError(VUK_E_BAD_FIELD, nullptr);
    *pusPermissions = col->ucRights;
    return 0;
}

std::uint32_t JexSetBaseTableAccess(JEXHANDLE hTable, std::uint16_t bAccessBase)
{
    // Any value other than zero switches it on.
    VukTableOf(hTable)->bBaseTableAccess = bAccessBase != 0;
    return 0;
}

} // namespace jexapi
