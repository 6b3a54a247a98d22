// The connection's cache of closed tables: a table its caller closes can stay
// open on the server, so that the next open of the same table on the same
// connection costs no open request. A cached table holds no record or table
// lock, no filter, optimized filter or scope, and no index file but its
// structural one; handle checks refuse it. Taken back, it goes to the top with
// a fresh record count, so it never serves a record or a count that another
// connection changed meanwhile. Before it is taken back the file the server
// holds is compared with the file at the path: a table renamed or deleted by
// an outside program while it was cached is closed for good instead.
#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "client/vuk_transaction.h"
#include "platform/file.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

constexpr std::uint32_t kOpenCursorCache = 0x20000;

// Opens that fail only because the file or the rights refuse writing; they
// are tried again read-only.
constexpr std::uint32_t kErrWriteRefused = 7013;
constexpr std::uint32_t kErrReadOnlyFile = 7080;

// While a cache step runs on a connection, trims that nested requests start
// (a transaction found ended by an unlock) wait for the next one.
class CacheStep {
public:
    explicit CacheStep(CCONNECTION *c) : c_(c), bWas_(c->bCacheBusy) { c->bCacheBusy = true; }
    ~CacheStep() { c_->bCacheBusy = bWas_; }
    CacheStep(const CacheStep &) = delete;
    CacheStep &operator=(const CacheStep &) = delete;

private:
    CCONNECTION *c_;
    bool bWas_;
};

std::uint8_t KindOf(const CTABLE &t)
{
    return t.GetType() == VUK_TYPE_TABLE ? VUK_OPEN_CACHED_TABLE : VUK_OPEN_CACHED_CURSOR;
}

CTABLE *TableAt(const CCONNECTION &c, std::uint16_t i)
{
    CBASE_OBJECT *p = c.tables.At(i);
    if (!p || (p->Letter() != VUK_LETTER_TABLE && p->Letter() != VUK_LETTER_CURSOR)) return nullptr;
    return static_cast<CTABLE *>(p);
}

bool ChangedInOpenTransaction(const CTABLE &t) { return t.bTouchedInTransaction && t.InTransaction(); }

// An error that a cache step met and cleared again stays out of the last
// error unless one was pending before.
void ForgetError(std::uint32_t ulPending)
{
    if (!ulPending) JexClearLastError();
}

} // namespace

// ---- the table side -------------------------------------------------------------------------

bool CTABLE::ServerFileIsAtPath() const
{
    if (!pConnection || !usServerHandle || !gpstFileTable) return false;
    std::uint32_t ulTable = 0;
    if (TblGetTable(pConnection->ulServerConnection, usServerHandle, &ulTable) != 0) return false;
    OPEN_TABLE &o = gpstFileTable[ulTable];
    std::uint64_t ullDev = 0, ullIno = 0, ullPathDev = 0, ullPathIno = 0;
    if (!plat::GetFileIdentity(o.hTableFile, &ullDev, &ullIno)) return false;
    if (!plat::GetPathIdentity(o.acTableName, &ullPathDev, &ullPathIno)) return false;
    return ullDev == ullPathDev && ullIno == ullPathIno;
}

bool CTABLE::NeverReused() const
{
    // Besides the tables the open marks so, the forms of opening this cache
    // does not take back: the test seam's own index files, dictionary tables.
    return bNoCache || bServerNamed || bCloseForGood || ulDictionaryId ||
           std::any_of(orders.begin(), orders.end(), [](const VUK_ORDER &o) { return !o.bAutomatic; });
}

bool CTABLE::CacheMatches(const CTABLE &n) const
{
    if (&n == this || ucOpenState != KindOf(n) || NeverReused()) return false;
    if (bShared != n.bShared || ucRights != n.ucRights) return false;
    // Tables of a dictionary not yet resolved are opened, never matched.
    if (n.usTableType == 0 || usTableType != n.usTableType) return false;
    if (ucCharType != n.ucCharType || ucLockType != n.ucLockType || ucRightsChecking != n.ucRightsChecking)
        return false;
    // The open options set what the table does (soft returns, transactions,
    // collation checks): an object opened with others is not the same open.
    if (ulOptions != n.ulOptions) return false;
    return VukStrCmpI(szPath, n.szPath) == 0;
}

std::uint32_t CTABLE::CloseTable(bool bForce, bool *pbClosed)
{
    *pbClosed = false;
    CCONNECTION *c = pConnection;
    if (!c) {
        *pbClosed = true;
        return CloseTable();
    }
    CacheStep step(c);
    VukSyncTransaction(c);
    if (std::uint32_t e = FlushRecord(false)) {
        CancelUpdate();
        return e;
    }
    // A table whose changes belong to the open transaction cannot close on
    // the server before the transaction ends: it waits in the cache even
    // when it is never taken back, and goes with the trim after the end.
    const bool bChanged = ChangedInOpenTransaction(*this);
    if (NeverReused() && !bChanged) bForce = true;
    const std::uint8_t ucKind = KindOf(*this);
    CTASK *task = VukGetTaskObject();
    const bool bCursorLimit = GetType() != VUK_TYPE_TABLE || (ulOptions & kOpenCursorCache);
    const std::uint16_t usLimit = !task ? 0 : bCursorLimit ? task->usCursorsKept : task->usTablesKept;

    if (bForce || (!bChanged && (usLimit == 0 || !bShared))) {
        if (ucOpenState & (VUK_OPEN_CACHED_TABLE | VUK_OPEN_CACHED_CURSOR)) c->ShiftAges(usCacheAge, ucKind);
        usCacheAge = 0;
        *pbClosed = true;
        return CloseTable();
    }

    // Kept: index files opened after the table go (all stay while the
    // table's changes belong to an open transaction), and so do the caches.
    if (!bChanged)
        for (std::size_t i = indexFiles.size(); i-- > 0;)
            if (!indexFiles[i]->bStructural) VukDeleteObject(indexFiles[i]);
    DiscardReadAhead();
    FreeRecordCache();
    if (CTABLE *pOldest = c->AgeCachedObjects(ucKind);
        pOldest && pOldest->usCacheAge > usLimit && !ChangedInOpenTransaction(*pOldest)) {
        pOldest->CloseTable();
        VukDeleteObject(pOldest);
    }
    usCacheAge = 1;
    ucOpenState = ucKind;

    // What the caller set up on the table goes with the close.
    const std::uint32_t ulPending = VukGetLastErrorValue();
    std::uint32_t ulFirst = 0;
    auto keep = [&](std::uint32_t e) {
        if (e && !ulFirst) ulFirst = e;
    };
    if (pLocks && (pLocks->Count() || bTableLocked)) {
        const std::uint32_t e = UnlockAll();
        if (e == 5087) ForgetError(ulPending);
        else keep(e);
    }
    if (!filterText.empty() && filterText[0]) keep(ClearFilter());
    if (!wyxText.empty()) keep(ClearWYX(1));
    keep(ClearAllScopes());
    if (bCursorWyxSet) keep(ClearWYX(2));
    if (bEncryptionEnabled && !bDictionaryFile) keep(DisableEncryption());
    ClearRelations();
    if (pParent) {
        auto &r = pParent->relations;
        r.erase(std::remove_if(r.begin(), r.end(), [this](const RELATION &x) { return x.pChild == this; }), r.end());
        pParent = nullptr;
    }
    bRelationPending = false;
    pfnLocate = nullptr;
    pvLocate = nullptr;
    pCurrentOrder = nullptr;
    bRecordValid = false;
    bFound = false;
    bGoTopNoted = false;
    return ulFirst;
}

std::uint32_t CTABLE::TakeFromCache(const char *pszAlias)
{
    ucOpenState = VUK_OPEN_IN_USE;
    usCacheAge = 0;
    std::memcpy(szAlias, pszAlias, sizeof szAlias);
    DiscardReadAhead();
    bGoTopNoted = false;
    if (std::uint32_t e = RefreshRecordCount()) return e;
    return GotoTop(nullptr);
}

std::uint32_t CTABLE::Clone(CTABLE **ppNew)
{
    *ppNew = nullptr;
    if (!bShared) return JexSetLastError(5064, "Table cannot be cloned.");
    const std::uint32_t ulOpen = (ucRights & 0x0E) ? 0 : VUK_OPEN_READ_ONLY;
    auto *n = VukNewObject<CTABLE>(pConnection, szPath, "", usTableType, ucCharType, ucLockType, ucRightsChecking,
                                   ulOpen);
    if (!n) return JexSetInternalError(5001, __FILE__, __LINE__);
    auto fail = [&](std::uint32_t e) {
        VukDeleteObject(n);
        return e;
    };
    if (std::uint32_t e = n->ulResult) return fail(e);
    if (std::uint32_t e = n->OpenOnServer()) return fail(e);
    for (const CINDEX_FILE *f : indexFiles) {
        if (f->bStructural) continue;
        auto *g = VukNewObject<CINDEX_FILE>(n, f->szName, -1, std::uint16_t(0), false);
        if (!g) return fail(JexSetInternalError(5001, __FILE__, __LINE__));
        if (std::uint32_t e = g->ulResult) {
            VukDeleteObject(g);
            return fail(e);
        }
    }
    if (!filterText.empty() && filterText[0])
        if (std::uint32_t e = n->SetFilter(filterText.data())) return fail(e);
    if (!wyxText.empty()) {
        if (std::uint32_t e = n->SetWYX(wyxText.data(), ucWyxResolve, 1, ulWyxOptions)) return fail(e);
        if (!bWyxActive)
            if (std::uint32_t e = n->ActivateWYX(false)) return fail(e);
    }
    n->ucExact = ucExact;
    if (bRecordValid && ulRecord)
        if (std::uint32_t e = n->GotoRecord(ulRecord)) return fail(e);
    n->bFound = bFound;
    *ppNew = n;
    return 0;
}

// ---- the connection side --------------------------------------------------------------------

CTABLE *CCONNECTION::AgeCachedObjects(std::uint8_t ucKind)
{
    CTABLE *pOldest = nullptr;
    for (std::uint16_t i = 0; i < tables.Count(); ++i) {
        CTABLE *t = TableAt(*this, i);
        if (!t || !(t->ucOpenState & ucKind)) continue;
        ++t->usCacheAge;
        if (t->ucOpenState == ucKind && (!pOldest || t->usCacheAge > pOldest->usCacheAge)) pOldest = t;
    }
    return pOldest;
}

void CCONNECTION::ShiftAges(std::uint16_t usAge, std::uint8_t ucKind)
{
    for (std::uint16_t i = 0; i < tables.Count(); ++i)
        if (CTABLE *t = TableAt(*this, i); t && t->ucOpenState == ucKind && t->usCacheAge > usAge) --t->usCacheAge;
}

std::uint32_t CCONNECTION::CloseCachedObjects(std::uint16_t usLimit, std::uint8_t ucKind)
{
    VukSyncTransaction(this);
    if (VukConnectionInTransaction(this)) return 0;
    CacheStep step(this);
    std::uint32_t ulFirst = 0;
    for (;;) {
        CTABLE *pFound = nullptr;
        for (std::uint16_t i = 0; i < tables.Count() && !pFound; ++i)
            if (CTABLE *t = TableAt(*this, i);
                t && t->ucOpenState == ucKind && (t->usCacheAge > usLimit || t->NeverReused()))
                pFound = t;
        if (!pFound) return ulFirst;
        bool bClosed = false;
        const std::uint32_t e = pFound->CloseTable(true, &bClosed);
        if (e && !ulFirst) ulFirst = e;
        // A close for good always ends the object's cache state; the object
        // goes whatever the server answered, as a closed handle does.
        VukDeleteObject(pFound);
    }
}

std::uint32_t CCONNECTION::FlushCache()
{
    const std::uint32_t e = CloseCachedObjects(0, VUK_OPEN_CACHED_TABLE);
    const std::uint32_t e2 = CloseCachedObjects(0, VUK_OPEN_CACHED_CURSOR);
    return e ? e : e2;
}

void CCONNECTION::AfterTransaction()
{
    for (std::uint16_t i = 0; i < tables.Count(); ++i)
        if (CTABLE *t = TableAt(*this, i)) t->bTouchedInTransaction = false;
    if (bCacheBusy) return;
    CTASK *task = pTask ? pTask : VukGetTaskObject();
    CloseCachedObjects(task ? task->usTablesKept : 0, VUK_OPEN_CACHED_TABLE);
    CloseCachedObjects(task ? task->usCursorsKept : 0, VUK_OPEN_CACHED_CURSOR);
}

std::uint32_t CCONNECTION::OpenOrReuseTable(std::uint8_t ucKind, CTABLE **ppTable)
{
    CTABLE *n = *ppTable;
    // An exclusive open needs the file free of this connection's cached opens.
    if (!n->bShared) FlushCache();
    for (;;) {
        CTABLE *pCached = nullptr;
        for (std::uint16_t i = 0; i < tables.Count() && !pCached; ++i)
            if (CTABLE *t = TableAt(*this, i); t && (t->ucOpenState & ucKind) == ucKind && t->CacheMatches(*n))
                pCached = t;
        if (pCached) {
            CacheStep step(this);
            const std::uint16_t usAge = pCached->usCacheAge;
            const std::uint8_t ucState = pCached->ucOpenState;
            // A file renamed or deleted under the cache is not the table any
            // more: that object is closed for good and the path opened anew,
            // as is one that cannot be positioned again.
            const std::uint32_t ulPending = VukGetLastErrorValue();
            if (pCached->ServerFileIsAtPath()) {
                ShiftAges(usAge, ucState);
                if (pCached->TakeFromCache(n->szAlias) == 0) {
                    VukDeleteObject(n);
                    *ppTable = pCached;
                    return 0;
                }
                ForgetError(ulPending);
                pCached->ucOpenState = VUK_OPEN_IN_USE;
            }
            bool bClosed = false;
            pCached->CloseTable(true, &bClosed);
            ForgetError(ulPending);
            VukDeleteObject(pCached);
            continue;
        }
        const std::uint32_t e = n->OpenOnServer();
        if (e == 0 || ucMode == 1 || (n->ucRights & 0x0E) == 0) return e;
        if (e != kErrWriteRefused && e != kErrReadOnlyFile) return e;
        JexClearLastError();
        n->ucRights = 1;
    }
}

std::uint32_t VukFlushConnectionCache(CCONNECTION *c) { return c ? c->FlushCache() : 0; }
