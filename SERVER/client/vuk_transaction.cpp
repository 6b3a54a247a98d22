// Transactions asked for through the engine: the request goes to the served
// connection's transaction handler, the engine's flag follows the
// connection's real state, and every table of the connection settles its
// locks and records with the outcome.
#include "client/vuk_transaction.h"

#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "table/table_util.h"

bool VukConnectionInTransaction(const CCONNECTION *c)
{
    // The served connection's own flag: a transaction its client began
    // before the engine was used counts, and one it ended does not.
    const USER_ENTRY *u = c ? TblUser(c->ulServerConnection) : nullptr;
    return u && u->ucInTransaction != 0;
}

namespace {

std::vector<CTABLE *> TablesOf(CCONNECTION *c)
{
    std::vector<CTABLE *> tables;
    for (std::uint16_t i = 0; i < c->tables.Count(); ++i)
        if (CBASE_OBJECT *p = c->tables.At(i); p && p->Letter() == VUK_LETTER_TABLE)
            tables.push_back(static_cast<CTABLE *>(p));
    return tables;
}

} // namespace

std::uint32_t VukSyncTransaction(CCONNECTION *c)
{
    if (!c) return 0;
    const bool bReal = VukConnectionInTransaction(c);
    const bool bEnded = c->ucInTransaction && !bReal;
    c->ucInTransaction = bReal ? 1 : 0;
    if (!bEnded) return 0;
    // The client ended the transaction itself: the unlocks that waited for
    // its end are sent now (the server keeps those locks past the end).
    std::uint32_t ulFirst = 0;
    for (CTABLE *t : TablesOf(c))
        if (t->ucOpenState)
            if (std::uint32_t e = t->EndTransaction(2); e && !ulFirst) ulFirst = e;
    c->AfterTransaction();
    return ulFirst;
}

std::uint32_t vqTransaction(CCONNECTION *c, std::uint8_t ucAction)
{
    VukSyncTransaction(c);
    std::uint8_t auc[5] = {};
    auc[0] = 43;
    plat::PutU16(auc + 3, ucAction);
    std::uint8_t r[4] = {};
    VUK_FRAME f{};
    f.pszBuilder = "vqTransaction";
    f.pucHeader = auc;
    f.usHeaderLength = 5;
    f.pucReplyHeader = r;
    f.usReplyHeaderLength = 4;
    const std::uint32_t e = VukRunFrame(c, &f, false);
    MemFree(f.pucAllocated);
    c->ucInTransaction = VukConnectionInTransaction(c) ? 1 : 0;
    if (e || ucAction == 1) return e;

    // Every table of the connection settles its locks; after a rollback the
    // current records are read again, as the files hold them now.
    std::uint32_t ulFirst = 0;
    for (CTABLE *t : TablesOf(c)) {
        if (!t->ucOpenState) continue;
        if (std::uint32_t e2 = t->EndTransaction(ucAction); e2 && !ulFirst) ulFirst = e2;
        if (ucAction != 3) continue;
        t->DiscardReadAhead();
        if (!t->bRecordValid) continue;
        const std::uint32_t e3 = t->vqReadRecord();
        if (e3 == 7035 && t->usTableType == VUK_TABLE_JXB) {
            JexClearLastError();
            t->GotoPhantomRecord();
        } else if (e3 && !ulFirst) {
            ulFirst = e3;
        }
    }
    c->AfterTransaction();
    return ulFirst;
}
