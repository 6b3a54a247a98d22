// Allocation, connection and freeing of the engine's environment,
// connection and statement handles, and the end of work over a
// connection's statements.
#include "qim/qim_handles.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "qim/qim_errors.h"
#include "qim/qim_isam.h"
#include "qim/qim_memory.h"
#include "qim/sql_node.h"

namespace {

// Live handles by address and kind: a freed or forged value is found in
// no list and answers as an invalid handle, never as a record.
std::mutex gmHandles;
// Callers must hold gmHandles, as Register, Unregister and QimIsHandle do. The set is built on the
// first call, so its use does not depend on the order in which statics are set up.
std::set<std::pair<const void *, std::uint16_t>> &Live()
{
    static std::set<std::pair<const void *, std::uint16_t>> s;
    return s;
}

void Register(const void *pv, std::uint16_t usKind)
{
    std::lock_guard<std::mutex> g(gmHandles);
    Live().insert({pv, usKind});
}

// Has to run before the memory goes back to the allocator. Otherwise a new handle could get the
// same address and register it, and this erase would then strike out the new one.
void Unregister(const void *pv, std::uint16_t usKind)
{
    std::lock_guard<std::mutex> g(gmHandles);
    Live().erase({pv, usKind});
}

// ulRoom counts the NUL and must be at least 1, because ulRoom - 1 would wrap at 0. A longer text
// is cut: a field of 36 takes 35 characters and the NUL. A null text gives an empty string.
void CopyText(char *pszOut, std::size_t ulRoom, const char *psz)
{
    const std::size_t n = psz ? strnlen(psz, ulRoom - 1) : 0;
    if (n) std::memcpy(pszOut, psz, n);
    pszOut[n] = 0;
}

// Walks by the address of the link, so the first record needs no special case. The buffer of each
// record is freed; with bKeepKept a record marked lKept stays in the list without its buffer. From
// A, B (kept), C only B remains; with false the list ends up empty.
void FreeRecords(QIM_DESCRIPTOR *d, bool bKeepKept)
{
    QIM_DESCRIPTOR_RECORD **pp = &d->pFirstRecord;
    while (*pp) {
        QIM_DESCRIPTOR_RECORD *r = *pp;
        QimFree(r->pvBuffer);
        // A kept record is met again by a later call, which would otherwise free the same buffer
        // twice.
        r->pvBuffer = nullptr;
        if (bKeepKept && r->lKept) {
            pp = &r->pNext;
            continue;
        }
        *pp = r->pNext;
        QimFree(r);
    }
}

// Only takes the descriptor out of the list and frees nothing, since the implicit descriptors are
// members of their statement. A descriptor that is not in the list leaves it unchanged.
void Unlink(QIM_CONNECTION *c, QIM_DESCRIPTOR *d)
{
    for (QIM_DESCRIPTOR **pp = &c->pFirstDescriptor; *pp; pp = &(*pp)->pNextInConnection)
        if (*pp == d) {
            *pp = d->pNextInConnection;
            d->pNextInConnection = nullptr;
            return;
        }
}

// Puts the descriptor at the head of the connection's list. lImplicit marks it as part of a
// statement, which is what keeps QimDisconnect from freeing it.
void SetUpDescriptor(QIM_CONNECTION *c, QIM_DESCRIPTOR *d, std::int32_t lOption)
{
    d->usKind = QIM_KIND_DESCRIPTOR;
    d->lImplicit = 1;
    d->pOwner = c;
    d->lOption = lOption;
    d->pNextInConnection = c->pFirstDescriptor;
    c->pFirstDescriptor = d;
}

// Copies a statement's failure into its connection.
void CopyStatementError(QIM_CONNECTION *c, const QIM_STATEMENT *s)
{
    c->sLastError = s->sLastError;
    CopyText(c->szStorageMessage, sizeof c->szStorageMessage, s->szStorageError);
    CopyText(c->szMessage, sizeof c->szMessage, s->szDetail);
}

// Clears the pointer, so a second call does nothing. QimConnect and QimFreeConnection both call it
// without knowing whether storage is open.
void CloseStorage(QIM_CONNECTION *c)
{
    if (c->pIsam) QimIsamDisconnect(c->pIsam);
    c->pIsam = nullptr;
}

// Returns the statement to its state without a result, but keeps its descriptors, their records
// and the plan. It serves the close option, DropStatement and QimDisconnect.
std::int16_t CloseCursor(QIM_STATEMENT *s)
{
    // While lNeedData is set the close is refused and nothing but the error code changes.
    // DropStatement gets past this by clearing the flag itself.
    if (s->lNeedData) {
        s->sLastError = std::int16_t(QIM_ERR_CURSOR_STATE);
        return QIM_RC_ERROR;
    }
    s->ulResultKind = 0;
    s->lCatalogSubState = 0;
    s->sFetchFlag = 0;
    s->lCatalogRowCounter = -2;
    QimFree(s->pCatalogEnumeration);
    s->pCatalogEnumeration = nullptr;
    // A table still held here is dropped, not merely closed. The pointer is cleared so that a
    // later close or drop of the statement does not do it again.
    if (s->pCreateTable) {
        QimIsamDropTable(s->pCreateTable);
        s->pCreateTable = nullptr;
    }
    std::memset(s->aszWorkText, 0, sizeof s->aszWorkText);
    s->szTextBuffer[0] = 0;
    s->szWorkText3[0] = 0;
    QimFree(s->pWorkBuffer);
    s->pWorkBuffer = nullptr;
    // With lNodeArrayKept set, the nodes and the storage data outlive the close, and DropStatement
    // frees them. Both pointers are cleared here so that it does not free them twice.
    if (!s->lNodeArrayKept) {
        if (s->pNodeArray) QimFreeNodes(s, s->pNodeArray);
        s->pNodeArray = nullptr;
        QimFree(s->pStorageData);
        s->pStorageData = nullptr;
    }
    s->lNeedData = 0;
    s->ulParameterPosition = 0xFFFFFFFF;
    s->ulColumnPosition = 0xFFFFFFFF;
    s->lPosition = -1;
    s->usRowStatus = 0;
    s->lRowCount = 0;
    s->lFetchCounter = 0;
    s->lGetDataOffset = 0;
    s->sLastGetDataColumn = -1;
    return QIM_RC_SUCCESS;
}

// Gives up all the statement owns, then takes it out of the connection and frees it. The pointer
// is invalid afterwards, so callers must not read s again after a success.
std::int16_t DropStatement(QIM_STATEMENT *s)
{
    QIM_CONNECTION *c = s->pOwner;
    if (CloseCursor(s) != QIM_RC_SUCCESS) {
        // A close that fails (data still pending) gives up the result and
        // the connection's open work, then closes again.
        s->ulResultKind = 0;
        s->lNeedData = 0;
        // A null environment with a connection selects the connection's branch. The rollback
        // covers the work of the whole connection, not just this statement's, and its result is
        // not used.
        QimEndTransaction(nullptr, c, QIM_ROLLBACK);
        CloseCursor(s);
    }
    if (s->pNodeArray) QimFreeNodes(s, s->pNodeArray);
    s->pNodeArray = nullptr;
    QimFree(s->pStorageData);
    s->pStorageData = nullptr;
    QimFreePlanRecord(s);
    s->lPosition = -1;
    s->ulParameterPosition = 0xFFFFFFFF;
    s->ulColumnPosition = 0xFFFFFFFF;
    // The records are allocations of their own and must go while the descriptors in the statement
    // still exist. Passing false takes the kept ones too, which an unbind would leave.
    FreeRecords(s->pRowDescriptor, false);
    FreeRecords(s->pParameterDescriptor, false);
    FreeRecords(&s->stImplementationRow, false);
    FreeRecords(&s->stImplementationParameter, false);
    // The four descriptors lie inside the statement's memory, so the connection's list would point
    // into freed memory if they stayed linked.
    for (QIM_DESCRIPTOR *d : {&s->stImplementationRow, &s->stApplicationRow, &s->stImplementationParameter,
                              &s->stApplicationParameter})
        Unlink(c, d);
    // QimFreeConnection drops the first statement until there is none, so its loop ends only
    // because this step removes the statement from the list.
    for (QIM_STATEMENT **pp = &c->pFirstStatement; *pp; pp = &(*pp)->pNextStatement)
        if (*pp == s) {
            *pp = s->pNextStatement;
            break;
        }
    Unregister(s, QIM_KIND_STATEMENT);
    // The statement was built by placement new in memory from QimAlloc, so the destructor and the
    // release are two separate steps, in this order.
    s->~QIM_STATEMENT();
    QimFree(s);
    return QIM_RC_SUCCESS;
}

} // namespace

// Looks up the address without reading through it, so a freed pointer can be tested. The kind must
// match as well: a statement's address asked for as a connection gives false. The lock ends with
// the call, so the answer holds only while no other thread frees the handle.
bool QimIsHandle(const void *pv, std::uint16_t usKind)
{
    if (!pv) return false;
    std::lock_guard<std::mutex> g(gmHandles);
    return Live().count({pv, usKind}) != 0;
}

// There is no handle yet to keep an error code, so a failure shows only in the result. The list
// head pFirstConnection is not set here, so the code relies on QimAlloc returning zeroed memory.
std::int16_t QimAllocEnvironment(QIM_ENVIRONMENT **pp)
{
    if (!pp) return QIM_RC_ERROR;
    *pp = static_cast<QIM_ENVIRONMENT *>(QimAlloc(sizeof(QIM_ENVIRONMENT)));
    if (!*pp) return QIM_RC_ERROR;
    (*pp)->usKind = QIM_KIND_ENVIRONMENT;
    (*pp)->lOdbcBehaviour = 2;
    Register(*pp, QIM_KIND_ENVIRONMENT);
    return QIM_RC_SUCCESS;
}

std::int16_t QimAllocConnection(QIM_ENVIRONMENT *e, QIM_CONNECTION **pp)
{
    if (!QimIsHandle(e, QIM_KIND_ENVIRONMENT)) return QIM_RC_INVALID_HANDLE;
    if (!pp) {
        e->sLastError = std::int16_t(QIM_ERR_MEMORY);
        return QIM_RC_ERROR;
    }
    // The caller's pointer is written before the test, so it is null after a failed allocation.
    // QimAllocStatement instead writes it only on success.
    auto *c = static_cast<QIM_CONNECTION *>(QimAlloc(sizeof(QIM_CONNECTION)));
    *pp = c;
    if (!c) {
        e->sLastError = std::int16_t(QIM_ERR_MEMORY);
        return QIM_RC_ERROR;
    }
    c->usKind = QIM_KIND_CONNECTION;
    c->pEnvironment = e;
    c->lStorageHandle = -1;
    // QimAllocStatement copies these defaults into each new statement, so a later change reaches
    // only statements allocated after it.
    c->asStatementDefaults[0] = 1;
    c->asStatementDefaults[2] = 1;
    c->pNextConnection = e->pFirstConnection;
    e->pFirstConnection = c;
    e->sLastError = 0;
    Register(c, QIM_KIND_CONNECTION);
    return QIM_RC_SUCCESS;
}

// A non-empty szDataSource marks the connection as in use. It is set before the storage is opened
// and cleared again if that fails, so the caller can try once more. The password length is
// ignored.
std::int16_t QimConnect(QIM_CONNECTION *c, const char *pszDataSource, std::int16_t sDataSourceLength,
                        const char *pszUser, std::int16_t sUserLength, const void *pvPassword,
                        std::int16_t sPasswordLength)
{
    (void)sPasswordLength;
    if (!QimIsHandle(c, QIM_KIND_CONNECTION)) return QIM_RC_INVALID_HANDLE;
    if (c->szDataSource[0]) {
        c->sLastError = std::int16_t(QIM_ERR_CONNECTION_IN_USE);
        return QIM_RC_ERROR;
    }
    // A negative length means the text ends at its NUL; otherwise it ends at the length or the
    // NUL, whichever comes first. Length 5 with "ab" gives "ab". A null text becomes an empty
    // string.
    auto text = [](const char *psz, std::int16_t sLength, std::size_t ulMax) {
        if (!psz) return std::string();
        const std::size_t n = sLength == -3 || sLength < 0 ? std::strlen(psz) : strnlen(psz, std::size_t(sLength));
        return std::string(psz, n < ulMax ? n : ulMax);
    };
    // The cap is one above QIM_ISAM_PATH_MAX: a path of 300 characters is cut to 256, which is
    // still too long, rather than to 255, which could pass as a different path.
    const std::string strPath = text(pszDataSource, sDataSourceLength, QIM_ISAM_PATH_MAX + 1);
    const std::string strName = strPath.substr(0, 32);
    const std::string strUser = text(pszUser, sUserLength, QIM_ISAM_USER_MAX);
    CopyText(c->szDataSource, sizeof c->szDataSource, strName.c_str());
    // QimDisconnect leaves the storage connection open, so one from an earlier connect is ended
    // here before its pointer is replaced.
    CloseStorage(c);
    QIM_ISAM_CONNECTION *p = nullptr;
    const std::uint32_t e = QimIsamConnect(strPath.c_str(), strName.c_str(), static_cast<const std::uint32_t *>(pvPassword),
                                           strUser.c_str(), &p, c->szStorageMessage);
    if (e) {
        c->szDataSource[0] = 0;
        c->pIsam = nullptr;
        c->sLastError = std::int16_t(e);
        return QIM_RC_ERROR;
    }
    c->lConnected = 1;
    c->pIsam = p;
    c->lStorageHandle = std::int32_t(p->hConnection);
    c->ulLastAutoinc = p->ulLastAutoinc;
    p->pEngineConnection = c;
    c->sLastError = 0;
    return QIM_RC_SUCCESS;
}

// Closes the cursors but keeps the statements and the storage connection; emptying szDataSource is
// what lets QimConnect run again. If a cursor refuses to close, the walk stops and the name stays,
// so the connection still counts as in use.
std::int16_t QimDisconnect(QIM_CONNECTION *c)
{
    if (!QimIsHandle(c, QIM_KIND_CONNECTION)) return QIM_RC_INVALID_HANDLE;
    // The explicit descriptors go; the implicit ones belong to their statements.
    for (QIM_DESCRIPTOR **pp = &c->pFirstDescriptor; *pp;) {
        QIM_DESCRIPTOR *d = *pp;
        // An implicit descriptor is not an allocation of its own, so it must not reach the QimFree
        // below.
        if (d->lImplicit) {
            pp = &d->pNextInConnection;
            continue;
        }
        *pp = d->pNextInConnection;
        FreeRecords(d, false);
        Unregister(d, QIM_KIND_DESCRIPTOR);
        QimFree(d);
    }
    for (QIM_STATEMENT *s = c->pFirstStatement; s; s = s->pNextStatement)
        if (CloseCursor(s) != QIM_RC_SUCCESS) {
            CopyStatementError(c, s);
            return QIM_RC_ERROR;
        }
    c->szDataSource[0] = 0;
    return QIM_RC_SUCCESS;
}

// The order matters: dropping a statement uses its connection and may roll back through the
// storage, so the statements go before the storage is closed and the record freed.
std::int16_t QimFreeConnection(QIM_CONNECTION *c)
{
    if (!QimIsHandle(c, QIM_KIND_CONNECTION)) return QIM_RC_INVALID_HANDLE;
    while (QIM_STATEMENT *s = c->pFirstStatement)
        if (std::int16_t r = QimFreeStatement(s, QIM_DROP); r != QIM_RC_SUCCESS) {
            CopyStatementError(c, s);
            return r;
        }
    // No statement is left whose cursor could refuse, so the result needs no check. What remains
    // to be done here is the freeing of the explicit descriptors.
    QimDisconnect(c);
    CloseStorage(c);
    QIM_ENVIRONMENT *e = c->pEnvironment;
    for (QIM_CONNECTION **pp = &e->pFirstConnection; *pp; pp = &(*pp)->pNextConnection)
        if (*pp == c) {
            *pp = c->pNextConnection;
            break;
        }
    Unregister(c, QIM_KIND_CONNECTION);
    QimFree(c);
    return QIM_RC_SUCCESS;
}

// Frees the connections from the head of the list. On a failure the environment and the failing
// connection remain, with the error copied up, but connections freed before it are gone.
std::int16_t QimFreeEnvironment(QIM_ENVIRONMENT *e)
{
    if (!QimIsHandle(e, QIM_KIND_ENVIRONMENT)) return QIM_RC_INVALID_HANDLE;
    while (QIM_CONNECTION *c = e->pFirstConnection)
        if (std::int16_t r = QimFreeConnection(c); r != QIM_RC_SUCCESS) {
            e->sLastError = c->sLastError;
            CopyText(e->szMessage, sizeof e->szMessage, c->szMessage);
            return r;
        }
    Unregister(e, QIM_KIND_ENVIRONMENT);
    QimFree(e);
    return QIM_RC_SUCCESS;
}

std::int16_t QimAllocStatement(QIM_CONNECTION *c, QIM_STATEMENT **pp)
{
    if (!QimIsHandle(c, QIM_KIND_CONNECTION)) return QIM_RC_INVALID_HANDLE;
    void *pv = QimAlloc(sizeof(QIM_STATEMENT));
    // Both conditions share one exit, so the memory obtained is given back when only the caller's
    // pointer is null.
    if (!pv || !pp) {
        QimFree(pv);
        c->sLastError = std::int16_t(QIM_ERR_MEMORY);
        return QIM_RC_ERROR;
    }
    auto *s = new (pv) QIM_STATEMENT;
    s->pOwner = c;
    s->pConnection = c->pIsam;
    // A statement may be allocated before the connection has storage; the null test then leaves
    // the flag false.
    s->bDictionaryConnection = c->pIsam && c->pIsam->ucDictionary;
    s->pNextStatement = c->pFirstStatement;
    c->pFirstStatement = s;
    SetUpDescriptor(c, &s->stImplementationRow, 0);
    SetUpDescriptor(c, &s->stApplicationRow, c->lDescriptorOption);
    SetUpDescriptor(c, &s->stImplementationParameter, 0);
    SetUpDescriptor(c, &s->stApplicationParameter, 0);
    // These point into the statement itself, so a statement must not be copied or moved in memory.
    s->pRowDescriptor = &s->stApplicationRow;
    s->pParameterDescriptor = &s->stApplicationParameter;
    std::memcpy(s->asStatementOptions, c->asStatementDefaults, sizeof s->asStatementOptions);
    s->ulCatalogOption = std::uint32_t(c->lStatementDefault5);
    c->sLastError = 0;
    Register(s, QIM_KIND_STATEMENT);
    *pp = s;
    return QIM_RC_SUCCESS;
}

// QIM_CLOSE ends the result, QIM_DROP frees the handle, and the other two options release bindings
// while the statement stays usable. An unknown option, such as 4, is an error and changes only the
// error code.
std::int16_t QimFreeStatement(QIM_STATEMENT *s, std::uint16_t usOption)
{
    if (!QimIsHandle(s, QIM_KIND_STATEMENT)) return QIM_RC_INVALID_HANDLE;
    s->sLastError = 0;
    switch (usOption) {
    case QIM_CLOSE: return CloseCursor(s);
    case QIM_DROP: return DropStatement(s);
    case QIM_UNBIND: FreeRecords(s->pRowDescriptor, true); return QIM_RC_SUCCESS;
    case QIM_RESET_PARAMS:
        if (s->lNeedData) {
            s->sLastError = std::int16_t(QIM_ERR_CURSOR_STATE);
            return QIM_RC_ERROR;
        }
        FreeRecords(s->pParameterDescriptor, true);
        return QIM_RC_SUCCESS;
    default: s->sLastError = std::int16_t(QIM_ERR_NOT_CAPABLE); return QIM_RC_ERROR;
    }
}

// The plan and its text are released with std::free, so they must come from the C allocator and
// not from QimAlloc. Clearing pPlan makes a repeated call harmless.
void QimFreePlanRecord(QIM_STATEMENT *s)
{
    if (!s->pPlan) return;
    std::free(s->pPlan->pszText);
    std::free(s->pPlan);
    s->pPlan = nullptr;
}

std::int16_t QimEndConnectionWork(QIM_CONNECTION *c, bool bCommit)
{
    // The storage connection offers no transactions of its own over the
    // statements (capability 0): the statements' transactions are begun
    // and ended by the statements themselves.
    if (!c->pIsam || c->pIsam->usTransactionCapable == 0) return QIM_RC_SUCCESS;
    // A connection without storage has already returned success above, so an environment-wide end
    // passes over connections that were never connected.
    const std::uint32_t e = bCommit ? QimIsamCommit(c->pIsam) : QimIsamRollback(c->pIsam);
    if (e) {
        c->sLastError = std::int16_t(e);
        return QIM_RC_ERROR;
    }
    return QIM_RC_SUCCESS;
}

// A connection takes precedence and the environment is then not looked at, which is why
// DropStatement can pass null for it.
std::int16_t QimEndTransaction(QIM_ENVIRONMENT *e, QIM_CONNECTION *c, std::int16_t sCompletion)
{
    const bool bConnection = c != nullptr;
    if (bConnection && !QimIsHandle(c, QIM_KIND_CONNECTION)) return QIM_RC_INVALID_HANDLE;
    if (!bConnection && !e) return QIM_RC_INVALID_HANDLE;
    if (!bConnection && !QimIsHandle(e, QIM_KIND_ENVIRONMENT)) return QIM_RC_INVALID_HANDLE;
    // An unknown completion does nothing and still succeeds, but only after the handle has been
    // found valid.
    if (sCompletion != QIM_COMMIT && sCompletion != QIM_ROLLBACK) return QIM_RC_SUCCESS;
    const bool bCommit = sCompletion == QIM_COMMIT;
    if (bConnection) {
        if (QimEndConnectionWork(c, bCommit) != QIM_RC_SUCCESS) return QIM_RC_ERROR;
        c->sLastError = 0;
        return QIM_RC_SUCCESS;
    }
    // Stops at the first connection that fails. Those earlier in the list have already committed
    // or rolled back, so an end over the environment is not one atomic step.
    for (QIM_CONNECTION *p = e->pFirstConnection; p; p = p->pNextConnection)
        if (QimEndConnectionWork(p, bCommit) != QIM_RC_SUCCESS) {
            e->sLastError = p->sLastError;
            CopyText(e->szMessage, sizeof e->szMessage, p->szStorageMessage);
            return QIM_RC_ERROR;
        }
    e->sLastError = 0;
    return QIM_RC_SUCCESS;
}
