// Exports that belong to no one kind of object: error texts, handle kinds
// and user values, the property setter and its shortcuts, conversions and
// collated compares, path parts, token buffers, the integrity, trigger and
// procedure entries, and the withdrawn calls.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "client/api_checks.h"
#include "client/vuk_collate.h"
#include "client/vuk_connection.h"
#include "client/vuk_convert.h"
#include "client/vuk_field_text.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_procedures.h"
#include "dictionary/dd_ri_run.h"
#include "dictionary/dd_triggers.h"
#include "expr/exp_convert.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"

namespace {

// A time of day has to stay below this count: 86399999 is 23:59:59 plus 999 ms, and 86400000
// itself is refused by the text conversion below.
constexpr std::uint32_t kMillisPerDay = 86400000;
// The output table's place among the procedure context's names.
constexpr int kProcedureOutput = 4;

// Handle kinds that JexGetHandleType reports.
constexpr std::uint16_t kKindConnection = 1;
constexpr std::uint16_t kKindTable = 2;
constexpr std::uint16_t kKindOrder = 3;
constexpr std::uint16_t kKindStatement = 4;
constexpr std::uint16_t kKindCursor = 5;
// This kind and the next share their handle letters with the plain connection. JexGetHandleType
// tells them apart by asking the object whether it has a dictionary and whether its user is an
// administrator.
constexpr std::uint16_t kKindDictionaryConnection = 6;
constexpr std::uint16_t kKindAdminConnection = 7;

// Blocks and token arrays the engine handed to callers: only these may
// come back to be freed (an address from a caller is never freed blindly).
// The registry lives as long as the process: a block a library never gives
// back stays the library's until the server ends.
std::mutex gmHandedOut;
// The set is allocated on first use and has no destructor run at process exit, so a block given
// back late in shutdown still finds it. The set has no lock of its own: callers must hold
// gmHandedOut, as the three helpers below do.
std::set<void *> &HandedOut()
{
    static auto *p = new std::set<void *>;
    return *p;
}
void HandOut(void *p)
{
    std::lock_guard<std::mutex> g(gmHandedOut);
    HandedOut().insert(p);
}
// Removing the entry is what claims the block. Of two threads giving back the same address, one
// gets true and may free it, the other gets false. Callers therefore call this before std::free,
// not after: once freed, the address could be handed out again and the late removal would strike
// the new block's entry.
bool TakeBack(void *p)
{
    std::lock_guard<std::mutex> g(gmHandedOut);
    return HandedOut().erase(p) != 0;
}
// This only looks and claims nothing, so the answer holds just for the moment of the call. Use
// TakeBack when the block is about to be freed.
bool IsHandedOut(void *p)
{
    std::lock_guard<std::mutex> g(gmHandedOut);
    return HandedOut().count(p) != 0;
}

// Marks the places where a code is returned without going through JexSetLastError, so the caller
// gets the code but no error text is stored for it.
std::uint32_t Unrecorded(std::uint32_t ulCode) { return ulCode; }

// Sends a sub-command that carries one small value and expects no reply. The value is cut to 16
// bits, so 0x10001 is sent as 1.
std::uint32_t ConnectionSet(CCONNECTION *c, std::uint8_t ucSub, std::uintptr_t value)
{
    return vqSetCommand(c, ucSub, std::uint16_t(value), nullptr, 0, nullptr, nullptr);
}

// The meaning of value depends on the property: a switch, a number, or the address of a block that
// is read and often overwritten with the answer. Each case checks that the handle is of the kind
// it needs, because the two lookups below give null for the other kind.
std::uint32_t SetProperty(JEXHANDLE h, std::uint32_t ulProperty, std::uintptr_t value)
{
    // Property 16 leaves the last error standing, so a caller can put back dictionary flags after
    // a failed step and still read why that step failed.
    if (ulProperty != 11 && ulProperty != 16) JexClearLastError();
    CCONNECTION *c = VukConnectionOf(h);
    CTABLE *t = VukTableOf(h);
    switch (ulProperty) {
    case 1:
    case 3:
    case 4:
    case 14: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        // Four properties differ only in the sub-command they send: 1 gives 39, 3 gives 42, 4
        // gives 43 and 14 gives 53. JexEnableUniqueEnforcement, for example, comes in as property
        // 3 with value 1 and sends 42 with 1.
        const std::uint8_t sub = ulProperty == 1 ? 39 : ulProperty == 3 ? 42 : ulProperty == 4 ? 43 : 53;
        return ConnectionSet(c, sub, value);
    }
    case 2:
        if (!t) return Unrecorded(VUK_E_TABLE);
        // Both lists are tested, so a table with an open index file is refused even when it has no
        // order. The test comes before the command, so a refused call sends nothing.
        if (!t->orders.empty() || !t->indexFiles.empty())
            return JexSetLastError(VUK_E_BATCH_INDEXES, "Cannot use batch inserts when indexes are open");
        return t->vqSetCommand(40, std::uint16_t(value), nullptr, 0);
    case 5:
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        // This switch is kept in the client's connection object and no request is sent here. Any
        // value other than zero is stored as 1.
        c->ucAutoIncEnforcement = value ? 1 : 0;
        return 0;
    case 6:
        if (!t) return Unrecorded(VUK_E_TABLE);
        // Stamps the table with the connection's current request count. It shares the field that
        // JexSetHandleLong writes, so it replaces a user value stored there, and JexGetHandleLong
        // reads the stamp back.
        t->ulHandleValue = t->pConnection->ulRequestCounter;
        return 0;
    case 7: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        auto *pb = reinterpret_cast<std::uint8_t *>(value);
        // Five bytes go out but as many as eight come back into the same block, so the caller's
        // block must have room for the longer reply.
        if (!VukCanRead(pb, 5) || !VukCanWrite(pb, 8)) return VukParameterError(VUK_E_POINTER, 3);
        // The reply lands in a local block first. If the command fails, the caller's bytes stay as
        // they were, and the copy below is limited to eight bytes whatever length is reported.
        std::uint8_t reply[8] = {};
        std::uint32_t ulReply = sizeof reply;
        if (std::uint32_t e = vqSetCommand(c, 46, 0, pb, 5, reply, &ulReply)) return e;
        std::memcpy(pb, reply, std::min<std::uint32_t>(ulReply, 8));
        return 0;
    }
    case 8:
        if (!t) return Unrecorded(VUK_E_TABLE);
        return t->vqSetCommand(47, std::uint16_t(value), nullptr, 0);
    case 9:
        if (!t) return Unrecorded(VUK_E_TABLE);
        // Only the low byte counts: 0x100 gives false, 0x101 gives true.
        t->bCloseForGood = (value & 0xFF) != 0;
        return 0;
    case 10: {
        if (!t) return Unrecorded(VUK_E_TABLE);
        const std::uint32_t e = t->vqSetCommand(48, 1, nullptr, 0);
        // The flag follows the command's outcome. A refused command leaves the table object as it
        // was, so the flag is not raised for something that did not happen.
        if (!e) t->bExcluded = true;
        return e;
    }
    case 12: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        // The name stays the caller's: it is read when "__output" is opened.
        auto *pw = reinterpret_cast<const char **>(value);
        if (!VukCanRead(pw, sizeof *pw) || !VukCanWrite(pw, sizeof *pw)) return VukParameterError(VUK_E_POINTER, 3);
        // The swap hands the former name back through the caller's pointer. A second call with the
        // same variable restores it, which lets calls nest. The string itself is not copied, so it
        // must stay alive while it is set.
        std::swap(c->apszProcedureTables[kProcedureOutput], *pw);
        return 0;
    }
    case 13: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        auto *pw = reinterpret_cast<std::uint32_t *>(value);
        if (!VukCanRead(pw, 4) || !VukCanWrite(pw, 4)) return VukParameterError(VUK_E_POINTER, 3);
        // No statement of the engine holds a server id yet: none are written.
        *pw = 0;
        return 0;
    }
    case 16:
    case 17: {
        // The flags byte of the connection's own dictionary.
        if (!c || !c->HasDictionary() || !c->pvDictionary) return Unrecorded(VUK_E_CONNECTION);
        auto *d = static_cast<CDICTIONARY *>(c->pvDictionary);
        if (ulProperty == 16) {
            // Replaces the whole flags byte. Together with property 17, which returns the former
            // byte, it closes a pair: add flags with 17, do the work, restore with 16.
            d->ucCheckFlags = std::uint8_t(value & 0xFF);
            return 0;
        }
        auto *pb = reinterpret_cast<std::uint8_t *>(value);
        if (!VukCanRead(pb, 1) || !VukCanWrite(pb, 1)) return VukParameterError(VUK_E_POINTER, 3);
        const std::uint8_t ucOld = d->ucCheckFlags;
        // Flags are only added here, never removed. With 0x01 set and 0x04 passed in, the
        // dictionary ends with 0x05 and the caller gets 0x01 back, ready to be restored through
        // property 16.
        d->ucCheckFlags = std::uint8_t(ucOld | *pb);
        *pb = ucOld;
        return 0;
    }
    case 18:
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        // Only zero disconnects. Any other value is accepted and does nothing.
        return value == 0 ? vqDisconnect(c) : 0;
    case 19:
        return Unrecorded(VUK_E_ORDER);
    case 20:
        // The registry is asked before anything touches the address, so a pointer the engine did
        // not hand out, or one already given back, ends as a parameter error and never reaches
        // std::free.
        if (!TakeBack(reinterpret_cast<void *>(value))) return VukParameterError(VUK_E_POINTER, 3);
        std::free(reinterpret_cast<void *>(value));
        return 0;
    case 21: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        auto *pb = reinterpret_cast<std::uint8_t *>(value);
        if (!VukCanRead(pb, 4) || !VukCanWrite(pb, 4)) return VukParameterError(VUK_E_POINTER, 3);
        // As with property 7, the answer is collected locally, so a failed command leaves the
        // caller's four bytes unchanged.
        std::uint8_t reply[4] = {};
        std::uint32_t ulReply = sizeof reply;
        if (std::uint32_t e = vqSetCommand(c, 55, 0, pb, 4, reply, &ulReply)) return e;
        std::memcpy(pb, reply, std::min<std::uint32_t>(ulReply, 4));
        return 0;
    }
    case 22: {
        if (!c) return Unrecorded(VUK_E_CONNECTION);
        const auto *psz = reinterpret_cast<const char *>(value);
        if (!VukCanReadString(psz)) return VukParameterError(VUK_E_POINTER, 3);
        // The limit matches the local buffer: 260 characters and the terminator fill its 261
        // bytes. Without this test the strcpy below would run past the end.
        if (std::strlen(psz) > 260) return JexSetLastError(VUK_E_POINTER, "Parameter 3.  Table name is too long.");
        char ac[261];
        std::strcpy(ac, psz);
        CTASK *task = VukTask();
        if (!task) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
        // The path is resolved in place, on the copy, so the caller's string is not modified.
        if (std::uint32_t e = task->ResolveTablePath(false, 1, ac, 3)) return e;
        // The zeroed block makes a short or empty reply decode to defined bytes. The number goes
        // to the connection's handle value, replacing any user value there, and the caller fetches
        // it with JexGetHandleLong.
        std::uint8_t reply[4] = {};
        std::uint32_t ulReply = sizeof reply;
        if (std::uint32_t e = vqSetCommand(c, 56, 0, reinterpret_cast<const std::uint8_t *>(ac),
                                           std::uint32_t(std::strlen(ac) + 1), reply, &ulReply))
            return e;
        c->ulHandleValue = plat::GetU32(reply);
        return 0;
    }
    default: return VukParameterError(VUK_E_RANGE, 2);
    }
}

// The last two numbers of the check are the positions of the buffer and the length in the exported
// call, so that an error names the right parameter. The check runs before the copy, and the copy's
// own status is what the caller sees.
std::uint32_t DateText(char *pucBuffer, std::uint16_t *pusLen, unsigned nBuffer, unsigned nLength, const char *p,
                       std::uint32_t n)
{
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLen, nBuffer, nLength)) return e;
    return VukCopyString(pucBuffer, pusLen, p, n);
}

// Shared by the case-sensitive and the case-blind export. The parameter numbers in its errors fit
// both, since their argument lists are the same, and a new caller must keep that order.
std::uint32_t Compare(const char *a, std::uint32_t la, const char *b, std::uint32_t lb, std::uint16_t usCharSet,
                      std::int16_t *psResult, bool bIgnoreCase)
{
    if (!VukCanRead(a, la)) return VukParameterError(VUK_E_POINTER, 1);
    if (!VukCanRead(b, lb)) return VukParameterError(VUK_E_POINTER, 3);
    if (usCharSet != 1 && usCharSet != 2) return VukParameterError(VUK_E_CHAR_TYPE, 5);
    if (std::uint32_t e = VukOut(psResult, 6)) return e;
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // The character set picks the weight table only. The case-blind compare below uses the ANSI
    // lower-case map with either table.
    const std::uint8_t *w = usCharSet == 1 ? t->aucAnsiWeights : t->aucOemWeightsByAnsi;
    const auto *pa = reinterpret_cast<const std::uint8_t *>(a);
    const auto *pb = reinterpret_cast<const std::uint8_t *>(b);
    *psResult = bIgnoreCase ? VukCollateCompareMapped(w, t->aucAnsiLower, pa, pb, la, lb)
                            : VukCollateCompare(w, pa, pb, la, lb);
    return 0;
}

std::uint32_t Withdrawn(const char *pszText) { return JexSetLastError(VUK_E_WITHDRAWN, pszText); }

} // namespace

namespace jexapi {

// ---- errors -----------------------------------------------------------------

std::uint32_t JexGetLastError(std::uint32_t *pulErrCode, char *pucBuf, std::uint16_t *pusBufLen)
{
    // The code's address is mandatory, while text is optional: with a null buffer or a null
    // length, the length checks and the server fetch are both skipped.
    if (!VukCanWrite(pulErrCode, sizeof *pulErrCode)) return VukParameterError(VUK_E_POINTER, 1);
    if (pucBuf && pusBufLen) {
        if (!VukCanRead(pusBufLen, sizeof *pusBufLen)) return VukParameterError(VUK_E_POINTER, 3);
        // A length of zero is let through without testing the buffer, as nothing can be written to
        // it. The length itself had to be proved readable first, because it is dereferenced here.
        if (*pusBufLen && !VukCanWrite(pucBuf, *pusBufLen)) return VukParameterError(VUK_E_POINTER, 2);
        if (!VukCanWrite(pusBufLen, sizeof *pusBufLen)) return VukParameterError(VUK_E_POINTER, 3);
    }
    // The server keeps the detail of some errors (a key that is not unique,
    // integrity failures): it is fetched from the connection recorded with
    // the error when that is the one this worker serves.
    const CTHREAD *th = VukGetThreadObject();
    // Stays an empty string unless the server's text is fetched, and is passed on in either case.
    char acServer[VUK_THREAD_TEXT_SIZE] = {};
    // A fetch costs a connection object, so it is tried only when there is room for text, a server
    // connection was recorded, and the error is of the client class or one of the three listed
    // codes.
    if (th && pucBuf && pusBufLen && *pusBufLen && th->usServerConnection &&
        (th->usClass == ERR_CLASS_CLIENT_API || th->usCode == 7057 || th->usCode == 7076 || th->usCode == 7118)) {
        if (auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0)) {
            // The text is requested only if the temporary object came up without error and stands
            // for the same server connection as the recorded error. Otherwise the detail of some
            // other connection could be attached to it. The object is deleted on both paths.
            if (!c->Result() && c->ulServerConnection == th->usServerConnection) vqGetServerErrorText(c, acServer);
            VukDeleteObject(c);
        }
    }
    return VukGetLastErrorMessage(pulErrCode, pucBuf, pusBufLen, acServer);
}

std::uint32_t JexGetErrorString(std::uint32_t ulErrCode, char *pucBuf, std::uint16_t *pusBufLen)
{
    if (std::uint32_t e = VukOutBuffer(pucBuf, pusBufLen, 2, 3)) return e;
    const char *psz = nullptr;
    if (VukGetErrorMessage(ulErrCode, &psz))
        return VukCopyString(pucBuf, pusBufLen, psz, std::uint32_t(std::strlen(psz)));
    char ac[64];
    // The longest result is 33 characters, with the ten digits of 4294967295, so 64 bytes are
    // enough.
    std::snprintf(ac, sizeof ac, "Error code %lu is unknown.", static_cast<unsigned long>(ulErrCode));
    // The caller gets readable text and a failure at once: the buffer is filled, then the unknown
    // code is reported as the result. The status of this copy is dropped in favour of that.
    VukCopyString(pucBuf, pusBufLen, ac, std::uint32_t(std::strlen(ac)));
    return JexSetLastError(VUK_E_UNKNOWN_CODE, nullptr);
}

// ---- handles ----------------------------------------------------------------

std::uint32_t JexGetHandleType(JEXHANDLE hObj, std::uint16_t *pusType)
{
    if (std::uint32_t e = VukOut(pusType, 2)) return e;
    *pusType = 0;
    CBASE_OBJECT *p = VukLookupHandle(hObj);
    switch (p->Letter()) {
    case VUK_LETTER_CONNECTION:
    case VUK_LETTER_ADMIN_CONNECTION: {
        const auto *c = static_cast<CCONNECTION *>(p);
        *pusType = !c->HasDictionary() ? kKindConnection : c->IsAdminUser() ? kKindAdminConnection
                                                                             : kKindDictionaryConnection;
        return 0;
    }
    case VUK_LETTER_TABLE: *pusType = kKindTable; return 0;
    case VUK_LETTER_CURSOR: *pusType = kKindCursor; return 0;
    case VUK_LETTER_INDEX_ORDER: *pusType = kKindOrder; return 0;
    case VUK_LETTER_STATEMENT: *pusType = kKindStatement; return 0;
    default: break;
    }
    // A type outside 1 to 11 is reported as an internal error. A type within the range that has no
    // case above is a known object of a kind users are not meant to hold. In both cases pusType
    // stays 0.
    if (p->GetType() < 1 || p->GetType() > 11) return VUK_INTERNAL_ERROR(VUK_E_HANDLE);
    return JexSetLastError(VUK_E_HANDLE, "How'd a user get this handle??");
}

std::uint32_t JexGetHandleLong(JEXHANDLE hObj, std::uint32_t *pulVal)
{
    if (std::uint32_t e = VukOut(pulVal, 2)) return e;
    std::uint32_t ul;
    if (CCONNECTION *c = VukConnectionOf(hObj)) ul = c->ulHandleValue;
    else if (CTABLE *t = VukTableOf(hObj)) ul = t->ulHandleValue;
    else return JexSetLastError(VUK_E_HANDLE, "Must be a connection, table, cursor or index order handle.");
    // All bits set means that no value was stored. Someone who stores 0xFFFFFFFF through
    // JexSetHandleLong will therefore get this error when reading it back. The output is left
    // unwritten then.
    if (ul == 0xFFFFFFFFu) return JexSetLastError(VUK_E_HANDLE, "Object's long handle has not been set.");
    *pulVal = ul;
    return 0;
}

std::uint32_t JexSetHandleLong(JEXHANDLE hObj, std::uint32_t ulVal)
{
    if (CCONNECTION *c = VukConnectionOf(hObj)) c->ulHandleValue = ulVal;
    else if (CTABLE *t = VukTableOf(hObj)) t->ulHandleValue = ulVal;
    else return JexSetLastError(VUK_E_HANDLE, "Must be a connection, table, cursor or index order handle.");
    return 0;
}

std::uint32_t JexSetProperty(JEXHANDLE hObj, std::uint32_t ulProperty, std::uintptr_t ulValue)
{
    return SetProperty(hObj, ulProperty, ulValue);
}

// These shortcuts inherit the handle checks and the clearing of the last error from SetProperty.
// Properties 3 and 4 send a command, while 5 changes only the client's connection object.
std::uint32_t JexDisableUniqueEnforcement(JEXHANDLE h) { return SetProperty(h, 3, 0); }
std::uint32_t JexEnableUniqueEnforcement(JEXHANDLE h) { return SetProperty(h, 3, 1); }
std::uint32_t JexDisableRI(JEXHANDLE h) { return SetProperty(h, 4, 0); }
std::uint32_t JexEnableRI(JEXHANDLE h) { return SetProperty(h, 4, 1); }
std::uint32_t JexDisableAutoIncEnforcement(JEXHANDLE h) { return SetProperty(h, 5, 0); }
std::uint32_t JexEnableAutoIncEnforcement(JEXHANDLE h) { return SetProperty(h, 5, 1); }

std::uint32_t JexGetLibraryVersion(std::uint32_t *pulVersion)
{
    // Its result is the version, not a status; a bad word is left alone.
    if (VukCanWrite(pulVersion, sizeof *pulVersion)) *pulVersion = VUK_LIBRARY_VERSION;
    return VUK_LIBRARY_VERSION;
}

// ---- conversions and compares ----------------------------------------------

std::uint32_t JexConvertJulianToString(double dJulian, char *pucBuf, std::uint16_t *pusLen)
{
    // Nine zeroed bytes hold the eight characters of the date and a terminator, and exactly eight
    // are passed on as the length.
    char ac[9] = {};
    VukJulianToDateText(ac, dJulian);
    return DateText(pucBuf, pusLen, 2, 3, ac, 8);
}

std::uint32_t JexConvertStringToJulian(const char *pucBuf, std::uint16_t usLen, double *pdJulian)
{
    if (!VukCanRead(pucBuf, usLen)) return VukParameterError(VUK_E_POINTER, 1);
    if (std::uint32_t e = VukOut(pdJulian, 2)) return e;
    // The eight blanks pad a short input: "2024" becomes "2024" and four blanks. Input beyond
    // eight characters is ignored.
    char ac[9] = "        ";
    std::memcpy(ac, pucBuf, std::min<std::uint16_t>(usLen, 8));
    return VukDateTextToJulian(ac, pdJulian);
}

std::uint32_t JexConvertDateToJulian(JEXHANDLE hConnect, const char *pucDate, std::uint16_t usLen, double *pdJulian)
{
    if (!VukCanRead(pucDate, usLen)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pdJulian, sizeof *pdJulian)) return VukParameterError(VUK_E_POINTER, 3);
    CCONNECTION *c = VukConnectionOf(hConnect);
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    char ac[9] = {};
    // The text is read by the connection's date format and the task's epoch and brought into the
    // fixed form of year, month and day that the lines below take apart.
    ConvTextToDate(pucDate, usLen, c->GetDateFormatText(), t->usEpoch, ac);
    // Reads two digits and counts a blank as 0, so a blank date yields zeros. For "20240229" the
    // pairs are 20, 24, 2 and 29, which makes year 2024, month 2 and day 29.
    auto two = [&](int at) { return (ac[at] == ' ' ? 0 : ac[at] - '0') * 10 + (ac[at + 1] == ' ' ? 0 : ac[at + 1] - '0'); };
    const int year = two(0) * 100 + two(2), month = two(4), day = two(6);
    if (month > 12) return JexSetLastError(VUK_E_BAD_MONTH, "");
    // An empty date is valid and has the Julian value 0, but only when all its parts are zero. A
    // month of 0 beside a real day or year is an error.
    if (month == 0) {
        if (day != 0 || year != 0) return JexSetLastError(VUK_E_BAD_MONTH, "");
        *pdJulian = 0;
        return 0;
    }
    // The full Gregorian rule: 2024 is a leap year by the first half, 1900 fails because it
    // divides by 100 but not by 400, and 2000 passes by the second half.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const char *pszRange = nullptr;
    int last = 31;
    if (month == 2) {
        last = leap ? 29 : 28;
        pszRange = leap ? "Must be from 1 to 29." : "Must be from 1 to 28.";
    } else if (month == 4 || month == 6 || month == 9 || month == 11) {
        last = 30;
        pszRange = "Must be from 1 to  30.";
    } else {
        pszRange = "Must be from 1 to 31 .";
    }
    // The day is checked against the length of its own month, and the range text goes out with the
    // error: 29 February 2023 is refused with "Must be from 1 to 28."
    if (day < 1 || day > last) return JexSetLastError(VUK_E_BAD_DAY, pszRange);
    return VukDateTextToJulian(ac, pdJulian);
}

std::uint32_t JexConvertMillisecondsToString(std::uint32_t ulMSeconds, char *pucBuf, std::uint16_t *pusLen)
{
    if (!VukCanRead(pusLen, 2)) return VukParameterError(VUK_E_POINTER, 1);
    if (!VukCanWrite(pucBuf, *pusLen)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pusLen, 2)) return VukParameterError(VUK_E_POINTER, 3);
    // The capacity is saved because the same word is overwritten with the resulting length at the
    // end.
    const std::uint16_t cap = *pusLen;
    // "hh:mm:ss" and its terminator take nine bytes, so nothing smaller can hold even a time
    // without fraction.
    if (cap <= 8) return VukParameterError(VUK_E_BUFFER, 1);
    if (ulMSeconds >= kMillisPerDay) return VukParameterError(VUK_E_RANGE, 1);
    // 61250 splits into 61 seconds and 250 ms, giving "00:01:01" and then ".250". That is 12
    // characters, so it needs a buffer of 13. With 12 the fraction is left off whole, not cut, and
    // the call still succeeds.
    const unsigned s = ulMSeconds / 1000, f = ulMSeconds % 1000;
    char ac[16];
    int n = std::snprintf(ac, sizeof ac, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    // The fraction's digits are those of the milliseconds without leading
    // zeros, as many as the value has and the buffer holds.
    if (cap > 10 && (f < 10 || (f < 100 && cap > 11) || (f >= 100 && cap > 12)))
        n += std::snprintf(ac + n, sizeof ac - std::size_t(n), ".%u", f);
    // The terminator is copied too, and the length reported below includes it.
    std::memcpy(pucBuf, ac, std::size_t(n) + 1);
    *pusLen = std::uint16_t(n + 1);
    return 0;
}

std::uint32_t JexConvertStringToMilliseconds(const char *pucBuf, std::uint16_t usLen, std::uint32_t *pulMSeconds)
{
    if (!VukCanRead(pucBuf, usLen)) return VukParameterError(VUK_E_POINTER, 1);
    if (std::uint32_t e = VukOut(pulMSeconds, 2)) return e;
    *pulMSeconds = ConvTimeTextToMillis(pucBuf, usLen);
    return 0;
}

std::uint32_t JexDBFDateToString(const char *pucDBFDate, char *pucFormattedDate)
{
    // Either eight readable bytes or a shorter terminated string will do, so a short string at the
    // end of readable memory is not refused.
    if (!VukCanRead(pucDBFDate, 8) && !VukCanReadString(pucDBFDate, 7)) return VukParameterError(VUK_E_POINTER, 1);
    if (!VukCanWrite(pucFormattedDate, 13)) return VukParameterError(VUK_E_POINTER, 2);
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // The 13 bytes demanded of the caller are 12 characters and a terminator. As this call takes
    // no buffer length, a longer date format has to be turned away here.
    if (std::strlen(t->szDateFormat) > 12) return VUK_INTERNAL_ERROR(VUK_E_BUFFER);
    char acDate[9] = "        ";
    // The copy stops at a terminator, and the blanks already in place fill the rest of the eight
    // positions.
    std::memcpy(acDate, pucDBFDate, strnlen(pucDBFDate, 8));
    char ac[16] = {};
    ConvFormatDate(acDate, ac, t->szDateFormat);
    std::memcpy(pucFormattedDate, ac, std::strlen(ac) + 1);
    return 0;
}

std::uint32_t JexMemCompare(const char *pucStr1, std::uint32_t ulStr1Len, const char *pucStr2, std::uint32_t ulStr2Len,
                            std::uint16_t usCharSet, std::int16_t *psResult)
{
    return Compare(pucStr1, ulStr1Len, pucStr2, ulStr2Len, usCharSet, psResult, false);
}

std::uint32_t JexMemICompare(const char *pucStr1, std::uint32_t ulStr1Len, const char *pucStr2,
                             std::uint32_t ulStr2Len, std::uint16_t usCharSet, std::int16_t *psResult)
{
    return Compare(pucStr1, ulStr1Len, pucStr2, ulStr2Len, usCharSet, psResult, true);
}

std::uint32_t JexMemLwr(char *pucStr, std::uint16_t usLen, std::uint16_t usCharSet)
{
    if (!VukCanRead(pucStr, usLen) || !VukCanWrite(pucStr, usLen)) return VukParameterError(VUK_E_POINTER, 1);
    if (usCharSet != 1 && usCharSet != 2) return VukParameterError(VUK_E_CHAR_TYPE, 3);
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // The text is changed in place through a byte map, so its length stays the same and embedded
    // zero bytes do not end the work.
    VukTranslateBuffer(usCharSet == 1 ? t->aucAnsiLower : t->aucOemLower, reinterpret_cast<std::uint8_t *>(pucStr),
                       usLen);
    return 0;
}

std::uint32_t JexExtractPathPart(std::uint16_t usPart, const char *pucPath, char *pucBuf, std::uint16_t *pusLen)
{
    if (std::uint32_t e = VukInString(pucPath, 2)) return e;
    if (std::uint32_t e = VukOutBuffer(pucBuf, pusLen, 3, 4)) return e;
    // The part is built locally and copied out only after the extraction succeeded. The final copy
    // then deals with the caller's capacity.
    char ac[VUK_MAX_PATH + 1] = {};
    if (std::uint32_t e = VukExtractPathPart(usPart, pucPath, ac, sizeof ac)) return JexSetLastError(e, nullptr);
    return VukCopyString(pucBuf, pusLen, ac, std::uint32_t(std::strlen(ac)));
}

// ---- integrity, triggers and procedures ------------------------------------
// They serve the server's own dictionary code: every connection here is
// free (no dictionary object exists yet), so they answer as the calls do on
// a connection without one.

// The dictionary connection's graph of a dictionary table: attach (1) or
// detach (0) a server work area (the write-back's set-up calls the same).
// The graph list guards itself: the set-up's own requests run under no
// section of this layer.
std::uint32_t JexSetupRI(JEXHANDLE hConnect, std::uint32_t ulTableId, std::uint32_t ulAttach, std::uint32_t ulWorkArea)
{
    // Any value of ulAttach other than 0 attaches.
    return DdSetupRI(VukConnectionOf(hConnect), ulTableId, ulAttach != 0, ulWorkArea);
}

// One change of a record of a graph's copy of a table (the record number
// and the new image): the rules run and the record is written.
std::uint32_t JexPerformRI(JEXHANDLE hTable, std::uint32_t ulRecord, const char *pucImage)
{
    CTABLE *t = VukTableOf(hTable);
    if (!t) return JexSetLastError(5018, "Internal Error.");
    // The image has no length argument: a full record of this table is expected, so the table must
    // be known before the pointer can be checked.
    if (!VukCanRead(pucImage, t->ulRecordLength)) return VukParameterError(VUK_E_POINTER, 3);
    return DdPerformRI(t, ulRecord, reinterpret_cast<const std::uint8_t *>(pucImage));
}

std::uint32_t JexVerifyRI(JEXHANDLE hConnect, std::uint16_t usOption)
{
    CCONNECTION *c = VukConnectionOf(hConnect);
    if (!c->HasDictionary()) return JexSetLastError(VUK_E_DICTIONARY, nullptr);
    return static_cast<CDICTIONARY *>(c->pvDictionary)->VerifyRefIntegrity(usOption);
}

std::uint32_t JexGetRILookupInfo(JEXHANDLE hConnect, const char *pucTableName, std::uint8_t *pucInfo)
{
    if (std::uint32_t e = VukInStringOpt(pucTableName, 2)) return e;
    if (!VukCanWrite(pucInfo, 8)) return VukParameterError(VUK_E_POINTER, 3);
    CCONNECTION *c = VukConnectionOf(hConnect);
    // The connection number is written before the table name is looked at, so it is there even
    // when a name was given and the call ends in an error.
    plat::PutU32(pucInfo, c->ulServerConnection);
    if (!pucTableName) return 0;
    // The table's path is a dictionary property.
    return JexSetLastError(VUK_E_DICTIONARY, nullptr);
}

std::uint32_t JexDDExecuteProcedure(JEXHANDLE hConnect, const char *pucProcName, const char *pucInput,
                                    const char *pucOutput, std::uint32_t *pulResult)
{
    if (std::uint32_t e = VukInString(pucProcName, 2)) return e;
    if (std::uint32_t e = VukInStringOpt(pucInput, 3)) return e;
    if (std::uint32_t e = VukInStringOpt(pucOutput, 4)) return e;
    CCONNECTION *c = VukConnectionOf(hConnect);
    if (!c || !c->HasDictionary())
        return JexSetLastError(VUK_E_DICTIONARY, "This function may only be called by the Kestralon Server.");
    // The result address may be null, but one that is given must be writable. This is checked
    // before the procedure starts, since its effects could not be taken back afterwards.
    if (pulResult && !VukCanWrite(pulResult, 4)) return VukParameterError(VUK_E_POINTER, 5);
    return DdExecuteProcedure(c, pucProcName, pucInput, pucOutput, pulResult);
}

// The table's dictionary id travels in the pointer argument, the record
// number in the 32-bit one, the continue flag comes back in the buffer.
std::uint32_t JexPullTrigger(JEXHANDLE hConnect, const char *pucTableName, std::uint32_t ulEvent,
                             std::uint32_t ulTiming, std::uint32_t ulArg, const std::uint8_t *pucOldRecord,
                             const std::uint8_t *pucNewRecord, std::uint8_t *pucBuffer)
{
    JexClearLastError();
    // The handle is validated before it is looked up and used as a connection.
    if (!VukValidateDictionaryHandle(hConnect)) return VUK_E_DICTIONARY;
    CCONNECTION *c = VukConnectionOf(hConnect);
    if (!c || !c->HasDictionary()) return JexSetLastError(VUK_E_DICTIONARY, nullptr);
    // A record block must be readable whole: its length comes first.
    auto size = [](const std::uint8_t *p, std::uint32_t *pul) {
        // No record is a valid case: the size stays 0 and the null pointer is passed on, as for an
        // event that has only an old or only a new image.
        if (!p) return true;
        if (!VukCanRead(p, 4)) return false;
        // The sum of the 8-byte head and the stored length is made in 64 bits. In 32 bits a length
        // of 0xFFFFFFFC would wrap to a size of 4 and pass the check below.
        const std::uint64_t ull = 8ull + plat::GetU32(p);
        if (ull > 0x7FFFFFFF || !VukCanRead(p, std::size_t(ull))) return false;
        *pul = std::uint32_t(ull);
        return true;
    };
    std::uint32_t ulOld = 0, ulNew = 0;
    if (!size(pucOldRecord, &ulOld)) return VukParameterError(VUK_E_POINTER, 6);
    if (!size(pucNewRecord, &ulNew)) return VukParameterError(VUK_E_POINTER, 7);
    if (pucBuffer && !VukCanWrite(pucBuffer, 1)) return VukParameterError(VUK_E_POINTER, 8);
    // The record number goes ahead of the event and the timing here, unlike in the export's own
    // list. All are 32-bit numbers, so the compiler would not notice an exchange.
    return DdPullTrigger(c, std::uint32_t(reinterpret_cast<std::uintptr_t>(pucTableName)), ulArg, ulEvent, ulTiming,
                         pucOldRecord, ulOld, pucNewRecord, ulNew, pucBuffer);
}

std::uint32_t JexDDClose(JEXHANDLE hConnect) { return JexDisconnect(hConnect); }

// ---- token buffers ----------------------------------------------------------

std::uint32_t JexInitTokenBuffer(char ***pppTokens, std::uint16_t usCount)
{
    if (!VukCanRead(pppTokens, sizeof *pppTokens) || !VukCanWrite(pppTokens, sizeof *pppTokens))
        return VukParameterError(VUK_E_POINTER, 1);
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would look like lack of memory. The zeroed elements matter too: JexMakeNameUnique takes
    // a null element as a free slot.
    auto **pp = static_cast<char **>(std::calloc(usCount ? usCount : 1, sizeof(char *)));
    if (!pp) return JexSetLastError(VUK_E_NO_MEMORY, nullptr);
    HandOut(pp);
    *pppTokens = pp;
    return 0;
}

std::uint32_t JexMakeNameUnique(char **ppucTokens, std::uint16_t usCount, char *pucName, std::uint16_t *pusLen)
{
    // The token buffer is written: it must be one this engine handed out.
    if (!VukCanRead(ppucTokens, std::size_t(usCount) * sizeof(char *)) || !IsHandedOut(ppucTokens))
        return VukParameterError(VUK_E_POINTER, 1);
    if (!VukCanRead(pucName, 1)) return VukParameterError(VUK_E_POINTER, 3);
    if (!VukCanRead(pusLen, sizeof *pusLen) || !VukCanWrite(pusLen, sizeof *pusLen))
        return VukParameterError(VUK_E_POINTER, 4);
    // The length word is both the size of the buffer and the limit for reading the name, so the
    // whole range must be readable and writable.
    if (!VukCanRead(pucName, *pusLen) || !VukCanWrite(pucName, *pusLen)) return VukParameterError(VUK_E_POINTER, 3);
    std::vector<std::string> names;
    // The value usCount stands for no free slot. With the tokens "Id", null and "name" it becomes
    // 1, and the name list ends as ID, NAME.
    std::uint16_t usFree = usCount;
    for (std::uint16_t i = 0; i < usCount; ++i) {
        if (!ppucTokens[i]) {
            if (usFree == usCount) usFree = i;
            continue;
        }
        std::string n = ppucTokens[i];
        // The cast is needed because toupper is undefined for negative values, which a signed char
        // gives for bytes above 127.
        for (char &c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Inserting at the upper bound keeps the list sorted at each step, and equal names stay
        // side by side.
        names.insert(std::upper_bound(names.begin(), names.end(), n), n);
    }
    // The name ends at a terminator or at the given length, so an unterminated name is not read
    // past its buffer.
    std::string name(pucName, strnlen(pucName, *pusLen));
    if (std::uint32_t e = VukMakeFieldNameUnique(names, &name)) return e;
    // A full array is reported before anything is allocated, so there is nothing to release on
    // this path.
    if (usFree == usCount) return JexSetLastError(VUK_E_BUFFER, nullptr);
    char *pszCopy = static_cast<char *>(std::malloc(name.size() + 1));
    if (!pszCopy) return JexSetLastError(VUK_E_NO_MEMORY, nullptr);
    std::memcpy(pszCopy, name.c_str(), name.size() + 1);
    // The copy is registered so that JexFreeTokenBuffer will accept it later. An unregistered
    // string would be skipped there and leak.
    HandOut(pszCopy);
    ppucTokens[usFree] = pszCopy;
    // The slot is already filled at this point. Whatever status this copy returns, the new name
    // stays in the token array and counts as taken in later calls.
    return VukCopyString(pucName, pusLen, name.c_str(), std::uint32_t(name.size()));
}

std::uint32_t JexFreeTokenBuffer(char ***pppTokens, std::uint16_t usCount)
{
    if (!VukCanRead(pppTokens, sizeof *pppTokens)) return VukParameterError(VUK_E_POINTER, 1);
    char **pp = *pppTokens;
    if (!pp) return 0;
    // The array is claimed before its elements are read, so a foreign or already freed address is
    // refused without being looked into.
    if (!TakeBack(pp)) return VukParameterError(VUK_E_POINTER, 1);
    // The array's size is not recorded anywhere, so usCount must not exceed the count it was
    // created with. Strings that the caller put into the array himself are not in the registry and
    // remain his.
    for (std::uint16_t i = 0; i < usCount; ++i)
        if (pp[i] && TakeBack(pp[i])) std::free(pp[i]);
    std::free(pp);
    // Clearing the caller's pointer turns a repeated call into the harmless null case above. The
    // test is needed because only reading was checked at the start.
    if (VukCanWrite(pppTokens, sizeof *pppTokens)) *pppTokens = nullptr;
    return 0;
}

// ---- withdrawn --------------------------------------------------------------

std::uint32_t ObsJexEncryptBuffer(const char *, std::uint8_t *, std::uint32_t)
{
    // The arguments are unnamed and unused: neither buffer is read or written, and the caller just
    // receives the error.
    return Withdrawn("JexEncryptBuffer is no longer available.");
}

std::uint32_t ObsJexDecryptBuffer(const char *, std::uint8_t *, std::uint32_t)
{
    return Withdrawn("JexDecryptBuffer is no longer available.");
}

} // namespace jexapi
