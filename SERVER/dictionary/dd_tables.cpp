// Adding, opening and removing dictionary tables, their open settings and
// the stored-path rules.
#include "dictionary/dd_tables.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <cstring>
#include <string.h>   // explicit_bzero
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_string.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_triggers.h"
#include "platform/byteorder.h"
#include "platform/path.h"
#include "runtime/util.h"
#include "table/work_area.h"

namespace {

// OpenTable refuses a table whose options carry this bit, before any table object is made.
constexpr std::uint32_t kOpenCursor = 0x10000;
// OpenTable sends this command with the value 1, unless its caller asked to keep transactions.
constexpr std::uint8_t kSetNoTransactions = 48;
// The size counts the closing NUL, so the longest path SetTableRelativePath lets through has 259
// characters.
constexpr std::uint32_t kBindPathBytes = 260;

std::uint16_t HighestTableSlot() { return DdHighestSlot("Table"); }

// The folder of a path with its last separator ("" when it has none).
std::string FolderOf(const std::string &s)
{
    // Either separator counts and the last one wins, so "/data/app/main.dct" gives "/data/app/".
    const std::size_t at = s.find_last_of("/\\");
    return at == std::string::npos ? std::string() : s.substr(0, at + 1);
}

// Gives AddTable a table name when the caller passes none. Only the last extension goes:
// "/data/cust.old.jxb" becomes "cust.old". A dot in first place is kept, so ".jxb" stays ".jxb"
// instead of becoming empty.
std::string BaseNameOf(const std::string &s)
{
    const std::size_t at = s.find_last_of("/\\");
    std::string b = at == std::string::npos ? s : s.substr(at + 1);
    const std::size_t dot = b.rfind('.');
    if (dot != std::string::npos && dot > 0) b.resize(dot);
    return b;
}

// A path relative to a folder: Linux paths by their components, the other
// forms by the shared path rules.
std::uint32_t RelativeTo(const std::string &strFolder, const char *pszPath, char *pszOut, std::uint32_t *pulSize)
{
    // The component rules apply only when both the path and the folder start at the root; a mixed
    // pair goes to PathMakeRelative. So does a pair for which the lexical rule yields nothing.
    if (pszPath[0] == '/' && !strFolder.empty() && strFolder[0] == '/') {
        const std::string r = plat::PathLexicalRelative(pszPath, strFolder);
        if (r.empty()) return PathMakeRelative(strFolder.c_str(), pszPath, pszOut, pulSize);
        // Sizes count the NUL: a 7-character result needs 8 bytes. When the buffer is smaller,
        // nothing is copied and the needed size goes back with 5005, so the caller can retry.
        if (r.size() + 1 > *pulSize) {
            *pulSize = std::uint32_t(r.size() + 1);
            return 5005;
        }
        std::memcpy(pszOut, r.c_str(), r.size() + 1);
        *pulSize = std::uint32_t(r.size() + 1);
        return 0;
    }
    return PathMakeRelative(strFolder.c_str(), pszPath, pszOut, pulSize);
}

// Reads the type that AddTable stored as the first info value of a Table object. Zero and every
// positive value mean JXB, so the sign test must come first. An unknown negative value gives 0,
// which GetTableOpenOptions turns into error 5025.
std::uint16_t OpenTypeOfInfo(std::int32_t lInfo1)
{
    if (lInfo1 >= 0) return VUK_TABLE_JXB;
    if (lInfo1 == DD_TABLE_TYPE_CDX) return VUK_TABLE_CDX;
    if (lInfo1 == DD_TABLE_TYPE_NTX) return VUK_TABLE_NTX;
    return 0;
}

// A u16 or u32 slot of the current row; its default when unset.
std::uint32_t SlotNumber(CDICTIONARY &d, std::uint16_t usSlot, std::uint32_t ulDefault)
{
    std::uint8_t auc[4] = {};
    std::uint16_t n = sizeof auc;
    const std::uint32_t e = d.ReadProperty(usSlot, auc, &n);
    // An unset slot is a normal case here, so the error is cleared; otherwise it would stay behind
    // as the last error of a call that succeeds.
    if (e) {
        JexClearLastError();
        return ulDefault;
    }
    // The width comes from the number of bytes read: four or more are taken as a u32, two or three
    // as a u16, and fewer count as unset.
    return n >= 4 ? plat::GetU32(auc) : n >= 2 ? plat::GetU16(auc) : ulDefault;
}

// A text slot of the current row ("" when unset).
std::string SlotText(CDICTIONARY &d, std::uint16_t usSlot)
{
    std::vector<std::uint8_t> v(1024);
    std::uint16_t n = std::uint16_t(v.size());
    std::uint32_t e = d.ReadProperty(usSlot, v.data(), &n);
    // Texts longer than 1024 bytes take a second read: on 5005 the buffer is resized to the length
    // that the first read left in n.
    if (e == 5005) {
        JexClearLastError();
        v.resize(n);
        e = d.ReadProperty(usSlot, v.data(), &n);
    }
    if (e) {
        JexClearLastError();
        return std::string();
    }
    // The stored length may include the closing NUL, as AddTable writes it for the path, so the
    // string ends at the first NUL or at n bytes, whichever comes first.
    return std::string(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
}

// Keeps the rights checks of a dictionary off while it opens a table of its
// own (removal); every path out turns them on again.
struct SUSPEND_CHECKS {
    CDICTIONARY &d;
    bool bWas;
    explicit SUSPEND_CHECKS(CDICTIONARY &dd) : d(dd), bWas(dd.bChecksSuspended) { d.bChecksSuspended = true; }
    // Puts back the earlier value instead of plain false, so a nested suspension does not switch
    // the checks on while an outer one is still alive.
    ~SUSPEND_CHECKS() { d.bChecksSuspended = bWas; }
};

// The dictionary each table object was opened through (a linked one is not
// the connection's own): checked against the connection's chain of open
// dictionaries and the table's id before it is used.
struct OPENED_THROUGH {
    CDICTIONARY *d;
    // The table's dictionary id at the time of the note. A later table can get the address of a
    // deleted one, and a differing id shows that the entry is stale.
    std::uint32_t ulId;
};
// Guards gOpened, which is shared by the tables of all connections in the process. Entries are
// overwritten or cleared in bulk, not erased when a table closes, so a reader has to verify what
// it finds.
std::mutex gOpenedMutex;
std::map<const CTABLE *, OPENED_THROUGH> gOpened;

void NoteOpenedThrough(const CTABLE *t, CDICTIONARY *d)
{
    std::lock_guard<std::mutex> g(gOpenedMutex);
    // Bounds the map, since closed tables leave their entries behind. A table whose note is gone
    // is answered with its connection's own dictionary.
    if (gOpened.size() > 4096) gOpened.clear();
    gOpened[t] = {d, t->ulDictionaryId};
}

// Searches the open links depth first. It compares d only as a pointer and does not read through
// it, so a dictionary that has since been closed can be asked about.
bool InChain(CDICTIONARY *pFrom, CDICTIONARY *d, int iDepth)
{
    if (pFrom == d) return true;
    // Ends the walk when links form a ring. The start has depth 0, so links are followed from
    // depths 0 to 8, and a dictionary nine links away is still compared.
    if (iDepth > 8) return false;
    for (CDICTIONARY *l : pFrom->links.v)
        if (InChain(l, d, iDepth + 1)) return true;
    return false;
}

} // namespace

bool DdChecksSuspended(const CDICTIONARY &d)
{
    return d.ChecksSuspended();
}

// Finds the dictionary whose rules apply to an open table. It returns null when the table has no
// dictionary id or its connection has no dictionary; callers must expect that.
CDICTIONARY *DdDictionaryOfTable(const CTABLE &t)
{
    if (!t.ulDictionaryId || !t.pConnection || !t.pConnection->pvDictionary) return nullptr;
    auto *pOwn = static_cast<CDICTIONARY *>(t.pConnection->pvDictionary);
    std::lock_guard<std::mutex> g(gOpenedMutex);
    const auto it = gOpened.find(&t);
    // The noted pointer is used only if the id still matches and the dictionary can still be
    // reached from the connection's own. Failing either test, the connection's dictionary is the
    // answer.
    if (it != gOpened.end() && it->second.ulId == t.ulDictionaryId && InChain(pOwn, it->second.d, 0)) return it->second.d;
    return pOwn;
}

void DdNoteOpenedByName(const CTABLE &t, const char *pszName)
{
    if (!t.pConnection || !t.pConnection->pvDictionary || !pszName) return;
    auto *d = static_cast<CDICTIONARY *>(t.pConnection->pvDictionary);
    std::string strAlias, strRest;
    // A name without a link prefix belongs to the connection's own dictionary. With a prefix, a
    // link that is not open leaves the table without a new note.
    if (DdSplitLinkName(pszName, strAlias, strRest) != 0) {
        NoteOpenedThrough(&t, d);
        return;
    }
    // The open by name opened the link on this very dictionary.
    if (CDICTIONARY *pLinked = d->FindOpenLink(strAlias.c_str())) NoteOpenedThrough(&t, pLinked);
}

// explicit_bzero is used because a plain memset on an object about to die may be dropped by the
// optimizer, leaving the secret in memory.
DD_SECRET::~DD_SECRET() { explicit_bzero(ac, sizeof ac); }

// Owns the table it holds: an open table is closed before it is deleted. Whoever wants to keep the
// table must set t to null first.
DD_TABLE_HOLD::~DD_TABLE_HOLD()
{
    if (!t) return;
    if (t->ucOpenState) t->CloseTable();
    VukDeleteObject(t);
}

DD_ROW_LOCK::~DD_ROW_LOCK()
{
    // Record 0 stands for no lock taken, so a holder whose LockObject call failed without filling
    // in a record unlocks nothing.
    if (ulRecord) d.UnlockRecord(ulRecord, false);
}

// Packs a field's type, length and decimals as three 16-bit values at offsets 0, 2 and 4. The
// caller provides at least 6 bytes; AddTable stores them as the field's descriptor.
void DdFieldDescriptor(std::uint16_t usType, std::uint16_t usLength, std::uint16_t usDecimals, std::uint8_t *p)
{
    plat::PutU16(p, usType);
    plat::PutU16(p + 2, usLength);
    plat::PutU16(p + 4, usDecimals);
}

// Appends one entry to the list: field, id and value length as 16-bit numbers, then the value
// bytes. A 10-byte value therefore adds 16 bytes. The value pointer may be null when the length is
// 0.
void DdAppendConstraint(std::vector<std::uint8_t> &v, std::uint16_t usField, std::uint16_t usId,
                        const std::uint8_t *pucValue, std::uint16_t usLength)
{
    // The offset is taken before the resize and the address is worked out again after it, because
    // growing the vector can move its data.
    const std::size_t at = v.size();
    v.resize(at + 6 + usLength);
    plat::PutU16(v.data() + at, usField);
    plat::PutU16(v.data() + at + 2, usId);
    plat::PutU16(v.data() + at + 4, usLength);
    if (usLength) std::memcpy(v.data() + at + 6, pucValue, usLength);
}

// Makes a path use one separator throughout, the one that occurs first: "/data\sub\a.jxb" becomes
// "/data/sub/a.jxb". It works in place without changing the length, and a path without separators
// is left as it is.
void DdUnifySeparators(char *psz)
{
    char cFirst = 0;
    for (char *p = psz; *p && !cFirst; ++p)
        if (*p == '/' || *p == '\\') cFirst = *p;
    if (!cFirst) return;
    for (char *p = psz; *p; ++p)
        if (*p == '/' || *p == '\\') *p = cFirst;
}

// ---- paths --------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::MakeFullPath(const char *pszPath, char *pszOut, std::uint16_t *pusSize)
{
    // Stored paths are relative to the folder of the dictionary file, so a dictionary path without
    // a folder leaves nothing to build on and is an internal error. A null path is treated as an
    // empty one.
    const std::string strFolder = FolderOf(szPath);
    if (strFolder.empty()) return JexSetInternalError(5020, __FILE__, __LINE__);
    std::uint32_t ulSize = *pusSize;
    if (std::uint32_t e = PathMakeFull(strFolder.c_str(), pszPath ? pszPath : "", pszOut, &ulSize)) {
        *pusSize = std::uint16_t(ulSize > 0xFFFF ? 0xFFFF : ulSize);
        return JexSetLastError(e & 0xFFFF, e == 5020 ? nullptr : "The full path does not fit the buffer.");
    }
    *pusSize = std::uint16_t(ulSize);
    DdUnifySeparators(pszOut);
    return 0;
}

// The counterpart of MakeFullPath, used by AddTable for the path it stores. The path must not be
// null. The size is written back on failure too, capped at 65535 to fit its 16 bits.
std::uint32_t CDICTIONARY::MakeRelativePath(const char *pszPath, char *pszOut, std::uint16_t *pusSize)
{
    const std::string strFolder = FolderOf(szPath);
    if (strFolder.empty()) return JexSetInternalError(5020, __FILE__, __LINE__);
    std::uint32_t ulSize = *pusSize;
    const std::uint32_t e = RelativeTo(strFolder, pszPath, pszOut, &ulSize);
    *pusSize = std::uint16_t(ulSize > 0xFFFF ? 0xFFFF : ulSize);
    return e ? JexSetLastError(e & 0xFFFF, nullptr) : 0;
}

// Puts the database's default folder in front of a table name, in the caller's own buffer. That
// buffer must hold 260 bytes, since the result can be 259 characters and a NUL.
std::uint32_t CDICTIONARY::ResolveTablePath(char *pszPath)
{
    const std::size_t n = std::strlen(pszPath);
    if (n >= 260) return JexSetLastError(5050, "Cannot resolve table name into full table path.");
    char acFolder[UTIL_PATH_BUFFER] = {};
    std::uint16_t usLength = sizeof acFolder;
    if (std::uint32_t e = GetDatabaseProperty(DD_DB_DEFAULT_PATH | DD_PROPERTY_SERVER,
                                              reinterpret_cast<std::uint8_t *>(acFolder), &usLength))
        return e;
    std::string s(acFolder, strnlen(acFolder, sizeof acFolder));
    // The separator follows the style of the name, and it is added only when the folder does not
    // already end in one.
    const char cSep = std::strchr(pszPath, '/') ? '/' : '\\';
    if (s.empty() || (s.back() != '/' && s.back() != '\\')) s += cSep;
    s += pszPath;
    if (s.size() >= 260) return JexSetLastError(5050, "Cannot resolve table name into full table path.");
    std::memcpy(pszPath, s.c_str(), s.size() + 1);
    return 0;
}

std::uint32_t CDICTIONARY::MakeTempPath(const char *pszName, char *pszOut, std::uint16_t usSize)
{
    char acFolder[UTIL_PATH_BUFFER] = {};
    std::uint16_t usLength = sizeof acFolder;
    if (std::uint32_t e = GetDatabaseProperty(DD_DB_TEMP_PATH | DD_PROPERTY_SERVER,
                                              reinterpret_cast<std::uint8_t *>(acFolder), &usLength))
        return e;
    // Only a name: the folder is the dictionary's choice, not the caller's.
    const std::string strName = pszName ? pszName : "";
    if (strName.find_first_of("/\\") != std::string::npos || strName == "." || strName == "..")
        return JexSetLastError(5020, "The fail table name cannot hold a path.");
    std::string s(acFolder, strnlen(acFolder, sizeof acFolder));
    // Here the separator follows the style of the folder: a backslash if the folder contains one,
    // otherwise a slash.
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s += std::strchr(acFolder, '\\') ? '\\' : '/';
    s += strName;
    if (s.size() + 1 > usSize) return JexSetLastError(5020, "Path is too long.");
    std::memcpy(pszOut, s.c_str(), s.size() + 1);
    return 0;
}

// Hands out a pointer into the dictionary object, not a copy. It lasts as long as the dictionary,
// and the next successful call overwrites the text behind it. On error the pointer is null.
std::uint32_t CDICTIONARY::GetTablePassword(const char **ppszPassword)
{
    *ppszPassword = nullptr;
    // One byte less than the buffer is offered, which leaves room for the closing NUL.
    std::uint16_t n = sizeof acTablePassword - 1;
    char ac[sizeof acTablePassword] = {};
    DD_WIPE w{ac, sizeof ac};
    const std::uint32_t e = GetDatabaseProperty(DD_DB_ENCRYPT_TABLE_PASSWORD | DD_PROPERTY_SERVER,
                                                reinterpret_cast<std::uint8_t *>(ac), &n);
    if (e) return e;
    // Copied only after a successful read, so a failed one leaves the password fetched earlier
    // unchanged.
    std::memcpy(acTablePassword, ac, sizeof ac);
    acTablePassword[sizeof acTablePassword - 1] = 0;
    *ppszPassword = acTablePassword;
    return 0;
}

std::uint32_t CDICTIONARY::SetTableRelativePath(CTABLE *t)
{
    // Only JXB tables have a header field for the dictionary; for the other types there is nothing
    // to write and the call succeeds.
    if (t->usTableType != VUK_TABLE_JXB) return 0;
    char acTable[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acTable;
    if (std::uint32_t e = MakeFullPath(t->szPath, acTable, &n)) return e;
    const std::string strFolder = FolderOf(acTable);
    char acRelative[UTIL_PATH_BUFFER] = {};
    std::uint32_t ulSize = sizeof acRelative;
    // The direction is reversed here: the path leads from the table's folder to the dictionary
    // file, so that the table can find its dictionary.
    if (std::uint32_t e = RelativeTo(strFolder, szPath, acRelative, &ulSize))
        return JexSetLastError(e & 0xFFFF, nullptr);
    // The stored path keeps its NUL inside the header's field.
    if (std::strlen(acRelative) > kBindPathBytes - 1)
        return JexSetLastError(5020, "The data dictionary path cannot be stored in the table header.");
    // Writes the table's current dictionary id next to the path, so AddTable has to set
    // ulDictionaryId before it calls this method.
    return t->SetDictionaryPathInHeader(t->ulDictionaryId, acRelative);
}

// ---- adding -------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::AddTable(CTABLE *t, const char *pszName, const char *pszComment,
                                    std::uint16_t usMemoBlockSize)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    if (std::uint32_t e = CheckCreatePermission(DD_TABLE)) return e;
    if (t->bEncrypted) return JexSetLastError(5098, "Encrypted table cannot be added to the data dictionary in this release.");
    // An empty name counts as no name. Only a name derived from the file has its semicolons
    // replaced, so "a;b.jxb" is added as "a_b", while a name given by the caller is taken as it
    // stands.
    std::string strName = pszName && *pszName ? pszName : BaseNameOf(t->szPath);
    if (!pszName || !*pszName)
        for (char &c : strName)
            if (c == ';') c = '_';
    if (strName.size() > DD_NAME_WIDTH) return JexSetLastError(5050, "The table name is too long.");
    std::uint32_t ulView = 0;
    // Tables and views share one set of names, because GetTableOpenOptions looks a name up as a
    // table first and then as a view.
    if (FindObject(1, "View", strName.c_str(), &ulView))
        return JexSetLastError(5132, "View already exists in the dictionary with the same name.");

    char acRelative[UTIL_PATH_BUFFER] = {};
    std::uint16_t usRelative = sizeof acRelative;
    if (std::uint32_t e = MakeRelativePath(t->szPath, acRelative, &usRelative)) return e;
    std::uint32_t ulTable = 0;
    if (std::uint32_t e = CreateObject(1, "Table", strName.c_str(), pszComment, &ulTable)) return e;

    // The error text is saved first because DeleteObject may replace it. Clearing the id detaches
    // the table object from the Table object that has just been deleted.
    auto fail = [&](std::uint32_t e) {
        // Everything made so far goes with the Table object; the first error stays.
        const std::string strText = VukGetLastErrorText();
        DeleteObject(ulTable);
        t->ulDictionaryId = 0;
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    };
    // These are the values that OpenTypeOfInfo reads back when the table is opened, so the two
    // must stay in step.
    const std::int32_t lType = t->usTableType == VUK_TABLE_JXB ? 0
                               : t->usTableType == VUK_TABLE_CDX ? DD_TABLE_TYPE_CDX : DD_TABLE_TYPE_NTX;
    std::uint8_t aucCount[2], aucMemo[2];
    plat::PutU16(aucCount, t->usFieldCount);
    plat::PutU16(aucMemo, usMemoBlockSize);
    // From here on e holds the first failure and each later step runs only while it is 0, so a
    // single test at the end covers them all.
    std::uint32_t e = GotoObjectID(ulTable) ? 0 : JexSetInternalError(5131, __FILE__, __LINE__);
    if (!e) e = WriteProperty(ulTable, HighestTableSlot(), DD_TABLE_PATH, reinterpret_cast<std::uint8_t *>(acRelative),
                              std::uint16_t(std::strlen(acRelative) + 1));
    if (!e) e = WriteProperty(ulTable, HighestTableSlot(), DD_TABLE_FIELD_COUNT, aucCount, 2);
    if (!e) e = WriteProperty(ulTable, HighestTableSlot(), DD_TABLE_AUTO_CREATE, reinterpret_cast<const std::uint8_t *>(""), 0);
    if (!e && usMemoBlockSize) e = WriteProperty(ulTable, HighestTableSlot(), DD_TABLE_MEMO_BLOCK, aucMemo, 2);
    if (!e) e = SetObjectInfo(ulTable, lType, t->ucCharType == 2 ? DD_TABLE_OEM : 0);
    if (e) return fail(e);

    // Fields from the last to the first, so that a crash leaves a prefix-less
    // gap that the field count shows, never a field out of place.
    for (std::uint16_t i = t->usFieldCount; i-- > 0;) {
        const CCOLUMN &c = *t->columns[i];
        std::uint32_t ulField = 0;
        if ((e = CreateObject(ulTable, "Field", c.GetName(), nullptr, &ulField))) return fail(e);
        std::uint8_t auc[6];
        DdFieldDescriptor(c.usFieldType, c.usLength, c.usDecimals, auc);
        if (!GotoObjectID(ulField)) return fail(JexSetInternalError(5131, __FILE__, __LINE__));
        if ((e = WriteProperty(ulField, DdHighestSlot("Field"), DD_FIELD_DESCRIPTOR, auc, sizeof auc))) return fail(e);
        if ((e = SetObjectInfo(ulField, std::int32_t(i + 1), 0))) return fail(e);
    }
    for (std::size_t i = t->indexFiles.size(); i-- > 0;)
        if ((e = AddIndexFile(ulTable, t->indexFiles[i]))) return fail(e);

    // Set before the encryption and the header steps; SetTableRelativePath writes this id into the
    // file. From here on, a failure has to reset it, which fail does.
    t->ulDictionaryId = ulTable;
    std::uint8_t aucFlag[2] = {};
    std::uint16_t usFlag = sizeof aucFlag;
    if ((e = GetDatabaseProperty(DD_DB_ENCRYPT_NEW_TABLE | DD_PROPERTY_SERVER, aucFlag, &usFlag))) return fail(e);
    if (plat::GetU16(aucFlag)) {
        // Holds the database object's lock while the password is read and the table encrypted. The
        // destructor releases it on every return, after fail has done its clean-up.
        DD_ROW_LOCK stDatabase{*this};
        if ((e = LockObject(1, &stDatabase.ulRecord))) return fail(e);
        const char *pszPassword = nullptr;
        // A failed read and an empty password end the same way: the particular error is dropped
        // and 5162 is reported, because a database that demands encryption cannot accept a plain
        // table.
        if ((e = GetTablePassword(&pszPassword)) || !pszPassword || !*pszPassword) {
            if (e) JexClearLastError();
            return fail(JexSetLastError(5162, "Database require new table be encrypted."));
        }
        if ((e = t->EnableEncryption(pszPassword)) || (e = t->EncryptTable())) return fail(e);
        // CurrentInfo reads the current row, so the Table object must be current again before its
        // flags are read, extended and written back.
        if (!GotoObjectID(ulTable)) return fail(JexSetInternalError(5131, __FILE__, __LINE__));
        if ((e = SetObjectInfo(ulTable, CurrentInfo(1), CurrentInfo(2) | DD_TABLE_ENCRYPTED))) return fail(e);
    }
    if ((e = SetTableRelativePath(t))) return fail(e);
    if (!bChecksSuspended)
        if ((e = GrantCreatorRights(ulTable, DD_TABLE))) return fail(e);
    return 0;
}

// ---- open settings ------------------------------------------------------------------------

std::uint32_t CDICTIONARY::GetTableOpenOptions(const char *pszName, std::uint32_t ulTable, DD_OPEN_SETTINGS &o)
{
    // Fills the settings from a name, or from an id when the name is null. A table gets its path,
    // type, flags and rights, a view only its id, type and rights, and a link name is passed on to
    // the linked dictionary.
    if (!pConnection || !pConnection->HasDictionary()) return JexSetLastError(5024, nullptr);
    o.strPath.clear();
    o.columns.clear();
    o.pszPassword = nullptr;
    o.ulTriggerKinds = o.ulTriggerOptions = 0;
    // Starts with every requested right missing, so an early return cannot leave a right looking
    // granted.
    o.ulRightsMissing = o.ulRightsRequested;
    if (pszName) {
        std::string strAlias, strRest;
        if (DdSplitLinkName(pszName, strAlias, strRest) == 0) {
            o.strAlias = strAlias;
            if (!o.bWantPassword) return JexSetLastError(5172, nullptr);
            return OpenLinkedTableOptions(strAlias.c_str(), strRest.c_str(), o);
        }
        if (!FindObject(1, "Table", pszName, &ulTable)) {
            char ac[300];
            // A dictionary reached through a link offers only its tables, so the search for a view
            // is skipped.
            if (bLinkTarget) {
                std::snprintf(ac, sizeof ac, "Cannot find table \"%s\" on the specified link.", pszName);
                return JexSetLastError(5132, ac);
            }
            std::uint32_t ulView = 0;
            if (FindObject(1, "View", pszName, &ulView)) {
                o.usType = DD_OPEN_TYPE_VIEW;
                o.ulTableId = ulView;
                o.columns.clear();
                return GetViewRights(ulView, &o.ulRightsMissing);
            }
            std::snprintf(ac, sizeof ac, "\"%s\" is not a table or view in the data dictionary.", pszName);
            return JexSetLastError(5132, ac);
        }
    } else {
        std::uint16_t usKind = 0;
        if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
        // An id comes without a lookup by kind, so it is checked to belong to a table; the id of a
        // field or view is refused with 5136.
        if (GetObjectKind(&usKind) || usKind != DD_TABLE) return JexSetInternalError(5136, __FILE__, __LINE__);
    }
    // The slot and info reads below work on the current row, so the table's row has to be current
    // whichever way the id was found.
    if (!GotoObjectID(ulTable)) return JexSetInternalError(5131, __FILE__, __LINE__);
    const std::string strRelative = SlotText(*this, DD_TABLE_PATH);
    o.ulTriggerKinds = SlotNumber(*this, DD_TABLE_TRIGGER_KINDS, 0);
    o.ulTriggerOptions = SlotNumber(*this, DD_TABLE_TRIGGER_OPTIONS, 0);
    o.usType = OpenTypeOfInfo(CurrentInfo(1));
    if (o.usType == 0) return JexSetInternalError(5025, __FILE__, __LINE__);
    o.ulFlags = std::uint32_t(CurrentInfo(2));
    o.ulGraph = SlotNumber(*this, DD_TABLE_RI_GRAPH, 0);
    o.ulTableId = ulTable;
    const std::uint16_t usFields = std::uint16_t(SlotNumber(*this, DD_TABLE_FIELD_COUNT, 0));
    char acFull[UTIL_PATH_BUFFER] = {};
    std::uint16_t n = sizeof acFull;
    if (std::uint32_t e = MakeFullPath(strRelative.c_str(), acFull, &n)) return e;
    o.strPath = acFull;
    if (o.bColumns) {
        // Too little room is reported with 5005 and the needed number of columns. OpenTable passes
        // 0xFFFF, which no 16-bit field count can exceed.
        if (o.usColumnRoom < usFields) {
            o.usColumnRoom = usFields;
            return JexSetLastError(5005, nullptr);
        }
        o.columns.assign(usFields, 0);
        std::uint16_t usCount = usFields;
        if (std::uint32_t e = GetTableRights(ulTable, &o.ulRightsMissing, o.columns.data(), &usCount)) return e;
        o.columns.resize(usCount);
    } else if (std::uint32_t e = GetTableRights(ulTable, &o.ulRightsMissing, nullptr, nullptr)) {
        return e;
    }
    if (o.bWantPassword && (o.ulFlags & DD_TABLE_ENCRYPTED))
        if (std::uint32_t e = GetTablePassword(&o.pszPassword)) return e;
    return 0;
}

// ---- opening ------------------------------------------------------------------------------

std::uint32_t CDICTIONARY::OpenTable(std::uint32_t ulTable, std::uint32_t ulOptions, CTABLE **ppTable, bool bIndexes,
                                     bool bKeepTransactions)
{
    *ppTable = nullptr;
    // The last error from before the call is kept and put back after a successful open, so that
    // errors cleared on the way do not disturb the caller. A failed open reports its own error
    // instead.
    const std::uint32_t ulKept = VukGetLastErrorValue();
    const std::string strKept = VukGetLastErrorText();
    DD_OPEN_SETTINGS o;
    o.bWantPassword = true;
    // The rights the user holds travel with the table object: without
    // UPDATE or DELETE it opens read only, and without INSERT (which the
    // read-only rule alone never asks) it refuses appends; column rights
    // go to the columns.
    const bool bCheck = bVerifyRights && !DdChecksSuspended(*this);
    if (bCheck) {
        o.ulRightsRequested = DD_RIGHT_SELECT | DD_RIGHT_UPDATE | DD_RIGHT_INSERT | DD_RIGHT_DELETE;
        o.bColumns = true;
        o.usColumnRoom = 0xFFFF;
    }
    if (std::uint32_t e = GetTableOpenOptions(nullptr, ulTable, o)) return e;
    if (bCheck) {
        const std::uint32_t m = o.ulRightsMissing;
        // With only UPDATE missing, for example, the table opens read only and carries the read,
        // insert and delete flags.
        if (m & (DD_RIGHT_UPDATE | DD_RIGHT_DELETE)) ulOptions |= VUK_OPEN_READ_ONLY;
        ulOptions |= ((m & DD_RIGHT_SELECT) ? 0 : VUK_OPEN_RIGHT_READ) | ((m & DD_RIGHT_UPDATE) ? 0 : VUK_OPEN_RIGHT_UPDATE) |
                     ((m & DD_RIGHT_INSERT) ? 0 : VUK_OPEN_RIGHT_INSERT) | ((m & DD_RIGHT_DELETE) ? 0 : VUK_OPEN_RIGHT_DELETE);
        if (!(ulOptions & (VUK_OPEN_RIGHT_READ | VUK_OPEN_RIGHT_UPDATE | VUK_OPEN_RIGHT_INSERT | VUK_OPEN_RIGHT_DELETE)))
            ulOptions |= VUK_OPEN_READ_ONLY;
    }
    if (o.strPath.size() > VUK_MAX_PATH) return JexSetLastError(5020, nullptr);
    if (ulOptions & kOpenCursor) return JexSetLastError(5042, "A cursor on a dictionary table is not supported here.");
    auto *t = VukNewObject<CTABLE>(pConnection, o.strPath.c_str(), nullptr, o.usType,
                                   std::uint8_t((o.ulFlags & DD_TABLE_OEM) ? 2 : 1), 0, 1, ulOptions);
    if (!t) return JexSetLastError(5001, nullptr);
    // Every failure after this point must go through here, since the table object belongs to this
    // method until it is handed to the caller.
    auto fail = [&](std::uint32_t e) {
        const std::string strText = VukGetLastErrorText();
        if (t->ucOpenState) t->CloseTable();
        VukDeleteObject(t);
        return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
    };
    if (t->ulResult) return fail(t->ulResult);
    if (!GotoObjectID(ulTable)) return fail(JexSetLastError(5131, "The table is not in the data dictionary."));
    // The id must be set before the note below, which copies it; DdDictionaryOfTable ignores a
    // note whose id differs from the table's.
    t->ulDictionaryId = ulTable;
    // Noted before the open: a JXB table takes the table password of this
    // dictionary (a linked one is not the connection's own) with its open.
    NoteOpenedThrough(t, this);
    if (std::uint32_t e = t->OpenOnServer()) return fail(e);
    t->ucExact = pConnection->ucExact;
    // Column rights are matched by position, so they are applied only when both lists have the
    // same length.
    if (bCheck && o.columns.size() == t->columns.size())
        for (std::size_t i = 0; i < o.columns.size(); ++i) t->columns[i]->ucRights = o.columns[i];
    if (!bKeepTransactions) {
        if (std::uint32_t e = t->vqSetCommand(kSetNoTransactions, 1, nullptr, 0)) return fail(e);
        t->bExcluded = true;
    }
    if (bIndexes)
        if (std::uint32_t e = OpenTableIndexes(ulTable, t)) return fail(e);
    if (o.ulFlags & DD_TABLE_ENCRYPTED) {
        if (!o.pszPassword) return fail(JexSetLastError(5162, nullptr));
        // A refused password is read from the dictionary once more and tried again; a second
        // refusal ends the open.
        if (std::uint32_t e = t->EnableEncryption(o.pszPassword)) {
            JexClearLastError();
            const char *pszAgain = nullptr;
            if (std::uint32_t e2 = GetTablePassword(&pszAgain)) return fail(e2);
            if ((e = t->EnableEncryption(pszAgain))) return fail(e);
        }
    }
    if (ulKept) JexSetLastError(ulKept, strKept.empty() ? nullptr : strKept.c_str());
    else JexClearLastError();
    *ppTable = t;
    return 0;
}

// Opens a table for the dictionary's own work: no rights are applied, and the transaction setting
// is left alone. The checks come back when the call returns, not when the table is closed.
std::uint32_t CDICTIONARY::OpenOwnTable(std::uint32_t ulTable, std::uint32_t ulOptions, bool bIndexes, CTABLE **ppTable)
{
    SUSPEND_CHECKS stSuspend(*this);
    return OpenTable(ulTable, ulOptions, ppTable, bIndexes, true);
}

std::uint32_t CDICTIONARY::OpenTableByName(const char *pszName, std::uint32_t ulOptions, bool bIndexes,
                                           CTABLE **ppTable, bool bKeepTransactions)
{
    *ppTable = nullptr;
    std::string strAlias, strRest;
    if (pszName && DdSplitLinkName(pszName, strAlias, strRest) == 0) {
        CDICTIONARY *pLinked = nullptr;
        if (std::uint32_t e = OpenLink(strAlias.c_str(), &pLinked)) return e;
        // The linked dictionary splits the rest of the name again, so a name can lead through
        // several links in turn.
        return pLinked->OpenTableByName(strRest.c_str(), ulOptions, bIndexes, ppTable, bKeepTransactions);
    }
    JexClearLastError();
    std::uint32_t ulTable = 0;
    if (!pszName || !FindObject(1, "Table", pszName, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    return OpenTable(ulTable, ulOptions, ppTable, bIndexes, bKeepTransactions);
}

// Returns 1 or 0, not an error code. Views do not count, and a link prefix is not split off.
std::uint32_t CDICTIONARY::TableExists(const char *pszName)
{
    std::uint32_t ulTable = 0;
    return pszName && FindObject(1, "Table", pszName, &ulTable) ? 1 : 0;
}

// ---- removing -----------------------------------------------------------------------------

std::uint32_t CDICTIONARY::RemoveTable(const char *pszName, bool bDeleteFiles)
{
    std::uint32_t ulTable = 0;
    if (!pszName || !FindObject(1, "Table", pszName, &ulTable))
        return JexSetLastError(5132, "There is no such named table in the data dictionary.");
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_DROP, "Table cannot be removed from the database.")) return e;
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    return DropTableObject(ulTable, bDeleteFiles);
}

std::uint32_t CDICTIONARY::DropTableObject(std::uint32_t ulTable, bool bDeleteFiles)
{
    // Checked again although RemoveTable has already asked, so a direct call is bound by the same
    // right.
    if (std::uint32_t e = RequireRights(ulTable, DD_RIGHT_DROP, "Permission to drop table is not granted.")) return e;
    if (!GotoObjectID(ulTable)) return JexSetLastError(5131, "The table is not in the data dictionary.");
    if (SlotNumber(*this, DD_TABLE_RI_GRAPH, 0) != 0)
        return JexSetLastError(5146, "This table is part of a referential integrity rule, so it may not be removed "
                                     "from the dictionary.");
    const std::uint32_t ulKept = VukGetLastErrorValue();
    const std::string strKept = VukGetLastErrorText();
    // Read now, while the table's row is still current; the open below can move to other rows.
    const bool bJxb = CurrentInfo(1) >= 0;
    // A JXB file names its dictionary in its header and so must be opened even when it stays on
    // disk. The other types are opened only to delete their files.
    if (bJxb || bDeleteFiles) {
        CTABLE *t = nullptr;
        std::uint32_t e = 0;
        e = OpenOwnTable(ulTable, VUK_OPEN_EXCLUSIVE, true, &t);
        const std::uint32_t c = e & 0xFFFF;
        // These four codes do not stop the removal: the table object stays null, the files are
        // left as they are and only the dictionary entries go. Any other error ends the call with
        // the dictionary unchanged.
        if (e && c != 5159 && c != 7016 && c != 7041 && c != 7008) return e;
        if (e) JexClearLastError();
        if (t && !bDeleteFiles) {
            // Decryption comes first, and the link to the dictionary is cleared only if it
            // succeeded. On failure the table is still closed and freed, and its dictionary entry
            // stays.
            if (t->bEncrypted) e = t->DecryptTable();
            if (!e && bJxb) e = t->SetDictionaryPathInHeader(0, nullptr);
            t->CloseTable();
            VukDeleteObject(t);
            if (e) return e;
        } else if (t) {
            // The names are collected while the table is open, because the table and its index
            // list are gone by the time the files can be deleted.
            std::vector<std::string> files{t->szPath};
            for (const CINDEX_FILE *f : t->indexFiles) files.push_back(f->szName);
            const std::string strBase = std::string(t->szPath).substr(0, std::string(t->szPath).rfind('.'));
            const bool bHasMemo = t->bHasMemo;
            const std::uint16_t usType = t->usTableType;
            t->CloseTable();
            VukDeleteObject(t);
            // The memo file shares the table's base name: "/data/cust.jxb" adds "/data/cust.jxv",
            // while a CDX table adds ".fpt" and an NTX table ".dbt".
            if (bHasMemo) files.push_back(strBase + (usType == VUK_TABLE_JXB ? ".jxv" : usType == VUK_TABLE_CDX ? ".fpt" : ".dbt"));
            for (const std::string &f : files) {
                const std::uint32_t d = pConnection->DeleteFile(f.c_str(), false, true);
                // A file that cannot be deleted does not stop the removal; its error is cleared
                // and the next file follows.
                if (d) JexClearLastError();
            }
        }
    }
    // The triggers go first, while the Table object they belong to still exists.
    if (std::uint32_t e = DdDeleteTableTriggers(this, ulTable)) return e;
    if (std::uint32_t e = DeleteObject(ulTable)) return e;
    JexClearLastError();
    if (ulKept) JexSetLastError(ulKept, strKept.empty() ? nullptr : strKept.c_str());
    return 0;
}
