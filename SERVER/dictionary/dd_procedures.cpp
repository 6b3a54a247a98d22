/*
 * Runs stored procedures and triggers that live in native libraries. DdExecuteProcedure finds the
 * procedure's row, takes its library from the connection's cache or loads it through the folder
 * rule and runs Startup, then calls the function. Libraries of interface version 2 or later report
 * errors through a table that DdMakeCallTable builds and DdReadErrorTable reads back; version 1
 * uses the return value alone. Library code runs through Guarded, which turns a fault into a code.
 * DdShutdownProcedureContainers ends the cache and needs the connection still alive. Triggers use
 * CDLL_CONTAINER, which holds its own module outside that cache.
 */
#include "dictionary/dd_procedures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "client/client_errors.h"
#include "client/jexi.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_field_text.h"
#include "client/vuk_object.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/kdl.h"
#include "platform/byteorder.h"
#include "platform/dynlib.h"
#include "platform/errtext.h"
#include "platform/fault_guard.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "runtime/errors.h"

namespace {

// Reported for COM containers, since there is no COM run time to load them.
constexpr std::uint32_t kComClassNotRegistered = 0x80040154u;
// Counts bytes of text without the terminator, so buffers are declared one larger.
constexpr std::size_t kTextMax = 600;

// The reason for this thread's last failed load. It goes with the platform's last error, whose
// code alone cannot say which file or folder was refused.
thread_local std::string tLoadText;

// Procedure object slots.
constexpr std::uint16_t kProcContainerSlot = 3;
constexpr std::uint16_t kProcFunctionSlot = 4;
// Holds a four-byte number; DdExecuteProcedure takes 2 as a COM container and anything else as a
// library file.
constexpr std::uint16_t kProcKindSlot = 5;

// Resolves links and dot segments to one absolute path. The path must exist: otherwise the result
// is empty, which callers take as not found.
std::string Real(const std::string &s)
{
    char ac[PATH_MAX];
    return ::realpath(s.c_str(), ac) ? std::string(ac) : std::string();
}

std::string ExecutableFolder()
{
    char ac[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", ac, sizeof ac - 1);
    if (n <= 0) return std::string();
    std::string s(ac, std::size_t(n));
    const auto slash = s.find_last_of('/');
    return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

// Writable by others than the owner, or owned by someone else than the
// service or root: code there could be replaced by another user.
bool Unsafe(const plat::PathStatus &st)
{
    // Mode 0775 is turned down for the group's write bit, whoever owns the file; 0755 passes if
    // the owner is root or the effective user.
    return (st.mode & (S_IWGRP | S_IWOTH)) != 0 || (st.owner != 0 && st.owner != ::geteuid());
}

void NoteLoadFailure(plat::ErrorCode code, const std::string &text)
{
    tLoadText = text;
    plat::SetLastError(code);
}

// Loads one library file through the folder rule.
void *LoadChecked(const std::string &strName)
{
    std::string real, why;
    if (!DdKdlPathAllowed(strName, &real, &why)) {
        // DdKdlPathAllowed fills real as soon as the file is found, so an empty one means there is
        // no such file and a filled one means the folder rule refused it.
        NoteLoadFailure(real.empty() ? plat::kErrModNotFound : plat::kErrAccessDenied, why);
        return nullptr;
    }
    // Loads the resolved path and not the name given, so that the loader is handed the same path
    // the rule was applied to.
    void *h = plat::LoadLibrary(real.c_str());
    if (!h) NoteLoadFailure(plat::GetLastError(), plat::DynLibLastErrorText());
    return h;
}

bool EndsWithKdl(const std::string &s)
{
    // At least five characters are needed, so a bare ".kdl" does not count as a name with its
    // extension.
    return s.size() >= 5 && VukStrCmpI(s.c_str() + s.size() - 4, ".kdl") == 0;
}

// ---- guarded calls
struct CALL {
    // One call packed behind a single pointer, which is all the guard hands on. iKind picks the
    // signature; a, p and pul hold the arguments. For a trigger, a carries the dictionary, the
    // connection, the event, the type and the record, and p the trigger and table names.
    void *pvEntry;
    int iKind;
    std::uint32_t a[7];
    const char *p[5];
    std::uint32_t *pul;
    std::uint32_t ulResult;
};

// V1 and V2 follow the library's interface version. The two startup kinds also serve the Shutdown
// entry, which is called with the same arguments.
enum { kCallNoArgs, kCallStartupV1, kCallStartupV2, kCallProcV1, kCallProcV2, kCallTrigger };

void RunCall(void *pv)
{
    // pvEntry is a bare address, so nothing checks that iKind fits the function behind it; a
    // mismatch is undefined behaviour. A new kind needs its case here and its arguments filled in
    // by the caller.
    CALL &k = *static_cast<CALL *>(pv);
    switch (k.iKind) {
    case kCallNoArgs: k.ulResult = reinterpret_cast<KDL_GET_INTERFACE_VERSION>(k.pvEntry)(); break;
    case kCallStartupV1: k.ulResult = reinterpret_cast<KDL_STARTUP_V1>(k.pvEntry)(k.a[0], k.p[0], k.p[1]); break;
    case kCallStartupV2: k.ulResult = reinterpret_cast<KDL_STARTUP_V2>(k.pvEntry)(k.a[0], k.a[1]); break;
    case kCallProcV1:
        // Version 1 gets user, password, procedure and table names as arguments. Version 2 gets
        // only the two handles and a result pointer, and finds the table names on the connection.
        k.ulResult = reinterpret_cast<KDL_PROCEDURE_V1>(k.pvEntry)(k.a[0], k.p[0], k.p[1], k.p[2], 0, k.p[3], k.p[4]);
        break;
    case kCallProcV2: k.ulResult = reinterpret_cast<KDL_PROCEDURE_V2>(k.pvEntry)(k.a[0], k.a[1], k.pul); break;
    case kCallTrigger:
        k.ulResult =
            reinterpret_cast<KDL_TRIGGER>(k.pvEntry)(k.a[0], k.a[1], k.p[0], k.p[1], k.a[2], k.a[3], k.a[4]);
        break;
    }
}

// 0, or the exception code of a fault (logged: what the library held may
// now be broken).
std::uint32_t Guarded(CALL &k, const std::string &strWho)
{
    // A fault cuts RunCall short before ulResult is stored, so callers must look at this code
    // before they use the result.
    const std::uint32_t ulCode = plat::GuardedCall(RunCall, &k);
    if (ulCode) {
        char ac[400];
        std::snprintf(ac, sizeof ac, "fault 0x%08x in %s; its state may be broken", ulCode, strWho.c_str());
        LOG_ERROR(ErrMake(ERR_CLASS_NONE, DD_E_PROCEDURE), 0, ac);
    }
    return ulCode;
}

// Sets the API's last error to exactly this code and text.
std::uint32_t Fail(std::uint32_t ulCode, const std::string &strText)
{
    // Clearing first keeps an earlier error from mixing with this one. Text beyond kTextMax is
    // cut, so 700 bytes become the first 600.
    JexClearLastError();
    std::string s = strText.size() > kTextMax ? strText.substr(0, kTextMax) : strText;
    return JexSetLastError(ulCode, s.c_str());
}

std::string Format(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *pszFormat, ...)
{
    char ac[1400];
    va_list v;
    va_start(v, pszFormat);
    // Output longer than the buffer is cut at 1399 characters and still terminated.
    std::vsnprintf(ac, sizeof ac, pszFormat, v);
    va_end(v);
    return ac;
}

std::string WithMessage(std::string s, std::uint32_t ulCode)
{
    // VukAppendWin32Message extends a C string in place, so the text is copied to a fixed buffer
    // first. That also limits the whole to kTextMax bytes.
    char ac[kTextMax + 1];
    std::snprintf(ac, sizeof ac, "%s", s.c_str());
    VukAppendWin32Message(ac, sizeof ac, ulCode);
    return ac;
}

std::string ExceptionMessage(std::string s, std::uint32_t ulCode)
{
    const char *t = plat::ExceptionText(ulCode);
    // With no text for the code, the sentence stays as it was.
    if (*t) s += std::string(" ") + t;
    return s;
}

// ---- the connection's procedure containers
struct PROC_CONTAINER {
    // The struct has no destructor, so copies can go into the vector freely, but the handle must
    // be released by hand with VukFreeKdlContainer on each path that drops it.
    void *pvHandle = nullptr;
    std::string strPath;
    std::uint8_t ucCom = 0;
    // Stays 1 for a library that has no GetInterfaceVersion entry.
    std::uint32_t ulVersion = 1;
};
using PROC_CACHE = std::vector<PROC_CONTAINER>;

// The connection keeps the cache as an untyped pointer, and this function is where it gets its
// type back. The result is null when there is no cache and bMake is false, or when memory for a
// new one ran out.
PROC_CACHE *CacheOf(CCONNECTION *c, bool bMake)
{
    if (!c->pvProcedureContainers && bMake) {
        auto *p = new (std::nothrow) PROC_CACHE;
        if (p) p->reserve(2);
        c->pvProcedureContainers = p;
    }
    return static_cast<PROC_CACHE *>(c->pvProcedureContainers);
}

// Shared by all threads of the process. The atomic increment gives concurrent calls different
// numbers, and so different file names.
std::atomic<std::uint32_t> gulCallTable{0};

} // namespace

// ---- folders ------------------------------------------------------------------

const std::vector<std::string> &DdKdlFolders()
{
    static std::vector<std::string> aFolders;
    static std::once_flag once;
    // The folders are read once per process, so a changed registry value takes effect only after a
    // restart. Later callers share the same vector without a lock, as it is not altered again.
    std::call_once(once, [] {
        std::string value;
        if (!plat::RegReadString(std::string(DD_KDL_KEY), DD_KDL_FOLDERS_VALUE, &value) || value.empty())
            value = ExecutableFolder() + "/kdl";
        std::size_t i = 0;
        // For "a;b" the pieces start at 0 and 2, and i = 4 ends the loop. Empty pieces, as left by
        // a trailing semicolon, are skipped below.
        while (i <= value.size()) {
            std::size_t j = value.find(';', i);
            if (j == std::string::npos) j = value.size();
            const std::string one = value.substr(i, j - i);
            std::string local;
            if (!one.empty() && plat::PathResolve(one, local)) {
                const std::string r = Real(local);
                // Roots are stored resolved because they are compared with resolved library paths.
                // A folder that does not exist is dropped, and so is "/", which would name the
                // whole file system.
                if (!r.empty() && r != "/") aFolders.push_back(r);
            }
            i = j + 1;
        }
    });
    return aFolders;
}

bool DdKdlPathAllowed(const std::string &strPath, std::string *pstrReal, std::string *pstrWhy)
{
    // Cleared at once: LoadChecked tells a missing file from a refused one by whether this is
    // still empty.
    pstrReal->clear();
    const std::string real = Real(strPath);
    plat::PathStatus st;
    if (real.empty() || !plat::GetPathStatus(real, &st) || !st.regular) {
        *pstrWhy = strPath + ": no such library";
        return false;
    }
    *pstrReal = real;
    for (const std::string &root : DdKdlFolders()) {
        // The slash is part of the comparison, so the root /opt/kdl does not take in
        // /opt/kdl2/x.kdl.
        if (real.compare(0, root.size() + 1, root + "/") != 0) continue;
        // The first root that contains the file decides. A refusal from here on is final and no
        // further root is tried.
        if (Unsafe(st)) {
            *pstrWhy = real + ": not allowed: the library may be changed by other users";
            return false;
        }
        // Every folder from the root down to the file.
        std::string folder = real.substr(0, real.find_last_of('/'));
        // For the root /srv/kdl and the file /srv/kdl/a/x.kdl this checks /srv/kdl/a and then
        // /srv/kdl.
        for (;;) {
            plat::PathStatus sf;
            if (!plat::GetPathStatus(folder, &sf) || Unsafe(sf)) {
                *pstrWhy = folder + ": not allowed: the folder may be changed by other users";
                return false;
            }
            // Comparing lengths is enough, since the folder is known to begin with the root; the
            // root itself has been checked by the time the loop ends.
            if (folder.size() <= root.size()) break;
            folder = folder.substr(0, folder.find_last_of('/'));
        }
        return true;
    }
    *pstrWhy = real + ": not allowed: outside the library folders";
    return false;
}

// ---- containers ----------------------------------------------------------------

void *VukLoadKdlContainer(const char *pszName, std::uint8_t *pucCom, bool bForceCom)
{
    *pucCom = 0;
    // Dropped first, so that a later message cannot quote the reason of an earlier load.
    tLoadText.clear();
    const std::string name = pszName ? pszName : "";
    if (!bForceCom) {
        if (void *h = LoadChecked(name)) return h;
        // The second attempt overwrites both code and text, so those of the first are kept. When
        // "calc" and "calc.kdl" both fail, the caller hears about "calc", the name it asked for.
        const plat::ErrorCode first = plat::GetLastError();
        const std::string firstText = tLoadText;
        if (!EndsWithKdl(name) && name.size() < 256) {
            if (void *h = LoadChecked(name + ".kdl")) return h;
        }
        // No COM run time here: the library's error stands.
        NoteLoadFailure(first, firstText);
        return nullptr;
    }
    NoteLoadFailure(kComClassNotRegistered, "Class not registered");
    return nullptr;
}

// Points into the thread's own string, so the pointer holds only until the next load on this
// thread.
const char *VukKdlLoadText() { return tLoadText.c_str(); }

void VukFreeKdlContainer(void *pvHandle, std::uint8_t ucCom)
{
    // A null handle is accepted, so callers need not test for a load that failed.
    if (pvHandle && !ucCom) plat::FreeLibrary(pvHandle);
}

void *VukGetKdlEntry(void *pvHandle, const char *pszFunction, std::uint8_t ucCom)
{
    if (ucCom) {
        plat::SetLastError(kComClassNotRegistered);
        return nullptr;
    }
    return plat::GetProcAddress(pvHandle, pszFunction);
}

void VukAppendWin32Message(char *pszBuffer, std::size_t nSize, std::uint32_t ulCode)
{
    // The kept text belongs to the two codes LoadChecked reports for the folder rule; for other
    // codes, or when it is empty, the platform's text is used.
    std::string msg = ulCode == plat::kErrModNotFound || ulCode == plat::kErrAccessDenied ? tLoadText : std::string();
    if (msg.empty()) msg = plat::ErrorText(ulCode);
    if (msg.empty()) return;
    const std::size_t n = std::strlen(pszBuffer);
    // The sum is the old text, a space, the message and the terminator. With 590 bytes in a buffer
    // of 601, a message of 20 needs 612 and is left out whole, not cut.
    if (n + 1 + msg.size() + 1 > nSize) return;
    pszBuffer[n] = ' ';
    std::memcpy(pszBuffer + n + 1, msg.c_str(), msg.size() + 1);
}

std::uint32_t CDLL_CONTAINER::Load()
{
    std::uint8_t ucCom = 0;
    pvModule = VukLoadKdlContainer(strName.c_str(), &ucCom, false);
    if (pvModule) return 0;
    // Read at once, before another platform call can replace it. The number goes into the text,
    // while the API error itself gets the container's ulErrorCode.
    const std::uint32_t ulError = plat::GetLastError();
    return Fail(ulErrorCode, WithMessage(Format("The container named \"%s\" failed to load with an error code %d.",
                                                strName.c_str(), int(ulError)),
                                         ulError));
}

void CDLL_CONTAINER::Unload()
{
    if (pvModule) plat::FreeLibrary(pvModule);
    // Cleared so that a second Unload does nothing.
    pvModule = nullptr;
}

std::uint32_t CDLL_CONTAINER::GetEntry(const char *pszFunction, void **ppvEntry)
{
    *ppvEntry = VukGetKdlEntry(pvModule, pszFunction, 0);
    if (*ppvEntry) return 0;
    const std::uint32_t ulError = plat::GetLastError();
    return Fail(ulErrorCode,
                Format("The function named \"%s\" could not be found within the container named \"%s\".  The error "
                       "code is %d",
                       pszFunction, strName.c_str(), int(ulError)));
}

std::uint32_t CDLL_CONTAINER::Call(CCONNECTION *c, void *pvEntry, const char *pszTrigger, const char *pszTable,
                                   std::uint32_t ulEvent, std::uint32_t ulType, std::uint32_t ulRecord,
                                   std::uint32_t *pulResult)
{
    CDICTIONARY *d = static_cast<CDICTIONARY *>(c->pvDictionary);
    // The braces zero the fields this kind does not use, and ulResult with them.
    CALL k{};
    k.pvEntry = pvEntry;
    k.iKind = kCallTrigger;
    // A connection may have no dictionary; the trigger then gets handle 0.
    k.a[0] = d ? d->Handle() : 0;
    k.a[1] = c->Handle();
    k.a[2] = ulEvent;
    k.a[3] = ulType;
    k.a[4] = ulRecord;
    k.p[0] = pszTrigger;
    k.p[1] = pszTable;
    // A fault makes the call itself fail with the container's error code, and the result is set to
    // 0 so that the caller has a defined value.
    if (const std::uint32_t ulCode = Guarded(k, strName)) {
        *pulResult = 0;
        return Fail(ulErrorCode, ExceptionMessage(Format("The trigger named \"%s\" produced an unhandled exception "
                                                         "when it was called. The exception code is 0x%8x.",
                                                         pszTrigger, ulCode),
                                                  ulCode));
    }
    *pulResult = k.ulResult;
    // 0 says only that the trigger ran; what it answered is in *pulResult.
    return 0;
}

// With bForceCom set, VukLoadKdlContainer returns null in all cases, so this Load cannot succeed.
// The call still matters for the last error and load text it leaves.
std::uint32_t CCOM_CONTAINER::Load()
{
    std::uint8_t ucCom = 0;
    VukLoadKdlContainer(strName.c_str(), &ucCom, true);
    return Fail(ulErrorCode, Format("The container named \"%s\" failed to load with an error code %d.",
                                    strName.c_str(), int(kComClassNotRegistered)));
}

std::uint32_t CCOM_CONTAINER::GetEntry(const char *, void **ppvEntry)
{
    *ppvEntry = nullptr;
    return Fail(ulErrorCode, "Expected a COM container but loaded a WIN32 container.");
}

std::uint32_t CCOM_CONTAINER::Call(CCONNECTION *, void *, const char *, const char *, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t *pulResult)
{
    *pulResult = 0;
    return Fail(ulErrorCode, "Class not registered");
}

// ---- call tables ---------------------------------------------------------------

std::string DdDictionaryFolder(const CDICTIONARY &d)
{
    const std::string &p = d.strNormalPath;
    const auto slash = p.find_last_of('/');
    // The trailing slash is kept, so a file name can be added directly: /data/app/main.x gives
    // /data/app/. A path without a slash gives an empty folder.
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string DdContainerPath(const CDICTIONARY &d, const std::string &strStored)
{
    // Backslashes are turned before the test for an absolute path, so "\lib\calc.kdl" counts as
    // absolute too. In the folder /data/app/, "lib\calc.kdl" becomes /data/app/lib/calc.kdl.
    std::string s = strStored;
    for (char &ch : s)
        if (ch == '\\') ch = '/';
    if (!s.empty() && s[0] == '/') return s;
    return DdDictionaryFolder(d) + s;
}

std::uint32_t DdMakeCallTable(CCONNECTION *c, const char *pszKind, const char *pszFields, std::uint16_t usType,
                              std::uint16_t usCharType, const std::uint8_t *pucImage, std::uint32_t ulLength,
                              DD_CALL_TABLE *pOut, const std::vector<DD_FIELD_AT> *paSource,
                              const std::uint8_t *pucApart, std::uint32_t ulApart)
{
    // The folder under the root, readable by the service only.
    std::string folder;
    // The parent folder is made before the one inside it. Failures here are passed over; the
    // answer that counts comes from creating the table.
    if (plat::PathResolve("\\jex", folder)) {
        (void)plat::CreateDirectory(folder);
        if (plat::PathResolve("\\jex\\memtables", folder) && plat::CreateDirectory(folder))
            (void)plat::SetPathMode(folder, 0700);
    }
    char acName[80];
    // The kind "error" with the counter at 7 and table type 3 gives \jex\memtables\error7.jxb.
    std::snprintf(acName, sizeof acName, "\\jex\\memtables\\%s%u.%s", pszKind, ++gulCallTable,
                  usType == 3 ? "jxb" : "dbf");
    JEXHANDLE h = 0;
    // On failure bMade is still false, so dropping pOut later is harmless.
    if (std::uint32_t e = JexCreateTable(c->Handle(), acName, nullptr, usType, usCharType, 1, 2, 0, pszFields, &h))
        return e;
    // Set as soon as the files exist, because the error path below drops the table through this
    // name and flag.
    pOut->strName = acName;
    pOut->bMade = true;
    // Outside the transaction the call may run in: the table is the call's
    // own and goes with it.
    std::uint32_t e = JexSetProperty(h, 10, 0);
    if (!e && pucImage) {
        CTABLE *t = static_cast<CTABLE *>(VukLookupHandle(h));
        e = JexAppendRecord(h);
        // Must come before the length test: once e is set, the conditions below stop short of
        // using the null t.
        if (!e && !t) e = JexSetInternalError(5041, __FILE__, __LINE__);
        // An image of exactly the record's length is taken to have the same layout and is stored
        // whole.
        if (!e && ulLength == t->ulRecordLength) {
            e = JexSetRecord(h, pucImage, ulLength);
        } else if (!e && paSource && ulLength > 0 && t->pucRecord) {
            // Otherwise the new blank record is the base, and the image's fields are copied over
            // it one by one.
            std::vector<std::uint8_t> rec(t->pucRecord, t->pucRecord + t->ulRecordLength);
            rec[0] = pucImage[0];
            for (std::uint16_t f = 0; f < t->usFieldCount; ++f) {
                const CCOLUMN *col = t->Column(f);
                if (!col) continue;
                // A field is copied only if name and length agree, ignoring case in the name, and
                // both ranges lie inside their records. Offset 20 with length 10 in an image of 25
                // bytes is passed over, and the column keeps its blank value.
                for (const DD_FIELD_AT &src : *paSource)
                    if (VukStrCmpI(src.strName.c_str(), col->GetName()) == 0 && src.usLength == col->usLength &&
                        std::uint32_t(src.usOffset) + src.usLength <= ulLength &&
                        std::uint32_t(col->usOffset) + col->usLength <= rec.size())
                        std::memcpy(rec.data() + col->usOffset, pucImage + src.usOffset, src.usLength);
            }
            e = JexSetRecord(h, rec.data(), std::uint32_t(rec.size()));
        } else if (!e) {
            // Reached when the lengths differ and no field list, or no data, was given to match
            // by.
            e = JexSetInternalError(5041, __FILE__, __LINE__);
        }
        // Memo references of the image point into the table's own memo file.
        for (std::uint16_t f = 0; !e && t && f < t->usFieldCount; ++f) {
            const CCOLUMN *col = t->Column(f);
            const std::uint16_t ty = col ? col->usFieldType : 0;
            if (ty == VUK_FT_MEMO || ty == VUK_FT_BINARY || ty == VUK_FT_IMAGE || ty == VUK_FT_GENERAL ||
                ty == VUK_FT_PICTURE)
                e = JexSetEmpty(h, col->GetName());
        }
        // The fields given apart, each checked against the block's size.
        const std::uint32_t ulCount = pucApart && ulApart >= 4 ? plat::GetU32(pucApart) : 0;
        std::uint32_t at = 4;
        for (std::uint32_t i = 0; !e && t && i < ulCount; ++i) {
            // at never passes ulApart, so the subtraction cannot wrap, whereas at plus an
            // unchecked size could.
            if (ulApart - at < 8) {
                e = JexSetInternalError(9122, __FILE__, __LINE__);
                break;
            }
            const std::uint32_t ulField = plat::GetU32(pucApart + at), ulSize = plat::GetU32(pucApart + at + 4);
            at += 8;
            // Tested before the bytes are touched. The limit on ulField also makes the narrowing
            // to 16 bits below lossless.
            if (ulSize > ulApart - at || ulField >= t->usFieldCount) {
                e = JexSetInternalError(9122, __FILE__, __LINE__);
                break;
            }
            const CCOLUMN *col = t->Column(std::uint16_t(ulField));
            const char *pv = reinterpret_cast<const char *>(pucApart + at);
            if (col->usFieldType == VUK_FT_BINARY || col->usFieldType == VUK_FT_IMAGE)
                e = JexSetBinary(h, col->GetName(), col->usFieldType, ulSize, 0, pucApart + at, ulSize);
            else
                e = JexSetString(h, col->GetName(), pv, ulSize);
            at += ulSize;
        }
        if (!e) e = JexWriteRecord(h);
    }
    // Closed on failure too, and before the files are deleted below. An error from the close
    // counts only if nothing failed earlier.
    const std::uint32_t eClose = JexCloseTable(h);
    if (!e) e = eClose;
    if (e) {
        std::uint32_t ulCode = 0;
        char ac[kTextMax + 1] = {};
        std::uint16_t us = sizeof ac;
        // Dropping the table may set an error of its own, so the text is fetched first and put
        // back with Fail afterwards.
        JexGetLastError(&ulCode, ac, &us);
        DdDropCallTable(c, *pOut);
        Fail(e, ac);
    }
    return e;
}

std::uint32_t DdReadErrorTable(CCONNECTION *c, const DD_CALL_TABLE &t, const char *pszWord, std::uint32_t *pulErrno,
                               std::string *pstrText)
{
    *pulErrno = 0;
    // Both outputs are reset first, so an empty table reads as number 0 and no text.
    pstrText->clear();
    JEXHANDLE h = 0;
    if (std::uint32_t e = JexOpenTable(c->Handle(), t.strName.c_str(), nullptr, 3, 1, 1, 2, 0, &h)) return e;
    std::uint32_t e = JexGotoTop(h);
    std::uint16_t bEof = 1;
    if (!e) e = JexAtEOF(h, &bEof);
    if (!e && !bEof) {
        std::uint16_t bEmpty = 1;
        std::int32_t l = 0;
        if (!(e = JexIsEmpty(h, "errno", &bEmpty)) && !bEmpty && !(e = JexGetLong(h, "errno", &l)))
            *pulErrno = std::uint32_t(l);
        std::vector<char> msg(kTextMax + 1, 0);
        std::uint32_t ulLen = std::uint32_t(kTextMax);
        if (!e && !(e = JexIsEmpty(h, "message", &bEmpty)) && !bEmpty) {
            e = JexGetString(h, "message", msg.data(), &ulLen, 1);
            if (e == 5005) e = 0;   // a longer message is cut
            // ulLen comes back from the call, so it is held to the buffer's size before it serves
            // as an index.
            msg[std::min<std::size_t>(ulLen, kTextMax)] = 0;
        }
        if (!e) {
            // Trailing blanks go first. With the word "ProcError", number 42 and "disk full" the
            // text is "ProcError 42:   disk full"; with number 0 it is the message alone.
            std::string m = msg.data();
            while (!m.empty() && m.back() == ' ') m.pop_back();
            *pstrText = *pulErrno ? Format("%s %d:   %s", pszWord, int(*pulErrno), m.c_str()) : m;
        }
    }
    const std::uint32_t eClose = JexCloseTable(h);
    // An error from reading wins over one from closing.
    return e ? e : eClose;
}

std::uint32_t DdDropCallTable(CCONNECTION *c, DD_CALL_TABLE &t)
{
    // Makes the drop a no-op for a table never made, so callers can drop without asking the
    // version, and for one already dropped.
    if (!t.bMade) return 0;
    t.bMade = false;
    (void)c;
    std::string local;
    if (!plat::PathResolve(t.strName, local)) return JexSetInternalError(5041, __FILE__, __LINE__);
    std::uint32_t e = 0;
    // Takes off the four characters of ".jxb" or ".dbf". The loop then tries each extension a
    // table, memo or index file of that base name may have.
    const std::string base = local.substr(0, local.size() - 4);
    for (const char *ext : {".jxb", ".jxv", ".jxk", ".dbf", ".fpt", ".dbt", ".cdx"}) {
        const std::string f = base + ext;
        // A file that cannot be deleted does not stop the loop; the error reports the last such
        // file.
        if (plat::IsRegularFile(f) && !plat::DeleteFile(f)) e = JexSetLastError(5054, f.c_str());
    }
    return e;
}

// ---- procedures ----------------------------------------------------------------

namespace {

// The table-name fields of the connection while a procedure runs.
struct PROC_NAMES {
    // Saves slots 2 to 4, the error, input and output table names, and puts them back on every way
    // out of the scope. A procedure run from within another thus leaves the outer one's names
    // intact, and no pointer to a local string stays on the connection.
    CCONNECTION *c;
    const char *apsz[3];
    explicit PROC_NAMES(CCONNECTION *p) : c(p)
    {
        for (int i = 0; i < 3; ++i) apsz[i] = c->apszProcedureTables[2 + i];
    }
    ~PROC_NAMES()
    {
        for (int i = 0; i < 3; ++i) c->apszProcedureTables[2 + i] = apsz[i];
    }
};

std::uint32_t ReadText(CDICTIONARY *d, std::uint16_t usSlot, std::string *pOut)
{
    std::uint8_t ac[262] = {};
    // One byte less than the zeroed buffer, so a terminator is left after the longest value.
    std::uint16_t us = 261;
    std::uint32_t e = d->ReadProperty(usSlot, ac, &us);
    // 5138 means the property has no value, which is answered as empty text and not as an error.
    if (e == 5138) {
        JexClearLastError();
        pOut->clear();
        return 0;
    }
    // 5005 means the value was longer than the buffer; the part that fitted is used.
    if (e == 5005) {
        JexClearLastError();
        us = 261;
        e = 0;
    }
    if (e) return e;
    *pOut = std::string(reinterpret_cast<char *>(ac), strnlen(reinterpret_cast<char *>(ac), us));
    return 0;
}

// Moves the dictionary to the procedure's row, which the ReadProperty calls after it depend on.
std::uint32_t ProcedureRow(CDICTIONARY *d, const char *pszProcedure)
{
    std::uint32_t ulId = 0;
    // 1 means found and anything greater is an error code to hand on. The rest, and a row that
    // cannot be reached, are reported as 5132.
    const std::uint32_t f = d->FindObject(1, DdKindText(DD_PROC), pszProcedure, &ulId);
    if (f != 1 || d->GotoObjectID(ulId) != 1)
        return f > 1 ? f : Fail(5132, "There is no such named stored procedure in the data dictionary.");
    return 0;
}

std::uint32_t CreateErrorTable(CCONNECTION *c, DD_CALL_TABLE *t)
{
    // No image is given, so the table starts without a record; a library that adds none has
    // reported no error.
    return DdMakeCallTable(c, "error", DD_ERROR_TABLE_FIELDS, 3, 1, nullptr, 0, t);
}

} // namespace

std::uint32_t DdExecuteProcedure(CCONNECTION *c, const char *pszProcedure, const char *pszInput,
                                 const char *pszOutput, std::uint32_t *pulValue)
{
    auto *d = static_cast<CDICTIONARY *>(c->pvDictionary);
    if (!d) return Fail(5125, "This function may only be called by the Kestralon Server.");
    JexClearLastError();
    // 1-2: the container and its kind.
    if (std::uint32_t e = ProcedureRow(d, pszProcedure)) return e;
    std::string stored, function;
    if (std::uint32_t e = ReadText(d, kProcContainerSlot, &stored)) return e;
    std::uint32_t ulKind = 0;
    {
        std::uint8_t ac[4] = {};
        std::uint16_t us = 4;
        // The kind counts only if exactly four bytes came back. Otherwise it stays 0, a library
        // file, and the read's error is cleared.
        if (d->ReadProperty(kProcKindSlot, ac, &us) == 0 && us == 4) std::memcpy(&ulKind, ac, 4);
        JexClearLastError();
    }
    const bool bCom = ulKind == 2;
    // For a COM container the stored text is used as it stands, with no folder put before it.
    const std::string path = bCom ? stored : DdContainerPath(*d, stored);
    // This is the handle of the dictionary, not the id of the procedure's row.
    const std::uint32_t ulId = d->Handle();
    const char *pszUser = c->strUser.c_str();
    const char *pszPassword = c->strPassword.c_str();

    // 3: the connection's cache.
    PROC_CACHE *cache = CacheOf(c, true);
    if (!cache) return JexSetLastError(5001, nullptr);
    PROC_CONTAINER *pc = nullptr;
    // Paths are compared without regard to case. One library serves all procedures of this
    // connection that name it, and Startup runs only when it is first loaded.
    for (PROC_CONTAINER &x : *cache)
        if (VukStrCmpI(x.strPath.c_str(), path.c_str()) == 0) pc = &x;
    if (!pc) {
        // 4: load by the full path (a bare name would be searched for).
        PROC_CONTAINER n;
        n.strPath = path;
        n.pvHandle = VukLoadKdlContainer(path.c_str(), &n.ucCom, bCom);
        if (!n.pvHandle) {
            const std::uint32_t ulError = plat::GetLastError();
            return Fail(DD_E_PROCEDURE,
                        WithMessage(Format("The stored procedure named \"%s\" requires the KDL named \"%s\".  The KDL "
                                           "failed to load with an error code %d.",
                                           pszProcedure, path.c_str(), int(ulError)),
                                    ulError));
        }
        // 5: the interface version.
        if (void *pv = VukGetKdlEntry(n.pvHandle, "GetInterfaceVersion", n.ucCom)) {
            CALL k{};
            k.pvEntry = pv;
            k.iKind = kCallNoArgs;
            // The library is not in the cache yet, so each early return up to step 7 has to free
            // it by hand.
            if (const std::uint32_t ulCode = Guarded(k, path)) {
                VukFreeKdlContainer(n.pvHandle, n.ucCom);
                return Fail(DD_E_PROCEDURE,
                            ExceptionMessage(Format("The KDL named \"%s\" produced an unhandled exception in the "
                                                    "GetInterfaceVersion routine.  The exception code is 0x%8x.",
                                                    path.c_str(), ulCode),
                                             ulCode));
            }
            n.ulVersion = k.ulResult;
        }
        // 6: Startup.
        void *pvStartup = VukGetKdlEntry(n.pvHandle, "Startup", n.ucCom);
        // Declared outside the block, as step 8 reads the table after Startup has returned.
        DD_CALL_TABLE err;
        std::uint32_t ulStartup = 0;
        if (pvStartup) {
            // Restores the slots at the end of this block, while err still owns the name that slot
            // 2 points to.
            PROC_NAMES keep(c);
            if (n.ulVersion >= 2) {
                if (std::uint32_t e = CreateErrorTable(c, &err)) {
                    VukFreeKdlContainer(n.pvHandle, n.ucCom);
                    return e;
                }
                c->apszProcedureTables[2] = err.strName.c_str();
            }
            CALL k{};
            k.pvEntry = pvStartup;
            k.iKind = n.ulVersion >= 2 ? kCallStartupV2 : kCallStartupV1;
            // The arguments of both versions are filled in; RunCall uses those its kind takes.
            k.a[0] = ulId;
            k.a[1] = c->Handle();
            k.p[0] = pszUser;
            k.p[1] = pszPassword;
            if (const std::uint32_t ulCode = Guarded(k, path)) {
                // For a version 1 library no table was made and this does nothing.
                DdDropCallTable(c, err);
                VukFreeKdlContainer(n.pvHandle, n.ucCom);
                return Fail(DD_E_PROCEDURE,
                            ExceptionMessage(Format("The KDL named \"%s\" produced an unhandled exception in the "
                                                    "Startup routine.  The exception code is 0x%8x.",
                                                    path.c_str(), ulCode),
                                             ulCode));
            }
            ulStartup = k.ulResult;
        }
        // 7: cached before the Startup result counts, as the container stays.
        try {
            // Whatever Startup answered, a later call finds the library here and goes straight to
            // its function, and Shutdown will be run for it.
            cache->push_back(n);
        } catch (...) {
            DdDropCallTable(c, err);
            VukFreeKdlContainer(n.pvHandle, n.ucCom);
            return JexSetLastError(5001, nullptr);
        }
        pc = &cache->back();
        // 8: the Startup's outcome.
        if (pvStartup) {
            std::uint32_t ulErrno = 0;
            std::string text;
            if (n.ulVersion >= 2) {
                // Read before the drop, which deletes the files. If the table cannot be read, that
                // error is the outcome.
                const std::uint32_t eRead = DdReadErrorTable(c, err, "ProcError", &ulErrno, &text);
                DdDropCallTable(c, err);
                if (eRead) return eRead;
                // Either sign is enough: a number in the table or a nonzero return value.
                if (ulErrno || ulStartup) {
                    if (text.empty())
                        text = Format("The Startup routine in the KDL named \"%s\" exited with the error code: %d",
                                      path.c_str(), int(ulStartup));
                    return Fail(DD_E_PROCEDURE, text);
                }
            } else if (ulStartup) {
                // A version 1 library's return value is itself the error code, where version 2
                // gives DD_E_PROCEDURE.
                return Fail(ulStartup, Format("The Startup routine in the KDL named \"%s\" exited with the error "
                                              "code: %d",
                                              path.c_str(), int(ulStartup)));
            }
        }
    }
    // 9: the function.
    if (std::uint32_t e = ProcedureRow(d, pszProcedure)) return e;
    if (std::uint32_t e = ReadText(d, kProcFunctionSlot, &function)) return e;
    void *pvEntry = VukGetKdlEntry(pc->pvHandle, function.c_str(), pc->ucCom);
    if (!pvEntry) {
        const std::uint32_t ulError = plat::GetLastError();
        return Fail(DD_E_PROCEDURE,
                    WithMessage(Format("The stored procedure named \"%s\" called a function named \"%s\".  The "
                                       "function could not be found within the KDL named \"%s\".  The error code is %d",
                                       pszProcedure, function.c_str(), path.c_str(), int(ulError)),
                                ulError));
    }
    // Copied now, and pc is not used after this: a procedure that runs another on this connection
    // can make the cache grow, which moves its entries.
    const std::uint32_t ulVersion = pc->ulVersion;
    // 10: version-1 in-memory names become file names.
    std::string input = pszInput ? pszInput : "", output = pszOutput ? pszOutput : "";
    // Only version 1 gets the table names as arguments. A name beginning with "#" is opened just
    // to learn its path, which then replaces it, cut to 260 characters.
    if (ulVersion < 2) {
        for (std::string *s : {&input, &output}) {
            if (s->empty() || (*s)[0] != '#') continue;
            JEXHANDLE h = 0;
            if (std::uint32_t e = JexOpenTable(c->Handle(), s->c_str(), nullptr, 3, 1, 1, 2, 0, &h)) return e;
            if (CTABLE *t = static_cast<CTABLE *>(VukLookupHandle(h))) *s = std::string(t->szPath).substr(0, 260);
            JexCloseTable(h);
        }
    }
    // 11-12: the call with the connection's table names set.
    DD_CALL_TABLE err;
    std::uint32_t ulResult = 0, ulCode = 0;
    {
        PROC_NAMES keep(c);
        // The slots get the caller's own names, not the paths worked out above.
        c->apszProcedureTables[3] = pszInput;
        c->apszProcedureTables[4] = pszOutput;
        if (ulVersion >= 2) {
            if (std::uint32_t e = CreateErrorTable(c, &err)) return e;
            c->apszProcedureTables[2] = err.strName.c_str();
        }
        CALL k{};
        k.pvEntry = pvEntry;
        k.iKind = ulVersion >= 2 ? kCallProcV2 : kCallProcV1;
        k.a[0] = ulId;
        k.a[1] = c->Handle();
        k.p[0] = pszUser;
        k.p[1] = pszPassword;
        k.p[2] = pszProcedure;
        k.p[3] = input.c_str();
        k.p[4] = output.c_str();
        std::uint32_t ulDummy = 0;
        // A version 2 function gets a valid pointer even if the caller wants no value.
        k.pul = pulValue ? pulValue : &ulDummy;
        ulCode = Guarded(k, path);
        // Copied out because k ends with this block. The block must close before the outcome is
        // read, so that the connection's table names are back in place.
        ulResult = k.ulResult;
    }
    if (ulCode) {
        DdDropCallTable(c, err);
        return Fail(DD_E_PROCEDURE,
                    ExceptionMessage(Format("The stored procedure named \"%s\" called a function named \"%s\" in the "
                                            "KDL named \"%s\".  An unhandled exception occurred.  The exception code "
                                            "is 0x%8x.",
                                            pszProcedure, function.c_str(), path.c_str(), ulCode),
                                     ulCode));
    }
    // 13-14: the outcome.
    std::string text;
    // For version 1 the return value is the error code as it stands; version 2 replaces it below.
    std::uint32_t ulFail = ulResult;
    if (ulVersion >= 2) {
        std::uint32_t ulErrno = 0;
        // The procedure's own API error stays out of the outcome.
        JexClearLastError();
        const std::uint32_t eRead = DdReadErrorTable(c, err, "ProcError", &ulErrno, &text);
        DdDropCallTable(c, err);
        if (eRead) return eRead;
        // A number in the table or a nonzero return both end as DD_E_PROCEDURE; the details are in
        // the text.
        ulFail = (ulErrno || ulResult) ? DD_E_PROCEDURE : 0;
    }
    if (!ulFail) {
        // An API error that the library met and dealt with must not be left behind a successful
        // call.
        JexClearLastError();
        return 0;
    }
    // Used for version 1, and for version 2 when the table held no text. A version 1 function
    // returning 7 fails with code 7 and a sentence ending in "error code: 7".
    if (text.empty())
        text = Format("The stored procedure named \"%s\" called a function named \"%s\" in the KDL named \"%s\".  The "
                      "function returned with the error code: %d",
                      pszProcedure, function.c_str(), path.c_str(), int(ulResult));
    return Fail(ulFail, text);
}

void DdShutdownProcedureContainers(CCONNECTION *c)
{
    PROC_CACHE *cache = CacheOf(c, false);
    if (!cache) return;
    // Taken off the connection before any entry runs, so a procedure started from a Shutdown gets
    // a new cache and does not alter the one being walked.
    c->pvProcedureContainers = nullptr;
    auto *d = static_cast<CDICTIONARY *>(c->pvDictionary);
    for (PROC_CONTAINER &x : *cache) {
        if (void *pv = VukGetKdlEntry(x.pvHandle, "Shutdown", x.ucCom)) {
            CALL k{};
            k.pvEntry = pv;
            // Shutdown takes the same arguments as Startup, so the same call kinds are used.
            k.iKind = x.ulVersion >= 2 ? kCallStartupV2 : kCallStartupV1;
            k.a[0] = d ? d->Handle() : 0;
            k.a[1] = c->Handle();
            k.p[0] = c->strUser.c_str();
            k.p[1] = c->strPassword.c_str();
            if (const std::uint32_t ulCode = Guarded(k, x.strPath)) {
                // Neither a fault nor an error result stops the loop: the error is noted and the
                // remaining libraries are still shut down.
                Fail(DD_E_PROCEDURE, Format("The stored procedure DLL named \"%s\"produced an unhandled exception in "
                                            "the Shutdown function. The Windows exception code is 0x%8x.",
                                            x.strPath.c_str(), ulCode));
            } else if (k.ulResult) {
                JexSetLastError(k.ulResult, nullptr);
            }
        }
        // Freed only after its own Shutdown has returned, and also if that faulted.
        VukFreeKdlContainer(x.pvHandle, x.ucCom);
    }
    delete cache;
}

void DdSetProcedurePassword(CCONNECTION *c, const char *pszPassword)
{
    // The old bytes are wiped in place first, as assigning a new value may free the buffer or
    // leave the tail of a longer password in it. Pointers taken earlier from this string do not
    // outlive the change.
    explicit_bzero(c->strPassword.data(), c->strPassword.size());
    c->strPassword = pszPassword ? pszPassword : "";
}
