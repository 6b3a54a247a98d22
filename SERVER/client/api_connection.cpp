// Exports of connections, engine settings and transactions. Inside the
// server a connection reaches no network: its connect is answered in
// process and binds it to the connection whose request the calling worker
// serves, so its transactions are that connection's real transaction.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/api_checks.h"
#include "client/api_engine.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_transaction.h"
#include "client/vuk_utility.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_connect.h"
#include "expr/exp_convert.h"
#include "jex_export_impl.h"
#include "runtime/util.h"

namespace {

// Connect modes in the server-kinds argument.
constexpr std::uint16_t kModeOpenDictionary = 0x4000;
// Connect compares both mode values for equality, so they don't combine with server kinds: 0x8001
// falls to the ordinary branch, where the bits above 7 make it fail with "Bad server type option."
constexpr std::uint16_t kModeShareDictionary = 0x8000;
// Connection modes as the connection keeps them.
constexpr std::uint8_t kConnectionShare = 1;
constexpr std::uint8_t kConnectionOpen = 2;
constexpr std::uint16_t kPacketMax = 1392;

// The common body of the three connect exports. The caller's handle is written only in the last
// step, so a failed connect leaves *phConnect as it was, and a connection object already built is
// deleted before the error is returned.
std::uint32_t Connect(const char *pszPath, std::uint16_t usKinds, const char *pszUser, const char *pszPassword,
                      std::uint32_t ulOptions, JEXHANDLE *phConnect)
{
    if (std::uint32_t e = VukInString(pszPath, 1)) return e;
    if (std::uint32_t e = VukOut(phConnect, 2)) return e;
    // At most 259 characters pass, so the copy with its terminator takes 260 of the 261 bytes of
    // acPath below. The buffer's size and this limit must change together.
    if (std::strlen(pszPath) >= 260) return JexSetLastError(VUK_E_PATH, nullptr);
    if (ulOptions > 15) return VukParameterError(VUK_E_OPTION, 7);
    if (std::uint32_t e = VukInStringOpt(pszUser, 4)) return e;
    CTASK *t = VukTask();
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);

    std::uint8_t ucMode = 0;
    CCONNECTION *pOwner = nullptr;
    std::string strOwnerUser;
    // In this mode the password argument is no text: it is the address of a dictionary handle. A
    // null address or a handle of 0 is accepted and leaves pOwner null, so the new connection then
    // shares nothing.
    if (usKinds == kModeShareDictionary) {
        ucMode = kConnectionShare;
        if (pszPassword) {
            const auto *ph = reinterpret_cast<const JEXHANDLE *>(pszPassword);
            if (!VukCanRead(ph, sizeof *ph)) return VukParameterError(VUK_E_POINTER, 5);
            if (*ph != 0 && !VukValidateDictionaryHandle(*ph)) {
                // The handle check may have recorded an error of its own; it is cleared so that
                // the caller finds the one about parameter 5.
                JexClearLastError();
                return VukParameterError(VUK_E_POINTER, 5);
            }
            if (*ph != 0) pOwner = VukConnectionOf(*ph);
        }
        // The login shared is the dictionary's: its user, with that user's rights.
        if (pOwner) {
            // The name is copied into a string declared outside this block because pszUser points
            // into it until the connection object is constructed further down.
            strOwnerUser = pOwner->strUser;
            pszUser = strOwnerUser.c_str();
        }
        // The argument still holds the address of a handle here. Setting it to null keeps the
        // constructor from reading that memory as password text.
        pszPassword = nullptr;
        usKinds = 2;
    } else if (usKinds == kModeOpenDictionary) {
        ucMode = kConnectionOpen;
        if (std::uint32_t e = VukInStringOpt(pszPassword, 5)) return e;
        usKinds = 2;
    } else {
        if (std::uint32_t e = VukInStringOpt(pszPassword, 5)) return e;
        // Only the three low bits name server kinds: 5 passes, 8 is refused. A value of 0 takes
        // the thread's kinds, the ones JexSetServerType stores.
        if (usKinds & ~7u) return JexSetLastError(VUK_E_OPTION, "Bad server type option.");
        if (usKinds == 0) usKinds = t->usServerKinds;
    }
    // A password without a user name is dropped, so both go on as null. With an owner the name
    // taken from it stays, even when it is empty.
    if ((!pszUser || !*pszUser) && !pOwner) pszUser = pszPassword = nullptr;

    char acPath[261];
    std::memcpy(acPath, pszPath, std::strlen(pszPath) + 1);
    // The path is normalized in place, which is why it was copied out of the caller's constant
    // string. The server name is then taken from the normalized text, so the two calls must stay
    // in this order.
    if (std::uint32_t e = PathNormalizeServerPath(usKinds, acPath)) return JexSetLastError(e & 0xFFFF, nullptr);
    char acServer[64] = {};
    if (std::uint32_t e = PathGetServerName(usKinds, acPath, acServer)) return JexSetLastError(e & 0xFFFF, nullptr);

    auto *c = VukNewObject<CCONNECTION>(acServer, acPath, usKinds, ucMode, pszUser, pszPassword, ulOptions);
    if (!c) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY);
    // A constructor cannot return an error, so the object keeps its outcome and Result() hands it
    // out. An object that failed must be deleted here, as no handle to it reaches the caller.
    if (std::uint32_t e = c->Result()) {
        VukDeleteObject(c);
        return e;
    }
    if (ucMode == kConnectionOpen) {
        // Extension code logs in as a client does: the user and password
        // are checked, never taken on trust.
        if (std::uint32_t e = DdConnectCheckedDictionary(c, pszUser ? pszUser : "", pszPassword, acPath)) {
            // The text is copied before the object is deleted, so that neither the deletion nor
            // the new error record can disturb it while it is still needed.
            const std::string strText = VukGetLastErrorText();
            VukDeleteObject(c);
            return JexSetLastError(e, strText.empty() ? nullptr : strText.c_str());
        }
    }
    if (pOwner) {
        // A connection that shares one itself lends its owner's.
        c->pvDictionary = pOwner->pvDictionary;
        // The owner recorded is the connection at the root, not the one next to it. If B shares
        // A's dictionary and C is then connected with B's handle, C records A's handle, so the
        // links form no chain.
        c->hDictionaryOwner = pOwner->hDictionaryOwner ? pOwner->hDictionaryOwner : pOwner->Handle();
    }
    c->DropConnectPath();
    *phConnect = c->Handle();
    return 0;
}

// Returns a separate list, so its callers do not index the connection's own table list while they
// work on the tables. Empty slots, objects with another letter (cursors among them) and tables
// that are not open are left out. The pointers are borrowed and hold only while no table is
// destroyed.
std::vector<CTABLE *> OpenTables(CCONNECTION *c)
{
    std::vector<CTABLE *> v;
    for (std::uint16_t i = 0; i < c->tables.Count(); ++i)
        if (CBASE_OBJECT *p = c->tables.At(i); p && p->Letter() == VUK_LETTER_TABLE && static_cast<CTABLE *>(p)->ucOpenState)
            v.push_back(static_cast<CTABLE *>(p));
    return v;
}

// The record changes the tables hold go to the server before a transaction
// begins or commits (a connection in a dictionary mode leaves them).
std::uint32_t WritePending(CCONNECTION *c)
{
    if (c->ucMode != 0) return 0;
    // The loop stops at the first table that fails. Tables before it have been written by then,
    // and the caller gives up its begin or commit with that error.
    for (CTABLE *t : OpenTables(c))
        if (std::uint32_t e = t->WriteRecord()) return e;
    return 0;
}

// A rollback drops them instead: no current record or no change is no failure.
std::uint32_t CancelPending(CCONNECTION *c)
{
    // There is no test of the connection's mode here, unlike in WritePending: a rollback drops the
    // pending changes on a connection in a dictionary mode too.
    for (CTABLE *t : OpenTables(c)) {
        if (!t->bRecordModified && !t->bMemoModified) continue;
        const std::uint32_t e = t->CancelUpdate();
        if (e == 5068 || e == 5085) JexClearLastError();
        else if (e) return e;
    }
    return 0;
}

// The common body of commit (action 2) and rollback (action 3); JexBeginTransaction sends action 1
// itself.
std::uint32_t EndTransaction(JEXHANDLE h, std::uint8_t ucAction)
{
    CCONNECTION *c = VukConnectionOf(h);
    // The comma makes the sync run before the state is tested, and only when there is a
    // connection. A missing connection therefore gives the same answer as one without a
    // transaction.
    if (!c || (VukSyncTransaction(c), !VukConnectionInTransaction(c)))
        return JexSetLastError(VUK_E_TRANSACTION, "Not in a transaction.");
    // Pending changes are dealt with before the server hears of the end. If that fails,
    // vqTransaction is not called and the transaction stays open: after a commit stopped by a
    // failed record write, the caller can still correct the record and commit again, or roll back.
    if (std::uint32_t e = ucAction == 2 ? WritePending(c) : CancelPending(c)) return e;
    return vqTransaction(c, ucAction);
}

std::uint32_t GetFlag(std::uint16_t *p, std::uint16_t v)
{
    if (std::uint32_t e = VukOut(p, 1)) return e;
    *p = v;
    return 0;
}

// The thread's task, or 5001.
#define TASK_OR_FAIL(t)                                                                                             \
    CTASK *t = VukTask();                                                                                           \
    if (!t) return VUK_INTERNAL_ERROR(VUK_E_NO_MEMORY)

// The common body of the text getters. On entry *pusLength is the size of the buffer, and a null
// psz is passed on with length 0. nBuffer and nLength are the positions of the two arguments in
// the export, used for the "Parameter N" text: 1 and 2 in JexGetDateFormat, 2 and 3 where a handle
// comes first.
std::uint32_t GetText(char *pucBuffer, std::uint16_t *pusLength, unsigned nBuffer, unsigned nLength, const char *psz)
{
    if (std::uint32_t e = VukOutBuffer(pucBuffer, pusLength, nBuffer, nLength)) return e;
    return VukCopyString(pucBuffer, pusLength, psz, psz ? std::uint32_t(std::strlen(psz)) : 0);
}

} // namespace

std::uint32_t VukCheckThreadObjects()
{
    return VukCreateThreadObjects() == 0 ? 0 : VUK_E_NO_MEMORY;
}

// A bad handle is the only failure reported. Errors recorded while the cached objects close are
// cleared at the end, so the calling export's own error state does not pick them up.
std::uint32_t VukTrimTableCache(std::uint32_t hConnection, std::uint16_t usCount)
{
    if (!VukValidateConnectionHandle(hConnection)) return VUK_E_CONNECTION;
    JexClearLastError();
    CTASK *t = VukTask();
    CCONNECTION *c = VukConnectionOf(hConnection);
    // A count at or above the thread's cursor setting asks for no trimming, so nothing is closed.
    // The same test covers a thread without a task object.
    if (!t || !c || usCount >= t->usCursorsKept) return 0;
    c->CloseCachedObjects(usCount, VUK_OPEN_CACHED_TABLE);
    c->CloseCachedObjects(usCount, VUK_OPEN_CACHED_CURSOR);
    JexClearLastError();
    return 0;
}

namespace jexapi {

// ---- connections ----------------------------------------------------------

std::uint32_t JexConnect(const char *pucServerPath, JEXHANDLE *phConnect)
{
    return Connect(pucServerPath, 0, nullptr, nullptr, 0, phConnect);
}

std::uint32_t JexConnect26(const char *pucServerPath, std::uint16_t usServerTypes, JEXHANDLE *phConnect)
{
    return Connect(pucServerPath, usServerTypes, nullptr, nullptr, 0, phConnect);
}

std::uint32_t JexConnect60(const char *pucServerPath, std::uint16_t usServerTypes, const char *pucUserName,
                           const char *pucPassword, std::uint32_t ulOptions, JEXHANDLE *phConnect)
{
    return Connect(pucServerPath, usServerTypes, pucUserName, pucPassword, ulOptions, phConnect);
}

std::uint32_t JexDisconnect(JEXHANDLE hConnect)
{
    // 0: the application's connections; the engine inside the server keeps
    // no list of them.
    if (hConnect == 0) return 0;
    // Its tables close with it; the first error recorded meanwhile is the answer.
    VukDeleteObject(VukConnectionOf(hConnect));
    // A nonzero answer does not mean that the connection survived: the object was deleted before
    // this value is read.
    return VukGetLastErrorValue() & 0xFFFF;
}

std::uint32_t JexFindConnection(const char *pucServerName, JEXHANDLE *phConnect)
{
    if (std::uint32_t e = VukInString(pucServerName, 1)) return e;
    if (std::uint32_t e = VukOut(phConnect, 2)) return e;
    TASK_OR_FAIL(t);
    char acServer[64] = {};
    if (std::uint32_t e = PathGetServerName(t->usServerKinds, pucServerName, acServer))
        return JexSetLastError(e & 0xFFFF, nullptr);
    return t->FindConnection(acServer);
}

// The arguments are checked as for a real search, and the handle is set to 0 before the error is
// returned, so a caller that ignores the error does not go on with an old handle.
std::uint32_t JexFindConnection25(const char *pucFullPath, JEXHANDLE *phConnect)
{
    if (std::uint32_t e = VukInString(pucFullPath, 1)) return e;
    if (std::uint32_t e = VukOut(phConnect, 2)) return e;
    *phConnect = 0;
    // The application-wide walk finds no connection inside the server.
    return JexSetLastError(VUK_E_NO_CONNECTION, nullptr);
}

std::uint32_t JexIsServerLoaded(const char *pucServer, std::uint16_t *pbLoaded)
{
    if (std::uint32_t e = VukInString(pucServer, 1)) return e;
    if (std::uint32_t e = VukOut(pbLoaded, 2)) return e;
    *pbLoaded = 0;
    TASK_OR_FAIL(t);
    return t->IsServerLoaded(pucServer);
}

// hConnect must name a connection, because the lookup's result is used directly. The same holds
// for the other exports that read a connection's fields without testing the pointer.
std::uint32_t JexGetConnectionType(JEXHANDLE hConnect, std::uint16_t *pusConnectType)
{
    if (std::uint32_t e = VukOut(pusConnectType, 2)) return e;
    *pusConnectType = VukConnectionOf(hConnect)->usServerKind;
    return 0;
}

std::uint32_t JexGetConnectionPath(JEXHANDLE hConnect, char *pucConnectionPath, std::uint16_t *pusLen)
{
    return GetText(pucConnectionPath, pusLen, 2, 3, VukConnectionOf(hConnect)->strConnectionPath.c_str());
}

std::uint32_t JexGetConnectionProperty(JEXHANDLE hConnect, std::uint16_t usPropertyID, void *pvProperty,
                                       std::uint32_t *pulPropertyLen)
{
    if (std::uint32_t e = VukOut(pulPropertyLen, 4)) return e;
    if (!VukCanWrite(pvProperty, *pulPropertyLen & 0xFFFF)) return VukParameterError(VUK_E_POINTER, 3);
    CCONNECTION *c = VukConnectionOf(hConnect);
    const std::string *ps = nullptr;
    if (usPropertyID == 0) ps = &c->strUser;
    else if (usPropertyID == 1) ps = &c->strPassword;
    else return JexSetLastError(VUK_E_OPTION, "unknown option");
    // The copy works with a 16-bit length, so only the low half of the caller's 32-bit value
    // counts: 0x10005 means a buffer of 5 bytes. The length is written back before the copy's
    // error is returned, and its high half is 0 from then on.
    std::uint16_t us = std::uint16_t(*pulPropertyLen & 0xFFFF);
    const std::uint32_t e =
        VukCopyString(static_cast<char *>(pvProperty), &us, ps->c_str(), std::uint32_t(ps->size()));
    *pulPropertyLen = us;
    return e;
}

std::uint32_t JexGetServerName(JEXHANDLE hConnect, char *pucName, std::uint16_t *pusBufLen)
{
    return GetText(pucName, pusBufLen, 2, 3, VukConnectionOf(hConnect)->szServerName);
}

std::uint32_t JexSetServerType(std::uint16_t usServerOptions)
{
    TASK_OR_FAIL(t);
    // The value is a set of three bits, so each sum from 1 to 7 is a valid choice. Connect uses it
    // when a call names no kind, and JexFindConnection uses it to read the server name.
    if (usServerOptions >= 1 && usServerOptions <= 7) {
        t->usServerKinds = usServerOptions;
        return 0;
    }
    // The text depends on the low bits: 0 and 8 have none set and give "No server type
    // specified.", while 9 has a valid bit beside an unknown one and gives "Bad server type
    // option."
    return JexSetLastError(VUK_E_OPTION, (usServerOptions & 7) ? "Bad server type option." : "No server type specified.");
}

std::uint32_t JexDisableLocalConnections()
{
    TASK_OR_FAIL(t);
    t->ucLocalConnections = 0;
    return 0;
}

std::uint32_t JexResetConnection(JEXHANDLE hConnect)
{
    // An open transaction is rolled back first; the connection's reset then
    // destroys its tables and resets the served connection.
    CCONNECTION *c = VukConnectionOf(hConnect);
    // The reset runs even when the rollback failed. ulFirst keeps the earlier error, so a failure
    // of the reset is returned only if the rollback had none.
    std::uint32_t ulFirst = 0;
    if (VukConnectionInTransaction(c))
        if (std::uint32_t e = vqTransaction(c, 3)) ulFirst = e;
    if (std::uint32_t e = c->Reset(); e && !ulFirst) ulFirst = e;
    return ulFirst;
}

constexpr std::uint16_t kTypeDictionary = 6;

// *phDictionary works in both directions. With a name it receives the handle of the dictionary
// that was active before; without one it supplies the handle to go back to. A caller therefore
// keeps the value from the first call and passes it to the second unchanged.
std::uint32_t JexDDSetActiveDictionary(JEXHANDLE hConnect, const char *pucLinkName, JEXHANDLE *phDictionary)
{
    if (pucLinkName) JexClearLastError();
    if (std::uint32_t e = VukOut(phDictionary, 3)) return e;
    CCONNECTION *c = VukConnectionOf(hConnect);
    // The saved state is the handle of the dictionary that was active; a
    // call without a name puts it back.
    void *pv = nullptr;
    if (!pucLinkName) {
        // The type is checked before the cast. A handle that is unknown or names another kind of
        // object leaves pv null, and the switch is made with that. The cast to CDICTIONARY comes
        // before the store in a void pointer, so that reading it back as the same type is valid.
        CBASE_OBJECT *p = VukLookupHandle(*phDictionary);
        if (p && p->GetType() == kTypeDictionary) pv = static_cast<CDICTIONARY *>(p);
    }
    if (std::uint32_t e = c->SwitchDictionary(pucLinkName, &pv)) return e;
    if (pucLinkName) *phDictionary = static_cast<CDICTIONARY *>(pv)->Handle();
    return 0;
}

std::uint32_t JexApplicationExit()
{
    // The engine's thread objects belong to the server's workers, which
    // keep running: they are freed when the server stops, not here.
    return 0;
}

std::uint32_t JexThreadExit() { return 0; }

// The length is checked but not kept, and the connection is not used: 1 to 1392 succeed without
// effect, 0 and 1393 are refused.
std::uint32_t JexSetPacketSize(JEXHANDLE, std::uint16_t usPacketLength)
{
    if (usPacketLength == 0 || usPacketLength > kPacketMax) {
        char ac[64];
        std::snprintf(ac, sizeof ac, "The packet length must no more than %d", int(kPacketMax));
        return JexSetLastError(VUK_E_OPTION, ac);
    }
    return 0;
}

std::uint32_t JexEcho(JEXHANDLE hConnect, std::uint8_t *pucData, std::uint16_t usLen)
{
    // The same bytes are passed on as a writable buffer, so they must allow both reading and
    // writing over the full length.
    if (!VukCanRead(pucData, usLen) || !VukCanWrite(pucData, usLen)) return VukParameterError(VUK_E_POINTER, 2);
    return vqEcho(VukConnectionOf(hConnect), pucData, usLen);
}

std::uint32_t JexGetServerTime(JEXHANDLE hConnect, char *pucDateBuf, std::uint16_t *pusDateBufLen, std::int32_t *plTime,
                               char *pucTimeBuf, std::uint16_t *pusTimeBufLen)
{
    // All the caller's pointers are checked before the request, so a bad one costs no call to the
    // server. The results are then stored as time value, time text and date text; an error in one
    // of the texts leaves the values before it in place.
    if (std::uint32_t e = VukOutBuffer(pucDateBuf, pusDateBufLen, 2, 3)) return e;
    if (std::uint32_t e = VukOutBuffer(pucTimeBuf, pusTimeBufLen, 5, 6)) return e;
    if (std::uint32_t e = VukOut(plTime, 4)) return e;
    CCONNECTION *c = VukConnectionOf(hConnect);
    std::uint32_t ulTime = 0;
    char acDate[9] = {};
    if (std::uint32_t e = vqGetServerTime(c, &ulTime, acDate)) return e;
    *plTime = std::int32_t(ulTime);
    char acTime[12] = {};
    ConvMillisToTimeText(ulTime, acTime);
    char acFormatted[12] = {};
    // The date is written in the connection's own format, not in the calling thread's.
    ConvFormatDate(acDate, acFormatted, c->GetDateFormatText());
    if (std::uint32_t e = VukCopyString(pucTimeBuf, pusTimeBufLen, acTime, std::uint32_t(std::strlen(acTime))))
        return e;
    return VukCopyString(pucDateBuf, pusDateBufLen, acFormatted, std::uint32_t(std::strlen(acFormatted)));
}

std::uint32_t JexSetFlushFlag(JEXHANDLE hConnect, std::uint16_t usFlushEveryUpdate)
{
    return vqSetFlushFlag(VukConnectionOf(hConnect), usFlushEveryUpdate);
}

// ---- transactions ---------------------------------------------------------

std::uint32_t JexBeginTransaction(JEXHANDLE hConnect)
{
    // A handle of 0 succeeds without starting anything, whereas commit and rollback need a
    // connection that is in a transaction.
    if (hConnect == 0) return 0;
    CCONNECTION *c = VukConnectionOf(hConnect);
    VukSyncTransaction(c);
    if (VukConnectionInTransaction(c)) return JexSetLastError(VUK_E_TRANSACTION, nullptr);
    // The pending changes are written before the transaction starts, so they do not belong to it
    // and a later rollback does not undo them.
    if (std::uint32_t e = WritePending(c)) return e;
    return vqTransaction(c, 1);
}

std::uint32_t JexCommitTransaction(JEXHANDLE hConnect) { return EndTransaction(hConnect, 2); }

std::uint32_t JexRollbackTransaction(JEXHANDLE hConnect) { return EndTransaction(hConnect, 3); }

std::uint32_t JexInTransaction(JEXHANDLE hConnect, std::uint16_t *pbInTrans)
{
    if (std::uint32_t e = VukOut(pbInTrans, 2)) return e;
    // A handle of 0 is no error here: the answer is simply 0.
    CCONNECTION *c = hConnect ? VukConnectionOf(hConnect) : nullptr;
    *pbInTrans = c && VukConnectionInTransaction(c) ? 1 : 0;
    return 0;
}

std::uint32_t JexFailedTransactionRecovery(const char *pucServer)
{
    if (std::uint32_t e = VukInStringOpt(pucServer, 1)) return e;
    TASK_OR_FAIL(t);
    return t->FailedTransactionRecovery(pucServer);
}

// ---- settings of the calling thread ----------------------------------------

std::uint32_t JexGetDateFormat(char *pucFormat, std::uint16_t *pusLen)
{
    TASK_OR_FAIL(t);
    return GetText(pucFormat, pusLen, 1, 2, t->szDateFormat);
}

std::uint32_t JexGetDateFormat60(JEXHANDLE hConnect, char *pucFormat, std::uint16_t *pusLen)
{
    // A handle of 0 selects the thread's setting, any other the connection's. JexSetDateFormat60
    // makes the same choice, so a value set with one handle is read back with that handle.
    if (hConnect == 0) {
        TASK_OR_FAIL(t);
        return GetText(pucFormat, pusLen, 2, 3, t->szDateFormat);
    }
    return GetText(pucFormat, pusLen, 2, 3, VukConnectionOf(hConnect)->GetDateFormatText());
}

std::uint32_t JexSetDateFormat(const char *pucFormat)
{
    if (std::uint32_t e = VukInString(pucFormat, 1)) return e;
    TASK_OR_FAIL(t);
    return t->SetDateFormat(pucFormat);
}

std::uint32_t JexSetDateFormat60(JEXHANDLE hConnect, const char *pucFormat)
{
    JexClearLastError();
    if (std::uint32_t e = VukInString(pucFormat, 2)) return e;
    if (hConnect == 0) {
        TASK_OR_FAIL(t);
        return t->SetDateFormat(pucFormat);
    }
    return VukConnectionOf(hConnect)->SetDateFormat(pucFormat);
}

std::uint32_t JexGetDecimals(std::uint16_t *pusDecimals)
{
    TASK_OR_FAIL(t);
    return GetFlag(pusDecimals, t->usDecimals);
}

std::uint32_t JexSetDecimals(std::uint16_t usDecimals)
{
    if (usDecimals > 30) return JexSetLastError(VUK_E_DECIMALS, nullptr);
    TASK_OR_FAIL(t);
    t->SetDecimals(usDecimals);
    return 0;
}

std::uint32_t JexGetDefault(char *pucDefault, std::uint16_t *pusLen)
{
    TASK_OR_FAIL(t);
    return GetText(pucDefault, pusLen, 1, 2, t->szDefaultPath);
}

std::uint32_t JexSetDefault(const char *pucDefault)
{
    if (std::uint32_t e = VukInStringOpt(pucDefault, 1)) return e;
    TASK_OR_FAIL(t);
    return t->SetDefault(pucDefault);
}

std::uint32_t JexClearDefault()
{
    TASK_OR_FAIL(t);
    return t->SetDefault(nullptr);
}

std::uint32_t JexGetSearchPath(char *pucPath, std::uint16_t *pusLen)
{
    TASK_OR_FAIL(t);
    return GetText(pucPath, pusLen, 1, 2, t->pszSearchPath);
}

std::uint32_t JexSetSearchPath(const char *pucPath)
{
    if (std::uint32_t e = VukInStringOpt(pucPath, 1)) return e;
    TASK_OR_FAIL(t);
    return t->SetSearchPath(pucPath);
}

std::uint32_t JexGetEpoch(std::uint16_t *pusCentury)
{
    TASK_OR_FAIL(t);
    return GetFlag(pusCentury, t->usEpoch);
}

std::uint32_t JexSetEpoch(std::uint16_t usCentury)
{
    if (usCentury >= 10000) return JexSetLastError(VUK_E_EPOCH, nullptr);
    TASK_OR_FAIL(t);
    t->SetEpoch(usCentury);
    return 0;
}

std::uint32_t JexGetExact(std::uint16_t *pbExact)
{
    TASK_OR_FAIL(t);
    return GetFlag(pbExact, t->ucExact);
}

std::uint32_t JexSetExact(std::uint16_t bExact)
{
    TASK_OR_FAIL(t);
    // Any nonzero value becomes 1. Without this, 256 would turn into 0 when narrowed to the 8-bit
    // flag.
    t->SetExact(bExact ? 1 : 0);
    return 0;
}

std::uint32_t JexGetExact22(JEXHANDLE hObj, std::uint16_t *pbExact)
{
    if (std::uint32_t e = VukOut(pbExact, 2)) return e;
    if (hObj == 0) {
        TASK_OR_FAIL(t);
        *pbExact = t->ucExact;
    } else if (CCONNECTION *c = VukConnectionOf(hObj)) {
        *pbExact = c->ucExact;
    } else {
        *pbExact = VukTableOf(hObj)->ucExact;
    }
    return 0;
}

// The handle is tried in the same order as in JexGetExact22: 0 for the thread, then a connection,
// and otherwise a table. The thread and the connection go through their setters, while a table's
// flag is stored directly.
std::uint32_t JexSetExact22(JEXHANDLE hObj, std::uint16_t bExact)
{
    JexClearLastError();
    const std::uint8_t uc = bExact ? 1 : 0;
    if (hObj == 0) {
        TASK_OR_FAIL(t);
        t->SetExact(uc);
    } else if (CCONNECTION *c = VukConnectionOf(hObj)) {
        c->SetExact(uc);
    } else {
        VukTableOf(hObj)->ucExact = uc;
    }
    return 0;
}

std::uint32_t JexGetDeleted(std::uint16_t *pbUseDeleted)
{
    TASK_OR_FAIL(t);
    return GetFlag(pbUseDeleted, t->ucShowDeleted);
}

std::uint32_t JexShowDeleted(std::uint16_t bShowDeleted)
{
    TASK_OR_FAIL(t);
    // Only the low byte is kept, so the value is not reduced to 0 or 1 as it is in JexSetExact.
    t->ucShowDeleted = std::uint8_t(bShowDeleted & 0xFF);
    return 0;
}

std::uint32_t JexNullTerminateStrings(std::uint16_t bNullTerminate)
{
    TASK_OR_FAIL(t);
    t->usStringTermination = bNullTerminate ? 1 : 0;
    return 0;
}

std::uint32_t JexCacheOpenTables(std::uint16_t usOpen)
{
    TASK_OR_FAIL(t);
    t->usTablesKept = usOpen;
    return 0;
}

std::uint32_t JexCacheOpenCursors(std::uint16_t usOpen)
{
    TASK_OR_FAIL(t);
    // This only stores the number. Lowering it closes nothing by itself; VukTrimTableCache
    // compares its count with this value.
    t->usCursorsKept = usOpen;
    return 0;
}

std::uint32_t JexGetCollationLang(char *pucLang, std::uint16_t *pusLen)
{
    TASK_OR_FAIL(t);
    return GetText(pucLang, pusLen, 1, 2, t->szCollationName);
}

// The sequence is accepted and ignored, so JexGetCollationLang returns the same name after the
// call. The one possible failure is a thread without a task object.
std::uint32_t JexSetCollationSequence(const char *)
{
    TASK_OR_FAIL(t);
    (void)t;
    return 0;
}

} // namespace jexapi
